// Wire form of values, names and call blocks: exact bytes for known cases,
// round trips for every data type, bounds, failed decodes that must leave
// nothing allocated, and the bulk paths against libtirpc's own item-by-item
// filters; the top-level array of a reply decoded straight into the buffer
// of the value that keeps it.

#include "varim/values/xdr.h"

#include "varim/values/eq_data_destination.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using varim::BoundedArray;

// "0000002A 01" -> bytes; blanks are ignored.
Bytes hex(const std::string& text)
{
    Bytes out;
    std::string digits;
    for (char c : text)
        if (c != ' ' && c != '\n')
            digits += c;
    // Two digits make one byte, so "0000002A 01" gives the five bytes 00 00 00 2A 01. Blanks are
    // dropped beforehand, so the spacing in an expected string is for the reader and parts can be
    // joined without separators.
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// Memory streams; an odd offset makes libtirpc use its unaligned stream,
// which offers no in-place buffer, so the copying paths run.
template <typename T>
std::optional<Bytes> encode(bool_t (*filter)(XDR*, T*), T* obj, std::size_t capacity = 1 << 22,
                            std::size_t offset = 0)
{
    // Left unwritten: zeroing megabytes of room for every small value costs
    // more than all the encoding.
    const auto buf = std::make_unique_for_overwrite<char[]>(capacity + 8);
    // The eight spare bytes make room for the offset. The stream itself still gets the full
    // capacity, so shifting its start does not change the point at which it runs out of room.
    XDR x;
    xdrmem_create(&x, buf.get() + offset, static_cast<u_int>(capacity), XDR_ENCODE);
    bool ok = filter(&x, obj);
    // The position must be read before the stream is destroyed; it is the number of bytes written.
    // It is used only if the filter succeeded: a failed encode gives nullopt, which tests as false
    // and never equals an expected byte string.
    std::size_t n = xdr_getpos(&x);
    xdr_destroy(&x);
    if (!ok)
        return std::nullopt;
    return Bytes(buf.get() + offset, buf.get() + offset + n);
}

// Runs a filter over a copy of the bytes, of which the stream is told just the first `length`.
// Truncated input is tested this way: the rest is in the buffer, yet out of the stream's reach.
// Nothing is freed here, neither after success nor after failure, so whatever the object then
// points to is up to the caller. The pointers in the object should be null beforehand, since a
// filter may take a non-null one as memory to decode into.
template <typename T>
bool decode(bool_t (*filter)(XDR*, T*), const Bytes& bytes, T* obj, std::size_t length, std::size_t offset = 0)
{
    std::vector<char> buf(bytes.size() + 8);
    std::memcpy(buf.data() + offset, bytes.data(), bytes.size());
    XDR x;
    xdrmem_create(&x, buf.data() + offset, static_cast<u_int>(length), XDR_DECODE);
    bool ok = filter(&x, obj);
    xdr_destroy(&x);
    return ok;
}

template <typename T>
bool decode(bool_t (*filter)(XDR*, T*), const Bytes& bytes, T* obj)
{
    return decode(filter, bytes, obj, bytes.size());
}

// xdr_free calls the filter once more with the operation set to XDR_FREE, so the filter under test
// does the freeing itself. This is for decoded values; memory that a Builder hands out stays with
// the Builder.
template <typename T>
void release(bool_t (*filter)(XDR*, T*), T* obj)
{
    xdr_free(reinterpret_cast<xdrproc_t>(filter), obj);
}

// Owns every buffer that a test value points to.
class Builder {
public:
    // Hands out zeroed memory for n elements. The extra byte keeps the block from being empty when
    // n is 0. The elements are used without being constructed, so T has to be a plain record, and
    // a value filled from here must not outlive the Builder.
    template <typename T>
    T* make(std::size_t n)
    {
        storage_.push_back(std::make_unique<unsigned char[]>(n * sizeof(T) + 1));
        return reinterpret_cast<T*>(storage_.back().get());
    }
    // The count includes the terminating zero: "ab" is stored with len 3. The wire carries that
    // same count.
    void text(BoundedArray<char>& t, const std::string& s)
    {
        t.len = static_cast<std::uint32_t>(s.size() + 1);
        t.val = make<char>(t.len);
        std::memcpy(t.val, s.c_str(), t.len);
    }

private:
    // Growing the vector moves the owning pointers but not the buffers behind them, so addresses
    // handed out earlier stay valid while more are added.
    std::vector<std::unique_ptr<unsigned char[]>> storage_;
};

// Gives the words around the value contents that tell them apart, so that a lost or exchanged word
// shows in a round trip. The two halves of the event id differ (1 high, 2 low), and of the
// reserved words the first and the last are set. The caller fills in the value that goes with the
// type.
EqDataBlock block_of(std::int32_t type)
{
    EqDataBlock b{};
    b.time = 1700000000;
    b.error = 0x00020005;
    b.data.type = type;
    b.usec = 123456;
    b.event_id = 0x0000000100000002ull;
    b.reserved[0] = 7;
    b.reserved[3] = -1;
    return b;
}

// ------------------------------------------------------------ exact bytes

const char* const block_tail = "0001E240 00000002 00000001 00000000 00000000 00000000 00000000";

// Eleven words in all: time, error, type and value make 16 bytes, and block_tail adds seven words,
// 28 bytes. In the tail, 123456 is 0x1E240, then come the event id with its low word first and the
// four reserved words.
TEST(XdrWire, IntBlockOfFortyFourBytes)
{
    EqDataBlock b{};
    b.time = 1700000000;
    b.data.type = DATA_INT;
    b.data.u.d_int = 42;
    b.usec = 123456;
    b.event_id = 0x0000000100000002ull;
    Bytes expected = hex(std::string("6553F100 00000000 00000001 0000002A ") + block_tail);
    ASSERT_EQ(expected.size(), 44u);
    EXPECT_EQ(encode(xdr_EqDataBlock, &b), expected);

    // The old form is the first four words of the new one, so the same expected bytes serve for
    // both, cut after 16.
    EqDataBlockOld old{b.time, b.error, b.data};
    EXPECT_EQ(encode(xdr_EqDataBlockOld, &old), Bytes(expected.begin(), expected.begin() + 16));
    res_block r{b};
    EXPECT_EQ(encode(xdr_res_block_old, &r), Bytes(expected.begin(), expected.begin() + 16));

    res_block back{};
    ASSERT_TRUE(decode(xdr_res_block, expected, &back));
    EXPECT_EQ(back.data.time, 1700000000);
    EXPECT_EQ(back.data.data.u.d_int, 42);
    EXPECT_EQ(back.data.usec, 123456u);
    EXPECT_EQ(back.data.event_id, 0x0000000100000002ull);

    // The old form leaves the newer words zero.
    res_block from_old{};
    // Starting from a value other than zero shows that the decode writes the zero itself and does
    // not merely leave the field alone.
    from_old.data.usec = 9;
    ASSERT_TRUE(decode(xdr_res_block_old, Bytes(expected.begin(), expected.begin() + 16), &from_old));
    EXPECT_EQ(from_old.data.data.u.d_int, 42);
    EXPECT_EQ(from_old.data.usec, 0u);
    EXPECT_EQ(from_old.data.event_id, 0u);
}

TEST(XdrWire, ScalarArms)
{
    struct Case {
        std::int32_t type;
        std::function<void(DataValue&)> set;
        const char* arm;
    };
    // Each arm is written in whole words. A short is widened with its sign, so -2 becomes
    // FFFFFFFE, while the unsigned 0xFFFE becomes 0000FFFE. The 64-bit arms go high word first,
    // unlike the event id of the block, which goes low word first.
    const Case cases[] = {
        {DATA_NULL, [](DataValue&) {}, ""},
        {5, [](DataValue&) {}, ""},  // no value form: the code alone
        {DATA_INT, [](DataValue& u) { u.d_int = -2; }, "FFFFFFFE"},
        {DATA_BOOL, [](DataValue& u) { u.d_bool = 1; }, "00000001"},
        {DATA_FLOAT, [](DataValue& u) { u.d_float = 1.0f; }, "3F800000"},
        {DATA_DOUBLE, [](DataValue& u) { u.d_double = -2.0; }, "C0000000 00000000"},
        {DATA_SHORT, [](DataValue& u) { u.d_short = -2; }, "FFFFFFFE"},
        {DATA_USHORT, [](DataValue& u) { u.d_ushort = 0xFFFE; }, "0000FFFE"},
        {DATA_UINT, [](DataValue& u) { u.d_uint = 0x80000001u; }, "80000001"},
        {DATA_LONG, [](DataValue& u) { u.d_long = -2; }, "FFFFFFFF FFFFFFFE"},
        {DATA_ULONG, [](DataValue& u) { u.d_ulong = 0x0102030405060708ull; }, "01020304 05060708"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        EqDataBlock b{};
        b.data.type = c.type;
        c.set(b.data.u);
        char code[16];
        std::snprintf(code, sizeof code, "%08X", static_cast<unsigned>(c.type));
        // Two zero words for time and error, the type code, the arm, then seven zero words for the
        // tail. With an empty arm the tail follows the code directly.
        Bytes expected = hex(std::string("00000000 00000000 ") + code + c.arm +
                             "00000000 00000000 00000000 00000000 00000000 00000000 00000000");
        auto wire = encode(xdr_EqDataBlock, &b);
        ASSERT_TRUE(wire);
        EXPECT_EQ(*wire, expected);

        res_block back{};
        ASSERT_TRUE(decode(xdr_res_block, expected, &back));
        EXPECT_EQ(back.data.data.type, c.type);
        // Eight bytes cover the widest scalar. A narrower one, such as a short with its two bytes,
        // must also leave the bytes beside it as they were in the zeroed block.
        EXPECT_EQ(std::memcmp(&back.data.data.u, &b.data.u, 8), 0);
    }
}

TEST(XdrWire, StringArmAndCharacters)
{
    EqDataBlock b{};
    b.data.type = DATA_STRING;
    char ab[] = "ab";
    b.data.u.d_string = {3, ab};
    auto wire = encode(xdr_DataUnion, &b.data);
    // Every character takes a word of its own: type 3, count 3, then 61, 62 and the counted zero,
    // which makes 20 bytes for a text of two letters.
    EXPECT_EQ(wire, hex("00000003 00000003 00000061 00000062 00000000"));

    // A byte with the top bit set travels as a signed character.
    char e9[] = "\xE9";
    b.data.u.d_string = {2, e9};
    wire = encode(xdr_DataUnion, &b.data);
    ASSERT_EQ(wire, hex("00000003 00000002 FFFFFFE9 00000000"));
    DataUnion back{};
    ASSERT_TRUE(decode(xdr_DataUnion, *wire, &back));
    ASSERT_EQ(back.u.d_string.len, 2u);
    EXPECT_EQ(static_cast<unsigned char>(back.u.d_string.val[0]), 0xE9);
    release(xdr_DataUnion, &back);
    // The free pass has to reset the pointer as well as release the memory; otherwise a second
    // pass over the same object would free it twice.
    EXPECT_EQ(back.u.d_string.val, nullptr);
}

TEST(XdrWire, ParameterBlockWithNameAndString)
{
    char f[] = "F", l[] = "L", d[] = "D", p[] = "P", ab[] = "ab";
    EqNameString name{{2, f}, {2, l}, {2, d}, {2, p}};
    EqDataBlock b = block_of(DATA_STRING);
    b.error = 0;
    b.reserved[0] = b.reserved[3] = 0;
    b.data.u.d_string = {3, ab};
    param_block pb{&name, &b};
    // Both pointers of the parameter block are optional on the wire: a word of 1 announces the
    // name and another the data block, and 0 stands for a null pointer. The four name parts come
    // in between, each as a count of 2, one letter and its zero.
    Bytes expected = hex(std::string("00000001 "
                                     "00000002 00000046 00000000 "
                                     "00000002 0000004C 00000000 "
                                     "00000002 00000044 00000000 "
                                     "00000002 00000050 00000000 "
                                     "00000001 "
                                     "6553F100 00000000 00000003 00000003 00000061 00000062 00000000 ") +
                         block_tail);
    EXPECT_EQ(encode(xdr_param_block, &pb), expected);

    // The old form drops the block's newer words.
    Bytes old_expected(expected.begin(), expected.end() - 28);
    // The 28 bytes cut off are the seven words of block_tail. They can be cut from the end because
    // the data block is the last thing in the encoding.
    EXPECT_EQ(encode(xdr_param_block_old, &pb), old_expected);

    param_block back{};
    ASSERT_TRUE(decode(xdr_param_block, expected, &back));
    ASSERT_NE(back.name, nullptr);
    ASSERT_NE(back.data, nullptr);
    // The comparison covers two characters, the letter and its terminating zero, because the count
    // includes the zero.
    EXPECT_EQ(std::string(back.name->device.val, back.name->device.len), std::string("D", 2));
    EXPECT_EQ(std::string(back.data->data.u.d_string.val), "ab");
    EXPECT_EQ(back.data->event_id, 0x0000000100000002ull);
    release(xdr_param_block, &back);
    EXPECT_EQ(back.name, nullptr);
    EXPECT_EQ(back.data, nullptr);

    // Null pointers are valid input here, not an error: the encoding is the two presence words,
    // both 0.
    param_block nameless{nullptr, nullptr};
    EXPECT_EQ(encode(xdr_param_block, &nameless), hex("00000000 00000000"));
}

TEST(XdrWire, TimeStampedArrayArms)
{
    // The header takes three words, since its two 16-bit fields are widened: 500 becomes 000001F4
    // and 0xFFFF becomes 0000FFFF, without a sign. With the value an element is 16 bytes long.
    TS_INT ints[2] = {{{0x6553F100u, 500, 3}, -2}, {{1u, 999, 0xFFFF}, 7}};
    DataUnion u{};
    u.type = DATA_A_TS_INT;
    u.u.a_ts_int = {2, ints};
    EXPECT_EQ(encode(xdr_DataUnion, &u), hex("000003E9 00000002"
                                              "6553F100 000001F4 00000003 FFFFFFFE"
                                              "00000001 000003E7 0000FFFF 00000007"));

    char text[] = "x";
    // The text inside an element brings its own count, so elements of this type differ in length
    // on the wire and cannot be treated as one block of words.
    TS_STRING strings[1] = {{{2u, 1, 2}, {2, text}}};
    u.type = DATA_A_TS_STRING;
    u.u.a_ts_string = {1, strings};
    EXPECT_EQ(encode(xdr_DataUnion, &u), hex("000003ED 00000001 00000002 00000001 00000002"
                                              "00000002 00000078 00000000"));

    TS_BOOL bools[1] = {{{0, 0, 0}, 5}};  // any non-zero value is sent as true
    u.type = DATA_A_TS_BOOL;
    u.u.a_ts_bool = {1, bools};
    EXPECT_EQ(encode(xdr_DataUnion, &u), hex("000003E8 00000001 00000000 00000000 00000000 00000001"));
}

TEST(XdrWire, TimesTravelAsTheirLowWord)
{
    // This is 0x100000005, one bit too wide for the single word that is sent. The top bit is lost
    // without an error, and 5 comes back.
    std::int64_t t = (std::int64_t{1} << 32) + 5;
    auto wire = encode(xdr_time_t, &t);
    EXPECT_EQ(wire, hex("00000005"));
    // Starting from all ones shows that the decode sets the upper half too. Taken as a signed
    // word, FFFFFFFF would come back as -1 instead of 4294967295.
    std::int64_t back = -1;
    ASSERT_TRUE(decode(xdr_time_t, hex("FFFFFFFF"), &back));
    EXPECT_EQ(back, 0xFFFFFFFFll);  // zero-extended
    ASSERT_TRUE(decode(xdr_time_t, *wire, &back));
    EXPECT_EQ(back, 5);
}

// ------------------------------------------------------------------ images

struct ImageCase {
    // Decides how the pixels travel: in the cases below 2 and 4 are sent as big-endian numbers,
    // whereas 1 and 3 go out byte by byte in memory order.
    std::int32_t bpp;
    Bytes pixels;  // as held in memory
    const char* wire;
};

// Lays the numbers out in the byte order of the machine, so the expected wire bytes hold on either
// kind of host. The tail adds bytes that do not make up a whole pixel.
Bytes host16(std::initializer_list<std::uint16_t> values, Bytes tail = {})
{
    Bytes out(values.size() * 2 + tail.size());
    std::size_t at = 0;
    for (std::uint16_t v : values) {
        std::memcpy(out.data() + at, &v, 2);
        at += 2;
    }
    if (!tail.empty()) std::memcpy(out.data() + at, tail.data(), tail.size());
    return out;
}

TEST(XdrImage, PixelByteOrderAndValueUntouched)
{
    std::uint32_t px32 = 0x01020304;
    Bytes four(4);
    std::memcpy(four.data(), &px32, 4);
    // The count is the number of bytes, not of pixels, and the data is padded with zeros to a
    // multiple of four. In the second case the count is 5: two pixels are swapped, the odd byte 05
    // stays as it is and three padding bytes follow. Three bytes of bpp 3 get one padding byte and
    // no swap.
    const ImageCase cases[] = {
        {2, host16({0x0102, 0x0304}), "00000004 01020304"},
        {2, host16({0x0102, 0x0304}, {0x05}), "00000005 01020304 05000000"},
        {4, four, "00000004 01020304"},
        {1, Bytes{1, 2, 3, 4, 5, 6}, "00000006 01020304 05060000"},
        {3, Bytes{1, 2, 3}, "00000003 01020300"},
    };
    for (const ImageCase& c : cases) {
        SCOPED_TRACE(c.bpp);
        Bytes pixels = c.pixels;
        BoundedArray<unsigned char> data{static_cast<std::uint32_t>(pixels.size()), pixels.data()};
        // The pixel size is a third argument and the lambda captures it, so it does not convert to
        // the plain function pointer that encode, decode and release take. The streams are
        // therefore set up by hand below.
        auto filter = [bpp = c.bpp](XDR* x, BoundedArray<unsigned char>* d) { return xdr_image_array(x, d, bpp); };
        std::vector<char> buf(64);
        XDR x;
        xdrmem_create(&x, buf.data(), 64, XDR_ENCODE);
        ASSERT_TRUE(filter(&x, &data));
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + xdr_getpos(&x)), hex(c.wire));
        EXPECT_EQ(pixels, c.pixels);  // encoding twice gives the same bytes

        BoundedArray<unsigned char> back{};
        Bytes wire = hex(c.wire);
        XDR d;
        xdrmem_create(&d, reinterpret_cast<char*>(wire.data()), static_cast<u_int>(wire.size()), XDR_DECODE);
        ASSERT_TRUE(filter(&d, &back));
        EXPECT_EQ(Bytes(back.val, back.val + back.len), c.pixels);
        // A free pass moves no data, so setting the operation is enough and no memory needs to
        // stand behind the stream.
        XDR f;
        f.x_op = XDR_FREE;
        filter(&f, &back);
        EXPECT_EQ(back.val, nullptr);
    }
}

