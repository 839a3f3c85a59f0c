/*
 * Turns numeric completion codes into text, picks out timeouts and coercions, and keeps a table of
 * codes added at run time. Built-in codes index two fixed tables, one short and one long;
 * GetErrorText and GetErrorTextZ fall back on the registered codes, while cc2str and cc2longString
 * do not look there. Registered entries form a linked list, and from the tenth on a hash index
 * over the same entries serves the lookups. RegisterErrorCode links an entry before counting it,
 * and readers choose between list and index by that count. freeErrorTable drops both.
 */
#include "kosp/runtime/errors.h"

#include "kosp/runtime/runtime_reset.h"
#include "kosp/runtime/strings.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The position of a text is its completion code: 0 is success, 20 parameter error. A new text
// belongs at the end, since one put in between would shift every later code, while the numbers in
// isTimeout and isCoerciveStatus would stay. A row holds at most 31 characters and the terminating
// zero.
const char erlst[numErr][32] = {
    "success", "illegal line number", "illegal format specification",
    "illegal arithmetic expression", "ambiguous request", "illegal delimiter",
    "attempt to divide by zero", "working area full", "nonexistent name",
    "transport medium is invalid", "data size mismatch", "no data found in range",
    "not allocated", "nonexistent line addressed", "illegal data size", "i/o error",
    "illegal context", "runtime error", "system error", "hardware operation in progress",
    "parameter error", "file error", "resort to stream transport", "array dimension error",
    "square root of neg.number", "data buffer too small", "string too long",
    "ipx socket error", "net read error", "call not ready", "invalid transport size",
    "logarithm argument <= 0", "device not connected", "unauthorised action",
    "hardware error", "illegal device", "illegal property", "value out of range",
    "not implemented yet", "no such computer", "tagged struct is sealed", "syntax error",
    "no such file", "file already exists", "no file space", "link timeout",
    "remitted data lost", "end of file", "archive in progress", "server name in use",
    "no such column", "out of client memory", "network access required",
    "address unresolved", "invalid or missing property", "address unknown",
    "name unknown", "invalid keyword", "invalid link handle", "String expected",
    "out of local memory", "out of shared memory", "invalid structure tag",
    "invalid index", "illegal equipment name", "link error", "code failure",
    "nonexistent server", "function deprecated", "not supported", "parsing error",
    "illegal relational operator", "not allowed", "illegal read/write attempted",
    "out of server memory", "database not loaded", "illegal command",
    "resources exhausted", "header not found", "rukal error", "reacquire address",
    "semaphore error", "driver not installed", "hardware port not available",
    "asynchronous access required", "semaphore blocked", "nonexistent element",
    "nonexistent fec", "nonexistent client", "unable to lock the memory",
    "server not responding", "result not posted", "command not accepted",
    "operation timeout", "illegal network protocol", "gpib error", "rs232 error",
    "operation busy", "connection timeout", "illegal mode", "not owner", "not defined",
    "net write error", "invalid data", "software error", "access denied",
    "tcp not supported", "ipx not supported", "tcp host not resolved",
    "tcp connect error", "tcp socket error", "configuration error",
    "invalid return code", "link is blacklisted", "link exists", "alarms buffer full",
    "not exported", "is switching", "at limit", "get subscription id",
    "renegotiate contract", "server redirection", "value too high", "value too low",
    "warn too high", "warn too low", "wait for completion", "cannot select",
    "has query function", "not signalled", "call redirection", "udp socket error",
    "mutex error", "data not local", "name already exists", "already assigned",
    "invalid field", "multicast init error", "invalid multicast group",
    "nonexistent function", "use channel array", "invalid name", "invalid value",
    "device error", "device not ready", "device busy", "invalid time interval",
    "notification pending", "thread error", "process is terminating",
    "name server unknown", "access lock required", "not initialized",
    "invalid structure size", "canbus error", "profibus error", "data stale",
    "has bitfield tag", "not locked", "lock expired", "not registered",
    "nonexistent property", "memory overwrite", "server idle", "not applicable",
    "access locked", "invalid data reference", "has structure tag",
    "disk space is low", "disk space is very low", "information is static",
    "reset mca property", "record too long", "unix socket or pipe error",
    "shared memory error", "tcp connection closed", "service unavailable",
    "device offline", "out of sequence", "invalid data request",
    "use elevated channel array", "name not found", "out of tolerance",
    "file not open", "low main memory", "tcp access required",
};

