/*
 * Opens, joins and accepts the local stream sockets of console sessions. A process offers its
 * command socket through pipeListen; a console reaches it through pipeConnect, after binding a
 * socket file of its own. The listening side judges that file together with the kernel's
 * credentials in pipeAccept, and addIPCcln appends an admitted session to the shared session list
 * under the log mutex. The socket directory is a process-wide setting behind a mutex of its own.
 */
#include "kosp/runtime/console_socket.h"

#include "kosp/runtime/console_output.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/mutexes.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

std::atomic<int> ipcCmdSck{0};

namespace {

// Guards socketDirectory, which one thread may set while another builds a path from it.
std::mutex dirMutex;
std::string socketDirectory; // empty: the default

// The setting's start value: KOSP_IPC_DIR, else "/tmp/", where the local
// consoles look for a process's socket.
std::string defaultDirectory()
{
    // A variable that is set but empty counts as unset, so dir holds at least one character when
    // back() looks at it.
    const char* d = std::getenv("KOSP_IPC_DIR");
    std::string dir = d != nullptr && d[0] != 0 ? d : "/tmp/";
    if (dir.back() != '/') dir += '/';
    return dir;
}

// Refuses a path that does not fit together with its terminating null instead of cutting it, since
// a cut path would name a different file.
bool fillAddress(sockaddr_un& address, const char* path)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path == nullptr || std::strlen(path) >= sizeof address.sun_path) return false;
    std::strcpy(address.sun_path, path);
    return true;
}

} // namespace

void SetIpcSocketDirectory(const char* directory)
{
    std::string d = directory != nullptr ? directory : "";
    // Null and the empty text both end up as an empty string, which GetIpcSocketDirectory reads as
    // the default. Any other value gets its slash here, because callers append the file name
    // directly.
    if (!d.empty() && d.back() != '/') d += '/';
    std::lock_guard<std::mutex> lock(dirMutex);
    socketDirectory = d;
}

const char* GetIpcSocketDirectory(char* buffer, int size)
{
    if (buffer == nullptr || size < 1) return "";
    std::lock_guard<std::mutex> lock(dirMutex);
    // While no directory is set, the environment is consulted again on each call.
    const std::string d = socketDirectory.empty() ? defaultDirectory() : socketDirectory;
    std::snprintf(buffer, static_cast<size_t>(size), "%s", d.c_str());
    return buffer;
}

namespace {

// Whether a process listens on the socket file st: -1 when the system
// cannot be asked. The system's own record of each listening socket names
// the file it was bound to (device and inode), which no other process can
// forge, and asking leaves the listening process undisturbed, where a
// connection would reach its accept.
int listensOnFile(const struct stat& st)
{
    const int s = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (s < 0) return -1;
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.request.sdiag_family = AF_UNIX;
    // The states field is a bit mask, so only listening sockets are reported. Accepted sessions,
    // which carry the listener's address too, stay out of the answer.
    ask.request.udiag_states = 1u << TCP_LISTEN;
    ask.request.udiag_show = UDIAG_SHOW_VFS;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    // Stays -1 when sending or receiving fails or the kernel reports an error; only a dump read to
    // its end mark without a match turns it into 0.
    int found = -1;
    if (::sendto(s, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) == sizeof ask) {
        alignas(nlmsghdr) char buffer[16384];
        for (bool more = true; more;) {
            const ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            int left = static_cast<int>(n);
            // NLMSG_OK with the count kept signed: what NLMSG_NEXT leaves may go below zero.
            const auto fits = [](const nlmsghdr* h, int bytes) {
                return bytes >= static_cast<int>(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) &&
                       h->nlmsg_len <= static_cast<unsigned>(bytes);
            };
            // One datagram may hold several messages and a dump may span several datagrams, so the
            // outer loop keeps receiving until a match, the end mark or an error.
            for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); more && fits(h, left); h = NLMSG_NEXT(h, left)) {
                if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                    if (h->nlmsg_type == NLMSG_DONE && found < 0) found = 0;
                    more = false;
                    break;
                }
                const auto* d = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
                int room = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *d));
                for (auto* a = reinterpret_cast<const rtattr*>(d + 1); RTA_OK(a, room); a = RTA_NEXT(a, room)) {
                    if (a->rta_type != UNIX_DIAG_VFS || RTA_PAYLOAD(a) < sizeof(unix_diag_vfs)) continue;
                    unix_diag_vfs v{};
                    std::memcpy(&v, RTA_DATA(a), sizeof v);
                    // The system's device number, not stat's encoding of it.
                    if (v.udiag_vfs_ino == static_cast<uint32_t>(st.st_ino) &&
                        (v.udiag_vfs_dev >> 20) == major(st.st_dev) && (v.udiag_vfs_dev & 0xfffff) == minor(st.st_dev)) {
                        found = 1;
                        more = false;
                    }
                }
            }
        }
    }
    ::close(s);
    return found;
}

// True when a process accepts connections at path now. A socket file
// whose process is gone refuses a connection.
bool someoneListens(const sockaddr_un& address)
{
    // lstat looks at the name itself, so a symbolic link to a socket does not count as one.
    struct stat st{};
    if (::lstat(address.sun_path, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    if (const int listening = listensOnFile(st); listening >= 0) return listening == 1;
    // Reached only when the kernel's socket list gave no answer. The probe is non-blocking so that
    // a full accept queue cannot stall the caller; the EAGAIN it then gets still proves a
    // listener.
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0) return false;
    const bool live = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
                      errno == EAGAIN || errno == EINPROGRESS;
    ::close(probe);
    return live;
}

} // namespace

