/*
 * Turns requests to the site's central services into synchronous link calls. A typical function
 * checks its arguments, builds a device name and property, describes the caller's memory in DTYPE
 * records and lets ExecLinkEx wait for the answer. Archive reads first split the full name with
 * ArchiveName. Reads of a fixed format then go through readArchive straight into the caller's
 * buffer, while reads of any format land in one process-wide readback buffer that
 * unpackArchivedData takes apart. That buffer outlives the call because unpacked texts point into
 * it, until the next such read or FreeArchivedDataReadbackBuffer.
 */
#include "kosp/client/central_services.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "kosp/client/exec_link.h"
#include "kosp/client/system_queries.h"
#include "kosp/runtime/completion_codes.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/fixed_text.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/struct_registry.h"
#include "kosp/runtime/value_text.h"

using kosp::detail::copy_fixed;
namespace cc = kosp::cc;

namespace {

constexpr int kCallMs = 200;
// kReadCounted is kRead with bit 0x4000 added. The two trace reads use plain kRead; the reads of
// annotations and of lists of records use kReadCounted.
constexpr int kRead = 0x81, kReadCounted = 0x4081, kWrite = 0x82;

// The descriptor only points at data and copies nothing but the tag, so the memory must stay valid
// until the call that uses it has returned.
DTYPE describe(void* data, int format, int count, const char* tag = nullptr)
{
    DTYPE d{};
    d.elementCount = count;
    d.format = static_cast<int16_t>(format);
    d.data = data;
    if (tag != nullptr) copy_fixed(d.tag, sizeof d.tag, tag);
    return d;
}

DTYPE nothing() { return describe(nullptr, kosp::FMT_NULL, 0); }

// The count leaves out the terminating zero: "abc" goes as 3 characters. The pointer must not be
// null, so callers test or replace it first.
DTYPE text(const char* s) { return describe(const_cast<char*>(s), kosp::FMT_CHAR, static_cast<int>(std::strlen(s))); }

int nowSeconds()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<int>(tv.tv_sec);
}

// The comparison ignores case, so "history" also selects the central archive. A null server must
// have been replaced by its default before.
bool isCentralArchive(const char* server) { return stricmp(server, "HISTORY") == 0; }

// The readback buffer of GetArchivedDataAsAnyEx, with a zero byte beyond
// its capacity so a text read from it always ends.
char* _arch_rb_buf_ = nullptr;
// Counts the usable bytes only; the allocation is one byte larger.
size_t _arch_rb_buf_capacity = 0;

// Grows the buffer but never shrinks it. Growing may move the block, which invalidates texts
// handed out by an earlier read.
bool reserveReadback(size_t bytes)
{
    if (_arch_rb_buf_ != nullptr && _arch_rb_buf_capacity >= bytes) return true;
    auto* grown = static_cast<char*>(std::realloc(_arch_rb_buf_, bytes + 1));
    // A failed realloc leaves the old block allocated, so pointer and capacity stay as they were
    // and still match.
    if (grown == nullptr) return false;
    _arch_rb_buf_ = grown;
    _arch_rb_buf_capacity = bytes;
    return true;
}

// A full property name split for an archive read: the device and the
// property (the local history's ".HST" added where the name asks for it).
struct ArchiveName {
    char device[193];
    char property[65];
    // The parser's result. Callers return it when it is not 0 and use device and property only
    // after that test.
    int code;
    ArchiveName(const char* name, int historySuffix)
        : code(parseFullDeviceName(name, device, property, historySuffix))
    {
    }
};

} // namespace

// --- Logbook ---

