// A server in this process on real loopback sockets: redirected properties
// and devices, a handler's redirection back into the process, the caller
// seen by a handler, and aliases.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "demo_support.h"
#include "kosp/client/server_transport.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/modes.h"
#include "kosp/server/kernel/call_context.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/model/aliases.h"
#include "kosp/server/model/redirection.h"
#include "kosp/server/model/registration.h"
#include "request_support.h"
#include "server_support.h"

using namespace kosp;
using namespace kosp::server;
using kosp::test::Call;

namespace {

// Runs a whole server inside the test process and questions it over UDP at protocol levels 5 and
// 7. The fixture looks for a port offset whose ports can be bound, registers one module with two
// devices, its redirections and its aliases, and starts the server after the registrations. The
// test sends reads built by read() through call(), which takes the code and the trailing status
// bytes out of the raw answer; field() then cuts single names out of those bytes. What the handler
// learns of its caller comes back through two globals.
bool portFree(int type, int port)
{
    const int s = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

std::string gCaller;
int gCallers = 0;

int loopEqm(const char*, const char* property, DTYPE* out, DTYPE*, short, void*)
{
    if (std::strcmp(property, "WHO") == 0) {
        gCaller = GetCaller("LOOPEQ");
        gCallers = GetNumCallers("LOOPEQ");
    }
    // LOOPEXP is the export name this same process registers, so following the 121 returned here
    // would lead straight back to this server. The test expects the caller to get 111 instead.
    if (std::strcmp(property, "BOUNCE") == 0) {
        SetRedirectionParameters("LOOPEQ", nullptr, "LOOPEXP", nullptr, "VALUE");
        return 121;
    }
    if (out->elementCount > 0 && out->format == FMT_INT32) static_cast<int32_t*>(out->data)[0] = 7;
    return 0;
}

class LoopbackTest : public test::ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        std::mt19937 random(static_cast<unsigned>(getpid()) ^
                            static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
        for (int attempt = 0; attempt < 50; ++attempt) {
            // The offset lies between 20000 and 44999, so the highest port tried is 10003 + 44999
            // = 55002, which still fits the 16-bit port number.
            offset_ = 20000 + static_cast<int>(random() % 25000);
            if (portFree(SOCK_DGRAM, 9003 + offset_) && portFree(SOCK_STREAM, 8503 + offset_) &&
                portFree(SOCK_STREAM, 10003 + offset_))
                break;
        }
        ASSERT_EQ(RegisterFecInformation("LOOPFEC", "", "LOOPCTX", "", "", "", "", offset_), 0);
        ASSERT_EQ(RegisterEquipmentModule("LOOPEXP", "LOOPEQ", 2, loopEqm, nullptr, nullptr, 0, nullptr), 0);
        RegisterDeviceName("LOOPEQ", "DEV0", 0);
        RegisterDeviceName("LOOPEQ", "DEV1", 1);
        for (const char* p : {"VALUE", "MOVED", "WHO", "BOUNCE"}) RegisterProperty("LOOPEQ", p, 1, FMT_INT32, ACC_READ, p);
        ASSERT_EQ(RedirectProperty("LOOPEQ", "MOVED", "/OTHER/NEWSRV/#ANY[NEWPROP]"), 0);
        ASSERT_EQ(applyRedirectionInfoToDevice("LOOPEQ", "DEV1", "/OTHER/DEVSRV/REMOTE1"), 0);
        ASSERT_EQ(RegisterPropertyAlias("LOOPEQ", "VALUE", "VAL_ALIAS"), 0);
        ASSERT_EQ(RegisterLocalAlias("LOOPEQ", "LOOPAL"), 0);
        ASSERT_EQ(initIPServer(), 0);
        ASSERT_EQ(SystemInit(), 0);
        started_ = true;
    }
    void TearDown() override
    {
        // gtest runs TearDown even after a failed ASSERT in SetUp; the flag keeps SystemStop away
        // from a server that did not start.
        if (started_) {
            EXPECT_EQ(SystemStop(), 0);
        }
        ServerTest::TearDown();
    }
    // The code and the status bytes of the answer to one call.
    int call(int level, const Call& c, std::string* status)
    {
        auto answer = test::udpExchange(9003 + offset_, test::requestPacket(level, {c}, "OPERATOR"), 1);
        if (answer.size() != 1) return -1;
        const std::vector<char>& p = answer[0];
        int16_t code;
        // The code is a 16-bit value at byte 38 of a level 7 answer and at byte 6 of a level 5
        // answer.
        std::memcpy(&code, p.data() + (level == 7 ? 32 + 6 : 2 + 4), 2);
        // The status fills the end of the packet: 32 bytes at level 5 (server 16, property 16) and
        // 192 at level 7 (context 32, server 32, device 64, property 64).
        const size_t statusLen = level == 5 ? 32 : 192;
        if (status != nullptr && p.size() >= statusLen) status->assign(p.end() - static_cast<long>(statusLen), p.end());
        return code;
    }
    int offset_ = 0;
    bool started_ = false;
};

Call read(const char* property, const char* device = "DEV0")
{
    Call c;
    c.eqm = "LOOPEQ";
    c.device = device;
    c.property = property;
    c.sizeOut = 1;
    c.formatOut = FMT_INT32;
    return c;
}

std::string field(const std::string& s, size_t at, size_t width)
{
    // A name that fills its whole width has no NUL; find then gives npos and the full field is
    // kept.
    std::string f = s.substr(at, width);
    return f.substr(0, f.find('\0'));
}

TEST_F(LoopbackTest, RedirectionsAliasesAndCallersOverUdp)
{
    std::string status;
    ASSERT_EQ(call(7, read("MOVED"), &status), 121);
    EXPECT_EQ(field(status, 0, 32), "OTHER");
    EXPECT_EQ(field(status, 32, 32), "NEWSRV");
    // The redirection names #ANY as its device, so the caller's own DEV0 comes back. The
    // redirection of DEV1 names REMOTE1 and replaces the device.
    EXPECT_EQ(field(status, 64, 64), "DEV0");
    EXPECT_EQ(field(status, 128, 64), "NEWPROP");
    ASSERT_EQ(call(5, read("MOVED"), &status), 121);
    EXPECT_EQ(field(status, 0, 16), "NEWSRV");
    EXPECT_EQ(field(status, 16, 16), "NEWPROP");
    ASSERT_EQ(call(7, read("VALUE", "DEV1"), &status), 121);
    EXPECT_EQ(field(status, 32, 32), "DEVSRV");
    EXPECT_EQ(field(status, 64, 64), "REMOTE1");
    ASSERT_EQ(call(5, read("VALUE", "DEV1"), &status), 121);
    EXPECT_EQ(field(status, 0, 16), "DEVSRV");

    ASSERT_EQ(call(7, read("BOUNCE"), &status), 111);
    EXPECT_EQ(field(status, 0, 192), cc2str(111));

    Call alias = read("VAL_ALIAS");
    alias.eqm = "LOOPAL";
    EXPECT_EQ(call(7, alias, nullptr), 0);

    EXPECT_EQ(call(7, read("WHO"), nullptr), 0);
    EXPECT_EQ(gCaller, "OPERATOR");
    EXPECT_EQ(gCallers, 1);
}

} // namespace
