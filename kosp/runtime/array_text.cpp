/*
 * Turns typed value arrays and registered structures into readable text, and widens records of
 * names and numbers into the larger double-based records. Text conversion goes through
 * _GetValuesArrayAsString, which picks a writer by format and appends through a bounded Text.
 * GetStructureAsString calls it for plain fields and itself for nested structures. Record
 * conversion checks its arguments, picks a source layout and then either unpacks element by
 * element or copies records that already have the target layout. The separator and the
 * extra-digits switch are process-wide atomics, while the structure nesting depth belongs to the
 * thread.
 */
#include "kosp/runtime/array_text.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include "kosp/runtime/completion_codes.h"
#include "kosp/runtime/fixed_text.h"
#include "kosp/runtime/runtime_reset.h"
#include "kosp/runtime/struct_registry.h"
#include "kosp/runtime/value_detail.h"

namespace {

using namespace kosp::value;
namespace cc = kosp::cc;

// Holds only the pointer, not the characters. A conversion loads it once, so one text keeps the
// same separator throughout even when another thread changes the setting meanwhile.
std::atomic<const char*> valuesAsStringSeparator{"\n"};
std::atomic<int> gExtraDigits{0};
// Nesting of structure texts, per thread: threads that print structures at
// once keep their own indentation.
thread_local int tStructDepth = 0;

// Appends to a text of a fixed size; the text never exceeds size - 1
// characters and stays terminated.
struct Text {
    char* text;
    int size;
    // Characters written so far, without the terminator. Code that writes into the buffer
    // directly, as the structure printer does, must advance it by hand or the next add overwrites
    // that text.
    int len = 0;

