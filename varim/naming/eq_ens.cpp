#include "varim/naming/eq_ens.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include "tovik/string_utils.h"
#include "varim/kospbridge/kosp_bridge.h"
#include "varim/naming/ldap_connection.h"
#include "varim/naming/name_service.h"
#include "varim/values/eq_adr.h"
#include "varim/values/eq_data.h"
#include "varim/values/eq_errors.h"
#include "varim/values/eq_types.h"
#include "varim/values/utils.h"

namespace {

using varim::EnsInfo;
using varim::EnsInfoStatus;

constexpr const char* log_tag = "ENS";
// Lookup failures are expected events (a directory down, an unknown
// name); they are logged only when the debug mask asks for them.
constexpr unsigned int log_level = 1;

// Listing order: an answer goes before another by index when both carry
// one, else by location (byte-wise, a proper prefix first). That rule is no
// order when indexed and unindexed answers interleave ("Z" (index 1) before
// "B" (index 2) before "M" before "Z"), so no sort may use it. Instead the
// indexed answers, by index, and the others, by location, are merged by
// location: wherever the rule orders a listing, this is its order.
void order_listing(std::vector<EnsInfo>& answers) {
    std::vector<EnsInfo> indexed;
    std::vector<EnsInfo> others;
    for (auto& answer : answers) (answer.index ? indexed : others).push_back(std::move(answer));
    std::stable_sort(indexed.begin(), indexed.end(), [](const EnsInfo& a, const EnsInfo& b) {
        return *a.index != *b.index ? *a.index < *b.index : a.location < b.location;
    });
    // std::string compares as unsigned bytes.
    std::stable_sort(others.begin(), others.end(),
                     [](const EnsInfo& a, const EnsInfo& b) { return a.location < b.location; });
    answers.clear();
    auto i = indexed.begin();
    auto o = others.begin();
    while (i != indexed.end() || o != others.end()) {
        const bool other_first = i == indexed.end() || (o != others.end() && o->location < i->location);
        answers.push_back(std::move(other_first ? *o++ : *i++));
    }
}

bool is_location_listing(EnsInfoStatus status) {
    return status == EnsInfoStatus::VARIM_LOCATION || status == EnsInfoStatus::VARIM_ALIAS_LOCATION ||
           status == EnsInfoStatus::EPICS_LOCATION_PROCEED;
}

// The directory could not be reached or failed, as opposed to a name it
// does not hold.
// The text a caller gets when the directory could not be asked.
std::string directory_failure_text(const varim::Error& e) {
    const char* host = std::getenv("ENSHOST");
    if (host == nullptr || *host == '\0') return "ens error: ENSHOST is not set";
    if (const auto* failure = dynamic_cast<const varim::DirectoryError*>(&e)) return failure->user_text();
    return get_error_string(ERR_ENS_ERROR);
}

// The text of an address the directory does not hold.
// The part the directory lacks is found by asking from the top: the
// facility's devices, then the device's locations; a level that lists
// nothing is the one missing. Asked only after a failed look-up, so a
// call that resolves never pays for it.
std::string not_found_text(varim::NameService& names, const varim::EqAdr& address) {
    const std::string root = varim::get_ldap_settings().root_dn;
    const std::string facility = address.facility();
    const std::string device = address.device();
    const std::string whole = "no ens entry for " + address.show_adr() + " under " + root;
    if (facility.empty() || device.empty() || (facility + device).find('*') != std::string::npos) return whole;
    const auto lists = [&names](const std::string& pattern) {
        try {
            return !names.resolve(pattern).empty();
        } catch (const std::exception&) {
            return true;  // no verdict: blame no level on a guess
        }
    };
    if (!lists(facility + "/*/*/*")) return "no ens entry for facility " + facility + " under " + root;
    if (!lists(facility + "/" + device + "/*/*"))
        return "no ens entry for device " + facility + "/" + device + " under " + root;
    if (*address.location() != '\0' && std::strchr(address.location(), '*') == nullptr)
        return "no ens entry for location " + facility + "/" + device + "/" + address.location() + " under " + root;
    return whole;
}

bool is_directory_failure(const varim::Error& e) {
    const auto* coded = dynamic_cast<const varim::ErrorCode*>(&e);
    return coded != nullptr && coded->get_error_code() == ERR_ENS_ERROR;
}

// Error 119 in a listing. When elements were already set they stay, so
// only the code is stored; otherwise the table's text becomes the value.
void no_ens_entry(varim::EqData& out) {
    if (out.type() == DATA_NULL)
        out.error(ERR_NO_ENS_ENTRY, get_error_string(ERR_NO_ENS_ENTRY));
    else
        out.error(ERR_NO_ENS_ENTRY);
}

}  // namespace

