// The directory client's settings come from the environment, read once at
// first use (its own test program, so that nothing has read them before).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "varim/naming/ldap_connection.h"

namespace varim {
namespace {

TEST(LdapSettings, ReadOnceFromTheEnvironment) {
    char path[] = "/tmp/varim-ldap-pw-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string secret = "s3cret\n";
    ASSERT_EQ(::write(fd, secret.data(), secret.size()), static_cast<ssize_t>(secret.size()));
    ::close(fd);

    ::setenv("VARIM_LDAP_ROOT_DN", "ou=names,o=site", 1);
    ::setenv("VARIM_LDAP_BIND_DN", "cn=manager,o=site", 1);
    ::setenv("VARIM_LDAP_BIND_PASSWORD_FILE", path, 1);
    ::setenv("VARIM_LDAP_TIMEOUT", "3", 1);
    const LdapSettings settings = get_ldap_settings();
    EXPECT_EQ(settings.root_dn, "ou=names,o=site");
    EXPECT_EQ(settings.bind_dn, "cn=manager,o=site");
    EXPECT_EQ(settings.bind_password, std::string("s3cret"));
    EXPECT_EQ(settings.timeout, std::chrono::seconds(3));

    // Later changes of the environment are not seen; the program's are.
    ::setenv("VARIM_LDAP_ROOT_DN", "ou=other", 1);
    EXPECT_EQ(get_ldap_settings().root_dn, "ou=names,o=site");
    LdapSettings changed = settings;
    changed.root_dn = "ou=set,o=site";
    set_ldap_settings(changed);
    EXPECT_EQ(get_ldap_settings().root_dn, "ou=set,o=site");
    ::unlink(path);
}

}  // namespace
}  // namespace varim
