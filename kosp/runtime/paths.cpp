#include "kosp/runtime/paths.h"

#include "kosp/runtime/errors.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/runtime_reset.h"
#include "kosp/runtime/settings.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kPathMax = 128;

// Written by configuration calls, read by every log writer: copies are taken
// under this lock. The buffers themselves never move.
std::mutex gPathLock;
char gFeclogPath[kPathMax + 2] = "";
char fecDbPath[kPathMax + 2] = "";
bool gFeclogPathEstablished = false;
bool gFecHomeEstablished = false;

// Copies at most max characters of path and appends "/" when missing; an
// empty path stays empty.
void storeDirectory(char* out, const char* path, size_t max)
{
    size_t len = std::min(std::strlen(path), max);
    std::memcpy(out, path, len);
    if (len > 0 && out[len - 1] != '/') out[len++] = '/';
    out[len] = 0;
}

// A file name placed in the log directory unless absolute; false when the
// path takes more than 127 characters.
bool placeInLogPath(const char* name, char* out, size_t size)
{
    const size_t limit = std::min<size_t>(size, 128);
    if (isAbsolutePath(name)) return std::snprintf(out, limit, "%s", name) < static_cast<int>(limit);
    char dir[kPathMax + 2];
    kosp::detail::copyFecLogPath(dir, sizeof dir);
    // A path cut short would name another file: refused instead.
    return std::snprintf(out, limit, "%s%s", dir, name) < static_cast<int>(limit);
}

// How a reader opens its file: by name, or (for a path a caller checked)
// without following any link and only when it is a regular file.
enum class Open { byName, checked };

// A file opened for reading by descriptor: a log is read with a handful of
// system calls (a stream would seek and re-read its tail). The status is
// taken once, by the check of a checked opening or by the first length
// asked.
struct ReadFile {
    int fd = -1;
    struct stat st{};
    bool stated = false;
    explicit ReadFile(const char* path, Open how = Open::byName)
    {
        if (how == Open::byName) {
            fd = ::open(path, O_RDONLY | O_CLOEXEC);
            return;
        }
        fd = openWithoutLinks(path, O_RDONLY);
        if (fd < 0) return;
        stated = ::fstat(fd, &st) == 0;
        if (!stated || !S_ISREG(st.st_mode)) {
            ::close(fd);
            fd = -1;
            errno = EACCES;
        }
    }
    ~ReadFile()
    {
        if (fd >= 0) ::close(fd);
    }
    ReadFile(const ReadFile&) = delete;
    ReadFile& operator=(const ReadFile&) = delete;
};

size_t fileLength(ReadFile& f)
{
    if (f.fd < 0) return 0;
    if (!f.stated && ::fstat(f.fd, &f.st) != 0) return 0;
    f.stated = true;
    return f.st.st_size > 0 ? static_cast<size_t>(f.st.st_size) : 0;
}

