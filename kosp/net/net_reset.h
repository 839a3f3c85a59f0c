#pragma once

// Test support: every table, setting and once flag of the wire layer back to
// its start (the runtime is reset by the caller first).
void kosp_net_reset();

namespace kosp::net::detail {
// Each area of the wire layer resets its own state; kosp_net_reset() calls
// them in the order listed in net_reset.cpp.
void resetCsvState();
void resetServerTransport();
void resetSendPath();
void resetDatagramBatch();
void resetSockets();
void resetNetSettings();

} // namespace kosp::net::detail
