/*
 * Pins down how a property name such as "VOLTAGE.EGU" is split into base and suffix, and what the
 * rest of the suffix code makes of it: default format and size, bit or channel gating, and the
 * handler of a table row. Most tests walk a local table of cases and print the failing text with
 * the result. The row numbers IsMetaProperty returns are the same ones getMetaHandler takes, so
 * the split table also tells which suffix a handler row stands for. The channel gate hook and the
 * installed handlers are process-wide, so the tests that set them put null back before they end.
 */
#include "kosp/net/meta_properties.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kosp/runtime/formats.h"

using namespace kosp::stock;

namespace {

// Holds the arguments of the last hook call, so a test that clears it first can tell from an empty
// text that the hook was not asked.
std::string gLastGateQuery;

// Answers for the channel gate hook: the property CHANNELS counts as a channel array and other
// names do not. The arguments are recorded before the answer, so a refused query shows up too.
int channelWithoutDeviceList(const char* module, const char* property, const char* device)
{
    gLastGateQuery = std::string(module) + "|" + property + "|" + device;
    return std::string(property) == "CHANNELS" ? kGateChannels : kGateNone;
}

} // namespace

TEST(MetaProperties, SuffixTable)
{
    EXPECT_EQ(NrStockModifiers, 29);
    // The array counts from 0 but IsMetaProperty returns rows from 1, with 0 for no match: ".EGU"
    // at index 0 is row 1 and ".URL" at index 28 is row 29. Inserting a row shifts the numbers
    // expected further down.
    EXPECT_STREQ(StockModifier[0].suffix, ".EGU");
    EXPECT_STREQ(StockModifier[28].suffix, ".URL");
    int gates = 0, threaded = 0;
    for (const StockModifierRow& row : StockModifier) {
        gates += row.handler == MetaHandlerId::gate;
        threaded += row.separateThread;
        // A nonzero inside is allowed on gate rows alone; another handler with it fails here under
        // its suffix.
        if (row.inside != 0) {
            EXPECT_EQ(row.handler, MetaHandlerId::gate) << row.suffix;
        }
    }
    EXPECT_EQ(gates, 5);
    EXPECT_EQ(threaded, 10);
}

TEST(MetaProperties, IsMetaPropertySplitsBaseAndSuffix)
{
    struct Case {
        const char* name;
        int skipArchive;
        int row;
        const char* base;
        const char* suffix;
    };
    // A trailing .NAM wins over a gate suffix, but the base differs: "A.BIT.3.NAM" keeps
    // "A.BIT.3", while "V.DMASK.5.NAM" and "V.ONLINE.NAM" come down to "V". Case is ignored for
    // "voltage.egu" but not for "V.bit.3". With skipArchive 1, "A.ARCH" is no match, and with 0 it
    // is row 11.
    const Case cases[] = {
        {"VOLTAGE.EGU", 0, 1, "VOLTAGE", "EGU"},
        {"voltage.egu", 0, 1, "voltage", "egu"},
        {"VOLTAGE", 0, 0, "", ""},
        {"A.NAM.NAM", 0, 0, "", ""},
        {"A.BIT.3.NAM", 0, 17, "A.BIT.3", "NAM"},
        {"A.RBAVE.HIST", 0, 7, "A", "HIST"},
        {"A.RBMIN.HST", 0, 8, "A", "HST"},
        {"A.ARCH", 1, 0, "", ""},
        {"A.ARCH", 0, 11, "A", "ARCH"},
        {"A.AR", 0, 26, "A", "AR"},
        {"V.BIT.3", 0, 19, "V", "BIT.3"},
        {"V.MASK.0xF0", 0, 20, "V", "MASK.0xF0"},
        {"V.GATE.7", 0, 21, "V", "GATE.7"},
        {"V.DMASK.5", 0, 22, "V", "DMASK.5"},
        {"V.DMASK.5.NAM", 0, 17, "V", "NAM"},
        {"V.ONLINE.NAM", 0, 17, "V", "NAM"},
        {"V.ONLINE", 0, 23, "V", "ONLINE"},
        {"V.bit.3", 0, 0, "", ""},
        {"A.B.XMAX", 0, 6, "A.B", "XMAX"},
        {"V.RBSUMMARY", 0, 16, "V", "RBSUMMARY"},
        {"V.Dsc", 0, 28, "V", "Dsc"},
        {"V.URL", 0, 29, "V", "URL"},
        {"V.HIST@", 0, 9, "V", "HIST@"},
        {"V.EGUX", 0, 0, "", ""},
    };
    for (const Case& c : cases) {
        char base[kMetaNameSize] = "";
        char suffix[kMetaNameSize] = "";
        EXPECT_EQ(IsMetaProperty(c.name, base, suffix, c.skipArchive), c.row) << c.name;
        // Without a match the buffers are not compared, so the empty texts in those cases promise
        // nothing about their content.
        if (c.row == 0) continue;
        EXPECT_STREQ(base, c.base) << c.name;
        EXPECT_STREQ(suffix, c.suffix) << c.name;
    }
    EXPECT_EQ(IsMetaProperty(nullptr, nullptr, nullptr, 0), 0);
    // Both outputs may be null when the caller wants the row number alone.
    EXPECT_EQ(IsMetaProperty("V.EGU", nullptr, nullptr, 0), 1);
    // Only the first 64 characters are read.
    const std::string longName = std::string(63, 'A') + ".EGU";
    char base[kMetaNameSize];
    char suffix[kMetaNameSize];
    // 63 letters and ".EGU" make 67 characters; the first 64 end at the dot, so no suffix is left
    // to match.
    EXPECT_EQ(IsMetaProperty(longName.c_str(), base, suffix, 0), 0);
    // 60 letters and ".EGU" make exactly 64, the longest name that still matches.
    EXPECT_EQ(IsMetaProperty((std::string(60, 'A') + ".EGU").c_str(), base, suffix, 0), 1);
    EXPECT_EQ(std::string(base), std::string(60, 'A'));
}

