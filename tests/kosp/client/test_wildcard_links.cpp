// Wildcard links against the demo server: the server's own expansion, the
// client's expansion into member links, and how members are joined.
#include "kosp/client/wildcard_links.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "demo_client_fixture.h"
#include "kosp/client/attach.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/exec_link.h"
#include "kosp/client/incoming_data.h"
#include "kosp/client/link_interface.h"
#include "kosp/net/query_records.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/thread_test_support.h"

using namespace kosp;
using kosp::test::cycleUntil;
using kosp::test::descriptor;
using kosp::test::kAnswerBoundMs;

namespace {

std::atomic<int> gCalls{0};
std::atomic<int> gLastCode{-1};
std::atomic<int> gLastId{-1};
void counted(int id, int code)
{
    gLastId.store(id);
    gLastCode.store(code);
    gCalls.fetch_add(1);
}

class WildcardLinks : public test::DemoClientTest {
protected:
    void SetUp() override
    {
        DemoClientTest::SetUp();
        gCalls.store(0);
        gLastCode.store(-1);
        for (int i = 0; i < 4; ++i) setpoint(i, 10.5 + i);
    }
    void TearDown() override
    {
        flushWcLst();
        DemoClientTest::TearDown();
    }
    void setpoint(int device, double value)
    {
        DTYPE in = descriptor(&value, 1, FMT_DOUBLE);
        const std::string name = "/DEMO/DEMO/DEV" + std::to_string(device);
        ASSERT_EQ(ExecLinkEx(name.c_str(), "SETPOINT", nullptr, &in, 2, kAnswerBoundMs), 0);
    }
    // A group entry of members for link lid, told under callback id 9, each
    // member's values valueSize bytes; null when it cannot be made.
    static WcLstEntry* groupEntry(const char* server, const DTYPE* d, int lid, int members, int valueSize)
    {
        WcLstEntry* w = appendWcLst("DEMO", server, "*", "WAVEFORM", d, nullptr);
        if (w == nullptr) return nullptr;
        w->linkId = lid;
        w->cbId = 9;
        w->callback = counted;
        w->mode = kModeTimer;
        w->active = 1;
        w->group = 1;
        w->members = members;
        w->names = static_cast<char*>(calloc(static_cast<size_t>(members), 64));
        w->status = static_cast<int32_t*>(calloc(static_cast<size_t>(members), sizeof(int32_t)));
        w->linkIds = static_cast<int32_t*>(calloc(static_cast<size_t>(members), sizeof(int32_t)));
        w->valueSize = valueSize;
        w->values = static_cast<char*>(calloc(static_cast<size_t>(members), static_cast<size_t>(valueSize)));
        w->pending = w->pendingCopy = members;
        return w;
    }
    // The entry of wildcard link lid once its server has answered and the
    // client expands it into four members (as after the server's 133).
    static WcLstEntry* expandOnClient(int lid)
    {
        WcLstEntry* w = linkEntry(lid)->wcEntry;
        if (w == nullptr || !cycleUntil([] { return gCalls.load() > 0; })) return nullptr;
        wcSingleCallback(lid, 133, w);
        return w->members == 4 ? w : nullptr;
    }
    int attach(void* data, int count, int format, int cbId = 77)
    {
        DTYPE out = descriptor(data, count, format);
        return _attachLink("/DEMO/DEMO/*", "SETPOINT", &out, nullptr, 1, 1000, counted, kModeTimer, cbId, nullptr,
                           -1);
    }
};

TEST_F(WildcardLinks, TheServerExpandsADefaultOutputIntoNamedFloats)
{
    std::vector<stock::UStringRecord> out(6);
    const int lid = attach(out.data(), static_cast<int>(out.size() * sizeof(stock::UStringRecord)), FMT_DEFAULT);
    ASSERT_GT(lid, 0);
    ConTblEntry* e = linkEntry(lid);
    ASSERT_NE(e->wcEntry, nullptr);
    EXPECT_EQ(e->formatOut, FMT_USTRING);
    EXPECT_EQ(e->sizeOut, 4u);   // the server's device count
    EXPECT_EQ(nWildCardTableEntries, 1);
    ASSERT_TRUE(cycleUntil([] { return gCalls.load() > 0; }));
    EXPECT_EQ(gLastCode.load(), 0);
    EXPECT_EQ(gLastId.load(), 77);   // the caller's own callback id
    EXPECT_EQ(e->numValues, 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_STREQ(out[static_cast<size_t>(i)].text, ("DEV" + std::to_string(i)).c_str());
        EXPECT_FLOAT_EQ(out[static_cast<size_t>(i)].fval, 10.5f + static_cast<float>(i));
    }
    EXPECT_EQ(getLinkIdFromCallbackId(77), lid);

    test::ConsoleCapture tty;
    dumpWcList();
    const std::string listing = tty.take();
    EXPECT_NE(listing.find("/DEMO/DEMO/*[SETPOINT] (output 4 USTRING, input 0"), std::string::npos) << listing;
    EXPECT_NE(listing.find(": active"), std::string::npos) << listing;

    // Closing releases the entry, which stays for a later attach.
    CloseLink(lid);
    EXPECT_EQ(e->wcEntry, nullptr);
    flushWcLst();
    EXPECT_EQ(nWildCardTableEntries, 0);
}

TEST_F(WildcardLinks, AnOutputSmallerThanTheDevicesIsRefused)
{
    float out[2];
    EXPECT_EQ(attach(out, 2, FMT_FLOAT), -25);
    EXPECT_EQ(nWildCardTableEntries, 0);
    MsgTblEntry entries[kMsgTblSize] = {};
    int count = kMsgTblSize;
    ASSERT_EQ(GetMsgTable(entries, &count), 0);
    ASSERT_GT(count, 0);
    EXPECT_EQ(entries[0].code, 25);
    EXPECT_EQ(std::string(entries[0].text).rfind("AttachLink /DEMO/DEMO/* SETPOINT (", 0), 0u) << entries[0].text;
}

TEST_F(WildcardLinks, SyncAccessMakesTheAttachWaitForTheFirstResult)
{
    std::vector<stock::UStringRecord> out(6);
    DTYPE d = descriptor(out.data(), static_cast<int>(out.size() * sizeof(stock::UStringRecord)), FMT_DEFAULT);
    const int lid = _attachLink("/DEMO/DEMO/*", "SETPOINT", &d, nullptr, 1 | 8, 1000, counted, kModeTimer, 78,
                                nullptr, -1);
    ASSERT_GT(lid, 0);
    // Told before the attach returned.
    EXPECT_GE(gCalls.load(), 1);
    EXPECT_EQ(gLastCode.load(), 0);
    EXPECT_NE(linkEntry(lid)->notified, 0);
    EXPECT_STREQ(out[3].text, "DEV3");
    EXPECT_FLOAT_EQ(out[3].fval, 13.5f);
}

TEST_F(WildcardLinks, TheClientExpandsWhatTheServerWillNot)
{
    float out[4] = {};
    const int lid = attach(out, 4, FMT_FLOAT);
    ASSERT_GT(lid, 0);
    ConTblEntry* e = linkEntry(lid);
    // A server that does not hold the devices answers 133: one member link
    // per device, joined into the wildcard link's output.
    WcLstEntry* w = expandOnClient(lid);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->memberFormat, FMT_FLOAT);
    EXPECT_EQ(w->valueSize, 4);
    EXPECT_EQ(e->mode.load(), kModeRegister);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(std::string(w->names + 64 * i), "DEV" + std::to_string(i));
    setpoint(2, 99);
    const int before = gCalls.load();
    ASSERT_TRUE(cycleUntil([&] { return gCalls.load() > before && out[2] == 99.0f; }));
    EXPECT_EQ(gLastCode.load(), 0);
    EXPECT_EQ(e->numValues, 4);
    EXPECT_FLOAT_EQ(out[0], 10.5f);
    EXPECT_FLOAT_EQ(out[3], 13.5f);

