/*
 * Builds the AUTH_UNIX credentials that a client process sends with its RPC calls, and finds the
 * user's groups for them. The groups come from the system's group database or, when VARIMCREDC is
 * set, from an LDAP directory; this choice is made once per process. authvarim_create_default
 * leads the way through host name, ids, account name, group list and machine name, and gives up
 * with a null result if the host name, account or groups are missing. Directory settings are
 * shared under a mutex, and the two text sources are atomic pointers.
 */
#include "varim/transport/rpc_credentials.h"

#include <errno.h>
#include <grp.h>
#include <ldap.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "varim/values/utils.h"

namespace varim {
namespace {

// The number of groups looked up, not the number sent: authvarim_create_default cuts the list to
// credential_max_groups afterwards.
constexpr int max_groups_asked = 1024;
constexpr std::size_t program_name_length = 15;
// The longest part of a directory value that is read. A gid has at most 10 digits, which leaves
// room for some blanks around it.
constexpr std::size_t gid_value_length = 15;

const char* const tag_groups = "authvarim";
const char* const tag_default = "authvarim_create_default";

// ---------------------------------------------------------------- settings

std::string env_or(const char* name, std::string fallback)
{
    // A variable that is set but empty counts as set and replaces the default.
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::move(fallback);
}

// The constructor takes each setting from the environment or else from the built-in default;
// afterwards the mutex guards each read and replacement.
struct SettingsStore {
    std::mutex mutex;
    CredentialDirectorySettings settings;

