/*
 * Parses redirection texts and stores the accepted targets with properties or devices, and fills a
 * module's call area for a single call. Property and device targets go through one helper that
 * parses, checks and hands back an owned record. A property links that record at the head of its
 * list, while a device keeps a flat 128-byte copy and the record is freed. The call area is
 * written by the setter and checked separately, using the same 32-byte context and server fields
 * at the front. The application's name stub is one atomic pointer, read and replaced without a
 * lock.
 */
#include "kosp/server/model/redirection.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kosp/runtime/completion_codes.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/strings.h"
#include "kosp/server/model/property_description.h"

namespace kosp::server {

namespace {

std::atomic<RedirectionNameStub> gNameStub{nullptr};

constexpr int kMaxTarget = 255;

// Gives one of three results: a record the caller must link or free, null when memory ran out, or
// the address -1 for a malformed or refused text. Test for null and with refused() before touching
// the result. The label is a format with one string place, filled with the name for the log.
RedirectionEntry* parsed(const char* label, const char* name, const char* module, const char* text)
{
    char copy[kMaxTarget + 1] = {};
    std::strncpy(copy, text, kMaxTarget);
    auto* r = static_cast<RedirectionEntry*>(std::calloc(1, sizeof(RedirectionEntry)));
    if (r == nullptr) return nullptr;
    char tag[96];
    std::snprintf(tag, sizeof tag, label, name);
    if (ParseRedirector(copy, r) == nullptr || !assertRedirectionValid(tag, module, r)) {
        std::free(r);
        return reinterpret_cast<RedirectionEntry*>(-1);
    }
    return r;
}

bool refused(const RedirectionEntry* r) { return r == reinterpret_cast<const RedirectionEntry*>(-1); }

} // namespace

namespace detail {
void resetRedirection() { gNameStub.store(nullptr); }
} // namespace detail

ExportListEntry* findModuleOrOnly(const char* module)
{
    if (ExportListEntry* e = getExportListItem(module)) return e;
    ExportListEntry* first = ExportList.load(std::memory_order_acquire);
    return first != nullptr && first->next == nullptr ? first : nullptr;
}

// Context and server are compared as whole 32-byte fields, so case and padding count; device and
// property ignore case. An empty device in a listed entry covers its whole server, and an empty
// property covers the whole device: a listed target without a device matches a probe for device D1
// on that server.
int prpRedirectionExists(const RedirectionEntry* list, const RedirectionEntry* entry)
{
    if (entry == nullptr) return 0;
    for (const RedirectionEntry* r = list; r != nullptr; r = r->next) {
        if (std::memcmp(r->context, entry->context, 32) != 0 || std::memcmp(r->server, entry->server, 32) != 0)
            continue;
        if (r->device[0] == 0) return 1;
        if (strnicmp(r->device, entry->device, 64) != 0) continue;
        if (r->property[0] == 0 || strnicmp(r->property, entry->property, 64) == 0) return 1;
    }
    return 0;
}

int RedirectProperty(const char* module, const char* property, const char* target)
{
    if (target == nullptr || target[0] == 0 || property == nullptr) return cc::parameter_error;
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr) return cc::nonexistent_element;
    const int bucket = propertyBucket(property);
    PropertyListStruct* record = nullptr;
    for (PropertyListStruct* p = e->properties[bucket]; p != nullptr && record == nullptr; p = p->next)
        if (strnicmp(p->name, property, kNameSize) == 0) record = p;
    if (record == nullptr) return cc::illegal_property;
    if (record->removed) return cc::not_registered;
    RedirectionEntry* r = parsed("RedirectProperty %.64s", property, e->localName, target);
    if (r == nullptr) return cc::out_of_server_memory;
    if (refused(r)) return cc::command_not_accepted;
    r->next = record->redirections;
    record->redirections = r;
    return 0;
}

