// What a handler learns of its call, per-property settings, signals,
// redirection and aliases, through the server's intake and scheduler, and
// through a server in this process on real loopback sockets.
#include <arpa/inet.h>
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "demo_support.h"
#include "kosp/client/attach.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/link_interface.h"
#include "kosp/client/link_support.h"
#include "kosp/client/link_table.h"
#include "kosp/net/server_transport.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/strings.h"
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

// Copies of the packets the server hands to its send hook, in sending order. Tests clear it before
// an exchange, so that back() is the answer to the latest request.
std::vector<std::vector<char>> gSent;

// Stands in for the network send: it keeps the bytes and returns 0, so the server goes on as after
// a good send. The copy lets tests parse the packet after the call has returned.
int capture(PeerRecord*, const char* data, int length, int, int, int, int)
{
    gSent.emplace_back(data, data + length);
    return 0;
}

// What ctxEqm learned during a call. The context getters give other answers once the handler has
// returned, so the handler stores their results here and the tests compare them afterwards.
struct Seen {
    std::string caller;
    CallerInfoEntry info[4];
    int count = 0;
    char users[10 * 16];
    uint32_t addresses[10];
    int16_t levels[10];
    int infoCount = 0;
    int callers = 0;
    void** reference = nullptr;
    pthread_t thread{};
    int contractId = 0;
    int lastContractId = 0;
    int lastTableId = 0;
    int rate = 0;
};
Seen gSeen;
// Holds the SLOW handler until the test sets it. Atomic, like gInThread, because handler and test
// run on different threads.
std::atomic<bool> gRelease{false};
std::atomic<bool> gInThread{false};
// The server name that BOUNCE redirects to. It is a variable so that one test can point it at this
// process's own export name, "CTX", and back again.
const char* gBounceServer = "FARAWAY";

// The property name picks the behaviour under test, and the return value becomes the completion
// code of the answer: 66 with a text for FAILS, 121 with a target for BOUNCE. The remaining
// properties fall through to a fixed value in the format asked for.
int ctxEqm(const char*, const char* property, DTYPE* out, DTYPE*, short, void*)
{
    if (std::strcmp(property, "WHO") == 0) {
        gSeen.caller = GetCaller("CTXEQM");
        // The count goes both ways: on entry it is the room in info, four entries, and on return
        // the number filled, which is 1 for a single caller.
        gSeen.count = 4;
        GetCallerInformation("CTXEQM", gSeen.info, &gSeen.count);
        gSeen.infoCount = 20;
        GetCallerInfo("CTXEQM", gSeen.users, nullptr, gSeen.addresses, gSeen.levels, &gSeen.infoCount);
        gSeen.callers = GetNumCallers("CTXEQM");
        gSeen.reference = GetContractDataReferenceByEqmName("CTXEQM");
        gSeen.contractId = GetContractId("CTXEQM");
        gSeen.lastContractId = GetLastContractId();
        gSeen.lastTableId = GetLastContractTableId();
        // The id -1 stands for the contract being served. Inside a call with interval 700 this
        // gives 700; the same line outside a call gives 0.
        gSeen.rate = GetContractAccessRate(-1);
        static_cast<int32_t*>(out->data)[0] = 1;
        return 0;
    }
    if (std::strcmp(property, "FAILS") == 0) {
        // The text is stored for the module and sent as the status of this answer, next to the
        // code 66 returned below.
        SetEqmCompletion("CTXEQM", "heater interlock open");
        return 66;
    }
    if (std::strcmp(property, "SLOW") == 0) {
        gSeen.thread = pthread_self();
        // Set after the thread id is stored. A test that has seen this flag may therefore read
        // gSeen.thread without a race.
        gInThread = true;
        while (!gRelease.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        static_cast<int32_t*>(out->data)[0] = 77;
        return 0;
    }
    if (std::strcmp(property, "BOUNCE") == 0) {
        // A null context leaves the caller in the server's own context, "HOME" here. The
        // parameters hold for this call and take effect with the return code 121.
        SetRedirectionParameters("CTXEQM", nullptr, gBounceServer, nullptr, "ELSEWHERE");
        return 121;
    }
    // Both the room and the format are checked before writing: an INT32 read gets 5 and a DOUBLE
    // read gets 2.5, while a call without output leaves the data untouched.
    if (out->elementCount > 0 && out->format == FMT_INT32) static_cast<int32_t*>(out->data)[0] = 5;
    if (out->elementCount > 0 && out->format == FMT_DOUBLE) static_cast<double*>(out->data)[0] = 2.5;
    return 0;
}

// Runs the server without sockets or service threads: requests go straight to serverReceivePacket,
// answers come back through the send hook into gSent, and work that is due later runs when a test
// calls doScheduler.
class CallContextTest : public test::ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        // These globals outlive a test, so each test starts by resetting them. A gRelease left
        // true by an earlier test would let SLOW finish before its waiting could be checked.
        gSent.clear();
        gSeen = Seen{};
        gRelease = false;
        gInThread = false;
        // The resources come first: with the server named before them the
        // services (ports, threads) would start, and these tests hand their
        // packets to the intake themselves.
        installServerKernel();
        ASSERT_EQ(initKospResources(), 0);
        ASSERT_EQ(RegisterFecInformation("CTXFEC", "", "HOME", "", "", "", "", 0), 0);
        ASSERT_EQ(RegisterEquipmentModule("CTX", "CTXEQM", 2, ctxEqm, nullptr, nullptr, 0, nullptr), 0);
        RegisterDeviceName("CTXEQM", "DEV0", 0);
        RegisterDeviceName("CTXEQM", "DEV1", 1);
        for (const char* p : {"WHO", "FAILS", "SLOW", "BOUNCE", "VALUE", "MOVED"})
            RegisterProperty("CTXEQM", p, 1, FMT_INT32, ACC_READ, p);
        // The one writable property, and of another format than the rest; the deadband test writes
        // to it.
        RegisterProperty("CTXEQM", "SETTING", 1, FMT_DOUBLE, ACC_READ | ACC_WRITE, "setting");
        initEquipmentModule(getExportListItem("CTXEQM"));
        hooks::sendIpData.install(capture);
    }
    void TearDown() override
    {
        // Taken out before the base class tears down, so nothing sent from there on lands in
        // gSent.
        hooks::sendIpData.install(nullptr);
        ServerTest::TearDown();
    }
    // Hands a packet to the intake as if it had come over UDP from loopback with the given source
    // port. A different port makes a different caller. The return value is that of the intake, not
    // the completion code of the call.
    int send(const std::vector<char>& packet, int port = 5000)
    {
        sockaddr_in peer = test::loopbackPeer(port);
        return serverReceivePacket(reinterpret_cast<sockaddr*>(&peer), 3, TK_UDP, packet.data(),
                                   static_cast<int>(packet.size()));
    }
    // One call answered at once: its code and its status or data bytes.
    int call(int level, const Call& c, std::string* status = nullptr, int port = 5000, const char* user = "TESTER")
    {
        gSent.clear();
        send(test::requestPacket(level, {c}, user), port);
        // No packet means that the call was not answered during intake, as with a handler that
        // runs in its own thread. The -1 keeps that apart from completion codes.
        if (gSent.empty()) return -1;
        const std::vector<char>& p = gSent.back();
        int16_t code;
        // The completion code sits 6 bytes into the block header that follows the 32-byte head at
        // level 7, thus at byte 38. At the other level used here, 5, it is at byte 2 + 4 = 6.
        const size_t at = level == 7 ? 32 + 6 : 2 + 4;
        // Copied instead of read through a cast pointer, since the bytes of a packet carry no
        // alignment promise.
        std::memcpy(&code, p.data() + at, 2);
        // The status is the tail of the packet: 32 bytes at level 5 and 192 at level 7. A shorter
        // packet leaves the caller's string as it was, so a string reused over several calls may
        // still hold an earlier status.
        const size_t statusLen = level == 5 ? 32 : 192;
        if (status != nullptr && p.size() >= statusLen) status->assign(p.end() - static_cast<long>(statusLen), p.end());
        return code;
    }
};

