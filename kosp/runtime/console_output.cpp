#include "kosp/runtime/console_output.h"

#include "kosp/runtime/hooks.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/runtime_reset.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

int IPCfds[kMaxIpcSessions] = {};
std::atomic<int> ipcClnLstSize{0};
// Off until asked for: a library writes nothing to its application's
// standard output on its own.
std::atomic<int> foregroundTTY{0};

namespace {

// How long a session's socket may stay full before the session counts as
// not reading: enough for a reader to take a long listing, short enough
// that routine log output never waits on a viewer that stopped.
constexpr int kSessionGraceMs = 20;

// A session on a pipe (no socket): written a pipe's atomic share at a time,
// each once the pipe has room for it.
bool writeToPipe(int fd, const char* text, size_t len)
{
    size_t sent = 0;
    while (sent < len) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, kSessionGraceMs) != 1 || !(p.revents & POLLOUT)) {
            errno = (p.revents & (POLLERR | POLLHUP)) != 0 ? EPIPE : EAGAIN;
            return false;
        }
        const ssize_t n = ::write(fd, text + sent, std::min<size_t>(len - sent, PIPE_BUF));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

bool sendToSession(int fd, const char* text, size_t len)
{
    size_t sent = 0;
    bool waited = false;
    while (sent < len) {
        const ssize_t n = ::send(fd, text + sent, len - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK && sent == 0) return writeToPipe(fd, text, len);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            waited = false;   // a reader: it may have the grace again
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !waited) {
            waited = true;
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, kSessionGraceMs) == 1 && (p.revents & POLLOUT)) continue;
        }
        return false;
    }
    return true;
}

int ipcprintf(const char* text)
{
    if (text == nullptr) return 0;
    const size_t len = std::strlen(text);
    const int n = ipcClnLstSize.load(std::memory_order_acquire);
    for (int i = 0; i < n && i < kMaxIpcSessions; ++i) {
        // A session that does not read (a viewer stopped, or one that never
        // reads) is dropped: shut down, its socket fails every later write
        // at once and the console loop closes it when it sees the hang-up.
        // The failure goes to standard error only: the log's own output
        // comes through here.
        if (!sendToSession(IPCfds[i], text, len)) {
            std::fprintf(stderr, "write: %s\n", std::strerror(errno));
            ::shutdown(IPCfds[i], SHUT_RDWR);
        }
    }
    return 0;
}

int dbgprintf(const char* text, int toTerminal)
{
    if (text == nullptr) return 0;
    if (WaitForMutex(hSndMutex, gSystemTick) != 0) return 85;
    if (toTerminal && foregroundTTY.load(std::memory_order_relaxed)) {
        std::fputs(text, stdout);
        std::fflush(stdout);
    }
    kosp::hooks::sendToDebugSockets(text);
    ReleaseSystemMutex(hSndMutex);
    return 0;
}

int ttyoutput(const char* format, ...)
{
    if (format == nullptr) return 20;
    InitSystemMutexSet();
    if (WaitForMutex(hLogMutex, -1) != 0) return 81;
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::string out = text;
    if (out.empty() || out.back() != '\n') out += '\n';
    out += '>';
    ipcprintf(out.c_str());
    dbgprintf(out.c_str(), 1);
    ReleaseSystemMutex(hLogMutex);
    return 0;
}

namespace kosp::detail {
void resetConsoleOutput()
{
    ipcClnLstSize.store(0);
    foregroundTTY.store(0);
}
} // namespace kosp::detail
