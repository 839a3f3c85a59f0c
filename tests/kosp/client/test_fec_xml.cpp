// fec.xml: the tag reader, its tree, and the converters into the row
// arrays that the CSV reader makes of the files fec.xml replaces.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kosp/client/fec_xml.h"
#include "kosp/client/fec_xml_convert.h"
#include "kosp/net/csv.h"
#include "kosp/runtime/runtime_support.h"
#include "kosp/runtime/settings.h"

using kosp::test::writeFile;

namespace {

// Owns a parsed tree.
struct Tree {
    // The member initialiser runs before the constructor body, so the list already exists when
    // XMLReadFile is called with it.
    XMLList* list = XMLListCreate();
    int code = 0;
    // The reader takes directory and file name apart and expects the slash on the directory. A
    // constructor cannot return the result, so it is kept in code, and a test has to check that
    // before it relies on the tree.
    Tree(const std::string& dir, const std::string& file) { code = XMLReadFile((dir + "/").c_str(), file.c_str(), list); }
    ~Tree() { freeFecListMemory(list); }
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;
    // Rewinds the list and steps i + 1 times, so fec(0) takes one step and fec(1) two. The entry
    // stays the property of the tree. The call moves the list's own cursor, so it must not be
    // mixed with a walk over the same list.
    XmlFecEntry* fec(int i = 0) const
    {
        XMLListGoToFirst(list);
        XmlFecEntry* f = nullptr;
        for (int k = 0; k <= i; ++k) f = static_cast<XmlFecEntry*>(XMLListGetNext(list));
        return f;
    }
};

// Returns the first entry of a list and leaves the cursor behind it. Entries are untyped, so
// nothing checks the cast: T has to be the type the reader puts into that particular list.
template <typename T>
T* first(XMLList* list)
{
    XMLListGoToFirst(list);
    return static_cast<T*>(XMLListGetNext(list));
}

// Text fields have a fixed width and may be filled to the last byte without a terminator, so the
// length is bounded by the width: 64 characters in a 64-byte field come back as 64. FIELD takes
// the width from sizeof and therefore works on arrays only; for a char pointer, call field with
// the width.
std::string field(const char* text, size_t width) { return std::string(text, strnlen(text, width)); }
#define FIELD(x) field(x, sizeof(x))

// A server of two modules: everything fec.xml can say, once.
const char* const kFecXml = R"(<?xml version="1.0"?>
<!-- the test server: a > b does not end this comment -->
<FEC>
  <NAME>TESTFEC</NAME><CONTEXT>CTX</CONTEXT><SUBSYSTEM>SUB</SUBSYSTEM><HISTORY_HOME>/hist/</HISTORY_HOME>
  <PORT_OFFSET>3</PORT_OFFSET><MTU>1400</MTU><BURST_LIMIT>5</BURST_LIMIT><CYCLE_DELAY>2</CYCLE_DELAY>
  <WORKAREA_SIZE>131072</WORKAREA_SIZE>
  <EQM>
    <NAME>BPMEQM</NAME><CONTEXT>CTX</CONTEXT><SERVER>BPM</SERVER><SUBSYSTEM>DIAG</SUBSYSTEM>
    <REGION>HALL</REGION><GROUP>GRP</GROUP><GROUP_INDEX>2</GROUP_INDEX><DEVICE_SPACE>8</DEVICE_SPACE>
    <UNKNOWN_TAG><NAME>ignored</NAME></UNKNOWN_TAG>
    <DEVICE><NAME>BPM1</NAME><DESCRIPTION>first</DESCRIPTION><LOCATION>hall 1</LOCATION><NUMBER>0</NUMBER>
      <MASK>5</MASK><ZPOS>1.5</ZPOS><REGION>R1</REGION><PROPERTY_SET>PLIST</PROPERTY_SET></DEVICE>
    <DEVICE><NAME>BPM2</NAME><NUMBER>1</NUMBER><OFFLINE>1</OFFLINE><REDIRECTION>/CTX/OTHER/BPM9</REDIRECTION></DEVICE>
    <PROPERTY><NAME>POS</NAME><DESCRIPTION>beam position</DESCRIPTION><DTYPE_OUT>float</DTYPE_OUT>
      <SIZE_OUT>2</SIZE_OUT><ACCESS>READ</ACCESS><EGU>V</EGU><MIN>0</MIN><MAX>100</MAX><DEVICE_SET>POSDEV</DEVICE_SET>
      <HISTORY><INDEX>4</INDEX><DEVICE_NAME>BPM1</DEVICE_NAME><HEARTBEAT>60</HEARTBEAT><POLL_RATE>1000</POLL_RATE>
        <ARCHIVE_RATE>2000</ARCHIVE_RATE><TOLERANCE>1%</TOLERANCE><DEPTH_SHORT>100</DEPTH_SHORT>
        <DEPTH_LONG>2</DEPTH_LONG><FILTER>x&gt;1</FILTER></HISTORY>
      <ALARM><DEVICE_NAME>BPM2</DEVICE_NAME><VALUE_NORMAL>!3</VALUE_NORMAL><SEVERITY_HIGH>7</SEVERITY_HIGH>
        <VALUE_HIGH>90</VALUE_HIGH><VALUE_LOW>-1.5</VALUE_LOW><ALARM_CODE_HIGH>600</ALARM_CODE_HIGH>
        <ALARM_TAG_HIGH>too high</ALARM_TAG_HIGH><SYSTEM>2</SYSTEM><VALUE_MASK>255</VALUE_MASK></ALARM>
    </PROPERTY>
    <PROPERTY><NAME>GAIN</NAME><DESCRIPTION>gain [0:10 dB]</DESCRIPTION><ID>7</ID><DTYPE_OUT>int</DTYPE_OUT>
      <DTYPE_IN>int</DTYPE_IN><SIZE_OUT>1</SIZE_OUT><SIZE_IN>1</SIZE_IN><ACCESS>READ|WRITE</ACCESS>
      <ACCESS_DEADBAND>3</ACCESS_DEADBAND><XMIN>-1</XMIN><XMAX>1</XMAX><XEGU>mm</XEGU>
      <NAME_LIST><NAME>users_allowed</NAME><MEMBER>ALICE</MEMBER><MEMBER>BOB</MEMBER></NAME_LIST></PROPERTY>
    <ALARM_DEFINITION><TAG>beam lost</TAG><ALARM_CODE>512</ALARM_CODE><ALARM_MASK>1</ALARM_MASK>
      <SEVERITY>9</SEVERITY><ALARM_SYSTEM>3</ALARM_SYSTEM><DATA_FORMAT>float</DATA_FORMAT><DATA_SIZE>2</DATA_SIZE>
      <ALARM_TEXT>no beam</ALARM_TEXT><DEVICE_TEXT>bpm</DEVICE_TEXT><DATA_TEXT>x y</DATA_TEXT><URL>http://u</URL>
    </ALARM_DEFINITION>
    <NAME_LIST><NAME>POSDEV</NAME><MEMBER>BPM2</MEMBER><MEMBER>BPM1</MEMBER></NAME_LIST>
    <NAME_LIST><NAME>PLIST</NAME><MEMBER>POS</MEMBER></NAME_LIST>
  </EQM>
  <EQM><NAME>OTHEQM</NAME><SERVER>OTHER</SERVER>
    <PROPERTY><NAME>TEMP</NAME><DTYPE_OUT>STRUCT.TMPS</DTYPE_OUT><SIZE_OUT>1</SIZE_OUT>
      <HISTORY><INDEX>5</INDEX><DEVICE_NAME>T1</DEVICE_NAME><REDIRECTION>/CTX/ARCH/T1</REDIRECTION></HISTORY>
    </PROPERTY>
  </EQM>
  <NAME_LIST><NAME>nets_allowed</NAME><MEMBER>127.0.0.0/8</MEMBER></NAME_LIST>
  <ALIAS><NAME>FIRST</NAME><TARGET>BPM1</TARGET></ALIAS>
  <ALARM_SETTINGS><MINIMUM_WINDOW>1</MINIMUM_WINDOW><TRANSIENT_WINDOW>2</TRANSIENT_WINDOW>
    <DATACHANGE_WINDOW>3</DATACHANGE_WINDOW><TERMINATE_WINDOW>4</TERMINATE_WINDOW>
    <OSCILLATION_WINDOW>5</OSCILLATION_WINDOW><COLLAPSE_WINDOW>6</COLLAPSE_WINDOW><HEARTBEAT>7</HEARTBEAT>
    <TABLE_SIZE>8</TABLE_SIZE></ALARM_SETTINGS>
</FEC>
<FEC><NAME>SECOND</NAME><EQM><NAME>ONLY</NAME><PROPERTY><NAME>P</NAME></PROPERTY></EQM></FEC>
)";

