// Spectra (SPECTRUM, GSPECTRUM) and multi-dimensional arrays (MDA_FLOAT,
// MDA_DOUBLE) of EqData: setters, getters, shape and element access.

#include "varim/values/eq_data.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include "tovik/string_utils.h"
#include "varim/values/eq_errors.h"

namespace varim {

namespace {

// One byte of the 80-byte area is kept for the terminating zero, which leaves 79 characters of
// text.
constexpr std::size_t comment_chars_max = string_area_length - 1;
// The extras calls copy this many floats while the statistics calls copy sizeof the record's
// array, so this number and the extent of GSPECTRUM::statistics have to change together.
constexpr std::size_t statistics_count = 24;
// The statistics block a caller receives: the 24 and room for 8 more.
constexpr std::size_t statistics_block = 32;
// Has to agree with the extent of GSPECTRUM::timing_param, since the extras calls copy this many
// 32-bit integers into and out of it.
constexpr std::size_t timing_count = 8;

// A caller's zero-terminated text, at most 79 characters, in a zero-padded
// area of its own: the text may lie in the buffer that is about to change.
struct SavedComment {
    // Zeroed as a whole because store() copies the full area: whatever lies behind the text must
    // already be zero.
    char text[string_area_length] = {};
    // Characters without the terminating zero; stays 0 for a null comment.
    std::size_t length = 0;

    // Construct it before clear_value, take_space or alloc_space runs, because after those calls
    // the caller's pointer may refer to changed bytes.
    explicit SavedComment(const char* comment) noexcept
    {
        // A null comment becomes the empty text, so storing it still yields a terminated area with
        // a count of 1.
        if (comment == nullptr)
            return;
        // The bounded scan cuts long text: 200 characters give length 79, and text[79] keeps its
        // initial zero as the terminator.
        length = ::strnlen(comment, comment_chars_max);
        std::memcpy(text, comment, length);
    }

