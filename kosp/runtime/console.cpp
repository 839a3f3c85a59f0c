/*
 * Runs the process's text console: it reads command lines, dispatches them to built-in handlers or
 * registered user functions, and closes the process down on request. InterpretCommand matches a
 * line against CommandList first and tries the user functions only when nothing matches. Break
 * signals end in the same ttyquit as the quit command; their handlers only pass a byte through a
 * pipe to a thread that does the work. User entries are guarded by userMutex, the recalled line by
 * its own mutex, and the quitting flag lets a single shutdown proceed.
 */
#include "kosp/runtime/console.h"
#include "kosp/runtime/link_console.h"

#include "kosp/runtime/console_output.h"
#include "kosp/runtime/console_rows.h"
#include "kosp/runtime/cycle.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/threads.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>
#include <iterator>

// These counts follow the two lists and are atomic, so they can be read without userMutex.
std::atomic<int> gUsrCmdLstSiz{0};
std::atomic<int> gUsrFcnLstSiz{0};

namespace {

std::mutex userMutex;
UserCommand* gUsrCmdLst = nullptr;
UserFunction* gUsrFcnLst = nullptr;


// The caller must hold userMutex. Names match with case on their first 32 characters, the same
// length that registration stores.
template <typename Entry>
Entry* findEntry(Entry* list, const char* name)
{
    for (Entry* e = list; e != nullptr; e = e->next) {
        if (std::strncmp(e->name, name, 32) == 0) return e;
    }
    return nullptr;
}

} // namespace

int RegisterUserCommand(const char* name, UserCommandFn fcn, int* ival, float* fval, int access)
{
    if (name == nullptr) return 20;
    std::lock_guard<std::mutex> lock(userMutex);
    // The check and the insertion share one lock, so a name cannot be entered twice by concurrent
    // callers.
    if (findEntry(gUsrCmdLst, name) != nullptr) return 135;
    auto* u = new (std::nothrow) UserCommand{};
    if (u == nullptr) return 60;
    std::snprintf(u->name, sizeof u->name, "%.32s", name);
    u->fcn = fcn;
    // Only the pointers are kept, so the variables must outlive the use of this entry.
    u->ival = ival;
    u->fval = fval;
    // Anything below 2, including 0 and negative values, is stored as 1.
    u->access = access < 2 ? 1 : access;
    u->next = gUsrCmdLst;
    gUsrCmdLst = u;
    gUsrCmdLstSiz.fetch_add(1);
    return 0;
}

int RegisterUserFunction(const char* name, UserFunctionFn fcn)
{
    if (name == nullptr) return 20;
    std::lock_guard<std::mutex> lock(userMutex);
    if (findEntry(gUsrFcnLst, name) != nullptr) return 135;
    auto* u = new (std::nothrow) UserFunction{};
    if (u == nullptr) return 60;
    std::snprintf(u->name, sizeof u->name, "%.32s", name);
    u->fcn = fcn;
    u->next = gUsrFcnLst;
    gUsrFcnLst = u;
    gUsrFcnLstSiz.fetch_add(1);
    return 0;
}

