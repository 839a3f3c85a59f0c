#include "kosp/runtime/logs.h"

#include "kosp/runtime/console_output.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/paths.h"
#include "kosp/runtime/runtime_reset.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/text_utils.h"
#include "kosp/runtime/timestamps.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

std::atomic<int> gErrorLogLevel{kLogWarn};
std::atomic<int> nofeclog{0};
char gFecName[17] = "*unknown*";
std::atomic<int> sendToDbg{0};
std::atomic<int> gSufferInSilence{0};
std::atomic<int> errorDebug{0};
std::atomic<int> kospDebug{0};
std::atomic<int> hasLogFileAlarm{0};
std::atomic<int> fecLogFileDepth{500};

namespace {

constexpr int kMessageMax = 255;
constexpr int kLineMax = 511;
constexpr int kOpenTries = 3;
constexpr int kRetryPauseUs = 200;
constexpr int kRollBytesPerDepth = 160;
constexpr int kRingBytesPerDepth = 80;

// --- once-per-process set-up of the log writers ---
pthread_mutex_t gOnceLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
std::atomic<int> gLogSetupDone{0};
thread_local bool tInLogSetup = false;

// Reads the environment and creates the mutex set once; 0, or 152 without
// the set. The set's own first log line re-enters here and passes.
int ensureLogSetup()
{
    if (!gLogSetupDone.load(std::memory_order_acquire) && !tInLogSetup) {
        pthread_mutex_lock(&gOnceLock);
        if (!gLogSetupDone.load(std::memory_order_acquire)) {
            tInLogSetup = true;
            fixFecRepository();
            InitSystemMutexSet();
            tInLogSetup = false;
            gLogSetupDone.store(1, std::memory_order_release);
        }
        pthread_mutex_unlock(&gOnceLock);
    }
    return gSystemMutexSetInitialized.load(std::memory_order_acquire) ? 0 : 152;
}

// --- memory ring (under its own lock) ---
std::mutex gRingLock;
char* vFeclogBuffer = nullptr;
size_t vFeclogBufferSize = 0;
size_t vFeclogBufferPos = 0;

bool ringExists()
{
    std::lock_guard<std::mutex> lock(gRingLock);
    return vFeclogBuffer != nullptr;
}

void ringWrite(const char* text)
{
    std::lock_guard<std::mutex> lock(gRingLock);
    if (vFeclogBuffer == nullptr || text == nullptr) return;
    const size_t len = strnlen(text, kMessageMax);
    for (size_t i = 0; i < len; ++i) {
        vFeclogBuffer[vFeclogBufferPos] = text[i];
        vFeclogBufferPos = (vFeclogBufferPos + 1) % vFeclogBufferSize;
    }
}

// Newest text of the ring, oldest byte first; false without a ring.
bool ringRead(char* buffer, int n)
{
    std::lock_guard<std::mutex> lock(gRingLock);
    if (vFeclogBuffer == nullptr) return false;
    if (buffer == nullptr || n <= 0) return true;
    const bool wrapped = vFeclogBuffer[vFeclogBufferPos] != 0;
    const size_t total = wrapped ? vFeclogBufferSize : vFeclogBufferPos;
    const size_t begin = wrapped ? vFeclogBufferPos : 0;
    const size_t take = std::min(total, static_cast<size_t>(n) - 1);
    size_t out = 0;
    for (size_t i = total - take; i < total; ++i) {
        const char c = vFeclogBuffer[(begin + i) % vFeclogBufferSize];
        if (c == 0) break;
        buffer[out++] = c;
    }
    buffer[out] = 0;
    return true;
}

// --- debug output state (under hLogMutex) ---
char gIncludeFilter[65] = "";
char gExcludeFilter[65] = "";
FILE* gDebugFile = nullptr;
// Mirrors gDebugFile != nullptr for the check without the mutex.
std::atomic<bool> gDebugFileSet{false};

// Whether debug text reaches anyone: the terminal, a console session, the
// debug file or a debug socket. Text for none is not even formatted.
bool debugListened()
{
    return foregroundTTY.load(std::memory_order_relaxed) != 0 || ipcClnLstSize.load(std::memory_order_relaxed) > 0 ||
           gDebugFileSet.load(std::memory_order_relaxed) || kosp::hooks::debugSocketsOpen();
}

// The echo of this thread's entries when set (LogEchoOnThread), else none.
constexpr int kNoThreadEcho = -1000;
thread_local int tEcho = kNoThreadEcho;

bool debugEchoWanted()
{
    const int s = debugEchoSwitch();
    return s >= 0 && !gSufferInSilence.load(std::memory_order_relaxed) &&
           (s != 0 || kospDebug.load(std::memory_order_relaxed) != 0);
}

// Writes formatted debug text: a text that ends with a line feed is taken
// as is, any other gets the time text in front; the console's prompt
// follows unless the process ends after it.
int debugOutput(const char* text, bool endsWithNewline, bool prompt = true)
{
    InitSystemMutexSet();
    if (WaitForMutex(hLogMutex, -1) != 0) return 81;
    std::string out;
    if (endsWithNewline) {
        out = std::string(text);
    } else {
        char when[64];
        GetDataTimeStringEx(0, when, wallClockNow());
        out = std::string(when) + " " + text + "\n";
    }
    if (prompt) out += ">";
    const bool excluded = (gIncludeFilter[0] != 0 && std::strstr(text, gIncludeFilter) == nullptr) ||
                          (gExcludeFilter[0] != 0 && std::strstr(text, gExcludeFilter) != nullptr);
    if (!excluded) {
        if (gDebugFile != nullptr) {
            std::fputs(out.c_str(), gDebugFile);
            std::fflush(gDebugFile);
        }
        if (std::strstr(out.c_str(), "PIPE") == nullptr) {
            ipcprintf(out.c_str());
            dbgprintf(out.c_str(), 1);
        }
    }
    ReleaseSystemMutex(hLogMutex);
    return 0;
}

void echoLine(const char* line)
{
    if (!debugEchoWanted()) return;
    const size_t len = std::strlen(line);
    debugOutput(line, len > 0 && line[len - 1] == '\n');
}

size_t rollLimit()
{
    return static_cast<size_t>(GetFeclogDepth()) * kRollBytesPerDepth;
}

void formatMessage(char* out, size_t size, const char* format, va_list args)
{
    std::vsnprintf(out, size, format, args);
}

// "%s[%.16s][WARN] %s" into error.log, for failures while rolling another
// log.
void warnIntoErrorLog(const char* message)
{
    char when[64];
    GetDataTimeStringEx(0, when, static_cast<double>(time(nullptr)));
    char line[kLineMax + 1];
    // A message longer than a log line is cut, and the line says so.
    if (std::snprintf(line, sizeof line, "%s[%.16s][WARN] %s", when, gFecName, message) >= static_cast<int>(sizeof line))
        std::memcpy(line + sizeof line - 4, "...", 4);
    feclogWriteFile(line, "error");
}

// Moves path to backup; reports failures as the log writers do. Returns
// false when the rename failed.
bool rollFile(const char* path, const char* backup, bool reportInErrorLog)
{
    char message[512];
    if (std::remove(backup) != 0) {
        std::snprintf(message, sizeof message, "remove: %s : %s", backup, std::strerror(errno));
        dbglog("%s", message);
        if (reportInErrorLog) warnIntoErrorLog(message);
    }
    if (std::rename(path, backup) != 0) {
        std::snprintf(message, sizeof message, "rename: %s : %s", path, std::strerror(errno));
        dbglog("%s", message);
        if (reportInErrorLog) warnIntoErrorLog(message);
        kosp::hooks::setFileErrorAlarm(path);
        hasLogFileAlarm.store(1, std::memory_order_relaxed);
        return false;
    }
    return true;
}

// The log files stay open between lines (under hLogMutex): a line costs a
// write, not an open and a close. Each is opened again when its path
// changes, or when the file at its path is no longer the one held (rolled,
// renamed or removed by someone else).
struct HeldLog {
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
};
// Never destroyed: threads still log while the process ends.
std::map<std::string, HeldLog>& gHeldLogs = *new std::map<std::string, HeldLog>;
constexpr size_t kHeldLogsMax = 16;

void closeHeldLog(const std::string& path)
{
    const auto found = gHeldLogs.find(path);
    if (found == gHeldLogs.end()) return;
    if (found->second.fd >= 0) ::close(found->second.fd);
    gHeldLogs.erase(found);
}

void closeHeldLogs()
{
    for (auto& [path, log] : gHeldLogs)
        if (log.fd >= 0) ::close(log.fd);
    gHeldLogs.clear();
}

// The open log at path, opened for appending when it is not held yet;
// -1 when it cannot be opened.
int heldLog(const std::string& path)
{
    auto found = gHeldLogs.find(path);
    if (found != gHeldLogs.end()) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && st.st_dev == found->second.device && st.st_ino == found->second.inode)
            return found->second.fd;
        closeHeldLog(path);
    }
    // Logs of directories left behind (the log directory moved) are let go.
    if (gHeldLogs.size() >= kHeldLogsMax) closeHeldLogs();
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return -1;
    }
    gHeldLogs[path] = HeldLog{fd, st.st_dev, st.st_ino};
    return fd;
}

