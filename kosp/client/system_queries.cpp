/*
 * Answers questions about contexts, servers, devices, groups and properties, mostly by sending one
 * or more short calls and laying the reply out in the caller's arrays. The usual path is argument
 * checks, describe() for the buffers, query() for the call, answered() for the code and
 * delivered() for the number of entries. A count argument is generally the room on entry and the
 * number of entries on success. Where a server refuses a wide name format or a record layout,
 * several calls ask again in a narrower one and convert the reply to the shape the caller expects.
 * Some answers need no such call: devices of a local module, rows of the stock table and the lines
 * of eqpdbase.csv. State kept between calls is the work area, whose first allocation fixes its
 * size; the name server's WHOAMI call runs under hEnsMutex.
 */
#include "kosp/client/system_queries.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kosp/client/address_tables.h"
#include "kosp/client/exec_link.h"
#include "kosp/client/name_server.h"
#include "kosp/net/csv.h"
#include "kosp/net/meta_properties.h"
#include "kosp/net/query_records.h"
#include "kosp/net/stock_table.h"
#include "kosp/runtime/completion_codes.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/fixed_text.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/paths.h"
#include "kosp/runtime/string_convert.h"
#include "kosp/runtime/strings.h"

namespace {

// Takes at most most characters and ends them with a zero, so out needs most + 1 bytes.
void copyCut(char* out, const char* begin, size_t length, size_t most)
{
    const size_t n = length < most ? length : most;
    std::memcpy(out, begin, n);
    out[n] = 0;
}

} // namespace

// Splits "device[property]" at the bracket or, without one, "path/property" at the last slash:
// "/CTX/SRV/DEV/PROP" gives "/CTX/SRV/DEV" and "PROP". device needs 193 bytes and property 65, the
// longest cuts below plus the zero. A name with neither mark gives 5 and leaves both outputs as
// they were.
int parseFullDeviceName(const char* fullName, char* device, char* property, int historySuffix)
{
    if (fullName == nullptr || device == nullptr || property == nullptr) return kosp::cc::parameter_error;
    // All parsing reads this copy, so device or property may be the same buffer as fullName.
    // Anything beyond 256 characters is dropped before the split.
    char name[257];
    std::snprintf(name, sizeof name, "%s", fullName);
    if (char* open = std::strchr(name, '[')) {
        copyCut(device, name, static_cast<size_t>(open - name), 132);
        const char* begin = open + 1;
        const char* close = std::strchr(begin, ']');
        // Without a closing bracket the rest of the name is the property.
        copyCut(property, begin, close != nullptr ? static_cast<size_t>(close - begin) : std::strlen(begin), 64);
    } else if (char* slash = std::strrchr(name, '/')) {
        copyCut(property, slash + 1, std::strlen(slash + 1), 64);
        copyCut(device, name, static_cast<size_t>(slash - name), 192);
    } else {
        return 5;
    }
    // The suffix is left out when the device or property already names a history, compared with
    // case. The limit of 60 keeps the result within the property buffer: 59 characters and ".HST"
    // make 63.
    if (historySuffix && std::strstr(device, "HISTORY") == nullptr && std::strstr(property, ".HIST") == nullptr &&
        std::strstr(property, ".HST") == nullptr && std::strlen(property) < 60)
        std::strcat(property, ".HST");
    return 0;
}

using kosp::stock::PrpQueryRecord;
using kosp::stock::PropertyQueryExRecord;
using kosp::stock::PropertyQueryRecord;
using kosp::stock::XPropertyQueryRecord;

// One buffer shared by its users: what one call leaves here is overwritten by the next call that
// fills it.
char* tmpWorkArea = nullptr;
int tmpWorkAreaBytes = 0;

// Allocates on first use and afterwards returns the same area whatever bytes says, so a caller
// must limit itself by tmpWorkAreaBytes and not by what it asked for. After a failed allocation
// the next call tries again.
char* reserveTmpWorkArea(int bytes)
{
    if (tmpWorkArea == nullptr && bytes > 0) {
        tmpWorkArea = static_cast<char*>(calloc(1, static_cast<size_t>(bytes)));
        tmpWorkAreaBytes = tmpWorkArea != nullptr ? bytes : 0;
    }
    return tmpWorkArea;
}

// Resets pointer and size together, so that a later reserveTmpWorkArea allocates afresh. Pointers
// taken from the area before this call are invalid.
void freeTmpWorkArea()
{
    free(tmpWorkArea);
    tmpWorkArea = nullptr;
    tmpWorkAreaBytes = 0;
}

