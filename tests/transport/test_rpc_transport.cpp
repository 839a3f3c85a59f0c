// The remote-procedure-call transport against the ONC RPC test server on
// 127.0.0.1 (registered with a real rpcbind): connecting, get, set and
// names, the fallback to the older program version, time-outs, the image
// flag, the reachability probe and the credentials the server receives.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <grp.h>
#include <net/if.h>
#include <netdb.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "tests/fixtures/rpc/rpc_fixture.h"
#include "varim/transport/rpc_transport.h"
#include "varim/values/eq_adr.h"
#include "varim/values/eq_data.h"
#include "varim/values/utils.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a call that must be answered may wait: generous, so that a busy
// machine only makes a test slower.
constexpr std::int64_t kAnswerBoundMs = 30000;

// The part of a server connection that the transport works on.
struct Connection {
    varim::RpcClientRecord record;
    std::mutex state_mutex;
    std::string host = "127.0.0.1";

    explicit Connection(unsigned long program) { record.rpc_program = program; }
    ~Connection() { varim::rpc_destroy(record); }

    bool connect(bool old = false) { return varim::rpc_connect(record, state_mutex, host, old); }

    int request(varim::EqAdr& address, const varim::EqData* input, varim::EqData& output, int procedure,
                std::int64_t timeout_ms = kAnswerBoundMs, long now = 1700000000)
    {
        return varim::rpc_request(record, state_mutex, host, address, input, output, procedure, timeout_ms,
                                  now);
    }
};

