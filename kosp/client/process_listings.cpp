/*
 * Prints what this process knows of itself as console text and enters the listings as rows of the
 * console's get command. A row's handler ignores its request and calls a dump function, which
 * prints by itself or passes on to an output function. Figures are read one by one from shared
 * atomics, tables and hooks, with no lock over a whole listing, so its lines may stem from
 * slightly different moments. The listings return 0 whatever they managed to print, and
 * registerProcessListings has to run before the console can know these rows.
 */
#include "kosp/client/process_listings.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "kosp/client/address_tables.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/client_transport.h"
#include "kosp/client/connection_supervision.h"
#include "kosp/client/exec_link.h"
#include "kosp/client/incoming_data.h"
#include "kosp/client/link_table.h"
#include "kosp/client/link_watchdog.h"
#include "kosp/client/machine_triggers.h"
#include "kosp/client/name_server.h"
#include "kosp/net/net_settings.h"
#include "kosp/net/server_transport.h"
#include "kosp/runtime/console.h"
#include "kosp/runtime/console_output.h"
#include "kosp/runtime/console_rows.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/paths.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/tcp_buckets.h"
#include "kosp/runtime/time_strings.h"
#include "kosp/runtime/timestamps.h"

namespace {

// The library's build, as peers read it from the version listing.
constexpr const char* kLibraryBuildDate = "Jan 27 2025";
constexpr int kLibraryBuildId = 0;

// Any value but 0 counts as yes, so counters and flags can both be passed.
const char* yesNo(int flag) { return flag ? "yes" : "no"; }

// Calendar text of a time, 24 characters ("Www Mmm dd hh:mm:ss yyyy").
const char* calendarText(time_t t, char* buffer)
{
    // localtime_r fills this tm of the call itself; the shared one of localtime could be
    // overwritten by another thread before it is formatted.
    tm local{};
    localtime_r(&t, &local);
    // The bound is fixed at 32, so every caller must pass a buffer of at least 32 bytes. %e pads a
    // one-digit day with a blank, which keeps the width: in the C locale the sixth gives "Mon Jan
    // 6 09:05:03 2025", 24 characters.
    std::strftime(buffer, 32, "%a %b %e %H:%M:%S %Y", &local);
    return buffer;
}

// Looks up name first and fallback only when name is unset; a null fallback means there is no
// second name. A variable set to an empty text counts as set and is returned as it is. The result
// belongs to the environment or is a constant, so callers must not free or change it.
const char* envOr(const char* name, const char* fallback)
{
    const char* v = std::getenv(name);
    if (v == nullptr && fallback != nullptr) v = std::getenv(fallback);
    return v != nullptr ? v : "not set";
}

// The hook's directory goes first. Without one, the working directory is asked for at every call,
// so a change of directory shows in the next listing.
const char* startupDirectory()
{
    if (const char* d = kosp::hooks::startupDirectory(); d != nullptr) return d;
    // Static, because the pointer is returned to the caller; a later call writes into the same
    // buffer.
    static char directory[256];
    // getcwd fails when the path and its ending zero need more than 256 bytes, or when the
    // directory can't be read; the listing then shows a word instead of an undefined buffer.
    if (getcwd(directory, sizeof directory) == nullptr) std::snprintf(directory, sizeof directory, "unavailable");
    return directory;
}

} // namespace

int dumpVersion()
{
    const SystemVersionRecord* v = SystemVersion();
    ttyoutput("Library build information:");
    // The revision is held in two parts, the high one first: parts 1 and 44 give 1 * 256 + 44 =
    // 300, printed as 0300.
    ttyoutput("KOSP library version: %d.%02d.%04d", v->major, v->minor, v->revision[0] * 256 + v->revision[1]);
    ttyoutput("KOSP library build date: %.24s", kLibraryBuildDate);
    ttyoutput("KOSP library build id: %d", kLibraryBuildId);
    ttyoutput("Application version: %.64s", kosp::hooks::applicationVersion());
    // A date of 0 means the application gave none, and the line is left out rather than showing
    // the start of the UNIX epoch.
    if (const long long date = kosp::hooks::applicationDate(); date != 0) {
        char text[32];
        ttyoutput("Application build date: %.64s", calendarText(static_cast<time_t>(date), text));
    }
    // Peers read these words; they stay as every process gives them.
    ttyoutput("Architecture: %s %s bit, %s endian", "MACOS", "32",
              __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? "little" : "big");
    ttyoutput("Multithreaded: %s", "TRUE");
    return 0;
}

// The "version" and "build" rows therefore print the same text; a line added to dumpVersion
// appears in both.
int dumpBuildInfo() { return dumpVersion(); }

