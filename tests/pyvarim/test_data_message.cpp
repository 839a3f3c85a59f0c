// Decoding of the multi-channel data messages: both header versions, the
// payload of every type with a layout, and messages shorter than what they
// state.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <string>
#include <vector>

#include "data_messages.h"
#include "pyvarim/dmsg/data_message.h"

using namespace pyvarim;
using pyvarim::test::header_fields;
using pyvarim::test::packed;

namespace {

// Copies the bytes into a receive buffer of exactly their size, so a message that states more than
// it holds has nothing behind it to borrow. The result is null when the decoder refuses the
// message; info may be left out by tests that need no event number from it.
std::unique_ptr<dmsg::data_value> decode(const std::vector<char>& bytes, dmsg::dmsg_info* info = nullptr)
{
    return dmsg::decode(test::buffer_of(bytes), info);
}

// Joins a version 2 header and a payload. Nothing here compares the two, so a test can state a
// type or count that the payload does not bear out; the header length always stays 120.
std::vector<char> v2(const header_fields& h, const packed& payload)
{
    packed m = test::v2_header(h);
    m.raw(payload.bytes.data(), payload.bytes.size());
    return m.bytes;
}

// Header with the given type and count and the defaults otherwise: event 0, no error, a fixed
// nonzero time. The time matters, because zero seconds would be replaced by the current time.
header_fields of_type(int type, std::uint64_t count = 1)
{
    header_fields h;
    h.type = type;
    h.count = count;
    return h;
}

TEST(DataMessage, VersionTwoHeaderFieldsAndScalar)
{
    header_fields h = of_type(DATA_DOUBLE);
    h.event = 7;
    // Needs 33 bits, so a decoder that kept just 32 bits of the seconds would read 0x23456789
    // instead.
    h.seconds = 0x1'2345'6789LL;
    h.microseconds = 250;
    // One header word carries two codes: the low 16 bits give error() = 3 and the high 16 bits
    // give xerror() = 5.
    h.error = 0x50003;
    dmsg::dmsg_info info;
    auto d = decode(v2(h, packed().put(2.5)), &info);
    ASSERT_TRUE(d);
    const varim::EqData& v = d->value();
    EXPECT_EQ(v.type(), DATA_DOUBLE);
    EXPECT_EQ(v.get_value<double>(), 2.5);
    EXPECT_EQ(v.mpnum(), 7);
    // The event number comes out twice, as mpnum() of the value and in the info record; the event
    // buffer is handed the latter.
    EXPECT_EQ(info.event, 7u);
    long seconds = 0;
    int microseconds = 0;
    v.time(&seconds, &microseconds);
    EXPECT_EQ(seconds, 0x1'2345'6789L);
    EXPECT_EQ(microseconds, 250);
    EXPECT_EQ(v.error(), 3);
    EXPECT_EQ(v.xerror(), 5);
}

// The version 1 header holds the low 32 bits of the seconds in its fixed part. The upper half
// follows at byte 36 only if bit 15 of the length word is set, which makes the header 40 bytes
// long.
TEST(DataMessage, VersionOneHeaderWithAndWithoutUpperSeconds)
{
    header_fields h = of_type(DATA_INT);
    // Low half 0x10, upper half 2: the two halves differ, so swapping or losing one changes the
    // result.
    h.seconds = 0x2'0000'0010LL;
    h.event = 99;
    for (const bool long_seconds : {true, false}) {
        packed m = test::v1_header(h, long_seconds);
        m.put<std::int32_t>(-42);
        auto d = decode(m.bytes);
        ASSERT_TRUE(d) << long_seconds;
        // The payload starts at byte 40 or 36. Reading -42 in both rounds shows that the start
        // follows the stated length, with bit 15 masked off.
        EXPECT_EQ(d->value().get_value<int>(), -42);
        EXPECT_EQ(d->value().mpnum(), 99);
        // Without the upper half just the low word is left, so the same time reads 0x10.
        EXPECT_EQ(d->value().time(), long_seconds ? 0x2'0000'0010L : 0x10L);
    }
}

TEST(DataMessage, VersionOneShortHeaderKeepsEightByteElementsIntact)
{
    // 36 header bytes put the payload off the 8-byte grid.
    const double values[3] = {1.5, -2.25, 1e300};
    // The doubles begin at byte 36, and 36 modulo 8 is 4. A pointer straight into an 8-byte
    // aligned buffer would therefore be misaligned for double.
    packed m = test::v1_header(of_type(DATA_A_DOUBLE, 3), false);
    m.raw(values, sizeof values);
    auto d = decode(m.bytes);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->value().array_length(), 3);
    const double* elements = d->value().get_double_array();
    // The address itself is checked, since some processors read a misaligned double without
    // complaint and the element values alone would not show it.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(elements) % alignof(double), 0u);
    EXPECT_EQ(elements[0], 1.5);
    EXPECT_EQ(elements[2], 1e300);
}