TEST(XdrImage, FailedEncodeLeavesPixelsAsTheyWere)
{
    // Large enough to need several chunks; the stream runs out part way.
    Bytes pixels(100000);
    // Neighbouring bytes differ in this pattern, so a pair or group of bytes left in swapped order
    // would show in the comparison with the original.
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<unsigned char>(i * 7);
    const Bytes original = pixels;
    // Both pixel sizes are swapped on the way out. The 100000 bytes do not fit into 50000, first
    // on the aligned stream, then at offset 1 on the one that copies; the last encode has ample
    // room and must leave the pixels alone just the same.
    for (std::int32_t bpp : {2, 4}) {
        IMAGE img{};
        img.header.bpp = bpp;
        img.data = {static_cast<std::uint32_t>(pixels.size()), pixels.data()};
        EXPECT_FALSE(encode(xdr_IMAGE, &img, 50000));
        EXPECT_EQ(pixels, original);
        EXPECT_FALSE(encode(xdr_IMAGE, &img, 50000, 1));
        EXPECT_EQ(pixels, original);
        EXPECT_TRUE(encode(xdr_IMAGE, &img));
        EXPECT_EQ(pixels, original);
    }
}

TEST(XdrImage, FullSizeImage)
{
    // One byte more than the bound is really there, so the refused encode is given valid memory.
    // The same room of 1 << 26 bytes is enough for the image at the bound, which shows that the
    // refusal comes from the count and not from a full stream.
    Bytes pixels(varim::bytes_max_length + 1);
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<unsigned char>(i ^ (i >> 8));
    IMAGE img{};
    img.header.bpp = 2;
    img.data = {varim::bytes_max_length + 1, pixels.data()};
    EXPECT_FALSE(encode(xdr_IMAGE, &img, 1 << 26));
    img.data.len = varim::bytes_max_length;
    auto wire = encode(xdr_IMAGE, &img, 1 << 26);
    ASSERT_TRUE(wire);
    IMAGE back{};
    ASSERT_TRUE(decode(xdr_IMAGE, *wire, &back));
    ASSERT_EQ(back.data.len, varim::bytes_max_length);
    EXPECT_EQ(std::memcmp(back.data.val, pixels.data(), back.data.len), 0);
    release(xdr_IMAGE, &back);
}

