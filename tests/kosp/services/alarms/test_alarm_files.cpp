// The files of the alarm server: settings, definitions, watch tables and
// their manifests; the built-in definitions and the watch survey.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "alarm_support.h"
#include "kosp/client/config_rows.h"
#include "kosp/client/fec_xml.h"
#include "kosp/runtime/kernel.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/thread_test_support.h"
#include "kosp/server/model/model.h"
#include "kosp/server/model/registration.h"
#include "kosp/services/alarms/alarm_watch.h"

using namespace kosp;
using namespace kosp::alarms;

namespace {

class AlarmFiles : public test::AlarmTest {
protected:
    server::ExportListEntry* module() { return server::getExportListItem("ALMEQM"); }
    // Head of the device's alarm list, null while it has no alarm. ALMEQM must be registered
    // before the call, since the module pointer is used without a check.
    const server::AlmTblEntry* first(int device) { return module()->devices[device].alarms; }
    // Splits at newlines and drops text after the last one, so the size counts finished lines. A
    // file that can't be opened gives an empty vector.
    std::vector<std::string> lines(const std::string& name)
    {
        std::vector<std::string> out;
        std::string all = test::readAll(path(name)), line;
        for (char c : all) {
            if (c == '\n') {
                out.push_back(line);
                line.clear();
            } else {
                line += c;
            }
        }
        return out;
    }
};

TEST_F(AlarmFiles, SettingsFileTakesValuesAboveZeroWithoutTheSettersBounds)
{
    writeText("almsettings.csv", "HEARTBEAT,TABLE_SIZE,TERMINATE_WINDOW,COLLAPSE_WINDOW\n0,5,7,2\n");
    EXPECT_EQ(getAlmSettings(), 0);
    // The row's 0 is not taken, so the heartbeat stays at 1200, while the small values 5, 7 and 2
    // are accepted as they stand.
    EXPECT_EQ(GetAlarmHeartbeat(), 1200);
    EXPECT_EQ(GetAlarmTableMaximumSize(), 5);
    EXPECT_EQ(GetAlarmTerminationWindow(), 7);
    EXPECT_EQ(GetAlarmCollapseWindow(), 2);
    std::remove(path("almsettings.csv").c_str());
    EXPECT_EQ(getAlmSettings(), 0);   // a missing file is normal
}

TEST_F(AlarmFiles, DefinitionRowsAndTheirManifest)
{
    // Registration reads a definition file if there is one, so the module registers before the
    // files are written. The rows then come in through the explicit getAlarmInfoTable call below.
    registerModule(3);
    // An ofstream does not create directories, so the module's directory has to exist before its
    // file is written.
    mkdir(path("ALMEQM").c_str(), 0755);
    writeText("ALMEQM/almeqm-alarms.csv",
              "ALARM_TAG,ALARM_CODE,SEVERITY,DATA_FORMAT,DATA_ARRAYSIZE,ALARM_TEXT,ALARM_SYSTEM,ALARM_MASK\n"
              "too hot,600,20,float,100,temperature above limit,7,1\n"
              "bad string,601,3,USTRING,1,refused,0,0\n"
              "ignored,0,3,,0,code 0 is no definition,0,0\n"
              ",602,-3,,0,no tag of its own but a text of over 32 characters,0,0\n");
    // The home's file is not read once the module's own file is found.
    writeText("alarms.csv", "ALARM_TAG,ALARM_CODE\nhome,700\n");
    ASSERT_EQ(getAlarmInfoTable("ALMEQM"), 0);
    // Of the four rows, 601 is refused for its USTRING data format and the one with code 0 is
    // skipped, which leaves 600 and 602.
    ASSERT_EQ(numAlarmDefs("ALMEQM"), 2);
    ADSStruct d{};
    ASSERT_EQ(GetAlarmDefinition("ALMEQM", 600, &d), 0);
    // Out-of-range numbers are limited rather than refused: severity 20 becomes 15, the array size
    // 100 becomes 48, and the severity -3 of code 602 becomes 0.
    EXPECT_EQ(d.almSeverity, 15);
    // A definition stores its data format 512 below the FMT_ value, so 512 is added back for the
    // comparison.
    EXPECT_EQ(d.almDataFormat + 512, FMT_FLOAT);
    EXPECT_EQ(d.almDataLen, 48);
    EXPECT_EQ(d.almSystem, 7);
    // The file has no column for the oscillation window, so 8 is the default.
    EXPECT_EQ(d.almOscWindow, 8);
    EXPECT_STREQ(d.devText, "not supplied");
    ASSERT_EQ(GetAlarmDefinition("ALMEQM", 602, &d), 0);
    // An empty tag takes the text, as far as the tag holds it.
    EXPECT_EQ(std::string(d.almTag, strnlen(d.almTag, sizeof d.almTag)), "no tag of its own but a text of over 32 characters");
    EXPECT_EQ(d.almSeverity, 0);
    EXPECT_EQ(d.almDataFormat, 255);
    EXPECT_EQ(GetAlarmDefinition("ALMEQM", 601, &d), 8);   // refused: a user code without definition
    EXPECT_EQ(GetAlarmDefinition("ALMEQM", 700, &d), 8);

    ASSERT_EQ(dumpAlarmManifest("ALMEQM", 0), 0);
    // The manifest lists the definition added last first, so 602 precedes 600 although the file
    // has them the other way round. It shows the values as stored, such as 15 and 48, and not
    // those of the file.
    auto m = lines("ALMEQM/cache/almmf.csv");
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0], "AlarmTag, AlarmCode, AlarmMask, Severity, DataFormat, DataArraysize, AlarmText, DeviceText, Url, "
                    "AlarmSystem, Filter");
    EXPECT_EQ(m[1], "no tag of its own but a text of over 32 characters, 602, 0, 0, NULL, 0, no tag of its own but a text of over 32 characters, not supplied, not supplied, 0, NONE");
    EXPECT_EQ(m[2], "too hot, 600, 1, 15, float, 48, temperature above limit, not supplied, not supplied, 7, NONE");
    EXPECT_EQ(dumpAlarmManifest("NOSUCH", 0), 86);
}

