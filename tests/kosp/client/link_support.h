#pragma once
// Link tests: descriptors and a stand-alone client whose name files in the
// test's directory point one server at a loopback port.
#include <chrono>
#include <string>
#include <thread>

#include "kosp/client/client_cycle.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/runtime_support.h"

namespace kosp::test {

inline DTYPE descriptor(void* data, int count, int format)
{
    DTYPE d{};
    d.data = data;
    d.elementCount = count;
    d.format = static_cast<int16_t>(format);
    return d;
}

// Stand-alone mode with KOSP_HOME and KOSP_CACHE at dir, whose name files
// hold the rows ("NAME,FEC_NAME,EQP_MODULE,CONTEXT" and "FEC_NAME,IP_ADDR,
// PORT_OFFSET" lines after the header).
void useNameFiles(const std::string& dir, const std::string& servers, const std::string& fecs);
void dropNameFiles();

// A UDP socket bound to a free loopback port, which it holds without ever
// answering (the caller closes it); -1 on failure.
int silentUdpSocket(int* port);

// For a death test whose child must see allocations fail: while it lives,
// the sanitizer's allocator answers a request it cannot serve with null
// instead of stopping the process (the child inherits the setting).
class AllocatorMayReturnNull {
public:
    AllocatorMayReturnNull();
    ~AllocatorMayReturnNull();
    AllocatorMayReturnNull(const AllocatorMayReturnNull&) = delete;
    AllocatorMayReturnNull& operator=(const AllocatorMayReturnNull&) = delete;

private:
    bool had_;
    std::string saved_;
};

// Limits the process's address space to what it holds now and bytes more,
// whatever the system's overcommit (for a death test's child).
void leaveAddressSpace(long long bytes);

// Runs the client cycle in the test's thread until done() holds or the
// bound passes; whether it held.
template <typename F>
bool cycleUntil(F done, int ms = kAnswerBoundMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        clientCycle();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace kosp::test
