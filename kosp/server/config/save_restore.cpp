/*
 * Keeps the values of marked properties across restarts of the server. A property that qualifies
 * gets a buffer, which addSrPrp fills from the settings file, and an entry in a list;
 * applyStoredPrpValues later writes the values into the module, or reads the module's own values
 * into the buffer when the file gave none. Values written afterwards go through writeSrValues into
 * the same buffer and on to the file. The list and the buffer contents share one lock, and a
 * property without a buffer is passed over by the restoring and saving calls.
 */
#include "kosp/server/config/save_restore.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "kosp/runtime/completion_codes.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/struct_registry.h"
#include "kosp/runtime/value_text.h"
#include "kosp/runtime/value_utils.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/model/model.h"
#include "kosp/server/settings_files/settings_files.h"

namespace kosp::server {

// Newest entry first. The list owns its entries but only points to modules and properties, so
// dropModule must take entries out when their module is freed. Deleting an entry does not free the
// property's buffer.
SrListEntry* gSrLst = nullptr;

namespace {

// Guards the list and the buffers' contents. Recursive: a module may ask
// for its values again from inside a restore call.
std::recursive_mutex gSrMutex;

constexpr int kSrRead = ACC_READ | 0x4000;
constexpr int kSrWrite = ACC_WRITE | 0x4000;
// The ending zero is included, so 255 characters of a text survive.
constexpr int kStringText = 256;   // characters kept per STRING element

// Folds any format number into 512 to 767, negative ones too: 300 gives 556 and -1 gives 767. The
// inner + 256 is needed because % keeps the sign of a negative number.
int base(int format) { return 512 + (format % 256 + 256) % 256; }

bool isTextList(int format) { return base(format) == FMT_STRING || base(format) == FMT_KEYVALUE; }

bool hasHeaderBody(int format)
{
    const int f = base(format);
    return f == FMT_SPECTRUM || f == FMT_IMAGE || f == FMT_GSPECTRUM;
}

// Tag fields are 16 bytes and may fill them without an ending zero; this copy adds one for calls
// that take a C string.
struct Tag {
    char s[17];
    explicit Tag(const char* field)
    {
        std::memcpy(s, field, 16);
        s[16] = 0;
    }
};

// One free is enough for STRING buffers too, as table and texts are a single block. The pointer
// must be cleared, since isAllowedSaveRestoreProperty takes a buffer that is present as proof that
// the property qualifies.
void freeBuffer(PropertyListStruct* p)
{
    std::free(p->saveRestoreBuffer);
    p->saveRestoreBuffer = nullptr;
    p->saveRestoreCount = 0;
}

// The buffer's number of elements in the output format (bytes for
// STRUCT), or 0 with the reason.
int bufferElements(ExportListEntry* e, PropertyListStruct* p, const char** reason)
{
    const int own = detail::ownDeviceNameCount(p);
    // The property's own device names take precedence over the module's device count, and at least
    // one device is assumed.
    const int devices = std::max(own > 0 ? own : static_cast<int>(e->numDevices), 1);
    const int in = static_cast<int>(p->sizeIn), out = static_cast<int>(p->sizeOut);
    const bool channel = (p->arrayType & AT_CHANNEL) != 0;
    const int f = base(p->formatOut);
    if (f == FMT_CHAR) return out * devices;
    // Counted in bytes: a single structure of 24 bytes with 10 devices gives 240. restoreCount has
    // to divide by the structure size again.
    if (f == FMT_STRUCT) return (out == 1 ? devices : out) * GetStructSize(Tag(p->tagOut).s);
    if (in == 1 && out == 1) return devices;
    if (in == 1) {
        if (channel) return out;
        *reason = "array is not declared as multi-channel";
        return 0;
    }
    // The elements of a channel array are the devices themselves, so the size is not multiplied by
    // the device count.
    if (channel) return out;
    if (isAllowedSaveRestoreTraceArray(f)) return out * devices;
    const int header = GetFormatHeaderSize(f), element = GetFormatSize(f);
    // The header is counted in elements: a header of 64 bytes with elements of 4 bytes adds 16, so
    // 1000 values for 2 devices give 2032.
    if (header > 0 && element > 0) return (out + header / element) * devices;
    *reason = "non-channel array of data type not allowed!";
    return 0;
}

// A buffer of n elements; a STRING buffer is a table of n pointers followed
// by the n texts they point to, owned by the buffer.
void* allocateBuffer(int format, int n)
{
    // With 8-byte pointers and n = 3 the block is 24 + 768 bytes, and text i starts at 24 + 256 *
    // i. calloc leaves each text empty.
    if (isTextList(format)) {
        const size_t table = static_cast<size_t>(n) * sizeof(char*);
        auto* block = static_cast<char*>(std::calloc(1, table + static_cast<size_t>(n) * kStringText));
        if (block == nullptr) return nullptr;
        for (int i = 0; i < n; ++i) {
            char* text = block + table + static_cast<size_t>(i) * kStringText;
            std::memcpy(block + static_cast<size_t>(i) * sizeof(char*), &text, sizeof text);
        }
        return block;
    }
    return std::calloc(static_cast<size_t>(n), static_cast<size_t>(std::max(GetFormatSize(format), 1)));
}

// The record of the name with write access besides this one, if any.
bool overloadedWrite(ExportListEntry* e, PropertyListStruct* p)
{
    const int bucket = propertyBucket(p->name);
    int writers = 0;
    for (PropertyListStruct* q = e->properties[bucket]; q != nullptr; q = q->next)
        if (!q->removed && strnicmp(q->name, p->name, kNameSize) == 0 && (q->access & ACC_WRITE)) ++writers;
    if (writers < 2) return false;
    for (PropertyListStruct* q = e->properties[bucket]; q != nullptr; q = q->next)
        if (strnicmp(q->name, p->name, kNameSize) == 0) freeBuffer(q);
    return true;
}

// One call into the module for a device's element, made as a local
// contract of the caller "INITIALIZATION": a read into the element or a
// write from it (stamped with the settings file's time).
int callModule(ExportListEntry* e, PropertyListStruct* p, const char* device, void* element, bool write,
               double stamp)
{
    LocalCall c(e, p, device, p->name, "INITIALIZATION", write ? ACC_WRITE : ACC_READ);

    // A module reading a STRING may point the element at its own text:
    // the buffer keeps a copy in its own storage instead.
    char* owned = nullptr;
    if (isTextList(p->formatIn)) std::memcpy(&owned, element, sizeof owned);
    // The module gets the address of this local pointer, so the buffer's table keeps pointing at
    // its own texts whatever the module assigns.
    char* pointer = owned;

    DTYPE value{};
    value.elementCount = static_cast<int32_t>(std::max<uint32_t>(p->sizeIn, 1));
    value.format = p->formatIn;
    std::memcpy(value.tag, p->tagIn, sizeof value.tag);
    value.data = isTextList(p->formatIn) ? static_cast<void*>(&pointer) : element;
    value.timeStamp = stamp;
    DTYPE none{};
    none.format = static_cast<int16_t>(kNullFormat);
    // The value goes in the input place for a write and in the output place for a read; the other
    // side is the empty value.
    const int code = write ? callEqm(&c.contract, device, p->name, &none, &value, kSrWrite)
                           : callEqm(&c.contract, device, p->name, &value, &none, kSrRead);
    if (owned != nullptr && pointer != owned && pointer != nullptr) {
        const size_t n = strnlen(pointer, kStringText - 1);
        // memmove, because the module may have pointed into the buffer's own text, where source
        // and target overlap.
        std::memmove(owned, pointer, n);
        owned[n] = 0;
    }
    return code;
}

// Elements (devices, or blocks) a restore applies.
int restoreCount(const PropertyListStruct* p)
{
    const int count = static_cast<int>(p->saveRestoreCount);
    int n;
    if (p->sizeIn < 2) {
        if (const int own = detail::ownDeviceNameCount(p); own > 0) return own;
        n = count;
    } else if (p->arrayType & AT_CHANNEL) {
        n = 1;
    } else if (isAllowedSaveRestoreTraceArray(p->formatOut)) {
        n = count / std::max<int>(static_cast<int>(p->sizeOut), 1);
    } else if (hasHeaderBody(p->formatOut)) {
        // One value with its header per device: each is restored.
        const int element = std::max(GetFormatSize(p->formatOut), 1);
        n = count / std::max<int>(static_cast<int>(p->sizeOut) + GetFormatHeaderSize(p->formatOut) / element, 1);
    } else {
        n = 1;
    }
    // A STRUCT buffer counts bytes, not structures (the property's own
    // device names, taken above, are a count of devices already).
    if (base(p->formatOut) == FMT_STRUCT) n = std::max(n / std::max(GetStructSize(Tag(p->tagIn).s), 1), 1);
    return n;
}

// The written input into the device's place in the buffer: 0 or a code.
int storeWritten(ExportListEntry* e, PropertyListStruct* p, const char* device, const DTYPE* in)
{
    const int index = GetDeviceNumberEx(e->localName, device, p->name);
    if (index < 0) return cc::illegal_device;
    auto* slot = static_cast<char*>(getDataPtrAtIndex(p, nullptr, 0, index));
    const int f = base(p->formatOut);
    const int given = std::max(in->elementCount, 0);
    if (f == FMT_STRUCT) {
        if (base(in->format) != FMT_STRUCT) return cc::illegal_format;
        // The number of bytes copied comes from the registered tag, so an input with another tag
        // must be turned away before the copy.
        if (std::strncmp(in->tag, p->tagIn, 16) != 0) return cc::invalid_structure_tag;
        const int size = GetStructSize(Tag(p->tagIn).s);
        if (size <= 0) return cc::invalid_structure_size;
        if (slot == nullptr || in->data == nullptr) return cc::illegal_device;
        std::memcpy(slot, in->data, static_cast<size_t>(size));
        return 0;
    }
    if (slot == nullptr) return cc::illegal_device;
    if (f == FMT_CHAR) {
        char text[256] = {};
        if (base(in->format) == FMT_CHAR)
            std::memcpy(text, in->data, strnlen(static_cast<const char*>(in->data), std::min(given, 255)));
        else if (given > 0)
            dataValueToString(text, in->data, 0, in->format, Tag(in->tag).s, 256, 0);
        // Cleared first, so a shorter text leaves no tail: "OFF" over "RUNNING" must not read
        // "OFFNING". A text that fills the whole slot has no ending zero.
        std::memset(slot, 0, p->sizeOut);
        std::memcpy(slot, text, strnlen(text, p->sizeOut));
        return 0;
    }
    if (hasHeaderBody(f)) {
        if (base(in->format) != f) return cc::illegal_format;
        const int n = std::min(given, static_cast<int>(p->sizeOut));
        // The header stands in front of the values, so its bytes are added to those of the values
        // and both move in one copy.
        std::memcpy(slot, in->data, static_cast<size_t>(n) * GetFormatSize(f) + GetFormatHeaderSize(f));
        return 0;
    }
    // Elements from the device's place: a channel array's values run on
    // over the following channels, a trace array's fill its block.
    const int total = static_cast<int>(p->saveRestoreCount);
    // One value unless the property is an array. In a channel array with 8 elements, 10 values
    // given at index 2 are cut to the 6 that remain.
    int n = 1;
    if (p->arrayType & AT_CHANNEL) n = std::min(given, total - index);
    else if (p->sizeIn >= 2 && isAllowedSaveRestoreTraceArray(f)) n = std::min(given, static_cast<int>(p->sizeIn));
    n = std::min(n, given);
    if (n <= 0) return 0;
    if (isTextList(f)) {
        // Copies into the buffer's own texts: the input is freed with its
        // contract.
        for (int k = 0; k < n; ++k) {
            char* target = nullptr;
            // The table entry tells where the buffer's own text is. The text is copied there and
            // the entry itself stays as it is.
            std::memcpy(&target, slot + static_cast<size_t>(k) * sizeof(char*), sizeof target);
            char text[256] = {};
            if (isTextList(in->format)) {
                const char* source = nullptr;
                std::memcpy(&source, static_cast<const char*>(in->data) + static_cast<size_t>(k) * sizeof(char*),
                            sizeof source);
                if (source != nullptr) std::memcpy(text, source, strnlen(source, kStringText - 1));
            } else {
                dataValueToString(text, in->data, k, in->format, Tag(in->tag).s, 256, 0);
            }
            std::memcpy(target, text, std::strlen(text) + 1);
        }
        return 0;
    }
    if (base(in->format) == f) {
        std::memcpy(slot, in->data, static_cast<size_t>(n) * GetFormatSize(f));
        return 0;
    }
    // Only plain values with a format other than the buffer's get here, and they are converted
    // element by element.
    return reformat(slot, f, in->data, in->format, n);
}

// The caller must hold gSrMutex; the list can change otherwise. Null means the property was never
// listed or has been dropped.
SrListEntry* findEntry(ExportListEntry* e, PropertyListStruct* p)
{
    for (SrListEntry* s = gSrLst; s != nullptr; s = s->next)
        if (s->module == e && s->property == p) return s;
    return nullptr;
}

// Walks by the address of the link, so removing the first entry needs no special case. After a
// removal the link already holds the next entry and is not moved on.
void dropModule(ExportListEntry* e)
{
    std::lock_guard<std::recursive_mutex> lock(gSrMutex);
    for (SrListEntry** at = &gSrLst; *at != nullptr;) {
        SrListEntry* s = *at;
        if (s->module == e) {
            *at = s->next;
            delete s;
        } else {
            at = &s->next;
        }
    }
}

} // namespace

// A list of refusals: a format that is not named here is allowed. The number is folded by base()
// first, so both ranges of a format get the same answer.
int isAllowedSaveRestoreFormat(int format)
{
    switch (base(format)) {
    case 523: case 524: case 528: case 529: case 550: case 551: case FMT_HISTORY: case FMT_ASPECTRUM:
    case FMT_AIMAGE: case FMT_MDA: case FMT_GSPECTRUM: case FMT_DEFAULT: case FMT_NULL: return 0;
    default: return 1;
    }
}

void logSaveRestoreProblem(const char* reason, const char* property)
{
    feclogEx(kLogError, "%.64s is not an allowed save-and-restored property : %s", property != nullptr ? property : "",
             reason != nullptr ? reason : "");
}

// More than a test: a property that passes is given its zeroed buffer here, and addSrPrp relies on
// it. Once the buffer exists the answer is 1 without further checks, so a repeated call neither
// allocates again nor clears values. Refusals by the rules below are logged and return 0.
int isAllowedSaveRestoreProperty(ExportListEntry* e, PropertyListStruct* p)
{
    if (e == nullptr || p == nullptr) return 0;
    if (p->saveRestoreBuffer != nullptr) return 1;
    auto refuse = [&](const char* reason) {
        logSaveRestoreProblem(reason, p->name);
        return 0;
    };
    if (p->sizeIn == 0 || p->formatIn == kNullFormat) return refuse("no registered input");
    if (p->sizeOut == 0 || p->formatOut == kNullFormat) return refuse("no registered output");
    if (p->formatIn != p->formatOut) return refuse("input and output data types do not match");
    const int f = base(p->formatOut);
    if (!isAllowedSaveRestoreFormat(f)) return refuse("not an allowed data type");
    // Also drops the buffers of the other records with this name, so neither of two writers is
    // saved.
    if (overloadedWrite(e, p)) return refuse("overloaded WRITE calls not allowed");
    if (f == FMT_CHAR && (p->sizeIn != p->sizeOut || (p->arrayType & AT_CHANNEL)))
        return refuse("text data size mismatch");
    if (f == FMT_STRUCT) {
        if (std::strncmp(p->tagIn, p->tagOut, 16) != 0) return refuse("input and output structure tags do not match");
        // The size must be known before the buffer is made, because bufferElements multiplies by
        // it.
        if (p->tagOut[0] == 0 || GetStructSize(Tag(p->tagOut).s) <= 0) return refuse("expected registered structure tag");
        if (p->sizeIn != 1) return refuse("structure input size must be only 1 structure");
    }
    if (f == FMT_SPECTRUM || f == FMT_IMAGE) {
        // With size 1 bufferElements would count one element per device and leave no room for the
        // header.
        if (p->sizeIn <= 1) return refuse("SPECTRUM or IMAGE input must have size > 1!");
        if (p->sizeIn != p->sizeOut) return refuse("SPECTRUM or IMAGE must have equal input and output size!");
    }
    // Logged as the refusals are, but the property still qualifies.
    if (p->sizeIn != p->sizeOut && f != FMT_CHAR && f != FMT_STRUCT)
        logSaveRestoreProblem("input and output array sizes are not equal", p->name);
    const char* reason = nullptr;
    const int n = bufferElements(e, p, &reason);
    if (n <= 0) return refuse(reason != nullptr ? reason : "not an allowed data type");
    void* buffer = allocateBuffer(f, n);
    if (buffer == nullptr) return refuse(cc2str(cc::out_of_server_memory));
    p->saveRestoreBuffer = buffer;
    // In bytes for CHAR and STRUCT, in elements for the other formats; restoreCount and
    // writeSrValues convert it back.
    p->saveRestoreCount = static_cast<uint32_t>(n);
    return 1;
}

// Returns 0 only for a property that does not qualify. Any 1 means it has a buffer, even when the
// file could not be read and it was not listed.
int addSrPrp(ExportListEntry* e, PropertyListStruct* p)
{
    std::lock_guard<std::recursive_mutex> lock(gSrMutex);
    if (!isAllowedSaveRestoreProperty(e, p)) return 0;
    const int code = _RestorePropertyValues(e->localName, p->name, p->saveRestoreBuffer, p->formatOut,
                                            static_cast<int>(p->saveRestoreCount), 0);
    // Codes 42 and 59 still list the property, with its values to be taken from the module; other
    // failures leave it out of the list.
    if (code != 0 && code != 42 && code != 59) return 1;
    SrListEntry* s = findEntry(e, p);
    if (s == nullptr) {
        s = new SrListEntry{e, p, 0, 0, 0, 0, gSrLst};
        gSrLst = s;
    }
    // Tells applyStoredPrpValues which way to go: set, the module is read; clear, the file's
    // values are written to it. An entry that is found again keeps its applied mark.
    s->acquire = code != 0;
    s->fileTime = code == 0 ? lastSaveRestoreFileTime.load() : 0;
    return 1;
}

// The lock ends with this call, while the entry stays owned by the list: the pointer is good only
// until dropModule or freeSrPrpList deletes it.
SrListEntry* getSaveRestoreItem(ExportListEntry* e, PropertyListStruct* p)
{
    std::lock_guard<std::recursive_mutex> lock(gSrMutex);
    return findEntry(e, p);
}

// Deletes the entries only; the properties keep their buffers. The next pointer is read before the
// old head is deleted.
void freeSrPrpList()
{
    std::lock_guard<std::recursive_mutex> lock(gSrMutex);
    while (gSrLst != nullptr) delete std::exchange(gSrLst, gSrLst->next);
}

// Reads one element from the module, through the same path as the restore, into the place found
// for the index. The property must already have its save-and-restore buffer, also when the caller
// passes a buffer of its own.
int acqDefPrpValsFromEqm(const char* module, const char* property, void* buffer, int n, int index)
{
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr) return cc::nonexistent_element;
    PropertyListStruct* p = property != nullptr ? GetPropertyListStructEx(module, property, nullptr, 0x4000) : nullptr;
    if (p == nullptr || p->saveRestoreBuffer == nullptr) return cc::illegal_property;
    if (!e->hasEqmFunction) return cc::not_initialized;
    void* element = getDataPtrAtIndex(p, buffer, n, index);
    if (element == nullptr) return 54;
    return callModule(e, p, getDevNameAtIndex(e, p, index), element, false, 0);
}