    __attribute__((format(printf, 2, 3))) void add(const char* format, ...)
    {
        // A full text ignores further adds, so writers can append without checking the room first.
        // The price is silent truncation: nothing here tells the caller that characters were
        // dropped.
        if (len >= size - 1) return;
        va_list ap;
        va_start(ap, format);
        const int n = std::vsnprintf(text + len, static_cast<size_t>(size - len), format, ap);
        va_end(ap);
        // vsnprintf returns the length the text would have had, not what it stored, so the sum is
        // clamped. With size 16 and len 10, adding 9 characters stores 5 and gives min(19, 15) =
        // 15, which is the position of the terminator.
        if (n > 0) len = std::min(len + n, size - 1);
    }
};

// The platform's 24-character calendar text of a time in seconds.
void calendarText(int32_t seconds, char out[32])
{
    const time_t t = seconds;
    struct tm parts {};
    out[0] = 0;
    // asctime_r writes 26 bytes, a newline and the terminator included, which is why out has 32
    // and why callers print it with %.24s. The time is shown in the local time zone; a failed
    // conversion leaves an empty text.
    if (localtime_r(&t, &parts) != nullptr && asctime_r(&parts, out) != nullptr) return;
    out[0] = 0;
}

// Limit of the list text of a format (the text stops after the element that
// exceeds it); none for formats without an element list.
std::optional<int> listLimit(int f, int size)
{
    // The reserve for plain names leaves room for one more whole element. With NAME32 and size 256
    // the limit is 208: at a length of 208 another 32 characters and a two-character separator
    // reach 242, still below 255. A small buffer can make the limit negative, and then the list
    // stops after its first element. A new list format needs a case here as well as in
    // writeElement, otherwise it is refused as illegal.
    switch (f) {
    case FMT_DOUBLE: case FMT_FLOAT: case FMT_INT16: case FMT_INT32: case FMT_UINT16: case FMT_UINT32:
    case FMT_INT64: case FMT_UINT64: case FMT_BYTE: case FMT_BOOLEAN: return size - 16;
    case FMT_NAME8: return size - 16 - 8;
    case FMT_NAME16: return size - 16 - 16;
    case FMT_NAME32: return size - 16 - 32;
    case FMT_NAME48: return size - 16 - 48;
    case FMT_NAME64: return size - 16 - 64;
    case FMT_NAME16I: case FMT_NAME32I: case FMT_NAME48I: return size - 64;
    case FMT_NAME64I: case FMT_NAME64DBL: case FMT_NAME64TIME: return size - 80;
    case FMT_FLTINT: case FMT_INTINT: case FMT_INTFLTINT: case FMT_DBLDBL: case FMT_DBLTIME:
    case FMT_STRING: case FMT_KEYVALUE: return size - 32;
    case FMT_USTRING: return size - 128;
    default: return std::nullopt;
    }
}

// Writes element i of a list format; first marks single-value mode, where
// record formats write only their name or nothing.
void writeElement(Text& out, int f, const uint8_t* d, int i, bool single, int override)
{
    // Read for each element, so a change made by another thread can take effect in the middle of a
    // list.
    const bool extra = gExtraDigits.load(std::memory_order_relaxed) != 0;
    // Address of element i for a given element size. The size passed must be the full stride of
    // the record, for example 20 for NAME16I (16 characters and a 4-byte integer), or later
    // elements are read from the wrong place.
    const auto at = [&](int size) { return d + static_cast<size_t>(i) * static_cast<size_t>(size); };
    switch (f) {
    case FMT_DOUBLE: out.add(extra ? "%10.7f" : "%g", load<double>(at(8))); break;
    case FMT_FLOAT: out.add(extra ? "%10.7f" : "%g", static_cast<double>(load<float>(at(4)))); break;
    case FMT_INT16: out.add("%d", load<int16_t>(at(2))); break;
    case FMT_INT32: out.add("%d", load<int32_t>(at(4))); break;
    case FMT_UINT16: out.add("%u", static_cast<unsigned>(load<uint16_t>(at(2)))); break;
    case FMT_UINT32: out.add("%u", load<uint32_t>(at(4))); break;
    case FMT_INT64: out.add("%lld", static_cast<long long>(load<int64_t>(at(8)))); break;
    case FMT_UINT64: out.add("%llu", static_cast<unsigned long long>(load<uint64_t>(at(8)))); break;
    case FMT_BYTE: out.add("%x", static_cast<unsigned>(d[i])); break;
    case FMT_BOOLEAN: {
        // The override decides whether a boolean takes one byte or four, and so also the stride:
        // element 3 is at offset 3 in the first case and at offset 12 in the second.
        const bool on = booleanIsByte(override) ? d[i] != 0 : load<int32_t>(at(4)) != 0;
        out.add("%s", on ? "TRUE" : "FALSE");
        break;
    }
    // The precision bounds the read, because a name that fills its field has no terminator. The
    // other name formats rely on the same rule.
    case FMT_NAME8: out.add("%.8s", reinterpret_cast<const char*>(at(8))); break;
    case FMT_NAME16: out.add("%.16s", reinterpret_cast<const char*>(at(16))); break;
    case FMT_NAME32: out.add("%.32s", reinterpret_cast<const char*>(at(32))); break;
    case FMT_NAME48: out.add("%.48s", reinterpret_cast<const char*>(at(48))); break;
    case FMT_NAME64: out.add("%.64s", reinterpret_cast<const char*>(at(64))); break;
    case FMT_NAME16I: case FMT_NAME32I: case FMT_NAME48I: case FMT_NAME64I: {
        const int width = f == FMT_NAME16I ? 16 : f == FMT_NAME32I ? 32 : f == FMT_NAME48I ? 48 : 64;
        const uint8_t* e = at(width + 4);
        if (single)
            out.add("%.*s", width, reinterpret_cast<const char*>(e));
        else
            out.add("%.*s %d", width, reinterpret_cast<const char*>(e), load<int32_t>(e + width));
        break;
    }
    case FMT_NAME64DBL: case FMT_NAME64TIME: {
        const uint8_t* e = at(72);
        if (single)
            out.add("%.64s", reinterpret_cast<const char*>(e));
        else
            out.add("%.64s %10.4f", reinterpret_cast<const char*>(e), load<double>(e + 64));
        break;
    }
    case FMT_FLTINT:
        if (!single) out.add("%g %d", static_cast<double>(load<float>(at(8))), load<int32_t>(at(8) + 4));
        break;
    case FMT_INTINT:
        if (!single) out.add("%d %d", load<int32_t>(at(8)), load<int32_t>(at(8) + 4));
        break;
    case FMT_INTFLTINT:
        if (!single)
            out.add("%d %g %d", load<int32_t>(at(12)), static_cast<double>(load<float>(at(12) + 4)),
                    load<int32_t>(at(12) + 8));
        break;
    case FMT_DBLDBL: case FMT_DBLTIME:
        if (!single) out.add(extra ? "%10.7f %10.4f" : "%g %10.4f", load<double>(at(16)), load<double>(at(16) + 8));
        break;
    case FMT_USTRING:
        if (!single) {
            // A 96-byte record: an integer at 0, floats at 4 and 8, the time in seconds at 12 and
            // 80 characters of text from 16.
            const uint8_t* e = at(96);
            char when[32];
            calendarText(load<int32_t>(e + 12), when);
            out.add("%d %g %g %.24s %.80s", load<int32_t>(e), static_cast<double>(load<float>(e + 4)),
                    static_cast<double>(load<float>(e + 8)), when, reinterpret_cast<const char*>(e + 16));
        }
        break;
    default: break;
    }
}

// The values of a spectrum header: the first 10 as "%f".
void writeSpectrumValues(Text& out, const uint8_t* values, int count, const char* separator)
{
    const int shown = std::min(count, 10);
    for (int i = 0; i < shown && values != nullptr; ++i) {
        out.add("%f", static_cast<double>(load<float>(values + static_cast<size_t>(i) * 4)));
        // With a separator, it follows every value, the last one included. Without one, values are
        // joined by commas: three values end in a newline, while a run that reaches the tenth
        // value ends in ", ..." and a newline.
        if (separator != nullptr)
            out.add("%s", separator);
        else if (i < shown - 1)
            out.add(", ");
        else
            out.add(i < 9 ? "\n" : ", ...\n");
    }
}

// Shared by the plain spectrum and the records of an ASPECTRUM array. The GSPECTRUM header is
// written separately, since its id line comes between the comment and the time and its group lines
// follow the status.
void writeSpectrumHead(Text& out, const kosp::SpectrumHeader& h)
{
    char when[32];
    calendarText(h.tm, when);
    out.add("%.80s\n", h.comment);
    out.add("%.24s (%ld)\n", when, static_cast<long>(h.tm));
    out.add("start : %f\n", static_cast<double>(h.start));
    out.add("inc   : %f\n", static_cast<double>(h.inc));
    out.add("status: %d\n", h.status);
}

// The meaning of elementCount depends on the format: for ASPECTRUM it counts whole records, each
// with its own number of values in bufferSize, and for the other two it counts the values of the
// one spectrum.
int writeSpectrum(Text& out, int f, const DTYPE* s, const char* separator)
{
    const auto* d = bytes(static_cast<const void*>(s->data));
    if (f == FMT_ASPECTRUM) {
        // Records have no header of their own: without any there is nothing
        // to write, whatever the buffer holds.
        if (s->elementCount < 1) return cc::success;
        // Asks for 256 characters per record before anything is written. A buffer of 600 gives 600
        // / 256 = 2, so two records are accepted and three are refused.
        if (out.size / 256 < s->elementCount) return cc::buffer_too_small;
        for (int i = 0; i < s->elementCount; ++i) {
            const auto r = load<kosp::ASpectrumRecord>(d + static_cast<size_t>(i) * sizeof(kosp::ASpectrumRecord));
            writeSpectrumHead(out, r.hdr);
            out.add("values: ");
            // With fewer than 64 characters left the values are omitted and the text ends here.
            // This still counts as success, so a caller cannot tell a shortened text from the
            // result code.
            if (out.len > out.size - 64) return cc::success;
            writeSpectrumValues(out, reinterpret_cast<const uint8_t*>(r.data), r.bufferSize, separator);
            out.add("\n");
        }
        return cc::success;
    }
    if (out.size < 256) return cc::buffer_too_small;
    const uint8_t* values = nullptr;
    if (f == FMT_SPECTRUM) {
        writeSpectrumHead(out, load<kosp::SpectrumHeader>(d));
        // The values of this format follow the header directly in the source buffer.
        values = d + sizeof(kosp::SpectrumHeader);
    } else {
        const auto g = load<kosp::GSpectrumRecord>(d);
        const auto& h = g.hdr;
        out.add("%.80s\n", h.comment);
        out.add("id    : %d\n", h.id);
        char when[32];
        calendarText(h.tm, when);
        out.add("%.24s (%ld)\n", when, static_cast<long>(h.tm));
        out.add("start : %f\n", static_cast<double>(h.start));
        out.add("inc   : %f\n", static_cast<double>(h.inc));
        out.add("status: %d\n", h.status);
        out.add("groups: %d\n", h.groups);
        out.add("group_size: %d\n", h.group_size);
        out.add("group_inc: %f\n", static_cast<double>(h.group_inc));
        out.add("stat_mask: %d\n", h.stat_mask);
        values = reinterpret_cast<const uint8_t*>(g.data);
    }
    out.add("values: ");
    if (out.len > out.size - 64) return cc::success;
    writeSpectrumValues(out, values, s->elementCount, separator);
    return cc::success;
}

} // namespace