// A module's definition file is read when it registers; its start, and a
// start again after a kernel reset, leave the definitions as they are, so
// the manifest lists each one once.
TEST_F(AlarmFiles, DefinitionsAreReadAtRegistrationAndOnlyOnce)
{
    // Written before registerModule, because registration is the step that has to find it.
    writeText("alarms.csv", "ALARM_TAG,ALARM_CODE,SEVERITY\nhot,600,5\ncold,601,4\n");
    registerModule(3);
    server::ExportListEntry* e = module();
    hooks::getAlarmInfoTable(e);   // as the export's registration does
    EXPECT_EQ(numAlarmDefs("ALMEQM"), 2);
    for (int start = 0; start < 2; ++start) {
        // The flag is cleared so that initEquipmentModule takes the module through its start
        // again. A start that read the file once more would raise the count above 2.
        e->thread.initialized = 0;
        server::initEquipmentModule(e);
    }
    EXPECT_EQ(numAlarmDefs("ALMEQM"), 2);
    ASSERT_EQ(dumpAlarmManifest("ALMEQM", 0), 0);
    EXPECT_EQ(lines("ALMEQM/cache/almmf.csv").size(), 3u);   // the header and the two definitions
}

// Without the readers of the configuration files the registration still
// reads the module's definitions, so one the application adds before the
// start does not keep the file's away.
TEST_F(AlarmFiles, DefinitionsAreReadAtRegistrationWithoutTheFileReaders)
{
    // The hook outlives this test, so the installed readers are kept and put back. Even a failed
    // ASSERT in registerModule returns here, so the restore below still runs.
    const auto readers = hooks::configureNewModule.get();
    hooks::configureNewModule.install(nullptr);
    writeText("alarms.csv", "ALARM_TAG,ALARM_CODE,SEVERITY\nhot,600,5\ncold,601,4\n");
    registerModule(3);
    hooks::configureNewModule.install(readers);
    EXPECT_EQ(numAlarmDefs("ALMEQM"), 2);
    // The application's definition goes in after registration and before the start. The total of 3
    // is the file's two plus this one, and looking up both 600 and 700 shows that neither source
    // displaced the other.
    ADSStruct own{};
    std::strcpy(own.almTag, "own");
    own.almCode = 700;
    own.almSeverity = 3;
    ASSERT_EQ(AppendAlarmInfoTable("ALMEQM", &own), 0);
    server::ExportListEntry* e = module();
    e->thread.initialized = 0;
    server::initEquipmentModule(e);
    EXPECT_EQ(numAlarmDefs("ALMEQM"), 3);
    ADSStruct d{};
    EXPECT_EQ(GetAlarmDefinition("ALMEQM", 600, &d), 0);
    EXPECT_EQ(GetAlarmDefinition("ALMEQM", 700, &d), 0);
}

