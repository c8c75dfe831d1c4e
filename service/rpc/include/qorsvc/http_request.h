// One HTTP request as the RPC server reads it, without any I/O: bytes in, a verdict out.
#pragma once

#include "qorsvc/method_registry.h"
#include "qorsvc/rpc_dispatch.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qor::svc {

// The exact reply to every request the server cannot take.
inline constexpr std::string_view kBadRequestReply = "HTTP/1.0 400 Bad request\r\nServer: U++\r\n\r\n";

// Largest content-length the server takes (and the smallest is 1).
inline constexpr std::uint64_t kMaxContentLength = 0x3FFFFFFF;

class RequestReader {
public:
    enum class State { NeedMore, Complete, Bad };

    RequestReader();
    ~RequestReader();
    RequestReader(const RequestReader&) = delete;
    RequestReader& operator=(const RequestReader&) = delete;

    // Takes the next bytes from the peer. Bytes past the announced body are ignored.
    State feed(std::string_view bytes);
    // The peer closed its side: a request still incomplete is Bad.
    State finish();
    State state() const { return state_; }
    // The body, once Complete.
    const std::string& body() const { return body_; }

private:
    struct HeaderParser;
    State parse_header();
    State start_body(std::uint64_t length, std::string_view rest);

    State state_ = State::NeedMore;
    bool header_done_ = false;
    std::unique_ptr<HeaderParser> parser_;  // made for a header the client library's form does not fit
    std::string header_bytes_;              // header bytes not yet taken by the parser
    std::uint64_t content_length_ = 0;
    std::string body_;
};

// "HTTP/1.0 200 OK" with Date, Server, Content-Length, Connection and Content-Type, then the body.
std::string make_ok_reply(std::string_view body, BodyKind kind);

// What the server writes for a complete request body; empty when nothing is to be written.
std::string reply_for_body(std::string_view body, const MethodRegistry& registry);

// A whole exchange without sockets: the reply to these request bytes followed by the peer's close.
std::string reply_for_bytes(std::string_view request, const MethodRegistry& registry);

}  // namespace qor::svc