// A request for one element, by default INT32 from DEV0 of the test module. Tests change the
// returned Call when they need a mode, an interval or input data.
Call read(const char* property, const char* device = "DEV0", int format = FMT_INT32, const char* eqm = "CTXEQM")
{
    Call c;
    c.eqm = eqm;
    c.device = device;
    c.property = property;
    c.sizeOut = 1;
    c.formatOut = format;
    return c;
}

// Cuts a fixed-width text out of the status at its first NUL. A text that fills its whole width
// has no NUL; find then gives npos and the full width is kept. An offset past the end of s throws,
// which fails the test.
std::string field(const std::string& s, size_t at, size_t width)
{
    std::string f = s.substr(at, width);
    return f.substr(0, f.find('\0'));
}

// Compares the ids the handler saw with the contract table, then asks the same questions after the
// call, where the answers are -1 for ids and 0 for the rate.
TEST_F(CallContextTest, AHandlerSeesItsContractAndNothingOutsideACall)
{
    Call who = read("WHO");
    who.interval = 700;
    ASSERT_EQ(call(7, who), 0);
    // Checked first because the value indexes ContractList on the next line; outside a call it
    // would be -1.
    ASSERT_GE(gSeen.lastTableId, 0);
    const ContractListEntry* c = ContractList[gSeen.lastTableId];
    EXPECT_EQ(gSeen.contractId, c->id);
    EXPECT_EQ(gSeen.lastContractId, c->id);
    EXPECT_EQ(gSeen.rate, 700);
    EXPECT_EQ(GetContractId("CTXEQM"), -1);
    EXPECT_EQ(GetLastContractId(), -1);
    EXPECT_EQ(GetLastContractTableId(), -1);
    EXPECT_EQ(GetContractAccessRate(-1), 0);
    // The capacity is the first index past the end of the table, and it yields 0 like any call
    // without a contract.
    EXPECT_EQ(GetContractAccessRate(ContractListCapacity), 0);
}

