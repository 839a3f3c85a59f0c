// Conversions between EqData and kosp formats, without a server.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kosp/net/query_records.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/fixed_text.h"
#include "kosp/runtime/formats.h"
#include "varim/kospbridge/kosp_bridge.h"
#include "varim/kospbridge/kosp_convert.h"
#include "varim/naming/eq_ens.h"
#include "varim/naming/monitor.h"
#include "varim/transport/server_connection.h"
#include "varim/transport/sync_client.h"
#include "varim/values/eq_data.h"
#include "varim/values/eq_errors.h"

using namespace varim;
using namespace kosp;

namespace {

// A reply buffer with a descriptor over it.
struct Reply {
    // Every byte starts as zero, so fields and text tails that a case does not write read back as
    // 0.
    std::vector<std::uint8_t> bytes;
    // Points into bytes, so bytes must keep its size and a Reply must not be copied: the copy's
    // descriptor would still refer to the first buffer.
    DTYPE d{};

    // The element count and the buffer size are given separately, so a case can claim more
    // elements than the buffer holds and play a short reply.
    Reply(int format, int count, std::size_t size) : bytes(size)
    {
        d.format = static_cast<std::int16_t>(format);
        d.elementCount = count;
        d.data = bytes.data();
        // The fraction is exact in binary: .25 s must come back as 250000 microseconds after
        // 1700000000 whole seconds.
        d.timeStamp = 1700000000.25;
        d.systemDataStamp = -2;
    }
    // Writes v at a byte offset, whatever its alignment. The argument's type decides the width:
    // put(0, 2.5) writes 8 bytes, put(0, 1.5f) only 4. Nothing checks the end, so at + sizeof v
    // must lie within the size given to the constructor.
    template <typename T>
    void put(std::size_t at, T v)
    {
        std::memcpy(bytes.data() + at, &v, sizeof v);
    }
    // Copies the characters without a terminating zero. A shorter text ends at the zeros already
    // in the buffer, while one of full width runs straight into the next field, as names do in a
    // reply.
    void text(std::size_t at, const std::string& s) { std::memcpy(bytes.data() + at, s.data(), s.size()); }
    // Hands over the real buffer size next to the claimed count, which is what lets the conversion
    // notice a count that the buffer can't hold. What out holds beforehand matters: a preset
    // SPECTRUM asks for that type.
    int convert(EqData& out, Monitor* m = nullptr) const
    {
        return kosp2varim(&out, &d, d.format, d.elementCount, m, bytes.size());
    }
};

// Makes a value readable in failure messages; the size passed limits the text to the 256 bytes of
// b.
std::string str(const EqData& v)
{
    char b[256] = {};
    v.get_string(b, sizeof b);
    return b;
}

}  // namespace

// Checks which type and element count are announced for a descriptor, including the cap of each
// array type: 200000 doubles become 131072 and 300000 integers 262144, both 1 MiB of data.
TEST(KospGetType, FormatsCountsAndCaps)
{
    // The last two columns are expected results. Type -1 stands for a format with no counterpart,
    // such as STRUCT, and 0 for no type to tell: NULL, or an MDA whose tag is empty. Single
    // records such as FILTER give size 1 even for a count of 4.
    struct Row {
        int format;
        int count;
        int type;
        int size;
    } rows[] = {
        {FMT_DOUBLE, 1, DATA_DOUBLE, 1},           {FMT_DOUBLE, 200000, DATA_A_DOUBLE, 131072},
        {FMT_INT16, 1, DATA_SHORT, 1},             {FMT_INT16, 5, DATA_A_SHORT, 5},
        {FMT_BYTE, 1, DATA_INT, 1},                {FMT_INT32, 300000, DATA_A_INT, 262144},
        {FMT_CHAR, 1, DATA_TEXT, 1},               {FMT_CHAR, 9000000, DATA_TEXT, 8388608},
        {FMT_FLOAT, 1, DATA_FLOAT, 1},             {FMT_FLOAT, 1024, DATA_A_FLOAT, 1024},
        {FMT_INT64, 1, DATA_LONG, 1},              {FMT_INT64, 2, DATA_A_LONG, 2},
        {FMT_NAME8, 1, DATA_STRING, 1},            {FMT_NAME64, 9000, DATA_A_USTR, 8000},
        {FMT_NAME16FLTINT, 1, DATA_A_USTR, 1},     {FMT_USTRING, 1, DATA_USTR, 1},
        {FMT_USTRING, 3, DATA_A_USTR, 3},          {FMT_FLTINT, 1, DATA_IFFF, 1},
        {FMT_FILTER, 4, DATA_IFFF, 1},             {FMT_INTINT, 1, DATA_IIII, 1},
        {FMT_ADDRESS, 1, DATA_IIII, 1},            {FMT_WINDOW, 1, DATA_TTII, 1},
        {FMT_INTFLTINT, 1, DATA_TDS, 1},           {FMT_INTFLTINT, 3000, DATA_A_TDS, 2000},
        {FMT_SPECTRUM, 4096, DATA_SPECTRUM, 4096}, {FMT_POINT, 1, DATA_XY, 1},
        {FMT_POINT, 9000, DATA_A_XY, 8192},        {FMT_BOOLEAN, 1, DATA_BOOL, 1},
        {FMT_BOOLEAN, 2, DATA_A_BOOL, 2},          {FMT_UNAME, 2000, DATA_A_XYZS, 1000},
        {FMT_XML, 100, DATA_XML, 100},             {FMT_IMAGE, 1000, DATA_IMAGE, 1000},
        {FMT_KEYVALUE, 5000, DATA_KEYVAL, 1000},   {FMT_MDA, 10, 0, 10},
        {FMT_GSPECTRUM, 1, DATA_GSPECTRUM, 1},     {FMT_NULL, 0, 0, 0},
        {FMT_STRUCT, 1, -1, 1},                    {FMT_DBLDBL, 1, -1, 1},
    };
    for (const Row& r : rows) {
        // A fresh descriptor for each row keeps the tag empty, and the MDA row depends on that to
        // get type 0.
        DTYPE d{};
        d.format = static_cast<std::int16_t>(r.format);
        d.elementCount = r.count;
        int format = 0, size = 0;
        // The first argument is untyped; the form constant tells the function which structure lies
        // behind it, so the two must be changed together.
        EXPECT_EQ(kosp_get_type(&d, kosp_form_descriptor, &format, &size, nullptr), r.type) << r.format;
        EXPECT_EQ(format, r.format);
        EXPECT_EQ(size, r.size) << r.format;
    }
}

