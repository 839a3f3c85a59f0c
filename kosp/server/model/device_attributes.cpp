/*
 * Keeps the attributes of an equipment module's devices in the slots of its export entry and
 * answers questions about them. The setters by device name resolve the slot first and hand a
 * failed lookup back as a completion code; the getters by index fall back to a default value or
 * text instead. Description, location and group records are allocated on first set and reused
 * afterwards. Region lookups walk the module's rules in order, so the order of the rules decides
 * between several that fit. The hooks installed at the end offer the group and region lookups to
 * code that calls through the hook table.
 */
#include "kosp/server/model/device_attributes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kosp/runtime/completion_codes.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/strings.h"
#include "kosp/server/model/redirection.h"
#include "kosp/server/model/registration.h"
#include "kosp/server/model/wildcards.h"

namespace kosp::server {

namespace {

constexpr int kRegionWidth = 16;

// The device slot a module-interface setter means, or null with the code.
DeviceListEntry* deviceSlot(const char* module, const char* device, int* code)
{
    // The order of the checks decides the code when several things are wrong: unknown module
    // first, then a null device name, then a module without a device array.
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr) {
        *code = cc::nonexistent_element;
        return nullptr;
    }
    if (device == nullptr) {
        *code = cc::parameter_error;
        return nullptr;
    }
    if (e->devices == nullptr) {
        *code = cc::not_initialized;
        return nullptr;
    }
    // The number is held against both limits before it becomes an index: with numDevices 10 and
    // deviceCapacity 8, device 9 is refused because the array has no slot for it.
    const int n = GetValidDeviceNumber(module, device, nullptr, 0);
    if (n < 0 || n >= e->numDevices || n >= e->deviceCapacity) {
        *code = cc::device_not_connected;
        return nullptr;
    }
    *code = 0;
    return &e->devices[n];
}

// The device of an index, or null when out of range.
DeviceListEntry* deviceAt(const char* module, int device, ExportListEntry** entry = nullptr)
{
    ExportListEntry* e = getExportListItem(module);
    // The entry is handed out even when the index is refused, so a null device does not imply a
    // null entry; a device that is found does imply an entry.
    if (entry != nullptr) *entry = e;
    if (e == nullptr || e->devices == nullptr || device < 0 || device >= e->numDevices || device >= e->deviceCapacity)
        return nullptr;
    return &e->devices[device];
}

} // namespace

// A text attribute of at most 64 characters, allocated on first set.
int detail::setDeviceText(char** field, const char* text)
{
    // A later set reuses the same buffer, so a pointer a getter returned earlier stays valid but
    // shows the new text.
    if (*field == nullptr) *field = static_cast<char*>(std::calloc(1, kNameSize + 1));
    if (*field == nullptr) return cc::out_of_server_memory;
    // Clearing all 65 bytes removes the rest of a longer former text and leaves the last byte
    // zero, which strncpy alone would not do for a text of 64 characters or more.
    std::memset(*field, 0, kNameSize + 1);
    std::strncpy(*field, text, kNameSize);
    return 0;
}

namespace {

// Runs apply only on a slot that was found and returns its result; otherwise the lookup's code
// goes to the caller and nothing is changed.
template <typename F>
int withDevice(const char* module, const char* device, F apply)
{
    int code = 0;
    DeviceListEntry* d = deviceSlot(module, device, &code);
    return d == nullptr ? code : apply(*d);
}

// Each getter that formats its answer has a buffer of its own, so that two
// answers printed in one call do not overwrite each other.
template <int Size, typename Tag>
char* threadText()
{
    // Each combination of Size and Tag has its own buffer in each thread. The clearing below means
    // a getter's next call in the same thread wipes its previous answer.
    static thread_local char text[Size];
    std::memset(text, 0, Size);
    return text;
}

// These tags are never defined; they only make the template instances distinct, so two getters
// would not share a buffer even if their sizes were equal.
struct DeviceNameText;
struct DeviceDescriptionText;
struct RegionTagText;

// Checks of the group lookups: 0, or the code.
int groupLookupCode(const ExportListEntry* e, const char* names, const int* n)
{
    // The pointers are checked before *n is read, and a room of zero or less is refused before
    // callers use it as a size for clearing.
    if (e == nullptr) return cc::nonexistent_element;
    if (names == nullptr || n == nullptr) return cc::parameter_error;
    if (e->devices == nullptr) return cc::not_initialized;
    if (*n <= 0) return cc::array_dimension_error;
    return 0;
}

// Names that differ only after the 16th character count as the same region.
bool sameRegion(const char* a, const char* b) { return strnicmp(a, b, kRegionWidth) == 0; }

} // namespace

