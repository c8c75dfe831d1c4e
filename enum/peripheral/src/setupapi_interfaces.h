// The instruments' message interfaces as SetupAPI lists them, each asked through its channel.
#pragma once

#include <windows.h>
#include <setupapi.h>

#include "module_table.h"

namespace qor::peripheral_enum {

class SetupApiMessageInterfaces : public MessageInterfaces {
public:
    SetupApiMessageInterfaces();
    ~SetupApiMessageInterfaces() override;
    SetupApiMessageInterfaces(const SetupApiMessageInterfaces&) = delete;
    SetupApiMessageInterfaces& operator=(const SetupApiMessageInterfaces&) = delete;

    bool exists(uint32_t index) override;
    Reply bus_info(uint32_t index, ModuleEntry& reply) override;

private:
    HDEVINFO set_;
};

}  // namespace qor::peripheral_enum
