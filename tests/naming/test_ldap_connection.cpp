// The directory client against a real slapd with the test directory.
#include "varim/naming/ldap_connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ldap.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "tests/fixtures/slapd/slapd_fixture.h"
#include "tests/naming/naming_support.h"
#include "varim/values/eq_errors.h"

namespace varim {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A socket on a loopback port: listening (connections are accepted by the
// kernel, but nobody ever answers) or only bound (connections are refused).
class LoopbackSocket {
public:
    // Opens the socket and records its port. The socket has to outlive the connection attempt made
    // against it: while it stays open it holds the port, so no other process can start answering
    // there.
    explicit LoopbackSocket(bool listening) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zero-initialised, so sin_port stays 0 and bind lets the kernel pick a free port instead
        // of relying on a fixed number.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        if (listening) ::listen(fd_, 8);
        // getsockname replaces the zero port in addr with the one the kernel chose. It is in
        // network byte order, hence the ntohs below.
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~LoopbackSocket() { ::close(fd_); }
    std::string uri() const { return "ldap://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Turns a throw into a string, so a test can compare the whole message with EXPECT_EQ. If f
// returns normally, the marker text at the end shows up in the failed comparison; an exception
// that is not an Error passes through and fails the test.
std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    }
    return "(no exception)";
}

class LdapConnectionTest : public test::OwnSlapdTest {
protected:
    // Puts the most specific part first, as LDAP names require: ("TEST.RPC", "DEV1", "LOC2") gives
    // "location=LOC2,device=DEV1,facility=TEST.RPC," and then the root. The values go in
    // unescaped, so pass names without special characters.
    static std::string location_dn(const char* f, const char* d, const char* l) {
        return std::string("location=") + l + ",device=" + d + ",facility=" + f + "," + server->root_dn();
    }
};

TEST_F(LdapConnectionTest, AnonymousBindDecodesAnEntry) {
    // Empty braces mean no password at all, which selects the anonymous bind. An empty std::string
    // would be a password and select the administrator bind.
    LdapConnection c(server->uri(), {});
    EXPECT_FALSE(c.is_authorized());
    EXPECT_EQ(c.get_uri(), server->uri());
    EXPECT_EQ(c.root_dn(), server->root_dn());

    // Base scope looks at the named entry alone, and the filter matches whatever entry is there,
    // so the answer has exactly one element.
    const auto answers = c.search_single(location_dn("TEST.RPC", "DEV1", "LOC2"), "(objectClass=*)", LDAP_SCOPE_BASE);
    ASSERT_EQ(answers.size(), 1u);
    EnsInfo expected;
    expected.facility = "TEST.RPC";
    expected.device = "DEV1";
    expected.location = "LOC2";
    expected.protocol = VARIM;
    expected.host = "host2.example";
    expected.server = "RPC2._SVR";
    expected.rpc_number = 610000002u;
    expected.zmq_port = 50002;
    expected.zmq_port_async = 50003;
    expected.server_level = ServerLevel::location;
    expected.index = 1u;
    // Compares whole records, so fields not set in expected must still hold their defaults; a
    // value decoded into the wrong field fails here too.
    EXPECT_EQ(answers[0], expected) << to_string(answers[0]);
}

TEST_F(LdapConnectionTest, MalformedValuesNeverBreakTheDecoder) {
    LdapConnection c(server->uri(), {});
    const auto prog = c.search_single(location_dn("TEST.BAD", "BDEV", "BADPROG"), "(objectClass=*)", LDAP_SCOPE_BASE);
    ASSERT_EQ(prog.size(), 1u);
    EXPECT_EQ(prog[0].protocol, VARIMZMQ);
    // A malformed number is stored as 0 rather than left empty. The ASSERT stops the test before
    // the dereference below if that ever changes.
    ASSERT_TRUE(prog[0].rpc_number.has_value());  // "12x"
    EXPECT_EQ(*prog[0].rpc_number, 0u);
    EXPECT_EQ(prog[0].server_level, ServerLevel::invalid);  // mask 3
    // Ports beyond 65535 are no ports at all, not their low 16 bits.
    EXPECT_EQ(prog[0].zmq_port, std::uint16_t{0});        // 70000
    // Cutting 65536 to 16 bits would also give 0, so the 70000 case above is the one that tells a
    // range check from truncation: its low 16 bits are 4464.
    EXPECT_EQ(prog[0].zmq_port_async, std::uint16_t{0});  // 65536

    const auto num = c.search_single(location_dn("TEST.BAD", "BDEV", "BADNUM"), "(objectClass=*)", LDAP_SCOPE_BASE);
    ASSERT_EQ(num.size(), 1u);
    EXPECT_EQ(num[0].protocol, INVALID);                     // "abc"
    // Comparing an optional with a plain value is false when the optional is empty, so this also
    // checks that a value is held.
    EXPECT_EQ(num[0].rpc_number, 0u);                        // eleven digits, above 32 bits
    EXPECT_EQ(num[0].server_level, ServerLevel::property);  // 8
    EXPECT_EQ(num[0].zmq_port, std::uint16_t{0});            // "-5"
    EXPECT_EQ(num[0].zmq_port_async, std::uint16_t{0});
    EXPECT_EQ(num[0].ens_status, 0u);                        // "0x10"
    EXPECT_EQ(num[0].index, 7u);                             // "007"
    EXPECT_EQ(num[0].host, std::string("second.example"));  // the last of two values
    // An attribute the entry lacks leaves its optional empty, unlike a malformed one, which holds
    // 0.
    EXPECT_FALSE(num[0].server.has_value());
}

TEST_F(LdapConnectionTest, MissingBaseGivesAnEmptyAnswer) {
    LdapConnection c(server->uri(), {});
    EXPECT_TRUE(c.search_single("facility=NOPE," + server->root_dn(), "(objectClass=*)", LDAP_SCOPE_SUBTREE).empty());
    // A malformed name and, below, a malformed filter are answered like a missing entry: with an
    // empty list, not an exception.
    EXPECT_TRUE(c.search_single("not a dn", "(objectClass=*)", LDAP_SCOPE_SUBTREE).empty());
    EXPECT_TRUE(c.search_single(server->root_dn(), "(((", LDAP_SCOPE_SUBTREE).empty());
}

TEST_F(LdapConnectionTest, UnreachableServerGivesTheBindError) {
    LoopbackSocket refusing(false);
    EXPECT_EQ(message_of([&] { LdapConnection c(refusing.uri(), {}); }),
              "LDAP simple bind of '" + refusing.uri() + "' failed: " + ldap_err2string(LDAP_SERVER_DOWN));
    // Giving a password switches the bind method, and the message names the method used: "sasl"
    // here, "simple" without a password.
    EXPECT_EQ(message_of([&] { LdapConnection c(refusing.uri(), std::string("x")); }),
              "LDAP sasl bind of '" + refusing.uri() + "' failed: " + ldap_err2string(LDAP_SERVER_DOWN));
    // rfind with start position 0 can match only at the very beginning, so this is a prefix check
    // that leaves the library's own error text open.
    EXPECT_EQ(message_of([] { LdapConnection c("nonsense://x", {}); }).rfind("LDAP open 'nonsense://x' failed: ", 0),
              0u);
}

TEST_F(LdapConnectionTest, SilentServerTimesOutTheBind) {
    // The kernel completes the TCP handshake for a listening socket, so connecting succeeds and
    // the client is left waiting for a bind response. That wait is what the timeout must end.
    LoopbackSocket silent(true);
    auto settings = get_ldap_settings();
    const auto saved = settings;
    settings.timeout = milliseconds(300);
    set_ldap_settings(settings);
    const auto message = message_of([&] { LdapConnection c(silent.uri(), {}); });
    // Restored before the comparison, so later connections get the normal timeout whatever the
    // outcome. message_of has already caught the expected Error, so this line is reached.
    set_ldap_settings(saved);
    EXPECT_EQ(message, "LDAP simple bind of '" + silent.uri() + "' failed: " + ldap_err2string(LDAP_TIMEOUT));
}

TEST_F(LdapConnectionTest, MovedFromConnectionAsksForAReconnect) {
    LdapConnection a(server->uri(), {});
    LdapConnection b(std::move(a));
    // The moved-from object gives up its URI and its session. Using it below reports a lost
    // server, while b carries on with the session.
    EXPECT_TRUE(a.get_uri().empty());
    EXPECT_EQ(b.search_facility("TEST.RPC").size(), 1u);
    EXPECT_EQ(message_of([&] { a.search_facility("TEST.RPC"); }),
              std::string("LDAP failed: ") + ldap_err2string(LDAP_SERVER_DOWN) + "; Please reconnect.");
}

TEST_F(LdapConnectionTest, ReconnectRule) {
    // The sign does not decide: -1 asks for a reconnect and -2 does not. The neighbours 50 and 51
    // fix the lower edge of the positive group.
    for (int code : {-1, -5, -10, -11, 51, 52, 53, 54, 80})
        EXPECT_TRUE(LdapConnection::is_reconnect_necessary_for_error(code)) << code;
    for (int code : {0, 1, 3, 4, 32, 34, 49, 50, -2, -7, 81})
        EXPECT_FALSE(LdapConnection::is_reconnect_necessary_for_error(code)) << code;
}

TEST_F(LdapConnectionTest, AttributeList) {
    const char* expected[] = {"facility", "device",   "location",       "property", "channel",
                              "host",     "protocol", "lib-prog",       "server",   "server-mask",
                              "rectype",  "status",   "name",           "description", "type",
                              "monitor",  "zmq-port", "zmq-port-async", "index"};
    // The order is part of the contract, because entries are addressed by index. Nineteen names
    // fill 0 to 18, and the null pointer at 19 ends the list, as libldap expects of an attribute
    // array.
    for (std::size_t i = 0; i < 19; ++i) EXPECT_STREQ(LdapConnection::attr_str[i], expected[i]);
    EXPECT_EQ(LdapConnection::attr_str[19], nullptr);
}

TEST(LdapStopped, ServerGoneMidSessionAsksForAReconnect) {
    test::SlapdFixture own;
    LdapConnection c(own.uri(), {});
    // Proves the session works before the server goes away, so the later error cannot come from
    // the bind. The four are TEST.BAD, TEST.RPC, TEST.ZMQ and TEST.DEVSRV; "TEST,SP" has a comma
    // where the pattern has a dot.
    EXPECT_EQ(c.search_facility("TEST.*").size(), 4u);
    own.stop();
    EXPECT_EQ(message_of([&] { c.search_facility("TEST.*"); }),
              std::string("LDAP failed: ") + ldap_err2string(LDAP_SERVER_DOWN) + "; Please reconnect.");
}

TEST(LdapStopped, HungServerTimesOutTheSearch) {
    test::SlapdFixture own;
    auto settings = get_ldap_settings();
    settings.timeout = milliseconds(400);
    set_ldap_settings(settings);  // the fixture restores the settings
    // Connect before pausing: the bind needs a server that answers, and the timeout should strike
    // in the search.
    LdapConnection c(own.uri(), {});
    own.pause();
    const auto message = message_of([&] { c.search_facility("TEST.*"); });
    own.resume();
    EXPECT_EQ(message, std::string("LDAP failed: ") + ldap_err2string(LDAP_TIMEOUT) + "; Please reconnect.");
}

// --- Administrator connection and port updates --------------------------------

// Own server: these tests change the directory.
class LdapAdminTest : public test::OwnSlapdTest {};

TEST_F(LdapAdminTest, AdministratorUpdatesPorts) {
    LdapConnection admin(server->uri(), server->admin_password());
    EXPECT_TRUE(admin.is_authorized());

    // The flag picks the port: true writes zmq_port, false writes zmq_port_async. The two calls
    // change the same entry and must not overwrite each other's value.
    admin.update_zmq_port("TEST.ZMQ", "ZDEV", "ZLOC1", true, 51999);
    admin.update_zmq_port("TEST.ZMQ", "ZDEV", "ZLOC1", false, 1);
    // Names that must be escaped in the distinguished name.
    admin.update_zmq_port("TEST,SP", "#D+E", "LS1", true, 65535);
    // Without a location the device entry changes.
    admin.update_zmq_port("TEST.DEVSRV", "DSRV", "", false, 52002);

    // Reads back through a second, anonymous connection, so the values come from the directory and
    // not from anything held by the administrator's object.
    LdapConnection reader(server->uri(), {});
    auto z = reader.search_location("TEST.ZMQ", "ZDEV", "ZLOC1", "P");
    ASSERT_EQ(z.size(), 1u);
    EXPECT_EQ(z[0].zmq_port, std::uint16_t{51999});
    EXPECT_EQ(z[0].zmq_port_async, std::uint16_t{1});
    auto sp = reader.search_location("TEST,SP", "#D+E", "*");
    ASSERT_EQ(sp.size(), 1u);
    EXPECT_EQ(sp[0].zmq_port, std::uint16_t{65535});
    // The device entry answers for whatever location is asked, so "X" need not exist. Its zmq_port
    // is still 52001 because only the asynchronous port was written above.
    auto d = reader.search_location("TEST.DEVSRV", "DSRV", "X", "P");
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].zmq_port, std::uint16_t{52001});
    EXPECT_EQ(d[0].zmq_port_async, std::uint16_t{52002});

