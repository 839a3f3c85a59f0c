/*
 * Keeps the client's data timestamps, cycle stamp and declared machine state in step with values
 * that central servers send. The start functions subscribe to these values; each delivery fills a
 * static variable or list entry and runs a callback. Time samples pass through synchronize() into
 * correctionStep(), which moves gDataTimeStampOffset once recent samples agree. A new cycle number
 * calls the registered trigger functions, after which the system data stamp is published at once
 * or, with a delay set, by checkDelayedSystemDataStamp(). State text is compared with the previous
 * text and handed to a hook when it differs.
 */
#include "kosp/client/machine_triggers.h"

#include <sys/time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kosp/client/address_tables.h"
#include "kosp/client/attach.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/exec_link.h"
#include "kosp/client/link_table.h"
#include "kosp/client/network_globals.h"
#include "kosp/runtime/completion_codes.h"
#include "kosp/runtime/console.h"
#include "kosp/runtime/console_output.h"
#include "kosp/runtime/console_rows.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/timestamps.h"

using namespace kosp;

// Target of both time subscriptions, through the globals and directly from the time server. It is
// static because deliveries arrive long after the start function has returned.
double gSyncTimestamp = 0.0;
std::atomic<int> gCycleNumber{0};
std::atomic<int> gCycleOffset{0};
std::atomic<int> gSystemDataStampRb{0};
std::atomic<int> gSystemDataStampDly{0};
std::atomic<int> isUsingCycleTrigger{0};
std::atomic<int> gIgnoreCentralServices{0};

