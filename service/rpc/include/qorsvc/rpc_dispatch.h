// Answering one request body: JSON-RPC 2.0 (single calls and batches) or XML-RPC.
#pragma once

#include "qorsvc/method_registry.h"

#include <string>
#include <string_view>

namespace qor::svc {

enum class BodyKind { Json, Xml };

// A body whose first non-blank character is "{" or "[" is JSON-RPC; anything else is XML-RPC.
BodyKind classify_body(std::string_view body);

// The JSON-RPC response text; empty for an empty batch (nothing is to be sent).
std::string answer_json(std::string_view body, const MethodRegistry& registry);

// The XML-RPC methodResponse (a result or a fault with the same codes as JSON-RPC).
std::string answer_xml(std::string_view body, const MethodRegistry& registry);

}  // namespace qor::svc