    // Unlike a search, an update of a missing entry is an error, and the message carries the full
    // name that was tried.
    EXPECT_EQ(message_of([&] { admin.update_zmq_port("TEST.ZMQ", "ZDEV", "NOPE", true, 5); }),
              "LDAP modify (location=NOPE,device=ZDEV,facility=TEST.ZMQ," + server->root_dn() +
                  ") failed: " + ldap_err2string(LDAP_NO_SUCH_OBJECT));
}

TEST_F(LdapAdminTest, UpdateNeedsNamesAndAnAdministrator) {
    LdapConnection anonymous(server->uri(), {});
    // The name checks run before the authorization check, so even an anonymous connection gets the
    // message about the missing name. Only the third call, with both names given, reaches the
    // authorization check.
    EXPECT_EQ(message_of([&] { anonymous.update_zmq_port("", "ZDEV", "ZLOC1", true, 1); }), "Need facility definition.");
    EXPECT_EQ(message_of([&] { anonymous.update_zmq_port("TEST.ZMQ", "", "ZLOC1", true, 1); }),
              "Need device definition.");
    EXPECT_EQ(message_of([&] { anonymous.update_zmq_port("TEST.ZMQ", "ZDEV", "ZLOC1", true, 1); }),
              "LDAP connection not authorized.");
}

