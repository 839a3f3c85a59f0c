/*
 * Keeps the registered equipment modules as a linked list and answers lookups of their properties,
 * devices, bitfield or structure members and redirections. A lookup finds the module by local
 * name, then searches its property hash or, if it has one, asks its query function. Device names
 * are tried against the property's own list, then as '#n', then against the module's device table.
 * Redirection targets and tags are left in the module's call area, which the next such answer
 * overwrites. The lookup cache is guarded by hMfMutex and the property device lists by
 * deviceListsMutex; the module list is walked without a lock.
 */
#include "kosp/server/model/model.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kosp/net/stock_table.h"
#include "kosp/runtime/bitfields.h"
#include "kosp/runtime/completion_codes.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/struct_registry.h"

namespace kosp::server {

// Head of the module list. Readers load it with acquire and follow next without a lock, so a
// module must be complete before it is stored here.
std::atomic<ExportListEntry*> ExportList{nullptr};
std::atomic<int> gEqmListSize{0};
// Room for 32 characters and a terminator; resetModel puts this default back.
char gDeviceContext[33] = "DEFAULT";
char gDeviceSubSystem[17] = "";
std::atomic<int> gFecNameRegistered{0};

namespace {

// The one-entry lookup cache, under hMfMutex. It holds only records of the
// property hash (they live as long as their module); answers of a query
// function live in a per-thread scratch record and are never cached.
struct LookupCache {
    ExportListEntry* module = nullptr;
    char property[kNameSize] = {};
    char device[kNameSize] = {};
    int flags = 0;
    PropertyListStruct* record = nullptr;
};
LookupCache gLookupCache;

// A record returned from here is valid until the next query on the same thread, which clears and
// refills it.
thread_local PropertyListStruct tScratchRecord;

// Ignores case and looks at no more than kNameSize characters, so a fixed field that is full and
// has no terminator can be passed directly.
bool sameName64(const char* a, const char* b) { return strnicmp(a, b, kNameSize) == 0; }

// Chain order decides between overloads: the first live record that satisfies flags wins. 0x4000
// is tested before 2, so with both set the stricter rule applies.
PropertyListStruct* firstInChain(ExportListEntry* entry, const char* property, int flags)
{
    const int bucket = propertyBucket(property);
    for (PropertyListStruct* p = entry->properties[bucket]; p != nullptr; p = p->next) {
        if (p->removed || !sameName64(p->name, property)) continue;
        if (flags & 0x4000) {
            // Under 0x4000 a writable record must take in the same format it gives out, and the
            // same size. A record with sizeIn 10 and sizeOut 20 fails, unless its output is a
            // structure or it is a channel array, where the sizes may differ.
            const bool sameSize = p->sizeIn == p->sizeOut || p->formatOut == FMT_STRUCT ||
                                  (p->arrayType & AT_CHANNEL) != 0;
            if ((p->access & ACC_WRITE) && p->sizeIn > 0 && p->formatIn == p->formatOut && sameSize) return p;
        } else if (flags & 2) {
            if (p->access & ACC_WRITE) return p;
        } else {
            return p;
        }
    }
    return nullptr;
}

// Query records: the current 432-byte form and the legacy 224-byte form.
struct QueryLayout {
    // Byte offsets and widths inside one record; stride is the whole record's length, so record i
    // starts at i * stride.
    int stride, nameWidth, tagOut, tagIn, tagWidth, sizeOut, formatOut, access, arrayType;
};
constexpr QueryLayout kPrpQs{432, 64, 320, 336, 16, 376, 392, 394, 424};
constexpr QueryLayout kXpqs{224, 32, 128, 136, 8, 168, 184, 186, 216};

} // namespace

// Fills names with the module's answer and returns the count. A negative code from the query
// function is passed on, and no function, no records or a null record pointer gives 0. legacyFirst
// matters only when the module has both functions.
int queryFunctionPropertyNames(ExportListEntry* entry, const char* device, const char* property, bool legacyFirst,
                               std::vector<std::string>& names)
{
    names.clear();
    if (entry == nullptr || (entry->queryFunction == nullptr && entry->legacyQueryFunction == nullptr)) return 0;
    const bool legacy = entry->queryFunction == nullptr || (legacyFirst && entry->legacyQueryFunction != nullptr);
    const QueryLayout& l = legacy ? kXpqs : kPrpQs;
    PropertyQueryFunction fn = legacy ? entry->legacyQueryFunction : entry->queryFunction;
    // Sized for the larger record form, so it serves both layouts. The query function receives the
    // address of the pointer and may point it at its own array, which is why the results are read
    // through records and not through first.
    thread_local unsigned char first[432];
    std::memset(first, 0, sizeof first);
    if (property != nullptr) std::strncpy(reinterpret_cast<char*>(first), property, static_cast<size_t>(l.nameWidth));
    first[l.access] = 255;
    void* records = first;
    const int n = fn(device != nullptr ? device : "", &records);
    if (n <= 0 || records == nullptr) return n < 0 ? n : 0;
    const auto* base = static_cast<const unsigned char*>(records);
    for (int i = 0; i < n; ++i) {
        const char* name = reinterpret_cast<const char*>(base + static_cast<size_t>(i) * static_cast<size_t>(l.stride));
        // A name that fills its field has no terminator, so its length is bounded by the field
        // width.
        names.emplace_back(name, strnlen(name, static_cast<size_t>(l.nameWidth)));
    }
    return n;
}

namespace {

// Asks the module's query function about one property and turns the matching record into the
// thread's scratch record. The legacy form is used only when there is no current one; no match or
// a failed query gives nullptr.
PropertyListStruct* queryProperty(ExportListEntry* entry, const char* property, const char* device)
{
    const bool legacy = entry->queryFunction == nullptr;
    const QueryLayout& l = legacy ? kXpqs : kPrpQs;
    PropertyQueryFunction fn = legacy ? entry->legacyQueryFunction : entry->queryFunction;
    PropertyListStruct& s = tScratchRecord;
    std::memset(&s, 0, sizeof s);
    s.formatOut = FMT_FLOAT;
    // The loop below copies no input format or input size, so a queried record keeps this null
    // format and an input size of 0.
    s.formatIn = kNullFormat;
    s.sizeOut = static_cast<uint32_t>(entry->numDevices > 0 ? entry->numDevices : 0);
    // A buffer whose first record names the property, access byte 255.
    thread_local unsigned char first[432];
    std::memset(first, 0, sizeof first);
    std::strncpy(reinterpret_cast<char*>(first), property, static_cast<size_t>(l.nameWidth));
    first[l.access] = 255;
    void* records = first;
    const int n = fn(device, &records);
    if (n <= 0 || records == nullptr) return nullptr;
    const auto* base = static_cast<const unsigned char*>(records);
    for (int i = 0; i < n; ++i) {
        const unsigned char* r = base + static_cast<size_t>(i) * static_cast<size_t>(l.stride);
        // One byte longer than the widest name, so the text is terminated even when the field is
        // full. In the legacy form only 32 bytes are copied, so a longer requested name cannot
        // match.
        char name[kNameSize + 1] = {};
        std::memcpy(name, r, static_cast<size_t>(l.nameWidth));
        if (!sameName64(name, property)) continue;
        fillField(s.name, kNameSize, name);
        int32_t sizeOut;
        // Copied by memcpy because the records are addressed as raw bytes and nothing here
        // guarantees their alignment.
        std::memcpy(&sizeOut, r + l.sizeOut, 4);
        s.sizeOut = static_cast<uint32_t>(sizeOut);
        // Only one byte of the record's format is read and 512 is added: a byte of 5 becomes 517.
        s.formatOut = static_cast<int16_t>(512 + r[l.formatOut] % 256);
        int16_t arrayType;
        std::memcpy(&arrayType, r + l.arrayType, 2);
        s.arrayType = arrayType;
        std::memcpy(s.tagOut, r + l.tagOut, static_cast<size_t>(l.tagWidth));
        std::memcpy(s.tagIn, r + l.tagIn, static_cast<size_t>(l.tagWidth));
        const unsigned char access = r[l.access];
        s.access = static_cast<uint16_t>(access & 3);
        // 255 is the value preset in the request record and contains the 0x40 bit too, so it is
        // excluded. An access byte of 0x43 gives access 3 with a separate thread, while 255 gives
        // access 3 without one.
        s.separateThread = (access & 0x40) && access != 255 ? 1 : 0;
        // The record is not in the property hash, so it has no id that lookupPropertyId could
        // find.
        s.id = -1;
        return &s;
    }
    return nullptr;
}

// Results of lookupPropertyName for "P.MEMBER" names: they say which kind of tag was put into the
// call area.
constexpr int kHasBitfieldTag = 157;
constexpr int kHasStructureTag = 167;

// Whether the bitfield of this process under tag names member.
bool hasBitfieldMember(const char* tag, const char* member)
{
    // A tag may use all 16 bytes without a terminator, so it is copied into a buffer one byte
    // longer.
    char text[17] = {};
    std::memcpy(text, tag, 16);
    const BitFieldListEntry* b = findBitField("thisfec", text);
    if (b == nullptr) return false;
    // The comparison ends after 16 characters, so the length test is needed: without it a member
    // of 17 characters would match a name equal to its first 16.
    for (const BitFieldMember* m = b->members.load(std::memory_order_acquire); m != nullptr; m = m->next)
        if (strnicmp(m->name, member, 16) == 0 && strnlen(member, 17) <= 16) return true;
    return false;
}

// Whether the structure under tag has a field of the name.
bool hasStructField(const char* tag, const char* field)
{
    char text[17] = {};
    std::memcpy(text, tag, 16);
    if (text[0] == 0) return false;
    const StructListEntry* s = findstruct(text);
    if (s == nullptr) return false;
    for (const StructField* f = s->fields; f != nullptr; f = f->next)
        if (strnicmp(f->name, field, 16) == 0 && strnlen(field, 17) <= 16) return true;
    return false;
}

// The whole call area is cleared first, so nothing of an earlier redirection target remains behind
// the tag.
void tagToCallArea(ExportListEntry* entry, const char* tag)
{
    std::memset(entry->callArea, 0, sizeof entry->callArea);
    std::memcpy(entry->callArea, tag, 16);
}

} // namespace

namespace detail {

// Only a null pointer selects the default module; an empty name is passed on as it is.
const char* moduleOrDefault(const char* module) { return module != nullptr ? module : "INTEQM"; }

// Module names are compared with case and over six characters only, so "ABCDEF1" and "ABCDEF2"
// count as the same module.
bool sameModule(const char* a, const char* b) { return std::strncmp(a, b, 6) == 0; }

// Refuses characters above 127 and each character of the set, brackets and caret included, since
// strchr knows no patterns. An empty name passes, so callers that need a name must test for that
// themselves.
bool validItemName(const char* name)
{
    for (int i = 0; i < kNameSize && name[i] != 0; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c > 127 || std::strchr("[^\"*&]", c) != nullptr) return false;
    }
    return true;
}

// As validItemName, but with a width chosen by the caller and a set that refuses slashes, blanks,
// tabs, line ends and '+', while '"', '*' and '&' are accepted.
bool validExportName(const char* name, int width)
{
    for (int i = 0; i < width && name[i] != 0; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c > 127 || std::strchr("[^\\/\n\t ]+", c) != nullptr) return false;
    }
    return true;
}

