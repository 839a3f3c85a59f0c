// The link table, the request packing and the intake, against a UDP socket
// of the test that stands where the server's row points (it only receives
// requests; responses are written into the intake directly).
#include "kosp/client/link_table.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kosp/client/address_tables.h"
#include "kosp/client/attach.h"
#include "kosp/client/callback_groups.h"
#include "kosp/client/filter_links.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/client_support.h"
#include "kosp/client/exec_link.h"
#include "link_support.h"
#include "kosp/client/incoming_data.h"
#include "kosp/client/link_interface.h"
#include "kosp/client/mca_links.h"
#include "kosp/client/notification.h"
#include "kosp/client/redirection.h"
#include "kosp/client/wildcard_links.h"
#include "kosp/net/headers.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/fixed_text.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/struct_registry.h"
#include "kosp/runtime/timestamps.h"

using namespace kosp;
using kosp::test::descriptor;

namespace {

void groupMember(int, int) {}

class LinkTable : public test::ClientTest {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        sink_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int room = 1 << 22;
        setsockopt(sink_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        ASSERT_EQ(bind(sink_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t length = sizeof a;
        getsockname(sink_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
        test::useNameFiles(dir(), "SINK,SINKFEC,SNKEQM,TEST\n",
                           "SINKFEC,127.0.0.1," + std::to_string(port_ - 9003) + "\n");
    }
    void TearDown() override
    {
        CloseClients(1);
        close(sink_);
        test::dropNameFiles();
        ClientTest::TearDown();
    }
    int attach(const char* device, DTYPE* out, DTYPE* in = nullptr, int mode = kModeTimer, int access = 1)
    {
        return _attachLink((std::string("/TEST/SINK/") + device).c_str(), "VALUE", out, in, access, 1000, nullptr,
                           mode, kNoCallbackId, nullptr, -1);
    }
    // Link lid as canceled, last started and answered at the time given.
    ConTblEntry* cancel(int lid, uint32_t at)
    {
        ConTblEntry* e = linkEntry(lid);
        // The test reports an exception as its failure.
        if (e == nullptr) throw std::logic_error(std::string("no link ").append(std::to_string(lid)));
        e->mode = 0;
        e->heartbeat = 0;
        e->callbackDue = 0;
        e->starttime = at;
        e->lastArrival = static_cast<int32_t>(at);
        return e;
    }
    // Every request datagram waiting at the sink.
    std::vector<std::vector<char>> requests()
    {
        std::vector<std::vector<char>> got;
        pollfd p{sink_, POLLIN, 0};
        while (poll(&p, 1, 200) > 0) {
            std::vector<char> d(2000);
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n = recvfrom(sink_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n <= 0) break;
            d.resize(static_cast<size_t>(n));
            clientPort_ = ntohs(from.sin_port);
            got.push_back(std::move(d));
        }
        return got;
    }
    // A one-block level-7 response for link lid carrying data.
    std::vector<char> response(int lid, const void* data, int bytes, int counter, int code = 0)
    {
        const ConTblEntry* e = linkEntry(lid);
        return test::oneBlockResponse(lid, e->starttime, e->formatOut, data, bytes, bytes / 4, counter, code, "SINKFEC");
    }
    // A link of device to the sink with the given queue depth, its request
    // sent.
    int sentLink(const char* device, int32_t* value, int queueDepth)
    {
        SetClnRecvQueueDepth(queueDepth);
        DTYPE out = descriptor(value, 1, FMT_INT32);
        const int lid = attach(device, &out);
        if (lid >= 1) {
            checkSubscriptions(0);
            requests();
        }
        return lid;
    }
    // The server's response of one value for link lid, taken in.
    int arrive(int lid, int32_t value, int counter)
    {
        const auto r = response(lid, &value, 4, counter);
        const sockaddr_in server = serverAddress();
        return doProcessData(0, r.data(), static_cast<int>(r.size()), reinterpret_cast<const sockaddr*>(&server), 8,
                             nullptr);
    }
    sockaddr_in serverAddress() const
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port_));
        return a;
    }
    int sink_ = -1;
    int port_ = 0;
    int clientPort_ = 0;
};

TEST_F(LinkTable, EqualRequestsShareOneLinkOthersDoNot)
{
    int32_t a = 0, b = 0, c[2] = {};
    DTYPE outA = descriptor(&a, 1, FMT_INT32);
    DTYPE outB = descriptor(&b, 1, FMT_INT32);
    DTYPE outC = descriptor(c, 2, FMT_INT32);
    const int first = attach("DEV", &outA);
    ASSERT_GE(first, 1);
    const int second = attach("dev", &outB);
    ASSERT_GE(second, 1);
    EXPECT_NE(second, first);
    EXPECT_EQ(linkEntry(second)->parentLink, first);
    EXPECT_EQ(outB.transferFlag, first);
    const int other = attach("DEV", &outC);
    EXPECT_EQ(linkEntry(other)->parentLink, 0);
    int32_t input = 5;
    DTYPE in = descriptor(&input, 1, FMT_INT32);
    const int written = attach("DEV", &outA, &in, kModeTimer, 3);
    EXPECT_EQ(linkEntry(written)->parentLink, 0);
    SetAllowDependentLinks(0);
    int32_t d = 0;
    DTYPE outD = descriptor(&d, 1, FMT_INT32);
    EXPECT_EQ(attach("DEV", &outD), -114);
}

TEST_F(LinkTable, LongDeviceNamesKeepTheirRestInAnExtension)
{
    const std::string device(70, 'D');
    int32_t v = 0;
    DTYPE out = descriptor(&v, 1, FMT_INT32);
    const int lid = attach((device.substr(0, 69) + "E").c_str(), &out);
    ASSERT_GE(lid, 1);
    const ConTblEntry* e = linkEntry(lid);
    EXPECT_EQ(e->devName[63], '&');
    EXPECT_EQ(e->devNameExtSize, 8);
    EXPECT_EQ(std::string(e->devNameExt), "DDDDDDE");
    int32_t w = 0;
    DTYPE again = descriptor(&w, 1, FMT_INT32);
    EXPECT_EQ(linkEntry(attach((device.substr(0, 69) + "E").c_str(), &again))->parentLink, lid);
    // A rest that fills its even size is matched to its end: a name one
    // character longer is another device, and so is one that ends sooner.
    const std::string even = std::string(70, 'D') + "E";
    const int evenLid = attach(even.c_str(), &again);
    ASSERT_GE(evenLid, 1);
    EXPECT_EQ(linkEntry(evenLid)->devNameExtSize, 8);
    for (const std::string& other : {even + "F", even.substr(0, 70)}) {
        int32_t x = 0;
        DTYPE o = descriptor(&x, 1, FMT_INT32);
        const int otherLid = attach(other.c_str(), &o);
        ASSERT_GE(otherLid, 1) << other.size();
        EXPECT_EQ(linkEntry(otherLid)->parentLink, 0) << other.size();
    }
    const std::string exact(64, 'X');
    const int whole = attach(exact.c_str(), &again);
    EXPECT_EQ(linkEntry(whole)->devNameExt, nullptr);
    EXPECT_EQ(std::string(linkEntry(whole)->devName, 64), exact);
}

// Message-table entries that name the attach of link lid.
int attachMessagesOf(int lid)
{
    std::vector<MsgTblEntry> entries(kMsgTblSize);
    int count = kMsgTblSize;
    if (GetMsgTable(entries.data(), &count) != 0) return -1;
    const std::string tail = "linkId: " + std::to_string(lid) + ")";
    int found = 0;
    for (int i = 0; i < count; ++i) {
        const std::string text = entries[static_cast<size_t>(i)].text;
        found += text.rfind("AttachLink ", 0) == 0 && text.find(tail) != std::string::npos;
    }
    return found;
}

// A REGISTER link sends no request, also with flag bits; a link that joins
// another becomes one and enters no attach message.
TEST_F(LinkTable, RegisterLinksSendNothing)
{
    int32_t a = 0, b = 0, c = 0;
    DTYPE outA = descriptor(&a, 1, FMT_INT32), outB = descriptor(&b, 1, FMT_INT32), outC = descriptor(&c, 1, FMT_INT32);
    const int listening = attach("REG", &outA, nullptr, kModeRegister | kModeSyncNotify);
    ASSERT_GE(listening, 1);
    EXPECT_EQ(linkEntry(listening)->heartbeat.load(), 0u);
    checkSubscriptions(0);
    EXPECT_TRUE(requests().empty());
    const int parent = attach("DEV", &outB);
    const int dependent = attach("DEV", &outC);
    ASSERT_EQ(linkEntry(dependent)->parentLink, parent);
    EXPECT_EQ(linkEntry(dependent)->mode.load(), kModeRegister);
    EXPECT_EQ(attachMessagesOf(parent), 1);
    EXPECT_EQ(attachMessagesOf(dependent), 0);
}

TEST_F(LinkTable, CapacityGrowsByFiveHundredOrRefuses)
{
    EXPECT_EQ(SetConnectionTableCapacity(9), 103);
    ASSERT_EQ(SetConnectionTableCapacity(10), 0);
    int32_t values[20] = {};
    std::vector<DTYPE> outs;
    for (int i = 0; i < 20; ++i) outs.push_back(descriptor(&values[i], 1, FMT_INT32));
    for (int i = 1; i < 10; ++i) ASSERT_GE(attach(std::string("D").append(std::to_string(i)).c_str(), &outs[static_cast<size_t>(i)]), 1);
    gAllowAutoGrowConnectionTable = 0;
    EXPECT_EQ(attach("D10", &outs[10]), -77);
    gAllowAutoGrowConnectionTable = 1;
    const int eleventh = attach("D10", &outs[10]);
    EXPECT_EQ(eleventh, 10);
    EXPECT_EQ(conTblSlots(), 510);
    EXPECT_EQ(std::string(linkEntry(1)->devName), "D1");   // entries keep their ids
    ASSERT_EQ(SetConnectionTableCapacity(5000), 0);
    EXPECT_EQ(std::string(linkEntry(10)->devName), "D10");
}

TEST_F(LinkTable, CanceledSlotsAreReusedAfterTwoSeconds)
{
    int32_t a = 0;
    DTYPE out = descriptor(&a, 1, FMT_INT32);
    const int lid = attach("OLD", &out);
    const auto now = static_cast<uint32_t>(time(nullptr));
    ConTblEntry* e = cancel(lid, now - 1);
    int32_t b = 0;
    DTYPE other = descriptor(&b, 1, FMT_INT32);
    EXPECT_NE(attach("NEW", &other), lid);
    e->starttime = now - 3;
    e->lastArrival = static_cast<int32_t>(now - 3);
    {
        // Not while the intake reads it: the block there is read whole,
        // and a new request takes another slot.
        const IntakeRead reading(e);
        ASSERT_TRUE(reading);
        int32_t d = 0;
        DTYPE meanwhile = descriptor(&d, 1, FMT_INT32);
        EXPECT_NE(attach("MEANWHILE", &meanwhile), lid);
        EXPECT_STREQ(e->devName, "OLD");
    }
    int32_t c = 0;
    DTYPE third = descriptor(&c, 1, FMT_INT32);
    EXPECT_EQ(attach("THIRD", &third), lid);
    EXPECT_EQ(std::string(linkEntry(lid)->devName), "THIRD");
}

// What another attach reads of a link it finds in the table is there when
// the table's lock is let go, before the link's own attach goes on: its
// key, its access and the room of its output.
TEST_F(LinkTable, AFoundSlotCarriesItsKeyAccessAndRoom)
{
    int32_t values[4] = {};
    DTYPE out = descriptor(values, 4, FMT_INT32);
    const int lid = getConTblEntry(&out, nullptr, "TEST", "SINK", "DEV", "VALUE", 0x201, -1);
    ASSERT_GE(lid, 1);
    const ConTblEntry* e = linkEntry(lid);
    EXPECT_STREQ(e->linkName, "/TEST/SINK/DEV[VALUE]");
    EXPECT_EQ(e->access, 0x201);
    EXPECT_EQ(e->outBufferSize, 16u);
}

// A reused slot whose output buffer cannot be had is canceled again, not
// left registered for good: the next request takes it. Run in a process of
// its own whose allocator answers null, with little address space left.
TEST_F(LinkTable, ReusedSlotThatCannotBeFilledIsReusedAgain)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const test::AllocatorMayReturnNull mayFail;
    EXPECT_EXIT(
        {
            int32_t a = 0;
            DTYPE out = descriptor(&a, 1, FMT_INT32);
            const int lid = attach("OLD", &out);
            const auto aged = static_cast<uint32_t>(time(nullptr)) - 3;
            ConTblEntry* e = cancel(lid, aged);
            test::leaveAddressSpace(256LL << 20);
            DTYPE big = descriptor(nullptr, 1 << 28, FMT_INT32);   // 1 GB, the link's own
            const int failed = attach("BIG", &big);
            const bool canceled = (e->mode.load() & 7) == 0 && e->heartbeat.load() == 0;
            int32_t c = 0;
            DTYPE next = descriptor(&c, 1, FMT_INT32);
            e->starttime = aged;
            std::_Exit(failed == -51 && canceled && attach("NEXT", &next) == lid ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(LinkTable, RenewalThresholdScalesWithTheRate)
{
    int32_t a = 0;
    DTYPE out = descriptor(&a, 1, FMT_INT32);
    const int lid = _attachLink("/TEST/SINK/DEV", "VALUE", &out, nullptr, 1, 100, nullptr, kModeTimer, kNoCallbackId,
                                nullptr, -1);
    ASSERT_GE(lid, 1);
    ASSERT_EQ(SetSubscriptionRenewalThreshold(lid, 50), 0);
    int threshold = 0;
    ASSERT_EQ(GetSubscriptionRenewalThreshold(lid, &threshold), 0);
    EXPECT_EQ(threshold, 300);
    ASSERT_EQ(SetSubscriptionRenewalThreshold(lid, 10), 0);
    EXPECT_EQ(getSubsRenewalCutoff(linkEntry(lid)), 60);
    EXPECT_EQ(SetSubscriptionRenewalThreshold(lid, 5), 37);
    EXPECT_EQ(SetSubscriptionRenewalThreshold(lid, 95), 37);
    EXPECT_EQ(SetSubscriptionRenewalThreshold(9999, 50), 63);
}

// Half the renewal cut-off is taken in whole numbers: with a cut-off of 11
// a counter of 5 is not below half of it.
TEST_F(LinkTable, RenewalHalvesTheCutOffInWholeNumbers)
{
    int32_t value = 0;
    const int lid = sentLink("DEV", &value, 0);
    ASSERT_GE(lid, 1);
    ConTblEntry* e = linkEntry(lid);
    e->renewalThreshold = 11;
    struct {
        int counter;
        uint32_t heartbeat;
    } const cases[] = {{4, kHeartbeatSend}, {5, 0x7fff}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.counter);
        e->heartbeat.store(1);
        e->ackSent = 0;
        ASSERT_GT(arrive(lid, c.counter, c.counter), 0);
        EXPECT_EQ(e->heartbeat.load(), c.heartbeat);
    }
}

// VARIM_USER is read when the first block goes to a "VIREVA" module, not
// at the first block the process sends.
TEST_F(LinkTable, VarimUserIsReadAtTheFirstBlockToVireva)
{
    test::useNameFiles(dir(), "SINK,SINKFEC,SNKEQM,TEST\nVIR,SINKFEC,VIREVA,TEST\n",
                       "SINKFEC,127.0.0.1," + std::to_string(port_ - 9003) + "\n");
    auto userOf = [](const std::vector<char>& d) {
        ReqHdrStruct h{};
        EXPECT_EQ(prepIncomingRequestHdr(&h, d.data(), static_cast<int>(d.size())), 0);
        return std::string(h.userName, ::strnlen(h.userName, sizeof h.userName));
    };
    setenv("VARIM_USER", "alice", 1);
    int32_t a = 0, b = 0;
    DTYPE outA = descriptor(&a, 1, FMT_INT32), outB = descriptor(&b, 1, FMT_INT32);
    ASSERT_GE(attach("DEV", &outA), 1);
    checkSubscriptions(0);
    auto sent = requests();
    ASSERT_FALSE(sent.empty());
    EXPECT_NE(userOf(sent[0]), "alice");
    EXPECT_STREQ(GetVarimUserName(), "");
    setenv("VARIM_USER", "bob", 1);
    ASSERT_GE(_attachLink("/TEST/VIR/DEV", "VALUE", &outB, nullptr, 1, 1000, nullptr, kModeTimer, kNoCallbackId,
                          nullptr, -1),
              1);
    checkSubscriptions(0);
    sent = requests();
    unsetenv("VARIM_USER");
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(userOf(sent.back()), "bob");
    EXPECT_STREQ(GetVarimUserName(), "bob");
}

// A connected link whose connection cannot be made is told 98 and waits a
// second before the next attempt.
TEST_F(LinkTable, AConnectedLinkWithoutAConnectionIsMarkedTimedOut)
{
    // Holds the server's TCP port unlistened: a connect is refused.
    const int tcp = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = serverAddress();
    a.sin_port = htons(static_cast<uint16_t>(port_ - 9003 + 8503));
    if (bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(tcp);
        GTEST_SKIP() << "the TCP port is taken";
    }
    int32_t value = 0;
    DTYPE out = descriptor(&value, 1, FMT_INT32);
    const int lid = attach("DEV", &out, nullptr, kModeTimer | kModeConnect);
    ASSERT_GE(lid, 1);
    checkSubscriptions(0);
    close(tcp);
    const ConTblEntry* e = linkEntry(lid);
    EXPECT_EQ(e->connSocket, 0);
    EXPECT_EQ(e->linkStatus, 98);
    EXPECT_EQ(e->heartbeat.load(), 1u);
    EXPECT_EQ(e->callbackDue, 1);
    EXPECT_TRUE(requests().empty());
}

TEST_F(LinkTable, InputOfThreeThousandBytesGoesOutInThreeBlocks)
{
    std::vector<char> input(3000);
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 7);
    DTYPE in = descriptor(input.data(), 3000, FMT_BYTE);
    const int lid = attach("DEV", nullptr, &in, kModeSingle, 2);
    ASSERT_GE(lid, 1);
    std::vector<std::vector<char>> got;
    for (int pass = 0; pass < 3; ++pass) {
        checkSubscriptions(0);
        for (auto& d : requests()) got.push_back(std::move(d));
    }
    ASSERT_EQ(got.size(), 3u);
    std::vector<char> joined;
    int blkId = -1;
    for (int i = 0; i < 3; ++i) {
        const auto& d = got[static_cast<size_t>(i)];
        ReqHdrStruct h{};
        ASSERT_EQ(prepIncomingRequestHdr(&h, d.data(), static_cast<int>(d.size())), 0);
        SubReqHdr b{};
        ASSERT_EQ(prepIncomingSubRequestHdr(7, &b, d.data() + 48, static_cast<int>(d.size()) - 48), 0);
        EXPECT_EQ(b.numBlks, 3);
        EXPECT_EQ(b.blkNum, i + 1);
        if (blkId < 0) blkId = b.blkId;
        EXPECT_EQ(b.blkId, blkId);
        const int length = b.msgSize - 212;
        EXPECT_EQ(length, i < 2 ? 1212 : 576);
        joined.insert(joined.end(), d.begin() + 48 + 212, d.begin() + 48 + 212 + length);
    }
    EXPECT_EQ(joined, input);
}

// The blocks of every request datagram at the sink: header fields and the
// input each carries behind its extension.
struct SentBlock {
    SubReqHdr header;
    std::string extension;
    std::string input;
};
std::vector<SentBlock> sentBlocks(const std::vector<std::vector<char>>& datagrams)
{
    std::vector<SentBlock> got;
    for (const auto& d : datagrams) {
        ReqHdrStruct h{};
        if (prepIncomingRequestHdr(&h, d.data(), static_cast<int>(d.size())) != 0) continue;
        int at = 48;
        while (at < static_cast<int>(d.size())) {
            SentBlock b{};
            if (prepIncomingSubRequestHdr(7, &b.header, d.data() + at, static_cast<int>(d.size()) - at) != 0) break;
            // Sizes count the extension in every block; only the first
            // carries it.
            const int carried = b.header.blkNum == 1 ? b.header.extSize : 0;
            const char* ext = d.data() + at + 212;
            b.extension.assign(ext, static_cast<size_t>(carried));
            b.input.assign(ext + carried, static_cast<size_t>(b.header.msgSize - 212 - b.header.extSize));
            at += b.header.msgSize - b.header.extSize + carried;
            got.push_back(std::move(b));
        }
        EXPECT_EQ(at, static_cast<int>(d.size()));
    }
    return got;
}

// A device name of 65 characters or more sends its rest ahead of the input
// in the request's first block: the two share that block, every block counts
// the rest in its sizes, and no input byte is left behind, also when the
// canceled link is used again.
TEST_F(LinkTable, LongDeviceNamesSendTheirWholeInput)
{
    const std::string device = std::string(69, 'L') + "E";
    int32_t value = 0x01020304;
    DTYPE in4 = descriptor(&value, 1, FMT_INT32);
    const int small = attach(device.c_str(), nullptr, &in4, kModeSingle, 2);
    ASSERT_GE(small, 1);
    checkSubscriptions(0);
    auto blocks = sentBlocks(requests());
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].header.numBlks, 1);
    EXPECT_EQ(blocks[0].extension.substr(0, 7), "LLLLLLE");
    EXPECT_EQ(blocks[0].input, std::string(reinterpret_cast<const char*>(&value), 4));