// Does the same for property description records, where the tag names the element type of MDA and
// HISTORY data, and then checks the tag lookup by itself.
TEST(KospGetType, DescriptionRecordsAndHistoryTags)
{
    stock::PrpQueryRecord prp{};
    // The record holds the format less 512, and the function gives back the full number: FMT_MDA
    // is expected below.
    prp.formatOut = FMT_MDA - 512;
    // Above the MDA cap, so the size expected below is 524288.
    prp.sizeOut = 600000;
    std::strcpy(prp.tagOut, "DOUBLE");
    int format = 0, size = 0;
    char tag[16];
    EXPECT_EQ(kosp_get_type(&prp, kosp_form_prpqs, &format, &size, tag), DATA_MDA_DOUBLE);
    EXPECT_EQ(format, FMT_MDA);
    EXPECT_EQ(size, 524288);
    EXPECT_STREQ(tag, "DOUBLE");
    std::strcpy(prp.tagOut, "FLOAT");
    // The three outputs are optional; null for each of them must still give the type.
    EXPECT_EQ(kosp_get_type(&prp, kosp_form_prpqs, nullptr, nullptr, nullptr), DATA_MDA_FLOAT);
    std::strcpy(prp.tagOut, "INT");
    // Only DOUBLE and FLOAT have an MDA type here; INT gives 0 and not -1.
    EXPECT_EQ(kosp_get_type(&prp, kosp_form_prpqs, nullptr, nullptr, nullptr), 0);

    // A full-width tag of the short record is not read past its 8 bytes.
    stock::XPropertyQueryRecord x{};
    // The short record takes the same offset of 512. Its 20000 history records are cut to 8192.
    x.formatOut = FMT_HISTORY - 512;
    x.sizeOut = 20000;
    // Eight characters fill the field with no zero. The lower case and the suffix are part of the
    // case: the tag must still be taken as FLOAT, and yet be handed back unchanged.
    std::memcpy(x.tagOut, "float.ab", 8);
    std::memcpy(x.tagIn, "XXXXXXXX", 8);
    EXPECT_EQ(kosp_get_type(&x, kosp_form_xpqs, &format, &size, tag), DATA_A_TS_FLOAT);
    EXPECT_EQ(size, 8192);
    // strnlen keeps the comparison within the 16 bytes of tag even if no zero was written there.
    EXPECT_EQ(std::string(tag, strnlen(tag, 16)), "float.ab");
    x.formatOut = FMT_MDA - 512;
    // All eight bytes are written so that nothing of the former tag stays behind. The tag is a
    // valid one, yet this record form gives no MDA type, unlike the longer record above.
    std::memcpy(x.tagOut, "FLOAT\0\0\0", 8);
    EXPECT_EQ(kosp_get_type(&x, kosp_form_xpqs, nullptr, nullptr, nullptr), 0);

    DTYPE d{};
    d.format = FMT_HISTORY;
    d.elementCount = 5;
    // A history of STRUCT is reported as -1, as the plain STRUCT format is.
    std::strcpy(d.tag, "STRUCT");
    EXPECT_EQ(kosp_get_type(&d, kosp_form_descriptor, nullptr, nullptr, nullptr), -1);

    // The size column is the most records kept for a tag: 8192, but 1000 for USTRING. A tag
    // without a history type, or a null tag, gives 0 for both.
    struct Hist {
        const char* tag;
        int type;
        int size;
    } hist[] = {{"double", DATA_A_TS_DOUBLE, 8192},  {"INT32", DATA_A_TS_INT, 8192},
                {"BOOLEAN", DATA_A_TS_BOOL, 8192},   {"NAME64", DATA_A_TS_STRING, 8192},
                {"POINT", DATA_A_TS_XY, 8192},       {"ADDRESS", DATA_A_TS_IIII, 8192},
                {"FILTER", DATA_A_TS_IFFF, 8192},    {"UNAME", DATA_A_TS_XYZS, 8192},
                {"USTRING", DATA_A_TS_USTR, 1000},   {"SPECTRUM", 0, 0},
                {nullptr, 0, 0}};
    for (const Hist& h : hist) {
        // Starts at -1, so an expected 0 shows that the function has written the size.
        int n = -1;
        EXPECT_EQ(kosp_hist_type(h.tag, &n), h.type) << (h.tag ? h.tag : "null");
        EXPECT_EQ(n, h.size);
    }
}

// Checks the bytes reserved for a reply of ten elements, from the format, size, data type and tag
// that the connection holds.
TEST(KospBufLen, EachFormat)
{
    // Most rows are ten times the element size, such as 10 * 96 = 960 for USTRING. Others add a
    // header: SPECTRUM is 96 + 10 * 4 = 136. MDA needs the data type to know its element width, so
    // float and double differ by 40 bytes and type 0 gives none. History adds a 16 byte head to
    // each record.
    struct Row {
        int format;
        int data_type;
        const char* tag;
        std::size_t bytes;
    } rows[] = {
        {FMT_BYTE, 0, "", 10},          {FMT_CHAR, 0, "", 10},        {FMT_XML, 0, "", 10},
        {FMT_INT16, 0, "", 20},         {FMT_INT32, 0, "", 40},       {FMT_FLOAT, 0, "", 40},
        {FMT_BOOLEAN, 0, "", 40},       {FMT_DOUBLE, 0, "", 80},      {FMT_INT64, 0, "", 80},
        {FMT_NAME8, 0, "", 80},         {FMT_FLTINT, 0, "", 80},      {FMT_INTINT, 0, "", 80},
        {FMT_POINT, 0, "", 80},         {FMT_INTFLTINT, 0, "", 120},  {FMT_NAME16, 0, "", 160},
        {FMT_FILTER, 0, "", 160},       {FMT_ADDRESS, 0, "", 160},    {FMT_WINDOW, 0, "", 160},
        {FMT_NAME16FLTINT, 0, "", 240}, {FMT_NAME32, 0, "", 320},     {FMT_UNAME, 0, "", 320},
        {FMT_NAME48, 0, "", 480},       {FMT_NAME64, 0, "", 640},     {FMT_USTRING, 0, "", 960},
        {FMT_KEYVALUE, 0, "", 10080},   {FMT_SPECTRUM, 0, "", 136},   {FMT_GSPECTRUM, 0, "", 296},
        {FMT_IMAGE, 0, "", 210},        {FMT_MDA, DATA_MDA_FLOAT, "", 424},
        {FMT_MDA, DATA_MDA_DOUBLE, "", 464}, {FMT_MDA, 0, "", 0},
        {FMT_HISTORY, 0, "INT32", 10 * (4 + 16)}, {FMT_HISTORY, 0, "STRUCT", 0},
        {FMT_STRUCT, 0, "", 0},         {FMT_DEFAULT, 0, "", 0},      {FMT_NULL, 0, "", 0},
    };
    for (const Row& r : rows) {
        ServerConnection c;
        c.kosp_format = r.format;
        c.kosp_size = 10;
        c.kosp_data_type = r.data_type;
        kosp::detail::copy_fixed(c.kosp_tag, sizeof c.kosp_tag, r.tag);
        EXPECT_EQ(kosp_buf_len(&c), r.bytes) << r.format << " " << r.tag;
        // The allocation must follow the length: null exactly where the length is 0, so a caller
        // can take null as a format that can't be received.
        EXPECT_EQ(kosp_buf_alloc(&c) != nullptr, r.bytes != 0);
    }
}

