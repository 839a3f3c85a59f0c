// The process-wide client state: its SIGPIPE handler and an orderly
// shutdown that joins every thread it started, with calls in flight.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "tests/fixtures/zmq/zmq_test_server.h"
#include "varim/naming/eq_ens.h"
#include "varim/naming/private_area.h"
#include "varim/naming/resolver.h"

using namespace std::chrono_literals;

namespace {

int thread_count()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// A write to a socket whose peer has closed it, with standard error caught:
// the write's result and error and the handler's line.
struct BrokenWrite {
    ssize_t written = 0;
    int error = 0;
    std::string line;
};

BrokenWrite write_to_a_closed_peer()
{
    BrokenWrite w;
    int err[2];
    if (pipe(err) != 0) return w;
    const int saved = dup(STDERR_FILENO);
    dup2(err[1], STDERR_FILENO);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
        close(sv[1]);
        w.written = write(sv[0], "x", 1);
        w.error = errno;
        close(sv[0]);
    }
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(err[1]);
    char buffer[256] = {};
    const ssize_t n = read(err[0], buffer, sizeof buffer - 1);
    close(err[0]);
    if (n > 0) w.line.assign(buffer, static_cast<std::size_t>(n));
    return w;
}

TEST(PrivateAreaTest, SigpipeIsLoggedAndIgnored)
{
    ASSERT_EQ(varim::PrivateArea::install_sigpipe_handler(), 0);
    const BrokenWrite w = write_to_a_closed_peer();
    EXPECT_EQ(w.written, -1);
    EXPECT_EQ(w.error, EPIPE);
    const std::string& line = w.line;
    // "<local time> <tag padded to 20> <message>"
    ASSERT_EQ(line.size(), 19u + 1 + 20 + 1 + 35 + 1) << line;
    EXPECT_EQ(line[4], '-');
    EXPECT_EQ(line[10], 'T');
    EXPECT_EQ(line[13], ':');
    EXPECT_EQ(line.substr(19), " SIGPIPE              Received and ignored SIGPIPE signal\n");
    char expected_date[32];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(expected_date, sizeof expected_date, "%Y-%m-%dT%H", &local);
    EXPECT_EQ(line.substr(0, 13), expected_date);
}

// The time of a line is the local time when it is written: a change to
// daylight-saving time after the handler was installed shows in it.
TEST(PrivateAreaTest, SigpipeLineTakesTheOffsetInForceWhenWritten)
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    const long second_of_day = utc.tm_hour * 3600L + utc.tm_min * 60L + utc.tm_sec;
    if (utc.tm_yday >= 362 || second_of_day > 86000) GTEST_SKIP() << "the zone's rule is built for today";
    // Standard time is UTC; daylight-saving time, five hours east, begins
    // three seconds from now and lasts to the year's end.
    const long start = second_of_day + 3;
    char zone[96];
    std::snprintf(zone, sizeof zone, "AAA0BBB-5,%d/%02ld:%02ld:%02ld,J365/23", utc.tm_yday, start / 3600,
                  start / 60 % 60, start % 60);
    const char* old_zone = std::getenv("TZ");
    const std::string saved_zone = old_zone != nullptr ? old_zone : "";
    setenv("TZ", zone, 1);
    tzset();
    ASSERT_EQ(varim::PrivateArea::install_sigpipe_handler(), 0);

    const auto end = std::chrono::steady_clock::now() + 30s;
    std::tm local{};
    for (std::time_t t = std::time(nullptr); localtime_r(&t, &local) && !local.tm_isdst; t = std::time(nullptr)) {
        ASSERT_LT(std::chrono::steady_clock::now(), end);
        std::this_thread::sleep_for(100ms);
    }
    const std::time_t before = std::time(nullptr);
    const std::string line = write_to_a_closed_peer().line;
    const std::time_t after = std::time(nullptr);

    if (old_zone != nullptr) setenv("TZ", saved_zone.c_str(), 1);
    else unsetenv("TZ");
    tzset();
    varim::PrivateArea::install_sigpipe_handler();

    ASSERT_GE(line.size(), 19u) << line;
    std::tm shown{};
    ASSERT_NE(strptime(line.substr(0, 19).c_str(), "%Y-%m-%dT%H:%M:%S", &shown), nullptr) << line;
    const std::time_t shown_as_utc = timegm(&shown);
    EXPECT_GE(shown_as_utc, before + 5 * 3600) << line;
    EXPECT_LE(shown_as_utc, after + 5 * 3600) << line;
}

TEST(PrivateAreaTest, ProgramNameIsTheCommandName)
{
    const std::string name = varim::getexecname();
    EXPECT_FALSE(name.empty());
    EXPECT_LE(name.size(), 16u);
    EXPECT_EQ(std::string("naming_test_resolver_private_area").rfind(name, 0), 0u) << name;
}

TEST(PrivateAreaTest, DestructionJoinsEveryThreadWithCallsInFlight)
{
    varim::test::ZmqTestServer slow(varim::test::ZmqServerMode::delay);
    slow.set_delay(300ms);
    const int before = thread_count();
    {
        auto area = std::make_unique<varim::PrivateArea>();
        EXPECT_GT(thread_count(), before);
        varim::Resolver& r = *area->resolver;
        varim::EqAdr period_address;
        varim::EqData period, ignored, none, first;
        period.set(0, 10000000, 0, 0);
        ASSERT_EQ(r.set_option(&period_address, &period, &ignored, 20), 0);
        for (const char* property : {"A", "B"}) {
            varim::EqAdr a;
            a.set_protocol("varimzmq");
            a.set_host("127.0.0.1:" + std::to_string(slow.port()));
            a.set_facility("F");
            a.set_device("D");
            a.set_location(property);
            a.set_property(property);
            r.get_monitor(&a, &none, &first, 0x2, 1, nullptr, nullptr);
        }
        // A refresh is now waiting for the slow server.
        ASSERT_TRUE(slow.wait_for_requests(1));
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (thread_count() > before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(thread_count(), before);
}

}  // namespace
