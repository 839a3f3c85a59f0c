#pragma once

#include <atomic>
#include <utility>

struct DTYPE;

// Seams through which the runtime calls into parts of the kosp library that
// sit above it (client, server, stock services, console sessions, threads).
// Each hook has a documented default: a no-op or the "not available" answer.
// The area that builds the callee installs its function once at start-up
// (install(nullptr) restores the default). Hooks are not touched by
// kosp_runtime_reset(): a test that installs one restores it itself.

namespace kosp {

struct ClsLogRecord;

template <typename F>
class Hook {
public:
    constexpr explicit Hook(F fallback) : fallback_(fallback), fn_(fallback) {}
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;

    void install(F f) { fn_.store(f != nullptr ? f : fallback_, std::memory_order_release); }
    F get() const { return fn_.load(std::memory_order_acquire); }

    template <typename... A>
    decltype(auto) operator()(A&&... a) const { return get()(std::forward<A>(a)...); }

private:
    F fallback_;
    std::atomic<F> fn_;
};

namespace hooks {

// --- Server state (installed by the server) ---
// ServerExitCondition: nonzero while the server stops. Default 0.
inline Hook<int (*)()> serverExitCondition{[] { return 0; }};
// gNeedWarmRestart: a warm restart is under way. Default 0.
inline Hook<int (*)()> needWarmRestart{[] { return 0; }};
// The server's services are initialised (work-area size, global
// synchronisation and the database home can no longer change). Default 0.
inline Hook<int (*)()> servicesInitialized{[] { return 0; }};
// The process is an equipment or group name server. Default 0.
inline Hook<int (*)()> isNameServer{[] { return 0; }};
// gDeviceContext: the server's context, sent with central-log entries.
// Default "".
inline Hook<const char* (*)()> deviceContext{[] { return ""; }};
// SystemRunning (IsServerRunning). Default 0.
inline Hook<int (*)()> systemRunning{[] { return 0; }};
// GetContractId(module), GetLastContractId(), GetLastContractTableId():
// default -1 (no contract). GetContractAccessRate(index): default 0.
inline Hook<int (*)(const char*)> contractId{[](const char*) { return -1; }};
inline Hook<int (*)()> lastContractId{[] { return -1; }};
inline Hook<int (*)()> lastContractTableId{[] { return -1; }};
inline Hook<int (*)(int)> contractAccessRate{[](int) { return 0; }};
// KospLoadedDynamically: the library's load hook ran. Default 0.
inline Hook<int (*)()> loadedDynamically{[] { return 0; }};

// --- Setters that the environment feeds (server and stock services) ---
// Defaults ignore the value.
inline Hook<void (*)(int)> setMinimumAllowedPollingInterval{[](int) {}};
inline Hook<void (*)(int)> setAllowRemoteManagement{[](int) {}};
inline Hook<void (*)(long long)> setAvailableMemoryThreshold{[](long long) {}};
inline Hook<int (*)(const char*, int)> setFreeBlocksAlarmThreshold{[](const char*, int) { return 0; }};

// --- Client ---
// Raises the file error alarm of a path. Default: no alarm.
inline Hook<void (*)(const char*)> setFileErrorAlarm{[](const char*) {}};
// Sends a central-log record; returns a link id (>= 0) or a negated
// completion code. Default: -176 "service unavailable".
inline Hook<int (*)(const ClsLogRecord*)> clsLogSend{[](const ClsLogRecord*) { return -176; }};
// Joins the network-globals and multicast receive threads (threads area).
// Default: none run.
inline Hook<void (*)()> joinClientReceiveThreads{[] {}};
// The synchronous link call ExecLinkEx(name, property, output, input,
// access, timeout in ms): completion code. Default: 32 "device not
// connected".
inline Hook<int (*)(const char*, const char*, DTYPE*, DTYPE*, int, int)> execLink{
    [](const char*, const char*, DTYPE*, DTYPE*, int, int) { return 32; }};
// The local structure cache: readStructCacheFile(server "/context/server",
// tag, NAME64DBLDBL output) and writeStructCacheFile(server, tag). Default:
// 42 "no such file", nothing cached.
inline Hook<int (*)(const char*, const char*, DTYPE*)> readStructCache{
    [](const char*, const char*, DTYPE*) { return 42; }};
inline Hook<int (*)(const char*, const char*)> writeStructCache{[](const char*, const char*) { return 42; }};

// --- Console (debug sockets of remote sessions) ---
// Sends console output to every debug socket. Default: there are none.
inline Hook<void (*)(const char*)> sendToDebugSockets{[](const char*) {}};

} // namespace hooks
} // namespace kosp
