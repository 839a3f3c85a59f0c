#pragma once

// Test support: kosp_runtime_reset() and, after it, every table, setting and
// once flag of the wire layer and the client back to its start. Returns 0, or -1
// (and changes nothing) while a runtime thread runs.
int kosp_client_reset();

namespace kosp::client::detail {
// Each area of the client resets its own state; kosp_client_reset() calls
// them in the order listed in client_reset.cpp.
void resetNameServer();
void resetAddressTables();
void resetAddressCache();
void resetClientCycleState();

} // namespace kosp::client::detail
