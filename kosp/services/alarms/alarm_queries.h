#pragma once
// The alarm records as clients read them, their conversions between the
// older and newer forms, the alarm listing and the alarm stock handlers.

#include "kosp/services/alarms/alarm_server.h"

namespace kosp::server {
struct ContractListEntry;
}

namespace kosp::alarms {

using server::ContractListEntry;

void prepOutgoingAMS(void* out, const ALMSStruct* records, const char* tag, int count);
void prepIncomingAMRB(AlarmRequestBlock* out, const void* in);
int prepOutgoingADS(void* out, const AlarmDefinition* first, const char* tag, int count);
int prepIncomingADS(const void* in, const char* tag, ADSStruct* out);
int prepOutgoingAWS(void* out, const AlmWatchEntry* first, const char* tag, int count);
int prepIncomingAWS(const void* in, AWLQSStruct* out, const char* tag, int count);
int prepOutgoingAlmFilter(void* out, const AlarmDefinition* first, int count);
void prepIncomingAlmFilter(const void* in, FilterStruct* out);

// Lists a module's alarms into records (newest first per device); the
// number written, or a negative completion code. device: a number, -1 all,
// below -1 all skipping the first -device matches.
int getAlarmsEx(const char* module, ALMSStruct* records, int capacity, int minSeverity, int start, int stop,
                int device);
int getAlarms(const char* module, ALMSStruct* records, int capacity, int minSeverity);
void prepCollapsedAlarmMessage(ALMSStruct* record, ExportListEntry* module);
// One alarm into an AMSr5 record (the caller holds hAlmTblMutex).
void fillAlarmRecord(ALMSStruct* record, ExportListEntry* module, int device, const AlmTblEntry* alarm,
                     int severity);

int alarmsQuery(ContractListEntry* contract, const char* input, char* output);
int nalarmsQuery(ContractListEntry* contract, const char* input, char* output);
int alarmDefsQuery(ContractListEntry* contract, const char* input, char* output);
int nalarmDefsQuery(ContractListEntry* contract, const char* input, char* output);
int alarmWindowQuery(ContractListEntry* contract, const char* input, char* output);
int alarmFlush(ContractListEntry* contract, const char* input, char* output);
int almFilterOuery(ContractListEntry* contract, const char* input, char* output);
int nalarmWatchQuery(ContractListEntry* contract, const char* input, char* output);
int alarmWatchQuery(ContractListEntry* contract, const char* input, char* output);

void installAlarmHandlers();

} // namespace kosp::alarms
