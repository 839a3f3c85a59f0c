/*
 * Carries out synchronous calls over a ZeroMQ REQ socket: a request goes out as a header frame and
 * a value frame, and the reply comes back in the same form. connect() comes first, then
 * send_request() and receive_reply() in turn, since a REQ socket by default refuses a second
 * request while a reply is outstanding. After a time-out, reconnect() provides a fresh socket that
 * can send again. An empty endpoint_ means that there is no connection to leave.
 */
#include "varim/transport/zmq_sync_client.h"

#include <unistd.h>

#include "tovik/span.h"
#include "tovik/string_utils.h"
#include "varim/structured/deserializer.h"
#include "varim/structured/value_message.h"
#include "varim/transport/zmq_writer.h"
#include "varim/values/eq_adr.h"
#include "varim/values/eq_data.h"
#include "varim/values/eq_errors.h"

namespace varim {

namespace {

// A view without ownership: the frame must outlive it and must not be moved meanwhile.
tovik::span<char> bytes_of(zmq::message_t& frame) {
    return tovik::span<char>(static_cast<char*>(frame.data()), frame.size());
}

}  // namespace

ZmqSyncClient::ZmqSyncClient() : ZmqSocket(zmq::socket_type::req) {
    // libzmq applies the limit to connections made afterwards, so it is set before any connect,
    // and again on the socket that disconnect() makes.
    socket_.set(zmq::sockopt::maxmsgsize, max_message_size);
}

ZmqSyncClient::~ZmqSyncClient() = default;

void ZmqSyncClient::connect(tovik::string_view host, std::uint16_t port) {
    if (!socket_) throw ErrorCode("ZeroMQ: Socket is closed", ERR_ZMQ_ERROR);
    if (port == 0) throw ErrorCode("ZmqSyncClient: Invalid port 0", ERR_ILLEGAL_PARAMETER);
    check_hostname(host);

    std::string endpoint = tovik::cat({"tcp://", host, ":", port});
    if (endpoint == endpoint_) return;
    // disconnect() clears host_ and port_, so the new values are stored only after it. For the
    // same reason `host` must not be a view into host_.
    if (!endpoint_.empty()) disconnect();

    host_.assign(host.data(), host.size());
    port_ = port;
    try {
        socket_.connect(endpoint);
        socket_.set(zmq::sockopt::linger, 0);
        socket_.set(zmq::sockopt::rcvtimeo, static_cast<int>(frame_receive_timeout.count()));
    } catch (const zmq::error_t& e) {
        throw ErrorCode(tovik::cat({"ZeroMQ: Cannot connect to ", endpoint, ": ", e.what()}), ERR_ZMQ_ERROR);
    }
    // Set last: after a failed connect it is still empty, so the next call for the same endpoint
    // tries again instead of returning early.
    endpoint_ = std::move(endpoint);
}

void ZmqSyncClient::disconnect() {
    if (endpoint_.empty()) return;
    // The new socket is made ready before the old one is touched: if that throws, the client keeps
    // its socket, endpoint, host and port.
    zmq::socket_t fresh;
    try {
        fresh = zmq::socket_t(*context_, zmq::socket_type::req);
        fresh.set(zmq::sockopt::maxmsgsize, max_message_size);
    } catch (const zmq::error_t& e) {
        throw ErrorCode(tovik::cat("Cannot create ZeroMQ socket: ", e.what()), ERR_ZMQ_ERROR);
    }
    // The old socket has linger 0: an unsent request and a late reply go
    // with it.
    socket_ = std::move(fresh);
    endpoint_.clear();
    host_.clear();
    port_ = 0;
}

void ZmqSyncClient::reconnect() {
    // Copies, because disconnect() clears both members. After an earlier disconnect() the stored
    // port is 0, and connect() throws.
    const std::string host = host_;
    const std::uint16_t port = port_;
    disconnect();
    connect(host, port);
}

void ZmqSyncClient::send_request(ZmqTransactionType type, const EqAdr& address, const EqData& data,
                                 tovik::string_view server) {
    const auto type_number = static_cast<std::uint16_t>(type);
    if (type_number > 3)
        throw ErrorCode(tovik::cat("send_request: Invalid transaction type ", type_number),
                        ERR_ILLEGAL_PARAMETER);

    ZmqMessageHeader header;
    header.type = type;
    header.uid = static_cast<std::uint32_t>(getuid());
    header.gid = static_cast<std::uint32_t>(getgid());
    header.address = address.show_adr();
    header.server.assign(server.data(), server.size());

    ZmqFrames frames;
    frames.push_back(writer_.frame(header));
    frames.push_back(writer_.frame(data));
    // Only queues the message, so returning normally does not mean that the server has it.
    send(frames);
}

void ZmqSyncClient::receive_reply(EqData& reply, void (*arriving)(void*), void* context) {
    reply.init();
    zmq::pollitem_t item{socket_.handle(), 0, ZMQ_POLLIN, 0};
    // timeout_ limits the wait for the reply to arrive; the frames are then received under
    // rcvtimeo. `arriving` is called between the two, and not at all after a time-out.
    const int ready = zmq::poll(&item, 1, timeout_);
    if (ready == 0 || item.revents != ZMQ_POLLIN)
        throw ErrorCode("ZeroMQ: Timeout while receiving synchronous reply", ERR_CONNECTION_TIMEOUT);
    if (arriving != nullptr) arriving(context);
    // A reply has two frames; more are dropped as they come, never kept.
    std::size_t dropped = 0;
    // A reply of five frames gives two kept and 3 dropped, and the error names 5. A single frame
    // passes this check and is refused by decode_reply().
    ZmqFrames frames = receive_multi_part_message(2, &dropped);
    if (dropped != 0)
        throw ErrorCode(
            tovik::cat({"ZeroMQ: Synchronous reply has ", frames.size() + dropped, " frames, expected 2"}),
            ERR_ZMQ_ERROR);
    decode_reply(frames, reply);
}

EqData ZmqSyncClient::receive_reply() {
    EqData reply;
    receive_reply(reply);
    return reply;
}

EqData ZmqSyncClient::decode_reply(ZmqFrames& frames) {
    EqData reply;
    decode_reply(frames, reply);
    return reply;
}

void ZmqSyncClient::decode_reply(ZmqFrames& frames, EqData& reply) {
    reply.init();
    if (frames.size() != 2)
        throw ErrorCode(tovik::cat({"ZeroMQ: Synchronous reply has ", frames.size(), " frames, expected 2"}),
                        ERR_ZMQ_ERROR);
    Deserializer reader(bytes_of(frames[0]));
    const ZmqMessageHeader header = reader.read(Type<ZmqMessageHeader>{});
    if (header.type != ZmqTransactionType::reply)
        throw ErrorCode(
            tovik::cat({"ZeroMQ: Synchronous reply has transaction type ", static_cast<unsigned>(header.type),
                        ", expected ", static_cast<unsigned>(ZmqTransactionType::reply)}),
            ERR_ZMQ_ERROR);
    // The value frame moves into the reply's keeping: large images and
    // arrays are read where they arrived.
    auto frame = std::make_shared<zmq::message_t>(std::move(frames[1]));
    // Taken from the message in its final place: libzmq stores small messages inside the message
    // object, so a pointer obtained before the move could be stale. The shared pointer goes to
    // read() with the view, since the bytes last only as long as the message.
    const tovik::span<char> bytes(static_cast<char*>(frame->data()), frame->size());
    reader.reset(bytes, {});
    read(reader, reply, std::move(frame), bytes);
}

}  // namespace varim
