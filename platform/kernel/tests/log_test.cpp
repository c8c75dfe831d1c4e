// The kernel host's debugger output and event log: every record is one whole line of its file the
// moment the call that writes it returns, whatever its length, whatever was written before it, and
// across the roll-over at the file's limit.
#include <gtest/gtest.h>
#include <ntddk.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qorbase/log_file.h"
#include "qorkrnl/eventlog_record.h"
#include "qortest/temp_root.h"

namespace {

namespace eventlog = qor::kernel::eventlog;

constexpr CSHORT kTypeDriver = 4;  // the I/O manager's type code of a driver object

// Opens the file afresh on each call and so sees what has reached the file by then. A missing file
// gives an empty list.
std::vector<std::string> lines_of(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Keeps the line ends that lines_of drops. Only with this text can a test tell a finished last
// record from one still lacking its newline.
std::string file_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class KernelLog : public ::testing::Test {
protected:
    // Fills in just the type and the name. Buffer points into name_, which is declared before
    // driver_ and lives as long. Lengths are in bytes: the 15 characters of the name make 30.
    KernelLog() {
        driver_.Type = kTypeDriver;
        driver_.DriverName.Buffer = reinterpret_cast<PWSTR>(name_.data());
        driver_.DriverName.Length = USHORT(name_.size() * sizeof(WCHAR));
        driver_.DriverName.MaximumLength = driver_.DriverName.Length;
    }

    std::string debug_path() const { return root_.host("system/debug.log"); }
    std::string events_path() const { return eventlog::log_path(root_.path()); }

    // An entry of this test's driver with the given insertion strings (ASCII) and dump bytes.
    void write_entry(NTSTATUS code, const std::vector<std::string>& strings, const std::vector<UCHAR>& dump = {}) {
        // The strings go behind the fixed packet or behind the dump, whichever ends later, because
        // the dump array begins inside the packet and a short dump may fit in its tail.
        size_t strings_at =
            std::max(sizeof(IO_ERROR_LOG_PACKET), offsetof(IO_ERROR_LOG_PACKET, DumpData) + dump.size());
        // Rounds up to an even offset, as UTF-16 strings need: 51 becomes 52 and 52 stays.
        strings_at = (strings_at + 1) & ~size_t(1);
        size_t size = strings_at;
        for (const auto& s : strings) size += (s.size() + 1) * sizeof(WCHAR);
        // Checked before the size is narrowed to UCHAR, where 256 would turn into 0. A failed
        // assertion leaves only this helper, and the calling test goes on.
        ASSERT_LE(size, size_t(ERROR_LOG_MAXIMUM_SIZE));
        auto p = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(&driver_, UCHAR(size)));
        ASSERT_NE(p, nullptr);
        p->ErrorCode = code;
        p->DumpDataSize = USHORT(dump.size());
        if (!dump.empty()) std::memcpy(p->DumpData, dump.data(), dump.size());
        p->NumberOfStrings = USHORT(strings.size());
        p->StringOffset = USHORT(strings_at);
        auto out = reinterpret_cast<PUCHAR>(p) + strings_at;
        for (const auto& s : strings) {
            // Runs one step past the last character to write the terminator counted in the size
            // above. The cast to UCHAR keeps a char above 0x7F from being sign-extended.
            for (size_t i = 0; i <= s.size(); ++i) {
                WCHAR w = i < s.size() ? WCHAR(UCHAR(s[i])) : 0;
                std::memcpy(out, &w, sizeof(w));
                out += sizeof(w);
            }
        }
        // The packet passes to the I/O manager with this call and must not be touched or freed
        // afterwards.
        IoWriteErrorLogEntry(p);
    }

    std::vector<eventlog::Record> records_of(const std::string& path) const {
        std::vector<eventlog::Record> out;
        for (const auto& line : lines_of(path)) {
            eventlog::Record r;
            // A line that does not parse fails the test but is still added, so record counts stay
            // equal to line counts.
            EXPECT_TRUE(eventlog::parse_record(line, r)) << line;
            out.push_back(r);
        }
        return out;
    }

    qortest::TempRoot root_;
    std::u16string name_ = u"\\Driver\\qortest";
    DRIVER_OBJECT driver_{};
};

TEST_F(KernelLog, EachRecordIsWholeInItsFileWhenTheCallReturns) {
    for (int i = 0; i < 20; ++i) {
        DbgPrint("QORTEST %s: device 0x%p length %d offset %d\n", "directregs_read", &driver_, 4, 4 * i);
        // The file is read back straight after the call with no flush or wait, so a record held in
        // a buffer would leave the count at i instead of i + 1.
        auto lines = lines_of(debug_path());
        ASSERT_EQ(lines.size(), size_t(i + 1));
        char expected[128];
        // The expected pointer text comes from the C library's own %p, so DbgPrint has to format
        // pointers the same way.
        std::snprintf(expected, sizeof(expected), "QORTEST directregs_read: device 0x%p length 4 offset %d",
                      static_cast<void*>(&driver_), 4 * i);
        EXPECT_EQ(lines.back(), expected);
        EXPECT_EQ(file_text(debug_path()).back(), '\n');

        write_entry(0x4FFF0010, {"directregs_read: offset " + std::to_string(4 * i)});
        auto records = records_of(events_path());
        ASSERT_EQ(records.size(), size_t(i + 1));
        // The source is the last part of the driver's name, \Driver\qortest.
        EXPECT_EQ(records.back().source, "qortest");
        EXPECT_EQ(records.back().event_id, 0x4FFF0010u);
        EXPECT_EQ(records.back().strings, std::vector<std::string>{"directregs_read: offset " + std::to_string(4 * i)});
        EXPECT_EQ(file_text(events_path()).back(), '\n');
    }
}

TEST_F(KernelLog, ADebugLineLongerThanAnyStackBufferArrivesWhole) {
    const std::string long_text(3000, 'x');
    DbgPrint("short %d\n", 1);
    // The string argument comes before a negative number and a UTF-16 string, so the test also
    // shows that the arguments after a very long one are still taken correctly.
    DbgPrint("long %s|%d|%ws\n", long_text.c_str(), -42, reinterpret_cast<PCWSTR>(u"wide"));
    DbgPrint("short %d\n", 2);
    EXPECT_EQ(lines_of(debug_path()),
              (std::vector<std::string>{"short 1", "long " + long_text + "|-42|wide", "short 2"}));
}

// Records written one after another share the writer's kept buffers: each must carry only its own
// strings and dump, however many the one before it had.
TEST_F(KernelLog, EventEntriesCarryNothingOfTheOneBefore) {
    // The entries shrink from two strings and a dump to one string, then to nothing, and then grow
    // again. Anything left in a reused buffer would surface in the second or third record.
    write_entry(0x1, {"first string, the longer", "second"}, {1, 2, 3});
    write_entry(0x2, {"b"});
    write_entry(0x3, {});
    write_entry(0x4, {"x", "y", "z"}, {0xFF});
    auto records = records_of(events_path());
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].strings, (std::vector<std::string>{"first string, the longer", "second"}));
    EXPECT_EQ(records[0].dump, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(records[1].strings, std::vector<std::string>{"b"});
    EXPECT_TRUE(records[1].dump.empty());
    EXPECT_TRUE(records[2].strings.empty());
    EXPECT_EQ(records[3].strings, (std::vector<std::string>{"x", "y", "z"}));
    EXPECT_EQ(records[3].dump, std::vector<uint8_t>{0xFF});
    for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].event_id, i + 1);
}