    std::vector<int32_t> big(302);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<int32_t>(i * 2654435761u);
    const std::string whole(reinterpret_cast<const char*>(big.data()), big.size() * 4);
    DTYPE in = descriptor(big.data(), 302, FMT_INT32);
    const int lid = attach(device.c_str(), nullptr, &in, kModeSingle, 2);
    ASSERT_GE(lid, 1);
    for (int round = 0; round < 2; ++round) {
        std::vector<SentBlock> sent;
        for (int pass = 0; pass < 3; ++pass) {
            checkSubscriptions(0);
            for (auto& b : sentBlocks(requests())) sent.push_back(std::move(b));
        }
        ASSERT_EQ(sent.size(), 2u) << "round " << round;
        std::string joined;
        for (size_t i = 0; i < sent.size(); ++i) {
            const SubReqHdr& h = sent[i].header;
            EXPECT_EQ(h.numBlks, 2);
            EXPECT_EQ(h.blkNum, static_cast<int>(i) + 1);
            EXPECT_EQ(h.extSize, 8);
            EXPECT_EQ(h.mtu, 1212);
            EXPECT_EQ(sent[i].extension, i == 0 ? std::string("LLLLLLE") + '\0' : "");
            EXPECT_EQ(sent[i].input.size(), i == 0 ? 1204u : 4u);
            joined += sent[i].input;
        }
        EXPECT_EQ(joined, whole) << "round " << round;
        // Canceled and answered long ago: the same call takes the slot again.
        cancel(lid, static_cast<uint32_t>(time(nullptr)) - 10);
        ASSERT_EQ(attach(device.c_str(), nullptr, &in, kModeSingle, 2), lid);
    }
}

