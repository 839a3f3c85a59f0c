/*
 * Answers two server queries: the listing of a module's meta-properties and the recent rows of the
 * access ring. Each handler turns the contract into a StockCall, refuses unusable requests with a
 * numeric code, fills the output and closes with finishStockCall, which those refusals skip. The
 * ring and its newest index are only read here, while the meta-property records last for a single
 * call.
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
#include "kosp/server/model/aliases.h"
#include "kosp/server/model/property_description.h"
#include "kosp/server/model/redirection.h"
#include "kosp/server/model/registration.h"
#include "kosp/server/model/wildcards.h"
#include "kosp/services/stock/call_fields.h"

#include "kosp/services/stock/stock_detail.h"

// Meta-property listings and call statistics of the server.

namespace kosp::stock {

using kosp::server::DeviceListEntry;
using kosp::server::PropertyListStruct;

// While this is nonzero, metapropsQuery reports success with no data, before it looks up the
// module or checks the output size.
std::atomic<int> gIgnoreMetaPropertyQueries{0};

int metapropsQuery(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = stockCallOf(c, input, output);
    if (gIgnoreMetaPropertyQueries.load() != 0) {
        call.returnedSize = 0;
        finishStockCall(c, call);
        return 0;
    }
    ExportListEntry* m = moduleOf(c);
    if (m == nullptr) return 86;
    touchStkMetaData(c);
    if (call.sizeOut <= 0) return 73;
    char text[65] = "";
    if (call.sizeIn > 0) {
        const int code = readStockInputText(call, text);
        if (code != 0) return code;
    }
    char name[65];
    // The input text decides which kinds of entry are written and, through name, which property is
    // kept; an empty name keeps every row.
    const int kinds = metaEntryChoice(text, name);
    char alias[65] = "";
    char registered[65];
    if (resolvePropertyAlias(name, registered)) {
        // The name asked for must move to alias before the registered one overwrites it, because
        // the row filter below takes both.
        std::memcpy(alias, name, sizeof alias);
        std::memcpy(name, registered, sizeof name);
    }
    // The records live in storage of this call.
    const int capacity = 2 * (m->numProperties > 0 ? m->numProperties : 0);
    // Room for two records per property. A negative property count was turned into 0 above, since
    // the cast to size_t would make it huge.
    std::vector<PrpQueryRecord> rows(static_cast<size_t>(capacity));
    int count = lclPrpQueryFcn(m, call.device, rows.data(), capacity, isStringFormat(call.formatOut),
                               alias[0] != 0 ? 1 : 0);
    // A negative count ends like zero: success with an empty answer.
    if (count <= 0) {
        call.returnedSize = 0;
        finishStockCall(c, call);
        return 0;
    }
    if (name[0] != 0) count = keepPropertyRows(rows.data(), count, name, alias);
    const int code = writeMetaPropertyEntries(call, rows.data(), count, kinds, m->hasDevicePropertyLists != 0);
    finishStockCall(c, call);
    return code;
}

// Serves the ring in two forms. A name format gives up to five texts about the newest row;
// FMT_STRUCT with the tag WRACCTBL gives packed records of this module's rows, newest first.
// sizeOut counts elements in the first form and bytes in the second.
int getLastAccessList(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = openStockCall(c, input, output);
    if (output == nullptr) return 20;
    // An empty ring reads as one zeroed row; the ring itself is the
    // scheduler's to write.
    const int newest = server::wrAccTblPtr.load();
    static const server::WrAccRow kEmpty{};
    auto row = [&](int i) -> const server::WrAccRow& { return newest < 0 ? kEmpty : server::wrAccTbl[i]; };
    const int start = newest < 0 ? 0 : newest;
    const int format = formatCode(call.formatOut);
    // The names are at least as wide as the user's 16 characters.
    if (format == FMT_NAME16 || format == FMT_NAME32 || format == FMT_NAME48 || format == FMT_NAME64) {
        if (call.sizeOut < 1 || call.sizeOut > 5) return 23;
        const int width = GetFormatSize(format);
        const server::WrAccRow& r = row(start);
        // The 65th byte stays zero, so property and device remain terminated even when they fill
        // all 64 bytes copied below.
        char element[5][65] = {};
        detail::copy_fixed(element[0], 16, Text<16>(r.user).s);
        if (width > 16 && r.port != 0)
            std::snprintf(element[1], sizeof element[1], "%.16s:%d", Text<40>(r.address).s, r.port);
        else
            std::snprintf(element[1], sizeof element[1], "%.16s", Text<40>(r.address).s);
        std::memcpy(element[2], r.property, 64);
        std::memcpy(element[3], r.device, 64);
        char time[64];
        std::snprintf(element[4], sizeof element[4], "%s", GetDataTimeStringEx(0, time, r.stamp));
        // sizeOut picks the leading elements: 2 returns user and address, 5 adds property, device
        // and time.
        for (int i = 0; i < call.sizeOut; ++i)
            detail::copy_fixed(output + static_cast<size_t>(i) * static_cast<size_t>(width),
                               static_cast<size_t>(width), element[i]);
        finishStockCall(c, call);
        return 0;
    }
    if (format != FMT_STRUCT) return 2;
    if (std::strncmp(call.tagOut, "WRACCTBL", 16) != 0) return 62;
    // 16 user + 16 address + 64 property + 64 device + 8 stamp bytes, at offsets 0, 16, 32, 96 and
    // 160.
    constexpr int kRecord = 168;
    // Only whole records count: 1000 bytes hold 5, which take 840.
    const int most = std::min(server::kWrAccRows, call.sizeOut / kRecord);
    int copied = 0;
    // Adding kWrAccRows - 1 before the modulo steps back by one without going negative, so row 0
    // is followed by the last row.
    for (int k = 0, i = start; k < most; ++k, i = (i + server::kWrAccRows - 1) % server::kWrAccRows) {
        const server::WrAccRow& r = row(i);
        if (r.stamp == 0) break;
        if (std::strncmp(r.eqm, c->c.eqm, 6) != 0) continue;
        char* out = output + static_cast<size_t>(copied) * kRecord;
        std::memset(out, 0, kRecord);
        std::memcpy(out, r.user, 16);
        std::memcpy(out + 16, r.address, 16);
        std::memcpy(out + 32, r.property, 64);
        std::memcpy(out + 96, r.device, 64);
        std::memcpy(out + 160, &r.stamp, sizeof r.stamp);
        ++copied;
    }
    // Rows of other modules are skipped: the records copied are all the
    // answer holds, never what the output buffer held before.
    if (copied < most) call.returnedSize = copied * kRecord;
    finishStockCall(c, call);
    return 0;
}

} // namespace kosp::stock
