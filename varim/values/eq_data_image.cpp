// Byte arrays (A_BYTE), images (IMAGE) and thumbnail arrays (A_THUMBNAIL)
// of EqData.

#include "varim/values/eq_data.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include "tovik/string_utils.h"
#include "varim/values/eq_data_bounds.h"
#include "varim/values/eq_errors.h"

namespace varim {

namespace {

// Computed in 64 bits. set_thumbnail reserves this much at once, so later records are added
// without growing the buffer.
constexpr std::uint64_t thumbnail_room = std::uint64_t{max_a_thumbnail} * sizeof(THUMBNAIL);

// At most 79 characters of a text, kept aside in a zero-padded area of its
// own: the text may lie in the buffer that is about to change. `limit`
// bounds the read of a stored text that need not be terminated.
struct SavedText {
    // Zeroed in full because store copies the whole area, not just the characters read.
    char text[string_area_length] = {};
    std::size_t length = 0;

    SavedText() = default;
    // A null source leaves an empty text. Reading one byte less than the area keeps a terminating
    // zero even for a text that fills it.
    SavedText(const char* source, std::size_t limit) noexcept
    {
        if (source == nullptr)
            return;
        length = ::strnlen(source, std::min<std::size_t>(limit, string_area_length - 1));
        std::memcpy(text, source, length);
    }