int SetDeviceDescription(const char* module, const char* device, const char* text)
{
    if (text == nullptr) return cc::parameter_error;
    return withDevice(module, device, [&](DeviceListEntry& d) { return detail::setDeviceText(&d.description, text); });
}

int RegisterDeviceDescription(const char* module, const char* device, const char* text)
{
    return SetDeviceDescription(module, device, text);
}

int SetDeviceLocation(const char* module, const char* device, const char* text)
{
    if (text == nullptr) return cc::parameter_error;
    return withDevice(module, device, [&](DeviceListEntry& d) { return detail::setDeviceText(&d.location, text); });
}

int SetDeviceMask(const char* module, const char* device, int mask)
{
    return withDevice(module, device, [&](DeviceListEntry& d) {
        // Replaces the whole word, so an offline state set earlier is lost unless the new mask
        // carries bit 31 too.
        d.mask = static_cast<uint32_t>(mask);
        return 0;
    });
}

int SetDeviceOfflineStatus(const char* module, const char* device, int offline)
{
    return withDevice(module, device, [&](DeviceListEntry& d) {
        // Touches bit 31 alone: mask 0x00000005 becomes 0x80000005 when offline and returns to
        // 0x00000005 afterwards.
        d.mask = offline ? (d.mask | 0x80000000u) : (d.mask & 0x7fffffffu);
        return 0;
    });
}

int SetDeviceZPosition(const char* module, const char* device, float z)
{
    return withDevice(module, device, [&](DeviceListEntry& d) {
        d.zPosition = z;
        return 0;
    });
}

int SetDeviceRegion(const char* module, const char* device, const char* region)
{
    if (region == nullptr) return cc::parameter_error;
    return withDevice(module, device, [&](DeviceListEntry& d) {
        // An unknown or empty region is not an error: the lookup yields kNoRegion, which is
        // stored, so an empty string serves to clear a region.
        d.region = static_cast<uint32_t>(GetValidDeviceRegion(module, region));
        return 0;
    });
}

int RedirectDeviceName(const char* module, const char* device, const char* target)
{
    if (target == nullptr || target[0] == 0) return cc::parameter_error;
    int code = 0;
    // The slot is looked up only to get the proper error code; the redirection itself works from
    // the names, and its code becomes the result.
    if (deviceSlot(module, device, &code) == nullptr) return code;
    return applyRedirectionInfoToDevice(module, device, target);
}

int RegisterMultiChannelGroupDevice(const char* module, const char* group, const char* device, int index, int size)
{
    if (group == nullptr || device == nullptr) return cc::parameter_error;
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr) return cc::nonexistent_element;
    if (index < 0 || index >= e->numDevices) return cc::invalid_index;
    if (size < 2) return cc::illegal_data_size;
    const int n = GetValidDeviceNumber(module, device, nullptr, 0);
    if (n < 0 || n >= e->numDevices || n >= e->deviceCapacity) return cc::device_not_connected;
    if (e->devices == nullptr) return cc::not_initialized;
    DeviceListEntry& d = e->devices[n];
    // A device has one group record, so registering it again overwrites the former group, size and
    // index.
    if (d.group == nullptr) d.group = static_cast<DeviceGroupInfo*>(std::calloc(1, sizeof(DeviceGroupInfo)));
    if (d.group == nullptr) return cc::out_of_server_memory;
    fillField(d.group->name, sizeof d.group->name, group);
    d.group->size = size;
    d.group->index = index;
    return 0;
}

int GetDeviceGroups(const char* module, char* names, int* n)
{
    ExportListEntry* e = getExportListItem(module);
    if (const int code = groupLookupCode(e, names, n)) return code;
    const int room = *n;
    // The caller's buffer must hold room times kNameSize bytes, all of which are cleared, so slots
    // past the number found read as empty names.
    std::memset(names, 0, static_cast<size_t>(room) * kNameSize);
    int found = 0;
    for (int i = 0; i < e->numDevices && i < e->deviceCapacity && found < room; ++i) {
        const DeviceGroupInfo* g = e->devices[i].group;
        if (g == nullptr || g->name[0] == 0) continue;
        bool known = false;
        // Compares with the names already collected, ignoring case: devices in groups A, a, B and
        // A give A and B, with the spelling of the first device kept.
        for (int k = 0; k < found && !known; ++k) known = strnicmp(names + k * kNameSize, g->name, kNameSize) == 0;
        if (!known) std::memcpy(names + (found++) * kNameSize, g->name, kNameSize);
    }
    *n = found;
    return 0;
}

