// Runs the stock and meta-property answers, chosen by name or suffix, on
// fuzzed call frames (formats, sizes, tags, device names) and input bytes.
// Input and output buffers hold exactly what the frame describes, so a
// write past the output buffer is caught.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/kosp_server_fuzz_support.h"
#include "kosp/net/meta_properties.h"
#include "kosp/net/stock_table.h"
#include "kosp/runtime/bitfields.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/struct_registry.h"
#include "kosp/runtime/system_structs.h"
#include "kosp/server/model/registration.h"
#include "kosp/services/alarms/alarm_definitions.h"
#include "kosp/services/alarms/alarm_server.h"
#include "kosp/services/alarms/alarm_watch.h"
#include "kosp/services/stock/stock_handlers.h"
#include "kosp/services/stock/stock_queries.h"

namespace {

using namespace kosp::stock;

// A cursor over the fuzzer's bytes, passed by reference so that each choice uses up its own bytes.
// The pointer and the remaining count move together. An exhausted input keeps yielding zeros and
// empty texts, so callers need no length checks.
struct Input {
    const uint8_t* p;
    size_t n;
    uint8_t byte() { return n > 0 ? (--n, *p++) : 0; }
    // Gives 0 to limit - 1 from two bytes; a joined value of 1280 with limit 1200 gives 80. The
    // limit must be positive.
    int small(int limit) { return (byte() | (byte() << 8)) % limit; }
    std::string text(size_t most)
    {
        std::string s;
        // The length byte comes first: with most = 16, a byte of 20 asks for 20 % 17 = 3
        // characters. std::min takes n by reference, so it sees the count after that byte has been
        // consumed, and the text cannot run past the input.
        const size_t length = std::min<size_t>(byte() % (most + 1), n);
        s.assign(reinterpret_cast<const char*>(p), length);
        p += length;
        n -= length;
        return s;
    }
};

// Formats the answers meet, and a fuzzed byte beside them.
int pickFormat(Input& in)
{
    static const int kFormats[] = {
        kosp::FMT_NAME8,  kosp::FMT_NAME16, kosp::FMT_NAME32,  kosp::FMT_NAME48, kosp::FMT_NAME64,
        kosp::FMT_CHAR,   kosp::FMT_STRUCT, kosp::FMT_USTRING, kosp::FMT_STRING, kosp::FMT_INT16,
        kosp::FMT_INT32,  kosp::FMT_UINT32, kosp::FMT_FLOAT,   kosp::FMT_DOUBLE, kosp::FMT_NAME16I,
        kosp::FMT_NAME64DBLDBL, kosp::FMT_NAME16INTINT, kosp::FMT_INTINT, kosp::FMT_NULL};
    const uint8_t b = in.byte();
    constexpr int n = sizeof kFormats / sizeof kFormats[0];
    // Each of the 19 table entries answers to two byte values: 20 picks index 1, FMT_NAME16. Bytes
    // from 38 up become raw codes, so 100 gives 612, whether or not such a format exists.
    return b < 2 * n ? kFormats[b % n] : 512 + b;
}

// Bytes of count elements of a format as the contract sizes them.
size_t bytesOf(int format, int count)
{
    // For these two formats the count is already a number of bytes.
    if (format == kosp::FMT_STRUCT || format == kosp::FMT_STRING) return static_cast<size_t>(count);
    // A negative format size is raised to zero; cast to size_t it would ask for an enormous
    // buffer.
    return static_cast<size_t>(count) * static_cast<size_t>(std::max(GetFormatSize(format), 0));
}

// The static initialiser runs this once per process. What the handlers change in the module or its
// alarms therefore stays for later inputs.
void registerLayoutsOnce()
{
    static const bool done = [] {
        // Module directories, manifests and logs go to a home of its own.
        kosp::fuzz::useFuzzHome("kosp_stock_fuzz");
        initControlStructs();
        AddFieldToStruct("FzRecord", 0, 1, kosp::FMT_INT32, "count");
        AddFieldToStruct("FzRecord", 4, 4, kosp::FMT_CHAR, "name");
        SealTaggedStruct("FzRecord", 8, 1);
        OpenBitField("thisfec", "FzBits", kosp::FMT_INT32);
        AddFieldToBitField("thisfec", "FzBits", 0x0F, "low");
        using namespace kosp::server;
        RegisterEquipmentModule("/CTX/FUZZ", "FZEQM", 5, nullptr, nullptr, nullptr, 0, nullptr);
        // Two registrations under one name, differing in size and format, so that requests for
        // SINE meet both.
        RegisterProperty("FZEQM", "SINE", 100, kosp::FMT_FLOAT, 1, "sine");
        RegisterProperty("FZEQM", "SINE", 10, kosp::FMT_DOUBLE, 1, "double sine");
        RegisterProperty("FZEQM", "COUNTER", 1, kosp::FMT_INT32, 3, "counter");
        DTYPE out{};
        out.elementCount = 8;
        out.format = kosp::FMT_FLOAT;
        UnitsRecord units{};
        std::strcpy(units.units, "mA");
        units.maximum = 5;
        RegisterPropertyInformationEx("FZEQM", "CHANNELS", &out, nullptr, 3, 16, 0, "channels", &units, &units, 0, "");
        RegisterDeviceName("FZEQM", "D0", 0);
        RegisterDeviceName("FZEQM", "D1", 1);
        // Number 2 is left out, so the device numbers have a gap.
        RegisterDeviceName("FZEQM", "D3", 3);
        kosp::stock::installStockServices();
        // Alarms, definitions and a watch entry for the alarm handlers; the
        // module counts as known to the central alarm server (nothing is
        // sent anywhere).
        using namespace kosp::alarms;
        // Filters written through ALMFILTERS resolve nothing beyond this host.
        setenv("KOSP_STANDALONE", "TRUE", 0);
        installAlarmServer();
        isCentralAlarmServer(1);
        initAlarmServer();
        // Needs the registration of FZEQM above, as the looked-up module is used without a null
        // check.
        getExportListItem("FZEQM")->alarms.casCleared = 1;
        kosp::alarms::ADSStruct d{};
        std::strcpy(d.almTag, "fuzz");
        d.almCode = 600;
        d.almSeverity = 5;
        // Formats are stored here less 512, as in the contracts that runHandler builds. The length
        // of 4 matches the four integers passed to SetAlarm for code 600.
        d.almDataFormat = kosp::FMT_INT32 - 512;
        d.almDataLen = 4;
        AppendAlarmInfoTable("FZEQM", &d);
        const int32_t data[4] = {1, 2, 3, 4};
        SetAlarm("FZEQM", 0, 600, data);
        SetAlarm("FZEQM", 1, 34, "text");
        SetAlarmEx("FZEQM", 3, 0x20010041, "/CTX/SRV/DEV[PRP]", 1);
        AlarmWatchSettings s{};
        AppendAlarmWatchTable("FZEQM", "COUNTER", "D1", 1, kosp::FMT_INT32, 0, 5, 0, &s);
        return true;
    }();
    (void)done;
}

// Builds one call frame from the input and hands it to one of nine answers. The order of the reads
// is the layout of the saved corpus: moving one changes what every later byte means.
void runAnswer(Input& in)
{
    StockCall call;
    const int which = in.byte() % 9;
    call.formatOut = pickFormat(in);
    call.formatIn = pickFormat(in);
    call.sizeOut = in.small(1200) - 4;   // a few negative sizes too
    call.sizeIn = in.small(80) - 2;
    call.returnedSize = call.sizeOut;
    const std::string tag = in.text(16);
    std::memcpy(call.tagOut, tag.data(), tag.size());
    const std::string device = in.text(8);
    // The frame only points at the device text, so the string must outlive the call.
    call.device = device.c_str();

    std::vector<char> input(bytesOf(call.formatIn, std::max(call.sizeIn, 0)));
    for (char& c : input) c = static_cast<char>(in.byte());
    call.input = input.empty() ? nullptr : input.data();
    // The vector has exactly the described size and starts zeroed. An empty one is passed as null,
    // so the answers also meet a missing buffer.
    std::vector<char> output(bytesOf(call.formatOut, std::max(call.sizeOut, 0)));
    call.output = output.empty() ? nullptr : output.data();
    if (call.sizeOut < 0) return;   // the server never makes such a contract

    // Zero to five query records, overlaid with raw bytes. A short text leaves the rest of its
    // record zero, and as the length comes from one byte, at most 255 bytes of a record are
    // fuzzed. Names inside may lack a closing zero.
    std::vector<PrpQueryRecord> rows(static_cast<size_t>(in.byte() % 6));
    for (PrpQueryRecord& r : rows) {
        const std::string raw = in.text(sizeof r);
        std::memcpy(&r, raw.data(), raw.size());
    }
    switch (which) {
    case 0: stockPropsAnswer(call); break;
    case 1: nstockPropsAnswer(call); break;
    case 2: structListAnswer(call); break;
    case 3: nstructListAnswer(call); break;
    case 4: taggedStructAnswer(call); break;
    case 5: bitfieldStructAnswer(call); break;
    case 6: writePropertyRecords(call, rows.data(), static_cast<int>(rows.size())); break;
    case 7: writePropertyNames(call, rows.data(), static_cast<int>(rows.size()), false); break;
    default: {
        char property[65];
        // Here the device text selects which meta entries are written; bit 0 of the result is also
        // passed on as a flag.
        const int kinds = metaEntryChoice(device.c_str(), property);
        writeMetaPropertyEntries(call, rows.data(), static_cast<int>(rows.size()), kinds, (kinds & 1) != 0);
        break;
    }
    }
}

// A handler of the stock table or a meta suffix on a fuzzed contract of
// the registered module.
void runHandler(Input& in)
{
    static const char* const kSuffixes[] = {".EGU", ".XEGU", ".MIN", ".MAX", ".XMAX", ".DESC", ".URL", ".NAM",
                                            ".DMASK.3.NAM", ".ONLINE.NAM"};
    auto* c = new kosp::server::ContractListEntry{};
    const uint8_t pick = in.byte();
    StockHandler handler;
    std::string property;
    // An odd byte takes a row of the stock table, whose index gives both name and handler so that
    // they match. An even byte joins a suffix to a registered property and lets IsMetaProperty
    // find the handler's number.
    if (pick & 1) {
        const int row = in.byte() % gNrStockProperties;
        property = gStockProperty[row].name;
        handler = getStockHandler(row);
    } else {
        const char* suffix = kSuffixes[in.byte() % (sizeof kSuffixes / sizeof kSuffixes[0])];
        property = std::string(in.byte() & 1 ? "CHANNELS" : "SINE") + suffix;
        char base[kMetaNameSize];
        handler = getMetaHandler(IsMetaProperty(property.c_str(), base, nullptr, 0));
    }
    std::strncpy(c->c.property, property.c_str(), 64);
    const std::string device = in.text(12);
    std::strncpy(c->c.device, device.c_str(), 64);
    // Bytes 250 to 255 name a module that was not registered, so the look-up below is tried with
    // an unknown name too.
    std::strncpy(c->c.eqm, in.byte() < 250 ? "FZEQM" : "NOEQM", 8);
    const int formatOut = pickFormat(in);
    const int formatIn = pickFormat(in);
    // The contract keeps a format in one byte: 612 is stored as 100, and the buffer sizes below
    // add the 512 back.
    c->c.formatOut = static_cast<uint8_t>(formatOut - 512);
    c->c.formatIn = static_cast<uint8_t>(formatIn - 512);
    c->c.sizeOut = in.small(600) - 2;
    c->c.sizeIn = in.small(700) - 2;   // room for one alarm definition or watch record
    c->c.access = static_cast<uint8_t>(in.byte() & 3);
    const std::string tag = in.text(16);
    std::memcpy(c->c.tagOut, tag.data(), tag.size());
    const std::string tagIn = in.text(16);
    std::memcpy(c->c.tagIn, tagIn.data(), tagIn.size());
    c->module = kosp::server::getExportListItem(c->c.eqm);
    // Negative sizes skip the handler, but the contract is still deleted.
    if (c->c.sizeOut >= 0 && c->c.sizeIn >= 0) {
        std::vector<char> input(bytesOf(512 + c->c.formatIn, c->c.sizeIn));
        for (char& b : input) b = static_cast<char>(in.byte());
        std::vector<char> output(bytesOf(512 + c->c.formatOut, c->c.sizeOut));
        handler(c, input.empty() ? nullptr : input.data(), output.empty() ? nullptr : output.data());
    }
    delete c;
}

// Passes arbitrary names to the classifiers. Their results are mostly ignored, as the run looks
// for bad memory accesses and not for wrong answers.
void runNames(Input& in)
{
    const std::string name = in.text(80);
    char base[kMetaNameSize];
    char suffix[kMetaNameSize];
    // The suffix buffer starts uninitialised, so it is read only after a match.
    if (IsMetaProperty(name.c_str(), base, suffix, in.byte() & 1) != 0) {
        int16_t format = 0;
        int32_t size = 0;
        getMetaFormatAndSize(suffix, &format, &size);
    }
    uint32_t mask = 0;
    IsGatedModifier(name.c_str(), pickFormat(in), "FZEQM", "DEV", base, &mask);
    usesGateFunction(name.c_str());
    IsStockProperty(name.c_str());
    IsStaticProperty(name.c_str());
    IsFecProperty(name.c_str());
    std::vector<std::string> items;
    for (int i = in.byte() % 4; i > 0; --i) items.push_back(in.text(140));
    std::vector<const char*> pointers;
    // Pointers are gathered only once the list is complete: a growing vector moves its strings,
    // which would leave earlier c_str() pointers dangling.
    for (const std::string& s : items) pointers.push_back(s.c_str());
    assignKeyValue(name.c_str(), pointers.data(), static_cast<int>(pointers.size()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    registerLayoutsOnce();
    Input in{data, size};
    const uint8_t mode = in.byte();
    // Remainder 1 runs an answer, 2 a handler and 0 the names. An empty input reads as mode 0 and
    // tests an empty name.
    if (mode % 3 == 1)
        runAnswer(in);
    else if (mode % 3 == 2)
        runHandler(in);
    else
        runNames(in);
    return 0;
}