TEST_F(LinkTable, DueLinksOfOneServerShareADatagram)
{
    std::vector<int32_t> values(600);
    std::vector<DTYPE> outs;
    for (size_t i = 0; i < values.size(); ++i) outs.push_back(descriptor(&values[i], 1, FMT_INT32));
    for (size_t i = 0; i < values.size(); ++i)
        ASSERT_GE(attach(("DEV" + std::to_string(i)).c_str(), &outs[i]), 1);
    checkSubscriptions(0);
    const auto got = requests();
    int blocks = 0;
    for (const auto& d : got) {
        EXPECT_LE(d.size(), 1472u);
        ReqHdrStruct h{};
        ASSERT_EQ(prepIncomingRequestHdr(&h, d.data(), static_cast<int>(d.size())), 0);
        blocks += h.numberSegments;
    }
    EXPECT_EQ(blocks, 600);
    EXPECT_LE(got.size(), 100u);
}

TEST_F(LinkTable, LocalTimeSynchronizationHoldsBackStampsFromAhead)
{
    // This host's data time runs 100 s behind the server's clock.
    gDataTimeStampOffset.store(-100.0);
    const sockaddr_in server = serverAddress();
    const auto* from = reinterpret_cast<const sockaddr*>(&server);
    for (int synchronize : {0, 1}) {
        SystemLocalDataTimeSynchronization.store(synchronize);
        int32_t value = 0;
        DTYPE out = descriptor(&value, 1, FMT_INT32);
        const int lid = attach(synchronize ? "DEV1" : "DEV2", &out);
        ASSERT_GE(lid, 1);
        checkSubscriptions(0);
        requests();
        const int32_t v = 7;
        const auto r = response(lid, &v, 4, 1);
        const auto sent = static_cast<uint32_t>(time(nullptr));
        ASSERT_GT(doProcessData(0, r.data(), static_cast<int>(r.size()), from, 8, nullptr), 0);
        const ConTblEntry* e = linkEntry(lid);
        if (synchronize) EXPECT_NEAR(e->dtimestamp, sent - 100.0, 2.0);
        else EXPECT_NEAR(e->dtimestamp, sent, 1.0);
    }
    SystemLocalDataTimeSynchronization.store(0);
    gDataTimeStampOffset.store(0.0);
}

// The link of a synchronous call that a bound call marked as waited for is
// released by its own notification only, once everything of the arrival is
// settled: released earlier, its caller could reuse the buffer that the
// notification still reads.
TEST_F(LinkTable, ACallsLinkIsReleasedByItsNotificationOnly)
{
    int32_t value = 0;
    DTYPE out = descriptor(&value, 1, FMT_INT32);
    const int lid = attach("DEV", &out, nullptr, kModeSingle | kModeSyncNotify);
    ASSERT_GE(lid, 1);
    checkSubscriptions(0);
    requests();
    ConTblEntry* e = linkEntry(lid);
    e->callback = _cbExecLink;
    e->nonexistCount = -1;
    e->syncWait.store(1);
    static std::atomic<int> waitingWhenTold{-1};
    e->arrivalArg.store(e);
    e->arrivalNotice.store([](void* link) { waitingWhenTold.store(static_cast<ConTblEntry*>(link)->syncWait.load()); });
    ASSERT_GT(arrive(lid, 5, 1), 0);
    EXPECT_EQ(waitingWhenTold.load(), 1);
    EXPECT_EQ(e->syncWait.load(), 0);
    EXPECT_EQ(value, 5);
}