// Indexed by the same codes as erlst, so both tables must grow together: errorTextFor checks a
// code against numErr alone before it reads either. An entry missing at the end would be a null
// pointer here, not an empty text.
const char* const errLongMsg[numErrLongMsg] = {
    /* 0 */ "the call completed successfully",
    "the line number given is outside the allowed range",
    "the requested data format is not valid for this call",
    "the arithmetic expression could not be evaluated",
    "the request matches more than one target",
    "an invalid delimiter was found in the input",
    "a division by zero was attempted",
    "the working area is full",
    "the requested name does not exist",
    "the transport medium requested is not valid",
    /* 10 */ "the data size does not match the expected size",
    "no data were found within the requested range",
    "the requested resource has not been allocated",
    "a line that does not exist was addressed",
    "the data size given is not valid",
    "an input or output error occurred",
    "the context given is not valid",
    "an error occurred at run time",
    "a system call failed",
    "a hardware operation is still in progress",
    /* 20 */ "a parameter of the call is missing or not valid",
    "a file could not be opened, read or written",
    "datagram message size exceeds the allowable mtu (reserved)",
    "the array dimension given is not valid",
    "the square root of a negative number was requested",
    "the data buffer supplied is too small for the result",
    "a string is longer than allowed",
    "an ipx socket error occurred",
    "an error occurred while reading from the network",
    "call to equipment module dispatch is not ready and will be repeated (internal, reserved)",
    /* 30 */ "the transport size requested is not valid",
    "the argument of a logarithm is zero or negative",
    "the device is not connected",
    "the caller is not authorised to perform this action",
    "a hardware error occurred",
    "the requested device is not valid",
    "requested property is not exported by the server or service (request will be blacklisted)",
    "the value given lies outside the allowed range",
    "the requested function is not implemented yet",
    "the requested computer is not known",
    /* 40 */ "the tagged structure is sealed and cannot be changed",
    "the input contains a syntax error",
    "the requested file does not exist",
    "the file already exists",
    "there is no space left for the file",
    "a persistent link update did not occur within the expected time frame",
    "the returned data payload contained only a portion of the requested data set (reserved)",
    "the end of the file was reached",
    "an archive operation is in progress",
    "the server name is already in use by another process",
    /* 50 */ "the requested column does not exist",
    "the client is out of memory",
    "access requires CM_NETWORK which was not supplied! (used in contract coercion)",
    "the address could not be resolved",
    "the property is not valid or missing",
    "the requested target address could not be found (request will be blacklisted)",
    "the name is not known",
    "the keyword is not valid",
    "the link handle is not valid",
    "a string value was expected",
    /* 60 */ "the local process is out of memory",
    "the shared memory is exhausted",
    "the structure tag is not valid",
    "the index is not valid",
    "the equipment module name is not valid",
    "a link error occurred",
    "a code failure occurred",
    "the requested server does not exist (request will be blacklisted)",
    "the requested function is deprecated",
    "the requested operation is not supported",
    /* 70 */ "the input could not be parsed",
    "the relational operator is not valid",
    "the requested operation is not allowed",
    "an illegal read or write was attempted",
    "the server is out of memory",
    "the database has not been loaded",
    "the command is not valid",
    "the requested operation would exceed the configured capacity of an allocation table (clients, contracts, connections, etc.)",
    "the header line of the file was not found",
    "a rukal bus error was encountered",
    /* 80 */ "a signal to reacquire a server's address from ENS (reserved, internal)",
    "a semaphore or mutex operation failed",
    "the required driver is not installed",
    "the hardware port is not available",
    "access to selected property should be asynchronous (contract coercion)",
    "a semahpre or mutex could not be obtained within the requested time",
    "the requested equipment modules does not exist in the registry (request will be blacklisted)",
    "the requested front end does not exist",
    "the requested client does not exist",
    "the memory could not be locked",
    /* 90 */ "the server does not respond",
    "the result has not been posted",
    "the command was not accepted",
    "the requested operation did not complete within the time limit specified",
    "the incoming kosp protocol is not recognized (reserved, internal)",
    "a gpib bus error occurred",
    "an rs232 line error occurred",
    "the requested operation is busy and needs more time to complete",
    "a synchronous link did not return within the time limit specified",
    "the mode given is not valid",
    /* 100 */ "the caller is not the owner",
    "the item is not defined",
    "an error occurred while writing to the network",
    "the data are not valid",
    "a software error occurred",
    "access was denied",
    "the tcp transport is not supported",
    "the ipx transport is not supported",
    "the requested host could not be resolved (request will be blacklisted)",
    "the tcp connection could not be established",
    /* 110 */ "a tcp socket error occurred",
    "the configuration is not valid",
    "the return code is not valid",
    "the requested link parameters cannot succeed (due to initial return of non_existent_elem, address_unknown, etc.)",
    "the requested link already exists in the link table indicating a dependent link (reserved,internal)",
    "the alarm buffer is full",
    "the property or device is not exported",
    "the device is switching",
    "the device is at its limit",
    "code used by access mode CM_NETWORK (reserved, internal)",
    /* 120 */ "code used to repackage output data when few bytes are returned than requested (reserved, internal)",
    "code used to supply redirection information (reserved, internal)",
    "the value is above its alarm limit",
    "the value is below its alarm limit",
    "the value is above its warning limit",
    "the value is below its warning limit",
    "a dependent link is waiting for parent to complete",
    "the selection could not be made",
    "the property has a query function",
    "contract is waiting to call the equipment module dispatch routine (reserved, internal)",
    /* 130 */ "nominal alias for server_redirection",
    "a udp socket error occurred",
    "a mutex operation failed",
    "indicates that a device within a wildcard call needs to span multiple servers (reserved, internal)",
    "the name already exists",
    "the item has already been assigned",
    "the field is not valid",
    "the multicast socket could not be initialised",
    "the multicast group is not valid",
    "the requested function does not exist",
    /* 140 */ "requested property is a multi-channel array (contract coercion)",
    "the name is not valid",
    "the value is not valid",
    "a device error occurred",
    "the device is not ready",
    "the device is busy",
    "the requested polling interval is invalid (contract coercion)",
    "a link is pending notification (reserved, internal)",
    "a thread could not be created or controlled",
    "the process is terminating",
    /* 150 */ "the equipment name server address is unknown (reserved, internal)",
    "the requested access needs an access lock",
    "the required component has not been initialized",
    "the structure size is not valid",
    "a canbus error occurred",
    "a profibus error occurred",
    "the data are stale",
    "the reqested contract needs to request a bitfield (reserved, internal)",
    "the item is not locked",
    "the access lock has expired",
    /* 160 */ "the item is not registered",
    "the requested property does not exist",
    "a memory overwrite was detected",
    "the server is idle",
    "the request does not apply here",
    "access is locked by another client",
    "the data reference is not valid",
    "reqested contract needs to request a structure (reserved, internal)",
    "the free disk space is low",
    "the free disk space is very low",
    /* 170 */ "a signal that static information is being 'polled' (contract coercion)",
    "a signal to re-establish all mca single element links",
    "record length is too long to process within the kosp kernel",
    "a unix socket or pipe error occurred",
    "a shared memory error occurred",
    "the tcp connection was closed",
    "the requested service is unavailable",
    "the device is offline",
    "the data arrived out of sequence",
    "requested data length or type is invalid (contract coercion)",
    /* 180 */ "the requested property is a multi-channel array with elevated format (contract coercion)",
    "the name was not found",
    "the value is out of tolerance",
    "the file is not open",
    "the free main memory is low",
    "access requires CM_CONNECT which was not supplied! (used in contract coercion)",
};

