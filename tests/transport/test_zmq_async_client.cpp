// The subscription client against the test publisher: topics, heartbeats,
// publications and the messages it refuses.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "tests/fixtures/zmq/zmq_test_server.h"
#include "tests/transport/transport_support.h"
#include "varim/transport/zmq_async_client.h"
#include "varim/values/eq_adr.h"
#include "varim/values/eq_data.h"
#include "varim/values/eq_errors.h"

using namespace varim;
using namespace varim::test;
using namespace std::chrono_literals;

namespace {

// The explicit length 8 keeps the zero byte after the 7 characters of F/D/L/P, which a plain C
// string constructor would drop. libzmq matches subscriptions by prefix, so the terminator keeps a
// topic such as F/D/L/PX from matching.
const std::string topic = std::string("F/D/L/P\0", 8);

// Connects one client to one local publisher before each test that uses it. The client is declared
// last and so is destroyed first, while its publisher still exists.
struct Subscriber : ::testing::Test {
    ZmqTestPublisher publisher{0, 17};
    ZmqAsyncClient client;

    void SetUp() override {
        client.subscribe(topic);
        client.connect("127.0.0.1", publisher.port());
        // A publisher socket drops messages for topics nobody has subscribed to, so a test may
        // only send once both subscriptions have arrived. The heartbeat prefix is subscribed by
        // the client itself; no test asks for it.
        ASSERT_TRUE(publisher.wait_for_subscription(topic));
        ASSERT_TRUE(publisher.wait_for_subscription("* "));
    }

