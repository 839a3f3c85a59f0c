#pragma once
// The fec.xml converters: parts of the tree that XMLReadFile builds become
// exactly the row arrays that the CSV reader makes of the files fec.xml
// replaces, so the server, alarm and history code read one row format
// whatever the source.
//
// The FEC element is the first whose NAME equals the server name without
// regard to case (16 characters); a module the first EQM whose NAME equals
// the module name exactly (8 characters). Each converter allocates zeroed
// rows that the caller frees (null when there are none) and returns their
// number: 0 when the element asked for is not there, -20 for a missing list
// or out pointer, -74 without memory (each logged). Columns the tree does
// not give stay zero or empty: the CSV column defaults do not apply (the one
// preset is the property id, -1).
#include "kosp/client/config_rows.h"
#include "kosp/client/fec_xml.h"

// fecid.csv rows, one per FEC element in file order; 0 on a failure.
int populateFIDS(XMLList* list, FecNameRecord** out);
// exports.csv rows, one per property of the module; without a module name
// the FEC's only module (-164 when it has more than one).
int populateXIS(const char* fecName, const char* module, XMLList* list, ExportsInfoRecord** out);
// Fills one exports.csv row from a module and one of its properties.
void xmltoxis(ExportsInfoRecord* row, const XmlEqmEntry* module, const XmlPropertyEntry* property);
// devices.csv rows, one per DEVICE of the module.
int populateDEVIS(const char* fecName, const char* module, XMLList* list, DeviceInfoRecord** out);
// Device rows of a property's own device list: the module's name list that
// the property's DEVICE_SET names, a row per member numbered from 0.
int populatePRPDEVIS(const char* fecName, const char* module, const char* property, XMLList* list,
                     DeviceInfoRecord** out);
// The members (64 characters each) of the module's name list of that name
// (exact over 32 characters): the property list a device's PROPERTY_SET
// names.
int populateDEVPRPIS(const char* fecName, const char* module, const char* listName, XMLList* list, char** out);
// alias.csv rows, one per ALIAS of the FEC.
int populateAIS(const char* fecName, XMLList* list, AliasFileRecord** out);
// The members (64 characters each) of a name list of the FEC (no module),
// else of the device, else of the property, else of the module; 0 on a
// failure.
int populateNameList(XMLList* list, const char* fecName, const char* module, const char* device,
                     const char* property, const char* listName, char** out);
// The members of the first list of nameLists whose NAME equals listName
// without regard to case (32 characters); 0 on a failure.
int _popNameLst(XMLList* nameLists, const char* listName, char** out);
// Hands the FEC's alarm settings record to the caller, who frees it (null
// when the FEC has none; out untouched when no FEC matches): 0, or 20 for a
// missing list or out pointer. A second call yields none.
int populateAlmSettings(const char* fecName, XMLList* list, XmlAlarmSettings** out);
// Alarm definition rows, one per ALARM_DEFINITION of the module.
int populateADS(const char* fecName, const char* module, XMLList* list, AlarmInfoRecord** out);
// almwatch.csv rows, one per ALARM of every property of every module.
int populateAWS(const char* fecName, XMLList* list, AlmWatchRecord** out);
// history.csv rows, one per HISTORY of every property of every module.
int populateHRS(const char* fecName, XMLList* list, HistoryInfoRecord** out);
