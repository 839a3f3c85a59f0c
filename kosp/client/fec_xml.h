#pragma once
// fec.xml: one file that configures a kosp server (its identity, modules,
// devices, properties, aliases, alarms and histories) in place of the set of
// CSV files. The file is a sequence of bare tags without attributes or a
// root element; XMLReadFile turns it into a tree of fixed records held in
// XMLLists, which the converters (fec_xml_convert.h) turn into CSV rows.
#include <atomic>
#include <cstdint>

// --- The list type of the tree ---

struct XMLListEntry {
    XMLListEntry* previous;
    XMLListEntry* next;
    void* data;
    int32_t owned;   // 1: the list made the copy and frees it with the entry
};

struct XMLList {
    int32_t count;
    XMLListEntry* head;
    XMLListEntry* cursor;
    XMLListEntry* tail;
};

// Every operation accepts a missing list and then does nothing or yields
// none. A walk: XMLListGoToFirst, then XMLListGetNext until it yields null.
XMLList* XMLListCreate();
void XMLListDelete(XMLList* list);
// Appends data (not owned); the new entry becomes the cursor.
XMLListEntry* XMLListAdd(XMLList* list, void* data);
// Appends an owned copy of size bytes; returns the copy.
void* XMLListAddCopy(XMLList* list, const void* data, int size);
// Unlinks the cursor entry (freeing owned data); the cursor moves to the
// next entry, else to the previous one.
void XMLListRemoveCurrent(XMLList* list);
void XMLListGoToFirst(XMLList* list);
void XMLListGoToLast(XMLList* list);
// The cursor entry's data, then the cursor moves on; null at the end.
void* XMLListGetNext(XMLList* list);
void* XMLListGetPrevious(XMLList* list);
int XMLListHasNext(const XMLList* list);
int XMLListHasPrevious(const XMLList* list);

// --- The records of the tree (texts fixed, cut to fit, not terminated
// when they fill their field) ---

struct XmlAlarmSettings {
    int32_t minimumWindow;
    int32_t transientWindow;
    int32_t datachangeWindow;
    int32_t terminateWindow;
    int32_t oscillationWindow;
    int32_t collapseWindow;
    int32_t heartbeat;
    int32_t tableSize;
};

struct XmlFecEntry {
    char name[16];
    char context[32];
    char subsystem[16];
    char historyHome[128];
    int32_t portOffset;
    int32_t mtu;
    int32_t burstLimit;
    int32_t cycleDelay;
    int32_t workAreaSize;
    XMLList* modules;            // XmlEqmEntry
    XMLList* nameLists;          // XmlNameList
    XMLList* aliases;            // XmlAliasEntry
    XmlAlarmSettings* alarmSettings;
};

struct XmlEqmEntry {
    char name[8];
    char context[32];
    char server[32];
    char group[32];
    char groupDevicePrefix[8];
    char groupDevicePostfix[8];
    char subsystem[16];
    char master[32];
    char slaveMaster[32];
    char region[16];
    int32_t groupIndex;
    int32_t deviceSpace;
    XMLList* devices;            // XmlDeviceEntry
    XMLList* properties;         // XmlPropertyEntry
    XMLList* nameLists;          // XmlNameList
    XMLList* alarmDefinitions;   // XmlAlarmDefEntry
};

struct XmlDeviceEntry {
    char name[64];
    char description[64];
    char location[64];
    char redirection[192];
    char propertySet[32];
    char region[16];
    int32_t number;
    int32_t mask;
    int32_t offline;
    float zpos;
    XMLList* nameLists;
};

struct XmlPropertyEntry {
    char name[64];
    char description[128];
    char redirection[192];
    char deviceSet[32];
    char access[64];
    char dtypeIn[64];
    char dtypeOut[64];
    char xegu[16];
    char egu[16];
    int32_t sizeIn;
    int32_t sizeOut;
    int32_t id;                  // -1 when the element gives none
    int32_t accessDeadband;
    float xmax;
    float xmin;
    float max;
    float min;
    XMLList* histories;          // XmlHistoryEntry
    XMLList* alarmWatches;       // XmlAlarmWatchEntry
    XMLList* nameLists;
};

struct XmlAlarmDefEntry {
    char tag[32];
    char dataFormat[64];
    char alarmText[64];
    char deviceText[64];
    char dataText[64];
    char url[64];
    int32_t alarmCode;
    int32_t alarmMask;
    int32_t severity;
    int32_t alarmSystem;
    int32_t dataSize;
};

struct XmlNameList {
    char name[32];
    XMLList* members;            // 64-character texts
};

struct XmlAliasEntry {
    char name[64];               // the alias
    char target[64];             // the device it stands for
};

