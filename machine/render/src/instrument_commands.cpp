// `qor-machine instrument BUS ...`: the state of an instrument's mailbox and stream, its register
// window, and what the back door makes it do (send a message or an event, faults).
#include "qormachine/instrument_commands.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "qorbase/number.h"
#include "qormachine/instrument.h"

namespace qor::machine::cli {
namespace {

// The state sits in the top byte and the lower 24 bits are ignored: 0x02000010 gives "2: Request".
const char* state_name(uint32_t word) {
    switch (word >> 24) {
    case 0: return "0: Idle";
    case 1: return "1: Async";
    case 2: return "2: Request";
    case 3: return "3: Response";
    default: return "Unknown response type";
    }
}

std::string hex32(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof(b), "0x%08x", v);
    return b;
}

// The message as 32-bit words, little-endian as the mailbox holds them; a tail of 1 to 3 bytes is
// shown as the bytes it has.
std::string message_text(const std::vector<uint8_t>& m) {
    // The bytes 77 00 10 00 ab come out as "00100077 ab (5 bytes)".
    std::string out;
    char b[16];
    size_t i = 0;
    for (; i + 4 <= m.size(); i += 4) {
        // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would
        // not fit when shifted by 24.
        uint32_t w = uint32_t(m[i]) | uint32_t(m[i + 1]) << 8 | uint32_t(m[i + 2]) << 16 | uint32_t(m[i + 3]) << 24;
        std::snprintf(b, sizeof(b), "%s%08x", i ? " " : "", w);
        out += b;
    }
    for (; i < m.size(); ++i) {
        std::snprintf(b, sizeof(b), " %02x", m[i]);
        out += b;
    }
    return out + " (" + std::to_string(m.size()) + " bytes)";
}

// Words in hex ("0x00100077", "77"); nullopt for anything else.
std::optional<std::vector<uint8_t>> parse_words(const std::vector<std::string>& args, std::string* why) {
    // One bad word rejects the whole list, so a message is never sent in part. why is written only
    // on failure.
    std::vector<uint8_t> bytes;
    for (const auto& a : args) {
        const auto v = qor::base::parse_unsigned(a, qor::base::NumberForm::hex, 0xFFFFFFFFu);
        if (!v) {
            *why = "\"" + a + "\" is not a 32-bit word in hex";
            return std::nullopt;
        }
        // Low byte first, the reverse of message_text: "0x00100077" becomes 77 00 10 00. The
        // result is therefore a multiple of four bytes long.
        for (int k = 0; k < 4; ++k) bytes.push_back(uint8_t(*v >> (8 * k)));
    }
    if (bytes.empty()) *why = "give the message as 32-bit words in hex, header first";
    if (bytes.empty()) return std::nullopt;
    return bytes;
}

// Returns the failure exit code, so that a command can report and leave in one statement.
int fail(std::ostream& err, const std::string& why) {
    err << "qor-machine: " << why << "\n";
    return 1;
}

}  // namespace

int instrument_show(const Machine& m, uint8_t bus, std::ostream& out, std::ostream& err) {
    Instrument* in = m.instrument_on_bus(bus);
    if (!in) return fail(err, "no instrument on bus " + std::to_string(bus));
    // The model name is looked up in the machine's list by PCI address; it stays empty if no entry
    // matches.
    std::string model;
    for (auto& info : m.instruments())
        if (info.address == in->config().address) model = info.model;
    // One copy of the state feeds all the lines below, rather than a new query for each.
    auto st = in->state();
    out << "instrument " << to_string(in->config().address) << " " << model << " slot " << int(in->config().slot)
        << "\n";
    out << "  host word        " << hex32(st.host_word) << " (" << state_name(st.host_word) << ")\n";
    out << "  instrument word  " << hex32(st.instrument_word) << " (" << state_name(st.instrument_word) << ")\n";
    out << "  interrupt        pending " << st.interrupt_pending << ", " << (st.interrupts_enabled ? "on" : "off")
        << "\n";
    // instrument_act adds to this backlog through its "message" and "event" commands.
    out << "  waiting to send  " << st.queued_to_send << " message(s)\n";
    // slow_ns is cut to whole milliseconds, so 1,500,000 ns shows as 1 ms. The short count is
    // optional because a count of 0 differs from "off".
    out << "  faults           mute " << (st.mute ? "on" : "off") << ", slow " << st.slow_ns / 1'000'000
        << " ms, short count " << (st.short_count ? std::to_string(*st.short_count) : std::string("off")) << "\n";
    out << "  stream source    " << st.source_position << " bytes produced\n";
    out << "  stream sink      " << st.sink_bytes << " bytes, xxh3 " << st.sink_digest << "\n";
    out << "  last messages    " << (st.last_messages.empty() ? "none" : "(most recent last)") << "\n";
    for (auto& msg : st.last_messages)
        out << "    " << (msg.from_host ? "host -> instrument  " : "instrument -> host  ") << message_text(msg.bytes)
            << "\n";
    return 0;
}

