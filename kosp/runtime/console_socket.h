#pragma once

#include <atomic>

// The local stream sockets of console sessions: the listening command socket
// of a process and the sockets of the sessions attached to it.

// Directory of the local sockets, with its trailing "/" (default
// KOSP_IPC_DIR, else "/tmp/"; null restores the default).
void SetIpcSocketDirectory(const char* directory);
const char* GetIpcSocketDirectory(char* buffer, int size);

// The listening command socket (0: none): opened and closed by a caller's
// thread while the client cycle polls it.
extern std::atomic<int> ipcCmdSck;

// A listening socket at path, owner-only: the socket, or -1 (no socket), -2
// (bind failed), -3 (chmod failed), -4 (listen failed), -5 (a live process
// listens at path: its socket is left alone). A socket file nobody listens
// on any more is replaced.
int pipeListen(const char* path);
// Connects to a process's command socket from a socket file of our own: the
// connected socket, or 0.
int pipeConnect(const char* path);
// Accepts a session: its socket, or -1 (accept failed), -2 (the peer's
// socket file cannot be examined), -3 (not a socket), -4 (not owner-only),
// -5 (older than 30 seconds), -6 (the peer is neither our user nor root).
// *uid (when given) receives the peer's user id.
int pipeAccept(int listening, int* uid);
// Accepts one session on ipcCmdSck, at most five.
int addIPCcln();
