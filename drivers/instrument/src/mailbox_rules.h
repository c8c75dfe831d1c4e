// The mailbox protocol and the stream logic's decisions, without a kernel: what the worker does
// after each wait, how instrument messages are routed, the stream request message, and when a
// stream transfer may start. The driver's WDM edges (mailbox.cpp, stream.cpp) act on what these
// return; unit tests drive them directly.
#pragma once

#include <stdint.h>

namespace qorpxi {

// ---- Mailbox status words: top byte the state, low 24 bits a byte length ----

enum MailboxWord : uint32_t {
    kWordIdle = 0,
    kWordAsync = 1,
    kWordRequest = 2,
    kWordResponse = 3,
};

constexpr uint32_t word_state(uint32_t word) { return word >> 24; }
constexpr uint32_t word_length(uint32_t word) { return word & 0xFFFFFFu; }
constexpr uint32_t make_word(uint32_t state, uint32_t length) { return state << 24 | (length & 0xFFFFFFu); }

// The name a status word's state is printed with.
constexpr const char* word_name(uint32_t word) {
    switch (word_state(word)) {
    case kWordIdle: return "0: Idle";
    case kWordAsync: return "1: Async";
    case kWordRequest: return "2: Request";
    case kWordResponse: return "3: Response";
    default: return "Unknown response type";
    }
}

// ---- The worker ----

enum class WorkerState : uint8_t { Idle, StartRequest, Request, WaitForResponse, ReadResponse, Acknowledge };

// What the worker logs on a protocol time-out.
enum class WorkerLog : uint8_t { none, start_request_timeout, wait_for_response_timeout };

struct WorkerStep {
    WorkerState next;
    bool set_host = false;  // write host_word to the host status word and notify
    uint32_t host_word = 0;
    WorkerLog log = WorkerLog::none;
};

// After a wait in one of the three waiting states (Idle, StartRequest, WaitForResponse): whether
// the wake event was signalled, the instrument status word read then, and whether something waits
// to be sent. Any other state is returned unchanged.
constexpr WorkerStep after_wait(WorkerState s, bool signalled, uint32_t instrument_word, bool something_to_send) {
    const uint32_t st = word_state(instrument_word);
    switch (s) {
    case WorkerState::Idle:
        if (!signalled) return {WorkerState::Idle};
        if (st == kWordAsync) return {WorkerState::WaitForResponse, true, make_word(kWordResponse, 0)};
        if (something_to_send) return {WorkerState::StartRequest, true, make_word(kWordRequest, 0)};
        return {WorkerState::Idle};
    case WorkerState::StartRequest:
        if (!signalled) return {WorkerState::Idle, true, 0, WorkerLog::start_request_timeout};
        if (st == kWordAsync) return {WorkerState::WaitForResponse, true, make_word(kWordResponse, 0)};
        if (st == kWordRequest) return {WorkerState::Request};
        return {WorkerState::StartRequest};
    case WorkerState::WaitForResponse:
        if (!signalled) return {WorkerState::Idle, true, 0, WorkerLog::wait_for_response_timeout};
        if (st == kWordResponse) return {WorkerState::ReadResponse};
        return {WorkerState::WaitForResponse};
    default: return {s};
    }
}

// After a message was delivered in ReadResponse: straight on to the next send, or acknowledge.
constexpr WorkerStep after_response(bool something_to_send) {
    if (something_to_send) return {WorkerState::StartRequest, true, make_word(kWordRequest, 0)};
    return {WorkerState::Acknowledge};
}

// In Request with nothing to send (the write was cancelled or timed out meanwhile): the mailbox
// goes back to idle, once, rather than waiting for a message that will not come.
constexpr WorkerStep nothing_to_send() { return {WorkerState::Idle, true, 0}; }

// ---- Instrument messages ----

constexpr uint32_t header_command(uint32_t header) { return header & 0xFFFFFu; }
constexpr uint32_t header_channel(uint32_t header) { return (header >> 20) & 0xFu; }
constexpr uint32_t header_high(uint32_t header) { return header >> 24; }

enum class Route : uint8_t { message, event, stream, drop };

constexpr Route route_of(uint32_t header) {
    switch (header_channel(header)) {
    case 0: return Route::message;
    case 15: return Route::event;
    case 1: return Route::stream;
    default: return Route::drop;
    }
}

// A message-channel message that resets the stream before it is delivered.
constexpr bool resets_stream(uint32_t header) { return header_command(header) == 4 && header_high(header) == 0x10; }

// The length of an instrument message: its word's length, never more than the data area holds.
constexpr uint32_t message_length(uint32_t instrument_word, uint32_t message_size) {
    return word_length(instrument_word) < message_size ? word_length(instrument_word) : message_size;
}

// ---- Stream ----

constexpr uint32_t kMaxTransfer = 65536;
constexpr uint32_t kStreamRequestWords = 9;
constexpr uint32_t kStreamReadHeader = 0x06100006u;
constexpr uint32_t kStreamWriteHeader = 0x0610000Cu;

constexpr uint32_t transfer_length(uint64_t request_length) {
    return request_length < kMaxTransfer ? uint32_t(request_length) : kMaxTransfer;
}

// The stream request message (36 bytes); words 2 to 5 are 0.
inline void stream_request(uint32_t (&words)[kStreamRequestWords], bool read, uint64_t bus_address, uint32_t length) {
    for (uint32_t& w : words) w = 0;
    words[0] = read ? kStreamReadHeader : kStreamWriteHeader;
    words[1] = kStreamRequestWords * 4;
    words[6] = uint32_t(bus_address >> 32);
    words[7] = uint32_t(bus_address);
    words[8] = transfer_length(length);
}

// What a stream-control message from the instrument asks for.
enum class Control : uint8_t { none, transfer_done, ready_read, ready_write };

// words[0] the header, words[1] and words[5] as the message carries them (0 when shorter).
constexpr Control control_of(uint32_t header, uint32_t word1) {
    switch (header_command(header)) {
    case 4: return Control::transfer_done;
    case 5: return Control::ready_read;
    case 6:
    case 12: return word1 != 0 ? Control::transfer_done : Control::none;
    case 13: return Control::ready_write;
    default: return Control::none;
    }
}

// The bytes a finished transfer reports: the instrument's count, never more than was asked for.
constexpr uint32_t transfer_count(uint32_t reported, uint32_t asked) { return reported < asked ? reported : asked; }

enum class Side : uint8_t { none, read, write };

// The stream's flags, under the stream lock. One transfer at a time: a ready report or a new
// request that comes while one is in progress is remembered and served when it ends.
struct StreamFlags {
    // Plain fields, so that the zero-filled device extension starts with all three clear.
    bool ready_read;
    bool ready_write;
    bool busy;  // a transfer is in progress: its request waits to be sent or the instrument has it
    Side side;  // the side of the transfer in progress, while busy

