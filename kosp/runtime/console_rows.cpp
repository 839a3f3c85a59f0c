/*
 * Serves the set, get, dump and flush lines of the console by looking a keyword up in four tables
 * of rows. Rows come in through the register functions; the runtime's own are added once, when a
 * command or a query first needs the tables. Set and get offer the argument to the application's
 * user commands first and turn to the rows only when none serves it. Rows stay in rank order and
 * the first match wins: its handler is picked under rowsMutex and run after the lock is gone.
 */
#include "kosp/runtime/console_rows.h"

#include "kosp/runtime/alarm_settings.h"
#include "kosp/runtime/console.h"
#include "kosp/runtime/console_output.h"
#include "kosp/runtime/cycle.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/struct_registry.h"
#include "kosp/runtime/threads.h"
#include "kosp/runtime/timestamps.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

// Atomic, so that a store from the console and reads on other threads need no lock. "set debug"
// with a value below 1 resets this one and hstdbg to 0.
std::atomic<int> almdbg{0};
std::atomic<int> hstdbg{0};
std::atomic<int> CommandLevel{0};

namespace kosp::console {
namespace {

// Guards the four tables below. It is not recursive: a thread that holds it must not call a
// register function or rowAnswers, which lock it again.
std::mutex rowsMutex;
// Sorted by ascending rank; the lookups rely on it, since they stop at the first match. Keywords
// have to be lower case, because they are compared with a lowered argument.
std::vector<SetRow> setRows;
std::vector<GetRow> getRows;
std::vector<WordRow> dumpRows;
std::vector<WordRow> flushRows;

void registerRuntimeRows();

// Must run before rowsMutex is taken, as the first call registers rows and so locks it. The
// register functions in turn must not call this: a nested call_once on the same flag would
// deadlock.
void ensureRuntimeRows()
{
    static std::once_flag once;
    std::call_once(once, registerRuntimeRows);
}

// Adds a row or, when rank and keyword are both the same, overwrites the present one in place, so
// the last registration wins. The same keyword under another rank is a row of its own: for get,
// the later one takes over while the earlier one's condition does not hold.
template <typename Row>
void insertRow(std::vector<Row>& rows, const Row& row)
{
    std::lock_guard<std::mutex> lock(rowsMutex);
    for (Row& r : rows) {
        if (r.rank == row.rank && std::strcmp(r.keyword, row.keyword) == 0) {
            r = row;
            return;
        }
    }
    // upper_bound puts the row behind those of equal rank: with ranks 10, 20, 20, 30 a new 20 goes
    // to index 3, just before the 30.
    auto at = std::upper_bound(rows.begin(), rows.end(), row, [](const Row& a, const Row& b) { return a.rank < b.rank; });
    rows.insert(at, row);
}

// Called by the get lookups with rowsMutex held, so the two hooks must not register or look up
// rows.
bool conditionHolds(RowCondition c)
{
    switch (c) {
    case RowCondition::Modules: return hooks::serverHasModules() != 0;
    case RowCondition::Links: return hooks::clientHasLinks() != 0;
    case RowCondition::None: break;
    }
    return true;
}

// A null gives an empty string. The cast to unsigned char is needed because tolower is undefined
// for negative values other than EOF, and a plain char can be negative.
std::string lower(const char* s)
{
    std::string out = s != nullptr ? s : "";
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The name of a user command: the argument without leading blanks, cut at a
// newline, a blank or "(" (64 characters).
std::string commandName(const char* argument)
{
    while (*argument == ' ' || *argument == '\t') ++argument;
    std::string name(argument, strnlen(argument, 64));
    // A "[" is no separator here, so it stays in the name; ttygetval cuts it off itself.
    const size_t cut = name.find_first_of("\n \t(");
    if (cut != std::string::npos) name.resize(cut);
    return name;
}

// Up to four integers in parentheses after the name; returns how many.
int bracketIntegers(const char* argument, int args[4])
{
    // Cleared first, so that arguments the line leaves out reach the function as 0.
    args[0] = args[1] = args[2] = args[3] = 0;
    const char* open = std::strchr(argument, '(');
    // -1 tells a missing bracket from an empty pair, "()", which gives 0.
    if (open == nullptr) return -1;
    int n = 0;
    const char* p = open + 1;
    while (n < 4 && *p != 0 && *p != ')') {
        char* end = nullptr;
        const long v = std::strtol(p, &end, 10);
        // No number here: the place keeps its 0 and the text is skipped up to the next separator,
        // but it still counts. "f(1,,3)" gives 1, 0, 3 and returns 3; "f(x)" gives 0 and returns
        // 1.
        if (end == p) {
            while (*p != 0 && *p != ',' && *p != ')') ++p;
        } else {
            args[n] = static_cast<int>(v);
            p = end;
        }
        ++n;
        while (*p == ' ') ++p;
        if (*p == ',') ++p;
    }
    return n;
}

// served tells the caller whether to go on to the rows: it is false when there is no such command
// or it may not be written. The target is the first one present among ival, fval and fcn; with
// none of them the command still counts as served and does nothing.
int setUserCommand(const char* argument, const char* value, bool* served)
{
    UserCommand* u = getUsrCmd(commandName(argument).c_str());
    *served = u != nullptr && (u->access & kUserCmdWrite) != 0;
    if (!*served) return 0;
    if (u->ival != nullptr) {
        *u->ival = static_cast<int>(std::strtol(value, nullptr, 10));
        ttyoutput("%s set to %d", u->name, *u->ival);
    } else if (u->fval != nullptr) {
        *u->fval = static_cast<float>(std::strtod(value, nullptr));
        ttyoutput("%s is %g", u->name, static_cast<double>(*u->fval));
    } else if (u->fcn != nullptr) {
        int args[4];
        const int n = bracketIntegers(argument, args);
        // The value becomes the argument after those in brackets: "f(1,2)" with value 7 calls f(1,
        // 2, 7, 0). The check keeps the index inside the array, as n is -1 without brackets and 4
        // when all places are taken.
        if (n >= 0 && n < 4) args[n] = static_cast<int>(std::strtol(value, nullptr, 10));
        ttyoutput("result is %d", u->fcn(args[0], args[1], args[2], args[3]));
    }
    return 0;
}

// False, for an unknown name or one without read access, sends ttygetval on to the rows. A
// function entry is really called here, so a get can have whatever side effects that function has.
bool getUserCommand(const char* argument)
{
    UserCommand* u = getUsrCmd(commandName(argument).c_str());
    if (u == nullptr || (u->access & kUserCmdRead) == 0) return false;
    if (u->ival != nullptr) {
        ttyoutput("%s is %d", u->name, *u->ival);
    } else if (u->fval != nullptr) {
        ttyoutput("%s is %g", u->name, static_cast<double>(*u->fval));
    } else if (u->fcn != nullptr) {
        int args[4];
        bracketIntegers(argument, args);
        ttyoutput("result is %d", u->fcn(args[0], args[1], args[2], args[3]));
    }
    return true;
}

// --- the runtime's own rows ---

int logged(const char* argument, const char* value, int result)
{
    // Hands the result through, which lets a handler log and return in one statement after it has
    // made the setting.
    setInCommandLog(argument, value);
    return result;
}

// text is used as a format, so it must hold exactly one conversion for an int. A negative value is
// stored as 0.
int setIntSwitch(std::atomic<int>& sw, const char* value, const char* text)
{
    sw.store(rowNumber(value, true));
    ttyoutput(text, sw.load());
    return 0;
}

// Runs inside the call_once of ensureRuntimeRows. The handlers are lambdas without captures, as
// the lookups take them as plain function pointers; what they keep between calls has to live
// outside them or in a static, as in "logdbg".
void registerRuntimeRows()
{
    const SetRow sets[] = {
        {"burstlimit", set_rank::burstlimit, [](const char* a, const char* v) {
             SetBurstLimit(rowNumber(v, true));
             // Read back from the setting, so the line shows what is in force even where that is
             // not the number typed.
             ttyoutput("Burst Limit set to %d", GetBurstLimit());
             return logged(a, v, 0);
         }},
        {"cycledelay", set_rank::cycledelay, [](const char* a, const char* v) {
             SetCycleDelay(rowNumber(v, true));
             ttyoutput("Cycle Delay set to %d", GetCycleDelay());
             return logged(a, v, 0);
         }},
        {"microdelay", set_rank::microdelay, [](const char* a, const char* v) {
             SetCycleMicroDelay(rowNumber(v, true));
             ttyoutput("Cycle Micro Delay set to %d", GetCycleMicroDelay());
             return logged(a, v, 0);
         }},
        {"offset", set_rank::offset, [](const char* a, const char* v) {
             const double old = gDataTimeStampOffset.load();
             gDataTimeStampOffset.store(std::strtod(v, nullptr));
             ttyoutput("Data Timestamp offset set from %g to %g", old, gDataTimeStampOffset.load());
             return logged(a, v, 0);
         }},
        {"probe", set_rank::probe, [](const char*, const char* v) {
             const int n = rowNumber(v, true);
             // Only the step from 0 to a positive level starts the probe; going from 1 to 2 just
             // changes the level.
             if (ttimeprobe.load() == 0 && n > 0) SystemTimeProbe("probestart");
             ttimeprobe.store(n);
             return 0;
         }},
        {"debug", set_rank::debug, [](const char*, const char* v) {
             const int n = rowNumber(v, true);
             kospDebug.store(n);
             ttyoutput("Debug level %d", n);
             // Switching debug off clears the three special levels too. exchange stores 0 and
             // returns the old level in one step, so only those that were on get a line.
             if (n < 1) {
                 const int h = hstdbg.exchange(0), a = almdbg.exchange(0), e = errorDebug.exchange(0);
                 if (h > 0) ttyoutput("History Debug level %d", h);
                 if (a > 0) ttyoutput("Alarm Debug level %d", a);
                 if (e > 0) ttyoutput("Error Debug level %d", e);
             }
             return 0;
         }},
        {"errloglvl", set_rank::errloglvl, [](const char*, const char* v) {
             // The clamp keeps n a valid index into names: 7 becomes 2, "ERROR", and -3 becomes 0,
             // "INFO".
             const int n = std::clamp(rowNumber(v, false), 0, 2);
             gErrorLogLevel.store(n);
             static const char* const names[] = {"INFO", "WARN", "ERROR"};
             ttyoutput("Error log level %d [%s]", n, names[n]);
             return 0;
         }},
        {"logdbg", set_rank::logdbg, [](const char*, const char* v) {
             // Kept across calls, since this handler opens the stream and has to close it the next
             // time it runs.
             static FILE* file = nullptr;
             // Unset before fclose, so that a closed stream is not left as the debug file. This
             // happens for any value: switching on twice closes the file and opens it again, and
             // mode "w" then empties it.
             kosp::detail::setDebugFile(nullptr);
             if (file != nullptr) std::fclose(file);
             file = nullptr;
             if (rowNumber(v, false) < 1) {
                 ttyoutput("debug logging OFF");
                 return 0;
             }
             file = std::fopen("debug.log", "w");
             if (file == nullptr) {
                 ttyoutput("Couldn't open debug log file");
                 return 0;
             }
             kosp::detail::setDebugFile(file);
             ttyoutput("debug logging ON");
             return 0;
         }},
        {"errdbg", set_rank::errdbg, [](const char*, const char* v) { return setIntSwitch(errorDebug, v, "Error debug level %d"); }},
        {"almdbg", set_rank::almdbg, [](const char*, const char* v) { return setIntSwitch(almdbg, v, "Alarm Debug level %d"); }},
        {"almcollapse", set_rank::almcollapse, [](const char*, const char* v) {
             // The setter's result becomes the command's result, while the printed line shows the
             // window in force.
             const int rc = SetAlarmCollapseWindow(rowNumber(v, true));
             ttyoutput("Alarm Collapse window %d", GetAlarmCollapseWindow());
             return rc;
         }},
        {"almoscillation", set_rank::almoscillation, [](const char*, const char* v) {
             const int rc = SetAlarmOscillationWindow(rowNumber(v, true));
             ttyoutput("Alarm Oscillation window %d", GetAlarmOscillationWindow());
             return rc;
         }},
        {"hstdbg", set_rank::hstdbg, [](const char*, const char* v) { return setIntSwitch(hstdbg, v, "History Debug level %d"); }},
        {"splitlines", set_rank::splitlines, [](const char*, const char* v) {
             ttySplitLinesInLists.store(getBinaryValueFromString(v));
             ttyoutput("split lines in output lists set to %s", truth(ttySplitLinesInLists.load()));
             return 0;
         }},
        {"skipcanceled", set_rank::skipcanceled, [](const char*, const char* v) {
             ttySkipCanceledLinks.store(getBinaryValueFromString(v));
             ttyoutput("skip canceled links in output lists set to %s", truth(ttySkipCanceledLinks.load()));
             return 0;
         }},
        {"commandlevel", set_rank::commandlevel, [](const char*, const char* v) { return setIntSwitch(CommandLevel, v, "Command Level %d entered"); }},
        {"filter", set_rank::filter, [](const char*, const char* v) {
             while (*v == ' ' || *v == '\t') ++v;
             std::string text(v, strnlen(v, 64));
             const size_t nl = text.find('\n');
             if (nl != std::string::npos) text.resize(nl);
             // An empty value clears both filters. The branches below replace one and hand the
             // other back unchanged, because setDebugFilters takes the pair.
             if (text.empty()) {
                 kosp::detail::setDebugFilters("", "");
                 ttyoutput("all debug text filters cleared");
             } else if (text[0] == '-') {
                 std::string rest = text.substr(1);
                 // With nothing but blanks left, find_first_not_of gives npos and the erase
                 // empties the string; in the next line npos + 1 wraps to 0, which is harmless on
                 // an empty string. So "-" alone clears the negative filter and keeps the other.
                 rest.erase(0, rest.find_first_not_of(" \t"));
                 rest.erase(rest.find_last_not_of(" \t\r") + 1);
                 rest.resize(std::min<size_t>(rest.size(), 63));
                 kosp::detail::setDebugFilters(kosp::detail::debugIncludeFilter().c_str(), rest.c_str());
                 ttyoutput("debug negative text filter %s entered", rest.c_str());
             } else {
                 text.resize(std::min<size_t>(text.size(), 63));
                 kosp::detail::setDebugFilters(text.c_str(), kosp::detail::debugExcludeFilter().c_str());
                 ttyoutput("debug text filter %s entered", text.c_str());
             }
             return 0;
         }},
        {"serveridle", set_rank::serveridle, [](const char* a, const char* v) {
             hooks::setServerCycleIdle(getBinaryValueFromString(v));
             ttyoutput("Server Cycle Idle : %s", truth(hooks::serverCycleIdle()));
             return logged(a, v, 0);
         }},
        {"trace", set_rank::trace, [](const char*, const char* v) {
             setTraceLinkKey(v);
             char key[201];
             ttyoutput("current link trace: %s", getTraceLinkKey(key, sizeof key));
             return 0;
         }},
    };
    for (const SetRow& r : sets) registerSetRow(r);

    // These handlers ignore the request, as their settings have neither an index nor a name.
    // Condition None makes a row answer in any process; one that depends on modules or links names
    // that condition instead.
    const GetRow gets[] = {
        {"filter", get_rank::filter, RowCondition::None, [](const GetRequest&) {
             ttyoutput("debug text filter : %.64s", kosp::detail::debugIncludeFilter().c_str());
             ttyoutput("debug negative text filter : %.64s", kosp::detail::debugExcludeFilter().c_str());
         }},
        {"semaphores", get_rank::semaphores, RowCondition::None, [](const GetRequest&) { dumpSemaphores(); }},
        {"structures", get_rank::structures, RowCondition::None, [](const GetRequest&) { dumpRegisteredStrucures(); }},
        {"threads", get_rank::threads, RowCondition::None, [](const GetRequest&) { dumpThreadPriorities(); }},
        {"probe", get_rank::probe, RowCondition::None, [](const GetRequest&) { ttyoutput("probe %d", ttimeprobe.load()); }},
        {"debug", get_rank::debug, RowCondition::None, [](const GetRequest&) { ttyoutput("Debug level %d", kospDebug.load()); }},
        {"errdbg", get_rank::errdbg, RowCondition::None, [](const GetRequest&) { ttyoutput("Error debug level %d", errorDebug.load()); }},
        {"almdbg", get_rank::almdbg, RowCondition::None, [](const GetRequest&) { ttyoutput("Alarm debug level %d", almdbg.load()); }},
        {"almcollapse", get_rank::almcollapse, RowCondition::None, [](const GetRequest&) {
             ttyoutput("Alarm Collapse window %d", GetAlarmCollapseWindow());
         }},
        {"almoscillation", get_rank::almoscillation, RowCondition::None, [](const GetRequest&) {
             ttyoutput("Alarm Oscillation window %d", GetAlarmOscillationWindow());
         }},
        {"hstdbg", get_rank::hstdbg, RowCondition::None, [](const GetRequest&) { ttyoutput("History Debug level %d", hstdbg.load()); }},
        {"splitlines", get_rank::splitlines, RowCondition::None, [](const GetRequest&) {
             ttyoutput("split lines in output lists %s", truth(ttySplitLinesInLists.load()));
         }},
        {"skipcanceled", get_rank::skipcanceled, RowCondition::None, [](const GetRequest&) {
             ttyoutput("skip canceled links in output lists %s", truth(ttySkipCanceledLinks.load()));
         }},
        {"commandlevel", get_rank::commandlevel, RowCondition::None, [](const GetRequest&) {
             ttyoutput("Command Level %d entered", CommandLevel.load());
         }},
        {"burstlimit", get_rank::burstlimit, RowCondition::None, [](const GetRequest&) { ttyoutput("Burst Limit set at %d", GetBurstLimit()); }},
        {"cycledelay", get_rank::cycledelay, RowCondition::None, [](const GetRequest&) { ttyoutput("Cycle Delay set at %d", GetCycleDelay()); }},
        {"microdelay", get_rank::microdelay, RowCondition::None, [](const GetRequest&) {
             ttyoutput("Cycle Micro Delay set at %d", GetCycleMicroDelay());
         }},
        {"serveridle", get_rank::serveridle, RowCondition::None, [](const GetRequest&) {
             ttyoutput("Server Cycle Idle : %s", truth(hooks::serverCycleIdle()));
         }},
        {"offset", get_rank::offset, RowCondition::None, [](const GetRequest&) {
             ttyoutput("Current Data Timestamp Offset : %g", gDataTimeStampOffset.load());
         }},
        {"trace", get_rank::trace, RowCondition::None, [](const GetRequest&) {
             char key[201];
             ttyoutput("current link trace: %s", getTraceLinkKey(key, sizeof key));
         }},
        {"memory", get_rank::memory, RowCondition::None, [](const GetRequest&) {
             // 1048576 is 1024 * 1024, so 3145728 prints as 3.000 MB.
             ttyoutput("Current memory usage : %.3f MB", SystemGetMemory() / 1048576.0);
         }},
    };
    for (const GetRow& r : gets) registerGetRow(r);

    // Rank 0 will do: dump compares whole words, so the order cannot decide between different
    // keywords.
    registerDumpRow({"messages", 0, [](const char*, const char*) {
                         dumpMsgTableToFile();
                         return 0;
                     }});
    const WordRow flushes[] = {
        {"contracts", flush_rank::contracts, [](const char*, const char*) {
             ttyoutput("removing all contracts and clients from tables");
             hooks::flushContractTable();
             return 0;
         }},
        {"clients", flush_rank::clients, [](const char*, const char*) {
             ttyoutput("removing all contracts and clients from tables");
             hooks::flushContractTable();
             return 0;
         }},
    };
    for (const WordRow& r : flushes) registerFlushRow(r);
}

} // namespace

// Reads a leading decimal number; null or text without one gives 0. strtol saturates at the limits
// of long and the clamp then brings the number into the range of int, where a bare cast could cut
// bits off: 99999999999 gives 2147483647. With nonNegative, -5 gives 0.
int rowNumber(const char* value, bool nonNegative)
{
    if (value == nullptr) return 0;
    const long v = std::strtol(value, nullptr, 10);
    // The lower limit is written as a difference because 2147483648 does not fit a 32-bit long.
    const int n = static_cast<int>(std::clamp<long>(v, -2147483647L - 1, 2147483647L));
    return nonNegative && n < 0 ? 0 : n;
}

// A row without keyword or handler is dropped silently, so the lookups can compare and call
// without a check. The row is copied, but its keyword is only pointed to and has to outlive the
// table, as a string literal does.
void registerSetRow(const SetRow& row)
{
    if (row.keyword == nullptr || row.set == nullptr) return;
    insertRow(setRows, row);
}

void registerGetRow(const GetRow& row)
{
    if (row.keyword == nullptr || row.get == nullptr) return;
    insertRow(getRows, row);
}

// A dump keyword has to spell out the full word of the command: "message" does not reach
// "messages".
void registerDumpRow(const WordRow& row)
{
    if (row.keyword == nullptr || row.run == nullptr) return;
    insertRow(dumpRows, row);
}

// The keyword "/" is special: ttyflush takes it for arguments that begin with a slash, not for
// those that merely contain one.
void registerFlushRow(const WordRow& row)
{
    if (row.keyword == nullptr || row.run == nullptr) return;
    insertRow(flushRows, row);
}

// Tells whether the row this command would pick for keyword is keyword's own. With a row "filter"
// ranked before "myfilter", the answer for "myfilter" is false, because the search stops at the
// shorter word contained in it. User commands are not consulted, though set and get try them
// first. command has to be exactly "get", "set", "flush" or "dump"; anything else gives false.
bool rowAnswers(const char* command, const char* keyword)
{
    if (command == nullptr || keyword == nullptr) return false;
    ensureRuntimeRows();
    const std::string key = lower(keyword);
    const std::string which = command;
    std::lock_guard<std::mutex> lock(rowsMutex);
    if (which == "get") {
        for (const GetRow& r : getRows) {
            const bool match = r.wholeArgument ? key == r.keyword : key.find(r.keyword) != std::string::npos;
            // A row whose condition fails is passed over, as in ttygetval; the first match that
            // holds settles the answer, even when that is false.
            if (match && conditionHolds(r.condition)) return key == r.keyword;
        }
        return false;
    }
    auto first = [&key](const auto& rows) {
        for (const auto& r : rows)
            if (key.find(r.keyword) != std::string::npos) return key == r.keyword;
        return false;
    };
    if (which == "set") return first(setRows);
    if (which == "flush") return first(flushRows);
    if (which == "dump") {
        for (const WordRow& r : dumpRows)
            if (key == r.keyword) return true;
    }
    return false;
}

} // namespace kosp::console

using namespace kosp::console;

// -1 for a null or an unknown variable, else the result of the user command or the handler. A
// keyword may stand anywhere in the argument and in any case; if several match, the lowest rank
// wins.
int ttysetval(const char* argument, const char* value)
{
    if (argument == nullptr || value == nullptr) return -1;
    ensureRuntimeRows();
    // The value is read from its first character after the blanks that
    // follow "=": "set lockout = 1" switches the lockout on.
    while (*value == ' ' || *value == '\t') ++value;
    bool served = false;
    const int rc = setUserCommand(argument, value, &served);
    if (served) return rc;
    const std::string arg = lower(argument);
    int (*op)(const char*, const char*) = nullptr;
    {
        std::lock_guard<std::mutex> lock(rowsMutex);
        for (const SetRow& r : setRows) {
            if (arg.find(r.keyword) != std::string::npos) {
                // Only the pointer leaves the lock: a handler run inside it could not register
                // rows and would hold up other lookups.
                op = r.set;
                break;
            }
        }
    }
    if (op == nullptr) {
        ttyoutput("Variable %s unavailable", argument);
        return -1;
    }
    // The handler gets the argument as typed, not the lowered copy, so names in it keep their
    // case.
    return op(argument, value);
}

// Returns 0 once something has answered and -1 for a null or an unknown variable; a get handler
// has no result to pass on.
int ttygetval(const char* argument, const char* value)
{
    if (argument == nullptr) return -1;
    ensureRuntimeRows();
    std::string line(argument);
    const size_t nl = line.find('\n');
    if (nl != std::string::npos) line.resize(nl);
    // "get" alone does nothing.
    if (line.find_first_not_of(" \t\r") == std::string::npos) return 0;
    if (getUserCommand(line.c_str())) return 0;

    // The index or name in round or square brackets after the name.
    GetRequest request{line.c_str(), 0, ""};
    std::string name;
    const size_t open = line.find_first_of("([");
    if (open != std::string::npos) {
        size_t close = line.find_first_of(")]", open + 1);
        // Without a closing bracket the name runs to the end of the line. "abc('X 1')" yields the
        // name "X1" and index 0, as strtol finds no leading digit; "abc[3]" yields "3" and 3.
        if (close == std::string::npos) close = line.size();
        for (char c : line.substr(open + 1, close - open - 1)) {
            if (c != '"' && c != '\'' && c != ' ' && c != '\t') name += c;
        }
        request.index = static_cast<int>(std::strtol(name.c_str(), nullptr, 10));
    }
    // The value is a second source for the index and counts only when the brackets gave no
    // positive number. What is still negative becomes 0, so handlers see an index of 0 or more.
    if (request.index <= 0 && value != nullptr) request.index = rowNumber(value, false);
    if (request.index < 0) request.index = 0;
    request.name = name.c_str();

    // The keywords are looked for in the name, the first word before its
    // brackets: what is in them names a module or an index, never a row
    // ("get properties(DEBUGEQM)" lists properties).
    std::string word = lower(commandName(line.c_str()).c_str());
    // commandName leaves "[" in, so it is cut here: "abc[3]" becomes "abc". Without a bracket find
    // gives npos, the largest size_t, and min keeps the full length.
    word.resize(std::min(word.find('['), word.size()));
    void (*op)(const GetRequest&) = nullptr;
    {
        std::lock_guard<std::mutex> lock(rowsMutex);
        for (const GetRow& r : getRows) {
            const bool match = r.wholeArgument ? word == r.keyword : word.find(r.keyword) != std::string::npos;
            // match is tested first, so the hooks are asked only about a row that fits.
            if (match && conditionHolds(r.condition)) {
                op = r.get;
                break;
            }
        }
    }
    if (op == nullptr) {
        ttyoutput("Variable unavailable: %s", argument);
        return -1;
    }
    op(request);
    return 0;
}

// Looks at no more than 32 characters after the leading blanks, brackets included, so a longer
// name arrives cut; the handler also gets the argument itself, uncut.
int ttydump(const char* argument, const char*)
{
    if (argument == nullptr) return -1;
    ensureRuntimeRows();
    for (int i = 0; i < 32 && (*argument == ' ' || *argument == '\t'); ++i) ++argument;
    std::string text(argument, strnlen(argument, 32));
    if (const size_t nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
    std::string word = text, name;
    if (const size_t open = text.find_first_of("(["); open != std::string::npos) {
        word = text.substr(0, open);
        size_t close = text.find_first_of(")]", open + 1);
        if (close == std::string::npos) close = text.size();
        // Only double quotes are removed here, and blanks at the two ends below. Unlike in
        // ttygetval, blanks inside a name stay: abc( "A B" ) gives A B.
        for (char c : text.substr(open + 1, close - open - 1)) {
            if (c != '"') name += c;
        }
        name.erase(0, name.find_first_not_of(" \t"));
        name.erase(name.find_last_not_of(" \t") + 1);
    }
    word.erase(word.find_last_not_of(" \t\r") + 1);
    const std::string key = lower(word.c_str());
    int (*op)(const char*, const char*) = nullptr;
    {
        std::lock_guard<std::mutex> lock(rowsMutex);
        for (const WordRow& r : dumpRows) {
            if (key == r.keyword) {
                op = r.run;
                break;
            }
        }
    }
    // An unknown word is only noted through dbglog and the command still returns 0, where set and
    // get answer -1.
    if (op == nullptr) {
        dbglog("dump %.32s is unavailable", word.c_str());
        return 0;
    }
    const int rc = op(argument, name.c_str());
    // Only "histories" passes its handler's result on; for other words it is dropped.
    return key == "histories" ? rc : 0;
}

// Returns 20 for fewer than two characters, which includes "/" alone, 58 when an argument starting
// with "/" finds no row, and 0 for other unknown words.
int ttyflush(const char* argument, const char*)
{
    if (argument == nullptr) return -1;
    if (std::strlen(argument) < 2) return 20;
    ensureRuntimeRows();
    const std::string arg = lower(argument);
    int (*op)(const char*, const char*) = nullptr;
    {
        std::lock_guard<std::mutex> lock(rowsMutex);
        for (const WordRow& r : flushRows) {
            // The "/" row looks at the first character only; a search through the whole argument
            // would also catch "abc/def".
            const bool match = std::strcmp(r.keyword, "/") == 0 ? arg[0] == '/' : arg.find(r.keyword) != std::string::npos;
            if (match) {
                op = r.run;
                break;
            }
        }
    }
    if (op == nullptr) return arg[0] == '/' ? 58 : 0;
    // Flush has no value to hand on: the second parameter is null, and a handler must not read
    // through it.
    return op(argument, nullptr);
}
