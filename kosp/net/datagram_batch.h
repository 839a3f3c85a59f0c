#pragma once
// Datagrams kept and sent together: while a thread holds a batch open, the
// UDP datagrams its delivery sends (sendIpDataParts) are copied aside and
// leave at the flush, the datagrams of one peer in their order, in as few
// system calls as the system allows: runs of equal datagrams to one peer as
// one segmented send (UDP_SEGMENT) where the kernel has it, and all of them
// in one sendmmsg. The peer receives the same datagrams as when each was
// sent by itself.
#include <sys/uio.h>

#include <cstdint>

struct PeerRecord;

namespace kosp::net {

// Opens (or nests into) the thread's batch; closing the outermost opening
// flushes it.
void openDatagramBatch();
void closeDatagramBatch();
// Sends what the thread's batch holds now; the batch stays open.
void flushDatagramBatch();

// Whether a datagram to peer on this thread goes into the open batch: then
// it is taken (copied) and true is returned.
bool batchDatagram(const PeerRecord* peer, const iovec* parts, int count);

// Counters of the flushes: system calls made, datagrams sent, and datagrams
// sent as segments of a larger send.
struct DatagramBatchCounts {
    uint64_t calls;
    uint64_t datagrams;
    uint64_t segmented;
};
DatagramBatchCounts datagramBatchCounts();

} // namespace kosp::net
