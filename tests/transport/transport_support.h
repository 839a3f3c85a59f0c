// Helpers shared by the transport tests.
#pragma once

#include <gtest/gtest.h>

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

}  // namespace varim::test
