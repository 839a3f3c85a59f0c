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
    // Stops the thread and joins it. Run from a callback on the receiver
    // thread itself, it lets the thread end on its own once the callback
    // has returned.
    ~AsyncReceiver();

    AsyncReceiver(const AsyncReceiver&) = delete;
    AsyncReceiver& operator=(const AsyncReceiver&) = delete;

    // Queues a subscription of the address (an empty callback ends it); the
    // future becomes ready when the receiver thread has carried it out, or
    // carries its failure. From a callback the request is carried out at
    // once, so that the callback may wait for its future.
    std::future<void> push_request(const EqAdr& address, Callback callback);

    // The topic of an address (see make_zmq_topic).
    static std::string topic_of(const EqAdr& address);

private:
    // Everything the thread works with; the thread holds it too, so that
    // it may outlive the receiver when that ends from a callback.
    class State;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace varim
