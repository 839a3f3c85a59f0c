/*
 * Pins down the exact bytes a Serializer writes. A structure is a field count followed by its
 * fields, and each field is a name with its length, a type byte, an element count, padding and the
 * elements. Padding is counted from the start of the buffer, so the same item can take a different
 * number of bytes at another offset, and many tests vary the start for that reason. The same
 * writing code runs on three storages: VectorStorage grows, DummyStorage only counts, and
 * SpanStorage fills a fixed buffer and refuses to run past its end.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/structured/structured_support.h"
#include "varim/structured/serializer.h"

using varim::DummyStorage;
using varim::Field;
using varim::Serializer;
using varim::SpanStorage;
using varim::Structure;
using varim::VectorStorage;
using Bytes = std::vector<unsigned char>;
using varim::test::error_of;

namespace {

// The bytes that writing `item` adds when it starts at offset `start`.
template <typename T>
Bytes serialize(const T& item, std::size_t start = 0) {
    // The filler makes the writer begin at offset start, so the padding comes out as it would
    // behind earlier data; the return below cuts the filler off again.
    Serializer<VectorStorage> w(std::vector<char>(start, '\x55'));
    w.write(item);
    const std::vector<char>& v = w.get_storage().get_vector();
    return Bytes(v.begin() + static_cast<std::ptrdiff_t>(start), v.end());
}

// Gives the bare characters, so callers put the length byte in front themselves.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Structure example() { return Structure{Field("n", Field::Vector<int>{1, 2}), Field("s", "ab")}; }

}  // namespace

// The header of "n" ends at offset 5, so three zeros bring its int32 elements to 8. They end at
// 16, where "s" follows at once, since text needs no padding. That makes 23 bytes in all.
TEST(Serializer, WorkedExample) {
    const Bytes expected = {0x02, 0x01, 0x6E, 0x06, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                            0x02, 0x00, 0x00, 0x00, 0x01, 0x73, 0x0E, 0x01, 0x02, 0x61, 0x62};
    EXPECT_EQ(serialize(example()), expected);
    // At offset 1 the padding before the int32 elements shrinks by one byte.
    const Bytes at_one = {0x02, 0x01, 0x6E, 0x06, 0x02, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                          0x02, 0x00, 0x00, 0x00, 0x01, 0x73, 0x0E, 0x01, 0x02, 0x61, 0x62};
    EXPECT_EQ(serialize(example(), 1), at_one);
}

TEST(Serializer, HeaderPart) {
    varim::ZmqMessageHeader header;
    header.type = varim::ZmqTransactionType::get;
    // Four different bytes make the byte order visible: the lowest, 0x04, is written first.
    header.uid = 0x01020304;
    header.gid = 1000;
    header.address = "varim://h/F/D/L/P";
    header.server = "SRV";
    // The header goes out as a structure of six fields, with a version of 3 that the test does not
    // set. Padding follows the running offset: the count of "uid" sits at 29, so two zeros lead to
    // the number at 32, while a uint16 such as "type" needs one zero, from 21 to 22.
    const Bytes expected = Bytes{0x06, 0x07} + text("version") + Bytes{0x05, 0x01, 0x00, 0x03, 0x00} +  //
                           Bytes{0x04} + text("type") + Bytes{0x05, 0x01, 0x00, 0x01, 0x00} +            //
                           Bytes{0x03} + text("uid") + Bytes{0x07, 0x01, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01} +
                           Bytes{0x03} + text("gid") + Bytes{0x07, 0x01, 0x00, 0x00, 0xE8, 0x03, 0x00, 0x00} +
                           Bytes{0x07} + text("address") + Bytes{0x0E, 0x01, 17} + text("varim://h/F/D/L/P") +
                           Bytes{0x06} + text("server") + Bytes{0x0E, 0x01, 3} + text("SRV");
    EXPECT_EQ(serialize(header), expected);
}

// For a nested structure the element count is its number of fields, and the fields follow directly
// without a second count. Offsets keep running from the start of the outer buffer, which is why
// the padding of "b" depends on what precedes it.
TEST(Serializer, NestedStructure) {
    const Structure s{Field("o", Structure{Field("a", true), Field("b", -2),
                                           Field("c", Structure{})})};
    const Bytes expected = {0x01,                                     // one field
                            0x01, 'o', 0x0F, 0x03,                    // "o": nested, three fields
                            0x01, 'a', 0x01, 0x01, 0x01,              // "a": boolean 1, no padding
                            0x01, 'b', 0x06, 0x01, 0x00, 0x00,        // "b": int32, padding 14 -> 16
                            0xFE, 0xFF, 0xFF, 0xFF,                   //
                            0x01, 'c', 0x0F, 0x00};                   // "c": empty nested
    EXPECT_EQ(serialize(s), expected);
}

TEST(Serializer, TimeStampsAndEventNumbers) {
    EXPECT_EQ(serialize(Structure{Field("t", varim::Timestamp::from_microseconds(1500000))}),
              (Bytes{0x01, 0x01, 0x74, 0x0C, 0x01, 0, 0, 0, 0x00, 0x2F, 0x68, 0x59, 0, 0, 0, 0}));
    // A field written alone has no field count before it, so its header ends at 4 and takes four
    // zeros instead of three. The value is -1000 nanoseconds in two's complement, whose low bytes
    // are 0x18 and 0xFC.
    EXPECT_EQ(serialize(Field("t", varim::Timestamp::from_microseconds(-1))),
              (Bytes{0x01, 0x74, 0x0C, 0x01, 0, 0, 0, 0, 0x18, 0xFC, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(serialize(Field("t", varim::Timestamp())), (Bytes{0x01, 0x74, 0x0C, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // Padding before every element, counted from the buffer start.
    EXPECT_EQ(serialize(Field("e", Field::Vector<varim::EventId>{varim::EventId(1), varim::EventId(-1)}), 1),
              (Bytes{0x01, 0x65, 0x0D, 0x02, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                     0xFF}));
}

TEST(Serializer, LengthsAndPaddingEdges) {
    // Lengths above 127 take the long form: 0x80, padding to a multiple of 8, then eight bytes.
    // Starting at 5, the marker is followed by zeros at 6 and 7 and by 200 (0xC8) at 8.
    Serializer<VectorStorage> w(std::vector<char>(5, 0));
    w.write_length(200);
    const std::vector<char>& v = w.get_storage().get_vector();
    EXPECT_EQ(Bytes(v.begin() + 5, v.end()), (Bytes{0x80, 0, 0, 0xC8, 0, 0, 0, 0, 0, 0, 0}));

    EXPECT_EQ(serialize(Structure{}), Bytes{0x00});
    Structure s127;
    // 127 is the largest length that fits in one byte; one field more switches to the long form.
    for (int i = 0; i < 127; ++i) s127.emplace_back("", true);
    EXPECT_EQ(serialize(s127)[0], 0x7F);
    s127.emplace_back("", true);
    const Bytes b128 = serialize(s127);
    EXPECT_EQ(Bytes(b128.begin(), b128.begin() + 16), (Bytes{0x80, 0, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0}));

    // Empty numbers still pad once; empty time stamps do not.
    EXPECT_EQ(serialize(Field("x", Field::Vector<int>{}), 3), (Bytes{0x01, 0x78, 0x06, 0x00, 0x00}));
    EXPECT_EQ(serialize(Field("x", Field::Vector<varim::Timestamp>{}), 3), (Bytes{0x01, 0x78, 0x0C, 0x00}));
    EXPECT_EQ(serialize(Field("x", static_cast<signed char>(-1)), 3), (Bytes{0x01, 0x78, 0x02, 0x01, 0xFF}));
    // An empty string is still one element, so the count is 1 and the text length 0.
    EXPECT_EQ(serialize(Field("x", std::string()), 0), (Bytes{0x01, 0x78, 0x0E, 0x01, 0x00}));
}

// Storage is not visible in the bytes: text views must go out with the type byte of strings, and
// spans exactly like vectors. The start offsets 3 and 5 bring padding into the comparison.
TEST(Serializer, ViewsAndSpansWriteLikeOwnedData) {
    const std::string a = "first", b = "second";
    Field::Vector<tovik::string_view> views;
    views.push_back(a);
    views.push_back(b);
    EXPECT_EQ(serialize(Field("t", std::move(views)), 3),
              serialize(Field("t", Field::Vector<std::string>{"first", "second"}), 3));

    const double data[] = {1.0, -2.5};
    EXPECT_EQ(serialize(Field("d", Field::Span<double>(data, 2)), 5),
              serialize(Field("d", Field::Vector<double>{1.0, -2.5}), 5));
}

// The structure mixes element sizes of 1, 2, 4 and 8 bytes, nesting, and lengths above 127 for a
// text, an element count and the field count, which ends at 140.
TEST(Serializer, SerializedSizeMatchesEveryStartOffset) {
    Structure rich{Field("b", Field::Vector<bool>{true, false, true}),
                   Field("i8", static_cast<signed char>(-3)),
                   Field("u16", Field::Vector<unsigned short>{1, 2, 3}),
                   Field("i64", 1LL),
                   Field("f", 2.5f),
                   Field("t", Field::Vector<varim::Timestamp>{varim::Timestamp(1), varim::Timestamp(2)}),
                   Field("e", varim::EventId(9)),
                   Field("s", Field::Vector<std::string>{std::string(300, 'x'), ""}),
                   Field("n", Structure{Field("d", 1.0), Field("deeper", Structure{Field("u", 1u)})})};
    Field::Vector<unsigned char> bytes;
    for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<unsigned char>(i));
    rich.emplace_back("long", std::move(bytes));
    for (int i = 0; i < 130; ++i) rich.emplace_back("", 0.5);  // long field count

    // No element is aligned to more than 8 bytes, so the starts 0 to 7 cover each possible
    // padding.
    for (std::size_t start = 0; start < 8; ++start)
        EXPECT_EQ(varim::get_serialized_size(rich, start), serialize(rich, start).size()) << "start " << start;
    EXPECT_EQ(varim::get_serialized_size(Structure{}, 5), 1u);

    Serializer<DummyStorage> counter(3);
    counter.write_length(200);  // 0x80 at 3, padding 4..7, value 8..15
    EXPECT_EQ(counter.get_storage().offset(), 16u);
}

TEST(Serializer, SpanStorageRefusesToOverflow) {
    const Structure s = example();
    // The size must be asked for offset 0, because a SpanStorage starts writing there.
    const std::size_t n = varim::get_serialized_size(s, 0);
    std::vector<char> buffer(n);
    Serializer<SpanStorage> exact(tovik::span<char>(buffer.data(), n));
    exact.write(s);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.end()), serialize(s));

    // One byte less than the 23 needed; the message names the capacity, 22, not the size that was
    // asked for.
    Serializer<SpanStorage> short_by_one(tovik::span<char>(buffer.data(), n - 1));
    EXPECT_EQ(error_of([&] { short_by_one.write(s); }), "Serialization: Not enough space in buffer (22 bytes)");

    EXPECT_EQ(error_of([&] { SpanStorage{tovik::span<char>(buffer.data(), std::size_t{0})}; }),
              "Serialization: Span must not be empty");
    EXPECT_EQ(error_of([&] { SpanStorage{tovik::span<char>(nullptr, std::size_t{4})}; }), "Serialization: Span must not be empty");

    SpanStorage st(tovik::span<char>(buffer.data(), 4));
    EXPECT_EQ(error_of([&] { st.check_new_size(5); }), "Serialization: Not enough space in buffer (4 bytes)");
    // Filling the buffer exactly is allowed, and the check reserves nothing: the append below
    // still starts at 0.
    st.check_new_size(4);
    st.append("ab", 2);
    EXPECT_EQ(error_of([&] { st.append_zeros(3); }), "Serialization: Not enough space in buffer (4 bytes)");
    // The refused zeros would have ended at 5 of 4 bytes, and the offset stays at 2 because the
    // check comes before the write.
    EXPECT_EQ(st.offset(), 2u);
}