int registerLogBookMsgStruct()
{
    // Registered while the registry lacks it: freeing the server's memory
    // empties the registry.
    static std::mutex once;
    // The test for the structure and its registration happen under one lock, so two threads cannot
    // both find it missing and add the fields twice.
    std::lock_guard<std::mutex> lock(once);
    if (GetStructSize("LogBookMsg") > 0) return 0;
    int code = 0;
    struct Field {
        const char* name;
        int format;
        int count;
        int offset;
    };
    // Offsets come from the C++ struct itself, so the registered layout follows its padding. The
    // texts take 64 + 16 + 64 + 2048 = 2192 bytes, which is where the image begins.
    static const Field fields[] = {
        {"header", kosp::FMT_CHAR, 64, offsetof(kosp::LogBookMsg, header)},
        {"severity", kosp::FMT_CHAR, 16, offsetof(kosp::LogBookMsg, severity)},
        {"author", kosp::FMT_CHAR, 64, offsetof(kosp::LogBookMsg, author)},
        {"message", kosp::FMT_CHAR, 2048, offsetof(kosp::LogBookMsg, message)},
        {"image", kosp::FMT_IMAGE, 1, offsetof(kosp::LogBookMsg, image)},
    };
    for (const Field& f : fields) {
        code = AddFieldToStruct("LogBookMsg", f.offset, f.count, f.format, f.name);
        if (code != 0) {
            feclogEx(kLogError, "cannot add field %.16s to struct %.16s : %.32s", f.name, "LogBookMsg", cc2str(code));
            return code;
        }
    }
    // Sealing gives the registry the full size of the struct, and comes only after every field was
    // added.
    code = SealTaggedStruct("LogBookMsg", sizeof(kosp::LogBookMsg), 1);
    if (code != 0) feclogEx(kLogError, "cannot seal structure %.16s : %.32s", "LogBookMsg", cc2str(code));
    return code;
}

// The entry refers to the caller's bytes without copying them, so they must live until the entry
// has been sent. Frame size and buffer size both become length. A null message is ignored.
void pushLogbookImageBytes(kosp::LogBookMsg* message, unsigned char* bytes, int length)
{
    if (message == nullptr) return;
    message->image.hdr.sourceFormat = 14;
    message->image.hdr.appFrameSize = length;
    message->image.bufferSize = length;
    message->image.data = bytes;
}

int PrintToLogbook(const char* server, const char* device, const char* header, const char* severity,
                   const char* author, const char* message, unsigned char* imageBytes, int imageLength, int report)
{
    registerLogBookMsgStruct();
    kosp::LogBookMsg entry{};
    // Bytes without a positive length, or a length without bytes, count as no image, and the
    // message can then still go as plain text.
    const bool image = imageBytes != nullptr && imageLength >= 1;
    if (image) pushLogbookImageBytes(&entry, imageBytes, imageLength);
    if (header != nullptr) copy_fixed(entry.header, sizeof entry.header, header);
    if (severity != nullptr) copy_fixed(entry.severity, sizeof entry.severity, severity);
    if (author != nullptr) copy_fixed(entry.author, sizeof entry.author, author);
    if (message == nullptr) return cc::parameter_error;
    char name[160];
    std::snprintf(name, sizeof name, "%.72s/%.64s", server != nullptr ? server : "/SITE/LogBook.Proxy",
                  device != nullptr ? device : "TEST");
    DTYPE input;
    // Plain text points directly at the caller's message, so it is not bound to the 2048 bytes of
    // the entry's message field. One extra item is enough to switch to the structure.
    if (header == nullptr && severity == nullptr && author == nullptr && !image) {
        input = text(message);
    } else {
        copy_fixed(entry.message, sizeof entry.message, message);
        input = describe(&entry, kosp::FMT_STRUCT, 1, "LogBookMsg");
    }
    DTYPE output = nothing();
    // This call may wait 1000 ms, five times the kCallMs used for events and archive reads.
    return ExecLinkEx(name, report ? "Print.Report" : "Print", &output, &input, 2, 1000);
}

// --- Event stores ---