// The position is the level that logLevel2str takes, so WARN is 1. A row has room for seven
// characters and the zero.
const char logLevelList[numLogLevels][8] = {"INFO", "WARN", "ERROR", "FATAL"};

namespace {

// The code proper is the low 12 bits: 0x1005 reads as 5 and -1 as 4095. Masking also rules out
// negative table indexes.
constexpr int kCodeMask = 0xFFF;
// Registration refuses anything lower, so a registered code cannot clash with a built-in one below
// this bound.
constexpr int kFirstUserCode = 512;
// Number of chains in the index; its allocation, bucketOf and freeErrorTable must agree on it.
constexpr int kHashSize = 103;
// The hash index exists while more than this many codes are registered.
constexpr int kLinearLimit = 9;

// One link of a hash chain. The node belongs to the index, the entry to the registered list, so
// freeing a chain leaves the entries alone.
struct IndexNode {
    RegisteredError* entry;
    IndexNode* next;
};

// Registration happens at server start-up; readers may run on other threads,
// so the heads are published with release stores.
std::atomic<RegisteredError*> gRegisteredErrors{nullptr};
// Counts the entries and also steers the readers: above kLinearLimit they try the index. A reader
// that sees the new count also sees the index work stored before it.
std::atomic<int> numRegisteredErrors{0};
// Points to kHashSize chain heads; null while no index has been built or when its allocation
// failed.
std::atomic<std::atomic<IndexNode*>*> RegisteredErrorsXRef{nullptr};

// Adding an entry and looking it up must land in the same chain, so both go through here. The hash
// is taken over the decimal text, and 16 characters hold any 32-bit number with its sign.
int bucketOf(int code)
{
    char text[16];
    std::snprintf(text, sizeof text, "%d", code);
    return static_cast<int>(ElfHash(text) % kHashSize);
}

} // namespace

