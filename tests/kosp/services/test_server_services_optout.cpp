// A server that leaves one of the services of the services library out.
// A process of its own: the services are installed once per start, and
// another test's start would have installed them all.
#include <string>

#include "../server/demo_support.h"
#include "../server/request_support.h"
#include "../server/server_support.h"
#include "kosp/runtime/convert.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/modes.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/model/registration.h"

using namespace kosp;
using kosp::test::Call;

namespace {

int answer(const char*, const char*, DTYPE* out, DTYPE*, short, void*)
{
    const double v = 7;
    return out->elementCount > 0 ? PutValuesFromDoubleEx(out, &v, 1, 0) : 0;
}

class LeftOut : public test::ServerTest {};

TEST_F(LeftOut, ServiceLeftOutIsNotInstalled)
{
    EXPECT_EQ(server::SetServerServiceEnabled("nosuch", 0), 86);
    EXPECT_EQ(server::SetServerServiceEnabled(nullptr, 0), 20);
    ASSERT_EQ(server::SetServerServiceEnabled("ACCESS", 0), 0);
    test::writeFile(path("users.csv"), "USER_NAME\nOPERATOR\n");
    const int offset = test::freePortOffset();
    ASSERT_EQ(server::RegisterFecInformation("OUTFEC", "", "OUTCTX", "services left out", "", "", "", offset), 0);
    // Installed at the first registration: too late to change.
    EXPECT_EQ(server::SetServerServiceEnabled("history", 0), 135);
    ASSERT_EQ(server::RegisterEquipmentModule("OUTEXP", "OUTEQM", 1, answer, nullptr, nullptr, 0, nullptr), 0);
    ASSERT_GE(server::RegisterProperty("OUTEQM", "VALUE", 1, FMT_DOUBLE, ACC_READ | ACC_WRITE, ""), 0);
    ASSERT_EQ(server::SystemInit(), 0);

    auto ask = [&](const Call& c, const char* user) {
        const auto answer = test::udpExchange(9003 + offset, test::requestPacket(7, {c}, user), 1);
        const auto blocks = answer.empty() ? std::vector<test::Block>{} : test::parseResponse7(answer[0]);
        return blocks.empty() ? test::Block{} : blocks[0];
    };
    Call description;
    description.eqm = "OUTEQM";
    description.device = "#0";
    description.property = "SRVDESC";
    description.sizeOut = 64;
    description.formatOut = FMT_CHAR;
    EXPECT_EQ(ask(description, "EVE").h.compCode, 0);   // the stock properties are there
    // Without the access control the users file is not read: writes are open.
    Call write = description;
    write.property = "VALUE";
    write.sizeOut = 1;
    write.formatOut = FMT_DOUBLE;
    write.access = ACC_READ | ACC_WRITE;
    write.sizeIn = 1;
    write.formatIn = FMT_DOUBLE;
    write.input.assign(8, 0);
    EXPECT_EQ(ask(write, "EVE").h.compCode, 0);
    EXPECT_EQ(server::SystemStop(), 0);
}

} // namespace