namespace {

// Number of samples kept; no correction is made before every slot is filled.
constexpr int kRing = 6;
constexpr int kKeyLength = 132;
// Thirty days in seconds, 30 * 86400. It is the default correction limit and the unit of the
// "months" in the log.
constexpr double kMonth = 2592000.0;

// L is the local and S the server time of one sample; A and B are the steps of L and S since the
// sample before.
struct Sample {
    double L, A, S, B;
};

// Synchronisation state: written on the thread that delivers "SYSTIME".
std::mutex gSyncLock;
Sample gRing[kRing];
int gNewest = 0;
int gSamples = 0;
int gLastSyncCode = -1;
double gLastCorrection = 0.0;
int gCorrections = 0;
double gLargestCorrection = 0.0;
double gLastReport = 0.0;
double gReportedOffset = 0.0;
std::atomic<double> gMaximumAllowedTimeCorrection{kMonth};
std::atomic<int> gSyncFromAnySender{1};

// Serialises the starts of global synchronisation and of the cycle trigger, and guards the four
// variables below.
std::mutex gStartLock;
bool gGlobalSyncStarted = false;
int gGlobalSyncCode = 0;
bool gCycleTriggerStarted = false;
int gCycleTriggerCode = 0;

char gCyclerNumberKey[kKeyLength + 1] = "";
// Last cycle handled; -1 means none yet, so that cycle 0 counts as new.
std::atomic<int> gLastCycle{-1};
// Time at which the pending stamp was made. Both fields must belong together, so it is read and
// written under gTriggerListLock.
timeval gSystemDataStampTs{};

// Allocated with calloc and released with free, and copied whole into snapshots, so its members
// must stay plain data.
struct CycleTriggerEntry {
    CycleTriggerFunction function;
    char eqm[9];
    char property[256];
    void* userData;
    CycleTriggerEntry* next;
};
// Guards the list's links; trigger functions are called from a snapshot, so
// that one may register or unregister meanwhile.
std::recursive_mutex gTriggerListLock;
CycleTriggerEntry* gCycTrgLst = nullptr;

struct StateTriggerEntry {
    char context[33];
    char received[65];
    char last[65];
    StateTriggerEntry* next;
    // Set once the subscription is made. An entry of a start that failed
    // stays (a globals entry may point at it) and serves the next start for
    // its context.
    bool started;
};
// One start at a time: a start asks the state server before it subscribes.
std::mutex gStateStartLock;
std::mutex gStateListLock;
StateTriggerEntry* staTrgLst = nullptr;
// Failed deliveries in a row, counted over all state entries together; a good delivery for any
// entry resets it.
std::atomic<int> gStateFailures{0};

// New entries go to the head of the list, so the functions are called with the latest registration
// first.
std::vector<CycleTriggerEntry> triggerSnapshot()
{
    std::lock_guard<std::recursive_mutex> lock(gTriggerListLock);
    std::vector<CycleTriggerEntry> out;
    for (const CycleTriggerEntry* t = gCycTrgLst; t != nullptr; t = t->next) out.push_back(*t);
    return out;
}

// Steps of a new sample: the correction to apply, or 0 when there is none.
double correctionStep(double L, double S)
{
    // A repeated server time says nothing new about the clocks. Stored, it would add a server step
    // of 0 and upset the comparison of steps.
    if (S == gRing[gNewest].S) {
        if (kospDebug.load() > 1) dbglog("discard extra synchronization timestamp");
        return 0.0;
    }
    ++gSamples;
    const int n = (gNewest + 1) % kRing;
    const Sample previous = gRing[gNewest];
    // The very first sample is stepped from an empty slot, so its A and B are whole timestamps
    // instead of intervals. With ordinary clock values the sixth sample therefore still fails, at
    // k = 2 at the latest, and the seventh is the first that can give a correction.
    gRing[n] = Sample{L, L - previous.L, S, S - previous.S};
    gNewest = n;
    enum { kNone, kTracking, kMonotonic } regime = kNone;
    double sum = 0.0;
    int visited = 0;
    // k = 0 is the newest sample, k = 1 the oldest, and k then climbs to the one just before the
    // newest. With n = 2 the slots are visited in the order 2, 3, 4, 5, 0, 1.
    for (int k = 0; k < kRing; ++k) {
        const int m = (n + k) % kRing;
        const int p = (m + kRing - 1) % kRing;
        const Sample& s = gRing[m];
        // An unfilled slot has S = 0 and ends the attempt here.
        if (s.S < 1000.0 || gRing[p].S < 1000.0) return 0.0;
        const double dA = s.A - gRing[p].A;
        const double dB = s.B - gRing[p].B;
        // The oldest slot's predecessor is the newest sample: no interval
        // to compare.
        if (k != 1 && (std::fabs(dA) > 10.0 || std::fabs(dB) > 10.0)) return 0.0;
        // Tracking means that both clocks advanced alike, for example 5.000 s against 5.004 s,
        // however long the step was. Steady means that each clock repeated its own previous step
        // to within 0.01 s, even if the two steps differ from each other.
        const bool tracks = std::fabs(s.A - s.B) < 0.01;
        const bool steady = std::fabs(dA) < 0.01 && std::fabs(dB) < 0.01;
        // The newest sample picks the regime, with tracking preferred, and the older ones must fit
        // it. One misfit postpones the correction to a later sample.
        if (k == 0) {
            if (tracks) regime = kTracking;
            else if (steady) regime = kMonotonic;
            else return 0.0;
        } else if ((regime == kTracking && !tracks) || (regime == kMonotonic && !steady)) {
            return 0.0;
        }
        const double o = s.S - s.L;
        if (S < o) return 0.0;
        sum += o;
        ++visited;
        // Five offsets are averaged here; the sample just before the newest serves only for the
        // comparison at k = 0.
        if (regime == kMonotonic && visited == 5) break;
    }
    // Mean of S - L, positive when the local clock is behind: offsets of 0.19, 0.20 and 0.21 s in
    // equal numbers give 0.20 s.
    const double correction = sum / visited;
    const double maximum = gMaximumAllowedTimeCorrection.load();
    if (std::fabs(correction) > maximum) {
        dbglog("time correction %g would exceed %g seconds (%g months) -> ignored !", correction, maximum,
               maximum / kMonth);
        return 0.0;
    }
    if (correction > S && std::fabs(correction - gDataTimeStampOffset.load()) < 1000.0) {
        feclogEx(2, "invalid time correction %g greater than time server clock %g", correction, S);
        return 0.0;
    }
    const double tolerance = gSyncTolerance.load();
    // With a tolerance of 0.1 s, a correction of 0.15 s is applied directly. One of 0.06 s is
    // above half the tolerance and passes if the last applied correction was below 0.1 s. One of
    // 0.04 s is left alone.
    const bool apply = std::fabs(correction) > tolerance ||
                       (correction > tolerance / 2 && gLastCorrection < tolerance) ||
                       (correction < -tolerance / 2 && gLastCorrection > tolerance);
    if (!apply) return 0.0;
    // The correction is added to the offset in force and does not replace it: 2.0 s and a
    // correction of 0.2 s give 2.2 s.
    gDataTimeStampOffset.store(gDataTimeStampOffset.load() + correction);
    gLastCorrection = correction;
    if (kospDebug.load())
        dbglog("synchronization correction (%s): %g sec (current offset %g sec)",
               regime == kTracking ? "tracking" : "monotonic", correction, gDataTimeStampOffset.load());
    ++gCorrections;
    gLargestCorrection = std::max(gLargestCorrection, std::fabs(correction));
    if (L - gLastReport >= 3600.0) {
        gLastReport = gDataTimeStamp.load();
        const double offset = gDataTimeStampOffset.load();
        // When the offset has moved less than 0.1 s since the last report, nothing is logged, and
        // the count and the largest value go on accumulating until a report is written.
        if (std::fabs(offset - gReportedOffset) >= 0.1) {
            feclog("global synchronization offset : %g sec", offset);
            feclog("largest correction : %g sec  (nr. corrections %d)", gLargestCorrection, gCorrections);
            gCorrections = 0;
            gLargestCorrection = 0.0;
            gReportedOffset = offset;
        }
    }
    return correction;
}

void synchronize(int code)
{
    if (!useGlobalSynchronization.load()) return;
    std::lock_guard<std::mutex> lock(gSyncLock);
    // Only a change of the code is logged, so an outage gives one line and not one per delivery.
    // The initial -1 makes the first code count as a change, even when it is 0.
    if (code != gLastSyncCode) {
        gLastSyncCode = code;
        feclogEx(code != 0 ? 1 : 0, "global synchronization : %.32s", cc2str(code));
    }
    if (code != 0) return;
    correctionStep(makeDataTimeStamp(), gSyncTimestamp);
}

// Subscribes and turns a negative result into its positive code; zero or above becomes 0. Only
// semaphore_blocked is tried again, up to five attempts in all and without a pause between them.
int subscribeWithRetry(const char* key, DTYPE* output, LinkCallback callback, void* reference)
{
    int code = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int r = _recvGlobal(key, output, callback, kNoCallbackId, reference);
        code = r < 0 ? -r : 0;
        if (code != cc::semaphore_blocked) break;
    }
    return code;
}

