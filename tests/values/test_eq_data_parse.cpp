// Filling an EqData from text input: scalars, records, texts, plain arrays
// and element 0 of A_USTR and A_XYZS.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <ostream>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "eq_data_support.h"
#include "varim/values/eq_data.h"

using varim::EqData;

namespace {

// Text forms of records with times are compared in a fixed zone.
testing::Environment* const time_zone [[maybe_unused]] = testing::AddGlobalTestEnvironment(new FixedTimeZone);

using Build = std::function<void(EqData&)>;

std::string text_of(const EqData& v)
{
    return v.get_string();
}

// Reads each element through get_long, so one helper serves integer and bool arrays alike; bool
// elements come back as 0 or 1.
std::vector<long long> elements(const EqData& v)
{
    std::vector<long long> out;
    for (int i = 0; i < v.length(); ++i)
        out.push_back(v.get_long(i));
    return out;
}

// ---------------------------------------------------------------- scalars

TEST(EqDataParse, ScalarsAndRecords)
{
    // One row is one read into a value that already holds something. The build step fixes the
    // type, since set_from_string takes the type from the value and not from the text.
    struct Case {
        const char* name;
        Build build;  // type and previous value
        const char* text;
        int result;
        std::string after;  // the value's text afterwards
    };
    // The 16-bit rows keep the low bits of the parsed number: 70000 - 65536 = 4464. "-1" into UINT
    // wraps to 2^32 - 1 = 4294967295. The base differs by type: INT reads " 010" as octal 8, while
    // UINT reads "010" as decimal 10. Where nothing could be read the result is 0 and the text
    // afterwards is that of the previous value.
    const std::vector<Case> cases = {
        {"INT hex", [](EqData& v) { v.set(5); }, "0x10", 1, "16"},
        {"INT octal", [](EqData& v) { v.set(5); }, " 010", 1, "8"},
        {"INT negative", [](EqData& v) { v.set(5); }, "\t-42 rest", 1, "-42"},
        {"INT not a number", [](EqData& v) { v.set(5); }, "abc", 0, "5"},
        {"INT empty", [](EqData& v) { v.set(5); }, "", 0, "5"},
        {"INT blanks", [](EqData& v) { v.set(5); }, "   ", 0, "5"},
        {"INT sign only", [](EqData& v) { v.set(5); }, "-", 0, "5"},
        {"BOOL", [](EqData& v) { v.set(false); }, "-7", 1, "1"},
        {"BOOL zero", [](EqData& v) { v.set(true); }, "0x0", 1, "0"},
        {"SHORT low bits", [](EqData& v) { v.set(static_cast<short>(1)); }, "70000", 1, "4464"},
        {"USHORT low bits", [](EqData& v) { v.set(static_cast<unsigned short>(1)); }, "70000", 1, "4464"},
        {"UINT wraps", [](EqData& v) { v.set(1u); }, "-1", 1, "4294967295"},
        {"UINT is decimal", [](EqData& v) { v.set(1u); }, "010", 1, "10"},
        {"LONG", [](EqData& v) { v.set(1LL); }, "0x7fffffffffffffff", 1, "9223372036854775807"},
        {"ULONG", [](EqData& v) { v.set(1ULL); }, "18446744073709551615", 1, "18446744073709551615"},
        {"FLOAT", [](EqData& v) { v.set(1.0f); }, " 1.5e3", 1, "1500"},
        {"FLOAT not a number", [](EqData& v) { v.set(1.0f); }, "x1", 0, "1"},
        {"DOUBLE", [](EqData& v) { v.set(1.0); }, "0.1", 1, "0.1"},
        {"XY", [](EqData& v) { v.set(0.0f, 0.0f); }, "1.5 -2", 1, "1.5 \t-2"},
        // A record read in part keeps the members read before the mismatch.
        {"XY in part", [](EqData& v) { v.set(7.0f, 8.0f); }, "1.5 x", 0, "1.5 \t8"},
        {"IIII", [](EqData& v) { v.set(0, 0, 0, 0); }, "1 0x2 3 -4", 1, "1 \t2 \t3 \t-4"},
        {"IIII in part", [](EqData& v) { v.set(9, 9, 9, 9); }, "1 2 3", 0, "1 \t2 \t3 \t9"},
        {"IFFF", [](EqData& v) { v.set(0, 0.0f, 0.0f, 0.0f); }, "7 1.5 2.5 3.5", 1, "7 \t1.5 \t2.5 \t3.5"},
        {"TTII", [](EqData& v) { v.set(0L, 0L, 0, 0); }, "100 200 5 6", 1,
         "\"01:01.40  1. Jan. 1970\" \t100 \t\"01:03.20  1. Jan. 1970\" \t200 \t5 \t6"},
        {"NULL", [](EqData&) {}, "hello", 1, ""},
        {"TDS unsupported", [](EqData& v) { v.set(100L, 1.0f, static_cast<unsigned char>(0)); }, "1 2 3", 0,
         "\"01:01.40  1. Jan. 1970\" \t100 \t1 \t 0"},
    };
    for (const Case& c : cases) {
        EqData v;
        c.build(v);
        // The type is taken before the read and compared after it, so a read that changed the type
        // would fail here even if the resulting text happened to match.
        const int type = v.type();
        EXPECT_EQ(v.set_from_string(c.text), c.result) << c.name;
        EXPECT_EQ(v.type(), type) << c.name;
        EXPECT_EQ(text_of(v), c.after) << c.name;
    }
}

// A null pointer behaves like "": a number has nothing to read, so it returns 0, while a text
// accepts it, returns 1 and becomes empty.
TEST(EqDataParse, NullTextReadsAsEmpty)
{
    EqData number;
    number.set(5);
    EXPECT_EQ(number.set_from_string(nullptr), 0);
    EqData text;
    text.set("old");
    EXPECT_EQ(text.set_from_string(nullptr), 1);
    EXPECT_EQ(text.get_string(), "");
}

// ------------------------------------------------------------------ texts

TEST(EqDataParse, StringAndText)
{
    // Only leading blanks and tabs are dropped; the trailing blank belongs to the text and stays.
    EqData s;
    s.set("old");
    EXPECT_EQ(s.set_from_string(" \t  hello world "), 1);
    EXPECT_EQ(s.get_string(), "hello world ");
    EXPECT_EQ(s.type(), DATA_STRING);

    // A long input is cut to 79 characters and stays STRING.
    EXPECT_EQ(s.set_from_string(std::string(300, 's').c_str()), 1);
    EXPECT_EQ(s.type(), DATA_STRING);
    // The length of a text counts its terminating zero, so 79 kept characters give 80.
    EXPECT_EQ(s.length(), 80);
    EXPECT_EQ(s.get_string(), std::string(79, 's'));

    // An empty text is a valid STRING, so the result is 1 and the length of 1 is the terminating
    // zero alone.
    EXPECT_EQ(s.set_from_string(""), 1);
    EXPECT_EQ(s.length(), 1);

    // TEXT skips leading blanks as STRING does but has no cut at 79 characters: all 1000
    // characters below are kept. The type must stay TEXT even for a short input that would fit a
    // STRING.
    EqData t;
    t.set_type(DATA_TEXT);
    EXPECT_EQ(t.set_from_string("  short"), 1);
    EXPECT_EQ(t.type(), DATA_TEXT);
    EXPECT_EQ(t.get_string(), "short");
    EXPECT_EQ(t.length(), 6);
    const std::string long_text(1000, 't');
    EXPECT_EQ(t.set_from_string(long_text.c_str()), 1);
    EXPECT_EQ(t.type(), DATA_TEXT);
    EXPECT_EQ(t.get_string(), long_text);
}

// A text taken from the value itself survives the value being rewritten.
TEST(EqDataParse, TextFromTheValueItself)
{
    // The source pointer lies in the buffer being replaced, and the two skipped blanks make the
    // new text start at a different offset from the old one. Releasing or overwriting the buffer
    // before the input has been read would spoil "abc".
    EqData s;
    s.set("  abc");
    EXPECT_EQ(s.set_from_string(s.get_char_array()), 1);
    EXPECT_EQ(s.get_string(), "abc");

    // The same rule for a text owned by an array element. "word 1 2" does not begin with a digit,
    // so it is stored whole as the element's text, and reading that text again must give the same
    // element.
    EqData a;
    a.set_type(DATA_A_USTR);
    ASSERT_EQ(a.set_from_string("word 1 2"), 1);
    EXPECT_EQ(a.set_from_string(a.get_ustr(0)->string.val), 1);
    EXPECT_EQ(std::string(a.get_ustr(0)->string.val), "word 1 2");
}

// ----------------------------------------------------------------- arrays

TEST(EqDataParse, PlainArrays)
{
    // The text form of an array shows its elements only when there is exactly one; with several it
    // is a summary such as "integer array length = 3". Rows with one number therefore check the
    // converted value, and the others check the count.
    struct Case {
        const char* name;
        int type;
        const char* text;
        int result;
        std::string after;
    };
    // Conversion follows the element type: 70000 becomes 4464 in a short, -1 becomes 65535 in an
    // unsigned short, and -7 becomes 1 in a bool. Input without a leading number returns 0 and
    // leaves the new array at length 0.
    const std::vector<Case> cases = {
        {"A_INT", DATA_A_INT, "  1 2 \t3 \n", 1, "integer array length = 3"},
        {"A_INT empty", DATA_A_INT, "", 0, "integer array length = 0"},
        {"A_INT blanks", DATA_A_INT, " \n\t ", 0, "integer array length = 0"},
        {"A_INT no number", DATA_A_INT, "abc 1", 0, "integer array length = 0"},
        {"A_INT one", DATA_A_INT, "0x10", 1, "16"},
        {"A_FLOAT", DATA_A_FLOAT, "2.5", 1, "     2.5"},
        {"A_DOUBLE", DATA_A_DOUBLE, "-0.125", 1, "-0.125"},
        {"A_SHORT", DATA_A_SHORT, "70000", 1, "4464"},
        {"A_USHORT", DATA_A_USHORT, "-1", 1, "65535"},
        {"A_UINT", DATA_A_UINT, "-1", 1, "4294967295"},
        {"A_LONG", DATA_A_LONG, "-0x10", 1, "-16"},
        {"A_ULONG", DATA_A_ULONG, "18446744073709551615", 1, "18446744073709551615"},
        {"A_BOOL", DATA_A_BOOL, "-7", 1, "1"},
    };
    for (const Case& c : cases) {
        EqData v;
        v.set_type(c.type);
        EXPECT_EQ(v.set_from_string(c.text), c.result) << c.name;
        EXPECT_EQ(v.type(), c.type) << c.name;
        EXPECT_EQ(v.get_string(), c.after) << c.name;
    }

    // The summary text hides the elements of a longer array, so they are compared one by one here.
    EqData ints;
    ints.set_type(DATA_A_INT);
    EXPECT_EQ(ints.set_from_string("  1 2 \t3 \n"), 1);
    EXPECT_EQ(elements(ints), (std::vector<long long>{1, 2, 3}));

    // Elements after the last number keep their values; the count stays.
    EqData five;
    // Fills the array with 10, 11, 12, 13, 14, so a kept element can be told from an overwritten
    // one by its value.
    for (int i = 0; i < 5; ++i)
        five.set(10 + i, i);
    EXPECT_EQ(five.set_from_string("7 8 9"), 1);
    EXPECT_EQ(elements(five), (std::vector<long long>{7, 8, 9, 13, 14}));
    // With no number in the input nothing is overwritten, and the result is 0 although the array
    // is not empty: the result tells whether something was read, not whether the value has
    // elements.
    EXPECT_EQ(five.set_from_string(""), 0);
    EXPECT_EQ(elements(five), (std::vector<long long>{7, 8, 9, 13, 14}));

    // The rest of a token after its number is ignored; reading stops at a
    // token that is no number.
    EqData floats;
    // "1.5x" yields 1.5 and its "x" is skipped with the rest of the token, so reading goes on with
    // "2" and two elements result.
    floats.set_type(DATA_A_FLOAT);
    EXPECT_EQ(floats.set_from_string("1.5x 2"), 1);
    ASSERT_EQ(floats.length(), 2);
    EXPECT_EQ(floats.get_float(0), 1.5f);
    EXPECT_EQ(floats.get_float(1), 2.0f);
    EqData stop;
    stop.set_type(DATA_A_INT);
    // 4 is stored, "abc" ends the read and 5 is not reached. The result is still 1, because one
    // number was read.
    EXPECT_EQ(stop.set_from_string("4 abc 5"), 1);
    EXPECT_EQ(elements(stop), (std::vector<long long>{4}));

    // Each nonzero number is normalised to 1, so -7 and 2 do not keep their values or their low
    // bits.
    EqData bools;
    bools.set_type(DATA_A_BOOL);
    EXPECT_EQ(bools.set_from_string("0 -7 2"), 1);
    EXPECT_EQ(elements(bools), (std::vector<long long>{0, 1, 1}));
}

// A bool array holds 8192 elements, and the text has one number more. The read stores as it goes:
// the exception comes at the last number, and the 8192 elements before it remain. A caller that
// catches it has a full array, not the earlier contents.
TEST(EqDataParse, MoreNumbersThanTheArrayHoldsThrow)
{
    std::string text;
    for (int i = 0; i < 8193; ++i)
        text += "1 ";
    EqData v;
    v.set_type(DATA_A_BOOL);
    EXPECT_THROW(v.set_from_string(text.c_str()), std::out_of_range);
    EXPECT_EQ(v.length(), 8192);
}

// Arrays that cannot be read from text return 0 and lose their elements but keep their type. This
// differs from numeric arrays, which keep their elements when nothing is read, and from a single
// TDS value, which stays as it was.
TEST(EqDataParse, UnsupportedTypesAreEmptied)
{
    EqData tds;
    tds.set(1L, 1.0f, static_cast<unsigned char>(0), 0);
    tds.set(2L, 2.0f, static_cast<unsigned char>(0), 1);
    EXPECT_EQ(tds.set_from_string("1 2 3"), 0);
    EXPECT_EQ(tds.type(), DATA_A_TDS);
    EXPECT_EQ(tds.length(), 0);

    EqData ts;
    ts.set_ts_int(1, 2, 3, 4, 5);
    EXPECT_EQ(ts.set_from_string("1"), 0);
    EXPECT_EQ(ts.length(), 0);
}

// ----------------------------------------------------------------- A_USTR

struct Ustr {
    int int1;
    float float1;
    float float2;
    long time;
    std::string text;
    friend bool operator==(const Ustr&, const Ustr&) = default;
};

// Lets the test framework print the fields when a comparison of two elements fails.
std::ostream& operator<<(std::ostream& os, const Ustr& u)
{
    return os << "{" << u.int1 << ", " << u.float1 << ", " << u.float2 << ", " << u.time << ", \"" << u.text << "\"}";
}

// Element 0; its text must be terminated within its stored count.
Ustr ustr0(const EqData& v)
{
    // An absent element, or one without text storage, comes back as all zeros and an empty text.
    // Rows that expect nonzero numbers with an empty text therefore also require a stored text, at
    // least its zero.
    const USTR* e = v.get_ustr(0);
    if (e == nullptr || e->string.val == nullptr || e->string.len == 0)
        return {};
    // A failure here is recorded but does not stop the test. The check must come before the string
    // is built below, because that reads up to the first zero and not up to the stored count.
    EXPECT_EQ(e->string.val[e->string.len - 1], '\0');
    return {e->int1, e->float1, e->float2, static_cast<long>(e->time), std::string(e->string.val)};
}

TEST(EqDataParse, UstrForms)
{
    struct Case {
        const char* name;
        std::string text;
        int result;
        Ustr element;
    };
    // The first character after the blanks picks the form. A digit means a record: an integer, two
    // floats, a time, then a text, quoted or up to the end of the line. Anything else, a minus
    // sign included, makes the whole input the text. A quoted time text may precede the time and
    // is skipped; the number after it counts. When a record breaks off, the result is 0 and the
    // fields read so far stay: "3 1.5 x" leaves 3 and 1.5.
    const std::vector<Case> cases = {
        {"bare text", "hello", 1, {0, 0, 0, 0, "hello"}},
        {"leading blanks skipped", "   hello there", 1, {0, 0, 0, 0, "hello there"}},
        {"a sign is no digit", "-5 1 2 3", 1, {0, 0, 0, 0, "-5 1 2 3"}},
        {"quoted", "3 1.5 2.5 100 \"txt\"", 1, {3, 1.5f, 2.5f, 100, "txt"}},
        {"rest of line", "3 1.5 2.5 100 \t some words\nnext", 1, {3, 1.5f, 2.5f, 100, "some words"}},
        {"time text quoted", "3 1.5 2.5 \"any words\" 100 \"txt\"", 1, {3, 1.5f, 2.5f, 100, "txt"}},
        {"time text bare", "3 1.5 2.5 \"any words\" 100 \t txt", 1, {3, 1.5f, 2.5f, 100, "txt"}},
        {"no form", "3 1.5 x", 0, {3, 1.5f, 0, 0, ""}},
        {"numbers only", "3 1.5 2.5 100", 0, {3, 1.5f, 2.5f, 100, ""}},
        {"long quoted text", "1 2 3 4 \"" + std::string(200, 'q') + "\"", 1, {1, 2, 3, 4, std::string(79, 'q')}},
        // The rest of the line is read with its leading blank, then the blank is dropped.
        {"long bare text", "1 2 3 4 " + std::string(200, 'b'), 1, {1, 2, 3, 4, std::string(78, 'b')}},
    };
    for (const Case& c : cases) {
        EqData v;
        v.set_type(DATA_A_USTR);
        EXPECT_EQ(v.set_from_string(c.text.c_str()), c.result) << c.name;
        // Element 0 exists after each read, including those that return 0, so a caller cannot tell
        // a failed read by the length.
        EXPECT_EQ(v.length(), 1) << c.name;
        EXPECT_EQ(ustr0(v), c.element) << c.name;
    }
}

// A text of 80 characters or more is kept as 79 characters and a zero:
// the stored count never claims a terminator that is not there.
TEST(EqDataParse, UstrLongTextKeepsItsTerminator)
{
    // 79 characters fill the 80-byte slot exactly with their zero, 80 is the first length that
    // must be cut, and 81 and 500 lie beyond the edge.
    for (const std::size_t n : {79u, 80u, 81u, 500u}) {
        EqData v;
        v.set_type(DATA_A_USTR);
        ASSERT_EQ(v.set_from_string(std::string(n, 'w').c_str()), 1);
        const USTR* e = v.get_ustr(0);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->string.len, 80u) << n;
        EXPECT_EQ(e->string.val[79], '\0') << n;
        EXPECT_EQ(std::strlen(e->string.val), 79u) << n;
        // The buffer is larger than a slot, so the 79 characters compared below show the stored
        // cut and not one made by this call.
        char b[100];
        EXPECT_EQ(std::string(v.get_string_arg(b, sizeof b)), std::string(79, 'w')) << n;
    }
}

