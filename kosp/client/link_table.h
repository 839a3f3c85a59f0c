#pragma once
// The client link table: one ConTblEntry per link this process holds to a
// kosp server, indexed by link id. Entries are allocated on first use of a
// slot and kept (and reused) until the client is freed. The attach path
// fills them under hLinkTblMutex; the packing, the intake and the
// notification read and write them in place. The state one thread sets and
// others read without a lock (status, completion flags, stamps, the
// callback) is kept in atomics.
#include <atomic>
#include <cstdint>

struct DTYPE;

using LinkCallback = void (*)(int id, int code);
using LinkCallbackRef = void (*)(int id, int code, void* reference);
// A link keeps either form in one pointer; refForm tells which.
inline LinkCallbackRef asRefCallback(LinkCallback cb)
{
    return reinterpret_cast<LinkCallbackRef>(reinterpret_cast<void (*)()>(cb));
}
inline LinkCallback asLinkCallback(LinkCallbackRef cb)
{
    return reinterpret_cast<LinkCallback>(reinterpret_cast<void (*)()>(cb));
}
// Calls a callback in its form.
inline void callLinkCallback(LinkCallback cb, bool refForm, int id, int code, void* reference)
{
    if (refForm)
        asRefCallback(cb)(id, code, reference);
    else
        cb(id, code);
}

struct LinkQueueEntry {
    char* data;
    int32_t length;
    int16_t statusCode;
    int16_t code;
    int32_t tv_sec;
    int32_t tv_usec;
    int32_t userStamp;
    int32_t sysStamp;
    int16_t xferReason;
    LinkQueueEntry* next;
};

// When new data of a link counts as changed.
struct LinkTolerance {
    float absolute;
    float relative;   // a fraction of the old value
    int32_t first;    // first element compared
    int32_t count;    // elements compared
    int32_t flags;    // 0: every arrival counts as changed; 2: a change only marks the data status
};

struct DpdLinkNode {
    int32_t linkId;
    DpdLinkNode* next;
};

// One callback of a relinked link, saved while the link itself calls the
// relink callback.
struct ReLnkCallback {
    LinkCallback callback;
    std::atomic<int32_t> linkId; // -1 once that link has closed or its call ended
    int32_t cbId;
    void* userData;
    uint16_t refForm;
    std::atomic<uint16_t> inCallback;
    ReLnkCallback* next;
};

// The relink table: links whose output the server delivers in another
// shape than the caller asked for (kind 157 a bitfield member, 167 a field
// of a structure, 179 another size or format). The link receives in the
// new shape; the record keeps the caller's shape and callbacks, each link
// its own caller's buffer (callerOut).
// Records are complete before they head their bucket and stay until the
// client is freed.
struct ReLnkEntry {
    char key[1160];   // the link key
    char tag[16];     // bitfield or structure tag of the new shape
    char field[16];   // the member or field the caller asked for
    int32_t kind;
    // The shapes: a re-attach of one link completes them (a bitfield's
    // format, a caller shape left open) while other links of the record
    // map with them.
    std::atomic<int32_t> newFormat;
    std::atomic<int32_t> newSize;
    std::atomic<int32_t> prevSize;
    std::atomic<int32_t> prevFormat;
    int32_t callerCount; // elements of the caller's buffer (a text list counts its texts)
    std::atomic<ReLnkCallback*> callbacks; // newest first
    ReLnkEntry* next;
};

inline constexpr int kReLnkBuckets = 211;
extern std::atomic<ReLnkEntry*> gReLnkTbl[kReLnkBuckets];
extern std::atomic<int> gReLnkTblSize;

struct HeldArrival;
struct LwdEntry;
struct CallbackGroup;
struct WcLstEntry;
struct RdrLnkEntry;
struct McaLinkEntry;