// On entry buffer->elementCount is the room in text; on success it becomes the length of a list or
// spectrum text, the character count for CHAR, and 0 for structures and for single-value mode.
// Error returns leave it unchanged. Null arguments and a room below 16 are refused before text is
// touched; later errors may leave a partial but terminated text.
int _GetValuesArrayAsString(const DTYPE* source, char* text, DTYPE* buffer, const char* separator, int override)
{
    if (source == nullptr || source->data == nullptr) return cc::parameter_error;
    if (text == nullptr || buffer == nullptr) return cc::not_allocated;
    const int size = buffer->elementCount;
    if (size < 16) return cc::array_dimension_error;
    text[0] = 0;
    Text out{text, size};
    // Single-value mode needs both a null separator and a room of at most 64. It writes the first
    // element alone, without a newline. With a room of 65, or with an explicit separator, the same
    // source gives a list.
    const bool single = separator == nullptr && size < 65;
    const char* sep = separator != nullptr ? separator : valuesAsStringSeparator.load(std::memory_order_relaxed);
    const int f = base(source->format);
    const int count = source->elementCount;
    const auto* d = bytes(static_cast<const void*>(source->data));

    switch (f) {
    case FMT_CHAR: {
        // No characters, no text: not even the newline of list mode.
        const int n = static_cast<int>(strnlen(reinterpret_cast<const char*>(d), static_cast<size_t>(std::max(count, 0))));
        out.add("%.*s", n, reinterpret_cast<const char*>(d));
        if (!single && count > 0) out.add("\n");
        // This is the source's element count limited to the room, not the length of the text:
        // "abc" in a CHAR array of 10 reports 10 when the room is larger.
        buffer->elementCount = std::min(size, std::max(count, 0));
        return cc::success;
    }
    case FMT_STRUCT:
        // Structures report 0 although text was written, so the reader has to find the end by the
        // terminator.
        if (!single) GetStructureAsString(source->tag, d, text, size);
        buffer->elementCount = 0;
        return cc::success;
    case FMT_SPECTRUM: case FMT_GSPECTRUM: case FMT_ASPECTRUM: {
        if (!single) {
            const int rc = writeSpectrum(out, f, source, separator);
            if (rc != cc::success) return rc;
        }
        buffer->elementCount = single ? 0 : out.len;
        return cc::success;
    }
    case FMT_STRING: case FMT_KEYVALUE: {
        // Both formats of this branch have a case in listLimit, so the optional holds a value.
        // Removing either case there would make this dereference invalid.
        const int limit = *listLimit(f, size);
        for (int i = 0; i < count; ++i) {
            // The elements are pointers to strings, so the stride is the pointer size. A null
            // pointer ends the conversion with an error, and the strings before it stay in the
            // text.
            const auto* s = load<const char*>(d + static_cast<size_t>(i) * sizeof(char*));
            if (s == nullptr) return cc::not_allocated;
            out.add("%s", s);
            if (single) break;
            out.add("%s", i == count - 1 ? "\n" : sep);
            if (out.len > limit) break;
        }
        buffer->elementCount = single ? 0 : out.len;
        return cc::success;
    }
    default: break;
    }

    const std::optional<int> limit = listLimit(f, size);
    if (!limit) {
        // The text names the format even though the result is an error. Formats that can be
        // unpacked into records but have no list limit, such as NAME8I, end up here too.
        if (size >= 19) out.add("%.16s values", GetFormatAsString(source->format));
        return cc::illegal_format;
    }
    for (int i = 0; i < count; ++i) {
        writeElement(out, f, d, i, single, override);
        if (single) break;
        out.add("%s", i == count - 1 ? "\n" : sep);
        // Checked after the element is written. With size 100 the limit for INT32 is 84:
        // three-digit numbers with a one-character separator take 4 each, so 21 of them reach 84
        // and go on, and the 22nd reaches 88 and stops. A list cut this way ends in the separator
        // instead of the final newline.
        if (out.len > *limit) break;
    }
    buffer->elementCount = single ? 0 : out.len;
    return cc::success;
}

