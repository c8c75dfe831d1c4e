/*
 * Turns PXI resource names into addresses and back, and matches names against search expressions,
 * ignoring case in both. The name parsers move one position through an upper-cased copy using
 * small helpers, and accept a name only when the whole text is used up and the numbers are in
 * range. A search expression is first expanded by Parser into flat alternatives without groups,
 * and each of these is then compared with the name by sequence_matches. Both the length of an
 * expression and the number of its alternatives are capped, which bounds the work a search can
 * cause.
 */
#include "resource_name.h"

#include <cctype>
#include <cstdio>

namespace qor::visa {
namespace {

std::string upper(const std::string& text) {
    std::string u = text;
    for (char& c : u) c = char(std::toupper(static_cast<unsigned char>(c)));
    return u;
}

// Reads a decimal number at pos (at most 5 digits, so nothing overflows).
bool number(const std::string& s, size_t& pos, uint32_t& value) {
    // A sixth digit makes the call fail instead of splitting the number: 99999 is read, 123456 is
    // not. On failure pos may already have moved, so callers either give up or restore it.
    const size_t start = pos;
    value = 0;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos])) && pos - start < 5)
        value = value * 10 + uint32_t(s[pos++] - '0');
    return pos > start && !(pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos])));
}

bool literal(const std::string& s, size_t& pos, const char* text) {
    const std::string t = text;
    // pos must not be past the end, or compare throws; at the end it simply finds no match. A
    // failed match leaves pos alone, so callers can try one literal after another.
    if (s.compare(pos, t.size(), t) != 0) return false;
    pos += t.size();
    return true;
}

// "PXI[board]::": the upper-case name, its board, and the position after the "::".
bool interface_prefix(const std::string& s, size_t& pos, uint32_t& board) {
    board = 0;
    if (!literal(s, pos, "PXI")) return false;
    // The board may be omitted: "PXI::" gives board 0, "PXI3::" gives 3.
    if (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos])) && !number(s, pos, board)) return false;
    return literal(s, pos, "::");
}

}  // namespace

// Takes two forms, told apart by the dash after the first number. "PXI0::5-12.1::INSTR" is bus 5,
// device 12, function 1; in "PXI0::12::3::INSTR" the first number is the device, 12, and the
// function is 3.
std::optional<PxiAddress> parse_pxi_instr(const std::string& name) {
    const std::string s = upper(name);
    size_t pos = 0;
    PxiAddress a;
    if (!interface_prefix(s, pos, a.board)) return std::nullopt;
    uint32_t first = 0;
    if (!number(s, pos, first)) return std::nullopt;
    if (literal(s, pos, "-")) {
        a.bus = first;
        if (!number(s, pos, a.device)) return std::nullopt;
        if (literal(s, pos, ".") && !number(s, pos, a.function)) return std::nullopt;
    } else {
        a.device = first;
        // The "::" may start either a function or "::INSTR". When no number follows, pos goes back
        // so that the ending is checked from its colons.
        const size_t before = pos;
        if (literal(s, pos, "::") && !number(s, pos, a.function)) pos = before;
    }
    if (pos != s.size() && !(literal(s, pos, "::INSTR") && pos == s.size())) return std::nullopt;
    // The PCI limits: 256 buses, 32 devices on a bus, 8 functions in a device.
    if (a.bus > 255 || a.device > 31 || a.function > 7) return std::nullopt;
    return a;
}

// Looks only at how the name starts and, for PXI, at its class, so true does not mean the name is
// well formed. "PXI0::1::BACKPLANE" gives true and "PXI0::12::INSTR" false.
bool names_another_resource(const std::string& name) {
    const std::string s = upper(name);
    static const char* const others[] = {"GPIB", "VXI", "ASRL", "TCPIP", "USB", "FIREWIRE", "VICP"};
    for (const char* o : others)
        if (s.rfind(o, 0) == 0) return true;
    if (s.rfind("PXI", 0) != 0) return false;
    if (s.find("::CHASSIS") != std::string::npos) return true;
    for (const std::string cls : {"::MEMACC", "::BACKPLANE", "::SERVANT"})
        if (s.size() >= cls.size() && s.compare(s.size() - cls.size(), cls.size(), cls) == 0) return true;
    return false;
}

// Always writes board, bus and function, so the short and long spellings of one address give the
// same text. Even with ten digits in each number the text has 54 characters and fits the buffer.
std::string canonical_name(const PxiAddress& a) {
    char text[64];
    std::snprintf(text, sizeof text, "PXI%u::%u-%u.%u::INSTR", a.board, a.bus, a.device, a.function);
    return text;
}

