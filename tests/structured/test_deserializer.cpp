/*
 * Round-trips structures and message headers through Serializer and Deserializer, and feeds
 * hand-built bytes to the reader to pin down its limits and exact error messages. Small helpers
 * assemble the input, and Placed sets its distance from an 8-byte boundary, which decides whether
 * the reader works in place or on a copy of its own. Owning::yes asks for fields that hold their
 * data, while Owning::no allows fields that point into the bytes being read. A reader keeps a
 * position that moves forward with each read, so consecutive items have to be read in the order
 * they were written.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "varim/structured/deserializer.h"
#include "varim/structured/serializer.h"

using varim::Deserializer;
using varim::Field;
using varim::Owning;
using varim::Serializer;
using varim::Structure;
using varim::StructureHolder;
using varim::Type;
using varim::VectorStorage;
using varim::ZmqMessageHeader;
using varim::ZmqTransactionType;
using Bytes = std::vector<char>;

namespace {

// Bytes copied to a chosen distance from an 8-byte boundary.
class Placed {
public:
    // Two spare cells leave room for the shift: 23 bytes at misalignment 7 need 30 bytes, and 23 /
    // 8 + 2 = 4 cells give 32. Misalignment is meant to be 0 to 7.
    Placed(const Bytes& bytes, std::size_t misalignment)
        : cells_(bytes.size() / 8 + 2), data_(reinterpret_cast<char*>(cells_.data()) + misalignment),
          size_(bytes.size()) {
        // An empty vector may return a null pointer, which memcpy must not receive even for zero
        // bytes. data_ itself still points into cells_, so empty input is a non-null span of size
        // 0.
        if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
    }
    tovik::span<char> span() { return tovik::span<char>(data_, size_); }
    char* data() { return data_; }

private:
    // Cells of 64 bits put the start on an 8-byte boundary, so the misalignment is exact. They are
    // declared before data_ because members are initialized in declaration order and data_ is
    // computed from them. A copied Placed would still point into the cells of its source.
    std::vector<std::uint64_t> cells_;
    char* data_;
    std::size_t size_;
};

template <typename T>
Bytes serialize(const T& item) {
    Serializer<VectorStorage> w;
    w.write(item);
    return w.get_storage().get_vector();
}

// The left operand is taken by value, so a chain of pieces grows one vector, and a caller that
// moves its vector in keeps the reserved capacity.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Copies the number in the byte order of the machine. The expected bytes in these tests are
// little-endian, so the tests assume such a machine.
Bytes u64(std::uint64_t v) {
    Bytes b(8);
    std::memcpy(b.data(), &v, 8);
    return b;
}

// A structure of one field "x" whose element count is written in the long
// form: 01 01 'x' type 80 00 00 00 count.
Bytes one_field_with_count(unsigned char type, std::uint64_t count) {
    // The mark 0x80 sits at offset 4 and three zeros pad to offset 8, where the 8-byte count must
    // start. The payload would begin at offset 16, the position that the error messages for these
    // inputs report.
    return Bytes{0x01, 0x01, 'x', static_cast<char>(type), static_cast<char>(0x80), 0, 0, 0} + u64(count);
}

// The mark is at offset 0 here, so seven zeros are needed before the count can start at offset 8.
Bytes long_count(std::uint64_t count) { return Bytes{static_cast<char>(0x80), 0, 0, 0, 0, 0, 0, 0} + u64(count); }

Structure example() { return Structure{Field("n", Field::Vector<int>{1, 2}), Field("s", "ab")}; }

// Two fields. The first has name length 1, 'n', type 0x06 (int32) and count 2 at offset 4, then
// three padding bytes so that the integers 1 and 2 start at offset 8. The second starts at offset
// 16 with name length 1, 's', type 0x0E (text) and count 1, then text length 2 at offset 20 and
// "ab" at offset 21. Text needs no padding, and the total is 23 bytes.
const Bytes example_bytes = {0x02, 0x01, 0x6E, 0x06, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                             0x02, 0x00, 0x00, 0x00, 0x01, 0x73, 0x0E, 0x01, 0x02, 0x61, 0x62};

// A header in the form the reader accepts, for tests that swap one field by index or change the
// number of fields. The C++ types matter: version and type must be uint16, uid and gid uint32, so
// a plain 3 or 1 would be stored as int32 and refused.
Structure header_fields() {
    return Structure{Field("version", static_cast<unsigned short>(3)),
                     Field("type", static_cast<unsigned short>(1)),
                     Field("uid", 1u),
                     Field("gid", 2u),
                     Field("address", "a"),
                     Field("server", "s")};
}

// The uid lies above 2147483647, the largest int32, so a reader that went through a signed type
// would not return it unchanged.
ZmqMessageHeader sample_header() {
    ZmqMessageHeader h;
    h.type = ZmqTransactionType::reply;
    h.uid = 4000000000u;
    h.gid = 77;
    h.address = "varimzmq://host/FAC/DEV/LOC/PROP";
    h.server = "SERVER.NAME";
    return h;
}

// n nested levels: field "n" of type field holding one field, the last none.
Bytes nested_levels(std::size_t n) {
    Bytes b{0x01};
    for (std::size_t i = 0; i < n; ++i) b.insert(b.end(), {0x01, 'n', 0x0F, static_cast<char>(i + 1 < n ? 1 : 0)});
    return b;
}

// The bytes are taken by value because the reader works on a span of mutable char, while callers
// pass constants and temporaries.
Structure read_structure(Bytes bytes, Owning owning) {
    Deserializer d(tovik::span<char>(bytes.data(), bytes.size()));
    return d.read(owning, Type<Structure>{});
}

}  // namespace

TEST(Deserializer, WorkedExampleOwningAndViewing) {
    // Checking the writer against the hand-written bytes first means that a later mismatch is due
    // to the reader.
    ASSERT_EQ(serialize(example()), example_bytes);
    Placed buffer(example_bytes, 0);

    Deserializer owning_reader(buffer.span());
    const Structure owned = owning_reader.read(Owning::yes, Type<Structure>{});
    EXPECT_TRUE(StructureHolder(owned) == StructureHolder(example()));
    EXPECT_TRUE(owned.is_owning());
    EXPECT_EQ(owning_reader.get_position(), 23u);

    // A second reader is needed because the first one has moved to position 23, the end of the
    // buffer.
    Deserializer viewing_reader(buffer.span());
    Structure viewed = viewing_reader.read(Owning::no, Type<Structure>{});
    ASSERT_EQ(viewed.size(), 2u);
    EXPECT_EQ(viewed.at(0).get_storage_class(), Field::StorageClass::span);
    // Equal addresses, not just equal values, show that nothing was copied. This holds only
    // because the buffer is placed at misalignment 0; the integers start at offset 8 and the text
    // at offset 0x15 = 21.
    EXPECT_EQ(reinterpret_cast<const char*>(viewed.at(0).span<int>().data()), buffer.data() + 8);
    EXPECT_EQ(viewed.at(1).get_type_id(), Field::TypeId::string_view);
    EXPECT_EQ(viewed.at(1).as<tovik::string_view>(0).data(), buffer.data() + 0x15);
    // Until this call the fields point into buffer. Converting them checks that the copied data
    // still equals the original.
    viewed.make_owning();
    EXPECT_TRUE(StructureHolder(viewed) == StructureHolder(example()));
}

TEST(Deserializer, MisalignedInputIsCopiedOnce) {
    // One uint8 field with a long count: 16 bytes of structure, then k bytes.
    auto message = [](std::size_t k) {
        Field::Vector<unsigned char> v;
        for (std::size_t i = 0; i < k; ++i) v.push_back(static_cast<unsigned char>(i));
        return serialize(Structure{Field("x", std::move(v))});
    };
    struct Case {
        Bytes bytes;
        bool into_object;
    };
    // Copies of up to 256 bytes are kept inside the Deserializer object and larger ones elsewhere.
    // With 16 bytes before the payload, 240 elements make exactly 256 bytes and 241 make 257, one
    // on each side of that limit.
    const Case cases[] = {{example_bytes, true}, {message(240), true}, {message(241), false}};
    ASSERT_EQ(cases[1].bytes.size(), 256u);
    ASSERT_EQ(cases[2].bytes.size(), 257u);

    for (const Case& c : cases) {
        for (std::size_t misalignment = 1; misalignment < 8; misalignment += 2) {
            Placed buffer(c.bytes, misalignment);
            int calls = 0;
            // The callback receives the caller's original span, not the copy. It runs during
            // construction, which is why the count is checked before anything is read.
            Deserializer d(buffer.span(), [&](tovik::span<char> s) {
                ++calls;
                EXPECT_EQ(s.data(), buffer.data());
                EXPECT_EQ(s.size(), c.bytes.size());
            });
            EXPECT_EQ(calls, 1);
            // The fields now point into the reader's copy, which for the small cases lies in d
            // itself, so d has to outlive viewed.
            const Structure viewed = d.read(Owning::no, Type<Structure>{});
            const Field& f = viewed.at(0);
            // The example starts with an int32 field and the generated messages with uint8, and
            // span must be asked for the type the field really has.
            const char* first = f.get_type_id() == Field::TypeId::uint8
                                    ? reinterpret_cast<const char*>(f.span<unsigned char>().data())
                                    : reinterpret_cast<const char*>(f.span<int>().data());
            const char* object = reinterpret_cast<const char*>(&d);
            // Finding the payload address within the bytes of d itself tells an internal copy from
            // a heap copy. The next two checks show that the data is outside the input in both
            // cases and begins on an 8-byte boundary.
            EXPECT_EQ(first >= object && first < object + sizeof d, c.into_object) << c.bytes.size();
            EXPECT_TRUE(first < buffer.data() || first >= buffer.data() + c.bytes.size());
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % 8, 0u);
            EXPECT_TRUE(StructureHolder(viewed) == StructureHolder(read_structure(c.bytes, Owning::no)));
        }
    }

    // Aligned input is read in place and nobody is told about a copy.
    Placed aligned(example_bytes, 0);
    int calls = 0;
    Deserializer d(aligned.span(), [&](tovik::span<char>) { ++calls; });
    const Structure viewed = d.read(Owning::no, Type<Structure>{});
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(reinterpret_cast<const char*>(viewed.at(0).span<int>().data()), aligned.data() + 8);
}

TEST(Deserializer, MessagesReadBackAtEveryStartOffset) {
    // Covers nesting, types of different width and both length forms: a text of 200 characters
    // cannot use the one-byte form, since a first byte of 0x80 or more is taken as a storage mode.
    const Structure nested{Field("outer", Structure{Field("t", varim::Timestamp::from_microseconds(-5)),
                                                    Field("e", varim::EventId(42)),
                                                    Field("inner", Structure{Field("d", Field::Vector<double>{0.5, 1.5})})}),
                           Field("flags", Field::Vector<bool>{true, false}),
                           Field("words", Field::Vector<std::string>{"x", std::string(200, 'y')})};
    for (std::size_t start = 0; start < 8; ++start) {
        // The filler shifts everything that follows, so the eight starts move the items through
        // all positions relative to an 8-byte boundary and change the padding they need.
        Serializer<VectorStorage> w(Bytes(start, '\x7f'));
        w.write(sample_header());
        w.write(nested);
        w.write(example());
        const Bytes all = w.get_storage().get_vector();
        // Misalignment 0 reads in place and 3 forces a copy. Padding has to come out the same in
        // both, because it depends on the position in the message.
        for (std::size_t misalignment : {std::size_t{0}, std::size_t{3}}) {
            for (Owning owning : {Owning::yes, Owning::no}) {
                Placed buffer(all, misalignment);
                Deserializer d(buffer.span());
                d.advance(start);
                EXPECT_EQ(d.read(Type<ZmqMessageHeader>{}), sample_header());
                Structure a = d.read(owning, Type<Structure>{});
                Structure b = d.read(owning, Type<Structure>{});
                a.make_owning();
                b.make_owning();
                EXPECT_TRUE(StructureHolder(a) == StructureHolder(nested)) << "start " << start;
                EXPECT_TRUE(StructureHolder(b) == StructureHolder(example())) << "start " << start;
                // Ending exactly at the last byte shows that the three reads consumed all padding
                // and left nothing over.
                EXPECT_EQ(d.get_position(), all.size());
            }
        }
    }
}

TEST(Deserializer, LengthsTimestampsAndBooleans) {
    Bytes long_five = long_count(5);
    Deserializer d(tovik::span<char>(long_five.data(), long_five.size()));
    EXPECT_EQ(d.read_length(), 5u);

    // The stored values are divided by 1000 and rounded toward zero: 1500000999 gives 1500000, and
    // -1999 gives -1, where rounding down would give -2.
    const Bytes stamps = Bytes{0x01, 0x01, 't', 0x0C, 0x02, 0, 0, 0} + u64(1500000999) + u64(static_cast<std::uint64_t>(-1999));
    const Structure s = read_structure(stamps, Owning::no);
    EXPECT_EQ(s.at(0).span<varim::Timestamp>()[0].microseconds_since_epoch(), 1500000);
    EXPECT_EQ(s.at(0).span<varim::Timestamp>()[1].microseconds_since_epoch(), -1);
    EXPECT_EQ(s.at(0).get_storage_class(), Field::StorageClass::vector);  // always copied

    // A boolean byte other than 0 or 1 becomes true when copied.
    const Bytes odd_bool = {0x01, 0x01, 'b', 0x01, 0x03, 0x00, 0x01, 0x02};
    const Structure owned = read_structure(odd_bool, Owning::yes);
    EXPECT_TRUE(owned.at(0) == Field("b", Field::Vector<bool>{false, true, true}));
    Bytes rewritten = serialize(owned);
    // The stored byte was 2, so writing the field again does not reproduce the input byte for
    // byte. A viewing read refuses such a byte instead, as the refusal table below shows.
    EXPECT_EQ(rewritten.back(), 0x01);
}

TEST(Deserializer, AdvanceRefusesCountsThatWouldWrap) {
    Bytes bytes = {0x01, 0x02, 0x03, 0x04};
    Deserializer d(tovik::span<char>(bytes.data(), bytes.size()));
    d.advance(1);
    try {
        // Added to position 1, the largest size_t wraps to 0, which would pass a plain comparison
        // with the buffer size 4. The number in the message assumes a 64-bit size_t.
        d.advance(std::numeric_limits<std::size_t>::max());
        FAIL() << "no error";
    } catch (const varim::Error& e) {
        EXPECT_STREQ(e.what(),
                     "Deserialization: Cannot advance past end of buffer (position 1 + 18446744073709551615 > 4)");
    }
    // A refused advance leaves the position unchanged, so the reader can still be used. Moving
    // exactly to the end is allowed.
    EXPECT_EQ(d.get_position(), 1u);
    d.advance(3);
    EXPECT_EQ(d.get_position(), 4u);
}

TEST(Deserializer, DeepNestingIsRefusedWithoutExhaustingTheStack) {
    // Far more levels than a recursive reader could survive.
    const Bytes deep = nested_levels(200000);
    for (Owning owning : {Owning::yes, Owning::no}) {
        try {
            read_structure(deep, owning);
            FAIL() << "no error";
        } catch (const varim::Error& e) {
            // The message names level 65, not 200000, so reading stops at the first level beyond
            // the limit.
            EXPECT_STREQ(e.what(), "Deserialization: Maximum nesting depth exceeded (65 > 64)");
        }
    }
    const Structure ok = read_structure(nested_levels(64), Owning::yes);
    EXPECT_EQ(ok.at(0).size(), 1u);
}

TEST(Deserializer, LimitsAcceptTheirBoundaries) {
    // A text of exactly the longest length (viewed, not copied).
    Bytes longest = Bytes{0x01, 0x01, 's', 0x0E, 0x01, static_cast<char>(0x80), 0, 0} + u64(2000000) + Bytes(2000000, 'z');
    EXPECT_EQ(read_structure(longest, Owning::no).at(0).as<tovik::string_view>(0).size(), 2000000u);

    // The most texts a field may hold.
    const Bytes most_texts = one_field_with_count(0x0E, 200000) + Bytes(200000, 0);
    EXPECT_EQ(read_structure(most_texts, Owning::yes).at(0).size(), 200000u);

    // The most fields, at the top and nested.
    Structure widest;
    // Empty names are accepted. The values wrap after 255, which does not matter because only the
    // number of fields is checked.
    for (int i = 0; i < 1000; ++i) widest.emplace_back("", static_cast<unsigned char>(i));
    EXPECT_EQ(read_structure(serialize(widest), Owning::yes).size(), 1000u);
    // The nested count is checked in a different place from the top one, with its own message, so
    // both boundaries need a test.
    EXPECT_EQ(read_structure(serialize(Structure{Field("n", Structure(widest))}), Owning::no).at(0).size(), 1000u);

    // The sum of a field's texts is bounded too: 50 longest texts fit, 51 do not.
    Bytes texts = one_field_with_count(0x0E, 51);
    // Each text takes 2000016 bytes: the mark, seven zeros, the 8-byte length and the characters.
    // Reserving the total avoids moving about 100 MB while the vector grows.
    texts.reserve(texts.size() + 51 * (2000000 + 16));
    for (int i = 0; i < 51; ++i) {
        const std::size_t at = texts.size();
        texts.push_back(static_cast<char>(0x80));
        // Pads from just behind the mark to the next multiple of 8. The first mark is at 16, so
        // (16 + 1 + 7) / 8 * 8 = 24 is where the length starts.
        texts.resize((at + 1 + 7) / 8 * 8, 0);
        texts = std::move(texts) + u64(2000000);
        texts.resize(texts.size() + 2000000, 't');
    }
    Deserializer d(tovik::span<char>(texts.data(), texts.size()));
    try {
        d.read(Owning::no, Type<Structure>{});
        FAIL() << "no error";
    } catch (const varim::Error& e) {
        // Each text is within its own limit, but 51 * 2000000 = 102000000 exceeds the limit for
        // the field, while 50 texts give exactly 100000000.
        EXPECT_STREQ(e.what(), "Deserialization: Field too large (102000000 bytes > 100000000 bytes)");
    }
}

TEST(Deserializer, EveryRefusalHasItsMessage) {
    using Read = std::function<void(Deserializer&)>;
    const Read structure = [](Deserializer& d) { d.read(Owning::yes, Type<Structure>{}); };
    const Read viewing = [](Deserializer& d) { d.read(Owning::no, Type<Structure>{}); };
    const Read header = [](Deserializer& d) { d.read(Type<ZmqMessageHeader>{}); };
    auto truncated = [](std::size_t n) { return Bytes(example_bytes.begin(), example_bytes.begin() + n); };
    auto header_with = [](unsigned index, Field f) {
        Structure s = header_fields();
        s.at(index) = std::move(f);
        return serialize(s);
    };
    Structure five = header_fields();
    five.pop_back();
    Structure seven = header_fields();
    seven.emplace_back("extra", 1);

    struct Case {
        const char* what;
        Bytes input;
        Read read;
        std::string message;  // empty: no error
        int code = -1;        // the ErrorCode's code, -1 for a plain Error
    };
    const std::string end = "Deserialization: Cannot advance past end of buffer ";
    // Order of checks shows in the messages. 25000000 int32 values are exactly 100000000 bytes, so
    // they pass the size limit and fail only because the input ends at 16; one more is refused for
    // its size. A count of 2^62 times 4 bytes is 2^64, which would wrap to 0 in 64 bits, yet the
    // true product is reported. Texts and names that are too long are refused from their length
    // alone. The last two header rows succeed: extra fields are ignored, and fields are found by
    // position, not name.
    const Case cases[] = {
        {"empty input", truncated(0), structure, end + "(position 0 + 1 > 0)"},
        {"cut after the count", truncated(1), structure, end + "(position 1 + 1 > 1)"},
        {"cut before the element count", truncated(4), structure, end + "(position 4 + 1 > 4)"},
        {"cut in the padding", truncated(7), structure, end + "(position 5 + 3 > 7)"},
        {"cut in the payload", truncated(12), structure, end + "(position 8 + 8 > 12)"},
        {"cut before a text length", truncated(20), viewing, end + "(position 20 + 1 > 20)"},
        {"text one byte short", truncated(22), structure, end + "(position 21 + 2 > 22)"},
        {"int32 payload at the byte limit", one_field_with_count(0x06, 25000000), structure,
         end + "(position 16 + 100000000 > 16)"},
        {"int32 payload above the byte limit", one_field_with_count(0x06, 25000001), structure,
         "Deserialization: Field too large (100000004 bytes > 100000000 bytes)"},
        {"float64 payload above the byte limit", one_field_with_count(0x0B, 12500001), viewing,
         "Deserialization: Field too large (100000008 bytes > 100000000 bytes)"},
        {"time stamps above the byte limit", one_field_with_count(0x0C, 12500001), structure,
         "Deserialization: Field too large (100000008 bytes > 100000000 bytes)"},
        {"event numbers above the byte limit", one_field_with_count(0x0D, 12500001), structure,
         "Deserialization: Field too large (100000008 bytes > 100000000 bytes)"},
        {"count of 2^62 int32", one_field_with_count(0x06, std::uint64_t{1} << 62), structure,
         "Deserialization: Field too large (18446744073709551616 bytes > 100000000 bytes)"},
        {"too many texts", one_field_with_count(0x0E, 200001), structure,
         "Deserialization: Maximum number of string entries per field exceeded (200001 > 200000)"},
        {"text too long", Bytes{0x01, 0x01, 's', 0x0E, 0x01, static_cast<char>(0x80), 0, 0} + u64(2000001), viewing,
         "Deserialization: String too long (2000001 bytes > 2000000 bytes)"},
        {"name too long", Bytes{0x01, static_cast<char>(0x80), 0, 0, 0, 0, 0, 0} + u64(2000001), structure,
         "Deserialization: String too long (2000001 bytes > 2000000 bytes)"},
        {"storage mode 0x81", Bytes{static_cast<char>(0x81)}, structure, "Deserialization: Unsupported storage mode 129"},
        {"storage mode 0xFF as element count", Bytes{0x01, 0x01, 'x', 0x06, static_cast<char>(0xFF)}, structure,
         "Deserialization: Unsupported storage mode 255"},
        {"type byte 128", Bytes{0x01, 0x01, 'x', static_cast<char>(0x80), 0x00}, structure,
         "Deserialization: Unhandled type id string_view"},
        {"type byte 16", Bytes{0x01, 0x01, 'x', 0x10, 0x00}, structure,
         "Deserialization: Unknown struct field type ID: 16"},
        {"type byte 0", Bytes{0x01, 0x01, 'x', 0x00, 0x00}, structure, "Deserialization: Unknown struct field type ID: 0"},
        {"type byte missing", Bytes{0x01, 0x01, 'x'}, structure, end + "(position 3 + 1 > 3)"},
        {"too many fields", long_count(1001), structure, "Deserialization: Structure has too many fields (1001 > 1000)"},
        {"too many nested fields", one_field_with_count(0x0F, 1001), structure,
         "Deserialization: Maximum number of fields exceeded (1001 > 1000)"},
        {"nested too deep", nested_levels(65), viewing, "Deserialization: Maximum nesting depth exceeded (65 > 64)"},
        {"boolean 2 viewed", Bytes{0x01, 0x01, 'b', 0x01, 0x02, 0x01, 0x02}, viewing,
         "Deserialization: Invalid boolean value 2"},
        {"header of five fields", serialize(five), header,
         "Deserialization: ZMQ message header should have at least 6 fields (found 5)", 125},
        {"header version 2", header_with(0, Field("version", static_cast<unsigned short>(2))), header,
         "Deserialization: Unsupported ZMQ message version 2", 125},
        {"header type 6", header_with(1, Field("type", static_cast<unsigned short>(6))), header,
         "Invalid ZmqTransactionType value 6"},
        {"header version as int32", header_with(0, Field("version", 3)), header,
         "Field type mismatch: uint16 requested, but type is int32"},
        {"header uid as int32", header_with(2, Field("uid", 1)), header,
         "Field type mismatch: uint32 requested, but type is int32"},
        {"header without address", header_with(4, Field("address", Field::Vector<std::string>{})), header,
         "Element index 0 is out of range (field has 0 elements)"},
        {"header address as number", header_with(4, Field("address", 1u)), header,
         "Field type mismatch: string_view requested, but type is uint32"},
        {"header server as number", header_with(5, Field("server", 1)), header,
         "Field type mismatch: string_view requested, but type is int32"},
        {"header cut short", Bytes{0x06, 0x07, 'v'}, header, end + "(position 2 + 7 > 3)"},
        {"header of seven fields", serialize(seven), header, ""},
        {"header with other names", serialize(Structure{Field("a", static_cast<unsigned short>(3)),
                                                        Field("b", static_cast<unsigned short>(0)), Field("c", 0u),
                                                        Field("d", 0u), Field("e", ""), Field("f", "")}),
         header, ""},
    };
    for (const Case& c : cases) {
        Placed buffer(c.input, 0);
        Deserializer d(buffer.span());
        std::string message;
        int code = -1;
        try {
            c.read(d);
        } catch (const varim::ErrorCode& e) {
            message = e.what();
            code = e.get_error_code();
        } catch (const varim::Error& e) {
            message = e.what();
        }
        EXPECT_EQ(message, c.message) << c.what;
        EXPECT_EQ(code, c.code) << c.what;
    }
}

TEST(Deserializer, ResetStartsOverOnNewData) {
    Bytes header = serialize(sample_header());
    Bytes body = example_bytes + Bytes(300, 0);  // long enough for a heap copy when misaligned
    Placed misaligned(body, 5);
    Placed aligned(header, 0);
    Deserializer d(misaligned.span());
    // The 300 zeros behind the example are not touched, because the field count tells the reader
    // where the structure ends.
    EXPECT_TRUE(StructureHolder(d.read(Owning::yes, Type<Structure>{})) == StructureHolder(example()));
    // Goes from a reader that holds a copy to input read in place. The next reset goes back the
    // other way, so data left from an earlier buffer would show up as a wrong result.
    d.reset(aligned.span());
    EXPECT_EQ(d.get_position(), 0u);
    EXPECT_EQ(d.read(Type<ZmqMessageHeader>{}), sample_header());
    // A null callback is accepted even though this input has to be copied.
    d.reset(misaligned.span(), nullptr);
    EXPECT_TRUE(StructureHolder(d.read(Owning::no, Type<Structure>{})) == StructureHolder(read_structure(body, Owning::no)));
}

TEST(ZmqTransactionType, Conversion) {
    // The accepted range is 0 to 5, so both ends and the first value above it are tried.
    EXPECT_EQ(varim::to_zmq_transaction_type(0), static_cast<ZmqTransactionType>(0));
    EXPECT_EQ(varim::to_zmq_transaction_type(5), ZmqTransactionType::reply);
    EXPECT_THROW(varim::to_zmq_transaction_type(6), varim::Error);
    // A new header has type 0 and uid 0, not indeterminate values, and type 0 is itself a value
    // the conversion accepts.
    const ZmqMessageHeader fresh;
    EXPECT_EQ(static_cast<int>(fresh.type), 0);
    EXPECT_EQ(fresh.uid, 0u);
    EXPECT_TRUE(fresh.address.empty());
}
