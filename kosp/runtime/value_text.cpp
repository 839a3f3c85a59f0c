/*
 * Converts single elements of typed data buffers to text and back, makes texts fit for CSV or
 * plain ASCII, and sorts arrays of elements in place. Both directions reduce the format code with
 * base, find the element at index times elementSize and access its members at fixed byte offsets,
 * so dataValueToString and parse must agree on the layout of the formats they share. Names and
 * strings pass through getValidCsvString on their way out. The public variants differ in the
 * override they pass and in whether a text may name a file. Shared state is the CSV switch and one
 * text buffer per thread.
 */
#include "kosp/runtime/value_text.h"

#include <algorithm>
#include <cstdarg>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "kosp/runtime/completion_codes.h"
#include "kosp/runtime/fixed_text.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/runtime_reset.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/value_detail.h"
#include "kosp/runtime/value_utils.h"

// Nonzero makes getValidCsvString leave texts with blanks or commas unquoted; control characters
// are still replaced and ends still trimmed.
std::atomic<int> _useCsvStringLiteral{0};

namespace {

using namespace kosp::value;
namespace cc = kosp::cc;

// Longest value text, its closing zero included. The conversions use it as the bound of the
// caller's result too, so that buffer must hold 256 characters whatever the text turns out to be.
constexpr int kValueText = 256;
constexpr int kStringCapacity = 256; // the room a server gives each STRING text, its zero included

} // namespace

// ---- CSV cells ------------------------------------------------------------

char* getValidCsvString(char* target, const char* source, int size, int)
{
    // Turns a text into one CSV cell of at most size characters, zero included, and at most 256. A
    // size below 1 leaves the target untouched. Control characters become blanks, and a text
    // holding a blank or comma is put in quotes unless it already starts with one.
    if (target == nullptr || source == nullptr) return nullptr;
    if (size > kValueText) size = kValueText;
    if (size < 1) return target;
    // Work on a copy: the source may be the target, and is never changed.
    char work[kValueText + 1];
    // In place, the source is no larger than the target's size, so reading must stop there. A
    // separate source is read up to 255 characters, so that trimming can still bring a long one
    // down to size.
    const int copy = source == target ? size - 1 : kValueText - 1;
    const size_t n = strnlen(source, static_cast<size_t>(copy));
    std::memcpy(work, source, n);
    work[n] = 0;
    for (char* p = work; *p != 0; ++p)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) *p = ' ';
    strtrm(work);
    const bool plain = _useCsvStringLiteral.load(std::memory_order_relaxed) != 0 || work[0] == '"' ||
                       std::strpbrk(work, ", \t") == nullptr;
    if (plain) {
        const size_t keep = strnlen(work, static_cast<size_t>(size - 1));
        std::memcpy(target, work, keep);
        target[keep] = 0;
    } else {
        // Two quotes and the closing zero take 3 of the size: with size 10 at most 7 characters of
        // the text remain, and the closing quote survives the cut.
        std::snprintf(target, static_cast<size_t>(size), "\"%.*s\"", std::max(size - 3, 0), work);
    }
    target[size - 1] = 0;
    if (size >= 4) {
        // A text that brought its own opening quote may have lost the closing one in the cut; its
        // last character then becomes a quote. Size - 2 is the last place before the zero of a
        // full target, so target must really have size bytes even for a short text.
        int quotes = 0;
        for (const char* p = target; *p != 0; ++p) quotes += *p == '"';
        if (quotes % 2 != 0) target[size - 2] = '"';
    }
    return target;
}

// ---- One value as text ----------------------------------------------------

namespace {

const char* chars(const uint8_t* p) { return reinterpret_cast<const char*>(p); }

// Writes the assembled text through getValidCsvString.
char* csvCell(char* result, const char* text)
{
    // getValidCsvString writes at the end of its buffer even for short texts. Going through a
    // local cell touches only as much of the result as the text and its zero need.
    char cell[kValueText];
    getValidCsvString(cell, text, kValueText, kValueText);
    std::memcpy(result, cell, std::strlen(cell) + 1);
    return result;
}

__attribute__((format(printf, 2, 3))) void put(char* result, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(result, kValueText, format, ap);
    va_end(ap);
}

template <class T>
T at(const uint8_t* e, int offset)
{
    return load<T>(e + offset);
}

// Reads a float member at a byte offset and widens it to double, the type that printf's %g takes.
double f(const uint8_t* e, int offset) { return static_cast<double>(load<float>(e + offset)); }

} // namespace

