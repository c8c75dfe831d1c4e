// The text the event viewer shows for an entry: the writing driver's message table (its module's
// ".qormsg" section, read from the file on disk) with %1 the driver and %2 onward the entry's
// insertion strings.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qor::kernel::eventlog {

class MessageTexts {
public:
    // root: the system root whose C:\Windows\System32\drivers holds the drivers.
    explicit MessageTexts(std::string root) : root_(std::move(root)) {}
    // The rendered message, or nothing when the driver or its table or the code is not there.
    std::optional<std::string> render(const std::string& source, uint32_t code,
                                      const std::vector<std::string>& strings);

private:
    const std::map<uint32_t, std::string>& table(const std::string& source);
    std::string root_;
    std::map<std::string, std::map<uint32_t, std::string>> tables_;  // by lower-case source
};

// Parses a ".qormsg" section; empty for a damaged one.
std::map<uint32_t, std::string> parse_message_table(const std::vector<uint8_t>& section);
// Fills %1 and %2... into a message text and drops its trailing line break.
std::string fill_message(const std::string& text, const std::string& source, const std::vector<std::string>& strings);

}  // namespace qor::kernel::eventlog