// Appends text to a held log; the file's size after the write, or -1.
long appendToLog(int fd, const std::string& text)
{
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<long>(::lseek(fd, 0, SEEK_END));
}

// Opens a log for appending, three tries 200 µs apart; when the log
// directory cannot be made, the database home takes its place.
int openLogFile(const char* name, std::string& path)
{
    for (int attempt = 0; attempt < kOpenTries; ++attempt) {
        char dir[160];
        kosp::detail::copyFecLogPath(dir, sizeof dir);
        char buf[300];
        std::snprintf(buf, sizeof buf, "%.128s%s.%s", dir, name, "log");
        path = buf;
        if (const int fd = heldLog(path); fd >= 0) return fd;
        char home[160];
        kosp::detail::copyFecHome(home, sizeof home);
        if (dir[0] != 0 && !makeDirectoryPath(dir, 0) && std::strcmp(dir, home) != 0)
            kosp::detail::fallBackLogPathToHome();
        microsleep(kRetryPauseUs);
    }
    return -1;
}

} // namespace

void SetFecName(const char* name)
{
    std::snprintf(gFecName, sizeof gFecName, "%.16s", name ? name : "");
}

int feclogWriteFile(const char* line, const char* name)
{
    if (!gIsRunningAsServer.load(std::memory_order_relaxed)) return 0;
    if (line == nullptr || name == nullptr) return 20;
    if (const int cc = ensureLogSetup(); cc != 0) return cc;
    if (WaitForMutex(hLogMutex, -1) != 0) return 81;
    std::string text = line;
    if (text.empty() || text.back() != '\n') text += '\n';

    int cc = 0;
    if (ringExists()) {
        ringWrite(text.c_str());
        hasLogFileAlarm.store(0, std::memory_order_relaxed);
    } else {
        std::string path;
        const int fd = openLogFile(name, path);
        if (fd < 0) {
            kosp::hooks::setFileErrorAlarm(path.c_str());
            hasLogFileAlarm.store(1, std::memory_order_relaxed);
            cc = 21;
        } else {
            const long size = appendToLog(fd, text);
            hasLogFileAlarm.store(0, std::memory_order_relaxed);
            if (size >= 0 && static_cast<size_t>(size) + text.size() >= rollLimit()) {
                char dir[160];
                kosp::detail::copyFecLogPath(dir, sizeof dir);
                char backup[300];
                std::snprintf(backup, sizeof backup, "%.128s%s.bak", dir, name);
                closeHeldLog(path);
                if (!rollFile(path.c_str(), backup, std::strcmp(name, "error") != 0)) cc = 21;
            }
        }
    }
    ReleaseSystemMutex(hLogMutex);
    return cc;
}

