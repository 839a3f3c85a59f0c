// The name service: choosing the directory from ENSHOST, splitting
// addresses, and lookups on the one-thread pool against a real slapd.
#include "varim/naming/name_service.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/slapd/slapd_fixture.h"
#include "tests/naming/naming_support.h"
#include "varim/values/eq_errors.h"

namespace varim {
namespace {

using namespace std::chrono_literals;
using test::client_ports_to;

// Sets or clears an environment variable for the scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    tovik::optional<std::string> old_;
};

TEST(NameServiceHosts, DirectoryAddressFromHostText) {
    const std::string fallback = std::string("ldap://") + default_directory_host;
    struct Case {
        const char* text;
        std::string expected;
    } cases[] = {
        {"", fallback},
        {" \t\r\n", fallback},
        {"a:1389:b", "ldap://a:1389 ldap://b"},
        {"a::1389", "ldap://a:1389"},
        {"1389:a", "ldap://a"},  // a port before any host is dropped
        {"a:99999999999", "ldap://a ldap://99999999999"},
        {"a:4294967295:b:007", "ldap://a:4294967295 ldap://b:007"},
        {"ldap://hostA", "ldap://hostA"},
        {":a:", "ldap://a"},
        {"ens://names", fallback},  // names no directory server
        {"ens://names:1234:ldap://a:389", "ldap://a:389"},
        {"  ldap://a:1 ldap://b  ", "ldap://a:1 ldap://b"},  // a URL list is taken as it is
        {"x y:z", "x y:z"},
    };
    for (const auto& c : cases) {
        NameService service(c.text, 120s);
        EXPECT_EQ(service.directory_address(), c.expected) << "host text '" << c.text << "'";
    }
}

TEST(NameServiceHosts, DirectoryAddressFromEnshost) {
    {
        ScopedEnv env("ENSHOST", "  a:1389:b ");
        EXPECT_EQ(NameService(120s).directory_address(), "ldap://a:1389 ldap://b");
    }
    {
        ScopedEnv env("ENSHOST", nullptr);
        EXPECT_EQ(NameService(120s).directory_address(), std::string("ldap://") + default_directory_host);
    }
}

TEST(NameServiceHosts, SplitAddress) {
    const std::string address = "F//L/P";
    const auto parts = NameService::split_address(address);
    EXPECT_EQ(parts[0], "F");
    EXPECT_EQ(parts[1], "");
    EXPECT_EQ(parts[2], "L");
    EXPECT_EQ(parts[3], "P");
    EXPECT_EQ(parts[0].data(), address.data());  // views into the text

    for (const char* bad : {"F/D/L", "F/D/L/P/X", "", "F"}) {
        try {
            NameService::split_address(bad);
            ADD_FAILURE() << "no error for '" << bad << "'";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "Wrong address format: expect three '/' in address.");
        }
    }
}

class NameServiceDirectoryTest : public test::OwnSlapdTest {
protected:
    void TearDown() override { server->resume(); }  // also after a failed test that froze it
};

TEST_F(NameServiceDirectoryTest, ResolvesNamesAndReportsErrors) {
    NameService service(server->enshost(), 120s);
    EXPECT_EQ(service.directory_address(), server->uri());

    const auto answers = service.resolve("TEST.RPC/DEV1/LOC1/PROP");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, EnsInfoStatus::VARIM_COMPLETE);
    EXPECT_EQ(answers[0].host.value_or(""), "host1.example");
    EXPECT_EQ(answers[0].property, "PROP");

    EXPECT_TRUE(service.resolve("NOPE/DEV/LOC/PROP").empty());

    auto handle = service.resolve_non_blocking("TEST.ZMQ/ZDEV/ZLOC1/P");
    const auto zmq = handle.get_result();
    ASSERT_EQ(zmq.size(), 1u);
    EXPECT_EQ(zmq[0].zmq_port.value_or(0), 51001);

    try {
        service.resolve("TEST.RPC/DEV1/LOC1");
        ADD_FAILURE() << "no error for a three-part address";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Wrong address format: expect three '/' in address.");
    }
}