void callTriggers(int cycle, int code)
{
    for (const CycleTriggerEntry& t : triggerSnapshot()) t.function(cycle, code, t.userData);
}

void cbStateTrigger(int, int code, void* reference)
{
    auto* entry = static_cast<StateTriggerEntry*>(reference);
    if (entry == nullptr) return;
    if (code != 0) {
        if (kospDebug.load() > 0) dbglog("system state update : %.32s", cc2str(code & 0xfff));
        // The old counter value is tested, so failures one to five return and the sixth replaces
        // the state by "unavailable". That text then passes as an ordinary change: it is reported
        // once, and further failures stop at the comparison below.
        if (gStateFailures.fetch_add(1) < 5) return;
        fillText(entry->received, sizeof entry->received, "unavailable");
    } else {
        gStateFailures.store(0);
    }
    if (strnicmp(entry->received, entry->last, 64) == 0) return;
    // The hook, the log and the new last value all use these copies, so they agree even if another
    // delivery overwrites received meanwhile. The link can fill all 64 bytes, hence the explicit
    // terminators.
    char last[65], received[65];
    std::memcpy(last, entry->last, sizeof last);
    std::memcpy(received, entry->received, sizeof received);
    last[64] = received[64] = 0;
    hooks::notifyStateChange(entry->context, last, received);
    feclog("detected state change from %.64s to %.64s", last, received);
    std::memcpy(entry->last, received, sizeof entry->last);
}

