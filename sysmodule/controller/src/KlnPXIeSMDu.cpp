// QORPXIeSMDu, the API unit: load and unload, the vendor, model and name checks and the five
// exports of the system module interface, each under its call's locks (call_locks.h).
#define PXISA_SYSMODULE_EXPORTS
#define SMDU_UNIT "KlnPXIeSMDu"
#include <stdio.h>
#include <string.h>

#include "call_locks.h"
#include "klnsmufun.h"
#include "qorpxi/pxisa_eeprom.h"
#include "qorpxi/pxisa_sysmodule.h"
#include "qorwin/dllmain.h"

using qor::smdu::CallLocks;
using qor::smdu::HostLock;

// Filled for entry 0 at attach and cleared at detach. An unused entry is all zero, which means not
// present, no device handle and an empty address text; the lookups and the cleanup depend on that.
CardInfo card_Info[qor::smdu::kMaxModules];
// Zero makes the exports answer without touching the device. It is set during attach and reset at
// detach; the calls only read it.
int32_t g_nModuleCount = 0;
int g_nModelNumber = qor::smdu::kModelNone;
// Made at attach and deleted at detach, not a static object: the entry point's turn at load may come
// before the module's static initialisers, and at unload after its static destructors.
namespace {
// Constant initialisation sets this to null before any code of the module runs, so g_smLogger()
// can rely on it however early the entry point is called.
MyLogger* g_logger = nullptr;
}

MyLogger& g_smLogger() {
    // The first use is configure_log() during attach, so the logger already exists when an export
    // is called. A message logged after process_detach() has deleted it would create a new one
    // that nobody deletes.
    if (!g_logger) g_logger = new MyLogger;
    return *g_logger;
}

namespace {

const MyLoggerProfile kLogProfile = {
    "SOFTWARE\\Wow6432Node\\Kelrin\\KQE-8426",
    "SOFTWARE\\Kelrin\\KQE-8426",
    "DebugLogLevel",
    "DebugLogFolder",
    "QORPXIModel_SM.log",
    "TRACE: PXI SM DllMain() attempting to open logfile[%s].\n",
    false,  // level 0: no log at all
};

// The log formats use %s, for which a null pointer is undefined, so optional texts pass through
// here first.
const char* text(const char* s) { return s ? s : ""; }

// "Www Mmm dd hh:mm:ss yyyy", as asctime lays it out, without its newline.
void local_time_text(char* out, size_t size) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    SYSTEMTIME t;
    GetLocalTime(&t);
    // wMonth runs from 1 to 12: January gives (1 + 11) % 12 = 0 and December (12 + 11) % 12 = 11.
    // The modulo also keeps both indexes inside their tables for any value. %2u pads a one-digit
    // day with a blank, as asctime does.
    snprintf(out, size, "%s %s %2u %02u:%02u:%02u %u", kDays[t.wDayOfWeek % 7], kMonths[(t.wMonth + 11) % 12],
             unsigned(t.wDay), unsigned(t.wHour), unsigned(t.wMinute), unsigned(t.wSecond), unsigned(t.wYear));
}

int _FindSMuIndex(const char* addressInfo) {
    // Refusing an empty text here matters because unused entries hold an empty address and would
    // otherwise match it.
    if (!addressInfo || !addressInfo[0]) return -1;
    for (int i = 0; i < qor::smdu::kMaxModules; ++i)
        if (qor::smdu::same_text_nocase(addressInfo, card_Info[i].addressInfo)) return i;
    SMLOG(9, "    WARNING: _FindSMuIndex() could find no match for name[%s], returning (-1).", addressInfo);
    return -1;
}

// An unknown, empty or null address falls back to module 0, so the callers never fail because of
// the address text and always get a valid index.
int module_index(const char* addressInfo) {
    const int index = _FindSMuIndex(addressInfo);
    return index < 0 ? 0 : index;
}

// The first checks of the calls that take a module name: the name against the model table, then
// whether a module was found at load. Each call gives its own messages.
int32_t check_module_name(const char* name, int unsupportedLevel, const char* unsupported, const char* noDriver) {
    // The name is judged before the driver, so a wrong name gives -2 even with no module, and a
    // right one then gives -4. The `unsupported` format must take an int and a string in that
    // order, and `noDriver` a single int.
    if (qor::smdu::model_number(name) == qor::smdu::kModelNone) {
        SMLOG(unsupportedLevel, unsupported, SM_ERROR_INVALID_PARAMETER, text(name));
        return SM_ERROR_INVALID_PARAMETER;
    }
    if (g_nModuleCount == 0) {
        SMLOG(2, noDriver, SM_ERROR_NO_DRIVER);
        return SM_ERROR_NO_DRIVER;
    }
    return SM_SUCCESS;
}