int GetGroupDeviceMembers(const char* module, const char* group, char* names, int* n)
{
    ExportListEntry* e = getExportListItem(module);
    if (const int code = groupLookupCode(e, names, n)) return code;
    if (group == nullptr) return cc::parameter_error;
    const int room = *n;
    std::memset(names, 0, static_cast<size_t>(room) * kNameSize);
    // Starting at -1 makes *n come out as 0 when no device belongs to the group.
    int highest = -1;
    for (int i = 0; i < e->numDevices && i < e->deviceCapacity; ++i) {
        const DeviceGroupInfo* g = e->devices[i].group;
        if (g == nullptr || g->index < 0 || g->index >= room || strnicmp(g->name, group, kNameSize) != 0) continue;
        // The channel index is the position, so gaps stay empty: channels 0 and 3 in a room of 8
        // give *n = 4 with slots 1 and 2 blank. If two devices claim one channel, the later device
        // in the array is kept.
        std::memcpy(names + g->index * kNameSize, e->devices[i].name, kNameSize);
        if (g->index > highest) highest = g->index;
    }
    *n = highest + 1;
    return 0;
}

int JoinEquipmentGroupEx(const char* module, const char* group, int index, const char* prefix, const char* postfix)
{
    if (group == nullptr || group[0] == 0) return cc::parameter_error;
    if (index < 0) return cc::out_of_range;
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr) return cc::nonexistent_element;
    fillField(e->groupName, sizeof e->groupName, group);
    e->groupIndex = index;
    // A null prefix or postfix leaves the stored one as it is, so JoinEquipmentGroup changes group
    // and index but keeps what an earlier extended call set.
    if (prefix != nullptr) fillField(e->groupDevicePrefix, sizeof e->groupDevicePrefix, prefix);
    if (postfix != nullptr) fillField(e->groupDevicePostfix, sizeof e->groupDevicePostfix, postfix);
    return 0;
}

int JoinEquipmentGroup(const char* module, const char* group, int index)
{
    return JoinEquipmentGroupEx(module, group, index, nullptr, nullptr);
}

const char* GetDeviceName(const char* module, int device)
{
    // A slot's name fills its 64 bytes without a terminating zero when it is
    // that long: the caller gets a terminated copy.
    char* text = threadText<kNameSize + 1, DeviceNameText>();
    if (DeviceListEntry* d = deviceAt(module, device)) {
        std::memcpy(text, d->name, kNameSize);
        text[kNameSize] = 0;
        return text;
    }
    // An index without a device still gets a printable name, such as "DEVICE 7", so callers cannot
    // take a non-null answer as proof that the device exists.
    std::snprintf(text, 32, "DEVICE %d", device);
    return text;
}

const char* GetDeviceDescription(const char* module, int device)
{
    ExportListEntry* e = nullptr;
    DeviceListEntry* d = deviceAt(module, device, &e);
    if (d == nullptr) return "no such device";
    // This is the slot's own text, not a copy; a later set changes it under the caller.
    if (d->description != nullptr) return d->description;
    char* text = threadText<64, DeviceDescriptionText>();
    // The precision guards against an export name that fills its 32 characters without a
    // terminating zero. At most 32 + 8 + 11 characters and the zero are needed, which fits the 64
    // bytes.
    std::snprintf(text, 64, "%.32s device %d", e->exportName, device);
    return text;
}

const char* GetDeviceLocation(const char* module, int device)
{
    DeviceListEntry* d = deviceAt(module, device);
    if (d == nullptr) return "no such device";
    // A device without a location of its own reports that of the server as a whole.
    return d->location != nullptr ? d->location : GetFecInfo()->location;
}

uint32_t GetDeviceMask(const char* module, int device)
{
    const DeviceListEntry* d = deviceAt(module, device);
    return d != nullptr ? d->mask : 0;
}

int GetDeviceOfflineStatus(const char* module, int device)
{
    const DeviceListEntry* d = deviceAt(module, device);
    // A device that is not found answers 0, the same as one that is online.
    return d != nullptr && (d->mask & 0x80000000u) ? 1 : 0;
}

float GetDeviceZPosition(const char* module, int device)
{
    const DeviceListEntry* d = deviceAt(module, device);
    return d != nullptr ? d->zPosition : 0.0f;
}

const char* GetExportedDeviceList(const char* module)
{
    const ExportListEntry* e = getExportListItem(module);
    return e != nullptr && e->devices != nullptr ? e->deviceNameBlock : nullptr;
}

