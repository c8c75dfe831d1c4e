// The mailbox protocol's state table and the stream logic's decisions, driven without a kernel.
#include <gtest/gtest.h>

#include <string>

#include "mailbox_rules.h"

namespace {

using qorpxi::Side;
using qorpxi::WorkerLog;
using qorpxi::WorkerState;
using S = WorkerState;

// The top byte is the kind of word and the low 24 bits a length, so kResponse announces 16 bytes.
// kOdd has a kind that word_name does not know.
constexpr uint32_t kIdle = 0, kAsync = 0x01000000, kRequest = 0x02000000, kResponse = 0x03000010, kOdd = 0x07000000;

// The fields up to to_send are the inputs of after_wait and the rest its expected step. A host
// value of 0 beside a false set_host means no word is written, not that Idle is written.
struct WaitCase {
    S state;
    bool signalled;
    uint32_t instrument;
    bool to_send;
    S next;
    bool set_host;
    uint32_t host;
    WorkerLog log;
};

TEST(MailboxWorker, FollowsTheStateTableAfterEveryWait) {
    // A false signalled is a wait that timed out: it changes nothing in Idle, but in StartRequest
    // and WaitForResponse it returns to Idle, writes the zero word and logs. An Async word wins
    // over a message waiting to be sent, both from Idle and from StartRequest, and is answered
    // with 0x03000000. Words that do not fit the state leave it as it is, so the worker goes on
    // waiting.
    const WaitCase cases[] = {
        {S::Idle, false, kAsync, true, S::Idle, false, 0, WorkerLog::none},
        {S::Idle, true, kAsync, true, S::WaitForResponse, true, 0x03000000, WorkerLog::none},
        {S::Idle, true, kIdle, true, S::StartRequest, true, 0x02000000, WorkerLog::none},
        {S::Idle, true, kIdle, false, S::Idle, false, 0, WorkerLog::none},
        {S::Idle, true, kResponse, false, S::Idle, false, 0, WorkerLog::none},
        {S::StartRequest, false, kIdle, true, S::Idle, true, 0, WorkerLog::start_request_timeout},
        {S::StartRequest, true, kAsync, true, S::WaitForResponse, true, 0x03000000, WorkerLog::none},
        {S::StartRequest, true, kRequest, true, S::Request, false, 0, WorkerLog::none},
        {S::StartRequest, true, kRequest, false, S::Request, false, 0, WorkerLog::none},
        {S::StartRequest, true, kIdle, true, S::StartRequest, false, 0, WorkerLog::none},
        {S::StartRequest, true, kOdd, true, S::StartRequest, false, 0, WorkerLog::none},
        {S::WaitForResponse, false, kIdle, false, S::Idle, true, 0, WorkerLog::wait_for_response_timeout},
        {S::WaitForResponse, true, kResponse, false, S::ReadResponse, false, 0, WorkerLog::none},
        {S::WaitForResponse, true, kRequest, false, S::WaitForResponse, false, 0, WorkerLog::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(int(c.state)) + " " + std::to_string(c.signalled) + " " +
                     std::to_string(c.instrument));
        qorpxi::WorkerStep step = qorpxi::after_wait(c.state, c.signalled, c.instrument, c.to_send);
        EXPECT_EQ(step.next, c.next);
        EXPECT_EQ(step.set_host, c.set_host);
        if (c.set_host) {
            EXPECT_EQ(step.host_word, c.host);
        }
        EXPECT_EQ(step.log, c.log);
    }
}

// With more to send, the worker goes straight from a response to StartRequest and raises the
// Request word, without passing through Acknowledge or writing Idle in between.
TEST(MailboxWorker, AfterAResponseSendsNextOrAcknowledges) {
    qorpxi::WorkerStep more = qorpxi::after_response(true);
    EXPECT_EQ(more.next, S::StartRequest);
    EXPECT_TRUE(more.set_host);
    EXPECT_EQ(more.host_word, 0x02000000u);
    EXPECT_EQ(qorpxi::after_response(false).next, S::Acknowledge);
    qorpxi::WorkerStep none = qorpxi::nothing_to_send();
    EXPECT_EQ(none.next, S::Idle);
    EXPECT_TRUE(none.set_host);
    EXPECT_EQ(none.host_word, 0u);
}

TEST(MailboxWords, NamesAndLengths) {
    EXPECT_STREQ(qorpxi::word_name(0x00000000), "0: Idle");
    EXPECT_STREQ(qorpxi::word_name(0x01000000), "1: Async");
    EXPECT_STREQ(qorpxi::word_name(0x02000005), "2: Request");
    EXPECT_STREQ(qorpxi::word_name(0x03FFFFFF), "3: Response");
    EXPECT_STREQ(qorpxi::word_name(0x04000000), "Unknown response type");
    EXPECT_STREQ(qorpxi::word_name(0xFFFFFFFF), "Unknown response type");
    EXPECT_EQ(qorpxi::message_length(0x03000010, 256), 16u);
    EXPECT_EQ(qorpxi::message_length(0x03000101, 256), 256u);  // never past the data area
    EXPECT_EQ(qorpxi::message_length(0x03FFFFFF, 512), 512u);
    // The length is cut to 24 bits, 0x1234567 becoming 0x234567, so an oversized value cannot
    // spill into the kind byte.
    EXPECT_EQ(qorpxi::make_word(3, 0x1234567), 0x03234567u);
}

TEST(InstrumentMessages, RouteByChannelCode) {
    struct Case {
        uint32_t header;
        qorpxi::Route route;
        bool resets;
    } cases[] = {{0x00000123, qorpxi::Route::message, false}, {0x10000004, qorpxi::Route::message, true},
                 {0x11000004, qorpxi::Route::message, false}, {0x10000005, qorpxi::Route::message, false},
                 {0x00F00001, qorpxi::Route::event, false},   {0x10F00004, qorpxi::Route::event, true},
                 {0x06100006, qorpxi::Route::stream, false},  {0x00200000, qorpxi::Route::drop, false},
                 {0x00E00000, qorpxi::Route::drop, false}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.header);
        EXPECT_EQ(qorpxi::route_of(c.header), c.route);
        EXPECT_EQ(qorpxi::resets_stream(c.header), c.resets);
    }
}

