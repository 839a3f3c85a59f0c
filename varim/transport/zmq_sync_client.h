#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tovik/string_view.h"
#include "varim/structured/zmq_message.h"
#include "varim/transport/zmq_socket.h"
#include "varim/transport/zmq_writer.h"

namespace varim {

class EqAdr;
class EqData;

// The get, set and names calls of one server over the message queue: a
// request socket, so requests and replies strictly alternate and a reply
// is matched to its request by that alone.
class ZmqSyncClient : public ZmqSocket {
public:
    ZmqSyncClient();
    ~ZmqSyncClient() override;

    // Connects to tcp://host:port; connecting to the current endpoint again
    // changes nothing, another endpoint replaces the current connection.
    void connect(tovik::string_view host, std::uint16_t port);
    // Drops the connection together with any request still waiting for its
    // reply, by replacing the socket.
    void disconnect();
    // Connects again to the endpoint of the current connection.
    void reconnect();

    // Sends one request: the header and the input value as two frames.
    void send_request(ZmqTransactionType type, const EqAdr& address, const EqData& data,
                      tovik::string_view server);
    // Waits at most the time-out for the reply and reads its value into
    // `reply`, whose payload buffer is reused (left cleared on failure).
    // `arriving`, when given, is called with `context` as soon as the reply
    // is there, before it is read.
    void receive_reply(EqData& reply, void (*arriving)(void*) = nullptr, void* context = nullptr);
    EqData receive_reply();

    // The reply's value from the frames of a whole reply message; checks the
    // frame count and the transaction type. The value frame is taken over:
    // an image's pixels and the elements of byte and number arrays stay in
    // it, kept alive by the value.
    static void decode_reply(ZmqFrames& frames, EqData& reply);
    static EqData decode_reply(ZmqFrames& frames);

    void set_timeout(std::chrono::milliseconds timeout) noexcept { timeout_ = timeout; }
    std::chrono::milliseconds get_timeout() const noexcept { return timeout_; }

    const std::string& endpoint() const noexcept { return endpoint_; }
    const std::string& host() const noexcept { return host_; }

    // Every frame receive waits at most this long once the reply is there.
    static constexpr std::chrono::milliseconds frame_receive_timeout{400};

private:
    std::string endpoint_;
    std::string host_;
    std::chrono::milliseconds timeout_{400};
    FrameWriter writer_;
};

}  // namespace varim
