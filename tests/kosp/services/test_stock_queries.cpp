/*
 * Checks the answers to queries about properties, tagged structures and bitfields by calling the
 * answer functions directly on hand-built call frames. A test fills a Call with an output format,
 * size, tag and optional selection, expects status 0 or a particular refusal code, and then reads
 * the output bytes back at fixed offsets. Property answers come either from the global stock table
 * or from rows that a test builds itself. Structure answers depend on registries, which the
 * fixture fills before each test and resets afterwards. Sizes count elements for names and
 * numbers, but bytes for packed strings and records.
 */
#include "kosp/services/stock/stock_queries.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kosp/net/stock_table.h"
#include "kosp/runtime/bitfields.h"
#include "kosp/runtime/fixed_text.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/runtime_reset.h"
#include "kosp/runtime/struct_registry.h"
#include "kosp/runtime/system_structs.h"
#include "output_buffer.h"

using namespace kosp::stock;

namespace {

// A call frame over an output buffer of its own.
struct Call : kosp::test::OutputBuffer {
    // Owns the bytes that c.input points to, so it must live as long as the frame is in use.
    std::string in;
    StockCall c;

    // One byte more than requested is allocated and everything is filled with 0x55, so a write
    // past the end changes the last byte. The frame keeps raw pointers into this object's own
    // buffers, so a copied Call would still refer to the original's storage.
    Call(int format, int size, int bytes, const char* tag = "")
        : OutputBuffer{std::vector<char>(static_cast<size_t>(bytes) + 1, '\x55')}
    {
        c.formatOut = format;
        c.sizeOut = size;
        // Starts at the full offered size; a shorter answer shows up only because the called
        // function lowers it, for example from 149 to 100.
        c.returnedSize = size;
        kosp::detail::copy_fixed(c.tagOut, 16, tag);
        c.output = out.data();
    }
    Call& input(int format, int size, std::string text)
    {
        in = std::move(text);
        // Zero padding to at least 64 bytes lets a short text be read as one fixed-width name of
        // up to 64 characters without leaving the buffer. It must come before data() is taken,
        // since resizing may move the storage.
        in.resize(std::max<size_t>(in.size(), 64), '\0');
        c.formatIn = format;
        c.sizeIn = size;
        c.input = in.data();
        return *this;
    }
    // The byte behind the output buffer is never written.
    bool guardIntact() const { return out.back() == '\x55'; }
};

// Compares each row with the last name kept only, so it yields distinct names as long as rows of
// the same name stand together in the table.
std::vector<std::string> distinctTableNames()
{
    std::vector<std::string> list;
    for (const StockPropertyRow& row : gStockProperty)
        if (list.empty() || list.back() != row.name) list.push_back(row.name);
    return list;
}

PrpQueryRecord record(const char* name, int sizeOut, int formatOut, const char* description = "")
{
    PrpQueryRecord r{};
    kosp::detail::copy_fixed(r.property, sizeof r.property, name);
    kosp::detail::copy_fixed(r.description, sizeof r.description, description);
    r.sizeOut = sizeOut;
    // Format codes are stored in one byte as their distance from 512; the offset assertions below
    // subtract 512 for the same reason.
    r.formatOut = static_cast<uint8_t>(formatOut - 512);
    r.access = 1;
    return r;
}

} // namespace

TEST(StockQueries, NumberOfStockProperties)
{
    struct Case {
        int format;
        double value;
    };
    for (const Case c : {Case{kosp::FMT_INT16, 149}, Case{kosp::FMT_UINT32, 149}, Case{kosp::FMT_FLOAT, 149},
                         Case{kosp::FMT_DOUBLE, 149}}) {
        // Eight bytes hold the widest of the four formats, the double.
        Call call(c.format, 1, 8);
        ASSERT_EQ(nstockPropsAnswer(call.c), 0);
        switch (c.format) {
        case kosp::FMT_INT16: EXPECT_EQ(call.at<int16_t>(0), 149); break;
        case kosp::FMT_UINT32: EXPECT_EQ(call.at<uint32_t>(0), 149u); break;
        case kosp::FMT_FLOAT: EXPECT_EQ(call.at<float>(0), 149.0f); break;
        default: EXPECT_EQ(call.at<double>(0), 149.0); break;
        }
    }
    // The count is a single value: asking for two elements gives 73, while a character format
    // gives 2.
    Call two(kosp::FMT_INT16, 2, 4);
    EXPECT_EQ(nstockPropsAnswer(two.c), 73);
    Call text(kosp::FMT_CHAR, 1, 1);
    EXPECT_EQ(nstockPropsAnswer(text.c), 2);
}