void configure_log() {
    g_smLogger().setPrefix(true);
    g_smLogger().closeLogFile();
    const MyLogSettings s = g_smLogger().configure(kLogProfile);
    // The banner below is logged at level 2, so there is nothing to write for a lower level.
    if (g_smLogger().level() < 2) return;
    SMLOG(2, "**");
    if (g_smLogger().useStdout())
        SMLOG(2, "** ERROR: Failed to initialize log file[%s], using stdout LogLevel[%d] instead.",
              g_smLogger().fileName(), g_smLogger().level());
    else
        SMLOG(2, "** KQE8426 SM Logging to file[%s] LogLevel[%d] Mode[%s] and to stdout[%s].", g_smLogger().fileName(),
              g_smLogger().level(), s.append ? "APPEND" : "OVERWRITE", g_smLogger().useStdout() ? "YES" : "NOT");
}

void process_attach() {
    qor::smdu::open_chassis_mutex();

    configure_log();
    char now[64];
    local_time_text(now, sizeof(now));
    SMLOG(5, "** KQE8426 SM DllMain(PROCESS_ATTACH) Executed [%s]", now);
    SMLOG(5, "** Note: Code built [(%s)-(%s)]", __DATE__, __TIME__);

    memset(card_Info, 0, sizeof(card_Info));
    g_nModuleCount = 0;

    char path[32];
    snprintf(path, sizeof(path), SMBHOST_USER_PATH_FORMAT, 0);
    HANDLE device =
        CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
        SMLOG(2, "open kernel service failed");
        return;
    }
    CardInfo& card = card_Info[0];
    card.present = 1;
    card.hDev = device;
    uint32_t ioBase = 0;
    if (QueryIoBase(device, &ioBase)) {
        card.kindFlag = uint16_t(ioBase & SMBHOST_IO_BASE_KIND_BIT);
        card.ioBase = ioBase & ~3u;
    } else {
        card.kindFlag = 1;
    }

    qor::smdu::open_host_mutex();
    g_nModuleCount = 1;
    HostLock lock;
    lock.acquire(INFINITE);
    if (card.kindFlag == 1) {
        int32_t count = 0;
        if (QueryHostLocation(&count) == SM_SUCCESS) {
            g_nModuleCount = count > qor::smdu::kMaxModules ? qor::smdu::kMaxModules : count;
            if (g_nModuleCount >= 1)
                qor::smdu::format_address_info(card.addressInfo, sizeof(card.addressInfo), card.bus, card.device,
                                               card.function, card.fourth);
        }
    }
}

void process_detach() {
    for (int i = 0; i < qor::smdu::kMaxModules; ++i) {
        if (card_Info[i].present) {
            CloseHandle(card_Info[i].hDev);
            memset(&card_Info[i], 0, sizeof(card_Info[i]));
        }
    }
    g_nModuleCount = 0;
    char now[64];
    local_time_text(now, sizeof(now));
    SMLOG(5, "!! KQE8426 SM DllMain(PROCESS_DETACH) Executed [%s]", now);
    qor::smdu::close_call_mutexes();
    delete g_logger;
    g_logger = nullptr;
}

// The chassis EEPROM, read and checked (logged as this unit).
int32_t Klr_ReadEprom(uint8_t* eeprom, const char* addressInfo, const char* modelString) {
    SMLOG(7, "  Entering Klr_ReadEprom() w/ modelString[%s]", text(modelString));
    // Clears what the caller had in the buffer before the read, so that old bytes cannot take part
    // in the checksum test.
    memset(eeprom, 0, SMBHOST_EEPROM_SIZE);
    int index = _FindSMuIndex(addressInfo);
    if (index < 0) {
        SMLOG(3, "  _FindSMuIndex(%s) failed to find idx for addressInfo[%s], hard-coding id[%d] instead.",
              text(addressInfo), text(addressInfo), 0);
        // The same fallback to module 0 as in module_index(), written out here so that it can be
        // logged.
        index = 0;
    }
    const int32_t status = _ReadPxiEpromViaSMBus(index, eeprom);
    if (status != SM_SUCCESS) {
        SMLOG(2, "  ERROR: Klr_ReadEprom() failed call of _ReadPxiEpromViaSMBus(id[%d]) with status[%d].", index,
              status);
        return status;
    }
    // On a checksum failure the bytes that were read stay in the caller's buffer; only the status
    // tells that they do not hold together.
    if (!qor::sysmodule::eeprom_valid(eeprom)) {
        SMLOG(2, "  ERROR: Klr_ReadEprom() assessed invalid PXI EPPROM checksum.");
        return SM_ERROR_CHECKSUM;
    }
    return SM_SUCCESS;
}

