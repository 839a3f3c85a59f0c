// Structures that do not fit their data type, and values without a layout:
// the refusals, their texts, and that a refused structure leaves the value
// as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "varim/structured/structure.h"
#include "varim/values/eq_data.h"
#include "varim/values/eq_errors.h"

using varim::EqData;
using varim::Field;
using varim::Owning;
using varim::Structure;
using varim::Timestamp;

namespace {

// The parentheses matter: Vector<T>(n, value) means n copies, while braces would make a list of
// two elements for numeric types. Without a value the entries are zero or empty.
template <typename T>
Field vec(const char* name, std::size_t n, T value = T{})
{
    return Field(name, Field::Vector<T>(static_cast<std::uint32_t>(n), value));
}

// Takes the list by value so that the strings can be moved out of it. An empty list gives a string
// field with 0 elements, which one refusal case needs.
Field text(const char* name, std::vector<std::string> texts)
{
    Field::Vector<std::string> v;
    for (std::string& t : texts)
        v.push_back(std::move(t));
    return Field(name, std::move(v));
}

// Only the number of header entries varies; they are all the same dummy field, since the check
// concerns the count.
Structure image_with_header(std::size_t entries)
{
    Structure header;
    for (std::size_t i = 0; i < entries; ++i)
        header.emplace_back("h", 0);
    return Structure{Field("header", std::move(header)), Field("t", Timestamp()), Field("s", 0),
                     Field("c", "comment"), vec<unsigned char>("image", 4)};
}

// A complete GSPECTRUM in the order of its layout, in which only the two lengths under test vary,
// so a refusal can be traced to one of them.
Structure gspectrum(std::size_t statistics, std::size_t timing)
{
    return Structure{Field("comment", "g"), Field("id", 1u), Field("timestamp", Timestamp(5)),
                     Field("x_start", 0.0f), Field("x_step", 1.0f), Field("status", 0u), Field("groups", 1),
                     Field("group_size", 1), Field("group_inc", 0.0f), Field("stat_mask", 0u),
                     vec<float>("statistics", statistics), vec<int>("timing_param", timing),
                     vec<float>("array", 3)};
}

// The element count is passed separately from width and height, so that a test can make them
// disagree.
Structure byte_array(int width, int height, std::size_t n)
{
    return Structure{Field("width", width), Field("height", height), Field("x_offset", 0),
                     Field("y_offset", 0), Field("options", 0), vec<unsigned char>("array", n)};
}

// As with the byte array, the number of elements does not follow from the dimensions but is chosen
// by the caller.
Structure mda(std::vector<int> dimensions, std::size_t n)
{
    return Structure{Field("comment", "m"), Field("dimensions", Field::Vector<int>(dimensions.begin(), dimensions.end())),
                     vec<float>("data", n)};
}

// The three header columns share one length; the value column comes ready-made, so its length or
// element type can be made to differ.
Structure ts_columns(std::size_t n, Field values)
{
    return Structure{vec<unsigned int>("sec", n), vec<unsigned short>("msec", n), vec<unsigned short>("status", n),
                     std::move(values)};
}

// A_TS_GSPECTRUM of two elements whose second statistics entry is short.
Structure ts_gspectrum_short_statistics()
{
    // The first entry has the full 24 floats and the second 23, so the error is met only after one
    // element has passed. That is why this case is listed as changing the value.
    Structure statistics{vec<float>("", 24), vec<float>("", 23)};
    Structure timing{vec<int>("", 8), vec<int>("", 8)};
    Structure arrays{vec<float>("a", 1), vec<float>("b", 1)};
    return Structure{vec<unsigned int>("sec", 2), vec<unsigned short>("msec", 2),
                     vec<unsigned short>("status", 2), vec<unsigned int>("id", 2),
                     vec<Timestamp>("timestamps", 2), vec<float>("x_start", 2), vec<float>("x_step", 2),
                     vec<unsigned int>("gspectrum_status", 2), vec<int>("groups", 2), vec<int>("group_size", 2),
                     vec<float>("group_inc", 2), vec<unsigned int>("stat_mask", 2),
                     Field("statistics", std::move(statistics)), Field("timing_param", std::move(timing)),
                     Field("arrays", std::move(arrays))};
}

// The type is a plain int because some cases use codes that are no data type; the cast happens at
// the call. The last member says whether the old content must survive, which holds unless a case
// states otherwise.
struct Refusal {
    int type;
    Structure structure;
    std::string message;
    bool value_unchanged = true;
};

// Runs each structure against a value that already holds something, so that both the message and
// the state left behind can be checked.
TEST(ConvertErrors, RefusedStructures)
{
    // Where several things are wrong, the message shows which check comes first. XYZS with two
    // fields reports the count, not the lack of a setter; 1001 averages beside columns of 1 report
    // the limit, not the mismatch. The seven dimensions of 1 do match their single element, so
    // only their number is at fault. Names quoted in a message are those of the given field, such
    // as 's', which need not be the layout's names.
    const std::vector<Refusal> cases = {
        {-1, {}, "Cannot parse data type -1 from structured data"},
        {5, {}, "Cannot parse data type 5 from structured data"},
        {1011, {}, "Cannot parse data type 1011 from structured data"},
        {DATA_INT, {Field("a", 1), Field("b", 2)},
         "Deserialization: Unexpected number of fields (1 expected, but found 2)"},
        {DATA_NULL, {Field("a", 1)}, "Deserialization: Unexpected number of fields (0 expected, but found 1)"},
        {DATA_INT, {Field("int32", 7LL)}, "Field type mismatch: int32 requested, but type is int64"},
        {DATA_INT, {vec<int>("int32", 2)}, "Deserialization: Field has 2 elements, expected 1"},
        {DATA_STRING, {text("s", {"a", "b"})}, "Deserialization: Field 's' has 2 elements, expected 1"},
        {DATA_TEXT, {Field("t", 5)}, "Deserialization: Field 't' should contain a string, but has type int32"},
        {DATA_IIII, {vec<int>("i", 3)}, "Deserialization: Expected 4 integers for IIII, but found 3"},
        {DATA_IFFF, {vec<int>("i", 2), vec<float>("f", 3)},
         "Deserialization: Expected 1 integer for IFFF, but found 2"},
        {DATA_IFFF, {vec<int>("i", 1), vec<float>("f", 2)},
         "Deserialization: Expected 3 floats for IFFF, but found 2"},
        {DATA_USTR, {vec<int>("i", 1), vec<float>("f", 2), vec<Timestamp>("t", 1), text("s", {"a", "b"})},
         "Deserialization: Expected 1 string for USTR, but found 2 entries in fourth field"},
        {DATA_USTR, {vec<int>("i", 1), vec<float>("f", 2), vec<Timestamp>("t", 1), Field("s", 3)},
         "Cannot convert type int to string"},
        {DATA_TTII, {vec<Timestamp>("t", 1), vec<int>("i", 2)},
         "Deserialization: Expected 2 timestamps for TTII, but found 1"},
        {DATA_SPECTRUM,
         {text("c", {}), Field("t", Timestamp()), Field("x", 0.0f), Field("s", 0.0f), Field("st", 0u),
          vec<double>("array", 2)},
         "Field type mismatch: float32 requested, but type is float64"},
        {DATA_XYZS, {Field("x/y/z", 1.0f), Field("status", 1), Field("location", "l")},
         "DATA_XYZS cannot be imported into EqData (no setter)"},
        {DATA_XYZS, {Field("x/y/z", 1.0f), Field("status", 1)},
         "Deserialization: Unexpected number of fields (3 expected, but found 2)"},
        {DATA_IMAGE, image_with_header(24), "Expected at least 25 entries in image header, but found 24"},
        {DATA_GSPECTRUM, gspectrum(23, 8),
         "Deserialization: Expected 24 entries in GSPECTRUM statistics field, but found 23"},
        {DATA_GSPECTRUM, gspectrum(24, 7),
         "Deserialization: Expected 8 entries in GSPECTRUM timing_param field, but found 7"},
        {DATA_A_TDS, {vec<Timestamp>("t", 3), vec<float>("d", 3), vec<unsigned char>("s", 2)},
         "Deserialization: TDS array length mismatch (3 timestamps, 3 data entries, 2 status entries"},
        {DATA_A_TDS, {vec<Timestamp>("t", 2001), vec<float>("d", 2001), vec<unsigned char>("s", 2001)},
         "Deserialization: TDS array too large (2001 > 2000)"},
        {DATA_A_XY, {vec<float>("x", 2), vec<float>("y", 1)},
         "Deserialization: XY array length mismatch (2 x values, 1 y values)"},
        {DATA_A_XY, {vec<float>("x", 8193), vec<float>("y", 8193)}, "Deserialization: XY array too large (8193 > 8192)"},
        {DATA_A_USTR,
         {vec<int>("i", 1), vec<float>("f1", 2), vec<float>("f2", 2), vec<Timestamp>("t", 2), text("s", {"a", "b"})},
         "Deserialization: USTR array length mismatch (1 integer values, 2 float1 values, 2 float2 values, "
         "2 timestamps, 2 strings)"},
        {DATA_A_USTR, {vec<int>("i", 1), vec<float>("f1", 1), vec<float>("f2", 1), vec<Timestamp>("t", 1), vec<int>("s", 1)},
         "Cannot convert type int to string view"},
        {DATA_A_XYZS,
         {vec<float>("x", 1), vec<float>("y", 1), vec<float>("z", 1), vec<int>("s", 1), text("l", {"a", "b"})},
         "Deserialization: XYZS array length mismatch (1 x values, 1 y values, 1 z values, 1 status values, "
         "2 location names)"},
        {DATA_A_THUMBNAIL,
         {vec<double>("a", 1001), vec<double>("d", 1), vec<unsigned int>("c", 1), vec<unsigned int>("t0", 1),
          vec<unsigned int>("t1", 1), vec<unsigned int>("t2", 1), vec<double>("min", 1), vec<double>("max", 1)},
         "Deserialization: Thumbnail array too large (1001 > 1000)"},
        {DATA_A_THUMBNAIL,
         {vec<double>("a", 2), vec<double>("d", 2), vec<unsigned int>("c", 2), vec<unsigned int>("t0", 2),
          vec<unsigned int>("t1", 2), vec<unsigned int>("t2", 1), vec<double>("min", 2), vec<double>("max", 2)},
         "Deserialization: Thumbnail array length mismatch (2x average, 2x deviation, 2x count, 2x time_sec_0, "
         "2x time_sec_min, 1x time_sec_max, 2x data_min, 2x data_max)"},
        {DATA_A_BYTE, byte_array(3, 4, 10), "Deserialization: Byte array length mismatch (3 * 4 != 10)"},
        {DATA_A_BYTE,
         {vec<int>("width", 2), Field("height", 1), Field("x_offset", 0), Field("y_offset", 0), Field("options", 0),
          vec<unsigned char>("array", 2)},
         "Deserialization: Field 'width' has 2 elements, expected 1"},
        {DATA_MDA_FLOAT, mda({2, 3}, 524289), "Deserialization: Multi-dimensional array too large (524289 > 524288)"},
        {DATA_MDA_FLOAT, mda({1, 1, 1, 1, 1, 1, 1}, 1), "Deserialization: Invalid number of dimensions in MDA: 7"},
        {DATA_MDA_FLOAT, mda({}, 0), "Deserialization: Invalid number of dimensions in MDA: 0"},
        {DATA_MDA_FLOAT, mda({2, 0}, 0), "Deserialization: Invalid dimension in multi-dimensional array"},
        {DATA_MDA_FLOAT, mda({2, 3}, 7), "Deserialization: Mismatch between array size (7) and dimensions"},
        {DATA_KEYVAL, {text("k", {"a", "b"}), text("v", {"1", "2", "3"})},
         "Deserialization: KEYVAL fields have different lengths (2 keys, 3 values)"},
        {DATA_KEYVAL, {text("k", std::vector<std::string>(1001, "k")), text("v", std::vector<std::string>(1001, "v"))},
         "Deserialization: KEYVAL array too large (1001 > 1000)"},
        {DATA_A_TS_INT, Structure{vec<unsigned int>("sec", 1)},
         "Deserialization: Unexpected number of fields (4 expected, but found 1)"},
        {DATA_A_TS_INT, ts_columns(8193, vec<int>("values", 8193)),
         "Deserialization: A_TS_INT array too large (8193 > 8192)"},
        {DATA_A_TS_USTR,
         Structure{vec<unsigned int>("sec", 1001), vec<unsigned short>("msec", 1001),
                   vec<unsigned short>("status", 1001), vec<int>("i", 1001), vec<float>("f1", 1001),
                   vec<float>("f2", 1001), vec<Timestamp>("t", 1001), vec<std::string>("s", 1001)},
         "Deserialization: A_TS_USTR array too large (1001 > 1000)"},
        {DATA_A_TS_FLOAT,
         Structure{vec<unsigned int>("sec", 5), vec<unsigned short>("msec", 5), vec<unsigned short>("status", 4),
                   vec<float>("values", 5)},
         "Deserialization: array length mismatch for A_TS_FLOAT; field 3 (\"status\") has 4 elements, expected 5"},
        {DATA_A_TS_BOOL,
         Structure{vec<int>("sec", 1), vec<unsigned short>("msec", 1), vec<unsigned short>("status", 1),
                   vec<bool>("values", 1)},
         "Field type mismatch: uint32 requested, but type is int32"},
        {DATA_A_TS_DOUBLE, ts_columns(2, vec<float>("values", 2)),
         "Field type mismatch: float64 requested, but type is float32", false},
        {DATA_A_TS_GSPECTRUM, ts_gspectrum_short_statistics(),
         "Deserialization: Expected 24 entries in GSPECTRUM statistics field 2/2, but found 23", false},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.message);
        EqData v;
        // 99 and the event id 4 are markers: the checks after the refusal look for them again.
        v.set(99);
        v.set_event_id(varim::EventId(4));
        try {
            v.set(c.structure, static_cast<VarimDataTypeId>(c.type));
            // Reached only if set returns normally. It records a failure without leaving the loop,
            // so the remaining cases still run.
            ADD_FAILURE() << "not refused";
        } catch (const varim::Error& e) {
            // Compares the whole text, so any change to a message, including its numbers, has to
            // be made here too.
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        // Most refusals come before the value is touched. In the two cases marked false a later
        // column does not fit, and by then the value already has the requested type; its old
        // content is lost.
        if (c.value_unchanged) {
            EXPECT_EQ(v.type(), DATA_INT);
            EXPECT_EQ(v.get_value<int>(), 99);
        } else {
            EXPECT_EQ(v.type(), c.type);
        }
        // Holds for both kinds of refusal: the event id is not part of the data and stays as it
        // was.
        EXPECT_EQ(v.get_event_id(), varim::EventId(4));
    }
}

// The opposite direction: a value that exists but cannot be turned into a structure, because of
// its type code or because its contents contradict each other.
TEST(ConvertErrors, ValuesWithoutLayout)
{
    // Lends the block to a value and returns the text of the error. The fallback text makes an
    // unexpected success show up as a readable mismatch in the comparison.
    const auto message_of = [](EqDataBlock& block) {
        EqData v(&block, true);
        try {
            (void)v.get_structure(Owning::no);
        } catch (const varim::Error& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    for (int code : {5, 17, 121, 1011, -3}) {
        // Braces zero the whole block, so the type code is the only thing that can decide the
        // outcome.
        EqDataBlock block{};
        block.data.type = code;
        EXPECT_EQ(message_of(block), "Cannot convert data type " + std::to_string(code) + " into a structure");
    }

    // The zeroed block leaves the data pointer null, which has a message of its own and is not
    // treated as an empty structure.
    EqDataBlock structure{};
    structure.data.type = DATA_STRUCTURE;
    EXPECT_EQ(message_of(structure), "Null pointer for user-defined structure");

    unsigned char bytes[12] = {};
    EqDataBlock byte_array{};
    byte_array.data.type = DATA_A_BYTE;
    // 3 * 4 asks for 12 bytes while the length says 10. The buffer really has 12, so the test
    // itself stays within its memory.
    byte_array.data.u.a_byte = {3, 4, 0, 0, 0, {10, bytes}};
    EXPECT_EQ(message_of(byte_array),
              "Serialization: Array length does not match product of x and y dimensions (10 != 3 * 4)");

    float data[1] = {};
    // Reading refuses the same two counts with a different text, so both directions have to agree
    // on the range.
    for (int count : {0, 7}) {
        EqDataBlock m{};
        m.data.type = DATA_MDA_FLOAT;
        m.data.u.mda_float.dimension_count = count;
        // One element with real storage behind it, so that nothing but the dimension count is
        // wrong.
        m.data.u.mda_float.data = {1, data};
        EXPECT_EQ(message_of(m), "Serialization: Invalid number of dimensions (" + std::to_string(count) + ")");
    }
}

// Dimensions are checked with exact products: a 32-bit product would let
// 65537 * 65537 (2^32 + 131073) pass for 131073 elements.
TEST(ConvertErrors, WrappingAndNegativeDimensionsAreRefused)
{
    EqData v;
    try {
        // 131073 is 2 * 65536 + 1, just what remains of 65537 * 65537 in 32 bits, so the message
        // has to come from the exact product.
        v.set(byte_array(65537, 65537, 131073), DATA_A_BYTE);
        ADD_FAILURE() << "not refused";
    } catch (const varim::Error& e) {
        EXPECT_STREQ(e.what(), "Deserialization: Byte array length mismatch (65537 * 65537 != 131073)");
    }
    // -3 * -4 is 12 and equals the array size. Comparing products is therefore not enough; the
    // sign of each dimension has to be checked as well.
    EXPECT_THROW(v.set(byte_array(-3, -4, 12), DATA_A_BYTE), varim::Error);
    // Multi-dimensional arrays need the same care: here too the 32-bit product would equal the
    // element count.
    EXPECT_THROW(v.set(mda({65537, 65537}, 131073), DATA_MDA_FLOAT), varim::Error);
    // The value started out empty and is still NULL after three refusals.
    EXPECT_EQ(v.type(), DATA_NULL);

    // Real memory for every element the blocks claim, so a check that failed to refuse them would
    // not read outside the buffer.
    std::vector<unsigned char> bytes(131073);
    // The same two traps for a stored value: the first pair matches only after wrapping, the
    // second matches exactly, as -1 * -131073 is 131073, and must fail on its sign.
    for (auto [width, height] : {std::pair{65537, 65537}, std::pair{-1, -131073}}) {
        EqDataBlock block{};
        block.data.type = DATA_A_BYTE;
        block.data.u.a_byte = {width, height, 0, 0, 0, {131073, bytes.data()}};
        EqData lent(&block, true);
        EXPECT_THROW((void)lent.get_structure(Owning::no), varim::Error);
    }

    EqData ok;
    // A zero width is valid for a byte array without elements, as 0 * 7 equals 0. The
    // multi-dimensional type differs and refuses a zero dimension.
    ok.set(byte_array(0, 7, 0), DATA_A_BYTE);
    EXPECT_EQ(ok.type(), DATA_A_BYTE);
    // 65536 * 1 * 8 is 524288, the largest size allowed; one element more is refused in the table
    // of cases above.
    ok.set(mda({65536, 1, 8}, 524288), DATA_MDA_FLOAT);
    EXPECT_EQ(ok.length(), 524288);
}

// Received entries are kept as sent, in order: stored one by one through
// the key matching, "abc:2" would replace "ab:1".
TEST(ConvertErrors, KeyListEntriesAreAppendedInOrder)
{
    EqData v;
    // "ab" occurs twice and is a prefix of "abc", so any search by key while storing would show up
    // as a missing or replaced entry.
    v.set(Structure{text("keys", {"ab", "abc", "ab"}), text("values", {"1", "2", "3"})}, DATA_KEYVAL);
    ASSERT_EQ(v.length(), 3);
    // Reads the stored entries directly, because a lookup by key would hide both their order and
    // the repeated one.
    const KEYVAL* entries = v.data_block()->data.u.keyval.val;
    EXPECT_STREQ(entries[0].text.val, "ab:1");
    EXPECT_STREQ(entries[1].text.val, "abc:2");
    EXPECT_STREQ(entries[2].text.val, "ab:3");
    // "abc:2" has 5 characters, and the terminating zero is counted.
    EXPECT_EQ(entries[1].text.len, 6u);
    // A repeated key is kept twice; reading it gives the first.
    char value[8] = {};
    // The search stops at the first match, so the later "ab:3" can be reached only through the
    // list itself.
    ASSERT_EQ(v.get_val("ab", value, sizeof value), 1);
    EXPECT_STREQ(value, "1");

    // An entry keeps at most 999 characters, the value cut first.
    v.set(Structure{text("keys", {std::string(990, 'k'), std::string(1200, 'K')}),
                    text("values", {std::string(20, 'v'), "w"})},
          DATA_KEYVAL);
    // The pointer has to be fetched again: the set call replaced the list, and the old pointer may
    // refer to memory that is gone.
    entries = v.data_block()->data.u.keyval.val;
    // 990 letters and the colon make 991, which leaves room for 8 of the 20 value characters.
    EXPECT_EQ(std::strlen(entries[0].text.val), 999u);
    EXPECT_EQ(entries[0].text.val[990], ':');
    // A key longer than the limit takes up the whole entry: 999 of its 1200 letters remain, and
    // neither the colon nor the value is stored.
    EXPECT_EQ(std::string(entries[1].text.val), std::string(999, 'K'));
    EXPECT_EQ(entries[1].text.len, 1000u);
}

// The message format reads at most 1000 thumbnails, while a value holds
// 10000 and is written in full.
TEST(ConvertErrors, ThumbnailsReadUpTo1000)
{
    // All eight columns get the same length, so the number of elements is the only reason for a
    // refusal.
    const auto thumbnails = [](std::size_t n) {
        return Structure{vec<double>("a", n, 1.5), vec<double>("d", n), vec<unsigned int>("c", n),
                         vec<unsigned int>("t0", n), vec<unsigned int>("t1", n), vec<unsigned int>("t2", n),
                         vec<double>("min", n), vec<double>("max", n)};
    };
    EqData v;
    v.set(thumbnails(1000), DATA_A_THUMBNAIL);
    EXPECT_EQ(v.length(), 1000);
    // The limit is checked before anything is stored, so the 1000 elements from the previous call
    // are still there.
    EXPECT_THROW(v.set(thumbnails(1001), DATA_A_THUMBNAIL), varim::Error);
    EXPECT_EQ(v.length(), 1000);
    // The setter goes up to index 9999, beyond what can be read from a structure. A value extended
    // like this can be written but not set again from its own structure.
    ASSERT_EQ(v.set_thumbnail(THUMBNAIL{}, 9999), 1);
    EXPECT_EQ(v.get_structure(Owning::no)[0].size(), 10000u);
}

// A short statistics or timing field is refused, never read past its end.
TEST(ConvertErrors, ShortSpectrumStatisticsAreRefused)
{
    EqData v;
    EXPECT_THROW(v.set(gspectrum(23, 8), DATA_GSPECTRUM), varim::Error);
    // The lengths 23 and 1 stand for one entry too few and for a field that is almost empty.
    EXPECT_THROW(v.set(gspectrum(24, 1), DATA_GSPECTRUM), varim::Error);
    EXPECT_EQ(v.type(), DATA_NULL);
    // The count is a minimum and not an exact number: of 30 and 9 entries, the first 24 and 8 are
    // taken.
    v.set(gspectrum(30, 9), DATA_GSPECTRUM);  // longer: the first entries are used
    EXPECT_EQ(v.type(), DATA_GSPECTRUM);
}

// A value that views a block of more time-stamped elements than its type
// holds gives columns of the type's largest count.
TEST(ConvertErrors, WrappedTimeStampedArraysGiveColumnsOfTheirCap)
{
    // 9000 and 8193 both exceed the 8192 elements that a column can have, one by far and one by a
    // single element.
    std::vector<TS_INT> ints(9000);
    // Index 8191 is the last one within the limit, so finding the 5 there shows that the cut keeps
    // the first 8192 elements in their places.
    ints[8191].value = 5;
    std::vector<TS_XY> xys(8193);
    // The XY type has five columns because its value is split into x and y after the three header
    // columns.
    struct Case {
        int type;
        std::size_t columns;
    } cases[] = {{DATA_A_TS_INT, 4}, {DATA_A_TS_XY, 5}};
    for (const Case& c : cases) {
        EqDataBlock block{};
        block.data.type = c.type;
        // The union member has to be the one that belongs to the type, as the value picks its
        // member by the type code.
        if (c.type == DATA_A_TS_INT)
            block.data.u.a_ts_int = {9000, ints.data()};
        else
            block.data.u.a_ts_xy = {8193, xys.data()};
        EqData lent(&block, true);
        const Structure s = lent.get_structure(Owning::no);
        ASSERT_EQ(s.size(), c.columns) << c.type;
        for (const Field& column : s) EXPECT_EQ(column.size(), 8192u) << c.type << " " << column.get_name();
        if (c.type == DATA_A_TS_INT) {
            EXPECT_EQ(s[3].span<int>()[8191], 5);
        }
    }
}

TEST(ConvertErrors, TimeStampedCapsAndTexts)
{
    EqData v;
    // 8192 is accepted, while the table of refusals has 8193 for the same type, which fixes the
    // limit from both sides.
    v.set(ts_columns(8192, vec<int>("values", 8192, 3)), DATA_A_TS_INT);
    EXPECT_EQ(v.length(), 8192);

    // A_TS_STRING texts are stored whole.
    v.set(ts_columns(1, text("values", {std::string(5000, 's')})), DATA_A_TS_STRING);
    // 5000 characters and the terminating zero. The limit of 999 that applies to key list entries
    // does not exist here.
    EXPECT_EQ(v.data_block()->data.u.a_ts_string.val[0].value.len, 5001u);
    // string_length counts the zero as well and so agrees with the stored length, not with strlen.
    EXPECT_EQ(v.string_length(0), 5001);

    // Milliseconds are taken as they come.
    v.set(Structure{vec<unsigned int>("sec", 1, 7u), vec<unsigned short>("msec", 1, 1500),
                    vec<unsigned short>("status", 1), vec<bool>("values", 1, true)},
          DATA_A_TS_BOOL);
    // 1500 is neither refused nor carried over into the seconds.
    EXPECT_EQ(v.data_block()->data.u.a_ts_bool.val[0].header.msec, 1500);
    EXPECT_EQ(v.data_block()->data.u.a_ts_bool.val[0].value, 1);

    // The array for each spectrum is a nested field, and its name supplies the comment, the
    // reverse of what TimeStampedLayouts checks when writing.
    Structure arrays{vec<float>("calib", 3, 1.0f)};
    v.set(Structure{vec<unsigned int>("sec", 1), vec<unsigned short>("msec", 1), vec<unsigned short>("status", 1),
                    vec<Timestamp>("timestamps", 1), vec<float>("x_start", 1), vec<float>("x_step", 1),
                    vec<unsigned int>("spectrum_status", 1), Field("arrays", std::move(arrays))},
          DATA_A_TS_SPECTRUM);
    // A reference into the value's own block, to be used only until the value is set again.
    const SPECTRUM& spectrum = v.data_block()->data.u.a_ts_spectrum.val[0].value;
    EXPECT_STREQ(spectrum.comment.val, "calib");
    // The comment made from the name gets a terminating zero, and its length counts it: 5 letters
    // give 6.
    EXPECT_EQ(spectrum.comment.len, 6u);
    EXPECT_EQ(spectrum.data.len, 3u);
}

}  // namespace
