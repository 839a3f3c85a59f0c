// The server repairs its contract and client tables when their counts and
// lists disagree: subscribers over loopback to a server of this process,
// whose tables the test puts out of step as a fault would.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "demo_support.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/thread_test_support.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/model/registration.h"
#include "request_support.h"
#include "server_support.h"

using namespace kosp;
using namespace kosp::server;
using kosp::test::Call;

namespace {

int repairEqm(const char*, const char*, DTYPE* out, DTYPE*, short, void*)
{
    if (out->elementCount < 1 || out->format != FMT_INT32) return 2;
    static_cast<int32_t*>(out->data)[0] = 7;
    return 0;
}

// The tables as the kernel changes them: under its mutex.
struct KernelLock {
    KernelLock() { locked = WaitForMutex(hSystemKernelMutex, -1) == 0; }
    ~KernelLock()
    {
        if (locked) ReleaseSystemMutex(hSystemKernelMutex);
    }
    bool locked;
};

class ContractRepairs : public test::InProcessServerTest {
protected:
    void registerServer() override
    {
        ASSERT_EQ(RegisterFecInformation("REPFEC", "", "REPCTX", "", "", "", "", offset_), 0);
        ASSERT_EQ(RegisterEquipmentModule("REPEXP", "REPEQM", 1, repairEqm, nullptr, nullptr, 0, nullptr), 0);
        RegisterDeviceName("REPEQM", "DEV0", 0);
        RegisterProperty("REPEQM", "VALUE", 1, FMT_INT32, ACC_READ, "value");
        RegisterProperty("REPEQM", "OTHER", 1, FMT_INT32, ACC_READ, "other value");
    }
    void SetUp() override
    {
        InProcessServerTest::SetUp();
        debugFile_ = std::fopen(path("debug.txt").c_str(), "w+");
        ASSERT_NE(debugFile_, nullptr);
        kosp::detail::setDebugFile(debugFile_);
        kospDebug = 1;
    }
    void TearDown() override
    {
        closeDebug();
        InProcessServerTest::TearDown();
    }
    // The debug output so far; no more is written after.
    std::string debugOutput()
    {
        closeDebug();
        return test::readFile(path("debug.txt"));
    }
    // A subscription that keeps the delivery running, with the first answer in.
    void subscribe(test::UdpClient& client, std::vector<Call> calls)
    {
        client.send(9003 + offset_, test::requestPacket(7, calls));
        ASSERT_FALSE(client.receive(test::kAnswerBoundMs).empty());
    }
    static Call timer(const char* property, int id, int mode = XF_TIMER)
    {
        Call c;
        c.eqm = "REPEQM";
        c.property = property;
        c.sizeOut = 1;
        c.formatOut = FMT_INT32;
        c.mode = mode;
        c.interval = 50;
        c.id = id;
        return c;
    }
    static ContractListEntry* contractOf(const char* property)
    {
        for (int i = 0; i < ncontracts.load(); ++i)
            if (ContractList[i]->state == CS_ACTIVE && std::strcmp(ContractList[i]->c.property, property) == 0)
                return ContractList[i];
        return nullptr;
    }
    static int clients()
    {
        KernelLock lock;
        return nconsumers.load();
    }

private:
    void closeDebug()
    {
        if (debugFile_ == nullptr) return;
        kospDebug = 0;
        kosp::detail::setDebugFile(nullptr);
        std::fclose(debugFile_);
        debugFile_ = nullptr;
    }
    FILE* debugFile_ = nullptr;
};

// A count above the client's contracts is lowered to them; a client that no
// contract lists any more loses its count and then its place in the table.
TEST_F(ContractRepairs, TheCheckingRunPutsAClientsContractCountRight)
{
    test::UdpClient both, lost;
    subscribe(both, {timer("VALUE", 1), timer("OTHER", 2)});
    subscribe(lost, {timer("VALUE", 1)});
    ClnTblEntry* bothEntry = nullptr;
    {
        KernelLock lock;
        ASSERT_EQ(nconsumers.load(), 2);
        bothEntry = ClnTbl[0];
        ASSERT_EQ(bothEntry->contracts, 2);
        bothEntry->contracts = 5;
        // The other client's consumer goes missing from its contract.
        ContractListEntry* c = contractOf("VALUE");
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(c->nconsumers, 2);
        ContractConsumer** link = &c->consumers;
        while (*link != nullptr && (*link)->client == bothEntry) link = &(*link)->next;
        ASSERT_NE(*link, nullptr);
        ContractConsumer* gone = *link;
        *link = gone->next;
        delete gone;
        c->nconsumers = 1;
    }
    EXPECT_TRUE(test::waitFor([&] {
        KernelLock lock;
        return bothEntry->contracts == 2;
    }));
    EXPECT_TRUE(test::waitFor([] { return clients() == 1; }));
    // The client that keeps its contracts is still served.
    EXPECT_FALSE(both.receive(test::kAnswerBoundMs).empty());
    const std::string out = debugOutput();
    for (const char* line : {"adjust number of contracts for client TESTER @ 127.0.0.1 from 5 to 2",
                             "adjust number of contracts for client TESTER @ 127.0.0.1 from 1 to 0"})
        EXPECT_NE(out.find(line), std::string::npos) << line;
}

// A consumer count below the length of a contract's list: when a consumer
// leaves, the consumers beyond the count are dropped and logged, and the
// checking run then lowers the counts of their clients, which leave the
// client table.
TEST_F(ContractRepairs, ConsumersBeyondTheCountAreDroppedWhenOneLeaves)
{
    struct Case {
        int subscribers;
        int16_t count;   // set before the first subscriber cancels
        const char* line;
        int left;        // consumers of the contract after
    } cases[] = {
        {2, 1, "removed phantom user list from contract", 0},
        {3, 2, "removed phantom user from contract", 1},
    };
    // Deliveries go on all along: a client without contracts leaves the
    // table at the next one.
    test::UdpClient keeper;
    subscribe(keeper, {timer("OTHER", 1)});
    test::UdpClient pool[5];
    test::UdpClient* next = pool;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.line);
        test::UdpClient* subscribers = next;
        next += k.subscribers;
        for (int i = 0; i < k.subscribers; ++i) subscribe(subscribers[i], {timer("VALUE", 1)});
        {
            KernelLock lock;
            ContractListEntry* c = contractOf("VALUE");
            ASSERT_NE(c, nullptr);
            ASSERT_EQ(c->nconsumers, k.subscribers);
            c->nconsumers = k.count;
        }
        // The first subscriber is the last in the list, within the count.
        subscribers[0].send(9003 + offset_, test::requestPacket(7, {timer("VALUE", 1, XF_CANCEL)}));
        EXPECT_TRUE(test::waitFor([&] { return clients() == 1 + k.left; }));
        {
            KernelLock lock;
            ContractListEntry* c = contractOf("VALUE");
            int listed = 0;
            for (ContractConsumer* x = c != nullptr ? c->consumers : nullptr; x != nullptr; x = x->next) ++listed;
            EXPECT_EQ(listed, k.left);
            if (c != nullptr) {
                EXPECT_EQ(c->nconsumers, k.left);
            }
            for (int i = 0; i < nconsumers.load(); ++i) EXPECT_EQ(ClnTbl[i]->contracts, 1);
        }
        const std::string log = test::readFile(path("fec.log"));
        EXPECT_NE(log.find(k.line), std::string::npos) << log;
        // The subscribers still served leave before the next case.
        for (int i = k.subscribers - k.left; i < k.subscribers; ++i)
            subscribers[i].send(9003 + offset_, test::requestPacket(7, {timer("VALUE", 1, XF_CANCEL)}));
        EXPECT_TRUE(test::waitFor([] { return clients() == 1; }));
    }
    EXPECT_NE(debugOutput().find("adjust number of contracts for client TESTER @ 127.0.0.1 from 1 to 0"),
              std::string::npos);
}

} // namespace