class FecXml : public kosp::test::RuntimeTest {
protected:
    void write(const std::string& text, const std::string& name = "fec.xml") { writeFile(path(name), text); }
};

TEST_F(FecXml, ReadsTheWholeTree)
{
    write(kFecXml);
    Tree t(dir(), "fec.xml");
    ASSERT_EQ(t.code, 0);
    // The text has two FEC elements side by side at the top level, and each becomes an entry of
    // the outer list.
    ASSERT_EQ(t.list->count, 2);
    XmlFecEntry* fec = t.fec();
    EXPECT_EQ(FIELD(fec->name), "TESTFEC");
    EXPECT_EQ(FIELD(fec->historyHome), "/hist/");
    EXPECT_EQ(fec->portOffset, 3);
    EXPECT_EQ(fec->workAreaSize, 131072);
    ASSERT_EQ(fec->modules->count, 2);
    XmlEqmEntry* eqm = first<XmlEqmEntry>(fec->modules);
    // The module also contains an UNKNOWN_TAG with a NAME of its own. Reading BPMEQM here shows
    // that leaves inside an unknown element do not reach the enclosing entry.
    EXPECT_EQ(FIELD(eqm->name), "BPMEQM");
    EXPECT_EQ(eqm->deviceSpace, 8);
    EXPECT_EQ(eqm->devices->count, 2);
    EXPECT_EQ(eqm->properties->count, 2);
    // Only POSDEV and PLIST count here. The list users_allowed stands inside the property GAIN and
    // nets_allowed directly below FEC, so they belong to those entries and not to the module.
    EXPECT_EQ(eqm->nameLists->count, 2);
    EXPECT_EQ(eqm->alarmDefinitions->count, 1);
    XmlDeviceEntry* d = first<XmlDeviceEntry>(eqm->devices);
    EXPECT_EQ(FIELD(d->location), "hall 1");
    EXPECT_FLOAT_EQ(d->zpos, 1.5f);
    XmlPropertyEntry* p = first<XmlPropertyEntry>(eqm->properties);
    EXPECT_EQ(p->id, -1);   // no ID given
    XmlHistoryEntry* h = first<XmlHistoryEntry>(p->histories);
    EXPECT_EQ(FIELD(h->filter), "x>1");   // from "&gt;": a bare '>' outside a tag is dropped
    EXPECT_EQ(h->depthShort, 100);
    // The alarm settings are a single pointer and not a list, so they are checked against null
    // before being dereferenced.
    ASSERT_NE(fec->alarmSettings, nullptr);
    EXPECT_EQ(fec->alarmSettings->tableSize, 8);
    EXPECT_EQ(fec->aliases->count, 1);
    EXPECT_EQ(FIELD(t.fec(1)->name), "SECOND");
}

