#pragma once
// The records of the local alarm server: active alarms, alarm definitions,
// watch entries, and the alarm structures as they go on the wire (host
// form; the structure registry swaps them).

#include <cstdint>
#include <sys/time.h>

struct FilterLink;

namespace kosp::alarms {

inline constexpr int kAlmDataSize = 192;
inline constexpr int kNumCompletionCodes = 186;

// Code-word flag bits.
inline constexpr uint32_t kCwSystem4000 = 1u << 27;   // reported alarm system gets 0x4000
inline constexpr uint32_t kCwSystemZero = 1u << 28;   // reported alarm system is 0
inline constexpr uint32_t kCwLink = 1u << 29;         // link alarm, link index in bits 16 and up
inline constexpr uint32_t kCwIndexed = 1u << 30;      // indexed alarm, index in bits 16 and up
inline constexpr uint32_t kCwServer = 1u << 31;       // reported under context/server

// Descriptor bits.
inline constexpr int kAlmNew = 0x01;
inline constexpr int kAlmHeartbeat = 0x02;
inline constexpr int kAlmOscillation = 0x04;
inline constexpr int kAlmDataChange = 0x08;
inline constexpr int kAlmTransient = 0x10;
inline constexpr int kAlmTerminated = 0x40;
inline constexpr int kAlmTest = 0x80;

// The code of a code word, for every lookup.
inline int alarmCodeOf(uint32_t codeWord)
{
    if (codeWord & kCwLink) return 65;
    if (codeWord & kCwIndexed) return static_cast<int>(codeWord & 0xff);
    return static_cast<int>(codeWord & 0x7ffffff);
}

// "AMSr5", 384 bytes.
struct ALMSStruct {
    char server[32];
    char device[64];
    char almTag[64];
    int32_t almCode;
    int32_t almTime;
    int32_t almTimeUSec;
    int32_t almStart;
    int32_t almStartUSec;
    int32_t almMask;
    uint8_t almData[kAlmDataSize];
    uint8_t almDataFormat;
    uint8_t almDataLen;
    uint8_t almSeverity;
    uint8_t almDescriptor;
    int16_t almSystem;
    uint8_t almOscWindow;
    uint8_t almOscPinned;
};
static_assert(sizeof(ALMSStruct) == 384);

// "AMSr4", 224 bytes.
struct AMS4Struct {
    char server[32];
    char device[64];
    char almTag[32];
    int32_t almCode;
    int32_t almTime;
    int32_t almTimeUSec;
    int32_t almStart;
    int32_t almStartUSec;
    int32_t almMask;
    uint8_t almData[64];
    uint8_t almDataFormat;
    uint8_t almDataLen;
    uint8_t almSeverity;
    uint8_t almDescriptor;
    int16_t almSystem;
    uint8_t almOscWindow;
    uint8_t almOscPinned;
};
static_assert(sizeof(AMS4Struct) == 224);

// "AMS", 72 bytes.
struct AMS3Struct {
    char server[16];
    char device[16];
    char almTag[16];
    int32_t almCode;
    int32_t almTime;
    int32_t almMask;
    uint8_t almData[6];
    uint8_t almDataFormat;
    uint8_t almDataLen;
    uint8_t almSeverity;
    uint8_t almDescriptor;
    int16_t almSystem;
};
static_assert(sizeof(AMS3Struct) == 72);

// "ADSr5", 464 bytes: an alarm definition.
struct ADSStruct {
    char almTag[64];
    int32_t almCode;
    int32_t almMask;
    int16_t almSystem;
    int16_t almSeverity;
    uint8_t almDataFormat;   // format - 512; 255 without data
    uint8_t almDataLen;
    uint8_t almOscWindow;
    uint8_t almOscPinned;
    char almText[128];
    char devText[64];
    char dataText[64];
    char url[128];
};
static_assert(sizeof(ADSStruct) == 464);

// "ADSr4", 368 bytes.
struct ADS4Struct {
    char almTag[32];
    int32_t almCode;
    int32_t almMask;
    int16_t almSystem;
    int16_t almSeverity;
    uint8_t almDataFormat;
    uint8_t almDataLen;
    uint8_t almOscWindow;
    uint8_t almOscPinned;
    char almText[64];
    char devText[64];
    char dataText[64];
    char url[128];
};
static_assert(sizeof(ADS4Struct) == 368);

// "ADS", 200 bytes.
struct ADS3Struct {
    char almTag[16];
    int32_t almCode;
    int32_t almMask;
    int16_t almSeverity;
    uint8_t almDataFormat;
    uint8_t almDataLen;
    int32_t timeRes;
    int16_t timeChan;
    int16_t timeModule;
    char almText[40];
    char devText[38];
    int16_t almSystem;
    char dataText[40];
    char url[40];
    int32_t numDefs;
};
static_assert(sizeof(ADS3Struct) == 200);

// "AWSr4", 208 bytes: the head of a watch entry.
struct AWSStruct {
    char eqm[8];
    char dev[64];
    char prp[64];
    int32_t len;
    int32_t fmt;
    int32_t arrayType;
    int32_t almSystem;
    int32_t genSeverity;
    int32_t hiSeverity;
    int32_t hiwarnSeverity;
    int32_t loSeverity;
    int32_t lowarnSeverity;
    int32_t valueCheck;     // 0 limits, 1 masked value must equal normal, -1 must differ
    int32_t valueMask;
    int32_t valueNormal;
    int32_t cnts;
    int32_t cntsThreshold;
    float hiThreshold;
    float loThreshold;
    float hiwarnThreshold;
    float lowarnThreshold;
};
static_assert(sizeof(AWSStruct) == 208);

// The codes and tags of a watch entry (after the 208 bytes).
struct AWSCodes {
    int32_t code;
    int32_t codeHigh;
    int32_t codeHighWarn;
    int32_t codeLow;
    int32_t codeLowWarn;
    char tagNormal[32];
    char tagHigh[32];
    char tagHighWarn[32];
    char tagLow[32];
    char tagLowWarn[32];
};
static_assert(sizeof(AWSCodes) == 180);

// "AWSr5", 644 bytes.
struct AWLQSStruct {
    AWSStruct aws;
    AWSCodes codes;
    char filter[256];
};
static_assert(sizeof(AWLQSStruct) == 644);

// "Filt", 260 bytes.
struct FilterStruct {
    int32_t FilterIdx;
    char FilterLink[256];
};
static_assert(sizeof(FilterStruct) == 260);

// The ALARMS request block, 16 bytes.
struct AlarmRequestBlock {
    int32_t start;
    int32_t stop;
    int32_t minSeverity;
    int32_t unused;
};

// A watch entry: its first 388 bytes are an AWSr5 record without filter.
struct AlmWatchEntry {
    AWSStruct aws;
    AWSCodes codes;
    FilterLink* filter;
    AlmWatchEntry* next;
};

} // namespace kosp::alarms

namespace kosp::server {

// An alarm definition of a module.
struct AlarmDefinition {
    kosp::alarms::ADSStruct ads;
    FilterLink* filter;
    AlarmDefinition* next;
};

// An active alarm, one node of a device's list.
struct AlmTblEntry {
    uint32_t time, timeUSec;       // last state change
    uint32_t start;
    int32_t startUSec;
    uint32_t codeWord;
    uint8_t severity;
    uint8_t descriptor;
    uint8_t clearCount;            // 0 .. 128
    uint8_t casMark;               // the central alarm server has still to read it
    uint8_t* data;                 // at most 192 bytes, or none
    int32_t dataLength;
    char* tag;                     // 64 characters overriding the definition's, or none
    kosp::alarms::AlmWatchEntry* watch;   // the entry that raised it, or none
    AlmTblEntry* next;
};

} // namespace kosp::server
