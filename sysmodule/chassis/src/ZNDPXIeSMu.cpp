// ZNDPXIeSMu: the system module driver of the LQV05 chassis. No bus behind it: every answer comes
// from the fixed data, so the driver keeps no state, logs nothing and takes no lock. Refusals are
// -1; a missing buffer is a refusal too rather than a crash.
#define PXISA_SYSMODULE_EXPORTS
#include <string.h>

#include "lqv05_data.h"
#include "qorpxi/pxisa_sysmodule.h"
#include "qorwin/dllmain.h"

using qor::lqv05::kImage;
using qor::lqv05::same_text;

namespace {

bool served(const char* vendor, const char* model) {
    return same_text(vendor, qor::lqv05::kVendor) && same_text(model, qor::lqv05::kModel);
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
QOR_DLL_ENTRY(DllMain)

PXISA_SM_API int32_t WINAPI PXISA_SystemModule_GetCount(const char* vendor, const char* model, int32_t* count) {
    if (!count) return SM_ERROR_OPERATION;
    *count = 0;
    if (!served(vendor, model)) return SM_ERROR_OPERATION;
    *count = 1;
    return SM_SUCCESS;
}

PXISA_SM_API int32_t WINAPI PXISA_SystemModule_GetName(const char* vendor, const char* model, int32_t index, char* name,
                                                       char* addressInfo) {
    // The address information is written before anything is checked.
    if (addressInfo) memcpy(addressInfo, qor::lqv05::kAddressInfo, sizeof(qor::lqv05::kAddressInfo));
    if (!served(vendor, model)) return SM_ERROR_OPERATION;
    if (index == 1) {
        if (!name) return SM_ERROR_OPERATION;
        memcpy(name, qor::lqv05::kModel, sizeof(qor::lqv05::kModel));
    }
    return SM_SUCCESS;
}

PXISA_SM_API int32_t WINAPI PXISA_SystemModule_GetInformation(const char* name, const char*, int32_t field,
                                                              int32_t* value) {
    if (!same_text(name, qor::lqv05::kModel) || !value) return SM_ERROR_OPERATION;
    int32_t v = 0;
    if (qor::lqv05::field_value(field, v)) *value = v;
    return SM_SUCCESS;
}

PXISA_SM_API int32_t WINAPI PXISA_SystemModule_GetChassisEEPROM(const char* name, const char*, uint8_t* eeprom) {
    if (!eeprom) return SM_ERROR_OPERATION;
    const size_t keep = qor::lqv05::kUntouchedOnRefusal;
    memset(eeprom, 0x00, keep);
    memset(eeprom + keep + 1, 0xFF, kImage.size() - keep - 1);
    if (!same_text(name, qor::lqv05::kModel)) return SM_ERROR_OPERATION;
    memcpy(eeprom, kImage.data(), kImage.size());
    return SM_SUCCESS;
}

PXISA_SM_API int32_t WINAPI PXISA_SystemModule_SMBusOperation(const char* name, const char* addressInfo,
                                                              int32_t protocol, int32_t address, int32_t, int32_t,
                                                              int32_t, const uint8_t*, int32_t* rdBufCount,
                                                              uint8_t* rdBuf) {
    if (!same_text(name, qor::lqv05::kModel) || !same_text(addressInfo, qor::lqv05::kAddressInfo))
        return SM_ERROR_OPERATION;
    // The address is an offset into the image; a read that would reach past it reads nothing.
    const int32_t size = int32_t(kImage.size());
    int32_t length = 0;
    switch (protocol) {
    case SMBUS_READ_BYTE: length = 1; break;
    case SMBUS_READ_WORD: length = 2; break;
    case SMBUS_BLOCK_READ: length = SMBUS_BLOCK_MAX; break;
    default: return SM_SUCCESS;  // writes, quick commands and the rest: nothing to do
    }
    if (address < 0 || address >= size || !rdBuf) return SM_ERROR_OPERATION;
    if (protocol == SMBUS_BLOCK_READ && length > size - address) length = size - address;
    if (length > size - address) return SM_ERROR_OPERATION;
    memcpy(rdBuf, kImage.data() + address, size_t(length));
    if (protocol == SMBUS_BLOCK_READ && rdBufCount) *rdBufCount = length;
    return SM_SUCCESS;
}
