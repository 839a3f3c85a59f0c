#pragma once
// The link table shown to people and programs: the exported table of the
// active links, a text listing of one line per link, the statistics of one
// link, and the console listings of the redirections and callback groups.
#include <cstdint>

// The exported view of one link ("CONTBLr4", 276 bytes).
struct ConTblInfoStruct {
    char expName[32];
    char prpName[64];
    char devName[64];
    char context[32];
    char eqm[8];
    int16_t mode;
    int16_t access;
    int16_t formatIn;
    int16_t formatOut;
    int32_t sizeIn;
    int32_t sizeOut;
    char strTagIn[16];
    char strTagOut[16];
    int32_t pollRate;
    int32_t heartbeat;
    int32_t starttime;
    int32_t dtimestamp;
    int32_t dtimestampMSEC;
    int32_t counter;
    int16_t linkStatus;
    int16_t reserved;
};
static_assert(sizeof(ConTblInfoStruct) == 276);

// The active links into items (count: room in, written out); 0, 20, 132.
int GetConnectionTable(ConTblInfoStruct* items, int* count);
// One line per link into text of length characters; 0, 20 (no text or
// length below 256), 132.
int GetConnectionList(char* text, int length);
// One listing line (256 characters) of a link; 0, 63, 58.
int getLinkOutputStatus(int lid, char* buffer, int width, int split);
int getMaxLinkKeyStrLen();
void outputConnectionList();
int dumpConnectionList();
void outputConnectionStats(int lid);
int dumpConnectionStats(int lid);
// The completion code's text, or "error %d"; text holds 32 characters.
char* GetErrorString(int code, char* text);

int outputRedirectionList();
int dumpRedirectionList();
int outputConnectionGroups();
int dumpConnectionGroups();

// Registers the listings as keywords of the console's "get" (done when the
// client starts).
void registerLinkListings();
