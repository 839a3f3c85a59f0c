// Who may write to the server: the users and networks of a module (or of
// one of its properties or devices), the denied users and networks and the
// administrators, read and edited remotely.
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "kosp/net/sockets.h"
#include "kosp/net/stock_table.h"
#include "kosp/runtime/fixed_text.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/string_convert.h"
#include "kosp/server/access/access.h"
#include "kosp/server/access/access_detail.h"
#include "kosp/server/model/model.h"
#include "kosp/services/stock/call_fields.h"
#include "kosp/services/stock/stock_detail.h"

namespace kosp::stock {

namespace {

using server::AccessList;
using server::IpNetEntry;

// Stored user names are fixed 16-byte fields, and a name that fills the field has no terminator.
// That is why names are moved by width and not as C strings.
constexpr int kUser = 16;
// Width of one network text in the packed arrays handed to the list editors, and the widest name
// format that a read of the denied networks accepts.
constexpr int kNetText = 64;

// The list of a call: the module's, or that of the property or device the
// input names (an unknown name leaves the module's). Read under the access
// lock.
int callList(const StockCall& call, ExportListEntry* m, const AccessList** list)
{
    *list = &m->access.list;
    // The list is set before anything can fail, so a call without input simply gets the module's
    // list.
    if (call.sizeIn <= 0) return 0;
    char name[65] = "";
    const int code = readStockInputText(call, name);
    if (code != 0) return code;
    if (name[0] == 0) return 0;
    // Properties are tried before devices: a name that is both means the property. A property
    // without lists of its own ends the search with the module's list, and the device table is not
    // asked.
    if (const server::PropertyListStruct* p = server::GetPropertyListStruct(m->localName, name, nullptr)) {
        if (server::hasOwnLists(p->acl)) *list = &p->acl;
        return 0;
    }
    int missing = 0;
    // A device without its own list, like an unknown name, leaves the module's list chosen above.
    if (const server::DeviceListEntry* d = server::getDeviceRef(m->localName, name, &missing))
        if (d->acl != nullptr) *list = d->acl;
    return 0;
}

// User names of 16 characters into a NAME16 output.
int writeUsers(StockCall& call, const char (*users)[kUser], int count)
{
    if (call.sizeOut <= 0) return 73;
    if (formatCode(call.formatOut) != FMT_NAME16) return 2;
    // Five names with room for three give n = 3, so 48 bytes are copied and returnedSize becomes
    // 3. The size counts names, not bytes.
    const int n = std::min(count, call.sizeOut);
    // With no names nothing is copied, so the pointer of an empty list is not used.
    if (n > 0) std::memcpy(call.output, users, at(n, kUser));
    call.returnedSize = n;
    return 0;
}

// Network texts into a name output (one per element) or, as the first
// network only, into a char output.
int writeNets(StockCall& call, const IpNetEntry* nets, int count, bool withPrefix, bool allowChar)
{
    if (call.sizeOut <= 0) return 73;
    const int format = formatCode(call.formatOut);
    int width;
    int room;
    if (format == FMT_CHAR && allowChar) {
        // For char output sizeOut counts characters, so the whole buffer is one text: a sizeOut of
        // 40 gives one network in 40 characters. For name formats sizeOut counts elements, each as
        // wide as the format.
        width = call.sizeOut;
        room = 1;
    } else if (isNameFormat(format)) {
        width = GetFormatSize(format);
        room = call.sizeOut;
    } else {
        return 2;
    }
    const int n = std::min(count, room);
    for (int i = 0; i < n; ++i) {
        // inetStrAdr is given no buffer size, so this buffer is kept larger than the 64 characters
        // of a network text.
        char text[kNetText + 16] = "";
        if (withPrefix) {
            server::netText(nets[i], text, sizeof text);
        } else {
            inetStrAdr(&nets[i].address, text, 0);
        }
        // Element i starts at i times the format's width, for example at byte 64 for the third
        // network in a NAME32 output.
        detail::copy_fixed(call.output + at(i, width), static_cast<size_t>(width), text);
    }
    // A char answer keeps the size set when the call was opened: n counts networks, and a returned
    // size of 1 would mean one character.
    if (format != FMT_CHAR) call.returnedSize = n;
    return 0;
}

// Tests the contract's own access bits, not those of the opened call. editUsers answers 99 when
// the single delivery bit is not set.
bool isSingleWrite(const ContractListEntry* c) { return (c->c.access & server::kAccSingleDelivery) != 0; }

// User names of a write's input, 16 characters each: char one name, NAME16
// or NAME32 (its first 16 characters) sizeIn names, NULL none (where
// allowed).
int userNames(const StockCall& call, std::vector<char>& names, bool allowNone)
{
    const int format = formatCode(call.formatIn);
    // NULL input succeeds with the vector left empty, which editUsers turns into a count of 0.
    if (format == FMT_NULL) return allowNone ? 0 : 2;
    if (format == FMT_CHAR) {
        if (call.sizeIn <= 0) return 73;
        names.assign(kUser, 0);
        // The input need not be terminated, so the length is bounded by both sizeIn and 16.
        // "alice" with a sizeIn of 5 fills 5 bytes and leaves 11 zeros; a name of 16 characters
        // leaves none.
        std::memcpy(names.data(), call.input, strnlen(call.input, std::min(call.sizeIn, kUser)));
        return 0;
    }
    if (format != FMT_NAME16 && format != FMT_NAME32) return 2;
    const int width = GetFormatSize(format);
    // A negative size counts as no names, which keeps the vector size from going negative.
    const int n = std::max(call.sizeIn, 0);
    names.assign(at(n, kUser), 0);
    // Source and target steps differ: with NAME32 the second name is read from byte 32 and stored
    // at byte 16.
    for (int i = 0; i < n; ++i) std::memcpy(names.data() + at(i, kUser), call.input + at(i, width), kUser);
    return 0;
}

// prepIPNetLst: the networks of a write's input as 64-character texts.
int prepIPNetLst(const StockCall& call, std::vector<char>& texts)
{
    // WRITE access is tested here for the network edits, whereas editUsers tests it before it
    // calls userNames.
    if ((call.access & ACC_WRITE) == 0) return 73;
    const int format = formatCode(call.formatIn);
    // Succeeds with texts empty, so the caller passes a count of 0.
    if (format == FMT_NULL) return 0;
    if (format == FMT_CHAR) {
        if (call.sizeIn <= 0) return 73;
        texts.assign(kNetText, 0);
        // The text ends at its first line end, tab or blank.
        const int n = std::min(call.sizeIn, kNetText);
        for (int i = 0; i < n && std::strchr("\r\n\t ", call.input[i]) == nullptr; ++i) texts[i] = call.input[i];
        return 0;
    }
    if (format == FMT_NAME16 || format == FMT_NAME32 || format == FMT_NAME64) {
        const int width = GetFormatSize(format);
        // The count is held to what the work area could take at 64 bytes a text, and entries past
        // that are dropped. A work area of 6400 bytes would allow 100 networks.
        const int n = std::clamp(call.sizeIn, 0, tmpWorkAreaSize.load() / kNetText);
        texts.assign(at(n, kNetText), 0);
        // Every slot is 64 bytes whatever the input format: a NAME16 text leaves 48 zero bytes
        // behind it, while a NAME64 text may fill its slot without a terminator.
        for (int i = 0; i < n; ++i) std::memcpy(texts.data() + at(i, kNetText), call.input + at(i, width), width);
        return 0;
    }
    return 2;
}

int editUsers(ContractListEntry* c, const char* input, char* output, bool add)
{
    StockCall call = openStockCall(c, input, output);
    ExportListEntry* m = moduleOf(c);
    if (m == nullptr) return 86;
    if (add) {
        // The lock covers only this test and is released at the end of the block, before the list
        // function is called. Adding needs at least one registered user or group and answers 72
        // otherwise; removing skips the test.
        server::detail::AccessGuard guard(server::detail::accessMutex());
        if (m->access.list.numUsers + m->access.list.numGroups == 0) return 72;
    }
    if ((call.access & ACC_WRITE) == 0) return 73;
    if (!isSingleWrite(c)) return 99;
    // Adding no names still asks the list, which may refuse any edit;
    // removing takes names.
    std::vector<char> names;
    int code = userNames(call, names, add);
    if (code != 0) return code;
    // The vector holds 16 bytes a name, so 48 bytes mean three names.
    const int count = static_cast<int>(names.size() / kUser);
    const Text<8> module(m->localName);
    code = add ? server::AppendRegisteredUsers(module.s, names.data(), count)
               : server::rmvRegUserLst(module.s, names.data(), count);
    // An edit returns no data, whatever output the caller asked for. The result of the list
    // function still goes through finishWith.
    call.returnedSize = 0;
    return finishWith(c, call, code);
}

int editNets(ContractListEntry* c, const char* input, char* output, bool add)
{
    StockCall call = openStockCall(c, input, output);
    ExportListEntry* m = moduleOf(c);
    if (m == nullptr) return 86;
    {
        // Adding and removing both need at least one registered network. As prepIPNetLst tests the
        // access later, a caller without WRITE access gets 72 on a module without networks and 73
        // on one that has some.
        server::detail::AccessGuard guard(server::detail::accessMutex());
        if (m->access.list.numNets == 0) return 72;
    }
    std::vector<char> texts;
    int code = prepIPNetLst(call, texts);
    if (code != 0) return code;
    // An empty list still asks the list, which may refuse any edit.
    const int count = static_cast<int>(texts.size() / kNetText);
    const Text<8> module(m->localName);
    code = add ? server::AppendRegisteredNetsList(module.s, texts.data(), count)
               : server::RemoveRegisteredNetsList(module.s, texts.data(), count);
    call.returnedSize = 0;
    return finishWith(c, call, code);
}

} // namespace

namespace {
// A read of the call's list (module, or the property or device named).
template <typename Answer>
int listQuery(ContractListEntry* c, const char* input, char* output, Answer answer)
{
    StockCall call = openStockCall(c, input, output);
    ExportListEntry* m = moduleOf(c);
    if (m == nullptr) return 86;
    // Held until the answer is copied out, because the list pointer refers to live data of the
    // module, property or device, not to a copy. An answer function therefore runs under the lock.
    server::detail::AccessGuard guard(server::detail::accessMutex());
    const AccessList* list;
    int code = callList(call, m, &list);
    if (code == 0) code = answer(call, *list);
    // An error from callList also passes through finishWith; only a missing module returns before
    // it.
    return finishWith(c, call, code);
}
} // namespace

int getRegisteredUserList(ContractListEntry* c, const char* input, char* output)
{
    return listQuery(c, input, output,
                     [](StockCall& call, const AccessList& l) { return writeUsers(call, l.users, l.numUsers); });
}

int getNumRegisteredUsers(ContractListEntry* c, const char* input, char* output)
{
    // Counts users only. Groups have their own counter, which editUsers adds in when it tests for
    // an empty list.
    return listQuery(c, input, output,
                     [](StockCall& call, const AccessList& l) { return writeStockNumber(call, l.numUsers); });
}

int getRegisteredIPNetList(ContractListEntry* c, const char* input, char* output)
{
    return listQuery(c, input, output, [](StockCall& call, const AccessList& l) {
        // Networks are written with their prefix, and a char output is accepted for the first one.
        return writeNets(call, l.nets, l.numNets, true, true);
    });
}

int getNumRegisteredIPNets(ContractListEntry* c, const char* input, char* output)
{
    return listQuery(c, input, output,
                     [](StockCall& call, const AccessList& l) { return writeStockNumber(call, l.numNets); });
}

int getDeniedUserList(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = openStockCall(c, input, output);
    server::detail::AccessGuard guard(server::detail::accessMutex());
    // The denied users belong to the whole server: no module is looked up and the input is not
    // read, so 86 cannot come from here.
    return finishWith(c, call, writeUsers(call, server::gDeniedUsersList.users, server::gDeniedUsersList.numUsers));
}

int getDeniedNetsList(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = openStockCall(c, input, output);
    // Wider name formats are refused before the lock is taken. Other unsuitable formats are left
    // to writeNets, which answers the same code 2.
    if (isNameFormat(formatCode(call.formatOut)) && GetFormatSize(formatCode(call.formatOut)) > kNetText) return 2;
    server::detail::AccessGuard guard(server::detail::accessMutex());
    // Unlike the registered networks, these are written as bare addresses without a prefix, and a
    // char output is refused with 2.
    return finishWith(c, call, writeNets(call, server::denynets, server::ndenynets, false, false));
}

int getAdminsUserList(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = openStockCall(c, input, output);
    server::detail::AccessGuard guard(server::detail::accessMutex());
    // The administrators are also one list for the whole server, so the module of the call plays
    // no part.
    return finishWith(c, call, writeUsers(call, server::gFecAdmins, server::gNumFecAdmins));
}

int addRegisteredUser(ContractListEntry* c, const char* input, char* output) { return editUsers(c, input, output, true); }

int rmvRegisteredUser(ContractListEntry* c, const char* input, char* output)
{
    return editUsers(c, input, output, false);
}

int addRegisteredIPNet(ContractListEntry* c, const char* input, char* output) { return editNets(c, input, output, true); }

int rmvRegisteredIPNet(ContractListEntry* c, const char* input, char* output)
{
    return editNets(c, input, output, false);
}

int getRegisteredIPXNetList(ContractListEntry* c, const char*, char*)
{
    // The contract is touched even though the call always ends in 107; input and output are left
    // alone.
    touchStkMetaData(c);
    return 107;
}

int getNumRegisteredIPXNets(ContractListEntry* c, const char*, char*)
{
    touchStkMetaData(c);
    return 107;
}

// Ties each handler id to its function. A handler added above also needs an id in StockHandlerId
// and a line here, or this installer leaves it out.
void installAccessListHandlers()
{
    using H = StockHandlerId;
    installStockHandler(H::getRegisteredUserList, getRegisteredUserList);
    installStockHandler(H::getNumRegisteredUsers, getNumRegisteredUsers);
    installStockHandler(H::addRegisteredUser, addRegisteredUser);
    installStockHandler(H::rmvRegisteredUser, rmvRegisteredUser);
    installStockHandler(H::getDeniedUserList, getDeniedUserList);
    installStockHandler(H::getDeniedNetsList, getDeniedNetsList);
    installStockHandler(H::getAdminsUserList, getAdminsUserList);
    installStockHandler(H::getRegisteredIPNetList, getRegisteredIPNetList);
    installStockHandler(H::getNumRegisteredIPNets, getNumRegisteredIPNets);
    installStockHandler(H::addRegisteredIPNet, addRegisteredIPNet);
    installStockHandler(H::rmvRegisteredIPNet, rmvRegisteredIPNet);
    installStockHandler(H::getRegisteredIPXNetList, getRegisteredIPXNetList);
    installStockHandler(H::getNumRegisteredIPXNets, getNumRegisteredIPXNets);
}

} // namespace kosp::stock
