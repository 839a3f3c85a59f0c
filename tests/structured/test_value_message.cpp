// The value part of a message: its exact bytes, and reading it back from
// what a peer sent.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "varim/structured/deserializer.h"
#include "varim/structured/serializer.h"
#include "varim/structured/structure.h"
#include "varim/structured/value_message.h"
#include "varim/values/eq_data.h"
#include "varim/values/eq_errors.h"

using varim::Deserializer;
using varim::EqData;
using varim::EventId;
using varim::Field;
using varim::Owning;
using varim::Serializer;
using varim::Structure;
using varim::Timestamp;
using varim::Type;
using varim::VectorStorage;
using Bytes = std::vector<char>;

namespace {

Bytes value_part(const EqData& v)
{
    Serializer<VectorStorage> writer;
    writer.write(v);
    return std::move(writer.get_storage().get_vector());
}

Bytes structures(const Structure& header, const Structure& payload)
{
    Serializer<VectorStorage> writer;
    writer.write(header);
    writer.write(payload);
    return std::move(writer.get_storage().get_vector());
}

EqData read_bytes(Bytes& bytes)
{
    Deserializer reader(tovik::span<char>(bytes.data(), bytes.size()));
    return reader.read(Type<EqData>{});
}

Structure header_of(int type, int error = 0)
{
    return Structure{Field("type", type), Field("error", error), Field("time", Timestamp(3)),
                     Field("event", EventId(4))};
}

TEST(ValueMessage, IntValueBytes)
{
    EqData v;
    v.set(42);
    v.set_timestamp(Timestamp::from_microseconds(1500000));
    v.set_event_id(EventId(7));
    v.error(3);
    const std::vector<unsigned char> expected = {
        0x04,                                            // value header: 4 fields
        0x04, 't', 'y', 'p', 'e', 0x06, 0x01,            // "type", int32, 1
        0x01, 0x00, 0x00, 0x00,                          // INT at offset 8
        0x05, 'e', 'r', 'r', 'o', 'r', 0x06, 0x01,       // "error", int32, 1
        0x03, 0x00, 0x00, 0x00,                          // 3 at offset 20
        0x04, 't', 'i', 'm', 'e', 0x0C, 0x01, 0x00,      // "time", timestamp, 1, padding to 32
        0x00, 0x2F, 0x68, 0x59, 0x00, 0x00, 0x00, 0x00,  // 1500000000 ns
        0x05, 'e', 'v', 'e', 'n', 't', 0x0D, 0x01,       // "event", event_id, 1
        0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 7 at offset 48
        0x01,                                            // payload: 1 field
        0x05, 'i', 'n', 't', '3', '2', 0x06, 0x01,       // "int32", int32, 1
        0x00, 0x00, 0x00,                                // padding to 68
        0x2A, 0x00, 0x00, 0x00,                          // 42
    };
    const Bytes bytes = value_part(v);
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin(), bytes.end()), expected);

    Serializer<varim::DummyStorage> counter;
    counter.write(v);
    EXPECT_EQ(counter.get_storage().offset(), expected.size());

    Bytes copy = bytes;
    const EqData back = read_bytes(copy);
    EXPECT_TRUE(back == v);
    EXPECT_EQ(back.error(), 3);
    EXPECT_EQ(back.get_event_id(), EventId(7));
    EXPECT_EQ(back.get_timestamp(), Timestamp::from_microseconds(1500000));
}

TEST(ValueMessage, ValueHeaderIsReadByPosition)
{
    // Other names and a fifth field are fine.
    Structure five{Field("a", 1), Field("b", 5), Field("c", Timestamp(3)), Field("d", EventId(4)), Field("e", 0)};
    Bytes bytes = structures(five, Structure{Field("x", 9)});
    const EqData v = read_bytes(bytes);
    EXPECT_EQ(v.type(), DATA_INT);
    EXPECT_EQ(v.get_value<int>(), 9);
    EXPECT_EQ(v.error(), 5);

    const auto refusal = [](Structure header) {
        Bytes b = structures(header, Structure{Field("x", 9)});
        try {
            (void)read_bytes(b);
        } catch (const varim::Error& e) {
            return std::string(e.what());
        }
        return std::string("not refused");
    };
    EXPECT_EQ(refusal(Structure{Field("type", 1), Field("error", 0), Field("time", Timestamp())}),
              "Deserialization: EqData header should have at least 4 fields (found 3)");
    EXPECT_EQ(refusal(Structure{Field("type", static_cast<short>(1)), Field("error", 0), Field("time", Timestamp()),
                                Field("event", EventId())}),
              "Field type mismatch: int32 requested, but type is int16");
    EXPECT_EQ(refusal(Structure{Field("type", Field::Vector<int>{}), Field("error", 0), Field("time", Timestamp()),
                                Field("event", EventId())}),
              "Element index 0 is out of range (field has 0 elements)");
    EXPECT_EQ(refusal(header_of(DATA_A_FLOAT)), "Field type mismatch: float32 requested, but type is int32");
}

TEST(ValueMessage, NullPayloadClearsTheHeaderWords)
{
    Bytes bytes = structures(header_of(DATA_NULL, 12), Structure{});
    const EqData v = read_bytes(bytes);
    EXPECT_TRUE(v == EqData());
    EXPECT_EQ(v.error(), 0);
}