// No definition file is written here, so the first look-ups are answered by the built-in
// definitions. The second half appends definitions and checks the return codes: 86 for an unknown
// module, 20 for a null pointer, 135 for a repeated user code and 2 for a refused data format.
TEST_F(AlarmFiles, BuiltInDefinitionsAndAppendedOnes)
{
    registerModule(1);
    ADSStruct d{};
    ASSERT_EQ(GetAlarmDefinition("ALMEQM", 45, &d), 0);
    EXPECT_STREQ(d.almTag, "link timeout");
    EXPECT_STREQ(d.devText, "registered device");
    EXPECT_EQ(d.almSeverity, 8);
    ASSERT_EQ(GetAlarmDefinition("ALMEQM", 122, &d), 0);
    EXPECT_STREQ(d.almTag, "too high");
    EXPECT_STREQ(d.almText, "measured value is above threshold");
    // 65 is 0x41, so the full code word is 0x20050041; the look-up has to find the definition of
    // 65 in spite of the upper bits.
    ASSERT_EQ(GetAlarmDefinition("ALMEQM", 0x20050000 | 65, &d), 0);   // a link alarm: code 65
    EXPECT_STREQ(d.almTag, "Link error");
    EXPECT_EQ(GetAlarmDefinition("ALMEQM", 45, nullptr), 20);
    EXPECT_EQ(findSeverity(module(), 0), 0);
    EXPECT_EQ(findSeverity(module(), 150), 8);
    // Code 900 has no definition yet, and a code without one has severity 0.
    EXPECT_EQ(findSeverity(module(), 900), 0);

    ADSStruct user{};
    std::strcpy(user.almTag, "user");
    user.almCode = 900;
    user.almSeverity = 4;
    user.almDataFormat = 255;
    EXPECT_EQ(AppendAlarmInfoTable("ALMEQM", &user), 0);
    EXPECT_EQ(AppendAlarmInfoTable("ALMEQM", &user), 135);
    EXPECT_EQ(AppendAlarmInfoTable("NOSUCH", &user), 86);
    EXPECT_EQ(AppendAlarmInfoTable("ALMEQM", nullptr), 20);
    ADSStruct system = user;
    // Unlike user code 900, system code 34 may be appended twice, and the second entry does not
    // replace the first. The count is therefore 3: one for 900 and two for 34, with the newer one
    // answering the severity look-up.
    system.almCode = 34;
    system.almSeverity = 2;
    EXPECT_EQ(AppendAlarmInfoTable("ALMEQM", &system), 0);
    system.almSeverity = 3;
    EXPECT_EQ(AppendAlarmInfoTable("ALMEQM", &system), 0);
    EXPECT_EQ(numAlarmDefs("ALMEQM"), 3);
    EXPECT_EQ(findSeverity(module(), 34), 3);   // the one added last
    // Copied from the accepted entry with an unused code, so that neither a duplicate code nor a
    // missing tag can be the cause of the refusal.
    ADSStruct badFormat = user;
    badFormat.almCode = 901;
    badFormat.almDataFormat = FMT_MDA - 512;
    badFormat.almDataLen = 1;
    EXPECT_EQ(AppendAlarmInfoTable("ALMEQM", &badFormat), 2);
    // A window of 7 is refused with 37 while 20 is accepted; code 905 fails with 8 because it has
    // no definition.
    EXPECT_EQ(SetAlarmCodeOscillationWindow("ALMEQM", 900, 7), 37);
    EXPECT_EQ(SetAlarmCodeOscillationWindow("ALMEQM", 905, 9), 8);
    EXPECT_EQ(SetAlarmCodeOscillationWindow("ALMEQM", 900, 20), 0);
    EXPECT_EQ(GetAlarmCodeOscillationWindow("ALMEQM", 900), 20);
    // The getter returns the window itself as a positive number, so it reports the missing
    // definition as a negative one, -8.
    EXPECT_EQ(GetAlarmCodeOscillationWindow("ALMEQM", 905), -8);
}

