/*
 * Keeps the server's contract and client tables and the consumer lists that tie them together: a
 * contract heads a linked list of consumers, and a consumer points to its client. Contract slots
 * keep their index and are marked available when emptied, while the client table closes up on
 * removal, so client indexes shift but pointers to the remaining entries hold. hClientTableMutex
 * guards the lists and the client table; some functions take it, others leave that to the caller.
 * Results pass from a contract's work buffer to its data buffer, and a consumer's transfer is then
 * divided into datagrams.
 */
#include <arpa/inet.h>
#include <malloc.h>
#include <sys/time.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <mutex>
#include <new>

#include "kosp/net/net_settings.h"
#include "kosp/runtime/completion_codes.h"
#include "kosp/runtime/cycle.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/struct_registry.h"
#include "kosp/runtime/timestamps.h"
#include "kosp/server/kernel/call_context.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/kernel/kernel_detail.h"

namespace kosp::server {

ContractListEntry** ContractList = nullptr;
std::atomic<int> ncontracts{0};
int ContractListCapacity = 0;
ClnTblEntry** ClnTbl = nullptr;
std::atomic<int> nconsumers{0};
int ClientListCapacity = 0;
std::atomic<int> nExpiredContracts{0};
std::atomic<int> StaleData{0};
std::atomic<int> gSubRenewalMultiplier{1};
WrAccRow wrAccTbl[kWrAccRows];
// Row written last; -1 means none yet, so that the first entry lands in row 0.
std::atomic<int> wrAccTblPtr{-1};

namespace {
// The requested limits. The setters below change these, while the public getters report
// ContractListCapacity and ClientListCapacity, the sizes that the table walks go by.
int MaxNumContracts = 1000;
int MaxNumClients = 100;
// New clients refused while the table is full, logged once per burst: when
// the first is refused, at most once a minute while it lasts, and when the
// table takes a new client again.
std::mutex gRefusalLock;
long gRefusedClients = 0;          // since the last line
time_t gRefusalLineTime = 0;       // 0: no burst
} // namespace

namespace detail {
int maxNumContracts() { return MaxNumContracts; }
int maxNumClients() { return MaxNumClients; }

// Frees what the entry owns but not the entry itself, which the caller deletes. Clients' contract
// counts are not lowered here, unlike in removeContractTableEntry, so this suits tearing down both
// tables together.
void freeContract(ContractListEntry* c)
{
    for (ContractConsumer* k = c->consumers; k != nullptr;) {
        ContractConsumer* next = k->next;
        delete k;
        k = next;
    }
    c->consumers = nullptr;
    std::free(c->inputBuffer);
    freeOutputBuffers(c);
    std::free(c->extData);
    std::free(c->marshallBuffer);
    std::free(c->inputTable);
    c->inputBuffer = c->dataBuffer = c->workBuffer = c->extData = nullptr;
    c->marshallBuffer = c->inputTable = nullptr;
    c->marshallCount = c->inputTableCount = 0;
}

// Both buffers come from one zeroed block, the work buffer starting one stride after the data
// buffer: a room of 100 gives a stride of 112. The upper limit keeps twice the room within 32
// bits. Earlier buffers must have been freed before, as the pointers are simply overwritten, and
// outputSize is left to the caller.
bool allocateOutputBuffers(ContractListEntry* c, int64_t room)
{
    if (room <= 0 || room > std::numeric_limits<int32_t>::max() / 2) return false;
    // Both halves aligned for the records a handler writes there.
    const size_t stride = (static_cast<size_t>(room) + 15) & ~size_t{15};
    auto* pair = static_cast<char*>(std::calloc(2, stride));
    if (pair == nullptr) return false;
    c->dataBuffer = pair;
    c->workBuffer = pair + stride;
    c->workBufferStale = 0;
    c->workBufferZero = 1;
    return true;
}

// Output bytes freed since the memory was last given back to the system:
// counted by the cycle and by local calls, which run without the kernel mutex.
std::atomic<int64_t> gFreedOutputBytes{0};

void freeOutputBuffers(ContractListEntry* c)
{
    // outputSize must still be the size these buffers were made with. The count leaves out the
    // rounding to 16 bytes, which is close enough for a threshold.
    if (!c->externalBuffer && c->dataBuffer != nullptr)
        gFreedOutputBytes.fetch_add(2 * static_cast<int64_t>(c->outputSize), std::memory_order_relaxed);
    // deliverWorkBuffer may have swapped the two pointers, so either can be the start of the
    // block; the lower address is the one calloc returned. An external buffer belongs to someone
    // else and is only forgotten.
    if (!c->externalBuffer) std::free(std::min(c->dataBuffer, c->workBuffer, std::less<>()));
    c->dataBuffer = c->workBuffer = nullptr;
    c->workBufferStale = 0;
    c->workBufferZero = 0;
}

void returnFreedMemory()
{
    // The allocator keeps freed blocks of a burst of large results for
    // itself (its threshold for mapping them rises with their size): they
    // are given back once many were freed.
    if (gFreedOutputBytes.load(std::memory_order_relaxed) < (int64_t{32} << 20)) return;
    // Cleared before trimming, so that bytes freed during the trim count towards the next round.
    // The threshold is 32 MB: sixteen contracts with an outputSize of 1 MB reach it, as both
    // halves count.
    gFreedOutputBytes.store(0, std::memory_order_relaxed);
    malloc_trim(0);
}

// A whole result trades places with the delivered one instead of being
// copied; a contract whose call may still run elsewhere (its own thread, a
// call in progress) keeps the copy.
void deliverWorkBuffer(ContractListEntry* c, int length)
{
    // Only a result that fills the buffer may be swapped: after a shorter one, the rest of the
    // data buffer has to stay as it was. With an outputSize of 4000, a length of 4000 swaps and a
    // length of 100 copies 100 bytes. The length must not exceed outputSize.
    if (length == c->outputSize && c->workBuffer != c->dataBuffer && !c->separateThread && c->busy.load() == 0) {
        std::swap(c->dataBuffer, c->workBuffer);
        // The work buffer now holds the result delivered before this one. keepWorkBuffer or
        // clearWorkBuffer has to settle its content before a call that relies on it.
        c->workBufferStale = 1;
        c->workBufferZero = 0;
        return;
    }
    std::memcpy(c->dataBuffer, c->workBuffer, static_cast<size_t>(length));
}

// Brings the work buffer level with the delivered result after a swap, for a call that is to find
// its last output there. After a copying delivery nothing was marked stale and there is nothing to
// do.
void keepWorkBuffer(ContractListEntry* c)
{
    if (!c->workBufferStale) return;
    std::memcpy(c->workBuffer, c->dataBuffer, static_cast<size_t>(c->outputSize));
    c->workBufferStale = 0;
    c->workBufferZero = 0;
}

void clearWorkBuffer(ContractListEntry* c)
{
    // A fresh buffer is zero already; the call about to run may write it.
    if (!c->workBufferZero) std::memset(c->workBuffer, 0, static_cast<size_t>(c->outputSize));
    c->workBufferStale = 0;
    c->workBufferZero = 0;
}

// Walks the full capacity rather than the counts, because flushContractTable sets ncontracts to 0
// while the entries stay allocated in their slots. Unused slots must therefore be null.
void freeTables()
{
    if (ContractList != nullptr) {
        for (int i = 0; i < ContractListCapacity; ++i)
            if (ContractList[i] != nullptr) {
                freeContract(ContractList[i]);
                delete ContractList[i];
            }
        delete[] ContractList;
    }
    if (ClnTbl != nullptr) {
        for (int i = 0; i < ClientListCapacity; ++i) delete ClnTbl[i];
        delete[] ClnTbl;
    }
    ContractList = nullptr;
    ClnTbl = nullptr;
    ContractListCapacity = ClientListCapacity = 0;
    ncontracts = nconsumers = 0;
    nExpiredContracts = StaleData = 0;
}

void resetTables()
{
    freeTables();
    gSubRenewalMultiplier = 1;
    MaxNumContracts = 1000;
    MaxNumClients = 100;
    {
        // The refusal state has its own lock, as the notes on refused and admitted clients change
        // it under that lock too.
        std::lock_guard<std::mutex> lock(gRefusalLock);
        gRefusedClients = 0;
        gRefusalLineTime = 0;
    }
    std::memset(wrAccTbl, 0, sizeof wrAccTbl);
    wrAccTblPtr = -1;
}

// Compares family, port and address one by one, not the whole structure, so that padding and the
// IPv6 flow and scope fields play no part. Both sides are in network byte order, which makes
// conversion needless.
bool sameAddress(const sockaddr_storage& a, const sockaddr* b)
{
    if (a.ss_family != b->sa_family) return false;
    if (b->sa_family == AF_INET6) {
        const auto* x = reinterpret_cast<const sockaddr_in6*>(&a);
        const auto* y = reinterpret_cast<const sockaddr_in6*>(b);
        return x->sin6_port == y->sin6_port && std::memcmp(&x->sin6_addr, &y->sin6_addr, 16) == 0;
    }
    const auto* x = reinterpret_cast<const sockaddr_in*>(&a);
    const auto* y = reinterpret_cast<const sockaddr_in*>(b);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
}

// A family other than AF_INET6 counts as IPv4, as it does in the other address helpers.
int addressLength(const sockaddr_storage& a)
{
    return a.ss_family == AF_INET6 ? static_cast<int>(sizeof(sockaddr_in6)) : static_cast<int>(sizeof(sockaddr_in));
}

int addressPort(const sockaddr_storage& a)
{
    return a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port)
                                   : ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
}

// Returns the buffer so that the call can stand as an argument of a log line. If the conversion
// fails the host reads "?", and a text too long for the buffer is cut. An IPv6 host is followed by
// the port without brackets.
const char* addressText(const sockaddr_storage& a, char* buffer, int size, bool withPort)
{
    char host[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (a.ss_family == AF_INET6) {
        const auto* x = reinterpret_cast<const sockaddr_in6*>(&a);
        inet_ntop(AF_INET6, &x->sin6_addr, host, sizeof host);
        port = ntohs(x->sin6_port);
    } else {
        const auto* x = reinterpret_cast<const sockaddr_in*>(&a);
        inet_ntop(AF_INET, &x->sin_addr, host, sizeof host);
        port = ntohs(x->sin_port);
    }
    if (withPort) std::snprintf(buffer, static_cast<size_t>(size), "%s:%d", host, port);
    else std::snprintf(buffer, static_cast<size_t>(size), "%s", host);
    return buffer;
}

int elementSize(int wireFormat, const char* tag)
{
    // The wire carries only the low byte of a format code; adding 512 restores the full code. For
    // FMT_MDA the element size depends on the tag.
    const int format = 512 + (wireFormat & 0xff);
    if (format == FMT_MDA) return getCarriedFormatSize(tag);
    return GetFormatSize(format);
}

// Works out the data bytes that fit in one datagram to this client: the transport's budget less
// the block header and start area of its protocol, rounded down to whole elements so that none is
// split. Protocol 7 over UDP with gPacketMtu at 0 gives 1472 - 56 - 32 = 1384, and with elements
// of 10 bytes 1380. gPacketMtu does not apply to protocol 5.
int consumerPayload(const ClnTblEntry* client, int elementBytes)
{
    int budget;
    if (client->protocol != 5 && client->peer.transport == TK_UDP) {
        budget = gPacketMtu.load() > 0 ? gPacketMtu.load() : 1472;
    } else {
        switch (client->peer.transport) {
        case TK_IPX: budget = 1466; break;
        case TK_SHM: budget = 65000; break;
        case TK_TCP: budget = 16384; break;
        default: budget = 1472; break;
        }
    }
    const int blockHeader = client->protocol >= 7 ? 56 : client->protocol == 6 ? 44 : 24;
    const int startArea = client->protocol >= 7 ? 32 : 2;
    int payload = budget - blockHeader - startArea;
    if (elementBytes >= 1) payload -= payload % elementBytes;
    // At least 1, since setConsumerTransfer divides by the payload.
    return payload > 0 ? payload : 1;
}

// Starts a transfer from its first datagram. A stream transport takes everything as one; otherwise
// the count is rounded up: 3000 bytes at a payload of 1380 make (3000 + 1379) / 1380 = 3
// datagrams, the first of 1380 bytes. An empty result still needs one datagram.
void setConsumerTransfer(ContractConsumer* k, int bytes)
{
    k->currentDatagram = 1;
    k->bytesSent = 0;
    k->outputBytes = k->bytesLeft = k->datagramBytes = static_cast<uint32_t>(bytes);
    if (isStreamTransport(k->client->peer.transport)) {
        k->datagrams = 1;
        return;
    }
    const int payload = k->payload > 0 ? k->payload : 1;
    k->datagrams = static_cast<uint16_t>(bytes == 0 ? 1 : (bytes + payload - 1) / payload);
    if (k->datagramBytes > static_cast<uint32_t>(payload)) k->datagramBytes = static_cast<uint32_t>(payload);
}

// From 10.9 s to 12.1 s the parts are 2 s and -800 ms, which gives 1200. Large gaps in seconds are
// cut off before the multiplication, so a zeroed start time, measured to the present time of day,
// yields 65535. A clock that was set back gives a negative result.
int elapsedMs(const timeval& from, const timeval& to)
{
    const long ds = static_cast<long>(to.tv_sec - from.tv_sec);
    if (ds > 65535 || ds < -65535) return ds > 0 ? 65535 : -65535;
    const long ms = ds * 1000 + (to.tv_usec - from.tv_usec) / 1000;
    if (ms > 65535) return 65535;
    return static_cast<int>(ms);
}

void takeDueMark(ContractListEntry* c)
{
    // The exchange makes sure that one mark is taken once. It is used up even if the contract
    // turns out not to be eligible below, so it cannot take effect later.
    if (!c->dueNow.exchange(false)) return;
    const uint16_t mode = c->dueMode.exchange(0);
    // Only an active, served contract of a property that changes is due.
    if (c->state != CS_ACTIVE || c->nconsumers < 1 || (c->flags & (0x80 | 0x02)) != 0) return;
    // With a zero time the last call lies as far back as elapsedMs can express, so any interval
    // has passed.
    c->lastCall = timeval{0, 0};
    // Each consumer is served at its own interval as well: due now.
    for (ContractConsumer* k = c->consumers; k != nullptr; k = k->next) {
        if (mode != 0) k->mode = mode;
        k->lastDelivery = timeval{0, 0};
    }
}

} // namespace detail

// A value below 10 is ignored, yet the result is 0 all the same. Only the requested limit changes;
// a table that exists already keeps its size.
int SetContractListCapacity(int n)
{
    if (n < 10) return 0;
    feclog("Set contract list capacity to %d", n);
    MaxNumContracts = n;
    return 0;
}

int SetClientListCapacity(int n)
{
    if (n < 5) return 0;
    MaxNumClients = n;
    feclog("Set client list capacity to %d", n);
    return 0;
}

int GetContractListCapacity() { return ContractListCapacity; }
int GetClientListCapacity() { return ClientListCapacity; }

const char* contractStateName(int state)
{
    switch (state) {
    case CS_ACTIVE: return "active";
    case CS_EXPIRED: return "expired";
    case CS_AVAILABLE: return "available";
    default: return "unknown";
    }
}

// A caller's buffer must hold 256 bytes. Without one the text goes to a buffer of the calling
// thread, which the next such call on that thread overwrites. The precisions in the format bound
// the reading of fields that fill their whole length without a terminator.
const char* getContractKey(char* buffer, int index)
{
    thread_local char own[256];
    char* out = buffer != nullptr ? buffer : own;
    if (ContractList == nullptr || index < 0 || index >= ncontracts.load() || ContractList[index] == nullptr) {
        std::strcpy(out, "--non existent--");
        return out;
    }
    const ContractListEntry* c = ContractList[index];
    std::snprintf(out, 256, "(%.6s)/%.64s[%.64s]", c->c.eqm, c->c.device, c->c.property);
    return out;
}

namespace {

constexpr int kRefusalReminderSeconds = 60;

void noteRefusedClient(const sockaddr_storage* who)
{
    std::lock_guard<std::mutex> lock(gRefusalLock);
    const time_t now = std::time(nullptr);
    ++gRefusedClients;
    // The first refusal of a burst is logged at once with its address. If 40 more follow within
    // the minute they are only counted, and the first one after the minute logs 41, itself
    // included.
    if (gRefusalLineTime == 0) {
        char address[64];
        feclogEx(kLogError, "client table full (capacity %d): refusing new clients, the first at %.40s",
                 ClientListCapacity, detail::addressText(*who, address, sizeof address, true));
    } else if (now - gRefusalLineTime >= kRefusalReminderSeconds) {
        feclogEx(kLogError, "client table still full (capacity %d): %ld requests of new clients refused since %ld s",
                 ClientListCapacity, gRefusedClients, static_cast<long>(now - gRefusalLineTime));
    } else {
        return;
    }
    gRefusalLineTime = now;
    gRefusedClients = 0;
}

// Called for every client added, so it returns at once unless a burst of refusals is open. The
// number logged covers the refusals since the last line, not the whole burst.
void noteAdmittedClient()
{
    std::lock_guard<std::mutex> lock(gRefusalLock);
    if (gRefusalLineTime == 0) return;
    feclog("client table has room again: %ld more requests of new clients were refused", gRefusedClients);
    gRefusalLineTime = 0;
    gRefusedClients = 0;
}

bool isDatagramClient(const ClnTblEntry* e) { return e->peer.transport == TK_UDP || e->peer.transport == TK_UDP6; }

} // namespace

// Finds the client with this address or appends a new one; null means no address, no table, a full
// table or no memory. It takes no mutex itself. With prune set, clients without contracts met on
// the way are dropped, which can make room for the new one.
ClnTblEntry* locateClient(const sockaddr_storage* address, int clearSocket, bool prune)
{
    if (address == nullptr || ClnTbl == nullptr) return nullptr;
    const auto* wanted = reinterpret_cast<const sockaddr*>(address);
    ClnTblEntry* found = nullptr;
    for (int i = 0; i < nconsumers.load() && found == nullptr;) {
        ClnTblEntry* e = ClnTbl[i];
        const bool local = e->peer.transport == TK_LCL || e->peer.transport == TK_SHM;
        // This test comes before the address comparison, so the wanted client is dropped as well
        // if it holds no contracts, and is then added afresh below. Clients behind the match are
        // not visited.
        if (prune && e->contracts == 0 && nBusyContractProgress.load() == 0 && !local) {
            removeClientTableEntry(i);
            // The removal moved the next client into slot i, so the index must not advance.
            continue;
        }
        if (detail::sameAddress(e->peer.address, wanted)) found = e;
        ++i;
    }
    if (found == nullptr) {
        const int n = nconsumers.load();
        if (n >= ClientListCapacity) {
            dbglog("cannot add client to list: capacity %d has been reached", ClientListCapacity);
            noteRefusedClient(address);
            return nullptr;
        }
        found = new (std::nothrow) ClnTblEntry{};
        if (found == nullptr) {
            dbglog("cannot add client to list: out of memory");
            return nullptr;
        }
        std::memcpy(&found->peer.address, address,
                    wanted->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
        // The slot is filled before the count goes up, so that a reader going by nconsumers does
        // not meet an empty slot.
        ClnTbl[n] = found;
        nconsumers.store(n + 1);
        noteAdmittedClient();
    }
    if (clearSocket) found->peer.socket = 0;
    return found;
}

// Finds the first client named NETWORK whose port is the multicast port. The mutex is released
// before returning, so the pointer is good only as long as nobody removes that client.
ClnTblEntry* getNetworkClientFromList()
{
    if (ClnTbl == nullptr || WaitForMutex(hClientTableMutex, -1) != 0) return nullptr;
    ClnTblEntry* found = nullptr;
    for (int i = 0; i < nconsumers.load() && found == nullptr; ++i) {
        ClnTblEntry* e = ClnTbl[i];
        if (std::strncmp(e->peer.name, "NETWORK", sizeof e->peer.name) == 0 &&
            detail::addressPort(e->peer.address) == gtMCastPort.load())
            found = e;
    }
    ReleaseSystemMutex(hClientTableMutex);
    return found;
}

// Compares pointers without reading through the argument, so a pointer whose entry has been
// deleted can be tested too.
int isValidClient(const ClnTblEntry* entry)
{
    for (int i = 0; i < nconsumers.load(); ++i)
        if (ClnTbl[i] == entry) return 1;
    return 0;
}

// Returns 0 for a match and -1 for any difference, so it gives no order to sort by. Device and
// property ignore case, while the tags are compared over all 16 bytes, including what follows a
// terminator. Of the access word only the low two bits count.
int concmp(const ContractDescription* a, const ContractDescription* b)
{
    if (std::memcmp(a->eqm, b->eqm, 8) != 0) return -1;
    if (strnicmp(a->device, b->device, 64) != 0 || strnicmp(a->property, b->property, 64) != 0) return -1;
    if (a->sizeIn != b->sizeIn || a->sizeOut != b->sizeOut) return -1;
    if (a->formatIn != b->formatIn || a->formatOut != b->formatOut) return -1;
    if (std::memcmp(a->tagIn, b->tagIn, 16) != 0 || std::memcmp(a->tagOut, b->tagOut, 16) != 0) return -1;
    if ((a->access & 3) != (b->access & 3)) return -1;
    return 0;
}

// Stricter than concmp on names, which must match in case and in the bytes after the terminator,
// but the tags are compared only up to their terminator. The result is the other way round as
// well: 1 means equal.
int contractsEqual(const ContractDescription* a, const ContractDescription* b)
{
    if (a == nullptr || b == nullptr) return 0;
    // Property, device, module and both sizes: the first 144 bytes, exactly.
    if (std::memcmp(a, b, offsetof(ContractDescription, hEqm)) != 0) return 0;
    if ((a->access & 3) != (b->access & 3)) return 0;
    if (a->formatIn != b->formatIn || a->formatOut != b->formatOut) return 0;
    return std::strncmp(a->tagIn, b->tagIn, 16) == 0 && std::strncmp(a->tagOut, b->tagOut, 16) == 0 ? 1 : 0;
}

int cmpArrayInput(const ContractListEntry* contract, const char* input, int n)
{
    // Two missing inputs count as equal, one missing input as different.
    if (contract->inputBuffer == nullptr || input == nullptr) return contract->inputBuffer == input ? 0 : -1;
    if (n != contract->inputBytes) return -1;
    return std::memcmp(contract->inputBuffer, input, static_cast<size_t>(n)) == 0 ? 0 : -1;
}

// The input buffer must already have room for n bytes. Without a buffer, input or length nothing
// is copied and inputBytes keeps its value, still with result 0.
int prepArrayInput(ContractListEntry* contract, const char* input, int n)
{
    if (contract->inputBuffer == nullptr || input == nullptr || n <= 0) return 0;
    std::memcpy(contract->inputBuffer, input, static_cast<size_t>(n));
    contract->inputBytes = n;
    return 0;
}

// Ids run on from the last one given and wrap after 65535 to 0. Ids of available slots may be
// given again. Calls must not overlap, as the counter is read at the start and stored at the end.
int getNextFreeContractID()
{
    static std::atomic<uint16_t> counter{0};
    uint16_t id = static_cast<uint16_t>(counter.load() + 1);
    // Repeat the pass until no contract in use holds the id.
    for (bool clash = true; clash;) {
        clash = false;
        for (int i = 0; i < ncontracts.load(); ++i) {
            const ContractListEntry* c = ContractList[i];
            if (c != nullptr && c->state != CS_AVAILABLE && c->id == id) {
                // An earlier slot may hold the next id, hence another pass: after 4, with ids 6
                // and 5 in the table, 5 clashes in the second slot, 6 then clashes in the first,
                // and 7 is returned.
                ++id;
                clash = true;
            }
        }
    }
    counter.store(id);
    return id;
}

// Finds one interval that serves two, by Euclid's algorithm stopped early: a remainder below the
// minimum polling interval counts as zero. With a minimum of 20, 300 and 200 give 100, while 250
// and 120 leave a remainder of 10 and give 120. A request below the minimum yields the larger of
// the current interval and the minimum.
int findpoll(int requested, int current)
{
    const int m = MinPollingRate.load();
    if (requested < m) return current > m ? current : m;
    if (requested < 2 || requested == current || current < m) return requested;
    if (current < 2) return current;
    int a = requested > current ? requested : current;
    int b = requested > current ? current : requested;
    for (;;) {
        const int r = a % b;
        if (r < m) return b;
        a = b;
        b = r;
    }
}

// Rounds to a few steps, which gives findpoll large common divisors: 130 and 270 become 100 and
// 300 and can share an interval of 100. From 1000 on, whole seconds are kept, so 2700 becomes
// 2000. Cancel and single requests pass unchanged, as they do not repeat.
int makeValidPollingInterval(int interval, int mode)
{
    if (interval <= 0) return 1000;
    const int base = mode & XF_BASE_MASK;
    if (base == XF_CANCEL || base == XF_SINGLE) return interval;
    const int m = MinPollingRate.load();
    if (interval < m) interval = m;
    if (interval <= 100) return interval;
    if (interval < 170) return 100;
    if (interval < 250) return 200;
    if (interval < 350) return 300;
    if (interval < 450) return 400;
    if (interval < 750) return 500;
    if (interval < 1000) return 1000;
    return interval / 1000 * 1000;
}

// A renewal length registered for the property takes precedence over the general multiplier: 300
// seconds give 5. If the result is 1 or less, a fast consumer gets about one second's worth of
// intervals instead, so 200 ms gives 1000 / 200 = 5.
int getThisSubscriptionRenewalMultiplier(const ContractListEntry* contract, const ContractConsumer* consumer)
{
    int m = gSubRenewalMultiplier.load();
    int seconds = 0;
    if (contract != nullptr &&
        GetPropertySubscriptionRenewalLength(contract->module != nullptr ? contract->module->localName
                                                                         : contract->c.eqm,
                                             contract->c.property, &seconds) == 0 &&
        seconds > 0)
        m = seconds / 60;
    if (m <= 1) {
        const int interval = consumer != nullptr ? consumer->interval : 0;
        m = interval >= 1 && interval <= 999 ? 1000 / interval : 1;
    }
    // Consumers below protocol 6 get at most 4, whichever way the value was found.
    if (consumer != nullptr && consumer->client != nullptr && consumer->client->protocol < 6 && m > 4) m = 4;
    return m;
}

// Sets up the transfer of a fresh result to the contract's consumers and returns its size in
// bytes, without any status area. While a delivery is under way the transfers must not be
// restarted, so they are left as they are.
int renegotiateContract(ContractListEntry* contract, int code)
{
    if (contract->deliveriesInProgress > 0) return contract->returnedSize;
    const int format = 512 + contract->c.formatOut;
    const int e = detail::elementSize(contract->c.formatOut, contract->c.tagOut);
    int bytes;
    if (e <= 0) bytes = 0;
    else if (isAdjustableLengthFormat(format)) bytes = contract->returnedSize;
    else bytes = GetFormatHeaderSize(format) + e * contract->returnedSize;
    if (bytes > contract->outputSize) {
        if (kospDebug.load() >= 1) dbglog("%.6s/%.64s[%.64s] attempted to increase output past capacity %d vs. %d", contract->c.eqm,
               contract->c.device, contract->c.property, bytes, contract->outputSize);
        // When returnedSize is itself the byte count it is cut along with it; an element count is
        // left alone.
        if (contract->returnedSize == bytes) contract->returnedSize = contract->outputSize;
        bytes = contract->outputSize;
    }
    const int low = code & 0xfff;
    for (ContractConsumer* k = contract->consumers; k != nullptr; k = k->next) {
        // Starts from the plain size for each consumer, since the length of the status area
        // depends on that consumer's protocol.
        int b = bytes;
        if (low != 0 && low != 29 && low != 91 && low != 129)
            b += k->client->protocol == 5 ? kLevel5StatusLength : kStatusLength;
        detail::setConsumerTransfer(k, b);
    }
    return bytes;
}

// Empties a slot but leaves the entry in the table with its index, and ncontracts unchanged. If
// the contract's own thread still runs, operation_busy is returned before anything has changed, so
// the removal can be tried again. The client mutex is taken here and must be free for the caller's
// thread to get.
int removeContractTableEntry(int index)
{
    if (ContractList == nullptr || index < 0 || index >= ncontracts.load()) return cc::parameter_error;
    ContractListEntry* c = ContractList[index];
    if (c == nullptr || c->state == CS_AVAILABLE) return cc::code_failure;
    if (c->pendingStatus == cc::result_not_posted && kospDebug.load() >= 1) dbglog("remove contract %d (not yet posted)", index);
    // A stock call is busy while the stock resource is, a module call while
    // a handler of its module runs.
    const bool busy = c->busy.load() != 0 ||
                      (c->stockCall ? gStockResourceBusy.load() != 0
                                    : c->module != nullptr && c->module->inEqmFunction.load() != 0);
    if (busy && kospDebug.load() >= 1) dbglog("remove contract %d (eqm still busy)", index);
    // A contract whose own thread still runs keeps its slot and buffers.
    if (c->threadRuns.load() > 0) {
        if (kospDebug.load() >= 1) dbglog("postpone remove contract %d", index);
        return cc::operation_busy;
    }
    if (kospDebug.load() >= 2) dbglog("remove contract %d", index);
    if (WaitForMutex(hClientTableMutex, -1) != 0) return cc::mutex_error;
    for (ContractConsumer* k = c->consumers; k != nullptr;) {
        ContractConsumer* next = k->next;
        // locateClient prunes clients whose count is 0, so the count has to follow the consumers
        // that go.
        if (k->client != nullptr && k->client->contracts > 0) --k->client->contracts;
        ++StaleData;
        delete k;
        k = next;
    }
    c->consumers = nullptr;
    ReleaseSystemMutex(hClientTableMutex);
    c->state = CS_AVAILABLE;
    std::free(c->inputBuffer);
    detail::freeOutputBuffers(c);
    std::free(c->extData);
    std::free(c->marshallBuffer);
    std::free(c->inputTable);
    // The entry lives on and freeTables later passes it to freeContract, which would free these
    // blocks a second time if the pointers stayed.
    c->inputBuffer = c->dataBuffer = c->workBuffer = c->extData = nullptr;
    c->marshallBuffer = c->inputTable = nullptr;
    c->marshallCount = c->inputTableCount = 0;
    return 0;
}

// Makes room by emptying the expired contract without consumers whose last call is the oldest; on
// a tie the lower index wins. Returns the index of the slot, or -1 if none qualifies. Contracts
// whose thread still runs are skipped, as their removal would be postponed.
int reclaimAnsweredContract()
{
    if (ContractList == nullptr) return -1;
    int oldest = -1;
    for (int i = 0; i < ncontracts.load(); ++i) {
        const ContractListEntry* c = ContractList[i];
        if (c == nullptr || c->state != CS_EXPIRED || c->nconsumers != 0 || c->consumers != nullptr) continue;
        if (c->threadRuns.load() > 0) continue;
        if (oldest < 0 || timercmp(&c->lastCall, &ContractList[oldest]->lastCall, <)) oldest = i;
    }
    if (oldest < 0 || removeContractTableEntry(oldest) != 0) return -1;
    if (kospDebug.load() >= 2) dbglog("reclaim answered contract %d", oldest);
    return oldest;
}

namespace {
// Folds the consumers' intervals with findpoll: 1000, 500 and 300 give 500 and then 100 at a
// minimum of 20. With no consumers left the old interval stays.
void recomputeInterval(ContractListEntry* c)
{
    if (c->consumers == nullptr) return;
    int interval = c->consumers->interval;
    for (ContractConsumer* k = c->consumers->next; k != nullptr; k = k->next) interval = findpoll(k->interval, interval);
    c->interval = interval;
}
} // namespace

// Unlinks and deletes one consumer under the client mutex, then brings count, delivery state and
// interval into line with what is left. The consumer pointer is dead after a result of 0.
int removeClientFromContract(ContractConsumer* consumer, int index)
{
    if (ContractList == nullptr || index < 0 || index >= ncontracts.load() || consumer == nullptr)
        return cc::invalid_index;
    if (WaitForMutex(hClientTableMutex, -1) != 0) return cc::mutex_error;
    if (kospDebug.load() >= 2)
        dbglog("remove consumer %.16s from contract %d", consumer->client != nullptr ? consumer->client->peer.name : "",
               index);
    ContractListEntry* c = ContractList[index];
    if (c->consumers == nullptr) {
        ReleaseSystemMutex(hClientTableMutex);
        return cc::code_failure;
    }
    ++StaleData;
    // Following the address of the link instead of the node lets the head of the list be unlinked
    // like any other consumer.
    ContractConsumer** link = &c->consumers;
    while (*link != nullptr && *link != consumer) link = &(*link)->next;
    if (*link == nullptr) {
        feclog("removed client not found in contract");
        ReleaseSystemMutex(hClientTableMutex);
        return cc::nonexistent_client;
    }
    *link = consumer->next;
    if (consumer->client != nullptr && consumer->client->contracts > 0) --consumer->client->contracts;
    if (c->nconsumers > 0) --c->nconsumers;
    // Read before the consumer is deleted: datagram 1 of 3 is a delivery cut short, 1 of 1 is not.
    const bool midDelivery = consumer->currentDatagram < consumer->datagrams;
    delete consumer;
    // The count is what the list is held to: consumers beyond it are
    // phantoms. Their clients are not touched, as they may be gone; the
    // delivery's checking run puts those clients' counts right.
    ContractConsumer** cut = &c->consumers;
    // With a count of 2 and three consumers listed, the third is cut off. With a count of 3 and
    // two listed, nothing is cut and the count drops to 2.
    int listed = 0;
    for (; listed < c->nconsumers && *cut != nullptr; ++listed) cut = &(*cut)->next;
    if (*cut != nullptr) {
        if (c->nconsumers == 0) feclogEx(kLogWarn, "removed phantom user list from contract");
        else feclogEx(kLogInfo, "removed phantom user from contract");
        for (ContractConsumer* k = *cut; k != nullptr;) {
            ContractConsumer* next = k->next;
            delete k;
            k = next;
        }
        *cut = nullptr;
    }
    c->nconsumers = static_cast<int16_t>(listed);
    // Nobody would finish the interrupted delivery, and a count left above zero would keep
    // renegotiateContract from starting new transfers.
    if (midDelivery) c->deliveriesInProgress = 0;
    recomputeInterval(c);
    ReleaseSystemMutex(hClientTableMutex);
    return 0;
}

// Takes a client out of every contract that lists it. Pass 0 for lock when the mutex is already
// held. The client's own contract count is not lowered; removeClientTableEntry and
// dropUnlisteningClient delete the client right after.
int removePhantomClientFromContracts(ClnTblEntry* client, const char* reason, int lock)
{
    if (ContractList == nullptr) {
        ncontracts = 0;
        return cc::code_failure;
    }
    if (lock && WaitForMutex(hClientTableMutex, -1) != 0) return cc::mutex_error;
    for (int i = 0; i < ncontracts.load(); ++i) {
        ContractListEntry* c = ContractList[i];
        if (c == nullptr) continue;
        for (ContractConsumer** link = &c->consumers; *link != nullptr; link = &(*link)->next) {
            if ((*link)->client != client) continue;
            ContractConsumer* gone = *link;
            *link = gone->next;
            char address[64], key[256];
            feclog("remove phantom client %.16s at %.40s from %s contract %.256s : %s", client->peer.name,
                   detail::addressText(client->peer.address, address, sizeof address, false),
                   contractStateName(c->state), getContractKey(key, c->index), reason);
            delete gone;
            if (c->deliveriesInProgress > 0) --c->deliveriesInProgress;
            // One consumer per client is removed from a contract. Leaving here also avoids
            // stepping on from a link that may now be null.
            break;
        }
        // Counted anew from the list for each contract, changed or not, which also puts right a
        // count that was off before.
        int n = 0;
        for (ContractConsumer* k = c->consumers; k != nullptr; k = k->next) ++n;
        c->nconsumers = static_cast<int16_t>(n);
    }
    if (lock) ReleaseSystemMutex(hClientTableMutex);
    return 0;
}

// Takes no mutex; that is up to the caller. Later clients move down one place: removing index 1 of
// 4 moves 2 to 1 and 3 to 2, empties slot 3 and leaves a count of 3. A loop that removes by index
// must stay on that index or work from the end.
int removeClientTableEntry(int index)
{
    const int n = nconsumers.load();
    if (ClnTbl == nullptr || index < 0 || index >= n) return cc::invalid_index;
    ClnTblEntry* e = ClnTbl[index];
    if (e == nullptr) return cc::code_failure;
    if (kospDebug.load() >= 2) dbglog("remove client %.16s", e->peer.name);
    // Must come before the delete, or consumers would keep pointing to a freed client.
    removePhantomClientFromContracts(e, "client removed", 0);
    delete e;
    for (int i = index; i < n - 1; ++i) ClnTbl[i] = ClnTbl[i + 1];
    ClnTbl[n - 1] = nullptr;
    nconsumers.store(n - 1);
    return 0;
}

// Applies to UDP clients only; a stream client with the same address is passed over. At most one
// client is dropped, since locateClient adds an address only when it is not in the table yet.
void dropUnlisteningClient(const sockaddr_storage* address)
{
    if (ClnTbl == nullptr || address == nullptr || WaitForMutex(hClientTableMutex, -1) != 0) return;
    const auto* wanted = reinterpret_cast<const sockaddr*>(address);
    for (int i = 0; i < nconsumers.load(); ++i) {
        ClnTblEntry* e = ClnTbl[i];
        if (!isDatagramClient(e) || !detail::sameAddress(e->peer.address, wanted)) continue;
        // Its contracts are told why; the removal finds nothing more.
        removePhantomClientFromContracts(e, "client no longer listens", 0);
        removeClientTableEntry(i);
        break;
    }
    ReleaseSystemMutex(hClientTableMutex);
}

// Looks the entry up by pointer and does not read it before it is found; an unknown pointer gives
// not_allocated. Like removeClientTableEntry it leaves locking to the caller.
int removeClient(ClnTblEntry* entry)
{
    for (int i = 0; i < nconsumers.load(); ++i)
        if (ClnTbl[i] == entry) return removeClientTableEntry(i);
    return cc::not_allocated;
}

int flushContractTable()
{
    // No request is taken in, scheduled or delivered while the tables empty:
    // a warm restart, the console or a failover flush beside a running
    // server cycle frees nothing its threads still read. The mutexes in the
    // order of a server pass.
    const bool server = WaitForMutex(hSystemServerMutex, -1) == 0;
    const bool kernel = WaitForMutex(hSystemKernelMutex, -1) == 0;
    if (ContractList != nullptr) {
        for (int i = 0; i < ncontracts.load(); ++i) {
            ContractListEntry* c = ContractList[i];
            if (c == nullptr || c->state == CS_AVAILABLE) continue;
            if (c->threadRuns.load() == 0) c->c.access |= kAccSingleDelivery;   // a running thread reads it
            doContract(c, 1);
            // The removals take the client mutex themselves, so it is not held during this loop.
            // Stopping at the first failure keeps the loop from running forever on a consumer that
            // cannot be removed.
            while (c->nconsumers > 0 && c->consumers != nullptr && removeClientFromContract(c->consumers, i) == 0) {
            }
            removeContractTableEntry(i);
        }
    }
    // Only the count is cleared: the entries stay in ContractList, where freeTables still finds
    // them.
    ncontracts = 0;
    nExpiredContracts = 0;
    if (ClnTbl != nullptr && WaitForMutex(hClientTableMutex, -1) == 0) {
        // Removing from the end spares the moving of later entries.
        while (nconsumers.load() > 0 && removeClientTableEntry(nconsumers.load() - 1) == 0) {
        }
        ReleaseSystemMutex(hClientTableMutex);
    }
    nconsumers = 0;
    feclog("contract table flushed");
    rejectEarlierThan.store(static_cast<long>(std::time(nullptr)) + 5);
    if (kernel) ReleaseSystemMutex(hSystemKernelMutex);
    if (server) ReleaseSystemMutex(hSystemServerMutex);
    return 0;
}

int FlushContractTable() { return flushContractTable(); }

// Converts a size by format; the mask lets both full codes and their low byte select the case. For
// structures the size is in bytes: 120 with a structure of 40 gives 3, and an unknown structure
// leaves it unchanged.
int getSizeInElements(int size, int format, const char* tag)
{
    switch (format & 0xff) {
    case FMT_STRUCT - 512: {
        const int s = GetStructSize(tag);
        return s > 0 ? size / s : size;
    }
    case FMT_STRING - 512:
    case FMT_KEYVALUE - 512: {
        // Here the tag holds the number itself: "16" gives 16 whatever the size is. A missing or
        // non-numeric tag leaves the size as it was.
        const int n = tag != nullptr ? std::atoi(tag) : 0;
        return n > 0 ? n : size;
    }
    default: return size;
    }
}

// Records a write access in a ring: after the last row it starts again at row 0 and overwrites the
// oldest. Only the first consumer is named, and without one the user, address and port stay empty.
void appendWriteAccessTable(const ContractListEntry* contract)
{
    const int row = (wrAccTblPtr.load() + 1) % kWrAccRows;
    wrAccTblPtr.store(row);
    WrAccRow& r = wrAccTbl[row];
    // Clears what the overwritten record left behind, as the fields below are not set in every
    // case.
    std::memset(&r, 0, sizeof r);
    const ContractConsumer* first = contract->consumers;
    if (first != nullptr && first->client != nullptr) {
        std::memcpy(r.user, first->client->peer.name, 16);
        detail::addressText(first->client->peer.address, r.address, sizeof r.address, false);
        // The port lies at the same offset in the IPv4 and IPv6 structures, so this reads it for
        // both.
        const auto* in = reinterpret_cast<const sockaddr_in*>(&first->client->peer.address);
        r.port = ntohs(in->sin_port);
    }
    std::memcpy(r.property, contract->c.property, 64);
    std::memcpy(r.device, contract->c.device, 64);
    std::memcpy(r.eqm, contract->c.eqm, 8);
    r.stamp = gServerDataTimeStamp.load();
}


} // namespace kosp::server