int GetValuesArrayAsString(const DTYPE* source, char* text, DTYPE* buffer, const char* separator)
{
    return _GetValuesArrayAsString(source, text, buffer, separator, 0);
}

// Without a separator the room selects the mode: up to 64 characters give the first value only,
// more give a list joined by the process-wide separator.
int GetValuesAsString(const DTYPE* source, char* text, DTYPE* buffer)
{
    return _GetValuesArrayAsString(source, text, buffer, nullptr, 0);
}

int SetValuesAsStringSeparator(const char* separator)
{
    if (separator == nullptr) return cc::parameter_error;
    const size_t n = std::strlen(separator);
    // One or two characters are accepted, so "\n" and ", " pass while an empty text or three
    // characters are refused.
    if (n < 1 || n > 2) return cc::parameter_error;
    // The caller's pointer is kept, not a copy. The string must stay alive and unchanged until
    // another separator is set and conversions that already loaded this one have finished.
    valuesAsStringSeparator.store(separator, std::memory_order_relaxed);
    return cc::success;
}

// The value works as a switch, not as a number of digits: anything but 0 selects "%10.7f" for
// doubles and floats and for the first number of DBLDBL and DBLTIME. The floats of the mixed
// records keep "%g".
int SetDisplayExtraDigits(int value)
{
    gExtraDigits.store(value, std::memory_order_relaxed);
    return value;
}

