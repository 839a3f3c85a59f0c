#include "kosp/runtime/runtime_reset.h"

#include "kosp/runtime/cycle.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/send_ring.h"
#include "kosp/runtime/tcp_buckets.h"
#include "kosp/runtime/threads.h"

int kosp_runtime_reset()
{
    if (kosp::detail::runtimeThreadsAlive() != 0) return -1;
    kosp::detail::resetCycleState();
    kosp::detail::resetKernelState();
    kosp::detail::resetThreadsState();
    kosp::detail::resetBucketsState();
    kosp::detail::resetSendRingState();
    return 0;
}
