#pragma once

#include "kosp/runtime/runtime_support.h"

namespace kosp::test {

// The runtime fixture (temporary FEC_HOME, FEC_LOG and working directory,
// RDATE=NONE, TZ=UTC) with the client's state reset to its start too, and
// the system mutexes made.
class ClientTest : public RuntimeTest {
protected:
    void SetUp() override;
    void TearDown() override;
};

} // namespace kosp::test
