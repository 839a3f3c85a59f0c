/*
 * Talks to an LDAP directory through OpenLDAP and turns its entries into EnsInfo answers. Opening
 * a connection copies the root and time-out out of the process-wide settings, so a later change of
 * the settings reaches new connections only. A search runs through search_single into
 * fill_ensinfo_i, which decodes attributes with one table of rules; copy_ens_info then flattens an
 * answer into a plain ENSinfo record. Search failures split in two: codes that call for a
 * reconnect throw DirectoryError, other codes give an empty list. Port updates need a connection
 * that was bound with a password.
 */
#include "varim/naming/ldap_connection.h"

#include <ldap.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "varim/values/eq_errors.h"

namespace varim {

namespace {

// --- Settings --------------------------------------------------------------

tovik::optional<std::string> read_password_file(const char* path) {
    std::ifstream file(path, std::ios::binary);
    // No file gives an empty optional, which differs from a present but zero-length password: the
    // LdapConnection constructor binds anonymously for the first and as administrator for the
    // second.
    if (!file) return {};
    // The file is taken byte for byte, and only line ends at its very end are dropped: "abc\r\n"
    // gives "abc", while "abc \n" keeps its blank.
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// A variable that is unset or set to nothing leaves the default member value of LdapSettings in
// place.
LdapSettings settings_from_environment() {
    LdapSettings settings;
    if (const char* v = std::getenv("VARIM_LDAP_ROOT_DN"); v && *v) settings.root_dn = v;
    if (const char* v = std::getenv("VARIM_LDAP_BIND_DN"); v && *v) settings.bind_dn = v;
    if (const char* v = std::getenv("VARIM_LDAP_BIND_PASSWORD_FILE"); v && *v)
        settings.bind_password = read_password_file(v);
    if (const char* v = std::getenv("VARIM_LDAP_TIMEOUT"); v && *v) {
        char* end = nullptr;
        const long seconds = std::strtol(v, &end, 10);
        // The whole text must be a number from 1 to 86400, one day in seconds. "30" gives 30 s;
        // "30s", "0" and "-5" keep the default, and so does a number too large for long, because
        // strtol then returns the largest long.
        if (end && *end == '\0' && seconds > 0 && seconds <= 86400)
            settings.timeout = std::chrono::seconds(seconds);
    }
    return settings;
}

std::mutex& settings_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Hands out a reference to the shared object, so the caller must hold settings_mutex() for as long
// as it uses it. The first call also reads the environment and the password file, under that same
// lock.
LdapSettings& settings_i() {
    static LdapSettings settings = settings_from_environment();
    return settings;
}

// --- Decoding ----------------------------------------------------------------

// A number of the directory: one or more decimal digits and nothing else,
// at most 4294967295; anything else gives 0.
std::uint32_t to_number(const std::string& text) {
    if (text.empty()) return 0;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checking after each digit keeps the value below 2^32 before the next multiplication, so
        // the 64-bit sum cannot wrap however long the text is. "4294967295" passes, "4294967296"
        // gives 0.
        if (value > 0xFFFFFFFFull) return 0;
    }
    return static_cast<std::uint32_t>(value);
}

// A port outside 1 to 65535 means no port: keeping only its low 16 bits
// would name another, wrong port.
std::uint16_t to_port(const std::string& text) {
    const std::uint32_t value = to_number(text);
    // "8080" stays 8080; "70000" gives 0 instead of 4464, its low 16 bits.
    return value <= 0xFFFF ? static_cast<std::uint16_t>(value) : 0;
}

using Apply = void (*)(EnsInfo&, std::string&&);

// Pairs a directory attribute with the function that stores its value. The lambdas of the table
// capture nothing, so they convert to plain function pointers.
struct AttributeRule {
    const char* name;
    Apply apply;
};

// In the order of LdapConnection::attr_str.
const AttributeRule attribute_rules[] = {
    {"facility", [](EnsInfo& i, std::string&& v) { i.facility = std::move(v); }},
    {"device", [](EnsInfo& i, std::string&& v) { i.device = std::move(v); }},
    {"location", [](EnsInfo& i, std::string&& v) { i.location = std::move(v); }},
    {"property", [](EnsInfo& i, std::string&& v) { i.property = std::move(v); }},
    {"channel", [](EnsInfo& i, std::string&& v) { i.channel = std::move(v); }},
    {"host", [](EnsInfo& i, std::string&& v) { i.host = std::move(v); }},
    {"protocol", [](EnsInfo& i, std::string&& v) { i.protocol = static_cast<Protocol>(to_number(v)); }},
    {"lib-prog", [](EnsInfo& i, std::string&& v) { i.rpc_number = to_number(v); }},
    {"server", [](EnsInfo& i, std::string&& v) { i.server = std::move(v); }},
    {"server-mask", [](EnsInfo& i, std::string&& v) { i.server_level = to_server_level(to_number(v)); }},
    {"rectype", [](EnsInfo& i, std::string&& v) { i.rectype = std::move(v); }},
    {"status", [](EnsInfo& i, std::string&& v) { i.ens_status = to_number(v); }},
    {"name", [](EnsInfo& i, std::string&& v) { i.name = std::move(v); }},
    {"description", [](EnsInfo& i, std::string&& v) { i.desc = std::move(v); }},
    {"type", [](EnsInfo& i, std::string&& v) { i.type = to_number(v); }},
    {"monitor", [](EnsInfo& i, std::string&& v) { i.monitor = to_number(v); }},
    {"zmq-port", [](EnsInfo& i, std::string&& v) { i.zmq_port = to_port(v); }},
    {"zmq-port-async", [](EnsInfo& i, std::string&& v) { i.zmq_port_async = to_port(v); }},
    {"index", [](EnsInfo& i, std::string&& v) { i.index = to_number(v); }},
};

// The comparison is exact, including upper and lower case. A null result means that no member
// takes the attribute, and callers must check it before calling.
Apply find_rule(tovik::string_view attribute) {
    for (const auto& rule : attribute_rules)
        if (attribute == tovik::string_view(rule.name)) return rule.apply;
    return nullptr;
}

// Text up to its first zero byte.
std::string value_text(const char* data, std::size_t length) {
    // Returning early keeps a null pointer with length 0 away from memchr and the string
    // constructor.
    if (length == 0) return {};
    // The five bytes "ab\0cd" give "ab"; without a zero byte the full length is used, so the data
    // need not be terminated.
    const void* zero = std::memchr(data, '\0', length);
    return std::string(data, zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - data) : length);
}

// Owners of what the OpenLDAP iteration hands out, so that nothing leaks
// when decoding throws.
struct MemFree {
    void operator()(char* p) const { ldap_memfree(p); }
};
struct ValuesFree {
    void operator()(berval** p) const { ldap_value_free_len(p); }
};
// The 0 tells ber_free to release only the iteration state and not its buffer, which belongs to
// the search result and goes with ldap_msgfree.
struct BerFree {
    void operator()(BerElement* p) const { ber_free(p, 0); }
};
struct MsgFree {
    void operator()(LDAPMessage* p) const { ldap_msgfree(p); }
};

// Splits milliseconds into whole seconds and a rest in microseconds: 1500 ms becomes 1 s and
// 500000 us.
timeval to_timeval(std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    return tv;
}

std::string error_text(int code) { return ldap_err2string(code); }

// The directory's address as a user writes it: the URIs without "ldap://".
std::string host_ports(const std::string& uri) {
    std::string text = uri;
    for (std::size_t at; (at = text.find("ldap://")) != std::string::npos;) text.erase(at, 7);
    return text;
}

// Picks the wording by LDAP result code. The time-out is shown in whole seconds, cut off and not
// rounded, so 1500 ms reads as "1 s".
std::string user_failure_text(const std::string& uri, int rc, std::chrono::milliseconds timeout) {
    const std::string where = host_ports(uri);
    switch (rc) {
    case LDAP_TIMEOUT:
        return "ens error: no answer from " + where + " within " + std::to_string(timeout.count() / 1000) + " s";
    case LDAP_SERVER_DOWN:
    case LDAP_CONNECT_ERROR: return "ens error: cannot connect to " + where + " (refused or unreachable)";
    default: return "ens error: " + where + ": " + error_text(rc);
    }
}

}  // namespace