// ------------------------------------------------------------------ bounds

TEST(XdrBounds, CountsAboveTheBoundFail)
{
    // The bound on a string is 80 characters, counting the zero if there is one. Here and below
    // the vector holds as many elements as the larger count, so the refused count points at valid
    // memory as well.
    std::vector<char> chars(81, 'a');
    DataUnion u{};
    u.type = DATA_STRING;
    u.u.d_string = {81, chars.data()};
    EXPECT_FALSE(encode(xdr_DataUnion, &u));
    u.u.d_string.len = 80;
    EXPECT_TRUE(encode(xdr_DataUnion, &u));

    std::vector<TDS> tds(2001);
    u.type = DATA_A_TDS;
    u.u.a_tds = {2001, tds.data()};
    EXPECT_FALSE(encode(xdr_DataUnion, &u));
    u.u.a_tds.len = 2000;
    EXPECT_TRUE(encode(xdr_DataUnion, &u));

    std::vector<TS_XYZS> xyzs(8193);
    u.type = DATA_A_TS_XYZS;
    u.u.a_ts_xyzs = {8192, xyzs.data()};
    EXPECT_TRUE(encode(xdr_DataUnion, &u));
    u.u.a_ts_xyzs.len = 8193;
    EXPECT_FALSE(encode(xdr_DataUnion, &u));

    // A count above the bound is refused on decoding as well, before any
    // allocation.
    DataUnion back{};
    // Each count is one above its bound: 0x51 is 81 characters, and 0x7D1 is 2001 elements of type
    // 0x65, which is 101.
    EXPECT_FALSE(decode(xdr_DataUnion, hex("00000003 00000051"), &back));
    EXPECT_EQ(back.u.d_string.val, nullptr);
    EXPECT_FALSE(decode(xdr_DataUnion, hex("00000065 000007D1"), &back));
    EXPECT_EQ(back.u.a_tds.val, nullptr);

    // A count without elements behind it cannot be sent.
    u.type = DATA_A_FLOAT;
    u.u.a_float = {3, nullptr};
    EXPECT_FALSE(encode(xdr_DataUnion, &u));
}

TEST(XdrBounds, NamePartsHoldSixtyFourBytes)
{
    // The bound includes the terminating zero, so 63 letters are the longest part that can be sent
    // with one.
    std::string part(63, 'x');
    std::vector<char> text(part.begin(), part.end());
    text.push_back('\0');
    EqNameString name{{64, text.data()}, {64, text.data()}, {64, text.data()}, {64, text.data()}};
    EXPECT_TRUE(encode(xdr_EqNameString, &name));
    text.push_back('\0');
    name.device.len = 65;
    EXPECT_FALSE(encode(xdr_EqNameString, &name));
}

// ------------------------------------------------- round trips, all types

template <typename T>
void fill(Builder&, T& v, int s)
    requires std::is_arithmetic_v<T>
{
    if constexpr (std::is_floating_point_v<T>)
        v = static_cast<T>(s) * T(1.5) - T(0.25);
    else if constexpr (std::is_signed_v<T>)
        v = static_cast<T>(s % 2 == 0 ? s * 37 : -s * 37);
    else
        v = static_cast<T>(s * 41 + 200);
}