// Handles each pending entry of the module once, device by device. The lock is held during the
// module calls, which is why the mutex must be recursive.
void applyStoredPrpValues(ExportListEntry* e)
{
    if (e == nullptr) return;
    std::lock_guard<std::recursive_mutex> lock(gSrMutex);
    for (SrListEntry* s = gSrLst; s != nullptr; s = s->next) {
        PropertyListStruct* p = s->property;
        if (s->module != e || s->applied || p->saveRestoreBuffer == nullptr) continue;
        const int n = restoreCount(p);
        for (int i = 0; i < n; ++i) {
            char device[65];
            // Copied so that the name stays the same through the module call and the log line
            // after it.
            std::snprintf(device, sizeof device, "%s", getDevNameAtIndex(e, p, i));
            void* element = getDataPtrAtIndex(p, nullptr, 0, i);
            if (element == nullptr) continue;
            // Each call overwrites code, so it holds the result of the last device called.
            s->code = callModule(e, p, device, element, !s->acquire, static_cast<double>(s->fileTime));
            feclog(s->acquire ? "acquire restore point (%.6s)/%.64s[%.64s] : %.32s"
                              : "restore (%.6s)/%.64s[%.64s] : %.32s",
                   e->localName, device, p->name, cc2str(s->code));
        }
        // Set whatever the codes were; a failed restore is repeated only through
        // ApplyStoredPropertyValues.
        s->applied = 1;
    }
}