// Checks plain numbers: how one element and several are told apart, how narrow types are widened,
// and that the reply's time and stamp reach the value.
TEST(KospToVarim, ScalarsAndArrays)
{
    EqData v;
    {
        Reply r(FMT_DOUBLE, 1, 8);
        r.put(0, 2.5);
        EXPECT_EQ(r.convert(v), 0);
        EXPECT_EQ(v.type(), DATA_DOUBLE);
        EXPECT_EQ(v.get_double(0), 2.5);
        EXPECT_EQ(v.time(), 1700000000);
        long s;
        int us;
        // The second form of time() splits the stamp: 1700000000.25 gives 250000 microseconds.
        v.time(&s, &us);
        EXPECT_EQ(us, 250000);
        // The descriptor's systemDataStamp arrives as mpnum, sign included.
        EXPECT_EQ(v.mpnum(), -2);
        EXPECT_EQ(v.error(), 0);
    }
    {
        // A single INT16 or INT64 is still an array of one element.
        Reply r(FMT_INT16, 1, 2);
        r.put<std::int16_t>(0, -7);
        EXPECT_EQ(r.convert(v), 0);
        // kosp_get_type announces DATA_SHORT for the same descriptor, so code that compares the
        // announced type with the converted one must allow for this.
        EXPECT_EQ(v.type(), DATA_A_SHORT);
        EXPECT_EQ(v.length(), 1);
        EXPECT_EQ(v.get_int(0), -7);
        Reply l(FMT_INT64, 1, 8);
        l.put<std::int64_t>(0, 1LL << 40);
        EXPECT_EQ(l.convert(v), 0);
        EXPECT_EQ(v.type(), DATA_A_LONG);
        EXPECT_EQ(v.length(), 1);
        EXPECT_EQ(v.get_long(0), 1LL << 40);
    }
    {
        Reply r(FMT_BYTE, 3, 3);
        // Bytes are unsigned: 200 must not become -56 on its way to int.
        r.put<std::uint8_t>(0, 200);
        r.put<std::uint8_t>(2, 1);
        EXPECT_EQ(r.convert(v), 0);
        EXPECT_EQ(v.type(), DATA_A_INT);
        EXPECT_EQ(v.get_int(0), 200);
        EXPECT_EQ(v.get_int(2), 1);
        Reply one(FMT_BYTE, 1, 1);
        // The largest byte stays 255 and does not turn into -1. Unlike INT16, a single BYTE
        // becomes a scalar.
        one.put<std::uint8_t>(0, 255);
        one.convert(v);
        EXPECT_EQ(v.type(), DATA_INT);
        EXPECT_EQ(v.get_int(0), 255);
    }
    {
        Reply r(FMT_FLOAT, 1024, 4096);
        // Halves are exact in float, so the last element can be compared directly: 1023 / 2 =
        // 511.5.
        for (int i = 0; i < 1024; ++i) r.put(4 * i, static_cast<float>(i) / 2);
        EXPECT_EQ(r.convert(v), 0);
        EXPECT_EQ(v.type(), DATA_A_FLOAT);
        EXPECT_EQ(v.length(), 1024);
        EXPECT_EQ(v.get_float(1023), 511.5f);
    }
    {
        Reply r(FMT_BOOLEAN, 3, 12);
        // Offset 4 is element 1. A boolean takes 4 bytes and every nonzero number counts as true,
        // so 42 reads back as 1, and the -1 below as true.
        r.put<std::int32_t>(4, 42);
        EXPECT_EQ(r.convert(v), 0);
        EXPECT_EQ(v.type(), DATA_A_BOOL);
        EXPECT_EQ(v.get_int(0), 0);
        EXPECT_EQ(v.get_int(1), 1);
        Reply one(FMT_BOOLEAN, 1, 4);
        one.put<std::int32_t>(0, -1);
        one.convert(v);
        EXPECT_EQ(v.type(), DATA_BOOL);
        EXPECT_TRUE(v.get_value<bool>());
    }
    {
        Reply r(FMT_POINT, 9000, 9000 * 8);
        // Point 8191 is the last one within the cap of 8192. Its x must survive while the 808
        // points after it are dropped.
        r.put(8 * 8191, 3.0f);
        EXPECT_EQ(r.convert(v), 0);
        EXPECT_EQ(v.type(), DATA_A_XY);
        EXPECT_EQ(v.length(), 8192);
        float x = 0, y = 0;
        v.get_xy(&x, &y, 8191);
        EXPECT_EQ(x, 3.0f);
        // Cutting at the cap is no error, in contrast to a count that exceeds the buffer, which
        // sets ERR_ILLEGAL_TYPE.
        EXPECT_EQ(v.error(), 0);
    }
    {
        Reply r(FMT_NULL, 0, 0);
        // Gives v a type first, so that DATA_NULL below can only come from the conversion.
        v.set(5);
        EXPECT_EQ(r.convert(v), 0);
        EXPECT_EQ(v.type(), DATA_NULL);
        // A null descriptor is accepted and returns 0, even though the format and count passed
        // with it announce an integer.
        EXPECT_EQ(kosp2varim(&v, nullptr, FMT_INT32, 1, nullptr, 0), 0);
    }
}

// Checks that receiving straight into the value's own storage gives the same value as converting
// from a separate buffer, and which requests must not get such storage.
TEST(KospToVarim, ReplyReceivedInPlaceIsTheConvertedOne)
{
    struct Row {
        int format;
        std::size_t size;
    } rows[] = {{FMT_FLOAT, 4}, {FMT_DOUBLE, 8}, {FMT_INT16, 2}, {FMT_INT32, 4}, {FMT_INT64, 8}};
    constexpr int asked = 6;
    for (const Row& r : rows) {
        ServerConnection c;
        // The room is sized from the connection's format and kosp_size, so both are set before it
        // is asked for.
        c.kosp_format = r.format;
        c.kosp_size = asked;
        // One value for every reply, as a connection keeps its reply.
        EqData in_place;
        // None delivered, one (a scalar where the format has one), fewer
        // than asked, all, and a count past the room (a short reply).
        for (int delivered : {asked, 0, 1, 4, asked + 1}) {
            // The buffer has room for the six elements asked for, whatever was delivered. With
            // delivered = 7 the count is therefore one more than the bytes can hold.
            Reply copied(r.format, delivered, asked * r.size);
            // Neighbouring bytes get different values (1, 38, 75 and so on, modulo 256), so data
            // that is shifted or left out shows in the comparison.
            for (std::size_t i = 0; i < copied.bytes.size(); ++i)
                copied.bytes[i] = static_cast<std::uint8_t>(i * 37 + 1);
            EqData expected;
            copied.convert(expected);

            // Asked for anew before each reply, because the previous conversion may have changed
            // the type and length of in_place.
            void* room = kosp_reply_room(&in_place, &c);
            ASSERT_NE(room, nullptr) << r.format;
            std::memcpy(room, copied.bytes.data(), copied.bytes.size());
            // Keeps the time, stamp and count of the copied reply; only the data pointer is turned
            // to the room, so any difference comes from the conversion path.
            DTYPE d = copied.d;
            d.data = room;
            // Takes the delivered and the asked count separately: the first may be smaller, or
            // larger for a short reply.
            kosp2varim_in_place(&in_place, &d, r.format, delivered, asked);
            // The expected value is new in each pass but in_place is reused. After six elements a
            // reply with none follows, so leftovers of the first would show here.
            EXPECT_TRUE(in_place == expected) << r.format << " " << delivered;
            EXPECT_EQ(in_place.type(), expected.type()) << r.format << " " << delivered;
            EXPECT_EQ(in_place.length(), expected.length()) << r.format << " " << delivered;
        }
    }

    // Converted through a buffer of the call: a single element, a count
    // past the array's bound, another format, a float array asked for as
    // SPECTRUM.
    struct Refused {
        // Null is the expected answer in every row. The counts 262145 and 131073 are one above the
        // caps for float and double.
        int format;
        int size;
        int preset;
    } refused[] = {{FMT_FLOAT, 1, 0}, {FMT_FLOAT, 262145, 0}, {FMT_DOUBLE, 131073, 0},
                   {FMT_BYTE, 100, 0}, {FMT_BOOLEAN, 100, 0}, {FMT_FLOAT, 100, DATA_SPECTRUM}};
    for (const Refused& r : refused) {
        ServerConnection c;
        c.kosp_format = r.format;
        c.kosp_size = r.size;
        EqData out;
        // Only the SPECTRUM row presets a type; the others start from an empty value, whose type
        // is 0.
        if (r.preset != 0) out.set_type(r.preset);
        EXPECT_EQ(kosp_reply_room(&out, &c), nullptr) << r.format << " " << r.size;
        // A refusal must leave the value alone, since the type set by the caller is still needed
        // as the request for the conversion that follows.
        EXPECT_EQ(out.type(), r.preset);
    }
}

