/*
 * Puts the runtime's areas back to their starting state one after another, provided that no
 * runtime thread is alive to use that state meanwhile.
 */
#include "kosp/runtime/runtime_reset.h"

#include "kosp/runtime/threads.h"

namespace kosp::detail {
// Areas add their reset functions here (declared in runtime_reset.h).
} // namespace kosp::detail

int kosp_runtime_reset()
{
    // Asked once, before the first reset, and not held as a lock: the caller must start no runtime
    // thread until the function returns.
    if (kosp::detail::runtimeThreadsAlive() != 0) return -1;
    kosp::detail::resetCycleState();
    kosp::detail::resetKernelState();
    kosp::detail::resetThreadsState();
    kosp::detail::resetBucketsState();
    // The retry limit becomes 0 again, so waitForRoom gives 77 without waiting.
    kosp::detail::resetSendRingState();
    kosp::detail::resetErrors();
    kosp::detail::resetMessages();
    kosp::detail::resetLogs();
    kosp::detail::resetConsoleOutput();
    kosp::detail::resetMutexes();
    kosp::detail::resetPaths();
    kosp::detail::resetSettings();
    kosp::detail::resetTimestamps();
    kosp::detail::resetControlStructs();
    kosp::detail::resetStructRegistry();
    kosp::detail::resetFormats();
    kosp::detail::resetStringConvert();
    kosp::detail::resetArrayText();
    kosp::detail::resetValueText();
    kosp::detail::resetBitfields();
    kosp::detail::resetRemoteLayouts();
    kosp::detail::resetLinkConsoleState();
    return 0;
}
