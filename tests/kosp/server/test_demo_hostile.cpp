// Hostile single calls against the demo server process: every property that
// the running server exports, found through its own stock queries (a
// property or module added to the demo is covered without touching this
// file), asked in every format and at counts from 0 to 2^31-1 and negative,
// read and read+write, plus every stock property read. A module that wrote
// its own type into whatever the caller asked for overruns the contract's
// buffer or stores misaligned; under the sanitizers that ends the server.
// Every call must be answered, and the server must still answer and end
// cleanly afterwards.
//
// The full product (properties x ~70 formats x 10 counts x 2 accesses) is
// too long for a busy machine under the sanitizers; the table takes every
// format at a few counts and every count at a few formats, which reaches
// each handler branch that looks at the format or at the count.
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "demo_support.h"
#include "kosp/net/stock_table.h"
#include "kosp/runtime/formats.h"
#include "request_support.h"

using namespace kosp;
using kosp::test::Call;

namespace {

using DemoHostile = test::SiteDemoServerTest;

constexpr int kAnswerBoundMs = 30000;

const std::vector<int> kCounts = {0, 1, 2, 65, 1025, 262145, 100000000, INT_MAX, -1, INT_MIN};
// The counts at which every format is asked, and the formats at which every
// count is asked.
const std::vector<int> kCountsForEveryFormat = {1, 65};
const std::vector<int> kFormatsForEveryCount = {FMT_DOUBLE, FMT_FLOAT, FMT_INT32, FMT_BYTE,  FMT_CHAR,
                                                FMT_STRING, FMT_NAME64, FMT_IMAGE, FMT_STRUCT};

std::vector<int> everyFormat()
{
    std::vector<int> f;
    for (int code = FMT_DOUBLE; code <= FMT_GSPECTRUM; ++code)
        if (GetFormatSize(code) != 0 || code == FMT_STRUCT) f.push_back(code);
    f.push_back(FMT_DEFAULT);
    return f;
}

// Data come with code 0 and with a warning (0x4000, e.g. a list that may
// differ per device).
bool valid(const test::Block& b) { return b.h.compCode == 0 || (b.h.compCode & 0x4000) != 0; }

class Caller {
public:
    explicit Caller(int port) : port_(port) {}

    // The blocks of the answer to one call, in block order; empty when no
    // first block came within the bound. whole: wait for every block.
    std::vector<test::Block> call(Call c, bool whole)
    {
        c.id = id_ = id_ % 30000 + 1;
        client_.send(port_, test::requestPacket(7, {c}));
        std::map<int, test::Block> blocks;
        for (;;) {
            const std::vector<char> d = client_.receive(kAnswerBoundMs);
            if (d.empty()) break;
            for (const test::Block& b : test::parseResponse7(d))
                if (b.h.subId == c.id) blocks[b.h.blkNum] = b;
            if (!blocks.empty() && (!whole || static_cast<int>(blocks.size()) >= blocks.begin()->second.h.numBlks))
                break;
        }
        std::vector<test::Block> out;
        for (auto& [n, b] : blocks) out.push_back(b);
        return out;
    }

    // A list of names of width characters from a stock query of the module.
    // input: a name the query takes (a property whose own devices are
    // asked for).
    std::vector<std::string> names(const std::string& eqm, const std::string& device, const char* property,
                                   int format, int capacity, const std::string& input = "")
    {
        Call c;
        c.eqm = eqm;
        c.device = device;
        c.property = property;
        c.sizeOut = capacity;
        c.formatOut = format;
        if (!input.empty()) {
            c.formatIn = FMT_NAME64;
            c.sizeIn = 1;
            c.input.assign(64, 0);
            input.copy(c.input.data(), 63);
        }
        const int width = GetFormatSize(format);
        std::string bytes;
        for (const test::Block& b : call(c, true))
            if (valid(b)) bytes.append(b.data.begin(), b.data.end());
        std::vector<std::string> out;
        for (size_t at = 0; at + static_cast<size_t>(width) <= bytes.size(); at += static_cast<size_t>(width)) {
            const std::string name(bytes.c_str() + at, strnlen(bytes.c_str() + at, static_cast<size_t>(width)));
            if (!name.empty()) out.push_back(name);
        }
        return out;
    }