// Prints the wall clock, the data time stamp with its offset, and the system stamp with its
// offset. Asking for the time is not a pure read, since the data time stamp is set on the way.
int outputServerTime()
{
    char text[64];
    const time_t now = std::time(nullptr);
    ttyoutput("current local time: %s (UNIX: %ld)", calendarText(now, text), static_cast<long>(now));
    const double stamp = makeDataTimeStamp();
    // The stamp just made is also set as the data time stamp, so the one shown below is the one
    // handed over here.
    SetDataTimeStamp(stamp);
    // floor and not a plain cast, so that the fraction is never negative: 1700000000.25 splits
    // into 1700000000 and 250 msec, and -0.25 would give -1 and 750 msec. The cast to int cuts the
    // milliseconds instead of rounding, so they don't round up to 1000.
    const auto seconds = static_cast<time_t>(std::floor(stamp));
    const int ms = static_cast<int>((stamp - static_cast<double>(seconds)) * 1000.0);
    // The calendar text needs a buffer apart from text: snprintf writes into text while it reads
    // this one, and the two must not overlap.
    char calendar[32];
    std::snprintf(text, sizeof text, "%s %d msec", calendarText(seconds, calendar), ms);
    ttyoutput("current data timestamp: %s (UNIX: %10.4f)", text, stamp);
    ttyoutput("current synchronization offset: %10.4f secs", gDataTimeStampOffset.load());
    ttyoutput("current system stamp (cycle/pulse number): %10d", MakeSystemDataStamp());
    ttyoutput("current assigned system stamp offset: %10d", GetSystemStampOffset());
    return 0;
}

int dumpServerTime() { return outputServerTime(); }

// Prints a copy of the message table, one line per entry with its time before its text. Texts are
// cut at 128 characters.
int dumpMessageList()
{
    auto entries = std::make_unique<MsgTblEntry[]>(kMsgTblSize);
    // Goes in as the room of the array and bounds the loop afterwards, so it must start at the
    // number of entries allocated above.
    int count = kMsgTblSize;
    // When the table can't be had, nothing is printed and the result is still 0; a caller can't
    // tell this from an empty table.
    if (GetMsgTable(entries.get(), &count) != 0) return 0;
    // One buffer serves all rows: each time text is printed before the next row overwrites it.
    char when[64];
    for (int i = 0; i < count; ++i)
        ttyoutput("%s %.128s", GetDataTimeStringEx(0, when, entries[i].time), entries[i].text);
    return 0;
}

// Shows the values in effect in this process, where dumpEnv shows the raw environment. The
// server's part comes first, through its hook, and the client's settings and the directories
// follow.
int outputSettings()
{
    kosp::hooks::serverSettingsListing();
    ttyoutput("Client Settings      :");
    ttyoutput("Client Work Area     : %u bytes\n", static_cast<unsigned>(clnWorkAreaSize.load()));
    ttyoutput("Connect. tbl capacity: %d items\n", gConTblCapacity.load());
    ttyoutput("Client Burst Limit   : %d packets\n", gClientBurstLimit.load());
    ttyoutput("Client Send Buffers  : %d bytes\n", max_clnsndbuf.load());
    ttyoutput("Client Recv Buffers  : %d bytes\n", max_clnrcvbuf.load());
    ttyoutput("Client Recv Queue    : %d items\n", gClnRecvQueueDepth.load());
    ttyoutput("use loopback addr    : %s\n", yesNo(gUseLoopback.load()));
    ttyoutput("use watchdog links   : %s\n", yesNo(gAutoLinkWatchdogs.load()));
    ttyoutput("allow common links   : %s\n", yesNo(allowCommonLinks.load()));
    ttyoutput("retry on timeout     : %s\n", yesNo(gAlwaysRetry.load()));
    ttyoutput("callbacks suspended  : %s\n", yesNo(GetSuspendCallbacks()));
    ttyoutput("Directory Settings   :");
    ttyoutput("KOSP HOME            : %.128s\n", GetKospHome());
    ttyoutput("FEC HOME             : %.128s\n", GetFecHome());
    ttyoutput("FEC LOG              : %.128s\n", GetFecLogPath());
    ttyoutput("HISTORY HOME         : %.128s\n", kosp::hooks::historyHome());
    // Comes from the helper above, so it is the hook's directory where there is one and else the
    // present working directory.
    ttyoutput("WORKING DIRECTORY    : %.128s\n", startupDirectory());
    return 0;
}

int dumpSettings() { return outputSettings(); }