// Writes one element as text. The return value tells the kinds apart: result for values, but null
// for whole structures, spectra, images and unknown formats, although result then holds a
// description. A null data pointer gives the empty text. The integer before override is ignored
// and does not limit the output.
char* dataValueToString(char* result, const void* data, int index, int format, const char* tag, int, int override)
{
    if (result == nullptr) return nullptr;
    result[0] = 0;
    if (data == nullptr) return result;
    const int fm = base(format);
    const int size = elementSize(format, override);
    // The index is widened before multiplying, so that large arrays do not overflow int.
    const auto* e = bytes(data) + static_cast<ptrdiff_t>(index) * size;
    char text[kValueText];
    switch (fm) {
    case FMT_DOUBLE: put(result, "%.10g", at<double>(e, 0)); return result;
    case FMT_INT16: put(result, "%d", at<int16_t>(e, 0)); return result;
    case FMT_INT32: put(result, "%d", at<int32_t>(e, 0)); return result;
    case FMT_BYTE: put(result, "%d", static_cast<int>(*e)); return result;
    case FMT_FLOAT: put(result, "%g", f(e, 0)); return result;
    case FMT_INT64: put(result, "%lld", static_cast<long long>(at<int64_t>(e, 0))); return result;
    case FMT_UINT16: put(result, "%u", static_cast<unsigned>(at<uint16_t>(e, 0))); return result;
    case FMT_UINT32: put(result, "%u", at<uint32_t>(e, 0)); return result;
    case FMT_UINT64: put(result, "%llu", static_cast<unsigned long long>(at<uint64_t>(e, 0))); return result;
    case FMT_CHAR: put(text, "%.255s", chars(e)); return csvCell(result, text);
    case FMT_NAME8: case FMT_NAME16: case FMT_NAME32: case FMT_NAME48: case FMT_NAME64:
        // The precision stops at the field's width, since a name that fills its field has no
        // closing zero.
        put(text, "%.*s", size, chars(e));
        return csvCell(result, text);
    case FMT_NAME8I: case FMT_NAME16I: case FMT_NAME32I: case FMT_NAME48I: case FMT_NAME64I:
        // The integer sits in the last 4 bytes of the element, and what comes before it is the
        // name. Taking both from size lets one line serve all five widths.
        put(text, "%.*s %d", size - 4, chars(e), at<int32_t>(e, size - 4));
        return csvCell(result, text);
    case FMT_NAME16FLTINT: put(text, "%.16s %g %d", chars(e), f(e, 16), at<int32_t>(e, 20)); return csvCell(result, text);
    case FMT_NAME16INTINT:
        put(text, "%.16s %d %d", chars(e), at<int32_t>(e, 16), at<int32_t>(e, 20));
        return csvCell(result, text);
    case FMT_NAME16DBLDBL: case FMT_NAME32DBLDBL: case FMT_NAME64DBLDBL:
        // The two doubles are the last 16 bytes of the element, so the name's width is size - 16.
        put(text, "%.*s %g %g", size - 16, chars(e), at<double>(e, size - 16), at<double>(e, size - 8));
        return csvCell(result, text);
    case FMT_NAME64DBL: put(text, "%.64s %g", chars(e), at<double>(e, 64)); return csvCell(result, text);
    case FMT_NAME64TIME: put(text, "%.64s %10.4f", chars(e), at<double>(e, 64)); return csvCell(result, text);
    case FMT_USTRING:
        put(text, "%d %g %g %d %.80s", at<int32_t>(e, 0), f(e, 4), f(e, 8), at<int32_t>(e, 12), chars(e + 16));
        return csvCell(result, text);
    case FMT_STRING: case FMT_KEYVALUE: {
        // The element holds a pointer to the text, not the text; a null pointer is written as an
        // empty text.
        const char* s = load<const char*>(e);
        put(text, "%.255s", s != nullptr ? s : "");
        return csvCell(result, text);
    }
    case FMT_FLTINT: put(result, "%g %d", f(e, 0), at<int32_t>(e, 4)); return result;
    case FMT_INTINT: put(result, "%d %d", at<int32_t>(e, 0), at<int32_t>(e, 4)); return result;
    case FMT_INTFLTINT: put(result, "%d %g %d", at<int32_t>(e, 0), f(e, 4), at<int32_t>(e, 8)); return result;
    case FMT_FLTFLTINT: put(result, "%g %g %d", f(e, 0), f(e, 4), at<int32_t>(e, 8)); return result;
    case FMT_FLTINTINT: put(result, "%g %d %d", f(e, 0), at<int32_t>(e, 4), at<int32_t>(e, 8)); return result;
    case FMT_INTINTINT: put(result, "%d %d %d", at<int32_t>(e, 0), at<int32_t>(e, 4), at<int32_t>(e, 8)); return result;
    case FMT_FILTER: put(result, "%d %g %g %g", at<int32_t>(e, 0), f(e, 4), f(e, 8), f(e, 12)); return result;
    case FMT_ADDRESS:
        put(result, "%d %d %d %d", at<int32_t>(e, 0), at<int32_t>(e, 4), at<int32_t>(e, 8), at<int32_t>(e, 12));
        return result;
    case FMT_POINT: put(result, "%g %g", f(e, 0), f(e, 4)); return result;
    case FMT_IIFF: put(result, "%d %d %g %g", at<int32_t>(e, 0), at<int32_t>(e, 4), f(e, 8), f(e, 12)); return result;
    case FMT_FIFI: put(result, "%g %d %g %d", f(e, 0), at<int32_t>(e, 4), f(e, 8), at<int32_t>(e, 12)); return result;
    case FMT_DBLDBL: case FMT_DBLTIME: put(result, "%g %10.4f", at<double>(e, 0), at<double>(e, 8)); return result;
    case FMT_DBLDBLDBL: put(result, "%g %g %g", at<double>(e, 0), at<double>(e, 8), at<double>(e, 16)); return result;
    case FMT_BOOLEAN: {
        // The same choice as in parse: a boolean is one byte or four depending on override, and
        // reading the wrong width would take in neighbouring elements.
        const bool on = booleanIsByte(override) ? *e != 0 : at<int32_t>(e, 0) != 0;
        put(result, "%s", on ? "true" : "false");
        return result;
    }
    case FMT_STRUCT:
        if (tag != nullptr)
            put(result, "%.16s data", tag);
        else
            put(result, "structure data");
        return nullptr;
    case FMT_SPECTRUM: {
        // The header is copied from the start of data, so index has no influence here.
        const auto h = load<kosp::SpectrumHeader>(data);
        const time_t t = h.tm;
        char when[32] = "";
        struct tm parts {};
        if (localtime_r(&t, &parts) == nullptr || asctime_r(&parts, when) == nullptr) when[0] = 0;
        // asctime_r ends its 24 characters with a line break; the precision drops it, as the
        // format supplies its own. If the time can't be converted, that line stays empty.
        put(result, "%.80s\n%.24s\nstart: %g\ninc: %g\nstatus: %d\n", h.comment, when, static_cast<double>(h.start),
            static_cast<double>(h.inc), h.status);
        return nullptr;
    }
    case FMT_IMAGE: case FMT_AIMAGE: put(result, "image data"); return nullptr;
    case FMT_HISTORY: put(result, "history data"); return nullptr;
    case FMT_ASPECTRUM: case FMT_GSPECTRUM: put(result, "spectrum array data"); return nullptr;
    // The name is looked up with the code as given, not the reduced one.
    default: put(result, "%.32s", GetFormatAsString(format)); return nullptr;
    }
}

