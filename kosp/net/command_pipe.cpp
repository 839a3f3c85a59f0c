/*
 * Opens one listening local socket per process and serves it from a poll loop. The hooks installed
 * at the end drive it: addConsoleSockets puts the listening socket and the console sessions into
 * the poll set, and after the poll three passes over the same set read the terminal, the console
 * sessions and the debug sessions, handing complete lines to InterpretCommand. The passes share
 * ipcCmdSck, where 0 means not open, and the IPCfds table with its count ipcClnLstSize.
 * OpenIpcPipe must succeed before there is a socket to poll, name or close.
 */
#include "kosp/net/command_pipe.h"

#include "kosp/net/send_path.h"
#include "kosp/net/server_transport.h"
#include "kosp/runtime/console.h"
#include "kosp/runtime/console_output.h"
#include "kosp/runtime/console_socket.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/settings.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

char gSrvPipeName[33] = "";

namespace {

// "server name in use": another process listens on the socket of the name.
constexpr int kNameInUse = 49;

// The socket file this process bound.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
};
// A zero pair stands for no recorded file, so closeNamedSocket then leaves the path alone.
FileId gOwnSocketFile;

// The name is cut to 32 characters here just as gSrvPipeName is, so a 40-character name opens and
// later closes the same path.
std::string pipePath(const char* name)
{
    char dir[128];
    return std::string(GetIpcSocketDirectory(dir, sizeof dir)) + std::string(name).substr(0, 32) + ".ipc";
}

// A plain file name: the path must stay inside the socket directory.
bool plainName(const char* name)
{
    return name[0] != 0 && std::strchr(name, '/') == nullptr && std::strcmp(name, ".") != 0 &&
           std::strcmp(name, "..") != 0;
}

// poll reports these bits even though the sets ask for POLLIN alone.
bool failed(const pollfd& p) { return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0; }

void closeSession(int fd)
{
    // The mutex set has to exist before hLogMutex can be waited on.
    InitSystemMutexSet();
    WaitForMutex(hLogMutex, -1);
    const int n = ipcClnLstSize.load();
    for (int i = 0; i < n; ++i) {
        if (IPCfds[i] != fd) continue;
        // Closes the gap so the live entries stay contiguous: with 5, 7, 9 and 7 leaving, 9 moves
        // to slot 1 and the count becomes 2.
        for (int j = i; j + 1 < n; ++j) IPCfds[j] = IPCfds[j + 1];
        ipcClnLstSize.store(n - 1, std::memory_order_release);
        break;
    }
    ReleaseSystemMutex(hLogMutex);
    ::close(fd);
    msglog(0, "Remote session closed");
    srvlog("commands.log", "DETACH PIPE", "session terminated");
}

bool isSession(int fd)
{
    const int n = ipcClnLstSize.load(std::memory_order_acquire);
    for (int i = 0; i < n && i < kMaxIpcSessions; ++i) {
        if (IPCfds[i] == fd) return true;
    }
    return false;
}

// Appends after the start entries already in the set and returns the new total. Sockets beyond
// capacity are left out of this pass.
int addConsoleSockets(pollfd* set, int start, int capacity)
{
    int n = start;
    if (ipcCmdSck > 0 && n < capacity) set[n++] = pollfd{ipcCmdSck, POLLIN, 0};
    const int sessions = ipcClnLstSize.load(std::memory_order_acquire);
    for (int i = 0; i < sessions && i < kMaxIpcSessions && n < capacity; ++i) set[n++] = pollfd{IPCfds[i], POLLIN, 0};
    return n;
}

void serveTerminal(const pollfd* set, int count)
{
    for (int i = 0; i < count; ++i) {
        // Job control stops a background process that reads its terminal, so input is taken only
        // while foregroundTTY is set.
        if (set[i].fd != STDIN_FILENO || (set[i].revents & POLLIN) == 0 || !foregroundTTY.load()) continue;
        char line[256];
        if (GetCommandEx(STDIN_FILENO, line, sizeof line) > 0) InterpretCommand(line);
    }
}

