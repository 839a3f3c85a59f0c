#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <zmq.hpp>

#include "tovik/optional"
#include "tovik/small_vector.h"
#include "tovik/string_view.h"

namespace varim {

class EqAdr;
class EqData;

// One multi-part message: its frames in order. Frames are moved, never
// copied; the vector closes whatever frames it still holds.
using ZmqFrames = tovik::SmallVector<zmq::message_t, 4>;

// The process's message-queue context. Every socket of the library is made
// on it and holds a reference, so the context outlives its last socket.
// The process-wide client state makes the context and hands it in with
// set_zmq_context(); a program or test that uses the transport without
// that state gets a context made on first use, which lives as long as
// someone holds it.
std::shared_ptr<zmq::context_t> get_zmq_context();

// Makes `context` the one that get_zmq_context() hands out while it lives.
// Only a weak reference is kept: the caller stays the owner.
void set_zmq_context(const std::shared_ptr<zmq::context_t>& context);

// The topic of an address's publications: facility/device/location/property
// followed by one zero byte, which belongs to the topic. Under the prefix
// matching of subscriptions the zero byte makes a subscription match this
// address only.
std::string make_zmq_topic(const EqAdr& address);

// Base of the message-queue clients: one socket on the process's context
// with the transfers and checks that the clients share.
class ZmqSocket {
public:
    // A topic that begins with this is a publisher's heartbeat frame.
    static constexpr tovik::string_view heartbeat_prefix{"* ", 2};

    // The largest frame a receiving socket accepts: the largest value the
    // value model holds (a 32 MiB image, byte array or structure) with room
    // for the frame's headers and texts. libzmq drops a connection that
    // announces a larger frame before it allocates anything for it.
    static constexpr std::int64_t max_message_size = 0x2000000 + 0x10000;

    // Creates a socket of the given type; throws zmq::error_t when libzmq
    // cannot.
    explicit ZmqSocket(zmq::socket_type type);
    virtual ~ZmqSocket();

    ZmqSocket(const ZmqSocket&) = delete;
    ZmqSocket& operator=(const ZmqSocket&) = delete;

    // Binds to a local TCP port and returns it. Without a port, or when the
    // given one is in use, libzmq picks a free one.
    std::uint16_t bind(tovik::optional<std::uint16_t> port = tovik::nullopt);

    // Throws ErrorCode 5 unless `host` is a plain host name or address of
    // at most 253 characters.
    static void check_hostname(tovik::string_view host);

    // Sends all frames as one message without blocking. The vector is empty
    // afterwards, also when the send failed.
    void send(ZmqFrames& frames);

    // One frame, waiting at most the socket's receive time-out.
    zmq::message_t receive_frame();

    // All frames of one message, or the first `max_frames` of them: the rest
    // are received and dropped one by one, and their number is added to
    // `dropped` when given.
    ZmqFrames receive_multi_part_message(std::size_t max_frames = static_cast<std::size_t>(-1), std::size_t* dropped = nullptr);

    // True when the socket became readable within the time-out.
    static bool wait_for_input(ZmqSocket& socket, std::chrono::milliseconds timeout);
    // Polls both sockets at once; one flag per socket.
    static std::pair<bool, bool> wait_for_input(ZmqSocket& first, ZmqSocket& second,
                                                std::chrono::milliseconds timeout);

    // The three frames of one publication: topic, header and value.
    static ZmqFrames pack_publication_data(const EqAdr& address, const EqData& data);

    std::uint16_t port() const noexcept { return port_; }
    zmq::socket_t& socket() noexcept { return socket_; }

protected:
    // Declared before the socket: the socket is closed before the context
    // reference is dropped.
    std::shared_ptr<zmq::context_t> context_;
    zmq::socket_t socket_;
    std::uint16_t port_ = 0;
};

}  // namespace varim