TEST(DataMessage, ScalarsOfEveryWidth)
{
    // The expected value is a double for every type, so one comparison serves the whole table.
    // That works because each number chosen, up to 2 to the power 40, is exact in a double.
    struct Case {
        int type;
        packed payload;
        double expected;
    };
    // The values sit where a wrong width or sign shows: 65000 would turn negative as a signed
    // short, 4000000000 as a signed int, and -5000000000 does not fit in 32 bits.
    const Case cases[] = {
        {DATA_INT, packed().put<std::int32_t>(-7), -7},
        {DATA_BOOL, packed().put<std::int32_t>(1), 1},
        {DATA_FLOAT, packed().put(0.5f), 0.5},
        {DATA_SHORT, packed().put<std::int16_t>(-300), -300},
        {DATA_USHORT, packed().put<std::uint16_t>(65000), 65000},
        {DATA_UINT, packed().put<std::uint32_t>(4000000000u), 4000000000.0},
        {DATA_LONG, packed().put<std::int64_t>(-5000000000LL), -5000000000.0},
        {DATA_ULONG, packed().put<std::uint64_t>(1ULL << 40), std::ldexp(1.0, 40)},
    };
    for (const Case& c : cases) {
        auto d = decode(v2(of_type(c.type), c.payload));
        ASSERT_TRUE(d) << c.type;
        EXPECT_EQ(d->value().type(), c.type);
        EXPECT_EQ(d->value().get_value<double>(), c.expected) << c.type;
    }

    // Servers need not send the payload of these: the value reads 0 and the
    // message counts; a missing INT is still a short message.
    for (int type : {DATA_SHORT, DATA_USHORT, DATA_UINT, DATA_ULONG}) {
        auto d = decode(v2(of_type(type), packed()));
        ASSERT_TRUE(d) << type;
        EXPECT_EQ(d->value().type(), type);
        EXPECT_EQ(d->value().get_value<double>(), 0.0) << type;
    }
    EXPECT_FALSE(decode(v2(of_type(DATA_INT), packed())));
}

TEST(DataMessage, RecordsCopiedWhole)
{
    // The bare 3 and 4 are ints, so put adds four bytes for each: 8 + 8 + 4 + 4 = 24 bytes. A
    // literal of another type would change the layout without any compiler error.
    auto d = decode(v2(of_type(DATA_TTII), packed().put<std::int64_t>(10).put<std::int64_t>(20).put(3).put(4)));
    ASSERT_TRUE(d);
    ASSERT_NE(d->value().get_ttii(), nullptr);
    EXPECT_EQ(d->value().get_ttii()->time2, 20);
    EXPECT_EQ(d->value().get_ttii()->int2, 4);

    d = decode(v2(of_type(DATA_IFFF), packed().put(9).put(1.0f).put(2.0f).put(3.0f)));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->value().get_ifff()->float3, 3.0f);
}

TEST(DataMessage, TextsEndAtTheirZero)
{
    // Width 12 leaves room for the 11 characters and one zero from the padding. The four bytes
    // after it belong to the payload but not to the text.
    auto d = decode(v2(of_type(DATA_TEXT), packed().text("hello world", 12).text("junk", 4)));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->value().get_string_view(), "hello world");
    // Its length counts the zero, as every text length of the value model.
    EXPECT_EQ(d->value().data_block()->data.u.d_string.len, 12u);

    // A STRING longer than the value model's 79 characters is cut there.
    d = decode(v2(of_type(DATA_STRING), packed().text(std::string(100, 'x'), 101)));
    // Too long a STRING is still accepted, unlike a text without an end: the 100 characters and
    // their zero are all present in the message.
    ASSERT_TRUE(d);
    EXPECT_EQ(d->value().get_string_view(), std::string(79, 'x'));

    // Without its zero the text is incomplete.
    EXPECT_FALSE(decode(v2(of_type(DATA_XML), packed().text("<a/>", 4))));
}

