#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tovik/optional"
#include "tovik/string_view.h"
#include "varim/transport/zmq_socket.h"

namespace varim {

class EqData;

// Receives what one server publishes on its subscription port: keeps the
// subscribed topics across connections, tells heartbeats from
// publications and unpacks publications into values.
class ZmqAsyncClient : public ZmqSocket {
public:
    // What receive_data() got.
    enum ReceiveResult : int { publication = 0, heartbeat = 1, new_heartbeat = 2 };

    static constexpr std::chrono::milliseconds data_wait{200};
    static constexpr std::chrono::milliseconds frame_receive_timeout{400};

    ZmqAsyncClient();
    ~ZmqAsyncClient() override;

    // Connects to tcp://host:port and subscribes the heartbeat and every
    // listed topic. `connected`, when given, receives 1 when a new
    // connection was made and 0 otherwise.
    void connect(tovik::string_view host, std::uint16_t port, int* connected = nullptr);
    // Leaves the current endpoint; host, port and topics stay.
    void disconnect();

    void subscribe(tovik::string_view topic);
    void unsubscribe(tovik::string_view topic);
    // Forgets the topic list; the socket's subscriptions stay.
    void clear_subscriptions() noexcept { topics_.clear(); }

    static bool is_heartbeat(tovik::string_view frame) noexcept;
    // The number of a heartbeat frame ("* " and a signed decimal number);
    // nothing when the frame is not exactly that.
    static tovik::optional<std::int64_t> parse_heartbeat(tovik::string_view frame) noexcept;

    // True when data is waiting, after at most 200 ms. Also watches the
    // connection: libzmq drops a connection that carried a frame above the
    // size limit and, as for any protocol error, never connects it again.
    // A connection lost without libzmq starting to reconnect within
    // reconnect_wait is made afresh here, with every topic.
    bool wait_for_data();
    // The number of connection losses seen since the last call.
    int take_connection_losses() noexcept;

    static constexpr std::chrono::milliseconds reconnect_wait{300};

    // Receives one message: a heartbeat (result heartbeat or new_heartbeat,
    // `out` emptied) or a publication (result publication, its value in
    // `out`). `topic` receives the first frame's bytes either way.
    int receive_data(EqData& out, std::string& topic);

    std::int64_t heartbeat_number() const noexcept { return heartbeat_number_; }
    const std::string& host() const noexcept { return host_; }
    const std::string& endpoint() const noexcept { return endpoint_; }
    const std::vector<std::string>& topics() const noexcept { return topics_; }

private:
    int receive_message(EqData& out, std::string& topic);
    void discard_rest_of_message() noexcept;
    void read_connection_events();

    // Pair socket receiving the subscription socket's connection events.
    zmq::socket_t monitor_;
    int losses_ = 0;
    // Set by a lost connection, cleared once libzmq reconnects or retries.
    tovik::optional<std::chrono::steady_clock::time_point> lost_at_;
    std::int64_t heartbeat_number_ = 0;
    std::string host_;
    std::string endpoint_;
    std::vector<std::string> topics_;
    // What the socket itself subscribes (libzmq counts each setting and
    // hands every new connection all of them): the listed topics and those
    // that clear_subscriptions() took off the list.
    std::vector<std::string> socket_topics_;
    bool heartbeat_subscribed_ = false;
};

}  // namespace varim
