// Alias table and alias.csv, "*" patterns, description texts and
// redirection targets.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "kosp/runtime/formats.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/settings.h"
#include "kosp/server/model/aliases.h"
#include "kosp/server/model/property_description.h"
#include "kosp/server/model/redirection.h"
#include "kosp/runtime/dtype.h"
#include "kosp/server/model/registration.h"
#include "kosp/server/model/wildcards.h"
#include "server_support.h"

using namespace kosp;
using namespace kosp::server;

namespace {

class NamesTest : public test::ServerTest {};

// Returns an empty string when the file cannot be opened, so a missing file shows up as a failed
// comparison.
std::string readFile(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST_F(NamesTest, AliasesAreAddedReplacedAndRefused)
{
    EXPECT_EQ(addAliasToTable("BEAM.CURRENT", "CUR"), 0);
    EXPECT_EQ(addAliasToTable("SETPOINT", "SP"), 0);
    EXPECT_STREQ(resolveAliasFromTable("cur"), "BEAM.CURRENT");
    EXPECT_STREQ(getAliasFromTable("setpoint"), "SP");
    EXPECT_EQ(resolveAliasFromTable("NONE"), nullptr);
    // An alias that exists takes the new name; the row count stays.
    EXPECT_EQ(addAliasToTable("OTHER", "CUR"), 0);
    EXPECT_EQ(nAliasTableEntries.load(), 2);
    EXPECT_STREQ(resolveAliasFromTable("CUR"), "OTHER");
    // Aliases are names: no pattern characters, no bytes above 127, and
    // nothing that would break a line of alias.csv.
    for (const char* bad : {"A*", "A[1]", "A^", "A&B", "Q\"Q", "\xc3\xa4", "A\nB", "A\rB"})
        EXPECT_EQ(addAliasToTable("X", bad), 141) << bad;
    EXPECT_EQ(addAliasToTable("X\nY", "FINE"), 141);
    EXPECT_EQ(addAliasToTable("X", nullptr), 141);
    // A property name is taken as it is otherwise.
    EXPECT_EQ(addAliasToTable("A*B", "STAR"), 0);
    char buffer[64] = "STAR";
    // The name is written over the alias in the same buffer, so the buffer must have room for the
    // longer text; 1 reports that something was replaced.
    EXPECT_EQ(substituteAlias(buffer), 1);
    EXPECT_STREQ(buffer, "A*B");
}

TEST_F(NamesTest, TheTableIsFullAfter1024AliasesAndHashedThroughout)
{
    char alias[32];
    for (int i = 0; i < kDefaultAliasEntries; ++i) {
        std::snprintf(alias, sizeof alias, "AL%d", i);
        ASSERT_EQ(addAliasToTable("P", alias), 0) << i;
    }
    // The table holds kDefaultAliasEntries rows when filled through this call, and the next new
    // alias gets 77.
    EXPECT_EQ(addAliasToTable("P", "ONEMORE"), 77);
    // Every alias is found through the hash, also the first ten.
    for (int i : {0, 5, 10, 11, 500, 1023}) {
        std::snprintf(alias, sizeof alias, "al%d", i);
        EXPECT_STREQ(resolveAliasFromTable(alias), "P") << alias;
    }
    // Replacing works with a full table because AL7 already has its row.
    EXPECT_EQ(addAliasToTable("Q", "AL7"), 0);
    EXPECT_STREQ(resolveAliasFromTable("AL7"), "Q");
}

TEST_F(NamesTest, AliasFileRoundTripsNamesWithCommas)
{
    ASSERT_EQ(addAliasToTable("TEMP,INNER", "T_IN"), 0);
    ASSERT_EQ(addAliasToTable("PLAIN", "P1"), 0);
    ASSERT_EQ(addAliasToTable("X", "ALIAS,WITH,COMMAS"), 0);
    // A leading # would make the written line read back as a comment, so the dump has to put this
    // name in quotes, as it does for cells with commas.
    ASSERT_EQ(addAliasToTable("#HASH", "H"), 0);
    ASSERT_EQ(dumpAliasTable(nullptr), 0);
    EXPECT_EQ(readFile(dir() + "/alias.csv"), "NAME, ALIAS\n\"TEMP,INNER\", T_IN\nPLAIN, P1\nX, \"ALIAS,WITH,COMMAS\"\n"
                                              "\"#HASH\", H\n");
    // The table must be emptied before the file is read: otherwise the lookups below could be
    // answered by the rows added above.
    server::detail::resetAliases();
    ASSERT_EQ(GetAliasTable(nullptr), 0);
    // The file is read once per table; a second read is answered with 135 and adds no rows, so
    // tests that reread it call resetAliases first.
    EXPECT_EQ(GetAliasTable(nullptr), 135);
    EXPECT_EQ(nAliasTableEntries.load(), 4);
    EXPECT_STREQ(resolveAliasFromTable("H"), "#HASH");
    EXPECT_STREQ(resolveAliasFromTable("T_IN"), "TEMP,INNER");
    EXPECT_STREQ(resolveAliasFromTable("ALIAS,WITH,COMMAS"), "X");
    EXPECT_STREQ(getAliasFromTable("PLAIN"), "P1");
}

TEST_F(NamesTest, AliasFileReaderTakesTheOldFormAndGrowsForLargeFiles)
{
    {
        std::ofstream f(dir() + "/alias.csv");
        // Here the alias column comes first, the reverse of the order dumpAliasTable writes, so
        // the reader has to tell the two forms apart by the header line.
        f << "# aliases\nALIAS, NAME\nNONAME\n, EMPTY\n";
        for (int i = 0; i < 1500; ++i) f << "A" << i << ", NAME" << i << "\n";
    }
    ASSERT_EQ(GetAliasTable(nullptr), 0);
    EXPECT_EQ(nAliasTableEntries.load(), 1500);   // rows without name or alias are skipped
    // The 1500 rows plus the two incomplete ones make 1502 data lines, giving 3004; the comment
    // and header lines do not count.
    EXPECT_EQ(maxAliasEntries, 2 * 1502);   // twice the data lines
    EXPECT_STREQ(resolveAliasFromTable("A1499"), "NAME1499");
    EXPECT_STREQ(getAliasFromTable("NAME0"), "A0");
}

TEST_F(NamesTest, ALongCellCutToTheTableLeavesNoBlanksAtItsEnd)
{
    // Cut to 63 characters, this alias would end in tabs, which a file
    // written back and read again would lose.
    {
        std::ofstream f(dir() + "/alias.csv");
        // The alias is 82 characters long. Cutting to 63 leaves A and 62 tabs, and trimming after
        // the cut leaves A; trimming before it would miss them, since Z still ended the cell.
        f << "ALIAS, NAME\nA" << std::string(80, '\t') << "Z, LONG\n";
    }
    ASSERT_EQ(GetAliasTable(nullptr), 0);
    EXPECT_STREQ(getAliasFromTable("LONG"), "A");
    ASSERT_EQ(dumpAliasTable(nullptr), 0);
    server::detail::resetAliases();
    ASSERT_EQ(GetAliasTable(nullptr), 0);
    EXPECT_STREQ(getAliasFromTable("LONG"), "A");
}

TEST_F(NamesTest, CellsStartingWithWhiteSpaceSurviveTheRewrite)
{
    {
        std::ofstream f(dir() + "/alias.csv");
        // Quotes keep the leading tab and blanks as part of the alias, where an unquoted cell
        // loses the blank after its comma. The dump must write the quotes again, or the second
        // read would find N and LEADING instead.
        f << "ALIAS,NAME\n\"\tN\",.\n\"  LEADING\", L\n";
    }
    ASSERT_EQ(GetAliasTable(nullptr), 0);
    EXPECT_STREQ(resolveAliasFromTable("\tN"), ".");
    EXPECT_STREQ(resolveAliasFromTable("  LEADING"), "L");
    ASSERT_EQ(dumpAliasTable(nullptr), 0);
    server::detail::resetAliases();
    ASSERT_EQ(GetAliasTable(nullptr), 0);
    EXPECT_EQ(nAliasTableEntries.load(), 2);
    EXPECT_STREQ(resolveAliasFromTable("\tN"), ".");
    EXPECT_STREQ(resolveAliasFromTable("  LEADING"), "L");
}

TEST_F(NamesTest, NamesWithControlCharactersAreRefusedWithTheirLine)
{
    {
        std::ofstream f(dir() + "/alias.csv");
        // Either column can carry the control character, and either way the whole row is dropped.
        // GOOD still loads, and the call still returns 0.
        f << "ALIAS, NAME\nGOOD, NAME1\nBAD\x01, NAME2\nB2, NA\x1bME3\n";
    }
    gIsRunningAsServer = 1;   // the server's log is written
    // The result is kept so that gIsRunningAsServer is back at 0 before the ASSERT can leave the
    // test.
    const int rc = GetAliasTable(nullptr);
    gIsRunningAsServer = 0;
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(nAliasTableEntries.load(), 1);
    EXPECT_STREQ(resolveAliasFromTable("GOOD"), "NAME1");
    const std::string log = readFile(dir() + "/fec.log");
    EXPECT_NE(log.find("alias.csv line 3: a name with a control character is refused"), std::string::npos) << log;
    EXPECT_NE(log.find("alias.csv line 4: a name with a control character is refused"), std::string::npos) << log;
}

TEST_F(NamesTest, AModuleWritesItsOwnAliasFileWhenItHasOne)
{
    ASSERT_EQ(addAliasToTable("PRP", "AL"), 0);
    // An empty alias.csv in the module's directory is enough to make the dump go there; MODY has
    // none, so its dump goes to the common file.
    ASSERT_EQ(std::system(("mkdir -p " + dir() + "/MODX && touch " + dir() + "/MODX/alias.csv").c_str()), 0);
    ASSERT_EQ(dumpAliasTable("MODX"), 0);
    EXPECT_EQ(readFile(dir() + "/MODX/alias.csv"), "NAME, ALIAS\nPRP, AL\n");
    ASSERT_EQ(dumpAliasTable("MODY"), 0);
    EXPECT_EQ(readFile(dir() + "/alias.csv"), "NAME, ALIAS\nPRP, AL\n");
}

TEST(Wildcards, PatternsSplitAndMatch)
{
    // A star with text before it ends the leading part, and what follows the run of stars is
    // trailing, further stars included: A**B*C gives A and B*C. A pattern that opens with a star
    // and has another later yields only the part between, so the Y of **X*Y is dropped.
    struct Case {
        const char* pattern;
        const char* leading;
        const char* trailing;
        const char* inner;
    } splits[] = {
        {"*", "", "", ""},          {"ABC*", "ABC", "", ""},   {"*XYZ", "", "XYZ", ""},
        {"*MID*", "", "", "MID"},   {"ABC*XYZ", "ABC", "XYZ", ""}, {"**X*Y", "", "", "X"},
        {"A**B*C", "A", "B*C", ""}, {"PLAIN", "PLAIN", "", ""},
    };
    for (const Case& c : splits) {
        char l[65], t[65], i[65];
        getWildcardTokens(c.pattern, l, t, i);
        EXPECT_STREQ(l, c.leading) << c.pattern;
        EXPECT_STREQ(t, c.trailing) << c.pattern;
        EXPECT_STREQ(i, c.inner) << c.pattern;
    }
    // The tokens are tested separately, which explains the less obvious rows: AB*BC accepts ABC
    // because both ends may use the same B, *X*Y accepts aXb because Y was dropped, and PLAIN
    // accepts PLAINER because it is only a leading token.
    struct Match {
        const char* pattern;
        const char* name;
        int matches;
    } table[] = {
        {"*", "ANY", 1},       {"*", "", 0},           {"dev*", "DEVICE1", 1}, {"DEV*", "XDEV", 0},
        {"*1", "device1", 1},  {"*ABC", "BC", 0},      {"*X*Y", "aXb", 1},     {"*X*Y", "Y", 0},
        {"AB*BC", "ABC", 1},   {"AB*BC", "ABXBC", 1},  {"AB*BC", "ABX", 0},    {"*mid*", "AMIDB", 1},
        {"PLAIN", "plain", 1}, {"PLAIN", "PLAINER", 1},
    };
    for (const Match& m : table) {
        char l[65], t[65], i[65];
        getWildcardTokens(m.pattern, l, t, i);
        EXPECT_EQ(wildcardMatches(m.name, l, (int)std::strlen(l), t, (int)std::strlen(t), i, (int)std::strlen(i)),
                  m.matches)
            << m.pattern << " " << m.name;
    }
    EXPECT_EQ(wc_stricmp("*", "X"), 0);
    EXPECT_EQ(wc_stricmp("ABC", "abc"), 0);
    // Without a star wc_stricmp compares the whole text, unlike wildcardMatches, which lets PLAIN
    // match PLAINER.
    EXPECT_NE(wc_stricmp("ABC", "ABCD"), 0);
    EXPECT_EQ(wc_stricmp("A*", "abc"), 0);
    EXPECT_EQ(wc_stricmp("A*", "bc"), -1);
    EXPECT_EQ(wc_stricmp(nullptr, "bc"), -1);
    const char* text = "Beam Current";
    EXPECT_EQ(stristr(text, "CURRENT"), text + 5);
    EXPECT_EQ(stristr(text, "voltage"), nullptr);
}

TEST_F(NamesTest, ContiguousRunsAndLocalDevices)
{
    ASSERT_EQ(RegisterEquipmentModule("WCX", "WCXEQM", 3, nullptr, nullptr, nullptr, 0, nullptr), 0);
    auto names = [](std::initializer_list<const char*> list) {
        std::string block;
        for (const char* n : list) {
            std::string cell(n);
            cell.resize(64, '\0');
            block += cell;
        }
        return block;
    };
    // A result of 1 needs the matches to lie side by side: A1 B1 A2 gives 0 as B1 splits them,
    // while B1 A1 A2 gives a run of 2 starting at index 1.
    struct Case {
        std::string names;
        const char* pattern;
        int result, first, count;
    } cases[] = {
        {names({"A1", "B1", "A2"}), "A*", 0, 0, 3},
        {names({"A1", "A2", "B1"}), "A*", 1, 0, 2},
        {names({"B1", "A1", "A2"}), "a*", 1, 1, 2},
        {names({"B1", "B2"}), "A*", 0, -1, 0},
        {names({"B1", "B2"}), "*", 1, 0, 2},
    };
    for (const Case& c : cases) {
        // The count goes in as the number of 64-byte cells and comes back as the length of the
        // run.
        int first = -1, count = static_cast<int>(c.names.size() / 64);
        EXPECT_EQ(isContiguous("WCXEQM", c.pattern, c.names.data(), &first, &count), c.result) << c.names.c_str();
        if (c.result) {
            EXPECT_EQ(first, c.first);
            EXPECT_EQ(count, c.count);
        }
    }
    int first = 0, count = 1;
    EXPECT_EQ(isContiguous("NOEQM", "*", names({"A"}).data(), &first, &count), 0);

    for (int i = 0; i < 3; ++i) RegisterDeviceName("WCXEQM", ("DEV" + std::to_string(i)).c_str(), i);
    RegisterProperty("WCXEQM", "VALUE", 1, FMT_FLOAT, ACC_READ, "value");
    EXPECT_EQ(isLocal("WCXEQM", "DEV*", "VALUE"), 1);
    EXPECT_EQ(isLocal("WCXEQM", "DEV*", "NOSUCH"), 0);
    // One redirected device makes the whole pattern DEV* not local, although DEV0 on its own still
    // is.
    ASSERT_EQ(applyRedirectionInfoToDevice("WCXEQM", "DEV2", "/OTHER/SRV2/DEV9"), 0);
    EXPECT_EQ(isLocal("WCXEQM", "DEV*", "VALUE"), 0);
    EXPECT_EQ(isLocal("WCXEQM", "DEV0", "VALUE"), 1);
    // Redirecting the property takes DEV0 out too, though the device itself is not redirected.
    ASSERT_EQ(RedirectProperty("WCXEQM", "VALUE", "/OTHER/SRV2/DEV0"), 0);
    EXPECT_EQ(isLocal("WCXEQM", "DEV0", "VALUE"), 0);
}

TEST_F(NamesTest, DescriptionsCarryScalesPlotsUrlsAndTexts)
{
    // Unnamed ranges fill units first and xUnits next, as in [0:1 V][0:60 s]. Later items override
    // earlier ones: !SLOG sets graph 2 and a following vplot=LIN puts it back to 0. Items count
    // only in front of the text.
    struct Case {
        const char* text;
        const char* description;
        const char* units;
        float minimum, maximum;
        int graph;
        const char* xUnits;
        float xMinimum, xMaximum;
        int xGraph;
        const char* url;
    } cases[] = {
        {"[0:100 mA][plot=LOG]Beam current", "Beam current", "mA", 0, 100, 1, "", 0, 0, 0, nullptr},
        {"Beam current[0:100 mA]", "Beam current[0:100 mA", "", 0, 0, 0, "", 0, 0, 0, nullptr},
        {"[scale=0:10 V!SLOG]volts", "volts", "V", 0, 10, 2, "", 0, 0, 0, nullptr},
        {"[scale=0:10 V!SLOG][vplot=LIN]volts", "volts", "V", 0, 10, 0, "", 0, 0, 0, nullptr},
        {"[0:1 V][0:60 s]trace", "trace", "V", 0, 1, 0, "s", 0, 60, 0, nullptr},
        {"[range=-5:5 mm][0:1 V][hplot=TD]", "", "V", 0, 1, 0, "mm", -5, 5, 3, nullptr},
        {"[desc=Other text]plain", "Other text", "", 0, 0, 0, "", 0, 0, 0, nullptr},
        {"[url=http://host/page?a=b]x", "x", "", 0, 0, 0, "", 0, 0, 0, "http://host/page?a=b"},
        {"[vscale=1e-3:2.5e2 Pa!LOG][hscale=0:8 h][hplot=BIT]vacuum", "vacuum", "Pa", 1e-3f, 250, 1, "h", 0, 8,
         4, nullptr},
        {"[units only]desc", "desc", "units only", 0, 0, 0, "", 0, 0, 0, nullptr},
        {"[plot]nothing to take", "nothing to take", "", 0, 0, 0, "", 0, 0, 0, nullptr},
        // Twelve items: the first ten count, the text behind them is never reached.
        {"[desc=first][a][b][c][d][e][f][g][h][i][desc=eleventh][desc=twelfth]tail", "first", "a", 0, 0, 0, "b",
         0, 0, 0, nullptr},
        {"[plot=HEX][TEXT!TEXT]t", "t", "TEXT", 0, 0, 7, "", 0, 0, 0, nullptr},
        // A longer text keeps its first 64 characters, all of them.
        {"[0:1 V]0123456789012345678901234567890123456789012345678901234567890123456789",
         "0123456789012345678901234567890123456789012345678901234567890123", "V", 0, 1, 0, "", 0, 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        // Starts from zeros, so that fields a text does not set compare equal to 0, "" and a null
        // url.
        PropertyListStruct p{};
        ParsePropertyDescription(c.text, &p);
        SCOPED_TRACE(c.text);
        // A text of 64 characters fills the field and leaves no terminator, so strnlen has to keep
        // the read inside it; the units are bounded at 16 in the same way.
        EXPECT_EQ(std::string(p.description, strnlen(p.description, 64)), c.description);
        EXPECT_EQ(std::string(p.units.units, strnlen(p.units.units, 16)), c.units);
        EXPECT_FLOAT_EQ(p.units.minimum, c.minimum);
        EXPECT_FLOAT_EQ(p.units.maximum, c.maximum);
        EXPECT_EQ(p.units.graphType, c.graph);
        EXPECT_EQ(std::string(p.xUnits.units, strnlen(p.xUnits.units, 16)), c.xUnits);
        EXPECT_FLOAT_EQ(p.xUnits.minimum, c.xMinimum);
        EXPECT_FLOAT_EQ(p.xUnits.maximum, c.xMaximum);
        EXPECT_EQ(p.xUnits.graphType, c.xGraph);
        if (c.url == nullptr) EXPECT_EQ(p.url, nullptr);
        else EXPECT_STREQ(p.url, c.url);
        // The url is allocated for this record and the test has to release it; free accepts the
        // null of texts without one.
        std::free(p.url);
    }
    PropertyListStruct p{};
    ParsePropertyDescription(nullptr, &p);
    ParsePropertyDescription("x", nullptr);
    EXPECT_EQ(p.description[0], 0);
    // The literal is split because the hex escape would otherwise take the e as a further digit.
    // The two UTF-8 letters become oe and ss, giving Groesse.
    ParsePropertyDescription("[desc=Gr\xc3\xb6\xc3\x9f" "e]", &p);
    EXPECT_STREQ(p.description, "Groesse");
}

TEST_F(NamesTest, RedirectionTargetsParse)
{
    struct Case {
        const char* text;
        bool ok;
        const char* context;
        const char* server;
        const char* device;
        const char* property;
        int any;
    } cases[] = {
        {"/TEST/SRV1/DEV1[PROP]", true, "TEST", "SRV1", "DEV1", "PROP", 0},
        {"SRV1/#ANY", true, "", "SRV1", "", "", 1},
        {"SRV1/DEV2#ANY[P]", true, "", "SRV1", "DEV2", "P", 1},
        {"SRV1[P]", true, "", "SRV1", "", "P", 0},
        {"SRV1", true, "", "SRV1", "", "", 0},
        {"/TEST/SRV1", true, "TEST", "SRV1", "", "", 0},
        {"/TEST", false, "", "", "", "", 0},
    };
    for (const Case& c : cases) {
        RedirectionEntry r{};
        SCOPED_TRACE(c.text);
        // Null means refused: a context without a server, as in /TEST, is not a target, while a
        // server alone is enough.
        EXPECT_EQ(ParseRedirector(c.text, &r) != nullptr, c.ok);
        if (!c.ok) continue;
        EXPECT_STREQ(r.context, c.context);
        EXPECT_STREQ(r.server, c.server);
        EXPECT_STREQ(r.device, c.device);
        EXPECT_STREQ(r.property, c.property);
        EXPECT_EQ(r.anyDevice, c.any);
    }
    RedirectionEntry r{};
    EXPECT_EQ(ParseRedirector(nullptr, &r), nullptr);
}

TEST_F(NamesTest, RedirectionsBackIntoTheProcessAreRefused)
{
    // HOME becomes the default context, with which targets that name none are completed below.
    ASSERT_EQ(RegisterFecInformation("FECX", "", "HOME", "", "", "", "", 0), 0);
    ASSERT_EQ(RegisterEquipmentModule("EXPA", "EQMA", 1, nullptr, nullptr, nullptr, 0, nullptr), 0);
    ASSERT_EQ(RegisterEquipmentModule("EXPB", "EQMB", 1, nullptr, nullptr, nullptr, 0, nullptr), 0);
    // Refusal needs the target to lead back to the module being redirected: /HOME/EXPA is refused
    // for EQMA but allowed for EQMB, and under /OTHER the same export name is a different target.
    // With a null module, /home/expa is refused as well.
    struct Case {
        const char* target;
        const char* module;
        int ok;
    } cases[] = {
        {"/HOME/EXPA", "EQMA", 0}, {"/home/expa", nullptr, 0}, {"/HOME/EXPA", "EQMB", 1},
        {"EXPA", "EQMA", 0},       {"/OTHER/EXPA", "EQMA", 1}, {"/HOME/ELSEWHERE", "EQMA", 1},
    };
    for (const Case& c : cases) {
        RedirectionEntry r{};
        ASSERT_NE(ParseRedirector(c.target, &r), nullptr);
        EXPECT_EQ(assertRedirectionValid("P", c.module, &r), c.ok) << c.target << " " << (c.module ? c.module : "-");
    }
    RedirectionEntry none{};
    EXPECT_EQ(assertRedirectionValid("P", nullptr, &none), 0);
    // A target without context takes the default context.
    RedirectionEntry r{};
    ParseRedirector("SRV9", &r);
    EXPECT_EQ(assertRedirectionValid("P", "EQMA", &r), 1);
    // The check also writes into the entry: the missing context has been filled in.
    EXPECT_STREQ(r.context, "HOME");

    RegisterProperty("EQMA", "VALUE", 1, FMT_FLOAT, ACC_READ, "value");
    EXPECT_EQ(RedirectProperty("EQMA", "VALUE", "/HOME/EXPA"), 92);
    EXPECT_EQ(RedirectProperty("EQMA", "VALUE", nullptr), 20);
    EXPECT_EQ(RedirectProperty("EQMA", "NOSUCH", "/X/Y"), 36);
    EXPECT_EQ(RedirectProperty("NOEQM", "VALUE", "/X/Y"), 86);
    // The same target twice is kept once.
    PropertyListStruct* p = GetPropertyListStruct("EQMA", "VALUE", nullptr);
    ASSERT_EQ(applyRedirectionInfoToProperty("EQMA", p, "/OTHER/SRV/DEV1[P]"), 0);
    ASSERT_EQ(applyRedirectionInfoToProperty("EQMA", p, "/OTHER/SRV/dev1[p]"), 0);
    // The target leading back to EQMA and the empty text both answer 0 here without adding an
    // entry, while RedirectProperty reports 92 for the first.
    ASSERT_EQ(applyRedirectionInfoToProperty("EQMA", p, "/HOME/EXPA"), 0);
    ASSERT_EQ(applyRedirectionInfoToProperty("EQMA", p, ""), 0);
    // A target without context is compared with the default context in.
    ASSERT_EQ(applyRedirectionInfoToProperty("EQMA", p, "/HOME/SRV2"), 0);
    ASSERT_EQ(applyRedirectionInfoToProperty("EQMA", p, "SRV2"), 0);
    int n = 0;
    for (RedirectionEntry* e = p->redirections; e != nullptr; e = e->next) ++n;
    // Six calls leave two entries: SRV once, as case does not tell targets apart, and SRV2 once,
    // as the form without context equals /HOME/SRV2.
    EXPECT_EQ(n, 2);
    RemoveProperty("EQMA", "VALUE");
    // After removal the name is answered with 160, not with the 36 of a name that was never
    // registered.
    EXPECT_EQ(RedirectProperty("EQMA", "VALUE", "/X/Y"), 160);
}

TEST_F(NamesTest, RegistrationTakesDescriptionsRedirectionsAndAliases)
{
    // The aliases go in before the registrations, which pick them up into localAlias and the
    // property's alias.
    ASSERT_EQ(addAliasToTable("CURRENT", "CUR"), 0);
    ASSERT_EQ(addAliasToTable("REGEQM", "REGAL"), 0);
    ASSERT_EQ(RegisterEquipmentModule("REG", "REGEQM", 2, nullptr, nullptr, nullptr, 0, nullptr), 0);
    EXPECT_STREQ(getExportListItem("REGEQM")->localAlias, "REGAL");
    DTYPE out{};
    out.elementCount = 1;
    out.format = FMT_FLOAT;
    ASSERT_GE(RegisterPropertyInformation("REGEQM", "CURRENT", &out, nullptr, ACC_READ, 0, 0,
                                          "[0:100 mA][plot=LOG]Beam current", -1, "/OTHER/SRV/#ANY"),
              0);
    PropertyListStruct* p = GetPropertyListStruct("REGEQM", "CURRENT", nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->alias, "CUR");
    EXPECT_STREQ(p->description, "Beam current");
    EXPECT_STREQ(p->units.units, "mA");
    EXPECT_EQ(p->units.graphType, GT_LOG);
    ASSERT_NE(p->redirections, nullptr);
    EXPECT_STREQ(p->redirections->server, "SRV");
    EXPECT_EQ(p->redirections->anyDevice, 1);
    char callArea[192] = {};
    ExportListEntry* e = getExportListItem("REGEQM");
    // 121 tells the caller that the property is redirected; the target is left in the module's
    // callArea, with the server at offset 32 and, as seen below, the property at 128.
    EXPECT_EQ(lookupPropertyName(e, "CURRENT", "ANYDEV", &p), 121);
    std::memcpy(callArea, e->callArea, sizeof callArea);
    EXPECT_STREQ(callArea + 32, "SRV");
    // The same registration again adds no second target.
    RegisterPropertyInformation("REGEQM", "CURRENT", &out, nullptr, ACC_READ, 0, 0, "again", -1, "/OTHER/SRV/#ANY");
    EXPECT_EQ(p->redirections->next, nullptr);
    EXPECT_STREQ(p->description, "again");
    EXPECT_EQ(SetRedirectionParameters("REGEQM", "C", "S", "D", "P"), 0);
    EXPECT_STREQ(e->callArea + 128, "P");
    EXPECT_EQ(SetRedirectionParameters("NOSUCH", "C", "S", "D", "P"), 0);   // the only module
    ASSERT_EQ(RegisterEquipmentModule("REG2", "REG2EQ", 2, nullptr, nullptr, nullptr, 0, nullptr), 0);
    // An unknown module name is accepted while only one module exists; with a second the choice is
    // no longer clear, so the call fails.
    EXPECT_NE(SetRedirectionParameters("NOSUCH", "C", "S", "D", "P"), 0);
}

} // namespace
