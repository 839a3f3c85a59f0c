/*
 * Gives the devices of a module their region codes by rules that map name patterns to regions.
 * applyRegionRules starts the chain: getRegionRules loads the module's rule file, asks the central
 * alarm server, merges both with the central rule winning, sorts the result and writes it back to
 * the file. After that the code of each named device is looked up. The rules belong to the export
 * entry as one malloc block that setRules replaces. Central answers sit in a cache shared by
 * modules of the same context.
 */
#include "kosp/server/config/regions.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kosp/client/exec_link.h"
#include "kosp/net/csv.h"
#include "kosp/client/machine_triggers.h"
#include "kosp/runtime/completion_codes.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/paths.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/struct_registry.h"
#include "kosp/server/config/manifests.h"
#include "kosp/server/config/settings.h"
#include "kosp/server/model/device_attributes.h"
#include "kosp/server/model/wildcards.h"

namespace kosp::server {

namespace {

constexpr int kLogWarn = 1;
constexpr int kLogError = 2;
constexpr int kIllegalContext = 16;
// The cache gets these rows before the first request, so its data pointer is not null even when
// the server announces no rules.
constexpr int kInitialCacheRows = 100;

std::atomic<int> gIgnoreRegionRules{0};
std::atomic<int> gMaxCentralRegionRules{1024};

// The rules of the last central answer, for modules of the same context.
struct CentralCache {
    // Guards the members below. rows is working space and usually longer than the answer; rowsRead
    // tells how many rows at its start count, and context tells for whom they were fetched.
    std::mutex lock;
    std::vector<RgnRule> rows;
    int rowsRead = 0;
    char context[33] = {};
    bool fetched = false;
};
CentralCache& cache()
{
    // Created on first use and never deleted, so it can still be used while other static objects
    // are being destroyed at exit.
    static auto* c = new CentralCache();
    return *c;
}

CsvColumn gRuleColumns[] = {
    {"PATTERN", "0", -1, FMT_CHAR, 64, offsetof(RgnRule, pattern), nullptr, 0},
    {"REGION", "0", -1, FMT_CHAR, 16, offsetof(RgnRule, region), nullptr, 0},
    {"CODE", "0", -1, FMT_INT32, 1, offsetof(RgnRule, code), nullptr, 0},
};
CsvDb gRuleDb = {gRuleColumns, 3, 0, csvStdInit, csvStdIterator, csvStdExit, 0, nullptr, sizeof(RgnRule), 0};

// A rule needs a region that is neither empty nor the plain text "0", which gRuleColumns gives for
// REGION, and a code of 0 or more. A region such as "01" passes, as only a lone 0 is refused.
bool usable(const RgnRule& r)
{
    return r.region[0] != 0 && !(r.region[0] == '0' && r.region[1] == 0) && r.code >= 0;
}

size_t patternLength(const RgnRule& r) { return strnlen(r.pattern, sizeof r.pattern); }

// The wire structure of a rule, registered while the registry lacks it
// (freeing the server's memory empties the registry).
void registerRuleStructure()
{
    static std::mutex once;
    // Keeps two callers from both finding the structure missing and adding its fields twice. The
    // fields must mirror RgnRule, since received rows are stored straight into such structs.
    std::lock_guard<std::mutex> lock(once);
    if (GetStructSize("RgnRule") > 0) return;
    AddFieldToStruct("RgnRule", offsetof(RgnRule, pattern), 64, FMT_CHAR, "pattern");
    AddFieldToStruct("RgnRule", offsetof(RgnRule, region), 16, FMT_CHAR, "region");
    AddFieldToStruct("RgnRule", offsetof(RgnRule, code), 1, FMT_INT32, "code");
    SealTaggedStruct("RgnRule", sizeof(RgnRule), 0);
}

// Replaces the entry's rules by a copy of n rows; the caller keeps its own. With n of 0 the entry
// ends up without rules.
bool setRules(ExportListEntry* e, const RgnRule* rows, int n)
{
    RgnRule* copy = nullptr;
    if (n > 0) {
        copy = static_cast<RgnRule*>(std::malloc(static_cast<size_t>(n) * sizeof(RgnRule)));
        if (copy == nullptr) return false;
        std::memcpy(copy, rows, static_cast<size_t>(n) * sizeof(RgnRule));
    }
    // Freed only after the copy is complete, so a failed allocation leaves the old rules in place
    // and rows may even point into them.
    std::free(e->regionRules);
    e->regionRules = copy;
    e->numRegionRules = n;
    return true;
}

// The context to ask the central alarm server about: the module's (else
// the server's), without a ".SUBSYSTEM" that is the module's own.
std::string centralContext(const ExportListEntry* e)
{
    // Context fields are read for at most 32 bytes, so a full field without a terminator is not
    // overrun.
    std::string context(e->context[0] != 0 ? e->context : gDeviceContext,
                        strnlen(e->context[0] != 0 ? e->context : gDeviceContext, 32));
    const char* subsystem = e->subsystem[0] != 0 ? e->subsystem : gDeviceSubSystem;
    const size_t dot = context.find('.');
    // With context "MAIN.RF" and subsystem "RF" the result is "MAIN"; with subsystem "VAC" the
    // context stays whole. The length test refuses a longer suffix that agrees with the subsystem
    // in its first 16 characters only.
    if (dot != std::string::npos && subsystem[0] != 0 &&
        strnicmp(context.c_str() + dot + 1, subsystem, 16) == 0 && context.size() - dot - 1 <= 16)
        context.resize(dot);
    return context;
}

} // namespace

namespace detail {
void resetRegions()
{
    gIgnoreRegionRules = 0;
    gMaxCentralRegionRules = 1024;
    freeCentralRegionRules();
}
} // namespace detail

// The next request goes to the server again. Rows handed out by getRegionRulesFromCAS lie in this
// storage and must not be used after this call.
void freeCentralRegionRules()
{
    CentralCache& c = cache();
    std::lock_guard<std::mutex> lock(c.lock);
    c.rows.clear();
    c.rows.shrink_to_fit();
    c.rowsRead = 0;
    c.context[0] = 0;
    c.fetched = false;
}

// Values below 1 become 1, so 0 does not switch the central rules off; SetIgnoreRegionRules does
// that.
void SetMaxCentralRegionRules(int count) { gMaxCentralRegionRules.store(count > 0 ? count : 1); }
int GetMaxCentralRegionRules() { return gMaxCentralRegionRules.load(); }
void SetIgnoreRegionRules(int flag) { gIgnoreRegionRules.store(flag != 0); }
int GetIgnoreRegionRules() { return gIgnoreRegionRules.load(); }

// An entry that already has rules is left alone. For an unregistered module the file is still
// looked for, without a module in its path, but its rows are dropped and only the code tells that
// it was there.
int getRegionRulesFromFile(const char* module)
{
    ExportListEntry* e = getExportListItem(module);
    if (e != nullptr && e->numRegionRules > 0) return cc::already_assigned;
    char path[256];
    fixDbFileName(path, module != nullptr && e != nullptr ? e->localName : nullptr, "regionrules.csv", 0);
    void* storage = nullptr;
    int n = 0;
    int code = detail::readCsvRows(nullptr, path, &gRuleDb, &storage, &n);
    if (code == 0) {
        feclog("file %s found", path);
        if (e != nullptr && !setRules(e, static_cast<RgnRule*>(storage), n)) code = cc::out_of_local_memory;
    }
    // setRules has made its own copy, so the rows read are freed on success and failure alike.
    std::free(storage);
    return code;
}

// Asks for the number of rules first and then for the rows. The rows handed back belong to the
// cache: the caller must not free them and should copy what it keeps, as setRules does.
int getRegionRulesFromCAS(const char* module, const RgnRule** rows, int* count)
{
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr) return cc::nonexistent_element;
    if (std::strncmp(e->localName, "_SRV__", 6) == 0 || IsStandAlone()) return cc::not_applicable;
    if (e->context[0] == 0 && gDeviceContext[0] == 0) return kIllegalContext;
    const std::string context = centralContext(e);
    CentralCache& c = cache();
    // Held across both link calls, so modules that start together wait here, and those with the
    // same context are then served from the cache.
    std::lock_guard<std::mutex> lock(c.lock);
    if (c.rows.empty()) c.rows.resize(kInitialCacheRows);
    if (c.fetched && strnicmp(c.context, context.c_str(), 32) == 0) {
        feclog("returning cached region rules for context %.32s", context.c_str());
        *rows = c.rows.data();
        *count = c.rowsRead;
        return 0;
    }
    char address[128];
    std::snprintf(address, sizeof address, "/%.32s/%.32s/%.32s", context.c_str(), "CAS", e->exportName);
    int32_t announced = 0;
    DTYPE out{};
    out.elementCount = 1;
    out.format = FMT_INT32;
    out.data = &announced;
    int code = ExecLinkEx(address, "NREGIONRULES", &out, nullptr, ACC_READ, 200);
    int rowsRead = 0;
    if (code == 0 && announced > 0) {
        feclog("acquire region rules for context %.32s from CAS", context.c_str());
        // A central server's count is believed only up to the cap; the cache
        // never grows past it.
        int wanted = announced;
        // With the default cap of 1024 an announcement of 5000 rules is cut to 1024 and logged,
        // and the cache grows from its first 100 rows to 1024.
        if (wanted > gMaxCentralRegionRules.load()) {
            feclogEx(kLogWarn, "central alarm server announces %d region rules; taking %d", announced,
                     gMaxCentralRegionRules.load());
            wanted = gMaxCentralRegionRules.load();
        }
        if (wanted > static_cast<int>(c.rows.size())) {
            try {
                c.rows.resize(static_cast<size_t>(wanted));
            } catch (const std::bad_alloc&) {
                feclogEx(kLogWarn, "could not allocate %d bytes for device regions buffer",
                         wanted * static_cast<int>(sizeof(RgnRule)));
                // A failed resize leaves the vector as it was, so the request is cut down to the
                // rows already there.
                wanted = static_cast<int>(c.rows.size());
            }
        }
        registerRuleStructure();
        // Wipes the rows of an earlier context, so nothing of them remains behind a shorter
        // answer.
        std::memset(c.rows.data(), 0, c.rows.size() * sizeof(RgnRule));
        DTYPE rulesOut{};
        rulesOut.elementCount = wanted;
        rulesOut.format = FMT_STRUCT;
        // Eight bytes are the seven letters and the terminator. The tag must be the name used in
        // registerRuleStructure, which therefore runs first.
        std::memcpy(rulesOut.tag, "RgnRule", 8);
        rulesOut.data = c.rows.data();
        // 0x4000: the link reports the number of rows actually delivered.
        code = ExecLinkEx(address, "REGIONRULES", &rulesOut, nullptr, ACC_READ | 0x4000, 1000);
        // Only the rows actually delivered count.
        if (code == 0) rowsRead = rulesOut.elementCount < wanted ? rulesOut.elementCount : wanted;
        if (rowsRead < 0) rowsRead = 0;
    }
    c.rowsRead = rowsRead;
    fillText(c.context, sizeof c.context, context.c_str());
    c.fetched = true;
    *rows = c.rows.data();
    *count = rowsRead;
    return code;
}

