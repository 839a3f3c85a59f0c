/*
 * Checks how texts move between fixed-width fields, text pointers and plain character buffers,
 * each described by a DTYPE. The Get functions read from the descriptor into the caller's buffer,
 * and the Put functions write the caller's values into the descriptor's data. The start index
 * follows the caller's side: it selects the first target element in Get and the first source
 * element in Put, while mapStringArrays() applies it to the source. Results that need a terminated
 * copy point into a work area that belongs to the calling thread.
 */
#include "kosp/runtime/string_convert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kosp/runtime/convert.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/runtime_reset.h"

using namespace kosp;

namespace {

// The descriptor borrows data, so the array must outlive it. count is in elements, which for
// FMT_CHAR means characters; the remaining fields stay zero.
DTYPE desc(int format, int count, void* data)
{
    DTYPE d{};
    d.format = static_cast<int16_t>(format);
    d.elementCount = count;
    d.data = data;
    return d;
}

class StringConvert : public ::testing::Test {
protected:
    // Resetting before the test as well as after it also removes state left by tests that do not
    // use this fixture.
    void SetUp() override { ASSERT_EQ(kosp_runtime_reset(), 0); }
    void TearDown() override { kosp_runtime_reset(); }
};

} // namespace

TEST_F(StringConvert, FixedTextsMoveBetweenFields)
{
    char name[16] = "ABC";
    DTYPE d = desc(FMT_NAME16, 1, name);
    uint8_t ustring[96];
    // The fill value proves that the whole 96-byte element is written: 16 zero bytes, the text at
    // byte 16, then zeros up to the end.
    std::memset(ustring, 0xEE, sizeof ustring);
    ASSERT_EQ(GetValuesAsStringEx(&d, ustring, FMT_USTRING, 1, 0), 0);
    uint8_t expect[96] = {};
    std::memcpy(expect + 16, "ABC", 3);
    EXPECT_EQ(std::memcmp(ustring, expect, 96), 0);

    // A full NAME64 cut to 16 characters, not terminated.
    char long_name[64];
    std::memset(long_name, 'x', sizeof long_name);
    DTYPE dl = desc(FMT_NAME64, 1, long_name);
    char short_name[17];
    // The 17th byte is a guard: it must still be '#', which shows that no terminator is written
    // past the 16-byte field.
    std::memset(short_name, '#', sizeof short_name);
    ASSERT_EQ(GetValuesAsStringEx(&dl, short_name, FMT_NAME16, 1, 0), 0);
    EXPECT_EQ(std::string(short_name, 16), std::string(16, 'x'));
    EXPECT_EQ(short_name[16], '#');

    // A char text into element 1 of three NAME8 elements.
    char pump[] = "PUMP";
    DTYPE dc = desc(FMT_CHAR, 4, pump);
    char names[3][8];
    std::memset(names, '-', sizeof names);
    ASSERT_EQ(GetValuesAsStringEx(&dc, names, FMT_NAME8, 3, 1), 0);
    EXPECT_EQ(std::string(names[0], 8), std::string(8, '-'));
    EXPECT_STREQ(names[1], "PUMP");
    EXPECT_EQ(std::string(names[2], 8), std::string(8, '-'));

    // UNAME texts sit at byte 16 and hold 16 characters.
    uint8_t uname[32] = {};
    std::memcpy(uname + 16, "DEVICE", 6);
    DTYPE du = desc(FMT_UNAME, 1, uname);
    char out[100];
    std::memset(out, 'z', sizeof out);
    ASSERT_EQ(GetValuesAsStringEx(&du, out, FMT_CHAR, 100, 0), 0);
    EXPECT_STREQ(out, "DEVICE");

    // Text and numbers do not convert into each other here: either direction returns 2.
    EXPECT_EQ(GetValuesAsStringEx(&d, out, FMT_DOUBLE, 1, 0), 2);
    DTYPE dd = desc(FMT_DOUBLE, 1, out);
    EXPECT_EQ(GetValuesAsStringEx(&dd, out, FMT_NAME16, 1, 0), 2);
    // 23 reports an element range that does not fit: start 3 is past the last of three elements,
    // and a count of 0 leaves no element to write. A null descriptor gives 20.
    EXPECT_EQ(GetValuesAsStringEx(&d, names, FMT_NAME8, 3, 3), 23);
    EXPECT_EQ(GetValuesAsStringEx(&d, names, FMT_NAME8, 0, 0), 23);
    EXPECT_EQ(GetValuesAsStringEx(nullptr, names, FMT_NAME8, 3, 0), 20);
}