int pipeListen(const char* path)
{
    sockaddr_un address;
    if (!fillAddress(address, path)) return -1;
    // The console of a running process stays its own.
    if (someoneListens(address)) return -5;
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    ::unlink(path);
    // Created owner-only from the start: no moment in which another user
    // could connect.
    const mode_t old = ::umask(0077);
    const int bound = ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::umask(old);
    if (bound < 0) {
        ::close(s);
        return -2;
    }
    if (::chmod(path, 0600) < 0) {
        ::close(s);
        return -3;
    }
    // Listening starts last: until this call a connection is refused, so no peer gets in before
    // the file has its final mode.
    if (::listen(s, 5) < 0) {
        ::close(s);
        return -4;
    }
    return s;
}

int pipeConnect(const char* path)
{
    sockaddr_un server;
    if (!fillAddress(server, path)) return 0;
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return 0;
    char dir[128];
    char own[sizeof server.sun_path];
    // Process 1234 with directory "/tmp/" binds "/tmp/000001234"; the process id keeps the
    // consoles of different processes apart.
    std::snprintf(own, sizeof own, "%s%09d", GetIpcSocketDirectory(dir, sizeof dir), static_cast<int>(::getpid()));
    sockaddr_un self;
    if (!fillAddress(self, own)) {
        ::close(s);
        return 0;
    }
    ::unlink(own);
    const mode_t old = ::umask(0077);
    // The bind must come before the connect, because the accepting side learns this name from the
    // accepted address. A new file without group or other permissions is what pipeAccept demands.
    const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&self), sizeof self) == 0 && ::chmod(own, 0700) == 0 &&
                    ::connect(s, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
    ::umask(old);
    if (!ok) {
        ::close(s);
        ::unlink(own);
        return 0;
    }
    return s;
}

int pipeAccept(int listening, int* uid)
{
    sockaddr_un peer{};
    socklen_t len = sizeof peer;
    const int s = ::accept4(listening, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (s < 0) return -1;
    // A peer that never bound a file delivers an address holding only the family, so pathLen is 0,
    // the name stays empty and the result is -2.
    const int pathLen = static_cast<int>(len) - static_cast<int>(offsetof(sockaddr_un, sun_path));
    std::string name = pathLen > 0 ? std::string(peer.sun_path, strnlen(peer.sun_path, static_cast<size_t>(pathLen))) : "";
    int cc = 0;
    struct stat st{};
    if (name.empty() || ::stat(name.c_str(), &st) < 0) {
        cc = -2;
    } else if (!S_ISSOCK(st.st_mode)) {
        cc = -3;
    } else if ((st.st_mode & 077) != 0) {
        cc = -4;
    } else {
        // Access, change and modification times must all lie within the last 30 seconds, so a file
        // left from an earlier session does not admit anyone.
        const time_t stale = std::time(nullptr) - 30;
        if (st.st_atime < stale || st.st_mtime < stale || st.st_ctime < stale) cc = -5;
    }
    // The kernel's word on who the peer is: our own user or root only.
    ucred cred{};
    socklen_t credLen = sizeof cred;
    // The peer's user must also own the socket file, so it cannot present a file that belongs to
    // somebody else.
    if (cc == 0 && (::getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &credLen) != 0 ||
                    (cred.uid != ::geteuid() && cred.uid != 0) || cred.uid != st.st_uid)) {
        cc = -6;
    }
    if (cc != 0) {
        std::perror("pipeAccept");
        msglog(cc, "pipe accept error : name %.32s len %d", name.c_str(), static_cast<int>(len) - 1);
        ::close(s);
        return cc;
    }
    // Once the checks are done the name is no longer needed: the session lives on the connected
    // descriptor, which removing the file does not disturb.
    if (uid != nullptr) *uid = static_cast<int>(st.st_uid);
    ::unlink(name.c_str());
    return s;
}

int addIPCcln()
{
    int uid = -1;
    const int s = pipeAccept(ipcCmdSck, &uid);
    if (s < 0) {
        std::perror("accept error");
        std::printf("return %d\n", s);
        return s;
    }
    InitSystemMutexSet();
    WaitForMutex(hLogMutex, -1);
    // The count is read and the slot filled under one hold of the mutex, so two accepts cannot
    // take the same slot.
    const int n = ipcClnLstSize.load();
    if (n >= kMaxIpcSessions) {
        ReleaseSystemMutex(hLogMutex);
        char text[64];
        const int len = std::snprintf(text, sizeof text, "Maximum %d clients exceeded\n", kMaxIpcSessions);
        if (::write(s, text, static_cast<size_t>(len)) < 0) std::perror("write");
        ::close(s);
        return 0;
    }
    // The descriptor goes in before the count grows. With the release store, a reader that loads
    // the count with acquire order never sees a slot that is not yet filled.
    IPCfds[n] = s;
    ipcClnLstSize.store(n + 1, std::memory_order_release);
    ReleaseSystemMutex(hLogMutex);
    msglog(0, "Remote Session granted to uid %d", uid);
    srvlog("commands.log", "ATTACH PIPE", "connected to uid %d", uid);
    return 0;
}