// Looks for a rule with the same pattern text and gives it the region and code of the one passed
// in. The result is 0 when nothing differed, 1 when the stored rule was changed and 2 when none
// matched, which getRegionRules takes as the sign to append it.
int chkInRegionsList(const char* module, const RgnRule* rule)
{
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr || rule == nullptr) return 2;
    for (int i = 0; i < e->numRegionRules; ++i) {
        RgnRule& r = e->regionRules[i];
        if (std::strncmp(r.pattern, rule->pattern, sizeof r.pattern) != 0) continue;
        const bool changed = std::strncmp(r.region, rule->region, sizeof r.region) != 0 || r.code != rule->code;
        std::memcpy(r.region, rule->region, sizeof r.region);
        r.code = rule->code;
        return changed ? 1 : 0;
    }
    return 2;
}

// Drops unusable rules and sorts the rest within the existing block, which is large enough because
// the list can only shrink. The result 1 tells the caller that the rules no longer match the file
// they came from.
int sortDeviceRegions(const char* module)
{
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr || e->regionRules == nullptr) return 0;
    std::vector<RgnRule> kept;
    for (int i = 0; i < e->numRegionRules; ++i)
        if (usable(e->regionRules[i])) kept.push_back(e->regionRules[i]);
    bool changed = static_cast<int>(kept.size()) != e->numRegionRules;
    // Longest patterns first, equally long ones in their order.
    for (size_t i = 0; i < kept.size(); ++i) {
        size_t best = i;
        for (size_t j = i + 1; j < kept.size(); ++j)
            if (patternLength(kept[j]) > patternLength(kept[best])) best = j;
        if (best != i) {
            const RgnRule moved = kept[best];
            // The rule is moved and not swapped, to keep equally long patterns in order. With a
            // and b of length 3 and c of length 5, moving gives c, a, b, while a swap would give
            // c, b, a.
            kept.erase(kept.begin() + static_cast<long>(best));
            kept.insert(kept.begin() + static_cast<long>(i), moved);
            changed = true;
        }
    }
    if (!kept.empty()) std::memcpy(e->regionRules, kept.data(), kept.size() * sizeof(RgnRule));
    e->numRegionRules = static_cast<int32_t>(kept.size());
    return changed ? 1 : 0;
}

