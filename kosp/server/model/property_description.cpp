/*
 * Turns short texts into the fields of property records and redirection entries.
 * ParsePropertyDescription splits a description into bracketed items and passes the scales to
 * parseEgu, which resolves graph keywords through graphTypeOfKeyword. ParseRedirector splits an
 * address into the fixed-width fields of a RedirectionEntry; assertRedirectionValid then expects
 * such a filled entry, completes an empty context and refuses targets found in the local module
 * list. The parsers cut up a zeroed local copy of at most 255 characters, so the caller's text
 * stays intact and longer text is truncated.
 */
#include "kosp/server/model/property_description.h"

#include <cstdlib>
#include <cstring>

#include "kosp/runtime/errors.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/value_text.h"
#include "kosp/server/model/wildcards.h"

namespace kosp::server {

namespace {

constexpr int kMaxDescription = 255;
constexpr int kMaxItems = 10;

enum class Item { None, VScale, HScale, Url, Desc, VPlot, HPlot };

bool beginsWith(const char* text, const char* keyword)
{
    return strnicmp(text, keyword, static_cast<int>(std::strlen(keyword))) == 0;
}

// Keywords are matched as prefixes without regard to case, so "description=..." counts as Desc
// too.
Item kindOf(const char* item)
{
    if (beginsWith(item, "vscale") || beginsWith(item, "scale")) return Item::VScale;
    if (beginsWith(item, "hscale") || beginsWith(item, "range")) return Item::HScale;
    if (beginsWith(item, "url")) return Item::Url;
    if (beginsWith(item, "desc")) return Item::Desc;
    if (beginsWith(item, "vplot") || beginsWith(item, "plot")) return Item::VPlot;
    if (beginsWith(item, "hplot")) return Item::HPlot;
    return Item::None;
}

// Copies at most width characters; the field is terminated when room is left.
void copyName(char* destination, const char* source, size_t length, size_t width)
{
    std::memset(destination, 0, width);
    std::memcpy(destination, source, length < width ? length : width);
}

} // namespace

// The keyword may stand anywhere in the text, in either case; null or unknown text gives GT_LIN.
// SLOG has to precede LOG in the table, because "SLOG" contains "LOG" and the first hit wins.
int graphTypeOfKeyword(const char* text)
{
    if (text == nullptr) return GT_LIN;
    static constexpr struct {
        const char* keyword;
        int type;
    } kKeywords[] = {{"SLOG", GT_SLOG}, {"LIN", GT_LIN}, {"LOG", GT_LOG},   {"TD", GT_TD},
                     {"BIT", GT_BIT},   {"TEXT", GT_TEXT}, {"ABS", GT_ABS}, {"HEX", GT_HEX}};
    for (const auto& k : kKeywords)
        if (stristr(text, k.keyword) != nullptr) return k.type;
    return GT_LIN;
}

// Reads "min:max units!keyword": "0:100 mA!LOG" gives 0, 100, "mA" and GT_LOG. Without '!' the
// graph type keeps its value, without ':' the range does, and blank units leave the old ones.
void parseEgu(UnitsRecord* scale, const char* text)
{
    if (scale == nullptr || text == nullptr) return;
    char work[kMaxDescription + 1] = {};
    std::strncpy(work, text, kMaxDescription);
    if (char* bang = std::strchr(work, '!')) {
        *bang = 0;
        scale->graphType = static_cast<uint8_t>(graphTypeOfKeyword(bang + 1));
    }
    const char* units = work;
    if (char* colon = std::strchr(work, ':')) {
        scale->minimum = std::strtof(work, nullptr);
        char* end = nullptr;
        scale->maximum = std::strtof(colon + 1, &end);
        // strtof stops behind the maximum, so in "0:100 mA" the units begin at " mA" and the loop
        // below drops the blank.
        units = end;
    }
    while (*units == ' ' || *units == '\t') ++units;
    if (*units == 0) return;
    char copy[sizeof scale->units + 1];
    fillText(copy, sizeof copy, units);
    ensureAsciiCharacters(copy, sizeof copy);
    std::memcpy(scale->units, copy, sizeof scale->units);
}

void ParsePropertyDescription(const char* text, PropertyListStruct* property)
{
    if (text == nullptr || property == nullptr) return;
    char work[kMaxDescription + 1] = {};
    std::strncpy(work, text, kMaxDescription);
    // Indexed by Item, None included, so a new enumerator needs a larger array. A repeated item
    // replaces the earlier one.
    const char* named[7] = {};
    const char* unnamed[2] = {};
    int nUnnamed = 0;
    const char* plain = nullptr;
    int items = 0;
    for (char* piece = work; piece != nullptr && items < kMaxItems;) {
        char* close = std::strchr(piece, ']');
        if (close != nullptr) *close = 0;
        if (piece[0] == '[' && piece[1] != 0) {
            ++items;
            const char* item = piece + 1;
            const Item kind = kindOf(item);
            // Items without a keyword count by position and a third one is ignored; a keyword
            // without '=' is dropped.
            if (kind == Item::None) {
                if (nUnnamed < 2) unnamed[nUnnamed++] = item;
            } else if (const char* eq = std::strchr(item, '=')) {
                named[static_cast<int>(kind)] = eq + 1;
            }
        } else if (piece[0] != '[' && plain == nullptr && piece[0] != 0) {
            plain = piece;
        }
        piece = close != nullptr ? close + 1 : nullptr;
    }
    const char* vscale = named[static_cast<int>(Item::VScale)];
    const char* hscale = named[static_cast<int>(Item::HScale)];
    // The first unnamed item can only be the vertical scale and the second only the horizontal: in
    // "[vscale=0:5 V][0:10 s]" the second item is unnamed[0] and goes unused.
    if (vscale == nullptr && nUnnamed > 0) vscale = unnamed[0];
    if (hscale == nullptr && nUnnamed > 1) hscale = unnamed[1];
    if (vscale != nullptr) parseEgu(&property->units, vscale);
    // Applied after parseEgu, so an explicit plot item overrides a '!' keyword in the scale.
    if (const char* plot = named[static_cast<int>(Item::VPlot)])
        property->units.graphType = static_cast<uint8_t>(graphTypeOfKeyword(plot));
    if (hscale != nullptr) parseEgu(&property->xUnits, hscale);
    if (const char* plot = named[static_cast<int>(Item::HPlot)])
        property->xUnits.graphType = static_cast<uint8_t>(graphTypeOfKeyword(plot));
    if (const char* url = named[static_cast<int>(Item::Url)]) {
        // The record owns its url on the heap; copying before freeing keeps the old one when
        // memory runs out.
        if (char* copy = strdup(url)) {
            std::free(property->url);
            property->url = copy;
        }
    }
    const char* description = named[static_cast<int>(Item::Desc)];
    if (description == nullptr) description = plain;
    if (description != nullptr) {
        // All 64 characters are kept: the field needs no terminating zero.
        char copy[sizeof property->description + 1];
        fillText(copy, sizeof copy, description);
        ensureAsciiCharacters(copy, sizeof copy);
        std::memcpy(property->description, copy, sizeof property->description);
    }
}

// Splits "/context/server/device[property]"; "SRV/DEV" without a leading slash leaves the context
// empty. Names of full width fill their fields without a terminating zero. The next link is not
// touched.
RedirectionEntry* ParseRedirector(const char* text, RedirectionEntry* target)
{
    if (text == nullptr || target == nullptr) return nullptr;
    std::memset(target->context, 0, sizeof target->context);
    std::memset(target->server, 0, sizeof target->server);
    std::memset(target->device, 0, sizeof target->device);
    std::memset(target->property, 0, sizeof target->property);
    target->anyDevice = 0;
    char work[kMaxDescription + 1] = {};
    std::strncpy(work, text, kMaxDescription);
    char* p = work;
    // The property in brackets ends every other part.
    if (char* open = std::strchr(p, '[')) {
        *open = 0;
        char* name = open + 1;
        if (char* close = std::strchr(name, ']')) *close = 0;
        copyName(target->property, name, std::strlen(name), sizeof target->property);
    }
    if (*p == '/') {
        char* end = std::strchr(p + 1, '/');
        // A context with no slash after it fails, with the target's earlier contents already
        // cleared.
        if (end == nullptr) return nullptr;
        copyName(target->context, p + 1, static_cast<size_t>(end - p - 1), sizeof target->context);
        p = end + 1;
    }
    char* slash = std::strchr(p, '/');
    copyName(target->server, p, slash != nullptr ? static_cast<size_t>(slash - p) : std::strlen(p),
             sizeof target->server);
    if (slash != nullptr) {
        char* device = slash + 1;
        // The mark is cut off: "BPM#ANY" keeps "BPM" and "#ANY" alone leaves the device empty,
        // both with anyDevice set.
        if (char* any = std::strstr(device, "#ANY")) {
            target->anyDevice = 1;
            *any = 0;
        }
        copyName(target->device, device, std::strlen(device), sizeof target->device);
    }
    return target;
}

// Returns 1 when the target may be used and 0 when it is refused or null. An empty context is
// replaced in the target itself by the server's own.
int assertRedirectionValid(const char* name, const char* module, RedirectionEntry* target)
{
    if (target == nullptr) return 0;
    if (name == nullptr) name = "";
    if (target->context[0] == 0) {
        if (target->server[0] == 0) {
            feclogEx(kLogError, "[%s] redirection missing context and server name  : rejected !", name);
            return 0;
        }
        copyName(target->context, gDeviceContext, std::strlen(gDeviceContext), sizeof target->context);
    }
    for (ExportListEntry* e = ExportList.load(std::memory_order_acquire); e != nullptr; e = e->next) {
        if (strnicmp(e->context, target->context, 32) != 0 || strnicmp(e->exportName, target->server, 32) != 0)
            continue;
        // With a module given, only that module's own entry refuses the target, so a redirection
        // to another module of this process passes; with null, each listed module counts.
        if (module != nullptr && std::strncmp(e->localName, module, 6) != 0) continue;
        feclogEx(kLogError, "[%s] redirection to /%.32s/%.32s is the local process : rejected !", name,
                 target->context, target->server);
        return 0;
    }
    return 1;
}

} // namespace kosp::server