TEST_F(FecXml, MissingFileAndListHelpers)
{
    XMLList* list = XMLListCreate();
    // Nothing has written fec.xml in this test, so this is the code for a file that cannot be
    // read. The list stays empty and is used again below.
    EXPECT_EQ(XMLReadFile((dir() + "/").c_str(), "fec.xml", list), 42);
    EXPECT_EQ(list->count, 0);
    // An owned copy goes with its entry; removing the cursor keeps the ends.
    int values[3] = {1, 2, 3};
    for (int& v : values) XMLListAddCopy(list, &v, sizeof v);
    XMLListGoToFirst(list);
    // XMLListGetNext returns the entry under the cursor and then moves on. After the rewind it
    // returns 1 and leaves the cursor on 2, which is why the removal below takes the second entry.
    XMLListGetNext(list);
    XMLListRemoveCurrent(list);   // the second
    EXPECT_EQ(list->count, 2);
    XMLListGoToFirst(list);
    EXPECT_EQ(*static_cast<int*>(XMLListGetNext(list)), 1);
    EXPECT_EQ(*static_cast<int*>(XMLListGetNext(list)), 3);
    EXPECT_EQ(XMLListGetNext(list), nullptr);
    XMLListGoToLast(list);
    // Of 1 and 3 the last is removed, so 1 is left and has to be both head and tail.
    XMLListRemoveCurrent(list);
    EXPECT_EQ(list->tail, list->head);
    // No list: nothing added, and the log says so for either form.
    gIsRunningAsServer = 1;   // the log is written
    EXPECT_EQ(XMLListAddCopy(nullptr, values, sizeof values), nullptr);
    gIsRunningAsServer = 0;
    // The expected text names XMLListAdd although XMLListAddCopy was called, so a search of the
    // log for the copying form's name would not find this message.
    EXPECT_NE(kosp::test::readFile(path("fec.log")).find("[WARN] XMLListAdd error: list not yet created"), std::string::npos);
    EXPECT_EQ(XMLListAdd(nullptr, values), nullptr);
    XMLListDelete(list);
    // Deleting a null list has to be a harmless no-op.
    XMLListDelete(nullptr);
}

// One leaf of a device in various spellings, and what its NAME becomes.
TEST_F(FecXml, LeafTexts)
{
    struct Case {
        const char* name;   // what stands between <NAME> and </NAME> (or the whole device)
        const char* expected;
        // When set, name holds markup that already starts with its own <NAME>, and the loop adds
        // just the last closing tag. This lets a case put several leaves, or a leaf followed by
        // other markup, into one device.
        bool whole = false;
    };
    // The cases hold plain pointers into these strings, so the strings are named locals that
    // outlive the table. The 70 characters of longName are expected back as the 64 of cut.
    const std::string longName(70, 'x');
    const std::string cut(64, 'x');
    const std::string exact(64, 'y');
    const Case cases[] = {
        {"  TEST ", "  TEST "},                        // blanks stay
        {"AB\nCD", "ABCD"},                            // line ends vanish
        {"AB\tC\xC3\xA4", "ABC"},                      // tabs and bytes from 0x80 too
        {"a&lt;b&gt;c", "a<b>c"},                      // entities
        {"a&amp;b", "a&b"},
        {"", ""},                                      // an empty leaf stores the empty text
        {"<NAME>first</NAME><NAME>second", "second", true},   // a second leaf replaces the first
        {"<NAME>x<!-- c -> > d -->y", "x", true},      // text after a comment is not delivered
        {"<NAME>v<?pi ?>w", "v", true},
        {longName.c_str(), cut.c_str()},   // cut to the field, logged
        {exact.c_str(), exact.c_str()},
    };
    for (const Case& c : cases) {
        // For the plain case "a&amp;b" this gives <NAME>a&amp;b</NAME>. For the whole case
        // <NAME>first</NAME><NAME>second it appends </NAME>, which makes two complete leaves.
        const std::string device = c.whole ? std::string(c.name) + "</NAME>" : "<NAME>" + std::string(c.name) + "</NAME>";
        write("<FEC><NAME>F</NAME><EQM><NAME>M</NAME><DEVICE>" + device + "</DEVICE></EQM></FEC>");
        // The tree lives for one pass of the loop, so each case is parsed into a new list and
        // freed before the next file is written.
        Tree t(dir(), "fec.xml");
        ASSERT_EQ(t.code, 0) << c.name;
        XmlDeviceEntry* d = first<XmlDeviceEntry>(first<XmlEqmEntry>(t.fec()->modules)->devices);
        ASSERT_NE(d, nullptr) << c.name;
        // The 64-character cases fill the name completely, so the comparison depends on the
        // bounded read in FIELD.
        EXPECT_EQ(FIELD(d->name), std::string(c.expected)) << c.name;
    }
}

