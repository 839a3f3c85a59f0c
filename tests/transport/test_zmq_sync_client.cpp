// The message-queue request client against the test server: round trips,
// what travels in the request header, and every failure of the exchange.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang announces the address sanitizer through __has_feature, GCC through __SANITIZE_ADDRESS__.
// Either way this macro selects the heap counter that allocated_bytes() reads.
#define VARIM_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VARIM_TEST_ASAN 1
#endif
#ifdef VARIM_TEST_ASAN
// The sanitizer brings its own allocator, whose blocks the C library's statistics do not include,
// so its own counter is declared here instead.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include "tests/fixtures/zmq/zmq_test_server.h"
#include "tests/transport/transport_support.h"
#include "varim/transport/zmq_sync_client.h"
#include "varim/values/eq_adr.h"
#include "varim/values/eq_data.h"
#include "varim/values/eq_errors.h"

using namespace varim;
using namespace varim::test;
using namespace std::chrono_literals;

namespace {

// The server is declared before the client, so it is up when the client connects and is destroyed
// after it.
struct Exchange : ::testing::Test {
    ZmqTestServer server;
    ZmqSyncClient client;
    EqAdr address{"FAC/DEV/LOC/PROP"};

    // Unless a test is about a time-out, the client waits as long as a busy
    // machine may need.
    void SetUp() override {
        client.set_timeout(generous);
        client.connect("127.0.0.1", server.port());
    }

    // One complete exchange. Sending and receiving must alternate on the client's socket, so when
    // the receive times out, the next call() already fails in send_request().
    EqData call(ZmqTransactionType type, const EqData& input = EqData()) {
        client.send_request(type, address, input, "SERVER");
        return client.receive_reply();
    }
};

TEST_F(Exchange, RequestCarriesHeaderAndValue) {
    const EqData reply = call(ZmqTransactionType::set);
    EXPECT_EQ(reply.type(), DATA_NULL);
    EXPECT_EQ(reply.error(), 0);

    // An ASSERT, because the next line indexes the list of requests.
    ASSERT_EQ(server.request_count(), 1u);
    const ZmqRequestRecord request = server.requests()[0];
    EXPECT_EQ(request.header.type, ZmqTransactionType::set);
    EXPECT_EQ(request.header.uid, getuid());
    EXPECT_EQ(request.header.gid, getgid());
    EXPECT_EQ(request.header.address, "FAC/DEV/LOC/PROP");
    EXPECT_EQ(request.header.server, "SERVER");
    EXPECT_EQ(request.value.type(), DATA_NULL);
}

TEST_F(Exchange, GetSetAndNamesRoundTrips) {
    // Nothing stored yet.
    EXPECT_EQ(call(ZmqTransactionType::get).error(), ERR_ILLEGAL_PROPERTY);

    EqData number;
    number.set(42);
    // The time stamp and the number set below take part in the comparison, so the value header
    // must survive both directions, not just the 42.
    number.set_timestamp(Timestamp::from_microseconds(1700000000123456));
    number.mpnum(99);
    EqData text;
    text.set("a text value");
    EqData array;
    // Multiples of one half, up to 149.5, are exact in a float, so comparing for equality is
    // sound.
    for (int i = 0; i < 300; ++i) array.set(0.5f * static_cast<float>(i), i);
    // Each value is stored under the same address, so the get must return the new value and type
    // rather than the one of the round before.
    for (const EqData* value : {&number, &text, &array}) {
        EXPECT_EQ(call(ZmqTransactionType::set, *value), *value) << value->type();
        EXPECT_EQ(call(ZmqTransactionType::get), *value) << value->type();
    }

    server.set_names({"ALPHA", "BETA"});
    const EqData names = call(ZmqTransactionType::names);
    ASSERT_EQ(names.type(), DATA_A_USTR);
    ASSERT_EQ(names.length(), 2);
    EXPECT_EQ(names.get_universal_string(1).string, "BETA");
    EXPECT_EQ(names.get_universal_string(0).int1, 0);
    EXPECT_EQ(server.requests().back().header.type, ZmqTransactionType::names);
}

// Large frames go out without a copy from a buffer the client keeps; each
// request must still carry its own bytes, also when sent back to back and
// while libzmq may still hold the previous one.
TEST_F(Exchange, LargeValuesTravelWholeAndRepliesReuseTheValue) {
    EqData reply;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        // Length and content both depend on the round, so bytes left over from an earlier request
        // would show. Byte 10, for example, is 70 in round 0 and 75 in round 5.
        std::vector<unsigned char> bytes(256 * 1024 + static_cast<std::size_t>(round));
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<unsigned char>(i * 7 + static_cast<std::size_t>(round));
        EqData large;
        large.set_byte(bytes.size(), bytes.data());
        client.send_request(ZmqTransactionType::set, address, large, "SERVER");
        // The same `reply` is filled in every round, so the client has to replace its old content
        // completely.
        ASSERT_NO_THROW(client.receive_reply(reply)) << "no reply";
        EXPECT_EQ(reply, large);
        // Checks the way to the server on its own; the reply alone would not tell in which
        // direction bytes were damaged.
        EXPECT_EQ(server.requests().back().value, large);
    }
    // A broken reply leaves the value cleared.
    server.set_mode(ZmqServerMode::one_frame);
    client.send_request(ZmqTransactionType::get, address, EqData(), "SERVER");
    EXPECT_THROW(client.receive_reply(reply), ErrorCode);
    // `reply` still held the large value of the last round, so being equal to a fresh EqData shows
    // that the failed receive cleared it.
    EXPECT_EQ(reply, EqData());
}

