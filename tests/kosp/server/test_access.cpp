// Write-access control in the test process: network rows and membership,
// users and groups files, run-time edits, followers, administrators,
// access locks and the credentials check with its shortcut.
#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kosp/client/fec_xml.h"
#include "kosp/runtime/fixed_text.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/paths.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/thread_test_support.h"
#include "kosp/server/access/access.h"
#include "kosp/server/access/group_database.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/model/registration.h"
#include "server_support.h"

using namespace kosp;
using namespace kosp::server;

namespace {

// Answers every call with success and touches no data, since only the access decisions around it
// matter here.
int testEqm(const char*, const char*, DTYPE*, DTYPE*, short, void*) { return 0; }

// Gives each test empty access state and a FEC home in the temporary directory, so that the files
// made with write() are the ones the access code reads. A file takes effect only when its reader
// is called, which is why the tests write first and then call getAllowedUsers, getAllowedNets and
// the like.
class AccessTest : public test::ServerTest {
protected:
    void SetUp() override
    {
        test::ServerTest::SetUp();
        server::detail::resetAccess();
        ASSERT_EQ(SetFecHome(dir().c_str()), 0);
    }
    void TearDown() override
    {
        // The reader outlives resetAccess (the groups test still gets its OPERATORS after one), so
        // it has to be taken out separately or it would serve the next test too.
        setGroupMembersReader(nullptr);
        server::detail::resetAccess();
        test::ServerTest::TearDown();
    }
    // Registers a module with the devices D0 and D1 and the writable property VALUE. The returned
    // export entry is the live one: tests keep the pointer and watch its flags and lists change as
    // files are read.
    ExportListEntry* addModule(const char* name = "TSTEQM")
    {
        EXPECT_EQ(RegisterEquipmentModule("TEST", name, 2, testEqm, nullptr, nullptr, 1000, nullptr), 0);
        RegisterDeviceName(name, "D0", 0);
        RegisterDeviceName(name, "D1", 1);
        RegisterProperty(name, "VALUE", 1, FMT_DOUBLE, ACC_READ | ACC_WRITE, "value");
        return getExportListItem(name);
    }
    void write(const std::string& name, const std::string& text)
    {
        const std::string p = path(name);
        // Makes the module's directory when the name has one. The result is ignored because the
        // directory is often there already; only one level is created, so deeper names would need
        // more.
        mkdir(p.substr(0, p.rfind('/')).c_str(), 0755);
        test::writeFile(p, text);
    }
    std::string read(const std::string& name) { return test::readFile(path(name)); }
};

// The IPv4 form is laid over the start of a zeroed sockaddr_storage, the type the access functions
// take; port and address are in network byte order.
sockaddr_storage address(const char* text, int port = 4000)
{
    sockaddr_storage s{};
    auto* in = reinterpret_cast<sockaddr_in*>(&s);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, text, &in->sin_addr);
    return s;
}

// Only the user name and the address are filled in, the rest stays zero. The port matters as well:
// the lock test tells two callers apart by nothing else.
ClnTblEntry caller(const char* user, const char* from = "127.0.0.1", int port = 4000)
{
    ClnTblEntry c{};
    kosp::detail::copy_fixed(c.peer.name, sizeof c.peer.name, user);
    c.peer.address = address(from, port);
    return c;
}

// What a module's initialisation reads.
void initModuleAccess(ExportListEntry* e)
{
    rmvAccessLock(e->localName);
    // The results are not checked here, because a module without a users or networks file answers
    // 42, which is an ordinary state and leaves it open.
    getAllowedUsers(e->localName);
    getAllowedNets(e->localName);
    getFollowersFromFile(e->localName);
}

std::string text(const IpNetEntry& n)
{
    char t[80];
    EXPECT_EQ(netText(n, t, sizeof t), 0);
    return t;
}

TEST_F(AccessTest, NetworkRowsKeepTheirPrefixAndSkipWhatIsNoNetwork)
{
    write("ipnets.csv", "SUBNET\n10.1.2.0\n10.1.2.255\n10.1.2.7\n10.1.0.0/8\n0.0.0.0\n10.9.0.0/33\nnonsense\n"
                        "10.8.0.0/x\n192.168.0.0/0\n");
    int32_t n = 0;
    IpNetEntry* list = nullptr;
    ASSERT_EQ(getRegNetsFromFile(nullptr, nullptr, nullptr, nullptr, 0, &n, &list), 0);
    ASSERT_EQ(n, 6);
    // No row opens more than a /16.
    const char* expected[] = {"10.1.2.0/24", "10.1.2.255/24", "10.1.2.7", "10.1.0.0/16", "0.0.0.0", "192.168.0.0/16"};
    const int prefixes[] = {24, 24, 32, 16, 32, 16};
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(text(list[i]), expected[i]);
        EXPECT_EQ(list[i].prefix, prefixes[i]);
    }
    // More rows than the list holds: the first 100 are taken.
    std::string many = "SUBNET\n";
    // None of these addresses ends in 0 or 255, so each is a single host and prints without a
    // prefix; entry 99 is then the row made with i = 99.
    for (int i = 0; i < 120; ++i) many += "10.2." + std::to_string(i) + ".1\n";
    write("ipnets.csv", many);
    ASSERT_EQ(getRegNetsFromFile(nullptr, nullptr, nullptr, nullptr, 0, &n, &list), 0);
    EXPECT_EQ(n, MaxNumAllowedIPNets);
    EXPECT_EQ(text(list[99]), "10.2.99.1");
    // Selector 3 does not fall back on the ipnets.csv that was just written. Count and list are
    // cleared as well, so nothing of the previous read remains in them.
    EXPECT_EQ(getRegNetsFromFile(nullptr, nullptr, nullptr, nullptr, 3, &n, &list), 42);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(list, nullptr);
}

