/*
 * Resets the client, the kernel's tables through a stored pointer, then registration and the
 * model.
 */
#include "kosp/server/model/server_reset.h"

#include <atomic>

#include "kosp/client/client_reset.h"
#include "kosp/server/model/model.h"
#include "kosp/server/model/registration.h"

namespace kosp::server::detail {
namespace {
std::atomic<ResetFunction> gKernelReset{nullptr};
}
void setKernelReset(ResetFunction function) { gKernelReset.store(function); }
} // namespace kosp::server::detail

int kosp_server_reset()
{
    // Comes first, so that a refusal returns before a server table is touched.
    if (kosp_client_reset() != 0) return -1;
    if (auto f = kosp::server::detail::gKernelReset.load()) f();
    kosp::server::detail::resetRegistration();
    kosp::server::detail::resetModel();
    return 0;
}
