/*
 * Works on raw value buffers whose element type is known only from a format code; base() of that
 * code selects the typed path. Conversion wraps the source in a temporary DTYPE and hands it to
 * the runtime's typed readers, while dumps take one element's text at a time from
 * dataValueToString, join them into lines and send these to the console. Array records are
 * addressed by index or wrapped in a DTYPE of their own. Callers supply the buffers and must size
 * them for the format and count, as only the dump text is bounded here.
 */
#include "kosp/runtime/value_utils.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "kosp/runtime/completion_codes.h"
#include "kosp/runtime/console_output.h"
#include "kosp/runtime/convert.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/string_convert.h"
#include "kosp/runtime/timestamps.h"
#include "kosp/runtime/value_detail.h"
#include "kosp/runtime/value_text.h"

namespace {

using namespace kosp::value;
namespace cc = kosp::cc;

// Adds the data time-stamp offset, as whole seconds, to the current time before the local split.
// False when the time cannot be split; both callers then use all-zero parts.
bool nowParts(struct tm* parts)
{
    const time_t now = time(nullptr) + static_cast<time_t>(GetDataTimeStampOffset());
    return localtime_r(&now, parts) != nullptr;
}

} // namespace

char* _strdate(char* out)
{
    struct tm t {};
    if (out == nullptr) return out;
    // With zeroed parts the text is "01/00/00", since tm_mon counts months from 0 and gets 1
    // added.
    if (!nowParts(&t)) t = {};
    // The remainder by 100 keeps each field at two digits, so the text always fills 8 characters
    // plus the terminator: a tm_year of 125 gives "25". out must hold 9 characters.
    std::snprintf(out, 9, "%02u/%02u/%02u", static_cast<unsigned>(t.tm_mon + 1) % 100u,
                  static_cast<unsigned>(t.tm_mday) % 100u, static_cast<unsigned>(t.tm_year) % 100u);
    return out;
}

char* _strtime(char* out)
{
    struct tm t {};
    if (out == nullptr) return out;
    if (!nowParts(&t)) t = {};
    std::snprintf(out, 9, "%02u:%02u:%02u", static_cast<unsigned>(t.tm_hour) % 100u,
                  static_cast<unsigned>(t.tm_min) % 100u, static_cast<unsigned>(t.tm_sec) % 100u);
    return out;
}

// ---- Comparison and conversion ---------------------------------------------

int datacmp(const void* a, const void* b, int count, int format, double tolerance)
{
    // Two null pointers count as equal, one null as different.
    if (a == nullptr || b == nullptr) return a == b ? 0 : 1;
    if (count < 1) return 0;
    const size_t size = static_cast<size_t>(GetFormatSize(format));
    // Identical bytes settle the result for each format, including those without a numeric
    // comparison below, and make identical NaNs equal.
    if (std::memcmp(a, b, static_cast<size_t>(count) * size) == 0) return 0;
    if (tolerance == 0) return 1;
    const auto* x = bytes(a);
    const auto* y = bytes(b);
    // The argument only carries the element type T; its value is unused. Elements are compared as
    // doubles: 1.0 and 1.05 pass a tolerance of 0.1.
    auto differ = [&](auto zero) {
        using T = decltype(zero);
        for (int i = 0; i < count; ++i) {
            const double u = static_cast<double>(load<T>(x + static_cast<size_t>(i) * sizeof(T)));
            const double v = static_cast<double>(load<T>(y + static_cast<size_t>(i) * sizeof(T)));
            // Written as a negated "<=" so that a NaN difference, for which each comparison is
            // false, counts as different.
            if (!(std::fabs(u - v) <= tolerance)) return 1;
        }
        return 0;
    };
    switch (base(format)) {
    case FMT_DOUBLE: return differ(double{});
    case FMT_INT16: return differ(int16_t{});
    case FMT_BYTE: return differ(uint8_t{});
    case FMT_INT32: return differ(int32_t{});
    case FMT_FLOAT: return differ(float{});
    case FMT_INT64: return differ(int64_t{});
    case FMT_UINT64: return differ(uint64_t{});
    case FMT_UINT16: return differ(uint16_t{});
    case FMT_UINT32: return differ(uint32_t{});
    default: return 1;
    }
}

