// What the server is: versions, texts, times, process, addresses, name
// servers, counters, settings, completion-code texts, aliases and the
// network globals it sends.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "kosp/client/address_cache.h"
#include "kosp/client/address_tables.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/client_transport.h"
#include "kosp/client/exec_link.h"
#include "kosp/client/link_table.h"
#include "kosp/client/link_watchdog.h"
#include "kosp/client/name_server.h"
#include "kosp/net/net_settings.h"
#include "kosp/net/send_path.h"
#include "kosp/net/server_transport.h"
#include "kosp/net/stock_table.h"
#include "kosp/runtime/cycle.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/errors.h"
#include "kosp/runtime/fixed_text.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/string_convert.h"
#include "kosp/runtime/threads.h"
#include "kosp/runtime/timestamps.h"
#include "kosp/server/config/identity.h"
#include "kosp/server/config/settings.h"
#include "kosp/server/kernel/globals.h"
#include "kosp/server/kernel/server_settings.h"
#include "kosp/server/model/aliases.h"
#include "kosp/server/model/registration.h"
#include "kosp/services/stock/call_fields.h"
#include "kosp/services/stock/stock_detail.h"

namespace kosp::stock {

namespace {

// 32 values of 4 bytes, the size of the settings array in getServerSettings. The two must change
// together, since the whole array is copied once sizeOut has been found equal to this.
constexpr int kSrvSetQySize = 128;

// A text converted into the requested output format and size.
int putText(StockCall& call, const char* text)
{
    // Fixed-width texts only (a USTRING or UNAME element takes the text
    // in its text field): the output buffer holds no text pointers.
    const int format = formatCode(call.formatOut);
    if (format != FMT_CHAR && !isNameFormat(format) && format != FMT_USTRING && format != FMT_UNAME) return 2;
    if (call.sizeOut <= 0) return 73;
    // Describes the output buffer to the converter: sizeOut elements of the requested format,
    // stored at call.output.
    DTYPE target{};
    target.elementCount = call.sizeOut;
    target.format = static_cast<int16_t>(call.formatOut);
    target.data = call.output;
    // The length is taken with strlen, so text must be a terminated string and not null.
    return PutValuesFromString(&target, text, FMT_CHAR, static_cast<int>(std::strlen(text)), 0);
}

// A text copied into a char output: at most sizeOut characters.
int putCharText(StockCall& call, const char* text)
{
    if (formatCode(call.formatOut) != FMT_CHAR) return 2;
    if (call.sizeOut <= 0) return 73;
    // Only the characters are copied, without a terminator, and the bytes after them stay as they
    // were: "abc" with a sizeOut of 10 writes 3 bytes. A longer text is cut at sizeOut.
    std::memcpy(call.output, text, strnlen(text, static_cast<size_t>(call.sizeOut)));
    return 0;
}

// Names of a name-format output, one per element, each cut to the width;
// the returned size becomes the count when fewer than asked.
template <typename NameAt>
int writeNames(StockCall& call, int count, NameAt nameAt)
{
    // Unlike the name lists of the property queries, this accepts NAME8 as well. nameAt is called
    // once per element written, with indexes from 0, and must return a string each time.
    if (call.sizeOut <= 0) return 73;
    const int format = formatCode(call.formatOut);
    if (!isNameFormat(format)) return 2;
    const int width = GetFormatSize(format);
    const int n = std::min(count, call.sizeOut);
    // at(i, width) is the byte offset of element i, so names lie at fixed distances however short
    // they are.
    for (int i = 0; i < n; ++i) detail::copy_fixed(call.output + at(i, width), static_cast<size_t>(width), nameAt(i));
    if (n < call.sizeOut) call.returnedSize = n;
    return 0;
}

// The start or baseline time of the contract's module. Without a module, or when its time is not
// set (0 or less), the startup time of the whole server stands in, so callers need no check of
// their own.
time_t moduleTime(ContractListEntry* c, bool baseline)
{
    const ExportListEntry* m = moduleOf(c);
    if (m != nullptr) {
        const int64_t t = baseline ? m->baselineTime : m->startTime;
        if (t > 0) return static_cast<time_t>(t);
    }
    return gSystemStartupTime.load();
}

} // namespace

// The time as a number (INT32) or a text of the output's length: the local
// ctime text without its line end, or for 16 to 24 characters its month,
// day and time of day.
int getServerTimeStr(StockCall& call, time_t time)
{
    if (call.sizeOut <= 0) return 73;
    const int format = formatCode(call.formatOut);
    // INT32 is answered before the length rules below, which concern text only. Here sizeOut may
    // be greater than 1, but just the first element is written.
    if (format == FMT_INT32) {
        const int32_t seconds = static_cast<int32_t>(time);
        std::memcpy(call.output, &seconds, sizeof seconds);
        return 0;
    }
    // The room for the text in characters. NAME48 and NAME64 are treated as 32, which is enough
    // for the long form; NAME8 is refused as a format, a short char output by the length check.
    int length;
    if (format == FMT_CHAR) length = call.sizeOut;
    else if (format == FMT_NAME16) length = 16;
    else if (format == FMT_NAME32 || format == FMT_NAME48 || format == FMT_NAME64) length = 32;
    else return 2;
    if (length < 16) return 23;
    char text[32] = {};
    // ctime_r fills in a text such as "Wed Jun 30 21:49:08 1993" with a line end at index 24,
    // which the next step replaces by a terminator. The buffer must hold at least 26 characters.
    if (ctime_r(&time, text) == nullptr) text[0] = 0;
    text[24] = 0;
    // The short form skips the weekday and its blank (4 characters) and takes 15: "Jun 30
    // 21:49:08", with a terminator at index 15. A length of exactly 24 also gets the short form,
    // as the long one would leave no room for a terminator.
    if (length <= 24) {
        std::memcpy(call.output, text + 4, 15);
        call.output[15] = 0;
    } else {
        // The 24 characters go out without a terminator; the bytes after them are left as they
        // were.
        std::memcpy(call.output, text, 24);
    }
    return 0;
}

// The pattern of the handlers here: openStockCall builds the frame from the contract, a writer
// fills the output and gives a code, and finishWith receives both the frame, with any changed
// returnedSize, and that code. A refusal found earlier may return its code directly, without
// finishWith.
int getKOSPVersion(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = openStockCall(c, input, output);
    return finishWith(c, call, putText(call, GetSystemVersionString()));
}

// The text is a constant and is not asked of the system at run time.
int getServerOS(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = openStockCall(c, input, output);
    return finishWith(c, call, putText(call, "MACOS"));
}

int getAppVersion(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = openStockCall(c, input, output);
    return finishWith(c, call, putText(call, server::GetAppVersion()));
}

int getServerDescription(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = openStockCall(c, input, output);
    // The Text<64> is a temporary that lives to the end of the whole expression, so its characters
    // are still valid while putCharText copies them. Keeping the pointer for a later statement
    // would leave it dangling.
    return finishWith(c, call, putCharText(call, Text<64>(server::GetFecInfo()->description).s));
}

int getServerLocation(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = openStockCall(c, input, output);
    return finishWith(c, call, putCharText(call, Text<48>(server::GetFecInfo()->location).s));
}

// Prefers the subsystem of the contract's module and falls back to that of the server when the
// contract has no module.
int getServerSubsystem(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = openStockCall(c, input, output);
    const ExportListEntry* m = moduleOf(c);
    char text[17];
    // The text is copied within this statement because the Text<16> temporary ends with it. At
    // most 16 characters and the terminator fill the 17 of the buffer.
    std::snprintf(text, sizeof text, "%.16s", m != nullptr ? Text<16>(m->subsystem).s : server::gDeviceSubSystem);
    return finishWith(c, call, putCharText(call, text));
}

int getSrvCmdLine(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = openStockCall(c, input, output);
    const char* line = server::SystemGetStartupCommand();
    // A missing and an empty command line are answered alike, so the reader gets a visible text in
    // both cases.
    return finishWith(c, call, putCharText(call, line != nullptr && line[0] != 0 ? line : "(unknown)"));
}

int getSrvCwd(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = openStockCall(c, input, output);
    const char* directory = server::SystemGetStartupDirectory();
    return finishWith(c, call, putCharText(call, directory != nullptr && directory[0] != 0 ? directory : "(unknown)"));
}

int getSrvManifestPath(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = openStockCall(c, input, output);
    // The path answered is that of the address cache file.
    return finishWith(c, call, putCharText(call, getAddrCacheFilePath()));
}

int getServerStats(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = openStockCall(c, input, output);
    const int format = formatCode(call.formatOut);
    if (format != FMT_INT32 && format != FMT_UINT32) return 2;
    // The answer carries no labels, so a reader knows a counter by its position alone. Inserting
    // or reordering entries changes the meaning of the later ones; a new counter belongs at the
    // end.
    const int32_t counters[] = {server::AveBusyTime.load(),
                                server::gCycleCounts.load(),
                                server::gMaxCycleCounts.load(),
                                server::gSingleLinkCount.load(),
                                server::gClientMisses.load(),
                                server::gClientReconnects.load(),
                                server::gClientRetries.load(),
                                server::gContractMisses.load(),
                                server::gContractDelays.load(),
                                server::gBurstLimitReachedCount.load(),
                                static_cast<int32_t>(gDataTimeStampOffset.load() * 1000)};
    // A shorter request gets the first counters: a sizeOut of 3 gives three. A request for 20 gets
    // the 11 there are, and the elements after them are not written.
    const int n = std::min<int>(call.sizeOut, std::size(counters));
    // Skips the copy for a size of zero or less, which would otherwise turn into a huge byte
    // count.
    if (n > 0) std::memcpy(output, counters, at(n, 4));
    return finishWith(c, call, 0);
}

int getServerSckErrors(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = openStockCall(c, input, output);
    const int format = formatCode(call.formatOut);
    if (format != FMT_INT32 && format != FMT_UINT32) return 2;
    // As in getServerStats, position identifies the counter and a short request gets the first
    // ones. The counters are unsigned, but INT32 output is accepted too and receives the same
    // bits.
    const uint32_t counters[] = {sendtoErrcnt.load(), selectErrcnt.load(), selectFailcnt.load()};
    const int n = std::min<int>(call.sizeOut, std::size(counters));
    if (n > 0) std::memcpy(output, counters, at(n, 4));
    return finishWith(c, call, 0);
}

int getServerSettings(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = openStockCall(c, input, output);
    if (formatCode(call.formatOut) != FMT_STRUCT) return 2;
    // A wrong tag gives 62 and a wrong size 23, so a caller can tell an unknown structure from one
    // of another length.
    if (std::strncmp(call.tagOut, "SrvSetQy", 16) != 0) return 62;
    if (call.sizeOut != kSrvSetQySize) return 23;
    // The layout of the "SrvSetQy" structure: the order is fixed, and the switches written with
    // "!= 0" are brought to 0 or 1. There are 31 settings, and the closing 0 fills the structure
    // up to its 32 values.
    const int32_t settings[32] = {
        server::srvWorkAreaSize,
        gSystemCycleDeadband.load(),
        MinPollingRate.load(),
        server::ContractListCapacity,
        server::gSubRenewalLength.load(),
        server::ClientListCapacity,
        GetSystemRequireAcknowledgments() != 0 ? 1 : 0,
        GetBurstLimit(),
        GetCycleDelay(),
        gPacketMtu.load(),
        gMaxTcpMsgSize.load(),
        tcpConTblSize.load(),
        max_srvsndbuf.load(),
        max_srvrcvbuf.load(),
        GetSystemSchedulePropertyLazy() != 0 ? 1 : 0,
        gAllowBkgTaskReentrancy.load() != 0 ? 1 : 0,
        gRunServerCycleInSeparateThread.load() != 0 ? 1 : 0,
        gRunTransportInSeparateThread.load() != 0 ? 1 : 0,
        clnWorkAreaSize.load(),
        gConTblCapacity.load(),
        gClientBurstLimit.load(),
        max_clnsndbuf.load(),
        max_clnrcvbuf.load(),
        gClnRecvQueueDepth.load(),
        gUseLoopback.load(),
        gAutoLinkWatchdogs.load(),
        allowCommonLinks.load(),
        gAlwaysRetry.load() != 0 ? 1 : 0,
        server::gSchedulerInterval.load(),
        server::gRetardSingleContractRemoval.load() != 0 ? 1 : 0,
        server::GetAllowedRemoteManagement() != 0 ? 1 : 0,
        0};
    // The copy has a fixed length and relies on the test above that sizeOut is exactly 128.
    std::memcpy(output, settings, sizeof settings);
    return finishWith(c, call, 0);
}

int getServerStarttime(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = openStockCall(c, input, output);
    // false picks the start time of the module; getServerBaseline passes true for its baseline
    // time.
    return finishWith(c, call, getServerTimeStr(call, moduleTime(c, false)));
}

int getServerBaseline(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = openStockCall(c, input, output);
    return finishWith(c, call, getServerTimeStr(call, moduleTime(c, true)));
}

int getAppDate(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = openStockCall(c, input, output);
    // The date belongs to the application as a whole, so there is no lookup by module as for the
    // start and baseline times.
    return finishWith(c, call, getServerTimeStr(call, static_cast<time_t>(server::GetAppDate())));
}

int getSrvPid(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = openStockCall(c, input, output);
    // writeStockNumber wants exactly one element and clamps to the output format: a process number
    // of 50000 reads as 32767 in an INT16 output, so a 32-bit format is the better choice.
    return finishWith(c, call, writeStockNumber(call, static_cast<int>(getpid())));
}

// Answers the address parameters of one module. Normally that is the contract's own module; for an
// equipment name beginning with "_SRV__" the input names it instead, by context, module name and
// export name.
int getSrvAddressParams(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = openStockCall(c, input, output);
    ExportListEntry* m = moduleOf(c);
    if (std::strncmp(c->c.eqm, "_SRV__", 6) == 0) {
        if (call.sizeIn != 3) return 73;
        const int format = formatCode(call.formatIn);
        if (format != FMT_NAME16 && format != FMT_NAME32 && format != FMT_NAME64) return 2;
        if (input == nullptr) return 20;
        const int width = GetFormatSize(format);
        // One character more than the widest name, and zeroed, so that a name filling all 64
        // characters still ends in a terminator.
        char names[3][65] = {};
        for (int i = 0; i < 3; ++i) std::memcpy(names[i], input + at(i, width), static_cast<size_t>(width));
        const char* context = names[0];
        const char* module = names[1];
        const char* exportName = names[2];
        // The context alone does not identify a module, so at least one of the other two names is
        // needed. A name left empty is not compared.
        if (module[0] == 0 && exportName[0] == 0) return 103;
        if (context[0] != 0 && strncasecmp(context, server::gDeviceContext, 32) != 0) return 103;
        // The list runs newest first: the last match is the first registered.
        ExportListEntry* found = nullptr;
        for (ExportListEntry* e = server::ExportList.load(std::memory_order_acquire); e != nullptr; e = e->next) {
            // Module names are compared over 6 characters with regard to case, export names over
            // 32 without. Both must match when both are given.
            if (module[0] != 0 && std::strncmp(e->localName, module, 6) != 0) continue;
            if (exportName[0] != 0 && strncasecmp(e->exportName, exportName, 32) != 0) continue;
            // The walk goes on after a match, because a later match has to replace an earlier one.
            found = e;
        }
        if (found == nullptr) return 103;
        // Replaces the contract's own module, so the check and the answer below serve both ways of
        // choosing.
        m = found;
    }
    if (m == nullptr) return 86;
    DTYPE target{};
    target.elementCount = call.sizeOut;
    target.format = static_cast<int16_t>(call.formatOut);
    target.data = output;
    return finishWith(c, call, server::getSrvAddress(&target, Text<8>(m->localName).s, nullptr));
}

int getEnsList(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = openStockCall(c, input, output);
    // A row that is not there gives an empty name instead of being skipped, so element i still
    // belongs to name server i.
    const int n = numNameServers.load();
    return finishWith(c, call, writeNames(call, n, [](int i) -> const char* {
                      const FecTblEntry* row = nameServerRow(i);
                      return row != nullptr ? row->strAdr : "";
                  }));
}

// Two answers in one: a nonzero code in the input gets its text, while no input or a code of 0
// gets the list of registered errors. The accepted output formats differ between the two.
int getErrorDescription(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = openStockCall(c, input, output);
    int32_t code = 0;
    if (call.sizeIn != 0) {
        // An input is meant only as the code to look up, so it is refused together with write
        // access.
        if ((call.access & ACC_WRITE) != 0) return 73;
        const int format = formatCode(call.formatIn);
        if (format != FMT_INT16 && format != FMT_UINT16 && format != FMT_INT32 && format != FMT_UINT32) return 2;
        const int rc = getInputInt32(&c->c, input, &code);
        if (rc != 0) return rc;
    }
    if (call.sizeOut <= 0) return 73;
    const int format = formatCode(call.formatOut);
    if (code != 0) {
        int length;
        // A name output takes a single text and offers 32 characters of it, for NAME64 as well; a
        // char output offers all of its sizeOut.
        if (format == FMT_NAME32 || format == FMT_NAME64) {
            if (call.sizeOut != 1) return 23;
            length = 32;
        } else if (format == FMT_CHAR) {
            length = call.sizeOut;
        } else {
            return 2;
        }
        GetErrorText(code, output, length);
        return finishWith(c, call, 0);
    }
    if (format != FMT_NAME32I) return 2;
    int total = 0;
    for (const RegisteredError* e = registeredErrorList(); e != nullptr; e = e->next) ++total;
    const int n = std::min(call.sizeOut, total);
    // 32 characters of text and a 4-byte code, one NAME32I element.
    constexpr int kRow = 36;
    // The last n entries of the list, the first of them in the last element.
    int position = 0;
    for (const RegisteredError* e = registeredErrorList(); e != nullptr; e = e->next, ++position) {
        // k counts within the entries that are answered and is negative for those skipped. With 5
        // errors and a sizeOut of 3, n is 3: position 2 gives k = 0 and goes to element 2,
        // position 4 gives k = 2 and goes to element 0.
        const int k = position - (total - n);
        if (k < 0) continue;
        char* row = output + at(n - 1 - k, kRow);
        detail::copy_fixed(row, 32, Text<32>(e->shortText).s);
        std::memcpy(row + 32, &e->code, 4);
    }
    call.returnedSize = n;
    return finishWith(c, call, 0);
}

int getServerAliasList(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = openStockCall(c, input, output);
    if (call.sizeOut <= 0) return 73;
    const int format = formatCode(call.formatOut);
    if (!isNameFormat(format)) return 2;
    const int width = GetFormatSize(format);
    // Whole entries only: an odd last element stays empty.
    const int entries = std::min(server::nAliasTableEntries.load(), call.sizeOut / 2);
    for (int i = 0; i < entries; ++i) {
        const server::AliasEntry& row = server::gAliasTable[i];
        // Each alias entry takes two neighbouring elements, the name at the even index and its
        // alias right after it.
        detail::copy_fixed(output + at(2 * i, width), static_cast<size_t>(width), Text<64>(row.name).s);
        detail::copy_fixed(output + at(2 * i + 1, width), static_cast<size_t>(width), Text<64>(row.alias).s);
    }
    // Counted in elements, two per entry. With a sizeOut of 5 and ten entries in the table, two
    // are written and the returned size is 4.
    if (2 * entries < call.sizeOut) call.returnedSize = 2 * entries;
    return finishWith(c, call, 0);
}

// Takes two names in one input, the existing name first and its alias second. The checks run
// before the table is touched, so a refused call changes nothing.
int addAlias(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = openStockCall(c, input, output);
    if ((call.access & ACC_WRITE) == 0) return 73;
    // Write access is not enough: the contract must also carry the kAccSingleDelivery bit, or the
    // call ends with 99.
    if ((c->c.access & server::kAccSingleDelivery) == 0) return 99;
    if (call.sizeIn != 2) return 23;
    const int format = formatCode(call.formatIn);
    if (!isNameFormat(format) || format == FMT_NAME8) return 2;
    if (input == nullptr) return 20;
    const int width = GetFormatSize(format);
    // Zeroed and one character longer than the widest format, so both names are terminated even
    // when the input fills its full width.
    char name[65] = {}, alias[65] = {};
    std::memcpy(name, input, static_cast<size_t>(width));
    std::memcpy(alias, input + width, static_cast<size_t>(width));
    int code = server::addAliasToTable(name, alias);
    if (code != 0) return code;
    const ExportListEntry* m = moduleOf(c);
    code = server::dumpAliasTable(m != nullptr ? Text<8>(m->localName).s : nullptr);
    // A failed dump is logged and not returned, because the alias has already been added to the
    // table in memory by then.
    if (code != 0) feclogEx(kLogError, "cannot update alias file: %s", cc2str(code));
    // This handler writes no output, so the answer is empty whatever size was asked for.
    call.returnedSize = 0;
    return finishWith(c, call, 0);
}

int globalsRecordsQuery(ContractListEntry* c, const char* input, char* output)
{
    StockCall call = openStockCall(c, input, output);
    const int format = formatCode(call.formatOut);
    int row;
    // row is the byte size of one element: the name width, or 16 + 4 + 4 = 24 and 64 + 8 + 8 = 80
    // for the formats that carry numbers. NAME8 and NAME48 are refused.
    if (isNameFormat(format) && format != FMT_NAME8 && format != FMT_NAME48) row = GetFormatSize(format);
    else if (format == FMT_NAME16INTINT) row = 24;
    else if (format == FMT_NAME64DBLDBL) row = 80;
    else return 2;
    // The table is read under the kernel mutex. The format checks come before it and the loop has
    // no return, so the release below is reached on each path; a new exit in between would have to
    // release it as well.
    if (WaitForMutex(hSystemKernelMutex, -1) != 0) return 22;
    int n = 0;
    for (int i = 0; i < server::ngcasts.load() && n < call.sizeOut; ++i) {
        const server::GCastTblEntry* g = server::gcastTbl != nullptr ? server::gcastTbl[i] : nullptr;
        // An empty slot takes up no output element, as n moves on only for rows that are written.
        // The answer is therefore without gaps even when the table has some.
        if (g == nullptr) continue;
        char* out = output + at(n++, row);
        const Text<64> keyword(g->keyword);
        if (format == FMT_NAME16INTINT) {
            detail::copy_fixed(out, 16, keyword.s);
            // Capacity first, then count. The NAME64DBLDBL form keeps the same order but carries
            // both as doubles.
            const int32_t numbers[2] = {g->capacity, g->count};
            std::memcpy(out + 16, numbers, sizeof numbers);
        } else if (format == FMT_NAME64DBLDBL) {
            detail::copy_fixed(out, 64, keyword.s);
            const double numbers[2] = {static_cast<double>(g->capacity), static_cast<double>(g->count)};
            std::memcpy(out + 64, numbers, sizeof numbers);
        } else {
            detail::copy_fixed(out, static_cast<size_t>(row), keyword.s);
        }
    }
    ReleaseSystemMutex(hSystemKernelMutex);
    call.returnedSize = n;
    return finishWith(c, call, 0);
}

// Ties each handler id to its function. A new handler needs its line here besides its id, and must
// have the same signature of contract, input and output.
void installServerInfoHandlers()
{
    using H = StockHandlerId;
    installStockHandler(H::getKOSPVersion, getKOSPVersion);
    installStockHandler(H::getServerOS, getServerOS);
    installStockHandler(H::getServerDescription, getServerDescription);
    installStockHandler(H::getServerLocation, getServerLocation);
    installStockHandler(H::getServerSubsystem, getServerSubsystem);
    installStockHandler(H::getServerStats, getServerStats);
    installStockHandler(H::getServerSckErrors, getServerSckErrors);
    installStockHandler(H::getServerSettings, getServerSettings);
    installStockHandler(H::getServerStarttime, getServerStarttime);
    installStockHandler(H::getServerBaseline, getServerBaseline);
    installStockHandler(H::getAppDate, getAppDate);
    installStockHandler(H::getAppVersion, getAppVersion);
    installStockHandler(H::getSrvAddressParams, getSrvAddressParams);
    installStockHandler(H::getSrvPid, getSrvPid);
    installStockHandler(H::getSrvCmdLine, getSrvCmdLine);
    installStockHandler(H::getSrvCwd, getSrvCwd);
    installStockHandler(H::getSrvManifestPath, getSrvManifestPath);
    installStockHandler(H::getEnsList, getEnsList);
    installStockHandler(H::getErrorDescription, getErrorDescription);
    installStockHandler(H::getServerAliasList, getServerAliasList);
    installStockHandler(H::addAlias, addAlias);
    installStockHandler(H::globalsRecordsQuery, globalsRecordsQuery);
}

} // namespace kosp::stock