// The text written for a record must be accepted by the reader with each field intact. The floats
// are exact binary fractions, so printing and parsing them loses nothing. The negative number
// stands second, since a leading sign would turn the whole input into plain text.
TEST(EqDataParse, UstrTextFormsReadBack)
{
    EqData source;
    source.set(3, 1.5f, -2.25f, 1700000000L, "read back", 0);
    char b[240];

    // The element form and the whole-value form (one element).
    for (const std::string& form : {std::string(source.get_string(0, b, sizeof b)), source.get_string()}) {
        EqData v;
        v.set_type(DATA_A_USTR);
        EXPECT_EQ(v.set_from_string(form.c_str()), 1) << form;
        EXPECT_EQ(ustr0(v), (Ustr{3, 1.5f, -2.25f, 1700000000L, "read back"})) << form;
    }

    // A single USTR value writes a form that element 0 of an A_USTR can read too. The count 7 is
    // the six letters of "single" plus the zero.
    EqData single;
    USTR r{4, 0.5f, 0.25f, 1700000000, {0, nullptr}};
    char text[] = "single";
    r.string = {7, text};
    single.set(r);
    EqData v;
    v.set_type(DATA_A_USTR);
    EXPECT_EQ(v.set_from_string(single.get_string().c_str()), 1);
    EXPECT_EQ(ustr0(v), (Ustr{4, 0.5f, 0.25f, 1700000000L, "single"}));
}