// Settings and definitions come from the parsed XML tree, which the code under test reaches
// through the fecInfoList hook. The table size tells the sources apart: 5 is from fec.xml, 9 would
// be from the CSV file.
TEST_F(AlarmFiles, FecXmlGivesSettingsAndDefinitions)
{
    registerModule(1);
    writeText("fec.xml", "<FEC><NAME>ALMFEC</NAME><EQM><NAME>ALMEQM</NAME><SERVER>ALMSRV</SERVER>\n"
                         "<ALARM_DEFINITION><TAG>beam lost</TAG><ALARM_CODE>512</ALARM_CODE><SEVERITY>9</SEVERITY>"
                         "<DATA_FORMAT>float</DATA_FORMAT><DATA_SIZE>2</DATA_SIZE><ALARM_TEXT>no beam</ALARM_TEXT>"
                         "</ALARM_DEFINITION></EQM>\n<ALARM_SETTINGS><TERMINATE_WINDOW>7</TERMINATE_WINDOW>"
                         "<TABLE_SIZE>5</TABLE_SIZE></ALARM_SETTINGS></FEC>\n");
    // A CSV file beside it is not read while fec.xml configures the server.
    writeText("almsettings.csv", "TABLE_SIZE\n9\n");
    // The lambda installed below captures nothing, so the list needs static storage. The
    // assignment is separate because a static initializer would run once only, and a repeated run
    // of the test needs a new list.
    static XMLList* list = nullptr;
    list = XMLListCreate();
    ASSERT_EQ(XMLReadFile((dir() + "/").c_str(), "fec.xml", list), 0);
    hooks::fecInfoList.install([]() -> void* { return list; });
    // gFecName is global to the process. It takes the NAME given in the XML for the two reads, and
    // the saved bytes go back afterwards.
    char savedName[sizeof gFecName];
    std::memcpy(savedName, gFecName, sizeof gFecName);
    std::strcpy(gFecName, "ALMFEC");
    EXPECT_EQ(getAlmSettings(), 0);
    EXPECT_EQ(GetAlarmTerminationWindow(), 7);
    EXPECT_EQ(GetAlarmTableMaximumSize(), 5);
    EXPECT_EQ(getAlarmInfoTable("ALMEQM"), 0);
    ADSStruct d{};
    ASSERT_EQ(GetAlarmDefinition("ALMEQM", 512, &d), 0);
    EXPECT_STREQ(d.almTag, "beam lost");
    EXPECT_STREQ(d.almText, "no beam");
    EXPECT_EQ(d.almSeverity, 9);
    EXPECT_EQ(d.almDataLen, 2);
    std::memcpy(gFecName, savedName, sizeof gFecName);
    // The hook goes before the list is freed, as it would otherwise hand out a pointer to freed
    // memory.
    hooks::fecInfoList.install(nullptr);
    freeFecListMemory(list);
}