TEST(MetaProperties, CallersOnManyThreadsKeepTheirOwnResults)
{
    constexpr int kThreads = 8;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &wrong] {
            // A different base for each thread makes a result that leaked from another thread
            // visible as a wrong name.
            const std::string prop = "PROP" + std::to_string(t);
            const std::string name = prop + (t % 2 == 0 ? ".EGU" : ".BIT." + std::to_string(t));
            for (int i = 0; i < 20000; ++i) {
                char base[kMetaNameSize];
                char suffix[kMetaNameSize];
                // Failures are counted in an atomic and judged once after the join, not reported
                // from inside the loop.
                if (IsMetaProperty(name.c_str(), base, suffix, 0) == 0 || prop != base) ++wrong;
                if (IsStockProperty(t % 2 == 0 ? "props" : "SRVPID") != 3) ++wrong;
            }
        });
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(MetaProperties, DefaultFormatAndSizeOfSuffixes)
{
    struct Case {
        const char* suffix;
        int result;
        int format;
        int size;
    };
    // A nonzero result does not mean the outputs were left alone: MAX gives 2 and NAM 14, and both
    // still set format and size. "BIT.3" is treated like "BIT", and "egu" like "EGU".
    const Case cases[] = {
        {"EGU", 0, kosp::FMT_NAME64, 1},        {"egu", 0, kosp::FMT_NAME64, 1},
        {"XEGU", 0, kosp::FMT_NAME64, 1},       {"DESC", 0, kosp::FMT_NAME64, 1},
        {"URL", 0, kosp::FMT_NAME64, 1},        {"HIST", 0, kosp::FMT_DBLDBL, 1000},
        {"HST", 0, kosp::FMT_DBLDBL, 1000},     {"ARCH", 0, kosp::FMT_DBLDBL, 1000},
        {"MAX", 2, kosp::FMT_FLOAT, 1},         {"XMIN", 2, kosp::FMT_FLOAT, 1},
        {"NAM", 14, kosp::FMT_NAME64, 1000},    {"RBSUMMARY", 0, kosp::FMT_DOUBLE, 4},
        {"RBAVE", 0, kosp::FMT_DOUBLE, 1},      {"BIT", 0, kosp::FMT_INT32, 1},
        {"BIT.3", 0, kosp::FMT_INT32, 1},
    };
    for (const Case& c : cases) {
        // Starting from -1, a value no case expects, shows whether the call wrote the outputs.
        int16_t format = -1;
        int32_t size = -1;
        EXPECT_EQ(getMetaFormatAndSize(c.suffix, &format, &size), c.result) << c.suffix;
        EXPECT_EQ(format, c.format) << c.suffix;
        EXPECT_EQ(size, c.size) << c.suffix;
    }
    // Result 4 must leave both outputs as they were. The "@" matters: "HIST" has a default of 1000
    // entries, "HIST@" has none.
    for (const char* untouched : {"HIST@", "ARCH@10", "DMASK.3", "ONLINE"}) {
        int16_t format = -1;
        int32_t size = -1;
        EXPECT_EQ(getMetaFormatAndSize(untouched, &format, &size), 4) << untouched;
        EXPECT_EQ(format, -1);
        EXPECT_EQ(size, -1);
    }
    EXPECT_EQ(getMetaFormatAndSize(nullptr, nullptr, nullptr), 4);
}

