/*
 * Recognises stock modifiers at the end of, or inside, a property name and answers what they
 * imply: base name, reply format and size, bit mask and handler. A lookup starts in
 * IsMetaProperty, whose result is a table row number counted from 1; getMetaHandler turns that
 * number into the installed handler or a fallback. Gated reads go separately through
 * IsGatedModifier, which parses the property itself. The modifier table is constant, and the
 * handler slots are the one piece of state that changes at run time.
 */
#include "kosp/net/meta_properties.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "kosp/runtime/formats.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/time_strings.h"

namespace kosp::stock {

namespace {
using M = MetaHandlerId;
}

// Row order is part of the behaviour, because searches stop at the first match and callers hold
// row numbers. .NAM stands before .DMASK., so X.DMASK.3.NAM is taken as a name query and not as a
// gate. The last column marks suffixes that carry an argument and are therefore looked for
// anywhere in the name.
const StockModifierRow StockModifier[kStockModifierRows] = {
    {".EGU", M::egu, 0, 0},     {".XEGU", M::egu, 0, 0},     {".MIN", M::egu, 0, 0},
    {".MAX", M::egu, 0, 0},     {".XMIN", M::egu, 0, 0},     {".XMAX", M::egu, 0, 0},
    {".HIST", M::hist, 1, 0},   {".HST", M::hist, 1, 0},     {".HIST@", M::hist, 1, 0},
    {".HST@", M::hist, 1, 0},   {".ARCH", M::hist, 1, 0},    {".ARCH@", M::hist, 1, 0},
    {".RBMAX", M::hrb, 0, 0},   {".RBMIN", M::hrb, 0, 0},    {".RBAVE", M::hrb, 0, 0},
    {".RBSUMMARY", M::hrb, 0, 0}, {".NAM", M::nam, 0, 0},    {".DESC", M::desc, 0, 0},
    {".BIT.", M::gate, 0, 1},   {".MASK.", M::gate, 0, 1},   {".GATE.", M::gate, 0, 1},
    {".DMASK.", M::gate, 0, 1}, {".ONLINE", M::gate, 0, 0},  {".ARC", M::hist, 1, 0},
    {".ARC@", M::hist, 1, 0},   {".AR", M::hist, 1, 0},      {".AR@", M::hist, 1, 0},
    {".DSC", M::desc, 0, 0},    {".URL", M::url, 0, 0},
};

const int NrStockModifiers = kStockModifierRows;

namespace {

// Indexed by handler id. A null slot means nothing is installed, and getMetaHandler then supplies
// the fallback.
std::atomic<StockHandler> gMetaHandlers[static_cast<int>(MetaHandlerId::count)];

// Copies at most 64 characters of name and terminates.
void copyName(char* out, const char* name)
{
    std::strncpy(out, name, kMetaNameSize - 1);
    out[kMetaNameSize - 1] = 0;
}

// A null out means the caller does not want this part. Otherwise out needs room for length + 1
// bytes.
void putPart(char* out, const char* from, size_t length)
{
    if (out == nullptr) return;
    std::memcpy(out, from, length);
    out[length] = 0;
}

bool beginsWith(const char* text, const char* prefix, bool anyCase)
{
    const size_t n = std::strlen(prefix);
    return anyCase ? strnicmp(text, prefix, static_cast<int>(n)) == 0 : std::strncmp(text, prefix, n) == 0;
}

bool isGateIntegerFormat(int format)
{
    switch (format) {
    case FMT_INT16:
    case FMT_BYTE:
    case FMT_INT32:
    case FMT_UINT16:
    case FMT_UINT32:
        return true;
    default:
        return false;
    }
}

} // namespace

// Returns the matching row number, or 0 for no modifier, in which case base and suffix stay
// unwritten. Either may be null. The suffix comes back without its leading dot: X.EGU gives X and
// EGU.
int IsMetaProperty(const char* name, char* base, char* suffix, int skipArchive)
{
    if (name == nullptr) return 0;
    char text[kMetaNameSize];
    copyName(text, name);
    const char* lastDot = std::strrchr(text, '.');
    if (lastDot == nullptr || stristr(text, ".NAM.NAM") != nullptr) return 0;
    for (int r = 0; r < kStockModifierRows; ++r) {
        const StockModifierRow& row = StockModifier[r];
        if (skipArchive != 0 && beginsWith(row.suffix, ".AR", false)) continue;
        // These rows match case-sensitively and keep the argument in the suffix: X.BIT.3 gives X
        // and BIT.3. The remaining rows compare the text from the last dot, ignoring case.
        if (row.inside != 0) {
            const char* at = std::strstr(text, row.suffix);
            if (at == nullptr) continue;
            putPart(base, text, static_cast<size_t>(at - text));
            putPart(suffix, at + 1, std::strlen(at + 1));
            return r + 1;
        }
        if (stricmp(lastDot, row.suffix) != 0) continue;
        // Stacked modifiers are cut at the inner one, so base is the plain property: X.DMASK.3.NAM
        // gives X and NAM, X.RBAVE.HIST gives X and HIST.
        const char* cut = lastDot;
        if (stricmp(row.suffix, ".NAM") == 0) {
            const char* at = std::strstr(text, ".DMASK.");
            if (at == nullptr) at = std::strstr(text, ".ONLINE");
            if (at != nullptr && at < cut) cut = at;
        } else if (stricmp(row.suffix, ".HIST") == 0 || stricmp(row.suffix, ".HST") == 0) {
            for (const char* ring : {".RBAVE", ".RBMAX", ".RBMIN"}) {
                const char* at = std::strstr(text, ring);
                if (at != nullptr && at < cut) {
                    cut = at;
                    break;
                }
            }
        }
        putPart(base, text, static_cast<size_t>(cut - text));
        putPart(suffix, lastDot + 1, std::strlen(lastDot + 1));
        return r + 1;
    }
    return 0;
}

int getMetaFormatAndSize(const char* suffix, int16_t* format, int32_t* size)
{
    // Returning 4 leaves format and size untouched, so the caller must not read them after it.
    if (suffix == nullptr || std::strchr(suffix, '@') != nullptr || stristr(suffix, "DMASK") != nullptr ||
        stricmp(suffix, "ONLINE") == 0)
        return 4;
    auto give = [&](int f, int n, int code) {
        if (format != nullptr) *format = static_cast<int16_t>(f);
        if (size != nullptr) *size = n;
        return code;
    };
    auto is = [&](const char* s) { return stricmp(suffix, s) == 0; };
    if (is("HIST") || is("HST") || beginsWith(suffix, "AR", true)) return give(FMT_DBLDBL, 1000, 0);
    // The x-axis units read like the main axis' units.
    if (is("EGU") || is("XEGU") || is("DESC") || is("DSC") || is("URL")) return give(FMT_NAME64, 1, 0);
    if (is("MAX") || is("MIN") || is("XMAX") || is("XMIN")) return give(FMT_FLOAT, 1, 2);
    if (beginsWith(suffix, "NAM", true)) return give(FMT_NAME64, 1000, 14);
    // Has to precede the RB prefix test, which would otherwise report one value instead of four.
    if (is("RBSUMMARY")) return give(FMT_DOUBLE, 4, 0);
    if (beginsWith(suffix, "RB", true)) return give(FMT_DOUBLE, 1, 0);
    return give(FMT_INT32, 1, 0);
}

// buffer receives the property without its modifier and must hold a full copied name. Both buffer
// and mask may already be written when kGateNone is returned, so only the return value tells
// whether they apply.
int IsGatedModifier(const char* property, int formatOut, const char* eqm, const char* device, char* buffer,
                    uint32_t* mask)
{
    if (buffer == nullptr || mask == nullptr) return kGateNone;
    buffer[0] = 0;
    if (property == nullptr) return kGateNone;
    char text[kMetaNameSize];
    copyName(text, property);
    // Brings wire codes and full codes to the same form: 3 and 515 both become 515. Negative codes
    // pass through unchanged.
    const int format = formatOut >= 0 ? formatOut % 256 + 512 : formatOut;
    const bool integer = isGateIntegerFormat(format);

    if (const char* at = std::strstr(text, ".BIT."); at != nullptr) {
        putPart(buffer, text, static_cast<size_t>(at - text));
        const long bit = std::strtol(at + 5, nullptr, 10);
        // The bit must lie within the value, 0 to 15 for a two-byte format. BIT.3 yields mask 8;
        // the shift is guarded because shifting a 32-bit value by 32 or more is undefined.
        if (bit < 0 || bit >= 8L * GetFormatSize(format)) return kGateNone;
        *mask = bit < 32 ? 1u << bit : 0u;
        return integer ? kGateBits : kGateNone;
    }
    // The leading dot keeps .DMASK. from matching here. Base 0 in the conversion below accepts
    // decimal, octal and hex, so .MASK.0x0F gives 15.
    const char* masked = std::strstr(text, ".MASK.");
    const char* gated = masked == nullptr ? std::strstr(text, ".GATE.") : nullptr;
    if (masked != nullptr || gated != nullptr) {
        const char* at = masked != nullptr ? masked : gated;
        putPart(buffer, text, static_cast<size_t>(at - text));
        *mask = static_cast<uint32_t>(std::strtoul(at + 6, nullptr, 0));
        if (!integer) return kGateNone;
        return masked != nullptr ? kGateMasked : kGateBits;
    }
    const char* dmask = std::strstr(text, ".DMASK.");
    const char* online = dmask == nullptr ? std::strstr(text, ".ONLINE") : nullptr;
    if (dmask == nullptr && online == nullptr) return kGateNone;
    const char* at = dmask != nullptr ? dmask : online;
    // The device-name query answers .DMASK.m.NAM and .ONLINE.NAM itself.
    if (std::strstr(at, ".NAM") != nullptr) return kGateNone;
    putPart(buffer, text, static_cast<size_t>(at - text));
    *mask = dmask != nullptr ? static_cast<uint32_t>(std::strtoul(at + 7, nullptr, 0)) : 0x7FFFFFFFu;
    // The gate applies only if the hook confirms it for the stripped property name, which is why
    // buffer is filled first.
    return hooks::channelGateMode(eqm, buffer, device) == kGateChannels ? kGateChannels : kGateNone;
}

// text is sought within the table's suffixes, not the reverse: BIT gives 1, while BIT.3 matches no
// row and gives 0. The first row containing text decides.
int usesGateFunction(const char* text)
{
    if (text == nullptr) return 0;
    for (const StockModifierRow& row : StockModifier)
        if (std::strstr(row.suffix, text) != nullptr) return row.handler == MetaHandlerId::gate ? 1 : 0;
    return 0;
}

int gateFunction(kosp::server::ContractListEntry*, const char*, char*) { return 0; }

// Takes the number IsMetaProperty returns; 0 and other numbers outside the table give
// stockNotImplemented. The acquire load pairs with the release store in installMetaHandler, so a
// reader that sees a new handler also sees what was set up before it.
StockHandler getMetaHandler(int rowNumber)
{
    if (rowNumber < 1 || rowNumber > kStockModifierRows) return stockNotImplemented;
    const MetaHandlerId id = StockModifier[rowNumber - 1].handler;
    const StockHandler handler = gMetaHandlers[static_cast<int>(id)].load(std::memory_order_acquire);
    if (handler != nullptr) return handler;
    return id == MetaHandlerId::gate ? gateFunction : stockNotImplemented;
}

// Replaces any earlier handler for every row sharing the id; a null handler brings the fallback
// back.
void installMetaHandler(MetaHandlerId id, StockHandler handler)
{
    const int i = static_cast<int>(id);
    if (i < 0 || i >= static_cast<int>(MetaHandlerId::count)) return;
    gMetaHandlers[i].store(handler, std::memory_order_release);
}

// The first item whose key matches, ignoring case, supplies the value. A missing key returns 0,
// the same as a stored zero.
double assignKeyValue(const char* key, const char* const* items, int count)
{
    if (key == nullptr || items == nullptr) return 0;
    for (int i = 0; i < count; ++i) {
        if (items[i] == nullptr) continue;
        char item[129];
        // Works on a copy because the split writes a terminator into the text; characters past 128
        // are dropped.
        std::strncpy(item, items[i], 128);
        item[128] = 0;
        char* sep = std::strchr(item, '=');
        // The colon is tried only without an equals sign, so time=12:30 splits into time and
        // 12:30.
        if (sep == nullptr) sep = std::strchr(item, ':');
        if (sep == nullptr) continue;
        *sep = 0;
        if (stricmp(strtrm(item), key) != 0) continue;
        char* value = strtrm(sep + 1);
        if (stristr(key, "time") != nullptr) return parseKospTimeString(value);
        return std::strtod(value, nullptr);
    }
    return 0;
}

} // namespace kosp::stock
