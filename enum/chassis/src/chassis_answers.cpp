/*
 * Answers vendor and model queries from discovery results passed in, with no state of its own.
 * Both queries look the model up in a table that pairs its name with one chain and a number of
 * roots per chassis. The count is then the chain's count, and a bus comes from a position computed
 * in the chain's flat list.
 */
#include "chassis_answers.h"

#include <cstring>

namespace qor::chassis_enum {
namespace {

struct Model {
    const char* name;
    const ChainResult* chain;  // null: the model is never found
    int32_t roots;
};

// The models in the order of the published list; "LQV11" has no chain.
bool find_model(const ChassisResults& r, const char* model, Model& out) {
    // KQV20 and KQV20A share chain C, so the same chassis is reported under both names.
    const Model models[] = {{"KQV11", &r.a, 1}, {"KQV11A", &r.b, 1}, {"LQV11", nullptr, 1},
                            {"KQV20", &r.c, 2}, {"KQV20A", &r.c, 2}, {"LQV05", &r.d, 1}};
    if (!model) return false;
    for (const Model& m : models) {
        if (std::strcmp(m.name, model) == 0) {
            out = m;
            return true;
        }
    }
    return false;
}

}  // namespace

bool is_vendor(const char* vendor) { return vendor && std::strcmp(vendor, kVendor) == 0; }

bool count_of_model(const ChassisResults& results, const char* model, uint32_t& count) {
    Model m{};
    if (!find_model(results, model, m)) return false;
    count = m.chain ? m.chain->count : 0;
    return true;
}

bool root_bus_of_model(const ChassisResults& results, const char* model, int32_t root_index, int32_t chassis_index,
                       uint32_t& bus) {
    Model m{};
    if (root_index < 1 || chassis_index < 1 || !find_model(results, model, m)) return false;
    if (root_index > m.roots || !m.chain) return false;
    // Buses lie chassis by chassis with the roots side by side: with two roots, chassis 2 and root
    // 1 give 2 * 1 + 0 = 2, the third entry. The checks above keep both subtractions from going
    // below zero.
    const size_t at = size_t(m.roots) * size_t(chassis_index - 1) + size_t(root_index - 1);
    if (at >= m.chain->buses.size()) return false;
    bus = m.chain->buses[at];
    return true;
}

}  // namespace qor::chassis_enum
