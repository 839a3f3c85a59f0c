// The client library's connection to the LDAP name directory: binding,
// searching, decoding entries into EnsInfo answers, and the search forms
// that map the four parts of an address to the directory's entries.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tovik/optional"
#include "tovik/string_view.h"
#include "varim/naming/ens_info.h"
#include "varim/values/eq_errors.h"

// OpenLDAP's handle types; <ldap.h> itself stays out of the header.
typedef struct ldap LDAP;
typedef struct ldapmsg LDAPMessage;

namespace varim {

// Settings of the directory client. They are read once from the
// environment at first use and can be replaced by the program:
//   VARIM_LDAP_ROOT_DN             root of the name tree
//   VARIM_LDAP_BIND_DN             administrator account (port updates)
//   VARIM_LDAP_BIND_PASSWORD_FILE  file holding that account's password
//   VARIM_LDAP_TIMEOUT             network and search time-out in seconds
struct LdapSettings {
    std::string root_dn = "ou=ens,o=varim";
    std::string bind_dn = "cn=admin,ou=ens,o=varim";
    // Never written to a log or a message.
    tovik::optional<std::string> bind_password;
    std::chrono::milliseconds timeout{10000};
};

LdapSettings get_ldap_settings();

// The directory could not be asked (no connection, no answer in time): an
// ErrorCode 103 with the system's own text, which also says why in words
// a user can act on.
class DirectoryError : public ErrorCode {
public:
    DirectoryError(const std::string& message, const std::string& uri, int ldap_result,
                   std::chrono::milliseconds timeout);
    ~DirectoryError() override;
    // "ens error: no answer from host:port within 10 s" and the like.
    const std::string& user_text() const { return user_text_; }

private:
    std::string user_text_;
};
void set_ldap_settings(LdapSettings settings);

// Escapes a value for an LDAP search filter as RFC 4515 requires, but
// leaves "*" unchanged: it is the wildcard of the name patterns.
std::string ldap_escape_filter_value(tovik::string_view value);
// Escapes an attribute value for a distinguished name as RFC 4514 requires.
std::string ldap_escape_dn_value(tovik::string_view value);

// Applies one value of a directory attribute to an answer as the decoder
// does: the name is compared exactly, the value is text up to its first
// zero byte, numbers that are malformed (or ports outside 1 to 65535) give
// 0. Returns false, changing nothing, for a name that no member takes.
bool apply_ens_attribute(EnsInfo& info, tovik::string_view attribute, tovik::string_view value);

class LdapConnection {
public:
    // Opens and binds; with an empty optional the bind is anonymous, with a
    // password (also an empty one) it binds as the administrator account of
    // the settings. Throws varim::ErrorCode 103 on failure.
    LdapConnection(const std::string& uri, tovik::optional<std::string> password);
    LdapConnection(LdapConnection&& other) noexcept;
    LdapConnection(const LdapConnection&) = delete;
    LdapConnection& operator=(const LdapConnection&) = delete;
    LdapConnection& operator=(LdapConnection&&) = delete;
    ~LdapConnection();

    // The search forms: each chooses base, scope and filter, and gives
    // every answer its status.
    std::vector<EnsInfo> search(tovik::string_view facility, tovik::string_view device,
                                tovik::string_view location, tovik::string_view property);
    std::vector<EnsInfo> search_facility(tovik::string_view facility);
    std::vector<EnsInfo> search_device(tovik::string_view facility, tovik::string_view device);
    // A location listing; the location is a pattern.
    std::vector<EnsInfo> search_location(tovik::string_view facility, tovik::string_view device,
                                         tovik::string_view location);
    // One location and a property or property pattern.
    std::vector<EnsInfo> search_location(tovik::string_view facility, tovik::string_view device,
                                         tovik::string_view location, tovik::string_view property);
    std::vector<EnsInfo> search_epics_location(const std::vector<EnsInfo>& entries, tovik::string_view location,
                                               tovik::string_view property);
    std::vector<EnsInfo> search_servers(const std::vector<std::string>& names);

    // One LDAP search; base and filter are used as given.
    std::vector<EnsInfo> search_single(const std::string& base, const std::string& filter, int scope);
    std::vector<EnsInfo> fill_ensinfo_i(LDAPMessage* result);

    // Replaces the message-queue port ("zmq-port" when sync, else
    // "zmq-port-async") of a location entry, or of the device entry when
    // the location is empty. Needs an administrator connection.
    void update_zmq_port(tovik::string_view facility, tovik::string_view device, tovik::string_view location,
                         bool sync, std::uint16_t port);

    static void copy_ens_info(const EnsInfo& info, ENSinfo& out);
    static bool is_reconnect_necessary_for_error(int code);

    const std::string& get_uri() const { return uri; }
    bool is_authorized() const { return authorized; }
    const std::string& root_dn() const { return root_dn_; }

    // The 19 attributes that every search requests, null-terminated.
    static const char* const attr_str[20];

private:
    std::string facility_dn(tovik::string_view facility) const;
    std::string device_dn(tovik::string_view facility, tovik::string_view device) const;

    LDAP* handle = nullptr;
    std::string uri;
    bool authorized = false;
    std::string root_dn_;
    std::chrono::milliseconds timeout_;

    static std::mutex constructor_mutex_;
};

}  // namespace varim