long long elapsed_ms(Clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

const EqDataBlock& block(const varim::EqData& value) { return *value.data_block(); }

std::string string_value(const varim::EqData& value)
{
    const auto& s = block(value).data.u.d_string;
    if (block(value).data.type != DATA_STRING || s.val == nullptr) return {};
    return std::string(s.val, strnlen(s.val, s.len));
}

// A value of a lent block: the tests fill records directly.
struct Value {
    EqDataBlock raw{};
    varim::EqData data{&raw, true};
};

// Connections waiting to be accepted by the listener on 127.0.0.1:`port`
// (the receive queue /proc/net/tcp shows for a listening socket); -1 when
// there is no such listener.
long accept_queue_length(unsigned short port)
{
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the header
    while (std::getline(table, line)) {
        char local[64] = {};
        unsigned state = 0, sending = 0, waiting = 0;
        if (std::sscanf(line.c_str(), "%*d: %63s %*s %x %x:%x", local, &state, &sending, &waiting) == 4 &&
            state == 0x0A && std::strcmp(local, wanted) == 0)
            return static_cast<long>(waiting);
    }
    return -1;
}

sockaddr_in loopback(unsigned short port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// ---------------------------------------------------- without a server

TEST(RpcTransport, HardErrorsCountAgainstTheConnection)
{
    const std::vector<int> hard = {1, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 15, 16, 17, 26, 27, 28};
    for (int code = -1; code <= 40; ++code) {
        const bool expected = std::find(hard.begin(), hard.end(), code) != hard.end();
        EXPECT_EQ(varim::rpc_hard_error(code), expected ? 1 : 0) << "clnt_stat " << code;
    }
}

TEST(RpcTransport, ProbeSeesAListeningPort)
{
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    socklen_t length = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
    EXPECT_TRUE(varim::rpc_touch(&a, 0));
    close(listener);
}

// A port that takes no connection and refuses none: a listener whose
// queue is full drops further connection requests.
TEST(RpcTransport, ProbeGivesUpOnASilentPortAfter600ms)
{
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    socklen_t length = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
    std::vector<int> fillers;
    for (int i = 0; i < 8; ++i) {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(s);
    }
    std::this_thread::sleep_for(100ms);

    const auto start = Clock::now();
    EXPECT_FALSE(varim::rpc_touch(&a, 0));
    const long long ms = elapsed_ms(start);
    EXPECT_GE(ms, 550);
    for (int s : fillers) close(s);
    close(listener);
}

TEST(RpcTransport, ResolvesNumericAndLoopbackHosts)
{
    for (const char* host : {"127.0.0.1", "localhost", "LOCALHOST"}) {
        sockaddr_in a{};
        ASSERT_TRUE(varim::rpc_resolve_host(host, &a)) << host;
        EXPECT_EQ(a.sin_family, AF_INET);
        EXPECT_EQ(ntohl(a.sin_addr.s_addr), INADDR_LOOPBACK) << host;
    }
    sockaddr_in a{};
    EXPECT_FALSE(varim::rpc_resolve_host("", &a));
}

// On a host whose only interface is loopback, AI_ADDRCONFIG finds nothing
// even for "localhost"; a private network namespace is such a host.
TEST(RpcTransport, ResolvesLoopbackOnAHostWithOnlyLoopback)
{
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNET) != 0) _exit(77);
        const int s = socket(AF_INET, SOCK_DGRAM, 0);
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        ioctl(s, SIOCGIFFLAGS, &ifr);
        ifr.ifr_flags |= IFF_UP;
        if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) _exit(77);
        close(s);
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_ADDRCONFIG;
        addrinfo* found = nullptr;
        if (getaddrinfo("localhost", nullptr, &hints, &found) == 0) {
            freeaddrinfo(found);
            _exit(78);  // this system's resolver keeps loopback: nothing to show
        }
        sockaddr_in a{};
        if (!varim::rpc_resolve_host("localhost", &a)) _exit(1);
        if (!varim::rpc_resolve_host("127.0.0.1", &a)) _exit(2);
        _exit(ntohl(a.sin_addr.s_addr) == INADDR_LOOPBACK ? 0 : 3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private network namespace (needs root)";
    if (WEXITSTATUS(status) == 78) GTEST_SKIP() << "AI_ADDRCONFIG finds loopback here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// --------------------------------------------------------- with a server

class RpcServer : public testing::Test {
protected:
    void SetUp() override
    {
        // As the library's process state does: a server that goes away must
        // not end the process through a write on its socket.
        signal(SIGPIPE, SIG_IGN);
        VARIM_REQUIRE_RPCBIND();
    }
};

TEST_F(RpcServer, SetGetAndNames)
{
    varim::test::RpcServerOptions options;
    options.names = {"DEV.A", "DEV.B", "DEV.C", "DEV.D"};
    varim::test::RpcTestServer server(options);
    ASSERT_TRUE(server.running()) << server.error();
    Connection c(server.program());
    ASSERT_TRUE(c.connect());
    EXPECT_EQ(c.record.rpc_current_version, 1);
    ASSERT_NE(c.record.rpc_client, nullptr);

    varim::EqAdr address("TEST.FAC/DEVICE/LOCATION/PROP");
    Value in;
    in.raw.data.type = DATA_INT;
    in.raw.data.u.d_int = 42;
    in.raw.event_id = 0x100000002ull;
    in.raw.usec = 123456;
    varim::EqData out;
    ASSERT_EQ(c.request(address, &in.data, out, varim::rpc_procedure_set), 0);
    EXPECT_EQ(out.type(), DATA_INT);
    EXPECT_EQ(block(out).data.u.d_int, 42);
    EXPECT_EQ(out.error(), 0);

    varim::EqData got;
    ASSERT_EQ(c.request(address, nullptr, got, varim::rpc_procedure_get), 0);
    EXPECT_EQ(got.type(), DATA_INT);
    EXPECT_EQ(block(got).data.u.d_int, 42);
    EXPECT_EQ(block(got).event_id, 0x100000002ull);
    EXPECT_EQ(block(got).usec, 123456u);

    // An address without a stored value echoes the input, here IIII.
    varim::EqAdr other("TEST.FAC/DEVICE/OTHER/PROP");
    Value params;
    params.raw.data.type = DATA_IIII;
    params.raw.data.u.d_iiii = {1, 2, 3, 4};
    ASSERT_EQ(c.request(other, &params.data, got, varim::rpc_procedure_get), 0);
    ASSERT_EQ(got.type(), DATA_IIII);
    EXPECT_EQ(block(got).data.u.d_iiii.int4, 4);

    varim::EqAdr names_address("TEST.FAC/*");
    varim::EqData names;
    ASSERT_EQ(c.request(names_address, nullptr, names, varim::rpc_procedure_names), 0);
    ASSERT_EQ(names.type(), DATA_A_USTR);
    ASSERT_EQ(block(names).data.u.a_ustr.len, 4u);
    EXPECT_STREQ(block(names).data.u.a_ustr.val[3].string.val, "DEV.D");

    const auto calls = server.calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].procedure, 2);
    EXPECT_EQ(calls[0].facility, "TEST.FAC");
    EXPECT_EQ(calls[0].device, "DEVICE");
    EXPECT_EQ(calls[0].location, "LOCATION");
    EXPECT_EQ(calls[0].property, "PROP");
    EXPECT_EQ(calls[0].input_type, DATA_INT);
    EXPECT_EQ(calls[1].procedure, 1);
    EXPECT_EQ(calls[1].input_type, DATA_NULL);  // a get without input sends an empty value
    EXPECT_EQ(calls[3].procedure, 3);
    EXPECT_EQ(calls[3].device, "*");
    for (const auto& call : calls) {
        EXPECT_EQ(call.version, 2);
        EXPECT_EQ(call.flavor, AUTH_UNIX);
        EXPECT_EQ(call.uid, geteuid());
        EXPECT_EQ(call.gid, getegid());
        EXPECT_LE(call.groups.size(), 16u);
        const std::string prefix = "<CLIENT> " + varim::get_hostname() + " " +
                                   std::string(program_invocation_short_name).substr(0, 15) + "," +
                                   std::to_string(getpid());
        EXPECT_EQ(call.machine_name, prefix);
    }
}