// Checks records and texts field by field, at the byte offsets they have in a reply.
TEST(KospToVarim, RecordsAndTexts)
{
    EqData v;
    {
        Reply r(FMT_WINDOW, 1, 16);
        // Four different numbers, 10 to 13, so two exchanged fields would be noticed.
        for (int i = 0; i < 4; ++i) r.put<std::int32_t>(4 * i, 10 + i);
        EXPECT_EQ(r.convert(v), 0);
        long t1, t2;
        int a, b;
        ASSERT_EQ(v.type(), DATA_TTII);
        v.get_ttii(&t1, &t2, &a, &b);
        EXPECT_EQ(std::vector<long>({t1, t2, a, b}), std::vector<long>({10, 11, 12, 13}));
    }
    {
        Reply r(FMT_FLTINT, 1, 8);
        // The float comes first in the reply, but in an IFFF the integer does. So 9 from offset 4
        // becomes i1 and 1.5 from offset 0 becomes f1.
        r.put(0, 1.5f);
        r.put<std::int32_t>(4, 9);
        EXPECT_EQ(r.convert(v), 0);
        int i1;
        float f1, f2, f3;
        v.get_ifff(&i1, &f1, &f2, &f3);
        EXPECT_EQ(v.type(), DATA_IFFF);
        EXPECT_EQ(i1, 9);
        EXPECT_EQ(f1, 1.5f);
        // An IFFF holds one record, so a count of 2 is refused with return value 1 and not cut to
        // the first record.
        Reply two(FMT_FLTINT, 2, 16);
        EXPECT_EQ(two.convert(v), 1);
        EXPECT_EQ(v.error(), ERR_ILLEGAL_TYPE);
    }
    {
        Reply r(FMT_INTFLTINT, 2, 24);
        // A record has 12 bytes, so offset 12 starts the second one, read back as index 1 below.
        r.put<std::int32_t>(12, 77);
        r.put(16, 0.5f);
        // Only the lowest byte of the 4 byte status is written; the other three stay zero from the
        // buffer.
        r.put<std::uint8_t>(20, 3);
        EXPECT_EQ(r.convert(v), 0);
        long t;
        float data;
        unsigned char st;
        ASSERT_EQ(v.type(), DATA_A_TDS);
        v.get_tds(&t, &data, &st, 1);
        EXPECT_EQ(t, 77);
        EXPECT_EQ(data, 0.5f);
        EXPECT_EQ(st, 3);
    }
    {
        // Names fill their whole width without a terminating zero.
        Reply r(FMT_NAME8, 2, 16);
        r.text(0, "ABCDEFGH");
        // Starts right behind the full first name. A conversion that looked for a zero would give
        // ABCDEFGHxy as element 0.
        r.text(8, "xy");
        EXPECT_EQ(r.convert(v), 0);
        ASSERT_EQ(v.type(), DATA_A_USTR);
        EXPECT_EQ(v.get_universal_string(0).string, "ABCDEFGH");
        EXPECT_EQ(v.get_universal_string(1).string, "xy");
        Reply one(FMT_NAME64, 1, 64);
        one.text(0, std::string(64, 'n'));
        EXPECT_EQ(one.convert(v), 0);
        // A single name becomes a STRING, while two or more become an A_USTR.
        EXPECT_EQ(v.type(), DATA_STRING);
        EXPECT_EQ(v.get_string(), std::string(64, 'n'));
    }
    {
        Reply r(FMT_USTRING, 1, 96);
        r.put<std::int32_t>(0, 4);
        r.put(4, 1.0f);
        r.put(8, 2.0f);
        r.put<std::int32_t>(12, 1000);
        // Fills the 80 byte text field to its end, which is also the end of the buffer, so the
        // conversion has to stop by width and not by a zero.
        r.text(16, std::string(80, 'u'));
        EXPECT_EQ(r.convert(v), 0);
        ASSERT_EQ(v.type(), DATA_A_USTR);
        const UniversalString u = v.get_universal_string(0);
        EXPECT_EQ(u.int1, 4);
        EXPECT_EQ(u.float2, 2.0f);
        EXPECT_EQ(u.time.to_time_t(), 1000);
        EXPECT_EQ(u.string.size(), 79u);  // an element text holds 79 characters
    }
    {
        Reply r(FMT_NAME16FLTINT, 1, 24);
        r.text(0, "chan");
        // The float and the integer lie behind the 16 byte name, at offsets 16 and 20. They become
        // float1 and int1 of an A_USTR element even when only one is delivered.
        r.put(16, 2.5f);
        r.put<std::int32_t>(20, 6);
        EXPECT_EQ(r.convert(v), 0);
        const UniversalString u = v.get_universal_string(0);
        EXPECT_EQ(u.int1, 6);
        EXPECT_EQ(u.float1, 2.5f);
        EXPECT_EQ(u.string, "chan");
    }
    {
        Reply r(FMT_UNAME, 1, 32);
        r.put<std::int32_t>(0, 1);
        r.put(12, 3.0f);
        // The location fills all 16 bytes. Reading it back as a C string below works only because
        // the value keeps a zero behind it.
        r.text(16, std::string(16, 'L'));
        EXPECT_EQ(r.convert(v), 0);
        ASSERT_EQ(v.type(), DATA_A_XYZS);
        EXPECT_EQ(v.get_xyzs(0)->z, 3.0f);
        EXPECT_EQ(std::string(v.get_xyzs(0)->location.val), std::string(16, 'L'));
    }
    {
        Reply r(FMT_CHAR, 300, 300);
        r.text(0, std::string(300, 't'));
        EXPECT_EQ(r.convert(v), 0);
        EXPECT_EQ(v.type(), DATA_TEXT);
        // Exactly the 300 characters delivered: the reply has no zero, so the count must bound the
        // text.
        EXPECT_EQ(v.get_string().size(), 300u);
        // Here the count is larger than the text: of the 7 bytes only the 4 before the first zero
        // count.
        Reply x(FMT_XML, 7, 7);
        x.text(0, "<a/>");
        EXPECT_EQ(x.convert(v), 0);
        EXPECT_EQ(v.type(), DATA_XML);
        EXPECT_EQ(v.get_string(), "<a/>");
    }
    {
        Reply r(FMT_STRUCT, 1, 8);
        // Leaves a valid value in v, so that the error state and the error text below must come
        // from the refused conversion.
        v.set(1);
        EXPECT_EQ(r.convert(v), 1);
        EXPECT_EQ(v.error(), ERR_ILLEGAL_TYPE);
        EXPECT_EQ(v.get_string(), "illegal type");
    }
}

