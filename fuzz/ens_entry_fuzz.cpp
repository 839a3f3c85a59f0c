// Directory values as the name directory sends them: every attribute value
// is decoded into an answer, which is then printed and copied; the values
// are also escaped for filters and distinguished names.
//
// Input: records of one byte selecting the attribute (modulo 20: the 19
// directory attributes and one unknown name), one length byte, and that many
// value bytes.
#include <ldap.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "varim/naming/ldap_connection.h"

namespace {

const char* const unknown = "Host";

// An escaped value must stay one value: no filter syntax left, and a DN
// made of it parses back to exactly that value.
void check_escaping(const std::string& value) {
    const std::string filter = varim::ldap_escape_filter_value(value);
    for (const char c : filter)
        if (c == '(' || c == ')' || c == '\0') std::abort();

    for (const char c : value)
        if (c < 0x20 || c > 0x7e) return;  // the DN check below is for printable ASCII
    if (value.empty()) return;
    const std::string dn = "x=" + varim::ldap_escape_dn_value(value);
    LDAPDN parsed = nullptr;
    if (ldap_str2dn(dn.c_str(), &parsed, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS) std::abort();
    if (!parsed || !parsed[0] || !parsed[0][0] || parsed[1] || parsed[0][1]) std::abort();
    const berval& v = parsed[0][0]->la_value;
    if (std::string(v.bv_val, v.bv_len) != value) std::abort();
    ldap_dnfree(parsed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    varim::EnsInfo info;
    std::size_t i = 0;
    while (i + 2 <= size) {
        const unsigned selector = data[i] % 20u;
        const std::size_t length = data[i + 1];
        i += 2;
        const std::size_t n = length < size - i ? length : size - i;
        const char* name = selector < 19 ? varim::LdapConnection::attr_str[selector] : unknown;
        const std::string value(reinterpret_cast<const char*>(data + i), n);
        i += n;
        varim::apply_ens_attribute(info, name, value);
        check_escaping(value);
    }
    const std::string text = varim::to_string(info);
    if (text.empty() || text.back() != '\n') std::abort();
    ENSinfo out;
    varim::LdapConnection::copy_ens_info(info, out);
    if (out.error != 0) std::abort();
    return 0;
}