// Follows one caller through the three ways a handler can ask for it: by name, as records and as
// parallel arrays. It then covers the answers without a call, and a caller on IPv6.
TEST_F(CallContextTest, AHandlerSeesItsCallers)
{
    EXPECT_STREQ(GetCaller("CTXEQM"), "LOCAL");
    ASSERT_EQ(call(7, read("WHO"), nullptr, 5123, "OPERATOR"), 0);
    EXPECT_EQ(gSeen.caller, "OPERATOR");
    ASSERT_EQ(gSeen.count, 1);
    EXPECT_STREQ(gSeen.info[0].userName, "OPERATOR");
    EXPECT_EQ(gSeen.info[0].protocol, 7);
    EXPECT_EQ(gSeen.info[0].transport, TK_UDP);
    // Only the base bits of the mode are compared, so flags beside them do not matter.
    EXPECT_EQ(gSeen.info[0].mode & XF_BASE_MASK, XF_SINGLE);
    const auto* a = reinterpret_cast<const sockaddr_in*>(&gSeen.info[0].address);
    EXPECT_EQ(ntohs(a->sin_port), 5123);
    EXPECT_EQ(gSeen.infoCount, 1);
    // A name field is 16 bytes wide, so the search for its end is bounded by that width.
    EXPECT_EQ(std::string(gSeen.users, strnlen(gSeen.users, 16)), "OPERATOR");
    EXPECT_EQ(gSeen.addresses[0], htonl(INADDR_LOOPBACK));
    EXPECT_EQ(gSeen.levels[0], 7);
    EXPECT_EQ(gSeen.callers, 1);
    EXPECT_NE(gSeen.reference, nullptr);
    // Outside a handler: the default record, no data reference.
    CallerInfoEntry r[2];
    int n = 2;
    ASSERT_EQ(GetCallerInformation("CTXEQM", r, &n), 0);
    EXPECT_EQ(n, 1);
    EXPECT_STREQ(r[0].userName, "LOCAL");
    EXPECT_EQ(r[0].mode, 1);
    // With no room for even the default record the call fails with 25 instead of reporting 1.
    n = 0;
    EXPECT_EQ(GetCallerInformation("CTXEQM", r, &n), 25);
    EXPECT_EQ(GetContractDataReferenceByEqmName("CTXEQM"), nullptr);
    // A caller without an IPv4 address has the address 0.
    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    six.sin6_addr = in6addr_loopback;
    six.sin6_port = htons(5124);
    gSeen = Seen{};
    // Seen{} has already zeroed the array, so a 0 read back later would prove nothing. Filled with
    // ones first, a 0 can only have been written during the call.
    gSeen.addresses[0] = 0xffffffffu;
    const std::vector<char> packet = test::requestPacket(7, {read("WHO")}, "OPERATOR");
    ASSERT_EQ(serverReceivePacket(reinterpret_cast<sockaddr*>(&six), 3, TK_UDP6, packet.data(),
                                  static_cast<int>(packet.size())),
              0);
    ASSERT_EQ(gSeen.infoCount, 1);
    EXPECT_EQ(gSeen.info[0].address.ss_family, AF_INET6);
    EXPECT_EQ(gSeen.addresses[0], 0u);
}

// The same 21-character text is read at both levels; it fits the 32-byte status of level 5 as well
// as the 192 bytes of level 7.
TEST_F(CallContextTest, ACompletionTextTravelsAsTheStatus)
{
    std::string status;
    ASSERT_EQ(call(7, read("FAILS"), &status), 66);
    EXPECT_EQ(field(status, 0, 192), "heater interlock open");
    ASSERT_EQ(call(5, read("FAILS"), &status, 5001), 66);
    EXPECT_EQ(field(status, 0, 32), "heater interlock open");
    // A module name that is not registered means the only module.
    EXPECT_EQ(SetEqmCompletion("NOSUCH", "text"), 0);
    EXPECT_STREQ(getExportListItem("CTXEQM")->callArea, "text");
    ASSERT_EQ(RegisterEquipmentModule("TWO", "TWOEQM", 1, ctxEqm, nullptr, nullptr, 0, nullptr), 0);
    // With two modules registered an unknown name no longer points to one of them, so the text is
    // refused and the one stored before stays.
    EXPECT_NE(SetEqmCompletion("NOSUCH", "other"), 0);
    EXPECT_STREQ(getExportListItem("CTXEQM")->callArea, "text");
}

// The request is taken in at once, but its answer is sent from a scheduler pass after the
// handler's thread has finished. The two atomics let the test stop in the middle and check that
// nothing goes out early.
TEST_F(CallContextTest, ASeparateThreadPropertyAnswersOnceItsThreadHasEnded)
{
    ASSERT_EQ(SetCallPropertyInSeparateThread("CTXEQM", "SLOW", 1), 0);
    EXPECT_EQ(SetCallPropertyInSeparateThread("CTXEQM", "NOSUCH", 1), 36);
    EXPECT_EQ(GetUseMultiThreadedEquipmentFunctions(), 1);
    // 32770 also makes every record of the name an independent write.
    RegisterProperty("CTXEQM", "SETTING", 2, FMT_DOUBLE, ACC_READ | ACC_WRITE, "second record");
    ASSERT_EQ(SetCallPropertyInSeparateThread("CTXEQM", "SETTING", 32770), 0);
    // Records of one name share a hash bucket, so walking this one chain reaches both records of
    // SETTING. Other names may fall into the same bucket, hence the strcmp.
    for (PropertyListStruct* p = getExportListItem("CTXEQM")->properties[ElfHash("SETTING") % kPropertyBuckets];
         p != nullptr; p = p->next)
        if (std::strcmp(p->name, "SETTING") == 0) {
            EXPECT_EQ(p->separateThread, 32770);
            EXPECT_TRUE(p->access & ACC_INDEPENDENT);
        }
    gSent.clear();
    // Uses send and not call, since there is no answer yet whose code could be read.
    send(test::requestPacket(7, {read("SLOW")}));
    // One deadline of ten seconds covers both waits, so a handler that never starts or never ends
    // fails the test instead of hanging it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!gInThread.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(gInThread.load());
    EXPECT_FALSE(pthread_equal(gSeen.thread, pthread_self()));
    // Scheduler passes while the handler is still held must not send an answer, neither an empty
    // one nor an error.
    for (int i = 0; i < 5; ++i) doScheduler(&thisCycleTime, 10, 0, nullptr, nullptr);
    EXPECT_TRUE(gSent.empty());
    gRelease = true;
    // The scheduler has to keep running here: the handler's end alone sends nothing, as gSent is
    // filled from within doScheduler on this thread.
    while (gSent.empty() && std::chrono::steady_clock::now() < until) {
        doScheduler(&thisCycleTime, 10, 0, nullptr, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(gSent.size(), 1u);
    auto blocks = test::parseResponse7(gSent[0]);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].h.compCode, 0);
    int32_t value;
    std::memcpy(&value, blocks[0].data.data(), 4);
    // 77 is written after the release, so this shows that the answer was built from the finished
    // output.
    EXPECT_EQ(value, 77);
}

