/*
 * Long-term storage of history records: samples are appended to daily or monthly files, either
 * growing ones or standard ones allocated to full size, whose header holds the write position.
 * WriteRecordToLTS is the write path; under hDbMutex it finishes a pending rotation, makes missing
 * standard files again, writes the bytes, then moves the header positions. makeFilesForRecord lays
 * out a record's standard set and lets makeStandardFiles take over files past the depth, using one
 * list of outdated names shared under gOutdatedLock. A pooled record has a second file for bodies
 * of varying length, which is renamed and reset along with its main file.
 */
#include "kosp/services/history/history_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// Nonzero leaves file sizes alone: sizeStandardFile then reports success without cutting or
// extending anything.
std::atomic<int> stdFileSetProbe{0};

namespace {

// A short read counts as failure, so a file smaller than a header never yields a half-filled one.
// pread and pwrite take explicit offsets, so no call here depends on a file offset left by
// another.
bool readHeader(int fd, HstFileHeader* h) { return pread(fd, h, sizeof *h, 0) == static_cast<ssize_t>(sizeof *h); }

// A failing fstat gives 0, which callers treat like an empty file: trustedPosition then refuses
// the position.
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
    // The position counts the bytes after the header, so the header size is added before it is
    // compared with the file length. With records of 20 bytes, 100 can be accepted and 110 cannot,
    // because 110 % 20 is 10.
    const int64_t pos = h.position;
    if (recordSize <= 0 || pos % recordSize != 0) return -1;
    if (pos + kHstHeaderSize > fileLength(fd)) return -1;
    return pos;
}

// A partial write counts as a failure too; the bytes that did land stay in the file, and taking
// them back is the caller's job.
bool writeAll(int fd, const void* data, size_t n, int64_t offset)
{
    return pwrite(fd, data, n, offset) == static_cast<ssize_t>(n);
}

// Position 0 and time 0 mark a file without records; makeStandardFiles relies on this pair to skip
// its date check.
bool writeResetHeader(int fd, int recordSize)
{
    const HstFileHeader fresh{0, 0, recordSize, 0};
    return writeAll(fd, &fresh, sizeof fresh, 0);
}

// The path of a file of the home (or of the static repository).
void historyPath(char* out, const char* fileName, int toStatic)
{
    char dir[130];
    if (toStatic)
        copyHistoryStaticRepository(dir, sizeof dir);
    else
        copyHistoryHome(dir, sizeof dir);
    // The two parts are joined without a separator, so the directory has to bring its own trailing
    // slash. At most 128 + 32 characters are used, which fits the 192 bytes each caller provides.
    std::snprintf(out, 192, "%.128s%.32s", dir, fileName);
}

// One sample as file bytes: stamps then payload.
int buildSample(HstTblEntry* rec, int slot, char* out, int fd, int64_t* poolEnd, int poolFd)
{
    // Returns the number of bytes put into out, or a negated error code. out must hold
    // getFileRecordSize bytes, and slot indexes the stamps and samples alike.
    int n = 0;
    if (useMinimalStorage.load()) {
        // Minimal storage keeps the low 32 bits of the time stamp and drops the other two stamps,
        // 4 bytes in place of 16. Readers and getFileRecordSize have to follow the same setting,
        // or record boundaries no longer agree.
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
        // A summary is computed at this moment from the record rather than taken from the slot;
        // the slot supplies only the stamps.
        const int code = hooks::getRBSummary(rec, rec->archiveRate / 1000, out + n);
        if (code != 0) return -code;
        return n + 48;
    }
    // The body goes to the pool file first and the main record gets only a 16-byte reference,
    // offset and length. The offset counts from the start of the pool file, header included. Since
    // getFileRecordSize counts rec->recordSize, that has to be 16 for a pooled record to stay on
    // record boundaries.
    if (rec->hasDataPool) {
        const auto* pool = static_cast<const HstPoolEntry*>(rec->samples);
        const HstPoolEntry& e = pool[slot];
        const int64_t where = *poolEnd;
        // The length is forced into 0 to capacity, so that the write never reads beyond the
        // buffer: with a capacity of 400, a used count of 500 becomes 400 and one of -3 becomes 0.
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

// The pool file has its main file's name with the first two letters replaced by "td":
// "ts240131.1a" belongs to "td240131.1a". mainName must have at least two characters.
void makePoolPath(char* out, size_t size, const char* dir, const char* mainName)
{
    std::snprintf(out, size, "%.128std%.30s", dir, mainName + 2);
}

// Declared ahead because retryPendingRotation needs it. It returns 0 or an error code, and it sets
// or clears rec->pendingRotation itself.
int rotateFiles(const char* oldName, const char* newName, HstTblEntry* rec, bool log);

// Recovery of a standard record's current file, under hDbMutex: the last
// time its files were made again, per slot.
std::vector<time_t> gLastRemake;

// Finds the record by its address, so a copy of a record, such as the one WriteRecordToPIF makes,
// has no slot and gives -1.
int slotOf(const HstTblEntry* rec)
{
    const int n = nHistoryRecords.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i)
        if (hstRecord(i) == rec) return i;
    return -1;
}

// Retried at every write while pending; only the first try of an outage
// is logged.
void retryPendingRotation(HstTblEntry* rec)
{
    // The name is copied first because rotateFiles writes to rec->pendingRotation while it still
    // uses the old name.
    char pending[32];
    std::snprintf(pending, sizeof pending, "%.31s", rec->pendingRotation);
    rotateFiles(pending, rec->fileName, rec, rec->fileError == 0);
}

// The current file of a standard record cannot be opened: its files are
// made again, at most once a minute (a try touches every file of the
// depth). True when the current file is there now.
bool remakeStandardFiles(HstTblEntry* rec)
{
    const int slot = slotOf(rec);
    if (slot < 0) return false;
    const time_t now = detail::historyNow();
    // Grows with the highest slot seen; new entries are 0, which means no try yet.
    if (gLastRemake.size() <= static_cast<size_t>(slot)) gLastRemake.resize(static_cast<size_t>(slot) + 1, 0);
    time_t& last = gLastRemake[static_cast<size_t>(slot)];
    // A try 59 seconds after the last is refused, one after 60 goes ahead. If the clock was set
    // back, now lies before last and the try is allowed, or recovery could stay blocked until the
    // clock caught up.
    if (last != 0 && now >= last && now - last < 60) return false;
    // Stored before the attempt, so a failed one uses up the minute as well.
    last = now;
    feclogEx(kLogError, "HIST: attempt to recover from history file rotation error by re-making file records where necessary");
    makeFilesForRecord(slot);
    char path[192];
    // The path is built after the files are made, because makeStandardFiles may have given the
    // record a new current file name.
    historyPath(path, rec->fileName, 0);
    if (access(path, F_OK) != 0) return false;
    // Made anew: nothing is left to rotate into it.
    rec->pendingRotation[0] = 0;
    return true;
}

} // namespace