std::optional<SlotAddress> parse_pxi_slot(const std::string& name) {
    const std::string s = upper(name);
    size_t pos = 0;
    SlotAddress a;
    if (!interface_prefix(s, pos, a.board)) return std::nullopt;
    if (!literal(s, pos, "CHASSIS") || !number(s, pos, a.chassis)) return std::nullopt;
    if (!literal(s, pos, "::SLOT") || !number(s, pos, a.slot)) return std::nullopt;
    const size_t before = pos;
    // A missing function means 0. It is set again because a failed number leaves its partial value
    // behind, and pos returns to where the ending may start.
    if (!(literal(s, pos, "::FUNC") && number(s, pos, a.function))) {
        pos = before;
        a.function = 0;
    }
    if (pos != s.size() && !(literal(s, pos, "::INSTR") && pos == s.size())) return std::nullopt;
    if (a.chassis < 1 || a.chassis > 255 || a.slot < 1 || a.slot > 31 || a.function > 7) return std::nullopt;
    return a;
}

std::string canonical_slot_name(const SlotAddress& a) {
    char text[80];
    std::snprintf(text, sizeof text, "PXI%u::CHASSIS%u::SLOT%u::FUNC%u::INSTR", a.board, a.chassis, a.slot, a.function);
    return text;
}

// Unlike the instrument forms, the class is required here and nothing may follow it:
// "PXI0::2::BACKPLANE" is chassis 2 on board 0.
std::optional<BackplaneAddress> parse_pxi_backplane(const std::string& name) {
    const std::string s = upper(name);
    size_t pos = 0;
    BackplaneAddress a;
    if (!interface_prefix(s, pos, a.board) || !number(s, pos, a.chassis)) return std::nullopt;
    if (!literal(s, pos, "::BACKPLANE") || pos != s.size()) return std::nullopt;
    if (a.chassis < 1 || a.chassis > 255) return std::nullopt;
    return a;
}

std::string canonical_backplane_name(const BackplaneAddress& a) {
    char text[48];
    std::snprintf(text, sizeof text, "PXI%u::%u::BACKPLANE", a.board, a.chassis);
    return text;
}

namespace {

using Atom = ResourceExpression::Atom;
using Sequence = ResourceExpression::Sequence;
using Alternatives = std::vector<Sequence>;

// More alternatives than this, after groups are multiplied out, is no resource search.
constexpr size_t kMaxAlternatives = 64;

char fold(char c) { return char(std::toupper(static_cast<unsigned char>(c))); }

bool atom_matches(const Atom& a, char c) {
    if (a.kind == Atom::any) return true;
    if (a.kind == Atom::literal) return fold(a.c) == fold(c);
    bool in = false;
    // Each range is tried folded and as typed. Folding lets [a-c] match B; the typed comparison
    // keeps a range such as [Z-a], whose folded ends are reversed, so that it still matches the
    // underscore between them.
    for (const auto& [lo, hi] : a.ranges)
        in = in || (fold(c) >= fold(lo) && fold(c) <= fold(hi)) || (c >= lo && c <= hi);
    // Negation applies to the list as a whole, after all its ranges were tried.
    return in != a.negated;
}

// Parses the expression from pos up to a ')' or '|' at this level (or the end).
class Parser {
public:
    explicit Parser(const std::string& e) : e_(e) {}

