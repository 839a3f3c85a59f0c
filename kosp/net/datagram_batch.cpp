#include "kosp/net/datagram_batch.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "kosp/net/net_reset.h"
#include "kosp/net/net_settings.h"
#include "kosp/net/send_path.h"
#include "kosp/net/sockets.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/tcp_buckets.h"

namespace kosp::net {

namespace {

// One segmented send: at most 64 segments (what every kernel that has them
// takes) and a payload below the 64 KiB of one IP packet.
constexpr int kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytes = 65000;
// A batch that holds this much sends it: the peer starts on the first part
// of a large answer while the rest is built.
constexpr size_t kFlushBytes = 256 * 1024;

struct Pending {
    int socket;
    socklen_t toLength;
    sockaddr_storage to;
    size_t offset; // of its bytes in the batch
    size_t length;
};

struct Batch {
    int depth = 0;
    // Kept between flushes: a large answer finds its room warm.
    std::vector<char> bytes;
    std::vector<Pending> datagrams;
    // Room of a flush.
    std::vector<int> order;
    std::vector<bool> taken;
    std::vector<mmsghdr> messages;
    std::vector<int> messageSockets;
    std::vector<iovec> parts;
    std::vector<char> controls;
};
thread_local Batch tBatch;

// Cleared, for IPv4 [0] or IPv6 [1], at the first segmented send the system
// refuses (a kernel or an interface without it, or a route whose MTU takes
// no whole datagram); every datagram of that family then leaves by itself.
std::atomic<bool> gSegmenting[2]{true, true};
std::atomic<bool>& segmentingOf(const void* address)
{
    return gSegmenting[static_cast<const sockaddr*>(address)->sa_family == AF_INET6 ? 1 : 0];
}
std::atomic<uint64_t> gCalls{0};
std::atomic<uint64_t> gDatagrams{0};
std::atomic<uint64_t> gSegmented{0};

constexpr size_t kControlBytes = CMSG_SPACE(sizeof(uint16_t));

bool samePeer(const Pending& a, const Pending& b)
{
    return a.socket == b.socket && a.toLength == b.toLength && std::memcmp(&a.to, &b.to, a.toLength) == 0;
}

bool refusesSegments(int error)
{
    return error == EINVAL || error == EIO || error == ENOPROTOOPT || error == EOPNOTSUPP;
}

int segmentsOf(const mmsghdr& m) { return static_cast<int>(m.msg_hdr.msg_iovlen); }

void sendMessages(int socket, mmsghdr* messages, int count);

// A segmented send the system refused leaves as single datagrams.
void sendSegmentsSingly(int socket, const mmsghdr& m)
{
    std::vector<mmsghdr> singles(m.msg_hdr.msg_iovlen);
    for (size_t i = 0; i < singles.size(); ++i) {
        singles[i] = mmsghdr{};
        singles[i].msg_hdr.msg_name = m.msg_hdr.msg_name;
        singles[i].msg_hdr.msg_namelen = m.msg_hdr.msg_namelen;
        singles[i].msg_hdr.msg_iov = m.msg_hdr.msg_iov + i;
        singles[i].msg_hdr.msg_iovlen = 1;
    }
    sendMessages(socket, singles.data(), static_cast<int>(singles.size()));
}

// Sends the messages on one socket, waiting while the socket has no room;
// a message the system refuses is reported and dropped, as a single send's
// failure is.
void sendMessages(int socket, mmsghdr* messages, int count)
{
    int done = 0;
    // The message reports of earlier datagrams failed, and how often: past
    // the tries, a failure is its own.
    int reported = -1;
    int reports = 0;
    while (done < count) {
        const int n = sendmmsg(socket, messages + done, static_cast<unsigned>(count - done), MSG_DONTWAIT | MSG_NOSIGNAL);
        gCalls.fetch_add(1, std::memory_order_relaxed);
        if (n > 0) {
            for (int i = done; i < done + n; ++i) {
                const int segments = segmentsOf(messages[i]);
                gDatagrams.fetch_add(static_cast<uint64_t>(segments), std::memory_order_relaxed);
                if (messages[i].msg_hdr.msg_controllen > 0)
                    gSegmented.fetch_add(static_cast<uint64_t>(segments), std::memory_order_relaxed);
            }
            done += n;
            continue;
        }
        const int error = errno;
        if (error == EINTR) continue;
        if (isDatagramReport(error)) {
            if (reported != done) reports = 0;
            reported = done;
            if (++reports < kDatagramReportTries) continue;
        }
        if (error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS) {
            if (detail::waitWritable(socket) == 0) continue;
            msglog(127, "%s socket %d not available for writing! payload: %d, send buffers: %d", "UDP", socket,
                   static_cast<int>(messages[done].msg_hdr.msg_iov[0].iov_len), max_srvsndbuf.load());
            selectErrcnt.fetch_add(1);
            selectFailcnt.fetch_add(1);
            return;
        }
        mmsghdr& m = messages[done];
        if (m.msg_hdr.msg_controllen > 0 && refusesSegments(error)) {
            if (segmentingOf(m.msg_hdr.msg_name).exchange(false))
                feclog("segmented datagram sends refused (%s): datagrams leave one by one", std::strerror(error));
            sendSegmentsSingly(socket, m);
        } else {
            rprtSckErr("sendIpData", "sendto", socket, error, 1, nullptr);
            sendtoErrcnt.fetch_add(1);
        }
        ++done;
    }
}

void flush(Batch& b)
{
    const int n = static_cast<int>(b.datagrams.size());
    if (n == 0) return;
    // Each peer's datagrams in their order, the peers in the order of their
    // first datagram.
    b.order.clear();
    b.taken.assign(static_cast<size_t>(n), false);
    for (int i = 0; i < n; ++i) {
        if (b.taken[i]) continue;
        for (int j = i; j < n; ++j) {
            if (b.taken[j] || !samePeer(b.datagrams[i], b.datagrams[j])) continue;
            b.taken[j] = true;
            b.order.push_back(j);
        }
    }
    b.parts.resize(static_cast<size_t>(n));
    b.messages.resize(static_cast<size_t>(n));
    b.messageSockets.resize(static_cast<size_t>(n));
    b.controls.resize(static_cast<size_t>(n) * kControlBytes);
    int messages = 0;
    for (int at = 0; at < n;) {
        const Pending& first = b.datagrams[b.order[at]];
        const bool segmenting = segmentingOf(&first.to).load();
        // A run: equal datagrams, the last one of it may be shorter.
        int segments = 1;
        size_t bytes = first.length;
        size_t last = first.length;
        while (segmenting && first.length > 0 && at + segments < n && segments < kMaxSegments && last == first.length) {
            const Pending& next = b.datagrams[b.order[at + segments]];
            if (!samePeer(first, next) || next.length > first.length || bytes + next.length > kMaxSegmentedBytes) break;
            bytes += next.length;
            last = next.length;
            ++segments;
        }
        for (int s = 0; s < segments; ++s) {
            const Pending& d = b.datagrams[b.order[at + s]];
            b.parts[at + s] = iovec{b.bytes.data() + d.offset, d.length};
        }
        mmsghdr& m = b.messages[messages];
        m = mmsghdr{};
        m.msg_hdr.msg_name = const_cast<sockaddr_storage*>(&first.to);
        m.msg_hdr.msg_namelen = first.toLength;
        m.msg_hdr.msg_iov = &b.parts[at];
        m.msg_hdr.msg_iovlen = static_cast<size_t>(segments);
        if (segments > 1) {
            char* control = b.controls.data() + static_cast<size_t>(messages) * kControlBytes;
            std::memset(control, 0, kControlBytes);
            m.msg_hdr.msg_control = control;
            m.msg_hdr.msg_controllen = kControlBytes;
            cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            const auto size = static_cast<uint16_t>(first.length);
            std::memcpy(CMSG_DATA(c), &size, sizeof size);
        }
        b.messageSockets[messages++] = first.socket;
        at += segments;
    }
    // One call per socket for all of its messages.
    for (int m = 0; m < messages;) {
        const int socket = b.messageSockets[m];
        int end = m + 1;
        while (end < messages && b.messageSockets[end] == socket) ++end;
        sendMessages(socket, b.messages.data() + m, end - m);
        m = end;
    }
    b.datagrams.clear();
    b.bytes.clear();
}

} // namespace

void openDatagramBatch() { ++tBatch.depth; }

void closeDatagramBatch()
{
    if (tBatch.depth == 0) return;
    if (--tBatch.depth == 0) flush(tBatch);
}

void flushDatagramBatch() { flush(tBatch); }

bool batchDatagram(const PeerRecord* peer, const iovec* parts, int count)
{
    Batch& b = tBatch;
    if (b.depth == 0 || peer == nullptr || peer->socket <= 0) return false;
    const int family = peer->address.ss_family;
    size_t length = 0;
    for (int i = 0; i < count; ++i) length += parts[i].iov_len;
    if ((family != AF_INET && family != AF_INET6) || length == 0) return false;
    Pending d{};
    d.socket = peer->socket;
    d.toLength = static_cast<socklen_t>(getInAddrLen(family));
    std::memcpy(&d.to, &peer->address, d.toLength);
    d.offset = b.bytes.size();
    d.length = length;
    for (int i = 0; i < count; ++i) {
        const char* from = static_cast<const char*>(parts[i].iov_base);
        b.bytes.insert(b.bytes.end(), from, from + parts[i].iov_len);
    }
    b.datagrams.push_back(d);
    if (b.bytes.size() >= kFlushBytes) flush(b);
    return true;
}

DatagramBatchCounts datagramBatchCounts()
{
    return {gCalls.load(std::memory_order_relaxed), gDatagrams.load(std::memory_order_relaxed),
            gSegmented.load(std::memory_order_relaxed)};
}

} // namespace kosp::net

namespace kosp::net::detail {

void resetDatagramBatch()
{
    for (std::atomic<bool>& on : gSegmenting) on.store(true);
}

} // namespace kosp::net::detail