int GetErrorListSize() { return numErr; }

// The acquire load pairs with the release store in RegisterErrorCode, so an entry reached from
// here has its code, texts and next pointer complete. The pointers hold until freeErrorTable.
const RegisteredError* registeredErrorList() { return gRegisteredErrors.load(std::memory_order_acquire); }

int GetLogLevelListSize() { return numLogLevels; }

// Built-in codes give a pointer to constant text. The others share one buffer per thread, which
// the next such call on that thread overwrites, so two of these results cannot be used in one
// printf. A registered code gets its plain number here, not its text.
const char* cc2str(int cc)
{
    const int n = cc & kCodeMask;
    if (n < numErr) return erlst[n];
    thread_local char buffer[192];
    std::snprintf(buffer, sizeof buffer, "Error %d", n);
    return buffer;
}

const char* cc2longString(int cc)
{
    // Unlike cc2str this takes the value whole: 0x1005 is outside the table and gives Error 4101,
    // where cc2str gives the text of 5. Negative values come through unmasked, so the lower bound
    // is needed too.
    if (cc >= 0 && cc < numErrLongMsg) return errLongMsg[cc];
    thread_local char buffer[64];
    std::snprintf(buffer, sizeof buffer, "Error %d (not a system error code)", cc);
    return buffer;
}

const char* logLevel2str(int level)
{
    // With both bounds tested, no level reads outside the table, and the result is never null.
    if (level >= 0 && level < numLogLevels) return logLevelList[level];
    return "UNKNOWN";
}

namespace {

// The text of a code for a copy of length characters: the short text up to
// 32, else the long one; null for a code neither known nor registered.
const char* errorTextFor(int n, int length)
{
    // length is the room for the copy: 32 selects the short text, 33 the long one even if it must
    // then be cut. Zero and negative lengths count as short.
    const bool wantShort = length <= 32;
    // n must not be negative, which the mask in GetErrorText ensures. Built-in codes are settled
    // here, so the registered table is searched only for the rest.
    if (n < numErr) return wantShort ? erlst[n] : errLongMsg[n];
    if (const RegisteredError* e = getErrTblItem(n)) return wantShort ? e->shortText : e->longText;
    return nullptr;
}

} // namespace

