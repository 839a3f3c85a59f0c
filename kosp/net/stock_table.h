#pragma once
// The stock properties every kosp server answers besides the properties of
// its equipment modules: one constant table of rows (a name has one row per
// supported output format, structure tag or input size; its first row gives
// the defaults and the handler), a case-insensitive hash over the names,
// and the lookups that the client and the server share.
//
// The table is free of the server: handlers are named by an id, and the
// server-side stock code installs the function of each id. An id without a
// function answers 38 "not implemented yet".

#include <cstdint>

namespace kosp::server {
struct ContractListEntry;
}

namespace kosp::stock {

// A stock or meta-property handler: (contract, input data in host form,
// output buffer) -> completion code. It reads the contract description and
// sets the returned size, data time and stamps of the contract.
using StockHandler = int (*)(kosp::server::ContractListEntry* contract, const char* input, char* output);

// The handler functions of the stock table, by the name they carry.
#define KOSP_STOCK_HANDLERS(X)                                                                          \
    X(propsQuery) X(npropsQuery) X(metapropsQuery) X(propStatsQuery) X(deviceQuery) X(ndeviceQuery)     \
    X(deviceDescQuery) X(deviceLocQuery) X(deviceMaskQuery) X(deviceGroupQuery) X(deviceGroupsQuery)   \
    X(deviceZPosQuery) X(deviceOnlineQuery) X(deviceRegionQuery) X(failoverStateQuery) X(alarmsQuery)  \
    X(nalarmsQuery) X(alarmDefsQuery) X(nalarmDefsQuery) X(alarmWindowQuery) X(alarmFlush)             \
    X(almFilterOuery) X(hstFilterQuery) X(nalarmWatchQuery) X(alarmWatchQuery)                         \
    X(localAnnotatedCMTQuery) X(localAnnotatedCMTSQuery) X(msgDisplay) X(activityQuery)               \
    X(contractsQuery) X(clientsQuery) X(followersQuery) X(contblQuery) X(srvExit) X(lockAccess)        \
    X(addRegisteredUser) X(rmvRegisteredUser) X(getRegisteredUserList) X(getDeniedUserList)            \
    X(getDeniedNetsList) X(getNumRegisteredUsers) X(getAdminsUserList) X(stockpropsQuery)              \
    X(nstockpropsQuery) X(getRegisteredIPNetList) X(getNumRegisteredIPNets) X(addRegisteredIPNet)      \
    X(rmvRegisteredIPNet) X(getRegisteredIPXNetList) X(getNumRegisteredIPXNets) X(setDebugLevel)       \
    X(setLogCommands) X(setLogDepth) X(getFecLog) X(getKOSPVersion) X(getServerOS)                     \
    X(getServerDescription) X(getServerLocation) X(getServerSubsystem) X(getServerStats)               \
    X(getServerSckErrors) X(getServerSettings) X(getServerAliasList) X(addAlias)                       \
    X(nhistoryRecordsQuery) X(historyRecordsQuery) X(historyRecordsAppend) X(taggedStructQuery)        \
    X(structListQuery) X(nstructListQuery) X(bitfieldStructQuery) X(getServerStarttime)                \
    X(getServerBaseline) X(getAppDate) X(getAppVersion) X(getEnsList) X(getSelfTestFile)               \
    X(getFecLogFileList) X(getFecLogFile) X(getFecFile) X(getErrorDescription) X(getLastAccessList)    \
    X(getManifest) X(getSrvManifestPath) X(getSrvCmdLine) X(getSrvCwd) X(getSrvAddressParams)          \
    X(getSrvPid) X(srvReset) X(srvInit) X(srvIdle) X(srvReex) X(globalsRecordsQuery)

enum class StockHandlerId : int16_t {
#define KOSP_STOCK_ID(name) name,
    KOSP_STOCK_HANDLERS(KOSP_STOCK_ID)
#undef KOSP_STOCK_ID
        count
};

// Array types of the rows (the runtime's array type bits).
inline constexpr int kArraySingle = 2;
inline constexpr int kArrayChannel = 16;

// One row of the stock table.
struct StockPropertyRow {
    char name[64];
    int32_t sizeOut;      // default output elements (bytes for STRUCT)
    int32_t sizeIn;
    int16_t formatOut;    // format code
    int16_t formatIn;     // 767 (NULL) for a row without input
    int16_t access;       // 1 read, 2 write, 3 both
    int16_t arrayType;
    char tag[16];         // structure tag of a STRUCT output or input
    char description[64];
    StockHandlerId handler;
    int32_t separateThread;   // contracts run on a thread of their own
    int32_t serverProperty;   // callable without a registered module
};

inline constexpr int kStockPropertyRows = 149;
inline constexpr int kStockPropertyHashSize = 103;
extern const StockPropertyRow gStockProperty[kStockPropertyRows];
extern const int gNrStockProperties;

// The hash over the names: bucket heads of nodes {first row of a name,
// next}. Built once by makeStockPropXRefTable before the server serves;
// lookups scan the table while it is not built, with the same result.
struct StockXRefNode {
    int32_t row;
    const StockXRefNode* next;
};
// Returns 0 (74 cannot occur: the nodes live in fixed storage).
int makeStockPropXRefTable();
// Lookups scan the table again; the nodes stay valid for readers still
// walking them.
void freeStockPropXRefTable();
// The bucket head of a bucket while the hash is built, else null.
const StockXRefNode* StockPropXRefTable(int bucket);

// The first row of a name (compared over 64 characters without regard to
// case), or -1; null names give -1.
int getStockPropertyIndex(const char* name);
const StockPropertyRow* findStockProperty(const char* name);

// 3 when the name contains '*' or names a stock property, else 0 (also for
// null).
int IsStockProperty(const char* name);
// The server-property flag of the name's first row; 0 for other names.
int IsFecProperty(const char* name);
// 1 for a value that never changes while the server runs, else 0.
int IsStaticProperty(const char* name);

// The handler of a row's name (its first row); 38 "not implemented yet"
// answers until the server-side stock code installs a function for the id.
StockHandler getStockHandler(int row);
void installStockHandler(StockHandlerId id, StockHandler handler);
// The name of a handler id ("propsQuery"), for logs.
const char* stockHandlerName(StockHandlerId id);
// The handler of every id without a function: 38.
int stockNotImplemented(kosp::server::ContractListEntry* contract, const char* input, char* output);

} // namespace kosp::stock

// Test support: forgets the hash (installed handlers stay, like hooks).
void kosp_stock_reset();
