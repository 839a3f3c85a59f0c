#pragma once
// Host layouts of the property and device query records that the stock
// queries answer and that equipment modules' own query functions return.
// The host layouts equal the registered wire layouts byte for byte; the
// delivery swaps them as registered structures.

#include <cstdint>

namespace kosp::stock {

// "PRPQSr4", 432 bytes.
struct PrpQueryRecord {
    char property[64];
    char description[64];
    char redirection[192];   // server address and property of the first redirection
    char tagOut[16];
    char tagIn[16];
    char units[16];
    float min;
    float max;
    int32_t sizeOut;
    int32_t sizeIn;
    int32_t overloads;
    int16_t historyShort;
    int16_t historyLong;
    uint8_t formatOut;       // format code - 512
    uint8_t formatIn;
    uint8_t access;
    uint8_t graphType;
    char rangeUnits[16];
    float rangeMin;
    float rangeMax;
    int16_t numRows;
    int16_t rowSize;
    int16_t arrayType;
    int16_t reserved[3];
};
static_assert(sizeof(PrpQueryRecord) == 432);

// "XPQS", 224 bytes.
struct XPropertyQueryRecord {
    char property[32];
    char description[64];
    char redirection[32];    // server 16, property 16
    char tagOut[8];
    char tagIn[8];
    char units[16];
    float min;
    float max;
    int32_t sizeOut;
    int32_t sizeIn;
    int32_t overloads;
    int16_t historyShort;
    int16_t historyLong;
    uint8_t formatOut;
    uint8_t formatIn;
    uint8_t access;
    uint8_t graphType;
    char rangeUnits[16];
    float rangeMin;
    float rangeMax;
    int16_t numRows;
    int16_t rowSize;
    int16_t arrayType;
    int16_t reserved[3];
};
static_assert(sizeof(XPropertyQueryRecord) == 224);

// "PQSX", 188 bytes.
struct PropertyQueryExRecord {
    char property[32];
    char description[64];
    char redirection[32];
    char tagOut[8];
    char tagIn[8];
    char units[16];
    float min;
    float max;
    int32_t sizeOut;
    int32_t sizeIn;
    int32_t overloads;
    int16_t historyShort;
    int16_t historyLong;
    uint8_t formats[4];      // output format, input format, access, graph type
};
static_assert(sizeof(PropertyQueryExRecord) == 188);

// "PQS", 68 bytes.
struct PropertyQueryRecord {
    char property[32];
    char description[32];
    int16_t size;
    uint8_t format;
    uint8_t access;
};
static_assert(sizeof(PropertyQueryRecord) == 68);

// "DEVQSr5", 272 bytes.
struct DeviceQueryRecord {
    char context[32];
    char server[32];
    char name[64];
    char description[64];
    char location[64];
    float zPosition;
    int32_t mask;            // offline bit 31 included
    int32_t region;
    int32_t number;
};
static_assert(sizeof(DeviceQueryRecord) == 272);

// One USTRING element, 96 bytes.
struct UStringRecord {
    int32_t ival;
    float fval;
    int32_t tm;
    int32_t word4;
    char text[80];
};
static_assert(sizeof(UStringRecord) == 96);

// Conversions copy the fields of the same name; longer texts are cut to
// the shorter field. The 32-character redirection holds the first 16
// characters of the server part (the first 64 of the 192) and of the
// property part (the rest).
void toXPQS(const PrpQueryRecord& from, XPropertyQueryRecord* to);
void toPQSX(const PrpQueryRecord& from, PropertyQueryExRecord* to);
void toPQS(const PrpQueryRecord& from, PropertyQueryRecord* to);
void fromXPQS(const XPropertyQueryRecord& from, PrpQueryRecord* to);

} // namespace kosp::stock
