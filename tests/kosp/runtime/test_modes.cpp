/*
 * Checks the conversions between keyword texts and numeric codes for array types, access modes and
 * transfer modes. Apart from the last test, each runs tables of inputs and expected results
 * through a loop. The two directions are not exact inverses: reading a text can add or drop bits,
 * and writing one leaves some bits out.
 */
#include "kosp/runtime/modes.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

TEST(Modes, ArrayTypes)
{
    // Where there is a dot, the text before the first one is ignored: double.channel is 16, but
    // X.DOUBLE.SPECTRUM is 32 + 4 = 36. DOUBLE alone gives 0, although BOOLEAN alone gives 8.
    const std::pair<const char*, int> cases[] = {
        {"CHANNEL", 16}, {"X.DOUBLE.SPECTRUM", 36}, {"DOUBLE", 0}, {"double.channel", 16},
        {"UNSTRUCTURED", 128}, {"STRUCTURED", 64}, {"xml", 1}, {"TEXT", 1}, {"trace", 32},
        {"WAVEFORM", 32}, {"blob", 128}, {"IMAGE", 128}, {"BOOLEAN", 8}, {"BOOLEAN.CHANNEL", 16},
        {"A.BOOLEAN.CHANNEL", 24}, {"SCALAR", 0}, {"nothing", 0}, {"", 0}, {nullptr, 0},
    };
    for (auto [text, type] : cases) EXPECT_EQ(getArrayType(text), type) << (text ? text : "(null)");
    EXPECT_EQ(GetArrayTypeFromString("CHANNEL"), 16);
    // Only the first 64 characters after the dot are looked at.
    const std::string far = "X." + std::string(64, ' ') + "CHANNEL";
    EXPECT_EQ(getArrayType(far.c_str()), 0);

    const std::pair<int, const char*> texts[] = {
        {1, "SCALAR"}, {2, "SINGLE"}, {4, "DOUBLE"}, {8, "BOOLEAN"}, {16, "CHANNEL"},
        {32, "SPECTRUM"}, {64, "STRUCTURED"}, {128, "UNSTRUCTURED"}, {36, "UNKNOWN"}, {0, "UNKNOWN"},
    };
    for (auto [type, text] : texts) EXPECT_STREQ(GetArrayTypeAsString(type), text) << type;
}

TEST(Modes, RowLength)
{
    // The number follows the second dot, and with an X the part behind it counts, so 10X20 gives
    // 20 and 7x gives 0. Results are narrowed to 16 bits: 70000 - 65536 = 4464.
    const std::pair<const char*, int> cases[] = {
        {"CHANNEL.DOUBLE.10X20", 20}, {"x.double.16", 16}, {"A.DOUBLE.", 0}, {"CHANNEL", 0},
        {"A.DOUBLE.abc", 0}, {".DOUBLE.7x", 0}, {".DOUBLE.70000", static_cast<short>(70000)}, {nullptr, 0},
    };
    for (auto [text, length] : cases) EXPECT_EQ(getArrayRowLength(text), length) << (text ? text : "(null)");
    EXPECT_EQ(GetArrayRowLengthFromString(".DOUBLE.4X5"), 5);
    // A number too long for any integer is read without overflow.
    (void)getArrayRowLength(".DOUBLE.99999999999999999999999999");
}

TEST(Modes, AccessModes)
{
    // Words can affect each other's bits: NETWORK alone is 0x200 + 1 because it brings READ, and
    // WRITE|STATIC is 0x80 + 1, without the WRITE bit 2.
    const std::pair<const char*, int> cases[] = {
        {"read|write", 3}, {"XREAD", 0x800}, {"XREAD|ASYNC", 0x1001}, {"WRITE|STATIC", 0x81},
        {"READ|XREAD", 0x801}, {"NETWORK", 0x201}, {"SYNC", 9}, {"CONNECT", 0x2000},
        {"FORCEOUTPUT", 0x101}, {"READ, NETWORK STATIC", 0x81}, {"nothing", 0}, {nullptr, 0},
    };
    for (auto [text, mode] : cases) EXPECT_EQ(mtoi(text), mode) << (text ? text : "(null)");
    // INDEPENDENT is bit 0x8000 and makes the result negative, hence the cast before comparing
    // with 0x8001.
    EXPECT_LT(mtoi("READ|INDEPENDENT"), 0);
    EXPECT_EQ(static_cast<uint16_t>(mtoi("READ|INDEPENDENT")), 0x8001);
    EXPECT_EQ(GetAccessMode("WRITE"), 2);
}