TEST_F(Exchange, BrokenRepliesGiveTheirCodes) {
    // The first two cases fail on the number of frames. The third has the right number, and the
    // transaction type in its header is refused.
    const struct {
        ZmqServerMode mode;
        int code;
        std::string message;
    } cases[] = {
        {ZmqServerMode::one_frame, 125, "ZeroMQ: Synchronous reply has 1 frames, expected 2"},
        {ZmqServerMode::three_frames, 125, "ZeroMQ: Synchronous reply has 3 frames, expected 2"},
        {ZmqServerMode::wrong_type, 125, "ZeroMQ: Synchronous reply has transaction type 1, expected 5"},
    };
    for (const auto& c : cases) {
        server.set_mode(c.mode);
        EXPECT_EQ(error_of([&] { call(ZmqTransactionType::get); }), std::make_pair(c.code, c.message))
            << to_string(c.mode);
        // The broken reply is consumed: the next exchange works.
        server.set_mode(ZmqServerMode::store);
        EXPECT_NO_THROW(call(ZmqTransactionType::set)) << to_string(c.mode);
    }
}

TEST_F(Exchange, ServerErrorsArriveInTheReply) {
    for (auto [mode, code] :
         {std::pair{ZmqServerMode::error_1016, 1016}, std::pair{ZmqServerMode::error_1008, 1008}}) {
        server.set_mode(mode);
        // The exchange itself succeeds: the server's error travels inside the value, with the text
        // for its code as content. A caller who only waits for exceptions would miss it.
        const EqData reply = call(ZmqTransactionType::get);
        EXPECT_EQ(reply.error(), code);
        EXPECT_EQ(reply.get_string_view(), get_error_string(code));
    }
}

TEST_F(Exchange, SilentServerTimesOutAndNeedsANewConnection) {
    server.set_mode(ZmqServerMode::delay);
    // Five times the client's time-out, so the client gives up first and the answer is still
    // outstanding when the next call is made.
    server.set_delay(1500ms);
    client.set_timeout(300ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of([&] { call(ZmqTransactionType::get); }),
              std::make_pair(117, std::string("ZeroMQ: Timeout while receiving synchronous reply")));
    const auto waited = std::chrono::steady_clock::now() - start;
    // The lower limit is exact, since the client must not give up early.
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, never_ends(300ms));

    // The request socket still waits for the reply and refuses to send.
    server.set_mode(ZmqServerMode::store);
    // Code 126 comes from send_request() inside call(): a request socket may not send again before
    // its reply has come. The server is back in store mode, so it is not the cause.
    EXPECT_EQ(error_of([&] { call(ZmqTransactionType::get); }).first, 126);

    const auto port = server.port();
    // Disconnecting ends the unfinished exchange and clears the endpoint. Only then can the client
    // connect to the same port and send again.
    client.disconnect();
    EXPECT_EQ(client.endpoint(), "");
    client.connect("127.0.0.1", port);
    // The server answers once it is through with the abandoned request.
    client.set_timeout(generous);
    EXPECT_NO_THROW(call(ZmqTransactionType::set));
}

