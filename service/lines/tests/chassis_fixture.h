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

    // Where the line table and the bridge registers disagree, as text; empty when they agree. A
    // routed line is driven by its source's bridge and by nothing else; a line not routed is
    // driven by nothing, unless `before` (the registers as the service found them) already drove
    // it so; no line has two drivers.
    std::string disagreement(const std::map<int, uint16_t>& before = {{0x1C, 0xFF00}, {0x1E, 0xFF00}}) const {
        std::string out;
        for (const auto& seg : chassis->segments)
            for (const auto& l : seg.lines) {
                const int b = l.segment.number(), n = l.line.number();
                const std::vector<int> now = drivers(bus.registers, b, n);
                const std::string at = std::to_string(b) + ":" + std::to_string(n);
                if (now.size() > 1) out += at + " has two drivers; ";
                if (l.state == kPXISA_Trig_Routed) {
                    if (now != std::vector<int>{l.source_segment.number()})
                        out += at + " is recorded routed from " + std::to_string(l.source_segment.number()) +
                               " but the bridges drive it from " + std::to_string(now.empty() ? 0 : now[0]) + "; ";
                } else if (!now.empty() && now != drivers(before, b, n)) {
                    out += at + " is driven with no route recorded; ";
                }
            }
        return out;
    }

    // The segments that drive line n of a segment, from the register words.
    static std::vector<int> drivers(const std::map<int, uint16_t>& regs, int segment, int n) {
        const trig::LineDrivers d = trig::drivers_of(regs.at(0x1C), regs.at(0x1E), Segment(segment), Line(n));
        std::vector<int> from;
        for (int i = 0; i < d.count; ++i) from.push_back(d.from[i].number());
        return from;
    }
};

}  // namespace qor::svc::test
