// Labels cross the JSON boundary as UTF-8, but callers hand this library 8-bit text in the
// process's ANSI code page, Windows-1252. Both directions are exact for every 8-bit label.
#pragma once

#include <string>
#include <string_view>

namespace qor::trigclient {

// Each byte as its Windows-1252 character; the five bytes that code page leaves undefined stand for
// the control characters of the same value, as Windows maps them.
std::string ansi_to_utf8(std::string_view ansi);

// The way back; a character that has no Windows-1252 byte, or a malformed sequence, becomes '?'.
std::string utf8_to_ansi(std::string_view utf8);

}  // namespace qor::trigclient