int GetDisplayExtraDigits()
{
    return gExtraDigits.load(std::memory_order_relaxed);
}

// ---- Structures -----------------------------------------------------------

namespace {

// Lowers the nesting depth on every exit.
struct DepthGuard {
    // Counts the structure about to be printed, so the outermost one runs at depth 1. The guard
    // must exist before the indents are computed, and its destructor also covers the early return
    // from a failed nested structure.
    DepthGuard() { ++tStructDepth; }
    ~DepthGuard() { --tStructDepth; }
};

} // namespace

int GetStructureAsString(const char* tag, const void* data, char* text, int size)
{
    const StructListEntry* layout = tag != nullptr ? findstruct(tag) : nullptr;
    if (layout == nullptr) return cc::not_registered;
    if (data == nullptr || text == nullptr) return cc::parameter_error;
    // Fields in the order of definition (the registry keeps them newest
    // first).
    std::vector<const StructField*> fields;
    for (const StructField* f = layout->fields; f != nullptr; f = f->next) fields.push_back(f);
    std::reverse(fields.begin(), fields.end());
    // Requires 32 characters per field, so five fields need 160. A nested structure is tested
    // again against the room that remains, so an outer text that passed can still fail further in,
    // leaving its beginning in the buffer.
    if (size < 32 * static_cast<int>(fields.size())) return cc::buffer_too_small;

    DepthGuard depth;
    // Fields are indented two places per level and braces one level less: depth 1 gives 2 and 0,
    // depth 2 gives 4 and 2. Both stop growing at 16, which keeps deep nesting from using up the
    // room.
    const int fieldIndent = std::min(2 * tStructDepth, 16);
    const int braceIndent = std::min(2 * (tStructDepth - 1), 16);
    Text out{text, size};
    text[0] = 0;
    out.add("%*s{\n", braceIndent, "");
    const auto* base = bytes(data);
    for (const StructField* f : fields) {
        // When the room runs short the remaining fields are left out. The closing brace is still
        // attempted and the result is still success.
        if (size - out.len < 32) break;
        out.add("%*s%.16s: ", fieldIndent, "", f->name);
        // The qualified name is needed because the local variable base, the start of the data,
        // hides the function of that name.
        if (kosp::value::base(f->format) == FMT_STRUCT) {
            out.add("\n");
            // The nested call writes straight behind the current text through a Text of its own,
            // so this one learns the added length only by measuring it afterwards.
            const int rc = GetStructureAsString(f->nestedTag, base + f->hostOffset, text + out.len, size - out.len);
            if (rc != cc::success) return rc;
            out.len += static_cast<int>(strnlen(text + out.len, static_cast<size_t>(size - out.len)));
            continue;
        }
        DTYPE field{};
        field.elementCount = f->count;
        field.format = static_cast<int16_t>(f->format);
        std::memcpy(field.tag, f->nestedTag, sizeof field.tag);
        // The cast only satisfies the descriptor's type; the conversion to text reads the data and
        // does not write to it.
        field.data = const_cast<uint8_t*>(base + f->hostOffset);
        DTYPE room{};
        room.elementCount = size - out.len;
        // The explicit separator keeps arrays on one line and rules out single-value mode, which a
        // small remaining room would otherwise select.
        _GetValuesArrayAsString(&field, text + out.len, &room, ", ", 0);
        // The length is measured because room.elementCount is not the text length for CHAR fields.
        // A field refused before any output adds nothing, since the text is already terminated at
        // this position.
        out.len += static_cast<int>(strnlen(text + out.len, static_cast<size_t>(size - out.len)));
    }
    out.add("%*s}\n", braceIndent, "");
    return cc::success;
}