// At level 7 the status carries the target as context at 0, server at 32, device at 64 and
// property at 128, the first two 32 bytes wide and the others 64, 192 in total. Level 5 has room
// for two 16-byte names, server and property.
TEST_F(CallContextTest, RedirectedPropertiesAndDevicesAnswer121WithTheirTarget)
{
    // A target's device selects the devices it applies to; "#ANY" all.
    ASSERT_EQ(RedirectProperty("CTXEQM", "MOVED", "/OTHER/NEWSRV/DEV0[NEWPROP]"), 0);
    ASSERT_EQ(applyRedirectionInfoToDevice("CTXEQM", "DEV1", "/OTHER/DEVSRV/REMOTE1"), 0);
    std::string status;
    ASSERT_EQ(call(7, read("MOVED"), &status), 121);
    EXPECT_EQ(field(status, 0, 32), "OTHER");
    EXPECT_EQ(field(status, 32, 32), "NEWSRV");
    EXPECT_EQ(field(status, 64, 64), "DEV0");
    EXPECT_EQ(field(status, 128, 64), "NEWPROP");
    ASSERT_EQ(call(5, read("MOVED"), &status, 5001), 121);
    EXPECT_EQ(field(status, 0, 16), "NEWSRV");
    EXPECT_EQ(field(status, 16, 16), "NEWPROP");
    // Every property of a redirected device.
    ASSERT_EQ(call(7, read("VALUE", "DEV1"), &status, 5002), 121);
    EXPECT_EQ(field(status, 32, 32), "DEVSRV");
    EXPECT_EQ(field(status, 64, 64), "REMOTE1");
    ASSERT_EQ(call(7, read("VALUE", "DEV0"), &status, 5003), 0);
    // A target in this process is refused when registered...
    EXPECT_EQ(RedirectProperty("CTXEQM", "VALUE", "/HOME/CTX"), 92);
    // A target without a leading context is taken in the server's own context, so "CTX/DEV1" also
    // names this process and is refused like the full form.
    EXPECT_EQ(applyRedirectionInfoToDevice("CTXEQM", "DEV0", "CTX/DEV1"), 92);
    // ... and when a handler sets it for its call.
    gBounceServer = "CTX";
    // The handler still returns 121, but its target is this server, and the caller would be sent
    // round in a circle. The answer becomes 111 with that code's standard text as status.
    ASSERT_EQ(call(7, read("BOUNCE"), &status, 5004), 111);
    gBounceServer = "FARAWAY";
    EXPECT_EQ(field(status, 0, 192), cc2str(111));
    ASSERT_EQ(call(7, read("BOUNCE"), &status, 5005), 121);
    // The handler gave no context, so the answer carries the server's own.
    EXPECT_EQ(field(status, 0, 32), "HOME");
    EXPECT_EQ(field(status, 32, 32), "FARAWAY");
    EXPECT_EQ(field(status, 128, 64), "ELSEWHERE");
}

// Asked with the names of a request before the answer is chosen. 0 lets the request go on as
// usual; 121, after the target has been set, turns it into a redirection.
int stubRedirects(const char* module, const char* property, const char*)
{
    if (std::strcmp(property, "VALUE") != 0) return 0;
    SetRedirectionParameters(module, "OTHER", "STUBSRV", nullptr, "STUBPRP");
    return 121;
}

TEST_F(CallContextTest, TheNameStubRedirectsDefaultFormatRequests)
{
    SetlookupRedirectionNameStub(stubRedirects);
    Call c = read("VALUE");
    c.formatOut = 254;
    std::string status;
    ASSERT_EQ(call(7, c, &status), 121);
    EXPECT_EQ(field(status, 32, 32), "STUBSRV");
    // The stub is a setting of the whole process and would stay in force for the tests that
    // follow.
    SetlookupRedirectionNameStub(nullptr);
}

// Accepts names that end in ".HIST" and have something before it. "MV.HIST" is 7 long, so the
// comparison starts at offset 2; the bare suffix, 5 long, is turned down.
int metaHook(const char* name)
{
    const size_t n = std::strlen(name);
    return n > 5 && std::strcmp(name + n - 5, ".HIST") == 0;
}

// Registers aliases for a property, a device and a module, then uses all three in one request. Bad
// registrations return different codes: 161 for an unknown property, 20 for a missing alias, 141
// for one with a '*', 86 for an unknown module.
TEST_F(CallContextTest, AliasesReachTheRegisteredNames)
{
    ASSERT_EQ(RegisterPropertyAlias("CTXEQM", "VALUE", "VAL_ALIAS"), 0);
    EXPECT_STREQ(GetPropertyListStruct("CTXEQM", "VALUE", nullptr)->alias, "VAL_ALIAS");
    EXPECT_EQ(RegisterPropertyAlias("CTXEQM", "NOSUCH", "X"), 161);
    EXPECT_EQ(RegisterPropertyAlias("CTXEQM", "VALUE", nullptr), 20);
    EXPECT_EQ(RegisterPropertyAlias("CTXEQM", "VALUE", "BAD*"), 141);
    ASSERT_EQ(call(7, read("VAL_ALIAS"), nullptr), 0);
    ASSERT_EQ(addAliasToTable("DEV1", "SECOND"), 0);
    ASSERT_EQ(RegisterLocalAlias("CTXEQM", "LOCALX"), 0);
    EXPECT_EQ(RegisterLocalAlias("NOSUCH", "Y"), 86);
    Call c = read("VAL_ALIAS", "SECOND");
    c.eqm = "LOCALX";
    ASSERT_EQ(call(7, c, nullptr, 5001), 0);
    // Four bytes are one INT32, so the aliased names led to the real property and its handler.
    EXPECT_EQ(test::parseResponse7(gSent.back())[0].data.size(), 4u);
    // A meta-property of an alias keeps its suffix on the redirected name.
    ASSERT_EQ(RedirectProperty("CTXEQM", "MOVED", "/OTHER/NEWSRV/#ANY[NEWPROP]"), 0);
    ASSERT_EQ(RegisterPropertyAlias("CTXEQM", "MOVED", "MV"), 0);
    hooks::isMetaProperty.install(metaHook);
    std::string status;
    // The code is kept and checked later, because a failing ASSERT returns from the test at once
    // and would leave the hook installed.
    const int code = call(7, read("MV.HIST"), &status, 5002);
    hooks::isMetaProperty.install(nullptr);
    ASSERT_EQ(code, 121);
    // The alias MV is replaced by its property's target, NEWPROP, and the suffix of the request is
    // put back behind it.
    EXPECT_EQ(field(status, 128, 64), "NEWPROP.HIST");
}

