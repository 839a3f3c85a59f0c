/*
 * Converts arrays of texts between fixed-width fields and arrays of char pointers.
 * GetValuesAsStringEx and PutValuesFromString check formats and bounds, then copy field to field
 * with copyFixed or, as soon as one side holds pointers, describe the wanted part as a DTYPE and
 * pass it to mapStringArrays. Pointers made from fields refer to the source's own bytes or to a
 * work area of the calling thread, so they are good only while the source lives unchanged and
 * until that thread's next such conversion.
 */
#include "kosp/runtime/string_convert.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "kosp/runtime/completion_codes.h"
#include "kosp/runtime/runtime_reset.h"
#include "kosp/runtime/value_detail.h"

// Read when a thread first needs its work area. A later change does not resize the areas that
// threads already have.
std::atomic<int> tmpWorkAreaSize{65536};

namespace {

using namespace kosp::value;
namespace cc = kosp::cc;

constexpr int kPointerSize = static_cast<int>(sizeof(char*));

// Where the text of one element of a fixed text format lies.
struct Field {
    int size;     // bytes of one element
    int offset;   // start of the text in the element
    int capacity; // characters of the text
};

// kSourceWithByte adds byte text and kTarget adds the two 72-byte formats; kSource admits neither.
// mapStringArrays passes kTarget for its source too, so it reads the 72-byte formats but not byte
// text.
enum FieldUse { kSourceWithByte, kSource, kTarget };

// The text field of a fixed text format; chars is the capacity of a char
// (or byte) text. False for formats that the use does not admit.
bool fixedField(int f, int chars, FieldUse use, Field* out)
{
    switch (f) {
    case FMT_BYTE:
        if (use != kSourceWithByte) return false;
        [[fallthrough]];
    // A char array is one text, not many: its element count is the width. A negative count becomes
    // 0, which gives an empty field that putText leaves alone.
    case FMT_CHAR: chars = std::max(chars, 0); *out = {chars, 0, chars}; return true;
    case FMT_NAME8: *out = {8, 0, 8}; return true;
    case FMT_NAME16: *out = {16, 0, 16}; return true;
    case FMT_NAME32: *out = {32, 0, 32}; return true;
    case FMT_NAME48: *out = {48, 0, 48}; return true;
    case FMT_NAME64: *out = {64, 0, 64}; return true;
    case FMT_USTRING: *out = {96, 16, 80}; return true;
    case FMT_UNAME: *out = {32, 16, 16}; return true;
    case FMT_NAME64DBL: case FMT_NAME64TIME:
        if (use != kTarget) return false;
        *out = {72, 0, 64};
        return true;
    default: return false;
    }
}

bool isPointerFormat(int f)
{
    return f == FMT_STRING || f == FMT_KEYVALUE;
}

// Clears one target element and copies a text into its field, cut at the
// smaller of the field's capacity and the source's.
void putText(uint8_t* element, const Field& field, const char* text, int sourceCapacity)
{
    if (field.size <= 0) return;
    // The whole element is cleared, including bytes before and after the text, such as the first
    // 16 of FMT_USTRING. A null text therefore leaves an empty element.
    std::memset(element, 0, static_cast<size_t>(field.size));
    const int limit = std::min(field.capacity, sourceCapacity);
    if (text == nullptr || limit <= 0) return;
    // strnlen keeps the read within limit, so the source needs no terminator. A text that fills
    // the field gets none either: 8 characters in FMT_NAME8 take all 8 bytes.
    std::memcpy(element + field.offset, text, strnlen(text, static_cast<size_t>(limit)));
}

// Copies k fixed texts: target element first + j receives source element j.
// A source that shares bytes with the target is read from a copy.
void copyFixed(uint8_t* target, const Field& tf, const uint8_t* source, const Field& sf, int k)
{
    const size_t sourceBytes = static_cast<size_t>(k) * static_cast<size_t>(sf.size);
    const size_t targetBytes = static_cast<size_t>(k) * static_cast<size_t>(tf.size);
    std::vector<uint8_t> copy;
    // Each target element is cleared before its text is copied, so an overlap would destroy source
    // elements not read yet. Widening FMT_NAME8 to FMT_NAME16 in place, element 0 clears bytes 0
    // to 15, and source element 1 lies in bytes 8 to 15. Ranges that only touch need no copy.
    if (source < target + targetBytes && target < source + sourceBytes) {
        copy.assign(source, source + sourceBytes);
        source = copy.data();
    }
    for (int j = 0; j < k; ++j)
        putText(target + static_cast<size_t>(j) * static_cast<size_t>(tf.size), tf,
                reinterpret_cast<const char*>(source + static_cast<size_t>(j) * static_cast<size_t>(sf.size) + sf.offset),
                sf.capacity);
}

// The calling thread's work area, made at its first need.
struct WorkArea {
    std::unique_ptr<char[]> bytes;
    int size = 0;
};
// One area for each thread, so no lock is needed; pointers into it end with the thread.
thread_local WorkArea tWorkArea;

char* workArea(int* size)
{
    if (!tWorkArea.bytes) {
        const int want = std::max(tmpWorkAreaSize.load(std::memory_order_relaxed), 1);
        // A failed allocation gives null instead of an exception, and mapStringArrays reports it
        // as out_of_local_memory.
        tWorkArea.bytes.reset(new (std::nothrow) char[static_cast<size_t>(want)]());
        if (!tWorkArea.bytes) return nullptr;
        tWorkArea.size = want;
    }
    *size = tWorkArea.size;
    return tWorkArea.bytes.get();
}

} // namespace