TEST_F(StringConvert, InPlaceWideningKeepsEveryText)
{
    // Source and target share this buffer. Writing element 0 as 32 bytes covers bytes 0 to 31,
    // where "TWO" still sits at 16, so a plain front-to-back copy would lose it. Going from the
    // last element to the first, or through a separate copy, keeps all three.
    char buffer[3 * 32] = {};
    std::memcpy(buffer, "ONE", 3);
    std::memcpy(buffer + 16, "TWO", 3);
    std::memcpy(buffer + 32, "THREE", 5);
    DTYPE d = desc(FMT_NAME16, 3, buffer);
    ASSERT_EQ(GetValuesAsStringEx(&d, buffer, FMT_NAME32, 3, 0), 0);
    EXPECT_STREQ(buffer, "ONE");
    EXPECT_STREQ(buffer + 32, "TWO");
    EXPECT_STREQ(buffer + 64, "THREE");
}

TEST_F(StringConvert, PointersIntoTheSourceOrTheWorkArea)
{
    char full[2][16];
    // Full fields have no terminator, so a pointer straight into them would run on into the next
    // bytes. The mapping has to supply terminated copies, and the address check confirms that they
    // lie outside the source.
    std::memset(full, 'F', sizeof full);
    char* ptr[2] = {};
    DTYPE target = desc(FMT_STRING, 2, ptr);
    DTYPE source = desc(FMT_NAME16, 2, full);
    ASSERT_EQ(mapStringArrays(&target, &source, 2, 0), 0);
    for (char* p : ptr) {
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(std::string(p), std::string(16, 'F'));
        EXPECT_FALSE(p >= &full[0][0] && p < &full[0][0] + sizeof full);
    }

    // These texts are shorter than their fields and so already terminated. The pointers lead
    // directly into names and are valid only as long as that array is.
    char names[2][16] = {"ALPHA", "BETA"};
    ASSERT_EQ(PutValuesFromString(&target, names, FMT_NAME16, 2, 0), 0);
    EXPECT_EQ(ptr[0], names[0]);
    EXPECT_EQ(ptr[1], names[1]);

    // From element start on.
    ptr[0] = ptr[1] = nullptr;
    // Starting at source element 1 leaves one text, so only ptr[0] is set. Start 2 is past the end
    // and returns 23.
    ASSERT_EQ(PutValuesFromString(&target, names, FMT_NAME16, 2, 1), 0);
    EXPECT_EQ(ptr[0], names[1]);
    EXPECT_EQ(ptr[1], nullptr);
    EXPECT_EQ(PutValuesFromString(&target, names, FMT_NAME16, 2, 2), 23);

    // Pointers to fixed texts, and pointers copied.
    const char* texts[] = {"first", "a text longer than sixteen", nullptr};
    DTYPE strings = desc(FMT_STRING, 3, texts);
    char fixed[3][16];
    std::memset(fixed, '#', sizeof fixed);
    DTYPE fixed_d = desc(FMT_NAME16, 3, fixed);
    // The third argument selects the direction: 1 goes from pointers to fixed fields, 2 from fixed
    // fields to pointers, and 3 copies the pointers themselves. A null pointer becomes a field of
    // zeros, and a long text is cut at 16 characters.
    ASSERT_EQ(mapStringArrays(&fixed_d, &strings, 1, 0), 0);
    EXPECT_STREQ(fixed[0], "first");
    EXPECT_EQ(std::string(fixed[1], 16), "a text longer th");
    EXPECT_EQ(std::string(fixed[2], 16), std::string(16, '\0'));
    const char* copies[2] = {};
    DTYPE copies_d = desc(FMT_KEYVALUE, 2, copies);
    ASSERT_EQ(mapStringArrays(&copies_d, &strings, 3, 1), 0);
    EXPECT_EQ(copies[0], texts[1]);
    EXPECT_EQ(copies[1], nullptr);
    // An unknown direction is refused with 2, as is a source whose format does not match the
    // direction.
    EXPECT_EQ(mapStringArrays(&copies_d, &strings, 4, 0), 2);
    EXPECT_EQ(mapStringArrays(&fixed_d, &fixed_d, 1, 0), 2); // fixed texts are no pointers
}