    test::ConsoleCapture tty;
    dumpWcList();
    EXPECT_NE(tty.take().find("  distributed devices:"), std::string::npos);

    // Closing the wildcard link closes its members.
    const int member = w->linkIds[1];
    CloseLink(lid);
    EXPECT_EQ(w->linkId, -1);
    EXPECT_EQ(linkEntry(member)->callback, nullptr);
}

// Emptying the list while the client expands a wildcard closes the member
// links too: their answers would reach the freed entry. The wildcard link
// gets its own callback back.
TEST_F(WildcardLinks, FlushingTheListClosesTheMembersOfAnExpansion)
{
    float out[4] = {};
    const int lid = attach(out, 4, FMT_FLOAT);
    ASSERT_GT(lid, 0);
    ConTblEntry* e = linkEntry(lid);
    WcLstEntry* w = expandOnClient(lid);
    ASSERT_NE(w, nullptr);
    std::vector<int> members(w->linkIds, w->linkIds + 4);
    ASSERT_TRUE(cycleUntil([&] { return e->numValues == 4; }));
    flushWcLst();
    EXPECT_EQ(e->callback, &counted);
    EXPECT_EQ(e->wcEntry, nullptr);
    for (const int m : members) {
        ASSERT_GT(m, 0);
        EXPECT_EQ(linkEntry(m)->mode.load() & 7, 0) << "member " << m;
    }
    setpoint(1, 77);   // an answer a member still alive would take
    for (int i = 0; i < 30; ++i) clientCycle();
    CloseLink(lid);
}

