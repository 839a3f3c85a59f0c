#include "varim/values/eq_types.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

namespace {

constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();
constexpr double nan_d = std::numeric_limits<double>::quiet_NaN();

TEST(TypeCodes, NamesOfAllCodes)
{
    const std::pair<int, const char*> named[] = {
        {0, "NULL"}, {1, "INT"}, {2, "FLOAT"}, {3, "STRING"}, {4, "BOOL"}, {6, "DOUBLE"},
        {7, "TEXT"}, {12, "TDS"}, {13, "XY"}, {14, "IIII"}, {15, "IFFF"}, {16, "USTR"},
        {18, "TTII"}, {19, "SPECTRUM"}, {20, "XML"}, {21, "XYZS"}, {22, "IMAGE"},
        {24, "GSPECTRUM"}, {25, "SHORT"}, {26, "LONG"}, {27, "USHORT"}, {28, "UINT"},
        {29, "ULONG"}, {99, "STRUCTURE"}, {100, "A_FLOAT"}, {101, "A_TDS"}, {102, "A_XY"},
        {103, "A_USTR"}, {105, "A_INT"}, {106, "A_BYTE"}, {108, "A_XYZS"},
        {109, "MDA_FLOAT"}, {110, "A_DOUBLE"}, {111, "A_BOOL"}, {113, "A_SHORT"},
        {114, "A_LONG"}, {115, "MDA_DOUBLE"}, {116, "A_USHORT"}, {117, "A_UINT"},
        {118, "A_ULONG"}, {120, "A_THUMBNAIL"}, {1000, "A_TS_BOOL"}, {1001, "A_TS_INT"},
        {1002, "A_TS_FLOAT"}, {1003, "A_TS_DOUBLE"}, {1004, "A_TS_LONG"},
        {1005, "A_TS_STRING"}, {1006, "A_TS_USTR"}, {1007, "A_TS_XML"}, {1008, "A_TS_XY"},
        {1009, "A_TS_IIII"}, {1010, "A_TS_IFFF"}, {1013, "A_TS_SPECTRUM"},
        {1014, "A_TS_XYZS"}, {1015, "A_TS_GSPECTRUM"}, {1016, "KEYVAL"},
        {1017, "A_TS_SHORT"}, {1018, "A_TS_USHORT"}, {1019, "A_TS_UINT"},
        {1020, "A_TS_ULONG"},
    };
    int named_count = 0;
    for (int code = -10; code <= 1100; ++code) {
        const auto it = std::find_if(std::begin(named), std::end(named),
                                     [code](const auto& p) { return p.first == code; });
        const char* want = it != std::end(named) ? it->second : "illegal type";
        EXPECT_STREQ(varim::type_string(code), want) << "code " << code;
        named_count += it != std::end(named);
    }
    EXPECT_EQ(named_count, 60);
    EXPECT_STREQ(varim::type_string(std::numeric_limits<int>::min()), "illegal type");
    EXPECT_STREQ(varim::type_string(DATA_A_TS_ULONG), "A_TS_ULONG");
}

TEST(TypeCodes, ListedCodesInTheirFixedOrder)
{
    const std::vector<int> want = {
        0,    4,    25,   27,   1,    28,   26,   29,   2,    6,    3,    7,
        14,   15,   18,   16,   106,  113,  116,  105,  117,  114,  118,  100,
        110,  99,   12,   13,   19,   20,   22,   24,   101,  102,  103,  108,
        109,  111,  115,  120,  1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007,
        1008, 1009, 1010, 1013, 1014, 1015, 1016, 1017, 1018, 1019, 1020};
    const auto listed = varim::list_types();
    ASSERT_EQ(listed.size(), 59u);
    EXPECT_EQ(std::vector<int>(listed.begin(), listed.end()), want);
    EXPECT_EQ(std::count(listed.begin(), listed.end(), DATA_XYZS), 0);
}

TEST(TypeCodes, BoundsAndTimeStampedCodes)
{
    EXPECT_EQ(varim::max_elements(DATA_STRING), 80u);
    EXPECT_EQ(varim::max_elements(DATA_TEXT), 0x800000u);
    EXPECT_EQ(varim::max_elements(DATA_A_TDS), 2000u);
    EXPECT_EQ(varim::max_elements(DATA_A_TS_GSPECTRUM), 64u);
    EXPECT_EQ(varim::max_elements(DATA_KEYVAL), 1000u);
    EXPECT_EQ(varim::max_elements(DATA_INT), 0u);
    EXPECT_EQ(varim::max_elements(5), 0u);

    int time_stamped = 0;
    for (int code = 0; code < 2000; ++code)
        time_stamped += varim::is_time_stamped_type(code);
    EXPECT_EQ(time_stamped, 18);
    EXPECT_FALSE(varim::is_time_stamped_type(DATA_KEYVAL));
    EXPECT_FALSE(varim::is_time_stamped_type(1011));
    EXPECT_TRUE(varim::is_time_stamped_type(DATA_A_TS_ULONG));
}

TEST(Records, FloatMembersCompareByValue)
{
    TDS a{1, 0.0f, 2};
    TDS b{1, -0.0f, 2};
    EXPECT_TRUE(a == b);
    a.data = b.data = nan_f;
    EXPECT_FALSE(a == b);
    EXPECT_FALSE(a == a);

    THUMBNAIL t{1.0, 0.0, 3, 4, 5, 6, -0.0, 1.0};
    THUMBNAIL u = t;
    u.data_min = 0.0;
    EXPECT_TRUE(t == u);
    u.deviation = nan_d;
    EXPECT_FALSE(u == u);

    TS_DOUBLE x{{1, 2, 3}, nan_d};
    EXPECT_FALSE(x == x);
    TS_DOUBLE y{{1, 2, 3}, 0.0};
    TS_DOUBLE z{{1, 2, 3}, -0.0};
    EXPECT_TRUE(y == z);
    z.header.msec = 9;
    EXPECT_FALSE(y == z);
}

TEST(Records, TextsCompareOverTheirCount)
{
    char ab3[] = "AB";
    char ab4[] = {'A', 'B', '\0', 'x'};
    char ab4_other[] = {'A', 'B', '\0', 'y'};
    XYZS a{0, 1, 2, 3, {3, ab3}};
    XYZS b{0, 1, 2, 3, {4, ab4}};
    EXPECT_FALSE(a == b);
    XYZS c{0, 1, 2, 3, {4, ab4_other}};
    EXPECT_TRUE(b == c);

    // Null versus empty text.
    char empty[] = "";
    KEYVAL null_text{{0, nullptr}};
    KEYVAL empty_text{{1, empty}};
    KEYVAL other_null{{7, nullptr}};
    EXPECT_FALSE(null_text == empty_text);
    EXPECT_TRUE(null_text == other_null);

    char s1[] = "hello";
    char s2[] = "hellx";
    USTR u1{1, 1.0f, 2.0f, 3, {6, s1}};
    USTR u2{1, 1.0f, 2.0f, 3, {6, s2}};
    EXPECT_FALSE(u1 == u2);
    u2.string.len = 5;
    u1.string.len = 5;
    EXPECT_FALSE(u1 == u2);
    u1.string.len = u2.string.len = 4;
    EXPECT_TRUE(u1 == u2);

    TS_STRING t1{{1, 0, 0}, {3, ab3}};
    TS_STRING t2{{1, 0, 0}, {3, ab4}};
    EXPECT_TRUE(t1 == t2);
}

TEST(Records, ArraysCompareWithTheNullRule)
{
    float empty_floats[1] = {0};
    SPECTRUM a{};
    SPECTRUM b{};
    a.data = {5, nullptr};
    b.data = {9, nullptr};
    EXPECT_TRUE(a == b);
    b.data = {0, empty_floats};
    EXPECT_FALSE(a == b);
    a.data = {0, empty_floats + 0};
    EXPECT_TRUE(a == b);

    float x[] = {1.0f, 0.0f, 3.0f};
    float y[] = {1.0f, -0.0f, 3.0f};
    a.data = {3, x};
    b.data = {3, y};
    EXPECT_TRUE(a == b);
    b.data.len = 2;
    EXPECT_FALSE(a == b);
    b.data.len = 3;
    y[2] = nan_f;
    x[2] = nan_f;
    EXPECT_FALSE(a == b);

    EXPECT_TRUE(varim::are_c_spans_equal<float>(nullptr, 3, nullptr, 0));
    EXPECT_FALSE(varim::are_c_spans_equal<float>(x, 0, nullptr, 0));

    unsigned char p1[] = {1, 2, 3};
    unsigned char p2[] = {1, 2, 4};
    A_BYTE ba{1, 2, 3, 4, 5, {3, p1}};
    A_BYTE bb{1, 2, 3, 4, 5, {3, p2}};
    EXPECT_FALSE(ba == bb);
    bb.data.len = ba.data.len = 2;
    EXPECT_TRUE(ba == bb);
    bb.data = {0, nullptr};
    EXPECT_FALSE(ba == bb);
    ba.data = {0, p1};
    EXPECT_FALSE(ba == bb);
}

TEST(Records, NoMemberIsSkipped)
{
    MDA_FLOAT a{};
    MDA_FLOAT b{};
    a.dimension_count = b.dimension_count = 1;
    a.dimensions[0] = b.dimensions[0] = 4;
    EXPECT_TRUE(a == b);
    b.dimensions[5] = 1;  // beyond dimension_count, still compared
    EXPECT_FALSE(a == b);

    GSPECTRUM g{};
    GSPECTRUM h{};
    EXPECT_TRUE(g == h);
    h.statistics[23] = 1.0f;
    EXPECT_FALSE(g == h);
    h = g;
    h.timing_param[7] = 1;
    EXPECT_FALSE(g == h);
    h = g;
    h.statistics[0] = -0.0f;
    EXPECT_TRUE(g == h);

    IMAGE i{};
    IMAGE j{};
    EXPECT_TRUE(i == j);
    j.header.fspare4 = 1.0f;
    EXPECT_FALSE(i == j);
    j = i;
    j.header.ispare4 = 1;
    EXPECT_FALSE(i == j);
    j = i;
    j.microseconds = 1;
    EXPECT_FALSE(i == j);

    TS_GSPECTRUM ta{};
    TS_GSPECTRUM tb{};
    EXPECT_TRUE(ta == tb);
    tb.value.id = 1;
    EXPECT_FALSE(ta == tb);
}

TEST(Records, LayoutsThatTheArraysRelyOn)
{
    EXPECT_EQ(sizeof(TDS) * 2000, 32000u);
    EXPECT_EQ(sizeof(USTR), 40u);
    EXPECT_EQ(sizeof(THUMBNAIL), 48u);
    EXPECT_EQ(sizeof(DataValue), sizeof(GSPECTRUM));
    EXPECT_EQ(sizeof(DataUnion::type), 4u);
    EXPECT_TRUE(std::is_trivially_copyable_v<EqDataBlock>);
    EXPECT_TRUE(std::is_trivially_copyable_v<EqDataBlockOld>);
}

}  // namespace