TEST(StockQueries, StockPropertyNames)
{
    // 149 is the number the count query reports, which leaves more room than needed: repeated
    // names collapse and 100 remain.
    Call all(kosp::FMT_NAME64, 149, 149 * 64);
    ASSERT_EQ(stockPropsAnswer(all.c), 0);
    EXPECT_EQ(all.c.returnedSize, 100);
    EXPECT_EQ(all.names(64, 100), distinctTableNames());
    EXPECT_TRUE(all.guardIntact());

    // Room for 10 names yields only 3 with status 0, although the table has 100 distinct ones, so
    // the limit takes effect before repeated names are collapsed.
    Call ten(kosp::FMT_NAME64, 10, 10 * 64);
    ASSERT_EQ(stockPropsAnswer(ten.c), 0);
    EXPECT_EQ(ten.c.returnedSize, 3);
    EXPECT_EQ(ten.names(64, 3), (std::vector<std::string>{"PROPS", "NPROPS", "PROPERTIES"}));
    EXPECT_TRUE(ten.guardIntact());

    Call srv(kosp::FMT_NAME32, 149, 149 * 32);
    // The lower-case pattern has to find the upper-case SRV names, so name lists match without
    // regard to case, unlike the USTRING selection further down.
    srv.input(kosp::FMT_CHAR, 4, "srv*");
    ASSERT_EQ(stockPropsAnswer(srv.c), 0);
    std::vector<std::string> expected;
    for (const std::string& n : distinctTableNames())
        if (n.rfind("SRV", 0) == 0) expected.push_back(n);
    EXPECT_EQ(srv.c.returnedSize, static_cast<int>(expected.size()));
    EXPECT_EQ(srv.names(32, srv.c.returnedSize), expected);

    Call fec(kosp::FMT_NAME16, 149, 149 * 16);
    // This word, in mixed case, acts as a filter rather than as a property name.
    fec.input(kosp::FMT_NAME16, 1, "FeConly");
    ASSERT_EQ(stockPropsAnswer(fec.c), 0);
    const std::vector<std::string> fecNames = fec.names(16, fec.c.returnedSize);
    // The comparison adds 1 for SRVLASTACCESS, so that name may appear even if IsFecProperty
    // returns 0 for it; any other name must be accepted by that function.
    for (const std::string& n : fecNames) EXPECT_NE(IsFecProperty(n.c_str()) + (n == "SRVLASTACCESS"), 0) << n;
    EXPECT_NE(std::find(fecNames.begin(), fecNames.end(), "STOCKPROPS"), fecNames.end());
    EXPECT_NE(std::find(fecNames.begin(), fecNames.end(), "SRVVERSION"), fecNames.end());
    EXPECT_EQ(std::find(fecNames.begin(), fecNames.end(), "PROPS"), fecNames.end());

    Call one(kosp::FMT_USTRING, 149, 149 * 96);
    one.input(kosp::FMT_CHAR, 7, "DEVICES");
    ASSERT_EQ(stockPropsAnswer(one.c), 0);
    EXPECT_EQ(one.c.returnedSize, 1);
    // A USTRING element takes 96 bytes: size at 0, format at 12, name in 32 bytes from 16 and
    // description in 48 bytes from 48. The format here is the full code, without 512 taken off.
    EXPECT_EQ(one.at<int32_t>(0), 512);
    EXPECT_EQ(one.at<int32_t>(12), kosp::FMT_NAME64);
    EXPECT_EQ(one.text(16, 32), "DEVICES");
    EXPECT_EQ(one.text(48, 48), "Device Names");
    // USTRING selections compare with case.
    Call lowerCase(kosp::FMT_USTRING, 149, 149 * 96);
    lowerCase.input(kosp::FMT_CHAR, 7, "devices");
    ASSERT_EQ(stockPropsAnswer(lowerCase.c), 0);
    // No match is still a success with zero elements, not a refusal.
    EXPECT_EQ(lowerCase.c.returnedSize, 0);
}