// One link information field (logged as this unit).
int32_t _GetLinkInformation(const char* addressInfo, int32_t field, int32_t* value) {
    // Constant fields are answered without reading anything, link fields need the link table
    // first, and any other number stores -1 and fails. With a null device handle or a failed table
    // read, `*value` keeps what the caller had.
    const int index = module_index(addressInfo);
    int32_t status = SM_SUCCESS;
    int32_t v = 0;
    if (!card_Info[index].hDev) {
        status = SM_ERROR_INVALID_PARAMETER;
    } else if (qor::smdu::field_is_constant(field)) {
        v = qor::smdu::constant_field(field);
    } else if (qor::smdu::field_needs_links(field)) {
        SMBHOST_LINK_TABLE table;
        status = _ReadLinkTable(index, &table);
        if (status == SM_SUCCESS) v = qor::smdu::link_field(field, table);
    } else {
        *value = -1;
        SMLOG(4, "  ERROR: default case[%d].", field);
        status = SM_ERROR_INVALID_PARAMETER;
    }
    if (status == SM_SUCCESS) {
        *value = v;
        SMLOG(5, qor::smdu::field_line_format(field), v);
    } else {
        SMLOG(3, "  ERROR: Klr_SMBusOperation() returned SMStatus [%d].", status);
    }
    return status;
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    // The load never fails: a missing host driver or log file only changes what the calls answer.
    if (reason == DLL_PROCESS_ATTACH) process_attach();
    if (reason == DLL_PROCESS_DETACH) process_detach();
    return TRUE;
}
QOR_DLL_ENTRY(DllMain)

PXISA_SM_API int32_t WINAPI PXISA_SystemModule_GetCount(const char* vendor, const char* model, int32_t* count) {
    SMLOG(7, "PXISA_SystemModuleGetChassisCount(%s, %s)...", text(vendor), text(model));
    // The output pointer is tested first, because each later answer, even an unsupported vendor,
    // is written through it.
    if (!count) return SM_ERROR_INVALID_PARAMETER;
    // An unknown vendor or model is not an error in this call: the answer is success with a count
    // of 0. These tests come before the locks, so such a question never waits for another process.
    if (!qor::smdu::vendor_supported(vendor)) {
        *count = 0;
        SMLOG(5, "RETURN[%d]: _GetCount[count=%d]: vendor[%s] not supported.", 0, 0, text(vendor));
        return SM_SUCCESS;
    }
    if (qor::smdu::model_number(model) == qor::smdu::kModelNone) {
        *count = 0;
        SMLOG(5, "RETURN[%d]:  _GetCount[count=%d]: model[%s] not supported.", 0, 0, text(model));
        return SM_SUCCESS;
    }
    if (g_nModuleCount == 0) {
        *count = 0;
        SMLOG(5, "RETURN[%d]:  _GetCount[count=%d] because this is not an KQE8426 SM.", 0, 0);
        return SM_SUCCESS;
    }
    // Returns -7 if the chassis wait times out and -6 if either mutex cannot be obtained for
    // another reason or the per-host wait runs out.
    CallLocks locks(true);
    if (const int32_t st = locks.acquire([&](DWORD r) {
            SMLOG(2, "RETURN[%d]: _GetCount[count=%d] WaitForSingleObject(mutex) failed with retVal[%d].",
                  SM_ERROR_MUTEX, *count, int(r));
        }))
        return st;
    const int32_t status = GetSystemModuleCount(model, count);
    if (status != SM_SUCCESS) {
        SMLOG(2, " ERROR: GetSystemModuleCount() failed with status [%d]", status);
    } else if (*count <= 0) {
        SMLOG(5, " GetSystemModuleCount() returned count==%d.", *count);
    } else {
        // The driver version is fetched for the log only; failing to read it changes neither the
        // status nor the count.
        int major = 0, minor = 0, build = 0;
        const int32_t v = Klr_GetVersionOfKernelDriver(&major, &minor, &build);
        if (v == SM_SUCCESS)
            SMLOG(5, " _GetCount(): Using SMBus kernel Rev[%d.%d.%d]", major, minor, build);
        else
            SMLOG(4,
                  " WARNING: Klr_GetVersionOfKernelDriver() unable to read SMBus Kernel driver Rev, rtn'd status[%d].",
                  v);
    }
    locks.release_host();
    SMLOG(5, "RETURN[%d]: _GetCount[count=%d].", status, *count);
    return status;
}

