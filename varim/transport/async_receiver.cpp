#include "varim/transport/async_receiver.h"

#include <algorithm>
#include <utility>

#include "tovik/string_utils.h"
#include "varim/transport/zmq_async_client.h"
#include "varim/transport/zmq_socket.h"
#include "varim/values/eq_data.h"
#include "varim/values/utils.h"

namespace varim {

class AsyncReceiver::State {
public:
    State(const EqAdr& address, ServerLookup lookup, ZmqConnectionInfo connection, Timing timing)
        : lookup_(std::move(lookup)), address_(address), connection_(std::move(connection)), timing_(timing) {
        callbacks_.max_load_factor(1.0f);
    }

    void receiver_thread();
    std::future<void> push_request(Request request);

    std::atomic<bool> stop{false};
    std::atomic<std::thread::id> thread_id{};

private:
    // Shared, so that a callback running while its subscription ends (from
    // inside the callback itself) stays alive until it returns.
    using SharedCallback = std::shared_ptr<const Callback>;
    struct Subscription {
        SharedCallback callback;
        std::string subscribed_topic;  // the topic the client subscribed for it
    };

    tovik::optional<Request> try_pop_request();
    void add_subscription(std::string topic, Callback callback);
    void remove_subscription(const std::string& topic);
    std::string replace_location_in_topic_if_alias(tovik::string_view topic) const;
    void run_callback_for_topic(const std::string& topic, EqData& data);
    void run_all_callbacks(EqData& data);
    tovik::expected<ZmqConnectionInfo, eq_errors> resolve_address(const EqAdr& address);
    void resubscribe();
    void serve(Request& request);
    void receive_one_message();
    void report_error(int code);
    void report_silence_if_due();
    bool look_up_server_again();
    void restore_connection();
    static void call(const Callback& callback, EqData& data) noexcept;

    ServerLookup lookup_;
    std::unique_ptr<ZmqAsyncClient> client_;
    EqAdr address_;
    ZmqConnectionInfo connection_;
    const Timing timing_;

    // Receiver thread only: callbacks under the topic they were registered
    // with, and for each subscribed topic the registered topics whose
    // publications arrive under it (they differ when the server is reached
    // through an alias).
    std::unordered_map<std::string, Subscription> callbacks_;
    std::unordered_map<std::string, std::vector<std::string>> routes_;
    std::vector<SharedCallback> calling_;  // reused by each delivery
    std::exception_ptr client_error_;      // why there is no client, if there is none
    std::chrono::steady_clock::time_point last_data_;
    std::chrono::steady_clock::time_point last_message_;  // of any kind, heartbeats too
    int silent_periods_ = 0;
    // Every publication is read into this one value, so a large value
    // lands in memory the thread has touched already.
    EqData received_;

    std::mutex queue_mutex_;
    std::vector<Request> requests_;
};

AsyncReceiver::AsyncReceiver(const EqAdr& address, ServerLookup lookup, ZmqConnectionInfo connection)
    : AsyncReceiver(address, std::move(lookup), std::move(connection), Timing()) {}

AsyncReceiver::AsyncReceiver(const EqAdr& address, ServerLookup lookup, ZmqConnectionInfo connection,
                             Timing timing)
    : state_(std::make_shared<State>(address, std::move(lookup), std::move(connection), timing)) {
    thread_ = std::thread([state = state_] { state->receiver_thread(); });
}

AsyncReceiver::~AsyncReceiver() {
    state_->stop.store(true);
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
        // Released by one of its own callbacks: the thread holds the state
        // and ends once the callback has returned.
        thread_.detach();
        return;
    }
    thread_.join();
}

std::string AsyncReceiver::topic_of(const EqAdr& address) {
    return make_zmq_topic(address);
}

std::future<void> AsyncReceiver::push_request(const EqAdr& address, Callback callback) {
    return state_->push_request(Request{topic_of(address), std::move(callback), std::promise<void>()});
}

std::future<void> AsyncReceiver::State::push_request(Request request) {
    std::future<void> future = request.promise.get_future();
    if (thread_id.load() == std::this_thread::get_id()) {
        // From a callback: the thread would serve the queue only after the
        // callback returned, which may be waiting for this very future.
        serve(request);
        return future;
    }
    std::lock_guard<std::mutex> lock(queue_mutex_);
    requests_.push_back(std::move(request));
    return future;
}

tovik::optional<AsyncReceiver::Request> AsyncReceiver::State::try_pop_request() {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    if (requests_.empty()) return tovik::nullopt;
    Request oldest = std::move(requests_.front());
    requests_.erase(requests_.begin());
    return oldest;
}

