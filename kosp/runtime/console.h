#pragma once

#include <atomic>

// The console of a kosp process: command lines from the terminal or from an
// attached session, the built-in commands and the application's own values
// and functions.

// User values and functions of the application.
using UserCommandFn = int (*)(int, int, int, int);
using UserFunctionFn = int (*)(int argc, char** argv);
enum : int { kUserCmdRead = 1, kUserCmdWrite = 2 };
struct UserCommand {
    char name[33];
    UserCommandFn fcn;
    int* ival;
    float* fval;
    int access;
    UserCommand* next;
};
struct UserFunction {
    char name[33];
    UserFunctionFn fcn;
    UserFunction* next;
};
int RegisterUserCommand(const char* name, UserCommandFn fcn, int* ival, float* fval, int access);
int RegisterUserFunction(const char* name, UserFunctionFn fcn);
// The entry whose name equals the first 32 characters, or null. The entries
// live until freeUserCommands().
UserCommand* getUsrCmd(const char* name);
UserFunction* getUsrFcn(const char* name);
void freeUserCommands();
extern std::atomic<int> gUsrCmdLstSiz;
extern std::atomic<int> gUsrFcnLstSiz;

// A switch from text: a leading digit gives its number; else 1 when the text
// contains "true", "yes" or "on" (any case), else 0.
int getBinaryValueFromString(const char* text);
// Writes "set name = value" into commands.log.
void setInCommandLog(const char* name, const char* value);
// The key of the traced link ("/CTX/SRV/DEV[PROP]"), empty when none.
void setTraceLinkKey(const char* name);
const char* getTraceLinkKey(char* buffer, int size);

// Command lines.
extern std::atomic<int> CMDcount;
// The session whose line is being served; -1: the terminal.
extern std::atomic<int> ipcfd;
// Reads one command line into buffer (size: its capacity, terminator
// included); "!" alone repeats the previous line. The bytes read.
int GetCommandEx(int fd, char* buffer, int size);
// Receives one command datagram of a debug session; its length, -1 on error.
int GetCommandFromStream(int socket, char* buffer, int size);
// Interprets one console line: the handler's result, -1 for a syntax error.
int InterpretCommand(const char* line);
int SystemInterpretConsoleCommand(const char* line);
int ttyquit(const char* argument, const char* value);
int ttyhelp(const char* argument, const char* value);
int ttywhich(const char* argument, const char* value);
void SetFreeServerMemoryOnQuit(int flag);
// Signal handlers of a console process. sig_break and sig_hangup hand their
// work to the signal thread "SigTask": a break closes the process down
// through ttyquit, a hang-up is logged once and the process goes on.
void sig_pipe(int signal);
void sig_break(int signal);
void sig_hangup(int signal);
// Installs sig_break for SIGINT and SIGTERM (logging a refusal); 0 or -1.
int catchBreakSignals();
// Installs sig_hangup, and sig_pipe, where the signal is still at its
// default (an application's own handling stays); 0 or -1.
int catchHangupSignal();
int catchBrokenPipeSignal();
