/*
 * Drives the CSV reader and writer with small files written to the test's directory, through one
 * column table that ties header names to offsets in a plain record struct. Most tests load text
 * with read(), which leaves the records in gTable, and then look at them through rows(). gTable is
 * global, and its storage, flags and record count steer the next read, so their state matters from
 * one read to the next and TearDown resets them. The last two tests call the line and cell
 * functions directly, without the table.
 */
#include "kosp/net/csv.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "kosp/net/net_support.h"
#include "kosp/runtime/mutexes.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/struct_registry.h"

namespace {

using kosp::test::readFile;
using kosp::test::writeFile;

// The record that gColumns points into by offset. The text fields may be filled to their last byte
// without a terminator, so compare name and note with a length unless the text is known to be
// shorter.
struct Row {
    char name[16];
    int32_t port;
    int16_t small;
    float value;
    int32_t flag;
    char note[8];
};

// Counts across records and reads; SetUp zeroes it, so a test sees only its own calls.
int gCallbackCalls = 0;
int countCall(const char*)
{
    ++gCallbackCalls;
    return 0;
}

// The second text is the default, taken for a missing column and for an empty cell: "7" makes port
// 7. The size is a character count for the text columns (16 and 8, as in Row) and an element count
// for the others, so it must follow any change to the fields of Row.
CsvColumn gColumns[] = {
    {"FEC_NAME", "", -1, 516, 16, offsetof(Row, name), nullptr, 0},
    {"PORT_OFFSET", "7", -1, 515, 1, offsetof(Row, port), nullptr, 0},
    {"SMALL", "", -1, 513, 1, offsetof(Row, small), nullptr, 0},
    {"VALUE", "1.5", -1, 517, 1, offsetof(Row, value), nullptr, 0},
    {"FLAG", "", -1, 545, 1, offsetof(Row, flag), nullptr, 0},
    {"NOTE", "none", -1, 516, 8, offsetof(Row, note), countCall, 0},
};

// The 6 must match the rows of gColumns, and sizeof(Row) is the step from one record to the next.
// The reader fills in the storage, the flags and the record counts.
CsvDb gTable = {gColumns, 6, 0, csvStdInit, csvStdIterator, csvStdExit, 0, nullptr, sizeof(Row), 0};

class Csv : public kosp::test::NetTest {
protected:
    void SetUp() override
    {
        NetTest::SetUp();
        InitSystemMutexSet();
        gCallbackCalls = 0;
    }
    void TearDown() override
    {
        // The flag must be looked at before it is cleared below. Some tests leave gTable.storage
        // pointing at an array on their own stack, which must not reach free().
        if (!(gTable.flags & kCsvCallerStorage)) free(gTable.storage);
        gTable.storage = nullptr;
        gTable.flags = 0;
        // A count left over would be taken as the size of the storage that the next test hands in.
        gTable.numRecords = 0;
        NetTest::TearDown();
    }
    // Valid until the next read only, because that read frees storage the reader allocated.
    const Row* rows() const { return static_cast<const Row*>(gTable.storage); }
    // Replaces t.csv and loads it without a storage reference, so the reader allocates the records
    // itself. Directory and name are passed separately, hence the slash added to the directory.
    int read(const std::string& text)
    {
        writeFile(path("t.csv"), text);
        return csvReadFile((dir() + "/").c_str(), "t.csv", &gTable, nullptr);
    }
};

// Eight rows, A to H, shared by the lenient and the strict case. Lenient reading drops only F,
// whose 1e999 is out of range, and keeps 7. Strict reading keeps only G, whose numbers are whole
// despite the spaces, hexadecimal digits and plus sign, and H, whose cells are empty.
constexpr const char* kNotNumbers =
    "FEC_NAME,PORT_OFFSET,SMALL,VALUE\nA,abc,1,1\nB,12abc,1,1\nC,1,1,2.5x\nD,1,1 x,1\nE,1,-,1\nF,1,1,1e999\n"
    "G, 0x10 ,+3,-1e3\nH,,,\n";

TEST_F(Csv, FilesOfManyShapesRead)
{
    // If the rest of the cut line were taken for a line of its own, it would add a record before
    // B, and the count would be 2 instead of 1.
    const std::string longFile = "FEC_NAME,PORT_OFFSET\nL," + std::string(500, '9') + "\nB,2\n";
    // A null firstName skips the checks of the first record, for files that give none. The flags
    // come last with a default of 0, so that only the strict case has to name them.
    struct Case {
        const char* what;
        const char* text;
        int code;
        int records;
        const char* firstName;
        int firstPort;
        int32_t flags = 0;
    } cases[] = {
        {"comments and blanks only", "# c\n\n% x\n; y\n   \n", 0, 0, nullptr, 0},
        {"header only", "FEC_NAME,PORT_OFFSET\n", 0, 0, nullptr, 0},
        {"comments among rows", "#h\n, stray line before the header\nfec name ,port_offset\n#x\nA,1\n\n;y\nB,2\n", 0, 2,
         "A", 1},
        {"columns reordered, extra, missing", "EXTRA,PORTOFFSET,FECNAME\nq,3,  Z  \n", 0, 1, "Z", 3},
        {"quoted cell with commas", "FEC_NAME,NOTE,PORT_OFFSET\n\"a,b\" , \"x, y \",0x1F\n", 0, 1, "a,b", 31},
        {"quoted header matches nothing", "\"FEC_NAME\",PORT_OFFSET\nA,5\n", 0, 1, "", 5},
        {"no known column", "X,Y\n1,2\n", 78, 0, nullptr, 0},
        {"unclosed quote spoils its cell and the later ones", "PORT_OFFSET,FEC_NAME,SMALL\n4,\"abc,9\n", 0, 1, "",
         4},
        {"fewer cells than the header", "FEC_NAME,PORT_OFFSET,SMALL\nA\n", 0, 1, "A", 0},
        // Its cut cell of nines is out of range: only the next row is read.
        {"a long line counts once", longFile.c_str(), 0, 1, "B", 2},
        // Decimal numbers in the signed range; hexadecimal ones up to the
        // width's bit pattern.
        {"numbers beyond their fields refuse their rows",
         "FEC_NAME,PORT_OFFSET,SMALL\nA,99999999999,1\nB,2,40000\nC,-2147483648,-32768\nD,0xFFFFFFFF,0xFFFF\nE,2147483648,0\n",
         0, 2, "C", INT32_MIN},
        // A cell that is not wholly a number stores its leading part ("abc"
        // is 0) and keeps its row; only a number beyond its field refuses.
        {"cells that are not wholly numbers store their leading parts", kNotNumbers, 0, 7, "A", 0},
        // In a table of strict numbers they refuse their rows; an empty
        // cell is still its default.
        {"strict: cells that are not wholly numbers refuse their rows", kNotNumbers, 0, 2, "G", 16,
         kCsvStrictNumbers},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the strict bit changes from case to case. The other bits describe the storage left
        // by the previous read, and the reader needs them to decide whether to free it.
        gTable.flags = (gTable.flags & ~kCsvStrictNumbers) | c.flags;
        ASSERT_EQ(read(c.text), c.code);
        if (c.code != 0) {
            // The case before may have left records, so a failed read must also let go of the old
            // storage and its count, not merely add nothing.
            EXPECT_EQ(gTable.storage, nullptr);
            EXPECT_EQ(gTable.numRecords, 0);
            continue;
        }
        EXPECT_EQ(gTable.recordsRead, c.records);
        // Only a lower bound, since refused rows may still be counted here. In the case of numbers
        // beyond their fields, five rows are in the file and two are read.
        EXPECT_GE(gTable.numRecords, c.records);
        if (c.firstName != nullptr) {
            EXPECT_EQ(std::string(rows()[0].name, strnlen(rows()[0].name, 16)), c.firstName);
            if (c.firstPort >= 0) {
                EXPECT_EQ(rows()[0].port, c.firstPort);
            }
        }
    }
}

TEST_F(Csv, LeadingPartsOfNumbersAreStored)
{
    ASSERT_EQ(read(kNotNumbers), 0);
    ASSERT_EQ(gTable.recordsRead, 7);   // F's 1e999 is beyond a float
    // F has no entry because its row is refused, so G follows E directly at index 5. "12abc"
    // stores 12, "-" has no digits and stores 0, and -1e3 stores -1000. H has only empty cells and
    // shows the defaults: 7 for the port, 0 for the empty default of SMALL, and 1.5.
    const struct {
        const char* name;
        int port;
        int small;
        float value;
    } expected[] = {{"A", 0, 1, 1}, {"B", 12, 1, 1}, {"C", 1, 1, 2.5f}, {"D", 1, 1, 1},
                    {"E", 1, 0, 1}, {"G", 16, 3, -1000}, {"H", 7, 0, 1.5f}};
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_STREQ(rows()[i].name, expected[i].name);
        EXPECT_EQ(rows()[i].port, expected[i].port);
        EXPECT_EQ(rows()[i].small, expected[i].small);
        EXPECT_FLOAT_EQ(rows()[i].value, expected[i].value);
    }
}