// Element 0 read from text keeps its text when further records are set in
// an array that already has its full room.
TEST(EqDataParse, UstrElementSurvivesLaterRecords)
{
    EqData v;
    v.set(1, 1.0f, 1.0f, 0, "five", 5);  // takes the array's full room
    ASSERT_EQ(v.set_from_string("hello"), 1);
    // Elements 1 and 2 are written after element 0 was read from text. If that text lay in storage
    // meant for another element, one of these calls would overwrite it.
    v.set(2, 2.0f, 2.0f, 0, "one", 1);
    v.set(3, 3.0f, 3.0f, 0, "two", 2);
    EXPECT_EQ(ustr0(v).text, "hello");
    EXPECT_EQ(std::string(v.get_ustr(1)->string.val), "one");

    // The same order of calls for the locations of A_XYZS, which are kept apart from the texts of
    // A_USTR and have a different slot size.
    EqData x;
    x.set_xyzs(1, 1.0f, 1.0f, 1.0f, "five", 5);
    ASSERT_EQ(x.set_from_string("1 2 3 4 \"here\""), 1);
    x.set_xyzs(2, 2.0f, 2.0f, 2.0f, "one", 1);
    EXPECT_EQ(std::string(x.get_xyzs(0)->location.val), "here");
}

// ----------------------------------------------------------------- A_XYZS

