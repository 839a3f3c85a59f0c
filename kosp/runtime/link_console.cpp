/*
 * Keeps the trace key under a lock, with an atomic flag that lets matching skip the lock while no
 * key is set.
 */
#include "kosp/runtime/link_console.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "kosp/runtime/runtime_reset.h"
#include "kosp/runtime/strings.h"

std::atomic<int> ttySkipCanceledLinks{1};
std::atomic<int> ttySplitLinesInLists{0};

namespace {

std::mutex gTraceLock;
char traceKey[201];
// Read on every traced call site: an unset key costs one load.
std::atomic<bool> gTraceSet{false};

} // namespace

void storeTraceKey(const char* key)
{
    std::lock_guard<std::mutex> lock(gTraceLock);
    // A 250-character key keeps its first 200; null clears the key.
    std::snprintf(traceKey, sizeof traceKey, "%.200s", key != nullptr ? key : "");
    gTraceSet.store(traceKey[0] != 0);
}

bool copyTraceKey(char* out)
{
    std::lock_guard<std::mutex> lock(gTraceLock);
    // Copies all 201 bytes however short the key is, so out needs the full room.
    std::memcpy(out, traceKey, sizeof traceKey);
    return traceKey[0] != 0;
}

bool matchesTraceKey(const char* linkName)
{
    if (!gTraceSet.load() || linkName == nullptr) return false;
    std::lock_guard<std::mutex> lock(gTraceLock);
    // The key may have been cleared between the flag's load and the lock, hence the second test.
    return traceKey[0] != 0 && strnicmp(linkName, traceKey, 200) == 0;
}

namespace kosp::detail {

void resetLinkConsoleState()
{
    ttySkipCanceledLinks.store(1);
    ttySplitLinesInLists.store(0);
    storeTraceKey(nullptr);
}

} // namespace kosp::detail