TEST_F(FecXml, WhatIsSkipped)
{
    // A root element around the FEC elements: nothing is read.
    write("<ROOT><FEC><NAME>F</NAME></FEC></ROOT>");
    {
        Tree t(dir(), "fec.xml");
        // Skipping unknown elements is not an error: the code is 0 although no entry was made, so
        // a caller has to look at the count as well.
        EXPECT_EQ(t.code, 0);
        EXPECT_EQ(t.list->count, 0);
    }
    // A tag with an attribute is unknown; its element never closes, so the
    // rest of the file is skipped.
    write("<FEC><NAME>F</NAME><EQM id=1><NAME>M</NAME></EQM><CONTEXT>C</CONTEXT></FEC><FEC><NAME>G</NAME></FEC>");
    {
        Tree t(dir(), "fec.xml");
        // The server G comes after the element that never closes, so it is skipped along with the
        // rest and only F is in the list.
        ASSERT_EQ(t.list->count, 1);
        // The opening tag with the attribute does not match EQM, so no module entry is made for
        // it.
        EXPECT_EQ(t.fec()->modules->count, 0);
        EXPECT_EQ(FIELD(t.fec()->context), "");
    }
    // A tag name longer than 31 characters neither overruns nor matches its
    // first 31 characters.
    const std::string longTag = "NAME" + std::string(40, 'X');
    // The tag is 44 characters long. It is first "closed" by its own first 31 characters, which
    // must not end the element; the full closing tag after <NAME>b</NAME> does. CONTEXT follows as
    // a sign that reading resumes there.
    write("<FEC><" + longTag + ">a</" + longTag.substr(0, 31) + "><NAME>b</NAME></" + longTag +
          "><CONTEXT>c</CONTEXT></FEC>");
    {
        Tree t(dir(), "fec.xml");
        ASSERT_EQ(t.list->count, 1);
        // The name would be "a" if the long tag were taken for NAME, and "b" if the 31-character
        // closing tag ended the skipped element. Empty rules out both.
        EXPECT_EQ(FIELD(t.fec()->name), "");
        EXPECT_EQ(FIELD(t.fec()->context), "c");
    }
    // A '&' without ';' swallows the rest of the file.
    write("<FEC><NAME>a&b</NAME><CONTEXT>c</CONTEXT></FEC>");
    {
        Tree t(dir(), "fec.xml");
        // The entry is there because it joins the list when its element opens, before the '&' is
        // met. There is no ';' later in the text, so CONTEXT is never seen.
        ASSERT_EQ(t.list->count, 1);
        EXPECT_EQ(FIELD(t.fec()->context), "");
    }
}

TEST_F(FecXml, EveryReadStartsAfresh)
{
    // Unbalanced files leave handlers stacked; each read still parses
    // like the first.
    write("<FEC><NAME>F</NAME><EQM><NAME>M</NAME><PROPERTY><NAME>P</NAME><HISTORY><INDEX>1</INDEX>");
    // Each read ends with four elements open: FEC, EQM, PROPERTY and HISTORY. The handler stack
    // holds 32, so 40 reads would overfill it even if just one handler were left over from each
    // read.
    for (int i = 0; i < 40; ++i) {
        Tree t(dir(), "fec.xml");
        ASSERT_EQ(t.code, 0) << i;
        ASSERT_EQ(t.list->count, 1) << i;
        XmlPropertyEntry* p = first<XmlPropertyEntry>(first<XmlEqmEntry>(t.fec()->modules)->properties);
        ASSERT_NE(p, nullptr) << i;
        // The history is found with its index although neither it nor its parents were closed:
        // entries are linked into the tree while it is being read, not when their end tag arrives.
        EXPECT_EQ(first<XmlHistoryEntry>(p->histories)->index, 1) << i;
    }
    // CurrentHandler is global and outlives a read. It has to be back at the document level, or
    // the next file would start in the middle of a tree.
    EXPECT_EQ(CurrentHandler, &DocumentHandler);
}

TEST_F(FecXml, HandlerStackHolds32)
{
    XmlTagHandler* out = nullptr;
    // The stack is shared by the whole process and may still hold handlers from an earlier read.
    // It is drained first so that the count of 32 below starts from empty; dbpop returns 0 when
    // nothing is left.
    while (dbpop(&out) != 0) {
    }
    for (int i = 0; i < 32; ++i) ASSERT_EQ(dbpush(&FecHandler), 1);
    EXPECT_EQ(dbpush(&FecHandler), 0);
    // The handler is global too, so it is put back at the end of the test to keep the changes made
    // here from reaching later reads.
    XmlTagHandler* saved = CurrentHandler;
    CurrentHandler = &EqmHandler;
    EXPECT_EQ(XMLSetCurrentHandler(&DeviceHandler), 0);   // no room: the read would stop with 103
    // A handler that cannot be switched to leaves the current one in force, so a failed call does
    // not change the parsing state.
    EXPECT_EQ(CurrentHandler, &EqmHandler);
    // Exactly 32 pops succeed, which shows that the two refused calls left nothing on the stack.
    for (int i = 0; i < 32; ++i) ASSERT_EQ(dbpop(&out), 1);
    EXPECT_EQ(dbpop(&out), 0);
    CurrentHandler = saved;
}

TEST_F(FecXml, IgnoringTheDatabaseOnce)
{
    // The flag outlives a single test. It is cleared before, so that the first call succeeds
    // whatever ran earlier, and again after, so that later code does not find the database marked
    // as done.
    fecXmlDone.store(0);
    EXPECT_EQ(IgnoreFecXmlDatabase(), 0);
    EXPECT_EQ(IgnoreFecXmlDatabase(), 135);
    fecXmlDone.store(0);
}

// --- Converters ---