// The reply starts with one pointer per pair, followed by the texts. Of five pairs two survive:
// nocolon has no separator, trail: has no value, and far:away lies elsewhere.
TEST(KospToVarim, KeyValueTextsMustLieInTheBuffer)
{
    Reply r(FMT_KEYVALUE, 5, 5 * 8 + 64);
    // The pointers stored in the reply are real addresses into this same buffer, which is how the
    // conversion can compare them with its bounds.
    auto* base = reinterpret_cast<char*>(r.bytes.data());
    const char* texts[] = {"gain:4", "nocolon", "trail:", "a:b:c"};
    // The five pointers take 5 * 8 = 40 bytes, so the texts begin at 40.
    std::size_t at = 40;
    for (int i = 0; i < 4; ++i) {
        r.text(at, texts[i]);
        r.put<char*>(8 * i, base + at);
        at += std::strlen(texts[i]) + 1;
    }
    // A well formed pair, so it can only be dropped because of its address.
    static char outside[] = "far:away";
    r.put<char*>(32, outside);
    // The buffer ends inside a text: its zero is missing.
    r.text(at, std::string(r.bytes.size() - at, 'k'));
    r.bytes[at + 1] = ':';
    EqData v;
    EXPECT_EQ(r.convert(v), 0);
    ASSERT_EQ(v.type(), DATA_KEYVAL);
    EXPECT_EQ(v.length(), 2);
    char value[64];
    EXPECT_EQ(v.get_val("gain", value, sizeof value), 1);
    EXPECT_STREQ(value, "4");
    EXPECT_EQ(v.get_val("a", value, sizeof value), 1);
    // The split is made at the first colon; later ones belong to the value.
    EXPECT_STREQ(value, "b:c");
}

// Checks formats that put a header before their samples, or, for GSPECTRUM and IMAGE, a record
// that points to them.
TEST(KospToVarim, HeaderFormats)
{
    EqData v;
    {
        Reply r(FMT_SPECTRUM, 3, 96 + 12);
        // All 80 bytes of the comment are used; the value keeps 79 and a terminating zero.
        r.text(0, std::string(80, 'c'));
        r.put<std::int32_t>(80, 1234);
        r.put(84, 1.0f);
        r.put(88, 0.5f);
        // Only the low byte of the status is kept: 0x105 becomes 5.
        r.put<std::int32_t>(92, 0x105);
        r.put(96 + 8, 9.0f);
        EXPECT_EQ(r.convert(v), 0);
        char* comment;
        int clen, count;
        long t;
        float start, inc;
        unsigned st;
        float* data;
        ASSERT_EQ(v.get_spectrum(&comment, &clen, &t, &start, &inc, &st, &data, &count), 1);
        EXPECT_EQ(t, 1234);
        EXPECT_EQ(inc, 0.5f);
        EXPECT_EQ(st, 5u);
        EXPECT_EQ(count, 3);
        EXPECT_EQ(data[2], 9.0f);
        EXPECT_EQ(std::string(comment), std::string(79, 'c'));
    }
    {
        std::vector<float> floats(10, 1.5f);
        // The descriptor points to this record, and the record to the samples. The byte count
        // passed to the conversion, 40, is that of the ten floats alone.
        GSpectrumRecord g{};
        std::strcpy(g.hdr.comment, "gs");
        g.hdr.id = 7;
        g.hdr.groups = 2;
        g.hdr.group_size = 5;
        g.hdr.stat_mask = 3;
        g.hdr.statistics[1] = 4.0f;
        g.hdr.timing_param[7] = 8;
        g.bufferSize = 10;
        g.data = floats.data();
        DTYPE d{};
        d.format = FMT_GSPECTRUM;
        d.data = &g;
        EXPECT_EQ(kosp2varim(&v, &d, FMT_GSPECTRUM, 10, nullptr, 40), 0);
        ASSERT_EQ(v.type(), DATA_GSPECTRUM);
        EXPECT_EQ(v.error(), 0);
        EXPECT_EQ(v.get_gspectrum()->id, 7u);
        EXPECT_EQ(v.get_gspectrum()->data.len, 10u);
        EXPECT_EQ(v.get_gspectrum()->statistics[1], 4.0f);
        EXPECT_EQ(v.get_gspectrum()->timing_param[7], 8);
        // A count beyond the buffer converts what is there.
        EXPECT_EQ(kosp2varim(&v, &d, FMT_GSPECTRUM, 12, nullptr, 40), 0);
        EXPECT_EQ(v.get_gspectrum()->data.len, 10u);
        // 40 bytes hold ten floats, so a count of 12 is cut to 10. The call still returns 0; only
        // the value's error tells of it, so callers must look at both.
        EXPECT_EQ(v.error(), ERR_ILLEGAL_TYPE);
    }
    {
        std::vector<std::uint8_t> pixels(100, 0x5a);
        ImageRecord im{};
        // The total length includes 188 bytes of header, which leaves 64 pixel bytes. The length
        // expected below is these 64, not the 100 bytes of the buffer and not the count of 1.
        im.hdr.totalLength = 188 + 64;
        im.hdr.timestampSec = 1600000000;
        im.hdr.timestampUSec = 5;
        im.hdr.sourceWidth = 8;
        im.hdr.appFrameSize = 64;
        // Fills the field without a zero; its whole width of 64 characters must come back and
        // nothing after it.
        std::memset(im.hdr.cameraPort, 'p', sizeof im.hdr.cameraPort);
        im.bufferSize = 100;
        im.data = pixels.data();
        DTYPE d{};
        d.format = FMT_IMAGE;
        d.data = &im;
        EXPECT_EQ(kosp2varim(&v, &d, FMT_IMAGE, 1, nullptr, 100), 0);
        unsigned char* px;
        int length;
        IMH h;
        ASSERT_EQ(v.get_image(&px, &length, &h), 1);
        EXPECT_EQ(length, 64);
        EXPECT_EQ(h.width, 8);
        EXPECT_EQ(h.length, 64);
        // Seconds and microseconds are joined: 1600000000 * 1000000 + 5.
        EXPECT_EQ(v.get_image_timestamp().microseconds_since_epoch(), 1600000000000005LL);
        char comm[100];
        v.get_image_comm(comm, sizeof comm);
        EXPECT_EQ(std::string(comm), std::string(64, 'p'));
        EXPECT_EQ(v.error(), 0);
        // A total length beyond the buffer: the buffer's bytes and error 3.
        im.hdr.totalLength = 188 + 5000;
        EXPECT_EQ(kosp2varim(&v, &d, FMT_IMAGE, 1, nullptr, 100), 0);
        v.get_image(&px, &length, &h);
        // The header now claims 5000 pixel bytes but the buffer has 100, so the length is cut to
        // those.
        EXPECT_EQ(length, 100);
        EXPECT_EQ(v.error(), ERR_ILLEGAL_TYPE);
    }
}

