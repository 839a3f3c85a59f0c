// Calls of one property on every device that matches a pattern, and of
// every property that matches a pattern on one device, gathered into one
// output of name-and-value elements.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kosp/runtime/completion_codes.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/timestamps.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/kernel/kernel_detail.h"
#include "kosp/server/model/wildcards.h"

namespace kosp::server {

namespace {

constexpr int kDataNotLocal = 133;

struct Target {
    std::string name;
};

bool isNameValueFormat(int format)
{
    switch (format) {
    case FMT_NAME16FLTINT:
    case FMT_NAME16INTINT:
    case FMT_USTRING:
    case FMT_NAME16DBLDBL:
    case FMT_NAME32DBLDBL:
    case FMT_NAME64DBLDBL: return true;
    default: return false;
    }
}

// The format of the single calls behind a name-and-value element.
int singleCallFormat(int format, const PropertyListStruct* record)
{
    if (format == FMT_NAME16INTINT) return FMT_INT32;
    // The double formats can hold either kind of number, so the registered output format decides
    // how the handler is asked: a double or float property is read as FMT_FLOAT, another as
    // FMT_INT32, and a missing record counts as float. Both are 4 bytes wide, as putElement
    // expects.
    if (format == FMT_NAME16DBLDBL || format == FMT_NAME32DBLDBL || format == FMT_NAME64DBLDBL) {
        const int registered = record != nullptr ? static_cast<int>(record->formatOut) : static_cast<int>(FMT_FLOAT);
        return registered == FMT_DOUBLE || registered == FMT_FLOAT ? FMT_FLOAT : FMT_INT32;
    }
    return FMT_FLOAT;
}

// One element: the name, the value of the single call and its code.
void putElement(char* e, int format, const char* name, const char* value, int valueFormat, int code)
{
    const int size = GetFormatSize(format);
    float f = 0;
    int32_t i = 0;
    if (valueFormat == FMT_FLOAT) std::memcpy(&f, value, 4);
    else std::memcpy(&i, value, 4);
    std::memset(e, 0, static_cast<size_t>(size));
    switch (format) {
    case FMT_USTRING:
        std::memcpy(e, &code, 4);
        std::memcpy(e + 4, &f, 4);
        std::strncpy(e + 16, name, 79);
        return;
    case FMT_NAME16FLTINT:
    case FMT_NAME16INTINT:
        // The name gets all but the last 8 bytes: in a 24-byte element that is bytes 0 to 15, with
        // the value at 16 and the code at 20. A name that fills its field has no terminating zero.
        std::strncpy(e, name, static_cast<size_t>(size - 8));
        if (format == FMT_NAME16FLTINT) std::memcpy(e + size - 8, &f, 4);
        else std::memcpy(e + size - 8, &i, 4);
        std::memcpy(e + size - 4, &code, 4);
        return;
    default: {
        std::strncpy(e, name, static_cast<size_t>(size - 16));
        const double v = valueFormat == FMT_FLOAT ? f : static_cast<double>(static_cast<uint32_t>(i));
        const double c = code;
        std::memcpy(e + size - 16, &v, 8);
        std::memcpy(e + size - 8, &c, 8);
        return;
    }
    }
}

int callOne(ExportListEntry* e, PropertyListStruct* record, const char* device, const char* property, DTYPE* out,
            DTYPE* in, int access)
{
    // A record with its own handler overrides the module's function, and the user data follows
    // that choice: handlerData goes with the record's handler, while the module's userData is
    // passed only when passUserData is set.
    PropertyHandler handler = record != nullptr && record->handler != nullptr ? record->handler : e->eqmFunction;
    void* data = record != nullptr && record->handler != nullptr ? record->handlerData
                                                                  : (e->passUserData ? e->userData : nullptr);
    if (handler == nullptr) return 139;
    return handler(device, property, out, in, static_cast<short>(access), data);
}

// The data time of a call split into single calls: the latest stamp any
// of them left, whether set through SetDataTimeStamp or in its output.
class LatestStamp {
public:
    void note(const DTYPE& single)
    {
        // Either place may hold the newer stamp, so the larger one counts. Calls that leave 100,
        // 250 and 180 make store() write 250, although the last handler left 180 behind.
        const double stamp = std::max(gServerDataTimeStamp.load(), single.timeStamp);
        if (!any_ || stamp > latest_) latest_ = stamp;
        any_ = true;
    }
    void store() const
    {
        // With no call noted, the global stamp is left alone rather than overwritten with the
        // initial 0.
        if (any_) gServerDataTimeStamp.store(latest_);
    }

private:
    bool any_ = false;
    double latest_ = 0;
};

} // namespace

// Reads one property on the devices that fit the pattern. It first collects candidate names, then
// makes either one call for a run of channels or one call per device, each with or without names
// in the output. Writing is refused, and handlers get an empty input, because the caller's input
// serves only as the device mask.
int EqmFcnWithWildcardDevice(ExportListEntry* e, const char* pattern, const char* property, DTYPE* output,
                             DTYPE* input, int access)
{
    PropertyListStruct* record = GetPropertyListStruct(e->localName, property, pattern);
    if (record == nullptr) return cc::illegal_property;
    if (access & ACC_WRITE) return 73;
    if ((record->arrayType & AT_SPECTRUM) || output == nullptr || output->elementCount == 0) return cc::not_allowed;
    if (!isLocal(e->localName, pattern, record->name)) return kDataNotLocal;
    // Devices: the property's own list, else the module's devices that are
    // online and pass the mask given as input.
    std::vector<Target> devices;
    std::vector<char> listed;
    int nListed = 0;
    const auto addNames = [&](const char* names, int n) {
        for (int i = 0; i < n; ++i)
            devices.push_back({std::string(names + i * kNameSize, strnlen(names + i * kNameSize, kNameSize))});
    };
    // A copy: another thread may give or drop the property's list meanwhile.
    const std::vector<char> ownNames = detail::ownDeviceNames(record);
    const bool own = !ownNames.empty();
    addNames(ownNames.data(), static_cast<int>(ownNames.size() / kNameSize));
    // Each source is tried only when the one before gave nothing: the copied list, the list that
    // GetDeviceListFromProperty fills, then the module's table. nListed goes in as the room and
    // comes back as the count; a failed call sets it to 0, which opens the way to the table.
    if (!own && e->hasDeviceListsFromProperties) {
        listed.resize(static_cast<size_t>(kMaxListedDevices) * kNameSize);
        nListed = kMaxListedDevices;
        if (GetDeviceListFromProperty(e->localName, record->name, listed.data(), &nListed) != 0) nListed = 0;
        addNames(listed.data(), nListed);
    }
    if (!own && nListed <= 0 && e->devices != nullptr) {
        uint32_t mask = 0;
        if (input != nullptr && input->format == FMT_INT32 && input->elementCount == 1 && input->data != nullptr)
            std::memcpy(&mask, input->data, 4);
        for (int i = 0; i < e->numDevices && i < e->deviceCapacity; ++i) {
            const DeviceListEntry& d = e->devices[i];
            if (d.reserved || d.name[0] == 0 || (d.mask & 0x80000000u)) continue;
            // The mask filters only when both sides have one: for a mask of 6, a device with 2
            // passes, one with 1 is left out and one with 0 passes.
            if (mask != 0 && d.mask != 0 && (d.mask & mask) == 0) continue;
            devices.push_back({std::string(d.name, strnlen(d.name, kNameSize))});
        }
    }
    const int format = output->format;
    char value[16];
    DTYPE none{};
    none.format = kNullFormat;
    bool notReady = false;
    int written = 0;
    LatestStamp latest;
    // The matching channels of a multi-channel property that form one run
    // are read by one call from the run's first device.
    int first = 0;
    int run = static_cast<int>(devices.size());
    bool contiguous = false;
    if ((record->arrayType & AT_CHANNEL) && !devices.empty()) {
        std::vector<char> names(devices.size() * kNameSize, 0);
        for (size_t i = 0; i < devices.size(); ++i)
            std::memcpy(names.data() + i * kNameSize, devices[i].name.c_str(),
                        std::min<size_t>(devices[i].name.size(), kNameSize));
        // first and run are used as positions in devices: first 2 and run 3 mean that devices 2, 3
        // and 4 are served by one call made on device 2.
        contiguous = isContiguous(e->localName, pattern, names.data(), &first, &run) != 0 && run > 0;
    }
    if (contiguous && isNameValueFormat(format)) {
        const int size = GetFormatSize(format);
        const int callFormat = singleCallFormat(format, record);
        // The run is cut to the room in the output. The values land in a buffer of their own,
        // since the wider elements are built from them afterwards.
        const int n = std::min(run, output->elementCount);
        std::vector<char> values(static_cast<size_t>(n) * 4, 0);
        DTYPE all{};
        all.elementCount = n;
        all.format = static_cast<int16_t>(callFormat);
        all.data = values.data();
        const int code = callOne(e, record, devices[first].name.c_str(), property, &all, &none, access);
        if (code != 0) return code == cc::server_redirection ? kDataNotLocal : code;
        for (int i = 0; i < n; ++i)
            putElement(static_cast<char*>(output->data) + static_cast<size_t>(i) * static_cast<size_t>(size), format,
                       devices[first + i].name.c_str(), values.data() + static_cast<size_t>(i) * 4, callFormat, 0);
        output->elementCount = n;
        latest.note(all);
        latest.store();
        return 0;
    }
    // Formats without name-and-value elements are served only for the pattern * and only up to
    // FMT_NAME32; the rest end in not_allowed below. Here the handler writes straight into the
    // caller's buffer.
    if (contiguous && format <= FMT_NAME32 && std::strcmp(pattern, "*") == 0) {
        const int n = std::min(run, output->elementCount);
        DTYPE all{};
        all.elementCount = n;
        all.format = static_cast<int16_t>(format);
        all.data = output->data;
        const int code = callOne(e, record, devices[first].name.c_str(), property, &all, &none, access);
        // Set before the code is looked at, so a failed call also reports n elements. The run with
        // names above leaves the count untouched on failure.
        output->elementCount = n;
        if (code == cc::call_not_ready) return code;
        if (code != 0) return code == cc::server_redirection ? kDataNotLocal : code;
        latest.note(all);
        latest.store();
        return 0;
    }
    if (isNameValueFormat(format)) {
        const int size = GetFormatSize(format);
        const int callFormat = singleCallFormat(format, record);
        for (const Target& d : devices) {
            if (written >= output->elementCount) break;
            if (wc_stricmp(pattern, d.name.c_str()) != 0) continue;
            DTYPE one{};
            one.elementCount = 1;
            one.format = static_cast<int16_t>(callFormat);
            one.data = value;
            std::memset(value, 0, sizeof value);
            const int code = callOne(e, record, d.name.c_str(), property, &one, &none, access);
            latest.note(one);
            // These codes drop the device: written stays put and the next device takes the slot. A
            // redirection ends the whole call, and other codes still produce an element that
            // carries the code.
            if (code == 2 || code == cc::illegal_property) continue;
            if (code == cc::server_redirection) return kDataNotLocal;
            if (code == cc::call_not_ready) notReady = true;
            putElement(static_cast<char*>(output->data) + static_cast<size_t>(written) * static_cast<size_t>(size),
                       format, d.name.c_str(), value, callFormat, code);
            ++written;
        }
        output->elementCount = written;
    } else if (format <= FMT_NAME32 && std::strcmp(pattern, "*") == 0) {
        const int size = GetFormatSize(format);
        int walked = 0;
        int result = 0;
        for (const Target& d : devices) {
            // walked counts the devices asked, not the values delivered, so that a position stands
            // for a device. With A, B and C where B answers illegal_property, C's value is still
            // in slot 2 and three elements are reported.
            if (walked >= output->elementCount) break;
            DTYPE one{};
            one.elementCount = 1;
            one.format = static_cast<int16_t>(format);
            one.data = static_cast<char*>(output->data) + static_cast<size_t>(walked) * static_cast<size_t>(size);
            const int code = callOne(e, record, d.name.c_str(), property, &one, &none, access);
            ++walked;
            latest.note(one);
            // A later device's data clear an earlier one's "not ready".
            if (code == 0) {
                notReady = false;
                continue;
            }
            if (code == cc::illegal_property) continue;
            if (code == cc::call_not_ready) {
                // This lasts only if no later device delivers data: not ready followed by 0 gives
                // 0 overall, while 0 followed by not ready gives call_not_ready.
                notReady = true;
                continue;
            }
            if (code == cc::server_redirection) return kDataNotLocal;
            result = code;
            walked = static_cast<int>(devices.size());
            break;
        }
        output->elementCount = walked;
        if (result != 0) {
            latest.store();
            return result;
        }
    } else {
        return cc::not_allowed;
    }
    latest.store();
    // In the form with names, one device that is not ready is enough for call_not_ready, yet the
    // elements are filled and each shows its own code.
    return notReady ? cc::call_not_ready : 0;
}

// Calls the properties of one device that fit the pattern. The names come from a single source,
// then each match is looked up and called on its own. Unlike the device wildcard, this hands the
// caller's input and access on to the handlers.
int EqmFcnWithWildcardProperty(ExportListEntry* e, const char* device, const char* pattern, DTYPE* output,
                               DTYPE* input, int access)
{
    if (output == nullptr || output->elementCount == 0) return cc::not_allowed;
    const int number = GetDeviceNumber(e->localName, device);
    if (number < 0) return cc::illegal_device;
    const int format = output->format;
    if (!isNameValueFormat(format)) return cc::not_allowed;
    // Names: the device's own property list, else those the module's query
    // function gives for the device, else the registered ones; each once,
    // however many overloads it has.
    std::vector<Target> names;
    // A linear search keeps each name once. Case is ignored, so of two spellings that differ only
    // in case the first one added stays.
    auto add = [&names](const char* name, size_t length) {
        std::string n(name, strnlen(name, length));
        for (const Target& t : names)
            if (strnicmp(t.name.c_str(), n.c_str(), kNameSize) == 0) return;
        names.push_back({std::move(n)});
    };
    const DevicePropertyList* own =
        e->devices != nullptr && number < e->deviceCapacity ? e->devices[number].propertyList : nullptr;
    // A list of the device's own settles the names even when its count is 0: neither the query
    // function nor the registered properties are consulted then, and the call ends in
    // illegal_property.
    if (own != nullptr) {
        for (uint32_t i = 0; i < own->count; ++i) add(own->names + i * kNameSize, kNameSize);
    } else if (e->queryFunction != nullptr || e->legacyQueryFunction != nullptr) {
        std::vector<std::string> queried;
        int n = queryFunctionPropertyNames(e, device, nullptr, false, queried);
        // A module that answers nothing in the current form may still answer
        // in the older one.
        if (n == 0 && e->queryFunction != nullptr && e->legacyQueryFunction != nullptr)
            n = queryFunctionPropertyNames(e, device, nullptr, true, queried);
        if (n < 0) return n;
        for (const std::string& name : queried) add(name.c_str(), kNameSize);
    } else {
        for (const PropertyListStruct* head : e->properties)
            for (const PropertyListStruct* p = head; p != nullptr; p = p->next)
                if (!p->removed) add(p->name, kNameSize);
    }
    // Having no names at all is an error, whereas names of which none fits the pattern give an
    // empty output and 0.
    if (names.empty()) {
        output->elementCount = 0;
        return cc::illegal_property;
    }
    const int size = GetFormatSize(format);
    // Chosen once, before any record is known, so the double formats ask for a float whatever the
    // property registered. The device wildcard has one record and decides by it.
    const int callFormat = format == FMT_NAME16INTINT ? FMT_INT32 : FMT_FLOAT;
    char value[16];
    bool notReady = false;
    int written = 0;
    LatestStamp latest;
    for (const Target& n : names) {
        if (written >= output->elementCount) break;
        if (wc_stricmp(pattern, n.name.c_str()) != 0) continue;
        PropertyListStruct* record = GetPropertyListStruct(e->localName, n.name.c_str(), device);
        if (record == nullptr || (record->arrayType & AT_SPECTRUM)) continue;
        DTYPE one{};
        one.elementCount = 1;
        one.format = static_cast<int16_t>(callFormat);
        one.data = value;
        std::memset(value, 0, sizeof value);
        const int code = callOne(e, record, device, n.name.c_str(), &one, input, access);
        latest.note(one);
        // These answers leave the property out and free its slot for the next; any other code goes
        // out in the element beside the value.
        if (code == 2 || code == 23 || code == cc::illegal_device) continue;
        if (code == cc::call_not_ready) notReady = true;
        putElement(static_cast<char*>(output->data) + static_cast<size_t>(written) * static_cast<size_t>(size), format,
                   n.name.c_str(), value, callFormat, code);
        ++written;
    }
    output->elementCount = written;
    latest.store();
    return notReady ? cc::call_not_ready : 0;
}

} // namespace kosp::server
