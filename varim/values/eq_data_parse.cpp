// Filling an EqData from text input according to its current data type.

#include "varim/values/eq_data.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace varim {

namespace {

// Element 0 of A_USTR (A_XYZS) on its own: the record, then its text area.
constexpr std::uint64_t ustr_single_room = sizeof(USTR) + string_area_length;  // 120
constexpr std::uint64_t xyzs_single_room = sizeof(XYZS) + location_area_length;  // 96
// The full room of those arrays: all records, then one text area each.
constexpr std::uint64_t ustr_records = 8000 * sizeof(USTR);
constexpr std::uint64_t ustr_full_room = 8000 * (sizeof(USTR) + string_area_length);
constexpr std::uint64_t xyzs_records = 1000 * sizeof(XYZS);
constexpr std::uint64_t xyzs_full_room = 1000 * (sizeof(XYZS) + location_area_length);

constexpr std::size_t string_max_chars = string_area_length - 1;      // 79
constexpr std::size_t location_max_chars = location_area_length - 1;  // 63
constexpr std::size_t text_max_chars = text_max_length - 1;           // 0x7FFFFF

bool is_space(char c) noexcept
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool is_digit(char c) noexcept
{
    return c >= '0' && c <= '9';
}

const char* skip_blanks_and_tabs(const char* p) noexcept
{
    while (*p == ' ' || *p == '\t')
        ++p;
    return p;
}

// Readers of one number at p, as the formatted-input conversions read it
// (leading white space skipped). On success the number is stored, p moves
// past it and the result is true; otherwise nothing changes. They only
// look as far as the number reaches, so reading many numbers from one long
// text stays linear.
template <typename R, typename Convert>
bool read_number(const char*& p, R& out, Convert convert)
{
    char* end = nullptr;
    const auto v = convert(p, &end);
    if (end == nullptr || end == p)
        return false;
    out = static_cast<R>(v);
    p = end;
    return true;
}

// "%i" into an int: decimal, 0x-hexadecimal or 0-octal, with a sign.
bool read_i(const char*& p, int& out)
{
    return read_number(p, out, [](const char* s, char** e) { return std::strtol(s, e, 0); });
}

// "%u" into an unsigned int (a minus sign wraps, as the conversion does).
bool read_u(const char*& p, unsigned int& out)
{
    return read_number(p, out, [](const char* s, char** e) { return std::strtoul(s, e, 10); });
}

bool read_lli(const char*& p, long long& out)
{
    return read_number(p, out, [](const char* s, char** e) { return std::strtoll(s, e, 0); });
}

bool read_llu(const char*& p, unsigned long long& out)
{
    return read_number(p, out, [](const char* s, char** e) { return std::strtoull(s, e, 10); });
}

bool read_ld(const char*& p, std::int64_t& out)
{
    return read_number(p, out, [](const char* s, char** e) { return std::strtol(s, e, 10); });
}

bool read_g(const char*& p, float& out)
{
    return read_number(p, out, [](const char* s, char** e) { return std::strtof(s, e); });
}

bool read_lg(const char*& p, double& out)
{
    return read_number(p, out, [](const char* s, char** e) { return std::strtod(s, e); });
}

// Numbers separated by white space into elements 0, 1, ... of a plain
// array, through the element setter (which throws past the array's room).
// Reading stops at the first token that is no number; the rest of a token
// after its number is ignored. 1 when at least one element was stored.
template <typename T, typename Read>
int fill_elements(EqData& value, const char* p, Read read)
{
    int k = 0;
    for (;;) {
        while (is_space(*p))
            ++p;
        if (*p == '\0')
            break;
        T number{};
        if (!read(p, number))
            break;
        value.set(number, k);
        ++k;
        while (*p != '\0' && !is_space(*p))
            ++p;
    }
    return k > 0 ? 1 : 0;
}

}  // namespace

