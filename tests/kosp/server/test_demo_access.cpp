// Write-access control of the demo server on loopback: module, property
// and device users, groups and networks, denied callers, access locks and
// exclusive properties, with the refusal texts the callers receive.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "demo_support.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/modes.h"
#include "request_support.h"

using namespace kosp;
using kosp::test::Call;

namespace {

// A UDP socket on a loopback address of its own (127.0.0.x), so that the
// server sees callers from several networks.
class LoopbackCaller {
public:
    // The zeroed address leaves the port at 0, so bind takes a free port from the system. Two
    // callers on the same local address therefore still differ in their port, which the access
    // lock test depends on. The local address must be in dotted numeric form, since inet_pton
    // resolves no host names.
    explicit LoopbackCaller(const char* local)
    {
        socket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, local, &a.sin_addr);
        bind(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~LoopbackCaller() { close(socket_); }

    // The first answer block to one call.
    test::Block call(int port, const Call& c, const char* user)
    {
        // The user name travels inside the packet while the address comes from the bound socket,
        // so a test can vary the two independently.
        const std::vector<char> packet = test::requestPacket(7, {c}, user);
        sockaddr_in to = test::loopbackPeer(port);
        sendto(socket_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        pollfd p{socket_, POLLIN, 0};
        // 65536 bytes is more than the largest UDP payload, so recv cuts no datagram short.
        std::vector<char> answer(65536);
        // Only a result of 1 means that the one descriptor is ready. A timeout after 30 seconds
        // (0) and an error (-1) both end in a default Block.
        if (poll(&p, 1, 30000) != 1) return test::Block{};
        const ssize_t n = recv(socket_, answer.data(), answer.size(), 0);
        // recv returns -1 on failure; converted to size_t directly, that would ask resize for an
        // enormous buffer. Such an answer is cut to nothing instead.
        answer.resize(n > 0 ? static_cast<size_t>(n) : 0);
        auto blocks = test::parseResponse7(answer);
        return blocks.empty() ? test::Block{} : blocks[0];
    }

private:
    int socket_;
};

// Builds a call for one double out and, for a write, one double in as well. A write also asks for
// reading, so both directions are used in a single call. Tests that need another shape change the
// sizes and formats of the returned call.
Call access(const char* property, const char* device, bool write, const char* eqm = "ACCEQM")
{
    Call c;
    c.eqm = eqm;
    c.property = property;
    c.device = device;
    c.sizeOut = 1;
    c.formatOut = FMT_DOUBLE;
    if (write) {
        c.access = ACC_READ | ACC_WRITE;
        c.sizeIn = 1;
        c.formatIn = FMT_DOUBLE;
        const double value = 2.5;
        // One FMT_DOUBLE element is 8 bytes, so the length given here has to agree with sizeIn.
        c.input.assign(reinterpret_cast<const char*>(&value), reinterpret_cast<const char*>(&value) + 8);
    }
    return c;
}

// The text ends at the first NUL, or at the end of the block if it holds none, so the search never
// runs past the data.
std::string messageOf(const test::Block& b) { return std::string(b.data.data(), strnlen(b.data.data(), b.data.size())); }

// Lays out the lists so that each one can be the deciding check for some row of the table: module
// users with a group, module networks, an empty users file, and the denied users and addresses of
// the whole server.
class DemoAccessTest : public test::DemoServerTest {
protected:
    void prepareHome() override
    {
        // The directories carry the module names used in the calls, and they must exist before the
        // files are written into them.
        mkdir(path("ACCEQM").c_str(), 0755);
        mkdir(path("DEMEQM").c_str(), 0755);
        // OPERATOR and EXPERT have to be listed here too, or the module's list would refuse them
        // before LIMIT and GUARDED could be tried. BOB is absent by name and gets in only through
        // the group entry, whose members are in OPS-members.csv.
        test::writeFile(path("ACCEQM/users.csv"), "USER_NAME\nALICE\nOPERATOR\nEXPERT\n<OPS>\n");
        test::writeFile(path("ACCEQM/OPS-members.csv"), "USER_NAME\nBOB\n");
        test::writeFile(path("ACCEQM/ipnets.csv"), "SUBNET\n127.0.0.1\n127.0.0.2\n");
        test::writeFile(path("DEMEQM/users.csv"), "USER_NAME\n");
        // MALLORY is missing from the module's users as well; the expected text "is denied WRITE
        // access" tells that this list gave the refusal and not the module's.
        test::writeFile(path("denyuser.csv"), "USER_NAME\nMALLORY\n");
        test::writeFile(path("denyip.csv"), "SUBNET\n127.0.0.2\n");
    }
};

TEST_F(DemoAccessTest, WritesFollowTheListsAndRefusalsSayWhy)
{
    struct Case {
        const char* user;
        const char* from;
        Call call;
        int code;
        std::string text;   // beginning of the refusal text
    } cases[] = {
        {"ALICE", "127.0.0.1", access("LEVEL", "OPEN", true), 0, ""},
        {"BOB", "127.0.0.1", access("LEVEL", "OPEN", true), 0, ""},   // member of the group OPS
        {"EVE", "127.0.0.1", access("LEVEL", "OPEN", true), 105, "access denied: user EVE refused access"},
        {"EVE", "127.0.0.1", access("LEVEL", "OPEN", false), 0, ""},   // reading stays open
        {"ALICE", "127.0.0.3", access("LEVEL", "OPEN", true), 105, "access denied: address 127.0.0.3:"},
        {"MALLORY", "127.0.0.1", access("LEVEL", "OPEN", true), 105, "user MALLORY is denied WRITE access"},
        {"ALICE", "127.0.0.2", access("LEVEL", "OPEN", true), 105, "address 127.0.0.2 is denied WRITE access"},
        {"ALICE", "127.0.0.1", access("LIMIT", "OPEN", true), 105,
         "access denied: user ALICE property LIMIT refused access"},
        {"OPERATOR", "127.0.0.1", access("LIMIT", "OPEN", true), 0, ""},
        {"ALICE", "127.0.0.1", access("BAND", "OPEN", true), 105,
         "access denied: user ALICE property BAND refused access"},
        {"ALICE", "127.0.0.1", access("LEVEL", "GUARDED", true), 105,
         "access denied: user ALICE device GUARDED refused access"},
        {"EXPERT", "127.0.0.1", access("LEVEL", "GUARDED", true), 0, ""},
        // An exclusive property checks its readers like writers.
        {"ALICE", "127.0.0.1", access("SECRET", "OPEN", false), 0, ""},
        {"EVE", "127.0.0.1", access("SECRET", "OPEN", false), 105, "access denied: user EVE refused access"},
        // An empty users file refuses every write, a missing one none.
        {"ALICE", "127.0.0.1", access("SETPOINT", "DEV1", true, "DEMEQM"), 105,
         "access denied: user ALICE refused access"},
    };
    for (const Case& c : cases) {
        // A new socket for each row binds the row's own source address.
        LoopbackCaller caller(c.from);
        const test::Block b = caller.call(server.udpPort(), c.call, c.user);
        SCOPED_TRACE(std::string(c.user) + " " + c.from + " " + c.call.property + "/" + c.call.device);
        // Only the low 12 bits are compared, so anything set above them in the completion code
        // does not matter; 105 is 0x069 and fits.
        EXPECT_EQ(b.h.compCode & 0xfff, c.code);
        if (c.code != 0) {
            // rfind with position 0 can match only at the very start, so a result of 0 means that
            // the message begins with the text. What follows the prefix is left open.
            EXPECT_EQ(messageOf(b).rfind(c.text, 0), 0u) << messageOf(b);
        }
    }
    // The camera has no users file, and its frame is registered for reading
    // only: the write is refused as such.
    Call frame = access("FRAME", "CAM0", true, "CAMEQM");
    // access() asked for one double back; with no output left, the call carries only its input.
    frame.sizeOut = 0;
    frame.formatOut = FMT_NULL;
    LoopbackCaller caller("127.0.0.1");
    EXPECT_EQ(caller.call(server.udpPort(), frame, "ANYONE").h.compCode & 0xfff, 73);
}

TEST_F(DemoAccessTest, AnAccessLockKeepsOtherCallersOut)
{
    // Both sockets share one address and later one user name, so only the port tells the callers
    // apart.
    LoopbackCaller owner("127.0.0.1"), other("127.0.0.1");
    // The call from access() is reshaped from one double each way to two 32-bit integers in and
    // nothing out; the 8 input bytes assigned below match those two integers.
    Call lock = access("ACCESSLOCK", "OPEN", true);
    lock.sizeOut = 0;
    lock.formatOut = FMT_NULL;
    lock.sizeIn = 2;
    lock.formatIn = FMT_INT32;
    const int32_t take[2] = {1, 30};
    lock.input.assign(reinterpret_cast<const char*>(take), reinterpret_cast<const char*>(take) + 8);
    ASSERT_EQ(owner.call(server.udpPort(), lock, "ALICE").h.compCode & 0xfff, 0);

    // The same user from another socket is not the owner.
    const test::Block refused = other.call(server.udpPort(), access("LEVEL", "OPEN", true), "ALICE");
    EXPECT_EQ(refused.h.compCode & 0xfff, 105);
    // The prefix stops at the colon after the address, and the rest is searched for separately, so
    // the words between them are not fixed by the test.
    EXPECT_EQ(messageOf(refused).rfind("access denied: user ALICE address 127.0.0.1:", 0), 0u) << messageOf(refused);
    EXPECT_NE(messageOf(refused).find("access lock refused access"), std::string::npos);
    // The lock does not treat all reads alike: STATUS is refused to the other caller with 165,
    // while LEVEL in the next line is still readable.
    EXPECT_EQ(other.call(server.udpPort(), access("STATUS", "OPEN", false), "ALICE").h.compCode & 0xfff, 165);
    EXPECT_EQ(other.call(server.udpPort(), access("LEVEL", "OPEN", false), "ALICE").h.compCode & 0xfff, 0);
    EXPECT_EQ(owner.call(server.udpPort(), access("LEVEL", "OPEN", true), "ALICE").h.compCode & 0xfff, 0);
    EXPECT_EQ(owner.call(server.udpPort(), access("STATUS", "OPEN", false), "ALICE").h.compCode & 0xfff, 0);

    // Cleared by its owner, the module serves everybody again.
    const int32_t release[2] = {0, 0};
    // assign replaces the earlier bytes; size and format still fit, as this is again a pair of
    // integers. The call has to go out through the owner's socket.
    lock.input.assign(reinterpret_cast<const char*>(release), reinterpret_cast<const char*>(release) + 8);
    ASSERT_EQ(owner.call(server.udpPort(), lock, "ALICE").h.compCode & 0xfff, 0);
    // The same read gave 165 under the lock, so a 0 here shows that the lock is gone.
    EXPECT_EQ(other.call(server.udpPort(), access("STATUS", "OPEN", false), "ALICE").h.compCode & 0xfff, 0);
}

// Waits until the file holds text.
bool fileHolds(const std::string& path, const std::string& text)
{
    // A steady clock keeps the limit independent of changes to the system time.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(test::kAnswerBoundMs);
    while (std::chrono::steady_clock::now() < end) {
        // The whole file is read again on each pass, so a line that was only partly written is
        // found once it is complete.
        if (test::readFile(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A module users file the server cannot read: its header names no
// USER_NAME column.
class DemoUnreadableUsersFile : public test::DemoServerTest {
protected:
    void prepareHome() override
    {
        mkdir(path("ACCEQM").c_str(), 0755);
        // ALICE is in the rows, so only the header sets this file apart from a usable list.
        test::writeFile(path("ACCEQM/users.csv"), "NAME\nALICE\n");
    }
};

TEST_F(DemoUnreadableUsersFile, RefusesEveryWriteAndSaysWhatIsWrong)
{
    LoopbackCaller caller("127.0.0.1");
    // ALICE is named in the file and EVE is not; refusing both shows that the file is rejected as
    // a whole and its rows are not consulted.
    for (const char* user : {"ALICE", "EVE"}) {
        const test::Block b = caller.call(server.udpPort(), access("LEVEL", "OPEN", true), user);
        EXPECT_EQ(b.h.compCode & 0xfff, 105) << user;
        EXPECT_EQ(messageOf(b).rfind(std::string("access denied: user ") + user + " refused access", 0), 0u)
            << messageOf(b);
    }
    EXPECT_EQ(caller.call(server.udpPort(), access("LEVEL", "OPEN", false), "EVE").h.compCode & 0xfff, 0);
    // The log is polled because the line need not be there yet when the answer arrives.
    EXPECT_TRUE(fileHolds(path("fec.log"), "ACCEQM: users file ACCEQM/users.csv cannot be read (its header names no "
                                           "USER_NAME column): writes refused until it is mended"))
        << test::readFile(path("fec.log"));
    // A missing file would leave writes open, so the log must not report this one as missing.
    EXPECT_EQ(test::readFile(path("fec.log")).find("ACCEQM : could not read users file -> no such file"),
              std::string::npos);
}

// A denied-users file the server cannot read: every write is refused,
// reads are served.
class DemoUnreadableDenyFile : public test::DemoServerTest {
protected:
    // No list is written for ACCEQM here, and ALICE is not named in this file, so her refusal can
    // come only from the file being unreadable.
    void prepareHome() override { test::writeFile(path("denyuser.csv"), "NAME\nMALLORY\n"); }
};

TEST_F(DemoUnreadableDenyFile, RefusesEveryWriteAndSaysWhatIsWrong)
{
    LoopbackCaller caller("127.0.0.1");
    const test::Block b = caller.call(server.udpPort(), access("LEVEL", "OPEN", true), "ALICE");
    EXPECT_EQ(b.h.compCode & 0xfff, 105);
    EXPECT_EQ(caller.call(server.udpPort(), access("LEVEL", "OPEN", false), "ALICE").h.compCode & 0xfff, 0);
    EXPECT_TRUE(fileHolds(path("fec.log"), "FEC: users file denyuser.csv cannot be read (its header names no "
                                           "USER_NAME column): writes refused until it is mended"))
        << test::readFile(path("fec.log"));
}

// The server's configuration in fec.xml of its database home (FEC_HOME)
// alone: the client's home (KOSP_HOME) and the working directory are
// elsewhere.
class DemoFecXmlInItsHome : public test::DemoServerTest {
protected:
    void prepareHome() override
    {
        const std::string elsewhere = path("client");
        mkdir(elsewhere.c_str(), 0755);
        // The client's home and the working directory both point to a directory without a fec.xml,
        // so a server that looked there would find no users list.
        server.environment.push_back({"KOSP_HOME", elsewhere});
        server.workingDirectory = elsewhere;
        test::writeFile(path("fec.xml"), "<FEC><NAME>DEMOFEC</NAME><EQM><NAME>ACCEQM</NAME>"
                                         "<NAME_LIST><NAME>users_allowed</NAME><MEMBER>ALICE</MEMBER></NAME_LIST>"
                                         "</EQM></FEC>\n");
    }
};

TEST_F(DemoFecXmlInItsHome, ItsUsersListDecidesTheWrites)
{
    LoopbackCaller caller("127.0.0.1");
    EXPECT_EQ(caller.call(server.udpPort(), access("LEVEL", "OPEN", true), "ALICE").h.compCode & 0xfff, 0);
    // EVE's refusal is the telling half: with no list loaded, writes would be open and ALICE's
    // would succeed anyway.
    const test::Block refused = caller.call(server.udpPort(), access("LEVEL", "OPEN", true), "EVE");
    EXPECT_EQ(refused.h.compCode & 0xfff, 105);
    EXPECT_EQ(messageOf(refused).rfind("access denied: user EVE refused access", 0), 0u) << messageOf(refused);
}

} // namespace