TEST_F(LdapAdminTest, RefusedCredentialsKeepThePasswordOutOfTheMessage) {
    // Longer than the real password by its prefix, so it is certain to differ from it.
    const std::string wrong = "wrong-" + server->admin_password();
    const auto message = message_of([&] { LdapConnection c(server->uri(), wrong); });
    EXPECT_EQ(message, "LDAP sasl bind of '" + server->uri() + "' failed: " + ldap_err2string(LDAP_INVALID_CREDENTIALS));
    EXPECT_EQ(message.find(wrong), std::string::npos);

    // An empty password is still a bind of the administrator account
    // (which the server refuses), never an anonymous one.
    EXPECT_EQ(message_of([&] { LdapConnection c(server->uri(), std::string()); }),
              "LDAP sasl bind of '" + server->uri() + "' failed: " + ldap_err2string(LDAP_UNWILLING_TO_PERFORM));
}

TEST_F(LdapAdminTest, BindAccountComesFromTheSettings) {
    auto settings = get_ldap_settings();
    const auto saved = settings;
    // The password stays correct and only the account changes, so the refusal below shows that the
    // bind name is read from the settings when the connection is made.
    settings.bind_dn = "cn=someone-else," + server->root_dn();
    set_ldap_settings(settings);
    const auto message = message_of([&] { LdapConnection c(server->uri(), server->admin_password()); });
    set_ldap_settings(saved);
    EXPECT_EQ(message, "LDAP sasl bind of '" + server->uri() + "' failed: " + ldap_err2string(LDAP_INVALID_CREDENTIALS));
}

