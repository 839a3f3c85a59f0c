#include "kosp/services/history/history_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kosp/runtime/errors.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/paths.h"

namespace kosp::history {

std::atomic<int> stdFileSetProbe{0};

namespace {

bool readHeader(int fd, HstFileHeader* h) { return pread(fd, h, sizeof *h, 0) == static_cast<ssize_t>(sizeof *h); }

int64_t fileLength(int fd)
{
    struct stat st{};
    return fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// Bytes of one record's payload in a file.
int payloadSize(const HstTblEntry* rec) { return rec->isSummary ? 48 : rec->recordSize; }

// A standard file's write position when it can be trusted: whole records
// inside the file; -1 otherwise.
int64_t trustedPosition(int fd, const HstFileHeader& h, int recordSize)
{
    const int64_t pos = h.position;
    if (recordSize <= 0 || pos % recordSize != 0) return -1;
    if (pos + kHstHeaderSize > fileLength(fd)) return -1;
    return pos;
}

bool writeAll(int fd, const void* data, size_t n, int64_t offset)
{
    return pwrite(fd, data, n, offset) == static_cast<ssize_t>(n);
}

// The path of a file of the home (or of the static repository).
void historyPath(char* out, const char* fileName, int toStatic)
{
    char dir[130];
    if (toStatic)
        copyHistoryStaticRepository(dir, sizeof dir);
    else
        copyHistoryHome(dir, sizeof dir);
    std::snprintf(out, 192, "%.128s%.32s", dir, fileName);
}

// One sample as file bytes: stamps then payload.
int buildSample(HstTblEntry* rec, int slot, char* out, int fd, int64_t* poolEnd, int poolFd)
{
    int n = 0;
    if (useMinimalStorage.load()) {
        const uint32_t t = static_cast<uint32_t>(rec->timeStamps[slot]);
        std::memcpy(out, &t, 4);
        n = 4;
    } else {
        std::memcpy(out, &rec->timeStamps[slot], 8);
        std::memcpy(out + 8, &rec->sysStamps[slot], 4);
        std::memcpy(out + 12, &rec->usrStamps[slot], 4);
        n = 16;
    }
    (void)fd;
    if (rec->isSummary) {
        const int code = hooks::getRBSummary(rec, rec->archiveRate / 1000, out + n);
        if (code != 0) return -code;
        return n + 48;
    }
    if (rec->hasDataPool) {
        const auto* pool = static_cast<const HstPoolEntry*>(rec->samples);
        const HstPoolEntry& e = pool[slot];
        const int64_t where = *poolEnd;
        const int used = e.used < 0 ? 0 : e.used > e.capacity ? e.capacity : e.used;
        if (!writeAll(poolFd, e.buffer, static_cast<size_t>(used), where)) return -44;
        *poolEnd += used;
        const int64_t ref[2] = {where, used};
        std::memcpy(out + n, ref, 16);
        return n + 16;
    }
    std::memcpy(out + n, static_cast<const char*>(rec->samples) + static_cast<size_t>(slot) * rec->recordSize,
                static_cast<size_t>(rec->recordSize));
    return n + rec->recordSize;
}

} // namespace

void makeHistoryFileName(char* out32, const char* prefix, const struct tm& date, int recordIndex)
{
    std::snprintf(out32, 32, "%.2s%02d%02d%02d.%0x", prefix, date.tm_year % 100, date.tm_mon + 1,
                  useMonthlyHistoryFiles.load() ? 1 : date.tm_mday, static_cast<unsigned>(recordIndex));
}

int getFileRecordSize(const HstTblEntry* rec)
{
    return payloadSize(rec) + (useMinimalStorage.load() ? 4 : 16);
}

int64_t getFilePosition(int fd, int standard)
{
    if (!standard) return fileLength(fd);
    HstFileHeader h{};
    if (!readHeader(fd, &h)) {
        feclog("getFilePosition : read : %s", SystemGetLastErrorString());
        return -21;
    }
    return static_cast<int64_t>(h.position) + kHstHeaderSize;
}

int setFilePosition(int fd, int64_t position)
{
    const int32_t words[2] = {static_cast<int32_t>(static_cast<uint32_t>(position - kHstHeaderSize)),
                              static_cast<int32_t>(detail::historyNow())};
    if (!writeAll(fd, words, sizeof words, 0)) {
        feclog("setFilePosition : write : %s", SystemGetLastErrorString());
        return 21;
    }
    return 0;
}

int64_t getNumberOfRecords(int fd, int recordSize, int standard)
{
    if (recordSize <= 0) return 0;
    if (!standard) return fileLength(fd) / recordSize;
    HstFileHeader h{};
    if (!readHeader(fd, &h)) return -21;
    if (h.recordSize != recordSize) return -103;
    // Only whole records that lie inside the file.
    int64_t bytes = h.position;
    const int64_t inFile = fileLength(fd) - kHstHeaderSize;
    if (bytes > inFile) bytes = inFile < 0 ? 0 : inFile;
    return bytes / recordSize;
}

int WriteRecordToLTS(HstTblEntry* rec, int writePrevious, int toStaticRepository)
{
    if (rec == nullptr || rec->samples == nullptr || rec->depthShort < 1) return 20;
    if (WaitForMutex(hDbMutex, -1) != 0) return 132;
    char path[192];
    historyPath(path, rec->fileName, toStaticRepository);
    int code = 0;
    if (toStaticRepository) {
        char dir[130];
        copyHistoryStaticRepository(dir, sizeof dir);
        if (!makeDirectoryPath(dir, 0)) code = 21;
    }
    const bool standard = rec->useStdFiles != 0;
    int fd = -1;
    if (code == 0) {
        fd = standard ? open(path, O_RDWR) : open(path, O_RDWR | O_CREAT | O_APPEND, 0644);
        if (fd < 0) code = 21;
    }
    int poolFd = -1;
    int64_t poolStart = 0;
    if (code == 0 && rec->hasDataPool) {
        char poolPath[200];
        char dir[130];
        if (toStaticRepository)
            copyHistoryStaticRepository(dir, sizeof dir);
        else
            copyHistoryHome(dir, sizeof dir);
        std::snprintf(poolPath, sizeof poolPath, "%.128std%.30s", dir, rec->fileName + 2);
        poolFd = standard ? open(poolPath, O_RDWR) : open(poolPath, O_RDWR | O_CREAT, 0644);
        if (poolFd < 0) {
            code = 21;
        } else if (standard) {
            HstFileHeader ph{};
            if (!readHeader(poolFd, &ph) || static_cast<int64_t>(ph.position) + kHstHeaderSize > fileLength(poolFd))
                ph.position = 0;
            poolStart = static_cast<int64_t>(ph.position) + kHstHeaderSize;
        } else {
            poolStart = fileLength(poolFd);
        }
    }
    const int recordSize = getFileRecordSize(rec);
    int64_t position = 0;
    if (code == 0) {
        if (standard) {
            HstFileHeader h{};
            if (!readHeader(fd, &h)) {
                code = 21;
            } else {
                int64_t pos = trustedPosition(fd, h, recordSize);
                if (pos < 0 || h.recordSize != recordSize) {
                    // A position that is no whole record or lies past the
                    // end: the file starts over, as a misaligned one does.
                    feclog("HIST: file alignment issue with %.32s (file will be reinitialized)", rec->fileName);
                    pos = 0;
                }
                position = pos + kHstHeaderSize;
            }
        }
        // An appended file is written at its end by O_APPEND.
    }
    const int cur = rec->currentSlot;
    int slots[2];
    int nSlots = 0;
    if (code == 0) {
        const int prev = (cur - 1 + rec->depthShort) % rec->depthShort;
        if (writePrevious && rec->lastArchivedTime > 100 && rec->timeStamps[prev] > rec->lastArchivedTime &&
            rec->timeStamps[prev] < rec->timeStamps[cur])
            slots[nSlots++] = prev;
        slots[nSlots++] = cur;
    }
    int64_t poolEnd = poolStart;
    int written = 0;
    for (int i = 0; i < nSlots && code == 0; ++i) {
        char buffer[16 + 48 + 16];
        char* bytes = buffer;
        char* large = nullptr;
        if (recordSize > static_cast<int>(sizeof buffer)) bytes = large = new char[static_cast<size_t>(recordSize)];
        const int n = buildSample(rec, slots[i], bytes, fd, &poolEnd, poolFd);
        if (n < 0) {
            code = -n;
        } else if (standard ? !writeAll(fd, bytes, static_cast<size_t>(n), position + written)
                            : write(fd, bytes, static_cast<size_t>(n)) != n) {
            code = 44;
        } else {
            written += n;
        }
        delete[] large;
    }
    if (code == 0 && standard && written > 0) {
        const int64_t end = position + written;
        if (end > rec->fileCapacity + kHstHeaderSize && rec->fileCapacity > 0) {
            static std::atomic<time_t> lastWarning{0};
            const time_t now = detail::historyNow();
            if (now - lastWarning.load() >= 60) {
                lastWarning.store(now);
                feclog("HIST: record position %lld in %.32s exceeds capacity %lld", static_cast<long long>(end),
                       rec->fileName, static_cast<long long>(rec->fileCapacity));
            }
        }
        if (setFilePosition(fd, end) != 0) code = 21;
        if (code == 0 && poolFd >= 0 && setFilePosition(poolFd, poolEnd) != 0) code = 21;
    }
    if (fd >= 0) close(fd);
    if (poolFd >= 0) close(poolFd);
    if (code == 0 && nSlots > 0) {
        const int last = slots[nSlots - 1];
        const int depth = rec->depthShort;
        if (rec->hasDataPool) {
            auto* pool = static_cast<HstPoolEntry*>(rec->samples);
            pool[depth].used = pool[last].used;
            std::memcpy(pool[depth].buffer, pool[last].buffer,
                        static_cast<size_t>(pool[last].used < 0 ? 0 : std::min(pool[last].used, pool[depth].capacity)));
        } else {
            auto* s = static_cast<char*>(rec->samples);
            std::memcpy(s + static_cast<size_t>(depth) * rec->recordSize, s + static_cast<size_t>(last) * rec->recordSize,
                        static_cast<size_t>(rec->recordSize));
        }
        rec->lastArchivedTime = rec->timeStamps[last];
    }
    ReleaseSystemMutex(hDbMutex);
    const int before = rec->fileError;
    rec->fileError = code;
    if (code != 0) {
        dbglog("HIST: write record to long-term storage %.32s : %.32s", rec->fileName, cc2str(code));
        if (code != before) {
            char home[130];
            copyHistoryHome(home, sizeof home);
            feclog("HIST: write record %.32s  to %.128s: %.32s", rec->fileName, home, cc2str(code));
        }
    }
    return 0;
}

int WriteRecordToPIF(HstTblEntry* rec)
{
    if (rec == nullptr) return 20;
    HstTblEntry copy = *rec;
    copy.fileName[0] = 'p';
    copy.fileName[1] = 'i';
    copy.useStdFiles = 0;
    const int code = WriteRecordToLTS(&copy, 0, 0);
    // The copy archived the sample into the record's own last slot; only
    // the file error is not the main file's.
    return code;
}

int checkFileIntegrity(HstTblEntry* rec)
{
    if (rec == nullptr) return 20;
    char path[192];
    historyPath(path, rec->fileName, 0);
    const int fd = open(path, O_RDWR);
    if (fd < 0) return 0;
    int code = 0;
    const int unit = rec->isSummary ? (useMinimalStorage.load() ? 52 : 64) : getFileRecordSize(rec);
    int64_t bytes = 0;
    bool misaligned = false;
    if (rec->useStdFiles) {
        HstFileHeader h{};
        if (!readHeader(fd, &h)) {
            feclog("getFilePosition : read : %s", SystemGetLastErrorString());
            code = 21;
        } else {
            bytes = h.position;
            misaligned = trustedPosition(fd, h, unit) < 0;
        }
    } else {
        bytes = fileLength(fd);
        misaligned = unit <= 0 || bytes % unit != 0;
    }
    if (code == 0 && misaligned) {
        feclog("HIST: file alignment issue with %.32s (file will be reinitialized)", rec->fileName);
        if (rec->useStdFiles) {
            setFilePosition(fd, kHstHeaderSize);
        } else {
            char defunct[200];
            char home[130];
            copyHistoryHome(home, sizeof home);
            std::snprintf(defunct, sizeof defunct, "%.128s%.32s.defunct", home, rec->fileName);
            std::rename(path, defunct);
        }
    }
    (void)bytes;
    close(fd);
    return code;
}

int resetStats(const char* fileName, int recordSize)
{
    if (fileName == nullptr || recordSize <= 0 || std::strncmp(fileName, "ts", 2) != 0) {
        feclog("HIST: reset std file stat header -> %.32s", fileName != nullptr ? fileName : "");
        return 20;
    }
    char path[192];
    historyPath(path, fileName, 0);
    const int fd = open(path, O_RDWR);
    if (fd < 0) return 21;
    char alt[32];
    std::snprintf(alt, sizeof alt, "ta%.29s", fileName + 2);
    char altPath[192];
    historyPath(altPath, alt, 0);
    int altFd = open(altPath, O_RDONLY);
    if (altFd < 0) {
        historyPath(altPath, alt, 1);
        altFd = open(altPath, O_RDONLY);
    }
    int64_t copied = 0;
    if (altFd >= 0) {
        char* buffer = new char[static_cast<size_t>(recordSize)];
        while (pread(altFd, buffer, static_cast<size_t>(recordSize), copied) == recordSize &&
               writeAll(fd, buffer, static_cast<size_t>(recordSize), kHstHeaderSize + copied))
            copied += recordSize;
        delete[] buffer;
        close(altFd);
        feclog("HIST: convert usable data from alternate file %.256s to standard file %.256s", altPath, path);
        unlink(altPath);
    }
    const HstFileHeader h{static_cast<uint32_t>(copied), copied > 0 ? static_cast<int32_t>(detail::historyNow()) : 0,
                          recordSize, 0};
    if (gHstExtraLogging.load())
        feclog("HIST: adjust file position pointer for %.256s to %ld", path, static_cast<long>(copied));
    if (!writeAll(fd, &h, sizeof h, 0)) dbglog("HIST: %.125s -> %.32s", path, cc2str(44));
    close(fd);
    return 0;
}

int64_t getWorstCaseNumRecordsInFile(const HstTblEntry* rec)
{
    if (rec == nullptr) return -20;
    const int rate = rec->archiveRate > 0 ? rec->archiveRate : 1000;
    int64_t records = static_cast<int64_t>(1000.0 / rate * 86400.0 + stdWorstCaseSpillOver.load());
    if (useMonthlyHistoryFiles.load()) records *= 31;
    return records;
}

int64_t getStandardFileCapacity(const HstTblEntry* rec)
{
    return getWorstCaseNumRecordsInFile(rec) * getFileRecordSize(rec) + kHstHeaderSize;
}

int64_t getWorstCaseFileSpaceSizeBlocks(const HstTblEntry* rec)
{
    if (rec == nullptr) return 0;
    const int months = rec->isSummary ? 1 : rec->depthLongMonths;
    if (months <= 0 && !rec->isSummary) return 0;
    return getStandardFileCapacity(rec) / 1000 * (months + 1);
}

int rotateHistoryFile(const char* oldName, const char* newName, HstTblEntry* rec)
{
    if (oldName == nullptr || newName == nullptr || rec == nullptr) return 20;
    char oldPath[192], newPath[192];
    historyPath(oldPath, oldName, 0);
    historyPath(newPath, newName, 0);
    int code = 0;
    if (access(newPath, F_OK) == 0) {
        resetStats(newName, getFileRecordSize(rec));
        return 0;
    }
    if (std::rename(oldPath, newPath) == 0) {
        rec->pendingRotation[0] = 0;
        // The data-pool file goes along with its main file.
        if (rec->hasDataPool) {
            char home[130], oldPool[200], newPool[200];
            copyHistoryHome(home, sizeof home);
            std::snprintf(oldPool, sizeof oldPool, "%.128std%.30s", home, oldName + 2);
            std::snprintf(newPool, sizeof newPool, "%.128std%.30s", home, newName + 2);
            std::rename(oldPool, newPool);
        }
        char poi[32];
        std::snprintf(poi, sizeof poi, "pi%.29s", oldName + 2);
        char poiPath[192];
        historyPath(poiPath, poi, 0);
        unlink(poiPath);
        resetStats(newName, getFileRecordSize(rec));
        return 0;
    }
    feclogEx(1, "HIST: could not rename %.32s to %.32s : %.128s", oldName, newName, SystemGetLastErrorString());
    std::snprintf(rec->pendingRotation, sizeof rec->pendingRotation, "%.31s", oldName);
    resetStats(newName, getFileRecordSize(rec));
    code = 21;
    feclog("HIST: rotateHistoryFile %.256s -> %.256s : %.32s", oldPath, newPath, cc2str(code));
    return code;
}

namespace {
std::mutex gOutdatedLock;
std::vector<std::string> gOutdatedFiles;   // at most 100 names
int gStdDailyFiles = 0;
int gCanRescanOutdatedFiles = 0;
constexpr int kMaxOutdated = 100;

// The month lying `back` months before the date's month.
void monthBack(const struct tm& now, int back, int* year, int* month)
{
    int m = now.tm_year * 12 + now.tm_mon - back;
    *year = m / 12 + 1900;
    *month = m % 12 + 1;
}
} // namespace

int scanForOutdatedFiles(int slot, int months, int days)
{
    if (ServerExitCondition.load() != 0) return -90;
    const HstTblEntry* rec = hstRecord(slot);
    if (rec == nullptr) return -63;
    if (months <= 0 && days <= 0) return 0;
    const time_t now = detail::historyNow();
    struct tm t{};
    if (localtime_r(&now, &t) == nullptr) return -66;
    int by = 0, bm = 0;
    monthBack(t, months, &by, &bm);
    int bday = 0;
    if (days > 0) {
        bday = t.tm_mday - days;
        if (bday < 1) {
            static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
            monthBack(t, months + 1, &by, &bm);
            bday += kDays[bm - 1] + (bm == 2 && by % 4 == 0 ? 1 : 0);
        }
    }
    char home[130];
    copyHistoryHome(home, sizeof home);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(rec->recordIndex));
    const char* prefix = GetFilePrefix(slot);
    std::lock_guard<std::mutex> lock(gOutdatedLock);
    gOutdatedFiles.clear();
    gStdDailyFiles = 0;
    gCanRescanOutdatedFiles = 0;
    DIR* d = opendir(home);
    if (d == nullptr) return 0;
    while (dirent* e = readdir(d)) {
        const char* n = e->d_name;
        const char* dot = std::strrchr(n, '.');
        if (std::strncmp(n, prefix, 2) != 0 || dot == nullptr || dot - n != 8 || std::strcmp(dot + 1, hex) != 0) continue;
        int yy = 0, mm = 0, dd = 0;
        if (std::sscanf(n + 2, "%2d%2d%2d", &yy, &mm, &dd) != 3) continue;
        const int fileMonths = (2000 + yy) * 12 + mm;
        const int boundary = by * 12 + bm;
        if (fileMonths > boundary) continue;
        if (fileMonths == boundary) {
            if (days <= 0) continue;
            if (dd >= bday) {
                ++gStdDailyFiles;
                continue;
            }
        }
        if (static_cast<int>(gOutdatedFiles.size()) >= kMaxOutdated) {
            gCanRescanOutdatedFiles = 1;
            break;
        }
        gOutdatedFiles.emplace_back(n);
    }
    closedir(d);
    return static_cast<int>(gOutdatedFiles.size());
}

int makeStandardFiles(int slot, int monthsBack, int day)
{
    if (ServerExitCondition.load() != 0) return 90;
    HstTblEntry* rec = hstRecord(slot);
    if (rec == nullptr) return 63;
    const time_t now = detail::historyNow();
    struct tm t{};
    if (localtime_r(&now, &t) == nullptr) return 66;
    int y = 0, m = 0;
    monthBack(t, monthsBack, &y, &m);
    struct tm date{};
    date.tm_year = y - 1900;
    date.tm_mon = m - 1;
    date.tm_mday = useMonthlyHistoryFiles.load() ? 1 : day;
    char name[32];
    makeHistoryFileName(name, "ts", date, rec->recordIndex);
    const bool current = monthsBack == 0 && (useMonthlyHistoryFiles.load() || day == t.tm_mday);
    char path[192];
    historyPath(path, name, 0);
    const bool existed = access(path, F_OK) == 0;
    char home[130];
    copyHistoryHome(home, sizeof home);
    if (!existed) {
        std::lock_guard<std::mutex> lock(gOutdatedLock);
        if (!gOutdatedFiles.empty()) {
            const std::string from = gOutdatedFiles.back();
            gOutdatedFiles.pop_back();
            char fromPath[200];
            std::snprintf(fromPath, sizeof fromPath, "%.132s%.32s", home, from.c_str());
            if (std::rename(fromPath, path) == 0) {
                if (gHstExtraLogging.load()) feclog("HIST: recycle history file %.32s to %.32s", from.c_str(), name);
                if (rec->hasDataPool) {
                    char a[200], b[200];
                    std::snprintf(a, sizeof a, "%.128std%.30s", home, from.c_str() + 2);
                    std::snprintf(b, sizeof b, "%.128std%.30s", home, name + 2);
                    if (std::rename(a, b) != 0) feclogEx(1, "could not rename data pool file %s to %s", a, b);
                }
            }
        }
    }
    const bool recycled = !existed && access(path, F_OK) == 0;
    const int fd = open(path, O_RDWR | O_CREAT, 0644);
    if (fd < 0) return 21;
    const int64_t capacity = getStandardFileCapacity(rec);
    rec->fileCapacity = capacity;
    const int64_t size = fileLength(fd);
    int code = 0;
    const bool resize = !existed || (ServerInitialized.load() == 0 && (size < capacity || size >= capacity + 50));
    if (resize && !stdFileSetProbe.load() && ftruncate(fd, capacity) != 0) code = 44;
    HstFileHeader h{};
    bool reset = (!existed && !recycled) || recycled;
    if (code == 0 && current && !reset) {
        if (!readHeader(fd, &h)) {
            feclog("HIST: error reading local history standard file : %s", name);
            code = 21;
        } else if (h.recordSize != getFileRecordSize(rec)) {
            feclog("HIST: needed to adjust record size in local history standard file : %s", name);
            reset = true;
        } else if (h.position != 0 || h.time != 0) {
            const time_t ht = h.time;
            struct tm hl{};
            localtime_r(&ht, &hl);
            if (hl.tm_year != date.tm_year || hl.tm_mon != date.tm_mon ||
                (!useMonthlyHistoryFiles.load() && hl.tm_mday != date.tm_mday))
                reset = true;
        }
    }
    close(fd);
    if (code == 0 && reset) {
        const HstFileHeader fresh{0, 0, getFileRecordSize(rec), 0};
        const int w = open(path, O_WRONLY);
        if (w < 0 || !writeAll(w, &fresh, sizeof fresh, 0)) code = 21;
        if (w >= 0) close(w);
    }
    if (current) std::snprintf(rec->fileName, sizeof rec->fileName, "%s", name);
    return code;
}

int makeFilesForRecord(int slot)
{
    if (ServerExitCondition.load() != 0) return 90;
    HstTblEntry* rec = hstRecord(slot);
    if (rec == nullptr) return 63;
    int months = rec->isSummary ? 1 : rec->depthLongMonths;
    int days = rec->isSummary ? 0 : rec->depthLongDays;
    if (months < 0) return 103;
    gServerCycleState.store(13);
    const int found = scanForOutdatedFiles(slot, months, days);
    feclog("HIST: check standard files for rec %d (0x%x) -> (%.6s)/%.64s[%.64s] : found %d recyclable files",
           rec->recordIndex, rec->recordIndex, rec->module, rec->device, rec->property, found < 0 ? 0 : found);
    const time_t now = detail::historyNow();
    struct tm t{};
    localtime_r(&now, &t);
    int first = 1, last = useMonthlyHistoryFiles.load() ? 1 : 31;
    if (days > 0 && !useMonthlyHistoryFiles.load()) {
        if (days < t.tm_mday) {
            first = t.tm_mday - days;
            last = t.tm_mday;
        } else {
            last = std::max(t.tm_mday, days + 1);
        }
    }
    int result = 0;
    for (int i = 0; i <= months; ++i)
        for (int d = first; d <= last; ++d) {
            const int code = makeStandardFiles(slot, i, d);
            if (code != 0) {
                feclog("HIST: make local history files : %s", cc2str(code));
                result = code;
            }
        }
    return result;
}

int checkForStandardFiles()
{
    char home[130];
    copyHistoryHome(home, sizeof home);
    DIR* d = opendir(home);
    if (d == nullptr) return 0;
    int found = 0;
    while (dirent* e = readdir(d))
        if (std::strncmp(e->d_name, "ts", 2) == 0) {
            found = 1;
            break;
        }
    closedir(d);
    if (found) feclog("HIST: found standard non-fragmented history files in history home");
    return found;
}

int checkForSavedFiles(int recordIndex)
{
    char dir[130];
    copyHistoryStaticRepository(dir, sizeof dir);
    DIR* d = opendir(dir);
    if (d == nullptr) return 0;
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(recordIndex));
    int found = 0;
    while (dirent* e = readdir(d)) {
        const char* dot = std::strrchr(e->d_name, '.');
        if (dot != nullptr && std::strstr(dot + 1, hex) != nullptr) {
            found = 1;
            break;
        }
    }
    closedir(d);
    return found;
}

int moveFiles(const char* from, const char* to)
{
    if (from == nullptr || to == nullptr || from[0] == 0 || to[0] == 0 || std::strcmp(from, to) == 0) return 0;
    DIR* d = opendir(from);
    if (d == nullptr) return 0;
    if (!makeDirectoryPath(to, 1)) {
        closedir(d);
        return 21;
    }
    const std::string source = std::string(from) + (from[std::strlen(from) - 1] == '/' ? "" : "/");
    const std::string target = std::string(to) + (to[std::strlen(to) - 1] == '/' ? "" : "/");
    int cc = 0;
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        if (std::rename((source + e->d_name).c_str(), (target + e->d_name).c_str()) != 0) {
            feclogEx(kLogError, "HIST: cannot move %.64s from %.128s to %.128s", e->d_name, from, to);
            cc = 21;
        }
    }
    closedir(d);
    // Only an emptied directory goes.
    if (cc == 0 && rmdir(from) != 0) feclogEx(kLogWarn, "HIST: cannot remove %.128s", from);
    return cc;
}

} // namespace kosp::history