int instrument_window(const Machine& m, uint8_t bus, std::ostream& out, std::ostream& err) {
    Instrument* in = m.instrument_on_bus(bus);
    if (!in) return fail(err, "no instrument on bus " + std::to_string(bus));
    auto regs = in->window();
    // An instrument without a window is an error here, not an empty listing.
    if (regs.empty()) return fail(err, "the instrument on bus " + std::to_string(bus) + " has no register window");
    char b[16];
    for (size_t i = 0; i < regs.size(); ++i) {
        if (i % 8 == 0) {
            std::snprintf(b, sizeof(b), "%s0x%04zx:", i ? "\n" : "", i * 4);
            out << b;
        }
        std::snprintf(b, sizeof(b), " %08x", regs[i]);
        out << b;
    }
    out << "\n";
    return 0;
}

// Arguments are checked in full before the instrument is touched, so a failed command changes
// nothing on it. Only "message" and "event" confirm on out; the settings succeed silently.
int instrument_act(Machine& m, uint8_t bus, const std::string& op, const std::vector<std::string>& args,
                   std::ostream& out, std::ostream& err) {
    Instrument* in = m.instrument_on_bus(bus);
    if (!in) return fail(err, "no instrument on bus " + std::to_string(bus));
    if (op == "message" || op == "event") {
        std::string why;
        // Words are read as hex even without a prefix, so "77" is 0x77, unlike the decimal
        // argument of "slow".
        auto bytes = parse_words(args, &why);
        if (!bytes) return fail(err, why);
        if (op == "message")
            in->send_message(*bytes);
        else
            in->send_event(*bytes);
        out << op << " of " << bytes->size() << " bytes queued\n";
        return 0;
    }
    if (op == "mute") {
        if (args.size() != 1 || (args[0] != "on" && args[0] != "off")) return fail(err, "mute on|off");
        in->set_mute(args[0] == "on");
        return 0;
    }
    if (op == "slow") {
        // A missing or surplus argument takes the same path as a malformed number. Zero is a valid
        // value, as the test below asks whether a number was parsed, not whether it is nonzero.
        const auto ms = args.size() == 1 ? qor::base::parse_unsigned(args[0], qor::base::NumberForm::decimal, 3'600'000)
                                         : std::nullopt;
        if (!ms) return fail(err, "slow MS (0 to 3600000)");
        // Milliseconds become nanoseconds: the upper limit, one hour, is 3,600,000,000,000 ns,
        // more than 32 bits can hold.
        in->set_slow(*ms * 1'000'000);
        return 0;
    }
    if (op == "short") {
        // "off" is tested before the number parse, which would reject it; it clears the setting,
        // while 0 sets a count of zero bytes.
        if (args.size() == 1 && args[0] == "off") {
            in->set_short_count(std::nullopt);
            return 0;
        }
        // Decimal and hex are both accepted here, up to the largest value that the 32-bit cast
        // below keeps whole.
        const auto n = args.size() == 1
                           ? qor::base::parse_unsigned(args[0], qor::base::NumberForm::decimal_or_hex, 0xFFFFFFFFu)
                           : std::nullopt;
        if (!n) return fail(err, "short BYTES|off");
        in->set_short_count(uint32_t(*n));
        return 0;
    }
    return fail(err, "unknown instrument command \"" + op + "\"");
}

}  // namespace qor::machine::cli
