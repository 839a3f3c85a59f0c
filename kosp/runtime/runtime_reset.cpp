#include "kosp/runtime/runtime_reset.h"

#include "kosp/runtime/console_output.h"
#include "kosp/runtime/cycle.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/paths.h"
#include "kosp/runtime/send_ring.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/tcp_buckets.h"
#include "kosp/runtime/threads.h"
#include "kosp/runtime/timestamps.h"

namespace kosp::detail {
// Areas add their reset functions here (declared in runtime_reset.h).
} // namespace kosp::detail

int kosp_runtime_reset()
{
    if (kosp::detail::runtimeThreadsAlive() != 0) return -1;
    kosp::detail::resetCycleState();
    kosp::detail::resetKernelState();
    kosp::detail::resetThreadsState();
    kosp::detail::resetBucketsState();
    kosp::detail::resetSendRingState();
    kosp::detail::resetErrors();
    kosp::detail::resetMessages();
    kosp::detail::resetLogs();
    kosp::detail::resetConsoleOutput();
    kosp::detail::resetMutexes();
    kosp::detail::resetPaths();
    kosp::detail::resetSettings();
    kosp::detail::resetTimestamps();
    return 0;
}