PXISA_SM_API int32_t WINAPI PXISA_SystemModule_GetName(const char* vendor, const char* model, int32_t index, char* name,
                                                       char* addressInfo) {
    SMLOG(7, "PXISA_SystemModule_GetName(%s, %s, %d)...", text(vendor), text(model), index);
    if (!name || !addressInfo) return SM_ERROR_INVALID_PARAMETER;
    // Both texts are emptied before the checks, so a call refused for its vendor, its model or a
    // missing driver returns empty strings and not old contents.
    name[0] = '\0';
    addressInfo[0] = '\0';
    if (!qor::smdu::vendor_supported(vendor)) {
        SMLOG(5, " ERROR: _GetName() Unsupported vendor [%s]", text(vendor));
        return SM_ERROR_INVALID_PARAMETER;
    }
    const int model_number = qor::smdu::model_number(model);
    if (model_number == qor::smdu::kModelNone) {
        SMLOG(5, " ERROR: _GetName() Unsupported model [%s]", text(model));
        return SM_ERROR_INVALID_PARAMETER;
    }
    if (g_nModuleCount == 0) {
        SMLOG(3, "RETURN[%d]: _GetName() Open Kernel Service Failed", SM_ERROR_NO_DRIVER);
        return SM_ERROR_NO_DRIVER;
    }
    // Only the location stored in card_Info at load is needed, so the chassis mutex is left alone
    // and a busy bus does not delay this call.
    CallLocks locks(false);
    if (const int32_t st = locks.acquire([](DWORD r) {
            SMLOG(2, "RETURN[%d]: _GetName() WaitForSingleObject(mutex) failed with retVal[%d].", SM_ERROR_MUTEX,
                  int(r));
        }))
        return st;
    // The name is written for every index, before the index is checked.
    snprintf(name, qor::smdu::kTextSize, "%s_%d", qor::smdu::kModelText, index);
    int32_t status = SM_SUCCESS;
    // Indexes start at 1. For index 2 the caller gets a name ending in "_2", an empty address and
    // -2, so the status has to be checked before the name is used.
    if (index != 1 || g_nModuleCount < 1) {  // GetAddressOfSMBusDriver: only the first host has an address
        SMLOG(5, " ERROR: invalid System Module index [%d]", index);
        status = SM_ERROR_INVALID_PARAMETER;
        SMLOG(2, " ERROR: Fail GetAddressOfSMBusDriver() returned internal fail code [%d]", status);
    } else {
        qor::smdu::format_address_info(addressInfo, qor::smdu::kTextSize, card_Info[0].bus, card_Info[0].device,
                                       card_Info[0].function, 0);
    }
    locks.release_host();
    SMLOG(5, "RETURN[%d]: _GetName(idx[%d]) name[%s] addressInfo[%s].", status, index, name, addressInfo);
    return status;
}

PXISA_SM_API int32_t WINAPI PXISA_SystemModule_GetInformation(const char* name, const char* addressInfo, int32_t field,
                                                              int32_t* value) {
    SMLOG(7, "PXISA_SystemModule_GetInformation(%s, %s, %d)...", text(name), text(addressInfo), field);
    if (const int32_t st = check_module_name(name, 5, "RETURN[%d]: _GetInformation() Unsupported model_<idx> [%s]",
                                             "RETURN[%d]: _GetInformation() Open Kernel Service Failed."))
        return st;
    // Tested after the name and the driver, so a null pointer with no module loaded reports -4 and
    // not -2.
    if (!value) return SM_ERROR_INVALID_PARAMETER;
    CallLocks locks(false);
    if (const int32_t st = locks.acquire([](DWORD r) {
            SMLOG(2, "RETURN[%d]: WaitForSingleObject(mutex) failed with retVal[%d].", SM_ERROR_MUTEX, int(r));
        }))
        return st;
    // An address that matches no module is not refused; the values then come from module 0.
    const int32_t status = _GetLinkInformation(addressInfo, field, value);
    locks.release_host();
    SMLOG(5, "RETURN[%d]: _GetInformation(field[%d]) value[%d].", status, field, *value);
    return status;
}

