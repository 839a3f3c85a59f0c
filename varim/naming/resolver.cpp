// The Resolver's name tree and the get, set and names calls through it.
#include "varim/naming/resolver.h"

#include <cstring>

#include <zmq.hpp>

#include "tovik/final_action.h"

#include "varim/naming/eq_ens.h"
#include "varim/transport/async_receiver.h"
#include "varim/transport/sync_client.h"
#include "varim/transport/zmq_socket.h"
#include "varim/values/eq_errors.h"
#include "varim/values/eq_types.h"
#include "varim/values/utils.h"

namespace varim {

namespace {

// Works on the ASCII range alone, so the result does not depend on the process locale and bytes
// outside A to Z, UTF-8 ones included, pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// ASCII letters compared without regard to case; lengths must be equal.
bool iequals(const std::string& a, const char* b)
{
    const std::size_t n = std::strlen(b);
    // The length test comes first because the loop indexes both strings up to n.
    if (a.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// An empty prefix matches every text, as an empty suffix does in iends_with; find_locations relies
// on this so that a lone "*" finds all locations.
bool istarts_with(const std::string& text, const std::string& prefix)
{
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (lower(text[i]) != lower(prefix[i])) return false;
    return true;
}

bool iends_with(const std::string& text, const std::string& suffix)
{
    if (text.size() < suffix.size()) return false;
    // The size test above keeps this unsigned subtraction from wrapping. With text "PUMP12" and
    // suffix "12" the offset is 4.
    const std::size_t off = text.size() - suffix.size();
    for (std::size_t i = 0; i < suffix.size(); ++i)
        if (lower(text[off + i]) != lower(suffix[i])) return false;
    return true;
}

bool contains_star(const char* text) { return std::strchr(text, '*') != nullptr; }

void write_error(EqData& value, int code) { value.error(code, get_error_string(code)); }

// The error with a failed look-up's own text, when there is one.
void write_error(EqData& value, int code, const std::string& text)
{
    value.error(code, text.empty() ? std::string(get_error_string(code)) : text);
}

// The node's name: the address's part, or the name service's spelling when
// the answer's server serves this level.
std::string node_name(const EqAdr& address, const ENSinfo& info, ServerLevel level)
{
    // Only the node at the level the server serves takes the name service's spelling; the levels
    // above and below it keep what the caller wrote. Later look-ups compare without regard to
    // case, so either spelling finds the node again.
    switch (level) {
        case ServerLevel::facility:
            return info.server_level == level ? info.facility : address.facility();
        case ServerLevel::device:
            return info.server_level == level ? info.device : address.device();
        case ServerLevel::location:
            return info.server_level == level ? info.location : address.location();
        default:
            return info.server_level == level ? info.property : address.property();
    }
}

SyncClientPtr node_client(Resolver& resolver, const ENSinfo& info, ServerLevel level)
{
    // Exactly one level of a path gets a client from an answer. If the server level is device, the
    // facility node holds null here and the walk goes on down until it meets the device node's
    // client.
    if (info.server_level != level) return nullptr;
    return resolver.find_or_create_sync_client(info, false);
}

// The text of element i of a names listing, at most 80 characters.
std::string listed_name(const EqData& value, int i, float* float1)
{
    int int1 = 0;
    float f2 = 0;
    long time = 0;
    char* text = nullptr;
    *float1 = 0;
    // A failed read and a missing text both become an empty string, which attach_locations skips.
    // The first float is handed back because attach_locations takes a nonzero value there as the
    // mark of an alias.
    if (value.get_ustr(&int1, float1, &f2, &time, &text, i) == 0 || text == nullptr) return {};
    return safe_string(text, 80);
}

}  // namespace

bool facility_contains_wildcard(const EqAdr& a) { return contains_star(a.facility()); }
bool device_contains_wildcard(const EqAdr& a) { return contains_star(a.device()); }
bool location_contains_wildcard(const EqAdr& a) { return contains_star(a.location()); }
bool property_contains_wildcard(const EqAdr& a) { return contains_star(a.property()); }

// ---------------------------------------------------------------------------
// Domain nodes: addresses with a protocol prefix name their server.

eq_dom::eq_dom(Resolver& r, std::string n) : name(std::move(n)), resolver(r) {}

// A monitor is held both by its node and by the Resolver's table, so a node that ends must take
// its monitors out of the table too, or the table would keep them alive. rem_monitor takes the
// table lock, which must therefore not be held when a node is destroyed.
eq_dom::~eq_dom()
{
    for (auto& entry : entries)
        for (auto& m : entry->monitors)
            if (m) resolver.rem_monitor(m.get());
}

bool eq_dom::is_same_domain(const std::string& word) const { return iequals(name, word.c_str()); }

// How much must match depends on what the entry's key already fixed. VARIM and VARIMZMQ entries
// are split by host, so location and property decide; KOSP addresses share one entry with an empty
// key, so all four parts are compared; for EPICS the property alone is the channel. Unlike the
// tree's node names, these comparisons respect case.
bool eq_dom::has_same_address(const Monitor& m, const EqAdr& a, Protocol protocol)
{
    const EqAdr& b = m.address;
    switch (protocol) {
        case VARIM:
        case VARIMZMQ:
            return std::strcmp(a.location(), b.location()) == 0 && std::strcmp(a.property(), b.property()) == 0;
        case KOSP:
            return std::strcmp(a.facility(), b.facility()) == 0 && std::strcmp(a.device(), b.device()) == 0 &&
                   std::strcmp(a.location(), b.location()) == 0 && std::strcmp(a.property(), b.property()) == 0;
        case EPICS:
            return std::strcmp(a.property(), b.property()) == 0;
        default:
            return false;
    }
}

// Fills the server description from the address itself, without asking the directory. The result
// is inverted compared with the look-ups: true means the address cannot be used, false means info
// is ready.
bool eq_dom::get_ens(const EqAdr& a, Protocol protocol, ENSinfo& info)
{
    info = ENSinfo{};
    info.facility = a.facility();
    info.device = a.device();
    info.location = a.location();
    info.property = a.property();
    info.host = a.host();
    info.error = 0;
    info.server_level = ServerLevel::invalid;
    info.ens_status = 0;
    info.protocol = protocol;
    switch (protocol) {
        case VARIM: {
            const auto parsed = parse_hostname_and_number(a.host());
            // The number must be at least 610489121 here, while VARIMZMQ takes only numbers below
            // 65536, so no number is valid for both protocols.
            if (parsed.hostname.empty() || !parsed.number || *parsed.number < 610489121u) return true;
            info.server = "VARIM/" + parsed.hostname;
            info.host = parsed.hostname;
            info.rpc_number = *parsed.number;
            info.zmq_port = 0;
            info.zmq_port_async = 0;
            return false;
        }
        case VARIMZMQ: {
            const auto parsed = parse_hostname_and_number(a.host());
            // The upper bound also guards the narrowing below: 65535 still fits the 16-bit port
            // fields, while 65536 would turn into 0.
            if (parsed.hostname.empty() || !parsed.number || *parsed.number >= 65536u) return true;
            info.server.clear();
            info.host = parsed.hostname;
            info.rpc_number = 0;
            // The address carries a single number, so the synchronous and the asynchronous port
            // are both set to it.
            info.zmq_port = static_cast<std::uint16_t>(*parsed.number);
            info.zmq_port_async = static_cast<std::uint16_t>(*parsed.number);
            return false;
        }
        case KOSP:
            // One of the two parts is enough; with both empty the server name would be a bare "/".
            if (info.facility.empty() && info.device.empty()) return true;
            info.server = info.facility + "/" + info.device;
            return false;
        case EPICS:
            info.channel = a.property();
            // An absent host becomes "default", the same word service() uses as the entry's key,
            // so addresses without a host and those naming "default" share one entry.
            info.server = a.host().empty() ? std::string("EPICS/default") : "EPICS/" + a.host();
            return false;
        default:
            info.server.clear();
            return false;
    }
}

// Keeps one entry, with one client, per host key, and under it one monitor per distinct address. A
// known address gets its existing monitor back; otherwise the entry and the monitor are made as
// needed.
int eq_dom::service(EqAdr& a, MonitorPtr& monitor, SyncClientList& clients, Protocol protocol, int svc)
{
    std::string key = a.host();
    if (protocol == KOSP) key.clear();
    else if (protocol == EPICS && key.empty()) key = "default";

    eq_ent* entry = nullptr;
    for (auto& e : entries)
        if (e->host == key) {
            entry = e.get();
            break;
        }
    if (entry) {
        for (auto& m : entry->monitors)
            if (m && has_same_address(*m, a, protocol)) {
                monitor = m;
                Resolver::assign_or_clear(clients, entry->client);
                return 1;
            }
        // For a host already known, EXISTING is a pure question: it reports that no monitor
        // matches and adds none.
        if (svc == Resolver::EXISTING) return 0;
    } else {
        ENSinfo info;
        if (get_ens(a, protocol, info)) return 0;
        auto e = std::make_unique<eq_ent>();
        e->host = key;
        // The direct flag asks for a client of its own, built without the name service, since the
        // address already says where the server is.
        e->client = resolver.find_or_create_sync_client(info, true);
        entry = e.get();
        entries.push_back(std::move(e));
    }
    auto made = resolver.add_new_monitor(a, {{a.property(), entry->client}});
    entry->monitors.push_back(made.second);
    monitor = made.second;
    // The caller's list is replaced, not extended, so it holds this entry's client or nothing.
    Resolver::assign_or_clear(clients, entry->client);
    return 1;
}

// ---------------------------------------------------------------------------
// Facility, device, location and property nodes.

eq_fac::eq_fac(Resolver& r, const EqAdr& a, const ENSinfo& info)
    : name(node_name(a, info, ServerLevel::facility)), resolver(r),
      client(node_client(r, info, ServerLevel::facility))
{}

bool eq_fac::is_same_facility(const char* facility) const { return iequals(name, facility); }

int eq_fac::service(EqAdr& a, EqData& value, MonitorPtr& monitor, SyncClientList& clients, int svc,
                    const ENSinfo* info)
{
    // The list starts empty at the top of the walk and each level adds its client only if none is
    // there yet, so the highest level with a server wins. For a SERVER request that client is the
    // whole answer and the walk stops here.
    if (clients.empty() && client) clients.push_back(client);
    if (svc == Resolver::SERVER && !clients.empty()) return 1;
    // An existing device gets no info: the answer the caller may hold belongs to a node made just
    // now, and a known device looks up for itself whatever it lacks.
    for (auto& d : devices)
        if (d->device(a.device())) return d->service(a, value, monitor, clients, svc, nullptr);
    ENSinfo fresh;
    if (!info) {
        // A zero here often just means that the answer has not been gathered yet. The look-up is
        // then noted as wanted and get_service repeats the whole walk once it has the answer.
        if (!resolver.walk_resolve(a, fresh)) return 0;
        info = &fresh;
    }
    if (info->error != 0) return 0;
    devices.push_back(std::make_unique<eq_dev>(resolver, a, *info));
    // The same answer is passed down, so a new path of facility, device, location and property is
    // built from one look-up.
    return devices.back()->service(a, value, monitor, clients, svc, info);
}

eq_dev::eq_dev(Resolver& r, const EqAdr& a, const ENSinfo& info)
    : name(node_name(a, info, ServerLevel::device)), resolver(r), client(node_client(r, info, ServerLevel::device)),
      location_servers(info.server_level == ServerLevel::location)
{}

eq_dev::~eq_dev()
{
    for (auto& m : monitors)
        if (m) resolver.rem_monitor(m.get());
}

bool eq_dev::device(const char* device) const { return iequals(name, device); }

// Makes nodes for the device's locations so that a wildcard can be matched against them. The
// address is taken by value because its location is overwritten, first with "*" for the listing
// and then with each name in turn.
bool eq_dev::attach_locations(EqAdr copy)
{
    copy.set_location("*");
    EqData listing;
    if (resolver.walk_names(copy, listing) == 0) return false;
    // A listing of another type counts as having no locations. It is still an answer, so the
    // device is marked as attached and is not listed again.
    const int n = listing.type() == DATA_A_USTR ? listing.length() : 0;
    // Every answer first: nodes are made only once none is missing, so a
    // walk that must wait for the directory leaves the tree as it was.
    std::vector<std::pair<EqAdr, ENSinfo>> found;
    for (int i = 0; i < n; ++i) {
        float alias = 0;
        const std::string loc = listed_name(listing, i, &alias);
        if (loc.empty()) continue;
        bool known = false;
        for (auto& l : locations)
            if (l->is_same_location(loc.c_str())) known = true;
        // Locations already made by direct addresses keep their nodes, with the properties and
        // monitors below them.
        if (known) continue;
        copy.set_location(loc);
        ENSinfo info;
        if (resolver.walk_resolve(copy, info) && info.error == 0) {
            // Bit 31 of the status marks a location that the listing gave as an alias. It must be
            // set before the node is made, because the node's client is found or created from this
            // info.
            if (alias != 0) info.ens_status |= 0x80000000ull;
            found.emplace_back(copy, info);
        }
    }
    // The loop does not stop at the first missing answer, so all missing locations are noted in
    // one pass and fetched in a single round. A location the directory does not know is an answer
    // too: it is left out and does not hold up the others.
    if (resolver.walk_wanted()) return false;
    for (auto& [address, info] : found) locations.push_back(std::make_unique<eq_loc>(resolver, address, info));
    for (auto& l : locations) {
        if (!l->client) continue;
        bool there = false;
        for (auto& c : location_clients)
            if (c == l->client) there = true;
        // Several locations may share a client, so each client is listed once; otherwise a SERVER
        // request would ask the same server repeatedly.
        if (!there) location_clients.push_back(l->client);
    }
    // Set last, so a walk that returned early tries again, while later wildcards use the nodes
    // made here without a new listing.
    locations_attached = true;
    return true;
}

SyncClientList eq_dev::find_locations(const EqAdr& a) const
{
    SyncClientList out;
    const std::string pattern = a.location();
    const std::size_t star = pattern.find('*');
    // Exactly one star is supported. "AB*C" splits into head "AB" and tail "C"; a pattern with no
    // star or with two finds nothing.
    if (star == std::string::npos || pattern.find('*', star + 1) != std::string::npos) return out;
    const std::string head = pattern.substr(0, star);
    const std::string tail = pattern.substr(star + 1);
    // Both tests on the whole name, so the two pieces may overlap: "A*A"
    // finds "A", as the directory's own pattern filter does.
    for (auto& l : locations) {
        if (!istarts_with(l->name, head) || !iends_with(l->name, tail)) continue;
        bool there = false;
        for (auto& c : out)
            if (c == l->client) there = true;
        // A location without a client can put a null in the list; service() drops it when it
        // builds the channels.
        if (!there) out.push_back(l->client);
    }
    return out;
}

int eq_dev::service(EqAdr& a, EqData& value, MonitorPtr& monitor, SyncClientList& clients, int svc,
                    const ENSinfo* info)
{
    const bool wildcard = location_contains_wildcard(a);
    // Locations are listed only when a wildcard needs them. A zero from here means the walk must
    // wait for answers or that the listing failed; get_service tells the two apart by what was
    // noted as wanted.
    if (location_servers && !locations_attached && wildcard) {
        if (!attach_locations(a)) return 0;
    }
    if (clients.empty() && client) clients.push_back(client);

    // Used only for SERVER requests further down: finds the location's node or makes one, from the
    // given answer if there is one. A null result means no usable answer is at hand.
    auto location_node = [&](const ENSinfo* given, bool& made) -> eq_loc* {
        made = false;
        for (auto& l : locations)
            if (l->is_same_location(a.location())) return l.get();
        ENSinfo fresh;
        if (given) {
            if (given->error != 0) return nullptr;
        } else {
            if (!resolver.walk_resolve(a, fresh) || fresh.error != 0) return nullptr;
            given = &fresh;
        }
        locations.push_back(std::make_unique<eq_loc>(resolver, a, *given));
        made = true;
        return locations.back().get();
    };

    if (svc != Resolver::SERVER) {
        if (!wildcard) {
            bool made = false;
            ENSinfo fresh;
            const ENSinfo* given = info;
            eq_loc* l = nullptr;
            for (auto& x : locations)
                if (x->is_same_location(a.location())) l = x.get();
            // An existing location is not given the caller's answer, whereas a new one is, so that
            // it can make its first property without another look-up.
            if (l) return l->service(a, monitor, clients, svc, nullptr);
            if (!given) {
                if (!resolver.walk_resolve(a, fresh) || fresh.error != 0) return 0;
                given = &fresh;
            } else if (given->error != 0) {
                return 0;
            }
            (void)made;
            locations.push_back(std::make_unique<eq_loc>(resolver, a, *given));
            return locations.back()->service(a, monitor, clients, svc, given);
        }
        // Monitors for wildcard locations belong to no single location, so the device node keeps
        // them. Repeated requests with the same pattern and property, in whatever case, share one
        // monitor.
        for (auto& m : monitors)
            if (m && iequals(std::string(m->address.location()), a.location()) &&
                iequals(std::string(m->address.property()), a.property())) {
                monitor = m;
                return 1;
            }
        // When one server serves the whole device, it gets the wildcard as it stands over a single
        // unnamed channel. This is limited to three protocols and to MONITOR requests; anything
        // else finds no monitor.
        if (client) {
            const Protocol p = client->get_protocol();
            if ((p == VARIM || p == KOSP || p == VARIMZMQ) && svc == Resolver::MONITOR) {
                auto made = resolver.add_new_monitor(a, {{std::string(), client}});
                monitors.push_back(made.second);
                monitor = made.second;
                return 1;
            }
            return 0;
        }
        // With a server per location, the monitor gets one channel for each distinct client among
        // the matching locations. Resolver::get later asks these channels in turn and merges the
        // answers.
        const SyncClientList found = find_locations(a);
        std::vector<std::pair<std::string, SyncClientPtr>> channels;
        for (auto& c : found)
            if (c) channels.emplace_back(std::string(), c);
        if (channels.empty()) return 0;
        auto made = resolver.add_new_monitor(a, channels);
        monitors.push_back(made.second);
        monitor = made.second;
        return 1;
    }

    // SERVER
    if (location_servers && wildcard) {
        // The location names already answer a names request, so they are left in value, numbered
        // from 0. Resolver::names looks for such a listing before it asks a server and applies the
        // location pattern to it there.
        int k = 0;
        for (auto& l : locations) {
            value.set(3, 0.0f, 0.0f, 0L, l->name, k);
            ++k;
        }
    }
    if (client) return 1;
    if (wildcard) {
        if (location_clients.empty()) return 0;
        // With a single distinct client either list would give it, but the first location may have
        // no client at all, hence the fallback.
        if (location_clients.size() == 1) {
            clients.clear();
            if (!locations.empty() && locations.front()->client) clients.push_back(locations.front()->client);
            else clients.push_back(location_clients.front());
        } else {
            clients = location_clients;
        }
        return 1;
    }
    bool made = false;
    eq_loc* l = location_node(info, made);
    if (!l) return 0;
    if (location_servers) {
        // Where locations have their own servers, a client picked up higher in the tree must not
        // answer for this one, so the list is replaced. It may end up empty although the result is
        // 1.
        Resolver::assign_or_clear(clients, l->client);
        return 1;
    }
    // The answer is passed on only if the location was made just now; an existing location finds
    // its property or looks it up itself.
    return l->service(a, monitor, clients, Resolver::SERVER, made ? info : nullptr);
}

eq_loc::eq_loc(Resolver& r, const EqAdr& a, const ENSinfo& info)
    : name(node_name(a, info, ServerLevel::location)), resolver(r),
      client(node_client(r, info, ServerLevel::location))
{}

bool eq_loc::is_same_location(const char* location) const { return iequals(name, location); }

int eq_loc::service(EqAdr& a, MonitorPtr& monitor, SyncClientList& clients, int svc, const ENSinfo* info)
{
    // Adds this location's client only if no higher level supplied one, and a SERVER request then
    // ends here without touching the properties.
    if (clients.empty() && client) clients.push_back(client);
    if (svc == Resolver::SERVER && !clients.empty()) return 1;
    for (auto& p : properties)
        if (p->is_same_property(a.property())) return p->service(a, monitor, clients, svc);
    ENSinfo fresh;
    if (info) {
        if (info->error != 0) return 0;
    } else {
        if (!resolver.walk_resolve(a, fresh) || fresh.error != 0) return 0;
        info = &fresh;
    }
    properties.push_back(std::make_unique<eq_prop>(resolver, a, *info));
    return properties.back()->service(a, monitor, clients, svc);
}

eq_prop::eq_prop(Resolver& r, const EqAdr& a, const ENSinfo& info)
    : name(node_name(a, info, ServerLevel::property)), resolver(r),
      client(node_client(r, info, ServerLevel::property))
{
    // The name service's channel name is used when it gives one; both an empty string and the
    // literal text "null" count as none and leave server_name as it was.
    if (!info.channel.empty() && info.channel != "null") server_name = info.channel;
}

eq_prop::~eq_prop()
{
    for (auto& m : monitors)
        if (m) resolver.rem_monitor(m.get());
}

bool eq_prop::is_same_property(const char* property) const { return iequals(name, property); }

int eq_prop::service(EqAdr& a, MonitorPtr& monitor, SyncClientList& clients, int svc)
{
    monitor.reset();
    if (clients.empty() && client) clients.push_back(client);
    // The property is the last level, so if no level above and not this one has a client, there is
    // nobody to ask and the walk fails.
    if (clients.empty()) return 0;
    if (svc == Resolver::SERVER) return 1;
    // One monitor serves all requests that reach this property node, so the first one held is the
    // answer.
    for (auto& m : monitors)
        if (m) {
            monitor = m;
            return 1;
        }
    if (svc == Resolver::EXISTING) return 0;
    // The channel carries server_name, which may differ from the property the caller wrote, and
    // the first client, which is the one from the highest level that has a server.
    auto made = resolver.add_new_monitor(a, {{server_name, clients.front()}});
    monitors.push_back(made.second);
    monitor = made.second;
    return 1;
}

// ---------------------------------------------------------------------------
// Resolver: the tree's top, the monitor table and the calls.

bool Resolver::has_protocol_prefix(const EqAdr& a) { return !a.protocol().empty(); }
bool Resolver::is_local(const EqAdr& a) { return std::strchr(a.facility(), '@') != nullptr; }

// One missing part is enough to count as empty. An address with a protocol prefix is exempt, since
// its protocol decides which parts it needs: EPICS, for one, can do with a property alone.
bool Resolver::is_empty(const EqAdr& a)
{
    const bool part_empty = !*a.facility() || !*a.device() || !*a.location() || !*a.property();
    return part_empty && a.protocol().empty();
}

Protocol Resolver::get_protocol_from_prefix(const EqAdr& a)
{
    const std::string& word = a.protocol();
    // The prefix must match exactly, in lower case; anything else is INVALID and ends the walk
    // before a domain node is made.
    if (word == "varim") return VARIM;
    if (word == "kosp") return KOSP;
    if (word == "epics") return EPICS;
    if (word == "varimzmq") return VARIMZMQ;
    return INVALID;
}

void Resolver::assign_or_clear(SyncClientList& clients, const SyncClientPtr& client)
{
    clients.clear();
    if (client) clients.push_back(client);
}

int Resolver::ens_resolve(EqAdr& address, ENSinfo& info) { return ens_ ? ens_->ens_resolve(address, info) : 0; }
int Resolver::ens_names(EqAdr& address, EqData& value) { return ens_ ? ens_->ens_names(address, value) : 0; }

namespace {

// The answer gathered before the walk for the address, or 0 with the
// look-up noted as wanted for the next round.
template <typename Gathered, typename Value>
int gathered_answer(const std::vector<Gathered>& gathered, Value Gathered::*field, std::vector<EqAdr>& wanted,
                    const EqAdr& address, Value& out)
{
    // The address's text form is the key, so an answer is found again only if the repeated walk
    // asks for the very same address.
    const std::string key = address.show_adr();
    for (const auto& answer : gathered)
        if (answer.key == key) {
            // A look-up that found nothing is recorded as well and returns 0 without being noted
            // again. That is what lets a walk for an unknown name end rather than ask forever.
            out = answer.*field;
            return answer.found;
        }
    wanted.push_back(address);
    return 0;
}

}  // namespace

int Resolver::walk_resolve(EqAdr& address, ENSinfo& info)
{
    // Inside get_service the mutex is held, so the walk reads only gathered answers and never
    // waits for the directory. With no walk under way the directory is asked directly.
    if (walk_ == nullptr) return ens_resolve(address, info);
    return gathered_answer(walk_->resolved, &WalkLookups::Answer::info, walk_->wanted_resolve, address, info);
}

int Resolver::walk_names(EqAdr& address, EqData& value)
{
    if (walk_ == nullptr) return ens_names(address, value);
    return gathered_answer(walk_->listed, &WalkLookups::Listing::value, walk_->wanted_names, address, value);
}

bool Resolver::walk_wanted() const
{
    return walk_ != nullptr && (!walk_->wanted_resolve.empty() || !walk_->wanted_names.empty());
}

// Walks the tree once, from a domain node or a facility node downwards, making nodes as answers
// allow. Nodes made by a walk that then fails stay, and the next round continues from them.
int Resolver::service(EqAdr& a, EqData& value, MonitorPtr& monitor, SyncClientList& clients, Service svc)
{
    monitor.reset();
    clients.clear();
    int ok = 0;
    if (has_protocol_prefix(a)) {
        const Protocol p = get_protocol_from_prefix(a);
        if (p == INVALID) return 0;
        eq_dom* dom = nullptr;
        for (auto& d : domains_)
            if (d->is_same_domain(a.protocol())) {
                dom = d.get();
                break;
            }
        if (dom) {
            ok = dom->service(a, monitor, clients, p, svc);
        } else {
            domains_.push_back(std::make_unique<eq_dom>(*this, a.protocol()));
            // A new domain has no entries yet, so the kind of service makes no difference here:
            // eq_dom::service creates the entry and its monitor in any case.
            ok = domains_.back()->service(a, monitor, clients, p, SERVER);
        }
    } else {
        eq_fac* fac = nullptr;
        for (auto& f : facilities_)
            if (f->is_same_facility(a.facility())) {
                fac = f.get();
                break;
            }
        if (fac) {
            ok = fac->service(a, value, monitor, clients, svc, nullptr);
        } else {
            ENSinfo info;
            // No facility node is made until the directory has answered without error, so a
            // mistyped name leaves nothing behind in the tree.
            if (!walk_resolve(a, info) || info.error != 0) return 0;
            facilities_.push_back(std::make_unique<eq_fac>(*this, a, info));
            ok = facilities_.back()->service(a, value, monitor, clients, svc, &info);
        }
    }
    // A walk can pick up a client at an upper level and fail further down; the caller must not see
    // such a partial result.
    if (!ok) {
        monitor.reset();
        clients.clear();
    }
    return ok;
}

int Resolver::get_service(EqAdr& a, EqData& value, MonitorPtr& monitor, SyncClientList& clients, Service svc,
                          int* lookup_error, std::string* lookup_text)
{
    // Each round answers at least one look-up the walk before asked for; a
    // tree that keeps asking (the directory changing under it) gives up.
    constexpr int max_rounds = 8;
    WalkLookups lookups;
    // Alternates a walk under mutex_ with look-ups outside it. For a new facility whose locations
    // have their own servers, a wildcard takes four walks: the first asks for the address, the
    // second for the listing, the third for the locations, and the fourth builds the monitor.
    for (int round = 0;; ++round) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            walk_ = &lookups;
            // Declared after the lock and so run before it is released: walk_ is null again before
            // another thread can enter, even if the walk throws, and never points at lookups that
            // have gone.
            const auto end_walk = tovik::finally([this] { walk_ = nullptr; });
            if (service(a, value, monitor, clients, svc)) {
                // A SERVER request has no monitor to remember, so it stores an empty cache entry.
                cache(a, svc == SERVER ? MonitorPtr() : monitor);
                return 1;
            }
            // A failed walk that asked for nothing is final, since a further round would give the
            // same result. The second test ends the eighth walk, round 7, whatever it still wants.
            if ((lookups.wanted_resolve.empty() && lookups.wanted_names.empty()) || round + 1 >= max_rounds) {
                // Written only if the directory itself failed; otherwise the caller's initial
                // value stands, so callers must set their default first.
                if (lookup_error != nullptr && lookups.directory_failed) *lookup_error = ERR_ENS_ERROR;
                if (lookup_text != nullptr) *lookup_text = lookups.failure_text;
                return 0;
            }
        }
        std::vector<EqAdr> wanted;
        // The swap also empties the list for the next walk, where a leftover entry would read as a
        // look-up still missing. The mutex is free from here on, so other threads can walk while
        // this one waits for the directory.
        wanted.swap(lookups.wanted_resolve);
        for (EqAdr& address : wanted) {
            WalkLookups::Answer answer;
            // The key is taken before the look-up, because ens_resolve receives the address by
            // non-const reference and the next walk will ask under the unchanged text.
            answer.key = address.show_adr();
            answer.found = ens_resolve(address, answer.info);
            // The directory's failure says more than a name it lacks.
            if (answer.info.error == ERR_ENS_ERROR) {
                lookups.directory_failed = true;
                lookups.failure_text = answer.info.error_text;
            } else if (!answer.found && lookups.failure_text.empty()) {
                // Among names that were not found the first text is kept, while a failure of the
                // directory replaces whatever is there.
                lookups.failure_text = answer.info.error_text;
            }
            lookups.resolved.push_back(std::move(answer));
        }
        wanted.clear();
        wanted.swap(lookups.wanted_names);
        for (EqAdr& address : wanted) {
            WalkLookups::Listing listing;
            listing.key = address.show_adr();
            listing.found = ens_names(address, listing.value);
            if (listing.value.error() == ERR_ENS_ERROR) {
                lookups.directory_failed = true;
                char text[128];
                listing.value.get_string(text, sizeof text);
                lookups.failure_text = text;
            }
            lookups.listed.push_back(std::move(listing));
        }
    }
}

void Resolver::cache(EqAdr& a, const MonitorPtr& monitor) const
{
    // The address keeps a plain pointer that does not hold the monitor. The generation stored with
    // it lets cached_monitor reject it after a disconnect.
    a.set_cached_monitor(monitor.get(), generation());
}

SyncClientPtr Resolver::find_or_create_sync_client(const ENSinfo& info, bool direct)
{
    if (!direct) {
        // The list holds weak references, so the nodes and monitors decide how long a client
        // lives; one that is still alive and fits the server is shared. The list has no lock of
        // its own, so calls must come under mutex_, as those from a walk do.
        for (auto& weak : sync_clients_)
            if (auto c = weak.lock())
                if (c->is_associated_with(info)) return c;
    }
    // Expired references are swept out only when a client is about to be added, which keeps the
    // list from growing with every client that has gone.
    std::vector<std::weak_ptr<SyncClient>> alive;
    for (auto& weak : sync_clients_)
        if (!weak.expired()) alive.push_back(weak);
    sync_clients_.swap(alive);
    auto client = std::make_shared<SyncClient>(ens_ ? ens_->timeouts : nullptr, direct ? nullptr : ens_, info);
    sync_clients_.push_back(client);
    return client;
}

std::pair<std::uint64_t, MonitorPtr> Resolver::add_new_monitor(
    const EqAdr& address, const std::vector<std::pair<std::string, SyncClientPtr>>& channels)
{
    auto monitor = make_monitor();
    monitor->address = address;
    std::unique_lock<std::shared_mutex> lock(monitor_mutex_);
    // The first free slot is reused and the table grows only when there is none. With slots 0 and
    // 2 taken, the new monitor gets index 1.
    std::size_t slot = monitors_.size();
    for (std::size_t i = 0; i < monitors_.size(); ++i)
        if (!monitors_[i]) {
            slot = i;
            break;
        }
    // Every channel carries the monitor's index: the second-protocol bridge
    // maps its link callbacks back to the monitor by it.
    for (auto& [name, client] : channels) {
        Channel ch;
        ch.name = name;
        ch.client = client;
        ch.id = static_cast<std::int32_t>(slot);
        monitor->channels.push_back(std::move(ch));
    }
    // The monitor enters the table only after its channels are complete, so a thread that finds it
    // there never sees it half built.
    if (slot == monitors_.size()) monitors_.push_back(monitor);
    else monitors_[slot] = monitor;
    return {slot, monitor};
}

void Resolver::rem_monitor(const Monitor* monitor)
{
    std::unique_lock<std::shared_mutex> lock(monitor_mutex_);
    for (auto& m : monitors_)
        if (m.get() == monitor) {
            // The slot is emptied, not erased: erasing would shift the later monitors and break
            // the channel ids that hold their indexes.
            m.reset();
            return;
        }
}

MonitorPtr Resolver::find_monitor(const Monitor* monitor) const
{
    if (!monitor) return nullptr;
    std::shared_lock<std::shared_mutex> lock(monitor_mutex_);
    // The pointer is only compared, never followed, so it may belong to a monitor that has since
    // gone. The returned shared pointer keeps the monitor alive after the lock is released.
    for (auto& m : monitors_)
        if (m.get() == monitor) return m;
    return nullptr;
}

MonitorPtr Resolver::find_monitor(int index) const
{
    std::shared_lock<std::shared_mutex> lock(monitor_mutex_);
    // The negative test must precede the cast, which would turn -1 into a huge index. A slot that
    // was freed gives null as well.
    if (index < 0 || static_cast<std::size_t>(index) >= monitors_.size()) return nullptr;
    return monitors_[static_cast<std::size_t>(index)];
}

std::size_t Resolver::monitor_table_size() const
{
    std::shared_lock<std::shared_mutex> lock(monitor_mutex_);
    // Counts slots, free ones included, so it is the upper bound for indexes and not the number of
    // monitors.
    return monitors_.size();
}

MonitorPtr Resolver::cached_monitor(const EqAdr& a) const
{
    Monitor* m = a.cached_monitor();
    // disconnect() changes the generation, so pointers cached before it are refused here without
    // searching the table.
    if (!m || a.cached_generation() != generation()) return nullptr;
    return find_monitor(m);
}

// Returns -2 for a listing the protocol does not support, -1 for an address that is refused or not
// found, and otherwise the number of clients. Zero is a success too: a wildcard monitor over
// location servers leaves the client list empty.
int Resolver::resolve_name(EqAdr& a, EqData& value, CommandGroup group, MonitorPtr& monitor,
                           SyncClientList& clients, int* lookup_error, std::string* lookup_text)
{
    if (is_local(a) || facility_contains_wildcard(a) || device_contains_wildcard(a)) return -1;
    // Writing needs a fully named target, whereas reading allows a wildcard location, answered by
    // several channels if need be. Neither allows a wildcard property. LIST takes empty parts and
    // wildcards in both places.
    if (group == WRITE) {
        if (is_empty(a)) return -1;
        if (location_contains_wildcard(a) || property_contains_wildcard(a)) return -1;
    }
    if (group == READ) {
        if (is_empty(a)) return -1;
        if (property_contains_wildcard(a)) return -1;
    }
    Service svc = MONITOR;
    if (group == LIST) {
        if (has_protocol_prefix(a) && get_protocol_from_prefix(a) == EPICS) return -2;
        svc = SERVER;
    } else {
        // A valid cache spares the walk and mutex_: concurrent cached calls
        // only share the table lock.
        if (auto m = cached_monitor(a)) {
            // On this path clients stays empty although 1 is returned, so callers must work from
            // the monitor.
            monitor = std::move(m);
            return 1;
        }
    }
    if (!get_service(a, value, monitor, clients, svc, lookup_error, lookup_text)) return -1;
    return static_cast<int>(clients.size());
}

MonitorPtr Resolver::resolve_monitor(EqAdr& a, EqData& value, CommandGroup group)
{
    MonitorPtr monitor;
    SyncClientList clients;
    // The default for a name that is not found; get_service replaces it only when the directory
    // failed.
    int lookup_error = ERR_NO_ENS_ENTRY;
    std::string lookup_text;
    if (resolve_name(a, value, group, monitor, clients, &lookup_error, &lookup_text) < 0) {
        write_error(value, lookup_error, lookup_text);
        return nullptr;
    }
    if (!monitor) write_error(value, ERR_ILLEGAL_MONITOR);
    return monitor;
}

int Resolver::map_error(const EqData& value)
{
    const int e = value.error();
    // These three errors give -2 and any other error gives 1, so a caller can tell them apart
    // without reading the value.
    if (e == ERR_ILLEGAL_LOCATION || e == ERR_ILLEGAL_PROPERTY || e == ERR_ALIAS_DISABLED) return -2;
    return e != 0 ? 1 : 0;
}

bool Resolver::check_retry(const SyncClient& client, int error)
{
    // Only a write that never reached the server may be sent again: after
    // an RPC error or a time-out (102) the server may already have written.
    return error == ERR_UNAVAILABLE_SERVER && client.get_protocol() == VARIM;
}

int Resolver::get(EqAdr* a, EqData* in, EqData* out)
{
    MonitorPtr monitor = resolve_monitor(*a, *out, READ);
    if (!monitor) return -1;
    std::unique_lock<std::mutex> lock(monitor->mutex);
    if (monitor->channels.size() == 1) {
        SyncClientPtr client = monitor->channels[0].client;
        // The monitor's mutex covers reading the channel list only. It is released before the
        // request, so a slow server does not block other users of the monitor; the copied shared
        // pointer keeps the client alive meanwhile.
        lock.unlock();
        if (!client || client->get(*a, *in, *out, monitor, 0) <= 0) return -1;
        return map_error(*out);
    }
    out->init();
    int answered = 0;
    // The lock is taken again before each turn, because the loop condition and the next channel
    // read the list.
    for (std::size_t i = 0; i < monitor->channels.size(); ++i) {
        SyncClientPtr client = monitor->channels[i].client;
        lock.unlock();
        EqData part;
        if (client && client->get(*a, *in, part, monitor, static_cast<int>(i)) == 1 && part.error() == 0) {
            // A channel that answers without error but with no elements still counts as answered;
            // it just adds nothing.
            if (part.length() > 0) out->add_from(&part);
            ++answered;
        }
        lock.lock();
    }
    lock.unlock();
    // Partial success is success: if one of three channels answers, the result is 0 with that
    // channel's data. The error is written only when none did.
    if (answered > 0) return 0;
    write_error(*out, ERR_FAULTY_CHANNELS);
    return map_error(*out);
}

int Resolver::set(EqAdr* a, EqData* in, EqData* out)
{
    MonitorPtr monitor = resolve_monitor(*a, *out, WRITE);
    if (!monitor) return -1;
    std::unique_lock<std::mutex> lock(monitor->mutex);
    // A write goes to exactly one server, so a monitor with several channels or without a client
    // is refused before anything is sent.
    if (monitor->channels.size() != 1 || !monitor->channels[0].client) {
        lock.unlock();
        write_error(*out, ERR_ILLEGAL_MONITOR);
        return -1;
    }
    SyncClientPtr client = monitor->channels[0].client;
    lock.unlock();
    int r = client->set(*a, *in, *out, monitor, 0);
    if (check_retry(*client, out->error())) {
        // At most two further attempts, the second only if the first did not return 1, so a write
        // is tried three times at most. Both pass -1 where the first call passed channel index 0.
        r = client->set(*a, *in, *out, monitor, -1);
        if (r != 1) r = client->set(*a, *in, *out, monitor, -1);
    }
    if (r < 1) return -1;
    return map_error(*out);
}

int Resolver::names(EqAdr* a, EqData* value)
{
    MonitorPtr monitor;
    SyncClientList clients;
    int lookup_error = 0;
    std::string lookup_text;
    const int n = resolve_name(*a, *value, LIST, monitor, clients, &lookup_error, &lookup_text);
    if (n == -2) {
        write_error(*value, ERR_UNSUPPORTED_DOMAIN);
        return map_error(*value);
    }
    // lookup_error starts at 0 here, so this value can only come from a failed directory and not
    // from a name that was simply not found.
    if (n == -1 && lookup_error == ERR_ENS_ERROR) {
        // The directory did not answer the walk: asking it again for the
        // listing would only wait as long a second time.
        write_error(*value, ERR_ENS_ERROR, lookup_text);
        return -1;
    }
    if (n == -1) {
        // The address leads to no server, for instance because its facility is a wildcard, so the
        // listing is asked of the directory. Its own error is kept if it set one.
        const int r = ens_names(*a, *value);
        if (r == 0 && value->error() == 0) write_error(*value, ERR_NO_ENS_ENTRY);
        return r == 0 ? -1 : 0;
    }
    if (value->type() == DATA_A_USTR && value->length() > 0) {
        if (*a->location()) {
            // The walk leaves all of the device's locations in value, not just the matching ones,
            // so the pattern is applied here. If it accepts the first and third of three names,
            // the new list holds them at 0 and 1, without a gap.
            VARIMregexp pattern(a->location());
            std::vector<std::string> kept;
            for (int i = 0; i < value->length(); ++i) {
                float f = 0;
                const std::string text = listed_name(*value, i, &f);
                if (pattern.find(text.c_str())) kept.push_back(text);
            }
            EqData list;
            for (std::size_t k = 0; k < kept.size(); ++k)
                list.set(3, 0.0f, 0.0f, 0L, kept[k], static_cast<int>(k));
            *value = list;
        }
        return 0;
    }
    std::size_t failed = 0;
    for (auto& client : clients) {
        EqData part;
        if (client->names(*a, part) < 0) ++failed;
        // A single server's answer replaces value whole, its error included; with several servers
        // the parts are joined.
        if (clients.size() <= 1) *value = part;
        else value->add_from(&part);
    }
    // One server that answers is enough. With no clients at all both sides are 0, so that counts
    // as a failure as well.
    if (failed == clients.size()) return -1;
    return map_error(*value);
}

void Resolver::disconnect()
{
    // Locals are destroyed in reverse order: the table's references go first, then the receivers,
    // then the facility and domain nodes. The nodes' destructors still call rem_monitor, which
    // finds nothing, as their monitors left the table in the swap.
    std::vector<std::unique_ptr<eq_dom>> domains;
    std::vector<std::unique_ptr<eq_fac>> facilities;
    std::vector<std::shared_ptr<AsyncReceiver>> receivers;
    std::vector<MonitorPtr> table;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        domains.swap(domains_);
        facilities.swap(facilities_);
        receivers.swap(receivers_);
        sync_clients_.clear();
        {
            // Takes the table lock inside mutex_, the same order as a walk that adds a monitor;
            // the opposite order could deadlock with it.
            std::unique_lock<std::shared_mutex> table_lock(monitor_mutex_);
            table.swap(monitors_);
        }
        // The clock gives the new generation. If it reads 500 while the generation is already 500,
        // or has stepped back to 450, the result is 501, so the generation only ever rises.
        std::uint64_t now = static_cast<std::uint64_t>(Timestamp::now().microseconds_since_epoch());
        // Two resets in the same microsecond must still differ.
        if (now <= generation()) now = generation() + 1;
        generation_.store(now, std::memory_order_release);
    }
    // Released outside mutex_: connection and receiver threads are joined
    // here, and their callbacks may call back into the Resolver.
}

int Resolver::update(int classes)
{
    std::int64_t lifetime = 0;
    bool running = false;
    {
        std::lock_guard<std::mutex> lock(update_mutex_);
        // The state is copied under the lock and refresh runs after its release. If updates are
        // already running nothing is done here, and the result is 0 in both cases.
        running = updates_running_ != 0;
        lifetime = monitor_lifetime_;
    }
    if (!running) refresh(classes, lifetime);
    return 0;
}

}  // namespace varim
