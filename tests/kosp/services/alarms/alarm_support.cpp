/*
 * Backs alarm tests with an equipment module whose clock, readings and status are static variables
 * a test sets directly. SetUp resets the alarm server and gives it that clock; registerModule then
 * registers eqm as the module's equipment function and starts the alarm server. A survey moves the
 * time on first, and when it reads the module, eqm copies the static values into the caller's
 * buffer.
 */
#include "alarm_support.h"

#include <cstring>
#include <fstream>
#include <sstream>

#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/modes.h"
#include "kosp/server/model/registration.h"

namespace kosp::test {

// These are static because clock and eqm are plain functions with no fixture object to reach.
std::atomic<long> AlarmTest::now{1700000000};
float AlarmTest::values[8] = {};
int32_t AlarmTest::status = 0;
int AlarmTest::stateInCall = 0;

timeval AlarmTest::clock() { return timeval{now.load(), 0}; }

namespace {
int eqm(const char*, const char* property, DTYPE* out, DTYPE*, short, void*)
{
    AlarmTest::stateInCall = gServerCycleState.load();
    if (out == nullptr || out->data == nullptr) return 0;
    if (std::strcmp(property, "VALUE") == 0 && out->format == FMT_FLOAT) {
        // The answer stops at the 8 floats that values holds: a request for 10 elements gets 8,
        // and elementCount tells the caller so.
        const int n = out->elementCount < 8 ? out->elementCount : 8;
        std::memcpy(out->data, AlarmTest::values, static_cast<size_t>(n) * 4);
        out->elementCount = n;
    } else if (std::strcmp(property, "STATUS") == 0 && out->format == FMT_INT32) {
        std::memcpy(out->data, &AlarmTest::status, 4);
        out->elementCount = 1;
    }
    return 0;
}
} // namespace

void AlarmTest::SetUp()
{
    ServerTest::SetUp();
    alarms::installAlarmServer();
    alarms::resetAlarmServer();
    // Static values outlive a test, so the time, readings and status start again here.
    now = 1700000000;
    alarms::setAlarmClock(clock);
    std::memset(values, 0, sizeof values);
    status = 0;
}

void AlarmTest::TearDown()
{
    alarms::resetAlarmServer();
    ServerTest::TearDown();
}

void AlarmTest::registerModule(int devices)
{
    using namespace kosp::server;
    // A failed ASSERT leaves this helper but not the test that called it.
    ASSERT_EQ(RegisterEquipmentModule("ALMSRV", "ALMEQM", devices, eqm, nullptr, nullptr, 0, nullptr), 0);
    for (int i = 0; i < devices; ++i) RegisterDeviceName("ALMEQM", ("DEV" + std::to_string(i)).c_str(), i);
    RegisterProperty("ALMEQM", "VALUE", devices < 8 ? devices : 8, FMT_FLOAT, ACC_READ, "readings");
    RegisterProperty("ALMEQM", "STATUS", 1, FMT_INT32, ACC_READ, "status word");
    alarms::isCentralAlarmServer(1);
    alarms::initAlarmServer();
}

void AlarmTest::writeText(const std::string& name, const std::string& text) { std::ofstream(path(name)) << text; }

int AlarmTest::survey(int seconds)
{
    now += seconds;
    return alarms::SurveyAlarms(clock());
}

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace kosp::test
