// Console listings of the access lists.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kosp/runtime/console_output.h"
#include "kosp/runtime/console_rows.h"
#include "kosp/runtime/hooks.h"
#include "kosp/server/access/access_detail.h"

namespace kosp::server {

namespace {

// Appends to out, or prints on the console without one (the terminal, every
// attached session and the debug output).
void put(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formats one piece of a listing into a fixed buffer, so a text over 511 characters is cut.
void put(std::string* out, const char* format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // The finished line goes through "%s", so a percent sign in a name is printed and not taken as
    // a conversion.
    if (out != nullptr) *out += line;
    else ttyoutput("%s", line);
}

// The precision of 16 is needed: a name may fill its slot and then has no closing zero. A null
// array prints nothing, whatever count says.
void putNames(std::string* out, const char (*names)[kUserNameSize], int count)
{
    for (int i = 0; names != nullptr && i < count; ++i) put(out, "\t  %.16s\n", names[i]);
}

// Prints the lists of a property or a device. For a closed list the users heading appears with no
// names below it. A list that has neither names nor the closed mark prints nothing.
void putUsersAndGroups(std::string* out, const AccessList& list)
{
    // A list whose file cannot be read is shown as open to no one.
    if (list.numUsers > 0 || list.closed) {
        put(out, "\tWrite Access open to users:\n");
        putNames(out, list.users, list.numUsers);
    }
    if (list.numGroups > 0) {
        put(out, "\tWrite Access open to groups:\n");
        putNames(out, list.groups, list.numGroups);
    }
}

// The format must hold exactly one string conversion, and its precision decides where a long
// network text is cut. Networks that have no text form are left out.
void putNets(std::string* out, const IpNetEntry* nets, int count, const char* format)
{
    for (int i = 0; i < count; ++i) {
        char text[80];
        if (netText(nets[i], text, sizeof text) == 0) put(out, format, text);
    }
}

// Visits the properties of a module by following the chain behind each head in e->properties.
// Registrations marked as removed stay linked in the chain and are passed over here.
template <typename F>
void forEachProperty(ExportListEntry* e, F&& f)
{
    for (PropertyListStruct* head : e->properties)
        for (PropertyListStruct* p = head; p != nullptr; p = p->next)
            if (!p->removed) f(*p);
}

} // namespace

// Takes the access mutex so that the names cannot be freed by a reread of the users file while
// they are printed.
void dumpRegisteredUsersList(const AccessList& list, std::string* out)
{
    detail::AccessGuard guard(detail::accessMutex());
    putUsersAndGroups(out, list);
}

// Prints, module by module, who may write: first the module's own users and groups, then the
// properties and devices that have lists of their own, and at the end the denied users, which hold
// for the whole server. The mutex is held throughout, so the listing shows one state of the lists.
void dumpRegisteredUsers(std::string* out)
{
    detail::AccessGuard guard(detail::accessMutex());
    for (ExportListEntry* e = ExportList.load(std::memory_order_acquire); e != nullptr; e = e->next) {
        const ModuleAccess& a = e->access;
        put(out, "Equipment Module : %.8s\n", e->localName);
        // The flags decide, not the number of names. A module whose list is empty or closed has
        // ACL_USERS set and shows the heading without names, which means no one may write; without
        // either flag it is open to all.
        if (!(a.flags & (ACL_USERS | ACL_GROUPS))) {
            put(out, "\tWrite Access open to all users\n");
        } else {
            put(out, "\tWrite Access open to users:\n");
            putNames(out, a.list.users, a.list.numUsers);
            if (a.list.numGroups > 0) {
                put(out, "\tWrite Access open to groups:\n");
                putNames(out, a.list.groups, a.list.numGroups);
            }
        }
        if (a.flags & (ACL_PROPERTY_USERS | ACL_PROPERTY_GROUPS))
            forEachProperty(e, [&](const PropertyListStruct& p) {
                // Properties without users or groups are skipped to keep the listing short, but a
                // closed list is shown, because it refuses writes although it has no names.
                if (!p.acl.closed && p.acl.numUsers + p.acl.numGroups == 0) return;
                put(out, "    Property : %.64s\n", p.name);
                putUsersAndGroups(out, p.acl);
            });
        // The module's flags say whether a look at its devices is worthwhile; they are set when a
        // list is assigned to a device.
        if (a.flags & (ACL_DEVICE_USERS | ACL_DEVICE_GROUPS))
            for (int i = 0; e->devices != nullptr && i < e->numDevices; ++i) {
                const DeviceListEntry& d = e->devices[i];
                // A device gets its list on first use, so acl may be null. As with properties, an
                // empty list is skipped and a closed one is shown.
                if (d.acl == nullptr || (!d.acl->closed && d.acl->numUsers + d.acl->numGroups == 0)) continue;
                put(out, "    Device : %.64s\n", d.name);
                putUsersAndGroups(out, *d.acl);
            }
    }
    if (gDeniedUsersList.numUsers > 0) {
        put(out, "\tUsers specifically denied Write Access:\n");
        putNames(out, gDeniedUsersList.users, gDeniedUsersList.numUsers);
    }
}

// Prints the groups of each module with the source and the number of members, which come from the
// group cache and not from the module's list.
void dumpRegisteredGroups(std::string* out)
{
    detail::AccessGuard guard(detail::accessMutex());
    for (ExportListEntry* e = ExportList.load(std::memory_order_acquire); e != nullptr; e = e->next) {
        const ModuleAccess& a = e->access;
        put(out, "Equipment Module : %.8s\n", e->localName);
        if (a.list.numGroups == 0) put(out, "\tno groups registered\n");
        if (!(a.flags & ACL_GROUPS)) {
            put(out, "\tWrite Access open to all users\n");
            continue;
        }
        for (int i = 0; i < a.list.numGroups; ++i) {
            // The list holds only the name of a group. A name that is not in the cache has no
            // members to report and is left out.
            const UserGroup* g = getUserGroupFromCache(a.list.groups[i]);
            if (g != nullptr)
                put(out, "\tWrite Access granted to %.64s group %.16s (%d members)\n", g->source, g->name, g->numMembers);
        }
    }
}

// Prints the administrators' names, or one line saying that there are none.
void dumpRegisteredAdmins(std::string* out)
{
    detail::AccessGuard guard(detail::accessMutex());
    if (gNumFecAdmins == 0) {
        put(out, "There are no registered administrators !\n");
        return;
    }
    put(out, "Registered administrators:\n");
    for (int i = 0; i < gNumFecAdmins; ++i) put(out, "  %.16s\n", gFecAdmins[i]);
}

void dumpFollowerList(const char* module, std::string* out)
{
    detail::AccessGuard guard(detail::accessMutex());
    // Without a module name the first module of the export list is taken. An unknown name prints
    // nothing.
    ExportListEntry* e = module != nullptr && module[0] != 0 ? getExportListItem(module)
                                                             : ExportList.load(std::memory_order_acquire);
    if (e == nullptr) return;
    put(out, "known followers of %.6s:\n", e->localName);
    for (int i = 0; i < e->access.numFollowers; ++i) put(out, "  %.16s\n", e->access.followers[i]);
}

// The counterpart of dumpRegisteredUsers for networks: the networks of each module, then those of
// its properties and devices, and last the denied networks of the whole server.
void dumpIPNets(std::string* out)
{
    detail::AccessGuard guard(detail::accessMutex());
    for (ExportListEntry* e = ExportList.load(std::memory_order_acquire); e != nullptr; e = e->next) {
        const ModuleAccess& a = e->access;
        put(out, "Equipment Module : %.6s\n", e->localName);
        // With ACL_NETS set and no networks, the heading stands alone: the module then takes
        // writes from no address.
        if (!(a.flags & ACL_NETS)) {
            put(out, "\tWrite Access open to all networks\n");
        } else {
            put(out, "\tWrite Access open to :\n");
            putNets(out, a.list.nets, a.list.numNets, "\t  %.32s\n");
        }
        if (a.flags & ACL_PROPERTY_NETS)
            forEachProperty(e, [&](const PropertyListStruct& p) {
                // Registrations that carry an alias are left out, as are properties without
                // networks of their own.
                if (p.acl.numNets == 0 || p.alias[0] != 0) return;
                put(out, "    Property : %.64s\n", p.name);
                put(out, "\tWrite Access open to :\n");
                putNets(out, p.acl.nets, p.acl.numNets, "\t  %.64s\n");
            });
        if (a.flags & ACL_DEVICE_NETS)
            for (int i = 0; e->devices != nullptr && i < e->numDevices; ++i) {
                const DeviceListEntry& d = e->devices[i];
                if (d.acl == nullptr || d.acl->numNets == 0) continue;
                put(out, "    Device : %.64s\n", d.name);
                put(out, "\tWrite Access open to :\n");
                putNets(out, d.acl->nets, d.acl->numNets, "\t  %.32s\n");
            }
    }
    // The denied networks belong to no module, so they are printed once, after the loop.
    if (ndenynets > 0) {
        put(out, "\tNetwork addresses specifically denied Write Access:\n");
        putNets(out, denynets, ndenynets, "\t  %.64s\n");
    }
}

// Connects the listings with the console: the followers listing becomes a row of its own, while
// users, groups, networks and administrators are installed into hooks. Each hook prints its
// listing and returns 1.
void registerAccessListings()
{
    using namespace kosp::console;
    using C = RowCondition;
    const GetRow rows[] = {
        {"followers", get_rank::followers, C::Modules, [](const GetRequest& r) { dumpFollowerList(r.name); }},
    };
    for (const GetRow& r : rows) registerGetRow(r);
    // The server's write-access lists in the listings every process answers.
    hooks::usersListing.install([] {
        dumpRegisteredUsers();
        return 1;
    });
    hooks::userGroupsListing.install([] {
        dumpRegisteredGroups();
        return 1;
    });
    hooks::networksListing.install([] {
        dumpIPNets();
        return 1;
    });
    hooks::adminsListing.install([] {
        dumpRegisteredAdmins();
        return 1;
    });
}

} // namespace kosp::server