TEST(Stream, RequestMessage) {
    uint32_t w[9];
    // The filler makes a word that stream_request leaves unwritten show up, so the zeros expected
    // in words 2 to 5 must really be stored.
    for (uint32_t& x : w) x = 0xEEEEEEEE;
    qorpxi::stream_request(w, true, 0x123456789ABCDEF0ull, 100000);
    // Word 1 is the message size, 9 words of 4 bytes. The bus address goes high half first into
    // words 6 and 7, and the length of 100000 is capped at the 64 KiB of the common buffer.
    const uint32_t read[9] = {0x06100006, 36, 0, 0, 0, 0, 0x12345678, 0x9ABCDEF0, 65536};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(w[i], read[i]) << i;
    qorpxi::stream_request(w, false, 0x1000, 17);
    EXPECT_EQ(w[0], 0x0610000Cu);
    EXPECT_EQ(w[6], 0u);
    EXPECT_EQ(w[7], 0x1000u);
    EXPECT_EQ(w[8], 17u);
}

TEST(Stream, ControlMessagesAndCounts) {
    using qorpxi::Control;
    // The codes ending in 6 and C are those stream_request sends. Coming from the instrument they
    // end a transfer only when word 1 is not zero, while 0x06100004 does so with word 1 at zero.
    struct Case {
        uint32_t header, word1;
        Control control;
    } cases[] = {{0x06100004, 0, Control::transfer_done}, {0x06100005, 0, Control::ready_read},
                 {0x06100006, 0, Control::none},          {0x06100006, 1, Control::transfer_done},
                 {0x0610000C, 7, Control::transfer_done}, {0x0610000C, 0, Control::none},
                 {0x0610000D, 0, Control::ready_write},   {0x06100007, 1, Control::none}};
    for (auto& c : cases) EXPECT_EQ(qorpxi::control_of(c.header, c.word1), c.control) << c.header;
    // handle_control passes the reported count through this cap, so complete_stream_transfer
    // cannot copy more than the transfer's own length, whatever the instrument reports.
    EXPECT_EQ(qorpxi::transfer_count(70000, 65536), 65536u);
    EXPECT_EQ(qorpxi::transfer_count(100, 65536), 100u);
    EXPECT_EQ(qorpxi::transfer_length(100000), 65536u);
    EXPECT_EQ(qorpxi::transfer_length(5), 5u);
}

TEST(Stream, AReadyReportWithNothingQueuedIsKept) {
    qorpxi::StreamFlags f{};
    EXPECT_FALSE(f.on_ready(Side::read, false));
    EXPECT_TRUE(f.ready_read);
    // A true result uses up the ready flag and tells the caller to start; busy is set only by the
    // separate call to started.
    EXPECT_TRUE(f.on_queued(Side::read));
    EXPECT_FALSE(f.ready_read);
    f.started();
    EXPECT_FALSE(f.on_queued(Side::read));  // the instrument has not said it is ready again
}

TEST(Stream, NeverTwoTransfersAtOnce) {
    qorpxi::StreamFlags f{};
    EXPECT_FALSE(f.on_ready(Side::write, false));
    EXPECT_TRUE(f.on_queued(Side::write));
    f.started();
    // A ready report and a new request meanwhile are remembered, not served.
    EXPECT_FALSE(f.on_ready(Side::read, true));
    // The read flag is set by now, yet the answer is no because a transfer is in progress. The
    // request stays queued until on_end looks at both queues again.
    EXPECT_FALSE(f.on_queued(Side::read));
    EXPECT_FALSE(f.on_ready(Side::write, true));
    EXPECT_TRUE(f.ready_read);
    EXPECT_TRUE(f.ready_write);
    // ...and served when it ends, reads first.
    EXPECT_EQ(f.on_end(true, true), Side::read);
    EXPECT_FALSE(f.busy);
    f.started();
    EXPECT_EQ(f.on_end(false, true), Side::write);
    f.started();
    // Both sides have requests, but each ready report pays for one transfer and the two kept ones
    // are spent.
    EXPECT_EQ(f.on_end(true, true), Side::none);
}

TEST(Stream, AReadyWriteWithAWriteQueuedKeepsItsFlag) {
    qorpxi::StreamFlags f{};
    f.ready_write = true;
    f.busy = false;
    // Readiness was already on record, so the new report pays for this start and the old flag
    // stays for the next one. In g below nothing was kept, so the start leaves the flag clear.
    EXPECT_TRUE(f.on_ready(Side::write, true));
    EXPECT_TRUE(f.ready_write);
    qorpxi::StreamFlags g{};
    EXPECT_TRUE(g.on_ready(Side::write, true));
    EXPECT_FALSE(g.ready_write);
    f.reset();
    EXPECT_FALSE(f.ready_read || f.ready_write || f.busy);
}

}  // namespace