TEST_F(RpcServer, MegabyteArrayRoundTrip)
{
    varim::test::RpcTestServer server;
    ASSERT_TRUE(server.running()) << server.error();
    Connection c(server.program());
    ASSERT_TRUE(c.connect());

    std::vector<float> values(0x40000);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) * 0.5f;
    Value in;
    in.raw.data.type = DATA_A_FLOAT;
    in.raw.data.u.a_float = {static_cast<std::uint32_t>(values.size()), values.data()};
    varim::EqAdr address("BIG/ARRAY/LOC/WAVE");
    varim::EqData out;
    ASSERT_EQ(c.request(address, &in.data, out, varim::rpc_procedure_set), 0);
    varim::EqData got;
    ASSERT_EQ(c.request(address, nullptr, got, varim::rpc_procedure_get), 0);
    ASSERT_EQ(got.type(), DATA_A_FLOAT);
    ASSERT_EQ(block(got).data.u.a_float.len, values.size());
    EXPECT_EQ(std::memcmp(block(got).data.u.a_float.val, values.data(), values.size() * sizeof(float)), 0);
}

TEST_F(RpcServer, OlderServerGetsVersionOneAndKeepsIt)
{
    varim::test::RpcServerOptions options;
    options.old_version = true;
    varim::test::RpcTestServer server(options);
    ASSERT_TRUE(server.running()) << server.error();
    Connection c(server.program());
    // The port mapper gives the port of the version it has.
    ASSERT_TRUE(c.connect());
    EXPECT_EQ(c.record.rpc_current_version, 1);

    varim::EqAdr address("OLD/DEV/LOC/PROP");
    Value in;
    in.raw.data.type = DATA_INT;
    in.raw.data.u.d_int = 7;
    in.raw.event_id = 99;
    varim::EqData out;
    ASSERT_EQ(c.request(address, &in.data, out, varim::rpc_procedure_set), 0);
    EXPECT_EQ(c.record.rpc_current_version, 0);
    EXPECT_EQ(block(out).data.u.d_int, 7);
    EXPECT_EQ(block(out).event_id, 0u) << "the old block layout has no event number";

    CLIENT* const handle = c.record.rpc_client;
    varim::EqData got;
    ASSERT_EQ(c.request(address, nullptr, got, varim::rpc_procedure_get), 0);
    EXPECT_EQ(block(got).data.u.d_int, 7);
    EXPECT_EQ(c.record.rpc_client, handle) << "no second fallback";
    EXPECT_EQ(c.record.rpc_current_version, 0);

    const auto calls = server.calls();
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& call : calls) EXPECT_EQ(call.version, 1);

    // A new connection without the old flag tries version 2 again.
    ASSERT_TRUE(c.connect());
    EXPECT_EQ(c.record.rpc_current_version, 1);
}

