// One value of every data type that the structured conversion reads back,
// shared by the conversion tests and the writer of the fuzz seed corpora.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "varim/structured/structure.h"
#include "varim/values/eq_data.h"

namespace varim::test {

// A label for the type and a function that fills a value with the sample. The function works on
// the caller's object, so a value can be made afresh for each use; NULL leaves the object as it
// is.
struct SampleValue {
    const char* name;
    std::function<void(EqData&)> build;
};

// The C records hold plain char pointers, so the const of a literal has to be cast away. The text
// must not be written through the result. A literal lives for the whole run, so the pointer never
// dangles.
inline char* sample_text(const char* s) { return const_cast<char*>(s); }

// Shared by all the spectrum samples. As an inline variable it is one array for the whole program,
// however many sources include this header. The three numbers are exact in binary, so they can be
// compared without a tolerance.
inline float sample_floats[] = {1.5f, -2.0f, 3.25f};

// Builds a new list on each call. The C++ type of an argument picks the overload of set, which is
// why the short and unsigned short numbers are cast and others carry suffixes. Several numbers sit
// at or near the edge of their type, such as 65535 and ~0ULL. For arrays a last argument gives the
// element index; A_FLOAT skips from 0 to 4, so elements between are never set explicitly.
inline std::vector<SampleValue> sample_values()
{
    return {
        {"NULL", [](EqData&) {}},
        {"INT", [](EqData& v) { v.set(42); }},
        {"FLOAT", [](EqData& v) { v.set(1.5f); }},
        {"BOOL", [](EqData& v) { v.set(true); }},
        {"DOUBLE", [](EqData& v) { v.set(-2.25); }},
        {"SHORT", [](EqData& v) { v.set(static_cast<short>(-3)); }},
        {"LONG", [](EqData& v) { v.set(-(1LL << 40)); }},
        {"USHORT", [](EqData& v) { v.set(static_cast<unsigned short>(65535)); }},
        {"UINT", [](EqData& v) { v.set(4000000000u); }},
        {"ULONG", [](EqData& v) { v.set(~0ULL); }},
        {"STRING", [](EqData& v) { v.set("abc"); }},
        {"TEXT", [](EqData& v) { v.set(std::string(100, 't').c_str()); }},
        {"XML", [](EqData& v) { v.set_xml("<a b=\"1\"/>"); }},
        {"TDS", [](EqData& v) { v.set(TDS{1700000000, 2.5f, 7}); }},
        {"XY", [](EqData& v) { v.set(XY{1.0f, -1.0f}); }},
        {"IIII", [](EqData& v) { v.set(IIII{1, -2, 3, -4}); }},
        {"IFFF", [](EqData& v) { v.set(IFFF{5, 0.5f, 1.5f, 2.5f}); }},
        {"USTR", [](EqData& v) { v.set(varim::UniversalString{9, 1.0f, 2.0f, Timestamp(1700000001), "ustr"}); }},
        {"TTII", [](EqData& v) { v.set(TTII{1700000000, 1700000002, 8, -8}); }},
        {"SPECTRUM", [](EqData& v) { v.set("cam", 1700000000, 0.5f, 0.25f, 2u, sample_floats, 3); }},
        {"IMAGE",
         [](EqData& v) {
             // Width 4, height 3 and one byte per pixel make 12 bytes; the length field, the pixel
             // array and the size given to set_image must all agree with that.
             IMH h{};
             h.width = 4;
             h.height = 3;
             h.bpp = 1;
             h.frame = 77;
             h.scale_x = 0.5f;
             h.ispare4 = -1;
             h.length = 12;
             // The last pixel is 255, which would come back as -1 if bytes were treated as signed.
             const unsigned char pixels[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 255};
             v.set_image(pixels, 12, &h, varim::PreserveTimestampAndEventId::no);
             // A fixed time, 1700000000 seconds and 123456 microseconds, given after set_image,
             // which is told not to preserve the earlier one. The nonzero microseconds show
             // whether the fraction survives.
             v.set_image_timestamp_and_status(Timestamp::from_microseconds(1700000000123456), 3);
             v.set_image_comm("image comment");
         }},
        {"GSPECTRUM",
         [](EqData& v) {
             v.set(11u, 2, 3, 0.5f, "g", 1700000000, 1.0f, 2.0f, 4u, sample_floats, 3);
             // These sizes fit the record's own arrays, whose slots 23 and 7 are used in the
             // A_TS_GSPECTRUM sample below.
             float statistics[24];
             int timing[8];
             // Each slot gets its own number, so a shifted or shortened array shows. The cast
             // comes before the division and keeps the halves: slot 23 holds 11.5, not 11.
             for (int i = 0; i < 24; ++i)
                 statistics[i] = static_cast<float>(i) / 2;
             for (int i = 0; i < 8; ++i)
                 timing[i] = -i;
             // The first argument tells the two arrays apart, 0 for the statistics and 1 for the
             // timing numbers.
             v.set_spec_extras(0, statistics, 0x5u);
             v.set_spec_extras(1, timing, 0x5u);
         }},
        {"MDA_FLOAT",
         [](EqData& v) {
             const int dims[] = {2, 3};
             // The dimensions must be set before the elements are written, as they define the 2 *
             // 3 = 6 elements that the loop fills with 0.5 to 5.5.
             v.set_dims(dims, 2, "mda", 0.0f);
             for (int i = 0; i < 6; ++i)
                 v.get_float_array()[i] = static_cast<float>(i) + 0.5f;
         }},
        {"MDA_DOUBLE",
         [](EqData& v) {
             const int dims[] = {3};
             v.set_dimsd(dims, 1, "md", 0.0);
             // Only the last of three elements is written. 1e300 is beyond the range of a float,
             // so a conversion that passed through one would lose it.
             v.get_double_array()[2] = 1e300;
         }},
        {"A_FLOAT", [](EqData& v) { v.set(1.5f, 0), v.set(-3.0f, 4); }},
        {"A_INT", [](EqData& v) { v.set(7, 0), v.set(-7, 1); }},
        {"A_DOUBLE", [](EqData& v) { v.set(0.1, 0), v.set(0.2, 1); }},
        {"A_BOOL", [](EqData& v) { v.set_type(DATA_A_BOOL), v.set(true, 0), v.set(false, 1), v.set(true, 2); }},
        {"A_SHORT", [](EqData& v) { v.set_type(DATA_A_SHORT), v.set(static_cast<short>(-5), 1); }},
        {"A_LONG", [](EqData& v) { v.set_type(DATA_A_LONG), v.set(1LL << 50, 0); }},
        {"A_USHORT", [](EqData& v) { v.set_type(DATA_A_USHORT), v.set(static_cast<unsigned short>(9), 0); }},
        {"A_UINT", [](EqData& v) { v.set_type(DATA_A_UINT), v.set(3000000000u, 0); }},
        {"A_ULONG", [](EqData& v) { v.set_type(DATA_A_ULONG), v.set(~0ULL, 2); }},
        {"A_BYTE",
         [](EqData& v) {
             // Twelve bytes for 3 times 4, starting with a zero byte that would cut the data short
             // if it were handled as text.
             const unsigned char bytes[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
             v.set_byte(3, 4, -1, 2, 5, bytes);
         }},
        {"A_TDS", [](EqData& v) { v.set(TDS{1700000000, 1.0f, 1}, 0), v.set(TDS{1700000001, 2.0f, 2}, 1); }},
        {"A_XY", [](EqData& v) { v.set(XY{1, 2}, 0), v.set(XY{3, 4}, 1); }},
        {"A_USTR",
         [](EqData& v) {
             v.set(1, 1.0f, 2.0f, 1700000000, "first", 0);
             // An empty text in the second record, after one with content.
             v.set(2, 3.0f, 4.0f, 1700000001, "", 1);
         }},
        {"A_XYZS",
         [](EqData& v) {
             v.set_xyzs(1, 1, 2, 3, "here", 0);
             v.set_xyzs(-2, 4, 5, 6, "there", 1);
         }},
        {"A_THUMBNAIL",
         [](EqData& v) {
             v.set_thumbnail(THUMBNAIL{1.5, 0.5, 10, 100, 101, 102, -1.0, 2.0}, 0);
             v.set_thumbnail(THUMBNAIL{2.5, 0.25, 20, 200, 201, 202, -2.0, 4.0}, 1);
         }},
        {"KEYVAL", [](EqData& v) { v.set_val("gain", "5"), v.set_val("mode", ""), v.set_val("a", "b:c"); }},
        {"STRUCTURE",
         [](EqData& v) {
             Structure nested{Field("n", 1), Field("s", "ab")};
             // The nested structure is moved in, so the local must not be used afterwards.
             // Together the fields cover a scalar, a structure inside a structure and an array of
             // 200 ints.
             Structure s{Field("x", 1.5), Field("nested", std::move(nested)),
                         Field("big", Field::Vector<int>(200, 3))};
             v.set(s, DATA_STRUCTURE);
         }},
        {"A_TS_BOOL", [](EqData& v) { v.set_ts_bool(100, 5, 1, true, 0), v.set_ts_bool(101, 0, 0, false, 1); }},
        {"A_TS_INT", [](EqData& v) { v.set_ts_int(100, 5, 1, -3, 0), v.set_ts_int(101, 1500, 0, 7, 1); }},
        {"A_TS_FLOAT", [](EqData& v) { v.set_ts_float(100, 5, 1, 1.5f, 0); }},
        {"A_TS_DOUBLE", [](EqData& v) { v.set_ts_double(100, 5, 1, 1e-300, 0); }},
        {"A_TS_LONG", [](EqData& v) { v.set_ts_long(100, 5, 1, -(1LL << 60), 0); }},
        {"A_TS_STRING", [](EqData& v) { v.set_ts_str(100, 5, 1, "one", 0), v.set_ts_str(101, 6, 2, "", 1); }},
        {"A_TS_USTR",
         [](EqData& v) {
             // The length counts the closing zero: "abc" gives 4. The other records with a text
             // below follow the same rule.
             USTR u{1, 2.0f, 3.0f, 1700000000, {4, sample_text("abc")}};
             // The record is passed by address, and the last argument is the index of the array
             // element it goes to.
             v.set_ts_ustr(100, 5, 1, &u, 0);
         }},
        {"A_TS_XML",
         [](EqData& v) {
             XML x{{5, sample_text("<a/>")}};
             v.set_ts_xml(100, 5, 1, &x, 0);
         }},
        {"A_TS_XY",
         [](EqData& v) {
             XY r{1, 2};
             v.set_ts_xy(100, 5, 1, &r, 0);
         }},
        {"A_TS_IIII",
         [](EqData& v) {
             IIII r{1, 2, 3, 4};
             v.set_ts_iiii(100, 5, 1, &r, 0);
         }},
        {"A_TS_IFFF",
         [](EqData& v) {
             IFFF r{1, 2, 3, 4};
             v.set_ts_ifff(100, 5, 1, &r, 0);
         }},
        {"A_TS_SPECTRUM",
         [](EqData& v) {
             SPECTRUM a{{6, sample_text("calib")}, 1700000000, 0.5f, 0.25f, 3, {3, sample_floats}};
             // A spectrum with no floats at all, length 0 and a null pointer, next to one with
             // three.
             SPECTRUM b{{6, sample_text("calib")}, 1700000001, 1.5f, 1.25f, 4, {0, nullptr}};
             v.set_ts_spect(100, 5, 1, &a, 0);
             v.set_ts_spect(101, 6, 2, &b, 1);
         }},
        {"A_TS_XYZS",
         [](EqData& v) {
             // "loc" and its zero give 4; the leading number is negative so that its sign is
             // tested too.
             XYZS r{-1, 1, 2, 3, {4, sample_text("loc")}};
             v.set_ts_xyzs(100, 5, 1, &r, 0);
         }},
        {"A_TS_GSPECTRUM",
         [](EqData& v) {
             GSPECTRUM g{};
             g.comment = {3, sample_text("gs")};
             g.id = 4;
             g.time = 1700000000;
             g.groups = 2;
             // The last slot of each array is set and the rest stay zero from the braces, so an
             // array copied one element short would lose the number.
             g.statistics[23] = 9.5f;
             g.timing_param[7] = -9;
             g.data = {3, sample_floats};
             v.set_ts_gspect(100, 5, 1, &g, 0);
             // The record is used again with just its id changed, so the two elements can be told
             // apart by id as well as by time.
             g.id = 5;
             v.set_ts_gspect(101, 5, 1, &g, 1);
         }},
        {"A_TS_SHORT", [](EqData& v) { v.set_ts_short(100, 5, 1, -2, 0); }},
        {"A_TS_USHORT", [](EqData& v) { v.set_ts_ushort(100, 5, 1, 65535, 0); }},
        {"A_TS_UINT", [](EqData& v) { v.set_ts_uint(100, 5, 1, 4000000000u, 0); }},
        {"A_TS_ULONG", [](EqData& v) { v.set_ts_ulong(100, 5, 1, ~0ULL, 0); }},
    };
}

}  // namespace varim::test
