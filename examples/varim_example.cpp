// A small client of the control system: lists names, writes and reads
// values of several types and follows a subscription, through EqCall.
//
//   varim_example [FACILITY/DEVICE] [SUBSCRIPTION-ADDRESS]
//
// The name directory comes from ENSHOST (scripts/demo.sh sets it up).
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "varim/transport/eq_call.h"
#include "varim/values/eq_errors.h"
#include "varim/values/eq_types.h"

using varim::EqAdr;
using varim::EqCall;
using varim::EqData;

namespace {

// Formats a value as one piece of text for the printf calls below. The error code is tested first,
// so a failed value shows its code and message rather than being read by type.
std::string show(const EqData& v)
{
    if (v.error() != 0) {
        const auto text = v.get_string_view();
        return "error " + std::to_string(v.error()) + " (" + std::string(text.data(), text.size()) + ")";
    }
    const std::string type = EqData::type_string(v.type());
    switch (v.type()) {
        case DATA_INT:
            return type + " " + std::to_string(v.get_int(0));
        case DATA_FLOAT:
        case DATA_DOUBLE: {
            // snprintf cuts at the buffer's end instead of overrunning it. %g keeps six
            // significant digits, so 3.14159 prints whole and longer fractions are rounded.
            char buffer[64];
            std::snprintf(buffer, sizeof buffer, "%s %g", type.c_str(), v.get_double(0));
            return buffer;
        }
        case DATA_STRING:
        case DATA_TEXT: {
            const auto text = v.get_string_view();
            return type + " \"" + std::string(text.data(), text.size()) + "\"";
        }
        case DATA_A_FLOAT:
        case DATA_A_INT:
        case DATA_A_DOUBLE: {
            std::string out = type + " [";
            // All three array types are read through get_double, so integers also pass through %g:
            // 1234567 prints as 1.23457e+06.
            for (int i = 0; i < v.length(); ++i) {
                char buffer[32];
                std::snprintf(buffer, sizeof buffer, "%s%g", i ? ", " : "", v.get_double(i));
                out += buffer;
            }
            return out + "]";
        }
        case DATA_A_USTR: {
            std::string out = "[";
            for (int i = 0; i < v.length(); ++i) {
                // get_ustr wants all its outputs, though only the string is shown. text starts as
                // null and is tested below, because building a std::string from null is undefined.
                int i1 = 0;
                float f1 = 0, f2 = 0;
                long t = 0;
                char* text = nullptr;
                v.get_ustr(&i1, &f1, &f2, &t, &text, i);
                out += (i ? ", " : "") + std::string(text ? text : "");
            }
            return out + "]";
        }
        default:
            return type;
    }
}

// Returns 0 or 1 so that main can add the result to its failure count. The answer is printed in
// both cases, so an error stays visible.
int list(EqCall& call, const std::string& address)
{
    EqAdr a(address);
    EqData names;
    const int r = call.names(&a, &names);
    std::printf("names %-28s -> %s\n", address.c_str(), show(names).c_str());
    return r == 0 ? 0 : 1;
}

// Succeeds only if both calls return 0 and the value read back equals the one written; a server
// that rounds or clips the value therefore counts as a failure.
int write_and_read(EqCall& call, const std::string& address, EqData& value)
{
    EqAdr a(address);
    EqData answer;
    const int w = call.set(&a, &value, &answer);
    EqData none, read;
    const int r = call.get(&a, &none, &read);
    std::printf("write %-28s <- %-30s read -> %s\n", address.c_str(), show(value).c_str(), show(read).c_str());
    return (w == 0 && r == 0 && read == value) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string base = argc > 1 ? argv[1] : "DEMO/DEV";
    // Without a second argument the address follows the first, by default DEMO/DEV/ZMQ/COUNTER.
    const std::string subscription = argc > 2 ? argv[2] : base + "/ZMQ/COUNTER";
    EqCall call;
    int failures = 0;

    failures += list(call, base + "/*");
    failures += list(call, base + "/ZMQ/*");
    failures += list(call, base + "/RPC/*");

    for (const char* location : {"ZMQ", "RPC"}) {
        const std::string prefix = base + "/" + location + "/";
        EqData i, d, s, f;
        i.set(42);
        d.set(3.14159);
        s.set("hello varim");
        // Type and length are set before the elements are filled by index. The elements become
        // 0.5, 1.5, 2.5 and 3.5, all exact in binary.
        f.set_type(DATA_A_FLOAT);
        f.length(4);
        for (int k = 0; k < 4; ++k) f.set(0.5f + static_cast<float>(k), k);
        failures += write_and_read(call, prefix + "INT_VALUE", i);
        failures += write_and_read(call, prefix + "DOUBLE_VALUE", d);
        failures += write_and_read(call, prefix + "TEXT_VALUE", s);
        failures += write_and_read(call, prefix + "SPECTRUM", f);
    }

    // Three published values of a message-queue channel.
    EqAdr sub(subscription);
    // Guards received, which the callback fills and main reads; both hold the lock for every
    // access.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> received;
    try {
        call.subscribe(sub, [&](EqData& value) {
                std::lock_guard<std::mutex> lock(mutex);
                // Values with an error are not counted, so they cannot satisfy the wait for three.
                if (value.error() == 0) received.push_back(show(value));
                cv.notify_all();
            })
            .get();
        std::unique_lock<std::mutex> lock(mutex);
        // The wait releases the mutex so the callback can append, and tests the size again after
        // each wake-up. After five seconds it goes on with whatever has arrived.
        cv.wait_for(lock, std::chrono::seconds(5), [&] { return received.size() >= 3; });
        for (const auto& text : received) std::printf("subscription %-21s -> %s\n", subscription.c_str(), text.c_str());
        if (received.size() < 3) ++failures;
        // Released before the blocking unsubscribe, since a callback still waiting for this mutex
        // could otherwise never finish.
        lock.unlock();
        call.unsubscribe(sub).get();
    } catch (const varim::Error& e) {
        std::printf("subscription %s failed: %s\n", subscription.c_str(), e.what());
        ++failures;
    }

    std::printf("\n");
    call.servers();
    std::printf("%s\n", failures == 0 ? "demo: all calls succeeded" : "demo: some calls failed");
    return failures == 0 ? 0 : 1;
}
