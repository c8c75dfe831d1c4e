// The page in a real browser: headless Chromium loads it from a booted root, the test reads the
// DOM the page's script renders through the browser's DevTools protocol, sees a route made by
// another process appear after a refresh, and takes the README's screenshot.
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

std::string line_attr(int chassis, int segment, int line, const char* attr) {
    // Builds script that reads one data attribute of one drawn line. While the element doesn't
    // exist yet, the empty dataset gives '' instead of a script error, so the expression can be
    // polled before the page has rendered.
    return "(document.querySelector('[data-chassis=\"" + std::to_string(chassis) + "\"] svg[data-segment=\"" +
           std::to_string(segment) + "\"] g[data-line=\"" + std::to_string(line) + "\"]') || {dataset: {}}).dataset." +
           attr + " || ''";
}

class PxiinfoBrowser : public ShippedRoot {};

TEST_F(PxiinfoBrowser, ThePageShowsTheChassisLinesOwnersAndANewRouteAfterTheRefresh) {
    boot("kqv20", true);
    if (HasFatalFailure()) return;
    ASSERT_EQ(pxitrig("scope", {"reserve", "2", "4"})["status"], 0);
    ASSERT_EQ(pxitrig("scope", {"route", "1", "4", "2", "4"})["status"], 0);
    // Port 0 lets the system choose a free port. The pattern takes the chosen one from the
    // server's output.
    Child server({PXIINFO_PATH, "--root", root_.path(), "serve", "--port", "0"}, 1,
                 std::regex(R"(127\.0\.0\.1:(\d+)/)"));
    ASSERT_FALSE(server.match(1).empty());
    // A profile inside the root keeps this browser apart from any other on the machine.
    const std::string profile = root_.path() + "/browser-profile";
    Child browser({CHROMIUM_PATH, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                   "--remote-debugging-port=0", "--user-data-dir=" + profile, "--window-size=1280,1000", "about:blank"},
                  2, std::regex(R"(DevTools listening on ws://127\.0\.0\.1:(\d+)/)"));
    ASSERT_FALSE(browser.match(1).empty()) << "the browser did not start";
    // The browser lists its first page a moment after it starts listening.
    std::unique_ptr<Page> tab;
    ASSERT_TRUE(eventually([&] {
        // A Page reads the target list once, in its constructor, so each attempt needs a new one.
        tab = std::make_unique<Page>(browser.match(1));
        return tab->ok();
    })) << tab->listing();
    Page& page = *tab;
    page.call("Page.navigate", {{"url", "http://127.0.0.1:" + server.match(1) + "/"}});

    // The reply to the navigation doesn't wait for the script to fetch and draw the report, so the
    // test polls for the first value that depends on it.
    ASSERT_TRUE(eventually([&] { return page.eval(line_attr(1, 2, 4, "owner")) == "scope"; }, std::chrono::seconds(20)))
        << page.eval("document.body.innerText");
    EXPECT_EQ(page.eval(line_attr(1, 2, 4, "state")), "routed");
    EXPECT_EQ(page.eval(line_attr(1, 3, 0, "state")), "not reserved");
    EXPECT_EQ(page.eval("document.querySelectorAll('svg[data-segment]').length"), 3);
    const std::string text = page.eval("document.body.innerText");
    for (const char* want : {"Chassis 1: QOR Instruments Corporation KQV20, serial KQV20-000101", "KQE-8426_1",
                             "0x1C = 0xEF00", "PXI0::", "Release scope"})
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;

    // Another process routes a line while the page is open.
    ASSERT_EQ(pxitrig("dmm", {"reserve", "3", "4"})["status"], 0);
    ASSERT_EQ(pxitrig("dmm", {"route", "2", "4", "3", "4"})["status"], 0);
    // The test neither navigates nor reloads here, so the new state can appear only if the page
    // fetches the report again by itself.
    EXPECT_TRUE(
        eventually([&] { return page.eval(line_attr(1, 3, 4, "state")) == "routed"; }, std::chrono::seconds(20)))
        << page.eval("document.body.innerText");
    EXPECT_EQ(page.eval(line_attr(1, 3, 4, "owner")), "dmm");

    const Json shot = page.call("Page.captureScreenshot", {{"format", "png"}, {"captureBeyondViewport", true}});
    const std::string b64 = shot["result"].value("data", "");
    ASSERT_FALSE(b64.empty()) << shot.dump();
    // decoded_size is an upper bound that ignores padding: "TQ==" gives 3 but decodes to 1 byte.
    // The resize to the written count drops the surplus.
    std::string png(beast::detail::base64::decoded_size(b64.size()), '\0');
    png.resize(beast::detail::base64::decode(png.data(), b64.data(), b64.size()).first);
    // A PNG starts with the byte 0x89, and the three letters follow it.
    EXPECT_EQ(png.substr(1, 3), "PNG");
    std::ofstream(SCREENSHOT_PATH, std::ios::binary) << png;
}

}  // namespace
}  // namespace qortest
