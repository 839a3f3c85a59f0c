/*
 * Describes the runtime's built-in records as constant tables and enters them into the structure
 * registry. Each table row gives a name, format, count and host offset; two lists then tie the
 * tables either to a global handle alone or to a tag with host size and reserve count.
 * initControlStructs walks the first list, then the second, and leaves the handles pointing at
 * finished field lists that the swap functions can take. freeControlStructs undoes this so that a
 * later start can register again. Both run under one mutex and share the flag that records whether
 * registration was begun.
 */
#include "kosp/runtime/system_structs.h"

#include "kosp/runtime/completion_codes.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/runtime_reset.h"
#include "kosp/runtime/struct_registry.h"

#include <netinet/in.h>

#include <cstddef>
#include <cstdio>
#include <initializer_list>
#include <mutex>

using namespace kosp;

// Read while the tagged layouts are being sealed, so a new value takes effect only if it is set
// before initControlStructs runs.
int32_t gMaxAMSCapacity = 1000;

// Handles of the untagged layouts, from here to MDAHeaderStruct. Each one is the head of a list
// that addtostruct builds through the handle's address and that freeControlStructs releases. They
// are null before registration.
StructField* PktHdrStructStruct = nullptr;
StructField* ReqHdrStructStruct = nullptr;
StructField* RspHdrStructStruct = nullptr;
StructField* SubReqHdrStruct = nullptr;
StructField* SubInfoPktStruct = nullptr;
StructField* SubInfoPkt3Struct = nullptr;
StructField* PrdrHdr3Struct = nullptr;
StructField* PrdrHdrStruct = nullptr;
StructField* SubRspHdrStruct = nullptr;
StructField* RPCDataStructStruct = nullptr;
StructField* RPCFecStructStruct = nullptr;
StructField* ServerStateStructStruct = nullptr;
StructField* GlbDataHdr3Struct = nullptr;
StructField* GlbDataHdr4Struct = nullptr;
StructField* GlbDataHdrStruct = nullptr;
StructField* SpectrumHeaderStruct = nullptr;
StructField* GSpectrumHeaderStruct = nullptr;
StructField* ImageHeaderStruct = nullptr;
// Gets its fields in two steps: the table kMDAHeaderStructFields, then the dimension groups that
// register_untagged computes.
StructField* MDAHeaderStruct = nullptr;
// From here on the handles belong to tagged layouts. They are borrowed pointers to the field list
// of a registry entry, so they are cleared at shutdown but not freed through the handle.
StructField* ServerSettingsStructStruct = nullptr;
StructField* FDSStructStruct = nullptr;
StructField* FASStructStruct = nullptr;
StructField* PropertyQueryStructStruct = nullptr;
StructField* PropertyQueryStructExStruct = nullptr;
StructField* XPropertyQueryStructStruct = nullptr;
StructField* PrpQueryStructStruct = nullptr;
StructField* DeviceQueryStructStruct = nullptr;
StructField* ActivityQueryStructStruct = nullptr;
StructField* CONTRACT3Struct = nullptr;
StructField* CONTRACTStruct = nullptr;
StructField* LClientQueryStructStruct = nullptr;
StructField* ClnInfoQueryStructStruct = nullptr;
StructField* AMS3StructStruct = nullptr;
StructField* AMS4StructStruct = nullptr;
StructField* ALMSStructStruct = nullptr;
StructField* ADS3StructStruct = nullptr;
StructField* FilterStructStruct = nullptr;
StructField* ADS4StructStruct = nullptr;
StructField* ADSStructStruct = nullptr;
StructField* AWSStructStruct = nullptr;
StructField* AWLQSStructStruct = nullptr;
StructField* HRSStructStruct = nullptr;
StructField* SummaryStructStruct = nullptr;
StructField* CLOGStructStruct = nullptr;
StructField* ConTblInfoStructStruct = nullptr;
StructField* WriteAccessQueryStruct = nullptr;

