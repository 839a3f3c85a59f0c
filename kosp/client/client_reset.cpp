/*
 * Resets runtime, client and wire layer in turn, stopping at the first step if the runtime
 * refuses.
 */
#include "kosp/client/client_reset.h"

#include "kosp/client/attach.h"
#include "kosp/client/incoming_data.h"
#include "kosp/net/net_reset.h"

#include "kosp/runtime/runtime_reset.h"

int kosp_client_reset()
{
    // Must stay first: a refusal then returns before any client table is touched.
    if (kosp_runtime_reset() != 0) return -1;
    kosp::client::detail::resetClientCycleState();
    kosp::client::detail::resetAddressTables();
    kosp::client::detail::resetNameServer();
    kosp::client::detail::resetAddressCache();
    kosp_net_reset();
    SystemSuppressHeartbeatNotification.store(1);
    SystemLocalDataTimeSynchronization.store(0);
    return 0;
}