// A wildcard call that has ended leaves its slot to the next request; a
// flush of the list then gives that request's link no callback of the
// call's (its entry still names the slot).
TEST_F(WildcardLinks, FlushingTheListLeavesAReusedSlotAlone)
{
    std::vector<stock::UStringRecord> out(4);
    DTYPE d = descriptor(out.data(), static_cast<int>(out.size() * sizeof(stock::UStringRecord)), FMT_DEFAULT);
    const int lid = _attachLink("/DEMO/DEMO/*", "SETPOINT", &d, nullptr, 1, 1000, counted, kModeSingle, 79,
                                nullptr, -1);
    ASSERT_GT(lid, 0);
    ConTblEntry* e = linkEntry(lid);
    ASSERT_TRUE(cycleUntil([&] { return gLastId.load() == 79 && e->mode.load() == 0; }));
    // Old enough to be taken by the next request.
    e->starttime -= 60;
    e->lastArrival = e->lastArrival.load() - 60;
    static std::atomic<int> told{0};
    int32_t v = 0;
    DTYPE other = descriptor(&v, 1, FMT_INT32);
    const int next = _attachLink("/DEMO/DEMO/DEV1", "COUNTER", &other, nullptr, 1, 1000,
                                 [](int, int) { told.fetch_add(1); }, kModeTimer, 5, nullptr, -1);
    ASSERT_EQ(next, lid);
    const LinkCallback own = e->callback;
    flushWcLst();
    EXPECT_EQ(e->callback, own);
    EXPECT_EQ(e->cbId, 5);
    const int before = told.load();
    EXPECT_TRUE(cycleUntil([&] { return told.load() > before; }));
    CloseLink(next);
}

// A link that shares a wildcard link the client expands hears through it:
// its server no longer answers the wildcard link itself.
TEST_F(WildcardLinks, ALinkSharingAnExpansionIsToldItsJoins)
{
    float out[4] = {};
    const int lid = attach(out, 4, FMT_FLOAT);
    ASSERT_GT(lid, 0);
    static std::atomic<int> shared{0};
    static std::atomic<int> sharedCode{-1};
    float sharing[4] = {};
    DTYPE d = descriptor(sharing, 4, FMT_FLOAT);
    const int other = _attachLink("/DEMO/DEMO/*", "SETPOINT", &d, nullptr, 1, 1000,
                                  [](int, int code) {
                                      sharedCode.store(code);
                                      shared.fetch_add(1);
                                  },
                                  kModeTimer, 78, nullptr, -1);
    ASSERT_GT(other, 0);
    ASSERT_EQ(linkEntry(other)->parentLink, lid);
    ASSERT_TRUE(cycleUntil([] { return shared.load() > 0; }));
    ASSERT_NE(expandOnClient(lid), nullptr);
    setpoint(2, 99);
    const int before = shared.load();
    EXPECT_TRUE(cycleUntil([&] { return shared.load() > before && sharing[2] == 99.0f; })) << sharing[2];
    EXPECT_EQ(sharedCode.load(), 0);
    EXPECT_FLOAT_EQ(sharing[0], 10.5f);
    CloseLink(other);
    CloseLink(lid);
}

