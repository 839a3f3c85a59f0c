#include "kosp/runtime/console.h"

#include "kosp/runtime/logs.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>

std::atomic<int> gUsrCmdLstSiz{0};
std::atomic<int> gUsrFcnLstSiz{0};

namespace {

std::mutex userMutex;
UserCommand* gUsrCmdLst = nullptr;
UserFunction* gUsrFcnLst = nullptr;

std::mutex traceMutex;
char traceKey[201] = "";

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
    if (findEntry(gUsrCmdLst, name) != nullptr) return 135;
    auto* u = new (std::nothrow) UserCommand{};
    if (u == nullptr) return 60;
    std::snprintf(u->name, sizeof u->name, "%.32s", name);
    u->fcn = fcn;
    u->ival = ival;
    u->fval = fval;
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
    std::lock_guard<std::mutex> lock(userMutex);
    while (gUsrCmdLst != nullptr) delete std::exchange(gUsrCmdLst, gUsrCmdLst->next);
    while (gUsrFcnLst != nullptr) delete std::exchange(gUsrFcnLst, gUsrFcnLst->next);
    gUsrCmdLstSiz.store(0);
    gUsrFcnLstSiz.store(0);
}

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
    text.erase(0, text.find_first_not_of(" \t\r\n"));
    const size_t last = text.find_last_not_of(" \t\r\n");
    text.erase(last == std::string::npos ? 0 : last + 1);
    std::string key;
    if (text.find('[') != std::string::npos) {
        key = text;
    } else if (const size_t slash = text.rfind('/'); slash != std::string::npos) {
        key = text.substr(0, slash) + "[" + text.substr(slash + 1, 64) + "]";
    }
    std::lock_guard<std::mutex> lock(traceMutex);
    std::snprintf(traceKey, sizeof traceKey, "%.200s", key.c_str());
}

const char* getTraceLinkKey(char* buffer, int size)
{
    if (buffer == nullptr || size < 1) return "";
    std::lock_guard<std::mutex> lock(traceMutex);
    std::snprintf(buffer, static_cast<size_t>(size), "%s", traceKey);
    return buffer;
}
