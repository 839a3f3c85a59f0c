/*
 * Serves the calls that read and change device attributes, and also those for device groups, the
 * failover state and access locks. The device handlers share one path: the call is opened,
 * attributeTarget finds the module and device slot, and any input is stored and saved through a
 * hook before the output is written. A call that writes and reads therefore gets the new value
 * back. Attributes live in the module's device table, while groups, locks and the failover state
 * are kept behind the hooks. A location can instead turn the call into a redirection to another
 * server.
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
#include "kosp/runtime/text_utils.h"

// Device attributes: descriptions, locations, masks, positions, regions, groups, failover state and access locks.

namespace kosp::stock {

using kosp::server::DeviceListEntry;
using kosp::server::PropertyListStruct;

namespace {

// The bit is set for off-line, so a mask of zero means a device that is on line.
constexpr uint32_t kOffline = 0x80000000u;

// The module and device slot of an attribute call; 86, 152 or 35, and 73
// for a write without WRITE access.
int attributeTarget(ContractListEntry* c, const StockCall& call, bool needDevices, ExportListEntry** module,
                    int* device)
{
    ExportListEntry* m = moduleOf(c);
    if (m == nullptr) return 86;
    // Without a device table the slot is -1, and a caller that passes needDevices as false must
    // check for it. The test for WRITE access is not reached on this path.
    if (m->devices == nullptr) {
        if (needDevices) return 152;
        *module = m;
        *device = -1;
        return 0;
    }
    const int n = server::GetDeviceNumber(m->localName, call.device);
    // Keeps the slot inside the table, so the handlers can index m->devices with it unchecked.
    if (n < 0 || n >= m->numDevices) return 35;
    // A write is recognised by its input, not by its access bits: a call with WRITE access but no
    // input is handled as a read.
    if (call.sizeIn > 0 && (call.access & 2) == 0) return 73;
    *module = m;
    *device = n;
    return 0;
}

// Stores text in a device's text attribute, kept in place for readers.
void storeDeviceText(char** field, const char* text)
{
    // The 65 bytes are allocated once and then overwritten, so a pointer that a reader took
    // earlier stays valid.
    if (*field == nullptr) *field = static_cast<char*>(std::calloc(65, 1));
    if (*field == nullptr) return;
    detail::copy_fixed(*field, 64, text);
    (*field)[64] = 0;
}

// The values of consecutive devices from the contract's device on,
// wrapping to the first; as many as the module has devices at most.
template <typename Value>
int perDevice(StockCall& call, ExportListEntry* m, int first, Value value)
{
    // With 5 devices, first = 3 and room for 8, n is 5 and the order is 3, 4, 0, 1, 2. A module
    // with no devices gives n = 0, so the remainder below is not computed with zero.
    const int n = std::min(call.sizeOut, static_cast<int>(m->numDevices));
    for (int k = 0; k < n; ++k) {
        const int d = (first + k) % m->numDevices;
        if (!value(k, m->devices[d])) return 2;
    }
    // returnedSize is lowered only when the devices run out first; otherwise the size set at
    // opening stands.
    if (n < call.sizeOut) call.returnedSize = n;
    return 0;
}

int readInputNumber(const StockCall& call, double* value, std::initializer_list<int> formats)
{
    const int f = formatCode(call.formatIn);
    bool allowed = false;
    for (int a : formats) allowed = allowed || a == f;
    // Formats whose data is a reference into the body are refused even if listed, because the
    // input is read below as a plain value.
    if (!allowed || call.input == nullptr || pointsToBody(f)) return 2;
    DTYPE in{};
    // Describes the input in place as a single element, so further input values are ignored. The
    // cast is needed only because the data field is not const.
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
    // Tested before the write, so a description can be written only by a call that also asks for
    // output.
    if (call.returnedSize == 0) return 73;
    if (call.sizeIn > 0) {
        if (formatCode(call.formatIn) != FMT_NAME64 || input == nullptr) return 2;
        const Text<64> text(input);
        // Checked before anything is stored, so a refused text leaves the old description as it
        // was.
        if (hasControlCharacter(text.s)) return 103;
        storeDeviceText(&m->devices[device].description, text.s);
        kosp::hooks::saveStockPropertyValues(m->localName, call.property);
    }
    const int f = formatCode(call.formatOut);
    if (isSimpleStringFormat(f) == 0 || output == nullptr) return 2;
    // A device without a stored description gets one made from the export name and its slot, such
    // as "MAGNETS device #3". It is built for each answer and not stored.
    auto describe = [&](int d, char* text) {
        const char* stored = m->devices[d].description;
        if (stored != nullptr && stored[0] != 0)
            std::snprintf(text, 65, "%.64s", stored);
        else
            std::snprintf(text, 65, "%.32s device #%d", Text<32>(m->exportName).s, d);
    };
    char text[65];
    if (f == FMT_CHAR) {
        describe(device, text);
        // A char output holds a single text, so only the contract's device is described, in at
        // most 64 characters.
        detail::copy_fixed(output, static_cast<size_t>(std::min(call.sizeOut, 64)), text);
        finishStockCall(c, call);
        return 0;
    }
    if (!isNameFormat(f)) return 2;
    const size_t width = static_cast<size_t>(GetFormatSize(f));
    int written = 0;
    // Runs to the last device and does not wrap as perDevice does: with 10 devices, a start at 7
    // and room for 5, three names are written.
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
    // The caller has checked that the text starts with "<", so the target begins one character
    // further on.
    const char* p = location + 1;
    while (*p == ' ') ++p;
    char target[256];
    size_t used = 0;
    auto append = [&](const char* text, size_t n) {
        // Text that does not fit is cut, and one byte is always kept for the terminator added
        // after the loop.
        n = std::min(n, sizeof target - 1 - used);
        std::memcpy(target + used, text, n);
        used += n;
    };
    // Each turn handles one part. With CTX set to LAB, "<$CTX/SRV/DEV" becomes "LAB/SRV/DEV".
    for (;;) {
        const char* end = std::strchr(p, '/');
        const size_t n = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
        if (p[0] == '$') {
            char name[73];
            // The part starts with "$", so n is at least 1 and n - 1 cannot wrap around. The
            // precision stops the name at the next "/".
            std::snprintf(name, sizeof name, "%.*s", static_cast<int>(std::min<size_t>(n - 1, 72)), p + 1);
            const char* value = std::getenv(name);
            // One variable that is not set gives up the whole redirection, and the caller then
            // answers with the location text itself.
            if (value == nullptr) {
                if (kospDebug.load() > 0) dbglog("device location env variable %s is not set", name);
                return false;
            }
            append(value, std::strlen(value));
        } else {
            append(p, n);
        }
        // The last part has no "/" behind it, so none is added to the target.
        if (end == nullptr) break;
        append("/", 1);
        p = end + 1;
    }
    target[used] = 0;
    char text[256];
    // The parser works on a copy, which keeps target whole for the debug line. The extra byte
    // copies the terminator.
    std::memcpy(text, target, used + 1);
    server::RedirectionEntry r{};
    char label[96];
    std::snprintf(label, sizeof label, "deviceLocQuery for device %.64s", device);
    bool valid = server::ParseRedirector(text, &r) != nullptr;
    // A target that names no property asks for the location there. The 9 bytes include the
    // terminator, and this must precede the validity check, which looks at the finished entry.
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
    // Only a write needs a device table. A read of a module without one goes on with device -1.
    int code = attributeTarget(c, call, write, &m, &device);
    if (code != 0) return code;
    if (write) {
        if (formatCode(call.formatIn) != FMT_NAME64 || input == nullptr) return 2;
        const Text<64> text(input);
        // A written location must not read out the server's environment.
        if (hasControlCharacter(text.s) || std::strchr(text.s, '$') != nullptr) return 103;
        storeDeviceText(&m->devices[device].location, text.s);
        kosp::hooks::saveStockPropertyValues(m->localName, call.property);
        // A write that asks for no output is complete here; otherwise the call goes on and answers
        // with the stored location.
        if (call.returnedSize == 0) return 0;
    } else if (call.returnedSize == 0) {
        return 73;
    }
    const int f = formatCode(call.formatOut);
    if (f > FMT_NAME64 || output == nullptr) return 2;
    char text[65];
    const char* stored = device >= 0 ? m->devices[device].location : nullptr;
    // A device with no location of its own, and a module without devices, answer with the server's
    // location.
    std::snprintf(text, sizeof text, "%.64s",
                  stored != nullptr && stored[0] != 0 ? stored : server::GetFecInfo()->location);
    // This comes before the size checks, so a redirected call is passed on without them. When the
    // redirection fails, the text is returned with its "<".
    if (text[0] == '<' && redirectToLocation(m, call.device, text)) return cc::server_redirection;
    if (isNameFormat(f)) {
        // Exactly one name is answered; unlike descriptions, locations are not listed for the
        // devices that follow.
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
        // Take a mask of 0x80000005: DEVMASK reads 5 and DEVONLINE reads 0. Writing 7 to DEVMASK
        // gives 0x80000007, and then writing 1 to DEVONLINE gives 7. A write changes just the
        // named device, while a read can cover several.
        DeviceListEntry& d = m->devices[device];
        if (onlineFlag)
            d.mask = value == 0 ? (d.mask | kOffline) : (d.mask & ~kOffline);
        else
            d.mask = (value & ~kOffline) | (d.mask & kOffline);
        // Both properties share the one word, so a change of the on-line flag is saved under this
        // name too.
        kosp::hooks::saveStockPropertyValues(m->localName, "DEVMASK");
    }
    if (call.sizeOut <= 0) return 0;
    const int f = formatCode(call.formatOut);
    if ((f != FMT_INT32 && f != FMT_UINT32) || output == nullptr) return 2;
    code = perDevice(call, m, device, [&](int k, const DeviceListEntry& d) {
        // Every 32-bit value fits a double exactly, so the cast loses no mask bits.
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
        // Any failure to read the number, whether from the format or the conversion, is reported
        // as 2.
        if (readInputNumber(call, &z, {FMT_DOUBLE, FMT_INT32, FMT_FLOAT, FMT_UINT32}) != 0) return 2;
        // Stored as a float, so a large integer may come back rounded: 16777217 reads as 16777216.
        m->devices[device].zPosition = static_cast<float>(z);
        kosp::hooks::saveStockPropertyValues(m->localName, call.property);
    }
    // A write without output ends here, after the value has been stored and saved.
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
            // The four bytes are taken as they are, so a negative INT32 becomes a large unsigned
            // region number.
            std::memcpy(&region, input, sizeof region);
        } else if (f == FMT_NAME64) {
            // A region given by name is turned into its number by the hook, and only the number is
            // kept.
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
            // Room for a tag of 16 characters and its terminator, which is set again after the
            // hook in case the tag fills the field.
            char name[17] = "";
            kosp::hooks::getRegionTag(m->localName, static_cast<int>(d.region), name);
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
    // The state is that of the server, so neither a module nor a device is looked up. The call is
    // finished even when the number cannot be written.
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
    // The hooks write the names straight into the output and return their number, or an error code
    // with its sign turned: -35 becomes a result of 35. For the members, the device field of the
    // call holds the group name.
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
    // The input must be exactly two numbers, the lock type and then the duration in seconds.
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
            // Values too large for an int32 are held at its maximum. 4294967295 as a duration
            // becomes 2147483647 and is later limited to 60; a plain cast would make it -1 and end
            // up as 0.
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
    const bool write = (call.access & ACC_WRITE) != 0;
    kosp::hooks::AccessLockState lock{};
    if (write) {
        int32_t values[2];
        int code = readLockInput(call, values);
        if (code != 0) return code;
        const int type = values[0];
        if (type < 0 || type > 3) return 37;
        // The duration is limited and not refused: 500 becomes 60 seconds and -5 becomes 0. An
        // unknown type, in contrast, is an error.
        const int duration = std::clamp(values[1], 0, 60);
        // The state before the change is needed twice: to see whether an exclusive lock stands,
        // and to log only a change of type.
        code = kosp::hooks::getAccessLock(m->localName, &lock);
        if (code != 0) return code;
        // Each client the call serves is judged as itself: a lock has one
        // owner, so one call cannot give it to several callers, and a
        // standing exclusive lock (type 2) belongs to one client, which
        // several callers cannot all be.
        const auto callers = servedClients(c);
        if (callers.size() > 1 && (type == 1 || type == 2 || lock.type == 2)) return 105;
        // A call that serves no client passes a null caller to the hook, and the log line then
        // shows an empty name.
        const server::ClnTblEntry* caller = callers.empty() ? nullptr : callers.front();
        code = kosp::hooks::setAccessLock(m->localName, caller, type, duration);
        if (code != 0) return code;
        // Logged apart only while commands are not logged to the log file.
        if (type != lock.type && GetPutCommandsInFeclog() == 0)
            feclogEx(kLogInfo, "ACCESSLOCK %d (%d seconds) called from %.16s", type, duration,
                     caller != nullptr ? caller->peer.name : "");
    }
    const int format = formatCode(call.formatOut);
    // From here on a write has already taken effect, so an output that cannot be filled still
    // counts as success. For a pure read it is an error.
    if (format == FMT_NULL) return write ? 0 : 73;
    if (format != FMT_NAME32 && format != FMT_NAME48 && format != FMT_NAME64) return write ? 0 : 2;
    if (call.sizeOut < 1 || call.sizeOut > 3) return write ? 0 : 73;
    if (output == nullptr) return 20;
    // Read again, so that after a write the answer shows the new lock and not the earlier state.
    const int code = kosp::hooks::getAccessLock(m->localName, &lock);
    if (code != 0) return code;
    const size_t width = static_cast<size_t>(GetFormatSize(format));
    // The output has up to three elements: the owner, its address and the time left. The precision
    // bounds the read of a user name that fills its field, and the width cuts a long text: a
    // NAME32 address shows at most 31 characters.
    std::snprintf(output, width, "%.16s", lock.user);
    if (call.sizeOut > 1) std::snprintf(output + width, width, "%.64s", lock.address);
    if (call.sizeOut > 2) {
        // A lock set at second 1000 for 30 seconds shows 18 at second 1012. Once it has run out
        // the difference is negative and is shown as 0.
        const int64_t left = std::max<int64_t>(0, lock.setTime + lock.duration - std::time(nullptr));
        std::snprintf(output + 2 * width, width, "%d sec remaining", static_cast<int>(left));
    }
    finishStockCall(c, call);
    return 0;
}

} // namespace kosp::stock
