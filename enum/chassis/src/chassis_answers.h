// What the two exports answer from the kept results, by vendor and model.
#pragma once

#include <cstdint>

#include "chassis_tree.h"

namespace qor::chassis_enum {

inline constexpr char kVendor[] = "QOR Instruments Corporation";

bool is_vendor(const char* vendor);

// The count of a model; false for a model no chain serves (null included).
bool count_of_model(const ChassisResults& results, const char* model, uint32_t& count);

// The bus of a root of a chassis (both from 1); false for an unknown model, a root the model
// doesn't have, or a chassis past the list.
bool root_bus_of_model(const ChassisResults& results, const char* model, int32_t root_index, int32_t chassis_index,
                       uint32_t& bus);

}  // namespace qor::chassis_enum
