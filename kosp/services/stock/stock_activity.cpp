// What the server does: its contracts, clients, own links, an activity
// summary, the followers of a module, and text messages from other
// processes (the name server's may stop it).
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <vector>

#include "kosp/client/address_tables.h"
#include "kosp/client/connection_supervision.h"
#include "kosp/client/incoming_data.h"
#include "kosp/client/link_listings.h"
#include "kosp/client/link_table.h"
#include "kosp/client/name_server.h"
#include "kosp/net/server_transport.h"
#include "kosp/net/sockets.h"
#include "kosp/net/stock_table.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/fixed_text.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/messages.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/swap.h"
#include "kosp/runtime/system_structs.h"
#include "kosp/runtime/tcp_buckets.h"
#include "kosp/server/access/access.h"
#include "kosp/server/access/access_detail.h"
#include "kosp/server/kernel/call_context.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/model/registration.h"
#include "kosp/services/stock/call_fields.h"
#include "kosp/services/stock/stock_detail.h"

namespace kosp::stock {

namespace {

// The record sizes must agree with the offsets written below: the last CTQSr4 field starts at 184
// and takes 4 bytes, which gives 188, and the last CONQS field starts at 88, which gives 92.
constexpr int kCTQSr4 = 188;
constexpr int kCONQS = 92;
constexpr int kClnInfoQS = 76;
// The registered CLNQS record: an IPv4 socket address at byte 36 in
// memory; its rows are packed to 54 bytes on the wire.
constexpr int kCLNQSHost = 56;
constexpr int kCLNQS = 54;
constexpr int kAQS = 68;
constexpr int kCONTBLr4 = 276;

// Copies bytes instead of storing through a cast pointer, since an output buffer need not be
// aligned for T. The value keeps host byte order, and the caller must keep offset plus size inside
// the record.
template <typename T>
void put(char* out, size_t offset, T value)
{
    std::memcpy(out + offset, &value, sizeof value);
}

// Compares the client's address as text with each name server row. The port plays no part, and the
// compare stops at the field size, so a strAdr that fills its field needs no terminator.
bool fromKnownNameServer(const server::ClnTblEntry* client)
{
    char address[64] = "";
    // An address that cannot be written as text counts as unknown.
    if (inetStrAdr(&client->peer.address, address, 0) != 0) return false;
    for (int i = 0; i < numNameServers.load(); ++i) {
        const FecTblEntry* row = nameServerRow(i);
        if (row != nullptr && std::strncmp(row->strAdr, address, sizeof row->strAdr) == 0) return true;
    }
    return false;
}

// Set by the first message that asks for a stop, so the registered die function runs at most once
// in the process.
std::atomic<int> gDieFunctionCalled{0};

} // namespace

void prepOutgoingClnInfoQS(char* out, const server::ClnTblEntry* client)
{
    // Clearing first settles what the later steps skip: a client that is neither IPv4 nor IPv6
    // gets an empty address and port 0, and bytes 74 and 75 stay zero.
    std::memset(out, 0, kClnInfoQS);
    std::memcpy(out, client->peer.name, 16);
    char address[INET6_ADDRSTRLEN] = "";
    uint16_t port = 0;
    if (client->peer.address.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&client->peer.address);
        inet_ntop(AF_INET, &a->sin_addr, address, sizeof address);
        port = ntohs(a->sin_port);
    } else if (client->peer.address.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&client->peer.address);
        inet_ntop(AF_INET6, &a->sin6_addr, address, sizeof address);
        port = ntohs(a->sin6_port);
    }
    // The field is 40 bytes, enough for a full IPv6 text of eight groups, which has 39 characters.
    detail::copy_fixed(out + 16, 40, address);
    std::memcpy(out + 56, client->appType, 8);
    put<int32_t>(out, 64, client->pid);
    put<uint16_t>(out, 68, port);
    put<int16_t>(out, 70, static_cast<int16_t>(client->contracts));
    put<int16_t>(out, 72, client->protocol);
}