TEST_F(NameServiceDirectoryTest, UnreachableDirectoryThrowsAndRetries) {
    // A port on which nothing listens: opening fails on every lookup.
    NameService service("127.0.0.1:1", 120s);
    for (int i = 0; i < 2; ++i) EXPECT_THROW(service.resolve("TEST.RPC/DEV1/LOC1/P"), Error);
}

TEST_F(NameServiceDirectoryTest, LookupsShareOneConnectionUntilIdle) {
    const int port = server->port();
    ASSERT_TRUE(client_ports_to(port).empty());
    // An idle delay well above the pauses below: a busy machine stretches them.
    NameService service(server->enshost(), 6s);
    EXPECT_TRUE(client_ports_to(port).empty());  // opened on demand only

    // Two callers at once: served one after the other over one connection.
    std::vector<EnsInfo> a, b;
    std::thread t1([&] { a = service.resolve("TEST.RPC/DEV1/LOC1/P"); });
    std::thread t2([&] { b = service.resolve("TEST.ZMQ/ZDEV/ZLOC2/P"); });
    t1.join();
    t2.join();
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].host.value_or(""), "zhost2.example");
    const auto first = client_ports_to(port);
    ASSERT_EQ(first.size(), 1u);

    // A further lookup inside the delay keeps the connection and restarts
    // the delay.
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(service.resolve("TEST.RPC/DEV1/LOC2/P").size(), 1u);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(client_ports_to(port), first);

    // Idle for longer than the delay: hung up; the next lookup reconnects.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!client_ports_to(port).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(client_ports_to(port).empty());
    ASSERT_EQ(service.resolve("TEST.RPC/DEV1/LOC1/P").size(), 1u);
    EXPECT_EQ(client_ports_to(port).size(), 1u);
}

TEST_F(NameServiceDirectoryTest, FailedSearchDropsTheConnection) {
    LdapSettings settings = get_ldap_settings();
    const LdapSettings previous = settings;
    settings.timeout = 1s;
    set_ldap_settings(settings);

    const int port = server->port();
    {
        NameService service(server->enshost(), 120s);
        ASSERT_EQ(service.resolve("TEST.RPC/DEV1/LOC1/P").size(), 1u);
        const auto before = client_ports_to(port);
        ASSERT_EQ(before.size(), 1u);

        server->pause();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(service.resolve("TEST.RPC/DEV1/LOC1/P"), Error);
        // It waited for the directory, and gave up.
        EXPECT_GE(std::chrono::steady_clock::now() - start, settings.timeout);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        server->resume();

        ASSERT_EQ(service.resolve("TEST.RPC/DEV1/LOC1/P").size(), 1u);
        const auto after = client_ports_to(port);
        EXPECT_EQ(after.size(), 1u);
        EXPECT_NE(after, before);
    }
    set_ldap_settings(previous);
}

// Refused at once: a lookup that waited for room in the queue would wait
// for the directory's 30 s time-out.
TEST_F(NameServiceDirectoryTest, FullQueueRefusesAtOnce) {
    LdapSettings settings = get_ldap_settings();
    const LdapSettings previous = settings;
    settings.timeout = 30s;
    set_ldap_settings(settings);
    {
        NameService service(server->enshost(), 120s);
        server->pause();
        // The first lookup occupies the pool thread (its bind gets no
        // answer); then 200 lookups fill the pending queue.
        std::vector<tovik::ThreadPool::TaskHandle<NameService::Answers>> handles;
        const auto before = client_ports_to(server->port());
        handles.push_back(service.resolve_non_blocking("TEST.RPC/DEV1/LOC1/P"));
        ASSERT_TRUE(test::lookup_running(server->port(), before));
        for (std::uint64_t i = 0; i < NameService::pool_capacity; ++i)
            handles.push_back(service.resolve_non_blocking("TEST.RPC/DEV1/LOC1/P"));

        const auto start = std::chrono::steady_clock::now();
        try {
            service.resolve("TEST.RPC/DEV1/LOC1/P");
            ADD_FAILURE() << "no error with a full queue";
        } catch (const Error&) {
            ADD_FAILURE() << "a full queue is not a directory error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Cannot add task: Pending queue has reached capacity (200)");
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        server->resume();
    }  // the destructor drops what is still pending
    set_ldap_settings(previous);
}

}  // namespace
}  // namespace varim