// Arrivals while a notification is pending wait in the queue up to its
// depth; a member of a wildcard group, whose callback tells the whole
// group, has none of them queued.
TEST_F(LinkTable, ArrivalsQueueUpToTheDepthAndOnlyFromTheServer)
{
    struct {
        const char* device;
        bool groupMember;
        int queued;
        int count;
    } const cases[] = {{"DEV", false, 2, 3}, {"GRP", true, 0, 1}};
    int32_t values[2] = {};
    int plain = -1;
    for (int k = 0; k < 2; ++k) {
        const auto& c = cases[k];
        SCOPED_TRACE(c.device);
        const int lid = sentLink(c.device, &values[k], 3);
        ASSERT_GE(lid, 1);
        ConTblEntry* e = linkEntry(lid);
        if (c.groupMember) e->callback = asLinkCallback(wcGroupCallback);
        else plain = lid;
        for (int i = 1; i <= 4; ++i) EXPECT_GT(arrive(lid, 100 + i, i), 0);
        EXPECT_EQ(values[k], 101);   // the first is delivered
        int queued = 0;
        for (LinkQueueEntry* q = e->queue; q != nullptr; q = q->next) ++queued;
        EXPECT_EQ(queued, c.queued);
        EXPECT_EQ(e->queueCount, c.count);
        e->callback = nullptr;   // no group behind it to tell
    }

    // The same response from another port is dropped and counted.
    const unsigned bad = gBadPacketCnts.load();
    sockaddr_in stranger = serverAddress();
    stranger.sin_port = htons(static_cast<uint16_t>(port_ + 1));
    const int32_t v = 999;
    const auto r = response(plain, &v, 4, 9);
    doProcessData(0, r.data(), static_cast<int>(r.size()), reinterpret_cast<const sockaddr*>(&stranger), 8, nullptr);
    EXPECT_EQ(gBadPacketCnts.load(), bad + 1);
    EXPECT_EQ(values[0], 101);
}

std::atomic<int> gGroupCalls{0};
void countedGroup(int, int) { gGroupCalls.fetch_add(1); }

// Queued arrivals of a grouped link wait for the group's cycle: a group
// that holds the link back keeps them, and the member that completes the
// cycle has them delivered with its own.
TEST_F(LinkTable, GroupedQueuesAreDrainedInTheGroupsCycle)
{
    int32_t a = 0, b = 0;
    const int first = sentLink("GA", &a, 3);
    const int second = sentLink("GB", &b, 3);
    ASSERT_GE(first, 1);
    ASSERT_GE(second, 1);
    for (int lid : {first, second}) {
        linkEntry(lid)->callback = countedGroup;
        ASSERT_EQ(AddLinkToGroup(lid), 0);
    }
    gGroupCalls = 0;
    EXPECT_GT(arrive(first, 1, 1), 0);
    EXPECT_GT(arrive(first, 2, 2), 0);   // queued behind the first
    ASSERT_NE(linkEntry(first)->queue, nullptr);
    NotifyClient(first, 0);
    EXPECT_EQ(gGroupCalls.load(), 0) << "the group waits for its second member";
    EXPECT_NE(linkEntry(first)->queue, nullptr);
    // A later arrival of the held member is queued behind the others and
    // marks it due: the cycle's next notification of it keeps them all.
    EXPECT_GT(arrive(first, 3, 3), 0);
    NotifyClient(first, 0);
    EXPECT_EQ(gGroupCalls.load(), 0) << "the group still waits for its second member";
    EXPECT_NE(linkEntry(first)->queue, nullptr);
    EXPECT_GT(arrive(second, 7, 1), 0);
    NotifyClient(second, 0);
    EXPECT_EQ(gGroupCalls.load(), 3);
    EXPECT_EQ(linkEntry(first)->queue, nullptr);
    EXPECT_EQ(a, 3);
    for (int lid : {first, second}) linkEntry(lid)->callback = nullptr;
}

// An MDA of four FLOAT values as a server sends it: header, then values.
std::vector<char> mdaOfFourFloats(const float (&values)[4])
{
    std::vector<char> wire(376 + sizeof values, 0);
    MdaRecord header{};
    std::strcpy(header.name, "ARRAY");
    header.numberOfDimensions = 1;
    header.elementFormat = FMT_FLOAT;
    header.dimensions[0].length = 4;
    std::memcpy(wire.data(), &header, 376);
    std::memcpy(wire.data() + 376, values, sizeof values);
    return wire;
}

// Asked in the server's format, an MDA answer makes the link's tag the
// format its header carries, and the caller's record gets a body buffer
// that holds the values.
TEST_F(LinkTable, ServersFormatThatIsAnMdaFillsTheCallersRecord)
{
    std::vector<char> record(sizeof(MdaRecord) + 64, 0);
    DTYPE out = descriptor(record.data(), static_cast<int>(record.size()), FMT_DEFAULT);
    const int lid = attach("MDA", &out);
    ASSERT_GE(lid, 1);
    checkSubscriptions(0);
    requests();
    const float values[4] = {1.5f, -2.0f, 3.25f, 8.0f};
    const std::vector<char> wire = mdaOfFourFloats(values);
    const ConTblEntry* e = linkEntry(lid);
    const auto r = test::oneBlockResponse(lid, e->starttime, FMT_MDA, wire.data(), static_cast<int>(wire.size()), 4, 1,
                                          0, "SINKFEC");
    const sockaddr_in server = serverAddress();
    ASSERT_GT(doProcessData(0, r.data(), static_cast<int>(r.size()), reinterpret_cast<const sockaddr*>(&server), 8,
                            nullptr),
              0);
    EXPECT_EQ(e->formatOut, FMT_MDA);
    ASSERT_STREQ(std::string(e->strTagOut, strnlen(e->strTagOut, 16)).c_str(), "float");
    EXPECT_EQ(e->sizeOut, 4u);
    MdaRecord got{};
    std::memcpy(&got, record.data(), sizeof got);
    EXPECT_STREQ(got.name, "ARRAY");
    EXPECT_EQ(got.elementFormat, FMT_FLOAT);
    ASSERT_NE(got.data, nullptr);
    EXPECT_EQ(std::memcmp(got.data, values, sizeof values), 0);
}

// The record alone is the natural buffer: the values live in the link's
// body buffer, so they are neither cut to the record's room nor turned into
// a size mismatch at the next answer.
TEST_F(LinkTable, ServersFormatMdaIntoABareRecordKeepsEveryValue)
{
    MdaRecord record{};
    DTYPE out = descriptor(&record, static_cast<int>(sizeof record), FMT_DEFAULT);
    const int lid = attach("MDA", &out);
    ASSERT_GE(lid, 1);
    checkSubscriptions(0);
    requests();
    const ConTblEntry* e = linkEntry(lid);
    const sockaddr_in server = serverAddress();
    for (int round = 1; round <= 2; ++round) {
        const float values[4] = {1.5f * round, -2.0f, 3.25f, 8.0f};
        const std::vector<char> wire = mdaOfFourFloats(values);
        const auto r = test::oneBlockResponse(lid, e->starttime, FMT_MDA, wire.data(), static_cast<int>(wire.size()),
                                              4, round, 0, "SINKFEC");
        ASSERT_GT(doProcessData(0, r.data(), static_cast<int>(r.size()), reinterpret_cast<const sockaddr*>(&server), 8,
                                nullptr),
                  0);
        EXPECT_EQ(e->linkStatus, 0) << "round " << round;
        EXPECT_EQ(e->sizeOut, 4u) << "round " << round;
        ASSERT_NE(record.data, nullptr);
        EXPECT_EQ(std::memcmp(record.data, values, sizeof values), 0) << "round " << round;
        NotifyClient(lid, e->linkStatus);
    }
}

std::vector<int> gRemovedAlarms;
void noteRemovedAlarm(int, int code) { gRemovedAlarms.push_back(code); }

// In a server that raises link error alarms, every block that names a
// known link clears the link's alarm, also one that is skipped afterwards.
TEST_F(LinkTable, SkippedBlocksClearTheLinkErrorAlarm)
{
    int32_t value = 0;
    const int lid = sentLink("ALARMED", &value, 0);
    ASSERT_GE(lid, 1);
    gRemovedAlarms.clear();
    hooks::removeAlarm.install(noteRemovedAlarm);
    const int wasServer = gIsRunningAsServer.exchange(1);
    const int alarms = gAutoLinkErrorAlarms.exchange(1);
    const int32_t v = 5;
    const sockaddr_in server = serverAddress();
    for (int code : {22, 80}) {
        const auto r = response(lid, &v, 4, 1, code);
        doProcessData(0, r.data(), static_cast<int>(r.size()), reinterpret_cast<const sockaddr*>(&server), 8, nullptr);
    }
    gIsRunningAsServer.store(wasServer);
    gAutoLinkErrorAlarms.store(alarms);
    hooks::removeAlarm.install(nullptr);
    EXPECT_EQ(gRemovedAlarms, (std::vector<int>{0x20000041 + lid * 0x10000, 0x20000041 + lid * 0x10000}));
}

TEST_F(LinkTable, ServerWithoutAddressIsAskedAgainBeforeSending)
{
    int32_t value = 0;
    DTYPE out = descriptor(&value, 1, FMT_INT32);
    const int lid = attach("DEV1", &out);
    ASSERT_GE(lid, 1);
    ConTblEntry* e = linkEntry(lid);
    const int row = e->fecIndex;
    e->nonexistCount = 1;
    FecTbl[row].TransProt = 0;
    EXPECT_EQ(checkSubscriptions(0), 0);
    EXPECT_NE(FecTbl[row].TransProt, 0);
    EXPECT_TRUE(requests().empty());   // found again: it goes out with the next call
    checkSubscriptions(0);
    EXPECT_EQ(requests().size(), 1u);

    // A server that cannot be found again: the link is black-listed and told,
    // and the table mutex is free again.
    const int gone = attach("DEV2", &out);
    ConTblEntry* g = linkEntry(gone);
    std::strcpy(g->expName, "NOSUCH");
    g->nonexistCount = 1;
    FecTbl[row].TransProt = 0;
    EXPECT_EQ(checkSubscriptions(0), 0);
    EXPECT_EQ(g->linkStatus, 55);
    EXPECT_EQ(getBlackLnkLstCode("TEST", "NOSUCH", "DEV2", "VALUE"), 55);
    int taken = -1;
    std::thread([&taken] {
        taken = WaitForMutex(hLinkTblMutex, 0);
        if (taken == 0) ReleaseSystemMutex(hLinkTblMutex);
    }).join();
    EXPECT_EQ(taken, 0);
}