// The reader takes what a peer sent: every shortened message is refused
// with an error, none is read past its end.
TEST(ValueMessage, TruncatedMessagesAreRefused)
{
    EqData v;
    v.set_ts_str(1, 2, 3, "text", 0);
    v.set_ts_str(4, 5, 6, "more", 1);
    const Bytes full = value_part(v);
    for (std::size_t n = 0; n < full.size(); ++n) {
        Bytes part(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_THROW((void)read_bytes(part), varim::Error) << n;
    }
}

TEST(ValueMessage, ValueWithoutLayoutWritesNothing)
{
    EqDataBlock block{};
    block.data.type = 5;
    EqData v(&block, true);
    Serializer<VectorStorage> writer;
    EXPECT_THROW(writer.write(v), varim::Error);
    EXPECT_TRUE(writer.get_storage().get_vector().empty());
}

TEST(ValueMessage, LargeArrayWrittenIntoFixedBuffer)
{
    EqData v;
    v.set_type(DATA_A_FLOAT);
    v.length(262144);
    for (int i = 0; i < 262144; ++i)
        v.get_float_array()[i] = static_cast<float>(i);

    Serializer<varim::DummyStorage> counter;
    counter.write(v);
    std::vector<std::uint64_t> cells(counter.get_storage().offset() / 8 + 1);
    char* buffer = reinterpret_cast<char*>(cells.data());
    Serializer<varim::SpanStorage> writer(tovik::span<char>(buffer, counter.get_storage().offset()));
    writer.write(v);
    EXPECT_EQ(writer.get_storage().offset(), counter.get_storage().offset());

    Deserializer reader(tovik::span<char>(buffer, counter.get_storage().offset()));
    const EqData back = reader.read(Type<EqData>{});
    EXPECT_TRUE(back == v);
}

}  // namespace

namespace {

// Reads `value` back from bytes that only the reader's owner keeps alive;
// returns a watch on them.
std::weak_ptr<Bytes> read_kept(const EqData& value, EqData& into)
{
    auto owner = std::make_shared<Bytes>(value_part(value));
    const tovik::span<char> bytes(owner->data(), owner->size());
    std::weak_ptr<Bytes> watch = owner;
    Deserializer reader(bytes);
    read(reader, into, std::move(owner), bytes);
    return watch;
}

}  // namespace

// Received bytes that an owner keeps alive: an image's pixels stay in them,
// held by the value until it is cleared; a value without elements to read
// there lets go at once.
TEST(ValueMessage, KeptBytesHoldImagePixelsUntilCleared)
{
    std::vector<unsigned char> pixels(64 * 32 * 3);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(i * 3);
    IMH header{};
    header.width = header.aoi_width = 64;
    header.height = header.aoi_height = 32;
    header.bpp = 3;
    header.length = static_cast<std::int32_t>(pixels.size());
    EqData image;
    image.set_image(pixels.data(), static_cast<int>(pixels.size()), &header, varim::PreserveTimestampAndEventId::no);
    image.set_image_comm("kept");

    EqData value;
    const auto bytes = read_kept(image, value);
    ASSERT_FALSE(bytes.expired());
    unsigned char* kept = nullptr;
    int count = 0;
    ASSERT_EQ(value.get_image(&kept, &count, nullptr), 1);
    EXPECT_NE(value.kept_owner(kept, static_cast<std::uint64_t>(count)), nullptr);
    EXPECT_TRUE(value.data_equal(image));
    // The comment has room of its own: a longer one does not run into the bytes.
    ASSERT_EQ(value.set_image_comm("a comment longer than the one received"), 1);
    EXPECT_EQ(std::memcmp(kept, pixels.data(), pixels.size()), 0);
    value.init();
    EXPECT_TRUE(bytes.expired());

    EqData text;
    text.set("not kept");
    EXPECT_TRUE(read_kept(text, value).expired());
    EXPECT_TRUE(value.data_equal(text));
}

// Number and byte arrays are read where they arrived too; one that grows
// moves into the value's own buffer and lets go of the bytes. Booleans, held
// wider than they travel, are copied.
TEST(ValueMessage, KeptBytesHoldNumberArraysUntilTheyMove)
{
    EqData doubles;
    for (int i = 999; i >= 0; --i) doubles.set(0.25 * i, i);
    EqData value;
    auto bytes = read_kept(doubles, value);
    ASSERT_FALSE(bytes.expired());
    EXPECT_NE(value.kept_owner(value.get_double_array(), 1000 * sizeof(double)), nullptr);
    EXPECT_TRUE(value.data_equal(doubles));
    value.set(7.0, 1000);  // grows past the received count
    EXPECT_TRUE(bytes.expired());
    EXPECT_EQ(value.length(), 1001);
    EXPECT_EQ(value.get_double(999), 0.25 * 999);
    EXPECT_EQ(value.get_double(1000), 7.0);

    EqData floats;
    for (int i = 0; i < 1000; ++i) floats.set(0.5f * static_cast<float>(i), i);
    bytes = read_kept(floats, value);
    EXPECT_FALSE(bytes.expired());
    EXPECT_TRUE(value.data_equal(floats));
    value.init();
    EXPECT_TRUE(bytes.expired());

    std::vector<unsigned char> raw(3000);
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<unsigned char>(i * 7);
    EqData byte_array;
    byte_array.set_byte(60, 50, 1, 2, 3, raw.data());
    bytes = read_kept(byte_array, value);
    EXPECT_FALSE(bytes.expired());
    EXPECT_TRUE(value.data_equal(byte_array));
    value.length(3001);
    EXPECT_TRUE(bytes.expired());
    EXPECT_EQ(value.get_byte(2999), raw[2999]);

    EqData flags;
    for (int i = 0; i < 9; ++i) flags.set(i % 3 == 0, i);
    EXPECT_TRUE(read_kept(flags, value).expired());
    EXPECT_TRUE(value.data_equal(flags));
}
