/*
 * Checks the runtime's in-memory message table: msglog adds a formatted message, and GetMsgTable,
 * GetMessageList and dumpMsgTableToFile read the table back as entries, as text and as a file.
 * Entries stay between the steps of a test, so later counts include earlier messages. They come
 * out newest first, and a message equal to the newest entry raises its count instead of taking a
 * slot.
 */
#include "kosp/runtime/messages.h"
#include "kosp/runtime/runtime_reset.h"
#include "kosp/runtime/runtime_support.h"
#include "kosp/runtime/settings.h"

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kosp::test::fileExists;
using kosp::test::readFile;

using MessagesTest = kosp::test::RuntimeTest;

// The count goes in as capacity and comes back as the number of entries written. The buffer is new
// each time because GetMsgTable skips entries that a reused buffer already holds.
std::vector<MsgTblEntry> table()
{
    std::vector<MsgTblEntry> entries(kMsgTblSize);
    int count = kMsgTblSize;
    EXPECT_EQ(GetMsgTable(entries.data(), &count), 0);
    entries.resize(static_cast<size_t>(count));
    return entries;
}

TEST_F(MessagesTest, EmptyTable)
{
    EXPECT_TRUE(table().empty());
    char list[300] = "junk";
    ASSERT_EQ(GetMessageList(list, sizeof list), 0);
    EXPECT_STREQ(list, "");
    // A size of 255 is refused with 20 even for an empty table, while 300 is accepted above.
    EXPECT_EQ(GetMessageList(list, 255), 20);
    EXPECT_EQ(GetMessageList(nullptr, 300), 20);
    MsgTblEntry one;
    int count = 0;
    EXPECT_EQ(GetMsgTable(&one, &count), 20);
    EXPECT_EQ(GetMsgTable(&one, nullptr), 20);

    // Outside a server no file is made; in one, the header only.
    EXPECT_EQ(dumpMsgTableToFile(), 0);
    EXPECT_FALSE(fileExists(path("messages.log")));
    SetRunAsServer();
    EXPECT_EQ(dumpMsgTableToFile(), 0);
    EXPECT_EQ(readFile(path("messages.log")),
              "System Messages: last 500 message table entries (recent at top)\n");
}

TEST_F(MessagesTest, RepeatsAreCounted)
{
    EXPECT_EQ(msglog(0, "session %s", "opened"), 0);
    msglog(0, "session opened");
    auto t = table();
    ASSERT_EQ(t.size(), 1u);
    const std::string first = t[0].text;
    // rfind at position 0 is a prefix test. The last 8 characters are a time, which must stay the
    // same while the count goes from 2 to 3.
    ASSERT_EQ(first.rfind("session opened -#   2 times since ", 0), 0u) << first;
    const std::string since = first.substr(first.size() - 8);
    EXPECT_EQ(since.size(), 8u);
    EXPECT_EQ(since[2], ':');

    msglog(0, "session opened");
    t = table();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(std::string(t[0].text), "session opened -#   3 times since " + since);

    msglog(5, "something else");
    t = table();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_STREQ(t[0].text, "something else");
    EXPECT_EQ(t[0].code, 5);
    EXPECT_EQ(std::string(t[1].text), "session opened -#   3 times since " + since);

    // A long repeated text is cut so that the count fits.
    const std::string longText(200, 'L');
    msglog(0, "%s", longText.c_str());
    msglog(0, "%s", longText.c_str());
    t = table();
    ASSERT_EQ(t.size(), 3u);
    // The suffix takes 20 characters plus 8 for the time, so 99 of the 200 letters remain.
    EXPECT_EQ(std::strlen(t[0].text), 127u);
    EXPECT_NE(std::string(t[0].text).find(" -#   2 times since "), std::string::npos);
}

// A message entered again is counted on its entry however long it is, and a
// message is the text its arguments give at each call: the same format with
// other values, or a changed text at the same address, is a new entry.
TEST_F(MessagesTest, RepeatsOfLongAndChangingMessages)
{
    const std::string longText(120, 'L');
    // Each text is 11 + 120 + 12 = 143 characters, more than the 127 stored, so comparing the full
    // text with the stored one would give five entries.
    for (int i = 0; i < 5; ++i) msglog(0, "AttachLink %s (linkId: %d)", longText.c_str(), 7);
    auto t = table();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(std::strlen(t[0].text), 127u);
    EXPECT_NE(std::string(t[0].text).find(" -#   5 times since "), std::string::npos) << t[0].text;

    // The same array is passed in every step, so comparing argument addresses would wrongly merge
    // alpha with beta.
    char name[16] = "alpha";
    struct Step {
        const char* name;   // written into the argument before the call
        int number;
        double value;
        size_t entries;     // in the table after the call
        const char* newest;
    };
    const Step steps[] = {
        {"alpha", 1, 0.5, 2, "link alpha 1 0.50"},
        {"beta", 1, 0.5, 3, "link beta 1 0.50"},
        {"beta", 2, 0.5, 4, "link beta 2 0.50"},
        {"beta", 2, 0.25, 5, "link beta 2 0.25"},
        {"beta", 2, 0.25, 5, "link beta 2 0.25 -#   2 times since "},
        {"alpha", 1, 0.5, 6, "link alpha 1 0.50"},
    };
    // The fifth step repeats the fourth and is counted on it. The last repeats the first, but
    // other messages came between, so it gets its own entry.
    for (const Step& s : steps) {
        std::strcpy(name, s.name);
        msglog(0, "link %s %d %.2f", name, s.number, s.value);
        t = table();
        ASSERT_EQ(t.size(), s.entries) << s.newest;
        EXPECT_EQ(std::string(t[0].text).rfind(s.newest, 0), 0u) << t[0].text;
    }
}

