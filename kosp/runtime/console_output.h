#pragma once

#include <atomic>
#include <cstddef>

// Console output of a kosp process: the terminal and the attached console
// sessions. The session list is kept by the local command socket.

inline constexpr int kMaxIpcSessions = 5;
// Descriptors of the attached sessions (the first ipcClnLstSize are valid),
// changed and read under hLogMutex.
extern int IPCfds[kMaxIpcSessions];
extern std::atomic<int> ipcClnLstSize;
// The process has an interactive console: console and debug output go to
// its terminal (default 0; SetInterpretConsoleCommands, KOSP_CONSOLE).
extern std::atomic<int> foregroundTTY;

// Formats at most 255 characters, adds a line feed when missing and the
// prompt ">", writes to every session and the terminal. 0, or 81.
int ttyoutput(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Prints text on the terminal (when toTerminal is set and the process has a
// console) and sends it to the debug sockets. 0, or 85.
int dbgprintf(const char* text, int toTerminal);
// Writes text to every attached session; 0. Never waits on a session for
// long: one that does not take the text is shut down (dropped).
int ipcprintf(const char* text);
// Sends all of text on a console or debug session's socket, waiting at most
// a short grace for room; false when the session did not take it.
bool sendToSession(int fd, const char* text, size_t len);
