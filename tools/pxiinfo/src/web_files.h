// The page's files, built into the program from tools/pxiinfo/web.
#pragma once

#include <string_view>

namespace qor::pxiinfo {

struct WebFile {
    std::string_view path;  // "/", "/style.css", ...
    std::string_view type;  // Content-Type
    std::string_view body;
};

// Null for a path that names no file.
const WebFile* web_file(std::string_view path);

}  // namespace qor::pxiinfo
