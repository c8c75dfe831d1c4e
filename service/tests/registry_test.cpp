// The method registry: typed decoding, named parameters, sessions and the error outcomes.
#include "qorsvc/method_registry.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using qor::svc::MethodRegistry;
using qor::svc::Outcome;
using qor::svc::Value;

// The counter shows whether a call reached the handler, which the reply alone does not tell.
struct Record {
    int calls = 0;
};
Record g_records[2];
// The session is an index: 0 and 1 give a record, anything else gives null, which the registry
// takes as an unknown session.
Record* find_record(int session) {
    if (session < 0 || session >= 2) return nullptr;
    return &g_records[session];
}

// A plain int sum. The tests pair the extreme values with zeros, so it does not overflow.
Value sum3(int a, int b, int c) { return a + b + c; }
Value label_of(const std::string& s) { return s; }
Value list_len(const std::vector<int>& v) { return static_cast<int>(v.size()); }
// The registry passes the record found for the session in place of the session number, so the
// handler has three parameters for the three names.
Value touch(Record& r, const std::string& label, int bus) {
    ++r.calls;
    return Value::array({label, bus});
}
// This handler reports failure through its return value and the next by an exception. Both must
// come out as the same error code.
qor::svc::Reply fails(int) { return qor::svc::Reply::processing_error("bridge gone"); }
Value throws() { throw std::runtime_error("boom"); }

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The records are global and outlive a test, so the counts are reset before each one.
        g_records[0] = Record{};
        g_records[1] = Record{};
        ASSERT_TRUE(reg.add("sum3", {"a", "b", "c"}, &sum3));
        ASSERT_TRUE(reg.add("label", {"label"}, &label_of));
        ASSERT_TRUE(reg.add("len", {"list"}, &list_len));
        // Value(-3) is the result for a session without a record; the handler is not run then.
        ASSERT_TRUE(reg.add_session_method("touch", {"session", "label", "bus"}, &find_record, Value(-3), &touch));
        ASSERT_TRUE(reg.add("fails", {"x"}, &fails));
        ASSERT_TRUE(reg.add("throws", &throws));
    }
    MethodRegistry reg;
};

// Covers both ends of the int range, a surplus fourth parameter that is ignored, and an empty
// string and an empty list, which are valid values.
TEST_F(RegistryTest, PositionalParametersOfEveryTypeDecode) {
    struct Case {
        const char* method;
        Value params;
        Value result;
    } cases[] = {
        {"sum3", Value::parse("[1, 2, 3]"), 6},
        {"sum3", Value::parse("[-2147483648, 0, 0]"), -2147483648LL},
        {"sum3", Value::parse("[2147483647, 0, 0]"), 2147483647},
        {"sum3", Value::parse("[1, 2, 3, \"extra\"]"), 6},
        {"label", Value::parse("[\"A b\"]"), "A b"},
        {"label", Value::parse("[\"\"]"), ""},
        {"len", Value::parse("[[1, 2, 3]]"), 3},
        {"len", Value::parse("[[]]"), 0},
    };
    for (const auto& c : cases) {
        Outcome o = reg.call(c.method, c.params);
        EXPECT_FALSE(o.is_error()) << c.method << " " << c.params.dump();
        EXPECT_EQ(o.result, c.result) << c.method << " " << c.params.dump();
    }
}

// The refused values include 2147483648 and -2147483649, one step outside int, and 2.0, which is
// refused although its value is whole. A bare number or string is not a parameter list either.
TEST_F(RegistryTest, MissingOrMistypedParametersAreInvalidParams) {
    struct Case {
        const char* method;
        const char* params;
    } cases[] = {
        {"sum3", "[1, 2]"},
        {"sum3", "[]"},
        {"sum3", "[1, 2, \"3\"]"},
        {"sum3", "[1, 2, 3.5]"},
        {"sum3", "[1, 2, true]"},
        {"sum3", "[1, 2, null]"},
        {"sum3", "[1, 2, 2147483648]"},
        {"sum3", "[1, 2, -2147483649]"},
        {"sum3", "[1, 2, [3]]"},
        {"sum3", "7"},
        {"sum3", "\"1,2,3\""},
        {"label", "[5]"},
        {"len", "[[1, \"2\"]]"},
        {"len", "[[1, 2.0]]"},
        {"len", "[1]"},
        {"touch", "[\"0\", \"A\", 1]"},
        {"touch", "[0, \"A\"]"},
        {"touch", "[]"},
    };
    for (const auto& c : cases) {
        Outcome o = reg.call(c.method, Value::parse(c.params));
        EXPECT_EQ(o.error_code, qor::svc::kInvalidParams) << c.method << " " << c.params;
        EXPECT_EQ(o.error_message, "Invalid params");
    }
    // Two of the touch cases name session 0, which exists. The count stays 0 because the
    // parameters failed before the handler was reached.
    EXPECT_EQ(g_records[0].calls, 0);
}