// A new callback and callback id given to a wildcard link the client
// expands are its owner's: the joins are told to them.
TEST_F(WildcardLinks, ANewCallbackOfAnExpansionIsToldItsJoins)
{
    float out[4] = {};
    const int lid = attach(out, 4, FMT_FLOAT);
    ASSERT_GT(lid, 0);
    ASSERT_NE(expandOnClient(lid), nullptr);
    static std::atomic<int> lastId{-1};
    ASSERT_EQ(ModifyLinkAttributes(lid, 0, 0, [](int id, int) { lastId.store(id); }, 0, 88), 0);
    setpoint(3, 42);
    EXPECT_TRUE(cycleUntil([&] { return lastId.load() == 88 && out[3] == 42.0f; })) << out[3];
    EXPECT_EQ(getLinkIdFromCallbackId(88), lid);
    CloseLink(lid);

    // A group's member (a wildcard link told by the library, its callback id
    // its place in the group) is no caller's link of that id.
    float values[4] = {};
    DTYPE d = descriptor(values, 4, FMT_FLOAT);
    WcLstEntry* group = groupEntry("MEMBERS", &d, -1, 1, 16);
    ASSERT_NE(group, nullptr);
    const int member = _attachLink("/DEMO/DEMO/*", "SETPOINT", &d, nullptr, 1, 1000,
                                   asLinkCallback(wcMembersCallback), kModeTimer, 4321, group, -1);
    ASSERT_GT(member, 0);
    ASSERT_NE(linkEntry(member)->wcEntry, nullptr);
    EXPECT_NE(getLinkIdFromCallbackId(4321), member);
    CloseLink(member);
}

TEST_F(WildcardLinks, MembersAreJoinedByTheirStatus)
{
    // A client-expanded entry of three members in NAME16FLTINT: member 1
    // cannot be attached (65), member 2 answers 36 and is left out.
    std::vector<char> out(3 * 24, 0);
    DTYPE d = descriptor(out.data(), 3, FMT_NAME16FLTINT);
    const int lid = _attachLink("/DEMO/DEMO/DEV1", "SETPOINT", &d, nullptr, 1, 1000, counted, kModeTimer, 5, nullptr,
                                -1);
    ASSERT_GT(lid, 0);
    ConTblEntry* e = linkEntry(lid);
    WcLstEntry w{};
    w.linkId = lid;
    w.cbId = 5;
    w.callback = counted;
    w.mode = kModeTimer;
    w.active = 1;
    w.members = 3;
    w.valueSize = 4;
    std::vector<char> names(3 * 64, 0);
    std::strcpy(names.data(), "ALPHA");
    std::strcpy(names.data() + 64, "BETA");
    std::strcpy(names.data() + 128, "GAMMA");
    float values[3] = {1.5f, 2.5f, 3.5f};
    int32_t status[3] = {29, 65, 29};
    int32_t ids[3] = {-1, -1, -1};
    w.names = names.data();
    w.values = reinterpret_cast<char*>(values);
    w.status = status;
    w.linkIds = ids;
    w.pending = 3;
    const int before = gCalls.load();
    wcGroupCallback(0, 0, &w);
    EXPECT_EQ(gCalls.load(), before);   // GAMMA still pending
    wcGroupCallback(2, 36, &w);
    ASSERT_EQ(gCalls.load(), before + 1);
    EXPECT_EQ(gLastCode.load(), 0);
    EXPECT_EQ(gLastId.load(), 5);
    ASSERT_EQ(e->numValues, 2);
    EXPECT_STREQ(out.data(), "ALPHA");
    float f;
    int32_t s;
    std::memcpy(&f, out.data() + 16, 4);
    std::memcpy(&s, out.data() + 20, 4);
    EXPECT_FLOAT_EQ(f, 1.5f);
    EXPECT_EQ(s, 0);
    EXPECT_STREQ(out.data() + 24, "BETA");
    std::memcpy(&s, out.data() + 24 + 20, 4);
    EXPECT_EQ(s, 65);   // the member in link error keeps its place
    EXPECT_EQ(status[0], 29);
    EXPECT_EQ(status[1], 65);
    EXPECT_EQ(status[2], 36);

    // An output smaller than the members: cut at sizeOut.
    e->sizeOut = 1;
    status[0] = 29;
    status[2] = 29;
    w.pending = 2;
    wcGroupCallback(0, 0, &w);
    wcGroupCallback(2, 0, &w);
    EXPECT_EQ(e->numValues, 1);

    // A member closed for its answer (113 here) is shown with it, then no
    // longer waited for: the next cycle is joined without it.
    e->sizeOut = 3;
    status[0] = 29;
    status[2] = 29;
    w.pending = 3;
    wcGroupCallback(0, 0, &w);
    const int joins = gCalls.load();
    wcGroupCallback(2, 113, &w);
    ASSERT_EQ(gCalls.load(), joins + 1);
    ASSERT_EQ(e->numValues, 3);
    EXPECT_STREQ(out.data() + 48, "GAMMA");
    std::memcpy(&s, out.data() + 48 + 20, 4);
    EXPECT_EQ(s, 113);
    wcGroupCallback(0, 0, &w);
    EXPECT_EQ(gCalls.load(), joins + 2);
    EXPECT_EQ(status[2], 113);

    // A single call ends with its joined answer, whatever flags its mode
    // carries (a stream read here).
    w.mode = kModeSingle | kModeStream;
    status[0] = 29;
    status[2] = 29;
    w.pending = 2;
    wcGroupCallback(0, 0, &w);
    wcGroupCallback(2, 0, &w);
    EXPECT_EQ(w.mode, 0);
    EXPECT_EQ(w.active, 0);
    EXPECT_EQ(e->mode.load(), 0);

    e->wcEntry = nullptr;
    w.names = nullptr;
    CloseLink(lid);
}