// Checks a 3 by 4 grid of doubles, then a short delivery, then headers that must be refused.
TEST(KospToVarim, MdaShapesAndLimits)
{
    std::vector<double> elements(12);
    // Each element equals its index, so a wrong position shows as a wrong number.
    for (int i = 0; i < 12; ++i) elements[i] = i;
    MdaRecord m{};
    std::strcpy(m.name, "grid");
    m.numberOfDimensions = 2;
    m.elementFormat = FMT_DOUBLE;
    m.dimensions[0].length = 3;
    m.dimensions[1].length = 4;
    m.data = elements.data();
    DTYPE d{};
    d.format = FMT_MDA;
    d.data = &m;
    EqData v;
    // 12 elements of 8 bytes give the 96 bytes passed as buffer size, which matches 3 * 4 from the
    // dimensions.
    EXPECT_EQ(kosp2varim(&v, &d, FMT_MDA, 12, nullptr, 96), 0);
    ASSERT_EQ(v.type(), DATA_MDA_DOUBLE);
    EXPECT_EQ(v.error(), 0);
    EXPECT_EQ(v.get_mdad()->dimension_count, 2);
    EXPECT_EQ(v.get_mdad()->data.val[11], 11.0);
    char comment[16];
    v.get_dims(nullptr, nullptr, comment, sizeof comment);
    EXPECT_STREQ(comment, "grid");

    // Fewer elements delivered than the dimensions give: what is there.
    EXPECT_EQ(kosp2varim(&v, &d, FMT_MDA, 5, nullptr, 96), 0);
    EXPECT_EQ(v.error(), ERR_ILLEGAL_TYPE);
    EXPECT_EQ(v.get_mdad()->data.val[4], 4.0);
    // v held 5.0 here after the first conversion, so the 0 shows that undelivered elements are
    // cleared and do not keep old data.
    EXPECT_EQ(v.get_mdad()->data.val[5], 0.0);

    // In turn: too many dimensions, an element format without an MDA type, a length above the cap
    // of 524288, and a negative length.
    struct Bad {
        int ndim;
        int fmt;
        int dim0;
    } bad[] = {{7, FMT_DOUBLE, 1}, {2, FMT_INT32, 1}, {1, FMT_FLOAT, 600000}, {1, FMT_FLOAT, -1}};
    for (const Bad& b : bad) {
        m.numberOfDimensions = b.ndim;
        m.elementFormat = b.fmt;
        m.dimensions[0].length = b.dim0;
        // Clears the error of the previous row; otherwise a conversion that did nothing would
        // still pass.
        v.set(1);
        // A refused header returns 0 as well and reports through the value's error, unlike an
        // unsupported format, which returns 1.
        EXPECT_EQ(kosp2varim(&v, &d, FMT_MDA, 12, nullptr, 96), 0) << b.ndim;
        EXPECT_EQ(v.error(), ERR_ILLEGAL_TYPE) << b.ndim;
    }
}

// Checks each history tag with three records, each starting with a 16 byte head whose first 8
// bytes are the time as a double.
TEST(KospToVarim, HistoryRecords)
{
    // size is the 16 byte head plus the element: 16 + 8 = 24 for DOUBLE, 16 + 64 = 80 for NAME64,
    // 16 + 96 = 112 for USTRING.
    struct Row {
        const char* tag;
        std::size_t size;
        int type;
    } rows[] = {{"DOUBLE", 24, DATA_A_TS_DOUBLE}, {"INT32", 20, DATA_A_TS_INT},     {"FLOAT", 20, DATA_A_TS_FLOAT},
                {"BOOLEAN", 20, DATA_A_TS_BOOL},  {"NAME64", 80, DATA_A_TS_STRING}, {"POINT", 24, DATA_A_TS_XY},
                {"ADDRESS", 32, DATA_A_TS_IIII},  {"FILTER", 32, DATA_A_TS_IFFF},   {"USTRING", 112, DATA_A_TS_USTR},
                {"UNAME", 48, DATA_A_TS_XYZS}};
    for (const Row& row : rows) {
        Reply r(FMT_HISTORY, 3, 3 * row.size);
        std::strcpy(r.d.tag, row.tag);
        for (int i = 0; i < 3; ++i) {
            // Record i is i seconds later, so index 2 must give 1700000002. The fraction .4567 is
            // cut to 456 ms and not rounded to 457.
            r.put(i * row.size, 1700000000.0 + i + 0.4567);
            r.put<std::int32_t>(i * row.size + 16, 1);
        }
        EqData v;
        EXPECT_EQ(r.convert(v), 0) << row.tag;
        EXPECT_EQ(v.type(), row.type) << row.tag;
        EXPECT_EQ(v.length(), 3) << row.tag;
        EXPECT_EQ(v.error(), 0);
        unsigned int s;
        unsigned short ms, st;
        // The data pointer may be null when only the time and status of a record are wanted.
        ASSERT_EQ(v.get_tsd(&s, &ms, &st, nullptr, 2), 1) << row.tag;
        EXPECT_EQ(s, 1700000002u);
        EXPECT_EQ(ms, 456);
        // A count beyond the buffer: the records there and error 3.
        r.d.elementCount = 4;
        EXPECT_EQ(r.convert(v), 0);
        // The buffer has exactly three records, so the fourth one claimed is left out.
        EXPECT_EQ(v.length(), 3);
        EXPECT_EQ(v.error(), ERR_ILLEGAL_TYPE);
    }
    Reply r(FMT_HISTORY, 1, 64);
    std::strcpy(r.d.tag, "SPECTRUM");
    EqData v;
    // A tag without a history type refuses the whole reply and returns 1.
    EXPECT_EQ(r.convert(v), 1);
    EXPECT_EQ(v.error(), ERR_ILLEGAL_TYPE);
}

// Checks that a plain float array becomes a SPECTRUM when the caller asks for one and the
// monitor's channel has the property's description, which supplies the axis.
TEST(KospToVarim, FloatArrayAsSpectrumWithTheDescription)
{
    Monitor m;
    m.channels.emplace_back();
    Channel& ch = m.channels.back();
    ch.description = std::make_unique<std::uint8_t[]>(kosp_description_size);
    // The description is kept as raw bytes; description_kind, set below, tells which record they
    // are. The two must agree, or the range is read from the wrong fields.
    auto* prp = reinterpret_cast<stock::PrpQueryRecord*>(ch.description.get());
    prp->sizeOut = 4;
    // The increment is the range divided by the size, (30 - 10) / 4 = 5, and the start is
    // rangeMin.
    prp->rangeMin = 10;
    prp->rangeMax = 30;
    std::strcpy(prp->rangeUnits, "mm");
    ch.description_kind = kosp_form_prpqs;

    Reply r(FMT_FLOAT, 4, 16);
    r.put(12, 7.0f);
    EqData v;
    v.set("", 0, 0, 0, 0, nullptr, 0);  // the caller asks for a SPECTRUM
    EXPECT_EQ(r.convert(v, &m), 0);
    char* comment;
    long t;
    float start, inc;
    float* data;
    int count;
    ASSERT_EQ(v.get_spectrum(&comment, nullptr, &t, &start, &inc, nullptr, &data, &count), 1);
    EXPECT_STREQ(comment, "mm");
    // The start time is the reply's own, cut to whole seconds from 1700000000.25.
    EXPECT_EQ(t, 1700000000);
    EXPECT_EQ(start, 10.0f);
    EXPECT_EQ(inc, 5.0f);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(data[3], 7.0f);

    // Without a description, or when no SPECTRUM is asked for: A_FLOAT.
    ch.description_kind = -1;
    // The request is made again, so only the description differs. Its bytes are still filled in;
    // the kind of -1 alone makes the conversion ignore them.
    v.set("", 0, 0, 0, 0, nullptr, 0);
    r.convert(v, &m);
    EXPECT_EQ(v.type(), DATA_A_FLOAT);
}

