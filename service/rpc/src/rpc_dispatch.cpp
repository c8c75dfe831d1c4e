#include "qorsvc/rpc_dispatch.h"

#include "qorpxi/compact_json.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>

namespace qor::svc {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Labels are 8-bit text that need not be UTF-8; they are sent back with bad bytes replaced rather
// than failing the whole reply.
// Integers, plain strings and lists are written here as the serializer writes them: making one per value cost more
// than the rest of an answer.
void append_json(std::string& out, const Value& v) {
    char digits[24];
    switch (v.type()) {
    case Value::value_t::number_integer:
        out.append(digits, std::to_chars(digits, digits + sizeof digits, v.get<std::int64_t>()).ptr);
        break;
    case Value::value_t::number_unsigned:
        out.append(digits, std::to_chars(digits, digits + sizeof digits, v.get<std::uint64_t>()).ptr);
        break;
    case Value::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& item : v) {
            if (!first) out += ',';
            first = false;
            append_json(out, item);
        }
        out += ']';
        break;
    }
    case Value::value_t::string: {
        const std::string& text = v.get_ref<const std::string&>();
        if (std::all_of(text.begin(), text.end(),
                        [](char c) { return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\'; })) {
            out += '"';
            out += text;
            out += '"';
        } else {
            out += v.dump(-1, ' ', false, Value::error_handler_t::replace);
        }
        break;
    }
    default: out += v.dump(-1, ' ', false, Value::error_handler_t::replace); break;
    }
}

// Writes the envelope by hand around the dumped parts, which fixes the member order: result 5 for
// id 1 gives {"jsonrpc":"2.0","result":5,"id":1}.
void append_response(std::string& out, const Outcome& outcome, const Value& id) {
    out += "{\"jsonrpc\":\"2.0\",";
    if (outcome.is_error()) {
        out += "\"error\":{\"code\":";
        out += std::to_string(outcome.error_code);
        out += ",\"message\":";
        // Dumping the message as a JSON value adds the quotes and escapes what an exception text
        // may contain.
        append_json(out, Value(outcome.error_message));
        out += '}';
    } else {
        out += "\"result\":";
        append_json(out, outcome.result);
    }
    out += ",\"id\":";
    append_json(out, id);
    out += '}';
}

void answer_one(std::string& out, const Value& request, const MethodRegistry& registry) {
    static const Value kNoParams;
    static const Value kNoId;
    if (!request.is_object()) {
        append_response(out, Outcome::error(kMethodNotFound, "Method not found"), kNoId);
        return;
    }
    auto id_it = request.find("id");
    // The id is sent back as it came, whatever its JSON type.
    const Value& id = id_it == request.end() ? kNoId : *id_it;
    auto method_it = request.find("method");
    if (method_it == request.end() || !method_it->is_string()) {
        append_response(out, Outcome::error(kMethodNotFound, "Method not found"), id);
        return;
    }
    auto params_it = request.find("params");
    const Value& params = params_it == request.end() ? kNoParams : *params_it;
    append_response(out, registry.call(method_it->get_ref<const std::string&>(), params), id);
}

// A call exactly as the client library writes it, {"jsonrpc":"2.0","method":M,"params":P,"id":N}
// with M a string, P a compact list and N an integer. True when the body has that form; then `out`
// holds the response the general reader would have given.
bool answer_compact(std::string_view body, const MethodRegistry& registry, std::string& out) {
    compact_json::Reader in(body);
    Value method, params, id;
    if (!in.literal(R"({"jsonrpc":"2.0","method":)") || !in.text(method) || !in.literal(R"(,"params":)") ||
        !in.list(params, true) || !in.literal(R"(,"id":)") || !in.integer(id) || !in.literal("}") || !in.at_end())
        return false;
    out.reserve(96);
    append_response(out, registry.call(method.get_ref<const std::string&>(), params), id);
    return true;
}

// --- XML-RPC ---------------------------------------------------------------------------------

bool parse_int(const char* text, std::int64_t lo, std::int64_t hi, std::int64_t& out) {
    while (is_blank(*text)) ++text;
    // Blank text has to be caught here, since strtoll would give 0 for it without an error.
    if (*text == '\0') return false;
    // strtoll sets errno on overflow but never clears it, so an older error would look like a
    // failure.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text, &end, 10);
    while (is_blank(*end)) ++end;
    // "12 " passes and "12x" does not, because nothing but blanks may follow the number. The errno
    // test matters for i8: an overflowing number is clamped to the limit, which lies inside the
    // allowed range.
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

constexpr int kMaxXmlDepth = 64;

// Converts one value element, calling itself for array items and struct members. False means the
// text does not fit its declared type, the type is unknown or the nesting is too deep; xml_call
// then answers with a parse error and no handler runs.
bool xml_to_value(const pugi::xml_node& value_node, Value& out, int depth) {
    if (depth > kMaxXmlDepth) return false;
    pugi::xml_node typed = value_node.first_child();
    // Looks for the type element, passing over nodes that are neither text nor elements. pugixml
    // drops blank-only text by default, so indentation before the type element is not taken for a
    // string.
    while (typed && typed.type() != pugi::node_element) {
        if (typed.type() == pugi::node_pcdata || typed.type() == pugi::node_cdata) {
            // A value without a type element is a string.
            out = std::string(value_node.child_value());
            return true;
        }
        typed = typed.next_sibling();
    }
    if (!typed) {
        // An empty value element is an empty string, not null.
        out = std::string();
        return true;
    }
    std::string_view type = typed.name();
    if (type == "int" || type == "i4") {
        std::int64_t v = 0;
        // The range is checked here for int but not for i8, which changes the error: 2147483648 as
        // int is a parse error (-32700), while as i8 it converts and an int parameter then refuses
        // it with -32602.
        if (!parse_int(typed.child_value(), std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), v))
            return false;
        out = v;
    } else if (type == "i8") {
        std::int64_t v = 0;
        if (!parse_int(typed.child_value(), std::numeric_limits<std::int64_t>::min(),
                       std::numeric_limits<std::int64_t>::max(), v))
            return false;
        out = v;
    } else if (type == "boolean") {
        std::int64_t v = 0;
        if (!parse_int(typed.child_value(), 0, 1, v)) return false;
        out = v == 1;
    } else if (type == "double") {
        const char* text = typed.child_value();
        char* end = nullptr;
        double d = std::strtod(text, &end);
        if (end == text) return false;
        out = d;
    } else if (type == "string" || type == "dateTime.iso8601" || type == "base64") {
        out = std::string(typed.child_value());
    } else if (type == "nil") {
        out = nullptr;
    } else if (type == "array") {
        // Set before the loop so that an array without items stays an array; a null would fail to
        // decode as a list.
        out = Value::array();
        for (pugi::xml_node item : typed.child("data").children("value")) {
            Value v;
            if (!xml_to_value(item, v, depth + 1)) return false;
            out.push_back(std::move(v));
        }
    } else if (type == "struct") {
        out = Value::object();
        for (pugi::xml_node member : typed.children("member")) {
            pugi::xml_node v_node = member.child("value");
            if (!v_node) return false;
            Value v;
            if (!xml_to_value(v_node, v, depth + 1)) return false;
            // When a name occurs twice, the later member replaces the earlier one.
            out[member.child_value("name")] = std::move(v);
        }
    } else {
        return false;
    }
    return true;
}

// The reverse of xml_to_value: appends one value element under the parent and recurses into arrays
// and objects.
void value_to_xml(pugi::xml_node parent, const Value& v) {
    pugi::xml_node value = parent.append_child("value");
    switch (v.type()) {
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: {
        // Integers within 32 bits are sent as int, others as i8, so 3000000000 becomes i8.
        // Unsigned numbers are compared unsigned, since a huge one read as signed could turn
        // negative and pass for an int.
        bool fits = v.is_number_unsigned() ? v.get<std::uint64_t>() <= std::numeric_limits<int>::max()
                                           : (v.get<std::int64_t>() >= std::numeric_limits<int>::min() &&
                                              v.get<std::int64_t>() <= std::numeric_limits<int>::max());
        value.append_child(fits ? "int" : "i8").text().set(v.dump().c_str());
        break;
    }
    case Value::value_t::number_float: value.append_child("double").text().set(v.get<double>()); break;
    case Value::value_t::boolean: value.append_child("boolean").text().set(v.get<bool>() ? "1" : "0"); break;
    case Value::value_t::string:
        value.append_child("string").text().set(v.get_ref<const std::string&>().c_str());
        break;
    case Value::value_t::array: {
        pugi::xml_node data = value.append_child("array").append_child("data");
        for (const auto& item : v) value_to_xml(data, item);
        break;
    }
    case Value::value_t::object: {
        pugi::xml_node s = value.append_child("struct");
        for (const auto& [key, item] : v.items()) {
            pugi::xml_node member = s.append_child("member");
            member.append_child("name").text().set(key.c_str());
            value_to_xml(member, item);
        }
        break;
    }
    // Null ends up here.
    default: value.append_child("nil"); break;
    }
}

std::string xml_text(const pugi::xml_document& doc) {
    std::ostringstream os;
    doc.save(os, "", pugi::format_raw);
    return std::move(os).str();
}

std::string xml_response(const Outcome& outcome) {
    pugi::xml_document doc;
    pugi::xml_node decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    pugi::xml_node response = doc.append_child("methodResponse");
    if (outcome.is_error()) {
        // nlohmann makes an object of this list because each element is a pair that starts with a
        // string, so value_to_xml writes it as the struct a fault needs.
        Value fault = {{"faultCode", outcome.error_code}, {"faultString", outcome.error_message}};
        value_to_xml(response.append_child("fault"), fault);
    } else {
        value_to_xml(response.append_child("params").append_child("param"), outcome.result);
    }
    return xml_text(doc);
}

Outcome xml_call(std::string_view body, const MethodRegistry& registry) {
    pugi::xml_document doc;
    // A declared encoding (an 8-bit client's "ISO-8859-1") is honoured, so its labels are kept as
    // the text it meant and come back as that text, not as replacement characters.
    pugi::xml_parse_result parsed = doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_auto);
    pugi::xml_node call = doc.child("methodCall");
    if (!parsed || !call) return Outcome::error(kParseError, "Parse error");
    std::string name = call.child_value("methodName");
    Value params = Value::array();
    // Parameters are positional, so their order in the document is the order the handler gets them
    // in. One that fails to convert ends the whole call.
    for (pugi::xml_node param : call.child("params").children("param")) {
        Value v;
        if (!xml_to_value(param.child("value"), v, 0)) return Outcome::error(kParseError, "Parse error");
        params.push_back(std::move(v));
    }
    return registry.call(name, params);
}