TEST_F(Csv, DefaultsConversionsAndCallbacks)
{
    // PORT_OFFSET is left out of the header on purpose, while A has the VALUE and NOTE columns but
    // leaves their cells empty: the two ways to reach a default.
    ASSERT_EQ(read("FEC_NAME,SMALL,FLAG,VALUE,NOTE\nA,-2,yes,,\nB,0x10,1,2.25,longer_than_8\n"), 0);
    ASSERT_EQ(gTable.recordsRead, 2);
    EXPECT_EQ(rows()[0].port, 7);          // missing column: its default
    EXPECT_EQ(rows()[0].small, -2);
    EXPECT_EQ(rows()[0].flag, 1);
    EXPECT_FLOAT_EQ(rows()[0].value, 1.5f);   // empty cell: the default
    EXPECT_EQ(std::string(rows()[0].note, 4), std::string("none"));
    EXPECT_EQ(rows()[1].small, 16);
    EXPECT_EQ(rows()[1].flag, 0);          // "1" is not a true text
    EXPECT_FLOAT_EQ(rows()[1].value, 2.25f);
    EXPECT_EQ(std::string(rows()[1].note, 8), "longer_t");   // fills the field, no terminator
    // Two records, two calls: the callback also runs for A, whose NOTE came from the default.
    EXPECT_EQ(gCallbackCalls, 2);
}