namespace {

constexpr int kQueryTimeoutMs = 500;
constexpr int kDelivered = 0x4000;     // the output's count comes back as delivered

// A code with the 0x4000 bit counts as an answer even when its other bits are set. The buffers and
// the delivered count are used only after this test.
bool answered(int code) { return code == 0 || (code & kDelivered) != 0; }

// Describes a buffer without taking it over: data must live until the call that uses the
// descriptor has returned. count is in units of the format, which for an untagged FMT_STRUCT
// request here means bytes.
DTYPE describe(void* data, int count, int format, const char* tag = nullptr)
{
    DTYPE d{};
    d.data = data;
    d.elementCount = count;
    d.format = static_cast<int16_t>(format);
    // The descriptor starts zeroed, so a short tag is padded with zeros; one that fills the field
    // has no terminating zero.
    if (tag != nullptr) std::strncpy(d.tag, tag, sizeof d.tag);
    return d;
}

// Gives the calls that go through it the same time limit. GetMyServerAddress calls tExecLink with
// its own limit instead.
int query(const char* name, const char* property, DTYPE* out, DTYPE* in, int access)
{
    return ExecLinkEx(name, property, out, in, access, kQueryTimeoutMs);
}

// The count a server reports delivered, never beyond what was asked.
int delivered(const DTYPE& out, int asked)
{
    // With 10 asked, a reported 12 becomes 10 and a negative count becomes 0, so loops over the
    // result stay inside the buffer. asked must not be negative.
    return std::clamp(out.elementCount, 0, asked);
}

// Copies a fixed-width text into a buffer of size bytes, terminated there.
void copyText(char* out, size_t size, const char* field, size_t width)
{
    if (out == nullptr || size == 0) return;
    // Stops at the first zero, at the field's width or one short of the output's size, whichever
    // comes first; the last byte is kept for the terminator.
    size_t n = 0;
    while (n < width && n + 1 < size && field[n] != 0) ++n;
    std::memcpy(out, field, n);
    out[n] = 0;
}

// Widens count names of width from into slots of width to, in place, last
// entry first; each slot zero-filled behind its name.
void widen(char* names, int count, int from, int to)
{
    // names must have room for count slots of the new width, not just for what was delivered.
    if (names == nullptr || count <= 0 || to <= from) return;
    // Going from 16 to 64 bytes with three names, entry 2 moves from 32 to 128, then entry 1 from
    // 16 to 64. Front to back, the zero fill of slot 0 (bytes 16 to 63) would wipe entries 1 and 2
    // before they moved.
    for (int i = count - 1; i >= 0; --i) {
        char* dst = names + static_cast<size_t>(i) * static_cast<size_t>(to);
        const char* src = names + static_cast<size_t>(i) * static_cast<size_t>(from);
        // For entry 0 source and destination are the same bytes, which memmove allows and memcpy
        // does not.
        std::memmove(dst, src, static_cast<size_t>(from));
        std::memset(dst + from, 0, static_cast<size_t>(to - from));
    }
}

// The 0 for other formats doubles as the test in GetTagList that a format is a name format at all.
int nameWidth(int format)
{
    switch (format) {
    case kosp::FMT_NAME16: return 16;
    case kosp::FMT_NAME32: return 32;
    case kosp::FMT_NAME64: return 64;
    default: return 0;
    }
}

// Splits a server argument "/context/server[/device]" for GetServerAddr; 67
// without the second '/'.
int splitServer(const char* server, char* context, char* name)
{
    // Both outputs need 33 bytes. "/CTX/SRV/DEV" gives "CTX" and "SRV"; "SRV/DEV", without the
    // leading slash, gives an empty context and "SRV". The device part is dropped.
    context[0] = 0;
    name[0] = 0;
    const char* s = server;
    if (*s == '/') {
        const char* slash = std::strchr(s + 1, '/');
        if (slash == nullptr) return 67;
        copyText(context, 33, s + 1, static_cast<size_t>(slash - s - 1));
        s = slash + 1;
    }
    const char* end = std::strchr(s, '/');
    copyText(name, 33, s, end != nullptr ? static_cast<size_t>(end - s) : std::strlen(s));
    return 0;
}

// The ENSEQM address of a name-server list, and the text input a context
// with '/' carries.
void tagListAddress(const char* context, char* address, size_t size, const char** inputText)
{
    *inputText = nullptr;
    if (context == nullptr || context[0] == 0) {
        std::snprintf(address, size, "ENSEQM");
        return;
    }
    // "CTX" gives "ENSEQM/CTX" and no input; "CTX/abc" gives the same address with "abc" as input;
    // "/abc" gives plain "ENSEQM" with "abc". The input points into context, which must therefore
    // outlive the query.
    const char* slash = std::strchr(context, '/');
    if (slash == nullptr) {
        std::snprintf(address, size, "ENSEQM/%.32s", context);
        return;
    }
    *inputText = slash + 1;
    const int before = static_cast<int>(slash - context);
    if (before == 0) std::snprintf(address, size, "ENSEQM");
    else std::snprintf(address, size, "ENSEQM/%.*s", std::min(before, 32), context);
}

// Fetches a list and guarantees slots of format's width even when the server only knew the
// narrower one. names needs *count slots of the full width, because the widening happens in place.
int nameList(const char* context, const char* list, int format, char* names, int* count)
{
    // GetTagList overwrites its format argument with the one that worked; the copy keeps the
    // wanted one for the comparison.
    int f = format;
    const int code = GetTagList(context, list, &f, names, count);
    if (code == 0 && f != format && names != nullptr) widen(names, *count, nameWidth(f), nameWidth(format));
    return code;
}

} // namespace

// Asks twice: first the property "N" + list for the number of entries, then the list itself for
// that many. format is in and out and returns the format the names really have. On an error *count
// is left as it was.
int GetTagList(const char* context, const char* list, int* format, char* names, int* count)
{
    if (format == nullptr || list == nullptr) return 20;
    if (count == nullptr || *count <= 0) return 25;
    if (nameWidth(*format) == 0) return 2;
    // One step down: NAME64 falls back to NAME32 and NAME32 to NAME16. NAME16 yields itself, which
    // the test before the second attempt reads as nothing narrower to try.
    const int fallback = *format == kosp::FMT_NAME64 ? kosp::FMT_NAME32 : kosp::FMT_NAME16;
    char address[48];
    const char* inputText = nullptr;
    tagListAddress(context, address, sizeof address, &inputText);
    // Declared outside the branch because input points to it through all the queries below.
    DTYPE in{};
    DTYPE* input = nullptr;
    if (inputText != nullptr) {
        in = describe(const_cast<char*>(inputText), static_cast<int>(std::strlen(inputText)), kosp::FMT_CHAR);
        input = &in;
    }
    char numberName[72];
    std::snprintf(numberName, sizeof numberName, "N%.64s", list);
    int16_t available = 0;
    DTYPE n = describe(&available, 1, kosp::FMT_INT16);
    int code = query(address, numberName, &n, input, 0x181);
    if (!answered(code)) return code;
    // The number returned is capped by the caller's room: 40 available with *count 25 gives 25, so
    // a result equal to the room may mean there are more.
    const int number = std::clamp<int>(available, 0, *count);
    // With null names only the number is fetched, still capped by *count, which must be positive
    // in that case too.
    if (names != nullptr && number > 0) {
        DTYPE out = describe(names, number, *format);
        code = query(address, list, &out, input, 0x181);
        // Code 2 is taken as a refusal of the name format. Any other failure is returned without a
        // second attempt.
        if (code == 2 && fallback != *format) {
            out = describe(names, number, fallback);
            code = query(address, list, &out, input, 0x181);
            if (answered(code)) *format = fallback;
        }
        if (!answered(code)) return code;
    }
    *count = number;
    return 0;
}

// Same list as GetSystemContexts, but in slots of 16 bytes instead of 32; the caller's buffer must
// match the function it calls.
int GetDeviceContexts(char* names, int* count) { return nameList(nullptr, "CONTEXTS", kosp::FMT_NAME16, names, count); }
int GetSystemContexts(char* names, int* count) { return nameList(nullptr, "CONTEXTS", kosp::FMT_NAME32, names, count); }
int GetDeviceServers(char* names, int* count) { return nameList(nullptr, "SERVERS", kosp::FMT_NAME16, names, count); }
int GetDeviceServersEx(const char* context, char* names, int* count)
{
    return nameList(context, "SERVERS", kosp::FMT_NAME16, names, count);
}
// Differs from GetDeviceServersEx in the slot width alone: 32 bytes here, 16 there.
int GetSystemServers(const char* context, char* names, int* count)
{
    return nameList(context, "SERVERS", kosp::FMT_NAME32, names, count);
}
int GetServers(char* names, int* count) { return nameList(nullptr, "FECS", kosp::FMT_NAME16, names, count); }
int GetServersEx(const char* context, char* names, int* count)
{
    return nameList(context, "FECS", kosp::FMT_NAME16, names, count);
}
// The slots are 16 bytes wide here, as in GetServersEx, unlike the 32 of GetSystemServers and
// GetSystemContexts.
int GetSystemFecs(const char* context, char* names, int* count)
{
    return nameList(context, "FECS", kosp::FMT_NAME16, names, count);
}

