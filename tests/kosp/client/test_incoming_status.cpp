// Status texts that come behind a block's data, against a scripted server
// on loopback: a real server always sends its status whole and in place.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kosp/client/attach.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/client_support.h"
#include "kosp/client/client_transport.h"
#include "kosp/client/exec_link.h"
#include "kosp/client/link_interface.h"
#include "kosp/client/link_table.h"
#include "kosp/fixtures/scripted_server.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/fixed_text.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/messages.h"
#include "link_support.h"

using namespace kosp;
using kosp::test::cycleUntil;
using kosp::test::kAnswerBoundMs;
using kosp::test::descriptor;
using Server = kosp::test::ScriptedServer;

namespace {

constexpr int kStatusSize = 32;

// count INT32 values 1, 2, ... then a status area of statusBytes bytes
// holding text.
std::vector<char> valuesAndStatus(int count, const char* text, int statusBytes)
{
    std::vector<char> v(static_cast<size_t>(count) * 4 + static_cast<size_t>(statusBytes), 0);
    for (int i = 0; i < count; ++i) {
        const int32_t value = i + 1;
        std::memcpy(v.data() + i * 4, &value, 4);
    }
    kosp::detail::copy_fixed(v.data() + count * 4, static_cast<size_t>(statusBytes), text);
    return v;
}

std::vector<std::string> messages()
{
    MsgTblEntry entries[kMsgTblSize];
    int count = kMsgTblSize;
    GetMsgTable(entries, &count);
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i) texts.emplace_back(entries[i].text);
    return texts;
}

bool logged(const std::string& text)
{
    for (const std::string& m : messages())
        if (m.find(text) != std::string::npos) return true;
    return false;
}

class IncomingStatus : public test::ClientTest {
protected:
    void TearDown() override
    {
        CloseClients(1);
        server_.reset();
        test::dropNameFiles();
        ClientTest::TearDown();
    }
    void serve(const char* name, Server::Script script)
    {
        server_ = std::make_unique<Server>((std::string(name) + "FEC").c_str(), std::move(script));
        test::useNameFiles(dir(), std::string(name) + "," + name + "FEC,EQM,TEST\n",
                           std::string(name) + "FEC,127.0.0.1," + std::to_string(server_->port() - 9003) + "\n");
    }
    std::unique_ptr<Server> server_;
};

// A read of four values whose answer carries a status text: where the text
// lies against the expected size decides what is delivered and logged.
TEST_F(IncomingStatus, StatusBehindTheDataIsTakenFromTheLastBlock)
{
    struct Case {
        const char* name;
        int code;             // with or without the status bit
        int values;           // values sent before the status area
        int statusBytes;      // bytes of the status area sent
        bool delivered;
        const char* message;  // message table line, or null for none
    };
    const Case cases[] = {
        {"whole", 0x4000 | 45, 4, kStatusSize, true, nullptr},
        {"short of the expected size", 0x4000 | 45, 2, kStatusSize, true,
         "partial status message : 32 extended bytes beginning at 8"},
        {"beyond the status size", 0x4000 | 45, 4, kStatusSize + 8, false,
         "incoming response claims 40 extended bytes beginning at 16"},
        {"error block beyond the status size", 45, 0, kStatusSize + 8, false,
         "incoming response claims 40 extended bytes beginning at 0"},
        {"block shorter than its status", 0x4000 | 45, 0, 8, false, nullptr},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearMsgTable();
        const std::string server = "ST" + std::to_string(++round);
        serve(server.c_str(), [&c](const Server::Request&, int) {
            Server::Reply r;
            r.code = c.code;
            r.count = c.values;
            r.data = valuesAndStatus(c.values, "came with a warning", c.statusBytes);
            r.statusSize = kStatusSize;
            return r;
        });
        int32_t out[4] = {-1, -1, -1, -1};
        DTYPE d = descriptor(out, 4, FMT_INT32);
        const std::string name = "/TEST/" + server + "/DEV1";
        const int code = ExecLinkEx(name.c_str(), "VALUE", &d, nullptr, 1, c.delivered ? kAnswerBoundMs : 600);
        if (c.delivered) {
            EXPECT_EQ(code, c.code);
            EXPECT_STREQ(GetCompletionStatus(-1), "came with a warning");
            for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], i < c.values ? i + 1 : 0) << i;
        } else {
            EXPECT_NE(code & 0xfff, 45);
            EXPECT_EQ(out[0], -1);
        }
        if (c.message != nullptr) EXPECT_TRUE(logged(c.message)) << c.message;
        else EXPECT_FALSE(logged("extended bytes"));
        CloseClients(1);
        server_.reset();
    }
}

// A redirection that cannot be followed is told by its status text, and
// its code stays a failure: the caller got no data.
TEST_F(IncomingStatus, RedirectionNotFollowedEndsInItsStatusText)
{
    serve("RDR", [](const Server::Request&, int) {
        std::vector<char> target(192, 0);
        kosp::detail::copy_fixed(target.data(), 32, "TEST");
        kosp::detail::copy_fixed(target.data() + 32, 32, "NOWHERE");
        kosp::detail::copy_fixed(target.data() + 64, 64, "DEV9");
        kosp::detail::copy_fixed(target.data() + 128, 64, "VALUE");
        Server::Reply r = Server::coerce(121, 0, 0, target);
        r.statusSize = 192;
        return r;
    });
    int32_t v = 0;
    DTYPE out = descriptor(&v, 1, FMT_INT32);
    const int lid = _attachLink("/TEST/RDR/DEV1", "VALUE", &out, nullptr, 1, 1000, nullptr, kModeTimer,
                                kNoCallbackId, nullptr, -1);
    ASSERT_GT(lid, 0);
    ConTblEntry* e = linkEntry(lid);
    EXPECT_TRUE(cycleUntil([&] { return std::strcmp(e->statusText, "redirection error") == 0; })) << e->statusText;
    EXPECT_EQ(e->linkStatus, 121);
    EXPECT_EQ(e->numValues, 0);
}

} // namespace
