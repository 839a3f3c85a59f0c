// Servers described by files: the exports and device files, manifests,
// region rules and device attributes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "demo_support.h"
#include "kosp/client/address_cache.h"
#include "kosp/client/fec_xml.h"
#include "kosp/client/link_support.h"
#include "kosp/fixtures/scripted_server.h"
#include "kosp/net/server_transport.h"
#include "kosp/runtime/fixed_text.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/thread_test_support.h"
#include "kosp/server/access/access.h"
#include "kosp/server/config/exports.h"
#include "kosp/server/config/manifests.h"
#include "kosp/server/config/regions.h"
#include "kosp/server/config/save_restore.h"
#include "kosp/server/config/settings.h"
#include "kosp/server/kernel/kernel.h"
#include "request_support.h"
#include "kosp/server/model/aliases.h"
#include "kosp/server/model/device_attributes.h"
#include "kosp/server/model/registration.h"
#include "server_support.h"

using namespace kosp;
using namespace kosp::server;
using kosp::test::ScopedHook;
using kosp::test::ScriptedServer;

namespace {

// Reads a whole file into a string. A file that cannot be opened gives an empty string and no
// failure of its own, so a check that some text is absent means something only beside one that
// finds other text, as the fecmf.csv checks are paired further down.
std::string readAll(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Hands back the module's own record, not a copy, or nullptr when the module or the property is
// not there. The tests use both: a refused row is shown by nullptr, and a record that was kept is
// shown by the same pointer coming back after another reading.
PropertyListStruct* record(const char* module, const char* property)
{
    return GetPropertyListStruct(module, property, nullptr);
}

// The hooks installExportsConfiguration sets, back to their defaults.
void restoreConfigurationHooks()
{
    // The hooks are global to the process, so one left installed would still act in the next test.
    // Installing nullptr twice does no harm: some tests call this at their end and TearDown()
    // calls it again, which also covers a test that an ASSERT ended early.
    hooks::readModuleExports.install(nullptr);
    hooks::configureNewModule.install(nullptr);
    hooks::configureNewProperty.install(nullptr);
    hooks::configureNewDevice.install(nullptr);
    hooks::getRegisteredExports.install(nullptr);
    hooks::updateFecManifest.install(nullptr);
    hooks::applyRegionRules.install(nullptr);
    hooks::serverManifests.install(nullptr);
    hooks::deviceGroups.install(nullptr);
    hooks::groupDeviceMembers.install(nullptr);
    hooks::getValidDeviceRegion.install(nullptr);
    hooks::getRegionTag.install(nullptr);
}

// Fixture for a server whose configuration lies in the test's own directory, dir(). A test writes
// its files there, then either reads them with getRegisteredExports() or, after
// installExportsConfiguration(), lets the registration calls read them. SetUp() and TearDown()
// clear the exports, the region rules and the hooks, which are shared by the whole process.
class ConfigFiles : public test::ServerTest {
protected:
    void SetUp() override
    {
        // The base class goes first, since dir() is used for KOSP_CACHE further down and the
        // resets are to start from a set-up server.
        ServerTest::SetUp();
        server::detail::resetExports();
        server::detail::resetRegions();
        server::detail::resetManifests();
        // Both settings outlive a test. The region rule test turns them on and puts them back in
        // its last lines, which a failed ASSERT would skip, so each test sets them again here.
        SetIgnoreRegionRules(0);
        SetStandAlone(0);
        setenv("KOSP_CACHE", dir().c_str(), 1);
    }
    void TearDown() override
    {
        // The configuration hooks go before the exports and regions are reset, so none of them is
        // installed during the resets or the base class's teardown.
        restoreConfigurationHooks();
        server::detail::resetExports();
        server::detail::resetRegions();
        unsetenv("KOSP_CACHE");
        // Runs between the two groups of hooks on purpose: the configuration hooks are gone by
        // now, while those of save-and-restore, cleared below, are still installed while the base
        // class tears down.
        ServerTest::TearDown();
        // The save-and-restore list lets its modules go with them.
        hooks::registerSaveRestoreMark.install(nullptr);
        hooks::applyStoredPrpValues.install(nullptr);
        hooks::acqDefPrpValsFromEqm.install(nullptr);
        hooks::writeSrValues.install(nullptr);
        hooks::moduleFreed.install(nullptr);
    }
    // Writes a file under dir(), making the directory it lies in. mkdir() makes one level only, so
    // a deeper path needs its parent first: "LSTEQM/sub/list.csv" works because "LSTEQM/plain.csv"
    // was written before it. The result of mkdir() is not looked at, since the directory may be
    // there from an earlier write.
    void write(const std::string& name, const std::string& text)
    {
        const size_t slash = name.rfind('/');
        if (slash != std::string::npos) mkdir((dir() + "/" + name.substr(0, slash)).c_str(), 0755);
        test::writeFile(dir() + "/" + name, text);
    }
    // Reads exports.csv as a running server does, which logs what it
    // refuses; the log as it then stands.
    std::string readExportsLogged()
    {
        // The flag is on only around the reading. The check is an EXPECT because ASSERT cannot be
        // used in a function that returns a value, and so the flag is put back even when the
        // reading fails. The expected code is 0 although rows are refused: a refused row does not
        // fail the file.
        gIsRunningAsServer = 1;
        EXPECT_EQ(getRegisteredExports("exports.csv", nullptr), 0);
        gIsRunningAsServer = 0;
        return readAll(dir() + "/fec.log");
    }
};

// Sixteen columns, found by their names: other tests write shorter headers, some with a CONTEXT
// column. A row written under this header needs fifteen commas, and the one that ends most rows
// leaves REGION empty. MAX_VALUE stands before MIN_VALUE.
const char kExportsHeader[] =
    "EXPORT_NAME,LOCAL_NAME,NUM_DEVICES,NUM_MODULES,PROPERTY,PROPERTY_SIZE,PROPERTY_INSIZE,FORMAT,INFORMAT,ACCESS,"
    "DESCRIPTION,ACCESS_DEADBAND,UNITS,MAX_VALUE,MIN_VALUE,REGION\n";

TEST_F(ConfigFiles, ExportsRowsMakeModulesPropertiesAndDevices)
{
    // One row per case. Read against the header, the VALUE row says: NUM_DEVICES 0, NUM_MODULES 3,
    // size 1, input size 0, format float, no input format, access READ, deadband 0, units mm,
    // maximum 10, minimum -10. The comment line and the refused rows must not disturb the rows
    // around them.
    write("exports.csv", std::string(kExportsHeader) +
                             "# a comment line\n"
                             "TABLESRV,,3,0,ORPHAN,1,0,int,,READ,no module,0,,0,0,\n"        // empty LOCAL_NAME
                             "TABLESRV,TBLEQM,0,3,VALUE,1,0,float,,READ,a value,0,mm,10,-10,\n"
                             "TABLESRV,TBLEQM,0,3,BAD*NAME,1,0,float,,READ,illegal,0,,0,0,\n"
                             "OTHERSRV,TBLEQM,0,3,SECOND,1,0,int,,READ,second export,0,,0,0,\n"
                             "TABLESRV,TBLEQM,0,3,CHANS,10,0,float.CHANNEL,,READ,channels,0,,0,0,\n"
                             "TABLESRV,TBLEQM,0,3,SETPOINT,4,0,float,,READ|WRITE,writable,0,,0,0,\n"
                             "TABLESRV,TBLEQM,0,3,SLOWSET,1,0,int,,WRITE,deadband,500,,0,0,\n"
                             "TABLESRV,TBLEQM,0,3,EMPTY,0,0,float,,READ,no data,0,,0,0,\n"
                             "TABLESRV,TBLEQM,0,3,\"NAME,COMMA\",1,0,int,,READ,comma,0,,0,0,\n");
    // This file lies in the common directory, not in TBLEQM's own, and still describes TBLEQM's
    // devices. The module has three of them, so 3 is the first number too high and -1 is too low.
    // Device 2 has a redirection in place of a description.
    write("devices.csv", "DEVICE_NUMBER,DEVICE_NAME,DEVICE_MASK,DEVICE_OFFLINE,DEVICE_DESCRIPTION,REDIRECTION\n"
                         "0,MAG01,5,0,first magnet,\n"
                         "1,MAG02,0,1,,\n"
                         "2,MOVED,0,0,,/OTHERCTX/OTHERSRV/THERE\n"
                         "3,TOOFAR,0,0,,\n"
                         "-1,NEGATIVE,0,0,,\n");
    // The code is 0 although the ORPHAN and BAD*NAME rows are refused, so a caller cannot tell
    // from it that every row was taken.
    ASSERT_EQ(getRegisteredExports("exports.csv", nullptr), 0);

    ExportListEntry* e = getExportListItem("TBLEQM");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->exportName, "TABLESRV");   // the second export name joins the first
    EXPECT_EQ(e->numDevices, 3);               // NUM_DEVICES 0 takes NUM_MODULES
    EXPECT_EQ(getExportListItem("ORPHAN"), nullptr);
    EXPECT_EQ(record("TBLEQM", "BAD*NAME"), nullptr);
    ASSERT_NE(record("TBLEQM", "SECOND"), nullptr);
    ASSERT_NE(record("TBLEQM", "NAME,COMMA"), nullptr);

    const PropertyListStruct* value = record("TBLEQM", "VALUE");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->formatOut, FMT_FLOAT);
    // INFORMAT is empty and the access is READ alone, so there is no input form. SETPOINT below
    // leaves INFORMAT empty as well but is writable, and gets FMT_FLOAT.
    EXPECT_EQ(value->formatIn, kNullFormat);
    EXPECT_STREQ(value->units.units, "mm");
    EXPECT_EQ(value->units.maximum, 10.0f);
    EXPECT_EQ(value->units.minimum, -10.0f);
    EXPECT_STREQ(value->description, "a value");

