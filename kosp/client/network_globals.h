#pragma once
// Network globals: keyword values that the globals server of a context
// multicasts on the globals port ("SYSTIME", a cycle number, a declared
// state, ...). A subscription receives each new value into its own buffer
// and is called back, without sending requests. The table of subscriptions
// (glbTbl) and the reading of packets are guarded by
// hSystemGlobalsUpdateMutex; each context's keyword list and last values
// (glbPrmLst) by hLinkLstMutex.
#include <sys/socket.h>

#include <atomic>
#include <cstdint>

#include "kosp/client/link_table.h"

struct DTYPE;
struct CallbackGroup;

struct GlbTblEntry {
    char context[32];
    char server[32];
    char keyword[64];
    // Elements of the subscriber's buffer (DEFAULT: its capacity in bytes
    // until the first value, then the value's count) and their format.
    int16_t count;
    int16_t format;
    int64_t tsSeconds;       // time stamp of the last value
    int32_t tsMicros;
    int64_t arrivalSeconds;  // when the last value (or time-out) arrived
    int32_t arrivalMicros;
    void* data;              // the subscriber's buffer
    int32_t bufferBytes;     // its room; no copy goes past it
    char* convBuffer;        // the value in its own format, before conversion
    int32_t convBufferBytes;
    int32_t heartbeat;       // seconds; -1: not watched
    unsigned char srcAddr[16];    // the globals server; all zero: any sender
    unsigned char mcastAddr[16];  // group joined for this keyword
    int32_t cbId;
    LinkCallback callback;   // LinkCallbackRef when hasRef
    int16_t refCount;
    int16_t notifyReady;
    int16_t grouped;
    int16_t closed;          // 1: a free slot
    int16_t hasCbId;
    int16_t lastDataSize;
    int16_t status;
    int32_t timeoutCount;
    int32_t linkIndex;       // link id + 1 of a link standing on the entry, 0: none
    int32_t dataStamp;
    int32_t sysStamp;
    int16_t hasRef;
    int16_t inCallback;
    int16_t notifiedOnce;
    int16_t listed;          // the only active subscription to its keyword
    int16_t ownsBuffer;
    int16_t endianness;
    int32_t syncOffset;
    CallbackGroup* group;
    void* reference;
};

inline constexpr int kGlbPrmKeywords = 100;

// One context's keyword list and the last value of each keyword.
struct GlbPrmEntry {
    char context[32];
    char keywords[kGlbPrmKeywords][64];
    char* lastData[kGlbPrmKeywords];
    uint8_t lastFormat[kGlbPrmKeywords];   // format modulo 256
    uint8_t lastCount[kGlbPrmKeywords];
    int32_t numKeywords;
    int32_t updated;
    int64_t lastSeconds;
    int32_t lastMicros;
    int32_t dataStamp;
    int32_t sysStamp;
    unsigned char address[16];
    GlbPrmEntry* next;
};

extern GlbTblEntry** glbTbl;
extern std::atomic<int> nglobals;
extern std::atomic<int> GlbTblCapacity;
extern std::atomic<int> MaxNumGlobals;
extern std::atomic<int> GlobalHeartbeat;
extern std::atomic<int> gLastGlobalDataSize;
extern std::atomic<GlbPrmEntry*> glbPrmLst;

// Subscriptions: the table index, or a negated completion code. A name is
// a keyword (context "SITE", server "GLOBALS"), "/context/keyword" (server
// "GLOBALS") or "/context/server/keyword".
int recvNetGlobal(const char* name, DTYPE* output, LinkCallback callback);
int recvNetGlobalEx(const char* name, DTYPE* output, LinkCallback callback, int cbId);
int recvNetGlobalEx2(const char* name, DTYPE* output, LinkCallbackRef callback, int cbId, void* reference);
// The common form: callback is a LinkCallbackRef when reference is given.
int _recvGlobal(const char* name, DTYPE* output, LinkCallback callback, int cbId, void* reference);

int CloseGlobalLink(int index);
int CloseNetGlobal(const char* name);
int GetGlobalLinkId(const char* name);
int GetGlobalLinkIdFromCallbackId(int cbId);
// A copy of the entry in a process-wide buffer the next call overwrites.
GlbTblEntry* GetGlobalListElement(int index);
GlbTblEntry* getGlobalFromKeyword(const char* context, const char* keyword);
// Splits name (cut in place) into out fields of 33, 33 and 65 bytes; 0 or 54.
int parseGlobalsKeyword(char* name, char* context, char* server, char* keyword);
int getGlobalTableIndex(int first, const char* context, const char* server, const char* keyword);
int isGlobalsParameter(const char* context, const char* server, const char* keyword);
int isGlobalsLink(const char* context, const char* server, const char* property);
// Reads one globals packet of length bytes from its sender: 0, or the code
// that ended the packet (94 a level other than 7 and 4, 103 a block past the
// end or a bad count, 25 a DEFAULT buffer too small, 152 while closing).
int getGlobalUpdate(const sockaddr* from, const char* packet, int length);
// 1 when the entry at index takes packets from its context's globals server
// only (the server's address is known), else 0.
int globalsSourceKnown(int index);
GlbPrmEntry* getGlbPrmByIP(const unsigned char* address);
int getGlobalFromLastUpdate(const char* keyword, const unsigned char* address, int64_t seconds, int32_t micros);
int glbcpy(DTYPE* output, const GlbTblEntry* entry);
// A level-4 block header into the level-7 form (any other level copied);
// 88.
int prepIncomingGCastHeader(char* destination, const char* source, int level);
int ctxok(const char* blockContext, const char* recordContext);
int ListenForNetGlobals();
int SetGlobalsHeartbeat(int heartbeat);
int GetGlobalsHeartbeat();
int SetGlobalsTableCapacity(int capacity);
int GetGlobalsTableCapacity();
void dumpGlobals();

// Accessors by table index, some with a twin by callback id.
double GetGlobalsTimeStamp(int index);
double GetGlobalsTimeStampFromCallbackId(int cbId);
int GetLastGlobalDataSize(int index);
int GetLastGlobalDataSizeFromCallbackId(int cbId);
int GetGlobalDataType(int index);
int GetGlobalDataTypeFromCallbackId(int cbId);
int GetGlobalsSystemStamp(int index);
int GetGlobalsDataStamp(int index);

// Frees every entry with its data (with freeTable also the table); nglobals
// becomes 0.
void flushGlobalsTable(int freeTable);
// At the server's shutdown: stops the globals receiver, then frees the
// subscriptions with the table and every context's keyword list.
void freeNetGlobals();
// Globals entries joined to the group on the globals socket (onlyOpen:
// closed entries are not counted).
int globalsGroupUsers(const unsigned char* group, int onlyOpen);

// The client's globals hooks: packet intake, start-up steps, console rows.
void installGlobalsHooks();

namespace kosp::client::detail {
void resetGlobalsState();
}
