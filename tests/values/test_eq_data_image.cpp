// Byte arrays, images and thumbnails of EqData. Caller buffers and lent
// memory are heap allocations of exactly their stated size, so that a
// write past them shows up under AddressSanitizer.

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "eq_data_support.h"
#include "varim/values/eq_data.h"
#include "varim/values/eq_errors.h"

using varim::EqData;
using varim::PreserveTimestampAndEventId;
using varim::Timestamp;

namespace {

// Element i is (i * 7 + 1) mod 256. As 7 is odd, the first 256 values are all different, so bytes
// copied from a wrong offset show up in a comparison. Element 0 is 1 and element 199 is 1394 mod
// 256 = 114.
std::vector<unsigned char> ramp(std::size_t n)
{
    std::vector<unsigned char> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>(i * 7 + 1);
    return v;
}

// The area of interest covers the whole image and each field not set here is zero. The fixed
// length matches none of the pixel counts used in the tests, so a header that comes back with it
// was stored untouched.
IMH header(int width, int height)
{
    IMH h{};
    h.width = width;
    h.height = height;
    h.aoi_width = width;
    h.aoi_height = height;
    h.bpp = 1;
    h.length = 12345;  // stored as given, never computed
    return h;
}

std::string comment_of(const EqData& v)
{
    char text[80];
    return v.get_image_comm(text, sizeof text) == 1 ? std::string(text) : "<none>";
}

}  // namespace

// ------------------------------------------------------------------------
// Byte arrays

TEST(EqDataBytes, WidthTimesHeightBytesWithTheirShape)
{
    const auto src = ramp(200);
    EqData v;
    // The arguments are width, height, x offset, y offset and options. Five different values are
    // used, so that two swapped fields cannot pass the checks below. The length follows from the
    // first two: 10 * 20 = 200.
    EXPECT_EQ(v.set_byte(10, 20, 3, 4, 2, src.data()), 1);
    ASSERT_EQ(v.type(), DATA_A_BYTE);
    EXPECT_EQ(v.length(), 200);

    int w = 0, h = 0, xo = 0, yo = 0, opt = 0, count = 0;
    unsigned char* bytes = nullptr;
    EXPECT_EQ(v.get_byte(&w, &h, &xo, &yo, &opt, &bytes), 1);
    EXPECT_EQ(w, 10);
    EXPECT_EQ(h, 20);
    EXPECT_EQ(xo, 3);
    EXPECT_EQ(yo, 4);
    EXPECT_EQ(opt, 2);
    EXPECT_EQ(std::memcmp(bytes, src.data(), 200), 0);
    // The short form reports the total number of bytes instead of a width and height, and takes a
    // null pointer when the bytes themselves are not wanted.
    EXPECT_EQ(v.get_byte(&count, nullptr), 1);
    EXPECT_EQ(count, 200);

    // Valid indexes run from 0 to length - 1, and others give 0. The last byte is 114, so the 0
    // for index 200 cannot be mistaken for a repeat of it.
    EXPECT_EQ(v.get_byte(199), src[199]);
    EXPECT_EQ(v.get_byte(200), 0);
    EXPECT_EQ(v.get_byte(-1), 0);

    // The length form: width = length, height 1, the rest 0.
    EXPECT_EQ(v.set_byte(5ul, src.data()), 1);
    // The same variables are passed again and still hold 3, 4 and 2 from the first read, so the
    // zeros expected below must really be written by this call.
    EXPECT_EQ(v.get_byte(&w, &h, &xo, &yo, &opt, &bytes), 1);
    EXPECT_EQ(w, 5);
    EXPECT_EQ(h, 1);
    EXPECT_EQ(xo + yo + opt, 0);
    EXPECT_EQ(v.length(), 5);

    // An integer value has no bytes: the getters with a return code report 0, and the indexed one
    // gives 0 as for a bad index.
    EqData other;
    other.set(1);
    EXPECT_EQ(other.get_byte(&count, &bytes), 0);
    EXPECT_EQ(other.get_byte(0), 0);
}