char* GetErrorText(int cc, char* buffer, int length)
{
    const int n = cc & kCodeMask;
    const char* text = errorTextFor(n, length);
    // Without a buffer the caller gets the stored text itself: it must not be written to, and it
    // is null for an unknown code. length still chooses between short and long.
    if (buffer == nullptr) return const_cast<char*>(text);
    if (length <= 0) return buffer;
    char unknown[48];
    // The numbered text is made only for a copy. It lives on the stack, so it has to be copied out
    // before the return; with n at most 4095 it fits.
    if (text == nullptr) {
        std::snprintf(unknown, sizeof unknown, "Error %d : unknown", n);
        text = unknown;
    }
    // At most length bytes: a text that fills them is not terminated, as
    // the field of a reply or record takes it.
    const size_t len = strnlen(text, static_cast<size_t>(length));
    std::memcpy(buffer, text, len);
    // For code 0, "success", length 8 copies seven bytes and adds the zero; length 7 copies the
    // same seven and adds none.
    if (len < static_cast<size_t>(length)) buffer[len] = 0;
    return buffer;
}

char* GetErrorTextZ(int cc, char* buffer, int size)
{
    if (buffer == nullptr || size <= 0) return buffer;
    // Passing size - 1 keeps the last byte for the zero. It also moves the choice of text: size 33
    // still gives the short one, size 34 the long one. With size 1 nothing is copied, and the next
    // line leaves an empty string.
    GetErrorText(cc, buffer, size - 1);
    buffer[size - 1] = 0;
    return buffer;
}

int isTimeout(int cc)
{
    // The value is compared whole, so a caller must mask off higher bits first. Beside the plain
    // timeouts 45, 93 and 98, this takes in 46, where only part of the data arrived, and 97, where
    // the operation is still busy.
    switch (cc) {
    case 45: case 46: case 93: case 97: case 98: return 1;
    default: return 0;
    }
}

int isCoerciveStatus(int cc)
{
    // This list decides, not the wording of the long texts: 84 and 170 also speak of contract
    // coercion and give 0. Here too the value is compared unmasked.
    switch (cc) {
    case 52: case 121: case 140: case 146: case 157:
    case 167: case 171: case 179: case 180: case 185: return 1;
    default: return 0;
    }
}

// Returns the table's own entry, not a copy, or null. With nine codes registered the list is
// walked; with ten the index is used. The code must be passed as it was registered, since nothing
// is masked here.
RegisteredError* getErrTblItem(int code)
{
    if (numRegisteredErrors.load(std::memory_order_acquire) > kLinearLimit) {
        // A count above the limit does not prove that an index exists: its allocation may have
        // failed, and then the list below still serves.
        if (auto* index = RegisteredErrorsXRef.load(std::memory_order_acquire)) {
            for (IndexNode* p = index[bucketOf(code)].load(std::memory_order_acquire); p; p = p->next)
                if (p->entry->code == code) return p->entry;
            // A miss in the index ends the search; the list is not walked as well.
            return nullptr;
        }
    }
    // Runs from the newest entry to the oldest, as registration puts each one in front.
    for (RegisteredError* e = gRegisteredErrors.load(std::memory_order_acquire); e; e = e->next)
        if (e->code == code) return e;
    return nullptr;
}

int addErrTableItemToHash(RegisteredError* entry)
{
    auto* index = RegisteredErrorsXRef.load(std::memory_order_acquire);
    // A missing index gives 20 just like a null entry, so the index must be published before the
    // first entry is added to it.
    if (entry == nullptr || index == nullptr) return 20;
    auto* node = static_cast<IndexNode*>(std::calloc(1, sizeof(IndexNode)));
    if (node == nullptr) return 74;
    auto& head = index[bucketOf(entry->code)];
    // The node is filled before the release store publishes it, so a reader sees either the old
    // chain or the whole new one. The old head may be read relaxed because only the registering
    // thread changes it.
    node->entry = entry;
    node->next = head.load(std::memory_order_relaxed);
    head.store(node, std::memory_order_release);
    return 0;
}

