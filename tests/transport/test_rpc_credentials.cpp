// Credentials of the remote-procedure-call client handles: machine-name
// text, user and groups from the system or from a directory server.
//
// authvarim_create_default fixes its directory setting (VARIMCREDC) on its
// first call in a process, so every test that calls it runs the call in a
// forked child and checks what the child reports.

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/rpc/rpc_fixture.h"
#include "tests/fixtures/slapd/slapd_fixture.h"
#include "varim/transport/rpc_credentials.h"
#include "varim/values/utils.h"

namespace {

using varim::CredentialSource;

// The account whose system groups the tests compare. The directory tests ask for the same name,
// spelled out as a literal.
constexpr const char* group_user_name = "varimrpc";
// Above the sixteen groups that default credentials carry, so that the cut to sixteen is really
// exercised. With the primary group the system list has 21 entries.
constexpr int group_user_groups = 20;

// ------------------------------------------------------------- helpers

struct ChildResult {
    // Stays -1 for a child that did not exit normally, which no real exit code (0 to 255) can
    // equal.
    int exit_code = -1;
    std::string out;  // what the child wrote to its result descriptor
    std::string err;  // its standard error
};

// Reads until end of file, which comes once no process holds the write end open any more. The
// caller must therefore close its own copy of that end first. A read error also ends the loop and
// returns what has arrived so far.
std::string read_all(int fd)
{
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

// Runs body(result_fd) in a forked child; its return value is the exit code.
ChildResult run_in_child(const std::function<int(int)>& body)
{
    // Both pipes exist before the fork, so parent and child share them.
    int out[2], err[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    // Empties the stdio buffers before the fork; otherwise the child would inherit pending output
    // and print it a second time.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        close(err[0]);
        // From here on, messages that the code under test prints to standard error land in the
        // pipe and can be checked by the parent.
        dup2(err[1], STDERR_FILENO);
        const int code = body(out[1]);
        // _exit flushes no stdio buffers and runs no exit handlers or static destructors, so the
        // child does not tear down the test program's state. Buffered messages have to be pushed
        // out by hand first.
        std::fflush(nullptr);
        _exit(code);
    }
    // Without closing the parent's write ends, read_all would wait forever, since the pipes would
    // never reach end of file.
    close(out[1]);
    close(err[1]);
    ChildResult result;
    // Standard error is small; the result descriptor is read first.
    result.out = read_all(out[0]);
    result.err = read_all(err[0]);
    close(out[0]);
    close(err[0]);
    int status = 0;
    // Reaped after both pipes are drained: waiting first could hang if the child were blocked
    // writing to a full pipe.
    waitpid(pid, &status, 0);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Owned copy of the decoded AUTH_UNIX fields. It outlives the handle and can be sent from child to
// parent as text.
struct Credentials {
    std::string machine;
    unsigned uid = 0;
    unsigned gid = 0;
    std::vector<unsigned> groups;
};

// Reads the AUTH_UNIX body of a handle as a server would.
bool decode(AUTH* auth, Credentials* c)
{
    // A null handle counts as "no credentials", so callers may pass the result of
    // authvarim_create_default unchecked. *c is left untouched on this path.
    if (auth == nullptr || auth->ah_cred.oa_flavor != AUTH_UNIX) return false;
    // Zeroed because the XDR decoder allocates the name and the group array itself when it finds
    // null pointers; stray values would be taken for existing buffers.
    authunix_parms parms{};
    XDR xdrs;
    xdrmem_create(&xdrs, auth->ah_cred.oa_base, auth->ah_cred.oa_length, XDR_DECODE);
    const bool ok = xdr_authunix_parms(&xdrs, &parms) != 0;
    xdr_destroy(&xdrs);
    if (ok) {
        // The fields are copied out here because xdr_free below releases the name and the group
        // array.
        c->machine = parms.aup_machname != nullptr ? parms.aup_machname : "";
        c->uid = parms.aup_uid;
        c->gid = parms.aup_gid;
        c->groups.assign(parms.aup_gids, parms.aup_gids + parms.aup_len);
    }
    // Also runs after a failed decode, to release whatever had been allocated before the failure;
    // pointers that are still null are skipped.
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_authunix_parms), reinterpret_cast<char*>(&parms));
    return ok;
}

// Puts the machine name on a line of its own because it contains spaces; the numbers follow on the
// second line, as in "<CLIENT> host prog,12", then "1000 1000 4 27" for uid, gid and two groups. A
// name with a line break would not survive the round trip.
std::string serialize(const Credentials& c)
{
    std::ostringstream s;
    s << c.machine << '\n' << c.uid << ' ' << c.gid;
    for (unsigned g : c.groups) s << ' ' << g;
    s << '\n';
    return s.str();
}

// Reverses serialize. The group loop stops at the end of the text, so a second line with just two
// numbers gives an empty group list.
Credentials deserialize(const std::string& text)
{
    Credentials c;
    std::istringstream s(text);
    std::getline(s, c.machine);
    s >> c.uid >> c.gid;
    unsigned g;
    while (s >> g) c.groups.push_back(g);
    return c;
}

// Repeats because write may accept only part of the text. On an error it gives up silently, and
// the parent then sees the missing text in its own checks.
void write_text(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// In a child: builds the default credentials and reports them; exit 0 with
// credentials, 1 without.
int report_default_credentials(int fd)
{
    AUTH* auth = authvarim_create_default();
    Credentials c;
    // Nothing is written to fd on failure; the parent learns of it from exit code 1 and from the
    // captured standard error.
    if (!decode(auth, &c)) return 1;
    auth_destroy(auth);
    write_text(fd, serialize(c));
    return 0;
}

// Asks twice: the first call has no room for any group and just stores the needed number in count,
// the second fills a buffer of that size. The list includes gid itself, which is why callers that
// expect credentials pass it through without().
std::vector<unsigned> system_group_list(const std::string& user, unsigned gid)
{
    int count = 0;
    getgrouplist(user.c_str(), gid, nullptr, &count);
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    getgrouplist(user.c_str(), gid, groups.data(), &count);
    return {groups.begin(), groups.begin() + count};
}

// Removes gid before cutting to the limit, and the order matters: {100, 4, 27} with gid 100 and
// limit 2 gives {4, 27}, whereas cutting first would leave just {4}. The remaining groups keep
// their order.
std::vector<unsigned> without(std::vector<unsigned> groups, unsigned gid, std::size_t limit)
{
    groups.erase(std::remove(groups.begin(), groups.end(), gid), groups.end());
    if (groups.size() > limit) groups.resize(limit);
    return groups;
}

// Applies the same 15-character cut that the machine name applies to the program part.
std::string short_program_name()
{
    return std::string(program_invocation_short_name).substr(0, 15);
}

// A macro rather than a function because it declares the variable in the test's own scope and
// because GTEST_SKIP returns from the function it stands in. A non-empty answer from
// ensure_group_user is the reason for skipping.
#define REQUIRE_GROUP_USER(user)                                                        \
    varim::test::GroupUser user;                                                        \
    if (const std::string why = varim::test::ensure_group_user(group_user_name,        \
                                                               group_user_groups, &user); \
        !why.empty())                                                                   \
    GTEST_SKIP() << why

// ------------------------------------------------------- pure functions

TEST(RpcCredentials, LdaphostMakesAnLdapUri)
{
    // Leading white space is dropped but trailing white space is kept, and the scheme is added
    // when it is not already there.
    const struct {
        const char* text;
        const char* uri;
    } cases[] = {
        {"ldaphost", "ldap://ldaphost"},
        {"  \t\nldaphost:389", "ldap://ldaphost:389"},
        {"ldap://ldaphost", "ldap://ldaphost"},
        {" ldap://ldaphost:1389", "ldap://ldaphost:1389"},
        {"ldaphost  ", "ldap://ldaphost  "},
    };
    for (const auto& c : cases) EXPECT_EQ(authvarim_ldaphost(c.text), c.uri) << c.text;
    EXPECT_EQ(authvarim_max_groups(), 1024);
}

TEST(RpcCredentials, MachineNameDropsPartsUntilItFits)
{
    const std::string host = "host.example";
    // The program name is cut to 15 characters even though the whole text would fit.
    EXPECT_EQ(varim::credentials_machine_name("CLIENT", host, "a_rather_long_program_name", 4711),
              "<CLIENT> host.example a_rather_long_p,4711");

    // "<F> H P,N" has |F| + 25 characters here, "<F> H N" |F| + 20 and
    // "<F> H" |F| + 15.
    const std::size_t limit = varim::credential_max_machine_name;
    // The rows sit on both sides of each boundary. With limit - 25 the full form is exactly limit
    // long; one character more and the program goes. The form with just the number fits up to
    // limit - 20, the one with just the host up to limit - 15, and from limit - 14 on the facility
    // stands alone.
    const struct {
        std::size_t facility_length;
        std::string expected_tail;  // what follows "<F>"
    } cases[] = {
        {limit - 25, " host.example prog,4711"},
        {limit - 24, " host.example 4711"},
        {limit - 20, " host.example 4711"},
        {limit - 19, " host.example"},
        {limit - 15, " host.example"},
        {limit - 14, ""},
        {400, ""},
    };
    for (const auto& c : cases) {
        const std::string facility(c.facility_length, 'F');
        const std::string text = varim::credentials_machine_name(facility, host, "prog", 4711);
        // A facility that is too long even by itself is cut at the limit, which also takes off its
        // closing bracket.
        const std::string expected = ("<" + facility + ">" + c.expected_tail).substr(0, limit);
        EXPECT_EQ(text, expected) << "facility length " << c.facility_length;
        EXPECT_LE(text.size(), limit);
    }
}

TEST(RpcCredentials, DirectoryGidIsParsedStrictly)
{
    // Blanks around the number are accepted; signs, letters and empty text are not. 4294967294 is
    // the largest id taken, since 4294967295 is (gid_t)-1, the value that means "no group". In the
    // row with "junk" the cut removes the junk, and the number is refused because 123456789012
    // does not fit in 32 bits.
    const struct {
        const char* value;
        bool ok;
        unsigned gid;
    } cases[] = {
        {"42", true, 42},
        {"5002   ", true, 5002},
        {"  7", true, 7},
        {"0", true, 0},
        {"4294967294", true, 4294967294u},
        {"abc", false, 0},
        {"", false, 0},
        {"   ", false, 0},
        {"12a", false, 0},
        {"-1", false, 0},
        {"+5", false, 0},
        {"4294967295", false, 0},
        {"99999999999", false, 0},
        // Cut to its first 15 characters before it is read.
        {"123456789012      junk", false, 0},
        {"000000000000042x", true, 42},
    };
    for (const auto& c : cases) {
        // A marker value: a refused text must leave the output as it was.
        unsigned gid = 12345;
        const bool ok = varim::parse_directory_gid(c.value, std::strlen(c.value), &gid);
        EXPECT_EQ(ok, c.ok) << '"' << c.value << '"';
        EXPECT_EQ(gid, c.ok ? c.gid : 12345u) << '"' << c.value << '"';
    }
}

TEST(RpcCredentials, GroupFilterMatchesTheMemberDnExactly)
{
    EXPECT_EQ(varim::credentials_group_filter("jdoe", "ou=people,o=varim"),
              "(uniqueMember=uid=jdoe,ou=people,o=varim)");
    // RFC 4514 inside the DN, then RFC 4515 for the filter: no wildcard and
    // no way out of the filter.
    EXPECT_EQ(varim::credentials_group_filter("we,ird+user", "ou=p"),
              "(uniqueMember=uid=we\\5c,ird\\5c+user,ou=p)");
    // The DN step turns "=" into "\=", and the filter step then writes that backslash as \5c. The
    // star and the parentheses need no DN escape and become \2a, \28 and \29 in the filter step.
    EXPECT_EQ(varim::credentials_group_filter("*)(uid=*", "ou=p"),
              "(uniqueMember=uid=\\2a\\29\\28uid\\5c=\\2a,ou=p)");
    // Blanks are escaped at the two ends of the value. The "#" stays plain because it is not the
    // first character.
    EXPECT_EQ(varim::credentials_group_filter(" #x ", "ou=p"),
              "(uniqueMember=uid=\\5c #x\\5c ,ou=p)");
}

// ------------------------------------------------------- system groups

TEST(RpcCredentials, SystemGroupsComeFromTheGroupDatabase)
{
    REQUIRE_GROUP_USER(user);
    const std::vector<unsigned> all = system_group_list(user.name, user.gid);
    // The twenty memberships plus the primary group.
    ASSERT_EQ(all.size(), static_cast<std::size_t>(group_user_groups) + 1);

    std::vector<unsigned> groups(1024);
    ASSERT_EQ(authvarim_groups(user.name.c_str(), user.gid, 1024, groups.data(), CredentialSource::SYSTEM, ""),
              group_user_groups + 1);
    // Drops the unused tail of the buffer so that the vectors can be compared whole, order
    // included.
    groups.resize(all.size());
    EXPECT_EQ(groups, all);

    // Too little room: the beginning of the list.
    std::vector<unsigned> five(5);
    // The result is the number of groups stored, not the number the user has.
    ASSERT_EQ(authvarim_groups(user.name.c_str(), user.gid, 5, five.data(), CredentialSource::SYSTEM, ""), 5);
    EXPECT_EQ(five, std::vector<unsigned>(all.begin(), all.begin() + 5));

    EXPECT_EQ(authvarim_groups(user.name.c_str(), user.gid, 0, groups.data(), CredentialSource::SYSTEM, ""), 0);
}

// ------------------------------------------------- default credentials

TEST(RpcCredentials, DefaultCredentialsNameTheProcess)
{
    // With VARIMCREDC unset the groups come from the system, whatever the environment of the test
    // run says.
    const ChildResult child = run_in_child([](int fd) {
        unsetenv("VARIMCREDC");
        return report_default_credentials(fd);
    });
    ASSERT_EQ(child.exit_code, 0) << child.err;
    const Credentials c = deserialize(child.out);
    // The child's pid is not known here; everything around it is.
    const std::string prefix = "<CLIENT> " + varim::get_hostname() + " " + short_program_name() + ",";
    // Fatal on mismatch, because the checks below index the text at prefix.size().
    ASSERT_EQ(c.machine.substr(0, prefix.size()), prefix) << c.machine;
    EXPECT_GT(c.machine.size(), prefix.size());
    EXPECT_EQ(c.machine.find_first_not_of("0123456789", prefix.size()), std::string::npos) << c.machine;
    EXPECT_EQ(c.uid, geteuid());
    EXPECT_EQ(c.gid, getegid());
    // The name belongs to the real user id while uid and gid above are the effective ones. A user
    // without an account entry is looked up by its number as text.
    std::string user = std::to_string(getuid());
    if (const passwd* pw = getpwuid(getuid())) user = pw->pw_name;
    // The primary group travels in its own field, so it is left out of the list, which AUTH_UNIX
    // limits to 16 entries.
    EXPECT_EQ(c.groups, without(system_group_list(user, getegid()), getegid(), 16));
}

std::string test_facility() { return "OPERATOR"; }
const char* test_program() { return "console_of_the_control_room"; }

TEST(RpcCredentials, FacilityAndProgramComeFromTheirSources)
{
    // The sources are process-wide settings; changing them in the child leaves the test process as
    // it was.
    const ChildResult child = run_in_child([](int fd) {
        unsetenv("VARIMCREDC");
        varim::set_credentials_facility_source(test_facility);
        varim::set_credentials_program_source(test_program);
        const int code = report_default_credentials(fd);
        varim::set_credentials_facility_source(nullptr);
        return code;
    });
    ASSERT_EQ(child.exit_code, 0) << child.err;
    const Credentials c = deserialize(child.out);
    // OPERATOR takes the place of CLIENT, and "console_of_the_control_room" is cut to its first 15
    // characters, "console_of_the_".
    const std::string prefix = "<OPERATOR> " + varim::get_hostname() + " console_of_the_,";
    EXPECT_EQ(c.machine.substr(0, prefix.size()), prefix) << c.machine;
}

TEST(RpcCredentials, AUserInManyGroupsSendsSixteen)
{
    REQUIRE_GROUP_USER(user);
    const ChildResult child = run_in_child([&user](int fd) {
        unsetenv("VARIMCREDC");
        // The user id has to change last: once root is given up, the two group calls would be
        // refused. Exit code 2 tells this failure apart from missing credentials, which give 1.
        if (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0) return 2;
        return report_default_credentials(fd);
    });
    ASSERT_EQ(child.exit_code, 0) << child.err;
    const Credentials c = deserialize(child.out);
    EXPECT_EQ(c.uid, user.uid);
    EXPECT_EQ(c.gid, user.gid);
    ASSERT_EQ(c.groups.size(), 16u);
    EXPECT_EQ(c.groups, without(system_group_list(user.name, user.gid), user.gid, 16));
}

// Several connection threads build credentials at once while something
// else in the process reads other accounts: each must keep its own user.
TEST(RpcCredentials, ConcurrentCallsKeepTheirOwnUser)
{
    REQUIRE_GROUP_USER(user);
    const ChildResult child = run_in_child([&user](int fd) {
        unsetenv("VARIMCREDC");
        // Copied into a string at once, and before any thread starts, because getpwuid returns a
        // pointer into storage that its next call overwrites.
        const std::string me = getpwuid(getuid())->pw_name;
        const std::vector<unsigned> expected = without(system_group_list(me, getegid()), getegid(), 16);
        std::atomic<bool> done{false};
        std::atomic<int> wrong{0};
        // getpwuid's static result is overwritten by this thread all the time.
        std::thread other([&] {
            while (!done.load()) getpwuid(user.uid);
        });
        std::vector<std::thread> builders;
        for (int t = 0; t < 4; ++t) {
            builders.emplace_back([&] {
                for (int i = 0; i < 150; ++i) {
                    AUTH* auth = authvarim_create_default();
                    Credentials c;
                    // A build that yields no credentials counts as wrong too.
                    if (!decode(auth, &c) || c.groups != expected) ++wrong;
                    // decode accepts a null handle, so the pointer still has to be checked here.
                    if (auth != nullptr) auth_destroy(auth);
                }
            });
        }
        // The builders are joined before done is set, so the other thread keeps overwriting the
        // static result for as long as credentials are being built.
        for (auto& b : builders) b.join();
        done = true;
        other.join();
        // The count goes back through the pipe, since a failed expectation inside the child would
        // be recorded in the child's copy of the test state and lost.
        write_text(fd, std::to_string(wrong.load()));
        return 0;
    });
    ASSERT_EQ(child.exit_code, 0) << child.err;
    EXPECT_EQ(child.out, "0") << "credentials built with another account's groups";
}

TEST(RpcCredentials, UnreachableDirectoryGivesNoCredentials)
{
    const ChildResult child = run_in_child([](int fd) {
        // Port 1 of loopback: nothing listens there.
        setenv("VARIMCREDC", " 127.0.0.1:1", 1);
        return report_default_credentials(fd);
    });
    // 1 means that no decodable handle came back: a failed directory lookup must not lead to
    // credentials with an empty group list.
    EXPECT_EQ(child.exit_code, 1);
    EXPECT_NE(child.err.find("ldap://127.0.0.1:1 bind failed: Can't contact LDAP server"), std::string::npos)
        << child.err;
    // The cause has to be logged before its consequence.
    const std::size_t bind_line = child.err.find("bind failed");
    const std::size_t groups_line = child.err.find("authvarim_groups failed");
    ASSERT_NE(groups_line, std::string::npos) << child.err;
    EXPECT_LT(bind_line, groups_line);
}

TEST(RpcCredentials, MalformedDirectoryUriFailsToConnect)
{
    std::vector<unsigned> groups(8);
    testing::internal::CaptureStderr();
    // The address lacks its closing bracket, so the failure is reported as "connect failed" and
    // not as a refused bind. No child is needed, as source and directory are passed as arguments
    // here.
    const int count = authvarim_groups("root", 0, 8, groups.data(), CredentialSource::DIRECTORY, "ldap://[::1");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count, 0);
    EXPECT_NE(err.find("ldap://[::1 connect failed"), std::string::npos) << err;
}

// ------------------------------------------------------ directory groups

class DirectoryGroups : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The fixture's schema lacks a class for group ids; this slapadd
        // stand-in adds one to the fixture's configuration.
        setenv("SLAPADD", (varim::test::rpc_fixture_dir() + "/slapadd_with_groups.sh").c_str(), 1);
        // The groups of the tests plus one group of the account that runs them.
        ldif_ = "/tmp/varim_rpc_groups_" + std::to_string(getpid()) + ".ldif";
        std::ifstream in(varim::test::rpc_fixture_dir() + "/groups.ldif");
        std::ofstream out(ldif_);
        // LDIF separates entries by an empty line, hence the two line breaks before the new entry.
        out << in.rdbuf() << "\n\ndn: cn=mine,ou=groups,ou=ens,o=varimtest\n"
            << "objectClass: groupOfUniqueNames\nobjectClass: varimTestGroupIds\ncn: mine\n"
            << "uniqueMember: uid=" << account() << ",ou=people,ou=ens,o=varimtest\n"
            << "gidNumber: 5400\n";
        // Closed before the server is built from it, so that the whole text is on disk.
        out.close();
        try {
            server_ = new varim::test::SlapdFixture(ldif_);
        } catch (const std::exception& e) {
            // The reason is kept and server_ stays null; SetUp then fails with this text.
            failure_ = e.what();
        }
        unsetenv("SLAPADD");
    }

    static void TearDownTestSuite()
    {
        // Deleting a null pointer does nothing, so this also works when the server never started.
        delete server_;
        server_ = nullptr;
        std::remove(ldif_.c_str());
    }

    void SetUp() override
    {
        ASSERT_NE(server_, nullptr) << failure_;
        // The settings are process-wide; they are saved here and put back in TearDown so that a
        // test may change them freely.
        previous_ = varim::get_credential_directory_settings();
        varim::set_credential_directory_settings(admin_settings());
    }

    void TearDown() override { varim::set_credential_directory_settings(previous_); }

    static std::string account()
    {
        const passwd* pw = getpwuid(getuid());
        return pw != nullptr ? pw->pw_name : "nobody";
    }

    // Reads from server_, so it may be called only once SetUp has checked the pointer. people_base
    // completes the member DN that is searched for, as in
    // "uid=varimrpc,ou=people,ou=ens,o=varimtest".
    static varim::CredentialDirectorySettings admin_settings()
    {
        varim::CredentialDirectorySettings s;
        s.bind_dn = server_->admin_dn();
        s.password = server_->admin_password();
        s.group_base = "ou=groups,ou=ens,o=varimtest";
        s.people_base = "ou=people,ou=ens,o=varimtest";
        return s;
    }

    // Gives the buffer one element more than max and fills it with 77777, so that a write past max
    // shows in the last element. The set hides order and duplicates, neither of which these tests
    // fix.
    static std::set<unsigned> groups_of(const char* user, int max = 1024)
    {
        std::vector<unsigned> groups(static_cast<std::size_t>(max) + 1, 77777);
        const int count = authvarim_groups(user, 0, max, groups.data(), CredentialSource::DIRECTORY,
                                           server_->uri().c_str());
        EXPECT_LE(count, max);
        EXPECT_EQ(groups[static_cast<std::size_t>(max)], 77777u) << "wrote past max";
        // A negative count is treated as empty rather than forming an invalid range.
        return {groups.begin(), groups.begin() + std::max(count, 0)};
    }

    static inline varim::test::SlapdFixture* server_ = nullptr;
    static inline std::string failure_;
    static inline std::string ldif_;
    varim::CredentialDirectorySettings previous_;
};

