// The client transport's receive sockets and threads, its idle-connection
// records, and the listening link that a server's demand for network or
// asynchronous access opens. A socket of the test stands in for the server.
#include "kosp/client/client_transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kosp/client/address_tables.h"
#include "kosp/client/attach.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/client_support.h"
#include "kosp/client/exec_link.h"
#include "kosp/client/incoming_data.h"
#include "kosp/client/link_interface.h"
#include "kosp/client/link_listings.h"
#include "kosp/client/link_table.h"
#include "kosp/net/headers.h"
#include "kosp/net/net_settings.h"
#include "kosp/net/send_path.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/tcp_buckets.h"
#include "kosp/runtime/thread_test_support.h"
#include "globals_support.h"
#include "link_support.h"

using namespace kosp;
using kosp::test::descriptor;
using kosp::test::kAnswerBoundMs;
using kosp::test::loopbackUdpSocket;
using kosp::test::threadsNamed;

namespace {

template <typename Pred>
bool waitFor(Pred done, int ms = kosp::test::kAnswerBoundMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A one-block response for link lid carrying INT32 values.
std::vector<char> response(int lid, uint32_t starttime, const std::vector<int32_t>& values, int counter, int code)
{
    return test::oneBlockResponse(lid, starttime, FMT_INT32, values.data(), static_cast<int>(values.size() * 4),
                                  static_cast<int>(values.size()), counter, code, "SRVFEC");
}

class ClientTransport : public test::ClientTest {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        server_ = loopbackUdpSocket(&serverPort_);
        // SRV2 stands on a row of its own, where no datagram comes from.
        test::useNameFiles(dir(), "SRV,SRVFEC,SRVEQM,TEST\nSRV2,SRV2FEC,SRVEQM,TEST\n",
                           "SRVFEC,127.0.0.1," + std::to_string(serverPort_ - 9003) + "\nSRV2FEC,127.0.0.1," +
                               std::to_string(serverPort_ - 9003 + 1) + "\n");
        ASSERT_EQ(SetMulticastInterface("127.0.0.1"), 0);
    }
    void TearDown() override
    {
        stop_.store(true);
        if (responder_.joinable()) responder_.join();
        CloseClients(1);
        close(server_);
        test::dropNameFiles();
        ClientTest::TearDown();
    }
    void sendTo(int socket, const char* group, int port, const std::vector<char>& packet)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        inet_pton(AF_INET, group, &to.sin_addr);
        to.sin_port = htons(static_cast<uint16_t>(port));
        ASSERT_EQ(sendto(socket, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(packet.size()));
    }
    // Answers every request block on the server socket: answer(mode) gives
    // the completion code, 0 with the value 77.
    template <typename Answer>
    void respond(Answer answer)
    {
        responder_ = std::thread([this, answer] {
            std::vector<char> d(4096);
            while (!stop_.load()) {
                pollfd p{server_, POLLIN, 0};
                if (poll(&p, 1, 10) <= 0) continue;
                sockaddr_in from{};
                socklen_t length = sizeof from;
                const ssize_t n = recvfrom(server_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
                ReqHdrStruct h{};
                if (n <= 48 || prepIncomingRequestHdr(&h, d.data(), static_cast<int>(n)) != 0) continue;
                for (int at = 48; at < n;) {
                    SubReqHdr b{};
                    if (prepIncomingSubRequestHdr(7, &b, d.data() + at, static_cast<int>(n) - at) != 0) break;
                    at += b.msgSize;
                    const int code = answer(b.mode);
                    if ((b.mode & 7) == 0) continue;
                    requests_.fetch_add(1);
                    const auto r = response(b.id, static_cast<uint32_t>(b.startTime),
                                            code == 0 ? std::vector<int32_t>{77} : std::vector<int32_t>{}, ++counter_,
                                            code);
                    sendto(server_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
                }
            }
        });
    }

    int server_ = -1;
    int serverPort_ = 0;
    std::thread responder_;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    int counter_ = 0;
};

TEST_F(ClientTransport, ReceptionOnDemandNeedsTheTransport)
{
    EXPECT_EQ(ListenForIPMulticasts(), 106);
    EXPECT_EQ(ListenForIPNetGlobals(), 106);
    EXPECT_EQ(gListenForMCasts.load(), 0);
    EXPECT_EQ(mcastClnSck.load(), 0);

    // The client opens the globals socket at start, multicast only on demand.
    ASSERT_EQ(initClient(), 0);
    EXPECT_GT(glbClnSck.load(), 0);
    EXPECT_EQ(mcastClnSck.load(), 0);
    ASSERT_EQ(ListenForIPMulticasts(), 0);
    const int first = mcastClnSck.load();
    EXPECT_GT(first, 0);
    EXPECT_EQ(ListenForIPMulticasts(), 0);
    EXPECT_EQ(mcastClnSck.load(), first);
    EXPECT_TRUE(waitFor([] { return threadsNamed("RcvMcast") == 1 && threadsNamed("RcvGlb") == 1; }));

    // A client closed without freeing keeps its sockets; its threads end and
    // come back with the next start.
    CloseClients(0);
    EXPECT_TRUE(waitFor([] { return threadsNamed("RcvMcast") == 0 && threadsNamed("RcvGlb") == 0; }));
    EXPECT_EQ(mcastClnSck.load(), first);
    ASSERT_EQ(initClient(), 0);
    EXPECT_TRUE(waitFor([] { return threadsNamed("RcvMcast") == 1 && threadsNamed("RcvGlb") == 1; }));

    CloseClients(1);
    EXPECT_EQ(threadsNamed("RcvMcast"), 0);
    EXPECT_EQ(threadsNamed("RcvGlb"), 0);
    EXPECT_EQ(mcastClnSck.load(), 0);
    EXPECT_EQ(glbClnSck.load(), 0);
    EXPECT_EQ(gListenForMCasts.load(), 0);
}

// The receive areas take the size asked for (never below 64 KiB, the
// reads of joined datagrams) and answers and multicast data arrive in them.
TEST_F(ClientTransport, WorkAreaOfTheSizeAsked)
{
    ASSERT_EQ(initClient(), 0);
    EXPECT_EQ(initClnWorkArea(1000), 0);
    EXPECT_GE(clnWorkAreaSize.load(), kClientWorkAreaSize);
    EXPECT_EQ(initClnWorkArea(2 * kClientWorkAreaSize), 0);
    EXPECT_EQ(clnWorkAreaSize.load(), 2 * kClientWorkAreaSize);
    // Multicast data are received into the multicast work area.
    ASSERT_EQ(ListenForIPMulticasts(), 0);
    ASSERT_NE(mcstWorkArea.load(), nullptr);
    // The area is looked at as the receiver hands the datagram on, on its
    // own thread: it writes the area again with the next datagram.
    static std::atomic<bool> inArea;
    inArea = false;
    kosp::hooks::doProcessData.install(
        [](int stream, const char* data, int length, const sockaddr* from, int kind, const char* name) {
            if (data == mcstWorkArea.load() && length >= 10 && std::memcmp(data, "MCAST AREA", 10) == 0)
                inArea = true;
            doProcessData(stream, data, length, from, kind, name);
        });
    int senderPort = 0;
    const int sender = loopbackUdpSocket(&senderPort);
    const std::vector<char> marker{'M', 'C', 'A', 'S', 'T', ' ', 'A', 'R', 'E', 'A'};
    sendTo(sender, "127.0.0.1", GetMCastPort(), marker);
    EXPECT_TRUE(waitFor([&] { return inArea.load(); }));
    kosp::hooks::doProcessData.install(
        [](int stream, const char* data, int length, const sockaddr* from, int kind, const char* name) {
            doProcessData(stream, data, length, from, kind, name);
        });
    close(sender);
    respond([](int) { return 0; });
    int32_t value = 0;
    DTYPE out = descriptor(&value, 1, FMT_INT32);
    EXPECT_EQ(ExecLinkEx("/TEST/SRV/DEV", "VALUE", &out, nullptr, 1, kAnswerBoundMs), 0);
    EXPECT_EQ(value, 77);
}

TEST_F(ClientTransport, MulticastDataReachesANetworkLinkOnlyFromItsServer)
{
    static std::atomic<int> calls{0};
    static std::atomic<int> lastCode{-1};
    static char receiver[16];
    calls.store(0);
    // A link of another server, listed first, that holds the same
    // subscription id below.
    int32_t elsewhere = 0;
    DTYPE decoyOut = descriptor(&elsewhere, 1, FMT_INT32);
    const int decoy = _attachLink("/TEST/SRV2/DEV", "VALUE", &decoyOut, nullptr, 1, 60000, nullptr, kModeTimer,
                                  kNoCallbackId, nullptr, -1);
    ASSERT_GE(decoy, 0);
    int32_t value = 0;
    DTYPE out = descriptor(&value, 1, FMT_INT32);
    // SYNCNOTIFY: the thread that received the data calls back.
    const int lid = _attachLink("/TEST/SRV/DEV", "VALUE", &out, nullptr, 1, 1000,
                                [](int, int code) {
                                    pthread_getname_np(pthread_self(), receiver, sizeof receiver);
                                    lastCode.store(code);
                                    calls.fetch_add(1);
                                },
                                kModeTimer | kModeNetwork | kModeSyncNotify, kNoCallbackId, nullptr, -1);
    ASSERT_GE(lid, 0);
    ConTblEntry* e = linkEntry(lid);
    EXPECT_EQ(gListenForMCasts.load(), 1);
    EXPECT_EQ(e->mode.load() & kModeConnect, 0);
    EXPECT_EQ(FecTbl[e->fecIndex].TransProt, 8);
    // The link joined its server's group.
    const InAddr16 group = fixMcastHaddr(FecTbl[e->fecIndex].netAdr, (FecTbl[e->fecIndex].addrFlags & 1) == 0);
    EXPECT_EQ(std::memcmp(e->mcastAddr, group.bytes, 4), 0);
    char groupText[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, group.bytes, groupText, sizeof groupText);

    // Anyone may send to a group: a datagram from another port is dropped.
    int otherPort = 0;
    const int other = loopbackUdpSocket(&otherPort);
    const unsigned badBefore = gBadPacketCnts.load();
    sendTo(other, groupText, GetMCastPort(), response(lid, e->starttime, {13}, 1, 0));
    EXPECT_TRUE(waitFor([&] { return gBadPacketCnts.load() > badBefore; }));
    close(other);
    EXPECT_EQ(calls.load(), 0);

    sendTo(server_, groupText, GetMCastPort(), response(lid, e->starttime, {42}, 2, 0));
    ASSERT_TRUE(waitFor([] { return calls.load() >= 1; }));
    EXPECT_EQ(value, 42);
    EXPECT_EQ(lastCode.load(), 0);
    EXPECT_STREQ(receiver, "RcvMcast");

    // A block of the server's multicast contract names its subscription id
    // (start time 255), which the server gave the link.
    e->subId = 500;
    ConTblEntry* d = linkEntry(decoy);
    ASSERT_LT(decoy, lid);
    ASSERT_NE(d->fecIndex, e->fecIndex);
    d->subId = 500;
    sendTo(server_, groupText, GetMCastPort(), response(500, 255, {43}, 3, 0));
    ASSERT_TRUE(waitFor([] { return calls.load() >= 2; }));
    EXPECT_EQ(value, 43);
    EXPECT_EQ(elsewhere, 0);

    // Canceling the link leaves the group.
    _closeLink(lid);
    const unsigned char none[16] = {};
    EXPECT_EQ(std::memcmp(e->mcastAddr, none, 16), 0);
}

TEST_F(ClientTransport, IdleConnectionRecords)
{
    const struct {
        int seconds;
        int milliseconds;
    } durations[] = {{0, 1000}, {1, 1000}, {2, 2000}, {300, 300000}, {86400, 86400000}, {100000, 86400000}};
    for (const auto& d : durations) {
        SetIdleConnectionDuration(d.seconds);
        EXPECT_EQ(gTcpAllowedIdleTime.load(), d.milliseconds) << d.seconds;
    }
    SetIdleConnectionDuration(60);

    IdleConnection* a = AddIdleConnection(40, 3, 4);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->idleTime, 60000);
    EXPECT_EQ(AddIdleConnection(41, 3, 4), a);   // one record per row and transport
    IdleConnection* b = AddIdleConnection(42, 3, 64);
    ASSERT_NE(b, a);
    EXPECT_EQ(GetIdleConnection(3, 4), a);
    EXPECT_EQ(GetIdleConnection(3, 64), b);
    EXPECT_EQ(GetIdleConnection(4, 4), nullptr);
    EXPECT_EQ(GetIdleConnectionBySocket(42, 64), b);
    EXPECT_EQ(GetIdleConnectionBySocket(42, 4), nullptr);
    // Newest first: removing b gives a.
    EXPECT_EQ(RemoveIdleConnection(b), a);
    EXPECT_EQ(GetIdleConnection(3, 64), nullptr);
    EXPECT_EQ(RemoveIdleConnection(a), nullptr);
    EXPECT_EQ(GetIdleConnection(3, 4), nullptr);

    // Threads marking the same connection make one record.
    std::vector<std::thread> markers;
    std::atomic<IdleConnection*> seen[8];
    for (int i = 0; i < 8; ++i) markers.emplace_back([&seen, i] { seen[i].store(AddIdleConnection(50, 5, 4)); });
    for (auto& t : markers) t.join();
    for (auto& s : seen) EXPECT_EQ(s.load(), seen[0].load());

    // Closing a client connection drops its idle record; a socket that is
    // no client connection keeps it.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_NE(getTcpClnSck(pair[0], 6, 4), nullptr);
    ASSERT_NE(AddIdleConnection(pair[0], 6, 4), nullptr);
    ASSERT_NE(AddIdleConnection(pair[1], 7, 4), nullptr);
    CloseConnectionSocket(pair[1], 4, 1);
    EXPECT_NE(GetIdleConnection(7, 4), nullptr);
    CloseConnectionSocket(pair[0], 4, 1);
    EXPECT_EQ(GetIdleConnection(6, 4), nullptr);
    char byte;
    EXPECT_EQ(read(pair[1], &byte, 1), 0);   // the client's end is closed
    close(pair[1]);
    rmvIdleConnections();
    EXPECT_EQ(GetIdleConnection(5, 4), nullptr);
}

TEST_F(ClientTransport, TcpClientSocketRecords)
{
    EXPECT_EQ(getTcpClnSck(30, -1, 4), nullptr);   // no record made without a row
    TcpClnSck* a = getTcpClnSck(30, 2, 4);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->fecIndex, 2);
    EXPECT_EQ(a->transport, 4);
    EXPECT_EQ(getTcpClnSck(30, 3, 64), a);   // found by its socket
    ASSERT_NE(getTcpClnSck(31, 2, 4), nullptr);
    ASSERT_NE(getTcpClnSck(0, 2, 64), nullptr);
    EXPECT_EQ(findTcpClnSck(2, 4), 31);   // the newest connection of the row and kind
    EXPECT_EQ(findTcpClnSck(2, 8), 0);
    rmvTcpClnSck(31);
    EXPECT_EQ(getTcpClnSck(31, -1, -1), nullptr);
    EXPECT_EQ(findTcpClnSck(2, 4), 30);
    // Closing without a socket takes the record that has none.
    ASSERT_EQ(closeIPConnectionToFec(2, 0), 0);
    EXPECT_EQ(findTcpClnSck(2, 64), 0);
    EXPECT_NE(getTcpClnSck(30, -1, -1), nullptr);
    rmvTcpClnSckList();
    EXPECT_EQ(getTcpClnSck(30, -1, -1), nullptr);
}

TEST_F(ClientTransport, ConnectionsNoLinkUsesAreMarkedIdle)
{
    int32_t value = 0;
    DTYPE out = descriptor(&value, 1, FMT_INT32);
    const int lid = _attachLink("/TEST/SRV/DEV", "VALUE", &out, nullptr, 1, 1000, nullptr, kModeTimer, kNoCallbackId,
                                nullptr, -1);
    ASSERT_GT(lid, 0);
    ConTblEntry* e = linkEntry(lid);
    int used[2], unused[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, used), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, unused), 0);
    e->connSocket = used[0];
    e->mode.store(kModeTimer | kModeConnect);
    ASSERT_NE(getTcpClnSck(used[0], e->fecIndex, 4), nullptr);
    ASSERT_NE(getTcpClnSck(unused[0], e->fecIndex, 64), nullptr);
    checkTcpIdleConnections();
    EXPECT_EQ(GetIdleConnectionBySocket(used[0], 4), nullptr);
    EXPECT_NE(GetIdleConnectionBySocket(unused[0], 64), nullptr);

    // Closing the server's connections: its links lose the socket.
    FecTbl[e->fecIndex].TransProt = 4;
    ASSERT_EQ(closeIPConnectionToFec(e->fecIndex, used[0]), 0);
    EXPECT_EQ(e->connSocket, 0);
    EXPECT_EQ(getTcpClnSck(used[0], -1, -1), nullptr);
    char byte;
    EXPECT_EQ(read(used[1], &byte, 1), 0);
    close(used[1]);
    ASSERT_EQ(closeIPConnectionToFec(e->fecIndex, unused[0]), 0);
    close(unused[1]);
}

