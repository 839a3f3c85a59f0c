#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// Log entries of a kosp server process (fec.log, error.log, named logs, the
// memory ring), the history log of any process, the central logger and the
// debug output.

// Entries of this level and above also go to error.log (default 1, WARN).
extern std::atomic<int> gErrorLogLevel;
// System logging off: no error.log, the memory ring in place of the files,
// no log extraction.
extern std::atomic<int> nofeclog;
// The server process name in every entry (16 characters, "*unknown*").
extern char gFecName[17];
void SetFecName(const char* name);
// Echo of log entries to the debug output: negative never, 0 when the debug
// level is above 0, positive always.
extern std::atomic<int> sendToDbg;
extern std::atomic<int> gSufferInSilence;
extern std::atomic<int> errorDebug;
// The debug level.
extern std::atomic<int> kospDebug;
// 1 after a log file failed to open or to roll.
extern std::atomic<int> hasLogFileAlarm;
// Lines kept by the history log when it is cut (default 500).
extern std::atomic<int> fecLogFileDepth;

int feclogEx(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
int feclog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A request thread answers before it logs what was asked of it: while a
// LogAfterReply lives on the thread, a line of feclogAfterReply is kept and
// written when the scope ends, or before the thread's next log line, so the
// log keeps the thread's order. Elsewhere feclogAfterReply is feclog.
class LogAfterReply {
public:
    LogAfterReply();
    ~LogAfterReply();
    LogAfterReply(const LogAfterReply&) = delete;
    LogAfterReply& operator=(const LogAfterReply&) = delete;
};
int feclogAfterReply(const char* format, ...) __attribute__((format(printf, 1, 2)));
// While one lives, the entries of this thread are echoed as the given
// sendToDbg value says, whatever the process-wide switch holds.
// The sendToDbg value in force for this thread's entries.
int debugEchoSwitch();
class LogEchoOnThread {
public:
    explicit LogEchoOnThread(int echo);
    ~LogEchoOnThread();
    LogEchoOnThread(const LogEchoOnThread&) = delete;
    LogEchoOnThread& operator=(const LogEchoOnThread&) = delete;

private:
    int saved_;
};
int dbglog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same for the last words of a process that ends: no prompt follows,
// as no command line will be read.
int dbglogLast(const char* format, ...) __attribute__((format(printf, 1, 2)));
int srvlog(const char* file, const char* name, const char* format, ...) __attribute__((format(printf, 3, 4)));
int AppendHistoryLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Appends a line to the log "fec" or "error" (or to the memory ring).
int feclogWriteFile(const char* line, const char* name);

// The memory ring of FeclogDepth x 80 bytes that takes the place of the log
// files while system logging is off. Allocated by the runtime's start and
// freed by the server's shutdown.
int allocFeclogRing();
void freeFeclogRing();
int vfeclog(const char* text);
int readFecLog(char* buffer, int length);
int readvFecLog(char* buffer, int length);

// The central logger's record (tag "CLOG").
namespace kosp {
struct ClsLogRecord {
    char context[32];
    char tag[32];
    char logger[32];
    char text[256];
    int32_t priority;
    int32_t status;
    double timeSent;
    double timeLogged;
};
} // namespace kosp
int clslog(const char* context, const char* tag, const char* logger, int priority, int status,
           const char* format, ...) __attribute__((format(printf, 6, 7)));
void cbClsLog(int id, int cc);

int openFecLog();
int getFecLogFileLength(const char* name, int32_t* modified);
int scanFecLogFiles(const char* directory, const char* prefix, void* list, int format, int* capacity, int first);
double getTimeStampFromLogEntry(const char* line);
long findLogFileEntry(void* file, long offset, double time);
int readFecLogFileEx(const char* name, char* buffer, double start, double stop, int size);

namespace kosp::detail {
// Debug output state (set by the console): include and exclude filters of
// up to 64 characters (null or empty: none) and a debug file (may be null).
void setDebugFilters(const char* include, const char* exclude);
void setDebugFile(void* file);
std::string debugIncludeFilter();
std::string debugExcludeFilter();
} // namespace kosp::detail