// Reads the last `want` bytes of f, len bytes long (or all when shorter),
// into out.
size_t readTail(const ReadFile& f, size_t len, char* out, size_t want)
{
    const size_t take = std::min(len, want);
    const off_t first = static_cast<off_t>(len - take);
    size_t got = 0;
    while (got < take) {
        const ssize_t n = ::pread(f.fd, out + got, take - got, first + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    return got;
}

int reportFileError(const char* path, int cc)
{
    dbglog("%s : %s", path, cc2str(cc));
    return cc;
}

// Creates or truncates path and writes data; 0, or 21 (reported).
int writeWholeFile(const char* path, const char* data, int length)
{
    FILE* f = std::fopen(path, "wb");
    if (f == nullptr) return reportFileError(path, 21);
    const size_t n = std::fwrite(data, 1, static_cast<size_t>(length), f);
    const bool ok = std::fclose(f) == 0 && n == static_cast<size_t>(length);
    return ok ? 0 : reportFileError(path, 21);
}

bool isDirectory(const char* path)
{
    struct stat st{};
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

const char* GetFecLogPath() { return gFeclogPath; }

const char* GetFecHome() { return fecDbPath; }

int SetFecLogPath(const char* path)
{
    if (path != nullptr && std::strlen(path) > kPathMax) return 26;
    std::lock_guard<std::mutex> lock(gPathLock);
    storeDirectory(gFeclogPath, path ? path : "", kPathMax);
    gFeclogPathEstablished = true;
    return 0;
}

int SetFecHome(const char* path)
{
    if (kosp::hooks::servicesInitialized() || kosp::hooks::isNameServer()) return 135;
    {
        std::lock_guard<std::mutex> lock(gPathLock);
        storeDirectory(fecDbPath, path ? path : "", kPathMax - 1);
        gFecHomeEstablished = true;
    }
    feclog("set FEC_HOME to %s", fecDbPath);
    return 0;
}

int isAbsolutePath(const char* path)
{
    if (path == nullptr || path[0] == 0 || path[1] == 0) return 0;
    if (path[1] == ':' || path[0] == '/' || path[0] == '\\') return 1;
    return (path[0] == '.' && path[1] == '/') ? 1 : 0;
}

int assertPathDelimiter(char* text, int n)
{
    if (text == nullptr) return 0;
    const int before = static_cast<int>(std::strlen(text));
    const int len = std::min(before, std::max(n, 0));
    // A text whose first n characters end in "/" stays as it is.
    if (len == 0 || text[len - 1] != '/') {
        text[len] = '/';
        text[len + 1] = 0;
    }
    return before;
}

int applyFecLogPath(char* name, int size)
{
    char dir[kPathMax + 2];
    kosp::detail::copyFecLogPath(dir, sizeof dir);
    const int dirLen = static_cast<int>(std::strlen(dir));
    if (name == nullptr) return dirLen;
    const int nameLen = static_cast<int>(std::strlen(name));
    if (nameLen >= 2 && isAbsolutePath(name)) return dirLen;
    if (size < dirLen + nameLen) {
        dbglog("%s + %s too long!", dir, name);
        return dirLen;
    }
    std::string joined = std::string(dirLen ? dir : "./") + name;
    std::snprintf(name, static_cast<size_t>(size), "%s", joined.c_str());
    return dirLen;
}

namespace {

// The log file name (its backup looked for beside it), read from opened
// when given (a checked opening of name), else opened here.
int readLogFile(const char* name, char* buffer, int size, Open how, ReadFile* opened = nullptr)
{
    if (nofeclog.load(std::memory_order_relaxed)) return 0;
    if (name == nullptr) return 42;
    if (size < 2 || buffer == nullptr) return 23;
    char path[256];
    if (!placeInLogPath(name, path, sizeof path)) return 20;
    const size_t room = static_cast<size_t>(size) - 1;
    std::optional<ReadFile> own;
    ReadFile& f = opened != nullptr ? *opened : own.emplace(path, how);
    const size_t length = fileLength(f);
    size_t got = 0;
    if (std::strstr(name, ".log") != nullptr && length < room) {
        // A log that was just rolled reads as the end of its backup followed
        // by the new file.
        char stem[96];
        std::snprintf(stem, sizeof stem, "%.95s", name);
        if (char* dot = std::strstr(stem, ".log")) *dot = 0;
        char bakName[128];
        std::snprintf(bakName, sizeof bakName, "%.96s%s", stem, ".bak");
        char bakPath[256];
        if (placeInLogPath(bakName, bakPath, sizeof bakPath)) {
            ReadFile b(bakPath, how);
            if (b.fd >= 0) got = readTail(b, fileLength(b), buffer, room - length);
        }
    }
    if (f.fd >= 0) got += readTail(f, length, buffer + got, room - got);
    buffer[got] = 0;
    if (got == 0) return reportFileError(path, 42);
    return 0;
}

} // namespace

int readFecLogFile(const char* name, char* buffer, int size) { return readLogFile(name, buffer, size, Open::byName); }

int readCheckedLogFile(const char* path, char* buffer, int size)
{
    if (path == nullptr || path[0] != '/') return 20;
    return readLogFile(path, buffer, size, Open::checked);
}

int readCheckedLogFile(const char* path, char* buffer, int size, int32_t* modified)
{
    if (path == nullptr || path[0] != '/') return 21;
    ReadFile f(path, Open::checked);
    if (f.fd < 0) return 21;
    if (modified != nullptr) *modified = static_cast<int32_t>(f.st.st_mtime);
    return readLogFile(path, buffer, size, Open::checked, &f);
}

int writeFecLogFile(const char* name, const char* data, int length)
{
    if (name == nullptr) return 42;
    if (length <= 0 || data == nullptr) return 23;
    char path[256];
    if (!placeInLogPath(name, path, sizeof path)) return 20;
    // The backup: the name up to the first "." of its file part, then ".bak".
    char bak[256];
    std::snprintf(bak, sizeof bak, "%s", path);
    char* file = std::strrchr(bak, '/');
    file = file ? file + 1 : bak;
    if (char* dot = std::strchr(file, '.')) *dot = 0;
    std::string backup = std::string(bak) + ".bak";
    if (backup.size() > 127) backup.resize(127);
    std::remove(backup.c_str());
    std::rename(path, backup.c_str());
    return writeWholeFile(path, data, length);
}

namespace {

int readFile(const char* name, char* buffer, int* length, Open how)
{
    if (name == nullptr || buffer == nullptr || length == nullptr) return 20;
    char path[256];
    if (!placeInLogPath(name, path, sizeof path)) return 20;
    const ReadFile f(path, how);
    if (f.fd < 0) return 42;
    const size_t want = *length > 0 ? static_cast<size_t>(*length) : 0;
    size_t n = 0;
    while (n < want) {
        const ssize_t got = ::read(f.fd, buffer + n, want - n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        n += static_cast<size_t>(got);
    }
    *length = static_cast<int>(n);
    if (n == 0) return reportFileError(path, 21);
    return 0;
}

} // namespace

int readFecFile(const char* name, char* buffer, int* length) { return readFile(name, buffer, length, Open::byName); }

int readCheckedFile(const char* path, char* buffer, int* length)
{
    if (path == nullptr || path[0] != '/') return 20;
    return readFile(path, buffer, length, Open::checked);
}

int checkedFileLength(const char* path, int32_t* modified)
{
    if (path == nullptr || path[0] != '/') return -21;
    const ReadFile f(path, Open::checked);
    if (f.fd < 0) return -21;
    if (modified != nullptr) *modified = static_cast<int32_t>(f.st.st_mtime);
    return static_cast<int>(f.st.st_size);
}

namespace {

// Whether a path names a step: not "/" alone, and no step is "..".
bool hasOnlyPlainSteps(const char* path)
{
    bool any = false;
    for (const char* at = path; *at != 0;) {
        while (*at == '/') ++at;
        const char* end = at;
        while (*end != 0 && *end != '/') ++end;
        if (end - at == 2 && at[0] == '.' && at[1] == '.') return false;
        any = any || end > at;
        at = end;
    }
    return any;
}

// openat2 refusing every link on the way, in one call; -1 with ENOSYS
// where the kernel (or a filter in front of it) does not know the call.
std::atomic<bool> gNoOpenat2{false};
int openRefusingLinks(const char* path, int flags)
{
    if (gNoOpenat2.load(std::memory_order_relaxed)) {
        errno = ENOSYS;
        return -1;
    }
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
    if (fd < 0 && errno == ENOSYS) gNoOpenat2.store(true, std::memory_order_relaxed);
    return static_cast<int>(fd);
}

} // namespace

int openWithoutLinks(const char* path, int flags)
{
    if (path == nullptr || path[0] != '/' || !hasOnlyPlainSteps(path)) {
        errno = EINVAL;
        return -1;
    }
    // The kernel walks the path once and fails at any link on it. A
    // filter that refuses the call answers EPERM: the walk below decides.
    if (const int fd = openRefusingLinks(path, flags); fd >= 0 || (errno != ENOSYS && errno != EPERM))
        return fd;
    return kosp::detail::openStepByStep(path, flags);
}

namespace kosp::detail {
int openStepByStep(const char* path, int flags)
{
    if (path == nullptr || path[0] != '/' || !hasOnlyPlainSteps(path)) {
        errno = EINVAL;
        return -1;
    }
    // Each step is opened below the one before and never through a link,
    // so the file reached is the one the path names now, wherever links
    // are swapped in meanwhile.
    int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const char* at = path;
    while (dir >= 0) {
        while (*at == '/') ++at;
        const char* end = std::strchr(at, '/');
        const std::string step = end != nullptr ? std::string(at, end) : std::string(at);
        const char* rest = end;
        while (rest != nullptr && *rest == '/') ++rest;
        const bool last = rest == nullptr || *rest == 0;
        const int next = ::openat(dir, step.c_str(),
                                  (last ? flags : O_RDONLY | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC);
        const int saved = errno;
        ::close(dir);
        errno = saved;
        if (last || next < 0) return next;
        dir = next;
        at = rest;
    }
    return -1;
}
} // namespace kosp::detail

int writeFecFile(const char* name, const char* data, int length)
{
    if (name == nullptr) return 42;
    if (length <= 0 || data == nullptr) return 23;
    char path[256];
    if (!placeInLogPath(name, path, sizeof path)) return 20;
    return writeWholeFile(path, data, length);
}

int file_exists(const char* path)
{
    struct stat st{};
    return (path != nullptr && ::stat(path, &st) == 0) ? 1 : 0;
}

int fixDbFileName(char* buffer, const char* module, const char* file, int cached)
{
    if (buffer == nullptr || file == nullptr) return 20;
    char home[kPathMax + 2];
    kosp::detail::copyFecHome(home, sizeof home);
    if (module == nullptr) {
        std::snprintf(buffer, 256, "%.128s%s", home, file);
        return 0;
    }
    char dir[256];
    if (cached) {
        const char* copyName = std::strcmp(file, "almwatchmf.csv") == 0 ? "almwatmf.csv" : file;
        char copy[256];
        std::snprintf(copy, sizeof copy, "%.128s%.6s%c%s", home, module, '/', copyName);
        if (file_exists(copy)) std::remove(copy);
        std::snprintf(dir, sizeof dir, "%.128s%.6s%ccache", home, module, '/');
    } else {
        std::snprintf(dir, sizeof dir, "%.128s%.6s", home, module);
    }
    if (makeDirectoryPath(dir, 1))
        std::snprintf(buffer, 256, "%.144s%c%s", dir, '/', file);
    else
        std::snprintf(buffer, 256, "%.128s%s", home, file);
    return 0;
}

int readSelfTest(const char* module, char* buffer, int size)
{
    if (buffer == nullptr || size <= 0) return 0;
    buffer[0] = 0;
    char home[kPathMax + 2];
    kosp::detail::copyFecHome(home, sizeof home);
    std::string candidates[4];
    int n = 0;
    if (module != nullptr && module[0] != 0) {
        char dir[256];
        std::snprintf(dir, sizeof dir, "%.128s%.6s/", home, module);
        const std::string base = makeDirectoryPath(dir, 0) ? dir : home;
        candidates[n++] = base + "selftest.csv";
        candidates[n++] = base + "selftest.xml";
    }
    candidates[n++] = std::string(home) + "selftest.csv";
    if (!ignoreCommonDbFiles.load(std::memory_order_relaxed)) candidates[n++] = std::string(home) + "selftest.xml";
    for (int i = 0; i < n; ++i) {
        if (FILE* f = std::fopen(candidates[i].c_str(), "rb")) {
            const size_t got = std::fread(buffer, 1, static_cast<size_t>(size), f);
            std::fclose(f);
            return static_cast<int>(got);
        }
    }
    return 0;
}

int makeDirectoryPath(const char* path, int report)
{
    if (path == nullptr || path[0] == 0) return 0;
    char dir[128];
    std::snprintf(dir, sizeof dir, "%s", path);
    const size_t len = std::strlen(dir);
    size_t i = 0;
    while (i < len && dir[i] == '/') ++i; // leading slashes belong to the root
    while (i <= len) {
        if (i == len || dir[i] == '/') {
            const char saved = dir[i];
            dir[i] = 0;
            if (dir[0] != 0 && !isDirectory(dir) && ::mkdir(dir, 0777) != 0 && errno != EEXIST) {
                if (report)
                    feclogEx(kLogError, "unable to create directory %.128s : %.128s", dir, std::strerror(errno));
                return 0;
            }
            dir[i] = saved;
        }
        ++i;
    }
    return 1;
}

int MakeDirectoryPath(const char* path, int report) { return makeDirectoryPath(path, report); }

char* csvGetLine(char* buffer, int size, FILE* file)
{
    if (buffer == nullptr || size <= 0 || file == nullptr) return nullptr;
    if (std::fgets(buffer, size, file) == nullptr) return nullptr;
    const size_t len = std::strlen(buffer);
    if (len > 0 && buffer[len - 1] != '\n') {
        int c;
        while ((c = std::fgetc(file)) != EOF && c != '\n') {
        }
    }
    return buffer;
}

namespace kosp::detail {

void applyEnvironmentPaths(const char* home, const char* log)
{
    std::lock_guard<std::mutex> lock(gPathLock);
    if (!gFecHomeEstablished && home != nullptr) storeDirectory(fecDbPath, home, kPathMax - 1);
    if (!gFeclogPathEstablished) {
        if (log != nullptr)
            storeDirectory(gFeclogPath, log, kPathMax - 1);
        else
            std::memcpy(gFeclogPath, fecDbPath, sizeof gFeclogPath);
    }
}

void copyFecLogPath(char* out, size_t size)
{
    std::lock_guard<std::mutex> lock(gPathLock);
    std::snprintf(out, size, "%s", gFeclogPath);
}

void copyFecHome(char* out, size_t size)
{
    std::lock_guard<std::mutex> lock(gPathLock);
    std::snprintf(out, size, "%s", fecDbPath);
}

void fallBackLogPathToHome()
{
    std::lock_guard<std::mutex> lock(gPathLock);
    std::memcpy(gFeclogPath, fecDbPath, sizeof gFeclogPath);
}

void resetPaths()
{
    std::lock_guard<std::mutex> lock(gPathLock);
    gFeclogPath[0] = 0;
    fecDbPath[0] = 0;
    gFeclogPathEstablished = false;
    gFecHomeEstablished = false;
}

} // namespace kosp::detail