void registerTriggerConsoleRows()
{
    using namespace kosp::console;
    registerSetRow({"cycletrigger", set_rank::cycletrigger, [](const char*, const char* v) {
                        const int on = getBinaryValueFromString(v);
                        ttyoutput("set cycle trigger to : %s", truth(on));
                        // The start comes first: if it fails, its code is returned and the flag
                        // stays as it was. Switching off keeps the subscription, and
                        // cbCycleTrigger() ignores its deliveries. For a subscription that already
                        // exists the start changes nothing, so the flag has to be set below.
                        if (on) {
                            if (const int rc = SystemStartCycleTrigger(); rc != 0) return rc;
                        }
                        isUsingCycleTrigger.store(on ? 1 : 0);
                        return 0;
                    }});
    registerSetRow({"timesync", set_rank::timesync, [](const char*, const char* v) {
                        const int on = getBinaryValueFromString(v);
                        ttyoutput("set use time synchronization to : %s", truth(on));
                        if (on) {
                            if (const int rc = SystemStartGlobalSynchronization(); rc != 0) return rc;
                        }
                        useGlobalSynchronization.store(on ? 1 : 0);
                        // Switching off drops the correction reached so far, while the sample ring
                        // keeps its contents.
                        if (!useGlobalSynchronization.load()) gDataTimeStampOffset.store(0.0);
                        return 0;
                    }});
    registerGetRow({"cycletrigger", get_rank::cycletrigger, RowCondition::None, [](const GetRequest&) {
                        const int active = isUsingCycleTrigger.load();
                        ttyoutput("cycle trigger active : %s", truth(active));
                        if (active) {
                            ttyoutput("current cycle : %d", gCycleNumber.load());
                            ttyoutput("cycle offset  : %d", gCycleOffset.load());
                        }
                    }});
    registerGetRow({"timesync", get_rank::timesync, RowCondition::None, [](const GetRequest&) {
                        const int on = useGlobalSynchronization.load();
                        ttyoutput("Using time synchronization : %s", truth(on));
                        if (on) ttyoutput("Current Data Timestamp Offset : %g", gDataTimeStampOffset.load());
                    }});
}

} // namespace

// Delivery of the time through the globals. Failure codes skip the sender test because
// synchronize() only logs them and takes no sample.
void cbGlobalSynchronization(int id, int code)
{
    // Without a known time server, any sender only while that is allowed.
    if (code == 0 && !gSyncFromAnySender.load() && !globalsSourceKnown(id)) return;
    synchronize(code);
}

void setDataTimeStampOffset(double offset) { gDataTimeStampOffset.store(offset); }

int SystemStartGlobalSynchronization()
{
    std::lock_guard<std::mutex> lock(gStartLock);
    // The first result stands, even a failure: later calls return the stored code without
    // subscribing again, until resetTriggerState() clears the flag.
    if (gGlobalSyncStarted) return gGlobalSyncCode;
    DTYPE out{};
    out.elementCount = 1;
    out.format = FMT_DOUBLE;
    out.data = &gSyncTimestamp;
    const int code = subscribeWithRetry("SYSTIME", &out, cbGlobalSynchronization, nullptr);
    feclog("initialize global synchronization : %.32s", cc2str(code));
    gGlobalSyncStarted = true;
    gGlobalSyncCode = code;
    return code;
}

// Delivery of the direct link to the time server. gDataTimeStamp is refreshed first because
// correctionStep() stores it as the time of its last report.
void cbTimeSynchronization(int, int code)
{
    gDataTimeStamp.store(makeDataTimeStamp());
    synchronize(code);
}

// Polls the time server every 5000 ms over a link of its own, as another source for the same
// sample ring. It keeps no started flag, so each call asks for an attach.
int SystemStartTimeSynchronization()
{
    DTYPE out{};
    out.elementCount = 1;
    out.format = FMT_DOUBLE;
    out.data = &gSyncTimestamp;
    const int r = _attachLink("/SITE/TIMESRV", "SYSTIME", &out, nullptr, 1, 5000, cbTimeSynchronization, 3,
                              kNoCallbackId, nullptr, -1);
    if (r < 0) {
        feclogEx(2, "could not start time synchronization : %.32s", cc2str(-r));
        return -r;
    }
    return 0;
}