namespace {

// One field of a built-in record. count is a number of elements, not bytes, and hostOffset must
// match the structure in memory, padding included. No wire offset is given; rows are registered in
// table order, so keep that order when editing a table.
struct FieldDef {
    const char* name;
    int format;
    int count;
    int hostOffset;
};

// The client record holds a socket address at 36; its family member sits
// where the host's socket address keeps it.
constexpr int kClnFamilyOffset = 36 + static_cast<int>(offsetof(sockaddr_in, sin_family));

// The 16 name bytes start at offset 2, directly after the 16-bit size; the record runs to 22 bytes
// without a gap.
constexpr FieldDef kPktHdrStructStructFields[] = {
    {"totalSize", FMT_INT16, 1, 0},
    {"userName", FMT_CHAR, 16, 2},
    {"payloadType", FMT_INT16, 1, 18},
    {"numParts", FMT_INT16, 1, 20},
};
// Runs to 48 bytes without padding. Here endianness and encoding are 16 bits wide and kospProtocol
// is a 16-bit field at 18; the response header below stores the same names in other widths.
constexpr FieldDef kReqHdrStructStructFields[] = {
    {"totalSizeBytes", FMT_UINT32, 1, 0},
    {"headerSizeBytes", FMT_UINT32, 1, 4},
    {"pid", FMT_UINT32, 1, 8},
    {"kospVersion", FMT_INT32, 1, 12},
    {"numberSegments", FMT_INT16, 1, 16},
    {"kospProtocol", FMT_INT16, 1, 18},
    {"endianness", FMT_UINT16, 1, 20},
    {"encoding", FMT_UINT16, 1, 22},
    {"userName", FMT_CHAR, 16, 24},
    {"userType", FMT_CHAR, 8, 40},
};
// endianness and encoding take one byte each, at 14 and 15, and kospProtocol takes four at the
// front, so code for the request header cannot be reused on this one. The record ends at 32.
constexpr FieldDef kRspHdrStructStructFields[] = {
    {"kospProtocol", FMT_INT32, 1, 0},
    {"totalSizeBytes", FMT_UINT32, 1, 4},
    {"headerSizeBytes", FMT_UINT32, 1, 8},
    {"numberSegments", FMT_INT16, 1, 12},
    {"endianness", FMT_BYTE, 1, 14},
    {"encoding", FMT_BYTE, 1, 15},
    {"fecName", FMT_CHAR, 16, 16},
};
// The sizes, mtu and blkId are 32 bits wide, unlike in the two SubInfoPkt layouts. The last text
// starts at 196 and takes 16 bytes, which makes 212.
constexpr FieldDef kSubReqHdrStructFields[] = {
    {"msgSize", FMT_INT32, 1, 0},
    {"extSize", FMT_INT32, 1, 4},
    {"mtu", FMT_INT32, 1, 8},
    {"blkId", FMT_INT32, 1, 12},
    {"numBlks", FMT_INT16, 1, 16},
    {"blkNum", FMT_INT16, 1, 18},
    {"id", FMT_INT16, 1, 20},
    {"mode", FMT_INT16, 1, 22},
    {"interval", FMT_INT32, 1, 24},
    {"startTime", FMT_INT32, 1, 28},
    {"property", FMT_CHAR, 64, 32},
    {"deviceName", FMT_CHAR, 64, 96},
    {"eqm", FMT_CHAR, 8, 160},
    {"sizeIn", FMT_INT32, 1, 168},
    {"sizeOut", FMT_INT32, 1, 172},
    {"handle", FMT_BYTE, 1, 176},
    {"access", FMT_BYTE, 1, 177},
    {"formatIn", FMT_BYTE, 1, 178},
    {"formatOut", FMT_BYTE, 1, 179},
    {"tagIn", FMT_CHAR, 16, 180},
    {"tagOut", FMT_CHAR, 16, 196},
};
// Eight 16-bit fields fill the first 16 bytes, with blkId last among them. From pollingRate on,
// the fields follow the order of kSubReqHdrStructFields, 8 bytes lower: property is at 24 instead
// of 32.
constexpr FieldDef kSubInfoPktStructFields[] = {
    {"msgSize", FMT_INT16, 1, 0},
    {"extSize", FMT_INT16, 1, 2},
    {"mtu", FMT_INT16, 1, 4},
    {"numBlks", FMT_INT16, 1, 6},
    {"blkNum", FMT_INT16, 1, 8},
    {"id", FMT_INT16, 1, 10},
    {"mode", FMT_INT16, 1, 12},
    {"blkId", FMT_INT16, 1, 14},
    {"pollingRate", FMT_INT32, 1, 16},
    {"startTime", FMT_INT32, 1, 20},
    {"property", FMT_CHAR, 64, 24},
    {"deviceName", FMT_CHAR, 64, 88},
    {"eqm", FMT_CHAR, 8, 152},
    {"sizeIn", FMT_INT32, 1, 160},
    {"sizeOut", FMT_INT32, 1, 164},
    {"handle", FMT_BYTE, 1, 168},
    {"access", FMT_BYTE, 1, 169},
    {"formatIn", FMT_BYTE, 1, 170},
    {"formatOut", FMT_BYTE, 1, 171},
    {"tagIn", FMT_CHAR, 16, 172},
    {"tagOut", FMT_CHAR, 16, 188},
};
// The narrow form: block counts in single bytes, no extSize, a 32-byte property, a 16-byte device
// name and 8-byte tags. It ends at 104, against 204 for kSubInfoPktStructFields.
constexpr FieldDef kSubInfoPkt3StructFields[] = {
    {"msgSize", FMT_INT16, 1, 0},
    {"mtu", FMT_INT16, 1, 2},
    {"numBlks", FMT_BYTE, 1, 4},
    {"blkNum", FMT_BYTE, 1, 5},
    {"id", FMT_INT16, 1, 6},
    {"mode", FMT_INT16, 1, 8},
    {"blkId", FMT_INT16, 1, 10},
    {"pollingRate", FMT_INT32, 1, 12},
    {"startTime", FMT_INT32, 1, 16},
    {"property", FMT_CHAR, 32, 20},
    {"deviceName", FMT_CHAR, 16, 52},
    {"eqm", FMT_CHAR, 8, 68},
    {"sizeIn", FMT_INT32, 1, 76},
    {"sizeOut", FMT_INT32, 1, 80},
    {"handle", FMT_BYTE, 1, 84},
    {"access", FMT_BYTE, 1, 85},
    {"formatIn", FMT_BYTE, 1, 86},
    {"formatOut", FMT_BYTE, 1, 87},
    {"tagIn", FMT_CHAR, 8, 88},
    {"tagOut", FMT_CHAR, 8, 96},
};
// Shares its first six fields, offsets 0 to 10, with kPrdrHdrStructFields. From 12 on the two
// differ, although startTimeTag is at 20 in both.
constexpr FieldDef kPrdrHdr3StructFields[] = {
    {"msgSize", FMT_INT16, 1, 0},
    {"subId", FMT_INT16, 1, 2},
    {"compCode", FMT_INT16, 1, 4},
    {"numBlks", FMT_INT16, 1, 6},
    {"blkNum", FMT_INT16, 1, 8},
    {"mtu", FMT_INT16, 1, 10},
    {"timestampMsec", FMT_INT16, 1, 12},
    {"formatOut", FMT_BYTE, 1, 14},
    {"counter", FMT_BYTE, 1, 15},
    {"timestampSec", FMT_INT32, 1, 16},
    {"startTimeTag", FMT_INT32, 1, 20},
};
// Offset 12 holds formatOut as 16 bits here, while kPrdrHdr3StructFields has timestampMsec there
// and a one-byte formatOut at 14. A reader must know which header it has before it looks past
// offset 10.
constexpr FieldDef kPrdrHdrStructFields[] = {
    {"msgSize", FMT_INT16, 1, 0},
    {"subId", FMT_INT16, 1, 2},
    {"compCode", FMT_INT16, 1, 4},
    {"numBlks", FMT_INT16, 1, 6},
    {"blkNum", FMT_INT16, 1, 8},
    {"mtu", FMT_INT16, 1, 10},
    {"formatOut", FMT_INT16, 1, 12},
    {"counter", FMT_INT16, 1, 14},
    {"kospProtocol", FMT_INT16, 1, 16},
    {"xferReason", FMT_INT16, 1, 18},
    {"startTimeTag", FMT_INT32, 1, 20},
    {"statusSize", FMT_INT16, 1, 24},
    {"statusCode", FMT_INT16, 1, 26},
    {"tv_sec", FMT_INT32, 1, 28},
    {"tv_usec", FMT_INT32, 1, 32},
    {"userStamp", FMT_INT32, 1, 36},
    {"sysStamp", FMT_INT32, 1, 40},
};
// msgSize and mtu are 32 bits wide here, which moves subId to 4 and compCode to 6 from their
// places in kPrdrHdrStructFields. The record ends at 56.
constexpr FieldDef kSubRspHdrStructFields[] = {
    {"msgSize", FMT_INT32, 1, 0},
    {"subId", FMT_INT16, 1, 4},
    {"compCode", FMT_INT16, 1, 6},
    {"numBlks", FMT_INT16, 1, 8},
    {"blkNum", FMT_INT16, 1, 10},
    {"mtu", FMT_INT32, 1, 12},
    {"dataFormat", FMT_INT16, 1, 16},
    {"counter", FMT_INT16, 1, 18},
    {"kospProtocol", FMT_INT16, 1, 20},
    {"xferReason", FMT_INT16, 1, 22},
    {"starttime", FMT_INT32, 1, 24},
    {"statusSize", FMT_INT16, 1, 28},
    {"statusCode", FMT_INT16, 1, 30},
    {"tv_sec", FMT_INT32, 1, 32},
    {"tv_usec", FMT_INT32, 1, 36},
    {"userStamp", FMT_INT32, 1, 40},
    {"sysStamp", FMT_INT32, 1, 44},
    {"dataSize", FMT_INT32, 1, 48},
    {"sizeElements", FMT_INT32, 1, 52},
};
// The odd lengths are deliberate parts of the offsets: 16 + 5 = 21, 21 + 16 = 37, 37 + 7 = 44.
// Changing one text length moves every field after it.
constexpr FieldDef kRPCDataStructStructFields[] = {
    {"fecName", FMT_CHAR, 16, 0},
    {"subSystem", FMT_CHAR, 5, 16},
    {"exportName", FMT_CHAR, 16, 21},
    {"eqmName", FMT_CHAR, 7, 37},
    {"context", FMT_CHAR, 16, 44},
    {"almSystem", FMT_INT16, 1, 60},
};
// ip_haddr lies at 54 and is declared as four bytes, and transportType as two. _swapBytes leaves
// FMT_BYTE data alone, so these values keep the byte order in which they were stored.
constexpr FieldDef kRPCFecStructStructFields[] = {
    {"fecName", FMT_CHAR, 16, 0},
    {"reserved", FMT_BYTE, 5, 16},
    {"ipxNet", FMT_BYTE, 4, 21},
    {"ipxNode", FMT_BYTE, 6, 25},
    {"ipxImmAddr", FMT_BYTE, 6, 31},
    {"ipAddr", FMT_CHAR, 16, 37},
    {"portOffset", FMT_BYTE, 1, 53},
    {"ip_haddr", FMT_BYTE, 4, 54},
    {"transportType", FMT_BYTE, 2, 58},
};
// The data bytes end at 66 + 64 = 130, but timeEntered starts at 132. Those two padding bytes
// exist only in the host: the fields add up to 146 bytes, while the host record spans 148.
constexpr FieldDef kServerStateStructStructFields[] = {
    {"desc", FMT_CHAR, 64, 0},
    {"dataFmt", FMT_BYTE, 1, 64},
    {"dataSiz", FMT_BYTE, 1, 65},
    {"data", FMT_BYTE, 64, 66},
    {"timeEntered", FMT_INT32, 1, 132},
    {"codeNow", FMT_INT32, 1, 136},
    {"codePrv", FMT_INT32, 1, 140},
    {"codeNxt", FMT_INT32, 1, 144},
};
// The short form with a 16-byte keyword; size and format follow at 16 and 18, and the record ends
// at 24.
constexpr FieldDef kGlbDataHdr3StructFields[] = {
    {"keyword", FMT_CHAR, 16, 0},
    {"size", FMT_INT16, 1, 16},
    {"format", FMT_INT16, 1, 18},
    {"utc", FMT_INT32, 1, 20},
};
// Has the same offsets and formats as kGlbDataHdrStructFields, so the bytes convert alike. Only
// the meaning differs: offset 70 is timeStampUSEC here and offset 84 is timeStampMSec.
constexpr FieldDef kGlbDataHdr4StructFields[] = {
    {"keyword", FMT_CHAR, 64, 0},
    {"size", FMT_INT16, 1, 64},
    {"format", FMT_INT16, 1, 66},
    {"status", FMT_INT16, 1, 68},
    {"timeStampUSEC", FMT_INT16, 1, 70},
    {"dataStamp", FMT_INT32, 1, 72},
    {"sysStamp", FMT_INT32, 1, 76},
    {"timeStamp", FMT_INT32, 1, 80},
    {"timeStampMSec", FMT_INT32, 1, 84},
};
// Offset 70 is interval and offset 84 is timeStampUSec in this record. Since the bytes cannot tell
// it from the layout above, the choice of handle has to.
constexpr FieldDef kGlbDataHdrStructFields[] = {
    {"keyword", FMT_CHAR, 64, 0},
    {"size", FMT_INT16, 1, 64},
    {"format", FMT_INT16, 1, 66},
    {"status", FMT_INT16, 1, 68},
    {"interval", FMT_INT16, 1, 70},
    {"dataStamp", FMT_INT32, 1, 72},
    {"sysStamp", FMT_INT32, 1, 76},
    {"timeStamp", FMT_INT32, 1, 80},
    {"timeStampUSec", FMT_INT32, 1, 84},
};
// Ends at 96, the offset at which _swapBytes starts to reverse the values of a FMT_SPECTRUM
// buffer. The two must change together.
constexpr FieldDef kSpectrumHeaderStructFields[] = {
    {"comment", FMT_CHAR, 80, 0},
    {"tm", FMT_INT32, 1, 80},
    {"start", FMT_FLOAT, 1, 84},
    {"inc", FMT_FLOAT, 1, 88},
    {"status", FMT_INT32, 1, 92},
};
// 24 statistics floats from 116 end at 212, and 8 timing values end at 244. That is the header
// length _swapBytes skips for FMT_GSPECTRUM.
constexpr FieldDef kGSpectrumHeaderStructFields[] = {
    {"comment", FMT_CHAR, 80, 0},
    {"id", FMT_INT32, 1, 80},
    {"tm", FMT_INT32, 1, 84},
    {"start", FMT_FLOAT, 1, 88},
    {"inc", FMT_FLOAT, 1, 92},
    {"status", FMT_INT32, 1, 96},
    {"groups", FMT_INT32, 1, 100},
    {"group_size", FMT_INT32, 1, 104},
    {"group_inc", FMT_FLOAT, 1, 108},
    {"stat_mask", FMT_INT32, 1, 112},
    {"statistics", FMT_FLOAT, 24, 116},
    {"timing_param", FMT_INT32, 8, 212},
};
// The last field ends at 184 + 4 = 188. _swapBytes reverses the two trailing values of a
// FMT_AIMAGE element at 188 and 192, right behind this span.
constexpr FieldDef kImageHeaderStructFields[] = {
    {"baseTag", FMT_INT32, 1, 0},
    {"cameraPortId", FMT_INT32, 1, 4},
    {"version", FMT_INT32, 1, 8},
    {"totalLength", FMT_INT32, 1, 12},
    {"timestampSec", FMT_INT32, 1, 16},
    {"timestampUSec", FMT_INT32, 1, 20},
    {"cameraPort", FMT_CHAR, 64, 24},
    {"sourceWidth", FMT_INT32, 1, 88},
    {"sourceHeight", FMT_INT32, 1, 92},
    {"aoiWidth", FMT_INT32, 1, 96},
    {"aoiHeight", FMT_INT32, 1, 100},
    {"xStart", FMT_INT32, 1, 104},
    {"yStart", FMT_INT32, 1, 108},
    {"bytesPerPixel", FMT_INT32, 1, 112},
    {"effBitsPerPixel", FMT_INT32, 1, 116},
    {"horzBinning", FMT_INT32, 1, 120},
    {"vertBinning", FMT_INT32, 1, 124},
    {"sourceFormat", FMT_INT32, 1, 128},
    {"imageFormat", FMT_INT32, 1, 132},
    {"frameNumber", FMT_INT32, 1, 136},
    {"evnNum", FMT_INT32, 1, 140},
    {"xScale", FMT_FLOAT, 1, 144},
    {"yScale", FMT_FLOAT, 1, 148},
    {"imageRotation", FMT_FLOAT, 1, 152},
    {"fspare1", FMT_FLOAT, 1, 156},
    {"fspare2", FMT_FLOAT, 1, 160},
    {"fspare3", FMT_FLOAT, 1, 164},
    {"imageFlags", FMT_INT32, 1, 168},
    {"ispare1", FMT_INT32, 1, 172},
    {"ispare2", FMT_INT32, 1, 176},
    {"ispare3", FMT_INT32, 1, 180},
    {"appFrameSize", FMT_INT32, 1, 184},
};
// Only the leading part of the record. The fields of each dimension are added by
// register_untagged, after this table.
constexpr FieldDef kMDAHeaderStructFields[] = {
    {"cmt", FMT_CHAR, 80, 0},
    {"ndim", FMT_INT32, 1, 80},
    {"fmt", FMT_INT32, 1, 84},
};
// 32 integers, each at four times its row number, which gives the 128 bytes stated in kTagged. A
// new setting has to take over reserved4 or change that size as well.
constexpr FieldDef kSrvSetQyFields[] = {
    {"srvWorkArea", FMT_INT32, 1, 0},
    {"cycDeadBand", FMT_INT32, 1, 4},
    {"minPollInterval", FMT_INT32, 1, 8},
    {"conTblCapacity", FMT_INT32, 1, 12},
    {"conRenewalLen", FMT_INT32, 1, 16},
    {"clnTblCapacity", FMT_INT32, 1, 20},
    {"ackOnChange", FMT_INT32, 1, 24},
    {"srvBurstLimit", FMT_INT32, 1, 28},
    {"srvBurstCycDly", FMT_INT32, 1, 32},
    {"srvPacketMTU", FMT_INT32, 1, 36},
    {"tcpMaxMsgSize", FMT_INT32, 1, 40},
    {"tcpTblCapacity", FMT_INT32, 1, 44},
    {"srvSendBuffers", FMT_INT32, 1, 48},
    {"srvRecvBuffers", FMT_INT32, 1, 52},
    {"srvLazySched", FMT_INT32, 1, 56},
    {"srvBkgTskRentr", FMT_INT32, 1, 60},
    {"srvCycInSepThrd", FMT_INT32, 1, 64},
    {"tcpTraInSepThrd", FMT_INT32, 1, 68},
    {"clnWorkArea", FMT_INT32, 1, 72},
    {"lnkTblCapacity", FMT_INT32, 1, 76},
    {"clnBurstLimit", FMT_INT32, 1, 80},
    {"clnSendBuffers", FMT_INT32, 1, 84},
    {"clnRecvBuffers", FMT_INT32, 1, 88},
    {"clnRecvQueue", FMT_INT32, 1, 92},
    {"useLoopbackAddr", FMT_INT32, 1, 96},
    {"useWdogLinks", FMT_INT32, 1, 100},
    {"allowCommonLnks", FMT_INT32, 1, 104},
    {"retryOnTimeout", FMT_INT32, 1, 108},
    {"srvSchedIntvl", FMT_INT32, 1, 112},
    {"srvRetrdRemovl", FMT_INT32, 1, 116},
    {"srvAllowRemote", FMT_INT32, 1, 120},
    {"reserved4", FMT_INT32, 1, 124},
};
// The two 6-byte addresses bring the offset from 20 to 32, so the text and integers after them
// need no padding. The record ends at 64.
constexpr FieldDef kFDSr4Fields[] = {
    {"Name", FMT_CHAR, 16, 0},
    {"IPXNetwork", FMT_BYTE, 4, 16},
    {"IPXNode", FMT_BYTE, 6, 20},
    {"IPXImmAddr", FMT_BYTE, 6, 26},
    {"IP", FMT_CHAR, 16, 32},
    {"IPh_addr", FMT_CHAR, 4, 48},
    {"portOffset", FMT_INT32, 1, 52},
    {"TransProt", FMT_INT32, 1, 56},
    {"kospProtocol", FMT_INT32, 1, 60},
};
// netAdr and lclAdr are raw bytes of 16 and 8, and strAdr holds 40 characters from 40 to 80. The
// four integers after it end at 96.
constexpr FieldDef kFASr5Fields[] = {
    {"Name", FMT_CHAR, 16, 0},
    {"netAdr", FMT_BYTE, 16, 16},
    {"lclAdr", FMT_BYTE, 8, 32},
    {"strAdr", FMT_CHAR, 40, 40},
    {"portOffset", FMT_INT32, 1, 80},
    {"TransProt", FMT_INT32, 1, 84},
    {"kospProtocol", FMT_INT32, 1, 88},
    {"addrFlags", FMT_INT32, 1, 92},
};
// A record of its own with a 32-byte description; it does not start with
// kPropertyQueryCommonFields, whose description has 64 bytes.
constexpr FieldDef kPQSFields[] = {
    {"property", FMT_CHAR, 32, 0},
    {"description", FMT_CHAR, 32, 32},
    {"size", FMT_INT16, 1, 64},
    {"format", FMT_BYTE, 1, 66},
    {"access", FMT_BYTE, 1, 67},
};
// The property query records of both generations begin alike.
constexpr FieldDef kPropertyQueryCommonFields[] = {
    {"property", FMT_CHAR, 32, 0},
    {"description", FMT_CHAR, 64, 32},
    {"redirection", FMT_CHAR, 32, 96},
    {"tagOut", FMT_CHAR, 8, 128},
    {"tagIn", FMT_CHAR, 8, 136},
    {"units", FMT_CHAR, 16, 144},
    {"min", FMT_FLOAT, 1, 160},
    {"max", FMT_FLOAT, 1, 164},
    {"sizeOut", FMT_INT32, 1, 168},
    {"sizeIn", FMT_INT32, 1, 172},
    {"overloads", FMT_INT32, 1, 176},
    {"historyShort", FMT_INT16, 1, 180},
    {"historyLong", FMT_INT16, 1, 182},
};
// Continues the common fields, which end at 184. The four bytes are one field here, while
// kXPQSFields names each of them separately. The record ends at 188.
constexpr FieldDef kPQSXFields[] = {
    {"formats", FMT_BYTE, 4, 184},
};
// Also continues the common fields at 184. The three reserved 16-bit values at 218 fill the record
// up to the 224 bytes given in kTagged.
constexpr FieldDef kXPQSFields[] = {
    {"formatOut", FMT_BYTE, 1, 184},
    {"formatIn", FMT_BYTE, 1, 185},
    {"access", FMT_BYTE, 1, 186},
    {"graphType", FMT_BYTE, 1, 187},
    {"rangeUnits", FMT_CHAR, 16, 188},
    {"rangeMin", FMT_FLOAT, 1, 204},
    {"rangeMax", FMT_FLOAT, 1, 208},
    {"numRows", FMT_INT16, 1, 212},
    {"rowSize", FMT_INT16, 1, 214},
    {"arrayType", FMT_INT16, 1, 216},
    {"reserved", FMT_INT16, 3, 218},
};
// Lists the same fields in the same order as the common fields followed by kXPQSFields, but with
// longer texts: 32 more bytes for property, 160 for redirection and 8 for each tag. That is 208
// more, and 224 + 208 = 432.
constexpr FieldDef kPRPQSr4Fields[] = {
    {"property", FMT_CHAR, 64, 0},
    {"description", FMT_CHAR, 64, 64},
    {"redirection", FMT_CHAR, 192, 128},
    {"tagOut", FMT_CHAR, 16, 320},
    {"tagIn", FMT_CHAR, 16, 336},
    {"units", FMT_CHAR, 16, 352},
    {"min", FMT_FLOAT, 1, 368},
    {"max", FMT_FLOAT, 1, 372},
    {"sizeOut", FMT_INT32, 1, 376},
    {"sizeIn", FMT_INT32, 1, 380},
    {"overloads", FMT_INT32, 1, 384},
    {"historyShort", FMT_INT16, 1, 388},
    {"historyLong", FMT_INT16, 1, 390},
    {"formatOut", FMT_BYTE, 1, 392},
    {"formatIn", FMT_BYTE, 1, 393},
    {"access", FMT_BYTE, 1, 394},
    {"graphType", FMT_BYTE, 1, 395},
    {"rangeUnits", FMT_CHAR, 16, 396},
    {"rangeMin", FMT_FLOAT, 1, 412},
    {"rangeMax", FMT_FLOAT, 1, 416},
    {"numRows", FMT_INT16, 1, 420},
    {"rowSize", FMT_INT16, 1, 422},
    {"arrayType", FMT_INT16, 1, 424},
    {"reserved", FMT_INT16, 3, 426},
};
// Five texts fill the first 256 bytes (32 + 32 + 64 + 64 + 64); four 4-byte values bring the
// record to 272.
constexpr FieldDef kDEVQSr5Fields[] = {
    {"context", FMT_CHAR, 32, 0},
    {"server", FMT_CHAR, 32, 32},
    {"name", FMT_CHAR, 64, 64},
    {"description", FMT_CHAR, 64, 128},
    {"location", FMT_CHAR, 64, 192},
    {"z-position", FMT_FLOAT, 1, 256},
    {"mask", FMT_INT32, 1, 260},
    {"region", FMT_INT32, 1, 264},
    {"number", FMT_INT32, 1, 268},
};
// Six 16-bit counts run from 32 to 44. Their even number keeps the 32-bit counters after them
// aligned without padding.
constexpr FieldDef kAQSFields[] = {
    {"fecName", FMT_CHAR, 16, 0},
    {"numCalls", FMT_INT32, 1, 16},
    {"localtime", FMT_INT32, 1, 20},
    {"starttime", FMT_INT32, 1, 24},
    {"sysPollRate", FMT_INT32, 1, 28},
    {"numBkgTasks", FMT_INT16, 1, 32},
    {"numContracts", FMT_INT16, 1, 34},
    {"numClients", FMT_INT16, 1, 36},
    {"numTgtCont", FMT_INT16, 1, 38},
    {"numTgtCln", FMT_INT16, 1, 40},
    {"numConnections", FMT_INT16, 1, 42},
    {"numTimeouts", FMT_INT32, 1, 44},
    {"numArrivals", FMT_INT32, 1, 48},
    {"numUDPPkts", FMT_INT32, 1, 52},
    {"numTCPPkts", FMT_INT32, 1, 56},
    {"numIPXPkts", FMT_INT32, 1, 60},
    {"numSPSPkts", FMT_INT32, 1, 64},
};
// hEqm, access and the two formats are single bytes at 64 to 67. The record ends at 92.
constexpr FieldDef kCONQSFields[] = {
    {"property", FMT_CHAR, 32, 0},
    {"device", FMT_CHAR, 16, 32},
    {"eqm", FMT_CHAR, 8, 48},
    {"sizeIn", FMT_INT32, 1, 56},
    {"sizeOut", FMT_INT32, 1, 60},
    {"hEqm", FMT_BYTE, 1, 64},
    {"access", FMT_BYTE, 1, 65},
    {"formatIn", FMT_BYTE, 1, 66},
    {"formatOut", FMT_BYTE, 1, 67},
    {"tagIn", FMT_CHAR, 8, 68},
    {"tagOut", FMT_CHAR, 8, 76},
    {"pollRate", FMT_INT32, 1, 84},
    {"nClients", FMT_INT32, 1, 88},
};
// The same fields in the same order as kCONQSFields, with 64-byte property and device and 16-byte
// tags. The longer texts add 32 + 48 + 8 + 8 = 96 bytes, from 92 to 188.
constexpr FieldDef kCTQSr4Fields[] = {
    {"property", FMT_CHAR, 64, 0},
    {"device", FMT_CHAR, 64, 64},
    {"eqm", FMT_CHAR, 8, 128},
    {"sizeIn", FMT_INT32, 1, 136},
    {"sizeOut", FMT_INT32, 1, 140},
    {"hEqm", FMT_BYTE, 1, 144},
    {"access", FMT_BYTE, 1, 145},
    {"formatIn", FMT_BYTE, 1, 146},
    {"formatOut", FMT_BYTE, 1, 147},
    {"tagIn", FMT_CHAR, 16, 148},
    {"tagOut", FMT_CHAR, 16, 164},
    {"pollRate", FMT_INT32, 1, 180},
    {"nClients", FMT_INT32, 1, 184},
};
// ipxNode ends at 34, so two padding bytes come before the socket address at 36. Its port, address
// and filler sit at 38, 40 and 44, which are sockaddr_in's offsets 2, 4 and 8 added to 36. The
// host record takes 56 bytes, its fields only 54.
constexpr FieldDef kCLNQSFields[] = {
    {"username", FMT_CHAR, 16, 0},
    {"ipxAddr", FMT_BYTE, 12, 16},
    {"ipxNode", FMT_BYTE, 6, 28},
    {"ipFamily", FMT_INT16, 1, kClnFamilyOffset},
    {"ipPort", FMT_INT16, 1, 38},
    {"ipAddr", FMT_BYTE, 4, 40},
    {"ipZero", FMT_BYTE, 8, 44},
    {"numContracts", FMT_INT16, 1, 52},
    {"inetProtocol", FMT_INT16, 1, 54},
};
// The one tagged layout that is not sealed, so kTagged states neither host size nor reserve count
// for it. Its fields run without gaps to 76.
constexpr FieldDef kClnInfoQSFields[] = {
    {"username", FMT_CHAR, 16, 0},
    {"address", FMT_CHAR, 40, 16},
    {"appType", FMT_CHAR, 8, 56},
    {"pid", FMT_INT32, 1, 64},
    {"port", FMT_UINT16, 1, 68},
    {"numContracts", FMT_INT16, 1, 70},
    {"kospProtocol", FMT_INT16, 1, 72},
    {"inetProtocol", FMT_INT16, 1, 74},
};
// almData has only 6 bytes here, at 60, which lets format and length follow at 66 and 67. The
// later alarm layouts move these fields, so offsets cannot be shared between them.
constexpr FieldDef kAMSFields[] = {
    {"server", FMT_CHAR, 16, 0},
    {"device", FMT_CHAR, 16, 16},
    {"almTag", FMT_CHAR, 16, 32},
    {"almCode", FMT_INT32, 1, 48},
    {"almTime", FMT_INT32, 1, 52},
    {"almMask", FMT_INT32, 1, 56},
    {"almData", FMT_BYTE, 6, 60},
    {"almDataFormat", FMT_BYTE, 1, 66},
    {"almDataLen", FMT_BYTE, 1, 67},
    {"almSeverity", FMT_BYTE, 1, 68},
    {"almDescriptor", FMT_BYTE, 1, 69},
    {"almSystem", FMT_INT16, 1, 70},
};
// Adds start times, microseconds and the two almOsc bytes to the older record, and 64 data bytes.
// The two closing bytes at 222 and 223 fill the record to 224.
constexpr FieldDef kAMSr4Fields[] = {
    {"server", FMT_CHAR, 32, 0},
    {"device", FMT_CHAR, 64, 32},
    {"almTag", FMT_CHAR, 32, 96},
    {"almCode", FMT_INT32, 1, 128},
    {"almTime", FMT_INT32, 1, 132},
    {"almTimeUSec", FMT_INT32, 1, 136},
    {"almStart", FMT_INT32, 1, 140},
    {"almStartUSec", FMT_INT32, 1, 144},
    {"almMask", FMT_INT32, 1, 148},
    {"almData", FMT_BYTE, 64, 152},
    {"almDataFormat", FMT_BYTE, 1, 216},
    {"almDataLen", FMT_BYTE, 1, 217},
    {"almSeverity", FMT_BYTE, 1, 218},
    {"almDescriptor", FMT_BYTE, 1, 219},
    {"almSystem", FMT_INT16, 1, 220},
    {"almOscWindow", FMT_BYTE, 1, 222},
    {"almOscPinned", FMT_BYTE, 1, 223},
};
// Same fields and order as kAMSr4Fields; almTag grows by 32 bytes and almData by 128, so
// everything from almCode on is shifted and the record grows from 224 to 384.
constexpr FieldDef kAMSr5Fields[] = {
    {"server", FMT_CHAR, 32, 0},
    {"device", FMT_CHAR, 64, 32},
    {"almTag", FMT_CHAR, 64, 96},
    {"almCode", FMT_INT32, 1, 160},
    {"almTime", FMT_INT32, 1, 164},
    {"almTimeUSec", FMT_INT32, 1, 168},
    {"almStart", FMT_INT32, 1, 172},
    {"almStartUSec", FMT_INT32, 1, 176},
    {"almMask", FMT_INT32, 1, 180},
    {"almData", FMT_BYTE, 192, 184},
    {"almDataFormat", FMT_BYTE, 1, 376},
    {"almDataLen", FMT_BYTE, 1, 377},
    {"almSeverity", FMT_BYTE, 1, 378},
    {"almDescriptor", FMT_BYTE, 1, 379},
    {"almSystem", FMT_INT16, 1, 380},
    {"almOscWindow", FMT_BYTE, 1, 382},
    {"almOscPinned", FMT_BYTE, 1, 383},
};
// devText has 38 bytes rather than 40, so that almSystem fits at 114 and dataText starts at 116.
// Lengthening it would move the rest of the record.
constexpr FieldDef kADSFields[] = {
    {"almTag", FMT_CHAR, 16, 0},
    {"almCode", FMT_INT32, 1, 16},
    {"almMask", FMT_INT32, 1, 20},
    {"almSeverity", FMT_INT16, 1, 24},
    {"almDataFormat", FMT_BYTE, 1, 26},
    {"almDataLen", FMT_BYTE, 1, 27},
    {"timeRes", FMT_INT32, 1, 28},
    {"timeChan", FMT_INT16, 1, 32},
    {"timeModule", FMT_INT16, 1, 34},
    {"almText", FMT_CHAR, 40, 36},
    {"devText", FMT_CHAR, 38, 76},
    {"almSystem", FMT_INT16, 1, 114},
    {"dataText", FMT_CHAR, 40, 116},
    {"url", FMT_CHAR, 40, 156},
    {"numDefs", FMT_INT32, 1, 196},
};
// A 4-byte index followed by 256 characters, 260 bytes in all. The 256 in its kTagged row is the
// reserve count, not this text length.
constexpr FieldDef kFiltFields[] = {
    {"FilterIdx", FMT_INT32, 1, 0},
    {"FilterLink", FMT_CHAR, 256, 4},
};
// almSystem and almSeverity stand together at 40 and 42, before the data format, whereas
// kADSFields keeps almSystem at 114. There are no time fields and no numDefs.
constexpr FieldDef kADSr4Fields[] = {
    {"almTag", FMT_CHAR, 32, 0},
    {"almCode", FMT_INT32, 1, 32},
    {"almMask", FMT_INT32, 1, 36},
    {"almSystem", FMT_INT16, 1, 40},
    {"almSeverity", FMT_INT16, 1, 42},
    {"almDataFormat", FMT_BYTE, 1, 44},
    {"almDataLen", FMT_BYTE, 1, 45},
    {"almOscWindow", FMT_BYTE, 1, 46},
    {"almOscPinned", FMT_BYTE, 1, 47},
    {"almText", FMT_CHAR, 64, 48},
    {"devText", FMT_CHAR, 64, 112},
    {"dataText", FMT_CHAR, 64, 176},
    {"url", FMT_CHAR, 128, 240},
};
// Same fields and order as kADSr4Fields; almTag grows by 32 bytes and almText by 64, which takes
// the record from 368 to 464.
constexpr FieldDef kADSr5Fields[] = {
    {"almTag", FMT_CHAR, 64, 0},
    {"almCode", FMT_INT32, 1, 64},
    {"almMask", FMT_INT32, 1, 68},
    {"almSystem", FMT_INT16, 1, 72},
    {"almSeverity", FMT_INT16, 1, 74},
    {"almDataFormat", FMT_BYTE, 1, 76},
    {"almDataLen", FMT_BYTE, 1, 77},
    {"almOscWindow", FMT_BYTE, 1, 78},
    {"almOscPinned", FMT_BYTE, 1, 79},
    {"almText", FMT_CHAR, 128, 80},
    {"devText", FMT_CHAR, 64, 208},
    {"dataText", FMT_CHAR, 64, 272},
    {"url", FMT_CHAR, 128, 336},
};
// The severities run hi, hiwarn, lo, lowarn, but the thresholds run hi, lo, hiwarn, lowarn. Do not
// pair them by position. The 208 bytes are also the leading part of AWSr5.
constexpr FieldDef kAWSr4Fields[] = {
    {"eqm", FMT_CHAR, 8, 0},
    {"dev", FMT_CHAR, 64, 8},
    {"prp", FMT_CHAR, 64, 72},
    {"len", FMT_INT32, 1, 136},
    {"fmt", FMT_INT32, 1, 140},
    {"arrayType", FMT_INT32, 1, 144},
    {"almSystem", FMT_INT32, 1, 148},
    {"genSeverity", FMT_INT32, 1, 152},
    {"hiSeverity", FMT_INT32, 1, 156},
    {"hiwarnSeverity", FMT_INT32, 1, 160},
    {"loSeverity", FMT_INT32, 1, 164},
    {"lowarnSeverity", FMT_INT32, 1, 168},
    {"valueCheck", FMT_INT32, 1, 172},
    {"valueMask", FMT_INT32, 1, 176},
    {"valueNormal", FMT_INT32, 1, 180},
    {"cnts", FMT_INT32, 1, 184},
    {"cntsThreshold", FMT_INT32, 1, 188},
    {"hiThreshold", FMT_FLOAT, 1, 192},
    {"loThreshold", FMT_FLOAT, 1, 196},
    {"hiwarnThreshold", FMT_FLOAT, 1, 200},
    {"lowarnThreshold", FMT_FLOAT, 1, 204},
};
// Only the addition to kAWSr4Fields, hence the first offset of 208. Any change in the length of
// that table has to move all offsets here. The filter text ends at 388 + 256 = 644.
constexpr FieldDef kAWSr5Fields[] = {
    {"code", FMT_INT32, 1, 208},
    {"codeHigh", FMT_INT32, 1, 212},
    {"codeHighWarn", FMT_INT32, 1, 216},
    {"codeLow", FMT_INT32, 1, 220},
    {"codeLowWarn", FMT_INT32, 1, 224},
    {"tagNormal", FMT_CHAR, 32, 228},
    {"tagHigh", FMT_CHAR, 32, 260},
    {"tagHighWarn", FMT_CHAR, 32, 292},
    {"tagLow", FMT_CHAR, 32, 324},
    {"tagLowWarn", FMT_CHAR, 32, 356},
    {"filter", FMT_CHAR, 256, 388},
};
// The two texts take 128 bytes and nine 4-byte values follow, the last two as floats, up to 164.
constexpr FieldDef kHRSr4Fields[] = {
    {"property", FMT_CHAR, 64, 0},
    {"device", FMT_CHAR, 64, 64},
    {"dataSize", FMT_INT32, 1, 128},
    {"dataFormat", FMT_INT32, 1, 132},
    {"pollingRate", FMT_INT32, 1, 136},
    {"archiveRate", FMT_INT32, 1, 140},
    {"depthShort", FMT_INT32, 1, 144},
    {"depthLong", FMT_INT32, 1, 148},
    {"heartbeat", FMT_INT32, 1, 152},
    {"tolerancePct", FMT_FLOAT, 1, 156},
    {"toleranceAbs", FMT_FLOAT, 1, 160},
};
// The four doubles come first, so they lie on multiples of 8 and the integers after them need no
// padding. maximum precedes minimum.
constexpr FieldDef kDSUMMARYFields[] = {
    {"average", FMT_DOUBLE, 1, 0},
    {"deviation", FMT_DOUBLE, 1, 8},
    {"maximum", FMT_DOUBLE, 1, 16},
    {"minimum", FMT_DOUBLE, 1, 24},
    {"timeAve", FMT_INT32, 1, 32},
    {"timeMax", FMT_INT32, 1, 36},
    {"timeMin", FMT_INT32, 1, 40},
    {"counts", FMT_INT32, 1, 44},
};
// The texts end at 352 and two integers bring the offset to 360, a multiple of 8, where the
// doubles start.
constexpr FieldDef kCLOGFields[] = {
    {"context", FMT_CHAR, 32, 0},
    {"tag", FMT_CHAR, 32, 32},
    {"logger", FMT_CHAR, 32, 64},
    {"text", FMT_CHAR, 256, 96},
    {"priority", FMT_INT32, 1, 352},
    {"status", FMT_INT32, 1, 356},
    {"timeSent", FMT_DOUBLE, 1, 360},
    {"timeLogged", FMT_DOUBLE, 1, 368},
};
// mode, access and both formats are 16-bit values here, while kCTQSr4Fields stores access and the
// formats in single bytes. The closing 16-bit reserved value fills the record to 276.
constexpr FieldDef kCONTBLr4Fields[] = {
    {"expName", FMT_CHAR, 32, 0},
    {"prpName", FMT_CHAR, 64, 32},
    {"devName", FMT_CHAR, 64, 96},
    {"context", FMT_CHAR, 32, 160},
    {"eqm", FMT_CHAR, 8, 192},
    {"mode", FMT_INT16, 1, 200},
    {"access", FMT_INT16, 1, 202},
    {"formatIn", FMT_INT16, 1, 204},
    {"formatOut", FMT_INT16, 1, 206},
    {"sizeIn", FMT_INT32, 1, 208},
    {"sizeOut", FMT_INT32, 1, 212},
    {"strTagIn", FMT_CHAR, 16, 216},
    {"strTagOut", FMT_CHAR, 16, 232},
    {"pollRate", FMT_INT32, 1, 248},
    {"heartbeat", FMT_INT32, 1, 252},
    {"starttime", FMT_INT32, 1, 256},
    {"dtimestamp", FMT_INT32, 1, 260},
    {"dtimestampMSEC", FMT_INT32, 1, 264},
    {"counter", FMT_INT32, 1, 268},
    {"linkStatus", FMT_INT16, 1, 272},
    {"reserved", FMT_INT16, 1, 274},
};
// Four texts of 16, 16, 64 and 64 bytes put the double at 160, which is a multiple of 8.
constexpr FieldDef kWRACCTBLFields[] = {
    {"user", FMT_CHAR, 16, 0},
    {"addr", FMT_CHAR, 16, 16},
    {"prp", FMT_CHAR, 64, 32},
    {"dev", FMT_CHAR, 64, 96},
    {"timestamp", FMT_DOUBLE, 1, 160},
};
// The one layout in kTagged without a handle; it is reached by its tag alone.
constexpr FieldDef kRgnRuleFields[] = {
    {"pattern", FMT_CHAR, 64, 0},
    {"region", FMT_CHAR, 16, 64},
    {"code", FMT_INT32, 1, 80},
};

// A table and its number of rows. It points at the constant tables above and owns nothing.
struct FieldList {
    const FieldDef* fields;
    size_t count;
};

// Ties a table to the global handle whose list it fills. These layouts have no tag, so the handle
// is the way to reach them.
struct UntaggedDef {
    StructField** handle;
    FieldList own;
};

// Reserve counts below 0 stand for gMaxAMSCapacity.
constexpr int kAmsCapacity = -1;

// A layout found by tag. own and the optional leading table make up one record, and hostSize and
// reserved are passed on only if seal is set. hostSize must equal the size of the structure in
// memory, because it is the step between nested host records.
struct TaggedDef {
    const char* tag;
    StructField** handle; // null: no handle
    int hostSize;
    int reserved;
    bool seal;
    FieldList own;
    FieldList leading = {nullptr, 0}; // fields shared with an older record, first
};

// The row count comes from sizeof, so the argument must be one of the arrays themselves; a pointer
// would give a wrong count without an error.
#define LAYOUT(fields) FieldList{fields, sizeof(fields) / sizeof(fields[0])}

// In order of registration.
const UntaggedDef kUntagged[] = {
    {&PktHdrStructStruct, LAYOUT(kPktHdrStructStructFields)},
    {&ReqHdrStructStruct, LAYOUT(kReqHdrStructStructFields)},
    {&RspHdrStructStruct, LAYOUT(kRspHdrStructStructFields)},
    {&SubReqHdrStruct, LAYOUT(kSubReqHdrStructFields)},
    {&SubInfoPktStruct, LAYOUT(kSubInfoPktStructFields)},
    {&SubInfoPkt3Struct, LAYOUT(kSubInfoPkt3StructFields)},
    {&PrdrHdr3Struct, LAYOUT(kPrdrHdr3StructFields)},
    {&PrdrHdrStruct, LAYOUT(kPrdrHdrStructFields)},
    {&SubRspHdrStruct, LAYOUT(kSubRspHdrStructFields)},
    {&RPCDataStructStruct, LAYOUT(kRPCDataStructStructFields)},
    {&RPCFecStructStruct, LAYOUT(kRPCFecStructStructFields)},
    {&ServerStateStructStruct, LAYOUT(kServerStateStructStructFields)},
    {&GlbDataHdr3Struct, LAYOUT(kGlbDataHdr3StructFields)},
    {&GlbDataHdr4Struct, LAYOUT(kGlbDataHdr4StructFields)},
    {&GlbDataHdrStruct, LAYOUT(kGlbDataHdrStructFields)},
    {&SpectrumHeaderStruct, LAYOUT(kSpectrumHeaderStructFields)},
    {&GSpectrumHeaderStruct, LAYOUT(kGSpectrumHeaderStructFields)},
    {&ImageHeaderStruct, LAYOUT(kImageHeaderStructFields)},
    {&MDAHeaderStruct, LAYOUT(kMDAHeaderStructFields)},
};

// Host sizes must agree with the tables: PQSX is 184 common bytes plus 4 of its own, 188. A row
// with a leading table names it last although its fields are registered first.
const TaggedDef kTagged[] = {
    {"SrvSetQy", &ServerSettingsStructStruct, 128, 1, true, LAYOUT(kSrvSetQyFields)},
    {"FDSr4", &FDSStructStruct, 64, 1, true, LAYOUT(kFDSr4Fields)},
    {"FASr5", &FASStructStruct, 96, 1, true, LAYOUT(kFASr5Fields)},
    {"PQS", &PropertyQueryStructStruct, 68, 100, true, LAYOUT(kPQSFields)},
    {"PQSX", &PropertyQueryStructExStruct, 188, 100, true, LAYOUT(kPQSXFields), LAYOUT(kPropertyQueryCommonFields)},
    {"XPQS", &XPropertyQueryStructStruct, 224, 10, true, LAYOUT(kXPQSFields), LAYOUT(kPropertyQueryCommonFields)},
    {"PRPQSr4", &PrpQueryStructStruct, 432, 10, true, LAYOUT(kPRPQSr4Fields)},
    {"DEVQSr5", &DeviceQueryStructStruct, 272, 1, true, LAYOUT(kDEVQSr5Fields)},
    {"AQS", &ActivityQueryStructStruct, 68, 1, true, LAYOUT(kAQSFields)},
    {"CONQS", &CONTRACT3Struct, 92, 1, true, LAYOUT(kCONQSFields)},
    {"CTQSr4", &CONTRACTStruct, 188, 1, true, LAYOUT(kCTQSr4Fields)},
    {"CLNQS", &LClientQueryStructStruct, 56, 1, true, LAYOUT(kCLNQSFields)},
    {"ClnInfoQS", &ClnInfoQueryStructStruct, 0, 0, false, LAYOUT(kClnInfoQSFields)},
    {"AMS", &AMS3StructStruct, 72, kAmsCapacity, true, LAYOUT(kAMSFields)},
    {"AMSr4", &AMS4StructStruct, 224, kAmsCapacity, true, LAYOUT(kAMSr4Fields)},
    {"AMSr5", &ALMSStructStruct, 384, kAmsCapacity, true, LAYOUT(kAMSr5Fields)},
    {"ADS", &ADS3StructStruct, 200, 100, true, LAYOUT(kADSFields)},
    {"Filt", &FilterStructStruct, 260, 256, true, LAYOUT(kFiltFields)},
    {"ADSr4", &ADS4StructStruct, 368, 256, true, LAYOUT(kADSr4Fields)},
    {"ADSr5", &ADSStructStruct, 464, 256, true, LAYOUT(kADSr5Fields)},
    {"AWSr4", &AWSStructStruct, 208, 100, true, LAYOUT(kAWSr4Fields)},
    {"AWSr5", &AWLQSStructStruct, 644, 100, true, LAYOUT(kAWSr5Fields), LAYOUT(kAWSr4Fields)},
    {"HRSr4", &HRSStructStruct, 164, 1, true, LAYOUT(kHRSr4Fields)},
    {"DSUMMARY", &SummaryStructStruct, 48, 1, true, LAYOUT(kDSUMMARYFields)},
    {"CLOG", &CLOGStructStruct, 376, 1000, true, LAYOUT(kCLOGFields)},
    {"CONTBLr4", &ConTblInfoStructStruct, 276, 1000, true, LAYOUT(kCONTBLr4Fields)},
    {"WRACCTBL", &WriteAccessQueryStruct, 168, 1000, true, LAYOUT(kWRACCTBLFields)},
    {"RgnRule", nullptr, 84, 100, true, LAYOUT(kRgnRuleFields)},
};

#undef LAYOUT

// Makes start and shutdown exclude each other. The conversion code takes no lock when it reads the
// handles.
std::mutex g_init_mutex;
// Guarded by g_init_mutex. Without it a second start would add every untagged field to its list
// once more.
bool g_init_done = false;

// Stops at the first field that cannot be added and returns its code; fields added before that
// stay in their lists.
int register_untagged()
{
    for (const UntaggedDef& u : kUntagged)
        for (size_t i = 0; i < u.own.count; ++i) {
            const FieldDef& f = u.own.fields[i];
            const int rc = addtostruct(u.handle, f.hostOffset, f.count, f.format, nullptr, f.name);
            if (rc != cc::success) return rc;
        }
    // The six dimension groups of the MDA header.
    for (int d = 0; d < kMdaMaxDimensions; ++d) {
        // Groups repeat every sizeof(MdaDimension) bytes: for d = 1 each field lies one such step
        // beyond its counterpart for d = 0.
        const int base = static_cast<int>(offsetof(MdaRecord, dimensions)) + d * static_cast<int>(sizeof(MdaDimension));
        // The names are printf patterns for the index, so each must contain exactly one %d. The
        // offsets within the group, 0 to 44 plus a 4-byte float, cover 48 bytes.
        const FieldDef group[] = {
            {"len[%d]", FMT_INT32, 1, base + 0},     {"reserved[%d]", FMT_INT32, 1, base + 4},
            {"label[%d]", FMT_CHAR, 16, base + 8},   {"units[%d]", FMT_CHAR, 16, base + 24},
            {"min[%d]", FMT_FLOAT, 1, base + 40},    {"max[%d]", FMT_FLOAT, 1, base + 44},
        };
        for (const FieldDef& f : group) {
            char name[32];
            // For d = 2 the first row becomes "len[2]". The buffer bounds the name; a longer one
            // would be cut.
            std::snprintf(name, sizeof name, f.name, d);
            const int rc = addtostruct(&MDAHeaderStruct, f.hostOffset, f.count, f.format, nullptr, name);
            if (rc != cc::success) return rc;
        }
    }
    return cc::success;
}

// For each tag the order is fields, seal, lookup, handle. It stops at the first failure, so
// handles of later rows then remain null.
int register_tagged()
{
    for (const TaggedDef& t : kTagged) {
        // The leading table goes first because its fields hold the lower offsets: AWSr5 gets the
        // 21 rows of kAWSr4Fields, then its own 11. An empty leading list adds nothing.
        for (const FieldList& list : {t.leading, t.own})
            for (size_t i = 0; i < list.count; ++i) {
                const FieldDef& f = list.fields[i];
                const int rc = AddFieldToStruct(t.tag, f.hostOffset, f.count, f.format, f.name);
                if (rc != cc::success) return rc;
            }
        if (t.seal) {
            // Sealing comes after the last field has been added. The capacity is read at this
            // moment, and a later change to it does not alter the layout.
            const int rc = SealTaggedStruct(t.tag, t.hostSize, t.reserved == kAmsCapacity ? gMaxAMSCapacity : t.reserved);
            if (rc != cc::success) return rc;
        }
        // The handle is read only now because lists run newest first, so an earlier head would not
        // be that of the complete list.
        const StructListEntry* e = findstructEx(t.tag);
        if (e == nullptr) return cc::out_of_server_memory;
        if (t.handle != nullptr) *t.handle = e->fields;
    }
    return cc::success;
}

} // namespace