TEST_F(RegistryTest, NamedParametersMapByName) {
    Outcome o = reg.call("sum3", Value::parse(R"({"c": 100, "a": 1, "b": 10})"));
    ASSERT_FALSE(o.is_error());
    EXPECT_EQ(o.result, 111);
    Outcome missing = reg.call("sum3", Value::parse(R"({"a": 1, "c": 3})"));
    EXPECT_EQ(missing.error_code, qor::svc::kInvalidParams);
    // The names come in reverse order. Session 1 being counted and "L" and 2 landing in their
    // places shows that the name decides, not the position.
    Outcome s = reg.call("touch", Value::parse(R"({"bus": 2, "label": "L", "session": 1})"));
    ASSERT_FALSE(s.is_error());
    EXPECT_EQ(s.result, Value::parse(R"(["L", 2])"));
    EXPECT_EQ(g_records[1].calls, 1);
}

TEST_F(RegistryTest, AbsentParametersAreAnEmptyList) {
    EXPECT_EQ(reg.call("sum3", Value()).error_code, qor::svc::kInvalidParams);
    // This method takes no parameters, so the absent list is good enough for it and the handler
    // runs; the error is its own exception.
    EXPECT_EQ(reg.call("throws", Value()).error_code, qor::svc::kProcessingError);
}

TEST_F(RegistryTest, UnknownSessionIsRejectedWithoutCallingTheHandler) {
    // The lowest int is written as -2147483647 - 1 because 2147483648 does not fit int, and the
    // list needs elements of one type.
    for (int session : {-1, 2, 1000, -2147483647 - 1}) {
        Outcome o = reg.call("touch", Value::array({session, "A", 1}));
        // An unknown session is an ordinary result for the caller, not an error object.
        ASSERT_FALSE(o.is_error());
        EXPECT_EQ(o.result, Value(-3)) << session;
    }
    EXPECT_EQ(g_records[0].calls + g_records[1].calls, 0);
    Outcome o = reg.call("touch", Value::array({0, "A", 1}));
    EXPECT_EQ(o.result, Value::parse(R"(["A", 1])"));
    EXPECT_EQ(g_records[0].calls, 1);
}

// Session 99 has no record and the bus is missing. The parameter error is the one reported, so a
// wrong call is not mistaken for a closed session.
TEST_F(RegistryTest, BadParametersWinOverAnUnknownSession) {
    Outcome o = reg.call("touch", Value::array({99, "A"}));
    EXPECT_EQ(o.error_code, qor::svc::kInvalidParams);
}

TEST_F(RegistryTest, UnknownMethodAndCaseMatter) {
    EXPECT_EQ(reg.call("nosuch", Value::array()).error_code, qor::svc::kMethodNotFound);
    EXPECT_EQ(reg.call("SUM3", Value::array({1, 2, 3})).error_code, qor::svc::kMethodNotFound);
    EXPECT_EQ(reg.call("nosuch", Value::array()).error_message, "Method not found");
}

TEST_F(RegistryTest, HandlerFailuresBecomeProcessingErrors) {
    Outcome f = reg.call("fails", Value::array({1}));
    EXPECT_EQ(f.error_code, qor::svc::kProcessingError);
    // The text of the reply or of the exception follows a fixed prefix, so "bridge gone" arrives
    // as "Processing error: bridge gone".
    EXPECT_EQ(f.error_message, "Processing error: bridge gone");
    Outcome t = reg.call("throws", Value::array());
    EXPECT_EQ(t.error_code, qor::svc::kProcessingError);
    EXPECT_EQ(t.error_message, "Processing error: boom");
}

TEST_F(RegistryTest, FirstRegistrationOfANameWins) {
    // The refused add must leave the first handler in place: the call below still sums 1, 2 and 3
    // to 6.
    EXPECT_FALSE(reg.add("sum3", {"x"}, &label_of));
    EXPECT_EQ(reg.call("sum3", Value::array({1, 2, 3})).result, 6);
    // An empty invoker is refused as well and leaves no entry behind, so find cannot return
    // something that is not callable.
    EXPECT_FALSE(reg.add_raw("empty", {}, MethodRegistry::Invoker()));
    EXPECT_EQ(reg.find("empty"), nullptr);
}

}  // namespace
