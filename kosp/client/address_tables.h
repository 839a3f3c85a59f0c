#pragma once
// The address tables of the kosp client: every resolved server ("export")
// and server process ("FEC") is remembered here for the life of the
// process. Rows 0 and 1 of both tables are the equipment name server "ENS"
// and the group name server "GENS". Rows are appended or overwritten whole
// under hSrvTblMutex; the counts grow only after a row is written, so the
// copying readers need no lock.
#include <atomic>
#include <cstddef>
#include <cstdint>

struct DTYPE;

#pragma pack(push, 1)

// One server process, 96 bytes; also the FEC part of a 200-byte answer.
struct FecTblEntry {
    char Name[16];
    unsigned char netAdr[16];   // IPv4 in the first 4 bytes or IPv6 in all 16
    unsigned char lclAdr[8];
    char strAdr[40];
    int32_t portOffset;
    int32_t TransProt;          // 0: not usable
    int32_t kospProtocol;       // 0 or above 7 taken as 7
    int32_t addrFlags;          // bit 0: current multicast rules
};

// One server, 104 bytes; the server part of the 200- and 168-byte answers.
struct SrvTblEntry {
    char fecName[16];
    char subSystem[16];
    char exportName[32];
    char eqmName[8];
    char context[32];
};

// The older 64-byte FEC record of the 168-byte answers ("FDSr4").
struct FecDataRecord {
    char Name[16];
    unsigned char IPXNetwork[4];
    unsigned char IPXNode[6];
    unsigned char IPXImmAddr[6];
    char IP[16];
    uint32_t IPh_addr;          // network order; 0: parse IP
    int32_t portOffset;
    int32_t TransProt;
    int32_t kospProtocol;
};

// The two parts of the 122-byte answers of the oldest name servers: the
// server (62 bytes) and its FEC (60 bytes). Integers little-endian.
struct RPCDataStruct {
    char fecName[16];
    char subSystem[5];
    char exportName[16];
    char eqmName[7];
    char context[16];
    unsigned char almSystem[2];
};
struct RPCFecStruct {
    char fecName[16];
    unsigned char reserved[5];   // bytes 3 and 4: a 16-bit port offset when not 0
    unsigned char ipxNet[4];
    unsigned char ipxNode[6];
    unsigned char ipxImmAddr[6];
    char ipAddr[16];             // IPv4 text
    unsigned char portOffset;
    unsigned char ip_haddr[4];   // network order
    unsigned char transportType[2];
};

#pragma pack(pop)

static_assert(sizeof(FecTblEntry) == 96);
static_assert(sizeof(SrvTblEntry) == 104);
static_assert(sizeof(FecDataRecord) == 64);
static_assert(sizeof(RPCDataStruct) == 62 && offsetof(RPCDataStruct, context) == 44);
static_assert(sizeof(RPCFecStruct) == 60 && offsetof(RPCFecStruct, ipAddr) == 37 &&
              offsetof(RPCFecStruct, transportType) == 58);

inline constexpr int kTransIPX = 1;
inline constexpr int kTransUDP = 8;
inline constexpr int kTransUDP6 = 512;

// Answer sizes of an address query, largest first.
inline constexpr int kEnsAnswerLarge = 200;
inline constexpr int kEnsAnswerOld = 168;
inline constexpr int kEnsAnswerRpc = 122;

extern FecTblEntry* FecTbl;
extern SrvTblEntry* SrvTbl;
extern std::atomic<int> FecTblSize;
extern std::atomic<int> SrvTblSize;
extern std::atomic<int> numFecTblEntries;
extern std::atomic<int> numSrvTblEntries;
// Rows of both tables when they are made, when above 0 (default -1: the
// link table's capacity).
extern std::atomic<int> MaxTblAllocationSize;
// The context and export name a server row holds (33 bytes each, always
// terminated), read under the table's mutex; false, leaving both alone,
// for no such row or a row without a name.
bool srvRowNames(int srvIndex, char* context, char* server);
// A copy of FEC row fecIndex, taken under the table's mutex (a re-acquired
// address overwrites the row while the cycle and the intake read it); false
// for no such row.
bool fecRowCopy(int fecIndex, FecTblEntry* out);
extern std::atomic<int> gEnsAddrPktSize;
extern std::atomic<int> curNameServer;
extern std::atomic<int> ens_errcnt;
extern std::atomic<int> NameServerLoaded;
extern std::atomic<int> dbaseloaded;

// Settings.
extern std::atomic<int> gUseLoopback;
extern std::atomic<int> gNoLoopback;
extern std::atomic<int> gAllowNetworkAddressResolution;
extern std::atomic<int> gIgnoreVolatileAddressCache;
extern std::atomic<int> gIgnoreAddressCacheOnUnknownAddress;
extern std::atomic<int> gIsEquipmentNameServer;
extern std::atomic<int> gIsGroupNameServer;
int SetUseLoopback(int flag);
int GetUseLoopback();
int SetForceSharedMemory(int flag);
int GetForceSharedMemory();
void SetAllowNetworkAddressResolution(int flag);
int GetAllowNetworkAddressResolution();
void isEquipmentNameServer(int flag);
void isGroupNameServer(int flag);

int initFecTable();
// Frees the address tables (FecTbl, SrvTbl) and the name-server table; the
// next address look-up loads them again.
void freeNameServerTables();
int reserveFecAddressSpace();
int addNameServerToTables();
int addStandAloneEntryToAddressCache(const char* context, const char* server, const char* module, int* fecIndexOut,
                                     int* srvIndexOut);