    // The instrument reports it is ready on `side`; `queued`: a request of that side waits.
    // True: start the oldest of that side now (the caller then calls started()).
    bool on_ready(Side side, bool queued) {
        bool& flag = side == Side::read ? ready_read : ready_write;
        if (busy || !queued) {
            flag = true;
            return false;
        }
        if (side == Side::read) flag = false;  // a write leaves its flag as it was
        return true;
    }
    // A request was queued on `side`. True: start the oldest of that side now.
    bool on_queued(Side side) {
        bool& flag = side == Side::read ? ready_read : ready_write;
        if (busy || !flag) return false;
        flag = false;
        return true;
    }
    void started() { busy = true; }
    void started(Side s) {
        busy = true;
        side = s;
    }
    // The transfer ended (done, cancelled or never started): which side to serve next, if any.
    Side on_end(bool reads_queued, bool writes_queued) {
        busy = false;
        if (ready_read && reads_queued) {
            ready_read = false;
            return Side::read;
        }
        if (ready_write && writes_queued) {
            ready_write = false;
            return Side::write;
        }
        return Side::none;
    }
    // The transfer in progress ends without the instrument's answer: its request message never
    // reached the instrument (dropped with its cancelled request) or was never answered. The
    // instrument is then still ready on that side; what to serve next is as for on_end.
    Side on_unanswered(bool reads_queued, bool writes_queued) {
        (side == Side::read ? ready_read : ready_write) = true;
        return on_end(reads_queued, writes_queued);
    }
    void reset() { *this = StreamFlags{}; }
};

// ---- Message records ----

// Bytes of a message record before its message bytes: list links, length, capacity.
constexpr uint32_t kRecordHeader = 24;

}  // namespace qorpxi
