#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kosp/net/net_support.h"

namespace kosp::test {

// A level-7 response of one block for subscription subId with start time
// starttime, carrying count elements of format at data (whose last
// statusSize bytes are a status text).
std::vector<char> oneBlockResponse(int subId, uint32_t starttime, int format, const void* data, int bytes, int count,
                                   int counter, int code, const char* fecName, int32_t userStamp = 0,
                                   int32_t sysStamp = 0, int statusSize = 0);

// The network services of the test process on a free port over loopback:
// a probe for a name server or server never leaves the host.
void useLoopbackServices();

// The runtime fixture (temporary FEC_HOME, FEC_LOG and working directory,
// RDATE=NONE, TZ=UTC) with the client's state reset to its start too, and
// the system mutexes made.
class ClientTest : public RuntimeTest {
protected:
    void SetUp() override;
    void TearDown() override;
};

} // namespace kosp::test