// ---- Unpacking into records -----------------------------------------------

namespace {

// The widest source element unpacked into records (NAME64I: 64 + 4 bytes).
constexpr int kWidestUnpacked = 72;

// Converts up to capacity elements of elementSize bytes through fill, which sees one element and
// one fresh record. Elements beyond the capacity are dropped without an error. A count of 0 is a
// dimension error, while a negative count returns success with nothing written.
template <class Record, class Fill>
int unpack(const DTYPE* source, Record* records, int capacity, int elementSize, Fill fill)
{
    if (source == nullptr || records == nullptr) return cc::parameter_error;
    if (capacity < 1 || source->elementCount == 0) return cc::array_dimension_error;
    const int n = std::min(source->elementCount, capacity);
    if (n < 1) return cc::success;
    const auto* d = bytes(static_cast<const void*>(source->data));
    if (d == nullptr) return cc::parameter_error;
    // From the last element to the first: the records are wider than the
    // source elements, so a buffer converted in place keeps its values.
    // Each element is taken whole before its record overwrites it.
    alignas(8) uint8_t element[kWidestUnpacked];
    // Protects the local buffer: a new source layout wider than 72 bytes is refused until
    // kWidestUnpacked grows with it.
    if (elementSize < 1 || elementSize > static_cast<int>(sizeof element)) return cc::illegal_format;
    // For 8-byte INTINT elements and 16-byte pairs in one buffer, element 2 moves from byte 16 to
    // 32, then element 1 from 8 to 16, then element 0 stays at 0. Going upwards, record 0 would
    // overwrite element 1 before it was read.
    for (int i = n; i-- > 0;) {
        std::memcpy(element, d + static_cast<size_t>(i) * static_cast<size_t>(elementSize), static_cast<size_t>(elementSize));
        Record r{};
        fill(element, r);
        std::memcpy(&records[i], &r, sizeof r);
    }
    return cc::success;
}

// For sources that already have the record layout. Conversion onto the same address needs no copy,
// and memmove handles buffers that overlap only in part.
template <class Record>
int copyRecords(const DTYPE* source, Record* records, int capacity)
{
    if (source == nullptr || records == nullptr) return cc::parameter_error;
    if (capacity < 1 || source->elementCount == 0) return cc::array_dimension_error;
    const int n = std::min(source->elementCount, capacity);
    if (n < 1 || static_cast<const void*>(records) == static_cast<const void*>(source->data)) return cc::success;
    if (source->data == nullptr) return cc::parameter_error;
    std::memmove(records, source->data, static_cast<size_t>(n) * sizeof(Record));
    return cc::success;
}

} // namespace

int GetValuesAsDBLDBL(const DTYPE* source, DBLDBL_PAIR* pairs, int capacity)
{
    // These checks come before the switch because it reads source->format. They also fix which
    // error wins: an empty source gives the dimension error even when its format is unsupported.
    if (source == nullptr || pairs == nullptr) return cc::parameter_error;
    if (capacity < 1 || source->elementCount == 0) return cc::array_dimension_error;
    switch (base(source->format)) {
    case FMT_FLTINT:
        return unpack(source, pairs, capacity, 8, [](const uint8_t* e, DBLDBL_PAIR& p) {
            p.d1 = load<float>(e);
            p.d2 = load<int32_t>(e + 4);
        });
    case FMT_INTINT:
        return unpack(source, pairs, capacity, 8, [](const uint8_t* e, DBLDBL_PAIR& p) {
            p.d1 = load<int32_t>(e);
            p.d2 = load<int32_t>(e + 4);
        });
    case FMT_POINT:
        return unpack(source, pairs, capacity, 8, [](const uint8_t* e, DBLDBL_PAIR& p) {
            p.d1 = load<float>(e);
            p.d2 = load<float>(e + 4);
        });
    case FMT_DBLDBL: case FMT_DBLTIME: return copyRecords(source, pairs, capacity);
    default: return cc::illegal_format;
    }
}

