// Setting the type, header words, texts, scalars and array elements of an
// EqData, and resizing arrays with length(n). Storage that arrives from
// outside (lent blocks) has exactly its stated size, so that resizing past
// what exists shows up under AddressSanitizer.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "eq_data_support.h"
#include "varim/values/eq_data.h"
#include "varim/values/eq_errors.h"

using varim::BoundedArray;
using varim::EqData;

namespace {

// A SPECTRUM with these floats and comment, copied into `into`.
void put_spectrum(EqData& into, const std::vector<float>& data, const std::string& comment)
{
    Lent lent(DATA_SPECTRUM);
    lent.u().d_spectrum.data = lent.array(data);
    lent.u().d_spectrum.comment = lent.text(comment, static_cast<std::uint32_t>(comment.size() + 1));
    lent.u().d_spectrum.x_step = 0.5f;
    EqData view(&lent.block, true);
    into.copy_from(&view);
}

std::vector<float> floats_of(const EqData& v)
{
    const float* f = v.get_float_array();
    return std::vector<float>(f, f + v.length());
}

std::string comment_of(const EqData& v)
{
    const SPECTRUM* s = v.get_spectrum();
    return s->comment.val == nullptr ? "<null>" : std::string(s->comment.val);
}

}  // namespace

// ------------------------------------------------------------------------
// Type and header words

TEST(EqDataSet, SetTypeClearsAndPreallocates)
{
    EqData v;
    v.set(std::string(100, 'x'));
    v.error(7);
    v.set_type(DATA_A_TS_INT);
    EXPECT_EQ(v.type(), DATA_A_TS_INT);
    EXPECT_EQ(v.length(), 0);
    EXPECT_EQ(v.error(), 7);  // header words stay
    ASSERT_NE(u(v).a_ts_int.val, nullptr);
    EXPECT_GE(v.capacity(), 8192 * sizeof(TS_INT));
    v.set_type(12345);  // not validated
    EXPECT_EQ(v.type(), 12345);
    EXPECT_EQ(v.length(), 1);
}

TEST(EqDataSet, ErrorWords)
{
    EqData v;
    v.data_block()->error = 0x20005;
    v.error(5);
    EXPECT_EQ(v.data_block()->error, 5);
    EXPECT_EQ(v.type(), DATA_NULL);

    v.xerror(3, 0x12345, "x");
    EXPECT_EQ(v.data_block()->error, 0x23450003);
    EXPECT_EQ(v.type(), DATA_STRING);
    EXPECT_EQ(std::string(v.get_string_view()), "x");

    // The extended error has 14 bits; bits 30 and 31 are never set, so the
    // word reads back as written and stays non-negative.
    v.xerror(0x1FFFF, 0xFFFF, "y");
    EXPECT_EQ(v.data_block()->error, 0x3FFFFFFF);
    EXPECT_EQ(v.error(), 0xFFFF);
    EXPECT_EQ(v.xerror(), 0x3FFF);
    v.xerror(1, -1, "z");
    EXPECT_GE(v.data_block()->error, 0);
    EXPECT_EQ(v.xerror(), 0x3FFF);

    v.error(101, std::string(120, 'e'));
    EXPECT_EQ(v.data_block()->error, 101);
    EXPECT_EQ(v.type(), DATA_TEXT);
    EXPECT_EQ(v.length(), 121);
}

