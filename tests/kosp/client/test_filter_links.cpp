// Filters against the demo server: texts parsed into terms, one link per
// filter, and the condition kept on live values.
#include "kosp/client/filter_links.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "demo_client_fixture.h"
#include "kosp/client/exec_link.h"
#include "kosp/client/address_tables.h"
#include "kosp/client/link_table.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/thread_test_support.h"

using namespace kosp;
using kosp::test::cycleUntil;
using kosp::test::descriptor;
using kosp::test::kAnswerBoundMs;

namespace {

// Turns filter texts into entries of the global list fltrLnkLst and checks their terms, their
// links and their valid flag. The live tests write a set point with a synchronous call, then run
// the client cycle until the filter's link has delivered and valid has the expected state. The
// error test calls the link callback by hand instead, so that it can choose the code. The list
// outlives a test, and equal texts share one entry, so teardown flushes it before the base class
// tears down the client.
class FilterLinks : public test::DemoClientTest {
protected:
    void TearDown() override
    {
        flushFilterLinks();
        EXPECT_EQ(fltrLnkLst, nullptr);
        DemoClientTest::TearDown();
    }
    // An ASSERT that fails here ends only this helper; the calling test runs on.
    void setpoint(const char* device, double value)
    {
        DTYPE in = descriptor(&value, 1, FMT_DOUBLE);
        ASSERT_EQ(ExecLinkEx(device, "SETPOINT", nullptr, &in, 2, kAnswerBoundMs), 0);
    }
    // Cycles until the filter's link has delivered a value and the filter
    // holds as expected.
    bool settlesTo(FilterLink* f, bool holds)
    {
        return cycleUntil([&] {
            const ConTblEntry* e = linkEntry(f->linkId);
            // The notified check matters most when holds is false: a filter whose link has
            // delivered nothing yet could otherwise pass for one that was judged and found not to
            // hold.
            return e != nullptr && e->notified && e->linkStatus == 0 && (f->valid != 0) == holds;
        });
    }
};

struct Term {
    // Codes as the cases below pair them: 0 is == (or a single =), 1 is !=, 2 is <, 3 is >, 4 is
    // <=, 5 is >=.
    int comparator;
    const char* text;
};

TEST_F(FilterLinks, TextsBecomeFiltersWithTheirTerms)
{
    struct Case {
        const char* text;
        const char* device;
        std::vector<Term> terms;   // newest first
        int parameter;
        const char* comparison;
    };
    // A property after a slash ends up in brackets, and a term without an operator takes the one
    // before it: !=3||5 gives two terms with code 1. The &t=10 goes to parameter, which is -1
    // without it, and is cut from comparison. Blanks inside the condition stay in comparison but
    // not in the terms.
    const Case cases[] = {
        {"/DEMO/DEMO/DEV1/SETPOINT==3", "/DEMO/DEMO/DEV1[SETPOINT]", {{0, "3"}}, -1, "==3"},
        {"/DEMO/DEMO/DEV2[SETPOINT]==3||==5", "/DEMO/DEMO/DEV2[SETPOINT]", {{0, "5"}, {0, "3"}}, -1, "==3||==5"},
        {"/DEMO/DEMO/DEV3[SETPOINT]!=3||5", "/DEMO/DEMO/DEV3[SETPOINT]", {{1, "5"}, {1, "3"}}, -1, "!=3||5"},
        {"/DEMO/DEMO/DEV0[TEMPERATURE]>=20.5&t=10", "/DEMO/DEMO/DEV0[TEMPERATURE]", {{5, "20.5"}}, 10, ">=20.5"},
        {" /DEMO/DEMO/DEV1[COUNTER] < 2 && >1", "/DEMO/DEMO/DEV1[COUNTER]", {{3, "1"}, {2, "2"}}, -1,
         "< 2 && >1"},
        {"/DEMO/DEMO/DEV2[COUNTER]<=7&&=8", "/DEMO/DEMO/DEV2[COUNTER]", {{0, "8"}, {4, "7"}}, -1, "<=7&&=8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        FilterLink* f = getFilterLinkFromParsableString(c.text);
        ASSERT_NE(f, nullptr);
        EXPECT_STREQ(f->devName, c.device);
        EXPECT_EQ(f->parameter, c.parameter);
        EXPECT_STREQ(f->comparison, c.comparison);
        EXPECT_EQ(f->active, 1);
        EXPECT_GT(f->linkId, 0);
        size_t i = 0;
        for (const FilterComparison* t = f->comparisons; t != nullptr; t = t->next, ++i) {
            // Fatal, because the next lines index the expected terms; a list that is too short is
            // caught by the count after the loop.
            ASSERT_LT(i, c.terms.size());
            EXPECT_EQ(t->comparator, c.terms[i].comparator) << i;
            EXPECT_STREQ(t->text, c.terms[i].text) << i;
        }
        EXPECT_EQ(i, c.terms.size());
    }
    // The table's filter is still in the list, so this ask returns that same entry; its only term
    // carries the operand as a number too.
    EXPECT_DOUBLE_EQ(getFilterLinkFromParsableString("/DEMO/DEMO/DEV0[TEMPERATURE]>=20.5&t=10")->comparisons->value,
                     20.5);

    // Texts without an operator, or without a device-property, make nothing.
    for (const char* bad : {"/DEMO/DEMO/DEV1[SETPOINT] 3", "", "SETPOINT==3"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(getFilterLinkFromParsableString(bad), nullptr);
    }
    EXPECT_EQ(getFilterLinkFromParsableString(nullptr), nullptr);
}

TEST_F(FilterLinks, AskingTwiceSharesOneFilterAndOneLink)
{
    FilterLink* a = getFilterLinkFromParsableString("/DEMO/DEMO/DEV1[SETPOINT]==3||==5");
    ASSERT_NE(a, nullptr);
    const int links = nConnectionTableEntries.load();
    // Device and property match whatever their case. A second parse into the same entry would show
    // as four terms below instead of two.
    EXPECT_EQ(getFilterLinkFromParsableString("/demo/demo/dev1[setpoint]==3||==5"), a);
    EXPECT_EQ(nConnectionTableEntries.load(), links);
    int terms = 0;
    for (const FilterComparison* t = a->comparisons; t != nullptr; t = t->next) ++terms;
    EXPECT_EQ(terms, 2);

    // Each asker holds it: the first to let go leaves it, with its link,
    // to the other.
    rmvFilterLink(a);
    // Fatal, because the next line reads through the pointer. Two asks need two removals before
    // the entry goes.
    ASSERT_EQ(fltrLnkLst, a);
    EXPECT_STREQ(a->devName, "/DEMO/DEMO/DEV1[SETPOINT]");
    rmvFilterLink(a);
    EXPECT_EQ(fltrLnkLst, nullptr);
    FilterLink stranger{};
    rmvFilterLink(&stranger);   // not in the list: left alone
}

TEST_F(FilterLinks, FiltersHoldOrNotOnLiveValues)
{
    setpoint("/DEMO/DEMO/DEV1", 7);
    setpoint("/DEMO/DEMO/DEV2", 3);
    FilterLink* both = getFilterLinkFromParsableString("/DEMO/DEMO/DEV1[SETPOINT]>5&&<10");
    FilterLink* either = getFilterLinkFromParsableString("/DEMO/DEMO/DEV1[SETPOINT]<5||>10");
    FilterLink* equal = getFilterLinkFromParsableString("/DEMO/DEMO/DEV2[SETPOINT]==3");
    // The operand is text with blanks in it, so the comparison is made on the whole string, not on
    // a number.
    FilterLink* named = getFilterLinkFromParsableString("/DEMO/DEMO/DEV2[DEVNAME]==DEMO DEVICE 2");
    setpoint("/DEMO/DEMO/DEV3", 7);
    // With 7 both terms are true; valid must still be 1, not a count of 2.
    FilterLink* twice = getFilterLinkFromParsableString("/DEMO/DEMO/DEV3[SETPOINT]>5||<10");
    ASSERT_TRUE(both && either && equal && named && twice);
    EXPECT_TRUE(settlesTo(twice, true));
    EXPECT_EQ(twice->valid, 1);   // holds, however many of its terms are true
    EXPECT_TRUE(settlesTo(both, true));
    EXPECT_TRUE(settlesTo(either, false));
    EXPECT_TRUE(settlesTo(equal, true));
    EXPECT_TRUE(settlesTo(named, true));

    // 12 passes >5 but fails <10, so the && filter drops; it also passes >10, so the || filter now
    // holds.
    setpoint("/DEMO/DEMO/DEV1", 12);
    setpoint("/DEMO/DEMO/DEV2", 3.9);   // == compares as integers
    EXPECT_TRUE(settlesTo(both, false));
    EXPECT_TRUE(settlesTo(either, true));
    EXPECT_TRUE(settlesTo(equal, true));
    setpoint("/DEMO/DEMO/DEV2", 4);
    EXPECT_TRUE(settlesTo(equal, false));

    // An operand beyond 32 bits equals no 32-bit value, the lowest one
    // included (where a wrapped conversion would land).
    setpoint("/DEMO/DEMO/DEV2", -2147483648.0);
    FilterLink* huge = getFilterLinkFromParsableString("/DEMO/DEMO/DEV2[SETPOINT]==3e9");
    FilterLink* notHuge = getFilterLinkFromParsableString("/DEMO/DEMO/DEV2[SETPOINT]!=-3e9");
    ASSERT_TRUE(huge && notHuge);
    EXPECT_TRUE(settlesTo(huge, false));
    EXPECT_TRUE(settlesTo(notHuge, true));

    test::ConsoleCapture tty;
    dumpFilterLinks();
    const std::string listing = tty.take();
    EXPECT_NE(listing.find(" Current Filters (local alarms/histories)"), std::string::npos);
    // DEV1 is still at 12 here, hence not valid.
    EXPECT_NE(listing.find("/DEMO/DEMO/DEV1[SETPOINT] >5&&<10 : not valid"), std::string::npos) << listing;
    EXPECT_NE(listing.find("/DEMO/DEMO/DEV2[DEVNAME] ==DEMO DEVICE 2 : valid"), std::string::npos) << listing;
}

TEST_F(FilterLinks, ALinkErrorMakesTheFilterHoldUnlessTheServerIsLocal)
{
    setpoint("/DEMO/DEMO/DEV3", 1);
    FilterLink* f = getFilterLinkFromParsableString("/DEMO/DEMO/DEV3[SETPOINT]==5");
    ASSERT_NE(f, nullptr);
    // Starts from a delivered value that fails the condition (1 against 5), so the 1 seen after
    // the callback can only come from the error.
    ASSERT_TRUE(settlesTo(f, false));
    const ConTblEntry* e = linkEntry(f->linkId);
    ASSERT_GE(e->fecIndex, 0);
    // Bit 0x20 marks the server as one of this host; the test switches it by hand to reach both
    // branches with the same error code.
    FecTbl[e->fecIndex].addrFlags &= ~0x20;
    _cbFltrLnk(f->linkId, 45, f);
    EXPECT_EQ(f->valid, 1);   // alarms and histories go on while the condition is unknown
    f->valid = 1;
    _cbFltrLnk(f->linkId, 36, f);   // ignored
    EXPECT_EQ(f->valid, 1);
    FecTbl[e->fecIndex].addrFlags |= 0x20;
    _cbFltrLnk(f->linkId, 45, f);
    EXPECT_EQ(f->valid, 0);   // a server of this host is waited for
    FecTbl[e->fecIndex].addrFlags &= ~0x20;
}

TEST_F(FilterLinks, FlushLeavesNoFilterAndAnEmptyListing)
{
    ASSERT_NE(getFilterLinkFromParsableString("/DEMO/DEMO/DEV1[SETPOINT]==1"), nullptr);
    // Removes the entry although its asker never let go of it.
    flushFilterLinks();
    EXPECT_EQ(fltrLnkLst, nullptr);
    test::ConsoleCapture tty;
    dumpFilterLinks();
    EXPECT_NE(tty.take().find("  no active filters assigned"), std::string::npos);
}

} // namespace
