// Device lists that a module gives its properties through ".NAM"
// properties: the names of "P.NAM" become the devices of P.
#include <cstdio>
#include <cstring>
#include <vector>

#include "kosp/runtime/completion_codes.h"
#include "kosp/runtime/fixed_text.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/modes.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/model/registration.h"

namespace kosp::server {

namespace {

constexpr int kNamePropertyLength = 60;
constexpr int kLocalRead = 1025;

thread_local bool tAssigning = false;

// One local read of "P.NAM" on device #0 into count names of the format,
// as a caller "LOCAL_QUERY" that the module may ask about.
int readNames(ExportListEntry* e, PropertyListStruct* record, const char* name, int format, char* names, int* count)
{
    LocalCall c(e, record, "#0", name, "LOCAL_QUERY", ACC_READ);
    DTYPE out{};
    out.elementCount = *count;
    out.format = static_cast<int16_t>(format);
    out.data = names;
    DTYPE in{};
    in.format = kNullFormat;
    const int code = callEqm(&c.contract, "#0", name, &out, &in, kLocalRead);
    *count = out.elementCount < *count ? out.elementCount : *count;
    return code;
}

} // namespace

LocalCall::LocalCall(ExportListEntry* module, PropertyListStruct* record, const char* device, const char* property,
                     const char* callerName, int access)
{
    std::strncpy(caller.peer.name, callerName, sizeof caller.peer.name - 1);
    consumer.client = &caller;
    consumer.mode = XF_SINGLE;
    consumer.renewal = 1;
    contract.consumers = &consumer;
    contract.nconsumers = 1;
    fillField(contract.c.property, sizeof contract.c.property, property);
    fillField(contract.c.device, sizeof contract.c.device, device);
    kosp::detail::copy_fixed(contract.c.eqm, 6, module->localName);
    contract.c.access = static_cast<uint8_t>(access);
    contract.pendingStatus = kPendingNeutral;
    contract.module = module;
    contract.record = record;
    contract.index = -1;
}

int GetDeviceListFromProperty(const char* module, const char* property, char* names, int* count)
{
    if (names == nullptr || count == nullptr) return cc::parameter_error;
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr || !e->hasEqmFunction) return cc::nonexistent_element;
    if (property == nullptr || std::strlen(property) > kNamePropertyLength) return cc::string_too_long;
    char name[kNameSize + 1] = {};
    std::snprintf(name, sizeof name, "%s.NAM", property);
    if (GetPropertyId(e->localName, name) < 0) return cc::illegal_property;
    PropertyListStruct* record = GetPropertyListStruct(e->localName, name, nullptr);
    if (record == nullptr) return cc::code_failure;
    const int room = *count < static_cast<int>(record->sizeOut) ? *count : static_cast<int>(record->sizeOut);
    int n = room;
    int code = readNames(e, record, name, FMT_NAME64, names, &n);
    if (code == cc::illegal_format) {
        // A module that answers in short names: widened into 64-character
        // slots, from the last to the first.
        std::vector<char> shortNames(static_cast<size_t>(room > 0 ? room : 1) * 16);
        n = room;
        code = readNames(e, record, name, FMT_NAME16, shortNames.data(), &n);
        for (int i = n - 1; i >= 0; --i) {
            char* slot = names + static_cast<size_t>(i) * kNameSize;
            std::memset(slot, 0, kNameSize);
            std::memcpy(slot, shortNames.data() + static_cast<size_t>(i) * 16, 16);
        }
    }
    *count = n > 0 ? n : 0;
    if (*count == 0) return cc::illegal_data_size;
    return code;
}

PropertyListStruct* AssignDeviceListFromProperty(const char* module, const char* property)
{
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr || !e->hasEqmFunction || !e->hasDeviceListsFromProperties || property == nullptr ||
        std::strlen(property) > kNamePropertyLength)
        return nullptr;
    PropertyListStruct* record = GetPropertyListStruct(e->localName, property, nullptr);
    if (record == nullptr) return nullptr;
    // Another thread may be assigning the list; the fetch below runs
    // without the lock, as the module's answer may wait for that thread.
    if (detail::ownDeviceNameCount(record) > 0) return record;
    // The module's answer may look up devices of this property again.
    if (tAssigning) return nullptr;
    tAssigning = true;
    std::vector<char> names(static_cast<size_t>(kMaxListedDevices) * kNameSize);
    int count = kMaxListedDevices;
    const int code = GetDeviceListFromProperty(e->localName, property, names.data(), &count);
    // A list another thread assigned meanwhile stands: writing it again
    // would change names that others may be reading.
    const bool assigned =
        code == 0 && detail::assignPropertyDeviceList(e->localName, property, names.data(), count, true) == 0;
    tAssigning = false;
    return assigned ? GetPropertyListStruct(e->localName, property, nullptr) : nullptr;
}

} // namespace kosp::server