TEST(DataMessage, ByteArrayOfWidthTimesHeight)
{
    packed payload;
    // Five ints come before the bytes: width 4, height 2 and three further numbers that get_byte
    // returns as they are. The data must then be 4 * 2 = 8 bytes.
    payload.put(4).put(2).put(7).put(8).put(9);
    for (int i = 0; i < 8; ++i)
        payload.put<std::uint8_t>(static_cast<std::uint8_t>(i + 1));
    auto d = decode(v2(of_type(DATA_A_BYTE), payload));
    ASSERT_TRUE(d);
    int width = 0, height = 0, a = 0, b = 0, c = 0;
    unsigned char* bytes = nullptr;
    ASSERT_EQ(d->value().get_byte(&width, &height, &a, &b, &c, &bytes), 1);
    EXPECT_EQ(d->value().array_length(), 8);
    EXPECT_EQ(bytes[7], 8);
    EXPECT_EQ(c, 9);

    // One byte short, and a negative height.
    payload.bytes.pop_back();
    // Seven bytes are left for a stated eight.
    EXPECT_FALSE(decode(v2(of_type(DATA_A_BYTE), payload)));
    // The two negative sides multiply to a positive 8, so the product alone would not reveal them;
    // no data bytes follow the five ints.
    EXPECT_FALSE(decode(v2(of_type(DATA_A_BYTE), packed().put(-4).put(-2).put(0).put(0).put(0))));
}

// One 40-byte record as it lies in the message: number, two floats and a spare int (16 bytes), the
// time (8), then text length, spare int and pointer slot (16). The slot is sent as zero, because
// the text is found by position and not by address.
packed ustr_record(int number, std::uint32_t text_length)
{
    packed r;
    r.put(number).put(1.5f).put(2.5f).put(0).put<std::int64_t>(100);
    return r.put(text_length).put(0).put<std::int64_t>(0);  // text length, spare bytes, pointer slot
}

TEST(DataMessage, UstrTextsFollowTheRecords)
{
    // Both records come first and the texts after them, in record order and without zeros: 80
    // bytes of records, then "abc" and "defgh". The start of the second text follows from the
    // length of the first.
    packed payload = ustr_record(1, 3);
    const packed second = ustr_record(2, 5);
    payload.raw(second.bytes.data(), second.bytes.size()).text("abc", 3).text("defgh", 5);
    auto d = decode(v2(of_type(DATA_A_USTR, 2), payload));
    ASSERT_TRUE(d);
    ASSERT_EQ(d->value().array_length(), 2);
    const USTR* r = d->value().get_ustr(1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->int1, 2);
    EXPECT_EQ(r->float2, 2.5f);
    // The length must be used to read the text, as no zero was sent to end it. It counts
    // characters only, unlike the length of a TEXT, which includes the zero.
    EXPECT_EQ(std::string(r->string.val, r->string.len), "defgh");
    // The second text lies right behind the three characters of the first, so they stay packed as
    // they were sent.
    EXPECT_EQ(r->string.val - d->value().get_ustr(0)->string.val, 3);

    // A text length beyond the message.
    payload = ustr_record(1, 50);
    payload.text("abc", 3);
    // The record promises 50 characters and three follow.
    EXPECT_FALSE(decode(v2(of_type(DATA_A_USTR, 1), payload)));
}

TEST(DataMessage, SpectrumRecordCommentAndData)
{
    packed payload;
    // The leading 5 is the comment's length, "peak" and its zero. The zeros after the lengths are
    // padding and pointer slots, kept so that the 56 bytes match the record in memory.
    payload.put<std::uint32_t>(5).put(0).put<std::int64_t>(0).put<std::int64_t>(1234);
    payload.put(1.0f).put(0.5f).put<std::uint32_t>(3).put(0).put<std::uint32_t>(2).put(0).put<std::int64_t>(0);
    // The comment takes 80 bytes whatever its stated length, so the floats start at 56 + 80 = 136
    // in the payload.
    payload.text("peak", 80).put(10.0f).put(20.0f);
    auto d = decode(v2(of_type(DATA_SPECTRUM), payload));
    ASSERT_TRUE(d);
    const SPECTRUM* s = d->value().get_spectrum();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->time, 1234);
    EXPECT_EQ(s->x_step, 0.5f);
    EXPECT_EQ(s->status, 3u);
    EXPECT_STREQ(s->comment.val, "peak");
    ASSERT_EQ(d->value().array_length(), 2);
    EXPECT_EQ(s->data.val[1], 20.0f);

    // More floats stated than sent.
    payload.bytes.resize(payload.bytes.size() - 4);
    // One float remains for the stated two, and the message is refused instead of the array being
    // shortened.
    EXPECT_FALSE(decode(v2(of_type(DATA_SPECTRUM), payload)));
}