// Sends WHOAMI to the name server and hands out four of the five names it returns. Each output may
// be null. hEnsMutex is held from here to every later return; 85 means it was not obtained and
// nothing was asked.
int GetMyServerAddress(const char* context, char* name, char* text, char* shortText, int* number)
{
    if (WaitForMutex(hEnsMutex, gSystemTick) != 0) return 85;
    char entries[5][32] = {};
    char ctx[32] = {};
    const bool withContext = context != nullptr && context[0] != 0;
    if (withContext) kosp::detail::copy_fixed(ctx, sizeof ctx, context);
    DTYPE out = describe(entries, 5, kosp::FMT_NAME32);
    DTYPE in = describe(ctx, 1, kosp::FMT_NAME32);
    int code = -1;
    // Up to five attempts, ending early on success or on code 2, since repeating a request in a
    // refused format would not help. The initial -1 lets the loop start.
    for (int attempt = 0; attempt < 5 && code != 0 && code != 2; ++attempt)
        code = tExecLink("ENS", "ENSEQM", "#0", "WHOAMI", &out, withContext ? &in : nullptr, 0x101, 200);
    // The same question with 16-byte names. The context is cut to its first 16 bytes, and both
    // descriptors must be rebuilt because buffers and format change.
    if (code == 2) {
        char narrow[5][16] = {};
        char ctx16[16] = {};
        std::memcpy(ctx16, ctx, sizeof ctx16);
        out = describe(narrow, 5, kosp::FMT_NAME16);
        in = describe(ctx16, 1, kosp::FMT_NAME16);
        code = -1;
        for (int attempt = 0; attempt < 5 && code != 0; ++attempt)
            code = tExecLink("ENS", "ENSEQM", "#0", "WHOAMI", &out, withContext ? &in : nullptr, 0x101, 200);
        // Moves the short names into the wide entries, so that the code below reads one layout for
        // both cases. After failed attempts the copy has no effect, as the return below drops it.
        for (int i = 0; i < 5; ++i) std::memcpy(entries[i], narrow[i], 16);
    }
    if (code != 0) {
        ReleaseSystemMutex(hEnsMutex);
        return code;
    }
    // The outputs are name fields of 32 and 16 bytes: a name that fills one
    // is copied whole, without a terminating zero.
    const auto put = [](char* out, size_t width, const char* entry) {
        if (out != nullptr) kosp::detail::copy_fixed(out, width, entry);
    };
    // The order of the reply differs from that of the parameters: entry 0 is name, 3 is text, 2 is
    // shortText and 4 the number. Entry 1 is not handed out.
    put(name, 32, entries[0]);
    put(text, 32, entries[3]);
    put(shortText, 16, entries[2]);
    if (number != nullptr) {
        // An entry may fill all 32 bytes, so atoi needs the extra zero byte as its end.
        char digits[33] = {};
        std::memcpy(digits, entries[4], 32);
        *number = std::atoi(digits);
    }
    ReleaseSystemMutex(hEnsMutex);
    return 0;
}

namespace {

// Reads eqpdbase.csv: calls row(line, contextColumn, nameColumn) for each
// data line until it returns false. 42 no file, 50 no such column.
template <typename Row>
int readEqpDbase(bool needName, Row row)
{
    // The file name is appended directly, so GetKospHome() has to end with a path separator for
    // this to open a file in that directory.
    const std::string path = std::string(GetKospHome()) + "eqpdbase.csv";
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return 42;
    char line[1024];
    int contextColumn = -1;
    int nameColumn = -1;
    bool header = true;
    int code = 0;
    while (csvGetLine(line, sizeof line, f) != nullptr) {
        strtrm(line);
        // Blank lines and those starting with '#', '%' or ';' are skipped before the header test,
        // so comments may stand above the header.
        if (line[0] == 0 || line[0] == '#' || line[0] == '%' || line[0] == ';') continue;
        // The first remaining line names the columns and is not passed to row. A file without any
        // such line gives 0 and no rows.
        if (header) {
            header = false;
            char copy[1024];
            std::memcpy(copy, line, sizeof copy);
            contextColumn = findcol(copy, "CONTEXT");
            // The line is copied anew so that the second search does not depend on what findcol
            // did to its buffer in the first.
            std::memcpy(copy, line, sizeof copy);
            nameColumn = findcol(copy, "NAME");
            // With needName false a missing NAME column is accepted and row receives a negative
            // nameColumn, which it must not use.
            if (contextColumn < 0 || (needName && nameColumn < 0)) {
                code = 50;
                break;
            }
            continue;
        }
        // A false from row means it has enough: reading ends and the code stays 0.
        if (!row(line, contextColumn, nameColumn)) break;
    }
    std::fclose(f);
    return code;
}

} // namespace

// Collects the distinct CONTEXT values in file order into 16-byte slots. On an error *count keeps
// its value, though names may already be changed.
int GetDeviceContextsFromFile(char* names, int* count)
{
    if (names == nullptr || count == nullptr) return 20;
    const int capacity = *count;
    int n = 0;
    const int code = readEqpDbase(false, [&](const char* line, int contextColumn, int) {
        // Needed for a room of zero or less, where the first row would otherwise be written before
        // the test at the end.
        if (n >= capacity) return false;
        char cell[256];
        if (getColumnStr(contextColumn, line, cell, sizeof cell) != 0) return true;
        strtrm(cell);
        // Comparing whole zero-filled slots makes equality cover exactly what is stored: contexts
        // that agree in their first 16 bytes become one entry, while a difference in case keeps
        // them apart.
        char slot[16] = {};
        kosp::detail::copy_fixed(slot, sizeof slot, cell);
        for (int i = 0; i < n; ++i)
            if (std::memcmp(names + 16 * i, slot, 16) == 0) return true;
        std::memcpy(names + 16 * n, slot, 16);
        ++n;
        return n < capacity;
    });
    if (code != 0) return code;
    *count = n;
    return 0;
}

// Lists the NAME column in 16-byte slots, in file order and with duplicates kept. A null, empty or
// "DEFAULT" context selects every row; any other must match the CONTEXT cell, ignoring case.
int GetDeviceServersFromFile(const char* context, char* names, int* count)
{
    if (names == nullptr || count == nullptr) return 20;
    const bool all = context == nullptr || context[0] == 0 || strcasecmp(context, "DEFAULT") == 0;
    const int capacity = *count;
    int n = 0;
    const int code = readEqpDbase(true, [&](const char* line, int contextColumn, int nameColumn) {
        if (n >= capacity) return false;
        char cell[256];
        if (!all) {
            if (getColumnStr(contextColumn, line, cell, sizeof cell) != 0) return true;
            strtrm(cell);
            if (strcasecmp(cell, context) != 0) return true;
        }
        if (getColumnStr(nameColumn, line, cell, sizeof cell) != 0) return true;
        strtrm(cell);
        // Clears the slot so that no bytes of the caller's old buffer remain behind a short name.
        std::memset(names + 16 * n, 0, 16);
        kosp::detail::copy_fixed(names + 16 * n, 16, cell);
        ++n;
        return n < capacity;
    });
    if (code != 0) return code;
    *count = n;
    return 0;
}