// Passes override 0. The length does not bound the text, so result needs room for 256 characters
// here too.
char* DataValueToString(char* result, const void* data, int index, int format, const char* tag, int length)
{
    return dataValueToString(result, data, index, format, tag, length, 0);
}

// Returns a buffer of the calling thread, overwritten by that thread's next call; copy the text to
// keep it. It is returned for structures and unknown formats too, where dataValueToString itself
// returns null.
char* _GetDataAsString(const void* data, int index, int format, const char* tag, int override)
{
    thread_local char text[512];
    dataValueToString(text, data, index, format, tag, 128, override);
    return text;
}

char* GetDataAsString(const void* data, int index, int format, const char* tag)
{
    return _GetDataAsString(data, index, format, tag, 0);
}

// ---- Text to one value ----------------------------------------------------

int isAllowedSaveRestoreTraceArray(int format)
{
    switch (base(format)) {
    case FMT_STRUCT: case FMT_SPECTRUM: case FMT_XML: case FMT_IMAGE: case FMT_HISTORY: case FMT_STRING:
    case FMT_ASPECTRUM: case FMT_AIMAGE: case FMT_KEYVALUE: case FMT_MDA: case FMT_GSPECTRUM: case 523: case 524:
    case 528: case 529: case 550: case 551: case FMT_DEFAULT: case FMT_NULL: case -1: return 0;
    default: return 1;
    }
}