TEST_F(DirectoryGroups, GroupsListingTheMemberDnAreFound)
{
    // Malformed ids ("abc", a cut 19-digit number) are skipped; the group
    // one level further down is not searched.
    EXPECT_EQ(groups_of("varimrpc"), (std::set<unsigned>{5001, 5002, 5003}));
    EXPECT_EQ(groups_of("someoneelse"), (std::set<unsigned>{5001, 5100}));
    EXPECT_EQ(groups_of("we,ird+user"), (std::set<unsigned>{5200}));
    EXPECT_TRUE(groups_of("nobody-here").empty());
    // The star is escaped in the filter, so it stands for a user literally named "*" and does not
    // match every member.
    EXPECT_TRUE(groups_of("*").empty());
    // Checks just the number, because which two of the three groups come first is not fixed.
    EXPECT_EQ(groups_of("varimrpc", 2).size(), 2u);
    EXPECT_TRUE(groups_of("varimrpc", 0).empty());
}

TEST_F(DirectoryGroups, EmptyPasswordBindsAnonymously)
{
    varim::CredentialDirectorySettings s = admin_settings();
    // The bind DN stays set; clearing the password alone must still find the same groups as the
    // administrator's bind.
    s.password.clear();
    varim::set_credential_directory_settings(s);
    EXPECT_EQ(groups_of("varimrpc"), (std::set<unsigned>{5001, 5002, 5003}));
}