// mode 1 turns pointers into fields, 2 fields into pointers, and 3 copies pointers. start counts
// source elements only; the target is filled from its element 0. The work area is fetched before
// the mode is looked at, so each mode can fail for lack of memory.
int mapStringArrays(DTYPE* target, const DTYPE* source, int mode, int start)
{
    if (target == nullptr || source == nullptr) return cc::parameter_error;
    if (start < 0) return cc::array_dimension_error;
    int areaSize = 0;
    char* area = workArea(&areaSize);
    if (area == nullptr) return cc::out_of_local_memory;
    // A start at or past the source's end makes k less than 1, which succeeds without writing,
    // even with null data.
    int k = std::min(target->elementCount, source->elementCount - start);
    const int tf = base(target->format);
    const int sf = base(source->format);
    auto* t = bytes(target->data);
    const auto* s = bytes(static_cast<const void*>(source->data));

    switch (mode) {
    case 1: {
        Field field{};
        if (!isPointerFormat(sf) || !fixedField(tf, target->elementCount, kTarget, &field)) return cc::illegal_format;
        // A char target holds a single text, so only one pointer is used however many characters
        // it has.
        if (tf == FMT_CHAR) k = std::min(k, 1);
        if (k < 1) return cc::success;
        if (t == nullptr || s == nullptr) return cc::parameter_error;
        for (int i = 0; i < k; ++i) {
            const auto* text = load<const char*>(s + static_cast<size_t>(start + i) * kPointerSize);
            // The length behind a pointer is unknown, so the field's own capacity serves as the
            // source limit, and reading ends there or at the terminator.
            putText(t + static_cast<size_t>(i) * static_cast<size_t>(field.size), field, text, field.capacity);
        }
        return cc::success;
    }
    case 2: {
        Field field{};
        if (!isPointerFormat(tf) || !fixedField(sf, source->elementCount, kTarget, &field)) return cc::illegal_format;
        if (sf == FMT_CHAR) k = std::min(k, 1);
        if (k < 1) return cc::success;
        if (t == nullptr || s == nullptr) return cc::parameter_error;
        // Each call fills the area from its start again, overwriting texts that an earlier call on
        // this thread placed there.
        int used = 0;
        for (int i = 0; i < k; ++i) {
            const auto* text = reinterpret_cast<const char*>(s + static_cast<size_t>(start + i) * static_cast<size_t>(field.size) +
                                                             field.offset);
            // A shorter text already ends with a zero inside its field, so the target can point
            // straight into the source. A full one needs capacity + 1 bytes of the area: 9 for
            // FMT_NAME8, so 65536 bytes take 7281 such texts.
            if (strnlen(text, static_cast<size_t>(field.capacity)) == static_cast<size_t>(field.capacity)) {
                // The text fills its field: a terminated copy in the work area.
                if (areaSize - used < field.capacity + 1) break;
                char* copy = area + used;
                std::memcpy(copy, text, static_cast<size_t>(field.capacity));
                copy[field.capacity] = 0;
                used += field.capacity + 1;
                text = copy;
            }
            store(t + static_cast<size_t>(i) * kPointerSize, text);
        }
        return cc::success;
    }
    case 3:
        if (!isPointerFormat(tf) || !isPointerFormat(sf)) return cc::illegal_format;
        if (k < 1) return cc::success;
        if (t == nullptr || s == nullptr) return cc::parameter_error;
        // Only the pointers move, the texts stay where they are. memmove allows both arrays to
        // overlap.
        std::memmove(t, s + static_cast<size_t>(start) * kPointerSize, static_cast<size_t>(k) * kPointerSize);
        return cc::success;
    default: return cc::illegal_format;
    }
}