TEST_F(Csv, WriteThenReadGivesTheSameRecords)
{
    ASSERT_EQ(read("FEC_NAME,PORT_OFFSET,SMALL,VALUE,FLAG,NOTE\nA,1,-3,0.5,TRUE,x\nB,2,4,8,FALSE,\"p,q\"\n"), 0);
    ASSERT_EQ(csvWriteFile((dir() + "/").c_str(), "out.csv", &gTable), 0);
    // The text comes back byte for byte, so the input above is already in the writer's own form:
    // TRUE and FALSE for flags, the shortest decimals, and quotes only around the cell with a
    // comma.
    EXPECT_EQ(readFile(path("out.csv")),
              "FEC_NAME,PORT_OFFSET,SMALL,VALUE,FLAG,NOTE\nA,1,-3,0.5,TRUE,x\nB,2,4,8,FALSE,\"p,q\"\n");
    Row before[2];
    // Copied because the next read frees the storage it replaces.
    std::memcpy(before, gTable.storage, sizeof before);
    ASSERT_EQ(csvReadFile((dir() + "/").c_str(), "out.csv", &gTable, nullptr), 0);
    // Compares whole records, including the bytes behind each text's terminator and any padding,
    // so two reads of the same text must leave those bytes alike too.
    EXPECT_EQ(std::memcmp(before, gTable.storage, sizeof before), 0);

    // A cell that would break the file is refused and the file stays.
    Row* r = static_cast<Row*>(gTable.storage);
    // A quote mark inside a cell cannot be written, unlike the comma in "p,q", which quoting takes
    // care of.
    std::strcpy(r[1].name, "bad\"name");
    EXPECT_EQ(csvWriteFile((dir() + "/").c_str(), "out.csv", &gTable), 103);
    std::strcpy(r[1].name, "bad\nname");
    EXPECT_EQ(csvWriteFile((dir() + "/").c_str(), "out.csv", &gTable), 103);
    EXPECT_EQ(readFile(path("out.csv")),
              "FEC_NAME,PORT_OFFSET,SMALL,VALUE,FLAG,NOTE\nA,1,-3,0.5,TRUE,x\nB,2,4,8,FALSE,\"p,q\"\n");
    // The refused writes must not leave their temporary file beside the real one.
    EXPECT_FALSE(kosp::test::fileExists(path("out.csv.tmp")));
    // Makes the records writable again, so that the 21 below comes from the directory and not from
    // the cell.
    std::strcpy(r[1].name, "B");
    EXPECT_EQ(csvWriteFile("/nonexistent-dir/", "x.csv", &gTable), 21);
}

