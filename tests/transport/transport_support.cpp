/*
 * Builds what the transport tests pass to the code under test: a server record with fixed names, a
 * monitor whose one channel starts with an empty value, and the time elapsed on the steady clock.
 */
#include "tests/transport/transport_support.h"

#include "varim/values/eq_adr.h"
#include "varim/values/eq_data.h"

namespace varim::test {

ENSinfo server_info(Protocol protocol, unsigned long program, const std::string& server)
{
    ENSinfo info;
    info.facility = "TEST.RPC";
    info.device = "DEV";
    info.location = "LOC";
    info.server = server;
    info.host = "127.0.0.1";
    info.server_level = ServerLevel::location;
    info.protocol = protocol;
    info.rpc_number = program;
    return info;
}

std::shared_ptr<Monitor> monitor_of(const std::string& address, const std::shared_ptr<SyncClient>& client,
                                    int flags)
{
    auto monitor = make_monitor();
    monitor->address = EqAdr(address);
    monitor->flags = flags;
    Channel channel;
    channel.client = client;
    channel.value = std::make_unique<EqData>();
    // The move hands the channel and its new EqData to the monitor, so `channel` must not be read
    // afterwards.
    monitor->channels.push_back(std::move(channel));
    return monitor;
}

std::chrono::milliseconds since(std::chrono::steady_clock::time_point start)
{
    // Cuts toward zero: 1.9 ms counts as 1 ms.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

}  // namespace varim::test
