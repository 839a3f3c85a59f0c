// EqCall: the one entry point through which every request of the client
// library passes. It holds two plain pointers to the process-wide
// name-service facade and Resolver and owns nothing, so a caller makes one
// wherever it needs one; objects may be used from any thread at once.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "varim/naming/monitor.h"
#include "varim/naming/resolver.h"
#include "varim/values/eq_adr.h"
#include "varim/values/eq_data.h"

class eq_ens;

namespace zmq {
class context_t;
}

namespace varim {

class NameService;

class EqCall {
public:
    using MonitorInfo = varim::MonitorInfo;

    struct ProcessFacility {
        std::mutex mutex;
        std::string name = "CLIENT";
    };

    // Builds the process-wide client state on first use.
    EqCall();

    // Results: 0 success, 1 an error in the output, -2 errors 1000, 1001
    // or 1008 in the output, -1 no answer or no resolution.
    int get(EqAdr* address, EqData* input, EqData* output);
    int set(EqAdr* address, EqData* input, EqData* output);
    int names(EqAdr* address, EqData* output);

    int get_monitor(EqAdr* address, EqData* input, EqData* output, int flags, float rate,
                    MonitorCallback callback, void* user_data);
    int clear_monitor(EqAdr* address, EqData* result, int keep);

    // Throw ErrorCode on failure; the future is ready when the receiver
    // has taken the request.
    std::future<void> subscribe(EqAdr& address, std::function<void(EqData&)> callback);
    std::future<void> unsubscribe(EqAdr& address);

    int update(int classes);
    int get_option(EqAdr* address, EqData* input, EqData* output, EqOption option);
    int set_option(EqAdr* address, EqData* input, EqData* output, EqOption option);

    std::vector<MonitorInfo> list_monitors() const;
    int servers();
    int monitors();
    int monitors_count() const;
    void disconnect();

    static std::string get_process_facility();
    static void set_process_facility(const std::string& name);

private:
    static ProcessFacility process_facility_;

    eq_ens* ens;
    Resolver* resolver;
};

Resolver* client_get();
// The program name, valid for the life of the process.
const char* client_procname_get();
// get_zmq_context() comes with the message-queue socket (zmq_socket.h);
// the Resolver installs its context there.
std::shared_ptr<NameService> get_name_service();

}  // namespace varim