// Prints a fixed list of variables, set or not, as the environment holds them now; whether a
// setting took its value from there is not checked. A new variable has to be added to the table to
// appear.
int dumpEnv()
{
    // Each name, and the older name whose value stands in when it is unset.
    static const char* const kVariables[][2] = {
        {"KOSP_HOME", nullptr},
        {"KOSP_ENS", nullptr},
        {"KOSP_STANDALONE", nullptr},
        {"KOSP_CACHE", nullptr},
        {"KOSP_BURSTLIMIT", nullptr},
        {"KOSP_NETWORKADDRESS_RESOLUTION", nullptr},
        {"KOSP_USE_GLOBAL_SYNCHRONIZATION", nullptr},
        {"KOSP_USE_CYCLE_TRIGGER", nullptr},
        {"KOSP_LEGACY_MULTICAST", nullptr},
        {"KOSP_TRANSPORT", nullptr},
        {"KOSP_QUEUEDEPTH", nullptr},
        {"KOSP_CONNECTION_TABLE_MIN_CAPACITY", nullptr},
        {"KOSP_CYCLE_KEY", nullptr},
        {"KOSP_STATE_KEY", nullptr},
        {"KOSP_USE_LOOPBACK", "USE_LOOPBACK"},
        {"KOSP_FORCE_SHARED_MEMORY", "FORCE_SHARED_MEMORY"},
        {"KOSP_MCAST_ADDR", nullptr},
        {"KOSP_GCAST_ADDR", nullptr},
        {"KOSP_MCAST_MASK", nullptr},
        {"KOSP_GCAST_MASK", nullptr},
        {"KOSP_GLOBALS_BROADCAST_ONLY", nullptr},
        {"KOSP_RECV_BUFFER_SIZE", nullptr},
        {"KOSP_SEND_BUFFER_SIZE", nullptr},
        {"KOSP_DBG_PIPE", nullptr},
        {"KOSP_START_CYCLER", nullptr},
        {"KOSP_REMOTE_PIPE", nullptr},
        {"KOSP_STD_TIME_STR", nullptr},
        {"KOSP_DST_TIME_STR", nullptr},
        {"KOSP_CYCLE_THREAD_PRIORITY", nullptr},
        {"KOSP_HISTORY_ALLOC_FILESET", nullptr},
        {"KOSP_HISTORY_HOME", "HISTORY_HOME"},
        {"KOSP_HISTORY_FREE_BLOCKS", "HISTORY_FREE_BLOCKS"},
        {"KOSP_HISTORY_EXTRA_LOGGING", nullptr},
        {"KOSP_HISTORY_NOPOI", nullptr},
        {"KOSP_HISTORY_LATE_ADDITION_WINDOW", nullptr},
        {"KOSP_HISTORY_DEACTIVATE_ON_ERROR", nullptr},
        {"KOSP_HISTORY_AUTOREMOVE_UNSYNCHRONIZED", nullptr},
        {"KOSP_ALARM_COLLAPSE_WINDOW", nullptr},
        {"KOSP_ALARM_SURVEY_INTERVAL", nullptr},
        {"KOSP_DELAY_ALARM_SURVEY", nullptr},
        {"FEC_GCAST_ADDR", nullptr},
        {"FEC_PACKETMTU", nullptr},
        {"FEC_ADDRESS", nullptr},
        {"FEC_LOCATION", nullptr},
        {"FEC_HOME", nullptr},
        {"FEC_LOG", "FECLOG"},
        {"FEC_LOGDEPTH", "FECLOGDEPTH"},
        {"FEC_POLLRATE", "FECPOLLRATE"},
        {"FEC_WORKAREASIZE", "FECWORKAREASIZE"},
        {"FEC_REMOTE_MANAGEMENT", nullptr},
        {"FEC_DIE_INUSE", nullptr},
        {"FEC_DIE_SOCKETERROR", nullptr},
        {"FEC_FILES_ALLOW_SCAN", nullptr},
        {"FEC_LOG_COMMANDS", nullptr},
        {"FEC_DISPLAY_EXTRA_DIGITS", nullptr},
        {"FEC_LAZY_SCHEDULING", nullptr},
        {"FEC_MINIMUM_FREE_MAINBLOCKS", nullptr},
        {"FEC_MINIMUM_FREE_DISKBLOCKS", nullptr},
        {"FEC_MAXIMUM_NUM_CONTRACTS", nullptr},
    };
    // The value of an older name is shown under the newer one: with FEC_LOG unset and FECLOG set
    // to /tmp/log the line reads "FEC_LOG : /tmp/log". With both set, the older one is not looked
    // at.
    for (const auto& v : kVariables) ttyoutput("%s : %s\n", v[0], envOr(v[0], v[1]));
    return 0;
}

