// The message-queue socket base: binding, host-name checks, whole-message
// transfers, waiting for input and the frames of a publication.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "tests/transport/transport_support.h"
#include "tovik/span.h"
#include "tovik/string_utils.h"
#include "varim/structured/deserializer.h"
#include "varim/structured/zmq_message.h"
#include "varim/transport/zmq_socket.h"
#include "varim/values/eq_adr.h"
#include "varim/values/eq_data.h"
#include "varim/values/eq_errors.h"

using namespace varim;
using namespace varim::test;
using namespace std::chrono_literals;

namespace {

// Two connected pair sockets.
struct Pair {
    ZmqSocket server{zmq::socket_type::pair};
    ZmqSocket client{zmq::socket_type::pair};
    Pair() {
        // The server has to bind first, because the client's address is built from the port that
        // bind() picked.
        const auto port = server.bind();
        client.socket().connect(tovik::cat("tcp://127.0.0.1:", port));
        // With linger 0 a closing client drops what it could not send, so a failed test does not
        // hang while the context shuts down.
        client.socket().set(zmq::sockopt::linger, 0);
    }
};

ZmqFrames frames_of(std::initializer_list<std::string> texts) {
    ZmqFrames frames;
    // The length is passed along, so a zero byte inside a text would survive and no terminating
    // zero is added.
    for (const auto& text : texts) frames.emplace_back(text.data(), text.size());
    return frames;
}

TEST(ZmqSocket, BindTakesAFreePortWhenNoneOrABusyOneIsGiven) {
    ZmqSocket first(zmq::socket_type::rep);
    const auto port = first.bind();
    EXPECT_NE(port, 0);
    EXPECT_EQ(first.port(), port);
    // Asks libzmq itself where it is bound, so a port that was only remembered, not used, would
    // show.
    EXPECT_THAT(first.socket().get(zmq::sockopt::last_endpoint), ::testing::EndsWith(tovik::cat(":", port)));

    ZmqSocket second(zmq::socket_type::rep);
    // `first` is still alive and holds its port, which is what makes this request collide.
    const auto other = second.bind(port);
    EXPECT_NE(other, port) << "the port is taken, another one is chosen";
    EXPECT_EQ(second.port(), other);

    ZmqSocket third(zmq::socket_type::rep);
    // An explicit 0 is an error, while leaving the argument out asks for a free port.
    EXPECT_EQ(error_of([&] { third.bind(std::uint16_t{0}); }),
              std::make_pair(5, std::string("ZmqSyncServer: Invalid port 0")));

    third.socket().close();
    EXPECT_EQ(error_of([&] { third.bind(); }),
              std::make_pair(125, std::string("ZeroMQ: Cannot bind to port, socket not initialized")));
}

TEST(ZmqSocket, BindsTheGivenPortWhenItIsFree) {
    std::uint16_t free_port;
    {
        // The probe must be gone before its port is asked for again; while it lived, bind() would
        // pick another port, as in the test above.
        ZmqSocket probe(zmq::socket_type::rep);
        free_port = probe.bind();
    }
    ZmqSocket socket(zmq::socket_type::rep);
    EXPECT_EQ(socket.bind(free_port), free_port);
}

TEST(ZmqSocket, ChecksHostNames) {
    // "::1" has colons but no port, so a colon alone must not lead to a refusal. The last name has
    // bytes above 0x7F, which must not count as control characters.
    for (const char* good : {"localhost", "10.0.0.1", "server.example.org", "::1", "h\xc3\xb6st"})
        EXPECT_NO_THROW(ZmqSocket::check_hostname(good)) << good;

    // Digits after a single colon are reported as a port suffix, other text there as an illegal
    // name. The tab case shows that the message quotes the host with the character escaped.
    const struct {
        std::string host;
        std::string message;
    } bad[] = {
        {"", "Host name may not be empty"},
        {"my host", "Host name may not contain whitespace or control characters: \"my host\""},
        {"my\thost", "Host name may not contain whitespace or control characters: \"my\\thost\""},
        {"host:8080", "Host name may not contain a port suffix: \"host:8080\""},
        {"host:port", "Illegal host name: \"host:port\""},
    };
    for (const auto& c : bad)
        EXPECT_EQ(error_of([&] { ZmqSocket::check_hostname(c.host); }), std::make_pair(5, c.message))
            << c.host;
}

TEST(ZmqSocket, SendsAndReceivesWholeMessages) {
    Pair pair;
    ZmqFrames frames = frames_of({"one", "two", "three"});
    pair.client.send(frames);
    // send() takes the frames out of the vector, so a caller who wants to send them again must
    // build them anew.
    EXPECT_EQ(frames.size(), 0u);

    ASSERT_TRUE(ZmqSocket::wait_for_input(pair.server, 30s));
    ZmqFrames received = pair.server.receive_multi_part_message();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].to_string(), "one");
    // more() is true when another frame of the same message follows: here for the first two of
    // three.
    EXPECT_TRUE(received[0].more());
    EXPECT_TRUE(received[1].more());
    EXPECT_FALSE(received[2].more());
    EXPECT_EQ(received[2].to_string(), "three");
    // A wait of 0 ms only polls; it would return true if the receive had left a frame behind.
    EXPECT_FALSE(ZmqSocket::wait_for_input(pair.server, 0ms));
}

