#include "qorsvc/http_request.h"

#include <boost/beast/http/basic_parser.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace qor::svc {

namespace http = boost::beast::http;

namespace {
// Headers of the requests the client library sends are a few hundred bytes.
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// The body grows as bytes arrive; a peer that announces more than it sends costs nothing.
constexpr std::size_t kInitialBodyReserve = 4096;
}  // namespace

// The header is parsed and checked as usual, but only the method is kept: storing the fields cost
// more than the rest of the parse, and nothing reads them. Beast's own parser keeps the length.
struct RequestReader::HeaderParser final : http::basic_parser<true> {
    http::verb method = http::verb::unknown;

private:
    void on_request_impl(http::verb verb, boost::beast::string_view, boost::beast::string_view, int,
                         boost::beast::error_code&) override {
        method = verb;
    }
    void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
    void on_field_impl(http::field, boost::beast::string_view, boost::beast::string_view,
                       boost::beast::error_code&) override {}
    void on_header_impl(boost::beast::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override {}
    std::size_t on_body_impl(boost::beast::string_view part, boost::beast::error_code&) override { return part.size(); }
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view part, boost::beast::error_code&) override {
        return part.size();
    }
    void on_finish_impl(boost::beast::error_code&) override {}
};

RequestReader::RequestReader() = default;

// Has to stand after HeaderParser is defined: unique_ptr cannot delete an incomplete type.
RequestReader::~RequestReader() = default;

namespace {

bool take(std::string_view& text, std::string_view prefix) {
    if (text.substr(0, prefix.size()) != prefix) return false;
    text.remove_prefix(prefix.size());
    return true;
}

// A decimal without a leading zero, of at most `most` digits.
bool take_number(std::string_view& text, std::size_t most, std::uint64_t& value) {
    std::size_t n = 0;
    value = 0;
    while (n < text.size() && n <= most && text[n] >= '0' && text[n] <= '9') value = value * 10 + (text[n++] - '0');
    if (n == 0 || n > most || text[0] == '0') return false;
    text.remove_prefix(n);
    return true;
}

// The content length of a header exactly as the client library writes it, when `bytes` begin with
// it whole, and `bytes` moved past it; 0 for anything else, which the general parser then reads
// (and reads this header the same). That parser's code costs more than the rest of a request.
std::uint64_t client_header_length(std::string_view& bytes) {
    std::string_view rest = bytes;
    std::uint64_t port = 0, length = 0;
    if (!take(rest, "POST / HTTP/1.1\r\nHost: localhost:") || !take_number(rest, 5, port) ||
        !take(rest, "\r\nContent-Type: application/json\r\nContent-Length: ") || !take_number(rest, 10, length) ||
        !take(rest, "\r\n\r\n") || length > kMaxContentLength)
        return 0;
    bytes = rest;
    return length;
}

}  // namespace

RequestReader::State RequestReader::start_body(std::uint64_t length, std::string_view rest) {
    header_done_ = true;
    content_length_ = length;
    body_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(content_length_, kInitialBodyReserve)));
    body_.append(rest.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(rest.size(), content_length_))));
    return body_.size() == content_length_ ? State::Complete : State::NeedMore;
}

RequestReader::State RequestReader::parse_header() {
    if (!parser_) {
        parser_ = std::make_unique<HeaderParser>();
        parser_->header_limit(kHeaderLimit);
        // The content-length rule is ours (1..kMaxContentLength), checked once the header is in.
        parser_->body_limit(boost::none);
        parser_->eager(false);
    }
    boost::beast::error_code ec;
    std::size_t used = parser_->put(boost::asio::buffer(header_bytes_.data(), header_bytes_.size()), ec);
    if (ec == http::error::need_more) {
        header_bytes_.erase(0, used);
        return State::NeedMore;
    }
    if (ec || !parser_->is_header_done()) return State::Bad;
    auto length = parser_->content_length();
    if (parser_->method != http::verb::post || !length || *length < 1 || *length > kMaxContentLength) return State::Bad;
    std::string_view rest(header_bytes_);
    rest.remove_prefix(used);
    const State state = start_body(*length, rest);
    header_bytes_.clear();
    header_bytes_.shrink_to_fit();
    return state;
}

RequestReader::State RequestReader::feed(std::string_view bytes) {
    if (state_ != State::NeedMore || bytes.empty()) return state_;
    if (!header_done_) {
        if (header_bytes_.empty() && !parser_) {
            std::string_view rest = bytes;
            if (const std::uint64_t length = client_header_length(rest)) return state_ = start_body(length, rest);
        }
        header_bytes_.append(bytes);
        state_ = parse_header();
        return state_;
    }
    std::uint64_t missing = content_length_ - body_.size();
    body_.append(bytes.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), missing))));
    if (body_.size() == content_length_) state_ = State::Complete;
    return state_;
}

RequestReader::State RequestReader::finish() {
    if (state_ == State::NeedMore) state_ = State::Bad;
    return state_;
}

namespace {

// The Date header in the RFC 7231 form; formatted once per second.
std::string_view http_date() {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // No real time matches -1, so the first call on a thread formats. The returned view points
    // into this thread's buffer and changes with a later call.
    thread_local std::time_t cached_at = -1;
    thread_local char text[40];
    thread_local std::size_t length = 0;
    std::time_t now = std::time(nullptr);
    if (now != cached_at) {
        std::tm tm{};
        gmtime_r(&now, &tm);
        int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
                              tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
        // snprintf returns the length it wanted, not what it wrote, hence the cap.
        length = n > 0 ? std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1) : 0;
        cached_at = now;
    }
    return std::string_view(text, length);
}

}  // namespace

std::string make_ok_reply(std::string_view body, BodyKind kind) {
    std::string reply;
    // The header takes 149 bytes for JSON plus the digits of the length, so 160 avoids a second
    // allocation.
    reply.reserve(160 + body.size());
    reply += "HTTP/1.0 200 OK\r\nDate: ";
    reply += http_date();
    reply += "\r\nServer: U++ RPC server\r\nContent-Length: ";
    reply += std::to_string(body.size());
    reply += "\r\nConnection: close\r\nContent-Type: application/";
    reply += kind == BodyKind::Json ? "json" : "xml";
    reply += "\r\n\r\n";
    reply += body;
    return reply;
}

std::string reply_for_body(std::string_view body, const MethodRegistry& registry) {
    BodyKind kind = classify_body(body);
    std::string answer = kind == BodyKind::Json ? answer_json(body, registry) : answer_xml(body, registry);
    if (answer.empty()) return {};
    return make_ok_reply(answer, kind);
}

std::string reply_for_bytes(std::string_view request, const MethodRegistry& registry) {
    RequestReader reader;
    // Nothing more will come, so an incomplete request, even an empty one, turns Bad and gets the
    // 400 reply.
    if (reader.feed(request) == RequestReader::State::NeedMore) reader.finish();
    if (reader.state() != RequestReader::State::Complete) return std::string(kBadRequestReply);
    return reply_for_body(reader.body(), registry);
}

}  // namespace qor::svc