// Makes an entry pending again and runs the pass for its module, so other pending entries of that
// module are applied too. The return value 0 means the pass was run; the module's own answer is in
// the entry's code and in the log.
int ApplyStoredPropertyValues(const char* module, const char* property)
{
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr) return cc::nonexistent_element;
    PropertyListStruct* p = property != nullptr ? GetPropertyListStructEx(module, property, nullptr, 0x4000) : nullptr;
    if (p == nullptr || p->saveRestoreBuffer == nullptr) return cc::illegal_property;
    if (!e->hasEqmFunction) return cc::not_initialized;
    {
        std::lock_guard<std::recursive_mutex> lock(gSrMutex);
        SrListEntry* s = findEntry(e, p);
        if (s == nullptr) return 54;
        // Refuses a repeat only after success: an entry whose last code was not 0 may be tried
        // again.
        if (s->applied && s->code == 0) return cc::already_assigned;
        s->applied = 0;
    }
    applyStoredPrpValues(e);
    return 0;
}

// Called for written input in general: a property without a buffer is not a saved one and is left
// without a message. Buffer and file are changed under one lock, so two writes cannot mix, and a
// failure is only logged, not returned.
void writeSrValues(ExportListEntry* e, const char* device, const char* property, const DTYPE* in)
{
    if (e == nullptr || device == nullptr || property == nullptr || in == nullptr) return;
    PropertyListStruct* p = GetPropertyListStructEx(e->localName, property, device, 0x4000);
    if (p == nullptr || p->saveRestoreBuffer == nullptr) return;
    std::lock_guard<std::recursive_mutex> lock(gSrMutex);
    int code = storeWritten(e, p, device, in);
    if (code == 0) {
        int count = static_cast<int>(p->saveRestoreCount);
        // The save takes the number of texts here, not of bytes: 400 bytes with 80 per text are 5.
        if (base(p->formatOut) == FMT_CHAR) count /= std::max<int>(static_cast<int>(p->sizeOut), 1);
        code = _SavePropertyValuesEx(e->localName, device, p->name, p->saveRestoreBuffer, p->formatOut, count, 0);
    }
    if (code != 0)
        feclogEx(kLogError, "save (%.6s)/%.64s[%.64s] values: %.32s", e->localName, device, p->name, cc2str(code));
}

// Connects this code to the hooks through which the rest of the server reaches it. It has to run
// before properties are marked, or the marks do not arrive here.
void installSaveRestore()
{
    hooks::registerSaveRestoreMark.install([](ExportListEntry* e, PropertyListStruct* p) { addSrPrp(e, p); });
    hooks::applyStoredPrpValues.install(applyStoredPrpValues);
    hooks::acqDefPrpValsFromEqm.install(acqDefPrpValsFromEqm);
    // The hook carries the module's name and an untyped pointer, which must be a DTYPE. An unknown
    // module becomes a null entry, and writeSrValues returns on that.
    hooks::writeSrValues.install([](const char* module, const char* device, const char* property, const void* data) {
        writeSrValues(getExportListItem(module), device, property, static_cast<const DTYPE*>(data));
    });
    hooks::moduleFreed.install(dropModule);
    hooks::freeSrPrpList.install(freeSrPrpList);
}

} // namespace kosp::server