TEST(EqDataSet, TimesAndEventNumbers)
{
    EqData v;
    v.set(42);
    v.time(100, 7);
    EXPECT_EQ(v.time(), 100);
    EXPECT_EQ(v.data_block()->usec, 7u);
    v.time(200);
    EXPECT_EQ(v.time(), 200);
    EXPECT_EQ(v.data_block()->usec, 0u);

    const std::time_t before = std::time(nullptr);
    v.time(0);
    EXPECT_GE(v.time(), before);
    EXPECT_LE(v.time(), std::time(nullptr));
    EXPECT_EQ(v.data_block()->usec, 0u);
    v.time(0, 1234567);  // the microseconds given are ignored
    EXPECT_GE(v.time(), before);
    EXPECT_LT(v.data_block()->usec, 1000000u);

    v.set_timestamp(varim::Timestamp::from_microseconds(1700000000'250000));
    EXPECT_EQ(v.time(), 1700000000);
    EXPECT_EQ(v.data_block()->usec, 250000u);
    EXPECT_EQ(v.get_timestamp(), varim::Timestamp::from_microseconds(1700000000'250000));
    v.set_timestamp(varim::Timestamp::from_microseconds(-1));  // before 1970
    EXPECT_EQ(v.time(), -1);
    EXPECT_EQ(v.data_block()->usec, 999999u);

    v.mpnum(0x1'0000'0002ll);
    EXPECT_EQ(v.mpnum(), 0x1'0000'0002ll);
    v.set_event_id(varim::EventId(-5));
    EXPECT_EQ(v.get_event_id().value(), -5);

    // Header setters leave the value, value setters leave the header.
    EXPECT_EQ(v.get_value<int>(), 42);
    v.set(1.5);
    EXPECT_EQ(v.get_event_id().value(), -5);
    EXPECT_EQ(v.time(), -1);
}

// ------------------------------------------------------------------------
// Texts and scalars

TEST(EqDataSet, TextBounds)
{
    struct Case {
        const char* what;
        int start_type;  // DATA_TEXT: the value holds a TEXT first
        std::size_t length;
        int type;
        int stored;
    };
    const Case cases[] = {
        {"empty", DATA_INT, 0, DATA_STRING, 1},
        {"79 characters", DATA_NULL, 79, DATA_STRING, 80},
        {"80 characters", DATA_STRING, 80, DATA_TEXT, 81},
        {"short text into TEXT", DATA_TEXT, 2, DATA_TEXT, 3},
        {"longest TEXT", DATA_NULL, 0x800000, DATA_TEXT, 0x800000},
    };
    for (const Case& c : cases) {
        EqData v;
        if (c.start_type == DATA_TEXT)
            v.set(std::string(90, 't'));
        else if (c.start_type == DATA_INT)
            v.set(3);
        const std::string text(c.length, 'a');
        v.set(tovik::string_view(text));
        EXPECT_EQ(v.type(), c.type) << c.what;
        EXPECT_EQ(v.length(), c.stored) << c.what;
        const std::string expected(static_cast<std::size_t>(c.stored) - 1, 'a');
        EXPECT_EQ(std::string(v.get_string_view()), expected) << c.what;
        EXPECT_EQ(v.get_char_array()[c.stored - 1], '\0') << c.what;
        if (c.type == DATA_STRING) {
            EXPECT_GE(v.capacity(), 80u) << c.what;
        }
    }

    EqData v;
    v.set(static_cast<const char*>(nullptr));
    EXPECT_EQ(v.type(), DATA_STRING);
    EXPECT_EQ(v.length(), 1);
    v.set("a\0b");
    EXPECT_EQ(v.length(), 2);
}

TEST(EqDataSet, TextTakenFromTheValueItself)
{
    // The whole 80-byte area of a STRING set again: it becomes a TEXT in a
    // new buffer, and the source must be read before the old one goes.
    EqData v;
    v.set("abc");
    ASSERT_EQ(v.capacity(), 80u);
    v.set(tovik::string_view(v.get_char_array(), 80));
    EXPECT_EQ(v.type(), DATA_TEXT);
    EXPECT_EQ(v.length(), 81);
    EXPECT_STREQ(v.get_char_array(), "abc");

    v.set(std::string(100, 'q') + "tail");
    v.set(v.get_string_view().substr(100));
    EXPECT_EQ(std::string(v.get_string_view()), "tail");
}

TEST(EqDataSet, Scalars)
{
    EqData v;
    v.set(std::string(90, 'x'));
    v.set(true);
    EXPECT_EQ(v.type(), DATA_BOOL);
    EXPECT_EQ(u(v).d_bool, 1);
    EXPECT_EQ(v.set_bool(-3), 1);
    EXPECT_EQ(u(v).d_bool, 1);
    v.set_bool(0);
    EXPECT_EQ(u(v).d_bool, 0);
    v.set(short{-2});
    EXPECT_EQ(v.type(), DATA_SHORT);
    EXPECT_EQ(u(v).d_short, -2);
    v.set(static_cast<unsigned short>(65535));
    EXPECT_EQ(v.type(), DATA_USHORT);
    v.set(-7);
    EXPECT_EQ(v.type(), DATA_INT);
    v.set(7u);
    EXPECT_EQ(v.type(), DATA_UINT);
    v.set(-7ll);
    EXPECT_EQ(v.type(), DATA_LONG);
    EXPECT_EQ(u(v).d_long, -7);
    v.set(7ull);
    EXPECT_EQ(v.type(), DATA_ULONG);
    v.set(1.5f);
    EXPECT_EQ(v.type(), DATA_FLOAT);
    v.set(2.5);
    EXPECT_EQ(v.type(), DATA_DOUBLE);
    EXPECT_EQ(u(v).d_double, 2.5);
}

// ------------------------------------------------------------------------
// Array elements

TEST(EqDataSet, ElementSetterBasics)
{
    EqData v;
    v.set(7, 0);
    EXPECT_EQ(v.type(), DATA_A_INT);
    EXPECT_EQ(v.length(), 1);
    EXPECT_EQ(v.get_int(0), 7);
    v.set(2.7f, 0);
    EXPECT_EQ(v.get_int(0), 2);
    v.set(-1e30, 1);  // beyond the range: the nearest bound
    EXPECT_EQ(v.get_int(1), std::numeric_limits<int>::min());
    v.set(3, 4);
    EXPECT_EQ(v.length(), 5);
    v.set(9, 2);
    EXPECT_EQ(v.length(), 5);  // the count never shrinks here

    EqData b;
    b.set(false, 0);
    EXPECT_EQ(b.type(), DATA_A_BOOL);
    b.set(1.0, 5);
    EXPECT_EQ(b.length(), 6);
    EXPECT_EQ(u(b).a_bool.val[5], 1);
    b.set(std::numeric_limits<double>::quiet_NaN(), 1);
    EXPECT_EQ(u(b).a_bool.val[1], 1);

    EqData s;
    s.set(short{0}, 0);
    s.set(70000, 0);
    EXPECT_EQ(u(s).a_short.val[0], 4464);
    EXPECT_EQ(s.type(), DATA_A_SHORT);

    EqData us;
    us.set(1ull, 0);
    EXPECT_EQ(us.type(), DATA_A_ULONG);
    us.set(-1ll, 1);
    EXPECT_EQ(u(us).a_ulong.val[1], ~0ull);
}

TEST(EqDataSet, ElementSetterLimitsAndTexts)
{
    // Largest index of each plain array: accepted; one more: refused with
    // the type's name, the value unchanged.
    struct Case {
        std::function<void(EqData&, int)> set;
        int largest;
        const char* name;
    };
    const Case cases[] = {
        {[](EqData& v, int i) { v.set(1.0f, i); }, 0x3FFFF, "A_FLOAT"},
        {[](EqData& v, int i) { v.set(1, i); }, 0x3FFFF, "A_INT"},
        {[](EqData& v, int i) { v.set(1u, i); }, 0x3FFFF, "A_UINT"},
        {[](EqData& v, int i) { v.set(short{1}, i); }, 0x3FFFF, "A_SHORT"},
        {[](EqData& v, int i) { v.set(static_cast<unsigned short>(1), i); }, 0x3FFFF, "A_USHORT"},
        {[](EqData& v, int i) { v.set(1ll, i); }, 0x3FFFF, "A_LONG"},
        {[](EqData& v, int i) { v.set(1ull, i); }, 0x3FFFF, "A_ULONG"},
        {[](EqData& v, int i) { v.set(1.0, i); }, 0x1FFFF, "A_DOUBLE"},
        {[](EqData& v, int i) { v.set(true, i); }, 8191, "A_BOOL"},
    };
    for (const Case& c : cases) {
        EqData v;
        c.set(v, c.largest);
        EXPECT_EQ(v.length(), c.largest + 1) << c.name;
        EXPECT_EQ(v.type_string(static_cast<VarimDataTypeId>(v.type())), std::string(c.name));
        const std::string over = thrown_text([&] { c.set(v, c.largest + 1); });
        EXPECT_EQ(over, "Index out of range (" + std::string(c.name) + "): " + std::to_string(c.largest + 1));
        EXPECT_EQ(thrown_text([&] { c.set(v, -1); }), "Index out of range (" + std::string(c.name) + "): -1");
        EXPECT_EQ(v.length(), c.largest + 1) << c.name;
    }
    EqData v;
    v.set(1, 0);
    EXPECT_THROW(v.set(1, 0x40000), std::out_of_range);
    EXPECT_EQ(thrown_text([&] { v.set(1, 0x40000); }), "Index out of range (A_INT): 262144");

    // A NULL value takes the array type before the index is refused.
    EqData fresh;
    EXPECT_THROW(fresh.set(1.0, 0x20000), std::out_of_range);
    EXPECT_EQ(fresh.type(), DATA_A_DOUBLE);

    EqData text;
    text.set("abc");
    EXPECT_THROW(text.set(1, 0), varim::Error);
    EXPECT_EQ(thrown_text([&] { text.set(1, 0); }), "Invalid type for array set operation: STRING");
    EXPECT_EQ(std::string(text.get_string_view()), "abc");
    EqData keys;
    keys.set_val("k", "v");
    EXPECT_EQ(thrown_text([&] { keys.set(1, 0); }), "Invalid type for array set operation: KEYVAL");
}

TEST(EqDataSet, ElementSetterOnRecordsAndFixedData)
{
    EqData ustr;
    ustr.set(USTR{1, 0, 0, 0, {4, const_cast<char*>("abc")}});
    ustr.set(2.5, 1);
    ustr.set(9ll, 3);
    EXPECT_EQ(u(ustr).d_ustr.float1, 2.5f);
    EXPECT_EQ(u(ustr).d_ustr.time, 9);
    EXPECT_STREQ(u(ustr).d_ustr.string.val, "abc");
    EXPECT_THROW(ustr.set(1, 4), std::out_of_range);

    // A_USTR and A_XYZS: the members of element 0, created when missing.
    EqData records;
    records.set_type(DATA_A_USTR);
    records.set(7, 0);
    records.set(1.5f, 2);
    EXPECT_EQ(records.length(), 1);
    EXPECT_EQ(records.get_int(0), 7);
    EXPECT_EQ(records.get_float(2), 1.5f);
    EXPECT_EQ(u(records).a_ustr.val[0].string.val, nullptr);
    EXPECT_THROW(records.set(1, 4), std::out_of_range);
    EqData xyzs;
    xyzs.set_type(DATA_A_XYZS);
    xyzs.set(-3.5, 3);
    EXPECT_EQ(xyzs.length(), 1);
    EXPECT_EQ(u(xyzs).a_xyzs.val[0].z, -3.5f);
    EXPECT_EQ(thrown_text([&] { xyzs.set(1, 4); }), "Index out of range (A_XYZS): 4");
    EXPECT_EQ(xyzs.length(), 1);

    EqData sp;
    put_spectrum(sp, {1.0f, 2.0f}, "c");
    sp.set(7, 1);
    EXPECT_EQ(floats_of(sp), (std::vector<float>{1.0f, 7.0f}));
    EXPECT_EQ(thrown_text([&] { sp.set(7, 2); }), "Index out of range (SPECTRUM): 2");

    Lent pixels(DATA_IMAGE);
    pixels.u().d_image.data = pixels.array(std::vector<unsigned char>{0, 0});
    EqData view(&pixels.block, true);
    EqData image(view);
    image.set(300, 0);
    EXPECT_EQ(u(image).d_image.data.val[0], 44);
    EXPECT_THROW(image.set(1, 2), std::out_of_range);
}

// ------------------------------------------------------------------------
// Resizing

TEST(EqDataSet, LengthCapsEachArrayFamily)
{
    struct Case {
        int type;
        int requested;
        int expected;
        int element;  // bytes of one element, at least
    };
    const Case cases[] = {
        {DATA_A_FLOAT, 0x50000, 0x40000, 4},  {DATA_A_INT, 0x40001, 0x40000, 4},
        {DATA_A_SHORT, 0x50000, 0x40000, 2},  {DATA_A_ULONG, 0x50000, 0x40000, 8},
        {DATA_A_DOUBLE, 0x50000, 0x20000, 8}, {DATA_A_BOOL, 9000, 8192, 4},
        {DATA_A_BYTE, 0x2000001, 0x2000000, 1}, {DATA_A_TDS, 3000, 2000, 16},
        {DATA_A_XY, 9000, 8192, 8},           {DATA_A_USTR, 9000, 8000, 120},
        {DATA_A_XYZS, 2000, 1000, 96},        {DATA_A_THUMBNAIL, 20000, 10000, 48},
        {DATA_A_TS_INT, 9000, 8192, 64},      {DATA_A_TS_STRING, 9000, 8192, 64},
        {DATA_A_TS_XML, 200, 128, 64},        {DATA_A_TS_SPECTRUM, 200, 128, 64},
        {DATA_A_TS_USTR, 2000, 1000, 64},     {DATA_KEYVAL, 2000, 1000, 64},
        {DATA_A_TS_GSPECTRUM, 100, 64, 64},   {DATA_SPECTRUM, 0x700000, 0x600000, 4},
    };
    // Each row from an empty value and from one whose buffer (kept by
    // set_type) would hold the whole request: the cap is the count's, not
    // the buffer's.
    for (const bool large : {false, true}) {
        for (const Case& c : cases) {
            EqData v;
            if (large) {
                v.set_type(DATA_A_BYTE);
                ASSERT_EQ(v.length(std::min(c.requested * c.element + 4096, 0x2000000)), 1);
            }
            v.set_type(c.type);
            EXPECT_EQ(v.length(c.requested), 1) << c.type << " large " << large;
            EXPECT_EQ(v.length(), c.expected) << c.type << " large " << large;
            // Every element is readable: a copy reads them all.
            EqData copy(v);
            EXPECT_EQ(copy.length(), c.expected) << c.type;
            EXPECT_EQ(v.length(3), 1) << c.type;
            EXPECT_EQ(v.length(), 3) << c.type;
        }
    }

    // Types without a resizable count, and those the table leaves out.
    for (int type : {DATA_NULL, DATA_INT, DATA_STRING, DATA_TEXT, DATA_IIII, DATA_MDA_FLOAT, DATA_STRUCTURE,
                     DATA_A_TS_SHORT, DATA_A_TS_USHORT, DATA_A_TS_UINT, DATA_A_TS_ULONG}) {
        EqData v;
        v.set_type(type);
        EXPECT_EQ(v.length(5), 0) << type;
    }
    EqData s;
    s.set("abc");
    EXPECT_EQ(s.length(1), 0);
    EXPECT_EQ(s.length(), 4);
}

// Element 0 parsed from text keeps its text behind its record; records
// gained by a resize never lie on it.
TEST(EqDataSet, LengthKeepsTheTextOfAParsedElement)
{
    struct Case {
        int type;
        const char* input;
        const char* text;
    };
    const Case cases[] = {
        {DATA_A_USTR, "3 1.5 2.5 100 \"txt\"", "txt"},
        {DATA_A_XYZS, "1 2 3 4 \"north\"", "north"},
    };
    for (const Case& c : cases) {
        for (const int grown : {2, 5}) {
            EqData v;
            v.set_type(c.type);
            ASSERT_EQ(v.set_from_string(c.input), 1) << c.input;
            ASSERT_EQ(v.length(grown), 1);
            EXPECT_EQ(v.length(), grown);
            char text[100];
            EXPECT_STREQ(v.get_string_arg(0, text, sizeof text), c.text) << c.input << " grown to " << grown;
            EXPECT_STREQ(v.get_string_arg(1, text, sizeof text), "") << c.input;
            EXPECT_EQ(v.get_int(0), c.type == DATA_A_USTR ? 3 : 1) << c.input;
            const EqData copy(v);
            EXPECT_STREQ(copy.get_string_arg(0, text, sizeof text), c.text) << c.input;
        }
    }
}

TEST(EqDataSet, LengthShrinksAndGrowsBack)
{
    EqData v;
    for (int i = 0; i < 3; ++i)
        v.set(i + 1, i);
    EXPECT_EQ(v.length(1), 1);
    EXPECT_EQ(v.length(), 1);
    EXPECT_EQ(v.length(3), 1);
    EXPECT_EQ(v.get_int(2), 3);  // storage that holds them keeps them

    Lent pixels(DATA_IMAGE);
    pixels.u().d_image.data = pixels.array(std::vector<unsigned char>(10, 1));
    EqData view(&pixels.block, true);
    EqData image(view);
    EXPECT_EQ(image.length(3), 1);
    EXPECT_EQ(image.length(), 3);
    EXPECT_EQ(image.length(4), 0);
    EXPECT_EQ(image.length(), 3);

    EqData thumbs;
    thumbs.set_type(DATA_A_THUMBNAIL);
    EXPECT_EQ(thumbs.length(4), 1);
    EXPECT_EQ(thumbs.capacity(), 4 * sizeof(THUMBNAIL));
    EXPECT_EQ(thumbs.length(2), 1);
    EXPECT_EQ(thumbs.length(5), 0);  // beyond the buffer taken
    EXPECT_EQ(thumbs.length(), 2);
}

// Counts raised without writing must never show what the allocator left in
// the buffer (such a value would carry process memory to a server); only
// elements the value wrote before come back.
TEST(EqDataSet, GainedElementsNeverShowUnwrittenStorage)
{
    using Elements = std::function<const void*(const EqData&)>;
    using SetAt = std::function<void(EqData&, int)>;  // writes one element; null: none
    struct Case {
        int type;
        std::size_t size;
        Elements elements;
        SetAt set_at;
    };
    const SetAt number = [](EqData& v, int i) { v.set(1.0, i); };
    const std::vector<Case> cases = {
        {DATA_A_FLOAT, 4, [](const EqData& v) { return u(v).a_float.val; }, number},
        {DATA_A_INT, 4, [](const EqData& v) { return u(v).a_int.val; }, number},
        {DATA_A_UINT, 4, [](const EqData& v) { return u(v).a_uint.val; }, number},
        {DATA_A_SHORT, 2, [](const EqData& v) { return u(v).a_short.val; }, number},
        {DATA_A_USHORT, 2, [](const EqData& v) { return u(v).a_ushort.val; }, number},
        {DATA_A_LONG, 8, [](const EqData& v) { return u(v).a_long.val; }, number},
        {DATA_A_ULONG, 8, [](const EqData& v) { return u(v).a_ulong.val; }, number},
        {DATA_A_DOUBLE, 8, [](const EqData& v) { return u(v).a_double.val; }, number},
        {DATA_A_BOOL, 4, [](const EqData& v) { return u(v).a_bool.val; }, number},
        {DATA_A_BYTE, 1, [](const EqData& v) { return u(v).a_byte.data.val; }, nullptr},
        {DATA_A_TDS, sizeof(TDS), [](const EqData& v) { return u(v).a_tds.val; },
         [](EqData& v, int i) { v.set(TDS{1, 1.0f, 1}, i); }},
        {DATA_A_XY, sizeof(XY), [](const EqData& v) { return u(v).a_xy.val; },
         [](EqData& v, int i) { v.set(XY{1.0f, 1.0f}, i); }},
        {DATA_A_TS_INT, sizeof(*DataValue{}.a_ts_int.val), [](const EqData& v) { return u(v).a_ts_int.val; },
         nullptr},
    };
    constexpr int k = 64;
    const auto bytes = [](const Case& c, const EqData& v, int from, int to) {
        const auto* p = static_cast<const unsigned char*>(c.elements(v));
        return std::vector<unsigned char>(p + from * c.size, p + to * c.size);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(EqData::type_string(c.type));
        EqData v;
        v.set_type(c.type);
        ASSERT_EQ(v.length(1), 1);  // takes the type's room
        ASSERT_EQ(v.length(k), 1);
        EXPECT_EQ(bytes(c, v, 0, k), std::vector<unsigned char>(k * c.size, 0));

        // A shrink, then a grow: the elements written before come back.
        std::memset(const_cast<void*>(c.elements(v)), 1, k * c.size);
        ASSERT_EQ(v.length(2), 1);
        ASSERT_EQ(v.length(k), 1);
        EXPECT_EQ(bytes(c, v, 0, k), std::vector<unsigned char>(k * c.size, 1));

        // Grown past what was ever written: the rest is zero.
        ASSERT_EQ(v.length(2 * k), 1);
        EXPECT_EQ(bytes(c, v, k, 2 * k), std::vector<unsigned char>(k * c.size, 0));

        // An element set past the count leaves zeros in the gap.
        if (!c.set_at)
            continue;
        EqData gap;
        gap.set_type(c.type);
        c.set_at(gap, k - 1);
        ASSERT_EQ(gap.length(), k);
        EXPECT_EQ(bytes(c, gap, 0, k - 1), std::vector<unsigned char>((k - 1) * c.size, 0));
    }
}

TEST(EqDataSet, NegativeLengthIsRefused)
{
    EqData records;
    records.set_type(DATA_A_USTR);
    records.set(1, 0);
    EqData floats;
    floats.set(1.0f, 2);
    EqData text;
    text.set_xml("abc");
    for (EqData* v : {&records, &floats, &text}) {
        const int before = v->length();
        EXPECT_EQ(v->length(-1), 0);
        EXPECT_EQ(v->length(), before);
        EqData copy(*v);
        EXPECT_EQ(copy.length(), before);
    }
}

TEST(EqDataSet, LengthGrowsStorageThatIsTooSmall)
{
    // The element setter gave A_USTR and A_XYZS a buffer for element 0
    // only; growing moves the records into full storage.
    EqData records;
    records.set_type(DATA_A_USTR);
    records.set(5, 0);
    ASSERT_LT(records.capacity(), 100 * sizeof(USTR));
    EXPECT_EQ(records.length(100), 1);
    EXPECT_EQ(records.length(), 100);
    EXPECT_EQ(records.get_int(0), 5);
    EXPECT_EQ(records.string_length(99), 0);
    EXPECT_EQ(u(records).a_ustr.val[99].int1, 0);
    EqData records_copy(records);
    EXPECT_EQ(records_copy.length(), 100);
    records.set(USTR{1, 0, 0, 0, {3, const_cast<char*>("ab")}}, 50);  // the full room stays
    EXPECT_EQ(records.length(), 100);
    EXPECT_EQ(records.get_int(0), 5);

    EqData places;
    places.set_type(DATA_A_XYZS);
    places.set(2.5f, 1);
    EXPECT_EQ(places.length(1000), 1);
    EXPECT_EQ(places.get_float(1), 2.5f);
    EqData places_copy(places);
    EXPECT_EQ(places_copy.get_float(1), 2.5f);

    // Arrays lent with exactly their elements move into a buffer of the
    // wrapping value; the elements gained are zero.
    Lent ints(DATA_A_INT);
    ints.u().a_int = ints.array(std::vector<std::int32_t>{4, 5});
    EqData wrapped_ints(&ints.block, false);
    EXPECT_EQ(wrapped_ints.length(6), 1);
    EXPECT_EQ(wrapped_ints.get_int(1), 5);
    EXPECT_EQ(wrapped_ints.get_int(5), 0);

    Lent stamps(DATA_A_TS_INT);
    stamps.u().a_ts_int = stamps.array(std::vector<TS_INT>{{{1, 2, 3}, 9}});
    EqData wrapped_stamps(&stamps.block, false);
    EXPECT_EQ(wrapped_stamps.length(10), 1);
    EXPECT_EQ(wrapped_stamps.get_int(0), 9);
    EXPECT_EQ(wrapped_stamps.get_int(9), 0);

    // An XML text set longer than it is: the gained bytes read as zeros.
    EqData xml;
    xml.set_xml("abc");
    EXPECT_EQ(xml.length(100), 1);
    EXPECT_EQ(xml.length(), 100);
    EXPECT_STREQ(xml.get_xml(), "abc");
    EqData xml_copy(xml);
    EXPECT_EQ(xml_copy.length(), 100);
    EXPECT_EQ(xml.length(2), 1);
    EXPECT_EQ(xml.length(), 2);
}

TEST(EqDataSet, LengthShrinkReleasesOwnedElementTexts)
{
    // Under LeakSanitizer an entry cut off without release would leak.
    EqData keys;
    keys.set_val("a", "1");
    keys.set_val("b", "2");
    keys.set_val("c", "3");
    EXPECT_EQ(keys.length(1), 1);
    EXPECT_EQ(keys.find_key("b"), -1);
    EXPECT_EQ(keys.length(3), 1);
    EXPECT_EQ(u(keys).keyval.val[2].text.val, nullptr);
    char out[8] = "x";
    EXPECT_EQ(keys.get_val("c", out, sizeof out), 0);
    EXPECT_STREQ(out, "");
    char** names = nullptr;
    int count = 0;
    ASSERT_EQ(keys.get_keys(&names, &count), 1);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(names[0], "a");
    EXPECT_STREQ(names[2], "");
    for (int i = 0; i < count; ++i)
        delete[] names[i];
    delete[] names;
}

TEST(EqDataSet, SpectrumGrowth)
{
    // Without room: a new buffer. With room (a large buffer from earlier):
    // in place. Both give the same value.
    EqData tight;
    put_spectrum(tight, {1.0f, 2.0f}, "abc");
    EqData roomy;
    roomy.set_type(DATA_A_FLOAT);
    roomy.length(1);
    put_spectrum(roomy, {1.0f, 2.0f}, "abc");
    ASSERT_GT(roomy.capacity(), 5 * sizeof(float) + 80);
    for (EqData* v : {&tight, &roomy}) {
        EXPECT_EQ(v->length(5), 1);
        EXPECT_EQ(floats_of(*v), (std::vector<float>{1.0f, 2.0f, 0.0f, 0.0f, 0.0f}));
        EXPECT_EQ(comment_of(*v), "abc");
        EXPECT_EQ(v->get_spectrum()->comment.len, 4u);
        EXPECT_EQ(v->get_spectrum()->x_step, 0.5f);
        EXPECT_EQ(v->get_spectrum()->comment.val, reinterpret_cast<char*>(v->get_float_array() + 5));
    }
    EXPECT_TRUE(tight == roomy);

    // Shrunk and grown over the old comment area: the comment survives.
    EqData v;
    v.set_type(DATA_A_FLOAT);
    v.length(1);
    put_spectrum(v, std::vector<float>(10, 3.0f), "hello");
    EXPECT_EQ(v.length(2), 1);
    EXPECT_EQ(v.length(15), 1);
    EXPECT_EQ(comment_of(v), "hello");
    EXPECT_EQ(v.get_float(1), 3.0f);
    EXPECT_EQ(v.get_float(2), 0.0f);
    EXPECT_EQ(v.get_float(14), 0.0f);
}

TEST(EqDataSet, SpectrumGrowthInLargeBufferKeepsTheCap)
{
    // A reused byte-array buffer (0x2000000 bytes) has room for more floats
    // than a spectrum may hold; the count still stops at 0x600000.
    EqData v;
    v.set_type(DATA_A_BYTE);
    v.length(1);
    ASSERT_GE(v.capacity(), 0x700000u * 4 + 80);
    put_spectrum(v, {1.0f}, "big");
    const float* before = v.get_float_array();
    EXPECT_EQ(v.length(0x700000), 1);
    EXPECT_EQ(v.length(), 0x600000);
    EXPECT_EQ(v.get_float_array(), before);  // in place
    EXPECT_EQ(comment_of(v), "big");
    EXPECT_EQ(v.get_spectrum()->comment.val, reinterpret_cast<char*>(v.get_float_array() + 0x600000));
    EXPECT_EQ(v.get_float(0x5FFFFF), 0.0f);
}