TEST_F(LinkTable, ThirdAddressErrorBlacklistsAndAsksForTheServerAgain)
{
    int32_t value = 0;
    DTYPE out = descriptor(&value, 1, FMT_INT32);
    const int lid = _attachLink("/TEST/SINK/DEV1", "VALUE", &out, nullptr, 1, 1000, groupMember,
                                kModeTimer | kModeGrouped, kNoCallbackId, nullptr, -1);
    ASSERT_GE(lid, 1);
    ConTblEntry* e = linkEntry(lid);
    ASSERT_EQ(e->grouped, 1);
    const int row = e->fecIndex;
    ASSERT_GT(row, 1);
    // The link points at a stale row: asking again moves it back.
    e->fecIndex = 1;
    for (int i = 0; i < 3; ++i) {
        e->pending = 1;
        NotifyClient(lid, 86);
    }
    EXPECT_EQ(e->linkStatus, 113);
    EXPECT_EQ(getBlackLnkLstCode("TEST", "SINK", "DEV1", "VALUE"), 86);
    EXPECT_EQ(e->fecIndex, row);
    EXPECT_EQ(FecTbl[1].TransProt, 0);   // the stale row is to be acquired again
    EXPECT_EQ(e->grouped, 0);            // and it has left its callback group
    EXPECT_EQ(GetCallbackGroup(groupMember)->members, 0);
}

// A filter link to a known server counts only the group name server's
// address errors.
TEST_F(LinkTable, FilterLinksCountAddressErrorsOnlyFromTheGroupNameServer)
{
    int32_t value = 0;
    DTYPE out = descriptor(&value, 1, FMT_INT32);
    const int lid = attach("DEV1", &out);
    ASSERT_GE(lid, 1);
    ConTblEntry* e = linkEntry(lid);
    ASSERT_NE(e, nullptr);
    e->callback = asLinkCallback(_cbFltrLnk);
    e->suspended = 1;   // told nothing: only the count is looked at
    const auto threeErrors = [&] {
        for (int i = 0; i < 3; ++i) {
            e->pending = 1;
            NotifyClient(lid, 86);
        }
    };
    threeErrors();
    EXPECT_EQ(e->addrErrCount, 0);
    EXPECT_EQ(getBlackLnkLstCode("TEST", "SINK", "DEV1", "VALUE"), 0);
    // Row 1 is the group name server's (stand-alone, it has no address).
    ASSERT_GT(numFecTblEntries.load(), 1);
    kosp::detail::copy_fixed(FecTbl[1].Name, sizeof FecTbl[1].Name, "GENS");
    e->fecIndex = 1;
    threeErrors();
    EXPECT_EQ(getBlackLnkLstCode("TEST", "SINK", "DEV1", "VALUE"), 86);
    e->callback = nullptr;
}

// An error block that comes while the link's callback runs waits for the
// callback to end, as data does: the callback's status does not change
// under it.
TEST_F(LinkTable, ErrorBlockDuringACallbackIsHeldUntilItEnds)
{
    int32_t value = 0;
    DTYPE out = descriptor(&value, 1, FMT_INT32);
    const int lid = attach("DEV", &out);
    ASSERT_GE(lid, 1);
    const sockaddr_in server = serverAddress();
    const auto* from = reinterpret_cast<const sockaddr*>(&server);
    ConTblEntry* e = linkEntry(lid);
    const int32_t v = 7;
    auto r = response(lid, &v, 4, 1);
    doProcessData(0, r.data(), static_cast<int>(r.size()), from, 8, nullptr);
    ASSERT_EQ(value, 7);
    ASSERT_EQ(e->linkStatus, 0);

    enterLinkCallback(e);
    r = response(lid, nullptr, 0, 2, 66);
    doProcessData(0, r.data(), static_cast<int>(r.size()), from, 8, nullptr);
    EXPECT_EQ(e->linkStatus, 0);
    EXPECT_NE(e->heldArrival, nullptr);
    leaveLinkCallback(e);
    EXPECT_EQ(e->heldArrival, nullptr);
    EXPECT_EQ(e->linkStatus, 66);
    EXPECT_EQ(e->numValues, 0);
    EXPECT_EQ(value, 7);
}

TEST_F(LinkTable, ServerDemandsCarriedByAResponse)
{
    static std::vector<std::pair<int, int>> told;
    static int nonexistentRuns;
    told.clear();
    nonexistentRuns = 0;
    hooks::checkAddressAcquisition.install([](int fecIndex, int code) { told.emplace_back(fecIndex, code); });
    hooks::reacquireNonexistent.install([](int) {
        ++nonexistentRuns;
        return 1;
    });
    int32_t value = 0;
    DTYPE out = descriptor(&value, 1, FMT_INT32);
    const int timer = attach("DEV1", &out);
    int32_t once = 0;
    DTYPE single = descriptor(&once, 1, FMT_INT32);
    const int lid = attach("DEV2", &single, nullptr, kModeSingle);
    ASSERT_GE(timer, 1);
    ASSERT_GE(lid, 1);
    const sockaddr_in server = serverAddress();
    const auto* from = reinterpret_cast<const sockaddr*>(&server);
    ConTblEntry* e = linkEntry(timer);
    const int row = e->fecIndex;

    // "Reacquire address": the row's address is looked up anew, the request
    // repeated, nobody told.
    FecTbl[row].TransProt = 4;
    e->heartbeat.store(5);
    auto r = response(timer, nullptr, 0, 1, 80);
    doProcessData(0, r.data(), static_cast<int>(r.size()), from, 8, nullptr);
    EXPECT_EQ(FecTbl[row].TransProt, 8);
    EXPECT_EQ(e->heartbeat.load(), kHeartbeatSend);
    EXPECT_EQ(e->callbackDue, 0);

    // "Nonexistent element" is counted; a long run asks for the address.
    for (int i = 0; i < 31; ++i) {
        r = response(timer, nullptr, 0, 2 + i, 86);
        doProcessData(0, r.data(), static_cast<int>(r.size()), from, 8, nullptr);
    }
    EXPECT_EQ(nonexistentRuns, 1);
    EXPECT_EQ(e->nonexistCount, 0);
    EXPECT_EQ(e->linkStatus, 86);

    // A completed single call tells the address supervision; a little-endian
    // server is marked in its row.
    const int32_t v = 5;
    r = response(lid, &v, 4, 1);
    r[offsetof(RspHdrStruct, endianness)] = 1;
    doProcessData(0, r.data(), static_cast<int>(r.size()), from, 8, nullptr);
    EXPECT_EQ(once, 5);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], std::make_pair(row, 0));
    EXPECT_NE(FecTbl[row].addrFlags & 0x100, 0);

    // A response the server's demands consume is not processed further
    // (185: the link is to use a connected socket).
    const int32_t w = 9;
    r = response(timer, &w, 4, 40, 185);
    EXPECT_EQ(doProcessData(0, r.data(), static_cast<int>(r.size()), from, 8, nullptr), 0);
    EXPECT_NE(linkEntry(timer)->mode.load() & kModeConnect, 0);
    hooks::checkAddressAcquisition.install(nullptr);
    hooks::reacquireNonexistent.install(nullptr);
    EXPECT_EQ(value, 0);
}

TEST_F(LinkTable, WakeUpsGoOnToTheCallerThatWaits)
{
    int32_t a = 0, b = 0;
    DTYPE outA = descriptor(&a, 1, FMT_INT32), outB = descriptor(&b, 1, FMT_INT32);
    const int la = attach("DEVA", &outA);
    const int lb = attach("DEVB", &outB);
    ASSERT_GE(la, 1);
    ASSERT_GE(lb, 1);
    SemaphoreHandle wake = hNotificationSemaphore.load();
    ASSERT_NE(wake, nullptr);
    while (WaitForSemaphore(wake, 0) == 0) {
    }
    linkEntry(la)->syncWait.store(1);
    linkEntry(lb)->syncWait.store(1);
    ReleaseSystemSemaphore(wake);
    EXPECT_EQ(waitClientNotify(la, 100), 0);   // not la's: it goes on
    EXPECT_EQ(WaitForSemaphore(wake, 0), 0);
    linkEntry(lb)->syncWait.store(0);
    ReleaseSystemSemaphore(wake);
    EXPECT_EQ(waitClientNotify(la, 100), 0);   // nobody else waits: kept
    EXPECT_NE(WaitForSemaphore(wake, 0), 0);
    linkEntry(la)->syncWait.store(0);
}

