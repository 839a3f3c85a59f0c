/*
 * Keeps the process's tunables in atomics, one word each, so their setters and getters need no
 * lock; the caller name and the login name are character arrays and are filled under gUserLock
 * instead. Values start at the defaults given here, and fixFecRepository then lays the environment
 * over some of them, once: for those, a setter called earlier loses to a variable that is set, and
 * one called later wins. resetSettings clears the once-only mark, so the next call reads the
 * environment again.
 */
#include "kosp/runtime/settings.h"
#include "kosp/runtime/alarm_settings.h"

#include "kosp/runtime/array_text.h"
#include "kosp/runtime/cycle.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/paths.h"
#include "kosp/runtime/runtime_reset.h"
#include "kosp/runtime/strings.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

std::atomic<int> gCatchConsoleBreak{0};
std::atomic<int> gDieOnAddrInUse{1};
std::atomic<int> gDieOnSocketErrors{1};
std::atomic<int> gDieOnFecIsAlias{0};
std::atomic<int> gDieAnotherDay{0};
std::atomic<int> gIsRunningAsServer{0};
std::atomic<int> ignoreCommonDbFiles{0};
std::atomic<const char*> TimeServerHostPtr{nullptr};
char gUserName[17] = "";

// Read by the server's start, which also sets it from the environment.
std::atomic<int> useGlobalSynchronization{1};

namespace {

std::atomic<DieFunction> dieFunction{nullptr};

constexpr int kDefaultWorkAreaSize = 65535;
// Floor for a size taken from the environment only. That way may go below the default, while
// SetWorkAreaSize does not take sizes up to 65536.
constexpr unsigned kMinEnvWorkAreaSize = 4096;

std::atomic<int> MaxSystemTransportSize{kDefaultWorkAreaSize};
std::atomic<int> gBurstLimit{1000};
std::atomic<int> gCycleDelay{1};
std::atomic<int> gCycleMicroDelay{0};
std::atomic<int> FeclogDepth{1000};
std::atomic<int> putCommandsInFeclog{1};
std::atomic<int> gSystemUseDataProtection{0};
std::atomic<int> gRequireAcknowledgments{1};
std::atomic<int> gSystemDataStamp{0};
std::atomic<int> gSchedulePropertyLazy{0};
// Clients may read the files of the log directory and the database home;
// 0 leaves them fec.log only, 2 (FULL) is checked like 1.
std::atomic<int> gLogfileAllowScan{1};
// Set by the first call of fixFecRepository, which makes later calls return at once.
std::atomic<int> gRepositoryFixed{0};

// The login name, found once.
std::mutex gUserLock;
// Guarded by gUserLock. Empty means not looked up yet; findLoginName never leaves it empty, so the
// lookup is not repeated until a reset.
char gLoginName[20] = "";

// The order of the names is their precedence. A variable set to an empty text counts as found: an
// empty FEC_LOGDEPTH hides FECLOGDEPTH, is read as 0 and gives a depth of 100.
const char* firstEnv(std::initializer_list<const char*> names)
{
    for (const char* n : names)
        if (const char* v = std::getenv(n)) return v;
    return nullptr;
}

// The caller must hold gUserLock. CONTROLUSER goes before the account of the effective user id;
// when it is set but empty, the name becomes UNKNOWN and the account is not asked.
void findLoginName()
{
    char name[20] = "";
    if (const char* user = std::getenv("CONTROLUSER")) {
        std::snprintf(name, sizeof name, "%.16s", user);
    } else {
        // sysconf returns -1 when the system names no limit, hence the fallback of 16384 bytes.
        long size = sysconf(_SC_GETPW_R_SIZE_MAX);
        std::vector<char> buf(static_cast<size_t>(size > 0 ? size : 16384));
        passwd pw{};
        passwd* found = nullptr;
        // getpwuid_r also returns 0 when the user id has no entry, and then only the null result
        // tells. The name found points into buf, so it is copied out before buf is released.
        if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr)
            std::snprintf(name, sizeof name, "%.16s", found->pw_name);
    }
    strupr(name);
    if (name[0] == 0) std::snprintf(name, sizeof name, "UNKNOWN");
    std::memcpy(gLoginName, name, sizeof gLoginName);
}

} // namespace