TEST(EqDataParse, XyzsForms)
{
    struct Case {
        const char* name;
        std::string text;
        int result;
        int status;
        float x, y, z;
        std::string location;
    };
    // Unlike a text in A_USTR, a bare location keeps the blank before it, so the long one is that
    // blank and 62 letters, 63 characters in all. Four numbers without a location return 0 and
    // leave two blanks as the location. Input that does not begin with a digit returns 1 with all
    // numbers zero and an empty location.
    const std::vector<Case> cases = {
        {"bare location keeps its blank", "1 2 3 4 north", 1, 1, 2, 3, 4, " north"},
        {"quoted location", "  1 2 3 4.5 \"south pole\"", 1, 1, 2, 3, 4.5f, "south pole"},
        {"no location", "1 2 3 4", 0, 1, 2, 3, 4, "  "},
        {"in part", "1 2 x", 0, 1, 2, 0, 0, "  "},
        {"no digit", "x", 1, 0, 0, 0, 0, ""},
        {"empty", "", 1, 0, 0, 0, 0, ""},
        {"long location", "1 2 3 4 " + std::string(200, 'l'), 1, 1, 2, 3, 4, " " + std::string(62, 'l')},
    };
    for (const Case& c : cases) {
        EqData v;
        v.set_type(DATA_A_XYZS);
        EXPECT_EQ(v.set_from_string(c.text.c_str()), c.result) << c.name;
        const XYZS* e = v.get_xyzs(0);
        // Stops the test on a null element, as the checks below dereference it.
        ASSERT_NE(e, nullptr) << c.name;
        EXPECT_EQ(v.length(), 1) << c.name;
        EXPECT_EQ(e->status, c.status) << c.name;
        EXPECT_EQ(e->x, c.x) << c.name;
        EXPECT_EQ(e->y, c.y) << c.name;
        EXPECT_EQ(e->z, c.z) << c.name;
        ASSERT_NE(e->location.val, nullptr) << c.name;
        // The stored count includes the zero: " north" has 6 characters and a count of 7.
        EXPECT_EQ(e->location.len, c.location.size() + 1) << c.name;
        EXPECT_EQ(std::string(e->location.val), c.location) << c.name;
    }
}