TEST(EnsAttribute, NamesAreExactAndNumbersStrict) {
    EnsInfo info;
    // The result tells whether the name was recognised. Matching is case-sensitive, and an unknown
    // name leaves the record untouched.
    EXPECT_FALSE(apply_ens_attribute(info, "Host", "h"));
    EXPECT_FALSE(info.host.has_value());
    // The explicit length carries the zero byte into the call; the stored text ends before it.
    EXPECT_TRUE(apply_ens_attribute(info, "host", tovik::string_view("a\0b", 3)));
    EXPECT_EQ(info.host, std::string("a"));

    // Only decimal digits count: a sign, a space or a trailing letter makes the whole value 0. The
    // limit is on the value, not the length, so thirteen digits with leading zeros still give
    // 4294967295. Too large a number is not wrapped: 99999999999 would leave 1215752191 in 32
    // bits, but 0 is expected.
    const struct {
        const char* text;
        std::uint32_t number;
    } numbers[] = {{"0", 0},         {"12", 12},         {"0004294967295", 4294967295u}, {"4294967296", 0},
                   {"", 0},          {"+12", 0},         {" 12", 0},                     {"12 ", 0},
                   {"12x", 0},       {"-1", 0},          {"99999999999", 0}};
    for (const auto& n : numbers) {
        EnsInfo e;
        apply_ens_attribute(e, "lib-prog", n.text);
        ASSERT_TRUE(e.rpc_number.has_value()) << n.text;
        EXPECT_EQ(*e.rpc_number, n.number) << n.text;
        // The protocol goes through the same number rules and is kept even when it matches no
        // named protocol, such as 12.
        apply_ens_attribute(e, "protocol", n.text);
        EXPECT_EQ(static_cast<std::uint32_t>(e.protocol), n.number) << n.text;
    }

    const struct {
        const char* text;
        std::uint16_t port;
    } ports[] = {{"1", 1}, {"65535", 65535}, {"65536", 0}, {"70000", 0}, {"0", 0}, {"x", 0}};
    for (const auto& p : ports) {
        EnsInfo e;
        apply_ens_attribute(e, "zmq-port", p.text);
        apply_ens_attribute(e, "zmq-port-async", p.text);
        EXPECT_EQ(e.zmq_port, p.port) << p.text;
        EXPECT_EQ(e.zmq_port_async, p.port) << p.text;
    }

    EnsInfo level;
    apply_ens_attribute(level, "server-mask", "");
    EXPECT_EQ(level.server_level, ServerLevel::invalid);  // held, not empty
}

