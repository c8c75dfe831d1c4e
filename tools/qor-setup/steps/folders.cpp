// Drive C: with the Windows folders, and the folder of qorsys's own files.
#include <filesystem>

#include "setup.h"

namespace {

bool make_folders(qor::setup::Context& ctx, std::string& error) {
    for (const char* rel : {"drive_c/Windows/System32/drivers", "drive_c/Windows/SysWOW64", "drive_c/Temp", "system"}) {
        std::error_code ec;
        std::filesystem::create_directories(ctx.root + "/" + rel, ec);
        if (ec) {
            error = std::string("cannot make ") + rel + ": " + ec.message();
            return false;
        }
    }
    ctx.note("folders ready");
    return true;
}

const qor::setup::Registration kFolders{"folders", 20, make_folders};

}  // namespace