int deviceIndexByName(ExportListEntry* entry, const char* device)
{
    if (entry->devices == nullptr) return -1;
    // Once the hash is in use its answer is final: a miss does not fall through to the scan below.
    // A device added later must therefore go through hashDevice to be found by name.
    if (entry->numDevices > kDeviceHashThreshold && entry->deviceHash != nullptr) {
        const int bucket = deviceBucket(device);
        // A node holds only an index and the name is read from the device table, so a node left in
        // an old bucket cannot match a name the device no longer has.
        for (DeviceHashNode* n = entry->deviceHash[bucket]; n != nullptr; n = n->next)
            if (n->index < entry->deviceCapacity && sameName64(entry->devices[n->index].name, device)) return n->index;
        return -1;
    }
    for (int i = 0; i < entry->numDevices && i < entry->deviceCapacity; ++i)
        if (entry->devices[i].name[0] != 0 && sameName64(entry->devices[i].name, device)) return i;
    return -1;
}

// Only records after this one are cleared, so the chain has to be freed from its head onwards, and
// this call must come before the record and its block are freed.
void freePropertyOverloadReferences(PropertyListStruct* property)
{
    // The overloads of a name share its device-name block (always later in
    // the same bucket's chain): the block is freed once, with this record.
    for (PropertyListStruct* q = property->next; q != nullptr; q = q->next) {
        if (q->deviceNames != property->deviceNames || strnicmp(q->name, property->name, kNameSize) != 0) continue;
        q->deviceNames = nullptr;
        q->numDeviceNames = 0;
    }
}

