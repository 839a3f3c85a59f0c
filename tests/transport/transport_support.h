// Helpers shared by the transport tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "varim/naming/ens_info.h"
#include "varim/naming/monitor.h"
#include "varim/transport/sync_client.h"
#include "varim/values/eq_errors.h"

namespace varim::test {

// Runs `call` and returns the code and message of the ErrorCode it throws.
template <typename F>
std::pair<int, std::string> error_of(F call)
{
    try {
        call();
    } catch (const ErrorCode& e) {
        return {e.get_error_code(), e.what()};
    }
    ADD_FAILURE() << "no ErrorCode thrown";
    return {0, ""};
}

// The name-service record of a server on this host for TEST.RPC/DEV/LOC.
ENSinfo server_info(Protocol protocol, unsigned long program = 0, const std::string& server = "RPC1._SVR");

// A monitor on `address` with a single channel through `client`.
std::shared_ptr<Monitor> monitor_of(const std::string& address, const std::shared_ptr<SyncClient>& client,
                                    int flags = 0);

std::chrono::milliseconds since(std::chrono::steady_clock::time_point start);

// The upper bound of a call that ends by its time-out: it catches only a call
// that never ends, so a slow machine makes the test slower, never red.
inline std::chrono::milliseconds never_ends(std::chrono::milliseconds timeout)
{
    return std::max<std::chrono::milliseconds>(10 * timeout, std::chrono::seconds(10));
}

// The time-out of calls whose time-out is not what a test checks.
inline constexpr std::chrono::milliseconds generous{30000};

}  // namespace varim::test