bool apply_ens_attribute(EnsInfo& info, tovik::string_view attribute, tovik::string_view value) {
    // Uses the same table as fill_ensinfo_i, so a value applied here decodes exactly like one that
    // came from a search.
    const Apply apply = find_rule(attribute);
    if (!apply) return false;
    apply(info, value_text(value.data(), value.size()));
    return true;
}

LdapSettings get_ldap_settings() {
    // The lock lasts until the returned copy is made, so a caller gets one consistent set even
    // while another thread replaces the settings.
    std::lock_guard<std::mutex> lock(settings_mutex());
    return settings_i();
}

void set_ldap_settings(LdapSettings settings) {
    std::lock_guard<std::mutex> lock(settings_mutex());
    // If this is the first use, settings_i() still reads the environment before the new values
    // replace what it found.
    settings_i() = std::move(settings);
}

std::string ldap_escape_filter_value(tovik::string_view value) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        switch (c) {
        case '(':
        case ')':
        case '\\':
        case '\0': {
            // Writes a backslash and two hex digits: "(" is 0x28, so "a(b)" becomes "a\28b\29".
            // Escaping the backslash too keeps one in the input from being read as the start of an
            // escape.
            const auto byte = static_cast<unsigned char>(c);
            out += '\\';
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
            break;
        }
        default: out += c;
        }
    }
    return out;
}

