/*
 * Holds the fixed table of stock properties and answers questions about it: which row a name
 * belongs to, whether it is a server or static property, and which handler serves it. A name is
 * turned into a row index, through a hash once that is published and by a linear scan otherwise.
 * The row gives a handler id, and the id selects a function from an array of atomics that
 * installStockHandler fills at run time. Lookups therefore work before makeStockPropXRefTable and
 * after freeStockPropXRefTable, and an id without a function falls back to stockNotImplemented.
 * The table itself is constant; the hash and the handler array are the shared state that changes.
 */
#include "kosp/net/stock_table.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "kosp/runtime/formats.h"
#include "kosp/runtime/strings.h"

namespace kosp::stock {

namespace {

using H = StockHandlerId;

// Access values combine as bits: RW is R | W, 1 | 2 = 3.
constexpr int16_t R = 1, W = 2, RW = 3;
// Short aliases keep each table row readable; they add no values of their own to the FMT_
// constants.
constexpr int16_t kInt16 = FMT_INT16, kByte = FMT_BYTE, kInt32 = FMT_INT32,
                  kChar = FMT_CHAR, kFloat = FMT_FLOAT, kStruct = FMT_STRUCT, kName16 = FMT_NAME16,
                  kName32 = FMT_NAME32, kName64 = FMT_NAME64, kName16I = FMT_NAME16I, kName32I = FMT_NAME32I,
                  kName64I = FMT_NAME64I, kName64DblDbl = FMT_NAME64DBLDBL, kString = FMT_STRING,
                  kNull = FMT_NULL;

} // namespace

// Columns: name, output size, input size, output format, input format,
// access, array type, tag, description, handler, thread, server.
const StockPropertyRow gStockProperty[kStockPropertyRows] = {
    {"PROPS", 512, 0, kName64, kNull, R, 2, "", "Exported Properties", H::propsQuery, 0, 0},
    {"PROPS", 100, 1, kStruct, kName32, R, 2, "PQS", "Exported Properties", H::propsQuery, 0, 0},
    {"PROPS", 20, 1, kStruct, kName32, R, 2, "PQSX", "Exported Properties", H::propsQuery, 0, 0},
    {"PROPS", 20, 64, kStruct, kChar, R, 2, "PQSX", "Exported Properties", H::propsQuery, 0, 0},
    {"PROPS", 10, 1, kStruct, kName32, R, 2, "XPQS", "Exported Properties", H::propsQuery, 0, 0},
    {"PROPS", 10, 64, kStruct, kChar, R, 2, "XPQS", "Exported Properties", H::propsQuery, 0, 0},
    {"PROPS", 12, 1, kStruct, kName64, R, 2, "PRPQSr4", "Exported Properties", H::propsQuery, 0, 0},
    {"PROPS", 12, 64, kStruct, kChar, R, 2, "PRPQSr4", "Exported Properties", H::propsQuery, 0, 0},
    {"NPROPS", 1, 0, kInt16, kNull, R, 1, "", "Number of Exported Properties", H::npropsQuery, 0, 0},
    {"PROPERTIES", 512, 0, kName64, kNull, R, 2, "", "Exported Properties", H::propsQuery, 0, 0},
    {"PROPERTIES", 12, 1, kStruct, kName64, R, 2, "PRPQSr4", "Exported Properties", H::propsQuery, 0, 0},
    {"PROPERTIES", 12, 64, kStruct, kChar, R, 2, "PRPQSr4", "Exported Properties", H::propsQuery, 0, 0},
    {"PROPERTIES", 100, 1, kStruct, kName32, R, 2, "PQS", "Exported Properties", H::propsQuery, 0, 0},
    {"PROPERTIES", 20, 1, kStruct, kName32, R, 2, "PQSX", "Exported Properties", H::propsQuery, 0, 0},
    {"PROPERTIES", 20, 64, kStruct, kChar, R, 2, "PQSX", "Exported Properties", H::propsQuery, 0, 0},
    {"PROPERTIES", 10, 1, kStruct, kName32, R, 2, "XPQS", "Exported Properties", H::propsQuery, 0, 0},
    {"PROPERTIES", 10, 64, kStruct, kChar, R, 2, "XPQS", "Exported Properties", H::propsQuery, 0, 0},
    {"METAPROPERTIES", 512, 0, kName64, kNull, R, 2, "", "valid meta properties of exported Properties",
     H::metapropsQuery, 0, 0},
    {"METAPROPERTIES", 12, 1, kStruct, kName32, R, 2, "PRPQSr4", "valid meta properties of exported Properties",
     H::metapropsQuery, 0, 0},
    {"METAPROPS", 512, 0, kName64, kNull, R, 2, "", "valid meta properties of exported Properties",
     H::metapropsQuery, 0, 0},
    {"METAPROPS", 12, 1, kStruct, kName32, R, 2, "PRPQSr4", "valid meta properties of exported Properties",
     H::metapropsQuery, 0, 0},
    {"PROPERTY.STATS", 512, 0, kName64I, kNull, R, 2, "", "Exported Properties call statistics",
     H::propStatsQuery, 0, 0},
    {"NPROPERTIES", 1, 0, kInt16, kNull, R, 1, "", "Number of Exported Properties", H::npropsQuery, 0, 0},
    {"DEVICES", 512, 0, kName64, kNull, R, 2, "", "Device Names", H::deviceQuery, 0, 0},
    {"DEVICES", 1, 0, kStruct, kNull, R, 2, "DEVQSr5", "Device Name Information", H::deviceQuery, 0, 0},
    {"NDEVICES", 1, 0, kInt16, kNull, R, 1, "", "Number of Devices", H::ndeviceQuery, 0, 0},
    {"DEVDESCRIPTION", 1, 0, kName64, kName64, RW, 16, "", "Description for the specified device",
     H::deviceDescQuery, 0, 0},
    {"DEVLOCATION", 1, 1, kName64, kName64, RW, 2, "", "Location for the specified device", H::deviceLocQuery, 0,
     0},
    {"DEVMASK", 1, 1, kInt32, kInt32, RW, 2, "", "system mask for the specified device", H::deviceMaskQuery, 0,
     0},
    {"DEVGROUP.MEMBERS", 512, 0, kName64, kNull, R, 2, "", "members list for the specified device group",
     H::deviceGroupQuery, 0, 0},
    {"DEVGROUPS", 512, 0, kName64, kNull, R, 2, "", "list registered device groups", H::deviceGroupsQuery, 0, 0},
    {"SYS_MASK", 1, 1, kInt32, kInt32, RW, 2, "", "system mask for the specified device (alias for DEVMASK)",
     H::deviceMaskQuery, 0, 0},
    {"ZPOSITION", 1, 1, kFloat, kFloat, RW, 2, "", "Z position for the specified device", H::deviceZPosQuery, 0,
     0},
    {"DEVONLINE", 1, 1, kInt32, kInt32, RW, 2, "", "on-line flag for the specified device",
     H::deviceOnlineQuery, 0, 0},
    {"DEVREGION", 1, 1, kName64, kName64, RW, 2, "", "assigned region tag for the specified device",
     H::deviceRegionQuery, 0, 0},
    {"DEVREGION", 1, 1, kInt32, kInt32, RW, 2, "", "assigned region code for the specified device",
     H::deviceRegionQuery, 0, 0},
    {"FAILOVERSTATE", 1, 0, kInt32, kNull, R, 1, "", "Current Failover State", H::failoverStateQuery, 0, 0},
    {"ALARMS", 256, 2, kStruct, kInt32, R, 2, "AMSr5", "Total Current Alarm List", H::alarmsQuery, 0, 0},
    {"ALARMS", 256, 2, kStruct, kInt32, R, 2, "AMSr4", "Total Current Alarm List", H::alarmsQuery, 0, 0},
    {"ALARMS", 512, 2, kStruct, kInt32, R, 2, "AMS", "Total Current Alarm List", H::alarmsQuery, 0, 0},
    {"NALARMS", 5, 0, kInt32, kNull, R, 66, "", "Current Alarm Information", H::nalarmsQuery, 0, 0},
    {"ALMDEFS", 48, 1, kStruct, kStruct, RW, 2, "ADSr5", "Defined Alarm Descriptions", H::alarmDefsQuery, 0, 0},
    {"ALMDEFS", 48, 1, kStruct, kStruct, RW, 2, "ADSr4", "Defined Alarm Descriptions", H::alarmDefsQuery, 0, 0},
    {"ALMDEFS", 32, 0, kStruct, kNull, R, 2, "ADS", "Defined Alarm Descriptions", H::alarmDefsQuery, 0, 0},
    {"NALMDEFS", 1, 0, kInt16, kNull, R, 1, "", "Number of Defined Alarms", H::nalarmDefsQuery, 0, 0},
    {"ALARMSEXT", 256, 0, kStruct, kNull, R, 2, "AMSr4", "Specified Current Alarm List", H::alarmsQuery, 0, 0},
    {"ALARMSEXT", 512, 0, kStruct, kNull, R, 2, "AMS", "Specified Current Alarm List", H::alarmsQuery, 0, 0},
    {"ALMCOLLAPSE", 1, 1, kInt32, kInt32, RW, 1, "", "Current Alarm Collapse Window", H::alarmWindowQuery, 0, 0},
    {"ALMOSCILLATION", 1, 1, kInt32, kInt32, RW, 1, "", "Current Alarm Oscillation Window", H::alarmWindowQuery,
     0, 0},
    {"ALARMSFLUSH", 0, 0, kNull, kNull, W, 0, "", "Remove all alarms", H::alarmFlush, 0, 0},
    {"ALMFILTERS", 16, 1, kStruct, kStruct, RW, 2, "Filt", "Current Alarm filters", H::almFilterOuery, 0, 0},
    {"HSTFILTERS", 16, 1, kStruct, kStruct, RW, 2, "Filt", "Current History filters", H::hstFilterQuery, 0, 0},
    {"NALMWATCH", 1, 0, kInt16, kNull, R, 1, "", "Number of alarms in watch table", H::nalarmWatchQuery, 0, 0},
    {"ALMWATCHTBL", 32, 0, kStruct, kStruct, RW, 2, "AWSr4", "Current Alarm Watch Table", H::alarmWatchQuery, 0,
     0},
    {"ALMWATCHTBL", 32, 0, kStruct, kStruct, RW, 2, "AWSr5", "Current Alarm Watch Table", H::alarmWatchQuery, 0,
     0},
    {"HISTORY.CMT", 512, 512, kChar, kChar, RW, 2, "", "set/get local annotated record (device=Timestamp)",
     H::localAnnotatedCMTQuery, 0, 0},
    {"HISTORY.CMTS", 100, 2, kName64, kInt32, R, 2, "", "get local annotated records (from to)",
     H::localAnnotatedCMTSQuery, 0, 0},
    {"HISTORY.CMTS", 100, 2, kString, kInt32, R, 2, "", "get local annotated records (from to)",
     H::localAnnotatedCMTSQuery, 0, 0},
    {"HISTORY.CMTS", 100, 2, kInt32, kInt32, R, 2, "", "get local annotated records (from to)",
     H::localAnnotatedCMTSQuery, 0, 0},
    {"MESSAGE", 0, 256, kNull, kChar, W, 2, "", "Accept Message", H::msgDisplay, 0, 0},
    {"ACTIVITY", 1, 0, kStruct, kNull, R, 2, "AQS", "Current Server Activity", H::activityQuery, 0, 0},
    {"ACTIVITY", 68, 0, kStruct, kNull, R, 2, "", "Current Server Activity", H::activityQuery, 0, 0},
    {"CONTRACTS", 12, 0, kStruct, kNull, R, 0, "CTQSr4", "Current Contract List", H::contractsQuery, 0, 0},
    {"CONTRACTS", 10, 0, kStruct, kNull, R, 0, "CONQS", "Current Contract List", H::contractsQuery, 0, 0},
    {"CONTRACTS", 920, 0, kStruct, kNull, R, 0, "", "Current Contract List", H::contractsQuery, 0, 0},
    {"CLIENTS", 10, 0, kStruct, kNull, R, 0, "ClnInfoQS", "Current Client List", H::clientsQuery, 0, 0},
    {"CLIENTS", 10, 0, kStruct, kNull, R, 0, "CLNQS", "Current Client List", H::clientsQuery, 0, 0},
    {"FOLLOWERS", 64, 1, kName64, kName64, RW, 0, "", "Current Followers List", H::followersQuery, 0, 0},
    {"CONNECTIONS", 12, 0, kStruct, kNull, R, 0, "CONTBLr4", "Current Connection Table", H::contblQuery, 0, 1},
    {"SRVEXIT", 0, 1, kNull, kInt32, W, 0, "", "Stop Server (when enabled)", H::srvExit, 0, 1},
    {"ACCESSLOCK", 0, 2, kNull, kInt16, W, 0, "", "lock type/lock duration", H::lockAccess, 0, 0},
    {"ACCESSLOCK", 3, 0, kName32, kNull, R, 2, "", "lock owner/address", H::lockAccess, 0, 0},
    {"ADDUSER", 0, 16, kNull, kChar, W, 0, "", "Add User to Access List", H::addRegisteredUser, 0, 0},
    {"DELUSER", 0, 16, kNull, kChar, W, 0, "", "Remove User from Access List", H::rmvRegisteredUser, 0, 0},
    {"USERS", 256, 0, kName16, kNull, R, 2, "", "Read User Access List", H::getRegisteredUserList, 0, 0},
    {"DENIEDUSERS", 256, 0, kName16, kNull, R, 2, "", "Read Denied User List", H::getDeniedUserList, 0, 0},
    {"DENIEDNETS", 256, 0, kName64, kNull, R, 2, "", "Read Denied Nets List", H::getDeniedNetsList, 0, 0},
    {"NUSERS", 1, 0, kInt16, kNull, R, 1, "", "Number of Users with Access", H::getNumRegisteredUsers, 0, 0},
    {"SRVADMINS", 256, 0, kName16, kNull, R, 2, "", "Registered Administrators", H::getAdminsUserList, 0, 0},
    {"STOCKPROPS", 512, 0, kName32, kNull, R, 2, "", "Stock Properties", H::stockpropsQuery, 0, 1},
    {"STOCKPROPS", 12, 64, kStruct, kChar, R, 2, "PRPQSr4", "Stock Properties", H::stockpropsQuery, 0, 1},
    {"STOCKPROPS", 680, 1, kStruct, kName32, R, 2, "", "Stock Properties", H::stockpropsQuery, 0, 1},
    {"STOCKPROPS", 1880, 1, kStruct, kName32, R, 2, "", "Stock Properties", H::stockpropsQuery, 0, 1},
    {"STOCKPROPS", 1880, 32, kStruct, kChar, R, 2, "", "Stock Properties", H::stockpropsQuery, 0, 1},
    {"STOCKPROPS", 10, 32, kStruct, kChar, R, 2, "XPQS", "Stock Properties", H::stockpropsQuery, 0, 1},
    {"NSTOCKPROPS", 1, 0, kInt16, kNull, R, 1, "", "Number of Stock Properties", H::nstockpropsQuery, 0, 1},
    {"IPNETS", 256, 0, kName32, kNull, R, 2, "", "Read IP Access List", H::getRegisteredIPNetList, 0, 0},
    {"NIPNETS", 1, 0, kInt16, kNull, R, 1, "", "Number of IP Nets with Access", H::getNumRegisteredIPNets, 0, 0},
    {"ADDIPNET", 0, 32, kNull, kChar, W, 0, "", "Add IP Net to Access List", H::addRegisteredIPNet, 0, 0},
    {"DELIPNET", 0, 32, kNull, kChar, W, 0, "", "Delete IP Net from Access List", H::rmvRegisteredIPNet, 0, 0},
    {"IPXNETS", 256, 0, kName16, kNull, R, 2, "", "Read IPX Access List", H::getRegisteredIPXNetList, 0, 0},
    {"NIPXNETS", 1, 0, kInt16, kNull, R, 1, "", "Number of IPX Nets with Access", H::getNumRegisteredIPXNets, 0,
     0},
    {"DEBUGLEVEL", 1, 0, kInt16, kNull, R, 1, "", "get debug level", H::setDebugLevel, 0, 1},
    {"DEBUGLEVEL", 1, 1, kInt16, kInt16, RW, 1, "", "get/set debug level", H::setDebugLevel, 0, 1},
    {"LOGCOMMANDS", 1, 0, kInt16, kNull, R, 1, "", "read en/dis-able command logging flag", H::setLogCommands, 0,
     1},
    {"LOGCOMMANDS", 1, 1, kInt16, kInt16, RW, 1, "", "en/dis-able command logging", H::setLogCommands, 0, 1},
    {"LOGDEPTH", 1, 0, kInt16, kNull, R, 1, "", "get log depth in lines", H::setLogDepth, 0, 1},
    {"LOGDEPTH", 1, 1, kInt16, kInt16, RW, 1, "", "get/set log depth in lines", H::setLogDepth, 0, 1},
    {"LOGFILE", 8000, 0, kChar, kNull, R, 1, "", "get log file", H::getFecLog, 1, 1},
    {"SRVVERSION", 16, 0, kChar, kNull, R, 1, "", "KOSP Server Version Number", H::getKOSPVersion, 0, 1},
    {"SRVOS", 16, 0, kChar, kNull, R, 1, "", "General Server OS", H::getServerOS, 0, 1},
    {"SRVDESC", 64, 0, kChar, kNull, R, 1, "", "Server Description", H::getServerDescription, 0, 1},
    {"SRVLOCATION", 32, 0, kChar, kNull, R, 1, "", "Server Location", H::getServerLocation, 0, 1},
    {"SRVSUBSYSTEM", 32, 0, kChar, kNull, R, 1, "", "Server Subsystem", H::getServerSubsystem, 0, 1},
    {"SRVSTATS", 16, 0, kInt32, kNull, R, 66, "", "Server Statistics counters", H::getServerStats, 0, 1},
    {"SRVSCKERRS", 3, 0, kInt32, kNull, R, 66, "", "Server Socket error counters", H::getServerSckErrors, 0, 1},
    {"SRVSETTINGS", 1, 0, kStruct, kNull, R, 2, "SrvSetQy", "Server Configuration Settings",
     H::getServerSettings, 0, 1},
    {"SRVALIASLIST", 512, 0, kName64, kNull, R, 2, "", "Alias List (Name/Alias pairs)", H::getServerAliasList, 0,
     0},
    {"ADDALIAS", 0, 2, kNull, kName64, W, 2, "", "Add Alias to alias List (Name/Alias pair)", H::addAlias, 0, 0},
    {"NHISTORIES", 1, 0, kInt16, kNull, R, 1, "", "Number of history properties", H::nhistoryRecordsQuery, 0, 0},
    {"HISTORIES", 32, 0, kName64, kNull, R, 2, "", "history properties", H::historyRecordsQuery, 0, 0},
    {"HISTORIES", 32, 0, kStruct, kNull, R, 2, "HRSr4", "history property information", H::historyRecordsQuery,
     0, 0},
    {"ADDHISTORY", 0, 1, kNull, kStruct, W, 2, "HRSr4", "add/edit a history record", H::historyRecordsAppend, 0,
     0},
    {"STRUCTFORMAT", 512, 1, kName64DblDbl, kName16, R, 2, "", "Registered structure information",
     H::taggedStructQuery, 0, 1},
    {"STRUCTURES", 512, 0, kName16, kNull, R, 2, "", "List of registered structures", H::structListQuery, 0, 1},
    {"NSTRUCTURES", 1, 0, kInt16, kNull, R, 1, "", "Number of registered structures", H::nstructListQuery, 0, 1},
    {"BITFIELDFORMAT", 512, 1, kName16I, kName16, R, 2, "", "Registered bitfield information",
     H::bitfieldStructQuery, 0, 1},
    {"SRVSTARTTIME", 32, 0, kChar, kNull, R, 1, "", "Server Startup Time", H::getServerStarttime, 0, 1},
    {"SRVSTARTTIME", 1, 0, kInt32, kNull, R, 1, "", "Server Startup Time", H::getServerStarttime, 0, 1},
    {"SRVBASELINE", 32, 0, kChar, kNull, R, 1, "", "Server Baseline", H::getServerBaseline, 0, 1},
    {"SRVBASELINE", 1, 0, kInt32, kNull, R, 1, "", "Server Baseline Time", H::getServerBaseline, 0, 1},
    {"APPDATE", 32, 0, kChar, kNull, R, 1, "", "Application Compile Time", H::getAppDate, 0, 1},
    {"APPDATE", 1, 0, kInt32, kNull, R, 1, "", "Application Compile  Time", H::getAppDate, 0, 1},
    {"APPVERSION", 32, 0, kChar, kNull, R, 1, "", "Application Version Number", H::getAppVersion, 0, 1},
    {"ENSADDR", 5, 0, kName64, kNull, R, 0, "", "known ens address list", H::getEnsList, 0, 1},
    {"SRVSELFTEST", 32000, 0, kChar, kNull, R, 1, "", "get self-test file", H::getSelfTestFile, 0, 0},
    {"SRVLOGFILES", 32, 0, kName64, kNull, R, 1, "", "get log file list", H::getFecLogFileList, 0, 1},
    {"SRVLOGFILES", 32, 64, kName64, kChar, R, 1, "", "get log file list", H::getFecLogFileList, 0, 1},
    {"SRVLOGFILES", 32, 64, kName64I, kChar, R, 1, "", "get log file list + file lengths", H::getFecLogFileList,
     0, 1},
    {"SRVLOGFILE", 32000, 0, kChar, kChar, RW, 1, "", "get specific log file", H::getFecLogFile, 1, 1},
    {"SRVLOGFILE", 1, 0, kInt32, kNull, R, 1, "", "get specific log file length", H::getFecLogFile, 1, 1},
    {"SRVBINFILE", 32000, 0, kByte, kChar, RW, 1, "", "get specific binary file", H::getFecFile, 1, 1},
    {"SRVERRORTEXT", 1, 1, kName32, kInt32, R, 1, "", "get registered error text", H::getErrorDescription, 0, 1},
    {"SRVERRORTEXT", 128, 1, kChar, kInt32, R, 1, "", "get registered error long text", H::getErrorDescription,
     0, 1},
    {"SRVERRORTEXT", 32, 0, kName32I, kNull, R, 64, "", "get registered error information list",
     H::getErrorDescription, 0, 1},
    {"SRVLASTACCESS", 5, 0, kName32, kNull, R, 2, "", "get most recent access", H::getLastAccessList, 0, 1},
    {"SRVLASTACCESS", 100, 0, kStruct, kNull, R, 0, "WRACCTBL", "get command history", H::getLastAccessList, 0,
     0},
    {"SRVCOMMANDS", 100, 0, kStruct, kNull, R, 0, "WRACCTBL", "get command history", H::getLastAccessList, 0, 0},
    {"MANIFEST", 8000, 0, kChar, kNull, R, 1, "", "get manifest file", H::getManifest, 1, 1},
    {"SRVMANIFESTPATH", 132, 0, kChar, kNull, R, 1, "", "location of server's manifest", H::getSrvManifestPath,
     0, 1},
    {"SRVCMDLINE", 132, 0, kChar, kNull, R, 1, "", "full command line used to start the server",
     H::getSrvCmdLine, 0, 1},
    {"SRVCWD", 132, 0, kChar, kNull, R, 1, "", "working directory in play when the server started",
     H::getSrvCwd, 0, 1},
    {"SRVADDR", 5, 0, kName32, kNull, R, 2, "", "get server address parameters", H::getSrvAddressParams, 0, 1},
    {"SRVPID", 1, 0, kInt32, kNull, R, 1, "", "server's current process id", H::getSrvPid, 0, 1},
    {"SRVRESET", 0, 1, kNull, kInt32, W, 0, "", "Reset Server (when enabled)", H::srvReset, 0, 1},
    {"SRVINIT", 0, 0, kNull, kNull, W, 0, "", "re-initialize Server (when enabled)", H::srvInit, 0, 0},
    {"SRVIDLE", 1, 1, kInt32, kInt32, RW, 0, "", "set/get server idle state", H::srvIdle, 0, 0},
    {"SRVREEXPORT", 0, 0, kNull, kNull, W, 0, "", "re-export equipment modules with the ENS", H::srvReex, 0, 0},
    {"SRVGLOBALS", 50, 0, kName64DblDbl, kNull, R, 2, "", "server globals table", H::globalsRecordsQuery, 0, 1},
};

// Follows the declared array size, so it changes together with kStockPropertyRows.
const int gNrStockProperties = kStockPropertyRows;

namespace {

// The hash: nodes in fixed storage, written once, published by a flag.
// Unpublishing leaves them in place, so a reader still walking a chain
// never meets freed memory.
StockXRefNode gNodes[kStockPropertyRows];
// Heads of the chains, indexed by name hash modulo the bucket count. Static storage starts them as
// null, which is an empty chain. They are written only during the single build under gHashMutex
// and stay unchanged after that, through unpublishing too.
std::atomic<const StockXRefNode*> gBuckets[kStockPropertyHashSize];
// A plain bool is enough because it is read and written only with gHashMutex held. It stays true
// after an unpublish, so the nodes are never written a second time while an older reader may still
// be on them.
bool gNodesWritten = false;
// The release store of true and the acquire loads form a pair: a reader that sees true also sees
// every node and bucket head written before it.
std::atomic<bool> gHashPublished{false};
// Serialises building, publishing and unpublishing. Lookups do not take it; they rely on
// gHashPublished alone.
std::mutex gHashMutex;

// Compares without regard to case and stops at a terminator or after n characters, whichever comes
// first. A shorter name is no match for a longer one: "PROP" differs from "PROPS" at the fifth
// character. The limit also lets b be a full field of n bytes without a terminator.
bool sameName(const char* a, const char* b, int n) { return strnicmp(a, b, n) == 0; }

// The lookup used while no hash is published. It must give the same answer as the hash, which is
// the first row carrying the name.
int scanTable(const char* name)
{
    // Ascending order matters, since several rows can share a name and the lowest index has to
    // win. "PROPS" fills rows 0 to 7 and yields 0; "PROPERTIES" starts at row 9 and yields 9.
    for (int i = 0; i < kStockPropertyRows; ++i)
        if (sameName(gStockProperty[i].name, name, 64)) return i;
    return -1;
}

// One slot for each handler id, null until a handler is installed. The slots are atomic so that a
// handler can be installed while other threads look one up.
std::atomic<StockHandler> gHandlers[static_cast<int>(StockHandlerId::count)];

// The handler list is expanded with a macro that turns each entry into a string, so the texts are
// spelled exactly as the list spells them. The array is indexed by the numeric value of
// StockHandlerId, so the list must keep the order of the enum.
const char* const kHandlerNames[] = {
#define KOSP_STOCK_NAME(name) #name,
    KOSP_STOCK_HANDLERS(KOSP_STOCK_NAME)
#undef KOSP_STOCK_NAME
};
// Stops the build when the number of names and the number of ids differ, which would otherwise let
// stockHandlerName index past the array. It compares counts only; two entries in swapped order
// would still pass.
static_assert(sizeof(kHandlerNames) / sizeof(kHandlerNames[0]) == static_cast<size_t>(StockHandlerId::count));

} // namespace

// Builds the name hash on the first call and only publishes it again on a call after an unpublish.
// Each name gets one node, holding its first row, so a chain walk ends with the same index as
// scanTable. Repeated calls do no harm, and the result is 0 in every case.
int makeStockPropXRefTable()
{
    // Without the lock two first callers could both fill gNodes and link the same nodes twice.
    std::lock_guard<std::mutex> lock(gHashMutex);
    if (gHashPublished.load(std::memory_order_acquire)) return 0;
    // False after a free followed by a new make: the old nodes are still valid because the table
    // is constant, so only the flag has to be set again.
    if (!gNodesWritten) {
        // Counts the nodes handed out. A row takes at most one node, so the count cannot pass
        // kStockPropertyRows, the size of gNodes.
        int used = 0;
        for (int i = 0; i < kStockPropertyRows; ++i) {
            const char* name = gStockProperty[i].name;
            // getStockPropertyIndex hashes the same names with a length limit of 64. Both calls
            // must lead to the same bucket for a name, or the lookup would search the wrong chain.
            const uint32_t bucket = ElfHash(name) % kStockPropertyHashSize;
            bool known = false;
            // Looks for an earlier row of the same name. Searching this one chain is enough,
            // because equal names hash to the same bucket. Relaxed loads suffice here, as writers
            // are kept apart by the mutex and the hash is not yet published.
            for (const StockXRefNode* n = gBuckets[bucket].load(std::memory_order_relaxed); n != nullptr; n = n->next)
                if (sameName(gStockProperty[n->row].name, name, 32)) known = true;
            // Later rows of a name get no node, which keeps the first row as its representative.
            // Of the eight "PROPS" rows, row 0 gets a node and rows 1 to 7 are skipped.
            if (known) continue;
            StockXRefNode& node = gNodes[used++];
            node.row = i;
            // The new node goes in front of the chain, so it has to take over the old head before
            // it becomes the head itself; in the other order the rest of the chain would be lost.
            // The resulting reversed order is harmless, because a name occurs only once in a
            // chain.
            node.next = gBuckets[bucket].load(std::memory_order_relaxed);
            gBuckets[bucket].store(&node, std::memory_order_relaxed);
        }
        gNodesWritten = true;
    }
    // Has to come after all node and bucket writes. The release order is what makes those relaxed
    // stores visible to a reader that loads the flag with acquire.
    gHashPublished.store(true, std::memory_order_release);
    return 0;
}

// Only clears the flag; no memory is released. New lookups go back to the scan and find the same
// rows, while a lookup already past its flag check finishes on the intact chain.
// makeStockPropXRefTable can publish the hash again at any time.
void freeStockPropXRefTable()
{
    std::lock_guard<std::mutex> lock(gHashMutex);
    gHashPublished.store(false, std::memory_order_release);
}

// Gives the head of one chain for walking from outside. Null can mean an index out of range, an
// unpublished hash or simply an empty bucket, and the caller cannot tell these apart.
const StockXRefNode* StockPropXRefTable(int bucket)
{
    if (bucket < 0 || bucket >= kStockPropertyHashSize || !gHashPublished.load(std::memory_order_acquire))
        return nullptr;
    // A relaxed load is enough, since the acquire load of the flag just before it already orders
    // this read after the build.
    return gBuckets[bucket].load(std::memory_order_relaxed);
}

// Maps a name, in any case the hash treats alike, to the first row that carries it, or to -1 for
// null and unknown names. At most 64 characters count. Callers that need a particular format or
// size among rows of one name must look on from the returned index themselves.
int getStockPropertyIndex(const char* name)
{
    if (name == nullptr) return -1;
    // The flag is checked once for the whole lookup. If the hash is unpublished right afterwards,
    // the walk below still runs on valid nodes.
    if (!gHashPublished.load(std::memory_order_acquire)) return scanTable(name);
    // A request's 64-byte name field need not be terminated.
    const uint32_t bucket = ElfHash(name, 64) % kStockPropertyHashSize;
    // Different names can share a bucket, so each node's name is compared in full and the hash
    // value alone decides nothing.
    for (const StockXRefNode* n = gBuckets[bucket].load(std::memory_order_relaxed); n != nullptr; n = n->next)
        if (sameName(gStockProperty[n->row].name, name, 64)) return n->row;
    return -1;
}

// The returned pointer refers to the constant table, so it stays valid for the whole run and must
// not be freed. Null stands for a null or unknown name.
const StockPropertyRow* findStockProperty(const char* name)
{
    const int row = getStockPropertyIndex(name);
    return row < 0 ? nullptr : &gStockProperty[row];
}

// Answers 3 or 0, so callers should test for nonzero and not for 1. The name must be terminated,
// because the search for '*' has no length limit, unlike the table lookup.
int IsStockProperty(const char* name)
{
    // Needed here because strchr comes before getStockPropertyIndex, which has a null check of its
    // own.
    if (name == nullptr) return 0;
    // The condition groups as (wildcard or found) ? 3 : 0. A name with '*' anywhere counts without
    // a lookup, so "XYZ*" gives 3 although no row has that name.
    return std::strchr(name, '*') != nullptr || getStockPropertyIndex(name) >= 0 ? 3 : 0;
}

// Reports the server column of the name's first row; later rows have no say. "SRVLASTACCESS" has 1
// in its first row and 0 in its second, and the answer is 1. Null and unknown names give 0.
int IsFecProperty(const char* name)
{
    const StockPropertyRow* row = findStockProperty(name);
    return row != nullptr ? row->serverProperty : 0;
}

// Returns 1 for a name on the fixed list or for one whose last dotted part is a known suffix,
// ignoring case in both. The stock table is not consulted, so the suffix rule covers names that
// have no row there.
int IsStaticProperty(const char* name)
{
    if (name == nullptr) return 0;
    static const char* const kStaticNames[] = {"SRVDESC", "SRVOS",   "SRVADDR", "SRVPID",
                                               "STOCKPROPS", "NSTOCKPROPS", "APPDATE", "APPVERSION"};
    for (const char* s : kStaticNames)
        if (stricmp(name, s) == 0) return 1;
    // One byte more than the 64 that are copied, to leave room for the terminator.
    char text[65];
    std::strncpy(text, name, 64);
    // strncpy writes no terminator when the source has 64 or more characters, and strrchr below
    // needs one. The copy also makes a full 64-byte field without a terminator usable; a suffix
    // that lies beyond 64 characters is cut off and not recognised.
    text[64] = 0;
    // Only the part from the last dot counts. "A.B.EGU" leaves ".EGU" and gives 1, while "A.EGU.B"
    // leaves ".B" and gives 0.
    const char* dot = std::strrchr(text, '.');
    if (dot == nullptr) return 0;
    static const char* const kStaticSuffixes[] = {".EGU", ".XEGU", ".MIN",  ".XMIN", ".MAX",
                                                  ".XMAX", ".DESC", ".DSC", ".URL"};
    for (const char* s : kStaticSuffixes)
        if (stricmp(dot, s) == 0) return 1;
    return 0;
}

// Takes the place of a handler that is not installed. It leaves its arguments untouched and
// returns 38, so whoever gets a handler from getStockHandler can call it without a null check.
int stockNotImplemented(kosp::server::ContractListEntry*, const char*, char*) { return 38; }

// Never returns null: a row out of range and an id with nothing installed both give
// stockNotImplemented. Otherwise the path is row, name, first row of that name, handler id,
// installed function. Row 7 is a "PROPS" row, so it is served through row 0 and propsQuery.
StockHandler getStockHandler(int row)
{
    if (row < 0 || row >= kStockPropertyRows) return stockNotImplemented;
    // Rows of one name share the handler of the name's first row.
    const int first = getStockPropertyIndex(gStockProperty[row].name);
    // The name was taken from the table itself, so the lookup finds a row and the index is not -1.
    // A handler id that differs in a later row of the same name would have no effect.
    const int id = static_cast<int>(gStockProperty[first].handler);
    // Pairs with the release store in installStockHandler, so data the installer prepared before
    // installing is visible to the thread that calls the handler.
    const StockHandler handler = gHandlers[id].load(std::memory_order_acquire);
    return handler != nullptr ? handler : stockNotImplemented;
}

// Replaces whatever the id had before; null takes the handler out again and brings back
// stockNotImplemented. An id out of range is ignored without a report. A caller that already
// fetched the old function can still be running it after this returns, so its data must outlive
// the exchange.
void installStockHandler(StockHandlerId id, StockHandler handler)
{
    const int i = static_cast<int>(id);
    if (i < 0 || i >= static_cast<int>(StockHandlerId::count)) return;
    gHandlers[i].store(handler, std::memory_order_release);
}

// Gives the list's text for an id, or an empty string when the id is out of range; count itself is
// already outside. The result is never null and points to constant text that needs no freeing.
const char* stockHandlerName(StockHandlerId id)
{
    const int i = static_cast<int>(id);
    return i >= 0 && i < static_cast<int>(StockHandlerId::count) ? kHandlerNames[i] : "";
}

} // namespace kosp::stock

// Unpublishes the name hash and nothing else: installed handlers stay in place, and lookups carry
// on by scanning the table until makeStockPropXRefTable is called again.
void kosp_stock_reset()
{
    kosp::stock::freeStockPropXRefTable();
}
