// Under Wine, without any PXI hardware: the system module driver of the LQV05 chassis answers its
// fixed data, and the enumeration DLLs find no chassis and no modules in Wine's (empty) device view.
#include <string.h>

#include <initializer_list>

#include "qorpxi/pxisa_chassis.h"
#include "qorpxi/pxisa_peripheral.h"
#include "qorpxi/pxisa_sysmodule.h"
#include "wine_check.h"

namespace {

const char kVendor[] = "QOR Instruments Corporation";
// A value preset in outputs before a call: finding it afterwards shows that the callee did not
// write there, and finding the expected value shows that it did.
const int32_t kSentinel = 0x5a5a5a5a;

// Each call takes the vendor and model, or the module name and address that GetName returns, so
// the literals "LQV05" and "SMBus1" used further down are the ones checked here first.
void system_module_driver() {
    HMODULE dll = LoadLibraryA("ZNDPXIeSMu.dll");
    check(dll != nullptr, "ZNDPXIeSMu.dll loaded");
    auto count_of = export_of<PFN_PXISA_SystemModule_GetCount>(dll, "PXISA_SystemModule_GetCount");
    auto name_of = export_of<PFN_PXISA_SystemModule_GetName>(dll, "PXISA_SystemModule_GetName");
    auto info_of = export_of<PFN_PXISA_SystemModule_GetInformation>(dll, "PXISA_SystemModule_GetInformation");
    auto eeprom_of = export_of<PFN_PXISA_SystemModule_GetChassisEEPROM>(dll, "PXISA_SystemModule_GetChassisEEPROM");
    // The pointers are called directly below, so all four must exist. export_of has already
    // counted each missing one, so leaving early still makes the program exit 1.
    if (!count_of || !name_of || !info_of || !eeprom_of) return;

    int32_t count = kSentinel;
    check(count_of(kVendor, "LQV05", &count) == SM_SUCCESS && count == 1, "LQV05: one system module");
    count = kSentinel;
    check(count_of(kVendor, "lqv05", &count) == SM_ERROR_OPERATION, "another model is refused");

    char name[PXISA_SM_NAME_MAX + 1], address[PXISA_SM_NAME_MAX + 1];
    // The fill makes stray writes visible: "LQV05" ends with its terminator at index 5, so name[6]
    // must still be 'S'; "SMBus1" ends at index 6, so address[7] must be too.
    memset(name, 'S', sizeof name);
    memset(address, 'S', sizeof address);
    check(name_of(kVendor, "LQV05", 1, name, address) == SM_SUCCESS && strcmp(name, "LQV05") == 0 &&
              strcmp(address, "SMBus1") == 0 && name[6] == 'S' && address[7] == 'S',
          "module 1 is LQV05 on SMBus1, nothing written past the terminators");

    // The link table as the driver's own tests state it; a field it has no entry for is left alone.
    const struct {
        int32_t field, value;
    } fields[] = {{NumberOfValidLinks, 4},
                  {Link1BusNumber, 1},
                  {Link2BusParentBridgeSubordinateBusNumber, 28},
                  {MaxLink1WidthIn4LinkMode, 4},
                  {99, kSentinel}};
    // One result covers the whole table. After the first mismatch the && skips the remaining
    // calls, so a failure does not tell which field differed.
    bool all = true;
    for (const auto& f : fields) {
        // Reset for every field, so that field 99 must return SM_SUCCESS and still leave the
        // sentinel in place.
        int32_t value = kSentinel;
        all = all && info_of("LQV05", "SMBus1", f.field, &value) == SM_SUCCESS && value == f.value;
    }
    check(all, "the link information table");
    int32_t value = kSentinel;
    check(info_of("lqv05", "SMBus1", NumberOfValidLinks, &value) == SM_ERROR_OPERATION && value == kSentinel,
          "another module name is refused");

    // One guard byte follows the image. The 27 characters of the vendor name are compared at 0x05
    // to 0x1F, without a terminator.
    uint8_t eeprom[PXISA_SM_EEPROM_SIZE + 1];
    memset(eeprom, 0xA5, sizeof eeprom);
    check(eeprom_of("LQV05", "SMBus1", eeprom) == SM_SUCCESS && memcmp(&eeprom[0x05], kVendor, strlen(kVendor)) == 0 &&
              memcmp(&eeprom[0x41], "LQV05", 5) == 0 && eeprom[PXISA_SM_EEPROM_SIZE] == 0xA5,
          "the chassis EEPROM image names the vendor and the model, 256 bytes exactly");
    FreeLibrary(dll);
}

void chassis_enumeration() {
    HMODULE dll = LoadLibraryA("QORPXIeC.dll");
    check(dll != nullptr, "QORPXIeC.dll loaded");
    auto count_of = export_of<PFN_PXISA_Chassis_GetCount>(dll, "PXISA_Chassis_GetCount");
    if (!count_of) return;
    for (const char* model : {"KQV11", "KQV20", "LQV05"}) {
        // Starts nonzero, so a count of 0 must have been written by the DLL.
        uint32_t count = 99;
        check(count_of(kVendor, model, &count) == 0 && count == 0, model);
    }
    FreeLibrary(dll);
}

void peripheral_enumeration() {
    HMODULE dll = LoadLibraryA("QORPXIeP.dll");
    check(dll != nullptr, "QORPXIeP.dll loaded");
    auto count_of = export_of<PFN_PXISA_PeripheralModule_GetCount>(dll, "PXISA_PeripheralModule_GetCount");
    // The same routine by ordinal and by its decorated name.
    auto by_ordinal = dll ? reinterpret_cast<PFN_PXISA_PeripheralModule_GetCount>(
                                reinterpret_cast<void*>(GetProcAddress(dll, MAKEINTRESOURCEA(301))))
                          : nullptr;
    // The @12 suffix is the 32-bit stdcall decoration for 12 bytes of arguments: two string
    // pointers and the count pointer.
    auto decorated = export_of<PFN_PXISA_PeripheralModule_GetCount>(dll, "_QOR_pm_GetCount@12");
    // Three null pointers would also compare equal, but export_of has by then counted both missing
    // names.
    check(by_ordinal == count_of && decorated == count_of, "GetCount is ordinal 301 and _QOR_pm_GetCount@12");
    if (!count_of) return;
    uint32_t count = 99;
    check(count_of(kVendor, "Korvamid", &count) == 0 && count == 0, "no peripheral modules");
    FreeLibrary(dll);
}

}  // namespace

int main() {
    system_module_driver();
    chassis_enumeration();
    peripheral_enumeration();
    // Failures from all three functions add up in g_failures; one that returns early does not stop
    // the next.
    return g_failures ? 1 : 0;
}