struct ConTblEntry {
    char expName[32];
    char prpName[64];
    char devName[64];
    char context[32];
    char* devNameExt;
    int16_t devNameExtSize;
    uint16_t access;
    int16_t formatIn;
    int16_t formatOut;
    uint32_t sizeIn;
    uint32_t sizeOut;
    uint32_t outBufferSize;
    char strTagIn[16];
    char strTagOut[16];
    char linkName[200];
    std::atomic<int16_t> dataStatus;
    std::atomic<int16_t> nonexistCount;
    int32_t srvIndex;
    // Read by the intake and the cycle while an attach refills the slot.
    std::atomic<int32_t> fecIndex;
    // Read by a caller that joins the link while its own attach is under way.
    std::atomic<uint32_t> pollRate;
    std::atomic<uint32_t> heartbeat;
    std::atomic<uint16_t> mode;
    std::atomic<int16_t> xferReason;
    int32_t protocol;
    // From fecIndex to lastArrivalMsec: what every pass of the client cycle
    // reads of every link, on one cache line of an entry (they are aligned
    // to lines), so that the passes over a thousand links stay short.
    std::atomic<int16_t> linkStatus;
    std::atomic<int16_t> callbackDue;
    // Notification passes skipped between two callbacks, and the passes
    // still to skip.
    int16_t callbackDelay;
    int16_t callbackDelayCount;
    std::atomic<int32_t> suspended; // set by a close while a notifier reads it
    std::atomic<int32_t> parentLink;
    // The link was re-attached; bit value 4 lets another attach share it
    // even while dependent links are not allowed.
    std::atomic<uint8_t> reattached;
    // Membership of a callback group (callbackGroup).
    int16_t grouped;
    std::atomic<int32_t> transport;
    std::atomic<int32_t> lastArrival;
    std::atomic<int32_t> lastArrivalMsec;
    // The stamp of the slot's request: the intake takes a block for the
    // link only while it matches, so an attach that refills the slot sets
    // it first.
    std::atomic<uint32_t> starttime;
    std::atomic<uint32_t> dtimestamp;
    std::atomic<int32_t> dtimestampUsec;
    std::atomic<int32_t> userStamp;
    std::atomic<int32_t> sysStamp;
    std::atomic<int32_t> numValues;
    int32_t suspendedSince;
    std::atomic<int32_t> connSocket;
    unsigned char mcastAddr[16];
    std::atomic<int32_t> counter;
    int32_t counterStep;
    char* dataIn;
    void* dataOut;
    char* assemblyBuffer;
    uint32_t assemblySize;
    // The caller's buffer the blocks of the transfer under way go straight
    // into; null: they are assembled first.
    void* placedInto;
    unsigned char* blockMap;
    char* lastData;
    char* varBuffer;   // owned: variable-length data the caller's buffer points into
    uint32_t varBufferSize;
    LinkTolerance* tolerance;
    // The caller's byte buffer of a BOOLEAN link while booleans are bytes:
    // the link receives 32-bit values into a buffer of its own. Changed
    // under hLinkDataMutex; whether there is one is read without it.
    std::atomic<unsigned char*> boolBuffer;
    int32_t boolBufferSize;   // owned; null: any byte that differs is a change
    uint32_t ownsBuffer;
    uint32_t numBlocks;
    std::atomic<uint32_t> blocksReceived;
    std::atomic<uint32_t> bytesReceived;
    // Blocks of answers since the link was made, also of transfers that
    // were started again: the server has answered.
    uint32_t blocksSinceAttach;
    // Wall-clock milliseconds of the last block that arrived.
    int64_t lastBlockMs;
    uint32_t chunkLen;
    uint32_t chunkOffset;
    uint32_t bytesLeft;
    uint32_t inputBytes;
    uint32_t maxChunk;
    uint32_t blkId;
    uint32_t numBlks;
    uint32_t blkNum;
    int32_t cbId;
    // Cleared by a close on one thread while another notifies the link: the
    // notifier counts itself in inCallback before it reads the callback.
    std::atomic<LinkCallback> callback;
    std::atomic<uint8_t> pending;
    uint8_t unchanged;
    std::atomic<uint16_t> subId;
    int32_t redirectedFrom;
    int16_t lastNotifiedStatus;
    uint16_t stampFlags;
    std::atomic<int16_t> notified;
    int16_t hasCbId;
    std::atomic<int16_t> completionSource;
    int16_t noQueue;
    std::atomic<int16_t> syncWait;
    // Told as the answer of a synchronous call comes in, before its caller
    // is released (SetSyncArrivalNotice); null for none.
    std::atomic<void (*)(void*)> arrivalNotice;
    std::atomic<void*> arrivalArg;
    std::atomic<int> arrivalTelling;  // the receiving thread is in the notice
    int16_t addrErrCount;
    int16_t reqFormatOut;
    int32_t reqSizeOut;
    char statusText[192];
    unsigned char errorValue[64];
    int32_t ackSent;
    int32_t linkId;
    // Changed under hDpdLinkMutex; whether there are any is read without it.
    std::atomic<DpdLinkNode*> dependents;
    std::atomic<int32_t> queueCount;
    int32_t queueDepth;
    std::atomic<LinkQueueEntry*> queue; // changed under hLinkQueueMutex; read without it for a look
    // Its group held the link back with its queue: the group's cycle, not
    // the link's next notification, delivers that queue.
    std::atomic<uint8_t> queueHeldByGroup;
    int32_t renewalThreshold;
    int32_t listenIdleCount;   // callbacks of a listening link without dependents
    std::atomic<uint16_t> refForm;
    // The link's callbacks running now (a callback may notify its own link).
    std::atomic<uint16_t> inCallback;
    // The latest block (data or error) that came while the link was being
    // notified (incoming_data.h).
    HeldArrival* heldArrival;
    std::atomic<void*> userData;
    ReLnkEntry* relinkEntry; // the relink record applied to the link
    // A relinked link's caller's buffer, in the record's caller shape: the
    // link receives in a buffer of its own and maps into this one, only
    // under the data lock and while the link is open. Cleared (under the
    // data lock) when the link closes or its call ends.
    void* callerOut;
    // The shape of callerOut for a link relinked to another size or format:
    // the caller's format, its size as sizeOut counts it, and its count of
    // texts or records. Callers sharing a record may each have their own.
    int32_t callerFormat;
    int32_t callerSize;
    int32_t callerCount;
    // Writes into callerOut (under the data lock): a call tells whether its
    // answer reached its caller's buffer.
    std::atomic<uint32_t> callerWrites;
    LwdEntry* lwdEntry;      // the watchdog of the link's server
    // The wildcard entry of a wildcard link; a SINGLE link that has one is
    // not canceled by its first data.
    WcLstEntry* wcEntry;
    RdrLnkEntry* redirEntry; // the redirection record that sent the link elsewhere
    // A channel of a multi-channel array: its index + 1 (0 none) and the
    // array's entry; an array link keeps its entry in mcaRelease.
    int32_t mcaChannel;
    McaLinkEntry* mcaEntry;
    McaLinkEntry* mcaRelease;
    // The callback group of a grouped link, this link's latency behind the
    // group's leader (ms) and its system stamp less the leader's.
    CallbackGroup* callbackGroup;
    int32_t groupLatency;
    int32_t syncOffset;
    // Completions the link was told (data or error), and when data last
    // arrived (monotonic ms, 0: never): whether a synchronous call may
    // answer from the link's data.
    std::atomic<uint32_t> completions;
    std::atomic<int64_t> deliveredAtMs;
    // A globals link: index + 1 of its network-globals entry, 0 for others.
    int32_t glbIndex;
    // The thread delivering the link's notification (0: none): one
    // notification at a time, and no reuse of the slot meanwhile.
    std::atomic<uint32_t> notifier;
    // A synchronous caller still reads the link's results: its slot is not
    // reused before the call returns, even once the link is canceled.
    std::atomic<uint16_t> callerHolds;
    // Last, and kept when the entry is zeroed: the intake reading the slot
    // now, and an attach refilling it (see IntakeRead).
    std::atomic<uint16_t> intakeReads;
    std::atomic<uint8_t> refilling;
};

