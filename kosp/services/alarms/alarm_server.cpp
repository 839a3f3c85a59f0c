/*
 * Keeps the alarms of each registered module as linked lists, one per device, with counts, newest
 * times and the highest severity held on the module. A raise ends in _setAlarm, which refreshes,
 * ends, adds or replaces an entry; a clear merely advances an entry's clear count. SurveyAlarms
 * then turns clear counts and ages into termination, heartbeat and, at last, removal. Lists and
 * counts are shared between threads under AlmLock, and the inner helpers rely on their caller to
 * hold it. installAlarmServer ties all this to the kernel and client hooks; until initAlarmServer
 * has run, raises are refused and surveys do nothing.
 */
#include "kosp/services/alarms/alarm_server.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kosp/client/address_tables.h"
#include "kosp/client/exec_link.h"
#include "kosp/client/machine_triggers.h"
#include "kosp/runtime/console_rows.h"
#include "kosp/runtime/console_output.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/fixed_text.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/system_structs.h"
#include "kosp/runtime/value_text.h"
#include "kosp/server/config/settings.h"
#include "kosp/server/kernel/call_context.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/model/model.h"
#include "kosp/services/alarms/alarm_definitions.h"
#include "kosp/services/alarms/alarm_queries.h"
#include "kosp/services/alarms/alarm_watch.h"
#include "kosp/services/history/history_maintenance.h"
#include "kosp/services/history/history_table.h"