TEST(StockQueries, StockPropertyRefusals)
{
    Call none(kosp::FMT_NAME32, 0, 0);
    EXPECT_EQ(stockPropsAnswer(none.c), 73);
    // The numeric tag does not help here: stockPropsAnswer refuses packed strings, whereas
    // writePropertyNames accepts them.
    Call text(kosp::FMT_STRING, 100, 100, "5");
    EXPECT_EQ(stockPropsAnswer(text.c), 2);
    Call three(kosp::FMT_NAME32, 10, 320);
    // A selection must be a single name; three of them give 23, and a numeric input format below
    // gives 2.
    three.input(kosp::FMT_NAME32, 3, "PROPS");
    EXPECT_EQ(stockPropsAnswer(three.c), 23);
    Call number(kosp::FMT_NAME32, 10, 320);
    number.input(kosp::FMT_INT32, 1, "");
    EXPECT_EQ(stockPropsAnswer(number.c), 2);
    // 100 bytes is no whole number of 432-byte PRPQSr4 records.
    Call odd(kosp::FMT_STRUCT, 100, 100, "PRPQSr4");
    EXPECT_EQ(stockPropsAnswer(odd.c), 2);
}

TEST(StockQueries, StockPropertyRecordsAtTheirOffsets)
{
    // Sizes are in bytes for records: 12 records of 432 bytes.
    Call r4(kosp::FMT_STRUCT, 12 * 432, 12 * 432, "PRPQSr4");
    ASSERT_EQ(stockPropsAnswer(r4.c), 0);
    EXPECT_EQ(r4.c.returnedSize, 12 * 432);
    EXPECT_TRUE(r4.guardIntact());
    EXPECT_EQ(r4.text(0, 64), "PROPS");
    EXPECT_EQ(r4.text(64, 64), "Exported Properties");
    EXPECT_EQ(r4.at<int32_t>(376), 512);
    EXPECT_EQ(r4.at<uint8_t>(392), kosp::FMT_NAME64 - 512);
    EXPECT_EQ(r4.at<uint8_t>(393), kosp::FMT_NULL - 512);
    EXPECT_EQ(r4.at<uint8_t>(394), 1);
    EXPECT_EQ(r4.at<int16_t>(424), 2);
    // This counter is 0 in a listing without a selection; with DEVICES selected below it holds 2,
    // the number of matching rows.
    EXPECT_EQ(r4.at<int32_t>(384), 0);
    // Adding 432 moves to the second record, the PROPS row whose output is a PQS structure.
    EXPECT_EQ(r4.text(432 + 320, 16), "PQS");
    EXPECT_EQ(r4.at<int32_t>(432 + 380), 1);
    EXPECT_EQ(r4.at<uint8_t>(432 + 393), kosp::FMT_NAME32 - 512);

    Call named(kosp::FMT_STRUCT, 3 * 432, 3 * 432, "PRPQSr4");
    named.input(kosp::FMT_CHAR, 7, "DEVICES");
    ASSERT_EQ(stockPropsAnswer(named.c), 0);
    // Room for three records, but only the two DEVICES rows match, so the returned size shrinks to
    // 864 bytes.
    EXPECT_EQ(named.c.returnedSize, 2 * 432);
    EXPECT_EQ(named.at<int32_t>(384), 2);
    EXPECT_EQ(named.text(432 + 320, 16), "DEVQSr5");
    EXPECT_EQ(named.text(432 + 64, 64), "Device Name Information");

    // With no tag given, 204 bytes are answered as three 68-byte records, the same layout as the
    // PQS tag produces.
    Call pqs(kosp::FMT_STRUCT, 3 * 68, 3 * 68);
    ASSERT_EQ(stockPropsAnswer(pqs.c), 0);
    EXPECT_EQ(pqs.c.returnedSize, 3 * 68);
    EXPECT_EQ(pqs.text(68, 32), "PROPS");
    EXPECT_EQ(pqs.text(68 + 32, 32), "Exported Properties");
    EXPECT_EQ(pqs.at<int16_t>(68 + 64), 100);
    EXPECT_EQ(pqs.at<uint8_t>(68 + 66), kosp::FMT_STRUCT - 512);
    EXPECT_EQ(pqs.at<uint8_t>(68 + 67), 1);

    // The tag XPQS stands for two layouts, and the size tells them apart: 376 bytes is 2 * 188 but
    // no multiple of 224, while the 224 bytes used below are no multiple of 188.
    Call pqsx(kosp::FMT_STRUCT, 2 * 188, 2 * 188, "XPQS");
    ASSERT_EQ(stockPropsAnswer(pqsx.c), 0);
    EXPECT_EQ(pqsx.text(188, 32), "PROPS");
    EXPECT_EQ(pqsx.text(188 + 128, 8), "PQS");
    EXPECT_EQ(pqsx.at<int32_t>(188 + 168), 100);
    EXPECT_EQ(pqsx.at<uint8_t>(188 + 184), kosp::FMT_STRUCT - 512);
    EXPECT_EQ(pqsx.at<uint8_t>(188 + 185), kosp::FMT_NAME32 - 512);
    EXPECT_EQ(pqsx.at<uint8_t>(188 + 186), 1);

    Call xpqs(kosp::FMT_STRUCT, 224, 224, "XPQS");
    xpqs.input(kosp::FMT_CHAR, 4, "STR*");
    ASSERT_EQ(stockPropsAnswer(xpqs.c), 0);
    EXPECT_EQ(xpqs.c.returnedSize, 224);
    EXPECT_EQ(xpqs.text(0, 32), "STRUCTFORMAT");
    // The counter gives all matches even though the buffer has room for just one record.
    EXPECT_EQ(xpqs.at<int32_t>(176), 2); // STRUCTFORMAT and STRUCTURES
    EXPECT_EQ(xpqs.at<uint8_t>(184), kosp::FMT_NAME64DBLDBL - 512);
    EXPECT_EQ(xpqs.at<int16_t>(216), 2);
}