TEST_F(RpcServer, SlowServerTimesOutWithTheLibraryText)
{
    varim::test::RpcServerOptions options;
    options.delay_ms = 3000;
    varim::test::RpcTestServer server(options);
    ASSERT_TRUE(server.running()) << server.error();
    Connection c(server.program());
    ASSERT_TRUE(c.connect());

    varim::EqAdr address("SLOW/DEV/LOC/PROP");
    varim::EqData out;
    const auto start = Clock::now();
    const int status = c.request(address, nullptr, out, varim::rpc_procedure_get, 400, 1712345678);
    const long long ms = elapsed_ms(start);
    EXPECT_EQ(status, RPC_TIMEDOUT);
    EXPECT_GE(ms, 350);
    EXPECT_EQ(out.error(), 102);
    EXPECT_EQ(out.xerror(), RPC_TIMEDOUT);
    EXPECT_EQ(string_value(out), "RPC: Timed out");
    EXPECT_EQ(out.time(), 1712345678);
    EXPECT_EQ(varim::rpc_hard_error(status), 1);
}

TEST_F(RpcServer, ImageWithoutErrorIsFlagged)
{
    for (const int error : {0, 7}) {
        varim::test::RpcServerOptions options;
        options.image = true;
        options.reply_error = error;
        varim::test::RpcTestServer server(options);
        ASSERT_TRUE(server.running()) << server.error();
        Connection c(server.program());
        ASSERT_TRUE(c.connect());
        varim::EqAdr address("CAM/DEV/LOC/IMAGE");
        varim::EqData out;
        ASSERT_EQ(c.request(address, nullptr, out, varim::rpc_procedure_get), 0);
        ASSERT_EQ(out.type(), DATA_IMAGE);
        const IMAGE& image = block(out).data.u.d_image;
        EXPECT_EQ(image.data.len, 8u);
        EXPECT_EQ(image.header.image_flags & 1, error == 0 ? 1 : 0) << "reply error " << error;
    }
}

TEST_F(RpcServer, UnregisteredProgramFailsToConnectQuickly)
{
    Connection c(varim::test::next_rpc_program());
    EXPECT_FALSE(c.connect());
    EXPECT_EQ(c.record.rpc_client, nullptr);
}

TEST_F(RpcServer, EndedServerGivesAHardError)
{
    varim::test::RpcTestServer server;
    ASSERT_TRUE(server.running()) << server.error();
    Connection c(server.program());
    ASSERT_TRUE(c.connect());
    server.stop();
    varim::EqAdr address("GONE/DEV/LOC/PROP");
    varim::EqData out;
    const int status = c.request(address, nullptr, out, varim::rpc_procedure_get, 1000);
    EXPECT_NE(status, 0);
    EXPECT_EQ(varim::rpc_hard_error(status), 1) << clnt_sperrno(static_cast<clnt_stat>(status));
    EXPECT_EQ(out.error(), 102);
    EXPECT_EQ(out.xerror(), status);
}

