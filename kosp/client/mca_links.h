#pragma once
// Multi-channel arrays: one array link fetches the values of many channels
// of a server property at once, after the server told a channel link to use
// the array (codes 140 and 180). The array's entry lists the channel links
// that take their values from it.
#include <cstdint>

struct ConTblEntry;

struct McaChannelItem {
    int32_t linkId;
    int32_t boundParent;   // the channel's own parent before it joined the array, else 0
    int32_t canceled;
    McaChannelItem* next;
};

struct McaLinkEntry {
    int32_t arrayLinkId;   // 0 until attached; negative when its attach failed
    int32_t elevated;      // the elements carry value and status (code 180)
    int32_t channels;
    int32_t attached;      // channels listed
    McaChannelItem* list;
    char context[32];
    char server[32];
    char property[64];
    char device[64];       // the array's device
    McaLinkEntry* prev;
    McaLinkEntry* next;
};

// The entry of the four names (without regard to case) whose array link was
// attached, or null. Callers hold hMcaLinkMutex.
McaLinkEntry* getMcaLinkEntry(const char* context, const char* server, const char* property, const char* device);
// That entry, or a new one at the head of the table; null without memory.
McaLinkEntry* addMcaLinkEntry(const char* context, const char* server, const char* property, const char* device,
                              int channels, int elevated);
// Lists a channel link (a listed one only loses its canceled mark); 0, or
// 60 out of memory.
int addDependentLinkToMca(McaLinkEntry* entry, int linkId);
void cancelDependentLinkInMca(McaLinkEntry* entry, int linkId);
void rmvDependentLinkFromMca(McaLinkEntry* entry, int linkId);
// Takes the entry out of the table; links that still point at it let go.
void removeMcaLinkEntry(McaLinkEntry* entry);
// The channel's dependent links become channels of the array.
void movDpdToMca(ConTblEntry* channel, McaLinkEntry* entry);
// Fills the channel's value from its element of the array link's data: 1
// when the channel received its value, 0 when the element's status was
// taken over as the channel's completion.
int putMcaValues(McaLinkEntry* entry, ConTblEntry* arrayLink, ConTblEntry* channel);
// The callback of an array link (reference form, the array's entry):
// hands each delivery to the channels, or reverts them when the array has
// gone down.
void _cbMcaXRef(int lid, int code, void* entry);

// A channel link closes: it leaves the array, and the array link is
// suspended once no channel remains (released five seconds later).
void closeMcaChannel(int lid, ConTblEntry* channel);
// Releases a suspended array link five seconds after its suspension: the
// link is closed and its entry removed. true when released.
bool releaseMcaArray(int lid, ConTblEntry* array, long now);

namespace kosp::client::detail {
// Frees the table (after the link table is gone).
void rmvMcaLinkList();
}