// Sends the group's name as text input to MEMBERS at "/SITE/GENS/" + device. The members come back
// in 32-byte slots, and there is no second attempt in a narrower format.
int GetSystemGroupMembers(const char* group, const char* device, char* names, int* count)
{
    if (group == nullptr || names == nullptr || count == nullptr) return 20;
    if (*count <= 0) return 25;
    char address[64];
    std::snprintf(address, sizeof address, "/SITE/GENS/%.32s", device != nullptr ? device : "");
    DTYPE in = describe(const_cast<char*>(group), static_cast<int>(std::strlen(group)), kosp::FMT_CHAR);
    DTYPE out = describe(names, *count, kosp::FMT_NAME32);
    const int code = query(address, "MEMBERS", &out, &in, 0x4081);
    if (!answered(code)) return code;
    *count = delivered(out, *count);
    return 0;
}

// Returns the number or, when negative, an error: -20 for a null argument, -36 for a property
// outside the stock table, otherwise the negated code of the query. Callers test for > 0 before
// using it as a size.
int GetNumberOf(const char* server, const char* property)
{
    if (server == nullptr || property == nullptr) return -20;
    if (!kosp::stock::IsStockProperty(property)) return -36;
    char name[72];
    // "DEVICES" is asked as "NDEVICES", while a name that already starts with N, such as
    // "NPROPERTIES", goes out unchanged.
    if (property[0] == 'N' || property[0] == 'n') std::snprintf(name, sizeof name, "%.64s", property);
    else std::snprintf(name, sizeof name, "N%.64s", property);
    int16_t number = 0;
    DTYPE out = describe(&number, 1, kosp::FMT_INT16);
    const int code = query(server, name, &out, nullptr, 0x81);
    return answered(code) ? number : -code;
}

namespace {

// The first entries of a delivered name list that are not empty, when the
// list came back full with an empty last slot.
int trimEmptyTail(const char* names, int count, int width, int deliveredCount)
{
    // A shorter list, or a full one whose last slot is used, keeps its count. With 10 asked, 10
    // reported, slot 9 empty and slot 4 the first empty one, the result is 4.
    if (deliveredCount != count || count <= 0 || names[static_cast<size_t>(count - 1) * width] != 0) return deliveredCount;
    int n = 0;
    while (n < count && names[static_cast<size_t>(n) * width] != 0) ++n;
    return n;
}

// The texts of up to capacity USTRING elements of a property as names in
// 64-character slots; false when memory runs out.
bool readUStringNames(const char* target, const char* property, char* names, int capacity, int* count)
{
    // The texts arrive in 96-byte records, too wide for the caller's 64-byte slots, hence the
    // separate buffer.
    auto* texts = static_cast<kosp::stock::UStringRecord*>(calloc(static_cast<size_t>(capacity), 96));
    if (texts == nullptr) return false;
    DTYPE out = describe(texts, capacity, kosp::FMT_USTRING);
    const int code = query(target, property, &out, nullptr, 0x4081);
    // A query that fails leaves names and *count untouched and still returns true; false stands
    // for lack of memory alone.
    if (answered(code)) {
        const int n = delivered(out, capacity);
        for (int k = 0; k < n; ++k) {
            std::memset(names + static_cast<size_t>(k) * 64, 0, 64);
            // A text of 64 characters fills its slot without a terminating zero, so readers must
            // stop at the width.
            std::strncpy(names + static_cast<size_t>(k) * 64, texts[k].text, 64);
        }
        *count = n;
    }
    free(texts);
    return true;
}

// Device-group members of a VIREVA server: see GetSystemDevices.
bool resolveDeviceGroups(const char* server, const char* property, char* names, int* count, int found)
{
    char address[160];
    std::snprintf(address, sizeof address, "%.128s", server);
    // Cuts a "/#0" device from the address, so that "/CTX/SRV/#0" becomes "/CTX/SRV/" and another
    // device name can be appended.
    if (char* zero = std::strstr(address, "/#0")) *zero = 0;
    std::strcat(address, "/");
    const int capacity = *count;
    for (int i = 0; i < found; ++i) {
        const char* device = names + static_cast<size_t>(i) * 64;
        // The first DEVGRP device for which the property's information can be read decides the
        // result; those whose query fails are passed over.
        if (strncasecmp(device, "DEVGRP", 6) != 0) continue;
        char target[240];
        // The target must be complete before the members are read: device points into names, which
        // readUStringNames overwrites.
        std::snprintf(target, sizeof target, "%s%.64s", address, device);
        PrpQueryRecord info{};
        // Points at a record on the stack, so GetSystemPropertyInformation fills it and allocates
        // nothing that would have to be freed.
        PrpQueryRecord* records = &info;
        int one = 1;
        if (GetSystemPropertyInformation(target, property, &records, &one) != 0) continue;
        // The property's output size at the group is taken as the number of its members.
        const int members = std::clamp(info.sizeOut, 0, capacity);
        if (members == 0) return false;
        char membersProperty[80];
        std::snprintf(membersProperty, sizeof membersProperty, "%.64s.MEMBERS", property);
        return readUStringNames(target, membersProperty, names, members, count);
    }
    // No group answered, so the property itself is read at the device "*" and its texts replace
    // the names.
    char target[240];
    std::snprintf(target, sizeof target, "%s*", address);
    return readUStringNames(target, property, names, capacity, count);
}

} // namespace