struct XmlHistoryEntry {
    int32_t index;
    char deviceName[64];
    int32_t heartbeat;
    int32_t pollRate;
    int32_t archiveRate;
    char tolerance[64];
    int32_t depthShort;
    char depthLong[64];
    char redirection[192];
    char filter[256];
};

struct XmlAlarmWatchEntry {
    char deviceName[64];
    char valueNormal[64];
    int32_t severityHigh;
    int32_t severityLow;
    int32_t severityHighWarn;
    int32_t severityLowWarn;
    int32_t system;
    int32_t valueMask;
    int32_t countThreshold;
    float valueHigh;
    float valueLow;
    float valueHighWarn;
    float valueLowWarn;
    int32_t alarmCode;
    int32_t alarmCodeHigh;
    int32_t alarmCodeHighWarn;
    int32_t alarmCodeLow;
    int32_t alarmCodeLowWarn;
    char alarmTagNormal[32];
    char alarmTagHigh[32];
    char alarmTagHighWarn[32];
    char alarmTagLow[32];
    char alarmTagLowWarn[32];
    char filter[256];
};

// --- Tag handlers: one per element kind; the reader hands each opening
// tag, closing tag and leaf text to the current one ---

inline constexpr int kXmlPendingNothing = 767;

struct XmlTagHandler {
    int (*openTag)(const char* tag);    // 0: unknown tag, skipped with its element
    int (*closeTag)(const char* tag);
    int (*data)(const char* text);
    void* record;                       // the element being filled
    int32_t targetFormat;               // 512, 515, 516, 517, or 767: nothing pending
    int32_t targetSize;                 // width of a pending text
    void* target;                       // the pending field in record
};

extern XmlTagHandler DocumentHandler, FecHandler, EqmHandler, DeviceHandler, PropertyHandler, AlmDefHandler,
    NameSetHandler, MemberHandler, AliasHandler, HistoryHandler, AlmWatchHandler, AlmSettingsHandler;
extern XmlTagHandler* CurrentHandler;

inline constexpr int kXmlStackDepth = 32;
// 1 pushed, 0 when 32 handlers are stacked already.
int dbpush(XmlTagHandler* handler);
// 1 popped into *out, 0 when the stack is empty.
int dbpop(XmlTagHandler** out);
// Pushes the current handler (when there is one and room) and makes handler
// current; 0 when the push found the stack full.
int XMLSetCurrentHandler(XmlTagHandler* handler);
void XMLRestoreHandler();
int defaultProcessData(const char* text);

int documentProcessOpeningTag(const char* tag);
int documentProcessClosingTag(const char* tag);
int fecProcessOpeningTag(const char* tag);
int fecProcessClosingTag(const char* tag);
int eqmProcessOpeningTag(const char* tag);
int eqmProcessClosingTag(const char* tag);
int deviceProcessOpeningTag(const char* tag);
int deviceProcessClosingTag(const char* tag);
int propertyProcessOpeningTag(const char* tag);
int propertyProcessClosingTag(const char* tag);
int almdefProcessOpeningTag(const char* tag);
int almdefProcessClosingTag(const char* tag);
int namesetProcessOpeningTag(const char* tag);
int namesetProcessClosingTag(const char* tag);
int memberProcessOpeningTag(const char* tag);
int memberProcessClosingTag(const char* tag);
int aliasProcessOpeningTag(const char* tag);
int aliasProcessClosingTag(const char* tag);
int historyProcessOpeningTag(const char* tag);
int historyProcessClosingTag(const char* tag);
int alarmProcessOpeningTag(const char* tag);
int alarmProcessClosingTag(const char* tag);
int almsettingsProcessOpeningTag(const char* tag);
int almsettingsProcessClosingTag(const char* tag);

// --- Reading and freeing ---

// Reads directory + fileName (at most 255 characters) into list (made by
// XMLListCreate), one XmlFecEntry per FEC element. 0 once the end of the
// file is reached; 42 when it cannot be opened; 103 when the elements nest
// deeper than the handler stack (the read stops; what was read stays in
// the list). Every read starts with the document handler and an empty stack.
int XMLReadFile(const char* directory, const char* fileName, XMLList* list);

// Set once fec.xml was read (or found missing) or ignored; cleared when the
// server closes.
extern std::atomic<int> fecXmlDone;
// Makes the next server start use the CSV files: 0, or 135 when fec.xml was
// already read or ignored.
int IgnoreFecXmlDatabase();

// Frees the whole tree and the list, the alarm settings record included
// unless populateAlmSettings has handed it to a caller.
void freeFecListMemory(XMLList* list);