// The fill overloads take a number s and derive the contents from it. Array elements get
// consecutive numbers, so elements that are exchanged, repeated or shifted compare unequal.
void fill(Builder&, TSH& h, int s)
{
    h = {static_cast<std::uint32_t>(1700000000 + s), static_cast<std::uint16_t>(s % 1000),
         static_cast<std::uint16_t>(0xFF00 + s)};
}
// The last field is a single byte and may wrap: an array of four filled from 5 gets 255, 0, 1 and
// 2.
void fill(Builder&, TDS& r, int s) { r = {1700000000 + s, s * 0.5f, static_cast<std::uint8_t>(250 + s)}; }
void fill(Builder&, XY& r, int s) { r = {s * 1.5f, -s * 2.0f}; }
void fill(Builder&, IIII& r, int s) { r = {s, -s, s * 1000, INT32_MIN + s}; }
// A comparison of floats takes -0.0f and 0.0f as equal. A lost sign shows only where the decoded
// block is encoded again and its bytes are compared with the wire.
void fill(Builder&, IFFF& r, int s) { r = {-s, s * 0.5f, 1e30f, -0.0f}; }
// 0xFFFFFFFF is the largest time that fits into one word; a decode that took the word as signed
// would bring back -1.
void fill(Builder&, TTII& r, int s) { r = {s, 0xFFFFFFFFll, -7, s}; }
void fill(Builder& b, USTR& r, int s)
{
    r = {s, 1.25f, -2.5f, 1700000000 + s, {}};
    // The blank after \xE9 ends the escape; a hex digit in its place would be read as part of it.
    // The character has its top bit set, so the text also covers the signed form on the wire.
    b.text(r.string, "ustr \xE9 " + std::to_string(s));
}
void fill(Builder& b, XYZS& r, int s)
{
    r = {s, 1.0f, 2.0f, 3.0f, {}};
    b.text(r.location, "loc" + std::to_string(s));
}
void fill(Builder& b, XML& r, int s) { b.text(r.text, "<a>" + std::to_string(s) + "</a>"); }
void fill(Builder& b, KEYVAL& r, int s) { b.text(r.text, "key" + std::to_string(s) + ":value"); }
// A text is a BoundedArray too, but gets its contents and its zero from Builder::text rather than
// numbers from fill_array. Time-stamped strings reach this overload through their value.
void fill(Builder& b, BoundedArray<char>& t, int s) { b.text(t, "text" + std::to_string(s)); }

// Defined below all element fillers, which it must see.
template <typename T>
void fill_array(Builder& b, BoundedArray<T>& a, std::uint32_t n, int s);

// Nested arrays are filled through fill_array from the same Builder, so the record and everything
// it points to live equally long.
void fill(Builder& b, SPECTRUM& r, int s)
{
    b.text(r.comment, "spectrum");
    r.time = 1700000000 + s;
    r.x_start = -1.0f;
    r.x_step = 0.5f;
    r.status = 0xDEADBEEF;
    fill_array(b, r.data, 5, s);
}
// The six data elements match two groups of three. The fixed arrays get contents that depend on
// the index, so a shift within them shows.
void fill(Builder& b, GSPECTRUM& r, int s)
{
    b.text(r.comment, "gspectrum");
    r.id = 77;
    r.time = 1700000000 + s;
    r.x_start = 2.0f;
    r.x_step = 0.25f;
    r.status = 3;
    r.groups = 2;
    r.group_size = 3;
    r.group_inc = 1.5f;
    r.stat_mask = 0x0F;
    for (int i = 0; i < 24; ++i)
        r.statistics[i] = i * 0.5f + s;
    for (int i = 0; i < 8; ++i)
        r.timing_param[i] = -i - s;
    fill_array(b, r.data, 6, s);
}
void fill(Builder& b, MDA_FLOAT& r, int s)
{
    b.text(r.comment, "mda");
    r.dimension_count = 2;
    r.dimensions[0] = 2;
    r.dimensions[1] = 3;
    r.dimensions[5] = 9;  // beyond the count, still carried
    fill_array(b, r.data, 6, s);
}
void fill(Builder& b, MDA_DOUBLE& r, int s)
{
    b.text(r.comment, "mda");
    r.dimension_count = 1;
    r.dimensions[0] = 4;
    fill_array(b, r.data, 4, s);
}
// Seven is not a multiple of four, which puts the end of the data in the middle of a word.
void fill(Builder& b, A_BYTE& r, int s)
{
    r = {640, 480, 1, 2, 3, {}};
    fill_array(b, r.data, 7, s);
}
void fill(Builder&, IMH& h, int s)
{
    // Going through a list of pointers gives the fields consecutive numbers, so two of them
    // exchanged on the wire would not compare equal. bpp is not in the list: it selects how the
    // pixels are swapped and is set to 2 below.
    std::int32_t* ints[] = {&h.width, &h.height, &h.aoi_width, &h.aoi_height, &h.x_start, &h.y_start,
                            &h.ebitpp, &h.hbin, &h.vbin, &h.source_format, &h.image_format, &h.image_flags,
                            &h.ispare2, &h.ispare3, &h.ispare4, &h.length};
    for (std::size_t i = 0; i < std::size(ints); ++i)
        *ints[i] = s + static_cast<int>(i);
    h.bpp = 2;
    h.frame = 0xFFFFFFF0u;
    h.event = 12345;
    h.scale_x = 0.5f;
    h.scale_y = 2.0f;
    h.image_rotation = 90.0f;
    h.fspare2 = h.fspare3 = h.fspare4 = -1.0f;
}
void fill(Builder& b, IMAGE& r, int s)
{
    fill(b, r.header, s);
    r.time = 1700000000 + s;
    r.microseconds = 999999;
    r.status = -3;
    b.text(r.comment, "image");
    fill_array(b, r.data, 11, s);  // five whole 2-byte pixels and one byte
}
void fill(Builder&, THUMBNAIL& r, int s) { r = {1.5, 0.25, 10u + s, 1u, 2u, 3u, -1e300, 1e300}; }

// Takes the records whose header has a msec field, that is, a time stamp followed by a value. The
// value is filled by whichever overload fits its type, so a new time-stamped type needs no filler
// of its own once its value has one.
template <typename TS>
void fill(Builder& b, TS& r, int s)
    requires requires { r.header.msec; }
{
    fill(b, r.header, s);
    fill(b, r.value, s);
}

// Needs its own overload because any non-zero value is sent as 1. The general filler would store
// numbers such as 222 for s = 6, and these would not come back equal; s % 2 keeps to 0 and 1.
void fill(Builder& b, TS_BOOL& r, int s)
{
    fill(b, r.header, s);
    r.value = s % 2;
}

template <typename T>
void fill_array(Builder& b, BoundedArray<T>& a, std::uint32_t n, int s)
{
    a.len = n;
    a.val = b.make<T>(n);
    for (std::uint32_t i = 0; i < n; ++i)
        fill(b, a.val[i], s + static_cast<int>(i));
}

template <typename T>
bool same(const BoundedArray<T>& a, const BoundedArray<T>& b)
{
    // A null pointer on one side only counts as a difference even when the counts agree. Once this
    // check has passed, the loop can index both arrays by the one count.
    if (a.len != b.len || (a.val == nullptr) != (b.val == nullptr))
        return false;
    for (std::uint32_t i = 0; i < a.len; ++i)
        if (!(a.val[i] == b.val[i]))
            return false;
    return true;
}

// One data type with the two operations that depend on it: filling the arm of the union that
// belongs to the type and comparing that arm in two unions. Both must use the arm that matches the
// type, since the union does not say which one is in use.
struct RoundTrip {
    std::int32_t type;
    std::function<void(Builder&, DataValue&)> fill;
    std::function<bool(const DataValue&, const DataValue&)> equal;
};

// The arms have different types, so the member name is pasted into a pair of lambdas instead of
// being passed as an argument. The three macros differ in how they fill: SCALAR stores the given
// value, RECORD fills from 3, and ARRAY fills n elements starting from 5.
#define SCALAR(code, member, value)                                                   \
    RoundTrip{code, [](Builder&, DataValue& u) { u.member = value; },                \
              [](const DataValue& a, const DataValue& b) { return a.member == b.member; }}