namespace {

// Lines a request thread keeps until its reply has gone out (LogAfterReply).
struct KeptLine {
    int level = 0;
    char text[kLineMax + 1] = {};
};
thread_local int tReplyScopes = 0;
thread_local bool tHasKeptLine = false;
thread_local KeptLine tKeptLine;

// Writes a formatted entry to fec.log (and error.log at its level) and
// echoes it.
int writeEntry(int level, char* line, size_t size)
{
    int cc = feclogWriteFile(line, "fec");
    // error.log whatever became of fec.log: a full or unwritable fec.log
    // must not hide the errors as well. The memory ring stands for both
    // files and holds the line once.
    if (level >= gErrorLogLevel.load(std::memory_order_relaxed) && !nofeclog.load(std::memory_order_relaxed) &&
        !ringExists()) {
        const int errorCc = feclogWriteFile(line, "error");
        if (cc == 0) cc = errorCc;
    }
    if (cc != 0) std::snprintf(line, size, "cannot log entry : %s", cc2str(cc));
    echoLine(line);
    return cc;
}

void writeKeptLine()
{
    if (!tHasKeptLine) return;
    tHasKeptLine = false;
    writeEntry(tKeptLine.level, tKeptLine.text, sizeof tKeptLine.text);
}

// feclogEx with its arguments as a list: the text is formatted once, and
// only in a process that writes it. A line that may wait for the reply is
// kept while the thread is in a LogAfterReply scope.
int feclogList(int level, const char* format, va_list args, bool afterReply = false)
{
    if (!gIsRunningAsServer.load(std::memory_order_relaxed)) return 0;
    // The thread's kept line goes first: the log keeps the thread's order.
    writeKeptLine();
    const bool keep = afterReply && tReplyScopes > 0;
    char buffer[kLineMax + 1];
    char* line = keep ? tKeptLine.text : buffer;
    if (level < 0 || level >= numLogLevels || format == nullptr) {
        std::snprintf(buffer, sizeof buffer, "cannot log entry : %s", cc2str(20));
        echoLine(buffer);
        return 20;
    }
    char message[kMessageMax + 1];
    formatMessage(message, sizeof message, format, args);
    sanitizeLogText(message);
    char when[64];
    GetDataTimeStringEx(0, when, makeDataTimeStamp());
    const size_t len = std::strlen(message);
    std::snprintf(line, kLineMax + 1, "%s[%.16s][%s] %s%s", when, gFecName, logLevel2str(level), message,
                  (len > 0 && message[len - 1] == '\n') ? "" : "\n");
    if (keep) {
        tKeptLine.level = level;
        tHasKeptLine = true;
        return 0;
    }
    return writeEntry(level, line, kLineMax + 1);
}

} // namespace