// Closing the client tells every link, those without a connection of
// their own too, and clears the connections the links share; a client
// opened again forgets the multicast group of an unfinished relocation.
TEST_F(ClientTransport, ClosingTellsEveryLinkAndReopeningForgetsARelocationsGroup)
{
    int32_t values[3] = {};
    const char* devices[3] = {"/TEST/SRV/DEV", "/TEST/SRV/DEV2", "/TEST/SRV/DEV3"};
    int lids[3];
    for (int i = 0; i < 3; ++i) {
        DTYPE out = descriptor(&values[i], 1, FMT_INT32);
        lids[i] = _attachLink(devices[i], "VALUE", &out, nullptr, 1, 1000, nullptr, kModeTimer, kNoCallbackId,
                              nullptr, -1);
        ASSERT_GT(lids[i], 0);
    }
    int shared[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, shared), 0);
    linkEntry(lids[1])->connSocket = shared[0];
    linkEntry(lids[2])->connSocket = shared[0];
    ClearMsgTable();
    ASSERT_EQ(CloseClientsEx(1, 1), 0);
    std::vector<MsgTblEntry> entries(kMsgTblSize);
    int count = kMsgTblSize;
    ASSERT_EQ(GetMsgTable(entries.data(), &count), 0);
    for (const char* device : devices) {
        const std::string told = std::string(transportName(linkEntry(lids[0])->transport)) + " link to " + device +
                                 "[VALUE] terminated";
        bool found = false;
        for (int i = 0; i < count; ++i) found = found || told == entries[static_cast<size_t>(i)].text;
        EXPECT_TRUE(found) << told;
    }
    EXPECT_EQ(linkEntry(lids[1])->connSocket, 0);
    EXPECT_EQ(linkEntry(lids[2])->connSocket, 0);
    close(shared[0]);
    close(shared[1]);

    std::memset(fecAddrMcGrp, 0x11, sizeof fecAddrMcGrp);
    ASSERT_EQ(initIPClient(0), 0);
    const unsigned char none[16] = {};
    EXPECT_EQ(std::memcmp(fecAddrMcGrp, none, sizeof none), 0);
}

