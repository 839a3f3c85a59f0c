#pragma once
// Helpers that the stock handler files share.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kosp/runtime/formats.h"
#include "kosp/server/kernel/call_context.h"
#include "kosp/services/stock/stock_handlers.h"

namespace kosp::stock {

// Record formats whose host record points to its body. Request bytes carry
// no such pointer, so they are never read as numbers.
inline bool pointsToBody(int format)
{
    const int f = format < 512 ? format + 512 : format;
    return f == FMT_IMAGE || f == FMT_GSPECTRUM;
}

// The call frame of a handler, with the contract stamped as every answer is.
StockCall openStockCall(ContractListEntry* contract, const char* input, char* output);
// The contract's module, from its record or its name.
ExportListEntry* moduleOf(ContractListEntry* contract);
// An input name that is an alias of a property (not of a meta-property)
// stands for its registered name; true with that name in registered (65).
bool resolvePropertyAlias(const char* name, char* registered);
// The device names of a module as DEVICES lists them, for the call's
// device, input filter and output; extraFilter keeps devices whose mask is
// 0 or shares a bit with it.
int listDevices(StockCall& call, ExportListEntry* module, const char* input, uint32_t extraFilter);

// Byte offset of element index of width bytes.
inline size_t at(int index, int width) { return static_cast<size_t>(index) * static_cast<size_t>(width); }
// Ends a handler with code; on success the contract takes the call's
// returned size.
inline int finishWith(ContractListEntry* contract, const StockCall& call, int code)
{
    if (code == 0) finishStockCall(contract, call);
    return code;
}

// The clients a call of the contract serves: its consumers, the latest to
// join first. A write with identical input is shared by the clients that
// ask for it before its call begins, and the one call answers them all: a
// check of the caller judges each of them as itself. Empty for a call of
// the server itself. A call on its own thread judges them as they were
// when its thread started.
inline std::vector<const server::ClnTblEntry*> servedClients(const ContractListEntry* contract)
{
    std::vector<const server::ClnTblEntry*> clients;
    for (const server::ContractConsumer* k = server::servedConsumers(contract); k != nullptr; k = k->next)
        if (k->client != nullptr) clients.push_back(k->client);
    return clients;
}

// The handlers of a family into the stock table (installStockServices).
void installServerInfoHandlers();
void installAccessListHandlers();
void installLogsAdminHandlers();
void installActivityHandlers();

} // namespace kosp::stock