TEST(StockQueries, PropertyNamesFromRecords)
{
    // The repeats are chosen on purpose: "x" differs from "X" only in case, and the fourth row
    // repeats "X" after "Y". The list X, Y, Z therefore shows that case is ignored and that
    // repeats are dropped even when they are not neighbours.
    const PrpQueryRecord rows[] = {record("X", 1, kosp::FMT_FLOAT, "first"), record("x", 2, kosp::FMT_INT32),
                                   record("Y", 3, kosp::FMT_FLOAT), record("X", 4, kosp::FMT_DOUBLE),
                                   record("Z", 5, kosp::FMT_FLOAT)};
    Call list(kosp::FMT_NAME64, 10, 640);
    ASSERT_EQ(writePropertyNames(list.c, rows, 5, false), 0);
    EXPECT_EQ(list.c.returnedSize, 3);
    EXPECT_EQ(list.names(64, 3), (std::vector<std::string>{"X", "Y", "Z"}));

    // Three distinct names do not fit into two places: the call returns 16512, yet the two that
    // fit are delivered and counted.
    Call small(kosp::FMT_NAME16, 2, 32);
    EXPECT_EQ(writePropertyNames(small.c, rows, 5, true), 16512);
    EXPECT_EQ(small.c.returnedSize, 2);
    EXPECT_TRUE(small.guardIntact());

    Call ustring(kosp::FMT_USTRING, 4, 4 * 96);
    ASSERT_EQ(writePropertyNames(ustring.c, rows, 5, false), 0);
    EXPECT_EQ(ustring.at<int32_t>(0), 1);
    // Here the format keeps its stored form with 512 taken off, unlike the USTRING elements from
    // stockPropsAnswer.
    EXPECT_EQ(ustring.at<int32_t>(12), kosp::FMT_FLOAT - 512);
    EXPECT_EQ(ustring.text(16, 32), "X");
    EXPECT_EQ(ustring.text(48, 48), "first");

    // Packed strings take each name plus a terminating zero and keep repeats. "X" and "x" use 4 of
    // the 5 bytes, and the next name would need 6, so the answer stops at 4 with status 0.
    Call packed(kosp::FMT_STRING, 5, 5, "10");
    ASSERT_EQ(writePropertyNames(packed.c, rows, 5, false), 0);
    EXPECT_EQ(packed.c.returnedSize, 4);
    EXPECT_EQ(std::string(packed.out.data(), 4), std::string("X\0x\0", 4));
    // For packed strings the tag is the largest number of names: with "2", only 4 of 100 bytes are
    // used. A tag that is not a number gives 2.
    Call limited(kosp::FMT_STRING, 100, 100, "2");
    ASSERT_EQ(writePropertyNames(limited.c, rows, 5, false), 0);
    EXPECT_EQ(limited.c.returnedSize, 4);
    Call noLimit(kosp::FMT_STRING, 100, 100, "x");
    EXPECT_EQ(writePropertyNames(noLimit.c, rows, 5, false), 2);

    // Unlike an unmatched selection in stockPropsAnswer, an empty row set is an error here, 161.
    Call empty(kosp::FMT_NAME64, 10, 640);
    EXPECT_EQ(writePropertyNames(empty.c, rows, 0, false), 161);
    Call byName8(kosp::FMT_NAME8, 10, 80);
    EXPECT_EQ(writePropertyNames(byName8.c, rows, 5, false), 2);
}