TEST_F(DirectoryGroups, RefusedBindIsLoggedWithoutThePassword)
{
    varim::CredentialDirectorySettings s = admin_settings();
    // A distinctive text, so that finding it in the log could not be a coincidence.
    s.password = "not-the-password-4711";
    varim::set_credential_directory_settings(s);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(groups_of("varimrpc").empty());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(server_->uri() + " bind failed: Invalid credentials"), std::string::npos) << err;
    EXPECT_EQ(err.find("not-the-password-4711"), std::string::npos);
    EXPECT_EQ(err.find(server_->admin_password()), std::string::npos);
}

TEST_F(DirectoryGroups, DefaultCredentialsTakeTheDirectoryGroups)
{
    const std::string host = server_->enshost();
    const ChildResult child = run_in_child([&host](int fd) {
        // Set before the child's first call, which fixes the directory for the process. The bind
        // settings made in SetUp reach the child through the fork.
        setenv("VARIMCREDC", host.c_str(), 1);
        return report_default_credentials(fd);
    });
    ASSERT_EQ(child.exit_code, 0) << child.err;
    const Credentials c = deserialize(child.out);
    // Exactly the group that SetUpTestSuite added for this account; the account's system groups
    // must not be mixed in.
    EXPECT_EQ(c.groups, std::vector<unsigned>{5400});
    EXPECT_EQ(c.gid, getegid());
}

}  // namespace
