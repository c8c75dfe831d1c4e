// The RPC server on the wire, spoken to with raw sockets.
#include "qorsvc/http_request.h"
#include "qorsvc/method_registry.h"
#include "qorsvc/rpc_dispatch.h"
#include "qorsvc/server.h"
#include "qortest/raw_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fstream>

#include <atomic>
#include <limits>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qor::svc;
using namespace qor::svc::test;
using namespace std::chrono_literals;

// Runs an RPC server inside the test process and checks what it answers, mostly byte for byte. The
// fixtures start a server on a thread of its own and talk to it over loopback sockets, while the
// RequestReader and ReplyForBytes tests call the parsing and answering code directly, without a
// socket. Small handlers in a shared registry stand behind the calls. Their one piece of state is
// a global record, which start() resets before the server thread exists and which tests read after
// a reply has come back. A fixture must listen before it runs, and set the stop flag before it
// wakes and joins.
struct Chassis {
    int route_calls = 0;
};
Chassis g_chassis;
// Session 0 is the one session with a record. The null given for other numbers is what makes the
// registry answer with the value registered for that case instead of calling set_route.
Chassis* find_chassis(int session) { return session == 0 ? &g_chassis : nullptr; }

// The registry turns the session number into the Chassis reference, so the handler sees the
// remaining five parameters. The count tells a call that got this far from one refused earlier.
Value set_route(Chassis& c, const std::string&, int, int, int, int) {
    ++c.route_calls;
    return 0;
}
// Gives [0,0] for 1 and [-3,-1] for other numbers, so the reply shows whether the argument arrived
// intact.
Value open_chassis(int number) { return number == 1 ? Value::array({0, 0}) : Value::array({-3, -1}); }
// Returns both arguments as one array, so a single reply shows how a string and an integer list
// are converted on the way in and on the way out.
Value echo(const std::string& label, const std::vector<int>& buses) { return Value::array({label, buses}); }
// A handler slower than the stall tests' request time-out, with a reply larger than a socket takes
// at once.
Value slow_big(int bytes) {
    // The backlog test relies on this length too: its 50 ms pause and its polling of up to 300 ms
    // must both end within these 400 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return Value(std::string(static_cast<std::size_t>(bytes), 'x'));
}

MethodRegistry& test_registry() {
    // Built once, on first use, and kept until the process ends, so each server can go on
    // referring to it whichever test created it.
    static MethodRegistry reg = [] {
        MethodRegistry r;
        // The first name is the session, which find_chassis looks up. When that gives null, the
        // call is answered with -3 as an ordinary result, and set_route does not run.
        r.add_session_method("SetRoute",
                             {"session", "label", "source_bus", "source_line", "destination_bus", "destination_line"},
                             &find_chassis, Value(-3), &set_route);
        r.add("OpenChassis", {"chassis"}, &open_chassis);
        r.add("Echo", {"label", "buses"}, &echo);
        r.add("SlowBig", {"bytes"}, &slow_big);
        return r;
    }();
    return reg;
}

// A server on a free port, run on its own thread for the life of the test.
class WireTest : public ::testing::Test {
protected:
    // Fixtures that need another request time-out override this and call start() with their own
    // settings.
    void SetUp() override { start(ServerSettings{}); }
    // Brings the server up in a fixed order: reset the record, listen, read the port, then start
    // the thread. A failed ASSERT returns early and leaves thread_ unstarted, which stop() allows
    // for.
    void start(ServerSettings settings) {
        g_chassis = Chassis{};
        server_ = std::make_unique<Server>(test_registry(), settings);
        // Port 0 lets the system pick a free port, so tests do not collide. Listening before the
        // thread starts means a client can connect at once and wait in the backlog until run()
        // gets to it.
        ASSERT_TRUE(server_->listen(0));
        port_ = server_->port();
        ASSERT_NE(port_, 0);
        thread_ = std::thread([this] { server_->run(stop_); });
    }
    void TearDown() override { stop(); }
    void stop() {
        // Not joinable means that start() failed before it made the thread, or that the test has
        // joined it already. Joining again would throw.
        if (!thread_.joinable()) return;
        // The flag must be set before the wake-up connection is made. The other way round, the
        // loop could take that connection, find the flag still false and wait again, and join()
        // would hang.
        stop_ = true;
        wake_server(port_);
        thread_.join();
    }
    // Wraps the body as an HTTP POST, sends it on a connection of its own and returns the whole
    // reply, head included. Tests that want the JSON or XML alone pass the result through body_of.
    std::string call(std::string_view body) { return round_trip(port_, post(body)); }

    // The server thread reaches this and stop_ through the fixture pointer, so it has to be joined
    // before the members are destroyed. TearDown sees to that.
    std::unique_ptr<Server> server_;
    // Atomic because the test thread writes it while the server thread reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::uint16_t port_ = 0;
};