namespace {
// count is in names, not bytes: the block is count * kNameSize bytes long.
struct HeldBlock {
    char* names;
    int count;
};
// The blocks each module's properties let go of, under deviceListsMutex
// (never destroyed: a module may be freed while the process exits).
std::map<const ExportListEntry*, std::vector<HeldBlock>>& heldBlocks()
{
    static auto* blocks = new std::map<const ExportListEntry*, std::vector<HeldBlock>>;
    return *blocks;
}

// The map is keyed by the module's address, so the entry is erased as well; otherwise a later
// module allocated at the same address would inherit pointers to freed blocks.
void freeHeldBlocks(const ExportListEntry* entry)
{
    const std::lock_guard<std::recursive_mutex> lists(deviceListsMutex());
    const auto it = heldBlocks().find(entry);
    if (it == heldBlocks().end()) return;
    for (const HeldBlock& b : it->second) std::free(b.names);
    heldBlocks().erase(it);
}
} // namespace

std::recursive_mutex& deviceListsMutex()
{
    // Recursive: a module's answer to a list fetch may look up devices.
    static std::recursive_mutex m;
    return m;
}

// Gives all records of a name, removed ones included, one shared block of device names and returns
// how many records were set. A count of 0 or less resets the list. Replaced blocks are held with
// the module instead of being freed, because getFirstDevice hands out pointers into them.
int setPropertyDeviceNames(ExportListEntry* entry, const char* property, const char* names, int count)
{
    const std::lock_guard<std::recursive_mutex> lists(deviceListsMutex());
    const size_t bytes = static_cast<size_t>(count > 0 ? count : 0) * kNameSize;
    const auto equal = [&](const char* block, int n) {
        return block != nullptr && n == count && std::memcmp(block, names, bytes) == 0;
    };
    const int bucket = propertyBucket(property);
    std::vector<HeldBlock> dropped;
    const auto isDropped = [&](const char* names) {
        return std::any_of(dropped.begin(), dropped.end(), [&](const HeldBlock& d) { return d.names == names; });
    };
    char* block = nullptr;
    // Looks for a block that already equals the new list and collects the others. Overloads share
    // blocks, so each pointer is noted once; a second entry would lead to a double free in
    // freeHeldBlocks.
    for (PropertyListStruct* p = entry->properties[bucket]; p != nullptr; p = p->next) {
        if (strnicmp(p->name, property, kNameSize) != 0 || p->deviceNames == nullptr) continue;
        if (count > 0 && block == nullptr && equal(p->deviceNames, p->numDeviceNames)) block = p->deviceNames;
        else if (p->deviceNames != block && !isDropped(p->deviceNames))
            dropped.push_back({p->deviceNames, p->numDeviceNames});
    }
    std::vector<HeldBlock>& held = heldBlocks()[entry];
    if (count > 0 && block == nullptr) {
        // A held block with the same content is taken back into use, so a property switching
        // between lists A and B keeps reusing two blocks instead of growing the held list at each
        // change.
        const auto same =
            std::find_if(held.begin(), held.end(), [&](const HeldBlock& b) { return equal(b.names, b.count); });
        if (same != held.end()) {
            block = same->names;
            held.erase(same);
        } else {
            block = static_cast<char*>(std::malloc(bytes));
            // No record has been changed yet, so after a failed allocation the old list stays in
            // force.
            if (block == nullptr) return -1;
            std::memcpy(block, names, bytes);
        }
    }
    int records = 0;
    for (PropertyListStruct* p = entry->properties[bucket]; p != nullptr; p = p->next) {
        if (strnicmp(p->name, property, kNameSize) != 0) continue;
        p->deviceNames = block;
        p->numDeviceNames = block != nullptr ? count : 0;
        ++records;
    }
    held.insert(held.end(), dropped.begin(), dropped.end());
    return records;
}

// Pointer and count are changed together under the lock, so they are also read together under it.
int ownDeviceNameCount(const PropertyListStruct* p)
{
    const std::lock_guard<std::recursive_mutex> lists(deviceListsMutex());
    return p->deviceNames != nullptr && p->numDeviceNames > 0 ? p->numDeviceNames : 0;
}

// Returns a copy, kNameSize bytes per name, so the caller can go through it without holding the
// lock.
std::vector<char> ownDeviceNames(const PropertyListStruct* p)
{
    const std::lock_guard<std::recursive_mutex> lists(deviceListsMutex());
    if (p->deviceNames == nullptr || p->numDeviceNames <= 0) return {};
    return std::vector<char>(p->deviceNames, p->deviceNames + static_cast<size_t>(p->numDeviceNames) * kNameSize);
}

