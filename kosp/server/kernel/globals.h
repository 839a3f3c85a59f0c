#pragma once
// Network globals of a server: keywords whose values the server cycle
// multicasts to every listener, each at most once per interval, at least
// once per heartbeat and otherwise when the value changed beyond its
// tolerance.
#include <sys/time.h>

#include <atomic>
#include <cstdint>

#include "kosp/runtime/dtype.h"

namespace kosp::server {

// Called after each send of a keyword with its slot and the result of the
// pass's last packet send (0 before the first).
using GCastCallback = void (*)(int index, int code);

struct GCastTblEntry {
    char keyword[64];
    uint16_t count;
    uint16_t capacity;
    int16_t format;
    int16_t status;
    int64_t registrationTime;
    timeval lastSend;      // 0: sent with the next pass
    const void* data;      // the caller's buffer, read at every send
    char* copy;            // the values last sent
    int32_t interval;      // ms
    int32_t heartbeat;     // ms
    double tolerance;
    int32_t index;
    GCastCallback callback;
    std::atomic<int> sending;
    std::atomic<int> inCallback;
    int32_t userStamp;
    int32_t sysStamp;
};

inline constexpr int kGCastMaxPayload = 1466;
inline constexpr int kGlobalsProtocol = 7;
inline constexpr int kLegacyGlobalsProtocol = 4;

// The table, changed and sent under hSystemKernelMutex; made by
// initKospResources with MaxNumGCasts slots.
extern GCastTblEntry** gcastTbl;
extern std::atomic<int> ngcasts;
// Set once the server sends a global: its callers' single calls at 100 ms
// are then synchronisation passes.
extern std::atomic<int> gIsGlobalsServer;
extern std::atomic<int> GCastTblCapacity;
extern std::atomic<int> MaxNumGCasts;
extern std::atomic<int> gGlobalsProtocol;

// Registers (first call) or updates and sends at once (later calls) the
// keyword's value: the slot (0 or more) or a negated completion code. The
// value's buffer must stay valid: every later pass reads it.
int sendNetGlobal(const char* keyword, const DTYPE* value, GCastCallback callback, int interval, int heartbeat,
                  double tolerance);
// The same for the keyword "/context/keyword" (the server's own context
// when none is given).
int sendNetGlobalEx(const char* context, const char* keyword, const DTYPE* value, GCastCallback callback,
                    int interval, int heartbeat, double tolerance);
int AssignDataStampsToGlobal(const char* keyword, int userStamp, int systemStamp);
void SetSendLegacyGlobals(int on);
int GetGlobalsProtocol();
// One send pass at the cycle time.
int doGCast(const timeval* time);
// The console lines of the keywords sent ("Globals sent ..."); their number.
int listSentGlobals();
// A level-7 block header (88 bytes) in the form of level: the legacy form
// for level 4, unchanged otherwise. Returns 88.
int prepOutgoingGCastHeader(int level, const char* header, char* out);

namespace detail {
// Makes the table (initKospResources); 0 or out of server memory.
int initGlobalsTable();
void freeGlobals();
void resetGlobals();
} // namespace detail

} // namespace kosp::server