// Formats for watched values and formats for alarm data are separate sets: FMT_CHAR and FMT_STRUCT
// may be carried as data but not watched, while FMT_USTRING, FMT_MDA and FMT_DEFAULT are refused
// for both.
TEST_F(AlarmFiles, FormatsAndNormalValues)
{
    struct Case {
        int format;
        int value, data;
    } cases[] = {{FMT_DOUBLE, 1, 1}, {FMT_INT16, 1, 1}, {FMT_BYTE, 1, 1},   {FMT_INT32, 1, 1},
                 {FMT_FLOAT, 1, 1},  {FMT_INT64, 1, 1}, {FMT_CHAR, 0, 1},   {FMT_USTRING, 0, 0},
                 {FMT_MDA, 0, 0},    {FMT_DEFAULT, 0, 0}, {FMT_STRUCT, 0, 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(isAllowedAlarmValueFormat(c.format), c.value) << c.format;
        EXPECT_EQ(isAllowedAlarmDataFormat(c.format), c.data) << c.format;
    }
    int32_t v = 0, check = 0;
    // The leading exclamation mark turns the check to -1 and the rest is read as a number, here
    // hexadecimal 10, which is 16. Empty text sets both outputs as well: the 16 left from the
    // first call becomes 0 and the check becomes 1.
    parseNormalValue(&v, &check, "!0x10");
    EXPECT_EQ(v, 16);
    EXPECT_EQ(check, -1);
    parseNormalValue(&v, &check, "");
    EXPECT_EQ(v, 0);
    EXPECT_EQ(check, 1);
}

// Rows in the tests below must give their 15 fields in this order. The low and warning severities
// have no column here, so they take values derived from the general or high severity.
const char* kWatchHeader =
    "LOCAL_NAME,DEVICE_NAME,PROPERTY,SIZE,FORMAT,SEVERITY,SEVERITY_HIGH,COUNT_THRESHOLD,HIGH,HIGHWARN,LOW,LOWWARN,"
    "MASK,NORMAL,ALARM_CODE_HIGH\n";

TEST_F(AlarmFiles, WatchTableLimitsOnChannels)
{
    registerModule(3);
    mkdir(path("ALMEQM").c_str(), 0755);
    // The second row differs in its format alone: char cannot be watched, so the table ends up
    // with one entry.
    writeText("ALMEQM/almwatch.csv", std::string(kWatchHeader) +
                                          "ALMEQM,DEV0,VALUE,3,float.CHANNEL,6,0,0,10,8,-10,-8,0,0,0\n"
                                          "ALMEQM,DEV0,VALUE,3,char,6,0,0,10,8,-10,-8,0,0,0\n");
    // The same row in the home's file is added once (and it is not read:
    // the module has its own).
    writeText("almwatch.csv", std::string(kWatchHeader) + "ALMEQM,DEV0,VALUE,3,float.CHANNEL,6,0,0,10,8,-10,-8,0,0,0\n");
    ASSERT_EQ(GetAlarmWatchTable("ALMEQM"), 0);
    EXPECT_EQ(nAlmWatchList.load(), 1);
    ASSERT_NE(almWatchList, nullptr);
    EXPECT_STREQ(almWatchList->codes.tagHigh, "VALUE too high");
    EXPECT_EQ(almWatchList->aws.hiwarnSeverity, 4);   // the high severity (the general one) - 2
    // A scheduled property finds its watch by device name or number.
    for (const char* device : {"DEV0", "#0"})
        EXPECT_EQ(hooks::scheduleAlarmWatch(hooks::kScheduleMark, "ALMEQM", "VALUE", device), 1) << device;
    EXPECT_EQ(hooks::scheduleAlarmWatch(hooks::kScheduleMark, "ALMEQM", "VALUE", "#1"), 0);

    // With the CHANNEL format, element i is the reading of device i. 9 lies between the warning
    // limit 8 and the limit 10, giving code 124 at severity 4; 11 is above 10, giving 122 at
    // severity 6; -11 is below -10, giving 123.
    values[0] = 9;
    values[1] = 11;
    values[2] = -11;
    ASSERT_EQ(survey(), 0);
    // The survey reports its two steps as the server's cycle state.
    EXPECT_EQ(stateInCall, 10);
    EXPECT_EQ(gServerCycleState.load(), 11);
    ASSERT_NE(first(0), nullptr);
    EXPECT_EQ(first(0)->codeWord, 124u);
    EXPECT_EQ(first(0)->severity, 4);
    ASSERT_NE(first(1), nullptr);
    EXPECT_EQ(first(1)->codeWord, 122u);
    EXPECT_EQ(first(1)->severity, 6);
    ASSERT_NE(first(2), nullptr);
    EXPECT_EQ(first(2)->codeWord, 123u);
    std::vector<ALMSStruct> r(8);
    ASSERT_EQ(getAlarmsEx("ALMEQM", r.data(), 8, 0, 0, 0x7FFFFFFF, 1), 1);
    // The watched property before the entry's tag.
    EXPECT_STREQ(r[0].almTag, "VALUE VALUE too high");
    float reading = 0;
    // The alarm's data begins with the reading that raised it, as the raw bytes of a float. 11 is
    // the value set for device 1, so the record belongs to that device.
    std::memcpy(&reading, r[0].almData, 4);
    EXPECT_EQ(reading, 11.0f);

    // Back in range: cleared on every survey until terminated.
    values[1] = 0;
    // Each call moves the clock on by one second, so the loop covers eight seconds. The alarm is
    // still in the device's list afterwards, marked as terminated.
    for (int i = 0; i < 8; ++i) survey();
    EXPECT_TRUE(first(1)->descriptor & kAlmTerminated);

    ASSERT_EQ(dumpAlarmWatchManifest("ALMEQM", 0), 0);
    auto m = lines("ALMEQM/cache/almwatchmf.csv");
    ASSERT_EQ(m.size(), 2u);
    // The format appears as plain float, without the CHANNEL suffix of the row. The severities 6,
    // 6, 6, 4, 4 show the open ones already filled in.
    EXPECT_EQ(m[1], "ALMEQM, DEV0, VALUE, 3, float, 6, 6, 6, 4, 4, 0, 0, 0, 0, 10.000000, -10.000000, 8.000000, "
                    "-8.000000, 0, 0, 0, 0, 0, VALUE invalid, VALUE too high, VALUE near limit, VALUE too low, "
                    "VALUE near limit, NONE");
}

TEST_F(AlarmFiles, WatchTableCountThresholdAndBitMask)
{
    registerModule(1);
    // The count threshold of 2 lets two readings out of bounds pass, and the next one raises the
    // alarm. The STATUS row compares bit 0 alone and treats a value other than 1 as normal.
    writeText("almwatch.csv", std::string(kWatchHeader) +
                                  "ALMEQM,DEV0,VALUE,1,float,6,0,2,10,8,-10,-8,0,0,0\n"
                                  "ALMEQM,DEV0,STATUS,1,INT32,9,0,0,0,0,0,0,1,!1,0\n");
    ASSERT_EQ(GetAlarmWatchTable("ALMEQM"), 0);
    EXPECT_EQ(nAlmWatchList.load(), 2);
    values[0] = 20;
    status = 0;   // bit 0 is 0: normal, as "!1" asks
    survey();
    survey();
    EXPECT_EQ(first(0), nullptr);
    survey();   // the third reading out of bounds
    ASSERT_NE(first(0), nullptr);
    EXPECT_EQ(first(0)->codeWord, 122u);
    // 3 masked with 1 gives 1, the value the row excludes, so code 103 is raised at once because
    // this row's count threshold is 0. It stands ahead of the 122 alarm in the device's list.
    status = 3;
    survey();
    ASSERT_NE(first(0), nullptr);
    EXPECT_EQ(first(0)->codeWord, 103u);
    EXPECT_EQ(first(0)->severity, 9);
    // An unknown property gives 12, while the device name is matched without regard to case, so
    // dev0 finds DEV0.
    EXPECT_EQ(ApplyAlarmWatchFilter("ALMEQM", "NOSUCH", "DEV0", nullptr), 12);
    EXPECT_EQ(ApplyAlarmWatchFilter("ALMEQM", "STATUS", "dev0", nullptr), 0);
}

// A severity left open takes its default: in a file row a 0, in the
// application's entry also a value below 0.
TEST_F(AlarmFiles, OpenWatchSeveritiesTakeTheirDefaults)
{
    registerModule(1);
    // SEVERITY_HIGH is -1, which a file row keeps as it is; its warning severity follows at 2
    // less, -3. The low side is open and takes the general severity 6, with 4 for its warning.
    writeText("almwatch.csv", std::string(kWatchHeader) + "ALMEQM,DEV0,VALUE,1,float,6,-1,0,10,8,-10,-8,0,0,0\n");
    ASSERT_EQ(GetAlarmWatchTable("ALMEQM"), 0);
    ASSERT_NE(almWatchList, nullptr);
    EXPECT_EQ(almWatchList->aws.hiSeverity, -1);
    EXPECT_EQ(almWatchList->aws.hiwarnSeverity, -3);
    EXPECT_EQ(almWatchList->aws.loSeverity, 6);
    EXPECT_EQ(almWatchList->aws.lowarnSeverity, 4);
    AlarmWatchSettings s{};
    s.hiSeverity = -1;
    s.loSeverity = 3;
    // The same -1 in an appended entry counts as open and becomes the general severity 7, with 5
    // for the warning. The given low severity 3 stays, and its warning is 1. The new entry is at
    // the head of the table, where the checks below read it.
    ASSERT_EQ(AppendAlarmWatchTable("ALMEQM", "STATUS", "DEV0", 1, FMT_INT32, 0, 7, 0, &s), 0);
    EXPECT_EQ(almWatchList->aws.hiSeverity, 7);
    EXPECT_EQ(almWatchList->aws.hiwarnSeverity, 5);
    EXPECT_EQ(almWatchList->aws.loSeverity, 3);
    EXPECT_EQ(almWatchList->aws.lowarnSeverity, 1);
}

// An entry of as many elements as the module has devices reads one element
// a device, also when the module answers fewer elements than asked.
TEST_F(AlarmFiles, ReadingsOfEveryDeviceStayWithTheirDevices)
{
    // The entry asks for 10 elements but eqm answers 8. The reading 20 in element 3 must still
    // reach device 3, and device 0, named in the entry, must stay without an alarm.
    registerModule(10);   // VALUE answers 8 of the 10 elements
    AlarmWatchSettings s{};
    s.hiThreshold = s.hiwarnThreshold = 10;
    s.loThreshold = s.lowarnThreshold = -10;
    ASSERT_EQ(AppendAlarmWatchTable("ALMEQM", "VALUE", "DEV0", 10, FMT_FLOAT, 0, 6, 0, &s), 0);
    values[3] = 20;
    survey();
    EXPECT_EQ(first(0), nullptr);
    ASSERT_NE(first(3), nullptr);
    EXPECT_EQ(first(3)->codeWord, 122u);
}

// With fec.xml the watch entries of every module are read once; each
// module's look-up is logged, and so is the freeing of the table.
TEST_F(AlarmFiles, WatchTableOfFecXmlLoggedForEveryModule)
{
    SetRunAsServer();   // logs to fec.log
    registerModule(1);
    // The XML has no watch entries, so both look-ups succeed with an empty table and the freeing
    // is logged with 0 records.
    writeText("fec.xml", "<FEC><NAME>ALMFEC</NAME></FEC>\n");
    static XMLList* list = nullptr;
    list = XMLListCreate();
    ASSERT_EQ(XMLReadFile((dir() + "/").c_str(), "fec.xml", list), 0);
    hooks::fecInfoList.install([]() -> void* { return list; });
    EXPECT_EQ(GetAlarmWatchTable("ALMEQM"), 0);
    EXPECT_EQ(GetAlarmWatchTable("OTHEQM"), 0);
    hooks::fecInfoList.install(nullptr);
    freeFecListMemory(list);
    // Called before the log is read, because the line about the freeing is one of those checked.
    hooks::freeAlmMemory();
    const std::string log = test::readAll(path("fec.log"));
    size_t found = 0;
    // Searching on from one past the last match counts the occurrences; two are expected, one for
    // each module looked up.
    for (size_t at = log.find("ALM: watch file : found"); at != std::string::npos;
         at = log.find("ALM: watch file : found", at + 1))
        ++found;
    EXPECT_EQ(found, 2u);
    EXPECT_NE(log.find("freeing alarm watch table (0 records)"), std::string::npos);
}

// The console listing of the watch table, one line per entry of the module.
TEST_F(AlarmFiles, WatchTableListing)
{
    registerModule(1);
    writeText("almwatch.csv", std::string(kWatchHeader) + "ALMEQM,DEV0,VALUE,1,float,6,0,2,10,8,-10,-8,0,0,0\n");
    ASSERT_EQ(GetAlarmWatchTable("ALMEQM"), 0);
    // The capture starts after the table is loaded, so the exact comparison below sees the listing
    // alone. It also relies on take() returning just what was printed since the call before it.
    test::ConsoleCapture console;
    outputEqmAlmWatch("ALMEQM");
    EXPECT_EQ(console.take(), " Registered Alarm Watch Records for ALMEQM\n>"
                              " VALUE DEV0 : 1 float values (hi: 8 10; lo: -8 -10; norm: 0)\n>");
    outputEqmAlmWatch("OTHEQM");
    EXPECT_EQ(console.take(), " Registered Alarm Watch Records for OTHEQM\n>");
    // A null name lists the entries of all modules, whereas a name without entries prints the
    // heading alone.
    outputEqmAlmWatch(nullptr);
    EXPECT_NE(console.take().find("Records for ALL modules\n> VALUE DEV0 : "), std::string::npos);
}

TEST_F(AlarmFiles, AppendedWatchEntriesAddTheirDefinitions)
{
    registerModule(1);
    AlarmWatchSettings s{};
    s.hiThreshold = 5;
    s.hiwarnThreshold = 4;
    // 640 has no definition before the append. Adding the entry creates one, with a tag made from
    // the property name and the text of the built-in 122.
    s.codeHigh = 640;
    EXPECT_EQ(AppendAlarmWatchTable("ALMEQM", "VALUE", "DEV0", 1, FMT_CHAR, 0, 7, 0, &s), 2);
    EXPECT_EQ(AppendAlarmWatchTable("ALMEQM", "VALUE", "DEV0", 1, FMT_FLOAT, 0, 7, 0, nullptr), 20);
    ASSERT_EQ(AppendAlarmWatchTable("ALMEQM", "VALUE", "DEV0", 1, FMT_FLOAT, 0, 7, 0, &s), 0);
    EXPECT_EQ(almWatchList->aws.hiSeverity, 7);
    ADSStruct d{};
    ASSERT_EQ(GetAlarmDefinition("ALMEQM", 640, &d), 0);
    EXPECT_STREQ(d.almTag, "VALUE too high");
    EXPECT_STREQ(d.almText, "measured value is above threshold");
    // 6 is above the limit of 5, and the alarm carries the entry's own code 640 in place of the
    // usual 122.
    values[0] = 6;
    survey();
    ASSERT_NE(first(0), nullptr);
    EXPECT_EQ(first(0)->codeWord, 640u);
    // The server's shutdown frees the watch table.
    hooks::freeAlmMemory();
    EXPECT_EQ(nAlmWatchList.load(), 0);
    EXPECT_EQ(almWatchList, nullptr);
}

} // namespace