int dumpRegionRulesToFile(const char* module)
{
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr) return cc::nonexistent_element;
    // Without rules the file is not opened, so an existing one is not emptied.
    if (e->numRegionRules <= 0) return cc::not_applicable;
    char path[256];
    fixDbFileName(path, e->localName, "regionrules.csv", 0);
    FILE* f = std::fopen(path, "w");
    if (f == nullptr) return 21;
    std::fputs("Pattern, Region, Code\n", f);
    for (int i = 0; i < e->numRegionRules; ++i) {
        const RgnRule& r = e->regionRules[i];
        if (!usable(r)) continue;
        // At most 64 and 16 characters, two pairs of quotes and the separator come to 86, well
        // within the 200 bytes.
        char line[200] = {};
        detail::appendCsvCell(line, sizeof line, r.pattern, 64);
        std::strcat(line, ", ");
        detail::appendCsvCell(line, sizeof line, r.region, 16);
        std::fprintf(f, "%s, %d\n", line, r.code);
    }
    return std::fclose(f) == 0 ? 0 : 21;
}

int getRegionRules(const char* module)
{
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr) return cc::nonexistent_element;
    // Nothing is loaded when rules are ignored, when this process serves a module CASEQM itself or
    // when central services are switched off.
    if (gIgnoreRegionRules.load() || getExportListItem("CASEQM") != nullptr || gIgnoreCentralServices.load())
        return cc::not_applicable;
    if (e->numRegionRules > 0) return cc::already_assigned;
    if (e->context[0] == 0 && gDeviceContext[0] == 0) return kIllegalContext;
    const RgnRule* central = nullptr;
    int centralCount = 0;
    const int fileCode = getRegionRulesFromFile(e->localName);
    if (fileCode != 0) {
        const int code = getRegionRulesFromCAS(e->localName, &central, &centralCount);
        if (code != 0) return code;
    } else {
        const int tidied = sortDeviceRegions(e->localName);
        const int code = getRegionRulesFromCAS(e->localName, &central, &centralCount);
        if (code != 0) {
            // The file's rules stay in use without the server. They are written back only if
            // sorting changed them; on the other path the merged list is written in any case.
            if (tidied) dumpRegionRulesToFile(e->localName);
            return code;
        }
    }
    // Suppose the file has A* and B* and the server sends B* with another region and C*. B* is
    // changed in the entry, C* is appended here, and the result is A*, the server's B*, and C*.
    std::vector<RgnRule> merged(e->regionRules, e->regionRules + e->numRegionRules);
    if (e->numRegionRules > 0) {
        for (int i = 0; i < centralCount; ++i)
            if (chkInRegionsList(e->localName, &central[i]) == 2 && central[i].pattern[0] != 0)
                merged.push_back(central[i]);
        // chkInRegionsList updated the module's rules in place.
        std::copy(e->regionRules, e->regionRules + e->numRegionRules, merged.begin());
        if (!setRules(e, merged.data(), static_cast<int>(merged.size()))) {
            feclogEx(kLogError, "could not reallocate device regions area!");
            return cc::out_of_local_memory;
        }
    } else if (!setRules(e, central, centralCount)) {
        feclogEx(kLogError, "could allocate device regions area (%d items)!", centralCount);
        return cc::out_of_local_memory;
    }
    sortDeviceRegions(e->localName);
    sortDeviceRegions(e->localName);
    dumpRegionRulesToFile(e->localName);
    return 0;
}

int applyRegionRules(ExportListEntry* e)
{
    if (e == nullptr) return cc::nonexistent_element;
    if (gIgnoreRegionRules.load()) return cc::not_applicable;
    // The result is not checked because the lookups below work with whatever rules the entry has
    // by now, including those loaded by an earlier call.
    getRegionRules(e->localName);
    e->defaultRegionCode = static_cast<int16_t>(e->region[0] != 0 ? GetValidDeviceRegion(e->localName, e->region)
                                                                   : kNoRegion);
    // The default region above is set even for a module without a device array.
    if (e->devices == nullptr) return cc::not_initialized;
    for (int i = 0; i < e->numDevices && i < e->deviceCapacity; ++i) {
        DeviceListEntry& d = e->devices[i];
        if (d.name == nullptr || d.name[0] == 0) continue;
        char name[kNameSize + 1] = {};
        // The extra zeroed byte terminates a name that fills its whole field. A device's name must
        // point to kNameSize readable bytes, as that many are copied whatever its length.
        std::memcpy(name, d.name, kNameSize);
        d.region = static_cast<uint32_t>(GetRegionForDevice(e->localName, nullptr, name));
    }
    return 0;
}

} // namespace kosp::server
