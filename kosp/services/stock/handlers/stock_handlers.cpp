#include "kosp/services/stock/handlers/stock_handlers.h"

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kosp/runtime/convert.h"
#include "kosp/runtime/fixed_text.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/timestamps.h"
#include "kosp/services/stock/meta_properties.h"
#include "kosp/services/stock/stock_table.h"

namespace kosp::stock {

using kosp::server::DeviceListEntry;
using kosp::server::PropertyListStruct;

std::atomic<int> gAppendProperyAliasNamesToQueries{1};

namespace {

constexpr int kWarningHasQueryFunction = 0x4000 | 128;

int formatCode(int code) { return code >= 0 ? code % 256 + 512 : code; }

bool isNameFormat(int format)
{
    return format == FMT_NAME8 || format == FMT_NAME16 || format == FMT_NAME32 || format == FMT_NAME48 ||
           format == FMT_NAME64;
}

template <size_t N>
struct Text {
    char s[N + 1];
    explicit Text(const char* field)
    {
        std::memcpy(s, field, N);
        s[N] = 0;
    }
};

ExportListEntry* moduleOf(ContractListEntry* c)
{
    if (c->module != nullptr) return c->module;
    return server::getExportListItem(Text<8>(c->c.eqm).s);
}

// A handler over the call frame: the frame is filled from the contract, the
// contract stamped and given the returned size.
template <int (*Answer)(StockCall&)>
int frameHandler(ContractListEntry* contract, const char* input, char* output)
{
    StockCall call = stockCallOf(contract, input, output);
    touchStkMetaData(contract);
    const int code = Answer(call);
    finishStockCall(contract, call);
    return code;
}

bool deviceHasPropertyList(const ExportListEntry* m, int n)
{
    return m->devices != nullptr && n >= 0 && n < m->numDevices && m->devices[n].propertyList != nullptr;
}

bool inDevicePropertyList(const server::DevicePropertyList* list, const char* name)
{
    for (uint32_t i = 0; i < list->count; ++i)
        if (strnicmp(list->names + static_cast<size_t>(i) * 64, name, 64) == 0) return true;
    return false;
}

void propertyRecord(const PropertyListStruct* p, PrpQueryRecord* r)
{
    std::memset(r, 0, sizeof(*r));
    std::memcpy(r->property, p->name, sizeof r->property);
    std::memcpy(r->description, p->description, sizeof r->description);
    r->sizeOut = static_cast<int32_t>(p->sizeOut);
    r->sizeIn = static_cast<int32_t>(p->sizeIn);
    r->formatOut = static_cast<uint8_t>(p->formatOut & 0xff);
    r->formatIn = static_cast<uint8_t>(p->formatIn & 0xff);
    std::memcpy(r->tagOut, p->tagOut, sizeof r->tagOut);
    std::memcpy(r->tagIn, p->tagIn, sizeof r->tagIn);
    r->access = static_cast<uint8_t>(p->access & 0xff);
    r->graphType = p->units.graphType;
    r->min = p->units.minimum;
    r->max = p->units.maximum;
    std::memcpy(r->units, p->units.units, sizeof r->units);
    if (const server::RedirectionEntry* d = p->redirections; d != nullptr) {
        std::memcpy(r->redirection, d->context, 32);
        std::memcpy(r->redirection + 32, d->server, 32);
        std::memcpy(r->redirection + 64, d->device, 64);
        std::memcpy(r->redirection + 128, d->property, 64);
    }
    r->overloads = 1;
    r->arrayType = p->arrayType;
    r->numRows = p->rows;
    r->rowSize = static_cast<int16_t>(p->rowLength);
    std::memcpy(r->rangeUnits, p->xUnits.units, sizeof r->rangeUnits);
    r->rangeMin = p->xUnits.minimum;
    r->rangeMax = p->xUnits.maximum;
}

// The records of a module for a device, in storage of the call: from its
// query function, its older query function, or its registered properties.
// A negative result is a negated completion code.
int moduleRecords(ExportListEntry* m, const char* device, bool distinct, std::vector<PrpQueryRecord>* rows)
{
    void* list = nullptr;
    if (m->queryFunction != nullptr || m->legacyQueryFunction != nullptr) {
        const bool current = m->queryFunction != nullptr;
        const int n = (current ? m->queryFunction : m->legacyQueryFunction)(device, &list);
        if (n < 0) return n;
        if (list == nullptr) return -36;
        rows->resize(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            if (current)
                std::memcpy(&(*rows)[static_cast<size_t>(i)], static_cast<const char*>(list) + i * 432, 432);
            else
                fromXPQS(static_cast<const XPropertyQueryRecord*>(list)[i], &(*rows)[static_cast<size_t>(i)]);
        }
        return n;
    }
    const int capacity = 2 * (m->numProperties > 0 ? m->numProperties : 0);
    rows->resize(static_cast<size_t>(capacity));
    const int n = lclPrpQueryFcn(m, device, rows->data(), capacity, distinct ? 1 : 0, 0);
    rows->resize(static_cast<size_t>(n > 0 ? n : 0));
    return n;
}

bool modulePropertyListsVary(const ExportListEntry* m)
{
    if (m->queryFunction != nullptr || m->legacyQueryFunction != nullptr || m->hasDevicePropertyLists) return true;
    for (int i = 0; m->devices != nullptr && i < m->numDevices; ++i)
        if (m->devices[i].propertyList != nullptr) return true;
    return false;
}

// A property of the module has a device list of its own.
bool modulePropertiesHaveDeviceLists(const ExportListEntry* m)
{
    for (int b = 0; b <= server::kPropertyBuckets; ++b)
        for (const PropertyListStruct* p = m->properties[b]; p != nullptr; p = p->next)
            if (!p->removed && p->numDeviceNames > 0) return true;
    return false;
}

int deviceSlots(const ExportListEntry* m)
{
    int n = 0;
    for (int i = 0; m->devices != nullptr && i < m->numDevices; ++i)
        if (!m->devices[i].reserved) ++n;
    return m->devices != nullptr ? n : m->numDevices;
}

} // namespace

StockCall stockCallOf(ContractListEntry* c, const char* input, char* output)
{
    static thread_local char property[65], device[65], eqm[9];
    StockCall call;
    std::memcpy(property, c->c.property, 64);
    property[64] = 0;
    std::memcpy(device, c->c.device, 64);
    device[64] = 0;
    std::memcpy(eqm, c->c.eqm, 8);
    eqm[8] = 0;
    call.property = property;
    call.device = device;
    call.eqm = eqm;
    call.sizeIn = c->c.sizeIn;
    call.sizeOut = c->c.sizeOut;
    call.formatIn = 512 + c->c.formatIn;
    call.formatOut = 512 + c->c.formatOut;
    call.access = c->c.access;
    std::memcpy(call.tagIn, c->c.tagIn, 16);
    std::memcpy(call.tagOut, c->c.tagOut, 16);
    call.input = input;
    call.output = output;
    call.returnedSize = c->c.sizeOut;
    return call;
}

void finishStockCall(ContractListEntry* contract, const StockCall& call) { contract->returnedSize = call.returnedSize; }

void touchStkMetaData(ContractListEntry* contract)
{
    const double stamp = gServerDataTimeStamp.load();
    contract->dataTime.tv_sec = static_cast<time_t>(stamp);
    contract->dataTime.tv_usec = static_cast<suseconds_t>((stamp - std::floor(stamp)) * 1e6);
    contract->sysStamp = MakeSystemDataStamp();
}

void assignStkMetaData(ContractListEntry* contract, int systemStamp, int userStamp, int count, double time)
{
    if (count >= 0) contract->returnedSize = count;
    if (time > 1) {
        contract->dataTime.tv_sec = static_cast<time_t>(time);
        contract->dataTime.tv_usec = static_cast<suseconds_t>((time - std::floor(time)) * 1e6);
    }
    if (systemStamp > 0) contract->sysStamp = systemStamp;
    if (userStamp > 0) contract->userStamp = userStamp;
}

int getStringFromInputField(const ContractDescription* contract, const char* input, char* destination, int length)
{
    if (length <= 0 || contract == nullptr || input == nullptr || destination == nullptr) return 20;
    if (contract->sizeIn == 0) return 73;
    std::memset(destination, 0, static_cast<size_t>(length));
    const int format = 512 + contract->formatIn;
    int n;
    if (isNameFormat(format)) {
        if (contract->sizeIn != 1) return 73;
        n = GetFormatSize(format);
    } else if (format == FMT_CHAR) {
        n = contract->sizeIn;
    } else {
        return 2;
    }
    if (n > length) n = length;
    std::memcpy(destination, input, strnlen(input, static_cast<size_t>(n)));
    return 0;
}

int getStringFormatLength(int format, int count, int maximum)
{
    const int f = formatCode(format);
    if (isNameFormat(f)) return maximum <= 0 || count == 1 ? GetFormatSize(f) : -23;
    if (f == FMT_CHAR && maximum > 0) return count <= 0 ? -23 : (count < maximum ? count : maximum);
    return -2;
}

int T_numQuery(const ContractDescription* contract, char* output, int value)
{
    if (contract == nullptr || output == nullptr) return 20;
    StockCall call;
    call.sizeOut = contract->sizeOut;
    call.formatOut = 512 + contract->formatOut;
    call.output = output;
    return writeStockNumber(call, value);
}

int getInputInt32(const ContractDescription* contract, const char* input, int32_t* destination)
{
    if (contract == nullptr || input == nullptr || destination == nullptr) return 20;
    DTYPE in{};
    in.elementCount = contract->sizeIn;
    in.format = static_cast<int16_t>(512 + contract->formatIn);
    in.data = const_cast<char*>(input);
    return GetValuesAsLong(&in, destination, 1);
}

int lclPrpQueryFcn(ExportListEntry* m, const char* device, PrpQueryRecord* records, int capacity, int distinct,
                   int noAlias)
{
    if (m == nullptr || records == nullptr || capacity <= 0) return 0;
    const server::DevicePropertyList* filter = nullptr;
    if (device != nullptr && device[0] != 0) {
        const int n = server::GetValidDeviceNumber(m->localName, device, nullptr, 0);
        if (deviceHasPropertyList(m, n)) filter = m->devices[n].propertyList;
    }
    int written = 0;
    for (int b = 0; b <= server::kPropertyBuckets && written < capacity; ++b) {
        const int bucketStart = written;
        for (const PropertyListStruct* p = m->properties[b]; p != nullptr && written < capacity; p = p->next) {
            if (p->removed) continue;
            if (filter != nullptr && !inDevicePropertyList(filter, p->name)) continue;
            if (distinct != 0) {
                bool seen = false;
                for (int i = bucketStart; i < written && !seen; ++i)
                    seen = strnicmp(records[i].property, p->name, 64) == 0;
                if (seen) continue;
            }
            propertyRecord(p, &records[written++]);
            if (noAlias == 0 && gAppendProperyAliasNamesToQueries.load() != 0 && p->alias[0] != 0 &&
                written < capacity && server::GetPrpId(m->localName, Text<64>(p->alias).s) < 0) {
                records[written] = records[written - 1];
                std::memcpy(records[written].property, p->alias, 64);
                ++written;
            }
        }
    }
    return written;
}

int stockpropsQuery(ContractListEntry* c, const char* in, char* out) { return frameHandler<stockPropsAnswer>(c, in, out); }
int nstockpropsQuery(ContractListEntry* c, const char* in, char* out)
{
    return frameHandler<nstockPropsAnswer>(c, in, out);
}
int structListQuery(ContractListEntry* c, const char* in, char* out) { return frameHandler<structListAnswer>(c, in, out); }
int nstructListQuery(ContractListEntry* c, const char* in, char* out)
{
    return frameHandler<nstructListAnswer>(c, in, out);
}
int taggedStructQuery(ContractListEntry* c, const char* in, char* out)
{
    return frameHandler<taggedStructAnswer>(c, in, out);
}
int bitfieldStructQuery(ContractListEntry* c, const char* in, char* out)
{
    return frameHandler<bitfieldStructAnswer>(c, in, out);
}

int propsQuery(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = stockCallOf(c, input, output);
    touchStkMetaData(c);
    if (call.sizeOut <= 0) return 73;
    if (output == nullptr) return 20;
    // Name patterns are matched by the wildcard rules of the alias table,
    // which this server does not have yet.
    if (std::strchr(call.property, '*') != nullptr && std::strcmp(call.property, "*") != 0) return 38;
    char name[65] = "";
    if (call.sizeIn > 0) {
        if (formatCode(call.formatIn) > FMT_NAME64) return 2;
        const int code = readStockInputText(call, name);
        if (code != 0) return code;
    }
    ExportListEntry* m = moduleOf(c);
    if (m == nullptr) return 86;
    const int format = formatCode(call.formatOut);
    std::vector<PrpQueryRecord> rows;
    const int n = moduleRecords(m, call.device, isStringFormat(format) != 0, &rows);
    if (n < 0) return -n;
    if (n == 0) return 0;
    int count = static_cast<int>(rows.size());
    if (name[0] != 0) count = keepPropertyRows(rows.data(), count, name, "");
    if (format < FMT_STRUCT || format > FMT_STRING) return 2;
    int code;
    if (format == FMT_STRUCT) {
        code = count == 0 ? 161 : writePropertyRecords(call, rows.data(), count);
    } else {
        const bool varies = name[0] == 0 && modulePropertyListsVary(m);
        code = writePropertyNames(call, rows.data(), count, varies);
    }
    finishStockCall(c, call);
    return code;
}

int npropsQuery(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = stockCallOf(c, input, output);
    touchStkMetaData(c);
    ExportListEntry* m = moduleOf(c);
    if (m == nullptr) return 86;
    int n = m->numProperties;
    const int device = call.device[0] != 0 ? server::GetValidDeviceNumber(m->localName, call.device, nullptr, 0) : -1;
    if (device >= 0 && device < m->numDevices) {
        if (m->queryFunction != nullptr) {
            void* list = nullptr;
            const int k = m->queryFunction(call.device, &list);
            if (k > 0) n = k;
        } else if (deviceHasPropertyList(m, device) && m->devices[device].propertyList->count > 0) {
            n = static_cast<int>(m->devices[device].propertyList->count);
        }
    }
    finishStockCall(c, call);
    return writeStockNumber(call, n);
}

int deviceQuery(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = stockCallOf(c, input, output);
    touchStkMetaData(c);
    ExportListEntry* m = moduleOf(c);
    if (m == nullptr) return 86;
    if (call.returnedSize == 0) return 73;
    if (output == nullptr) return 20;
    int first = 0;
    if (call.device[0] == '#') first = std::max(0, std::atoi(call.device + 1));
    const bool wildcard = std::strchr(call.device, '*') != nullptr;
    uint32_t filter = 0;
    if (wildcard) {
        if (std::strcmp(call.device, "*") != 0) return 38;   // patterns: see propsQuery
        if (call.sizeIn == 1) {
            const int f = formatCode(call.formatIn);
            if ((f != FMT_INT32 && f != FMT_UINT32) || input == nullptr) return 2;
            std::memcpy(&filter, input, sizeof filter);
        }
    }
    const int format = formatCode(call.formatOut);
    if (format == FMT_STRUCT) {
        if (std::strncmp(call.tagOut, "DEVQSr5", 16) != 0) return 62;
        if (call.sizeOut < static_cast<int>(sizeof(DeviceQueryRecord))) return 25;
        const int n = server::GetValidDeviceNumber(m->localName, call.device, nullptr, 0);
        if (n < 0 || m->devices == nullptr || n >= m->numDevices) return 35;
        const DeviceListEntry& d = m->devices[n];
        DeviceQueryRecord r{};
        detail::copy_fixed(r.context, sizeof r.context, Text<32>(m->context).s);
        detail::copy_fixed(r.server, sizeof r.server, Text<32>(m->exportName).s);
        if (d.name != nullptr) detail::copy_fixed(r.name, sizeof r.name, Text<64>(d.name).s);
        if (d.description != nullptr) detail::copy_fixed(r.description, sizeof r.description, d.description);
        if (d.location != nullptr) detail::copy_fixed(r.location, sizeof r.location, d.location);
        r.zPosition = d.zPosition;
        r.mask = static_cast<int32_t>(d.mask);
        r.region = static_cast<int32_t>(d.region);
        r.number = n;
        std::memcpy(output, &r, sizeof r);
        call.returnedSize = sizeof r;
        finishStockCall(c, call);
        return 0;
    }
    const bool packed = format == FMT_STRING;
    if (packed) {
        char* end = nullptr;
        if (std::strtol(call.tagOut, &end, 10) < 1 || end == call.tagOut) return 2;
    } else if (!isNameFormat(format) || format == FMT_NAME48) {
        return 2;
    }
    const size_t slot = packed ? 0 : static_cast<size_t>(GetFormatSize(format));
    int listed = 0;
    int position = 0;
    for (int i = first; m->devices != nullptr && i < m->numDevices; ++i) {
        if (packed ? position >= call.sizeOut : listed >= call.sizeOut) break;
        const DeviceListEntry& d = m->devices[i];
        char name[65];
        // Slots never named carry their index ("#n") as name.
        const bool endMark = d.name == nullptr || d.name[0] == 0 || d.name[0] == '#';
        if (endMark) {
            if (wildcard) continue;
            // An empty slot ends the list, its index standing in its place.
            std::snprintf(name, sizeof name, "#%d", i);
        } else {
            if (d.reserved) continue;
            if (filter != 0 && d.mask != 0 && (d.mask & filter) == 0) continue;
            if (wildcard && (d.mask & 0x80000000u) != 0) continue;
            std::memcpy(name, d.name, 64);
            name[64] = 0;
        }
        if (endMark && listed > 0) break;
        if (packed) {
            const int length = static_cast<int>(std::strlen(name)) + 1;
            if (position + length > call.sizeOut) break;
            std::memcpy(output + position, name, static_cast<size_t>(length));
            position += length;
        } else {
            detail::copy_fixed(output + static_cast<size_t>(listed) * slot, slot, name);
        }
        ++listed;
        if (endMark) break;
    }
    if (packed) {
        if (position < call.sizeOut) call.returnedSize = position;
    } else if (listed < call.sizeOut) {
        call.returnedSize = listed;
    }
    finishStockCall(c, call);
    return modulePropertiesHaveDeviceLists(m) ? kWarningHasQueryFunction : 0;
}

int ndeviceQuery(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = stockCallOf(c, input, output);
    touchStkMetaData(c);
    ExportListEntry* m = moduleOf(c);
    if (m == nullptr) return 86;
    int n = deviceSlots(m);
    if (call.sizeIn > 0) {
        if (isSimpleStringFormat(call.formatIn) == 0) return 2;
        char name[65];
        const int code = readStockInputText(call, name);
        if (code != 0) return code == 23 ? 23 : 2;
        const PropertyListStruct* p = server::GetPropertyListStruct(m->localName, name, call.device);
        if (p == nullptr) return 36;
        if (p->numDeviceNames > 0) n = p->numDeviceNames;
    }
    finishStockCall(c, call);
    return writeStockNumber(call, n);
}

void installStockServices()
{
    installStockHandler(StockHandlerId::stockpropsQuery, stockpropsQuery);
    installStockHandler(StockHandlerId::nstockpropsQuery, nstockpropsQuery);
    installStockHandler(StockHandlerId::propsQuery, propsQuery);
    installStockHandler(StockHandlerId::npropsQuery, npropsQuery);
    installStockHandler(StockHandlerId::structListQuery, structListQuery);
    installStockHandler(StockHandlerId::nstructListQuery, nstructListQuery);
    installStockHandler(StockHandlerId::taggedStructQuery, taggedStructQuery);
    installStockHandler(StockHandlerId::bitfieldStructQuery, bitfieldStructQuery);
    installStockHandler(StockHandlerId::deviceQuery, deviceQuery);
    installStockHandler(StockHandlerId::ndeviceQuery, ndeviceQuery);
    hooks::channelGateMode.install([](const char* module, const char* property, const char* device) {
        const PropertyListStruct* p = server::GetPropertyListStruct(module, property, device);
        if (p == nullptr || (p->arrayType & kArrayChannel) == 0) return 0;
        return p->numDeviceNames > 0 ? 0 : kGateChannels;
    });
    kosp::hooks::isStockProperty.install(IsStockProperty);
    kosp::hooks::isMetaProperty.install([](const char* name) {
        return IsMetaProperty(name, nullptr, nullptr, 0);
    });
    makeStockPropXRefTable();
}

} // namespace kosp::stock