void prepOutgoingCLNQS(char* out, const server::ClnTblEntry* client)
{
    // The record is first built in its 56-byte memory layout and then packed by _structSwap.
    // Writing straight to out would put the fields after the address at the wrong places.
    char host[kCLNQSHost] = {};
    std::memcpy(host, client->peer.name, 16);
    // Only an IPv4 address fits the 16 bytes from 36 to 51; for another family they stay zero.
    if (client->peer.address.ss_family == AF_INET) {
        // Works on a copy, so turning the port around leaves the client table's address in network
        // order.
        sockaddr_in a;
        std::memcpy(&a, &client->peer.address, sizeof a);
        a.sin_port = ntohs(a.sin_port);   // host byte order, as the record shows it
        std::memcpy(host + 36, &a, sizeof a);
    }
    put<int16_t>(host, 52, static_cast<int16_t>(client->contracts));
    put<int16_t>(host, 54, client->protocol);
    std::memset(out, 0, kCLNQS);
    initControlStructs();   // the layout, for a caller outside a started server
    _structSwap(LClientQueryStructStruct, out, kCLNQS, 0, nullptr, host, 1);
}

int contractsQuery(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = openStockCall(c, input, output);
    // For this struct output sizeOut counts bytes, not records, and so does the returnedSize set
    // at the end.
    if (formatCode(call.formatOut) != FMT_STRUCT) return 2;
    const int n = call.sizeOut;
    int record;
    // A known tag decides the layout before the size is looked at. Without one the size decides:
    // 1880 bytes are ten CTQSr4 records, 920 bytes are ten CONQS records, and 4324 bytes, a
    // multiple of both, are taken as 23 CTQSr4 records.
    if (std::strncmp(call.tagOut, "CTQSr4", 16) == 0) record = kCTQSr4;
    else if (std::strncmp(call.tagOut, "CONQS", 16) == 0) record = kCONQS;
    else if (n % kCTQSr4 == 0) record = kCTQSr4;   // 0 too: no room for one record
    else if (n % kCONQS == 0) record = kCONQS;
    else {
        // A size that fits neither layout is answered with success and no data, not with an error.
        call.returnedSize = 0;
        return finishWith(c, call, 0);
    }
    // Catches a size of 0 and a tagged call whose buffer is shorter than one record. A longer
    // buffer that is no exact multiple is accepted for a tagged call: 200 bytes give one CTQSr4
    // record.
    if (n < record) return 23;
    const int asked = n / record;
    int written = 0;
    for (int i = 0; i < server::ncontracts.load() && written < asked; ++i) {
        const ContractListEntry* k = server::ContractList[i];
        // Empty slots and contracts that are not active are skipped without raising written, so
        // the records follow each other without gaps.
        if (k == nullptr || k->state != server::CS_ACTIVE) continue;
        char* out = output + at(written++, record);
        if (record == kCTQSr4) {
            // The contract is copied as it lies in memory. It must stay within 180 bytes, because
            // the interval written next starts there.
            std::memcpy(out, &k->c, sizeof k->c);
            put<int32_t>(out, 180, k->interval);
            put<int32_t>(out, 184, k->nconsumers);
        } else {
            // The short layout has fixed fields, so the property is cut to 32 characters, the
            // device to 16 and the tags to 8. A value that fills its field has no terminator.
            std::memcpy(out, k->c.property, 32);
            std::memcpy(out + 32, k->c.device, 16);
            std::memcpy(out + 48, k->c.eqm, 8);
            put<int32_t>(out, 56, k->c.sizeIn);
            put<int32_t>(out, 60, k->c.sizeOut);
            out[64] = static_cast<char>(k->c.hEqm);
            out[65] = static_cast<char>(k->c.access);
            out[66] = static_cast<char>(k->c.formatIn);
            out[67] = static_cast<char>(k->c.formatOut);
            std::memcpy(out + 68, k->c.tagIn, 8);
            std::memcpy(out + 76, k->c.tagOut, 8);
            put<int32_t>(out, 84, k->interval);
            put<int32_t>(out, 88, k->nconsumers);
        }
    }
    call.returnedSize = written * record;
    return finishWith(c, call, 0);
}

int clientsQuery(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = openStockCall(c, input, output);
    if (formatCode(call.formatOut) != FMT_STRUCT) return 2;
    int record;
    if (std::strncmp(call.tagOut, "CLNQS", 16) == 0) record = kCLNQS;
    else if (std::strncmp(call.tagOut, "ClnInfoQS", 16) == 0) record = kClnInfoQS;
    else return 62;
    // Bytes left over are ignored: 100 bytes with CLNQS give 100 / 54 = 1 row.
    const int asked = call.sizeOut / record;
    if (asked == 0) return 23;
    int written = 0;
    for (int i = 0; i < server::nconsumers.load() && written < asked; ++i) {
        const server::ClnTblEntry* k = server::ClnTbl[i];
        if (k == nullptr) continue;
        char* out = output + at(written++, record);
        if (record == kCLNQS) prepOutgoingCLNQS(out, k);
        else prepOutgoingClnInfoQS(out, k);
    }
    call.returnedSize = written * record;
    return finishWith(c, call, 0);
}

