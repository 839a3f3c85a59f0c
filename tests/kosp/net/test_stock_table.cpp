/*
 * Checks the table of stock properties and the lookups and handlers built on it. A name can own
 * several rows, which lie next to each other; a lookup gives the first of them, and the tests
 * reach the others by adding to that index. Lookups work by scanning or, once
 * makeStockPropXRefTable has run, through a hash table, and both must agree. Handlers are
 * installed per handler id and fetched per row.
 */
#include "kosp/net/stock_table.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <string>

#include "kosp/runtime/formats.h"
#include "kosp/runtime/strings.h"

using namespace kosp::stock;

namespace {

// The cast to unsigned char is required: toupper is undefined for negative values, which a plain
// char can hold.
std::string upper(std::string s)
{
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string lower(std::string s)
{
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Installed handlers and the hash table outlive a single test, so the state is reset on both sides
// of each one.
class StockTable : public ::testing::Test {
protected:
    void SetUp() override { kosp_stock_reset(); }
    void TearDown() override { kosp_stock_reset(); }
};

// The tests compare only its address; the value merely differs from the default answer 38.
int handlerAnswer(kosp::server::ContractListEntry*, const char*, char*) { return 4242; }

} // namespace

TEST_F(StockTable, RowsAndNamesWithTheirRowsTogether)
{
    EXPECT_EQ(gNrStockProperties, 149);
    std::set<std::string> names;
    std::set<int> arrayTypes;
    for (int i = 0; i < gNrStockProperties; ++i) {
        const StockPropertyRow& row = gStockProperty[i];
        const std::string name = upper(row.name);
        ASSERT_LT(name.size(), 33u) << name;
        // A name that differs from the row above must be new. In the order A, A, B, A the fourth
        // row would fail, because a lookup that returns the first row relies on the rows of a name
        // being together.
        if (i > 0 && upper(gStockProperty[i - 1].name) != name) {
            EXPECT_EQ(names.count(name), 0u) << name;
        }
        names.insert(name);
        arrayTypes.insert(row.arrayType);
        EXPECT_TRUE(row.access >= 1 && row.access <= 3) << name;
        // An input format without an input size is allowed only if bit 2 of access is set.
        if (row.sizeIn == 0 && row.formatIn != kosp::FMT_NULL) {
            EXPECT_TRUE(row.access & 2) << name;
        }
    }
    // 149 rows share 100 names; the hash table below must have as many nodes.
    EXPECT_EQ(names.size(), 100u);
    EXPECT_EQ(arrayTypes, (std::set<int>{0, 1, 2, 16, 64, 66}));
}

TEST_F(StockTable, HashAndScanGiveTheFirstRowOfEveryNameInAnyCase)
{
    std::set<std::string> names;
    for (const StockPropertyRow& row : gStockProperty) names.insert(row.name);
    auto firstRow = [](const std::string& name) {
        for (int i = 0; i < gNrStockProperties; ++i)
            if (name == gStockProperty[i].name) return i;
        return -1;
    };
    std::map<std::string, int> scanned;
    for (const std::string& name : names) {
        // No hash table has been made since the reset, so these answers come from the scan. They
        // are kept as the reference for the hashed lookups.
        scanned[name] = getStockPropertyIndex(lower(name).c_str());
        EXPECT_EQ(scanned[name], firstRow(name)) << name;
    }
    ASSERT_EQ(makeStockPropXRefTable(), 0);
    // The second call must succeed without adding nodes; the count of 100 below would show
    // duplicates.
    ASSERT_EQ(makeStockPropXRefTable(), 0);
    int nodes = 0;
    for (int b = 0; b < kStockPropertyHashSize; ++b)
        for (const StockXRefNode* n = StockPropXRefTable(b); n != nullptr; n = n->next) {
            ++nodes;
            // Each node has to sit in the bucket its name hashes to, or a lookup would search the
            // wrong chain.
            EXPECT_EQ(ElfHash(gStockProperty[n->row].name) % kStockPropertyHashSize, static_cast<uint32_t>(b));
        }
    EXPECT_EQ(nodes, 100);
    for (const std::string& name : names) {
        std::string mixed = name;
        // Every second letter becomes lower case, PROPS turning into pRoPs, so the hash must not
        // depend on case.
        for (size_t i = 0; i < mixed.size(); i += 2) mixed[i] = static_cast<char>(std::tolower(mixed[i]));
        EXPECT_EQ(getStockPropertyIndex(mixed.c_str()), scanned[name]) << mixed;
        EXPECT_EQ(getStockPropertyIndex(upper(name).c_str()), scanned[name]) << name;
    }
    // Neither a shortened nor a lengthened name matches, and a suffix such as .EGU is not stripped
    // before the search.
    for (const char* unknown : {"PROP", "PROPSX", "", "VOLTAGE", "SRVPID.EGU"}) {
        EXPECT_EQ(getStockPropertyIndex(unknown), -1) << unknown;
    }
    EXPECT_EQ(getStockPropertyIndex(nullptr), -1);
    freeStockPropXRefTable();
    EXPECT_EQ(StockPropXRefTable(0), nullptr);
    // With the table freed, the lookup has to work by scanning again.
    EXPECT_EQ(getStockPropertyIndex("nstockprops"), scanned["NSTOCKPROPS"]);
}

TEST_F(StockTable, RowsOfTheTable)
{
    const StockPropertyRow* props = findStockProperty("props");
    ASSERT_NE(props, nullptr);
    EXPECT_EQ(props->sizeOut, 512);
    EXPECT_EQ(props->formatOut, kosp::FMT_NAME64);
    EXPECT_EQ(props->formatIn, kosp::FMT_NULL);
    EXPECT_STREQ(props->description, "Exported Properties");
    EXPECT_EQ(props->handler, StockHandlerId::propsQuery);
    // The pointer leads into the table itself, so later rows can be reached by index.
    EXPECT_STREQ(props[6].tag, "PRPQSr4");

    const int devices = getStockPropertyIndex("DEVICES");
    EXPECT_STREQ(gStockProperty[devices + 1].tag, "DEVQSr5");
    EXPECT_STREQ(gStockProperty[devices + 1].description, "Device Name Information");

    const int last = getStockPropertyIndex("SRVLASTACCESS");
    EXPECT_EQ(gStockProperty[last].serverProperty, 1);
    // The flag belongs to the row: the one right after it already has 0.
    EXPECT_EQ(gStockProperty[last + 1].serverProperty, 0);
    EXPECT_EQ(findStockProperty("LOGFILE")->separateThread, 1);
    EXPECT_STREQ(findStockProperty("ADDHISTORY")->tag, "HRSr4");
    // The two spaces are part of the stored text and have to match.
    EXPECT_STREQ(gStockProperty[getStockPropertyIndex("APPDATE") + 1].description, "Application Compile  Time");
    EXPECT_STREQ(gStockProperty[gNrStockProperties - 1].name, "SRVGLOBALS");
}

TEST_F(StockTable, Lookups)
{
    struct Case {
        const char* name;
        int stock, fec, isStatic;
    };
    // Stock names give 3, not 1, and names with a wildcard count as stock. A suffix makes a name
    // static only as its last part: A.B.XMAX does, VOLTAGE.EGU.X and A.EGUX do not.
    const Case cases[] = {
        {"props", 3, 0, 0},          {"PROPERTIES", 3, 0, 0},    {"TEMP*", 3, 0, 0},
        {"*", 3, 0, 0},              {"VOLTAGE", 0, 0, 0},       {"STOCKPROPS", 3, 1, 1},
        {"SrvVersion", 3, 1, 0},     {"SRVPID", 3, 1, 1},        {"srvpid", 3, 1, 1},
        {"SRVLASTACCESS", 3, 1, 0},  {"CONNECTIONS", 3, 1, 0},   {"DEVICES", 3, 0, 0},
        {"APPVERSION", 3, 1, 1},     {"VOLTAGE.egu", 0, 0, 1},   {"VOLTAGE.EGU.X", 0, 0, 0},
        {"A.B.XMAX", 0, 0, 1},       {"A.url", 0, 0, 1},         {"A.DSC", 0, 0, 1},
        {"A.EGUX", 0, 0, 0},         {"A.HIST", 0, 0, 0},        {"", 0, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsStockProperty(c.name), c.stock) << c.name;
        EXPECT_EQ(IsFecProperty(c.name), c.fec) << c.name;
        EXPECT_EQ(IsStaticProperty(c.name), c.isStatic) << c.name;
    }
    EXPECT_EQ(IsStockProperty(nullptr), 0);
    EXPECT_EQ(IsFecProperty(nullptr), 0);
    EXPECT_EQ(IsStaticProperty(nullptr), 0);
    // Only the first 64 characters of a name count.
    const std::string longName = std::string(61, 'A') + ".EGU";
    EXPECT_EQ(IsStaticProperty(longName.c_str()), 0);
    EXPECT_EQ(IsStaticProperty((std::string(60, 'A') + ".EGU").c_str()), 1);
}

TEST_F(StockTable, HandlersAnswer38UntilInstalledAndRowsShareTheirNamesHandler)
{
    const int props = getStockPropertyIndex("PROPS");
    const int properties = getStockPropertyIndex("PROPERTIES");
    EXPECT_EQ(getStockHandler(props + 3)(nullptr, nullptr, nullptr), 38);
    // An index outside the table also yields a callable handler, not null, so the result can be
    // called without a check.
    EXPECT_EQ(getStockHandler(-1)(nullptr, nullptr, nullptr), 38);
    EXPECT_EQ(getStockHandler(gNrStockProperties)(nullptr, nullptr, nullptr), 38);
    installStockHandler(StockHandlerId::propsQuery, handlerAnswer);
    EXPECT_EQ(getStockHandler(props + 3), handlerAnswer);
    // Installing by id reaches every row that carries the id, here under two names, while NPROPS
    // keeps the default.
    EXPECT_EQ(getStockHandler(properties + 7), handlerAnswer);
    EXPECT_EQ(getStockHandler(getStockPropertyIndex("NPROPS"))(nullptr, nullptr, nullptr), 38);
    // Installing null brings back the default handler.
    installStockHandler(StockHandlerId::propsQuery, nullptr);
    EXPECT_EQ(getStockHandler(props)(nullptr, nullptr, nullptr), 38);
    EXPECT_STREQ(stockHandlerName(StockHandlerId::propsQuery), "propsQuery");
    EXPECT_STREQ(stockHandlerName(StockHandlerId::globalsRecordsQuery), "globalsRecordsQuery");
}
