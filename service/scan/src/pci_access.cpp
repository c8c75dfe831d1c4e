extern "C" {
#include <pci/pci.h>
}
#include <setjmp.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "qorsvc/pci_scan.h"
#include "qorsvc/portio.h"

namespace qor::svc::scan {
namespace {

namespace pio = qor::svc::portio;

constexpr uint16_t kAddress = 0xCF8, kForward = 0xCFA, kSelect = 0xCFB, kData = 0xCFC;

bool valid(unsigned offset, unsigned len) {
    return (len == 1 || len == 2 || len == 4) && offset + len <= 256 && offset % len == 0;
}

uint32_t port_in(uint16_t port, unsigned len) {
    return len == 1 ? pio::read_byte(port) : len == 2 ? pio::read_word(port) : pio::read_dword(port);
}

uint32_t all_ones(unsigned len) { return len == 4 ? 0xFFFFFFFFu : (1u << (8 * len)) - 1; }

// ---- Configuration mechanism #1 ----

uint32_t conf1_read(uint8_t bus, uint8_t device, uint8_t function, unsigned offset, unsigned len) {
    if (!valid(offset, len) || device > 31 || function > 7) return all_ones(len);
    pio::write_dword(kAddress, 0x80000000u | uint32_t(bus) << 16 | uint32_t(device) << 11 | uint32_t(function) << 8 |
                                   (offset & ~3u));
    return port_in(uint16_t(kData + (offset & 3)), len);
}

uint32_t conf2_read(uint8_t bus, uint8_t device, uint8_t function, unsigned offset, unsigned len) {
    // Mechanism #2 maps only sixteen devices per bus into its port window.
    if (!valid(offset, len) || device > 15 || function > 7) return all_ones(len);
    pio::write_byte(kAddress, uint8_t(function << 1 | 0xF0));
    pio::write_byte(kForward, bus);
    uint32_t v = port_in(uint16_t(0xC000 | device << 8 | offset), len);
    pio::write_byte(kAddress, 0);
    return v;
}

// Bus 0 must show a host bridge or a display controller, or a chipset maker's device, before a
// mechanism that answered its handshake is trusted.
bool bus0_sane(uint32_t (*read)(uint8_t, uint8_t, uint8_t, unsigned, unsigned), unsigned devices) {
    for (unsigned d = 0; d < devices; ++d) {
        uint32_t cls = read(0, uint8_t(d), 0, 0x0A, 2);
        uint32_t vendor = read(0, uint8_t(d), 0, 0x00, 2);
        if (cls == 0x0600 || cls == 0x0300) return true;
        if (vendor == 0x8086 || vendor == 0x0E11) return true;
    }
    return false;
}

bool conf1_detect() {
    if (pio::setup() != pio::kReady) return false;
    pio::write_byte(kSelect, 0x01);
    uint32_t saved = pio::read_dword(kAddress);
    pio::write_dword(kAddress, 0x80000000u);
    uint32_t back = pio::read_dword(kAddress);
    pio::write_dword(kAddress, saved);
    return back == 0x80000000u && bus0_sane(conf1_read, 32);
}

bool conf2_detect() {
    if (pio::setup() != pio::kReady) return false;
    pio::write_byte(kSelect, 0x00);
    pio::write_byte(kAddress, 0x00);
    pio::write_byte(kForward, 0x00);
    return pio::read_byte(kAddress) == 0 && pio::read_byte(kForward) == 0 && bus0_sane(conf2_read, 16);
}

void portio_cleanup() { pio::cleanup(); }

// ---- libpci's native access ----

pci_access* g_pacc = nullptr;
jmp_buf* g_pci_escape = nullptr;

// libpci treats an error as fatal and never expects its handler to return.
[[noreturn]] void pci_error(char*, ...) {
    if (g_pci_escape != nullptr) longjmp(*g_pci_escape, 1);
    std::abort();
}
void pci_quiet(char*, ...) {}

bool native_detect() {
    if (g_pacc != nullptr) return true;
    // Without the kernel's device tree libpci has nothing native to offer.
    if (::access("/sys/bus/pci/devices", R_OK) != 0) return false;
    pci_access* a = pci_alloc();
    if (a == nullptr) return false;
    a->method = PCI_ACCESS_SYS_BUS_PCI;
    a->error = pci_error;
    a->warning = pci_quiet;
    a->debug = pci_quiet;
    jmp_buf escape;
    g_pci_escape = &escape;
    if (setjmp(escape) != 0) {
        g_pci_escape = nullptr;
        return false;  // the half-initialised access structure is left behind: libpci has no safe way back
    }
    pci_init(a);
    g_pci_escape = nullptr;
    g_pacc = a;
    return true;
}

// The function last read stays open: a scan reads one function many times in a row, and each
// new libpci device costs the opening of its configuration file.
pci_dev* g_last = nullptr;

pci_dev* native_dev(uint8_t bus, uint8_t device, uint8_t function) {
    if (g_last != nullptr && g_last->bus == bus && g_last->dev == device && g_last->func == function) return g_last;
    if (pci_dev* old = g_last) {
        g_last = nullptr;  // never left pointing at a freed device, even if libpci escapes
        pci_free_dev(old);
    }
    g_last = pci_get_dev(g_pacc, 0, bus, device, function);
    return g_last;
}

uint32_t native_read(uint8_t bus, uint8_t device, uint8_t function, unsigned offset, unsigned len) {
    if (g_pacc == nullptr || !valid(offset, len) || device > 31 || function > 7) return all_ones(len);
    jmp_buf escape;
    g_pci_escape = &escape;
    volatile uint32_t v = all_ones(len);  // survives an escape from libpci
    if (setjmp(escape) == 0) {
        if (pci_dev* d = native_dev(bus, device, function)) {
            uint8_t buf[4];
            std::memset(buf, 0xFF, sizeof buf);
            if (pci_read_block(d, int(offset), buf, int(len))) {
                v = len == 1   ? buf[0]
                    : len == 2 ? uint32_t(buf[0] | buf[1] << 8)
                               : uint32_t(buf[0] | buf[1] << 8 | buf[2] << 16 | uint32_t(buf[3]) << 24);
            }
        }
    }
    g_pci_escape = nullptr;
    return v;
}

void native_cleanup() {
    if (g_pacc == nullptr) return;
    if (g_last != nullptr) pci_free_dev(g_last);
    g_last = nullptr;
    pci_cleanup(g_pacc);
    g_pacc = nullptr;
}

const PciAccessMethod kConf1{"intel-conf1", conf1_detect, conf1_read, portio_cleanup};
const PciAccessMethod kConf2{"intel-conf2", conf2_detect, conf2_read, portio_cleanup};
const PciAccessMethod kNative{"native", native_detect, native_read, native_cleanup};

}  // namespace

const std::vector<const PciAccessMethod*>& access_methods() {
    static const std::vector<const PciAccessMethod*> table{&kConf1, &kConf2, &kNative};
    return table;
}

const PciAccessMethod* find_access_method(const std::string& name) {
    for (const auto* m : access_methods())
        if (name == m->name) return m;
    return nullptr;
}

const PciAccessMethod* choose_access_method() {
    const char* wanted = std::getenv("QORPXI_PCI_ACCESS");
    if (wanted != nullptr && *wanted != '\0' && std::strcmp(wanted, "auto") != 0) {
        const PciAccessMethod* m = find_access_method(wanted);
        if (m == nullptr) return nullptr;
        if (m->detect()) return m;
        m->cleanup();
        return nullptr;
    }
    for (const auto* m : access_methods()) {
        if (m->detect()) return m;
        // Neither mechanism trusted: let a loaded port-I/O library go before libpci's own access.
        if (m == &kConf2) portio_cleanup();
    }
    return nullptr;
}

}  // namespace qor::svc::scan