// start counts elements of buffer, and the source is read from its element 0. count is the
// buffer's full element count, or its width in characters for a char target.
int GetValuesAsStringEx(const DTYPE* source, void* buffer, int format, int count, int start)
{
    if (source == nullptr || buffer == nullptr) return cc::parameter_error;
    if (count < 1 || source->elementCount == 0) return cc::array_dimension_error;
    const int sf = base(source->format);
    const int tf = base(format);
    const bool sourcePointers = isPointerFormat(sf);
    const bool targetPointers = isPointerFormat(tf);
    Field sfield{};
    Field tfield{};
    if (!sourcePointers && !fixedField(sf, source->elementCount, kSourceWithByte, &sfield)) return cc::illegal_format;
    if (!targetPointers && !fixedField(tf, count, kTarget, &tfield)) return cc::illegal_format;
    // A char target has just one element, so start is ignored instead of being checked.
    if (tf == FMT_CHAR)
        start = 0;
    else if (start < 0 || start >= count)
        return cc::array_dimension_error;
    if (source->data == nullptr) return cc::parameter_error;
    auto* out = bytes(buffer);
    const int targetSize = targetPointers ? kPointerSize : tfield.size;

    if (sourcePointers || targetPointers) {
        DTYPE slice{};
        slice.format = static_cast<int16_t>(tf);
        // With count 10, start 4 and 20 source elements, the slice has 6 elements, and buffer
        // elements 4 to 9 are filled. A char target keeps count, since that is its width.
        slice.elementCount = tf == FMT_CHAR ? count : std::min(count - start, source->elementCount);
        slice.data = out + static_cast<size_t>(start) * static_cast<size_t>(targetSize);
        const int mode = sourcePointers && targetPointers ? 3 : (sourcePointers ? 1 : 2);
        return mapStringArrays(&slice, source, mode, 0);
    }
    // A char or byte source is one text: 80 characters read into FMT_NAME16 fill one element, cut
    // at 16.
    const int sourceElements = (sf == FMT_CHAR || sf == FMT_BYTE) ? 1 : source->elementCount;
    const int k = std::min(sourceElements, tf == FMT_CHAR ? 1 : count - start);
    if (k < 1) return cc::success;
    copyFixed(out + static_cast<size_t>(start) * static_cast<size_t>(targetSize), tfield,
              bytes(static_cast<const void*>(source->data)), sfield, k);
    return cc::success;
}

// The mirror of GetValuesAsStringEx: here start counts elements of source, and the target is
// filled from its element 0.
int PutValuesFromString(DTYPE* target, const void* source, int format, int count, int start)
{
    if (target == nullptr || source == nullptr) return cc::parameter_error;
    const int tf = base(target->format);
    const int sf = base(format);
    // A char target may come with a count of 0: an empty char source then clears the target's
    // text.
    if (tf != FMT_CHAR && (count < 1 || target->elementCount == 0)) return cc::array_dimension_error;
    const bool sourcePointers = isPointerFormat(sf);
    const bool targetPointers = isPointerFormat(tf);
    Field sfield{};
    Field tfield{};
    if (!sourcePointers && !fixedField(sf, count, kSource, &sfield)) return cc::illegal_format;
    if (sf == FMT_CHAR)
        start = 0;
    else if (start < 0 || start >= count)
        return cc::array_dimension_error;
    if (!targetPointers && !fixedField(tf, target->elementCount, kTarget, &tfield)) return cc::illegal_format;
    if (target->data == nullptr) return cc::parameter_error;
    const auto* in = bytes(source);
    const int sourceSize = sourcePointers ? kPointerSize : sfield.size;

    if (sourcePointers || targetPointers) {
        // The source from element start on, as its own descriptor.
        DTYPE rest{};
        rest.format = static_cast<int16_t>(sf);
        rest.elementCount = sf == FMT_CHAR ? count : count - start;
        // The cast only fits the descriptor's type; mapStringArrays reads through its source and
        // does not write to it.
        rest.data = const_cast<uint8_t*>(in + static_cast<size_t>(start) * static_cast<size_t>(sourceSize));
        const int mode = sourcePointers && targetPointers ? 3 : (sourcePointers ? 1 : 2);
        // start is already part of rest.data, so 0 is passed; passing start again would skip the
        // elements twice.
        return mapStringArrays(target, &rest, mode, 0);
    }
    const int sourceElements = sf == FMT_CHAR ? 1 : count;
    // With count 10, start 4 and a target of 8 elements, k is 6, and target elements 6 and 7 keep
    // their contents.
    const int k = std::min(tf == FMT_CHAR ? 1 : target->elementCount, sourceElements - start);
    if (k < 1) return cc::success;
    copyFixed(bytes(target->data), tfield, in + static_cast<size_t>(start) * static_cast<size_t>(sourceSize), sfield, k);
    return cc::success;
}

namespace kosp::detail {
void resetStringConvert()
{
    // Affects only threads that have not made their work area yet.
    tmpWorkAreaSize.store(65536, std::memory_order_relaxed);
}
} // namespace kosp::detail
