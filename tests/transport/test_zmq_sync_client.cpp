// The message-queue request client against the test server: round trips,
// what travels in the request header, and every failure of the exchange.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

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

struct Exchange : ::testing::Test {
    ZmqTestServer server;
    ZmqSyncClient client;
    EqAdr address{"FAC/DEV/LOC/PROP"};

    void SetUp() override {
        client.set_timeout(2000ms);
        client.connect("127.0.0.1", server.port());
    }

    EqData call(ZmqTransactionType type, const EqData& input = EqData()) {
        client.send_request(type, address, input, "SERVER");
        return client.receive_reply();
    }
};

TEST_F(Exchange, RequestCarriesHeaderAndValue) {
    const EqData reply = call(ZmqTransactionType::set);
    EXPECT_EQ(reply.type(), DATA_NULL);
    EXPECT_EQ(reply.error(), 0);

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
    number.set_timestamp(Timestamp::from_microseconds(1700000000123456));
    number.mpnum(99);
    EqData text;
    text.set("a text value");
    EqData array;
    for (int i = 0; i < 300; ++i) array.set(0.5f * static_cast<float>(i), i);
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
        std::vector<unsigned char> bytes(256 * 1024 + static_cast<std::size_t>(round));
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<unsigned char>(i * 7 + static_cast<std::size_t>(round));
        EqData large;
        large.set_byte(bytes.size(), bytes.data());
        client.send_request(ZmqTransactionType::set, address, large, "SERVER");
        client.receive_reply(reply);
        EXPECT_EQ(reply, large);
        EXPECT_EQ(server.requests().back().value, large);
    }
    // A broken reply leaves the value cleared.
    server.set_mode(ZmqServerMode::one_frame);
    client.send_request(ZmqTransactionType::get, address, EqData(), "SERVER");
    EXPECT_THROW(client.receive_reply(reply), ErrorCode);
    EXPECT_EQ(reply, EqData());
}

TEST_F(Exchange, BrokenRepliesGiveTheirCodes) {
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
        const EqData reply = call(ZmqTransactionType::get);
        EXPECT_EQ(reply.error(), code);
        EXPECT_EQ(reply.get_string_view(), get_error_string(code));
    }
}

TEST_F(Exchange, SilentServerTimesOutAndNeedsANewConnection) {
    server.set_mode(ZmqServerMode::delay);
    server.set_delay(1500ms);
    client.set_timeout(300ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of([&] { call(ZmqTransactionType::get); }),
              std::make_pair(117, std::string("ZeroMQ: Timeout while receiving synchronous reply")));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 1200ms);

    // The request socket still waits for the reply and refuses to send.
    server.set_mode(ZmqServerMode::store);
    EXPECT_EQ(error_of([&] { call(ZmqTransactionType::get); }).first, 126);

    const auto port = server.port();
    client.disconnect();
    EXPECT_EQ(client.endpoint(), "");
    client.connect("127.0.0.1", port);
    // The server answers once it is through with the abandoned request.
    client.set_timeout(3000ms);
    EXPECT_NO_THROW(call(ZmqTransactionType::set));
}

TEST_F(Exchange, LongerTimeoutWaitsForASlowServer) {
    server.set_mode(ZmqServerMode::delay);
    server.set_delay(600ms);
    client.set_timeout(3000ms);
    EXPECT_EQ(client.get_timeout(), 3000ms);
    EXPECT_NO_THROW(call(ZmqTransactionType::set));
}

TEST_F(Exchange, InvalidTransactionTypeSendsNothing) {
    EXPECT_EQ(error_of([&] { client.send_request(ZmqTransactionType::publish, address, EqData(), ""); }),
              std::make_pair(5, std::string("send_request: Invalid transaction type 4")));
    EXPECT_NO_THROW(call(ZmqTransactionType::set));
    EXPECT_EQ(server.request_count(), 1u);
}

TEST(ZmqSyncClient, ConnectsOnceAndFollowsANewEndpoint) {
    ZmqTestServer first, second;
    ZmqSyncClient client;
    client.connect("127.0.0.1", first.port());
    const std::string endpoint = client.endpoint();
    EXPECT_EQ(endpoint, tovik::cat("tcp://127.0.0.1:", first.port()));
    client.connect("127.0.0.1", first.port());
    EXPECT_EQ(client.endpoint(), endpoint);

    client.connect("localhost", second.port());
    EXPECT_EQ(client.host(), "localhost");
    EXPECT_EQ(client.port(), second.port());
    client.reconnect();
    EXPECT_EQ(client.endpoint(), tovik::cat("tcp://localhost:", second.port()));

    client.set_timeout(2000ms);
    client.send_request(ZmqTransactionType::set, EqAdr("A/B/C/D"), EqData(), "");
    EXPECT_NO_THROW(client.receive_reply());
    EXPECT_EQ(first.request_count(), 0u);
    EXPECT_EQ(second.request_count(), 1u);
}

TEST(ZmqSyncClient, RefusesBadEndpoints) {
    ZmqSyncClient client;
    EXPECT_EQ(error_of([&] { client.connect("127.0.0.1", 0); }),
              std::make_pair(5, std::string("ZmqSyncClient: Invalid port 0")));
    EXPECT_EQ(error_of([&] { client.connect("my host", 5000); }).first, 5);
    EXPECT_EQ(client.endpoint(), "");

    client.socket().close();
    EXPECT_EQ(error_of([&] { client.connect("127.0.0.1", 5000); }),
              std::make_pair(125, std::string("ZeroMQ: Socket is closed")));
}

}  // namespace