// shutdown keeps the descriptor open and its number taken. The next poll reports it, and
// chkDbgClnLst then closes it.
void sendToDebugSessions(const char* text)
{
    SckTblEntry sessions[64];
    const int n = getDebugConnections(sessions, 64);
    // A session that does not read is dropped, as a console session is:
    // the debug output never waits on one peer.
    for (int i = 0; i < n && i < 64; ++i)
        if (!sendToSession(sessions[i].socket, text, std::strlen(text))) ::shutdown(sessions[i].socket, SHUT_RDWR);
}

} // namespace

int OpenIpcPipe(const char* name)
{
    if (ipcCmdSck > 0) return 43;
    if (name == nullptr || !plainName(name)) return 20;
    const std::string path = pipePath(name);
    // Never take over a file of another owner.
    struct stat st{};
    // lstat judges a symbolic link itself, not its target. A path that does not exist passes.
    if (::lstat(path.c_str(), &st) == 0 && st.st_uid != ::geteuid()) return 21;
    const int s = pipeListen(path.c_str());
    if (s == -5) return kNameInUse;
    if (s < 0) return 21;
    // The file is ours while it is this socket's: closing removes no file
    // another process has bound at the path since.
    gOwnSocketFile = ::lstat(path.c_str(), &st) == 0 ? FileId{st.st_dev, st.st_ino} : FileId{};
    ipcCmdSck = s;
    std::snprintf(gSrvPipeName, sizeof gSrvPipeName, "%.32s", name);
    // A session that goes away while its answer is written must not end
    // the process.
    catchBrokenPipeSignal();
    return 0;
}

int openIPCPipe(const char* name) { return OpenIpcPipe(name); }

namespace {
// Removes the file only if device and inode still match those recorded at opening, then clears the
// record, the socket and the name.
void closeNamedSocket(const std::string& which, int* rc)
{
    const std::string path = pipePath(which.c_str());
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && st.st_uid == ::geteuid() && gOwnSocketFile.device == st.st_dev &&
        gOwnSocketFile.inode == st.st_ino)
        ::unlink(path.c_str());
    gOwnSocketFile = FileId{};
    // Out of the polled set before it is closed: its number may be reused.
    *rc = ::close(ipcCmdSck.exchange(0));
    gSrvPipeName[0] = 0;
}
} // namespace

void closeCommandSocket()
{
    if (ipcCmdSck <= 0) return;
    int rc = 0;
    closeNamedSocket(gSrvPipeName, &rc);
}

// Null means the open pipe's own name. After a close that name is empty, so null gives 20, while a
// non-empty name gives 0.
int CloseIpcPipe(const char* name)
{
    const std::string which = name != nullptr ? std::string(name).substr(0, 32) : gSrvPipeName;
    if (which.empty()) return 20;
    if (ipcCmdSck <= 0) return 0;
    // A running server keeps a pipe whose name contains gFecName: with "ABC", closing "ABC.1"
    // gives 92. closeCommandSocket skips this test so that shut-down can close it.
    if (gIsRunningAsServer.load() && gFecName[0] != 0 && which.find(gFecName) != std::string::npos) return 92;
    if (!plainName(which.c_str())) return 20;
    int rc = 0;
    closeNamedSocket(which, &rc);
    return rc != 0 ? 173 : 0;
}

int GetIpcPipeName(char* buffer)
{
    if (ipcCmdSck <= 0) return 152;
    // The buffer must hold 33 bytes. Null just asks whether a pipe is open.
    if (buffer != nullptr) std::snprintf(buffer, 33, "%.32s", gSrvPipeName);
    return 0;
}

