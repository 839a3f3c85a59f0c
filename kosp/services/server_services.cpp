/*
 * Hands each service's name and install function to AddServerService while the program's static
 * objects are initialised. No install function is called directly here, and no caller has to start
 * the sequence.
 */
#include "kosp/services/server_services.h"

#include "kosp/server/access/access.h"
#include "kosp/server/config/exports.h"
#include "kosp/server/config/identity.h"
#include "kosp/server/config/save_restore.h"
#include "kosp/server/model/registration.h"
#include "kosp/server/settings_files/settings_files.h"
#include "kosp/services/alarms/alarm_server.h"
#include "kosp/services/history/history_queries.h"
#include "kosp/services/stock/stock_handlers.h"

// The extern keeps this const visible to the linker, under an unmangled name. A reference to it
// pulls this object out of a static library; left out, the registrations below would never run.
extern "C" const int kosp_server_services = 1;

namespace {

using namespace kosp;

// In the order they build on each other: the history and the alarm server
// enter their handlers into the stock table.
[[maybe_unused]] const bool gAdded = [] {
    // Runs during static initialisation, whose order across source files is unspecified, so
    // AddServerService must not depend on another file's globals being constructed already.
    server::AddServerService("stock", stock::installStockServices);
    server::AddServerService("alarms", alarms::installAlarmServer);
    server::AddServerService("history", history::installHistoryServices);
    server::AddServerService("access", server::installAccessControl);
    server::AddServerService("settings-files", server::installSettingsFiles);
    server::AddServerService("exports", server::installExportsConfiguration);
    server::AddServerService("identity", server::installServerIdentity);
    server::AddServerService("save-restore", server::installSaveRestore);
    // The value only gives gAdded something to be initialised with, which is what makes the lambda
    // run.
    return true;
}();

} // namespace