// The lock ends with the lookup, but the returned entry stays in place until freeUserCommands
// deletes it; no caller may still be using it then.
UserCommand* getUsrCmd(const char* name)
{
    if (name == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(userMutex);
    return findEntry(gUsrCmdLst, name);
}

UserFunction* getUsrFcn(const char* name)
{
    if (name == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(userMutex);
    return findEntry(gUsrFcnLst, name);
}

void freeUserCommands()
{
    // Each exchange moves the head to the next entry before the old head is deleted, so the lists
    // stay well formed throughout.
    std::lock_guard<std::mutex> lock(userMutex);
    while (gUsrCmdLst != nullptr) delete std::exchange(gUsrCmdLst, gUsrCmdLst->next);
    while (gUsrFcnLst != nullptr) delete std::exchange(gUsrFcnLst, gUsrFcnLst->next);
    gUsrCmdLstSiz.store(0);
    gUsrFcnLstSiz.store(0);
}

// A leading digit hands the text to atoi, so "5" gives 5 and not 1. Other texts give 1 when they
// contain true, yes or on in any case, and 0 otherwise, as does null.
int getBinaryValueFromString(const char* text)
{
    if (text == nullptr) return 0;
    if (std::isdigit(static_cast<unsigned char>(text[0]))) return std::atoi(text);
    std::string s = text;
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s.find("true") != std::string::npos || s.find("yes") != std::string::npos ||
                   s.find("on") != std::string::npos
               ? 1
               : 0;
}

void setInCommandLog(const char* name, const char* value)
{
    srvlog("commands.log", "LOCAL_COMMAND", "set %s = %s", name != nullptr ? name : "", value != nullptr ? value : "");
}

void setTraceLinkKey(const char* name)
{
    std::string text = name != nullptr ? name : "";
    // For a text of blanks the search yields npos and everything is erased, which the next step
    // handles by erasing from 0.
    text.erase(0, text.find_first_not_of(" \t\r\n"));
    const size_t last = text.find_last_not_of(" \t\r\n");
    text.erase(last == std::string::npos ? 0 : last + 1);
    std::string key;
    if (text.find('[') != std::string::npos) {
        key = text;
    } else if (const size_t slash = text.rfind('/'); slash != std::string::npos) {
        // The last slash separates the bracketed part, which is cut to 64 characters:
        // "/CTX/SRV/DEV" becomes "/CTX/SRV[DEV]". A text that already has a bracket is taken as it
        // is.
        key = text.substr(0, slash) + "[" + text.substr(slash + 1, 64) + "]";
    }
    // A name with neither bracket nor slash leaves the key empty, and the empty key is stored too.
    storeTraceKey(key.c_str());
}

// Fills the buffer with a copy of the key, cut to size, and returns it; an unusable buffer yields
// an empty literal, so the result can be printed either way.
const char* getTraceLinkKey(char* buffer, int size)
{
    if (buffer == nullptr || size < 1) return "";
    char key[201];
    copyTraceKey(key);
    std::snprintf(buffer, static_cast<size_t>(size), "%s", key);
    return buffer;
}

// --- command lines and the interpreter ---

std::atomic<int> CMDcount{0};
// The descriptor that the latest command came from, or -1 when it came from standard input or none
// has been read.
std::atomic<int> ipcfd{-1};

namespace {

std::mutex lastCommandMutex;
// The line that "!" recalls, guarded by lastCommandMutex and cut to 255 characters.
char lastCommand[256] = "";
std::atomic<int> freeSrvMemoryOnQuit{0};

// The handler receives the text after the command name and the text after the first "=", the
// latter null when the line has no "=". A nonzero result makes InterpretCommand print the syntax
// hint.
struct Command {
    char name[16];
    int (*handler)(const char*, const char*);
};
const Command CommandList[] = {
    {"quit", ttyquit}, {"exit", ttyquit},   {"help", ttyhelp},   {"set", ttysetval},
    {"get", ttygetval}, {"dump", ttydump}, {"which", ttywhich}, {"flush", ttyflush},
};
constexpr int NumCommands = sizeof CommandList / sizeof CommandList[0];

const char* const kSyntax = "\n>Syntax: set name = value or get name";

// Splits "sum(1,2)" into the name sum and the arguments "1" and "2", calls the function and prints
// its result. An unknown name returns 0 without output, so a mistyped command gives no syntax
// hint.
int callUserFunction(const std::string& line)
{
    std::string name = line.substr(0, line.find('('));
    if (const size_t nl = name.find('\n'); nl != std::string::npos) name.resize(nl);
    name.erase(name.find_last_not_of(" \t\r") + 1);
    UserFunction* f = getUsrFcn(name.c_str());
    if (f == nullptr || f->fcn == nullptr) return 0;
    std::vector<std::string> args;
    if (const size_t open = line.find('('); open != std::string::npos) {
        size_t close = line.find(')', open + 1);
        // Without a closing parenthesis the rest of the line counts as arguments.
        if (close == std::string::npos) close = line.size();
        const std::string inner = line.substr(open + 1, std::min<size_t>(close - open - 1, 62));
        size_t start = 0;
        // At most 10 arguments are taken from at most 62 characters. Empty parentheses give none,
        // while "a," gives "a" and an empty one.
        while (!inner.empty() && args.size() < 10) {
            const size_t comma = inner.find(',', start);
            args.push_back(inner.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which must not grow after this. The function may
    // modify the texts but must not keep them, since they end with this call.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ttyoutput("result is %d", f->fcn(static_cast<int>(args.size()), argv.data()));
    return 0;
}

} // namespace

int GetCommandEx(int fd, char* buffer, int size)
{
    if (buffer == nullptr || size < 2) return 0;
    // One byte is held back for the terminator, which read does not supply.
    const ssize_t n = ::read(fd, buffer, static_cast<size_t>(size - 1));
    if (n <= 0) {
        // End of input or an error on standard input marks the process as no longer having a
        // foreground terminal.
        if (fd == 0) foregroundTTY.store(0);
        return static_cast<int>(n);
    }
    buffer[n] = 0;
    {
        std::lock_guard<std::mutex> lock(lastCommandMutex);
        // The recall replaces the buffer but is not itself stored, so a second "!" repeats the
        // same command.
        if (std::strcmp(buffer, "!") == 0) {
            std::snprintf(buffer, static_cast<size_t>(size), "%s", lastCommand);
        } else {
            std::snprintf(lastCommand, sizeof lastCommand, "%s", buffer);
        }
    }
    // A command from another descriptor is echoed and flushed, so that it shows on this process's
    // own output at once.
    if (fd != 0) {
        std::fputs(buffer, stdout);
        std::fflush(stdout);
        ipcfd.store(fd);
    } else {
        ipcfd.store(-1);
    }
    CMDcount.fetch_add(1);
    return static_cast<int>(n);
}

// Returns 0 with an empty text when the peer has closed, and -1 for an error or an unusable
// buffer. Unlike GetCommandEx it neither echoes nor records the line for recall.
int GetCommandFromStream(int socket, char* buffer, int size)
{
    if (buffer == nullptr || size < 2) return -1;
    const ssize_t n = ::recv(socket, buffer, static_cast<size_t>(size - 1), 0);
    if (n < 0) return -1;
    buffer[n] = 0;
    if (n > 0) CMDcount.fetch_add(1);
    return static_cast<int>(n);
}

// For "set debug = 2" the handler of set receives "debug " and " 2": the blanks around the "=",
// and a trailing newline if there is one, are left for the handler to deal with.
int InterpretCommand(const char* line)
{
    if (line == nullptr) return 0;
    while (*line == ' ' || *line == '\t') ++line;
    int rc = 0;
    // A shorter line, such as a lone newline, runs nothing and returns 0.
    if (std::strlen(line) >= 2) {
        std::string text(line, strnlen(line, 255));
        const Command* cmd = nullptr;
        for (int i = 0; i < NumCommands; ++i) {
            const Command& c = CommandList[i];
            const size_t n = std::strlen(c.name);
            // The character after the name must not be a letter, so "getter" does not run get.
            // When the text ends right after the name, the terminator is what gets tested.
            if (text.compare(0, n, c.name) == 0 && !std::isalpha(static_cast<unsigned char>(text.c_str()[n]))) {
                cmd = &c;
                break;
            }
        }
        if (cmd != nullptr) {
            const size_t n = std::strlen(cmd->name);
            std::string value;
            bool hasValue = false, syntax = false;
            if (const size_t eq = text.find('='); eq != std::string::npos) {
                value = text.substr(eq + 1);
                text.resize(eq);
                hasValue = true;
                // With an "=" the command needs a space right after its name: "set=3" and a tab
                // after set are both refused before the handler is called.
                syntax = text.size() <= n || text[n] != ' ';
            }
            if (!syntax) {
                size_t at = n;
                while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
                rc = cmd->handler(text.c_str() + at, hasValue ? value.c_str() : nullptr);
            }
            if (syntax) rc = -1;
            if (rc != 0) ttyoutput("%s", kSyntax);
        } else {
            rc = callUserFunction(text);
        }
    }
    ttyoutput("%s", "");
    return rc;
}

int SystemInterpretConsoleCommand(const char* line) { return InterpretCommand(line); }

void SetFreeServerMemoryOnQuit(int flag) { freeSrvMemoryOnQuit.store(flag); }

namespace {
// Set by the first ttyquit and never cleared, so later quits and signals return at once.
std::atomic<bool> quitting{false};

// With stopServer the server stops as a stop from the network stops it:
// the cycle ends, the servers close and every module is freed, before the
// memory is. Without, only the servers close.
[[noreturn]] void quitProcess(bool stopServer)
{
    dumpMsgTableToFile();
    if (stopServer) {
        _SystemStop(0);
        // The wait must end before the code below frees modules and memory that a running cycle
        // could still use.
        SystemWaitCycleTimer();
    } else {
        kosp::hooks::closeServers();
    }
    if (kosp::hooks::clientHasWork()) kosp::hooks::closeClients(1);
    kosp::hooks::exitEQPModules();
    if (freeSrvMemoryOnQuit.load()) kosp::hooks::freeServerMemory();
    // The hook is loaded once into a local, so the pointer tested is the one called; it runs after
    // modules and, if chosen, server memory are gone.
    if (SystemHookFunction cleanup = postSysCycFcn.load(); cleanup != nullptr) cleanup();
    feclogEx(kLogInfo, "stopped");
    std::exit(0);
}
} // namespace

int ttyquit(const char*, const char*)
{
    // The exchange tests and sets in one step, so of two simultaneous callers only one goes on.
    if (quitting.exchange(true)) return 0;
    // A server's console is served inside its pass, which the stop waits
    // for: the quit runs beside it, and the pass goes on.
    if (gIsRunningAsServer.load()) {
        try {
            std::thread(quitProcess, true).detach();
            return 0;
        } catch (const std::system_error&) {
            // No thread: quit here, the modules left to the process's end.
        }
    }
    // Does not return: outside a server the process ends on the calling thread.
    quitProcess(false);
}

int ttywhich(const char* argument, const char*)
{
    if (argument == nullptr) return -1;
    for (int i = 0; i < 127 && (*argument == ' ' || *argument == '\t'); ++i) ++argument;
    std::string target(argument, strnlen(argument, 127));
    if (const size_t nl = target.find('\n'); nl != std::string::npos) target.resize(nl);
    target.erase(target.find_last_not_of(" \t\r") + 1);
    // The code for an empty target; a successful lookup replaces it with 0.
    int cc = 20;
    if (!target.empty()) {
        // A leading slash needs a second one: "/CTX" is refused here, "/CTX/SRV" is passed on.
        if (target[0] == '/' && target.find('/', 1) == std::string::npos) {
            cc = 20;
        } else {
            cc = kosp::hooks::consoleWhich(target.c_str());
        }
    }
    // Lookup failures are reported here and 0 is returned, so that the interpreter does not add
    // its syntax hint.
    if (cc != 0) dbglog("input : %.32s", cc2str(cc));
    return 0;
}

namespace {

// Whether a line of the help answers now: "get", "set", "dump" and "flush"
// lines only while their keyword's own row serves them.
bool answers(const char* line)
{
    const std::string text = line;
    const size_t blank = text.find(' ');
    if (blank == std::string::npos) return true;
    const std::string command = text.substr(0, blank);
    if (command != "get" && command != "set" && command != "dump" && command != "flush") return true;
    std::string keyword = text.substr(blank + 1);
    // Cuts the keyword at its first blank, parenthesis or equals sign: "contract(#)" becomes
    // "contract" and "debug = 0,1" becomes "debug". The min turns npos into the full length.
    keyword.resize(std::min(keyword.find_first_of(" (="), keyword.size()));
    // The help shows a placeholder where a real address would start with a slash, so the row is
    // looked up under "/".
    if (command == "flush" && keyword == "<address>") keyword = "/";
    return kosp::console::rowAnswers(command.c_str(), keyword.c_str());
}

} // namespace

int ttyhelp(const char*, const char*)
{
    struct Line {
        const char* command;
        const char* description;
        // Offered in every server with modules, also while its row waits
        // for links to answer.
        bool always = false;
    };
    // Prints a line if it is marked always or if answers() accepts it, so the tables below may
    // name commands that are not served at the moment.
    auto show = [](const Line* lines, size_t n) {
        for (size_t i = 0; i < n; ++i)
            if (lines[i].always || answers(lines[i].command))
                ttyoutput("\t%-23s- %s", lines[i].command, lines[i].description);
    };
    ttyoutput("Currently available commands:");
    // "kill" has no command behind it and is not offered.
    static const Line first[] = {
        {"quit", "terminates process (foreground) or service viewer (background)"},
    };
    show(first, std::size(first));
    if (kosp::hooks::serverHasModules()) {
        static const Line server[] = {
            {"get address", "display server address information"},
            {"get modules", "list registered equipment modules"},
            {"get properties(<eqm>)", "list properties of an equipment module"},
            {"get devices(<eqm>)", "list devices of an equipment module"},
            {"get devicegroups(<eqm>)", "list device groups of an equipment module"},
            {"get histories(<eqm>)", "list local histories of an equipment module"},
            {"get alarmwatch(<eqm>)", "list alarm watches of an equipment module"},
            {"get alarmsettings", "list alarm settings"},
            {"get almoscillation", "display alarm oscillation window"},
            {"set almoscillation", "set alarm oscillation window"},
            {"get almcollapse", "display alarm collapse window"},
            {"set almcollapse", "set alarm collapse window"},
            {"get clients", "list clients"},
            {"get followers(<eqm>)", "list followers of an equipment module"},
            {"get contracts", "list contracts"},
            {"get contract(#)", "display contract statistics"},
            {"flush contracts", "remove all contracts and clients"},
            {"flush clients", "remove all contracts and clients"},
            {"flush filterlinks", "remove all filter links"},
            {"flush alarms", "remove all alarms"},
            {"flush <address>", "re-acquire the address of a link"},
            {"get serveridle", "display server cycle idle state"},
            {"dump histories(<eqm>)", "write local history manifest"},
            {"dump alarminfo", "write alarm manifest"},
            {"get deadbands", "list property deadbands", true},
            {"set cycletrigger", "use the cycle trigger"},
            {"get cycletrigger", "display cycle trigger state"},
            {"set timesync", "use time synchronization"},
            {"get timesync", "display time synchronization state"},
            {"set serveridle = TRUE/FALSE", "idles the server cycle"},
        };
        show(server, std::size(server));
    }
    // Needs both client work and a row that answers, while the link commands below need links.
    if (kosp::hooks::clientHasWork() && answers("get globals"))
        ttyoutput("\t%-23s- %s", "get globals", "list network globals");
    if (kosp::hooks::clientHasLinks()) {
        static const Line links[] = {
            {"get connections", "list links"},          {"get connection(#)", "display link statistics"},
            {"get redirections", "list redirections"}, {"get relinks", "list relinks"},
            {"get wildcards", "list wildcard links"},  {"flush cache", "flush the address cache"},
        };
        show(links, std::size(links));
    }
    // Offered without regard to modules or links, yet still filtered by answers(), because no line
    // here sets its always member.
    static const Line always[] = {
        {"get messages", "list message table"},
        {"get BurstLimit", "display burst limit"},
        {"set BurstLimit", "set burst limit"},
        {"get CycleDelay", "display cycle delay"},
        {"set CycleDelay", "set cycle delay"},
        {"get MicroDelay", "display cycle micro delay"},
        {"set MicroDelay", "set cycle micro delay"},
        {"get mcastmask", "display multicast address list"},
        {"get time", "display server time"},
        {"get offset", "display data timestamp offset"},
        {"set offset", "set data timestamp offset"},
        {"get version", "display version"},
        {"get build", "display build information"},
        {"get users", "list registered users"},
        {"get nets", "list registered networks"},
        {"get admins", "list registered administrators"},
        {"get stats", "display server statistics"},
        {"get settings", "display settings"},
        {"get memory", "display memory usage"},
        {"get env", "display environment"},
        {"get semaphores", "list semaphores"},
        {"get sockets", "display socket settings"},
        {"set badpackets", "set bad packet counts"},
        {"get badpackets", "display bad packet counts"},
        {"get structures", "list registered structures"},
        {"get threads", "list thread priorities"},
        {"get filter", "display debug text filters"},
        {"set filter", "set debug text filter (-text: negative filter)"},
        {"get filterlinks", "list filter links"},
        {"get splitlines", "display split lines in output lists"},
        {"set splitlines", "split lines in output lists"},
        {"get skipcanceled", "display skip canceled links in output lists"},
        {"set skipcanceled", "skip canceled links in output lists"},
        {"get suspendcallbacks", "display suspend callbacks"},
        {"set suspendcallbacks", "suspend callbacks"},
        {"set debug = 0,1,2,3,4", "sets debug level (0 = no debug printing)"},
        {"set errdbg = 0,1", "sets error debugging"},
        {"set logdbg = 0,1", "writes debug output to debug.log"},
        {"set almdbg = 0,1", "sets alarm debugging"},
        {"set hstdbg = 0,1", "sets history debugging"},
        {"set errloglvl = 0,1,2", "set threshold for error.log output:INFO,WARN(default),ERROR"},
        {"set lockout = TRUE/FALSE", "ignore all responses"},
        {"set clientidle = TRUE/FALSE", "idles the client cycle"},
        {"set probe = N", "turns on a time probe for N cycles"},
        {"which <addr>", "display address information of target (e.g. 'which ENS')"},
        {"set trace", "trace the traffic of a link"},
        {"help", "this list"},
    };
    show(always, std::size(always));
    ttyoutput("\n>Extra commands:");
    // Held to the end of the function while both lists are walked. The mutex is not recursive, so
    // nothing called from here may register or look up user entries.
    std::lock_guard<std::mutex> lock(userMutex);
    for (UserCommand* u = gUsrCmdLst; u != nullptr; u = u->next) {
        // An entry with neither access bit is listed as "set".
        std::string d = (u->access & kUserCmdRead) ? ((u->access & kUserCmdWrite) ? "get  or set " : "get ") : "set ";
        // The first pointer that is set decides the text: an entry with both an integer and a
        // function is listed as an integer value.
        d += u->ival != nullptr ? "integer value" : u->fval != nullptr ? "float value" : u->fcn != nullptr ? "function value" : "";
        ttyoutput("\t%.32s\t - %s", u->name, d.c_str());
    }
    for (UserFunction* f = gUsrFcnLst; f != nullptr; f = f->next) ttyoutput("\t%.32s()", f->name);
    return 0;
}

namespace {

// A handler does no more than write the signal's number into this pipe; the
// signal thread does the work, outside the interrupted thread's locks.
int signalPipe[2] = {-1, -1};
// Becomes true once the pipe and the thread exist and stays true; handlers test it before they
// write to the pipe.
std::atomic<bool> signalThreadRunning{false};
std::atomic<bool> hangupLogged{false};
std::atomic<bool> stdoutBroken{false};

// Takes one byte per signal, in order. An interrupted read is repeated; end of file or another
// error ends the thread.
void serveSignals()
{
    SetThreadName("SigTask");
    for (;;) {
        unsigned char signal = 0;
        const ssize_t n = ::read(signalPipe[0], &signal, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        if (signal == SIGHUP) {
            // The terminal the process was started from has gone: the
            // server keeps serving.
            if (!hangupLogged.exchange(true)) feclog("hang-up signal received: continuing without terminal");
            continue;
        }
        ttyoutput("received break signal: closing down");
        feclog("received break signal: closing down");
        // May return, when a quit is already under way or a server stops on another thread; the
        // loop then goes on reading.
        ttyquit(nullptr, nullptr);
    }
}

bool startSignalThread()
{
    // The start is tried once per process. Later callers get the first outcome, so a failure is
    // not retried.
    static std::once_flag once;
    std::call_once(once, [] {
        if (::pipe2(signalPipe, O_CLOEXEC) != 0) return;
        // A handler never waits: a full pipe already holds work enough.
        ::fcntl(signalPipe[1], F_SETFL, ::fcntl(signalPipe[1], F_GETFL) | O_NONBLOCK);
        try {
            std::thread(serveSignals).detach();
            signalThreadRunning.store(true);
        } catch (const std::system_error&) {
            ::close(signalPipe[0]);
            ::close(signalPipe[1]);
            // Reset after closing, so the numbers cannot later refer to descriptors opened for
            // something else.
            signalPipe[0] = signalPipe[1] = -1;
        }
    });
    return signalThreadRunning.load();
}

void forwardSignal(int signal)
{
    // The handler can interrupt code between a failed call and its look at errno, so the value is
    // restored at the end.
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signal);
    if (::write(signalPipe[1], &byte, 1) < 0) {
        // Full: the thread has signals enough to act on.
    }
    errno = saved;
}

int catchSignal(int signal, void (*handler)(int))
{
    struct sigaction action{};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // Lets interrupted calls that can be restarted, such as a blocking read, go on instead of
    // failing with EINTR.
    action.sa_flags = SA_RESTART;
    return ::sigaction(signal, &action, nullptr);
}

// True only when the system's default action is in force. An ignored signal, a handler or a failed
// query all give false, and the callers then leave the signal alone.
bool atDefault(int signal)
{
    struct sigaction current{};
    // The flag is tested as well because a handler installed with SA_SIGINFO is held in another
    // member than sa_handler.
    return ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
           (current.sa_flags & SA_SIGINFO) == 0;
}

} // namespace

void sig_pipe(int)
{
    const int saved = errno;
    // When standard output is the broken pipe, the next signal passes
    // silently instead of raising another one forever.
    static const char text[] = "attachfec session terminated\n";
    if (!stdoutBroken.load() && ::write(STDOUT_FILENO, text, sizeof text - 1) < 0 && errno == EPIPE)
        stdoutBroken.store(true);
    // Installs itself again on each signal; a failure is reported with a plain write, since stdio
    // must not be used in a handler.
    if (catchSignal(SIGPIPE, sig_pipe) != 0 && !stdoutBroken.load()) {
        static const char error[] = "signal error\n";
        if (::write(STDOUT_FILENO, error, sizeof error - 1) < 0) stdoutBroken.store(true);
    }
    errno = saved;
}

void sig_break(int signal)
{
    // Called from a handler, the thread closes down; called directly, the
    // caller does.
    if (signalThreadRunning.load()) {
        forwardSignal(signal);
        return;
    }
    // Reached only without the signal thread; the shutdown then runs in the caller's own context.
    ttyoutput("received break signal: closing down");
    feclog("received break signal: closing down");
    ttyquit(nullptr, nullptr);
}

// Without the signal thread it does nothing, which still keeps the process from being ended by the
// hang-up.
void sig_hangup(int signal)
{
    if (signalThreadRunning.load()) forwardSignal(signal);
}

int catchBreakSignals()
{
    feclog("catch interrupt and terminate signals");
    // The thread must run before the handlers are installed, as sig_break would otherwise do the
    // whole shutdown inside the handler.
    if (!startSignalThread()) {
        feclog("cannot catch SIGINT");
        feclog("cannot catch SIGTERM");
        return -1;
    }
    // Each signal is tried on its own, so a failure with SIGINT still leaves SIGTERM caught,
    // though the result is -1.
    int rc = 0;
    if (catchSignal(SIGINT, sig_break) != 0) {
        feclog("cannot catch SIGINT");
        rc = -1;
    }
    if (catchSignal(SIGTERM, sig_break) != 0) {
        feclog("cannot catch SIGTERM");
        rc = -1;
    }
    return rc;
}

int catchHangupSignal()
{
    // An application's own handling of the signal stays.
    if (!atDefault(SIGHUP)) return 0;
    if (!startSignalThread()) return -1;
    return catchSignal(SIGHUP, sig_hangup) == 0 ? 0 : -1;
}

// Needs no signal thread, because sig_pipe does its few writes itself. Handling set up elsewhere
// is kept and counts as success.
int catchBrokenPipeSignal()
{
    if (!atDefault(SIGPIPE)) return 0;
    return catchSignal(SIGPIPE, sig_pipe) == 0 ? 0 : -1;
}