TEST_F(LinkTable, ResetOfAChannelArraySubscribesAnew)
{
    int32_t value = 0;
    DTYPE out = descriptor(&value, 1, FMT_INT32);
    const int lid = attach("DEV", &out);
    ConTblEntry* e = linkEntry(lid);
    checkSubscriptions(0);
    ASSERT_EQ(requests().size(), 1u);
    e->starttime = 1000;
    e->pending = 1;
    NotifyClient(lid, 171);
    EXPECT_GT(e->starttime, 1000u);
    EXPECT_EQ(e->heartbeat.load(), kHeartbeatSend);
    checkSubscriptions(0);
    EXPECT_EQ(requests().size(), 1u);
}

TEST_F(LinkTable, ServersOfOneProcessAndModuleShareLinks)
{
    const std::string offset = std::to_string(port_ - 9003);
    test::useNameFiles(dir(), "SINK,SINKFEC,SNKEQM,TEST\nTWIN,TWINFEC,SNKEQM,TEST\nOTHER,SINKFEC,OTHEQM,TEST\n",
                       "SINKFEC,127.0.0.1," + offset + "\nTWINFEC,127.0.0.1," + offset + "\n");
    int32_t a = 0, b = 0, c = 0;
    DTYPE outA = descriptor(&a, 1, FMT_INT32), outB = descriptor(&b, 1, FMT_INT32), outC = descriptor(&c, 1, FMT_INT32);
    const int first = attach("DEV1", &outA);
    const int twin = _attachLink("/TEST/TWIN/DEV1", "VALUE", &outB, nullptr, 1, 1000, nullptr, kModeTimer,
                                 kNoCallbackId, nullptr, -1);
    const int other = _attachLink("/TEST/OTHER/DEV1", "VALUE", &outC, nullptr, 1, 1000, nullptr, kModeTimer,
                                  kNoCallbackId, nullptr, -1);
    ASSERT_GE(first, 1);
    ASSERT_GE(twin, 1);
    ASSERT_GE(other, 1);
    EXPECT_NE(linkEntry(twin)->fecIndex, linkEntry(first)->fecIndex);
    EXPECT_EQ(linkEntry(twin)->parentLink, first);   // same address, same module
    EXPECT_EQ(linkEntry(other)->parentLink, 0);      // same process, another module

    // The link's output as a descriptor.
    const sockaddr_in server = serverAddress();
    const int32_t v = 42;
    const auto r = response(first, &v, 4, 1);
    doProcessData(0, r.data(), static_cast<int>(r.size()), reinterpret_cast<const sockaddr*>(&server), 8, nullptr);
    DTYPE d{};
    makeOutputDTYPEFromConTblEntry(linkEntry(first), &d);
    EXPECT_EQ(d.elementCount, 1);
    EXPECT_EQ(d.format, FMT_INT32);
    EXPECT_EQ(d.data, static_cast<void*>(&a));
    EXPECT_EQ(*static_cast<int32_t*>(d.data), 42);
    EXPECT_EQ(static_cast<uint32_t>(d.timeStamp), linkEntry(first)->dtimestamp);
}

TEST_F(LinkTable, BlockMapsFollowTheServersTransport)
{
    std::vector<double> values(2000);
    DTYPE out = descriptor(values.data(), 2000, FMT_DOUBLE);
    const int lid = attach("DEV1", &out);
    ConTblEntry* e = linkEntry(lid);
    EXPECT_EQ(e->numBlocks, 3u * 12);   // 16192 bytes in blocks of 1384
    FecTbl[e->fecIndex].TransProt = 4;
    resetOutputBlocks(e->fecIndex);
    EXPECT_EQ(e->numBlocks, 3u * 1);    // one TCP block of 16296
    FecTbl[e->fecIndex].TransProt = 8;
    resetOutputBlocks(e->fecIndex);
    EXPECT_EQ(e->numBlocks, 3u * 12);
}

TEST_F(LinkTable, SingleCallOnANotifiedLinkGetsItsDataFromTheCycle)
{
    int32_t value = 0;
    DTYPE out = descriptor(&value, 1, FMT_INT32);
    const int parent = attach("DEV", &out, nullptr, kModeTimer | kModeNoDuplicates);
    ASSERT_GE(parent, 1);
    EXPECT_NE(linkEntry(parent)->lastData, nullptr);   // no duplicates: the last data is kept
    EXPECT_EQ(linkEntry(parent)->access, 0x101);       // retried once when it times out
    const sockaddr_in server = serverAddress();
    const int32_t v = 77;
    const auto r = response(parent, &v, 4, 1);
    doProcessData(0, r.data(), static_cast<int>(r.size()), reinterpret_cast<const sockaddr*>(&server), 8, nullptr);
    checkClientNotification();
    ASSERT_TRUE(linkEntry(parent)->notified);

    static std::vector<std::pair<int, int>> calls;
    calls.clear();
    int32_t copy = 0;
    DTYPE single = descriptor(&copy, 1, FMT_INT32);
    const int lid = _attachLink("/TEST/SINK/DEV", "VALUE", &single, nullptr, 0x1001, 1000,
                                [](int id, int code) { calls.emplace_back(id, code); }, kModeSingle, 5, nullptr, -1);
    ASSERT_GE(lid, 1);
    ConTblEntry* e = linkEntry(lid);
    EXPECT_EQ(e->parentLink, parent);
    EXPECT_EQ(e->access, 0x1001);   // asynchronous: no retry bit
    EXPECT_EQ(e->mode.load(), kModeCancel);
    EXPECT_EQ(copy, 77);
    EXPECT_TRUE(calls.empty());
    checkClientNotification();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], std::make_pair(5, 0));
}

TEST_F(LinkTable, SharingAndRefillingASlot)
{
    int32_t a = 0, b = 0;
    DTYPE outA = descriptor(&a, 1, FMT_INT32), outB = descriptor(&b, 1, FMT_INT32);
    const int parent = attach("DEV", &outA);
    ASSERT_GE(parent, 1);
    linkEntry(parent)->listenIdleCount = 5;
    const int dependent = attach("DEV", &outB);
    ASSERT_EQ(linkEntry(dependent)->parentLink, parent);
    EXPECT_EQ(linkEntry(parent)->listenIdleCount, 0);   // a listener in use again
    ASSERT_NE(linkEntry(parent)->dependents, nullptr);

    // A parent a synchronous caller waits on takes no dependent, and the
    // refusal is logged with its code.
    int32_t late = 0;
    DTYPE outLate = descriptor(&late, 1, FMT_INT32);
    const int other = attach("LATEDEV", &outLate);
    ASSERT_GE(other, 1);
    linkEntry(other)->parentLink = parent;
    linkEntry(parent)->syncWait.store(1);
    ASSERT_EQ(ClearMsgTable(), 0);
    EXPECT_EQ(addDependentLink(other), 126);
    MsgTblEntry newest[1] = {};
    int count = 1;
    ASSERT_EQ(GetMsgTable(newest, &count), 0);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(newest[0].code, 126);
    EXPECT_EQ(std::string(newest[0].text).rfind("add dependent link " + std::to_string(other) + " to parent (" +
                                                    std::to_string(parent) + ")",
                                                0),
              0u)
        << newest[0].text;
    linkEntry(parent)->syncWait.store(0);
    linkEntry(other)->parentLink = 0;

    // A listener counts its callbacks since a request last bound to it, and
    // closes once that is long and no dependent is left.
    linkEntry(parent)->listenIdleCount = 299;
    _cbLnkLsn(parent, 0);
    EXPECT_NE(linkEntry(parent)->mode.load() & 7, 0);
    _closeLink(dependent);
    _cbLnkLsn(parent, 0);
    EXPECT_EQ(linkEntry(parent)->mode.load() & 7, 0);

    // A link refilled in its own slot (a redirection or re-attach) keeps its
    // id and starts without dependents.
    int32_t c = 0;
    DTYPE outC = descriptor(&c, 1, FMT_INT32);
    EXPECT_EQ(_attachLink("/TEST/SINK/OTHERDEV", "VALUE", &outC, nullptr, 1, 1000, nullptr, kModeTimer, kNoCallbackId,
                          nullptr, parent),
              parent);
    EXPECT_STREQ(linkEntry(parent)->devName, "OTHERDEV");
    EXPECT_EQ(linkEntry(parent)->dependents, nullptr);
}

// A parent closed while it has a dependent is suspended; closing its last
// dependent cancels it, and its close is logged once.
TEST_F(LinkTable, SuspendedParentIsCanceledWithItsLastDependentAndLoggedOnce)
{
    int32_t a = 0, b = 0;
    DTYPE outA = descriptor(&a, 1, FMT_INT32), outB = descriptor(&b, 1, FMT_INT32);
    const int parent = attach("DEV", &outA);
    const int dependent = attach("DEV", &outB);
    ASSERT_EQ(linkEntry(dependent)->parentLink, parent);
    ASSERT_EQ(ClearMsgTable(), 0);
    _closeLink(parent);
    EXPECT_EQ(linkEntry(parent)->suspended, 1);
    EXPECT_EQ(linkEntry(parent)->mode.load() & 7, kModeTimer);
    _closeLink(dependent);
    EXPECT_EQ(linkEntry(parent)->suspended, 0);
    EXPECT_EQ(linkEntry(parent)->mode.load() & 7, kModeCancel);
    EXPECT_EQ(linkEntry(parent)->heartbeat.load(), kHeartbeatSend);   // its cancel goes out
    std::vector<MsgTblEntry> entries(kMsgTblSize);
    int count = kMsgTblSize;
    ASSERT_EQ(GetMsgTable(entries.data(), &count), 0);
    const std::string closing = "closing link [" + std::to_string(parent) + "]";
    int logged = 0;
    for (int i = 0; i < count; ++i) logged += std::string(entries[static_cast<size_t>(i)].text).find(closing) != std::string::npos;
    EXPECT_EQ(logged, 1);
}

