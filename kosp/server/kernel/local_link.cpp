// Synchronous calls of a module of this very process ("/LOCAL/..."): one
// contract on the caller's stack, called at once, without the network.
#include <cstdlib>
#include <cstring>

#include "kosp/runtime/dtype.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/timestamps.h"
#include "kosp/server/kernel/call_context.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/kernel/kernel_detail.h"
#include "kosp/server/model/model.h"
#include "kosp/runtime/struct_registry.h"

namespace kosp::server {

int ExecLocalLink(const char* moduleAndDevice, const char* property, DTYPE* output, DTYPE* input, int access)
{
    if (moduleAndDevice == nullptr || property == nullptr) return 20;
    char copy[129] = {};
    std::strncpy(copy, moduleAndDevice, 128);
    char* separator = std::strpbrk(copy, "/\\");
    const char* device = "";
    if (separator != nullptr) {
        *separator = 0;
        device = separator + 1;
    }
    if (copy[0] == 0) return 20;

    ClnTblEntry client{};
    fillField(client.peer.name, sizeof client.peer.name, gFecName);
    std::memcpy(client.appType, "FEC", 3);
    client.protocol = 7;
    ContractListEntry c{};
    fillField(c.c.eqm, 6, copy);
    fillField(c.c.device, sizeof c.c.device, device);
    fillField(c.c.property, sizeof c.c.property, property);
    if (input != nullptr) {
        c.c.sizeIn = static_cast<int32_t>(input->elementCount);
        c.c.formatIn = static_cast<uint8_t>(input->format % 256);
        std::memcpy(c.c.tagIn, input->tag, 16);
        c.inputBuffer = static_cast<char*>(input->data);
        c.inputBytes = c.c.sizeIn * GetFormatSize(input->format);
    } else {
        c.c.formatIn = static_cast<uint8_t>(kNullFormat % 256);
    }
    if (output != nullptr) {
        c.c.sizeOut = static_cast<int32_t>(output->elementCount);
        c.c.formatOut = static_cast<uint8_t>(output->format % 256);
        std::memcpy(c.c.tagOut, output->tag, 16);
    } else {
        c.c.formatOut = static_cast<uint8_t>(kNullFormat % 256);
    }
    c.c.access = static_cast<uint8_t>(access);

    ExportListEntry* module = nullptr;
    PropertyListStruct* record = nullptr;
    char message[192] = {};
    const int illegal = IsIllegalProperty(c.c.eqm, c.c.property, c.c.device, &client, access, &module, &record, message);
    if (illegal != 0) return illegal;
    c.module = module;
    c.record = record != nullptr && record->id >= 0 ? record : nullptr;
    SetDataTimeStamp(makeDataTimeStamp());
    if (IsPropertyCalledInSeparateThread(&c)) return 38;

    int outBytes = 0;
    if (output != nullptr) {
        const int structSize = output->format == FMT_STRUCT ? GetStructSize(output->tag) : 0;
        outBytes = structSize >= 2 ? c.c.sizeOut * structSize
                                   : c.c.sizeOut * GetFormatSize(output->format) + GetFormatHeaderSize(output->format);
        if (outBytes < 0) return 37;
        if (output->data != nullptr) std::memset(output->data, 0, static_cast<size_t>(outBytes));
    }
    // Buffers of the call's own, laid out as a contract's (data, then
    // working buffer): the server's work area belongs to the delivery, which
    // runs in another thread, and growth of a result replaces the pair.
    if (!detail::allocateOutputBuffers(&c, outBytes > 0 ? outBytes : 1)) return 51;
    c.outputSize = outBytes;
    c.pendingStatus = 0;
    c.state = CS_ACTIVE;
    c.index = -1;

    int result = doContract(&c, 1);
    int length = outBytes;
    if (result & 0xf000) {
        // The result's own length: a module that returned nothing copies
        // nothing, and a caller asking for the count learns it is 0.
        length = renegotiateContract(&c, result & 0xfff);
        if (length == 0) result &= ~0x6000;
        result &= ~0x2000;
        if ((access & 0x4000) && output != nullptr && GetFormatSize(output->format) > 0)
            output->elementCount = static_cast<uint32_t>(length / GetFormatSize(output->format));
    }
    if (length > outBytes) length = outBytes;
    if (output != nullptr && output->data != nullptr && length > 0)
        std::memcpy(output->data, c.workBuffer, static_cast<size_t>(length));
    if (output != nullptr) output->timeStamp = c.dataTime.tv_sec + c.dataTime.tv_usec / 1e6;
    // Structure marshalling may have kept records with the contract.
    detail::freeOutputBuffers(&c);
    std::free(c.marshallBuffer);
    std::free(c.inputTable);
    return result;
}

} // namespace kosp::server
