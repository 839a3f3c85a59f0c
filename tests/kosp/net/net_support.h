#pragma once

#include <string>

#include "kosp/runtime/runtime_support.h"

namespace kosp::test {

// A UDP socket bound to an ephemeral port of loopback (*port); multicast it
// sends leaves on loopback.
int loopbackUdpSocket(int* port);
// A UDP port of loopback that is free now.
int freeUdpPort();
// The threads of this process with that name.
int threadsNamed(const std::string& name);

// The runtime fixture (temporary FEC_HOME, FEC_LOG and working directory,
// RDATE=NONE, TZ=UTC) with the wire layer's state reset to its start too,
// the system mutexes made, and the globals and multicast ports free ports.
class NetTest : public RuntimeTest {
protected:
    void SetUp() override;
    void TearDown() override;
};

} // namespace kosp::test