int contblQuery(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = openStockCall(c, input, output);
    if (formatCode(call.formatOut) != FMT_STRUCT) return 2;
    // A size of 0 passes this test and is caught by the count below, so it answers 23 and not 73.
    if (call.sizeOut % kCONTBLr4 != 0) return 73;
    int count = call.sizeOut / kCONTBLr4;
    if (count == 0) return 23;
    std::vector<ConTblInfoStruct> rows(static_cast<size_t>(count));
    // count goes in as the room in rows and comes back as the number filled, which the copy and
    // the returned size rely on.
    const int code = GetConnectionTable(rows.data(), &count);
    if (code != 0) return code;
    // Copies the rows as packed 276-byte records, so ConTblInfoStruct must have exactly that size.
    if (count > 0) std::memcpy(output, rows.data(), at(count, kCONTBLr4));
    call.returnedSize = count * kCONTBLr4;
    return finishWith(c, call, 0);
}

int activityQuery(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = openStockCall(c, input, output);
    if (formatCode(call.formatOut) != FMT_STRUCT) return 2;
    // Only the exact record size is accepted, as the fields below are written at fixed offsets.
    if (call.sizeOut != kAQS) return 73;
    const Text<8> module(c->c.eqm);
    // The last field ends at byte 60, so the final 8 bytes stay zero through this call.
    std::memset(output, 0, kAQS);
    detail::copy_fixed(output, 16, gFecName);
    put<int32_t>(output, 16, server::GetNumCalls(module.s));
    put<int32_t>(output, 20, static_cast<int32_t>(std::time(nullptr)));
    put<int32_t>(output, 24, static_cast<int32_t>(gSystemStartupTime.load()));
    put<int32_t>(output, 28, gSystemCycleDeadband.load());
    // Counts modules, not threads: one with both a background function and a running thread adds
    // 1.
    int16_t tasks = 0;
    for (const ExportListEntry* e = server::ExportList.load(std::memory_order_acquire); e != nullptr; e = e->next)
        tasks = static_cast<int16_t>(tasks + (e->backgroundFunction != nullptr || e->thread.bkgThread.load() != 0 ? 1 : 0));
    put<int16_t>(output, 32, tasks);
    // Expired contracts are still part of ncontracts and are taken off here. This field and the
    // client count after it cover the server, while the two after them cover only the contract's
    // module.
    put<int16_t>(output, 34, static_cast<int16_t>(server::ncontracts.load() - server::nExpiredContracts.load()));
    put<int16_t>(output, 36, static_cast<int16_t>(server::nconsumers.load()));
    put<int16_t>(output, 38, static_cast<int16_t>(server::GetNumContracts(module.s)));
    put<int16_t>(output, 40, static_cast<int16_t>(server::GetNumConsumers(module.s)));
    put<int16_t>(output, 42, static_cast<int16_t>(nConnectionTableEntries.load()));
    put<int32_t>(output, 44, nConnectionTimeouts.load());
    put<int32_t>(output, 48, static_cast<int32_t>(nArrivals.load()));
    // Packets received per transport; IPX and SPS are not on this platform.
    put<int32_t>(output, 52, static_cast<int32_t>(UDPcount.load()));
    put<int32_t>(output, 56, static_cast<int32_t>(TCPcount.load()));
    return finishWith(c, call, 0);
}