// Checks the form that picks the kosp format from the value's own type. The data goes into the
// caller's buffer, or into heap when that is too small, so d.data is valid only while both exist.
TEST(VarimToKosp, InputDescriptors)
{
    char buf[128];
    std::unique_ptr<char[]> heap;
    DTYPE d{};
    EqData v;

    // 300 characters are too many for a STRING, so set() makes this a TEXT.
    v.set(std::string(300, 'T').c_str());
    ASSERT_EQ(v.type(), DATA_TEXT);
    EXPECT_EQ(varim2kosp(&v, &d, buf, sizeof buf, heap), 0);
    EXPECT_EQ(d.format, FMT_CHAR);
    // The terminating zero is sent too: 300 + 1. That is more than the 128 bytes of buf, hence the
    // heap block below.
    EXPECT_EQ(d.elementCount, 301);
    ASSERT_NE(heap, nullptr);
    EXPECT_EQ(d.data, heap.get());
    EXPECT_EQ(std::string(static_cast<char*>(d.data)), std::string(300, 'T'));

    // Emptied so that the null check below shows that the short name needed no allocation.
    heap.reset();
    EqData name;
    name.set("abc");
    EXPECT_EQ(varim2kosp(&name, &d, buf, sizeof buf, heap), 0);
    EXPECT_EQ(d.format, FMT_NAME64);
    EXPECT_EQ(d.elementCount, 1);
    EXPECT_EQ(d.data, buf);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(heap, nullptr);

    struct Scalar {
        EqData value;
        int format;
        double expected;
    };
    EqData i, b, f, dbl, s, l;
    i.set(-5);
    b.set(true);
    f.set(1.5f);
    dbl.set(2.25);
    s.set(static_cast<short>(-3));
    // 2 to the 35th does not fit 32 bits but is exact in a double, so it can stand in the expected
    // column.
    l.set(static_cast<long long>(1) << 35);
    const std::vector<Scalar> scalars = {{i, FMT_INT32, -5},      {b, FMT_BOOLEAN, 1}, {f, FMT_FLOAT, 1.5},
                                         {dbl, FMT_DOUBLE, 2.25}, {s, FMT_INT16, -3},  {l, FMT_INT64, 34359738368.0}};
    for (const Scalar& sc : scalars) {
        EXPECT_EQ(varim2kosp(&sc.value, &d, buf, sizeof buf, heap), 0);
        EXPECT_EQ(d.format, sc.format);
        EXPECT_EQ(d.elementCount, 1);
        double got = 0;
        switch (sc.format) {
        case FMT_FLOAT: got = *reinterpret_cast<float*>(buf); break;
        case FMT_DOUBLE: got = *reinterpret_cast<double*>(buf); break;
        case FMT_INT16: got = *reinterpret_cast<std::int16_t*>(buf); break;
        case FMT_INT64: got = static_cast<double>(*reinterpret_cast<std::int64_t*>(buf)); break;
        // INT32 and BOOLEAN both lie in the buffer as 4 byte integers.
        default: got = *reinterpret_cast<std::int32_t*>(buf); break;
        }
        EXPECT_EQ(got, sc.expected) << sc.format;
    }

    EqData arr;
    // 40 doubles take 320 bytes, more than buf, so the check below reads through d.data and not
    // from buf.
    for (int k = 0; k < 40; ++k) arr.set(static_cast<double>(k), k);
    EXPECT_EQ(varim2kosp(&arr, &d, buf, sizeof buf, heap), 0);
    EXPECT_EQ(d.format, FMT_DOUBLE);
    EXPECT_EQ(d.elementCount, 40);
    EXPECT_EQ(static_cast<double*>(d.data)[39], 39.0);

    EqData ttii;
    ttii.set(100L, 200L, 3, 4);
    EXPECT_EQ(varim2kosp(&ttii, &d, buf, sizeof buf, heap), 0);
    EXPECT_EQ(d.format, FMT_WINDOW);
    EXPECT_EQ(reinterpret_cast<std::int32_t*>(buf)[1], 200);

    EqData ustr;
    ustr.set(1, 2.0f, 3.0f, 4L, "one", 0);
    EXPECT_EQ(varim2kosp(&ustr, &d, buf, sizeof buf, heap), 0);
    EXPECT_EQ(d.format, FMT_USTRING);
    // The text follows 16 bytes of integer, two floats and time, the layout that the reading
    // direction uses too.
    EXPECT_STREQ(buf + 16, "one");
    ustr.set(1, 2.0f, 3.0f, 4L, "two", 1);
    // As an input only one USTRING is accepted; the second element makes the call return 1.
    EXPECT_EQ(varim2kosp(&ustr, &d, buf, sizeof buf, heap), 1);

    EqData none;
    // An empty value is valid input, meaning no input data, and so returns 0.
    EXPECT_EQ(varim2kosp(&none, &d, buf, sizeof buf, heap), 0);
    EXPECT_EQ(d.format, FMT_NULL);
    EXPECT_EQ(d.elementCount, 0);
    EqData img;
    IMH h{};
    img.set_image(nullptr, 4, &h, PreserveTimestampAndEventId::no);
    // An image can't be used as input, and the result is -1 here where the two element USTRING
    // gave 1.
    EXPECT_EQ(varim2kosp(&img, &d, buf, sizeof buf, heap), -1);
}

// A value written in a format and read back gives the same value.
TEST(VarimToKosp, WritesReadBack)
{
    // size is the element count of the property that is written, and it may exceed that of the
    // value.
    struct Case {
        const char* name;
        int format;
        int size;
        EqData value;
    };
    std::vector<Case> cases;
    // fill works on the element already in the vector; that reference holds only until the next
    // add, which may move the elements.
    auto add = [&](const char* name, int format, int size, auto&& fill) {
        cases.push_back({name, format, size, EqData()});
        fill(cases.back().value);
    };
    add("double", FMT_DOUBLE, 1, [](EqData& v) { v.set(0.125); });
    add("A_INT", FMT_INT32, 3, [](EqData& v) { for (int i = 0; i < 3; ++i) v.set(i * 7, i); });
    add("A_FLOAT", FMT_FLOAT, 4, [](EqData& v) { for (int i = 0; i < 4; ++i) v.set(i * 0.5f, i); });
    // The property has more room, 200, than the 150 characters, so the shorter of the two counts
    // is written.
    add("TEXT", FMT_CHAR, 200, [](EqData& v) { v.set(std::string(150, 'q').c_str()); });
    add("IIII", FMT_ADDRESS, 1, [](EqData& v) { v.set(1, 2, 3, 4); });
    add("IFFF", FMT_FILTER, 1, [](EqData& v) { v.set(1, 2.0f, 3.0f, 4.0f); });
    add("TTII", FMT_WINDOW, 1, [](EqData& v) { v.set(5L, 6L, 7, 8); });
    add("A_XY", FMT_POINT, 2, [](EqData& v) { v.set(1.0f, 2.0f, 0); v.set(3.0f, 4.0f, 1); });
    add("A_TDS", FMT_INTFLTINT, 2, [](EqData& v) { v.set(10L, 1.5f, static_cast<unsigned char>(2), 0); v.set(11L, 2.5f, static_cast<unsigned char>(3), 1); });
    add("A_USTR", FMT_USTRING, 2, [](EqData& v) { v.set(1, 2.0f, 3.0f, 4L, "a", 0); v.set(5, 6.0f, 7.0f, 8L, "b", 1); });
    add("SPECTRUM", FMT_SPECTRUM, 3, [](EqData& v) {
        const float f[3] = {1, 2, 3};
        v.set("cm", 99, 0.5f, 0.25f, 1, f, 3);
    });
    add("KEYVAL", FMT_KEYVALUE, 2, [](EqData& v) { v.set_val("k1", "v1"); v.set_val("k2", "v2"); });
    for (Case& c : cases) {
        ServerConnection conn;
        conn.kosp_format = c.format;
        conn.kosp_size = c.size;
        // The buffer is sized by the connection as in real use, so a length that is too small for
        // a format would make the write fail here.
        const std::size_t bytes = kosp_buf_len(&conn);
        auto buffer = kosp_buf_alloc(&conn);
        DTYPE d{};
        d.format = static_cast<std::int16_t>(c.format);
        // Never more than the property takes or the value has; the same count is used for reading
        // back.
        d.elementCount = std::min(c.size, c.value.length());
        d.data = buffer.get();
        // This form writes in the format given and into d.data, instead of choosing both by
        // itself. It must succeed before the read, which uses the same buffer.
        ASSERT_EQ(varim2kosp(&c.value, &d, c.format, bytes), 0) << c.name;
        EqData back;
        // Presets the type, so the value read back starts as a SPECTRUM as a caller's request
        // would.
        if (c.value.type() == DATA_SPECTRUM) back.set("", 0, 0, 0, 0, nullptr, 0);
        ASSERT_EQ(kosp2varim(&back, &d, c.format, d.elementCount, nullptr, bytes), 0) << c.name;
        if (c.value.type() == DATA_TEXT) {
            EXPECT_EQ(back.get_string(), c.value.get_string()) << c.name;
            continue;
        }
        EXPECT_TRUE(back.data_equal(c.value)) << c.name << ": " << str(back) << " vs " << str(c.value);
    }
}