// Releases the module and everything it owns. The entry must already be out of ExportList and no
// longer in use by other threads, as nothing here waits for them. The hook runs first, while the
// entry is still whole.
void freeModule(ExportListEntry* entry)
{
    hooks::moduleFreed(entry);
    freeHeldBlocks(entry);
    for (auto& head : entry->properties) {
        PropertyListStruct* p = head;
        while (p != nullptr) {
            PropertyListStruct* next = p->next;
            for (RedirectionEntry* r = p->redirections; r != nullptr;) {
                RedirectionEntry* rn = r->next;
                std::free(r);
                r = rn;
            }
            // Must come before the block is freed: it clears the pointers of later overloads to
            // the same block, so their own free gets null.
            freePropertyOverloadReferences(p);
            std::free(p->deviceNames);
            std::free(p->saveRestoreBuffer);
            std::free(p->url);
            freeAccessList(p->acl);
            std::free(p);
            p = next;
        }
        head = nullptr;
    }
    hooks::freeModuleAlarms(entry);
    freeDeviceHash(entry);
    if (entry->devices != nullptr) {
        // Runs to the capacity and not to numDevices, so strings in slots beyond the device count
        // are released too.
        for (int i = 0; i < entry->deviceCapacity; ++i) {
            DeviceListEntry& d = entry->devices[i];
            std::free(d.description);
            std::free(d.redirection);
            std::free(d.location);
            if (d.acl != nullptr) freeAccessList(*d.acl);
            std::free(d.acl);
            std::free(d.group);
            if (d.propertyList != nullptr) {
                // Several devices may point to one property list. It is freed at the first device
                // that has it: if devices 2 and 5 share a list, it goes at 2 and is skipped at 5,
                // because the pointer in slot 2 still compares equal.
                bool shared = false;
                for (int j = 0; j < i; ++j) shared = shared || entry->devices[j].propertyList == d.propertyList;
                if (!shared) {
                    std::free(d.propertyList->names);
                    std::free(d.propertyList);
                }
            }
        }
        std::free(entry->devices);
    }
    std::free(entry->deviceNameBlock);
    std::free(entry->regionRules);
    delete entry->bkgTask;
    freeModuleAccess(entry->access);
    // The entry's memory is returned with std::free, which runs no destructor, so the destructor
    // is called by hand first.
    entry->~ExportListEntry();
    std::free(entry);
}

// Returns false only when memory runs out. No hash, an unnamed device or a device already in its
// bucket all count as done, which makes repeated calls harmless. index must lie within the device
// table.
bool hashDevice(ExportListEntry* entry, int index)
{
    const DeviceListEntry& d = entry->devices[index];
    if (entry->deviceHash == nullptr || d.name[0] == 0) return true;
    DeviceHashNode*& head = entry->deviceHash[deviceBucket(d.name)];
    for (DeviceHashNode* n = head; n != nullptr; n = n->next)
        if (n->index == index) return true;
    auto* node = static_cast<DeviceHashNode*>(std::malloc(sizeof(DeviceHashNode)));
    if (node == nullptr) return false;
    node->index = index;
    // New nodes go to the front, so of two devices with the same name the one hashed last is found
    // first.
    node->next = head;
    head = node;
    return true;
}

void resetModel()
{
    // The list is detached before anything is freed, so a lookup that starts afterwards finds no
    // modules.
    ExportListEntry* e = ExportList.exchange(nullptr);
    while (e != nullptr) {
        ExportListEntry* next = e->next;
        freeModule(e);
        e = next;
    }
    gEqmListSize = 0;
    std::strcpy(gDeviceContext, "DEFAULT");
    gDeviceSubSystem[0] = 0;
    gFecNameRegistered = 0;
    // The cache may still point to a module and record just freed, so it has to be emptied with
    // them.
    gLookupCache = LookupCache{};
}

} // namespace detail

// The low byte is the hash bucket and the number sits above it: bucket 5 with number 3 gives 5 +
// 768 = 773. lookupPropertyId takes 773 & 0xff = 5 to find the chain again. Bits of number outside
// kMaxPropertyNumber are dropped.
int makePropertyId(const char* name, int number)
{
    return propertyBucket(name) + 256 * (number & kMaxPropertyNumber);
}

ExportListEntry* getExportListItem(const char* module)
{
    const char* name = detail::moduleOrDefault(module);
    for (ExportListEntry* e = ExportList.load(std::memory_order_acquire); e != nullptr; e = e->next)
        if (detail::sameModule(e->localName, name)) return e;
    return nullptr;
}

ExportListEntry* GetExportListItem(const char* module) { return getExportListItem(module); }

ExportListEntry* getExportListItemFromId(int index)
{
    for (ExportListEntry* e = ExportList.load(std::memory_order_acquire); e != nullptr; e = e->next)
        if (e->moduleIndex == index) return e;
    return nullptr;
}

int GetNumberEquipmentModules()
{
    int n = 0;
    for (ExportListEntry* e = ExportList.load(std::memory_order_acquire); e != nullptr; e = e->next) ++n;
    return n;
}

// count is the room in entries on entry and the number written on return; buffer needs 8 bytes per
// entry. With three modules and *count 2, two names are written and *count stays 2, so a full
// buffer may mean there are more.
int GetEquipmentModuleList(char* buffer, int* count)
{
    if (buffer == nullptr || count == nullptr) return cc::parameter_error;
    int n = 0;
    for (ExportListEntry* e = ExportList.load(std::memory_order_acquire); e != nullptr && n < *count; e = e->next) {
        std::memset(buffer + 8 * n, 0, 8);
        fillField(buffer + 8 * n, 6, e->localName);
        ++n;
    }
    *count = n;
    return 0;
}

// Returns a pointer into the module's entry, so it is valid only as long as the module.
const char* GetLocalName(const char* exportName)
{
    if (exportName == nullptr || exportName[0] == 0) return nullptr;
    for (ExportListEntry* e = ExportList.load(std::memory_order_acquire); e != nullptr; e = e->next)
        if (strnicmp(e->exportName, exportName, 32) == 0) return e->localName;
    return nullptr;
}