// Builds prefix, two digits each for year, month and day, and the record index in hex. tm_year
// 124, tm_mon 0, tm_mday 31 and index 26 with "ts" give "ts240131.1a"; with monthly files the day
// is 01, "ts240101.1a". scanLocked depends on this layout, eight characters before the dot. The
// date is not normalised, so a day the month does not have still gives a name.
void makeHistoryFileName(char* out32, const char* prefix, const struct tm& date, int recordIndex)
{
    std::snprintf(out32, 32, "%.2s%02d%02d%02d.%0x", prefix, date.tm_year % 100, date.tm_mon + 1,
                  useMonthlyHistoryFiles.load() ? 1 : date.tm_mday, static_cast<unsigned>(recordIndex));
}

// Size of a whole record in the main file, stamps included: a summary takes 48 + 16 = 64 bytes, or
// 48 + 4 = 52 with minimal storage. Switching the storage mode therefore changes the record size,
// and a standard file whose header holds the former size starts over at its next write.
int getFileRecordSize(const HstTblEntry* rec)
{
    return payloadSize(rec) + (useMinimalStorage.load() ? 4 : 16);
}

// Gives an offset from the start of the file, where the next record belongs; a growing file has no
// header, so that is simply its length. Errors come back as -21.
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

// Takes a file offset, header included, and stores it without the header; passing kHstHeaderSize
// itself stores 0. Only the first two words are written, position and time of this write, so the
// record size in the header stays as it was.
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

// Errors are negative: -21 for an unreadable header, -103 when the header was written for another
// record size.
int64_t getNumberOfRecords(int fd, int recordSize, int standard)
{
    if (recordSize <= 0) return 0;
    if (!standard) return fileLength(fd) / recordSize;
    HstFileHeader h{};
    if (!readHeader(fd, &h)) return -21;
    if (h.recordSize != recordSize) return -103;
    // Only whole records that lie inside the file.
    int64_t bytes = h.position;
    // The count is limited by what the file really holds. With records of 20 bytes, a position of
    // 100 and only 70 bytes after the header, the result is 70 / 20 = 3.
    const int64_t inFile = fileLength(fd) - kHstHeaderSize;
    if (bytes > inFile) bytes = inFile < 0 ? 0 : inFile;
    return bytes / recordSize;
}

