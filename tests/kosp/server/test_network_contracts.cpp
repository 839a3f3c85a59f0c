// Who receives a contract's deliveries: the multicast group of a NETWORK
// request, and datagram consumers that must acknowledge new data. Requests
// are written by the wire layer and sent over loopback sockets to a server
// of this process (or to the demo server process).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "demo_support.h"
#include "kosp/client/attach.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/client_support.h"
#include "kosp/client/link_support.h"
#include "kosp/client/link_table.h"
#include "kosp/net/net_settings.h"
#include "kosp/net/server_transport.h"
#include "kosp/net/sockets.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/thread_test_support.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/settings.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/model/registration.h"
#include "request_support.h"
#include "server_support.h"

using namespace kosp;
using namespace kosp::server;
using kosp::test::Call;

namespace {

std::atomic<int32_t> gTicks{0};

int netEqm(const char*, const char* property, DTYPE* out, DTYPE*, short, void*)
{
    if (out->elementCount < 1 || out->format != FMT_INT32) return 2;
    // SLOW takes far longer than its callers' intervals.
    if (std::strcmp(property, "SLOW") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Every call gives new data.
    static_cast<int32_t*>(out->data)[0] = std::strcmp(property, "TICK") == 0 ? ++gTicks : 42;
    return 0;
}

// The completion code of a level 5, 6 or 7 answer's first block.
int answerCode(int level, const std::vector<char>& p)
{
    const size_t at = level == 7 ? 32 + 6 : 2 + 4;
    if (p.size() < at + 2) return -1;
    int16_t code;
    std::memcpy(&code, p.data() + at, 2);
    return code;
}

// A socket on the multicast port that joined the server's group on the
// loopback interface.
class GroupSocket {
public:
    explicit GroupSocket(int port)
    {
        socket_ = socket(AF_INET, SOCK_DGRAM, 0);
        const int on = 1;
        setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        bind(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ip_mreq join{};
        std::memcpy(&join.imr_multiaddr, tMCastAddr, 4);
        join.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
        joined_ = setsockopt(socket_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) == 0;
    }
    ~GroupSocket() { close(socket_); }
    bool joined() const { return joined_; }
    std::vector<char> receive(int timeoutMs) { return test::receiveDatagram(socket_, timeoutMs); }

private:
    int socket_ = -1;
    bool joined_ = false;
};

class ServedTest : public test::InProcessServerTest {
protected:
    void registerServer() override
    {
        gTicks = 0;
        groupPort_ = test::freeUdpPort();
        // The group is served on loopback only.
        ASSERT_EQ(SetMulticastInterface("127.0.0.1"), 0);
        ASSERT_EQ(SetMCastPort(groupPort_), 0);
        ASSERT_EQ(RegisterFecInformation("NETFEC", "", "NETCTX", "", "", "", "", offset_), 0);
        ASSERT_EQ(RegisterEquipmentModule("NETEXP", "NETEQM", 2, netEqm, nullptr, nullptr, 0, nullptr), 0);
        RegisterDeviceName("NETEQM", "DEV0", 0);
        RegisterDeviceName("NETEQM", "DEV1", 1);
        RegisterProperty("NETEQM", "NETVAL", 1, FMT_INT32, ACC_READ | ACC_NETWORK, "multicast only");
        RegisterProperty("NETEQM", "TICK", 1, FMT_INT32, ACC_READ, "new on every call");
        RegisterProperty("NETEQM", "STREAMVAL", 1, FMT_INT32, ACC_READ | ACC_CONNECT, "stream callers only");
        RegisterProperty("NETEQM", "STILL", 1, FMT_INT32, ACC_READ, "never changes");
        RegisterProperty("NETEQM", "SLOW", 1, FMT_INT32, ACC_READ, "answers after 100 ms");
    }
    static Call request(const char* property, int mode, int interval = 100)
    {
        Call c;
        c.eqm = "NETEQM";
        c.device = "DEV0";
        c.property = property;
        c.sizeOut = 1;
        c.formatOut = FMT_INT32;
        c.mode = mode;
        c.interval = interval;
        return c;
    }
    // The answer to one request from a socket of its own.
    static std::vector<char> ask(test::UdpClient& from, int port, int level, const Call& c)
    {
        from.send(port, test::requestPacket(level, {c}));
        return from.receive(30000);
    }
    static int networkClients()
    {
        int n = 0;
        WaitForMutex(hClientTableMutex, -1);
        for (int i = 0; i < nconsumers.load(); ++i)
            if (std::strncmp(ClnTbl[i]->peer.name, "NETWORK", 16) == 0) ++n;
        ReleaseSystemMutex(hClientTableMutex);
        return n;
    }
    // Contracts in use for the property.
    // The server cycle changes them under the kernel mutex.
    static int contractsFor(const char* property)
    {
        int n = 0;
        if (WaitForMutex(hSystemKernelMutex, -1) != 0) return -1;
        for (int i = 0; i < ncontracts.load(); ++i)
            if (ContractList[i] != nullptr && ContractList[i]->state != CS_AVAILABLE &&
                std::strncmp(ContractList[i]->c.property, property, 64) == 0)
                ++n;
        ReleaseSystemMutex(hSystemKernelMutex);
        return n;
    }
    // The network client's level, as the server cycle reads it: under the
    // kernel mutex.
    static void setProtocol(ClnTblEntry* client, int level)
    {
        ASSERT_EQ(WaitForMutex(hSystemKernelMutex, -1), 0);
        client->protocol = static_cast<int16_t>(level);
        ReleaseSystemMutex(hSystemKernelMutex);
    }
    int udpPort() const { return 9003 + offset_; }
    int tcpPort() const { return 8503 + offset_; }
    int groupPort_ = 0;
};

TEST_F(ServedTest, NetworkRequestsShareOneMulticastContract)
{
    GroupSocket group(groupPort_);
    ASSERT_TRUE(group.joined());
    test::UdpClient first, second;
    const Call timer = request("NETVAL", XF_TIMER | XF_NETWORK);

    // The answer is the contract id; the data go to the group.
    auto answer = ask(first, udpPort(), 7, timer);
    ASSERT_EQ(answerCode(7, answer), 119);
    ASSERT_GE(answer.size(), 32u + 56u + 2u);
    uint16_t id;
    std::memcpy(&id, answer.data() + 32 + 56, 2);
    std::vector<test::Block> data;
    for (int i = 0; i < 100 && data.empty(); ++i) {
        auto d = group.receive(300);
        if (!d.empty()) data = test::parseResponse7(d);
    }
    ASSERT_FALSE(data.empty());
    EXPECT_EQ(data[0].h.compCode, 0);
    EXPECT_EQ(static_cast<uint16_t>(data[0].h.subId), id);
    EXPECT_EQ(data[0].h.starttime, 255);
    int32_t value = 0;
    ASSERT_EQ(data[0].data.size(), 4u);
    std::memcpy(&value, data[0].data.data(), 4);
    EXPECT_EQ(value, 42);

    // A second caller joins the same network client and contract.
    answer = ask(second, udpPort(), 7, timer);
    ASSERT_EQ(answerCode(7, answer), 119);
    uint16_t again;
    std::memcpy(&again, answer.data() + 32 + 56, 2);
    EXPECT_EQ(again, id);
    EXPECT_EQ(networkClients(), 1);

    // Without the flag the property refuses; a caller of another protocol
    // level is refused, and so is one whose network client speaks another.
    EXPECT_EQ(answerCode(7, ask(first, udpPort(), 7, request("NETVAL", XF_TIMER))), 52);
    EXPECT_EQ(answerCode(6, ask(first, udpPort(), 6, timer)), 92);
    ClnTblEntry* net = getNetworkClientFromList();
    ASSERT_NE(net, nullptr);
    for (const auto& [level, code] : {std::pair{6, 94}, std::pair{8, 92}}) {
        setProtocol(net, level);
        EXPECT_EQ(answerCode(7, ask(first, udpPort(), 7, timer)), code) << "network client at level " << level;
    }
    setProtocol(net, 7);
}

// A NETWORK cancel names a contract as any request does: the search and
// the checks of that contract answer it. It attaches no one, so it leaves
// no contract of its own behind and wakes no expired one.
TEST_F(ServedTest, ANetworkCancelIsAnsweredByTheChecksOfItsContract)
{
    test::UdpClient caller;
    const Call unknown = request("NOSUCH", XF_NETWORK);
    EXPECT_EQ(answerCode(7, ask(caller, udpPort(), 7, unknown)), 36);
    EXPECT_EQ(contractsFor("NOSUCH"), 0);

    // A running contract of a property for stream callers refuses a
    // datagram caller, and stays.
    test::TcpClient stream(tcpPort());
    ASSERT_TRUE(stream.connected());
    stream.send(test::requestPacket(7, {request("STREAMVAL", XF_TIMER)}));
    ASSERT_FALSE(stream.receive(test::kAnswerBoundMs).empty());
    EXPECT_EQ(answerCode(7, ask(caller, udpPort(), 7, request("STREAMVAL", XF_NETWORK))), 185);
    EXPECT_EQ(contractsFor("STREAMVAL"), 1);

    // A cancel that passes the checks is not answered: the next answer the
    // caller gets is that of its next request. No contract was left.
    caller.send(udpPort(), test::requestPacket(7, {request("TICK", XF_NETWORK)}));
    EXPECT_EQ(answerCode(7, ask(caller, udpPort(), 7, unknown)), 36);
    EXPECT_EQ(contractsFor("TICK"), 0);

    // The expired contract of a single call stays expired: a cancel would
    // leave it active without a client to call for.
    ASSERT_FALSE(ask(caller, udpPort(), 7, request("TICK", XF_SINGLE)).empty());
    const auto tickState = [] {
        for (int i = 0; i < ncontracts.load(); ++i)
            if (ContractList[i] != nullptr && ContractList[i]->state != CS_AVAILABLE &&
                std::strncmp(ContractList[i]->c.property, "TICK", 64) == 0)
                return static_cast<int>(ContractList[i]->state);
        return -1;
    };
    ASSERT_TRUE(test::waitFor([&] { return tickState() == CS_EXPIRED; }));
    caller.send(udpPort(), test::requestPacket(7, {request("TICK", XF_NETWORK)}));
    EXPECT_EQ(answerCode(7, ask(caller, udpPort(), 7, unknown)), 36);
    EXPECT_EQ(tickState(), CS_EXPIRED);
}

// The renewal counters of the data a consumer receives until it hears
// nothing for a while (at most max datagrams).
template <typename Receive>
std::vector<int> counters(Receive receive, size_t max)
{
    std::vector<int> seen;
    while (seen.size() < max) {
        auto d = receive(1500);
        if (d.empty()) break;
        for (const auto& b : test::parseResponse7(d))
            if (b.h.compCode == 0) seen.push_back(b.h.counter);
    }
    return seen;
}

TEST_F(ServedTest, ADatagramConsumerThatNeverAcknowledgesRunsDown)
{
    test::UdpClient raw;
    raw.send(udpPort(), test::requestPacket(7, {request("TICK", XF_DATACHANGE, 50)}));
    const std::vector<int> seen = counters([&](int ms) { return raw.receive(ms); }, 30);
    EXPECT_EQ(seen, (std::vector<int>{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
}

TEST_F(ServedTest, AnEventOnUnchangedDataIsDeliveredOnce)
{
    test::UdpClient raw;
    raw.send(udpPort(), test::requestPacket(7, {request("STILL", XF_EVENT, 50)}));
    std::vector<int> reasons;
    for (auto d = raw.receive(30000); !d.empty() && reasons.size() < 5; d = raw.receive(1500))
        for (const auto& b : test::parseResponse7(d)) reasons.push_back(b.h.xferReason);
    EXPECT_EQ(reasons, (std::vector<int>{8}));
}

// A single call's answer that leaves later than twice its interval after
// the call is late data, as in the other modes.
TEST_F(ServedTest, ALateSingleAnswerIsCounted)
{
    const int before = gClientMisses.load();
    test::UdpClient raw;
    ASSERT_EQ(answerCode(7, ask(raw, udpPort(), 7, request("SLOW", XF_SINGLE, 10))), 0);
    EXPECT_TRUE(test::waitFor([&] { return gClientMisses.load() > before; }));
}

// An unchanged value is delivered again after 59 s as what it is: data
// without the changed mark, to a data-change consumer and to a timer one.
TEST_F(ServedTest, TheMinuteHeartbeatOfUnchangedDataCarriesNoChangedMark)
{
    SetSystemRequireAcknowledgments(0);
    struct Restore {
        ~Restore() { SetSystemRequireAcknowledgments(1); }
    } restore;
    const struct {
        const char* device;
        int mode;
    } cases[] = {{"DEV0", XF_DATACHANGE}, {"DEV1", XF_TIMER}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.device);
        test::UdpClient raw;
        Call c = request("STILL", k.mode, 100);
        c.device = k.device;
        raw.send(udpPort(), test::requestPacket(7, {c}));
        auto first = test::parseResponse7(raw.receive(30000));
        ASSERT_FALSE(first.empty());
        EXPECT_NE(first[0].h.xferReason & 8, 0);   // the first delivery
        // The last delivered result is made a minute old.
        ContractListEntry* contract = nullptr;
        WaitForMutex(hSystemKernelMutex, -1);
        for (int i = 0; i < ncontracts.load(); ++i) {
            ContractListEntry* e = ContractList[i];
            if (e != nullptr && e->state == CS_ACTIVE && std::strncmp(e->c.property, "STILL", 64) == 0 &&
                std::strncmp(e->c.device, k.device, 64) == 0)
                contract = e;
        }
        if (contract != nullptr) contract->lastDelivered.tv_sec -= 60;
        ReleaseSystemMutex(hSystemKernelMutex);
        ASSERT_NE(contract, nullptr);
        // The next block is the heartbeat (a timer consumer's blocks between
        // carry the same reason): unchanged data.
        std::vector<int> reasons;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool beat = false;
        while (!beat && std::chrono::steady_clock::now() < end) {
            for (const auto& b : test::parseResponse7(raw.receive(1000))) reasons.push_back(b.h.xferReason);
            WaitForMutex(hSystemKernelMutex, -1);
            beat = time(nullptr) - contract->lastDelivered.tv_sec < 30;
            ReleaseSystemMutex(hSystemKernelMutex);
        }
        ASSERT_TRUE(beat);
        for (const auto& b : test::parseResponse7(raw.receive(k.mode == XF_TIMER ? 300 : 1000)))
            reasons.push_back(b.h.xferReason);
        ASSERT_FALSE(reasons.empty());
        for (int r : reasons) EXPECT_EQ(r, 16);
    }
}

TEST_F(ServedTest, WithoutTheSettingOrOverTcpTheCounterStaysFull)
{
    struct Case {
        bool acknowledgments;
        bool tcp;
    };
    for (const Case& k : {Case{false, false}, Case{true, true}}) {
        SCOPED_TRACE(k.tcp ? "TCP" : "UDP without acknowledgements");
        SetSystemRequireAcknowledgments(k.acknowledgments ? 1 : 0);
        std::vector<int> seen;
        const auto packet = test::requestPacket(7, {request("TICK", XF_DATACHANGE, 50)});
        if (k.tcp) {
            test::TcpClient tcp(8503 + offset_);
            ASSERT_TRUE(tcp.connected());
            tcp.send(packet);
            seen = counters([&](int ms) { return tcp.receive(ms); }, 15);
        } else {
            test::UdpClient raw;
            raw.send(udpPort(), packet);
            seen = counters([&](int ms) { return raw.receive(ms); }, 15);
        }
        ASSERT_EQ(seen.size(), 15u);
        for (int c : seen) EXPECT_GT(c, 10);
    }
}

class AcknowledgingLinkTest : public test::DemoServerTest {
protected:
    void TearDown() override
    {
        CloseClients(1);
        test::dropNameFiles();
        DemoServerTest::TearDown();
    }
};

std::atomic<int> gArrivals{0};
void arrived(int, int code)
{
    if (code == 0) gArrivals.fetch_add(1);
}

TEST_F(AcknowledgingLinkTest, AKospLinkKeepsReceivingChangingData)
{
    test::useNameFiles(dir(), "DEMO,DEMOFEC,DEMEQM,DEMO\n",
                       "DEMOFEC,127.0.0.1," + std::to_string(server.udpPort() - 9003) + "\n");
    gArrivals = 0;
    int32_t value = 0;
    DTYPE out = test::descriptor(&value, 1, FMT_INT32);
    const int link = _attachLink("/DEMO/DEMO/DEV1", "COUNTER", &out, nullptr, 1, 50, arrived, kModeDataChange,
                                 kNoCallbackId, nullptr, -1);
    ASSERT_GT(link, 0);
    // Well past the ten deliveries an unacknowledged consumer gets.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (gArrivals.load() < 40 && std::chrono::steady_clock::now() < end) {
        clientCycle();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_GE(gArrivals.load(), 40);
}

} // namespace
