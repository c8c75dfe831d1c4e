// The trigger vocabulary shared by both trigger managers, the service and the tools: the line
// states and the statuses the PXISA_ChassisTrig_* functions answer.
#pragma once

enum {
    kPXISA_Trig_NotReserved = 0,
    kPXISA_Trig_Reserved = 1,
    kPXISA_Trig_Routed = 2,
};

// Statuses: 0 success, -1 the call did not complete, -2 no bridge can drive that route,
// -3 invalid request, -4 not reserved, -5 already reserved by the caller, -6 routed or route
// conflict, -7 held by another label, -8 chassis faulted.
#define PXISA_TRIG_SUCCESS 0
#define PXISA_TRIG_NOT_COMPLETED (-1)
#define PXISA_TRIG_NO_ROUTE (-2)
#define PXISA_TRIG_INVALID (-3)
#define PXISA_TRIG_NOT_RESERVED (-4)
#define PXISA_TRIG_ALREADY_RESERVED (-5)
#define PXISA_TRIG_ROUTED (-6)
#define PXISA_TRIG_OTHER_LABEL (-7)
#define PXISA_TRIG_FAULTED (-8)
// The PXI Express trigger manager never answers -1; it gives -2 also to an unsupported chassis or
// a full table, and -8 to a closed session.
#define PXISA_TRIG_NOT_SUPPORTED PXISA_TRIG_NO_ROUTE
#define PXISA_TRIG_SESSION_CLOSED PXISA_TRIG_FAULTED