TEST_F(AccessTest, NetworkMembershipComparesThePrefixBits)
{
    struct Case {
        const char* net;
        const char* address;
        int member;
    } cases[] = {
        {"10.1.0.0/16", "10.1.200.7", 1}, {"10.1.0.0/16", "10.2.0.1", 0},  {"10.1.16.0/20", "10.1.31.255", 1},
        {"10.1.16.0/20", "10.1.32.0", 0}, {"10.1.2.7", "10.1.2.7", 1},     {"10.1.2.7", "10.1.2.8", 0},
        {"0.0.0.0/0", "192.168.1.1", 0},  {"0.0.0.0/0", "0.0.200.1", 1},  {"10.1.2.0", "10.1.2.200", 1},
        {"10.0.0.0/8", "11.0.0.0", 0},    {"10.0.0.0/8", "10.1.0.1", 0},  {"10.0.0.0/8", "10.0.9.1", 1},
    };
    for (const Case& c : cases) {
        write("ipnets.csv", std::string("SUBNET\n") + c.net + "\n");
        int32_t n = 0;
        IpNetEntry* list = nullptr;
        ASSERT_EQ(getRegNetsFromFile(nullptr, nullptr, nullptr, nullptr, 0, &n, &list), 0);
        const sockaddr_storage a = address(c.address);
        EXPECT_EQ(IsMemberIPNets(n, list, &a), c.member) << c.net << " " << c.address;
        // Each read hands out a list of its own, which the caller has to free.
        std::free(list);
    }
    // A count of zero has no members, and neither pointer needs to be valid then.
    EXPECT_EQ(IsMemberIPNets(0, nullptr, nullptr), 0);
    // A deny row keeps all it names.
    write("denyip.csv", "SUBNET\n0.0.0.0/0\n");
    int32_t n = 0;
    IpNetEntry* list = nullptr;
    // Selector 2 reads denyip.csv, where the /16 limit does not apply. Narrowing a grant lets
    // fewer in, but narrowing a denial would let more in, so /0 has to go on matching every
    // address.
    ASSERT_EQ(getRegNetsFromFile(nullptr, nullptr, nullptr, nullptr, 2, &n, &list), 0);
    ASSERT_EQ(n, 1);
    const sockaddr_storage far = address("192.168.1.1");
    EXPECT_EQ(IsMemberIPNets(n, list, &far), 1);
    std::free(list);
}

TEST_F(AccessTest, DebugPeersAreAdmittedByTheRestrictedModules)
{
    addModule("TSTEQM");
    addModule("OPNEQM");
    const sockaddr_storage inside = address("192.168.5.9"), outside = address("192.168.6.9");
    EXPECT_EQ(dbgPipeAllowedAccess(&outside), 1);   // nobody restricts
    write("TSTEQM/ipnets.csv", "SUBNET\n192.168.5.0/24\n");
    ASSERT_EQ(getAllowedNets("TSTEQM"), 0);
    // No file means no restriction for OPNEQM. That must not admit the outside address below: once
    // one module restricts, only the networks of restricting modules count.
    EXPECT_EQ(getAllowedNets("OPNEQM"), 42);
    EXPECT_EQ(dbgPipeAllowedAccess(&inside), 1);
    EXPECT_EQ(dbgPipeAllowedAccess(&outside), 0);
    // A header without rows is still a restriction, only with an empty list, so now even the
    // inside address finds no network that admits it.
    write("TSTEQM/ipnets.csv", "SUBNET\n");
    ASSERT_EQ(getAllowedNets("TSTEQM"), 0);
    EXPECT_EQ(dbgPipeAllowedAccess(&inside), 0);
}

TEST_F(AccessTest, UsersFilesDecideTheModuleAndEmptyMeansNobody)
{
    ExportListEntry* e = addModule();
    EXPECT_EQ(getAllowedUsers("TSTEQM"), 42);   // no file: open
    EXPECT_EQ(e->access.flags & ACL_USERS, 0u);
    // The module's own path is recorded although nothing is there yet.
    EXPECT_STREQ(e->access.usersFile, "TSTEQM/users.csv");
    // A file with just its header sets ACL_USERS and names nobody, so everyone is refused. That is
    // the opposite of a missing file, which leaves the flag clear and the module open.
    write("TSTEQM/users.csv", "USER_NAME\n");
    ASSERT_EQ(getAllowedUsers("TSTEQM"), 0);
    EXPECT_EQ(e->access.flags & ACL_USERS, ACL_USERS);
    EXPECT_EQ(isAllowedUser("TSTEQM", "ALICE"), 0);
    // The home's users.csv serves modules without their own.
    std::remove(path("TSTEQM/users.csv").c_str());
    // The comment row before the header is skipped, and USERNAME does as well as USER_NAME for the
    // column.
    write("users.csv", "# who may write\nUSERNAME\nalice\n");
    ASSERT_EQ(getAllowedUsers("TSTEQM"), 0);
    EXPECT_STREQ(e->access.usersFile, "users.csv");
    // Names match without regard to case but only as a whole: ALI is the start of alice and is
    // refused. A module that is not registered has no list and refuses nobody.
    EXPECT_EQ(isAllowedUser("TSTEQM", "ALICE"), 1);
    EXPECT_EQ(isAllowedUser("TSTEQM", "ALI"), 0);
    EXPECT_EQ(isAllowedUser("NOSUCH", "ANYONE"), 1);
}