// The intake's hold on a slot while it reads it. An attach refills a slot
// (another request in a canceled one) only while no intake holds it, and an
// intake does not read a slot being refilled: it leaves the block, whose
// request the slot no longer serves. Neither waits for the other.
class IntakeRead {
public:
    explicit IntakeRead(ConTblEntry* e) : e_(e)
    {
        if (e_ == nullptr) return;
        e_->intakeReads.fetch_add(1);
        if (e_->refilling.load() != 0) {
            e_->intakeReads.fetch_sub(1);
            e_ = nullptr;
        }
    }
    ~IntakeRead()
    {
        if (e_ != nullptr) e_->intakeReads.fetch_sub(1);
    }
    IntakeRead(const IntakeRead&) = delete;
    IntakeRead& operator=(const IntakeRead&) = delete;
    // Whether the slot may be read.
    explicit operator bool() const { return e_ != nullptr; }

private:
    ConTblEntry* e_;
};

inline constexpr int kModeCancel = 0;
inline constexpr int kModeSingle = 1;
inline constexpr int kModeDataChange = 2;
inline constexpr int kModeTimer = 3;
inline constexpr int kModeRegister = 4;
inline constexpr int kModeReceive = 5;
inline constexpr int kModeEvent = 6;
inline constexpr int kModeNoDuplicates = 0x10;
inline constexpr int kModeStream = 0x80;
inline constexpr int kModeSyncGroup = 0x100;
inline constexpr int kModeNetwork = 0x200;
inline constexpr int kModeUseOnError = 0x400;
inline constexpr int kModeGrouped = 0x1000;
inline constexpr int kModeConnect = 0x2000;
inline constexpr int kModeWait = 0x4000;
inline constexpr int kModeSyncNotify = 0x8000;
inline constexpr uint32_t kHeartbeatSend = 0x3fff;
inline constexpr uint32_t kHeartbeatAttaching = 0x3ffe;
inline constexpr int kNoCallbackId = static_cast<int>(0xEEEEEEEE);