    SettingsStore()
    {
        const CredentialDirectorySettings defaults;
        settings.bind_dn = env_or("VARIMCREDC_BIND_DN", defaults.bind_dn);
        settings.password = env_or("VARIMCREDC_BIND_PASSWORD", defaults.password);
        settings.group_base = env_or("VARIMCREDC_GROUP_BASE", defaults.group_base);
        settings.people_base = env_or("VARIMCREDC_PEOPLE_BASE", defaults.people_base);
    }
};

SettingsStore& settings_store()
{
    // Built on first use, which the language makes safe between threads. Changes to the
    // environment after that have no effect; only set_credential_directory_settings changes the
    // settings.
    static SettingsStore store;
    return store;
}

// ------------------------------------------------------- process texts

std::atomic<ProcessFacilitySource> facility_source{nullptr};
// While this is null, current_program takes the C library's short program name. An atomic pointer
// lets a source be installed while other threads build credentials.
std::atomic<ProgramNameSource> program_source{nullptr};

std::string current_facility()
{
    ProcessFacilitySource source = facility_source.load();
    return source != nullptr ? source() : std::string("CLIENT");
}

std::string current_program()
{
    ProgramNameSource source = program_source.load();
    const char* name = source != nullptr ? source() : program_invocation_short_name;
    return name != nullptr ? std::string(name) : std::string();
}

// -------------------------------------------------------- one-time values

struct ProcessCredentialConfig {
    std::string directory_uri;
    CredentialSource source = CredentialSource::SYSTEM;
};

const ProcessCredentialConfig& process_config()
{
    // Evaluated once, so the source of the groups cannot change while the process runs.
    static const ProcessCredentialConfig config = [] {
        ProcessCredentialConfig c;
        if (const char* host = std::getenv("VARIMCREDC"); host != nullptr)
            c.directory_uri = authvarim_ldaphost(host);
        c.source = c.directory_uri.empty() ? CredentialSource::SYSTEM : CredentialSource::DIRECTORY;
        return c;
    }();
    return config;
}

// ------------------------------------------------------------ escaping

// A value inside a DN (RFC 4514, section 2.4).
std::string escape_dn_value(const std::string& value)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(value.size() + 8);
    for (std::size_t i = 0; i < value.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(value[i]);
        const bool first = i == 0;
        const bool last = i + 1 == value.size();
        // Control characters are written as two hex digits: a line feed, 0x0a, becomes \0a. Bytes
        // from 0x80 up pass unchanged, so UTF-8 names stay intact.
        if (c == 0 || c < 0x20 || c == 0x7f) {
            out += '\\';
            out += hex[c >> 4];
            out += hex[c & 0xf];
        } else if (c == '"' || c == '+' || c == ',' || c == ';' || c == '<' || c == '>' ||
                   c == '\\' || c == '=' || (first && (c == ' ' || c == '#')) ||
                   (last && c == ' ')) {
            // A backslash before the character itself: "a,b" becomes "a\,b". Without it the comma
            // would end the value and start a new part of the DN. A space needs this only at
            // either end, a # only at the start.
            out += '\\';
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// An assertion value inside a search filter (RFC 4515, section 3).
std::string escape_filter_value(const std::string& value)
{
    std::string out;
    out.reserve(value.size() + 8);
    // Each character is looked at once, so the backslashes added here are not escaped again.
    for (char ch : value) {
        switch (ch) {
            case '*': out += "\\2a"; break;
            case '(': out += "\\28"; break;
            case ')': out += "\\29"; break;
            case '\\': out += "\\5c"; break;
            case '\0': out += "\\00"; break;
            default: out += ch; break;
        }
    }
    return out;
}

// --------------------------------------------------------------- groups

int system_groups(const char* user, unsigned gid, int max, unsigned* groups)
{
    // Returns the number of ids stored, 0 on failure or unusable arguments; never more than max.
    if (max <= 0 || user == nullptr || groups == nullptr) return 0;
    int count = max;
    if (getgrouplist(user, static_cast<gid_t>(gid), reinterpret_cast<gid_t*>(groups), &count) >= 0)
        return count;
    // When the array is too small, getgrouplist puts the needed size into count. With max 4 and 10
    // groups, count becomes 10 and the list is read again; a count not above max gives nothing to
    // retry with.
    if (count <= max) return 0;  // failed for another reason than room
    // The array was too small: read the whole list, keep its beginning.
    std::vector<gid_t> all(static_cast<std::size_t>(count));
    int all_count = count;
    // If the list has grown since the first call this fails too, and the result is 0 rather than a
    // partial list.
    if (getgrouplist(user, static_cast<gid_t>(gid), all.data(), &all_count) < 0) return 0;
    const int n = all_count < max ? all_count : max;
    for (int i = 0; i < n; ++i) groups[i] = all[static_cast<std::size_t>(i)];
    return n;
}

// Opens a connection for this one lookup, binds, searches the group entries and collects their
// gidNumber values. Each failure ends with 0 groups, and the handle is released on every path
// after ldap_initialize has succeeded.
int directory_groups(const char* user, int max, unsigned* groups, const char* uri)
{
    if (max <= 0 || user == nullptr || groups == nullptr) return 0;
    const std::string uri_text = uri != nullptr ? uri : "";
    // A copy, so the settings mutex is not held while the directory is being asked.
    const CredentialDirectorySettings settings = get_credential_directory_settings();

    LDAP* ld = nullptr;
    if (ldap_initialize(&ld, uri_text.c_str()) != LDAP_SUCCESS || ld == nullptr) {
        printtostderr(tag_groups, uri_text + " connect failed", log_always);
        return 0;
    }
    const int version = LDAP_VERSION3;
    // Must be set before the bind, which is sent with this protocol version.
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);

    // Without a password the bind is anonymous: a DN with an empty password
    // would be an unauthenticated bind, which servers refuse.
    const bool anonymous = settings.password.empty();
    berval credentials{};
    credentials.bv_val = anonymous ? nullptr : const_cast<char*>(settings.password.data());
    credentials.bv_len = anonymous ? 0 : settings.password.size();
    const int bound = ldap_sasl_bind_s(ld, anonymous ? nullptr : settings.bind_dn.c_str(),
                                       LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr, nullptr);
    if (bound != LDAP_SUCCESS) {
        printtostderr(tag_groups, uri_text + " bind failed: " + ldap_err2string(bound), log_always);
        ldap_unbind_ext_s(ld, nullptr, nullptr);
        return 0;
    }

    const std::string filter = credentials_group_filter(user, settings.people_base);
    char gid_attribute[] = "gidNumber";
    char* attributes[] = {gid_attribute, nullptr};
    LDAPMessage* result = nullptr;
    // One level only: entries directly below group_base are found, those deeper in the tree are
    // not.
    const int searched = ldap_search_ext_s(ld, settings.group_base.c_str(), LDAP_SCOPE_ONELEVEL,
                                           filter.c_str(), attributes, 0, nullptr, nullptr, nullptr,
                                           LDAP_NO_LIMIT, &result);
    int stored = 0;
    // A search that ends with an error gives no groups, even if some entries had already arrived.
    if (searched == LDAP_SUCCESS && result != nullptr && ldap_count_entries(ld, result) > 0) {
        for (LDAPMessage* entry = ldap_first_entry(ld, result); entry != nullptr;
             entry = ldap_next_entry(ld, entry)) {
            BerElement* ber = nullptr;
            for (char* name = ldap_first_attribute(ld, entry, &ber); name != nullptr;
                 name = ldap_next_attribute(ld, entry, ber)) {
                if (std::strcmp(name, "gidNumber") == 0) {
                    berval** values = ldap_get_values_len(ld, entry, name);
                    // The bound on stored protects the caller's array. Once it is full, the
                    // remaining entries are still walked so that their memory is freed.
                    for (int i = 0; values != nullptr && values[i] != nullptr && stored < max; ++i) {
                        unsigned id = 0;
                        if (parse_directory_gid(values[i]->bv_val, values[i]->bv_len, &id))
                            groups[stored++] = id;
                    }
                    // Values, attribute names and the BerElement are each allocated by the library
                    // and need their own release call.
                    ldap_value_free_len(values);
                }
                ldap_memfree(name);
            }
            if (ber != nullptr) ber_free(ber, 0);
        }
    }
    if (result != nullptr) ldap_msgfree(result);
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    return stored;
}

// The account name of a user id; getpwuid_r, since connection threads of
// several servers build credentials at the same time.
bool account_name(uid_t uid, std::string* name)
{
    // The system may give no hint and return -1; the buffer then starts at 1024 bytes.
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int rc = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the buffer was too small, so it is doubled and the lookup repeated. From
        // 1024 bytes this allows ten doublings, up to 1 MiB, and then the lookup fails instead of
        // growing on.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || found->pw_name == nullptr) return false;
        *name = found->pw_name;
        return true;
    }
}

}  // namespace

CredentialDirectorySettings get_credential_directory_settings()
{
    SettingsStore& store = settings_store();
    std::lock_guard<std::mutex> lock(store.mutex);
    return store.settings;
}

void set_credential_directory_settings(const CredentialDirectorySettings& settings)
{
    SettingsStore& store = settings_store();
    std::lock_guard<std::mutex> lock(store.mutex);
    store.settings = settings;
}

void set_credentials_facility_source(ProcessFacilitySource source) noexcept
{
    facility_source.store(source);
}

void set_credentials_program_source(ProgramNameSource source) noexcept
{
    program_source.store(source);
}

// Tries ever shorter texts until one fits credential_max_machine_name. Facility CLIENT, host
// node1, program a_very_long_program_name and pid 4321 give "<CLIENT> node1 a_very_long_pro,4321".
// If that is too long the program goes first, then the pid, then the host; a facility that is
// still too long is cut.
std::string credentials_machine_name(const std::string& facility, const std::string& host,
                                     const std::string& program, long pid)
{
    const std::string f = "<" + facility + ">";
    const std::string p = program.substr(0, program_name_length);
    const std::string n = std::to_string(pid);
    std::string text = f + " " + host + " " + p + "," + n;
    if (text.size() <= credential_max_machine_name) return text;
    text = f + " " + host + " " + n;
    if (text.size() <= credential_max_machine_name) return text;
    text = f + " " + host;
    if (text.size() <= credential_max_machine_name) return text;
    return f.substr(0, credential_max_machine_name);
}

std::string credentials_group_filter(const std::string& user, const std::string& people_base)
{
    // Two escapes in this order: first the user name as part of a DN, then the whole DN as a
    // filter value. User "a,b" with base "ou=people" gives "(uniqueMember=uid=a\5c,b,ou=people)".
    // The base is taken as a finished DN, so its commas are not escaped.
    std::string member = "uid=" + escape_dn_value(user);
    if (!people_base.empty()) member += "," + people_base;
    return "(uniqueMember=" + escape_filter_value(member) + ")";
}

// Accepts decimal digits with blanks or tabs around them; a sign, a letter or an empty value is
// refused, and *gid is then left unchanged.
bool parse_directory_gid(const char* value, std::size_t length, unsigned* gid)
{
    if (value == nullptr || gid == nullptr) return false;
    char text[gid_value_length + 1] = {};
    const std::size_t n = length < gid_value_length ? length : gid_value_length;
    // LDAP values come with a length and need not end in a zero byte, so the text is copied into a
    // zeroed buffer that is one byte longer.
    std::memcpy(text, value, n);
    const char* begin = text;
    const char* end = text + std::strlen(text);
    while (begin < end && (*begin == ' ' || *begin == '\t')) ++begin;
    while (end > begin && (end[-1] == ' ' || end[-1] == '\t')) --end;
    if (begin == end) return false;
    std::uint64_t number = 0;
    for (const char* c = begin; c < end; ++c) {
        if (*c < '0' || *c > '9') return false;
        // The limit is tested after every digit, so the number cannot overflow: 4294967294 is
        // accepted, 4294967295 is refused at its tenth digit.
        number = number * 10 + static_cast<unsigned>(*c - '0');
        // (gid_t)-1 means "no group" to the system, so it is refused too.
        if (number >= 0xFFFFFFFFull) return false;
    }
    *gid = static_cast<unsigned>(number);
    return true;
}

}  // namespace varim