// --------------------------------------------------------------- hostile

// Every readable type against long, empty and odd inputs: nothing may be
// read or written outside the buffers (checked by the address sanitizer).
TEST(EqDataParse, HostileInputStaysInsideItsBuffers)
{
    const int types[] = {DATA_NULL,    DATA_INT,     DATA_FLOAT,  DATA_DOUBLE,   DATA_LONG,    DATA_UINT,
                         DATA_ULONG,   DATA_SHORT,   DATA_USHORT, DATA_BOOL,     DATA_XY,      DATA_IIII,
                         DATA_IFFF,    DATA_TTII,    DATA_STRING, DATA_TEXT,     DATA_A_FLOAT, DATA_A_DOUBLE,
                         DATA_A_INT,   DATA_A_UINT,  DATA_A_SHORT, DATA_A_USHORT, DATA_A_LONG, DATA_A_ULONG,
                         DATA_A_BOOL,  DATA_A_USTR,  DATA_A_XYZS, DATA_XML,      DATA_USTR,    DATA_KEYVAL};
    // The lengths of 5000 exceed the fixed text and location slots many times over. The other
    // inputs leave a quote open, fill both the time text and the text, overflow integers and
    // exponents, or use bytes above 0x7f, which are negative where char is signed.
    const std::vector<std::string> inputs = {
        "",
        " ",
        "\"",
        std::string(5000, '9'),
        "0x" + std::string(5000, 'f'),
        std::string(5000, 'x'),
        "1 2 3 4 \"" + std::string(5000, 'q'),
        "1 2 3 \"" + std::string(5000, 'q') + "\" 5 \"" + std::string(5000, 'r') + "\"",
        "1 2 3 4 " + std::string(5000, ' ') + std::string(5000, 'z'),
        "1e999999 -1e999999 nan inf",
        std::string("1 2 3 4 \xff\x80\x01"),
    };
    for (const int type : types) {
        for (const std::string& input : inputs) {
            // A new value for each pair keeps one input's leftovers from hiding what the next one
            // does.
            EqData v;
            v.set_type(type);
            // The result is ignored on purpose: an input may be accepted or refused, as long as
            // the access stays in bounds and nothing is thrown.
            v.set_from_string(input.c_str());
            char b[300];
            // Formatting the value again follows the counts and pointers the read has stored, so a
            // wrong count shows up here even if the read itself stayed in bounds.
            v.get_string(b, sizeof b);
            v.get_string(0, b, sizeof b);
            v.get_string_arg(0, b, sizeof b);
        }
    }
}

}  // namespace
