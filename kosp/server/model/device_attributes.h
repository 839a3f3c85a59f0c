#pragma once
// What an equipment module says about its devices beyond their names:
// description, location, system mask with the offline bit, z-position,
// region, redirection and multi-channel group; the equipment group a module
// joins; and the region rules' lookups of a module's devices.
//
// Modules are found by their 6-character name (null: "INTEQM"). Devices by
// name through GetValidDeviceNumber; an index outside the module's devices
// gives 32, a module without a device array 152.
#include "kosp/server/model/model.h"

namespace kosp::server {

int SetDeviceDescription(const char* module, const char* device, const char* text);
int RegisterDeviceDescription(const char* module, const char* device, const char* text);
int SetDeviceLocation(const char* module, const char* device, const char* text);
// The whole mask word, bit 31 (offline) included.
int SetDeviceMask(const char* module, const char* device, int mask);
int SetDeviceOfflineStatus(const char* module, const char* device, int offline);
int SetDeviceZPosition(const char* module, const char* device, float z);
// The code of the first of the module's rules that names the region
// (case-insensitive, 16 characters); 255 when none does. 0.
int SetDeviceRegion(const char* module, const char* device, const char* region);
// "[/context/]server[/device][[property]]": calls for the device are
// redirected there. 0; 20; 32; 74; 92 refused; 152.
int RedirectDeviceName(const char* module, const char* device, const char* target);
// 0; 14 size below 2; 20; 32; 63 index outside the devices; 74; 152.
int RegisterMultiChannelGroupDevice(const char* module, const char* group, const char* device, int index, int size);
// The distinct group names of the devices, in device order (names of 64
// characters, room *n in, number found out). 0; 20; 23 room <= 0; 86; 152.
int GetDeviceGroups(const char* module, char* names, int* n);
// Members of group by their channel index (slot i = channel i, channels at
// or past the room left out); *n becomes the highest index written + 1.
// 0; 20; 23; 86; 152.
int GetGroupDeviceMembers(const char* module, const char* group, char* names, int* n);
// The module's equipment group (32 characters) and index (with prefix and
// postfix, 8 characters each, when given). Nothing is sent at once: the
// export registration with the name servers announces the membership.
// 0; 20 no name; 37 negative index; 86.
int JoinEquipmentGroup(const char* module, const char* group, int index);
int JoinEquipmentGroupEx(const char* module, const char* group, int index, const char* prefix, const char* postfix);

// Getters by device index; texts in buffers of the calling thread where
// they are made up.
const char* GetDeviceName(const char* module, int device);
const char* GetDeviceDescription(const char* module, int device);
const char* GetDeviceLocation(const char* module, int device);
uint32_t GetDeviceMask(const char* module, int device);
int GetDeviceOfflineStatus(const char* module, int device);
float GetDeviceZPosition(const char* module, int device);
// The names of the module's devices, 64 characters each, or null.
const char* GetExportedDeviceList(const char* module);
int getNumReservedDevices(const ExportListEntry* entry);
// The module's export name and context as terminated copies, valid until
// the calling thread's next call of either; null for no module.
const char* GetExportedName(const char* module);
const char* GetRegisteredExportName(const char* module);
const char* GetRegisteredContext(const char* module);

// Region lookups over the module's rules.
// Code of the first rule whose region equals name (16 characters,
// case-insensitive); 255 for none, a missing or empty name.
int GetValidDeviceRegion(const char* module, const char* region);
// Name of the first rule with that code, else "unknown".
const char* GetRegionTag(const char* module, int code);
// The code of region when a rule names it with a code other than 255, else
// that of the first rule whose pattern matches the device, else the
// module's default region; 255 for an unregistered module.
int GetRegionForDevice(const char* module, const char* region, const char* device);

// Installs deviceGroups, groupDeviceMembers, getValidDeviceRegion and
// getRegionTag.
void installDeviceAttributeHooks();

namespace detail {
// Sets a device's description or location field (allocated on first set,
// at most 64 characters): 0, or 74 without memory.
int setDeviceText(char** field, const char* text);
} // namespace detail

} // namespace kosp::server
