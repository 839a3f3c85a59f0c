/*
 * Answers queries about properties, structures and bitfields out of a StockCall frame. An answer
 * function checks its call, picks its rows, writes them into call.output and returns 0 or a status
 * code. Rows of the stock table pass through stockRowRecord into PrpQueryRecord form, so that one
 * writer, writePropertyRecords, serves both them and the records a caller hands in. Where
 * call.returnedSize is set, it counts elements for name output and bytes for STRUCT and STRING
 * output. The meta-property functions run in order: metaEntryChoice turns the input text into a
 * set of kinds, which writeMetaPropertyEntries then expands row by row.
 */
#include "kosp/services/stock/stock_queries.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kosp/net/stock_table.h"
#include "kosp/runtime/bitfields.h"
#include "kosp/runtime/fixed_text.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/strings.h"
#include "kosp/runtime/struct_registry.h"
#include "kosp/services/stock/call_fields.h"

namespace kosp::stock {

namespace {

// NAME16 to NAME64, the name lists of the property queries.
bool isListNameFormat(int format) { return isNameFormat(format) && format != FMT_NAME8; }

// The output tag read as a decimal number (the STRING outputs' name limit).
long tagNumber(const StockCall& call)
{
    // strtol leaves end at the start when it finds no digits, which gives 0 here. A tag "12" or
    // "12ab" gives 12 and "ab" gives 0; callers refuse a limit below 1 with code 2.
    char* end = nullptr;
    const long n = std::strtol(call.tagOut, &end, 10);
    return end == call.tagOut ? 0 : n;
}

// A record converted into an output slot (which need not be aligned).
template <typename To>
void putRecord(char* out, const PrpQueryRecord& from, void (*convert)(const PrpQueryRecord&, To*))
{
    To record;
    convert(from, &record);
    std::memcpy(out, &record, sizeof record);
}

// The text of a USTRING element holds two fields side by side: the name in characters 0 to 31 and
// the description in 32 to 79. The description therefore starts at the same offset however short
// the name is.
void putUString(char* element, int32_t ival, int32_t word4, const char* name, const char* description)
{
    // Starts from zeros, so that a member or character not set below goes out as zero and not as
    // stack contents.
    UStringRecord record{};
    record.ival = ival;
    record.word4 = word4;
    detail::copy_fixed(record.text, 32, name);
    detail::copy_fixed(record.text + 32, 48, description);
    std::memcpy(element, &record, sizeof record);
}

} // namespace

int readStockInputText(const StockCall& call, char* text)
{
    // Cleared before the first check, so text is an empty string on each error return.
    text[0] = 0;
    if (call.input == nullptr || call.sizeIn < 1) return 20;
    const int format = formatCode(call.formatIn);
    int length = 0;
    if (isNameFormat(format)) {
        if (call.sizeIn != 1) return 23;
        length = GetFormatSize(format);
    } else if (format == FMT_CHAR) {
        length = call.sizeIn;
    } else {
        return 2;
    }
    // The cut to 64 keeps the terminator within a 65-character buffer, at index 64 at the latest.
    // The input needs no terminator of its own: a char input of 100 characters without one gives
    // its first 64.
    if (length > 64) length = 64;
    const size_t n = strnlen(call.input, static_cast<size_t>(length));
    std::memcpy(text, call.input, n);
    text[n] = 0;
    return 0;
}

// Neither index nor the output pointer is checked here, so the caller must pass an element that
// lies within the buffer. On a false return nothing has been written.
bool writeNumberElement(StockCall& call, int index, double value)
{
    // Integers are truncated toward zero within their range (NaN gives 0).
    auto bounded = [value](double low, double high) {
        // The value is clamped before the cast, because converting a double outside the target's
        // range is undefined. For INT16, 70000.0 becomes 32767 and -3.7 becomes -3; for UINT16,
        // -3.7 becomes 0.
        return std::isnan(value) ? 0.0 : std::trunc(std::min(std::max(value, low), high));
    };
    char* out = call.output;
    switch (formatCode(call.formatOut)) {
    case FMT_DOUBLE:
        // Elements are copied bytewise, so the output buffer may start at any address.
        std::memcpy(out + 8 * index, &value, 8);
        return true;
    case FMT_FLOAT: {
        const auto v = static_cast<float>(value);
        std::memcpy(out + 4 * index, &v, 4);
        return true;
    }
    case FMT_INT16: {
        const auto v = static_cast<int16_t>(bounded(INT16_MIN, INT16_MAX));
        std::memcpy(out + 2 * index, &v, 2);
        return true;
    }
    case FMT_UINT16: {
        const auto v = static_cast<uint16_t>(bounded(0, UINT16_MAX));
        std::memcpy(out + 2 * index, &v, 2);
        return true;
    }
    case FMT_INT32: {
        const auto v = static_cast<int32_t>(bounded(INT32_MIN, INT32_MAX));
        std::memcpy(out + 4 * index, &v, 4);
        return true;
    }
    case FMT_UINT32: {
        // UINT32_MAX is exact as a double, so 5e9 ends at 4294967295.
        const auto v = static_cast<uint32_t>(bounded(0, UINT32_MAX));
        std::memcpy(out + 4 * index, &v, 4);
        return true;
    }
    default:
        return false;
    }
}

// The int goes through double without loss, and a narrow output format gets it clamped: 40000 in
// an INT16 output is written as 32767.
int writeStockNumber(StockCall& call, int value)
{
    if (call.sizeOut != 1) return 73;
    return writeNumberElement(call, 0, value) ? 0 : 2;
}

// The order of the tests decides when several sizes divide the byte count: 3196 bytes are 17
// records of 188 and also 47 of 68, and the larger record wins. A size of 0 is a multiple of each,
// so without a matching tag it gives 188 and not 0.
int propertyRecordSize(const StockCall& call)
{
    const int bytes = call.sizeOut;
    if (bytes < 0) return 0;
    if (bytes % 432 == 0 && std::strncmp(call.tagOut, "PRPQSr4", 16) == 0) return 432;
    if (bytes % 224 == 0 && std::strncmp(call.tagOut, "XPQS", 16) == 0) return 224;
    if (bytes % 188 == 0) return 188;
    if (bytes % 68 == 0) return 68;
    return 0;
}

int writePropertyRecords(StockCall& call, const PrpQueryRecord* rows, int count)
{
    if (call.sizeOut < 0 || call.output == nullptr) return 20;
    const int size = propertyRecordSize(call);
    // This also protects writeRecords, which divides sizeOut by the record size.
    if (size == 0) return 2;
    // Rows beyond the capacity are dropped without an error. With 1296 bytes of 432-byte records
    // and two rows, the capacity is 3, two are written and the returned size becomes 864.
    writeRecords(call, count, size, [&](int i, char* out) {
        // The labels are struct sizes while propertyRecordSize returns plain byte counts, so the
        // two must stay equal. A size that matches no label is written by toPQS, which is how 68
        // gets there.
        switch (size) {
        case sizeof(PrpQueryRecord): std::memcpy(out, &rows[i], sizeof(PrpQueryRecord)); break;
        case sizeof(XPropertyQueryRecord): putRecord(out, rows[i], toXPQS); break;
        case sizeof(PropertyQueryExRecord): putRecord(out, rows[i], toPQSX); break;
        default: putRecord(out, rows[i], toPQS); break;
        }
    });
    return 0;
}

int writePropertyNames(StockCall& call, const PrpQueryRecord* rows, int count, bool deviceDependent)
{
    const int format = formatCode(call.formatOut);
    const int success = deviceDependent ? 0x4000 | 128 : 0;
    if (call.output == nullptr) return 20;
    if (isListNameFormat(format) || format == FMT_USTRING) {
        const bool ustring = format == FMT_USTRING;
        // width is the part of a name that takes part in the duplicate check, slot the distance
        // between elements. They differ for USTRING, whose element holds more than the name.
        const int width = ustring ? 32 : GetFormatSize(format);
        const size_t slot = static_cast<size_t>(GetFormatSize(format));
        int written = 0;
        // The last two names written, the newer one in before[1]. Rows A, B, A, B, C give A, B, C,
        // but A, B, C, A gives all four, since A has left the window by then. Names count as equal
        // when they agree, without regard to case, over the width of the output.
        const char* before[2] = {nullptr, nullptr};
        for (int i = 0; i < count && written < call.sizeOut; ++i) {
            const char* name = rows[i].property;
            bool repeated = false;
            for (const char* b : before)
                if (b != nullptr && strnicmp(b, name, width) == 0) repeated = true;
            if (repeated) continue;
            char* out = call.output + static_cast<size_t>(written) * slot;
            const Text<64> text(name);
            if (ustring) {
                putUString(out, rows[i].sizeOut, rows[i].formatOut, text.s, Text<64>(rows[i].description).s);
            } else {
                detail::copy_fixed(out, slot, text.s);
            }
            // Only written names enter the window, so a run of repeats does not push the other
            // name out.
            before[0] = before[1];
            before[1] = name;
            ++written;
        }
        if (written == 0) return 161;
        if (written < call.sizeOut) call.returnedSize = written;
        return success;
    }
    if (format == FMT_STRING) {
        // For STRING output sizeOut counts bytes, so the largest number of names comes from the
        // output tag instead.
        const long limit = tagNumber(call);
        if (limit < 1) return 2;
        int position = 0;
        int names = 0;
        for (int i = 0; i < count && names < limit; ++i) {
            const Text<64> text(rows[i].property);
            const int length = static_cast<int>(std::strlen(text.s)) + 1;
            // Names are packed with their terminators and go out whole or not at all. "ABC" and
            // "DE" need 4 + 3 = 7 bytes; with room for 6 the loop ends after "ABC" and the
            // returned size is 4.
            if (position + length > call.sizeOut) break;
            std::memcpy(call.output + position, text.s, static_cast<size_t>(length));
            position += length;
            ++names;
        }
        if (names == 0) return 161;
        call.returnedSize = position;
        return success;
    }
    return 2;
}

// The row index is not checked, so it must be at least 0 and below gNrStockProperties.
void stockRowRecord(int row, PrpQueryRecord* record)
{
    const StockPropertyRow& r = gStockProperty[row];
    // Fields without a counterpart in the stock table, such as the units and overloads, stay zero
    // through this.
    std::memset(record, 0, sizeof(*record));
    detail::copy_fixed(record->property, sizeof record->property, r.name);
    detail::copy_fixed(record->description, sizeof record->description, r.description);
    record->sizeOut = r.sizeOut;
    record->sizeIn = r.sizeIn;
    // The record keeps a format in one byte, so just the low byte survives: 767 (0x2FF) is stored
    // as 255.
    record->formatOut = static_cast<uint8_t>(r.formatOut & 0xff);
    record->formatIn = static_cast<uint8_t>(r.formatIn & 0xff);
    record->access = static_cast<uint8_t>(r.access & 0xff);
    record->arrayType = r.arrayType;
    // The table row has a single tag for both directions; it is copied to a side only when the
    // format of that side takes a tag.
    if (isTaggableFormat(r.formatOut) != 0) detail::copy_fixed(record->tagOut, sizeof record->tagOut, r.tag);
    if (isTaggableFormat(r.formatIn) != 0) detail::copy_fixed(record->tagIn, sizeof record->tagIn, r.tag);
}

// The input picks the rows and the output format picks their form. Without input all rows are
// taken; a text with '*' is a prefix, FECONLY and EQMONLY split the table by serverProperty, and
// other text is a single name.
int stockPropsAnswer(StockCall& call)
{
    enum class Pick { all, prefix, fec, eqm, name } pick = Pick::all;
    char text[68] = "";
    if (call.sizeIn >= 1) {
        const int code = readStockInputText(call, text);
        if (code != 0) return code;
        // The text is cut at the first '*' and what follows is ignored: "SRV*X" selects names
        // beginning with "SRV". A lone "*" leaves an empty prefix, which selects each row.
        if (char* star = std::strchr(text, '*'); star != nullptr) {
            *star = 0;
            pick = Pick::prefix;
        } else if (stricmp(text, "FECONLY") == 0) {
            pick = Pick::fec;
        } else if (stricmp(text, "EQMONLY") == 0) {
            pick = Pick::eqm;
        } else {
            pick = Pick::name;
        }
    }
    const int format = formatCode(call.formatOut);
    // Case is ignored for NAME16 to NAME64 output only; USTRING and STRUCT output need the name in
    // the table's own case.
    const bool anyCase = isListNameFormat(format);
    const int prefixLength = static_cast<int>(std::strlen(text));
    auto sameText = [&](const char* a, const char* b, int n) {
        return anyCase ? strnicmp(a, b, n) == 0 : std::strncmp(a, b, static_cast<size_t>(n)) == 0;
    };
    auto selected = [&](const StockPropertyRow& row) {
        switch (pick) {
        case Pick::all:
            return true;
        case Pick::prefix:
            return prefixLength == 0 || sameText(row.name, text, prefixLength);
        case Pick::fec:
            return row.serverProperty != 0;
        case Pick::eqm:
            return row.serverProperty == 0;
        case Pick::name:
            // The comparison ends at the terminator, so this is a match of the whole name, of
            // which the first 32 characters count.
            return sameText(row.name, text, 32);
        }
        return false;
    };

    if (isListNameFormat(format) || format == FMT_USTRING) {
        if (call.sizeOut <= 0) return 73;
        if (call.output == nullptr) return 20;
        const bool ustring = format == FMT_USTRING;
        const int width = ustring ? 32 : GetFormatSize(format);
        const size_t slot = static_cast<size_t>(GetFormatSize(format));
        // This limits the table rows looked at, not the matches. At most one element is written
        // per row, so it also keeps the writes within sizeOut without a further check in the loop.
        const int examined = call.sizeOut < gNrStockProperties ? call.sizeOut : gNrStockProperties;
        int written = 0;
        const char* last = nullptr;
        for (int i = 0; i < examined; ++i) {
            const StockPropertyRow& row = gStockProperty[i];
            if (!selected(row)) continue;
            // Only the name written last is compared, so rows of the same name collapse into one
            // element when they follow each other in the table.
            if (last != nullptr && (ustring ? std::strncmp(last, row.name, 32) == 0 : strnicmp(last, row.name, width) == 0))
                continue;
            char* out = call.output + static_cast<size_t>(written) * slot;
            if (ustring)
                putUString(out, row.sizeOut, row.formatOut, row.name, row.description);
            else
                detail::copy_fixed(out, slot, row.name);
            last = row.name;
            ++written;
        }
        if (written < call.sizeOut) call.returnedSize = written;
        return 0;
    }
    if (format != FMT_STRUCT) return 2;
    // The records are built in storage of this call, one per selected row.
    std::vector<PrpQueryRecord> records;
    // Room for the whole table up front, so the records are never moved while they are added.
    records.reserve(static_cast<size_t>(gNrStockProperties));
    for (int i = 0; i < gNrStockProperties; ++i) {
        if (!selected(gStockProperty[i])) continue;
        records.emplace_back();
        stockRowRecord(i, &records.back());
    }
    // overloads is the number of rows selected, and it is set only when the input narrowed the
    // names: a prefix matching 5 rows puts 5 in each. For the other choices it stays 0 from
    // stockRowRecord.
    if (pick == Pick::name || (pick == Pick::prefix && prefixLength > 0))
        for (PrpQueryRecord& r : records) r.overloads = static_cast<int32_t>(records.size());
    // A name that matches nothing is no error: with no records the answer is 0 with a returned
    // size of 0, provided the output size fits a record form.
    return writePropertyRecords(call, records.data(), static_cast<int>(records.size()));
}

int nstockPropsAnswer(StockCall& call) { return writeStockNumber(call, gNrStockProperties); }

namespace {

bool allStructures(const StockCall& call) { return stricmp(call.device, "ALL") == 0; }

// The structure or bitfield tag of the input (at most 16 characters).
int readTagInput(const StockCall& call, char* tag)
{
    tag[0] = 0;
    // returnedSize is preset to sizeOut, so zero here means that the caller asked for no output.
    if (call.returnedSize == 0) return 73;
    if (call.input == nullptr) return 20;
    if (call.sizeIn == 0) return 73;
    const int format = formatCode(call.formatIn);
    if (format < FMT_CHAR || format > FMT_NAME64) return 2;
    int length = 0;
    if (format == FMT_NAME8 || format == FMT_NAME16 || format == FMT_NAME32 || format == FMT_NAME64) {
        if (call.sizeIn != 1) return 73;
        length = GetFormatSize(format);
    } else if (format == FMT_CHAR) {
        length = call.sizeIn;
    } else {
        return 2;
    }
    // Callers pass a buffer of 17, so 16 characters and the terminator just fit; a longer tag is
    // cut.
    if (length > 16) length = 16;
    const size_t n = strnlen(call.input, static_cast<size_t>(length));
    std::memcpy(tag, call.input, n);
    tag[n] = 0;
    return 0;
}

} // namespace

int structListAnswer(StockCall& call)
{
    const int format = formatCode(call.formatOut);
    if (format == FMT_CHAR || isSimpleStringFormat(format) == 0) return 2;
    if (call.output == nullptr) return 20;
    // count goes in as the room in elements and comes back as the number of names, which becomes
    // the returned size when it is smaller.
    int count = call.sizeOut;
    const int code =
        getRegisteredStructNames(call.output, &count, format, format == FMT_NAME64 ? 1 : 0, allStructures(call) ? 1 : 0);
    if (code != 0) return code;
    if (count < call.sizeOut) call.returnedSize = count;
    return 0;
}

// Runs the listing without a buffer and without room, and uses just the count that it hands back.
int nstructListAnswer(StockCall& call)
{
    int count = 0;
    const int code = getRegisteredStructNames(nullptr, &count, FMT_NAME16, 0, allStructures(call) ? 1 : 0);
    if (code != 0) return code;
    return writeStockNumber(call, count);
}

int taggedStructAnswer(StockCall& call)
{
    char tag[17];
    const int code = readTagInput(call, tag);
    if (code != 0) return code;
    // The same in and out use of count as in structListAnswer. On an error the returned size keeps
    // its preset value.
    int count = call.sizeOut;
    const int cc = queryStructFormat(tag, call.output, formatCode(call.formatOut), &count);
    if (cc != 0) return cc;
    if (count < call.sizeOut) call.returnedSize = count;
    return 0;
}

int bitfieldStructAnswer(StockCall& call)
{
    char tag[17];
    const int code = readTagInput(call, tag);
    if (code != 0) return code;
    // Checked after the tag is read, so a bad input is reported ahead of a bad output format.
    if (formatCode(call.formatOut) != FMT_NAME16I) return 2;
    int count = call.sizeOut;
    const int cc = queryBitfieldFormat("thisfec", tag, call.output, &count);
    if (cc != 0) return cc;
    if (count < call.sizeOut) call.returnedSize = count;
    return 0;
}

} // namespace kosp::stock