    const PropertyListStruct* chans = record("TBLEQM", "CHANS");
    ASSERT_NE(chans, nullptr);
    // The part of "float.CHANNEL" after the dot gives the array type, and the record carries
    // AT_SINGLE along with it. The part before the dot stays the format.
    EXPECT_EQ(chans->arrayType, AT_CHANNEL | AT_SINGLE);
    EXPECT_EQ(chans->sizeOut, 10u);
    // A channel per element, without a device list of its own.
    EXPECT_EQ(chans->numDeviceNames, 10);
    EXPECT_EQ(chans->deviceNames, nullptr);
    // Without a row length in FORMAT the row length is the output size and
    // the rows stay 0; an output below 2 elements is a scalar.
    EXPECT_EQ(chans->rowLength, 10);
    EXPECT_EQ(chans->rows, 0);
    const PropertyListStruct* empty = record("TBLEQM", "EMPTY");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->arrayType, AT_SCALAR);
    EXPECT_EQ(empty->rows, 0);

    const PropertyListStruct* set = record("TBLEQM", "SETPOINT");
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->formatIn, FMT_FLOAT);   // a writable property takes its output's form
    // The row gives an input size of 0, and the 4 comes from PROPERTY_SIZE, as the input format
    // comes from FORMAT.
    EXPECT_EQ(set->sizeIn, 4u);
    EXPECT_EQ(record("TBLEQM", "SLOWSET")->accessDeadband, 500);

    // Devices: numbers outside 0..2 are left out, bit 31 marks offline.
    EXPECT_STREQ(GetDeviceName("TBLEQM", 0), "MAG01");
    EXPECT_EQ(GetDeviceMask("TBLEQM", 0), 5u);
    EXPECT_EQ(GetDeviceOfflineStatus("TBLEQM", 1), 1);
    EXPECT_STREQ(GetDeviceDescription("TBLEQM", 0), "first magnet");
    // The lookup answers with a device number or with an error code made negative, so that the
    // code cannot be taken for a device. The setters tested further down return the same code as a
    // positive number.
    EXPECT_EQ(GetDeviceNumber("TBLEQM", "TOOFAR"), -cc::device_not_connected);
    EXPECT_EQ(GetDeviceNumber("TBLEQM", "NEGATIVE"), -cc::device_not_connected);
    ASSERT_NE(e->devices[2].redirection, nullptr);
    // A redirection is kept in fields of fixed width, not as the text of the file: of
    // "/OTHERCTX/OTHERSRV/THERE" the context fills the first 32 characters and the server name
    // starts at offset 32.
    EXPECT_STREQ(e->devices[2].redirection + 32, "OTHERSRV");

    // A second reading (the start-up's after a registration's) adds nothing.
    const int before = e->numProperties;
    ASSERT_EQ(getRegisteredExports("exports.csv", nullptr), 0);
    EXPECT_EQ(e->numProperties, before);
}