TEST_F(WireTest, MalformedRequestsGetTheExactBadRequestReply) {
    struct Case {
        const char* name;
        std::string request;
        // Needed where the request breaks off. In "body cut short" 4 of the 10 announced bytes
        // arrive, and the end of the client's sending shows that the rest will not come. Without
        // it the server would wait, then drop the connection at its time-out without a reply.
        bool close_after_send;
    } cases[] = {
        {"GET", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", false},
        {"GET with a body", "GET / HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", false},
        {"POST without content-length", "POST / HTTP/1.1\r\nHost: localhost\r\n\r\n", false},
        {"content-length 0", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", false},
        {"content-length too large", "POST / HTTP/1.1\r\nContent-Length: 1073741824\r\n\r\n{}", false},
        {"content-length not a number", "POST / HTTP/1.1\r\nContent-Length: ten\r\n\r\n{}", false},
        {"content-length negative", "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n{}", false},
        {"chunked body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", false},
        {"lower-case method", "post / HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", false},
        {"quit", "quit", true},
        {"garbage", std::string("\x00\x01\xff junk\r\n\r\n", 11), false},
        {"header cut short", "POST / HTTP/1.1\r\nContent-Le", true},
        {"body cut short", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n{\"a\"", true},
        {"header too large", "POST / HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(round_trip(port_, c.request, c.close_after_send), kBadRequestReply) << c.name;
    }
    // The loop goes on after every one of them.
    EXPECT_THAT(call(R"({"jsonrpc":"2.0","method":"OpenChassis","params":[1],"id":1})"),
                ::testing::HasSubstr("\"result\":[0,0]"));
}

// The date changes from run to run, so the head is matched as a regular expression, while the body
// is compared exactly.
TEST_F(WireTest, OkReplyHasTheExactHeaderLinesAndLength) {
    std::string reply = call(R"({"jsonrpc":"2.0","method":"OpenChassis","params":[1],"id":3})");
    std::string body = body_of(reply);
    EXPECT_EQ(body, R"({"jsonrpc":"2.0","result":[0,0],"id":3})");
    // The dot and the plus signs are escaped because this is a pattern. The expected length comes
    // from the body as received, which ties the header to the bytes really sent.
    std::string expected_head =
        "HTTP/1\\.0 200 OK\r\n"
        "Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d "
        "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n"
        "Server: U\\+\\+ RPC server\r\n"
        "Content-Length: " +
        std::to_string(body.size()) +
        "\r\n"
        "Connection: close\r\n"
        "Content-Type: application/json\r\n\r\n";
    // Cuts the body off the end, leaving the head with its closing blank line. regex_match has to
    // cover the whole text, so an extra, missing or reordered header line fails the test.
    std::string head = reply.substr(0, reply.size() - body.size());
    EXPECT_TRUE(std::regex_match(head, std::regex(expected_head))) << head;
}

// Covers the three error codes. "setroute" fails because method names are case-sensitive, and five
// parameters instead of six, or "0" in place of 0, give -32602. Text that does not parse is
// answered with a null id, and so is valid JSON with something after it.
TEST_F(WireTest, JsonRpcErrorObjects) {
    struct Case {
        const char* body;
        const char* answer;
    } cases[] = {
        {R"({"jsonrpc":"2.0","method":"NoSuchMethod","params":[],"id":7})",
         R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":7})"},
        {R"({"jsonrpc":"2.0","method":"setroute","params":[0,"A",1,0,2,0],"id":"x"})",
         R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":"x"})"},
        {R"({"jsonrpc":"2.0","method":"SetRoute","params":[0,"A",1,0,2],"id":9})",
         R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params"},"id":9})"},
        {R"({"jsonrpc":"2.0","method":"SetRoute","params":[0,"A",1,"0",2,0],"id":10})",
         R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params"},"id":10})"},
        {R"({ "jsonrpc": "2.0", "method": )",
         R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":null})"},
        {"{not json}", R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":null})"},
        {"  [1, 2", R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":null})"},
        {"{\"a\":1} trailing", R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":null})"},
    };
    for (const auto& c : cases) EXPECT_EQ(body_of(call(c.body)), c.answer) << c.body;
    // Shows that the SetRoute calls with a missing or wrongly typed parameter were refused before
    // the handler ran, not after it had changed something.
    EXPECT_EQ(g_chassis.route_calls, 0);
}

// Sessions 5 and -1 have no record, so the reply holds -3 as its result, not as an error object,
// and the count stays 0. The same call with session 0 gives 0 and moves the count to 1, which
// proves that the parameters were otherwise good.
TEST_F(WireTest, SessionThatNamesNoRecordIsRejectedUntouched) {
    EXPECT_EQ(body_of(call(R"({"jsonrpc":"2.0","method":"SetRoute","params":[5,"A",1,0,2,0],"id":1})")),
              R"({"jsonrpc":"2.0","result":-3,"id":1})");
    EXPECT_EQ(body_of(call(R"({"jsonrpc":"2.0","method":"SetRoute","params":[-1,"A",1,0,2,0],"id":2})")),
              R"({"jsonrpc":"2.0","result":-3,"id":2})");
    EXPECT_EQ(g_chassis.route_calls, 0);
    EXPECT_EQ(body_of(call(R"({"jsonrpc":"2.0","method":"SetRoute","params":[0,"A",1,0,2,0],"id":3})")),
              R"({"jsonrpc":"2.0","result":0,"id":3})");
    EXPECT_EQ(g_chassis.route_calls, 1);
}

TEST_F(WireTest, BatchesAreAnsweredInOrder) {
    // One call succeeds, one names an unknown method, one gets a handler's own refusal and the
    // last element is no object at all. A bad element costs the others nothing: the bare 5 is
    // answered in its place with -32601 and a null id.
    std::string body = body_of(call(R"([
        {"jsonrpc":"2.0","method":"OpenChassis","params":[1],"id":1},
        {"jsonrpc":"2.0","method":"Nope","params":[],"id":2},
        {"jsonrpc":"2.0","method":"OpenChassis","params":[4],"id":3},
        5
    ])"));
    EXPECT_EQ(body, R"([{"jsonrpc":"2.0","result":[0,0],"id":1},)"
                    R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":2},)"
                    R"({"jsonrpc":"2.0","result":[-3,-1],"id":3},)"
                    R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":null}])");
}

TEST_F(WireTest, EmptyBatchWritesNothing) {
    // call() returns the raw reply, so an empty string means that not even an HTTP head was
    // written before the connection closed.
    EXPECT_EQ(call("[]"), "");
    EXPECT_EQ(call("  [ ]  "), "");
}

TEST_F(WireTest, NamedParameters) {
    // The object lists buses before label, yet the handler gets them in its own order, because
    // each value is matched to the names given at registration. Leaving one out, as in the next
    // call, is -32602.
    EXPECT_EQ(body_of(call(R"({"jsonrpc":"2.0","method":"Echo","params":{"buses":[1,2],"label":"L"},"id":4})")),
              R"({"jsonrpc":"2.0","result":["L",[1,2]],"id":4})");
    EXPECT_EQ(body_of(call(R"({"jsonrpc":"2.0","method":"Echo","params":{"label":"L"},"id":5})")),
              R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params"},"id":5})");
}

TEST_F(WireTest, XmlRpcCallAndFaults) {
    std::string reply = round_trip(port_, post(R"(<?xml version="1.0"?>
<methodCall><methodName>Echo</methodName><params>
<param><value><string>lab &amp; el</string></value></param>
<param><value><array><data><value><i4>1</i4></value><value><int>-2</int></value></data></array></value></param>
</params></methodCall>)",
                                               "text/xml"));
    // The blank line belongs to the expected text, so Content-Type also has to be the last header
    // line.
    EXPECT_THAT(reply, ::testing::HasSubstr("\r\nContent-Type: application/xml\r\n\r\n"));
    // The label's &amp; is decoded on reading and escaped again on writing. Both i4 and int are
    // accepted as integers, and both come back as int.
    EXPECT_EQ(body_of(reply),
              "<?xml version=\"1.0\"?><methodResponse><params><param><value><array><data>"
              "<value><string>lab &amp; el</string></value><value><array><data><value><int>1</int></value>"
              "<value><int>-2</int></value></data></array></value></data></array></value></param></params>"
              "</methodResponse>");

    // The opening part shared by fault replies. The code and the message are appended where a
    // fault is compared whole.
    std::string fault_head =
        "<?xml version=\"1.0\"?><methodResponse><fault><value><struct><member><name>faultCode</name>"
        "<value><int>";
    // A call without a params element is still well formed, so the unknown name is what gets
    // reported.
    EXPECT_EQ(body_of(call("<methodCall><methodName>Nope</methodName></methodCall>")),
              fault_head +
                  "-32601</int></value></member><member><name>faultString</name><value><string>Method not "
                  "found</string></value></member></struct></value></fault></methodResponse>");
    // The string "1" is not converted to the integer the handler takes, so this is a parameter
    // error although the text looks like a number.
    EXPECT_THAT(body_of(call("<methodCall><methodName>OpenChassis</methodName><params><param><value><string>1"
                             "</string></value></param></params></methodCall>")),
                ::testing::HasSubstr("<int>-32602</int>"));
    EXPECT_THAT(body_of(call("<methodCall><methodName>Open")), ::testing::HasSubstr("<int>-32700</int>"));
    // This body is neither XML nor JSON, and its parse error comes back as an XML-RPC fault. "{not
    // json}" in the JSON test gets a JSON error object instead.
    EXPECT_THAT(body_of(call("quit")), ::testing::HasSubstr("<int>-32700</int>"));
    // 99999999999 is above the 32-bit limit of 2147483647. It is refused while the XML is read,
    // hence -32700 and not the -32602 of a wrong parameter.
    EXPECT_THAT(body_of(call("<methodCall><methodName>OpenChassis</methodName><params><param><value><i4>99999999999"
                             "</i4></value></param></params></methodCall>")),
                ::testing::HasSubstr("<int>-32700</int>"));
}

TEST_F(WireTest, RequestArrivingInPiecesIsServed) {
    std::string request = post(R"({"jsonrpc":"2.0","method":"OpenChassis","params":[1],"id":1})");
    auto fd = connect_loopback(port_);
    ASSERT_TRUE(fd);
    // Sends one byte at a time, so the server cannot count on a header line, or even the blank
    // line after the header, arriving in one read.
    for (char c : request) {
        ASSERT_TRUE(send_all(fd.get(), std::string_view(&c, 1)));
    }
    std::string reply = read_to_end(fd.get());
    fd.reset();
    EXPECT_EQ(body_of(reply), R"({"jsonrpc":"2.0","result":[0,0],"id":1})");
}

TEST_F(WireTest, BytesPastTheContentLengthAreIgnored) {
    // The body is the first two bytes, "[]", an empty batch that gets no reply. Had the rest been
    // taken as part of the body, the text would not parse and an error reply would come back. The
    // odd spelling of the header name checks that its case does not matter.
    std::string request = "POST / HTTP/1.1\r\ncontent-LENGTH: 2\r\n\r\n[]{\"jsonrpc\":\"2.0\"}";
    EXPECT_EQ(round_trip(port_, request), "");
}

TEST_F(WireTest, StopFlagAndOneConnectionEndTheLoop) {
    ASSERT_THAT(call(R"({"method":"OpenChassis","params":[1],"id":1})"), ::testing::HasSubstr("[0,0]"));
    // Set by hand and without wake_server, so that the ordinary connection made next is what has
    // to bring the loop to an end.
    stop_ = true;
    auto fd = connect_loopback(port_);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(send_all(fd.get(), "quit"));
    ::shutdown(fd.get(), SHUT_WR);
    // If the loop was already in accept it answers "quit" as a malformed request; if it looked at
    // the flag first, the connection is never accepted. Either way the loop ends.
    std::string reply = read_to_end(fd.get(), 200ms);
    // Both orders of events are allowed, since the test cannot control which one happens. What it
    // insists on is the join below.
    EXPECT_TRUE(reply.empty() || reply == kBadRequestReply) << reply;
    // Hangs if the loop did not end. Afterwards thread_ is no longer joinable, so stop() in
    // TearDown returns at once.
    thread_.join();
    fd.reset();
    // Closed only after the join, since run() uses the listening socket until it returns. From
    // here on a connection attempt must fail.
    server_->close();
    EXPECT_FALSE(connect_loopback(port_));
}

// Clients that connect while a request is handled wait in the backlog, however many: with a
// backlog of five, the seventh connection attempt was dropped and retried only a second later.
TEST_F(WireTest, ABurstOfClientsWaitsInTheBacklogWhileARequestIsHandled) {
    auto busy = connect_loopback(port_);
    ASSERT_TRUE(busy);
    // Keeps the server thread busy for 400 ms, so the clients that follow cannot be accepted in
    // the meantime.
    ASSERT_TRUE(send_all(busy.get(), post(R"({"jsonrpc":"2.0","method":"SlowBig","params":[1],"id":1})")));
    std::this_thread::sleep_for(50ms);  // the server is in the handler now
    constexpr int kClients = 32;
    std::vector<qor::base::UniqueFd> clients;
    for (int i = 0; i < kClients; ++i) {
        // Non-blocking, so that all 32 attempts are under way at once instead of each waiting for
        // the one before.
        qor::base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port_);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // EINPROGRESS is the normal answer of a non-blocking connect whose handshake has not
        // finished yet. Other errors end the test.
        ASSERT_TRUE(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 || errno == EINPROGRESS);
        clients.push_back(std::move(fd));
    }
    // Still inside the handler: only the backlog can have taken them.
    std::vector<pollfd> polled;
    // A connecting socket becomes writable when its handshake is done. The system completes that
    // for a socket in the backlog, without the server calling accept.
    for (auto& c : clients) polled.push_back({c.get(), POLLOUT, 0});
    int connected = 0;
    // 50 ms have gone already, so the wait ends about 350 ms into the handler's 400 ms. A longer
    // deadline would let clients be counted that the server had since accepted.
    const auto deadline = std::chrono::steady_clock::now() + 300ms;
    while (connected < kClients && std::chrono::steady_clock::now() < deadline) {
        ::poll(polled.data(), polled.size(), 10);
        // poll() fills in revents afresh for each socket, so the count starts again from zero in
        // each round instead of adding to the last one.
        connected = 0;
        for (auto& p : polled) connected += (p.revents & POLLOUT) != 0;
    }
    EXPECT_EQ(connected, kClients);
    // Reading this reply to its end shows that the slow call was served normally while the others
    // waited.
    EXPECT_THAT(body_of(read_to_end(busy.get())), ::testing::HasSubstr(R"("result":"x")"));
    for (auto& c : clients) {
        // Puts the sockets back into blocking mode for the plain sends and reads that follow.
        int flags = ::fcntl(c.get(), F_GETFL);
        ::fcntl(c.get(), F_SETFL, flags & ~O_NONBLOCK);
        ASSERT_TRUE(send_all(c.get(), post(R"({"jsonrpc":"2.0","method":"OpenChassis","params":[1],"id":2})")));
    }
    // Read only after each client has sent its request, so the whole group is waiting on the
    // server together.
    for (auto& c : clients) EXPECT_THAT(body_of(read_to_end(c.get())), ::testing::HasSubstr(R"("result":[0,0])"));
}

TEST(ServerListen, PortInUseFails) {
    Server first;
    ASSERT_TRUE(first.listen(0));
    Server second;
    // The first server still holds the port, so listening must fail, leave an error text and keep
    // the port at 0.
    EXPECT_FALSE(second.listen(first.port()));
    EXPECT_FALSE(second.listen_error().empty());
    EXPECT_EQ(second.port(), 0);
    // Stays false for the whole test, so run() has to return because there is no listening socket.
    // If it waited for the flag, the test would hang.
    std::atomic<bool> stop{false};
    second.run(stop);  // returns: nothing to serve
}

TEST(ServerListen, WakeWithNothingListeningFails) {
    Server s;
    ASSERT_TRUE(s.listen(0));
    // Read while the server is listening, then the server is closed. That gives a port number on
    // which nothing is expected to answer.
    std::uint16_t port = s.port();
    s.close();
    EXPECT_FALSE(wake_server(port));
}

class StallTest : public WireTest {
protected:
    // Takes the place of the base SetUp and must not call it as well, since a second start() would
    // replace a server whose thread is still running. The 300 ms lie below SlowBig's 400 ms, which
    // the test of the long reply needs.
    void SetUp() override { start(ServerSettings{std::chrono::milliseconds(300)}); }
};

TEST_F(StallTest, StalledConnectionIsDroppedAndTheNextIsServed) {
    auto stalled = connect_loopback(port_);
    ASSERT_TRUE(stalled);
    // Announces 50 bytes and sends 10, so the server is left waiting for a body that never
    // completes.
    ASSERT_TRUE(send_all(stalled.get(), "POST / HTTP/1.1\r\nContent-Length: 50\r\n\r\n{\"jsonrpc\""));
    auto started = std::chrono::steady_clock::now();
    std::string reply = call(R"({"jsonrpc":"2.0","method":"OpenChassis","params":[1],"id":1})");
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(body_of(reply), R"({"jsonrpc":"2.0","result":[0,0],"id":1})");
    // A wide margin over the 300 ms time-out. It fails if the stalled client holds the server up,
    // without depending on exact timing.
    EXPECT_LT(waited, 5s);
    // Starts as true so that the check below passes only if read_to_end reports that the server
    // closed the connection, not that the wait ran out.
    bool timed_out = true;
    EXPECT_EQ(read_to_end(stalled.get(), 2s, &timed_out), "");  // dropped without a reply
    EXPECT_FALSE(timed_out);
    stalled.reset();
}

// Here not a single byte is sent, so the time-out has to run from the connection itself and not
// from the first data. The 3 s wait is ten times the time-out.
TEST_F(StallTest, SilentConnectionIsDropped) {
    auto silent = connect_loopback(port_);
    ASSERT_TRUE(silent);
    bool timed_out = true;
    EXPECT_EQ(read_to_end(silent.get(), 3s, &timed_out), "");
    EXPECT_FALSE(timed_out);
    silent.reset();
}

TEST(RequestReader, AnnouncedLengthIsNotReservedUpFront) {
    RequestReader reader;
    // 1073741823 is one below the 1073741824 that the malformed-request test sees refused, so the
    // header is accepted and the reader waits for more.
    EXPECT_EQ(reader.feed("POST / HTTP/1.1\r\nContent-Length: 1073741823\r\n\r\n{\"a\""),
              RequestReader::State::NeedMore);
    // Memory has to grow with the bytes that arrive, 4 here, and not with the announced length.
    // Otherwise a short header alone would claim a gigabyte.
    EXPECT_LT(reader.body().capacity(), 1u << 20);
    EXPECT_EQ(reader.body(), "{\"a\"");
    // finish() says that no more input will come, which turns a body still waiting for data into a
    // bad request.
    EXPECT_EQ(reader.finish(), RequestReader::State::Bad);
}

TEST(RequestReader, HeaderAndBodySplitAnywhere) {
    std::string request = post(R"({"x":1})");
    // Both ends are included: a cut at 0 feeds an empty piece first, and a cut at the full size
    // feeds one after the request is complete. Neither may disturb the result.
    for (std::size_t cut = 0; cut <= request.size(); ++cut) {
        RequestReader reader;
        reader.feed(std::string_view(request).substr(0, cut));
        reader.feed(std::string_view(request).substr(cut));
        EXPECT_EQ(reader.state(), RequestReader::State::Complete) << cut;
        EXPECT_EQ(reader.body(), R"({"x":1})") << cut;
    }
}

// A header in the client library's own form, arriving whole, is read without the general parser;
// fed with its first byte alone, the same request goes through that parser. Both must agree.
TEST(RequestReader, ClientHeadersReadWholeGiveWhatTheGeneralParserGives) {
    // Port and length are strings, not numbers, so that the table can hold values such as an empty
    // port, a leading zero or a minus sign.
    const auto request = [](std::string port, std::string length, std::string body) {
        return "POST / HTTP/1.1\r\nHost: localhost:" + port +
               "\r\nContent-Type: application/json\r\nContent-Length: " + length + "\r\n\r\n" + body;
    };
    const std::string body = R"({"jsonrpc":"2.0","method":"Echo","params":[1],"id":1})";
    const std::string n = std::to_string(body.size());
    const std::string requests[] = {
        request("9999", n, body),
        request("1", n, body),
        request("65535", n, body + "extra"),
        request("9999", n, body.substr(0, 10)),
        request("9999", "0", ""),
        request("9999", "0" + n, body),
        request("9999", "1073741823", body),
        request("9999", "1073741824", body),
        request("9999", "99999999999", body),
        request("", n, body),
        request("099", n, body),
        request("123456", n, body),
        request("9999", "-" + n, body),
        request("9999", n + " ", body),
        "POST / HTTP/1.0\r\nHost: localhost:9999\r\nContent-Type: application/json\r\nContent-Length: " + n +
            "\r\n\r\n" + body,
    };
    int complete = 0;
    for (const std::string& text : requests) {
        RequestReader whole, split;
        whole.feed(text);
        // Settles a request that is still waiting for data, so that both readers are compared in a
        // final state.
        whole.finish();
        split.feed(std::string_view(text).substr(0, 1));
        split.feed(std::string_view(text).substr(1));
        split.finish();
        EXPECT_EQ(whole.state(), split.state()) << text;
        EXPECT_EQ(whole.body(), split.body()) << text;
        complete += whole.state() == RequestReader::State::Complete;
    }
    // Six of the fifteen cannot complete: the body cut to 10 bytes, length 0, a length far beyond
    // the body, two lengths above the limit and the negative one. The count keeps the test from
    // passing when both readers agree only by refusing everything.
    EXPECT_EQ(complete, 9);
}

TEST(ReplyForBytes, DeepNestingIsRefusedAsParseError) {
    // A reader that recursed once for each of the 100000 brackets, without a limit, could use up
    // its stack. The reply must be a plain parse error.
    std::string body(100000, '[');
    EXPECT_EQ(body_of(reply_for_bytes(post(body), test_registry())),
              R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":null})");
    std::string xml = "<methodCall><methodName>Echo</methodName><params><param>";
    // Nests arrays 200 deep for the XML reader, which must answer with a fault of its own kind.
    for (int i = 0; i < 200; ++i) xml += "<value><array><data>";
    xml += "</data></array></value></param></params></methodCall>";
    EXPECT_THAT(body_of(reply_for_bytes(post(xml, "text/xml"), test_registry())),
                ::testing::HasSubstr("<int>-32700</int>"));
}

TEST(ReplyForBytes, NonUtf8LabelsFromXmlDoNotBreakJsonReplies) {
    // An XML-RPC label may carry any 8-bit bytes; answering it as XML must not fail.
    std::string xml =
        "<methodCall><methodName>Echo</methodName><params><param><value><string>\xe9t\xe9</string>"
        "</value></param><param><value><array><data/></array></value></param></params></methodCall>";
    std::string reply = reply_for_bytes(post(xml, "text/xml"), test_registry());
    // Checks the status line alone: what matters is that a reply is produced at all for bytes that
    // are not valid UTF-8.
    EXPECT_THAT(reply, ::testing::StartsWith("HTTP/1.0 200 OK\r\n"));
}

TEST(ReplyForBytes, EightBitLabelsOfADeclaredEncodingComeBackAsTheirText) {
    struct Case {
        const char* what;
        std::string xml;
        std::string label;  // as the service keeps it and answers it in JSON
    } cases[] = {
        {"latin-1 declared", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", "Mesure_\xc3\xa9"},
        {"utf-8 declared", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "Mesure_\xc3\xa9"},
    };
    for (const Case& c : cases) {
        // Picks the bytes by the first letter of the row's name. The latin-1 row sends é as the
        // single byte E9, the other as C3 A9. Both must come back as C3 A9, so the declared
        // encoding has to be applied when the call is read.
        std::string label_bytes = c.what[0] == 'l' ? "Mesure_\xe9" : "Mesure_\xc3\xa9";
        std::string xml = c.xml + "<methodCall><methodName>Echo</methodName><params><param><value><string>" +
                          label_bytes +
                          "</string></value></param><param><value><array><data/></array></value>"
                          "</param></params></methodCall>";
        std::string reply = body_of(reply_for_bytes(post(xml, "text/xml"), test_registry()));
        EXPECT_THAT(reply, ::testing::HasSubstr("<string>" + c.label + "</string>")) << c.what;
        // These three bytes are U+FFFD, the replacement character. Finding them would mean that
        // the letter was lost instead of converted.
        EXPECT_EQ(reply.find("\xef\xbf\xbd"), std::string::npos) << c.what;
    }
    // The same label from a JSON client is the same text.
    std::string json = body_of(
        reply_for_bytes(post("{\"jsonrpc\":\"2.0\",\"method\":\"Echo\",\"params\":[\"Mesure_\xc3\xa9\",[]],\"id\":1}"),
                        test_registry()));
    EXPECT_EQ(json, "{\"jsonrpc\":\"2.0\",\"result\":[\"Mesure_\xc3\xa9\",[]],\"id\":1}");
}

// Each parameter as the handlers see it: its text and whether it is typed unsigned, one level down.
Outcome typed_params(const Value& params) {
    // Turns 2 into ["2",true] and -3 into ["-3",false]. An array gets a further pair for each
    // member, so [-1,0] becomes ["[-1,0]",false,["-1",false],["0",true]]. The flag is needed
    // because the text alone does not show which integer type the reader chose.
    Value out = Value::array();
    for (const auto& p : params) {
        Value element = Value::array({p.dump(), p.is_number_unsigned()});
        if (p.is_array())
            for (const auto& q : p) element.push_back(Value::array({q.dump(), q.is_number_unsigned()}));
        out.push_back(std::move(element));
    }
    return Outcome::ok(std::move(out));
}

const MethodRegistry& typing_registry() {
    // Types is registered raw, so the handler gets the parameters as the reader produced them.
    // SetRoute is there so that the comparison also covers parameter checks and unknown sessions.
    static MethodRegistry reg = [] {
        MethodRegistry r;
        r.add_raw("Types", {}, &typed_params);
        r.add_session_method("SetRoute",
                             {"session", "label", "source_bus", "source_line", "destination_bus", "destination_line"},
                             &find_chassis, Value(-3), &set_route);
        return r;
    }();
    return reg;
}

// Calls as the client library writes them are read without the general parser; each must be
// answered exactly as that parser answers it. A space at the end sends the same call to the
// general parser.
TEST(ReplyForBytes, CompactCallsAreAnsweredAsTheGeneralReaderAnswersThem) {
    const std::string head = R"({"jsonrpc":"2.0","method":)";
    // Writes the members without spaces and in the order jsonrpc, method, params, id. The method
    // is passed with its quotes, which lets one case put the number 123 there.
    const auto call = [&](std::string method, std::string params, std::string id) {
        return head + method + R"(,"params":)" + params + R"(,"id":)" + id + "}";
    };
    const std::string bodies[] = {
        call(R"("Types")", R"([0,"bench",2,4])", "7"),
        call(R"("Types")", R"([-3,-0,0,-2147483648,2147483647,4294967296])", "0"),
        call(R"("Types")", R"([123456789012345678,-123456789012345678])", "-5"),
        call(R"("Types")", R"([1234567890123456789,12345678901234567890])", "1"),
        call(R"("Types")", R"([2.0,2e0])", "2"),
        call(R"("Types")", R"([01])", "3"),
        call(R"("Types")", R"(["a\"b","\u0041","caf\u00e9"])", "4"),
        call(R"("Types")", "[\"caf\xc3\xa9\",\"\x7f\"]", "5"),
        call(R"("Types")", "[\"\x01\"]", "5"),
        call(R"("Types")", "[\"\xe9\"]", "6"),
        call(R"("Types")", R"([0,"l",[1,2],[0,1]])", "8"),
        call(R"("Types")", R"([[],[-1,0],[1,[2]]])", "9"),
        call(R"("Types")", R"([["a"]])", "10"),
        call(R"("Types")", R"([])", "11"),
        call(R"("Types")", R"([1,])", "12"),
        call(R"("Types")", R"([true,null])", "13"),
        call(R"("Types")", R"([1,2)", "14"),
        call(R"("Types")", R"([1])", R"("x")"),
        call(R"("Types")", R"([1])", "null"),
        call(R"("Types")", R"([1])", "123456789012345678901"),
        call(R"("Nope")", R"([1])", "15"),
        call("123", R"([1])", "16"),
        call(R"("SetRoute")", R"([0,"l",1,3,2])", "17"),
        call(R"("SetRoute")", R"([0,"l",1,3,2,3])", "18"),
        call(R"("SetRoute")", R"([9,"l",1,3,2,3])", "19"),
        R"({"jsonrpc":"1.0","method":"Types","params":[1],"id":20})",
        R"({"method":"Types","jsonrpc":"2.0","params":[1],"id":21})",
        call(R"("Types")", R"([1])", "22") + "x",
        call(R"("Types")", R"([1])", "23").substr(0, 40),
    };
    int answered = 0;
    for (const std::string& body : bodies) {
        const std::string compact = answer_json(body, typing_registry());
        // Compares whole replies, so a difference in a value, an integer's type, an error code or
        // the id shows up.
        EXPECT_EQ(compact, answer_json(body + " ", typing_registry())) << body;
        answered += compact.find(R"("result":)") != std::string::npos;
    }
    // Ten of the 29 bodies end in an error: six that do not parse because of their params, text
    // after the end, or a cut; the rest for their method or parameter count.
    EXPECT_EQ(answered, 19);
}

// Results are written without the serializer where that is cheaper; the text must be its text.
TEST(ReplyForBytes, ResultsAreWrittenAsTheSerializerWritesThem) {
    const Value results[] = {
        0,
        -1,
        std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::uint64_t>::max(),
        Value::array(),
        Value::array({0, 2, 1, 3, "owner"}),
        Value::array({Value::array({1, -2}), Value::array(), 2.5, true, nullptr}),
        Value::array({"caf\xc3\xa9", "bad \xe9 byte", "q\"\\\n"}),
        Value::object({{"list", Value::array({1, 2})}}),
        "text",
        "",
        "\x7f ~",
        "\x1f",
        "say \"hi\" \\ back",
        -0.0,
    };
    for (const Value& result : results) {
        MethodRegistry registry;
        // Captures result by reference, which is sound because the registry lives for this one
        // pass of the loop only.
        registry.add_raw("Result", {}, [&result](const Value&) { return Outcome::ok(result); });
        // The expected text is compact (-1) and leaves non-ASCII letters unescaped (false). The
        // replace handler turns the lone E9 byte into U+FFFD, where the default handler would
        // throw.
        EXPECT_EQ(answer_json(R"({"jsonrpc":"2.0","method":"Result","params":[],"id":1})", registry),
                  R"({"jsonrpc":"2.0","result":)" + result.dump(-1, ' ', false, Value::error_handler_t::replace) +
                      R"(,"id":1})");
    }
}

// Idle and half-sent connections cost the others nothing: each waits against its own deadline.
class PatientTest : public WireTest {
protected:
    // 30 s is well above the 10 s that the test waits for a reply, so an answer cannot be owed to
    // the idle connections having timed out.
    void SetUp() override { start(ServerSettings{std::chrono::milliseconds(30000)}); }
};

TEST_F(PatientTest, IdleConnectionsDoNotHoldOffTheOthers) {
    std::vector<qor::base::UniqueFd> idle;
    // A server that read one connection to its end before turning to the next would get stuck on
    // the first of these.
    for (int i = 0; i < 8; ++i) {
        idle.push_back(connect_loopback(port_));
        ASSERT_TRUE(idle.back());
    }
    const std::string late = post(R"({"jsonrpc":"2.0","method":"OpenChassis","params":[1],"id":2})");
    auto half = connect_loopback(port_);
    ASSERT_TRUE(half);
    // Half a request is a harder case than silence: the server has to keep these bytes for this
    // client while it serves others in between.
    ASSERT_TRUE(send_all(half.get(), std::string_view(late).substr(0, late.size() / 2)));
    for (int round = 0; round < 3; ++round) {
        bool timed_out = false;
        auto fd = connect_loopback(port_);
        ASSERT_TRUE(fd);
        ASSERT_TRUE(send_all(fd.get(), post(R"({"jsonrpc":"2.0","method":"OpenChassis","params":[1],"id":1})")));
        // A hang guard only: the answer comes long before the idle connections' 30 s.
        std::string reply = read_to_end(fd.get(), 10s, &timed_out);
        fd.reset();
        EXPECT_FALSE(timed_out) << round;
        EXPECT_EQ(body_of(reply), R"({"jsonrpc":"2.0","result":[0,0],"id":1})");
    }
    // The half-sent request completes later and is answered then.
    ASSERT_TRUE(send_all(half.get(), std::string_view(late).substr(late.size() / 2)));
    bool timed_out = false;
    EXPECT_EQ(body_of(read_to_end(half.get(), 10s, &timed_out)), R"({"jsonrpc":"2.0","result":[0,0],"id":2})");
    EXPECT_FALSE(timed_out);
    half.reset();
    // The idle ones are still open: nobody waited for them to be dropped.
    for (auto& fd : idle) {
        char byte;
        // With MSG_DONTWAIT, -1 and EAGAIN mean that the connection is open with nothing to read.
        // A 0 would mean that the server had closed it.
        EXPECT_EQ(::recv(fd.get(), &byte, 1, MSG_DONTWAIT), -1);
        EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
        fd.reset();
    }
}

TEST_F(StallTest, AReplyThatTakesLongerThanTheTimeOutIsSentWhole) {
    // 8388608 bytes. The handler alone takes 400 ms against a time-out of 300 ms, so the limit on
    // waiting for a request must not cut off the reply.
    constexpr int kBytes = 8 << 20;
    auto fd = connect_loopback(port_);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(send_all(
        fd.get(), post(R"({"jsonrpc":"2.0","method":"SlowBig","params":[)" + std::to_string(kBytes) + R"(],"id":1})")));
    std::string reply = read_to_end(fd.get(), 20s);
    fd.reset();
    auto at = reply.find("Content-Length: ");
    ASSERT_NE(at, std::string::npos) << reply.substr(0, 200);
    // 16 is the length of "Content-Length: ", and stoul stops at the line end after the digits.
    std::size_t promised = std::stoul(reply.substr(at + 16));
    EXPECT_EQ(body_of(reply).size(), promised) << "the reply was cut short";
    // The JSON around the text adds to its size, so the promised length must be above kBytes, not
    // equal to it.
    EXPECT_GT(promised, std::size_t(kBytes));
}

// Resident memory of this process, in bytes.
std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    // The first field is the total program size, read only to get past it. The second is the
    // resident part, counted in pages. If the file cannot be read, the result is 0.
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST_F(WireTest, MemoryComesBackDownAfterAHugeRequest) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator holds freed memory in its quarantine";
#endif
    // A batch of many small calls: the parsed request and its answers are many small allocations.
    std::string batch = "[";
    for (int i = 0; i < 150000; ++i) {
        // Skips the comma before the first call, since a leading one would make the batch invalid
        // JSON.
        if (i) batch += ',';
        batch += R"({"jsonrpc":"2.0","method":"Echo","params":["label",[1,2,3]],"id":)" + std::to_string(i) + "}";
    }
    batch += ']';
    // The server runs in this same process, so its allocations are part of the figure. The batch
    // text is already in memory at this point and counts towards the starting value.
    const std::size_t before = resident_bytes();
    std::string reply = call(batch);
    // Makes sure that the batch was really answered. A short error reply would use little memory
    // and let the test pass without showing anything.
    ASSERT_GT(body_of(reply).size(), batch.size() / 2);
    reply = std::string();
    // Swapping with an empty string gives the storage back, where clear() would normally keep it.
    // Both big strings must be gone before the second measurement.
    std::string().swap(batch);
    const std::size_t after = resident_bytes();
    // Allows 64 MiB of growth, since an allocator does not hand back each freed page.
    EXPECT_LT(after, before + (64u << 20)) << "grew from " << (before >> 20) << " MiB to " << (after >> 20) << " MiB";
}

}  // namespace