TEST(Modes, AccessTexts)
{
    const std::pair<int, const char*> cases[] = {
        {0, "NO"},
        {0x200, "READ|NETWORK"},
        {3, "READ|WRITE"},
        {0x201, "READ|NETWORK"},
        {0x1001, "READ|ASYNC"},
        {0x80, "READ|STATIC"},
        {0x100, "READ|FORCEOUTPUT"},
        {0x802, "XREAD|WRITE"},
        {8, "NO"},
        {0x2002, "WRITE|CONNECT"},
        {-32768, "WRITE|INDEPENDENT"},
        {-32767, "READ|INDEPENDENT"},
        {-1, "READ|XREAD|WRITE|CONNECT|NETWORK|ASYNC|STATIC|FORCEOUTPUT|INDEPENDENT"},
    };
    for (auto [mode, text] : cases) EXPECT_STREQ(itom(mode), text) << mode;
    EXPECT_STREQ(GetAccessAsString(0x8001), "READ|INDEPENDENT");
    // itom shows INDEPENDENT for the negative form, such as -32767 above, but not for positive
    // 0x8001.
    EXPECT_STREQ(itom(0x8001), "READ");
}

TEST(Modes, TransferModes)
{
    // The low three bits are one mode number, not flags: TIMER is 3. Flags are added above it, so
    // TIMER|GROUPED|WAIT is 3 + 0x1000 + 0x4000 = 0x5003.
    const std::pair<const char*, int> cases[] = {
        {"TIMER|CONNECT", 0x2003}, {"POLLING", 3}, {"read", 1}, {"SINGLE", 1}, {"REFRESH", 2},
        {"DATACHANGE|NODUPLICATES", 0x12}, {"REGISTER", 4}, {"RECEIVE|MCAST", 0x205}, {"EVENT|STREAM", 0x86},
        {"TIMER|GROUPED|WAIT", 0x5003}, {"SYNCGROUP", 0x100}, {"USEONERROR|SEEKPATTERN|MISSPATTERN", 0x460},
        {"nothing", 0}, {nullptr, 0},
    };
    for (auto [text, mode] : cases) EXPECT_EQ(getTransferMode(text), mode) << (text ? text : "(null)");
    EXPECT_EQ(static_cast<uint16_t>(GetTransferMode("TIMER|SYNCNOTIFY")), 0x8003);
    // Words beyond the first 511 characters are not seen.
    const std::string far = std::string(511, ' ') + "TIMER";
    EXPECT_EQ(getTransferMode(far.c_str()), 0);
}

TEST(Modes, TransferTexts)
{
    // CONNECT hides STREAM and STREAM hides NETWORK, so 0x2083 and 0x283 each lose a word. The
    // flags in 0x571 have no text, which leaves SINGLE.
    const std::pair<int, const char*> cases[] = {
        {0x2083, "TIMER|CONNECT"},
        {0x83, "TIMER|STREAM"},
        {0x283, "TIMER|STREAM"},
        {0x203, "TIMER|NETWORK"},
        {0, "CANCEL"},
        {7, "INVALID"},
        {0xD006, "EVENT|GROUPED|SYNCNOTIFY|WAIT"},
        {0x571, "SINGLE"},
    };
    for (auto [mode, text] : cases) EXPECT_STREQ(GetModeAsString(mode), text) << mode;
    // Indexed by mode number. The 0x2000 flag is set to show that it does not change the answer.
    const int active[8] = {0, 1, 1, 1, 0, 1, 1, 0};
    for (int m = 0; m < 8; ++m) EXPECT_EQ(isActiveTransferMode(m | 0x2000), active[m]) << m;
}

TEST(Modes, TextBuffersArePerThread)
{
    // Both pointers are taken before the thread runs and read after it, so a shared buffer would
    // show the other thread's texts.
    const char* mine = GetModeAsString(3);
    const char* access = itom(3);
    std::string other, other_access;
    std::thread t([&] {
        // Copied into strings here because the thread's own buffers end with it.
        other = GetModeAsString(6);
        other_access = itom(2);
    });
    t.join();
    EXPECT_STREQ(mine, "TIMER");
    EXPECT_STREQ(access, "READ|WRITE");
    EXPECT_EQ(other, "EVENT");
    EXPECT_EQ(other_access, "WRITE");
}

} // namespace
