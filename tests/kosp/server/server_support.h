#pragma once

#include "kosp/client/client_support.h"

namespace kosp::test {

// The client fixture (a fresh temporary directory as FEC_HOME, FEC_LOG and
// working directory, RDATE=NONE, TZ=UTC), with the server reset to its
// start as well and the system mutex set made.
class ServerTest : public ClientTest {
protected:
    void SetUp() override;
    void TearDown() override;
};

} // namespace kosp::test