int reformat(void* destination, int destinationFormat, const void* source, int sourceFormat, int count)
{
    if (base(destinationFormat) == base(sourceFormat)) return cc::success;
    // The descriptor only borrows the source for the call; nothing is copied into it or freed.
    DTYPE s{};
    s.elementCount = count;
    s.format = static_cast<int16_t>(sourceFormat);
    s.data = const_cast<void*>(source);
    const int df = base(destinationFormat);
    switch (df) {
    case FMT_DOUBLE: return _GetValuesAsDouble(&s, static_cast<double*>(destination), count, 1);
    case FMT_INT16: return _GetValuesAsShort(&s, static_cast<int16_t*>(destination), count, 1);
    case FMT_INT32: case FMT_BOOLEAN: return _GetValuesAsLong(&s, static_cast<int32_t*>(destination), count, 1);
    case FMT_FLOAT: return _GetValuesAsFloat(&s, static_cast<float*>(destination), count, 1);
    case FMT_UINT16: return _GetValuesAsUnsignedShort(&s, static_cast<uint16_t*>(destination), count, 1);
    case FMT_UINT32: return _GetValuesAsUnsignedLong(&s, static_cast<uint32_t*>(destination), count, 1);
    case FMT_CHAR: return GetValuesAsStringEx(&s, destination, destinationFormat, count, 0);
    case FMT_NAME8: case FMT_NAME16: case FMT_NAME32: case FMT_NAME48: case FMT_NAME64: {
        // For a char source count is a number of characters, not of names, so the width of the
        // destination name is passed instead.
        const int n = base(sourceFormat) == FMT_CHAR ? GetFormatSize(destinationFormat) : count;
        return GetValuesAsStringEx(&s, destination, destinationFormat, n, 0);
    }
    default: return cc::illegal_format;
    }
}

// ---- Dumps ------------------------------------------------------------------

namespace {

// Formats whose buffer gives one text as a whole, so a dump asks for element 0 only and passes
// count as the length.
bool isWholeTextFormat(int f)
{
    switch (f) {
    case FMT_CHAR: case FMT_SPECTRUM: case FMT_IMAGE: case FMT_HISTORY: case FMT_ASPECTRUM: case FMT_AIMAGE:
    case FMT_MDA: case FMT_GSPECTRUM: return true;
    default: return false;
    }
}

// Formats dumped 16 to a line, names among them. The range test relies on the numeric order of the
// format codes.
bool isSimpleNumber(int f)
{
    if (f >= FMT_DOUBLE && f <= FMT_NAME16 && f != FMT_CHAR && f != FMT_STRUCT) return true;
    switch (f) {
    case FMT_NAME32: case FMT_NAME48: case FMT_BOOLEAN: case FMT_NAME64: case FMT_UINT16: case FMT_UINT32:
    case FMT_UINT64: return true;
    default: return false;
    }
}

// Prints a dump's text on the console, which takes at most 255 characters
// a call: a longer line (sixteen long names or 64-bit numbers) goes out in
// pieces, broken after a blank where one is, rather than cut.
void printDumpText(const char* text, int length)
{
    constexpr int kConsoleLine = 255;
    if (length > 0 && text[length - 1] == '\n') --length;
    while (length > 0) {
        int piece = std::min(length, kConsoleLine);
        if (piece < length) {
            // Looks back for the last blank within the piece: in 300 characters with a blank at
            // index 249, the first call gets 250 and the second 50. Without a blank the piece
            // stays at 255, so the loop always advances.
            int blank = piece;
            while (blank > 0 && text[blank - 1] != ' ') --blank;
            if (blank > 0) piece = blank;
        }
        ttyoutput("%.*s", piece, text);
        text += piece;
        length -= piece;
    }
}

} // namespace

int prepDataDump(char* text, const void* values, int count, int format, int print)
{
    if (text == nullptr) return 0;
    text[0] = 0;
    if (values == nullptr || count < 1) return 0;
    // Also caps the length handed on for a char text.
    count = std::min(count, 256);
    const int f = base(format);
    char element[256];
    if (isWholeTextFormat(f)) {
        dataValueToString(element, values, 0, format, nullptr, count, 0);
        std::snprintf(text, kDataDumpSize, "%s", element);
        const int length = static_cast<int>(std::strlen(text));
        if (print) printDumpText(text, length);
        return length;
    }
    const bool simple = isSimpleNumber(f);
    const int perLine = simple ? 16 : 4;
    const char* separator = simple ? " " : "  ";
    int len = 0;
    int lineStart = 0;
    for (int i = 0; i < count; ++i) {
        dataValueToString(element, values, i, format, nullptr, 0, 0);
        const int room = kDataDumpSize - len;
        const bool lineEnds = (i + 1) % perLine == 0 || i == count - 1;
        const int n = std::snprintf(text + len, static_cast<size_t>(room), "%s%s", element,
                                    lineEnds ? "\n" : separator);
        // The element did not fit completely: the terminator goes back to the end of the previous
        // one, so the dump never ends in half a value.
        if (n < 0 || n >= room) {
            text[len] = 0;
            break;
        }
        len += n;
        // The last line is left to the call after the loop, which also prints what stands when the
        // buffer fills early.
        if (lineEnds && print && i != count - 1) {
            printDumpText(text + lineStart, len - lineStart);
            lineStart = len;
        }
    }
    if (print && len > lineStart) printDumpText(text + lineStart, len - lineStart);
    return len;
}

