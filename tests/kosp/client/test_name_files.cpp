/*
 * Checks how servers and front ends are found in CSV files: a server name leads to a row of
 * eqpdbase.csv, and that row's FEC_NAME cell leads to a row of fecaddr.csv. Each fixture case
 * writes these files into the home, looks a name up, and compares the returned index or negative
 * code with the rows left in FecTbl and SrvTbl. Most cases pass the directory straight to
 * GetAddressFromNameFile through lookup(), while those using locateExport leave finding the files
 * to the code under test. Cases that read fec.log raise gIsRunningAsServer just around the lookup.
 */
#include "kosp/client/name_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "kosp/client/address_cache.h"
#include "kosp/client/address_support.h"
#include "kosp/client/address_tables.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/runtime_support.h"

namespace {

// Table fields have a fixed width and may lack a terminator when full, so the read stops at width.
std::string text(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

class NameFiles : public kosp::test::AddressTest {
protected:
    void SetUp() override
    {
        AddressTest::SetUp();
        setenv("KOSP_STANDALONE", "TRUE", 1);
        ASSERT_EQ(initFecTable(), 0);
        // The trailing slash matters: file names are appended to dir_ directly.
        dir_ = home_ + "/";
        // FECA and FECB are good rows with different versions and multicast rules. FECC has a port
        // offset and FECD an address that does not convert; FileFaults relies on both. Cases
        // needing other addresses overwrite the file.
        kosp::test::writeFile(dir_ + "fecaddr.csv",
                              "FEC_NAME,IP_ADDR,PORT_OFFSET,VERSION,MCAST_RULES\n"
                              "FECA,127.0.0.31,1,4,modern\n"
                              "FECB,127.0.0.32,2,3,0\n"
                              "FECC,127.0.0.33,x,3,0\n"
                              "FECD,nowhere,0,3,0\n");
    }
    // Clears fec_ first, so a name found there afterwards comes from this call. srv_ is not reset
    // and means something only after a successful lookup.
    int lookup(const char* context, const char* server, const char* device = nullptr)
    {
        std::memset(fec_, 0, sizeof fec_);
        return GetAddressFromNameFile(dir_.c_str(), context, server, fec_, device, &srv_);
    }
    std::string dir_;
    // Output when a server is looked up, but input when context and server are both null; such
    // calls must bypass lookup(), which would wipe it.
    char fec_[17] = {};
    int srv_ = -1;
};

TEST_F(NameFiles, ServersByContext)
{
    // TWO has a different FEC in each context, SAME has one FEC in both, and LOST names a FEC that
    // fecaddr.csv does not list.
    kosp::test::writeFile(dir_ + "eqpdbase.csv",
                          "# servers\nNAME,FEC_NAME,EQP_MODULE,CONTEXT\n"
                          "TWO,FECA,TWOEQM,C1\nTWO,FECB,TWOEQM,C2\n"
                          "SAME,FECA,SAMEQM,C1\nSAME,FECA,SAMEQM,C2\n"
                          "LOST,FECX,LOSEQM,C1\n");
    // Without a context TWO could mean FECA or FECB, so the lookup refuses to choose.
    EXPECT_EQ(lookup(nullptr, "TWO"), -4);
    gIsRunningAsServer = 1;   // the log is written
    const int a = lookup("C2", "two");
    gIsRunningAsServer = 0;
    ASSERT_GE(a, 2);
    EXPECT_STREQ(fec_, "FECB");
    // The FEC's line is the one told of the find.
    const std::string log = kosp::test::readFile(dir() + "/fec.log");
    EXPECT_NE(log.find("EFL: FEC FECB [127.0.0.32] added"), std::string::npos) << log;
    EXPECT_EQ(log.find("EFL: two [FEC FECB"), std::string::npos) << log;
    EXPECT_EQ(text(SrvTbl[srv_].context, 32), "C2");
    EXPECT_EQ(text(SrvTbl[srv_].eqmName, 8), "TWOEQM");
    EXPECT_EQ(FecTbl[a].portOffset, 2);
    EXPECT_EQ(FecTbl[a].kospProtocol, 5);
    EXPECT_EQ(FecTbl[a].addrFlags & 1, 0);
    // Two rows match here as well, but both lead to FECA, so the missing context leaves no doubt
    // about the address.
    const int same = lookup(nullptr, "SAME");
    ASSERT_GE(same, 2);
    EXPECT_STREQ(fec_, "FECA");
    EXPECT_EQ(FecTbl[same].kospProtocol, 6);   // VERSION 4
    EXPECT_EQ(FecTbl[same].addrFlags & 1, 1);  // "modern"
    // "DEFAULT" in either case acts like no context at all: TWO stays ambiguous and SAME resolves.
    EXPECT_EQ(lookup("DEFAULT", "TWO"), -4);
    EXPECT_GE(lookup("default", "SAME"), 2);
    EXPECT_EQ(lookup("C3", "TWO"), -8);
    // Counted beforehand to show that the failed lookup of LOST still adds its server row.
    const int servers = numSrvTblEntries.load();
    EXPECT_EQ(lookup("C1", "LOST"), -87);
    EXPECT_EQ(numSrvTblEntries.load(), servers + 1);   // the server row stays
    EXPECT_EQ(lookup("C1", ""), -86);
}

TEST_F(NameFiles, FileFaults)
{
    // Only fecaddr.csv exists at this point, so the server list itself is what is missing.
    EXPECT_EQ(lookup("C1", "TWO"), -42);
    // The server is listed, but the file of its FEC's address is missing:
    // the log tells why the home's files gave nothing.
    kosp::test::writeFile(dir_ + "eqpdbase.csv", "NAME,FEC_NAME,EQP_MODULE,CONTEXT\nTWO,FECA,TWOEQM,C1\n");
    // Renamed rather than deleted, so that the same rows can be put back for the steps below.
    ASSERT_EQ(std::rename((dir_ + "fecaddr.csv").c_str(), (dir_ + "fecaddr.aside").c_str()), 0);
    gIsRunningAsServer = 1;   // the log is written
    EXPECT_EQ(lookup("C1", "TWO"), -42);
    gIsRunningAsServer = 0;
    const std::string log = kosp::test::readFile(dir() + "/fec.log");
    EXPECT_NE(log.find("[WARN] EFL: /C1/TWO : no such file"), std::string::npos) << log;
    ASSERT_EQ(std::rename((dir_ + "fecaddr.aside").c_str(), (dir_ + "fecaddr.csv").c_str()), 0);
    // The header lacks EQP_MODULE: a missing column has its own code, distinct from a missing file
    // (-42).
    kosp::test::writeFile(dir_ + "eqpdbase.csv", "NAME,FEC_NAME,CONTEXT\nTWO,FECA,C1\n");
    EXPECT_EQ(lookup("C1", "TWO"), -50);
    kosp::test::writeFile(dir_ + "eqpdbase.csv",
                          "NAME,FEC_NAME,EQP_MODULE,CONTEXT\nBADPORT,FECC,BADEQM,C1\nBADADDR,FECD,BADEQM,C1\n");
    // Neither a port offset nor an address that does not convert is taken
    // as 0.
    EXPECT_EQ(lookup("C1", "BADPORT"), -55);
    EXPECT_EQ(lookup("C1", "BADADDR"), -55);
    // With neither context nor server, the FEC name in fec_ is the key and eqpdbase.csv plays no
    // part in the result.
    std::strcpy(fec_, "FECB");
    EXPECT_GE(GetAddressFromNameFile(dir_.c_str(), nullptr, nullptr, fec_, nullptr, &srv_), 2);
    std::strcpy(fec_, "NOFEC");
    EXPECT_EQ(GetAddressFromNameFile(dir_.c_str(), nullptr, nullptr, fec_, nullptr, &srv_), -87);
}

TEST_F(NameFiles, RowsWithControlCharactersAreRefusedWithTheirLine)
{
    kosp::test::writeFile(dir_ + "eqpdbase.csv",
                          "NAME,FEC_NAME,EQP_MODULE,CONTEXT\nCTL,FECA,CTL\x01QM,C1\nCTL,FECB,CTLEQM,C1\n");
    // The literal is split because a hex escape takes every hex digit that follows: "\x1b32" would
    // be read as one escape, not as ESC and "32".
    kosp::test::writeFile(dir_ + "fecaddr.csv", "FEC_NAME,IP_ADDR,PORT_OFFSET\nFECB,127.0.0.\x1b" "32,2\n");
    gIsRunningAsServer = 1;   // the log is written
    EXPECT_EQ(lookup("C1", "CTL"), -87);   // the good row names FECB, whose only row is refused
    gIsRunningAsServer = 0;
    const std::string log = kosp::test::readFile(dir() + "/fec.log");
    EXPECT_NE(log.find("eqpdbase.csv line 2: a row with a control character is refused"), std::string::npos) << log;
    EXPECT_NE(log.find("fecaddr.csv line 2: a row with a control character is refused"), std::string::npos) << log;
}

TEST_F(NameFiles, FilesWrittenByTheCacheAndLocateExportFromHome)
{
    // These headers spell the columns without underscores, and fecaddr.csv has extra ones in
    // between, so cells must be found by column name and not by position.
    kosp::test::writeFile(dir_ + "eqpdbase.csv",
                          "Name,FecName,EqpModule,Context,SubSystem\nHOMESRV,FECE,HOMEQM,CTX,SUB\n");
    kosp::test::writeFile(dir_ + "fecaddr.csv",
                          "FecName,IpxAddr,MacAddr,IPaddr,PortOffset,KospProtocol,McastRules\n"
                          "FECE,0,000000000000,127.0.0.35,7,6,1\n");
    int srv = -1;
    const int fec = locateExport("HOMESRV", "CTX", nullptr, &srv);
    ASSERT_GE(fec, 2);
    EXPECT_EQ(text(FecTbl[fec].strAdr, 40), "127.0.0.35");
    EXPECT_EQ(FecTbl[fec].portOffset, 7);
    // KospProtocol is taken as it stands, whereas VERSION 4 in ServersByContext had to be turned
    // into 6.
    EXPECT_EQ(FecTbl[fec].kospProtocol, 6);
    EXPECT_EQ(FecTbl[fec].addrFlags & 1, 1);
    EXPECT_EQ(FecTbl[fec].TransProt, 8);
    EXPECT_EQ(text(SrvTbl[srv].exportName, 32), "HOMESRV");
}

// Without a name server every call would read the name files again: a
// server found before is answered from the address tables until a file
// changes. A rewrite that keeps size, file and time is not seen (so the
// answer shows that nothing was read); a new time is, and so is a flush.
TEST_F(NameFiles, RepeatedLookUpsReadTheFilesOnlyWhenTheyChange)
{
    kosp::test::writeFile(dir_ + "eqpdbase.csv", "NAME,FEC_NAME,EQP_MODULE,CONTEXT\nHOMESRV,FECE,HOMEQM,CTX\n");
    const std::string fecaddr = dir_ + "fecaddr.csv";
    // The addresses used here all have the same length, so a rewrite never changes the file's size
    // and the time stamp alone decides whether it looks changed.
    const auto write_address = [&](const char* address) {
        kosp::test::writeFile(fecaddr, std::string("FEC_NAME,IP_ADDR,PORT_OFFSET\nFECE,") + address + ",7\n");
    };
    write_address("127.0.0.35");
    int srv = -1;
    const int fec = locateExport("HOMESRV", "CTX", nullptr, &srv);
    ASSERT_GE(fec, 2);
    EXPECT_EQ(text(FecTbl[fec].strAdr, 40), "127.0.0.35");

    // A file that looks as it did (same size, time and file) is not read
    // again, even when the files are looked at.
    struct stat before {};
    ASSERT_EQ(stat(fecaddr.c_str(), &before), 0);
    write_address("127.0.0.36");
    // Putting the old times back makes the rewritten file look untouched, although it now holds
    // .36.
    const timespec same[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, fecaddr.c_str(), same, 0), 0);
    nameFilesWritten();
    int again = -1;
    // Other letter case must still reach the row already in the tables.
    EXPECT_EQ(locateExport("homesrv", "ctx", nullptr, &again), fec);
    EXPECT_EQ(again, srv);
    EXPECT_EQ(text(FecTbl[fec].strAdr, 40), "127.0.0.35");

    // A change by another writer is seen within a second, without notice.
    const timespec later[2] = {before.st_atim, {before.st_mtim.tv_sec + 5, 0}};
    // Five seconds past the remembered time, so the difference does not depend on how finely the
    // file system keeps time.
    ASSERT_EQ(utimensat(AT_FDCWD, fecaddr.c_str(), later, 0), 0);
    // A generous bound for slow machines; the loop ends as soon as the new address shows.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (text(FecTbl[fec].strAdr, 40) != "127.0.0.36" && std::chrono::steady_clock::now() < deadline) {
        // The index must stay the same while the address changes: the FEC's entry is updated in
        // place.
        EXPECT_EQ(locateExport("HOMESRV", "CTX", nullptr, nullptr), fec);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(text(FecTbl[fec].strAdr, 40), "127.0.0.36");

    write_address("127.0.0.37");
    // The file again has the size and time it had when last read, so only the flush below can
    // bring .37 into the tables.
    ASSERT_EQ(utimensat(AT_FDCWD, fecaddr.c_str(), later, 0), 0);
    FlushFecAddrCache();
    const int flushed = locateExport("HOMESRV", "CTX", nullptr, nullptr);
    ASSERT_GE(flushed, 2);
    EXPECT_EQ(text(FecTbl[flushed].strAdr, 40), "127.0.0.37");
}

TEST_F(NameFiles, GroupServerResolvesTheMemberOfTheDevice)
{
    // GENS has no row in fecaddr.csv, so GROUP1 cannot resolve by its own FEC; success has to come
    // through a member.
    kosp::test::writeFile(dir_ + "eqpdbase.csv",
                          "NAME,FEC_NAME,EQP_MODULE,CONTEXT\nGROUP1,GENS,GRPEQM,CTX\nMEMB2,FECB,MEMEQM,CTX\n");
    const char* cache = getAddrCacheFilePath();
    ASSERT_EQ(addServerToGroupCacheFile(cache, "CTX", "GROUP1", "MEMB1"), 0);
    ASSERT_EQ(addServerToGroupCacheFile(cache, "CTX", "GROUP1", "MEMB2"), 0);
    ASSERT_EQ(addDeviceToMemberCacheFile(cache, "CTX", "MEMB2", "DEV7"), 0);
    // The path is DEV7 to MEMB2 in the group cache files, MEMB2 to FECB in eqpdbase.csv, then FECB
    // to its address. The device name is matched without regard to case.
    const int fec = lookup("CTX", "GROUP1", "dev7");
    ASSERT_GE(fec, 2);
    EXPECT_STREQ(fec_, "FECB");
    EXPECT_EQ(text(SrvTbl[srv_].exportName, 32), "MEMB2");
    // No member lists DEV8, and the lookup fails instead of picking some member.
    EXPECT_EQ(lookup("CTX", "GROUP1", "DEV8"), -55);
}

// csvnamcmp compares a name with one cell of a CSV line, chosen by a column index counted from 0,
// ignoring case.
TEST(Csvnamcmp, Cases)
{
    EXPECT_EQ(csvnamcmp("abc", "x,ABC,y", 1, 32), 0);
    // Only the first 3 characters count, so "abcdef" equals "ABCxyz".
    EXPECT_EQ(csvnamcmp("abcdef", "x,ABCxyz,y", 1, 3), 0);
    EXPECT_NE(csvnamcmp("abd", "x,ABC,y", 1, 32), 0);
    // Two null pointers compare equal, but a single null, a negative column or a negative length
    // gives -1.
    EXPECT_EQ(csvnamcmp(nullptr, nullptr, 0, 3), 0);
    EXPECT_EQ(csvnamcmp("a", nullptr, 0, 3), -1);
    EXPECT_EQ(csvnamcmp("a", "a", -1, 3), -1);
    EXPECT_EQ(csvnamcmp("a", "a", 0, -1), -1);
}

} // namespace
