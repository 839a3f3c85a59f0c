/*
 * Holds the process's ZeroMQ context and the socket operations that the request and subscription
 * clients are built on. A socket takes its context from get_zmq_context() when constructed, which
 * prefers an installed context to a standalone one made on demand; both are remembered by weak
 * reference under one mutex. Outgoing messages are built as a vector of frames, which send() hands
 * to libzmq and empties. Incoming ones are read frame by frame, with the rcvmore option telling
 * whether the message goes on.
 */
#include "varim/transport/zmq_socket.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <vector>

#include "tovik/final_action.h"
#include "tovik/string_utils.h"
#include "varim/structured/zmq_message.h"
#include "varim/transport/zmq_writer.h"
#include "varim/values/eq_adr.h"
#include "varim/values/eq_data.h"
#include "varim/values/eq_errors.h"
#include "varim/values/utils.h"

namespace varim {

namespace {

// Guards both weak pointers, so that two threads asking at once cannot each make a context.
std::mutex context_mutex;
std::weak_ptr<zmq::context_t> installed_context;
std::weak_ptr<zmq::context_t> standalone_context;

// "123" -> 123; anything but 1 to 65535 written with digits only -> nothing.
tovik::optional<std::uint16_t> parse_port(tovik::string_view text) {
    // At most five characters keep the value below 100000, far from overflow, and leave the rest
    // to the range check: "65536" has five digits but gives nothing. Leading zeros pass, so
    // "00080" gives 80.
    if (text.empty() || text.size() > 5) return tovik::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return tovik::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return tovik::nullopt;
    return static_cast<std::uint16_t>(value);
}

zmq::message_t frame_from(const std::vector<char>& bytes) {
    return zmq::message_t(bytes.data(), bytes.size());
}

}  // namespace

std::shared_ptr<zmq::context_t> get_zmq_context() {
    std::lock_guard<std::mutex> lock(context_mutex);
    // lock() yields null once the last owner is gone, so an expired context falls through to the
    // next choice and in the end to a new one. An installed context wins even while a standalone
    // one lives; sockets already made on the standalone one stay there.
    if (auto context = installed_context.lock()) return context;
    if (auto context = standalone_context.lock()) return context;
    auto context = std::make_shared<zmq::context_t>();
    standalone_context = context;
    return context;
}

void set_zmq_context(const std::shared_ptr<zmq::context_t>& context) {
    std::lock_guard<std::mutex> lock(context_mutex);
    installed_context = context;
}

std::string make_zmq_topic(const EqAdr& address) {
    // The zero byte needs its length given: a view made from the bare literal would end at that
    // byte and come out empty. Parts F, D, L and P give "F/D/L/P" and the zero byte, 8 bytes in
    // all.
    return tovik::cat({address.facility(), "/", address.device(), "/", address.location(), "/",
                       address.property(), tovik::string_view("\0", 1)});
}

// Relies on context_ being declared before socket_: members are initialized in that order, and the
// socket is made from *context_.
ZmqSocket::ZmqSocket(zmq::socket_type type) : context_(get_zmq_context()), socket_(*context_, type) {}

ZmqSocket::~ZmqSocket() = default;

std::uint16_t ZmqSocket::bind(tovik::optional<std::uint16_t> port) {
    if (!socket_) throw ErrorCode("ZeroMQ: Cannot bind to port, socket not initialized", ERR_ZMQ_ERROR);
    if (port && *port == 0) throw ErrorCode("ZmqSyncServer: Invalid port 0", ERR_ILLEGAL_PARAMETER);

    socket_.set(zmq::sockopt::linger, 0);

    if (port) {
        const std::string endpoint = tovik::cat("tcp://*:", *port);
        // Calls the C function because a port in use is no failure here: EADDRINUSE falls through
        // to the wildcard bind below, while other errors throw. Callers must therefore go by the
        // returned port, not the one they asked for.
        if (zmq_bind(socket_.handle(), endpoint.c_str()) == 0) {
            port_ = *port;
            return port_;
        }
        const int error = zmq_errno();
        if (error != EADDRINUSE)
            throw ErrorCode(tovik::cat({"ZeroMQ: Failed to bind to port ", *port, ": ", zmq_strerror(error)}),
                            ERR_ZMQ_ERROR);
    }

    socket_.bind("tcp://*:*");
    const std::string endpoint = socket_.get(zmq::sockopt::last_endpoint, 1024);
    const auto colon = endpoint.rfind(':');
    tovik::optional<std::uint16_t> bound;
    if (colon != std::string::npos) bound = parse_port(tovik::string_view(endpoint).substr(colon + 1));
    if (!bound)
        throw ErrorCode(tovik::cat({"ZeroMQ: Unable to parse endpoint \"", endpoint, "\""}), ERR_ZMQ_ERROR);
    port_ = *bound;
    return port_;
}

void ZmqSocket::check_hostname(tovik::string_view host) {
    if (host.empty()) throw ErrorCode("Host name may not be empty", ERR_ILLEGAL_PARAMETER);
    // No name can be longer; libzmq would only fail to resolve it later,
    // leaving each call to run into its time-out.
    constexpr std::size_t max_host_length = 253;
    if (host.size() > max_host_length)
        throw ErrorCode(tovik::cat({"Host name too long: ", host.size(), " characters"}), ERR_ILLEGAL_PARAMETER);

    // The cast matters where char is signed: bytes from 128 up would be negative there and count
    // as control characters. 32 is the blank itself.
    const bool has_blank_or_control =
        std::any_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) <= 32; });
    if (has_blank_or_control)
        throw ErrorCode(tovik::cat({"Host name may not contain whitespace or control characters: \"",
                                    tovik::escape(host), "\""}),
                        ERR_ILLEGAL_PARAMETER);

    const auto parsed = parse_hostname_and_number(host);
    if (parsed.number)
        throw ErrorCode(tovik::cat({"Host name may not contain a port suffix: \"", host, "\""}),
                        ERR_ILLEGAL_PARAMETER);
    if (parsed.hostname.empty())
        throw ErrorCode(tovik::cat({"Illegal host name: \"", host, "\""}), ERR_ILLEGAL_PARAMETER);
}

