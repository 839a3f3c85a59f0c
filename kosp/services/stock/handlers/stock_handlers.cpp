/*
 * Answers the stock and meta-property calls of a server: listings of properties, devices and
 * groups, access counters, device attributes that can be read or written, and the access lock. A
 * handler turns the contract and its raw buffers into a StockCall, finds the module, checks sizes
 * and formats, fills the output and copies the returned size back with finishStockCall. Property
 * listings are gathered as rows pointing into the module's registry, or copied from the module's
 * own query function, and then written in the form the caller asked for. Results are completion
 * codes with 0 for success. The names in a StockCall live in buffers of the thread, so a second
 * call opened on that thread overwrites those of the first. installStockServices connects the
 * handlers to the stock table and the runtime hooks.
 */
#include "kosp/services/stock/handlers/stock_handlers.h"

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
#include "kosp/runtime/strings.h"
#include "kosp/runtime/timestamps.h"
#include "kosp/server/model/aliases.h"
#include "kosp/server/model/property_description.h"
#include "kosp/server/model/redirection.h"
#include "kosp/server/model/registration.h"
#include "kosp/server/model/wildcards.h"
#include "kosp/services/stock/call_fields.h"
#include "kosp/services/stock/meta_properties.h"
#include "kosp/services/stock/stock_table.h"