// Reads the server time once into the caller's variable. It bypasses gSyncTimestamp and the ring,
// so the offset does not move.
int SystemGetSiteTimestamp(double* stamp)
{
    if (stamp == nullptr) return cc::parameter_error;
    DTYPE out{};
    out.elementCount = 1;
    out.format = FMT_DOUBLE;
    out.data = stamp;
    return ExecLinkEx("/SITE/TIMESRV", "SYSTIME", &out, nullptr, 1, 500);
}

double GetMaximumTimeCorrection() { return gMaximumAllowedTimeCorrection.load(); }

void SetMaximumTimeCorrection(double seconds)
{
    // Zero and negative limits are ignored and the old one stays; a limit of 0 would refuse every
    // correction.
    if (seconds > 0) gMaximumAllowedTimeCorrection.store(seconds);
}

int GetSyncFromAnySender() { return gSyncFromAnySender.load(); }
void SetSyncFromAnySender(int allowed) { gSyncFromAnySender.store(allowed ? 1 : 0); }

// Function and userData together identify an entry, so one function may be registered several
// times with different userData. eqm and property are stored only when both are given; otherwise
// calloc leaves them empty and applySystemDataStamp() schedules nothing for the entry.
int RegisterCycleTriggerFunction(CycleTriggerFunction function, const char* eqm, const char* property, void* userData)
{
    std::lock_guard<std::recursive_mutex> lock(gTriggerListLock);
    for (const CycleTriggerEntry* t = gCycTrgLst; t != nullptr; t = t->next)
        if (t->function == function && t->userData == userData) return cc::already_assigned;
    auto* t = static_cast<CycleTriggerEntry*>(std::calloc(1, sizeof(CycleTriggerEntry)));
    if (t == nullptr) return cc::out_of_local_memory;
    t->function = function;
    t->userData = userData;
    if (eqm != nullptr && property != nullptr) {
        fillText(t->eqm, sizeof t->eqm, eqm);
        fillText(t->property, sizeof t->property, property);
    }
    t->next = gCycTrgLst;
    gCycTrgLst = t;
    feclog("register new machine cycle trigger function @%lx", reinterpret_cast<unsigned long>(function));
    return 0;
}

// Both function and userData must match the registration. A pass already running works on its own
// copy of the list and may still call the function after this returns, so userData has to outlive
// that pass.
int UnregisterCycleTriggerFunction(CycleTriggerFunction function, void* userData)
{
    std::lock_guard<std::recursive_mutex> lock(gTriggerListLock);
    for (CycleTriggerEntry** at = &gCycTrgLst; *at != nullptr; at = &(*at)->next) {
        CycleTriggerEntry* t = *at;
        if (t->function != function || t->userData != userData) continue;
        *at = t->next;
        std::free(t);
        feclog("unregister machine cycle trigger function @%lx", reinterpret_cast<unsigned long>(function));
        return 0;
    }
    return cc::not_allocated;
}

// Takes effect with the next new cycle number; a stamp already computed is not changed.
int SetSystemStampOffset(int offset)
{
    gCycleOffset.store(offset);
    return 0;
}

int GetSystemStampOffset() { return gCycleOffset.load(); }

// With 0, which negative values become, cbCycleTrigger() publishes the stamp itself. With a
// positive delay the stamp waits for checkDelayedSystemDataStamp(), which then has to be called
// regularly.
int SetSystemStampDelay(int milliseconds)
{
    gSystemDataStampDly.store(std::max(milliseconds, 0));
    return 0;
}

int GetSystemStampDelay() { return gSystemDataStampDly.load(); }

int applySystemDataStamp()
{
    // The stamp is set before the properties are scheduled, so that what the scheduling sets off
    // finds the new one.
    SetSystemDataStamp(gSystemDataStampRb.load());
    for (const CycleTriggerEntry& t : triggerSnapshot())
        if (t.eqm[0] != 0 && t.property[0] != 0) hooks::systemScheduleProperty(t.eqm, t.property);
    return 0;
}