extern std::atomic<ConTblEntry**> conTbl;
extern std::atomic<int> gConTblCapacity;
extern std::atomic<int> gAllowAutoGrowConnectionTable;
extern std::atomic<int> nConnectionTableEntries;
extern std::atomic<int> gClnRecvQueueDepth;
extern std::atomic<int> allowCommonLinks;
extern std::atomic<int> gBlackLnkTblSize;

// Slots of the table conTbl points to.
extern std::atomic<int> gConTblSlots;

// The entry of a link id, or null (read without the table mutex). Inline:
// the client cycle asks for every link several times a pass.
inline ConTblEntry* linkEntry(int lid)
{
    ConTblEntry** table = conTbl.load(std::memory_order_acquire);
    if (table == nullptr || lid < 0 || lid >= gConTblSlots.load()) return nullptr;
    return table[lid];
}

// A link's input as it went on the wire. A link attached in its place (a
// redirection, a channel array, a wildcard member) sends these bytes again:
// packing them a second time would read them as the caller's records.
struct SentInput {
    const char* bytes = nullptr;
    int length = 0;          // bytes
    uint32_t wireCount = 0;  // the size the request names
    int format = 0;
    char tag[16] = {};
};
// The input of link e, or an empty one; valid while e keeps its input.
SentInput sentInputOf(const ConTblEntry* e);

// Input bytes of the request block link e sends next: a request's first
// block carries the device-name extension as well, and the two share the
// block's room (maxChunk).
uint32_t nextChunkLen(const ConTblEntry* e);
// Blocks a request of inputBytes needs, the extension counted.
uint32_t requestBlocks(const ConTblEntry* e, uint32_t inputBytes);

// Finds or creates the entry of an attach request; the link id or a negated
// completion code (see the header comment of link_table.cpp). With sent,
// input describes those bytes and is not packed again.
int getConTblEntry(DTYPE* output, DTYPE* input, const char* context, const char* server, const char* device,
                   const char* property, int access, int slot, const SentInput* sent = nullptr);
// Fills link slot 0, the name server's, for one query of the name server
// (slot 0 must exist); 0 or a completion code.
int prepNameServerEntry(DTYPE* output, DTYPE* input, const char* device, const char* property);
int assignConTblMemory(int slot);
int SetConnectionTableCapacity(int capacity);
ConTblEntry* safeGetConTblEntryPtr(int lid);
void freeConTblEntryMemory(int lid);
// The real number of slots of the pointer array.
int conTblSlots();

// Whether two FEC rows name the same server process (same row, name or
// address and port offset), and two server rows the same equipment module.
int feccmp(int a, int b);
// 0 when the link was redirected from exactly that address, -1 otherwise.
int ConTblRdrCmp(const ConTblEntry* entry, const char* context, const char* server, const char* device,
                 const char* property);