int EqData::set_from_string(const char* text)
{
    const char* p = text == nullptr ? "" : text;

    // A text that lies in this value's own buffer is copied first: storing
    // the value may replace or overwrite that buffer.
    std::string kept;
    if (in_buffer(p, 1)) {
        const auto room = static_cast<std::size_t>(capacity_ - static_cast<std::uint64_t>(p - buffer_));
        kept.assign(p, ::strnlen(p, room));
        p = kept.c_str();
    }

    DataValue& u = block_->data.u;
    switch (type()) {
    case DATA_NULL: return 1;
    case DATA_INT: return read_i(p, u.d_int) ? 1 : 0;
    case DATA_FLOAT: return read_g(p, u.d_float) ? 1 : 0;
    case DATA_DOUBLE: return read_lg(p, u.d_double) ? 1 : 0;
    case DATA_UINT: return read_u(p, u.d_uint) ? 1 : 0;
    case DATA_LONG: {
        long long v = 0;
        if (!read_lli(p, v))
            return 0;
        u.d_long = v;
        return 1;
    }
    case DATA_ULONG: {
        unsigned long long v = 0;
        if (!read_llu(p, v))
            return 0;
        u.d_ulong = v;
        return 1;
    }
    case DATA_SHORT: {
        int v = 0;
        if (!read_i(p, v))
            return 0;
        u.d_short = static_cast<std::int16_t>(v);
        return 1;
    }
    case DATA_USHORT: {
        unsigned int v = 0;
        if (!read_u(p, v))
            return 0;
        u.d_ushort = static_cast<std::uint16_t>(v);
        return 1;
    }
    case DATA_BOOL: {
        int v = 0;
        if (!read_i(p, v))
            return 0;
        u.d_bool = v != 0 ? 1 : 0;
        return 1;
    }
    // Records: the members are stored as they are read, so a text read in
    // part changes the members before the mismatch.
    case DATA_XY: {
        XY& r = u.d_xy;
        return read_g(p, r.x) && read_g(p, r.y) ? 1 : 0;
    }
    case DATA_IIII: {
        IIII& r = u.d_iiii;
        return read_i(p, r.int1) && read_i(p, r.int2) && read_i(p, r.int3) && read_i(p, r.int4) ? 1 : 0;
    }
    case DATA_IFFF: {
        IFFF& r = u.d_ifff;
        return read_i(p, r.int1) && read_g(p, r.float1) && read_g(p, r.float2) && read_g(p, r.float3) ? 1 : 0;
    }
    case DATA_TTII: {
        TTII& r = u.d_ttii;
        return read_ld(p, r.time1) && read_ld(p, r.time2) && read_i(p, r.int1) && read_i(p, r.int2) ? 1 : 0;
    }
    case DATA_STRING: {
        p = skip_blanks_and_tabs(p);
        set(tovik::string_view(p, ::strnlen(p, string_max_chars)));
        return 1;
    }
    case DATA_TEXT: {
        // set() keeps a TEXT value TEXT, also for a short text.
        p = skip_blanks_and_tabs(p);
        set(tovik::string_view(p, ::strnlen(p, text_max_chars)));
        return 1;
    }
    case DATA_A_FLOAT: return fill_elements<float>(*this, p, read_g);
    case DATA_A_DOUBLE: return fill_elements<double>(*this, p, read_lg);
    case DATA_A_INT:
    case DATA_A_BOOL:  // the element setter stores 1 for a non-zero number
        return fill_elements<int>(*this, p, read_i);
    case DATA_A_UINT: return fill_elements<unsigned int>(*this, p, read_u);
    case DATA_A_LONG: return fill_elements<long long>(*this, p, read_lli);
    case DATA_A_ULONG: return fill_elements<unsigned long long>(*this, p, read_llu);
    case DATA_A_SHORT:
        return fill_elements<short>(*this, p, [](const char*& s, short& out) {
            int v = 0;
            if (!read_i(s, v))
                return false;
            out = static_cast<short>(v);
            return true;
        });
    case DATA_A_USHORT:
        return fill_elements<unsigned short>(*this, p, [](const char*& s, unsigned short& out) {
            unsigned int v = 0;
            if (!read_u(s, v))
                return false;
            out = static_cast<unsigned short>(v);
            return true;
        });
    case DATA_A_USTR: {
        // Element 0 alone. In a buffer with the array's full room its text
        // takes the text area of record 0, so that setting further records
        // later cannot overwrite it; otherwise it sits behind the record.
        char* storage = alloc_space(ustr_single_room);
        char* area = storage + (capacity_ >= ustr_full_room ? ustr_records : sizeof(USTR));
        area[0] = '\0';
        u.a_ustr = {1, reinterpret_cast<USTR*>(storage)};
        USTR& e = u.a_ustr.val[0];
        e = USTR{0, 0.0f, 0.0f, 0, {1, area}};
        const auto store = [&](const char* s) {
            const std::size_t n = ::strnlen(s, string_max_chars);
            std::memcpy(area, s, n);
            area[n] = '\0';
            e.string.len = static_cast<std::uint32_t>(n + 1);
        };

        while (*p == ' ')
            ++p;
        if (!is_digit(*p)) {
            // A bare text.
            store(p);
            return 1;
        }

        int int1 = 0;
        float float1 = 0.0f;
        float float2 = 0.0f;
        long time = 0;
        char ignored[string_area_length];
        char quote = 0;
        char string[string_area_length];
        // The form that get_string writes (time text in quotes, seconds,
        // text), with a quoted or a bare text; then seconds right after
        // the numbers, with a quoted or a bare text.
        bool matched =
            std::sscanf(p, "%i%g%g \"%79[^\"]%c%ld \"%79[^\"]", &int1, &float1, &float2, ignored, &quote, &time,
                        string) == 7 ||
            std::sscanf(p, "%i%g%g \"%79[^\"]%c%ld%79[^\n]", &int1, &float1, &float2, ignored, &quote, &time,
                        string) == 7 ||
            std::sscanf(p, "%i%g%g%ld \"%79[^\"]", &int1, &float1, &float2, &time, string) == 5;
        if (!matched) {
            // The last form decides which numbers a failed text leaves.
            int1 = 0;
            float1 = float2 = 0.0f;
            time = 0;
            matched = std::sscanf(p, "%i%g%g%ld%79[^\n]", &int1, &float1, &float2, &time, string) == 5;
        }
        e.int1 = int1;
        e.float1 = float1;
        e.float2 = float2;
        e.time = time;
        if (!matched)
            return 0;
        store(skip_blanks_and_tabs(string));
        return 1;
    }
    case DATA_A_XYZS: {
        char* storage = alloc_space(xyzs_single_room);
        char* area = storage + (capacity_ >= xyzs_full_room ? xyzs_records : sizeof(XYZS));
        area[0] = '\0';
        u.a_xyzs = {1, reinterpret_cast<XYZS*>(storage)};
        XYZS& e = u.a_xyzs.val[0];
        e = XYZS{0, 0.0f, 0.0f, 0.0f, {1, area}};
        const auto store = [&](const char* s) {
            const std::size_t n = ::strnlen(s, location_max_chars);
            std::memcpy(area, s, n);
            area[n] = '\0';
            e.location.len = static_cast<std::uint32_t>(n + 1);
        };

        while (*p == ' ')
            ++p;
        if (!is_digit(*p))
            return 1;  // all zeros, empty location

        int status = 0;
        float x = 0.0f;
        float y = 0.0f;
        float z = 0.0f;
        char location[string_area_length];
        bool matched = std::sscanf(p, "%i%g%g%g \"%79[^\"]", &status, &x, &y, &z, location) == 5;
        if (!matched) {
            status = 0;
            x = y = z = 0.0f;
            matched = std::sscanf(p, "%i%g%g%g%79[^\n]", &status, &x, &y, &z, location) == 5;
        }
        e.status = status;
        e.x = x;
        e.y = y;
        e.z = z;
        if (!matched) {
            store("  ");
            return 0;
        }
        store(location);
        return 1;
    }
    default:
        // Nothing to read into; arrays that can be emptied are.
        length(0);
        return 0;
    }
}

}  // namespace varim
