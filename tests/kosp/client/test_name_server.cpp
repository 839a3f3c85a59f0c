/*
 * Checks how a process finds its name servers and how address texts are converted.
 * GetNameServerAddress fills the table read through nameServerRow, taking KOSP_ENS first, then
 * cshosts.csv in the home, then the hosts given to SetDefaultNameServerHosts. The cases set up one
 * or more of these sources and compare the rows and the return code. The remaining cases cover the
 * home directory reported in place of a server, conversions between IPv4, mapped IPv6 and FEC
 * records, and host names.
 */
#include "kosp/client/name_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <string>

#include "kosp/client/address_support.h"
#include "kosp/net/net_settings.h"
#include "kosp/net/sockets.h"
#include "kosp/runtime/settings.h"

namespace {

using NameServer = kosp::test::AddressTest;

std::string text(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

// Reads just the first four bytes, in network order. That suits rows of an IPv4 process; a mapped
// IPv6 address has to be compared over all 16 bytes.
std::string v4(const unsigned char* bytes)
{
    char t[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, bytes, t, sizeof t);
    return t;
}

TEST_F(NameServer, EnvironmentListComesFirstAndNamesRowsByPosition)
{
    // Both sources are present, so a count of 2 shows that the row of cshosts.csv was not added to
    // the list.
    setenv("KOSP_ENS", "127.0.0.7,127.0.0.8:3", 1);
    kosp::test::writeFile(homeFile("cshosts.csv"), "FEC_NAME,IP_ADDR\nOTHER,10.0.0.1\n");
    ASSERT_EQ(GetNameServerAddress(), 0);
    ASSERT_EQ(numNameServers.load(), 2);
    // Entries of the list carry no name, so each row is called "ENS#" and its index.
    EXPECT_EQ(text(nameServerRow(0)->Name, 16), "ENS#0");
    EXPECT_EQ(text(nameServerRow(1)->Name, 16), "ENS#1");
    EXPECT_EQ(text(nameServerRow(1)->strAdr, 40), "127.0.0.8");
    EXPECT_EQ(nameServerRow(1)->portOffset, 3);
    EXPECT_EQ(v4(nameServerRow(0)->netAdr), "127.0.0.7");
    EXPECT_EQ(nameServerRow(0)->TransProt, 8);
    // Found once: a changed environment is not seen again.
    setenv("KOSP_ENS", "127.0.0.9", 1);
    EXPECT_EQ(GetNameServerAddress(), 0);
    EXPECT_EQ(numNameServers.load(), 2);
}

TEST_F(NameServer, CsHostsRowsByAddressFamily)
{
    // One row for each way an address can be given. The leading comment line and the header do not
    // count as rows, so the last line is row 3.
    kosp::test::writeFile(homeFile("cshosts.csv"),
                          "# name servers\n"
                          "FEC_NAME,IP_ADDR,IPV4_ADDR,PORT_OFFSET,FEC_HOST\n"
                          "NS1,fe80::1,127.0.0.5,2,\n"
                          "NS2,::ffff:127.0.0.6,,0,\n"
                          "NS3,fe80::3,,0,\n"
                          ",,,,127.0.0.4\n");
    ASSERT_EQ(GetNameServerAddress(), 0);
    // NS3 yields no usable address but still keeps its place in the table, so callers must expect
    // rows with an empty address.
    ASSERT_EQ(numNameServers.load(), 4);
    // IPv6 texts in an IPv4 process: the IPv4 cell, else the mapped part.
    EXPECT_EQ(text(nameServerRow(0)->strAdr, 40), "127.0.0.5");
    EXPECT_EQ(v4(nameServerRow(0)->netAdr), "127.0.0.5");
    EXPECT_EQ(nameServerRow(0)->portOffset, 2);
    EXPECT_EQ(text(nameServerRow(1)->strAdr, 40), "127.0.0.6");
    // Neither: unusable, and no address left over from the row before.
    EXPECT_EQ(text(nameServerRow(2)->strAdr, 40), "");
    EXPECT_EQ(v4(nameServerRow(2)->netAdr), "0.0.0.0");
    // A host cell alone: resolved, named by its row.
    EXPECT_EQ(text(nameServerRow(3)->Name, 16), "ENS#3");
    EXPECT_EQ(text(nameServerRow(3)->strAdr, 40), "127.0.0.4");
    EXPECT_EQ(nameServerRow(3)->TransProt, 8);
}

TEST_F(NameServer, IPv4RowInAnIPv6ProcessGetsTheMappedAddress)
{
    // The family has to be set before the lookup, because it decides the form in which netAdr is
    // stored.
    SetAfInet(AF_INET6);
    ASSERT_EQ(GetAfInet(), AF_INET6);
    kosp::test::writeFile(homeFile("cshosts.csv"), "FEC_NAME,IP_ADDR\nNS1,127.0.0.5\n");
    ASSERT_EQ(GetNameServerAddress(), 0);
    unsigned char mapped[16];
    inet_pton(AF_INET6, "::ffff:127.0.0.5", mapped);
    // The mapped form is ten zero bytes, two of 0xff and then 127, 0, 0, 5. The text in strAdr
    // stays plain IPv4.
    EXPECT_EQ(std::memcmp(nameServerRow(0)->netAdr, mapped, 16), 0);
    EXPECT_EQ(text(nameServerRow(0)->strAdr, 40), "127.0.0.5");
    EXPECT_EQ(nameServerRow(0)->TransProt, 512);
}

TEST_F(NameServer, HeaderOnlyCsHostsFallsBackToTheDefaultHosts)
{
    kosp::test::writeFile(homeFile("cshosts.csv"), "FEC_NAME,IP_ADDR\n");
    // Null entries are skipped and the rows stay contiguous: the third host becomes row 1 and is
    // named ENS#1, not ENS#2.
    const char* hosts[4] = {"127.0.0.21", nullptr, "127.0.0.23", nullptr};
    SetDefaultNameServerHosts(hosts);
    ASSERT_EQ(GetNameServerAddress(), 0);
    ASSERT_EQ(numNameServers.load(), 2);
    EXPECT_EQ(text(nameServerRow(0)->strAdr, 40), "127.0.0.21");
    EXPECT_EQ(text(nameServerRow(1)->Name, 16), "ENS#1");
    EXPECT_EQ(text(nameServerRow(1)->strAdr, 40), "127.0.0.23");
}

TEST_F(NameServer, NoSourceGives150AndTheNameServerItself38)
{
    EXPECT_EQ(GetNameServerAddress(), 150);
    EXPECT_EQ(numNameServers.load(), 0);
    // Running stand-alone does not change the code when no source exists.
    setenv("KOSP_STANDALONE", "TRUE", 1);
    EXPECT_EQ(GetNameServerAddress(), 150);
    // Despite its name, this call sets a state: the process now counts as the name server itself.
    // It gets 38 even with KOSP_ENS set, and the table stays empty.
    isEquipmentNameServer(1);
    setenv("KOSP_ENS", "127.0.0.7", 1);
    EXPECT_EQ(GetNameServerAddress(), 38);
    EXPECT_EQ(numNameServers.load(), 0);
}

// A stand-alone process without a name server is warned once, however
// often it looks.
TEST_F(NameServer, TheStandAloneWarningIsWrittenOnce)
{
    setenv("KOSP_STANDALONE", "TRUE", 1);
    gIsRunningAsServer = 1;   // the log is written
    for (int i = 0; i < 3; ++i) EXPECT_EQ(GetNameServerAddress(), 150);
    gIsRunningAsServer = 0;
    const std::string log = kosp::test::readFile(dir() + "/fec.log");
    const std::string warning = "running stand-alone: name server address unresolved";
    const size_t first = log.find(warning);
    ASSERT_NE(first, std::string::npos) << log;
    // Searching from just behind the first hit finds any second copy, which the three calls above
    // would have written without the once-only rule.
    EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << log;
    EXPECT_NE(log.find("read cshosts.csv : no such file"), std::string::npos) << log;
}

TEST_F(NameServer, HomeDirectoryEndsWithADelimiter)
{
    fixKospHome();
    EXPECT_EQ(std::string(GetKospHome()), home_ + "/");
    char name[17] = {};
    char address[48] = {};
    // With no name server known, the call still succeeds and reports a fixed name, with the home
    // directory in place of an address.
    EXPECT_EQ(GetENSAddr(name, address), 0);
    EXPECT_STREQ(name, "LOCAL FILE");
    // At most 39 characters are expected, which with the terminator fill a 40-byte buffer.
    EXPECT_EQ(std::string(address), (home_ + "/").substr(0, 39));
}

// The callers' buffers are 16 and 40 bytes: a longer home is cut to fit.
TEST_F(NameServer, ENSAddrOfALongHomeStaysWithinItsBuffers)
{
    // Sixty more characters make the home longer than 39 however short home_ is, so the cut always
    // happens.
    setenv("KOSP_HOME", (home_ + "/" + std::string(60, 'h')).c_str(), 1);
    fixKospHome();
    // Allocated at exactly the promised sizes, so that a memory checker can notice a write past
    // the end; larger arrays would hide it.
    auto name = std::make_unique<char[]>(16);
    auto address = std::make_unique<char[]>(40);
    EXPECT_EQ(GetENSAddr(name.get(), address.get()), 0);
    EXPECT_STREQ(name.get(), "LOCAL FILE");
    EXPECT_EQ(std::string(address.get()), (home_ + "/" + std::string(60, 'h')).substr(0, 39));
}

TEST_F(NameServer, AddressTextConversions)
{
    // The preset text tells a buffer that was left alone from one that was written.
    char out[41] = "unchanged";
    EXPECT_STREQ(toIpv6Addr("192.168.1.2", out), "::ffff:192.168.1.2");
    char back[41] = "unchanged";
    EXPECT_STREQ(toIpv4Addr(out, back), "192.168.1.2");
    std::strcpy(back, "unchanged");
    // A genuine IPv6 address has no IPv4 part, so the buffer is returned as it was.
    EXPECT_STREQ(toIpv4Addr("fe80::1", back), "unchanged");
    EXPECT_STREQ(toIpv6Addr("fe80::2", out), "fe80::2");
    std::strcpy(out, "unchanged");
    EXPECT_STREQ(toIpv6Addr("nohost", out), "unchanged");

    // The prefix alone is not enough: "::ffff:10.1.2." is refused because its IPv4 part is
    // incomplete. Null is accepted and gives 0.
    struct Case {
        const char* text;
        int expected;
    } cases[] = {{"::ffff:10.1.2.3", 1}, {"::ffff:10.1.2.", 0}, {"::1", 0}, {"10.1.2.3", 0}, {nullptr, 0}};
    for (const Case& c : cases) EXPECT_EQ(isIpv4on6(c.text), c.expected) << (c.text ? c.text : "null");

    FecDataRecord old{};
    std::strcpy(old.Name, "FECA");
    std::strcpy(old.IP, "10.1.2.3");
    old.portOffset = 4;
    old.TransProt = 8;
    old.kospProtocol = 6;
    FecTblEntry entry{};
    const uint32_t a = toFecAddr(&entry, &old);
    EXPECT_EQ(v4(entry.netAdr), "10.1.2.3");
    // The returned number holds the address bytes in the same memory order as netAdr, so it must
    // not be byte-swapped before such a comparison.
    EXPECT_EQ(std::memcmp(&a, entry.netAdr, 4), 0);
    EXPECT_EQ(entry.portOffset, 4);
    FecDataRecord round{};
    // Replaced by the mapped form so that the way back has to strip the "::ffff:" prefix.
    std::strcpy(entry.strAdr, "::ffff:10.1.2.3");
    toFecData(&round, &entry);
    EXPECT_STREQ(round.IP, "10.1.2.3");
    EXPECT_EQ(round.IPh_addr, a);
    EXPECT_EQ(round.kospProtocol, 6);
}

TEST_F(NameServer, HostNameOfOwnAddressIsLocalhost)
{
    setenv("KOSP_STANDALONE", "TRUE", 1);
    // Prepares the process's own address, which GetMyIpAddress hands to the lookup below.
    initIpFromEnv();
    char name[64];
    ASSERT_EQ(GetHostNameFromAddress(GetMyIpAddress(), name, sizeof name), 0);
    EXPECT_STREQ(name, "localhost");
    EXPECT_EQ(GetHostNameFromAddress("", name, sizeof name), 20);
    // Text that is not an address has its own code, apart from the 20 for an empty one.
    EXPECT_EQ(GetHostNameFromAddress("no address", name, sizeof name), 108);
}

} // namespace