TEST(EqDataBytes, LengthIsCutToTheMaximum)
{
    // The source is 48 MiB, more than the 32 MiB bound, so the copy stays inside it whether or not
    // the length is cut.
    std::vector<unsigned char> src(0x3000000, 0x5A);
    EqData v;
    EXPECT_EQ(v.set_byte(static_cast<unsigned long>(src.size()), src.data()), 1);
    EXPECT_EQ(v.length(), 0x2000000);
    int w = 0;
    // The stored width is the cut length and not the requested one, so that width times height
    // still equals the length. Each output pointer but the first is null here, which the call
    // accepts.
    EXPECT_EQ(v.get_byte(&w, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(w, 0x2000000);
    EXPECT_EQ(v.get_byte(0x1FFFFFF), 0x5A);
}

TEST(EqDataBytes, NegativeOrOverflowingSizesAreRefused)
{
    const auto src = ramp(16);
    EqData v;
    // A valid 4 by 4 array comes first, so that each refused call can be shown to leave the old
    // length and bytes in place.
    ASSERT_EQ(v.set_byte(4, 4, 0, 0, 0, src.data()), 1);
    // The last two pairs are positive but their products do not fit an int: 65536 * 65536 is 2^32,
    // which wraps to 0 in 32 bits, and INT_MAX * 2 wraps to -2. Checking a wrapped product alone
    // would accept the first of them as an empty array.
    const int cases[][2] = {{-1, 5}, {5, -1}, {INT_MIN, 1}, {65536, 65536}, {INT_MAX, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0]);
        EXPECT_EQ(v.set_byte(c[0], c[1], 0, 0, 0, src.data()), 0);
        EXPECT_EQ(v.length(), 16);
        EXPECT_EQ(v.get_byte(15), src[15]);
    }
    // Products that fit an int but exceed the bound are cut, not refused.
    EXPECT_EQ(v.set_byte(0x2000, 0x2000, 0, 0, 0, nullptr), 1);
    // 0x2000 * 0x2000 is 0x4000000, twice the bound, so half of it is kept. The call also shows
    // that a null source is accepted.
    EXPECT_EQ(v.length(), 0x2000000);
}

TEST(EqDataBytes, OwnBytesCanBeSetAgain)
{
    const auto src = ramp(100);
    EqData v;
    v.set_byte(100, 1, 0, 0, 0, src.data());
    unsigned char* bytes = nullptr;
    int count = 0;
    v.get_byte(&count, &bytes);
    // The source lies inside the buffer that is being replaced. Bytes 50 to 99 must reach
    // positions 0 to 49 before the old contents are cleared or released.
    v.set_byte(50, 1, 0, 0, 0, bytes + 50);
    EXPECT_EQ(v.length(), 50);
    EXPECT_EQ(v.get_byte(0), src[50]);
    EXPECT_EQ(v.get_byte(49), src[99]);
}

// ------------------------------------------------------------------------
// Images

TEST(EqDataImage, HeaderIsRequiredForANewImage)
{
    const auto px = ramp(12);
    EqData v;
    // A null header means "keep the stored one", and an empty value has none to keep. The refusal
    // must come before the type changes, hence the DATA_NULL below.
    EXPECT_EQ(v.set_image(px.data(), 12, nullptr, PreserveTimestampAndEventId::yes), 0);
    EXPECT_EQ(v.type(), DATA_NULL);

    IMH h = header(4, 3);
    EXPECT_EQ(v.set_image(px.data(), 12, &h, PreserveTimestampAndEventId::yes), 1);
    ASSERT_EQ(v.type(), DATA_IMAGE);
    unsigned char* pixels = nullptr;
    int length = 0;
    IMH out{};
    EXPECT_EQ(v.get_image(&pixels, &length, &out), 1);
    EXPECT_EQ(length, 12);
    EXPECT_EQ(std::memcmp(pixels, px.data(), 12), 0);
    EXPECT_TRUE(out == h);
    EXPECT_EQ(out.length, 12345);
    EXPECT_EQ(comment_of(v), "");
    EXPECT_EQ(v.get_image_status(), 0);
    EXPECT_EQ(v.get_image_timestamp(), Timestamp());
}

TEST(EqDataImage, NegativeLengthIsRefused)
{
    const auto px = ramp(8);
    IMH h = header(4, 2);
    EqData v;
    ASSERT_EQ(v.set_image(px.data(), 8, &h, PreserveTimestampAndEventId::yes), 1);
    // The length is checked with and without a header, since the two calls mean different things:
    // a full replacement and new pixels under the old header. Both leave the 8 stored pixels
    // alone.
    EXPECT_EQ(v.set_image(px.data(), -1, &h, PreserveTimestampAndEventId::yes), 0);
    EXPECT_EQ(v.set_image(px.data(), INT_MIN, nullptr, PreserveTimestampAndEventId::yes), 0);
    EXPECT_EQ(v.length(), 8);
    EqData fresh;
    EXPECT_EQ(fresh.set_image(px.data(), -5, &h, PreserveTimestampAndEventId::no), 0);
    EXPECT_EQ(fresh.type(), DATA_NULL);
}

TEST(EqDataImage, PixelCountIsCutToTheMaximum)
{
    std::vector<unsigned char> px(0x2000000, 0x33);
    IMH h = header(0x2000, 0x1000);
    EqData v;
    // One byte more is asked for than the source holds. The length has to be cut to 0x2000000
    // before the copy, or the copy would read past the end of the vector.
    EXPECT_EQ(v.set_image(px.data(), 0x2000001, &h, PreserveTimestampAndEventId::yes), 1);
    EXPECT_EQ(v.length(), 0x2000000);
    unsigned char* pixels = nullptr;
    int length = 0;
    EXPECT_EQ(v.get_image(&pixels, &length, nullptr), 1);
    EXPECT_EQ(length, 0x2000000);
    EXPECT_EQ(pixels[0x1FFFFFF], 0x33);
}

TEST(EqDataImage, SmallerImageIsWrittenInPlace)
{
    const auto px = ramp(100);
    IMH h = header(10, 10);
    EqData v;
    ASSERT_EQ(v.set_image(px.data(), 100, &h, PreserveTimestampAndEventId::yes), 1);
    ASSERT_EQ(v.set_image_comm("camera 1"), 1);
    // This is 1700000000 seconds and 123456 microseconds. Together with status 17 and the comment
    // it gives each kept field a value that differs from the default of a new image.
    const Timestamp t = Timestamp::from_microseconds(1700000000123456);
    ASSERT_EQ(v.set_image_timestamp_and_status(t, 17), 1);
    unsigned char* before = nullptr;
    v.get_image(&before, nullptr, nullptr);

    // Fewer bytes and no header: the stored header, comment, time stamp and
    // status stay, the buffer too.
    const auto small = ramp(40);
    // The source starts one byte in, because both ramps begin with the same bytes. The new pixels
    // start with 8 where the old ones start with 1, so a call that copied nothing would fail the
    // comparison.
    EXPECT_EQ(v.set_image(small.data() + 1, 30, nullptr, PreserveTimestampAndEventId::yes), 1);
    unsigned char* after = nullptr;
    int length = 0;
    IMH out{};
    v.get_image(&after, &length, &out);
    EXPECT_EQ(after, before);
    EXPECT_EQ(length, 30);
    EXPECT_EQ(std::memcmp(after, small.data() + 1, 30), 0);
    EXPECT_TRUE(out == h);
    EXPECT_EQ(comment_of(v), "camera 1");
    EXPECT_EQ(v.get_image_timestamp(), t);
    EXPECT_EQ(v.get_image_status(), 17);
}

TEST(EqDataImage, LargerImageKeepsCommentAndOptionallyTime)
{
    const auto px = ramp(300);
    IMH h = header(10, 10);
    const Timestamp t = Timestamp::from_microseconds(1600000000654321);

    for (const auto preserve : {PreserveTimestampAndEventId::yes, PreserveTimestampAndEventId::no}) {
        SCOPED_TRACE(static_cast<int>(preserve));
        EqData v;
        ASSERT_EQ(v.set_image(px.data(), 100, &h, PreserveTimestampAndEventId::yes), 1);
        // The 100 characters are cut to 79 so that the closing zero fits into the 80-byte text
        // area.
        v.set_image_comm(std::string(100, 'c').c_str());
        v.set_image_timestamp_and_status(t, 5);
        // This must follow the call above, which sets the time stamp of the value as well as that
        // of the image. Only then do the two times differ, and the branches below can tell which
        // one the value ends up with.
        v.set_timestamp(Timestamp::from_microseconds(42000001));
        v.mpnum(99);

        IMH bigger = header(10, 30);
        // Growing from 100 to 300 pixels is the case where the flag matters. The header is
        // replaced, while the comment and the event number stay with either flag.
        EXPECT_EQ(v.set_image(px.data(), 300, &bigger, preserve), 1);
        EXPECT_EQ(v.length(), 300);
        EXPECT_EQ(comment_of(v), std::string(79, 'c'));
        // The length of a comment includes its closing zero: 79 + 1 = 80.
        EXPECT_EQ(v.string_length(0), 80);
        EXPECT_EQ(v.mpnum(), 99);
        // Starting at -1 makes sure that the zeros expected in the second case were written by the
        // call.
        long seconds = -1, microseconds = -1;
        int status = -1;
        EXPECT_EQ(v.get_image_timestamp_and_status(&seconds, &microseconds, &status), 1);
        if (preserve == PreserveTimestampAndEventId::yes) {
            EXPECT_EQ(seconds, 1600000000);
            EXPECT_EQ(microseconds, 654321);
            EXPECT_EQ(status, 5);
            // When preserving, the image time is also copied to the value, replacing the 42
            // seconds set before.
            EXPECT_EQ(v.get_timestamp(), t);
        } else {
            EXPECT_EQ(seconds, 0);
            EXPECT_EQ(microseconds, 0);
            EXPECT_EQ(status, 0);
            // Without preserving, the image time is reset to zero but the time stamp of the value
            // is left as it was.
            EXPECT_EQ(v.get_timestamp(), Timestamp::from_microseconds(42000001));
        }
    }
}

TEST(EqDataImage, TimestampStatusAndHeader)
{
    const auto px = ramp(4);
    IMH h = header(2, 2);
    EqData v;
    v.set_image(px.data(), 4, &h, PreserveTimestampAndEventId::yes);
    const Timestamp t = Timestamp::from_microseconds(1234567890000001);
    EXPECT_EQ(v.set_image_timestamp_and_status(t, -3), 1);
    EXPECT_EQ(v.get_image_timestamp(), t);
    EXPECT_EQ(v.get_image_status(), -3);
    // Setting the image time moves the time stamp of the value too. 1234567890000001 microseconds
    // split into 1234567890 seconds and 1 microsecond.
    EXPECT_EQ(v.time(), 1234567890);
    long seconds = 0, microseconds = 0;
    int t_status = 0;
    v.get_image_timestamp_and_status(&seconds, &microseconds, &t_status);
    EXPECT_EQ(microseconds, 1);

    IMH other = header(1, 4);
    EXPECT_EQ(v.set_image_header(other), 1);
    IMH out{};
    EXPECT_EQ(v.get_image_header(&out), 1);
    EXPECT_TRUE(out == other);

    // On a value that is no image, the getters that return their result directly have no way to
    // report failure and throw. The calls with a return code give 0 instead.
    EqData n;
    n.set(1);
    EXPECT_EQ(thrown_text([&] { (void)n.get_image_status(); }), "Cannot retrieve image status from INT");
    EXPECT_EQ(thrown_text([&] { (void)n.get_image_timestamp(); }), "Cannot retrieve image timestamp from INT");
    EXPECT_THROW((void)n.get_image_status(), varim::Error);
    EXPECT_EQ(n.set_image_timestamp_and_status(t, 1), 0);
    EXPECT_EQ(n.set_image_header(other), 0);
    EXPECT_EQ(n.set_image_comm("x"), 0);
    EXPECT_EQ(n.get_image_header(&out), 0);
    // Both outputs start with something other than the expected result, so the checks show that a
    // failed read clears them. The address only has to be non-null and is not read through.
    unsigned char* pixels = reinterpret_cast<unsigned char*>(&out);
    int length = 7;
    EXPECT_EQ(n.get_image(&pixels, &length, &out), 0);
    EXPECT_EQ(pixels, nullptr);
    EXPECT_EQ(length, 0);
}

TEST(EqDataImage, CommentIntoCallerBufferIsCutAndTerminated)
{
    const auto px = ramp(4);
    IMH h = header(2, 2);
    EqData v;
    v.set_image(px.data(), 4, &h, PreserveTimestampAndEventId::yes);
    const std::string c30 = "abcdefghijklmnopqrstuvwxyz0123";
    ASSERT_EQ(v.set_image_comm(c30.c_str()), 1);
    EXPECT_EQ(v.string_length(0), 31);

    // Exactly 10 bytes are allocated: nine characters and the closing zero fill them, and one more
    // character would be written outside.
    auto small = std::make_unique<char[]>(10);
    EXPECT_EQ(v.get_image_comm(small.get(), 10), 1);
    EXPECT_STREQ(small.get(), "abcdefghi");
    EXPECT_EQ(v.get_image_comm(nullptr, 10), 0);
    // With a size of 0 there is no room even for the closing zero, so the call is refused instead
    // of writing an empty text.
    EXPECT_EQ(v.get_image_comm(small.get(), 0), 0);

    // The comment may be set from the stored one.
    char* stored = nullptr;
    stored = v.data_block()->data.u.d_image.comment.val;
    // Source and destination overlap: the text moves three characters towards its own start. It
    // has to be copied in a way that allows overlap, and the area must not be cleared first.
    EXPECT_EQ(v.set_image_comm(stored + 3), 1);
    EXPECT_EQ(comment_of(v), c30.substr(3));
    EXPECT_EQ(v.set_image_comm(nullptr), 0);
}

TEST(EqDataImage, CommentOfALentImageGetsAFullTextArea)
{
    // A decoded image: pixels and a 2-byte comment in memory of its own.
    auto pixels = std::make_unique<unsigned char[]>(6);
    // The array starts zeroed, so setting the first character alone gives the terminated text "x".
    auto comment = std::make_unique<char[]>(2);
    comment[0] = 'x';
    EqDataBlock block;
    std::memset(&block, 0, sizeof block);
    block.data.type = DATA_IMAGE;
    block.data.u.d_image.data = {6, pixels.get()};
    block.data.u.d_image.comment = {2, comment.get()};
    {
        EqData v(&block, false);
        EXPECT_EQ(comment_of(v), "x");
        // This text needs 80 bytes and the lent area has 2, so it must go to memory of the value's
        // own. The lent 'x' checked below stays as it was, and the pixels are still there.
        EXPECT_EQ(v.set_image_comm(std::string(79, 'y').c_str()), 1);
        EXPECT_EQ(comment_of(v), std::string(79, 'y'));
        EXPECT_EQ(comment[0], 'x');
        EXPECT_EQ(v.length(), 6);
    }
}

// ------------------------------------------------------------------------
// Thumbnails

TEST(EqDataThumbnail, IndexLimitsAndGaps)
{
    EqData v;
    THUMBNAIL t{1.5, 0.25, 3, 100, 90, 110, -1.0, 2.0};
    // Storing at an index past the end extends the array to index + 1 records, here from nothing
    // to 10000. That is also the maximum, so 9999 is the highest index accepted.
    EXPECT_EQ(v.set_thumbnail(t, 9999), 1);
    EXPECT_EQ(v.type(), DATA_A_THUMBNAIL);
    EXPECT_EQ(v.length(), 10000);
    EXPECT_EQ(v.set_thumbnail(t, 10000), 0);
    EXPECT_EQ(v.set_thumbnail(t, -1), 0);
    EXPECT_EQ(v.set_thumbnail(nullptr, 0), 0);
    EXPECT_EQ(v.length(), 10000);

    THUMBNAIL out{};
    EXPECT_EQ(v.get_thumbnail(&out, 9999), 1);
    EXPECT_TRUE(out == t);
    EXPECT_EQ(v.get_thumbnail(&out, 0), 1);
    EXPECT_TRUE(out == THUMBNAIL{});  // skipped over: zeroed
    EXPECT_EQ(v.get_thumbnail(&out, 10000), 0);
    EXPECT_EQ(v.get_thumbnail(nullptr, 0), 0);

    // Another type becomes an empty thumbnail array first, even when the
    // index is then refused.
    EqData w;
    w.set(5);
    EXPECT_EQ(w.set_thumbnail(&t, 10000), 0);
    EXPECT_EQ(w.type(), DATA_A_THUMBNAIL);
    EXPECT_EQ(w.length(), 0);
    // An array without records has no index 0, so the read is refused although the type is right.
    EXPECT_EQ(w.get_thumbnail(&out, 0), 0);
}

TEST(EqDataThumbnail, CopiedArrayGrowsBeforeStoringPastItsEnd)
{
    EqData v;
    // Each record repeats one number in all its fields, so a record that is mixed up or only
    // partly copied compares unequal to both.
    THUMBNAIL a{1, 1, 1, 1, 1, 1, 1, 1};
    THUMBNAIL b{2, 2, 2, 2, 2, 2, 2, 2};
    v.set_thumbnail(a, 0);
    v.set_thumbnail(b, 1);

    // A copy holds exactly its records; storing past them grows it.
    EqData copy(v);
    EXPECT_EQ(copy.set_thumbnail(b, 5000), 1);
    EXPECT_EQ(copy.length(), 5001);
    THUMBNAIL out{};
    copy.get_thumbnail(&out, 0);
    EXPECT_TRUE(out == a);
    copy.get_thumbnail(&out, 1);
    EXPECT_TRUE(out == b);

    // Setting from one of its own records.
    THUMBNAIL* own = copy.data_block()->data.u.a_thumbnail.val;
    // The argument refers to a record inside the array that this call extends from 5001 to 10000
    // records. If the buffer moves, the record must be saved first, or it would be read from
    // released memory.
    EXPECT_EQ(copy.set_thumbnail(own[0], 9999), 1);
    copy.get_thumbnail(&out, 9999);
    EXPECT_TRUE(out == a);
}