TEST(DataMessage, GspectrumCountIsAWideWord)
{
    // The record goes out as its own bytes, so the fields not set below must be zero; the braces
    // see to that.
    GSPECTRUM g{};
    g.groups = 3;
    g.group_size = 4;
    g.stat_mask = 0x8;
    g.data.len = 2;
    packed payload;
    payload.raw(&g, sizeof g).text("g", 80).put(1.0f).put(2.0f);
    auto d = decode(v2(of_type(DATA_GSPECTRUM), payload));
    ASSERT_TRUE(d);
    ASSERT_NE(d->value().get_gspectrum(), nullptr);
    EXPECT_EQ(d->value().get_gspectrum()->group_size, 4);
    EXPECT_EQ(d->value().array_length(), 2);

    // The upper half of the 64-bit count counts too.
    std::memset(payload.bytes.data() + 196, 1, 1);
    // Byte 196 is the lowest byte of that upper half. With 2 in the lower half the count becomes
    // 4294967296 + 2, far more than the two floats sent; a decoder reading 32 bits would accept
    // it.
    EXPECT_FALSE(decode(v2(of_type(DATA_GSPECTRUM), payload)));
}

TEST(DataMessage, MdaDoubleElementsAligned)
{
    packed payload;
    // Number of dimensions, the dimensions 2 and 3 with four zeros in the unused places, then the
    // lengths of the comment (4 with its zero) and of the data (2 * 3 = 6).
    payload.put(2).put(2).put(3).put(0).put(0).put(0).put(0).put<std::uint32_t>(4).put<std::uint32_t>(6);
    payload.text("mda", 80);
    for (int i = 0; i < 6; ++i)
        payload.put(i * 1.5);
    auto d = decode(v2(of_type(DATA_MDA_DOUBLE), payload));
    ASSERT_TRUE(d);
    const MDA_DOUBLE* m = d->value().get_mdad();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->dimension_count, 2);
    EXPECT_EQ(m->dimensions[1], 3);
    EXPECT_STREQ(m->comment.val, "mda");
    // The header takes 120 bytes, the record 36 and the comment 80, so the doubles begin at byte
    // 236 of the message, which is not a multiple of 8.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(m->data.val) % alignof(double), 0u);
    ASSERT_EQ(m->data.len, 6u);
    EXPECT_EQ(m->data.val[5], 7.5);
}

TEST(DataMessage, ImageBytesRunToTheEnd)
{
    // The length field of the header stays 0, so the pixel count can come only from the bytes left
    // after the comment.
    IMH header{};
    header.width = header.aoi_width = 3;
    header.height = header.aoi_height = 2;
    header.bpp = 1;
    packed payload;
    payload.raw(&header, sizeof header).put<std::int64_t>(55).put<std::int64_t>(66).put(1);
    payload.text("cam", 4);
    for (int i = 0; i < 6; ++i)
        payload.put<std::uint8_t>(static_cast<std::uint8_t>(10 * i));
    auto d = decode(v2(of_type(DATA_IMAGE), payload));
    ASSERT_TRUE(d);
    unsigned char* pixels = nullptr;
    int length = 0;
    IMH got{};
    ASSERT_EQ(d->value().get_image(&pixels, &length, &got), 1);
    // Six bytes remain behind "cam" and its zero, which agrees with 3 * 2 pixels of one byte each.
    EXPECT_EQ(length, 6);
    EXPECT_EQ(pixels[5], 50);
    EXPECT_EQ(got.aoi_width, 3);
    EXPECT_EQ(d->value().get_image_status(), 1);

    // A comment that never ends leaves no pixel count.
    packed open;
    // Three bytes for "cam" leave out the zero, and the end of the comment is what marks the first
    // pixel.
    open.raw(&header, sizeof header).put<std::int64_t>(0).put<std::int64_t>(0).put(0).text("cam", 3);
    EXPECT_FALSE(decode(v2(of_type(DATA_IMAGE), open)));
}

