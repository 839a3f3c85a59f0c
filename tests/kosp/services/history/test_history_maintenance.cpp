/*
 * Checks how history upkeep treats files on disk: manifests that list the records, deletion by
 * month or for lack of space, the reset of one record's files, and a multi-channel record compared
 * with its devices. A test typically fills the record table with addRecord, plants files of a
 * chosen age with touch, runs a maintenance call and judges it by its return value and the files
 * left. The file extension is the record index in hex, so record 31 owns files ending in .1f. Disk
 * space is simulated by freeBlocks, whose answer grows as listed files disappear.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "history_support.h"
#include "kosp/net/server_transport.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/threads.h"
#include "kosp/runtime/modes.h"
#include "kosp/server/config/manifests.h"
#include "kosp/server/model/registration.h"

using namespace kosp;
using namespace kosp::history;
using kosp::test::readAll;

namespace {

int noEqm(const char*, const char*, DTYPE*, DTYPE*, short, void*) { return 0; }

class HistoryMaintenance : public test::HistoryTest {
protected:
    // The record count doubles as the next free slot and is raised only after addHistoryItem
    // succeeds, because a failed ASSERT returns from this helper first. The index is independent
    // of the slot.
    void addRecord(const char* device, int index, float abs, float rel, int depthLong = 1)
    {
        HistorySpecStruct spec{};
        spec.depthShort = 4;
        spec.depthLong = depthLong;
        spec.toleranceAbs = abs;
        spec.tolerancePct = rel;
        spec.heartbeat = 900;
        const int slot = nHistoryRecords.load();
        ASSERT_EQ(addHistoryItem(slot, "HEQM", "SENS", device, nullptr, 1, FMT_FLOAT, index, &spec, 0), 0);
        nHistoryRecords.store(slot + 1);
    }
    void touch(const std::string& name, time_t age)
    {
        // The temporary stream closes at the end of this statement, before utimes runs; a later
        // flush would move the modification time back to now.
        std::ofstream(home() + name) << "x";
        const time_t t = time(nullptr) - age;
        struct timeval tv[2] = {{t, 0}, {t, 0}};
        utimes((home() + name).c_str(), tv);
    }
};

TEST_F(HistoryMaintenance, ToleranceTexts)
{
    // The relative part is a fraction shown as a percentage, so 0.05 becomes 5%. A zero part is
    // left out unless both are zero.
    struct Case {
        float abs, rel;
        const char* text;
    } cases[] = {{0, 0, "0"}, {1.5f, 0, "1.5"}, {0, 0.05f, "5%"}, {0.5f, 0.02f, "0.5 + 2%"}};
    for (const Case& c : cases) EXPECT_STREQ(getStrToleranceForManifest(c.abs, c.rel), c.text);
}

TEST_F(HistoryMaintenance, ModuleManifestQuotesADeviceWithAComma)
{
    addRecord("DEV,1", 31, 0.5f, 0.02f);
    // The long depth packs two numbers, 2 in the low 16 bits and 3 above them, which the manifest
    // prints as 2.3.
    addRecord("DEV2", 32, 0, 0, 2 | (3 << 16));
    ASSERT_EQ(dumpHistoryManifest("HEQM", 0), 0);
    // In the module's manifest directory, beside prpmf.csv and devmf.csv.
    const std::string text = readAll(dir() + "/HEQM/cache/hstmf.csv");
    EXPECT_EQ(text.rfind("Index, LocalName, Property, Device, DataLength, Format, Heartbeat, PollingRate, ArchiveRate, "
                         "Tolerance, ShortDepth, LongDepth\n", 0),
              0u)
        << text;
    // The newlines at both ends pin the whole row. Without its quotes the device would split into
    // two cells. Both rates read 1000 although addRecord leaves them zero.
    EXPECT_NE(text.find("\n31, HEQM, SENS, \"DEV,1\", 1, float, 900, 1000, 1000, 0.5 + 2%, 4, 1\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("\n32, HEQM, SENS, DEV2, 1, float, 900, 1000, 1000, 0, 4, 2.3\n"), std::string::npos) << text;
    EXPECT_EQ(findRecordIndexInHstManifest("HEQM", "SENS", "DEV,1", FMT_FLOAT, 1), 31);
    EXPECT_EQ(findRecordIndexInHstManifest("HEQM", "SENS", "DEV2", FMT_FLOAT, 1), 32);
    // Names and length match record 32; the format alone makes this search fail.
    EXPECT_EQ(findRecordIndexInHstManifest("HEQM", "SENS", "DEV2", FMT_DOUBLE, 1), -1);
    gIsRunningAsServer = 1;   // the log is written
    EXPECT_EQ(findRecordIndexInHstManifest("NONE", "SENS", "DEV2", FMT_FLOAT, 1), -1);
    gIsRunningAsServer = 0;
    EXPECT_NE(readAll(dir() + "/fec.log").find("[WARN] HIST: cannot find record index for NONE/DEV2[SENS] 1 "),
              std::string::npos);
    // A null property gives 20, which is neither of the two indexes nor the -1 of a failed search.
    EXPECT_EQ(findRecordIndexInHstManifest("HEQM", nullptr, "DEV2", FMT_FLOAT, 1), 20);
    // The manifest gives an added record its index.
    EXPECT_EQ(FindAvailableHistoryIndex("HEQM", "SENS", "DEV2", FMT_FLOAT, 1), 32);
}

TEST_F(HistoryMaintenance, OneRemovalInAHundredCalls)
{
    // 99 of 100 calls return -1, so the removal further down is retried up to 100 times until one
    // call acts.
    int acted = 0;
    for (int i = 0; i < 100; ++i)
        if (removeOutdatedLTSFile("ta240105.1f", 0, 0) != -1) ++acted;
    EXPECT_EQ(acted, 1);
    for (int d = 1; d <= 31; ++d) {
        char name[32];
        std::snprintf(name, sizeof name, "ta2401%02d.1f", d);
        touch(name, 0);
        name[0] = 'p';
        name[1] = 'i';
        touch(name, 0);
    }
    touch("ta240201.1f", 0);
    int removed = -1;
    for (int i = 0; i < 100 && removed == -1; ++i) removed = removeOutdatedLTSFile("ta240105.1f", 0, 0);
    // One name of 5 January clears the month: 31 counts the ta files, and a pi file goes with its
    // partner without adding to the result.
    EXPECT_EQ(removed, 31);
    EXPECT_EQ(access((home() + "pi240110.1f").c_str(), F_OK), -1);
    EXPECT_EQ(access((home() + "ta240201.1f").c_str(), F_OK), 0);
}

unsigned long gFree = 0;
// Names are appended straight to the path, so it must end in a separator. gFree must cover 10
// blocks for each listed file present, or the unsigned subtraction wraps to a huge free space.
unsigned long freeBlocks(const char* path)
{
    // Every file of the home costs 10 blocks.
    unsigned long files = 0;
    for (const char* n : {"ta240101.1", "ta240102.1", "ar240101.2", "ts240101.3", "ta240103.1"}) {
        std::string p = std::string(path) + n;
        if (access(p.c_str(), F_OK) == 0) ++files;
    }
    return gFree - files * 10;
}

TEST_F(HistoryMaintenance, ScavengerRemovesOldestAppendedFilesFirst)
{
    // Ages are in seconds against a limit of 172800, two days. This file is the oldest, so its
    // survival shows that the ts prefix protects it.
    touch("ts240101.3", 500000);
    touch("ar240101.2", 400000);
    touch("ta240101.1", 300000);
    touch("ta240102.1", 200000);
    touch("ta240103.1", 10);   // too young
    touch("pi240101.1", 300000);
    history::detail::setFreeBlocksProbe(freeBlocks);
    gFree = 1000;
    EXPECT_EQ(scavengeOlderLTSFiles(500, time(nullptr) - 172800), 0);   // enough space
    gFree = 75;   // 25 free now; 45 wanted: two files go, oldest first, "ar" before "ta"
    // Removing the ar file raises the free space from 25 to 35, and ta240101.1 raises it to 45,
    // which meets the request, so ta240102.1 survives. The pi file that goes too is not counted.
    EXPECT_EQ(scavengeOlderLTSFiles(45, time(nullptr) - 172800), 2);
    EXPECT_EQ(access((home() + "ar240101.2").c_str(), F_OK), -1);
    EXPECT_EQ(access((home() + "ta240101.1").c_str(), F_OK), -1);
    EXPECT_EQ(access((home() + "pi240101.1").c_str(), F_OK), -1);
    EXPECT_EQ(access((home() + "ta240102.1").c_str(), F_OK), 0);
    gFree = 10000000;
    gFree = 45;   // wants everything: standard and young files stay
    // Three listed files leave 45 - 30 = 15 blocks. Only ta240102.1 may go, so the call stops at
    // 25, short of its goal, and still returns its count.
    EXPECT_EQ(scavengeOlderLTSFiles(1000, time(nullptr) - 172800), 1);
    EXPECT_EQ(access((home() + "ts240101.3").c_str(), F_OK), 0);
    EXPECT_EQ(access((home() + "ta240103.1").c_str(), F_OK), 0);
}

TEST_F(HistoryMaintenance, HomeManifestSharedByServers)
{
    ASSERT_EQ(server::RegisterEquipmentModule("HEXP", "HEQM", 1, noEqm, nullptr, nullptr, 0, nullptr), 0);
    addRecord("DEV,1", 31, 0, 0);
    // Another server's line and an old line of this server.
    std::ofstream(home() + "historymf.csv")
        << "FecName, LocalName, Port, Index, StdFiles, Property, Device, DataLength, Format, LongDepth, BigEndian\n"
        << "OTHERFEC, OEQM, 3, 7, 0, PRP, DEV, 1, FLOAT, 2, FALSE\n"
        << "THIRDFEC, TEQM, 4, 31, 0, PRP, DEV, 1, FLOAT, 2, FALSE\n"   // our index
        << "MYFEC, HEQM, 0, 31, 0, OLD, DEV, 1, FLOAT, 2, FALSE\n";
    touch("historymf.csv.tmp", 100);
    // A temporary file 100 seconds old makes the update give up with 97; one of 400 seconds no
    // longer holds it back.
    EXPECT_EQ(updateHstHomeManifest(), 97);
    touch("historymf.csv.tmp", 400);
    // Mask 022 would cut a newly created file to 0644 at most, so the 0664 checked below must be
    // set explicitly.
    const mode_t old = umask(022);
    gIsRunningAsServer = 1;   // the log is written
    EXPECT_EQ(updateHstHomeManifest(), 0);
    gIsRunningAsServer = 0;
    EXPECT_NE(readAll(dir() + "/fec.log").find("[WARN] HIST: WARNING -> record 31 (TEQM/DEV[PRP]) appears to conflict"),
              std::string::npos);
    EXPECT_EQ(umask(old), 022);   // the mask was never changed
    const std::string text = readAll(home() + "historymf.csv");
    EXPECT_EQ(text.rfind("FecName, LocalName, Port, Index, StdFiles, Property, Device, DataLength, Format, LongDepth, "
                         "BigEndian\n",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("\nOTHERFEC, OEQM, 3, 7, 0, PRP, DEV, 1, FLOAT, 2, FALSE\n"), std::string::npos) << text;
    // The old row carries this server's module and port offset, so it is replaced and not kept
    // beside the new one.
    EXPECT_EQ(text.find("OLD"), std::string::npos) << text;
    EXPECT_NE(text.find(", HEQM, 0, 31, 0, SENS, \"DEV,1\", 1, float, 1, "), std::string::npos) << text;
    struct stat st{};
    ASSERT_EQ(stat((home() + "historymf.csv").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0664u);
    EXPECT_EQ(access((home() + "historymf.csv.tmp").c_str(), F_OK), -1);
    // Read back by the next writer: the quoted device stays one cell.
    EXPECT_EQ(updateHstHomeManifest(), 0);
    EXPECT_EQ(readAll(home() + "historymf.csv"), text);
}

} // namespace

namespace {

TEST_F(HistoryMaintenance, ScavengerThreadAndFileReset)
{
    installLocalHistory();
    touch("ta240101.1", 300000);
    history::detail::setFreeBlocksProbe(freeBlocks);
    gFree = 10;   // nothing free: everything old goes
    SetMinimumDiskSpaceInBlocks(1000);
    // The cutoff must be in place before the scavenger starts.
    gScavengeBefore.store(time(nullptr) - 172800);
    gScavengePending.store(1);
    doLtsScavenger();
    // Waits at most 3000 times 10 ms, 30 seconds. The loop ends at once on a zero flag, so it
    // relies on the flag being up when doLtsScavenger returns.
    for (int i = 0; i < 3000 && gScavangerThreadBusy.load() != 0; ++i) usleep(10000);
    EXPECT_EQ(gScavangerThreadBusy.load(), 0);
    EXPECT_EQ(gScavengePending.load(), 0);
    EXPECT_EQ(access((home() + "ta240101.1").c_str(), F_OK), -1);
    hooks::historyInit.install(nullptr);
    hooks::registerHistoryMark.install(nullptr);
    hooks::scavengerTask.install(nullptr);

    // Resetting a record's files: standard headers reset, others removed,
    // files of other records untouched.
    addRecord("D", 31, 0, 0);
    // Bytes of 0x01 make the header fields nonzero, so the position 0 and record size 20 read
    // below come from the reset. The size is 16 bytes of stamps plus a 4-byte float.
    std::ofstream(home() + "ts240101.1f", std::ios::binary) << std::string(16 + 40, '\x01');
    touch("ta240102.1f", 0);
    touch("pi240102.1f", 0);
    touch("ta240102.1e", 0);
    // All three files count here: the ts file that is reset and the ta and pi files that are
    // removed.
    EXPECT_EQ(resetLTSFiles(hstRecord(0)), 3);
    EXPECT_EQ(access((home() + "ta240102.1f").c_str(), F_OK), -1);
    EXPECT_EQ(access((home() + "pi240102.1f").c_str(), F_OK), -1);
    EXPECT_EQ(access((home() + "ta240102.1e").c_str(), F_OK), 0);
    HstFileHeader h{};
    std::memcpy(&h, readAll(home() + "ts240101.1f").data(), 16);
    EXPECT_EQ(h.position, 0u);
    EXPECT_EQ(h.recordSize, 20);
    EXPECT_EQ(resetLTSFiles(nullptr), -63);
}

TEST_F(HistoryMaintenance, MultiChannelRecordAgainstItsDeviceManifest)
{
    using namespace kosp::server;
    ASSERT_EQ(RegisterEquipmentModule("HSRV", "HEQM", 2, noEqm, nullptr, nullptr, 0, nullptr), 0);
    ASSERT_EQ(RegisterDeviceName("HEQM", "CH0", 0), 0);
    ASSERT_EQ(RegisterDeviceName("HEQM", "CH1", 1), 0);
    DTYPE out{};
    out.elementCount = 2;
    out.format = FMT_FLOAT;
    ASSERT_GE(RegisterPropertyInformation("HEQM", "SENS", &out, nullptr, ACC_READ, AT_CHANNEL, 0, "", -1, nullptr), 0);
    // Written while channel 1 is still CH1. The later change to NEW1 is not dumped, which creates
    // the mismatch.
    ASSERT_EQ(dumpDevicesManifest("HEQM", 0), 0);
    HistorySpecStruct spec{};
    spec.depthShort = 4;
    spec.depthLong = 1;
    spec.heartbeat = 900;
    ASSERT_EQ(addHistoryItem(0, "HEQM", "SENS", "#0", nullptr, 2, FMT_FLOAT, 41, &spec, 0), 0);
    nHistoryRecords.store(1);
    // Index 41 is 29 in hex, so this file belongs to the record and goes when the check finds a
    // mismatch.
    touch("ta240102.29", 0);
    SetAutoRemoveUnsynchronizedHistories(1);
    EXPECT_EQ(chkMcaIntegrity(hstRecord(0)), 0);   // the channels are those of the manifest
    ASSERT_EQ(RegisterDeviceName("HEQM", "NEW1", 1), 0);
    EXPECT_EQ(chkMcaIntegrity(hstRecord(0)), 1);
    EXPECT_EQ(access((home() + "ta240102.29").c_str(), F_OK), -1);
    SetAutoRemoveUnsynchronizedHistories(0);
    EXPECT_EQ(chkMcaIntegrity(hstRecord(0)), 0);
}

} // namespace

namespace {

// Two server processes (port offsets 0 and 5) write the manifest of one home
// in turn; each keeps the other's lines.
TEST_F(HistoryMaintenance, TwoServerProcessesShareOneHome)
{
    ASSERT_EQ(server::RegisterEquipmentModule("HEXP", "HEQM", 1, noEqm, nullptr, nullptr, 0, nullptr), 0);
    addRecord("PARENT", 31, 0, 0);
    // Nothing in this test has written the manifest before; this first update returns 42, while
    // the later ones return 0.
    EXPECT_EQ(updateHstHomeManifest(), 42);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The fork copied the parent's table. Without this reset the child would also list PARENT,
        // under its own port offset.
        history::detail::resetHistory();
        SetHistoryFilesRepository(home().c_str());
        gPortOffset.store(5);
        addRecord("CHILD", 40, 0, 0);
        // Leaves without the fixture's teardown or exit handlers, which belong to the parent. Test
        // failures recorded in the child stay there, so the exit code carries the result.
        _exit(updateHstHomeManifest() == 0 ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(updateHstHomeManifest(), 0);
    const std::string text = readAll(home() + "historymf.csv");
    EXPECT_NE(text.find(", HEQM, 5, 40, 0, SENS, CHILD, "), std::string::npos) << text;
    EXPECT_NE(text.find(", HEQM, 0, 31, 0, SENS, PARENT, "), std::string::npos) << text;
    // First and last occurrence coincide, so the parent's second update replaced its row and did
    // not append another.
    EXPECT_EQ(text.find("PARENT"), text.rfind("PARENT")) << text;
}

} // namespace
