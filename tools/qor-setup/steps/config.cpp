// The root's settings file. An existing one is kept: it may say the emulated Windows is 32-bit.
#include <filesystem>

#include "setup.h"

namespace {

bool write_config(qor::setup::Context& ctx, std::string& error) {
    std::string file = ctx.root + "/config.ini";
    if (std::filesystem::exists(file)) return true;
    if (!ctx.write_file(file, "[windows]\nbits=64\n", error)) return false;
    ctx.note("wrote config.ini (64-bit Windows)");
    return true;
}

const qor::setup::Registration kConfig{"config", 10, write_config};

}  // namespace