TEST_F(WildcardLinks, AGroupsMembersAreJoinedAndCutAtTheOutputSize)
{
    // The servers of a group as member links of two values each (and one
    // that cannot be attached), joined into an output of three values.
    float out[3] = {};
    DTYPE d = descriptor(out, 3, FMT_FLOAT);
    const int lid = _attachLink("/DEMO/DEMO/DEV0", "WAVEFORM", &d, nullptr, 1, 1000, counted, kModeTimer, 9, nullptr,
                                -1);
    ASSERT_GT(lid, 0);
    ConTblEntry* e = linkEntry(lid);
    WcLstEntry* w = groupEntry("GROUP", &d, lid, 3, 3 * 4);
    ASSERT_NE(w, nullptr);
    const char* members[] = {"/DEMO/DEMO/DEV1", "/DEMO/DEMO/DEV2"};
    for (int i = 0; i < 2; ++i) {
        w->status[i] = 29;
        DTYPE m = descriptor(w->values + 12 * i, 2, FMT_FLOAT);
        w->linkIds[i] = _attachLink(members[i], "WAVEFORM", &m, nullptr, 1, 1000,
                                    asLinkCallback(wcMembersCallback), kModeTimer, i, w, -1);
        ASSERT_GT(w->linkIds[i], 0);
    }
    w->status[2] = 65;
    w->linkIds[2] = -1;
    e->wcEntry = w;
    ASSERT_TRUE(cycleUntil([] { return gCalls.load() > 0 && gLastId.load() == 9; }));
    EXPECT_EQ(gLastCode.load(), 0);
    EXPECT_EQ(e->numValues, 3);
    const float* first = reinterpret_cast<const float*>(w->values);
    const float* second = reinterpret_cast<const float*>(w->values + 12);
    EXPECT_FLOAT_EQ(out[0], first[0]);
    EXPECT_FLOAT_EQ(out[1], first[1]);
    EXPECT_FLOAT_EQ(out[2], second[0]);
    EXPECT_EQ(w->status[2], 65);
    // A server without the property (36) loses its member link: the others
    // go on being joined, cycle after cycle, without it.
    static std::atomic<int> joins{0};
    w->callback = [](int, int) { joins.fetch_add(1); };
    const int gone = w->linkIds[1];
    wcMembersCallback(1, 36, w);
    EXPECT_EQ(linkEntry(gone)->callback, nullptr);
    ASSERT_TRUE(cycleUntil([&] { return joins.load() >= 3; }));
    EXPECT_EQ(w->status[1], 36);
    const int member = w->linkIds[0];
    CloseLink(lid);   // closes the members too
    EXPECT_EQ(linkEntry(member)->callback, nullptr);
}