// The FEC row index of a server (its server row through srvIndexOut), or a
// negated completion code (-55 when no source knows it).
int locateExport(const char* server, const char* context, const char* deviceName, int* srvIndexOut);
int GetAddressFromNameServer(const char* context, const char* server, char* fecNameOut, int* srvIndexOut);
int queryNameServerForAddress(const char* context, const char* server, FecTblEntry* fecOut, SrvTblEntry* srvOut);
int queryNameServerForFec(const char* fecName, FecTblEntry* fecOut);

// Converts an answer of answerSize (200, 168 or 122; the FEC part alone
// when srvOut is null: 96, 64 or 60 bytes) read from received bytes. 20
// without fecOut or for another size; 103 when fewer bytes arrived than the
// size needs.
int prepIncomingAddress(int answerSize, const char* buffer, int received, FecTblEntry* fecOut,
                        SrvTblEntry* srvOut);

// Starts the re-acquisition of a server whose links stopped answering: an
// asynchronous query link to the name server. Its link id; -29 while one
// runs or without name server; the attach's code (positive) on failure.
int asyncRelocateExport(const char* context, const char* server, const char* device, int callbackId);
// The query link's callback (client cycle thread).
void fecAddrAcqCb(int linkId, int code);
// The running re-acquisition's link id (-1: none) and the multicast group of
// the server it watches (zero: none; set by its caller).
extern std::atomic<int> fecAddrAcqId;
extern unsigned char fecAddrMcGrp[16];
int addServerLinksToBlackList(int srvIndex);

int ToggleNameServer();
int fixFecProtocol(int fecIndex);
int fixInetProtocol(FecTblEntry* entry, int kind);
int getProtocolFromAddressString(const char* text);
int getInetFamilyFromAddressString(const char* text);

// Finds a row by name under the rules of the lookups (server and context on
// 32 characters, FEC on 16, without regard to case); -1 when absent.
int findSrvRow(const char* context, const char* server);
int findFecRow(const char* fecName);
// The row stands for the network services: its address is their group.
bool isNetworkServicesRow(int fecIndex);
// Appends a row (under hSrvTblMutex); its index, or -1 when the table is
// full.
int appendSrvRow(const SrvTblEntry& row);
// Overwrites a server row (under hSrvTblMutex), keeping the index.
void setSrvRow(int index, const SrvTblEntry& row);
int appendFecRow(const FecTblEntry& row);

// Accessors.
int getFecIndex(const char* fecName);
int GetFecAddr(const char* fecName, FecTblEntry* entryOut);
int GetFECAddr(const char* fecName, FecDataRecord* recordOut);
int GetServerAddr(const char* context, const char* server, SrvTblEntry* srvOut, FecTblEntry* fecOut);
// host as GetHostFromFecName gives it; addrPort at least 48 bytes
// ("address:offset"); fecName at least 17 bytes.
int GetServerHostAddress(const char* context, const char* server, char* host, char* addrPort, char* fecName);
// host: a buffer of at least 64 bytes; it receives the host name (at most 63
// characters, cut when longer) or else the address text (at most 40), with
// its terminating zero.
int GetHostFromFecName(const char* fecName, char* host);
FecTblEntry* GetFecAddrFromCache(const char* context, const char* server);
FecDataRecord* GetFecDataFromCache(const char* context, const char* server);
// name: at least 16 bytes; address: at least 40 bytes. The name server's
// name (16) and address text (40) fill them whole, without a terminating
// zero when they are that long; without a name server, "LOCAL FILE" and the
// database home (at most 39 characters, cut when longer) with their zero.
int GetENSAddr(char* name, char* address);
// The address a link of these names is sent to: when a redirection applies
// to it, the names (buffers of at least 33, 33, 65 and 65 bytes) take its
// target and 0x8000 is returned; else 0, the names unchanged.
int GetConnectionAddr(char* context, char* server, char* device, char* property);
int appendAddressToCache(const char* fecName, const char* addressText, int portOffset);
int appendServerToCache(const char* fecName, const char* context, const char* server, const char* module);
int FlushFecAddrCache();
// Registers "flush cache" with the console (done when the client starts).
void registerAddressConsoleRows();
int flushFecAddrCache();

// One synchronous call of a property of a server process named as the FEC
// table knows it ("ENS": the current name server), in a single UDP exchange
// outside the link table. The answer's data is copied into output within
// the bytes its descriptor gives; *deliveredBytes (when given) receives the
// bytes copied. Returns the call's completion code; 152 before the address
// table exists.
int tExecLink(const char* fecName, const char* module, const char* device, const char* property, DTYPE* output,
              DTYPE* input, int access, int timeoutMs);
int tExecLinkEx(const char* fecName, const char* module, const char* device, const char* property, DTYPE* output,
                DTYPE* input, int access, int timeoutMs, int* deliveredBytes);

// The text of the last error answer and the element count of the last
// answer of tExecLink.
extern char tExecLinkReturnedCompletion[197];
extern std::atomic<int> tExecLinkReturnedDataSize;

// Reads the answer of such an exchange (received bytes at buffer) for
// request id into output (outBytes of room). The answer's completion code;
// 94 or 103 for an answer that cannot be read; 98 for another request's; 30
// for a block longer than the datagram; 2 when the data exceed the room.
int readSyncAnswer(const char* buffer, int received, int id, DTYPE* output, int outBytes, int* deliveredBytes);

// Installs the address tables into the runtime's hooks; idempotent.
void installAddressHooks();