// Differs from the array test in two ways: CHAR is refused, and STRUCT, SPECTRUM and IMAGE are
// accepted. The file test in parse makes the same exceptions and has to change with this one.
int isAllowedSrFile(int format)
{
    switch (base(format)) {
    case FMT_CHAR: return 0;
    case FMT_STRUCT: case FMT_SPECTRUM: case FMT_IMAGE: return 1;
    default: return isAllowedSaveRestoreTraceArray(format);
    }
}

namespace {

// Members read one after another, each where the previous ended; a
// missing member reads as 0.
struct Members {
    // Where the next member starts. If no number can be read there, it stays put: "12 abc 7" read
    // as three integers gives 12, 0 and 0, because "abc" is not skipped.
    const char* p;
    double real()
    {
        char* end = nullptr;
        const double v = std::strtod(p, &end);
        p = end;
        return v;
    }
    long long integer()
    {
        char* end = nullptr;
        // Base 0 also accepts hexadecimal and octal: "0x10" is 16 and "010" is 8.
        const long long v = std::strtoll(p, &end, 0);
        p = end;
        return v;
    }
};

// A name into a field of width characters.
void putName(uint8_t* field, const char* name, int width)
{
    kosp::detail::copy_fixed(reinterpret_cast<char*>(field), static_cast<size_t>(width), name);
}

// Splits the number after the last blank off a text (cutting the text
// there, after trimming trailing white space); null when there is no blank.
char* lastWord(char* text)
{
    // The trim comes first, as a trailing blank would otherwise be found and yield an empty word.
    // "PUMP 3 7" returns "7" and leaves "PUMP 3". The caller's own text is cut, so it must be
    // writable.
    strtrm(text);
    char* blank = std::strrchr(text, ' ');
    if (blank == nullptr) return nullptr;
    *blank = 0;
    return blank + 1;
}

// Loads count elements as raw bytes from a file, starting at element index. Returns a completion
// code, success only if the whole block was read.
int readFile(void* data, const char* name, int index, int format, int count, int override)
{
    const int size = GetFormatSize(format);
    FILE* file = std::fopen(name, "rb");
    if (file == nullptr) return 42; // no such file
    int rc = cc::success;
    const long want = static_cast<long>(count) * size;
    // The length must match exactly, and it is checked before anything is read, so a file of the
    // wrong size leaves the data as it was. A read that fails later may have changed part of it.
    if (std::fseek(file, 0, SEEK_END) != 0 || std::ftell(file) != want) {
        rc = cc::invalid_data;
    } else {
        std::rewind(file);
        auto* at = bytes(data) + static_cast<size_t>(index) * static_cast<size_t>(size);
        if (std::fread(at, 1, static_cast<size_t>(want), file) != static_cast<size_t>(want)) rc = 21; // file error
        else if (base(format) == FMT_BOOLEAN && override == 0) marshallBoolean(at, count, 0);
    }
    std::fclose(file);
    return rc;
}

// Stores a text as one element, or loads several from a file if allowFile is set. Numbers are read
// leniently, an unreadable one becoming 0, so success does not prove that the text was well
// formed. STRUCT, SPECTRUM and IMAGE have no text form: unless they come from a file they end in
// illegal_format.
int parse(void* data, char* text, int index, int format, int count, int override, bool allowFile)
{
    if (data == nullptr) return cc::not_allocated;
    if (text == nullptr) return cc::parameter_error;
    const int fm = base(format);
    // "<name" stands for the contents of the file called name, for arrays only. With FLOAT and
    // count 100 that file must hold 400 bytes. CHAR is left out because there "<" is an ordinary
    // first character.
    if (allowFile && text[0] == '<' && fm != FMT_CHAR && count > 1 &&
        (fm == FMT_STRUCT || fm == FMT_SPECTRUM || fm == FMT_IMAGE || isAllowedSaveRestoreTraceArray(format)))
        return readFile(data, text + 1, index, format, count, override);

    const int size = elementSize(format, override);
    auto* e = bytes(data) + static_cast<ptrdiff_t>(index) * size;
    Members m{text};
    switch (fm) {
    case FMT_DOUBLE: store(e, m.real()); break;
    case FMT_FLOAT: store(e, static_cast<float>(m.real())); break;
    // Signed and unsigned share a case because only the low 16 bits are stored: "-1" becomes
    // 0xFFFF, which reads back as -1 or 65535, and "70000" becomes 4464.
    case FMT_INT16: case FMT_UINT16: store(e, static_cast<uint16_t>(m.integer())); break;
    case FMT_INT32: case FMT_UINT32: store(e, static_cast<uint32_t>(m.integer())); break;
    case FMT_INT64: store(e, static_cast<int64_t>(m.integer())); break;
    case FMT_UINT64: {
        // Not read through Members, since strtoll stops at 2^63 - 1 and would flatten the upper
        // half of the unsigned range.
        char* end = nullptr;
        // A leading minus wraps, as strtoull defines.
        store(e, static_cast<uint64_t>(std::strtoull(text, &end, 0)));
        break;
    }
    // Only the low 8 bits are kept, so "300" stores 44.
    case FMT_BYTE: *e = static_cast<uint8_t>(std::atoi(text)); break;
    case FMT_CHAR: {
        // Here count is the room in characters, 255 if not given. A text that fills it gets no
        // closing zero: with count 4, "ABCD" takes all four bytes, while "AB" is followed by a
        // zero and the fourth byte stays as it was.
        const int capacity = count > 0 ? count : 255;
        const size_t n = strnlen(text, static_cast<size_t>(capacity));
        std::memcpy(e, text, n);
        if (n < static_cast<size_t>(capacity)) e[n] = 0;
        break;
    }
    case FMT_NAME8: case FMT_NAME16: case FMT_NAME32: case FMT_NAME48: case FMT_NAME64: putName(e, text, size); break;
    case FMT_FLTINT:
        // The order of these calls is the order of the members in the text, as each call moves m
        // on. Keep them as separate statements: the order in which arguments of one call are
        // evaluated is not fixed.
        store(e, static_cast<float>(m.real()));
        store(e + 4, static_cast<int32_t>(m.integer()));
        break;
    case FMT_INTINT:
        store(e, static_cast<int32_t>(m.integer()));
        store(e + 4, static_cast<int32_t>(m.integer()));
        break;
    case FMT_INTFLTINT:
        store(e, static_cast<int32_t>(m.integer()));
        store(e + 4, static_cast<float>(m.real()));
        store(e + 8, static_cast<int32_t>(m.integer()));
        break;
    case FMT_FLTFLTINT:
        store(e, static_cast<float>(m.real()));
        store(e + 4, static_cast<float>(m.real()));
        store(e + 8, static_cast<int32_t>(m.integer()));
        break;
    case FMT_FLTINTINT:
        store(e, static_cast<float>(m.real()));
        store(e + 4, static_cast<int32_t>(m.integer()));
        store(e + 8, static_cast<int32_t>(m.integer()));
        break;
    case FMT_INTINTINT:
        for (int k = 0; k < 3; ++k) store(e + 4 * k, static_cast<int32_t>(m.integer()));
        break;
    case FMT_FILTER:
        store(e, static_cast<int32_t>(m.integer()));
        for (int k = 1; k < 4; ++k) store(e + 4 * k, static_cast<float>(m.real()));
        break;
    case FMT_ADDRESS:
        for (int k = 0; k < 4; ++k) store(e + 4 * k, static_cast<int32_t>(m.integer()));
        break;
    case FMT_POINT:
        store(e, static_cast<float>(m.real()));
        store(e + 4, static_cast<float>(m.real()));
        break;
    case FMT_IIFF:
        store(e, static_cast<int32_t>(m.integer()));
        store(e + 4, static_cast<int32_t>(m.integer()));
        store(e + 8, static_cast<float>(m.real()));
        store(e + 12, static_cast<float>(m.real()));
        break;
    case FMT_FIFI:
        store(e, static_cast<float>(m.real()));
        store(e + 4, static_cast<int32_t>(m.integer()));
        store(e + 8, static_cast<float>(m.real()));
        store(e + 12, static_cast<int32_t>(m.integer()));
        break;
    case FMT_DBLDBL: case FMT_DBLTIME:
        store(e, m.real());
        store(e + 8, m.real());
        break;
    case FMT_DBLDBLDBL:
        for (int k = 0; k < 3; ++k) store(e + 8 * k, m.real());
        break;
    case FMT_NAME8I: case FMT_NAME16I: case FMT_NAME32I: case FMT_NAME48I: case FMT_NAME64I: {
        // The number has to be split off before the name is copied, since lastWord is what cuts it
        // from the text. A text without a blank is all name and leaves the stored number
        // unchanged.
        if (const char* word = lastWord(text)) store(e + size - 4, static_cast<int32_t>(std::strtol(word, nullptr, 0)));
        putName(e, text, size - 4);
        break;
    }
    case FMT_NAME16FLTINT: {
        // Works from the right: "MOTOR 2.5 7" stores 7 at offset 20, then 2.5 at 16, and leaves
        // "MOTOR" as the name. With one number only, as in "MOTOR 7", it goes to the integer and
        // the float keeps its value.
        if (const char* word = lastWord(text)) {
            store(e + 20, static_cast<int32_t>(std::strtol(word, nullptr, 0)));
            if (const char* real = lastWord(text)) store(e + 16, static_cast<float>(std::strtod(real, nullptr)));
        }
        putName(e, text, 16);
        break;
    }
    case FMT_NAME16INTINT: {
        if (const char* word = lastWord(text)) {
            store(e + 20, static_cast<int32_t>(std::strtol(word, nullptr, 0)));
            if (const char* first = lastWord(text)) store(e + 16, static_cast<int32_t>(std::strtol(first, nullptr, 0)));
        }
        putName(e, text, 16);
        break;
    }
    case FMT_NAME16DBLDBL: case FMT_NAME32DBLDBL: case FMT_NAME64DBLDBL: {
        if (const char* word = lastWord(text)) {
            // The last double is split off first, so it belongs at size - 8 and the one before it
            // at size - 16.
            store(e + size - 8, std::strtod(word, nullptr));
            if (const char* first = lastWord(text)) store(e + size - 16, std::strtod(first, nullptr));
        }
        putName(e, text, size - 16);
        break;
    }
    case FMT_NAME64DBL: case FMT_NAME64TIME: {
        if (const char* word = lastWord(text)) store(e + 64, std::strtod(word, nullptr));
        putName(e, text, 64);
        break;
    }
    case FMT_USTRING: {
        store(e, static_cast<int32_t>(m.integer()));
        store(e + 4, static_cast<float>(m.real()));
        store(e + 8, static_cast<float>(m.real()));
        store(e + 12, static_cast<int32_t>(m.integer()));
        while (*m.p == ' ' || *m.p == '\t') ++m.p;
        // After four numbers the rest of the text, inner blanks included, is the string: "1 2.5 3
        // 4 motor on" stores "motor on". The blanks before it were skipped above because the
        // number parser stops right behind the last digit.
        putName(e + 16, m.p, 80);
        break;
    }
    case FMT_BOOLEAN: {
        // Only the word "true", in either case, switches on; other texts, "1" included, store
        // false.
        const bool on = stricmp(text, "true") == 0;
        if (booleanIsByte(override))
            *e = on ? 1 : 0;
        else
            store(e, static_cast<int32_t>(on ? 1 : 0));
        break;
    }
    // A KEYVALUE element is a text pointer like a STRING one: read back the
    // same way, or a saved key-value setting would be lost at the restart.
    case FMT_STRING: case FMT_KEYVALUE: {
        // The element points to a buffer the owner has already provided with 256 characters;
        // nothing is allocated here, and a null pointer is refused.
        char* target = load<char*>(e);
        if (target == nullptr) return cc::not_allocated;
        const size_t n = std::strlen(text);
        if (n >= kStringCapacity)
            msglog(26, "stingToDataValue: truncating string value to %d chars", kStringCapacity);
        const size_t keep = std::min(n, static_cast<size_t>(kStringCapacity - 1));
        // memmove, as the text may lie in the target buffer itself. A text of 300 characters is
        // reported and cut to 255 plus the zero.
        std::memmove(target, text, keep);
        target[keep] = 0;
        break;
    }
    default: return cc::illegal_format;
    }
    return cc::success;
}

} // namespace

