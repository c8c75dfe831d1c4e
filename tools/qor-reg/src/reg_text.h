// How qor-reg writes value types and data on the command line and in its output.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry_store.h"

namespace qor::regtool {

// "REG_SZ", "reg_dword", ... to the type number.
std::optional<DWORD> type_from_name(std::string_view name);
// The type's name; "REG_0x1234" for a type without one.
std::string type_name(DWORD type);
// DATA as typed on the command line: text for the string types (REG_MULTI_SZ parts separated by
// a literal \0), a decimal or 0x number for REG_DWORD and REG_QWORD, hex digits for the others.
bool encode_data(DWORD type, std::string_view text, std::vector<BYTE>& out, std::string& error);
// The data the way query shows it.
std::string describe_data(const qor::win::reg::Value& v);
// A registry status in words.
std::string status_text(DWORD status);

}  // namespace qor::regtool