// Appends the current sample, and on request the one before it, to the record's file in the home
// or the static repository. Once past the first checks it returns 0 even when the file failed: the
// outcome is in rec->fileError, which is set again on every call. fd, poolFd and the mutex are
// released on one common path, so a step that fails sets code and lets the later steps skip
// themselves instead of returning.
int WriteRecordToLTS(HstTblEntry* rec, int writePrevious, int toStaticRepository)
{
    // A depth of at least 1 is needed further down, where the previous slot is found with a modulo
    // by depthShort.
    if (rec == nullptr || rec->samples == nullptr || rec->depthShort < 1) return 20;
    if (WaitForMutex(hDbMutex, -1) != 0) return 132;
    char dir[130];
    if (toStaticRepository)
        copyHistoryStaticRepository(dir, sizeof dir);
    else
        copyHistoryHome(dir, sizeof dir);
    char path[192];
    historyPath(path, rec->fileName, toStaticRepository);
    int code = 0;
    if (toStaticRepository && !makeDirectoryPath(dir, 0)) code = 21;
    const bool standard = rec->useStdFiles != 0;
    // The static repository holds no pre-allocated files: a standard
    // record's file there is made by its first save, header first.
    const bool create = !standard || toStaticRepository;
    const int recordSize = getFileRecordSize(rec);
    // A rotation that failed is done before anything lands in today's file.
    if (code == 0 && standard && !toStaticRepository && rec->pendingRotation[0] != 0)
        retryPendingRotation(rec);
    int fd = -1;
    if (code == 0) {
        // A standard file in the home is opened without O_CREAT, so that a missing one is noticed
        // and made again at full size rather than appearing as an empty file.
        fd = create ? open(path, O_RDWR | O_CREAT, 0644) : open(path, O_RDWR);
        if (fd < 0 && standard && !toStaticRepository && remakeStandardFiles(rec)) fd = open(path, O_RDWR);
        if (fd < 0) code = 21;
        else if (standard && fileLength(fd) < kHstHeaderSize && !writeResetHeader(fd, recordSize)) code = 44;
    }
    int poolFd = -1;
    int64_t poolStart = 0;
    if (code == 0 && rec->hasDataPool) {
        // The pool file always lies in the same directory as the main file, and a pooled record is
        // written only when both are open.
        char poolPath[200];
        makePoolPath(poolPath, sizeof poolPath, dir, rec->fileName);
        poolFd = create ? open(poolPath, O_RDWR | O_CREAT, 0644) : open(poolPath, O_RDWR);
        if (poolFd < 0) {
            code = 21;
        } else if (standard) {
            HstFileHeader ph{};
            if (fileLength(poolFd) < kHstHeaderSize && !writeResetHeader(poolFd, recordSize)) code = 44;
            // A pool position that cannot be read or points past the end of the file restarts the
            // pool right behind its header.
            if (!readHeader(poolFd, &ph) || static_cast<int64_t>(ph.position) + kHstHeaderSize > fileLength(poolFd))
                ph.position = 0;
            poolStart = static_cast<int64_t>(ph.position) + kHstHeaderSize;
        } else {
            poolStart = fileLength(poolFd);
        }
    }
    int64_t position = 0;
    if (code == 0) {
        if (standard) {
            HstFileHeader h{};
            if (!readHeader(fd, &h)) {
                code = 21;
            } else {
                // The record size in the header has to match as well: a position can be a multiple
                // of the new size by chance, and old and new records would then stand in one file.
                int64_t pos = trustedPosition(fd, h, recordSize);
                if (pos < 0 || h.recordSize != recordSize) {
                    // A position that is no whole record or lies past the
                    // end: the file starts over, as a misaligned one does.
                    feclog("HIST: file alignment issue with %.32s (file will be reinitialized)", rec->fileName);
                    pos = 0;
                }
                position = pos + kHstHeaderSize;
            }
        } else {
            // A torn record at the end (a write cut short) goes, so that
            // this one starts on a record boundary.
            position = fileLength(fd);
            // With records of 20 bytes, a length of 110 becomes 110 - 110 % 20 = 100, and the new
            // record starts there.
            const int64_t whole = position - position % recordSize;
            if (whole != position) {
                feclog("HIST: cut %.32s back to its last whole record (%lld bytes)", rec->fileName,
                       static_cast<long long>(whole));
                if (ftruncate(fd, whole) != 0) code = 44;
                position = whole;
            }
        }
    }
    const int cur = rec->currentSlot;
    int slots[2];
    int nSlots = 0;
    if (code == 0) {
        // Slots form a ring: with depthShort 10 and current slot 0, the previous one is (0 - 1 +
        // 10) % 10 = 9.
        const int prev = (cur - 1 + rec->depthShort) % rec->depthShort;
        // The previous sample goes out only if it is newer than the last archived one and older
        // than the current one, which keeps times in the file ascending and avoids storing a
        // sample twice. It comes first in slots for the same reason.
        if (writePrevious && rec->lastArchivedTime > 100 && rec->timeStamps[prev] > rec->lastArchivedTime &&
            rec->timeStamps[prev] < rec->timeStamps[cur])
            slots[nSlots++] = prev;
        slots[nSlots++] = cur;
    }
    // Records and pool bodies count only when whole: a write cut short
    // (a full disk) is taken back, and the next one lands where it began.
    int64_t poolEnd = poolStart;
    int64_t poolKept = poolStart;
    int64_t written = 0;
    int nWritten = 0;
    for (int i = 0; i < nSlots && code == 0; ++i) {
        // Room for the largest stamps, a summary and a pool reference, 80 bytes; longer records
        // use the vector instead.
        char buffer[16 + 48 + 16];
        std::vector<char> large;
        char* bytes = buffer;
        if (recordSize > static_cast<int>(sizeof buffer)) {
            large.resize(static_cast<size_t>(recordSize));
            bytes = large.data();
        }
        // buildSample moves poolEnd as soon as the body is written. poolKept follows only once the
        // main record has landed too, so a body whose record failed is not counted. If the second
        // of two samples fails, the first still counts, with written and nWritten covering it
        // alone.
        const int n = buildSample(rec, slots[i], bytes, fd, &poolEnd, poolFd);
        if (n < 0) {
            code = -n;
        } else if (!writeAll(fd, bytes, static_cast<size_t>(n), position + written)) {
            code = 44;
        } else {
            written += n;
            poolKept = poolEnd;
            ++nWritten;
        }
    }
    // Header positions are 32 bits: a file that would pass them takes no
    // more records (what was written past the position stays uncounted).
    if (standard && written > 0 &&
        (position + written - kHstHeaderSize > 0xffffffffLL || poolKept - kHstHeaderSize > 0xffffffffLL)) {
        code = 44;
        written = 0;
        nWritten = 0;
        poolKept = poolStart;
    }
    // Only growing files are cut, since their length is their write position. A standard file
    // keeps its allocated size, and its unchanged header position already leaves the failed bytes
    // out.
    if (code != 0 && fd >= 0 && !standard && fileLength(fd) > position + written && ftruncate(fd, position + written) != 0)
        feclog("HIST: could not cut %.32s back to its last whole record : %s", rec->fileName, SystemGetLastErrorString());
    if (code != 0 && poolFd >= 0 && !standard && fileLength(poolFd) > poolKept) (void)ftruncate(poolFd, poolKept);
    if (standard && written > 0) {
        const int64_t end = position + written;
        if (end > rec->fileCapacity + kHstHeaderSize && rec->fileCapacity > 0 && !toStaticRepository) {
            // One time stamp serves all records, so this warning appears at most once a minute
            // altogether. Passing the capacity is no error: the file just grows.
            static std::atomic<time_t> lastWarning{0};
            const time_t now = detail::historyNow();
            if (now - lastWarning.load() >= 60) {
                lastWarning.store(now);
                feclogEx(kLogWarn, "HIST: record position %lld in %.32s exceeds capacity %lld", static_cast<long long>(end),
                       rec->fileName, static_cast<long long>(rec->fileCapacity));
            }
        }
        // The pool header goes first and the main header last. An interruption between them leaves
        // at worst counted pool bytes without a record, whereas the other order could leave
        // records whose bodies the next write overwrites.
        if (poolFd >= 0 && setFilePosition(poolFd, poolKept) != 0 && code == 0) code = 21;
        if (setFilePosition(fd, end) != 0) {
            if (code == 0) code = 21;
            // Without the new position the next write lands on these records again, so they do not
            // count as archived and lastArchivedTime stays put.
            nWritten = 0;
        }
    }
    if (fd >= 0) close(fd);
    if (poolFd >= 0) close(poolFd);
    if (nWritten > 0) {
        // The slot behind the ring, index depthShort, keeps a copy of the last archived sample, so
        // the sample and pool arrays need depthShort + 1 entries. After two samples it is the
        // current one; if only the first was written, the previous one.
        const int last = slots[nWritten - 1];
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
    // Set to 0 by a success. retryPendingRotation reads it at the next write to tell the first
    // failure of an outage from its repeats.
    rec->fileError = code;
    if (code != 0) {
        dbglog("HIST: write record to long-term storage %.32s : %.32s", rec->fileName, cc2str(code));
        // A failure that comes back after a success is not logged again.
        if (code != rec->loggedFileError) {
            rec->loggedFileError = code;
            feclog("HIST: write record %.32s  to %.128s: %.32s", rec->fileName, dir, cc2str(code));
        }
        // The alarm server clears the alarm once no record has such an
        // error (hasHstFileAlarm).
        if (isFileAlarmCode(code)) hooks::setFileErrorAlarm(rec->fileName);
    }
    return 0;
}

int WriteRecordToPIF(HstTblEntry* rec)
{
    if (rec == nullptr) return 20;
    // The copy is shallow: samples and stamps are shared with the record, while the file name,
    // error fields and lastArchivedTime are the copy's own. Clearing useStdFiles makes the "pi"
    // file a growing one, created by its first write.
    HstTblEntry copy = *rec;
    copy.fileName[0] = 'p';
    copy.fileName[1] = 'i';
    copy.useStdFiles = 0;
    const int code = WriteRecordToLTS(&copy, 0, 0);
    // The copy archived the sample into the record's own last slot; only
    // the file error is not the main file's.
    return code;
}

// Checks that the current file ends on a record boundary. A file that cannot be opened is no error
// here and gives 0, and a misaligned one is dealt with on the spot and also gives 0; 21 means that
// the header could not be read.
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
            // The header size as offset stores position 0: the space stays allocated, and new
            // records overwrite the old from the start.
            setFilePosition(fd, kHstHeaderSize);
        } else {
            char defunct[200];
            char home[130];
            copyHistoryHome(home, sizeof home);
            // A growing file has no header to reset, so it is moved aside under a new name and the
            // next write creates a fresh one.
            std::snprintf(defunct, sizeof defunct, "%.128s%.32s.defunct", home, rec->fileName);
            std::rename(path, defunct);
        }
    }
    (void)bytes;
    close(fd);
    return code;
}

