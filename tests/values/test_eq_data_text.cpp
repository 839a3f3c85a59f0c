// Text forms of an EqData: whole value, elements, times, text arguments,
// errors, and the rules of writing into a caller's buffer.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "varim/structured/field.h"
#include "varim/structured/serializer.h"
#include "varim/structured/structure.h"
#include "eq_data_support.h"
#include "varim/values/eq_data.h"
#include "varim/values/eq_errors.h"

using varim::EqData;

namespace {

// Time texts are compared in a fixed zone.
testing::Environment* const time_zone [[maybe_unused]] = testing::AddGlobalTestEnvironment(new FixedTimeZone);

// This is 22:13:20 UTC on 14 November 2023. The expected texts show 23:13.20, so the fixed zone
// lies one hour ahead of UTC on that day.
constexpr long t0 = 1700000000;
const std::string T0 = "23:13.20 14. Nov. 2023";  // t0
const std::string T1 = "23:14.20 14. Nov. 2023";  // t0 + 60
// The text of time 0, as printed for records whose time was not set. A day of one digit is padded
// with a space to two places.
const std::string EPOCH = "01:00.00  1. Jan. 1970";
// Its year is far too large for the int in which the C library keeps years, so no conversion to
// local time exists for it.
constexpr std::int64_t no_local_time = std::numeric_limits<std::int64_t>::max();

using Build = std::function<void(EqData&)>;

// Destination texts are read from a buffer prefilled with 'X', so that a
// missing terminator or a write where none is due shows.
std::string whole(const EqData& v)
{
    // The buffer is larger than the longest text in the tables, so a text that comes back shorter
    // was cut by the value and not by the destination.
    std::vector<char> b(1024, 'X');
    v.get_string(b.data(), b.size());
    return b.data();
}

std::string element(const EqData& v, int i)
{
    std::vector<char> b(1024, 'X');
    v.get_string(i, b.data(), b.size());
    return b.data();
}

// Joins the parts with a space and a tab, the separator used between the members of a record. No
// separator follows an empty beginning, so the first part must not be empty; the callers pass a
// quoted text there.
std::string tab(std::initializer_list<std::string> parts)
{
    std::string s;
    for (const std::string& p : parts)
        s += (s.empty() ? "" : " \t") + p;
    return s;
}

std::string quoted(const std::string& s)
{
    return "\"" + s + "\"";
}

// A writable array, because the text member of the record takes a plain char pointer. It has
// static storage, so records built from it stay valid.
char ustr_text[] = "txt";

USTR ustr_record()
{
    // The count of 4 includes the terminating zero of "txt".
    return USTR{3, 1.5f, 2.5f, t0, {4, ustr_text}};
}

const float three_floats[] = {1.0f, 2.0f, 3.0f};

void make_spectrum(EqData& v)
{
    // The status 0x1f is printed in hexadecimal, which is why the expected texts contain "1f".
    v.set("abc", t0, 0.5f, 0.25f, 0x1f, three_floats, 3);
}

void make_image(EqData& v)
{
    // 5 * 2 pixels of one byte each. The array is gone when this function returns, and the tests
    // read the pixels afterwards, so set_image() has to make its own copy. The first byte prints
    // as " c", padded to two places.
    unsigned char pixels[10] = {0x0c, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    IMH header{};
    header.width = 5;
    header.height = 2;
    header.bpp = 1;
    v.set_image(pixels, 10, &header, varim::PreserveTimestampAndEventId::yes);
    v.set_image_comm("image");
}

void make_mda(EqData& v)
{
    const int sizes[] = {2, 3};
    v.set_dims(sizes, 2, "cube", 0.0f);
}

void make_a_tds(EqData& v)
{
    // The two elements lie 60 seconds apart and differ in value and status, so the step point test
    // can tell which element each part of its text comes from.
    v.set(t0, 1.5f, static_cast<unsigned char>(0x0a), 0);
    v.set(t0 + 60, 2.5f, static_cast<unsigned char>(0x0b), 1);
}

// The status 0x0a appears in hexadecimal and padded to two places, " a".
const std::string tds_text = tab({quoted(T0), "1700000000", "1.5", " a"});
// The whole value and an array element print the same record differently: the whole form has an
// additional space in front of the second float. Two constants are needed, and a change to one
// form must not slip into the other.
const std::string ustr_whole_text = "3 \t1.5 \t 2.5 \t" + quoted(T0) + " \t1700000000 \ttxt";
const std::string ustr_element_text = "3 \t1.5 \t2.5 \t" + quoted(T0) + " \t1700000000 \ttxt";

// The members are mixed fractions, whole numbers and a negative one, and no two are equal, so an
// exchanged order shows in the text.
THUMBNAIL thumbnail()
{
    return THUMBNAIL{1.5, 0.5, 3, 10, 20, 30, -1.0, 2.0};
}

struct Case {
    const char* name;
    Build build;
    std::string expected;
};

// ------------------------------------------------------------------ whole

TEST(EqDataText, WholeValueOfEveryType)
{
    // Most array types print their element when there is exactly one, and otherwise a type name
    // with the count. Time-stamped arrays and key lists give the count even for one element.
    // Booleans print as 0 or 1 whatever number is stored, so a stored 7 gives 1. Floats and
    // doubles appear in a short form without trailing zeros; one third as a double shows 15
    // digits. The table is compared character by character, including double spaces and tabs.
    const std::vector<Case> cases = {
        {"NULL", [](EqData&) {}, ""},
        {"INT", [](EqData& v) { v.set(42); }, "42"},
        {"UINT", [](EqData& v) { v.set(4000000000u); }, "4000000000"},
        {"SHORT", [](EqData& v) { v.set(static_cast<short>(-5)); }, "-5"},
        {"USHORT", [](EqData& v) { v.set(static_cast<unsigned short>(65535)); }, "65535"},
        {"LONG", [](EqData& v) { v.set(-9000000000LL); }, "-9000000000"},
        {"ULONG", [](EqData& v) { v.set(18446744073709551615ULL); }, "18446744073709551615"},
        {"FLOAT", [](EqData& v) { v.set(0.1f); }, "0.1"},
        {"DOUBLE", [](EqData& v) { v.set(0.1); }, "0.1"},
        {"DOUBLE third", [](EqData& v) { v.set(1.0 / 3.0); }, "0.333333333333333"},
        {"BOOL stored 7", [](EqData& v) { v.set_bool(1); u(v).d_bool = 7; }, "1"},
        {"BOOL 0", [](EqData& v) { v.set(false); }, "0"},
        {"STRING", [](EqData& v) { v.set("hello"); }, "hello"},
        // Stored texts are not cut to the formatted room of 239 characters.
        {"TEXT", [](EqData& v) { v.set(std::string(300, 'x')); }, std::string(300, 'x')},
        {"TDS", [](EqData& v) { v.set(t0, 1.5f, static_cast<unsigned char>(0x0a)); }, tds_text},
        {"XY", [](EqData& v) { v.set(1.5f, -2.0f); }, "1.5 \t-2"},
        {"IIII", [](EqData& v) { v.set(1, 2, 3, 4); }, "1 \t2 \t3 \t4"},
        {"IFFF", [](EqData& v) { v.set(7, 1.5f, 2.5f, -3.5f); }, "7 \t1.5 \t2.5 \t-3.5"},
        {"USTR", [](EqData& v) { v.set(ustr_record()); }, ustr_whole_text},
        {"USTR without text",
         [](EqData& v) {
             // set_type() alone gives a record with zero members and no text. The time then prints
             // as the epoch, and the absent text as a single space.
             v.set_type(DATA_USTR);
             u(v).d_ustr.int1 = 3;
         },
         "3 \t0 \t 0 \t" + quoted(EPOCH) + " \t0 \t "},
        {"TTII", [](EqData& v) { v.set(t0, t0 + 60, 5, -6); },
         tab({quoted(T0), "1700000000", quoted(T1), "1700000060", "5", "-6"})},
        {"SPECTRUM", make_spectrum, tab({quoted(T0), "1700000000", "0.5", "0.25", "1f", quoted("abc")})},
        {"SPECTRUM without comment", [](EqData& v) { v.set(nullptr, t0, 1.0f, 2.0f, 3, three_floats, 3); },
         tab({quoted(T0), "1700000000", "1", "2", " 3", quoted("")})},
        {"GSPECTRUM", [](EqData& v) { v.set(9u, 1, 2, 0.5f, "g", t0, 1.0f, 2.0f, 3u, three_floats, 3); },
         tab({quoted(T0), "1700000000", "1", "2", " 3", quoted("g")})},
        {"XML", [](EqData& v) { v.set_xml("<a/>"); }, "XML array length = 5"},
        {"XML without text", [](EqData& v) { v.set_type(DATA_XML); }, ""},
        {"IMAGE", make_image, "IMAGE array length = 10"},
        {"IMAGE without pixels", [](EqData& v) { v.set_type(DATA_IMAGE); }, ""},
        {"MDA_FLOAT", make_mda, "dims:  2 \t2 \t3"},
        {"MDA_DOUBLE 5 dims",
         [](EqData& v) {
             // Five is the largest number of dimensions that this table expects to be printed in
             // full; the number itself stands in front of the sizes.
             const int sizes[] = {1, 2, 3, 4, 5};
             v.set_dimsd(sizes, 5, nullptr, 0.0);
         },
         "dims:  5 \t1 \t2 \t3 \t4 \t5"},
        {"MDA_FLOAT 6 dims",
         [](EqData& v) {
             // Six dimensions are a valid shape for set_dims(), but the text form does not list
             // them and gives the number with an empty quoted text.
             const int sizes[] = {2, 2, 2, 2, 2, 2};
             v.set_dims(sizes, 6, nullptr, 0.0f);
         },
         "illeg. dim.: 6 \t\"\""},
        {"A_FLOAT one", [](EqData& v) { v.set(1.5f, 0); }, "     1.5"},
        {"A_FLOAT three", [](EqData& v) { v.set(1.5f, 2); }, "float array length = 3"},
        {"A_FLOAT none", [](EqData& v) { v.set_type(DATA_A_FLOAT); }, "float array length = 0"},
        {"A_DOUBLE one", [](EqData& v) { v.set(0.25, 0); }, "0.25"},
        {"A_DOUBLE two", [](EqData& v) { v.set(0.25, 1); }, "double array length = 2"},
        {"A_INT one", [](EqData& v) { v.set(-3, 0); }, "-3"},
        {"A_INT two", [](EqData& v) { v.set(-3, 1); }, "integer array length = 2"},
        {"A_UINT one", [](EqData& v) { v.set(4000000000u, 0); }, "4000000000"},
        {"A_UINT two", [](EqData& v) { v.set(1u, 1); }, "unsigned integer array length = 2"},
        {"A_BOOL one", [](EqData& v) { v.set(true, 0); }, "1"},
        {"A_BOOL two", [](EqData& v) { v.set(true, 1); }, "boolean array length = 2"},
        {"A_SHORT one", [](EqData& v) { v.set(static_cast<short>(-1), 0); }, "-1"},
        {"A_SHORT two", [](EqData& v) { v.set(static_cast<short>(-1), 1); }, "short array length = 2"},
        {"A_USHORT one", [](EqData& v) { v.set(static_cast<unsigned short>(65535), 0); }, "65535"},
        {"A_USHORT two", [](EqData& v) { v.set(static_cast<unsigned short>(1), 1); },
         "unsigned short array length = 2"},
        {"A_LONG one", [](EqData& v) { v.set(-9000000000LL, 0); }, "-9000000000"},
        {"A_LONG two", [](EqData& v) { v.set(1LL, 1); }, "long array length = 2"},
        {"A_ULONG one", [](EqData& v) { v.set(18446744073709551615ULL, 0); }, "18446744073709551615"},
        {"A_ULONG two", [](EqData& v) { v.set(1ULL, 1); }, "unsigned long array length = 2"},
        {"A_TDS one", [](EqData& v) { v.set(t0, 1.5f, static_cast<unsigned char>(0x0a), 0); }, tds_text},
        {"A_TDS two", make_a_tds, "TDS array length = 2"},
        {"A_XY one", [](EqData& v) { v.set(1.5f, -2.0f, 0); }, "1.5 \t-2"},
        {"A_XY two", [](EqData& v) { v.set(1.5f, -2.0f, 1); }, "XY array length = 2"},
        {"A_USTR one", [](EqData& v) { v.set(ustr_record(), 0); }, ustr_whole_text},
        {"A_USTR two", [](EqData& v) { v.set(ustr_record(), 1); }, "number of strings = 2"},
        {"A_XYZS one", [](EqData& v) { v.set_xyzs(1, 2.0f, 3.0f, 4.5f, "north", 0); }, "1 \t2 \t3 \t4.5 \tnorth"},
        {"A_XYZS without location",
         [](EqData& v) {
             v.set_type(DATA_A_XYZS);  // the element setter leaves no location
             // This sets the integer member of the first element; the three floats remain 0.
             v.set(7, 0);
         },
         "7 \t0 \t0 \t0 \t "},
        {"A_XYZS two", [](EqData& v) { v.set_xyzs(1, 2.0f, 3.0f, 4.0f, "x", 1); }, "number of strings = 2"},
        {"A_BYTE one",
         [](EqData& v) {
             // One pixel prints its width, height, offsets and option, followed by the byte in
             // hexadecimal. Larger byte arrays print the same numbers with labels in front.
             const unsigned char b[] = {0xab};
             v.set_byte(1, 1, 2, 3, 4, b);
         },
         "1 \t1 \t2 \t3 \t4 \tab"},
        {"A_BYTE eight", [](EqData& v) { v.set_byte(4, 2, 1, 0, 5, nullptr); },
         "BYTE array length = 8, X dim. = 4, Y dim. = 2, X off. = 1, Y off. = 0, option = 5"},
        {"A_THUMBNAIL one", [](EqData& v) { v.set_thumbnail(thumbnail(), 0); },
         "1.5 \t0.5 \t3 \t10 \t20 \t30 \t-1 \t2"},
        {"A_THUMBNAIL two", [](EqData& v) { v.set_thumbnail(thumbnail(), 1); }, "THUMBNAIL array length = 2"},
        // Time-stamped arrays and key lists always give their count.
        {"A_TS_INT", [](EqData& v) { v.set_ts_int(100, 5, 2, 7, 1); }, "TS INT array length = 2"},
        {"A_TS_ULONG one", [](EqData& v) { v.set_ts_ulong(100, 5, 2, 7, 0); }, "TS ULONG array length = 1"},
        {"A_TS_GSPECTRUM empty", [](EqData& v) { v.set_type(DATA_A_TS_GSPECTRUM); },
         "TS GSPECTRUM array length = 0"},
        {"A_TS_BOOL", [](EqData& v) { v.set_type(DATA_A_TS_BOOL); }, "TS BOOL array length = 0"},
        {"A_TS_STRING", [](EqData& v) { v.set_ts_str(1, 2, 3, "a", 2); }, "TS STRING array length = 3"},
        {"KEYVAL", [](EqData& v) { v.set_val("a", "1"); }, "KEYVAL array length = 1"},
        {"XYZS", [](EqData& v) { v.set_type(DATA_XYZS); }, "illegal format"},
        {"code 5", [](EqData& v) { v.set_type(5); }, "illegal format"},
        // Values that carry an error show its text instead.
        {"INT error 101",
         [](EqData& v) {
             // The 42 stays in the value; the text of the error takes precedence over it when
             // printing.
             v.set(42);
             v.error(101);
         },
         "illegal service"},
        {"STRING error", [](EqData& v) { v.error(101, "device gone"); }, "device gone"},
        {"A_USTR error",
         [](EqData& v) {
             // For an array of USTR the text of the first element serves as the error message, in
             // place of a text looked up by the code 7.
             v.set(1, 1.0f, 2.0f, 0, "bad channel", 0);
             v.error(7);
         },
         "bad channel"},
        {"A_USTR error without elements",
         [](EqData& v) {
             // Without elements there is no first text to use, so the result is empty and element
             // 0 must not be read.
             v.set_type(DATA_A_USTR);
             v.error(7);
         },
         ""},
        {"whole error word",
         [](EqData& v) {
             v.set(1.5);
             // The error is written directly to the block. 0x10003 is 65539; looking at the low 16
             // bits alone would give 3 and a different text.
             v.data_block()->error = 0x10003;
         },
         "undef. err = 65539"},
    };
    for (const Case& c : cases) {
        EqData v;
        c.build(v);
        EXPECT_EQ(whole(v), c.expected) << c.name;
        if (v.type() != DATA_XML) {  // get_string() gives the XML text itself
            // The std::string form and the buffer form must agree on the same value, errors
            // included.
            EXPECT_EQ(v.get_string(), c.expected) << c.name;
        }
    }
}

// ---------------------------------------------------------------- element

TEST(EqDataText, ElementOfEveryType)
{
    // These arrays are writable because the records take plain pointers. The lambdas below capture
    // them by reference, so they must live until the loop at the end has run.
    char xml_text[] = "<x/>";
    char ts_text[] = "cmt";
    float ts_floats[] = {1.0f, 2.0f};
    struct ElementCase {
        const char* name;
        Build build;
        int index;
        std::string expected;
    };
    // Index 0 of a plain value gives its whole text. An index outside the elements gives an empty
    // text for arrays, but a single space for the fixed records IIII, IFFF and TTII, and "illegal
    // format" for index 1 of USTR and XML. Elements of a float array are cut to 5 significant
    // digits, so 3.14159265 becomes 3.1416. For a spectrum, an image or a multi-dimensional array
    // the index selects a float, a byte or a size.
    const std::vector<ElementCase> cases = {
        {"NULL", [](EqData&) {}, 0, ""},
        {"STRING 0", [](EqData& v) { v.set("hello"); }, 0, "hello"},
        {"STRING 1", [](EqData& v) { v.set("hello"); }, 1, ""},
        {"INT 0", [](EqData& v) { v.set(42); }, 0, "42"},
        {"INT 1", [](EqData& v) { v.set(42); }, 1, ""},
        {"TDS 0", [](EqData& v) { v.set(t0, 1.5f, static_cast<unsigned char>(0x0a)); }, 0, tds_text},
        {"XY 1", [](EqData& v) { v.set(1.5f, -2.0f); }, 1, ""},
        {"IIII 2", [](EqData& v) { v.set(1, 2, 3, 4); }, 2, "3"},
        {"IIII 4", [](EqData& v) { v.set(1, 2, 3, 4); }, 4, " "},
        {"IIII -1", [](EqData& v) { v.set(1, 2, 3, 4); }, -1, " "},
        {"IFFF 0", [](EqData& v) { v.set(7, 1.5f, 2.5f, -3.5f); }, 0, "7"},
        {"IFFF 3", [](EqData& v) { v.set(7, 1.5f, 2.5f, -3.5f); }, 3, "-3.5"},
        {"IFFF 4", [](EqData& v) { v.set(7, 1.5f, 2.5f, -3.5f); }, 4, " "},
        {"TTII 0", [](EqData& v) { v.set(t0, t0 + 60, 5, -6); }, 0, "1700000000"},
        {"TTII 1", [](EqData& v) { v.set(t0, t0 + 60, 5, -6); }, 1, "1700000060"},
        {"TTII 3", [](EqData& v) { v.set(t0, t0 + 60, 5, -6); }, 3, "-6"},
        {"TTII 4", [](EqData& v) { v.set(t0, t0 + 60, 5, -6); }, 4, " "},
        {"SPECTRUM 1", make_spectrum, 1, "2"},
        {"SPECTRUM 3", make_spectrum, 3, ""},
        {"IMAGE 0", make_image, 0, " c"},
        {"IMAGE 10", make_image, 10, ""},
        {"MDA 1", make_mda, 1, "3"},
        {"MDA 2", make_mda, 2, ""},
        {"A_FLOAT 1", [](EqData& v) { v.set(1.5f, 0); v.set(3.14159265f, 1); }, 1, "3.1416"},
        {"A_FLOAT 2", [](EqData& v) { v.set(1.5f, 0); v.set(3.14159265f, 1); }, 2, ""},
        {"A_FLOAT -1", [](EqData& v) { v.set(1.5f, 0); }, -1, ""},
        {"A_DOUBLE", [](EqData& v) { v.set(1.0 / 3.0, 0); }, 0, "0.333333333333333"},
        {"A_INT", [](EqData& v) { v.set(-3, 0); }, 0, "-3"},
        {"A_BOOL stored 5", [](EqData& v) { v.set(true, 0); u(v).a_bool.val[0] = 5; }, 0, "1"},
        {"A_SHORT", [](EqData& v) { v.set(static_cast<short>(-1), 0); }, 0, "-1"},
        {"A_USHORT", [](EqData& v) { v.set(static_cast<unsigned short>(65535), 0); }, 0, "65535"},
        {"A_UINT", [](EqData& v) { v.set(4000000000u, 0); }, 0, "4000000000"},
        {"A_LONG", [](EqData& v) { v.set(-9000000000LL, 0); }, 0, "-9000000000"},
        {"A_ULONG", [](EqData& v) { v.set(18446744073709551615ULL, 0); }, 0, "18446744073709551615"},
        {"A_BYTE", [](EqData& v) { v.set_byte(4, 2, 0, 0, 0, nullptr); u(v).a_byte.data.val[1] = 0xab; }, 1, "ab"},
        {"A_XY", [](EqData& v) { v.set(1.5f, -2.0f, 0); }, 0, "1.5 \t-2"},
        {"A_TDS", make_a_tds, 0, tds_text},
        {"A_TDS 2", make_a_tds, 2, ""},
        {"A_USTR", [](EqData& v) { v.set(ustr_record(), 0); }, 0, ustr_element_text},
        {"A_XYZS", [](EqData& v) { v.set_xyzs(1, 2.0f, 3.0f, 4.0f, "north", 0); }, 0, "1 \t2 \t3 \t4 \tnorth"},
        {"A_THUMBNAIL", [](EqData& v) { v.set_thumbnail(thumbnail(), 0); }, 0,
         "1.5 \t0.5 \t3 \t10 \t20 \t30 \t-1 \t2"},
        {"A_TS_BOOL", [](EqData& v) { v.set_ts_bool(100, 5, 2, true, 0); }, 0, "100 \t5 \t2 : \t1"},
        {"A_TS_INT", [](EqData& v) { v.set_ts_int(100, 5, 2, -7, 0); }, 0, "100 \t5 \t2 : \t-7"},
        {"A_TS_INT past end", [](EqData& v) { v.set_ts_int(100, 5, 2, -7, 0); }, 1, ""},
        {"A_TS_SHORT", [](EqData& v) { v.set_ts_short(100, 5, 2, -2, 0); }, 0, "100 \t5 \t2 : \t-2"},
        {"A_TS_USHORT", [](EqData& v) { v.set_ts_ushort(100, 5, 2, 65535, 0); }, 0, "100 \t5 \t2 : \t65535"},
        {"A_TS_UINT", [](EqData& v) { v.set_ts_uint(100, 5, 2, 4000000000u, 0); }, 0,
         "100 \t5 \t2 : \t4000000000"},
        {"A_TS_LONG", [](EqData& v) { v.set_ts_long(100, 5, 2, -9000000000LL, 0); }, 0,
         "100 \t5 \t2 : \t-9000000000"},
        {"A_TS_ULONG", [](EqData& v) { v.set_ts_ulong(100, 5, 2, 18446744073709551615ULL, 0); }, 0,
         "100 \t5 \t2 : \t18446744073709551615"},
        {"A_TS_FLOAT", [](EqData& v) { v.set_ts_float(100, 5, 2, 1.5f, 0); }, 0, "100 \t5 \t2 : \t     1.5"},
        {"A_TS_DOUBLE", [](EqData& v) { v.set_ts_double(100, 5, 2, 0.25, 0); }, 0, "100 \t5 \t2 : \t0.25"},
        {"A_TS_STRING", [](EqData& v) { v.set_ts_str(100, 5, 2, "abc", 0); }, 0, "100 \t5 \t2 : \tabc"},
        {"A_TS_XML",
         [&](EqData& v) {
             // The count of 5 is the 4 characters of the text and its zero.
             XML x{{5, xml_text}};
             v.set_ts_xml(100, 5, 2, &x, 0);
         },
         0, "100 \t5 \t2 : \t<x/>"},
        {"A_TS_USTR",
         [](EqData& v) {
             // Inside a time-stamped array the record gives its time as a number alone; the quoted
             // local time of the plain A_USTR element is left out.
             USTR r = ustr_record();
             v.set_ts_ustr(100, 5, 2, &r, 0);
         },
         0, "100 \t5 \t2 : \t3 \t1.5 \t2.5 \t1700000000 \ttxt"},
        {"A_TS_XY",
         [](EqData& v) {
             // The record follows the prefix of the time-stamped arrays: the three leading numbers
             // 100, 5 and 2, then a colon.
             XY r{1.5f, -2.0f};
             v.set_ts_xy(100, 5, 2, &r, 0);
         },
         0, "100 \t5 \t2 : \t1.5 \t-2"},
        {"A_TS_IIII",
         [](EqData& v) {
             IIII r{1, 2, 3, 4};
             v.set_ts_iiii(100, 5, 2, &r, 0);
         },
         0, "100 \t5 \t2 : \t1 \t2 \t3 \t4"},
        {"A_TS_IFFF",
         [](EqData& v) {
             IFFF r{1, 2.5f, 3.5f, 4.5f};
             v.set_ts_ifff(100, 5, 2, &r, 0);
         },
         0, "100 \t5 \t2 : \t1 \t2.5 \t3.5 \t4.5"},
        {"A_TS_XYZS",
         [](EqData& v) {
             // The text lives in this lambda only, while the element is printed after it has
             // returned. set_ts_xyzs() therefore has to copy the text and may not keep the
             // pointer.
             char location[] = "north";
             XYZS r{1, 2.0f, 3.0f, 4.0f, {6, location}};
             v.set_ts_xyzs(100, 5, 2, &r, 0);
         },
         0, "100 \t5 \t2 : \t1 \t2 \t3 \t4 \tnorth"},
        {"A_TS_SPECTRUM",
         [&](EqData& v) {
             // The text ends with the status, the number of floats and the comment; the floats are
             // not listed. The status prints as a plain 3, without the padding that the whole text
             // of a SPECTRUM has.
             SPECTRUM s{{4, ts_text}, t0, 0.5f, 0.25f, 3, {2, ts_floats}};
             v.set_ts_spect(100, 5, 2, &s, 0);
         },
         0, "100 \t5 \t2 : \t1700000000 \t0.5 \t0.25 \t3 \t2 \tcmt"},
        {"A_TS_GSPECTRUM",
         [&](EqData& v) {
             // The empty braces set the statistics, the timing and the id to zero, so only the
             // members named below have to be filled in.
             GSPECTRUM g{};
             g.comment = {4, ts_text};
             g.time = t0;
             g.groups = 1;
             g.group_size = 2;
             // The group increment is printed with six decimals, 0.500000, unlike the other floats
             // of the same text.
             g.group_inc = 0.5f;
             g.x_start = 1.0f;
             g.x_step = 2.0f;
             g.status = 3;
             g.data = {2, ts_floats};
             v.set_ts_gspect(100, 5, 2, &g, 0);
         },
         0, "100 \t5 \t2 : \t1700000000 \t1 \t2 \t0.500000 \t1 \t2 \t3 \t2 \tcmt"},
        {"KEYVAL 0", [](EqData& v) { v.set_val("key", "value"); }, 0, "key:value"},
        {"KEYVAL 1", [](EqData& v) { v.set_val("key", "value"); }, 1, ""},
        {"USTR 0", [](EqData& v) { v.set(ustr_record()); }, 0, ustr_whole_text},
        {"USTR 1", [](EqData& v) { v.set(ustr_record()); }, 1, "illegal format"},
        {"XML 0", [](EqData& v) { v.set_xml("<a/>"); }, 0, "XML array length = 5"},
        {"XML 1", [](EqData& v) { v.set_xml("<a/>"); }, 1, "illegal format"},
        {"XYZS 0", [](EqData& v) { v.set_type(DATA_XYZS); }, 0, "illegal format"},
        {"INT error", [](EqData& v) { v.set(1, 0); v.error(101); }, 0, "illegal service"},
    };
    for (const ElementCase& c : cases) {
        // A new value for each entry, so an error or a type left by one entry cannot reach the
        // next.
        EqData v;
        c.build(v);
        EXPECT_EQ(element(v, c.index), c.expected) << c.name;
    }
}

// A KEYVAL entry is copied whole, beyond the room of formatted texts.
TEST(EqDataText, KeyvalEntryIsNotCut)
{
    EqData v;
    // 900 characters exceed the 239 of formatted texts, and with "k:" and the zero they take 903
    // bytes, which still fit into the buffer of 1024.
    const std::string value(900, 'v');
    ASSERT_EQ(v.set_val("k", value.c_str()), 1);
    EXPECT_EQ(element(v, 0), "k:" + value);
}

// A KEYVAL element without its text still ends the destination with a zero:
// a caller's buffer never keeps what it held (the helper's unterminated
// fill would be read past its end otherwise).
TEST(EqDataText, KeyvalElementWithoutTextIsEmpty)
{
    EqData v;
    ASSERT_EQ(v.set_val("k", "1"), 1);
    // A reference to the pointer inside the entry, so the text can be taken away and put back. The
    // order matters: the original pointer must be restored before v is destroyed, as the value
    // frees it.
    char*& text = v.data_block()->data.u.keyval.val[0].text.val;
    char* const own = text;
    text = nullptr;
    EXPECT_EQ(element(v, 0), "");
    text = own;  // the value frees its own entry
}

// ------------------------------------------------------------- structure

// The structure is kept in a lent block, as the message-queue reader hands
// it over.
struct StructureValue {
    // The block points into the bytes member, so this object has to outlive each EqData made from
    // it. A copy would still point to the bytes of the object it was copied from.
    explicit StructureValue(const varim::Structure& s)
    {
        varim::Serializer<varim::VectorStorage> writer;
        writer.write(s);
        bytes = writer.get_storage().get_vector();
        // The clearing also sets the error to 0. With another value there the text of the error
        // would be printed in place of the structure.
        std::memset(&block, 0, sizeof block);
        block.data.type = DATA_STRUCTURE;
        // The length is that of the serialized bytes; no terminating zero is added or counted.
        block.data.u.d_structure = {static_cast<std::uint32_t>(bytes.size()),
                                    reinterpret_cast<unsigned char*>(bytes.data())};
    }
    std::vector<char> bytes;
    EqDataBlock block;
};

TEST(EqDataText, StructurePrintsItsTextFormCutToTheFormattedRoom)
{
    varim::Structure small{varim::Field("a", std::int32_t{7}), varim::Field("name", "abc")};
    StructureValue s(small);
    // The value uses the block of s and takes no ownership, so s is declared first and destroyed
    // last.
    EqData v(&s.block, true);
    // Read in the viewing form, the text field is a view.
    const std::string small_text = "{\n  \"a\" (int32): 7,\n  \"name\" (string_view): \"abc\"\n}";
    EXPECT_EQ(whole(v), small_text);
    // A structure counts as a single element: index 0 gives the same text as the whole, and index
    // 1 is refused.
    EXPECT_EQ(element(v, 0), small_text);
    EXPECT_EQ(element(v, 1), "illegal format");

    // A thousand numbers are sure to give a text longer than the 239 characters of formatted
    // output.
    varim::Field::Vector<std::int32_t> numbers;
    for (int i = 0; i < 1000; ++i)
        numbers.push_back(i);
    varim::Structure large{varim::Field("big", std::move(numbers))};
    StructureValue l(large);
    EqData w(&l.block, true);
    const std::string text = varim::to_string(large);
    // A guard for the check that follows: with a shorter text, substr() would return it whole and
    // nothing would be shown about the cut.
    ASSERT_GT(text.size(), 239u);
    // The buffer has 1024 bytes, so the cut at 239 comes from the value's own formatting limit.
    EXPECT_EQ(whole(w), text.substr(0, 239));

    EqData missing;
    // The type is set but no bytes are stored, so there is nothing to deserialize. This throws and
    // does not give an empty text.
    missing.set_type(DATA_STRUCTURE);
    char b[80];
    EXPECT_THROW(missing.get_string(b, sizeof b), varim::Error);
}

// --------------------------------------------------------- destinations

TEST(EqDataText, DestinationsOfSizeZeroOneAndTooSmall)
{
    EqData text;
    text.set("hello world");
    EqData number;
    number.set(12345);
    EqData failed;
    failed.set(1);
    failed.error(101);
    EqData long_text;
    // 80 characters are one more than a text argument may have, which leads to the "data
    // corrupted" entry in the table.
    long_text.set(std::string(80, 'a'));
    EqData stamped;
    stamped.time(t0);

    using Writer = std::function<void(char*, std::size_t)>;
    struct DestinationCase {
        const char* name;
        Writer write;
        std::string small;  // with a destination of 6 bytes
    };
    // Each entry writes through another function, but the same rule holds for them: a size of 6
    // gives 5 characters and the zero. "illegal service" becomes "illeg", "data corrupted" becomes
    // "data " and "ill_format" becomes "ill_f". "12345" fits exactly.
    const std::vector<DestinationCase> cases = {
        {"get_string", [&](char* d, std::size_t n) { text.get_string(d, n); }, "hello"},
        {"get_string formatted", [&](char* d, std::size_t n) { number.get_string(d, n); }, "12345"},
        {"get_string(i)", [&](char* d, std::size_t n) { text.get_string(0, d, n); }, "hello"},
        {"get_string error", [&](char* d, std::size_t n) { failed.get_string(d, n); }, "illeg"},
        {"check_error", [&](char* d, std::size_t n) { failed.check_error(d, n); }, "illeg"},
        {"get_string_arg", [&](char* d, std::size_t n) { text.get_string_arg(d, n); }, "hello"},
        {"get_string_arg corrupted", [&](char* d, std::size_t n) { long_text.get_string_arg(d, n); }, "data "},
        {"get_string_extra", [&](char* d, std::size_t n) { number.get_string_extra(1, d, n); }, "ill_f"},
        {"time_string", [&](char* d, std::size_t n) { stamped.time_string(d, n); }, "23:13"},
        {"get_time_string", [&](char* d, std::size_t n) { stamped.get_time_string(d, n); }, "23:13"},
    };
    for (const DestinationCase& c : cases) {
        // Two bytes more than the largest size passed, so that a write behind the stated size
        // changes an 'X'.
        char b[8];
        std::memset(b, 'X', sizeof b);
        c.write(b, 0);
        EXPECT_EQ(b[0], 'X') << c.name << ": size 0 writes nothing";
        // No new fill is needed before this call, because the call with size 0 has just been shown
        // to leave the first byte alone.
        c.write(b, 1);
        EXPECT_EQ(b[0], '\0') << c.name << ": size 1 writes the zero only";
        EXPECT_EQ(b[1], 'X') << c.name;
        std::memset(b, 'X', sizeof b);
        c.write(b, 6);
        EXPECT_EQ(std::string(b), c.small) << c.name;
        // Byte 6 is the first one outside the destination.
        EXPECT_EQ(b[6], 'X') << c.name;
        c.write(nullptr, 10);  // a null destination is ignored
    }
    // The return value still reports the error when there is nowhere to write its text.
    EXPECT_EQ(failed.check_error(nullptr, 10), 1);
    // get_string() returns the destination it was given, and thus null here. The result must not
    // be used as a text unchecked.
    EXPECT_EQ(number.get_string(nullptr, 10), nullptr);
}

// ------------------------------------------------------------ errors

TEST(EqDataText, CheckErrorReportsAndWritesOnlyForErrors)
{
    EqData v;
    v.set(42);
    char b[40];
    std::memset(b, 'X', sizeof b);
    // Without an error the buffer stays as it was. A caller must look at the return value before
    // it reads the text, which may not even be terminated.
    EXPECT_EQ(v.check_error(b, sizeof b), 0);
    EXPECT_EQ(b[0], 'X');

    v.xerror(3, 1, "x");  // the text becomes the value
    EXPECT_EQ(v.check_error(b, sizeof b), 1);
    EXPECT_STREQ(b, "x");
    EXPECT_EQ(v.get_string(), "x");

    // The A_USTR error text is read within its 80-byte area.
    EqData w;
    // The text is cut twice: 100 characters become 79 and a zero in the element, and those become
    // 39 and a zero in the buffer of 40 bytes. get_string() has no such buffer and gives the 79.
    w.set(1, 1.0f, 1.0f, 0, std::string(100, 'e'), 0);
    w.error(5);
    EXPECT_EQ(w.check_error(b, sizeof b), 1);
    EXPECT_EQ(std::string(b), std::string(39, 'e'));
    EXPECT_EQ(w.get_string(), std::string(79, 'e'));
}

TEST(EqDataText, WithoutBlockEverythingReportsUnavailableServer)
{
    EqData v;
    // From here on the value has no block to read type, time or error from. Each of the calls
    // below has to notice this before it touches any data.
    v.destroy_block();
    char b[40];
    EXPECT_EQ(v.check_error(b, sizeof b), 1);
    EXPECT_STREQ(b, "unavailable server");
    // The same text is still in the buffer from the call before; the fill makes sure that the next
    // result was really written.
    std::memset(b, 'X', sizeof b);
    EXPECT_STREQ(v.time_string(b, sizeof b), "unavailable server");
    std::string s;
    EXPECT_EQ(v.time_string(s), "unavailable server");
    EXPECT_EQ(v.get_string(), "unavailable server");
    // The string still holds "unavailable server" from above, so the empty result shows that the
    // indexed form clears it and does not report the absent block.
    EXPECT_EQ(v.get_time_string(0, s), "");
    std::memset(b, 'X', sizeof b);
    EXPECT_STREQ(v.get_string_arg(1, b, sizeof b), "unavailable server");
}

// ---------------------------------------------------------------- times

std::string time_text(const EqData& v)
{
    char b[240];
    std::memset(b, 'X', sizeof b);
    return v.get_time_string(b, sizeof b);
}

// The indexed buffer form. It differs from the form without an index and from the string form in
// which time it chooses, so each has its own helper.
std::string time_text(const EqData& v, int i)
{
    char b[240];
    std::memset(b, 'X', sizeof b);
    return v.get_time_string(i, b, sizeof b);
}

std::string time_string_form(const EqData& v, int i)
{
    // The earlier contents would come back if the function left the string alone, which makes
    // "empty" and "unchanged" distinguishable in the results.
    std::string s = "previous";
    return v.get_time_string(i, s);
}

TEST(EqDataText, TimeStringOfTheTimeStamp)
{
    EqData v;
    v.time(t0);
    char b[80];
    EXPECT_EQ(std::string(v.time_string(b, sizeof b)), T0);
    std::string s;
    EXPECT_EQ(v.time_string(s), T0);

    // A time without local time: empty in the buffer, unchanged string.
    v.data_block()->time = no_local_time;
    // The two forms differ here: the buffer receives an empty text, while the string keeps what it
    // held.
    EXPECT_STREQ(v.time_string(b, sizeof b), "");
    s = "kept";
    EXPECT_EQ(v.time_string(s), "kept");
}

TEST(EqDataText, TimeStringOfEachTypesOwnTime)
{
    // Three expected texts per type, because the three forms of get_time_string() do not agree on
    // the source of the time.
    struct TimeCase {
        const char* name;
        Build build;
        std::string no_index;      // get_time_string(destination)
        std::string index_0;       // get_time_string(0, destination)
        std::string string_0;      // get_time_string(0, string)
    };
    const std::string TT = T0 + ", " + T1;
    // A TDS gives its own time except in the indexed buffer form, which uses the time stamp of the
    // value. TTII joins both of its times with a comma. An array of TDS has no single time, so
    // without an index the time stamp of the value is used, while A_USTR then takes its first
    // element. An error replaces the time in both buffer forms, but not in the string form.
    const std::vector<TimeCase> cases = {
        // The value's own time stamp is t0 + 60 (T1) throughout.
        {"TDS", [](EqData& v) { v.set(t0, 1.0f, static_cast<unsigned char>(0)); }, T0, T1, T0},
        {"USTR", [](EqData& v) { v.set(ustr_record()); }, T0, T1, T1},
        {"TTII", [](EqData& v) { v.set(t0, t0 + 60, 1, 2); }, TT, T1, TT},
        {"SPECTRUM", make_spectrum, T0, T0, T0},
        {"GSPECTRUM", [](EqData& v) { v.set(9u, 1, 2, 0.5f, "g", t0, 1.0f, 2.0f, 3u, three_floats, 3); }, T0, T0,
         T0},
        {"A_TDS", make_a_tds, T1, T0, T0},
        {"A_USTR", [](EqData& v) { v.set(ustr_record(), 0); }, T0, T0, T0},
        {"A_USTR empty", [](EqData& v) { v.set_type(DATA_A_USTR); }, "", "", ""},
        {"INT", [](EqData& v) { v.set(1); }, T1, T1, T1},
        {"NULL", [](EqData&) {}, T1, T1, T1},  // length() 0: index 0 is not above it
        {"error", [](EqData& v) { v.error(101, "gone"); }, "gone", "gone", T1},
    };
    for (const TimeCase& c : cases) {
        EqData v;
        c.build(v);
        // Set after building, so that the time stamp is known whatever the setters did to it. One
        // minute apart from t0, it shows in the text which of the two times was used.
        v.time(t0 + 60);
        EXPECT_EQ(time_text(v), c.no_index) << c.name;
        EXPECT_EQ(time_text(v, 0), c.index_0) << c.name;
        EXPECT_EQ(time_string_form(v, 0), c.string_0) << c.name;
    }
}

TEST(EqDataText, IndexedTimeStringOutsideTheElementsIsEmpty)
{
    EqData tds;
    // Two elements, so 1 is the last valid index; 2 and -1 lie just outside on either side.
    make_a_tds(tds);
    EXPECT_EQ(time_text(tds, 1), T1);
    EXPECT_EQ(time_text(tds, 2), "");
    EXPECT_EQ(time_text(tds, -1), "");
    EXPECT_EQ(time_string_form(tds, 1), T1);
    EXPECT_EQ(time_string_form(tds, 2), "");
    EXPECT_EQ(time_string_form(tds, -1), "");

    // For types whose time does not depend on the index the string form
    // gives the time up to index length() itself, and nothing above it.
    EqData number;
    number.set(1);
    number.time(t0);
    // An INT has length 1, so index 1 equals the length and still gives the time, while 2 is above
    // it.
    EXPECT_EQ(time_string_form(number, 1), T0);
    EXPECT_EQ(time_string_form(number, 2), "");
    EqData spectrum;
    make_spectrum(spectrum);  // three floats
    EXPECT_EQ(time_string_form(spectrum, 3), T0);
    EXPECT_EQ(time_string_form(spectrum, 4), "");
}

TEST(EqDataText, TimeStringWithoutLocalTime)
{
    EqData v;
    // The first time has no text, but the comma stays and the second time follows it. The string
    // form gives an empty text for the same value.
    v.set(no_local_time, t0, 1, 2);
    EXPECT_EQ(time_text(v), ", " + T0);
    EXPECT_EQ(time_string_form(v, 0), "");
    EqData w;
    w.set(no_local_time, 1.0f, static_cast<unsigned char>(0));
    // The local time shrinks to a pair of quotes, and the number behind it is still printed in
    // full, so the time itself is not lost.
    EXPECT_EQ(whole(w), tab({"\"\"", std::to_string(no_local_time), "1", " 0"}));
}

// ------------------------------------------------------- text arguments

std::string arg(const EqData& v)
{
    // Large enough for the longest valid argument, 79 characters and a zero, so no case in the
    // table is cut by the buffer.
    char b[100];
    std::memset(b, 'X', sizeof b);
    return v.get_string_arg(b, sizeof b);
}

// With an index the element texts of arrays can be chosen. Types with one text of their own ignore
// it.
std::string arg(const EqData& v, int i)
{
    char b[100];
    std::memset(b, 'X', sizeof b);
    return v.get_string_arg(i, b, sizeof b);
}

TEST(EqDataText, TextArguments)
{
    struct ArgCase {
        const char* name;
        Build build;
        std::string no_index;
        int index;
        std::string indexed;
    };
    // STRING with index 5 still gives its text, as do spectra, images and multi-dimensional arrays
    // by their comment. 79 characters pass and 80 are reported as "data corrupted". Arrays of USTR
    // or XYZS use element 0 when no index is given and an empty text for an index outside.
    // Time-stamped arrays give a text only with an index. Types without text give an empty one,
    // and an error comes before the stored text.
    const std::vector<ArgCase> cases = {
        {"STRING", [](EqData& v) { v.set("hello"); }, "hello", 5, "hello"},
        {"TEXT of 79", [](EqData& v) { v.set_type(DATA_TEXT); v.set(std::string(79, 't')); },
         std::string(79, 't'), 0, std::string(79, 't')},
        {"TEXT of 80", [](EqData& v) { v.set(std::string(80, 't')); }, "data corrupted", 0, "data corrupted"},
        {"SPECTRUM", make_spectrum, "abc", 0, "abc"},
        {"MDA", make_mda, "cube", 0, "cube"},
        {"IMAGE", make_image, "image", 0, "image"},
        {"A_USTR",
         [](EqData& v) {
             // Two different texts, so the form without an index is seen to take the first and
             // index 1 the second.
             v.set(1, 1.0f, 1.0f, 0, "first", 0);
             v.set(1, 1.0f, 1.0f, 0, "second", 1);
         },
         "first", 1, "second"},
        {"A_USTR past end", [](EqData& v) { v.set(1, 1.0f, 1.0f, 0, "first", 0); }, "first", 1, ""},
        {"A_USTR empty", [](EqData& v) { v.set_type(DATA_A_USTR); }, "", 0, ""},
        {"A_XYZS", [](EqData& v) { v.set_xyzs(1, 2.0f, 3.0f, 4.0f, "north", 0); }, "north", -1, ""},
        {"A_TS_STRING", [](EqData& v) { v.set_ts_str(1, 2, 3, "abc", 0); }, "", 0, "abc"},
        {"A_TS_USTR",
         [](EqData& v) {
             // The record is local to the lambda but is read after it has returned, so the array
             // must hold its own copy.
             USTR r = ustr_record();
             v.set_ts_ustr(1, 2, 3, &r, 0);
         },
         "", 0, "txt"},
        {"A_TS_XYZS",
         [](EqData& v) {
             char location[] = "north";
             XYZS r{1, 2.0f, 3.0f, 4.0f, {6, location}};
             v.set_ts_xyzs(1, 2, 3, &r, 0);
         },
         "", 0, "north"},
        {"INT", [](EqData& v) { v.set(42); }, "", 0, ""},
        {"error", [](EqData& v) { make_spectrum(v); v.error(101); }, "illegal service", 0, "illegal service"},
    };
    for (const ArgCase& c : cases) {
        EqData v;
        c.build(v);
        EXPECT_EQ(arg(v), c.no_index) << c.name;
        EXPECT_EQ(arg(v, c.index), c.indexed) << c.name;
    }
}

// A lent element text whose count exceeds its bound is not read past.
TEST(EqDataText, CorruptedCountsAreNotFollowed)
{
    // No zero is stored anywhere in these 90 bytes, so any function that searched for the end of
    // the text would run past the array.
    char text[90];
    std::memset(text, 'z', sizeof text);
    // The count of 90 is above the bound of 80 bytes for an element text. The setters cut their
    // texts, so such a count is put in by hand through a lent block.
    USTR element{1, 1.0f, 1.0f, 0, {90, text}};
    EqDataBlock block;
    std::memset(&block, 0, sizeof block);
    block.data.type = DATA_A_USTR;
    block.data.u.a_ustr = {1, &element};
    EqData v(&block, true);
    EXPECT_EQ(arg(v), "data corrupted");
    // The value works on the lent block itself, so a change made here takes effect without a
    // further call on v.
    block.error = 5;
    char b[200];
    v.check_error(b, sizeof b);
    // The message is cut at 80 characters by the bound of the element text; the buffer of 200
    // would have had room for all 90.
    EXPECT_EQ(std::string(b), std::string(80, 'z'));
}

// ------------------------------------------------------------- step point

TEST(EqDataText, StepPointBeforeAnElement)
{
    EqData v;
    make_a_tds(v);
    char b[240];
    // The step point lies one second before element 1 and repeats the value and status of element
    // 0: t0 + 60 - 1 gives 1700000059, with 1.5 and " a". Drawn as a line, the old value then
    // holds until just before the new one.
    EXPECT_EQ(std::string(v.get_string_extra(1, b, sizeof b)),
              tab({quoted("23:14.19 14. Nov. 2023"), "1700000059", "1.5", " a"}));
    // Element 0 has no predecessor to take a value from, and index 2 lies behind the last element;
    // both give an empty text.
    EXPECT_STREQ(v.get_string_extra(0, b, sizeof b), "");
    EXPECT_STREQ(v.get_string_extra(2, b, sizeof b), "");
    EqData xy;
    xy.set(1.0f, 2.0f, 0);
    // An array without times has no step point, which is reported as a text and not by an
    // exception.
    EXPECT_STREQ(xy.get_string_extra(0, b, sizeof b), "ill_format");
}

// ----------------------------------------------------------- get_string()

TEST(EqDataText, StringResultGivesStoredTextsWhole)
{
    EqData text;
    // 600 characters are beyond the formatting limit of 239, which does not apply to stored texts.
    text.set(std::string(600, 'q'));
    text.error(3);  // not consulted for stored texts
    EXPECT_EQ(text.get_string(), std::string(600, 'q'));

    EqData xml;
    xml.set_xml("<a/>");
    // The buffer form prints "XML array length = 5" for this value; the string form is the one
    // that gives the contents.
    EXPECT_EQ(xml.get_string(), "<a/>");

    EqData number;
    number.set(7);
    // For a number the error does replace the value, in contrast to the stored text above, where
    // the caller has to ask for the error separately.
    number.error(101);
    EXPECT_EQ(number.get_string(), "illegal service");
}

}  // namespace
