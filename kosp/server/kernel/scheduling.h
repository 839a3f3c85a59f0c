#pragma once

// A module that knows a value has changed schedules the property: its
// contracts become due at once, its local history records are taken and its
// alarm watches checked.

enum : int {
    kSchedContracts = 0x200,
    kSchedHistory = 0x20,
    kSchedAlarms = 0x10,
    kSchedContractsOnly = 0x8000,
    kSchedDefault = 0x230,
};

// The list holds property names separated by "," or "|", each optionally
// followed by a device in angle brackets ("*" in it: all devices).
int _SystemSchedulePropertyEx(const char* module, const char* list, int flags);
int _SystemScheduleProperty(const char* module, const char* list);
int _SystemFireEvent(const char* module, const char* list);
int ResetMultiChannelProperty(const char* module, const char* list);
