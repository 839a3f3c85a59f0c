// The event buffer of the multi-channel interface: grouping by event
// number, hand-out of complete and superseded events, overflow.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data_messages.h"
#include "pyvarim/dmsg/event_buffer.h"

using namespace pyvarim;

namespace {

// An INT value of the event, as a receiver would file it.
void file(dmsg::event_buffer& buffer, const std::string& channel, std::uint64_t event, int number = 0)
{
    // The defaults already describe a single INT, so just the event number needs setting.
    test::header_fields h;
    h.event = event;
    test::packed m = test::v2_header(h);
    m.put(number);
    dmsg::dmsg_info info;
    auto value = dmsg::decode(test::buffer_of(m.bytes), &info);
    // A failed assertion leaves this helper only; the calling test runs on without the value.
    ASSERT_TRUE(value);
    // Ownership of the value passes to the buffer, and info carries the event number it is grouped
    // by. The info must therefore have been filled by decode first.
    buffer.call_back(channel, std::move(value), info);
}

// Channel names in the order the entry stores them, repeats included, so a test can check content
// and order in one comparison.
std::vector<std::string> channels_of(const dmsg::data_entry& entry)
{
    std::vector<std::string> names;
    for (const auto& v : entry.values)
        names.push_back(v.channel);
    return names;
}

TEST(EventBuffer, CompleteEventInArrivalOrder)
{
    dmsg::event_buffer buffer;
    // Room for eight events, more than the test files, so overflow plays no part here.
    buffer.reset(8, false);
    file(buffer, "C", 10, 3);
    file(buffer, "A", 10, 1);
    dmsg::data_entry entry;
    EXPECT_FALSE(buffer.take_oldest(3, &entry));  // the only event, incomplete
    file(buffer, "B", 10, 2);
    ASSERT_TRUE(buffer.take_oldest(3, &entry));
    EXPECT_EQ(entry.event, 10u);
    // The order is that of arrival, not of the names.
    EXPECT_EQ(channels_of(entry), (std::vector<std::string>{"C", "A", "B"}));
    EXPECT_EQ(entry.values[1].value->value().get_value<int>(), 1);
    // An event is handed out once: taking it removed it from the buffer.
    EXPECT_FALSE(buffer.take_oldest(3, &entry));
}

TEST(EventBuffer, IncompleteEventHandedOutOnceANewerStarts)
{
    dmsg::event_buffer buffer;
    buffer.reset(8, false);
    file(buffer, "A", 10);
    file(buffer, "B", 10);
    file(buffer, "A", 11);
    dmsg::data_entry entry;
    // Event 10 has two of three values, but event 11 has begun, so no more waiting is done for it.
    ASSERT_TRUE(buffer.take_oldest(3, &entry));
    EXPECT_EQ(entry.event, 10u);
    EXPECT_EQ(entry.values.size(), 2u);
    // Event 11 is now the newest and incomplete, so it is held back.
    EXPECT_FALSE(buffer.take_oldest(3, &entry));
    // A late value of an event already taken out starts it anew.
    file(buffer, "C", 10);
    ASSERT_TRUE(buffer.take_oldest(3, &entry));
    // Oldest means started first, not lowest number: the new entry for 10 was begun after 11, and
    // so it supersedes 11.
    EXPECT_EQ(entry.event, 11u);
}

TEST(EventBuffer, OverflowDropsOldestOrKeeps)
{
    for (const bool keep : {false, true}) {
        dmsg::event_buffer buffer;
        // Two places for three events. Without keep, event 1 gives way and 2 and 3 remain; with
        // keep, event 3 is turned away and 1 and 2 remain.
        buffer.reset(2, keep);
        for (std::uint64_t event : {1, 2, 3})
            file(buffer, "A", event);
        EXPECT_EQ(buffer.size(), 2u);
        dmsg::data_entry entry;
        // With one value asked for, each event is complete at once, so just the overflow rule
        // decides what comes out.
        ASSERT_TRUE(buffer.take_oldest(1, &entry));
        EXPECT_EQ(entry.event, keep ? 1u : 2u);
        ASSERT_TRUE(buffer.take_oldest(1, &entry));
        EXPECT_EQ(entry.event, keep ? 2u : 3u);
    }
}

TEST(EventBuffer, ValuesAreCountedAndCappedAtSixtyFour)
{
    dmsg::event_buffer buffer;
    buffer.reset(8, false);
    for (int i = 0; i < 70; ++i)
        file(buffer, "A", 5, i);
    dmsg::data_entry entry;
    // Seventy values of one channel fill a single event: values are counted, not distinct
    // channels.
    ASSERT_TRUE(buffer.take_oldest(64, &entry));
    ASSERT_EQ(entry.values.size(), 64u);
    // Numbers 0 to 63 were kept, so the later arrivals 64 to 69 are the ones dropped.
    EXPECT_EQ(entry.values.back().value->value().get_value<int>(), 63);
}

TEST(EventBuffer, ResetAndClearReleaseEverything)
{
    dmsg::event_buffer buffer;
    buffer.reset(4, false);
    file(buffer, "A", 1);
    file(buffer, "A", 2);
    buffer.clear();
    EXPECT_EQ(buffer.size(), 0u);
    file(buffer, "A", 3);
    buffer.reset(1, true);
    // A reset discards the stored events as well as setting a new size and overflow rule.
    EXPECT_EQ(buffer.size(), 0u);
    file(buffer, "A", 4);
    file(buffer, "A", 5);  // full, kept
    dmsg::data_entry entry;
    ASSERT_TRUE(buffer.take_oldest(1, &entry));
    // With one place and keep set, the stored event 4 outlasts the newcomer 5.
    EXPECT_EQ(entry.event, 4u);
}

}  // namespace