// A device count beyond what a module holds refuses its row, named, as any
// number out of its range does; a count of 0 still takes NUM_MODULES.
TEST_F(ConfigFiles, ADeviceCountBeyondAModulesRecordRefusesItsRow)
{
    // The bounds are tried from both sides and in both columns: 40000 as NUM_DEVICES, then 0 with
    // NUM_MODULES 32768, one too many, then 0 with 32767, the largest count allowed and the
    // largest signed 16-bit number. P and Q are refused before R, so the module can only come from
    // R's row.
    write("exports.csv", std::string(kExportsHeader) + "BIGSRV,BIGEQM,40000,0,P,1,0,long,,READ,,0,,0,0,\n"
                                                       "BIGSRV,BIGEQM,0,32768,Q,1,0,long,,READ,,0,,0,0,\n"
                                                       "BIGSRV,BIGEQM,0,32767,R,1,0,long,,READ,,0,,0,0,\n");
    const std::string log = readExportsLogged();
    EXPECT_EQ(record("BIGEQM", "P"), nullptr);
    EXPECT_EQ(record("BIGEQM", "Q"), nullptr);
    ASSERT_NE(record("BIGEQM", "R"), nullptr);
    EXPECT_EQ(getExportListItem("BIGEQM")->numDevices, 32767);
    // Entries are counted from 0 without the header, so the first row below it is entry 0. The
    // line names the column the bad number stood in: for Q this is NUM_MODULES, as its NUM_DEVICES
    // of 0 is in range.
    for (const char* line : {"exports.csv : entry 0 (property P) column NUM_DEVICES: 40000 is out of range (0 to 32767)",
                             "exports.csv : entry 1 (property Q) column NUM_MODULES: 32768 is out of range (0 to 32767)"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

// Ignoring the common files is one setting for every reader of them: a
// module's exports and aliases are then read from its own directory alone.
TEST_F(ConfigFiles, IgnoredCommonFilesAreIgnoredByEveryReader)
{
    write("exports.csv", std::string(kExportsHeader) + "COMSRV,COMEQM,1,0,P,1,0,long,,READ,,0,,0,0,\n");
    write("alias.csv", "NAME,ALIAS\nP,PALIAS\n");
    // The ignoring pass has to come first. It expects no COMEQM module, and the other pass makes
    // one that would still be there. Ending with 0 also leaves the setting off for the tests that
    // follow.
    for (const int ignore : {1, 0}) {
        SCOPED_TRACE(ignore);
        SetIgnoreCommonFiles(ignore);
        // Aliases read in one pass would otherwise still be held in the next, and the answer would
        // not show whether the file was looked at again.
        server::detail::resetAliases();
        // 42 is also the answer when there is no file at all, as MissingOrCodedConfiguration
        // shows: an ignored common file counts as a missing one.
        EXPECT_EQ(GetAliasTable("COMEQM"), ignore ? 42 : 0);
        EXPECT_EQ(getRegisteredExports("exports.csv", "COMEQM"), ignore ? 42 : 0);
        EXPECT_EQ(getExportListItem("COMEQM") != nullptr, ignore == 0);
    }
}

// Names that cannot be called or that would lead out of the module's
// directory refuse their rows alone, each with its line.
TEST_F(ConfigFiles, RowsWithIllegalNamesAreSkippedWithTheirLines)
{
    // The header has only four columns, and the row for P4 still makes its property, so size,
    // format, access and device count may be left out. An empty CONTEXT is accepted too, while
    // CTX&X refuses its row. The four bad rows are entries 0 to 3, matching the lines looked for
    // in the log.
    write("exports.csv", "CONTEXT,EXPORT_NAME,LOCAL_NAME,PROPERTY\n"
                         ",BAD*SRV,BADEQ1,P0\n"
                         ",BADSRV2,BAD[EQ,P1\n"
                         ",BADSRV3,../EQ,P2\n"
                         "CTX&X,BADSRV4,BADEQ4,P3\n"
                         ",GOODSRV,GOODEQ,P4\n");
    const std::string log = readExportsLogged();
    ASSERT_NE(record("GOODEQ", "P4"), nullptr);
    for (const char* module : {"BADEQ1", "BAD[EQ", "../EQ", "BADEQ4"})
        EXPECT_EQ(getExportListItem(module), nullptr) << module;
    for (const char* line : {"exports.csv : entry 0 export name has illegal characters",
                             "exports.csv : entry 1 local name has illegal characters",
                             "exports.csv : entry 2 local name has illegal characters",
                             "exports.csv : entry 3 context has illegal characters"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

// Rows whose names fill their columns: context and export name of 32
// characters, property and device names of 64, each kept whole.
TEST_F(ConfigFiles, RowsKeepNamesThatFillTheirColumns)
{
    // Each name is exactly as long as its column allows. A copy that gave up the last character to
    // the terminator would return 31 or 63 characters, and the comparisons below would fail.
    const std::string context(32, 'C'), exportName(32, 'X'), property(64, 'P'), device(64, 'D');
    write("exports.csv", "CONTEXT,EXPORT_NAME,LOCAL_NAME,NUM_DEVICES,PROPERTY,PROPERTY_SIZE,FORMAT,ACCESS\n" + context +
                             "," + exportName + ",WIDEQM,2," + property + ",1,int,READ\n");
    write("devices.csv", "DEVICE_NUMBER,DEVICE_NAME\n0," + device + "\n");
    ASSERT_EQ(getRegisteredExports("exports.csv", nullptr), 0);
    const ExportListEntry* e = getExportListItem("WIDEQM");
    ASSERT_NE(e, nullptr);
    // Building a std::string reads up to the terminator, so this holds only if the record has room
    // for one after the 32nd character. A field without it would run on into whatever follows.
    EXPECT_EQ(std::string(e->exportName), exportName);
    EXPECT_EQ(std::string(e->context), context);
    const PropertyListStruct* p = record("WIDEQM", property.c_str());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p->name), property);
    EXPECT_EQ(GetDeviceNumber("WIDEQM", device.c_str()), 0);
    EXPECT_EQ(std::string(GetDeviceName("WIDEQM", 0)), device);
}

// A row's access deadband holds off writes within it; a row whose local
// name differs from the module that already exports its name joins that
// module, and its deadband (as its access files) is the module's, where the
// calls find it, not one under a module that does not exist.
TEST_F(ConfigFiles, ARowsAccessDeadbandHoldsItsPropertysWrites)
{
    // DBSRV is already exported by DBEQM when the second row comes, so JOINED becomes a property
    // of DBEQM and no module DBOTHR is made. Both rows carry the same deadband of 500, to be found
    // under the same module.
    write("exports.csv", std::string(kExportsHeader) + "DBSRV,DBEQM,0,1,OWN,1,0,int,,WRITE,,500,,0,0,\n"
                                                       "DBSRV,DBOTHR,0,1,JOINED,1,0,int,,WRITE,,500,,0,0,\n");
    ASSERT_EQ(getRegisteredExports("exports.csv", nullptr), 0);
    EXPECT_EQ(getExportListItem("DBOTHR"), nullptr);
    // The clock the deadband is measured with is set once here and not moved again. All the calls
    // in the loop therefore fall at the same instant, and the outcome does not depend on how fast
    // the test runs.
    gettimeofday(&thisCycleTime, nullptr);
    for (const char* property : {"OWN", "JOINED"}) {
        ASSERT_NE(record("DBEQM", property), nullptr) << property;
        // The order of these calls matters. The first write passes and starts the deadband, the
        // second comes no time later and is held off, and the read that follows passes because the
        // deadband of a WRITE property does not hold its reads.
        EXPECT_EQ(isPastDeadband("DBEQM", property, ACC_WRITE, nullptr), 0) << property;
        EXPECT_EQ(isPastDeadband("DBEQM", property, ACC_WRITE, nullptr), cc::operation_busy) << property;
        EXPECT_EQ(isPastDeadband("DBEQM", property, ACC_READ, nullptr), 0) << property;
    }
}

TEST_F(ConfigFiles, EveryModuleOfTheServersFecElementFromFecXml)
{
    // The text has two FEC elements side by side, and only the one with the server's own name may
    // be used. OTHERFEC stands first, so taking the first element would make NOTEQM and be
    // noticed.
    write("fec.xml", "<FEC><NAME>OTHERFEC</NAME><EQM><NAME>NOTEQM</NAME><SERVER>NOT</SERVER>"
                     "<PROPERTY><NAME>P</NAME></PROPERTY></EQM></FEC>"
                     "<FEC><NAME>XMLFEC</NAME><CONTEXT>XCTX</CONTEXT>"
                     "<EQM><NAME>ONEEQM</NAME><SERVER>ONE</SERVER><DEVICE_SPACE>2</DEVICE_SPACE>"
                     "<DEVICE><NAME>D1</NAME><NUMBER>1</NUMBER><OFFLINE>1</OFFLINE></DEVICE>"
                     "<PROPERTY><NAME>A</NAME><DTYPE_OUT>int</DTYPE_OUT><SIZE_OUT>1</SIZE_OUT></PROPERTY></EQM>"
                     "<EQM><NAME>TWOEQM</NAME><SERVER>TWO</SERVER>"
                     "<PROPERTY><NAME>B</NAME><DTYPE_OUT>float</DTYPE_OUT><SIZE_OUT>3</SIZE_OUT></PROPERTY>"
                     "<PROPERTY><NAME>C</NAME><DTYPE_OUT>float</DTYPE_OUT><SIZE_OUT>1</SIZE_OUT></PROPERTY></EQM></FEC>");
    // Static because the hook's lambda has no capture and can only reach a variable that is not on
    // the stack.
    static XMLList* list = nullptr;
    list = XMLListCreate();
    ASSERT_EQ(XMLReadFile((dir() + "/").c_str(), "fec.xml", list), 0);
    ScopedHook xml(hooks::usesXmlConfiguration, [] { return 1; });
    ScopedHook tree(hooks::fecInfoList, []() -> void* { return list; });
    SetFecName("XMLFEC");
    // The code is kept and checked only after the tree is freed. An ASSERT here would leave the
    // test on failure and the list would be left behind.
    const int code = getRegisteredExports("exports.csv", nullptr);
    // A server the configuration has no rows for reads none, without error.
    SetFecName("NOROWSFEC");
    EXPECT_EQ(getRegisteredExports("exports.csv", nullptr), 0);
    SetFecName("XMLFEC");
    // The tree goes before the modules are looked at, so the checks below also rely on the records
    // holding what they need without it.
    freeFecListMemory(list);
    ASSERT_EQ(code, 0);
    EXPECT_EQ(getExportListItem("NOTEQM"), nullptr);
    ASSERT_NE(getExportListItem("ONEEQM"), nullptr);
    EXPECT_STREQ(getExportListItem("ONEEQM")->exportName, "ONE");
    EXPECT_EQ(GetDeviceOfflineStatus("ONEEQM", 1), 1);
    EXPECT_EQ(record("TWOEQM", "B")->sizeOut, 3u);
    EXPECT_NE(record("TWOEQM", "C"), nullptr);
}

// A module function that reports success and touches nothing, for tests that need a registered
// module but do not look at its answers. One test also compares its address to see that the
// registration kept the function.
int quietEqm(const char*, const char*, DTYPE*, DTYPE*, short, void*) { return 0; }

// A row for a property its module registered through a call completes that
// record: the property keeps its id, and no second record is made.
TEST_F(ConfigFiles, ARowForAPropertyRegisteredAlreadyKeepsItsId)
{
    ASSERT_EQ(RegisterEquipmentModule("TABLESRV", "TBLEQM", 3, quietEqm, nullptr, nullptr, 0, nullptr), 0);
    // RegisterProperty() answers with a number that is not negative when it succeeds, so it is
    // checked with GE. The module and device registrations return 0 for success.
    ASSERT_GE(RegisterProperty("TBLEQM", "FIRST", 1, FMT_INT32, ACC_READ, "first"), 0);
    ASSERT_GE(RegisterProperty("TBLEQM", "VALUE", 1, FMT_FLOAT, ACC_READ, "by call"), 0);
    ExportListEntry* e = getExportListItem("TBLEQM");
    ASSERT_NE(e, nullptr);
    const PropertyListStruct* called = record("TBLEQM", "VALUE");
    ASSERT_NE(called, nullptr);
    const auto id = called->id;
    const int properties = e->numProperties;
    write("exports.csv", std::string(kExportsHeader) + "TABLESRV,TBLEQM,0,3,VALUE,1,0,float,,READ,from the file,0,mm,0,0,\n");
    ASSERT_EQ(getRegisteredExports("exports.csv", nullptr), 0);
    // The same pointer, and not just an equal record, shows that the row was written into the
    // record the call had made. Code that kept the pointer before the reading can go on using it.
    // The count below rules out a second record beside it.
    EXPECT_EQ(record("TBLEQM", "VALUE"), called);
    EXPECT_EQ(called->id, id);
    EXPECT_EQ(e->numProperties, properties);
    EXPECT_STREQ(called->units.units, "mm");
}

// List and names files are read from the server's directories only: a
// device property list named with "/" or ".." is refused with 20 (a list
// in a subdirectory such as "sub/list" as well), and a property name with
// "/" has no names file (42), though such files exist.
TEST_F(ConfigFiles, ListAndNamesFilesAreNotReachedThroughOtherDirectories)
{
    ASSERT_EQ(RegisterEquipmentModule("LSTSRV", "LSTEQM", 2, quietEqm, nullptr, nullptr, 0, nullptr), 0);
    // Written first because it makes the directory LSTEQM, which the two deeper paths below need.
    write("LSTEQM/plain.csv", "PROPERTY_NAME\nA\nB\n");
    write("LSTEQM/sub/list.csv", "PROPERTY_NAME\nA\n");
    // This is where a property "A/B" would find its names if the slash were taken as part of the
    // path, so the 42 at the end cannot come from a missing file.
    write("LSTEQM/A/B-names.csv", "DEVICE_NUMBER,DEVICE_NAME\n0,X\n");
    write("outside.csv", "PROPERTY_NAME\nS\n");
    char* names = nullptr;
    int count = 0;
    ASSERT_EQ(getEqpPropertyList("LSTEQM", "plain", &names, &count), 0);
    EXPECT_EQ(count, 2);
    // getEqpPropertyList() allocates the names and the caller frees them. On a refusal it hands
    // out nullptr and a count of 0, so there is nothing to free in the loop below.
    std::free(names);
    // The last one, "x..y", leads to no other directory and is refused all the same: two dots
    // anywhere in the name are enough.
    for (const char* list : {"sub/list", "sub/list.csv", "../outside", "..", "x..y"}) {
        names = nullptr;
        // Starting from -1 shows that the refusing call itself sets the count to 0, instead of
        // leaving the caller's value.
        count = -1;
        EXPECT_EQ(getEqpPropertyList("LSTEQM", list, &names, &count), cc::parameter_error) << list;
        EXPECT_EQ(names, nullptr) << list;
        EXPECT_EQ(count, 0) << list;
    }
    int code = 0;
    count = 0;
    EXPECT_EQ(GetEqpDeviceNames("LSTEQM", "A/B", &count, &code), nullptr);
    EXPECT_EQ(code, 42);
}

TEST_F(ConfigFiles, MissingOrCodedConfiguration)
{
    EXPECT_EQ(getRegisteredExports("exports.csv", nullptr), 42);
    // From here the configuration counts as coded. The file written next is a good one, so the 38,
    // and the module that is not made, come from this hook and not from the file.
    ScopedHook coded(hooks::configurationCoded, [] { return 1; });
    write("exports.csv", std::string(kExportsHeader) + "SRV,XEQM,1,0,P,1,0,int,,READ,,0,,0,0,\n");
    EXPECT_EQ(getRegisteredExports("exports.csv", nullptr), 38);
    EXPECT_EQ(getExportListItem("XEQM"), nullptr);
}

TEST_F(ConfigFiles, ARegistrationWithoutExportTextTakesItsModuleFromTheFile)
{
    installExportsConfiguration();
    write("exports.csv", std::string(kExportsHeader) + "FILESRV,FILEQM,2,0,LEVEL,1,0,int,,READ,level,0,,0,0,\n"
                                                       "FILESRV,OTHEQM,2,0,LEVEL,1,0,int,,READ,level,0,,0,0,\n");
    // This devices file lies in the module's own directory, so it belongs to FILEQM alone, while
    // exports.csv and alias.csv lie in the common one.
    write("FILEQM/devices.csv", "DEVICE_NUMBER,DEVICE_NAME\n0,FIRST\n1,SECOND\n");
    write("alias.csv", "NAME,ALIAS\nLEVEL,HEIGHT\n");
    // An empty export name asks for the module's rows in exports.csv. NONEQM has none there, so
    // the registration fails and does not make a module without a name.
    EXPECT_EQ(RegisterEquipmentModule("", "NONEQM", 1, quietEqm, nullptr, nullptr, 0, nullptr), cc::nonexistent_element);
    // The call and the file each give a part. The module function comes from the call, the export
    // name and the property from the file. The call asks for one device only, yet device 1 has its
    // name afterwards, so the count of 2 in the row is the one that holds.
    ASSERT_EQ(RegisterEquipmentModule("", "FILEQM", 1, quietEqm, nullptr, nullptr, 0, nullptr), 0);
    ExportListEntry* e = getExportListItem("FILEQM");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->exportName, "FILESRV");
    EXPECT_EQ(e->eqmFunction, &quietEqm);
    EXPECT_EQ(getExportListItem("OTHEQM"), nullptr);   // only its own rows
    EXPECT_STREQ(GetDeviceName("FILEQM", 1), "SECOND");
    ASSERT_NE(record("FILEQM", "LEVEL"), nullptr);
    EXPECT_STREQ(record("FILEQM", "LEVEL")->alias, "HEIGHT");
    restoreConfigurationHooks();
}

// A row's property has its own device names before its values are
// restored: the save-and-restore buffer holds a value per name, not per
// device of the module.
TEST_F(ConfigFiles, ARowsSavedValuesAreKeptPerDeviceNameOfItsProperty)
{
    installExportsConfiguration();
    installSaveRestore();
    // The module has one device and the property three names, so the two ways of counting give
    // different answers: 3 values when counted by name, 1 when counted by device.
    write("exports.csv", std::string(kExportsHeader) + "SRSRV,SREQM,1,0,LEVEL,1,1,long,,READ|WRITE|SAVERESTORE,,0,,0,0,\n");
    write("SREQM/LEVEL-names.csv", "DEVICE_NUMBER,DEVICE_NAME\n0,LOW\n1,MIDDLE\n2,HIGH\n");
    ASSERT_EQ(getRegisteredExports("exports.csv", nullptr), 0);
    const PropertyListStruct* level = record("SREQM", "LEVEL");
    ASSERT_NE(level, nullptr);
    EXPECT_EQ(level->numDeviceNames, 3);
    EXPECT_EQ(level->saveRestoreCount, 3u);
}

TEST_F(ConfigFiles, RegistrationsReadThePropertyAndDeviceFiles)
{
    installExportsConfiguration();
    // The rows come in the reverse order of their numbers. A names file is placed by
    // DEVICE_NUMBER, so CH1 must land in the second field, at offset 64, although its row is read
    // first.
    write("REGEQM/VALUE-names.csv", "DEVICE_NUMBER,DEVICE_NAME\n1,CH1\n0,CH0\n");
    // VALUE has a users file of its own and takes ALICE, while OTHER has none and falls back to
    // the default file with CAROL. DEV1 has its own with BOB. Three different names show which
    // file each list came from.
    write("REGEQM/VALUE-users.csv", "USERNAME\nALICE\n");
    write("REGEQM/DEV1-users.csv", "USERNAME\nBOB\n");
    write("REGEQM/property-default-users.csv", "USERNAME\nCAROL\n");
    // The files must be there before these calls: the module, property and device registrations
    // read them through the hooks installed above, and nothing in this test reads them again.
    ASSERT_EQ(RegisterEquipmentModule("REGSRV", "REGEQM", 2, quietEqm, nullptr, nullptr, 0, nullptr), 0);
    ASSERT_GE(RegisterProperty("REGEQM", "VALUE", 2, FMT_INT32, ACC_READ | ACC_WRITE, ""), 0);
    ASSERT_GE(RegisterProperty("REGEQM", "OTHER", 1, FMT_INT32, ACC_READ | ACC_WRITE, ""), 0);
    ASSERT_EQ(RegisterDeviceName("REGEQM", "DEV1", 1), 0);
    const PropertyListStruct* value = record("REGEQM", "VALUE");
    ASSERT_EQ(value->numDeviceNames, 2);
    EXPECT_STREQ(value->deviceNames + 64, "CH1");
    ASSERT_EQ(value->acl.numUsers, 1);
    EXPECT_STREQ(value->acl.users[0], "ALICE");
    ASSERT_EQ(record("REGEQM", "OTHER")->acl.numUsers, 1);   // the property default
    EXPECT_STREQ(record("REGEQM", "OTHER")->acl.users[0], "CAROL");
    const DeviceListEntry& dev = getExportListItem("REGEQM")->devices[1];
    ASSERT_NE(dev.acl, nullptr);
    ASSERT_EQ(dev.acl->numUsers, 1);
    EXPECT_STREQ(dev.acl->users[0], "BOB");
    // The module carries a flag of its own once one of its devices has a users list.
    EXPECT_NE(getExportListItem("REGEQM")->access.flags & ACL_DEVICE_USERS, 0u);
}

// A property's or device's own users file that is there but cannot be read
// (its header names no USER_NAME column) closes that property or device to
// every writer; the default file does not stand in for it.
TEST_F(ConfigFiles, AnUnreadablePropertyOrDeviceUsersFileRefusesEveryWriter)
{
    installExportsConfiguration();
    // The column is headed NAME where the readable files say USERNAME, so the file opens and has a
    // row, but no column of users is found in it.
    write("REGEQM/VALUE-users.csv", "NAME\nALICE\n");
    write("REGEQM/DEV1-users.csv", "NAME\nBOB\n");
    write("REGEQM/property-default-users.csv", "USERNAME\nCAROL\n");
    write("REGEQM/device-default-users.csv", "USERNAME\nCAROL\n");
    gIsRunningAsServer = 1;   // the log is written
    ASSERT_EQ(RegisterEquipmentModule("REGSRV", "REGEQM", 2, quietEqm, nullptr, nullptr, 0, nullptr), 0);
    ASSERT_GE(RegisterProperty("REGEQM", "VALUE", 2, FMT_INT32, ACC_READ | ACC_WRITE, ""), 0);
    ASSERT_GE(RegisterProperty("REGEQM", "OTHER", 1, FMT_INT32, ACC_READ | ACC_WRITE, ""), 0);
    ASSERT_EQ(RegisterDeviceName("REGEQM", "DEV0", 0), 0);
    ASSERT_EQ(RegisterDeviceName("REGEQM", "DEV1", 1), 0);
    gIsRunningAsServer = 0;
    // ALICE and BOB stand in the unreadable files and CAROL in the default files. None of them may
    // write to VALUE or DEV1: neither the rows of the broken file count nor the default. OTHER and
    // DEV0, which have no file of their own, let CAROL in and refuse the other two.
    for (const char* user : {"ALICE", "BOB", "CAROL"}) {
        SCOPED_TRACE(user);
        ClnTblEntry c{};
        kosp::detail::copy_fixed(c.peer.name, sizeof c.peer.name, user);
        EXPECT_EQ(isAllowedPropertyAccess("REGEQM", "VALUE", &c), 0);
        EXPECT_EQ(isAllowedDeviceAccess("REGEQM", "DEV1", &c), 0);
        // The neighbours keep the default file.
        const int listed = std::strcmp(user, "CAROL") == 0 ? 1 : 0;
        EXPECT_EQ(isAllowedPropertyAccess("REGEQM", "OTHER", &c), listed);
        EXPECT_EQ(isAllowedDeviceAccess("REGEQM", "DEV0", &c), listed);
    }
    const std::string log = readAll(dir() + "/fec.log");
    for (const char* line :
         {"REGEQM: property VALUE: users file REGEQM/VALUE-users.csv cannot be read (its header names no USER_NAME "
          "column): writes refused until it is mended",
          "REGEQM: device DEV1: users file REGEQM/DEV1-users.csv cannot be read (its header names no USER_NAME "
          "column): writes refused until it is mended"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    std::string listing;
    dumpRegisteredUsers(&listing);
    for (const char* closed : {"    Property : VALUE\n\tWrite Access open to users:\n    ",
                               "    Device : DEV1\n\tWrite Access open to users:\n"})
        EXPECT_NE(listing.find(closed), std::string::npos) << closed << "\n" << listing;
    // A list the module assigns stands for the file.
    char names[16] = "CAROL";
    ASSERT_EQ(AssignPropertyAccessList("REGEQM", "VALUE", names, 1), 0);
    ClnTblEntry carol{};
    kosp::detail::copy_fixed(carol.peer.name, sizeof carol.peer.name, "CAROL");
    EXPECT_EQ(isAllowedPropertyAccess("REGEQM", "VALUE", &carol), 1);
}

TEST_F(ConfigFiles, DeviceAttributesAndGroups)
{
    ASSERT_EQ(RegisterEquipmentModule("ATTRSRV", "ATREQM", 4, quietEqm, nullptr, nullptr, 0, nullptr), 0);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(RegisterDeviceName("ATREQM", ("D" + std::to_string(i)).c_str(), i), 0);
    EXPECT_EQ(SetDeviceOfflineStatus("ATREQM", "D0", 1), 0);
    // The offline mark is bit 31 of the same word, so writing a mask of 5 also clears it. To have
    // both, set the mask first and the offline status after it, as the manifest test does.
    EXPECT_EQ(SetDeviceMask("ATREQM", "D0", 5), 0);   // the whole word: online again
    EXPECT_EQ(GetDeviceMask("ATREQM", 0), 5u);
    EXPECT_EQ(GetDeviceOfflineStatus("ATREQM", 0), 0);
    const std::string longText(80, 'x');
    // A description longer than its field is cut and not refused: of 80 characters the first 64
    // are kept, and the code is still 0.
    EXPECT_EQ(SetDeviceDescription("ATREQM", "D1", longText.c_str()), 0);
    EXPECT_EQ(std::string(GetDeviceDescription("ATREQM", 1)), longText.substr(0, 64));
    // A device without a description gets one made from the export name and its number. A number
    // outside the module, such as 9, also gives a text and never nullptr, both here and for the
    // name below.
    EXPECT_STREQ(GetDeviceDescription("ATREQM", 3), "ATTRSRV device 3");
    EXPECT_STREQ(GetDeviceDescription("ATREQM", 9), "no such device");
    EXPECT_STREQ(GetDeviceName("ATREQM", 9), "DEVICE 9");
    // Each formatted answer has its own buffer: both survive one print.
    const char* name = GetDeviceName("ATREQM", 7);
    const char* description = GetDeviceDescription("ATREQM", 3);
    EXPECT_STREQ(name, "DEVICE 7");
    EXPECT_STREQ(description, "ATTRSRV device 3");
    EXPECT_EQ(SetDeviceZPosition("ATREQM", "D2", 12.5f), 0);
    EXPECT_EQ(GetDeviceZPosition("ATREQM", 2), 12.5f);
    EXPECT_EQ(SetDeviceLocation("ATREQM", "D2", "hall"), 0);
    EXPECT_STREQ(GetDeviceLocation("ATREQM", 2), "hall");
    // A region name no rule knows is no error. The call returns 0 and the device holds 255, the
    // value for no region.
    EXPECT_EQ(SetDeviceRegion("ATREQM", "D2", "NOWHERE"), 0);
    EXPECT_EQ(getExportListItem("ATREQM")->devices[2].region, 255u);
    // A missing text is refused and changes nothing.
    getExportListItem("ATREQM")->devices[2].region = 7;
    EXPECT_EQ(SetDeviceRegion("ATREQM", "D2", nullptr), cc::parameter_error);
    EXPECT_EQ(getExportListItem("ATREQM")->devices[2].region, 7u);
    EXPECT_EQ(SetDeviceDescription("ATREQM", "D2", nullptr), cc::parameter_error);
    EXPECT_EQ(SetDeviceLocation("ATREQM", "D2", nullptr), cc::parameter_error);
    EXPECT_EQ(RedirectDeviceName("ATREQM", "D2", nullptr), cc::parameter_error);
    EXPECT_EQ(SetDeviceMask("ATREQM", "NODEV", 1), cc::device_not_connected);
    EXPECT_EQ(SetDeviceMask("NOSUCH", "D0", 1), cc::nonexistent_element);
    EXPECT_EQ(RedirectDeviceName("ATREQM", "D3", "/ELSE/SERVER/DEV"), 0);
    EXPECT_STREQ(getExportListItem("ATREQM")->devices[3].redirection + 32, "SERVER");

    struct Join {
        const char* group;
        const char* device;
        int index, size, code;
    };
    // The rows build on each other. GA is made with size 4 and filled at 0 and 3, GB with size 2
    // and filled at 0. After that, D2 with a size of 1 gives 14 and not 63, although index 1 lies
    // outside that size as well. Index 9 in a group of 2 gives 63, an unknown device 32, a missing
    // group name 20.
    const Join joins[] = {
        {"GA", "D0", 0, 4, 0}, {"GA", "D3", 3, 4, 0}, {"GB", "D1", 0, 2, 0}, {"GB", "D2", 1, 1, 14},
        {"GB", "D2", 9, 2, 63}, {"GB", "NODEV", 1, 2, 32}, {nullptr, "D2", 1, 2, 20},
    };
    for (const Join& j : joins)
        EXPECT_EQ(RegisterMultiChannelGroupDevice("ATREQM", j.group, j.device, j.index, j.size), j.code)
            << (j.group ? j.group : "(null)") << " " << j.device;
    char names[4 * 64];
    // The number goes in as the room, in names of 64 characters, and comes out as the count
    // filled. It has to be set again before each call, or the last answer would be taken for the
    // room.
    int n = 4;
    ASSERT_EQ(GetDeviceGroups("ATREQM", names, &n), 0);
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(names, "GA");
    EXPECT_STREQ(names + 64, "GB");
    n = 2;   // room for channels 0 and 1: channel 3 is left out
    // The group is found although its name is given in small letters. With room for channels 0 and
    // 1 only D0 at channel 0 fits, and the count is 1. The hook below has room for four, reaches
    // D3 at channel 3 and returns 4: both counts are one past the last filled channel, empty ones
    // included.
    ASSERT_EQ(GetGroupDeviceMembers("ATREQM", "ga", names, &n), 0);
    EXPECT_EQ(n, 1);
    EXPECT_STREQ(names, "D0");
    n = 0;
    EXPECT_EQ(GetGroupDeviceMembers("ATREQM", "GA", names, &n), 23);
    // The stock services reach the lookups through their hooks.
    installDeviceAttributeHooks();
    EXPECT_EQ(hooks::deviceGroups("ATREQM", names, 4), 2);
    EXPECT_EQ(hooks::groupDeviceMembers("ATREQM", "GA", names, 4), 4);

    // Joining stores the membership; the export registration sends it, so
    // nothing is sent now.
    static int announced = 0;
    ScopedHook join(hooks::joinEquipmentGroup, [](ExportListEntry*) {
        ++announced;
        return 0;
    });
    EXPECT_EQ(JoinEquipmentGroupEx("ATREQM", "MAGNETS", 2, "PRE", "POST"), 0);
    EXPECT_EQ(announced, 0);
    const ExportListEntry* joined = getExportListItem("ATREQM");
    EXPECT_STREQ(joined->groupName, "MAGNETS");
    EXPECT_EQ(joined->groupIndex, 2);
    EXPECT_STREQ(joined->groupDevicePrefix, "PRE");
    EXPECT_STREQ(joined->groupDevicePostfix, "POST");
    // An index below 0 and a missing group name are refused with different codes, 37 and 20.
    EXPECT_EQ(JoinEquipmentGroup("ATREQM", "MAGNETS", -1), 37);
    EXPECT_EQ(JoinEquipmentGroup("ATREQM", nullptr, 1), 20);
    restoreConfigurationHooks();
}

TEST_F(ConfigFiles, ManifestsReadBackAndTheHostManifestKeepsOtherServers)
{
    // The last argument, 7, is the server's port offset. It comes back in the PORT column of the
    // line this server writes into fecmf.csv.
    ASSERT_EQ(RegisterFecInformation("MFFEC", "", "MFCTX", "", "", "", "", 7), 0);
    ASSERT_EQ(RegisterEquipmentModule("MFSRV", "MFEQM", 3, quietEqm, nullptr, nullptr, 0, nullptr), 0);
    ASSERT_EQ(RegisterDeviceName("MFEQM", "PLAIN", 0), 0);
    // The comma in the name is what makes this device useful: unless the manifest puts the name in
    // quotes, reading it back would split it and shift every column after it.
    ASSERT_EQ(RegisterDeviceName("MFEQM", "WITH,COMMA", 1), 0);
    ASSERT_EQ(SetDeviceMask("MFEQM", "WITH,COMMA", 1), 0);
    // Comes after the mask, since setting the mask replaces the whole word. Mask 1 with bit 31
    // added is the 0x80000001 looked for in the file and in the row read back.
    ASSERT_EQ(SetDeviceOfflineStatus("MFEQM", "WITH,COMMA", 1), 0);
    ASSERT_EQ(SetDeviceDescription("MFEQM", "PLAIN", "says \"hi\", twice"), 0);
    ASSERT_GE(RegisterProperty("MFEQM", "VALUE", 1, FMT_FLOAT, ACC_READ, "a, b"), 0);
    ASSERT_GE(RegisterProperty("MFEQM", "CHANS", 2, FMT_FLOAT, ACC_READ, "channels"), 0);
    // A device list is a block of 64-character fields: the second name starts at offset 64. The
    // initializer sets the rest of the array to zero, so both names are terminated.
    char channels[2 * 64] = "CH,0";
    std::strcpy(channels + 64, "CH1");
    ASSERT_EQ(AssignDeviceListToProperty("MFEQM", "CHANS", channels, 2), 0);
    dumpExportManifests();

    const std::string devmf = readAll(dir() + "/MFEQM/cache/devmf.csv");
    EXPECT_NE(devmf.find("\"WITH,COMMA\", 1, 0x80000001,"), std::string::npos) << devmf;
    DevMfRecord* rows = nullptr;
    int n = 0;
    ASSERT_EQ(GetDevicesFromManifest("MFEQM", nullptr, &rows, &n), 0);
    // The rows are allocated with the C allocator and belong to the caller. Handing them to a
    // unique_ptr with std::free keeps a failed ASSERT below from leaking them.
    std::unique_ptr<DevMfRecord, void (*)(void*)> keep(rows, std::free);
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(rows[1].name, "WITH,COMMA");
    EXPECT_EQ(static_cast<uint32_t>(rows[1].mask), 0x80000001u);
    // The description was set with double quotes and comes back with single ones, because the
    // manifest uses the double quote around fields. The comma survives, so a description does not
    // always read back as it was set.
    EXPECT_STREQ(rows[0].description, "says 'hi', twice");
    // A property with its own devices reads its members file.
    DevMfRecord* members = nullptr;
    ASSERT_EQ(GetDevicesFromManifest("MFEQM", "CHANS", &members, &n), 0);
    std::unique_ptr<DevMfRecord, void (*)(void*)> keepMembers(members, std::free);
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(members[0].name, "CH,0");
    // So does another program's: the manifests say which file to read.
    ASSERT_EQ(mkdir((dir() + "/OTHEQM").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir() + "/OTHEQM/cache").c_str(), 0755), 0);
    // OTHEQM is not registered in this process; there are only its files. The DEVICE_LIST column
    // of prpmf.csv names the members file, which lists three devices, while devmf.csv has only
    // NET0. The count of 3 below shows that the members file was the one read.
    test::writeFile(dir() + "/OTHEQM/cache/prpmf.csv",
                    "NAME, ID, DESCRIPTION, ALIAS, DEVICE_LIST\nCHANNELS, 256, , , CHANNELS-members.csv\n");
    test::writeFile(dir() + "/OTHEQM/cache/CHANNELS-members.csv", "NAME, NUMBER\nCH0, 0\nCH1, 1\nCH2, 2\n");
    test::writeFile(dir() + "/OTHEQM/cache/devmf.csv",
                    "NAME, NUMBER, MASK, REGION, ZPOS, DESCRIPTION, LOCATION\nNET0, 0, 0x0, 255, 0, , \n");
    DevMfRecord* other = nullptr;
    ASSERT_EQ(GetDevicesFromManifest("OTHEQM", "CHANNELS", &other, &n), 0);
    std::unique_ptr<DevMfRecord, void (*)(void*)> keepOther(other, std::free);
    ASSERT_EQ(n, 3);
    EXPECT_STREQ(other[2].name, "CH2");
    PrpMfRecord* properties = nullptr;
    ASSERT_EQ(GetPropertiesFromManifest("MFEQM", &properties, &n), 0);
    std::unique_ptr<PrpMfRecord, void (*)(void*)> keepProperties(properties, std::free);
    ASSERT_EQ(n, 2);
    struct stat st{};
    ASSERT_EQ(stat((dir() + "/MFEQM/cache/prpmf.csv").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds. Readable by all and writable by
    // the owner: other programs read the manifests too.
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // A query function: one line.
    ASSERT_EQ(RegisterPropertyQueryFunction("MFEQM", [](const char*, void**) { return 0; }, 1), 0);
    ASSERT_EQ(dumpPropertiesManifest("MFEQM", 0), 0);
    EXPECT_EQ(readAll(dir() + "/MFEQM/cache/prpmf.csv"), "Uses a property query function\n");
    EXPECT_EQ(dumpPropertiesManifest("NOEQM", 0), cc::nonexistent_element);

    // fecmf.csv: another server's line stays, an unknown one goes, ours is
    // replaced.
    establishAddrCacheFilePath();
    // The path ends in its separator, so the file name is simply appended. It must be established
    // by the call above before it is asked for.
    const std::string cacheDir = getAddrCacheFilePath();
    // One line per case. The MFSRV line has this server's names but another FEC and port, so it
    // must be replaced and not doubled. KEEPSRV belongs to another server and must stay as it is.
    // GONESRV has *unknown* as its FEC and must go.
    test::writeFile(cacheDir + "fecmf.csv",
                    "EXPORT, CONTEXT, EQM, FEC, PORT, VERSION, FEC_HOME, LAST_STARTED, COMMAND_LINE, WORKING_DIRECTORY\n"
                    "MFSRV, MFCTX, MFEQM, OLDFEC, 3, 1.00.0000, /old, x, old, /\n"
                    "KEEPSRV, MFCTX, KPEQM, KEEPFEC, 4, 1.00.0000, /keep, x, keep, /\n"
                    "GONESRV, MFCTX, GNEQM, *unknown*, 5, 1.00.0000, /gone, x, gone, /\n");
    ASSERT_EQ(updateFecManifest(getExportListItem("MFEQM")), 0);
    const std::string fecmf = readAll(cacheDir + "fecmf.csv");
    EXPECT_EQ(fecmf.find("OLDFEC"), std::string::npos) << fecmf;
    EXPECT_EQ(fecmf.find("GONESRV"), std::string::npos) << fecmf;
    EXPECT_NE(fecmf.find("KEEPSRV, MFCTX, KPEQM, KEEPFEC, 4"), std::string::npos) << fecmf;
    EXPECT_NE(fecmf.find("MFSRV, MFCTX, MFEQM, MFFEC, 7"), std::string::npos) << fecmf;
    ASSERT_EQ(stat((cacheDir + "fecmf.csv").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(updateFecManifest(nullptr), 20);
}

TEST_F(ConfigFiles, RegionRulesFromTheFileAreTidiedAndApplied)
{
    ASSERT_EQ(SetStandAlone(1), 0);
    ASSERT_EQ(RegisterEquipmentModule("RGNSRV", "RGNEQM", 3, quietEqm, nullptr, nullptr, 0, nullptr), 0);
    const char* names[] = {"MAG01", "QUAD1", "MAGX"};
    for (int i = 0; i < 3; ++i) ASSERT_EQ(RegisterDeviceName("RGNEQM", names[i], i), 0);
    // Four rules in an order that would not work: * stands before MAG* and would match every
    // device first. The GONE* rule has 0 as its region and the NEG* rule a negative code, so
    // neither can be used. Two are left, MAG* with 2 and * with 1.
    write("RGNEQM/regionrules.csv", "PATTERN,REGION,CODE\n*,A,1\nMAG*,B,2\nGONE*,0,3\nNEG*,C,-1\n");
    ExportListEntry* e = getExportListItem("RGNEQM");
    // Stand-alone: no central fetch; the file's rules alone.
    // The file's rules were tidied when read: unusable ones gone, the longer
    // pattern first.
    EXPECT_EQ(getRegionRules("RGNEQM"), cc::not_applicable);
    ASSERT_EQ(e->numRegionRules, 2);
    EXPECT_STREQ(e->regionRules[0].pattern, "MAG*");
    EXPECT_EQ(sortDeviceRegions("RGNEQM"), 0);
    ASSERT_EQ(applyRegionRules(e), 0);
    // MAG01 matches both rules and takes 2 from MAG*, which now stands first. QUAD1 matches only *
    // and takes 1.
    EXPECT_EQ(e->devices[0].region, 2u);
    EXPECT_EQ(e->devices[1].region, 1u);
    // Asks with a region given: only rules naming region A count, and that is * with code 1. The
    // device's own region stays 2.
    EXPECT_EQ(GetRegionForDevice("RGNEQM", "A", "MAG01"), 1);
    // A rule of the region without a code of its own passes the region on
    // to the next rule that names it.
    const RgnRule kept = e->regionRules[0];
    // Copies two bytes, the letter and its terminator. The first rule now names region A but has
    // no code, so the search has to go on to * and still answers 1.
    std::memcpy(e->regionRules[0].region, "A", 2);
    e->regionRules[0].code = kNoRegion;
    EXPECT_EQ(GetRegionForDevice("RGNEQM", "A", "MAG01"), 1);
    // The checks that follow need region B with code 2 again, both for the tag and for the file
    // written from these rules.
    e->regionRules[0] = kept;
    EXPECT_STREQ(GetRegionTag("RGNEQM", 2), "B");
    EXPECT_STREQ(GetRegionTag("RGNEQM", 9), "unknown");
    ASSERT_EQ(dumpRegionRulesToFile("RGNEQM"), 0);
    EXPECT_EQ(readAll(dir() + "/RGNEQM/regionrules.csv"), "Pattern, Region, Code\nMAG*, B, 2\n*, A, 1\n");
    SetIgnoreRegionRules(1);
    // A number no rule gives, so that it can only still be there if the rules were not applied.
    e->devices[0].region = 77;
    EXPECT_EQ(applyRegionRules(e), cc::not_applicable);
    EXPECT_EQ(e->devices[0].region, 77u);
    SetIgnoreRegionRules(0);
    SetStandAlone(0);
}

// Fixture for rules that come from a central server. A ScriptedServer in this process plays that
// server, and name files in dir() lead the client to it under the context RCTX. The modules in
// these tests are registered in the same context.
class CentralRegionRules : public ConfigFiles {
protected:
    void serve(ScriptedServer::Script script)
    {
        server_ = std::make_unique<ScriptedServer>("CASFEC", std::move(script));
        // The name file holds an offset and not a port: a server listening on 9050 is entered as
        // 47, to which the client adds 9003.
        test::useNameFiles(dir(), "CAS,CASFEC,CASEQM,RCTX\n",
                           "CASFEC,127.0.0.1," + std::to_string(server_->port() - 9003) + "\n");
        // The name files stand for the name server; the server itself is
        // not stand-alone.
        unsetenv("KOSP_STANDALONE");
    }
    // Two rules chosen to meet a module's file: MAG* is also in the file of the merge test with
    // another region and code, NEW* is not. The vector clears its elements, so each copied text is
    // followed by zeros.
    static std::vector<RgnRule> rules()
    {
        std::vector<RgnRule> r(2);
        std::strcpy(r[0].pattern, "MAG*");
        std::strcpy(r[0].region, "CENTRAL");
        r[0].code = 7;
        std::strcpy(r[1].pattern, "NEW*");
        std::strcpy(r[1].region, "FRESH");
        r[1].code = 8;
        return r;
    }
    std::unique_ptr<ScriptedServer> server_;
};

TEST_F(CentralRegionRules, MergeWithTheFileAndAskOncePerContext)
{
    // The rules are fetched in two requests: NREGIONRULES asks how many there are, and the next
    // one, which gets the rows here, fetches them.
    serve([](const ScriptedServer::Request& r, int) {
        if (r.property == "NREGIONRULES") return ScriptedServer::data<int32_t>(FMT_INT32, {2});
        auto reply = ScriptedServer::data<RgnRule>(FMT_STRUCT, rules());
        return reply;
    });
    ASSERT_EQ(RegisterEquipmentModule("/RCTX/RSRV", "R1EQM", 1, quietEqm, nullptr, nullptr, 0, nullptr), 0);
    ASSERT_EQ(RegisterEquipmentModule("/RCTX/RSRV2", "R2EQM", 1, quietEqm, nullptr, nullptr, 0, nullptr), 0);
    write("R1EQM/regionrules.csv", "PATTERN,REGION,CODE\n*,A,1\nMAG*,B,2\n");
    ASSERT_EQ(getRegionRules("R1EQM"), 0);
    ExportListEntry* e = getExportListItem("R1EQM");
    // The file has * and MAG*, the server MAG* and NEW*. MAG* is kept once, which makes three. As
    // the server's MAG* takes the place of the file's, no rule names region B any more, and asking
    // for B gives 255.
    ASSERT_EQ(e->numRegionRules, 3);
    EXPECT_EQ(GetValidDeviceRegion("R1EQM", "CENTRAL"), 7);   // the central rule wins for MAG*
    EXPECT_EQ(GetValidDeviceRegion("R1EQM", "FRESH"), 8);
    EXPECT_EQ(GetValidDeviceRegion("R1EQM", "B"), 255);
    // The merged rules are written back to the module's own file, so it now holds central rules
    // that it did not have before.
    EXPECT_NE(readAll(dir() + "/R1EQM/regionrules.csv").find("NEW*, FRESH, 8"), std::string::npos);
    ASSERT_EQ(getRegionRules("R2EQM"), 0);
    EXPECT_EQ(getExportListItem("R2EQM")->numRegionRules, 2);
    // Two requests in all, the count and the rows, both made for R1EQM. R2EQM has the same context
    // and no file of its own, so it gets just the two central rules without asking again.
    EXPECT_EQ(server_->requests().size(), 2u);   // the second module got the cached answer
}

TEST_F(CentralRegionRules, AnAnnouncedBillionRulesAllocatesOnlyTheCap)
{
    serve([](const ScriptedServer::Request& r, int) {
        // The announced count is far beyond the two rows the same script delivers, so any memory
        // or request sized by it would show.
        if (r.property == "NREGIONRULES") return ScriptedServer::data<int32_t>(FMT_INT32, {1000000000});
        auto reply = ScriptedServer::data<RgnRule>(FMT_STRUCT, rules());
        return reply;
    });
    SetMaxCentralRegionRules(16);
    ASSERT_EQ(RegisterEquipmentModule("/RCTX/BIGSRV", "BIGEQM", 1, quietEqm, nullptr, nullptr, 0, nullptr), 0);
    const RgnRule* rows = nullptr;
    int n = -1;
    ASSERT_EQ(getRegionRulesFromCAS("BIGEQM", &rows, &n), 0);
    EXPECT_EQ(n, 2);   // only the rows delivered
    const auto asked = server_->requests();
    ASSERT_EQ(asked.size(), 2u);
    // The size of the second request is in bytes and must stay within 16 rules, the cap set above,
    // whatever count the first answer gave.
    EXPECT_LE(asked[1].sizeOut, 16 * static_cast<int>(sizeof(RgnRule)));
}

} // namespace

namespace {

// The module function behind the served tests. SETPOINT is accepted before the output is looked
// at, since a write need not bring a buffer for an answer. VALUE without a buffer, or an unknown
// property, gives 36. HEIGHT is not known here, so it is answered only if the alias has been
// turned into VALUE before the call.
int answerEqm(const char*, const char* property, DTYPE* out, DTYPE*, short, void*)
{
    if (std::strcmp(property, "SETPOINT") == 0) return 0;
    if (std::strcmp(property, "VALUE") != 0 || out == nullptr || out->data == nullptr) return 36;
    *static_cast<int32_t*>(out->data) = 42;
    return 0;
}

// Describes the same server as the CSV files and the registration calls in start(): three devices,
// the second redirected, VALUE and SETPOINT, and the alias HEIGHT. A change to one of the three
// has to be made in the other two as well.
const char kServedXml[] = R"(<FEC><NAME>CFGFEC</NAME><CONTEXT>CFGCTX</CONTEXT>
  <EQM><NAME>SRVEQM</NAME><SERVER>CFGSRV</SERVER><DEVICE_SPACE>3</DEVICE_SPACE>
    <DEVICE><NAME>DEV0</NAME><NUMBER>0</NUMBER></DEVICE>
    <DEVICE><NAME>MOVED</NAME><NUMBER>1</NUMBER><REDIRECTION>/ELSECTX/ELSESRV/THERE</REDIRECTION></DEVICE>
    <PROPERTY><NAME>VALUE</NAME><DTYPE_OUT>int</DTYPE_OUT><SIZE_OUT>1</SIZE_OUT><ACCESS>READ</ACCESS></PROPERTY>
    <PROPERTY><NAME>SETPOINT</NAME><DTYPE_OUT>int</DTYPE_OUT><SIZE_OUT>1</SIZE_OUT><DTYPE_IN>int</DTYPE_IN>
      <SIZE_IN>1</SIZE_IN><ACCESS>READ|WRITE</ACCESS></PROPERTY>
  </EQM>
  <ALIAS><NAME>HEIGHT</NAME><TARGET>VALUE</TARGET></ALIAS></FEC>
)";

// Where the server's description comes from. The served test runs once for each and expects the
// same answers, so the source must make no difference to a client.
enum class Source { Csv, Xml, Code };

// One server of this process, described by files in its home (exports.csv
// with devices.csv, or fec.xml) or by the equivalent registration calls.
class ServedFromFiles : public ConfigFiles, public ::testing::WithParamInterface<Source> {
protected:
    void TearDown() override
    {
        // Set only at the end of start(), so a server that did not come up, because an ASSERT left
        // start() early, is not stopped.
        if (started_) {
            EXPECT_EQ(SystemStop(), 0);
        }
        restoreConfigurationHooks();
        hooks::getAllowedUsers.install(nullptr);
        hooks::checkCredentials.install(nullptr);
        // These two go before the tree is freed, because fecInfoList hands out a pointer to it.
        hooks::usesXmlConfiguration.install(nullptr);
        hooks::fecInfoList.install(nullptr);
        if (list_ != nullptr) freeFecListMemory(list_);
        ConfigFiles::TearDown();
    }
    void start()
    {
        // Moves the server to a port nothing else is using. The same offset goes into its
        // registration and into the port that ask() sends to.
        offset_ = test::freePortOffset();
        installExportsConfiguration();
        // Write access by the module's users file.
        write("SRVEQM/users.csv", "USERNAME\nOPERATOR\n");
        // The access checks reach the server through hooks as well. One loads the module's users
        // file, the other decides on each client, and without them the served write test would
        // have no list to go by.
        hooks::getAllowedUsers.install([](ExportListEntry* e) { getAllowedUsers(e->localName); });
        hooks::checkCredentials.install([](ClnTblEntry* client, ExportListEntry* module, PropertyListStruct* record,
                                           const char* property, const char* device, int log, char* message) {
            return chkClnCredentials(client, module, record, property, device, log, message);
        });
        if (GetParam() == Source::Xml) {
            write("fec.xml", kServedXml);
            list_ = XMLListCreate();
            ASSERT_EQ(XMLReadFile((dir() + "/").c_str(), "fec.xml", list_), 0);
            // Static for the lambda below, which cannot capture the member list_. The member stays
            // the owner, and TearDown() frees the tree through it.
            static XMLList* served = nullptr;
            served = list_;
            hooks::usesXmlConfiguration.install([] { return 1; });
            hooks::fecInfoList.install([]() -> void* { return served; });
        } else if (GetParam() == Source::Csv) {
            write("exports.csv", "CONTEXT,EXPORT_NAME,LOCAL_NAME,NUM_DEVICES,PROPERTY,PROPERTY_SIZE,FORMAT,ACCESS\n"
                                 "CFGCTX,CFGSRV,SRVEQM,3,VALUE,1,int,READ\n"
                                 "CFGCTX,CFGSRV,SRVEQM,3,SETPOINT,1,int,READ|WRITE\n");
            write("devices.csv", "DEVICE_NUMBER,DEVICE_NAME,REDIRECTION\n0,DEV0,\n1,MOVED,/ELSECTX/ELSESRV/THERE\n");
            write("alias.csv", "NAME,ALIAS\nVALUE,HEIGHT\n");
        }
        ASSERT_EQ(RegisterFecInformation("CFGFEC", "", "CFGCTX", "", "", "", "", offset_), 0);
        if (GetParam() == Source::Code) {
            ASSERT_EQ(RegisterEquipmentModule("CFGSRV", "SRVEQM", 3, answerEqm, nullptr, nullptr, 0, nullptr), 0);
            ASSERT_GE(RegisterProperty("SRVEQM", "VALUE", 1, FMT_INT32, ACC_READ, ""), 0);
            ASSERT_GE(RegisterProperty("SRVEQM", "SETPOINT", 1, FMT_INT32, ACC_READ | ACC_WRITE, ""), 0);
            ASSERT_EQ(RegisterDeviceName("SRVEQM", "DEV0", 0), 0);
            ASSERT_EQ(RegisterDeviceName("SRVEQM", "MOVED", 1), 0);
            ASSERT_EQ(RedirectDeviceName("SRVEQM", "MOVED", "/ELSECTX/ELSESRV/THERE"), 0);
            ASSERT_EQ(SetSystemAlias("HEIGHT", "VALUE"), 0);
        } else {
            // The name is left empty and the count is given as 1, so that the CFGSRV and the three
            // devices checked at the end of the test can only have come from the files.
            ASSERT_EQ(RegisterEquipmentModule("", "SRVEQM", 1, answerEqm, nullptr, nullptr, 0, nullptr), 0);
        }
        // Everything is registered before the server opens its port and starts up. Only when both
        // calls have succeeded is there something for TearDown() to stop.
        ASSERT_EQ(initIPServer(), 0);
        ASSERT_EQ(SystemInit(), 0);
        started_ = true;
    }
    // Sends one request over UDP to the running server and returns the first block of its answer.
    // Without a writer it is a read by TESTER. With one it is a write in that user's name,
    // carrying one int32 of zero. No answer gives an empty block, which the checks on the data
    // size would notice.
    test::Block ask(const char* device, const char* property = "VALUE", const char* writer = nullptr)
    {
        test::Call c;
        c.eqm = "SRVEQM";
        c.device = device;
        c.property = property;
        c.sizeOut = 1;
        c.formatOut = FMT_INT32;
        if (writer != nullptr) {
            c.access = ACC_WRITE;
            c.sizeIn = 1;
            c.formatIn = FMT_INT32;
            c.input.assign(4, 0);
        }
        auto answer = test::udpExchange(9003 + offset_, test::requestPacket(7, {c}, writer ? writer : "TESTER"), 1);
        auto blocks = answer.empty() ? std::vector<test::Block>{} : test::parseResponse7(answer[0]);
        return blocks.empty() ? test::Block{} : blocks[0];
    }
    XMLList* list_ = nullptr;
    int offset_ = 0;
    bool started_ = false;
};

TEST_P(ServedFromFiles, ServesWhatTheFilesDescribe)
{
    start();
    for (const char* property : {"VALUE", "HEIGHT"}) {
        const test::Block value = ask("DEV0", property);
        ASSERT_EQ(value.h.compCode, 0) << property;
        ASSERT_EQ(value.data.size(), 4u);
        int32_t v = 0;
        // The answer is a buffer of characters that need not be aligned for an int32_t, so the
        // value is copied out.
        std::memcpy(&v, value.data.data(), 4);
        EXPECT_EQ(v, 42) << property;
    }
    const test::Block moved = ask("MOVED");
    EXPECT_EQ(moved.h.compCode, cc::server_redirection);
    // A redirected device is answered with a code and the place to go to instead. The data has the
    // same fields as a stored redirection, with the server name at offset 32, and must be long
    // enough before that field is read.
    ASSERT_GE(moved.data.size(), 64u);
    EXPECT_STREQ(moved.data.data() + 32, "ELSESRV");
    // Only OPERATOR is in the users file. The same write is refused for INTRUDER and passes for
    // OPERATOR, so the user name alone makes the difference.
    EXPECT_EQ(ask("DEV0", "SETPOINT", "INTRUDER").h.compCode, cc::access_denied);
    EXPECT_EQ(ask("DEV0", "SETPOINT", "OPERATOR").h.compCode, 0);
    EXPECT_STREQ(getExportListItem("SRVEQM")->exportName, "CFGSRV");
    EXPECT_EQ(getExportListItem("SRVEQM")->numDevices, 3);
}

INSTANTIATE_TEST_SUITE_P(CsvXmlAndCode, ServedFromFiles, ::testing::Values(Source::Csv, Source::Xml, Source::Code));

} // namespace

namespace {

// The start-up reads the device files of a module registered in code again
// when the exports have rows for it: the devices take the lists afresh and
// the lists they held are freed (the leak check sees any left behind).
TEST_F(ConfigFiles, DevicePropertyListsReadTwiceLeaveNoListBehind)
{
    installExportsConfiguration();
    // D0 and D1 name the same list and D2 names none. The first two must share one list in memory,
    // which is why their pointers are compared and not only the names in it.
    write("devices.csv", "DEVICE_NUMBER,DEVICE_NAME,PROPERTY_LIST\n0,D0,plist\n1,D1,plist\n2,D2,\n");
    write("plist.csv", "PROPERTY_NAME\nALPHA\nBETA\n");
    write("exports.csv", std::string(kExportsHeader) + "LSTSRV,LSTEQM,3,0,EXTRA,1,0,int,,READ,x,0,,0,0,\n");
    ASSERT_EQ(RegisterEquipmentModule("LSTSRV", "LSTEQM", 3, nullptr, nullptr, nullptr, 0, nullptr), 0);
    ExportListEntry* e = getExportListItem("LSTEQM");
    ASSERT_NE(e->devices[0].propertyList, nullptr);
    EXPECT_EQ(e->devices[0].propertyList, e->devices[1].propertyList);
    // The second reading, which replaces the lists. The pointers seen before it may no longer be
    // valid, so the list is fetched again below.
    ASSERT_EQ(getRegisteredExports("exports.csv", nullptr), 0);
    const DevicePropertyList* list = e->devices[0].propertyList;
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(e->devices[1].propertyList, list);
    EXPECT_EQ(e->devices[2].propertyList, nullptr);
    ASSERT_EQ(list->count, 2u);
    EXPECT_STREQ(list->names + 64, "BETA");
    // A removed device lets go of its list; the last holder frees it.
    ASSERT_EQ(RemoveDevice("LSTEQM", "D0"), 0);
    // D1 still holds the list after D0 is gone, so removing one device must not free what the
    // other uses.
    EXPECT_EQ(e->devices[1].propertyList, list);
}

// A second reading finds the devices by their new names: a module of more
// devices than are looked up one by one keeps an index of their names.
TEST_F(ConfigFiles, ASecondReadingOfManyDevicesFindsTheirNewNames)
{
    installExportsConfiguration();
    // Builds a devices file of 25 rows. The description is the same in every row, and only device
    // 3 can be given another name, so the two readings differ in that one name and in the text.
    const auto devices = [](const char* third, const char* text) {
        std::string rows = "DEVICE_NUMBER,DEVICE_NAME,DEVICE_DESCRIPTION\n";
        for (int i = 0; i < 25; ++i)
            rows += std::to_string(i) + "," + (i == 3 ? std::string(third) : "D" + std::to_string(i)) + "," + text +
                    "\n";
        return rows;
    };
    write("devices.csv", devices("D3", "first"));
    write("exports.csv", std::string(kExportsHeader) + "MNYSRV,MNYEQM,25,0,EXTRA,1,0,int,,READ,x,0,,0,0,\n");
    ASSERT_EQ(RegisterEquipmentModule("MNYSRV", "MNYEQM", 25, nullptr, nullptr, nullptr, 0, nullptr), 0);
    EXPECT_STREQ(GetDeviceDescription("MNYEQM", 3), "first");

    write("devices.csv", devices("RENAMED", "second"));
    ASSERT_EQ(getRegisteredExports("exports.csv", nullptr), 0);
    ExportListEntry* e = getExportListItem("MNYEQM");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->devices[3].name, "RENAMED");
    // Looks the device up by its new name. An index still holding the names of the first reading
    // would know D3 and not RENAMED, even though the record checked above has the new name.
    EXPECT_EQ(GetDeviceNumber("MNYEQM", "RENAMED"), 3);
    EXPECT_STREQ(GetDeviceDescription("MNYEQM", 3), "second");
    // The last device is checked too, so that the second reading is seen to go through all the
    // rows and not to stop at the renamed one.
    EXPECT_STREQ(GetDeviceDescription("MNYEQM", 24), "second");
}

} // namespace

namespace {

// Each row's attributes go to the device its number names, whatever names
// other devices still carry from an earlier reading or share with it.
TEST_F(ConfigFiles, DeviceRowsSetTheAttributesOfTheirOwnNumber)
{
    installExportsConfiguration();
    write("devices.csv", "DEVICE_NUMBER,DEVICE_NAME,DEVICE_DESCRIPTION,DEVICE_LOCATION\n"
                         "0,LEFT,left desk,west\n"
                         "1,RIGHT,right desk,east\n");
    write("exports.csv", std::string(kExportsHeader) + "SWPSRV,SWPEQM,2,0,EXTRA,1,0,int,,READ,x,0,,0,0,\n");
    ASSERT_EQ(RegisterEquipmentModule("SWPSRV", "SWPEQM", 2, nullptr, nullptr, nullptr, 0, nullptr), 0);
    EXPECT_STREQ(GetDeviceDescription("SWPEQM", 0), "left desk");

    // The two desks change places; the rows list the last device first.
    write("devices.csv", "DEVICE_NUMBER,DEVICE_NAME,DEVICE_DESCRIPTION,DEVICE_LOCATION,PROPERTY_LIST\n"
                         "1,LEFT,moved left,north,plist\n"
                         "0,RIGHT,moved right,south,\n");
    write("plist.csv", "PROPERTY_NAME\nALPHA\n");
    ASSERT_EQ(getRegisteredExports("exports.csv", nullptr), 0);
    EXPECT_EQ(GetDeviceNumber("SWPEQM", "LEFT"), 1);
    EXPECT_STREQ(GetDeviceDescription("SWPEQM", 1), "moved left");
    EXPECT_STREQ(GetDeviceLocation("SWPEQM", 1), "north");
    EXPECT_STREQ(GetDeviceDescription("SWPEQM", 0), "moved right");
    EXPECT_STREQ(GetDeviceLocation("SWPEQM", 0), "south");
    const ExportListEntry* e = getExportListItem("SWPEQM");
    ASSERT_NE(e, nullptr);
    ASSERT_NE(e->devices[1].propertyList, nullptr);
    EXPECT_STREQ(e->devices[1].propertyList->name, "plist");
    // The row for device 0 leaves PROPERTY_LIST empty. A list here would mean that the one meant
    // for device 1 had been set by name.
    EXPECT_EQ(e->devices[0].propertyList, nullptr);
}

} // namespace