// Signals as heard by the two kinds of function, kept apart so that a test can tell which of them
// missed one.
struct SignalLog {
    std::vector<int> property;
    std::vector<int> contract;
};
SignalLog gSignals;

void propertySignal(int signal, int, int, int, void*) { gSignals.property.push_back(signal); }
// This function is set for contracts in general, not for one property, so it filters by name to
// stay comparable with propertySignal.
void contractSignal(const char*, const char*, const char* property, int, int signal, void*)
{
    if (std::strcmp(property, "VALUE") == 0) gSignals.contract.push_back(signal);
}

bool has(const std::vector<int>& v, int s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// Takes one timer contract through its life, from being resolved to delivery, then a missed
// schedule and a repeated request. Both kinds of function must hear each step.
TEST_F(CallContextTest, SignalFunctionsHearCallsRetriesAndDeliveries)
{
    gSignals = SignalLog{};
    EXPECT_EQ(RegisterPropertySignalFunction("CTXEQM", "NOSUCH", propertySignal, 0xff, nullptr), 36);
    EXPECT_EQ(RegisterPropertySignalFunction("NOEQM", "VALUE", propertySignal, 0xff, nullptr), 20);
    ASSERT_EQ(RegisterPropertySignalFunction("CTXEQM", "VALUE", propertySignal, 0xff, nullptr), 0);
    SetContractSignalFunction(contractSignal, 0xff, nullptr);
    Call c = read("VALUE");
    c.mode = XF_TIMER;
    c.interval = 1000;
    gSent.clear();
    send(test::requestPacket(7, {c}));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (gSent.empty() && std::chrono::steady_clock::now() < until) doScheduler(&thisCycleTime, 10, 0, nullptr, nullptr);
    ASSERT_FALSE(gSent.empty());
    for (const auto* v : {&gSignals.property, &gSignals.contract}) {
        EXPECT_TRUE(has(*v, SIG_RESOLVED));
        // Either signal will do: the handler may be called directly or asynchronously.
        EXPECT_TRUE(has(*v, SIG_CALLED) || has(*v, SIG_CALLED_ASYNC));
        EXPECT_TRUE(has(*v, SIG_COMPLETED));
        EXPECT_TRUE(has(*v, SIG_DELIVERED));
    }
    // A contract called late has missed its schedule.
    ContractList[0]->lastCall.tv_sec -= 3;
    // The last call was moved back by three seconds while the interval is 1000 ms, so the contract
    // is overdue and this single pass must report it.
    doScheduler(&thisCycleTime, 10, 0, nullptr, nullptr);
    EXPECT_TRUE(has(gSignals.property, SIG_MISSED));
    EXPECT_TRUE(has(gSignals.contract, SIG_MISSED));
    c.mode = XF_TIMER | 0x800;
    send(test::requestPacket(7, {c}));
    // Checked without a scheduler pass in between: the retry is signalled while the repeated
    // request is taken in.
    EXPECT_TRUE(has(gSignals.property, SIG_RETRY));
    EXPECT_TRUE(has(gSignals.contract, SIG_RETRY));
    // A mask of 0 removes the function.
    gSignals = SignalLog{};
    ASSERT_EQ(RegisterPropertySignalFunction("CTXEQM", "VALUE", propertySignal, 0, nullptr), 0);
    SetContractSignalFunction(nullptr, 0, nullptr);
    ASSERT_EQ(call(7, read("VALUE"), nullptr, 5009), 0);
    EXPECT_TRUE(gSignals.property.empty());
    EXPECT_TRUE(gSignals.contract.empty());
}

// Two different refusals are told apart by code: 97 for a write that follows too soon, even from
// the same user, and 165 for another user while the first one still holds the property.
TEST_F(CallContextTest, AnAccessDeadbandHoldsOffWritesAndOtherUsers)
{
    EXPECT_EQ(RegisterPropertyAccessDeadband("CTXEQM", "NOSUCH", ACC_WRITE, 500), 161);
    ASSERT_EQ(RegisterPropertyAccessDeadband("CTXEQM", "SETTING", ACC_WRITE, 50), 0);
    Call w = read("SETTING", "DEV0", FMT_DOUBLE);
    w.access = ACC_READ | ACC_WRITE;
    w.sizeIn = 1;
    w.formatIn = FMT_DOUBLE;
    const double value = 1.5;
    // The input is sent as raw bytes, 8 for the one DOUBLE announced by sizeIn and formatIn.
    w.input.assign(reinterpret_cast<const char*>(&value), reinterpret_cast<const char*>(&value) + 8);
    ASSERT_EQ(call(7, w, nullptr, 5000, "ALICE"), 0);
    // Sent straight after the first write and thus within the 50 ms deadband.
    EXPECT_EQ(call(7, w, nullptr, 5000, "ALICE"), 97);
    // Past the deadband: another user within 60 s is locked out, the same one goes on.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    EXPECT_EQ(call(7, w, nullptr, 5001, "BOB"), 165);
    // BOB's refused attempt must not have taken the property over, so ALICE can still write.
    EXPECT_EQ(call(7, w, nullptr, 5000, "ALICE"), 0);
    // Reads are not held off.
    EXPECT_EQ(call(7, read("SETTING", "DEV0", FMT_DOUBLE), nullptr, 5002, "BOB"), 0);
    // A deadband of 0 updates the entry: writes pass again.
    ASSERT_EQ(RegisterPropertyAccessDeadband("CTXEQM", "SETTING", ACC_WRITE, 0), 0);
    EXPECT_EQ(GetPropertyListStruct("CTXEQM", "SETTING", nullptr)->accessDeadband, 0);
}

TEST_F(CallContextTest, RenewalLengthsBuffersAndCounters)
{
    // 19 is refused with 37 though the property exists, while an unknown property gives 54 and a
    // null module 20.
    EXPECT_EQ(SetPropertySubscriptionRenewalLength("CTXEQM", "VALUE", 19), 37);
    EXPECT_EQ(SetPropertySubscriptionRenewalLength("CTXEQM", "NOSUCH", 30), 54);
    EXPECT_EQ(SetPropertySubscriptionRenewalLength(nullptr, "VALUE", 30), 20);
    ASSERT_EQ(SetPropertySubscriptionRenewalLength("CTXEQM", "VALUE", 120), 0);
    int seconds = 0;
    ASSERT_EQ(GetPropertySubscriptionRenewalLength("CTXEQM", "VALUE", &seconds), 0);
    EXPECT_EQ(seconds, 120);
    Call c = read("VALUE");
    c.mode = XF_TIMER;
    // A timer request leaves its contract and its consumer in the tables, which the checks below
    // look up at index 0 and count.
    send(test::requestPacket(7, {c}));
    EXPECT_EQ(GetNumContracts("CTXEQM"), 1);
    // Two minutes of renewal: the subscriber is counted down from 120, not 60.
    ASSERT_NE(ContractList[0]->consumers, nullptr);
    EXPECT_GT(ContractList[0]->consumers->renewal, 60);
    EXPECT_EQ(GetNumConsumers("CTXEQM"), 1);
    EXPECT_EQ(GetNumConsumers(nullptr), 1);
    // A buffer smaller than the output is not taken.
    int32_t tiny = 0;
    ASSERT_EQ(setContractListBuffers("CTXEQM", "VALUE", &tiny, 1), 0);
    // The size given is 1 byte and the output needs 4. The call still returns 0, so the refusal
    // shows only in the contract keeping its old buffer.
    EXPECT_NE(static_cast<void*>(ContractList[0]->dataBuffer), static_cast<void*>(&tiny));
    int32_t own[4] = {};
    ASSERT_EQ(setContractListBuffers("CTXEQM", "VALUE", own), 0);
    gSent.clear();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (gSent.empty() && std::chrono::steady_clock::now() < until) {
        // Moving the cycle time on by two seconds in each pass makes the contract come due without
        // real waiting; the steady clock still bounds the loop.
        thisCycleTime.tv_sec += 2;
        doScheduler(&thisCycleTime, 10, 0, nullptr, nullptr);
    }
    // The handler's 5 has arrived in the test's own array, so the contract's output was written
    // there.
    EXPECT_EQ(own[0], 5);
}

// The module's buffer of a property: kept in the first record of the name
// and handed to the subscription that runs already, whose next deliveries
// come out of it.
TEST_F(CallContextTest, APropertyBufferReachesTheContractsOfItsProperty)
{
    int32_t own[4] = {};
    const struct {
        const char* module;
        const char* property;
        int code;
    } refusals[] = {{"NOEQM", "VALUE", 86}, {"CTXEQM", nullptr, 20}, {"CTXEQM", "NOSUCH", 36}};
    // Each refusal has a code of its own: 86 for an unknown module, 20 for a null property, 36 for
    // an unknown one.
    for (const auto& r : refusals)
        EXPECT_EQ(SetPropertyBuffer(r.module, r.property, own, sizeof own), r.code) << (r.property ? r.property : "null");

    // A second record of the name, registered last, is the first one found.
    ASSERT_GE(RegisterProperty("CTXEQM", "VALUE", 1, FMT_DOUBLE, ACC_READ, "as double"), 0);
    // The request is for INT32 while the record found first is DOUBLE, so the running contract
    // belongs to the other record. The buffer has to reach it all the same.
    Call c = read("VALUE");
    c.mode = XF_TIMER;
    send(test::requestPacket(7, {c}));
    ASSERT_EQ(GetNumContracts("CTXEQM"), 1);
    ASSERT_EQ(SetPropertyBuffer("CTXEQM", "VALUE", own, sizeof own), 0);
    EXPECT_EQ(GetPropertyBuffer("CTXEQM", "VALUE"), own);
    int holding = 0;
    ExportListEntry* e = getExportListItem("CTXEQM");
    // Visits every bucket of the module and adds 1 for each record that holds the buffer. VALUE
    // has two records, and exactly one may hold it.
    for (PropertyListStruct* p : e->properties)
        for (; p != nullptr; p = p->next) holding += p->propertyBuffer == own;
    EXPECT_EQ(holding, 1);
    EXPECT_EQ(ContractList[0]->dataBuffer, reinterpret_cast<char*>(own));

    gSent.clear();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (gSent.empty() && std::chrono::steady_clock::now() < until) {
        thisCycleTime.tv_sec += 2;
        doScheduler(&thisCycleTime, 10, 0, nullptr, nullptr);
    }
    ASSERT_FALSE(gSent.empty());
    EXPECT_EQ(own[0], 5);
    const auto blocks = test::parseResponse7(gSent.back());
    ASSERT_EQ(blocks.size(), 1u);
    ASSERT_EQ(blocks[0].data.size(), 4u);
    int32_t delivered = 0;
    std::memcpy(&delivered, blocks[0].data.data(), 4);
    // The packet carries the same 5 as the buffer, so the delivery was made from it.
    EXPECT_EQ(delivered, 5);

    // Taken back, the contract has buffers of its own again.
    ASSERT_EQ(SetPropertyBuffer("CTXEQM", "VALUE", nullptr, 0), 0);
    EXPECT_NE(ContractList[0]->dataBuffer, reinterpret_cast<char*>(own));
    EXPECT_NE(ContractList[0]->dataBuffer, nullptr);
}

// The same server on real loopback sockets.

std::string gCaller;
// Set by loopEqm when WHO is called and read by the test after the answer has come in, by which
// time the handler has run.
int gCallers = 0;

// Shared by the loopback and the forwarding servers. Apart from BOUNCE it answers INT32 reads with
// 7. The target of BOUNCE is this server's own export name, so that call ends in 111 instead of a
// redirection.
int loopEqm(const char*, const char* property, DTYPE* out, DTYPE*, short, void*)
{
    if (std::strcmp(property, "WHO") == 0) {
        gCaller = GetCaller("LOOPEQ");
        gCallers = GetNumCallers("LOOPEQ");
    }
    if (std::strcmp(property, "BOUNCE") == 0) {
        SetRedirectionParameters("LOOPEQ", nullptr, "LOOPEXP", nullptr, "VALUE");
        return 121;
    }
    if (out->elementCount > 0 && out->format == FMT_INT32) static_cast<int32_t*>(out->data)[0] = 7;
    return 0;
}

// Repeats the checks of redirection, aliases and callers with requests that travel over real UDP,
// so that the receiving and sending code which the other fixture bypasses is covered too.
class LoopbackTest : public test::InProcessServerTest {
protected:
    void registerServer() override
    {
        // offset_ shifts the server's ports; call below adds the same value to 9003 to reach it.
        ASSERT_EQ(RegisterFecInformation("LOOPFEC", "", "LOOPCTX", "", "", "", "", offset_), 0);
        ASSERT_EQ(RegisterEquipmentModule("LOOPEXP", "LOOPEQ", 2, loopEqm, nullptr, nullptr, 0, nullptr), 0);
        RegisterDeviceName("LOOPEQ", "DEV0", 0);
        RegisterDeviceName("LOOPEQ", "DEV1", 1);
        for (const char* p : {"VALUE", "MOVED", "WHO", "BOUNCE"}) RegisterProperty("LOOPEQ", p, 1, FMT_INT32, ACC_READ, p);
        ASSERT_EQ(RedirectProperty("LOOPEQ", "MOVED", "/OTHER/NEWSRV/#ANY[NEWPROP]"), 0);
        ASSERT_EQ(applyRedirectionInfoToDevice("LOOPEQ", "DEV1", "/OTHER/DEVSRV/REMOTE1"), 0);
        ASSERT_EQ(RegisterPropertyAlias("LOOPEQ", "VALUE", "VAL_ALIAS"), 0);
        ASSERT_EQ(RegisterLocalAlias("LOOPEQ", "LOOPAL"), 0);
    }
    // The code and the status bytes of the answer to one call.
    int call(int level, const Call& c, std::string* status)
    {
        auto answer = test::udpExchange(9003 + offset_, test::requestPacket(level, {c}, "OPERATOR"), 1);
        // No answer in time, or more than one, counts as a failure and gives -1.
        if (answer.size() != 1) return -1;
        const std::vector<char>& p = answer[0];
        int16_t code;
        // The same offsets as in CallContextTest::call: byte 38 at level 7 and byte 6 at level 5.
        std::memcpy(&code, p.data() + (level == 7 ? 32 + 6 : 2 + 4), 2);
        const size_t statusLen = level == 5 ? 32 : 192;
        if (status != nullptr && p.size() >= statusLen) status->assign(p.end() - static_cast<long>(statusLen), p.end());
        return code;
    }
};

TEST_F(LoopbackTest, RedirectionsAliasesAndCallersOverUdp)
{
    std::string status;
    ASSERT_EQ(call(7, read("MOVED", "DEV0", FMT_INT32, "LOOPEQ"), &status), 121);
    EXPECT_EQ(field(status, 0, 32), "OTHER");
    EXPECT_EQ(field(status, 32, 32), "NEWSRV");
    EXPECT_EQ(field(status, 64, 64), "DEV0");
    EXPECT_EQ(field(status, 128, 64), "NEWPROP");
    ASSERT_EQ(call(5, read("MOVED", "DEV0", FMT_INT32, "LOOPEQ"), &status), 121);
    EXPECT_EQ(field(status, 0, 16), "NEWSRV");
    EXPECT_EQ(field(status, 16, 16), "NEWPROP");
    ASSERT_EQ(call(7, read("VALUE", "DEV1", FMT_INT32, "LOOPEQ"), &status), 121);
    EXPECT_EQ(field(status, 32, 32), "DEVSRV");
    EXPECT_EQ(field(status, 64, 64), "REMOTE1");
    ASSERT_EQ(call(5, read("VALUE", "DEV1", FMT_INT32, "LOOPEQ"), &status), 121);
    // A device's target gives no property, and at level 5 there is no field for the device, so the
    // server name is what can be checked.
    EXPECT_EQ(field(status, 0, 16), "DEVSRV");

    ASSERT_EQ(call(7, read("BOUNCE", "DEV0", FMT_INT32, "LOOPEQ"), &status), 111);
    EXPECT_EQ(field(status, 0, 192), cc2str(111));

    Call alias = read("VAL_ALIAS", "DEV0", FMT_INT32, "LOOPEQ");
    alias.eqm = "LOOPAL";
    EXPECT_EQ(call(7, alias, nullptr), 0);

    EXPECT_EQ(call(7, read("WHO", "DEV0", FMT_INT32, "LOOPEQ"), nullptr), 0);
    EXPECT_EQ(gCaller, "OPERATOR");
    EXPECT_EQ(gCallers, 1);
}

// Reads in FMT_DEFAULT must be redirected like those with a format. The cases pair redirected and
// plain names to show which rule wins: for MOVED of DEV1 the device's target is used, not NEWPROP.
TEST_F(LoopbackTest, ADefaultReadOfARedirectedDeviceOrPropertyAnswersItsTarget)
{
    const struct {
        const char* property;
        const char* device;
        const char* server;
        const char* targetDevice;
        const char* targetProperty;   // empty: the caller keeps its own
    } cases[] = {
        {"MOVED", "DEV0", "NEWSRV", "DEV0", "NEWPROP"},
        // The device's own redirection comes first.
        {"MOVED", "DEV1", "DEVSRV", "REMOTE1", ""},
        {"VALUE", "DEV1", "DEVSRV", "REMOTE1", ""},
        // A field of a redirected property goes where the property goes.
        {"MOVED.LOW", "DEV0", "NEWSRV", "DEV0", "NEWPROP"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.property) + " of " + k.device);
        std::string status;
        ASSERT_EQ(call(7, read(k.property, k.device, FMT_DEFAULT, "LOOPEQ"), &status), 121);
        EXPECT_EQ(field(status, 0, 32), "OTHER");
        EXPECT_EQ(field(status, 32, 32), k.server);
        EXPECT_EQ(field(status, 64, 64), k.targetDevice);
        // An empty field is part of the contract: after a device redirection the caller goes on
        // with the property name it asked for.
        EXPECT_EQ(field(status, 128, 64), k.targetProperty);
    }
}

