// A KQV20 chassis opened from its description, its bridges on a fake SMBus.
#pragma once

#include <gtest/gtest.h>

#include "qorsvctest/fake_smbus.h"
#include "qortest/test_host.h"
#include "svc/line_table.h"

namespace qor::svc::test {

// The published ints of a list, typed for the line table.
inline std::vector<Segment> segments(const std::vector<int>& numbers) { return {numbers.begin(), numbers.end()}; }
inline std::vector<Line> lines(const std::vector<int>& numbers) { return {numbers.begin(), numbers.end()}; }

struct Kqv20Chassis {
    FakeSmbus bus;
    FakeHost host;
    ChassisTable table;
    ChassisRecord* chassis = nullptr;

    Kqv20Chassis() {
        host.smbus = FakeSmbus::entry();
        host.files["pxiesys.ini"] = kqv20_description();
        const auto r = open_chassis(table, host, 1);
        if (r.status == 0) chassis = table.find(r.session);
    }

    // state/source/owner of every line, for comparing before and after a refused call.
    std::string snapshot() const {
        std::string s;
        for (const auto& b : chassis->segments)
            for (const auto& l : b.lines)
                s += std::to_string(l.state) + ":" + std::to_string(l.source_segment.number()) + "." +
                     std::to_string(l.source_line.number()) + ":" + l.owner + " ";
        for (const auto& [label, lines] : chassis->owner_lists) {
            s += "|" + label + ":";
            for (const auto* l : lines)
                s += std::to_string(l->segment.number()) + "." + std::to_string(l->line.number()) + ",";
        }
        return s + (chassis->fault ? "F" : "");
    }
};

}  // namespace qor::svc::test