int _sndEvntTrgr(const char* store, const char* text, int value1, int value2, int value3, int value4, int value5,
                 int flag)
{
    if (store == nullptr || store[0] == 0) return cc::parameter_error;
    char name[257];
    // A slash marks a full device name, which is used as given and needs no context from the
    // process.
    if (std::strchr(store, '/') != nullptr) {
        std::snprintf(name, sizeof name, "%.256s", store);
    } else {
        // Checked here because the "%.64s" below would silently shorten a longer name and could
        // address a different store.
        if (std::strlen(store) > 64) return cc::illegal_device;
        const char* context = kosp::hooks::deviceContext();
        if (context == nullptr || context[0] == 0) return 16;
        std::snprintf(name, sizeof name, "/%.32s/EVENTSTORE/%.64s", context, store);
    }
    int32_t values[6] = {value1, value2, value3, value4, value5, flag};
    // A negative value5 wins over the flag: with value5 = -1 and flag = 1 only value1 and value2
    // are sent. The flag itself travels as the sixth value.
    const int sent = value5 < 0 ? 2 : (flag & 1) ? 6 : 5;
    // Starts as value2, so the annotation ends in that number unless the call stores another one
    // here.
    int32_t event = value2;
    DTYPE input = describe(values, kosp::FMT_INT32, sent);
    DTYPE output = describe(&event, kosp::FMT_INT32, 1);
    const int code = ExecLinkEx(name, "TRIGGER", &output, &input, kWrite, kCallMs);
    if (code != 0) return code;
    char annotation[500];
    // At most 480 characters of text, the "@" and 11 characters of number, 492 in all, fit the 500
    // bytes with their zero. The number ties the text to the event.
    std::snprintf(annotation, sizeof annotation, "%.480s@%d", text != nullptr ? text : "", event);
    DTYPE note = ::text(annotation);
    DTYPE none = nothing();
    // An error from this second call does not undo the trigger: the event has been sent by then,
    // and repeating the whole function would trigger again.
    return ExecLinkEx(name, "ANNOTATE", &none, &note, kWrite, kCallMs);
}

int SendEventTriggerEx(const char* store, const char* text, int value1, int value2, int value3, int value4,
                       int value5, int flag)
{
    return _sndEvntTrgr(store, text, value1, value2, value3, value4, value5, flag);
}

int sendEventTrigger(const char* store, const char* text, int value1)
{
    // The -1 for value5 makes this the short form: value1 and a 0 are sent.
    return SendEventTriggerEx(store, text, value1, 0, 0, 0, -1, 0);
}

int SendEventTrigger(const char* store, const char* text, int value1) { return sendEventTrigger(store, text, value1); }

// --- Annotations ---

int GetArchiveAnnotation(const char* context, const char* server, const char* record, char* buffer, int length,
                         int timeoutMs, int time)
{
    if (context == nullptr || buffer == nullptr) return cc::parameter_error;
    if (length < 64) return cc::buffer_too_small;
    if (server == nullptr) server = "HISTORY";
    if (record == nullptr) record = "State";
    char name[200];
    const char* property;
    if (!isCentralArchive(server)) {
        std::snprintf(name, sizeof name, "/%.32s/%.32s/%d", context, server, time);
        property = "HISTORY.CMT";
    } else {
        // For the central archive the record is the device and "@time" picks the moment, as in
        // "State@1000". A local history has the time alone as its device, and record plays no
        // part.
        std::snprintf(name, sizeof name, "/%.32s/%.32s/%.64s@%d", context, "HISTORY", record, time);
        property = "RECORD.CMT";
    }
    DTYPE output = describe(buffer, kosp::FMT_CHAR, length);
    DTYPE input = nothing();
    return ExecLinkEx(name, property, &output, &input, kReadCounted, std::max(timeoutMs, 100));
}

