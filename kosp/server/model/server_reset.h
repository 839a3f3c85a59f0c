#pragma once

// Test support: kosp_client_reset() and, after it, every table, setting and
// module of the server back to its start. Returns 0, or -1 (and changes
// nothing) while a runtime thread runs.
int kosp_server_reset();

namespace kosp::server::detail {
// The kernel's tables (contracts, clients, intake); installed by the kernel
// library so that the model's reset reaches them.
using ResetFunction = void (*)();
void setKernelReset(ResetFunction function);
} // namespace kosp::server::detail