// Starts a standard file over, first filling it with the records of a matching "ta" file if there
// is one: "ts240131.1a" looks for "ta240131.1a", in the home and then in the static repository.
// Names not starting with "ts" are refused with 20, which keeps a header from being written over
// the first records of a growing file.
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
        // The alternate file has no header, so its offset n lands at header size + n. The loop
        // ends at the first incomplete read, so a partial record at the end is not taken over.
        while (pread(altFd, buffer, static_cast<size_t>(recordSize), copied) == recordSize &&
               writeAll(fd, buffer, static_cast<size_t>(recordSize), kHstHeaderSize + copied))
            copied += recordSize;
        delete[] buffer;
        close(altFd);
        feclog("HIST: convert usable data from alternate file %.256s to standard file %.256s", altPath, path);
        unlink(altPath);
    }
    // With nothing copied, the time stays 0 along with the position, the mark of an empty file.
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
    // Records a day can bring, plus the spill-over allowance: an archive rate of 500 ms gives 1000
    // / 500 * 86400 = 172800. A rate of 0 or less counts as 1000 ms, which also avoids dividing by
    // zero. Monthly files allow for 31 days, spill-over included.
    int64_t records = static_cast<int64_t>(1000.0 / rate * 86400.0 + stdWorstCaseSpillOver.load());
    if (useMonthlyHistoryFiles.load()) records *= 31;
    return records;
}

// Bytes of a whole file, header included. rec must not be null, as its record size is read
// directly.
int64_t getStandardFileCapacity(const HstTblEntry* rec)
{
    return getWorstCaseNumRecordsInFile(rec) * getFileRecordSize(rec) + kHstHeaderSize;
}