#define RECORD(code, member)                                                          \
    RoundTrip{code, [](Builder& bld, DataValue& u) { fill(bld, u.member, 3); },       \
              [](const DataValue& a, const DataValue& b) { return a.member == b.member; }}
#define ARRAY(code, member, n)                                                        \
    RoundTrip{code, [](Builder& bld, DataValue& u) { fill_array(bld, u.member, n, 5); }, \
              [](const DataValue& a, const DataValue& b) { return same(a.member, b.member); }}

// The table drives the round trips, the truncation test and the decoding into a kept value, so a
// type added here is covered by the first two at once. Scalars sit at or near the ends of their
// ranges, and the text is much longer than the 80 characters a string may have.
std::vector<RoundTrip> round_trips()
{
    return {
        SCALAR(DATA_INT, d_int, -123456),
        SCALAR(DATA_BOOL, d_bool, 1),
        SCALAR(DATA_FLOAT, d_float, -1.5e-7f),
        SCALAR(DATA_DOUBLE, d_double, 3.141592653589793),
        SCALAR(DATA_SHORT, d_short, -32768),
        SCALAR(DATA_USHORT, d_ushort, 65535),
        SCALAR(DATA_UINT, d_uint, 4000000000u),
        SCALAR(DATA_LONG, d_long, INT64_MIN + 1),
        SCALAR(DATA_ULONG, d_ulong, UINT64_MAX - 1),
        RoundTrip{DATA_STRING, [](Builder& b, DataValue& u) { b.text(u.d_string, "a string"); },
                  [](const DataValue& a, const DataValue& b) { return same(a.d_string, b.d_string); }},
        RoundTrip{DATA_TEXT, [](Builder& b, DataValue& u) { b.text(u.d_text, std::string(1000, 't')); },
                  [](const DataValue& a, const DataValue& b) { return same(a.d_text, b.d_text); }},
        RECORD(DATA_XML, d_xml),
        RECORD(DATA_TDS, d_tds),
        RECORD(DATA_XY, d_xy),
        RECORD(DATA_IIII, d_iiii),
        RECORD(DATA_IFFF, d_ifff),
        RECORD(DATA_USTR, d_ustr),
        RECORD(DATA_TTII, d_ttii),
        RECORD(DATA_SPECTRUM, d_spectrum),
        RECORD(DATA_XYZS, d_xyzs),
        RECORD(DATA_IMAGE, d_image),
        RECORD(DATA_GSPECTRUM, d_gspectrum),
        RECORD(DATA_A_BYTE, a_byte),
        RECORD(DATA_MDA_FLOAT, mda_float),
        RECORD(DATA_MDA_DOUBLE, mda_double),
        ARRAY(DATA_STRUCTURE, d_structure, 13),
        ARRAY(DATA_A_FLOAT, a_float, 9),
        ARRAY(DATA_A_INT, a_int, 9),
        ARRAY(DATA_A_DOUBLE, a_double, 9),
        ARRAY(DATA_A_BOOL, a_bool, 9),
        ARRAY(DATA_A_SHORT, a_short, 9),
        ARRAY(DATA_A_USHORT, a_ushort, 9),
        ARRAY(DATA_A_LONG, a_long, 9),
        ARRAY(DATA_A_ULONG, a_ulong, 9),
        ARRAY(DATA_A_UINT, a_uint, 9),
        ARRAY(DATA_A_TDS, a_tds, 4),
        ARRAY(DATA_A_XY, a_xy, 4),
        ARRAY(DATA_A_USTR, a_ustr, 3),
        ARRAY(DATA_A_XYZS, a_xyzs, 3),
        ARRAY(DATA_A_THUMBNAIL, a_thumbnail, 2),
        ARRAY(DATA_A_TS_BOOL, a_ts_bool, 3),
        ARRAY(DATA_A_TS_INT, a_ts_int, 3),
        ARRAY(DATA_A_TS_FLOAT, a_ts_float, 3),
        ARRAY(DATA_A_TS_DOUBLE, a_ts_double, 3),
        ARRAY(DATA_A_TS_LONG, a_ts_long, 3),
        ARRAY(DATA_A_TS_STRING, a_ts_string, 3),
        ARRAY(DATA_A_TS_USTR, a_ts_ustr, 2),
        ARRAY(DATA_A_TS_XML, a_ts_xml, 2),
        ARRAY(DATA_A_TS_XY, a_ts_xy, 3),
        ARRAY(DATA_A_TS_IIII, a_ts_iiii, 3),
        ARRAY(DATA_A_TS_IFFF, a_ts_ifff, 3),
        ARRAY(DATA_A_TS_SPECTRUM, a_ts_spectrum, 2),
        ARRAY(DATA_A_TS_XYZS, a_ts_xyzs, 2),
        ARRAY(DATA_A_TS_GSPECTRUM, a_ts_gspectrum, 2),
        ARRAY(DATA_KEYVAL, keyval, 3),
        ARRAY(DATA_A_TS_SHORT, a_ts_short, 3),
        ARRAY(DATA_A_TS_USHORT, a_ts_ushort, 3),
        ARRAY(DATA_A_TS_UINT, a_ts_uint, 3),
        ARRAY(DATA_A_TS_ULONG, a_ts_ulong, 3),
    };
}

TEST(XdrRoundTrip, EveryDataTypeComesBackEqual)
{
    for (const RoundTrip& c : round_trips()) {
        for (std::size_t offset : {0, 1}) {
            SCOPED_TRACE(testing::Message() << "type " << c.type << " offset " << offset);
            // The Builder is declared before the block that points into it and lives for one pass,
            // so its memory is there for every comparison with the input.
            Builder b;
            EqDataBlock in = block_of(c.type);
            c.fill(b, in.data.u);
            auto wire = encode(xdr_EqDataBlock, &in, 1 << 16, offset);
            ASSERT_TRUE(wire);
            // xdr_sizeof runs the same filter over a stream that counts bytes instead of storing
            // them, so the filter has to give the same length on a stream that offers no real
            // memory.
            EXPECT_EQ(xdr_sizeof(reinterpret_cast<xdrproc_t>(xdr_EqDataBlock), &in), wire->size());

            res_block out{};
            ASSERT_TRUE(decode(xdr_res_block, *wire, &out, wire->size(), offset));
            EXPECT_EQ(out.data.time, in.time);
            EXPECT_EQ(out.data.error, in.error);
            EXPECT_EQ(out.data.data.type, in.data.type);
            EXPECT_EQ(out.data.usec, in.usec);
            EXPECT_EQ(out.data.event_id, in.event_id);
            EXPECT_EQ(out.data.reserved[0], 7);
            EXPECT_EQ(out.data.reserved[3], -1);
            EXPECT_TRUE(c.equal(in.data.u, out.data.data.u));
            // Always encoded at offset 0, also when the wire was written at offset 1, so this
            // checks that alignment does not affect the bytes. It also catches differences that
            // the comparison by value does not see.
            EXPECT_EQ(encode(xdr_res_block, &out), wire);

            release(xdr_res_block, &out);
            release(xdr_res_block, &out);  // a second free pass finds nothing
        }
    }
}

// Every proper prefix of a valid encoding fails to decode and leaves nothing
// allocated (the leak checker watches), with every pointer null again so
// that a free pass afterwards is harmless.
TEST(XdrRoundTrip, TruncatedInputFailsAndFreesEverything)
{
    for (const RoundTrip& c : round_trips()) {
        SCOPED_TRACE(c.type);
        Builder b;
        EqDataBlock in = block_of(c.type);
        c.fill(b, in.data.u);
        auto wire = encode(xdr_EqDataBlock, &in);
        ASSERT_TRUE(wire);
        for (std::size_t n = 0; n < wire->size(); ++n) {
            res_block out{};
            ASSERT_FALSE(decode(xdr_res_block, *wire, &out, n)) << n;
            // The copy shares its pointers with `out`. If the failed decode had left a pointer
            // behind, the free pass would null it in the copy, and the two unions would differ.
            res_block freed = out;
            release(xdr_res_block, &freed);
            // Nothing left to free: the pass changed no pointer.
            EXPECT_EQ(std::memcmp(&freed.data.data.u, &out.data.data.u, sizeof(DataValue)), 0) << n;
        }
        // Without a name the encoding starts with a presence word of 0. The data block itself is
        // allocated by the decode here, so a failure part way must release that block as well as
        // what it points to.
        param_block pb{nullptr, &in};
        auto pwire = encode(xdr_param_block, &pb);
        ASSERT_TRUE(pwire);
        for (std::size_t n = 0; n < pwire->size(); ++n) {
            param_block out{};
            ASSERT_FALSE(decode(xdr_param_block, *pwire, &out, n)) << n;
            EXPECT_EQ(out.data, nullptr) << n;
        }
    }
}