// Lists devices in 64-byte slots, whatever width the server delivers. A local module is asked
// first, then the server: for "property.NAM" when a property is given, else for DEVICES. Failures
// leave *count as it was.
int GetSystemDevices(const char* server, const char* property, char* names, int* count)
{
    if (server == nullptr || names == nullptr || count == nullptr) return 20;
    if (*count < 1) return 25;
    const int capacity = *count;
    const int local = kosp::hooks::localModuleDevices(server, names, 64, capacity, 0);
    // A negative result means the hook does not serve this server and the query has to go out; 0
    // is a valid answer of no devices.
    if (local >= 0) {
        *count = local;
        return 0;
    }
    const bool withProperty = property != nullptr && property[0] != 0;
    char asked[72] = "DEVICES";
    // A property of 60 characters or more is not put into the request, and the plain device list
    // is asked for.
    if (withProperty && std::strlen(property) < 60) std::snprintf(asked, sizeof asked, "%s.NAM", property);
    char context[33], name[33];
    if (splitServer(server, context, name) != 0) return 67;
    SrvTblEntry srv{};
    FecTblEntry fec{};
    // The lookup supplies eqmName, which decides below how the property is treated, so it has to
    // come before the query.
    int code = GetServerAddr(context[0] != 0 ? context : nullptr, name, &srv, &fec);
    if (code != 0) return code;
    bool groups = false;
    // These servers are asked for all devices first; resolveDeviceGroups then applies the property
    // to that list.
    if (withProperty && strncasecmp(srv.eqmName, "VIREVA", 6) == 0) {
        std::strcpy(asked, "DEVICES");
        groups = true;
    }
    DTYPE out = describe(names, capacity, kosp::FMT_NAME64);
    code = query(server, asked, &out, nullptr, 0x4481);
    int format = kosp::FMT_NAME64;
    // Wider than answered(): the 0x2000 bit alone also counts as success. It is masked out of the
    // returned code, whereas 0x4000 is kept, so the result can be nonzero although the names are
    // filled in.
    auto ok = [](int c) { return (c & ~0x2000) == 0 || (c & 0x4000) != 0; };
    if (ok(code)) {
        // A successful reply whose first name is empty is treated as a list the server could not
        // fill in this width, and 16-byte names are asked for.
        if (names[0] == 0) {
            out = describe(names, capacity, kosp::FMT_NAME16);
            code = query(server, asked, &out, nullptr, 0x4481);
            format = kosp::FMT_NAME16;
        }
    } else if ((code & 0xfff) == 2) {
        out = describe(names, capacity, kosp::FMT_NAME32);
        code = query(server, asked, &out, nullptr, 0x4481);
        format = kosp::FMT_NAME32;
        if (ok(code) && names[0] == 0) {
            out = describe(names, capacity, kosp::FMT_NAME16);
            code = query(server, asked, &out, nullptr, 0x4481);
            format = kosp::FMT_NAME16;
        }
    }
    if (!ok(code)) return code;
    int n = delivered(out, capacity);
    // Both calls end at 64 bytes: factor 2 turns 16 into 32 * 2, and 32-byte names go to 64
    // whatever the factor.
    if (format == kosp::FMT_NAME16) augmentNameSize(kosp::FMT_NAME16, names, n, 2);
    else if (format == kosp::FMT_NAME32) augmentNameSize(kosp::FMT_NAME32, names, n, 1);
    // Must follow the widening, because it steps through names in slots of 64 bytes.
    n = trimEmptyTail(names, capacity, 64, n);
    *count = n;
    if (groups) resolveDeviceGroups(server, property, names, count, n);
    return code & ~0x2000;
}

// Lists devices in 64-byte slots, filtered by mask. A mask of 0 sends no input at all, which is
// not the same request as sending the value 0.
int GetWildcardDevices(const char* server, int mask, char* names, int* count)
{
    if (server == nullptr || names == nullptr || count == nullptr) return 20;
    if (*count < 1) return 25;
    const int local = kosp::hooks::localModuleDevices(server, names, 64, *count, mask);
    if (local >= 0) {
        *count = local;
        return 0;
    }
    int32_t m = mask;
    DTYPE in = describe(&m, 1, kosp::FMT_INT32);
    DTYPE out = describe(names, *count, kosp::FMT_NAME64);
    const int code = query(server, "DEVICES", &out, mask != 0 ? &in : nullptr, 0x4081);
    if (!answered(code)) return code;
    *count = delivered(out, *count);
    return 0;
}

// Like GetSystemDevices but with 16-byte slots and a single request, so names need no widening and
// no narrower format is tried.
int GetDeviceNamesEx(const char* server, const char* property, char* names, int* count)
{
    if (server == nullptr || names == nullptr || count == nullptr) return 20;
    if (*count < 1) return 25;
    const int local = kosp::hooks::localModuleDevices(server, names, 16, *count, 0);
    if (local >= 0) {
        *count = local;
        return 0;
    }
    char asked[72] = "DEVICES";
    // A property longer than 27 characters is ignored and the full DEVICES list is returned.
    if (property != nullptr && property[0] != 0 && std::strlen(property) <= 27)
        std::snprintf(asked, sizeof asked, "%s.NAM", property);
    DTYPE out = describe(names, *count, kosp::FMT_NAME16);
    const int code = query(server, asked, &out, nullptr, 0x4181);
    if (!answered(code)) return code;
    *count = delivered(out, *count);
    return 0;
}

int GetDeviceNames(const char* server, char* names, int* count) { return GetDeviceNamesEx(server, nullptr, names, count); }

// Joins up to three lists in 64-byte slots. which below 2 asks for PROPERTIES alone; from 2 on its
// bits choose: 1 PROPERTIES, 2 STOCKPROPS, 4 METAPROPS. So 6 gives stock then meta properties, and
// 7 gives all three.
int GetSystemPropertiesEx(const char* server, char* names, int* count, int which)
{
    if (server == nullptr || names == nullptr || count == nullptr) return 20;
    // The room is read as a 16-bit number, so callers should pass at most 32767.
    const int capacity = static_cast<int16_t>(*count);
    if (capacity < 1) return 25;
    const char* lists[3];
    int nLists = 0;
    if (which < 2 || (which & 1)) lists[nLists++] = "PROPERTIES";
    if (which > 1 && (which & 2)) lists[nLists++] = "STOCKPROPS";
    if (which > 1 && (which & 4)) lists[nLists++] = "METAPROPS";
    int format = kosp::FMT_NAME64;
    int total = 0;
    // Each list is written behind the previous one, and a full buffer ends the loop without an
    // error.
    for (int i = 0; i < nLists && total < capacity; ++i) {
        char* at = names + static_cast<size_t>(total) * 64;
        const int room = capacity - total;
        DTYPE out = describe(at, room, format);
        int code = query(server, lists[i], &out, nullptr, 0x4181);
        // The change to 32-byte names holds for the remaining lists too, which saves a refused
        // query for each.
        if ((code & 0xfff) == 2 && format == kosp::FMT_NAME64) {
            format = kosp::FMT_NAME32;
            out = describe(at, room, format);
            code = query(server, lists[i], &out, nullptr, 0x4181);
        }
        // A failure in a later list fails the whole call: *count is not updated, although names
        // already holds the earlier lists.
        if (!answered(code)) return code;
        const int n = delivered(out, room);
        // Widens just this list's part; the entries before at are already 64 bytes wide.
        if (format == kosp::FMT_NAME32) widen(at, n, 32, 64);
        total += n;
    }
    *count = total;
    return 0;
}