void AsyncReceiver::State::add_subscription(std::string topic, Callback callback) {
    if (callbacks_.count(topic) != 0) return;
    if (callbacks_.empty()) {
        // Silence is counted from the first subscription on: nobody was
        // listening before.
        last_data_ = std::chrono::steady_clock::now();
        silent_periods_ = 0;
    }
    std::string subscribed = replace_location_in_topic_if_alias(topic);
    client_->subscribe(subscribed);
    routes_[subscribed].push_back(topic);
    callbacks_.emplace(std::move(topic),
                       Subscription{std::make_shared<const Callback>(std::move(callback)), std::move(subscribed)});
}

void AsyncReceiver::State::remove_subscription(const std::string& topic) {
    const auto entry = callbacks_.find(topic);
    if (entry == callbacks_.end()) return;
    const std::string& subscribed = entry->second.subscribed_topic;
    const auto route = routes_.find(subscribed);
    // Through an alias several topics can share one subscription; it ends
    // with the last of them.
    const bool shared = route != routes_.end() && route->second.size() > 1;
    if (!shared) client_->unsubscribe(subscribed);
    if (route != routes_.end()) {
        auto& topics = route->second;
        topics.erase(std::remove(topics.begin(), topics.end(), topic), topics.end());
        if (topics.empty()) routes_.erase(route);
    }
    callbacks_.erase(entry);
}

std::string AsyncReceiver::State::replace_location_in_topic_if_alias(tovik::string_view topic) const {
    if (!connection_.is_alias) return std::string(topic.data(), topic.size());
    const tovik::string_view rest = topic.substr(topic.find('/'));
    return tovik::cat(connection_.alias_name, rest);
}

void AsyncReceiver::State::run_callback_for_topic(const std::string& topic, EqData& data) {
    const auto route = routes_.find(topic);
    if (route == routes_.end()) return;
    // The callbacks are taken first: one may subscribe or unsubscribe.
    calling_.clear();
    for (const auto& registered : route->second) {
        const auto entry = callbacks_.find(registered);
        if (entry != callbacks_.end() && entry->second.callback) calling_.push_back(entry->second.callback);
    }
    std::vector<SharedCallback> callbacks;
    callbacks.swap(calling_);
    for (const auto& callback : callbacks) {
        if (stop.load(std::memory_order_acquire)) break;  // ended by an earlier callback
        if (*callback) call(*callback, data);
    }
    callbacks.clear();
    calling_.swap(callbacks);
}

void AsyncReceiver::State::run_all_callbacks(EqData& data) {
    std::vector<SharedCallback> callbacks;
    for (auto& [topic, entry] : callbacks_)
        if (entry.callback) callbacks.push_back(entry.callback);
    for (const auto& callback : callbacks) {
        if (stop.load(std::memory_order_acquire)) break;
        if (*callback) call(*callback, data);
    }
}

void AsyncReceiver::State::call(const Callback& callback, EqData& data) noexcept {
    // A subscriber's failure is its own: it must neither end the process nor
    // keep the other subscribers from their data.
    try {
        callback(data);
    } catch (const std::exception& e) {
        printtostderr("clnt_recv", tovik::cat("Subscription callback failed: ", e.what()), 1);
    } catch (...) {
        printtostderr("clnt_recv", "Subscription callback failed", 1);
    }
}

tovik::expected<ZmqConnectionInfo, eq_errors> AsyncReceiver::State::resolve_address(const EqAdr& address) {
    ENSinfo answer;
    EqAdr lookup_address(address);
    const int found = lookup_(lookup_address, answer);
    if (!found || answer.error != 0)
        return tovik::unexpected<eq_errors>(answer.error == 1 ? ERR_NO_ENS_ENTRY : ERR_ENS_ERROR);

    ZmqConnectionInfo info;
    info.host = answer.host;
    info.subscription_port = answer.zmq_port_async;
    info.request_port = answer.zmq_port;
    info.is_alias = (answer.ens_status & (std::uint64_t{1} << 31)) != 0;
    if (info.is_alias && answer.location != "null") info.alias_name = answer.channel;
    if ((answer.ens_status & 1) != 0) return tovik::unexpected<eq_errors>(ERR_NO_CONNECTION);
    return info;
}

void AsyncReceiver::State::resubscribe() {
    routes_.clear();
    for (auto& [topic, entry] : callbacks_) {
        entry.subscribed_topic = replace_location_in_topic_if_alias(topic);
        routes_[entry.subscribed_topic].push_back(topic);
    }
    for (const auto& [subscribed, topics] : routes_) client_->subscribe(subscribed);
}

