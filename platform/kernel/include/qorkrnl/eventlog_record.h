// One record of the system event log (<root>/system/eventlog/System.log): one line per record,
// tab-separated fields in a fixed order, text escaped so that a record never spans lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qor::kernel::eventlog {

struct Record {
    int64_t time_100ns = 0;  // Windows system time of the write
    std::string source;      // the driver's service name
    uint32_t event_id = 0;   // the packet's ErrorCode: the message identifier
    uint16_t category = 0;
    uint32_t unique_value = 0;
    uint32_t final_status = 0;
    uint8_t major_function = 0;
    uint32_t sequence = 0;
    uint32_t ioctl = 0;
    std::vector<uint8_t> dump;
    std::vector<std::string> strings;  // insertion strings, UTF-8
};

std::string format_record(const Record& r);
// The same line appended to `line` (a writer that reuses its buffer allocates nothing).
void append_record(std::string& line, const Record& r);
// False for a line that is not a whole record.
bool parse_record(const std::string& line, Record& out);
// The log file of a root.
std::string log_path(const std::string& root);

}  // namespace qor::kernel::eventlog
