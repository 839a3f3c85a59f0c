#include "kosp/runtime/console_output.h"

#include "kosp/runtime/hooks.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/runtime_reset.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

int IPCfds[kMaxIpcSessions] = {};
std::atomic<int> ipcClnLstSize{0};
std::atomic<int> foregroundTTY{1};

int ipcprintf(const char* text)
{
    if (text == nullptr) return 0;
    const size_t len = std::strlen(text);
    const int n = ipcClnLstSize.load(std::memory_order_acquire);
    for (int i = 0; i < n && i < kMaxIpcSessions; ++i) {
        if (::write(IPCfds[i], text, len) < 0) std::perror("write");
    }
    return 0;
}

int dbgprintf(const char* text, int toTerminal)
{
    if (text == nullptr) return 0;
    if (WaitForMutex(hSndMutex, gSystemTick) != 0) return 85;
    if (toTerminal && foregroundTTY.load(std::memory_order_relaxed)) {
        std::fputs(text, stdout);
        std::fflush(stdout);
    }
    kosp::hooks::sendToDebugSockets(text);
    ReleaseSystemMutex(hSndMutex);
    return 0;
}

int ttyoutput(const char* format, ...)
{
    if (format == nullptr) return 20;
    InitSystemMutexSet();
    if (WaitForMutex(hLogMutex, -1) != 0) return 81;
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::string out = text;
    if (out.empty() || out.back() != '\n') out += '\n';
    out += '>';
    ipcprintf(out.c_str());
    dbgprintf(out.c_str(), 1);
    ReleaseSystemMutex(hLogMutex);
    return 0;
}

namespace kosp::detail {
void resetConsoleOutput()
{
    ipcClnLstSize.store(0);
    foregroundTTY.store(1);
}
} // namespace kosp::detail