// Must run before a handle is passed to the swap functions. Later calls return success at once
// until freeControlStructs clears the flag. Concurrent callers wait on the mutex until the first
// has finished.
int initControlStructs()
{
    std::lock_guard<std::mutex> lock(g_init_mutex);
    if (g_init_done) return cc::success;
    // Set before the work, so registration is entered once per start and no field is added twice.
    g_init_done = true;
    // Held at 0 while the built-in layouts are entered, and set to 1 after the closing log line.
    logStructureEntries.store(0);
    int rc = register_untagged();
    // The tagged layouts are tried only if all untagged ones went in; the first failing code is
    // the one returned.
    if (rc == cc::success) rc = register_tagged();
    if (rc != cc::success) return rc;
    // Reached only when both lists are complete, so the mark falls after the last built-in entry.
    markStructRegistry();
    feclog("Control Structures Swap information registered");
    logStructureEntries.store(1);
    return cc::success;
}

namespace kosp::detail {

// No conversion may still be using a handle, since the mutex does not hold back readers.
void freeControlStructs()
{
    std::lock_guard<std::mutex> lock(g_init_mutex);
    // Untagged lists are released through their handle, which then takes whatever freeStruct
    // returns.
    for (const UntaggedDef& u : kUntagged) *u.handle = freeStruct(*u.handle);
    // Tagged lists hang on registry entries, so only the borrowed pointer is dropped here; freeing
    // it as well would release a list that the entry still refers to.
    for (const TaggedDef& t : kTagged)
        if (t.handle != nullptr) *t.handle = nullptr;
    // A new start registers them again.
    g_init_done = false;
}

// Also restores the default capacity, so the next start seals the alarm layouts with 1000. The
// mutex is not recursive and freeControlStructs takes it, so do not call this with the lock held.
void resetControlStructs()
{
    freeControlStructs();
    gMaxAMSCapacity = 1000;
}

} // namespace kosp::detail