int GetValuesAsNAME64DBL(const DTYPE* source, NAME64DBL_RECORD* records, int capacity)
{
    if (source == nullptr || records == nullptr) return cc::parameter_error;
    if (capacity < 1 || source->elementCount == 0) return cc::array_dimension_error;
    const int f = base(source->format);
    int width = 0;
    switch (f) {
    case FMT_NAME8I: width = 8; break;
    case FMT_NAME16I: width = 16; break;
    case FMT_NAME32I: width = 32; break;
    case FMT_NAME48I: width = 48; break;
    case FMT_NAME64I: width = 64; break;
    case FMT_NAME64DBL: case FMT_NAME64TIME: return copyRecords(source, records, capacity);
    default: return cc::illegal_format;
    }
    // The integer follows the name directly, so a NAME16I element is 20 bytes with its number at
    // offset 16. A 32-bit integer fits a double exactly.
    return unpack(source, records, capacity, width + 4, [width](const uint8_t* e, NAME64DBL_RECORD& r) {
        kosp::detail::copy_fixed(r.name, static_cast<size_t>(width), reinterpret_cast<const char*>(e));
        r.d = load<int32_t>(e + width);
    });
}

int GetValuesAsNAME64DBLDBL(const DTYPE* source, NAME64DBLDBL_RECORD* records, int capacity)
{
    if (source == nullptr || records == nullptr) return cc::parameter_error;
    if (capacity < 1 || source->elementCount == 0) return cc::array_dimension_error;
    // A name of width characters, then two numbers of the kinds given.
    enum Kind { kFloat, kInt, kDouble };
    struct Layout {
        int width;
        Kind first;
        Kind second;
    };
    Layout layout{};
    switch (base(source->format)) {
    case FMT_NAME16FLTINT: layout = {16, kFloat, kInt}; break;
    case FMT_NAME16INTINT: layout = {16, kInt, kInt}; break;
    case FMT_NAME16DBLDBL: layout = {16, kDouble, kDouble}; break;
    case FMT_NAME32DBLDBL: layout = {32, kDouble, kDouble}; break;
    case FMT_NAME64DBLDBL: return copyRecords(source, records, capacity);
    default: return cc::illegal_format;
    }
    const auto number = [](const uint8_t* at, Kind kind) {
        return kind == kFloat ? static_cast<double>(load<float>(at))
                              : kind == kInt ? static_cast<double>(load<int32_t>(at)) : load<double>(at);
    };
    const int firstSize = layout.first == kDouble ? 8 : 4;
    // NAME16FLTINT gives 16 + 4 + 4 = 24 bytes and NAME32DBLDBL gives 32 + 8 + 8 = 48. The second
    // number starts after the first one's actual size, at offset 20 in the former and 40 in the
    // latter.
    const int size = layout.width + firstSize + (layout.second == kDouble ? 8 : 4);
    // The lambda refers to locals of this function, which is sound because unpack calls it before
    // returning and does not keep it.
    return unpack(source, records, capacity, size, [&](const uint8_t* e, NAME64DBLDBL_RECORD& r) {
        kosp::detail::copy_fixed(r.name, static_cast<size_t>(layout.width), reinterpret_cast<const char*>(e));
        r.d1 = number(e + layout.width, layout.first);
        r.d2 = number(e + layout.width + firstSize, layout.second);
    });
}

namespace kosp::detail {
// Restoring the default separator also drops the pointer to a caller's string. The nesting depth
// needs no reset, since its guard brings it back on leaving the structure printer.
void resetArrayText()
{
    valuesAsStringSeparator.store("\n", std::memory_order_relaxed);
    gExtraDigits.store(0, std::memory_order_relaxed);
}
} // namespace kosp::detail