// A cache hit skips the chain, so a change that makes another record the first match needs this
// call to take effect. Removal alone does not, since a hit tests the removed mark.
void clearPropertyLookupCache()
{
    if (WaitForMutex(hMfMutex, -1) != 0) return;
    gLookupCache = LookupCache{};
    ReleaseSystemMutex(hMfMutex);
}

// The record belongs to the module, or for a module with a query function to the calling thread's
// scratch record, which the next query overwrites. flags select among hashed overloads only;
// queried modules ignore them.
PropertyListStruct* GetPropertyListStructEx(const char* module, const char* property, const char* device, int flags)
{
    ExportListEntry* entry = getExportListItem(module);
    if (entry == nullptr || property == nullptr) return nullptr;
    if (device == nullptr) device = "*";
    const bool queried = entry->queryFunction != nullptr || entry->legacyQueryFunction != nullptr;
    if (queried) {
        // A query needs a real device, and a null device has become "*" above. Helpers that pass
        // no device, such as GetPrpId or isChannelArray, therefore treat every property of a
        // queried module as unknown.
        if (std::strcmp(device, "*") == 0) return nullptr;
        return queryProperty(entry, property, device);
    }
    if (WaitForMutex(hMfMutex, -1) != 0) return nullptr;
    LookupCache& c = gLookupCache;
    PropertyListStruct* found;
    // A miss is stored with a null record and so is searched again next time. flags must be equal
    // because they can select a different overload of the same name.
    if (c.record != nullptr && c.module == entry && c.flags == flags && !c.record->removed &&
        sameName64(c.property, property) && sameName64(c.device, device)) {
        found = c.record;
    } else {
        found = firstInChain(entry, property, flags);
        c.module = entry;
        // A name of full width leaves no terminator here, which is fine because the comparison
        // above is bounded by kNameSize.
        std::strncpy(c.property, property, kNameSize);
        std::strncpy(c.device, device, kNameSize);
        c.flags = flags;
        c.record = found;
    }
    ReleaseSystemMutex(hMfMutex);
    return found;
}

PropertyListStruct* GetPropertyListStruct(const char* module, const char* property, const char* device)
{
    return GetPropertyListStructEx(module, property, device, 0);
}

// The copy is shallow: its pointers, such as the device names and redirections, still belong to
// the module's record and must not be freed through it.
int GetRegisteredPropertyListStruct(const char* module, const char* property, PropertyListStruct* destination)
{
    if (destination == nullptr) return cc::parameter_error;
    PropertyListStruct* p = GetPropertyListStruct(module, property, nullptr);
    if (p == nullptr) return cc::not_registered;
    std::memcpy(destination, p, sizeof *p);
    return 0;
}

int RegisteredPropertyIsWritable(const char* module, const char* property)
{
    // Flag 2 searches all live overloads, so a property whose first record is read-only still
    // counts as writable when a later one accepts data.
    return GetPropertyListStructEx(module, property, nullptr, 2) != nullptr ? 1 : 0;
}

int GetPrpId(const char* module, const char* property)
{
    PropertyListStruct* p = GetPropertyListStruct(module, property, nullptr);
    return p != nullptr ? p->id : -1;
}

int GetPropertyId(const char* module, const char* property)
{
    const int id = GetPrpId(module, property);
    return propertyNumberOfId(id);
}

// Removed records are returned as well, so the caller has to look at the removed mark. The range
// test keeps the low byte of a foreign id inside the bucket array.
PropertyListStruct* lookupPropertyId(ExportListEntry* entry, int id)
{
    if (entry == nullptr || (id & 0xff) >= kPropertyBuckets) return nullptr;
    for (PropertyListStruct* p = entry->properties[id & 0xff]; p != nullptr; p = p->next)
        if (p->id == id) return p;
    return nullptr;
}

// Counts live writable records of the name and needs at least two: one for reading plus one for
// writing is not an overloaded write.
int isOverloadedWriteProperty(ExportListEntry* entry, const PropertyListStruct* record)
{
    if (entry == nullptr || record == nullptr || record->removed) return 0;
    int n = 0;
    const int bucket = propertyBucket(record->name);
    for (PropertyListStruct* p = entry->properties[bucket]; p != nullptr; p = p->next)
        if (!p->removed && sameName64(p->name, record->name) && (p->access & ACC_WRITE)) ++n;
    return n > 1 ? 1 : 0;
}

int isSpectrumArray(const char* module, const char* property)
{
    PropertyListStruct* p = GetPropertyListStruct(module, property, nullptr);
    return p != nullptr && (p->arrayType & AT_SPECTRUM) && p->sizeOut > 1 ? 1 : 0;
}

int isChannelArray(const char* module, const char* property)
{
    PropertyListStruct* p = GetPropertyListStruct(module, property, nullptr);
    return p != nullptr && (p->arrayType & AT_CHANNEL) ? 1 : 0;
}

int hasPropertyDeviceList(const char* module, const char* property)
{
    PropertyListStruct* p = GetPropertyListStruct(module, property, nullptr);
    return p != nullptr && detail::ownDeviceNameCount(p) > 0 ? 1 : 0;
}

int callEqmInSeparateThread(const char* module, const char* property, int access)
{
    // Either bit of 0x30 in access settles the answer as 0, whatever the property asks for.
    if (access & 0x30) return 0;
    PropertyListStruct* p = GetPropertyListStruct(module, property, nullptr);
    return p != nullptr ? p->separateThread : 0;
}

// Unlike firstInChain this returns removed records too, which lets lookupPropertyName recognise a
// name that was once registered.
PropertyListStruct* firstPropertyRecord(ExportListEntry* entry, const char* property)
{
    if (entry == nullptr || property == nullptr) return nullptr;
    const int bucket = propertyBucket(property);
    for (PropertyListStruct* p = entry->properties[bucket]; p != nullptr; p = p->next)
        if (sameName64(p->name, property)) return p;
    return nullptr;
}

