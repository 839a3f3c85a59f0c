/*
 * Points a descriptor at typed data in a caller's buffer and takes full device names apart.
 * AssignDataToDTYPE checks its arguments before it fills the descriptor, and finds a structure's
 * record size through its tag. tokenizeFullName cuts the caller's string and hands out pointers
 * into it, while splitFullName trims a local copy and fills two fixed-width fields through put.
 */
#include "kosp/runtime/dtype.h"

#include "kosp/runtime/completion_codes.h"
#include "kosp/runtime/fixed_text.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/struct_registry.h"

#include <cstring>

using namespace kosp;

int AssignDataToDTYPE(DTYPE* d, void* buffer, int offset, int format, int count, const char* tag)
{
    if (d == nullptr || buffer == nullptr) return cc::parameter_error;
    if (offset < 0 || count < 1) return cc::invalid_data;
    if (GetFormatHeaderSize(format) > 0) return cc::not_supported;
    *d = DTYPE{};
    // A failure after this point leaves the descriptor with its format set, elementCount 0 and
    // data null.
    d->format = static_cast<int16_t>(format);
    if (format == FMT_NULL) return cc::success;
    // The code is first folded into 512 to 767: 3 and 515 both look up 515.
    size_t element = static_cast<size_t>(GetFormatSize(512 + format % 256));
    if (format == FMT_STRUCT) {
        if (tag == nullptr) return cc::invalid_structure_tag;
        kosp::detail::copy_fixed(d->tag, sizeof d->tag, tag);
        // The extra zero byte ends a tag that fills all 16 characters.
        char terminated[sizeof d->tag + 1] = {};
        std::memcpy(terminated, d->tag, sizeof d->tag);
        const StructListEntry* s = findstruct(terminated);
        if (s == nullptr || s->wireSize <= 0) return cc::invalid_structure_tag;
        // The buffer holds host records: step by their size once sealed.
        element = static_cast<size_t>(s->hostSize > 0 ? s->hostSize : s->wireSize);
    }
    d->elementCount = count;
    d->data = static_cast<char*>(buffer) + static_cast<size_t>(offset) * element;
    return cc::success;
}

int tokenizeFullName(char* name, char** context, char** server, char** device)
{
    static char kDefault[] = "DEFAULT";
    static char kEmpty[] = "";
    if (name == nullptr || context == nullptr || server == nullptr || device == nullptr) return cc::parameter_error;
    if (name[0] == '/') {
        *context = name + 1;
        char* slash = std::strchr(name + 1, '/');
        if (slash == nullptr) return cc::invalid_name;
        *slash = 0;
        *server = slash + 1;
    } else {
        *context = kDefault;
        *server = name;
    }
    // /A/B/C yields A, B and C; B/C yields DEFAULT, B and C. Later slashes stay in the device.
    if (char* slash = std::strchr(*server, '/')) {
        *slash = 0;
        *device = slash + 1;
    } else {
        *device = kEmpty;
    }
    return cc::success;
}

namespace {
constexpr size_t kContextServer = 66;
constexpr size_t kDevice = 64;

void put(char* out, size_t width, const char* text, size_t length)
{
    if (out == nullptr) return;
    std::memset(out, 0, width);
    std::memcpy(out, text, length < width ? length : width);
}
} // namespace

int splitFullName(const char* name, char* context_server, char* device)
{
    if (name == nullptr) return cc::parameter_error;
    char work[129];
    std::strncpy(work, name, 128);
    work[128] = 0;
    char* start = work;
    while (*start == ' ') ++start;
    size_t length = std::strlen(start);
    while (length > 0 && start[length - 1] == ' ') start[--length] = 0;

    // The search skips the first character so that a leading slash does not count; the length test
    // keeps start + 1 inside the text.
    const char* first = length > 1 ? std::strchr(start + 1, '/') : nullptr;
    if (first == nullptr) {
        put(context_server, kContextServer, "", 0);
        put(device, kDevice, name, std::strlen(name));
        return cc::success;
    }
    if (start[0] == '/') {
        const char* second = std::strchr(first + 1, '/');
        const char* end = second != nullptr ? second : start + length;
        // For /A/B/C, second is the slash before C: the fields get /A/B and C. /A/B has no second
        // slash and leaves the device empty.
        put(context_server, kContextServer, start, static_cast<size_t>(end - start));
        const char* rest = second != nullptr ? second + 1 : end;
        put(device, kDevice, rest, std::strlen(rest));
    } else {
        // "server/device": the part before the slash names the server.
        put(context_server, kContextServer, start, static_cast<size_t>(first - start));
        put(device, kDevice, first + 1, std::strlen(first + 1));
    }
    return cc::success;
}