// --- Copy into the older record -------------------------------------------------

TEST(CopyEnsInfo, EmptyOptionalsGiveDefaults) {
    EnsInfo info;
    info.facility = "F";
    info.device = "D";
    info.location = "L";
    info.property = "P";
    info.protocol = static_cast<Protocol>(9);
    info.desc = "ignored";
    ENSinfo out;
    // The target starts with leftover values, so a field that the copy skipped would still show
    // them. Empty optionals must overwrite with "" or 0.
    out.error = 1;
    out.host = "DUMMY";
    out.server = "old";
    out.channel = "old";
    out.rpc_number = out.zmq_port = out.zmq_port_async = 7;
    out.ens_status = 7;
    out.server_level = ServerLevel::device;
    LdapConnection::copy_ens_info(info, out);
    EXPECT_EQ(out.error, 0);
    EXPECT_EQ(out.server_level, ServerLevel::invalid);
    // Four different letters joined in order reveal two swapped fields as well as a missing one.
    EXPECT_EQ(out.facility + out.device + out.location + out.property, "FDLP");
    EXPECT_EQ(out.server, "");
    EXPECT_EQ(out.host, "");
    EXPECT_EQ(out.channel, "");
    EXPECT_EQ(out.protocol, static_cast<Protocol>(9));
    EXPECT_EQ(out.rpc_number, 0u);
    EXPECT_EQ(out.zmq_port, 0);
    EXPECT_EQ(out.zmq_port_async, 0);
    EXPECT_EQ(out.ens_status, 0u);
}

