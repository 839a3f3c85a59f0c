/*
 * Tests how error codes become texts. Built-in codes have a short and a long text in erlst and
 * errLongMsg, and further codes are added at run time with RegisterErrorCode and dropped by
 * freeErrorTable or a runtime reset. GetErrorText chooses between the short and the long text by
 * the length the caller offers, and GetErrorTextZ does the same with room for a terminator. Texts
 * built for unknown codes live in a buffer of the calling thread.
 */
#include "kosp/runtime/errors.h"
#include "kosp/runtime/runtime_reset.h"
#include "kosp/runtime/runtime_support.h"

#include <cstring>
#include <string>
#include <thread>

namespace {

using ErrorsTest = kosp::test::RuntimeTest;

TEST_F(ErrorsTest, SystemCodesAndTheirTexts)
{
    EXPECT_EQ(GetErrorListSize(), 186);
    EXPECT_EQ(GetLogLevelListSize(), 4);
    struct Case { int cc; const char* text; };
    // Only the low 12 bits choose the text: 93 | 0x4000 reads as 93, and 0x1000 | 300 as 300.
    // Codes from 186 up have no built-in text and are shown as a number.
    const Case cases[] = {
        {0, "success"}, {185, "tcp access required"}, {93, "operation timeout"},
        {93 | 0x4000, "operation timeout"}, {93 | 0x1000 | 0x8000, "operation timeout"},
        {186, "Error 186"}, {4095, "Error 4095"}, {0x1000 | 300, "Error 300"},
    };
    for (const auto& c : cases) EXPECT_STREQ(cc2str(c.cc), c.text) << c.cc;
    EXPECT_STREQ(cc2longString(0), "the call completed successfully");
    EXPECT_STREQ(cc2longString(85), "a semahpre or mutex could not be obtained within the requested time");
    EXPECT_STREQ(cc2longString(-1), "Error -1 (not a system error code)");
    EXPECT_STREQ(cc2longString(186), "Error 186 (not a system error code)");
    // The long form does not strip the upper bits, so 93 | 0x4000 is taken as 16477 and is
    // unknown.
    EXPECT_STREQ(cc2longString(93 | 0x4000), "Error 16477 (not a system error code)");
    for (int cc = 0; cc < numErr; ++cc) {
        EXPECT_GT(std::strlen(erlst[cc]), 0u) << cc;
        EXPECT_GT(std::strlen(errLongMsg[cc]), 0u) << cc;
    }
}

TEST_F(ErrorsTest, LogLevels)
{
    EXPECT_STREQ(logLevel2str(0), "INFO");
    EXPECT_STREQ(logLevel2str(1), "WARN");
    EXPECT_STREQ(logLevel2str(2), "ERROR");
    EXPECT_STREQ(logLevel2str(3), "FATAL");
    EXPECT_STREQ(logLevel2str(4), "UNKNOWN");
    EXPECT_STREQ(logLevel2str(-1), "UNKNOWN");
}

TEST_F(ErrorsTest, GetErrorTextCopiesAtMostLengthBytes)
{
    // A text shorter than the length comes terminated; one of the length
    // or longer fills it without a terminator, and nothing beyond it is
    // written.
    struct Case { int cc; int length; std::string bytes; };
    const std::string longText = errLongMsg[93];
    ASSERT_GT(longText.size(), 64u);
    // Lengths up to 32 select the short text, the longer ones here the long text. "operation
    // timeout" has 17 characters, so a length of 17 takes all of it and leaves no room for a
    // terminator.
    const Case cases[] = {
        {93, 32, std::string("operation timeout") + '\0'},
        {93, 17, "operation timeout"},
        {93, 8, "operatio"},
        {93, 64, longText.substr(0, 64)},
        {93, 200, longText + '\0'},
        {600, 64, std::string("Error 600 : unknown") + '\0'},
        {600, 8, "Error 60"},
    };
    for (const Case& c : cases) {
        char buffer[256];
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(GetErrorText(c.cc, buffer, c.length), buffer);
        EXPECT_EQ(std::string(buffer, c.bytes.size()), c.bytes) << c.cc << " " << c.length;
        // The first byte past the length must still hold the fill character.
        EXPECT_EQ(buffer[c.length], 'x') << c.cc << " " << c.length;
    }
    // Without a buffer the text itself is returned, which works only for a code that has one; 600
    // is not registered here.
    EXPECT_EQ(GetErrorText(600, nullptr, 32), nullptr);
    EXPECT_STREQ(GetErrorText(36, nullptr, 32), "illegal property");
}

TEST_F(ErrorsTest, GetErrorTextZTerminatesWithinTheBuffer)
{
    // The buffer's size counts the terminator: 33 bytes give the short text
    // that 32 characters give.
    char buffer[64];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(GetErrorTextZ(105, buffer, 33), buffer);
    EXPECT_STREQ(buffer, "access denied");
    // Seven bytes hold six characters and the terminator, so "access denied" becomes "access" and
    // "Error 600" keeps its trailing blank.
    char small[7];
    GetErrorTextZ(105, small, sizeof small);
    EXPECT_STREQ(small, "access");
    GetErrorTextZ(93, buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer), std::string(errLongMsg[93]).substr(0, 63));
    GetErrorTextZ(600, small, sizeof small);
    EXPECT_STREQ(small, "Error ");
    // Without a buffer the result is null even for a known code, unlike GetErrorText.
    EXPECT_EQ(GetErrorTextZ(93, nullptr, 8), nullptr);
}