std::string ldap_escape_dn_value(tovik::string_view value) {
    std::string out;
    out.reserve(value.size() + 4);
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        switch (c) {
        case '"':
        case '+':
        case ',':
        case ';':
        case '<':
        case '>':
        case '=':
        case '\\':
            out += '\\';
            out += c;
            break;
        case '\0': out += "\\00"; break;
        // "#" is special only as the first character: "#1" becomes "\#1", while "a#1" stays as it
        // is.
        case '#':
            if (i == 0) out += '\\';
            out += c;
            break;
        case ' ':
            if (i == 0 || i + 1 == value.size()) out += '\\';
            out += c;
            break;
        default: out += c;
        }
    }
    return out;
}

DirectoryError::DirectoryError(const std::string& message, const std::string& uri, int ldap_result,
                               std::chrono::milliseconds timeout)
    : ErrorCode(message, ERR_ENS_ERROR), user_text_(user_failure_text(uri, ldap_result, timeout)) {}

DirectoryError::~DirectoryError() = default;

// Held from the opening of a handle to the end of its bind, so connections are set up one at a
// time; while one directory is slow to answer, other constructors wait.
std::mutex LdapConnection::constructor_mutex_;

// Must name each attribute that attribute_rules decodes, since the directory sends back only what
// is requested. The closing null ends the list for OpenLDAP, so a new attribute needs a rule, an
// entry here and a larger array size.
const char* const LdapConnection::attr_str[20] = {
    "facility", "device", "location", "property", "channel", "host", "protocol", "lib-prog", "server", "server-mask",
    "rectype", "status", "name", "description", "type", "monitor", "zmq-port", "zmq-port-async", "index", nullptr};

LdapConnection::LdapConnection(const std::string& uri_text, tovik::optional<std::string> password)
    : uri(uri_text), authorized(false) {
    // Taken before constructor_mutex_ is locked, so the settings lock and the constructor lock are
    // never held together here.
    LdapSettings settings = get_ldap_settings();
    root_dn_ = settings.root_dn;
    timeout_ = settings.timeout;

    std::lock_guard<std::mutex> lock(constructor_mutex_);

    LDAP* ld = nullptr;
    int rc = ldap_initialize(&ld, uri.c_str());
    if (rc != LDAP_SUCCESS) {
        if (ld) ldap_unbind_ext_s(ld, nullptr, nullptr);
        throw ErrorCode("LDAP open '" + uri + "' failed: " + error_text(rc), ERR_ENS_ERROR);
    }
    // The destructor does not run when a constructor throws, so this guard releases the handle on
    // each throw below; only after a successful bind does release() pass it to the member.
    std::unique_ptr<LDAP, void (*)(LDAP*)> guard(ld, [](LDAP* p) { ldap_unbind_ext_s(p, nullptr, nullptr); });

    const int version = LDAP_VERSION3;
    rc = ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    // A directory that does not answer must not block its caller for ever:
    // connection set-up and every synchronous operation get a time-out.
    const timeval tv = to_timeval(timeout_);
    // ldap_initialize does not connect yet; the bind does, so the time-outs have to be set before
    // it. Each step runs only if the one before succeeded, so rc keeps the first failure for the
    // message.
    if (rc == LDAP_OPT_SUCCESS) rc = ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &tv);
    if (rc == LDAP_OPT_SUCCESS) rc = ldap_set_option(ld, LDAP_OPT_TIMEOUT, &tv);
    if (rc != LDAP_OPT_SUCCESS) throw ErrorCode("LDAP set option of '" + uri + "' failed: " + error_text(rc), ERR_ENS_ERROR);

    if (password) {
        berval credentials{};
        credentials.bv_val = password->data();
        credentials.bv_len = password->size();
        rc = ldap_sasl_bind_s(ld, settings.bind_dn.c_str(), LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr,
                              nullptr);
        std::fill(password->begin(), password->end(), '\0');
        if (rc != LDAP_SUCCESS) throw ErrorCode("LDAP sasl bind of '" + uri + "' failed: " + error_text(rc), ERR_ENS_ERROR);
        authorized = true;
    } else {
        // bv_val is a pointer to non-const char, so a local array is used instead of a string
        // literal.
        char empty[] = "";
        berval credentials{};
        credentials.bv_val = empty;
        credentials.bv_len = 0;
        rc = ldap_sasl_bind_s(ld, "", LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr, nullptr);
        // Throws DirectoryError, unlike the administrator bind above, so that the caller also gets
        // user_text() with the reason in plain words.
        if (rc != LDAP_SUCCESS)
            throw DirectoryError("LDAP simple bind of '" + uri + "' failed: " + error_text(rc), uri, rc, timeout_);
    }
    handle = guard.release();
}

