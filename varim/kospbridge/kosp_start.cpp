// Start and stop of the kosp library for the process-wide client state, and
// the small settings the resolver's options reach.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "kosp/client/attach.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/link_table.h"
#include "kosp/runtime/cycle.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/timestamps.h"
#include "varim/kospbridge/kosp_bridge.h"
#include "varim/values/utils.h"

namespace varim {

namespace {

// Guarded by the bridge mutex.
bool started = false;

constexpr int bridge_link_capacity = 10000;

}  // namespace

std::mutex& kosp_bridge_mutex()
{
    // Made on first use and kept to the end of the process: a bridge call
    // that races the client state's destruction still finds a mutex.
    static std::mutex mutex;
    return mutex;
}

void kosp_init()
{
    std::lock_guard<std::mutex> lock(kosp_bridge_mutex());
    if (started) return;
    started = true;
    kosp_events_open(true);
    kospDebug.store(0);
    nofeclog.store(1);  // log entries go to the in-memory ring only
    DataTagging.store(1);
    SetConnectionTableCapacity(bridge_link_capacity);
    SetSuppressHeartbeatNotification(0);
    SetClnRecvQueueDepth(0);
    // The cycle thread and every kosp thread it starts inherit the mask.
    run_with_blocked_signals([] { SystemStartCycleTimer(); });
}

void kosp_fini()
{
    std::lock_guard<std::mutex> lock(kosp_bridge_mutex());
    if (!started) return;
    SystemKillCycleTimer();
    // The stop may give up waiting for a busy pass; the cycle thread ends
    // after it and is waited for here, so that none outlives the client state.
    SystemWaitCycleTimer();
    if (!KospLoadedDynamically()) {
        CloseClients(1);
        millisleep(40);
        CloseClientMutexSet();
    }
    started = false;
}

int kosp_cycle_stop() { return SystemKillCycleTimer(); }

int kosp_vers(char* buffer, std::size_t size)
{
    if (buffer == nullptr) return 0;
    const SystemVersionRecord* v = SystemVersion();
    const int revision = (v->revision[0] << 8) | v->revision[1];
    return std::snprintf(buffer, size, "%d.%02d.%04d", v->major, v->minor, revision);
}

int kosp_maxcons(int capacity)
{
    if (capacity < bridge_link_capacity) return capacity;
    return SetConnectionTableCapacity(capacity);
}

int kosp_maxcons() { return gConTblCapacity.load(); }

int kosp_debug(int on)
{
    char pid[81];
    std::snprintf(pid, sizeof pid, "%d", static_cast<int>(::getpid()));
    char open_name[33] = {};
    if (kosp::hooks::getIpcPipeName(open_name) != 0) open_name[0] = 0;
    if (on != 0) return open_name[0] == 0 && kosp::hooks::openIpcPipe(pid) == 0 ? 1 : -1;
    return std::strcmp(open_name, pid) == 0 && kosp::hooks::closeIpcPipe(pid) == 0 ? 0 : -1;
}

}  // namespace varim