int GetSystemProperties(const char* server, char* names, int* count)
{
    return GetSystemPropertiesEx(server, names, count, 1);
}

// Table rows that share a name, ignoring case, give one entry. No more rows are read than the
// caller has slots, so the 64-byte entries cannot run past the buffer.
int GetStockProperties(char* names, int* count)
{
    if (names == nullptr || count == nullptr) return 20;
    const int rows = std::min(*count, kosp::stock::gNrStockProperties);
    int n = 0;
    for (int r = 0; r < rows; ++r) {
        const char* name = kosp::stock::gStockProperty[r].name;
        bool seen = false;
        for (int i = 0; i < n && !seen; ++i) seen = strncasecmp(names + static_cast<size_t>(i) * 64, name, 64) == 0;
        if (seen) continue;
        std::memcpy(names + static_cast<size_t>(n) * 64, name, 64);
        ++n;
    }
    *count = n;
    return 0;
}

int GetDeviceProperties(const char* server, char* names, int* count)
{
    if (server == nullptr || names == nullptr || count == nullptr) return 20;
    if (*count < 1) return 25;
    DTYPE out = describe(names, *count, kosp::FMT_NAME32);
    const int code = query(server, "PROPS", &out, nullptr, 0x4181);
    if (!answered(code)) return code;
    *count = delivered(out, *count);
    return 0;
}

namespace {

// Expects a cleared record: fields without a counterpart in the row, and tags of formats that take
// none, are left untouched.
void fromStockRow(PrpQueryRecord& r, const kosp::stock::StockPropertyRow& row)
{
    std::memcpy(r.property, row.name, sizeof r.property);
    std::memcpy(r.description, row.description, sizeof r.description);
    r.sizeOut = row.sizeOut;
    r.sizeIn = row.sizeIn;
    // The record keeps the low byte of a format: 517 is stored as 5, and
    // GetTargetPropertyInformation adds 512 to get 517 back.
    r.formatOut = static_cast<uint8_t>(row.formatOut & 0xff);
    r.formatIn = static_cast<uint8_t>(row.formatIn & 0xff);
    r.access = static_cast<uint8_t>(row.access);
    r.arrayType = row.arrayType;
    if (isTaggableFormat(row.formatOut)) std::memcpy(r.tagOut, row.tag, sizeof r.tagOut);
    if (isTaggableFormat(row.formatIn)) std::memcpy(r.tagIn, row.tag, sizeof r.tagIn);
}

} // namespace

// Converts the compact XPQS layout into the full record, so that callers see one type whichever
// layout the server knows. Clearing r first ends the shorter texts with zeros in the wider fields.
void kosp::client::detail::prpqsFromXpqs(PrpQueryRecord& r, const XPropertyQueryRecord& x)
{
    r = PrpQueryRecord{};
    std::memcpy(r.property, x.property, sizeof x.property);
    std::memcpy(r.description, x.description, sizeof x.description);
    // The 32 bytes of redirection hold two 16-byte parts, which belong at offsets 32 and 128 of
    // the wider field.
    std::memcpy(r.redirection + 32, x.redirection, 16);
    std::memcpy(r.redirection + 128, x.redirection + 16, 16);
    std::memcpy(r.tagOut, x.tagOut, sizeof x.tagOut);
    std::memcpy(r.tagIn, x.tagIn, sizeof x.tagIn);
    std::memcpy(r.units, x.units, sizeof x.units);
    r.min = x.min;
    r.max = x.max;
    r.sizeOut = x.sizeOut;
    r.sizeIn = x.sizeIn;
    r.overloads = x.overloads;
    r.historyShort = x.historyShort;
    r.historyLong = x.historyLong;
    r.formatOut = x.formatOut;
    r.formatIn = x.formatIn;
    r.access = x.access;
    r.graphType = x.graphType;
    std::memcpy(r.rangeUnits, x.rangeUnits, sizeof x.rangeUnits);
    r.rangeMin = x.rangeMin;
    r.rangeMax = x.rangeMax;
    r.numRows = x.numRows;
    r.rowSize = x.rowSize;
    r.arrayType = x.arrayType;
}

namespace {

// With a null property no input is sent and the server's list is asked for, else the records of
// that name. *got is set just for an answered query, so callers give it a starting value.
int askPropertyRecords(const char* server, const char* property, PrpQueryRecord* records, int count, int* got)
{
    char name[64] = {};
    if (property != nullptr) kosp::detail::copy_fixed(name, sizeof name, property);
    DTYPE in = describe(name, 1, kosp::FMT_NAME64);
    DTYPE out = describe(records, count, kosp::FMT_STRUCT, "PRPQSr4");
    const int code = query(server, "PROPERTIES", &out, property != nullptr ? &in : nullptr, 0x4181);
    if (answered(code)) *got = delivered(out, count);
    return code;
}

// Same contract as askPropertyRecords but in the XPQS layout, read into a temporary array and
// converted one by one. The name is cut to 32 bytes, and 60 means no memory.
int askXpqsRecords(const char* server, const char* property, PrpQueryRecord* records, int count, int* got)
{
    auto* x = static_cast<XPropertyQueryRecord*>(calloc(static_cast<size_t>(count), sizeof(XPropertyQueryRecord)));
    if (x == nullptr) return 60;
    char name[32] = {};
    if (property != nullptr) kosp::detail::copy_fixed(name, sizeof name, property);
    DTYPE in = describe(name, 1, kosp::FMT_NAME32);
    DTYPE out = describe(x, count, kosp::FMT_STRUCT, "XPQS");
    const int code = query(server, "PROPS", &out, property != nullptr ? &in : nullptr, 0x4081);
    if (answered(code)) {
        *got = delivered(out, count);
        for (int i = 0; i < *got; ++i) kosp::client::detail::prpqsFromXpqs(records[i], x[i]);
    }
    free(x);
    return code;
}

} // namespace