int authvarim_max_groups()
{
    return varim::max_groups_asked;
}

std::string authvarim_ldaphost(const char* text)
{
    if (text == nullptr) return "ldap://";
    while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\v' || *text == '\f' ||
           *text == '\r')
        ++text;
    if (std::strncmp(text, "ldap://", 7) == 0) return text;
    return std::string("ldap://") + text;
}

int authvarim_groups(const char* user, unsigned gid, int max, unsigned* groups,
                     varim::CredentialSource source, const char* ldap_uri)
{
    // The directory lookup does not use gid; the system lookup includes it in its list.
    if (source == varim::CredentialSource::DIRECTORY)
        return varim::directory_groups(user, max, groups, ldap_uri);
    return varim::system_groups(user, gid, max, groups);
}

// The caller owns the returned AUTH and releases it with auth_destroy; null means that no
// credentials could be built.
AUTH* authvarim_create_default()
{
    using namespace varim;
    const ProcessCredentialConfig& config = process_config();

    const std::string host = get_hostname();
    if (host.empty()) {
        printtostderr(tag_default, "gethostname failed", log_always);
        return nullptr;
    }

    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    std::string user;
    if (!account_name(getuid(), &user)) {
        printtostderr(tag_default, "authvarim_groups failed", log_always);
        return nullptr;
    }

    std::vector<unsigned> all(static_cast<std::size_t>(max_groups_asked));
    const int count = authvarim_groups(user.c_str(), gid, max_groups_asked, all.data(),
                                       config.source, config.directory_uri.c_str());
    // An empty list counts as a failure too, so a user without any group in the directory gets no
    // credentials.
    if (count <= 0) {
        printtostderr(tag_default, "authvarim_groups failed", log_always);
        return nullptr;
    }

    gid_t kept[credential_max_groups];
    int kept_count = 0;
    for (int i = 0; i < count && kept_count < credential_max_groups; ++i) {
        // The primary group travels in its own field, so repeating it here would waste one of the
        // few places. With gid 100 and groups 100, 20, 30, the list kept is 20, 30.
        if (all[static_cast<std::size_t>(i)] != gid) kept[kept_count++] = all[static_cast<std::size_t>(i)];
    }

    // Not const, because authunix_create takes a plain char pointer.
    std::string machine = credentials_machine_name(current_facility(), host, current_program(),
                                                   static_cast<long>(getpid()));
    return authunix_create(machine.data(), uid, gid, kept_count, kept);
}
