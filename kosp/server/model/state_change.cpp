/*
 * Ties equipment modules to the state of their context. Registration keeps the callback in the
 * module's export list entry and starts a trigger on the context; notifyStateChange walks the same
 * list and calls the callbacks it finds there.
 */
#include "kosp/server/model/state_change.h"

#include <cstring>
#include <string>

#include "kosp/client/machine_triggers.h"
#include "kosp/runtime/strings.h"
#include "kosp/server/model/model.h"

namespace kosp::server {

int RegisterStateChangeCallback(StateChangeCallback callback, const char* eqm, const char* trigger, void* userData)
{
    ExportListEntry* e = getExportListItem(eqm);
    if (e == nullptr) return 86;
    e->stateChangeUserData = userData;
    e->stateChangeCallback = callback;
    // A context decorated with the module's subsystem ("MACHINE.VAC" of the
    // subsystem VAC) follows the state of the plain context.
    std::string context(e->context, strnlen(e->context, sizeof e->context));
    // "MACHINE.RF" in the subsystem VAC stays whole. The length test matters when the subsystem
    // fills its field without a terminator, where a longer suffix would otherwise pass.
    const size_t dot = context.find('.');
    if (dot != std::string::npos && e->subsystem[0] != 0 &&
        strnicmp(context.c_str() + dot + 1, e->subsystem, sizeof e->subsystem) == 0 &&
        strnlen(e->subsystem, sizeof e->subsystem) == context.size() - dot - 1)
        context.resize(dot);
    return SystemStartStateTrigger(context.c_str(), trigger);
}

void notifyStateChange(const char* context, const char* oldState, const char* newState)
{
    for (ExportListEntry* e = ExportList.load(std::memory_order_acquire); e != nullptr; e = e->next) {
        // Several modules may share a context, so the walk goes on after a match.
        if (e->stateChangeCallback == nullptr || strnicmp(e->context, context, 32) != 0) continue;
        e->stateChangeCallback(oldState, newState, e->stateChangeUserData);
    }
}

int exportsContextServer(const char* context, const char* server)
{
    for (ExportListEntry* e = ExportList.load(std::memory_order_acquire); e != nullptr; e = e->next)
        if (strnicmp(e->context, context, 32) == 0 && strnicmp(e->exportName, server, 32) == 0) return 1;
    return 0;
}

} // namespace kosp::server