TEST(MetaProperties, GatedModifiers)
{
    struct Case {
        const char* property;
        int format;
        int mode;
        uint32_t mask;
        const char* base;
    };
    // BIT.n becomes the mask 1 << n and n must fit the format: BIT.7 on a byte gives 0x80, BIT.8
    // is refused. MASK and GATE take the number itself in C notation, so GATE.010 is octal and
    // gives 8, GATE.12 gives 12. A float is not gated, yet its mask is still filled in, as the 8
    // and 0xF0 show.
    const Case cases[] = {
        {"COUNTER.BIT.31", kosp::FMT_INT32, kGateBits, 0x80000000u, "COUNTER"},
        {"COUNTER.BIT.32", kosp::FMT_INT32, kGateNone, 0, "COUNTER"},
        {"COUNTER.BIT.7", kosp::FMT_BYTE, kGateBits, 0x80u, "COUNTER"},
        {"COUNTER.BIT.8", kosp::FMT_BYTE, kGateNone, 0, "COUNTER"},
        {"COUNTER.BIT.-1", kosp::FMT_INT32, kGateNone, 0, "COUNTER"},
        {"COUNTER.BIT.3", kosp::FMT_FLOAT, kGateNone, 8u, "COUNTER"},
        {"COUNTER.MASK.0xF0", kosp::FMT_FLOAT, kGateNone, 0xF0u, "COUNTER"},
        {"COUNTER.MASK.0xF0", kosp::FMT_INT16, kGateMasked, 0xF0u, "COUNTER"},
        {"COUNTER.MASK.0xF0", kosp::FMT_INT16 - 512, kGateMasked, 0xF0u, "COUNTER"},
        {"COUNTER.GATE.010", kosp::FMT_UINT32, kGateBits, 8u, "COUNTER"},
        {"COUNTER.GATE.12", kosp::FMT_UINT16, kGateBits, 12u, "COUNTER"},
        {"COUNTER", kosp::FMT_INT32, kGateNone, 0, ""},
    };
    for (const Case& c : cases) {
        // The "x" proves that base is written even without gating: a plain "COUNTER" must turn it
        // into an empty text.
        char base[kMetaNameSize] = "x";
        uint32_t mask = 0;
        EXPECT_EQ(IsGatedModifier(c.property, c.format, "EQM", "DEV", base, &mask), c.mode) << c.property;
        // The mask is left unchecked where neither a mode nor a mask is expected.
        if (c.mode != kGateNone || c.mask != 0) {
            EXPECT_EQ(mask, c.mask) << c.property;
        }
        EXPECT_STREQ(base, c.base) << c.property;
    }
    uint32_t mask = 0;
    char base[kMetaNameSize];
    EXPECT_EQ(IsGatedModifier("A.BIT.1", kosp::FMT_INT32, "EQM", "DEV", nullptr, &mask), 0);
    EXPECT_EQ(IsGatedModifier("A.BIT.1", kosp::FMT_INT32, "EQM", "DEV", base, nullptr), 0);

    // Device masks need a registered channel array without device lists.
    EXPECT_EQ(IsGatedModifier("CHANNELS.DMASK.0x3", kosp::FMT_FLOAT, "EQM", "DEV", base, &mask), kGateNone);
    hooks::channelGateMode.install(channelWithoutDeviceList);
    EXPECT_EQ(IsGatedModifier("CHANNELS.DMASK.0x3", kosp::FMT_FLOAT, "EQM", "DEV", base, &mask), kGateChannels);
    EXPECT_EQ(mask, 3u);
    EXPECT_EQ(gLastGateQuery, "EQM|CHANNELS|DEV");
    // ONLINE carries no number, so its mask selects the 31 low bits.
    EXPECT_EQ(IsGatedModifier("CHANNELS.ONLINE", kosp::FMT_FLOAT, "EQM", "DEV", base, &mask), kGateChannels);
    EXPECT_EQ(mask, 0x7FFFFFFFu);
    EXPECT_EQ(IsGatedModifier("OTHER.ONLINE", kosp::FMT_FLOAT, "EQM", "DEV", base, &mask), kGateNone);
    // Cleared so that the empty text below proves the .NAM forms are turned down before the hook
    // is asked.
    gLastGateQuery.clear();
    EXPECT_EQ(IsGatedModifier("CHANNELS.DMASK.3.NAM", kosp::FMT_NAME64, "EQM", "DEV", base, &mask), kGateNone);
    EXPECT_EQ(IsGatedModifier("CHANNELS.ONLINE.NAM", kosp::FMT_NAME64, "EQM", "DEV", base, &mask), kGateNone);
    EXPECT_EQ(gLastGateQuery, "");
    hooks::channelGateMode.install(nullptr);
}