int feclogEx(int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int cc = feclogList(level, format, args);
    va_end(args);
    return cc;
}

int debugEchoSwitch() { return tEcho != kNoThreadEcho ? tEcho : sendToDbg.load(std::memory_order_relaxed); }

LogEchoOnThread::LogEchoOnThread(int echo) : saved_(tEcho) { tEcho = echo; }

LogEchoOnThread::~LogEchoOnThread() { tEcho = saved_; }

LogAfterReply::LogAfterReply() { ++tReplyScopes; }

LogAfterReply::~LogAfterReply()
{
    if (--tReplyScopes == 0) writeKeptLine();
}

int feclogAfterReply(const char* format, ...)
{
    if (format == nullptr) return 20;
    va_list args;
    va_start(args, format);
    const int cc = feclogList(kLogInfo, format, args, true);
    va_end(args);
    return cc;
}

int feclog(const char* format, ...)
{
    if (format == nullptr) return 20;
    va_list args;
    va_start(args, format);
    const int cc = feclogList(kLogInfo, format, args);
    va_end(args);
    return cc;
}

namespace {
int debugLine(bool prompt, const char* format, va_list args)
{
    if (format == nullptr) return 20;
    if (!debugListened()) return 0;
    char text[kMessageMax + 1];
    formatMessage(text, sizeof text, format, args);
    // Debug text goes to the debug file and to terminals: one line of
    // plain text, whatever names from the wire it holds.
    sanitizeLogText(text, true);
    const size_t len = std::strlen(format);
    return debugOutput(text, len > 0 && format[len - 1] == '\n', prompt);
}
} // namespace

int dbglog(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int cc = debugLine(true, format, args);
    va_end(args);
    return cc;
}

int dbglogLast(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int cc = debugLine(false, format, args);
    va_end(args);
    return cc;
}