// --------------------------------------- decoding into the kept value

// The value a reply block becomes when its decode has memory of its own and
// the block is copied, as a reply was taken before.
std::unique_ptr<varim::EqData> copied(const Bytes& wire, std::size_t offset)
{
    res_block out{};
    auto value = std::make_unique<varim::EqData>();
    // The copy has to be made before the free pass below, which releases the arrays `out` points
    // to. If the decode fails, the value is returned as constructed, and the check of its type in
    // the test catches that.
    if (decode(xdr_res_block, wire, &out, wire.size(), offset)) {
        varim::EqData view(&out.data, true);
        value->copy_from(&view);
    }
    release(xdr_res_block, &out);
    return value;
}

// Every number array and an image (2-byte pixels, swapped in place) land in
// the buffer of a value that held any type before - its element texts and
// arrays released first - and come out equal to the copied reply, from
// streams with and without room of their own (the aligned and unaligned
// memory streams). The free pass of the decoded block leaves that buffer to
// the value; a truncated reply leaves the value whole.
TEST(XdrDestination, TopLevelArraysLandInTheKeptValue)
{
    const auto cases = round_trips();
    // The wire holds a full copy of the contents, so the Builder may go when the lambda returns. A
    // failed encode makes value() throw, which fails the test.
    const auto wire_of = [](const RoundTrip& c) {
        Builder b;
        EqDataBlock in = block_of(c.type);
        c.fill(b, in.data.u);
        return encode(xdr_EqDataBlock, &in, 1 << 16).value();
    };
    // What the kept value held before: NULL, a scalar, texts and arrays
    // of its elements, a number array and an image in buffers of their own.
    const std::vector<std::int32_t> prior_types = {DATA_NULL,          DATA_INT,       DATA_STRING, DATA_A_TS_STRING,
                                                   DATA_A_TS_SPECTRUM, DATA_KEYVAL,    DATA_A_DOUBLE, DATA_IMAGE};
    std::vector<std::unique_ptr<varim::EqData>> priors;
    // The priors come in the order of round_trips(), not of prior_types. That order is what the
    // index in the trace counts: prior 0 is DATA_INT, 1 is DATA_STRING and 2 is DATA_IMAGE.
    for (const RoundTrip& c : cases)
        if (std::find(prior_types.begin(), prior_types.end(), c.type) != prior_types.end())
            priors.push_back(copied(wire_of(c), 0));

    const std::vector<std::int32_t> lent_types = {DATA_A_FLOAT, DATA_A_INT,   DATA_A_DOUBLE, DATA_A_BOOL, DATA_A_SHORT,
                                                  DATA_A_USHORT, DATA_A_LONG, DATA_A_ULONG,  DATA_A_UINT, DATA_IMAGE};
    for (const RoundTrip& c : cases) {
        if (std::find(lent_types.begin(), lent_types.end(), c.type) == lent_types.end())
            continue;
        const Bytes wire = wire_of(c);
        // Reading a_float.val serves for each number array because the arms share one layout of
        // count and pointer. An image keeps its pixel pointer further inside its record and has to
        // be asked for it separately.
        const auto elements_of = [&](const DataValue& u) {
            return c.type == DATA_IMAGE ? static_cast<const void*>(u.d_image.data.val)
                                        : static_cast<const void*>(u.a_float.val);  // array arms start the union
        };
        for (std::size_t offset : {0, 1}) {
            const auto expected = copied(wire, offset);
            ASSERT_EQ(expected->type(), c.type);
            for (std::size_t p = 0; p < priors.size(); ++p) {
                SCOPED_TRACE(testing::Message() << "type " << c.type << " offset " << offset << " over prior " << p);
                // Each pass works on a fresh copy, since decoding replaces what the value held and
                // the prior is needed again for the next type and offset.
                varim::EqData value(*priors[p]);
                // The order of declarations matters: the destination refers to the value and the
                // scope to the destination, so they have to go away in reverse, the scope first.
                varim::EqDataDestination into(value);
                const varim::DecodeDestinationScope scope(into);
                res_block out{};
                ASSERT_TRUE(decode(xdr_res_block, wire, &out, wire.size(), offset));
                ASSERT_NE(scope.lent(), nullptr);
                // Equal pointers show that the decode wrote straight into the lent room instead of
                // allocating memory and copying from it.
                EXPECT_EQ(elements_of(out.data.data.u), scope.lent());
                {
                    // The inner braces end the view before the free pass, so no view is left over
                    // a block whose pointers have been released.
                    varim::EqData view(&out.data, true);
                    value.copy_from(&view);
                }
                release(xdr_res_block, &out);
                // Compared after the free pass on purpose: if that pass had released the lent
                // buffer, the value would now be reading freed memory.
                EXPECT_TRUE(value == *expected);
                EXPECT_EQ(elements_of(value.data_block()->data.u), scope.lent());  // taken over, not copied
            }
            // Steps of three keep the test short and still cut at every position within a word: 0,
            // 3, 6 and 9 leave remainders of 0, 3, 2 and 1 when divided by four.
            for (std::size_t n = 0; n < wire.size(); n += 3) {
                SCOPED_TRACE(testing::Message() << "type " << c.type << " cut at " << n);
                varim::EqData value(*expected);
                varim::EqDataDestination into(value);
                const varim::DecodeDestinationScope scope(into);
                res_block out{};
                ASSERT_FALSE(decode(xdr_res_block, wire, &out, n, offset));
                release(xdr_res_block, &out);
                // The cut decode may have written part of the elements into the buffer already.
                // What is required is that the value can still be assigned to and then holds the
                // full contents again.
                value.copy_from(expected.get());
                EXPECT_TRUE(value == *expected);
            }
        }
    }
}

// Room that a decode lends, watching for the tail notice: at the notice the
// elements before the tail must be in the room and the tail not yet.
class TailWatch final : public varim::DecodeDestination {
public:
    TailWatch(std::size_t bytes, bool lend) : room(bytes), lend_(lend) {}
    // The type and count are ignored, so the test must make the room large enough for the array it
    // sends. Returning null declines, and the decode then has to find memory of its own.
    void* decode_room(int, std::uint32_t) noexcept override { return lend_ ? room.data() : nullptr; }
    void decode_tail() noexcept override
    {
        ++notices;
        // Copies the entire room at the moment of the notice. The room starts out as zeros, so
        // bytes not yet decoded can be told from those already written.
        at_notice = room;
    }
    std::vector<unsigned char> room;
    std::vector<unsigned char> at_notice;
    int notices = 0;

private:
    bool lend_;
};

