/*
 * Models a PC's I/O buses in software: port, PCI configuration and memory-mapped accesses go in,
 * and simulated registers, SMBus parts and instrument models answer. Machine is the public face
 * and Impl holds the state. Loading fills an Impl from JSON, then the constructor builds one
 * Instrument per listed instrument. A port access is split into bytes, and each byte is routed by
 * address to the SMBus controller, the GPIO block or one of two PCI configuration mechanisms.
 * Apart from loading, construction, destruction and set_host, the Machine methods hold impl_->mu
 * for their whole body, and they work through Impl rather than calling one another.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "impl.h"
#include "qorpxi/trigger_bridge.h"

namespace qor::machine {

namespace {

uint64_t steady_ns() {
    return uint64_t(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Ports 0xCF8 and 0xCFA to 0xCFB are shared by both PCI configuration mechanisms, and the access
// width decides which one is meant. 0xCFC starts the four-byte data window of mechanism #1.
constexpr uint16_t kConfigAddress = 0xCF8, kConfigForward = 0xCFA, kConfigSelect = 0xCFB, kConfigData = 0xCFC;

}  // namespace

// Prints hexadecimal fields, so bus 0, device 31, function 3 becomes 00:1f.3.
std::string to_string(const PciAddress& a) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02x:%02x.%x", a.bus, a.device, a.function);
    return buf;
}

const char* to_string(SmbusRecord::Result r) {
    switch (r) {
    case SmbusRecord::Result::ok: return "ok";
    case SmbusRecord::Result::no_ack: return "no_ack";
    case SmbusRecord::Result::collision: return "collision";
    case SmbusRecord::Result::failed: return "failed";
    case SmbusRecord::Result::killed: return "killed";
    case SmbusRecord::Result::crc_error: return "crc_error";
    }
    // Reached only by a value outside the enumerators, since each case above returns.
    return "?";
}

namespace {
// One table serves both directions of the conversion, so a name produced by to_string is accepted
// again by smbus_fault_kind. A new fault kind needs a row here, or it prints as "?" and cannot be
// looked up.
constexpr std::pair<SmbusFault::Kind, const char*> kFaultNames[] = {
    {SmbusFault::Kind::no_ack, "no_ack"},           {SmbusFault::Kind::collision, "collision"},
    {SmbusFault::Kind::failed, "failed"},           {SmbusFault::Kind::stuck_busy, "stuck_busy"},
    {SmbusFault::Kind::block_count, "block_count"}, {SmbusFault::Kind::bad_pec, "bad_pec"},
};
}  // namespace

const char* to_string(SmbusFault::Kind k) {
    for (auto& [kind, name] : kFaultNames)
        if (kind == k) return name;
    return "?";
}

// The match is exact and case-sensitive; an unknown name gives nullopt rather than a default kind.
std::optional<SmbusFault::Kind> smbus_fault_kind(const std::string& name) {
    for (auto& [kind, n] : kFaultNames)
        if (name == n) return kind;
    return std::nullopt;
}

// ---- PCI configuration space ----

uint8_t Machine::Impl::config_byte_read(const PciAddress& a, unsigned off) const {
    const PciFunction* f = fn(a);
    // An absent function reads as all ones, which is how software probing real PCI hardware
    // recognises an empty slot.
    if (!f || off > 255) return 0xFF;
    return f->cfg[off];
}

// Changes only the bits set in the writable mask and keeps the rest. With 0xA5 stored, mask 0x0F
// and value 0x3C, the result is 0xA0 | 0x0C = 0xAC. Writes to an absent function or past offset
// 255 are dropped without any report.
void Machine::Impl::config_byte_write(const PciAddress& a, unsigned off, uint8_t v) {
    PciFunction* f = fn(a);
    if (!f || off > 255) return;
    const uint8_t m = f->writable[off];
    f->cfg[off] = uint8_t((f->cfg[off] & ~m) | (v & m));
}

// ---- Port space ----

uint8_t Machine::Impl::port_byte_read(uint16_t port) {
    // The first matching range wins, so the SMBus and GPIO windows take precedence over the
    // configuration ports if their bases overlap them.
    if (has_smbus && port >= smbus_base && port < smbus_base + 32) return smbus->read(port - smbus_base);
    if (has_gpio && port >= gpio.base && port < gpio.base + 64) {
        // Registers are 32 bits wide and accessed a byte at a time: offset 14 is register 3,
        // shifted by 16, which is its third byte.
        const unsigned off = port - gpio.base, reg = off / 4, shift = (off % 4) * 8;
        uint32_t v = gpio.regs[reg];
        if (reg == 3) {
            // Level: outputs read back what is driven, inputs what the board drives.
            const uint32_t outputs = gpio.regs[0] & ~gpio.regs[1];
            v = (v & outputs) | (gpio.inputs & ~outputs);
        }
        return uint8_t(v >> shift);
    }
    if (port >= kConfigData && port < kConfigData + 4) {
        // Bit 31 enables mechanism #1; while it is clear the data window floats high. With
        // config_address 0x8000FA04 the fields decode to bus 0, device 31, function 2, register 4,
        // and port 0xCFE then reads offset 4 + 2 = 6.
        if (!(config_address & 0x80000000u)) return 0xFF;
        const PciAddress a{uint8_t(config_address >> 16), uint8_t((config_address >> 11) & 31),
                           uint8_t((config_address >> 8) & 7)};
        return config_byte_read(a, (config_address & 0xFC) + (port - kConfigData));
    }
    if (port >= kConfigAddress && port < kConfigAddress + 4) {
        // Byte access at 0xCF8 and 0xCFA are mechanism #2's registers.
        if (port == kConfigAddress) return cse;
        if (port == kConfigForward) return forward;
        if (port == kConfigSelect) return cfb;
        // Only 0xCF9 gets here, and it returns bits 8 to 15 of the address register.
        return uint8_t(config_address >> ((port - kConfigAddress) * 8));
    }
    if (port >= 0xC000 && port <= 0xCFFF) {
        // Mechanism #2 maps configuration space into 0xC000 to 0xCFFF once the high nibble of cse
        // is nonzero. The device comes from port bits 8 to 11, so only devices 0 to 15 are
        // reachable, and the bus comes from forward. With cse 0x14, port 0xC123 is device 1,
        // function 2, offset 0x23.
        if (!(cse & 0xF0)) return 0xFF;
        const PciAddress a{forward, uint8_t((port >> 8) & 0xF), uint8_t((cse >> 1) & 7)};
        return config_byte_read(a, port & 0xFF);
    }
    return 0xFF;  // nothing decodes the address: the bus floats high
}

// Mirrors the decoding of port_byte_read and must stay in step with it. Bytes that no range
// claims, 0xCF9 among them, are discarded.
void Machine::Impl::port_byte_write(uint16_t port, uint8_t v) {
    if (has_smbus && port >= smbus_base && port < smbus_base + 32) return smbus->write(port - smbus_base, v);
    if (has_gpio && port >= gpio.base && port < gpio.base + 64) {
        const unsigned off = port - gpio.base, reg = off / 4, shift = (off % 4) * 8;
        // Replaces one byte lane and leaves the other three as they were. Level register writes
        // are stored for input lines too; the read path decides which bits are visible.
        gpio.regs[reg] = (gpio.regs[reg] & ~(0xFFu << shift)) | uint32_t(v) << shift;
        return;
    }
    if (port >= kConfigData && port < kConfigData + 4) {
        if (!(config_address & 0x80000000u)) return;
        const PciAddress a{uint8_t(config_address >> 16), uint8_t((config_address >> 11) & 31),
                           uint8_t((config_address >> 8) & 7)};
        return config_byte_write(a, (config_address & 0xFC) + (port - kConfigData), v);
    }
    if (port == kConfigAddress) {
        cse = v;
        return;
    }
    if (port == kConfigForward) {
        forward = v;
        return;
    }
    if (port == kConfigSelect) {
        cfb = v;
        return;
    }
    if (port >= 0xC000 && port <= 0xCFFF) {
        if (!(cse & 0xF0)) return;
        const PciAddress a{forward, uint8_t((port >> 8) & 0xF), uint8_t((cse >> 1) & 7)};
        config_byte_write(a, port & 0xFF, v);
    }
}

// ---- Machine ----

Machine::Machine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
    // Every instrument of the file gets its device model (register core and firmware).
    for (const InstrumentInfo& info : impl_->instruments)
        impl_->models.push_back(std::make_unique<Instrument>(InstrumentConfig::from(info), &impl_->host, &impl_->time));
}
Machine::~Machine() = default;

// Returns null on failure, whether load_machine reports it or an exception is thrown. Exceptions
// derived from std::exception stop here and their text goes to error, which may be null.
std::unique_ptr<Machine> Machine::load_json(const std::string& text, std::string* error) {
    try {
        auto impl = std::make_unique<Impl>();
        // The default clock is installed before load_machine runs, so the Impl already has a
        // usable time source during loading.
        impl->clock = steady_ns;
        if (!load_machine(*impl, text, error)) return nullptr;
        return std::unique_ptr<Machine>(new Machine(std::move(impl)));
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return nullptr;
    }
}

std::unique_ptr<Machine> Machine::load_file(const std::string& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error) *error = "cannot open machine file " + path;
        return nullptr;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    // The reason is collected locally so that the path can be put in front of it. The caller's
    // string is left untouched on success.
    std::string why;
    auto m = load_json(ss.str(), &why);
    if (!m && error) *error = path + ": " + why;
    return m;
}

std::string Machine::name() const {
    std::lock_guard lock(impl_->mu);
    return impl_->name;
}

std::string Machine::source_text() const {
    std::lock_guard lock(impl_->mu);
    return impl_->text;
}

void Machine::set_clock(Clock clock) {
    std::lock_guard lock(impl_->mu);
    // An empty function restores the steady clock, so the stored clock is always callable.
    impl_->clock = clock ? std::move(clock) : Clock(steady_ns);
}

void Machine::set_smbus_byte_time_ns(uint64_t ns) {
    std::lock_guard lock(impl_->mu);
    if (impl_->smbus) impl_->smbus->set_byte_time(ns);
}

// Assembles the value from byte reads, lowest port first and least significant: 0x34 at port and
// 0x12 at port + 1 give 0x1234. The port number wraps at 16 bits. An unsupported width yields all
// ones without touching any device.
uint32_t Machine::port_read(uint16_t port, unsigned width) {
    std::lock_guard lock(impl_->mu);
    if (width != 1 && width != 2 && width != 4) return 0xFFFFFFFFu;
    // A double word at 0xCF8 must be caught before the byte loop, which would return the mechanism
    // #2 registers instead.
    if (port == kConfigAddress && width == 4) return impl_->config_address;
    uint32_t v = 0;
    for (unsigned i = 0; i < width; ++i) v |= uint32_t(impl_->port_byte_read(uint16_t(port + i))) << (8 * i);
    return v;
}

void Machine::port_write(uint16_t port, unsigned width, uint32_t value) {
    std::lock_guard lock(impl_->mu);
    if (width != 1 && width != 2 && width != 4) return;
    if (port == kConfigAddress && width == 4) {
        // Only a double-word access reaches mechanism #1's address register.
        impl_->config_address = value & 0x80FFFFFCu;
        return;
    }
    for (unsigned i = 0; i < width; ++i) impl_->port_byte_write(uint16_t(port + i), uint8_t(value >> (8 * i)));
}

bool Machine::pci_bus_exists(uint8_t bus) const {
    std::lock_guard lock(impl_->mu);
    return impl_->bus_present[bus];
}

bool Machine::pci_function_exists(const PciAddress& a) const {
    std::lock_guard lock(impl_->mu);
    // Device and function are range-checked before the lookup, because PCI allows 32 devices per
    // bus and 8 functions per device.
    return a.device < 32 && a.function < 8 && impl_->fn(a) != nullptr;
}

bool Machine::pci_config_read(const PciAddress& a, unsigned offset, void* buf, size_t len) const {
    std::lock_guard lock(impl_->mu);
    if (!buf) return false;
    auto* out = static_cast<uint8_t*>(buf);
    const PciFunction* f = (a.device < 32 && a.function < 8) ? impl_->fn(a) : nullptr;
    // Testing offset first keeps 256 - offset from wrapping around. A range that runs past the end
    // fails as a whole, with len bytes of 0xFF in the buffer. Offset 256 with length 0 still
    // succeeds.
    if (!f || offset > 256 || len > 256 - offset) {
        std::memset(out, 0xFF, len);
        return false;
    }
    std::memcpy(out, f->cfg.data() + offset, len);
    return true;
}

bool Machine::pci_config_write(const PciAddress& a, unsigned offset, const void* buf, size_t len) {
    std::lock_guard lock(impl_->mu);
    // Everything is checked before the first byte is stored, so a rejected write changes nothing.
    // A true result means the range was accepted; read-only bits still keep their values.
    if (!buf || a.device >= 32 || a.function >= 8 || !impl_->fn(a) || offset > 256 || len > 256 - offset) return false;
    auto* in = static_cast<const uint8_t*>(buf);
    for (size_t i = 0; i < len; ++i) impl_->config_byte_write(a, unsigned(offset + i), in[i]);
    return true;
}

std::vector<PciFunctionInfo> Machine::pci_functions() const {
    std::lock_guard lock(impl_->mu);
    std::vector<PciFunctionInfo> out;
    for (auto& [k, f] : impl_->pci) {
        PciFunctionInfo i = f.info;
        // Bus numbers as software may have reprogrammed them.
        if ((f.cfg[0x0E] & 0x7F) == 1) {
            i.primary = f.cfg[0x18];
            i.secondary = f.cfg[0x19];
            i.subordinate = f.cfg[0x1A];
        }
        out.push_back(i);
    }
    return out;
}

std::vector<uint8_t> Machine::smbios_table() const {
    std::lock_guard lock(impl_->mu);
    return build_smbios_table(*impl_);
}

// Puts an eight-byte header before the table: a zero, the major and minor version, another zero,
// then the table length with its low byte first. A table of 0x1234 bytes has the length bytes 34
// 12 00 00.
std::vector<uint8_t> Machine::smbios_wmi_data() const {
    std::lock_guard lock(impl_->mu);
    auto table = build_smbios_table(*impl_);
    std::vector<uint8_t> out{0, impl_->smbios_major, impl_->smbios_minor, 0};
    const uint32_t n = uint32_t(table.size());
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(n >> (8 * i)));
    out.insert(out.end(), table.begin(), table.end());
    return out;
}

uint8_t Machine::smbios_major() const {
    std::lock_guard lock(impl_->mu);
    return impl_->smbios_major;
}
uint8_t Machine::smbios_minor() const {
    std::lock_guard lock(impl_->mu);
    return impl_->smbios_minor;
}

// Reports the driven level, or nullopt when the line is not an output: its bit must be set in
// register 0 and clear in register 1. Lines above 31 are refused before the shift, which would be
// undefined for them.
std::optional<int> Machine::gpio_output(unsigned line) const {
    std::lock_guard lock(impl_->mu);
    if (!impl_->has_gpio || line > 31) return std::nullopt;
    const auto& r = impl_->gpio.regs;
    const uint32_t bit = 1u << line;
    if (!(r[0] & bit) || (r[1] & bit)) return std::nullopt;
    return (r[3] & bit) ? 1 : 0;
}

// Faults are appended, so they queue in the order of injection. Without an SMBus controller the
// call does nothing.
void Machine::inject_smbus_fault(const SmbusFault& fault) {
    std::lock_guard lock(impl_->mu);
    if (impl_->smbus) impl_->smbus->faults.push_back(fault);
}

void Machine::clear_smbus_faults() {
    std::lock_guard lock(impl_->mu);
    if (impl_->smbus) impl_->smbus->faults.clear();
}

std::vector<SmbusFault> Machine::smbus_faults() const {
    std::lock_guard lock(impl_->mu);
    if (!impl_->smbus) return {};
    return impl_->smbus->faults;
}

std::vector<SmbusRecord> Machine::smbus_log() const {
    std::lock_guard lock(impl_->mu);
    if (!impl_->smbus) return {};
    return {impl_->smbus->log.begin(), impl_->smbus->log.end()};
}

void Machine::clear_smbus_log() {
    std::lock_guard lock(impl_->mu);
    if (impl_->smbus) impl_->smbus->log.clear();
}

bool Machine::smbus_busy() const {
    std::lock_guard lock(impl_->mu);
    return impl_->smbus && impl_->smbus->busy();
}

std::optional<uint8_t> Machine::smbus_host_status() const {
    std::lock_guard lock(impl_->mu);
    if (!impl_->smbus) return std::nullopt;
    return impl_->smbus->peek_status();
}

uint64_t Machine::smbus_transactions() const {
    std::lock_guard lock(impl_->mu);
    return impl_->smbus ? impl_->smbus->started() : 0;
}

std::optional<uint16_t> Machine::smbus_io_base() const {
    std::lock_guard lock(impl_->mu);
    if (!impl_->has_smbus) return std::nullopt;
    return impl_->smbus_base;
}

std::optional<uint16_t> Machine::gpio_io_base() const {
    std::lock_guard lock(impl_->mu);
    if (!impl_->has_gpio) return std::nullopt;
    return impl_->gpio.base;
}

bool Machine::has_eeprom() const {
    std::lock_guard lock(impl_->mu);
    return impl_->eeprom != nullptr;
}

std::vector<uint8_t> Machine::eeprom_contents() const {
    std::lock_guard lock(impl_->mu);
    if (!impl_->eeprom) return {};
    return impl_->eeprom->contents();
}

bool Machine::set_eeprom_contents(const std::vector<uint8_t>& bytes) {
    std::lock_guard lock(impl_->mu);
    // The image must be exactly 256 bytes; a shorter or longer one is refused and the old contents
    // stay.
    if (!impl_->eeprom || bytes.size() != 256) return false;
    impl_->eeprom->set_contents(bytes);
    return true;
}

bool Machine::has_trigger_bridge() const {
    std::lock_guard lock(impl_->mu);
    return impl_->bridge != nullptr;
}

std::optional<uint16_t> Machine::bridge_register(uint8_t reg) const {
    std::lock_guard lock(impl_->mu);
    // Only the two registers listed in kBridgeRegister are accepted; another number gives nullopt
    // and never reaches the bridge model.
    if (!impl_->bridge || (reg != trig::kBridgeRegister[0] && reg != trig::kBridgeRegister[1])) return std::nullopt;
    return impl_->bridge->reg(reg);
}

bool Machine::set_bridge_register(uint8_t reg, uint16_t value) {
    std::lock_guard lock(impl_->mu);
    if (!impl_->bridge || (reg != trig::kBridgeRegister[0] && reg != trig::kBridgeRegister[1])) return false;
    impl_->bridge->set_reg(reg, value);
    return true;
}

std::vector<TriggerDriver> Machine::trigger_drivers() const {
    std::lock_guard lock(impl_->mu);
    if (!impl_->bridge) return {};
    return impl_->bridge->drivers();
}

std::vector<TriggerConflict> Machine::trigger_conflicts() const {
    std::lock_guard lock(impl_->mu);
    if (!impl_->bridge) return {};
    return impl_->bridge->conflicts();
}

std::vector<TriggerConflict> Machine::trigger_conflict_history() const {
    std::lock_guard lock(impl_->mu);
    if (!impl_->bridge) return {};
    return impl_->bridge->history();
}

void Machine::clear_trigger_conflict_history() {
    std::lock_guard lock(impl_->mu);
    if (impl_->bridge) impl_->bridge->clear_history();
}

std::vector<Machine::ChassisInfo> Machine::chassis() const {
    std::lock_guard lock(impl_->mu);
    return impl_->chassis;
}

// Pulls a function out and, for a bridge, the functions on the buses behind it. Endpoints (header
// type 0) are saved in pulled so that reinsert_pci_function can bring them back; bridges are not
// saved.
bool Machine::remove_pci_function(const PciAddress& a) {
    std::lock_guard lock(impl_->mu);
    const PciFunction* f = impl_->fn(a);
    if (!f) return false;
    // The addresses are gathered first because erasing from pci while walking it would invalidate
    // the iterator. Work that needs f also comes before the erase loop, which destroys the entry f
    // points to.
    std::vector<PciAddress> gone{a};
    if (f->info.header_type == 1)
        for (auto& [k, g] : impl_->pci)
            if (g.info.address.bus >= f->info.secondary && g.info.address.bus <= f->info.subordinate)
                gone.push_back(g.info.address);
    if (f->info.header_type == 1)
        for (unsigned b = f->info.secondary; b <= f->info.subordinate; ++b) impl_->bus_present[b] = false;
    for (auto& g : gone) {
        // The model stays (drivers may still hold its mappings) but answers nothing any more.
        for (auto& model : impl_->models)
            if (model->config().address == g) model->remove();
        auto& in = impl_->instruments;
        auto info = std::find_if(in.begin(), in.end(), [&](const InstrumentInfo& i) { return i.address == g; });
        // pf and info point into the containers that are erased from below, so both are copied
        // into pulled first.
        const PciFunction& pf = impl_->pci.at(Impl::key(g));
        if (pf.info.header_type == 0)
            impl_->pulled[Impl::key(g)] = {pf, info != in.end() ? std::optional<InstrumentInfo>(*info) : std::nullopt};
        impl_->pci.erase(Impl::key(g));
        in.erase(std::remove_if(in.begin(), in.end(), [&](const InstrumentInfo& i) { return i.address == g; }),
                 in.end());
    }
    return true;
}

// Restores a saved endpoint with the configuration bytes it had when pulled. It fails if nothing
// was saved, if the bus is absent, as after its bridge was removed, or if the address is occupied
// again.
bool Machine::reinsert_pci_function(const PciAddress& a) {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->pulled.find(Impl::key(a));
    if (it == impl_->pulled.end() || !impl_->bus_present[a.bus] || impl_->pci.count(Impl::key(a))) return false;
    impl_->pci.emplace(Impl::key(a), it->second.first);
    if (const auto& info = it->second.second) {
        impl_->instruments.push_back(*info);
        // A new model is built rather than the removed one revived. The old model stays in the
        // list, so two models can share an address and lookups have to check removed().
        impl_->models.push_back(
            std::make_unique<Instrument>(InstrumentConfig::from(*info), &impl_->host, &impl_->time));
    }
    // Must come last, because info refers into this entry.
    impl_->pulled.erase(it);
    return true;
}

std::vector<InstrumentInfo> Machine::instruments() const {
    std::lock_guard lock(impl_->mu);
    return impl_->instruments;
}

const char* to_string(InstrumentResource r) {
    switch (r) {
    case InstrumentResource::bar0: return "bar0";
    case InstrumentResource::bar2: return "bar2";
    case InstrumentResource::bar4: return "bar4";
    case InstrumentResource::interrupt: return "interrupt";
    case InstrumentResource::device_private: return "private";
    }
    return "?";
}

// Adds up the first 256 bytes except 0x79 and 0x7A, where the checksum itself is stored. At most
// 254 * 255 = 64770 can result, so the 16-bit value never overflows. A shorter image is summed as
// far as it goes.
uint16_t eeprom_checksum(const std::vector<uint8_t>& image) {
    uint32_t sum = 0;
    for (size_t i = 0; i < image.size() && i < 256; ++i)
        if (i != 0x79 && i != 0x7A) sum += image[i];
    return uint16_t(sum);
}

bool eeprom_checksum_valid(const std::vector<uint8_t>& image) {
    if (image.size() != 256) return false;
    // A blank image would sum to 0 and match its own zero checksum, so at least one nonzero byte
    // outside the checksum field is required.
    bool any = false;
    for (size_t i = 0; i < 256; ++i)
        if (i != 0x79 && i != 0x7A && image[i]) any = true;
    // The low byte is at 0x79: a sum of 0x1234 is stored as 0x34 there and 0x12 at 0x7A.
    return any && eeprom_checksum(image) == uint16_t(image[0x79] | image[0x7A] << 8);
}

}  // namespace qor::machine

namespace qor::machine {

// Goes through the member's own store() and does not take mu, unlike set_time_base.
void Machine::set_host(HostPort* host) { impl_->host.store(host); }

void Machine::set_time_base(const TimeBase& time) {
    std::lock_guard lock(impl_->mu);
    impl_->time = time;
}

// The list includes removed models. The pointers remain owned by the Machine, and they stay valid
// when the list grows because each model is a separate heap object.
std::vector<Instrument*> Machine::instrument_models() const {
    std::lock_guard lock(impl_->mu);
    std::vector<Instrument*> out;
    for (auto& m : impl_->models) out.push_back(m.get());
    return out;
}

Instrument* Machine::instrument_on_bus(uint8_t bus) const {
    std::lock_guard lock(impl_->mu);
    for (auto& m : impl_->models)
        if (m->config().address.bus == bus && !m->removed()) return m.get();
    return nullptr;
}

// Adds only the device model. No PCI function or instrument entry is created, so instruments() and
// pci_functions() do not show it.
Instrument* Machine::add_instrument(const InstrumentConfig& config) {
    std::lock_guard lock(impl_->mu);
    impl_->models.push_back(std::make_unique<Instrument>(config, &impl_->host, &impl_->time));
    return impl_->models.back().get();
}

// Finds the model and BAR that cover a physical address, and gives the offset into the BAR and the
// bytes left to its end. With bar2 at 0xF0000000 and size 0x1000, address 0xF0000010 gives BAR 2,
// offset 0x10 and 0xFF0 bytes remaining.
std::optional<Machine::MmioTarget> Machine::mmio_target(uint64_t physical) const {
    std::lock_guard lock(impl_->mu);
    for (auto& m : impl_->models) {
        if (m->removed()) continue;
        const InstrumentConfig& c = m->config();
        const std::pair<uint64_t, uint32_t> bars[3] = {
            {c.bar0, c.bar0_size}, {c.bar2, c.bar2_size}, {c.bar4, c.bar4_size}};
        for (unsigned i = 0; i < 3; ++i) {
            auto [base, size] = bars[i];
            // A zero base or size means the BAR is not mapped. Comparing the difference with size
            // avoids adding base and size, which could overflow near the top of the address space.
            if (base && size && physical >= base && physical - base < size)
                return MmioTarget{m.get(), i * 2, physical - base, size - (physical - base)};
        }
    }
    return std::nullopt;
}

// Several models may share a line, so it counts as asserted while at least one of them asserts it.
bool Machine::interrupt_asserted(uint32_t line) const {
    std::lock_guard lock(impl_->mu);
    for (auto& m : impl_->models)
        if (m->config().irq == line && m->interrupt_asserted()) return true;
    return false;
}

}  // namespace qor::machine
