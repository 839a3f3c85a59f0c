/*
 * Checks the cache files that hold resolved addresses, group members and structure layouts on
 * disk. The address tests put a server row and its FEC row into the in-memory tables, have the
 * pair written, and compare the CSV text or look the pair up again. Others provoke refusals,
 * leftover temporary files and two processes writing at once. The tables are process-wide, and the
 * files lie below the cache root that the base fixture sets up.
 */
#include "kosp/client/address_cache.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "kosp/client/address_support.h"
#include "kosp/client/address_tables.h"
#include "kosp/client/name_files.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/fixed_text.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/struct_registry.h"

namespace {

// Runs stand-alone with freshly initialised tables. The usual path is rows() to fill both tables,
// cache() to write the pair, then eqp() and fecs() to read back the whole files.
class AddressCache : public kosp::test::AddressTest {
protected:
    void SetUp() override
    {
        AddressTest::SetUp();
        setenv("KOSP_STANDALONE", "TRUE", 1);
        // The tables have to exist before rows() can append to them.
        ASSERT_EQ(initFecTable(), 0);
        cache_dir_ = getAddrCacheFilePath();
    }
    // A server row and its FEC row in the tables.
    std::pair<int, int> rows(const char* server, const char* fec, const char* address, int port = 0)
    {
        SrvTblEntry s{};
        kosp::detail::copy_fixed(s.exportName, 32, server);
        kosp::detail::copy_fixed(s.fecName, 16, fec);
        kosp::detail::copy_fixed(s.eqmName, 6, "MODEQM");
        kosp::detail::copy_fixed(s.context, 32, "CTX");
        FecTblEntry f{};
        kosp::detail::copy_fixed(f.Name, 16, fec);
        kosp::detail::copy_fixed(f.strAdr, 40, address);
        f.portOffset = port;
        f.kospProtocol = 7;
        f.TransProt = 8;
        // An existing row is reused and overwritten, so calling rows() again with the same server
        // and another FEC models a server that moved. The overwrite also clears addrFlags, since f
        // starts zeroed.
        const int fi = findFecRow(fec) >= 0 ? findFecRow(fec) : appendFecRow(f);
        FecTbl[fi] = f;
        const int si = findSrvRow("CTX", server) >= 0 ? findSrvRow("CTX", server) : appendSrvRow(s);
        SrvTbl[si] = s;
        return {si, fi};
    }
    int cache(std::pair<int, int> r) { return addAddressToCacheFile(cache_dir_.c_str(), r.first, r.second); }
    std::string eqp() { return kosp::test::readFile(cache_dir_ + "eqpdbase.csv"); }
    std::string fecs() { return kosp::test::readFile(cache_dir_ + "fecaddr.csv"); }
    std::string cache_dir_;
};

TEST_F(AddressCache, DirectoryBelowTheRoot)
{
    EXPECT_EQ(cache_dir_, cache_ + "/kosp/cache/");
    unsetenv("KOSP_CACHE");
    struct stat st{};
    // The fallback is checked only where this directory is missing, because its presence on a
    // machine may change the answer.
    if (stat("/var/lib/kosp", &st) != 0) {
        EXPECT_STREQ(getKospCacheRoot(), "/var/tmp");
    }
}

TEST_F(AddressCache, LinesAreReplacedNotRepeated)
{
    const auto a = rows("SRV1", "FEC1", "127.0.0.41", 1);
    ASSERT_EQ(cache(a), 0);
    // Writing the same pair twice must leave one line in each file, as the exact texts below show.
    ASSERT_EQ(cache(a), 0);
    EXPECT_EQ(eqp(), "Name,FecName,EqpModule,Context,SubSystem\nSRV1,FEC1,MODEQM,CTX,\n");
    EXPECT_EQ(fecs(), "FecName,IpxAddr,MacAddr,IPaddr,PortOffset,KospProtocol,McastRules\n"
                      "FEC1,0,000000000000,127.0.0.41,1,7,0\n");
    EXPECT_TRUE(isAddressInCacheFile(cache_dir_.c_str(), a.first, a.second) == 0);   // rules bit clear
    // The lowest bit ends up in the McastRules column. The pair counts as cached only once the bit
    // is set and the line has been rewritten with it.
    FecTbl[a.second].addrFlags = 1;
    ASSERT_EQ(cache(a), 0);
    EXPECT_EQ(isAddressInCacheFile(cache_dir_.c_str(), a.first, a.second), 1);
    // Moved to another FEC.
    const auto b = rows("SRV1", "FEC2", "127.0.0.42");
    // The server's line is replaced, while FEC1 keeps its line although no server in the file
    // names it any more.
    ASSERT_EQ(cache(b), 0);
    EXPECT_EQ(eqp(), "Name,FecName,EqpModule,Context,SubSystem\nSRV1,FEC2,MODEQM,CTX,\n");
    EXPECT_NE(fecs().find("FEC2,0,000000000000,127.0.0.42,0,7,0\n"), std::string::npos);
    EXPECT_NE(fecs().find("FEC1,"), std::string::npos);
    struct stat st{};
    ASSERT_EQ(stat((cache_dir_ + "eqpdbase.csv").c_str(), &st), 0);
    // Users share the cache, so the mode must be exact; a umask of 022 applied to a plain create
    // would leave 0644.
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    // Read back by the name-file lookup.
    char fec[17] = {};
    int srv = -1;
    EXPECT_EQ(GetAddressFromNameFile(cache_dir_.c_str(), "CTX", "SRV1", fec, nullptr, &srv), b.second);
}

TEST_F(AddressCache, ARememberedPairAnswersOnlyForItsOwnLines)
{
    const auto a = rows("SRV1", "FEC1", "127.0.0.41", 1);
    FecTbl[a.second].addrFlags = 1;
    ASSERT_EQ(cache(a), 0);
    ASSERT_EQ(isAddressInCacheFile(cache_dir_.c_str(), a.first, a.second), 1);
    // Copies of the matching rows, put back after each change so that every case differs from the
    // files in one value only.
    const FecTblEntry fec = FecTbl[a.second];
    const SrvTblEntry srv = SrvTbl[a.first];
    // Each change makes a line that the files do not hold.
    auto changed = [&](const char* what) {
        EXPECT_EQ(isAddressInCacheFile(cache_dir_.c_str(), a.first, a.second), 0) << what;
        FecTbl[a.second] = fec;
        SrvTbl[a.first] = srv;
    };
    FecTbl[a.second].portOffset = 2;
    changed("port offset");
    kosp::detail::copy_fixed(FecTbl[a.second].strAdr, 40, "127.0.0.49");
    changed("address");
    FecTbl[a.second].kospProtocol = 6;
    changed("protocol level");
    std::memcpy(SrvTbl[a.first].eqmName, "OTHEQM", 6);
    changed("module");
    // With both rows restored the pair is found again, so the misses in between did not spoil the
    // remembered answer.
    EXPECT_EQ(isAddressInCacheFile(cache_dir_.c_str(), a.first, a.second), 1);
}

TEST_F(AddressCache, OldFecFileTakesTheStandardLayout)
{
    kosp::test::writeFile(cache_dir_ + "fecaddr.csv", "FEC_NAME,IP_ADDR,PORT_OFFSET\nOLD1,127.0.0.43,3\n");
    ASSERT_EQ(cache(rows("SRV1", "FEC1", "127.0.0.41")), 0);
    // Rewriting converts the old line too: columns it lacked are filled in, with protocol level 5
    // and the rest 0, while address and port offset are kept.
    EXPECT_EQ(fecs(), "FecName,IpxAddr,MacAddr,IPaddr,PortOffset,KospProtocol,McastRules\n"
                      "OLD1,0,0,127.0.0.43,3,5,0\n"
                      "FEC1,0,000000000000,127.0.0.41,0,7,0\n");
    char fec[17] = "OLD1";
    int srv = -1;
    // Without context and server the lookup goes by the FEC name passed in the buffer.
    const int old = GetAddressFromNameFile(cache_dir_.c_str(), nullptr, nullptr, fec, nullptr, &srv);
    ASSERT_GE(old, 2);
    EXPECT_EQ(FecTbl[old].portOffset, 3);
    EXPECT_EQ(FecTbl[old].kospProtocol, 5);
}

TEST_F(AddressCache, TemporaryFilesAndFaults)
{
    const auto a = rows("SRV1", "FEC1", "127.0.0.41");
    ASSERT_EQ(cache(a), 0);
    const std::string before = eqp();
    const std::string tmp = cache_dir_ + "eqpdbase.tmp";
    // A fresh temporary file, even an empty one, means another writer is at work: the call gives
    // 97 and leaves the real file untouched.
    kosp::test::writeFile(tmp, "");
    const auto b = rows("SRV2", "FEC2", "127.0.0.42");
    EXPECT_EQ(cache(b), 97);
    EXPECT_EQ(eqp(), before);
    // A temporary left 400 s ago by a writer that failed is taken over.
    timeval old[2] = {{time(nullptr) - 400, 0}, {time(nullptr) - 400, 0}};
    // Sets both access and modification time back, which makes the temporary look abandoned.
    ASSERT_EQ(utimes(tmp.c_str(), old), 0);
    EXPECT_EQ(cache(b), 0);
    EXPECT_NE(eqp().find("SRV2,FEC2"), std::string::npos);
    EXPECT_FALSE(kosp::test::fileExists(tmp));
    // A header without a required column: 50, nothing left behind.
    kosp::test::writeFile(cache_dir_ + "eqpdbase.csv", "NAME,FEC_NAME\nX,Y\n");
    EXPECT_EQ(cache(a), 50);
    EXPECT_FALSE(kosp::test::fileExists(tmp));
    // Never cached: the sink, names that would break a line, bad rows.
    const auto sink = rows("SINKSRV", "FECSINK", "127.0.0.44");
    // Puts a valid file back first; with the broken header still there, the next call would meet
    // that error instead.
    kosp::test::writeFile(cache_dir_ + "eqpdbase.csv", before);
    // Success is reported although nothing is written, so only the unchanged text shows that the
    // sink was skipped.
    EXPECT_EQ(cache(sink), 0);
    EXPECT_EQ(eqp(), before);
    const auto comma = rows("A,B", "FEC3", "127.0.0.45");
    EXPECT_EQ(cache(comma), 103);
    // Row 999 lies beyond the filled table, which is told apart from the missing directory below
    // by its code.
    EXPECT_EQ(addAddressToCacheFile(cache_dir_.c_str(), 999, 2), 63);
    EXPECT_EQ(addAddressToCacheFile(nullptr, a.first, a.second), 20);
}

TEST_F(AddressCache, TwoProcessesWritingAtOnceLeaveValidFiles)
{
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        // Each child works on its own copy of the tables, so the two meet only in the files.
        children[c] = fork();
        ASSERT_GE(children[c], 0);
        if (children[c] == 0) {
            for (int i = 0; i < 20; ++i) {
                const std::string server = "S" + std::to_string(c) + "_" + std::to_string(i);
                const std::string fec = "F" + std::to_string(c) + "_" + std::to_string(i);
                // Names carry the child's number, so no line of one child may replace a line of
                // the other.
                const auto r = rows(server.c_str(), fec.c_str(), "127.0.0.50");
                int rc;
                while ((rc = cache(r)) == 97) usleep(200);
                // A failed expectation in a child would not reach the parent's test result, so the
                // exit status carries it. _exit also skips the test framework's and the fixture's
                // clean-up.
                if (rc != 0) _exit(1);
            }
            _exit(0);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::istringstream lines(eqp());
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "Name,FecName,EqpModule,Context,SubSystem");
    std::set<std::string> servers;
    while (std::getline(lines, line)) {
        // Five columns make four commas; a torn or merged line would have another number.
        EXPECT_EQ(std::count(line.begin(), line.end(), ','), 4) << line;
        servers.insert(line.substr(0, line.find(',')));
    }
    // Two children with 20 servers each; a lost update would leave fewer than 40 names.
    EXPECT_EQ(servers.size(), 40u);
    std::istringstream f(fecs());
    int count = 0;
    while (std::getline(f, line)) ++count;
    // The 40 FEC lines and the header.
    EXPECT_EQ(count, 41);
}

TEST_F(AddressCache, NetworkNamesThatAreNoPathComponentsAreNotCached)
{
    // Every case has at least one part that must not become a directory or file name: a parent or
    // current directory, a separator of either kind, an empty text or a line break.
    struct Case {
        const char* context;
        const char* name;
    } cases[] = {{"..", "G"}, {"CTX", ".."}, {"CTX", "."}, {"a/b", "G"}, {"CTX", "/etc"}, {"CTX", "x\\y"},
                 {"CTX", ""}, {"CTX", "a\nb"}};
    for (const Case& c : cases) {
        EXPECT_FALSE(isSafePathComponent(c.name, 32) && isSafePathComponent(c.context, 32));
        EXPECT_EQ(addServerToGroupCacheFile(cache_dir_.c_str(), c.context, c.name, "M"), 20) << c.name;
        EXPECT_EQ(addDeviceToMemberCacheFile(cache_dir_.c_str(), c.context, c.name, "DEV"), 20) << c.name;
        char key[80];
        std::snprintf(key, sizeof key, "/%s/%s", c.context, c.name);
        // Only failure is asked for here, as the joined key can be refused for different reasons:
        // an empty name, for instance, gives "/CTX/".
        EXPECT_NE(writeStructCacheFile(key, "TAG"), 0);
    }
    EXPECT_EQ(writeStructCacheFile("/CTX/SRV", "../x"), 62);
    EXPECT_EQ(writeStructCacheFile("nocontext", "TAG"), 57);
    // Nothing appeared outside the cache directory.
    size_t outside = 0;
    // Walks the whole test directory and passes over the home, the cache root and the directories
    // leading to the cache. cache_dir_ ends in a slash, so the directory itself is compared with
    // that slash cut off.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir()))
        if (e.path().string().rfind(cache_dir_, 0) != 0 && e.path().string().rfind(home_, 0) != 0 &&
            e.path() != cache_ && e.path() != cache_ + "/kosp" && e.path().string() != cache_dir_.substr(0, cache_dir_.size() - 1))
            ++outside;
    EXPECT_EQ(outside, 0u);
    // Several cases pair a good context with a bad name; not even the context's directory may be
    // made for them.
    EXPECT_FALSE(std::filesystem::exists(cache_dir_ + "GROUPS/CTX"));
}

TEST_F(AddressCache, GroupFilesAndTheirList)
{
    const char* cache = cache_dir_.c_str();
    EXPECT_EQ(addServerToGroupCacheFile(cache, "CTX", "GRP", "MEMA"), 0);
    // Members are compared without regard to case, and the spelling written first stays.
    EXPECT_EQ(addServerToGroupCacheFile(cache, "CTX", "GRP", "mema"), 0);
    EXPECT_EQ(addServerToGroupCacheFile(cache, "CTX", "GRP", "MEMB"), 0);
    EXPECT_EQ(kosp::test::readFile(cache_dir_ + "GROUPS/CTX/GRP.csv"), "Members\nMEMA\nMEMB\n");
    char* members = nullptr;
    int count = 0;
    ASSERT_EQ(GetGroupMembersFromFile(cache, "CTX", "GRP", &members, &count), 0);
    ASSERT_EQ(count, 2);
    // The list is one block of 64-byte names, so the second begins at byte 64; the caller frees
    // it.
    EXPECT_STREQ(members + 64, "MEMB");
    std::free(members);
    members = nullptr;
    count = 0;
    EXPECT_EQ(GetGroupMembersFromFile(cache, "CTX", "NOGRP", &members, &count), 42);
    EXPECT_EQ(members, nullptr);

    // Entries queued within 5 s are not written yet.
    EXPECT_EQ(addToGroupCacheList("CTX", "GRP2", "MEMC", "DEV1"), 0);
    EXPECT_EQ(flushGroupCacheList(50), 0);
    EXPECT_FALSE(kosp::test::fileExists(cache_dir_ + "GROUPS/CTX/GRP2.csv"));
    // The queued device has not reached a file either.
    EXPECT_EQ(grpFileHasDevice(cache, "CTX", "MEMC", "DEV1"), 0);
}

TEST_F(AddressCache, StructureLayoutsRoundTrip)
{
    ASSERT_EQ(AddFieldToStruct("PTCACHE", 0, 1, 515, "count"), 0);
    ASSERT_EQ(AddFieldToStruct("PTCACHE", 4, 4, 517, "values"), 0);
    ASSERT_EQ(AddFieldToStruct("PTCACHE", 20, 16, 516, "label"), 0);
    // The fields follow one another without gaps: 4 bytes, then 4 times 4, then 16, which makes
    // 36.
    ASSERT_EQ(SealTaggedStruct("PTCACHE", 36, 0), 0);
    ASSERT_EQ(writeStructCacheFile("/CTX/SRV", "PTCACHE"), 0);
    EXPECT_EQ(kosp::test::readFile(cache_dir_ + "STRUCTS/CTX/SRV/PTCACHE.csv"),
              "Format, Size, Field\nINT32, 1, count\nfloat, 4, values\nchar, 16, label\n");
    // A layout that already has its file is not written again and gives 43; a tag that was never
    // registered gives 62.
    EXPECT_EQ(writeStructCacheFile("/CTX/SRV", "PTCACHE"), 43);
    EXPECT_EQ(writeStructCacheFile("/CTX/SRV", "NOTAG"), 62);

    // One row of a layout as the reader returns it, 80 bytes long: 64 for the name and two
    // doubles.
    struct Element {
        char name[64];
        double count;
        double format;
    } out[4] = {};
    DTYPE d{};
    d.format = 557;
    d.elementCount = 3;
    d.data = out;
    // Three fields need four elements, because a closing one follows them; room for three is
    // refused.
    EXPECT_EQ(readStructCacheFile("/CTX/SRV", "PTCACHE", &d), 25);
    d.elementCount = 4;
    ASSERT_EQ(readStructCacheFile("/CTX/SRV", "PTCACHE", &d), 0);
    EXPECT_EQ(d.elementCount, 4);
    EXPECT_STREQ(out[1].name, "values");
    EXPECT_EQ(out[1].count, 4);
    EXPECT_EQ(out[1].format, 517);
    // The closing element bears the tag itself, with the total size of 36 as its count.
    EXPECT_STREQ(out[3].name, "PTCACHE");
    EXPECT_EQ(out[3].count, 36);
    EXPECT_EQ(out[3].format, 767);
    EXPECT_EQ(readStructCacheFile("/CTX/OTHER", "PTCACHE", &d), 42);
    // The file is there, but the output must be asked for in the element format used above.
    d.format = 512;
    EXPECT_EQ(readStructCacheFile("/CTX/SRV", "PTCACHE", &d), 2);
}

} // namespace

namespace {

TEST_F(AddressCache, TheLayoutFetchReadsThroughTheRuntimeHook)
{
    // Two values of 2 bytes each fill the sealed size of 4.
    ASSERT_EQ(AddFieldToStruct("PTHOOK", 0, 2, 513, "pair"), 0);
    ASSERT_EQ(SealTaggedStruct("PTHOOK", 4, 0), 0);
    ASSERT_EQ(kosp::hooks::writeStructCache("/CTX/SRV", "PTHOOK"), 0);
    // Room for two 80-byte elements, the one field and the closing one. The field's name starts
    // the first, so the buffer can be compared as text.
    char out[2 * 80] = {};
    DTYPE d{};
    d.format = 557;
    d.elementCount = 2;
    d.data = out;
    EXPECT_EQ(kosp::hooks::readStructCache("/CTX/SRV", "PTHOOK", &d), 0);
    EXPECT_STREQ(out, "pair");
}

} // namespace
