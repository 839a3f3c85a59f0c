// The search forms of the directory client: which entries of the name tree
// an address names, and what kind of answer each entry is.
#include <ldap.h>

#include <string>
#include <vector>

#include "varim/naming/ldap_connection.h"
#include "varim/values/eq_errors.h"

namespace varim {

namespace {

// Only '*' counts as a wildcard; any other character, '?' included, is plain text to every search
// form below.
bool has_wildcard(tovik::string_view name) { return name.find('*') != tovik::string_view::npos; }

// Copies by length, because a view need not end in a null byte.
std::string str(tovik::string_view text) { return std::string(text.data(), text.size()); }

// One attribute value assertion; a value with "*" is a substring match.
std::string item(const char* attribute, tovik::string_view value) {
    return std::string("(") + attribute + "=" + ldap_escape_filter_value(value) + ")";
}

// The device entry D, or the kosp entry "@" that stands for all devices.
std::string device_or_kosp(tovik::string_view device) { return "(|" + item("device", device) + "(device=@))"; }

bool starts_with(const std::string& text, tovik::string_view prefix) {
    return tovik::string_view(text).starts_with(prefix);
}

bool ends_with(const std::string& text, tovik::string_view suffix) {
    return tovik::string_view(text).ends_with(suffix);
}

// A pattern with stars in it: the text before the first star must begin
// the name and the text after the last star must end it.
bool matches_outer_parts(const std::string& name, tovik::string_view pattern) {
    // For "T1*X*9" first is 2 and last is 4, so the prefix is "T1" and the suffix is "9"; the "X"
    // between the stars takes no part in the test.
    const auto first = pattern.find('*');
    const auto last = pattern.rfind('*');
    const tovik::string_view prefix = first == tovik::string_view::npos ? pattern : pattern.substr(0, first);
    const tovik::string_view suffix = last == tovik::string_view::npos ? pattern : pattern.substr(last + 1);
    return starts_with(name, prefix) && ends_with(name, suffix);
}

bool location_matches(const std::string& location, tovik::string_view pattern) {
    // An entry that carries no location of its own passes every pattern, so it can't be filtered
    // out by the location asked for.
    if (location.empty()) return true;
    if (pattern == tovik::string_view("*")) return true;
    if (pattern.ends_with('*')) return starts_with(location, pattern.substr(0, pattern.size() - 1));
    if (pattern.starts_with('*')) return ends_with(location, pattern.substr(1));
    return matches_outer_parts(location, pattern);
}

bool is_varim(Protocol protocol) { return protocol == VARIM || protocol == VARIMZMQ; }

// Both flags are decided by the caller: alias from the directory entry, wildcard from the property
// asked for. A property with a star gives a PROPERTY status, a plain one a COMPLETE status.
EnsInfoStatus varim_status(bool alias, bool wildcard) {
    if (alias) return wildcard ? EnsInfoStatus::VARIM_ALIAS_PROPERTY : EnsInfoStatus::VARIM_ALIAS_COMPLETE;
    return wildcard ? EnsInfoStatus::VARIM_PROPERTY : EnsInfoStatus::VARIM_COMPLETE;
}

std::string address_text(tovik::string_view f, tovik::string_view d, tovik::string_view l, tovik::string_view p) {
    return "Unexpected LDAP-ENS answer. @DEBUGME. '" + str(f) + "/" + str(d) + "/" + str(l) + "/" + str(p) + "'";
}

}  // namespace

std::vector<EnsInfo> LdapConnection::search(tovik::string_view facility, tovik::string_view device,
                                            tovik::string_view location, tovik::string_view property) {
    if (facility.empty()) {
        // With neither facility nor device there is nothing to look for, so the answer is empty
        // and no query is sent.
        if (device.empty()) return {};
        return search_device("", device);
    }
    if (has_wildcard(facility)) return search_facility(facility);
    // An empty device means the same as "*", and so does an empty location further down.
    if (device.empty()) return search_device(facility, "*");
    if (has_wildcard(device)) return search_device(facility, device);
    if (location.empty()) return search_location(facility, device, "*");
    if (has_wildcard(location)) return search_location(facility, device, location);
    return search_location(facility, device, location, property);
}

std::vector<EnsInfo> LdapConnection::search_facility(tovik::string_view facility) {
    // Facilities are looked for directly below the root, so one level is enough and the devices
    // underneath aren't visited.
    auto answers = search_single(root_dn_, item("facility", facility), LDAP_SCOPE_ONELEVEL);
    for (auto& answer : answers) answer.status = EnsInfoStatus::FACILITY_COMPLETE;
    return answers;
}

std::vector<EnsInfo> LdapConnection::search_device(tovik::string_view facility, tovik::string_view device) {
    std::vector<EnsInfo> answers;
    // A known facility limits the search to its direct children and lets the "@" entry answer too.
    // Without one the whole tree is searched, and the filter names only the device, as in
    // "(&(facility=*)(device=D))".
    if (!facility.empty())
        answers = search_single(facility_dn(facility), device_or_kosp(device), LDAP_SCOPE_ONELEVEL);
    else
        answers = search_single(root_dn_, "(&(facility=*)" + item("device", device) + ")", LDAP_SCOPE_SUBTREE);

    for (auto& answer : answers) {
        // The "@" entry stands for every device, so the caller gets back the device text it asked
        // for, which can itself be a pattern such as "*".
        if (answer.protocol == KOSP && answer.device == "@") {
            answer.device = str(device);
            answer.status = EnsInfoStatus::KOSP_PROCEED;
        } else {
            answer.status = EnsInfoStatus::DEVICES_COMPLETE;
        }
    }
    return answers;
}

std::vector<EnsInfo> LdapConnection::search_location(tovik::string_view facility, tovik::string_view device,
                                                     tovik::string_view location) {
    // This scope covers everything below the device entry but not the entry itself, whereas the
    // four-part overload uses the subtree scope, which includes it.
    auto answers = search_single(device_dn(facility, device), "(server-mask=*)", LDAP_SCOPE_SUBORDINATE);
    // Only when nothing lies below the device is the facility level asked, where either the
    // device's own entry or "@" can match.
    if (answers.empty())
        answers = search_single(facility_dn(facility), "(&(server-mask=2)" + device_or_kosp(device) + ")",
                                LDAP_SCOPE_ONELEVEL);

    for (auto& answer : answers) {
        switch (answer.protocol) {
        case VARIM:
        case VARIMZMQ:
            answer.status = answer.channel ? EnsInfoStatus::VARIM_ALIAS_LOCATION : EnsInfoStatus::VARIM_LOCATION;
            break;
        case KOSP:
            // The requested pattern is stored as the location, so these answers pass the location
            // filter below.
            answer.device = str(device);
            answer.location = str(location);
            answer.status = EnsInfoStatus::KOSP_PROCEED;
            break;
        case EPICS:
            // This form lists locations, so the property is dropped; several entries of one
            // location then collapse into one in the duplicate pass.
            answer.property.clear();
            answer.status = EnsInfoStatus::EPICS_LOCATION_PROCEED;
            break;
        default: answer.status = EnsInfoStatus::UNSET;
        }
    }

    std::vector<EnsInfo> kept;
    kept.reserve(answers.size());
    for (auto& answer : answers)
        if (location_matches(answer.location, location)) kept.push_back(std::move(answer));

    // One answer or none can't hold duplicates, so the second pass is skipped.
    if (kept.size() <= 1) return kept;
    std::vector<EnsInfo> unique;
    unique.reserve(kept.size());
    // The first answer for each location wins and directory order is kept. Entries without a
    // location count as equal to each other, so one of them remains. The scan is quadratic in the
    // number of answers.
    for (auto& answer : kept) {
        bool seen = false;
        for (const auto& u : unique)
            if (u.location == answer.location) {
                seen = true;
                break;
            }
        if (!seen) unique.push_back(std::move(answer));
    }
    return unique;
}

std::vector<EnsInfo> LdapConnection::search_location(tovik::string_view facility, tovik::string_view device,
                                                     tovik::string_view location, tovik::string_view property) {
    const bool wildcard = has_wildcard(property);
    auto answers = search_single(device_dn(facility, device), "(server-mask=*)", LDAP_SCOPE_SUBTREE);

    // A single entry settles the protocol at once, and its location isn't compared with the one
    // asked for.
    if (answers.size() == 1) {
        EnsInfo& x = answers.front();
        switch (x.protocol) {
        case VARIM:
        case VARIMZMQ: {
            // An alias needs both a channel and a server registered at location level; a channel
            // alone isn't enough here.
            const bool alias = x.channel && x.server_level && *x.server_level == ServerLevel::location;
            x.status = varim_status(alias, wildcard);
            x.location = str(location);
            x.property = str(property);
            return answers;
        }
        case KOSP: x.status = EnsInfoStatus::KOSP_PROCEED; return answers;
        case EPICS:
            // Only a pattern needs the record's fields listed; for an exact property the entry
            // goes back as search_single delivered it.
            if (wildcard) return search_epics_location(answers, location, property);
            return answers;
        default:
            throw Error(address_text(facility, device, location, property) + " size of LDAP answer: " +
                        std::to_string(answers.size()));
        }
    }

    if (answers.empty()) {
        auto kosp = search_single(facility_dn(facility), "(&(server-mask=2)" + device_or_kosp(device) + ")",
                                  LDAP_SCOPE_ONELEVEL);
        // Finding nothing is an ordinary result, not an error. NameService::worker keeps its
        // connection in this case, whereas the Error thrown below makes it drop the connection.
        if (kosp.empty()) return kosp;
        // Exactly one KOSP entry is accepted. It gets the requested device, location and property,
        // as it may be the shared "@" entry.
        if (kosp.size() == 1 && kosp.front().protocol == KOSP) {
            EnsInfo& x = kosp.front();
            x.status = EnsInfoStatus::KOSP_PROCEED;
            x.device = str(device);
            x.location = str(location);
            x.property = str(property);
            return kosp;
        }
        throw Error(address_text(facility, device, location, property));
    }

    // The first entry's protocol decides how the whole set is handled.
    switch (answers.front().protocol) {
    case VARIM:
    case VARIMZMQ:
        for (const auto& answer : answers) {
            // Locations must be equal here, and the first equal one is the only answer; if none
            // is, the Error after the loop is thrown.
            if (answer.location != tovik::string_view(location)) continue;
            EnsInfo x = answer;
            x.property = str(property);
            x.status = varim_status(x.channel.has_value(), wildcard);
            return {std::move(x)};
        }
        throw Error(address_text(facility, device, location, property));
    case EPICS: return search_epics_location(answers, location, property);
    default: throw Error(address_text(facility, device, location, property));
    }
}

// Sends one further query per entry at the requested location, and turns each field of that record
// into an answer whose full property name fits. If nothing fits, the result is empty rather than
// an error.
std::vector<EnsInfo> LdapConnection::search_epics_location(const std::vector<EnsInfo>& entries,
                                                           tovik::string_view location,
                                                           tovik::string_view property) {
    const bool wildcard = has_wildcard(property);
    std::vector<EnsInfo> answers;
    for (const auto& p : entries) {
        if (p.location != tovik::string_view(location)) continue;
        // The record name comes from the directory, but it still has to be
        // escaped to stay one value of the distinguished name.
        const std::string& record = p.rectype ? *p.rectype : p.property;
        const auto fields =
            search_single("recname=" + ldap_escape_dn_value(record) + ",o=Epics", "(name=*)", LDAP_SCOPE_ONELEVEL);
        for (const auto& q : fields) {
            if (!q.name) continue;
            EnsInfo r = p;
            // The field name is appended to the entry's property, except for "GEN", which stands
            // for the bare property. With property "T", fields "GEN" and ".X" give "T" and "T.X";
            // the pattern "T*" keeps both, while a plain "T" keeps only the first.
            if (*q.name != "GEN") r.property += *q.name;
            const bool match = wildcard ? matches_outer_parts(r.property, property)
                                        : r.property == tovik::string_view(property);
            if (!match) continue;
            r.rectype.reset();
            // Server details stay those of the copied entry p; only the description, monitor, type
            // and name come from the field q.
            r.desc = q.desc;
            r.monitor = q.monitor;
            r.type = q.type;
            r.name = q.name;
            r.status = EnsInfoStatus::EPICS_PROPERTIES_PROCEED;
            answers.push_back(std::move(r));
        }
    }
    return answers;
}

std::vector<EnsInfo> LdapConnection::search_servers(const std::vector<std::string>& names) {
    if (names.empty()) throw Error("Need at least one server name to search for.");
    std::string filter;
    // One name gives "(server=a)", two give "(|(server=a)(server=b))". Names go through item(), so
    // a star in one is a substring match.
    if (names.size() == 1) {
        filter = item("server", names.front());
    } else {
        filter = "(|";
        for (const auto& name : names) filter += item("server", name);
        filter += ")";
    }
    auto answers = search_single(root_dn_, filter, LDAP_SCOPE_SUBTREE);
    for (auto& answer : answers) {
        if (is_varim(answer.protocol)) {
            const bool alias =
                answer.channel && answer.server_level && *answer.server_level == ServerLevel::location;
            answer.status = alias ? EnsInfoStatus::VARIM_ALIAS_LOCATION : EnsInfoStatus::VARIM_LOCATION;
        } else {
            // Other protocols are still returned, but without a status that says how to proceed.
            answer.status = EnsInfoStatus::UNSET;
        }
    }
    return answers;
}

}  // namespace varim