// A server of this process that sends its callers to the demo server.
class FollowedRedirectionTest : public test::InProcessServerTest {
protected:
    void registerServer() override
    {
        // The demo server gets a directory of its own under the test's, and is started before the
        // name files are written because they need its port offset.
        const std::string home = dir() + "/demo";
        ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
        ASSERT_TRUE(demo_.start(home));
        ASSERT_EQ(RegisterFecInformation("FWDFEC", "", "FWDCTX", "", "", "", "", offset_), 0);
        ASSERT_EQ(RegisterEquipmentModule("FWDEXP", "FWDEQM", 2, loopEqm, nullptr, nullptr, 0, nullptr), 0);
        RegisterDeviceName("FWDEQM", "DEV0", 0);
        RegisterDeviceName("FWDEQM", "DEV1", 1);
        // Registered as FLOAT although the demo's COUNTER is INT32. The format that arrives at the
        // client thus shows which of the two servers answered.
        RegisterProperty("FWDEQM", "MOVED", 1, FMT_FLOAT, ACC_READ, "served by the demo");
        ASSERT_EQ(RedirectProperty("FWDEQM", "MOVED", "/DEMO/DEMO/DEV2#ANY[COUNTER]"), 0);
        ASSERT_EQ(applyRedirectionInfoToDevice("FWDEQM", "DEV1", "/DEMO/DEMO/DEV3"), 0);
        // The first text ties each export name to its FEC, module and context, the second each FEC
        // to its host and port offset. Both servers are on loopback and are told apart by the
        // offset.
        test::useNameFiles(dir(), "FWDEXP,FWDFEC,FWDEQM,FWDCTX\nDEMO,DEMOFEC,DEMEQM,DEMO\n",
                           "FWDFEC,127.0.0.1," + std::to_string(offset_) + "\nDEMOFEC,127.0.0.1," +
                               std::to_string(demo_.portOffset()) + "\n");
    }
    // The clients are closed while both servers still exist, then this process's server goes, and
    // the demo last. Its stop result is checked, so a demo that ended badly fails the test.
    void TearDown() override
    {
        CloseClients(1);
        test::dropNameFiles();
        InProcessServerTest::TearDown();
        EXPECT_EQ(demo_.stop(), 0);
    }
    test::DemoServer demo_;
};