// Takes a leading "<" as ordinary text and opens no file. The text may be cut while names with
// numbers are parsed, so don't pass a literal or a text that is needed afterwards.
int stringToDataValue(void* data, char* text, int index, int format, const char*, int count, int override)
{
    return parse(data, text, index, format, count, override, false);
}

int StringToDataValue(void* data, char* text, int index, int format, const char* tag, int count)
{
    return stringToDataValue(data, text, index, format, tag, count, 0);
}

// Like stringToDataValue, but an array's text may name a file with a leading "<". Use it only
// where the text's source may choose which file is read.
int stringToDataValueFromFile(void* data, char* text, int index, int format, const char*, int count, int override)
{
    return parse(data, text, index, format, count, override, true);
}

// ---- ASCII texts ----------------------------------------------------------

char* ensureAsciiCharacters(char* text, int capacity)
{
    if (text == nullptr) return nullptr;
    const int limit = std::min(capacity, kValueText);
    if (limit < 1) return text;
    const size_t length = strnlen(text, static_cast<size_t>(capacity));
    char out[kValueText + 2];
    int n = 0;
    bool replaced = false;
    auto emit = [&](const char* s) {
        // Keeps the last place for the zero, so a pair of letters may lose its second one at the
        // end.
        for (; *s != 0 && n < limit - 1; ++s) out[n++] = *s;
    };
    auto umlaut = [](unsigned char c) -> const char* {
        switch (c) {
        case 0xC4: return "AE";
        case 0xD6: return "OE";
        case 0xDC: return "UE";
        case 0xE4: return "ae";
        case 0xF6: return "oe";
        case 0xFC: return "ue";
        case 0xDF: return "ss";
        default: return nullptr;
        }
    };
    for (size_t i = 0; i < length && n < limit - 1; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out[n++] = static_cast<char>(c);
            continue;
        }
        replaced = true;
        const unsigned next = i + 1 < length ? static_cast<unsigned char>(text[i + 1]) : 0u;
        if (c == 0xC3 && (next & 0xC0) == 0x80) {
            // UTF-8: the second byte plus 0x40 is the Latin-1 character.
            // A 0xC3 before anything but a continuation byte is a Latin-1
            // character of its own: the byte after it stays.
            const char* two = umlaut(static_cast<unsigned char>(next + 0x40));
            // Skips the continuation byte, which would otherwise add a "#" of its own.
            ++i;
            emit(two != nullptr ? two : "#");
            continue;
        }
        const char* two = umlaut(c);
        emit(two != nullptr ? two : "#");
    }
    // Without a replacement the text isn't written at all, so a pure ASCII text keeps its full
    // length even beyond 256 characters.
    if (replaced) {
        out[n] = 0;
        std::memcpy(text, out, static_cast<size_t>(n) + 1);
    }
    return text;
}