void* GetPropertyBuffer(const char* module, const char* property)
{
    const PropertyListStruct* p = firstPropertyRecord(getExportListItem(module), property);
    return p != nullptr ? p->propertyBuffer : nullptr;
}

namespace {
std::atomic<DeviceListAcquirer> gAcquireDeviceList{nullptr};

// The property's own device names, fetched from its ".NAM" property when the
// module gives lists that way and this one is missing (not yet fetched, or
// reset).
PropertyListStruct* propertyWithDeviceList(ExportListEntry* entry, const char* module, const char* property)
{
    PropertyListStruct* p = GetPropertyListStruct(module, property, nullptr);
    if (p == nullptr || !entry->hasDeviceListsFromProperties) return p;
    if (detail::ownDeviceNameCount(p) > 0) return p;
    const DeviceListAcquirer acquire = gAcquireDeviceList.load(std::memory_order_acquire);
    PropertyListStruct* acquired = acquire != nullptr ? acquire(module, property) : nullptr;
    // A failed fetch still returns the property's own record, so callers see a property without a
    // list and not an unknown property.
    return acquired != nullptr ? acquired : p;
}
} // namespace

void installDeviceListAcquirer(DeviceListAcquirer acquire) { gAcquireDeviceList.store(acquire, std::memory_order_release); }

namespace {
// fetchList: a missing device list of the property is fetched from the module.
int deviceNumber(const char* module, const char* device, const char* property, int bound, bool fetchList)
{
    // Failures come back as negated completion codes, so any result below 0 is an error and any
    // other is an index.
    ExportListEntry* entry = getExportListItem(module);
    if (entry == nullptr) return -cc::nonexistent_element;
    if (device == nullptr || device[0] == 0) return -cc::parameter_error;
    if (property != nullptr) {
        const PropertyListStruct* p = fetchList ? propertyWithDeviceList(entry, module, property)
                                                : GetPropertyListStruct(module, property, nullptr);
        if (p != nullptr) {
            // Held over the whole scan, since setPropertyDeviceNames may exchange the block. The
            // index returned here is the position in the property's list, which need not be the
            // device's position in the module table.
            const std::lock_guard<std::recursive_mutex> lists(detail::deviceListsMutex());
            if (p->deviceNames != nullptr)
                for (int i = 0; i < p->numDeviceNames; ++i)
                    if (sameName64(p->deviceNames + i * kNameSize, device)) return i;
        }
    }
    if (device[0] == '#') {
        char* end = nullptr;
        const long n = std::strtol(device + 1, &end, 10);
        // A negative bound stands for the module's device count and 0 for no upper limit. With 5
        // devices "#7" gives 7 under bound 0 but illegal_device under bound -1; a '#' without
        // digits is refused too.
        if (bound < 0) bound = entry->numDevices;
        if (end != device + 1 && n >= 0 && n <= 0x7fffffff && (bound == 0 || n < bound)) return static_cast<int>(n);
        return -cc::illegal_device;
    }
    // Comes after the '#n' form, which therefore works for modules without a device table.
    if (entry->devices == nullptr) return -cc::not_registered;
    const int i = detail::deviceIndexByName(entry, device);
    return i >= 0 ? i : -cc::device_not_connected;
}
} // namespace

// May call into the module to fetch a missing list. Without a property, only the '#n' form and the
// device table are tried.
int GetValidDeviceNumber(const char* module, const char* device, const char* property, int bound)
{
    return deviceNumber(module, device, property, bound, true);
}

// Bound 0 leaves '#n' unlimited, so the result must be checked against the table before it is used
// as an index, as getDeviceRef does.
int GetDeviceNumber(const char* module, const char* device) { return GetValidDeviceNumber(module, device, nullptr, 0); }

int GetDeviceNumberEx(const char* module, const char* device, const char* property)
{
    return GetValidDeviceNumber(module, device, property, 0);
}

// Resolves the wanted device once, so that matches can be called for many records. The strings are
// copied and need not outlive the call. An empty or null device leaves the name empty, which
// matches everything.
DeviceMatch::DeviceMatch(const char* module, const char* property, const char* device)
    : module_(module != nullptr ? module : ""), property_(property != nullptr ? property : "")
{
    if (device == nullptr || device[0] == 0) return;
    std::memcpy(name_, device, strnlen(device, kNameSize));
    number_ = GetDeviceNumberEx(module_.c_str(), name_, property != nullptr ? property_.c_str() : nullptr);
}

// Compares by name first and by number second, so "#3" also matches the device whose name resolves
// to 3. If the wanted name could not be resolved, only equal names match.
bool DeviceMatch::matches(const char* device) const
{
    if (name_[0] == 0) return true;
    if (device == nullptr) return false;
    if (sameName64(name_, device)) return true;
    if (number_ < 0) return false;
    // Record fields are not always terminated at full width.
    char other[kNameSize + 1] = {};
    std::memcpy(other, device, strnlen(device, kNameSize));
    // The list the constructor fetched serves here; a list reset since is
    // not fetched again under the caller's lock.
    const char* property = property_.empty() ? nullptr : property_.c_str();
    return deviceNumber(module_.c_str(), other, property, 0, false) == number_;
}

DeviceListEntry* getDeviceRef(const char* module, const char* device, int* code)
{
    int rc = 0;
    DeviceListEntry* d = nullptr;
    ExportListEntry* entry = getExportListItem(module);
    if (entry == nullptr) {
        rc = cc::nonexistent_element;
    } else if (device == nullptr || device[0] == 0) {
        rc = cc::parameter_error;
    } else if (entry->devices == nullptr) {
        rc = cc::not_initialized;
    } else {
        const int n = GetValidDeviceNumber(module, device, nullptr, 0);
        // "#n" is not limited by the lookup, so n may lie outside the table even though it is not
        // negative.
        if (n < 0 || n >= entry->numDevices || n >= entry->deviceCapacity) rc = cc::device_not_connected;
        else d = &entry->devices[n];
    }
    if (code != nullptr) *code = rc;
    return d;
}