TEST_F(Exchange, LongerTimeoutWaitsForASlowServer) {
    server.set_mode(ZmqServerMode::delay);
    // Twice the time-out that failed in the test above, so the call passes only if the longer
    // setting is really used.
    server.set_delay(600ms);
    client.set_timeout(generous);
    EXPECT_EQ(client.get_timeout(), generous);
    EXPECT_NO_THROW(call(ZmqTransactionType::set));
}

// The connection's thread wakes its sleeping caller as the reply comes in:
// the hook runs once, before the value is read, and not for a reply that
// never came.
TEST_F(Exchange, ArrivalIsToldOnceBeforeTheReplyIsRead) {
    struct Seen {
        EqData* reply = nullptr;
        int calls = 0;
        // Keeps -1 until the hook has run.
        int type_then = -1;
    };
    // It captures nothing, so it can serve as a plain function; its state comes in through the
    // context pointer given to receive_reply().
    const auto hook = [](void* context) {
        auto& seen = *static_cast<Seen*>(context);
        ++seen.calls;
        seen.type_then = seen.reply->type();
    };
    EqData reply;
    // Points at the same object that receive_reply() fills, so the hook sees what it holds at that
    // moment.
    Seen seen{&reply};
    EqData input;
    input.set(7);
    client.send_request(ZmqTransactionType::set, address, input, "SERVER");
    client.receive_reply(reply, hook, &seen);
    EXPECT_EQ(seen.calls, 1);
    // Still the type of an empty value although 7 is on its way: the hook ran before the reply was
    // read into `reply`.
    EXPECT_EQ(seen.type_then, EqData().type());
    EXPECT_EQ(reply.get_value<int>(), 7);

    server.set_mode(ZmqServerMode::delay);
    server.set_delay(1500ms);
    client.set_timeout(300ms);
    client.send_request(ZmqTransactionType::get, address, EqData(), "SERVER");
    EXPECT_THROW(client.receive_reply(reply, hook, &seen), ErrorCode);
    // The count is still 1 from the first exchange: a receive that times out does not call the
    // hook.
    EXPECT_EQ(seen.calls, 1);
}

TEST_F(Exchange, InvalidTransactionTypeSendsNothing) {
    // A publication is a known transaction type but not a request, so it is refused before
    // anything is sent.
    EXPECT_EQ(error_of([&] { client.send_request(ZmqTransactionType::publish, address, EqData(), ""); }),
              std::make_pair(5, std::string("send_request: Invalid transaction type 4")));
    EXPECT_NO_THROW(call(ZmqTransactionType::set));
    // The one request is the set above. Had the refused one been sent, the socket would have been
    // waiting for its reply and the set would have failed.
    EXPECT_EQ(server.request_count(), 1u);
}

TEST(ZmqSyncClient, ConnectsOnceAndFollowsANewEndpoint) {
    ZmqTestServer first, second;
    ZmqSyncClient client;
    client.connect("127.0.0.1", first.port());
    // A copy, so that the comparison after the second connect() is against the earlier text.
    const std::string endpoint = client.endpoint();
    EXPECT_EQ(endpoint, tovik::cat("tcp://127.0.0.1:", first.port()));
    // Connecting again to the same host and port is allowed and leaves the endpoint unchanged.
    client.connect("127.0.0.1", first.port());
    EXPECT_EQ(client.endpoint(), endpoint);

    client.connect("localhost", second.port());
    EXPECT_EQ(client.host(), "localhost");
    EXPECT_EQ(client.port(), second.port());
    // Reconnecting must go to the latest endpoint, not to the first one.
    client.reconnect();
    EXPECT_EQ(client.endpoint(), tovik::cat("tcp://localhost:", second.port()));

    client.set_timeout(generous);
    client.send_request(ZmqTransactionType::set, EqAdr("A/B/C/D"), EqData(), "");
    EXPECT_NO_THROW(client.receive_reply());
    // A request socket takes turns among its connections, so one left over to the first server
    // could have received this request.
    EXPECT_EQ(first.request_count(), 0u);
    EXPECT_EQ(second.request_count(), 1u);
}