// A number array larger than the tail is decoded in two parts with one
// notice between them, through streams with and without room of their own;
// a smaller one, or one the destination lends no room for, gets none. The
// value comes out whole either way.
TEST(XdrDestination, TheTailOfALargeArrayIsAnnounced)
{
    struct Case {
        std::int32_t type;
        std::size_t width;
        std::size_t count;
        bool lend;
        int notices;
    };
    // The number of floats that fill the tail. An array of just that many is not larger than the
    // tail and gets no notice. Doubles take twice the bytes, so tail_floats + 7 of them are
    // already well above it.
    const std::size_t tail_floats = varim::decode_tail_bytes / 4;
    const Case cases[] = {
        {DATA_A_FLOAT, 4, 3 * tail_floats + 5, true, 1}, {DATA_A_DOUBLE, 8, tail_floats + 7, true, 1},
        {DATA_A_FLOAT, 4, tail_floats, true, 0},         {DATA_A_FLOAT, 4, 3 * tail_floats, false, 0},
    };
    for (const Case& c : cases) {
        std::vector<float> floats(c.count);
        std::vector<double> doubles(c.count);
        for (std::size_t i = 0; i < c.count; ++i) {
            // Adding one keeps every element different from zero, the first included. An element
            // of the tail written too early would therefore show against the zeros of the room.
            floats[i] = static_cast<float>(i) * 0.5f + 1.0f;
            doubles[i] = static_cast<double>(i) * 0.25 + 1.0;
        }
        EqDataBlock in{};
        in.data.type = c.type;
        const auto n = static_cast<std::uint32_t>(c.count);
        if (c.type == DATA_A_FLOAT)
            in.data.u.a_float = {n, floats.data()};
        else
            in.data.u.a_double = {n, doubles.data()};
        const void* source = c.type == DATA_A_FLOAT ? static_cast<const void*>(floats.data()) : doubles.data();
        const std::size_t bytes = c.count * c.width;
        const auto wire = encode(xdr_EqDataBlock, &in, bytes + 4096);
        ASSERT_TRUE(wire);
        for (std::size_t offset : {0, 1}) {
            SCOPED_TRACE(testing::Message() << "type " << c.type << " count " << c.count << " offset " << offset);
            TailWatch watch(bytes, c.lend);
            res_block out{};
            {
                const varim::DecodeDestinationScope scope(watch);
                ASSERT_TRUE(decode(xdr_res_block, *wire, &out, wire->size(), offset));
                const void* elements = out.data.data.u.a_float.val;  // array arms start the union
                // Checks both directions: with room lent the elements must lie in it, and without
                // it they must lie somewhere else.
                EXPECT_EQ(elements == watch.room.data(), c.lend);
                EXPECT_EQ(std::memcmp(elements, source, bytes), 0);
                // Released while the scope and the room still exist. If room was lent, the
                // elements belong to the vector in `watch`, and the free pass must leave them
                // there.
                release(xdr_res_block, &out);
            }
            EXPECT_EQ(watch.notices, c.notices);
            if (watch.notices == 1) {
                // The snapshot is split here: up to this byte it must equal the source, and from
                // here on it must still be zero.
                const std::size_t before = bytes - varim::decode_tail_bytes;
                EXPECT_EQ(std::memcmp(watch.at_notice.data(), source, before), 0);
                EXPECT_TRUE(std::all_of(watch.at_notice.begin() + static_cast<std::ptrdiff_t>(before),
                                        watch.at_notice.end(), [](unsigned char b) { return b == 0; }));
            }
        }
    }
}

// A large decoded array released after the thread's own objects are gone -
// by a static object at exit, here by a thread_local made before the
// thread's spare - is freed once, not together with the spare.
TEST(XdrSpare, ArraysReleasedAfterTheThreadsObjectsAreFreedOnce)
{
    const auto wire_of = [](std::uint32_t count) {
        std::vector<float> values(count, 1.5f);
        EqDataBlock in = block_of(DATA_A_FLOAT);
        in.data.u.a_float = {count, values.data()};
        return encode(xdr_EqDataBlock, &in, 1 << 21).value();
    };
    // 0x40000 floats are 1 MiB, and the 70000 below are 280000 bytes. The encoding room of 1 << 21
    // bytes holds either of them with the words around it.
    const Bytes large = wire_of(0x40000);
    const Bytes spare = wire_of(70000);  // just above the smallest spare
    std::thread([&] {
        struct Late {
            res_block result{};
            // Runs when the thread ends. Objects of a thread are destroyed in the reverse order of
            // their construction, so `late` has to be made before the first decode for this
            // release to come last.
            ~Late() { release(xdr_res_block, &result); }
        };
        thread_local Late late;  // destroyed after everything the decodes make
        ASSERT_TRUE(decode(xdr_res_block, large, &late.result));
        res_block kept_as_spare{};
        ASSERT_TRUE(decode(xdr_res_block, spare, &kept_as_spare));
        // This array is given back while the thread is still running, so it can be kept as the
        // spare. The large one stays in `late` until the thread's other objects are gone. The join
        // makes sure that all of this has happened before the test returns.
        release(xdr_res_block, &kept_as_spare);
    }).join();
}

// ------------------------------------- bulk arrays against item by item

// A record stream into memory, as the RPC transport uses over TCP.
struct RecordBuffer {
    std::vector<char> bytes;
    std::size_t read = 0;
    static int write_fn(void* self, void* data, int n)
    {
        auto* rb = static_cast<RecordBuffer*>(self);
        rb->bytes.insert(rb->bytes.end(), static_cast<char*>(data), static_cast<char*>(data) + n);
        return n;
    }
    static int read_fn(void* self, void* data, int n)
    {
        auto* rb = static_cast<RecordBuffer*>(self);
        // Hands over what is there, which may be less than was asked for; the record stream comes
        // back for the rest.
        std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(n), rb->bytes.size() - rb->read);
        // Reports the end of the data as an error, so a decode that asks for more than was written
        // fails instead of waiting for input.
        if (k == 0)
            return -1;
        std::memcpy(data, rb->bytes.data() + rb->read, k);
        rb->read += k;
        return static_cast<int>(k);
    }
};

template <typename Fn>
void with_record_stream(RecordBuffer& rb, xdr_op op, Fn fn)
{
    XDR x;
    // Buffers of 1000 bytes are far smaller than the arrays sent through them, so the filters have
    // to carry on across many buffer ends. xdrrec_create does not set the operation, hence the
    // assignment that follows.
    xdrrec_create(&x, 1000, 1000, &rb, RecordBuffer::read_fn, RecordBuffer::write_fn);
    x.x_op = op;
    if (op == XDR_DECODE) {
        // A reader has to move to the start of a record before its first item; without this call
        // the decode would find no data.
        ASSERT_TRUE(xdrrec_skiprecord(&x));
    }
    fn(&x);
    if (op == XDR_ENCODE) {
        // Marks the end of the record and, with TRUE, sends it out at once. Without it the last
        // part would stay in the stream's own buffer and never reach `rb`.
        ASSERT_TRUE(xdrrec_endofrecord(&x, TRUE));
    }
    xdr_destroy(&x);
}

// Encodes `a` with our filter and with libtirpc's xdr_array over `item`,
// in memory (aligned and not) and through a record stream, and checks that
// every encoding decodes back through the other side.
template <typename T>
void check_against_items(DataUnion& u, BoundedArray<T> DataValue::*member, std::uint32_t bound, xdrproc_t item)
{
    BoundedArray<T>& a = u.u.*member;
    // Does what xdr_DataUnion should do, but with the library's means: the type word, then
    // xdr_array, which handles the count and calls `item` for each element. The type is a local
    // copy, so decoding does not change `u`. The pointer and count are written back because
    // xdr_array allocates when it decodes into a null pointer.
    auto reference = [&](XDR* x, BoundedArray<T>* arr) -> bool_t {
        std::int32_t type = u.type;
        if (!xdr_int(x, &type))
            return FALSE;
        char* p = reinterpret_cast<char*>(arr->val);
        u_int n = arr->len;
        bool_t ok = xdr_array(x, &p, &n, bound, sizeof(T), item);
        arr->val = reinterpret_cast<T*>(p);
        arr->len = n;
        return ok;
    };
    // Eight bytes per element are enough for the widest items, doubles and 64-bit integers; shorts
    // and characters take a word each. The 64 extra bytes hold the type and the count.
    std::vector<char> buf(a.len * 8 + 64);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    ASSERT_TRUE(reference(&x, &a));
    const Bytes expected(buf.begin(), buf.begin() + xdr_getpos(&x));

    // The room is just the expected size, so a filter that asked for more than it writes would
    // fail here.
    for (std::size_t offset : {0, 1, 2})
        EXPECT_EQ(encode(xdr_DataUnion, &u, expected.size(), offset), expected) << offset;

    // Our encoding through a record stream, read back item by item.
    RecordBuffer rb;
    with_record_stream(rb, XDR_ENCODE, [&](XDR* s) { ASSERT_TRUE(xdr_DataUnion(s, &u)); });
    BoundedArray<T> back{};
    with_record_stream(rb, XDR_DECODE, [&](XDR* s) { ASSERT_TRUE(reference(s, &back)); });
    ASSERT_EQ(back.len, a.len);
    EXPECT_EQ(std::memcmp(back.val, a.val, a.len * sizeof(T)), 0);
    // This array was allocated by xdr_array and belongs to no union, so it is given back directly
    // and not through the filter under test.
    std::free(back.val);

    // The item-by-item encoding through a record stream, read by our filter.
    RecordBuffer rb2;
    with_record_stream(rb2, XDR_ENCODE, [&](XDR* s) { ASSERT_TRUE(reference(s, &a)); });
    DataUnion mine{};
    with_record_stream(rb2, XDR_DECODE, [&](XDR* s) { ASSERT_TRUE(xdr_DataUnion(s, &mine)); });
    BoundedArray<T>& got = mine.u.*member;
    ASSERT_EQ(got.len, a.len);
    // Compares the bytes in memory rather than the numbers, so a difference that a floating-point
    // comparison would overlook still counts.
    EXPECT_EQ(std::memcmp(got.val, a.val, a.len * sizeof(T)), 0);
    release(xdr_DataUnion, &mine);

    // And in memory, aligned and not.
    for (std::size_t offset : {0, 1}) {
        DataUnion m{};
        ASSERT_TRUE(decode(xdr_DataUnion, expected, &m, expected.size(), offset));
        BoundedArray<T>& g = m.u.*member;
        EXPECT_EQ(std::memcmp(g.val, a.val, a.len * sizeof(T)), 0);
        release(xdr_DataUnion, &m);
    }
}

