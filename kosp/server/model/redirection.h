#pragma once
// Redirection of properties and devices to other servers: the per-property
// target lists, device targets, the module's call area for the current call
// and the application's name stub.
#include "kosp/server/model/model.h"

namespace kosp::server {

// The application's name stub: (module, property, device) -> 121 to
// redirect (after filling the call area with SetRedirectionParameters), 0
// to go on, another code to refuse.
using RedirectionNameStub = int (*)(const char*, const char*, const char*);

int RedirectProperty(const char* module, const char* property, const char* target);
int applyRedirectionInfoToProperty(const char* module, PropertyListStruct* record, const char* target);
// A device's target (context, server, device); an empty text removes it.
// 0; 20; 35 no such device; 74; 86; 92 target refused.
int applyRedirectionInfoToDevice(const char* module, const char* device, const char* target);
int prpRedirectionExists(const RedirectionEntry* list, const RedirectionEntry* entry);
int SetRedirectionParameters(const char* module, const char* context, const char* server, const char* device,
                             const char* property);
int SetRPCRedirection(const char* server, const char* property);
void SetlookupRedirectionNameStub(RedirectionNameStub function);
RedirectionNameStub lookupRedirectionNameStub();

// Checks a 192-byte target area (context, server, device, property) of a
// call that is redirected, as assertRedirectionValid does; an accepted area
// gets the default context when it has none. 1 accepted, 0 refused.
int checkRedirectionArea(const char* label, const char* module, char* area);

// The module a module-scoped call means: the named one, else the only
// module when exactly one is registered; null otherwise.
ExportListEntry* findModuleOrOnly(const char* module);

namespace detail {
void resetRedirection();
}

} // namespace kosp::server
