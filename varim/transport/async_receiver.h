#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tovik/expected"
#include "tovik/optional"
#include "tovik/string_view.h"
#include "varim/naming/ens_info.h"
#include "varim/values/eq_adr.h"
#include "varim/values/eq_data.h"
#include "varim/values/eq_errors.h"

namespace varim {

class EqData;
class ZmqAsyncClient;

// What a subscription receiver needs to reach a message-queue server.
struct ZmqConnectionInfo {
    std::string host;
    std::string alias_name;  // the alias target; empty for no alias or no pattern
    std::uint16_t subscription_port = 0;
    std::uint16_t request_port = 0;
    bool is_alias = false;
};

// Delivers the publications of one message-queue server to the callbacks
// of their topics, on its own thread "clnt_recv". Subscriptions arrive as
// queued requests; silence is reported to every callback as error 117, and
// a server found through the name service is looked up again after a long
// silence and followed when it has moved.
class AsyncReceiver {
public:
    using Callback = std::function<void(EqData&)>;
    // Looks the server of an address up in the name service, as
    // eq_ens::ens_resolve does: 1 when the record describes the server.
    using ServerLookup = std::function<int(EqAdr&, ENSinfo&)>;

    struct Request {
        std::string topic;
        Callback callback;  // empty: unsubscribe
        std::promise<void> promise;
    };

    // How long the receiver waits; the defaults are the library's.
    struct Timing {
        // Silence longer than this is reported with error 117.
        std::chrono::microseconds silence{std::chrono::seconds(60)};
    };

    // Starts the thread. Without a lookup the server is never looked up again.
    AsyncReceiver(const EqAdr& address, ServerLookup lookup, ZmqConnectionInfo connection);
    AsyncReceiver(const EqAdr& address, ServerLookup lookup, ZmqConnectionInfo connection, Timing timing);
    ~AsyncReceiver();

    AsyncReceiver(const AsyncReceiver&) = delete;
    AsyncReceiver& operator=(const AsyncReceiver&) = delete;

    // Queues a subscription of the address (an empty callback ends it); the
    // future becomes ready when the receiver thread has carried it out, or
    // carries its failure.
    std::future<void> push_request(const EqAdr& address, Callback callback);

    // The topic of an address (see make_zmq_topic).
    static std::string topic_of(const EqAdr& address);

private:
    tovik::optional<Request> try_pop_request();
    void add_subscription(std::pair<std::string, Callback> subscription);
    void remove_subscription(const std::string& topic);
    std::string replace_location_in_topic_if_alias(tovik::string_view topic) const;
    void run_callback_for_topic(const std::string& topic, EqData& data);
    void run_all_callbacks(EqData& data);
    tovik::expected<ZmqConnectionInfo, eq_errors> resolve_address(const EqAdr& address);
    void resubscribe();
    void receiver_thread();
    void serve(Request& request);
    void receive_one_message();
    void report_silence_if_due();
    bool look_up_server_again();
    void restore_connection();
    static void call(const Callback& callback, EqData& data) noexcept;

    struct Subscription {
        Callback callback;
        std::string subscribed_topic;  // the topic the client subscribed for it
    };

    std::thread thread_;
    ServerLookup lookup_;
    std::unique_ptr<ZmqAsyncClient> client_;
    EqAdr address_;
    std::atomic<bool> stop_{false};
    ZmqConnectionInfo connection_;
    const Timing timing_;

    // Receiver thread only: callbacks under the topic they were registered
    // with, and for each subscribed topic the registered topics whose
    // publications arrive under it (they differ when the server is reached
    // through an alias).
    std::unordered_map<std::string, Subscription> callbacks_;
    std::unordered_map<std::string, std::vector<std::string>> routes_;
    std::exception_ptr client_error_;  // why there is no client, if there is none
    std::chrono::steady_clock::time_point last_data_;
    std::chrono::steady_clock::time_point last_message_;  // of any kind, heartbeats too
    int silent_periods_ = 0;
    // Every publication is read into this one value, so a large value
    // lands in memory the thread has touched already.
    EqData received_;

    std::mutex queue_mutex_;
    std::vector<Request> requests_;
};

}  // namespace varim