// Fills *records from the stock table for a stock property, else from the server. If *records is
// null an array is allocated with calloc, which the caller frees, after a failed query as well. A
// *count of 0 or less lets the function choose the room, so it suits a null *records; a caller's
// own array needs its true capacity there.
int GetSystemPropertyInformation(const char* server, const char* property, PrpQueryRecord** records, int* count)
{
    if (server == nullptr || records == nullptr || count == nullptr) return 20;
    if (property != nullptr && property[0] == 0) property = nullptr;
    if (*count <= 0) {
        // One name can have several records, hence room for ten. Without a name the server's own
        // number decides the size.
        if (property != nullptr) {
            *count = 10;
        } else {
            int16_t n = 0;
            DTYPE out = describe(&n, 1, kosp::FMT_INT16);
            const int code = query(server, "NPROPERTIES", &out, nullptr, 0x181);
            if (!answered(code)) return code;
            // No properties is a success with *count 0, and *records stays as it was, possibly
            // null.
            if (n <= 0) {
                *count = 0;
                return 0;
            }
            *count = n;
        }
    }
    const int capacity = *count;
    if (*records == nullptr) {
        *records = static_cast<PrpQueryRecord*>(calloc(static_cast<size_t>(capacity), sizeof(PrpQueryRecord)));
        if (*records == nullptr) return 60;
    }
    PrpQueryRecord* r = *records;
    if (property != nullptr && kosp::stock::IsStockProperty(property)) {
        int n = 0;
        // Takes every row of that name, not just the first.
        for (int i = 0; i < kosp::stock::gNrStockProperties && n < capacity; ++i) {
            const kosp::stock::StockPropertyRow& row = kosp::stock::gStockProperty[i];
            if (strncasecmp(row.name, property, 64) != 0) continue;
            r[n] = PrpQueryRecord{};
            fromStockRow(r[n], row);
            ++n;
        }
        // The size of these lists depends on the server, so the table's value is replaced by the
        // number it reports. If GetNumberOf fails, the table's value stays.
        if (n > 0 && (strcasecmp(property, "DEVICES") == 0 || strcasecmp(property, "PROPERTIES") == 0 ||
                      strcasecmp(property, "PROPS") == 0)) {
            const int number = GetNumberOf(server, property);
            if (number > 0) r[0].sizeOut = number;
        }
        *count = n;
        return 0;
    }
    char base[kosp::stock::kMetaNameSize] = {};
    char suffix[kosp::stock::kMetaNameSize] = {};
    const bool meta = property != nullptr && kosp::stock::IsMetaProperty(property, base, suffix, 0) != 0;
    // For a meta property one record of the base property is enough, since the adjustment below
    // touches r[0] alone.
    int asking = meta ? 1 : capacity;
    int got = 0;
    int code = askPropertyRecords(server, meta ? base : property, r, asking, &got);
    // Code 161 for the base name leads to a second question with the full name.
    if (meta && (code & 0xfff) == 161) code = askPropertyRecords(server, property, r, asking, &got);
    // Codes 62 and 2 mean the server did not take the PRPQSr4 layout; the XPQS request follows,
    // with the base name for a meta property.
    if ((code & 0xfff) == 62 || (code & 0xfff) == 2)
        code = askXpqsRecords(server, meta ? base : property, r, asking, &got);
    if (!answered(code)) return code;
    *count = got;
    // The record so far describes the base property; format and size are now replaced by those of
    // the suffix. Kind 14 sets the format and picks a size, 2 sets the size alone, 0 sets both,
    // and any other kind leaves the record as it is.
    if (meta && got > 0) {
        int16_t format = 0;
        int32_t size = 0;
        const int kind = kosp::stock::getMetaFormatAndSize(suffix, &format, &size);
        if (kind == 14) {
            r[0].formatOut = static_cast<uint8_t>(format & 0xff);
            if (r[0].arrayType & 0x10) {
                r[0].sizeOut = size;
            } else {
                // Without the 0x10 bit in arrayType the size is one value per device; 100 stands
                // in when the number of devices is unknown.
                const int devices = GetNumberOf(server, "DEVICES");
                r[0].sizeOut = devices > 0 ? devices : 100;
            }
        } else if (kind == 2) {
            r[0].sizeOut = size;
        } else if (kind == 0) {
            r[0].formatOut = static_cast<uint8_t>(format & 0xff);
            r[0].sizeOut = size;
        }
    }
    return 0;
}

// Reduces the first record to format, size and description. Each output may be null; description
// needs 65 bytes. 36 means the query succeeded but returned no record.
int GetTargetPropertyInformation(const char* server, const char* property, int* format, int* size, char* description)
{
    PrpQueryRecord record{};
    PrpQueryRecord* records = &record;
    int count = 1;
    const int code = GetSystemPropertyInformation(server, property, &records, &count);
    if (code != 0) return code;
    if (count < 1) return 36;
    if (format != nullptr) *format = record.formatOut + 512;
    if (size != nullptr) *size = record.sizeOut;
    copyText(description, 65, record.description, 64);
    return 0;
}

// Fills 68-byte PQS records, with a second request in another form if the tagged one is not
// answered.
int GetDevicePropertyInformation(const char* server, PropertyQueryRecord* buffer, int* count)
{
    if (server == nullptr || buffer == nullptr || count == nullptr) return 20;
    if (*count <= 0) return 25;
    // A request of 68-byte records whose bytes are also a whole number of
    // 188-byte records reads as the larger layout at the server: ask for one
    // record less rather than one more than the buffer holds.
    int asked = *count;
    // For example 47 records are 3196 bytes, which is also 17 * 188, so 46 are asked for. A single
    // record cannot collide.
    if (asked > 1 && (asked * 68) % 188 == 0) --asked;
    DTYPE out = describe(buffer, asked, kosp::FMT_STRUCT, "PQS");
    int code = query(server, "PROPS", &out, nullptr, 0x4081);
    int got;
    if (answered(code)) {
        got = delivered(out, asked);
    } else {
        // An older server is asked for the records' bytes without a tag:
        // it lays them out by the byte count.
        out = describe(buffer, asked * 68, kosp::FMT_STRUCT);
        code = query(server, "PROPS", &out, nullptr, 0x4081);
        if (!answered(code)) return code;
        // The untagged request counts bytes, so the count is divided back into whole records; a
        // partial one at the end is dropped.
        got = delivered(out, asked * 68) / 68;
    }
    *count = got;
    return 0;
}

// Reads the XPQS records as the server sends them, without conversion. A device, cut to 32 bytes,
// goes along as input; null sends none.
int GetDevicePropertyInformationX(const char* server, const char* device, XPropertyQueryRecord* buffer, int* count)
{
    if (server == nullptr || buffer == nullptr || count == nullptr) return 20;
    const int capacity = static_cast<int16_t>(*count);
    if (capacity <= 0) return 25;
    char name[32] = {};
    if (device != nullptr) kosp::detail::copy_fixed(name, sizeof name, device);
    DTYPE in = describe(name, 1, kosp::FMT_NAME32);
    DTYPE out = describe(buffer, capacity, kosp::FMT_STRUCT, "XPQS");
    const int code = query(server, "PROPS", &out, device != nullptr ? &in : nullptr, 0x4081);
    if (!answered(code)) return code;
    *count = delivered(out, capacity);
    return 0;
}