// Assumes that each body fills its pool entry completely, so real use normally stays below this. 0
// means that the record has no pool.
int64_t getStandardPoolCapacity(const HstTblEntry* rec)
{
    if (rec == nullptr || !rec->hasDataPool) return 0;
    return getWorstCaseNumRecordsInFile(rec) * rec->poolCapacity + kHstHeaderSize;
}

int64_t getWorstCaseFileSpaceSizeBlocks(const HstTblEntry* rec)
{
    if (rec == nullptr) return 0;
    const int months = rec->isSummary ? 1 : rec->depthLongMonths;
    if (months <= 0 && !rec->isSummary) return 0;
    // Blocks of 1000 bytes, with one month added for the current one, as makeFilesForRecord makes
    // months + 1 sets. A capacity of 1500900 and 2 months give 1500 * 3 = 4500. The figure covers
    // one file a month; makeStandardFiles multiplies it by 31 for daily files.
    return getStandardFileCapacity(rec) / 1000 * (months + 1);
}

namespace {

// The header of a standard data-pool file starts over, as its main file's
// does: {0, 0, record size, 0}. Nothing happens without a pool file.
void resetPoolHeader(const char* dir, const char* mainName, int recordSize)
{
    char path[200];
    makePoolPath(path, sizeof path, dir, mainName);
    // Opened without O_CREAT, so a missing pool file is not brought into being with nothing but a
    // header.
    const int fd = open(path, O_WRONLY);
    if (fd < 0) return;
    const HstFileHeader h{0, 0, recordSize, 0};
    if (!writeAll(fd, &h, sizeof h, 0)) dbglog("HIST: %.125s -> %.32s", path, cc2str(44));
    close(fd);
}

// There are three ways through: the new file was allocated beforehand and is reset; the old file
// is renamed and then reset for the new period; or the rename fails, and the old name is kept in
// rec->pendingRotation so that WriteRecordToLTS can try again before its next write.
int rotateFiles(const char* oldName, const char* newName, HstTblEntry* rec, bool log)
{
    if (oldName == nullptr || newName == nullptr || rec == nullptr) return 20;
    char home[130];
    copyHistoryHome(home, sizeof home);
    char oldPath[192], newPath[192];
    historyPath(oldPath, oldName, 0);
    historyPath(newPath, newName, 0);
    const int recordSize = getFileRecordSize(rec);
    int code = 0;
    if (access(newPath, F_OK) == 0) {
        // Pre-allocated: it starts over. A header that cannot be reset
        // keeps the rotation pending, or the file would keep an old day.
        code = resetStats(newName, recordSize);
        if (code == 0) {
            if (rec->hasDataPool) resetPoolHeader(home, newName, recordSize);
            rec->pendingRotation[0] = 0;
            return 0;
        }
        std::snprintf(rec->pendingRotation, sizeof rec->pendingRotation, "%.31s", oldName);
    } else if (std::rename(oldPath, newPath) == 0) {
        rec->pendingRotation[0] = 0;
        // The data-pool file goes along with its main file.
        if (rec->hasDataPool) {
            char oldPool[200], newPool[200];
            makePoolPath(oldPool, sizeof oldPool, home, oldName);
            makePoolPath(newPool, sizeof newPool, home, newName);
            if (std::rename(oldPool, newPool) != 0 && errno != ENOENT)
                feclogEx(kLogError, "could not rename data pool file %s to %s", oldPool, newPool);
        }
        char poi[32];
        // The "pi" file that went with the old name is removed; unlink does nothing harmful if
        // there is none.
        std::snprintf(poi, sizeof poi, "pi%.29s", oldName + 2);
        char poiPath[192];
        historyPath(poiPath, poi, 0);
        unlink(poiPath);
        resetStats(newName, recordSize);
        if (rec->hasDataPool) resetPoolHeader(home, newName, recordSize);
        return 0;
    } else {
        if (log)
            feclogEx(kLogError, "HIST: could not rename %.32s to %.32s : %.128s", oldName, newName,
                     SystemGetLastErrorString());
        std::snprintf(rec->pendingRotation, sizeof rec->pendingRotation, "%.31s", oldName);
        resetStats(newName, recordSize);
        if (rec->hasDataPool) resetPoolHeader(home, newName, recordSize);
        code = 21;
    }
    if (log) feclog("HIST: rotateHistoryFile %.256s -> %.256s : %.32s", oldPath, newPath, cc2str(code));
    return code;
}

} // namespace

// An explicit rotation is always logged, unlike the silent repeats made by retryPendingRotation.
int rotateHistoryFile(const char* oldName, const char* newName, HstTblEntry* rec)
{
    return rotateFiles(oldName, newName, rec, true);
}

