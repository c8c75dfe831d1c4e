// viStatusDesc's texts: the code's VISA name and what it means here.
#pragma once

#include "qorvisa/visa.h"

namespace qor::visa {

// Null for a code this library does not know.
const char* status_text(ViStatus status);

}  // namespace qor::visa