// Must run on one thread at a time: the list head and the count are read and written in separate
// steps. Earlier codes are not checked, so registering a code again adds a second entry. The
// result is 112 for a code below 512, 60 or 74 when memory runs out.
int RegisterErrorCode(int code, const char* shortText, const char* longText)
{
    if (code < kFirstUserCode) return 112;
    auto* e = static_cast<RegisteredError*>(std::calloc(1, sizeof(RegisteredError)));
    if (e == nullptr) return 60;
    e->code = code;
    // calloc zeroed the field and the last byte is spared, so a long text is cut but still
    // terminated, and a null one stays empty.
    if (shortText) std::strncpy(e->shortText, shortText, sizeof e->shortText - 1);
    if (longText) std::strncpy(e->longText, longText, sizeof e->longText - 1);
    // The link to the older entries is set before the new head is published, so a reader on the
    // list meets no gap.
    e->next = gRegisteredErrors.load(std::memory_order_relaxed);
    gRegisteredErrors.store(e, std::memory_order_release);
    const int count = numRegisteredErrors.load(std::memory_order_relaxed) + 1;

    int cc = 0;
    // True for the tenth entry, as count rises by one each time. The index is then built from the
    // whole list, which already starts with this entry; the eleventh and later ones add only
    // themselves.
    if (count == kLinearLimit + 1) {
        auto* index = static_cast<std::atomic<IndexNode*>*>(
            std::calloc(kHashSize, sizeof(std::atomic<IndexNode*>)));
        if (index == nullptr) {
            // The entry is counted all the same because it is in the list: lookups find it by
            // walking, although the caller gets 60.
            numRegisteredErrors.store(count, std::memory_order_release);
            return 60;
        }
        // Published while still empty, because addErrTableItemToHash reads this pointer. Readers
        // leave it alone for now, as the count still stands at nine.
        RegisteredErrorsXRef.store(index, std::memory_order_release);
        for (RegisteredError* p = e; p != nullptr; p = p->next)
            if (addErrTableItemToHash(p) != 0) cc = 74;
    } else if (count > kLinearLimit + 1) {
        cc = addErrTableItemToHash(e);
    }
    // Counted last: readers switch to the index only once it is complete.
    numRegisteredErrors.store(count, std::memory_order_release);
    // A nonzero cc concerns the index alone; the entry has been linked and counted by now, so
    // calling again would add it twice.
    return cc;
}

int GetNumberOfRegisteredErrors()
{
    // Can be one behind the list while a registration is under way, as an entry is linked before
    // it is counted.
    return numRegisteredErrors.load(std::memory_order_acquire);
}

// Entries obtained from getErrTblItem or registeredErrorList, and registered texts that
// GetErrorText returned without a buffer, end here. No other thread may be in a lookup meanwhile.
void freeErrorTable()
{
    // The count goes first, so that a lookup starting after it does not choose the index about to
    // be freed.
    numRegisteredErrors.store(0, std::memory_order_release);
    if (auto* index = RegisteredErrorsXRef.exchange(nullptr, std::memory_order_acq_rel)) {
        for (int i = 0; i < kHashSize; ++i) {
            IndexNode* p = index[i].load(std::memory_order_relaxed);
            while (p) {
                IndexNode* next = p->next;
                std::free(p);
                p = next;
            }
        }
        std::free(index);
    }
    // The index nodes are gone by now, so none is left pointing at a freed entry.
    RegisteredError* e = gRegisteredErrors.exchange(nullptr, std::memory_order_acq_rel);
    while (e) {
        RegisteredError* next = e->next;
        std::free(e);
        e = next;
    }
}

namespace kosp::detail {
// Leaves the built-in tables as they are. The next registration counts from one again, and the
// index returns with the tenth.
void resetErrors() { freeErrorTable(); }
} // namespace kosp::detail