namespace kosp::stock {

// Works in place. Since kept never passes i, a row is overwritten only after it has been looked
// at. Rows A, B, a with the name "A" leave A, a in front and return 2; what lies beyond the kept
// rows is stale.
int keepPropertyRows(PrpQueryRecord* rows, int count, const char* name, const char* alias)
{
    int kept = 0;
    for (int i = 0; i < count; ++i) {
        if (strnicmp(Text<64>(rows[i].property).s, name, 64) != 0) continue;
        if (kept != i) rows[kept] = rows[i];
        ++kept;
    }
    // A second pass, because the number of overloads is known only after the whole scan. The alias
    // also has to wait until the rows have been compared by their real names.
    for (int i = 0; i < kept; ++i) {
        rows[i].overloads = kept;
        if (alias != nullptr && alias[0] != 0) detail::copy_fixed(rows[i].property, sizeof rows[i].property, alias);
    }
    return kept;
}

int metaEntryChoice(const char* text, char* property)
{
    property[0] = 0;
    if (text == nullptr || text[0] == 0) return kMetaAll;
    if (text[0] != '.') {
        detail::copy_fixed(property, 64, text);
        property[64] = 0;
        return kMetaAll;
    }
    // Several spellings share a kind. There is no ".MIN" or ".XMIN" here: a minimum is chosen
    // together with its maximum.
    static const struct {
        const char* suffix;
        int kind;
    } kSuffixes[] = {{".HIST", kMetaHist}, {".HST", kMetaHist}, {".DESC", kMetaDesc}, {".DSC", kMetaDesc},
                     {".EGU", kMetaEgu},   {".XEGU", kMetaXEgu}, {".ONLINE", kMetaOnline}, {".MAX", kMetaMax},
                     {".XMAX", kMetaXMax}};
    // strtok_r writes into the string it splits, so it works on a copy, which holds the first 64
    // characters of the list.
    char list[65];
    detail::copy_fixed(list, 64, text);
    list[64] = 0;
    int kinds = 0;
    char* save = nullptr;
    for (char* item = strtok_r(list, ",", &save); item != nullptr; item = strtok_r(nullptr, ",", &save)) {
        strtrm(item);
        for (const auto& s : kSuffixes)
            if (stricmp(item, s.suffix) == 0) kinds |= s.kind;
    }
    // ".HIST,.EGU" gives 2 | 8 = 10. An unknown suffix adds nothing, so a list of unknown suffixes
    // gives 0, which selects no entries.
    return kinds;
}

namespace {

// One kind of entry that a property can yield. Two rows may share a kind, as .MAX and .MIN do.
// With a null description the entry keeps the property's own, which metaEntryRecord copies for
// .ONLINE.
struct MetaEntry {
    int kind;
    const char* suffix;
    // Room and suffix length add up to 63 in each table row (58 + 5 for ".DESC", 56 + 7 for
    // ".ONLINE"), which leaves one of 64 characters for the terminator. A new row has to keep that
    // sum.
    int room;               // characters of the name before the suffix
    const char* description;
};

// The entries in the order they are produced for each property.
constexpr MetaEntry kMetaEntries[] = {
    {kMetaDesc, ".DESC", 58, "description of the property"},
    {kMetaHist, ".HIST", 58, "history of the property"},
    {kMetaOnline, ".ONLINE", 56, nullptr},
    {kMetaEgu, ".EGU", 59, "engineering units of the property"},
    {kMetaXEgu, ".XEGU", 58, "x-axis engineering units of the property"},
    {kMetaMax, ".MAX", 59, "maximum value of the property"},
    {kMetaMax, ".MIN", 59, "minimum value of the property"},
    {kMetaXMax, ".XMAX", 58, "x-axis maximum value of the property"},
    {kMetaXMax, ".XMIN", 58, "x-axis minimum value of the property"},
};

bool entryApplies(const MetaEntry& e, const PrpQueryRecord& row, bool devicePropertyLists)
{
    switch (e.kind) {
    case kMetaDesc: return row.description[0] != 0;
    case kMetaHist: return row.historyShort != 0;
    case kMetaOnline: return !devicePropertyLists && (row.arrayType & 16) != 0;
    case kMetaEgu: return row.units[0] != 0;
    case kMetaXEgu: return row.rangeUnits[0] != 0;
    // Decides for the minimum too: a property whose max is 0 or less gets neither .MAX nor .MIN.
    case kMetaMax: return row.max > 0;
    default: return row.rangeMax > 0;
    }
}

void metaEntryRecord(const MetaEntry& e, const PrpQueryRecord& row, PrpQueryRecord* entry)
{
    std::memset(entry, 0, sizeof(*entry));
    const Text<64> name(row.property);
    std::string text = name.s;
    // A name too long for the suffix goes out without it. A name of 59 characters still takes
    // ".EGU", 63 in all, but not ".DESC", whose room is 58.
    if (static_cast<int>(text.size()) <= e.room) text += e.suffix;
    detail::copy_fixed(entry->property, sizeof entry->property, text.c_str());
    entry->numRows = 1;
    entry->access = 1;
    auto set = [&](int sizeOut, int sizeIn, int formatOut, int formatIn, int rowSize) {
        entry->sizeOut = sizeOut;
        entry->sizeIn = sizeIn;
        entry->formatOut = static_cast<uint8_t>(formatOut & 0xff);
        entry->formatIn = static_cast<uint8_t>(formatIn & 0xff);
        entry->rowSize = static_cast<int16_t>(rowSize);
    };
    switch (e.kind) {
    case kMetaDesc: set(64, 0, FMT_CHAR, FMT_NULL, 64); break;
    case kMetaHist: set(1000, 2, FMT_DBLDBL, FMT_INT32, 1000); break;
    // This entry stands for the property itself, so it takes over the property's sizes, formats
    // and description instead of fixed ones.
    case kMetaOnline:
        std::memcpy(entry->description, row.description, sizeof entry->description);
        entry->sizeOut = row.sizeOut;
        entry->sizeIn = row.sizeIn;
        entry->formatOut = row.formatOut;
        entry->formatIn = row.formatIn;
        entry->rowSize = static_cast<int16_t>(row.sizeOut);
        break;
    case kMetaEgu:
    case kMetaXEgu: set(1, 0, FMT_USTRING, FMT_NULL, 1); break;
    default:
        set(1, 1, FMT_FLOAT, FMT_FLOAT, 1);
        // Maximum and minimum entries replace the access value 1 set above; the other kinds keep
        // it.
        entry->access = 3;
        break;
    }
    if (e.description != nullptr)
        detail::copy_fixed(entry->description, sizeof entry->description, e.description);
}

} // namespace

int writeMetaPropertyEntries(StockCall& call, const PrpQueryRecord* rows, int count, int kinds,
                             bool moduleHasDevicePropertyLists)
{
    const int format = formatCode(call.formatOut);
    if (format != FMT_STRUCT && format != FMT_USTRING && format != FMT_STRING && !isListNameFormat(format))
        return 2;
    if (count < 1) return 161;
    if (call.output == nullptr) return 20;
    // capacity counts entries in each format, while sizeOut counts bytes for STRUCT and STRING.
    // 1000 bytes of STRUCT output hold 1000 / 432 = 2 entries.
    int capacity = call.sizeOut;
    if (format == FMT_STRUCT) {
        if (std::strncmp(call.tagOut, "PRPQSr4", 16) != 0) return 62;
        capacity = call.sizeOut / 432;
    } else if (format == FMT_STRING) {
        const long limit = tagNumber(call);
        if (limit < 1) return 2;
        // A name takes at least one byte, so sizeOut is an upper bound for the number of names;
        // the exact check in bytes follows at the copy.
        capacity = static_cast<int>(std::min<long>(limit, call.sizeOut));
    }
    const size_t slot = format == FMT_STRUCT ? 432 : static_cast<size_t>(GetFormatSize(format));
    int written = 0;
    int position = 0;   // bytes of a STRING answer
    for (int i = 0; i < count && written < capacity; ++i) {
        // Overloads of one property follow each other, and only the first row of such a run
        // produces entries.
        if (i > 0 && strnicmp(Text<64>(rows[i].property).s, Text<64>(rows[i - 1].property).s, 64) == 0) continue;
        for (const MetaEntry& e : kMetaEntries) {
            // Tested again for each entry, because a single property can yield several.
            if (written >= capacity) break;
            if ((kinds & e.kind) == 0 || !entryApplies(e, rows[i], moduleHasDevicePropertyLists)) continue;
            PrpQueryRecord entry;
            metaEntryRecord(e, rows[i], &entry);
            const Text<64> name(entry.property);
            if (format == FMT_STRUCT) {
                std::memcpy(call.output + static_cast<size_t>(written) * slot, &entry, sizeof entry);
            } else if (format == FMT_USTRING) {
                putUString(call.output + static_cast<size_t>(written) * slot, entry.sizeOut, entry.formatOut, name.s,
                           Text<64>(entry.description).s);
            } else if (format == FMT_STRING) {
                const int length = static_cast<int>(std::strlen(name.s)) + 1;
                if (position + length <= call.sizeOut) {
                    std::memcpy(call.output + position, name.s, static_cast<size_t>(length));
                    position += length;
                }
            } else {
                detail::copy_fixed(call.output + static_cast<size_t>(written) * slot, slot, name.s);
            }
            ++written;
            // A full answer after a maximum entry ends without its minimum.
            if (written == capacity && (std::strcmp(e.suffix, ".MAX") == 0 || std::strcmp(e.suffix, ".XMAX") == 0))
                return 0;
        }
    }
    if (written < capacity) {
        if (format == FMT_STRING)
            call.returnedSize = position;
        else
            call.returnedSize = format == FMT_STRUCT ? written * 432 : written;
    }
    return 0;
}

} // namespace kosp::stock
