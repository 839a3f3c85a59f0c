#pragma once
// Channel arrays: a property whose devices are the channels of one array.
// A caller that subscribes to one channel is told to read the whole array
// instead (140 "use channel array", 180 "use elevated channel array").

namespace kosp::server {

struct ContractListEntry;
struct PropertyListStruct;

// 1 when the contract reads one element of a channel array: its index, the
// array's size and name (64 characters) are given; 0 otherwise.
int IsMcaElement(const ContractListEntry* contract, const PropertyListStruct* record, int* index, int* count,
                 char* name);
// 140, or 180 when the module serves the array in the elevated format of
// the requested one under the same name.
int getMcaPrpCc(const ContractListEntry* contract);
// 1 when a caller is to be told to read the whole array: the server
// enforces it, or the caller speaks protocol level 6 or higher.
int chkMcaHandshake(int protocolLevel);

} // namespace kosp::server