int srvlog(const char* file, const char* name, const char* format, ...)
{
    if (file == nullptr || format == nullptr) return 20;
    if (!gIsRunningAsServer.load(std::memory_order_relaxed)) return 0;
    if (const int cc = ensureLogSetup(); cc != 0) return cc;
    if (WaitForMutex(hLogMutex, -1) != 0) return 81;
    char text[768];
    va_list args;
    va_start(args, format);
    formatMessage(text, sizeof text, format, args);
    va_end(args);
    sanitizeLogText(text);
    char when[64];
    GetDataTimeStringEx(0, when, makeDataTimeStamp());
    std::string line = std::string(when).substr(0, 64) + "[" + std::string(name ? name : "Logger").substr(0, 32) +
                       "] " + text + "\n";

    std::string path;
    if (std::strchr(file, '/') != nullptr) {
        path = std::string(file).substr(0, 96);
    } else {
        char dir[160];
        kosp::detail::copyFecLogPath(dir, sizeof dir);
        path = std::string(dir).substr(0, 128) + std::string(file).substr(0, 96);
    }
    const size_t slash = path.rfind('/');
    if (path.find('.', slash == std::string::npos ? 0 : slash + 1) == std::string::npos) path += ".log";

    int cc = 0;
    const int fd = heldLog(path);
    if (fd < 0) {
        cc = 21;
        kosp::hooks::setFileErrorAlarm(path.c_str());
        hasLogFileAlarm.store(1, std::memory_order_relaxed);
        char failure[64];
        std::snprintf(failure, sizeof failure, "cannot log entry : %s", cc2str(cc));
        line = failure;
    } else {
        const long size = appendToLog(fd, line);
        hasLogFileAlarm.store(0, std::memory_order_relaxed);
        if (size >= 0 && static_cast<size_t>(size) + line.size() >= rollLimit()) {
            const std::string backup = path.substr(0, 132) + ".bak";
            closeHeldLog(path);
            if (!rollFile(path.c_str(), backup.c_str(), true)) cc = 21;
        }
    }
    ReleaseSystemMutex(hLogMutex);
    // At a debug level the named log's line goes to the debug output
    // whatever the echo settings of the log entries say.
    if (kospDebug.load(std::memory_order_relaxed) != 0 && debugListened())
        debugOutput(line.c_str(), !line.empty() && line.back() == '\n');
    return cc;
}

namespace {
char gHistoryLogName[80] = "";
} // namespace

int AppendHistoryLog(const char* format, ...)
{
    if (format == nullptr) return 20;
    char text[kMessageMax + 1];
    va_list args;
    va_start(args, format);
    formatMessage(text, sizeof text, format, args);
    va_end(args);

    InitSystemMutexSet();
    if (WaitForMutex(hLogMutex, -1) != 0) return 81;
    if (gHistoryLogName[0] == 0) std::snprintf(gHistoryLogName, sizeof gHistoryLogName, "%s.log", gFecName);
    int cc = 0;
    FILE* f = std::fopen(gHistoryLogName, "a");
    if (f == nullptr) {
        cc = 21;
        dbglog("LOG: fopen : %s", std::strerror(errno));
        dbglog("AppendHistoryLog : %s", cc2str(cc));
        ReleaseSystemMutex(hLogMutex);
        return cc;
    }
    char when[64];
    GetDataTimeStringEx(0, when, makeDataTimeStamp());
    std::fprintf(f, "%s[%.16s] %s\n", when, gFecName, text);
    const long size = std::ftell(f);
    std::fclose(f);

    const int depth = fecLogFileDepth.load(std::memory_order_relaxed);
    if (size > static_cast<long>(depth) * kRollBytesPerDepth) {
        // Drop the oldest `depth` lines at once.
        std::string bak = gHistoryLogName;
        if (bak.size() >= 3) bak.replace(bak.size() - 3, 3, "BAK");
        // A log that cannot be moved aside stays as it is: creating it
        // anew would empty it with nothing to copy back.
        const bool moved = std::rename(gHistoryLogName, bak.c_str()) == 0;
        FILE* out = moved ? std::fopen(gHistoryLogName, "w") : nullptr;
        FILE* in = moved ? std::fopen(bak.c_str(), "r") : nullptr;
        if (out == nullptr) {
            cc = 21;
        } else if (in == nullptr) {
            cc = 42;
        } else {
            char line[256];
            int n = 0;
            while (csvGetLine(line, sizeof line, in) != nullptr) {
                if (++n <= depth) continue;
                std::fputs(line, out);
                const size_t len = std::strlen(line);
                if (len > 0 && line[len - 1] != '\n') std::fputc('\n', out);
            }
        }
        if (in) std::fclose(in);
        if (out) std::fclose(out);
        if (cc == 0) std::remove(bak.c_str());
        else dbglog("AppendHistoryLog : %s", cc2str(cc));
    }
    ReleaseSystemMutex(hLogMutex);
    return cc;
}

