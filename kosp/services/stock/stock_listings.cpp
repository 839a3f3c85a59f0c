#include "kosp/services/stock/stock_handlers.h"

#include <atomic>
#include <cmath>
#include <initializer_list>
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "kosp/net/meta_properties.h"
#include "kosp/net/stock_table.h"
#include "kosp/runtime/completion_codes.h"
#include "kosp/runtime/convert.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/fixed_text.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/string_convert.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/timestamps.h"
#include "kosp/server/model/aliases.h"
#include "kosp/server/model/property_description.h"
#include "kosp/server/model/redirection.h"
#include "kosp/server/model/registration.h"
#include "kosp/server/model/wildcards.h"
#include "kosp/services/stock/call_fields.h"

#include "kosp/services/stock/stock_detail.h"

// The listings of a module's properties, devices and structures.

namespace kosp::stock {

using kosp::server::DeviceListEntry;
using kosp::server::PropertyListStruct;

std::atomic<int> gAppendProperyAliasNamesToQueries{1};

namespace {

constexpr int kWarningHasQueryFunction = 0x4000 | 128;

// A handler over the call frame: the frame is filled from the contract, the
// contract stamped and given the returned size.
template <int (*Answer)(StockCall&)>
int frameHandler(ContractListEntry* contract, const char* input, char* output)
{
    StockCall call = openStockCall(contract, input, output);
    const int code = Answer(call);
    finishStockCall(contract, call);
    return code;
}

bool deviceHasPropertyList(const ExportListEntry* m, int n)
{
    return m->devices != nullptr && n >= 0 && n < m->numDevices && m->devices[n].propertyList != nullptr;
}

// The property list of the named device, or null when the device has none
// (or no device is named): then every property of the module is listed.
const server::DevicePropertyList* devicePropertyFilter(const ExportListEntry* m, const char* device)
{
    if (device == nullptr || device[0] == 0) return nullptr;
    const int n = server::GetValidDeviceNumber(m->localName, device, nullptr, 0);
    return deviceHasPropertyList(m, n) ? m->devices[n].propertyList : nullptr;
}

bool inDevicePropertyList(const server::DevicePropertyList* list, const char* name)
{
    for (uint32_t i = 0; i < list->count; ++i)
        if (strnicmp(list->names + static_cast<size_t>(i) * 64, name, 64) == 0) return true;
    return false;
}

// One row of a module's property listing: a registered property under its
// own name or under its alias (a 64-character field either way).
struct PropertyRow {
    const PropertyListStruct* p;
    const char* name;
};

// The module's registered properties as listing rows, in table order, at
// most capacity: for a device with a property list of its own only those;
// distinct lists a name of several registrations once; each alias follows
// its property unless noAlias or the alias is registered itself.
void collectPropertyRows(ExportListEntry* m, const char* device, int capacity, bool distinct, bool noAlias,
                         std::vector<PropertyRow>* rows)
{
    rows->clear();
    if (m == nullptr || capacity <= 0) return;
    const server::DevicePropertyList* filter = devicePropertyFilter(m, device);
    const bool aliases = !noAlias && gAppendProperyAliasNamesToQueries.load() != 0;
    const size_t room = static_cast<size_t>(capacity);
    for (int b = 0; b <= server::kPropertyBuckets && rows->size() < room; ++b) {
        const size_t bucketStart = rows->size();
        for (const PropertyListStruct* p = m->properties[b]; p != nullptr && rows->size() < room; p = p->next) {
            if (p->removed) continue;
            if (filter != nullptr && !inDevicePropertyList(filter, p->name)) continue;
            if (distinct && std::any_of(rows->begin() + static_cast<std::ptrdiff_t>(bucketStart), rows->end(),
                                        [p](const PropertyRow& r) { return strnicmp(r.name, p->name, 64) == 0; }))
                continue;
            rows->push_back({p, p->name});
            if (aliases && p->alias[0] != 0 && rows->size() < room &&
                server::GetPrpId(m->localName, Text<64>(p->alias).s) < 0)
                rows->push_back({p, p->alias});
        }
    }
}

// Writers of the query records of a row straight into an output slot (which
// need not be aligned), every byte of the record written.

template <typename T>
void putAt(char* out, size_t offset, T value)
{
    std::memcpy(out + offset, &value, sizeof value);
}

constexpr char kNoText[64] = {};

// A fixed text field of Width bytes (a multiple of 8) from a source field of
// at least Width bytes: the bytes before the source's first zero, then
// zeros. Eight bytes at a time: records are mostly texts.
template <size_t Width>
void putText(char* out, const char* field)
{
    static_assert(Width % 8 == 0);
    if constexpr (std::endian::native != std::endian::little) {
        detail::copy_fixed(out, Width, Text<Width>(field).s);
    } else {
        constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
        bool ended = false;
        for (size_t i = 0; i < Width; i += 8) {
            uint64_t word = 0;
            if (!ended) {
                std::memcpy(&word, field + i, 8);
                // The lowest flagged byte is the first zero; flags above it
                // may be false.
                const uint64_t zeros = (word - kOnes) & ~word & kHighs;
                if (zeros != 0) {
                    const int keep = std::countr_zero(zeros) / 8;
                    word &= keep == 0 ? 0 : ~0ull >> (64 - 8 * keep);
                    ended = true;
                }
            }
            std::memcpy(out + i, &word, 8);
        }
    }
}

// A field as the registry holds it, bytes after its text included.
template <size_t Width>
void putRaw(char* out, const char* field)
{
    std::memcpy(out, field, Width);
}

// The numbers that "PRPQSr4", "XPQS" and "PQSX" share; the history depths
// are those of the local history record of the property's name, 0 without
// one.
template <typename R>
void putNumbers(char* out, const PropertyListStruct* p, int32_t overloads)
{
    putAt(out, offsetof(R, min), p->units.minimum);
    putAt(out, offsetof(R, max), p->units.maximum);
    putAt(out, offsetof(R, sizeOut), static_cast<int32_t>(p->sizeOut));
    putAt(out, offsetof(R, sizeIn), static_cast<int32_t>(p->sizeIn));
    putAt(out, offsetof(R, overloads), overloads);
    short depthShort = 0, depthLong = 0;
    kosp::hooks::historyRecordDepth(Text<64>(p->name).s, &depthShort, &depthLong);
    putAt(out, offsetof(R, historyShort), static_cast<int16_t>(depthShort));
    putAt(out, offsetof(R, historyLong), static_cast<int16_t>(depthLong));
}

// The formats, the horizontal scale and the array shape that "PRPQSr4" and
// "XPQS" share.
template <typename R, bool Raw>
void putFormatsAndRange(char* out, const PropertyListStruct* p)
{
    putAt(out, offsetof(R, formatOut), static_cast<uint8_t>(p->formatOut & 0xff));
    putAt(out, offsetof(R, formatIn), static_cast<uint8_t>(p->formatIn & 0xff));
    putAt(out, offsetof(R, access), static_cast<uint8_t>(p->access & 0xff));
    putAt(out, offsetof(R, graphType), p->units.graphType);
    if constexpr (Raw)
        putRaw<sizeof(R::rangeUnits)>(out + offsetof(R, rangeUnits), p->xUnits.units);
    else
        putText<sizeof(R::rangeUnits)>(out + offsetof(R, rangeUnits), p->xUnits.units);
    putAt(out, offsetof(R, rangeMin), p->xUnits.minimum);
    putAt(out, offsetof(R, rangeMax), p->xUnits.maximum);
    putAt(out, offsetof(R, numRows), static_cast<int16_t>(p->rows));
    putAt(out, offsetof(R, rowSize), static_cast<int16_t>(p->rowLength));
    putAt(out, offsetof(R, arrayType), static_cast<int16_t>(p->arrayType));
    std::memset(out + offsetof(R, reserved), 0, sizeof(R::reserved));
}

// "PRPQSr4": the registry's fields as they are.
void putRecord(char* out, const PropertyRow& row, int32_t overloads, const PrpQueryRecord*)
{
    using R = PrpQueryRecord;
    const PropertyListStruct* p = row.p;
    const server::RedirectionEntry* d = p->redirections;
    putRaw<64>(out + offsetof(R, property), row.name);
    putRaw<64>(out + offsetof(R, description), p->description);
    char* redirection = out + offsetof(R, redirection);
    putRaw<32>(redirection, d != nullptr ? d->context : kNoText);
    putRaw<32>(redirection + 32, d != nullptr ? d->server : kNoText);
    putRaw<64>(redirection + 64, d != nullptr ? d->device : kNoText);
    putRaw<64>(redirection + 128, d != nullptr ? d->property : kNoText);
    putRaw<16>(out + offsetof(R, tagOut), p->tagOut);
    putRaw<16>(out + offsetof(R, tagIn), p->tagIn);
    putRaw<16>(out + offsetof(R, units), p->units.units);
    putNumbers<R>(out, p, overloads);
    putFormatsAndRange<R, true>(out, p);
}

// What "XPQS" and "PQSX" share: texts cut to their fields; the redirection
// holds the first 16 characters of the target's server and property.
template <typename R>
void putShortRecordStart(char* out, const PropertyRow& row, int32_t overloads)
{
    const PropertyListStruct* p = row.p;
    const server::RedirectionEntry* d = p->redirections;
    putText<sizeof(R::property)>(out + offsetof(R, property), row.name);
    putText<sizeof(R::description)>(out + offsetof(R, description), p->description);
    putText<16>(out + offsetof(R, redirection), d != nullptr ? d->server : kNoText);
    putText<16>(out + offsetof(R, redirection) + 16, d != nullptr ? d->property : kNoText);
    putText<sizeof(R::tagOut)>(out + offsetof(R, tagOut), p->tagOut);
    putText<sizeof(R::tagIn)>(out + offsetof(R, tagIn), p->tagIn);
    putText<sizeof(R::units)>(out + offsetof(R, units), p->units.units);
    putNumbers<R>(out, p, overloads);
}

void putRecord(char* out, const PropertyRow& row, int32_t overloads, const XPropertyQueryRecord*)
{
    putShortRecordStart<XPropertyQueryRecord>(out, row, overloads);
    putFormatsAndRange<XPropertyQueryRecord, false>(out, row.p);
}

void putRecord(char* out, const PropertyRow& row, int32_t overloads, const PropertyQueryExRecord*)
{
    using R = PropertyQueryExRecord;
    const PropertyListStruct* p = row.p;
    putShortRecordStart<R>(out, row, overloads);
    const uint8_t formats[4] = {static_cast<uint8_t>(p->formatOut & 0xff), static_cast<uint8_t>(p->formatIn & 0xff),
                                static_cast<uint8_t>(p->access & 0xff), p->units.graphType};
    std::memcpy(out + offsetof(R, formats), formats, sizeof formats);
}

void putRecord(char* out, const PropertyRow& row, int32_t, const PropertyQueryRecord*)
{
    using R = PropertyQueryRecord;
    const PropertyListStruct* p = row.p;
    putText<sizeof(R::property)>(out + offsetof(R, property), row.name);
    putText<sizeof(R::description)>(out + offsetof(R, description), p->description);
    putAt(out, offsetof(R, size), static_cast<int16_t>(p->sizeOut));
    putAt(out, offsetof(R, format), static_cast<uint8_t>(p->formatOut & 0xff));
    putAt(out, offsetof(R, access), static_cast<uint8_t>(p->access & 0xff));
}

// A row's record of the form of Record in an output slot.
template <typename Record>
void putRecord(char* out, const PropertyRow& row, int32_t overloads)
{
    putRecord(out, row, overloads, static_cast<const Record*>(nullptr));
}

// Rows of 432 bytes the property query buffer holds: at first the work
// area's. Each thread keeps the rows of its answers in storage of its own;
// an answer that needs more rows than any before grows the buffer, which
// the log shows.
std::atomic<int> gPrpQueryBufferRows{0};

void reservePropertyQueryRows(int rows)
{
    int held = gPrpQueryBufferRows.load();
    if (held == 0) {
        const int first = std::max(tmpWorkAreaSize.load(), 0) / static_cast<int>(sizeof(PrpQueryRecord));
        gPrpQueryBufferRows.compare_exchange_strong(held, first);
        held = gPrpQueryBufferRows.load();
    }
    while (rows > held) {
        if (gPrpQueryBufferRows.compare_exchange_weak(held, rows)) {
            feclog("re-alloc property query buffer space (%d bytes)", rows * static_cast<int>(sizeof(PrpQueryRecord)));
            return;
        }
    }
}

// The records of a module's own query function (or its older one, whose
// records are converted), in storage of the call. A negative result is a
// negated completion code.
int queriedRecords(ExportListEntry* m, const char* device, std::vector<PrpQueryRecord>* rows)
{
    void* list = nullptr;
    const bool current = m->queryFunction != nullptr;
    const int n = (current ? m->queryFunction : m->legacyQueryFunction)(device, &list);
    if (n < 0) return n;
    if (list == nullptr) return -36;
    reservePropertyQueryRows(n);
    rows->resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        if (current)
            std::memcpy(&(*rows)[static_cast<size_t>(i)], static_cast<const char*>(list) + i * 432, 432);
        else
            fromXPQS(static_cast<const XPropertyQueryRecord*>(list)[i], &(*rows)[static_cast<size_t>(i)]);
    }
    return n;
}

// Whether a module's property list may differ per device: it answers
// through query functions of its own, belongs to an equipment group, or
// has a device with its own property list.
bool modulePropertyListsVary(const ExportListEntry* m)
{
    if (m->queryFunction != nullptr || m->legacyQueryFunction != nullptr || m->groupName[0] != 0 ||
        m->hasDevicePropertyLists)
        return true;
    for (int i = 0; m->devices != nullptr && i < m->numDevices; ++i)
        if (m->devices[i].propertyList != nullptr) return true;
    return false;
}

// A property of the module has a device list of its own.
bool modulePropertiesHaveDeviceLists(const ExportListEntry* m)
{
    for (int b = 0; b <= server::kPropertyBuckets; ++b)
        for (const PropertyListStruct* p = m->properties[b]; p != nullptr; p = p->next)
            if (!p->removed && server::detail::ownDeviceNameCount(p) > 0) return true;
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

int lclPrpQueryFcn(ExportListEntry* m, const char* device, PrpQueryRecord* records, int capacity, int distinct,
                   int noAlias)
{
    if (records == nullptr) return 0;
    std::vector<PropertyRow> rows;
    collectPropertyRows(m, device, capacity, distinct != 0, noAlias != 0, &rows);
    for (size_t i = 0; i < rows.size(); ++i)
        putRecord<PrpQueryRecord>(reinterpret_cast<char*>(&records[i]), rows[i], 1);
    return static_cast<int>(rows.size());
}

int propStatsQuery(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = stockCallOf(c, input, output);
    ExportListEntry* m = moduleOf(c);
    if (m == nullptr) return 86;
    // A module that answers its property queries itself, of either kind.
    if (m->queryFunction != nullptr || m->legacyQueryFunction != nullptr) return 38;
    if (call.sizeOut <= 0) return 73;
    if (output == nullptr) return 20;
    touchStkMetaData(c);
    const server::DevicePropertyList* filter = devicePropertyFilter(m, call.device);
    char name[65] = "";
    if (call.sizeIn > 0) {
        const int code = readStockInputText(call, name);
        if (code != 0) return code;
        char registered[65];
        if (resolvePropertyAlias(name, registered)) std::memcpy(name, registered, sizeof name);
    }
    struct Entry {
        const char* name;
        int32_t calls;
    };
    // Never more entries than the output holds.
    const int room = std::min(m->numProperties > 0 ? m->numProperties : 0, call.sizeOut);
    std::vector<Entry> entries;
    entries.reserve(static_cast<size_t>(room));
    for (int b = 0; b <= server::kPropertyBuckets && static_cast<int>(entries.size()) < room; ++b) {
        const size_t bucketStart = entries.size();
        for (const PropertyListStruct* p = m->properties[b]; p != nullptr && static_cast<int>(entries.size()) < room;
             p = p->next) {
            if (p->removed) continue;
            if (filter != nullptr && !inDevicePropertyList(filter, p->name)) continue;
            if (name[0] != 0 && strnicmp(p->name, name, 64) != 0) continue;
            const int32_t calls = std::atomic_ref<int32_t>(const_cast<int32_t&>(p->calls)).load(std::memory_order_relaxed);
            auto seen = std::find_if(entries.begin() + static_cast<std::ptrdiff_t>(bucketStart), entries.end(),
                                     [p](const Entry& e) { return strnicmp(e.name, p->name, 64) == 0; });
            if (seen != entries.end())
                seen->calls += calls;
            else
                entries.push_back({p->name, calls});
        }
    }
    const int format = formatCode(call.formatOut);
    if (format != FMT_INT32 && format != FMT_NAME64I) return 2;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (format == FMT_INT32) {
            std::memcpy(output + 4 * i, &entries[i].calls, 4);
        } else {
            char* slot = output + 68 * i;
            std::memcpy(slot, entries[i].name, 64);
            std::memcpy(slot + 64, &entries[i].calls, 4);
        }
    }
    call.returnedSize = static_cast<int32_t>(entries.size());
    finishStockCall(c, call);
    return 0;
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

namespace {

// PROPERTIES of a module with its own query function: its records, filtered
// and answered in the output form.
int queriedPropertiesAnswer(StockCall& call, ExportListEntry* m, bool pattern, const char* name, const char* alias)
{
    std::vector<PrpQueryRecord> rows;
    const int n = queriedRecords(m, call.device, &rows);
    if (n < 0) return -n;
    if (n == 0) return 0;
    auto end = rows.end();
    if (pattern) {
        end = std::remove_if(rows.begin(), end, [&](const PrpQueryRecord& r) {
            return server::wc_stricmp(call.property, Text<64>(r.property).s) != 0;
        });
    } else if (name[0] != 0) {
        end = rows.begin() + keepPropertyRows(rows.data(), static_cast<int>(rows.size()), name, alias);
    }
    const int count = static_cast<int>(end - rows.begin());
    const int format = formatCode(call.formatOut);
    if (format < FMT_STRUCT || format > FMT_STRING) return 2;
    if (format == FMT_STRUCT) return count == 0 ? 161 : writePropertyRecords(call, rows.data(), count);
    return writePropertyNames(call, rows.data(), count, name[0] == 0);
}

// PROPERTIES of a module's registered properties. The records go straight
// from the registry into the output; the rows are kept by the thread
// between calls, so that a warm listing allocates nothing.
int registeredPropertiesAnswer(StockCall& call, ExportListEntry* m, bool pattern, const char* name, const char* alias)
{
    static thread_local std::vector<PropertyRow> rows;
    const int format = formatCode(call.formatOut);
    const int capacity = 2 * std::max<int>(m->numProperties, 0);
    reservePropertyQueryRows(capacity);
    collectPropertyRows(m, call.device, capacity, isStringFormat(format) != 0, false, &rows);
    if (rows.empty()) return 0;
    auto end = rows.end();
    int32_t overloads = 1;
    char aliasField[64];
    if (pattern) {
        end = std::remove_if(rows.begin(), end, [&](const PropertyRow& r) {
            return server::wc_stricmp(call.property, Text<64>(r.name).s) != 0;
        });
    } else if (name[0] != 0) {
        end = std::remove_if(rows.begin(), end,
                             [&](const PropertyRow& r) { return strnicmp(Text<64>(r.name).s, name, 64) != 0; });
        overloads = static_cast<int32_t>(end - rows.begin());
        if (alias[0] != 0) {
            detail::copy_fixed(aliasField, sizeof aliasField, alias);
            for (auto r = rows.begin(); r != end; ++r) r->name = aliasField;
        }
    }
    const int count = static_cast<int>(end - rows.begin());
    if (format < FMT_STRUCT || format > FMT_STRING) return 2;
    if (format == FMT_STRUCT) {
        if (count == 0) return 161;
        const int size = propertyRecordSize(call);
        if (size == 0) return 2;
        writeRecords(call, count, size, [&](int i, char* out) {
            const PropertyRow& row = rows[static_cast<size_t>(i)];
            switch (size) {
            case sizeof(PrpQueryRecord): putRecord<PrpQueryRecord>(out, row, overloads); break;
            case sizeof(XPropertyQueryRecord): putRecord<XPropertyQueryRecord>(out, row, overloads); break;
            case sizeof(PropertyQueryExRecord): putRecord<PropertyQueryExRecord>(out, row, overloads); break;
            default: putRecord<PropertyQueryRecord>(out, row, overloads); break;
            }
        });
        return 0;
    }
    static thread_local std::vector<PrpQueryRecord> records;
    records.resize(static_cast<size_t>(count));
    for (size_t i = 0; i < static_cast<size_t>(count); ++i)
        putRecord<PrpQueryRecord>(reinterpret_cast<char*>(&records[i]), rows[i], overloads);
    return writePropertyNames(call, records.data(), count, name[0] == 0 && modulePropertyListsVary(m));
}

} // namespace

int propsQuery(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = openStockCall(c, input, output);
    if (call.sizeOut <= 0) return 73;
    if (output == nullptr) return 20;
    const bool pattern = std::strchr(call.property, '*') != nullptr && std::strcmp(call.property, "*") != 0;
    char name[65] = "";
    if (call.sizeIn > 0) {
        if (formatCode(call.formatIn) > FMT_NAME64) return 2;
        const int code = readStockInputText(call, name);
        if (code != 0) return code;
    }
    char alias[65] = "";
    char registered[65];
    if (resolvePropertyAlias(name, registered)) {
        std::memcpy(alias, name, sizeof alias);
        std::memcpy(name, registered, sizeof name);
    }
    ExportListEntry* m = moduleOf(c);
    if (m == nullptr) return 86;
    const int code = m->queryFunction != nullptr || m->legacyQueryFunction != nullptr
                         ? queriedPropertiesAnswer(call, m, pattern, name, alias)
                         : registeredPropertiesAnswer(call, m, pattern, name, alias);
    finishStockCall(c, call);
    return code;
}

int npropsQuery(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = openStockCall(c, input, output);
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

int listDevices(StockCall& call, ExportListEntry* m, const char* input, uint32_t extraFilter)
{
    char* output = call.output;
    if (call.returnedSize == 0) return 73;
    if (output == nullptr) return 20;
    int first = 0;
    if (call.device[0] == '#') first = std::max(0, std::atoi(call.device + 1));
    const bool wildcard = std::strchr(call.device, '*') != nullptr;
    // "*" alone names every device: no pattern to match.
    const bool pattern = wildcard && std::strcmp(call.device, "*") != 0;
    uint32_t filter = extraFilter;
    if (wildcard && call.sizeIn == 1) {
        const int f = formatCode(call.formatIn);
        if ((f != FMT_INT32 && f != FMT_UINT32) || input == nullptr) return 2;
        std::memcpy(&filter, input, sizeof filter);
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
        return 0;
    }
    const bool packed = format == FMT_STRING;
    if (packed) {
        char* end = nullptr;
        if (std::strtol(call.tagOut, &end, 10) < 1 || end == call.tagOut) return 2;
    } else if (!isNameFormat(format)) {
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
            if (pattern) continue;
            // An empty slot ends the list, its index standing in its place.
            std::snprintf(name, sizeof name, "#%d", i);
        } else {
            if (d.reserved) continue;
            if (pattern && server::wc_stricmp(call.device, Text<64>(d.name).s) != 0) continue;
            if (filter != 0 && d.mask != 0 && (d.mask & filter) == 0) continue;
            if (wildcard && (d.mask & 0x80000000u) != 0) continue;
            std::memcpy(name, d.name, 64);
            name[64] = 0;
        }
        if (packed) {
            const int length = static_cast<int>(std::strlen(name)) + 1;
            if (position + length > call.sizeOut) break;
            std::memcpy(output + position, name, static_cast<size_t>(length));
            // The end mark counts only when it is all there is.
            if (!endMark || listed == 0) position += length;
        } else {
            detail::copy_fixed(output + static_cast<size_t>(listed) * slot, slot, name);
        }
        if (endMark) {
            if (listed == 0) ++listed;
            break;
        }
        ++listed;
    }
    if (packed) {
        if (position < call.sizeOut) call.returnedSize = position;
    } else if (listed < call.sizeOut) {
        call.returnedSize = listed;
    }
    return modulePropertiesHaveDeviceLists(m) ? kWarningHasQueryFunction : 0;
}

int deviceQuery(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = openStockCall(c, input, output);
    ExportListEntry* m = moduleOf(c);
    if (m == nullptr) return 86;
    if (formatCode(call.formatOut) == FMT_NAME48) return 2;
    const int code = listDevices(call, m, input, 0);
    finishStockCall(c, call);
    return code;
}

int ndeviceQuery(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = openStockCall(c, input, output);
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
        if (const int own = server::detail::ownDeviceNameCount(p); own > 0) n = own;
    }
    finishStockCall(c, call);
    return writeStockNumber(call, n);
}

} // namespace kosp::stock