void checkDelayedSystemDataStamp(const timeval* now)
{
    const int delay = gSystemDataStampDly.load();
    // Once the stamp in force equals the pending one there is nothing left to publish; without
    // this test each later call would schedule the properties again.
    if (delay <= 0 || now == nullptr || MakeSystemDataStamp() == gSystemDataStampRb.load()) return;
    timeval since;
    {
        std::lock_guard<std::recursive_mutex> lock(gTriggerListLock);
        since = gSystemDataStampTs;
    }
    const long long seconds = static_cast<long long>(now->tv_sec) - since.tv_sec;
    // Milliseconds since the cycle arrived. From 10.9 s to 12.1 s the seconds differ by 2 and the
    // microseconds by -800000, which gives 2000 - 800 = 1200. Gaps above 65535 seconds are cut to
    // the fixed value 65535.
    const long long elapsed =
        seconds > 65535 ? 65535 : seconds * 1000 + (static_cast<long long>(now->tv_usec) - since.tv_usec) / 1000;
    if (elapsed > delay) applySystemDataStamp();
}

void cbCycleTrigger(int, int code)
{
    // The flag is tested before the number is recorded, so a cycle that arrives while the trigger
    // is off is not taken for one already handled.
    if (!isUsingCycleTrigger.load()) return;
    const int cycle = gCycleNumber.load();
    // Each cycle number is handled once; a delivery that repeats the last number ends here,
    // whatever its code.
    if (gLastCycle.exchange(cycle) == cycle) return;
    if (WaitForMutex(hCycleTriggerMutex, -1) != 0) {
        code = cc::mutex_error;
    } else {
        // The trigger functions run with the mutex held and before the new stamp is stored, so
        // they still see the previous gSystemDataStampRb. Afterwards an offset of 100 and cycle 42
        // make it 142.
        callTriggers(cycle, code);
        gSystemDataStampRb.store(gCycleOffset.load() + cycle);
        timeval now;
        gettimeofday(&now, nullptr);
        {
            std::lock_guard<std::recursive_mutex> lock(gTriggerListLock);
            gSystemDataStampTs = now;
        }
        ReleaseSystemMutex(hCycleTriggerMutex);
        // Done after the mutex is released, so that scheduling the properties does not hold up its
        // other users.
        if (gSystemDataStampDly.load() <= 0) applySystemDataStamp();
    }
    if (code != 0 && kospDebug.load() > 0) dbglog("machine cycle synchronization : %.32s", cc2str(code & 0xfff));
}

// Tells whether a key "/context/server/keyword" can be listened to: 0 if so, invalid_keyword with
// fewer than three parts, 49 when this process exports the server itself, and otherwise 8 or 64
// from the tests further down. Both callers treat any other result than 0 as no usable key.
int assertTriggerKeyExists(const char* role, const char* key)
{
    if (key == nullptr) return cc::invalid_keyword;
    char copy[kKeyLength + 1];
    std::snprintf(copy, sizeof copy, "%s", key);
    std::string parts[3];
    int n = 0;
    // Splits at runs of either slash: "/A/B/C/D" gives "A", "B" and "C/D", while "/A/B/" gives two
    // parts and is refused.
    for (char* p = copy; *p != 0 && n < 3;) {
        while (*p == '/' || *p == '\\') ++p;
        if (*p == 0) break;
        char* end = p;
        // The keyword keeps any further separators.
        while (*end != 0 && (n == 2 || (*end != '/' && *end != '\\'))) ++end;
        parts[n++].assign(p, static_cast<size_t>(end - p));
        p = end;
    }
    if (n < 3) return cc::invalid_keyword;
    const std::string context = parts[0].substr(0, 32), server = parts[1].substr(0, 32);
    if (hooks::exportsContextServer(context.c_str(), server.c_str())) {
        feclogEx(0, "this server is the %s for context %.32s : do not listen !", role != nullptr ? role : "",
                 context.c_str());
        return 49;
    }
    char device[80];
    std::snprintf(device, sizeof device, "/%.32s/%.32s", context.c_str(), server.c_str());
    char in[64] = {}, out[64] = {};
    fillField(in, sizeof in, parts[2].c_str());
    DTYPE din{}, dout{};
    din.elementCount = 1;
    din.format = FMT_NAME64;
    din.data = in;
    dout.elementCount = 1;
    dout.format = FMT_NAME64;
    dout.data = out;
    // Message logging is muted for the query, since a missing key is an expected answer, and then
    // put back to its earlier value.
    const int saved = gNoMsgLog.exchange(1);
    const int rc = ExecLinkEx(device, "PROPERTIES", &dout, &din, 1, 200);
    gNoMsgLog.store(saved);
    // Only these codes count as a missing key. Any other result, failures included, goes on to the
    // address test, so the subscription can still be tried.
    switch (rc) {
    case 8: case 39: case 53: case 55: case 56: case 64: case 86: case 87: return 8;
    default: break;
    }
    SrvTblEntry srv{};
    FecTblEntry fec{};
    if (GetServerAddr(context.c_str(), server.c_str(), &srv, &fec) == 0 && strnicmp(srv.eqmName, "VIREVA", 8) == 0)
        return 64;
    return 0;
}