int allocFeclogRing()
{
    std::lock_guard<std::mutex> lock(gRingLock);
    if (vFeclogBuffer != nullptr) return 0;
    const size_t size = static_cast<size_t>(GetFeclogDepth()) * kRingBytesPerDepth;
    vFeclogBuffer = static_cast<char*>(std::calloc(size, 1));
    if (vFeclogBuffer == nullptr) return 60;
    vFeclogBufferSize = size;
    vFeclogBufferPos = 0;
    return 0;
}

void freeFeclogRing()
{
    std::lock_guard<std::mutex> lock(gRingLock);
    std::free(vFeclogBuffer);
    vFeclogBuffer = nullptr;
    vFeclogBufferSize = 0;
    vFeclogBufferPos = 0;
}

int vfeclog(const char* text)
{
    ringWrite(text);
    return 0;
}

int readFecLog(char* buffer, int length)
{
    if (ringRead(buffer, length)) return 0;
    return readFecLogFile("fec.log", buffer, length);
}

int readvFecLog(char* buffer, int length)
{
    if (!ringRead(buffer, length) && buffer != nullptr && length > 0) buffer[0] = 0;
    return 0;
}

namespace {
bool gClsLogUnknown = false;
std::mutex gClsLogLock;

} // namespace

int clslog(const char* context, const char* tag, const char* logger, int priority, int status,
           const char* format, ...)
{
    char text[kMessageMax + 1] = "";
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        formatMessage(text, sizeof text, format, args);
        va_end(args);
    }
    feclog("%s", text);
    {
        std::lock_guard<std::mutex> lock(gClsLogLock);
        if (gClsLogUnknown) return 55;
    }
    kosp::ClsLogRecord record{};
    fillText(record.context, sizeof record.context, context ? context : kosp::hooks::deviceContext());
    fillText(record.tag, sizeof record.tag, tag ? tag : "UNKNOWN");
    fillText(record.logger, sizeof record.logger, logger ? logger : GetSystemUserName());
    fillText(record.text, sizeof record.text, text);
    record.priority = priority;
    record.status = status;
    record.timeSent = makeDataTimeStamp();
    record.timeLogged = 0;
    const int rc = kosp::hooks::clsLogSend(&record);
    if (rc < 0) {
        dbglog("clslog : %s", cc2str(-rc));
        std::lock_guard<std::mutex> lock(gClsLogLock);
        gClsLogUnknown = true;
        return -rc;
    }
    return 0;
}

void cbClsLog(int, int cc)
{
    if (cc != 0) feclogEx(kLogError, "clslog missed entry: %s", cc2str(cc));
}

int openFecLog()
{
    char dir[160];
    kosp::detail::copyFecLogPath(dir, sizeof dir);
    if (dir[0] != 0 && !makeDirectoryPath(dir, 1)) {
        kosp::detail::fallBackLogPathToHome();
        kosp::detail::copyFecLogPath(dir, sizeof dir);
    }
    char path[300];
    std::snprintf(path, sizeof path, "%.128s%s", dir, "fec.log");
    for (int attempt = 0; attempt < kOpenTries; ++attempt) {
        const int fd = ::open(path, O_RDWR | O_APPEND | O_CLOEXEC);
        if (fd >= 0) return fd;
        microsleep(kRetryPauseUs);
    }
    return -1;
}

namespace {
// A log file name placed in the log directory unless absolute, cut to
// `limit` characters (none: the whole path, so that a log directory of the
// full 128 characters still finds its logs).
std::string placeLogName(const char* name, size_t limit = 127)
{
    if (isAbsolutePath(name)) return std::string(name).substr(0, limit);
    char dir[160];
    kosp::detail::copyFecLogPath(dir, sizeof dir);
    return (std::string(dir) + name).substr(0, limit);
}
} // namespace