int GetArchiveAnnotationTimes(const char* context, const char* server, const char* record, void* buffer,
                              int format, int* count, int timeoutMs, int start, int stop)
{
    if (context == nullptr || buffer == nullptr || count == nullptr) return cc::parameter_error;
    if (*count <= 0) return cc::array_dimension_error;
    if (server == nullptr) server = "HISTORY";
    if (record == nullptr) record = "State";
    char name[200];
    const char* property;
    if (!isCentralArchive(server)) {
        std::snprintf(name, sizeof name, "/%.32s/%.32s", context, server);
        property = "HISTORY.CMTS";
    } else {
        std::snprintf(name, sizeof name, "/%.32s/%.32s/%.64s", context, server, record);
        property = "RECORD.CMTS";
    }
    int32_t range[2] = {start, stop};
    // The range is sent only when it is a real one: 100 to 200 goes out, while 100 to 100 or a
    // start of 0 sends no input, and the request is then unbounded.
    DTYPE input = 0 < start && start < stop ? describe(range, kosp::FMT_INT32, 2) : nothing();
    DTYPE output = describe(buffer, format, *count);
    const int code = ExecLinkEx(name, property, &output, &input, kReadCounted, std::max(timeoutMs, 100));
    // On a failure count keeps the caller's value, so it tells the number delivered only when the
    // result is 0.
    if (code != 0) return code;
    *count = std::min(output.elementCount, *count);
    // The descriptor gets the limited count too; otherwise the sort could run beyond the caller's
    // buffer.
    output.elementCount = *count;
    sortDataValues(&output);
    return 0;
}

int SetArchiveAnnotation(const char* context, const char* server, const char* record, const char* text,
                         int keepAlive, int timeoutMs, int time)
{
    if (context == nullptr || text == nullptr) return cc::parameter_error;
    if (server == nullptr) server = "HISTORY";
    if (record == nullptr) record = "State";
    // Done before the name is built, since the time becomes part of it.
    if (time <= 0) time = nowSeconds();
    char name[220];
    const char* property;
    if (!isCentralArchive(server)) {
        std::snprintf(name, sizeof name, "/%.32s/%.32s/%d", context, server, time);
        property = "HISTORY.CMT";
    } else {
        // The keep-alive mark exists only in the central form of the name; for a local history
        // keepAlive has no effect.
        std::snprintf(name, sizeof name, "/%.32s/%.32s/%.64s@%d%s", context, server, record, time,
                      keepAlive ? "[KEEPALIVE]" : "");
        property = "RECORD.CMT";
    }
    DTYPE input = ::text(text);
    DTYPE output = nothing();
    return ExecLinkEx(name, property, &output, &input, kWrite, std::max(timeoutMs, 100));
}

// --- Archive reads ---

namespace {

// One archive read of count elements of format into buffer; the number
// delivered, never more than count.
int readArchive(const ArchiveName& n, const int32_t* input, int inputCount, void* buffer, int format, int count,
                int access, int* delivered, double* stamp = nullptr)
{
    DTYPE in = describe(const_cast<int32_t*>(input), kosp::FMT_INT32, inputCount);
    DTYPE out = describe(buffer, format, count);
    // The count is passed by value, so delivered may point at the caller's own count variable. It
    // is written only after the call, limited to 0 up to count, and is 0 on a failure.
    const int code = ExecLinkEx(n.device, n.property, &out, &in, access, kCallMs);
    *delivered = code == 0 ? std::clamp(out.elementCount, 0, count) : 0;
    if (stamp != nullptr) *stamp = code == 0 ? out.timeStamp : 0;
    return code;
}

} // namespace

int GetArchivedData(const char* name, int index, int start, int stop, kosp::ArchivedFloat* buffer, int16_t* count)
{
    if (count == nullptr || *count <= 0) return cc::buffer_too_small;
    if (name == nullptr || buffer == nullptr) return cc::parameter_error;
    const ArchiveName n(name, 1);
    if (n.code != 0) return n.code;
    const int32_t input[3] = {start, stop, index};
    int delivered = 0;
    // The number goes through an int first, because the caller's count has 16 bits. It cannot
    // exceed the count that came in, so narrowing it back loses nothing.
    const int code = readArchive(n, input, 3, buffer, kosp::FMT_FLTINT, *count, kReadCounted, &delivered);
    *count = static_cast<int16_t>(delivered);
    return code;
}