int SystemStartCycleTrigger()
{
    if (gIgnoreCentralServices.load()) return 0;
    std::lock_guard<std::mutex> lock(gStartLock);
    // Only a successful start sets gCycleTriggerStarted, so after a failure the next call tries
    // again, unlike global synchronisation.
    if (isUsingCycleTrigger.load() || gCycleTriggerStarted) return gCycleTriggerCode;
    const char* context = hooks::deviceContext();
    if (const char* k = std::getenv("KOSP_CYCLE_KEY"); k != nullptr && k[0] != 0)
        std::snprintf(gCyclerNumberKey, sizeof gCyclerNumberKey, "%s", k);
    else
        std::snprintf(gCyclerNumberKey, sizeof gCyclerNumberKey, "/%.32s/CYCLER/CycleNumber", context);
    int code = assertTriggerKeyExists("machine cycler", gCyclerNumberKey);
    if (code != 0) {
        feclogEx(0, "no machine cycler exists for context %.32s", context);
        code = 8;
    } else {
        DTYPE out{};
        out.elementCount = 1;
        out.format = FMT_INT32;
        // The link writes the number straight into the atomic, which must therefore keep the size
        // and layout of a plain 32-bit integer.
        out.data = &gCycleNumber;
        code = subscribeWithRetry(gCyclerNumberKey, &out, cbCycleTrigger, nullptr);
    }
    gCycleTriggerCode = code;
    if (code == 0) {
        gCycleTriggerStarted = true;
        isUsingCycleTrigger.store(1);
    } else {
        // The functions learn of the failed start through cycle 0 and the code. gStartLock is held
        // here and is not recursive, so a trigger function must not call SystemStartCycleTrigger()
        // or SystemStartGlobalSynchronization().
        callTriggers(0, code);
    }
    feclog("initialize machine cycle trigger : %.32s", cc2str(code));
    return code;
}

// Keeps one entry per context, compared without regard to case. Once that entry is started,
// further calls return 0 even if they name another keyword.
int SystemStartStateTrigger(const char* context, const char* keyword)
{
    const char* ctx = context != nullptr && context[0] != 0 ? context : hooks::deviceContext();
    char wanted[33];
    fillText(wanted, sizeof wanted, ctx);
    std::lock_guard<std::mutex> start(gStateStartLock);
    StateTriggerEntry* entry = nullptr;
    {
        std::lock_guard<std::mutex> lock(gStateListLock);
        for (StateTriggerEntry* s = staTrgLst; s != nullptr && entry == nullptr; s = s->next)
            if (strnicmp(s->context, wanted, 32) == 0) entry = s;
    }
    // Only a start that subscribed answers later ones with 0.
    if (entry != nullptr && entry->started) return 0;
    if (entry == nullptr) {
        entry = static_cast<StateTriggerEntry*>(std::calloc(1, sizeof(StateTriggerEntry)));
        if (entry == nullptr) return cc::out_of_local_memory;
        std::memcpy(entry->context, wanted, sizeof entry->context);
        std::lock_guard<std::mutex> lock(gStateListLock);
        // The subscription uses the entry's address both as data target and as callback reference,
        // so the entry belongs to the list from here on and is not freed when the start fails.
        entry->next = staTrgLst;
        staTrgLst = entry;
    }
    char key[kKeyLength + 1];
    // An explicit keyword wins: context "X" and keyword "Y" give "/X/GLOBALS/Y". Next comes
    // KOSP_STATE_KEY, taken as a complete key, and last the default keyword.
    if (keyword != nullptr && keyword[0] != 0)
        std::snprintf(key, sizeof key, "/%.32s/%.32s/%.64s", entry->context, "GLOBALS", keyword);
    else if (const char* k = std::getenv("KOSP_STATE_KEY"); k != nullptr && k[0] != 0)
        std::snprintf(key, sizeof key, "%s", k);
    else
        std::snprintf(key, sizeof key, "/%.32s/%.32s/DeclaredState", entry->context, "GLOBALS");
    if (assertTriggerKeyExists("state server", key) != 0) {
        feclogEx(1, "no state server key %.132s exists for context %.32s", key, entry->context);
        return 8;
    }
    DTYPE out{};
    out.elementCount = 1;
    out.format = FMT_NAME64;
    out.data = entry->received;
    const int code =
        subscribeWithRetry(key, &out, asLinkCallback(&cbStateTrigger), static_cast<void*>(entry));
    if (code == 0) entry->started = true;
    feclog("initialize state trigger %.132s: %.32s", key, cc2str(code));
    return code;
}