int getNumReservedDevices(const ExportListEntry* entry)
{
    if (entry == nullptr || entry->devices == nullptr) return 0;
    int n = 0;
    // Counts over the allocated slots, not numDevices, so reserved slots beyond the devices in use
    // are included.
    for (int i = 0; i < entry->deviceCapacity; ++i) n += entry->devices[i].reserved ? 1 : 0;
    return n;
}

namespace {
// A 32-character name fills its field without a terminating zero: the
// caller's thread gets a terminated copy, in a buffer of each getter's own
// (a kept export name stays one after the context is asked for).
const char* terminated32(const char* field, char (&text)[33])
{
    std::memcpy(text, field, 32);
    text[32] = 0;
    return text;
}
} // namespace

const char* GetExportedName(const char* module)
{
    thread_local char text[33];
    const ExportListEntry* e = getExportListItem(module);
    return e != nullptr ? terminated32(e->exportName, text) : nullptr;
}

// Shares the buffer of GetExportedName, so a call of either replaces the other's text in the same
// thread.
const char* GetRegisteredExportName(const char* module) { return GetExportedName(module); }

const char* GetRegisteredContext(const char* module)
{
    thread_local char text[33];
    const ExportListEntry* e = getExportListItem(module);
    return e != nullptr ? terminated32(e->context, text) : nullptr;
}

int GetValidDeviceRegion(const char* module, const char* region)
{
    const ExportListEntry* e = getExportListItem(module);
    if (e == nullptr || region == nullptr || region[0] == 0) return kNoRegion;
    // The first rule of that name decides, even when its code is kNoRegion. With rules X = 255 and
    // X = 3 this gives 255, whereas GetRegionForDevice skips on to 3.
    for (int i = 0; i < e->numRegionRules; ++i)
        if (sameRegion(e->regionRules[i].region, region)) return e->regionRules[i].code;
    return kNoRegion;
}

const char* GetRegionTag(const char* module, int code)
{
    const ExportListEntry* e = getExportListItem(module);
    for (int i = 0; e != nullptr && i < e->numRegionRules; ++i)
        if (e->regionRules[i].code == code) {
            // The buffer is one byte longer than the region field and cleared, so a region of full
            // 16 characters still ends in a zero.
            char* text = threadText<kRegionWidth + 1, RegionTagText>();
            std::memcpy(text, e->regionRules[i].region, kRegionWidth);
            return text;
        }
    return "unknown";
}

int GetRegionForDevice(const char* module, const char* region, const char* device)
{
    const ExportListEntry* e = getExportListItem(module);
    if (e == nullptr) return kNoRegion;
    // Any rule of the named region that gives a code; several rules may name
    // one region, some of them only for their device patterns.
    for (int i = 0; region != nullptr && region[0] != 0 && i < e->numRegionRules; ++i)
        if (sameRegion(e->regionRules[i].region, region) && e->regionRules[i].code != kNoRegion)
            return e->regionRules[i].code;
    // Reached only when the region name gave no usable code. The pattern is copied to a longer,
    // zeroed buffer because it may fill its field without a terminator.
    for (int i = 0; device != nullptr && device[0] != 0 && i < e->numRegionRules; ++i) {
        char pattern[kNameSize + 1] = {};
        std::memcpy(pattern, e->regionRules[i].pattern, kNameSize);
        // A matching pattern ends the search with whatever code its rule has, kNoRegion included;
        // the module's default applies only when no pattern matches.
        if (pattern[0] != 0 && wc_stricmp(pattern, device) == 0) return e->regionRules[i].code;
    }
    return e->defaultRegionCode;
}

void installDeviceAttributeHooks()
{
    hooks::deviceGroups.install([](const char* module, char* names, int room) {
        // The hook takes the room by value and returns a count, so a failed lookup and a module
        // without groups both come out as 0.
        int n = room;
        return GetDeviceGroups(module, names, &n) == 0 ? n : 0;
    });
    hooks::groupDeviceMembers.install([](const char* module, const char* group, char* names, int room) {
        int n = room;
        return GetGroupDeviceMembers(module, group, names, &n) == 0 ? n : 0;
    });
    hooks::getValidDeviceRegion.install(GetValidDeviceRegion);
    hooks::getRegionTag.install([](const char* module, int code, char* name) {
        // The caller's buffer must have 17 bytes; an unknown code fills it with "unknown".
        std::memset(name, 0, kRegionWidth + 1);
        std::strncpy(name, GetRegionTag(module, code), kRegionWidth);
    });
}

} // namespace kosp::server