TEST_F(StringConvert, AWorkAreaTooSmallEndsTheMapping)
{
    // Set before the thread starts, whose work area holds no earlier texts. Three copies would
    // need 51 bytes, so the third pointer stays null, yet the call still returns 0.
    tmpWorkAreaSize = 40; // room for two copies of 17 bytes
    std::thread([] {
        char full[3][16];
        std::memset(full, 'Q', sizeof full);
        char* ptr[3] = {nullptr, nullptr, nullptr};
        DTYPE target = desc(FMT_STRING, 3, ptr);
        DTYPE source = desc(FMT_NAME16, 3, full);
        EXPECT_EQ(mapStringArrays(&target, &source, 2, 0), 0);
        EXPECT_NE(ptr[0], nullptr);
        EXPECT_NE(ptr[1], nullptr);
        EXPECT_EQ(ptr[2], nullptr);
    }).join();
}

TEST_F(StringConvert, ThreadsKeepTheirOwnWorkAreaTexts)
{
    // Each thread fills its fields with its own letter, so a text overwritten by the other thread
    // shows up as the wrong letter. The many rounds make the two overlap.
    auto convert = [](char letter, std::string* seen) {
        char full[4][16];
        std::memset(full, letter, sizeof full);
        DTYPE source = desc(FMT_NAME16, 4, full);
        for (int round = 0; round < 2000; ++round) {
            char* ptr[4] = {};
            DTYPE target = desc(FMT_STRING, 4, ptr);
            if (mapStringArrays(&target, &source, 2, 0) != 0) return;
            for (char* p : ptr)
                if (p == nullptr || std::string(p) != std::string(16, letter)) {
                    *seen = p == nullptr ? "(none)" : p;
                    return;
                }
        }
    };
    // Each thread writes to its own string, and both are read only after the joins, so no lock is
    // needed.
    std::string a_seen;
    std::string b_seen;
    std::thread a(convert, 'A', &a_seen);
    std::thread b(convert, 'B', &b_seen);
    a.join();
    b.join();
    EXPECT_EQ(a_seen, "");
    EXPECT_EQ(b_seen, "");
}

TEST_F(StringConvert, AnyHandsTextFormatsOver)
{
    char names[2][16] = {"X1", "Y2"};
    DTYPE d = desc(FMT_NAME16, 2, names);
    char* ptr[3] = {};
    // Start 1 skips the first target slot, so the two names land in slots 1 and 2, as pointers
    // into names and not as copies.
    ASSERT_EQ(GetValuesAsAny(&d, ptr, FMT_STRING, 8, 3, 1), 0);
    EXPECT_EQ(ptr[0], nullptr);
    EXPECT_EQ(ptr[1], names[0]);
    EXPECT_EQ(ptr[2], names[1]);

    char wide[2][32];
    std::memset(wide, '-', sizeof wide);
    DTYPE dw = desc(FMT_NAME32, 2, wide);
    ASSERT_EQ(PutValuesFromAny(&dw, names, FMT_NAME16, 1, 16, 2, 0), 0);
    EXPECT_STREQ(wide[0], "X1");
    EXPECT_STREQ(wide[1], "Y2");
}

// Text pointers spaced by a stride: each slot holds a pointer, the bytes
// between them are none (read as one packed array they would be followed).
TEST(StringConvertStride, TextPointersInSlotsAreReadOneByOne)
{
    const char* texts[] = {"alpha", "beta"};
    std::vector<uint8_t> slots(32, 0xAB);
    // The pointers go to bytes 0 and 16. memcpy stores them without treating the byte buffer as an
    // array of pointers.
    for (int i = 0; i < 2; ++i) std::memcpy(&slots[static_cast<size_t>(i) * 16], &texts[i], sizeof texts[i]);
    char names[2][16];
    std::memset(names, '-', sizeof names);
    DTYPE d = desc(FMT_NAME16, 2, names);
    // The step of 16 tells the conversion where the next pointer begins. It reads both pointers
    // and copies their texts into the fixed fields.
    ASSERT_EQ(PutValuesFromAny(&d, slots.data(), FMT_STRING, 0, 16, 2, 0), 0);
    EXPECT_STREQ(names[0], "alpha");
    EXPECT_STREQ(names[1], "beta");
}