TEST_F(FecXml, ConvertersOnTheirOwnCases)
{
    write(kFecXml);
    Tree t(dir(), "fec.xml");
    ASSERT_EQ(t.code, 0);
    ExportsInfoRecord* rows = nullptr;
    // The server name is given in lower case and still matches TESTFEC. The converter returns the
    // number of rows and allocates the array, which the caller releases with std::free.
    ASSERT_EQ(populateXIS("testfec", "BPMEQM", t.list, &rows), 2);
    // The range is built from MIN, MAX and EGU and put in front of the text. The limit 100 comes
    // out as 1e+02 because the number is printed with few significant digits.
    EXPECT_EQ(FIELD(rows[0].description), "[0:1e+02 V]beam position");
    EXPECT_EQ(rows[0].propertyId, -1);
    EXPECT_EQ(FIELD(rows[1].description), "gain [0:10 dB]");   // has its range already
    EXPECT_EQ(rows[1].propertyId, 7);
    EXPECT_EQ(rows[0].numModules, 0);
    std::free(rows);
    // Without a module name only a server of one module will do.
    EXPECT_EQ(populateXIS("TESTFEC", nullptr, t.list, &rows), -164);
    // rows still held the address freed above. The refused call has overwritten it with null, so a
    // caller does not keep a stale pointer after an error.
    EXPECT_EQ(rows, nullptr);
    EXPECT_EQ(populateXIS("SECOND", nullptr, t.list, &rows), 1);
    std::free(rows);
    // An unknown server counts as zero rows and not as an error; a missing tree, in the next line,
    // is a negative code. Callers have to tell the two apart by sign.
    EXPECT_EQ(populateXIS("NOSUCH", "BPMEQM", t.list, &rows), 0);
    EXPECT_EQ(populateXIS("TESTFEC", "BPMEQM", nullptr, &rows), -20);

    DeviceInfoRecord* devices = nullptr;
    ASSERT_EQ(populatePRPDEVIS("TESTFEC", "BPMEQM", "POS", t.list, &devices), 2);
    // The rows follow the order of the members in POSDEV, which names BPM2 before BPM1, and not
    // the order of the DEVICE elements.
    EXPECT_EQ(FIELD(devices[0].deviceName), "BPM2");
    // This row is BPM1, whose NUMBER in the file is 0. The value 1 is its position in the set, so
    // device numbers here count along the property's own list.
    EXPECT_EQ(devices[1].deviceNumber, 1);
    std::free(devices);
    EXPECT_EQ(populatePRPDEVIS("TESTFEC", "BPMEQM", "GAIN", t.list, &devices), 0);   // no DEVICE_SET

    char* names = nullptr;
    ASSERT_EQ(populateDEVPRPIS("TESTFEC", "BPMEQM", "PLIST", t.list, &names), 1);
    // names is a plain pointer to entries of 64 bytes packed one after another, so the width is
    // given by hand; FIELD would measure the pointer.
    EXPECT_EQ(field(names, 64), "POS");
    std::free(names);
    // The list is looked up inside the property GAIN, and its name is matched without regard to
    // case: the file spells it users_allowed.
    ASSERT_EQ(populateNameList(t.list, "TESTFEC", "BPMEQM", nullptr, "GAIN", "USERS_ALLOWED", &names), 2);
    EXPECT_EQ(field(names + 64, 64), "BOB");
    std::free(names);
    // With an empty module name and no property the search is made among the lists directly below
    // the FEC element.
    ASSERT_EQ(populateNameList(t.list, "TESTFEC", "", nullptr, nullptr, "nets_allowed", &names), 1);
    std::free(names);
    EXPECT_EQ(populateNameList(t.list, "TESTFEC", "", nullptr, nullptr, "nets_denied", &names), 0);
    EXPECT_EQ(names, nullptr);

    XmlAlarmSettings* settings = nullptr;
    // Unlike the converters that return a row count, this one returns a status, so 0 means success
    // and the result is in the pointer.
    ASSERT_EQ(populateAlmSettings("TESTFEC", t.list, &settings), 0);
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->collapseWindow, 6);
    XmlAlarmSettings* again = nullptr;
    EXPECT_EQ(populateAlmSettings("TESTFEC", t.list, &again), 0);
    EXPECT_EQ(again, nullptr);   // handed over once
    // The block was detached from the tree when it was handed over, so it is the caller's to free.
    // The tree is still alive here and must not free it a second time when it goes.
    std::free(settings);
    EXPECT_EQ(populateAlmSettings("TESTFEC", t.list, nullptr), 20);

    FecNameRecord* fecs = nullptr;
    ASSERT_EQ(populateFIDS(t.list, &fecs), 2);
    EXPECT_EQ(FIELD(fecs[1].fecName), "SECOND");
    std::free(fecs);
}

// The column tables of the files fec.xml replaces, every default empty:
// rows from fec.xml take no CSV defaults, so the CSV files below spell out
// what the converters leave zero.
#define TEXT(n, T, f) {n, "", -1, 516, static_cast<int32_t>(sizeof(T::f)), offsetof(T, f), nullptr, 0}
// The scalar macros store a count of 1 where TEXT stores the width of the field, and differ from
// one another only in the format number. The offset tells the reader where in a row to write, so
// the macro has to fit the field's type: one that is too wide would spill into the next field.
#define INT(n, T, f) {n, "", -1, 515, 1, offsetof(T, f), nullptr, 0}
#define SHORT(n, T, f) {n, "", -1, 513, 1, offsetof(T, f), nullptr, 0}
#define BYTE(n, T, f) {n, "", -1, 514, 1, offsetof(T, f), nullptr, 0}
#define FLOAT(n, T, f) {n, "", -1, 517, 1, offsetof(T, f), nullptr, 0}