// A group database that knows OPERATORS alone and answers -181 for any other name. It fills at
// most room slots of 16 bytes, terminator included, and returns how many it filled.
int fixedGroups(const char* group, char (*members)[16], int room)
{
    if (std::strcmp(group, "OPERATORS") != 0) return -181;
    const char* names[] = {"CAROL", "DAVE"};
    int n = 0;
    for (const char* name : names)
        if (n < room) std::snprintf(members[n++], 16, "%s", name);
    return n;
}

TEST_F(AccessTest, GroupsComeFromTheirMembersFileOrTheGroupDatabase)
{
    // Has to be set before the users file is read, as the groups are looked up during that read.
    setGroupMembersReader(fixedGroups);
    ExportListEntry* e = addModule();
    // Six rows give one user and two groups. <site:OPERATORS> names a group that is already
    // listed, and neither <NOSUCH> nor <../etc> is known to the reader or has a members file here.
    write("TSTEQM/users.csv", "USER_NAME\nALICE\n<OPERATORS>\n<site:OPERATORS>\n<LOCALS>\n<NOSUCH>\n<../etc>\n");
    write("TSTEQM/LOCALS-members.csv", "USER_NAME\nERIN\n");
    ASSERT_EQ(getAllowedUsers("TSTEQM"), 0);
    EXPECT_EQ(e->access.flags & (ACL_USERS | ACL_GROUPS), ACL_USERS | ACL_GROUPS);
    EXPECT_EQ(e->access.list.numUsers, 1);
    EXPECT_EQ(e->access.list.numGroups, 2);   // OPERATORS once, LOCALS; the others are left out
    for (const char* user : {"ALICE", "carol", "DAVE", "ERIN"}) EXPECT_EQ(isAllowedUser("TSTEQM", user), 1) << user;
    EXPECT_EQ(isAllowedUser("TSTEQM", "MALLORY"), 0);
    ASSERT_NE(getUserGroupFromCache("OPERATORS"), nullptr);
    // The first row to name a group settles its label: the later site: row did not change it.
    EXPECT_STREQ(getUserGroupFromCache("OPERATORS")->source, "registry");
    EXPECT_STREQ(getUserGroupFromCache("LOCALS")->membersFile, "TSTEQM/LOCALS-members.csv");
    // The hourly refresh reads a local group from its file again.
    write("TSTEQM/LOCALS-members.csv", "USER_NAME\nERIN\nFRANK\n");
    // The time is an argument, so an hour passes without waiting. The two calls lie 3600 seconds
    // apart, which makes the refresh due by the second one at the latest.
    checkGroupMembers(1000);
    checkGroupMembers(1000 + 3600);
    EXPECT_EQ(isAllowedUser("TSTEQM", "FRANK"), 1);

    // A source before the group is kept as its label.
    server::detail::resetAccess();
    // The cache was emptied just before; otherwise OPERATORS would still be known under the label
    // it got from the first file.
    write("TSTEQM/users.csv", "USER_NAME\n<site:OPERATORS>\n");
    ASSERT_EQ(getAllowedUsers("TSTEQM"), 0);
    EXPECT_STREQ(getUserGroupFromCache("OPERATORS")->source, "site");
    std::string listing;
    dumpRegisteredGroups(&listing);
    EXPECT_NE(listing.find("Write Access granted to site group OPERATORS (2 members)"), std::string::npos) << listing;
}

TEST_F(AccessTest, RunTimeUserEditsRewriteTheUsersFile)
{
    addModule();
    write("TSTEQM/users.csv", "# operators\nUSER_NAME\nALICE\n<OPS>\n");
    write("TSTEQM/OPS-members.csv", "USER_NAME\nBOB\n");
    ASSERT_EQ(getAllowedUsers("TSTEQM"), 0);
    // The edit functions take the first of a row of 16-byte slots and a count. Of these three only
    // CAROL is added: ALICE is listed already, and the name with a line break would become two
    // rows in the file.
    char names[3][16] = {"CAROL", "ALICE", "bad\nrow"};
    ASSERT_EQ(AppendRegisteredUsers("TSTEQM", names[0], 3), 0);
    // The rewrite keeps the comment, the header and the group row, which are not users themselves
    // but would be lost if only the user list were written back.
    EXPECT_EQ(read("TSTEQM/users.csv"), "# operators\nUSER_NAME\nALICE\n<OPS>\nCAROL\n");
    EXPECT_EQ(isAllowedUser("TSTEQM", "CAROL"), 1);
    EXPECT_EQ(isAllowedUser("TSTEQM", "BOB"), 1);   // the group row stayed

    // Unknown users and prefixes of known ones change nothing.
    char unknown[2][16] = {"ZED", "CARO"};
    // Finding nothing to remove is no error. CARO would take CAROL with it if only the given
    // length were compared.
    EXPECT_EQ(RemoveRegisteredUser("TSTEQM", unknown[0], 2), 0);
    EXPECT_EQ(read("TSTEQM/users.csv"), "# operators\nUSER_NAME\nALICE\n<OPS>\nCAROL\n");
    char gone[16] = "alice";
    ASSERT_EQ(RemoveRegisteredUser("TSTEQM", gone, 1), 0);
    EXPECT_EQ(read("TSTEQM/users.csv"), "# operators\nUSER_NAME\n<OPS>\nCAROL\n");
    EXPECT_EQ(isAllowedUser("TSTEQM", "ALICE"), 0);
    EXPECT_EQ(RemoveRegisteredUser("TSTEQM", nullptr, 1), 20);
    EXPECT_EQ(AppendRegisteredUsers("NOSUCH", names[0], 1), 86);

    // A module without a file gets its own.
    addModule("NEWEQM");
    // Answers 42, as there is no file, but records NEWEQM/users.csv as the module's file, where
    // the edit below then puts its rows.
    getAllowedUsers("NEWEQM");
    ASSERT_EQ(AppendRegisteredUsers("NEWEQM", names[0], 1), 0);
    EXPECT_EQ(read("NEWEQM/users.csv"), "USERNAME\nCAROL\n");
    char buffer[4][16] = {};
    // Goes in as the number of slots in the buffer and comes back as the number of users.
    int n = 4;
    ASSERT_EQ(GetRegisteredUsers("NEWEQM", buffer[0], &n), 0);
    EXPECT_EQ(n, 1);
    EXPECT_STREQ(buffer[0], "CAROL");
}

