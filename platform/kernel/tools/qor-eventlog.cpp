// qor-eventlog --root DIR [--source NAME] [--raw]: prints the system event log of a root, oldest
// record first, with the message text of drivers that carry a message table. Exit 0 also for an
// empty or missing log; 1 for a bad command line.
#include <CLI/CLI.hpp>
#include <strings.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>

#include "qorkrnl/eventlog_record.h"
#include "message_text.h"
#include "qorbase/root.h"

namespace {

// Converts a count of 100 ns steps since 1601 to UTC text. Dividing by 10000000 gives seconds, and
// 11644473600 is the number of seconds from 1601 to 1970: 116444736000000000 becomes Unix second
// 0, printed as 1970-01-01 00:00:00.000Z. The milliseconds come from t100 itself, as the division
// has dropped them.
std::string time_text(int64_t t100) {
    int64_t unix_s = t100 / 10000000 - 11644473600LL;
    time_t t = time_t(unix_s);
    tm parts{};
    gmtime_r(&t, &parts);
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, int((t100 / 10000) % 1000));
    return buf;
}

// The severity is the top two bits of the id: 0xC0000001 >> 30 is 3, which prints as Error.
const char* severity(uint32_t id) {
    switch (id >> 30) {
    case 0: return "Success";
    case 1: return "Information";
    case 2: return "Warning";
    default: return "Error";
    }
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Prints the system event log of a root"};
    std::string root, source;
    bool raw = false;
    app.add_option("--root", root, "the system root")->required();
    app.add_option("--source", source, "only records of this driver (service name)");
    app.add_flag("--raw", raw, "print the stored records unchanged");
    CLI11_PARSE(app, argc, argv);
    qor::base::set_root(root);

    // A log that cannot be opened makes the first getline fail, so the loop is skipped and the
    // exit code stays 0.
    std::ifstream in(qor::kernel::eventlog::log_path(root));
    qor::kernel::eventlog::MessageTexts texts(root);
    std::string line;
    size_t bad = 0;
    while (std::getline(in, line)) {
        qor::kernel::eventlog::Record r;
        if (!qor::kernel::eventlog::parse_record(line, r)) {
            // Counted before the source filter, so the total covers the whole log even with
            // --source.
            ++bad;
            continue;
        }
        if (!source.empty() && strcasecmp(source.c_str(), r.source.c_str()) != 0) continue;
        if (raw) {
            std::cout << line << "\n";
            continue;
        }
        char head[160];
        // The severity column is 11 wide, the length of "Information", so the columns after it
        // line up.
        std::snprintf(head, sizeof(head), "%s  %-11s  %s  event 0x%08X  status 0x%08X  unique %u",
                      time_text(r.time_100ns).c_str(), severity(r.event_id), r.source.c_str(), r.event_id,
                      r.final_status, r.unique_value);
        std::cout << head;
        if (auto text = texts.render(r.source, r.event_id, r.strings)) std::cout << "  message=\"" << *text << "\"";
        // Printed even when a message was rendered. The first string is labelled %2, matching the
        // numbering in fill_message.
        for (size_t i = 0; i < r.strings.size(); ++i) std::cout << "  %" << (i + 2) << "=\"" << r.strings[i] << "\"";
        if (!r.dump.empty()) {
            std::cout << "  data=";
            for (uint8_t b : r.dump) {
                // Two hex digits and the terminator.
                char hex[3];
                std::snprintf(hex, sizeof(hex), "%02x", b);
                std::cout << hex;
            }
        }
        std::cout << "\n";
    }
    if (bad) std::cerr << "qor-eventlog: skipped " << bad << " damaged record(s)\n";
    return 0;
}