int GetArchivedDataAsFloat(const char* name, int start, int stop, kosp::ArchivedFloat* buffer, int* count)
{
    if (count == nullptr || *count <= 0) return cc::buffer_too_small;
    if (name == nullptr || buffer == nullptr) return cc::parameter_error;
    const ArchiveName n(name, 1);
    if (n.code != 0) return n.code;
    const int32_t input[2] = {start, stop};
    return readArchive(n, input, 2, buffer, kosp::FMT_FLTINT, *count, kReadCounted, count);
}

int GetArchivedTraceDataAsFloat(const char* name, int start, int stop, float* buffer, int count)
{
    if (count <= 0) return cc::buffer_too_small;
    if (name == nullptr || buffer == nullptr) return cc::parameter_error;
    const ArchiveName n(name, 1);
    if (n.code != 0) return n.code;
    const int32_t input[2] = {start, stop};
    int delivered = 0;
    // The number delivered is dropped here; the caller gets only the completion code.
    return readArchive(n, input, 2, buffer, kosp::FMT_FLOAT, count, kRead, &delivered);
}

int GetArchivedDataAsSnapshot(const char* name, int64_t* time, float* buffer, int count)
{
    if (time == nullptr) return cc::parameter_error;
    if (count <= 0) return cc::buffer_too_small;
    if (name == nullptr || buffer == nullptr) return cc::parameter_error;
    const ArchiveName n(name, 1);
    if (n.code != 0) return n.code;
    // Start and stop are the same moment, which asks for one trace rather than a range. The time
    // is narrowed to 32 bits for the request.
    const int32_t input[2] = {static_cast<int32_t>(*time), static_cast<int32_t>(*time)};
    int delivered = 0;
    double stamp = 0;
    // The stamp replaces the requested time even on a failure, where it is 0; a caller that wants
    // to retry must keep its own copy of the time.
    const int code = readArchive(n, input, 2, buffer, kosp::FMT_FLOAT, count, kRead, &delivered, &stamp);
    *time = static_cast<int64_t>(stamp);
    return code;
}

int GetArchivedDataAsText(const char* name, int start, int stop, kosp::ArchivedText* buffer, int* count)
{
    if (count == nullptr || *count <= 0) return cc::buffer_too_small;
    if (name == nullptr || buffer == nullptr) return cc::parameter_error;
    const ArchiveName n(name, 1);
    if (n.code != 0) return n.code;
    const int32_t input[2] = {start, stop};
    return readArchive(n, input, 2, buffer, kosp::FMT_NAME32I, *count, kReadCounted, count);
}