namespace {
// Guards the list and the two values below it, which together describe the latest directory scan
// for one record. The mutex is not recursive, so code that holds it calls scanLocked and not
// scanForOutdatedFiles.
std::mutex gOutdatedLock;
std::vector<std::string> gOutdatedFiles;   // at most 100 names
// Files of the boundary month that are still inside a depth given in days; makeFilesForRecord uses
// it to work out how many to make in this month.
int gStdDailyFiles = 0;
// Set when a scan stopped at kMaxOutdated names and the directory may hold more.
int gCanRescanOutdatedFiles = 0;
constexpr int kMaxOutdated = 100;

// The month lying `back` months before the date's month.
void monthBack(const struct tm& now, int back, int* year, int* month)
{
    // Works on a running month count. tm_year 124 and tm_mon 0 with back 2 give 1488 - 2 = 1486,
    // so the year is 123 + 1900 = 2023 and the month 10 + 1 = 11. The resulting month runs from 1
    // to 12, unlike tm_mon.
    int m = now.tm_year * 12 + now.tm_mon - back;
    *year = m / 12 + 1900;
    *month = m % 12 + 1;
}

// The depth the standard set of a record covers: a summary record keeps
// one month.
void standardDepth(const HstTblEntry* rec, int* months, int* days)
{
    *months = rec->isSummary ? 1 : rec->depthLongMonths;
    *days = rec->isSummary ? 0 : rec->depthLongDays;
}

// Under gOutdatedLock.
int scanLocked(int slot, int months, int days)
{
    // Errors are negative codes, so that they stay distinct from the number of files found, 0 or
    // more.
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
        // Finds the first day still inside the depth. On the 20th with 5 days it is the 15th. On 5
        // March of a leap year with 10 days and no months, 5 - 10 = -5 falls into February, and -5
        // + 28 + 1 makes it the 24th. The division by 4 is a sufficient leap year test from 1901
        // to 2099.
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
    gOutdatedFiles.clear();
    gStdDailyFiles = 0;
    gCanRescanOutdatedFiles = 0;
    DIR* d = opendir(home);
    if (d == nullptr) return 0;
    while (dirent* e = readdir(d)) {
        const char* n = e->d_name;
        const char* dot = std::strrchr(n, '.');
        // Accepts only names as makeHistoryFileName builds them: the record's prefix, the dot
        // after eight characters, and exactly its index in hex. Data-pool files are not listed;
        // they follow their main file in recycleOutdatedFile.
        if (std::strncmp(n, prefix, 2) != 0 || dot == nullptr || dot - n != 8 || std::strcmp(dot + 1, hex) != 0) continue;
        int yy = 0, mm = 0, dd = 0;
        if (std::sscanf(n + 2, "%2d%2d%2d", &yy, &mm, &dd) != 3) continue;
        const int fileMonths = (2000 + yy) * 12 + mm;
        const int boundary = by * 12 + bm;
        // Months count as year * 12 + month on both sides. Later months are kept whole, earlier
        // ones are outdated whole, and only the boundary month needs a look at the day; without a
        // depth in days it is kept whole too.
        if (fileMonths > boundary) continue;
        if (fileMonths == boundary) {
            if (days <= 0) continue;
            if (dd >= bday) {
                ++gStdDailyFiles;
                continue;
            }
        }
        gOutdatedFiles.emplace_back(n);
        // The rest waits for a rescan once these are used up.
        if (static_cast<int>(gOutdatedFiles.size()) >= kMaxOutdated) {
            gCanRescanOutdatedFiles = 1;
            break;
        }
    }
    closedir(d);
    return static_cast<int>(gOutdatedFiles.size());
}

// Renames the last outdated file of the record (and its data-pool file) to
// the new name; rescans when the list runs empty after a cut scan. True
// when a file was renamed.
bool recycleOutdatedFile(int slot, HstTblEntry* rec, const char* home, const char* name, const char* path)
{
    std::lock_guard<std::mutex> lock(gOutdatedLock);
    if (gOutdatedFiles.empty()) return false;
    const std::string from = gOutdatedFiles.back();
    // Taken off the list before the rename, so a file that cannot be renamed is not tried over and
    // over; the caller then simply creates a new one.
    gOutdatedFiles.pop_back();
    char fromPath[200];
    std::snprintf(fromPath, sizeof fromPath, "%.132s%.32s", home, from.c_str());
    const bool renamed = std::rename(fromPath, path) == 0;
    if (renamed) {
        if (gHstExtraLogging.load()) feclog("HIST: recycle history file %.32s to %.32s", from.c_str(), name);
        if (rec->hasDataPool) {
            char a[200], b[200];
            makePoolPath(a, sizeof a, home, from.c_str());
            makePoolPath(b, sizeof b, home, name);
            // A pool file that is not there is made by the caller.
            if (std::rename(a, b) != 0 && errno != ENOENT) {
                feclogEx(kLogError, "could not rename data pool file %s to %s", a, b);
                if (errorDebug.load()) feclog("rename data pool file : %s", SystemGetLastErrorString());
            }
        }
    }
    // Runs while the lock is still held, which scanLocked needs. Renamed files carry their new
    // names by now, so the rescan does not list them under the old ones.
    if (gOutdatedFiles.empty() && gCanRescanOutdatedFiles) {
        int months = 0, days = 0;
        standardDepth(rec, &months, &days);
        const int more = scanLocked(slot, months, days);
        if (gHstExtraLogging.load())
            feclog("HIST: rescanning for outdated files for rec %d (0x%x) -> (%.6s)/%.64s[%.64s] : %d additional files",
                   rec->recordIndex, rec->recordIndex, rec->module, rec->device, rec->property, more < 0 ? 0 : more);
    }
    return renamed;
}

// Cuts or extends an open standard file to its capacity, never below the
// records its header counts (a file written past its capacity keeps
// them). 0, or 44 when the size cannot be set.
int sizeStandardFile(int fd, int64_t capacity, int recordSize, bool keepRecords)
{
    int64_t target = capacity;
    if (keepRecords) {
        HstFileHeader h{};
        // The header's position is believed only if it fits this record size and lies within the
        // file; otherwise the plain capacity applies.
        if (readHeader(fd, &h) && h.recordSize == recordSize && recordSize > 0 && h.position % recordSize == 0 &&
            static_cast<int64_t>(h.position) + kHstHeaderSize <= fileLength(fd))
            target = std::max<int64_t>(target, static_cast<int64_t>(h.position) + kHstHeaderSize);
    }
    // ftruncate both cuts and extends, and an extension reads as zeros. The equal case is left out
    // so that a file of the right size is not touched.
    if (stdFileSetProbe.load() || target == fileLength(fd)) return 0;
    return ftruncate(fd, target) == 0 ? 0 : 44;
}

} // namespace

