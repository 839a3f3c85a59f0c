#pragma once

#include <cstdint>

// The layouts of the protocol's own records, registered once per process by
// initControlStructs(): untagged field lists (headers of the compound
// formats, request and response headers and blocks, transport records),
// handed directly to the conversions, and tagged layouts, the
// system-defined structures of the registry.

struct StructField;

// Registers the layouts once per process (later calls return 0 at once;
// concurrent callers wait for the first). 0, or the completion code of the
// first registration that failed (74 for a layout not found after sealing).
int initControlStructs();

// Reserve count of the alarm message layouts "AMS", "AMSr4" and "AMSr5".
extern int32_t gMaxAMSCapacity;

// Untagged layouts.
extern StructField* PktHdrStructStruct;
extern StructField* ReqHdrStructStruct;
extern StructField* RspHdrStructStruct;
extern StructField* SubReqHdrStruct;
extern StructField* SubInfoPktStruct;
extern StructField* SubInfoPkt3Struct;
extern StructField* PrdrHdr3Struct;
extern StructField* PrdrHdrStruct;
extern StructField* SubRspHdrStruct;
extern StructField* RPCDataStructStruct;
extern StructField* RPCFecStructStruct;
extern StructField* ServerStateStructStruct;
extern StructField* GlbDataHdr3Struct;
extern StructField* GlbDataHdr4Struct;
extern StructField* GlbDataHdrStruct;
extern StructField* SpectrumHeaderStruct;
extern StructField* GSpectrumHeaderStruct;
extern StructField* ImageHeaderStruct;
extern StructField* MDAHeaderStruct;

// Field lists of the tagged layouts (the registry owns them).
extern StructField* ServerSettingsStructStruct;
extern StructField* FDSStructStruct;
extern StructField* FASStructStruct;
extern StructField* PropertyQueryStructStruct;
extern StructField* PropertyQueryStructExStruct;
extern StructField* XPropertyQueryStructStruct;
extern StructField* PrpQueryStructStruct;
extern StructField* DeviceQueryStructStruct;
extern StructField* ActivityQueryStructStruct;
extern StructField* CONTRACT3Struct;
extern StructField* CONTRACTStruct;
extern StructField* LClientQueryStructStruct;
extern StructField* ClnInfoQueryStructStruct;
extern StructField* AMS3StructStruct;
extern StructField* AMS4StructStruct;
extern StructField* ALMSStructStruct;
extern StructField* ADS3StructStruct;
extern StructField* FilterStructStruct;
extern StructField* ADS4StructStruct;
extern StructField* ADSStructStruct;
extern StructField* AWSStructStruct;
extern StructField* AWLQSStructStruct;
extern StructField* HRSStructStruct;
extern StructField* SummaryStructStruct;
extern StructField* CLOGStructStruct;
extern StructField* ConTblInfoStructStruct;
extern StructField* WriteAccessQueryStruct;

namespace kosp::detail {
// Frees the untagged layouts and clears every handle (server shutdown); the
// tagged lists go with the registry. initControlStructs registers them anew.
void freeControlStructs();
} // namespace kosp::detail