    bool alternatives(Alternatives& out) {
        out.clear();
        for (;;) {
            Alternatives seqs;
            if (!sequence(seqs)) return false;
            out.insert(out.end(), seqs.begin(), seqs.end());
            // A sequence call yields at most 64 entries itself, so out cannot grow far before this
            // stops it.
            if (out.size() > kMaxAlternatives) return false;
            if (pos_ < e_.size() && e_[pos_] == '|') {
                ++pos_;
                continue;
            }
            return true;
        }
    }
    bool at_end() const { return pos_ == e_.size(); }

private:
    // One alternative: atoms and groups, each group multiplying the sequences built so far.
    bool sequence(Alternatives& out) {
        out.assign(1, Sequence{});
        while (pos_ < e_.size() && e_[pos_] != '|' && e_[pos_] != ')') {
            const char c = e_[pos_];
            if (c == '(') {
                ++pos_;
                Alternatives inner;
                // The recursion ends at the first ')' it does not own, which has to be there. A
                // ')' with no group open stops the outermost call early and is caught by at_end.
                if (!alternatives(inner) || pos_ >= e_.size() || e_[pos_] != ')') return false;
                ++pos_;
                if (pos_ < e_.size() && (e_[pos_] == '*' || e_[pos_] == '+')) return false;
                // (A|B)(C|D) becomes AC, AD, BC and BD. Six groups of two make exactly 64 and
                // pass; a seventh is refused.
                Alternatives product;
                for (const Sequence& head : out)
                    for (const Sequence& tail : inner) {
                        if (product.size() == kMaxAlternatives) return false;
                        Sequence joined = head;
                        joined.insert(joined.end(), tail.begin(), tail.end());
                        product.push_back(std::move(joined));
                    }
                out = std::move(product);
                continue;
            }
            if (c == '*' || c == '+') return false;  // nothing to repeat
            Atom atom;
            // The local variable hides the method of the same name, hence this->.
            if (!this->atom(atom)) return false;
            const bool plus = pos_ < e_.size() && e_[pos_] == '+';
            const bool star = pos_ < e_.size() && e_[pos_] == '*';
            if (plus || star) ++pos_;
            for (Sequence& s : out) {
                // x+ is x then x*.
                if (plus) s.push_back(atom);
                // The flag is cleared again after the push so that the plain first copy of x+ is
                // also plain in the next sequence.
                atom.repeated = plus || star;
                s.push_back(atom);
                atom.repeated = false;
            }
        }
        return true;
    }

    // Reads without a bounds check; the loop in sequence calls it only while a character is left.
    bool atom(Atom& a) {
        const char c = e_[pos_++];
        if (c == '?') {
            a.kind = Atom::any;
            return true;
        }
        if (c == '\\') {
            if (pos_ >= e_.size()) return false;
            a.c = e_[pos_++];
            return true;
        }
        if (c == '{' || c == '}' || c == ']') return false;
        if (c != '[') {
            a.c = c;
            return true;
        }
        a.kind = Atom::list;
        if (pos_ < e_.size() && e_[pos_] == '^') {
            a.negated = true;
            ++pos_;
        }
        bool first = true;
        // A ']' right after the opening, or after '^', is a member and not the end: [^]] matches
        // anything but ']'.
        while (pos_ < e_.size() && (e_[pos_] != ']' || first)) {
            first = false;
            char lo = e_[pos_++];
            if (lo == '\\') {
                if (pos_ >= e_.size()) return false;
                lo = e_[pos_++];
            }
            char hi = lo;
            // A dash just before the closing bracket stands for itself, so [a-] holds 'a' and '-'.
            if (pos_ + 1 < e_.size() && e_[pos_] == '-' && e_[pos_ + 1] != ']') {
                hi = e_[pos_ + 1];
                pos_ += 2;
                if (hi < lo) return false;
            }
            a.ranges.emplace_back(lo, hi);
        }
        if (pos_ >= e_.size()) return false;
        ++pos_;  // the closing ]
        return true;
    }

    // Only a reference, so the expression has to outlive the parser.
    const std::string& e_;
    size_t pos_ = 0;
};

// Whether the atoms match the whole name: can[i][j] says atoms i.. match name j..; one pass.
bool sequence_matches(const Sequence& atoms, const std::string& name) {
    const size_t m = atoms.size(), n = name.size();
    std::vector<char> next(n + 1, 0), cur(n + 1, 0);
    // With no atoms left, only the empty rest of the name matches.
    next[n] = 1;
    for (size_t i = m; i-- > 0;) {
        const Atom& a = atoms[i];
        // j has to run downwards: a repeated atom reads cur[j + 1] from the row being filled. For
        // A* against "AA", cur[2] comes from next[2], then cur[1] and cur[0] each follow from the
        // one after, and the name matches. Each cell is rewritten, so what the swap leaves in cur
        // does no harm.
        for (size_t j = n + 1; j-- > 0;) {
            const bool here = j < n && atom_matches(a, name[j]);
            cur[j] = a.repeated ? (next[j] || (here && cur[j + 1])) : (here && next[j + 1]);
        }
        std::swap(next, cur);
    }
    return next[0];
}

}  // namespace

ResourceExpression::ResourceExpression(const std::string& expression) {
    // A resource search is short; a longer expression is no search.
    if (expression.empty() || expression.size() >= kMaxExpression) return;
    Parser parser(expression);
    valid_ = parser.alternatives(alternatives_) && parser.at_end();
}

bool ResourceExpression::matches(const std::string& name) const {
    // A failed parse can leave alternatives behind: "A)" stores A before the stray bracket is
    // noticed. They must not be matched.
    if (!valid_) return false;
    for (const Sequence& s : alternatives_)
        if (sequence_matches(s, name)) return true;
    return false;
}

}  // namespace qor::visa
