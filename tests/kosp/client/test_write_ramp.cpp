// A set point ramped by writes of new values at full speed, from one client
// and from several processes at once, against the demo server process:
// every write is answered, the contracts the writes leave behind give their
// slots to the next writes, and none is left live once the ramp ends. A
// table truly full of live contracts refuses, and recovers.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../server/demo_support.h"
#include "../server/request_support.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/client_support.h"
#include "link_support.h"
#include "kosp/client/exec_link.h"
#include "kosp/client/link_interface.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/modes.h"

using namespace kosp;
using kosp::test::descriptor;
using kosp::test::kAnswerBoundMs;

namespace {

// The default run gives the server a table of 100 contracts and writes ten
// times that from one client, then a few hundred from each of 8 processes:
// fast under the sanitizers on a busy machine, and far beyond the table
// within the seconds an answered write's contract is kept. The soak
// (KOSP_SOAK=1) keeps the server's own table of 1000 and makes 10,000 writes
// from the one client and from each process.
bool soak() { return std::getenv("KOSP_SOAK") != nullptr; }
int singleWrites() { return soak() ? 10000 : 1000; }
int processWrites() { return soak() ? 10000 : 250; }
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

class WriteRamp : public test::ClientTest {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        if (const char* n = capacity()) server_.environment.emplace_back("FEC_MAXIMUM_NUM_CONTRACTS", n);
        ASSERT_TRUE(server_.start(dir()));
        test::useNameFiles(dir(), "DEMO,DEMOFEC,DEMEQM,DEMO\n",
                           "DEMOFEC,127.0.0.1," + std::to_string(server_.udpPort() - 9003) + "\n");
    }
    void TearDown() override
    {
        for (pid_t p : children_) {
            if (p <= 0) continue;
            ::kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        CloseClients(1);
        EXPECT_EQ(server_.stop(), 0);
        test::dropNameFiles();
        ClientTest::TearDown();
    }

    // The server's live contracts of SETPOINT, as its CONTRACTS stock
    // property lists them; -1 without an answer.
    int setpointContracts()
    {
        constexpr int kRecord = 188;   // CTQSr4: the contract's description first
        test::Call c;
        c.property = "CONTRACTS";
        c.sizeOut = 40 * kRecord;
        c.formatOut = FMT_STRUCT;
        c.tagOut = "CTQSr4";
        test::TcpClient tcp(server_.tcpPort());
        tcp.send(test::requestPacket(7, {c}));
        const auto blocks = test::parseResponse7(tcp.receive(kAnswerBoundMs));
        if (blocks.empty() || blocks[0].h.compCode != 0) return -1;
        const std::vector<char>& data = blocks[0].data;
        int n = 0;
        for (size_t at = 0; at + kRecord <= data.size(); at += kRecord)
            n += std::strncmp(data.data() + at, "SETPOINT", 64) == 0 && std::strncmp(data.data() + at + 64, "DEV1", 64) == 0;
        return n;
    }
    // The live SETPOINT contracts once they reach level, or the last count
    // seen within the bound.
    int settledAt(int level)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerBoundMs);
        int n = setpointContracts();
        while (n != level && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            n = setpointContracts();
        }
        return n;
    }

    // The server's contract table (its own 1000 when null).
    virtual const char* capacity() const { return soak() ? nullptr : "100"; }

    test::DemoServer server_;
    std::vector<pid_t> children_;
};

TEST_F(WriteRamp, EveryWriteIsAnsweredAndItsContractGoesAgain)
{
    const int n = processWrites();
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

    const int single = singleWrites();
    ASSERT_EQ(ramp(0, single), 0);
    EXPECT_EQ(readSetpoint(), single - 1);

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
    // No write is left as a live contract.
    EXPECT_EQ(settledAt(0), 0);
}

// A table of ten contracts held by ten live subscriptions: a write has no
// slot and is refused with "resources exhausted", and so is the next one (it
// still reaches the server); once a subscription ends, writes go through.
class FullTable : public WriteRamp {
protected:
    const char* capacity() const override { return "10"; }
};

std::atomic<int> gArrivals[10];
void arrived(int id, int code)
{
    if (code == 0 && id >= 0 && id < 10) gArrivals[id].fetch_add(1);
}

TEST_F(FullTable, ATableOfLiveContractsRefusesAndRecovers)
{
    struct Link { const char* property; const char* device; int format; int count; };
    const Link links[10] = {
        {"TEMPERATURE", "DEV0", FMT_FLOAT, 1}, {"TEMPERATURE", "DEV1", FMT_FLOAT, 1},
        {"TEMPERATURE", "DEV2", FMT_FLOAT, 1}, {"TEMPERATURE", "DEV3", FMT_FLOAT, 1},
        {"COUNTER", "DEV0", FMT_INT32, 1},     {"COUNTER", "DEV1", FMT_INT32, 1},
        {"COUNTER", "DEV2", FMT_INT32, 1},     {"COUNTER", "DEV3", FMT_INT32, 1},
        {"WAVEFORM", "DEV0", FMT_FLOAT, 1024}, {"WAVEFORM", "DEV1", FMT_FLOAT, 1024},
    };
    std::vector<std::vector<float>> buffers(10, std::vector<float>(1024));
    std::vector<DTYPE> outputs;
    int ids[10];
    for (int i = 0; i < 10; ++i) {
        gArrivals[i].store(0);
        outputs.push_back(descriptor(buffers[static_cast<size_t>(i)].data(), links[i].count, links[i].format));
    }
    for (int i = 0; i < 10; ++i) {
        const std::string device = std::string("/DEMO/DEMO/") + links[i].device;
        ids[i] = AttachLinkEx(device.c_str(), links[i].property, &outputs[static_cast<size_t>(i)], nullptr, ACC_READ,
                              1000, arrived, kModeTimer, i);
        ASSERT_GE(ids[i], 0) << i;
    }
    ASSERT_TRUE(test::cycleUntil([] {
        for (auto& a : gArrivals)
            if (a.load() == 0) return false;
        return true;
    }));

    EXPECT_EQ(writeSetpoint(1.5) & 0xfff, 77);
    EXPECT_EQ(writeSetpoint(2.5) & 0xfff, 77);

    ASSERT_EQ(CloseLink(ids[9]), 0);
    int rc = -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerBoundMs);
    while ((rc = writeSetpoint(3.5)) != 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(readSetpoint(), 3.5);
    for (int i = 0; i < 9; ++i) CloseLink(ids[i]);
}

} // namespace