// Prints the counters of this process: requests and socket buffers first, then the server's part,
// the client's part and the cycle figures.
int outputServerStats()
{
    char since[32];
    ttyoutput("Running since %s", calendarText(gSystemStartupTime.load(), since));
    ttyoutput("Total TCP requests  : %u\n", TCPcount.load());
    ttyoutput("Total UDP requests  : %u\n", UDPcount.load());
    ttyoutput("Total KBD commands  : %u\n", static_cast<unsigned>(CMDcount.load()));
    ttyoutput("CLN sck RCV Buffers : %d\n", max_clnrcvbuf.load());
    ttyoutput("CLN sck SND Buffers : %d\n", max_clnsndbuf.load());
    ttyoutput("SRV sck RCV Buffers : %d\n", max_srvrcvbuf.load());
    ttyoutput("SRV sck SND Buffers : %d\n", max_srvsndbuf.load());
    ttyoutput("UDP sck SND Buffers : %d\n", max_udpsndbuf.load());
    kosp::hooks::serverStatsListing();
    // The client's figures are printed only once the link table has entries; a process that never
    // made a link leaves out these five lines.
    if (nConnectionTableEntries.load() > 0) {
        ttyoutput("Connection arrivals : %u\n", nArrivals.load());
        ttyoutput("Connection timeouts : %u\n", static_cast<unsigned>(nConnectionTimeouts.load()));
        ttyoutput("Incomplete transfers: %u\n", nPartialTransfers.load());
        ttyoutput("Client Work Area    : %u bytes\n", static_cast<unsigned>(clnWorkAreaSize.load()));
        ttyoutput("Client Cycle Idle   : %s\n", gClientCycleIdle.load() ? "TRUE" : "FALSE");
    }
    // Start at 0, so that the lines below print defined numbers even where the hook leaves a
    // figure untouched.
    int busy = 0, cycles = 0, most = 0, stale = 0;
    kosp::hooks::serverCycleFigures(&busy, &cycles, &most, &stale);
    ttyoutput("System Polling intvl: %d msec\n", gSystemCycleDeadband.load());
    ttyoutput("System Idle time    : %d msec\n", gSystemCycleIdleTime.load());
    ttyoutput("CPU usage           : %d percent\n", busy);
    ttyoutput("Average Cycles/sec  : %d Hz\n", cycles);
    ttyoutput("Max Cycles/sec      : %d Hz\n", most);
    ttyoutput("Contract Data Stale : %d counts\n", stale);
    ttyoutput("Delivery Stale      : %d counts\n", 0);
    return 0;
}

int dumpServerStats() { return outputServerStats(); }

// Builds the rows and enters them one after the other. To add a listing, add a row here with its
// name, its rank and a handler.
void registerProcessListings()
{
    using namespace kosp::console;
    using C = RowCondition;
    // The handlers capture nothing, so no row refers to a local of this function through its
    // handler. Only "deadbands" carries a condition other than None, and only "time" sets the last
    // flag.
    const GetRow rows[] = {
        {"version", get_rank::version, C::None, [](const GetRequest&) { dumpVersion(); }},
        {"build", get_rank::build, C::None, [](const GetRequest&) { dumpBuildInfo(); }},
        {"time", get_rank::time, C::None, [](const GetRequest&) { dumpServerTime(); }, true},
        {"users", get_rank::users, C::None, [](const GetRequest&) { kosp::hooks::usersListing(); }},
        {"usergroups", get_rank::usergroups, C::None, [](const GetRequest&) { kosp::hooks::userGroupsListing(); }},
        {"nets", get_rank::nets, C::None, [](const GetRequest&) { kosp::hooks::networksListing(); }},
        {"admins", get_rank::admins, C::None, [](const GetRequest&) {
             // A false result from the hook means there was nothing to list; the text gives the
             // user an answer in that case.
             if (!kosp::hooks::adminsListing()) ttyoutput("There are no registered administrators !\n");
         }},
        {"messages", get_rank::messages, C::None, [](const GetRequest&) { dumpMessageList(); }},
        {"settings", get_rank::settings, C::None, [](const GetRequest&) { dumpSettings(); }},
        {"env", get_rank::env, C::None, [](const GetRequest&) { dumpEnv(); }},
        {"stats", get_rank::stats, C::None, [](const GetRequest&) { dumpServerStats(); }},
        {"deadbands", get_rank::deadbands, C::Links, [](const GetRequest&) {
             if (!kosp::hooks::deadbandsListing()) ttyoutput("there are no registered deadband access properties!\n");
             // Runs in both cases, after the hook's own lines as well as after the text for an
             // empty list.
             ttyoutput("%s", "");
         }},
    };
    for (const GetRow& r : rows) registerGetRow(r);
}
