#include "varim/transport/zmq_async_client.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>

#include "tovik/span.h"
#include "tovik/string_utils.h"
#include "varim/structured/deserializer.h"
#include "varim/structured/value_message.h"
#include "varim/structured/zmq_message.h"
#include "varim/transport/zmq_writer.h"
#include "varim/values/eq_data.h"
#include "varim/values/eq_errors.h"

namespace varim {

namespace {

tovik::span<char> bytes_of(zmq::message_t& frame) {
    return tovik::span<char>(static_cast<char*>(frame.data()), frame.size());
}

tovik::string_view text_of(const zmq::message_t& frame) {
    return tovik::string_view(static_cast<const char*>(frame.data()), frame.size());
}

}  // namespace

ZmqAsyncClient::ZmqAsyncClient() : ZmqSocket(zmq::socket_type::sub) {
    socket_.set(zmq::sockopt::maxmsgsize, max_message_size);
    static std::atomic<std::uint64_t> counter{0};
    const std::string endpoint = tovik::cat({"inproc://varim-subscription-events-", counter.fetch_add(1)});
    if (zmq_socket_monitor(socket_.handle(), endpoint.c_str(),
                           ZMQ_EVENT_CONNECTED | ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_CONNECT_RETRIED) != 0)
        throw zmq::error_t();
    monitor_ = zmq::socket_t(*context_, zmq::socket_type::pair);
    monitor_.set(zmq::sockopt::linger, 0);
    // libzmq sends the events from its I/O thread and waits while they
    // cannot be queued: the queue must never fill.
    monitor_.set(zmq::sockopt::rcvhwm, 0);
    monitor_.connect(endpoint);
}

ZmqAsyncClient::~ZmqAsyncClient() {
    // Stopped before the receiving end goes: an event sent with nobody to
    // take it would stall libzmq's I/O thread, and every socket with it.
    if (socket_) zmq_socket_monitor(socket_.handle(), nullptr, 0);
}

void ZmqAsyncClient::connect(tovik::string_view host, std::uint16_t port, int* connected) {
    if (connected) *connected = 0;
    if (!socket_) throw ErrorCode("ZeroMQ socket is not initialized", ERR_ZMQ_ERROR);
    if (port == 0) throw ErrorCode("ZmqAsyncClient: Invalid port 0", ERR_ILLEGAL_PARAMETER);
    check_hostname(host);

    host_.assign(host.data(), host.size());
    port_ = port;
    std::string endpoint = tovik::cat({"tcp://", host, ":", port});
    if (endpoint == endpoint_) return;
    if (!endpoint_.empty()) disconnect();

    bool joined = false;
    try {
        socket_.connect(endpoint);
        joined = true;
        socket_.set(zmq::sockopt::linger, 0);
        socket_.set(zmq::sockopt::rcvtimeo, static_cast<int>(frame_receive_timeout.count()));
        // The listed topics and the heartbeat are subscribed on the socket
        // already, and libzmq passes them to every new connection. Setting
        // them again would count them twice: an unsubscription would then
        // end only one of the two, and the publisher would go on sending.
        if (!heartbeat_subscribed_) {
            socket_.set(zmq::sockopt::subscribe, heartbeat_prefix);
            heartbeat_subscribed_ = true;
        }
    } catch (const zmq::error_t& e) {
        // The endpoint stays empty, so the socket must not stay connected
        // either: a retry would connect it a second time.
        if (joined) zmq_disconnect(socket_.handle(), endpoint.c_str());
        throw ErrorCode(tovik::cat({"ZMQ async client: Failed to connect to ", endpoint, ": ", e.what()}),
                        ERR_NO_CONNECTION);
    }
    heartbeat_number_ = 0;
    endpoint_ = std::move(endpoint);
    if (connected) *connected = 1;
}

void ZmqAsyncClient::disconnect() {
    if (endpoint_.empty()) return;
    // Let go of the endpoint even when libzmq refuses: one it dropped by
    // itself (it does not reconnect) is gone already, and kept here it
    // would make every later disconnect fail and block a connect to it.
    const std::string endpoint = std::move(endpoint_);
    endpoint_.clear();
    heartbeat_number_ = 0;
    try {
        socket_.disconnect(endpoint);
    } catch (const zmq::error_t& e) {
        throw ErrorCode(tovik::cat({"ZeroMQ async client: Failed to disconnect from ", endpoint, ": ", e.what()}),
                        ERR_NO_CONNECTION);
    }
}

void ZmqAsyncClient::subscribe(tovik::string_view topic) {
    if (is_heartbeat(topic))
        throw ErrorCode(
            tovik::cat({"ZMQ async client: Cannot subscribe to topic '", topic, "' because prefix '",
                        heartbeat_prefix, "' is reserved for the heartbeat"}),
            ERR_ILLEGAL_PARAMETER);
    if (std::find(topics_.begin(), topics_.end(), topic) != topics_.end()) return;
    if (std::find(socket_topics_.begin(), socket_topics_.end(), topic) == socket_topics_.end()) {
        try {
            socket_.set(zmq::sockopt::subscribe, topic);
        } catch (const zmq::error_t& e) {
            throw ErrorCode(
                tovik::cat({"ZMQ async client: Failed to subscribe to topic '", topic, "':", e.what()}),
                ERR_NO_SUBSCRIPTION);
        }
        socket_topics_.emplace_back(topic.data(), topic.size());
    }
    topics_.emplace_back(topic.data(), topic.size());
}

void ZmqAsyncClient::unsubscribe(tovik::string_view topic) {
    const auto listed = std::find(topics_.begin(), topics_.end(), topic);
    if (listed == topics_.end())
        throw ErrorCode(tovik::cat({"ZMQ async client: Cannot unsubscribe from topic '", topic,
                                    "' because it is not subscribed"}),
                        ERR_NO_SUBSCRIPTION);
    try {
        socket_.set(zmq::sockopt::unsubscribe, topic);
    } catch (const zmq::error_t& e) {
        throw ErrorCode(
            tovik::cat({"ZMQ async client: Cannot unsubscribe from topic '", topic, "': ", e.what()}),
            ERR_NO_SUBSCRIPTION);
    }
    topics_.erase(listed);
    socket_topics_.erase(std::find(socket_topics_.begin(), socket_topics_.end(), topic));
}

bool ZmqAsyncClient::is_heartbeat(tovik::string_view frame) noexcept {
    return frame.size() >= heartbeat_prefix.size() && frame.starts_with(heartbeat_prefix);
}

tovik::optional<std::int64_t> ZmqAsyncClient::parse_heartbeat(tovik::string_view frame) noexcept {
    if (!is_heartbeat(frame)) return tovik::nullopt;
    const tovik::string_view digits = frame.substr(heartbeat_prefix.size());
    // from_chars takes an optional minus sign and then at least one digit,
    // nothing else: no plus sign, no blanks.
    std::int64_t number = 0;
    const char* end = digits.data() + digits.size();
    const auto [stop, error] = std::from_chars(digits.data(), end, number);
    if (error != std::errc() || stop != end) return tovik::nullopt;
    return number;
}

bool ZmqAsyncClient::wait_for_data() {
    zmq::pollitem_t items[2] = {{socket_.handle(), 0, ZMQ_POLLIN, 0}, {monitor_.handle(), 0, ZMQ_POLLIN, 0}};
    const auto wait = lost_at_ ? std::min(data_wait, reconnect_wait) : data_wait;
    zmq::poll(items, 2, wait);
    if (items[1].revents & ZMQ_POLLIN) read_connection_events();
    if (lost_at_ && std::chrono::steady_clock::now() - *lost_at_ >= reconnect_wait && !host_.empty()) {
        lost_at_.reset();
        const std::string host = host_;
        disconnect();
        connect(host, port_);
    }
    return (items[0].revents & ZMQ_POLLIN) != 0;
}

int ZmqAsyncClient::take_connection_losses() noexcept {
    const int losses = losses_;
    losses_ = 0;
    return losses;
}

void ZmqAsyncClient::read_connection_events() {
    for (;;) {
        // Each event: a frame with its 16-bit number and a 32-bit value, then
        // a frame with the endpoint.
        zmq::message_t event;
        if (zmq_msg_recv(event.handle(), monitor_.handle(), ZMQ_DONTWAIT) < 0) return;
        std::uint16_t number = 0;
        if (event.size() >= sizeof number) std::memcpy(&number, event.data(), sizeof number);
        while (event.more()) {
            zmq::message_t rest;
            if (zmq_msg_recv(rest.handle(), monitor_.handle(), ZMQ_DONTWAIT) < 0) return;
            if (!rest.more()) break;
        }
        if (number == ZMQ_EVENT_DISCONNECTED) {
            ++losses_;
            lost_at_ = std::chrono::steady_clock::now();
        } else {
            lost_at_.reset();  // libzmq is reconnecting by itself
        }
    }
}

int ZmqAsyncClient::receive_data(EqData& out, std::string& topic) {
    // Frames left over from a broken or overlong message must not be taken
    // for the start of the next one.
    int result;
    try {
        result = receive_message(out, topic);
    } catch (...) {
        discard_rest_of_message();
        throw;
    }
    discard_rest_of_message();
    return result;
}

int ZmqAsyncClient::receive_message(EqData& out, std::string& topic) {
    topic.clear();
    zmq::message_t topic_frame = receive_frame();
    const tovik::string_view topic_text = text_of(topic_frame);
    topic.assign(topic_text.data(), topic_text.size());

    if (is_heartbeat(topic)) {
        out.init();
        const auto number = parse_heartbeat(topic);
        if (!number) throw ErrorCode(tovik::cat({"Invalid heartbeat frame: '", topic, "'"}), ERR_ZMQ_ERROR);
        if (heartbeat_number_ == 0) heartbeat_number_ = *number;
        return *number == heartbeat_number_ ? heartbeat : new_heartbeat;
    }

    if (!socket_.get(zmq::sockopt::rcvmore))
        throw ErrorCode("ZMQ async client: Frame missing after topic frame", ERR_ZMQ_ERROR);
    zmq::message_t header_frame = receive_frame();
    Deserializer reader(bytes_of(header_frame));
    const ZmqMessageHeader header = reader.read(Type<ZmqMessageHeader>{});
    if (header.type != ZmqTransactionType::publish)
        throw ErrorCode(
            tovik::cat({"ZMQ async client: Unexpected transaction type ", static_cast<unsigned>(header.type),
                        ", expected ", static_cast<unsigned>(ZmqTransactionType::publish), " (publish)"}),
            ERR_ZMQ_ERROR);

    if (!socket_.get(zmq::sockopt::rcvmore))
        throw ErrorCode("ZMQ async client: Frame missing after header frame", ERR_ZMQ_ERROR);
    zmq::message_t data_frame = receive_frame();
    reader.reset(bytes_of(data_frame), {});
    read(reader, out);
    return publication;
}

void ZmqAsyncClient::discard_rest_of_message() noexcept {
    // The frames of one message arrive together, so this never waits.
    try {
        while (socket_.get(zmq::sockopt::rcvmore)) {
            zmq::message_t frame;
            if (zmq_msg_recv(frame.handle(), socket_.handle(), ZMQ_DONTWAIT) < 0) break;
        }
    } catch (...) {
    }
}

}  // namespace varim