namespace kosp::alarms {

using server::DeviceListEntry;
using server::ExportList;

// Seconds since an alarm's last time stamp that must have passed before the survey may terminate
// it, however many clears it has seen.
std::atomic<int> AlarmWindow{3};
// Seconds a transient alarm stays listed; the longer TerminationWindow need not run out for it.
std::atomic<int> AlarmInstantWindow{30};
// Seconds in which further data changes of one alarm are stored without a new time stamp.
std::atomic<int> AlarmDataChangeWindow{30};
// Seconds a terminated alarm stays listed, so that readers can still see its end before the survey
// frees it.
std::atomic<int> TerminationWindow{30};
std::atomic<int> AlarmHeartbeat{1200};
// Limit for each module, not for the whole server; _setAlarm caps it at 32767.
std::atomic<int> MaxNumberAlarms{500};
std::atomic<int> gAlarmSurveyInterval{1000};
std::atomic<int> gAllowOfflineAlarms{0};
std::atomic<int> gIsCentralAlarmServer{0};
// Set once the central alarm server has accepted a REMOVEALARMS call. New alarms then carry
// casMark, and the survey does not remove a terminated alarm while that mark stands.
std::atomic<int> gRequireReadFromCAS{0};
std::atomic<int> AlarmServerInitialized{0};
std::atomic<int> AlarmTestState{0};
// While set, a module counts as collapsed even below the collapse window, and terminated alarms
// lose their waiting time.
std::atomic<int> gCollapsePending{0};
// When set on the current thread, isCASInUserList takes the readers from this contract instead of
// asking for the caller.
thread_local server::ContractListEntry* tAlarmContract = nullptr;

namespace {

constexpr int kMaxDiskRows = 10;
struct DiskRow {
    char path[128];
    // Zero switches the row off; checkFreeBlocks passes over it.
    unsigned long threshold;
};
DiskRow minDiskSpaceTbl[kMaxDiskRows];
int gMinDiskSpaceTblSize = 0;
std::atomic<long long> minAvailMemBytes{0};

// Absolute second before which SurveyAlarms returns at once. Both the start delay and
// touchActiveAlarms set it.
std::atomic<uint32_t> gEarliestSurvey{0};   // s
timeval gLastSurvey{};
timeval gCycleTime{};
int gAlmMfDumped = 0;
// Second of the last check; 0 means none yet, so the first one runs without the 60 second wait.
uint32_t gLastDiskCheck = 0;
uint32_t gLastMemCheck = 0;
// A file error alarm is up: the survey clears it once no file error is left.
std::atomic<int> gFileAlarmReported{0};

timeval (*gClock)() = nullptr;
unsigned long (*gFreeBlocks)(const char*) = nullptr;

// The central alarm server's name, resolved once per process.
int gCasResolved = 0;   // 0 not yet, 1 known, -1 unknown
// Sixteen name bytes plus one that stays zero, so the name is terminated even when it fills all
// sixteen.
char gCasName[17] = {};

uint32_t secondsOf(const timeval& t) { return static_cast<uint32_t>(t.tv_sec); }

ExportListEntry* findModule(const char* module)
{
    if (module == nullptr) return nullptr;
    return server::getExportListItem(module);
}

bool isServiceModule(const ExportListEntry* e) { return std::strncmp(e->localName, "_SRV__", 6) == 0; }

// The first registered module (the list holds the newest first).
ExportListEntry* firstModule()
{
    // The walk goes to the end and keeps the last match, which is the oldest registration because
    // the newest stand at the head.
    ExportListEntry* first = nullptr;
    for (ExportListEntry* e = ExportList.load(std::memory_order_acquire); e != nullptr; e = e->next)
        if (!isServiceModule(e)) first = e;
    return first;
}

// The module that takes the client's link and file alarms.
ExportListEntry* clientAlarmModule()
{
    // As in firstModule the last match wins, but a module that is not yet initialized, or is idle,
    // does not count.
    ExportListEntry* found = nullptr;
    for (ExportListEntry* e = ExportList.load(std::memory_order_acquire); e != nullptr; e = e->next)
        if (!isServiceModule(e) && e->thread.initialized.load() && !e->thread.idle.load()) found = e;
    return found;
}

int oscWindowOf(const ExportListEntry* e, uint32_t codeWord)
{
    const AlarmDefinition* d = getAlarmDefinition(e, codeWord);
    if (d == nullptr) return gAlmOscillationWindow.load();
    // Clear counts stop at 128 and the survey tests for more than the window less 3. A window of
    // 200 would need a count above 197 and the alarm could never end; capped at 128 it needs 126.
    return d->ads.almOscWindow > 128 ? 128 : d->ads.almOscWindow;
}

void freeAlarm(AlmTblEntry* a)
{
    std::free(a->data);
    std::free(a->tag);
    std::free(a);
}

// Gives the number of bytes to keep from the caller's data, never more than kAlmDataSize. Without
// a definition the size is unknown, so the result is 0 and the data is not stored.
int dataLengthOf(const AlarmDefinition* d, const void* data)
{
    if (d == nullptr || data == nullptr) return 0;
    const int format = d->ads.almDataFormat + 512;
    if (d->ads.almDataFormat == 255) return 0;
    // Text is measured up to its terminator, so the caller's buffer may be shorter than
    // kAlmDataSize as long as it is terminated.
    if (format == FMT_CHAR) return static_cast<int>(strnlen(static_cast<const char*>(data), kAlmDataSize));
    const int n = d->ads.almDataLen;
    int bytes;
    // This format packs eight elements into a byte: 10 elements take (10 + 7) / 8 = 2 bytes.
    if (format == 523) bytes = (n + 7) / 8;
    else bytes = definitionElementSize(d->ads) * (n < kAlmDataSize ? n : kAlmDataSize);
    return bytes > kAlmDataSize ? kAlmDataSize : bytes;
}

// The buffer has the full kAlmDataSize whatever the length, so it can be reused when later data is
// longer. The length must not exceed that size, which dataLengthOf guarantees. A length of 0
// leaves the entry as it was.
void storeData(AlmTblEntry* a, const void* data, int length)
{
    if (length <= 0 || data == nullptr) return;
    if (a->data == nullptr) a->data = static_cast<uint8_t*>(std::calloc(1, kAlmDataSize));
    if (a->data == nullptr) return;
    std::memset(a->data, 0, kAlmDataSize);
    std::memcpy(a->data, data, static_cast<size_t>(length));
    a->dataLength = length;
}

// Keeps up to 64 characters plus a terminator. A null tag leaves the old one in place, so a caller
// that wants it gone must free it first.
void storeTag(AlmTblEntry* a, const char* tag)
{
    if (tag == nullptr) return;
    if (a->tag == nullptr) a->tag = static_cast<char*>(std::calloc(1, 65));
    if (a->tag == nullptr) return;
    std::memset(a->tag, 0, 65);
    std::strncpy(a->tag, tag, 64);
    ensureAsciiCharacters(a->tag, 64);
}

// Takes one entry out of its device's list, corrects the module's counts and frees it. prev is the
// entry before it, or null when it is the head. The entry is gone on return, so a caller walking
// the list must have saved its next pointer.
void unlinkAlarm(ExportListEntry* e, DeviceListEntry& d, AlmTblEntry* prev, AlmTblEntry* a)
{
    (prev != nullptr ? prev->next : d.alarms) = a->next;
    auto& m = e->alarms;
    if (m.numAlarms > 0) --m.numAlarms;
    if (a->time == m.mrt && m.mrtCount > 0) --m.mrtCount;
    if (a->time == m.settledMrt && m.settledMrtCount > 0) --m.settledMrtCount;
    if (a->severity == m.highestSeverity && m.hsvCount > 0) --m.hsvCount;
    // The next lower severity is not known here without a walk, so 0 marks the value as open. The
    // survey, or the hook that frees a device's alarms, rebuilds it with recomputeSeverity.
    if (m.hsvCount == 0) m.highestSeverity = 0;
    if (m.numAlarms == 0) {
        m.highestSeverity = 0;
        m.hsvCount = 0;
    }
    freeAlarm(a);
}

// Starts from zero and feeds each listed alarm through RefreshHSV. With severities 5, 9, 9 the
// result is highest 9, count 2. Terminated alarms that are still listed count too.
void recomputeSeverity(ExportListEntry* e)
{
    auto& m = e->alarms;
    m.highestSeverity = 0;
    m.hsvCount = 0;
    for (int i = 0; i < e->numDevices; ++i)
        for (AlmTblEntry* a = e->devices[i].alarms; a != nullptr; a = a->next) RefreshHSV(a->severity, e);
}

// Takes no lock itself. It runs over deviceCapacity rather than numDevices, so that lists in slots
// beyond the current device count are freed as well.
void freeModuleAlarmsOf(ExportListEntry* e)
{
    if (e->devices != nullptr)
        for (int i = 0; i < e->deviceCapacity; ++i) {
            AlmTblEntry* a = e->devices[i].alarms;
            // The head is cut off before the entries are freed, so the device never points at
            // freed memory.
            e->devices[i].alarms = nullptr;
            while (a != nullptr) {
                AlmTblEntry* next = a->next;
                freeAlarm(a);
                a = next;
            }
        }
    auto& m = e->alarms;
    m.numAlarms = 0;
    m.mrt = m.settledMrt = 0;
    m.mrtCount = m.settledMrtCount = 0;
    m.highestSeverity = m.hsvCount = 0;
}


} // namespace

// --- Settings ---

void SetNewAlarmWindow(int s)
{
    // Zero and negative values are ignored without notice and the old setting stays.
    if (s > 0) AlarmWindow.store(s);
}
int GetNewAlarmWindow() { return AlarmWindow.load(); }
void SetAlarmDataChangeWindow(int s)
{
    if (s > 0) AlarmDataChangeWindow.store(s);
}
int GetAlarmDataChangeWindow() { return AlarmDataChangeWindow.load(); }
void SetAlarmTerminationWindow(int s)
{
    // Values outside 5 to 3600 seconds are dropped, not clamped.
    if (s >= 5 && s <= 3600) TerminationWindow.store(s);
}
int GetAlarmTerminationWindow() { return TerminationWindow.load(); }
void SetAlarmHeartbeat(int s)
{
    if (s > 4) AlarmHeartbeat.store(s);
}
int GetAlarmHeartbeat() { return AlarmHeartbeat.load(); }
void SetAlarmTableMaximumSize(int n)
{
    if (n > 9) MaxNumberAlarms.store(n);
}
int GetAlarmTableMaximumSize() { return MaxNumberAlarms.load(); }
// An interval below the system tick is refused with 37 and the old one stays.
int SetAlarmSurveyInterval(int ms)
{
    if (ms < gSystemTick) return 37;
    gAlarmSurveyInterval.store(ms);
    return 0;
}
int GetAlarmSurveyInterval() { return gAlarmSurveyInterval.load(); }
// The delay is clamped to 0..3600 seconds and stored as an absolute second on the alarm clock,
// counted from this call.
void SetDelayAlarmSurvey(int s)
{
    if (s < 0) s = 0;
    if (s > 3600) s = 3600;
    gEarliestSurvey.store(secondsOf(alarmNow()) + static_cast<uint32_t>(s));
    feclog("LAS: delay alarm watch survey by %d seconds", s);
}
void SetAMSCapacity(int n) { gMaxAMSCapacity = n; }
void SetAllowOfflineAlarms(int allow) { gAllowOfflineAlarms.store(allow); }
int GetAllowOfflineAlarms() { return gAllowOfflineAlarms.load(); }
void isCentralAlarmServer(int flag) { gIsCentralAlarmServer.store(flag); }
// Zero or less turns the memory check off.
void SetAvailableMemoryThreshold(long long bytes) { minAvailMemBytes.store(bytes); }

// Sets or replaces the threshold for one path. Returns 20 for a null path and 77 when all rows are
// taken by other paths. Rows are not removed; a threshold of 0 silences one.
int SetFreeBlocksAlarmThreshold(const char* path, int blocks)
{
    if (path == nullptr) return 20;
    AlmLock lock(1);
    for (int i = 0; i < gMinDiskSpaceTblSize; ++i)
        if (std::strncmp(minDiskSpaceTbl[i].path, path, 127) == 0) {
            minDiskSpaceTbl[i].threshold = static_cast<unsigned long>(blocks);
            return 0;
        }
    if (gMinDiskSpaceTblSize >= kMaxDiskRows) return 77;
    DiskRow& r = minDiskSpaceTbl[gMinDiskSpaceTblSize++];
    std::memset(r.path, 0, sizeof r.path);
    std::strncpy(r.path, path, 127);
    r.threshold = static_cast<unsigned long>(blocks);
    return 0;
}

// Replaces the time source for raising and surveying; null goes back to the system time.
void setAlarmClock(timeval (*clock)()) { gClock = clock; }
timeval alarmNow()
{
    if (gClock != nullptr) return gClock();
    timeval t{};
    gettimeofday(&t, nullptr);
    return t;
}
void setFreeBlocksReader(unsigned long (*reader)(const char*)) { gFreeBlocks = reader; }

// --- Statistics ---

void RefreshMRT(uint32_t time, ExportListEntry* e)
{
    // The newest second may still gain alarms, so its count is not final. When a later time
    // arrives, the old pair moves to the settled fields that numAlarmsEx reports. For example, two
    // alarms at 100 and then one at 101 give settled 100 with 2 and current 101 with 1.
    auto& m = e->alarms;
    if (time == m.mrt) {
        ++m.mrtCount;
        return;
    }
    m.settledMrt = m.mrt;
    m.settledMrtCount = m.mrtCount;
    m.mrt = time;
    m.mrtCount = 1;
}

// Keeps the highest severity and how many alarms have it. A lower severity changes nothing, so the
// values can only rise here; lowering them needs recomputeSeverity.
void RefreshHSV(int severity, ExportListEntry* e)
{
    auto& m = e->alarms;
    if (severity > m.highestSeverity) {
        m.highestSeverity = severity;
        m.hsvCount = 1;
    } else if (severity == m.highestSeverity) {
        ++m.hsvCount;
    }
}

int RegisterSeverity() { return 0; }
int enforceAlarm() { return 0; }
int prepOutgoingAlarmData() { return 0; }

// Returns 0 for a usable device. Here a reserved slot has its own code 160, while _setAlarm
// answers 35 for it.
int verifyDeviceNr(const ExportListEntry* e, int device)
{
    if (e == nullptr) return 86;
    if (e->devices == nullptr || e->numDevices <= 0) return 152;
    if (device < 0 || device >= e->numDevices) return 35;
    if (e->devices[device].reserved) return 160;
    return 0;
}

// --- Raising ---

int _setAlarm(const char* module, int device, uint32_t codeWord, const char* tag, const void* data, int flags,
              AlmWatchEntry* watch, const timeval* time)
{
    // The caller must hold the table lock. An alarm is identified on its device by code word and
    // watch entry together, so a watch and a direct raise of the same code are separate alarms. A
    // live match of equal severity is refreshed, one of another severity is ended, and without a
    // match an entry is added or, in a full table, replaced.
    ExportListEntry* e = findModule(module);
    int severity = findSeverity(e, codeWord);
    if (!AlarmServerInitialized.load()) return 152;
    if (e == nullptr) return 86;
    const timeval now = time != nullptr ? *time : alarmNow();
    const uint32_t nowS = secondsOf(now);
    AlarmDefinition* def = getAlarmDefinition(e, codeWord);
    const int code = alarmCodeOf(codeWord);
    bool skip = false;
    // When the filter does not hold, the alternate severity replaces the normal one. A negative
    // alternate means no alarm, but the return waits until further down, because an alarm raised
    // while the filter held must first be ended.
    if (def != nullptr && def->filter != nullptr && !filterHolds(def->filter)) {
        const int alternate = filterAlternateSeverity(def->filter);
        if (almdbg.load() > 1)
            dbglog("ALM filter: %.6s <%d> not valid, use alternate severity %d", e->localName, code, alternate);
        severity = alternate;
        if (alternate < 0) skip = true;
    }
    if (e->thread.idle.load()) return 163;
    if (e->devices == nullptr) return 152;
    if (device < 0 || device >= e->numDevices) return 35;
    DeviceListEntry& d = e->devices[device];
    if (d.reserved) return 35;
    // An offline device is not an error for the caller: the raise is dropped and 0 returned,
    // unless offline alarms are allowed.
    if ((d.mask & 0x80000000u) && !gAllowOfflineAlarms.load()) {
        if (almdbg.load()) dbglog("ALM: alarm not set -> %.64s is offline", d.name);
        return 0;
    }
    int window = gAlmOscillationWindow.load();
    int pinned = gAlmOscillationWindowPinned.load();
    // The definition's own window counts unless the global one is pinned; a pinned window is not
    // widened below.
    if (def != nullptr && !pinned) {
        window = def->ads.almOscWindow;
        pinned = def->ads.almOscPinned;
    }
    const int dataLength = dataLengthOf(def, data);

    AlmTblEntry* found = nullptr;
    AlmTblEntry* lowest = nullptr;
    for (AlmTblEntry* a = d.alarms; a != nullptr; a = a->next) {
        if (a->codeWord == codeWord && a->watch == watch) {
            if (a->descriptor & kAlmTerminated) {
                // Seconds left of the termination window. An alarm that returns this soon is
                // flapping, so its oscillation window grows by that time. Terminated at 1000 with
                // a window of 30 and raised again at 1012, t is 18 and a window of 8 becomes 26:
                // the alarm now needs 24 clears instead of 6 to end. The limit keeps the result
                // below 128, the top of the clear count.
                const int t = static_cast<int>(TerminationWindow.load() + static_cast<int64_t>(a->time) - nowS);
                if (a->severity == severity && !(a->descriptor & kAlmTransient) && !pinned && t >= 1 &&
                    t < 128 - window) {
                    window += t;
                    if (def != nullptr) def->ads.almOscWindow = static_cast<uint8_t>(window);
                    else gAlmOscillationWindow.store(window);
                    if (almdbg.load()) dbglog("increase alarm oscillation windows to %d clear counts", window);
                }
                // A terminated entry is not revived. The search goes on, and if no live one turns
                // up the raise makes a new entry beside it.
                continue;
            }
            found = a;
            break;
        }
        // Remembers the weakest alarm of this device that is strictly below the new severity, as
        // the one to give way if the table is full.
        if (a->severity < severity && (lowest == nullptr || a->severity < lowest->severity)) lowest = a;
    }

    if (found != nullptr && found->severity == severity) {
        AlmTblEntry* a = found;
        // Repeats within the first three seconds only keep the alarm alive. Raised at 1000,
        // repeats up to 1002 change neither data nor tag; from 1003 on they do.
        if ((a->descriptor & kAlmNew) && nowS < a->time + 3) {
            a->clearCount = 0;
            return 0;
        }
        if (tag != nullptr) storeTag(a, tag);
        bool changed = false;
        if (data != nullptr) {
            // Data was given but its length is unknown and nothing was stored before, so there is
            // nothing to compare it with.
            if (dataLength == 0 && a->data == nullptr) return 103;
            changed = a->data == nullptr || a->dataLength != dataLength ||
                      std::memcmp(a->data, data, static_cast<size_t>(dataLength)) != 0;
            if (changed) {
                const bool within = nowS < a->time + static_cast<uint32_t>(AlarmDataChangeWindow.load());
                const bool marked = (a->descriptor & kAlmDataChange) != 0;
                if (!within) a->descriptor &= static_cast<uint8_t>(~kAlmNew);
                a->descriptor |= kAlmDataChange;
                // The first change gets a new time, and so does one after the window; those
                // between only replace the data. With a window of 30 and a first change at 1000, a
                // change at 1010 keeps time 1000 and one at 1030 moves it to 1030. Fast changing
                // data thus does not look like a new event each time.
                if (!(marked && within)) {
                    a->time = nowS;
                    a->timeUSec = static_cast<uint32_t>(now.tv_usec);
                    RefreshMRT(a->time, e);
                }
                storeData(a, data, dataLength);
                if (almdbg.load()) dbglog("ALM datachange: %.6s <%d> (0x%x)", e->localName, code, a->descriptor);
            }
        }
        // A count of 2 or more means the alarm was cleared at least twice since the last raise and
        // is now back: it oscillates. Alarms from a watch entry are left out, as are raises that
        // brought new data.
        if (!changed && a->watch == nullptr && a->clearCount > 1) {
            const bool first = (a->descriptor & kAlmOscillation) == 0;
            a->descriptor |= kAlmOscillation;
            a->descriptor &= static_cast<uint8_t>(~(kAlmNew | kAlmDataChange));
            // The time moves when oscillation begins and not at each further swing.
            if (first) {
                a->time = nowS;
                a->timeUSec = static_cast<uint32_t>(now.tv_usec);
                RefreshMRT(a->time, e);
            }
            if (almdbg.load()) dbglog("ALM oscillation: %.6s <%d> (0x%x)", e->localName, code, a->descriptor);
        }
        // Each raise starts the clear count again, which is what keeps a standing alarm from being
        // terminated.
        a->clearCount = 0;
        return 0;
    }
    if (found != nullptr) {
        if (almdbg.load())
            dbglog("ALM filter: %.6s <%d> validity change, severity change (%d -> %d) => terminate alarm ",
                   e->localName, code, found->severity, severity);
        // The entry keeps its old severity and is ended, so readers see it go. Nothing is added in
        // this call; the next raise passes over the terminated entry and can add one with the new
        // severity.
        found->descriptor &= static_cast<uint8_t>(~kAlmNew);
        found->descriptor |= kAlmTerminated;
        found->clearCount = static_cast<uint8_t>(def != nullptr ? def->ads.almOscWindow : 8);
        found->time = nowS;
        found->timeUSec = static_cast<uint32_t>(now.tv_usec);
        return 0;
    }
    if (skip) {
        if (almdbg.load() > 1)
            dbglog("ALM filter: %.6s <%d> not valid, alternate severity < 0 => skip", e->localName, code);
        return 164;
    }
    int descriptor = (flags & 0xff) | kAlmNew;
    if (AlarmTestState.load()) descriptor |= kAlmTest;
    // A transient alarm is terminated from birth, so the survey treats it as one waiting for
    // removal and it needs no clear.
    if (flags & kAlmTransient) descriptor |= kAlmTerminated;
    // Capped before the cast, since a larger setting would turn negative in 16 bits and every
    // raise would find the table full.
    const int16_t limit = static_cast<int16_t>(MaxNumberAlarms.load() > 32767 ? 32767 : MaxNumberAlarms.load());
    // The limit is for the module, but only an alarm of the same device can give way. The result
    // is 115 whether one was replaced or the new alarm was dropped.
    if (e->alarms.numAlarms >= limit) {
        if (lowest != nullptr) {
            if (almdbg.load())
                dbglog("ALM replace code: %.6s (%d) with (%d)", e->localName, alarmCodeOf(lowest->codeWord), code);
            lowest->time = lowest->start = nowS;
            lowest->timeUSec = static_cast<uint32_t>(now.tv_usec);
            lowest->startUSec = static_cast<int32_t>(now.tv_usec);
            lowest->codeWord = codeWord;
            lowest->descriptor = static_cast<uint8_t>(descriptor);
            // The replaced alarm is a new one: it takes the new severity and
            // starts its clear count afresh.
            lowest->severity = static_cast<uint8_t>(severity);
            lowest->clearCount = 0;
            // Freed rather than overwritten, because storeTag and storeData leave old content
            // alone when the new alarm brings none.
            std::free(lowest->tag);
            lowest->tag = nullptr;
            if (tag != nullptr) storeTag(lowest, tag);
            std::free(lowest->data);
            lowest->data = nullptr;
            lowest->dataLength = 0;
            storeData(lowest, data, dataLength);
            lowest->watch = watch;
            lowest->casMark = gRequireReadFromCAS.load() ? 1 : 0;
            RefreshMRT(nowS, e);
            // The number of alarms stays the same, but the old severity has gone from the list, so
            // the highest is counted anew.
            recomputeSeverity(e);
        }
        return 115;
    }
    auto* a = static_cast<AlmTblEntry*>(std::calloc(1, sizeof(AlmTblEntry)));
    if (a == nullptr) return 74;
    // time moves with each later change of state, while start keeps the moment of the raise.
    a->time = a->start = nowS;
    a->timeUSec = static_cast<uint32_t>(now.tv_usec);
    a->startUSec = static_cast<int32_t>(now.tv_usec);
    a->codeWord = codeWord;
    a->descriptor = static_cast<uint8_t>(descriptor);
    a->severity = static_cast<uint8_t>(severity);
    a->casMark = gRequireReadFromCAS.load() ? 1 : 0;
    if (tag != nullptr) storeTag(a, tag);
    storeData(a, data, dataLength);
    a->watch = watch;
    // New entries go to the head, so a device's list runs from newest to oldest.
    a->next = d.alarms;
    d.alarms = a;
    ++e->alarms.numAlarms;
    RefreshMRT(a->time, e);
    RefreshHSV(severity, e);
    if (almdbg.load()) dbglog("ALM new: %.6s <%d> (0x%x)", e->localName, code, a->descriptor);
    return 0;
}

// Takes no lock, unlike SetAlarmEx2, so the caller must hold it. A null time means the alarm
// clock's present time.
int SetAlarmByDeviceNumber(const char* module, int device, uint32_t codeWord, const void* data, int flags,
                           const timeval* time)
{
    return _setAlarm(module, device, codeWord, nullptr, data, flags, nullptr, time);
}

int SetAlarmEx2(const char* module, int device, uint32_t codeWord, const char* tag, const void* data, int flags)
{
    AlmLock lock(1);
    // 85 means the table could not be locked; nothing was raised.
    if (lock.code != 0) return 85;
    return _setAlarm(module, device, codeWord, tag, data, flags, nullptr, nullptr);
}

int SetAlarmEx(const char* module, int device, uint32_t codeWord, const void* data, int flags)
{
    return SetAlarmEx2(module, device, codeWord, nullptr, data, flags);
}

int SetAlarm(const char* module, int device, uint32_t codeWord, const void* data)
{
    return SetAlarmEx2(module, device, codeWord, nullptr, data, kAlmNew);
}

int SetDeviceAlarmEx(const char* module, const char* device, uint32_t codeWord, const char* tag, const void* data,
                     int flags)
{
    ExportListEntry* e = findModule(module);
    if (e == nullptr) return 86;
    int number;
    // Giving the export's own name as device addresses the server as a whole: the alarm goes on
    // device 0 with the server bit in its code word, which keeps it apart from the same code
    // raised for device 0 itself.
    if (device != nullptr && strncasecmp(device, e->exportName, 32) == 0) {
        number = 0;
        codeWord |= kCwServer;
    } else {
        number = server::GetDeviceNumber(module, device);
        // A negative device number is an error code with its sign turned; callers get it positive
        // like the other codes.
        if (number < 0) return -number;
    }
    return SetAlarmEx2(module, number, codeWord, tag, data, flags);
}

int SetDeviceAlarm(const char* module, const char* device, uint32_t codeWord, const void* data, int flags)
{
    return SetDeviceAlarmEx(module, device, codeWord, nullptr, data, flags);
}

// --- Clearing ---

namespace {
// Clearing removes nothing here; it counts how often the alarm was cleared since its last raise.
// With a window of 8 the survey ends it once the count passes 5, so after 6 clears without a raise
// in between. Transient alarms go straight to the top value.
void advanceClearCounts(DeviceListEntry& d)
{
    for (AlmTblEntry* a = d.alarms; a != nullptr; a = a->next) {
        if (a->descriptor & kAlmTransient) a->clearCount = 128;
        else if (a->clearCount < 128) ++a->clearCount;
    }
}
} // namespace

void ClearAlarm(const char* module, int device)
{
    ExportListEntry* e = findModule(module);
    if (e == nullptr || e->thread.idle.load() || e->devices == nullptr) return;
    AlmLock lock(1);
    if (lock.code != 0) return;
    // -1 stands for all devices; reserved slots are passed over.
    if (device == -1) {
        for (int i = 0; i < e->numDevices; ++i)
            if (!e->devices[i].reserved) advanceClearCounts(e->devices[i]);
        return;
    }
    if (device < 0 || device >= e->numDevices || e->devices[device].reserved) return;
    advanceClearCounts(e->devices[device]);
}

void ClearDeviceAlarm(const char* module, const char* device)
{
    if (device != nullptr && strcasecmp(device, "ALL") == 0) {
        ClearAlarm(module, -1);
        return;
    }
    const int n = server::GetDeviceNumber(module, device);
    if (n >= 0) ClearAlarm(module, n);
}

void RemoveAlarm(const char* module, int device, uint32_t codeWord)
{
    ExportListEntry* e = findModule(module);
    if (e == nullptr || e->devices == nullptr || device < 0 || device >= e->numDevices) return;
    AlmLock lock(1);
    if (lock.code != 0) return;
    // Jumps to the top count, which passes even the largest capped window (128 > 125). The entry
    // itself stays until the survey has terminated it and its waiting time is over.
    for (AlmTblEntry* a = e->devices[device].alarms; a != nullptr; a = a->next)
        if (a->codeWord == codeWord) a->clearCount = 128;
}

void RemoveDeviceAlarm(const char* module, const char* device, uint32_t codeWord)
{
    const int n = server::GetDeviceNumber(module, device);
    if (n < 0) {
        ExportListEntry* e = findModule(module);
        // A bad device name is logged when the module exists and has devices; otherwise the call
        // ends silently.
        if (e != nullptr && e->devices != nullptr)
            feclogEx(1, "ALM: RemoveDeviceAlarm failed : device %.64s is not valid for %.6s", device ? device : "",
                     module);
        return;
    }
    RemoveAlarm(module, n, codeWord);
}

// Frees the entries at once, without the terminated stage that RemoveAlarm leads to. The lock is
// given up before the central alarm server is called, so raises need not wait for a remote answer.
int RemoveAllAlarms(const char* module)
{
    ExportListEntry* e = findModule(module);
    if (e == nullptr) return 86;
    {
        AlmLock lock(1);
        if (lock.code != 0) return 85;
        freeModuleAlarmsOf(e);
    }
    rmvAlarmsFromCAS(e);
    return 0;
}

int GetAlarm(const char* module, const char* device, ALMSStruct* record)
{
    ExportListEntry* e = findModule(module);
    if (e == nullptr) return 86;
    if (e->devices == nullptr || e->numDevices <= 0) return 152;
    const int n = server::GetDeviceNumber(module, device);
    if (n < 0 || n >= e->numDevices) return 35;
    AlmLock lock(1);
    if (lock.code != 0) return 85;
    // Picks the highest severity; among equals the first in the list wins, which is the one added
    // last.
    const AlmTblEntry* best = nullptr;
    for (const AlmTblEntry* a = e->devices[n].alarms; a != nullptr; a = a->next)
        if (best == nullptr || a->severity > best->severity) best = a;
    // A device without alarms gives 0 as well and leaves the record untouched, so the return code
    // alone does not tell whether there was one.
    if (best == nullptr || record == nullptr) return 0;
    fillAlarmRecord(record, e, n, best, findSeverity(e, best->codeWord));
    return 0;
}

// --- Counting ---

int collapseActive(const ExportListEntry* e)
{
    // A window of 0 or less turns collapsing off, even with a termination pending. With a window
    // of 100, the 101st alarm collapses the module.
    const int w = gAlmCollapseWindow.load();
    return w > 0 && (e->alarms.numAlarms > w || gCollapsePending.load());
}

// A negative device asks for the whole module and is answered from the kept counts; a device
// number is answered by walking its list. An unknown module gives zeros, and each output pointer
// may be null.
int numAlarmsEx(const char* module, int device, uint32_t* latest, int* severity, int* numLatest, int* numSeverity)
{
    ExportListEntry* e = findModule(module);
    uint32_t lt = 0;
    int sv = 0, nl = 0, ns = 0, n = 0;
    if (e != nullptr) {
        AlmLock lock(1);
        auto& m = e->alarms;
        if (device < 0) {
            if (collapseActive(e)) {
                // Readers may come before the survey has recorded the collapse; the current
                // highest severity stands in until then.
                if (m.collapseSeverity == 0) m.collapseSeverity = m.highestSeverity;
                n = 1;
                sv = m.collapseSeverity;
                lt = m.collapseTime;
                nl = ns = 1;
            } else {
                n = m.numAlarms;
                // Reports the last settled second, since the count for the newest one may still
                // grow after this answer.
                lt = m.settledMrt;
                nl = m.settledMrtCount;
                sv = m.highestSeverity;
                ns = m.hsvCount;
            }
        } else if (e->devices != nullptr && device < e->numDevices && !e->devices[device].reserved) {
            // One device is counted fresh, terminated entries included. Alarms at 100, 105 and 105
            // give latest 105 with a count of 2.
            for (const AlmTblEntry* a = e->devices[device].alarms; a != nullptr; a = a->next) {
                ++n;
                if (a->time > lt) {
                    lt = a->time;
                    nl = 1;
                } else if (a->time == lt) {
                    ++nl;
                }
                if (a->severity > sv) {
                    sv = a->severity;
                    ns = 1;
                } else if (a->severity == sv) {
                    ++ns;
                }
            }
        }
    }
    if (latest) *latest = lt;
    if (severity) *severity = sv;
    if (numLatest) *numLatest = nl;
    if (numSeverity) *numSeverity = ns;
    return n;
}

int GetNumAlarms(const char* module, int device, uint32_t* latest, int* severity, int* numLatest, int* numSeverity)
{
    return numAlarmsEx(module, device, latest, severity, numLatest, numSeverity);
}

int numAlarms(const char* module, uint32_t* latest, int* severity)
{
    return numAlarmsEx(module, -1, latest, severity, nullptr, nullptr);
}

// --- Survey ---

void touchActiveAlarms(ExportListEntry* e)
{
    // Gives the active alarms a time one second after the running survey, so that they look new to
    // readers that had seen only the collapsed alarm. Surveys pause until that second has come.
    // Terminated alarms keep their time and so their removal date.
    const uint32_t t = secondsOf(gCycleTime) + 1;
    gEarliestSurvey.store(t);
    int n = 0;
    if (e->devices != nullptr)
        for (int i = 0; i < e->numDevices; ++i)
            for (AlmTblEntry* a = e->devices[i].alarms; a != nullptr; a = a->next)
                if (!(a->descriptor & kAlmTerminated)) {
                    a->time = t;
                    a->timeUSec = 0;
                    ++n;
                }
    auto& m = e->alarms;
    // Written to the settled fields directly, so the new times are reported without waiting for
    // another survey.
    m.mrt = m.settledMrt = t;
    m.mrtCount = m.settledMrtCount = n;
}

// Keeps the one alarm that stands for all others of a collapsed module. It goes from none, or
// terminated, to new once the count passes the window, gets a heartbeat while it lasts, and is
// terminated when the count is back at the window or below.
void updateCollapsedAlarmMessage(ExportListEntry* e, const timeval& now)
{
    const int w = gAlmCollapseWindow.load();
    if (w <= 0) return;
    auto& m = e->alarms;
    const uint32_t s = secondsOf(now);
    if (m.numAlarms > w) {
        if (m.collapseDescriptor == 0 || (m.collapseDescriptor & kAlmTerminated)) {
            msglog(0, "collapsed alarms: new collapsed alarm!");
            m.collapseDescriptor = kAlmNew;
            m.collapseTime = m.collapseStart = s;
            m.collapseTimeUSec = m.collapseStartUSec = static_cast<uint32_t>(now.tv_usec);
            m.collapseSeverity = m.highestSeverity;
            m.collapseCount = m.numAlarms;
        } else if (m.collapseTime + static_cast<uint32_t>(AlarmHeartbeat.load()) < s) {
            m.collapseDescriptor = kAlmHeartbeat;
            m.collapseTime = s;
            m.collapseTimeUSec = static_cast<uint32_t>(now.tv_usec);
            m.collapseCount = m.numAlarms;
        }
    } else if (m.collapseDescriptor != 0 && !(m.collapseDescriptor & kAlmTerminated)) {
        msglog(0, "collapsed alarms: terminate");
        m.collapseDescriptor = kAlmTerminated;
        // An end in the same second as the last change would carry the same time and be missed by
        // readers that compare times, so it is moved one second on.
        if (s == m.collapseTime) {
            m.collapseTime = s + 1;
            m.collapseTimeUSec = 0;
        } else {
            m.collapseTime = s;
            m.collapseTimeUSec = static_cast<uint32_t>(now.tv_usec);
        }
    }
}

// Runs at most once in 60 seconds and reports on device 0 of the oldest ordinary module. Existing
// disk alarms are counted as cleared first; a disk that is still short raises its own again, and
// one that has recovered runs out through the survey.
void checkFreeBlocks()
{
    const uint32_t now = secondsOf(alarmNow());
    if (gLastDiskCheck != 0 && now < gLastDiskCheck + 60) return;
    gLastDiskCheck = now;
    ExportListEntry* e = firstModule();
    if (e == nullptr) return;
    for (int i = 0; i < gMinDiskSpaceTblSize; ++i) {
        const DiskRow row = minDiskSpaceTbl[i];
        if (row.threshold == 0) continue;
        if (e->devices != nullptr && e->numDevices > 0) {
            // Held just for the count: it is given up before the free space is read and before
            // SetAlarmEx takes the lock itself.
            AlmLock lock(1);
            if (lock.code == 0)
                for (AlmTblEntry* a = e->devices[0].alarms; a != nullptr; a = a->next) {
                    const int c = alarmCodeOf(a->codeWord);
                    if ((c == 168 || c == 169) && a->clearCount < 128) ++a->clearCount;
                }
        }
        const unsigned long free = gFreeBlocks != nullptr ? gFreeBlocks(row.path) : history::getAvailableDiskSpaceInBlocks(row.path);
        if (free >= row.threshold) continue;
        // Below a tenth of the threshold the graver code is used. With a threshold of 5000, 3000
        // free blocks give 168 and 400 give 169.
        const int code = free < row.threshold / 10 ? 169 : 168;
        char data[kAlmDataSize + 1] = {};
        std::snprintf(data, sizeof data, "%.48s %lu kb", row.path, free);
        // The row number goes in above the low 16 bits, so each path has its own alarm. Row 2 with
        // code 168 gives 0x400200A8.
        SetAlarmEx(e->localName, 0, 0x40000000u + static_cast<uint32_t>(i) * 65536u + static_cast<uint32_t>(code),
                   data, kAlmNew);
    }
}

void checkAvailMemBytes()
{
    const long long threshold = minAvailMemBytes.load();
    if (threshold <= 0) return;
    const uint32_t now = secondsOf(alarmNow());
    // One check a minute, as for the disks. Clears and raises follow the same scheme, so the alarm
    // ends by itself once enough memory is free.
    if (gLastMemCheck != 0 && now < gLastMemCheck + 60) return;
    gLastMemCheck = now;
    ExportListEntry* e = firstModule();
    if (e == nullptr) return;
    if (e->devices != nullptr && e->numDevices > 0) {
        AlmLock lock(1);
        if (lock.code == 0)
            for (AlmTblEntry* a = e->devices[0].alarms; a != nullptr; a = a->next)
                if (alarmCodeOf(a->codeWord) == 184 && a->clearCount < 128) ++a->clearCount;
    }
    const long long avail = server::getAvailableMemoryBytes();
    // Exactly at the threshold still counts as too little.
    if (avail > threshold) return;
    char data[kAlmDataSize + 1] = {};
    std::snprintf(data, sizeof data, "%u Kb is less than the %u Kb threshold", static_cast<unsigned>(avail / 1024),
                  static_cast<unsigned>(threshold / 1024));
    SetAlarmEx(e->localName, 0, 0x800000B8u, data, kAlmNew);
}

void checkFileErrorAlarms()
{
    if (hasLogFileAlarm.load()) {
        gFileAlarmReported = 1;
        return;
    }
    if (history::hasHstFileAlarm()) {
        gFileAlarmReported = 1;
        return;
    }
    // The flag remembers that an error was up, so the clear is sent once, on the first survey that
    // finds both sources clear, and not on each survey after it.
    if (gFileAlarmReported) {
        gFileAlarmReported = 0;
        // The survey holds hAlmTblMutex already.
        if (ExportListEntry* e = clientAlarmModule()) {
            char name[8] = {};
            std::memcpy(name, e->localName, 6);
            lasClearAlarm(name, 0, 21, nullptr);
        }
    }
}

// Called on each server pass, but works only when the interval is over. Disk, memory and watch
// checks come first, since they may raise alarms; then, under the lock, each module's alarms are
// aged. Returns 0 when nothing was due, or the lock's code when the table was busy.
int SurveyAlarms(const timeval& now)
{
    if (!AlarmServerInitialized.load()) return 0;
    const uint32_t s = secondsOf(now);
    if (s < gEarliestSurvey.load()) return 0;
    const long elapsed = (now.tv_sec - gLastSurvey.tv_sec) * 1000L + (now.tv_usec - gLastSurvey.tv_usec) / 1000L;
    // A negative difference means the clock was set back; the survey then runs rather than waiting
    // for the old time to come round again.
    if (gLastSurvey.tv_sec != 0 && elapsed >= 0 && elapsed < gAlarmSurveyInterval.load()) return 0;
    if (ServerExitCondition.load() != 0) return 0;
    gLastSurvey = now;
    gCycleTime = now;
    // Waits until 60 seconds after startup and writes the manifest once; gAlmMfDumped must go back
    // to 0 for another.
    if (!gAlmMfDumped && gSystemStartupTime.load() != 0 && static_cast<time_t>(s) > gSystemStartupTime.load() + 60) {
        gAlmMfDumped = 1;
        dumpAlmManifest(0, 0);
    }
    if (gMinDiskSpaceTblSize > 0) checkFreeBlocks();
    if (minAvailMemBytes.load() > 0) checkAvailMemBytes();
    if (nAlmWatchList.load() > 0) {
        gServerCycleState.store(10);
        checkAlarmsInWatchTable();
    }

    gServerCycleState.store(11);
    AlmLock lock(1);
    if (lock.code != 0) return lock.code;
    checkFileErrorAlarms();
    const int heartbeat = AlarmHeartbeat.load();
    for (ExportListEntry* e = ExportList.load(std::memory_order_acquire); e != nullptr; e = e->next) {
        if (e->thread.idle.load() || e->devices == nullptr) continue;
        updateCollapsedAlarmMessage(e, now);
        auto& m = e->alarms;
        // If no later alarm has pushed it on, the newest second is settled here as soon as it is
        // over. Without this the last alarm of a quiet module would stay out of the module's
        // reported times.
        if (m.mrt < s && m.mrt > m.settledMrt) {
            m.settledMrt = m.mrt;
            m.settledMrtCount = m.mrtCount;
        }
        if (m.numAlarms == 0) continue;
        const uint32_t termination =
            gCollapsePending.load() ? 0u : static_cast<uint32_t>(TerminationWindow.load() > 3600 ? 3600 : TerminationWindow.load());
        for (int i = 0; i < e->numDevices; ++i) {
            DeviceListEntry& d = e->devices[i];
            if (d.reserved) continue;
            AlmTblEntry* prev = nullptr;
            for (AlmTblEntry* a = d.alarms; a != nullptr;) {
                // Saved first, because unlinkAlarm frees the entry.
                AlmTblEntry* next = a->next;
                const int code = alarmCodeOf(a->codeWord);
                if (!(a->descriptor & kAlmTerminated)) {
                    const int w = oscWindowOf(e, a->codeWord);
                    bool changed = false;
                    // Both conditions must hold: enough clears and a minimum age. With an
                    // oscillation window of 8 and an AlarmWindow of 3, an alarm stamped 1000 and
                    // cleared 6 times is terminated from 1004 on.
                    if (a->clearCount > w - 3 && a->time + static_cast<uint32_t>(AlarmWindow.load()) < s) {
                        a->descriptor &= static_cast<uint8_t>(~kAlmNew);
                        a->descriptor |= kAlmTerminated;
                        changed = true;
                        if (almdbg.load()) dbglog("ALM terminate: %.6s <%d> (0x%x)", e->localName, code, a->descriptor);
                    } else if (a->time + static_cast<uint32_t>(heartbeat) < s) {
                        // An alarm without change for a whole heartbeat gets a fresh time, which
                        // shows readers that it still stands. The oscillation bit is kept.
                        a->descriptor &= static_cast<uint8_t>(~(kAlmNew | kAlmHeartbeat | kAlmDataChange));
                        a->descriptor |= kAlmHeartbeat;
                        changed = true;
                        if (almdbg.load()) dbglog("ALM heartbeat: %.6s <%d> (0x%x)", e->localName, code, a->descriptor);
                    }
                    if (changed) {
                        // The new time also starts the termination window, so the waiting time
                        // runs from the end of the alarm and not from its raise.
                        a->time = s;
                        a->timeUSec = static_cast<uint32_t>(now.tv_usec);
                        RefreshMRT(s, e);
                    }
                } else if (!a->casMark) {
                    // Terminated at 2000 with a window of 30, the alarm is removed from 2031 on. A
                    // transient one goes after whichever of the two windows ends first.
                    const bool expired = a->time + termination < s;
                    const bool transient =
                        (a->descriptor & kAlmTransient) && a->time + static_cast<uint32_t>(AlarmInstantWindow.load()) < s;
                    if (expired || transient) {
                        if (almdbg.load())
                            dbglog(transient && !expired ? "ALM clear transient: %.6s <%d> (0x%x)"
                                                         : "ALM clear: %.6s <%d> (0x%x)",
                                   e->localName, code, a->descriptor);
                        unlinkAlarm(e, d, prev, a);
                        a = next;
                        // prev stays as it is, since the entry behind it has been taken out.
                        continue;
                    }
                }
                prev = a;
                a = next;
            }
        }
        // Repairs the highest severity where unlinkAlarm has left it open.
        if (m.highestSeverity == 0) recomputeSeverity(e);
        // If the pending state outlasts a heartbeat plus 20 seconds, it is dropped and the single
        // alarms are shown anew.
        if (gCollapsePending.load() && s > m.collapseTime + static_cast<uint32_t>(heartbeat) + 20) {
            msglog(0, "collapsed alarms: clear dangling termination pending");
            gCollapsePending.store(0);
            touchActiveAlarms(e);
        }
    }
    return 0;
}

// --- Central alarm server ---

void rmvAlarmsFromCAS(ExportListEntry* e)
{
    // Without central services, or in the central alarm server itself, there
    // is nobody to ask.
    if (e == nullptr || e->alarms.casCleared || isServiceModule(e) || gIgnoreCentralServices.load() ||
        gIsCentralAlarmServer.load())
        return;
    // Context and subsystem are filled in from the server's own if the module brought none, since
    // the address below is built from the context.
    if (!e->context[0]) kosp::detail::copy_terminated(e->context, sizeof e->context, server::gDeviceContext);
    if (!e->subsystem[0]) kosp::detail::copy_terminated(e->subsystem, sizeof e->subsystem, server::gDeviceSubSystem);
    char name[128];
    std::snprintf(name, sizeof name, "/%.32s/%.32s/%.32s", e->context, "CAS", e->exportName);
    const int code = ExecLinkEx(name, "REMOVEALARMS", nullptr, nullptr, 258, 200);
    // Marked as done only on success, so after a failed call a later one tries again.
    if (code == 0) {
        gRequireReadFromCAS.store(1);
        e->alarms.casCleared = 1;
    }
    feclogEx(0, "ALM: clear CAS Alarm List for /%.32s/%.32s: %.32s", e->context, e->exportName, cc2str(code));
}

void clearCASAlarmList()
{
    for (ExportListEntry* e = ExportList.load(std::memory_order_acquire); e != nullptr; e = e->next) rmvAlarmsFromCAS(e);
}

// Tells whether the central alarm server is among those now reading this module's alarms. The name
// is looked up once; a failed lookup is remembered as -1 and answers 0 until resetAlarmServer.
int isCASInUserList(const ExportListEntry* e)
{
    if (e == nullptr || gCasResolved < 0) return 0;
    if (gCasResolved == 0) {
        FecTblEntry* f = GetFecAddrFromCache(e->context, "CAS");
        if (f == nullptr) {
            feclog("CAS unknown for context %.32s", e->context);
            gCasResolved = -1;
            return 0;
        }
        std::memcpy(gCasName, f->Name, 16);
        gCasResolved = 1;
    }
    char users[16 * 16] = {};
    // Goes in as the room for 16 names and afterwards holds how many of them the loop below
    // compares.
    int count = 16;
    if (server::ContractListEntry* c = tAlarmContract) {
        count = 0;
        // Names lie in fixed fields of 16 bytes, not always terminated, hence the bounded copy and
        // compare. Consumers beyond the sixteenth are not looked at.
        for (const server::ContractConsumer* k = server::servedConsumers(c); k != nullptr && count < 16; k = k->next)
            if (k->client != nullptr) std::memcpy(users + 16 * count++, k->client->peer.name, 16);
    } else if (server::GetCallerInfo(e->localName, users, nullptr, nullptr, nullptr, &count) != 0) {
        return 0;
    }
    for (int i = 0; i < count; ++i)
        if (strncasecmp(users + 16 * i, gCasName, 16) == 0) return 1;
    return 0;
}

void dumpAlmManifest(int which, int debug)
{
    feclog("dump alarm and alarm watch manifest");
    for (ExportListEntry* e = ExportList.load(std::memory_order_acquire); e != nullptr; e = e->next) {
        char name[8] = {};
        // Six bytes into a zeroed field of eight, so the name is terminated even when it uses all
        // six.
        std::memcpy(name, e->localName, 6);
        // Any value of which other than 0 leaves out the definitions and dumps just the watch
        // entries.
        if (which == 0) dumpAlarmManifest(name, debug);
        dumpAlarmWatchManifest(name, debug);
    }
}

// --- Start ---

void initAlarmServer()
{
    feclog("ALM: initializing local alarm subsystem");
    if (const char* v = std::getenv("KOSP_ALARM_COLLAPSE_WINDOW")) {
        int n = std::atoi(v);
        if (n < 0) n = 0;
        feclog("ALM: collapse window set to %d from environment", n);
        // 0 switches collapsing off and 5 or more sets the window; 1 to 4 leave it as it was. A
        // negative value has become 0 above.
        if (n < 1 || n > 4) {
            const int before = gAlmCollapseWindow.load();
            gAlmCollapseWindow.store(n);
            if (n == 0) feclog("ALM: collapse window disabled");
            else if (before <= 0) feclog("ALM: collapse window set to %d", n);
        }
    }
    if (const char* v = std::getenv("KOSP_ALARM_SURVEY_INTERVAL")) {
        const int n = std::atoi(v);
        feclog("ALM: survey interval set to %d from environment", n);
        // An interval shorter than the system tick is ignored, as in SetAlarmSurveyInterval.
        if (n >= gSystemTick) gAlarmSurveyInterval.store(n);
    }
    if (const char* v = std::getenv("KOSP_DELAY_ALARM_SURVEY")) {
        const int n = std::atoi(v);
        feclog("ALM: delay alarm survey set to %d from environment", n);
        SetDelayAlarmSurvey(n);
    }
    if (!gIsCentralAlarmServer.load()) clearCASAlarmList();
    // Set last: this opens _setAlarm and SurveyAlarms, so the environment's settings are in force
    // before the first alarm.
    AlarmServerInitialized.store(1);
}

// Puts the alarm state back to its start values, including the clock and disk readers, the
// environment's settings and the looked up central server name. Alarms are refused again until
// initAlarmServer runs.
void resetAlarmServer()
{
    {
        AlmLock lock(10);
        for (ExportListEntry* e = ExportList.load(std::memory_order_acquire); e != nullptr; e = e->next) {
            freeModuleAlarmsOf(e);
            freeAlarmDefinitions(e);
            // This also forgets casCleared, so the next start asks the central alarm server again.
            e->alarms = server::ModuleAlarmFields{};
        }
    }
    freeAlmMemory();
    AlarmWindow = 3;
    AlarmInstantWindow = 30;
    AlarmDataChangeWindow = 30;
    TerminationWindow = 30;
    gAlmOscillationWindow = 8;
    gAlmOscillationWindowPinned = 0;
    gAlmCollapseWindow = 100;
    AlarmHeartbeat = 1200;
    MaxNumberAlarms = 500;
    gAlarmSurveyInterval = 1000;
    gAllowOfflineAlarms = 0;
    gIsCentralAlarmServer = 0;
    gRequireReadFromCAS = 0;
    AlarmServerInitialized = 0;
    AlarmTestState = 0;
    gCollapsePending = 0;
    gMinDiskSpaceTblSize = 0;
    minAvailMemBytes = 0;
    gEarliestSurvey = 0;
    gLastSurvey = timeval{};
    gCycleTime = timeval{};
    gAlmMfDumped = 0;
    gLastDiskCheck = gLastMemCheck = 0;
    gFileAlarmReported = 0;
    gCasResolved = 0;
    gClock = nullptr;
    gFreeBlocks = nullptr;
}

void installAlarmServer()
{
    hooks::initAlarmServer.install(initAlarmServer);
    hooks::rmvAlarmsFromCAS.install(rmvAlarmsFromCAS);
    // A module's definitions are read when it registers its export and after
    // the exports file; its start (again after a kernel reset) reads them
    // only when it has none yet.
    hooks::getAlarmInfoTable.install(getAlarmInfoOnce);
    hooks::getAlarmWatchTable.install([](ExportListEntry* e) {
        char name[8] = {};
        std::memcpy(name, e->localName, 6);
        // The definitions come first, so they are in place by the time the watch table is read.
        getAlarmInfoOnce(e);
        GetAlarmWatchTable(name);
    });
    // Goes through alarmNow, so a replaced clock drives the survey as well.
    hooks::serverAlarmPass.install([] { SurveyAlarms(alarmNow()); });
    hooks::getAlmSettings.install([] { getAlmSettings(); });
    hooks::setAvailableMemoryThreshold.install(SetAvailableMemoryThreshold);
    hooks::setFreeBlocksAlarmThreshold.install(SetFreeBlocksAlarmThreshold);
    hooks::freeAlmMemory.install([] {
        // A raise still running elsewhere would walk the list: when the table
        // cannot be had, the list is left (shutdown) rather than freed under it.
        AlmLock lock(10);
        if (lock.code == 0) freeAlmMemory();
        // A table filled again writes its manifest anew.
        gAlmMfDumped = 0;
    });
    hooks::freeDeviceAlarms.install([](ExportListEntry* e, int index) {
        // Checked against the capacity, so a slot beyond the present device count can be emptied
        // too.
        if (e == nullptr || e->devices == nullptr || index < 0 || index >= e->deviceCapacity) return;
        AlmLock lock(10);
        DeviceListEntry& d = e->devices[index];
        while (d.alarms != nullptr) unlinkAlarm(e, d, nullptr, d.alarms);
        // Other devices may still have alarms, and unlinkAlarm alone does not find their highest
        // severity.
        if (e->alarms.numAlarms > 0) recomputeSeverity(e);
    });
    hooks::freeModuleAlarms.install([](ExportListEntry* e) {
        AlmLock lock(10);
        freeModuleAlarmsOf(e);
        freeAlarmDefinitions(e);
    });
    // The client's link and file alarms (flags 1 new or 0x10 transient).
    hooks::setAlarm.install([](int device, int code, const void* data, const char* text, int flags, const char* tag,
                               double) {
        if (!AlarmServerInitialized.load()) return;
        ExportListEntry* e = clientAlarmModule();
        if (e == nullptr) return;
        char name[8] = {};
        std::memcpy(name, e->localName, 6);
        char buffer[kAlmDataSize + 1] = {};
        // Text serves as the alarm's data when there is no binary data; the spare byte in the
        // buffer keeps it terminated.
        if (data == nullptr && text != nullptr) std::strncpy(buffer, text, kAlmDataSize);
        // Raised and mended between two surveys, it is still cleared.
        if (code == 21) gFileAlarmReported = 1;
        SetAlarmEx2(name, device, static_cast<uint32_t>(code), tag, data != nullptr ? data : buffer, flags);
    });
    hooks::removeAlarm.install([](int device, int code) {
        if (!AlarmServerInitialized.load()) return;
        ExportListEntry* e = clientAlarmModule();
        if (e == nullptr) return;
        char name[8] = {};
        std::memcpy(name, e->localName, 6);
        // RemoveAlarm takes the lock itself, whereas the clear in the next hook is called with the
        // lock already held.
        RemoveAlarm(name, device, static_cast<uint32_t>(code));
    });
    hooks::lasClearAlarm.install([](int device, int code, const void*) {
        if (!AlarmServerInitialized.load()) return;
        ExportListEntry* e = clientAlarmModule();
        if (e == nullptr) return;
        char name[8] = {};
        std::memcpy(name, e->localName, 6);
        AlmLock lock(1);
        if (lock.code == 0) lasClearAlarm(name, device, code, nullptr);
    });
    // Run checks the watch table at once. Mark answers 1 if a watch entry reads this property for
    // a matching device, and 0 otherwise, also when the table is busy.
    hooks::scheduleAlarmWatch.install([](int what, const char* module, const char* property, const char* device) {
        if (what == hooks::kScheduleRun) {
            checkAlarmsInWatchTable();
            return 0;
        }
        if (what != hooks::kScheduleMark) return 0;
        // Resolved before the lock: it may call the module.
        const server::DeviceMatch match(module, property, device);
        AlmLock lock(1);
        if (lock.code != 0) return 0;
        for (const AlmWatchEntry* w = almWatchList; w != nullptr; w = w->next)
            if (std::strncmp(w->aws.eqm, module, 6) == 0 && strncasecmp(w->aws.prp, property, 64) == 0 &&
                match.matches(w->aws.dev))
                return 1;
        return 0;
    });
    // A flush of the filters: nothing of the alarm server points at them any more.
    hooks::clearAlarmWatchFilters.install([] {
        AlmLock lock(10);
        // _setAlarm skips the filter test on a null pointer, so until filters are set again these
        // alarms are raised with their normal severity.
        for (AlmWatchEntry* w = almWatchList; w != nullptr; w = w->next) w->filter = nullptr;
        for (ExportListEntry* e = ExportList.load(std::memory_order_acquire); e != nullptr; e = e->next)
            for (AlarmDefinition* d = e->alarms.definitions; d != nullptr; d = d->next) d->filter = nullptr;
    });
    installAlarmHandlers();

    using namespace kosp::console;
    registerGetRow({"alarmsettings", get_rank::alarmsettings, RowCondition::Modules,
                    [](const GetRequest&) { dumpAlmSettings(); }});
    registerGetRow({"alarmwatch", get_rank::alarmwatch, RowCondition::Modules,
                    [](const GetRequest& r) { dumpEqmAlmWatch(r.name); }});
    registerDumpRow({"alarminfo", 0, [](const char*, const char* name) {
                         // With a module name just that one is dumped and its code returned;
                         // without a name all modules are.
                         if (name != nullptr && name[0]) return dumpAlarmManifest(name, 1);
                         dumpAlmManifest(0, 1);
                         return 0;
                     }});
    registerFlushRow({"alarms", flush_rank::alarms, [](const char*, const char*) {
                          ttyoutput("removing all alarms from devices");
                          for (ExportListEntry* e = ExportList.load(std::memory_order_acquire); e != nullptr; e = e->next) {
                              char name[8] = {};
                              std::memcpy(name, e->localName, 6);
                              // Works module by module, each under its own short lock, and also
                              // asks the central alarm server to drop the module's alarms if it
                              // has not done so yet.
                              RemoveAllAlarms(name);
                          }
                          return 0;
                      }});
}

} // namespace kosp::alarms
