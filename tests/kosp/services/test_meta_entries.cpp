/*
 * Checks how a request's text selects kinds of metaproperty, and how property rows are then
 * written out as entries such as V.EGU in name, record and string forms. No server runs: the tests
 * build rows and an answer buffer in memory, call the query functions directly and read the same
 * buffer back. The writer replaces the returned size, which starts as the room available, so an
 * answer is read only after a write and serves for one. The last test covers narrowing rows to one
 * name and showing them under an alias.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kosp/runtime/fixed_text.h"
#include "kosp/runtime/formats.h"
#include "kosp/services/stock/stock_queries.h"

using namespace kosp::stock;

namespace {

// A row with its own description, units and maximum, so that a test can tell whether an entry took
// them over. Formats are stored less 512, and the expectations below subtract the same.
PrpQueryRecord property(const std::string& name)
{
    PrpQueryRecord r{};
    kosp::detail::copy_fixed(r.property, sizeof r.property, name.c_str());
    std::strcpy(r.description, "volts at the output");
    std::strcpy(r.units, "V");
    r.max = 10;
    r.historyShort = 5;
    r.arrayType = 16;
    r.sizeOut = 8;
    r.formatOut = kosp::FMT_FLOAT - 512;
    r.formatIn = kosp::FMT_NULL - 512;
    return r;
}

// The call's output points into this object's own buffer, so a copy would still write into the
// original.
struct Answer {
    std::vector<char> out;
    StockCall c;
    // Size is in the format's own unit and bytes is the real room: 100 names of 64 need 6400,
    // while for records both are bytes.
    Answer(int format, int size, int bytes, const char* tag = "") : out(static_cast<size_t>(bytes))
    {
        c.formatOut = format;
        c.sizeOut = size;
        c.returnedSize = size;
        kosp::detail::copy_fixed(c.tagOut, 16, tag);
        c.output = out.data();
    }
    std::string name(int i, int width) const
    {
        const char* p = out.data() + static_cast<size_t>(i * width);
        return std::string(p, strnlen(p, static_cast<size_t>(width)));
    }
    // Before a write this would list the whole capacity, as returnedSize still holds the size
    // asked for.
    std::vector<std::string> names(int width) const
    {
        std::vector<std::string> list;
        for (int i = 0; i < c.returnedSize; ++i) list.push_back(name(i, width));
        return list;
    }
};

} // namespace

TEST(MetaEntries, InputChoosesKindsOrAProperty)
{
    char name[65];
    EXPECT_EQ(metaEntryChoice(".EGU", name), kMetaEgu);
    EXPECT_STREQ(name, "");
    // Case and blanks are ignored and the unknown .foo is dropped without spoiling the rest.
    EXPECT_EQ(metaEntryChoice(".hist, .MAX,.foo,.DSC", name), kMetaHist | kMetaMax | kMetaDesc);
    EXPECT_EQ(metaEntryChoice(".XMAX,.XEGU,.ONLINE,.HST", name), kMetaXMax | kMetaXEgu | kMetaOnline | kMetaHist);
    // Without a leading dot the text is a property name, and all kinds are chosen for it.
    EXPECT_EQ(metaEntryChoice("VOLTAGE", name), kMetaAll);
    EXPECT_STREQ(name, "VOLTAGE");
    EXPECT_EQ(metaEntryChoice("", name), kMetaAll);
    EXPECT_EQ(metaEntryChoice(nullptr, name), kMetaAll);
}

TEST(MetaEntries, EntriesOfAProperty)
{
    // The two neighbouring V rows give one set of entries, so three rows make 12 names, not 18.
    const PrpQueryRecord rows[] = {property("V"), property("V"), property("I")};
    Answer all(kosp::FMT_NAME64, 100, 6400);
    ASSERT_EQ(writeMetaPropertyEntries(all.c, rows, 3, kMetaAll, false), 0);
    EXPECT_EQ(all.names(64), (std::vector<std::string>{"V.DESC", "V.HIST", "V.ONLINE", "V.EGU", "V.MAX", "V.MIN",
                                                        "I.DESC", "I.HIST", "I.ONLINE", "I.EGU", "I.MAX", "I.MIN"}));

    Answer egu(kosp::FMT_NAME32, 10, 320);
    ASSERT_EQ(writeMetaPropertyEntries(egu.c, rows, 1, kMetaEgu, true), 0);
    EXPECT_EQ(egu.names(32), std::vector<std::string>{"V.EGU"});

    Answer lists(kosp::FMT_NAME16, 10, 160);
    // Nothing to list is still a success with size 0, unlike a call without rows, which gives 161.
    ASSERT_EQ(writeMetaPropertyEntries(lists.c, rows, 1, kMetaOnline | kMetaXMax | kMetaXEgu, true), 0);
    EXPECT_EQ(lists.c.returnedSize, 0);

    // A full answer right after .MAX ends there, its size unchanged.
    Answer full(kosp::FMT_NAME64, 5, 320);
    ASSERT_EQ(writeMetaPropertyEntries(full.c, rows, 1, kMetaAll, false), 0);
    EXPECT_EQ(full.c.returnedSize, 5);
    EXPECT_EQ(full.name(4, 64), "V.MAX");

    // With .DESC the name would be 59 + 5 = 64 characters and leave no room for a null, so the
    // suffix is dropped whole. With .EGU it is 63 and fits.
    const std::string longName(59, 'L');
    const PrpQueryRecord longRow[] = {property(longName)};
    Answer cut(kosp::FMT_NAME64, 3, 192);
    ASSERT_EQ(writeMetaPropertyEntries(cut.c, longRow, 1, kMetaDesc | kMetaEgu, false), 0);
    EXPECT_EQ(cut.names(64), (std::vector<std::string>{longName, longName + ".EGU"}));
}

TEST(MetaEntries, RecordForms)
{
    const PrpQueryRecord rows[] = {property("V")};
    Answer records(kosp::FMT_STRUCT, 12 * 432, 12 * 432, "PRPQSr4");
    ASSERT_EQ(writeMetaPropertyEntries(records.c, rows, 1, kMetaMax | kMetaEgu, false), 0);
    // Counted in bytes: .EGU, .MAX and .MIN make three records, as the maximum's kind brings the
    // minimum along.
    EXPECT_EQ(records.c.returnedSize, 3 * 432);
    PrpQueryRecord r[3];
    std::memcpy(r, records.out.data(), sizeof r);
    EXPECT_STREQ(r[0].property, "V.EGU");
    EXPECT_STREQ(r[0].description, "engineering units of the property");
    EXPECT_EQ(r[0].formatOut, kosp::FMT_USTRING - 512);
    EXPECT_EQ(r[0].formatIn, kosp::FMT_NULL - 512);
    EXPECT_STREQ(r[2].property, "V.MIN");
    EXPECT_EQ(r[2].access, 3);
    EXPECT_EQ(r[2].formatOut, kosp::FMT_FLOAT - 512);
    EXPECT_EQ(r[2].numRows, 1);
    EXPECT_EQ(r[2].rowSize, 1);
    // The row's maximum is 10; the entry does not inherit it.
    EXPECT_EQ(r[2].max, 0.0f);

    Answer ustring(kosp::FMT_USTRING, 4, 4 * 96);
    ASSERT_EQ(writeMetaPropertyEntries(ustring.c, rows, 1, kMetaDesc, false), 0);
    EXPECT_EQ(ustring.c.returnedSize, 1);
    int32_t ival;
    int32_t format;
    // Each element takes 96 bytes: the length at 0, the format at 12, the name at 16 and the
    // description at 48.
    std::memcpy(&ival, ustring.out.data(), 4);
    std::memcpy(&format, ustring.out.data() + 12, 4);
    EXPECT_EQ(ival, 64);
    EXPECT_EQ(format, kosp::FMT_CHAR - 512);
    EXPECT_EQ(std::string(ustring.out.data() + 16), "V.DESC");
    EXPECT_EQ(std::string(ustring.out.data() + 48), "description of the property");

    Answer packed(kosp::FMT_STRING, 12, 12, "10");
    ASSERT_EQ(writeMetaPropertyEntries(packed.c, rows, 1, kMetaAll, false), 0);
    // V.DESC and its null take 7 of the 12 bytes. V.HIST would need 7 more, so it is left out
    // rather than cut.
    EXPECT_EQ(packed.c.returnedSize, 7);
    EXPECT_EQ(std::string(packed.out.data(), 7), std::string("V.DESC\0", 7));

    Answer wrongTag(kosp::FMT_STRUCT, 432, 432, "XPQS");
    EXPECT_EQ(writeMetaPropertyEntries(wrongTag.c, rows, 1, kMetaAll, false), 62);
    Answer noLimit(kosp::FMT_STRING, 12, 12, "");
    EXPECT_EQ(writeMetaPropertyEntries(noLimit.c, rows, 1, kMetaAll, false), 2);
    Answer numbers(kosp::FMT_INT32, 1, 4);
    EXPECT_EQ(writeMetaPropertyEntries(numbers.c, rows, 1, kMetaAll, false), 2);
    Answer none(kosp::FMT_NAME64, 1, 64);
    EXPECT_EQ(writeMetaPropertyEntries(none.c, rows, 0, kMetaAll, false), 161);
}

TEST(MetaEntries, RowsOfOneNameUnderAnAlias)
{
    PrpQueryRecord rows[] = {property("A"), property("volts"), property("B"), property("VOLTS")};
    // Matching ignores case. The two kept rows move to the front, take the alias as their name and
    // carry their count as overloads.
    ASSERT_EQ(keepPropertyRows(rows, 4, "Volts", "OUTPUT"), 2);
    EXPECT_STREQ(rows[0].property, "OUTPUT");
    EXPECT_STREQ(rows[1].property, "OUTPUT");
    EXPECT_EQ(rows[0].overloads, 2);
    EXPECT_EQ(keepPropertyRows(rows, 2, "NONE", ""), 0);
}
