#pragma once

#include <poll.h>

// The local command socket of a process ("<directory><name>.ipc") and the
// service of its console and debug sessions on each intake pass.

// The open command socket's name (32 characters; empty: none).
extern char gSrvPipeName[33];

int OpenIpcPipe(const char* name);
int openIPCPipe(const char* name);
int CloseIpcPipe(const char* name);
int GetIpcPipeName(char* buffer);
// Closes the open command socket whatever its name (the server's shut-down).
void closeCommandSocket();
// Serves the command socket and the console sessions after a poll.
void chkIpcClnLst(const pollfd* set, int count);
// Serves the debug sessions after a poll.
void chkDbgClnLst(const pollfd* set, int count);
// Address family of a transport kind; 0 for an unknown one.
int getInetFamily(int transport);
int isUnixSocket(int socket);
// The local path of the console session on that socket; null for any other.
const char* whichUnixAddr(int socket);
int AcceptIPC();
// Installs the command pipe into the runtime's hooks; idempotent.
void installCommandPipeHooks();
