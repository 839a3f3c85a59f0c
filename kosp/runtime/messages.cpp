#include "kosp/runtime/messages.h"

#include "kosp/runtime/errors.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/paths.h"
#include "kosp/runtime/runtime_reset.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/timestamps.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

constexpr const char kRepeatMark[] = " -#";
constexpr size_t kTextMax = 127;

// The table and its write position, under a lock of their own so that a
// reader never sees an entry half written.
std::mutex gMsgLock;
MsgTblEntry MsgTbl[kMsgTblSize];
int gMsgTblPtr = 0;

int newestIndex(int i) { return (gMsgTblPtr + kMsgTblSize - 1 - i) % kMsgTblSize; }

// Builds the text of a repeat of `previous` into out.
void repeatText(const MsgTblEntry& previous, const char* text, char* out)
{
    char suffix[64];
    if (const char* mark = std::strstr(previous.text, kRepeatMark)) {
        const char* countText = mark + std::strlen(kRepeatMark);
        char* rest = nullptr;
        const long count = std::strtol(countText, &rest, 10);
        std::snprintf(suffix, sizeof suffix, "%s%4ld%.40s", kRepeatMark, count + 1, rest ? rest : "");
    } else {
        const auto seconds = static_cast<time_t>(previous.time);
        tm cal{};
        localtime_r(&seconds, &cal);
        char clock[16];
        std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", cal.tm_hour, cal.tm_min, cal.tm_sec);
        std::snprintf(suffix, sizeof suffix, "%s   2 times since %.8s", kRepeatMark, clock);
    }
    const size_t suffixLen = std::strlen(suffix);
    const size_t keep = suffixLen < kTextMax ? kTextMax - suffixLen : 0;
    std::snprintf(out, kTextMax + 1, "%.*s%s", static_cast<int>(keep), text, suffix);
}

bool repeatsPrevious(const MsgTblEntry& previous, const char* text)
{
    if (previous.time == 0) return false;
    const char* mark = std::strstr(previous.text, kRepeatMark);
    const size_t baseLen = mark ? static_cast<size_t>(mark - previous.text) : strnlen(previous.text, kTextMax);
    return strnlen(text, kTextMax) == baseLen && std::strncmp(previous.text, text, baseLen) == 0;
}

} // namespace

int msglog(int code, const char* format, ...)
{
    char text[256] = "";
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
    }
    {
        std::lock_guard<std::mutex> lock(gMsgLock);
        const int prev = (gMsgTblPtr + kMsgTblSize - 1) % kMsgTblSize;
        char entryText[kTextMax + 1];
        if (repeatsPrevious(MsgTbl[prev], text)) {
            repeatText(MsgTbl[prev], text, entryText);
            gMsgTblPtr = prev;
        } else {
            const size_t n = strnlen(text, kTextMax);
            std::memcpy(entryText, text, n);
            entryText[n] = 0;
        }
        MsgTblEntry& e = MsgTbl[gMsgTblPtr];
        e.time = makeDataTimeStamp();
        e.code = code;
        std::memset(e.text, 0, sizeof e.text);
        std::memcpy(e.text, entryText, std::strlen(entryText));
        gMsgTblPtr = (gMsgTblPtr + 1) % kMsgTblSize;
    }
    const int s = sendToDbg.load(std::memory_order_relaxed);
    if (s >= 0 && ((errorDebug.load(std::memory_order_relaxed) && code != 0) ||
                   kospDebug.load(std::memory_order_relaxed) != 0 || s != 0))
        dbglog("%s", text);
    return 0;
}

int ClearMsgTable()
{
    std::lock_guard<std::mutex> lock(gMsgLock);
    std::memset(MsgTbl, 0, sizeof MsgTbl);
    gMsgTblPtr = 0;
    return 0;
}

int GetMsgTable(MsgTblEntry* entries, int* count)
{
    if (count == nullptr || *count < 1) return 20;
    if (*count > kMsgTblSize) *count = kMsgTblSize;
    if (entries == nullptr) return 20;
    std::lock_guard<std::mutex> lock(gMsgLock);
    int copied = 0;
    for (; copied < *count; ++copied) {
        const MsgTblEntry& e = MsgTbl[newestIndex(copied)];
        // Stop where the caller's array already holds this entry: passing
        // the previous result again yields only what is new.
        if (e.time == 0 || entries[copied].time == e.time) break;
        entries[copied] = e;
    }
    *count = copied;
    return 0;
}

int GetMessageList(char* buffer, int size)
{
    if (buffer == nullptr || size < 256) return 20;
    buffer[0] = 0;
    std::lock_guard<std::mutex> lock(gMsgLock);
    size_t length = 0;
    for (int i = 0; i < kMsgTblSize; ++i) {
        const MsgTblEntry& e = MsgTbl[newestIndex(i)];
        if (e.time == 0) break;
        char when[64];
        GetDataTimeStringEx(0, when, e.time);
        const int n = std::snprintf(buffer + length, static_cast<size_t>(size) - length, "%s [%s] %.128s\n", when,
                                    e.code != 0 ? "WARN" : "INFO", e.text);
        if (n > 0) length = std::min(length + static_cast<size_t>(n), static_cast<size_t>(size) - 1);
        if (length > static_cast<size_t>(size) - 256) break;
    }
    return 0;
}

int dumpMsgTableToFile()
{
    if (!gIsRunningAsServer.load(std::memory_order_relaxed)) return 0;
    InitSystemMutexSet();
    if (const int rc = WaitForMutex(hLogMutex, -1); rc != 0) return 81;
    char dir[160];
    kosp::detail::copyFecLogPath(dir, sizeof dir);
    char path[300];
    std::snprintf(path, sizeof path, "%.128s%s", dir, "messages.log");
    FILE* f = std::fopen(path, "w");
    if (f == nullptr) {
        ReleaseSystemMutex(hLogMutex);
        return 21;
    }
    std::fprintf(f, "System Messages: last %d message table entries (recent at top)\n", kMsgTblSize);
    {
        std::lock_guard<std::mutex> lock(gMsgLock);
        for (int i = 0; i < kMsgTblSize; ++i) {
            const MsgTblEntry& e = MsgTbl[newestIndex(i)];
            if (e.time == 0) break;
            char when[64];
            GetDataTimeStringEx(0, when, e.time);
            char line[512];
            std::snprintf(line, sizeof line, "%s [%.32s] %.128s", when, e.code != 0 ? cc2str(e.code) : "normal",
                          e.text);
            std::fprintf(f, "%.192s\n", line);
        }
    }
    const int cc = std::fclose(f) == 0 ? 0 : 21;
    ReleaseSystemMutex(hLogMutex);
    return cc;
}

namespace kosp::detail {
void resetMessages() { ClearMsgTable(); }
} // namespace kosp::detail