int scanForOutdatedFiles(int slot, int months, int days)
{
    std::lock_guard<std::mutex> lock(gOutdatedLock);
    return scanLocked(slot, months, days);
}

// Makes or checks one standard file, with its pool file, for a day of the month lying monthsBack
// before now. It can be run again on existing files: past days keep their contents, and the
// current file is reset only when its header does not fit the record or the day.
int makeStandardFiles(int slot, int monthsBack, int day)
{
    if (ServerExitCondition.load() != 0) return 90;
    HstTblEntry* rec = hstRecord(slot);
    if (rec == nullptr) return 63;
    const time_t now = detail::historyNow();
    struct tm t{};
    if (localtime_r(&now, &t) == nullptr) return 66;
    const bool monthly = useMonthlyHistoryFiles.load() != 0;
    int y = 0, m = 0;
    monthBack(t, monthsBack, &y, &m);
    struct tm date{};
    date.tm_year = y - 1900;
    date.tm_mon = m - 1;
    date.tm_mday = monthly ? 1 : day;
    char name[32];
    makeHistoryFileName(name, "ts", date, rec->recordIndex);
    // Only the current file gets the header and date checks below and becomes the record's file
    // name.
    const bool current = monthsBack == 0 && (monthly || day == t.tm_mday);
    char home[130];
    copyHistoryHome(home, sizeof home);
    char path[192];
    historyPath(path, name, 0);
    char pool[200];
    makePoolPath(pool, sizeof pool, home, name);
    const bool pooled = rec->hasDataPool != 0;
    // Tested before the open, which creates the file and would hide the difference. Recycling also
    // has to come first, as a rename onto an already open file would leave fd pointing at the
    // replaced one.
    const bool existed = access(path, F_OK) == 0;
    const bool recycled = !existed && recycleOutdatedFile(slot, rec, home, name, path);
    const int fd = open(path, O_RDWR | O_CREAT, 0644);
    if (fd < 0) return 21;
    const int poolFd = pooled ? open(pool, O_RDWR | O_CREAT, 0644) : -1;
    if (pooled && poolFd < 0) {
        close(fd);
        return 21;
    }
    const int recordSize = getFileRecordSize(rec);
    const int64_t records = getWorstCaseNumRecordsInFile(rec);
    const int64_t capacity = getStandardFileCapacity(rec);
    const int64_t poolCapacity = getStandardPoolCapacity(rec);
    rec->fileCapacity = capacity;
    // The modules, and with them their histories, are set up by the first
    // server pass, after the system initialisation: the start lasts until
    // the system is marked running.
    const bool beforeStart = hooks::systemRunning() == 0;
    // A new file (or one taken over from an outdated day) starts over.
    const bool fresh = !existed || recycled;
    const int64_t size = fileLength(fd);
    // Existing files are adjusted only during the start, not while the system runs. Up to 49 bytes
    // above the capacity are tolerated, so small differences do not cause a resize.
    const bool resize = fresh || (beforeStart && (size < capacity || size >= capacity + 50));
    if (resize && !fresh)
        feclog("HIST: rec %d (0x%x) file space capacity for %d records needs to be adjusted to %d records",
               rec->recordIndex, rec->recordIndex, static_cast<int>((size - kHstHeaderSize) / recordSize),
               static_cast<int>(records));
    bool poolFresh = false, poolResize = false;
    if (pooled) {
        const int64_t poolSize = fileLength(poolFd);
        poolFresh = fresh || poolSize < kHstHeaderSize;
        poolResize = poolFresh || (beforeStart && (poolSize < poolCapacity || poolSize > poolCapacity + 4096));
        if (poolResize && !poolFresh)
            feclog("HIST: rec %d (0x%x) file pool capacity for %d records needs to be adjusted to %d records",
                   rec->recordIndex, rec->recordIndex,
                   static_cast<int>((poolSize - kHstHeaderSize) / std::max(1, rec->poolCapacity)),
                   static_cast<int>(records));
    }
    // Tied to day 1, so that a set of 31 daily files does not repeat these lines for each file.
    if (day == 1 && (resize || poolResize)) {
        int months = 0, days = 0;
        standardDepth(rec, &months, &days);
        feclog("HIST: creating file space for history rec %d (0x%x) (depth %d months)", rec->recordIndex,
               rec->recordIndex, months);
        if (!monthly) feclog("file space includes 31 separate files per month");
        // The main files' worst case: the data-pool files come on top.
        feclog("HIST: file space for history rec %d (0x%x) requires %d blocks", rec->recordIndex, rec->recordIndex,
               static_cast<int>(getWorstCaseFileSpaceSizeBlocks(rec) * (monthly ? 1 : 31)));
    }
    int code = 0;
    if (resize) code = sizeStandardFile(fd, capacity, recordSize, !fresh);
    if (code == 0 && poolResize) code = sizeStandardFile(poolFd, poolCapacity, recordSize, false);
    bool reset = fresh;
    if (code == 0 && current && !reset) {
        HstFileHeader h{};
        if (!readHeader(fd, &h)) {
            feclog("HIST: error reading local history standard file : %s", name);
            code = 21;
        } else if (h.recordSize != recordSize) {
            feclog("HIST: needed to adjust record size in local history standard file : %s", name);
            // Records of another size cannot be continued, so the file starts over instead of
            // mixing two layouts.
            reset = true;
        } else if (h.position != 0 || h.time != 0) {
            // The time is that of the last position update. If it falls on another day, or another
            // month with monthly files, the contents belong to an earlier use of the file and are
            // dropped. A header with position and time both 0 skips this, or its time would be
            // read as a day in 1970.
            const time_t ht = h.time;
            struct tm hl{};
            localtime_r(&ht, &hl);
            if (hl.tm_year != date.tm_year || hl.tm_mon != date.tm_mon || (!monthly && hl.tm_mday != date.tm_mday))
                reset = true;
        }
    }
    if (code == 0 && reset && !writeResetHeader(fd, recordSize)) code = 21;
    // A pool file follows its main file, and a new one starts empty; so
    // does the current one whose header is not a pool header of the record.
    bool poolReset = reset || poolFresh;
    if (code == 0 && pooled && current && !poolReset) {
        HstFileHeader ph{};
        poolReset = !readHeader(poolFd, &ph) || ph.recordSize != recordSize;
    }
    if (code == 0 && pooled && poolReset && !writeResetHeader(poolFd, recordSize)) code = 21;
    close(fd);
    if (poolFd >= 0) close(poolFd);
    if (current) std::snprintf(rec->fileName, sizeof rec->fileName, "%s", name);
    return code;
}