int DataDump(const char* title, const void* values, int count, int format, int returned)
{
    // One dump buffer per thread: dumps from two threads do not mix.
    thread_local char dump[kDataDumpSize];
    // Shows the caller's full count, though at most 256 values follow.
    ttyoutput("%s %d entries %s", title != nullptr ? title : "", count, returned ? "returned" : "received");
    return prepDataDump(dump, values, count, format, 1);
}

void marshallBoolean(void* buffer, int count, int direction)
{
    if (buffer == nullptr || count < 1 || !booleanIsByte(0)) return;
    auto* p = bytes(buffer);
    if (direction == 1) {
        // Widening runs from the last element down, because element i lands on bytes 4i to 4i+3
        // and an ascending pass would overwrite bytes not yet read. The buffer must hold 4 * count
        // bytes.
        for (int i = count; i-- > 0;) store(p + static_cast<size_t>(i) * 4, static_cast<int32_t>(p[i]));
    } else {
        // Narrowing runs upwards, as byte i never lies beyond the element being read.
        for (int i = 0; i < count; ++i) p[i] = load<int32_t>(p + static_cast<size_t>(i) * 4) != 0 ? 1 : 0;
    }
}

// ---- Multi-dimensional arrays -------------------------------------------------

void* GetMDAElemRef(void* record, ...)
{
    auto* mda = static_cast<kosp::MdaRecord*>(record);
    if (mda == nullptr || mda->numberOfDimensions < 1 || mda->numberOfDimensions > kosp::kMdaMaxDimensions ||
        mda->data == nullptr)
        return nullptr;
    va_list ap;
    va_start(ap, record);
    int64_t position = 0;
    bool valid = true;
    for (int k = 0; k < mda->numberOfDimensions; ++k) {
        const int index = va_arg(ap, int);
        const int length = mda->dimensions[k].length;
        if (index < 0 || index >= length) valid = false;
        // Row-major position: in a 3 by 4 array, indexes 1 and 2 give 1 and then 1 * 4 + 2 = 6.
        // The caller must pass one int for each dimension.
        position = position * length + index;
    }
    va_end(ap);
    if (!valid) {
        msglog(cc::parameter_error, "Get MDA element reference : %.32s", erlst[cc::parameter_error]);
        return nullptr;
    }
    return bytes(mda->data) + position * GetFormatSize(mda->elementFormat);
}

int MDAtoDTYPE(DTYPE* dtype, void* record, int size)
{
    if (dtype == nullptr || record == nullptr) return cc::parameter_error;
    auto* mda = static_cast<kosp::MdaRecord*>(record);
    if (mda->numberOfDimensions < 1 || mda->numberOfDimensions > kosp::kMdaMaxDimensions) return cc::invalid_data;
    int64_t count = size;
    if (size <= 0) {
        count = 1;
        for (int k = 0; k < mda->numberOfDimensions; ++k) {
            const int length = mda->dimensions[k].length;
            if (length < 0) return cc::array_dimension_error;
            count *= length;
            // Checked after each factor, so the next product of two values below 2^31 cannot
            // overflow 64 bits.
            if (count > INT32_MAX) return cc::array_dimension_error;
        }
        if (count == 0) return cc::array_dimension_error;
    }
    const int elementSize = GetFormatSize(mda->elementFormat);
    if (mda->data == nullptr) {
        if (count * std::max(elementSize, 1) > INT32_MAX) return cc::array_dimension_error;
        // The new block belongs to the record and is not released here. Elements of size 0 are
        // counted as one byte.
        mda->data = std::calloc(static_cast<size_t>(count), static_cast<size_t>(std::max(elementSize, 1)));
        if (mda->data == nullptr) return cc::out_of_local_memory;
    }
    dtype->format = FMT_MDA;
    dtype->elementCount = static_cast<int32_t>(count);
    // Points to the record, not to its elements, so the record must outlive the descriptor.
    dtype->data = record;
    std::memset(dtype->tag, 0, sizeof dtype->tag);
    const char* name = itof(mda->elementFormat);
    // A name as long as the tag fills it without a terminator; a shorter one is followed by the
    // zeros set above.
    std::memcpy(dtype->tag, name, strnlen(name, sizeof dtype->tag));
    return cc::success;
}