// ---- Sorting --------------------------------------------------------------

namespace {

// Insertion sort over elements of size bytes: each element smaller than its
// predecessor moves to just before the first earlier element that is not
// smaller (found by binary search in the sorted prefix).
template <class Less>
void insertionSort(uint8_t* d, int count, size_t size, Less less)
{
    std::vector<uint8_t> held(size);
    for (int i = 1; i < count; ++i) {
        uint8_t* x = d + static_cast<size_t>(i) * size;
        // An element already in place costs one comparison, so sorted input runs through in a
        // single pass.
        if (!less(x, x - size)) continue;
        int lo = 0;
        // The predecessor is known to be larger, so the search need not test it: if all before it
        // are smaller, lo ends at i - 1.
        int hi = i - 1;
        while (lo < hi) {
            const int mid = (lo + hi) / 2;
            if (less(d + static_cast<size_t>(mid) * size, x))
                lo = mid + 1;
            else
                hi = mid;
        }
        // The shift below overwrites x, so it is held aside first. It lands before equal elements:
        // sorting (1,5), (2,6), (1,7) by the first number gives (1,7), (1,5), (2,6), so don't rely
        // on the order of equal keys.
        std::memcpy(held.data(), x, size);
        uint8_t* to = d + static_cast<size_t>(lo) * size;
        std::memmove(to + size, to, static_cast<size_t>(i - lo) * size);
        std::memcpy(to, held.data(), size);
    }
}

template <class T>
void sortBy(uint8_t* d, int count, size_t size)
{
    // The key is the T at the start of each element, while size bytes are moved; that is how pairs
    // are sorted by their first member.
    insertionSort(d, count, size, [](const uint8_t* a, const uint8_t* b) { return load<T>(a) < load<T>(b); });
}

} // namespace