// A dependent that asked for the server's format takes its parent's when
// the parent is told; a grouped dependent is told through its group.
TEST_F(LinkTable, DependentsTakeTheParentsFormatAndAskTheirGroup)
{
    int32_t a = 0, b = 0;
    DTYPE outA = descriptor(&a, 1, FMT_INT32);
    const int parent = attach("DEV", &outA);
    ASSERT_GE(parent, 1);
    DTYPE outB = descriptor(&b, 4, FMT_DEFAULT);
    const int dependent = _attachLink("/TEST/SINK/DEV", "VALUE", &outB, nullptr, 1, 1000, groupMember,
                                      kModeTimer | kModeGrouped, 7, nullptr, -1);
    ASSERT_GE(dependent, 1);
    const ConTblEntry* d = linkEntry(dependent);
    ASSERT_EQ(d->parentLink, parent);
    ASSERT_EQ(d->grouped, 1);
    EXPECT_EQ(d->formatOut, FMT_DEFAULT);
    checkSubscriptions(0);
    requests();
    const sockaddr_in server = serverAddress();
    const int32_t v = 42;
    const auto r = response(parent, &v, 4, 1);
    ASSERT_GT(doProcessData(0, r.data(), static_cast<int>(r.size()), reinterpret_cast<const sockaddr*>(&server), 8,
                            nullptr),
              0);
    ASSERT_TRUE(test::cycleUntil([&] { return b == 42; }));
    EXPECT_EQ(d->formatOut, FMT_INT32);
    EXPECT_EQ(d->sizeOut, 1u);
    EXPECT_EQ(GetCallbackGroup(groupMember)->leader, dependent);
}

// A dependent that reports only changes is told its first value, also one
// that equals its zeroed last data, and its parent's errors; an unchanged
// success after a success is not told again.
TEST_F(LinkTable, DependentsAreToldTheirFirstValueAndTheParentsErrors)
{
    static std::vector<int> codes;
    codes.clear();
    int32_t a = 0, b = 5;
    DTYPE outA = descriptor(&a, 1, FMT_INT32), outB = descriptor(&b, 1, FMT_INT32);
    const int parent = attach("DEV", &outA);
    ASSERT_GE(parent, 1);
    const int dependent = _attachLink("/TEST/SINK/DEV", "VALUE", &outB, nullptr, 1, 1000,
                                      [](int, int code) { codes.push_back(code); }, kModeTimer | kModeNoDuplicates,
                                      kNoCallbackId, nullptr, -1);
    ASSERT_EQ(linkEntry(dependent)->parentLink, parent);
    checkSubscriptions(0);
    requests();
    const sockaddr_in server = serverAddress();
    const int32_t zero = 0;
    int counter = 0;
    const auto deliver = [&](int code) {
        const auto r = response(parent, code == 0 ? &zero : nullptr, code == 0 ? 4 : 0, ++counter, code);
        doProcessData(0, r.data(), static_cast<int>(r.size()), reinterpret_cast<const sockaddr*>(&server), 8, nullptr);
        for (int i = 0; i < 5; ++i) checkClientNotification();
    };
    const std::vector<std::pair<int, std::vector<int>>> steps{
        {0, {0}}, {103, {0, 103}}, {0, {0, 103, 0}}, {0, {0, 103, 0}}};
    for (const auto& [code, expected] : steps) {
        deliver(code);
        EXPECT_EQ(codes, expected) << "after " << code;
    }
    EXPECT_EQ(b, 0);
}

// A canceled slot that delivered booleans as bytes into its caller's buffer
// is not reused for a caller with another buffer: its next delivery would
// write into the old one.
TEST_F(LinkTable, BooleanByteBufferOfAnotherCallerIsNotReused)
{
    gMarshallBooleanAsByte.store(1);
    unsigned char bytes[4] = {};
    DTYPE outBytes = descriptor(bytes, 4, FMT_BOOLEAN);
    const int first = attach("FLAGS", &outBytes);
    ASSERT_GE(first, 1);
    ASSERT_EQ(linkEntry(first)->boolBuffer, bytes);
    _closeLink(first);
    gMarshallBooleanAsByte.store(0);
    DTYPE outWide = descriptor(nullptr, 4, FMT_BOOLEAN);
    const int second = attach("FLAGS", &outWide);
    ASSERT_GE(second, 1);
    EXPECT_NE(second, first);
    EXPECT_EQ(linkEntry(second)->boolBuffer, nullptr);
}

// The caller's byte buffer of booleans gets what the link's values become,
// the error value too, also once the switch is off again: it holds bytes.
TEST_F(LinkTable, ByteBooleansTakeTheErrorValueToo)
{
    gMarshallBooleanAsByte.store(1);
    unsigned char bytes[4] = {};
    DTYPE out = descriptor(bytes, 4, FMT_BOOLEAN);
    const int lid = attach("FLAGS", &out);
    gMarshallBooleanAsByte.store(0);
    ASSERT_GE(lid, 1);
    ConTblEntry* e = linkEntry(lid);
    ASSERT_EQ(e->boolBuffer, bytes);
    const int32_t error[16] = {1};
    ASSERT_EQ(PutLnkErrorValue(lid, error), 0);
    e->nonexistCount = 2;
    e->pending = 1;
    NotifyClient(lid, 45);
    EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + 4), (std::vector<unsigned char>{1, 1, 1, 1}));
}

// A link redirected from an address is that address's link too.
TEST_F(LinkTable, RedirectedLinkIsSharedByItsOriginalAddress)
{
    int32_t a = 0, b = 0;
    DTYPE outA = descriptor(&a, 1, FMT_INT32), outB = descriptor(&b, 1, FMT_INT32);
    const int lid = attach("TARGET", &outA);
    ASSERT_GE(lid, 1);
    RdrLnkEntry from{};
    std::strcpy(from.context, "TEST");
    std::strcpy(from.server, "SINK");
    std::strcpy(from.device, "ORIGIN");
    std::strcpy(from.property, "VALUE");
    ConTblEntry* e = linkEntry(lid);
    e->redirEntry = &from;
    e->redirectedFrom = lid;
    const int shared = attach("ORIGIN", &outB);
    EXPECT_EQ(linkEntry(shared)->parentLink, lid);
    const int other = attach("ELSEWHERE", &outB);
    EXPECT_EQ(linkEntry(other)->parentLink, 0);
    e->redirEntry = nullptr;
}

TEST_F(LinkTable, BrokenTransfersNeverReadBeyondTheirBlocks)
{
    std::vector<int32_t> values(600, -1);
    DTYPE out = descriptor(values.data(), 600, FMT_INT32);
    const int lid = attach("DEV", &out);
    ASSERT_GE(lid, 1);
    const sockaddr_in server = serverAddress();
    const auto* from = reinterpret_cast<const sockaddr*>(&server);
    // One block of a transfer (numBlks, blkNum, mtu) with bytes of 7s; all
    // of one counter, which servers without transfer counters send.
    auto block = [&](int numBlks, int blkNum, int mtu, int bytes) {
        std::vector<char> r = response(lid, std::vector<int32_t>(static_cast<size_t>(bytes / 4), 7).data(), bytes, 0);
        SubRspHdr b{};
        ASSERT_EQ(prepIncomingSubResponseHdr(7, &b, r.data() + 32, static_cast<int>(r.size()) - 32), 0);
        b.numBlks = static_cast<int16_t>(numBlks);
        b.blkNum = static_cast<int16_t>(blkNum);
        b.mtu = mtu;
        b.dataSize = bytes / 4;
        prepOutgoingSubResponseHdr(7, &b, r.data() + 32);
        doProcessData(0, r.data(), static_cast<int>(r.size()), from, 8, nullptr);
    };
    // Half a transfer, then a whole one of a single block: the single
    // block's 4 bytes are all that is read.
    block(2, 1, 1200, 1200);
    block(1, 1, 4, 4);
    EXPECT_EQ(values[0], 7);
    EXPECT_EQ(values[1], 0);   // the rest of the caller's room is cleared
    // Overlapping blocks count more bytes than the assembly buffer holds.
    block(2, 1, 4, 2000);
    block(2, 2, 4, 2000);
    EXPECT_EQ(values[0], 7);
}