TEST(StockQueries, PropertyRecordForms)
{
    PrpQueryRecord rows[5];
    // record() copies the name into the row, so the temporary string may end with this statement.
    for (int i = 0; i < 5; ++i) rows[i] = record((std::string("P").append(std::to_string(i))).c_str(), 7, kosp::FMT_FLOAT);
    // The redirection field holds the server from byte 32 and the property from byte 128; the rest
    // is zero from record(), so both texts can be placed independently.
    std::strcpy(rows[0].redirection + 32, "OTHERSERVER");
    std::strcpy(rows[0].redirection + 128, "OTHERPROPERTY_WITH_A_LONG_NAME");
    // 204 bytes hold three of the five 68-byte records; the surplus rows are left out without an
    // error.
    Call pqs(kosp::FMT_STRUCT, 204, 204, "PQS");
    ASSERT_EQ(writePropertyRecords(pqs.c, rows, 5), 0);
    EXPECT_EQ(pqs.c.returnedSize, 204);
    EXPECT_EQ(pqs.text(136, 32), "P2");
    EXPECT_TRUE(pqs.guardIntact());

    Call xpqs(kosp::FMT_STRUCT, 10 * 224, 10 * 224, "XPQS");
    ASSERT_EQ(writePropertyRecords(xpqs.c, rows, 5), 0);
    EXPECT_EQ(xpqs.c.returnedSize, 5 * 224);
    EXPECT_EQ(xpqs.text(96, 16), "OTHERSERVER");
    // The 30-character name is cut to 16 and fills its field completely, leaving no terminating
    // zero.
    EXPECT_EQ(xpqs.text(112, 16), "OTHERPROPERTY_WI");
    XPropertyQueryRecord x;
    // Copying the bytes gives a properly aligned record, which the character buffer does not
    // promise.
    std::memcpy(&x, xpqs.out.data(), sizeof x);
    PrpQueryRecord back;
    fromXPQS(x, &back);
    EXPECT_STREQ(back.redirection + 32, "OTHERSERVER");
    // fromXPQS has to add the terminator itself, because the 16-byte source field has none and
    // back starts out uninitialised.
    EXPECT_STREQ(back.redirection + 128, "OTHERPROPERTY_WI");
    EXPECT_STREQ(back.property, "P0");
    EXPECT_EQ(back.sizeOut, 7);

    Call odd(kosp::FMT_STRUCT, 100, 100);
    EXPECT_EQ(writePropertyRecords(odd.c, rows, 5), 2);
}

// Prepares two application structures and one bitfield next to the control structures. The exact
// counts in the tests rely on the reset, since registrations left from an earlier test would add
// to them.
class StructureQueries : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(kosp_runtime_reset(), 0);
        ASSERT_EQ(initControlStructs(), 0);
        ASSERT_EQ(AddFieldToStruct("AppRecord", 0, 1, kosp::FMT_INT32, "count"), 0);
        ASSERT_EQ(AddFieldToStruct("AppRecord", 4, 1, kosp::FMT_FLOAT, "value"), 0);
        // The sealed size of 8 covers the 4-byte integer at 0 and the 4-byte float at 4.
        ASSERT_EQ(SealTaggedStruct("AppRecord", 8, 1), 0);
        // The tag is exactly 16 characters long, so it fills a NAME16 element with no terminator
        // and gives the truncation test a match.
        ASSERT_EQ(AddFieldToStruct("ABCDEFGHIJKLMNOP", 0, 1, kosp::FMT_INT16, "a"), 0);
        ASSERT_EQ(SealTaggedStruct("ABCDEFGHIJKLMNOP", 2, 1), 0);
        ASSERT_EQ(OpenBitField("thisfec", "Status", kosp::FMT_INT32), 0);
        ASSERT_EQ(AddFieldToBitField("thisfec", "Status", 0x3, "mode"), 0);
    }
    void TearDown() override { kosp_runtime_reset(); }
};