LdapConnection::LdapConnection(LdapConnection&& other) noexcept
    : handle(other.handle),
      uri(std::move(other.uri)),
      authorized(other.authorized),
      root_dn_(std::move(other.root_dn_)),
      timeout_(other.timeout_) {
    // Leaves the handle with one owner, otherwise both destructors would unbind it. The moved-from
    // object keeps its authorized flag, which is why update_zmq_port tests the handle as well.
    other.handle = nullptr;
    other.uri.clear();
}

LdapConnection::~LdapConnection() {
    if (handle) ldap_unbind_ext_s(handle, nullptr, nullptr);
}

// Lists the codes that tell of a lost connection or of a server that cannot serve now, and not of
// a question without an answer. search_single throws for these, so a code missing here looks to
// its caller like an empty result.
bool LdapConnection::is_reconnect_necessary_for_error(int code) {
    switch (code) {
    case LDAP_SERVER_DOWN:
    case LDAP_TIMEOUT:
    case LDAP_NO_MEMORY:
    case LDAP_CONNECT_ERROR:
    case LDAP_BUSY:
    case LDAP_UNAVAILABLE:
    case LDAP_UNWILLING_TO_PERFORM:
    case LDAP_LOOP_DETECT:
    case LDAP_OTHER: return true;
    default: return false;
    }
}

std::vector<EnsInfo> LdapConnection::search_single(const std::string& base, const std::string& filter, int scope) {
    // A moved-from connection has no handle; it behaves as one whose
    // server went away.
    if (!handle)
        throw DirectoryError("LDAP failed: " + error_text(LDAP_SERVER_DOWN) + "; Please reconnect.", uri,
                             LDAP_SERVER_DOWN, timeout_);

    LDAPMessage* raw = nullptr;
    timeval tv = to_timeval(timeout_);
    // The 0 after the attribute list asks for values and not just names, and the last 0 sets no
    // limit on the number of entries. The const_cast is there because the C interface takes a
    // non-const array.
    const int rc = ldap_search_ext_s(handle, base.c_str(), scope, filter.c_str(), const_cast<char**>(attr_str), 0,
                                     nullptr, nullptr, &tv, 0, &raw);
    // OpenLDAP can hand back a message even when the search fails, so it is owned before rc is
    // examined.
    std::unique_ptr<LDAPMessage, MsgFree> result(raw);
    if (rc == LDAP_SUCCESS) return fill_ensinfo_i(result.get());
    if (is_reconnect_necessary_for_error(rc))
        throw DirectoryError("LDAP failed: " + error_text(rc) + "; Please reconnect.", uri, rc, timeout_);
    // Other codes, such as "no such object" for a base that does not exist, count as nothing
    // found.
    return {};
}