TEST(ZmqSyncClient, RefusesBadEndpoints) {
    ZmqSyncClient client;
    EXPECT_EQ(error_of([&] { client.connect("127.0.0.1", 0); }),
              std::make_pair(5, std::string("ZmqSyncClient: Invalid port 0")));
    EXPECT_EQ(error_of([&] { client.connect("my host", 5000); }).first, 5);
    // A refused connect() leaves no endpoint behind, neither for a bad port nor for a bad host
    // name.
    EXPECT_EQ(client.endpoint(), "");

    client.socket().close();
    // Host and port are valid here, so the closed socket is the only reason to fail.
    EXPECT_EQ(error_of([&] { client.connect("127.0.0.1", 5000); }),
              std::make_pair(125, std::string("ZeroMQ: Socket is closed")));
}

}  // namespace

namespace {

// Bytes the process has allocated and not freed.
std::size_t allocated_bytes() {
#ifdef VARIM_TEST_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    // uordblks counts the blocks in use inside the heap, hblkhd those mapped separately. A very
    // large buffer is normally mapped, so without the second term the oversized reply test would
    // not notice it.
    return info.uordblks + info.hblkhd;
#endif
}

// A raw peer that speaks just enough of the message-queue wire protocol to
// take one request and answer with whatever bytes a test gives it; then it
// holds the connection open until it is destroyed.
class RawReplier {
public:
    explicit RawReplier(std::string reply) : reply_(std::move(reply)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed port lets the system choose a free one; getsockname() below reads back which
        // it was.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 1);
        socklen_t length = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
        // Started last, once the fields serve() uses are set. The socket is already listening, so
        // a client can connect even before the thread reaches accept().
        thread_ = std::thread([this] { serve(); });
    }
    ~RawReplier() {
        // Set before the shutdowns, so that the thread, once woken from a blocking call, finds the
        // flag up and leaves serve().
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        if (peer_ >= 0) ::shutdown(peer_, SHUT_RDWR);
        // The descriptors are closed only after this, when the thread can no longer be using them.
        thread_.join();
        ::close(listener_);
        if (peer_ >= 0) ::close(peer_);
    }
    std::uint16_t port() const { return port_; }
    // True once the reply was handed to the connection, which does not mean that the client has
    // read it.
    bool answered() const { return answered_; }

    // A frame as the wire carries it.
    static std::string frame(bool more, std::uint64_t size, const std::string& body = {}) {
        std::string out;
        // One length byte reaches up to 255; beyond that, flag 0x02 announces eight length bytes,
        // highest first.
        if (size > 255) {
            out += static_cast<char>(0x02 | (more ? 1 : 0));
            for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xFF);
        } else {
            out += static_cast<char>(more ? 1 : 0);
            out += static_cast<char>(size);
        }
        return out + body;
    }

private:
    // A read may return fewer bytes than asked for, hence the loop. With n = 0 it succeeds without
    // reading, which an empty frame needs, since a read result of 0 counts as the end of the
    // stream.
    bool read_exactly(char* out, std::size_t n) {
        while (n > 0) {
            const ssize_t got = ::read(peer_, out, n);
            if (got <= 0) return false;
            out += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }
    // One frame; false at the end of the stream.
    bool read_frame(unsigned char& flags) {
        char head[9];
        // The shortest frame head is two bytes, flags and length. Reading more at once could block
        // on an empty frame.
        if (!read_exactly(head, 2)) return false;
        flags = static_cast<unsigned char>(head[0]);
        std::uint64_t size = static_cast<unsigned char>(head[1]);
        if (flags & 0x02) {
            // With the long form, head[1] was already the highest of eight length bytes; the other
            // seven follow, and the loop puts them together. 00 00 00 00 00 00 01 00 becomes 256.
            if (!read_exactly(head + 2, 7)) return false;
            size = 0;
            for (int i = 1; i < 9; ++i) size = (size << 8) | static_cast<unsigned char>(head[i]);
        }
        std::vector<char> body(size);
        return read_exactly(body.data(), body.size());
    }
    void send_all(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::write(peer_, bytes.data() + sent, bytes.size() - sent);
            // Gives up quietly when the client has closed the connection.
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }
    void serve() {
        peer_ = ::accept(listener_, nullptr, nullptr);
        if (peer_ < 0 || stop_) return;
        // The fixed 64-byte greeting: a signature from 0xFF to 0x7F, major version 3, and from
        // byte 12 the name of the security mechanism, padded with zeros.
        std::string greeting(64, '\0');
        greeting[0] = static_cast<char>(0xFF);
        greeting[9] = 0x7F;
        greeting[10] = 3;
        std::memcpy(&greeting[12], "NULL", 4);
        send_all(greeting);
        // The READY command tells the client that its peer is a reply socket, which fits its
        // request socket. Names have a one-byte length before them, the value "REP" a four-byte
        // one, whose zeros need the explicit count.
        const std::string ready = std::string("\x05READY") + "\x0bSocket-Type" + std::string("\0\0\0\x03", 4) + "REP";
        // 0x04 marks a command with a one-byte length, here 25.
        send_all(std::string("\x04") + static_cast<char>(ready.size()) + ready);
        char theirs[64];
        if (!read_exactly(theirs, sizeof theirs)) return;
        unsigned char flags = 0;
        // Their READY command, then the request's frames up to the last.
        do {
            // Bit 0x04 marks a command, bit 0x01 a frame with more to follow. The loop therefore
            // passes over READY, the empty delimiter and the request header, and ends with the
            // value frame, which has neither bit.
            if (!read_frame(flags)) return;
        } while ((flags & 0x04) != 0 || (flags & 0x01) != 0);
        send_all(reply_);
        answered_ = true;
        char sink[4096];
        // Input is thrown away just to keep the connection open; if the peer closed it now, the
        // client would see a lost connection on top of the reply under test.
        while (!stop_ && ::read(peer_, sink, sizeof sink) > 0) {
        }
    }

    std::string reply_;
    int listener_ = -1;
    int peer_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> answered_{false};
    std::thread thread_;
};

}  // namespace

