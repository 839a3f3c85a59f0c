#pragma once
// The kosp wire format of requests and responses at protocol levels 5, 6
// and 7: the request header and the block each link adds to a request, the
// response header and the block that answers each link. Client and server
// write and read them here.
//
// Every integer is little-endian on the wire and in these records (this
// library runs on little-endian hosts only), so the records are the wire
// bytes: packed, no padding. Readers take the bytes actually received and
// never read past them.
#include <cstdint>

#include "kosp/runtime/completion_codes.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the kosp wire format is little-endian");

inline constexpr int32_t kKospVersion = 0x00050300;
// The protocol level this library speaks.
inline constexpr int gKospProtocol = 7;
// numParts of a level-5 or level-6 request header.
inline constexpr int16_t kLegacyPartsMark = 0x6363;
// Bits of a link's mode that never travel: stream and everything from
// grouped up. 0x800 marks a request repeated after a time-out.
inline constexpr int kWireModeMask = 0xf7f;
inline constexpr int kModeRepeated = 0x800;
// A request block's interval is capped here by every reader.
inline constexpr int kMaxWireInterval = 65535;
// Status text of a level-5 response block with a non-zero code; at levels 6
// and 7 the server writes 192.
inline constexpr int kLevel5StatusSize = 32;
inline constexpr int kStatusSize = 192;

#pragma pack(push, 1)

// Request header of levels 5 and 6 (and older), 22 bytes.
struct PktHdrStruct {
    uint16_t totalSize;
    char userName[16];
    int16_t payloadType;   // protocol level
    int16_t numParts;      // 0x6363 at levels 5 and 6
};

// Request header of level 7, 48 bytes.
struct ReqHdrStruct {
    uint32_t totalSizeBytes;
    uint32_t headerSizeBytes;
    uint32_t pid;
    int32_t kospVersion;
    int16_t numberSegments;
    int16_t kospProtocol;
    uint16_t endianness;
    uint16_t encoding;
    char userName[16];
    char userType[8];
};

// Request block of level 7, 212 bytes; also the in-memory form of every
// level's block.
struct SubReqHdr {
    int32_t msgSize;
    int32_t extSize;
    int32_t mtu;
    int32_t blkId;
    int16_t numBlks;
    int16_t blkNum;
    int16_t id;
    int16_t mode;
    int32_t interval;
    int32_t startTime;
    char property[64];
    char deviceName[64];
    char eqm[8];
    int32_t sizeIn;
    int32_t sizeOut;
    uint8_t handle;
    uint8_t access;
    uint8_t formatIn;   // format code less 512
    uint8_t formatOut;
    char tagIn[16];
    char tagOut[16];
};

// Request block of level 6, 204 bytes.
struct SubInfoPkt {
    int16_t msgSize;
    int16_t extSize;
    int16_t mtu;
    int16_t numBlks;
    int16_t blkNum;
    int16_t id;
    int16_t mode;
    int16_t blkId;
    int32_t pollingRate;
    int32_t startTime;
    char property[64];
    char deviceName[64];
    char eqm[8];
    int32_t sizeIn;
    int32_t sizeOut;
    uint8_t handle;
    uint8_t access;
    uint8_t formatIn;
    uint8_t formatOut;
    char tagIn[16];
    char tagOut[16];
};

// Request block of level 5, 104 bytes.
struct SubInfoPkt3 {
    int16_t msgSize;
    int16_t mtu;
    uint8_t numBlks;
    uint8_t blkNum;
    int16_t id;
    int16_t mode;
    int16_t blkId;
    int32_t pollingRate;
    int32_t startTime;
    char property[32];
    char deviceName[16];
    char eqm[8];
    int32_t sizeIn;
    int32_t sizeOut;
    uint8_t handle;
    uint8_t access;
    uint8_t formatIn;
    uint8_t formatOut;
    char tagIn[8];
    char tagOut[8];
};

// Response header of level 7, 32 bytes; also the in-memory form of every
// level's response header.
struct RspHdrStruct {
    int32_t kospProtocol;
    uint32_t totalSizeBytes;
    uint32_t headerSizeBytes;
    int16_t numberSegments;
    uint8_t endianness;
    uint8_t encoding;
    char fecName[16];
};

// Response block of level 7, 56 bytes; also the in-memory form of every
// level's block.
struct SubRspHdr {
    int32_t msgSize;
    int16_t subId;
    int16_t compCode;
    int16_t numBlks;
    int16_t blkNum;
    int32_t mtu;
    int16_t dataFormat;   // format code less 512
    int16_t counter;
    int16_t kospProtocol;
    int16_t xferReason;
    int32_t starttime;
    int16_t statusSize;
    int16_t statusCode;
    int32_t tv_sec;
    int32_t tv_usec;
    int32_t userStamp;
    int32_t sysStamp;
    int32_t dataSize;
    int32_t sizeElements;
};

// Response block of level 6, 44 bytes.
struct PrdrHdr {
    int16_t msgSize;
    int16_t subId;
    int16_t compCode;
    int16_t numBlks;
    int16_t blkNum;
    int16_t mtu;
    int16_t formatOut;
    int16_t counter;
    int16_t kospProtocol;
    int16_t xferReason;
    int32_t startTimeTag;
    int16_t statusSize;
    int16_t statusCode;
    int32_t tv_sec;
    int32_t tv_usec;
    int32_t userStamp;
    int32_t sysStamp;
};

// Response block of level 5, 24 bytes.
struct PrdrHdr3 {
    int16_t msgSize;
    int16_t subId;
    int16_t compCode;
    int16_t numBlks;
    int16_t blkNum;
    int16_t mtu;
    int16_t timestampMsec;
    uint8_t formatOut;
    uint8_t counter;
    int32_t timestampSec;
    int32_t startTimeTag;
};