TEST_F(Csv, GrownFileIsReadOnlyUpToTheStorage)
{
    // The caller's storage holds two records; the file now has four.
    Row storage[2] = {};
    void* ref = storage;
    // Tells the reader how many records the caller's array can hold. Rows C and D have no place in
    // it and are dropped without an error.
    gTable.numRecords = 2;
    writeFile(path("t.csv"), "FEC_NAME\nA\nB\nC\nD\n");
    ASSERT_EQ(csvReadFile((dir() + "/").c_str(), "t.csv", &gTable, &ref), 0);
    EXPECT_TRUE(gTable.flags & kCsvCallerStorage);
    EXPECT_EQ(gTable.recordsRead, 2);
    EXPECT_EQ(gTable.numRecords, 2);
    EXPECT_STREQ(storage[1].name, "B");
    // The table uses the caller's array itself, not a copy of it.
    EXPECT_EQ(gTable.storage, static_cast<void*>(storage));

    // Later reads without the caller's storage allocate the reader's own,
    // which each next read frees (no leak under the sanitizer).
    for (int i = 0; i < 2; ++i) {
        // The first round starts with the caller's array still in the table and must leave it
        // unfreed; the second starts with the reader's own storage and must free it. With its own
        // storage the reader is no longer bound to two records and takes all four.
        ASSERT_EQ(csvReadFile((dir() + "/").c_str(), "t.csv", &gTable, nullptr), 0);
        EXPECT_FALSE(gTable.flags & kCsvCallerStorage) << i;
        EXPECT_NE(gTable.storage, static_cast<void*>(storage)) << i;
        EXPECT_EQ(gTable.recordsRead, 4) << i;
    }
    EXPECT_STREQ(storage[1].name, "B");
}

// A table read again with the reference that received its storage: the
// reader's own storage is freed once, and the records are read afresh.
TEST_F(Csv, ReadingAgainWithTheStorageReferenceFreesTheOldStorageOnce)
{
    SetRunAsServer();
    writeFile(path("t.csv"), "FEC_NAME\nA\nB\n");
    // A null reference asks the reader to allocate; it hands the new storage back through ref and
    // still owns it.
    void* ref = nullptr;
    ASSERT_EQ(csvReadFile((dir() + "/").c_str(), "t.csv", &gTable, &ref), 0);
    ASSERT_EQ(ref, gTable.storage);
    EXPECT_FALSE(gTable.flags & kCsvCallerStorage);
    writeFile(path("t.csv"), "FEC_NAME\nC\nD\nE\n");
    // ref now holds the reader's own storage. It must be recognised as such: treated as a caller's
    // array it would be limited to two records, and freed both as old storage and as the reference
    // it would be freed twice.
    ASSERT_EQ(csvReadFile((dir() + "/").c_str(), "t.csv", &gTable, &ref), 0);
    EXPECT_EQ(ref, gTable.storage);
    EXPECT_FALSE(gTable.flags & kCsvCallerStorage);
    ASSERT_EQ(gTable.recordsRead, 3);
    EXPECT_STREQ(rows()[2].name, "E");
    // The storage handed back held two records; the file now has three.
    const std::string log = readFile(path("fec.log"));
    EXPECT_NE(log.find("re-load database file t.csv requires more storage space"), std::string::npos) << log;
    EXPECT_EQ(log.find("memory overwrite"), std::string::npos) << log;

    // Storage a caller gives on a later read is the caller's: never freed.
    Row mine[3] = {};
    ref = mine;
    // This time ref differs from the storage in the table, which is how the reader can tell that
    // it belongs to the caller. The array has room for the file's three rows.
    ASSERT_EQ(csvReadFile((dir() + "/").c_str(), "t.csv", &gTable, &ref), 0);
    EXPECT_TRUE(gTable.flags & kCsvCallerStorage);
    EXPECT_EQ(gTable.storage, static_cast<void*>(mine));
    EXPECT_STREQ(mine[2].name, "E");
}

