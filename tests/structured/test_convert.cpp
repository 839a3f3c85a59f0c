// Values as structures and back: the layout of every data type, the
// viewing and owning forms, and the round trip through
// EqData::get_structure / EqData::set(Structure, type) and through the
// value part of a message.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "varim/structured/deserializer.h"
#include "varim/structured/serializer.h"
#include "varim/structured/structure.h"
#include "varim/structured/value_message.h"
#include "varim/values/eq_data.h"
#include "tests/structured/sample_values.h"

using varim::Deserializer;
using varim::EqData;
using varim::Field;
using varim::Owning;
using varim::Serializer;
using varim::Structure;
using varim::Timestamp;
using varim::Type;
using varim::VectorStorage;

namespace {

using Case = varim::test::SampleValue;

// The C records hold their texts through char*, which a string literal cannot initialise, so every
// literal placed in a KEYVAL, SPECTRUM or XYZS goes through this.
char* text(const char* s) { return varim::test::sample_text(s); }

// Bound as a reference to the array, so the extent of 3 stays part of the type. The layout tests
// expect 1.5, -2 and 3.25 from it and pass 3 as its length.
float (&floats3)[3] = varim::test::sample_floats;

// Each case has a name, which must equal the type string of the value it describes, and a build
// step that fills an EqData given to it.
std::vector<Case> round_trip_cases() { return varim::test::sample_values(); }

// Runs the value through a growing storage and moves the finished bytes out. The writer is local
// and dies on return, so nothing else sees the emptied vector.
std::vector<char> value_part(const EqData& v)
{
    Serializer<VectorStorage> writer;
    writer.write(v);
    return std::move(writer.get_storage().get_vector());
}

// Takes the bytes by non-const reference because the reader works on a span of mutable char. The
// position check makes every caller also prove that the reader consumed the part exactly: a reader
// that stops early fails here even if the value looks right.
EqData read_value_part(std::vector<char>& bytes)
{
    Deserializer reader(tovik::span<char>(bytes.data(), bytes.size()));
    EqData v = reader.read(Type<EqData>{});
    EXPECT_EQ(reader.get_position(), bytes.size());
    return v;
}

// Keeps field order, so comparing the result with an expected list checks the number of fields,
// their names and their positions at once.
std::vector<std::string> names_of(const Structure& s)
{
    std::vector<std::string> names;
    for (const Field& f : s)
        names.push_back(f.get_name());
    return names;
}

// For each sample, one path goes through get_structure and set, the other through the serialized
// bytes. The first carries only the data, the second the header words too, which is why the two
// paths end in different comparisons.
TEST(Convert, EveryTypeSurvivesBothRoundTrips)
{
    for (const Case& c : round_trip_cases()) {
        SCOPED_TRACE(c.name);
        EqData original;
        // NULL gets no header words because setting NULL clears them (see DocumentedAsymmetries),
        // so an original that carried some could not be expected to come back equal.
        if (std::string(c.name) != "NULL") {
            // Header words travel in the value header; the image sets its own time.
            original.set_timestamp(Timestamp::from_microseconds(1700000000123456));
            original.set_event_id(varim::EventId(123456789));
            original.error(7);
        }
        // Runs after the header words are set, so a sample that brings its own time overrides the
        // common one.
        c.build(original);
        // Fatal on purpose: if the sample does not have the type it is named after, the
        // comparisons below would be reported under the wrong type.
        ASSERT_EQ(EqData::type_string(original.type()), std::string(c.name));

        const Structure viewing = original.get_structure(Owning::no);
        const Structure owning = original.get_structure(Owning::yes);
        EXPECT_TRUE(owning.is_owning());
        // Converts a copy, since the loop below still needs the viewing form as it was. Turning a
        // view into an owner must give the same fields as asking for the owning form directly.
        Structure viewing_made_owning = viewing;
        viewing_made_owning.make_owning();
        EXPECT_EQ(viewing_made_owning, owning);

        // Goes over pointers, because an initializer list of Structure would copy both and the
        // loop would no longer test the originals.
        for (const Structure* s : {&viewing, &owning}) {
            EqData back;
            back.set(*s, static_cast<VarimDataTypeId>(original.type()));
            // Compares with data_equal and not ==, because a structure holds no event id or error
            // word: those set on the original above never reach this value.
            EXPECT_TRUE(back.data_equal(original)) << to_string(*s);
        }

        std::vector<char> bytes = value_part(original);
        // DummyStorage goes through the same write, and its final offset must equal the real byte
        // count. If the two drifted apart, a size computed in advance would not match what is
        // written.
        Serializer<varim::DummyStorage> counter;
        counter.write(original);
        EXPECT_EQ(counter.get_storage().offset(), bytes.size());
        const EqData received = read_value_part(bytes);
        // Here the full == applies: timestamp, event id and error word were part of the bytes and
        // have to return with the data.
        EXPECT_TRUE(received == original) << to_string(viewing);
    }
}

// A receiver reads every message into one value: whatever that value held
// before, it ends as a fresh value would, and a large array lands in the
// buffer it already has.
TEST(Convert, ReadingIntoAUsedValueEqualsReadingIntoANewOne)
{
    // One serialized part per type. NULL may carry header words here, because the results are
    // compared with a fresh read of the same bytes and not with the value that was written.
    std::vector<std::vector<char>> parts;
    for (const Case& c : round_trip_cases()) {
        EqData v;
        v.set_timestamp(Timestamp::from_microseconds(1700000000123456));
        v.error(3);
        c.build(v);
        parts.push_back(value_part(v));
    }
    // Declared outside both loops so that it carries the remains of each read into the next one,
    // which is the state under test.
    EqData used;
    // Two passes put each type after both of its neighbours. With three parts the order is 0, 1,
    // 2, 2, 1, 0, so the last one is also read over a value of its own type.
    for (const bool backwards : {false, true}) {
        for (std::size_t k = 0; k < parts.size(); ++k) {
            std::vector<char>& bytes = parts[backwards ? parts.size() - 1 - k : k];
            SCOPED_TRACE(EqData::type_string(read_value_part(bytes).type()));
            Deserializer reader(tovik::span<char>(bytes.data(), bytes.size()));
            // This overload fills an existing value instead of returning a new one. It is not
            // named in a using declaration; argument-dependent lookup finds it through its varim
            // arguments.
            read(reader, used);
            EXPECT_EQ(reader.get_position(), bytes.size());
            EXPECT_TRUE(used == read_value_part(bytes));
        }
    }

    // 1 << 20 is 1048576 bytes, exactly the 1024 * 1024 pixels that set_byte is told to take.
    std::vector<unsigned char> pixels(1 << 20, 9);
    EqData large;
    large.set_byte(1024, 1024, 0, 0, 0, pixels.data());
    std::vector<char> bytes = value_part(large);
    Deserializer first(tovik::span<char>(bytes.data(), bytes.size()));
    read(first, used);
    unsigned char* buffer = nullptr;
    int count = 0;
    // Remembers where the array lies after the first read. The second read has the same size, so
    // an equal address afterwards shows that the pixels landed in the same place.
    ASSERT_EQ(used.get_byte(&count, &buffer), 1);
    unsigned char* again = nullptr;
    Deserializer second(tovik::span<char>(bytes.data(), bytes.size()));
    read(second, used);
    ASSERT_EQ(used.get_byte(&count, &again), 1);
    EXPECT_EQ(again, buffer);
    // The large value was built without header words, so this also requires that the timestamp and
    // error word left by the earlier parts are gone.
    EXPECT_TRUE(used == large);

    // A refused part leaves the value cleared.
    bytes.resize(bytes.size() / 2);
    // Half of the part is roughly 512 KiB, far less than the 1048576 pixels, so the read cannot be
    // completed and has to throw.
    Deserializer cut(tovik::span<char>(bytes.data(), bytes.size()));
    EXPECT_THROW(read(cut, used), varim::Error);
    // Equality with a new EqData means that neither the previous image nor a half-read one may
    // remain.
    EXPECT_TRUE(used == EqData());
}

// A value set from a viewing structure of itself (whose spans and texts
// point into the very memory the setter replaces) ends as it would from an
// owning copy of that structure.
TEST(Convert, SetFromAViewOfItselfEqualsSetFromACopy)
{
    for (const Case& c : round_trip_cases()) {
        SCOPED_TRACE(c.name);
        EqData self;
        self.set_timestamp(Timestamp::from_microseconds(1700000000123456));
        self.set_event_id(varim::EventId(5));
        c.build(self);
        // Taken before any set call, so both values are given the same type whatever the setter
        // does to the one it changes.
        const auto type = static_cast<VarimDataTypeId>(self.type());
        // The copy starts with the same timestamp and event id as the original. Any difference at
        // the end therefore comes from the form of the structure passed in.
        EqData from_copy(self);
        from_copy.set(self.get_structure(Owning::yes), type);

        // The temporary structure lives until the call ends, but its spans and texts point into
        // this same value. The setter must therefore finish reading them, or copy them, before it
        // overwrites or frees that memory.
        self.set(self.get_structure(Owning::no), type);
        EXPECT_TRUE(self == from_copy) << to_string(from_copy.get_structure(Owning::yes));
    }
}

// The field names per type: the Python module and the text form show them.
TEST(Convert, FieldNamesOfEveryType)
{
    using Names = std::vector<std::string>;
    // A change of a name or of the order here is visible to users of the structures. STRUCTURE is
    // the exception: it has no fixed layout, and its three names are those of the sample itself.
    const std::vector<std::pair<const char*, Names>> expected = {
        {"NULL", {}},
        {"INT", {"int32"}},
        {"FLOAT", {"float32"}},
        {"BOOL", {"boolean"}},
        {"DOUBLE", {"float64"}},
        {"SHORT", {"int16"}},
        {"LONG", {"int64"}},
        {"USHORT", {"uint16"}},
        {"UINT", {"uint32"}},
        {"ULONG", {"uint64"}},
        {"STRING", {"string"}},
        {"TEXT", {"text"}},
        {"XML", {"xml"}},
        {"TDS", {"timestamp", "data", "status"}},
        {"XY", {"x", "y"}},
        {"IIII", {"integers"}},
        {"IFFF", {"integer", "floats"}},
        {"USTR", {"integer", "floats", "timestamp", "string"}},
        {"TTII", {"timestamps", "integers"}},
        {"SPECTRUM", {"comment", "timestamp", "x_start", "x_step", "status", "array"}},
        {"IMAGE", {"header", "timestamp", "status", "comment", "image"}},
        {"GSPECTRUM",
         {"comment", "id", "timestamp", "x_start", "x_step", "status", "groups", "group_size", "group_inc",
          "stat_mask", "statistics", "timing_param", "array"}},
        {"MDA_FLOAT", {"comment", "dimensions", "data"}},
        {"MDA_DOUBLE", {"comment", "dimensions", "data"}},
        {"A_FLOAT", {"array"}},
        {"A_BOOL", {"array"}},
        {"A_BYTE", {"width", "height", "x_offset", "y_offset", "options", "array"}},
        {"A_TDS", {"timestamps", "data", "status"}},
        {"A_XY", {"x", "y"}},
        {"A_USTR", {"integers", "floats1", "floats2", "timestamps", "strings"}},
        {"A_XYZS", {"x", "y", "z", "status", "locations"}},
        {"A_THUMBNAIL",
         {"average", "deviation", "count", "time_sec_0", "time_sec_min", "time_sec_max", "data_min", "data_max"}},
        {"KEYVAL", {"keys", "values"}},
        {"STRUCTURE", {"x", "nested", "big"}},
        {"A_TS_INT", {"sec", "msec", "status", "values"}},
        {"A_TS_STRING", {"sec", "msec", "status", "values"}},
        {"A_TS_USTR", {"sec", "msec", "status", "integers", "floats1", "floats2", "timestamps", "strings"}},
        {"A_TS_XML", {"sec", "msec", "status", "values"}},
        {"A_TS_XY", {"sec", "msec", "status", "x", "y"}},
        {"A_TS_IIII", {"sec", "msec", "status", "int1", "int2", "int3", "int4"}},
        {"A_TS_IFFF", {"sec", "msec", "status", "int", "float1", "float2", "float3"}},
        {"A_TS_SPECTRUM", {"sec", "msec", "status", "timestamps", "x_start", "x_step", "spectrum_status", "arrays"}},
        {"A_TS_XYZS", {"sec", "msec", "status", "x", "y", "z", "xyzs_status", "location"}},
        {"A_TS_GSPECTRUM",
         {"sec", "msec", "status", "id", "timestamps", "x_start", "x_step", "gspectrum_status", "groups",
          "group_size", "group_inc", "stat_mask", "statistics", "timing_param", "arrays"}},
    };
    // Fetched once, outside the loop, because each of the expected entries searches the whole
    // list.
    const std::vector<Case> cases = round_trip_cases();
    for (const auto& [name, names] : expected) {
        SCOPED_TRACE(name);
        // If no sample has the wanted name, the value stays NULL and the type check after the
        // search fails, so a type missing from the samples cannot pass unnoticed.
        EqData v;
        for (const Case& c : cases)
            if (std::string(c.name) == name)
                c.build(v);
        ASSERT_EQ(EqData::type_string(v.type()), std::string(name));
        EXPECT_EQ(names_of(v.get_structure(Owning::no)), names);
    }
}

// Owning::no avoids copies only where the stored memory has the form a field needs. The test
// compares addresses to tell a view from a copy, then goes through the kinds of value that are
// copied regardless.
TEST(Convert, ViewingFormPointsIntoTheValue)
{
    EqData a;
    a.set(1.0f, 0);
    // Setting index 4 extends the array to 5 elements although only two were ever assigned, hence
    // the size expected below.
    a.set(2.0f, 4);
    Structure s = a.get_structure(Owning::no);
    ASSERT_EQ(s[0].get_storage_class(), Field::StorageClass::span);
    // An equal address proves that nothing was copied. It also means the structure is usable only
    // while the value lives and keeps its buffer.
    EXPECT_EQ(s[0].span<float>().data(), a.get_float_array());
    EXPECT_EQ(s[0].size(), 5u);
    Structure o = a.get_structure(Owning::yes);
    EXPECT_EQ(o[0].get_storage_class(), Field::StorageClass::vector);
    EXPECT_NE(o[0].span<float>().data(), a.get_float_array());

    EqData str;
    str.set("abc");
    EXPECT_EQ(str.get_structure(Owning::no)[0].get_type_id(), Field::TypeId::string_view);
    // The temporary structure is gone after the full expression, but the address it gave belongs
    // to the value, which is why it can be compared.
    EXPECT_EQ(str.get_structure(Owning::no)[0].as<tovik::string_view>(0).data(), str.get_char_array());
    EXPECT_EQ(str.get_structure(Owning::yes)[0].get_type_id(), Field::TypeId::string);

    // Stored as 32-bit words, so a copy in both forms.
    EqData b;
    b.set_type(DATA_A_BOOL);
    b.set(false, 0);
    b.set(true, 1);
    const Structure bools = b.get_structure(Owning::no);
    EXPECT_EQ(bools[0].get_storage_class(), Field::StorageClass::vector);
    // Names the element type bool explicitly: the field has to hold converted booleans and not the
    // stored words.
    EXPECT_EQ(bools[0], Field("array", Field::Vector<bool>{false, true}));

    // Time-stamped arrays are columns of copies in both forms.
    EqData ts;
    // The arguments are seconds, milliseconds, status, value and index.
    ts.set_ts_str(1, 2, 3, "x", 0);
    // A caller that asked for a view still gets an owner here, so is_owning tells what was
    // delivered, not what was requested.
    EXPECT_TRUE(ts.get_structure(Owning::no).is_owning());
    EXPECT_EQ(ts.get_structure(Owning::no), ts.get_structure(Owning::yes));

    EqData empty;
    empty.set_type(DATA_A_FLOAT);
    // An empty array still yields its one field, with 0 elements, so callers may index field 0
    // without looking at the length first.
    EXPECT_EQ(empty.get_structure(Owning::no)[0].size(), 0u);
}

// Checks single positions and values inside the records, where the name lists above would not
// notice two fields with swapped contents.
TEST(Convert, RecordLayouts)
{
    EqData image;
    for (const Case& c : round_trip_cases())
        if (std::string(c.name) == "IMAGE")
            c.build(image);
    const Structure s = image.get_structure(Owning::no);
    ASSERT_EQ(s.size(), 5u);
    // 25 is also the smallest header that can be read back; the error tests show 24 being refused.
    EXPECT_EQ(s[0].size(), 25u);
    // Header entries are found by position, and the comparison covers name and value together, so
    // a shifted header fails on the name even if the number happens to match.
    EXPECT_EQ(s[0][12u], Field("frame", 77u));
    EXPECT_EQ(s[0][14u], Field("scale_x", 0.5f));
    EXPECT_EQ(s[1], Field("timestamp", Timestamp::from_microseconds(1700000000123456)));
    EXPECT_EQ(s[4].span<unsigned char>().size(), 12u);

    EqData spectrum;
    spectrum.set("cam", 1700000000, 0.5f, 0.25f, 2u, floats3, 3);
    const Structure sp = spectrum.get_structure(Owning::yes);
    // The extra parentheses are required: the preprocessor does not treat braces as grouping, so
    // the commas between the fields would otherwise split the macro's arguments.
    EXPECT_EQ(sp, (Structure{Field("comment", std::string("cam")), Field("timestamp", Timestamp(1700000000)),
                             Field("x_start", 0.5f), Field("x_step", 0.25f), Field("status", 2u),
                             Field("array", Field::Vector<float>{1.5f, -2.0f, 3.25f})}));

    // Keys end at the first colon; an entry without one (only a received
    // value can hold it) is all key.
    EqDataBlock block{};
    // Each length counts the terminating zero: "gain:5" has 6 characters and is given as 7, ":"
    // has 1 and is given as 2.
    KEYVAL entries[] = {{{7, text("gain:5")}}, {{5, text("mode")}}, {{6, text("a:b:c")}}, {{2, text(":")}}};
    block.data.type = DATA_KEYVAL;
    block.data.u.keyval = {4, entries};
    // The value works directly on this block, and the structure taken from it views the texts in
    // turn, so block and entries have to outlive both.
    EqData lent(&block, true);
    const Structure kv = lent.get_structure(Owning::no);
    EXPECT_EQ(kv[0].span<tovik::string_view>().size(), 4u);
    // Splitting at the first colon only gives "a" and "b:c" for "a:b:c", while ":" alone becomes
    // an empty key with an empty value.
    EXPECT_EQ(kv, (Structure{Field("keys", Field::Vector<tovik::string_view>{"gain", "mode", "a", ""}),
                             Field("values", Field::Vector<tovik::string_view>{"5", "", "b:c", ""})}));
    // Key and value are joined again with a colon, so the entry that came without one is stored as
    // "mode:". Looking it up succeeds and gives an empty text.
    EqData back;
    back.set(kv, DATA_KEYVAL);
    char value[16];
    ASSERT_EQ(back.get_val("mode", value, sizeof value), 1);
    EXPECT_STREQ(value, "");
    EXPECT_EQ(tovik::string_view(back.data_block()->data.u.keyval.val[1].text.val), "mode:");
}

// An array of time-stamped records is turned into columns: element i of the array is spread over
// entry i of every field.
TEST(Convert, TimeStampedLayouts)
{
    EqData ints;
    ints.set_ts_int(100, 5, 1, -3, 0);
    ints.set_ts_int(101, 0, 0, 7, 1);
    // The first call's 100, 5, 1 and -3 become the first entries of the four columns, and the
    // second call's values follow them.
    EXPECT_EQ(ints.get_structure(Owning::no),
              (Structure{Field("sec", Field::Vector<unsigned int>{100, 101}),
                         Field("msec", Field::Vector<unsigned short>{5, 0}),
                         Field("status", Field::Vector<unsigned short>{1, 0}),
                         Field("values", Field::Vector<int>{-3, 7})}));

    EqData empty;
    empty.set_type(DATA_A_TS_FLOAT);
    const Structure e = empty.get_structure(Owning::no);
    // The number of fields comes from the type alone; with no elements, all four columns are
    // present and empty.
    ASSERT_EQ(e.size(), 4u);
    for (const Field& f : e)
        EXPECT_EQ(f.size(), 0u);

    // A text stops at its first zero.
    EqData strings;
    strings.set_type(DATA_A_TS_STRING);
    strings.set_ts_str(1, 0, 0, "abcd", 0);
    // Overwrites the 'c' in the stored text without touching the stored length, so "ab" can result
    // only if the text is ended by the zero and not by the length.
    strings.data_block()->data.u.a_ts_string.val[0].value.val[2] = '\0';
    EXPECT_EQ(strings.get_structure(Owning::no)[3].as<std::string>(0), "ab");

    EqData spectra;
    // The 6 counts the five letters of "trace" and the terminating zero; the samples are three
    // floats.
    SPECTRUM sp{{6, text("trace")}, 1, 0, 0, 0, {3, floats3}};
    spectra.set_ts_spect(1, 0, 0, &sp, 0);
    spectra.set_ts_spect(2, 0, 0, &sp, 1);
    // Kept in a variable because the reference taken next points into it; with a temporary, that
    // reference would dangle after its statement.
    const Structure spectra_structure = spectra.get_structure(Owning::no);
    const Field& arrays = spectra_structure[7];
    ASSERT_EQ(arrays.size(), 2u);
    // Each spectrum becomes one nested field, named by its comment and holding its samples.
    // Reading relies on the same convention to get the comment back.
    EXPECT_EQ(arrays[1u], Field("trace", Field::Vector<float>{1.5f, -2.0f, 3.25f}));

    EqData g;
    GSPECTRUM gs{};
    // One zeroed record is written to the indexes 0, 1 and 2, giving three elements with equal
    // contents and empty comments.
    for (int i = 0; i < 3; ++i)
        g.set_ts_gspect(1, 0, 0, &gs, i);
    const Structure gstruct = g.get_structure(Owning::no);
    ASSERT_EQ(gstruct.size(), 15u);
    EXPECT_EQ(gstruct[12].size(), 3u);
    // Field 12 holds the statistics, with one nested field of 24 floats per element; field 13 does
    // the same with 8 timing values.
    EXPECT_EQ(gstruct[12][2u], Field("", Field::Vector<float>(24, 0.0f)));
    EXPECT_EQ(gstruct[13][0u].size(), 8u);
}

// Where reading back differs from what was written, on purpose.
TEST(Convert, DocumentedAsymmetries)
{
    // XYZS is written but cannot be read.
    EqDataBlock block{};
    block.data.type = DATA_XYZS;
    // The record becomes three fields, as the coordinates share a single one.
    block.data.u.d_xyzs = {3, 1, 2, 3, {4, text("loc")}};
    EqData xyzs(&block, true);
    const Structure s = xyzs.get_structure(Owning::no);
    EXPECT_EQ(s.size(), 3u);
    EqData target;
    EXPECT_THROW(target.set(s, DATA_XYZS), varim::Error);

    // Empty arrays of records and key lists leave the value as it was.
    for (int type : {DATA_A_TDS, DATA_A_XY, DATA_A_USTR, DATA_A_XYZS, DATA_A_THUMBNAIL, DATA_KEYVAL}) {
        // Names the type code in a failure, since the loop variable would not appear in the
        // message otherwise.
        SCOPED_TRACE(type);
        EqData empty;
        empty.set_type(type);
        EqData v;
        // An integer serves as the marker: an empty array stored after all would change the type
        // away from DATA_INT. The call must not throw either.
        v.set(12);
        v.set(empty.get_structure(Owning::no), static_cast<VarimDataTypeId>(type));
        EXPECT_EQ(v.type(), DATA_INT);
    }
    // A time-stamped array of 0 elements is an empty array of its type.
    EqData ts;
    // Index 3 makes the array non-empty beforehand, so a length of 0 afterwards shows that the old
    // elements were dropped and not that the call was ignored.
    ts.set_ts_int(1, 0, 0, 5, 3);
    EqData none;
    none.set_type(DATA_A_TS_INT);
    ts.set(none.get_structure(Owning::no), DATA_A_TS_INT);
    EXPECT_EQ(ts.length(), 0);

    // A long text read as STRING becomes TEXT.
    EqData text_value;
    // The type passed in is a request: with 80 characters the value ends as another type, so
    // callers must ask the value for its type afterwards.
    text_value.set(Structure{Field("string", std::string(80, 'x'))}, DATA_STRING);
    EXPECT_EQ(text_value.type(), DATA_TEXT);

    // NULL clears the header words.
    EqData cleared;
    // Sets data and all three header words first, so that equality with a new value proves each of
    // them was reset.
    cleared.set(5);
    cleared.set_timestamp(Timestamp(100));
    cleared.set_event_id(varim::EventId(9));
    cleared.error(3);
    cleared.set(Structure{}, DATA_NULL);
    EXPECT_TRUE(cleared == EqData());

    // One-element record fields may hold more; the first is used.
    EqData tds;
    // The names t, d and s do not match the layout and are still accepted, because fields are
    // taken by position. Reading the value back gives the proper names, with 5, 1.0 and 4 as the
    // first entries.
    tds.set(Structure{Field("t", Field::Vector<Timestamp>{Timestamp(5), Timestamp(6), Timestamp(7)}),
                      Field("d", Field::Vector<float>{1, 2, 3}),
                      Field("s", Field::Vector<unsigned char>{4, 5, 6})},
            DATA_TDS);
    EXPECT_EQ(tds.get_structure(Owning::yes),
              (Structure{Field("timestamp", Timestamp(5)), Field("data", 1.0f),
                         Field("status", static_cast<unsigned char>(4))}));

    // Plain arrays are cut to their room without an error.
    EqData bools;
    // 10000 elements are cut to 8192. Arrays of records and time-stamped arrays behave
    // differently: they throw when they exceed their limit.
    bools.set(Structure{Field("array", Field::Vector<bool>(10000, true))}, DATA_A_BOOL);
    EXPECT_EQ(bools.length(), 8192);
}

// A STRUCTURE value whose block does not start at a multiple of 8 (a lent
// block) is read from a copy; the viewing result must not refer to it.
TEST(Convert, MisalignedStoredStructureOutlivesTheReader)
{
    // 100 floats take 400 bytes, which is enough to pass the size condition asserted below.
    const Structure stored{Field("floats", Field::Vector<float>(100, 2.5f)), Field("name", "block")};
    Serializer<VectorStorage> writer;
    writer.write(stored);
    const std::vector<char>& bytes = writer.get_storage().get_vector();
    ASSERT_GT(bytes.size(), 256u);  // read from a heap copy
    // Rounding down loses at most 7 bytes and the 2 extra words add 16, so the bytes still fit
    // after the shift by one: 450 bytes get 58 words, which is 464 bytes.
    std::vector<std::uint64_t> cells(bytes.size() / 8 + 2);
    // The words start at a multiple of 8, so one byte further is certain to be misaligned. A plain
    // char buffer would give no such guarantee.
    char* odd = reinterpret_cast<char*>(cells.data()) + 1;
    std::memcpy(odd, bytes.data(), bytes.size());

    EqDataBlock block{};
    block.data.type = DATA_STRUCTURE;
    block.data.u.d_structure = {static_cast<std::uint32_t>(bytes.size()), reinterpret_cast<unsigned char*>(odd)};
    EqData lent(&block, true);
    // The temporary aligned copy is gone when this returns. The two checks that follow read every
    // field, down to the last float, and would touch freed memory if the result still referred to
    // it.
    const Structure s = lent.get_structure(Owning::no);
    EXPECT_EQ(s, stored);
    EXPECT_EQ(s[0].span<float>()[99], 2.5f);

    // The counterpart: the same structure stored by the value itself is viewed in place, so only a
    // misaligned block costs a copy.
    EqData aligned;
    aligned.set(stored, DATA_STRUCTURE);
    EXPECT_EQ(aligned.get_structure(Owning::no)[0].get_storage_class(), Field::StorageClass::span);
}

// The span views the value's own elements when the requested type fits the stored one. A type that
// does not fit gives an empty span, not an exception, so callers must check for emptiness.
TEST(Convert, SpanFromEqData)
{
    EqData s;
    s.set("abc");
    EXPECT_EQ(varim::get_span_from_eqdata<char>(s).size(), 4u);  // with the terminating zero
    EXPECT_TRUE(varim::get_span_from_eqdata<float>(s).empty());

    EqData shorts;
    shorts.set_type(DATA_A_USHORT);
    // Writing index 2 makes three elements. The same array can be viewed as short or unsigned
    // short, since only the size of the element has to agree.
    shorts.set(static_cast<unsigned short>(3), 2);
    EXPECT_EQ(varim::get_span_from_eqdata<short>(shorts).size(), 3u);
    EXPECT_EQ(varim::get_span_from_eqdata<unsigned short>(shorts)[2], 3);

    // 32-bit integers only from the 32-bit arrays.
    EqData longs;
    longs.set_type(DATA_A_LONG);
    // The LL suffix selects the 64-bit overload, in keeping with the type set above.
    longs.set(5LL, 0);
    EXPECT_TRUE(varim::get_span_from_eqdata<int>(longs).empty());
    EXPECT_EQ(varim::get_span_from_eqdata<long long>(longs)[0], 5);

    EqData mda;
    const int dims[] = {2, 2};
    // Creates 2 * 2 elements filled with 1.0; index 3 checks the last of them, so the span covers
    // all dimensions and not just the first.
    mda.set_dimsd(dims, 2, "", 1.0);
    EXPECT_EQ(varim::get_span_from_eqdata<double>(mda).size(), 4u);
    EXPECT_EQ(varim::get_span_from_eqdata<double>(mda)[3], 1.0);
}

}  // namespace