CsvColumn gFecColumns[] = {
    TEXT("FEC_NAME", FecNameRecord, fecName), TEXT("CONTEXT", FecNameRecord, context),
    TEXT("SUBSYSTEM", FecNameRecord, subsystem), TEXT("HISTORY_HOME", FecNameRecord, historyHome),
    INT("PORT_OFFSET", FecNameRecord, portOffset), INT("MTU", FecNameRecord, mtu),
    INT("BURST_LIMIT", FecNameRecord, burstLimit), INT("CYCLE_DELAY", FecNameRecord, cycleDelay),
    INT("WORKAREA_SIZE", FecNameRecord, workAreaSize),
};
// ExportsInfoRecord also has numModules, which has no column here. It can only match if it is zero
// on both sides, as the converter test checks.
CsvColumn gExportColumns[] = {
    TEXT("CONTEXT", ExportsInfoRecord, context), TEXT("SUBSYSTEM", ExportsInfoRecord, subsystem),
    TEXT("EXPORT_NAME", ExportsInfoRecord, exportName), TEXT("LOCAL_NAME", ExportsInfoRecord, localName),
    INT("NUM_DEVICES", ExportsInfoRecord, numDevices), TEXT("REGION", ExportsInfoRecord, region),
    TEXT("PROPERTY", ExportsInfoRecord, property), INT("PROPERTY_SIZE", ExportsInfoRecord, propertySize),
    INT("PROPERTY_INSIZE", ExportsInfoRecord, propertyInSize), INT("PROPERTY_ID", ExportsInfoRecord, propertyId),
    TEXT("FORMAT", ExportsInfoRecord, format), TEXT("INFORMAT", ExportsInfoRecord, inFormat),
    TEXT("ACCESS", ExportsInfoRecord, access), TEXT("DESCRIPTION", ExportsInfoRecord, description),
    INT("ACCESS_DEADBAND", ExportsInfoRecord, accessDeadband), TEXT("UNITS", ExportsInfoRecord, units),
    TEXT("XUNITS", ExportsInfoRecord, xUnits), FLOAT("MAX_VALUE", ExportsInfoRecord, maxValue),
    FLOAT("MIN_VALUE", ExportsInfoRecord, minValue), FLOAT("XMAX_VALUE", ExportsInfoRecord, xMaxValue),
    FLOAT("XMIN_VALUE", ExportsInfoRecord, xMinValue), TEXT("GROUP", ExportsInfoRecord, group),
    INT("GROUP_INDEX", ExportsInfoRecord, groupIndex),
};
CsvColumn gDeviceColumns[] = {
    INT("DEVICE_NUMBER", DeviceInfoRecord, deviceNumber), INT("DEVICE_MASK", DeviceInfoRecord, deviceMask),
    INT("DEVICE_OFFLINE", DeviceInfoRecord, deviceOffline), TEXT("DEVICE_REGION", DeviceInfoRecord, deviceRegion),
    FLOAT("DEVICE_ZPOS", DeviceInfoRecord, deviceZPos), TEXT("DEVICE_NAME", DeviceInfoRecord, deviceName),
    TEXT("DEVICE_DESCRIPTION", DeviceInfoRecord, deviceDescription),
    TEXT("DEVICE_LOCATION", DeviceInfoRecord, deviceLocation), TEXT("REDIRECTION", DeviceInfoRecord, redirection),
    TEXT("PROPERTY_LIST", DeviceInfoRecord, propertyList),
};
// NAME is the device an alias stands for and ALIAS the new name. In fec.xml the same pair is
// TARGET and NAME, so NAME means opposite things in the two forms.
CsvColumn gAliasColumns[] = {TEXT("NAME", AliasFileRecord, name), TEXT("ALIAS", AliasFileRecord, alias)};
// Severity and alarm system are SHORT and the array size is BYTE in this record, whereas the watch
// record below uses INT for its alarm system. Copying a column from one table to the other would
// give the wrong width.
CsvColumn gAlarmColumns[] = {
    TEXT("ALARM_TAG", AlarmInfoRecord, alarmTag), INT("ALARM_CODE", AlarmInfoRecord, alarmCode),
    INT("ALARM_MASK", AlarmInfoRecord, alarmMask), SHORT("SEVERITY", AlarmInfoRecord, severity),
    TEXT("DATA_FORMAT", AlarmInfoRecord, dataFormat), BYTE("DATA_ARRAYSIZE", AlarmInfoRecord, dataArraySize),
    TEXT("ALARM_TEXT", AlarmInfoRecord, alarmText), TEXT("DEVICE_TEXT", AlarmInfoRecord, deviceText),
    TEXT("DATA_TEXT", AlarmInfoRecord, dataText), TEXT("URL", AlarmInfoRecord, url),
    SHORT("ALARM_SYSTEM", AlarmInfoRecord, alarmSystem),
};
CsvColumn gWatchColumns[] = {
    TEXT("LOCAL_NAME", AlmWatchRecord, localName), TEXT("DEVICE_NAME", AlmWatchRecord, deviceName),
    TEXT("PROPERTY", AlmWatchRecord, property), INT("SIZE", AlmWatchRecord, size),
    TEXT("FORMAT", AlmWatchRecord, format), INT("SEVERITY_HIGH", AlmWatchRecord, severityHigh),
    INT("ALARM_SYSTEM", AlmWatchRecord, alarmSystem), INT("MASK", AlmWatchRecord, mask),
    TEXT("NORMAL", AlmWatchRecord, normal), FLOAT("HIGH", AlmWatchRecord, high), FLOAT("LOW", AlmWatchRecord, low),
    INT("ALARM_CODE_HIGH", AlmWatchRecord, alarmCodeHigh), TEXT("ALARM_TAG_HIGH", AlmWatchRecord, alarmTagHigh),
};
// The long depth is text while the short depth is a number. An absent long depth is therefore an
// empty string and an absent short depth is 0, as the second row of history.csv shows.
CsvColumn gHistoryColumns[] = {
    INT("INDEX", HistoryInfoRecord, index), TEXT("LOCAL_NAME", HistoryInfoRecord, localName),
    TEXT("PROPERTY", HistoryInfoRecord, property), TEXT("DEVICE", HistoryInfoRecord, device),
    INT("DATA_LENGTH", HistoryInfoRecord, dataLength), TEXT("FORMAT", HistoryInfoRecord, format),
    INT("HEARTBEAT", HistoryInfoRecord, heartbeat), INT("POLLING_RATE", HistoryInfoRecord, pollingRate),
    INT("ARCHIVE_RATE", HistoryInfoRecord, archiveRate), TEXT("TOLERANCE", HistoryInfoRecord, tolerance),
    INT("SHORT_DEPTH", HistoryInfoRecord, shortDepth), TEXT("LONG_DEPTH", HistoryInfoRecord, longDepth),
    TEXT("REMOTE_SERVER", HistoryInfoRecord, remoteServer), TEXT("FILTER", HistoryInfoRecord, filter),
};
#undef TEXT
#undef INT
#undef SHORT
#undef BYTE
#undef FLOAT

