// The PXI system description as the service reads it: a byte-oriented, quote- and
// escape-aware reader of pxisys.ini / pxiesys.ini, and the lookups made on it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qor::svc {

class IniDocument {
public:
    struct Key {
        std::string name;
        std::vector<std::string> values;
    };
    struct Section {
        std::string name;
        std::vector<Key> keys;
    };

    // Never fails: whatever the bytes, the result is the sections the reader could deliver.
    static IniDocument parse(std::string_view bytes);

    const std::vector<Section>& sections() const { return sections_; }

    // The first value of the first key of the first section of those names; empty when any of
    // them is missing. Names that hold a blank, a quote, a backslash or one of [ ] = , never match.
    std::string value(std::string_view section, std::string_view key) const;
    // The same value read as a list of decimal integers (see parse_int_list).
    std::vector<int> list(std::string_view section, std::string_view key) const;

private:
    std::vector<Section> sections_;
};

// The bytes of a description file as the reader takes them: a file that starts with a UTF-16
// byte-order mark (either order) becomes its 8-bit text (code points above 0xFF read as '?');
// any other file is returned unchanged.
std::string description_text(std::string_view file_bytes);

// Comma-separated pieces, empty ones dropped, each converted by parse_int_piece.
std::vector<int> parse_int_list(std::string_view text);
// Leading white space, an optional sign, then decimal digits up to the first non-digit; a piece
// without digits is 0. Values beyond the int range are clamped.
int parse_int_piece(std::string_view piece);

}  // namespace qor::svc
