/*
 * Exercises how history samples get from a record's in-memory slots into archive files on disk,
 * and how those files are checked, reset and rotated. A test sets up a record, fills slots with
 * known stamps and values, calls the writer or a file routine, then compares the bytes left in
 * home(). Two layouts are covered: appended files hold bare records back to back, while standard
 * files are sized in advance and begin with a 16-byte header whose position counts the record
 * bytes in use. That position excludes the header, so position 20 means that the next record
 * starts at byte 36.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "history_support.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/settings.h"

using namespace kosp;
using namespace kosp::history;
using kosp::test::readAll;

namespace {

class HistoryFiles : public test::HistoryTest {
protected:
    // A FLOAT record of depth 4 in slot 0 writing to `name`.
    HstTblEntry* floatRecord(const char* name, int standard)
    {
        HistorySpecStruct spec{};
        spec.depthShort = 4;
        spec.depthLong = 1;
        // EXPECT is used because ASSERT macros return without a value and cannot stand in a
        // function that returns a pointer.
        EXPECT_EQ(addHistoryItem(0, "HEQM", "P", "D", nullptr, 1, FMT_FLOAT, 31, &spec, 0), 0);
        nHistoryRecords.store(1);
        HstTblEntry* r = hstRecord(0);
        // The name is overwritten with a fixed one, so the expected file does not depend on the
        // date of the run.
        std::snprintf(r->fileName, sizeof r->fileName, "%s", name);
        r->useStdFiles = standard;
        return r;
    }
    // The two integer stamps are derived from the slot, so the bytes on disk show which slot they
    // came from: slot 2 gives 20 and 200. The offset of slot * 4 holds only for records of a
    // single float.
    void sample(HstTblEntry* r, int slot, double t, float v)
    {
        r->currentSlot = slot;
        r->timeStamps[slot] = t;
        r->sysStamps[slot] = slot * 10;
        r->usrStamps[slot] = slot * 100;
        std::memcpy(static_cast<char*>(r->samples) + slot * 4, &v, 4);
    }
    // Writes the header followed by zeroed records, replacing an existing file: 10 records of 20
    // bytes give 216 bytes. The temporary stream closes at the end of its statement, so the file
    // is complete before the caller goes on.
    void makeStandardFile(const char* name, int recordSize, int records, HstFileHeader h)
    {
        std::vector<char> bytes(16 + static_cast<size_t>(recordSize) * records, 0);
        std::memcpy(bytes.data(), &h, 16);
        std::ofstream(home() + name, std::ios::binary).write(bytes.data(), static_cast<long>(bytes.size()));
    }
    // The file must hold at least 16 bytes, because the copy does not check the length.
    HstFileHeader header(const char* name)
    {
        HstFileHeader h{};
        std::memcpy(&h, readAll(home() + name).data(), 16);
        return h;
    }
};

// Builds the expected image of a one-float record: an 8-byte time, two 4-byte stamps and the
// 4-byte value, 20 bytes in the machine's own byte order.
std::string recordBytes(double t, int32_t sys, int32_t usr, float v)
{
    std::string s(20, '\0');
    std::memcpy(&s[0], &t, 8);
    std::memcpy(&s[8], &sys, 4);
    std::memcpy(&s[12], &usr, 4);
    std::memcpy(&s[16], &v, 4);
    return s;
}

TEST_F(HistoryFiles, FileNames)
{
    struct Case {
        const char* prefix;
        int y, m, d, index;
        // The name is the prefix, two digits each for year, month and day, then the index in
        // unpadded lower-case hex: 31 becomes 1f and 256 becomes 100.
        const char* name;
    } cases[] = {{"ts", 2024, 3, 5, 31, "ts240305.1f"}, {"ta", 2023, 12, 31, 10, "ta231231.a"}, {"ar", 2000, 1, 1, 256, "ar000101.100"}};
    for (const Case& c : cases) {
        struct tm t{};
        t.tm_year = c.y - 1900;
        t.tm_mon = c.m - 1;
        t.tm_mday = c.d;
        char name[32];
        makeHistoryFileName(name, c.prefix, t, c.index);
        EXPECT_STREQ(name, c.name);
    }
    struct tm t{};
    t.tm_year = 124;
    t.tm_mon = 2;
    t.tm_mday = 5;
    // Monthly files put day 01 in the name whatever the date, so 5 March gives 240301.
    useMonthlyHistoryFiles.store(1);
    char name[32];
    makeHistoryFileName(name, "ts", t, 31);
    EXPECT_STREQ(name, "ts240301.1f");
}

TEST_F(HistoryFiles, AppendedFileWithWritePrevious)
{
    HstTblEntry* r = floatRecord("ta240305.1f", 0);
    sample(r, 1, 1000.5, 1.5f);
    ASSERT_EQ(WriteRecordToLTS(r, 1, 0), 0);   // nothing archived before: only the newest
    EXPECT_EQ(r->fileError, 0);
    EXPECT_DOUBLE_EQ(r->lastArchivedTime, 1000.5);
    sample(r, 2, 1001.5, 2.5f);
    // Two samples are now newer than the last archived time of 1000.5, so the next call has to
    // write both, oldest first.
    sample(r, 3, 1002.5, 3.5f);
    ASSERT_EQ(WriteRecordToLTS(r, 1, 0), 0);   // slot 2 lies between: written first
    EXPECT_EQ(readAll(home() + "ta240305.1f"),
              recordBytes(1000.5, 10, 100, 1.5f) + recordBytes(1001.5, 20, 200, 2.5f) + recordBytes(1002.5, 30, 300, 3.5f));
    // The last archived slot holds the newest sample.
    float last = 0;
    // The ring uses slots 0 to 3, so index 4 is an extra slot behind it, at byte 16 of the float
    // samples.
    std::memcpy(&last, static_cast<char*>(r->samples) + 4 * 4, 4);
    EXPECT_FLOAT_EQ(last, 3.5f);
    int fd = open((home() + "ta240305.1f").c_str(), O_RDONLY);
    EXPECT_EQ(getNumberOfRecords(fd, 20, 0), 3);
    close(fd);
    // The pi file takes its date and index from the record's current file name and receives just
    // the newest sample.
    ASSERT_EQ(WriteRecordToPIF(r), 0);
    EXPECT_EQ(readAll(home() + "pi240305.1f"), recordBytes(1002.5, 30, 300, 3.5f));
    // A torn record at the end (a write cut short) goes before the next one.
    std::ofstream(home() + "ta240305.1f", std::ios::app | std::ios::binary) << "torn";
    // The ring wraps from slot 3 to slot 0. The file is 64 bytes long with the torn tail; cutting
    // it back to 60 and adding 20 gives the 80 checked below.
    sample(r, 0, 1003.5, 4.5f);
    ASSERT_EQ(WriteRecordToLTS(r, 0, 0), 0);
    const std::string bytes = readAll(home() + "ta240305.1f");
    ASSERT_EQ(bytes.size(), 4u * 20);
    EXPECT_EQ(bytes.substr(60), recordBytes(1003.5, 0, 0, 4.5f));
}

// A write failing with one code is logged once, however many writes
// succeed between its failures.
TEST_F(HistoryFiles, AFailedWriteIsLoggedOncePerCode)
{
    gIsRunningAsServer = 1;   // the server's log is written
    HstTblEntry* r = floatRecord("ta240305.1f", 0);
    auto logged = [&] {
        const std::string log = readAll(dir() + "/fec.log");
        int n = 0;
        for (size_t at = log.find("HIST: write record ta240305.1f  to "); at != std::string::npos;
             at = log.find("HIST: write record ta240305.1f  to ", at + 1))
            ++n;
        return n;
    };
    const std::string file = home() + "ta240305.1f";
    // Each round fails once and then succeeds, with times rising by one second per write and slots
    // running 0, 1, 2, 3, 0, 1. A success in between must not make the same error count as new.
    for (int i = 0; i < 3; ++i) {
        // A directory in the file's place: the write fails.
        ASSERT_EQ(mkdir(file.c_str(), 0755), 0);
        sample(r, (2 * i) % 4, 1000.5 + 2 * i, 1.5f);
        WriteRecordToLTS(r, 0, 0);
        EXPECT_NE(r->fileError, 0);
        ASSERT_EQ(rmdir(file.c_str()), 0);
        sample(r, (2 * i + 1) % 4, 1001.5 + 2 * i, 2.5f);
        WriteRecordToLTS(r, 0, 0);
        EXPECT_EQ(r->fileError, 0);
        // The file has to go so that mkdir can take its name in the next round.
        ASSERT_EQ(unlink(file.c_str()), 0);
    }
    EXPECT_EQ(logged(), 1);
}

TEST_F(HistoryFiles, StandardFileHeaderAdvances)
{
    HstTblEntry* r = floatRecord("ts240305.1f", 1);
    makeStandardFile("ts240305.1f", 20, 10, {0, 0, 20, 0});
    sample(r, 1, 1000.0, 1.0f);
    ASSERT_EQ(WriteRecordToLTS(r, 0, 0), 0);
    sample(r, 2, 1001.0, 2.0f);
    sample(r, 3, 1002.0, 3.0f);
    // Written past the record's capacity: still written, with a warning.
    r->fileCapacity = 20;
    gIsRunningAsServer = 1;   // the log is written
    // The header stands at 20, so slots 2 and 3 land at bytes 36 and 56. The second ends at 76,
    // which is 16 + 60, the position named in the warning.
    ASSERT_EQ(WriteRecordToLTS(r, 1, 0), 0);
    gIsRunningAsServer = 0;
    const std::string log = readAll(dir() + "/fec.log");
    EXPECT_NE(log.find("[WARN] HIST: record position 76 in ts240305.1f exceeds capacity 20"), std::string::npos) << log;
    EXPECT_EQ(header("ts240305.1f").position, 60u);
    EXPECT_EQ(header("ts240305.1f").recordSize, 20);
    const std::string bytes = readAll(home() + "ts240305.1f");
    // The size is unchanged because the records overwrite zeroed space that was already there.
    ASSERT_EQ(bytes.size(), 16u + 200u);
    EXPECT_EQ(bytes.substr(16, 60),
              recordBytes(1000.0, 10, 100, 1.0f) + recordBytes(1001.0, 20, 200, 2.0f) + recordBytes(1002.0, 30, 300, 3.0f));
}

// A header position read from disk is not trusted.
TEST_F(HistoryFiles, CorruptHeadersNeverWriteIntoAHole)
{
    struct Case {
        const char* what;
        HstFileHeader h;
    } cases[] = {{"past the end", {0xfffffff0u, 0, 20, 0}}, {"not whole records", {30, 0, 20, 0}}, {"other size", {40, 0, 24, 0}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        detail::resetHistory();
        // The directory is set again after the reset and before the record is made.
        SetHistoryFilesRepository(home().c_str());
        HstTblEntry* r = floatRecord("ts240305.1f", 1);
        makeStandardFile("ts240305.1f", 20, 4, c.h);
        sample(r, 1, 7.0, 7.0f);
        ASSERT_EQ(WriteRecordToLTS(r, 0, 0), 0);
        const std::string bytes = readAll(home() + "ts240305.1f");
        EXPECT_EQ(bytes.size(), 16u + 80u);
        EXPECT_EQ(bytes.substr(16, 20), recordBytes(7.0, 10, 100, 7.0f));
        EXPECT_EQ(header("ts240305.1f").position, 20u);
    }
    // Counts cover whole records inside the file.
    makeStandardFile("ts240306.1f", 20, 4, {0xfffffff0u, 0, 20, 0});
    int fd = open((home() + "ts240306.1f").c_str(), O_RDONLY);
    // With an unusable position the count comes from the file size: 80 / 20 = 4.
    EXPECT_EQ(getNumberOfRecords(fd, 20, 1), 4);
    // Asking for a record size other than the header's is an error. Both query functions return
    // errors as negative numbers, so a count cannot be mistaken for one.
    EXPECT_EQ(getNumberOfRecords(fd, 24, 1), -103);
    close(fd);
    std::ofstream(home() + "ts240307.1f") << "short";
    fd = open((home() + "ts240307.1f").c_str(), O_RDONLY);
    EXPECT_EQ(getNumberOfRecords(fd, 20, 1), -21);
    EXPECT_EQ(getFilePosition(fd, 1), -21);
    close(fd);
}

TEST_F(HistoryFiles, IntegrityCheck)
{
    HistorySpecStruct spec{};
    spec.depthShort = 4;
    spec.depthLong = 1;
    // A DOUBLE record: 24 bytes a record; 1000 bytes are no whole number.
    ASSERT_EQ(addHistoryItem(0, "HEQM", "P", "D", nullptr, 1, FMT_DOUBLE, 10, &spec, 0), 0);
    HstTblEntry* r = hstRecord(0);
    std::ofstream(home() + r->fileName) << std::string(1000, 'x');
    // 1000 bytes are 41 records of 24 and 16 left over. The file is set aside under a new name,
    // not deleted, and the check still returns 0.
    EXPECT_EQ(checkFileIntegrity(r), 0);
    EXPECT_NE(access((home() + r->fileName + ".defunct").c_str(), F_OK), -1);
    EXPECT_EQ(access((home() + r->fileName).c_str(), F_OK), -1);
    // A standard file whose position is misaligned starts over.
    r->useStdFiles = 1;
    // Position 25 is one byte past a whole record.
    makeStandardFile(r->fileName, 24, 4, {25, 0, 24, 0});
    EXPECT_EQ(checkFileIntegrity(r), 0);
    EXPECT_EQ(header(r->fileName).position, 0u);
    std::ofstream(home() + r->fileName) << "short";
    // Five bytes cannot hold the header. Here the error code comes back positive, unlike in the
    // query functions.
    EXPECT_EQ(checkFileIntegrity(r), 21);
}

TEST_F(HistoryFiles, ResetTakesTheAppendedFileOfTheDay)
{
    makeStandardFile("ts240305.1f", 20, 10, {100, 5, 20, 0});
    std::ofstream(home() + "ta240305.1f", std::ios::binary) << recordBytes(1, 2, 3, 4.0f) << recordBytes(5, 6, 7, 8.0f) << "xx";
    // The two whole records move behind the header, giving position 40; the trailing xx is dropped
    // and the appended file is removed.
    ASSERT_EQ(resetStats("ts240305.1f", 20), 0);
    EXPECT_EQ(header("ts240305.1f").position, 40u);
    EXPECT_EQ(readAll(home() + "ts240305.1f").substr(16, 40), recordBytes(1, 2, 3, 4.0f) + recordBytes(5, 6, 7, 8.0f));
    EXPECT_EQ(access((home() + "ta240305.1f").c_str(), F_OK), -1);
    // With no appended file left to take in, the same call empties the standard file and clears
    // its time.
    ASSERT_EQ(resetStats("ts240305.1f", 20), 0);
    EXPECT_EQ(header("ts240305.1f").position, 0u);
    EXPECT_EQ(header("ts240305.1f").time, 0);
    // The 20 returned here is an error code for a name that is not a standard file, not the record
    // size passed in. A standard file that does not exist gives 21.
    EXPECT_EQ(resetStats("ta240305.1f", 20), 20);
    EXPECT_EQ(resetStats("ts240399.1f", 20), 21);
}

} // namespace

namespace {

TEST_F(HistoryFiles, CapacityAndTheFourGibLimit)
{
    HistorySpecStruct spec{};
    spec.depthShort = 2;
    spec.depthLong = 1;
    spec.archiveRate = 1000;
    spec.pollingRate = 1000;
    // Set before the items are added, because adding an item already settles its file type, name
    // and capacity.
    useStandardFileSet.store(1);
    // A DOUBLE record: 86400 + 1000 records of 24 bytes after the header.
    ASSERT_EQ(addHistoryItem(0, "HEQM", "P", "D", nullptr, 1, FMT_DOUBLE, 1, &spec, 0), 0);
    nHistoryRecords.store(1);
    EXPECT_EQ(getWorstCaseNumRecordsInFile(hstRecord(0)), 87400);
    // A record is 16 bytes of stamps plus one 8-byte double.
    EXPECT_EQ(hstRecord(0)->fileCapacity, 16 + 87400 * 24);
    EXPECT_STREQ(GetFilePrefix(0), "ts");
    // 24,576 bytes archived each second: past 2 GiB, computed without wrapping.
    ASSERT_EQ(addHistoryItem(1, "HEQM", "P", "LARGE", nullptr, 6144, FMT_FLOAT, 2, &spec, 0), 0);
    nHistoryRecords.store(2);
    // This comes to 2,149,340,816, just above the 32-bit signed limit of 2,147,483,647, so the LL
    // suffix is needed to keep the expected value from overflowing.
    EXPECT_EQ(hstRecord(1)->fileCapacity, 16 + 87400LL * (24576 + 16));
    EXPECT_EQ(hstRecord(1)->useStdFiles, 1);
    // Twice that passes 4 GiB, beyond the header's 32-bit position: appended files.
    ASSERT_EQ(addHistoryItem(2, "HEQM", "P", "HUGE", nullptr, 12288, FMT_FLOAT, 3, &spec, 0), 0);
    nHistoryRecords.store(3);
    // 87400 * (49152 + 16) + 16 is 4,297,283,216, slightly more than the 4,294,967,295 a 32-bit
    // position can reach.
    EXPECT_GT(getStandardFileCapacity(hstRecord(2)), 0xffffffffLL);
    EXPECT_EQ(hstRecord(2)->useStdFiles, 0);
    EXPECT_EQ(std::string(hstRecord(2)->fileName).substr(0, 2), "ta");
}

TEST_F(HistoryFiles, RotationRenamesAndResets)
{
    HstTblEntry* r = floatRecord("ts240305.1f", 1);
    makeStandardFile("ts240205.1f", 20, 4, {40, 5, 20, 0});
    std::ofstream(home() + "pi240205.1f") << "x";
    // The old file is renamed to the new name and its position goes from 40 back to 0. The pi file
    // of the old day is deleted along with it.
    ASSERT_EQ(rotateHistoryFile("ts240205.1f", "ts240305.1f", r), 0);
    EXPECT_EQ(access((home() + "ts240205.1f").c_str(), F_OK), -1);
    EXPECT_EQ(access((home() + "pi240205.1f").c_str(), F_OK), -1);
    EXPECT_EQ(header("ts240305.1f").position, 0u);
    // The source does not exist, so the rotation fails and the record keeps the old name as
    // pending.
    EXPECT_EQ(rotateHistoryFile("ts240101.1f", "ts240102.1f", r), 21);
    EXPECT_STREQ(r->pendingRotation, "ts240101.1f");
    EXPECT_EQ(rotateHistoryFile(nullptr, "x", r), 20);
}

} // namespace

namespace {

// Noon gives the same calendar date in UTC and in time zones up to eleven hours either side.
time_t march5() { return 1709640000; }   // 2024-03-05 12:00 UTC

TEST_F(HistoryFiles, StandardSetIsMadeWithRecycling)
{
    detail::setHistoryClock(march5);
    useStandardFileSet.store(1);
    // Without spare records the size is exact: one sample every 60 seconds makes 1440 a day.
    SetStandardSpillOverSize(0);
    HistorySpecStruct spec{};
    spec.depthShort = 2;
    spec.depthLong = 3 << 16;   // three days
    spec.archiveRate = 60000;
    spec.pollingRate = 1000;
    makeStandardFile("ts240201.1f", 24, 2, {48, 5, 24, 0});    // outdated: recycled
    makeStandardFile("ts240305.1f", 20, 100, {2000, 5, 20, 0});   // another record size: reset
    ASSERT_EQ(addHistoryItem(0, "HEQM", "P", "D", nullptr, 1, FMT_DOUBLE, 31, &spec, 0), 0);
    nHistoryRecords.store(1);
    ASSERT_EQ(makeFilesForRecord(0), 0);
    HstTblEntry* r = hstRecord(0);
    EXPECT_STREQ(r->fileName, "ts240305.1f");
    EXPECT_EQ(access((home() + "ts240201.1f").c_str(), F_OK), -1);
    // Three days of depth give four files: the current day and the three before it.
    for (const char* name : {"ts240302.1f", "ts240303.1f", "ts240304.1f", "ts240305.1f"}) {
        SCOPED_TRACE(name);
        struct stat st{};
        ASSERT_EQ(stat((home() + name).c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 16 + 1440 * 24);
        EXPECT_EQ(header(name).recordSize, 24);
        EXPECT_EQ(header(name).position, 0u);
    }
    // Writing goes into the current file.
    r->currentSlot = 1;
    r->timeStamps[1] = 1709640000.0;
    ASSERT_EQ(WriteRecordToLTS(r, 0, 0), 0);
    EXPECT_EQ(r->fileError, 0);
    EXPECT_EQ(header("ts240305.1f").position, 24u);
    // The header time follows the sample's own time stamp in whole seconds.
    EXPECT_EQ(header("ts240305.1f").time, 1709640000);
}

} // namespace
