// Reads fuzzed texts as format names, access and transfer modes, array
// types and full device names.

#include "kosp/runtime/dtype.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/modes.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    // The readers see the text only up to its first zero byte.
    const char* t = text.c_str();
    const int format = ftoi(t);
    (void)itof(format);
    (void)GetFormatSize(format);
    (void)getCarriedFormatSize(t);
    const short access = mtoi(t);
    (void)itom(access);
    (void)GetAccessAsString(access);
    const short mode = getTransferMode(t);
    (void)GetModeAsString(mode);
    (void)GetArrayTypeAsString(getArrayType(t));
    (void)getArrayRowLength(t);

    // tokenizeFullName takes a writable buffer, so it gets a copy and the original stays intact
    // for splitFullName below.
    std::string copy = text;
    char *context = nullptr, *server = nullptr, *device = nullptr;
    // The three pointers are followed only after a return of 0; strlen then reads each part
    // through to its terminator.
    if (tokenizeFullName(copy.data(), &context, &server, &device) == 0) {
        (void)std::strlen(context);
        (void)std::strlen(server);
        (void)std::strlen(device);
    }
    // No sizes are passed along, so splitFullName itself has to keep within these 66 and 64 bytes,
    // however long the name.
    char context_server[66];
    char dev[64];
    splitFullName(t, context_server, dev);
    return 0;
}
