#pragma once
// Helpers that the stock handler files share.

#include <cstddef>
#include <cstdint>

#include "kosp/services/stock/stock_handlers.h"

namespace kosp::stock {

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

// A client of the contract in hand (the head of its consumers, the latest
// to join), or null. A contract with identical input is shared by all the
// clients that ask for it: a check of the caller must look at every one.
inline const server::ClnTblEntry* contractClient(const ContractListEntry* contract)
{
    return contract->nconsumers > 0 && contract->consumers != nullptr ? contract->consumers[0].client : nullptr;
}

// The handlers of a family into the stock table (installStockServices).
void installServerInfoHandlers();
void installAccessListHandlers();
void installLogsAdminHandlers();
void installActivityHandlers();

} // namespace kosp::stock
