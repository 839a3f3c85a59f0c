#pragma once
// Where the kosp name servers are (the environment, cshosts.csv in the
// database home, the default host names, a network probe), the database home
// directory, and the conversions between address texts and address records.
#include <atomic>

#include "kosp/client/address_tables.h"

struct CsvDb;

// The name-server rows, numNameServers of them; filled once.
FecTblEntry* nameServerRow(int index);
extern std::atomic<int> numNameServers;
extern std::atomic<int> gotNameServerAddress;
extern CsvDb csvNameServerDb;

// 0 (table filled), 38 in the equipment name server, 150 when no source
// gives an address.
int GetNameServerAddress();
// Fills the table once from "addr[:offset],..." (at most 255 characters).
// 0 (also when already filled), 20 without list, 74 without memory.
int SetNameServerAddress(const char* list);
// Empties the name-server table; the next GetNameServerAddress fills it
// again from its sources.
void forgetNameServers();
// A name server found by the network probe becomes the only row of a table
// with room for four (0).
int takeProbedNameServer(const FecTblEntry& row);
// Appends a further name server: 0, 1 when its address is in the table
// already, 77 when the table is full.
int appendNameServer(const FecTblEntry& row);
// The default name-server host names tried in turn (four; null entries are
// skipped). Default: none configured.
int SetDefaultNameServerHosts(const char* const hosts[4]);

// The database home, "" for the working directory, ending in "/" else.
void fixKospHome();
const char* GetKospHome();

int csvNameServerFromHost(const char* host);
int csvNameServerFillIpv4Adr(const char* text);
int csvNameServerFillNetAdr(const char* text);

int GetHostNameFromAddress(const char* address, char* name, int size);
char* toIpv6Addr(const char* text, char* out);
char* toIpv4Addr(const char* text, char* out);
int isIpv4on6(const char* text);
uint32_t toFecAddr(FecTblEntry* entry, const FecDataRecord* record);
uint32_t toFecData(FecDataRecord* record, const FecTblEntry* entry);
