// EqData::get_structure: every data type as a Structure of named, typed
// fields, in one fixed layout per type that the message-queue protocol, the
// text form and the Python module share, and that EqData::set(Structure,
// type) reads back. The viewing form points into the value (large arrays
// and texts are not copied, so that a value is serialised straight from
// its own memory); the owning form copies.

#include <algorithm>
#include <cstdint>
#include <string>
#include <type_traits>

#include "tovik/string_utils.h"
#include "varim/structured/deserializer.h"
#include "varim/structured/field.h"
#include "varim/structured/structure.h"
#include "varim/structured/ts_layout.h"
#include "varim/values/eq_data.h"
#include "varim/values/eq_data_bounds.h"
#include "varim/values/eq_errors.h"
#include "varim/values/utils.h"

namespace varim {

namespace {

using detail::from_seconds;

// Element counts are cut to the array's room (eq_data_bounds.h): a count
// beyond it is possible only in a damaged lent block.
template <typename T>
std::uint32_t count_of(const BoundedArray<T>& a, std::uint32_t max) noexcept
{
    // A null array counts as empty whatever its stored length says, so spans and loops built on
    // the count never touch the pointer. With a length of 5000 and a max of 1000 the result is
    // 1000.
    return a.val == nullptr ? 0 : std::min(a.len, max);
}

// The result refers to the stored characters, so it lives no longer than the value itself unless
// make_owning turns it into a string.
tovik::string_view text_view(const BoundedArray<char>& text) noexcept
{
    return safe_string_view(text.val, text.len);
}

// A one-element field; an empty name is the text of T's element type.
template <typename T>
void add_scalar_to_structure(Structure& s, T value, tovik::string_view name = {})
{
    // An int added without a name becomes a field called "int32". The name is built in a local
    // string that is gone on return, so this relies on the field keeping its own copy of the name.
    if (name.empty()) {
        const std::string type_name = to_string(Field::type_id_of<T>());
        s.emplace_back(tovik::string_view(type_name), value);
        return;
    }
    s.emplace_back(name, value);
}

// A field viewing the elements; an empty name is "array".
template <typename T>
void add_span_to_structure(Structure& s, tovik::span<const T> elements, tovik::string_view name = {})
{
    // Only the pointer and the length go into the field, so the elements must stay in place as
    // long as the viewing structure is used.
    s.emplace_back(name.empty() ? tovik::string_view("array") : name,
                   Field::Span<T>(elements.data(), elements.size()));
}

// The limit max counts elements, not bytes. An empty name ends up as "array", because it is passed
// on to add_span_to_structure.
template <typename T>
void add_array_span(Structure& s, const BoundedArray<T>& a, std::uint32_t max, tovik::string_view name = {})
{
    using E = std::remove_cv_t<T>;
    // The field's element types are the fixed-width ones of the format.
    using F = std::conditional_t<std::is_same_v<E, long>, long long,
                                 std::conditional_t<std::is_same_v<E, unsigned long>, unsigned long long, E>>;
    // The elements are reinterpreted below, not converted one by one. Where long has 4 bytes,
    // reading it as long long would join two elements into one, so such a build is refused here.
    static_assert(sizeof(F) == sizeof(E));
    // A null array gives a null pointer with length 0, which is a valid empty span.
    add_span_to_structure<F>(s, tovik::span<const F>(reinterpret_cast<const F*>(a.val), count_of(a, max)), name);
}

void add_text(Structure& s, tovik::string_view name, tovik::string_view text)
{
    // Passing a string_view, not a std::string, stores a view of the text. The owning form
    // therefore depends on the make_owning call at the end of get_structure.
    s.emplace_back(name, text);
}

// Groups a few separate members of a record into one field. The values are copied into a vector,
// so this field owns its numbers in the viewing form as well.
template <typename T>
void add_vector(Structure& s, tovik::string_view name, std::initializer_list<T> elements)
{
    s.emplace_back(name, Field::Vector<T>(elements));
}

// Column of member `member` of n records; a time member (seconds) becomes
// a time stamp.
template <typename T, typename M, typename R>
Field::Vector<T> vector_from_array_of_struct_members(const R* first, std::uint32_t n, M R::*member)
{
    // The column owns its elements in both forms, because members of consecutive records do not
    // lie next to each other and no span could cover them. Only the characters of a text column
    // remain views.
    Field::Vector<T> column;
    // With n equal to 0 the loop does not run and first is not read, so a null array is allowed as
    // long as its count came from count_of.
    column.resize(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        // The target type T picks the conversion, not the member's type: a member holding seconds
        // is a plain number and becomes a time only because the caller asks for Timestamp.
        if constexpr (std::is_same_v<T, Timestamp>)
            column[i] = from_seconds(first[i].*member);
        else if constexpr (std::is_same_v<T, tovik::string_view>)
            column[i] = text_view(first[i].*member);
        else
            column[i] = static_cast<T>(first[i].*member);
    }
    return column;
}

// The caller names T alone; the member type M and the record type R are deduced from the last
// argument.
template <typename T, typename M, typename R>
void add_column(Structure& s, tovik::string_view name, const R* first, std::uint32_t n, M R::*member)
{
    s.emplace_back(name, vector_from_array_of_struct_members<T>(first, n, member));
}

// The image header becomes a structure nested in the first field, so its entries are reached
// through "header", as in s["header"]["width"].
void add_image(Structure& s, const IMAGE& image)
{
    const IMH& h = image.header;
    Structure header;
    // Exactly the number of fields added below; adjust it when a header field is added or removed.
    header.reserve(25);
    header.emplace_back("width", h.width);
    header.emplace_back("height", h.height);
    header.emplace_back("aoi_width", h.aoi_width);
    header.emplace_back("aoi_height", h.aoi_height);
    header.emplace_back("x_start", h.x_start);
    header.emplace_back("y_start", h.y_start);
    header.emplace_back("bpp", h.bpp);
    header.emplace_back("ebitpp", h.ebitpp);
    header.emplace_back("hbin", h.hbin);
    header.emplace_back("vbin", h.vbin);
    header.emplace_back("source_format", h.source_format);
    header.emplace_back("image_format", h.image_format);
    header.emplace_back("frame", h.frame);
    header.emplace_back("event", h.event);
    header.emplace_back("scale_x", h.scale_x);
    header.emplace_back("scale_y", h.scale_y);
    header.emplace_back("image_rotation", h.image_rotation);
    header.emplace_back("fspare2", h.fspare2);
    header.emplace_back("fspare3", h.fspare3);
    header.emplace_back("fspare4", h.fspare4);
    header.emplace_back("image_flags", h.image_flags);
    header.emplace_back("ispare2", h.ispare2);
    header.emplace_back("ispare3", h.ispare3);
    header.emplace_back("ispare4", h.ispare4);
    header.emplace_back("length", h.length);

    // Seconds and microseconds (a signed 32-bit number) as one count;
    // computed without overflow for any stored words.
    const std::uint64_t us = static_cast<std::uint64_t>(image.time) * 1000000u +
                             static_cast<std::uint64_t>(static_cast<std::int64_t>(
                                 static_cast<std::int32_t>(image.microseconds)));

    s.reserve(5);
    s.emplace_back("header", std::move(header));
    // The unsigned sum wraps to the right signed result. With time 10 and microseconds -1 the
    // second term is 2^64 - 1, and 10000000 plus that wraps to 9999999.
    s.emplace_back("timestamp", Timestamp::from_microseconds(static_cast<std::int64_t>(us)));
    s.emplace_back("status", image.status);
    add_text(s, "comment", text_view(image.comment));
    // The limit is a number of bytes here, as the pixel data is one block of raw bytes whatever
    // the pixel format is.
    add_array_span(s, image.data, bytes_max_length, "image");
}

void add_gspectrum(Structure& s, const GSPECTRUM& g)
{
    s.reserve(13);
    add_text(s, "comment", text_view(g.comment));
    s.emplace_back("id", g.id);
    s.emplace_back("timestamp", from_seconds(g.time));
    s.emplace_back("x_start", g.x_start);
    s.emplace_back("x_step", g.x_step);
    s.emplace_back("status", g.status);
    s.emplace_back("groups", g.groups);
    s.emplace_back("group_size", g.group_size);
    s.emplace_back("group_inc", g.group_inc);
    s.emplace_back("stat_mask", g.stat_mask);
    // These two arrays have no stored length, so their full fixed size is written each time,
    // including entries that hold no meaningful number. Both are viewed in place.
    add_span_to_structure<float>(s, tovik::span<const float>(g.statistics, detail::statistics_count), "statistics");
    add_span_to_structure<int>(s, tovik::span<const int>(g.timing_param, detail::timing_count), "timing_param");
    // Without a name the spectrum data is called "array", the same as in DATA_SPECTRUM.
    add_array_span(s, g.data, spectrum_max_length);
}

// One body serves the float and the double form; the element type of the data field follows from
// mda.data.
template <typename M>
void add_mda(Structure& s, const M& mda)
{
    // This check must come first, since the count is used below as the end of a pointer range: a
    // negative one would put the end before the start, and a large one would run past the
    // dimensions array.
    if (mda.dimension_count < 1 || mda.dimension_count > mda_max_dimensions)
        throw Error(tovik::cat("Serialization: Invalid number of dimensions (", mda.dimension_count, ")"));
    s.reserve(3);
    add_text(s, "comment", text_view(mda.comment));
    // Only the dimensions in use are written, and they are copied in both forms. The data itself
    // is viewed.
    s.emplace_back("dimensions", Field::Vector<int>(mda.dimensions, mda.dimensions + mda.dimension_count));
    add_array_span(s, mda.data, mda_max_length, "data");
}

void add_byte_array(Structure& s, const A_BYTE& b)
{
    // The exact product, and no negative dimension: a 32-bit product would
    // let dimensions that wrap around pass for a small array.
    const std::uint32_t n = count_of(b.data, bytes_max_length);
    // For example 65536 * 65536 is 4294967296 here, but 0 in 32 bits, which would match an empty
    // array.
    const std::int64_t product = std::int64_t{b.width} * b.height;
    // The signs are tested separately because two negative dimensions give a positive product: -2
    // * -3 is 6 and would match six bytes.
    if (b.width < 0 || b.height < 0 || product != n)
        throw Error(tovik::cat({"Serialization: Array length does not match product of x and y dimensions (",
                                b.data.val == nullptr ? 0u : b.data.len, " != ", b.width, " * ", b.height, ")"}));
    s.reserve(6);
    s.emplace_back("width", b.width);
    s.emplace_back("height", b.height);
    s.emplace_back("x_offset", b.x_offset);
    s.emplace_back("y_offset", b.y_offset);
    s.emplace_back("options", b.options);
    add_array_span(s, b.data, bytes_max_length);
}

// The bools are stored as 32-bit words, while the field needs elements of type bool. They are
// therefore converted into a vector, and no span into the value is possible.
void add_bool_array(Structure& s, const BoundedArray<std::int32_t>& a)
{
    const std::uint32_t n = count_of(a, max_a_bool);
    Field::Vector<bool> v;
    v.resize(n);
    // Every word other than 0 counts as true, so 2 and -1 both become true.
    for (std::uint32_t i = 0; i < n; ++i)
        v[i] = a.val[i] != 0;
    s.emplace_back("array", std::move(v));
}

// Splits "key:value" texts into two parallel columns of equal length, in which element i of both
// comes from entry i. The columns are vectors of views into the stored texts.
void add_keyval(Structure& s, const BoundedArray<KEYVAL>& kv)
{
    const std::uint32_t n = count_of(kv, max_ts_ustr);
    // The two references taken next refer to vectors inside s. Room for both fields is made first,
    // because growing s at the second append could move the first field and leave keys dangling.
    s.reserve(2);
    Field::Vector<tovik::string_view>& keys = detail::append_vector<tovik::string_view>(s, "keys", n);
    Field::Vector<tovik::string_view>& values = detail::append_vector<tovik::string_view>(s, "values", n);
    for (std::uint32_t i = 0; i < n; ++i) {
        // The length is cut to keyval_length before the text is searched, so a damaged length
        // cannot lead the search far past the entry.
        const tovik::string_view text = safe_string_view(kv.val[i].text.val, std::min(kv.val[i].text.len, keyval_length));
        // Only the first colon separates, so "a:b:c" gives the key "a" and the value "b:c". Blanks
        // around the colon are kept.
        const std::size_t colon = text.find(':');
        if (colon == tovik::string_view::npos) {
            // Without a colon the whole text is the key, and the value keeps the element that
            // append_vector created, so the columns stay aligned.
            keys[i] = text;
        } else {
            keys[i] = text.substr(0, colon);
            // For "a:" the start equals the length of the text, which gives an empty value.
            values[i] = text.substr(colon + 1);
        }
    }
}

// The block holds a structure already in the serialized format, so it is decoded by the reader and
// not built field by field. Errors of the reader reach the caller of get_structure.
Structure stored_structure(const BoundedArray<unsigned char>& block, Owning owning)
{
    if (block.val == nullptr)
        throw Error("Null pointer for user-defined structure");
    // The reader views a block that does not start at a multiple of 8 in a
    // copy that ends with it; such a block is read in the owning form, so
    // that no field refers to memory that is gone.
    if (reinterpret_cast<std::uintptr_t>(block.val) % 8 != 0)
        owning = Owning::yes;
    // The reader takes a span of char, hence the cast. For an aligned block in the viewing form,
    // the fields of the result point straight into the block.
    Deserializer reader(tovik::span<char>(reinterpret_cast<char*>(block.val), block.len));
    return reader.read(owning, Type<Structure>{});
}

[[noreturn]] void throw_no_layout(int type)
{
    throw Error(tovik::cat("Cannot convert data type ", type, " into a structure"));
}

}  // namespace

// In the viewing form the result must not outlive this value, nor be used after the value changes.
// Small groups and columns are copied in either form, while texts and plain arrays are copied only
// for Owning::yes. Field names and their order are part of the layout, so changing them here
// changes what the other side reads.
Structure EqData::get_structure(Owning owning) const
{
    const DataValue& u = block_->data.u;
    const int code = type();
    Structure s;
    switch (code) {
    // A null value gives a structure without fields and is not an error.
    case DATA_NULL: break;
    // The scalar cases pass no name, so each field is called after its element type.
    case DATA_INT: add_scalar_to_structure(s, get_value<int>()); break;
    case DATA_FLOAT: add_scalar_to_structure(s, get_value<float>()); break;
    case DATA_BOOL: add_scalar_to_structure(s, get_value<bool>()); break;
    case DATA_DOUBLE: add_scalar_to_structure(s, get_value<double>()); break;
    case DATA_SHORT: add_scalar_to_structure(s, get_value<short>()); break;
    case DATA_LONG: add_scalar_to_structure(s, get_value<long long>()); break;
    case DATA_USHORT: add_scalar_to_structure(s, get_value<unsigned short>()); break;
    case DATA_UINT: add_scalar_to_structure(s, get_value<unsigned int>()); break;
    case DATA_ULONG: add_scalar_to_structure(s, get_value<unsigned long long>()); break;
    // The three text types share one stored form and differ only in the field name.
    case DATA_STRING: add_text(s, "string", get_string_view()); break;
    case DATA_TEXT: add_text(s, "text", get_string_view()); break;
    case DATA_XML: add_text(s, "xml", get_string_view()); break;
    case DATA_TDS:
        s.reserve(3);
        s.emplace_back("timestamp", from_seconds(u.d_tds.time));
        s.emplace_back("data", u.d_tds.data);
        s.emplace_back("status", static_cast<unsigned char>(u.d_tds.status));
        break;
    case DATA_XY:
        s.reserve(2);
        s.emplace_back("x", u.d_xy.x);
        s.emplace_back("y", u.d_xy.y);
        break;
    case DATA_IIII: {
        const IIII& r = u.d_iiii;
        add_vector<int>(s, "integers", {r.int1, r.int2, r.int3, r.int4});
        break;
    }
    case DATA_IFFF: {
        const IFFF& r = u.d_ifff;
        s.reserve(2);
        s.emplace_back("integer", r.int1);
        add_vector<float>(s, "floats", {r.float1, r.float2, r.float3});
        break;
    }
    case DATA_USTR: {
        // The text belongs to the local r and is moved into the field; a view of r would dangle
        // after this case.
        UniversalString r = get_universal_string();
        s.reserve(4);
        s.emplace_back("integer", r.int1);
        add_vector<float>(s, "floats", {r.float1, r.float2});
        s.emplace_back("timestamp", r.time);
        s.emplace_back("string", std::move(r.string));
        break;
    }
    case DATA_TTII: {
        const TTII& r = u.d_ttii;
        s.reserve(2);
        add_vector<Timestamp>(s, "timestamps", {from_seconds(r.time1), from_seconds(r.time2)});
        add_vector<int>(s, "integers", {r.int1, r.int2});
        break;
    }
    case DATA_SPECTRUM: {
        const SPECTRUM& r = u.d_spectrum;
        s.reserve(6);
        add_text(s, "comment", text_view(r.comment));
        s.emplace_back("timestamp", from_seconds(r.time));
        s.emplace_back("x_start", r.x_start);
        s.emplace_back("x_step", r.x_step);
        s.emplace_back("status", r.status);
        add_array_span(s, r.data, spectrum_max_length);
        break;
    }
    case DATA_XYZS: {
        const XYZS& r = u.d_xyzs;
        s.reserve(3);
        // The three coordinates share one field, in the order its name gives, whereas DATA_A_XYZS
        // writes a column for each.
        add_vector<float>(s, "x/y/z", {r.x, r.y, r.z});
        s.emplace_back("status", r.status);
        add_text(s, "location", text_view(r.location));
        break;
    }
    case DATA_IMAGE: add_image(s, u.d_image); break;
    case DATA_GSPECTRUM: add_gspectrum(s, u.d_gspectrum); break;
    case DATA_MDA_FLOAT: add_mda(s, u.mda_float); break;
    case DATA_MDA_DOUBLE: add_mda(s, u.mda_double); break;
    // Each plain array becomes a single span called "array". The limit has to match the element
    // type, as it is the only bound on the stored length.
    case DATA_A_FLOAT: add_array_span(s, u.a_float, max_a_32); break;
    case DATA_A_INT: add_array_span(s, u.a_int, max_a_32); break;
    case DATA_A_DOUBLE: add_array_span(s, u.a_double, max_a_double); break;
    case DATA_A_SHORT: add_array_span(s, u.a_short, max_a_32); break;
    case DATA_A_LONG: add_array_span(s, u.a_long, max_a_32); break;
    case DATA_A_USHORT: add_array_span(s, u.a_ushort, max_a_32); break;
    case DATA_A_UINT: add_array_span(s, u.a_uint, max_a_32); break;
    case DATA_A_ULONG: add_array_span(s, u.a_ulong, max_a_32); break;
    case DATA_A_BOOL: add_bool_array(s, u.a_bool); break;
    case DATA_A_BYTE: add_byte_array(s, u.a_byte); break;
    case DATA_A_TDS: {
        const TDS* r = u.a_tds.val;
        // The count is taken once and used for all columns, so they have equal lengths and index i
        // refers to the same record in each.
        const std::uint32_t n = count_of(u.a_tds, max_a_tds);
        s.reserve(3);
        add_column<Timestamp>(s, "timestamps", r, n, &TDS::time);
        add_column<float>(s, "data", r, n, &TDS::data);
        add_column<unsigned char>(s, "status", r, n, &TDS::status);
        break;
    }
    case DATA_A_XY: {
        const XY* r = u.a_xy.val;
        const std::uint32_t n = count_of(u.a_xy, max_a_xy);
        s.reserve(2);
        add_column<float>(s, "x", r, n, &XY::x);
        add_column<float>(s, "y", r, n, &XY::y);
        break;
    }
    // The two floats of a record get separate columns, unlike DATA_USTR, which joins them in one
    // "floats" field.
    case DATA_A_USTR: {
        const USTR* r = u.a_ustr.val;
        const std::uint32_t n = count_of(u.a_ustr, max_a_ustr);
        s.reserve(5);
        add_column<int>(s, "integers", r, n, &USTR::int1);
        add_column<float>(s, "floats1", r, n, &USTR::float1);
        add_column<float>(s, "floats2", r, n, &USTR::float2);
        add_column<Timestamp>(s, "timestamps", r, n, &USTR::time);
        add_column<tovik::string_view>(s, "strings", r, n, &USTR::string);
        break;
    }
    case DATA_A_XYZS: {
        const XYZS* r = u.a_xyzs.val;
        const std::uint32_t n = count_of(u.a_xyzs, max_a_xyzs);
        s.reserve(5);
        add_column<float>(s, "x", r, n, &XYZS::x);
        add_column<float>(s, "y", r, n, &XYZS::y);
        add_column<float>(s, "z", r, n, &XYZS::z);
        add_column<int>(s, "status", r, n, &XYZS::status);
        add_column<tovik::string_view>(s, "locations", r, n, &XYZS::location);
        break;
    }
    // The time members are asked for as unsigned int and so stay plain numbers of seconds; only
    // columns requested as Timestamp are converted.
    case DATA_A_THUMBNAIL: {
        const THUMBNAIL* r = u.a_thumbnail.val;
        const std::uint32_t n = count_of(u.a_thumbnail, max_a_thumbnail);
        s.reserve(8);
        add_column<double>(s, "average", r, n, &THUMBNAIL::average);
        add_column<double>(s, "deviation", r, n, &THUMBNAIL::deviation);
        add_column<unsigned int>(s, "count", r, n, &THUMBNAIL::count);
        add_column<unsigned int>(s, "time_sec_0", r, n, &THUMBNAIL::time_sec_0);
        add_column<unsigned int>(s, "time_sec_min", r, n, &THUMBNAIL::time_sec_min);
        add_column<unsigned int>(s, "time_sec_max", r, n, &THUMBNAIL::time_sec_max);
        add_column<double>(s, "data_min", r, n, &THUMBNAIL::data_min);
        add_column<double>(s, "data_max", r, n, &THUMBNAIL::data_max);
        break;
    }
    case DATA_KEYVAL: add_keyval(s, u.keyval); break;
    // Returns directly, so the still empty s is dropped and the make_owning step at the end is
    // skipped.
    case DATA_STRUCTURE:
        // Read in the requested form already.
        return stored_structure(u.d_structure, owning);
    default:
        // Codes without a case above are offered to add_ts_columns, which answers false when it
        // has no layout for the code either.
        if (!detail::add_ts_columns(s, code, u))
            throw_no_layout(code);
        break;
    }
    // Has to follow the last field added, since it converts just the fields present at that
    // moment.
    if (owning == Owning::yes)
        s.make_owning();
    return s;
}

// ------------------------------------------------------------------------
// get_span_from_eqdata

template <typename T>
tovik::span<T> get_span_from_eqdata(EqData& data)
{
    // The getter is chosen by T, and a value it has no elements for leaves this pointer null.
    void* elements = nullptr;
    // The floating-point types are tested before the sizes. Otherwise float and double would fall
    // into the 4-byte and 8-byte integer branches.
    if constexpr (std::is_same_v<T, float>) {
        elements = data.get_float_array();
    } else if constexpr (std::is_same_v<T, double>) {
        elements = data.get_double_array();
    } else if constexpr (sizeof(T) == 1) {
        // Branches by size do not tell signed from unsigned: an A_INT element of -1 read through a
        // span of unsigned int appears as 4294967295.
        elements = data.get_char_array();
    } else if constexpr (sizeof(T) == 2) {
        elements = data.get_short_array();
    } else if constexpr (sizeof(T) == 4) {
        // get_int_array also hands out A_SHORT and A_LONG, which are not
        // 32-bit elements.
        if (data.type() == DATA_A_INT || data.type() == DATA_A_BOOL || data.type() == DATA_A_UINT)
            elements = data.get_int_array();
    } else if constexpr (sizeof(T) == 8) {
        // Serves long long, and long where it has 8 bytes; a 4-byte long takes the branch above.
        elements = data.get_long_array();
    }
    // An empty span therefore means either that the value holds no elements of this kind or that
    // its array is empty.
    if (elements == nullptr)
        return {};
    // A negative length is turned into 0, because the cast to an unsigned size would make -1 a
    // huge count.
    const int n = data.length();
    return tovik::span<T>(static_cast<T*>(elements), n < 0 ? 0 : static_cast<std::size_t>(n));
}

// The template is defined in a source file, so callers elsewhere can link only against the types
// listed here. The types long and long long are both listed, as they are distinct even where they
// have the same width.
template tovik::span<char> get_span_from_eqdata<char>(EqData&);
template tovik::span<signed char> get_span_from_eqdata<signed char>(EqData&);
template tovik::span<unsigned char> get_span_from_eqdata<unsigned char>(EqData&);
template tovik::span<short> get_span_from_eqdata<short>(EqData&);
template tovik::span<unsigned short> get_span_from_eqdata<unsigned short>(EqData&);
template tovik::span<int> get_span_from_eqdata<int>(EqData&);
template tovik::span<unsigned int> get_span_from_eqdata<unsigned int>(EqData&);
template tovik::span<long> get_span_from_eqdata<long>(EqData&);
template tovik::span<unsigned long> get_span_from_eqdata<unsigned long>(EqData&);
template tovik::span<long long> get_span_from_eqdata<long long>(EqData&);
template tovik::span<unsigned long long> get_span_from_eqdata<unsigned long long>(EqData&);
template tovik::span<float> get_span_from_eqdata<float>(EqData&);
template tovik::span<double> get_span_from_eqdata<double>(EqData&);

}  // namespace varim