int eqmcmp(int a, int b);
// 1 when two descriptors have the same count, format and tag and, with
// withData, the same count elements of data behind the format's header
// (both buffers must hold them); 0 otherwise, also for a null one.
int dtypecmp(const DTYPE* a, const DTYPE* b, int withData);
// The link's current output as a descriptor: its values, format, tag,
// buffer, stamps and transfer reason (for a relinked link the record's
// format and the caller's buffer).
void makeOutputDTYPEFromConTblEntry(const ConTblEntry* link, DTYPE* out);
// The link's output (output nonzero) or input element count as the caller
// gave it: for a registered structure the number of records.
int getAssignedDataLength(const ConTblEntry* link, int output);

char* makeLinkKey(char* buffer, const char* context, const char* server, const char* device, const char* property);
// The link's key; one made from its names (in a buffer of the calling
// thread) while the entry holds none.
const char* getLinkKey(const ConTblEntry* entry);
// Makes the entry's key anew from its names (its owner, after it renamed it).
void setLinkKey(ConTblEntry* entry);
// Recounts the response blocks of an output of outBytes and makes the block
// map anew; the assembly buffer is made anew on the next multi-block
// response. 0, or 51 (the old map kept).
int resizeOutputBlocks(ConTblEntry* entry, uint32_t outBytes);
// After the transport of server row fecIndex changed: the block maps of its
// links fit the blocks of the new transport.
void resetOutputBlocks(int fecIndex);
int appendBlackLnkLst(const char* context, const char* server, const char* device, const char* property, int code);
int getBlackLnkLstCode(const char* context, const char* server, const char* device, const char* property);
// Empties the black list; black-listed links count as timing out again.
void flushBlackLnkLst();
// Link slot 0 becomes the name server's link (protocol level, transport).
void connNameServer(int protocol, int transport);
// The kernel's reset: links closed, every entry but the name server's
// freed, the table recounted, no name-server request pending. It waits for
// the table's users (LinkTableUse) to let go first.
void resetLinkTable();

// Held by a thread that takes a link entry and goes on using it after the
// table's lock is released (an attach): no reset frees an entry under it.
// A use that starts during another thread's reset waits for its end. A
// waiting call sees the process terminate within a tick and lets go.
class LinkTableUse {
public:
    LinkTableUse();
    ~LinkTableUse();
    LinkTableUse(const LinkTableUse&) = delete;
    LinkTableUse& operator=(const LinkTableUse&) = delete;
};

// A change of the whole table (a reset, the client's close and its
// freeing): one at a time, each taken before any other lock. Users that
// start meanwhile wait for its end; those under way let go first (a use
// that does not, within 2 s, is no longer waited for). Nests on a thread.
class WholeTableChange {
public:
    WholeTableChange();
    ~WholeTableChange();
    WholeTableChange(const WholeTableChange&) = delete;
    WholeTableChange& operator=(const WholeTableChange&) = delete;

private:
    bool nested_;
};

// A dependent link takes its parent's completion: status, value count and
// stamps.
void takeParentCompletion(ConTblEntry* dependent, const ConTblEntry* parent);
// Claims the delivery of the link's notification for this thread: Refused
// while another thread delivers one, Nested when this thread does already
// (a callback may notify its own link). releaseNotification ends a claim
// that was Taken, after delivering the blocks held for the link meanwhile.
enum class Claim { Refused, Taken, Nested };
Claim claimNotification(ConTblEntry* e);
void releaseNotification(ConTblEntry* e, Claim claim);
int addDependentLink(int lid);
void removeDependentLink(int lid);
void clearDependentLinks(int lid);

// Default transport of new links: TCP (4 or 256) makes them connected.
extern std::atomic<int> useConnectedSockets;
int SetDefaultTransportMode(int mode);
int GetDefaultTransportMode();
// The user type sent in level-7 request headers (8 characters, default
// "R5CLIENT").
int SetUserType(const char* type);
const char* GetUserType();
int SetAllowDependentLinks(int flag);
int GetAllowDependentLinks();

namespace kosp::client::detail {
void resetLinkTableState();
}