void ZmqSocket::send(ZmqFrames& frames) {
    // Runs on every way out, so frames left over from a failed send are released too.
    auto empty_frames = tovik::FinalAction([&frames]() noexcept { frames.clear(); });
    const auto count = frames.size();
    for (ZmqFrames::size_type i = 0; i < count; ++i) {
        // ZMQ_SNDMORE joins the frames into one message: of three frames, 0 and 1 carry it and 2
        // ends the message. With ZMQ_DONTWAIT, a message that cannot be queued now gives EAGAIN
        // instead of blocking.
        const int flags = ZMQ_DONTWAIT | (i + 1 < count ? ZMQ_SNDMORE : 0);
        if (zmq_msg_send(frames[i].handle(), socket_.handle(), flags) >= 0) continue;
        const int error = zmq_errno();
        if (error == EAGAIN)
            throw ErrorCode(tovik::cat({"Cannot send ZeroMQ message (errno ", error, ")"}),
                            ERR_ZMQ_SEND_ERROR);
        throw ErrorCode(zmq_strerror(error), ERR_ZMQ_SEND_ERROR);
    }
}

zmq::message_t ZmqSocket::receive_frame() {
    zmq::message_t frame;
    // Flag 0 leaves the wait to the socket's rcvtimeo; when that runs out, libzmq reports EAGAIN,
    // whose number ends up in the error text. Where no rcvtimeo was set, libzmq waits without
    // limit.
    if (zmq_msg_recv(frame.handle(), socket_.handle(), 0) < 0) {
        const int error = zmq_errno();
        throw ErrorCode(tovik::cat({"Cannot receive ZeroMQ message (errno ", error, ")"}),
                        ERR_ZMQ_RECEIVE_ERROR);
    }
    return frame;
}

ZmqFrames ZmqSocket::receive_multi_part_message(std::size_t max_frames, std::size_t* dropped) {
    ZmqFrames frames;
    // The test comes last because rcvmore describes the frame just received. Surplus frames must
    // be received as well, or they would be taken for the start of the next message. With
    // max_frames 2 and five frames, two are returned and 3 is added to `dropped`, which the caller
    // must have initialized.
    do {
        if (frames.size() < max_frames) {
            frames.push_back(receive_frame());
        } else {
            zmq::message_t surplus = receive_frame();
            if (dropped) ++*dropped;
        }
    } while (socket_.get(zmq::sockopt::rcvmore));
    return frames;
}

bool ZmqSocket::wait_for_input(ZmqSocket& socket, std::chrono::milliseconds timeout) {
    zmq::pollitem_t item{socket.socket_.handle(), 0, ZMQ_POLLIN, 0};
    zmq::poll(&item, 1, timeout);
    return (item.revents & ZMQ_POLLIN) != 0;
}

std::pair<bool, bool> ZmqSocket::wait_for_input(ZmqSocket& first, ZmqSocket& second,
                                                std::chrono::milliseconds timeout) {
    std::array<zmq::pollitem_t, 2> items{
        {{first.socket_.handle(), 0, ZMQ_POLLIN, 0}, {second.socket_.handle(), 0, ZMQ_POLLIN, 0}}};
    // Returns as soon as either socket is readable; after a time-out both flags are false.
    zmq::poll(items.data(), items.size(), timeout);
    return {(items[0].revents & ZMQ_POLLIN) != 0, (items[1].revents & ZMQ_POLLIN) != 0};
}

ZmqFrames ZmqSocket::pack_publication_data(const EqAdr& address, const EqData& data) {
    const tovik::string_view facility = address.facility(), device = address.device(),
                             location = address.location(), property = address.property();
    if (facility.empty() || device.empty() || location.empty() || property.empty())
        throw ErrorCode(tovik::cat({"Cannot publish with incomplete address (", address.show_adr(), ")"}),
                        ERR_ILLEGAL_ADDRESS);

    ZmqMessageHeader header;
    header.type = ZmqTransactionType::publish;
    header.uid = static_cast<std::uint32_t>(getuid());
    header.gid = static_cast<std::uint32_t>(getgid());
    header.address = address.show_adr();

    std::vector<char> buffer;
    // Room for the larger of the two, since header and value are written into the same buffer one
    // after the other.
    buffer.reserve(static_cast<std::size_t>(std::max(frame_size(header), frame_size(data))));

    ZmqFrames frames;
    const std::string topic = make_zmq_topic(address);
    frames.emplace_back(topic.data(), topic.size());
    write_frame(buffer, header);
    // The frame gets its own copy of the bytes, which is what allows the buffer to be used again
    // for the value.
    frames.push_back(frame_from(buffer));
    write_frame(buffer, data);
    frames.push_back(frame_from(buffer));
    return frames;
}

}  // namespace varim
