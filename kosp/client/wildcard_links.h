#pragma once
// Wildcard links: one link whose device is a pattern ("*") reads a property
// of many devices of a server, or of the same device of every server of a
// group. The server expands a device pattern itself; when it will not (133
// data not local, 36), the client attaches one member link per device and
// joins their answers. A group's members are always expanded here. The
// caller sees one link, one callback and one output buffer throughout.
#include <cstdint>

#include "kosp/client/link_table.h"
#include "kosp/runtime/dtype.h"

struct WcLstEntry {
    char key[200];           // /context/server/device[property]
    int32_t linkId;          // the wildcard link; -1 once it is closed
    int32_t cbId;            // the wildcard link's own callback id
    int32_t members;
    int32_t mode;            // transfer mode of the members
    int32_t pending;         // members that have not answered since the last join
    int32_t pendingCopy;
    uint8_t refForm;
    uint8_t group;           // the members are the servers of a group
    uint8_t inCallback;
    uint8_t active;
    char* names;             // members × 64: server names (group) or device names
    char* values;            // group: the wildcard output's bytes per member; else one element each
    int32_t valueSize;       // bytes of one member's value
    int32_t memberFormat;    // the members' output format
    int32_t* status;         // 29 until the member answers, 65 when its attach failed
    int32_t* linkIds;
    DTYPE out;               // the wildcard link's output and input, by which entries differ
    DTYPE in;
    char* inData;            // a copy of the input bytes
    int32_t inBytes;
    LinkCallback callback;   // the wildcard link's own callback and reference
    void* userData;
    uint8_t ownerDue;        // its callback was held back while callbacks were suspended
    uint8_t dueAsEntry;      // ... to be called with the entry as its reference
    int32_t dueCode;         // ... with this code
    // A failure held back while callbacks were suspended, of a wildcard link
    // the library closed: its owner as it was, told on resume all the same.
    uint8_t closedDue;
    uint8_t closedRefForm;
    int32_t closedCbId;
    int32_t closedCode;
    LinkCallback closedCallback;
    void* closedUserData;
    WcLstEntry* next;
};

inline constexpr int kWcBuckets = 211;
extern WcLstEntry* wcTable[kWcBuckets];
extern int nWildCardTableEntries;

// Records a just-attached wildcard link and decides who expands it: 0, 58
// bad id, 99 a GROUPED link, 60 out of memory.
int assignWildcardLink(int linkId);
WcLstEntry* getWcLstItemWithKey(const char* context, const char* server, const char* device, const char* property);
WcLstEntry* getWcLstItem(const char* context, const char* server, const char* device, const char* property,
                         const DTYPE* out, const DTYPE* in);
WcLstEntry* appendWcLst(const char* context, const char* server, const char* device, const char* property,
                        const DTYPE* out, const DTYPE* in);

// Callbacks (reference form, the entry as reference).
void wcMembersCallback(int memberIndex, int code, void* entry);
void wcSingleCallback(int linkId, int code, void* entry);
void wcGroupCallback(int memberIndex, int code, void* entry);
int wcAllowedPending(const WcLstEntry* entry);
// Calls the wildcard links' own callbacks held back while callbacks were
// suspended, once they are not; the client cycle's notification step.
void callDeferredWildcardOwners();
// Whether a callback is one of the wildcard machinery's own.
bool isWildcardCallback(LinkCallback callback);

// Empties the list; every link loses its wildcard entry. The wildcard part
// of the address-list flush.
void flushWcLst();
// The console listing; 0.
int dumpWcList();
void registerWildcardRows();

// Closing a wildcard link: its members close and the entry is released.
void closeWildcardMembers(ConTblEntry* link);
// A wildcard link given a new callback (null: kept) or callback id
// (kNoCallbackId: kept): they become its entry's owner, told with the joined
// answers, while the link keeps the library's callback. False for a link
// that is no wildcard link.
bool setWildcardOwner(ConTblEntry* link, LinkCallback callback, int cbId);

// A name containing "*" whose property is neither a stock property nor a
// pattern.
bool isWildcardRequest(const char* fullName, const char* property);
// Before the link is made: a DEFAULT output becomes USTRING counted in
// elements, and the output must hold the server's device count (else 25);
// 0 or the code.
int prepareWildcardOutput(const char* fullName, DTYPE* out);

namespace kosp::client::detail {
// Frees the list without touching links (the link table is going).
void forgetWildcardLinks();
}
