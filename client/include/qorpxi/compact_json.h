// The JSON the trigger manager client and service write to each other, read without the general
// parser: no white space, integers of at most 18 digits, strings of printable ASCII without
// escapes, lists of those. Each reader refuses whatever else it meets (false), and the caller then
// reads the whole text with the general parser, which gives the same values for this subset: the
// general reader costs a third of an exchange's work on each side.
#pragma once

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace qor::compact_json {

class Reader {
public:
    using Json = nlohmann::json;

    explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    bool at_end() const { return p_ == end_; }
    bool next_is(char c) const { return p_ < end_ && *p_ == c; }

    // Takes `text` when it comes next.
    bool literal(std::string_view text) {
        if (static_cast<std::size_t>(end_ - p_) < text.size() || std::memcmp(p_, text.data(), text.size()) != 0)
            return false;
        p_ += text.size();
        return true;
    }

    // Typed as the general reader types it: unsigned when not negative.
    bool integer(Json& out) {
        const char* start = p_;
        const bool negative = next_is('-');
        if (negative) ++p_;
        const char* digits = p_;
        if (next_is('0'))
            ++p_;
        else
            while (p_ < end_ && digit(*p_)) ++p_;
        if (p_ == digits || p_ - digits > 18 || (p_ < end_ && (digit(*p_) || *p_ == '.' || *p_ == 'e' || *p_ == 'E')))
            return false;
        std::int64_t v = 0;
        if (std::from_chars(start, p_, v).ptr != p_) return false;
        out = negative ? Json(v) : Json(static_cast<std::uint64_t>(v));
        return true;
    }

    bool text(Json& out) {
        if (!next_is('"')) return false;
        const char* start = ++p_;
        while (p_ < end_ && *p_ != '"') {
            if (*p_ < 0x20 || *p_ > 0x7E || *p_ == '\\') return false;
            ++p_;
        }
        if (p_ == end_) return false;
        out = std::string(start, p_++);
        return true;
    }

    // A list of integers and strings; with `lists_of_integers`, also of lists of integers (the
    // buses and lines of a multiple reservation).
    bool list(Json& out, bool lists_of_integers = false) {
        if (!literal("[")) return false;
        out = Json::array();
        out.get_ref<Json::array_t&>().reserve(8);  // every list of the method table fits
        if (literal("]")) return true;
        for (;;) {
            Json element;
            const bool read = next_is('"')                        ? text(element)
                              : next_is('[') && lists_of_integers ? integers(element)
                                                                  : integer(element);
            if (!read) return false;
            out.push_back(std::move(element));
            if (literal("]")) return true;
            if (!literal(",")) return false;
        }
    }

private:
    static bool digit(char c) { return c >= '0' && c <= '9'; }

    bool integers(Json& out) {
        literal("[");
        out = Json::array();
        if (literal("]")) return true;
        for (;;) {
            Json element;
            if (!integer(element)) return false;
            out.push_back(std::move(element));
            if (literal("]")) return true;
            if (!literal(",")) return false;
        }
    }

    const char* p_;
    const char* end_;
};

}  // namespace qor::compact_json
