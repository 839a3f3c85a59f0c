#pragma once
// The rows of the server's CSV configuration files, as their column tables
// read them and as the fec.xml converters (fec_xml_convert.h) produce them.
// Texts are fixed fields, cut to fit and not terminated when full.
#include <cstdint>

// fecid.csv: the server process.
struct FecNameRecord {
    char fecName[16];
    char os[16];
    int32_t portOffset;
    char context[32];
    char exportName[32];
    char localName[8];
    char description[64];
    char location[48];
    char hardware[32];
    char subsystem[16];
    char responsible[32];
    char historyHome[128];
    char master[32];
    char slaveMaster[32];
    int32_t mtu;
    int32_t burstLimit;
    int32_t cycleDelay;
    int32_t workAreaSize;
};
static_assert(sizeof(FecNameRecord) == 508);

// exports.csv: one property of a module.
struct ExportsInfoRecord {
    char context[32];
    char subsystem[16];
    char exportName[32];
    char localName[8];
    int32_t numDevices;
    int32_t numModules;
    char region[16];
    char property[64];
    int32_t propertySize;
    int32_t propertyInSize;
    int32_t propertyId;
    char format[64];
    char inFormat[64];
    char access[64];
    char description[128];
    char redirection[192];
    int32_t accessDeadband;
    char units[16];
    char xUnits[16];
    float maxValue;
    float minValue;
    float xMaxValue;
    float xMinValue;
    char group[32];
    char groupDevicePrefix[8];
    char groupDevicePostfix[8];
    int32_t groupIndex;
    char master[32];
    char slaveMaster[32];
};
static_assert(sizeof(ExportsInfoRecord) == 868);

// names.csv, devices.csv and the device files of a property.
struct DeviceInfoRecord {
    int32_t deviceNumber;
    int32_t deviceMask;
    int32_t deviceOffline;
    char deviceRegion[16];
    float deviceZPos;
    char deviceName[64];
    char deviceDescription[64];
    char deviceLocation[64];
    char redirection[192];
    char propertyList[32];
};
static_assert(sizeof(DeviceInfoRecord) == 448);

// alias.csv.
struct AliasFileRecord {
    char name[64];    // the device
    char alias[64];
};

// almsettings.csv is the row XmlAlarmSettings (fec_xml.h).

// The alarm definition files (alarms.csv and the module files).
struct AlarmInfoRecord {
    char alarmTag[32];
    int32_t alarmCode;
    int32_t alarmMask;
    int16_t severity;
    char dataFormat[64];
    uint8_t dataArraySize;
    char alarmText[128];
    char deviceText[64];
    char dataText[64];
    char url[128];
    int16_t alarmSystem;
    char filter[256];
};

// almwatch.csv.
struct AlmWatchRecord {
    char localName[8];
    char deviceName[64];
    char property[64];
    int32_t size;
    char format[64];
    int32_t severity;
    int32_t severityHigh;
    int32_t severityLow;
    int32_t severityHighWarn;
    int32_t severityLowWarn;
    int32_t alarmSystem;
    int32_t mask;
    char normal[64];   // a leading "!" inverts the comparison
    int32_t countThreshold;
    float high;
    float low;
    float highWarn;
    float lowWarn;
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

// history.csv.
struct HistoryInfoRecord {
    char property[64];
    char device[64];
    char localName[8];
    int32_t dataLength;
    uint8_t formatCode;   // the format code less 512, from format
    char tag[16];         // the structure tag of a STRUCT format
    int32_t pollingRate;
    int32_t archiveRate;
    int32_t shortDepth;
    int32_t heartbeat;
    int32_t index;
    int32_t dataCapacity;
    char exportName[32];
    char remoteServer[192];
    char format[64];
    char longDepth[64];
    char tolerance[64];
    char filter[256];
};
