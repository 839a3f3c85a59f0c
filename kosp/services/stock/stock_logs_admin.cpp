// Remote diagnostics and control of the server: debug level and logging
// switches, its log and database files, self-test file and manifest, and
// exit, warm restart, re-initialisation, idle state and re-registration.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <unordered_map>

#include "kosp/client/address_cache.h"
#include "kosp/net/stock_table.h"
#include "kosp/runtime/cycle.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/paths.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/threads.h"
#include "kosp/server/access/access.h"
#include "kosp/server/config/identity.h"
#include "kosp/server/kernel/call_context.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/kernel/server_settings.h"
#include "kosp/server/model/model.h"
#include "kosp/services/stock/call_fields.h"
#include "kosp/services/stock/stock_detail.h"

namespace kosp::stock {

namespace {

constexpr int kNotAllowed = 72;

bool isWrite(const StockCall& call) { return (call.access & ACC_WRITE) != 0; }

std::string realDirectory(const char* path)
{
    char resolved[PATH_MAX];
    if (path == nullptr || path[0] == 0) path = ".";
    if (realpath(path, resolved) == nullptr) return {};
    std::string s = resolved;
    if (s.back() != '/') s += '/';
    return s;
}

// The real place of a directory the server is configured with (the log
// directory, the database home), resolved once per name: each file call
// would otherwise walk the same links again. Names that come with a
// request are never kept.
std::string configuredDirectory(const char* path)
{
    static std::mutex lock;
    static auto* known = new std::unordered_map<std::string, std::string>;
    const std::string name = path != nullptr ? path : "";
    {
        std::lock_guard<std::mutex> held(lock);
        if (const auto at = known->find(name); at != known->end()) return at->second;
    }
    std::string resolved = realDirectory(path);
    // A directory still to be made is looked for again next time, and a
    // relative one wherever the working directory then is.
    if (resolved.empty() || name.empty() || name[0] != '/') return resolved;
    std::lock_guard<std::mutex> held(lock);
    if (known->size() >= 16) known->clear();
    known->emplace(name, resolved);
    return resolved;
}

bool inside(const std::string& path, const std::string& directory)
{
    return !directory.empty() && path.compare(0, directory.size(), directory) == 0;
}

// The real place of a relative name below a directory already resolved,
// when no step of the name is a link: each step is asked whether it is
// one. Empty when realpath has to answer (a link, a step that is missing
// or not a directory, ".", "..", an empty step, a trailing "/").
std::string belowResolved(const std::string& directory, const char* name)
{
    const size_t length = std::strlen(name);
    if (directory.empty() || length == 0 || name[length - 1] == '/') return {};
    std::string path = directory;
    for (const char* at = name;;) {
        const char* end = std::strchr(at, '/');
        const size_t n = end != nullptr ? static_cast<size_t>(end - at) : std::strlen(at);
        if (n == 0 || (n == 1 && at[0] == '.') || (n == 2 && at[0] == '.' && at[1] == '.')) return {};
        path.append(at, n);
        char target[1];
        errno = 0;
        // Not a link: EINVAL; every other answer is realpath's to give.
        if (readlink(path.c_str(), target, sizeof target) >= 0 || errno != EINVAL) return {};
        if (end == nullptr) return path;
        path += '/';
        at = end + 1;
    }
}

bool hasParentStep(const char* name)
{
    const std::string s = std::string("/") + name + "/";
    return s.find("/../") != std::string::npos;
}

// The caller's user name for the logs: the latest client the call serves.
const char* callerOf(ContractListEntry* c)
{
    // The contract in hand is not the module's served call: its consumer is
    // the caller, as the call context would name it.
    static thread_local char name[17];
    const auto clients = servedClients(c);
    if (!clients.empty()) {
        std::snprintf(name, sizeof name, "%.16s", clients.front()->peer.name);
        return name;
    }
    const char* user = server::GetCaller(Text<8>(c->c.eqm).s);
    return user != nullptr ? user : "";
}

// Whether every caller this call serves is an administrator (servedClients:
// a caller who joined an administrator's request is checked as itself).
// The refused name goes to refused (17 bytes) when given.
bool servedByAdministrators(ContractListEntry* c, char* refused = nullptr)
{
    const auto clients = servedClients(c);
    for (const server::ClnTblEntry* client : clients) {
        char name[17];
        std::snprintf(name, sizeof name, "%.16s", client->peer.name);
        if (!server::AssertIsAdministrator(name)) {
            if (refused != nullptr) std::memcpy(refused, name, sizeof name);
            return false;
        }
    }
    if (!clients.empty()) return true;
    // A call of the server itself (no client): its caller as the call
    // context names it.
    const char* user = callerOf(c);
    if (server::AssertIsAdministrator(user)) return true;
    if (refused != nullptr) std::snprintf(refused, 17, "%.16s", user);
    return false;
}

bool isAdministrator(ContractListEntry* c)
{
    char user[17] = {};
    if (servedByAdministrators(c, user)) return true;
    char text[96];
    std::snprintf(text, sizeof text, "access denied: user %.16s is not an administrator", user);
    server::SetEqmCompletion(Text<8>(c->c.eqm).s, text);
    return false;
}

// The file name of a file call: the device unless it starts with "#"; a
// text input of a read call replaces it.
int callFileName(const StockCall& call, char* name)
{
    name[0] = 0;
    if (call.device[0] != '#') std::snprintf(name, 129, "%.64s", call.device);
    if (call.sizeIn <= 0 || call.input == nullptr || isWrite(call)) return 0;
    const int format = formatCode(call.formatIn);
    if (format == FMT_CHAR) {
        const int n = std::min(call.sizeIn, 128);
        std::memcpy(name, call.input, static_cast<size_t>(n));
        name[n] = 0;
        return 0;
    }
    if (!isNameFormat(format)) return 2;
    if (call.sizeIn != 1) return 23;
    const int width = GetFormatSize(format);
    std::memcpy(name, call.input, static_cast<size_t>(width));
    name[width] = 0;
    return 0;
}

} // namespace

// The file access rule by gLogfileAllowScan, the name resolved inside the
// log directory or the database home (relative names in the log
// directory): 0 only "fec.log"; 1 and 2 every name that stays inside those
// directories, in subdirectories too. A name with a ".." step or one whose
// real place (links followed) is outside both is refused, for FULL (2) as
// well. 0 with the full path, else 72.
int isAllowedLogFileAccess(const char* name, std::string* path)
{
    if (name == nullptr || name[0] == 0 || hasParentStep(name)) return kNotAllowed;
    const int rule = GetLogFileAllowScan();
    const char* base = std::strncmp(name, "./", 2) == 0 ? name + 2 : name;
    const bool absolute = base[0] == '/';
    if (rule <= 0 && strcasecmp(name, "fec.log") != 0) return kNotAllowed;
    const std::string logDirectory = configuredDirectory(GetFecLogPath());
    std::string full = absolute ? std::string(base) : logDirectory + base;
    // The file's real place, or its directory's for a file still to be made.
    char resolved[PATH_MAX];
    if (std::string below = absolute ? std::string() : belowResolved(logDirectory, base); !below.empty()) {
        full = std::move(below);
    } else if (realpath(full.c_str(), resolved) != nullptr) {
        full = resolved;
    } else {
        const size_t slash = full.rfind('/');
        const std::string directory = realDirectory(full.substr(0, slash).c_str());
        if (directory.empty()) return kNotAllowed;
        full = directory + full.substr(slash + 1);
    }
    // The home is resolved only when the log directory does not hold the file.
    if (!inside(full, logDirectory) && !inside(full, configuredDirectory(GetFecHome()))) return kNotAllowed;
    if (path != nullptr) *path = full;
    return 0;
}

namespace {

// Writes of request bytes into server files: only by an administrator
// while remote management is enabled, and only to base names in the log
// directory.
int allowedWritePath(ContractListEntry* c, const char* name, std::string* path)
{
    if (server::GetAllowedRemoteManagement() == 0) return kNotAllowed;
    if (!servedByAdministrators(c)) return kNotAllowed;
    const char* base = std::strncmp(name, "./", 2) == 0 ? name + 2 : name;
    if (base[0] == 0 || std::strchr(base, '/') != nullptr || std::strcmp(base, "..") == 0 ||
        std::strcmp(base, ".") == 0)
        return kNotAllowed;
    const std::string directory = configuredDirectory(GetFecLogPath());
    if (directory.empty()) return kNotAllowed;
    *path = directory + base;
    return 0;
}

// The file name of a file call and, for a write, the write of the input:
// 0 to go on (the returned size 0 when no output is asked), else the code.
int takeFileCall(ContractListEntry* c, StockCall& call, char* name, int (*write)(const char*, const char*, int))
{
    int code = callFileName(call, name);
    if (code != 0) return code;
    if (call.sizeIn > 0 && isWrite(call)) {
        std::string path;
        if (allowedWritePath(c, name, &path) != 0) return kNotAllowed;
        code = write(path.c_str(), call.input, call.sizeIn);
        if (code != 0) return code;
    }
    if (call.sizeOut <= 0) call.returnedSize = 0;
    return 0;
}

// The INT16 switches: with input (WRITE only) set, with output read.
template <typename Set, typename Get>
int int16Switch(ContractListEntry* c, const char* input, char* output, Set set, Get get)
{
    StockCall call = openStockCall(c, input, output);
    if (call.sizeIn > 0) {
        if (!isWrite(call)) return 73;
        if (formatCode(call.formatIn) != FMT_INT16) return 2;
        int16_t value;
        std::memcpy(&value, input, sizeof value);
        set(value);
    }
    if (call.sizeOut > 0) {
        if (formatCode(call.formatOut) != FMT_INT16) return 2;
        const int16_t value = static_cast<int16_t>(get());
        std::memcpy(output, &value, sizeof value);
    }
    return finishWith(c, call, 0);
}

// A char text of a reader into the output; the returned size its length.
template <typename Read>
int charText(ContractListEntry* c, const char* input, char* output, Read read)
{
    StockCall call = openStockCall(c, input, output);
    if (call.sizeOut <= 0) return finishWith(c, call, 0);
    if (formatCode(call.formatOut) != FMT_CHAR) return 2;
    const int code = read(call);
    if (code != 0) return code;
    call.returnedSize = static_cast<int32_t>(strnlen(output, static_cast<size_t>(call.sizeOut)));
    return finishWith(c, call, 0);
}

// An optional integer input of the given formats.
bool readInteger(const StockCall& call, std::initializer_list<int> formats, int64_t* value)
{
    const int format = formatCode(call.formatIn);
    bool known = false;
    for (int f : formats) known = known || f == format;
    if (!known) return false;
    switch (format) {
    case FMT_INT16: { int16_t v; std::memcpy(&v, call.input, 2); *value = v; break; }
    case FMT_UINT16: { uint16_t v; std::memcpy(&v, call.input, 2); *value = v; break; }
    case FMT_INT32: { int32_t v; std::memcpy(&v, call.input, 4); *value = v; break; }
    case FMT_UINT32: { uint32_t v; std::memcpy(&v, call.input, 4); *value = v; break; }
    case FMT_BOOLEAN: *value = call.input[0] != 0; break;
    default: return false;
    }
    return true;
}

bool writeInteger(StockCall& call, int64_t value)
{
    switch (formatCode(call.formatOut)) {
    case FMT_INT16: { const int16_t v = static_cast<int16_t>(value); std::memcpy(call.output, &v, 2); return true; }
    case FMT_UINT16: { const uint16_t v = static_cast<uint16_t>(value); std::memcpy(call.output, &v, 2); return true; }
    case FMT_INT32: { const int32_t v = static_cast<int32_t>(value); std::memcpy(call.output, &v, 4); return true; }
    case FMT_UINT32: { const uint32_t v = static_cast<uint32_t>(value); std::memcpy(call.output, &v, 4); return true; }
    case FMT_BOOLEAN: call.output[0] = value != 0 ? 1 : 0; return true;
    default: return false;
    }
}

} // namespace

int setDebugLevel(ContractListEntry* c, const char* input, char* output)
{
    return int16Switch(c, input, output, [](int v) { kospDebug.store(v); }, [] { return kospDebug.load(); });
}

int setLogCommands(ContractListEntry* c, const char* input, char* output)
{
    return int16Switch(c, input, output, [](int v) { SetPutCommandsInFeclog(v); },
                       [] { return GetPutCommandsInFeclog(); });
}

int setLogDepth(ContractListEntry* c, const char* input, char* output)
{
    // The depth sizes the memory ring: it changes nothing while the system
    // log is off.
    return int16Switch(
        c, input, output,
        [](int v) {
            if (GetSystemLogging() != 0) SetFeclogDepth(v);
        },
        [] { return GetFeclogDepth(); });
}

int getFecLog(ContractListEntry* c, const char* input, char* output)
{
    return charText(c, input, output, [](StockCall& call) {
        readFecLog(call.output, call.sizeOut);
        return 0;
    });
}

int getSelfTestFile(ContractListEntry* c, const char* input, char* output)
{
    return charText(c, input, output, [c](StockCall& call) {
        return readSelfTest(Text<8>(c->c.eqm).s, call.output, call.sizeOut) > 0 ? 0 : 42;
    });
}

int getManifest(ContractListEntry* c, const char* input, char* output)
{
    return charText(c, input, output, [](StockCall& call) {
        const std::string path = std::string(getAddrCacheFilePath()) + "fecmf.csv";
        return readFecLogFile(path.c_str(), call.output, call.sizeOut);
    });
}

int getFecLogFile(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = openStockCall(c, input, output);
    char name[129];
    std::string path;
    int code = takeFileCall(c, call, name, writeFecLogFile);
    if (code != 0 || call.sizeOut <= 0) return finishWith(c, call, code);
    if (isAllowedLogFileAccess(name, &path) != 0) return kNotAllowed;
    int32_t modified = 0;
    const int format = formatCode(call.formatOut);
    if (format == FMT_CHAR) {
        // The text and its time from one opening of the file.
        code = readCheckedLogFile(path.c_str(), output, call.sizeOut, &modified);
        if (code != 0) return code;
        call.returnedSize = static_cast<int32_t>(strnlen(output, static_cast<size_t>(call.sizeOut)));
    } else {
        const int length = checkedFileLength(path.c_str(), &modified);
        if (length < 0) return -length;
        if (format != FMT_INT32 && format != FMT_UINT32) return 2;
        std::memcpy(output, &length, 4);
        call.returnedSize = 1;
    }
    finishStockCall(c, call);
    if (modified > 1) assignStkMetaData(c, 0, 0, -1, modified);
    return 0;
}

int getFecFile(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = openStockCall(c, input, output);
    if (call.device[0] == '#') return 141;
    char name[129];
    std::string path;
    int code = takeFileCall(c, call, name, writeFecFile);
    if (code != 0 || call.sizeOut <= 0) return finishWith(c, call, code);
    if (GetFormatSize(formatCode(call.formatOut)) != 1) return 2;
    if (isAllowedLogFileAccess(name, &path) != 0) return kNotAllowed;
    int length = call.sizeOut;
    code = readCheckedFile(path.c_str(), output, &length);
    if (code != 0) return code;
    call.returnedSize = length;
    return finishWith(c, call, 0);
}

int getFecLogFileList(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = openStockCall(c, input, output);
    if (call.sizeOut <= 0) {
        call.returnedSize = 0;
        return finishWith(c, call, 0);
    }
    char name[129] = "";
    const int format = formatCode(call.formatIn);
    if (call.sizeIn > 0 && input != nullptr &&
        (format == FMT_CHAR || (isNameFormat(format) && call.sizeIn == 1))) {
        callFileName(call, name);
    } else if (call.device[0] != '#' && server::GetDeviceNumber(Text<8>(c->c.eqm).s, call.device) < 0) {
        std::snprintf(name, sizeof name, "%.64s", call.device);
    }
    // The directory named (or the log directory itself).
    std::string directory;
    if (name[0] != 0) {
        if (isAllowedLogFileAccess(name, &directory) != 0) return kNotAllowed;
    } else {
        if (GetLogFileAllowScan() < 1) return kNotAllowed;
        directory = configuredDirectory(GetFecLogPath());
    }
    const int out = formatCode(call.formatOut);
    if (out != FMT_NAME64 && out != FMT_NAME64I) return 2;
    int count = call.sizeOut;
    const int code = scanFecLogFiles(directory.c_str(), nullptr, output, out, &count, 0);
    if (code != 0) return code;
    call.returnedSize = count;
    return finishWith(c, call, 0);
}

int srvExit(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = openStockCall(c, input, output);
    int64_t exitCode = 0;
    if (call.sizeIn > 0 && !readInteger(call, {FMT_UINT16, FMT_INT32, FMT_INT16}, &exitCode)) return 2;
    // A process's exit status is one byte: 256 would end it with 0, as if
    // it had stopped cleanly.
    if (exitCode < 0 || exitCode > 255) return 37;
    if (server::gAllowRemoteExit.load() == 0) return 92;
    if (!isWrite(call)) return 73;
    const char* user = callerOf(c);
    if (!isAdministrator(c)) return 105;
    feclogEx(kLogInfo, "remote exit from %.16s", user);
    server::gHaltOnCycleHalt.store(1);
    server::gSystemExitCode.store(static_cast<int>(exitCode));
    server::quitServer();
    call.returnedSize = 0;
    return finishWith(c, call, 0);
}

int srvReset(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = openStockCall(c, input, output);
    int64_t idle = gReinitIdleTime.load();
    if (call.sizeIn > 0) {
        if (!readInteger(call, {FMT_INT16, FMT_INT32, FMT_UINT32, FMT_UINT16}, &idle)) return 2;
        if (idle < 0 || idle > INT32_MAX) return 37;
    }
    if (server::gAllowRemoteReset.load() == 0) return 92;
    if (!isWrite(call)) return 73;
    const char* user = callerOf(c);
    if (!isAdministrator(c)) return 105;
    feclogEx(kLogInfo, "remote reset from %.16s", user);
    SystemReInit(static_cast<int>(idle));
    call.returnedSize = 0;
    return finishWith(c, call, 0);
}

int srvInit(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = openStockCall(c, input, output);
    if (server::gAllowRemoteInit.load() == 0) return 92;
    if (!isWrite(call)) return 73;
    ExportListEntry* m = moduleOf(c);
    if (m == nullptr) return 86;
    const char* user = callerOf(c);
    if (!isAdministrator(c)) return 105;
    feclogEx(kLogInfo, "remote init from %.16s", user);
    if (m->initFunction != nullptr) m->initFunction(m->passUserData ? m->userData : nullptr);
    call.returnedSize = 0;
    return finishWith(c, call, 0);
}

int srvIdle(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = openStockCall(c, input, output);
    ExportListEntry* m = moduleOf(c);
    if (m == nullptr) return 86;
    if (isWrite(call) && call.sizeIn > 0) {
        int64_t idle = 0;
        if (!readInteger(call, {FMT_INT16, FMT_UINT16, FMT_INT32, FMT_UINT32, FMT_BOOLEAN}, &idle)) return 2;
        m->thread.idle.store(idle != 0 ? 1 : 0);
        feclogEx(kLogInfo, "set remote idle state to %s from %.16s", idle != 0 ? "TRUE" : "FALSE", callerOf(c));
    }
    if (call.sizeOut > 0 && !writeInteger(call, m->thread.idle.load())) return 2;
    return finishWith(c, call, 0);
}

int srvReex(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = openStockCall(c, input, output);
    ExportListEntry* m = moduleOf(c);
    if (m == nullptr) return 86;
    if (!isWrite(call)) return 73;
    server::requestReRegistration(m);
    feclogEx(kLogInfo, "signal to re-export modules from %.16s", callerOf(c));
    call.returnedSize = 0;
    return finishWith(c, call, 0);
}

void installLogsAdminHandlers()
{
    using H = StockHandlerId;
    installStockHandler(H::setDebugLevel, setDebugLevel);
    installStockHandler(H::setLogCommands, setLogCommands);
    installStockHandler(H::setLogDepth, setLogDepth);
    installStockHandler(H::getFecLog, getFecLog);
    installStockHandler(H::getFecLogFileList, getFecLogFileList);
    installStockHandler(H::getFecLogFile, getFecLogFile);
    installStockHandler(H::getFecFile, getFecFile);
    installStockHandler(H::getSelfTestFile, getSelfTestFile);
    installStockHandler(H::getManifest, getManifest);
    installStockHandler(H::srvExit, srvExit);
    installStockHandler(H::srvReset, srvReset);
    installStockHandler(H::srvInit, srvInit);
    installStockHandler(H::srvIdle, srvIdle);
    installStockHandler(H::srvReex, srvReex);
}

} // namespace kosp::stock