// A client process's receive step leaves standard input alone, also when
// console commands are on: in an application that links the client (a
// Python prompt) it belongs to the application.
TEST_F(ClientTransport, TheReceiveStepLeavesStandardInputToTheApplication)
{
    int32_t value = 0;
    DTYPE out = descriptor(&value, 1, FMT_INT32);
    ASSERT_GT(_attachLink("/TEST/SRV/DEV", "VALUE", &out, nullptr, 1, 1000, nullptr, kModeTimer, kNoCallbackId,
                          nullptr, -1),
              0);
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    const int savedStdin = dup(STDIN_FILENO);
    ASSERT_EQ(dup2(input[0], STDIN_FILENO), STDIN_FILENO);
    ASSERT_EQ(write(input[1], "help\n", 5), 5);
    SetInterpretConsoleCommands(1);
    for (int i = 0; i < 5; ++i) doIPConsumer();
    int waiting = 0;
    ioctl(STDIN_FILENO, FIONREAD, &waiting);
    dup2(savedStdin, STDIN_FILENO);
    close(savedStdin);
    close(input[0]);
    close(input[1]);
    EXPECT_EQ(waiting, 5);
}

TEST_F(ClientTransport, IdleDurationFromTheEnvironment)
{
    // Read when the client transport starts.
    setenv("KOSP_TCP_IDLESECONDS", "45", 1);
    ASSERT_EQ(initClient(), 0);
    unsetenv("KOSP_TCP_IDLESECONDS");
    EXPECT_EQ(gTcpAllowedIdleTime.load(), 45000);
}