TEST_F(Csv, StorageGivenWithoutASizeTakesOneRecord)
{
    SetRunAsServer();
    // A caller's single row on a first read, the file holding three: the
    // rows after the first must not be written past it.
    struct Guarded {
        Row row;
        Row after[2];
    } storage{};
    void* ref = &storage.row;
    writeFile(path("t.csv"), "FEC_NAME\nA\nB\nC\n");
    ASSERT_EQ(csvReadFile((dir() + "/").c_str(), "t.csv", &gTable, &ref), 0);
    EXPECT_EQ(gTable.recordsRead, 1);
    EXPECT_STREQ(storage.row.name, "A");
    EXPECT_STREQ(storage.after[0].name, "");
    EXPECT_STREQ(storage.after[1].name, "");
    EXPECT_NE(readFile(path("fec.log")).find("[WARN] database storage container for t.csv has no record count: 1 of "
                                             "3 records read"),
              std::string::npos)
        << readFile(path("fec.log"));
    // Read again into the same storage: still the one record it was taken
    // for, not the file's three.
    ASSERT_EQ(csvReadFile((dir() + "/").c_str(), "t.csv", &gTable, &ref), 0);
    EXPECT_EQ(gTable.recordsRead, 1);
    EXPECT_EQ(gTable.numRecords, 1);
    EXPECT_STREQ(storage.after[0].name, "");

    // A record count given before the read is the storage's size.
    Row ten[10] = {};
    ref = ten;
    // Dropping the pointer leaks nothing, as it refers to the local struct above. Storage, flags
    // and count together put the table back in the state of a first read.
    gTable.storage = nullptr;   // a table that was never read
    gTable.flags = 0;
    gTable.numRecords = 10;
    ASSERT_EQ(csvReadFile((dir() + "/").c_str(), "t.csv", &gTable, &ref), 0);
    EXPECT_EQ(gTable.recordsRead, 3);
    EXPECT_STREQ(ten[2].name, "C");
}

TEST_F(Csv, FixedVariablesTakeTheFirstRecordOnly)
{
    static char address[40];
    // With no record storage, the column's offset is the address of the variable itself.
    CsvColumn cols[] = {{"ADDRESS", "", -1, 516, 40, reinterpret_cast<uintptr_t>(address), nullptr, 0}};
    // The record size of 0 marks a table of fixed variables. There is no next record to step to,
    // so the second address in the file must not overwrite the first.
    CsvDb one = {cols, 1, 0, csvStdInit, csvStdIterator, csvStdExit, 0, nullptr, 0, 0};
    writeFile(path("a.csv"), "ADDRESS\n239.1.1.9\n239.9.9.9\n");
    ASSERT_EQ(csvReadFile((dir() + "/").c_str(), "a.csv", &one, nullptr), 0);
    EXPECT_STREQ(address, "239.1.1.9");
    EXPECT_EQ(csvReadFile((dir() + "/").c_str(), "missing.csv", &one, nullptr), 42);
    EXPECT_EQ(csvReadFile(nullptr, nullptr, &one, nullptr), 20);
}