void SetCatchConsoleBreak(int value) { gCatchConsoleBreak.store(value); }
int GetCatchConsoleBreak() { return gCatchConsoleBreak.load(); }
void SetDieOnAddressInUse(int value) { gDieOnAddrInUse.store(value); }
int GetDieOnAddressInUse() { return gDieOnAddrInUse.load(); }
void SetDieOnSocketError(int value) { gDieOnSocketErrors.store(value); }
int GetDieOnSocketError() { return gDieOnSocketErrors.load(); }
void SetDieOnFecIsAlias(int value) { gDieOnFecIsAlias.store(value); }
int GetDieOnFecIsAlias() { return gDieOnFecIsAlias.load(); }
void SetDieAnotherDay(int value) { gDieAnotherDay.store(value); }
// Reading and clearing are one atomic step, so of several threads that ask at once only one gets
// the 1.
int consumeDieAnotherDay() { return gDieAnotherDay.exchange(0) != 0 ? 1 : 0; }
void SetDieFunction(DieFunction function) { dieFunction.store(function); }
DieFunction GetDieFunction() { return dieFunction.load(); }

void SetRunAsServer() { gIsRunningAsServer.store(1); }

const char* whoami(char* buffer)
{
    std::lock_guard<std::mutex> lock(gUserLock);
    if (gLoginName[0] == 0) findLoginName();
    // Only an empty caller name is filled from the login name, so a name given to
    // SetSystemUserName stays. Setting an empty name there makes the next call here fall back to
    // the login name.
    if (gUserName[0] == 0) std::snprintf(gUserName, sizeof gUserName, "%.16s", gLoginName);
    // A fixed 16-character field, like every user name of the protocol.
    if (buffer != nullptr && buffer != gUserName) fillField(buffer, 16, gUserName);
    if (kospDebug.load(std::memory_order_relaxed) > 0)
        dbglog("caller is %.16s, logged in user: %.16s", gUserName, gLoginName);
    // The result is the login name, not the caller name that went into buffer; it points to static
    // storage that the caller must not free.
    return gLoginName;
}

void copyUserName(char* buffer)
{
    std::lock_guard<std::mutex> lock(gUserLock);
    fillField(buffer, 16, gUserName);
}

// A name over 16 characters is cut, and its case is kept, unlike that of the login name.
int SetSystemUserName(const char* name)
{
    if (name == nullptr) return 20;
    std::lock_guard<std::mutex> lock(gUserLock);
    std::snprintf(gUserName, sizeof gUserName, "%.16s", name);
    return 0;
}

const char* GetSystemUserName() { return gUserName; }

// RDATE goes before the configured host, and the exact text NONE turns off both. The result lies
// in a buffer of the calling thread, so the next call on the same thread overwrites it. Host names
// are cut at 64 characters.
const char* getTimeServerHost()
{
    thread_local char TimeServerHost[65];
    if (const char* rdate = std::getenv("RDATE")) {
        if (std::strcmp(rdate, "NONE") == 0) return nullptr;
        std::snprintf(TimeServerHost, sizeof TimeServerHost, "%.64s", rdate);
        return TimeServerHost;
    }
    if (const char* configured = TimeServerHostPtr.load()) {
        std::snprintf(TimeServerHost, sizeof TimeServerHost, "%.64s", configured);
        return TimeServerHost;
    }
    return nullptr;
}

// Marks the process as a server even when the size is not taken. The result is the size in force,
// which may differ from the one asked for: on a fresh process 32768 returns 65535, and 100000
// returns 100000.
int SetWorkAreaSize(unsigned int size)
{
    SetRunAsServer();
    feclog("work area set to %d bytes", static_cast<int>(size));
    // Once the services are initialized the size stays as it is. Before that, the limit of
    // 0x7fffffff keeps the cast to int from turning negative: 3000000000 is stored as 2147483647.
    if (kosp::hooks::servicesInitialized())
        feclogEx(kLogWarn, "work area size setting has no effect");
    else if (size > 65536)
        MaxSystemTransportSize.store(static_cast<int>(std::min(size, 0x7fffffffu)));
    return MaxSystemTransportSize.load();
}

int setWorkAreaSize(unsigned int size) { return SetWorkAreaSize(size); }
int GetWorkAreaSize() { return MaxSystemTransportSize.load(); }
void adoptWorkAreaSize(int bytes)
{
    if (bytes > 0) MaxSystemTransportSize.store(bytes);
}

void SetBurstLimit(int packets)
{
    // Zero and negative limits become 1, so at least one packet is always allowed.
    gBurstLimit.store(packets < 2 ? 1 : packets);
    feclog("burst limit set to %d packets", gBurstLimit.load());
}
int GetBurstLimit() { return gBurstLimit.load(); }
void SetCycleDelay(int milliseconds) { gCycleDelay.store(milliseconds < 0 ? 0 : milliseconds); }
int GetCycleDelay() { return gCycleDelay.load(); }
void SetCycleMicroDelay(int microseconds) { gCycleMicroDelay.store(microseconds < 0 ? 0 : microseconds); }
int GetCycleMicroDelay() { return gCycleMicroDelay.load(); }