// Attaches to the forwarding server in this process and waits until the client has moved the link
// to the demo by itself, once through a redirected property and once through a redirected device.
TEST_F(FollowedRedirectionTest, ADefaultReadFollowsARedirectedPropertyOrDevice)
{
    const struct {
        const char* device;
        const char* property;
        const char* targetDevice;
    } cases[] = {
        {"DEV0", "MOVED", "DEV2"},
        {"DEV1", "COUNTER", "DEV3"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.device);
        // The link writes its data here, so the array has to live until CloseLink at the end of
        // the round.
        char bytes[64] = {};
        DTYPE out = test::descriptor(bytes, sizeof bytes, FMT_DEFAULT);
        const std::string name = std::string("/FWDCTX/FWDEXP/") + k.device;
        const int lid = _attachLink(name.c_str(), k.property, &out, nullptr, ACC_READ, 100, nullptr, kModeTimer,
                                    kNoCallbackId, nullptr, -1);
        ASSERT_GT(lid, 0);
        // The demo's counter in its own format, from the demo's device.
        ConTblEntry* e = linkEntry(lid);
        // The server's cycle thread delivers under the client's lock.
        auto delivered = [&] {
            // Failing to get the lock counts as not delivered yet, and cycleUntil goes on trying.
            if (WaitForMutex(hSystemClientMutex, -1) != 0) return false;
            // Two signs are needed: the format has changed from the default to the demo's INT32,
            // and values have arrived.
            const bool done = e->formatOut == FMT_INT32 && e->numValues > 0;
            ReleaseSystemMutex(hSystemClientMutex);
            return done;
        };
        ASSERT_TRUE(test::cycleUntil(delivered))
            << e->expName << " " << e->devName << " " << e->prpName << " " << e->formatOut << " " << e->linkStatus
            << " " << e->numValues;
        EXPECT_STREQ(e->expName, "DEMO");
        EXPECT_STREQ(e->devName, k.targetDevice);
        // Holds in both rounds for different reasons: for DEV0 the target names COUNTER in place
        // of MOVED, for DEV1 the target names no property and the one asked for is kept.
        EXPECT_STREQ(e->prpName, "COUNTER");
        CloseLink(lid);
    }
}

} // namespace