TEST_F(AccessTest, RunTimeNetworkEditsRewriteTheNetworksFile)
{
    ExportListEntry* e = addModule();
    write("TSTEQM/ipnets.csv", "SUBNET\n10.1.2.0\n10.1.3.0/32\n");
    ASSERT_EQ(getAllowedNets("TSTEQM"), 0);
    char texts[3][64] = {"10.1.2.0", "192.168.1.0/24", "1.2.3.4\n0.0.0.0/0"};
    ASSERT_EQ(AppendRegisteredNetsList("TSTEQM", texts[0], 3), 0);
    // A single host ending in .0 keeps its /32 through the rewrite.
    EXPECT_EQ(read("TSTEQM/ipnets.csv"), "SUBNET\n10.1.2.0/24\n10.1.3.0/32\n192.168.1.0/24\n");
    EXPECT_EQ(e->access.list.numNets, 3);
    char other[2][64] = {"10.9.9.9", "10.1.3.0"};
    EXPECT_EQ(RemoveRegisteredNetsList("TSTEQM", other[0], 2), 0);
    EXPECT_EQ(read("TSTEQM/ipnets.csv"), "SUBNET\n10.1.2.0/24\n10.1.3.0/32\n192.168.1.0/24\n");
    char host[64] = "10.1.3.0/32";
    ASSERT_EQ(RemoveRegisteredNetsList("TSTEQM", host, 1), 0);
    ASSERT_EQ(RemoveRegisteredNetsList("TSTEQM", texts[0], 1), 0);
    EXPECT_EQ(read("TSTEQM/ipnets.csv"), "SUBNET\n192.168.1.0/24\n");
    // Removing the last network deletes the file and opens the module.
    ASSERT_EQ(RemoveRegisteredNetsList("TSTEQM", texts[1], 1), 0);
    EXPECT_FALSE(test::fileExists(path("TSTEQM/ipnets.csv")));
    EXPECT_EQ(e->access.flags & ACL_NETS, 0u);
    // The broadcast networks have their own file.
    ASSERT_EQ(AppendRegisteredBCastNetsList(texts[1], 1), 0);
    EXPECT_EQ(read("ipbcast.csv"), "SUBNET\n192.168.1.0/24\n");
    EXPECT_EQ(AppendRegisteredIPNetsList(), 68);
}

TEST_F(AccessTest, FollowersAreCappedAndKnownOnesAreRefused)
{
    addModule();
    // A module without a followers file starts with none and gets 0, not the 42 of the users and
    // networks files.
    ASSERT_EQ(getFollowersFromFile("TSTEQM"), 0);
    SetMaxNumFollowers(30);
    // Sixty names meet a cap of 30. USER0 and USER3 are still known below, so the cap turns
    // newcomers away and does not push out the earliest.
    for (int i = 0; i < 60; ++i) addFollower("TSTEQM", ("USER" + std::to_string(i)).c_str(), 16);
    EXPECT_EQ(getExportListItem("TSTEQM")->access.numFollowers, 30);
    const std::string file = read("TSTEQM/followers.csv");
    // One header row and 30 names make 31 line ends.
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 31);
    // Known whatever its case, and the file is not written again.
    EXPECT_EQ(addFollower("TSTEQM", "user3", 16), 135);
    EXPECT_EQ(read("TSTEQM/followers.csv"), file);
    EXPECT_EQ(addFollower("ENSEQM", "anyone", 16), 0);
    // Control characters of a caller's name never reach the file.
    ASSERT_EQ(rmvFollower("TSTEQM", "USER0"), 0);
    EXPECT_EQ(rmvFollower("TSTEQM", "USER0"), 181);
    // This fits only because USER0 has just left; at the cap the name would be turned away. The
    // line break becomes a question mark, so the name stays a single row and the count is back at
    // 30 after the reread.
    ASSERT_EQ(addFollower("TSTEQM", "EVIL\nNAME", 16), 0);
    EXPECT_NE(read("TSTEQM/followers.csv").find("EVIL?NAME\n"), std::string::npos);
    // The followers come back from the file.
    ASSERT_EQ(getFollowersFromFile("TSTEQM"), 0);
    EXPECT_EQ(getExportListItem("TSTEQM")->access.numFollowers, 30);
}

