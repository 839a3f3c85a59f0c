#pragma once
// Device regions: a module's rules come from its regionrules.csv and from
// the central alarm server of its context, are merged, kept in the file, and
// give every device a region code (the lookups are in
// kosp/server/model/device_attributes.h).
#include <atomic>

#include "kosp/server/model/model.h"

namespace kosp::server {

// Most rules taken from one central answer (an announced count above it
// is cut to it). Default 1024.
void SetMaxCentralRegionRules(int count);
int GetMaxCentralRegionRules();
// Region rules are not used at all while set.
void SetIgnoreRegionRules(int flag);
int GetIgnoreRegionRules();

// Loads and merges the module's rules once. 0; 16; 60; 86; 135; 164; or the
// code of the central fetch.
int getRegionRules(const char* module);
// MODULE/regionrules.csv (without a module: regionrules.csv) into the
// module's rules. 0; 135 when the module has rules; the reader's code.
int getRegionRulesFromFile(const char* module);
// Frees the rules cached from the central alarm server; the next module
// that needs them fetches them again.
void freeCentralRegionRules();
// The rules of the module's context from the central alarm server; rows
// stay owned by the cache. 0; 16; 74; 86; 164; or the link's code.
int getRegionRulesFromCAS(const char* module, const RgnRule** rows, int* count);
// 2 when no rule of the module has rule's pattern; else that rule takes
// rule's region and code: 1 when either changed, 0 when not.
int chkInRegionsList(const char* module, const RgnRule* rule);
// Drops unusable rules and orders the rest, longest pattern first; 1 when
// anything changed.
int sortDeviceRegions(const char* module);
// Writes the module's rules to its regionrules.csv. 0; 21; 86; 164.
int dumpRegionRulesToFile(const char* module);
// The module's default region and every named device's code. 0; 86; 152;
// 164.
int applyRegionRules(ExportListEntry* entry);

namespace detail {
void resetRegions();
}

} // namespace kosp::server
