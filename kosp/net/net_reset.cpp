/*
 * Returns the wire layer to its start by resetting its areas one after another.
 */
#include "kosp/net/net_reset.h"

void kosp_net_reset()
{
    kosp::net::detail::resetServerTransport();
    kosp::net::detail::resetSendPath();
    kosp::net::detail::resetDatagramBatch();
    kosp::net::detail::resetSockets();
    kosp::net::detail::resetNetSettings();
    kosp::net::detail::resetCsvState();
}
