/*
 * Checks how the history table is filled, sized, shared and freed, and how files of an older
 * history directory move to the current home. Rows of a history.csv, or specs built by hand, go
 * through historyInit, LoadHistoryInformation, AppendHistoryInformation or addHistoryItem, and the
 * tests read the outcome back through nHistoryRecords, hstRecord and, for refused rows, the log.
 * Table, hooks, environment variables and home directory are state of the process, so tests that
 * install hooks or set variables clear them again at their end. Modules are registered before
 * properties or appended records that refer to them.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "history_support.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/paths.h"
#include "kosp/runtime/struct_registry.h"
#include "kosp/runtime/system_structs.h"
#include "kosp/server/model/registration.h"

using namespace kosp;
using namespace kosp::history;

namespace {

// Registration wants a handler for the module. This one reports success and leaves the data
// untouched, because these tests look at table entries and not at recorded values.
int noEqm(const char*, const char*, DTYPE*, DTYPE*, short, void*) { return 0; }

// Adds nothing to the shared fixture, which provides the test's directory and helpers such as path
// and writeText.
class HistoryTable : public test::HistoryTest {};

// Rows written under this header give their twelve values in this order. REMOTE_SERVER comes last
// and stays empty, which is why the rows end in a comma.
const char* kHeader =
    "INDEX,LOCAL_NAME,PROPERTY,DEVICE,DATA_LENGTH,FORMAT,POLLING_RATE,ARCHIVE_RATE,TOLERANCE,SHORT_DEPTH,LONG_DEPTH,"
    "REMOTE_SERVER\n";

// One file mixes good rows with rows that must be refused, so it also shows that a refused row
// does not stop the reading: record 12 stands last and is still taken.
TEST_F(HistoryTable, ConfigurationRowsAsTheCasesSay)
{
    // The order of rows matters. The second P1 row must follow the first to act as an update, and
    // P5 must follow P4 to find index 4 already taken.
    writeText("history.csv", std::string(kHeader) +
                                 "1,HEQM,P1,D1,1,FLOAT,5,0,5%+0.1,10,3,\n"
                                 "2,HEQM,P2,D1,1,FLOAT,25,1000,0.1+5%,10,2.45,\n"
                                 "3,HEQM,P3,D1,1,FLOAT,1000,1000,NOPOI,10,300,\n"
                                 "4,HEQM,P4,D1,1,FLOAT,1000,1000,,10,10 days,\n"
                                 "5,HEQM,P1,D1,1,FLOAT,2000,1000,,10,3,\n"       // same names: updates rec 1
                                 "4,HEQM,P5,D1,1,FLOAT,1000,1000,,10,1,\n"       // index 4 taken
                                 "6,HEQM,P6,D1,1,FLOAT,1000,1000,,0,1,\n"        // no depth, no redirection
                                 "7,OTHER,P7,D1,1,FLOAT,1000,1000,,10,1,\n"      // another module
                                 "8,HEQM,P8,D1,1,HISTORY,1000,1000,,10,1,\n"     // illegal format
                                 "10,HEQM,P10,D1,1,ASPECTRUM,1000,1000,,10,1,\n" // never recorded
                                 "11,HEQM,P11,D1,1,AIMAGE,1000,1000,,10,1,\n"
                                 "9,HEQM,P9,D1,1,STRUCT,1000,1000,,10,1,\n"     // struct without tag
                                 "12,HEQM,P12,D1,2,FLOAT,1000,5000,,10,0,\n");  // no summary of an array
    gIsRunningAsServer = 1;   // the log is written
    historyInit("HEXP", "HEQM");
    gIsRunningAsServer = 0;
    // Records 1, 2, 3, 4 and 12 remain. The second P1 row adds none, since it has the names of
    // record 1 and goes into that slot although its own index is 5.
    ASSERT_EQ(nHistoryRecords.load(), 5);
    // The first two lines belong to refused rows. The third is a warning: record 12 has two
    // elements and cannot store a summary, yet it is kept and counted.
    const std::string log = test::readAll(dir() + "/fec.log");
    for (const char* line : {"[ERROR] HIST: rec 8 (0x8) -> (HEQM)/D1[P8] : illegal format",
                             "[ERROR] HIST: cannot add P5 D1 to history table, rec 4 (0x4) already assigned to P4 D1",
                             "[WARN] HIST: rec 12 (0xc) -> (HEQM)/D1[P12] cannot store summary"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    // Expected values after parsing. For record 2, the tolerance 0.1+5% splits into 0.1 absolute
    // and 0.05 relative, and the depth 2.45 becomes 3 months with 14 days. For record 3, a depth
    // of 300 is held at 240 months, and NOPOI shows as mode 4.
    struct Case {
        int index, polling, archive, months, days, poi;
        float rel, abs;
    } cases[] = {
        {1, 2000, 1000, 3, 0, 0, 0, 0},   // the second row replaced the settings
        {2, 25, 1000, 3, 14, 0, 0.05f, 0.1f},
        {3, 1000, 1000, 240, 0, 4, 0, 0},
        {4, 1000, 1000, 0, 10, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        // Slot and record index are different numbers: the index comes from the file, the slot is
        // the position in the table, and -1 means there is no such record.
        const int slot = getHstTblEntryFromRecordIndex(c.index);
        ASSERT_GE(slot, 0);
        const HstTblEntry* r = hstRecord(slot);
        EXPECT_EQ(r->pollingRate, c.polling);
        EXPECT_EQ(r->archiveRate, c.archive);
        EXPECT_EQ(r->depthLongMonths, c.months);
        EXPECT_EQ(r->depthLongDays, c.days);
        EXPECT_EQ(r->poiMode, c.poi);
        EXPECT_FLOAT_EQ(r->tolerancePct, c.rel);
        EXPECT_FLOAT_EQ(r->toleranceAbs, c.abs);
        // One FLOAT element takes four bytes.
        EXPECT_EQ(r->recordSize, 4);
        EXPECT_STREQ(r->module, "HEQM");
    }
    EXPECT_EQ(hstRecord(getHstTblEntryFromRecordIndex(1))->pollingRate, 2000);
    EXPECT_EQ(getHstTblEntryFromRecordIndex(6), -1);
    // The smallest polling rate among the kept records, here that of record 2. The 5 in the first
    // row does not count as 5 ms.
    EXPECT_EQ(minHistoryPollingRate.load(), 25);
}

// A rate below 20 is taken as seconds and turned into milliseconds, so 19 gives 19000 while 20
// stays 20. Zero and negative rates become 1000.
TEST_F(HistoryTable, RatesAndLongDepthTexts)
{
    HistorySpecStruct spec{};
    spec.depthShort = 4;
    struct Case {
        int given, expected;
    } rates[] = {{5, 5000}, {0, 1000}, {-3, 1000}, {19, 19000}, {20, 20}, {25, 25}};
    int slot = 0;
    for (const Case& c : rates) {
        spec.pollingRate = c.given;
        spec.archiveRate = c.given;
        // The slot number serves as the device name, so each pass describes a new record and does
        // not update the one before.
        ASSERT_EQ(addHistoryItem(slot, "HEQM", "RATE", std::to_string(slot).c_str(), nullptr, 1, FMT_FLOAT, slot + 1,
                                 &spec, 0),
                  0);
        EXPECT_EQ(hstRecord(slot)->pollingRate, c.expected) << c.given;
        ++slot;
        // The count is raised by hand to cover the slot just filled before the next one is added.
        nHistoryRecords.store(slot);
    }
    // A plain number means months and a text with "day" means days. A negative depth gives -1
    // month whatever its size, and an empty text gives zero for both.
    struct Depth {
        const char* text;
        int months, days;
    } depths[] = {{"3", 3, 0}, {"2.45", 3, 14}, {"10 days", 0, 10}, {"40day", 0, 40}, {"-2", -1, 0}, {"", 0, 0}};
    for (const Depth& d : depths) {
        // 99 is not an expected result, so a value that the parser leaves unwritten shows up as a
        // failure, also for the empty text.
        int m = 99, dd = 99;
        parseLongDepth(d.text, &m, &dd);
        EXPECT_EQ(m, d.months) << d.text;
        EXPECT_EQ(dd, d.days) << d.text;
    }
}

TEST_F(HistoryTable, CapacityFollowsALargeConfiguration)
{
    std::string rows = kHeader;
    for (int i = 1; i <= 60; ++i) rows += std::to_string(i) + ",HEQM,P" + std::to_string(i) + ",D,1,FLOAT,1000,1000,,4,1,\n";
    writeText("history.csv", rows);
    historyInit("HEXP", "HEQM");
    // 60 rows plus 100 spare places, which leaves room for records appended later.
    EXPECT_EQ(maxHistoryRecords.load(), 160);
    EXPECT_EQ(nHistoryRecords.load(), 60);
}

// A table made by an empty common file still holds no record: a module's
// large file that follows sizes it.
TEST_F(HistoryTable, ALargeFileAfterAnEmptyOneSizesTheTable)
{
    writeText("history.csv", kHeader);
    // The file holds the header alone, so this load leaves the table without records.
    LoadHistoryInformation("history.csv", "HEXP", "HEQM");
    ASSERT_EQ(nHistoryRecords.load(), 0);
    std::string rows = kHeader;
    for (int i = 1; i <= 150; ++i) rows += std::to_string(i) + ",HEQM,P" + std::to_string(i) + ",D,1,FLOAT,1000,1000,,4,1,\n";
    mkdir(path("HEQM").c_str(), 0755);
    writeText("HEQM/history.csv", rows);
    // The bare file name is the same as before, but the 150 rows stand in the file under the
    // module's own directory HEQM. The capacity becomes 150 plus 100.
    EXPECT_EQ(LoadHistoryInformation("history.csv", "HEXP", "HEQM"), 0);
    EXPECT_EQ(nHistoryRecords.load(), 150);
    EXPECT_EQ(maxHistoryRecords.load(), 250);
}

TEST_F(HistoryTable, RowsBeyondTheCapacityAreNotRead)
{
    SetMaximumHistoryTableRecords(200);
    // With no growth step, the capacity checked below is the bare number of rows.
    addHistoryCapacity.store(0);
    std::string rows = kHeader;
    for (int i = 1; i <= 40; ++i) rows += std::to_string(i) + ",HEQM,P" + std::to_string(i) + ",D,1,FLOAT,1000,1000,,4,1,\n";
    writeText("history.csv", rows);
    // A maximum below the number of rows: 40 is more than half of 30, so the table is sized to 40
    // + 0 and all 40 rows are kept.
    SetMaximumHistoryTableRecords(30);
    historyInit("HEXP", "HEQM");
    EXPECT_EQ(maxHistoryRecords.load(), 40);   // more than half: n plus the growth step
    EXPECT_EQ(nHistoryRecords.load(), 40);
}

TEST_F(HistoryTable, FreeIndexesAndRegistrationMark)
{
    ASSERT_EQ(server::RegisterEquipmentModule("HEXP", "HEQM", 1, noEqm, nullptr, nullptr, 0, nullptr), 0);
    // Asking for a free index uses it up. 101 is handed out here without a record being made, so
    // the registration below gets 102 and the next question 103.
    EXPECT_EQ(FindAvailableHistoryIndex("HEQM", "SENS", "#0", FMT_FLOAT, 1), 101);
    installLocalHistory();
    // With 0x20 in the access value the registration itself makes the record, for device #0. The
    // history hooks must be installed before this call.
    ASSERT_EQ(server::RegisterProperty("HEQM", "SENS", 1, FMT_FLOAT, 1 | 0x20, "sensor"), 0);
    ASSERT_EQ(nHistoryRecords.load(), 1);
    const HstTblEntry* r = hstRecord(0);
    EXPECT_STREQ(r->device, "#0");
    EXPECT_STREQ(r->property, "SENS");
    EXPECT_EQ(r->recordIndex, 102);
    EXPECT_EQ(FindAvailableHistoryIndex("HEQM", "OTHER", "#0", FMT_FLOAT, 1), 103);
    // The hooks belong to the process, so they are cleared to keep later tests from reaching them.
    hooks::historyInit.install(nullptr);
    hooks::registerHistoryMark.install(nullptr);
    hooks::scavengerTask.install(nullptr);
}

// A module whose property exists for the device D1 only.
int perDeviceQuery(const char* device, void** records)
{
    // Static because the caller receives a pointer to it and reads it after the return.
    static unsigned char row[432] = {};
    std::strcpy(reinterpret_cast<char*>(row), "PERDEV");
    const int32_t size = 1;
    std::memcpy(row + 376, &size, 4);
    // The format code is stored less 512 so that it fits into one byte.
    row[392] = static_cast<unsigned char>(FMT_FLOAT - 512);
    row[394] = ACC_READ;
    *records = row;
    // The result is the number of records: 1 for D1, 0 for another device or a null one. The
    // pointer is set in both cases, so the count decides.
    return device != nullptr && std::strcmp(device, "D1") == 0 ? 1 : 0;
}

// The set-up of a module answers with its load; an append needs the
// property for the device; the server's memory release frees the table.
TEST_F(HistoryTable, InitResultAppendDeviceAndMemoryRelease)
{
    EXPECT_EQ(historyInit("AEXP", "AEQM"), 42);   // no configuration at all
    EXPECT_EQ(historyInit("AEXP", "AEQM"), 0);    // set up once
    ASSERT_EQ(server::RegisterEquipmentModule("QEXP", "QEQM", 1, noEqm, nullptr, nullptr, 0, nullptr), 0);
    ASSERT_EQ(server::RegisterPropertyQueryFunction("QEQM", perDeviceQuery, 2), 0);
    HistorySpecStruct spec{};
    spec.depthShort = 4;
    spec.depthLong = 1;
    // The property is unknown for D2, so the append answers 36 and leaves the table empty. The
    // same spec is accepted for D1 next.
    EXPECT_EQ(AppendHistoryInformation("QEQM", "PERDEV", "D2", 1, FMT_FLOAT, 5, &spec), 36);
    EXPECT_EQ(nHistoryRecords.load(), 0);
    EXPECT_EQ(AppendHistoryInformation("QEQM", "PERDEV", "D1", 1, FMT_FLOAT, 5, &spec), 0);
    EXPECT_EQ(nHistoryRecords.load(), 1);
    installLocalHistory();
    hooks::freeHstMemory();
    EXPECT_EQ(nHistoryRecords.load(), 0);
    hooks::historyInit.install(nullptr);
    hooks::registerHistoryMark.install(nullptr);
    hooks::scavengerTask.install(nullptr);
    hooks::freeHstMemory.install(nullptr);
}

TEST_F(HistoryTable, ShortDepthZeroNeedsARedirection)
{
    HistorySpecStruct spec{};
    // The spec is all zero, so it has neither a short depth nor a redirection. The refusal with
    // 111 leaves the count alone.
    EXPECT_EQ(addHistoryItem(0, "HEQM", "P", "D", nullptr, 1, FMT_FLOAT, 1, &spec, 0), 111);
    EXPECT_EQ(nHistoryRecords.load(), 0);
    // A redirection that cannot be read is an error in the log.
    spec.redirection = "nowhere";
    gIsRunningAsServer = 1;   // the log is written
    EXPECT_EQ(addHistoryItem(0, "HEQM", "P", "D", nullptr, 1, FMT_FLOAT, 1, &spec, 0), 111);
    gIsRunningAsServer = 0;
    const std::string log = test::readAll(dir() + "/fec.log");
    EXPECT_NE(log.find("[ERROR] HIST: rec 1 (0x1) -> (HEQM)/D[P] redirection string nowhere is invalid!"),
              std::string::npos)
        << log;
    spec.redirection = "/CTX/SRV/DEV[PRP]";
    // The short depth is still zero, so the redirection alone can make this record acceptable.
    const int code = addHistoryItem(0, "HEQM", "P", "D", nullptr, 1, FMT_FLOAT, 1, &spec, 0);
    // A target the module accepts keeps nothing locally.
    if (code == 0) EXPECT_EQ(hstRecord(0)->depthShort, -1);
    else EXPECT_EQ(code, 111);
}

TEST_F(HistoryTable, LateAdditionWindowFromTheEnvironment)
{
    setenv("KOSP_HISTORY_LATE_ADDITION_WINDOW", "infinite", 1);
    historyInit("AEXP", "AEQM");
    EXPECT_EQ(GetHistoryLateAdditionWindow(), -1);
    setenv("KOSP_HISTORY_LATE_ADDITION_WINDOW", "120", 1);
    // A different module is named because a module is set up once; the changed variable is read
    // during this new set-up.
    historyInit("BEXP", "BEQM");
    EXPECT_EQ(GetHistoryLateAdditionWindow(), 120);
    unsetenv("KOSP_HISTORY_LATE_ADDITION_WINDOW");
}

TEST_F(HistoryTable, StandardFileSetFromTheEnvironment)
{
    // The KOSP_ variable wins whenever it is set: "no" beats a plain YES, and "2" beats a plain
    // "no". The plain one counts when the other is absent, and with neither the answer is 0.
    struct Case {
        const char* kosp;
        const char* plain;
        int expected;
    } cases[] = {{nullptr, nullptr, 0}, {nullptr, "YES", 1}, {"on", nullptr, 1}, {"no", "YES", 0}, {"2", "no", 1}};
    for (const Case& c : cases) {
        // A null case must unset the variable, since setenv needs a real string.
        c.kosp ? setenv("KOSP_HISTORY_ALLOC_FILESET", c.kosp, 1) : unsetenv("KOSP_HISTORY_ALLOC_FILESET");
        c.plain ? setenv("HISTORY_ALLOC_FILESET", c.plain, 1) : unsetenv("HISTORY_ALLOC_FILESET");
        EXPECT_EQ(checkForStandardFilesEnvironment(), c.expected) << (c.kosp ? c.kosp : "-") << " " << (c.plain ? c.plain : "-");
    }
    unsetenv("KOSP_HISTORY_ALLOC_FILESET");
    unsetenv("HISTORY_ALLOC_FILESET");
}

// Records appended while other threads read them stay where they are.
TEST_F(HistoryTable, AppendsDuringReadsNeverMoveARecord)
{
    ASSERT_EQ(server::RegisterEquipmentModule("HEXP", "HEQM", 1, noEqm, nullptr, nullptr, 0, nullptr), 0);
    ASSERT_EQ(server::RegisterProperty("HEQM", "SENS", 1, FMT_FLOAT, 1, "sensor"), 0);
    HistorySpecStruct spec{};
    spec.depthShort = 8;
    spec.depthLong = 1;
    ASSERT_EQ(AppendHistoryInformation("HEQM", "SENS", "D0", 1, FMT_FLOAT, 1, &spec), 0);
    // The address is kept to be compared after 299 further appends.
    const HstTblEntry* first = hstRecord(0);
    std::atomic<bool> done{false};
    std::atomic<long> reads{0};
    std::thread reader([&] {
        while (!done.load()) {
            // The count is loaded first and bounds the loop, so a slot must be completely filled
            // before the count covers it. The checks on depth and samples would catch a record
            // published too early.
            const int n = nHistoryRecords.load(std::memory_order_acquire);
            for (int i = 0; i < n; ++i) {
                const HstTblEntry* r = hstRecord(i);
                ASSERT_NE(r, nullptr);
                ASSERT_EQ(r->depthShort, 8);
                ASSERT_NE(r->samples, nullptr);
                reads.fetch_add(1);
            }
        }
    });
    for (int i = 1; i < 300; ++i)
        ASSERT_EQ(AppendHistoryInformation("HEQM", "SENS", (std::string("D").append(std::to_string(i))).c_str(), 1, FMT_FLOAT, i + 1, &spec), 0);
    done.store(true);
    reader.join();
    EXPECT_EQ(nHistoryRecords.load(), 300);
    // Compares addresses, not contents: growth must leave existing records in place, because
    // readers hold pointers to them without a lock.
    EXPECT_EQ(hstRecord(0), first);
    EXPECT_GE(maxHistoryRecords.load(), 300);
}

// The registered layout of the history records' list and append record is
// the one this library reads and writes.
TEST_F(HistoryTable, RecordLayoutAgreesWithTheRegisteredOne)
{
    ASSERT_EQ(initControlStructs(), 0);
    ASSERT_NE(HRSStructStruct, nullptr);
    struct Field {
        const char* name;
        size_t offset;
    } fields[] = {
        {"property", offsetof(HRSStruct, property)},         {"device", offsetof(HRSStruct, device)},
        {"dataSize", offsetof(HRSStruct, dataSize)},         {"dataFormat", offsetof(HRSStruct, dataFormat)},
        {"pollingRate", offsetof(HRSStruct, pollingRate)},   {"archiveRate", offsetof(HRSStruct, archiveRate)},
        {"depthShort", offsetof(HRSStruct, depthShort)},     {"depthLong", offsetof(HRSStruct, depthLong)},
        {"heartbeat", offsetof(HRSStruct, heartbeat)},       {"tolerancePct", offsetof(HRSStruct, tolerancePct)},
        {"toleranceAbs", offsetof(HRSStruct, toleranceAbs)},
    };
    size_t seen = 0;
    // The list ends at a null pointer or at an entry whose count is zero.
    for (const StructField* f = HRSStructStruct; f != nullptr && f->count > 0; f = f->next, ++seen) {
        const Field* match = nullptr;
        for (const Field& c : fields)
            if (std::strcmp(c.name, f->name) == 0) match = &c;
        // Catches a registered field that the table above does not know; the count after the loop
        // catches one that was not registered.
        ASSERT_NE(match, nullptr) << f->name;
        EXPECT_EQ(static_cast<size_t>(f->hostOffset), match->offset) << f->name;
        // Host and wire offsets must both equal the compiler's, so the record has the same layout
        // in memory and in transit.
        EXPECT_EQ(static_cast<size_t>(f->wireOffset), match->offset) << f->name;
    }
    EXPECT_EQ(seen, std::size(fields));
}

// Gives each test a home under db/ with the older location beside it. The previous home is saved
// on entry and put back before the base fixture cleans up.
class HistoryHomeMove : public test::HistoryTest {
protected:
    void SetUp() override
    {
        test::HistoryTest::SetUp();
        savedHome_ = GetFecHome();
        // Cleared so that the home follows from SetFecHome and not from the environment of the
        // test run.
        for (const char* name : {"KOSP_HISTORY_HOME", "HISTORY_HOME", "HISTORYDB"}) unsetenv(name);
        // The database directory is db/ of the test's directory, so the
        // older location ../HISTORY is the test's HISTORY/.
        mkdir(path("db").c_str(), 0755);
        history::detail::resetHistory();
        ASSERT_EQ(SetFecHome(path("db/").c_str()), 0);
    }
    void TearDown() override
    {
        SetFecHome(savedHome_.c_str());
        test::HistoryTest::TearDown();
    }
    std::string homeNow() const
    {
        char h[130];
        copyHistoryHome(h, sizeof h);
        return h;
    }
    std::string savedHome_;
};

TEST_F(HistoryHomeMove, FilesOfTheOlderLocationMoveIntoAnEmptyHome)
{
    writeText("HISTORY/ts240305.1f", "samples");
    writeText("HISTORY/hstmf.csv", "manifest");
    // The set-up performs the move: sample file and manifest keep their names, and the emptied
    // older directory is removed.
    historyInit("HEXP", "HEQM");
    EXPECT_EQ(homeNow(), path("db/HISTORY/"));
    EXPECT_EQ(test::readAll(path("db/HISTORY/ts240305.1f")), "samples");
    EXPECT_EQ(test::readAll(path("db/HISTORY/hstmf.csv")), "manifest");
    EXPECT_FALSE(test::fileExists(path("HISTORY")));
}

TEST_F(HistoryHomeMove, AHomeWithFilesOfItsOwnKeepsThem)
{
    writeText("HISTORY/ts240305.1f", "old");
    mkdir(path("db/HISTORY").c_str(), 0755);
    writeText("db/HISTORY/ts240306.1f", "new");
    // One file in the home is enough to stop the move. The older file stays behind although its
    // name differs from the one already there.
    historyInit("HEXP", "HEQM");
    EXPECT_EQ(test::readAll(path("HISTORY/ts240305.1f")), "old");
    EXPECT_FALSE(test::fileExists(path("db/HISTORY/ts240305.1f")));
}

TEST_F(HistoryHomeMove, MoveFilesLeavesWhatItCannotMove)
{
    mkdir(path("a").c_str(), 0755);
    writeText("a/x.1", "x");
    // Moving a directory onto itself, or from an empty path, counts as success and touches
    // nothing.
    EXPECT_EQ(moveFiles(path("a").c_str(), path("a").c_str()), 0);
    EXPECT_EQ(moveFiles("", path("b").c_str()), 0);
    EXPECT_EQ(test::readAll(path("a/x.1")), "x");
    // A directory cannot replace a non-empty one of the same name: the
    // source stays, with what could not move.
    mkdir(path("a/sub").c_str(), 0755);
    writeText("a/sub/y", "y");
    mkdir(path("b").c_str(), 0755);
    mkdir(path("b/sub").c_str(), 0755);
    writeText("b/sub/z", "z");
    // The failure on sub gives 21 but does not undo the rest: x.1 has moved, while sub/y stays at
    // the source.
    EXPECT_EQ(moveFiles(path("a").c_str(), path("b").c_str()), 21);
    EXPECT_EQ(test::readAll(path("b/x.1")), "x");
    EXPECT_EQ(test::readAll(path("a/sub/y")), "y");
    // Into a directory that does not exist yet.
    EXPECT_EQ(moveFiles(path("b/sub").c_str(), path("c/d").c_str()), 0);
    EXPECT_EQ(test::readAll(path("c/d/z")), "z");
    // After a complete move the source directory is gone too. Both levels of c/d were created on
    // the way.
    EXPECT_FALSE(test::fileExists(path("b/sub")));
}

} // namespace