namespace kosp::stock {

using kosp::server::DeviceListEntry;
using kosp::server::PropertyListStruct;

// Zero keeps alias rows out of the listings, even for callers that did not ask to leave them out.
// It is read once at the start of a listing, so a change takes effect with the next listing and
// never in the middle of one.
std::atomic<int> gAppendProperyAliasNamesToQueries{1};

namespace {

// Returned together with a filled output, so it is no refusal. Callers recognise it by the 0x4000
// bit alone: NAMQueryFunction turns a code with that bit into 0, while deviceQuery passes it on.
constexpr int kWarningHasQueryFunction = 0x4000 | 128;

// The call frame of a handler, with the contract stamped as every answer is.
StockCall openStockCall(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = stockCallOf(c, input, output);
    // The stamp is set before the handler has checked anything, so a refused call carries fresh
    // times as well. Handlers that must not stamp a refusal start from stockCallOf and call
    // touchStkMetaData themselves once their first checks have passed.
    touchStkMetaData(c);
    return call;
}

// Takes the module the contract already points to, and looks it up by name only when there is
// none. The contract's name field may fill its 8 bytes without a terminating zero, hence the Text
// copy, which lives until the lookup has returned. The result can be null, which the handlers
// answer with 86.
ExportListEntry* moduleOf(ContractListEntry* c)
{
    if (c->module != nullptr) return c->module;
    return server::getExportListItem(Text<8>(c->c.eqm).s);
}

// An input name that is an alias of a property (not of a meta-property)
// stands for its registered name; true with that name in registered (65).
bool resolvePropertyAlias(const char* name, char* registered)
{
    // The test of the table's size spares the lookup when no alias exists at all. Both early
    // returns leave registered untouched.
    if (name[0] == 0 || server::nAliasTableEntries.load() == 0) return false;
    const char* target = server::resolveAliasFromTable(name);
    if (target == nullptr) return false;
    std::snprintf(registered, 65, "%.64s", target);
    // When the target is a meta-property the answer is false although registered has been written
    // by then. Callers may use that buffer only after a true result.
    return IsMetaProperty(registered, nullptr, nullptr, 0) == 0;
}

// A handler over the call frame: the frame is filled from the contract, the
// contract stamped and given the returned size.
template <int (*Answer)(StockCall&)>
int frameHandler(ContractListEntry* contract, const char* input, char* output)
{
    // The returned size goes back to the contract whatever code Answer gives. This differs from
    // the handlers written out in full, many of whose refusals return before finishStockCall and
    // leave the contract's returned size as it was.
    StockCall call = openStockCall(contract, input, output);
    const int code = Answer(call);
    finishStockCall(contract, call);
    return code;
}

// Takes the result of a device lookup as it comes: a negative number or one past the table simply
// has no list, so callers need no range check of their own.
bool deviceHasPropertyList(const ExportListEntry* m, int n)
{
    return m->devices != nullptr && n >= 0 && n < m->numDevices && m->devices[n].propertyList != nullptr;
}

// The property list of the named device, or null when the device has none
// (or no device is named): then every property of the module is listed.
const server::DevicePropertyList* devicePropertyFilter(const ExportListEntry* m, const char* device)
{
    if (device == nullptr || device[0] == 0) return nullptr;
    // A name that matches no device gives no filter either. The caller then sees all properties of
    // the module rather than an error, just as for a device without a list.
    const int n = server::GetValidDeviceNumber(m->localName, device, nullptr, 0);
    return deviceHasPropertyList(m, n) ? m->devices[n].propertyList : nullptr;
}

bool inDevicePropertyList(const server::DevicePropertyList* list, const char* name)
{
    // The names lie in one block of 64-byte fields without separators, so entry 2 starts at byte
    // 128. A name may use all 64 bytes, which is why the comparison is bounded instead of relying
    // on a terminating zero.
    for (uint32_t i = 0; i < list->count; ++i)
        if (strnicmp(list->names + static_cast<size_t>(i) * 64, name, 64) == 0) return true;
    return false;
}

// One row of a module's property listing: a registered property under its
// own name or under its alias (a 64-character field either way).
struct PropertyRow {
    // Both pointers are borrowed. The name is a 64-byte field in the registry, or the alias field
    // of a caller, and may lack a terminating zero: wrap it in Text<64> before handing it to a
    // function that expects a string.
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
    // Cleared before the early return, because callers keep the vector between calls and would
    // otherwise show the rows of an earlier listing.
    rows->clear();
    if (m == nullptr || capacity <= 0) return;
    const server::DevicePropertyList* filter = devicePropertyFilter(m, device);
    const bool aliases = !noAlias && gAppendProperyAliasNamesToQueries.load() != 0;
    const size_t room = static_cast<size_t>(capacity);
    // kPropertyBuckets is itself a valid index, so the chains number one more than the constant.
    // The other walks over the registry in these handlers use the same bound.
    for (int b = 0; b <= server::kPropertyBuckets && rows->size() < room; ++b) {
        // Repeated names are looked for only among the rows of the current bucket, which keeps the
        // search short. This relies on registrations of one name, whatever its case, sharing a
        // bucket; a hash that told cases apart would let duplicates through.
        const size_t bucketStart = rows->size();
        for (const PropertyListStruct* p = m->properties[b]; p != nullptr && rows->size() < room; p = p->next) {
            // Removed registrations stay linked in their chain and are only flagged, so each walk
            // has to skip them.
            if (p->removed) continue;
            if (filter != nullptr && !inDevicePropertyList(filter, p->name)) continue;
            if (distinct && std::any_of(rows->begin() + static_cast<std::ptrdiff_t>(bucketStart), rows->end(),
                                        [p](const PropertyRow& r) { return strnicmp(r.name, p->name, 64) == 0; }))
                continue;
            rows->push_back({p, p->name});
            // The room is tested again because the property's own row has just used a place: with
            // a capacity of 1 the property is listed and its alias dropped. The alias field is
            // copied into a Text since it may fill all its 64 bytes.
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
    // The number of bytes written follows from the type of value alone, not from the field at that
    // offset. Callers therefore cast to the field's exact width; a wider argument would run over
    // the field behind it.
    std::memcpy(out + offset, &value, sizeof value);
}

// Stands in for the texts of a missing redirection. It has to be as long as the widest field
// copied from it, 64 bytes, because putRaw reads the full width without looking for an end.
constexpr char kNoText[64] = {};

// A fixed text field of Width bytes (a multiple of 8) from a source field of
// at least Width bytes: the bytes before the source's first zero, then
// zeros. Eight bytes at a time: records are mostly texts.
template <size_t Width>
void putText(char* out, const char* field)
{
    static_assert(Width % 8 == 0);
    // The byte search below takes the lowest set bit for the earliest character, which holds only
    // where the first byte in memory is the lowest one of the word. Other machines use the plain
    // copy, with the same bytes as result.
    if constexpr (std::endian::native != std::endian::little) {
        detail::copy_fixed(out, Width, Text<Width>(field).s);
    } else {
        // Subtracting 1 from each byte and keeping the high bits that were clear before gives a
        // nonzero word exactly when one of the eight bytes is zero.
        constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
        // After the first zero byte the source is no longer read. The remaining words are written
        // as zeros, so that nothing lying behind the text in the registry reaches the caller.
        bool ended = false;
        for (size_t i = 0; i < Width; i += 8) {
            uint64_t word = 0;
            if (!ended) {
                std::memcpy(&word, field + i, 8);
                // The lowest flagged byte is the first zero; flags above it
                // may be false.
                const uint64_t zeros = (word - kOnes) & ~word & kHighs;
                if (zeros != 0) {
                    // Example: for "abc" and a zero the lowest flag is bit 31, so keep is 31 / 8 =
                    // 3 and the mask ~0 >> 40 = 0xffffff leaves three characters. A text ending at
                    // byte 0 is a case of its own because shifting a 64-bit value by 64 is
                    // undefined.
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
    // Reads Width bytes whatever they hold, so the source must be a field of at least that size. A
    // short string literal would be read past its end.
    std::memcpy(out, field, Width);
}

// The numbers that "PRPQSr4", "XPQS" and "PQSX" share.
template <typename R>
void putNumbers(char* out, const PropertyListStruct* p, int32_t overloads)
{
    putAt(out, offsetof(R, min), p->units.minimum);
    putAt(out, offsetof(R, max), p->units.maximum);
    putAt(out, offsetof(R, sizeOut), static_cast<int32_t>(p->sizeOut));
    putAt(out, offsetof(R, sizeIn), static_cast<int32_t>(p->sizeIn));
    putAt(out, offsetof(R, overloads), overloads);
    // One four-byte zero clears both history fields, which holds only as long as the two lie side
    // by side in each record form used here.
    putAt(out, offsetof(R, historyShort), int32_t{0}); // and historyLong
}

// The formats, the horizontal scale and the array shape that "PRPQSr4" and
// "XPQS" share.
template <typename R, bool Raw>
void putFormatsAndRange(char* out, const PropertyListStruct* p)
{
    // The registry keeps full FMT_ codes, which start at 512, while a record has one byte for
    // each: 517 goes out as 5. formatCode makes the reverse step by adding 512.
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
    // Only the entry that redirections points at is shown. Without one the whole redirection
    // field, 32 + 32 + 64 + 64 = 192 bytes, is filled with zeros, since the output slot may still
    // hold old bytes.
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
    // The width comes from the record's own field at compile time. A new record form can use this
    // function only if its text fields are multiples of 8 bytes wide and no wider than the
    // registry fields they are read from.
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
    // The four bytes go out in one copy, so their order here is the order in the record: output
    // format, input format, access, graph type.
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
    // This form carries the output size and format only. It has no place for an overload count,
    // which is why that parameter has no name here.
    putAt(out, offsetof(R, size), static_cast<int16_t>(p->sizeOut));
    putAt(out, offsetof(R, format), static_cast<uint8_t>(p->formatOut & 0xff));
    putAt(out, offsetof(R, access), static_cast<uint8_t>(p->access & 0xff));
}

// A row's record of the form of Record in an output slot.
template <typename Record>
void putRecord(char* out, const PropertyRow& row, int32_t overloads)
{
    // The null pointer is never read; its type alone selects the overload. A further record form
    // needs an overload whose last parameter is a const pointer to that form.
    putRecord(out, row, overloads, static_cast<const Record*>(nullptr));
}

// The records of a module's own query function (or its older one, whose
// records are converted), in storage of the call. A negative result is a
// negated completion code.
int queriedRecords(ExportListEntry* m, const char* device, std::vector<PrpQueryRecord>* rows)
{
    void* list = nullptr;
    const bool current = m->queryFunction != nullptr;
    // At least one of the two functions must be set, which the caller has checked; the current one
    // wins when both are. The list belongs to the module: its records are copied at once, and
    // nothing here frees it.
    const int n = (current ? m->queryFunction : m->legacyQueryFunction)(device, &list);
    if (n < 0) return n;
    // A missing list is refused even when the function reports zero records, so a module without
    // properties has to hand out a valid pointer along with its 0.
    if (list == nullptr) return -36;
    rows->resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        // Current records are taken as raw blocks of 432 bytes, so PrpQueryRecord must keep
        // exactly that size. The byte copy also spares any demand on the alignment of the module's
        // list.
        if (current)
            std::memcpy(&(*rows)[static_cast<size_t>(i)], static_cast<const char*>(list) + i * 432, 432);
        else
            fromXPQS(static_cast<const XPropertyQueryRecord*>(list)[i], &(*rows)[static_cast<size_t>(i)]);
    }
    return n;
}

bool modulePropertyListsVary(const ExportListEntry* m)
{
    // A query function receives the device name and may answer differently for each device, so its
    // mere presence counts as varying. Otherwise a single device with a list of its own is enough.
    if (m->queryFunction != nullptr || m->legacyQueryFunction != nullptr || m->hasDevicePropertyLists) return true;
    for (int i = 0; m->devices != nullptr && i < m->numDevices; ++i)
        if (m->devices[i].propertyList != nullptr) return true;
    return false;
}

// A property of the module has a device list of its own.
bool modulePropertiesHaveDeviceLists(const ExportListEntry* m)
{
    // Runs through the registry until the first hit, and through all of it when there is none.
    // listDevices does this at the end of each listing of names, to tell the caller that one
    // device list does not hold for all properties.
    for (int b = 0; b <= server::kPropertyBuckets; ++b)
        for (const PropertyListStruct* p = m->properties[b]; p != nullptr; p = p->next)
            if (!p->removed && p->numDeviceNames > 0) return true;
    return false;
}

// With a device table, reserved entries are left out: five devices of which two are reserved count
// as 3. Without a table there is nothing to inspect and the module's number stands as it is.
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
    // One set of buffers for each thread: property, device and eqm of the returned call point here
    // and change as soon as another stock call is opened on the same thread. Copy a name that must
    // outlive that.
    static thread_local char property[65], device[65], eqm[9];
    StockCall call;
    // The contract's fields are fixed-width and may be full to the last byte, so each is copied
    // whole and then closed with a zero.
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
    // The contract holds the format without its base of 512. Adding it back gives the FMT_ code
    // that the readers and writers of a StockCall compare with.
    call.formatIn = 512 + c->c.formatIn;
    call.formatOut = 512 + c->c.formatOut;
    call.access = c->c.access;
    std::memcpy(call.tagIn, c->c.tagIn, 16);
    std::memcpy(call.tagOut, c->c.tagOut, 16);
    call.input = input;
    call.output = output;
    // The answer is taken as full size from the start. A handler touches this value only when it
    // returns less than was asked for, or when it counts in another unit.
    call.returnedSize = c->c.sizeOut;
    return call;
}

void finishStockCall(ContractListEntry* contract, const StockCall& call) { contract->returnedSize = call.returnedSize; }

namespace {
void setDataTime(ContractListEntry* contract, double stamp)
{
    // The stamp is in seconds with a fraction: 12.25 becomes 12 seconds and 250000 microseconds.
    contract->dataTime.tv_sec = static_cast<time_t>(stamp);
    contract->dataTime.tv_usec = static_cast<suseconds_t>((stamp - std::floor(stamp)) * 1e6);
}
} // namespace

void touchStkMetaData(ContractListEntry* contract)
{
    // The data time is the stamp shared by the whole server, whereas the system stamp is made anew
    // at each call.
    setDataTime(contract, gServerDataTimeStamp.load());
    contract->sysStamp = MakeSystemDataStamp();
}

void assignStkMetaData(ContractListEntry* contract, int systemStamp, int userStamp, int count, double time)
{
    // Each value has a range that means "leave as it is": a negative count, a time up to 1 and
    // stamps up to 0. A count of 0 is a real value and sets the returned size to zero.
    if (count >= 0) contract->returnedSize = count;
    if (time > 1) setDataTime(contract, time);
    if (systemStamp > 0) contract->sysStamp = systemStamp;
    if (userStamp > 0) contract->userStamp = userStamp;
}

int getStringFromInputField(const ContractDescription* contract, const char* input, char* destination, int length)
{
    if (length <= 0 || contract == nullptr || input == nullptr || destination == nullptr) return 20;
    if (contract->sizeIn == 0) return 73;
    // The destination is cleared first and at most length bytes are copied, so the text ends in a
    // zero only if it is shorter than length. For a full 64-character name pass a buffer and a
    // length of 65.
    std::memset(destination, 0, static_cast<size_t>(length));
    const int format = 512 + contract->formatIn;
    int n;
    if (isNameFormat(format)) {
        // A name format must come as exactly one element, whose width follows from the format. For
        // FMT_CHAR the element count is itself the number of characters.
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
    // Negative results are negated completion codes. A name format gives its fixed width and
    // allows one element only, unless maximum is zero or less, which switches that test off.
    // Characters give the smaller of count and maximum: 80 with a maximum of 64 gives 64.
    if (isNameFormat(f)) return maximum <= 0 || count == 1 ? GetFormatSize(f) : -23;
    if (f == FMT_CHAR && maximum > 0) return count <= 0 ? -23 : (count < maximum ? count : maximum);
    return -2;
}

int T_numQuery(const ContractDescription* contract, char* output, int value)
{
    if (contract == nullptr || output == nullptr) return 20;
    // Only the fields set here are filled from the contract. The contract is const, so a returned
    // size set in this local call does not reach it.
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
    // The input is wrapped, not copied. The cast is needed only because DTYPE serves for output as
    // well; the buffer is meant to be read here. A single value is asked for, however many
    // elements the input has.
    in.data = const_cast<char*>(input);
    return GetValuesAsLong(&in, destination, 1);
}

int lclPrpQueryFcn(ExportListEntry* m, const char* device, PrpQueryRecord* records, int capacity, int distinct,
                   int noAlias)
{
    // A null buffer gives 0, so this function cannot be used to ask how many records there would
    // be. The buffer must hold capacity records, and alias rows count toward that number too.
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
    // The counters are kept in the registered properties. A module answering from its query
    // function is therefore refused with 38 before the contract is stamped.
    if (m->queryFunction != nullptr) return 38;
    if (call.sizeOut <= 0) return 73;
    if (output == nullptr) return 20;
    touchStkMetaData(c);
    const server::DevicePropertyList* filter = devicePropertyFilter(m, call.device);
    char name[65] = "";
    if (call.sizeIn > 0) {
        const int code = readStockInputText(call, name);
        if (code != 0) return code;
        char registered[65];
        // The calls are counted at the registered property, so a name given as an alias has to be
        // replaced before it is compared with the registry.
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
            // Other threads may count calls while this runs, so each counter is read atomically.
            // Relaxed order is enough because each number stands alone and no other data depends
            // on it. The cast is there since atomic_ref needs a reference that is not const.
            const int32_t calls = std::atomic_ref<int32_t>(const_cast<int32_t&>(p->calls)).load(std::memory_order_relaxed);
            // Registrations sharing a name are summed into one entry: two overloads with 3 and 4
            // calls appear once with 7. As in the property listing, the search covers only the
            // current bucket.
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
            // A slot is a 64-byte name followed by its 4-byte count, 68 bytes in all, so the third
            // starts at byte 136. The plain FMT_INT32 form holds the counts alone, in table order.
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
    // queriedRecords hands back refusals as negated codes; here they become positive again, as the
    // other handlers return them.
    if (n < 0) return -n;
    if (n == 0) return 0;
    auto end = rows.end();
    if (pattern) {
        // remove_if moves the kept records to the front and leaves the vector's size alone. From
        // here on only the range up to end counts, and the number of records is taken from it.
        end = std::remove_if(rows.begin(), end, [&](const PrpQueryRecord& r) {
            return server::wc_stricmp(call.property, Text<64>(r.property).s) != 0;
        });
    } else if (name[0] != 0) {
        end = rows.begin() + keepPropertyRows(rows.data(), static_cast<int>(rows.size()), name, alias);
    }
    const int count = static_cast<int>(end - rows.begin());
    const int format = formatCode(call.formatOut);
    // The formats between these two codes are let through here, but only FMT_STRUCT gives whole
    // records. The others go to writePropertyNames, which writes names.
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
    // A property gives at most two rows, its own and its alias. A module with 40 properties
    // therefore needs room for 80, and a negative count is treated as none.
    const int capacity = 2 * std::max<int>(m->numProperties, 0);
    // A listing of names shows an overloaded property once, so repeated names are dropped for the
    // string formats. A listing of records keeps a row for each registration, because they can
    // differ in format or size.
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
        // The rows left after filtering by name are the registrations of that one property, so
        // their number is its overload count: with three of them each record says 3. Full and
        // pattern listings keep the 1 set above.
        overloads = static_cast<int32_t>(end - rows.begin());
        if (alias[0] != 0) {
            // The answer bears the name the caller used rather than the registered one. The rows
            // now point into this local array, so the records must be written before the function
            // returns; the next listing clears the rows before it uses them.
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
            // The record's size is what tells the forms apart, so the forms must differ in size.
            // Two of the named ones with equal sizes would not even compile, being equal case
            // labels. A size of 0 has been refused before this point.
            switch (size) {
            case sizeof(PrpQueryRecord): putRecord<PrpQueryRecord>(out, row, overloads); break;
            case sizeof(XPropertyQueryRecord): putRecord<XPropertyQueryRecord>(out, row, overloads); break;
            case sizeof(PropertyQueryExRecord): putRecord<PropertyQueryExRecord>(out, row, overloads); break;
            default: putRecord<PropertyQueryRecord>(out, row, overloads); break;
            }
        });
        return 0;
    }
    // writePropertyNames works on full records, so the rows are expanded first. This buffer too is
    // kept by the thread, and it stays as large as the longest listing so far.
    static thread_local std::vector<PrpQueryRecord> records;
    records.resize(static_cast<size_t>(count));
    for (size_t i = 0; i < static_cast<size_t>(count); ++i)
        putRecord<PrpQueryRecord>(reinterpret_cast<char*>(&records[i]), rows[i], overloads);
    // The last argument is true only for a listing without an input name in a module whose
    // property list can differ between devices.
    return writePropertyNames(call, records.data(), count, name[0] == 0 && modulePropertyListsVary(m));
}

} // namespace

int propsQuery(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = openStockCall(c, input, output);
    if (call.sizeOut <= 0) return 73;
    if (output == nullptr) return 20;
    // A lone "*" counts as the ordinary full listing; only a star within a longer text, as in
    // "TEMP*", makes a pattern. A pattern is matched against the names and takes precedence over a
    // name given as input.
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
        // The two names swap roles: name becomes the registered one, used to find the rows, and
        // alias keeps the caller's spelling so that the answer can show it.
        std::memcpy(alias, name, sizeof alias);
        std::memcpy(name, registered, sizeof name);
    }
    ExportListEntry* m = moduleOf(c);
    if (m == nullptr) return 86;
    // Either query function makes the module answer for itself, and its registered properties are
    // then not listed at all.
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
    // The module's total is the starting value. It stays when no device is named, when the device
    // is unknown, and when the device has no list or an empty one.
    int n = m->numProperties;
    const int device = call.device[0] != 0 ? server::GetValidDeviceNumber(m->localName, call.device, nullptr, 0) : -1;
    if (device >= 0 && device < m->numDevices) {
        if (m->queryFunction != nullptr) {
            void* list = nullptr;
            // The query function is called just for its count. An error or an empty result keeps
            // the registered number instead of being passed on.
            const int k = m->queryFunction(call.device, &list);
            if (k > 0) n = k;
        } else if (deviceHasPropertyList(m, device) && m->devices[device].propertyList->count > 0) {
            n = static_cast<int>(m->devices[device].propertyList->count);
        }
    }
    finishStockCall(c, call);
    return writeStockNumber(call, n);
}

namespace {

// The device names of a module as DEVICES lists them, for the call's
// device, input filter and output; extraFilter keeps devices whose mask is
// 0 or shares a bit with it.
int listDevices(StockCall& call, ExportListEntry* m, const char* input, uint32_t extraFilter)
{
    char* output = call.output;
    if (call.returnedSize == 0) return 73;
    if (output == nullptr) return 20;
    int first = 0;
    // A device given as "#12" starts the listing at slot 12. Text that is no number gives 0, and
    // negative numbers are raised to 0, so first is never below the table; a start past its end
    // lists nothing.
    if (call.device[0] == '#') first = std::max(0, std::atoi(call.device + 1));
    const bool wildcard = std::strchr(call.device, '*') != nullptr;
    uint32_t filter = extraFilter;
    // An input mask counts only together with a wildcard, and then replaces the filter passed in.
    // Without a wildcard the input is not looked at.
    if (wildcard && call.sizeIn == 1) {
        const int f = formatCode(call.formatIn);
        if ((f != FMT_INT32 && f != FMT_UINT32) || input == nullptr) return 2;
        std::memcpy(&filter, input, sizeof filter);
    }
    const int format = formatCode(call.formatOut);
    // The record form describes the one named device and is no list. The sizes count bytes here,
    // both in the test of sizeOut and in the returned size, whereas name formats count elements.
    if (format == FMT_STRUCT) {
        if (std::strncmp(call.tagOut, "DEVQSr5", 16) != 0) return 62;
        if (call.sizeOut < static_cast<int>(sizeof(DeviceQueryRecord))) return 25;
        const int n = server::GetValidDeviceNumber(m->localName, call.device, nullptr, 0);
        if (n < 0 || m->devices == nullptr || n >= m->numDevices) return 35;
        const DeviceListEntry& d = m->devices[n];
        // Starts with all bytes zero, so that a device without name, description or location gives
        // empty texts and no leftover memory is sent out.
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
        // In the packed form the output tag must begin with a number of at least 1. A tag without
        // digits leaves end at its start and is refused too.
        if (std::strtol(call.tagOut, &end, 10) < 1 || end == call.tagOut) return 2;
    } else if (!isNameFormat(format)) {
        return 2;
    }
    const size_t slot = packed ? 0 : static_cast<size_t>(GetFormatSize(format));
    int listed = 0;
    int position = 0;
    for (int i = first; m->devices != nullptr && i < m->numDevices; ++i) {
        // The limit is in bytes for the packed form and in slots for the name formats, so position
        // guards the one and listed the other.
        if (packed ? position >= call.sizeOut : listed >= call.sizeOut) break;
        const DeviceListEntry& d = m->devices[i];
        char name[65];
        // Slots never named carry their index ("#n") as name.
        const bool endMark = d.name == nullptr || d.name[0] == 0 || d.name[0] == '#';
        if (endMark) {
            // A wildcard search passes over unnamed slots and goes on to the end of the table,
            // while a plain listing stops at the first one.
            if (wildcard) continue;
            // An empty slot ends the list, its index standing in its place.
            std::snprintf(name, sizeof name, "#%d", i);
        } else {
            if (d.reserved) continue;
            if (wildcard && server::wc_stricmp(call.device, Text<64>(d.name).s) != 0) continue;
            if (filter != 0 && d.mask != 0 && (d.mask & filter) == 0) continue;
            // Devices with the top mask bit set, which maskAttribute uses as the offline flag, are
            // hidden from wildcard searches only. A plain listing still shows them.
            if (wildcard && (d.mask & 0x80000000u) != 0) continue;
            std::memcpy(name, d.name, 64);
            name[64] = 0;
        }
        // The index of an empty slot is given only as the sole entry. Starting at "#7" with slot 7
        // unnamed answers "#7", but once names have been listed the list just ends.
        if (endMark && listed > 0) break;
        if (packed) {
            // Each packed name takes its length and one zero: "AB" and "CDE" fill 3 + 4 = 7 bytes.
            // A name that does not fit whole ends the list and is not cut.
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
    return modulePropertiesHaveDeviceLists(m) ? kWarningHasQueryFunction : 0;
}

} // namespace

int deviceQuery(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = openStockCall(c, input, output);
    ExportListEntry* m = moduleOf(c);
    if (m == nullptr) return 86;
    // The refusal stands here and not in listDevices, which would accept this format like the
    // other name formats; NAMQueryFunction shares that function and does allow it.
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
        // Errors of the input reader are reduced to two codes: 23 is passed on and anything else
        // becomes 2.
        if (code != 0) return code == 23 ? 23 : 2;
        const PropertyListStruct* p = server::GetPropertyListStruct(m->localName, name, call.device);
        if (p == nullptr) return 36;
        // A property with a device list of its own answers the length of that list; for others the
        // module's count stands.
        if (p->numDeviceNames > 0) n = p->numDeviceNames;
    }
    finishStockCall(c, call);
    return writeStockNumber(call, n);
}

void installStockServices()
{
    // A handler is reached through its id, not through its name. One that is added needs an id in
    // StockHandlerId and a line in this function, wherever it is defined.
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
    installStockHandler(StockHandlerId::metapropsQuery, metapropsQuery);
    installStockHandler(StockHandlerId::getLastAccessList, getLastAccessList);
    installStockHandler(StockHandlerId::propStatsQuery, propStatsQuery);
    installStockHandler(StockHandlerId::failoverStateQuery, failoverStateQuery);
    installStockHandler(StockHandlerId::deviceGroupsQuery, deviceGroupsQuery);
    installStockHandler(StockHandlerId::deviceGroupQuery, deviceGroupQuery);
    installStockHandler(StockHandlerId::lockAccess, lockAccess);
    installStockHandler(StockHandlerId::deviceDescQuery, deviceDescQuery);
    installStockHandler(StockHandlerId::deviceLocQuery, deviceLocQuery);
    installStockHandler(StockHandlerId::deviceMaskQuery, deviceMaskQuery);
    installStockHandler(StockHandlerId::deviceOnlineQuery, deviceOnlineQuery);
    installStockHandler(StockHandlerId::deviceZPosQuery, deviceZPosQuery);
    installStockHandler(StockHandlerId::deviceRegionQuery, deviceRegionQuery);
    installMetaHandler(MetaHandlerId::egu, EGUQueryFunction);
    installMetaHandler(MetaHandlerId::nam, NAMQueryFunction);
    installMetaHandler(MetaHandlerId::desc, DESCQueryFunction);
    installMetaHandler(MetaHandlerId::url, URLQueryFunction);
    // Only a property whose array type has the channel bit and which has no device list of its own
    // is gated by channels. Any other, including an unknown one, gives 0.
    hooks::channelGateMode.install([](const char* module, const char* property, const char* device) {
        const PropertyListStruct* p = server::GetPropertyListStruct(module, property, device);
        if (p == nullptr || (p->arrayType & kArrayChannel) == 0) return 0;
        return p->numDeviceNames > 0 ? 0 : kGateChannels;
    });
    kosp::hooks::isStockProperty.install(IsStockProperty);
    // The hook takes a single name, whereas IsMetaProperty can also return the parts of it. The
    // wrapper passes null for those.
    kosp::hooks::isMetaProperty.install([](const char* name) {
        return IsMetaProperty(name, nullptr, nullptr, 0);
    });
    makeStockPropXRefTable();
}

} // namespace kosp::stock

namespace kosp::stock {

// While nonzero, metapropsQuery succeeds with an empty list. This is tested before the module is
// looked up, so even an unknown module then answers 0 instead of 86.
std::atomic<int> gIgnoreMetaPropertyQueries{0};

int metapropsQuery(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = stockCallOf(c, input, output);
    if (gIgnoreMetaPropertyQueries.load() != 0) {
        call.returnedSize = 0;
        finishStockCall(c, call);
        return 0;
    }
    ExportListEntry* m = moduleOf(c);
    if (m == nullptr) return 86;
    touchStkMetaData(c);
    if (call.sizeOut <= 0) return 73;
    char text[65] = "";
    if (call.sizeIn > 0) {
        const int code = readStockInputText(call, text);
        if (code != 0) return code;
    }
    char name[65];
    // The input is first divided into the property name and the kinds of entry wanted. The alias
    // must be looked up on that name, as the text given by the caller may hold more than it.
    const int kinds = metaEntryChoice(text, name);
    char alias[65] = "";
    char registered[65];
    if (resolvePropertyAlias(name, registered)) {
        std::memcpy(alias, name, sizeof alias);
        std::memcpy(name, registered, sizeof name);
    }
    // The records live in storage of this call.
    const int capacity = 2 * (m->numProperties > 0 ? m->numProperties : 0);
    std::vector<PrpQueryRecord> rows(static_cast<size_t>(capacity));
    // Alias rows are left out when the caller came by an alias, because keepPropertyRows receives
    // that alias itself. A module without properties has a capacity of 0 and takes the empty
    // answer below.
    int count = lclPrpQueryFcn(m, call.device, rows.data(), capacity, isStringFormat(call.formatOut),
                               alias[0] != 0 ? 1 : 0);
    if (count <= 0) {
        call.returnedSize = 0;
        finishStockCall(c, call);
        return 0;
    }
    if (name[0] != 0) count = keepPropertyRows(rows.data(), count, name, alias);
    const int code = writeMetaPropertyEntries(call, rows.data(), count, kinds, m->hasDevicePropertyLists != 0);
    finishStockCall(c, call);
    return code;
}

int getLastAccessList(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = openStockCall(c, input, output);
    if (output == nullptr) return 20;
    // An empty ring reads as one zeroed row; the ring itself is the
    // scheduler's to write.
    const int newest = server::wrAccTblPtr.load();
    // Static because the lambda below returns a reference to it; a temporary would be gone before
    // the caller reads the row.
    static const server::WrAccRow kEmpty{};
    auto row = [&](int i) -> const server::WrAccRow& { return newest < 0 ? kEmpty : server::wrAccTbl[i]; };
    const int start = newest < 0 ? 0 : newest;
    const int format = formatCode(call.formatOut);
    if (isNameFormat(format)) {
        if (call.sizeOut < 1 || call.sizeOut > 5) return 23;
        const int width = GetFormatSize(format);
        const server::WrAccRow& r = row(start);
        // The five elements are user, address, property, device and time, in this order. A caller
        // asking for two gets user and address. The port joins the address only when the fields
        // are wider than 16 characters.
        char element[5][65] = {};
        detail::copy_fixed(element[0], 16, Text<16>(r.user).s);
        if (width > 16 && r.port != 0)
            std::snprintf(element[1], sizeof element[1], "%.16s:%d", Text<40>(r.address).s, r.port);
        else
            std::snprintf(element[1], sizeof element[1], "%.16s", Text<40>(r.address).s);
        std::memcpy(element[2], r.property, 64);
        std::memcpy(element[3], r.device, 64);
        char time[64];
        std::snprintf(element[4], sizeof element[4], "%s", GetDataTimeStringEx(0, time, r.stamp));
        for (int i = 0; i < call.sizeOut; ++i)
            detail::copy_fixed(output + static_cast<size_t>(i) * static_cast<size_t>(width),
                               static_cast<size_t>(width), element[i]);
        finishStockCall(c, call);
        return 0;
    }
    if (format != FMT_STRUCT) return 2;
    if (std::strncmp(call.tagOut, "WRACCTBL", 16) != 0) return 62;
    constexpr int kRecord = 168;
    // The number of whole records that fit, but no more than the ring has rows: 1000 bytes hold
    // 1000 / 168 = 5. The bound also keeps the walk from going round the ring twice.
    const int most = std::min(server::kWrAccRows, call.sizeOut / kRecord);
    int copied = 0;
    // Runs from the newest row to older ones. Adding the number of rows before taking 1 away keeps
    // the index from going negative, so row 0 is followed by the last row of the ring.
    for (int k = 0, i = start; k < most; ++k, i = (i + server::kWrAccRows - 1) % server::kWrAccRows) {
        const server::WrAccRow& r = row(i);
        // A stamp of zero marks a row that has never been written. The rows behind it are older
        // still, so nothing more can follow.
        if (r.stamp == 0) {
            call.returnedSize = copied * kRecord;
            break;
        }
        if (std::strncmp(r.eqm, c->c.eqm, 6) != 0) continue;
        char* out = output + static_cast<size_t>(copied) * kRecord;
        std::memset(out, 0, kRecord);
        std::memcpy(out, r.user, 16);
        std::memcpy(out + 16, r.address, 16);
        std::memcpy(out + 32, r.property, 64);
        std::memcpy(out + 96, r.device, 64);
        std::memcpy(out + 160, &r.stamp, sizeof r.stamp);
        ++copied;
    }
    finishStockCall(c, call);
    return 0;
}

} // namespace kosp::stock

namespace kosp::stock {

namespace {

// What a meta handler knows of the base property.
struct BaseProperty {
    char base[65] = "";
    char suffix[17] = "";        // the suffix found, with its '.'
    ExportListEntry* module = nullptr;
    // Stays null when the base property is not registered, and findBase returns 0 all the same.
    // The handlers have to test it before use.
    PropertyListStruct* registered = nullptr;
    bool queried = false;        // the module answers from a query function
    PrpQueryRecord record{};     // the base property's record from it
    // The query function lists the full name, suffix included, as a property in its own right. The
    // record may then be empty, and EGUQueryFunction answers 4 instead of making up units.
    bool wholeNameListed = false;
};

// Cuts the contract's property at the first of the suffixes found (the
// last '.'-part, without regard to case) and finds the module and the base
// property. 36 without a suffix, 86 without a module, else 0 or the query
// function's refusal.
int findBase(ContractListEntry* c, const StockCall& call, std::initializer_list<const char*> suffixes, BaseProperty* b)
{
    // Only the last part counts as suffix, so "A.B.EGU" has the base "A.B".
    const char* dot = std::strrchr(call.property, '.');
    const char* found = nullptr;
    for (const char* s : suffixes)
        if (found == nullptr && dot != nullptr && stricmp(dot, s) == 0) found = s;
    if (found == nullptr) return 36;
    // The suffix is kept in the spelling of the handler's list and not in the caller's, so later
    // tests on it do not depend on how the name was typed.
    std::snprintf(b->suffix, sizeof b->suffix, "%s", found);
    std::memcpy(b->base, call.property, static_cast<size_t>(dot - call.property));
    b->base[dot - call.property] = 0;
    b->module = moduleOf(c);
    if (b->module == nullptr) return 86;
    ExportListEntry* m = b->module;
    if (m->queryFunction != nullptr || m->legacyQueryFunction != nullptr) {
        b->queried = true;
        std::vector<PrpQueryRecord> rows;
        void* list = nullptr;
        const bool current = m->queryFunction != nullptr;
        const int n = (current ? m->queryFunction : m->legacyQueryFunction)(call.device, &list);
        if (list == nullptr) return 36;
        // A count of 0 returns 0 with an empty record. The handlers for descriptions and units
        // notice this by the empty property name and answer 36.
        if (n <= 0) return -n;
        bool have = false;
        // Names in the older records are compared over 32 characters only, those in the current
        // ones over 64.
        const int width = current ? 64 : 32;
        for (int i = 0; i < n; ++i) {
            PrpQueryRecord r;
            if (current)
                std::memcpy(&r, static_cast<const char*>(list) + i * 432, 432);
            else
                fromXPQS(static_cast<const XPropertyQueryRecord*>(list)[i], &r);
            if (strnicmp(r.property, call.property, width) == 0) b->wholeNameListed = true;
            // The first record with the base name is kept, but the loop goes on, because the full
            // name may still turn up further down the list.
            if (!have && strnicmp(r.property, b->base, width) == 0) {
                b->record = r;
                have = true;
            }
        }
        return have ? 0 : (b->wholeNameListed ? 0 : 36);
    }
    b->registered = server::GetPropertyListStruct(m->localName, b->base, nullptr);
    return 0;
}

int writeOneText(StockCall& call, const char* text, int charLimit, int ustringLimit)
{
    // The two limits belong to the character form and to the USTRING text: descriptions pass 64
    // for both, URLs the requested size and 80. Character output leaves the returned size as
    // requested, the other forms return one element. FMT_NAME8 is refused as too narrow.
    const int format = formatCode(call.formatOut);
    if (isNameFormat(format) && format != FMT_NAME8) {
        detail::copy_fixed(call.output, static_cast<size_t>(GetFormatSize(format)), text);
        call.returnedSize = 1;
        return 0;
    }
    if (format == FMT_CHAR) {
        const int n = std::min(call.sizeOut, charLimit);
        detail::copy_fixed(call.output, static_cast<size_t>(n), text);
        return 0;
    }
    if (format == FMT_USTRING) {
        UStringRecord r{};
        detail::copy_fixed(r.text, static_cast<size_t>(ustringLimit), text);
        std::memcpy(call.output, &r, sizeof r);
        call.returnedSize = 1;
        return 0;
    }
    return 2;
}

} // namespace

int DESCQueryFunction(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = openStockCall(c, input, output);
    BaseProperty b;
    int code = findBase(c, call, {".DESC", ".DSC"}, &b);
    if (code != 0) return code;
    if (call.sizeOut < 1) return 23;
    if (output == nullptr) return 20;
    char text[65] = "";
    if (b.queried) {
        // Reached with an empty record when the module lists the suffixed name but not its base
        // property, or lists nothing at all.
        if (b.record.property[0] == 0) return 36;
        std::memcpy(text, b.record.description, 64);
    } else if (b.registered != nullptr) {
        std::memcpy(text, b.registered->description, 64);
    } else {
        return 36;
    }
    code = writeOneText(call, text, 64, 64);
    finishStockCall(c, call);
    return code;
}

int URLQueryFunction(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = openStockCall(c, input, output);
    BaseProperty b;
    int code = findBase(c, call, {".URL"}, &b);
    if (code != 0) return code;
    if (call.sizeOut <= 0) return 23;
    if (output == nullptr) return 20;
    // The answer for a registered property without a URL, and for any module with a query
    // function, since its URL is not looked up here.
    const char* url = "none";
    if (!b.queried) {
        if (b.registered == nullptr) return 36;
        if (b.registered->url != nullptr && b.registered->url[0] != 0) url = b.registered->url;
    }
    code = writeOneText(call, url, call.sizeOut, 80);
    finishStockCall(c, call);
    return code;
}

int EGUQueryFunction(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = openStockCall(c, input, output);
    BaseProperty b;
    int code = findBase(c, call, {".XEGU", ".XMIN", ".XMAX", ".EGU", ".MIN", ".MAX"}, &b);
    if (code != 0) return code;
    // Looks at the character after the dot. Only the suffixes of the horizontal axis begin with an
    // X there, as in ".XMIN".
    const bool xAxis = b.suffix[1] == 'X' || b.suffix[1] == 'x';
    const bool isMin = stristr(b.suffix, "MIN") != nullptr;
    const bool isMax = stristr(b.suffix, "MAX") != nullptr;
    const bool unitsSuffix = !isMin && !isMax;
    // A write needs both the write bit and some input. Input that comes without the bit is ignored
    // and the call is answered as a read.
    const bool write = (call.access & 2) != 0 && call.sizeIn > 0;

    server::UnitsRecord units{};
    int graphType = 0;
    server::UnitsRecord* target = nullptr;
    if (b.queried) {
        // The records of a query function are copies, so there is nothing here to store new units
        // in.
        if (write) return 73;
        if (b.wholeNameListed) return 4;
        if (b.record.property[0] == 0) return 36;
        const PrpQueryRecord& r = b.record;
        graphType = r.graphType;
        if (xAxis) {
            std::memcpy(units.units, r.rangeUnits, 16);
            units.minimum = r.rangeMin;
            units.maximum = r.rangeMax;
        } else {
            std::memcpy(units.units, r.units, 16);
            units.minimum = r.min;
            units.maximum = r.max;
        }
    } else if (b.registered != nullptr) {
        target = xAxis ? &b.registered->xUnits : &b.registered->units;
        // The changes are made on a copy. An input refused further down for its format or size
        // therefore leaves the registered units as they were.
        units = *target;
        graphType = b.registered->units.graphType;
    }

    if (write) {
        if (input == nullptr) return 20;
        const int f = formatCode(call.formatIn);
        if (f == FMT_CHAR || f == FMT_NAME16 || f == FMT_NAME64) {
            if (!unitsSuffix) return 2;
            // Units hold 16 characters at most. One FMT_NAME64 element would offer 64 and is cut
            // to 16, while eight FMT_CHAR elements give 8.
            const int length = std::min(call.sizeIn * GetFormatSize(f), 16);
            if (length <= 0) return 73;
            std::memset(units.units, 0, sizeof units.units);
            std::memcpy(units.units, input, strnlen(input, static_cast<size_t>(length)));
        } else if (f == FMT_FLOAT) {
            float v[2] = {0, 0};
            // Reads two floats at most, however many the caller sends, and no more than were sent.
            std::memcpy(v, input, sizeof(float) * static_cast<size_t>(std::min(call.sizeIn, 2)));
            if (isMin) {
                units.minimum = v[0];
            } else if (isMax) {
                units.maximum = v[0];
            } else {
                // With a units suffix the input sets both limits and must be a pair, for instance
                // 0 and 100. A ".MIN" or ".MAX" write uses only the first value.
                if (call.sizeIn != 2) return 73;
                units.minimum = v[0];
                units.maximum = v[1];
            }
        } else if (f == FMT_USTRING) {
            if (!unitsSuffix) return 2;
            UStringRecord r;
            std::memcpy(&r, input, sizeof r);
            float limits[2];
            // The two limits travel as eight bytes starting at fval. One USTRING thus sets
            // everything at once: the limits, the graph type in ival and the units in the text.
            // The output below packs them the same way.
            std::memcpy(limits, &r.fval, sizeof limits);
            graphType = r.ival;
            units.minimum = limits[0];
            units.maximum = limits[1];
            detail::copy_fixed(units.units, 16, Text<80>(r.text).s);
        } else {
            return 2;
        }
        // The graph type is kept with the vertical units for both axes, as the read above expects
        // it there. It has to be stored separately because target may be the horizontal ones.
        if (target != nullptr) {
            *target = units;
            b.registered->units.graphType = static_cast<uint8_t>(graphType);
        }
        // A pure write ends here; going on would meet the test for a missing output size and
        // report 73 for a write that has been done.
        if (call.sizeOut == 0) return 0;
    }

    if (call.sizeOut == 0) return 73;
    if (output == nullptr) return 20;
    const int f = formatCode(call.formatOut);
    const Text<16> unitText(units.units);
    if (f == FMT_FLOAT) {
        if (isMin || isMax) {
            const float v = isMin ? units.minimum : units.maximum;
            std::memcpy(output, &v, sizeof v);
            call.returnedSize = 1;
        } else {
            // Without ".MIN" or ".MAX" a float read gives minimum and maximum together, so exactly
            // two elements must be asked for.
            if (call.sizeOut != 2) return 73;
            const float v[2] = {units.minimum, units.maximum};
            std::memcpy(output, v, sizeof v);
        }
    } else if (f == FMT_NAME16 || f == FMT_NAME32 || f == FMT_NAME64 || f == FMT_CHAR) {
        if (f != FMT_CHAR && call.sizeOut != 1) return 23;
        if (!unitsSuffix) return 2;
        const int room = std::min(16, call.sizeOut * GetFormatSize(f));
        detail::copy_fixed(output, static_cast<size_t>(room), unitText.s);
    } else if (f == FMT_USTRING) {
        if (!unitsSuffix) return 2;
        UStringRecord r{};
        r.ival = graphType;
        const float limits[2] = {units.minimum, units.maximum};
        std::memcpy(&r.fval, limits, sizeof limits);
        r.word4 = static_cast<int32_t>(gSystemStartupTime.load());
        detail::copy_fixed(r.text, 16, unitText.s);
        std::memcpy(output, &r, sizeof r);
    } else {
        return 2;
    }
    finishStockCall(c, call);
    return 0;
}

int NAMQueryFunction(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = openStockCall(c, input, output);
    ExportListEntry* m = moduleOf(c);
    if (m == nullptr) return 86;
    if (call.sizeOut == 0) return 73;
    if (!isNameFormat(formatCode(call.formatOut))) return 2;
    char name[65];
    std::snprintf(name, sizeof name, "%s", call.property);
    if (char* nam = std::strstr(name, ".NAM"); nam != nullptr) *nam = 0;
    char device[65];
    std::snprintf(device, sizeof device, "%s", call.device);
    uint32_t mask = 0;
    // Example: "X.DMASK.0x4" gives the mask 4 and the name "X". Seven is the length of ".DMASK.",
    // and base 0 lets the number be decimal, octal or hexadecimal.
    char* dmask = std::strstr(name, ".DMASK.");
    char* online = dmask == nullptr ? std::strstr(name, ".ONLINE") : nullptr;
    if (dmask != nullptr || online != nullptr) {
        if (dmask != nullptr) {
            mask = static_cast<uint32_t>(std::strtoul(dmask + 7, nullptr, 0));
            *dmask = 0;
        } else {
            *online = 0;
        }
        if (std::strchr(device, '*') != nullptr) device[0] = 0;
    } else if (const PropertyListStruct* p = server::GetPropertyListStruct(m->localName, name, nullptr);
               p != nullptr && p->numDeviceNames > 0 && p->deviceNames != nullptr) {
        int start = 0;
        if (device[0] == '#') {
            // For a property with its own device names the index counts within that list, not
            // within the module's device table. A name that is not in the list starts at the first
            // entry.
            start = std::max(0, std::atoi(device + 1));
        } else if (device[0] != 0) {
            for (int i = 0; i < p->numDeviceNames; ++i)
                if (strnicmp(p->deviceNames + static_cast<size_t>(i) * 64, device, 64) == 0) start = i;
        }
        const size_t width = static_cast<size_t>(GetFormatSize(formatCode(call.formatOut)));
        int written = 0;
        for (int i = start; i < p->numDeviceNames && written < call.sizeOut; ++i, ++written)
            detail::copy_fixed(output + static_cast<size_t>(written) * width, width,
                               Text<64>(p->deviceNames + static_cast<size_t>(i) * 64).s);
        call.returnedSize = written;
        finishStockCall(c, call);
        return 0;
    }
    call.device = device;
    // The input size is cleared so that listDevices takes no filter from the input; the mask found
    // in the property name is passed as an argument instead.
    call.sizeIn = 0;
    int code = listDevices(call, m, nullptr, mask);
    // The names are complete when this bit is set, so callers of the meta-property see plain
    // success.
    if (code & 0x4000) code = 0;
    finishStockCall(c, call);
    return code;
}

} // namespace kosp::stock

namespace kosp::stock {

namespace {

// This bit shares the word with the device mask. Reads of the mask hide it and writes keep it, so
// a client that sets a mask cannot switch a device off or on by accident.
constexpr uint32_t kOffline = 0x80000000u;

// The module and device slot of an attribute call; 86, 152 or 35, and 73
// for a write without WRITE access.
int attributeTarget(ContractListEntry* c, const StockCall& call, bool needDevices, ExportListEntry** module,
                    int* device)
{
    ExportListEntry* m = moduleOf(c);
    if (m == nullptr) return 86;
    if (m->devices == nullptr) {
        // Without a device table the call can go on only if the handler allows it. The device is
        // then -1, and such a handler must not index with it. Both results are set on success
        // only.
        if (needDevices) return 152;
        *module = m;
        *device = -1;
        return 0;
    }
    const int n = server::GetDeviceNumber(m->localName, call.device);
    if (n < 0 || n >= m->numDevices) return 35;
    // Any input counts as a write here, so input without the write bit is refused rather than
    // ignored.
    if (call.sizeIn > 0 && (call.access & 2) == 0) return 73;
    *module = m;
    *device = n;
    return 0;
}

// Stores text in a device's text attribute, kept in place for readers.
void storeDeviceText(char** field, const char* text)
{
    // The block is allocated at the first write, then reused and never freed or replaced, so a
    // pointer read earlier stays valid. If the allocation fails the text is not stored.
    if (*field == nullptr) *field = static_cast<char*>(std::calloc(65, 1));
    if (*field == nullptr) return;
    detail::copy_fixed(*field, 64, text);
    (*field)[64] = 0;
}

// Device texts are saved one device per line: control characters would
// break the file.
bool hasControlCharacter(const char* text)
{
    for (const char* p = text; *p != 0; ++p)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) return true;
    return false;
}

// The values of consecutive devices from the contract's device on,
// wrapping to the first; as many as the module has devices at most.
template <typename Value>
int perDevice(StockCall& call, ExportListEntry* m, int first, Value value)
{
    // Example: with 5 devices, start 3 and 4 values asked for, the devices are 3, 4, 0 and 1,
    // written at positions 0 to 3. Asking for 8 gives 5 values and a returned size of 5. With no
    // devices the loop, and so the division, is not reached.
    const int n = std::min(call.sizeOut, static_cast<int>(m->numDevices));
    for (int k = 0; k < n; ++k) {
        const int d = (first + k) % m->numDevices;
        if (!value(k, m->devices[d])) return 2;
    }
    if (n < call.sizeOut) call.returnedSize = n;
    return 0;
}

int readInputNumber(const StockCall& call, double* value, std::initializer_list<int> formats)
{
    const int f = formatCode(call.formatIn);
    bool allowed = false;
    for (int a : formats) allowed = allowed || a == f;
    if (!allowed || call.input == nullptr) return 2;
    DTYPE in{};
    // Only the first element is converted, whatever the input size says. The formats not in the
    // handler's list are refused before that.
    in.elementCount = 1;
    in.format = static_cast<int16_t>(f);
    in.data = const_cast<char*>(call.input);
    return GetValuesAsDouble(&in, value, 1);
}

} // namespace

int deviceDescQuery(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = openStockCall(c, input, output);
    ExportListEntry* m = nullptr;
    int device = -1;
    int code = attributeTarget(c, call, true, &m, &device);
    if (code != 0) return code;
    // Tested before the write, so a write that asks for no output is refused and stores nothing.
    // deviceLocQuery, in contrast, accepts such a write.
    if (call.returnedSize == 0) return 73;
    if (call.sizeIn > 0) {
        if (formatCode(call.formatIn) != FMT_NAME64 || input == nullptr) return 2;
        const Text<64> text(input);
        if (hasControlCharacter(text.s)) return 103;
        storeDeviceText(&m->devices[device].description, text.s);
        kosp::hooks::saveStockPropertyValues(m->localName, call.property);
    }
    const int f = formatCode(call.formatOut);
    if (isSimpleStringFormat(f) == 0 || output == nullptr) return 2;
    auto describe = [&](int d, char* text) {
        const char* stored = m->devices[d].description;
        // A device without a stored text still gets a readable one made of the server's name and
        // its slot, such as "PUMPS device #3". It is built for the answer only and is not stored.
        if (stored != nullptr && stored[0] != 0)
            std::snprintf(text, 65, "%.64s", stored);
        else
            std::snprintf(text, 65, "%.32s device #%d", Text<32>(m->exportName).s, d);
    };
    char text[65];
    if (f == FMT_CHAR) {
        describe(device, text);
        detail::copy_fixed(output, static_cast<size_t>(std::min(call.sizeOut, 64)), text);
        finishStockCall(c, call);
        return 0;
    }
    if (!isNameFormat(f)) return 2;
    const size_t width = static_cast<size_t>(GetFormatSize(f));
    int written = 0;
    // Runs to the end of the table and stops there, without the wrap to the first device that the
    // numeric attributes have. The returned size is the number actually written.
    for (int d = device; d < m->numDevices && written < call.sizeOut; ++d, ++written) {
        describe(d, text);
        detail::copy_fixed(output + static_cast<size_t>(written) * width, width, text);
    }
    call.returnedSize = written;
    finishStockCall(c, call);
    return 0;
}

namespace {

// A stored location "<TARGET" names the place a device lives: each part of
// TARGET that begins with "$" (parts end at "/") is replaced by the server's
// environment variable of that name. True when the result is a valid
// redirection, which is then the module's target for this call.
bool redirectToLocation(ExportListEntry* m, const char* device, const char* location)
{
    const char* p = location + 1;
    while (*p == ' ') ++p;
    char target[256];
    size_t used = 0;
    auto append = [&](const char* text, size_t n) {
        // Cuts each addition so that a byte remains for the final zero; a target longer than 255
        // characters is shortened instead of overrunning the array.
        n = std::min(n, sizeof target - 1 - used);
        std::memcpy(target + used, text, n);
        used += n;
    };
    // Goes through the parts between slashes. With CTX set to "LAB", "<$CTX/PUMPS" becomes
    // "LAB/PUMPS". A part without a leading "$" is taken over as it is.
    for (;;) {
        const char* end = std::strchr(p, '/');
        const size_t n = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
        if (p[0] == '$') {
            char name[73];
            std::snprintf(name, sizeof name, "%.*s", static_cast<int>(std::min<size_t>(n - 1, 72)), p + 1);
            const char* value = std::getenv(name);
            // One missing variable gives up the whole redirection. The caller then answers with
            // the stored text itself.
            if (value == nullptr) {
                if (kospDebug.load() > 0) dbglog("device location env variable %s is not set", name);
                return false;
            }
            append(value, std::strlen(value));
        } else {
            append(p, n);
        }
        if (end == nullptr) break;
        append("/", 1);
        p = end + 1;
    }
    target[used] = 0;
    // The parser gets its own copy, so that target is still complete for the log message below.
    char text[256];
    std::memcpy(text, target, used + 1);
    server::RedirectionEntry r{};
    char label[96];
    std::snprintf(label, sizeof label, "deviceLocQuery for device %.64s", device);
    bool valid = server::ParseRedirector(text, &r) != nullptr;
    // A target naming no property is asked for its "Location"; the 9 bytes are the word and its
    // zero. This comes before the check, which then sees the complete target.
    if (valid && r.property[0] == 0) std::memcpy(r.property, "Location", 9);
    valid = valid && server::assertRedirectionValid(label, m->localName, &r) != 0;
    if (!valid) {
        if (kospDebug.load() > 0) dbglog("device location redirection to %.96s is not valid", target);
        return false;
    }
    return server::SetRedirectionParameters(m->localName, r.context, r.server, r.device, r.property) == 0;
}

} // namespace

int deviceLocQuery(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = openStockCall(c, input, output);
    ExportListEntry* m = nullptr;
    int device = -1;
    const bool write = call.sizeIn > 0;
    // Only a write needs the device table. A read from a module without one goes on with device -1
    // and ends at the server's own location.
    int code = attributeTarget(c, call, write, &m, &device);
    if (code != 0) return code;
    if (write) {
        if (formatCode(call.formatIn) != FMT_NAME64 || input == nullptr) return 2;
        const Text<64> text(input);
        // A written location must not read out the server's environment.
        if (hasControlCharacter(text.s) || std::strchr(text.s, '$') != nullptr) return 103;
        storeDeviceText(&m->devices[device].location, text.s);
        kosp::hooks::saveStockPropertyValues(m->localName, call.property);
        // A write without output is complete at this point, while a read that asks for nothing is
        // refused with 73.
        if (call.returnedSize == 0) return 0;
    } else if (call.returnedSize == 0) {
        return 73;
    }
    const int f = formatCode(call.formatOut);
    if (f > FMT_NAME64 || output == nullptr) return 2;
    char text[65];
    const char* stored = device >= 0 ? m->devices[device].location : nullptr;
    // Falls back to the location of the whole server when the device has no text of its own.
    std::snprintf(text, sizeof text, "%.64s",
                  stored != nullptr && stored[0] != 0 ? stored : server::GetFecInfo()->location);
    // On success the output stays unwritten, as the returned code sends the caller on to the new
    // target. If the redirection cannot be made, the text with its "<" is answered like any other
    // location.
    if (text[0] == '<' && redirectToLocation(m, call.device, text)) return cc::server_redirection;
    if (isNameFormat(f)) {
        if (call.sizeOut != 1) return 23;
        detail::copy_fixed(output, static_cast<size_t>(GetFormatSize(f)), text);
    } else if (f == FMT_CHAR) {
        if (call.sizeOut < 1) return 23;
        detail::copy_fixed(output, static_cast<size_t>(std::min(call.sizeOut, 64)), text);
    } else {
        return 2;
    }
    finishStockCall(c, call);
    return 0;
}

namespace {

// DEVMASK and DEVONLINE: one mask word per device, whose offline bit 31
// only the on-line flag changes; saved as "DEVMASK".
int maskAttribute(ContractListEntry* c, const char* input, char* output, bool onlineFlag)
{
    StockCall call = openStockCall(c, input, output);
    ExportListEntry* m = nullptr;
    int device = -1;
    int code = attributeTarget(c, call, true, &m, &device);
    if (code != 0) return code;
    if (call.sizeIn > 0) {
        const int f = formatCode(call.formatIn);
        if ((f != FMT_INT32 && f != FMT_UINT32) || input == nullptr) return 2;
        uint32_t value;
        std::memcpy(&value, input, sizeof value);
        DeviceListEntry& d = m->devices[device];
        // Each of the two properties changes its own bits only. With the device offline and mask 3
        // the word is 0x80000003: writing 5 to the mask gives 0x80000005, and writing 1 to the
        // on-line flag gives 3.
        if (onlineFlag)
            d.mask = value == 0 ? (d.mask | kOffline) : (d.mask & ~kOffline);
        else
            d.mask = (value & ~kOffline) | (d.mask & kOffline);
        // Both properties are saved under the one name, since they share the word; the name of the
        // calling property would split it in two.
        kosp::hooks::saveStockPropertyValues(m->localName, "DEVMASK");
    }
    if (call.sizeOut <= 0) return 0;
    const int f = formatCode(call.formatOut);
    if ((f != FMT_INT32 && f != FMT_UINT32) || output == nullptr) return 2;
    code = perDevice(call, m, device, [&](int k, const DeviceListEntry& d) {
        // The stored bit means offline, so the on-line value is its reverse. For the mask the bit
        // is removed, and a double holds the remaining value exactly.
        const uint32_t value = onlineFlag ? ((d.mask & kOffline) != 0 ? 0 : 1) : (d.mask & ~kOffline);
        return writeNumberElement(call, k, static_cast<double>(value));
    });
    finishStockCall(c, call);
    return code;
}

} // namespace

int deviceMaskQuery(ContractListEntry* c, const char* input, char* output)
{
    return maskAttribute(c, input, output, false);
}

int deviceOnlineQuery(ContractListEntry* c, const char* input, char* output)
{
    return maskAttribute(c, input, output, true);
}

int deviceZPosQuery(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = openStockCall(c, input, output);
    ExportListEntry* m = nullptr;
    int device = -1;
    int code = attributeTarget(c, call, true, &m, &device);
    if (code != 0) return code;
    if (call.sizeIn > 0) {
        double z = 0;
        if (readInputNumber(call, &z, {FMT_DOUBLE, FMT_INT32, FMT_FLOAT, FMT_UINT32}) != 0) return 2;
        // Positions are kept as float, so large integers lose their last digits: 16777217 is
        // stored as 16777216. Reads give back the stored value.
        m->devices[device].zPosition = static_cast<float>(z);
        kosp::hooks::saveStockPropertyValues(m->localName, call.property);
    }
    if (call.sizeOut <= 0) return 0;
    if (output == nullptr) return 20;
    const int f = formatCode(call.formatOut);
    if (f != FMT_DOUBLE && f != FMT_INT32 && f != FMT_FLOAT && f != FMT_UINT32) return 2;
    code = perDevice(call, m, device, [&](int k, const DeviceListEntry& d) {
        return writeNumberElement(call, k, static_cast<double>(d.zPosition));
    });
    finishStockCall(c, call);
    return code;
}

int deviceRegionQuery(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = openStockCall(c, input, output);
    ExportListEntry* m = nullptr;
    int device = -1;
    int code = attributeTarget(c, call, true, &m, &device);
    if (code != 0) return code;
    if (call.sizeIn > 0) {
        const int f = formatCode(call.formatIn);
        if (input == nullptr) return 2;
        uint32_t region;
        if (f == FMT_INT32 || f == FMT_UINT32) {
            std::memcpy(&region, input, sizeof region);
        } else if (f == FMT_NAME64) {
            // A region may be written by name as well. The hook turns it into the number, which is
            // what is stored and saved.
            region = static_cast<uint32_t>(kosp::hooks::getValidDeviceRegion(m->localName, Text<64>(input).s));
        } else {
            return 2;
        }
        m->devices[device].region = region;
        kosp::hooks::saveStockPropertyValues(m->localName, "DEVREGION");
    }
    if (call.sizeOut <= 0) return 0;
    if (output == nullptr) return 20;
    const int f = formatCode(call.formatOut);
    if (f == FMT_NAME64) {
        code = perDevice(call, m, device, [&](int k, const DeviceListEntry& d) {
            char name[17] = "";
            kosp::hooks::getRegionTag(m->localName, static_cast<int>(d.region), name);
            // The tag buffer is closed after the hook has run, so a tag filling all 16 characters
            // still ends before it is copied into its 64-byte slot.
            name[16] = 0;
            detail::copy_fixed(output + 64 * k, 64, name);
            return true;
        });
    } else if (f == FMT_INT32 || f == FMT_UINT32) {
        code = perDevice(call, m, device, [&](int k, const DeviceListEntry& d) {
            return writeNumberElement(call, k, static_cast<double>(d.region));
        });
    } else {
        return 2;
    }
    finishStockCall(c, call);
    return code;
}

int failoverStateQuery(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = openStockCall(c, input, output);
    const int code = writeStockNumber(call, kosp::hooks::currentFailoverState());
    finishStockCall(c, call);
    return code;
}

namespace {

// DEVGROUPS (group null) and DEVGROUP.MEMBERS: NAME64 names of the module.
int deviceGroupNames(ContractListEntry* c, const char* input, char* output, bool members)
{
    StockCall call = openStockCall(c, input, output);
    ExportListEntry* m = moduleOf(c);
    if (m == nullptr) return 86;
    if (call.sizeOut <= 0) return 73;
    if (formatCode(call.formatOut) != FMT_NAME64) return 2;
    if (output == nullptr) return 20;
    // The hooks write straight into the output, which must have room for sizeOut names of 64
    // bytes. For the members the contract's device is the name of the group. Negative results are
    // negated completion codes.
    const int n = members ? kosp::hooks::groupDeviceMembers(m->localName, call.device, output, call.sizeOut)
                          : kosp::hooks::deviceGroups(m->localName, output, call.sizeOut);
    if (n < 0) return -n;
    if (n < call.sizeOut) call.returnedSize = n;
    finishStockCall(c, call);
    return 0;
}

// The two lock values of an ACCESSLOCK write; 0, 23 or 2.
int readLockInput(const StockCall& call, int32_t* values)
{
    if (call.sizeIn != 2) return 23;
    if (call.input == nullptr) return 20;
    for (int i = 0; i < 2; ++i) {
        switch (formatCode(call.formatIn)) {
        case FMT_INT16: { int16_t v; std::memcpy(&v, call.input + 2 * i, 2); values[i] = v; break; }
        case FMT_UINT16: { uint16_t v; std::memcpy(&v, call.input + 2 * i, 2); values[i] = v; break; }
        case FMT_INT32: std::memcpy(&values[i], call.input + 4 * i, 4); break;
        case FMT_UINT32: {
            uint32_t v;
            std::memcpy(&v, call.input + 4 * i, 4);
            // Large unsigned values are held at the highest int32 rather than turning negative:
            // 3000000000 becomes 2147483647, which lockAccess then refuses as a type or cuts to 60
            // as a duration.
            values[i] = v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v);
            break;
        }
        default: return 2;
        }
    }
    return 0;
}

} // namespace

int deviceGroupsQuery(ContractListEntry* c, const char* input, char* output)
{
    return deviceGroupNames(c, input, output, false);
}
int deviceGroupQuery(ContractListEntry* c, const char* input, char* output)
{
    return deviceGroupNames(c, input, output, true);
}

int lockAccess(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = openStockCall(c, input, output);
    ExportListEntry* m = moduleOf(c);
    if (m == nullptr) return 86;
    // The write bit alone decides here. A write without exactly two input values is therefore
    // refused with 23 and not answered as a read.
    const bool write = (call.access & ACC_WRITE) != 0;
    kosp::hooks::AccessLockState lock{};
    if (write) {
        int32_t values[2];
        int code = readLockInput(call, values);
        if (code != 0) return code;
        const int type = values[0];
        if (type < 0 || type > 3) return 37;
        // Durations are brought into range and not refused: 90 seconds become 60, and -5 becomes
        // 0. A type outside 0 to 3 is an error.
        const int duration = std::clamp(values[1], 0, 60);
        // The old state is fetched before the new one is set, so that a message is logged only
        // when the type really changes and not at each renewal.
        code = kosp::hooks::getAccessLock(m->localName, &lock);
        if (code != 0) return code;
        // The first consumer of the contract counts as the caller. There may be none; the hook
        // then gets null and the log an empty name.
        const server::ClnTblEntry* caller =
            c->nconsumers > 0 && c->consumers != nullptr ? c->consumers[0].client : nullptr;
        code = kosp::hooks::setAccessLock(m->localName, caller, type, duration);
        if (code != 0) return code;
        if (type != lock.type)
            feclogEx(kLogInfo, "ACCESSLOCK %d (%d seconds) called from %.16s", type, duration,
                     caller != nullptr ? caller->peer.name : "");
    }
    const int format = formatCode(call.formatOut);
    // After a write, an output that cannot be given for its format or size still answers 0,
    // because the lock has already been set. The same request as a plain read is an error.
    if (format == FMT_NULL) return write ? 0 : 73;
    if (format != FMT_NAME32 && format != FMT_NAME48 && format != FMT_NAME64) return write ? 0 : 2;
    if (call.sizeOut < 1 || call.sizeOut > 3) return write ? 0 : 73;
    if (output == nullptr) return 20;
    // Read anew after a possible write, so the answer shows the lock as it now stands. The fields
    // are the user, the address and the time left, as many as were asked for.
    const int code = kosp::hooks::getAccessLock(m->localName, &lock);
    if (code != 0) return code;
    const size_t width = static_cast<size_t>(GetFormatSize(format));
    std::snprintf(output, width, "%.16s", lock.user);
    if (call.sizeOut > 1) std::snprintf(output + width, width, "%.64s", lock.address);
    if (call.sizeOut > 2) {
        // A lock set at second 100 for 30 seconds has 20 left at second 110. Once it has run out
        // the difference turns negative and is shown as 0.
        const int64_t left = std::max<int64_t>(0, lock.setTime + lock.duration - std::time(nullptr));
        std::snprintf(output + 2 * width, width, "%d sec remaining", static_cast<int>(left));
    }
    finishStockCall(c, call);
    return 0;
}

} // namespace kosp::stock