TEST(CopyEnsInfo, ValuesAndEpicsChannels) {
    EnsInfo info;
    info.protocol = VARIM;
    info.server = "S";
    info.host = "H";
    // This and the status below lie above the signed 32-bit range, so they must pass through as
    // unsigned values.
    info.rpc_number = 4294967295u;
    info.zmq_port = 1;
    info.zmq_port_async = 2;
    info.ens_status = 2147483648u;
    info.server_level = ServerLevel::location;
    info.channel = "X";
    info.name = "Y";
    ENSinfo out;
    LdapConnection::copy_ens_info(info, out);
    EXPECT_EQ(out.server, "S");
    EXPECT_EQ(out.host, "H");
    EXPECT_EQ(out.rpc_number, 4294967295u);
    EXPECT_EQ(out.zmq_port, 1);
    EXPECT_EQ(out.zmq_port_async, 2);
    EXPECT_EQ(out.ens_status, 2147483648u);
    EXPECT_EQ(out.server_level, ServerLevel::location);
    EXPECT_EQ(out.channel, "X");  // the name counts only for EPICS

    // For EPICS the channel is followed by the name, except that "GEN" adds nothing. A missing
    // part counts as empty, so "Y" alone stays "Y".
    const struct {
        tovik::optional<std::string> channel, name;
        const char* expected;
    } cases[] = {{std::string("X"), std::string("Y"), "XY"},
                 {std::string("X"), std::string("GEN"), "X"},
                 {{}, std::string("Y"), "Y"},
                 {std::string("X"), {}, "X"}};
    for (const auto& c : cases) {
        EnsInfo e;
        e.protocol = EPICS;
        e.channel = c.channel;
        e.name = c.name;
        // out is reused between rows, so the copy has to replace the channel: after "XY" the
        // second row must give "X".
        LdapConnection::copy_ens_info(e, out);
        EXPECT_EQ(out.channel, c.expected);
    }
}

// --- Escaping ---------------------------------------------------------------------

TEST(LdapEscape, FilterValuesKeepTheWildcard) {
    EXPECT_EQ(ldap_escape_filter_value("T*"), "T*");
    // Special characters become a backslash and two hex digits, ")" as \29 and "(" as \28, so the
    // value cannot close its filter term and start another. The asterisk stays, as callers search
    // by pattern.
    EXPECT_EQ(ldap_escape_filter_value("x)(facility=*"), "x\\29\\28facility=*");
    EXPECT_EQ(ldap_escape_filter_value("a\\b"), "a\\5cb");
    EXPECT_EQ(ldap_escape_filter_value(tovik::string_view("a\0b", 3)), "a\\00b");
    EXPECT_EQ(ldap_escape_filter_value("plain.name-1"), "plain.name-1");
}

TEST(LdapEscape, DistinguishedNameValues) {
    // Position matters for two characters: "#" is escaped only at the start, and a space only at
    // the start or end. A lone space is both first and last but gets a single backslash.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {{"LOC1", "LOC1"},
                 {"a,b", "a\\,b"},
                 {"#D+E", "\\#D\\+E"},
                 {"x#y", "x#y"},
                 {" lead", "\\ lead"},
                 {"trail ", "trail\\ "},
                 {" ", "\\ "},
                 {"in side", "in side"},
                 {"q\"<>;=\\", "q\\\"\\<\\>\\;\\=\\\\"},
                 {"@", "@"}};
    for (const auto& c : cases) EXPECT_EQ(ldap_escape_dn_value(c.in), c.out) << c.in;
    // Kept out of the table because its plain C strings would end at the zero byte; here the
    // length of 2 includes it.
    EXPECT_EQ(ldap_escape_dn_value(tovik::string_view("a\0", 2)), "a\\00");
}

}  // namespace
}  // namespace varim