TEST_F(AccessTest, ManyCallersLeaveAtMostTheDefaultCap)
{
    // Sets no cap and therefore counts on the default, so a limit chosen by another test must be
    // gone by now.
    addModule();
    ASSERT_EQ(getFollowersFromFile("TSTEQM"), 0);
    for (int i = 0; i < 2000; ++i) addFollower("TSTEQM", std::string("C").append(std::to_string(i)).c_str(), 16);
    EXPECT_EQ(getExportListItem("TSTEQM")->access.numFollowers, 1000);
}

TEST_F(AccessTest, AdministratorsAreTheNamesOfTheirFile)
{
    EXPECT_EQ(getAdmins(), 42);
    EXPECT_EQ(AssertIsAdministrator("ALICE"), 0);   // none: refused
    // With the switch on, any name will do, but there has to be one: null is refused even then.
    SetAllowAnyAdministrator(1);
    EXPECT_EQ(AssertIsAdministrator("ALICE"), 1);
    EXPECT_EQ(AssertIsAdministrator(nullptr), 0);
    SetAllowAnyAdministrator(0);
    write("admins.csv", "; admins\nUSERS\nroot\n");
    ASSERT_EQ(getAdmins(), 0);
    EXPECT_EQ(gNumFecAdmins, 1);
    EXPECT_EQ(AssertIsAdministrator("ROOT"), 1);
    EXPECT_EQ(AssertIsAdministrator("ALICE"), 0);
    std::string listing;
    dumpRegisteredAdmins(&listing);
    EXPECT_EQ(listing, "Registered administrators:\n  root\n");
    // NAME is no header the reader accepts. The failed read also drops the administrators known so
    // far, so root loses the right and does not keep it from the earlier file.
    write("admins.csv", "NAME\nroot\n");
    EXPECT_EQ(getAdmins(), 13);
    EXPECT_EQ(gNumFecAdmins, 0);
    EXPECT_EQ(isAdmin("root"), 0);
}

TEST_F(AccessTest, CredentialsFollowTheListsAndTheShortcutForgetsEdits)
{
    ExportListEntry* e = addModule();
    write("TSTEQM/users.csv", "USER_NAME\nALICE\nBOB\n");
    write("TSTEQM/ipnets.csv", "SUBNET\n127.0.0.0/8\n");
    initModuleAccess(e);
    // far has a permitted name and a foreign address, eve the reverse. Each must fail, as both
    // lists have to agree, and the message tells which of them refused.
    ClnTblEntry alice = caller("ALICE"), bob = caller("BOB"), eve = caller("EVE"), far = caller("ALICE", "10.0.0.1");
    char message[192];
    // The 1 before the message buffer asks for a write; the tests that read pass 0 there.
    EXPECT_EQ(chkClnCredentials(&alice, e, nullptr, "VALUE", "D0", 1, message), 0);
    EXPECT_EQ(chkClnCredentials(&eve, e, nullptr, "VALUE", "D0", 1, message), 105);
    EXPECT_STREQ(message, "access denied: user EVE refused access");
    EXPECT_EQ(chkClnCredentials(&far, e, nullptr, "VALUE", "D0", 1, message), 105);
    EXPECT_STREQ(message, "access denied: address 10.0.0.1:4000 refused access");
    // Property and device lists.
    char operators[16] = "BOB";
    ASSERT_EQ(AssignPropertyAccessList("TSTEQM", "VALUE", operators, 1), 0);
    // The property's own list is found through this record. ALICE still passes the module's list
    // but is not on the one for VALUE, so a narrower list restricts further and cannot be outvoted
    // by the module's.
    PropertyListStruct* record = GetPropertyListStruct("TSTEQM", "VALUE", nullptr);
    EXPECT_EQ(chkClnCredentials(&alice, e, record, "VALUE", "D0", 1, message), 105);
    EXPECT_STREQ(message, "access denied: user ALICE property VALUE refused access");
    EXPECT_EQ(chkClnCredentials(&bob, e, record, "VALUE", "D0", 1, message), 0);
    char experts[16] = "ALICE";
    ASSERT_EQ(AssignDeviceAccessList("TSTEQM", "D1", experts, 1), 0);
    // BOB passes the module and the property and fails at the device alone.
    EXPECT_EQ(chkClnCredentials(&bob, e, record, "VALUE", "D1", 1, message), 105);
    EXPECT_STREQ(message, "access denied: user BOB device D1 refused access");
    // Only D0 and D1 are registered, so there is no D7 to hold a list.
    EXPECT_EQ(AssignDeviceAccessList("TSTEQM", "D7", experts, 1), 35);
    std::string listing;
    dumpRegisteredUsers(&listing);
    EXPECT_NE(listing.find("Equipment Module : TSTEQM\n\tWrite Access open to users:\n\t  ALICE\n\t  BOB\n"
                           "    Property : VALUE\n\tWrite Access open to users:\n\t  BOB\n"
                           "    Device : D1\n\tWrite Access open to users:\n\t  ALICE\n"),
              std::string::npos)
        << listing;

    // The last allowed caller passes without the lists until an edit.
    ExportListEntry* plain = addModule("PLNEQM");
    write("PLNEQM/users.csv", "USER_NAME\nALICE\n");
    initModuleAccess(plain);
    // Makes ALICE the last allowed caller of this module, which the shortcut remembers.
    ASSERT_EQ(chkClnCredentials(&alice, plain, nullptr, "VALUE", "D0", 1, message), 0);
    char name[16] = "ALICE";
    // Removing the only user leaves an empty list in force, where removing the last network opens
    // the module. If the edit did not clear the shortcut, the next check would still answer 0.
    ASSERT_EQ(RemoveRegisteredUser("PLNEQM", name, 1), 0);
    EXPECT_EQ(chkClnCredentials(&alice, plain, nullptr, "VALUE", "D0", 1, message), 105);
}

