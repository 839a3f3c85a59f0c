/*
 * Answers calls whose property name ends in a meta suffix, such as ".DESC" or ".EGU", with facts
 * about the property in front of that suffix. Each call is opened into a StockCall; outside the
 * device-name handler, findBase then cuts the suffix and looks for the base property in one of two
 * sources: the list a module's query function returns, or the server's registered properties. The
 * handler takes the value from the source found, converts it to the caller's output format and
 * closes with finishStockCall once returnedSize is settled. Only units and ranges can be written,
 * and a module with a query function refuses that.
 */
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
#include "kosp/runtime/strings.h"
#include "kosp/runtime/timestamps.h"
#include "kosp/server/model/aliases.h"
#include "kosp/server/model/property_description.h"
#include "kosp/server/model/redirection.h"
#include "kosp/server/model/registration.h"
#include "kosp/server/model/wildcards.h"
#include "kosp/services/stock/call_fields.h"

#include "kosp/services/stock/stock_detail.h"

// The meta-properties of a property: description, URL, units and range, device names.

namespace kosp::stock {

using kosp::server::DeviceListEntry;
using kosp::server::PropertyListStruct;

namespace {

// What a meta handler knows of the base property.
struct BaseProperty {
    char base[65] = "";
    char suffix[17] = "";        // the suffix found, with its '.'
    ExportListEntry* module = nullptr;
    // Stays null for a module with a query function, and also when the name is not registered;
    // findBase returns 0 in that second case, so handlers test it themselves.
    PropertyListStruct* registered = nullptr;
    bool queried = false;        // the module answers from a query function
    bool listed = false;         // ... and its list passed the query function's own checks
    // Blank unless the list held the base name; handlers test property[0] for this, since findBase
    // can return 0 without a record.
    PrpQueryRecord record{};     // the base property's record from it
    // The list holds the full name, suffix included, as a property of the module's own.
    bool wholeNameListed = false;
};

// Cuts the contract's property at the first of the suffixes found (the
// last '.'-part, without regard to case) and finds the module and the base
// property. 36 without a suffix, 86 without a module, else 0 or the query
// function's refusal.
int findBase(ContractListEntry* c, const StockCall& call, std::initializer_list<const char*> suffixes, BaseProperty* b)
{
    // Only the last dot counts: "A.B.DESC" gives the base "A.B" and the suffix ".DESC".
    const char* dot = std::strrchr(call.property, '.');
    const char* found = nullptr;
    for (const char* s : suffixes)
        if (found == nullptr && dot != nullptr && stricmp(dot, s) == 0) found = s;
    if (found == nullptr) return 36;
    // Keeps the spelling from the handler's list, not the caller's.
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
        // A negative count is the module's refusal, passed on as a positive code. A count of 0
        // returns 0 with listed still false and the record blank.
        if (n <= 0) return -n;
        b->listed = true;
        bool have = false;
        // Older records are compared on 32 characters only, so longer names that agree that far
        // count as the same.
        const int width = current ? 64 : 32;
        for (int i = 0; i < n; ++i) {
            PrpQueryRecord r;
            if (current)
                std::memcpy(&r, static_cast<const char*>(list) + i * 432, 432);
            else
                fromXPQS(static_cast<const XPropertyQueryRecord*>(list)[i], &r);
            // The loop runs through the whole list even after the base is found, because the full
            // name may stand in a later row. For the base itself the first match wins.
            if (strnicmp(r.property, call.property, width) == 0) b->wholeNameListed = true;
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

// Writes one text in the caller's format, or gives 2 for a format that cannot carry it, FMT_NAME8
// included. For FMT_CHAR the caller's size and charLimit both bound the copy: a description asked
// for with size 80 fills 64 bytes. Name and USTRING outputs hold a single element, so they set
// returnedSize to 1.
int writeOneText(StockCall& call, const char* text, int charLimit, int ustringLimit)
{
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
        // Zeroed first, so the numeric fields go out as 0 instead of leftover stack bytes.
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
    // The 65th byte stays 0, which ends a description that fills all 64 bytes.
    char text[65] = "";
    if (b.queried) {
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
    // A module that answers from a query function has no help addresses:
    // once its list is had, every name of it answers "none".
    if (code != 0 && !b.listed) return code;
    if (call.sizeOut <= 0) return 23;
    if (output == nullptr) return 20;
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
    // A listing module refuses writes before it looks for the name.
    if (code != 0 && !b.listed) return code;
    const bool xAxis = b.suffix[1] == 'X' || b.suffix[1] == 'x';
    const bool isMin = stristr(b.suffix, "MIN") != nullptr;
    const bool isMax = stristr(b.suffix, "MAX") != nullptr;
    const bool unitsSuffix = !isMin && !isMax;
    const bool write = (call.access & 2) != 0 && call.sizeIn > 0;

    server::UnitsRecord units{};
    int graphType = 0;
    server::UnitsRecord* target = nullptr;
    // Listed values are copied and target stays null, as the list belongs to the module. For a
    // registered property target points at the live record, while edits go to the copy in units; a
    // refused input thus leaves the property unchanged.
    if (b.queried) {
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
        units = *target;
        // The graph type is held in the main units even when the suffix asks for the X axis.
        graphType = b.registered->units.graphType;
    }

    if (write) {
        if (input == nullptr) return 20;
        const int f = formatCode(call.formatIn);
        if (f == FMT_CHAR || f == FMT_NAME16 || f == FMT_NAME64) {
            if (!unitsSuffix) return 2;
            const int length = std::min(call.sizeIn * GetFormatSize(f), 16);
            if (length <= 0) return 73;
            // Cleared first so that a shorter text leaves no tail: "mm" over "degrees" would
            // otherwise read "mmgrees".
            std::memset(units.units, 0, sizeof units.units);
            std::memcpy(units.units, input, strnlen(input, static_cast<size_t>(length)));
        } else if (f == FMT_FLOAT) {
            float v[2] = {0, 0};
            // At most two floats are taken. A minimum or maximum suffix uses the first; the units
            // suffix needs exactly two, minimum then maximum.
            std::memcpy(v, input, sizeof(float) * static_cast<size_t>(std::min(call.sizeIn, 2)));
            if (isMin) {
                units.minimum = v[0];
            } else if (isMax) {
                units.maximum = v[0];
            } else {
                if (call.sizeIn != 2) return 73;
                units.minimum = v[0];
                units.maximum = v[1];
            }
        } else if (f == FMT_USTRING) {
            if (!unitsSuffix) return 2;
            UStringRecord r;
            std::memcpy(&r, input, sizeof r);
            float limits[2];
            // The limits lie as eight bytes from fval on, minimum first; the output branch fills
            // them the same way.
            std::memcpy(limits, &r.fval, sizeof limits);
            graphType = r.ival;
            units.minimum = limits[0];
            units.maximum = limits[1];
            detail::copy_fixed(units.units, 16, Text<80>(r.text).s);
        } else {
            return 2;
        }
        if (target != nullptr) {
            *target = units;
            // Set after the record is stored, since that store may overwrite the same field. The
            // cast keeps one byte: 259 would be stored as 3.
            b.registered->units.graphType = static_cast<uint8_t>(graphType);
        }
        // A write that asks for no output ends here; a read without output is refused just below.
        if (call.sizeOut == 0) return 0;
    }

    if (call.sizeOut == 0) return 73;
    if (output == nullptr) return 20;
    const int f = formatCode(call.formatOut);
    // The units may fill all 16 bytes with no terminator, so they are not used as a C string
    // directly.
    const Text<16> unitText(units.units);
    if (f == FMT_FLOAT) {
        if (isMin || isMax) {
            const float v = isMin ? units.minimum : units.maximum;
            std::memcpy(output, &v, sizeof v);
            call.returnedSize = 1;
        } else {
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
    // Cut before the other markers are sought: "X.DMASK.0x3.NAM" becomes "X.DMASK.0x3", and the
    // mask is 3. Base 0 in strtoul accepts hexadecimal, octal and decimal.
    if (char* nam = std::strstr(name, ".NAM"); nam != nullptr) *nam = 0;
    char device[65];
    std::snprintf(device, sizeof device, "%s", call.device);
    uint32_t mask = 0;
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
               p != nullptr && server::detail::ownDeviceNameCount(p) > 0) {
        // A copy: a module's thread may give or drop the list meanwhile.
        const std::vector<char> names = server::detail::ownDeviceNames(p);
        const int count = static_cast<int>(names.size() / 64);
        // The device picks where the list starts: "#8" of 10 names with room for 5 writes entries
        // 8 and 9 and returns 2. A negative number or an unknown name starts at 0; a number past
        // the end writes nothing.
        int start = 0;
        if (device[0] == '#') {
            start = std::max(0, std::atoi(device + 1));
        } else if (device[0] != 0) {
            for (int i = 0; i < count; ++i)
                if (strnicmp(names.data() + static_cast<size_t>(i) * 64, device, 64) == 0) start = i;
        }
        const size_t width = static_cast<size_t>(GetFormatSize(formatCode(call.formatOut)));
        int written = 0;
        for (int i = start; i < count && written < call.sizeOut; ++i, ++written)
            detail::copy_fixed(output + static_cast<size_t>(written) * width, width,
                               Text<64>(names.data() + static_cast<size_t>(i) * 64).s);
        call.returnedSize = written;
        finishStockCall(c, call);
        return 0;
    }
    // Points the call at the local buffer, which may have been emptied above; it must stay alive
    // until finishStockCall.
    call.device = device;
    call.sizeIn = 0;
    int code = listDevices(call, m, nullptr, mask);
    // A code with bit 0x4000 set counts as success here, whatever its other bits.
    if (code & 0x4000) code = 0;
    finishStockCall(c, call);
    return code;
}

} // namespace kosp::stock