void SetFeclogDepth(int depth)
{
    // The floor of 100 also holds for the environment, which has an upper bound as well; this
    // setter has none.
    FeclogDepth.store(depth <= 100 ? 100 : depth);
    feclog("fec log depth set to %d", FeclogDepth.load());
}
int GetFeclogDepth() { return FeclogDepth.load(std::memory_order_relaxed); }
void SetPutCommandsInFeclog(int value) { putCommandsInFeclog.store(value ? 1 : 0); }
int GetPutCommandsInFeclog() { return putCommandsInFeclog.load(); }

int SetUseGlobalSynchronization(int value)
{
    const char* text = value ? "TRUE" : "FALSE";
    // The check comes before the store, so a refused call (72) leaves the value in force
    // untouched.
    if (kosp::hooks::servicesInitialized()) {
        feclog("attempt to set global synchronization to %s after server initialization !", text);
        return 72;
    }
    useGlobalSynchronization.store(value ? 1 : 0);
    feclog("set global synchronization to %s via API", text);
    return 0;
}
int GetUseGlobalSynchronization() { return useGlobalSynchronization.load(); }

// The logger's flag has the opposite sense, so both this setter and its getter invert it.
void SetSystemLogging(int on) { nofeclog.store(on ? 0 : 1); }
int GetSystemLogging() { return nofeclog.load() ? 0 : 1; }
void SetSystemUseDataProtection(int value) { gSystemUseDataProtection.store(value); }
int GetSystemUseDataProtection() { return gSystemUseDataProtection.load(); }
void SetSystemRequireAcknowledgments(int value) { gRequireAcknowledgments.store(value); }
int GetSystemRequireAcknowledgments() { return gRequireAcknowledgments.load(); }
void SetSystemDataStamp(int stamp) { gSystemDataStamp.store(stamp); }
int MakeSystemDataStamp() { return gSystemDataStamp.load(); }
void SetSystemSchedulePropertyLazy(int value) { gSchedulePropertyLazy.store(value); }
int GetSystemSchedulePropertyLazy() { return gSchedulePropertyLazy.load(); }
void SetLogFileAllowScan(int level) { gLogfileAllowScan.store(level < 0 ? 0 : (level > 2 ? 2 : level)); }
int GetLogFileAllowScan() { return gLogfileAllowScan.load(); }

std::atomic<int> gAlmOscillationWindow{8};
// Tells a window chosen through the setter from the default, even when the chosen value is 8 as
// well.
std::atomic<int> gAlmOscillationWindowPinned{0};
std::atomic<int> gAlmCollapseWindow{100};
int SetAlarmOscillationWindow(int n)
{
    if (n < 8) return 37;
    // The window is stored before the mark, so a thread that sees the mark also sees the chosen
    // window.
    gAlmOscillationWindow.store(n);
    gAlmOscillationWindowPinned.store(1);
    return 0;
}
int GetAlarmOscillationWindow() { return gAlmOscillationWindow.load(); }
int SetAlarmCollapseWindow(int n)
{
    // 1 to 4 are refused with 37, while 0 and negative values are accepted and stored as 0. The
    // smallest window other than 0 is therefore 5.
    if (n >= 1 && n <= 4) return 37;
    gAlmCollapseWindow.store(n < 0 ? 0 : n);
    return 0;
}
int GetAlarmCollapseWindow() { return gAlmCollapseWindow.load(); }

int IsServerRunning() { return kosp::hooks::systemRunning(); }
int GetContractId(const char* module) { return kosp::hooks::contractId(module); }
int GetLastContractId() { return kosp::hooks::lastContractId(); }
int GetLastContractTableId() { return kosp::hooks::lastContractTableId(); }
int GetContractAccessRate(int index) { return kosp::hooks::contractAccessRate(index); }
int KospLoadedDynamically() { return gIsDynamicLoad.load(); }