// Many clients connecting and hanging up at once: accepting a connection
// grows the server's table of polled descriptors while it serves the rest.
TEST_F(RpcServer, ServerSurvivesConnectionChurn)
{
    // The server fills freed memory, so that a read of a freed table inside
    // the (uninstrumented) RPC library shows instead of passing unseen.
    const char* inherited = std::getenv("ASAN_OPTIONS");
    const std::string saved = inherited != nullptr ? inherited : "";
    setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "max_free_fill_size=65536").c_str(), 1);
    varim::test::RpcTestServer server;
    if (inherited != nullptr) setenv("ASAN_OPTIONS", saved.c_str(), 1);
    else unsetenv("ASAN_OPTIONS");
    ASSERT_TRUE(server.running()) << server.error();
    ASSERT_NE(server.port(), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([&server] {
            for (int i = 0; i < 300; ++i) {
                const int fd = socket(AF_INET, SOCK_STREAM, 0);
                if (fd < 0) continue;
                const sockaddr_in a = loopback(server.port());
                if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 && i % 2 == 0) {
                    // Half of them say a little first: a record mark of a call
                    // that never completes.
                    const unsigned char partial[4] = {0x80, 0, 0, 40};
                    (void)!::write(fd, partial, sizeof partial);
                }
                ::close(fd);
            }
        });
    for (auto& t : threads) t.join();

    // The server takes the queued connections one at a time, each costing
    // it a fill of freed memory: on a busy machine that takes longer than
    // any call should wait. Wait while it makes headway; a server that
    // takes none for the answer bound has stopped.
    long least = accept_queue_length(server.port());
    auto headway = Clock::now();
    while (least > 0) {
        std::this_thread::sleep_for(200ms);
        const long queued = accept_queue_length(server.port());
        if (queued < least) {
            least = queued;
            headway = Clock::now();
        }
        ASSERT_LT(elapsed_ms(headway), kAnswerBoundMs) << "the server stopped accepting; " << queued << " wait";
    }

    Connection c(server.program());
    ASSERT_TRUE(c.connect()) << "the server went away under the churn";
    varim::EqAdr address("TEST.FAC/DEVICE/LOCATION/PROP");
    Value in;
    in.raw.data.type = DATA_INT;
    in.raw.data.u.d_int = 7;
    varim::EqData out;
    ASSERT_EQ(c.request(address, &in.data, out, varim::rpc_procedure_set), 0);
    EXPECT_EQ(block(out).data.u.d_int, 7);
}

// A connection record as the server connection keeps it.
enum class TestState : std::uint32_t { CONNECTED = 0, DISCONNECTED = 1, FAILED = 2, OFFLINE = 3 };
struct TestRecord : varim::RpcClientRecord {
    TestState state = TestState::DISCONNECTED;
    std::int32_t retry_count = 0;
    bool reconnect_requested = false;
};

TEST_F(RpcServer, ReconnectOnlyWhenNeeded)
{
    varim::test::RpcTestServer server;
    ASSERT_TRUE(server.running()) << server.error();
    TestRecord record;
    record.rpc_program = server.program();
    std::mutex mutex;
    const std::string host = "localhost";

    record.state = TestState::CONNECTED;
    EXPECT_TRUE(varim::rpc_reconnect(record, mutex, host));
    EXPECT_EQ(record.rpc_client, nullptr) << "a connected record is left alone";

    record.reconnect_requested = true;
    record.retry_count = 3;
    EXPECT_TRUE(varim::rpc_reconnect(record, mutex, host));
    EXPECT_NE(record.rpc_client, nullptr);
    EXPECT_EQ(record.state, TestState::DISCONNECTED);  // the caller marks success
    EXPECT_EQ(record.retry_count, 0);
    EXPECT_FALSE(record.reconnect_requested);
    varim::rpc_destroy(record);
    EXPECT_EQ(record.rpc_client, nullptr);
}

// A user in more groups than the credentials carry: the server receives
// sixteen of them.
TEST_F(RpcServer, ServerReceivesAtMostSixteenGroups)
{
    varim::test::GroupUser user;
    if (const std::string why = varim::test::ensure_group_user("varimrpc", 20, &user); !why.empty())
        GTEST_SKIP() << why;
    varim::test::RpcTestServer server;
    ASSERT_TRUE(server.running()) << server.error();
    const unsigned long program = server.program();

    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0) _exit(2);
        Connection c(program);
        if (!c.connect()) _exit(3);
        varim::EqAdr address("CRED/DEV/LOC/PROP");
        varim::EqData out;
        _exit(c.request(address, nullptr, out, varim::rpc_procedure_get) == 0 ? 0 : 4);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    const auto calls = server.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].uid, user.uid);
    EXPECT_EQ(calls[0].gid, user.gid);
    EXPECT_EQ(calls[0].groups.size(), 16u);
    for (unsigned g : calls[0].groups) EXPECT_NE(g, user.gid);
    EXPECT_EQ(calls[0].machine_name.rfind("<CLIENT> " + varim::get_hostname() + " ", 0), 0u)
        << calls[0].machine_name;
}

}  // namespace