    // `area` must have string_area_length writable bytes. All of them are written, so nothing of
    // an older comment remains. The returned length counts the terminator: "abc" gives 4 and an
    // empty text gives 1.
    BoundedArray<char> store(char* area) const noexcept
    {
        std::memcpy(area, text, string_area_length);
        return {static_cast<std::uint32_t>(length + 1), area};
    }
};

// A time stamp as whole seconds and microseconds 0..999999.
std::pair<std::int64_t, std::int64_t> split(Timestamp t) noexcept
{
    auto [seconds, microseconds] = t.get_seconds_and_microseconds_since_epoch();
    // Borrows a second when the microseconds are negative: 0 s and -250000 us become -1 s and
    // 750000 us, the same instant.
    if (microseconds < 0) {
        seconds -= 1;
        microseconds += 1000000;
    }
    return {seconds, microseconds};
}

// Seconds and microseconds as one count; wraps instead of overflowing on
// nonsense from outside.
Timestamp join(std::int64_t seconds, std::int64_t microseconds) noexcept
{
    // Unsigned arithmetic is defined to wrap where signed overflow would not be. Negative seconds
    // still come out right: -1 s and 750000 us give -250000.
    const std::uint64_t us = static_cast<std::uint64_t>(seconds) * 1000000u + static_cast<std::uint64_t>(microseconds);
    return Timestamp::from_microseconds(static_cast<std::int64_t>(us));
}

// The type alone is not enough, since an image can have no pixel pointer. The length is not
// tested, so an image of zero bytes with a pointer counts.
bool has_pixels(const EqData& v) noexcept
{
    return v.type() == DATA_IMAGE && v.data_block()->data.u.d_image.data.val != nullptr;
}

}  // namespace

// ------------------------------------------------------------------------
// Byte arrays

int EqData::set_byte(int width, int height, int x_offset, int y_offset, int options, const unsigned char* bytes)
{
    // A product beyond int is refused rather than cut: it is a wrong size,
    // not a large one.
    if (width < 0 || height < 0)
        return 0;
    // Widened before multiplying: 65536 x 65536 is 4294967296, which an int product could not
    // hold. The refusal comes before the value is touched.
    const std::int64_t product = std::int64_t{width} * height;
    if (product > INT_MAX)
        return 0;
    // Only the byte count is cut to the bound. Width and height are stored as given, so their
    // product can exceed data.len.
    const std::uint32_t n = std::min(static_cast<std::uint32_t>(product), bytes_max_length);
    if (type() != DATA_A_BYTE) {
        clear_value();
        block_->data.type = DATA_A_BYTE;
    }
    // Bytes in kept memory (a received message) are read where they are.
    const bool kept = n != 0 && in_kept(bytes, n);
    // Kept bytes are referenced, not copied, so their memory must outlive this use of it.
    // Otherwise at least one byte is requested, even for an empty array.
    char* buffer = kept ? reinterpret_cast<char*>(const_cast<unsigned char*>(bytes))
                        : take_space(std::max<std::uint64_t>(n, 1), bytes, n);
    A_BYTE& b = block_->data.u.a_byte;
    b.width = width;
    b.height = height;
    b.x_offset = x_offset;
    b.y_offset = y_offset;
    b.options = options;
    b.data = {n, reinterpret_cast<unsigned char*>(buffer)};
    return 1;
}

// Stores the bytes as a single row: 10 bytes become width 10 and height 1. The length is limited
// while still unsigned long, before it is narrowed to int.
int EqData::set_byte(unsigned long length, const unsigned char* bytes)
{
    const auto n = static_cast<int>(std::min<unsigned long>(length, bytes_max_length));
    return set_byte(n, 1, 0, 0, 0, bytes);
}

// A result of 0 can be a stored zero byte as well as a wrong type or an index out of range.
int EqData::get_byte(int i) const noexcept
{
    if (type() != DATA_A_BYTE)
        return 0;
    const BoundedArray<unsigned char>& d = block_->data.u.a_byte.data;
    if (d.val == nullptr || i < 0 || static_cast<std::uint32_t>(i) >= d.len)
        return 0;
    return d.val[i];
}

// Hands out a pointer to the stored bytes, not a copy, so it must not be used after the value
// changes its buffer. The outputs are left alone when the type is wrong.
int EqData::get_byte(int* count, unsigned char** bytes) const noexcept
{
    if (type() != DATA_A_BYTE)
        return 0;
    const A_BYTE& b = block_->data.u.a_byte;
    if (count != nullptr)
        *count = b.data.len > static_cast<std::uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(b.data.len);
    if (bytes != nullptr)
        *bytes = b.data.val;
    return 1;
}

// Bound reads by the count from the other overload, not by width times height, because set_byte
// may have stored fewer bytes than that.
int EqData::get_byte(int* width, int* height, int* x_offset, int* y_offset, int* options,
                     unsigned char** bytes) const noexcept
{
    if (type() != DATA_A_BYTE)
        return 0;
    const A_BYTE& b = block_->data.u.a_byte;
    if (width != nullptr)
        *width = b.width;
    if (height != nullptr)
        *height = b.height;
    if (x_offset != nullptr)
        *x_offset = b.x_offset;
    if (y_offset != nullptr)
        *y_offset = b.y_offset;
    if (options != nullptr)
        *options = b.options;
    if (bytes != nullptr)
        *bytes = b.data.val;
    return 1;
}

// ------------------------------------------------------------------------
// Images

int EqData::set_image(const unsigned char* pixels, int length, IMH* header, PreserveTimestampAndEventId preserve)
{
    // A negative length would turn into a huge unsigned count in the cast below.
    if (length < 0)
        return 0;
    const std::uint32_t n = std::min(static_cast<std::uint32_t>(length), bytes_max_length);
    IMAGE& image = block_->data.u.d_image;

    // An image at least as large takes the pixels in place.
    if (has_pixels(*this) && image.data.len >= n) {
        // On this path the header is optional, and the comment, time and status stay as they are
        // whatever `preserve` says.
        if (header != nullptr)
            image.header = *header;
        // memmove, because the source may overlap the pixels being replaced. Null pixels ask for a
        // zero-filled image.
        if (n != 0) {
            if (pixels != nullptr)
                std::memmove(image.data.val, pixels, n);
            else
                std::memset(image.data.val, 0, n);
        }
        // This length is also what the in-place test compares with: after 1000 pixels are replaced
        // by 400, a call with 600 takes the longer path below.
        image.data.len = n;
        return 1;
    }
    // A new image cannot be built without a header; the call is refused while the old value is
    // still whole.
    if (header == nullptr)
        return 0;

    // Everything needed later is copied out before clear_value, since the header passed in may be
    // this value's own and the old comment may lie in the buffer about to be reused.
    const IMH new_header = *header;
    SavedText comment;
    std::int64_t seconds = 0;
    std::int64_t microseconds = 0;
    std::int32_t status = 0;
    if (type() == DATA_IMAGE) {
        if (image.comment.len != 0)
            comment = SavedText(image.comment.val, image.comment.len);
        seconds = image.time;
        microseconds = image.microseconds;
        status = image.status;
    }

    clear_value();
    block_->data.type = DATA_IMAGE;
    image.header = new_header;
    if (n != 0 && in_kept(pixels, n)) {
        // Pixels in kept memory stay there; the comment gets the buffer.
        image.data = {n, const_cast<unsigned char*>(pixels)};
        image.comment = comment.store(take_space(string_area_length, nullptr, 0));
    } else {
        // One buffer holds the pixels and then the comment area: with 1000 pixels the comment
        // starts at offset 1000. set_image_comm relies on that area having its full length.
        char* buffer = take_space(std::uint64_t{n} + string_area_length, pixels, n);
        image.data = {n, reinterpret_cast<unsigned char*>(buffer)};
        image.comment = comment.store(buffer + n);
    }
    // Passing the time through join and split carries excess microseconds: 5 s and 1500000 us
    // become 6 s and 500000 us. A value that was no image before gets time 0 and status 0.
    if (preserve == PreserveTimestampAndEventId::yes) {
        const Timestamp t = join(seconds, microseconds);
        std::tie(image.time, image.microseconds) = split(t);
        image.status = status;
        set_timestamp(t);
    }
    return 1;
}

int EqData::set_image_header(const IMH& header) noexcept
{
    if (!has_pixels(*this))
        return 0;
    block_->data.u.d_image.header = header;
    return 1;
}

int EqData::set_image_comm(const char* comment)
{
    if (!has_pixels(*this) || comment == nullptr)
        return 0;
    // Copied first, because the new comment may point into memory that relocate_value replaces.
    const SavedText text(comment, string_area_length - 1);
    IMAGE& image = block_->data.u.d_image;
    if (!in_buffer(image.comment.val, string_area_length)) {
        // A comment in lent memory may be shorter than a text area: move the
        // image into this object's buffer, which has one after the pixels.
        const std::uint64_t n = std::min(image.data.len, bytes_max_length);
        // The maximum keeps the buffer from shrinking.
        relocate_value(std::max(capacity_, n + string_area_length));
    }
    // The comment pointer is read again here, after a possible move, so the text goes to the area
    // now in use.
    image.comment = text.store(image.comment.val);
    return 1;
}

// Needs only the image type, not pixels. The image's own time and the value's time stamp are set
// together so that they agree.
int EqData::set_image_timestamp_and_status(Timestamp timestamp, int status) noexcept
{
    if (type() != DATA_IMAGE)
        return 0;
    IMAGE& image = block_->data.u.d_image;
    std::tie(image.time, image.microseconds) = split(timestamp);
    image.status = status;
    set_timestamp(timestamp);
    return 1;
}

int EqData::get_image(unsigned char** pixels, int* length, IMH* header) const noexcept
{
    // Failure clears the outputs, so a caller never goes on with an old pointer or length.
    if (!has_pixels(*this)) {
        if (pixels != nullptr)
            *pixels = nullptr;
        if (length != nullptr)
            *length = 0;
        return 0;
    }
    const IMAGE& image = block_->data.u.d_image;
    if (pixels != nullptr)
        *pixels = image.data.val;
    if (length != nullptr)
        *length = static_cast<int>(std::min(image.data.len, bytes_max_length));
    if (header != nullptr)
        *header = image.header;
    return 1;
}

// Unlike get_image, a failure leaves the caller's header untouched.
int EqData::get_image_header(IMH* header) const noexcept
{
    if (!has_pixels(*this) || header == nullptr)
        return 0;
    *header = block_->data.u.d_image.header;
    return 1;
}

// Throws for other types, as any int returned could be a real status.
int EqData::get_image_status() const
{
    if (type() != DATA_IMAGE)
        throw Error(tovik::cat("Cannot retrieve image status from ", type_string(type())));
    return block_->data.u.d_image.status;
}

Timestamp EqData::get_image_timestamp() const
{
    if (type() != DATA_IMAGE)
        throw Error(tovik::cat("Cannot retrieve image timestamp from ", type_string(type())));
    const IMAGE& image = block_->data.u.d_image;
    // Excess microseconds are carried into the seconds here, whereas
    // get_image_timestamp_and_status returns both stored fields without that carry.
    return join(image.time, image.microseconds);
}

int EqData::get_image_timestamp_and_status(long* seconds, long* microseconds, int* status) const noexcept
{
    if (type() != DATA_IMAGE)
        return 0;
    const IMAGE& image = block_->data.u.d_image;
    if (seconds != nullptr)
        *seconds = static_cast<long>(image.time);
    if (microseconds != nullptr)
        *microseconds = static_cast<long>(image.microseconds);
    if (status != nullptr)
        *status = image.status;
    return 1;
}

int EqData::get_image_comm(char* destination, unsigned long size) const noexcept
{
    // 0 leaves the destination untouched; an image without a comment gives 1 and an empty string.
    if (!has_pixels(*this) || destination == nullptr || size == 0)
        return 0;
    destination[0] = '\0';
    const BoundedArray<char>& c = block_->data.u.d_image.comment;
    if (c.val == nullptr || c.len == 0)
        return 1;
    // Clears all `size` bytes, so `size` must not exceed the real destination.
    std::memset(destination, 0, size);
    const std::size_t stored = ::strnlen(c.val, std::min<std::size_t>(c.len, string_area_length));
    // Leaves room for the terminator: a comment of 10 characters read with size 8 gives 7
    // characters and a zero.
    const std::size_t n = std::min<std::size_t>(stored, size - 1);
    std::memcpy(destination, c.val, n);
    return 1;
}

// ------------------------------------------------------------------------
// Thumbnails

int EqData::set_thumbnail(const THUMBNAIL& record, int i)
{
    const THUMBNAIL copy = record;  // may be one of this value's records
    BoundedArray<THUMBNAIL>& a = block_->data.u.a_thumbnail;
    // An empty thumbnail array is rebuilt too, which gives it full room from the start.
    if (type() != DATA_A_THUMBNAIL || a.len == 0) {
        clear_value();
        block_->data.type = DATA_A_THUMBNAIL;
        a = {0, reinterpret_cast<THUMBNAIL*>(alloc_space(thumbnail_room))};
    }
    // Checked after the type switch, so a refused index still leaves a value of another type as an
    // empty thumbnail array.
    if (i < 0 || static_cast<std::uint32_t>(i) >= max_a_thumbnail)
        return 0;
    const auto index = static_cast<std::uint32_t>(i);
    if (index >= a.len) {
        // Records copied in with less room, or lent, move to full room.
        if (!in_buffer(a.val, thumbnail_room)) {
            relocate_value(std::max(capacity_, thumbnail_room));
            if (a.val == nullptr)
                a = {0, reinterpret_cast<THUMBNAIL*>(buffer_)};
        }
        // Zeroes the records skipped over: with 2 records and index 5, records 2 to 4 are cleared
        // and the length becomes 6. An index below the length just replaces that record.
        std::memset(static_cast<void*>(a.val + a.len), 0, std::size_t{index - a.len} * sizeof(THUMBNAIL));
        a.len = index + 1;
    }
    a.val[index] = copy;
    return 1;
}

int EqData::set_thumbnail(const THUMBNAIL* record, int i)
{
    if (record == nullptr)
        return 0;
    return set_thumbnail(*record, i);
}

// Copies the record out, so the result stays valid when the value changes; on failure the caller's
// record is not written.
int EqData::get_thumbnail(THUMBNAIL* record, int i) const noexcept
{
    if (type() != DATA_A_THUMBNAIL || record == nullptr)
        return 0;
    const BoundedArray<THUMBNAIL>& a = block_->data.u.a_thumbnail;
    if (a.val == nullptr || i < 0 || static_cast<std::uint32_t>(i) >= a.len)
        return 0;
    *record = a.val[i];
    return 1;
}

}  // namespace varim