PXISA_SM_API int32_t WINAPI PXISA_SystemModule_GetChassisEEPROM(const char* name, const char* addressInfo,
                                                                uint8_t* eeprom) {
    SMLOG(7, "PXISA_SystemModule_GetChassisEEProm(%s, %s)...", text(name), text(addressInfo));
    if (const int32_t st = check_module_name(name, 3, "RETURN[%d]: _GetChassisEEPROM(), Unsupported model_<idx> [%s].",
                                             "RETURN[%d]: _GetChassisEEPROM(), Open Kernel Service Failed."))
        return st;
    if (!eeprom) return SM_ERROR_INVALID_PARAMETER;
    // Both mutexes stay held for the whole image, so no other user of them can slip a transfer in
    // between its bytes.
    CallLocks locks(true);
    if (const int32_t st = locks.acquire([](DWORD r) {
            SMLOG(2, "RETURN[%d]: _GetChassisEEPROM() WaitForSingleObject(mutex) failed with code[%d].", SM_ERROR_MUTEX,
                  int(r));
        }))
        return st;
    // The status goes to the caller unchanged, transfer and checksum codes included, whereas the
    // SMBus call reduces its failures to -1.
    const int32_t status = Klr_ReadEprom(eeprom, addressInfo, name);
    if (status != SM_SUCCESS)
        SMLOG(2, " ERROR: Klr_ReadEprom(%s,%s) returned SMStatus [%d].", name, text(addressInfo), status);
    locks.release_host();
    SMLOG(5, "RETURN[%d]: _GetChassisEEPROM().", status);
    return status;
}

PXISA_SM_API int32_t WINAPI PXISA_SystemModule_SMBusOperation(const char* name, const char* addressInfo,
                                                              int32_t protocol, int32_t address, int32_t command,
                                                              int32_t pec, int32_t wrBufCount, const uint8_t* wrBuf,
                                                              int32_t* rdBufCount, uint8_t* rdBuf) {
    // One test of the level saves formatting the whole group of messages when tracing is off. The
    // read count may be null and is then logged as 0.
    if (g_smLogger().enabled(7)) {
        SMLOG(7, "PXISA_SystemModule_SMBusOoperation(%s, %s, <more>)...", text(name), text(addressInfo));
        SMLOG(7, "   protocol:   %d", protocol);
        SMLOG(7, "   address:    %d", address);
        SMLOG(7, "   command:    %d", command);
        SMLOG(7, "   pec:        %d", pec);
        SMLOG(7, "   wrBufCount: %d", wrBufCount);
        SMLOG(7, "   rdBufCount: %d", rdBufCount ? *rdBufCount : 0);
    }
    if (const int32_t st = check_module_name(name, 5, "RETURN[%d]: _SMBusOperation() Unsupported model_<idx> [%s].",
                                             "RETURN[%d]: _SMBusOperation() Open Kernel Service Failed."))
        return st;
    // Taken before the protocol is checked, so even a call with an invalid protocol can wait here
    // and may report a mutex failure instead.
    CallLocks locks(true);
    if (const int32_t st = locks.acquire([](DWORD r) {
            SMLOG(2, "RETURN[%d]:  _SMBusOperation() WaitForSingleObject(mutex) failed with retVal[%d].",
                  SM_ERROR_MUTEX, int(r));
        }))
        return st;
    // MapSmbusPxiSpecToInternalProtocol: the identity on the interface's values.
    if (protocol < SMBUS_PROTOCOL_FIRST || protocol > SMBUS_PROTOCOL_LAST) {
        SMLOG(5, " ERROR: MapSmbusPxiSpecToInternalProtocol() couldn't map protocol [%d].", protocol);
        SMLOG(2, "RETURN[%d]: _SMBusOperation() MapSmbusPxiSpecToInternalProtocol(%d) returned internal status [%d].",
              SM_ERROR_INVALID_PARAMETER, protocol, SM_ERROR_INVALID_PARAMETER);
        // Leaves with -2, not the -1 of a failed transfer; protocol 10 ends here, for example. The
        // destructor of `locks` gives back both mutexes.
        return SM_ERROR_INVALID_PARAMETER;
    }
    int32_t status = Klr_SMBusOperation(module_index(addressInfo), protocol, address, command, pec, wrBufCount, wrBuf,
                                        rdBufCount, rdBuf);
    if (status != SM_SUCCESS) {
        SMLOG(2, " ERROR: Klr_SMBusOperation() returned SMStatus [%d].", status);
        // The detailed code survives only in the log: a timeout, -101, is logged as such and
        // returned as -1.
        status = SM_ERROR_OPERATION;
    }
    // The read data and count are already in the caller's buffers, so the per-host mutex need not
    // be held while the last message is written.
    locks.release_host();
    SMLOG(5, "RETURN[%d]: _SMBusOperation().", status);
    return status;
}
