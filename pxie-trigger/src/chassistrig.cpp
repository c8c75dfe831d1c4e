// The exported trigger operations. Not implemented yet: every one refuses with -3 (invalid
// request) and changes nothing, so a caller never mistakes it for a success.
#include "pxisa_chassistrig.h"

namespace {
constexpr int32_t kNotImplemented = -3;
}

extern "C" {

int32_t WINAPI PXISA_ChassisTrig_OpenChassis(int32_t, const char*, int32_t*) { return kNotImplemented; }
int32_t WINAPI PXISA_ChassisTrig_CloseChassis(int32_t) { return kNotImplemented; }
int32_t WINAPI PXISA_ChassisTrig_SetReservation(int32_t, int32_t, int32_t, int32_t) { return kNotImplemented; }
int32_t WINAPI PXISA_ChassisTrig_SetReservationMultiple(int32_t, int32_t, const int32_t*, const int32_t*, int32_t*) {
    return kNotImplemented;
}
int32_t WINAPI PXISA_ChassisTrig_SetRoute(int32_t, int32_t, int32_t, int32_t, int32_t) { return kNotImplemented; }
int32_t WINAPI PXISA_ChassisTrig_ClearRoute(int32_t, int32_t, int32_t) { return kNotImplemented; }
int32_t WINAPI PXISA_ChassisTrig_GetLineInformation(int32_t, int32_t, int32_t, int32_t*, int32_t*, int32_t*, char*) {
    return kNotImplemented;
}
int32_t WINAPI PXISA_ChassisTrig_ClearAllRoutesAndReservations(int32_t) { return kNotImplemented; }

}  // extern "C"