// Sorts the elements ascending in place. Fewer than two elements succeed before data and format
// are looked at, so an empty record may have a null data pointer. Formats without a case give
// illegal_format and keep their order.
int sortDataValues(DTYPE* d)
{
    if (d == nullptr) return cc::parameter_error;
    if (d->elementCount < 2) return cc::success;
    auto* p = bytes(d->data);
    if (p == nullptr) return cc::parameter_error;
    const int n = d->elementCount;
    switch (base(d->format)) {
    case FMT_DOUBLE: sortBy<double>(p, n, 8); break;
    case FMT_FLOAT: sortBy<float>(p, n, 4); break;
    case FMT_INT16: sortBy<int16_t>(p, n, 2); break;
    case FMT_INT32: sortBy<int32_t>(p, n, 4); break;
    case FMT_UINT16: sortBy<uint16_t>(p, n, 2); break;
    case FMT_UINT32: sortBy<uint32_t>(p, n, 4); break;
    // Pairs move as a whole, 8 or 16 bytes, but only the first member decides the order.
    case FMT_INTINT: sortBy<int32_t>(p, n, 8); break;
    case FMT_DBLDBL: sortBy<double>(p, n, 16); break;
    case FMT_NAME16: case FMT_NAME32: case FMT_NAME64: {
        const int width = GetFormatSize(d->format);
        insertionSort(p, n, static_cast<size_t>(width), [width](const uint8_t* a, const uint8_t* b) {
            // Compares without regard to case and at most over the field's width, as a full field
            // has no closing zero.
            return strnicmp(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b), width) < 0;
        });
        break;
    }
    default: return cc::illegal_format;
    }
    return cc::success;
}

namespace kosp::detail {
// Returns the CSV switch to its initial state, with quoting on.
void resetValueText()
{
    _useCsvStringLiteral.store(0, std::memory_order_relaxed);
}
} // namespace kosp::detail