int getFecLogFileLength(const char* name, int32_t* modified)
{
    if (name == nullptr) return -21;
    struct stat st{};
    if (::stat(placeLogName(name).c_str(), &st) != 0) return -21;
    if (modified) *modified = static_cast<int32_t>(st.st_mtime);
    return static_cast<int>(st.st_size);
}

int scanFecLogFiles(const char* directory, const char* prefix, void* list, int format, int* capacity, int first)
{
    if (list == nullptr || capacity == nullptr || *capacity == 0) return 20;
    if (format != 548 && format != 549) return 2;
    std::string dir = directory && directory[0] ? directory : "./";
    if (dir.back() != '/') dir += '/';
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return 42;
    static constexpr const char* kKinds[] = {".log", ".txt", ".ini", ".dat", ".cfg", ".csv"};
    static constexpr const char* tmptok[] = {"#", "~", "lck", "tmp", "swp"};
    const size_t stride = format == 549 ? 68 : 64;
    auto* out = static_cast<char*>(list);
    int index = std::max(first, 0);
    int seen = 0;
    while (dirent* e = ::readdir(d)) {
        if (++seen > 101) break;
        const char* n = e->d_name;
        if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) continue;
        std::string lower = n;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        bool kind = false;
        for (const char* k : kKinds) kind = kind || lower.find(k) != std::string::npos;
        bool temporary = false;
        for (const char* t : tmptok) {
            const size_t tl = std::strlen(t);
            temporary = temporary || (lower.size() >= tl && lower.compare(lower.size() - tl, tl, t) == 0);
        }
        if (!kind || temporary) continue;
        if (index >= *capacity) break;
        char* slot = out + static_cast<size_t>(index) * stride;
        std::memset(slot, 0, stride);
        const std::string shown =
            (prefix && prefix[0] && std::strlen(prefix) + std::strlen(n) <= 63) ? std::string(prefix, strnlen(prefix, 48)) + n
                                                                               : n;
        std::memcpy(slot, shown.data(), std::min<size_t>(shown.size(), 63));
        if (format == 549) {
            struct stat st{};
            const int32_t size = ::stat((dir + n).c_str(), &st) == 0 ? static_cast<int32_t>(st.st_size) : 0;
            std::memcpy(slot + 64, &size, sizeof size);
        }
        ++index;
    }
    ::closedir(d);
    *capacity = index;
    return 0;
}

namespace {
int twoDigits(const char* line, size_t len, size_t at)
{
    if (at + 2 > len) return 0;
    int v = 0;
    for (size_t i = at; i < at + 2; ++i)
        v = v * 10 + ((line[i] >= '0' && line[i] <= '9') ? line[i] - '0' : 0);
    return v;
}
} // namespace

double getTimeStampFromLogEntry(const char* line)
{
    if (line == nullptr) return 0;
    const size_t len = strnlen(line, 64);
    tm cal{};
    cal.tm_mday = twoDigits(line, len, 0);
    cal.tm_mon = twoDigits(line, len, 3) - 1;
    cal.tm_year = 100 + twoDigits(line, len, 6);
    cal.tm_hour = twoDigits(line, len, 9);
    cal.tm_min = twoDigits(line, len, 12);
    cal.tm_sec = twoDigits(line, len, 15);
    cal.tm_isdst = (len >= 25 && std::strncmp(line + 22, ltzname[1], 3) == 0) ? 1 : 0;
    return static_cast<double>(mktime(&cal));
}

long findLogFileEntry(void* file, long offset, double time)
{
    auto* f = static_cast<FILE*>(file);
    if (f == nullptr || std::fseek(f, offset, SEEK_SET) != 0) return offset;
    char line[256];
    long at = std::ftell(f);
    while (csvGetLine(line, sizeof line, f) != nullptr) {
        if (getTimeStampFromLogEntry(line) > time) return at;
        at = std::ftell(f);
    }
    return at;
}

