// The console of a process that has only the client library: asked through
// its own local command pipe, which its client cycle serves, every listing
// that a process has without a server answers, and the help offers it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "console_session.h"
#include "kosp/client/attach.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/client_support.h"
#include "kosp/client/link_table.h"
#include "kosp/net/command_pipe.h"
#include "kosp/runtime/console.h"
#include "kosp/runtime/console_output.h"
#include "kosp/runtime/console_socket.h"
#include "kosp/runtime/cycle.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/tcp_buckets.h"
#include "kosp/runtime/timestamps.h"
#include "link_support.h"

using namespace kosp;

namespace {

void noCallback(int, int) {}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class ClientConsole : public test::ClientTest {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        SetIpcSocketDirectory(dir().c_str());
        int port = 0;
        silent_ = test::silentUdpSocket(&port);
        ASSERT_GE(silent_, 0);
        test::useNameFiles(dir(), "SINK,SINKFEC,SNKEQM,TEST\n", "SINKFEC,127.0.0.1," + std::to_string(port - 9003) + "\n");
        // A link to a server that never answers: the client runs, and the
        // rows bound to links answer.
        DTYPE out = test::descriptor(&value_, 1, FMT_INT32);
        lid_ = _attachLink("/TEST/SINK/DEV1", "VALUE", &out, nullptr, 1, 1000, noCallback, kModeTimer, kNoCallbackId,
                           nullptr, -1);
        ASSERT_GT(lid_, 0);
        ASSERT_EQ(OpenIpcPipe("CLNONLY"), 0);
        session_ = pipeConnect(path("CLNONLY.ipc").c_str());
        ASSERT_GT(session_, 0);
        // The answers go to the session, not to the test's terminal.
        foregroundTTY.store(0);
    }
    void TearDown() override
    {
        if (session_ > 0) close(session_);
        CloseIpcPipe("CLNONLY");
        CloseClients(1);
        close(silent_);
        test::dropNameFiles();
        SetIpcSocketDirectory(nullptr);
        ClientTest::TearDown();
    }
    std::string ask(const std::string& line) { return test::askConsole(session_, line, pump); }
    static void pump() { clientCycle(); }
    int silent_ = -1;
    int session_ = -1;
    int32_t value_ = 0;
    int lid_ = -1;
};

TEST_F(ClientConsole, EveryProcessListingAnswersWithoutAServer)
{
    const std::vector<test::ConsoleRow> rows = {
        {"get version", "Library build information:"},
        {"get build", "Library build information:"},
        {"get time", "current local time: "},
        // No server: no module lists users, groups or networks.
        {"get users", ""},
        {"get usergroups", ""},
        {"get nets", ""},
        {"get admins", "There are no registered administrators !"},
        {"get messages", ""},
        // The client's and the directories' sections, no server section.
        {"get settings", "Client Settings      :"},
        {"get env", "KOSP_HOME : "},
        {"get stats", "Running since "},
        {"get deadbands", "there are no registered deadband access properties!"},
        // Rows of a server with modules stay unavailable here.
        {"get modules", nullptr},
        {"get contracts", nullptr},
    };
    test::expectConsoleRows(session_, rows, pump);

    const std::string version = ask("get version\n");
    EXPECT_TRUE(has(version, "Application version: 1.00.0000")) << version;
    EXPECT_FALSE(has(version, "Application build date")) << version;
    const std::string settings = ask("get settings\n");
    EXPECT_FALSE(has(settings, "Server Settings")) << settings;
    EXPECT_TRUE(has(settings, "Directory Settings   :")) << settings;
    EXPECT_TRUE(has(settings, "WORKING DIRECTORY    : ")) << settings;
    const std::string stats = ask("get stats\n");
    EXPECT_FALSE(has(stats, "Registered contracts")) << stats;
    EXPECT_TRUE(has(stats, "Connection arrivals : ")) << stats;
    EXPECT_TRUE(has(stats, "CPU usage           : 0 percent")) << stats;
    // The message table holds this session's grant.
    EXPECT_TRUE(has(ask("get messages\n"), "Remote Session granted to uid"));

    const std::string help = ask("help\n");
    for (const char* line : {"get messages", "get time", "get version", "get build", "get users", "get nets",
                             "get admins", "get stats", "get settings", "get env"})
        EXPECT_TRUE(has(help, std::string("\t") + line + " ")) << line << "\n" << help;
    EXPECT_FALSE(has(help, "get modules")) << help;
}

// A running time probe marks each step of the client cycle.
TEST_F(ClientConsole, TimeProbeMarksTheClientCycle)
{
    ask("get probe\n");   // the session is attached by the first pass
    SystemTimeProbe("probestart");
    ttimeprobe.store(2);
    clientCycle();
    ttimeprobe.store(0);
    const std::string out = ask("get probe\n");
    for (const char* mark : {"client cycle entered", "client cycle check local pipes", "client cycle check activity",
                             "client cycle check notifications", "client cycle returning"})
        EXPECT_TRUE(has(out, std::string(mark) + ": [2] ")) << mark << "\n" << out;
    // Without the probe, nothing is marked.
    clientCycle();
    EXPECT_FALSE(has(ask("get probe\n"), "client cycle")) << out;
}

// The link statistics show each time text whole, its zone included.
TEST_F(ClientConsole, LinkStatisticsShowTimeTextsWhole)
{
    const ConTblEntry* e = linkEntry(lid_);
    ASSERT_NE(e, nullptr);
    char when[64];
    const std::string start = GetDataTimeStringEx(0, when, e->starttime);
    ASSERT_GT(start.size(), 24u) << start;
    const std::string stats = ask("get connection(" + std::to_string(lid_) + ")\n");
    EXPECT_TRUE(has(stats, " Link Starttime: " + start + " (" + std::to_string(static_cast<int>(e->starttime)) + ")"))
        << stats;
}

// Closing a link is entered into the message table under its address.
TEST_F(ClientConsole, ClosingALinkIsInTheMessageTable)
{
    ask("get messages\n");   // the session is attached by the first pass
    _closeLink(lid_);
    const std::string messages = ask("get messages\n");
    EXPECT_TRUE(has(messages, "/TEST/SINK/DEV1[VALUE] : closing link [" + std::to_string(lid_) + "] (cbId: "))
        << messages;
}

TEST(PeerAddress, TextByTransportKind)
{
    PeerRecord peer{};
    auto* a = reinterpret_cast<sockaddr_in*>(&peer.address);
    a->sin_family = AF_INET;
    a->sin_port = htons(9003);
    inet_pton(AF_INET, "127.0.0.1", &a->sin_addr);
    const struct {
        int transport;
        const char* text;
    } cases[] = {{8, "127.0.0.1:9003"}, {4, "127.0.0.1:9003"}, {1, "ipx addr illegal"}, {16, "pipe addr illegal"},
                 {32, "mmf addr illegal"}, {2, "address unknown"}};
    for (const auto& c : cases) {
        peer.transport = c.transport;
        char out[48];
        EXPECT_STREQ(getPeerAddrStr(out, &peer), c.text) << c.transport;
    }
}

} // namespace
