#pragma once
// The registration interface of a kosp server: equipment modules with their
// functions, properties, devices and the server's identity.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "kosp/runtime/dtype.h"
#include "kosp/server/model/model.h"

namespace kosp::server {

// Modules are initialised (by the first server cycle); later registrations
// initialise their module at once.
extern std::atomic<int> EquipmentModulesInitialized;
// The first server pass found no module: a late registration runs the
// first-pass work again.
extern std::atomic<int> gExportListEmptyInitialization;
// What a module exports is listed on the terminal when it starts (1).
extern std::atomic<int> gStartupDebug;
// A ".NAM" property was registered: the next server pass takes device lists
// from such properties.
extern std::atomic<int> acquireDeviceNamesFromProperties;

// Services that libraries above the server bring (the stock properties,
// the alarm server, the local history, ...). A library adds its services
// from a static initialiser; the server installs every one not left out,
// once, at the first module or server-name registration or at SystemInit,
// whichever comes first.
using ServerServiceInstaller = void (*)();
// Adds (or replaces) a service by name: 0, 20 without name or function, 77
// when the list is full.
int AddServerService(const char* name, ServerServiceInstaller install);
// Leaves a service out (enabled 0) or in: 0; 86 for a name no linked library
// brings; 135 once the services are installed.
int SetServerServiceEnabled(const char* name, int enabled);
void StartServerServices();
// 1 when a service of that name was added (linked in), else 0.
int ServerServiceAdded(const char* name);

// Lists a module's properties on the terminal ("via" follows the module's
// names in the heading).
void listModuleExports(const ExportListEntry* e, const char* via);

int RegisterEquipmentModule(const char* exportName, const char* localName, int devices, EqmFunction eqm,
                            EqmTaskFunction init, EqmTaskFunction background, int interval, EqmTaskFunction exit);
int RegisterEquipmentModuleEx(const char* exportName, const char* localName, int devices, EqmFunction eqm,
                              EqmTaskFunction init, EqmTaskFunction background, int interval, EqmTaskFunction exit,
                              void* userData);
int RegisterServer(const char* exportName, int devices, const char* const* deviceNames);
int RegisterExport(const char* exportText, const char* localName, int devices);

int RegisterPropertyInformationEx(const char* module, const char* property, const DTYPE* output, const DTYPE* input,
                                  int access, int arrayType, int rowLength, const char* description,
                                  const UnitsRecord* units, const UnitsRecord* xUnits, int id,
                                  const char* redirection);
int RegisterPropertyInformation(const char* module, const char* property, const DTYPE* output, const DTYPE* input,
                                int access, int arrayType, int rowLength, const char* description, int id,
                                const char* redirection);
int RegisterPropertyEx(const char* module, const char* property, int size, int format, int access,
                       const char* description, int id);
int RegisterProperty(const char* module, const char* property, int size, int format, int access,
                     const char* description);
int RegisterPropertyAndHandlerEx(const char* module, PropertyHandler handler, const char* property,
                                 const DTYPE* output, const DTYPE* input, int access, int arrayType, int rowLength,
                                 const char* description, const UnitsRecord* units, const UnitsRecord* xUnits,
                                 int id, void* handlerData);
int RegisterPropertyAndHandler(const char* module, PropertyHandler handler, const char* property,
                               const DTYPE* output, const DTYPE* input, int access, int arrayType, int rowLength,
                               const char* description, const UnitsRecord* units, const UnitsRecord* xUnits, int id);
int AssignPropertyHandlerEx(const char* module, const char* property, PropertyHandler handler, void* handlerData);
int AssignPropertyHandler(const char* module, const char* property, PropertyHandler handler);
int RegisterPropertyQueryFunction(const char* module, PropertyQueryFunction function, int numProperties);
int RegisterXPropertyQueryFunction(const char* module, PropertyQueryFunction function, int numProperties);
int RemoveProperty(const char* module, const char* property);

int RegisterDeviceName(const char* module, const char* name, int number);
int RemoveDevice(const char* module, const char* name);
int SetSizeDeviceCapacity(const char* module, int capacity);
int AssignNumDevices(const char* module, int number);

int AssignDeviceListToProperty(const char* module, const char* property, const char* names, int count);
int resetPropertyDeviceList(const char* module, const char* property);
// Gives a device its own property list (names of 64 characters); devices
// of one module share a list of the same name.
int AssignPropertyList(const char* module, const char* device, const char* listName, int count, const char* names);

int RemoveEquipmentModule(const char* localName);

int RegisterFecInformation(const char* fecName, const char* subsystem, const char* context,
                           const char* description, const char* location, const char* hardware,
                           const char* responsible, int portOffset);
int RegisterFecName(const char* fecName, const char* description, const char* ignored, const char* location,
                    const char* hardware, const char* responsible, int portOffset);
int RegisterFecNameEx(const char* fecName, const char* description, const char* ignored, const char* location,
                      const char* hardware, const char* responsible, int portOffset, const char* context);
void SetAppDate(int64_t seconds);
int64_t GetAppDate();
void SetAppVersion(int major, int minor, int build);
const char* GetAppVersion();
int ResetServerBaseline(const char* module);
int GetNumCalls(const char* module);

// The server information record.
struct FecInfo {
    char os[16];
    char description[64];
    char location[48];
    char version[16];
    char hardware[32];
    char responsible[32];
};
const FecInfo* GetFecInfo();
// The record itself, filled by the identity and sent with registrations.
extern FecInfo gFecInfo;

// Start-up initialisation of one module: init function, mutex set, idle
// state, times. Runs once per module.
void initEquipmentModule(ExportListEntry* entry);
// Stops the module (its background thread ends first, waited for at most
// kBackgroundEndTicks ticks) and calls its exit function once; false while
// its background thread still runs.
inline constexpr int kBackgroundEndTicks = 500;
bool exitEquipmentModule(ExportListEntry* entry);

// The port offset to use: one that makes the UDP or TCP port the multicast
// port is moved by 1; 55501 and above end the process unless the
// application's die function set gDieAnotherDay.
int validatePortOffset(int offset);
// Ends the process for a port offset no server can use: the text goes to
// the debug buffer, the log (level 3) and the application's die function;
// returns only when the application chose to carry on (gDieAnotherDay,
// cleared here), else logs "Aborting server process! ..." and exits with 1.
void abortForInvalidPortOffset(const char* text);

namespace detail {
void resetRegistration();
// Makes a module entry (no devices yet) at the head of ExportList; null
// without memory. Names are checked by the caller; subsystem "" takes the
// default.
ExportListEntry* addExportEntry(const char* context, const char* subsystem, const char* name, const char* localName,
                                int devices);
// Gives device n of the module the property list (or none); the list it
// held is freed when no other device of the module holds it.
void setDevicePropertyList(ExportListEntry* e, int n, DevicePropertyList* list);
// AssignPropertyList for device n (below the device capacity) of the module.
int assignPropertyListAt(ExportListEntry* e, int n, const char* listName, int count, const char* names);
// AssignDeviceListToProperty; with keepAssigned a list the property has
// already stands (0), as another thread may have fetched it meanwhile.
int assignPropertyDeviceList(const char* module, const char* property, const char* names, int count,
                             bool keepAssigned);
}

} // namespace kosp::server
