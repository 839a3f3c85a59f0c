#pragma once
// The intake of responses: every response a transport received is walked
// block by block, matched to its link, assembled when it spans several
// blocks and copied into the caller's buffer; then the link is finished and
// notified. Also the copies into link buffers and the change detection.
#include <sys/socket.h>

#include <atomic>

struct ConTblEntry;

extern std::atomic<unsigned> nArrivals;
extern std::atomic<unsigned> gBadPacketCnts;
extern std::atomic<unsigned> nPartialTransfers;
extern std::atomic<int> gClnCommunicationLockout;
// When set, incoming data stamped more than a second ahead of this host's
// data time are stamped with it (servers whose clocks run ahead); default 0.
extern std::atomic<int> SystemLocalDataTimeSynchronization;

// Processes one response of length bytes at data (streamLength: the length
// of a stream message, whose one block fills it; 0 otherwise). Returns the
// offset reached in the blocks, 0 for a refused response.
int doProcessData(int streamLength, const char* data, int length, const sockaddr* sender, int kind,
                  const char* transportName);

// The address-table row of a link of transport kind whose server is the
// sender (UDP: address and UDP port plus offset; TCP: address), or -1.
int getIncomingFecIndex(const sockaddr* sender, int kind);

// Delivers length received bytes into dst (room for capacity bytes) in the
// form the link's format asks (link_formats.cpp) and sets the link's
// numValues; plain data leaves the rest of the room zeroed.
int prepIncomingData(void* dst, const char* src, int capacity, int length, int format, int spare, ConTblEntry* link);
// A value of many blocks for a caller that waits for it may be written
// straight into the caller's buffer, block by block, instead of being
// assembled first and then copied: when the link's format is delivered as
// plain bytes. placeIncomingBytes writes one block at offset at of the
// buffer `into` the transfer began with, and refuses, writing nothing,
// once the caller has taken its buffer back (the link canceled or given
// another buffer). finishPlacedBytes, under the data lock and for a live
// link, ends the value of length bytes as prepIncomingData would (rest of
// the room zeroed, numValues set).
bool placesPlainBytes(const ConTblEntry* link);
// A link that asked for the server's format and holds a whole MDA record
// gets the values in a body buffer of its own, not in the record's room.
bool fillsMdaRecord(const ConTblEntry* link, int format, int64_t capacity);
bool placeIncomingBytes(ConTblEntry* link, const void* into, int64_t at, const char* src, int length);
void finishPlacedBytes(ConTblEntry* link, int length);
int isOOT(ConTblEntry* link, int length);
// Whether a delivery that a link takes from another (a dependent from its
// parent, a channel from its array) leaves it unchanged, as a block does
// for a link of its own: a success after a success, once the link has been
// told, with its data within its tolerance. previousStatus: the link's
// status before this delivery.
bool takenUnchanged(ConTblEntry* link, int code, int previousStatus);
int copyDpdData(ConTblEntry* dependent, ConTblEntry* parent);
int LinkDataMemcpy(void* dst, const void* src, int length);
int LockLinkData();
int UnlockLinkData();
int ReassignLinkData(int linkId, void* buffer, int size);

// A block that arrives for a link while the link is being notified (a
// thread holds its notification claim or runs one of its callbacks) is not
// written into the buffer the callback may read, nor lost: the latest such
// block is held for the link and delivered as its arrival would have been,
// then told, by the thread that ends the notification, before another can
// begin. A block written into its link at once is written under the
// link's claim. A link closed or attached anew meanwhile drops the block.
// The link's callbacks run between enterLinkCallback and leaveLinkCallback.
void enterLinkCallback(ConTblEntry* link);
void leaveLinkCallback(ConTblEntry* link);
// Waits up to waitMs until no callback of the link runs, but for one that
// this thread runs (it closes its own link): whether none runs.
bool awaitLinkCallbacks(const ConTblEntry* link, int waitMs);
// Ends a notification claim that was taken (releaseNotification).
void releaseHeldArrivals(ConTblEntry* link);
// Frees the link's held block (its memory is freed or reused).
void dropHeldArrival(ConTblEntry* link);

// The assembly buffer of a link that closes is kept for the next transfer
// of many blocks (one at a time, of at most 16 MiB), so that a large value
// read call after call finds its memory warm; it is handed out zeroed.
void releaseAssemblyBuffer(ConTblEntry* link);

int SetSuspendCallbacks(int n);
int GetSuspendCallbacks();
void ResetSuspendCallbacks();

namespace kosp::client::detail {
void resetIncomingState();
}