// Reads a CSV file through a column table into rows of T.
template <typename T, size_t N>
std::string readCsv(const std::string& dir, const char* file, CsvColumn (&columns)[N], T** rows, int* count)
{
    // N is deduced from the table, and sizeof(T) is the distance between rows. Nothing ties the
    // table to T, so the caller has to pass the columns that were built for that record type.
    // Storage starts out null and is filled in by the reader.
    CsvDb db{columns, static_cast<int32_t>(N), 0, csvStdInit, csvStdIterator, csvStdExit, 0, nullptr, sizeof(T), 0};
    const int code = csvReadFile((dir + "/").c_str(), file, &db, nullptr);
    *rows = static_cast<T*>(db.storage);
    *count = db.recordsRead;
    // The result is text because a gtest ASSERT cannot be used in a function that returns a value.
    // The caller compares it with "" and a failure prints the code. Rows and count are set in
    // either case.
    return code == 0 ? "" : "read code " + std::to_string(code);
}

// Compares whole records byte by byte, so padding and the bytes behind the end of each text count
// too. It holds only if both sides start from zeroed memory and leave nothing behind a terminator.
template <typename T>
void expectSameRows(const T* a, int na, const T* b, int nb, const char* what)
{
    // The counts come first, because the loop indexes both arrays up to na. A negative error code
    // from a converter also stops here, as it cannot equal a row count.
    ASSERT_EQ(na, nb) << what;
    for (int i = 0; i < na; ++i) EXPECT_EQ(std::memcmp(&a[i], &b[i], sizeof(T)), 0) << what << " row " << i;
}