    // The result of the next message, which must arrive within 30 s, however busy the machine.
    int next(EqData& value, std::string& received_topic) {
        const auto until = std::chrono::steady_clock::now() + 30s;
        // A false return only means that nothing has arrived yet. The deadline is checked after a
        // fruitless wait, so a message that is already there is still received. Running out of
        // time throws because gtest's fatal assertions cannot be used in a function that returns
        // int.
        while (!client.wait_for_data())
            if (std::chrono::steady_clock::now() > until) throw std::runtime_error("nothing arrived");
        return client.receive_data(value, received_topic);
    }
};

TEST(ZmqAsyncClient, ParsesHeartbeatFrames) {
    // A valid frame is the prefix, an optional minus and digits that fit 64 signed bits, with
    // nothing before or after the number. 9223372036854775808 is one above INT64_MAX and gives
    // nullopt, as does a trailing zero byte, which the explicit length 4 keeps in the string.
    const struct {
        std::string frame;
        tovik::optional<std::int64_t> number;
    } cases[] = {
        {"* 17", 17},
        {"* -5", -5},
        {"* 0", 0},
        {"* 9223372036854775807", INT64_MAX},
        {"* -9223372036854775808", INT64_MIN},
        {"* 9223372036854775808", tovik::nullopt},
        {"* ", tovik::nullopt},
        {"* +1", tovik::nullopt},
        {"* 12a", tovik::nullopt},
        {"*  1", tovik::nullopt},
        {std::string("* 1\0", 4), tovik::nullopt},
        {"*1", tovik::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ZmqAsyncClient::parse_heartbeat(c.frame), c.number) << c.frame;
    // Only the two-character prefix decides. A frame of just the prefix counts as a heartbeat
    // although parse_heartbeat finds no number in it, while a star followed by anything else is an
    // ordinary topic.
    EXPECT_TRUE(ZmqAsyncClient::is_heartbeat("* "));
    EXPECT_FALSE(ZmqAsyncClient::is_heartbeat("*"));
    EXPECT_FALSE(ZmqAsyncClient::is_heartbeat("*/D/L/P"));
}

TEST(ZmqAsyncClient, KeepsItsTopicList) {
    ZmqAsyncClient client;
    client.subscribe("A");
    client.subscribe("B");
    // A repeated topic is not listed again and keeps its first place, so the list stays A, B.
    client.subscribe("A");
    EXPECT_EQ(client.topics(), (std::vector<std::string>{"A", "B"}));
    client.subscribe("*x");
    // The refused topic must not enter the list either: after A is removed, exactly B and *x are
    // left.
    EXPECT_EQ(
        error_of([&] { client.subscribe("* x"); }),
        std::make_pair(5, std::string("ZMQ async client: Cannot subscribe to topic '* x' because prefix '* ' "
                                      "is reserved for the heartbeat")));
    client.unsubscribe("A");
    EXPECT_EQ(client.topics(), (std::vector<std::string>{"B", "*x"}));
    EXPECT_EQ(
        error_of([&] { client.unsubscribe("A"); }),
        std::make_pair(1002, std::string("ZMQ async client: Cannot unsubscribe from topic 'A' because it "
                                         "is not subscribed")));
    client.clear_subscriptions();
    EXPECT_TRUE(client.topics().empty());
}

TEST(ZmqAsyncClient, RefusesBadEndpoints) {
    ZmqAsyncClient client;
    // 7 is a value the test expects from no connect call, so reading 0 afterwards shows that
    // connect wrote the flag even though it threw.
    int connected = 7;
    EXPECT_EQ(error_of([&] { client.connect("127.0.0.1", 0, &connected); }),
              std::make_pair(5, std::string("ZmqAsyncClient: Invalid port 0")));
    EXPECT_EQ(connected, 0);
    EXPECT_EQ(error_of([&] { client.connect("", 1234); }),
              std::make_pair(5, std::string("Host name may not be empty")));
}

// A connection that fails after libzmq took the endpoint (here a socket
// that refuses subscriptions) leaves the socket unconnected, as the empty
// endpoint says: a retry connects once, not twice.
TEST(ZmqAsyncClient, AFailedConnectionLeavesTheSocketUnconnected) {
    ZmqTestPublisher publisher{0, 17};
    ZmqAsyncClient client;
    // Setting a subscription on a PUB socket fails with EINVAL, which is the "Invalid argument" at
    // the end of the expected message.
    client.socket() = zmq::socket_t(*get_zmq_context(), zmq::socket_type::pub);
    const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(publisher.port());
    for (int attempt = 0; attempt < 2; ++attempt) {
        int connected = 7;
        EXPECT_EQ(error_of([&] { client.connect("127.0.0.1", publisher.port(), &connected); }),
                  std::make_pair(int{ERR_NO_CONNECTION},
                                 "ZMQ async client: Failed to connect to " + endpoint + ": Invalid argument"));
        EXPECT_EQ(connected, 0);
        EXPECT_EQ(client.endpoint(), "");
    }
    // This asks libzmq itself rather than the client's own record. Disconnecting an endpoint the
    // socket does not hold fails with ENOENT; an endpoint left over from either attempt would make
    // the call succeed.
    EXPECT_EQ(zmq_disconnect(client.socket().handle(), endpoint.c_str()), -1);
    EXPECT_EQ(zmq_errno(), ENOENT);
}

// Connecting elsewhere carries the subscriptions over without counting
// them twice: ending one afterwards reaches the new publisher.
TEST(ZmqAsyncClient, UnsubscribingAfterAReconnectionReachesThePublisher) {
    ZmqTestPublisher first{0, 17}, second{0, 18};
    ZmqAsyncClient client;
    client.subscribe(topic);
    client.connect("127.0.0.1", first.port());
    ASSERT_TRUE(first.wait_for_subscription(topic));
    client.connect("127.0.0.1", second.port());
    ASSERT_TRUE(second.wait_for_subscription(topic));
    ASSERT_TRUE(second.wait_for_subscription("* "));

    // libzmq counts equal subscriptions on a socket and tells the publisher only when the last one
    // ends. Had the reconnection subscribed the topic again, the count would go from 2 to 1 here
    // and the second publisher would hear nothing.
    client.unsubscribe(topic);
    EXPECT_TRUE(second.wait_for_unsubscription(topic));
    // A topic taken off the list only is still subscribed on the socket:
    // listing it again does not subscribe it a second time either.
    client.subscribe("T");
    ASSERT_TRUE(second.wait_for_subscription("T"));
    client.clear_subscriptions();
    client.subscribe("T");
    // The socket's count for T stays at 1 through the clearing and the second listing, so this one
    // call brings it to 0 and the publisher is told.
    client.unsubscribe("T");
    EXPECT_TRUE(second.wait_for_unsubscription("T"));
}

TEST_F(Subscriber, ConnectingAgainToTheSameEndpointDoesNothing) {
    int connected = 7;
    // SetUp has already connected to this endpoint, so the flag comes back 0; after the disconnect
    // below, the same call makes a connection and sets it to 1.
    client.connect("127.0.0.1", publisher.port(), &connected);
    EXPECT_EQ(connected, 0);

    client.disconnect();
    EXPECT_EQ(client.endpoint(), "");
    client.connect("127.0.0.1", publisher.port(), &connected);
    EXPECT_EQ(connected, 1);
    EXPECT_EQ(client.topics(), std::vector<std::string>{topic});
}

TEST_F(Subscriber, CountsHeartbeats) {
    EqData value;
    // An error set beforehand makes the later check for 0 meaningful: receive_data has to clear
    // the value even when the message is only a heartbeat.
    value.error(5);
    std::string received;
    publisher.heartbeat(17);
    EXPECT_EQ(next(value, received), ZmqAsyncClient::heartbeat);
    EXPECT_EQ(received, "* 17");
    EXPECT_EQ(value.error(), 0) << "emptied";
    publisher.heartbeat(17);
    EXPECT_EQ(next(value, received), ZmqAsyncClient::heartbeat);
    publisher.heartbeat(18);
    EXPECT_EQ(next(value, received), ZmqAsyncClient::new_heartbeat);
    // The frame with 18 is told through the return value, yet the stored number stays 17, so it is
    // not simply the last number received.
    EXPECT_EQ(client.heartbeat_number(), 17);

    // The frame has the heartbeat prefix, so it is treated as a broken heartbeat and refused with
    // an error, not taken for a publication.
    publisher.send({"* +1"});
    EXPECT_EQ(error_of([&] { next(value, received); }),
              std::make_pair(125, std::string("Invalid heartbeat frame: '* +1'")));

    // A new connection starts counting afresh.
    client.disconnect();
    EXPECT_EQ(client.heartbeat_number(), 0);
}

TEST_F(Subscriber, ReceivesPublications) {
    EqData published;
    published.set(7);
    published.mpnum(1234);
    publisher.publish(EqAdr("F/D/L/P"), published);
    publisher.publish(EqAdr("F/D/L/OTHER"), published);
    // The heartbeat marks the end. Messages from one publisher keep their order, so a wrongly
    // delivered F/D/L/OTHER would be received before it, and no timeout is needed to show its
    // absence.
    publisher.heartbeat(17);

    EqData value;
    std::string received;
    EXPECT_EQ(next(value, received), ZmqAsyncClient::publication);
    EXPECT_EQ(received, topic);
    EXPECT_EQ(value, published);
    // Not subscribed: only the heartbeat follows.
    EXPECT_EQ(next(value, received), ZmqAsyncClient::heartbeat);
}

TEST_F(Subscriber, RefusesBrokenPublicationsAndGoesOn) {
    std::vector<char> header;
    write_frame(header, ZmqMessageHeader{ZmqTransactionType::publish, 1, 2, "F/D/L/P", ""});
    std::vector<char> wrong_type;
    write_frame(wrong_type, ZmqMessageHeader{ZmqTransactionType::get, 1, 2, "F/D/L/P", ""});
    std::vector<char> value;
    write_frame(value, EqData());
    const std::string header_text(header.begin(), header.end()), value_text(value.begin(), value.end());

    // A positive code expects exactly that code and message, -1 accepts any std::exception, and 0
    // means the message is accepted as a publication.
    const struct {
        std::vector<std::string> frames;
        int code;
        std::string message;
    } cases[] = {
        {{topic}, 125, "ZMQ async client: Frame missing after topic frame"},
        {{topic, header_text}, 125, "ZMQ async client: Frame missing after header frame"},
        {{topic, std::string(wrong_type.begin(), wrong_type.end()), value_text},
         125,
         "ZMQ async client: Unexpected transaction type 1, expected 4 (publish)"},
        {{topic, header_text.substr(0, 30), value_text}, -1, ""},  // truncated header
        {{topic, header_text, value_text.substr(0, 20)}, -1, ""},  // truncated value
        {{topic, header_text, value_text, "surplus"}, 0, ""},      // one frame too many
    };
    EqData received;
    std::string received_topic;
    for (const auto& c : cases) {
        publisher.send(c.frames);
        // A good publication follows each case. If frames of the broken message stayed queued, the
        // next receive would take one of them for a topic and fail.
        publisher.publish(EqAdr("F/D/L/P"), EqData());
        if (c.code > 0) {
            EXPECT_EQ(error_of([&] { next(received, received_topic); }), std::make_pair(c.code, c.message));
        } else if (c.code < 0) {
            EXPECT_THROW(next(received, received_topic), std::exception);
        } else {
            EXPECT_EQ(next(received, received_topic), ZmqAsyncClient::publication);
        }
        // The rest of the broken message is gone: the good publication is next.
        EXPECT_EQ(next(received, received_topic), ZmqAsyncClient::publication) << c.message;
        EXPECT_EQ(received_topic, topic);
    }
}

TEST_F(Subscriber, RefusesAPublicationLargerThanAnyValue) {
    const std::string big_topic("F/D/L/BIG\0", 10);
    client.subscribe(big_topic);
    ASSERT_TRUE(publisher.wait_for_subscription(big_topic));
    std::vector<char> header;
    write_frame(header, ZmqMessageHeader{ZmqTransactionType::publish, 1, 2, "F/D/L/BIG", ""});
    // The value frame is one byte over the limit, the smallest size that is refused.
    publisher.send({big_topic, std::string(header.begin(), header.end()),
                    std::string(ZmqAsyncClient::max_message_size + 1, 'x')});
    publisher.publish(EqAdr("F/D/L/P"), EqData());

    // libzmq refuses the frame before allocating it and drops the
    // connection that carried it: the big one never arrives.
    for (int i = 0; i < 5; ++i) {
        // Nothing has to arrive in these five rounds, since the good publication may be lost with
        // the connection. Whatever does arrive must be readable and must not be the big one.
        if (!client.wait_for_data()) continue;
        EqData value;
        std::string received;
        ASSERT_NO_THROW(client.receive_data(value, received));
        EXPECT_NE(received, big_topic);
    }

    // A new connection carries the publications again.
    client.disconnect();
    client.connect("127.0.0.1", publisher.port());
    bool arrived = false;
    for (int i = 0; i < 50 && !arrived; ++i) {
        // Publishing is repeated because anything sent before the new subscription reaches the
        // publisher is dropped.
        publisher.publish(EqAdr("F/D/L/P"), EqData());
        if (!client.wait_for_data()) continue;
        EqData value;
        std::string received;
        ASSERT_NO_THROW(client.receive_data(value, received));
        arrived = received == topic;
    }
    EXPECT_TRUE(arrived);
}

// A lost connection that libzmq does not take up again is made afresh by
// wait_for_data; when that fails, wait_for_data throws the library's own
// error (ErrorCode), not only libzmq's.
TEST(ZmqAsyncClient, WaitForDataThrowsTheLibrarysErrorWhenTheConnectionCannotBeMadeAgain) {
    ZmqAsyncClient client;
    // The option has to be set before connect, as libzmq applies it only to connections made
    // afterwards.
    client.socket().set(zmq::sockopt::reconnect_ivl, -1);   // libzmq never reconnects
    auto publisher = std::make_unique<ZmqTestPublisher>(0, 17);
    client.subscribe(topic);
    client.connect("127.0.0.1", publisher->port());
    ASSERT_TRUE(publisher->wait_for_subscription("* "));
    // The port is read before the publisher is destroyed, so that a new one can be opened on the
    // same port below.
    const std::uint16_t port = publisher->port();
    publisher.reset();
    int code = 0;
    std::string message;
    const auto until = std::chrono::steady_clock::now() + 30s;
    // Calls that return normally leave the code at 0 and the loop goes on until the loss is
    // noticed. Only ErrorCode is caught, so an exception of another type escapes and fails the
    // test.
    while (code == 0 && std::chrono::steady_clock::now() < until) {
        try {
            client.wait_for_data();
        } catch (const ErrorCode& e) {
            code = e.get_error_code();
            message = e.what();
        }
    }
    EXPECT_EQ(code, ERR_NO_CONNECTION) << message;

    // The dropped endpoint is let go of: a disconnect holds and a publisher
    // back at the same address is reached again.
    EXPECT_NO_THROW(client.disconnect());
    publisher = std::make_unique<ZmqTestPublisher>(port, 17);
    // connect does nothing for an endpoint the client still holds, so the heartbeat subscription
    // reaching the new publisher shows that a real connection was made.
    client.connect("127.0.0.1", port);
    EXPECT_TRUE(publisher->wait_for_subscription("* "));
}

}  // namespace