namespace kosp::detail {

// Walks the answer with a byte offset, since elements may differ in length. An element that is not
// whole ends the walk, because the start of the next one cannot be known without its length.
int unpackArchivedData(const char* answer, int64_t bytes, int elements, int format, int carried, void* times,
                       void* buffer)
{
    auto* header = static_cast<char*>(times);
    int unpacked = 0;
    int64_t at = 0;
    for (int i = 0; i < elements && at + 16 <= bytes; ++i) {
        // The header is copied before the value is checked, so times may receive one entry more
        // than the returned number; entries from that number on do not count.
        if (header != nullptr) std::memcpy(header + 16 * static_cast<int64_t>(i), answer + at, 16);
        if (format == FMT_IMAGE) {
            // An image has the 16-byte element header, 188 bytes of image header and then the
            // frame at 204. The frame's length is read from the four bytes just before it.
            if (at + 204 > bytes) break;
            auto& image = static_cast<ImageRecord*>(buffer)[i];
            int32_t frame = 0;
            std::memcpy(&frame, answer + at + 200, sizeof frame);
            // The length comes from the answer and is compared with the bytes left before it is
            // used, so neither the copy nor the next offset can leave the answer.
            if (frame < 0 || frame > bytes - at - 204) break;
            std::memcpy(&image.hdr, answer + at + 16, sizeof image.hdr);
            // The caller's frame buffer takes what it holds of the frame.
            const int kept = image.data != nullptr ? std::clamp(frame, 0, std::max(image.bufferSize, 0)) : 0;
            if (kept > 0) std::memcpy(image.data, answer + at + 204, static_cast<size_t>(kept));
            // The header now tells what the caller really holds. With a frame of 1000 bytes and a
            // buffer of 600, 600 are copied and reported, yet the offset moves on by 204 + 1000 to
            // reach the next element.
            image.hdr.appFrameSize = kept;
            at += 204 + static_cast<int64_t>(frame);
        } else if (format == FMT_STRING || format == FMT_KEYVALUE) {
            const char* text = answer + at + 16;
            const size_t room = static_cast<size_t>(bytes - at - 16);
            const size_t length = strnlen(text, room);
            if (length == room) break;   // no end inside the answer
            // Only the pointer is handed out, so the answer must outlive the caller's use of it.
            // For "abc" at offset 0 the text starts at 16 and the next element at 16 + 3 + 1 = 20.
            static_cast<const char**>(buffer)[i] = text;
            at += 16 + static_cast<int64_t>(length) + 1;
        } else {
            if (carried < 0 || at + 16 + carried > bytes) break;
            // In the answer each value follows its own header, while buffer receives them packed.
            // With 4-byte values, element 2 is read from offset 2 * 20 + 16 = 56 and written to
            // offset 8.
            std::memcpy(static_cast<char*>(buffer) + static_cast<int64_t>(carried) * i, answer + at + 16,
                        static_cast<size_t>(carried));
            at += 16 + static_cast<int64_t>(carried);
        }
        ++unpacked;
    }
    return unpacked;
}

} // namespace kosp::detail

int GetArchivedDataAsAnyEx(const char* name, int start, int stop, int index, int sample, void* times, void* buffer,
                           int format, const char* tag, int* count)
{
    if (buffer == nullptr || name == nullptr) return cc::parameter_error;
    if (count == nullptr || *count <= 0) return cc::buffer_too_small;
    char carriedTag[17];
    // A structure is known by its tag, any other format by the name itof gives; the same text
    // later tells the link which value sits behind each header.
    std::snprintf(carriedTag, sizeof carriedTag, "%.16s", format == kosp::FMT_STRUCT && tag != nullptr ? tag : itof(format));
    const int carried = getCarriedFormatSize(carriedTag);
    // A negative size is an error code with its sign turned, so it is turned back for the caller.
    if (carried < 0) return -carried;
    const ArchiveName n(name, 1);
    if (n.code != 0) return n.code;
    const int wanted = *count;
    // The stride of an element as it arrives, and the room the link layer
    // may fill for one (an image's is larger than its stride).
    int64_t stride = carried + 16;
    // Only the first image record's bufferSize sets the room per element, so it should be no
    // smaller than those of the others. A bufferSize of 1000 gives 1204 bytes.
    if (format == kosp::FMT_IMAGE) stride = 188 + static_cast<const kosp::ImageRecord*>(buffer)->bufferSize + 16;
    if (format == kosp::FMT_STRING || format == kosp::FMT_KEYVALUE) stride = 144;
    // Computed in 64 bits so that a large count cannot overflow before the limit is tested. Ten
    // 4-byte values need 10 * 20 = 200 bytes.
    const int64_t room = static_cast<int64_t>(wanted) * std::max<int64_t>(stride, carried + 16);
    if (room > 0x7fffffff || !reserveReadback(static_cast<size_t>(room))) {
        *count = 0;
        return cc::out_of_local_memory;
    }
    // Clears the whole capacity, not just this read's room, so nothing of an earlier, longer
    // answer can pass for data and the extra last byte is zero. Texts handed out before are wiped
    // here.
    std::memset(_arch_rb_buf_, 0, _arch_rb_buf_capacity + 1);
    // Negative index and sample values are sent as 0, the values GetArchivedDataAsAny passes.
    const int32_t input[4] = {start, stop, std::max(index, 0), std::max(sample, 0)};
    DTYPE in = describe(const_cast<int32_t*>(input), kosp::FMT_INT32, 4);
    DTYPE out = describe(_arch_rb_buf_, kosp::FMT_HISTORY, wanted, carriedTag);
    const int code = ExecLinkEx(n.device, n.property, &out, &in, kReadCounted, kCallMs);
    if (code != 0) {
        *count = 0;
        return code;
    }
    *count = kosp::detail::unpackArchivedData(_arch_rb_buf_, room, std::clamp(out.elementCount, 0, wanted), format,
                                              carried, times, buffer);
    return 0;
}