// Checks what a write into a property of fixed format and size cuts off and what it refuses.
TEST(VarimToKosp, WriteLimitsAndRefusals)
{
    // 128 bytes, room for two NAME64. The write of 40 doubles further down would need 320.
    std::vector<std::uint8_t> buffer(64 * 2);
    DTYPE d{};
    d.data = buffer.data();
    EqData v;
    // A STRING to a NAME64 of one element keeps 64 characters.
    v.set(std::string(70, 's').c_str());
    d.elementCount = 1;
    EXPECT_EQ(varim2kosp(&v, &d, FMT_NAME64, buffer.size()), 0);
    // Compares 65 characters: the last must still be the zero of the second slot, so the write did
    // not run past the first element.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), 65), std::string(64, 's') + '\0');

    v.set(1, 2.0f, 3.0f, 4.0f);
    // Two FILTER records would fit the 128 bytes, so the refusal is about the value having only
    // one.
    d.elementCount = 2;
    EXPECT_EQ(varim2kosp(&v, &d, FMT_FILTER, buffer.size()), 1);
    d.elementCount = 1;
    EXPECT_EQ(varim2kosp(&v, &d, FMT_STRUCT, buffer.size()), 1);
    EXPECT_EQ(varim2kosp(&v, &d, 400, buffer.size()), 1);
    // More elements than the buffer holds.
    d.elementCount = 40;
    EXPECT_EQ(varim2kosp(&v, &d, FMT_DOUBLE, buffer.size()), 1);

    // MDA: only MDA values that fit the property.
    const int dims[2] = {2, 3};
    EqData mda;
    // A 2 by 3 array of floats with each of its six elements set to 1.5.
    mda.set_dims(dims, 2, "m", 1.5f);
    std::vector<float> elements(6);
    MdaRecord rec{};
    // The record must point to its elements before the write: the conversion fills in the header
    // and stores the elements through this pointer.
    rec.data = elements.data();
    d.data = &rec;
    d.elementCount = 6;
    EXPECT_EQ(varim2kosp(&mda, &d, FMT_MDA, elements.size() * 4), 0);
    // The write also names the element type in the descriptor's tag, the same name that
    // kosp_get_type looks at for a description record.
    EXPECT_STREQ(d.tag, "FLOAT");
    EXPECT_EQ(rec.numberOfDimensions, 2);
    EXPECT_EQ(rec.dimensions[1].length, 3);
    EXPECT_EQ(elements[5], 1.5f);
    d.elementCount = 5;
    // Five places for six elements: an MDA is refused as a whole and not cut.
    EXPECT_EQ(varim2kosp(&mda, &d, FMT_MDA, elements.size() * 4), 1);
    // Back to a count that fits, so the refusal below is due to v, which is an IFFF and not an
    // MDA.
    d.elementCount = 6;
    EXPECT_EQ(varim2kosp(&v, &d, FMT_MDA, elements.size() * 4), 1);
}

// Checks the split of a time into seconds and milliseconds, including numbers that are no usable
// time.
TEST(KospSecMsec, SplitsToward0)
{
    int ms = -1;
    EXPECT_EQ(kosp_secmsec(12.3456, &ms), 12);
    // Cut, not rounded: .3456 s gives 345.
    EXPECT_EQ(ms, 345);
    EXPECT_EQ(kosp_secmsec(-1.5, &ms), -1);
    // Both parts carry the sign, so -1 s and -500 ms add up to -1.5 s again.
    EXPECT_EQ(ms, -500);
    // NaN has no integer value; converting it directly would be undefined, so 0 is expected for
    // both parts.
    EXPECT_EQ(kosp_secmsec(NAN, &ms), 0);
    EXPECT_EQ(ms, 0);
    // Seconds beyond the range of int are held at its largest value.
    EXPECT_EQ(kosp_secmsec(1e30, &ms), 2147483647);
}

// Checks the same SPECTRUM request on a value that a monitor already holds, with the short
// description record this time.
TEST(KospConv, MonitorValueAsSpectrum)
{
    ENSinfo info;
    info.facility = "TST.KOSP";
    info.device = "SRV";
    info.server = "SRV";
    info.host = "127.0.0.1";
    info.protocol = KOSP;
    auto client = std::make_shared<SyncClient>(std::make_shared<KospTimeouts>(), nullptr, info);
    Monitor m;
    m.channels.emplace_back();
    Channel& ch = m.channels.back();
    ch.client = client;
    ch.value = std::make_unique<EqData>();
    for (int i = 0; i < 8; ++i) ch.value->set(static_cast<float>(i), i);
    ch.value->time(1600000000L);
    ch.description = std::make_unique<std::uint8_t[]>(kosp_description_size);
    auto* x = reinterpret_cast<stock::XPropertyQueryRecord*>(ch.description.get());
    // With the range set next, the increment is (4 - -4) / 8 = 1, starting at -4.
    x->sizeOut = 8;
    x->rangeMin = -4;
    x->rangeMax = 4;
    std::strcpy(x->rangeUnits, "V");
    ch.description_kind = kosp_form_xpqs;

    EqData out;
    EXPECT_EQ(kosp_conv(&m, &out), 0);  // not asked for a SPECTRUM
    out.set("", 0, 0, 0, 0, nullptr, 0);
    // Here 1 means converted and 0 means left to the caller, the reverse of kosp2varim, where 0 is
    // success.
    ASSERT_EQ(kosp_conv(&m, &out), 1);
    char* comment;
    long t;
    float start, inc;
    float* data;
    int count;
    out.get_spectrum(&comment, nullptr, &t, &start, &inc, nullptr, &data, &count);
    EXPECT_STREQ(comment, "V");
    // The time is that of the channel's stored value.
    EXPECT_EQ(t, 1600000000);
    EXPECT_EQ(start, -4.0f);
    EXPECT_EQ(inc, 1.0f);
    EXPECT_EQ(count, 8);
    EXPECT_EQ(data[7], 7.0f);
    ch.description_kind = -1;
    // out is still a SPECTRUM and so still a request, but without a description there is no axis
    // to build and the function declines.
    EXPECT_EQ(kosp_conv(&m, &out), 0);
}