std::vector<EnsInfo> LdapConnection::fill_ensinfo_i(LDAPMessage* result) {
    std::vector<EnsInfo> answers;
    // ldap_count_entries gives -1 on an error, so the test covers that as well as an empty result.
    if (!handle || !result || ldap_count_entries(handle, result) <= 0) return answers;

    for (LDAPMessage* entry = ldap_first_entry(handle, result); entry; entry = ldap_next_entry(handle, entry)) {
        EnsInfo info;
        BerElement* raw_ber = nullptr;
        char* raw_name = ldap_first_attribute(handle, entry, &raw_ber);
        std::unique_ptr<BerElement, BerFree> ber(raw_ber);
        while (raw_name) {
            // Owns the current name for one pass of the loop, so it is freed after the next one is
            // fetched and also if decoding throws.
            std::unique_ptr<char, MemFree> name(raw_name);
            std::unique_ptr<berval*, ValuesFree> values(ldap_get_values_len(handle, entry, name.get()));
            const Apply apply = find_rule(name.get());
            if (values && apply) {
                // Values are applied in turn to the same member, so of several values the last one
                // stays. The list ends with a null pointer.
                for (berval** v = values.get(); *v && (*v)->bv_val; ++v)
                    apply(info, value_text((*v)->bv_val, static_cast<std::size_t>((*v)->bv_len)));
            }
            raw_name = ldap_next_attribute(handle, entry, ber.get());
        }
        // An entry with none of the known attributes still gives an answer, with its members at
        // their defaults.
        answers.push_back(std::move(info));
    }
    return answers;
}

// Gives the optional members that the answer lacks a plain value: an empty text, 0, or
// ServerLevel::invalid. Members of the answer with no counterpart below, such as the description,
// are not passed on.
void LdapConnection::copy_ens_info(const EnsInfo& info, ENSinfo& out) {
    out.error = 0;
    out.server_level = info.server_level.value_or(ServerLevel::invalid);
    out.facility = info.facility;
    out.device = info.device;
    out.location = info.location;
    out.property = info.property;
    out.server = info.server.value_or("");
    out.host = info.host.value_or("");
    out.protocol = info.protocol;
    out.rpc_number = info.rpc_number ? *info.rpc_number : 0u;
    out.zmq_port = info.zmq_port ? *info.zmq_port : std::uint16_t{0};
    out.zmq_port_async = info.zmq_port_async ? *info.zmq_port_async : std::uint16_t{0};
    out.ens_status = info.ens_status ? *info.ens_status : 0u;
    out.channel = info.channel.value_or("");
    // For EPICS the channel is put together from two attributes: channel "PS1:" and name "CUR"
    // give "PS1:CUR", while the name "GEN" adds nothing. This must follow the assignment of
    // out.channel, which would otherwise overwrite the addition.
    if (info.protocol == EPICS && info.name && *info.name != "GEN") out.channel += *info.name;
}

void LdapConnection::update_zmq_port(tovik::string_view facility, tovik::string_view device,
                                     tovik::string_view location, bool sync, std::uint16_t port) {
    if (facility.empty()) throw Error("Need facility definition.");
    if (device.empty()) throw Error("Need device definition.");
    if (!authorized || !handle) throw Error("LDAP connection not authorized.");

    std::string dn = device_dn(facility, device);
    // The entry's own part comes first and the root last: facility F, device D and location L
    // under the default root give "location=L,device=D,facility=F,ou=ens,o=varim".
    if (!location.empty()) dn = "location=" + ldap_escape_dn_value(location) + "," + dn;

    // LDAPMod stores pointers to non-const text, so the port and the attribute name are held in
    // local strings that must live until ldap_modify_ext_s returns.
    std::string value = std::to_string(port);
    char* values[] = {value.data(), nullptr};
    std::string attribute = sync ? "zmq-port" : "zmq-port-async";
    LDAPMod modification{};
    // Replace drops the values the attribute had and creates it if the entry had none, so no
    // earlier read is needed.
    modification.mod_op = LDAP_MOD_REPLACE;
    modification.mod_type = attribute.data();
    modification.mod_values = values;
    LDAPMod* modifications[] = {&modification, nullptr};

    const int rc = ldap_modify_ext_s(handle, dn.c_str(), modifications, nullptr, nullptr);
    // Each failure throws here, also those that search_single would turn into an empty list,
    // because a port that was not stored must not pass unnoticed.
    if (rc != LDAP_SUCCESS) throw Error("LDAP modify (" + dn + ") failed: " + error_text(rc));
}

// Escapes the name but appends root_dn_ as it is, because the root is already a complete
// distinguished name whose commas separate its parts.
std::string LdapConnection::facility_dn(tovik::string_view facility) const {
    return "facility=" + ldap_escape_dn_value(facility) + "," + root_dn_;
}

std::string LdapConnection::device_dn(tovik::string_view facility, tovik::string_view device) const {
    return "device=" + ldap_escape_dn_value(device) + "," + facility_dn(facility);
}

}  // namespace varim
