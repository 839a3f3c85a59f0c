#pragma once
// A server of the test process whose module ALMEQM takes alarms, with the
// alarm server's clock and free-block reader in the test's hands.
#include <atomic>
#include <string>

#include "kosp/server/server_support.h"
#include "kosp/services/alarms/alarm_definitions.h"
#include "kosp/services/alarms/alarm_queries.h"
#include "kosp/services/alarms/alarm_server.h"
#include "kosp/services/alarms/alarm_watch.h"

namespace kosp::test {

class AlarmTest : public ServerTest {
public:
    void SetUp() override;
    void TearDown() override;
    // Registers ALMEQM (export ALMSRV) with devices DEV0 ... and starts the
    // alarm server (without a central alarm server).
    void registerModule(int devices);
    void writeText(const std::string& name, const std::string& text);
    // Moves the alarm clock on by seconds and surveys.
    int survey(int seconds = 1);
    static std::atomic<long> now;
    static timeval clock();
    // What the module's equipment function answers: the values of VALUE.
    static float values[8];
    static int32_t status;
    // The server cycle state when the equipment function was last called.
    static int stateInCall;
};

std::string readAll(const std::string& path);

} // namespace kosp::test
