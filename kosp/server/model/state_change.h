#pragma once
// State-change callbacks of equipment modules: a module is told when the
// declared state of its context changes, as the context's state server
// publishes it among the network globals.

namespace kosp::server {

using StateChangeCallback = void (*)(const char* oldState, const char* newState, void* userData);

// Keeps the callback of module eqm ("INTEQM" when null) and starts the state
// trigger of its context (keyword trigger, null: the default key). The
// trigger's code; 86 for an unknown module.
int RegisterStateChangeCallback(StateChangeCallback callback, const char* eqm, const char* trigger, void* userData);

// The state of context changed: the callbacks of its modules are called.
void notifyStateChange(const char* context, const char* oldState, const char* newState);
// 1 when a module of this process exports context/server.
int exportsContextServer(const char* context, const char* server);

} // namespace kosp::server