TEST_F(LinkTable, ClosingATimerLinkSendsOneCancel)
{
    int32_t value = 0;
    DTYPE out = descriptor(&value, 1, FMT_INT32);
    const int lid = attach("DEV", &out);
    checkSubscriptions(0);
    ASSERT_EQ(requests().size(), 1u);
    _closeLink(lid);
    checkSubscriptions(0);
    const auto got = requests();
    ASSERT_EQ(got.size(), 1u);
    SubReqHdr b{};
    ASSERT_EQ(prepIncomingSubRequestHdr(7, &b, got[0].data() + 48, static_cast<int>(got[0].size()) - 48), 0);
    EXPECT_EQ(b.mode & 7, 0);
    checkSubscriptions(0);
    EXPECT_TRUE(requests().empty());
}

// The shut-down's packing rounds go on past a round that found the send
// path busy: every link's cancel goes out once it is free again.
TEST_F(LinkTable, ShutDownSendsTheCancelsAfterABusyMoment)
{
    constexpr int kLinks = 50;
    std::vector<int32_t> values(kLinks);
    std::vector<DTYPE> outs;
    for (int i = 0; i < kLinks; ++i) outs.push_back(descriptor(&values[static_cast<size_t>(i)], 1, FMT_INT32));
    for (int i = 0; i < kLinks; ++i) ASSERT_GE(attach(("DEV" + std::to_string(i)).c_str(), &outs[static_cast<size_t>(i)]), 1);
    checkSubscriptions(0);
    requests();
    std::atomic<bool> held{false};
    std::thread holder([&] {
        ASSERT_EQ(WaitForMutex(hXferMutex, -1), 0);
        held = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ReleaseSystemMutex(hXferMutex);
    });
    while (!held.load()) std::this_thread::yield();
    EXPECT_EQ(CloseClients(0), 0);
    holder.join();
    int cancels = 0;
    for (const auto& b : sentBlocks(requests())) cancels += (b.header.mode & 7) == 0;
    EXPECT_EQ(cancels, kLinks);
}

// A channel's dependents move into its array bound to the channel they
// followed, and then follow the array link.
TEST_F(LinkTable, DependentsMovedIntoAnArrayKeepTheirBoundParent)
{
    int32_t a = 0, b = 0, c = 0;
    DTYPE outA = descriptor(&a, 1, FMT_INT32), outB = descriptor(&b, 1, FMT_INT32), outC = descriptor(&c, 1, FMT_INT32);
    const int channel = attach("CH", &outA);
    const int dependent = attach("CH", &outB);
    const int array = attach("ARRAY", &outC);
    ASSERT_GE(channel, 1);
    ASSERT_EQ(linkEntry(dependent)->parentLink, channel);
    McaLinkEntry* m = addMcaLinkEntry("TEST", "SINK", "VALUE", "ARRAY", 4, 0);
    ASSERT_NE(m, nullptr);
    m->arrayLinkId = array;
    linkEntry(channel)->mcaChannel = 3;
    movDpdToMca(linkEntry(channel), m);
    ASSERT_NE(m->list, nullptr);
    EXPECT_EQ(m->list->linkId, dependent);
    EXPECT_EQ(m->list->boundParent, channel);
    EXPECT_EQ(linkEntry(dependent)->parentLink, array);
    EXPECT_EQ(linkEntry(dependent)->mcaChannel, 3);
    EXPECT_EQ(linkEntry(channel)->dependents, nullptr);
}

// A stream connection that breaks: every link on it reads "net read
// error"; a single call is told at once and canceled, a subscription waits
// for its window.
TEST_F(LinkTable, BrokenStreamFailsItsLinks)
{
    int32_t a = 0, b = 0, c = 0;
    DTYPE outA = descriptor(&a, 1, FMT_INT32), outB = descriptor(&b, 1, FMT_INT32), outC = descriptor(&c, 1, FMT_INT32);
    const int single = attach("S1", &outA, nullptr, kModeSingle);
    const int timer = attach("T1", &outB);
    const int canceled = attach("C1", &outC);
    ASSERT_GE(canceled, 1);
    checkSubscriptions(0);
    requests();
    linkEntry(canceled)->mode = 0;
    for (int lid : {single, timer, canceled}) {
        linkEntry(lid)->connSocket = 777;
        linkEntry(lid)->callbackDue = 0;
    }
    const uint32_t timerWindow = linkEntry(timer)->heartbeat.load();
    hooks::failLinksOnSocket(777);
    for (int lid : {single, timer, canceled}) {
        EXPECT_EQ(linkEntry(lid)->linkStatus, 28) << lid;
        EXPECT_EQ(linkEntry(lid)->connSocket, 0) << lid;
    }
    const ConTblEntry* s = linkEntry(single);
    EXPECT_EQ(s->mode.load(), 0);
    EXPECT_EQ(s->callbackDue, 1);
    EXPECT_EQ(s->heartbeat.load(), 1u);
    const ConTblEntry* t = linkEntry(timer);
    EXPECT_EQ(t->mode.load() & 7, kModeTimer);
    EXPECT_EQ(t->callbackDue, 0);
    EXPECT_EQ(t->heartbeat.load(), timerWindow);
}

// A synchronous caller waiting on a broken stream is released at once, and
// only once: the cycle's next pass does not tell its slot again, which
// would end the caller's next call on it with the old error.
TEST_F(LinkTable, BrokenStreamReleasesAWaitingCallerOnce)
{
    int32_t value = 0;
    DTYPE out = descriptor(&value, 1, FMT_INT32);
    const int lid = attach("S2", &out, nullptr, kModeSingle);
    ASSERT_GE(lid, 1);
    checkSubscriptions(0);
    requests();
    ConTblEntry* e = linkEntry(lid);
    e->callback = _cbExecLink;
    e->connSocket = 778;
    e->syncWait.store(1);
    hooks::failLinksOnSocket(778);
    EXPECT_EQ(e->syncWait.load(), 0);
    EXPECT_EQ(e->linkStatus, 28);
    e->syncWait.store(1);   // the caller's next call on the slot waits
    NotifyClient(lid, 28);
    EXPECT_EQ(e->syncWait.load(), 1);
    e->syncWait.store(0);
    e->callback = nullptr;
}

TEST_F(LinkTable, CloseClientsKeepsOrFreesTheTable)
{
    int32_t value = 0;
    DTYPE out = descriptor(&value, 1, FMT_INT32);
    ASSERT_GE(attach("DEV", &out), 1);
    // A grouped link leaves its group, and the array list is emptied.
    int32_t grouped = 0;
    DTYPE outG = descriptor(&grouped, 1, FMT_INT32);
    for (const char* device : {"/TEST/SINK/GROUPED", "/TEST/SINK/CLOSED"})
        ASSERT_GE(_attachLink(device, "VALUE", &outG, nullptr, 1, 1000, groupMember, kModeTimer | kModeGrouped,
                              kNoCallbackId, nullptr, -1),
                  1);
    ASSERT_EQ(GetCallbackGroup(groupMember)->members, 2);
    EXPECT_EQ(CloseLink(nConnectionTableEntries.load() - 1), 0);
    EXPECT_EQ(GetCallbackGroup(groupMember)->members, 1);
    McaLinkEntry* m = addMcaLinkEntry("TEST", "SINK", "VALUE", "ARRAY", 2, 0);
    ASSERT_NE(m, nullptr);
    m->arrayLinkId = 1;
    EXPECT_EQ(CloseClients(0), 0);
    EXPECT_EQ(GetCallbackGroup(groupMember)->members, 0);
    EXPECT_EQ(getMcaLinkEntry("TEST", "SINK", "VALUE", "ARRAY"), nullptr);
    EXPECT_NE(conTbl.load(), nullptr);
    EXPECT_EQ(nConnectionTableEntries.load(), 0);
    EXPECT_EQ(gInitClientDone.load(), 0);
    ASSERT_EQ(attach("DEV2", &out), 1);   // the client starts again, from the first ordinary slot
    EXPECT_EQ(CloseClients(1), 0);
    EXPECT_EQ(conTbl.load(), nullptr);
}

// Descriptors compare by count, format and tag, and their data only when
// asked.
TEST(LinkTableCompare, DescriptorsByShapeAndOptionallyData)
{
    double x[2] = {1, 2}, y[2] = {1, 2}, z[2] = {1, 3};
    DTYPE a = descriptor(x, 2, FMT_DOUBLE);
    DTYPE same = descriptor(y, 2, FMT_DOUBLE);
    DTYPE other = descriptor(z, 2, FMT_DOUBLE);
    DTYPE shorter = descriptor(x, 1, FMT_DOUBLE);
    DTYPE floats = descriptor(x, 2, FMT_FLOAT);
    DTYPE tagged = descriptor(y, 2, FMT_DOUBLE);
    kosp::detail::copy_fixed(tagged.tag, sizeof tagged.tag, "GAIN");
    struct Case {
        const DTYPE* b;
        int withData;
        int equal;
    };
    for (const Case& c : {Case{&same, 1, 1}, Case{&other, 0, 1}, Case{&other, 1, 0}, Case{&shorter, 0, 0},
                          Case{&floats, 0, 0}, Case{&tagged, 0, 0}, Case{nullptr, 0, 0}}) {
        SCOPED_TRACE(testing::Message() << c.withData << " " << c.equal);
        EXPECT_EQ(dtypecmp(&a, c.b, c.withData), c.equal);
    }
}

} // namespace