eq_ens::eq_ens()
    : timeouts(std::make_shared<varim::KospTimeouts>()),
      name_service(std::make_shared<varim::NameService>(hangup_delay)) {}

eq_ens::~eq_ens() = default;

eq_ens::ServerLists eq_ens::build_server_lists(const char* list) {
    ServerLists lists;
    if (list) {
        std::string text = tovik::trim(list);
        tovik::replace_inplace(text, "ens://", "\x01");
        tovik::replace_inplace(text, "ldap://", "");
        for (const tovik::string_view token : tovik::split(text, ":")) {
            if (token.empty()) continue;
            if (token[0] == '\x01') {
                lists.ens_servers.append(token.data() + 1, token.size() - 1);
                lists.ens_servers += ' ';
            } else {
                lists.ldap_servers.push_back("ldap://" + std::string(token.data(), token.size()));
            }
        }
    }
    if (lists.ldap_servers.empty()) lists.ldap_servers.push_back(std::string("ldap://") + varim::default_directory_host);
    return lists;
}

bool eq_ens::knows_context_i(const char* facility) const {
    const std::size_t length = std::strlen(facility);
    return std::any_of(kosp_contexts.begin(), kosp_contexts.end(), [&](const std::string& context) {
        return context.size() == length && std::memcmp(context.data(), facility, length) == 0;
    });
}

void eq_ens::add_context(varim::EqAdr* address) {
    std::unique_lock<std::shared_mutex> lock(kosp_contexts_mutex);
    if (!knows_context_i(address->facility())) kosp_contexts.emplace_back(address->facility());
}

int eq_ens::check_context(varim::EqAdr* address) {
    std::shared_lock<std::shared_mutex> lock(kosp_contexts_mutex);
    return knows_context_i(address->facility()) ? 1 : 0;
}

void eq_ens::ens_error(ENSinfo* info) {
    info->error = 1;
    info->server_level = varim::ServerLevel::invalid;
    info->protocol = varim::INVALID;
    info->rpc_number = 0;
    info->zmq_port = 0;
    info->zmq_port_async = 0;
    info->ens_status = 0;
    info->host = "DUMMY";
}

int eq_ens::kosp_get(varim::EqAdr* address, ENSinfo* info) {
    if (std::strchr(address->facility(), '*') || std::strchr(address->device(), '*')) return 0;
    if (!check_context(address)) return 0;

    info->protocol = varim::KOSP;
    info->server_level = varim::ServerLevel::device;
    info->error = 0;
    info->rpc_number = 0;
    info->zmq_port = 0;
    info->zmq_port_async = 0;
    info->ens_status = 0;
    info->server = std::string(address->facility()) + "/" + address->device();
    info->facility = address->facility();
    info->device = address->device();
    info->location.clear();
    info->property.clear();
    info->host.clear();
    info->channel.clear();
    return 1;
}

int eq_ens::ens_resolve(varim::EqAdr& address, ENSinfo& info) {
    return ens_resolve(address, info, nullptr);
}

