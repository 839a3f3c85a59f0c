#pragma once

// UNIX-style (AUTH_UNIX) credentials of the remote-procedure-call client
// handles: a machine-name text that names the client process, the
// effective user and group and the user's supplementary groups. Servers
// decide from them what a caller may do.
//
// The groups come from the operating system or, when VARIMCREDC names a
// directory server, from the group entries of that directory.

#include <rpc/rpc.h>

#include <cstdint>
#include <string>

namespace varim {

// Where the group ids of the credentials come from.
enum class CredentialSource : std::uint32_t {
    SYSTEM = 0,     // the operating system's group database
    DIRECTORY = 1,  // group entries of a directory server (LDAP)
};

// Most supplementary groups in the credentials (the primary group is sent
// on its own). The ONC RPC library refuses longer lists.
inline constexpr int credential_max_groups = 16;

// Longest machine-name text. The protocol allows 320 characters, the ONC RPC
// library only MAX_MACHINE_NAME (255), which therefore bounds it.
inline constexpr std::size_t credential_max_machine_name = 255;

// How the group lookup in the directory binds and where it searches. A
// group entry lists its members by their full DN in "uniqueMember" and its
// id in "gidNumber"; a member's DN is "uid=<user>," followed by
// people_base.
//
// Read once from the environment at first use: VARIMCREDC_BIND_DN,
// VARIMCREDC_BIND_PASSWORD, VARIMCREDC_GROUP_BASE, VARIMCREDC_PEOPLE_BASE.
// An empty password binds anonymously. The password is never logged.
struct CredentialDirectorySettings {
    std::string bind_dn = "cn=authvarim,o=varim";
    std::string password;
    std::string group_base = "ou=group,o=varim";
    std::string people_base = "ou=people,o=varim";
};

CredentialDirectorySettings get_credential_directory_settings();
void set_credential_directory_settings(const CredentialDirectorySettings& settings);

// Sources of the process facility name (default "CLIENT") and of the
// program name (default: the process's command name) for the machine-name
// text. The call facade installs its own; a null pointer restores the
// default. The program source must return a text that lives as long as the
// process.
using ProcessFacilitySource = std::string (*)();
using ProgramNameSource = const char* (*)();
void set_credentials_facility_source(ProcessFacilitySource source) noexcept;
void set_credentials_program_source(ProgramNameSource source) noexcept;

// The machine-name text "<facility> host program,pid": the first of
// "<F> H P,N", "<F> H N", "<F> H" and "<F>" that fits
// credential_max_machine_name; the last is cut to fit. The program name is
// cut to 15 characters.
std::string credentials_machine_name(const std::string& facility, const std::string& host,
                                     const std::string& program, long pid);

// The member filter of the directory group lookup for a user: an equality
// match of "uniqueMember" on the member's DN, the user name escaped for the
// DN (RFC 4514) and the whole value escaped for the filter (RFC 4515).
std::string credentials_group_filter(const std::string& user, const std::string& people_base);

// Strict reading of one "gidNumber" value: at most its first 15 characters,
// surrounding blanks ignored, decimal digits only and within the range of a
// group id. Anything else gives false (never a group 0 by accident).
bool parse_directory_gid(const char* value, std::size_t length, unsigned* gid);

}  // namespace varim

// Number of group ids asked for: 1024.
int authvarim_max_groups();

// The directory URI for a host text: leading white space removed, and
// "ldap://" put in front unless the rest already begins with it.
std::string authvarim_ldaphost(const char* text);

// Up to max group ids of the user into groups (which has room for max);
// the primary group gid is part of the system's list. ldap_uri is used for
// the directory source only. Returns the count, 0 on failure or for max 0.
int authvarim_groups(const char* user, unsigned gid, int max, unsigned* groups,
                     varim::CredentialSource source, const char* ldap_uri);

// New credentials of the calling process (authunix_create), owned by the
// caller, or null (with a log line) when they cannot be built. The
// directory URI and the source are fixed by the first call.
AUTH* authvarim_create_default();