// Nesting deeper than any request of the method table has a reason for; refused before parsing so
// that nothing later walks it recursively.
constexpr int kMaxJsonDepth = 64;

// Counts open brackets in a single pass without recursion. It does not check that brackets match;
// that is left to the parser.
bool nesting_within_limit(std::string_view body) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : body) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // 64 open levels are accepted; the 65th is refused.
            if (++depth > kMaxJsonDepth) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

}  // namespace

BodyKind classify_body(std::string_view body) {
    std::size_t i = 0;
    while (i < body.size() && is_blank(body[i])) ++i;
    // An empty or blank body falls through to XML and is answered there with a parse error fault.
    if (i < body.size() && (body[i] == '{' || body[i] == '[')) return BodyKind::Json;
    return BodyKind::Xml;
}

std::string answer_json(std::string_view body, const MethodRegistry& registry) {
    static const Value kNoId;
    std::string out;
    try {
        if (answer_compact(body, registry, out)) return out;
        Value request = nesting_within_limit(body) ? Value::parse(body, nullptr, /*allow_exceptions=*/false)
                                                   : Value(Value::value_t::discarded);
        if (!request.is_object() && !request.is_array()) {
            append_response(out, Outcome::error(kParseError, "Parse error"), kNoId);
            return out;
        }
        if (request.is_object()) {
            out.reserve(96);
            answer_one(out, request, registry);
            return out;
        }
        if (request.empty()) return out;
        out += '[';
        bool first = true;
        for (const auto& item : request) {
            if (!first) out += ',';
            first = false;
            answer_one(out, item, registry);
        }
        out += ']';
    } catch (const std::exception& e) {
        out.clear();
        append_response(out, processing_error(e.what()), kNoId);
    }
    return out;
}

std::string answer_xml(std::string_view body, const MethodRegistry& registry) {
    try {
        return xml_response(xml_call(body, registry));
    } catch (const std::exception& e) {
        // Catches what the conversion or the writing of the answer throws; failures in a handler
        // have already become an Outcome in the registry.
        return xml_response(processing_error(e.what()));
    }
}

}  // namespace qor::svc