int eq_ens::ens_resolve(varim::EqAdr& address, ENSinfo& info, const std::function<bool()>& give_up) {
    std::vector<EnsInfo> answers;
    try {
        answers = give_up ? name_service->resolve(address.show_adr(), give_up)
                          : name_service->resolve(address.show_adr());
    } catch (const varim::Error& e) {
        // The address is malformed or not in the directory: unresolved.
        varim::printtostderr(log_tag, address.show_adr() + ": " + e.what(), log_level);
        if (is_directory_failure(e)) {
            // Not a verdict on the name: the directory could not be asked.
            ens_error(&info);
            info.error = ERR_ENS_ERROR;
            info.error_text = directory_failure_text(e);
            return 0;
        }
        answers.clear();
    } catch (const std::exception& e) {
        // The name service could not take the lookup (its queue is full).
        // Callers run on connection and subscription threads, which must
        // not be ended by an exception: report "ens error" instead.
        varim::printtostderr(log_tag, address.show_adr() + ": " + e.what(), log_level);
        ens_error(&info);
        info.error = ERR_ENS_ERROR;
        return 0;
    }

    if (answers.empty() || answers.front().status == EnsInfoStatus::UNSET) {
        ens_error(&info);
        info.error_text = not_found_text(*name_service, address);
        return 0;
    }

    const EnsInfo& first = answers.front();
    if (first.status == EnsInfoStatus::KOSP_PROCEED) {
        add_context(&address);
        if (kosp_get(&address, &info)) return 1;
        ens_error(&info);
        return 0;
    }
    varim::LdapConnection::copy_ens_info(first, info);
    return 1;
}

int eq_ens::ens_names(varim::EqAdr& address, varim::EqData& out) {
    const std::string text = address.show_adr();
    out.init();

    std::vector<EnsInfo> answers;
    try {
        answers = name_service->resolve(text);
    } catch (const varim::Error& e) {
        // The callers (connection threads, the Python module's worker) must
        // not be ended by a failed lookup: report it in the value.
        varim::printtostderr(log_tag, text + ": " + e.what(), log_level);
        if (is_directory_failure(e)) out.error(ERR_ENS_ERROR, directory_failure_text(e));
        else no_ens_entry(out);
        return 0;
    } catch (const std::exception& e) {
        varim::printtostderr(log_tag, text + ": " + e.what(), log_level);
        out.error(ERR_ENS_ERROR, get_error_string(ERR_ENS_ERROR));
        return 0;
    }

    if (answers.empty()) {
        no_ens_entry(out);
        return 0;
    }

    if (is_location_listing(answers.front().status))
        order_listing(answers);

    // An A_USTR holds at most this many elements; further names are not listed.
    const int max_names = static_cast<int>(varim::max_elements(DATA_A_USTR));
    int i = 0;
    for (const EnsInfo& answer : answers) {
        if (i >= max_names) break;
        const std::string* name = nullptr;
        float alias = 0.0f;
        std::string epics_text;
        switch (answer.status) {
        case EnsInfoStatus::UNSET:
            no_ens_entry(out);
            return 0;
        case EnsInfoStatus::FACILITY_COMPLETE: name = &answer.facility; break;
        case EnsInfoStatus::DEVICES_COMPLETE: name = &answer.device; break;
        case EnsInfoStatus::VARIM_LOCATION:
        case EnsInfoStatus::EPICS_LOCATION_PROCEED: name = &answer.location; break;
        case EnsInfoStatus::VARIM_ALIAS_LOCATION:
            name = &answer.location;
            alias = 1.0f;
            break;
        case EnsInfoStatus::VARIM_PROPERTY:
        case EnsInfoStatus::VARIM_ALIAS_PROPERTY:
        case EnsInfoStatus::VARIM_COMPLETE:
        case EnsInfoStatus::VARIM_ALIAS_COMPLETE: name = &answer.property; break;
        case EnsInfoStatus::KOSP_PROCEED: {
            const int timeout_ms = timeouts->load(&varim::KospTimeouts::get_timeout_ms);
            add_context(&address);
            if (varim::ens_kosp_names(&address, &out, timeout_ms)) return 1;
            no_ens_entry(out);
            return 0;
        }
        case EnsInfoStatus::EPICS_PROPERTIES_PROCEED:
            epics_text = answer.property;
            if (answer.desc) epics_text += " " + *answer.desc;
            name = &epics_text;
            alias = answer.type ? static_cast<float>(*answer.type) : 2.0f;
            break;
        }
        if (!name) {
            // A status outside the known ones names nothing to list.
            no_ens_entry(out);
            return 0;
        }
        out.set(3, alias, 0.0f, 0L, *name, i);
        ++i;
    }
    return 1;
}