void fixFecRepository()
{
    if (gRepositoryFixed.exchange(1) != 0) return;
    // The mark is already set here, so a name server skips the environment for good, until a
    // reset.
    if (kosp::hooks::isNameServer()) return;

    kosp::detail::applyEnvironmentPaths(firstEnv({"FEC_HOME", "FECDB"}), firstEnv({"FEC_LOG", "FECLOG"}));
    if (const char* v = firstEnv({"FEC_LOGDEPTH", "FECLOGDEPTH", "LOGDEPTH"})) {
        // Text without digits reads as 0 and so gives 100. The upper bound is 16777216, applied
        // while the value is still a long so that the cast to int cannot cut it.
        const long depth = std::strtol(v, nullptr, 10);
        FeclogDepth.store(depth < 100 ? 100 : static_cast<int>(std::min(depth, 1L << 24)));
    }
    if (const char* v = firstEnv({"FEC_POLLRATE", "FECPOLLRATE"}))
        kosp::hooks::setMinimumAllowedPollingInterval(static_cast<int>(std::strtol(v, nullptr, 10)));
    if (const char* v = firstEnv({"FEC_WORKAREASIZE", "FECWORKAREASIZE"})) {
        // Stored directly, without SetWorkAreaSize, so the process is not marked as a server and
        // small sizes count: 8192 stays 8192, and 1000 becomes 4096.
        const unsigned long size = std::strtoul(v, nullptr, 10);
        MaxSystemTransportSize.store(size <= kMinEnvWorkAreaSize ? static_cast<int>(kMinEnvWorkAreaSize)
                                                                 : static_cast<int>(std::min(size, 0x7fffffffUL)));
    }
    if (const char* v = std::getenv("FEC_REMOTE_MANAGEMENT")) kosp::hooks::setAllowRemoteManagement(strtobool(v));
    if (const char* v = std::getenv("FEC_DIE_INUSE")) gDieOnAddrInUse.store(strtobool(v));
    if (const char* v = std::getenv("FEC_DIE_SOCKETERROR")) gDieOnSocketErrors.store(strtobool(v));
    // Case does not matter, but any other text, 1 included, gives 0.
    if (const char* v = std::getenv("FEC_FILES_ALLOW_SCAN"))
        gLogfileAllowScan.store(stricmp(v, "TRUE") == 0 ? 1 : (stricmp(v, "FULL") == 0 ? 2 : 0));
    if (const char* v = std::getenv("FEC_LAZY_SCHEDULING")) gSchedulePropertyLazy.store(strtobool(v));
    // The value is clamped before it is multiplied by 1024, so the product cannot overflow: 2048
    // becomes 2097152, and a negative number becomes 0.
    if (const char* v = std::getenv("FEC_MINIMUM_FREE_MAINBLOCKS"))
        kosp::hooks::setAvailableMemoryThreshold(
            std::clamp(std::strtoll(v, nullptr, 10), 0LL, std::numeric_limits<long long>::max() / 1024) * 1024);
    if (const char* v = std::getenv("FEC_MINIMUM_FREE_DISKBLOCKS")) {
        // The text has the form path|blocks: "/data|5000" sets 5000 for /data, and a text without
        // the bar is ignored. It is split in a copy because the environment's own string must not
        // be changed.
        char pathAndBlocks[256];
        std::snprintf(pathAndBlocks, sizeof pathAndBlocks, "%s", v);
        if (char* bar = std::strchr(pathAndBlocks, '|')) {
            *bar = 0;
            kosp::hooks::setFreeBlocksAlarmThreshold(pathAndBlocks, static_cast<int>(std::strtol(bar + 1, nullptr, 10)));
        }
    }
    if (const char* v = std::getenv("FEC_DISPLAY_EXTRA_DIGITS")) SetDisplayExtraDigits(strtobool(v));
}

namespace kosp::detail {
void resetSettings()
{
    // Values are stored directly instead of through the setters, which would log, clamp, or refuse
    // the change once the services are initialized.
    gCatchConsoleBreak.store(0);
    gDieOnAddrInUse.store(1);
    gDieOnSocketErrors.store(1);
    gDieOnFecIsAlias.store(0);
    gDieAnotherDay.store(0);
    dieFunction.store(nullptr);
    gIsRunningAsServer.store(0);
    ignoreCommonDbFiles.store(0);
    TimeServerHostPtr.store(nullptr);
    MaxSystemTransportSize.store(kDefaultWorkAreaSize);
    gBurstLimit.store(1000);
    gCycleDelay.store(1);
    gCycleMicroDelay.store(0);
    FeclogDepth.store(1000);
    putCommandsInFeclog.store(1);
    useGlobalSynchronization.store(1);
    gSystemUseDataProtection.store(0);
    gRequireAcknowledgments.store(1);
    gSystemDataStamp.store(0);
    gSchedulePropertyLazy.store(0);
    gLogfileAllowScan.store(1);
    gRepositoryFixed.store(0);
    // Emptying both names under the lock makes the next whoami look up the login name again and
    // derive the caller name from it.
    std::lock_guard<std::mutex> lock(gUserLock);
    gUserName[0] = 0;
    gLoginName[0] = 0;
}
} // namespace kosp::detail