TEST_F(MessagesTest, RingOfFiveHundred)
{
    // All texts differ, so nothing merges, and the 501st message pushes out message 0.
    for (int i = 0; i < 501; ++i) msglog(0, "message %d", i);
    const auto t = table();
    ASSERT_EQ(t.size(), 500u);
    EXPECT_STREQ(t.front().text, "message 500");
    EXPECT_STREQ(t.back().text, "message 1");

    std::vector<char> list(500 * 200);
    ASSERT_EQ(GetMessageList(list.data(), static_cast<int>(list.size())), 0);
    std::istringstream in(list.data());
    int lines = 0;
    for (std::string l; std::getline(in, l);) ++lines;
    EXPECT_EQ(lines, 500);

    // The listing stops after the line that passes size - 256.
    char small[1000];
    ASSERT_EQ(GetMessageList(small, sizeof small), 0);
    const size_t len = std::strlen(small);
    EXPECT_GT(len, 744u);
    // Without the final newline, rfind finds the end of the line before the last. The listing up
    // to there must fit in 1000 - 256 = 744, so only the last line may cross that mark.
    const std::string withoutLast(small, len - 1);
    EXPECT_LE(withoutLast.substr(0, withoutLast.rfind('\n') + 1).size(), 744u);
    EXPECT_NE(std::string(small).find(" [INFO] message 500\n"), std::string::npos);
}

TEST_F(MessagesTest, CallerReceivesOnlyNewEntries)
{
    msglog(0, "a");
    msglog(3, "b");
    std::vector<MsgTblEntry> mine(10);
    std::memset(mine.data(), 0, mine.size() * sizeof(MsgTblEntry));
    int count = 10;
    ASSERT_EQ(GetMsgTable(mine.data(), &count), 0);
    EXPECT_EQ(count, 2);
    // The count now holds 2, so the capacity is set again. Passing the filled buffer back yields
    // nothing new, while the fresh one below gets both entries again.
    count = 10;
    ASSERT_EQ(GetMsgTable(mine.data(), &count), 0);
    EXPECT_EQ(count, 0);

    count = 1000;
    std::vector<MsgTblEntry> big(1000);
    ASSERT_EQ(GetMsgTable(big.data(), &count), 0);
    EXPECT_EQ(count, 2);
}

TEST_F(MessagesTest, DumpToMessagesLog)
{
    SetRunAsServer();
    // A peer's name with a line of its own in it stays inside its entry.
    msglog(0, "retrying (EQM)/DEV[%s] by peer", "P\n17.12.26 00:00:00.000 CET [normal] FORGED\xff");
    msglog(0, "normal entry");
    msglog(93, "timed out");
    ASSERT_EQ(dumpMsgTableToFile(), 0);
    const std::string log = readFile(path("messages.log"));
    std::istringstream in(log);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // One header and three entries: the newline in the peer's name becomes a question mark, as
    // does the byte 0xff, and adds no line.
    ASSERT_EQ(lines.size(), 4u) << log;
    EXPECT_NE(lines[1].find(" CET [operation timeout] timed out"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(" CET [normal] normal entry"), std::string::npos) << lines[2];
    EXPECT_NE(lines[3].find(" CET [normal] retrying (EQM)/DEV[P?17.12.26 00:00:00.000 CET [normal] FORGED?] by peer"),
              std::string::npos)
        << lines[3];
}

TEST_F(MessagesTest, ClearAndReset)
{
    msglog(0, "x");
    ASSERT_EQ(ClearMsgTable(), 0);
    EXPECT_TRUE(table().empty());
    // The table is empty after the clear, so the reset needs a new message to remove.
    msglog(0, "y");
    ASSERT_EQ(kosp_runtime_reset(), 0);
    EXPECT_TRUE(table().empty());
}

} // namespace
