// A set point ramped by writes of new values at full speed, from one client
// and from several processes at once, against the demo server process:
// every write is answered, and the contracts the writes leave behind give
// their slots to the next writes and are gone once the ramp ends.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "demo_client_fixture.h"
#include "kosp/client/exec_link.h"
#include "kosp/client/link_interface.h"
#include "kosp/runtime/console_socket.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/modes.h"

using namespace kosp;
using kosp::test::descriptor;
using kosp::test::kAnswerBoundMs;

namespace {

// Writes from one client, and from each of the processes. The soak
// (KOSP_SOAK=1) makes the full ten thousand; the default run stays within a
// minute under the sanitizers on a busy machine, and still writes well past
// the table's thousand contracts within the seconds a written contract is
// kept.
int writesPerClient() { return std::getenv("KOSP_SOAK") != nullptr ? 10000 : 2500; }
constexpr int kProcesses = 8;

// One write as the bridge makes it: the reply comes back into the value.
int writeSetpoint(double value)
{
    double reply = value;
    DTYPE in = descriptor(&value, 1, FMT_DOUBLE);
    DTYPE out = descriptor(&reply, 1, FMT_DOUBLE);
    return ExecLinkEx("/DEMO/DEMO/DEV1", "SETPOINT", &out, &in, ACC_READ | ACC_WRITE, kAnswerBoundMs);
}

double readSetpoint()
{
    double value = -1;
    DTYPE out = descriptor(&value, 1, FMT_DOUBLE);
    EXPECT_EQ(ExecLinkEx("/DEMO/DEMO/DEV1", "SETPOINT", &out, nullptr, ACC_READ, kAnswerBoundMs), 0);
    return value;
}

// Writes base, base + 1, ... ; the first failing code (0 when none).
int ramp(double base, int n)
{
    for (int i = 0; i < n; ++i)
        if (const int rc = writeSetpoint(base + i); rc != 0) return rc;
    return 0;
}

class WriteRamp : public test::DemoClientTest {
protected:
    void SetUp() override
    {
        DemoClientTest::SetUp();
        SetIpcSocketDirectory(dir().c_str());
    }
    void TearDown() override
    {
        for (pid_t p : children_) {
            if (p <= 0) continue;
            ::kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        SetIpcSocketDirectory(nullptr);
        DemoClientTest::TearDown();
    }

    // The server's contracts of SETPOINT, as its console lists them (kept
    // answered ones among them); -1 when the console does not answer.
    int setpointContracts()
    {
        const int s = pipeConnect(path("DEMOFEC.ipc").c_str());
        if (s <= 0) return -1;
        // The second command's answer ends the listing.
        const std::string ask = "get contracts\nget BurstLimit\n";
        std::string out;
        if (write(s, ask.data(), ask.size()) == static_cast<ssize_t>(ask.size())) {
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerBoundMs);
            while (out.find("Burst Limit set at") == std::string::npos && std::chrono::steady_clock::now() < end) {
                pollfd p{s, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0) continue;
                char buffer[8192];
                const ssize_t n = read(s, buffer, sizeof buffer);
                if (n <= 0) break;
                out.append(buffer, static_cast<size_t>(n));
            }
        }
        close(s);
        if (out.find("Burst Limit set at") == std::string::npos) return -1;
        int n = 0;
        for (size_t at = out.find("SETPOINT <DEV1>"); at != std::string::npos; at = out.find("SETPOINT <DEV1>", at + 1))
            ++n;
        return n;
    }
    bool settlesAt(int level)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerBoundMs);
        int n = setpointContracts();
        while (n != level && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            n = setpointContracts();
        }
        return n == level;
    }

    std::vector<pid_t> children_;
};

TEST_F(WriteRamp, EveryWriteIsAnsweredAndItsContractGoesAgain)
{
    const int n = writesPerClient();
    // The writing processes are made before this process starts its client
    // (one without threads forks cleanly); they wait for the word to go.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    for (int k = 0; k < kProcesses; ++k) {
        const pid_t p = fork();
        ASSERT_GE(p, 0);
        if (p == 0) {
            close(go[1]);
            char word = 0;
            if (read(go[0], &word, 1) != 1) _exit(100);
            const int rc = ramp((k + 1) * 1e6, n);
            CloseClients(1);
            _exit(std::min(rc, 99));
        }
        children_.push_back(p);
    }
    close(go[0]);

    ASSERT_EQ(ramp(0, n), 0);
    EXPECT_EQ(readSetpoint(), n - 1);

    ASSERT_EQ(write(go[1], std::string(kProcesses, 'g').data(), kProcesses), kProcesses);
    close(go[1]);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(600);
    for (size_t k = 0; k < children_.size(); ++k) {
        int status = 0;
        pid_t done = 0;
        while ((done = waitpid(children_[k], &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(done, children_[k]) << "process " << k << " did not end";
        children_[k] = 0;
        ASSERT_TRUE(WIFEXITED(status)) << "process " << k;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "process " << k << ": first failing code";
    }
    // The value stored last is the last of one of the ramps.
    const double last = readSetpoint();
    bool known = false;
    for (int k = 0; k < kProcesses; ++k) known = known || last == (k + 1) * 1e6 + n - 1;
    EXPECT_TRUE(known) << last;
    // The answered writes' contracts go once their kept answers are old.
    EXPECT_TRUE(settlesAt(0));
}

} // namespace