TEST_F(Csv, LineFunctions)
{
    writeFile(path("n.csv"), "# c\nH1,H2\n1,2\n\n;x\n3,4\n5,6\n");
    // Counts data rows only: the header, the comments and the blank line are left out, which
    // leaves 3 of 7 lines.
    EXPECT_EQ(GetDataBaseSize(path("n.csv").c_str()), 3);
    // Errors come back negated, so that they cannot be mistaken for a count.
    EXPECT_EQ(GetDataBaseSize(path("none.csv").c_str()), -42);
    EXPECT_EQ(GetDataBaseSize(""), -20);
    writeFile(path("e.csv"), "#only\n");
    EXPECT_EQ(GetDataBaseSize(path("e.csv").c_str()), 0);

    // Names match without regard to case, spaces and underscores, so "Fec Name" finds FEC_NAME. A
    // quoted header never matches, as the -1 for header4 shows.
    char header[] = "Fec Name, \"PORT\" ,Other_Col";
    EXPECT_EQ(findcol(header, "FEC_NAME"), 0);
    char header2[] = "a,FECNAME";
    EXPECT_EQ(GetCsvColumnIndex(header2, "FEC_NAME"), 1);
    char header3[] = "x,OTHER COL";
    EXPECT_EQ(findcol(header3, "OTHER_COL"), 1);
    char header4[] = "x,\"PORT\"";
    EXPECT_EQ(findcol(header4, "PORT"), -1);
    EXPECT_EQ(findcol(nullptr, "PORT"), -1);

    char cell[8];
    // Columns count from 0. Blanks around the cell are dropped, the one inside stays.
    EXPECT_EQ(getColumnStr(1, "a, b c ,d", cell, sizeof cell), 0);
    EXPECT_STREQ(cell, "b c");
    // Eleven characters do not fit in 8 bytes, so 7 and the terminator are kept. The call still
    // returns 0; the cut is reported only through csvColumnCorrection.
    EXPECT_EQ(getColumnStr(0, "abcdefghijk,x", cell, sizeof cell), 0);
    EXPECT_EQ(csvColumnCorrection, 26);
    EXPECT_STREQ(cell, "abcdefg");   // cut, still terminated
    // A column past the end empties the buffer, so the text of the call before cannot be taken for
    // a result.
    EXPECT_EQ(getColumnStr(3, "a,b", cell, sizeof cell), 50);
    EXPECT_STREQ(cell, "");
    EXPECT_EQ(getColumnStr(1, "\"a,b,c", cell, sizeof cell), 59);
    EXPECT_EQ(getColumnStr(0, nullptr, cell, sizeof cell), 20);
    // Quotes keep the comma and the leading blank, but the blank before the closing quote is
    // dropped.
    EXPECT_STREQ(colptr(2, "a,b, \" q, r \""), " q, r");
    EXPECT_STREQ(GetCsvColumnString(5, "a"), "");
}

TEST_F(Csv, CellConversions)
{
    // back is the text that csvGetValue gives for the stored value, so it shows the normal form
    // and not the input: 0x10 becomes 16, 010 is read as octal and becomes 8, and an empty text
    // zeroes all elements. For format 514 a single byte takes a decimal number, 200 giving C8,
    // while four bytes take a string of hexadecimal pairs.
    struct Case {
        int format;
        int size;
        const char* text;
        const char* back;
    } cases[] = {
        {515, 3, "1 0x10   010", "1 16 8"},
        {513, 2, "-1 7", "-1 7"},
        {576, 1, "65535", "65535"},
        {512, 2, "1.25 -2e3", "1.25 -2000"},
        {545, 2, "TRUE no", "TRUE FALSE"},
        {514, 1, "200", "C8"},
        {514, 4, "0A0B0C0D", "0A0B0C0D"},
        {515, 2, "", "0 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        unsigned char field[32] = {};
        char cell[256];
        ASSERT_EQ(csvAssignValue(field, c.format, c.size, c.text), 0);
        ASSERT_EQ(csvGetValue(field, c.format, c.size, cell), 0);
        EXPECT_STREQ(cell, c.back);
    }
    char field[4];
    char cell[256];
    EXPECT_EQ(csvAssignValue(field, 600, 1, "1"), 2);
    EXPECT_EQ(csvGetValue(field, 600, 1, cell), 2);
    // A null target is accepted and nothing is stored; a null text is an error.
    EXPECT_EQ(csvAssignValue(nullptr, 515, 1, "1"), 0);
    EXPECT_EQ(csvAssignValue(field, 515, 1, nullptr), 20);

    // Booleans as bytes, but never in the internal table.
    gMarshallBooleanAsByte.store(1);
    int32_t flags = 0;
    csvAssignValue(&flags, 545, 2, "yes yes");
    // Each boolean takes one byte here, so two of them fill only the lower half of the integer.
    EXPECT_EQ(flags, 0x0101);
    flags = 0;
    _csvAssignValue(&flags, 545, 1, "yes", 1);
    EXPECT_EQ(flags, 1);
}

} // namespace
