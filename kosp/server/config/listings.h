#pragma once
#include "kosp/client/process_listings.h"

// Console listings of a server: clients, contracts, modules with their
// properties, devices and device groups, statistics, time, version,
// address, the message table, the settings and the environment. Each
// prints through ttyoutput, which reaches the terminal and every attached
// console. They read the tables without taking their mutexes.

namespace kosp::server {

// The transport kind of a client as text ("---" for an unknown one).
const char* transportKindText(int kind);
// Transfer mode (low 3 bits) as text.
const char* transferModeText(int mode);

int outputConsumerList();
// 37 for an index outside the client table.
int outputConsumerStats(int index);
int outputContractList();
// 37 for an index outside the contract table.
int outputContractStats(int index);
int outputEqmList();
// 86 without such a module (null: "INTEQM").
int outputEqmProperties(const char* module);
int outputEqmDevices(const char* module);
// 86 without such a module, 152 when it has no devices array.
int outputMcaDeviceMembers(const char* module);
// The server's section of the settings and its part of the statistics
// (printed when it has modules); 1 when printed.
int outputServerSettings();
int outputServerStatsPart();

// The names (64 characters each) of up to *count registered properties
// of module, each once; *count becomes the number copied. 86 without such
// a module, 20 without buffer or count.
int GetRegisteredPropertyList(const char* module, char* names, int* count);

// The console's get and dump words.
int dumpConsumerList();
int dumpConsumerStats(int index);
int dumpContractList();
int dumpContractStats(int index);
int dumpFecAddr();
int dumpEqmList();
int dumpEqmProperties(const char* module);
int dumpEqmDevices(const char* module);
int dumpMcaDeviceMembers(const char* module);

// Registers these listings as keywords of the console's "get", and the
// server's parts of the listings every process answers.
void installServerListings();

} // namespace kosp::server
