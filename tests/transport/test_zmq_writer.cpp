// Frames of the message-queue protocol: the fixed layout of the header and
// value frames, the counting pass and reading a value frame back.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "varim/structured/deserializer.h"
#include "varim/structured/serializer.h"
#include "varim/structured/zmq_message.h"
#include "varim/transport/zmq_writer.h"
#include "varim/values/eq_data.h"
#include "varim/values/eq_errors.h"

using namespace varim;

namespace {

std::string text_at(const std::vector<char>& bytes, std::size_t offset, std::size_t count) {
    // Takes a count, so zero bytes in the frame are kept in the result.
    return std::string(bytes.data() + offset, count);
}

template <typename T>
T number_at(const std::vector<char>& bytes, std::size_t offset) {
    T value;
    // Copied rather than read through a cast pointer, so any offset works; the bytes are taken in
    // the machine's own order.
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

ZmqMessageHeader header_with_address(std::string address) {
    ZmqMessageHeader header;
    header.type = ZmqTransactionType::set;
    // The bytes of uid and gid all differ, so a swapped order or a mix-up of the two fields shows.
    header.uid = 0x01020304;
    header.gid = 0x0A0B0C0D;
    header.address = std::move(address);
    header.server = "SRV";
    return header;
}

TEST(ZmqWriter, HeaderFrameHasTheFixedLayout) {
    std::vector<char> frame;
    write_frame(frame, header_with_address("F/D/L/P"));

    // The number of fields: version, type, uid, gid, address and server.
    EXPECT_EQ(frame[0], 6);
    EXPECT_EQ(text_at(frame, 1, 8), std::string("\x07version", 8));
    // The two bytes after the name end at offset 11, so one zero of padding brings the 16-bit
    // number to the even offset 12.
    EXPECT_EQ(text_at(frame, 9, 3), std::string("\x05\x01\x00", 3));
    EXPECT_EQ(number_at<std::uint16_t>(frame, 12), 3);
    EXPECT_EQ(text_at(frame, 14, 5), "\x04type");
    EXPECT_EQ(text_at(frame, 19, 3), std::string("\x05\x01\x00", 3));
    EXPECT_EQ(number_at<std::uint16_t>(frame, 22), 2);
    EXPECT_EQ(text_at(frame, 24, 4), "\x03uid");
    // Here two zeros are needed: the 32-bit number must start at a multiple of four, so it moves
    // from 30 to 32.
    EXPECT_EQ(text_at(frame, 28, 4), std::string("\x07\x01\x00\x00", 4));
    EXPECT_EQ(number_at<std::uint32_t>(frame, 32), 0x01020304u);
    EXPECT_EQ(text_at(frame, 36, 4), "\x03gid");
    EXPECT_EQ(number_at<std::uint32_t>(frame, 44), 0x0A0B0C0Du);
    // The literal is split because the letters "add" are hex digits and would be drawn into the
    // escape.
    EXPECT_EQ(text_at(frame, 48, 8),
              "\x07"
              "address");
    // The last of the three is the length of the address. It takes one byte, so the text follows
    // without padding.
    EXPECT_EQ(text_at(frame, 56, 3), "\x0e\x01\x07");
    EXPECT_EQ(text_at(frame, 59, 7), "F/D/L/P");
    EXPECT_EQ(text_at(frame, 66, frame.size() - 66), "\x06server\x0e\x01\x03SRV");
    EXPECT_EQ(frame_size(header_with_address("F/D/L/P")), frame.size());
}

TEST(ZmqWriter, LongAddressUsesTheLongLengthAlignedToEight) {
    std::vector<char> frame;
    write_frame(frame, header_with_address(std::string(127, 'a')));
    // 127 is the longest text whose length fits the single byte at offset 58.
    EXPECT_EQ(static_cast<unsigned char>(frame[58]), 127);
    EXPECT_EQ(frame[59], 'a');

    const std::string address(128, 'b');
    // Written into the same vector: the old content is replaced, not appended to, or the offsets
    // below would not fit.
    write_frame(frame, header_with_address(address));
    // From 128 on this byte only marks the long form. Five zeros fill offsets 59 to 63, the 64-bit
    // length stands at 64 and the text at 72.
    EXPECT_EQ(static_cast<unsigned char>(frame[58]), 0x80);
    EXPECT_EQ(text_at(frame, 59, 5), std::string(5, '\0'));
    EXPECT_EQ(number_at<std::uint64_t>(frame, 64), 128u);
    EXPECT_EQ(text_at(frame, 72, 128), address);
    EXPECT_EQ(frame_size(header_with_address(address)), frame.size());
}

TEST(ZmqWriter, ValueFrameBeginsWithTheValueHeader) {
    EqData value;
    value.set_timestamp(Timestamp::from_microseconds(1500000));
    value.mpnum(0x1122334455667788);
    value.error(1016);

    std::vector<char> frame;
    write_frame(frame, value);
    ASSERT_GE(frame.size(), 57u);
    // The first 4 is the number of header fields, the second the length of "type". Together these
    // bytes end at offset 8, so the 32-bit number needs no padding.
    EXPECT_EQ(text_at(frame, 0, 8), std::string("\x04\x04type\x06\x01", 8));
    EXPECT_EQ(number_at<std::int32_t>(frame, 8), DATA_NULL);
    EXPECT_EQ(text_at(frame, 12, 8), std::string("\x05"
                                                 "error\x06\x01",
                                                 8));
    EXPECT_EQ(number_at<std::int32_t>(frame, 20), 1016);
    // Offset 31 is padded to 32, because the time is a 64-bit number and starts at a multiple of
    // eight.
    EXPECT_EQ(text_at(frame, 24, 8), std::string("\x04time\x0c\x01\x00", 8));
    // The time travels in nanoseconds: 1500000 microseconds become 1500000000.
    EXPECT_EQ(number_at<std::int64_t>(frame, 32), 1500000000);
    EXPECT_EQ(text_at(frame, 40, 8), std::string("\x05"
                                                 "event\x0d\x01",
                                                 8));
    EXPECT_EQ(number_at<std::uint64_t>(frame, 48), 0x1122334455667788u);
    EXPECT_EQ(frame[56], 0) << "a NULL value has an empty payload structure";
    EXPECT_EQ(frame.size(), 57u);
    EXPECT_EQ(frame_size(value), frame.size());

    write_frame(frame, EqData());
    // The buffer held 1016 and a number from the frame before, so the zeros show that both were
    // overwritten.
    EXPECT_EQ(number_at<std::int32_t>(frame, 20), 0);
    EXPECT_EQ(number_at<std::uint64_t>(frame, 48), 0u);
}

TEST(ZmqWriter, CountingMatchesWriting) {
    // A single number, a long array and a text above the 127 characters a one-byte length can
    // hold, so the counting pass meets different layouts.
    EqData small, large, text;
    small.set(3);
    for (int i = 0; i < 300; ++i) large.set(static_cast<float>(i), i);
    text.set(std::string(200, 't'));
    for (const EqData* value : {&small, &large, &text}) {
        std::vector<char> frame;
        write_frame(frame, *value);
        EXPECT_EQ(frame_size(*value), frame.size()) << value->type();

        Deserializer reader(tovik::span<char>(frame.data(), frame.size()));
        EXPECT_EQ(read_value(reader), *value) << value->type();
    }
}

TEST(ZmqWriter, OneBufferServesEveryFrame) {
    std::vector<char> buffer;
    // The larger frame comes first, so the second one fits into the room already there.
    write_frame(buffer, header_with_address(std::string(300, 'x')));
    const auto capacity = buffer.capacity();
    const char* storage = buffer.data();
    write_frame(buffer, EqData());
    EXPECT_EQ(buffer.size(), 57u);
    EXPECT_EQ(buffer.capacity(), capacity);
    EXPECT_EQ(buffer.data(), storage);
}

TEST(ZmqWriter, ReadsAValueFrameBack) {
    std::vector<char> frame;
    write_frame(frame, EqData());
    // The frame as it comes off the wire, aligned or not.
    for (std::size_t shift : {0, 1}) {
        std::vector<char> received(frame.size() + shift);
        std::memcpy(received.data() + shift, frame.data(), frame.size());
        Deserializer reader(tovik::span<char>(received.data() + shift, frame.size()));
        const EqData value = read_value(reader);
        EXPECT_EQ(value.type(), DATA_NULL);
        // The reader must stop exactly at the end, with no byte left over.
        EXPECT_EQ(reader.get_position(), frame.size());
    }
}

TEST(ZmqWriter, NullPayloadClearsTheValueHeader) {
    EqData sent;
    sent.set_timestamp(Timestamp::from_microseconds(1500000));
    sent.mpnum(7);
    sent.error(100);
    std::vector<char> frame;
    write_frame(frame, sent);

    Deserializer reader(tovik::span<char>(frame.data(), frame.size()));
    const EqData value = read_value(reader);
    // The frame does carry the error, number and time, but an empty payload makes the reader
    // return a fresh value. An error sent with a NULL value is therefore lost.
    EXPECT_EQ(value.error(), 0);
    EXPECT_EQ(value.mpnum(), 0);
    EXPECT_EQ(value.get_timestamp(), Timestamp());
}

TEST(ZmqWriter, RefusesAValueHeaderOfThreeFields) {
    // The fourth field, "event", is left out.
    const Structure header{Field("type", 0), Field("error", 0), Field("time", Timestamp())};
    Serializer<VectorStorage> writer;
    writer.write(header);
    // The payload is well formed, so only the header can be the reason for the refusal.
    writer.write(Structure());
    // A reference into the writer's storage, which the reader below looks at directly; the writer
    // must live until the reading is done.
    auto& bytes = writer.get_storage().get_vector();

    Deserializer reader(tovik::span<char>(bytes.data(), bytes.size()));
    try {
        read_value(reader);
        FAIL() << "no exception";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Deserialization: EqData header should have at least 4 fields (found 3)");
    }
}

EqData byte_value(std::size_t n, unsigned char seed) {
    std::vector<unsigned char> bytes(n);
    // The pattern repeats after 256 bytes, and the seed shifts it, so values with different seeds
    // differ in every position.
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(i + seed);
    EqData v;
    v.set_byte(n, bytes.data());
    return v;
}

std::vector<char> bytes_of(const zmq::message_t& frame) {
    const char* p = static_cast<const char*>(frame.data());
    return std::vector<char>(p, p + frame.size());
}

// A large frame is lent to libzmq: the writer never overwrites a frame that
// is still held, and takes the buffer back once it is released.
TEST(FrameWriter, ReusesALargeBufferOnlyOnceReleased) {
    // The content alone reaches the limit, so with its header the frame is certainly past it.
    const EqData first = byte_value(FrameWriter::zero_copy_size, 1);
    const EqData second = byte_value(FrameWriter::zero_copy_size + 5, 2);
    std::vector<char> expected_first, expected_second;
    write_frame(expected_first, first);
    write_frame(expected_second, second);

    // Declared before the frames, so it is destroyed after those that borrow its buffers.
    FrameWriter writer;
    // Held by pointer so that the test can choose when the frame is released.
    auto held = std::make_unique<zmq::message_t>(writer.frame(first));
    const void* first_buffer = held->data();
    zmq::message_t next = writer.frame(second);
    // The first buffer is still lent out, so the writer has to use another one.
    EXPECT_NE(next.data(), first_buffer);
    EXPECT_EQ(bytes_of(*held), expected_first);
    EXPECT_EQ(bytes_of(next), expected_second);

    const void* second_buffer = next.data();
    held.reset();
    next = zmq::message_t();  // released: the buffer is the writer's again
    const zmq::message_t again = writer.frame(first);
    // Both buffers are free by now; the writer uses the one it lent last.
    EXPECT_EQ(again.data(), second_buffer);
    EXPECT_EQ(bytes_of(again), expected_first);

    // Small frames and headers are copied into their messages.
    const zmq::message_t small = writer.frame(byte_value(10, 3));
    const zmq::message_t header = writer.frame(header_with_address("F/D/L/P"));
    std::vector<char> expected_small, expected_header;
    write_frame(expected_small, byte_value(10, 3));
    write_frame(expected_header, header_with_address("F/D/L/P"));
    EXPECT_EQ(bytes_of(small), expected_small);
    EXPECT_EQ(bytes_of(header), expected_header);
}

}  // namespace