// An unknown property, or one without a list of its own, falls through to the first device of the
// module's table.
const char* getFirstDevice(const char* module, const char* property)
{
    ExportListEntry* entry = getExportListItem(module);
    if (entry == nullptr) return nullptr;
    if (property != nullptr) {
        const PropertyListStruct* p = propertyWithDeviceList(entry, module, property);
        // The block outlives a reset or a new list: it is kept with the module.
        const std::lock_guard<std::recursive_mutex> lists(detail::deviceListsMutex());
        if (p != nullptr && p->deviceNames != nullptr && p->numDeviceNames > 0) return p->deviceNames;
    }
    if (entry->devices == nullptr) return nullptr;
    return entry->devices[0].name;
}

int GetNumberRegisteredDevices(const char* module)
{
    ExportListEntry* entry = getExportListItem(module);
    if (entry == nullptr) return -cc::parameter_error;
    // Reserved slots are taken off the count: 10 devices with 2 reserved give 8. The result is
    // thus no upper limit for device indexes.
    int n = entry->numDevices;
    if (entry->devices != nullptr)
        for (int i = 0; i < entry->numDevices && i < entry->deviceCapacity; ++i)
            if (entry->devices[i].reserved) --n;
    return n;
}

int GetSizeDeviceCapacity(const char* module)
{
    ExportListEntry* entry = getExportListItem(module);
    return entry != nullptr ? entry->deviceCapacity : -cc::parameter_error;
}

// out64 must hold kNameSize bytes; a shorter name is padded with zeros and a full one gets no
// terminator. Numbers up to the capacity are accepted, so the slot may be an unused one.
int getDeviceName(ExportListEntry* entry, int number, char* out64)
{
    if (entry == nullptr || out64 == nullptr) return cc::parameter_error;
    if (number < 0 || number >= entry->deviceCapacity || entry->devices == nullptr) return cc::illegal_device;
    std::strncpy(out64, entry->devices[number].name, kNameSize);
    return 0;
}

int hasDevicePropertyList(const char* module, const char* device)
{
    ExportListEntry* entry = getExportListItem(module);
    if (entry == nullptr || entry->devices == nullptr) return 0;
    // Without a device the question is about the module as a whole.
    if (device == nullptr) return entry->hasDevicePropertyLists;
    const int n = GetValidDeviceNumber(module, device, nullptr, 0);
    if (n < 0 || n >= entry->numDevices || n >= entry->deviceCapacity) return 0;
    return entry->devices[n].propertyList != nullptr ? 1 : 0;
}

// Finds a name in any array of equal rows: with stride 100 and nameOffset 4, row 2 has its name at
// byte 204. With a hash only the rows in the name's bucket are compared and a miss is final, so
// the hash must cover the table and use the same ElfHash and bucket count.
int getTableIndex(const char* name, TableHashNode* const* hash, int buckets, const void* table, int rows,
                  int nameOffset, int stride)
{
    if (name == nullptr || table == nullptr) return -1;
    const auto* base = static_cast<const char*>(table);
    // Row numbers from the hash are checked against rows before memory is read, so a node beyond
    // the table is passed over.
    auto matches = [&](int row) {
        return row >= 0 && row < rows && sameName64(base + static_cast<size_t>(row) * stride + nameOffset, name);
    };
    if (hash != nullptr && buckets > 0) {
        for (const TableHashNode* n = hash[ElfHash(name, kNameSize) % static_cast<uint32_t>(buckets)]; n != nullptr; n = n->next)
            if (matches(n->row)) return n->row;
        return -1;
    }
    for (int row = 0; row < rows; ++row)
        if (matches(row)) return row;
    return -1;
}

namespace {
// An entry that names no device applies to every request, even one without a device.
bool redirectionApplies(const RedirectionEntry* r, const char* device)
{
    return r->anyDevice || r->device[0] == 0 || (device != nullptr && sameName64(r->device, device));
}
} // namespace

// The first entry that applies wins, so a general entry ahead of one for a single device hides it.
const RedirectionEntry* propertyRedirection(const PropertyListStruct* record, const char* device)
{
    if (record == nullptr || record->removed) return nullptr;
    for (const RedirectionEntry* r = record->redirections; r != nullptr; r = r->next)
        if (redirectionApplies(r, device)) return r;
    return nullptr;
}

// target needs 192 bytes: context at 0, server at 32, device at 64 and property at 128. The fields
// are copied at full width, so a full one has no terminator.
void writeRedirectionTarget(const RedirectionEntry* r, const char* device, char* target)
{
    std::memcpy(target, r->context, 32);
    std::memcpy(target + 32, r->server, 32);
    // The caller's device name need not fill 64 bytes.
    std::memset(target + 64, 0, 64);
    // A device named in the entry replaces the caller's; otherwise the caller's is passed on, and
    // with neither the field stays zero.
    if (r->device[0] != 0) std::memcpy(target + 64, r->device, 64);
    else if (device != nullptr) std::strncpy(target + 64, device, 64);
    std::memcpy(target + 128, r->property, 64);
}

// More than a test: when it returns 1 the target is in the module's call area, and when it returns
// 0 the call area is untouched.
int isPropertyRedirected(ExportListEntry* entry, const PropertyListStruct* record, const char* device)
{
    if (entry == nullptr) return 0;
    const RedirectionEntry* r = propertyRedirection(record, device);
    if (r == nullptr) return 0;
    writeRedirectionTarget(r, device, entry->callArea);
    return 1;
}