// Goes through each month from the current one back to the record's depth. A failing file does not
// stop the others; the result is the code of the last failure, or 0.
int makeFilesForRecord(int slot)
{
    if (ServerExitCondition.load() != 0) return 90;
    HstTblEntry* rec = hstRecord(slot);
    if (rec == nullptr) return 63;
    int months = 0, days = 0;
    standardDepth(rec, &months, &days);
    if (months < 0) return 103;
    gServerCycleState.store(13);
    // Its lines (and those of the files it makes) go to the debug output
    // too while it runs.
    struct EchoToDebug {
        int before = sendToDbg.exchange(1);
        ~EchoToDebug() { sendToDbg.store(before); }
    } echo;
    int found = 0, inDepth = 0;
    {
        // The lock covers the scan and the reading of its count only. It has to be free again
        // before makeStandardFiles runs, since recycleOutdatedFile takes it and would otherwise
        // deadlock.
        std::lock_guard<std::mutex> lock(gOutdatedLock);
        found = scanLocked(slot, months, days);
        inDepth = gStdDailyFiles;
    }
    if (found < 0)
        feclog("HIST: check standard files for rec %d (0x%x) -> (%.6s)/%.64s[%.64s] : %.32s", rec->recordIndex,
               rec->recordIndex, rec->module, rec->device, rec->property, cc2str(-found));
    else
        feclog("HIST: check standard files for rec %d (0x%x) -> (%.6s)/%.64s[%.64s] : found %d recyclable files",
               rec->recordIndex, rec->recordIndex, rec->module, rec->device, rec->property, found);
    const time_t now = detail::historyNow();
    struct tm t{};
    localtime_r(&now, &t);
    int first = 1, last = useMonthlyHistoryFiles.load() ? 1 : 31;
    if (days > 0 && !useMonthlyHistoryFiles.load()) {
        // With 5 days of depth on the 20th, files 15 to 20 are made, the same first day that
        // scanLocked keeps. On the 5th with 10 days, after a month of 31 days, files 26 to 31 of
        // that month may still count, six of them, and last becomes 10 + 5 - 6 = 9.
        if (days < t.tm_mday) {
            first = t.tm_mday - days;
            last = t.tm_mday;
        } else {
            // The depth reaches into the month before: the files of that
            // month still inside it leave fewer to make in this one.
            last = std::max(t.tm_mday, inDepth > 0 ? days + t.tm_mday - inDepth : days + 1);
            last = std::min(last, 31);
        }
    }
    int result = 0;
    // Runs months + 1 times, the current month included. Daily files use the same day range in
    // each month, so a full set has 31 files whatever the month's length.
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

// The first name starting with "ts" settles it, whichever record it belongs to. A home that cannot
// be opened counts as having none.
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
    // A repository that cannot be opened, for instance because nothing was ever saved, counts as
    // holding no files.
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

// Moves every entry of one directory into another and then removes the emptied source. Empty, null
// or equal names and a source that cannot be opened give 0 with nothing done; the source is opened
// before the target is made, so a missing source does not leave a new target behind.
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
        // rename works only within one file system and replaces a file of the same name in the
        // target. An entry that fails stays where it is, the rest still move, and the result is
        // 21.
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

void freeOutdatedFileList()
{
    std::lock_guard<std::mutex> lock(gOutdatedLock);
    // Swapping with an empty vector gives the memory back, which clear() would not do.
    std::vector<std::string>().swap(gOutdatedFiles);
    gStdDailyFiles = 0;
    gCanRescanOutdatedFiles = 0;
}

} // namespace kosp::history

namespace kosp::history::detail {

void resetHistoryFiles()
{
    // Forgets the times of earlier attempts, so the one-minute limit of remakeStandardFiles does
    // not hold back the first recovery afterwards.
    gLastRemake.clear();
    freeOutdatedFileList();
}

} // namespace kosp::history::detail
