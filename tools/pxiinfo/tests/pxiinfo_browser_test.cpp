// The page in a real browser: headless Chromium loads it from a booted root. Without script the
// first response shows the report; with script the test reads the drawing through the browser's
// DevTools protocol, sees a route made by another process appear as an arrow, acts from the page
// and sees the bridges follow, is refused from another site, and takes the README's screenshot.
#include <signal.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fstream>
#include <memory>
#include <thread>
#include <regex>

#include "child_process.h"
#include "qortest/shipped_root.h"

namespace qortest {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

// A browser that stops answering fails the test instead of hanging it.
void bound_reads(tcp::socket& s) {
    timeval tv{30, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// The DevTools protocol on one page: commands by id, events skipped.
class Page {
public:
    // The debugging port serves plain HTTP and WebSocket. One connection fetches the target list
    // over HTTP, and a second becomes the protocol channel to the page named in it. If no page is
    // listed, the constructor returns early with ok_ still false, so the caller must check ok()
    // before using call() or eval().
    explicit Page(const std::string& browser_port) {
        // The first page target the browser opened.
        tcp::resolver resolver(io_);
        tcp::socket sock(io_);
        boost::asio::connect(sock, resolver.resolve("127.0.0.1", browser_port));
        bound_reads(sock);
        http::request<http::empty_body> req{http::verb::get, "/json/list", 11};
        req.set(http::field::host, "127.0.0.1:" + browser_port);
        http::write(sock, req);
        beast::flat_buffer buf;
        http::response<http::string_body> res;
        http::read(sock, buf, res);
        listing_ = res.body();
        const Json list = Json::parse(res.body(), nullptr, false);
        std::string url;
        for (const auto& t : list)
            if (t.value("type", "") == "page") url = t.value("webSocketDebuggerUrl", "");
        const std::string prefix = "ws://127.0.0.1:" + browser_port;
        if (url.rfind(prefix, 0) != 0) return;
        boost::asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", browser_port));
        bound_reads(ws_.next_layer());
        ws_.handshake("127.0.0.1:" + browser_port, url.substr(prefix.size()));
        ok_ = true;
    }
    bool ok() const { return ok_; }
    const std::string& listing() const { return listing_; }

    Json call(const std::string& method, Json params = Json::object()) {
        // Ids start at 1, so the default 0 used below for a message without an id can't match a
        // command.
        const int id = ++id_;
        ws_.write(boost::asio::buffer(Json{{"id", id}, {"method", method}, {"params", params}}.dump()));
        for (;;) {
            // A new buffer for each message, because read() appends and a skipped event would
            // otherwise stay in front of the reply.
            beast::flat_buffer buf;
            ws_.read(buf);
            Json m = Json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
            // The whole reply is returned, so callers look under "result" themselves and can print
            // the rest when it fails.
            if (m.value("id", 0) == id) return m;
        }
    }

    // The value of a script expression in the page.
    Json eval(const std::string& expression) {
        // Without returnByValue an object or array would come back as a remote handle instead of
        // JSON.
        const Json r = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
        // An expression that gives undefined has no "value" and comes out as null.
        return r["result"]["result"].value("value", Json());
    }

private:
    // Must stay declared before ws_, which is built on it and has to be destroyed first.
    boost::asio::io_context io_;
    beast::websocket::stream<tcp::socket> ws_{io_};
    int id_ = 0;
    bool ok_ = false;
    std::string listing_;  // the browser's target list, for a failure message
};

// The selector of a line's row and of the arrow a bridge draws onto it.
std::string line_of(int chassis, int segment, int line) {
    return "[data-chassis=\"" + std::to_string(chassis) + "\"] g.segment[data-segment=\"" + std::to_string(segment) +
           "\"] g.line[data-line=\"" + std::to_string(line) + "\"]";
}
std::string arrow(int chassis, int bridge, int line, int from, int to) {
    return "[data-chassis=\"" + std::to_string(chassis) + "\"] g.arrow[data-bridge=\"" + std::to_string(bridge) +
           "\"][data-line=\"" + std::to_string(line) + "\"][data-from=\"" + std::to_string(from) + "\"][data-to=\"" +
           std::to_string(to) + "\"]";
}
std::string attr(const std::string& selector, const char* name) {
    return "(document.querySelector('" + selector + "') || {dataset: {}}).dataset." + name + " || ''";
}
// A script value as text; a page still loading may answer nothing.
std::string text(const Json& value) { return value.is_string() ? value.get<std::string>() : ""; }
std::string count(const std::string& selector) { return "document.querySelectorAll('" + selector + "').length"; }

// The text of the element a selector names, read through the DOM domain, which needs no script.
std::string dom_text(Page& page, const std::string& selector) {
    const Json doc = page.call("DOM.getDocument");
    const Json node =
        page.call("DOM.querySelector", {{"nodeId", doc["result"]["root"]["nodeId"]}, {"selector", selector}});
    const int id = node["result"].value("nodeId", 0);
    if (id == 0) return "";
    return page.call("DOM.getOuterHTML", {{"nodeId", id}})["result"].value("outerHTML", "");
}

class PxiinfoBrowser : public ShippedRoot {
protected:
    // The bridges as qor-machine shows the machine's registers.
    std::string bridges() { return run({QOR_MACHINE_PATH, "--root", root_.path(), "bridges"}).out; }
};

TEST_F(PxiinfoBrowser, ThePageShowsTheReportFirstThenDrawsActsAndFollowsTheBridges) {
    boot("kqv20", true);
    if (HasFatalFailure()) return;
    ASSERT_EQ(pxitrig("scope", {"reserve", "2", "4"})["status"], 0);
    ASSERT_EQ(pxitrig("scope", {"route", "1", "4", "2", "4"})["status"], 0);
    auto server =
        std::make_unique<Child>(std::vector<std::string>{PXIINFO_PATH, "--root", root_.path(), "serve", "--port", "0"},
                                1, std::regex(R"(127\.0\.0\.1:(\d+)/)"));
    const std::string port = server->match(1);
    ASSERT_FALSE(port.empty());
    const std::string url = "http://127.0.0.1:" + port + "/";
    const std::string profile = root_.path() + "/browser-profile";
    Child browser({CHROMIUM_PATH, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                   "--remote-debugging-port=0", "--user-data-dir=" + profile, "--window-size=1400,1000", "about:blank"},
                  2, std::regex(R"(DevTools listening on ws://127\.0\.0\.1:(\d+)/)"));
    ASSERT_FALSE(browser.match(1).empty()) << "the browser did not start";
    // The browser lists its first page a moment after it starts listening.
    std::unique_ptr<Page> tab;
    ASSERT_TRUE(eventually([&] {
        tab = std::make_unique<Page>(browser.match(1));
        return tab->ok();
    })) << tab->listing();
    Page& page = *tab;

    // Without script: the first response already holds the report, the route and its owner.
    page.call("Emulation.setScriptExecutionDisabled", {{"value", true}});
    page.call("Page.navigate", {{"url", url}});
    std::string first;
    ASSERT_TRUE(
        eventually([&] { return !(first = dom_text(page, "#report-text")).empty(); }, std::chrono::seconds(20)));
    EXPECT_TRUE(std::regex_search(first, std::regex(R"(\n\s+2\s+4\s+routed\s+scope\s+1:4\s+segment 1\n)"))) << first;
    EXPECT_NE(first.find("Chassis 1: QOR Instruments Corporation KQV20, serial KQV20-000101"), std::string::npos)
        << first;
    EXPECT_NE(first.find("QPX-4120"), std::string::npos) << first;

    // With script: the drawing, from the same first response.
    page.call("Emulation.setScriptExecutionDisabled", {{"value", false}});
    page.call("Page.navigate", {{"url", url}});
    ASSERT_TRUE(
        eventually([&] { return page.eval(attr(line_of(1, 2, 4), "owner")) == "scope"; }, std::chrono::seconds(20)))
        << page.eval("document.body.innerText");
    EXPECT_EQ(page.eval(attr(line_of(1, 2, 4), "state")), "routed");
    EXPECT_EQ(page.eval(attr(line_of(1, 3, 0), "mark")), "free");
    EXPECT_EQ(page.eval(count("[data-chassis=\"1\"] g.segment")), 3);
    EXPECT_EQ(page.eval(count("[data-chassis=\"1\"] g.bridge")), 2);
    EXPECT_EQ(page.eval(count(arrow(1, 0, 4, 1, 2))), 1) << "the route 1:4 -> 2:4 crosses bridge 0 upward";
    EXPECT_EQ(page.eval(count("g.arrow")), 1);
    const std::string drawn = text(page.eval("document.body.innerText"));
    for (const char* want :
         {"Chassis 1: QOR Instruments Corporation KQV20, serial KQV20-000101", "KQE-8426_1", "0x1C = 0xEF00",
          "QPX-4120", "QPX-6520", "Release scope", "Legend", "driven, no owner", "TWO DRIVERS", "#1 = chassis 1"})
        EXPECT_NE(drawn.find(want), std::string::npos) << want << "\n" << drawn;
    // Slot 3's QPX-4120 sits on segment 1, slot 14's QPX-6520 on segment 3.
    EXPECT_NE(text(page.eval("(document.querySelector('[data-chassis=\"1\"] g.segment[data-segment=\"1\"] "
                             "text[data-slot=\"3\"]') || {}).textContent || ''"))
                  .find("QPX-4120"),
              std::string::npos);

    // Another process routes a line while the page is open: the stream brings it as an arrow
    // across bridge 1, from segment 2 to 3.
    ASSERT_EQ(pxitrig("dmm", {"reserve", "3", "4"})["status"], 0);
    ASSERT_EQ(pxitrig("dmm", {"route", "2", "4", "3", "4"})["status"], 0);
    EXPECT_TRUE(eventually([&] { return page.eval(count(arrow(1, 1, 4, 2, 3))) == 1; }, std::chrono::seconds(20)))
        << page.eval("document.body.innerText");
    EXPECT_EQ(page.eval(attr(line_of(1, 3, 4), "owner")), "dmm");
    EXPECT_NE(text(page.eval("document.getElementById('status').textContent")).find("live"), std::string::npos);

    // From the page: reserve segment 1 line 6 for "bench", then drive it from segment 2 (downward).
    const std::string before = bridges();
    page.eval("window.confirm = () => true");
    const auto fill = [&](int segment, int line, int from) {
        page.eval(
            "document.getElementById('act-label').value = 'bench';"
            "document.getElementById('act-chassis').value = 1;"
            "document.getElementById('act-segment').value = " +
            std::to_string(segment) + "; document.getElementById('act-line').value = " + std::to_string(line) +
            "; document.getElementById('act-from').value = " + std::to_string(from));
    };
    const auto result = [&] { return page.eval("document.getElementById('act-result').textContent"); };
    fill(1, 6, 2);
    page.eval("document.querySelector('button[data-verb=reserve]').click()");
    ASSERT_TRUE(eventually([&] { return result() == "SetReservation 1:6: done"; }, std::chrono::seconds(20)))
        << result();
    page.eval("document.querySelector('button[data-verb=route]').click()");
    ASSERT_TRUE(eventually([&] { return result() == "SetRoute 2:6 -> 1:6: done"; }, std::chrono::seconds(20)))
        << result();
    EXPECT_TRUE(eventually([&] { return page.eval(count(arrow(1, 0, 6, 2, 1))) == 1; }, std::chrono::seconds(20)))
        << page.eval("document.body.innerText");
    EXPECT_EQ(page.eval(attr(line_of(1, 1, 6), "owner")), "bench");
    // Bridge 0 now passes line 6 (enable bit clear) downward (direction bit set): 0xEF00 became 0xAF40.
    const std::string after = bridges();
    EXPECT_NE(before.find("register 0x1C = 0xef00"), std::string::npos) << before;
    EXPECT_NE(after.find("register 0x1C = 0xaf40"), std::string::npos) << after;
    EXPECT_NE(after.find("    6      o <<<<<<<<<<<<<<<< o"), std::string::npos) << after;
    // A line out of range is named by the page's answer, and nothing is sent to the manager.
    fill(1, 9, 2);
    page.eval("document.querySelector('button[data-verb=reserve]').click()");
    EXPECT_TRUE(
        eventually([&] { return result() == "SetReservation 1:9: line 9: lines are 0-7"; }, std::chrono::seconds(20)))
        << result();

    // The bridges made to drive segment 2 line 7 from both sides behind the managers' backs: the
    // line is marked TWO DRIVERS, naming both segments, with an arrow across each bridge.
    ASSERT_EQ(run({QOR_MACHINE_PATH, "--root", root_.path(), "set", "bridge", "0x1C", "0x2F40"}).code, 0);
    ASSERT_EQ(run({QOR_MACHINE_PATH, "--root", root_.path(), "set", "bridge", "0x1E", "0x6F80"}).code, 0);
    EXPECT_TRUE(
        eventually([&] { return page.eval(attr(line_of(1, 2, 7), "mark")) == "conflict"; }, std::chrono::seconds(20)))
        << page.eval("document.body.innerText");
    EXPECT_NE(text(page.eval("document.querySelector('" + line_of(1, 2, 7) + "').textContent"))
                  .find("TWO DRIVERS: segments 1 and 3"),
              std::string::npos);
    EXPECT_EQ(page.eval(count(arrow(1, 0, 7, 1, 2) + ".conflict")), 1);
    EXPECT_EQ(page.eval(count(arrow(1, 1, 7, 3, 2) + ".conflict")), 1);

    const Json shot = page.call("Page.captureScreenshot", {{"format", "png"}, {"captureBeyondViewport", true}});
    const std::string b64 = shot["result"].value("data", "");
    ASSERT_FALSE(b64.empty()) << shot.dump();
    std::string png(beast::detail::base64::decoded_size(b64.size()), '\0');
    png.resize(beast::detail::base64::decode(png.data(), b64.data(), b64.size()).first);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    std::ofstream(SCREENSHOT_PATH, std::ios::binary) << png;

    // A page of another site cannot act: its JSON post needs a preflight the server never allows,
    // and a plain post is refused for its Origin and its body.
    page.call("Page.navigate", {{"url", "data:text/html,<p>elsewhere</p>"}});
    ASSERT_TRUE(eventually([&] { return page.eval("document.body ? document.body.innerText : ''") == "elsewhere"; }));
    const std::string target = url + "reserve";
    const std::string body = R"({"label":"evil","chassis":1,"segment":3,"line":5})";
    const Json json_post =
        page.call("Runtime.evaluate",
                  {{"expression", "fetch('" + target +
                                      "', {method: 'POST', headers: {'Content-Type': 'application/json'}, body: '" +
                                      body + "'}).then(r => 'sent ' + r.status, e => 'blocked')"},
                   {"awaitPromise", true},
                   {"returnByValue", true}});
    EXPECT_EQ(json_post["result"]["result"].value("value", ""), "blocked") << json_post.dump();
    page.call("Runtime.evaluate", {{"expression", "fetch('" + target + "', {method: 'POST', mode: 'no-cors', body: '" +
                                                      body + "'}).then(() => 'sent', () => 'failed')"},
                                   {"awaitPromise", true},
                                   {"returnByValue", true}});
    const Json table = pxitrig("viewer", {"status"});
    for (const auto& row : table.value("lines", Json::array()))
        if (row["segment"] == 3 && row["line"] == 5) {
            EXPECT_EQ(row["state"], "not reserved") << row.dump();
        }

    // The page says when it lost its server.
    page.call("Page.navigate", {{"url", url}});
    ASSERT_TRUE(
        eventually([&] { return text(page.eval("document.getElementById('status').textContent")).find("live") == 0; },
                   std::chrono::seconds(20)));
    server.reset();
    EXPECT_TRUE(eventually(
        [&] { return text(page.eval("document.getElementById('status').textContent")).find("lost the server") == 0; },
        std::chrono::seconds(20)))
        << page.eval("document.getElementById('status').textContent");
}

}  // namespace
}  // namespace qortest
