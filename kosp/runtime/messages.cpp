#include "kosp/runtime/messages.h"

#include "kosp/runtime/errors.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/paths.h"
#include "kosp/runtime/runtime_reset.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/text_utils.h"
#include "kosp/runtime/timestamps.h"

#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

constexpr size_t kTextMax = 127;

// The table and its write position, under a lock of their own so that a
// reader never sees an entry half written.
std::mutex gMsgLock;
MsgTblEntry MsgTbl[kMsgTblSize];
int gMsgTblPtr = 0;

// The newest entry's message as it was entered, whole (an entry keeps only
// 127 characters, fewer when a repeat count follows), how often it came in
// a row and the time of day it came first. A message equal to it is counted
// on that entry: a long message repeated is counted too, and a message that
// only begins like it is not.
struct NewestMessage {
    bool valid = false;
    char text[256];
    long count = 0;
    char since[16];
};
NewestMessage gNewest;

int newestIndex(int i) { return (gMsgTblPtr + kMsgTblSize - 1 - i) % kMsgTblSize; }

// The text of the newest entry for its count'th arrival (count >= 2): the
// message, cut so that " -#%4d times since hh:mm:ss" fits behind it.
void repeatText(const NewestMessage& newest, char* out)
{
    // " -#%4ld times since %.8s", built by hand: a message entered on every
    // call is counted on every call.
    char suffix[64] = " -#";
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, newest.count);
    const size_t width = ec == std::errc() ? static_cast<size_t>(end - digits) : 0;
    size_t suffixLen = 3;
    for (size_t pad = width; pad < 4; ++pad) suffix[suffixLen++] = ' ';
    std::memcpy(suffix + suffixLen, digits, width);
    suffixLen += width;
    constexpr char kSince[] = " times since ";
    std::memcpy(suffix + suffixLen, kSince, sizeof kSince - 1);
    suffixLen += sizeof kSince - 1;
    const size_t sinceLen = strnlen(newest.since, 8);
    std::memcpy(suffix + suffixLen, newest.since, sinceLen);
    suffixLen += sinceLen;
    const size_t keep = std::min(strnlen(newest.text, kTextMax), suffixLen < kTextMax ? kTextMax - suffixLen : 0);
    std::memcpy(out, newest.text, keep);
    std::memcpy(out + keep, suffix, std::min(suffixLen, kTextMax - keep));
    out[std::min(keep + suffixLen, kTextMax)] = 0;
}

// A message's format and the argument values it shows, in enough detail
// that two equal prints always format to the same text. A caller that
// enters the same message again (each synchronous call enters one) is
// then given the text it had last time, without formatting it anew.
struct MessagePrint {
    static constexpr size_t kMax = 640;
    size_t size = 0;
    unsigned char bytes[kMax];

    bool add(const void* data, size_t n)
    {
        if (n > kMax - size) return false;
        std::memcpy(bytes + size, data, n);
        size += n;
        return true;
    }
    template <typename T>
    bool addValue(T value)
    {
        return add(&value, sizeof value);
    }
    bool operator==(const MessagePrint& o) const { return size == o.size && std::memcmp(bytes, o.bytes, size) == 0; }
};