TEST_F(StructureQueries, ListsAndCounts)
{
    Call app(kosp::FMT_NAME16, 100, 1600);
    app.c.device = "DEV";
    ASSERT_EQ(structListAnswer(app.c), 0);
    EXPECT_EQ(app.c.returnedSize, 2);
    // Only application structures appear for "DEV", not the control structures, and AppRecord
    // comes second although it was registered first.
    EXPECT_EQ(app.names(16, 2), (std::vector<std::string>{"ABCDEFGHIJKLMNOP", "AppRecord"}));

    Call all(kosp::FMT_NAME16, 500, 8000);
    // Written in lower case here and in upper case below; both must select the control structures
    // too, and the count must agree with the list length.
    all.c.device = "all";
    ASSERT_EQ(structListAnswer(all.c), 0);
    const std::vector<std::string> every = all.names(16, all.c.returnedSize);
    EXPECT_GT(every.size(), 10u);
    EXPECT_NE(std::find(every.begin(), every.end(), "PRPQSr4"), every.end());

    for (const char* device : {"DEV", "ALL"}) {
        Call n(kosp::FMT_INT32, 1, 4);
        n.c.device = device;
        ASSERT_EQ(nstructListAnswer(n.c), 0);
        EXPECT_EQ(n.at<int32_t>(0), std::string(device) == "ALL" ? static_cast<int>(every.size()) : 2);
    }
    Call text(kosp::FMT_CHAR, 100, 100);
    EXPECT_EQ(structListAnswer(text.c), 2);
    Call two(kosp::FMT_INT32, 2, 8);
    EXPECT_EQ(nstructListAnswer(two.c), 73);
}

TEST_F(StructureQueries, FormatsOfStructuresAndBitfields)
{
    Call fields(kosp::FMT_NAME64DBLDBL, 512, 512 * 80);
    fields.input(kosp::FMT_CHAR, 9, "AppRecord");
    ASSERT_EQ(taggedStructAnswer(fields.c), 0);
    EXPECT_LT(fields.c.returnedSize, 512);
    EXPECT_GE(fields.c.returnedSize, 2);

    Call longTag(kosp::FMT_NAME64DBLDBL, 512, 512 * 80);
    // Only the first 16 of the 20 characters can match a registered tag, so success here means
    // that a longer tag is cut rather than refused.
    longTag.input(kosp::FMT_CHAR, 20, "ABCDEFGHIJKLMNOPQRST");
    EXPECT_EQ(taggedStructAnswer(longTag.c), 0);

    Call unknown(kosp::FMT_NAME64DBLDBL, 512, 512 * 80);
    unknown.input(kosp::FMT_NAME16, 1, "NoSuchTag");
    EXPECT_EQ(taggedStructAnswer(unknown.c), 62);

    Call bits(kosp::FMT_NAME16I, 512, 512 * 20);
    bits.input(kosp::FMT_NAME16, 1, "Status");
    ASSERT_EQ(bitfieldStructAnswer(bits.c), 0);
    // Status has one field, mode, yet two elements come back, so callers must not take the
    // returned size as the number of fields.
    EXPECT_EQ(bits.c.returnedSize, 2);
    EXPECT_EQ(bits.text(0, 16), "mode");

    struct Refusal {
        int outFormat, inFormat, inSize, sizeOut, code;
    };
    // Each row departs from a valid request in one respect: output format, number of inputs,
    // output size, input format or name. Wrong formats give 2, wrong sizes 73 and an unknown name
    // 62.
    for (const Refusal r : {Refusal{kosp::FMT_NAME16, kosp::FMT_NAME16, 1, 10, 2},
                            Refusal{kosp::FMT_NAME16I, kosp::FMT_NAME16, 2, 10, 73},
                            Refusal{kosp::FMT_NAME16I, kosp::FMT_NAME16, 0, 10, 73},
                            Refusal{kosp::FMT_NAME16I, kosp::FMT_NAME16, 1, 0, 73},
                            Refusal{kosp::FMT_NAME16I, kosp::FMT_INT32, 1, 10, 2},
                            Refusal{kosp::FMT_NAME16I, kosp::FMT_NAME48, 1, 10, 2},
                            Refusal{kosp::FMT_NAME16I, kosp::FMT_NAME16, 1, 10, 62}}) {
        Call call(r.outFormat, r.sizeOut, 200);
        // The row expecting 62 is the only one to ask for an unregistered name; the others use
        // "Status", so their refusal cannot come from a failed lookup.
        call.input(r.inFormat, r.inSize, r.code == 62 ? "Other" : "Status");
        EXPECT_EQ(bitfieldStructAnswer(call.c), r.code) << r.outFormat << " " << r.inFormat << " " << r.inSize;
    }
    Call noInput(kosp::FMT_NAME16I, 10, 200);
    // The size announces one input element although input() was not called to supply any, which
    // gives 20 instead of a size or format code.
    noInput.c.sizeIn = 1;
    EXPECT_EQ(bitfieldStructAnswer(noInput.c), 20);
}