TEST_F(ClientTransport, DemandForAsynchronousAccessOpensAListeningLink)
{
    // The server answers a single read with 84 and serves a subscription.
    respond([](int mode) { return (mode & 7) == kModeSingle ? 84 : 0; });
    int32_t value = 0;
    DTYPE out = descriptor(&value, 1, FMT_INT32);
    ASSERT_EQ(ExecLinkEx("/TEST/SRV/DEV", "VALUE", &out, nullptr, 1, kAnswerBoundMs), 0);
    EXPECT_EQ(value, 77);
    int listening = -1;
    for (int i = 0; i < nConnectionTableEntries.load(); ++i)
        if (ConTblEntry* e = linkEntry(i); e != nullptr && e->callback == _cbLnkLsn) listening = i;
    ASSERT_GE(listening, 0);
    EXPECT_EQ(linkEntry(listening)->mode.load() & 7, kModeTimer);
    EXPECT_EQ(linkEntry(listening)->mode.load() & kModeNetwork, 0);

    // A later call binds to the listening link: no request of its own.
    const int before = requests_.load();
    value = 0;
    ASSERT_EQ(ExecLinkEx("/TEST/SRV/DEV", "VALUE", &out, nullptr, 1, kAnswerBoundMs), 0);
    EXPECT_EQ(value, 77);
    EXPECT_LE(requests_.load(), before + 1);   // at most the listening link's own renewal
    {
        // The console knows the listener also when a call has just bound to it.
        linkEntry(listening)->listenIdleCount = 0;
        test::ConsoleCapture console;
        outputConnectionStats(listening);
        const std::string stats = console.take();
        EXPECT_NE(stats.find(" Is Listening link: YES"), std::string::npos) << stats;
        EXPECT_EQ(stats.find(" Listening idle count:"), std::string::npos) << stats;
    }

    // Without dependents the listening link closes itself after 300 callbacks.
    ConTblEntry* l = linkEntry(listening);
    l->listenIdleCount = 298;
    _cbLnkLsn(listening, 0);
    EXPECT_NE(l->mode.load() & 7, 0);
    _cbLnkLsn(listening, 0);
    EXPECT_EQ(l->callback, nullptr);
}

