/*
 * Records properties in a ring for each record and archives them to day files. A pass takes each
 * usable record that is due, lets its module fill the ring slot after the newest, stamps that slot
 * and makes it current, then has the sample written to the day file if time or a change of value
 * calls for it. Samples can also be pushed in, overwritten or saved from outside. The cycle mutex
 * guards pass state, the table mutex ring updates; code needing both takes the cycle mutex first.
 * Slot depthShort, one past the ring, holds the last archived sample for comparison.
 */
#include "kosp/services/history/history_recording.h"

#include <sys/time.h>

#include <atomic>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "kosp/client/filter_links.h"
#include "kosp/runtime/completion_codes.h"
#include "kosp/runtime/convert.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/struct_registry.h"
#include "kosp/runtime/swap.h"
#include "kosp/runtime/timestamps.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/model/model.h"
#include "kosp/services/history/history_files.h"
#include "kosp/services/history/history_maintenance.h"
#include "kosp/services/history/history_read.h"

namespace kosp::history {

namespace {

// While this is null, makeDataTimeStamp gives the time; setHistoryDataClock puts another clock in
// its place.
std::atomic<double (*)()> gDataClock{nullptr};

// The history's own reading contract: one client "LOCAL_HISTORY".
server::ClnTblEntry gHistClient{};
server::ContractConsumer gHistConsumer{};
// One contract serves all module calls made here and is pointed at another module and property
// before each, so two such calls must not overlap.
server::ContractListEntry gHistContract{};
bool gHistContractReady = false;

// Pass state, touched under hHistoryCycleMutex only.
double gLastPass = 0;
// -1 until the first pass. While a change of day is pending this still holds the old day, from
// which changeOfDay works out the outdated file.
int gLastMday = -1;
// The record whose outdated files go next. It persists between passes, so a change of day may take
// several; it is done when the cursor reaches the record count.
int gCursor = 0;
bool gCycling = false;
bool gHomeManifestWritten = false;
bool gDayChangePending = false;
std::vector<uint8_t> gRotated;   // standard-set records rotated in this change of day
// Set by the scheduling hook without the cycle mutex, hence atomic. The next pass hook hands it to
// historyCycle as its forced argument.
std::atomic<int> gPassWanted{0};

constexpr int kDaysInMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
int nDaysInMonth(int year, int month0)
{
    // month0 counts from 0, so January is 0 and February 1: for 2024, 2024 % 4 is 0 and February
    // gets 28 + 1 = 29 days.
    return kDaysInMonth[month0] + (month0 == 1 && year % 4 == 0 ? 1 : 0);
}

// A summary record counts as long-term even when both of its long-term depths are zero.
bool hasLongTerm(const HstTblEntry* r) { return r->isSummary || r->depthLongMonths > 0 || r->depthLongDays > 0; }

// slot runs from 0 to depthShort inclusive, the last being the archived copy. For a pool record
// the pointer holds only until growPool moves that slot's buffer.
char* sampleAt(HstTblEntry* r, int slot)
{
    if (r->hasDataPool) return static_cast<HstPoolEntry*>(r->samples)[slot].buffer;
    return static_cast<char*>(r->samples) + static_cast<size_t>(slot) * static_cast<size_t>(r->recordSize);
}

// Element i of a sample as double; false for formats without a number.
bool elementAsDouble(const HstTblEntry* r, const char* sample, int i, double* v)
{
    // The record stores its format less 512; adding it back gives the FMT_ value the format
    // functions and cases use.
    const int f = r->format + 512;
    const int size = GetFormatSize(f);
    if (size <= 0) return false;
    // The step is the whole element, so in a pair format it passes over both members while the
    // cases below read just the first. The values are copied out because p need not be aligned for
    // their type.
    const char* p = sample + static_cast<size_t>(i) * static_cast<size_t>(size);
    switch (f) {
    case FMT_INT16: { int16_t x; std::memcpy(&x, p, 2); *v = x; return true; }
    case FMT_BYTE: *v = static_cast<uint8_t>(*p); return true;
    case FMT_INT32: case FMT_INTINT: { int32_t x; std::memcpy(&x, p, 4); *v = x; return true; }
    case FMT_FLOAT: case FMT_FLTINT: { float x; std::memcpy(&x, p, 4); *v = x; return true; }
    case FMT_DOUBLE: case FMT_DBLDBL: case FMT_DBLTIME: { double x; std::memcpy(&x, p, 8); *v = x; return true; }
    case FMT_UINT16: { uint16_t x; std::memcpy(&x, p, 2); *v = x; return true; }
    case FMT_UINT32: { uint32_t x; std::memcpy(&x, p, 4); *v = x; return true; }
    case FMT_POINT: { float x; std::memcpy(&x, p, 4); *v = x; return true; }
    default: return false;
    }
}

// The comparable elements of a record: every element of the simple
// numbers, the first member of every pair of a pair format (each of the
// data length's pairs, so that a change in the last ones is archived too);
// -1 for the others.
int comparableCount(const HstTblEntry* r)
{
    switch (r->format + 512) {
    case FMT_INT16: case FMT_BYTE: case FMT_INT32: case FMT_FLOAT: case FMT_DOUBLE: case FMT_UINT16:
    case FMT_UINT32: case FMT_INTINT: case FMT_FLTINT: case FMT_POINT: case FMT_DBLDBL: case FMT_DBLTIME:
        return r->dataLength;
    default:
        return -1;
    }
}

double passDataStamp() { return detail::historyDataStamp(); }

// Stamps are in seconds, rates and the tick in milliseconds. With a polling rate of 1000 and a
// tick of 20, a record is due 980 ms after its newest sample. A record without a sample is treated
// as read one polling period ago and so is due at once; a pushed or marked one is due whatever its
// age.
bool isDue(const HstTblEntry* r, double stamp)
{
    if (r->appended) return true;
    const double newest = r->timeStamps[r->currentSlot];
    const double reference = newest > 0 ? newest : stamp - r->pollingRate / 1000.0;
    return (stamp - reference) * 1000.0 >= r->pollingRate - gSystemTick;
}

// Needed once before the first module call: it links client, consumer and contract, which then
// stay linked. Later calls change just the module, property, device and sizes.
void setUpHistoryContract()
{
    std::snprintf(gHistClient.peer.name, sizeof gHistClient.peer.name, "%s", "LOCAL_HISTORY");
    gHistConsumer.client = &gHistClient;
    gHistConsumer.mode = 1;
    gHistContract.consumers = &gHistConsumer;
    gHistContract.nconsumers = 1;
    gHistContract.pendingStatus = 129;
    gHistContract.index = -1;
    gHistContract.c.formatIn = static_cast<uint8_t>(FMT_NULL % 256);
    gHistContract.thread.store(pthread_self());
    gHistContractReady = true;
}

// Reads the record's property into out through its module.
int readThroughModule(server::ExportListEntry* e, HstTblEntry* r, DTYPE* out)
{
    gHistContract.module = e;
    gHistContract.record = server::GetPropertyListStruct(e->localName, r->property, r->device);
    std::memcpy(gHistContract.c.eqm, e->localName, 8);
    std::memcpy(gHistContract.c.property, r->property, 64);
    std::memcpy(gHistContract.c.device, r->device, 64);
    gHistContract.c.sizeOut = r->dataLength;
    gHistContract.c.formatOut = r->format;
    gHistContract.c.access = ACC_READ | 0x20;
    // A read has no input, so the module gets an empty data set of the null format.
    DTYPE in{};
    in.format = FMT_NULL;
    return server::callEqm(&gHistContract, r->device, r->property, out, &in, ACC_READ | 0x20);
}

// The text pointers a STRING or KEYVALUE module fills, or the host records
// of a structure record, kept per pass.
thread_local std::vector<char> tPoolHost;

// Grows a pool buffer to hold size bytes (and 4096 more); false when it
// cannot.
bool growPool(HstPoolEntry& p, int64_t size)
{
    if (p.capacity >= size) return true;
    // Keeps size + 4096 within an int, the type of capacity.
    if (size > 0x7fffffff - 4096) return false;
    const int grown = static_cast<int>(size + 4096);
    // realloc keeps the old contents and, if it fails, the old buffer. The entry is therefore
    // changed only after success and stays usable on false. A request for 5000 bytes gives a
    // capacity of 9096, so slightly longer samples later need no new allocation.
    char* a = static_cast<char*>(std::realloc(p.buffer, static_cast<size_t>(grown)));
    if (a == nullptr) return false;
    p.buffer = a;
    p.capacity = grown;
    return true;
}

// The module's output for slot: the sample itself, or for a data-pool
// record what a call of the module gets: an IMAGE or GSPECTRUM as its
// header and body in one zeroed buffer (here the slot's pool buffer, grown
// to the whole record first), a STRING or KEYVALUE as one text pointer a
// element. 0, or 74 when the pool cannot grow.
int prepareOutput(HstTblEntry* r, int slot, DTYPE* out)
{
    std::memset(out, 0, sizeof *out);
    out->elementCount = r->dataLength;
    out->format = static_cast<int16_t>(r->format + 512);
    std::memcpy(out->tag, r->tag, 16);
    // Both stamps are preset before the call, the time being that of the running pass; a module
    // may replace them.
    out->systemDataStamp = MakeSystemDataStamp();
    out->timeStamp = gServerDataTimeStamp.load();
    if (!r->hasDataPool) {
        out->data = sampleAt(r, slot);
        // A sealed structure layout: host records, as a call gets them.
        const StructListEntry* layout = r->format + 512 == FMT_STRUCT ? findstruct(r->tag) : nullptr;
        if (layout != nullptr && layout->sealed && layout->hostSize > 0 && r->dataLength > 0) {
            // The module writes host layout here and packStructReading later moves it to the slot.
            // The buffer is shared by all records of the thread, so its contents last only until
            // the next prepareOutput.
            tPoolHost.assign(static_cast<size_t>(layout->hostSize) * static_cast<size_t>(r->dataLength), 0);
            out->data = tPoolHost.data();
        }
        return 0;
    }
    HstPoolEntry& p = static_cast<HstPoolEntry*>(r->samples)[slot];
    const int f = r->format + 512;
    if (f == FMT_IMAGE || f == FMT_GSPECTRUM) {
        // Computed in 64 bits so that a large record cannot wrap; growPool then refuses what does
        // not fit an int.
        const int64_t whole = GetFormatHeaderSize(f) + static_cast<int64_t>(GetFormatSize(f)) * r->dataLength;
        if (!growPool(p, whole)) return 74;
        // Clears what an earlier sample left in this slot, so a frame length the module does not
        // set reads as 0 in rewireDataPool.
        std::memset(p.buffer, 0, static_cast<size_t>(whole));
        out->data = p.buffer;
        return 0;
    }
    // Null pointers are a valid answer: rewireDataPool stores them as empty texts. At least one
    // pointer is allocated, so data is not null even for a length of 0.
    tPoolHost.assign(sizeof(char*) * static_cast<size_t>(r->dataLength > 0 ? r->dataLength : 1), 0);
    out->data = tPoolHost.data();
    return 0;
}

// A structure reading in host records goes into the ring slot in wire
// layout; 0 or a code.
int packStructReading(HstTblEntry* r, int slot, DTYPE* out)
{
    // The data pointer tells the two cases apart: when it is the ring slot itself, the module
    // wrote straight into it and nothing needs packing.
    if (r->hasDataPool || out->data == sampleAt(r, slot)) return 0;
    const StructListEntry* layout = findstruct(r->tag);
    if (layout == nullptr) return 62;
    const int n = _taggedStructSwap(r->tag, nullptr, sampleAt(r, slot), r->recordSize, out->data, 1, r->dataLength,
                                    layout->hostSize);
    // The conversion answers with a negated code; callers here expect it positive.
    if (n < 0) return -n;
    out->data = sampleAt(r, slot);
    return 0;
}

void debugFailure(int slot, const HstTblEntry* r, int code)
{
    if (kospDebug.load() || hstdbg.load())
        dbglog("HIST: (%d) %.64s %.64s : <%d> %.32s", slot, r->device, r->property, code, cc2str(code));
}

// The change of day for the record in slot i: the file name for today, the
// rotation of a standard-set record, the removal of outdated files at the
// cursor.
void changeOfDay(int i, HstTblEntry* r, const struct tm& today, int n, time_t passTime)
{
    makeHistoryFileName(r->fileName, GetFilePrefix(i), today, r->recordIndex);
    // The cursor passes over standard-set records: they rotate themselves.
    while (gCursor < n) {
        HstTblEntry* c = hstRecord(gCursor);
        if (c == nullptr || !c->useStdFiles) break;
        ++gCursor;
    }
    // A standard-set record deals with its own files. Any other record does the work for the one
    // at the cursor, provided the cursor is not already behind it.
    HstTblEntry* boundary = r->useStdFiles ? r : (gCursor >= i && gCursor < n ? hstRecord(gCursor) : nullptr);
    if (boundary == nullptr) return;
    const int bslot = boundary == r ? i : gCursor;
    // With a depth in months and none in days one month more is kept: a depth of 3 months and 0
    // days goes back 4.
    int months = boundary->isSummary ? 2 : boundary->depthLongMonths + (boundary->depthLongDays <= 0 ? 1 : 0);
    if (months < 0) months = 0;
    const int last = gLastMday;
    int day = last - (boundary->depthLongDays > 0 ? boundary->depthLongDays : 0);
    // Counting months from 1900 lets the subtraction cross a new year: January 2024 is 124 * 12 +
    // 0 = 1488, two months less is 1486, which gives year 123 and month 10, November 2023.
    int mon = today.tm_year * 12 + today.tm_mon - months;
    if (day <= 0 || today.tm_mday < last) {
        --mon;
        day = nDaysInMonth(mon / 12 + 1900, mon % 12) - std::abs(day);
        if (day < 1) day = 1;
    }
    struct tm old{};
    old.tm_year = mon / 12;
    old.tm_mon = mon % 12;
    old.tm_mday = day;
    char oldName[32];
    makeHistoryFileName(oldName, GetFilePrefix(bslot), old, boundary->recordIndex);
    if (r->useStdFiles) {
        // A change of day can stay pending over many passes; the flag keeps the rotation to one
        // for each record.
        if (hasLongTerm(r) && static_cast<size_t>(i) < gRotated.size() && !gRotated[static_cast<size_t>(i)]) {
            rotateHistoryFile(oldName, r->fileName, r);
            gRotated[static_cast<size_t>(i)] = 1;
        }
        return;
    }
    if (!hasLongTerm(boundary)) {
        ++gCursor;
    } else {
        gServerCycleState.store(16);
        // On -1 the cursor stays, so the same record is tried again, in this pass by a following
        // record that is not yet past the cursor, or in the next pass. Any other answer moves it
        // on.
        if (removeOutdatedLTSFile(oldName, day + 1, boundary->depthLongDays) != -1) ++gCursor;
    }
    if (gMinFreeBlocks.load() != 0 && gScavengePending.load() == 0) {
        static time_t lastArmed = 0;
        // Times are in seconds: the scavenger is armed at most once in 49 hours, with a limit 48
        // hours before this pass. It runs at the end of a pass, in historyCycle.
        if (passTime - lastArmed > 176400) {
            lastArmed = passTime;
            gScavengeBefore.store(passTime - 172800);
            gScavengePending.store(1);
        }
    }
}

// A good reading of slot i into ring slot next.
void storeReading(int i, HstTblEntry* r, int next, const DTYPE& out, bool forced)
{
    if (r->hasDataPool) {
        // Works on a copy because rewireDataPool sets the data pointer, and out is the caller's.
        // If the pool cannot grow, the reading is dropped and the current slot stays.
        DTYPE o = out;
        if (rewireDataPool(&o, r, next) != 0) return;
    }
    // Tested again after the module call, as setSTSData may have put newer times into the ring
    // meanwhile.
    if (!isDue(r, passDataStamp())) return;
    // A forced pass waits three ticks, an ordinary one a single tick. On failure the reading is
    // lost but the ring has not advanced, so the next pass fills the same slot.
    if (WaitForMutex(hHistoryTableMutex, gSystemTick * (forced ? 3 : 1)) != 0) return;
    const double stamp = gServerDataTimeStamp.load();
    // A time from the module wins; zero means it gave none and the pass's stamp is used.
    r->timeStamps[next] = out.timeStamp != 0 ? out.timeStamp : stamp;
    r->sysStamps[next] = out.systemDataStamp != 0 ? out.systemDataStamp : MakeSystemDataStamp();
    r->usrStamps[next] = out.dataStamp;
    // The slot becomes current only once its stamps are in place, and before the archive checks,
    // which take the current slot as the newest sample.
    r->currentSlot = next;
    bool archive = true;
    // A filter that is not valid stops archiving only; the sample is already in the ring.
    if (r->filter != nullptr) {
        const int valid = static_cast<const FilterLink*>(r->filter)->valid;
        if (hstdbg.load())
            dbglog("HIST: (%d) %.64s %.64s : filter is %s", i, r->device, r->property, valid ? "valid" : "not valid");
        archive = valid != 0;
    }
    if (archive) {
        // The answer 2 means the value changed, which the writer is told, while 1 stands for the
        // other reasons. Points of interest are looked for only among archived samples.
        const int answer = needToArchiveRecord(i);
        if (answer != 0) {
            gServerCycleState.store(15);
            WriteRecordToLTS(r, answer == 2, 0);
            if (isPointOfInterest(r)) WriteRecordToPIF(r);
        }
    }
    ReleaseSystemMutex(hHistoryTableMutex);
    // Cleared last, because needToArchiveRecord above reads the flag to get past the archive rate.
    r->appended = 0;
}

} // namespace

namespace detail {
void setHistoryDataClock(double (*clock)()) { gDataClock.store(clock); }
double historyDataStamp()
{
    // Loaded once, so a clock removed between the test and the call cannot lead to a call through
    // null.
    double (*c)() = gDataClock.load();
    return c != nullptr ? c() : makeDataTimeStamp();
}
// Puts the pass state back to that before the first pass. The contract stays set up, since it does
// not depend on earlier passes.
void resetRecording()
{
    WaitForMutex(hHistoryCycleMutex, -1);
    gLastPass = 0;
    gLastMday = -1;
    gCursor = 0;
    gCycling = false;
    gHstMfDumped.store(0);
    gHomeManifestWritten = false;
    gDayChangePending = false;
    gRotated.clear();
    gPassWanted.store(0);
    ReleaseSystemMutex(hHistoryCycleMutex);
}
} // namespace detail

// Runs one pass over the records. Returns 0 also when nothing was due or the server is waiting or
// leaving, and the wait's code when another pass holds the mutex. forced skips the check of the
// minimum polling rate, but each record must still be due.
int historyCycle(int forced)
{
    if (ServerExitCondition.load() != 0 || ServerWaiting.load() != 0) return 0;
    const int wait = WaitForMutex(hHistoryCycleMutex, gSystemTick * (forced ? 3 : 1));
    if (wait != 0) return wait;
    // Cleared before the records are read, so a request that arrives during this pass stays set
    // for the next.
    gPassWanted.store(0);
    const double now = passDataStamp();
    if (!forced) {
        // The first pass, or one 65536 seconds or more after the last, counts as 65535 ms.
        // Otherwise seconds become milliseconds: after 0.25 s, 250 is below a minimum rate of 1000
        // less a tick of 20, and the pass ends here.
        const double elapsed = gLastPass <= 0 || now - gLastPass >= 65536 ? 65535 : (now - gLastPass) * 1000.0;
        if (elapsed < minHistoryPollingRate.load() - gSystemTick) {
            ReleaseSystemMutex(hHistoryCycleMutex);
            return 0;
        }
    }
    gLastPass = now;
    if (!gHistContractReady) setUpHistoryContract();
    gCycling = true;
    const time_t passTime = detail::historyNow();
    struct tm today{};
    if (localtime_r(&passTime, &today) == nullptr) {
        feclogEx(kLogError, "HIST: historyCycle: cannot obtain localtime !");
        ReleaseSystemMutex(hHistoryCycleMutex);
        return 0;
    }
    // The first pass takes today as the known day, so a start of the server is not a change of
    // day.
    if (gLastMday < 0) gLastMday = today.tm_mday;
    const int n = nHistoryRecords.load(std::memory_order_acquire);
    // Begins the change of day just once; gLastMday stays the old day until the cursor has passed
    // all records.
    if (today.tm_mday != gLastMday && !gDayChangePending) {
        gDayChangePending = true;
        gCursor = 0;
        gRotated.assign(static_cast<size_t>(n), 0);
    }
    // Records added while a change of day is pending get a flag too, not yet rotated.
    if (gRotated.size() < static_cast<size_t>(n)) gRotated.resize(static_cast<size_t>(n), 0);
    for (int i = 0; i < n; ++i) {
        HstTblEntry* r = hstRecord(i);
        server::ExportListEntry* e = server::getExportListItem(r->module);
        const bool usable = e != nullptr && (e->hasEqmFunction || e->eqmFunction != nullptr || e->numProperties > 0) &&
                            GetServerIdleState(r->module) == 0;
        // A depthShort below 1 also covers records switched off further down with -1.
        if (!usable || r->depthShort < 1) {
            // A skipped record does not reach changeOfDay, so the cursor must be moved past it
            // here or the change of day would never end.
            if (gDayChangePending && gCursor == i) ++gCursor;
            continue;
        }
        if (!r->initialized) {
            historyRecordInit(r);
            chkMcaIntegrity(r);
        }
        // Comes before the test for being due, so that slowly polled records get today's file name
        // and their clean-up too.
        if (gDayChangePending) changeOfDay(i, r, today, n, passTime);
        // Every record of one pass carries the pass's stamp.
        const double stamp = now;
        gServerDataTimeStamp.store(stamp);
        if (!isDue(r, stamp)) continue;
        // With a depth of 5, slot 4 is followed by slot 0, which holds the oldest sample.
        // currentSlot itself changes only in storeReading, so a failed read leaves it on the last
        // good sample.
        const int next = (r->currentSlot + 1) % r->depthShort;
        DTYPE out{};
        if (prepareOutput(r, next, &out) != 0) continue;
        r->lastCallTime = stamp;
        gServerCycleState.store(14);
        int code = readThroughModule(e, r, &out);
        if (code == 0) code = packStructReading(r, next, &out);
        r->lastCallCode = code;
        if (code != 0) {
            debugFailure(i, r, code);
            // For these two codes the time of the last pass is forgotten, so the next pass is not
            // held back by the minimum polling rate. They and 45 never switch a record off.
            if (code == 29 || code == 97) {
                gLastPass = 0;
            } else if (code != 45 && gHstDeactivateOnError.load()) {
                // The -1 keeps the record out of later passes and also makes AppendHistoryData and
                // setSTSData refuse it.
                r->depthShort = -1;
                feclogEx(1, "HIST: de-activating record (%d) %.64s %.64s due to error <%d> : %.32s", i, r->device,
                         r->property, code, cc2str(code));
            }
            // Without this a marked record whose read fails would stay due in every pass, whatever
            // its polling rate.
            r->appended = 0;
            continue;
        }
        storeReading(i, r, next, out, forced != 0);
    }
    if (gDayChangePending) {
        while (gCursor < n && hstRecord(gCursor)->useStdFiles) ++gCursor;
        // The new day is accepted only when no record is left to clean; until then the following
        // passes go on from the cursor.
        if (gCursor >= n) {
            gDayChangePending = false;
            gLastMday = today.tm_mday;
            gCursor = 0;
            gRotated.assign(static_cast<size_t>(n), 0);
        }
    }
    const time_t up = passTime - gSystemStartupTime.load();
    if (!gHstMfDumped.load() && up > 60) {
        gHstMfDumped.store(1);
        dumpHstManifests(server::gStartupDebug.load());
    }
    // Tried from 30 seconds after start-up on; an answer of 97 leaves the flag unset and the next
    // pass tries again.
    if (!gHomeManifestWritten && up > 30) gHomeManifestWritten = updateHstHomeManifest() != 97;
    // A cursor above 0 means that a change of day is still removing files, so the scavenger waits
    // for a later pass.
    if (gScavengePending.load() != 0 && gCursor == 0) doLtsScavenger();
    ReleaseSystemMutex(hHistoryCycleMutex);
    return 0;
}

// Fills in what depends on the property's registration: value range, device numbers of a
// multi-channel array and the mode for points of interest. It may call the module through the
// shared contract, and historyCycle runs it while holding the cycle mutex.
int historyRecordInit(HstTblEntry* rec)
{
    if (rec == nullptr) return 20;
    const bool vireva = std::strncmp(rec->module, "VIREVA", 6) == 0;
    server::PropertyListStruct* p =
        server::GetPropertyListStruct(rec->module, rec->property, vireva ? rec->device : nullptr);
    bool multiChannel = false;
    if (p != nullptr) {
        rec->range = p->units.maximum - p->units.minimum;
        if (p->arrayType & 0x10) {
            multiChannel = true;
            char members[80];
            // 56 characters of the name and the 8 of .MEMBERS make at most 64, the width of a
            // property name.
            std::snprintf(members, sizeof members, "%.56s.MEMBERS", rec->property);
            server::PropertyListStruct* m = server::GetPropertyListStruct(rec->module, members, nullptr);
            server::ExportListEntry* e = server::getExportListItem(rec->module);
            // An existing list is kept, so a repeated call neither reads the members again nor
            // leaks the old list.
            if (m != nullptr && e != nullptr && rec->members == nullptr) {
                const int size = GetFormatSize(m->formatOut);
                std::vector<char> names(static_cast<size_t>(size > 0 ? size : 64) * static_cast<size_t>(rec->dataLength));
                DTYPE out{};
                out.elementCount = rec->dataLength;
                out.format = m->formatOut;
                out.data = names.data();
                if (!gHistContractReady) setUpHistoryContract();
                gHistContract.module = e;
                gHistContract.record = m;
                DTYPE in{};
                in.format = FMT_NULL;
                const int code = server::callEqm(&gHistContract, rec->device, members, &out, &in, ACC_READ | 0x20);
                // An answer with the bit 0x4000 set still counts as delivered.
                if (code == 0 || (code & 0x4000)) {
                    auto* list = static_cast<int16_t*>(std::calloc(static_cast<size_t>(rec->dataLength), sizeof(int16_t)));
                    if (list != nullptr) {
                        const size_t step = static_cast<size_t>(size > 0 ? size : 64);
                        for (int k = 0; k < rec->dataLength; ++k) {
                            const char* name = names.data() + step * static_cast<size_t>(k);
                            // In this format the text starts 16 bytes into the element.
                            if (m->formatOut == FMT_USTRING) name += 16;
                            char dev[65];
                            // A name may fill its field without a terminator, so the copy is
                            // limited to the field's width, 64 characters at most.
                            std::snprintf(dev, sizeof dev, "%.*s", static_cast<int>(std::min<size_t>(step, 64)), name);
                            const int num = server::GetDeviceNumber(rec->module, dev);
                            // A name that is no known device is kept as -1, so the list stays in
                            // step with the array's elements.
                            list[k] = static_cast<int16_t>(num < 0 ? -1 : num);
                        }
                        rec->members = list;
                    }
                    feclog("HIST: assigned  %.64s MCA members index cross-reference (%d entries)", rec->property,
                           rec->dataLength);
                } else {
                    feclog("HIST: get  %.64s MCA members failed : %.32s", rec->property, cc2str(code));
                }
            }
        }
    }
    // Without a positive range there is no scale for a jump, so the mode is turned off. The
    // negated test catches a range that is no number as well.
    if (gHstExcludePoi.load() || rec->poiMode == 4 || !(rec->range > 0)) {
        rec->poiMode = 0;
    } else if (rec->dataLength == 1 || multiChannel) {
        // Mode 2 judges by tolerance, mode 1 by range. For a range of 100 the limit is 0.1: an
        // absolute tolerance of 0.5 gives mode 2, one of 0.05 without a percentage gives mode 1.
        // Arrays that are not multi-channel keep the mode they had.
        rec->poiMode = rec->toleranceAbs > rec->range / 1000.0f || rec->tolerancePct > 0 ? 2 : 1;
    }
    // Set even if the members could not be read, so the pass does not ask for them again.
    rec->initialized = 1;
    return 0;
}

// Decides about the sample in the current slot: 0 for not archiving, 2 for a changed value, 1 for
// a summary, an elapsed heartbeat or a changed pool body. Must run after the slot has become
// current.
int needToArchiveRecord(int slot)
{
    if (ServerExitCondition.load() != 0) return 0;
    HstTblEntry* r = hstRecord(slot);
    if (r == nullptr || r->depthShort < 1 || r->samples == nullptr) return 0;
    if (!hasLongTerm(r)) return 0;
    // A negative archive rate or heartbeat turns archiving off for the record.
    if (r->archiveRate < 0 || r->heartbeat < 0) return 0;
    const double T = passDataStamp();
    const double newest = r->timeStamps[r->currentSlot];
    // A sample no newer than the last archived one is refused, so the same reading is not written
    // twice.
    if (!(newest > r->lastArchivedTime)) return 0;
    // Minimal storage keeps at most one sample a second: 100.2 and 100.9 both become 100, and the
    // second is left out.
    if (useMinimalStorage.load() && static_cast<int64_t>(newest) == static_cast<int64_t>(r->lastArchivedTime)) return 0;
    // A record never archived is treated as written one archive rate ago, so its first sample
    // passes the rate check.
    if (r->lastArchivedTime <= 0) r->lastArchivedTime = T - r->archiveRate / 1000.0;
    double elapsed = (T - r->lastArchivedTime) * 1000.0;
    // Twice the rate takes a pushed or marked sample past the rate check at any time; it must
    // still differ from the last one unless the heartbeat is also reached.
    if (!r->isSummary && r->appended) elapsed = 2.0 * r->archiveRate;
    // One system tick of slack, as the reading itself has: a pass a little
    // early must not drop a sample when polling and archive rates are equal.
    if (elapsed < r->archiveRate - gSystemTick) return 0;
    if (r->isSummary) return 1;
    // The heartbeat is in seconds, elapsed in milliseconds. Once it is reached, an unchanged value
    // is written as well.
    if (elapsed >= r->heartbeat * 1000.0) return 1;
    const char* now = sampleAt(r, r->currentSlot);
    const char* last = sampleAt(r, r->depthShort);
    const int n = comparableCount(r);
    if (r->hasDataPool) {
        // A body counts over its used bytes: what lies past them is left
        // from a longer sample.
        const auto* pool = static_cast<const HstPoolEntry*>(r->samples);
        const HstPoolEntry& a = pool[r->currentSlot];
        const HstPoolEntry& b = pool[r->depthShort];
        if (a.used != b.used) return 1;
        // The compared length is held within both buffers and not below zero.
        const int used = std::max(0, std::min({a.used, a.capacity, b.capacity}));
        return std::memcmp(a.buffer, b.buffer, static_cast<size_t>(used)) != 0 ? 1 : 0;
    }
    // Formats without comparable numbers have no tolerance: a single differing byte counts as a
    // change.
    if (n < 0) return std::memcmp(now, last, static_cast<size_t>(r->recordSize)) != 0 ? 2 : 0;
    for (int k = 0; k < n; ++k) {
        double a = 0, b = 0;
        elementAsDouble(r, now, k, &a);
        elementAsDouble(r, last, k, &b);
        const float diff = std::fabs(static_cast<float>(a) - static_cast<float>(b));
        // The band lies around the last archived value, not the previous reading, so a slow drift
        // is archived once it adds up. With an absolute tolerance of 0.5, a tolerancePct of 0.01
        // and a last value of 100 the band is 1.5: 101.4 is left out, 101.6 is written.
        if (diff > r->toleranceAbs + r->tolerancePct * std::fabs(static_cast<float>(b))) return 2;
    }
    return 0;
}

// Tells whether any element jumped between the previous ring sample and the current one.
// needToArchiveRecord, in contrast, compares with the last archived sample.
int isPointOfInterest(HstTblEntry* r)
{
    if (r == nullptr || r->poiMode == 0 || r->depthShort < 2) return 0;
    // Adding the depth keeps the index positive: from slot 0 in a ring of 10, -1 + 10 gives slot
    // 9.
    const int prev = (r->currentSlot - 1 + r->depthShort) % r->depthShort;
    // While the ring has not yet gone round, slot 1 is not compared with slot 0.
    if (r->currentSlot == 1 && r->timeStamps[r->depthShort - 1] == 0) return 0;
    if (r->timeStamps[prev] == 0) return 0;
    const int n = comparableCount(r);
    if (n < 0 || r->hasDataPool) return 0;
    const char* now = sampleAt(r, r->currentSlot);
    const char* before = sampleAt(r, prev);
    for (int k = 0; k < n; ++k) {
        double a = 0, b = 0;
        elementAsDouble(r, now, k, &a);
        elementAsDouble(r, before, k, &b);
        double threshold;
        if (r->poiMode == 1 && r->range > 0) {
            threshold = gPoiRangeFactor * r->range;
        } else {
            // With neither range nor tolerance the threshold would be 0 and every change would
            // count.
            if (r->poiMode == 1 && r->toleranceAbs == 0 && r->tolerancePct == 0) return 0;
            threshold = (r->tolerancePct * std::fabs(b) + r->toleranceAbs) * gPoiToleranceFactor;
        }
        if (std::fabs(a - b) > threshold) return 1;
    }
    return 0;
}

namespace {
int rbSummary(HstTblEntry* r, SummaryStruct* s, int seconds)
{
    if (r == nullptr || s == nullptr) return 20;
    if (r->format + 512 == FMT_STRUCT) return 2;
    if (r->depthShort < 1 || r->samples == nullptr || r->hasDataPool) return 11;
    const double poll = r->pollingRate / 1000.0;
    // The window is at least one second and at most what the ring can span.
    double span = seconds > 0 ? seconds : 1;
    if (span > r->depthShort * poll) span = r->depthShort * poll;
    // Polling at 500 ms over 10 seconds gives 20 slots; polling at 2000 ms over one second gives 0
    // and answers 146.
    int n = poll > 0 ? static_cast<int>(span / poll) : 0;
    if (n < 1) return 146;
    if (n > r->depthShort) n = r->depthShort;
    const int cur = r->currentSlot;
    // Steps back n slots with wrap-around. In a ring of 100 with the current slot 5 and n = 20,
    // -15 becomes 85, and the loop covers 85 to 99 and 0 to 4, leaving out the current slot.
    const int start = ((cur - n) % r->depthShort + r->depthShort) % r->depthShort;
    if (start == cur) return 11;
    const double T = passDataStamp();
    const double limit = T - poll - span;
    double sum = 0, dev = 0, mx = 0, mn = 0;
    int count = 0;
    for (int k = start; k != cur; k = (k + 1) % r->depthShort) {
        // Leaves out samples too old for the window, and with them slots never filled, whose time
        // is 0.
        if (r->timeStamps[k] < limit) continue;
        double v = 0;
        if (!elementAsDouble(r, sampleAt(r, k), 0, &v)) continue;
        sum += v;
        ++count;
        if (count == 1) {
            mx = mn = v;
        } else {
            mx = std::max(mx, v);
            mn = std::min(mn, v);
            // Sums absolute distances from the running mean in a single pass, so this is neither a
            // standard deviation nor independent of order. For 2 then 4 the mean is 3, the
            // distance 1, and the result 1 / 2 = 0.5.
            dev += std::fabs(v - sum / count);
        }
    }
    if (count == 0) return 11;
    s->average = sum / count;
    s->deviation = dev / count;
    s->maximum = mx;
    s->minimum = mn;
    // All three times are the middle of the window, not the moments of the extremes.
    const int32_t middle = static_cast<int32_t>(limit + span / 2);
    s->timeAve = s->timeMax = s->timeMin = middle;
    s->counts = count;
    return 0;
}
} // namespace

int getRBSummary(int slot, SummaryStruct* summary, int seconds)
{
    return rbSummary(hstRecord(slot), summary, seconds);
}

// Brings a module's output for a pool record into its final form in the slot's buffer and notes
// the used length, which needToArchiveRecord compares. Returns 0, also when there is nothing to
// do, or 74 when a buffer cannot grow.
int rewireDataPool(DTYPE* out, HstTblEntry* rec, int slot)
{
    if (out == nullptr || rec == nullptr || !rec->hasDataPool || rec->samples == nullptr || out->data == nullptr) return 0;
    auto* pool = static_cast<HstPoolEntry*>(rec->samples);
    HstPoolEntry& p = pool[slot];
    const int f = rec->format + 512;
    int64_t size = 0;
    if (f == FMT_IMAGE || f == FMT_GSPECTRUM) {
        // The module filled header and body in the pool buffer: the body
        // is the frame length the image header gives, or the floats the
        // module returned, never more than the record holds.
        if (out->data != p.buffer) return 0;
        const int header = GetFormatHeaderSize(f);
        int64_t body;
        if (f == FMT_IMAGE) {
            int32_t frame;
            std::memcpy(&frame, p.buffer + offsetof(ImageHeader, appFrameSize), 4);
            body = frame;
        } else {
            body = 4LL * out->elementCount;
        }
        // The length comes from the module's data, so it is held between 0 and the smaller of the
        // record's size and the room behind the header.
        body = std::max<int64_t>(0, std::min<int64_t>({body, static_cast<int64_t>(GetFormatSize(f)) * rec->dataLength,
                                                       p.capacity - header}));
        size = header + body;
    } else if (f == FMT_STRING || f == FMT_KEYVALUE) {
        // The texts are packed apart first: the module's pointers may point
        // into the pool buffer that grows below.
        std::vector<char> body;
        const auto* texts = static_cast<const char* const*>(out->data);
        int count = std::min(out->elementCount, rec->dataLength);
        if (count < 0) count = 0;
        // The result is a table of 8-byte offsets followed by the terminated texts, the offsets
        // counting from the end of the table. The texts ab and c give offsets 0 and 3 and a size
        // of 16 + 3 + 2 = 21.
        body.resize(8 * static_cast<size_t>(count));
        for (int k = 0; k < count; ++k) {
            const char* t = texts[k] != nullptr ? texts[k] : "";
            const int64_t entry = static_cast<int64_t>(body.size()) - 8LL * count;
            std::memcpy(body.data() + 8 * k, &entry, 8);
            body.insert(body.end(), t, t + std::strlen(t) + 1);
            if (body.size() > static_cast<size_t>(0x7fffffff - 4096)) return 74;
        }
        size = static_cast<int64_t>(body.size());
        if (!growPool(p, size)) return 74;
        if (size > 0) std::memcpy(p.buffer, body.data(), body.size());
    }
    // The last archived sample takes a copy of the body.
    if (!growPool(pool[rec->depthShort], size)) return 74;
    // Set only after both buffers could grow, so the length never refers to a body for which the
    // archived copy has no room.
    p.used = static_cast<int32_t>(size);
    out->data = p.buffer;
    return 0;
}

// Takes a sample pushed by a caller instead of one read in a pass. It is stored and, if needed,
// archived at once under the table mutex; the codes tell a bad argument, an unknown record, an
// unsuitable record, a time that is too old and a busy table apart.
int AppendHistoryData(const char* module, const char* property, const char* device, const DTYPE* data)
{
    if (module == nullptr || property == nullptr || data == nullptr || data->data == nullptr) return 20;
    HstTblEntry key{};
    std::snprintf(key.module, sizeof key.module, "%.6s", module);
    std::snprintf(key.property, sizeof key.property, "%.64s", property);
    // A missing or empty device name means the device #0.
    std::snprintf(key.device, sizeof key.device, "%.64s", device != nullptr && device[0] ? device : "#0");
    key.dataLength = data->elementCount;
    key.format = static_cast<uint8_t>(data->format % 256);
    const int slot = getHistoryTableIndex(&key, nHistoryRecords.load(std::memory_order_acquire));
    HstTblEntry* r = hstRecord(slot);
    if (slot < 0 || r == nullptr || key.dataLength < 1) return 12;
    // Pushed samples go to records that keep their values in the ring.
    if (r->hasDataPool || r->depthShort < 1 || r->samples == nullptr) return 38;
    const double t = data->timeStamp > 0 ? data->timeStamp : detail::historyDataStamp();
    // Times in the ring must not run backwards; a time equal to the newest is accepted.
    if (t < r->timeStamps[r->currentSlot]) return 178;
    if (WaitForMutex(hHistoryTableMutex, gSystemTick * 3) != 0) return 85;
    const int next = (r->currentSlot + 1) % r->depthShort;
    r->timeStamps[next] = t;
    r->sysStamps[next] = data->systemDataStamp;
    r->usrStamps[next] = data->dataStamp;
    std::memcpy(sampleAt(r, next), data->data, static_cast<size_t>(r->recordSize));
    // Set before the archive check, which it lets pass the archive rate. It stays set, so the next
    // pass reads the record as well.
    r->appended = 1;
    r->currentSlot = next;
    if (needToArchiveRecord(slot)) {
        WriteRecordToLTS(r, 0, 0);
        if (isPointOfInterest(r)) WriteRecordToPIF(r);
    }
    ReleaseSystemMutex(hHistoryTableMutex);
    return 0;
}

int SaveShortTermData(const char* module, const char* property, const char* device, const HistoryRange* range)
{
    if (module == nullptr || property == nullptr || range == nullptr) return 20;
    HstTblEntry key{};
    std::snprintf(key.module, sizeof key.module, "%.6s", module);
    std::snprintf(key.property, sizeof key.property, "%.64s", property);
    std::snprintf(key.device, sizeof key.device, "%.64s", device != nullptr && device[0] ? device : "#0");
    const int slot = getHistoryTableIndex(&key, nHistoryRecords.load(std::memory_order_acquire));
    HstTblEntry* r = hstRecord(slot);
    if (slot < 0 || r == nullptr) return 12;
    if (r->depthShort < 1 || r->samples == nullptr) return 12;
    // The same order as in a pass, which holds this mutex when storeReading takes the table's; the
    // reverse could deadlock. Holding it also stops passes from moving the ring during the save.
    if (WaitForMutex(hHistoryCycleMutex, -1) != 0) return 132;
    WaitForMutex(hHistoryTableMutex, -1);
    const int cur = r->currentSlot;
    const double archived = r->lastArchivedTime;
    const int fileError = r->fileError;
    int saveError = 0;
    // Saving leaves the record's own archive state as it was.
    std::vector<char> lastSample(r->hasDataPool ? 0 : static_cast<size_t>(r->recordSize));
    if (!lastSample.empty()) std::memcpy(lastSample.data(), sampleAt(r, r->depthShort), lastSample.size());
    // Stamps select only if both ends are given in order; otherwise the times alone do.
    const bool byStamp = range->startStamp > 0 && range->endStamp >= range->startStamp;
    for (int k = 1; k <= r->depthShort; ++k) {
        // Starts behind the current slot, at the oldest sample, and ends with the current one:
        // with a depth of 5 and current slot 2 the order is 3, 4, 0, 1, 2. Samples thus reach the
        // files in time order, and the first one past the end can stop the loop.
        const int s = (cur + k) % r->depthShort;
        const double t = r->timeStamps[s];
        if (t <= 0) continue;
        if (byStamp) {
            if (t < range->startTime || r->sysStamps[s] < range->startStamp) continue;
            if (t > range->endTime || r->sysStamps[s] > range->endStamp) break;
        } else {
            if (t < range->startTime) continue;
            if (t > range->endTime) break;
        }
        // The writer takes the record's current slot, so each chosen slot is made current in turn,
        // with the archive time cleared. The real values come back after the loop.
        r->currentSlot = s;
        r->lastArchivedTime = 0;
        WriteRecordToLTS(r, 0, 1);
        // The first file error is kept for the answer, while the remaining samples are still
        // tried.
        if (saveError == 0 && isFileAlarmCode(r->fileError)) saveError = r->fileError;
    }
    r->currentSlot = cur;
    r->lastArchivedTime = archived;
    // The record's own file error stays that of its home files; a save
    // that failed answers with its code.
    r->fileError = fileError;
    if (!lastSample.empty()) std::memcpy(sampleAt(r, r->depthShort), lastSample.data(), lastSample.size());
    if (saveError == 0) r->hasSavedFiles = 1;
    ReleaseSystemMutex(hHistoryTableMutex);
    ReleaseSystemMutex(hHistoryCycleMutex);
    return saveError;
}

// Overwrites one element of the ring with value and time pairs, oldest first. Returns the number
// of pairs stored or a negated code.
int setSTSData(const char* module, const char* property, const char* device, int element, const void* data,
               int format, int count)
{
    int code = 0;
    // The look-up may turn a device of a channel array into its element.
    const int slot = getHstRecIdx(module, property, device, &element, &code);
    if (slot < 0) return slot;
    HstTblEntry* r = hstRecord(slot);
    if (r->depthShort == 0) return -12;
    if (r->hasDataPool || r->depthShort < 1 || r->samples == nullptr) return -38;
    if (element < 0) return element;
    if (element >= r->dataLength) return -37;
    if (count <= 0) return -25;
    if (data == nullptr) return -20;
    const int rf = r->format + 512;
    int pairSize = 0, valueSize = 0, timeOffset = 0;
    // The pairs must be the timed form of the record's own format; no values are converted. In
    // each pair the time follows directly after the value.
    switch (format) {
    case FMT_FLTINT: if (rf != FMT_FLOAT) return -2; pairSize = 8; valueSize = 4; timeOffset = 4; break;
    case FMT_INTINT: if (rf != FMT_INT32) return -2; pairSize = 8; valueSize = 4; timeOffset = 4; break;
    case FMT_NAME16I: if (rf != FMT_NAME16) return -2; pairSize = 20; valueSize = 16; timeOffset = 16; break;
    case FMT_NAME32I: if (rf != FMT_NAME32) return -2; pairSize = 36; valueSize = 32; timeOffset = 32; break;
    case FMT_NAME48I: if (rf != FMT_NAME48) return -2; pairSize = 52; valueSize = 48; timeOffset = 48; break;
    case FMT_NAME64I: if (rf != FMT_NAME64) return -2; pairSize = 68; valueSize = 64; timeOffset = 64; break;
    case FMT_DBLDBL: case FMT_DBLTIME: if (rf != FMT_DOUBLE) return -2; pairSize = 16; valueSize = 8; timeOffset = 8; break;
    default: return -2;
    }
    const int n = count < r->depthShort ? count : r->depthShort;
    // When more pairs come than the ring holds, the last ones are kept: of 12 pairs for a depth of
    // 10 the first 2 are skipped.
    const auto* bytes = static_cast<const char*>(data) + static_cast<size_t>(count - n) * static_cast<size_t>(pairSize);
    if (WaitForMutex(hHistoryTableMutex, gSystemTick * 3) != 0) return -85;
    for (int k = 0; k < n; ++k) {
        const char* pair = bytes + static_cast<size_t>(k) * static_cast<size_t>(pairSize);
        std::memcpy(sampleAt(r, k) + static_cast<size_t>(element) * static_cast<size_t>(valueSize), pair,
                    static_cast<size_t>(valueSize));
        double t = 0;
        // Only the 16-byte pairs carry the time as a double; the others have whole seconds in 32
        // bits.
        if (pairSize == 16) {
            std::memcpy(&t, pair + timeOffset, 8);
        } else {
            int32_t s = 0;
            std::memcpy(&s, pair + timeOffset, 4);
            t = s;
        }
        r->timeStamps[k] = t;
    }
    // The pairs fill the ring from slot 0, so the newest is in n - 1. After 4 pairs in a ring of
    // 10 the next reading goes to slot 4.
    r->currentSlot = n - 1;
    ReleaseSystemMutex(hHistoryTableMutex);
    return n;
}

// Connects the recording to the server's hooks: the regular pass, the ring summary and the
// scheduling of reads. Until it has run, those hooks do not reach this code.
void installHistoryRecording()
{
    hooks::serverHistoryPass.install([] {
        if (nHistoryRecords.load(std::memory_order_acquire) > 0) historyCycle(gPassWanted.load());
    });
    hooks::getRBSummary.install([](void* rec, int seconds, void* out) {
        return rbSummary(static_cast<HstTblEntry*>(rec), static_cast<SummaryStruct*>(out), seconds);
    });
    hooks::scheduleHistory.install([](int action, const char* module, const char* property, const char* device) {
        // Only asks for a forced pass, which the next call of the pass hook makes; the run action
        // below does it at once in the caller's thread.
        if (action == hooks::kScheduleFlag) {
            gPassWanted.store(1);
            return 1;
        }
        if (action == hooks::kScheduleRun) {
            historyCycle(1);
            return 1;
        }
        // Marking: the records of the property are due at the next pass.
        int marked = 0;
        // Resolved before the lock: it may call the module.
        const server::DeviceMatch match(module, property, device);
        if (WaitForMutex(hHistoryTableMutex, -1) != 0) return 0;
        const int n = nHistoryRecords.load(std::memory_order_acquire);
        for (int i = 0; i < n; ++i) {
            HstTblEntry* r = hstRecord(i);
            // A null module or property matches all records; property names are compared without
            // regard to case.
            if (module != nullptr && std::strncmp(r->module, module, 6) != 0) continue;
            if (property != nullptr && strnicmp(r->property, property, 64) != 0) continue;
            if (!match.matches(r->device)) continue;
            if (r->depthShort < 1) continue;
            // The flag makes the record due at once and lets its next sample past the archive
            // rate.
            r->appended = 1;
            ++marked;
        }
        ReleaseSystemMutex(hHistoryTableMutex);
        if (marked > 0) gPassWanted.store(1);
        return marked;
    });
}

} // namespace kosp::history
