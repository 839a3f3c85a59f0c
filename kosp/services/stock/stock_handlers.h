#pragma once
// The server side of the stock properties: handlers with the stock handler
// convention (contract, input in host form, output buffer) -> completion
// code, the utility functions that handlers and equipment modules use, and
// the property records of a module.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>

#include "kosp/runtime/hooks.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/services/stock/stock_queries.h"

namespace kosp::stock {

using kosp::server::ContractDescription;
using kosp::server::ContractListEntry;
using kosp::server::ExportListEntry;

// Installs every handler of this library into the stock table, the
// meta-property gate check into its hook, and the stock and meta-property
// look-ups into the server's hooks, and builds the name hash. Called once
// by the server's start, before the first request is served.
//
// The contract execution reaches a handler through the tables:
// getStockHandler(getStockPropertyIndex(name)) for a stock property and
// getMetaHandler(IsMetaProperty(name, ...)) for a meta-property, called with
// the contract, its input and its zeroed output buffer; the handler stamps
// the contract and leaves the answered size in its returnedSize.
void installStockServices();

// The call frame of a contract, and the contract's result fields from it.
StockCall stockCallOf(ContractListEntry* contract, const char* input, char* output);
void finishStockCall(ContractListEntry* contract, const StockCall& call);

// Stamps the contract with the server's data time and system data stamp.
void touchStkMetaData(ContractListEntry* contract);
// Sets the returned size (count >= 0), the data time (time > 1) and the
// system and user stamps (> 0).
void assignStkMetaData(ContractListEntry* contract, int systemStamp, int userStamp, int count, double time);

// Utility functions for handlers and equipment modules.
int getStringFromInputField(const ContractDescription* contract, const char* input, char* destination, int length);
int getStringFormatLength(int format, int count, int maximum);
int T_numQuery(const ContractDescription* contract, char* output, int value);
int getInputInt32(const ContractDescription* contract, const char* input, int32_t* destination);

// Fills at most capacity property records of a module's registered
// properties (for a device with a property list of its own only those);
// distinct lists an overloaded name once, noAlias leaves out the alias
// copies. Returns the number written.
int lclPrpQueryFcn(ExportListEntry* module, const char* device, PrpQueryRecord* records, int capacity,
                   int distinct, int noAlias);

// Handlers.
int stockpropsQuery(ContractListEntry* contract, const char* input, char* output);
int nstockpropsQuery(ContractListEntry* contract, const char* input, char* output);
int propsQuery(ContractListEntry* contract, const char* input, char* output);
int npropsQuery(ContractListEntry* contract, const char* input, char* output);
int structListQuery(ContractListEntry* contract, const char* input, char* output);
int nstructListQuery(ContractListEntry* contract, const char* input, char* output);
int taggedStructQuery(ContractListEntry* contract, const char* input, char* output);
int bitfieldStructQuery(ContractListEntry* contract, const char* input, char* output);
int deviceQuery(ContractListEntry* contract, const char* input, char* output);
int ndeviceQuery(ContractListEntry* contract, const char* input, char* output);
int metapropsQuery(ContractListEntry* contract, const char* input, char* output);
int getLastAccessList(ContractListEntry* contract, const char* input, char* output);
// Call counts of the module's properties (PROPERTY.STATS).
int propStatsQuery(ContractListEntry* contract, const char* input, char* output);
// The server's failover state (FAILOVERSTATE).
int failoverStateQuery(ContractListEntry* contract, const char* input, char* output);
// The module's device groups (DEVGROUPS) and the members of the group that
// the contract's device names (DEVGROUP.MEMBERS).
int deviceGroupsQuery(ContractListEntry* contract, const char* input, char* output);
int deviceGroupQuery(ContractListEntry* contract, const char* input, char* output);
// Sets or reports the access lock of the contract's module (ACCESSLOCK).
int lockAccess(ContractListEntry* contract, const char* input, char* output);

// Device attributes: description, location, system mask (DEVMASK and
// SYS_MASK), on-line flag, z-position and region; writes are saved in the
// stock settings files (kosp::hooks::saveStockPropertyValues). A stored
// location beginning with "<" redirects the DEVLOCATION call to the place
// it names, "$NAME" parts taken from the server's environment.
int deviceDescQuery(ContractListEntry* contract, const char* input, char* output);
int deviceLocQuery(ContractListEntry* contract, const char* input, char* output);
int deviceMaskQuery(ContractListEntry* contract, const char* input, char* output);
int deviceOnlineQuery(ContractListEntry* contract, const char* input, char* output);
int deviceZPosQuery(ContractListEntry* contract, const char* input, char* output);
int deviceRegionQuery(ContractListEntry* contract, const char* input, char* output);

// Meta-property handlers: units and limits (.EGU, .XEGU, .MIN, .MAX,
// .XMIN, .XMAX), device names (.NAM), description (.DESC, .DSC) and help
// address (.URL).
int EGUQueryFunction(ContractListEntry* contract, const char* input, char* output);
int NAMQueryFunction(ContractListEntry* contract, const char* input, char* output);
int DESCQueryFunction(ContractListEntry* contract, const char* input, char* output);
int URLQueryFunction(ContractListEntry* contract, const char* input, char* output);

// Server information: versions, texts, times, process, addresses, name
// servers, counters, settings ("SrvSetQy"), completion-code texts, aliases
// and network globals.
int getKOSPVersion(ContractListEntry* contract, const char* input, char* output);
int getServerOS(ContractListEntry* contract, const char* input, char* output);
int getServerDescription(ContractListEntry* contract, const char* input, char* output);
int getServerLocation(ContractListEntry* contract, const char* input, char* output);
int getServerSubsystem(ContractListEntry* contract, const char* input, char* output);
int getServerStats(ContractListEntry* contract, const char* input, char* output);
int getServerSckErrors(ContractListEntry* contract, const char* input, char* output);
int getServerSettings(ContractListEntry* contract, const char* input, char* output);
int getServerStarttime(ContractListEntry* contract, const char* input, char* output);
int getServerBaseline(ContractListEntry* contract, const char* input, char* output);
int getAppDate(ContractListEntry* contract, const char* input, char* output);
int getAppVersion(ContractListEntry* contract, const char* input, char* output);
int getSrvAddressParams(ContractListEntry* contract, const char* input, char* output);
int getSrvPid(ContractListEntry* contract, const char* input, char* output);
int getSrvCmdLine(ContractListEntry* contract, const char* input, char* output);
int getSrvCwd(ContractListEntry* contract, const char* input, char* output);
int getSrvManifestPath(ContractListEntry* contract, const char* input, char* output);
int getEnsList(ContractListEntry* contract, const char* input, char* output);
int getErrorDescription(ContractListEntry* contract, const char* input, char* output);
int getServerAliasList(ContractListEntry* contract, const char* input, char* output);
int addAlias(ContractListEntry* contract, const char* input, char* output);
int globalsRecordsQuery(ContractListEntry* contract, const char* input, char* output);
// Access lists: users, networks, denied users and networks and
// administrators; a call's input names a property or device with lists of
// its own.
int getRegisteredUserList(ContractListEntry* contract, const char* input, char* output);
int getNumRegisteredUsers(ContractListEntry* contract, const char* input, char* output);
int addRegisteredUser(ContractListEntry* contract, const char* input, char* output);
int rmvRegisteredUser(ContractListEntry* contract, const char* input, char* output);
int getDeniedUserList(ContractListEntry* contract, const char* input, char* output);
int getDeniedNetsList(ContractListEntry* contract, const char* input, char* output);
int getAdminsUserList(ContractListEntry* contract, const char* input, char* output);
int getRegisteredIPNetList(ContractListEntry* contract, const char* input, char* output);
int getNumRegisteredIPNets(ContractListEntry* contract, const char* input, char* output);
int addRegisteredIPNet(ContractListEntry* contract, const char* input, char* output);
int rmvRegisteredIPNet(ContractListEntry* contract, const char* input, char* output);
int getRegisteredIPXNetList(ContractListEntry* contract, const char* input, char* output);
int getNumRegisteredIPXNets(ContractListEntry* contract, const char* input, char* output);
// What the server does: contracts ("CTQSr4", "CONQS"), clients
// ("ClnInfoQS", "CLNQS"), its own links ("CONTBLr4"), activity ("AQS"),
// followers, and messages (the name server's may stop the server).
int contractsQuery(ContractListEntry* contract, const char* input, char* output);
int clientsQuery(ContractListEntry* contract, const char* input, char* output);
int contblQuery(ContractListEntry* contract, const char* input, char* output);
int activityQuery(ContractListEntry* contract, const char* input, char* output);
int followersQuery(ContractListEntry* contract, const char* input, char* output);
int msgDisplay(ContractListEntry* contract, const char* input, char* output);
// One client table entry as a "ClnInfoQS" record (76 bytes) or a "CLNQS"
// row (54 bytes), in wire form.
void prepOutgoingClnInfoQS(char* record, const server::ClnTblEntry* client);
void prepOutgoingCLNQS(char* record, const server::ClnTblEntry* client);

// Logs, files and remote control. File names pass isAllowedLogFileAccess;
// writes of files need remote management and an administrator.
int setDebugLevel(ContractListEntry* contract, const char* input, char* output);
int setLogCommands(ContractListEntry* contract, const char* input, char* output);
int setLogDepth(ContractListEntry* contract, const char* input, char* output);
int getFecLog(ContractListEntry* contract, const char* input, char* output);
int getFecLogFileList(ContractListEntry* contract, const char* input, char* output);
int getFecLogFile(ContractListEntry* contract, const char* input, char* output);
int getFecFile(ContractListEntry* contract, const char* input, char* output);
int getSelfTestFile(ContractListEntry* contract, const char* input, char* output);
int getManifest(ContractListEntry* contract, const char* input, char* output);
int srvExit(ContractListEntry* contract, const char* input, char* output);
int srvReset(ContractListEntry* contract, const char* input, char* output);
int srvInit(ContractListEntry* contract, const char* input, char* output);
int srvIdle(ContractListEntry* contract, const char* input, char* output);
int srvReex(ContractListEntry* contract, const char* input, char* output);
// The file access rule (FEC_FILES_ALLOW_SCAN): 0 only "fec.log"; 1 (TRUE)
// and 2 (FULL) names inside the log directory or the database home,
// relative names (in subdirectories too) in the log directory; names that
// leave them (a ".." step, a link pointing out) are refused. 0 with the
// resolved path in path (may be null), else 72.
int isAllowedLogFileAccess(const char* name, std::string* path);
// A time as INT32 seconds or as a text of the output's length (see
// SRVSTARTTIME): 73 without room, 2 for another format, 23 below 16
// characters.
int getServerTimeStr(StockCall& call, time_t time);

// When set, METAPROPERTIES and METAPROPS answer with no entries.
extern std::atomic<int> gIgnoreMetaPropertyQueries;

// The property queries also list a property's alias name (default 1).
extern std::atomic<int> gAppendProperyAliasNamesToQueries;

} // namespace kosp::stock