TEST_F(ClientTransport, DemandForNetworkAccessListensOnTheServersGroup)
{
    respond([](int mode) { return (mode & 7) == kModeSingle ? 52 : 0; });
    int32_t value = 0;
    DTYPE out = descriptor(&value, 1, FMT_INT32);
    ASSERT_EQ(ExecLinkEx("/TEST/SRV/DEV", "VALUE", &out, nullptr, 1, kAnswerBoundMs), 0);
    EXPECT_EQ(value, 77);
    EXPECT_EQ(gListenForMCasts.load(), 1);
    bool network = false;
    for (int i = 0; i < nConnectionTableEntries.load(); ++i)
        if (ConTblEntry* e = linkEntry(i); e != nullptr && e->callback == _cbLnkLsn)
            network = (e->mode.load() & kModeNetwork) != 0 && e->mcastAddr[0] != 0;
    EXPECT_TRUE(network);
}

TEST_F(ClientTransport, TheCyclersCycleNumberIsANetworkGlobal)
{
    test::useNameFiles(dir(), "CYCLER,SRVFEC,SRVEQM,TEST\n", "SRVFEC,127.0.0.1," + std::to_string(serverPort_ - 9003) + "\n");
    respond([](int) { return 84; });
    // The cycler multicasts its cycle number: the call listens for it and
    // asks the server nothing.
    std::atomic<bool> stop{false};
    std::thread cycler([&] {
        for (int32_t n = 1; !stop.load(); ++n) {
            test::feed("127.0.0.1", test::globalsPacket(7, {test::block("CycleNumber", FMT_INT32, &n, 1, 1000 + n, 0)}));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    int32_t value = 0;
    DTYPE out = descriptor(&value, 1, FMT_INT32);
    EXPECT_EQ(ExecLinkEx("/TEST/CYCLER/DEV", "CycleNumber", &out, nullptr, 1, kAnswerBoundMs), 0);
    stop = true;
    cycler.join();
    EXPECT_GT(value, 0);
    EXPECT_EQ(requests_.load(), 0);
}

} // namespace

namespace {

using ResponseFraming = kosp::test::ClientTest;

// A header of another protocol level stops the framing of a TCP read; what
// is reported consumed is the whole message before it, not the refused
// header.
TEST_F(ResponseFraming, AHeaderOfAnotherLevelIsNotCountedAsConsumed)
{
    auto* b = static_cast<TcpBucket*>(calloc(1, sizeof(TcpBucket)));
    new (&b->state) std::atomic<int32_t>(kBucketEnded);
    b->socket = 1000;
    b->transport = 4;
    b->protocolLevel = 7;
    b->bufferLength = 16384 + 64;
    b->buffer = static_cast<char*>(calloc(1, static_cast<size_t>(b->bufferLength)));
    ASSERT_EQ(addBucketToList(b), 0);
    const int32_t value = 5;
    std::vector<char> bytes = kosp::test::oneBlockResponse(1, 1000, FMT_INT32, &value, 4, 1, 0, 0, "SRVFEC");
    ASSERT_EQ(bytes.size(), 92u);
    char level6[32] = {};
    const uint16_t total = 60;
    std::memcpy(level6, &total, 2);
    const int16_t marker = 6;
    std::memcpy(level6 + 18, &marker, 2);
    bytes.insert(bytes.end(), level6, level6 + sizeof level6);
    EXPECT_EQ(processTCPDataPacket(b->socket, bytes.data(), static_cast<int>(bytes.size()), nullptr, 4), 92);
    EXPECT_EQ(b->closeRequested, 1);
    removeBucketFromList(b);
    free(b->buffer);
    free(b);
}

// A stream header of another level closes the connection, and the log
// names the header's level (a level-6 stream header begins with its length).
TEST_F(ResponseFraming, AStreamHeaderOfAnotherLevelIsToldWithItsLevel)
{
    SetRunAsServer();
    auto* b = static_cast<TcpBucket*>(calloc(1, sizeof(TcpBucket)));
    new (&b->state) std::atomic<int32_t>(kBucketEnded);
    b->socket = 1000;
    b->transport = 64;
    b->protocolLevel = 7;
    b->bufferLength = 64;
    b->buffer = static_cast<char*>(calloc(1, static_cast<size_t>(b->bufferLength)));
    b->collectorLength = 32;
    b->collector = static_cast<char*>(calloc(1, 32));
    const int32_t total = 100;
    std::memcpy(b->collector, &total, 4);
    const int16_t marker = 6;
    std::memcpy(b->collector + 20, &marker, 2);
    EXPECT_EQ(processTCPDataStream(b, 32), 0);
    EXPECT_EQ(b->closeRequested, 1);
    const std::string log = kosp::test::readFile(path("fec.log"));
    EXPECT_NE(log.find("protocol mis-match 6 vs 7"), std::string::npos) << log;
    free(b->collector);
    free(b->buffer);
    free(b);
}

} // namespace