// Takes the print of format and its arguments; false for a conversion
// whose text depends on more than the values (errno, the locale's digit
// grouping, wide texts, long doubles, positional arguments): such a
// message is formatted every time.
bool takePrint(const char* format, va_list args, MessagePrint& print)
{
    if (!print.add(format, std::strlen(format) + 1)) return false;
    for (const char* f = std::strchr(format, '%'); f != nullptr; f = std::strchr(f + 1, '%')) {
        ++f;
        if (*f == '%') continue;
        while (*f != 0 && std::strchr("-+ #0", *f) != nullptr) ++f;
        if (*f == '*') {
            if (!print.addValue(va_arg(args, int))) return false;
            ++f;
        } else {
            while (*f >= '0' && *f <= '9') ++f;
            if (*f == '$') return false;
        }
        // A text shows at most its precision, and a message at most 255
        // characters: more of a text never changes the message.
        size_t textLimit = 255;
        if (*f == '.') {
            ++f;
            if (*f == '*') {
                const int precision = va_arg(args, int);
                if (!print.addValue(precision)) return false;
                if (precision >= 0) textLimit = std::min<size_t>(textLimit, static_cast<size_t>(precision));
                ++f;
            } else {
                size_t precision = 0;
                while (*f >= '0' && *f <= '9') precision = std::min<size_t>(precision * 10 + static_cast<size_t>(*f++ - '0'), 100000);
                textLimit = std::min(textLimit, precision);
            }
        }
        int longs = 0;
        bool sized = false;
        for (;; ++f) {
            if (*f == 'l') ++longs;
            else if (*f == 'h') continue;
            else if (*f == 'z' || *f == 'j' || *f == 't' || *f == 'q') sized = true;
            else break;
        }
        switch (*f) {
        case 'd': case 'i': case 'o': case 'u': case 'x': case 'X': case 'c':
            if (*f == 'c' && longs > 0) return false;
            if (longs >= 2 || sized) {
                if (!print.addValue(va_arg(args, long long))) return false;
            } else if (longs == 1) {
                if (!print.addValue(va_arg(args, long))) return false;
            } else if (!print.addValue(va_arg(args, int))) {
                return false;
            }
            break;
        case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
            if (!print.addValue(va_arg(args, double))) return false;
            break;
        case 'p':
            if (!print.addValue(va_arg(args, void*))) return false;
            break;
        case 's': {
            if (longs > 0) return false;
            const char* text = va_arg(args, const char*);
            if (text == nullptr) {
                if (!print.addValue(static_cast<unsigned char>(1))) return false;
                break;
            }
            const size_t n = strnlen(text, textLimit);
            if (!print.addValue(static_cast<unsigned char>(0)) || !print.addValue(n) || !print.add(text, n))
                return false;
            break;
        }
        default:
            return false;
        }
    }
    return true;
}

// The calling thread's last message: its print and the text it formatted.
struct LastMessage {
    bool valid = false;
    MessagePrint print;
    char text[256];
};
thread_local LastMessage tLastMessage;

// Formats a message into text (256 characters), or takes the text of the
// thread's last message when its print is the same.
void messageText(char* text, const char* format, va_list args)
{
    MessagePrint print;
    va_list walk;
    va_copy(walk, args);
    const bool printed = takePrint(format, walk, print);
    va_end(walk);
    LastMessage& last = tLastMessage;
    if (printed && last.valid && last.print == print) {
        std::memcpy(text, last.text, sizeof last.text);
        return;
    }
    std::vsnprintf(text, 256, format, args);
    last.valid = printed;
    if (printed) {
        last.print = print;
        std::memcpy(last.text, text, sizeof last.text);
    }
}

} // namespace

int msglog(int code, const char* format, ...)
{
    char text[256] = "";
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        messageText(text, format, args);
        va_end(args);
    }
    // One message, one line: a peer's name in it must not add lines to
    // messages.log, the listings or the debug output.
    sanitizeLogText(text);
    {
        std::lock_guard<std::mutex> lock(gMsgLock);
        const int prev = (gMsgTblPtr + kMsgTblSize - 1) % kMsgTblSize;
        char entryText[kTextMax + 1];
        if (gNewest.valid && MsgTbl[prev].time != 0 && std::strcmp(gNewest.text, text) == 0) {
            if (++gNewest.count == 2) {
                const auto seconds = static_cast<time_t>(MsgTbl[prev].time);
                tm cal{};
                localtime_r(&seconds, &cal);
                std::snprintf(gNewest.since, sizeof gNewest.since, "%02d:%02d:%02d", cal.tm_hour, cal.tm_min,
                              cal.tm_sec);
            }
            repeatText(gNewest, entryText);
            gMsgTblPtr = prev;
        } else {
            std::memcpy(gNewest.text, text, sizeof gNewest.text);
            gNewest.count = 1;
            gNewest.valid = true;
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
    const int s = debugEchoSwitch();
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
    gNewest.valid = false;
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