// A property nobody may write keeps its users list for writes: its readers
// are not refused by it.
TEST_F(AccessTest, AReadOnlyExclusivePropertysListRefusesNoReader)
{
    ExportListEntry* e = addModule();
    initModuleAccess(e);
    RegisterProperty("TSTEQM", "SECRET", 1, FMT_DOUBLE, ACC_XREAD, "exclusive");
    char operators[16] = "OPERATOR";
    ASSERT_EQ(AssignPropertyAccessList("TSTEQM", "SECRET", operators, 1), 0);
    PropertyListStruct* record = GetPropertyListStruct("TSTEQM", "SECRET", nullptr);
    ASSERT_NE(record, nullptr);
    // ROOT is not on the list of SECRET, so a read judged by that list would come back as 105.
    ClnTblEntry root = caller("ROOT");
    char message[192] = {};
    EXPECT_EQ(chkClnCredentials(&root, e, record, "SECRET", "D0", 0, message), 0) << message;
    EXPECT_EQ(chkClnCredentials(&root, e, nullptr, "SECRET", "D0", 0, message), 0) << message;
}

// What a property asks of how it is called (NETWORK, a connection) is
// answered before the write access: the refusal names what the call lacks.
TEST_F(AccessTest, APropertysTransportDemandsComeBeforeTheWriteAccess)
{
    installAccessControl();
    ExportListEntry* e = addModule();
    // Marked by hand, because the module's own initialisation does not run in this test.
    e->thread.initialized = 1;
    RegisterProperty("TSTEQM", "NETSET", 1, FMT_DOUBLE, ACC_READ | ACC_WRITE | ACC_NETWORK, "served by multicast");
    RegisterProperty("TSTEQM", "TCPSET", 1, FMT_DOUBLE, ACC_READ | ACC_WRITE | ACC_CONNECT, "over TCP only");
    write("TSTEQM/users.csv", "USER_NAME\nALICE\n");
    initModuleAccess(e);
    ClnTblEntry eve = caller("EVE");
    eve.peer.transport = TK_UDP;
    // EVE is not in the users file, so a call that meets the property's demand ends in 105. Seeing
    // 52 or 185 instead shows that the demand was checked first. With 0x200 for NETSET or 0x2000
    // for TCPSET the demand is met and the refusal turns into 105.
    const struct {
        const char* property;
        int access;
        int code;
    } cases[] = {
        {"VALUE", ACC_WRITE, 105},
        {"NETSET", ACC_WRITE, 52},
        {"NETSET", ACC_WRITE | 0x200, 105},
        {"TCPSET", ACC_WRITE, 185},
        {"TCPSET", ACC_WRITE | 0x2000, 105},
    };
    for (const auto& k : cases) {
        // Property and device are passed in writable buffers, filled anew for each case so that
        // nothing carries over from one to the next.
        char property[64] = {};
        std::strcpy(property, k.property);
        char device[64] = "D0";
        char message[192];
        PropertyListStruct* record = nullptr;
        EXPECT_EQ(IsIllegalProperty("TSTEQM", property, device, &eve, k.access, nullptr, &record, message), k.code)
            << k.property << " " << k.access;
    }
}

// Adding or removing a user rereads the users file only: the module's
// networks must stay, or every address would be refused afterwards.
TEST_F(AccessTest, UserEditsKeepTheModuleNetworks)
{
    ExportListEntry* e = addModule();
    write("TSTEQM/users.csv", "USER_NAME\nALICE\nBOB\n");
    write("TSTEQM/ipnets.csv", "SUBNET\n127.0.0.0/8\n");
    initModuleAccess(e);
    char message[192];
    ClnTblEntry alice = caller("ALICE"), carol = caller("CAROL"), far = caller("ALICE", "10.0.0.1");
    char added[16] = "CAROL", removed[16] = "BOB";
    struct Edit {
        const char* what;
        int (*edit)(const char*, const char*, int);
        char* name;
    } edits[] = {{"ADDUSER", AppendRegisteredUsers, added}, {"DELUSER", RemoveRegisteredUser, removed}};
    // The order counts: CAROL is checked after both edits and is known in the second round only
    // because the first one added her. far has a permitted name, so its refusal can come only from
    // the networks that have to survive.
    for (const Edit& edit : edits) {
        SCOPED_TRACE(edit.what);
        ASSERT_EQ(edit.edit("TSTEQM", edit.name, 1), 0);
        EXPECT_EQ(e->access.list.numNets, 1);
        EXPECT_EQ(chkClnCredentials(&alice, e, nullptr, "VALUE", "D0", 1, message), 0) << message;
        EXPECT_EQ(chkClnCredentials(&carol, e, nullptr, "VALUE", "D0", 1, message), 0) << message;
        EXPECT_EQ(chkClnCredentials(&far, e, nullptr, "VALUE", "D0", 1, message), 105);
        EXPECT_STREQ(message, "access denied: address 10.0.0.1:4000 refused access");
    }
}