namespace {
// Copies the lines of f from `from` whose time is not later than stop;
// sets stopReached at the first later line. False when the buffer is full.
bool copyLines(FILE* f, long from, double stop, char* buffer, size_t& used, size_t size, bool& stopReached)
{
    if (std::fseek(f, from, SEEK_SET) != 0) return true;
    char line[256];
    while (csvGetLine(line, sizeof line, f) != nullptr) {
        if (getTimeStampFromLogEntry(line) > stop) {
            stopReached = true;
            return true;
        }
        const size_t len = std::strlen(line);
        if (used + len + 1 > size) return false;
        std::memcpy(buffer + used, line, len);
        used += len;
        buffer[used] = 0;
    }
    return true;
}
} // namespace

int readFecLogFileEx(const char* name, char* buffer, double start, double stop, int size)
{
    if (nofeclog.load(std::memory_order_relaxed)) return 0;
    if (name == nullptr) return 42;
    if (buffer == nullptr || size <= 0) return 20;
    if (stop <= start) stop = static_cast<double>(time(nullptr));
    buffer[0] = 0;
    const std::string path = placeLogName(name, std::string::npos);
    size_t used = 0;
    bool stopReached = false;
    bool room = true;

    FILE* f = std::fopen(path.c_str(), "r");
    bool readRolled = f == nullptr;
    if (f != nullptr) {
        char line[256];
        if (csvGetLine(line, sizeof line, f) != nullptr && getTimeStampFromLogEntry(line) > start) readRolled = true;
    }
    if (readRolled) {
        // The rolled file is named by the log's own name, cut at ".log":
        // neither the directory's length nor a ".log" in it (srv.logs/)
        // decides it.
        const size_t slash = path.rfind('/');
        const size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
        std::string rolled = path.substr(nameAt);
        rolled.resize(std::min(rolled.find(".log"), rolled.size()));
        rolled = path.substr(0, nameAt) + (rolled + ".bak").substr(0, 95);
        if (FILE* b = std::fopen(rolled.c_str(), "r")) {
            room = copyLines(b, findLogFileEntry(b, 0, start), stop, buffer, used, static_cast<size_t>(size),
                             stopReached);
            std::fclose(b);
        }
    }
    if (f != nullptr) {
        if (room && !stopReached)
            copyLines(f, readRolled ? 0 : findLogFileEntry(f, 0, start), stop, buffer, used,
                      static_cast<size_t>(size), stopReached);
        std::fclose(f);
    }
    if (used == 0) {
        dbglog("%s : %s", path.c_str(), cc2str(42));
        return 42;
    }
    return 0;
}

namespace kosp::detail {

void setDebugFilters(const char* include, const char* exclude)
{
    InitSystemMutexSet();
    WaitForMutex(hLogMutex, -1);
    std::snprintf(gIncludeFilter, sizeof gIncludeFilter, "%s", include ? include : "");
    std::snprintf(gExcludeFilter, sizeof gExcludeFilter, "%s", exclude ? exclude : "");
    ReleaseSystemMutex(hLogMutex);
}

std::string debugIncludeFilter()
{
    InitSystemMutexSet();
    WaitForMutex(hLogMutex, -1);
    std::string f = gIncludeFilter;
    ReleaseSystemMutex(hLogMutex);
    return f;
}

std::string debugExcludeFilter()
{
    InitSystemMutexSet();
    WaitForMutex(hLogMutex, -1);
    std::string f = gExcludeFilter;
    ReleaseSystemMutex(hLogMutex);
    return f;
}

void setDebugFile(void* file)
{
    InitSystemMutexSet();
    WaitForMutex(hLogMutex, -1);
    gDebugFile = static_cast<FILE*>(file);
    gDebugFileSet.store(file != nullptr);
    ReleaseSystemMutex(hLogMutex);
}

void resetLogs()
{
    gErrorLogLevel.store(kLogWarn);
    nofeclog.store(0);
    SetFecName("*unknown*");
    sendToDbg.store(0);
    gSufferInSilence.store(0);
    errorDebug.store(0);
    kospDebug.store(0);
    hasLogFileAlarm.store(0);
    fecLogFileDepth.store(500);
    gLogSetupDone.store(0);
    freeFeclogRing();
    gIncludeFilter[0] = 0;
    gExcludeFilter[0] = 0;
    gDebugFile = nullptr;
    gDebugFileSet.store(false);
    gHistoryLogName[0] = 0;
    gClsLogUnknown = false;
    closeHeldLogs();
}

} // namespace kosp::detail