TEST(MetaProperties, GateFunctionRowsAndHandlers)
{
    // The lookup takes the suffix with or without its dots.
    for (const char* text : {".BIT.", "BIT", "MASK", ".GATE.", "DMASK", ".ONLINE"}) {
        EXPECT_EQ(usesGateFunction(text), 1) << text;
    }
    for (const char* text : {".EGU", ".M", "HIST", "XYZ", ""}) {
        EXPECT_EQ(usesGateFunction(text), 0) << text;
    }
    EXPECT_EQ(usesGateFunction(nullptr), 0);

    EXPECT_EQ(getMetaHandler(19), gateFunction);
    EXPECT_EQ(getMetaHandler(19)(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(getMetaHandler(1)(nullptr, nullptr, nullptr), 38);
    // Rows 0 and 30 lie outside 1 to 29 but still yield a handler that can be called, one that
    // returns 38.
    EXPECT_EQ(getMetaHandler(0)(nullptr, nullptr, nullptr), 38);
    EXPECT_EQ(getMetaHandler(30)(nullptr, nullptr, nullptr), 38);
    // Handlers are installed by id, not by row: setting egu changes what row 6, XMAX, answers.
    // Null brings the 38 back.
    installMetaHandler(MetaHandlerId::egu, [](kosp::server::ContractListEntry*, const char*, char*) { return 5; });
    EXPECT_EQ(getMetaHandler(6)(nullptr, nullptr, nullptr), 5);
    installMetaHandler(MetaHandlerId::egu, nullptr);
    EXPECT_EQ(getMetaHandler(6)(nullptr, nullptr, nullptr), 38);
}

TEST(MetaProperties, KeyValues)
{
    // Blanks around key and value are dropped, and key case is ignored. Either ":" or "="
    // separates, but "=" goes first, so "a:b=5" has the key "a:b". Items without a separator and
    // null items are passed over.
    const char* items[] = {"depth : 12 ", " StartTime=1700000000.5", "index=3", "a:b=5", "noseparator", nullptr};
    EXPECT_DOUBLE_EQ(assignKeyValue("starttime", items, 6), 1700000000.5);
    EXPECT_DOUBLE_EQ(assignKeyValue("DEPTH", items, 6), 12.0);
    EXPECT_DOUBLE_EQ(assignKeyValue("index", items, 6), 3.0);
    EXPECT_DOUBLE_EQ(assignKeyValue("a:b", items, 6), 5.0);
    // A count of 2 hides the third item. The result is 0.0, which a caller cannot tell from a
    // stored zero.
    EXPECT_DOUBLE_EQ(assignKeyValue("index", items, 2), 0.0);
    EXPECT_DOUBLE_EQ(assignKeyValue("missing", items, 6), 0.0);
    EXPECT_DOUBLE_EQ(assignKeyValue("index", nullptr, 6), 0.0);
    const std::string longItem = "index=" + std::string(130, '7');
    const char* tooLong[] = {longItem.c_str()};
    // 130 sevens are about 7.8e129; a value cut to 100 digits would stay below 1e100 and fail.
    EXPECT_GT(assignKeyValue("index", tooLong, 1), 1e100);
}
