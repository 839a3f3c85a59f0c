#pragma once
// Meta-properties: a suffix appended to a registered property's name asks
// for information about the property (.EGU, .DESC, .NAM, .HIST ...) or for
// its value with a bit, mask, gate or device mask applied (.BIT.n ...).
// The suffix table, its lookups and the gate rules; free of the server like
// the stock table.

#include <cstdint>

#include "kosp/net/stock_table.h"
#include "kosp/runtime/hooks.h"

namespace kosp::stock {

enum class MetaHandlerId : int16_t { egu, hist, hrb, nam, desc, gate, url, count };

struct StockModifierRow {
    char suffix[16];
    MetaHandlerId handler;
    int32_t separateThread;
    int32_t inside;   // the suffix may stand anywhere in the name
};

inline constexpr int kStockModifierRows = 29;
extern const StockModifierRow StockModifier[kStockModifierRows];
extern const int NrStockModifiers;

// Room for a base name or suffix of IsMetaProperty, terminator included.
inline constexpr int kMetaNameSize = 65;

// The row number (1 to 29) of the suffix that makes the name (at most 64
// characters are read) a meta-property, or 0. The base name and the suffix
// (without its leading '.') go to the caller's buffers of kMetaNameSize
// characters each; either may be null. With skipArchive the suffixes
// beginning with ".AR" are left out.
int IsMetaProperty(const char* name, char* base, char* suffix, int skipArchive);

// Default output format and size of a suffix (written without its '.'):
// 0, 2 for the limit suffixes, 14 for the device-name suffixes; 4 (nothing
// set) for null, a suffix with '@', "DMASK" or "ONLINE".
int getMetaFormatAndSize(const char* suffix, int16_t* format, int32_t* size);

// Gate modes of IsGatedModifier.
inline constexpr int kGateNone = 0;
inline constexpr int kGateBits = 1;      // keep the bits of the mask
inline constexpr int kGateMasked = 2;    // mask the output
inline constexpr int kGateChannels = 4;  // filter channel elements by device

// The gate mode of a call of property (output format formatOut, module
// eqm, device), the base name (cut at the gate suffix) into buffer
// (kMetaNameSize characters) and the mask. 0 when buffer or mask is null.
int IsGatedModifier(const char* property, int formatOut, const char* eqm, const char* device, char* buffer,
                    uint32_t* mask);

// 1 when the first suffix row containing text has the gate handler.
int usesGateFunction(const char* text);

// The handler of the gate rows: a gated call is carried out on the base
// property, so this answers only a refused gate, with zeroed output.
int gateFunction(kosp::server::ContractListEntry* contract, const char* input, char* output);

// The handler of a suffix row (1-based row number as IsMetaProperty gives
// it); 38 "not implemented yet" until the server-side stock code installs
// it, the gate rows answer gateFunction.
StockHandler getMetaHandler(int rowNumber);
void installMetaHandler(MetaHandlerId id, StockHandler handler);

// The value of the first of count texts "key=value" or "key:value" whose
// key equals key without regard to case: a time when the key contains
// "time", else a number; 0 when none has the key.
double assignKeyValue(const char* key, const char* const* items, int count);

namespace hooks {
// The channel check of .DMASK. and .ONLINE: (module, base property,
// device) -> 4 when the base property is registered for the device, is no
// alias, is a channel array and has no device list of its own; else 0.
// Default 0: no property is registered.
inline Hook<int (*)(const char*, const char*, const char*)> channelGateMode{
    [](const char*, const char*, const char*) { return 0; }};
} // namespace hooks

} // namespace kosp::stock