TEST_F(FecXml, RowsAsTheCsvFilesGiveThem)
{
    write(kFecXml);
    writeFile(path("fecid.csv"), "FEC_NAME,CONTEXT,SUBSYSTEM,HISTORY_HOME,PORT_OFFSET,MTU,BURST_LIMIT,CYCLE_DELAY,"
                                 "WORKAREA_SIZE\nTESTFEC,CTX,SUB,/hist/,3,1400,5,2,131072\nSECOND,,,,0,0,0,0,0\n");
    // NUM_DEVICES is 8, from DEVICE_SPACE, although the module lists just two devices. The first
    // description already carries the generated range, since the CSV reader adds none.
    writeFile(path("exports.csv"),
              "CONTEXT,SUBSYSTEM,EXPORT_NAME,LOCAL_NAME,NUM_DEVICES,REGION,PROPERTY,PROPERTY_SIZE,PROPERTY_INSIZE,"
              "PROPERTY_ID,FORMAT,INFORMAT,ACCESS,DESCRIPTION,ACCESS_DEADBAND,UNITS,XUNITS,MAX_VALUE,MIN_VALUE,"
              "XMAX_VALUE,XMIN_VALUE,GROUP,GROUP_INDEX\n"
              "CTX,DIAG,BPM,BPMEQM,8,HALL,POS,2,0,-1,float,,READ,[0:1e+02 V]beam position,0,V,,100,0,0,0,GRP,2\n"
              "CTX,DIAG,BPM,BPMEQM,8,HALL,GAIN,1,1,7,int,int,READ|WRITE,gain [0:10 dB],3,,mm,0,0,1,-1,GRP,2\n");
    // Here the numbers 0 and 1 come from the NUMBER elements and the rows are in file order,
    // unlike the rows for the device set of a single property.
    writeFile(path("devices.csv"),
              "DEVICE_NUMBER,DEVICE_MASK,DEVICE_OFFLINE,DEVICE_REGION,DEVICE_ZPOS,DEVICE_NAME,DEVICE_DESCRIPTION,"
              "DEVICE_LOCATION,REDIRECTION,PROPERTY_LIST\n"
              "0,5,0,R1,1.5,BPM1,first,hall 1,,PLIST\n1,0,1,,0,BPM2,,,/CTX/OTHER/BPM9,\n");
    writeFile(path("alias.csv"), "NAME,ALIAS\nBPM1,FIRST\n");
    writeFile(path("alarms.csv"), "ALARM_TAG,ALARM_CODE,ALARM_MASK,SEVERITY,DATA_FORMAT,DATA_ARRAYSIZE,ALARM_TEXT,"
                                  "DEVICE_TEXT,DATA_TEXT,URL,ALARM_SYSTEM\n"
                                  "beam lost,512,1,9,float,2,no beam,bpm,x y,http://u,3\n");
    writeFile(path("almwatch.csv"), "LOCAL_NAME,DEVICE_NAME,PROPERTY,SIZE,FORMAT,SEVERITY_HIGH,ALARM_SYSTEM,MASK,"
                                    "NORMAL,HIGH,LOW,ALARM_CODE_HIGH,ALARM_TAG_HIGH\n"
                                    "BPMEQM,BPM2,POS,2,float,7,2,255,!3,90,-1.5,600,too high\n");
    // Both modules appear, because the history converter is asked for a whole server. The
    // redirection of T1 ends up in REMOTE_SERVER, and the filter is written with a bare '>' as CSV
    // has no entities.
    writeFile(path("history.csv"), "INDEX,LOCAL_NAME,PROPERTY,DEVICE,DATA_LENGTH,FORMAT,HEARTBEAT,POLLING_RATE,"
                                   "ARCHIVE_RATE,TOLERANCE,SHORT_DEPTH,LONG_DEPTH,REMOTE_SERVER,FILTER\n"
                                   "4,BPMEQM,POS,BPM1,2,float,60,1000,2000,1%,100,2,,x>1\n"
                                   "5,OTHEQM,TEMP,T1,1,STRUCT.TMPS,0,0,0,,0,,/CTX/ARCH/T1,\n");
    Tree t(dir(), "fec.xml");
    ASSERT_EQ(t.code, 0);

    FecNameRecord *fx = nullptr, *fc = nullptr;
    int nc = 0, nx = 0;
    ASSERT_EQ(readCsv(dir(), "fecid.csv", gFecColumns, &fc, &nc), "");
    nx = populateFIDS(t.list, &fx);
    expectSameRows(fx, nx, fc, nc, "fecid.csv");
    ExportsInfoRecord *ex = nullptr, *ec = nullptr;
    ASSERT_EQ(readCsv(dir(), "exports.csv", gExportColumns, &ec, &nc), "");
    nx = populateXIS("TESTFEC", "BPMEQM", t.list, &ex);
    expectSameRows(ex, nx, ec, nc, "exports.csv");
    DeviceInfoRecord *dx = nullptr, *dc = nullptr;
    ASSERT_EQ(readCsv(dir(), "devices.csv", gDeviceColumns, &dc, &nc), "");
    nx = populateDEVIS("TESTFEC", "BPMEQM", t.list, &dx);
    expectSameRows(dx, nx, dc, nc, "devices.csv");
    AliasFileRecord *ax = nullptr, *ac = nullptr;
    ASSERT_EQ(readCsv(dir(), "alias.csv", gAliasColumns, &ac, &nc), "");
    nx = populateAIS("TESTFEC", t.list, &ax);
    expectSameRows(ax, nx, ac, nc, "alias.csv");
    AlarmInfoRecord *lx = nullptr, *lc = nullptr;
    ASSERT_EQ(readCsv(dir(), "alarms.csv", gAlarmColumns, &lc, &nc), "");
    nx = populateADS("TESTFEC", "BPMEQM", t.list, &lx);
    expectSameRows(lx, nx, lc, nc, "alarms.csv");
    AlmWatchRecord *wx = nullptr, *wc = nullptr;
    ASSERT_EQ(readCsv(dir(), "almwatch.csv", gWatchColumns, &wc, &nc), "");
    nx = populateAWS("TESTFEC", t.list, &wx);
    expectSameRows(wx, nx, wc, nc, "almwatch.csv");
    HistoryInfoRecord *hx = nullptr, *hc = nullptr;
    ASSERT_EQ(readCsv(dir(), "history.csv", gHistoryColumns, &hc, &nc), "");
    const int histories = populateHRS("TESTFEC", t.list, &hx);
    ASSERT_EQ(histories, 2);
    // The CSV reader leaves the derived format code and tag to its caller.
    EXPECT_EQ(hx[0].formatCode, 517 - 512);
    // The data type STRUCT.TMPS is split at the dot: the first part gives the code 519 - 512 = 7,
    // and the rest is kept as the tag. The float row above gives 517 - 512 = 5 in the same way.
    EXPECT_EQ(hx[1].formatCode, 519 - 512);
    EXPECT_EQ(FIELD(hx[1].tag), "TMPS");
    for (int i = 0; i < histories; ++i) {
        hx[i].formatCode = 0;
        // The whole tag array is cleared, not just its first byte, because the row comparison
        // looks at every byte.
        std::memset(hx[i].tag, 0, sizeof hx[i].tag);
    }
    expectSameRows(hx, histories, hc, nc, "history.csv");
    // Both the converters and the CSV reader hand out memory that is released with std::free. The
    // casts give the pointers one common type, which the braced list needs.
    for (void* p : {static_cast<void*>(fx), static_cast<void*>(fc), static_cast<void*>(ex), static_cast<void*>(ec),
                    static_cast<void*>(dx), static_cast<void*>(dc), static_cast<void*>(ax), static_cast<void*>(ac),
                    static_cast<void*>(lx), static_cast<void*>(lc), static_cast<void*>(wx), static_cast<void*>(wc),
                    static_cast<void*>(hx), static_cast<void*>(hc)})
        std::free(p);
}

} // namespace