// A peer announcing a reply frame far beyond the largest value: the client
// refuses it without allocating room for it.
TEST(ZmqSyncClient, OversizedReplyIsRefusedBeforeItIsAllocated) {
    constexpr std::uint64_t announced = 512u << 20;
    // The empty first frame is the delimiter a request socket expects before a reply. The second
    // announces 512 MiB, but only 4096 bytes of it are ever sent.
    RawReplier peer(RawReplier::frame(true, 0) + RawReplier::frame(false, announced, std::string(4096, 'x')));
    ZmqSyncClient client;
    // Kept short because the test sits through all of it: the refused frame never becomes a reply.
    client.set_timeout(1500ms);
    client.connect("127.0.0.1", peer.port());

    const std::size_t before = allocated_bytes();
    std::atomic<std::size_t> peak{before};
    std::atomic<bool> done{false};
    // Samples while the exchange runs, because a buffer could be allocated and freed again before
    // the client returns. Only this thread changes `peak` from here on, so the compare and the
    // store need no further lock.
    std::thread sampler([&] {
        while (!done) {
            const std::size_t now = allocated_bytes();
            if (now > peak) peak = now;
            std::this_thread::sleep_for(1ms);
        }
    });
    client.send_request(ZmqTransactionType::get, EqAdr("FAC/DEV/LOC/PROP"), EqData(), "SERVER");
    // The whole announcement is on its way before the client's wait starts.
    const auto until = std::chrono::steady_clock::now() + generous;
    while (!peer.answered() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    // Without this check the test could pass simply because the oversized frame was never sent.
    EXPECT_TRUE(peer.answered());
    EXPECT_EQ(error_of([&] { (void)client.receive_reply(); }).first, ERR_CONNECTION_TIMEOUT);
    done = true;
    // Joined before `peak` is read, so the last sample is included.
    sampler.join();
    // `peak` starts at `before` and only grows, so the difference cannot wrap. Other allocations
    // count as well, which is why the limit is the largest message size and not zero.
    EXPECT_LT(peak - before, static_cast<std::size_t>(ZmqSocket::max_message_size))
        << "room was made for the announced frame";
}

// More frames than a reply has are refused, and not kept while they come.
TEST(ZmqSyncClient, ReplyWithManyFramesIsRefused) {
    std::string reply = RawReplier::frame(true, 0);
    // These 50 and the last one below make the 51 in the message; the empty delimiter in front is
    // not counted.
    for (int i = 0; i < 50; ++i) reply += RawReplier::frame(true, 3, "abc");
    reply += RawReplier::frame(false, 3, "abc");
    RawReplier peer(reply);
    ZmqSyncClient client;
    client.set_timeout(generous);
    client.connect("127.0.0.1", peer.port());
    client.send_request(ZmqTransactionType::get, EqAdr("FAC/DEV/LOC/PROP"), EqData(), "SERVER");
    EXPECT_EQ(error_of([&] { (void)client.receive_reply(); }),
              std::make_pair(125, std::string("ZeroMQ: Synchronous reply has 51 frames, expected 2")));
}