// Joined while callbacks are suspended, a group's values reach the
// wildcard link's own callback once they are resumed, not before.
TEST_F(WildcardLinks, AGroupJoinedWhileSuspendedIsToldOnResume)
{
    float out[2] = {};
    DTYPE d = descriptor(out, 2, FMT_FLOAT);
    // The link answers under an id of its own: only the entry's is 9.
    const int lid = _attachLink("/DEMO/DEMO/DEV3", "WAVEFORM", &d, nullptr, 1, 1000, counted, kModeTimer, 8, nullptr,
                                -1);
    ASSERT_GT(lid, 0);
    WcLstEntry* w = groupEntry("SUSPENDED", &d, lid, 1, 8);
    ASSERT_NE(w, nullptr);
    w->status[0] = 29;
    w->linkIds[0] = -1;
    linkEntry(lid)->wcEntry = w;
    // The wildcard link's own answers are not the ones looked for.
    ASSERT_TRUE(cycleUntil([] { return gCalls.load() > 0; }));
    SetSuspendCallbacks(1);
    gLastId.store(-1);
    wcMembersCallback(0, 0, w);
    for (int i = 0; i < 5; ++i) clientCycle();
    EXPECT_NE(gLastId.load(), 9) << "told while callbacks are suspended";
    ResetSuspendCallbacks();
    EXPECT_TRUE(cycleUntil([] { return gLastId.load() == 9; }));
    EXPECT_EQ(gLastCode.load(), 0);
    CloseLink(lid);
}

// A device look-up that fails while callbacks are suspended closes the
// wildcard link; its owner still learns why once they are resumed, also
// when an earlier answer was held back first.
TEST_F(WildcardLinks, AFailedExpansionWhileSuspendedIsToldOnResume)
{
    // Records of a format that only the whole device list ("*") can be
    // taken apart into: a pattern of some devices cannot be expanded here.
    double out[2 * 4] = {};
    DTYPE d = descriptor(out, 4, FMT_DBLDBL);
    const int lid = _attachLink("/DEMO/DEMO/DEV*", "SETPOINT", &d, nullptr, 1, 1000, counted, kModeTimer, 41,
                                nullptr, -1);
    ASSERT_GT(lid, 0);
    WcLstEntry* w = linkEntry(lid)->wcEntry;
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(cycleUntil([] { return gCalls.load() > 0; }));
    SetSuspendCallbacks(1);
    gLastId.store(-1);
    gLastCode.store(-1);
    wcSingleCallback(lid, 0, w);   // held back
    wcSingleCallback(lid, 133, w);
    EXPECT_EQ(w->linkId, -1);
    for (int i = 0; i < 5; ++i) clientCycle();
    EXPECT_EQ(gLastId.load(), -1) << "told while callbacks are suspended";
    ResetSuspendCallbacks();
    EXPECT_TRUE(cycleUntil([] { return gLastId.load() == 41; }));
    EXPECT_EQ(gLastCode.load(), 2);
}

TEST_F(WildcardLinks, AGroupedLinkIsRefused)
{
    int32_t v = 0;
    DTYPE out = descriptor(&v, 1, FMT_INT32);
    const int lid = _attachLink("/DEMO/DEMO/DEV1", "COUNTER", &out, nullptr, 1, 1000, counted, kModeDataChange, 3,
                                nullptr, -1);
    ASSERT_GT(lid, 0);
    linkEntry(lid)->mode.store(static_cast<uint16_t>(linkEntry(lid)->mode.load() | kModeGrouped));
    EXPECT_EQ(assignWildcardLink(lid), 99);
    EXPECT_EQ(assignWildcardLink(-4), 58);
    CloseLink(lid);
}

} // namespace