int followersQuery(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = openStockCall(c, input, output);
    ExportListEntry* m = moduleOf(c);
    if (m == nullptr) return 86;
    const Text<8> module(m->localName);
    // A write edits first and then falls through to the read, so a caller that also asked for
    // output gets the list as it is after the edit.
    if ((call.access & ACC_WRITE) != 0) {
        if ((c->c.access & server::kAccSingleDelivery) == 0) return 99;
        const int format = formatCode(call.formatIn);
        if (format != FMT_NAME16 && format != FMT_NAME32 && format != FMT_NAME64) return 2;
        if (input == nullptr || call.sizeIn < 1) return 20;
        char name[65] = {};
        // Only the first name of the input is used. The widest accepted format is 64 bytes, so the
        // last byte of name stays zero.
        std::memcpy(name, input, static_cast<size_t>(GetFormatSize(format)));
        // A leading minus sign asks for removal: "-NODE1" removes NODE1, and "NODE1" adds it.
        const int code = name[0] == '-' ? server::rmvFollower(module.s, name + 1)
                                        : server::addFollower(module.s, name, 64);
        if (code != 0) return code;
    }
    // A call that wants no output ends in success here, before the output format is tested.
    if (call.sizeOut <= 0) {
        call.returnedSize = 0;
        return finishWith(c, call, 0);
    }
    if (formatCode(call.formatOut) != FMT_NAME64) return 2;
    // Taken only now, after the follower functions have returned, and held while the names are
    // copied from the module.
    server::detail::AccessGuard guard(server::detail::accessMutex());
    const int n = std::min<int>(m->access.numFollowers, call.sizeOut);
    for (int i = 0; i < n; ++i) std::memcpy(output + at(i, 64), m->access.followers[i], 64);
    call.returnedSize = n;
    return finishWith(c, call, 0);
}

int msgDisplay(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = openStockCall(c, input, output);
    if (call.sizeIn <= 0) return 73;
    if (formatCode(call.formatIn) != FMT_CHAR || input == nullptr) return 2;
    char text[256] = {};
    // At most 255 bytes are taken, so the text ends in a zero even when the input has no
    // terminator. A longer message is cut.
    std::memcpy(text, input, static_cast<size_t>(std::min(call.sizeIn, 255)));
    // The text is passed as an argument and not as the format, so percent signs in a message are
    // printed as they are.
    feclog("%s", text);
    msglog(0, "%s", text);
    dbglog("%s", text);
    // Each client the call serves is judged as itself: the text is the name
    // server's when one of them is the name server at a known address.
    bool fromNameServer = false;
    for (const server::ClnTblEntry* client : servedClients(c))
        fromNameServer = fromNameServer ||
                         (strncasecmp(client->peer.name, "ENS", 16) == 0 && fromKnownNameServer(client));
    const char* stopLine = nullptr;
    // The wording picks the setting that applies. A text that matches this test is not tried for
    // the alias wording, even when its own setting is off.
    if (std::strstr(text, " in use by ") != nullptr || std::strstr(text, " can only be used by ") != nullptr) {
        if (gDieOnAddrInUse.load() != 0 && fromNameServer)
            stopLine = "stopping server process (as per configuration: SetDieOnAddressInUse(FALSE); to prevent this)";
    } else if (std::strstr(text, "FEC has an alias ") != nullptr) {
        if (gDieOnFecIsAlias.load() != 0 && fromNameServer)
            stopLine = "stopping server process (as per configuration: SetDieOnFecIsAlias(TRUE); has been configured)";
    }
    if (stopLine != nullptr) {
        bool stop = true;
        // Only the first stop message calls the die function, which gets the message text. Later
        // ones go straight to the stop.
        if (gDieFunctionCalled.exchange(1) == 0) {
            if (DieFunction die = GetDieFunction()) die(text);
            // Reading the flag also clears it, so it puts off a single stop. The next such message
            // skips this block, finds stop still true and ends the server.
            if (gDieAnotherDay.exchange(0) != 0) stop = false;
        }
        if (stop) {
            feclogEx(kLogFatal, "%s", stopLine);
            // The halt flag and the exit code are set before quitServer, so they are already in
            // place when the shutdown begins.
            server::gHaltOnCycleHalt.store(1);
            server::gSystemExitCode.store(1);
            server::quitServer();
        }
    }
    call.returnedSize = 0;
    return finishWith(c, call, 0);
}

// Binds the handlers above to their ids. As in the other installers, a new handler is not bound
// until it has a line here.
void installActivityHandlers()
{
    using H = StockHandlerId;
    installStockHandler(H::contractsQuery, contractsQuery);
    installStockHandler(H::clientsQuery, clientsQuery);
    installStockHandler(H::contblQuery, contblQuery);
    installStockHandler(H::activityQuery, activityQuery);
    installStockHandler(H::followersQuery, followersQuery);
    installStockHandler(H::msgDisplay, msgDisplay);
}

} // namespace kosp::stock