const char* deviceRedirection(ExportListEntry* entry, const char* device)
{
    if (entry == nullptr || device == nullptr || entry->devices == nullptr) return nullptr;
    // The device is looked up through the module's local name, so the entry must already be linked
    // into ExportList.
    const int n = GetValidDeviceNumber(entry->localName, device, nullptr, 0);
    if (n < 0 || n >= entry->deviceCapacity) return nullptr;
    const char* r = entry->devices[n].redirection;
    // Byte 32 begins the server field; without a server the entry counts as no redirection.
    return r != nullptr && r[32] != 0 ? r : nullptr;
}

// Decides who answers a property: 0 means the module itself with *record set, server_redirection
// means the target is in the call area, and the two tag codes mean a member of a bitfield or
// structure. *record is also set for a removed property, along with not_registered.
int lookupPropertyName(ExportListEntry* entry, const char* property, const char* device, PropertyListStruct** record)
{
    if (record != nullptr) *record = nullptr;
    if (entry == nullptr || property == nullptr) return cc::parameter_error;
    // These two names get the same answer as a meta-property below, before any redirection is
    // considered.
    if (stricmp(property, "DEVICES") == 0 || stricmp(property, "NDEVICES") == 0) return cc::command_not_accepted;
    // A device redirection comes before the property lookup, so the property need not be
    // registered here and *record stays null.
    if (const char* r = deviceRedirection(entry, device)) {
        // Only 128 bytes follow, which end before the property field at 128, so clearing keeps an
        // earlier property name from staying there.
        std::memset(entry->callArea, 0, sizeof entry->callArea);
        std::memcpy(entry->callArea, r, 128);
        return cc::server_redirection;
    }
    PropertyListStruct* p = GetPropertyListStruct(entry->localName, property, device);
    // The lookup passes over removed records: a name whose records are all
    // removed is told apart from one never registered.
    const bool queried = entry->queryFunction != nullptr || entry->legacyQueryFunction != nullptr;
    if (p == nullptr && !queried) p = firstPropertyRecord(entry, property);
    if (p != nullptr) {
        if (record != nullptr) *record = p;
        if (p->removed) return cc::not_registered;
        return isPropertyRedirected(entry, p, device) ? cc::server_redirection : 0;
    }
    // "P.SUFFIX": a meta-property is the stock services' to answer; a
    // member of P's bitfield or a field of P's structure is answered by P,
    // which the caller links to instead (its tag in the call area).
    const char* dot = std::strrchr(property, '.');
    // The last dot separates the member: "A.B.C" is taken as member "C" of property "A.B".
    if (dot == nullptr) return cc::illegal_property;
    if (hooks::isMetaProperty(property)) return cc::command_not_accepted;
    char base[kNameSize + 1] = {};
    std::memcpy(base, property, static_cast<size_t>(std::min<ptrdiff_t>(dot - property, kNameSize)));
    const char* member = dot + 1;
    PropertyListStruct* owner = GetPropertyListStruct(entry->localName, base, device);
    if (owner != nullptr && !owner->removed) {
        if (isPropertyRedirected(entry, owner, device)) {
            if (record != nullptr) *record = owner;
            return cc::server_redirection;
        }
        // The bitfield is asked first, so a name found in both is reported as a bitfield member.
        const int code = hasBitfieldMember(owner->tagOut, member) ? kHasBitfieldTag
                         : hasStructField(owner->tagOut, member) ? kHasStructureTag
                                                                 : 0;
        // A registered owner settles the matter: a stock property of the same name is not searched
        // for the member.
        if (code == 0) return cc::illegal_property;
        tagToCallArea(entry, owner->tagOut);
        if (record != nullptr) *record = owner;
        return code;
    }
    // A stock property has a row per structure it answers in, after its first.
    const int first = stock::getStockPropertyIndex(base);
    // Walks neighbouring rows while the name stays the same, so the rows of one stock property
    // must be adjacent. A negative first index skips the loop. *record stays null on this path,
    // since no registered property is involved.
    for (int row = first; row >= 0 && row < stock::gNrStockProperties &&
                          strnicmp(stock::gStockProperty[row].name, base, kNameSize) == 0;
         ++row) {
        if (!hasStructField(stock::gStockProperty[row].tag, member)) continue;
        tagToCallArea(entry, stock::gStockProperty[row].tag);
        return kHasStructureTag;
    }
    return cc::illegal_property;
}

// Does nothing up to the threshold, where a scan serves. It can be called again after devices were
// added, because hashDevice skips those already present.
void makeEqpDevicesHashTable(ExportListEntry* entry)
{
    if (entry == nullptr || entry->numDevices <= kDeviceHashThreshold || entry->devices == nullptr) return;
    if (entry->deviceHash == nullptr) {
        entry->deviceHash = static_cast<DeviceHashNode**>(std::calloc(kDeviceBuckets, sizeof(DeviceHashNode*)));
        // Without the bucket array deviceIndexByName keeps scanning the table, so lookups still
        // work.
        if (entry->deviceHash == nullptr) return;
    }
    for (int i = 0; i < entry->numDevices && i < entry->deviceCapacity; ++i) {
        // Reserved slots are left out, so they are not found by name through the hash.
        if (entry->devices[i].reserved) continue;
        if (!detail::hashDevice(entry, i)) {
            feclogEx(2, "makeEqpDevicesHashTable: %.32s\n", cc2str(cc::out_of_server_memory));
            return;
        }
    }
}

void freeDeviceHash(ExportListEntry* entry)
{
    if (entry->deviceHash == nullptr) return;
    for (int b = 0; b < kDeviceBuckets; ++b)
        for (DeviceHashNode* n = entry->deviceHash[b]; n != nullptr;) {
            DeviceHashNode* next = n->next;
            std::free(n);
            n = next;
        }
    std::free(entry->deviceHash);
    // With the pointer cleared, name lookups go back to the scan, a second call does nothing and
    // makeEqpDevicesHashTable can build the hash anew.
    entry->deviceHash = nullptr;
}

} // namespace kosp::server