int applyRedirectionInfoToProperty(const char* module, PropertyListStruct* record, const char* target)
{
    if (record == nullptr || record->removed) return cc::not_registered;
    if (target == nullptr || target[0] == 0) return 0;
    char copy[kMaxTarget + 1] = {};
    std::strncpy(copy, target, kMaxTarget);
    // Parsed into a local probe first, so that registering a property again with the same target
    // adds no second entry. A malformed target does not fail the registration.
    RedirectionEntry probe{};
    if (ParseRedirector(copy, &probe) == nullptr) return 0;
    // Stored entries have had their context filled in by the validity check. Without the same
    // default here the byte comparison would miss them.
    if (probe.context[0] == 0) fillField(probe.context, sizeof probe.context, gDeviceContext);
    if (prpRedirectionExists(record->redirections, &probe)) return 0;
    RedirectionEntry* r = parsed("Redirection for property %.64s", record->name, module, target);
    if (r == nullptr) return cc::out_of_server_memory;
    // A refused target is dropped and the property stays registered without it.
    if (refused(r)) return 0;
    r->next = record->redirections;
    record->redirections = r;
    return 0;
}

int applyRedirectionInfoToDevice(const char* module, const char* device, const char* target)
{
    if (device == nullptr) return cc::parameter_error;
    ExportListEntry* e = getExportListItem(module);
    if (e == nullptr) return cc::nonexistent_element;
    int code = 0;
    DeviceListEntry* d = getDeviceRef(module, device, &code);
    if (d == nullptr) return cc::illegal_device;
    if (target == nullptr || target[0] == 0) {
        std::free(d->redirection);
        d->redirection = nullptr;
        return 0;
    }
    RedirectionEntry* r = parsed("Redirection for device %.64s", device, e->localName, target);
    if (r == nullptr) return cc::out_of_server_memory;
    if (refused(r)) return cc::command_not_accepted;
    // The block holds the context at 0, the server at 32 and the device at 64. An existing block
    // is overwritten in place, and the property part of the target is not kept.
    if (d->redirection == nullptr) d->redirection = static_cast<char*>(std::calloc(1, 128));
    if (d->redirection == nullptr) {
        std::free(r);
        return cc::out_of_server_memory;
    }
    std::memcpy(d->redirection, r->context, 32);
    std::memcpy(d->redirection + 32, r->server, 32);
    std::memcpy(d->redirection + 64, r->device, 64);
    std::free(r);
    return 0;
}

int checkRedirectionArea(const char* label, const char* module, char* area)
{
    if (area == nullptr) return 0;
    // Only context and server are taken from the area, so the check sees an empty device and
    // property.
    RedirectionEntry r{};
    std::memcpy(r.context, area, 32);
    std::memcpy(r.server, area + 32, 32);
    if (!assertRedirectionValid(label, module, &r)) return 0;
    std::memcpy(area, r.context, 32);
    return 1;
}

int SetRedirectionParameters(const char* module, const char* context, const char* server, const char* device,
                             const char* property)
{
    ExportListEntry* e = findModuleOrOnly(module);
    if (e == nullptr) {
        feclogEx(kLogError, "Equipment module %.6s not registered", module != nullptr ? module : "NULL");
        return cc::nonexistent_element;
    }
    // Cleared first, so no byte of an earlier call's target remains.
    std::memset(e->callArea, 0, sizeof e->callArea);
    fillField(e->callArea, 32, context);
    fillField(e->callArea + 32, 32, server);
    fillField(e->callArea + 64, 64, device);
    fillField(e->callArea + 128, 64, property);
    return 0;
}

int SetRPCRedirection(const char* server, const char* property)
{
    std::printf("SetRPCRedirection has been deprecated: Please use SetRedirectionParameters!\n");
    return SetRedirectionParameters(nullptr, nullptr, server, nullptr, property);
}

void SetlookupRedirectionNameStub(RedirectionNameStub function) { gNameStub.store(function); }

RedirectionNameStub lookupRedirectionNameStub() { return gNameStub.load(); }

} // namespace kosp::server