TEST_F(AccessTest, AccessLocksKeepOthersOutUntilTheyExpire)
{
    ExportListEntry* e = addModule();
    initModuleAccess(e);
    ClnTblEntry owner = caller("ALICE", "127.0.0.1", 5000), same = caller("ALICE", "127.0.0.1", 5001);
    RegisterProperty("TSTEQM", "XVALUE", 1, FMT_DOUBLE, ACC_XREAD, "exclusive");
    EXPECT_EQ(isExclusiveProperty(e, "XVALUE"), 2);
    EXPECT_EQ(isExclusiveProperty(e, "VALUE"), 0);
    EXPECT_EQ(isExclusiveProperty(e, "ACCESSLOCK"), 0);
    // Asks for 600 seconds and gets 60, the longest a lock may last here.
    ASSERT_EQ(setAccessLock("TSTEQM", &owner, 2, 600), 0);
    EXPECT_EQ(e->access.lock.duration, 60);
    EXPECT_EQ(isMemberLockSet(e, &owner), 1);
    EXPECT_EQ(isMemberLockSet(e, &same), 0);
    char message[192];
    // A type-2 lock belongs to one user, address and port, and it stops others from reading too,
    // not only from writing.
    EXPECT_EQ(chkClnCredentials(&same, e, nullptr, "VALUE", "D0", 0, message), 105);
    EXPECT_STREQ(message, "access denied: user ALICE address 127.0.0.1:5001 access lock refused access");
    // ACCESSLOCK stays within reach of callers who are locked out; every other property is refused
    // to them.
    EXPECT_EQ(chkClnCredentials(&same, e, nullptr, "ACCESSLOCK", "D0", 0, message), 0);
    EXPECT_EQ(setAccessLock("TSTEQM", &same, 0, 0), 105);   // a type-2 lock is the owner's
    // The lock holds while the time since it was set is at most its duration, so second 60 is
    // still inside and 61 is not. Counting from setTime spares the test the wait.
    checkAccessLocks(e->access.lock.setTime + 60);
    EXPECT_EQ(e->access.lock.type, 2);
    checkAccessLocks(e->access.lock.setTime + 61);
    EXPECT_EQ(e->access.lock.type, 0);
    ASSERT_EQ(setAccessLock("TSTEQM", &owner, 1, 0), 0);
    checkAccessLocks(e->access.lock.setTime + 1);
    EXPECT_EQ(isMemberLockSet(e, &same), 1);
}

TEST_F(AccessTest, DeniedCallersComeFromTheirFiles)
{
    write("denyuser.csv", "USER_NAME\nMALLORY\n");
    write("denyip.csv", "SUBNET\n192.168.7.0/24\n");
    getDeniedUsers();
    getDeniedNets();
    const sockaddr_storage in = address("192.168.7.1"), out = address("192.168.8.1");
    // Denied names match without regard to case, like the allowed ones.
    EXPECT_EQ(isDeniedUser("mallory"), 1);
    EXPECT_EQ(isDeniedUser("ALICE"), 0);
    EXPECT_NE(isDeniedNet(&in), 0);
    EXPECT_EQ(isDeniedNet(&out), 0);
    std::string listing;
    dumpIPNets(&listing);
    EXPECT_NE(listing.find("specifically denied Write Access:\n\t  192.168.7.0/24\n"), std::string::npos) << listing;
}

// A denied-users file that is there but cannot be read denies everyone
// until it is mended; without the file nobody is denied.
TEST_F(AccessTest, AnUnreadableDenyFileDeniesEveryoneUntilMended)
{
    gIsRunningAsServer = 1;   // the log is written
    write("denyuser.csv", "NAME\nMALLORY\n");
    EXPECT_EQ(getDeniedUsers(), 78);
    // The flag is global, so it is put back as soon as the read that writes the log is over.
    gIsRunningAsServer = 0;
    // ALICE is in no row of the file. Since its names cannot be told, everyone counts as denied,
    // and ignoring the file instead would let MALLORY write.
    EXPECT_EQ(isDeniedUser("MALLORY"), 1);
    EXPECT_EQ(isDeniedUser("ALICE"), 1);
    const std::string log = read("fec.log");
    EXPECT_NE(log.find("FEC: user access : EVERYONE has DENIED access"), std::string::npos) << log;
    EXPECT_NE(log.find("FEC: users file denyuser.csv cannot be read (its header names no USER_NAME column): writes "
                       "refused until it is mended"),
              std::string::npos)
        << log;
    // Correcting the file is not enough by itself; the denial of everyone ends with the next
    // successful read.
    write("denyuser.csv", "USER_NAME\nMALLORY\n");
    ASSERT_EQ(getDeniedUsers(), 0);
    EXPECT_EQ(isDeniedUser("MALLORY"), 1);
    EXPECT_EQ(isDeniedUser("ALICE"), 0);
    std::remove(path("denyuser.csv").c_str());
    EXPECT_EQ(getDeniedUsers(), 42);
    EXPECT_EQ(isDeniedUser("ALICE"), 0);
}

