#pragma once

#include <atomic>

#include "kosp/runtime/link_console.h"   // ttySplitLinesInLists, ttySkipCanceledLinks

// The keywords of the console commands "set" and "get". Each library
// registers the rows whose operation it owns; a row's rank fixes the order in
// which keywords are tested (a keyword matches anywhere in the argument, so
// "filterlinks" must be tested before "filter"), whatever the order of
// registration.

// Debug switches and listing layout of the runtime, changed by the console.
extern std::atomic<int> almdbg;
extern std::atomic<int> hstdbg;
extern std::atomic<int> CommandLevel;

int ttysetval(const char* argument, const char* value);
int ttygetval(const char* argument, const char* value);
int ttydump(const char* argument, const char* value);
int ttyflush(const char* argument, const char* value);

namespace kosp::console {

enum class RowCondition { None, Modules, Links };

// A "set" row: the operation gets the whole argument and the value text and
// returns the command's result (-1: the interpreter shows the syntax message).
struct SetRow {
    const char* keyword;
    int rank;
    int (*set)(const char* argument, const char* value);
};

// What a "get" listing is asked for: the argument (cut at a newline), the
// index in brackets (or after "=") and the name in brackets, unquoted.
struct GetRequest {
    const char* argument;
    int index;
    const char* name;
};

// A "get" row. With wholeArgument the argument must equal the keyword.
struct GetRow {
    const char* keyword;
    int rank;
    RowCondition condition;
    void (*get)(const GetRequest& request);
    bool wholeArgument = false;
};

// Adds a row, or replaces the row of the same keyword and rank (a library's
// registration may run more than once).
void registerSetRow(const SetRow& row);
void registerGetRow(const GetRow& row);

// A word of "dump" (compared in full, without regard to case; gets the name
// in brackets) or of "flush" (found anywhere in the argument; gets the
// argument). "flush /link" is the flush row of keyword "/", matched at the
// argument's start.
struct WordRow {
    const char* keyword;
    int rank;
    int (*run)(const char* argument, const char* name);
};
void registerDumpRow(const WordRow& row);
void registerFlushRow(const WordRow& row);

// Whether a line of the given command ("get", "set", "dump" or "flush") with
// this keyword would be served by the keyword's own row now (its condition
// holding): the help lists only what answers. The keyword of a "flush" row
// for a link name is "/".
bool rowAnswers(const char* command, const char* keyword);

// Shows a switch's state.
inline const char* truth(int v) { return v ? "TRUE" : "FALSE"; }
// A number as the set rows read it: leading digits after an optional sign, 0
// when there are none; with nonNegative a negative number gives 0.
int rowNumber(const char* value, bool nonNegative);

// Ranks of the rows: their order in the tables of "set" and "get".
namespace set_rank {
enum : int {
    burstlimit = 10, cycledelay = 20, microdelay = 30, offset = 40, probe = 50, debug = 60, errloglvl = 70,
    logdbg = 80, errdbg = 90, almdbg = 100, almcollapse = 110, almoscillation = 120, hstdbg = 130, lockout = 140,
    splitlines = 150, skipcanceled = 160, suspendcallbacks = 170, commandlevel = 180, badpackets = 190,
    filter = 200, serveridle = 210, clientidle = 220, cycletrigger = 230, timesync = 240, trace = 250,
};
}
namespace flush_rank {
enum : int { link = 10, contracts = 20, clients = 30, alarms = 40, filterlinks = 50, cache = 60 };
}
namespace get_rank {
enum : int {
    filterlinks = 10, filter = 20, version = 30, build = 40, semaphores = 50, structures = 60, mcastmask = 70,
    threads = 80, probe = 90, debug = 100, errdbg = 110, almdbg = 120, almcollapse = 130, almoscillation = 140,
    hstdbg = 150, lockout = 160, splitlines = 170, skipcanceled = 180, suspendcallbacks = 190, time = 200,
    users = 210, usergroups = 220, nets = 230, admins = 240, globals = 250, badpackets = 260, commandlevel = 270,
    messages = 280, clients = 290, client = 300, contracts = 310, contract = 320, followers = 330, address = 340,
    modules = 350, properties = 360, devices = 370, devicegroups = 380, histories = 390, alarmwatch = 400,
    alarmsettings = 410, connections = 420, connection = 430, groups = 440, redirections = 450, wildcards = 460,
    deadbands = 470, relinks = 480, coercions = 485, settings = 490, sockets = 500, buckets = 510, env = 520,
    burstlimit = 530, cycledelay = 540, microdelay = 550, serveridle = 560, clientidle = 570, cycletrigger = 580,
    timesync = 590, offset = 600, trace = 610, stats = 620, memory = 630,
};
}

} // namespace kosp::console