void installTriggerHooks()
{
    // Once: the client's start installs its hooks again, which must not undo
    // a start-up step that was installed meanwhile.
    static std::once_flag once;
    std::call_once(once, [] {
        // The hooks drop the returned codes; the start functions log them.
        hooks::startGlobalSynchronization.install([] { SystemStartGlobalSynchronization(); });
        hooks::startCycleTrigger.install([] { SystemStartCycleTrigger(); });
    });
    // Stays outside the once block, so the console rows are registered at each call.
    registerTriggerConsoleRows();
}

namespace kosp::client::detail {

// Returns the module to its initial state. Each lock is taken alone and released before the next,
// so no lock order arises. Deliveries must have ended before, because the state entries freed here
// are their targets. gDataTimeStampOffset is left as it is.
void resetTriggerState()
{
    {
        std::lock_guard<std::mutex> lock(gSyncLock);
        std::fill(std::begin(gRing), std::end(gRing), Sample{});
        gNewest = 0;
        gSamples = 0;
        gLastSyncCode = -1;
        gLastCorrection = 0.0;
        gCorrections = 0;
        gLargestCorrection = 0.0;
        gLastReport = 0.0;
        gReportedOffset = 0.0;
    }
    gMaximumAllowedTimeCorrection.store(kMonth);
    gSyncFromAnySender.store(1);
    {
        std::lock_guard<std::mutex> lock(gStartLock);
        gGlobalSyncStarted = false;
        gGlobalSyncCode = 0;
        gCycleTriggerStarted = false;
        gCycleTriggerCode = 0;
    }
    gSyncTimestamp = 0.0;
    gCycleNumber.store(0);
    gCycleOffset.store(0);
    gSystemDataStampRb.store(0);
    gSystemDataStampDly.store(0);
    isUsingCycleTrigger.store(0);
    gIgnoreCentralServices.store(0);
    gLastCycle.store(-1);
    {
        std::lock_guard<std::recursive_mutex> lock(gTriggerListLock);
        gSystemDataStampTs = timeval{};
        while (gCycTrgLst != nullptr) {
            CycleTriggerEntry* next = gCycTrgLst->next;
            std::free(gCycTrgLst);
            gCycTrgLst = next;
        }
    }
    {
        // The globals table, which may point at these entries, is flushed
        // before (resetGlobalsState).
        std::lock_guard<std::mutex> lock(gStateListLock);
        while (staTrgLst != nullptr) {
            StateTriggerEntry* next = staTrgLst->next;
            std::free(staTrgLst);
            staTrgLst = next;
        }
    }
    gStateFailures.store(0);
}

// Feeds one sample with a given local time into the ring, without the checks of synchronize(), and
// returns the correction applied, or 0.
double addSynchronizationSample(double local, double server)
{
    std::lock_guard<std::mutex> lock(gSyncLock);
    return correctionStep(local, server);
}

// Counts the samples accepted since the last reset, without repeated server times; it is not
// limited to the ring size.
int synchronizationSamples()
{
    std::lock_guard<std::mutex> lock(gSyncLock);
    return gSamples;
}

} // namespace kosp::client::detail