TEST_F(AccessTest, AUsersFileThatCannotBeReadClosesTheModuleUntilMended)
{
    ExportListEntry* e = addModule();
    gIsRunningAsServer = 1;   // the log is written
    struct Case {
        const char* file;   // the one written; the other is missing
        const char* text;
    } cases[] = {
        {"TSTEQM/users.csv", "NAME\nALICE\n"},
        // The module's own file missing, the home's is the one that fails.
        {"users.csv", "USERS ALLOWED\nALICE\n"},
    };
    for (const Case& c : cases) {
        // Both files go first, so that the one written decides. In the second round the module's
        // file, mended at the end of the first, would otherwise be found before the home's.
        std::remove(path("TSTEQM/users.csv").c_str());
        std::remove(path("users.csv").c_str());
        write(c.file, c.text);
        SCOPED_TRACE(c.file);
        EXPECT_EQ(getAllowedUsers("TSTEQM"), 78);
        EXPECT_EQ(e->access.flags & ACL_USERS, ACL_USERS);
        // ALICE is named in the file but refused, because without a known header no row counts as
        // a user.
        EXPECT_EQ(isAllowedUser("TSTEQM", "ALICE"), 0);
        const std::string log = read("fec.log");
        EXPECT_NE(log.find(std::string("TSTEQM: users file ") + c.file +
                           " cannot be read (its header names no USER_NAME column): writes refused until it is mended"),
                  std::string::npos)
            << log;
        // The two failures must not be mixed up: a missing file leaves the module open, one with a
        // wrong header closes it.
        EXPECT_EQ(log.find("could not read users file -> no such file"), std::string::npos);
        EXPECT_NE(log.find("could not read users file -> header not found"), std::string::npos);
        // Mended, the file opens the module to its users.
        write(c.file, "USER_NAME\nALICE\n");
        ASSERT_EQ(getAllowedUsers("TSTEQM"), 0);
        EXPECT_EQ(isAllowedUser("TSTEQM", "ALICE"), 1);
        EXPECT_EQ(isAllowedUser("TSTEQM", "EVE"), 0);
    }
    gIsRunningAsServer = 0;
    // A module without any users file stays open.
    std::remove(path("users.csv").c_str());
    EXPECT_EQ(getAllowedUsers("TSTEQM"), 42);
    EXPECT_EQ(e->access.flags & ACL_USERS, 0u);
}

// fec.xml's name lists: a list it gives stands, an empty one too; a module
// without a list takes the server's; only a list given nowhere in it is
// read from the CSV file.
TEST_F(AccessTest, FecXmlListsStandAndTheCsvFilesServeOnlyListsItLacks)
{
    ExportListEntry* one = addModule("ONEEQM");
    ExportListEntry* two = addModule("TWOEQM");
    write("ipnets.csv", "SUBNET\n127.0.0.1\n");
    write("users.csv", "USER_NAME\nDAVE\n");
    // In the first document ONEEQM takes its users from the server's list and its own empty
    // networks list stands, despite the row in ipnets.csv. The second case keeps that document:
    // TWOEQM has its own users and gets its network from the CSV file. The third document has no
    // lists, so both CSV files serve.
    struct Case {
        const char* xml;
        const char* module;
        std::vector<const char*> writers;   // of ALICE, CAROL, DAVE
        int nets;                           // networks that may write
    } cases[] = {
        {"<FEC><NAME>XMLFEC</NAME>"
         "<NAME_LIST><NAME>users_allowed</NAME><MEMBER>CAROL</MEMBER></NAME_LIST>"
         "<EQM><NAME>ONEEQM</NAME><NAME_LIST><NAME>nets_allowed</NAME></NAME_LIST></EQM>"
         "<EQM><NAME>TWOEQM</NAME><NAME_LIST><NAME>users_allowed</NAME><MEMBER>ALICE</MEMBER></NAME_LIST></EQM>"
         "</FEC>",
         "ONEEQM", {"CAROL"}, 0},
        {nullptr, "TWOEQM", {"ALICE"}, 1},
        {"<FEC><NAME>XMLFEC</NAME><EQM><NAME>ONEEQM</NAME></EQM></FEC>", "ONEEQM", {"DAVE"}, 1},
    };
    // Static, so that the hook below can read it without a capture. It returns whatever list
    // points to at the moment, so a new tree takes effect without setting the hook again.
    static XMLList* list = nullptr;
    test::ScopedHook xml(hooks::usesXmlConfiguration, [] { return 1; });
    test::ScopedHook tree(hooks::fecInfoList, []() -> void* { return list; });
    SetFecName("XMLFEC");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.module);
        if (c.xml != nullptr) {
            // Each document gets a tree of its own, and the one before is released first; a case
            // without a document goes on using the current tree.
            if (list != nullptr) freeFecListMemory(list);
            write("fec.xml", c.xml);
            list = XMLListCreate();
            ASSERT_EQ(XMLReadFile((dir() + "/").c_str(), "fec.xml", list), 0);
        }
        ExportListEntry* e = std::string(c.module) == "ONEEQM" ? one : two;
        getAllowedUsers(c.module);
        getAllowedNets(c.module);
        for (const char* user : {"ALICE", "CAROL", "DAVE"}) {
            // Compares the characters, since == on these pointers would compare addresses only.
            const bool listed = std::find_if(c.writers.begin(), c.writers.end(), [&](const char* w) {
                                    return std::strcmp(w, user) == 0;
                                }) != c.writers.end();
            EXPECT_EQ(isAllowedUser(c.module, user), listed ? 1 : 0) << user;
        }
        // Set even where no network may write: the flag tells an empty list, which refuses
        // everyone, from no list at all.
        EXPECT_EQ(e->access.flags & ACL_NETS, ACL_NETS);
        EXPECT_EQ(e->access.list.numNets, c.nets);
    }
    // The pointer outlives the test body, so it is cleared with the tree; a repeated run would
    // otherwise free the same tree again.
    freeFecListMemory(list);
    list = nullptr;
}

} // namespace