    // Writes the text and its zero padding into a text area.
    BoundedArray<char> store(char* area) const noexcept
    {
        // Copies the full area rather than the text alone, so that the tail of a longer earlier
        // comment does not survive behind a shorter one.
        std::memcpy(area, text, string_area_length);
        // The count includes the terminating zero: "beam" is stored with 5, the empty text with 1.
        return {static_cast<std::uint32_t>(length + 1), area};
    }
};

// Characters of a stored comment: never past its count, its first zero or
// its 80-byte area (a lent block need not terminate it).
std::size_t comment_chars(const BoundedArray<char>& c) noexcept
{
    // Zero characters also stands for a null pointer, which copy_comment_out relies on when it
    // skips the copy.
    if (c.val == nullptr || c.len == 0)
        return 0;
    // A count of 5 holding "beam" and its zero gives 4; a count of 4 without a zero gives 4 as
    // well, with nothing read past the count.
    return ::strnlen(c.val, std::min<std::size_t>(c.len, string_area_length));
}

// At most size - 1 characters of a stored comment and a terminating zero.
void copy_comment_out(char* destination, std::size_t size, const BoundedArray<char>& c) noexcept
{
    if (destination == nullptr || size == 0)
        return;
    // The subtraction cannot wrap because size 0 has already returned.
    const std::size_t n = std::min(comment_chars(c), size - 1);
    // With n at 0 the stored pointer may be null, and memcpy must not be given a null source.
    if (n != 0)
        std::memcpy(destination, c.val, n);
    destination[n] = '\0';
}

// Counts are unsigned in the records but int in the interface. Saturating keeps a large count from
// turning negative: 3000000000 is reported as 2147483647.
int count_as_int(std::uint32_t n) noexcept
{
    return n > static_cast<std::uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
}

// The two overloads select the union member by element type, which lets shape_mda be written once
// for float and double. The caller names T explicitly, as it cannot be deduced from the argument.
template <typename T>
MDA_FLOAT& mda_record(DataValue& u) noexcept requires std::is_same_v<T, float>
{
    return u.mda_float;
}

template <typename T>
MDA_DOUBLE& mda_record(DataValue& u) noexcept requires std::is_same_v<T, double>
{
    return u.mda_double;
}

// Element i of a counted array converted to Out; false when i is outside.
template <typename Out, typename T>
bool element(const BoundedArray<T>& a, int i, Out* out) noexcept
{
    // The sign is tested before the cast, so that -1 is not compared as 4294967295.
    if (a.val == nullptr || i < 0 || static_cast<std::uint32_t>(i) >= a.len)
        return false;
    // A null out turns the call into a mere test of whether the element exists.
    if (out != nullptr)
        *out = detail::convert<Out>(a.val[i]);
    return true;
}

// Shared body of the two get() overloads. Returns 1 when the element exists and 0 otherwise, and
// writes to out only in the first case.
template <typename Out>
int get_element(const EqData& v, const int* indices, int index_count, Out* out) noexcept
{
    if (indices == nullptr || index_count < 1)
        return 0;
    const DataValue& u = v.data_block()->data.u;
    // Takes either a float or a double pointer, as the two position functions return different
    // types; a null pointer means that there is no such element.
    const auto store = [&](auto* p) {
        if (p == nullptr)
            return 0;
        if (out != nullptr)
            *out = detail::convert<Out>(*p);
        return 1;
    };
    // The multi-dimensional types come first because they take a whole index list; the types in
    // the second switch are flat and take a single index.
    switch (v.type()) {
    case DATA_MDA_FLOAT: return store(v.get_pos(indices, index_count, &u.mda_float));
    case DATA_MDA_DOUBLE: return store(v.get_posd(indices, index_count, &u.mda_double));
    default: break;
    }
    // A flat array has one dimension, so a longer index list names no element in it.
    if (index_count != 1)
        return 0;
    const int i = indices[0];
    switch (v.type()) {
    case DATA_SPECTRUM: return element(u.d_spectrum.data, i, out);
    case DATA_GSPECTRUM: return element(u.d_gspectrum.data, i, out);
    case DATA_A_FLOAT: return element(u.a_float, i, out);
    case DATA_A_INT: return element(u.a_int, i, out);
    case DATA_A_DOUBLE: return element(u.a_double, i, out);
    case DATA_A_SHORT: return element(u.a_short, i, out);
    case DATA_A_USHORT: return element(u.a_ushort, i, out);
    case DATA_A_UINT: return element(u.a_uint, i, out);
    // A TDS is a record, not a number, so element() cannot convert it: the index test is repeated
    // here and the data field is delivered.
    case DATA_A_TDS:
        if (u.a_tds.val == nullptr || i < 0 || static_cast<std::uint32_t>(i) >= u.a_tds.len)
            return 0;
        if (out != nullptr)
            *out = detail::convert<Out>(u.a_tds.val[i].data);
        return 1;
    default: return 0;
    }
}

}  // namespace

// ------------------------------------------------------------------------
// Shared storage helper

char* EqData::take_space(std::uint64_t n, const void* source, std::size_t bytes)
{
    // Returns a block of at least n bytes that begins with `bytes` bytes of source, or with that
    // many zeros when source is null; bytes must not exceed n. A large enough buffer is reused, so
    // capacity_ may stay above n.
    if (buffer_ != nullptr && capacity_ >= n) {
        if (bytes != 0) {
            // The source may overlap the buffer, for instance when a spectrum is set from its own
            // record, hence memmove and not memcpy.
            if (source != nullptr)
                std::memmove(buffer_, source, bytes);
            else
                std::memset(buffer_, 0, bytes);
        }
        return buffer_;
    }
    // The new block is allocated and filled while the old one still exists, because source may
    // point into the old one. If new throws, no member has changed yet.
    std::unique_ptr<char[]> fresh(new char[n]);
    if (bytes != 0) {
        if (source != nullptr)
            std::memcpy(fresh.get(), source, bytes);
        else
            std::memset(fresh.get(), 0, bytes);
    }
    // Pointers that the record holds into the old block are stale from here on; the caller has to
    // set them again from the returned address.
    delete[] buffer_;
    buffer_ = fresh.release();
    capacity_ = n;
    written_ = 0;
    return buffer_;
}

// ------------------------------------------------------------------------
// Spectra

void EqData::store_spectrum(int code, const char* comment, long time, float x_start, float x_step,
                            unsigned int status, const float* data, int count)
{
    // Zero and negative counts give an empty spectrum, and a count above spectrum_max_length is
    // cut to it without an error.
    const std::uint32_t n = count <= 0 ? 0 : std::min(static_cast<std::uint32_t>(count), spectrum_max_length);
    // Must precede both clear_value and take_space: the floats written at the start of the buffer
    // could otherwise overwrite a comment that lies there.
    const SavedComment saved(comment);
    // A value that already has this code is updated in place and its buffer may be reused; a
    // change of type goes through clear_value first.
    if (type() != code) {
        clear_value();
        block_->data.type = code;
    }
    // The floats come first and the comment area directly behind them: 100 floats fill bytes 0 to
    // 399, the comment starts at 400, and 480 bytes are requested.
    const std::size_t bytes = std::size_t{n} * sizeof(float);
    // A null data pointer gives n zeros, so the count still describes initialized floats.
    char* buffer = take_space(bytes + string_area_length, data, bytes);

    const BoundedArray<float> floats{n, reinterpret_cast<float*>(buffer)};
    const BoundedArray<char> text = saved.store(buffer + bytes);
    // Time 0 means "not given" and is replaced by the present time, so a spectrum cannot be stored
    // here with time 0.
    const std::int64_t seconds = time != 0 ? time : Timestamp::now().to_time_t();
    DataValue& u = block_->data.u;
    if (code == DATA_SPECTRUM) {
        SPECTRUM& s = u.d_spectrum;
        s.comment = text;
        s.time = seconds;
        s.x_start = x_start;
        s.x_step = x_step;
        s.status = status;
        s.data = floats;
    } else {
        GSPECTRUM& g = u.d_gspectrum;
        g.comment = text;
        g.time = seconds;
        g.x_start = x_start;
        g.x_step = x_step;
        g.status = status;
        // Statistics and timing are not among the arguments, so leftovers of an earlier spectrum
        // are cleared; the setter that takes a whole record puts its own back afterwards.
        g.stat_mask = 0;
        std::fill(std::begin(g.statistics), std::end(g.statistics), 0.0f);
        std::fill(std::begin(g.timing_param), std::end(g.timing_param), 0);
        g.data = floats;
    }
}

void EqData::set(const char* comment, long time, float x_start, float x_step, unsigned int status,
                 const float* data, int count)
{
    store_spectrum(DATA_SPECTRUM, comment, time, x_start, x_step, status, data, count);
}

void EqData::set(const SPECTRUM& spectrum)
{
    set(spectrum.comment.val, static_cast<long>(spectrum.time), spectrum.x_start, spectrum.x_step,
        spectrum.status, spectrum.data.val, count_as_int(spectrum.data.len));
}

void EqData::set(unsigned int id, int groups, int group_size, float group_inc, const char* comment, long time,
                 float x_start, float x_step, unsigned int status, const float* data, int count)
{
    // Runs before the group fields are written, since a change of type there passes through
    // clear_value.
    store_spectrum(DATA_GSPECTRUM, comment, time, x_start, x_step, status, data, count);
    GSPECTRUM& g = block_->data.u.d_gspectrum;
    g.id = id;
    g.groups = groups;
    g.group_size = group_size;
    g.group_inc = group_inc;
}

void EqData::set(const GSPECTRUM& spectrum)
{
    // The record may be this value's own: keep what the setter clears.
    const GSPECTRUM extras = spectrum;
    set(extras.id, extras.groups, extras.group_size, extras.group_inc, extras.comment.val,
        static_cast<long>(extras.time), extras.x_start, extras.x_step, extras.status, extras.data.val,
        count_as_int(extras.data.len));
    GSPECTRUM& g = block_->data.u.d_gspectrum;
    // These three are the fields store_spectrum has just zeroed. They come from the copy because
    // `spectrum` may be the very record that was cleared.
    g.stat_mask = extras.stat_mask;
    std::copy(std::begin(extras.statistics), std::end(extras.statistics), g.statistics);
    std::copy(std::begin(extras.timing_param), std::end(extras.timing_param), g.timing_param);
}

// Returns 1 for a SPECTRUM, 2 for a GSPECTRUM and 0 otherwise, writing nothing in the last case.
// The comment and data pointers refer to the stored arrays, not to copies, so a later setter can
// make them stale.
int EqData::get_spectrum(char** comment, int* comment_length, long* time, float* x_start, float* x_step,
                         unsigned int* status, float** data, int* count) const noexcept
{
    const DataValue& u = block_->data.u;
    // One generic body serves both records, which works as long as their common fields keep the
    // same names.
    const auto out = [&](const auto& s) {
        if (comment != nullptr)
            *comment = s.comment.val;
        // Limited to the 80-byte area; for a comment stored here the length includes the
        // terminating zero.
        if (comment_length != nullptr)
            *comment_length = static_cast<int>(std::min(s.comment.len, string_area_length));
        if (time != nullptr)
            *time = static_cast<long>(s.time);
        if (x_start != nullptr)
            *x_start = s.x_start;
        if (x_step != nullptr)
            *x_step = s.x_step;
        if (status != nullptr)
            *status = s.status;
        if (data != nullptr)
            *data = s.data.val;
        if (count != nullptr)
            *count = count_as_int(s.data.len);
    };
    switch (type()) {
    case DATA_SPECTRUM: out(u.d_spectrum); return 1;
    case DATA_GSPECTRUM: out(u.d_gspectrum); return 2;
    default: return 0;
    }
}

// Returns null for other types and then leaves the destination untouched.
char* EqData::get_spec_comm(char* destination, unsigned long size) const noexcept
{
    const DataValue& u = block_->data.u;
    const BoundedArray<char>* c;
    switch (type()) {
    case DATA_SPECTRUM: c = &u.d_spectrum.comment; break;
    case DATA_GSPECTRUM: c = &u.d_gspectrum.comment; break;
    default: return nullptr;
    }
    // Without a usable destination the caller gets the stored pointer itself, which stays under
    // the control of this value.
    if (destination == nullptr || size == 0)
        return c->val;
    // Clears the full destination and not just the byte after the text, so size must be the real
    // size of the caller's buffer.
    std::memset(destination, 0, size);
    copy_comment_out(destination, size, *c);
    return destination;
}

int EqData::get_spec_id(unsigned int* id) const noexcept
{
    const DataValue& u = block_->data.u;
    switch (type()) {
    case DATA_SPECTRUM:
        // A SPECTRUM is handled without an id of its own; its status field serves in that place.
        if (id != nullptr)
            *id = u.d_spectrum.status;
        return 1;
    case DATA_GSPECTRUM:
        if (id != nullptr)
            *id = u.d_gspectrum.id;
        return 1;
    default:
        return 0;
    }
}

int EqData::set_spec_id(unsigned int id) noexcept
{
    DataValue& u = block_->data.u;
    switch (type()) {
    // Overwrites the status, so get_spectrum reports the new id as the status afterwards.
    case DATA_SPECTRUM: u.d_spectrum.status = id; return 1;
    case DATA_GSPECTRUM: u.d_gspectrum.id = id; return 1;
    default: return 0;
    }
}

// The statistics array must have room for 32 floats, although the record supplies 24 of them.
int EqData::get_spec_statistics(unsigned int* mask, float* statistics) const noexcept
{
    if (type() != DATA_GSPECTRUM)
        return 0;
    const GSPECTRUM& g = block_->data.u.d_gspectrum;
    if (mask != nullptr)
        *mask = g.stat_mask;
    if (statistics != nullptr) {
        std::memcpy(statistics, g.statistics, sizeof g.statistics);
        // The last 8 entries are set to zero so that the caller does not read leftovers.
        std::fill_n(statistics + statistics_count, statistics_block - statistics_count, 0.0f);
    }
    return 1;
}

int EqData::set_spec_statistics(unsigned int mask, const float* statistics) noexcept
{
    if (type() != DATA_GSPECTRUM)
        return 0;
    GSPECTRUM& g = block_->data.u.d_gspectrum;
    // The mask is replaced even when statistics is null; the stored numbers then stay as they
    // were.
    g.stat_mask = mask;
    if (statistics != nullptr)
        std::memmove(g.statistics, statistics, sizeof g.statistics);
    return 1;
}

int EqData::get_spec_extras(int selector, void* destination, unsigned int* mask) const noexcept
{
    if (type() != DATA_GSPECTRUM)
        return 0;
    const GSPECTRUM& g = block_->data.u.d_gspectrum;
    // Selector 0 means the statistics with their mask; a different value means the timing
    // parameters, and mask is then left alone. Unlike get_spec_statistics this writes 24 floats
    // without padding, so 96 bytes are enough, and 32 bytes for the timing.
    if (selector == 0) {
        if (mask != nullptr)
            *mask = g.stat_mask;
        if (destination != nullptr)
            std::memcpy(destination, g.statistics, statistics_count * sizeof(float));
    } else if (destination != nullptr) {
        std::memcpy(destination, g.timing_param, timing_count * sizeof(std::int32_t));
    }
    return 1;
}

int EqData::set_spec_extras(int selector, const void* source, unsigned int mask) noexcept
{
    if (type() != DATA_GSPECTRUM)
        return 0;
    GSPECTRUM& g = block_->data.u.d_gspectrum;
    if (selector == 0) {
        g.stat_mask = mask;
        // memmove allows the source to be the record's own array, as get_spectrum and similar
        // access may lead a caller back into the value.
        if (source != nullptr)
            std::memmove(g.statistics, source, statistics_count * sizeof(float));
    } else if (source != nullptr) {
        std::memmove(g.timing_param, source, timing_count * sizeof(std::int32_t));
    }
    return 1;
}

int EqData::get_spec_groups(int* groups, int* group_size, float* group_inc) const noexcept
{
    if (type() != DATA_GSPECTRUM)
        return 0;
    const GSPECTRUM& g = block_->data.u.d_gspectrum;
    if (groups != nullptr)
        *groups = g.groups;
    if (group_size != nullptr)
        *group_size = g.group_size;
    if (group_inc != nullptr)
        *group_inc = g.group_inc;
    return 1;
}

int EqData::set_spec_groups(int groups, int group_size, float group_inc) noexcept
{
    if (type() != DATA_GSPECTRUM)
        return 0;
    // The three fields are stored as given and are not compared with the number of floats in the
    // spectrum.
    GSPECTRUM& g = block_->data.u.d_gspectrum;
    g.groups = groups;
    g.group_size = group_size;
    g.group_inc = group_inc;
    return 1;
}

// ------------------------------------------------------------------------
// Multi-dimensional arrays

template <typename T>
void EqData::shape_mda(const int* sizes, int dimension_count, const char* comment, T fill)
{
    constexpr int code = std::is_same_v<T, double> ? DATA_MDA_DOUBLE : DATA_MDA_FLOAT;
    // Space is reserved for the largest permitted array, not the requested one. Reshaping
    // therefore never has to move the elements or the comment area behind them.
    constexpr std::uint64_t room = std::uint64_t{mda_max_length} * sizeof(T);
    // Saved first because rebuilding the value below may destroy the caller's text.
    const SavedComment saved(comment);

    auto& mda = mda_record<T>(block_->data.u);
    // True when the value already has the layout built below, with both record pointers at their
    // places in the own buffer. The type is tested first, so the union member is read only when it
    // is the current one.
    const bool sized = type() == code && buffer_ != nullptr && capacity_ >= room + string_area_length &&
                       static_cast<void*>(mda.data.val) == buffer_ && mda.comment.val == buffer_ + room;
    // A value in another layout is rebuilt as an empty one-dimensional array with an empty
    // comment; its former elements are not kept.
    if (!sized) {
        clear_value();
        block_->data.type = code;
        char* buffer = alloc_space(room + string_area_length);
        std::memset(buffer + room, 0, string_area_length);
        mda.data = {0, reinterpret_cast<T*>(buffer)};
        mda.dimension_count = 1;
        std::fill(std::begin(mda.dimensions), std::end(mda.dimensions), 0);
        mda.comment = {1, buffer + room};
    }

    // Null sizes or a dimension count outside 1 to mda_max_dimensions leave the shape as it is,
    // while comment and fill below still take effect.
    if (sizes != nullptr && dimension_count >= 1 && dimension_count <= mda_max_dimensions) {
        // The product as the record's writers form it, in 32 bits: read as
        // an unsigned number, so that a negative one is too large as well.
        std::uint32_t product32 = 1;
        // A size of -1 becomes 4294967295 and fails the next test. Sizes -2 and -3 give 6 and pass
        // it, and so do 65536 and 65536, which wrap to 0; the checks further down catch both.
        for (int k = 0; k < dimension_count; ++k) product32 *= static_cast<std::uint32_t>(sizes[k]);
        // On a throw here or below, a value that was already laid out keeps its old shape, whereas
        // one rebuilt above stays an empty array.
        if (product32 > mda_max_length)
            throw Error(tovik::cat("Maximum size of multidimensional array exceeded: ", product32, " > ",
                                   mda_max_length));
        // Sizes that pass only by wrapping around in 32 bits (an even
        // number of negative ones, or a product beyond 32 bits) would give a
        // shape that the data count does not cover.
        std::uint64_t product = 1;
        // Tested in a loop of its own, so a negative size is reported even when another size is 0.
        for (int k = 0; k < dimension_count; ++k) {
            if (sizes[k] < 0)
                throw Error(tovik::cat("Invalid size of multidimensional array dimension ", k, ": ", sizes[k]));
        }
        // Stops at 0, since an empty dimension makes the array empty. Overflow is pinned to the
        // maximum; a later 0 still brings the product to 0, while other sizes keep it at the
        // maximum.
        for (int k = 0; k < dimension_count && product != 0; ++k)
            if (__builtin_mul_overflow(product, static_cast<std::uint64_t>(sizes[k]), &product))
                product = std::numeric_limits<std::uint64_t>::max();
        if (product > mda_max_length)
            throw Error(tovik::cat("Maximum size of multidimensional array exceeded: ", product, " > ",
                                   mda_max_length));
        // The record is changed after the checks have passed, so dimensions and data count stay in
        // step.
        std::copy(sizes, sizes + dimension_count, mda.dimensions);
        // Entries beyond the dimension count stay 0, as the record wants.
        std::fill(mda.dimensions + dimension_count, std::end(mda.dimensions), 0);
        mda.dimension_count = dimension_count;
        mda.data.len = static_cast<std::uint32_t>(product);
    }

    // A null comment keeps the stored one, unlike in store_spectrum, where it gives the empty
    // text.
    if (comment != nullptr)
        mda.comment = saved.store(buffer_ + room);

    // The largest value of T is the sign for "do not fill". With that value, elements kept from an
    // earlier shape stay in place, in flat order.
    if (fill != std::numeric_limits<T>::max())
        std::fill(mda.data.val, mda.data.val + mda.data.len, fill);
}

void EqData::set_dims(const int* sizes, int dimension_count, const char* comment, float fill)
{
    shape_mda<float>(sizes, dimension_count, comment, fill);
}

void EqData::set_dimsd(const int* sizes, int dimension_count, const char* comment, double fill)
{
    shape_mda<double>(sizes, dimension_count, comment, fill);
}

template <typename T>
void EqData::set_mda_element(const int* indices, int index_count, T value)
{
    // The arguments are checked before the type, so a bad index list is reported first for a value
    // of another type too.
    if (index_count <= 0)
        throw Error(tovik::cat("Invalid number of dimensions: ", index_count));
    if (indices == nullptr)
        throw Error("Null pointer to dimension array");
    DataValue& u = block_->data.u;
    // The value is converted to the element type of the array, so a double set in an MDA_FLOAT is
    // stored as float. An index outside the shape raises std::out_of_range, whereas the other
    // failures here raise Error.
    const auto store = [&](auto* p) {
        if (p == nullptr)
            throw std::out_of_range("Invalid indexing in multi-dimensional float array");
        *p = detail::convert<std::remove_pointer_t<decltype(p)>>(value);
    };
    switch (type()) {
    case DATA_MDA_FLOAT: store(get_pos(indices, index_count, &u.mda_float)); return;
    case DATA_MDA_DOUBLE: store(get_posd(indices, index_count, &u.mda_double)); return;
    // Spectra and flat arrays can be read by get() with one index but cannot be written this way.
    default:
        throw Error(tovik::cat("set() for multi-dimensional arrays cannot operate on data type ",
                               type_string(type())));
    }
}

void EqData::set(const int* indices, int index_count, float value)
{
    set_mda_element(indices, index_count, value);
}

void EqData::set(const int* indices, int index_count, double value)
{
    set_mda_element(indices, index_count, value);
}

int EqData::get(int* indices, int index_count, float* value) const noexcept
{
    // A result of 0 leaves *value unchanged, so the result has to be checked before the value is
    // used.
    return get_element(*this, indices, index_count, value);
}

int EqData::get(int* indices, int index_count, double* value) const noexcept
{
    return get_element(*this, indices, index_count, value);
}

int EqData::get_dims(int* sizes, int* dimension_count, char* comment, int comment_size) const noexcept
{
    // Returns 1 in every case; a type without dimensions is told by a count of 0 and not by the
    // result.
    const DataValue& u = block_->data.u;
    const auto dims = [&](int d) {
        if (dimension_count != nullptr)
            *dimension_count = d;
    };
    const auto size = [&](int k, int s) {
        if (sizes != nullptr)
            sizes[k] = s;
    };
    // The size is tested as a signed number before the cast, as a negative one would become a huge
    // std::size_t. Without a stored comment the caller's buffer is left alone.
    const auto text = [&](const BoundedArray<char>& c) {
        if (comment_size > 0 && c.val != nullptr)
            copy_comment_out(comment, static_cast<std::size_t>(comment_size), c);
    };
    const auto mda = [&](const auto& m) {
        dims(m.dimension_count);
        // The count is reported as stored, but the loop is held to the record's array, so an odd
        // count cannot read past the dimensions. The caller needs room for up to
        // mda_max_dimensions sizes.
        const int n = std::clamp(m.dimension_count, 0, mda_max_dimensions);
        for (int k = 0; k < n; ++k)
            size(k, m.dimensions[k]);
        text(m.comment);
    };

    switch (type()) {
    case DATA_SPECTRUM:
        dims(1);
        size(0, count_as_int(u.d_spectrum.data.len));
        text(u.d_spectrum.comment);
        break;
    case DATA_GSPECTRUM:
        dims(1);
        size(0, count_as_int(u.d_gspectrum.data.len));
        text(u.d_gspectrum.comment);
        break;
    case DATA_A_FLOAT: case DATA_A_TDS: case DATA_A_XY: case DATA_A_INT: case DATA_A_DOUBLE:
    case DATA_A_BOOL: case DATA_A_SHORT: case DATA_A_LONG: case DATA_A_USHORT: case DATA_A_UINT:
    case DATA_A_ULONG:
        dims(1);
        size(0, array_length());
        break;
    case DATA_MDA_FLOAT: mda(u.mda_float); break;
    case DATA_MDA_DOUBLE: mda(u.mda_double); break;
    case DATA_A_BYTE: {
        if (sizes == nullptr)
            break;
        const A_BYTE& b = u.a_byte;
        switch (b.options) {
        // The options decide how width is divided: width 1920 gives 640, height and 3 for option
        // 0, plain 1920 for options 1 and 3, and 960 and height for option 4.
        case 0: dims(3); size(0, b.width / 3); size(1, b.height); size(2, 3); break;
        case 1: case 3: dims(1); size(0, b.width); break;
        case 2: dims(2); size(0, b.width); size(1, b.height); break;
        case 4: dims(2); size(0, b.width / 2); size(1, b.height); break;
        default: break;
        }
        break;
    }
    default:
        dims(0);
        break;
    }
    return 1;
}

}  // namespace varim