void AsyncReceiver::State::serve(Request& request) {
    try {
        if (!client_) std::rethrow_exception(client_error_);
        if (request.callback)
            add_subscription(request.topic, std::move(request.callback));
        else
            remove_subscription(request.topic);
        request.promise.set_value();
    } catch (...) {
        request.promise.set_exception(std::current_exception());
    }
}

void AsyncReceiver::State::receive_one_message() {
    EqData& data = received_;
    std::string topic;
    int result;
    last_message_ = std::chrono::steady_clock::now();
    try {
        result = client_->receive_data(data, topic);
    } catch (const std::exception&) {
        // A broken or unexpected message is dropped; the next one may be fine.
        return;
    }
    if (result != ZmqAsyncClient::publication) return;
    if (connection_.is_alias) {
        data.error(ERR_ALIAS_DISABLED);
    } else {
        last_data_ = std::chrono::steady_clock::now();
        silent_periods_ = 0;
    }
    run_callback_for_topic(topic, data);
}

void AsyncReceiver::State::report_error(int code) {
    EqData report;
    report.error(code, get_error_string(code));
    run_all_callbacks(report);
}

void AsyncReceiver::State::report_silence_if_due() {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_data_ <= timing_.silence) return;
    report_error(ERR_CONNECTION_TIMEOUT);
    bool moved = false;
    if (silent_periods_ > 2) {
        moved = look_up_server_again();
        silent_periods_ = 0;
    } else {
        ++silent_periods_;
    }
    if (!moved && now - last_message_ > timing_.silence) restore_connection();
    last_data_ = std::chrono::steady_clock::now();
}

void AsyncReceiver::State::restore_connection() {
    // Not even a heartbeat for a whole silent period: the connection may be
    // gone for good without its loss having been seen, so it is made afresh.
    if (!client_ || client_->endpoint().empty()) return;
    const std::string host = client_->host();
    const std::uint16_t port = client_->port();
    try {
        client_->disconnect();
        client_->connect(host, port);
    } catch (const std::exception&) {
        // Tried again after the next silent period.
    }
    last_message_ = std::chrono::steady_clock::now();
}

bool AsyncReceiver::State::look_up_server_again() {
    // A server given by host in the address is where the caller said it is.
    if (!address_.host().empty() || !lookup_ || !client_) return false;
    try {
        auto resolved = resolve_address(address_);
        if (!resolved) return false;
        if (resolved->host == connection_.host &&
            resolved->subscription_port == connection_.subscription_port)
            return false;
        // The topics change with the alias: to another alias text, and also
        // back to the address's own topics when the server is no alias any
        // more (the old alias topics would never carry its data).
        const bool resubscription =
            resolved->is_alias != connection_.is_alias ||
            (resolved->is_alias && resolved->alias_name != connection_.alias_name);
        connection_ = std::move(*resolved);
        // Subscribed before connecting (the socket hands its subscriptions
        // to each connection): a failed connection must not leave the
        // topics of the old server in place, as the next lookup of this
        // server would see no change of alias and keep them.
        if (resubscription) {
            client_->clear_subscriptions();
            resubscribe();
        }
        client_->disconnect();
        client_->connect(connection_.host, connection_.subscription_port);
        return true;
    } catch (const std::exception&) {
        // Tried again after the next silent periods.
        return false;
    }
}

void AsyncReceiver::State::receiver_thread() {
    thread_id.store(std::this_thread::get_id());
    set_thread_name("clnt_recv");
    block_unhandled_signals();

    try {
        client_ = std::make_unique<ZmqAsyncClient>();
    } catch (...) {
        client_error_ = std::current_exception();
    }
    if (client_) {
        try {
            client_->connect(connection_.host, connection_.subscription_port);
        } catch (const std::exception&) {
            // Unconnected: silence is reported and the server looked up again.
        }
    }
    last_data_ = last_message_ = std::chrono::steady_clock::now();
    silent_periods_ = 0;

    while (!stop.load(std::memory_order_acquire)) {
        tovik::optional<Request> request = try_pop_request();
        if (request) serve(*request);

        bool data_waiting = false;
        if (client_) {
            try {
                data_waiting = client_->wait_for_data();
            } catch (const std::exception&) {
                std::this_thread::sleep_for(ZmqAsyncClient::data_wait);
            }
            // A lost connection is told at once; the client connects again.
            if (client_->take_connection_losses() > 0) report_error(ERR_NO_CONNECTION);
        } else {
            std::this_thread::sleep_for(ZmqAsyncClient::data_wait);
        }
        if (data_waiting) receive_one_message();
        // Checked on every pass: a stream of heartbeats or broken messages is
        // silence too.
        report_silence_if_due();
    }
    client_.reset();
}

}  // namespace varim