TEST(XdrBulk, SameBytesAsLibraryFilters)
{
    // The fixed seed gives the same data on every run, so a failure can be repeated.
    std::mt19937 rng(42);
    auto random_bytes = [&](void* p, std::size_t n) {
        auto* b = static_cast<unsigned char*>(p);
        for (std::size_t i = 0; i < n; ++i)
            b[i] = static_cast<unsigned char>(rng());
    };
    {
        // The count equals the bound of 0x40000 passed below, so the largest permitted array goes
        // through each of the streams.
        std::vector<float> v(0x40000);
        for (float& f : v)
            f = std::uniform_real_distribution<float>(-1e6f, 1e6f)(rng);
        DataUnion u{DATA_A_FLOAT, {}};
        u.u.a_float = {static_cast<std::uint32_t>(v.size()), v.data()};
        check_against_items(u, &DataValue::a_float, 0x40000, reinterpret_cast<xdrproc_t>(xdr_float));
    }
    {
        // Three short of the bound makes an odd count, 131069, so a loop that handles several
        // elements at a time is left with a remainder.
        std::vector<double> v(0x20000 - 3);
        for (double& d : v)
            d = std::uniform_real_distribution<double>(-1e100, 1e100)(rng);
        DataUnion u{DATA_A_DOUBLE, {}};
        u.u.a_double = {static_cast<std::uint32_t>(v.size()), v.data()};
        check_against_items(u, &DataValue::a_double, 0x20000, reinterpret_cast<xdrproc_t>(xdr_double));
    }
    {
        // A count that leaves words after the last whole vector of a swap.
        std::vector<std::int32_t> v(70001);
        random_bytes(v.data(), v.size() * 4);
        DataUnion u{DATA_A_INT, {}};
        u.u.a_int = {static_cast<std::uint32_t>(v.size()), v.data()};
        check_against_items(u, &DataValue::a_int, 0x40000, reinterpret_cast<xdrproc_t>(xdr_int));
    }
    {
        // In memory an element has two bytes, on the wire four, so the array cannot be sent by
        // swapping it as a block. Random bytes give negative numbers as well, which have to be
        // widened with their sign; the unsigned case below must not do so.
        std::vector<std::int16_t> v(10007);
        random_bytes(v.data(), v.size() * 2);
        DataUnion u{DATA_A_SHORT, {}};
        u.u.a_short = {static_cast<std::uint32_t>(v.size()), v.data()};
        check_against_items(u, &DataValue::a_short, 0x40000, reinterpret_cast<xdrproc_t>(xdr_short));
    }
    {
        std::vector<std::uint16_t> v(10007);
        random_bytes(v.data(), v.size() * 2);
        DataUnion u{DATA_A_USHORT, {}};
        u.u.a_ushort = {static_cast<std::uint32_t>(v.size()), v.data()};
        check_against_items(u, &DataValue::a_ushort, 0x40000, reinterpret_cast<xdrproc_t>(xdr_u_short));
    }
    {
        std::vector<std::int64_t> v(9001);
        random_bytes(v.data(), v.size() * 8);
        DataUnion u{DATA_A_LONG, {}};
        u.u.a_long = {static_cast<std::uint32_t>(v.size()), v.data()};
        check_against_items(u, &DataValue::a_long, 0x40000, reinterpret_cast<xdrproc_t>(xdr_int64_t));
    }
    {
        // As with shorts, each character becomes a word of its own: 100003 of them take 400012
        // bytes after the type and the count.
        std::vector<char> v(100003);
        random_bytes(v.data(), v.size());
        DataUnion u{DATA_TEXT, {}};
        u.u.d_text = {static_cast<std::uint32_t>(v.size()), v.data()};
        check_against_items(u, &DataValue::d_text, 0x800000, reinterpret_cast<xdrproc_t>(xdr_char));
    }
}

TEST(XdrBulk, ImagesThroughRecordStreams)
{
    // Pixels as they arrive from a stream with small buffers: the encoding
    // must not depend on how the stream hands out its room.
    std::mt19937 rng(7);
    for (std::int32_t bpp : {1, 2, 4}) {
        SCOPED_TRACE(bpp);
        // The size is odd, so for bpp 2 and 4 one byte is left after the last whole pixel, and
        // three padding bytes follow the data on the wire.
        Bytes pixels(300001);
        for (auto& p : pixels)
            p = static_cast<unsigned char>(rng());
        IMAGE img{};
        img.header.bpp = bpp;
        img.data = {static_cast<std::uint32_t>(pixels.size()), pixels.data()};
        auto flat = encode(xdr_IMAGE, &img);
        ASSERT_TRUE(flat);
        EXPECT_EQ(encode(xdr_IMAGE, &img, 1 << 22, 3), flat);

        RecordBuffer rb;
        with_record_stream(rb, XDR_ENCODE, [&](XDR* s) { ASSERT_TRUE(xdr_IMAGE(s, &img)); });
        IMAGE back{};
        with_record_stream(rb, XDR_DECODE, [&](XDR* s) { ASSERT_TRUE(xdr_IMAGE(s, &back)); });
        ASSERT_EQ(back.data.len, pixels.size());
        EXPECT_EQ(Bytes(back.data.val, back.data.val + back.data.len), pixels);
        // The image that came through the record stream must encode to the same bytes as the
        // original, which covers the header and the other fields besides the pixels.
        EXPECT_EQ(encode(xdr_IMAGE, &back), flat);
        release(xdr_IMAGE, &back);
    }
}

// ----------------------------------------------------- texts without zero

TEST(XdrTexts, ATextWithoutZeroKeepsItsCount)
{
    // The sender did not count a terminating zero.
    EqNameString name{};
    // The words are a count of 3 with the letters A, B and C, a count of 0 for each of the next
    // two parts, and a count of 1 with a lone zero. The count is kept as sent and not raised for a
    // terminator, so a reader has to go by len, as the comparison with "ABC" does.
    ASSERT_TRUE(decode(xdr_EqNameString,
                       hex("00000003 00000041 00000042 00000043"
                           "00000000 00000000 00000001 00000000"),
                       &name));
    ASSERT_EQ(name.facility.len, 3u);
    EXPECT_EQ(std::string(name.facility.val, name.facility.len), "ABC");
    EXPECT_EQ(name.location.val, nullptr);  // count 0: no text at all
    // A part made up of its zero alone has a count of 1 and a pointer, which sets it apart from
    // the part with a count of 0 and no pointer.
    ASSERT_EQ(name.property.len, 1u);
    EXPECT_EQ(name.property.val[0], '\0');
    release(xdr_EqNameString, &name);
}

}  // namespace
