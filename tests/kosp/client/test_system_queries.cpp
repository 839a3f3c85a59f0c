// The client's questions about the system: against the demo server, against
// scripted servers for the answers of older servers, and on local files.
#include "kosp/client/system_queries.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "demo_client_fixture.h"
#include "kosp/client/address_tables.h"
#include "kosp/fixtures/scripted_server.h"
#include "kosp/net/net_settings.h"
#include "kosp/net/send_path.h"
#include "kosp/net/query_records.h"
#include "kosp/net/stock_table.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/runtime_support.h"

using namespace kosp;
using kosp::stock::PrpQueryRecord;
using kosp::test::ScriptedServer;

namespace {

// Reads field i of a packed array of fixed-width names. strnlen stops at the width, so a name that
// fills its field without a terminating zero is read whole and does not run on into the next
// field.
std::string slot(const char* names, int i, int width)
{
    const char* s = names + static_cast<size_t>(i) * static_cast<size_t>(width);
    return std::string(s, ::strnlen(s, static_cast<size_t>(width)));
}

class DemoQueries : public test::DemoClientTest {};

// The count argument works both ways: it brings in the number of slots in the buffer and takes out
// the number of names stored. Each buffer is filled with 'x', so a byte that a call left alone can
// still be told from a written one.
TEST_F(DemoQueries, DeviceListsAreCappedByTheCallersCapacity)
{
    // The number is the return value itself, so an error must come back negated to be told from a
    // count: 36 as -36, 20 as -20.
    EXPECT_EQ(GetNumberOf("/DEMO/DEMO", "DEVICES"), 4);
    EXPECT_EQ(GetNumberOf("/DEMO/DEMO", "NDEVICES"), 4);
    EXPECT_EQ(GetNumberOf("/DEMO/DEMO", "SETPOINT"), -36);
    EXPECT_EQ(GetNumberOf(nullptr, "DEVICES"), -20);

    std::vector<char> names(10 * 64, 'x');
    int count = 10;
    ASSERT_EQ(GetSystemDevices("/DEMO/DEMO", nullptr, names.data(), &count), 0);
    ASSERT_EQ(count, 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(slot(names.data(), i, 64), "DEV" + std::to_string(i));

    // Two slots: exactly two names, nothing written beyond them.
    std::vector<char> small(3 * 64, 'x');
    count = 2;
    ASSERT_EQ(GetSystemDevices("/DEMO/DEMO", nullptr, small.data(), &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(slot(small.data(), 1, 64), "DEV1");
    EXPECT_EQ(small[2 * 64], 'x');

    // The third slot was the guard of the call before and is now part of the capacity, so three of
    // the four devices fit.
    count = 3;
    ASSERT_EQ(GetWildcardDevices("/DEMO/DEMO", 0, small.data(), &count), 0);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(slot(small.data(), 2, 64), "DEV2");

    // These slots are 16 bytes wide, not 64. The fifth slot, from byte 64 on, is the guard behind
    // a capacity of four.
    std::vector<char> short16(5 * 16, 'x');
    count = 4;
    ASSERT_EQ(GetDeviceNames("/DEMO/DEMO", short16.data(), &count), 0);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(slot(short16.data(), 3, 16), "DEV3");
    EXPECT_EQ(short16[4 * 16], 'x');

    // A property's own device list.
    count = 10;
    ASSERT_EQ(GetSystemDevices("/DEMO/NETDEMO", "CHANNELS", names.data(), &count), 0);
    EXPECT_GT(count, 0);

    // No room at all is an error (25) and not an empty success. A path that stops at the context
    // gives 67 even though there is room.
    count = 0;
    EXPECT_EQ(GetSystemDevices("/DEMO/DEMO", nullptr, names.data(), &count), 25);
    count = 2;
    EXPECT_EQ(GetSystemDevices("/DEMO", nullptr, names.data(), &count), 67);
}

// Takes the server's own property count from the plain list and holds the other listing calls
// against it. Each call overwrites count with its result, so the capacity has to be set again
// before the next one.
TEST_F(DemoQueries, PropertyListsAndRecords)
{
    std::vector<char> names(200 * 64);
    int count = 200;
    ASSERT_EQ(GetSystemProperties("/DEMO/DEMO", names.data(), &count), 0);
    std::vector<std::string> listed;
    for (int i = 0; i < count; ++i) listed.push_back(slot(names.data(), i, 64));
    EXPECT_NE(std::find(listed.begin(), listed.end(), "SETPOINT"), listed.end());
    const int own = count;

    count = 200;
    ASSERT_EQ(GetSystemPropertiesEx("/DEMO/DEMO", names.data(), &count, 1 | 2), 0);
    EXPECT_GT(count, own);   // the stock properties follow
    // The longer list with one more flag still has to stop at two slots.
    count = 2;
    ASSERT_EQ(GetSystemPropertiesEx("/DEMO/DEMO", names.data(), &count, 1 | 2 | 4), 0);
    EXPECT_EQ(count, 2);

    std::vector<char> props(200 * 32);
    count = 200;
    ASSERT_EQ(GetDeviceProperties("/DEMO/DEMO", props.data(), &count), 0);
    EXPECT_EQ(count, own);

    // The call allocates the records and hands them over through the pointer; the caller releases
    // them with free. One named property gives one record.
    PrpQueryRecord* records = nullptr;
    count = 0;
    ASSERT_EQ(GetSystemPropertyInformation("/DEMO/DEMO", "SETPOINT", &records, &count), 0);
    ASSERT_NE(records, nullptr);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(records[0].property, "SETPOINT");
    // The record carries the format code less 512, whereas GetTargetPropertyInformation below
    // returns the full code.
    EXPECT_EQ(records[0].formatOut, FMT_DOUBLE - 512);
    free(records);

    // A stock property is answered locally, its size from the server.
    records = nullptr;
    count = 4;
    ASSERT_EQ(GetSystemPropertyInformation("/DEMO/DEMO", "DEVICES", &records, &count), 0);
    ASSERT_GE(count, 1);
    // The size is 4 because the demo server has four devices, the number GetNumberOf reports for
    // it.
    EXPECT_EQ(records[0].sizeOut, 4);
    free(records);

    int format = 0, size = 0;
    char description[65];
    ASSERT_EQ(GetTargetPropertyInformation("/DEMO/DEMO", "WAVEFORM", &format, &size, description), 0);
    EXPECT_EQ(format, FMT_FLOAT);
    EXPECT_GT(size, 1);
    EXPECT_NE(std::string(description).find("waveform"), std::string::npos);

    std::vector<stock::PropertyQueryRecord> pqs(47);
    count = 47;   // 47 records of 68 bytes are also 17 of 188
    ASSERT_EQ(GetDevicePropertyInformation("/DEMO/DEMO", pqs.data(), &count), 0);
    // 47 * 68 and 17 * 188 are both 3196 bytes, so a full request could be read as either layout.
    // Asking for 46 records makes 3128 bytes, which 188 does not divide, so at most 46 come back.
    EXPECT_EQ(count, std::min(own, 46));
    // The field is read with a bound of 32 because a name may fill it without a terminating zero.
    EXPECT_NE(std::string(pqs[0].property, ::strnlen(pqs[0].property, 32)), "");

    std::vector<stock::XPropertyQueryRecord> xpqs(100);
    count = 100;
    ASSERT_EQ(GetDevicePropertyInformationX("/DEMO/DEMO", nullptr, xpqs.data(), &count), 0);
    EXPECT_EQ(count, own);
    count = 100;
    // With no buffer given, the records are left in tmpWorkArea, and count still bounds them and
    // returns their number.
    ASSERT_EQ(GetDevicePropertyInformationEx("/DEMO/DEMO", nullptr, nullptr, &count), 0);
    EXPECT_EQ(count, own);
    const auto* pqsx = reinterpret_cast<const stock::PropertyQueryExRecord*>(tmpWorkArea);
    EXPECT_NE(pqsx[0].property[0], 0);

    float max = 0, min = 0;
    char units[80];
    // The upper limit comes before the lower one in the argument list; the two different values,
    // 30 and 15, would show a swap.
    ASSERT_EQ(GetDevicePropertyEGU("/DEMO/DEMO", "TEMPERATURE", &max, &min, units), 0);
    EXPECT_FLOAT_EQ(min, 15);
    EXPECT_FLOAT_EQ(max, 30);
    EXPECT_STREQ(units, "C");
}

// A scripted name server and a scripted older server.
class ScriptedQueries : public test::ClientTest {
protected:
    // Links are closed while the scripted server still exists, and the server goes before the base
    // class cleans up. The port returns to 9003 because port offsets are counted from that base.
    void TearDown() override
    {
        CloseClients(1);
        unsetenv("KOSP_ENS");
        SetSrvUDPPort(9003);
        test::dropNameFiles();
        server_.reset();
        ClientTest::TearDown();
    }
    // Makes the scripted server the name server. The base port becomes the server's own port, so
    // the plain address in KOSP_ENS needs no offset. A test that goes on to use offsets must first
    // set the base back to 9003.
    void nameServer(ScriptedServer::Script script)
    {
        server_ = std::make_unique<ScriptedServer>("ENS", std::move(script));
        SetSrvUDPPort(server_->port());
        setenv("KOSP_ENS", "127.0.0.1", 1);
        setenv("KOSP_HOME", dir().c_str(), 1);
        setenv("KOSP_CACHE", dir().c_str(), 1);
    }
    // Makes the scripted server known through name files as /CTX/OLD, with no name server
    // involved. The file holds the port as an offset from 9003, so port 9103 would be written as
    // 100; the base port must be 9003 when the client uses it.
    void oldServer(ScriptedServer::Script script)
    {
        server_ = std::make_unique<ScriptedServer>("OLDFEC", std::move(script));
        test::useNameFiles(dir(), "OLD,OLDFEC,OLDEQM,CTX\n",
                           "OLDFEC,127.0.0.1," + std::to_string(server_->port() - 9003) + "\n");
    }
    // Builds a reply of fixed-width names. Shorter names are padded with zeros; longer ones are
    // cut, and a name that reaches the width has no terminating zero. At width 16,
    // "DEVICE_ONE_LONG_NAME" becomes "DEVICE_ONE_LONG_".
    static ScriptedServer::Reply names(int width, const std::vector<std::string>& list)
    {
        ScriptedServer::Reply r;
        r.format = width == 16 ? FMT_NAME16 : width == 32 ? FMT_NAME32 : FMT_NAME64;
        r.count = static_cast<int>(list.size());
        r.data.assign(list.size() * static_cast<size_t>(width), 0);
        for (size_t i = 0; i < list.size(); ++i)
            std::memcpy(r.data.data() + i * static_cast<size_t>(width), list[i].data(),
                        std::min(list[i].size(), static_cast<size_t>(width)));
        return r;
    }
    // Holds one server at a time: a second call of nameServer or oldServer replaces it, which ends
    // the earlier one.
    std::unique_ptr<ScriptedServer> server_;
};

// The name server claims ten contexts but answers in NAME16 only, while the caller's slots are 32
// bytes wide. The client must therefore ask again in the narrower format, spread the names out to
// the wider slots and stay within the caller's three.
TEST_F(ScriptedQueries, NameServerListsAreCappedAndWidened)
{
    nameServer([](const ScriptedServer::Request& r, int) {
        if (r.property == "NCONTEXTS") return ScriptedServer::data<int16_t>(FMT_INT16, {10});
        if (r.property == "CONTEXTS") {
            if (r.formatOut != FMT_NAME16) return ScriptedServer::error(2);
            std::vector<std::string> all;
            // With a one-digit number the name is 7 + 1 + 8 = 16 characters and fills its field,
            // so a reader that relies on a terminating zero would run into the next name.
            for (int i = 0; i < r.sizeOut; ++i) all.push_back("CONTEXT" + std::to_string(i) + "ABCDEFGH");
            return names(16, all);
        }
        return ScriptedServer::error(36);
    });
    int count = 3;
    EXPECT_EQ(GetSystemContexts(nullptr, &count), 0);
    EXPECT_EQ(count, 3);   // only the number, capped
    std::vector<char> buffer(4 * 32, 'x');
    count = 3;
    ASSERT_EQ(GetSystemContexts(buffer.data(), &count), 0);
    ASSERT_EQ(count, 3);
    // Name 2 arrives at byte 32 and must end up at byte 64. The upper half of each slot has to be
    // cleared, or remains of the packed names or of the 'x' filling would show there.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(std::string(buffer.data() + 32 * i, 16), "CONTEXT" + std::to_string(i) + "ABCDEFGH") << i;
        EXPECT_EQ(std::string(buffer.data() + 32 * i + 16, 16), std::string(16, '\0')) << i;
    }
    EXPECT_EQ(buffer[3 * 32], 'x');

    // The format works both ways as well: NAME32 is refused by the server, the names come in
    // NAME16, and the caller is told so in order to know the slot width.
    int format = FMT_NAME32;
    count = 2;
    ASSERT_EQ(GetTagList(nullptr, "CONTEXTS", &format, buffer.data(), &count), 0);
    EXPECT_EQ(format, FMT_NAME16);
    // A format that holds no names is not exchanged for NAME16; had it been, the call would have
    // succeeded as the one above did.
    format = FMT_INT32;
    EXPECT_EQ(GetTagList(nullptr, "CONTEXTS", &format, buffer.data(), &count), 2);
    count = 0;
    format = FMT_NAME16;
    EXPECT_EQ(GetTagList(nullptr, "CONTEXTS", &format, buffer.data(), &count), 25);
    EXPECT_EQ(GetTagList(nullptr, "CONTEXTS", nullptr, buffer.data(), &count), 20);
}

// An answer that carries its data with the data-status bit (0x4000) is an
// answer: the lists, counts and units it carries are taken, not its code.
TEST_F(ScriptedQueries, AnswersWithTheDataStatusBitAreSuccess)
{
    // The code is 16384 + 182 = 16566, so a plain test for zero would take these answers for
    // failures.
    const int flagged = 0x4000 | 182;
    auto withFlag = [flagged](ScriptedServer::Reply r) {
        r.code = flagged;
        return r;
    };
    nameServer([&](const ScriptedServer::Request& r, int) {
        if (r.property == "NCONTEXTS") return withFlag(ScriptedServer::data<int16_t>(FMT_INT16, {2}));
        if (r.property == "CONTEXTS") return withFlag(names(16, {"ONE", "TWO"}));
        return ScriptedServer::error(36);
    });
    std::vector<char> buffer(2 * 16);
    int count = 2;
    int format = FMT_NAME16;
    ASSERT_EQ(GetTagList(nullptr, "CONTEXTS", &format, buffer.data(), &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(slot(buffer.data(), 1, 16), "TWO");
    // Undoes what nameServer set up. The base port must be 9003 again before the name files of
    // oldServer are used, since their offset counts from there.
    CloseClients(1);
    unsetenv("KOSP_ENS");
    SetSrvUDPPort(9003);

    oldServer([&](const ScriptedServer::Request& r, int) {
        if (r.property == "NDEVICES") return withFlag(ScriptedServer::data<int16_t>(FMT_INT16, {3}));
        if (r.property == "NPROPERTIES") return withFlag(ScriptedServer::data<int16_t>(FMT_INT16, {0}));
        if (r.property == "TEMP.EGU") {
            // The limits travel inside the record's leading bytes: the lower one at bytes 4 to 7,
            // the upper one at 8 to 11, and the units in the text.
            stock::UStringRecord egu{};
            const float min = 1.5F, max = 9.5F;
            std::memcpy(reinterpret_cast<char*>(&egu) + 4, &min, 4);
            std::memcpy(reinterpret_cast<char*>(&egu) + 8, &max, 4);
            std::strcpy(egu.text, "V");
            ScriptedServer::Reply reply;
            reply.format = FMT_USTRING;
            reply.count = 1;
            reply.data.assign(reinterpret_cast<const char*>(&egu), reinterpret_cast<const char*>(&egu) + sizeof egu);
            return withFlag(reply);
        }
        return ScriptedServer::error(36);
    });
    EXPECT_EQ(GetNumberOf("/CTX/OLD", "DEVICES"), 3);
    PrpQueryRecord* records = nullptr;
    count = 0;
    // With no property named, the server's property count decides. A flagged count of zero is a
    // success without records, and free accepts a null pointer too.
    EXPECT_EQ(GetSystemPropertyInformation("/CTX/OLD", nullptr, &records, &count), 0);
    EXPECT_EQ(count, 0);
    free(records);
    float max = 0, min = 0;
    // The text starts as "x" so that units which were never written cannot pass for an answer.
    char units[80] = "x";
    ASSERT_EQ(GetDevicePropertyEGU("/CTX/OLD", "TEMP", &max, &min, units), 0);
    EXPECT_FLOAT_EQ(min, 1.5F);
    EXPECT_FLOAT_EQ(max, 9.5F);
    EXPECT_STREQ(units, "V");
}

// A synchronous call that its name server leaves unanswered ends with its
// own time-out (98), not with the link time-out the supervision would tell
// it, and so moves on to the next name server.
TEST_F(ScriptedQueries, ACallTheNameServerLeavesUnansweredMovesOnToTheNext)
{
    nameServer([](const ScriptedServer::Request& r, int) {
        if (r.property == "NCONTEXTS") return ScriptedServer::data<int16_t>(FMT_INT16, {2});
        if (r.property == "CONTEXTS") return names(32, {"FIRST", "SECOND"});
        return ScriptedServer::error(36);
    });
    int silentPort = 0;
    const int silent = test::silentUdpSocket(&silentPort);
    ASSERT_GE(silent, 0);
    // Both addresses below carry a port offset from 9003, but nameServer has moved the base to the
    // scripted server's own port. Without this line both offsets would lead to wrong ports.
    SetSrvUDPPort(9003);
    setenv("KOSP_ENS",
           ("127.0.0.1:" + std::to_string(silentPort - 9003) + ",127.0.0.1:" + std::to_string(server_->port() - 9003))
               .c_str(),
           1);
    std::vector<char> buffer(2 * 32);
    int count = 2;
    EXPECT_EQ(GetSystemContexts(buffer.data(), &count), 0);
    close(silent);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(std::string(buffer.data() + 32), "SECOND");
    // The index counts from zero, so 1 is the second address in KOSP_ENS, the one that answered.
    EXPECT_EQ(curNameServer.load(), 1);
}

// A refusal (2) and an answer made of empty names must both send the client on to a narrower
// format. A server of width 32 refuses NAME64 and gives the whole 20-character name in NAME32; the
// two NAME16 cases end with its first 16 characters.
TEST_F(ScriptedQueries, DeviceNamesFallBackToNarrowerFormats)
{
    struct Case {
        const char* what;
        // The value 17 is no width but marks the server that answers NAME64 with empty names; its
        // real names are 16 wide.
        int accepts;   // the widest name format the server answers
    } cases[] = {{"NAME64", 64}, {"NAME32", 32}, {"NAME16 after NAME32", 16}, {"NAME16 after NAME64", 17}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int width = c.accepts;
        // 16: refuses NAME64, answers NAME32 with empty names; 17: answers
        // NAME64 with empty names; both know the NAME16 names only.
        oldServer([width](const ScriptedServer::Request& r, int) {
            if (r.property != "DEVICES") return ScriptedServer::error(36);
            const int asked = r.formatOut == FMT_NAME64 ? 64 : r.formatOut == FMT_NAME32 ? 32 : 16;
            if (asked == 64 && width < 64 && width != 17) return ScriptedServer::error(2);
            if (asked > (width == 17 ? 16 : width)) return names(asked, {"", ""});
            return names(asked, {"DEVICE_ONE_LONG_NAME", "TWO"});
        });
        std::vector<char> out(4 * 64, 'x');
        // There is room for three names and the server has two, so count must drop to 2. The
        // fourth slot lies outside the capacity and stays untouched.
        int count = 3;
        ASSERT_EQ(GetSystemDevices("/CTX/OLD", nullptr, out.data(), &count), 0);
        ASSERT_EQ(count, 2);
        EXPECT_EQ(slot(out.data(), 0, 64), std::string("DEVICE_ONE_LONG_NAME").substr(0, width == 17 ? 16 : width));
        EXPECT_EQ(slot(out.data(), 1, 64), "TWO");
        EXPECT_EQ(out[3 * 64], 'x');
        CloseClients(1);
        test::dropNameFiles();
    }
}

// The server sends six names however few were asked for. The buffer has three slots but the
// capacity given is two, so the third slot shows whether the surplus was written.
TEST_F(ScriptedQueries, ACountTheServerOverstatesIsCapped)
{
    oldServer([](const ScriptedServer::Request& r, int) {
        if (r.property == "MEMBERS" || r.property == "PROPS") {
            auto reply = names(32, {"A", "B", "C", "D", "E", "F"});
            return reply;
        }
        return ScriptedServer::error(36);
    });
    std::vector<char> out(3 * 32, 'x');
    int count = 2;
    const int code = GetDeviceProperties("/CTX/OLD", out.data(), &count);
    // Refused by the link layer (10), or cut to the capacity.
    if (code == 0) EXPECT_LE(count, 2);
    else EXPECT_EQ(code, 10);
    EXPECT_EQ(out[2 * 32], 'x');
}

// Names that fill their fields come back whole, in either answer width.
TEST_F(ScriptedQueries, MyServerAddressKeepsNamesThatFillTheirFields)
{
    // Each text is exactly as long as its field, so none has a terminating zero in the reply.
    const std::string name32(32, 'N'), text32(32, 'T'), short16(16, 'S');
    for (const int width : {32, 16}) {
        SCOPED_TRACE(width);
        nameServer([name32, text32, short16, width](const ScriptedServer::Request& r, int) {
            if (r.property != "WHOAMI") return ScriptedServer::error(36);
            const int asked = r.formatOut == FMT_NAME16 ? 16 : 32;
            if (asked > width) return ScriptedServer::error(2);
            // The order of the entries matters: the first is the name, the third the short text,
            // the fourth the text, and the fifth the number written as text, which comes back as
            // the integer 42.
            return names(asked, {name32, "", short16, text32, "42"});
        });
        // The question bypasses the link table: the address table must be there.
        ipLoaded = 1;
        ASSERT_EQ(initFecTable(), 0);
        // Each array is 8 bytes longer than its field, and these bytes keep their 'x' if the call
        // respects the field width.
        char name[32 + 8], text[32 + 8], shortText[16 + 8];
        std::memset(name, 'x', sizeof name);
        std::memset(text, 'x', sizeof text);
        std::memset(shortText, 'x', sizeof shortText);
        int number = 0;
        ASSERT_EQ(GetMyServerAddress(nullptr, name, text, shortText, &number), 0);
        // At width 16 the field holds 16 letters and 16 zeros; at width 32 it holds 32 letters and
        // the padding is empty.
        EXPECT_EQ(std::string(name, 32), name32.substr(0, static_cast<size_t>(width)) + std::string(32 - width, '\0'));
        EXPECT_EQ(std::string(text, 32), text32.substr(0, static_cast<size_t>(width)) + std::string(32 - width, '\0'));
        EXPECT_EQ(std::string(shortText, 16), short16);
        EXPECT_EQ(number, 42);
        // Fields of their own width: nothing written behind them.
        EXPECT_EQ(name[32], 'x');
        EXPECT_EQ(text[32], 'x');
        EXPECT_EQ(shortText[16], 'x');
        CloseClients(1);
    }
}

// A server that knows no record tags is asked for the records' bytes with
// no tag; it lays out as many records as the byte count names.
TEST_F(ScriptedQueries, PropertyRecordsAreAskedWithoutATag)
{
    oldServer([](const ScriptedServer::Request& r, int) {
        if (r.property != "PROPS") return ScriptedServer::error(36);
        if (r.formatOut != FMT_STRUCT || !r.tagOut.empty()) return ScriptedServer::error(62);
        // The byte count alone picks the layout: 5 * 68 = 340 is no multiple of 188 and gives
        // 68-byte records, 4 * 188 = 752 gives the larger ones.
        const int size = r.sizeOut % 188 == 0 ? 188 : 68;
        ScriptedServer::Reply reply;
        reply.format = FMT_STRUCT;
        // For FMT_STRUCT the count is in bytes, so the client has to divide by the record size:
        // 136 / 68 and 376 / 188 both make two records.
        reply.count = 2 * size;
        reply.data.assign(static_cast<size_t>(reply.count), 0);
        std::memcpy(reply.data.data(), "FIRST", 5);
        std::memcpy(reply.data.data() + size, "SECOND", 6);
        return reply;
    });
    std::vector<stock::PropertyQueryRecord> pqs(5);
    int count = 5;
    ASSERT_EQ(GetDevicePropertyInformation("/CTX/OLD", pqs.data(), &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_STREQ(pqs[1].property, "SECOND");
    count = 4;
    ASSERT_EQ(GetDevicePropertyInformationEx("/CTX/OLD", nullptr, nullptr, &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_STREQ(reinterpret_cast<const stock::PropertyQueryExRecord*>(tmpWorkArea)[1].property, "SECOND");

    const auto asked = server_->requests();
    // The first call takes two requests, one with the tag, refused with 62, and one without. The
    // second call takes a single request, as it does not try a tag on this server again.
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0].tagOut, "PQS");
    for (size_t i : {1u, 2u}) {
        EXPECT_EQ(asked[i].formatOut, FMT_STRUCT) << i;
        EXPECT_EQ(asked[i].tagOut, "") << i;
    }
    EXPECT_EQ(asked[1].sizeOut, 5 * 68);
    EXPECT_EQ(asked[2].sizeOut, 4 * 188);
}

// 68-byte records whose bytes are also whole 188-byte records would come
// back in the larger layout: one record less is asked, never one more than
// the buffer holds.
TEST_F(ScriptedQueries, PropertyRecordCountsAvoidTheLargerLayout)
{
    oldServer([](const ScriptedServer::Request& r, int) {
        if (r.property != "PROPS" || r.sizeOut <= 0) return ScriptedServer::error(36);
        // As many records as the request holds, laid out by its byte count.
        const int size = r.sizeOut % 188 == 0 ? 188 : 68;
        ScriptedServer::Reply reply;
        reply.format = FMT_STRUCT;
        // Rounds down to whole records. A request for 47 records of 68 bytes would be answered
        // with 17 of 188, and one for 188 records with 68.
        reply.count = r.sizeOut / size * size;
        reply.data.assign(static_cast<size_t>(reply.count), 0);
        for (int i = 0; i < reply.count / size; ++i) std::snprintf(reply.data.data() + i * size, 32, "P%d", i);
        return reply;
    });
    for (const int capacity : {47, 188}) {
        SCOPED_TRACE(capacity);
        std::vector<stock::PropertyQueryRecord> pqs(static_cast<size_t>(capacity));
        int count = capacity;
        ASSERT_EQ(GetDevicePropertyInformation("/CTX/OLD", pqs.data(), &count), 0);
        EXPECT_EQ(count, capacity - 1);
        // This also proves the spacing: in the larger layout byte 68 would lie inside the first
        // record and be zero, so the name would be empty.
        EXPECT_STREQ(pqs[1].property, "P1");
        EXPECT_EQ(server_->requests().back().sizeOut, (capacity - 1) * 68);
    }
}

// The arguments after the data are the element, the format code and the field within the element.
// The local structs copy the memory layout of each format, and what has no number to give comes
// back as NaN.
TEST(SystemQueryHelpers, NumbersOfFormattedElements)
{
    struct {
        int32_t a;
        float b;
        int32_t c;
    } ifi[2] = {{1, 2.5f, 3}, {4, 5.5f, 6}};
    EXPECT_DOUBLE_EQ(GetNumberFromFormattedData(ifi, 1, 530, 1), 5.5);
    EXPECT_DOUBLE_EQ(GetNumberFromFormattedData(ifi, 0, 530, 2), 3);
    // Fields count from 0, so 3 lies behind the last of the three.
    EXPECT_TRUE(std::isnan(GetNumberFromFormattedData(ifi, 0, 530, 3)));
    struct {
        char name[64];
        double v;
    } n64{"X", 7.25};
    EXPECT_DOUBLE_EQ(GetNumberFromFormattedData(&n64, 0, 566, 1), 7.25);
    EXPECT_TRUE(std::isnan(GetNumberFromFormattedData(&n64, 0, 566, 2)));
    const uint16_t u = 65535;
    // Read as a signed 16-bit value, the same bytes would give -1.
    EXPECT_DOUBLE_EQ(GetNumberFromFormattedData(&u, 0, 576, 0), 65535);
    struct {
        char name[16];
        float f;
        int32_t i;
    } nfi{"N", 1.5f, 9};
    // The name counts as field 0, which is why the integer is field 2. Asking for the name itself
    // yields the first number behind it.
    EXPECT_DOUBLE_EQ(GetNumberFromFormattedData(&nfi, 0, 522, 0), 1.5);
    EXPECT_DOUBLE_EQ(GetNumberFromFormattedData(&nfi, 0, 522, 2), 9);
    EXPECT_TRUE(std::isnan(GetNumberFromFormattedData(&nfi, 0, FMT_CHAR, 0)));

    char names[4 * 64] = {};
    std::memcpy(names, "AAAAAAAAAAAAAAAABBBBBBBBBBBBBBBBCCCCCCCCCCCCCCCC", 48);
    // Widens the names in place from 16 to 64 bytes: the second moves from byte 16 to 64, the
    // third from 32 to 128, so the buffer must already have room for the wide slots.
    augmentNameSize(FMT_NAME16, names, 3, 2);
    EXPECT_EQ(slot(names, 0, 64), std::string(16, 'A'));
    EXPECT_EQ(slot(names, 2, 64), std::string(16, 'C'));
    augmentNameSize(FMT_INT32, names, 3, 1);   // left alone
    EXPECT_EQ(slot(names, 1, 64), std::string(16, 'B'));
}

// Points KOSP_HOME at the test's own directory, so that the eqpdbase.csv written there is the one
// the queries read. The base class is set up first and cleaned up last, with the variable changed
// in between.
class FileQueries : public test::ClientTest {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        setenv("KOSP_HOME", dir().c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("KOSP_HOME");
        ClientTest::TearDown();
    }
};

TEST_F(FileQueries, EqpdbaseListsContextsOnceAndServersByContext)
{
    // Comment lines, the blank line and the row behind the semicolon must be skipped, so context X
    // never appears. The header line tells which column holds the context.
    test::writeFile(path("eqpdbase.csv"), "# servers\n\nNAME,FEC_NAME,EQP_MODULE,CONTEXT\nA,F,M,TEST\nB,F,M,PROD\n"
                                          "C,F,M,TEST\n;D,F,M,X\nE,F,M,test\n");
    char names[8 * 16];
    int count = 8;
    ASSERT_EQ(GetDeviceContextsFromFile(names, &count), 0);
    // Contexts are told apart by case and listed in order of first appearance, so TEST and test
    // are two entries while the second TEST adds none.
    ASSERT_EQ(count, 3);
    EXPECT_EQ(slot(names, 0, 16), "TEST");
    EXPECT_EQ(slot(names, 1, 16), "PROD");
    EXPECT_EQ(slot(names, 2, 16), "test");
    count = 8;
    // Servers are matched without regard to case, unlike the list of contexts: "Test" finds A, C
    // and E.
    ASSERT_EQ(GetDeviceServersFromFile("Test", names, &count), 0);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(slot(names, 2, 16), "E");
    count = 2;
    // No row has the context DEFAULT, yet servers are listed for it, here up to the capacity of
    // two.
    ASSERT_EQ(GetDeviceServersFromFile("DEFAULT", names, &count), 0);
    EXPECT_EQ(count, 2);

    // The failures have codes of their own: 50 for a file without a context column, 42 for no
    // file. The null buffer gives 20 although the file is still gone, so that argument takes
    // precedence.
    test::writeFile(path("eqpdbase.csv"), "NAME,FEC_NAME\nA,F\n");
    EXPECT_EQ(GetDeviceContextsFromFile(names, &count), 50);
    std::remove(path("eqpdbase.csv").c_str());
    EXPECT_EQ(GetDeviceContextsFromFile(names, &count), 42);
    EXPECT_EQ(GetDeviceContextsFromFile(nullptr, &count), 20);

    std::vector<char> stock(64 * 400);
    count = 400;
    ASSERT_EQ(GetStockProperties(stock.data(), &count), 0);
    EXPECT_GT(count, 10);
    EXPECT_LE(count, stock::gNrStockProperties);
    // Compares each later name with the first one, which would reveal a list that repeats a single
    // entry.
    for (int i = 1; i < count; ++i) EXPECT_NE(slot(stock.data(), i, 64), slot(stock.data(), 0, 64));
}

} // namespace