// Written past the limit, each log becomes its earlier file once: both files hold whole records
// only, the earlier one within the limit, and together every record in order.
TEST_F(KernelLog, RollOverKeepsWholeRecordsAndLosesNone) {
    struct Case {
        const char* name;
        bool events;
    };
    for (const Case c : {Case{"debug output", false}, Case{"event log", true}}) {
        SCOPED_TRACE(c.name);
        const std::string pad(c.events ? 80 : 1000, 'p');
        const std::string path = c.events ? events_path() : debug_path();
        const size_t per_record = c.events ? 150 : 1000;  // bytes of a record at least
        // No record is smaller than per_record, so limit / per_record records reach about the
        // limit and 200 more carry the log past it. A debug line, for instance, takes 7 + 1 + 1000
        // + 1 = 1009 bytes. The total must stay below two limits, as only two files are read back.
        const int count = int(qor::base::kLogFileLimit / per_record) + 200;
        for (int i = 0; i < count; ++i) {
            char number[16];
            // A zero-padded number of fixed width identifies each record, so the final loop can
            // detect a lost, doubled or misplaced one.
            std::snprintf(number, sizeof(number), "%07d", i);
            if (c.events)
                write_entry(0x4FFF0010, {std::string(number) + " " + pad});
            else
                DbgPrint("%s %s\n", number, pad.c_str());
        }
        const std::string earlier = qor::base::earlier_log_file(path);
        std::vector<std::string> texts;
        // The earlier file is read first, so texts ends up in the order of writing.
        for (const std::string& f : {earlier, path}) {
            if (c.events) {
                for (const auto& r : records_of(f)) {
                    ASSERT_EQ(r.strings.size(), 1u);
                    texts.push_back(r.strings[0]);
                }
            } else {
                for (const auto& line : lines_of(f)) texts.push_back(line);
            }
            EXPECT_EQ(file_text(f).back(), '\n') << f;
        }
        // file_size throws when the file does not exist, so this also fails if the log never
        // rolled over.
        EXPECT_LE(std::filesystem::file_size(earlier), qor::base::kLogFileLimit);
        EXPECT_GT(std::filesystem::file_size(path), 0u);
        // Must be an assertion that stops the test, because the loop below indexes texts up to
        // count.
        ASSERT_EQ(texts.size(), size_t(count));
        for (int i = 0; i < count; ++i) {
            char number[16];
            std::snprintf(number, sizeof(number), "%07d", i);
            ASSERT_EQ(texts[size_t(i)], std::string(number) + " " + pad) << i;
        }
    }
}

}  // namespace
