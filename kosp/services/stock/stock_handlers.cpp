/*
 * Gives stock handlers a common call frame and fills the tables and hooks through which they are
 * reached. installStockServices runs once, before the first request. For a call, openStockCall
 * copies the contract's names, sizes and formats into a StockCall and stamps the contract; the
 * size left in the frame goes back to the contract through finishStockCall. The remaining
 * functions turn request bytes into a text or a number and report the result as a completion code,
 * with 0 for success. The names in a frame sit in per-thread buffers, so a frame stays valid only
 * until the same thread builds the next one.
 */
#include "kosp/services/stock/stock_handlers.h"

#include <atomic>
#include <cmath>
#include <initializer_list>
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "kosp/net/meta_properties.h"
#include "kosp/net/stock_table.h"
#include "kosp/runtime/completion_codes.h"
#include "kosp/runtime/convert.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/fixed_text.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/timestamps.h"
#include "kosp/server/config/listings.h"
#include "kosp/server/model/aliases.h"
#include "kosp/server/model/property_description.h"
#include "kosp/server/model/redirection.h"
#include "kosp/server/model/registration.h"
#include "kosp/server/model/wildcards.h"
#include "kosp/services/stock/call_fields.h"

#include "kosp/services/stock/stock_detail.h"

namespace kosp::stock {

using kosp::server::PropertyListStruct;

// The call frame of a handler, with the contract stamped as every answer is.
StockCall openStockCall(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = stockCallOf(c, input, output);
    // Stamping comes before the handler's own work, so a later assignStkMetaData can still replace
    // these times.
    touchStkMetaData(c);
    return call;
}

// The look-up by name runs on each call while the record has no module, because its result is not
// stored in the contract.
ExportListEntry* moduleOf(ContractListEntry* c)
{
    if (c->module != nullptr) return c->module;
    return server::getExportListItem(Text<8>(c->c.eqm).s);
}

// An input name that is an alias of a property (not of a meta-property)
// stands for its registered name; true with that name in registered (65).
bool resolvePropertyAlias(const char* name, char* registered)
{
    // The table count is tested first, so a server without aliases skips the look-up. On this path
    // registered stays unwritten.
    if (name[0] == 0 || server::nAliasTableEntries.load() == 0) return false;
    const char* target = server::resolveAliasFromTable(name);
    if (target == nullptr) return false;
    std::snprintf(registered, 65, "%.64s", target);
    // An alias of a meta-property returns false although registered already holds the target, so
    // use registered only after a true result.
    return IsMetaProperty(registered, nullptr, nullptr, 0) == 0;
}

StockCall stockCallOf(ContractListEntry* c, const char* input, char* output)
{
    // The frame holds pointers into these buffers, not copies. A second stockCallOf on the same
    // thread overwrites the names seen through the first frame; other threads have their own
    // buffers.
    static thread_local char property[65], device[65], eqm[9];
    StockCall call;
    std::memcpy(property, c->c.property, 64);
    // The contract's name fields may be filled to their last byte, so a 64-character name needs
    // this 65th byte as its end.
    property[64] = 0;
    std::memcpy(device, c->c.device, 64);
    device[64] = 0;
    std::memcpy(eqm, c->c.eqm, 8);
    eqm[8] = 0;
    call.property = property;
    call.device = device;
    call.eqm = eqm;
    call.sizeIn = c->c.sizeIn;
    call.sizeOut = c->c.sizeOut;
    // The contract keeps format codes without the 512 offset that the FMT_ constants carry; a
    // stored 4 becomes 516 here.
    call.formatIn = 512 + c->c.formatIn;
    call.formatOut = 512 + c->c.formatOut;
    call.access = c->c.access;
    std::memcpy(call.tagIn, c->c.tagIn, 16);
    std::memcpy(call.tagOut, c->c.tagOut, 16);
    call.input = input;
    call.output = output;
    // Starts as the full requested size. A handler that writes 4 of 10 elements must lower it to
    // 4, or the answer counts 10.
    call.returnedSize = c->c.sizeOut;
    return call;
}

void finishStockCall(ContractListEntry* contract, const StockCall& call) { contract->returnedSize = call.returnedSize; }

namespace {
void setDataTime(ContractListEntry* contract, double stamp)
{
    contract->dataTime.tv_sec = static_cast<time_t>(stamp);
    // The fraction becomes microseconds: a stamp of 12.25 gives 12 s and 250000 us.
    contract->dataTime.tv_usec = static_cast<suseconds_t>((stamp - std::floor(stamp)) * 1e6);
}
} // namespace

void touchStkMetaData(ContractListEntry* contract)
{
    setDataTime(contract, gServerDataTimeStamp.load());
    contract->sysStamp = MakeSystemDataStamp();
}

// Out-of-range arguments leave their field alone, so -1 for count and 0 for the others change
// nothing, while a count of 0 does set an empty answer. A finishStockCall made afterwards replaces
// the count with the frame's size.
void assignStkMetaData(ContractListEntry* contract, int systemStamp, int userStamp, int count, double time)
{
    if (count >= 0) contract->returnedSize = count;
    if (time > 1) setDataTime(contract, time);
    if (systemStamp > 0) contract->sysStamp = systemStamp;
    if (userStamp > 0) contract->userStamp = userStamp;
}

int getStringFromInputField(const ContractDescription* contract, const char* input, char* destination, int length)
{
    if (length <= 0 || contract == nullptr || input == nullptr || destination == nullptr) return 20;
    if (contract->sizeIn == 0) return 73;
    // Cleared before the format is checked, so a refusal below leaves an empty destination, while
    // the refusals above leave it untouched.
    std::memset(destination, 0, static_cast<size_t>(length));
    const int format = 512 + contract->formatIn;
    int n;
    if (isNameFormat(format)) {
        // A name format carries its length in the format itself, so just one element is accepted;
        // for FMT_CHAR the element count is the length.
        if (contract->sizeIn != 1) return 73;
        n = GetFormatSize(format);
    } else if (format == FMT_CHAR) {
        n = contract->sizeIn;
    } else {
        return 2;
    }
    if (n > length) n = length;
    // strnlen keeps the read within n bytes when the input has no closing zero, and stops early at
    // one: "abc" in an 80-byte field copies 3 bytes.
    std::memcpy(destination, input, strnlen(input, static_cast<size_t>(n)));
    return 0;
}

// Refusals come back as negative codes, so they can't be mistaken for a length. With FMT_CHAR and
// a maximum of 64, a count of 80 gives 64, 20 gives 20 and 0 gives -23.
int getStringFormatLength(int format, int count, int maximum)
{
    const int f = formatCode(format);
    // A maximum of 0 or less turns off the count check for name formats, but makes FMT_CHAR fail
    // with -2 below.
    if (isNameFormat(f)) return maximum <= 0 || count == 1 ? GetFormatSize(f) : -23;
    if (f == FMT_CHAR && maximum > 0) return count <= 0 ? -23 : (count < maximum ? count : maximum);
    return -2;
}

// Builds a partial frame with just the output fields set. The frame is local and the contract
// const, so the contract's returnedSize is not updated here.
int T_numQuery(const ContractDescription* contract, char* output, int value)
{
    if (contract == nullptr || output == nullptr) return 20;
    StockCall call;
    call.sizeOut = contract->sizeOut;
    call.formatOut = 512 + contract->formatOut;
    call.output = output;
    return writeStockNumber(call, value);
}

int getInputInt32(const ContractDescription* contract, const char* input, int32_t* destination)
{
    if (contract == nullptr || input == nullptr || destination == nullptr) return 20;
    DTYPE in{};
    in.elementCount = contract->sizeIn;
    in.format = static_cast<int16_t>(512 + contract->formatIn);
    in.data = const_cast<char*>(input);
    if (pointsToBody(in.format)) return 2;   // request bytes hold no body pointer
    // Asks for one value only, whatever the input's element count.
    return GetValuesAsLong(&in, destination, 1);
}

// A handler is found by its id in the table, so a new one needs a line here or in one of the
// family installers called below.
void installStockServices()
{
    installStockHandler(StockHandlerId::stockpropsQuery, stockpropsQuery);
    installStockHandler(StockHandlerId::nstockpropsQuery, nstockpropsQuery);
    installStockHandler(StockHandlerId::propsQuery, propsQuery);
    installStockHandler(StockHandlerId::npropsQuery, npropsQuery);
    installStockHandler(StockHandlerId::structListQuery, structListQuery);
    installStockHandler(StockHandlerId::nstructListQuery, nstructListQuery);
    installStockHandler(StockHandlerId::taggedStructQuery, taggedStructQuery);
    installStockHandler(StockHandlerId::bitfieldStructQuery, bitfieldStructQuery);
    installStockHandler(StockHandlerId::deviceQuery, deviceQuery);
    installStockHandler(StockHandlerId::ndeviceQuery, ndeviceQuery);
    installStockHandler(StockHandlerId::metapropsQuery, metapropsQuery);
    installStockHandler(StockHandlerId::getLastAccessList, getLastAccessList);
    installStockHandler(StockHandlerId::propStatsQuery, propStatsQuery);
    installStockHandler(StockHandlerId::failoverStateQuery, failoverStateQuery);
    installStockHandler(StockHandlerId::deviceGroupsQuery, deviceGroupsQuery);
    installStockHandler(StockHandlerId::deviceGroupQuery, deviceGroupQuery);
    installStockHandler(StockHandlerId::lockAccess, lockAccess);
    installStockHandler(StockHandlerId::deviceDescQuery, deviceDescQuery);
    installStockHandler(StockHandlerId::deviceLocQuery, deviceLocQuery);
    installStockHandler(StockHandlerId::deviceMaskQuery, deviceMaskQuery);
    installStockHandler(StockHandlerId::deviceOnlineQuery, deviceOnlineQuery);
    installStockHandler(StockHandlerId::deviceZPosQuery, deviceZPosQuery);
    installStockHandler(StockHandlerId::deviceRegionQuery, deviceRegionQuery);
    installServerInfoHandlers();
    // The console of every server lists its state.
    server::installServerListings();
    installAccessListHandlers();
    installLogsAdminHandlers();
    installActivityHandlers();
    installMetaHandler(MetaHandlerId::egu, EGUQueryFunction);
    installMetaHandler(MetaHandlerId::nam, NAMQueryFunction);
    installMetaHandler(MetaHandlerId::desc, DESCQueryFunction);
    installMetaHandler(MetaHandlerId::url, URLQueryFunction);
    // Answers 0 for an unknown property, for one that is not a channel array, and for one with
    // device names of its own; the rest are gated by channel.
    hooks::channelGateMode.install([](const char* module, const char* property, const char* device) {
        const PropertyListStruct* p = server::GetPropertyListStruct(module, property, device);
        if (p == nullptr || (p->arrayType & kArrayChannel) == 0) return 0;
        return server::detail::ownDeviceNameCount(p) > 0 ? 0 : kGateChannels;
    });
    kosp::hooks::isStockProperty.install(IsStockProperty);
    // The hook passes a name alone, so this wrapper supplies the null and zero arguments for the
    // details it doesn't need.
    kosp::hooks::isMetaProperty.install([](const char* name) {
        return IsMetaProperty(name, nullptr, nullptr, 0);
    });
    makeStockPropXRefTable();
}

} // namespace kosp::stock