TEST(DataMessage, XyzsLocation)
{
    packed payload;
    // The text length is a 64-bit word here, followed by the pointer slot, and the four characters
    // come without a zero.
    payload.put(1).put(1.0f).put(2.0f).put(3.0f).put<std::uint64_t>(4).put<std::int64_t>(0).text("HALL", 4);
    auto d = decode(v2(of_type(DATA_XYZS), payload));
    ASSERT_TRUE(d);
    const XYZS& r = d->value().data_block()->data.u.d_xyzs;
    EXPECT_EQ(r.z, 3.0f);
    EXPECT_EQ(std::string(r.location.val, r.location.len), "HALL");
    payload.bytes.pop_back();
    // Three characters are left for a stated length of four.
    EXPECT_FALSE(decode(v2(of_type(DATA_XYZS), payload)));
}

// Missing elements and surplus ones are treated differently: a count beyond the message refuses
// it, while a count beyond the value's capacity keeps the elements that fit. For the wrapping
// count, 2 to the power 62 times 4 bytes is 0 in 64 bits, so a check on the product alone would
// pass.
TEST(DataMessage, ArraysCountsCheckedAndCut)
{
    std::vector<float> floats(5, 1.0f);
    packed payload;
    payload.raw(floats.data(), floats.size() * sizeof(float));
    EXPECT_TRUE(decode(v2(of_type(DATA_A_FLOAT, 5), payload)));
    EXPECT_FALSE(decode(v2(of_type(DATA_A_FLOAT, 6), payload)));
    // A count whose byte size wraps around.
    EXPECT_FALSE(decode(v2(of_type(DATA_A_FLOAT, 1ULL << 62), payload)));

    // More elements than an A_DOUBLE holds.
    std::vector<double> doubles(0x20001, 2.0);
    packed many;
    many.raw(doubles.data(), doubles.size() * sizeof(double));
    auto d = decode(v2(of_type(DATA_A_DOUBLE, doubles.size()), many));
    ASSERT_TRUE(d);
    // 131073 elements arrive and 131072 are kept.
    EXPECT_EQ(d->value().array_length(), 0x20000);
}

TEST(DataMessage, CodesWithoutLayoutKeepTheHeader)
{
    // The count of 5 is not held against the payload, since there is no layout to measure it by;
    // type and event number still come through.
    header_fields h = of_type(DATA_A_TS_STRING, 5);
    h.event = 3;
    auto d = decode(v2(h, packed().put(1).put(2)));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->value().type(), DATA_A_TS_STRING);
    EXPECT_EQ(d->value().mpnum(), 3);
}

TEST(DataMessage, SecondsZeroMeansNow)
{
    header_fields h = of_type(DATA_INT);
    h.seconds = 0;
    const std::time_t before = std::time(nullptr);
    auto d = decode(v2(h, packed().put(1)));
    ASSERT_TRUE(d);
    // Only a lower bound is exact: the clock was read before decoding and may have moved on since.
    EXPECT_GE(d->value().time(), before);
}

TEST(DataMessage, ShortHeadersRefused)
{
    header_fields h = of_type(DATA_INT);
    const std::vector<char> good = v2(h, packed().put(1));
    // The whole message is 120 + 4 bytes. Every shorter prefix must fail, including those of 120
    // to 123 bytes, whose header is complete but whose INT is not.
    for (std::size_t n = 0; n < good.size(); ++n)
        EXPECT_FALSE(decode(std::vector<char>(good.begin(), good.begin() + static_cast<long>(n)))) << n;

    // Header lengths below the fields read, or beyond the message.
    for (const std::uint16_t length : {std::uint16_t(60), std::uint16_t(500)}) {
        // The length word sits at byte 2, behind the version. 60 is less than the 120 bytes of the
        // header fields, and 500 is more than the 124 bytes present.
        std::vector<char> m = good;
        std::memcpy(m.data() + 2, &length, 2);
        EXPECT_FALSE(decode(m)) << length;
    }
    std::vector<char> v1 = test::v1_header(h, true).put(1).bytes;
    v1[2] = 36;  // bit 15 set with a length that leaves no room for the upper seconds
    // The word was 0x8028 and is now 0x8024: just its low byte was replaced, so the flag in byte 3
    // still announces the upper seconds.
    EXPECT_FALSE(decode(v1));
}

}  // namespace