// Leaves the records in tmpWorkArea and returns their number in *count. They have to be used or
// copied before the area is filled again or freed.
int GetDevicePropertyInformationEx(const char* server, const char* device, void*, int* count)
{
    if (server == nullptr || count == nullptr) return 20;
    int capacity = static_cast<int16_t>(*count);
    if (capacity <= 0) return 25;
    // A server's start makes the area; otherwise its first use does.
    if (reserveTmpWorkArea(std::max(tmpWorkAreaSize.load(), static_cast<int>(sizeof(PropertyQueryExRecord)))) ==
        nullptr)
        return 60;
    // The area may date from an earlier call with another size, so the room is taken from what it
    // really holds.
    capacity = std::min(capacity, tmpWorkAreaBytes / static_cast<int>(sizeof(PropertyQueryExRecord)));
    char name[32] = {};
    if (device != nullptr) kosp::detail::copy_fixed(name, sizeof name, device);
    DTYPE in = describe(name, 1, kosp::FMT_NAME32);
    // Bytes without a tag: the server lays them out as 188-byte records by
    // their count.
    constexpr int kRecord = static_cast<int>(sizeof(PropertyQueryExRecord));
    DTYPE out = describe(tmpWorkArea, capacity * kRecord, kosp::FMT_STRUCT);
    const int code = query(server, "PROPS", &out, device != nullptr ? &in : nullptr, 0x4181);
    // The count comes back in bytes: 564 bytes are three 188-byte records.
    if (!answered(code)) return code;
    *count = delivered(out, capacity * kRecord) / kRecord;
    return 0;
}

// Reads "property.EGU" as one USTRING record, which carries both limits and the unit text. Each
// output may be null; units needs 80 bytes.
int GetDevicePropertyEGU(const char* server, const char* property, float* max, float* min, char* units)
{
    if (server == nullptr || property == nullptr) return 20;
    char name[40];
    // The property is cut to 28 characters, so that the name with ".EGU" has at most 32.
    std::snprintf(name, sizeof name, "%.28s.EGU", property);
    kosp::stock::UStringRecord egu{};
    DTYPE out = describe(&egu, 1, kosp::FMT_USTRING);
    const int code = query(server, name, &out, nullptr, 0x81);
    if (!answered(code)) return code;
    // The limits are floats in the record's leading bytes: the minimum at offset 4, the maximum at
    // offset 8. They are copied as bytes, whatever type the record declares there.
    if (max != nullptr) std::memcpy(max, reinterpret_cast<const char*>(&egu) + 8, 4);
    if (min != nullptr) std::memcpy(min, reinterpret_cast<const char*>(&egu) + 4, 4);
    copyText(units, 80, egu.text, 64);
    return 0;
}

// Reads one number out of element index of an array in the given format. Compound formats use
// field to pick the member; plain numbers ignore it. NaN reports null data, a negative index, a
// format without size, an unsupported format or a field it does not have. The array's length is
// unknown here, so index must be in range.
double GetNumberFromFormattedData(const void* data, int index, int format, int field)
{
    const double nan = std::nan("");
    if (data == nullptr || index < 0) return nan;
    const int size = GetFormatSize(format);
    if (size <= 0) return nan;
    const char* e = static_cast<const char*>(data) + static_cast<size_t>(index) * static_cast<size_t>(size);
    // The readers copy bytes because an element or member need not be aligned for its type.
    auto i32 = [e](int at) { int32_t v; std::memcpy(&v, e + at, 4); return static_cast<double>(v); };
    auto f32 = [e](int at) { float v; std::memcpy(&v, e + at, 4); return static_cast<double>(v); };
    auto f64 = [e](int at) { double v; std::memcpy(&v, e + at, 8); return v; };
    switch (format) {
    case 512: return f64(0);
    case 513: { int16_t v; std::memcpy(&v, e, 2); return v; }
    // Read as unsigned, so the byte 0xff gives 255 and not -1.
    case 514: return static_cast<unsigned char>(e[0]);
    case 515: case 545: return i32(0);
    case 517: return f32(0);
    // Conversion to double is exact up to 32-bit integers; the 64-bit formats below can lose low
    // digits beyond 2^53.
    case 518: { int64_t v; std::memcpy(&v, e, 8); return static_cast<double>(v); }
    case 578: { uint64_t v; std::memcpy(&v, e, 8); return static_cast<double>(v); }
    case 576: { uint16_t v; std::memcpy(&v, e, 2); return v; }
    case 577: { uint32_t v; std::memcpy(&v, e, 4); return v; }
    // From here field selects a member: for 526, field 0 is the float at offset 0, field 1 the
    // integer at offset 4, and any other field is NaN.
    case 526: return field == 0 ? f32(0) : field == 1 ? i32(4) : nan;
    case 527: return field == 0 ? i32(0) : field == 1 ? i32(4) : nan;
    case 530: return field == 0 ? i32(0) : field == 1 ? f32(4) : field == 2 ? i32(8) : nan;
    case 537: return field == 0 ? f32(0) : field == 1 ? f32(4) : field == 2 ? i32(8) : nan;
    case 538: return field == 0 ? f32(0) : field == 1 ? i32(4) : field == 2 ? i32(8) : nan;
    case 541: return field >= 0 && field <= 3 ? i32(4 * field) : nan;
    case 543: return field == 0 ? f32(0) : field == 1 ? f32(4) : nan;
    case 552: return field == 0 ? f64(0) : field == 1 ? f64(8) : nan;
    case 560: return field >= 0 && field <= 2 ? f64(8 * field) : nan;
    // These elements begin with a text, which has no numeric value, so fields 0 and 1 both give
    // the number behind it. For 522 that is the float at offset 16, and field 2 is the integer at
    // 20.
    case 522: return field == 0 || field == 1 ? f32(16) : field == 2 ? i32(20) : nan;
    case 533: return field == 0 || field == 1 ? i32(16) : nan;
    case 534: return field == 0 || field == 1 ? i32(32) : nan;
    case 549: return field == 0 || field == 1 ? i32(64) : nan;
    // The numbers stand at the end of the element, so their offsets are counted back from its
    // size, whatever the length of the text before them.
    case 553: return field == 0 || field == 1 ? f64(size - 16) : field == 2 ? f64(size - 8) : nan;
    case 556: return field == 0 || field == 1 ? f64(size - 16) : field == 2 ? f64(size - 8) : nan;
    case 557: return field == 0 || field == 1 ? f64(size - 16) : field == 2 ? f64(size - 8) : nan;
    case 566: return field == 0 || field == 1 ? f64(size - 8) : nan;
    default: return nan;
    }
}

// Widens names in place; the buffer needs room for count slots of the new width. 32-byte names
// become 64 bytes and ignore factor; 16-byte names become 32 * factor, so 1 gives 32 and 2 gives
// 64, with anything below 1 taken as 1. Other formats are left alone.
void augmentNameSize(int format, char* names, int count, int factor)
{
    if (names == nullptr || count <= 0) return;
    if (format == kosp::FMT_NAME32) widen(names, count, 32, 64);
    else if (format == kosp::FMT_NAME16) widen(names, count, 16, 32 * std::max(factor, 1));
}