// Block of a network-globals packet, 88 bytes, behind the request header
// (level 7); the values follow it.
struct GlbDataHdr {
    char keyword[64];
    int16_t size;           // elements
    int16_t format;
    int16_t status;
    int16_t interval;       // heartbeat, ms
    int32_t dataStamp;
    int32_t sysStamp;
    int32_t timeStamp;      // seconds
    int32_t timeStampUSec;
};

// The same block at level 4: the send time's microseconds split into
// microseconds modulo 1000 and milliseconds.
struct GlbDataHdr4 {
    char keyword[64];
    int16_t size;
    int16_t format;
    int16_t status;
    int16_t timeStampUSEC;
    int32_t dataStamp;
    int32_t sysStamp;
    int32_t timeStamp;
    int32_t timeStampMSec;
};

#pragma pack(pop)

static_assert(sizeof(PktHdrStruct) == 22);
static_assert(sizeof(ReqHdrStruct) == 48);
static_assert(sizeof(SubReqHdr) == 212);
static_assert(sizeof(SubInfoPkt) == 204);
static_assert(sizeof(SubInfoPkt3) == 104);
static_assert(sizeof(RspHdrStruct) == 32);
static_assert(sizeof(SubRspHdr) == 56);
static_assert(sizeof(PrdrHdr) == 44);
static_assert(sizeof(PrdrHdr3) == 24);

// What the response-header reader learns from the first block.
struct ResponseSummary {
    int16_t protocol;
    int16_t subId;
    int16_t compCode;
    int16_t dataFormat;
    int16_t statusSize;
    int32_t starttime;
    int32_t sysStamp;
    int32_t userStamp;
};

// What a request block carries of its link. The link table's entry holds
// one; the packing fills the per-block numbers before each block.
struct LinkRequestFields {
    int32_t devNameExtSize;   // bytes of the device-name extension, 0 for none
    int32_t maxChunk;         // most input bytes per block
    int32_t blkId;            // request number, 0 to 999
    int32_t numBlks;
    int32_t blkNum;
    int32_t mode;             // bit 0x800 is cleared once a block is written
    int32_t pollRate;
    int32_t starttime;
    int32_t sizeIn;
    int32_t sizeOut;
    int32_t access;
    int32_t formatIn;
    int32_t formatOut;
    char prpName[64];
    char devName[64];         // for a longer name: 63 characters and "&"
    char strTagIn[16];
    char strTagOut[16];
};

// A format code as it travels (its low byte) and back.
inline uint8_t formatToWire(int format) { return static_cast<uint8_t>(format & 0xff); }
inline int formatFromWire(int wire) { return 512 + (wire & 0xff); }

// Header sizes by level; 0 for a level not spoken.
int requestHeaderSize(int level);
int requestBlockSize(int level);
int responseBlockSize(int level);

// Writes the request header of level (22 bytes up to level 6, 48 at 7) into
// out; returns the bytes written, or -94 for a level below 1 or above 7.
int prepOutgoingRequestHdr(int level, int totalSize, int numBlocks, const char* userName, const char* userType,
                           char* out);

// Reads a request header into its level-7 form. 0; 94 when the level-7
// header is shorter than 48 bytes or the level cannot be told; 103 when the
// header, or the whole request it announces, exceeds the received bytes.
int prepIncomingRequestHdr(ReqHdrStruct* header, const char* message, int received);
// The same without the whole-request test: for a stream whose message is
// still being collected.
int peekIncomingRequestHdr(ReqHdrStruct* header, const char* message, int received);

// Writes the request block of level for a link into out (its header only;
// the extension and input follow it). inputBytes counts the pad byte.
// Returns the bytes written, or -94 for a level other than 5, 6 and 7.
// Clears kModeRepeated in link->mode.
int prepOutgoingSubRequestHdr(int level, LinkRequestFields* link, const char* eqm, int inputBytes, int linkId,
                              char* out);

// Reads the request block of level at data into its level-7 form. 0; 94 for
// another level; 103 when the block's header does not fit in received or
// its msgSize is below the header or above received.
int prepIncomingSubRequestHdr(int level, SubReqHdr* out, const char* data, int received);

// Writes a response header: level 7 the 32-byte header (returns 32), levels
// 5 and 6 the size alone, 16 bits (returns 2) or, with wideSize, 32 bits
// (returns 4). -94 for another level.
int prepOutgoingResponseHdr(int level, int totalSize, int numBlocks, const char* fecName, int wideSize, char* out);

// Writes a response block given in level-7 form at level; returns the
// bytes written or -94.
int prepOutgoingSubResponseHdr(int level, const SubRspHdr* block, char* out);

// Reads the response header at data into its level-7 form and, when summary
// is given, the first block's summary. received: the bytes at data;
// streamLength: the length of a stream message, 0 for a datagram or TCP
// frame. Returns the protocol level (5, 6 or 7); 4 or less means the
// response cannot be read (also for a header or first block that exceeds
// the received bytes).
int prepIncomingResponseHdr(RspHdrStruct* header, ResponseSummary* summary, const char* data, int received,
                            int streamLength);

// Reads a response block of level into its level-7 form. 0; 94 for another
// level; 103 when the block header does not fit in received, or its msgSize
// is below its header or above received.
int prepIncomingSubResponseHdr(int level, SubRspHdr* out, const char* data, int received);

// Copies data into a request or response as it is.
void prepOutgoingData(void* destination, const void* source, int length);