void chkIpcClnLst(const pollfd* set, int count)
{
    for (int i = 0; i < count; ++i) {
        const pollfd& p = set[i];
        if (p.fd <= 0 || p.revents == 0) continue;
        if (p.fd == ipcCmdSck) {
            if (p.revents & POLLIN) addIPCcln();
            continue;
        }
        // The set was filled before the poll, and a command run for an earlier entry may have
        // changed the sessions since.
        if (!isSession(p.fd)) continue;
        // Input goes before hang-up: a peer that writes a command and leaves can raise both bits,
        // and its command still runs. An empty line is ignored and keeps the session.
        if (p.revents & POLLIN) {
            char line[256];
            if (GetCommandEx(p.fd, line, sizeof line) <= 0) {
                closeSession(p.fd);
            } else if (line[0] != 0) {
                InterpretCommand(line);
            }
        } else if (failed(p)) {
            closeSession(p.fd);
        }
    }
}

void chkDbgClnLst(const pollfd* set, int count)
{
    SckTblEntry sessions[64];
    const int n = getDebugConnections(sessions, 64);
    for (int i = 0; i < count; ++i) {
        const pollfd& p = set[i];
        if (p.fd <= 0 || p.revents == 0) continue;
        bool debug = false;
        // The returned count may exceed the array, so the loop also stops at 64.
        for (int j = 0; j < n && j < 64 && !debug; ++j) debug = sessions[j].socket == p.fd;
        if (!debug) continue;
        char line[256];
        // Without POLLIN, -1 marks that nothing was read, so the session closes only on an error
        // bit. A read of 0 closes it at once.
        const int got = (p.revents & POLLIN) ? GetCommandFromStream(p.fd, line, sizeof line) : -1;
        if (got > 0) {
            InterpretCommand(line);
        } else if (got == 0 || failed(p)) {
            closeDebugConnection(p.fd);
            msglog(0, "Remote session closed");
        }
    }
}

int getInetFamily(int transport)
{
    // Kinds are matched as whole values, not as bits: 12, which is 4 and 8 together, gives 0.
    switch (transport) {
    case 1: return AF_IPX;                                   // IPX
    case 4: case 8: case 64: case 128: return AF_INET;      // TCP, UDP, STREAM, DBGPIPE
    case 16: case 32: return AF_UNIX;                       // LCL
    case 256: case 512: case 1024: case 2048: return AF_INET6;
    default: break;
    }
    return 0;
}

int isUnixSocket(int socket) { return socket > 0 && (socket == ipcCmdSck || isSession(socket)) ? 1 : 0; }

const char* whichUnixAddr(int socket)
{
    if (socket <= 0 || !isSession(socket)) return nullptr;
    sockaddr_un local{};
    socklen_t length = sizeof local;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sun_family != AF_UNIX)
        return nullptr;
    // Each caller's thread keeps its own copy of the last answer.
    thread_local char path[sizeof local.sun_path + 1];
    // The length covers the family field too, so an unnamed socket leaves n at 0 and the answer is
    // null. A path may fill sun_path with no terminator, hence the extra byte in the buffer.
    const size_t n = length > offsetof(sockaddr_un, sun_path) ? length - offsetof(sockaddr_un, sun_path) : 0;
    std::memcpy(path, local.sun_path, std::min(n, sizeof local.sun_path));
    path[std::min(n, sizeof local.sun_path)] = 0;
    return path[0] != 0 ? path : nullptr;
}

// Accepts nothing: chkIpcClnLst serves the listening socket through addIPCcln.
int AcceptIPC() { return 38; }

void installCommandPipeHooks()
{
    using namespace kosp;
    hooks::openIpcPipe.install(OpenIpcPipe);
    hooks::closeIpcPipe.install(CloseIpcPipe);
    hooks::getIpcPipeName.install(GetIpcPipeName);
    hooks::addConsoleSocketsToSet.install(addConsoleSockets);
    hooks::serveConsoleSockets.install([](const pollfd* set, int count) {
        serveTerminal(set, count);
        chkIpcClnLst(set, count);
        chkDbgClnLst(set, count);
    });
    hooks::sendToDebugSockets.install(sendToDebugSessions);
    // Null with capacity 0 asks for the count alone.
    hooks::debugSocketsOpen.install([] { return getDebugConnections(nullptr, 0) > 0; });
    hooks::isInForeground.install(IsInForeground);
}
