#pragma once

#include "kosp/runtime/console.h"
#include "kosp/runtime/console_rows.h"

#include "runtime_support.h"
#include "thread_test_support.h"

#include <memory>

namespace kosp::test {

// The runtime fixture with the console output captured through an attached
// session; user commands and debug switches are cleared after each test.
class ConsoleTest : public RuntimeTest {
protected:
    void SetUp() override
    {
        RuntimeTest::SetUp();
        capture = std::make_unique<ConsoleCapture>();
    }
    void TearDown() override
    {
        capture.reset();
        freeUserCommands();
        ttysetval("debug", "0");
        ttysetval("logdbg", "0");
        ttysetval("filter", " ");
        RuntimeTest::TearDown();
    }
    std::unique_ptr<ConsoleCapture> capture;
};

} // namespace kosp::test
