// EqData::set(Structure, type): a value of the given data type from a
// structure of the layout that EqData::get_structure writes. The structure
// usually views a message that a peer sent, so fields are taken by position
// and exact element type, every count is checked, and all checks come
// before the value changes; every element is copied once into the value,
// unless the value keeps the message and reads a number array in place.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include "tovik/string_utils.h"
#include "varim/structured/field.h"
#include "varim/structured/serializer.h"
#include "varim/structured/structure.h"
#include "varim/structured/ts_layout.h"
#include "varim/values/eq_data.h"
#include "varim/values/eq_data_bounds.h"
#include "varim/values/eq_errors.h"

namespace varim {

namespace {

using detail::seconds_of;
using detail::statistics_count;
using detail::timing_count;
using detail::verify_num_fields;

// Element limit that set_mda applies to float and double arrays alike, before the value changes;
// at 8 bytes an element, doubles reach at most 4 MiB.
constexpr std::uint32_t max_mda_elements = 524288;

bool is_text(const Field& field)
{
    const Field::TypeId type = field.get_type_id();
    return type == Field::TypeId::string || type == Field::TypeId::string_view;
}

// Copies the first element even when the field views it, because several callers hand c_str() to
// setters and a viewed text need not end in a zero.
std::string text_of(const Field& field)
{
    return field.as<std::string>(0);
}

// The elements of a field of exactly `expected` elements of T; `message`
// and the count found make the refusal's text.
template <typename T>
tovik::span<const T> exactly(const Field& field, std::size_t expected, tovik::string_view message,
                             tovik::string_view suffix = {})
{
    // The count is checked here so that callers can index the span with constants, such as f[0] to
    // f[2], without a further range check.
    const tovik::span<const T> elements = field.span<T>();
    if (elements.size() != expected)
        throw Error(tovik::cat({"Deserialization: ", message, elements.size(), suffix}));
    return elements;
}

// Refuses an empty field as well as one with two or more elements, so a surplus is reported and
// not ignored. The result refers to the element itself and lasts no longer than the memory the
// field holds or views.
template <typename T>
const T& get_single_element_field(const Structure& s, unsigned index)
{
    const Field& field = s[index];
    if (field.size() != 1)
        throw Error(tovik::cat({"Deserialization: Field '", field.get_name(), "' has ", field.size(),
                                " elements, expected 1"}));
    return field.front<T>();
}

template <typename T>
void set_eq_data_scalar_from_structure(EqData& value, const Structure& s)
{
    verify_num_fields(s, 1);
    const tovik::span<const T> elements = s[0].span<T>();
    if (elements.size() != 1)
        throw Error(tovik::cat("Deserialization: Field has ", elements.size(), " elements, expected 1"));
    value.set(elements[0]);
}

// Takes the span first, which settles the element type, then sets the value's type, and then
// either adopts the elements in place or copies them.
template <typename T>
void set_eq_data_array_from_structure(EqData& value, const Structure& s, int type)
{
    verify_num_fields(s, 1);
    const tovik::span<const T> elements = s[0].span<T>();
    // From here on the value's old contents may be gone, so the span must not view them;
    // EqData::set sees to that by copying such a structure beforehand.
    value.set_type(type);
    // Elements of a received message the value keeps are read where they
    // arrived: a large array costs no copy.
    if (value.view_kept_elements(elements.data(), elements.size(), sizeof(T)))
        return;
    // The count is cut to the type's room; elements beyond it are dropped.
    value.length(static_cast<int>(std::min<std::size_t>(elements.size(), std::numeric_limits<int>::max())));
    // The length is read back because the call above may have cut it: with 12 elements and room
    // for 10, length() returns 10 and only 10 are copied.
    const std::size_t n = std::min<std::size_t>(elements.size(), static_cast<std::size_t>(value.length()));
    // An empty span may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (n == 0)
        return;
    // The block keeps each bool as a 32-bit integer, so the elements are widened one by one; a
    // byte copy would pack several of them into one integer.
    if constexpr (std::is_same_v<T, bool>) {
        std::int32_t* to = value.data_block()->data.u.a_bool.val;
        for (std::size_t i = 0; i < n; ++i)
            to[i] = elements[i] ? 1 : 0;
    } else {
        void* to = get_span_from_eqdata<T>(value).data();
        std::memcpy(to, elements.data(), n * sizeof(T));
    }
}

// Serves both text types, which differ here only in the code given to set_type. Element count and
// element type are tested in that order, before the type changes.
void set_eq_data_string_from_structure(EqData& value, const Structure& s, int type)
{
    verify_num_fields(s, 1);
    const Field& field = s[0];
    if (field.size() != 1)
        throw Error(tovik::cat({"Deserialization: Field '", field.get_name(), "' has ", field.size(),
                                " elements, expected 1"}));
    if (!is_text(field))
        throw Error(tovik::cat({"Deserialization: Field '", field.get_name(), "' should contain a string, but has type ",
                                to_string(field.get_type_id())}));
    const tovik::string_view text = field.as<tovik::string_view>(0);
    value.set_type(type);
    value.set(text);
}

// Each member has a field of its own and is read into a local first, so a wrong element type in
// the last field is found before the store. The timestamp is reduced to seconds, the form TDS is
// given.
void set_tds(EqData& value, const Structure& s)
{
    verify_num_fields(s, 3);
    const Timestamp time = s[0].front<Timestamp>();
    const float data = s[1].front<float>();
    const unsigned char status = s[2].front<unsigned char>();
    value.set(TDS{seconds_of(time), data, status});
}

void set_xy(EqData& value, const Structure& s)
{
    verify_num_fields(s, 2);
    const float x = s[0].front<float>();
    const float y = s[1].front<float>();
    value.set(XY{x, y});
}

void set_iiii(EqData& value, const Structure& s)
{
    verify_num_fields(s, 1);
    const auto i = exactly<int>(s[0], 4, "Expected 4 integers for IIII, but found ");
    value.set(IIII{i[0], i[1], i[2], i[3]});
}

void set_ifff(EqData& value, const Structure& s)
{
    verify_num_fields(s, 2);
    const auto i = exactly<int>(s[0], 1, "Expected 1 integer for IFFF, but found ");
    const auto f = exactly<float>(s[1], 3, "Expected 3 floats for IFFF, but found ");
    value.set(IFFF{i[0], f[0], f[1], f[2]});
}

void set_ustr(EqData& value, const Structure& s)
{
    verify_num_fields(s, 4);
    const auto i = exactly<int>(s[0], 1, "Expected 1 integer for USTR, but found ");
    const auto f = exactly<float>(s[1], 2, "Expected 2 floats for USTR, but found ");
    const auto t = exactly<Timestamp>(s[2], 1, "Expected 1 timestamp for USTR, but found ");
    // The text is counted by hand because exactly would insist on one element type, and a text may
    // be owned or viewed. After this test element 0, which text_of reads, exists.
    if (s[3].size() != 1)
        throw Error(tovik::cat({"Deserialization: Expected 1 string for USTR, but found ", s[3].size(),
                                " entries in fourth field"}));
    std::string text = text_of(s[3]);
    value.set(UniversalString{i[0], f[0], f[1], t[0], std::move(text)});
}

void set_ttii(EqData& value, const Structure& s)
{
    verify_num_fields(s, 2);
    const auto t = exactly<Timestamp>(s[0], 2, "Expected 2 timestamps for TTII, but found ");
    const auto i = exactly<int>(s[1], 2, "Expected 2 integers for TTII, but found ");
    value.set(TTII{seconds_of(t[0]), seconds_of(t[1]), i[0], i[1]});
}

// Saturates at the largest int: a plain cast would turn 3000000000 into a negative count, while
// this gives 2147483647.
int count_as_int(std::size_t n)
{
    return static_cast<int>(std::min<std::size_t>(n, std::numeric_limits<int>::max()));
}

void set_spectrum(EqData& value, const Structure& s)
{
    verify_num_fields(s, 6);
    const tovik::span<const float> data = s[5].span<float>();
    const std::string comment = text_of(s[0]);
    const Timestamp time = s[1].front<Timestamp>();
    const float x_start = s[2].front<float>();
    const float x_step = s[3].front<float>();
    const unsigned int status = s[4].front<unsigned int>();
    value.set(comment.c_str(), static_cast<long>(seconds_of(time)), x_start, x_step, status, data.data(),
              count_as_int(data.size()));
}

void set_image_from_structure(EqData& value, const Structure& s)
{
    verify_num_fields(s, 5);
    const Field& h = s[0];
    // A header with more than 25 entries is accepted, and the surplus is not looked at; a shorter
    // one would be indexed past its end below.
    if (h.size() < 25)
        throw Error(tovik::cat("Expected at least 25 entries in image header, but found ", h.size()));
    const auto i32 = [&h](unsigned i) { return h[i].front<std::int32_t>(); };
    const auto u32 = [&h](unsigned i) { return h[i].front<std::uint32_t>(); };
    const auto f32 = [&h](unsigned i) { return h[i].front<float>(); };
    // The position decides the element type: entries 12 and 13 have to be unsigned, 14 to 19
    // floats, and the remaining ones signed integers.
    IMH header{i32(0),  i32(1),  i32(2),  i32(3),  i32(4),  i32(5),  i32(6),  i32(7),  i32(8),
               i32(9),  i32(10), i32(11), u32(12), u32(13), f32(14), f32(15), f32(16), f32(17),
               f32(18), f32(19), i32(20), i32(21), i32(22), i32(23), i32(24)};
    const Timestamp time = s[1].front<Timestamp>();
    const int status = s[2].front<int>();
    const std::string comment = text_of(s[3]);
    const tovik::span<const unsigned char> pixels = s[4].span<unsigned char>();

    // Every field has been read by now, so a wrong layout is refused while the old value is still
    // whole. Time and status from the structure are applied after the image is in place, followed
    // by the comment.
    value.set_image(pixels.data(), count_as_int(pixels.size()), &header, PreserveTimestampAndEventId::yes);
    value.set_image_timestamp_and_status(time, status);
    value.set_image_comm(comment.c_str());
}

void set_gspectrum(EqData& value, const Structure& s)
{
    verify_num_fields(s, 13);
    const std::string comment = text_of(s[0]);
    const unsigned int id = s[1].front<unsigned int>();
    const Timestamp time = s[2].front<Timestamp>();
    const float x_start = s[3].front<float>();
    const float x_step = s[4].front<float>();
    const unsigned int status = s[5].front<unsigned int>();
    const int groups = s[6].front<int>();
    const int group_size = s[7].front<int>();
    const float group_inc = s[8].front<float>();
    const unsigned int stat_mask = s[9].front<unsigned int>();
    const tovik::span<const float> statistics = s[10].span<float>();
    const tovik::span<const int> timing = s[11].span<int>();
    const tovik::span<const float> data = s[12].span<float>();
    // Shorter fields would be read past their end; longer ones are used for
    // their first entries.
    if (statistics.size() < statistics_count)
        throw Error(tovik::cat({"Deserialization: Expected ", statistics_count,
                                " entries in GSPECTRUM statistics field, but found ", statistics.size()}));
    if (timing.size() < timing_count)
        throw Error(tovik::cat({"Deserialization: Expected ", timing_count,
                                " entries in GSPECTRUM timing_param field, but found ", timing.size()}));

    value.set(id, groups, group_size, group_inc, comment.c_str(), static_cast<long>(seconds_of(time)), x_start,
              x_step, status, data.data(), count_as_int(data.size()));
    // The mask and the two tables are not arguments of the call above and must follow it, since
    // that call makes the block hold a GSPECTRUM. The earlier size tests keep both copies inside
    // their source fields.
    GSPECTRUM& g = value.data_block()->data.u.d_gspectrum;
    g.stat_mask = stat_mask;
    std::copy_n(statistics.data(), statistics_count, g.statistics);
    std::copy_n(timing.data(), timing_count, g.timing_param);
}

void set_structure(EqData& value, const Structure& s)
{
    value.set_type(DATA_STRUCTURE);
    const std::size_t n = get_serialized_size(s, 0);
    if (n > std::numeric_limits<std::uint32_t>::max())
        throw Error(tovik::cat("Deserialization: Structure too large (", n, " bytes)"));
    char* buffer = value.alloc_space(n);
    Serializer<SpanStorage> writer(tovik::span<char>(buffer, n));
    writer.write(s);
    // The stored pointer refers to the buffer obtained from the value, so it is not a separate
    // allocation and stays valid only as long as that buffer.
    value.data_block()->data.u.d_structure = {static_cast<std::uint32_t>(n), reinterpret_cast<unsigned char*>(buffer)};
}

// ---- arrays of records ------------------------------------------------

void set_a_tds(EqData& value, const Structure& s)
{
    // Records arrive as columns: record i is made of entry i of each field, which is why the three
    // lengths must agree before anything is stored.
    verify_num_fields(s, 3);
    const auto times = s[0].span<Timestamp>();
    const auto data = s[1].span<float>();
    const auto status = s[2].span<unsigned char>();
    const std::size_t n = times.size();
    if (data.size() != n || status.size() != n)
        throw Error(tovik::cat({"Deserialization: TDS array length mismatch (", n, " timestamps, ", data.size(),
                                " data entries, ", status.size(), " status entries"}));
    // Checked ahead of the loop because records are stored one at a time; a limit met halfway
    // would leave a partly replaced array.
    if (n > max_a_tds)
        throw Error(tovik::cat({"Deserialization: TDS array too large (", n, " > ", max_a_tds, ")"}));
    for (std::size_t i = 0; i < n; ++i)
        value.set(TDS{seconds_of(times[i]), data[i], status[i]}, static_cast<int>(i));
}

// Same column scheme as set_a_tds: x = {1, 2} and y = {3, 4} become the points (1, 3) and (2, 4).
void set_a_xy(EqData& value, const Structure& s)
{
    verify_num_fields(s, 2);
    const auto x = s[0].span<float>();
    const auto y = s[1].span<float>();
    const std::size_t n = x.size();
    if (y.size() != n)
        throw Error(tovik::cat({"Deserialization: XY array length mismatch (", n, " x values, ", y.size(),
                                " y values)"}));
    if (n > max_a_xy)
        throw Error(tovik::cat({"Deserialization: XY array too large (", n, " > ", max_a_xy, ")"}));
    for (std::size_t i = 0; i < n; ++i)
        value.set(XY{x[i], y[i]}, static_cast<int>(i));
}

// The text column's element type is checked (as the column's elements are
// taken) before the first store, so that a refused structure leaves the
// value unchanged.
template <typename R>
void check_text_column(const Field& field)
{
    // The elements of a field share one type, so looking at element 0 settles it for the whole
    // column. An empty column has no element 0 and nothing to refuse.
    if (field.size() != 0)
        (void)field.as<R>(0);
}

void set_a_ustr(EqData& value, const Structure& s)
{
    verify_num_fields(s, 5);
    const auto integers = s[0].span<int>();
    const auto floats1 = s[1].span<float>();
    const auto floats2 = s[2].span<float>();
    const auto times = s[3].span<Timestamp>();
    const Field& strings = s[4];
    const std::size_t n = strings.size();
    if (integers.size() != n || floats1.size() != n || floats2.size() != n || times.size() != n)
        throw Error(tovik::cat({"Deserialization: USTR array length mismatch (", integers.size(), " integer values, ",
                                floats1.size(), " float1 values, ", floats2.size(), " float2 values, ", times.size(),
                                " timestamps, ", n, " strings)"}));
    if (n > max_a_ustr)
        throw Error(tovik::cat({"Deserialization: USTR array too large (", n, " > ", max_a_ustr, ")"}));
    check_text_column<tovik::string_view>(strings);
    for (std::size_t i = 0; i < n; ++i) {
        const tovik::string_view text = strings.as<tovik::string_view>(static_cast<unsigned>(i));
        // The text is passed with its count and without a terminating zero.
        const USTR record{integers[i], floats1[i], floats2[i], seconds_of(times[i]),
                          {static_cast<std::uint32_t>(text.size()), const_cast<char*>(text.data())}};
        value.set(record, static_cast<int>(i));
    }
}

void set_a_xyzs(EqData& value, const Structure& s)
{
    verify_num_fields(s, 5);
    const auto x = s[0].span<float>();
    const auto y = s[1].span<float>();
    const auto z = s[2].span<float>();
    const auto status = s[3].span<int>();
    const Field& locations = s[4];
    const std::size_t n = locations.size();
    if (x.size() != n || y.size() != n || z.size() != n || status.size() != n)
        throw Error(tovik::cat({"Deserialization: XYZS array length mismatch (", x.size(), " x values, ", y.size(),
                                " y values, ", z.size(), " z values, ", status.size(), " status values, ", n,
                                " location names)"}));
    if (n > max_a_xyzs)
        throw Error(tovik::cat({"Deserialization: XYZS array too large (", n, " > ", max_a_xyzs, ")"}));
    // Uses the type the loop below asks for, so that its reads do not fail on the element type
    // after a record was stored.
    check_text_column<std::string>(locations);
    for (std::size_t i = 0; i < n; ++i) {
        // set_xyzs is given a zero-terminated string, so each name is copied first, unlike the
        // counted view that set_a_ustr passes.
        const std::string location = locations.as<std::string>(static_cast<unsigned>(i));
        value.set_xyzs(status[i], x[i], y[i], z[i], location.c_str(), static_cast<int>(i));
    }
}

void set_a_thumbnail(EqData& value, const Structure& s)
{
    verify_num_fields(s, 8);
    const auto average = s[0].span<double>();
    const auto deviation = s[1].span<double>();
    const auto count = s[2].span<unsigned int>();
    const auto sec_0 = s[3].span<unsigned int>();
    const auto sec_min = s[4].span<unsigned int>();
    const auto sec_max = s[5].span<unsigned int>();
    const auto data_min = s[6].span<double>();
    const auto data_max = s[7].span<double>();
    const std::size_t n = average.size();
    // Fewer than the array's room of 10000: the message format carries at
    // most 1000 thumbnails, though a value of more is written in full.
    constexpr std::size_t max_read = 1000;
    if (n > max_read)
        throw Error(tovik::cat({"Deserialization: Thumbnail array too large (", n, " > ", max_read, ")"}));
    if (deviation.size() != n || count.size() != n || sec_0.size() != n || sec_min.size() != n ||
        sec_max.size() != n || data_min.size() != n || data_max.size() != n)
        throw Error(tovik::cat({"Deserialization: Thumbnail array length mismatch (", n, "x average, ",
                                deviation.size(), "x deviation, ", count.size(), "x count, ", sec_0.size(),
                                "x time_sec_0, ", sec_min.size(), "x time_sec_min, ", sec_max.size(),
                                "x time_sec_max, ", data_min.size(), "x data_min, ", data_max.size(),
                                "x data_max)"}));
    // The members go in by position, so the order of the fields has to match the order of
    // THUMBNAIL's members.
    for (std::size_t i = 0; i < n; ++i)
        value.set_thumbnail(THUMBNAIL{average[i], deviation[i], count[i], sec_0[i], sec_min[i], sec_max[i],
                                      data_min[i], data_max[i]},
                            static_cast<int>(i));
}

// ---- byte arrays, multi-dimensional arrays, key lists -------------------

void set_a_byte(EqData& value, const Structure& s)
{
    verify_num_fields(s, 6);
    const int width = get_single_element_field<int>(s, 0);
    const int height = get_single_element_field<int>(s, 1);
    const int x_offset = get_single_element_field<int>(s, 2);
    const int y_offset = get_single_element_field<int>(s, 3);
    const int options = get_single_element_field<int>(s, 4);
    const tovik::span<const unsigned char> bytes = s[5].span<unsigned char>();
    const std::size_t n = bytes.size();
    // The exact product, and no negative dimension: a 32-bit product would
    // let dimensions that wrap around (65537 * 65537) pass for a small array.
    const std::int64_t product = std::int64_t{width} * height;
    // The sign test stands by itself because two negative dimensions give a positive product: -2 *
    // -3 would match six bytes. As for wrapping, 65537 * 65537 is 4295098369, and its low 32 bits
    // are 131073.
    if (width < 0 || height < 0 || static_cast<std::uint64_t>(product) != n)
        throw Error(tovik::cat({"Deserialization: Byte array length mismatch (", width, " * ", height, " != ", n,
                                ")"}));
    if (n > bytes_max_length)
        throw Error(tovik::cat({"Deserialization: Byte array too large (", n, " > ", bytes_max_length, ")"}));
    // The byte count is not passed on; the call has only width and height to tell it how much to
    // read, which is why their product had to equal the count.
    value.set_byte(width, height, x_offset, y_offset, options, bytes.data());
}

template <typename T>
void set_mda(EqData& value, const Structure& s)
{
    verify_num_fields(s, 3);
    const std::string comment = text_of(s[0]);
    const tovik::span<const int> dimensions = s[1].span<int>();
    const tovik::span<const T> data = s[2].span<T>();
    const std::size_t m = data.size();
    const std::size_t d = dimensions.size();
    if (m > max_mda_elements)
        throw Error(tovik::cat({"Deserialization: Multi-dimensional array too large (", m, " > ", max_mda_elements,
                                ")"}));
    if (d < 1 || d > static_cast<std::size_t>(mda_max_dimensions))
        throw Error(tovik::cat("Deserialization: Invalid number of dimensions in MDA: ", d));
    if (std::any_of(dimensions.begin(), dimensions.end(), [](int size) { return size < 1; }))
        throw Error("Deserialization: Invalid dimension in multi-dimensional array");
    // The exact product: sizes whose 32-bit product wraps around must not
    // pass. Every size is at least 1, so the product only grows and can
    // stop once it passes the element count.
    std::uint64_t product = 1;
    // For sizes 2, 3 and 4 with 24 elements the product runs 2, 6, 24 and matches. It cannot
    // overflow: before a step it is at most 524288 (2^19), and a size is below 2^31, so the result
    // stays below 2^50.
    for (const int size : dimensions) {
        product *= static_cast<std::uint64_t>(size);
        if (product > m)
            break;
    }
    // Empty data is refused here too, because sizes of at least 1 give a product of at least 1.
    if (product != m)
        throw Error(tovik::cat("Deserialization: Mismatch between array size (", m, ") and dimensions"));

    // The fill value leaves no trace in the result: there are exactly as many elements as the
    // dimensions describe, and the copy below overwrites them all.
    constexpr T no_fill = std::numeric_limits<T>::max();
    if constexpr (std::is_same_v<T, float>)
        value.set_dims(dimensions.data(), static_cast<int>(d), comment.c_str(), no_fill);
    else
        value.set_dimsd(dimensions.data(), static_cast<int>(d), comment.c_str(), no_fill);
    if (m != 0)
        std::memcpy(get_span_from_eqdata<T>(value).data(), data.data(), m * sizeof(T));
}

// Turns two text columns into single texts of the form key:value. It writes the block itself
// instead of going through a setter, so the limit, the equal lengths and the text types all have
// to be established beforehand.
void set_keyval(EqData& value, const Structure& s)
{
    verify_num_fields(s, 2);
    const Field& keys = s[0];
    const Field& values = s[1];
    const std::size_t n = keys.size();
    if (values.size() != n)
        throw Error(tovik::cat({"Deserialization: KEYVAL fields have different lengths (", n, " keys, ",
                                values.size(), " values)"}));
    if (n > max_ts_ustr)
        throw Error(tovik::cat({"Deserialization: KEYVAL array too large (", n, " > ", max_ts_ustr, ")"}));
    // An empty list returns before set_type, so the value keeps its old type and contents.
    if (n == 0)
        return;
    check_text_column<std::string>(keys);
    check_text_column<std::string>(values);

    // The entries are appended in the order received. Storing them through
    // set_val would apply its key matching, under which an entry whose key
    // begins with an earlier key ("abc" after "ab") replaces that entry.
    value.set_type(DATA_KEYVAL);
    BoundedArray<KEYVAL>& kv = value.data_block()->data.u.keyval;
    for (std::size_t i = 0; i < n; ++i) {
        const tovik::string_view key = keys.as<tovik::string_view>(static_cast<unsigned>(i));
        const tovik::string_view val = values.as<tovik::string_view>(static_cast<unsigned>(i));
        // "key:value" with its zero within an entry's bound; the value is
        // cut first, then (only for keys of 999 characters and more) the key.
        const std::size_t room = keyval_length - 1;
        // With key "ab" and value "xyz" the three lengths are 2, 1 and 3, so length is 6, seven
        // bytes are allocated and the stored count is 7, zero included.
        const std::size_t key_length = std::min(key.size(), room);
        // A key that fills the room leaves no place for the colon. In that case the colon counts
        // 0, and the subtraction below ends at 0 and does not wrap.
        const std::size_t colon = key_length < room ? 1 : 0;
        const std::size_t value_length = std::min(val.size(), room - key_length - colon);
        const std::size_t length = key_length + colon + value_length;
        // The pointer is handed to the entry below, one array for each entry, which is why
        // has_element_allocations lists DATA_KEYVAL.
        char* text = new char[length + 1];
        // A key or value may be empty with a null pointer, so zero-length copies are skipped.
        if (key_length != 0)
            std::memcpy(text, key.data(), key_length);
        if (colon != 0)
            text[key_length] = ':';
        if (value_length != 0)
            std::memcpy(text + key_length + colon, val.data(), value_length);
        text[length] = '\0';
        kv.val[i].text = {static_cast<std::uint32_t>(length + 1), text};
        // Raised once per entry and after its text is set, so that if a later allocation throws,
        // len counts just the entries filled so far.
        kv.len = static_cast<std::uint32_t>(i + 1);
    }
}

[[noreturn]] void throw_no_reader(int type)
{
    throw Error(tovik::cat({"Cannot parse data type ", type, " from structured data"}));
}

// ---- structures that view the value they are set into ------------------

template <typename A>
inline constexpr bool is_span = false;
template <typename T>
inline constexpr bool is_span<Field::Span<T>> = true;

// Whether `viewed(data, bytes)` holds for any memory that a field of `s`
// views (spans and viewed texts, also in nested structures). Owning
// elements and valueless fields view nothing.
template <typename F>
bool any_view(const Structure& s, const F& viewed)
{
    for (const Field& field : s) {
        if (field.get_value().valueless_by_exception())
            continue;
        // The branch is chosen at compile time for each alternative: nested structures recurse,
        // viewed texts are tested one by one because each may lie elsewhere, and a span is tested
        // as one block.
        const bool hit = tovik::visit(
            [&](const auto& a) {
                using A = std::decay_t<decltype(a)>;
                if constexpr (std::is_same_v<A, StructureHolder>) {
                    return any_view(a.get(), viewed);
                } else if constexpr (std::is_same_v<A, Field::Vector<tovik::string_view>>) {
                    return std::any_of(a.begin(), a.end(),
                                       [&](tovik::string_view t) { return viewed(t.data(), t.size()); });
                } else if constexpr (is_span<A>) {
                    return viewed(a.data(), a.size() * sizeof(*a.data()));
                } else {
                    return false;
                }
            },
            field.get_value());
        // One hit is enough, since the caller then copies the whole structure.
        if (hit)
            return true;
    }
    return false;
}

// Tests the half-open ranges from p and from area by the distance between their starts. Integers
// are compared because the language leaves the order of pointers into unrelated objects open, and
// subtracting the smaller address cannot wrap as computing an end address might. With area at 104
// and size 50, 8 bytes at 100 overlap (4 < 8), while bytes at 154 do not (50 < 50 is false).
bool overlaps(const void* p, std::size_t n, const void* area, std::size_t size) noexcept
{
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    const auto b = reinterpret_cast<std::uintptr_t>(area);
    return a < b ? b - a < n : a - b < size;
}

// Types whose elements own separate allocations (texts, float arrays).
bool has_element_allocations(int type) noexcept
{
    // A type whose elements get allocations of their own has to be listed: otherwise EqData::set
    // would test only the buffer and the block, and a structure viewing such an element could be
    // read after the element was freed.
    switch (type) {
    case DATA_A_TS_STRING: case DATA_A_TS_USTR: case DATA_A_TS_XML: case DATA_A_TS_XYZS:
    case DATA_A_TS_SPECTRUM: case DATA_A_TS_GSPECTRUM: case DATA_KEYVAL:
        return true;
    default:
        return false;
    }
}

// Maps the type code to its reader. For plain numbers the template argument fixes the element type
// the field has to hold, so an int field is refused for DATA_SHORT. The array and text readers
// also get the code, because they pass it to set_type.
void set_from_structure(EqData& value, const Structure& s, int code)
{
    switch (code) {
    case DATA_NULL:
        verify_num_fields(s, 0);
        value.init();
        return;
    case DATA_INT: set_eq_data_scalar_from_structure<int>(value, s); return;
    case DATA_FLOAT: set_eq_data_scalar_from_structure<float>(value, s); return;
    case DATA_BOOL: set_eq_data_scalar_from_structure<bool>(value, s); return;
    case DATA_DOUBLE: set_eq_data_scalar_from_structure<double>(value, s); return;
    case DATA_SHORT: set_eq_data_scalar_from_structure<short>(value, s); return;
    case DATA_LONG: set_eq_data_scalar_from_structure<long long>(value, s); return;
    case DATA_USHORT: set_eq_data_scalar_from_structure<unsigned short>(value, s); return;
    case DATA_UINT: set_eq_data_scalar_from_structure<unsigned int>(value, s); return;
    case DATA_ULONG: set_eq_data_scalar_from_structure<unsigned long long>(value, s); return;
    case DATA_STRING:
    case DATA_TEXT: set_eq_data_string_from_structure(value, s, code); return;
    case DATA_TDS: set_tds(value, s); return;
    case DATA_XY: set_xy(value, s); return;
    case DATA_IIII: set_iiii(value, s); return;
    case DATA_IFFF: set_ifff(value, s); return;
    case DATA_USTR: set_ustr(value, s); return;
    case DATA_TTII: set_ttii(value, s); return;
    case DATA_SPECTRUM: set_spectrum(value, s); return;
    case DATA_XML:
        verify_num_fields(s, 1);
        value.set_xml(text_of(s[0]));
        return;
    case DATA_XYZS:
        verify_num_fields(s, 3);
        throw Error("DATA_XYZS cannot be imported into EqData (no setter)");
    case DATA_IMAGE: set_image_from_structure(value, s); return;
    case DATA_GSPECTRUM: set_gspectrum(value, s); return;
    case DATA_STRUCTURE: set_structure(value, s); return;
    case DATA_A_FLOAT: set_eq_data_array_from_structure<float>(value, s, code); return;
    case DATA_A_INT: set_eq_data_array_from_structure<int>(value, s, code); return;
    case DATA_A_DOUBLE: set_eq_data_array_from_structure<double>(value, s, code); return;
    case DATA_A_BOOL: set_eq_data_array_from_structure<bool>(value, s, code); return;
    case DATA_A_SHORT: set_eq_data_array_from_structure<short>(value, s, code); return;
    case DATA_A_LONG: set_eq_data_array_from_structure<long long>(value, s, code); return;
    case DATA_A_USHORT: set_eq_data_array_from_structure<unsigned short>(value, s, code); return;
    case DATA_A_UINT: set_eq_data_array_from_structure<unsigned int>(value, s, code); return;
    case DATA_A_ULONG: set_eq_data_array_from_structure<unsigned long long>(value, s, code); return;
    case DATA_A_TDS: set_a_tds(value, s); return;
    case DATA_A_XY: set_a_xy(value, s); return;
    case DATA_A_USTR: set_a_ustr(value, s); return;
    case DATA_A_XYZS: set_a_xyzs(value, s); return;
    case DATA_A_THUMBNAIL: set_a_thumbnail(value, s); return;
    case DATA_A_BYTE: set_a_byte(value, s); return;
    case DATA_MDA_FLOAT: set_mda<float>(value, s); return;
    case DATA_MDA_DOUBLE: set_mda<double>(value, s); return;
    case DATA_KEYVAL: set_keyval(value, s); return;
    default:
        // Codes without a case above get one more chance here; false means that this reader does
        // not know the code either.
        if (!detail::set_ts_array_from_structure(value, s, code))
            throw_no_reader(code);
        return;
    }
}

}  // namespace

void EqData::set(const Structure& s, VarimDataTypeId type)
{
    // A structure may view this very value (get_structure(Owning::no) of
    // it): what it views is copied before the value changes, since the
    // readers free, resize and overwrite that memory as they go. Beyond the
    // buffer and the block, a value's memory lies in element allocations or
    // in a lent block; any viewing field then counts as a view of it.
    const bool memory_elsewhere =
        block_ != owned_block_.get() || buffer_not_owned_ || has_element_allocations(this->type());
    // Empty views never count, whatever their pointer. The buffer is tested over its full
    // capacity, since a reader may free or rewrite it as a whole.
    const auto own = [&](const void* p, std::size_t n) {
        return n != 0 && (memory_elsewhere || overlaps(p, n, buffer_, capacity_) ||
                          overlaps(p, n, block_, sizeof(EqDataBlock)));
    };
    if (any_view(s, own)) {
        Structure copy(s);
        // This has to run before the readers do, because until then the copied fields may still
        // view the value's memory.
        copy.make_owning();
        set_from_structure(*this, copy, type);
        return;
    }
    // The usual route: nothing the structure views belongs to the value, so the readers can take
    // elements straight from where they lie.
    set_from_structure(*this, s, type);
}

}  // namespace varim