TEST(ZmqSocket, FailedSendLeavesNoFrames) {
    // A push socket without any peer cannot queue the message.
    ZmqSocket lonely(zmq::socket_type::push);
    ZmqFrames frames = frames_of({"a", "b"});
    EXPECT_EQ(error_of([&] { lonely.send(frames); }),
              std::make_pair(126, tovik::cat("Cannot send ZeroMQ message (errno ", EAGAIN, ")")));
    // The frames are dropped on failure too, so the vector never holds the unsent rest of a
    // message.
    EXPECT_EQ(frames.size(), 0u);
}

TEST(ZmqSocket, ReceiveTimesOutWithItsErrno) {
    Pair pair;
    // In milliseconds. Without it the receive would block, since the client sends nothing.
    pair.server.socket().set(zmq::sockopt::rcvtimeo, 50);
    EXPECT_EQ(error_of([&] { pair.server.receive_frame(); }),
              std::make_pair(127, tovik::cat("Cannot receive ZeroMQ message (errno ", EAGAIN, ")")));
}

TEST(ZmqSocket, WaitsForInputOnTwoSockets) {
    Pair quiet, busy;
    ZmqFrames frames = frames_of({"x"});
    busy.client.send(frames);
    // The results follow the order of the arguments: only the second pair was sent something.
    const auto ready = ZmqSocket::wait_for_input(quiet.server, busy.server, 30s);
    EXPECT_FALSE(ready.first);
    EXPECT_TRUE(ready.second);
}

TEST(ZmqSocket, PacksAPublicationIntoThreeFrames) {
    ZmqFrames frames = ZmqSocket::pack_publication_data(EqAdr("F/D/L/P"), EqData());
    ASSERT_EQ(frames.size(), 3u);
    // Seven characters and a terminating zero; the explicit 8 keeps std::string from stopping at
    // that zero.
    EXPECT_EQ(frames[0].to_string(), std::string("F/D/L/P\0", 8));

    Deserializer reader(tovik::span<char>(static_cast<char*>(frames[1].data()), frames[1].size()));
    const ZmqMessageHeader header = reader.read(Type<ZmqMessageHeader>{});
    EXPECT_EQ(header.type, ZmqTransactionType::publish);
    EXPECT_EQ(header.uid, getuid());
    EXPECT_EQ(header.gid, getgid());
    EXPECT_EQ(header.address, "F/D/L/P");
    EXPECT_EQ(header.server, "");
    // 56 bytes of value header and one byte for the empty payload.
    EXPECT_EQ(frames[2].size(), 57u) << "a NULL value frame, from offset 0 of its own frame";

    // The third part of the address is empty, which is enough to refuse the publication.
    EXPECT_EQ(error_of([] { ZmqSocket::pack_publication_data(EqAdr("F/D//P"), EqData()); }),
              std::make_pair(1007, std::string("Cannot publish with incomplete address (F/D//P)")));
}

TEST(ZmqSocket, SocketsShareTheProcessContext) {
    auto own = std::make_shared<zmq::context_t>();
    set_zmq_context(own);
    EXPECT_EQ(get_zmq_context(), own);
    own.reset();
    // Gone with its owner: a context of its own is made on demand.
    const auto standalone = get_zmq_context();
    ASSERT_NE(standalone, nullptr);
    // As long as someone holds the context made on demand, later calls must return the same one,
    // or sockets would end up in separate contexts.
    EXPECT_EQ(get_zmq_context(), standalone);
}

}  // namespace
