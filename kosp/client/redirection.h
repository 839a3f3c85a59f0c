#pragma once
// Redirected links: an address (context, server, device, property) that a
// server or the local name file says is served elsewhere. Every later
// attach of the address goes to the target at once; when the target goes
// down the links redirected by a record return to their first address.
#include <cstdint>

struct RdrLnkEntry {
    char context[32];
    char server[32];
    char property[64];
    char device[64];
    char toContext[32];
    char toServer[32];
    char toDevice[64];
    char toProperty[64];
    int32_t isGroup;   // the redirection came from the group name server
    RdrLnkEntry* prev;
    RdrLnkEntry* next;
};

inline constexpr int kRdrLnkBuckets = 509;

// Records a redirection; a device or property of "*" in the own address
// matches any, a target device or property of "*" keeps the request's. An
// empty target property is the own property. The new record, or null.
RdrLnkEntry* appendRedirectedLinkList(const char* context, const char* server, const char* property,
                                      const char* device, const char* toContext, const char* toServer,
                                      const char* toDevice, const char* toProperty, int isGroup);
// Rewrites an attach request's names (buffers of 33, 33, 65 and 65 or more
// bytes) from the first matching record; 1 when redirected, else 0.
int redirectLink(char* context, char* server, char* property, char* device);
// The links redirected by the record return to their first address (their
// server rows looked up again); the record is removed.
void rmvRdrInfo(RdrLnkEntry* record, int code);
// Removes a record without reverting its links; 20 for a null record.
int removeRedirectedLink(RdrLnkEntry* record);
// Empties the list: records are reverted and removed, or, while a server
// process exits, only freed.
void flushRedirectedLinkList();
// 1 when the property contains ".HIST" and the server is "HISTORY".
int IsMetaToHistory(const char* property, const char* server);
// The link of callback id lid was found at its first address again: its
// redirection is undone.
void removeLinkRedirection(int lid);
// One console line per record, bucket by bucket.
void outputRedirections();
// Empties the lists that hold addresses of links (redirections, relinks,
// black list) when the address cache is flushed.
void flushLinkAddressLists();

namespace kosp::client::detail {
// Frees every record without reverting (the link table is gone).
void freeRedirections();
}