int GetArchivedDataAsAny(const char* name, int start, int stop, void* times, void* buffer, int format,
                         const char* tag, int* count)
{
    return GetArchivedDataAsAnyEx(name, start, stop, 0, 0, times, buffer, format, tag, count);
}

void FreeArchivedDataReadbackBuffer()
{
    // Clearing pointer and capacity together lets the next read allocate afresh and makes a second
    // call harmless. Text pointers from earlier reads are dead after this.
    std::free(_arch_rb_buf_);
    _arch_rb_buf_ = nullptr;
    _arch_rb_buf_capacity = 0;
}

int PutArchivedData(const char* name, const void* data, int format, int count, int word1, int word2, double time)
{
    if (name == nullptr || data == nullptr || format == kosp::FMT_NULL || count == 0) return cc::parameter_error;
    // The 0 keeps the history suffix out: a write names the property itself, while the reads pass
    // 1.
    const ArchiveName n(name, 0);
    if (n.code != 0) return n.code;
    if (n.device[0] != '/') return 16;
    const char* slash = std::strchr(n.device + 1, '/');
    // The context runs from behind the first slash to the next one: "/SITE/SRV/DEV" gives 4
    // characters, "SITE". Server and device are not used further, as the archiver of that context
    // takes the value.
    const size_t contextLength = slash != nullptr ? static_cast<size_t>(slash - n.device - 1) : std::strlen(n.device + 1);
    if (contextLength > 32) return 16;
    char archiver[64];
    std::snprintf(archiver, sizeof archiver, "/%.*s/ARCHIVER/#0", static_cast<int>(contextLength), n.device + 1);
    const int element = GetFormatSize(format);
    // The upper bound of 16 also guarantees that the 16-byte trailer spans at least one element.
    if (element <= 0 || element > 16) return cc::illegal_format;
    if (count < 0) return cc::parameter_error;
    // The values, then the trailer: the time stamp and the two words.
    const size_t values = static_cast<size_t>(count) * static_cast<size_t>(element);
    // The trailer is declared as further elements of the same format: three 8-byte values are sent
    // as 3 + 16 / 8 = 5 elements, with the time at byte 24 and the words at 32 and 36.
    const int elements = count + 16 / element;
    std::vector<char> copy;
    try {
        // The 16 spare bytes lie beyond the declared elements and keep the trailer's writes inside
        // the allocation for any element size.
        copy.assign(static_cast<size_t>(elements) * static_cast<size_t>(element) + 16, 0);
    } catch (...) {
        return cc::out_of_local_memory;
    }
    std::memcpy(copy.data(), data, values);
    // Copied bytewise because the trailer may start at an unaligned place: three 2-byte values put
    // it at byte 6.
    std::memcpy(copy.data() + values, &time, sizeof time);
    std::memcpy(copy.data() + values + 8, &word1, sizeof word1);
    std::memcpy(copy.data() + values + 12, &word2, sizeof word2);
    DTYPE input = describe(copy.data(), format, elements);
    DTYPE output = nothing();
    return ExecLinkEx(archiver, n.property, &output, &input, kWrite, kCallMs);
}