TEST_F(ErrorsTest, TimeoutAndCoerciveCodes)
{
    // The range runs past 4095, so codes with a bit above the low 12 are covered as well.
    for (int cc = -1; cc < 4200; ++cc) {
        const bool timeout = cc == 45 || cc == 46 || cc == 93 || cc == 97 || cc == 98;
        EXPECT_EQ(isTimeout(cc), timeout ? 1 : 0) << cc;
    }
    EXPECT_EQ(isTimeout(93 | 0x4000), 0);
    const int coercive[] = {52, 121, 140, 146, 157, 167, 171, 179, 180, 185};
    // Counting over all 12-bit codes proves that the ten listed are the only ones; checking the
    // list alone would miss an extra one.
    int count = 0;
    for (int cc = 0; cc < 4096; ++cc) count += isCoerciveStatus(cc);
    EXPECT_EQ(count, 10);
    for (int cc : coercive) EXPECT_EQ(isCoerciveStatus(cc), 1) << cc;
}

TEST_F(ErrorsTest, RegisteredCodesBeforeAndAfterTheIndex)
{
    // A refused code adds nothing, as the count of 12 after the loop confirms.
    EXPECT_EQ(RegisterErrorCode(511, "low", "too low"), 112);
    char buffer[128];
    // Twelve codes carry the table past the tenth, where the lookup changes. Each round checks all
    // earlier codes again, so one lost in the change would be noticed.
    for (int i = 0; i < 12; ++i) {
        const int code = 600 + i;
        const std::string s = "short " + std::to_string(code);
        const std::string l = "long text of " + std::to_string(code);
        ASSERT_EQ(RegisterErrorCode(code, s.c_str(), l.c_str()), 0);
        // Every code registered so far is found, whether by the list (up to
        // nine) or by the index (from the tenth on).
        for (int j = 0; j <= i; ++j) {
            const int c = 600 + j;
            EXPECT_STREQ(GetErrorText(c, buffer, 32), ("short " + std::to_string(c)).c_str()) << i;
            EXPECT_STREQ(GetErrorText(c, buffer, 128), ("long text of " + std::to_string(c)).c_str()) << i;
        }
    }
    EXPECT_EQ(GetNumberOfRegisteredErrors(), 12);
    EXPECT_EQ(GetErrorText(650, nullptr, 32), nullptr);

    // Texts are cut to their fields.
    const std::string longShort(40, 's');
    const std::string longLong(200, 'l');
    ASSERT_EQ(RegisterErrorCode(700, longShort.c_str(), longLong.c_str()), 0);
    // Null texts are accepted and stored as empty ones.
    ASSERT_EQ(RegisterErrorCode(701, nullptr, nullptr), 0);
    // The fields keep 31 and 127 characters of the 40 and 200 given.
    EXPECT_EQ(std::string(getErrTblItem(700)->shortText), longShort.substr(0, 31));
    EXPECT_EQ(std::string(getErrTblItem(700)->longText), longLong.substr(0, 127));
    EXPECT_STREQ(GetErrorText(701, buffer, 32), "");

    // A code above 4095 is registered but never found by its full value.
    ASSERT_EQ(RegisterErrorCode(4096 + 620, "high", "high"), 0);
    EXPECT_EQ(GetErrorText(4096 + 620, nullptr, 32), nullptr);

    freeErrorTable();
    EXPECT_EQ(GetNumberOfRegisteredErrors(), 0);
    EXPECT_EQ(getErrTblItem(600), nullptr);
    EXPECT_EQ(GetErrorText(605, nullptr, 32), nullptr);
    // A code registered after the table was freed must be found again, so the release has to leave
    // the table ready for use.
    ASSERT_EQ(RegisterErrorCode(605, "again", "again long"), 0);
    EXPECT_STREQ(GetErrorText(605, nullptr, 32), "again");
}

TEST_F(ErrorsTest, TextBuffersBelongToTheirThread)
{
    // The pointer is kept and read only after the other thread's call. With one shared buffer it
    // would then show "Error 301".
    const char* mine = cc2str(300);
    std::string other;
    // The text is copied into a string inside the thread, because that thread's buffer does not
    // outlive it.
    std::thread([&] { other = cc2str(301); }).join();
    EXPECT_STREQ(mine, "Error 300");
    EXPECT_EQ(other, "Error 301");
}

TEST_F(ErrorsTest, ResetEmptiesTheRegisteredCodes)
{
    ASSERT_EQ(RegisterErrorCode(900, "x", "y"), 0);
    // The reset of the whole runtime must take the error table with it, or codes would leak from
    // one test into the next.
    ASSERT_EQ(kosp_runtime_reset(), 0);
    EXPECT_EQ(getErrTblItem(900), nullptr);
}

} // namespace