    std::string text(const std::string& eqm, const char* property, int capacity)
    {
        Call c;
        c.eqm = eqm;
        c.property = property;
        c.sizeOut = capacity;
        c.formatOut = FMT_CHAR;
        std::string bytes;
        for (const test::Block& b : call(c, true))
            if (valid(b)) bytes.append(b.data.begin(), b.data.end());
        return bytes.substr(0, strnlen(bytes.c_str(), bytes.size()));
    }

private:
    int port_;
    int id_ = 0;
    test::UdpClient client_;
};

struct Target {
    std::string eqm;
    std::string device;
    std::string property;
};

// The modules of the server process fecName from its manifest (the stock
// property MANIFEST), their properties, each with its first device (its own
// devices when it has some).
std::vector<Target> exportedProperties(Caller& caller, const std::string& fecName)
{
    std::set<std::string> modules;
    std::istringstream manifest(caller.text("DEMEQM", "MANIFEST", 8000));
    std::string line;
    while (std::getline(manifest, line)) {
        std::vector<std::string> cells;
        std::istringstream row(line);
        for (std::string cell; std::getline(row, cell, ',');) {
            cell.erase(0, cell.find_first_not_of(' '));
            cells.push_back(cell);
        }
        if (cells.size() > 3 && cells[3] == fecName) modules.insert(cells[2]);
    }
    std::vector<Target> t;
    for (const std::string& eqm : modules) {
        const std::vector<std::string> devices = caller.names(eqm, "#0", "DEVICES", FMT_NAME64, 64);
        const std::string first = devices.empty() ? "#0" : devices.front();
        const std::vector<std::string> properties = caller.names(eqm, first, "PROPERTIES", FMT_NAME64, 512);
        for (const std::string& p : properties) {
            // Devices of its own: named by the property's ".NAM" companion.
            // The last one: a channel 0 would read as zero in any format.
            std::vector<std::string> own;
            if (std::find(properties.begin(), properties.end(), p + ".NAM") != properties.end())
                own = caller.names(eqm, first, (p + ".NAM").c_str(), FMT_NAME64, 64);
            t.push_back({eqm, own.empty() ? first : own.back(), p});
        }
    }
    return t;
}

Call hostileCall(const Target& t, int format, int count, bool write)
{
    Call c;
    c.eqm = t.eqm;
    c.device = t.device;
    c.property = t.property;
    c.sizeOut = count;
    c.formatOut = format;
    if (write) {
        // One zeroed element of the same format (with its header) as the
        // input: a whole input, not the first part of a split one.
        c.access = 3;
        c.formatIn = format;
        c.sizeIn = 1;
        const int bytes = GetFormatSize(format) + (isAdjustableLengthFormat(format) ? 0 : GetFormatHeaderSize(format));
        c.input.assign(static_cast<size_t>(std::max(bytes, 1)), 0);
    }
    return c;
}

// The first value of a numeric answer, or NaN.
double firstValue(const test::Block& b, int format)
{
    if (!valid(b) || b.data.size() < static_cast<size_t>(GetFormatSize(format))) return NAN;
    const char* d = b.data.data();
    switch (format) {
    case FMT_DOUBLE: { double v; std::memcpy(&v, d, sizeof v); return v; }
    case FMT_FLOAT: { float v; std::memcpy(&v, d, sizeof v); return v; }
    case FMT_INT32: { int32_t v; std::memcpy(&v, d, sizeof v); return v; }
    case FMT_INT16: { int16_t v; std::memcpy(&v, d, sizeof v); return v; }
    default: return NAN;
    }
}

TEST_F(DemoHostile, NumbersReadInAnyNumericFormatAgree)
{
    // A value asked as DOUBLE, FLOAT, INT32 or INT16 is the same number
    // (values that move between calls, a counter or a temperature, move by
    // little from one call to the next): a module that stored its own type would deliver its bits
    // read as another type.
    Caller caller(server.udpPort());
    int compared = 0;
    for (const Target& t : exportedProperties(caller, server.fecName)) {
        std::vector<std::pair<int, double>> values;
        for (const int format : {FMT_FLOAT, FMT_DOUBLE, FMT_INT32, FMT_INT16}) {
            const std::vector<test::Block> answer = caller.call(hostileCall(t, format, 1, false), false);
            ASSERT_FALSE(answer.empty()) << t.eqm << "/" << t.device << "[" << t.property << "]";
            const double v = firstValue(answer.front(), format);
            if (!std::isnan(v)) values.push_back({format, v});
        }
        for (size_t i = 1; i < values.size(); ++i) {
            ++compared;
            EXPECT_NEAR(values[i].second, values[i - 1].second, 1.5 + 1e-3 * std::fabs(values[i - 1].second))
                << t.eqm << "/" << t.device << "[" << t.property << "] as " << GetFormatAsString(values[i].first)
                << " and as " << GetFormatAsString(values[i - 1].first);
        }
    }
    EXPECT_GT(compared, 10);
}

// The first of the calls that got no answer, told; empty when every one was
// answered. The calls after it are not made: a server that stopped
// answering would make each wait out the bound.
std::string firstUnanswered(Caller& caller, const std::vector<Call>& calls)
{
    for (const Call& c : calls) {
        if (!caller.call(c, false).empty()) continue;
        std::ostringstream told;
        told << c.eqm << "/" << c.device << "[" << c.property << "] " << c.sizeOut << " x "
             << GetFormatAsString(c.formatOut) << (c.access & 2 ? " (write)" : "");
        return told.str();
    }
    return "";
}

// Still serving: a plain read succeeds once the contracts of the calls made
// have expired (the table may be full of them for a while).
void expectStillServing(Caller& caller)
{
    Call plain;
    plain.property = "COUNTER";
    plain.sizeOut = 1;
    plain.formatOut = FMT_INT32;
    int code = -1;
    for (int attempt = 0; attempt < 300 && code != 0; ++attempt) {
        if (attempt > 0) usleep(100000);
        const std::vector<test::Block> answer = caller.call(plain, false);
        ASSERT_FALSE(answer.empty());
        code = answer.front().h.compCode;
    }
    EXPECT_EQ(code, 0);
}

TEST_F(DemoHostile, EveryPropertyInEveryFormatAndCountIsAnswered)
{
    // The stock properties are read from a second demo server, which starts
    // now and takes its calls side by side with this one: each server's
    // cycle answers one call at a time.
    const std::string stockHome = dir() + "/stock/";
    ASSERT_EQ(mkdir(stockHome.c_str(), 0700), 0);
    test::DemoServer stockServer;
    stockServer.useNameServer(nameServer.port());
    stockServer.beginStart(stockHome);

    Caller caller(server.udpPort());
    const std::vector<Target> exported = exportedProperties(caller, server.fecName);
    // The demo's modules, as the server lists them: a check that the lists
    // were read, not a list this test keeps.
    std::set<std::string> modules;
    for (const Target& t : exported) modules.insert(t.eqm);
    ASSERT_GE(modules.size(), 5u);
    ASSERT_GE(exported.size(), 15u);

    const std::vector<int> formats = everyFormat();
    std::vector<Call> exportedCalls;
    for (const Target& t : exported) {
        for (const bool write : {false, true}) {
            for (const int format : formats)
                for (const int count : kCountsForEveryFormat) exportedCalls.push_back(hostileCall(t, format, count, write));
            for (const int format : kFormatsForEveryCount)
                for (const int count : kCounts) exportedCalls.push_back(hostileCall(t, format, count, write));
        }
        // Gated meta-properties call the module with the caller's format.
        for (const char* suffix : {".BIT.1", ".MASK.3", ".DMASK.1"})
            for (const int format : formats)
                exportedCalls.push_back(hostileCall({t.eqm, t.device, t.property + suffix}, format, 1, false));
    }
    // Every stock property, read.
    std::vector<Call> stockCalls;
    std::set<std::string> seen;
    for (int i = 0; i < stock::gNrStockProperties; ++i) {
        const Target t{"DEMEQM", "DEV1", stock::gStockProperty[i].name};
        if (!seen.insert(t.property).second) continue;
        for (const int format : formats) stockCalls.push_back(hostileCall(t, format, 1, false));
        for (const int format : {FMT_INT32, FMT_CHAR})
            for (const int count : kCounts) stockCalls.push_back(hostileCall(t, format, count, false));
    }

    ASSERT_TRUE(stockServer.awaitStart());
    Caller stockCaller(stockServer.udpPort());
    auto stockReads = std::async(std::launch::async, [&] { return firstUnanswered(stockCaller, stockCalls); });
    EXPECT_EQ(firstUnanswered(caller, exportedCalls), "") << "unanswered";
    EXPECT_EQ(stockReads.get(), "") << "unanswered";

    expectStillServing(caller);
    expectStillServing(stockCaller);
    EXPECT_EQ(stockServer.stop(), 0);
    RecordProperty("calls", static_cast<int>(exportedCalls.size() + stockCalls.size()));
}

// The demo server with the sanitizer watching dead stack frames, so that a
// text pointer left to one is found.
class DemoTextPointers : public test::SiteDemoServerTest {
protected:
    void prepareHome() override
    {
        const char* given = std::getenv("ASAN_OPTIONS");
        server.environment.push_back(
            {"ASAN_OPTIONS", std::string(given != nullptr ? given : "") + ":detect_stack_use_after_return=1"});
    }
};

// The first text of a packed text-pointer answer.
std::string firstText(const test::Block& b) { return std::string(b.data.data(), strnlen(b.data.data(), b.data.size())); }

TEST_F(DemoTextPointers, EveryTextPropertyReadAsTextPointersGivesItsText)
{
    // A handler hands the conversion its text; for a caller of STRING or
    // KEYVALUE the output holds pointers to it, which the server follows
    // after the handler returned.
    Caller caller(server.udpPort());
    int texts = 0;
    for (const Target& t : exportedProperties(caller, server.fecName)) {
        const std::vector<test::Block> plain = caller.call(hostileCall(t, FMT_NAME64, 1, false), true);
        if (plain.empty() || !valid(plain.front()) || firstText(plain.front()).empty()) continue;
        const std::string expected = firstText(plain.front()).substr(0, 64);
        ++texts;
        // The tag gives the number of texts; the size, the bytes they may
        // take.
        for (const int format : {FMT_STRING, FMT_KEYVALUE}) {
            for (const int bytes : {1, 64, 1024}) {
                Call c = hostileCall(t, format, bytes, false);
                for (const char* tag : {"", "1", "3", "ANY"}) {
                    c.tagOut = tag;
                    const std::vector<test::Block> answer = caller.call(c, true);
                    const std::string what = t.eqm + "/" + t.device + "[" + t.property + "] " + std::to_string(bytes) +
                                              " bytes of " + GetFormatAsString(format) + " tag '" + tag + "'";
                    ASSERT_FALSE(answer.empty()) << what;
                    if (valid(answer.front()) && bytes > static_cast<int>(expected.size())) {
                        EXPECT_EQ(firstText(answer.front()), expected) << what;
                    }
                }
            }
        }
    }
    EXPECT_GE(texts, 2);
    // DEVNAME hands its text over in either form.
    for (const int format : {FMT_STRING, FMT_KEYVALUE}) {
        Call devname = hostileCall({"DEMEQM", "DEV2", "DEVNAME"}, format, 64, false);
        devname.tagOut = "1";
        const std::vector<test::Block> answer = caller.call(devname, true);
        ASSERT_FALSE(answer.empty());
        EXPECT_EQ(answer.front().h.compCode, 0) << GetFormatAsString(format);
        EXPECT_EQ(firstText(answer.front()), "demo device 2") << GetFormatAsString(format);
    }
}

} // namespace
