#pragma once
// The local history as clients see it: the meta-properties .HIST (.HST,
// the archive suffixes) and .RBAVE/.RBMAX/.RBMIN/.RBSUMMARY, the stock
// properties HISTORIES, NHISTORIES, ADDHISTORY, HSTFILTERS, HISTORY.CMT and
// HISTORY.CMTS, and the calls through which code of the same process reads
// the history.
#include <atomic>
#include <cstdint>

#include "kosp/runtime/dtype.h"
#include "kosp/server/kernel/kernel.h"

namespace kosp::history {

using server::ContractListEntry;

int HISTQueryFunction(ContractListEntry* contract, const char* input, char* output);
int HRBQueryFunction(ContractListEntry* contract, const char* input, char* output);
int historyRecordsQuery(ContractListEntry* contract, const char* input, char* output);
int nhistoryRecordsQuery(ContractListEntry* contract, const char* input, char* output);
int historyRecordsAppend(ContractListEntry* contract, const char* input, char* output);
int hstFilterQuery(ContractListEntry* contract, const char* input, char* output);
int localAnnotatedCMTQuery(ContractListEntry* contract, const char* input, char* output);
int localAnnotatedCMTSQuery(ContractListEntry* contract, const char* input, char* output);

// Reads module/property.HIST[device] through the history read; on 0 the
// output descriptor gets the returned count, the data time and the stamps.
int GetLocalHistoryData(const char* module, const char* property, const char* device, DTYPE* out, DTYPE* in);
// Short depth of the first record of the property (0 when none), with the
// short depth and the long depth in months written out.
int historyRecordDepth(const char* property, short* shortDepth, short* longMonths);

// The largest ring (bytes, short depth plus one times the record size) a
// remote ADDHISTORY may make; default 64 MiB (KOSP_HISTORY_MAX_RING_BYTES).
extern std::atomic<int64_t> gMaxRemoteHistoryRingBytes;

// The console listing of a module's records (all modules for null or "").
int outputEqmHistories(const char* module);
// The console's "histories" row: the listing; 0.
int dumpEqmHistories(const char* module);

// Installs the local history: its table and start-up, the recording pass
// and the history handlers of the stock table.
void installHistoryServices();

// Filter records of HSTFILTERS ("Filt", 260 bytes).
struct FilterStruct {
    int32_t index;
    char link[256];
};
static_assert(sizeof(FilterStruct) == 260);
int getHistoryFilterString(const void* filter, char* out256);
int prepIncomingHstFilter(const char* in, FilterStruct* out);
int prepOutgoingHstFilter(char* out, int count);

} // namespace kosp::history
