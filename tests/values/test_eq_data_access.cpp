// Reading numbers, plain arrays and texts out of an EqData: raw pointer
// getters, get_string_view, get_value and the indexed getters with their
// clamping, rounding and conversions. Values are built as lent blocks over
// exactly sized memory; empty arrays point at zero-byte allocations, so a
// getter that reads element 0 of an empty array fails under
// AddressSanitizer.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "eq_data_support.h"
#include "varim/values/eq_data.h"

using varim::BoundedArray;
using varim::EqData;

namespace {

// NaN compares unequal to everything, itself included, so range checks alone do not catch it and
// its result needs rows of its own.
constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr int int_max = std::numeric_limits<int>::max();
constexpr int int_min = std::numeric_limits<int>::min();

// A lent value, either copied into a value of its own or wrapped in place
// (wrapping keeps the exactly sized memory, for the empty arrays).
struct Built {
    // A wrapped value points into this block, so both are kept together. Members are destroyed in
    // reverse order: the value goes first, while the block it refers to still exists.
    std::shared_ptr<Lent> lent;
    std::shared_ptr<EqData> value;
};

using Fill = std::function<void(Lent&)>;

// Fills a lent block and copies it through a temporary view. The value under test then has memory
// of its own, and these tests also depend on copy_from carrying over each type they use.
Built copied(int type, const Fill& fill)
{
    auto lent = std::make_shared<Lent>(type);
    fill(*lent);
    EqData view(&lent->block, true);
    auto value = std::make_shared<EqData>();
    value->copy_from(&view);
    return {lent, value};
}

// Here the EqData refers to the block in `lent` without a copy. Whoever takes `value` out of the
// result must keep `lent` alive as well.
Built wrapped(int type, const Fill& fill)
{
    auto lent = std::make_shared<Lent>(type);
    fill(*lent);
    return {lent, std::make_shared<EqData>(&lent->block, true)};
}

// Returns a filler that stores v in the given member of the union. The vector is captured by
// value, since the filler may run after the caller's vector is gone. Nothing ties the member to
// the type code: the caller has to pass two that belong together.
template <typename T>
Fill plain(BoundedArray<T> DataValue::*arm, std::vector<T> v)
{
    return [arm, v](Lent& l) { l.u().*arm = l.array(v); };
}

// Each of these shorthands pairs a type code with its union member. A wrong pair would still
// compile as long as the element types agree, and the getters would then read the wrong member.
// Booleans are stored as 32-bit integers, so an element may hold values other than 0 and 1.
Built a_short(std::vector<std::int16_t> v) { return copied(DATA_A_SHORT, plain(&DataValue::a_short, v)); }
Built a_ushort(std::vector<std::uint16_t> v) { return copied(DATA_A_USHORT, plain(&DataValue::a_ushort, v)); }
Built a_int(std::vector<std::int32_t> v) { return copied(DATA_A_INT, plain(&DataValue::a_int, v)); }
Built a_uint(std::vector<std::uint32_t> v) { return copied(DATA_A_UINT, plain(&DataValue::a_uint, v)); }
Built a_bool(std::vector<std::int32_t> v) { return copied(DATA_A_BOOL, plain(&DataValue::a_bool, v)); }
Built a_long(std::vector<std::int64_t> v) { return copied(DATA_A_LONG, plain(&DataValue::a_long, v)); }
Built a_ulong(std::vector<std::uint64_t> v) { return copied(DATA_A_ULONG, plain(&DataValue::a_ulong, v)); }
Built a_float(std::vector<float> v) { return copied(DATA_A_FLOAT, plain(&DataValue::a_float, v)); }
Built a_double(std::vector<double> v) { return copied(DATA_A_DOUBLE, plain(&DataValue::a_double, v)); }
Built a_tds(std::vector<TDS> v) { return copied(DATA_A_TDS, plain(&DataValue::a_tds, v)); }

// The bytes lie one level deeper, in the `data` of a record, so `plain` with its direct member
// pointer cannot fill them. Images and spectra are built the same way.
Built a_byte(std::vector<unsigned char> v)
{
    return copied(DATA_A_BYTE, [v](Lent& l) { l.u().a_byte.data = l.array(v); });
}

Built image(std::vector<unsigned char> v)
{
    return copied(DATA_IMAGE, [v](Lent& l) { l.u().d_image.data = l.array(v); });
}

Built spectrum(std::vector<float> v)
{
    return copied(DATA_SPECTRUM, [v](Lent& l) { l.u().d_spectrum.data = l.array(v); });
}

// The first dimension has to agree with the number of elements. The remaining dimensions stay 0,
// as the Lent constructor clears the whole block.
Built mda_float(std::vector<float> v)
{
    return copied(DATA_MDA_FLOAT, [v](Lent& l) {
        l.u().mda_float.dimension_count = 1;
        l.u().mda_float.dimensions[0] = static_cast<int>(v.size());
        l.u().mda_float.data = l.array(v);
    });
}

Built mda_double(std::vector<double> v)
{
    return copied(DATA_MDA_DOUBLE, [v](Lent& l) {
        l.u().mda_double.dimension_count = 1;
        l.u().mda_double.dimensions[0] = static_cast<int>(v.size());
        l.u().mda_double.data = l.array(v);
    });
}

// An array with a single element: for this type the tests use the index to choose a member of the
// record, not an element of the array.
Built a_ustr(USTR e)
{
    return copied(DATA_A_USTR, [e](Lent& l) { l.u().a_ustr = l.array(std::vector<USTR>{e}); });
}

Built a_xyzs(XYZS e)
{
    return copied(DATA_A_XYZS, [e](Lent& l) { l.u().a_xyzs = l.array(std::vector<XYZS>{e}); });
}

// One time-stamped element. The element type T must match the union member, which the compiler
// checks; the type code is up to the caller.
template <typename T>
Built ts(int type, BoundedArray<T> DataValue::*arm, T e)
{
    return copied(type, [arm, e](Lent& l) { l.u().*arm = l.array(std::vector<T>{e}); });
}

// Lets a row set its union member directly, without dealing with the Lent around it. F is a
// template parameter, so any callable that accepts a DataValue& will do.
template <typename F>
Built scalar(int type, F fill)
{
    return copied(type, [fill](Lent& l) { fill(l.u()); });
}

Built null_value()
{
    return copied(DATA_NULL, [](Lent&) {});
}

// Empty arrays over zero-byte memory.
template <typename T>
Built empty(int type, BoundedArray<T> DataValue::*arm)
{
    // The array has count 0 but a pointer that is not null, so a getter that tests only the
    // pointer would go on to read element 0.
    return wrapped(type, [arm](Lent& l) { l.u().*arm = l.array(std::vector<T>{}); });
}

Built empty_spectrum()
{
    return wrapped(DATA_SPECTRUM, [](Lent& l) { l.u().d_spectrum.data = l.array(std::vector<float>{}); });
}

Built empty_image()
{
    return wrapped(DATA_IMAGE, [](Lent& l) { l.u().d_image.data = l.array(std::vector<unsigned char>{}); });
}

// The dimension count stays 0 too, so neither the dimensions nor the data offer an element.
Built empty_mda()
{
    return wrapped(DATA_MDA_DOUBLE, [](Lent& l) { l.u().mda_double.data = l.array(std::vector<double>{}); });
}

const TSH h{0, 0, 0};
// Its low 32 bits are all zero, so cutting two32 + 5 to 32 bits leaves exactly 5. A result of 5
// thus proves a cut, where clamping would give the largest int.
constexpr std::int64_t two32 = std::int64_t{1} << 32;

}  // namespace

// ------------------------------------------------------------------------
// Raw pointer getters

TEST(EqDataAccess, RawPointersOnlyForAcceptedTypes)
{
    const Built s = a_short({-3, 7});
    const Built us = a_ushort({1});
    const Built ul = a_ulong({1});
    const Built l = a_long({1});
    const Built bytes = a_byte({1, 2});
    const Built i = scalar(DATA_INT, [](DataValue& u) { u.d_int = 5; });

    // A_SHORT is handed out through the int pointer too (same storage).
    EXPECT_NE(s.value->get_short_array(), nullptr);
    // Behind this int pointer lie the 16-bit elements -3 and 7. A caller must check the type of
    // the value before indexing it, or it would join two elements into one and run past the end.
    EXPECT_EQ(static_cast<void*>(s.value->get_int_array()), static_cast<void*>(s.value->get_short_array()));
    EXPECT_EQ(s.value->get_short_array()[1], 7);
    // Sharing storage does not cross over to the unsigned getter for a signed array, nor to the
    // int getter for A_USHORT or A_ULONG. The short getter, however, does accept A_USHORT.
    EXPECT_EQ(s.value->get_uint_array(), nullptr);
    EXPECT_EQ(us.value->get_int_array(), nullptr);
    EXPECT_NE(us.value->get_short_array(), nullptr);
    EXPECT_EQ(ul.value->get_int_array(), nullptr);
    EXPECT_NE(ul.value->get_long_array(), nullptr);
    EXPECT_EQ(static_cast<void*>(l.value->get_int_array()), static_cast<void*>(l.value->get_long_array()));
    EXPECT_EQ(static_cast<void*>(bytes.value->get_char_array()),
              static_cast<void*>(u(*bytes.value).a_byte.data.val));

    // Another type: every getter gives null.
    const EqData& v = *i.value;
    EXPECT_EQ(v.get_short_array(), nullptr);
    EXPECT_EQ(v.get_ushort_array(), nullptr);
    EXPECT_EQ(v.get_int_array(), nullptr);
    EXPECT_EQ(v.get_uint_array(), nullptr);
    EXPECT_EQ(v.get_long_array(), nullptr);
    EXPECT_EQ(v.get_ulong_array(), nullptr);
    EXPECT_EQ(v.get_float_array(), nullptr);
    EXPECT_EQ(v.get_double_array(), nullptr);
    EXPECT_EQ(v.get_char_array(), nullptr);
    EXPECT_EQ(v.get_ustr(), nullptr);
    EXPECT_EQ(v.get_spectrum(), nullptr);
    EXPECT_EQ(v.get_gspectrum(), nullptr);
    EXPECT_EQ(v.get_mda(), nullptr);
    EXPECT_EQ(v.get_mdad(), nullptr);
}

TEST(EqDataAccess, RecordPointers)
{
    const Built sp = spectrum({1.5f, 2.5f});
    // Comparing addresses shows that the record is the one inside the value, not a copy. It must
    // not be used after the value is gone.
    EXPECT_EQ(sp.value->get_spectrum(), &u(*sp.value).d_spectrum);
    EXPECT_EQ(sp.value->get_float_array(), u(*sp.value).d_spectrum.data.val);
    const Built md = mda_double({1.0});
    EXPECT_EQ(md.value->get_mdad(), &u(*md.value).mda_double);
    EXPECT_EQ(md.value->get_double_array(), u(*md.value).mda_double.data.val);
    // The float and double records have separate getters, and the wrong one gives null instead of
    // converting.
    EXPECT_EQ(md.value->get_mda(), nullptr);

    // USTR hands out its record even with an empty text, and its text
    // through get_char_array; an A_USTR without elements hands out null.
    EqData ustr;
    // The text is passed as count 0 with a null pointer. After set, get_char_array must still give
    // a readable empty string, so callers need no null check for this type.
    ustr.set(USTR{1, 2.0f, 3.0f, 4, {0, nullptr}});
    ASSERT_NE(ustr.get_ustr(), nullptr);
    EXPECT_EQ(ustr.get_ustr()->int1, 1);
    EXPECT_STREQ(ustr.get_char_array(), "");
    // With no element there is no record to point to, which differs from a record whose text is
    // empty.
    const Built none = empty(DATA_A_USTR, &DataValue::a_ustr);
    EXPECT_EQ(none.value->get_ustr(), nullptr);
    const Built one = a_ustr(USTR{9, 0, 0, 0, {0, nullptr}});
    ASSERT_NE(one.value->get_ustr(), nullptr);
    EXPECT_EQ(one.value->get_ustr()->int1, 9);
}

TEST(EqDataAccess, StringView)
{
    EqData v;
    v.set("AB");
    // The view leaves out the terminating zero: "AB" has size 2.
    EXPECT_EQ(v.get_string_view().size(), 2u);
    EXPECT_EQ(std::string(v.get_string_view()), "AB");
    v.set_xml("<a/>");
    EXPECT_EQ(std::string(v.get_string_view()), "<a/>");
    // The count of 4 covers "xyz" and its zero, while the view gives the 3 characters. The cast is
    // needed because the record's pointer is not const.
    v.set(USTR{0, 0, 0, 0, {4, const_cast<char*>("xyz")}});
    EXPECT_EQ(std::string(v.get_string_view()), "xyz");
    v.set(42);
    // The same object held a text a moment ago. After the change to a number, nothing of that text
    // may show through.
    EXPECT_TRUE(v.get_string_view().empty());
    // A text of count 0 (or a missing one) gives the empty view.
    const Built zero = wrapped(DATA_TEXT, [](Lent& l) { l.u().d_text = {0, l.bytes("", 0)}; });
    EXPECT_TRUE(zero.value->get_string_view().empty());
    // The filler does nothing, so the cleared block leaves a count of 0 and a null pointer.
    const Built missing = wrapped(DATA_XML, [](Lent&) {});
    EXPECT_TRUE(missing.value->get_string_view().empty());
}

// ------------------------------------------------------------------------
// get_value

TEST(EqDataAccess, GetValueConversions)
{
    const Built long_value = scalar(DATA_LONG, [](DataValue& u) { u.d_long = two32 + 5; });
    EXPECT_EQ(long_value.value->get_value<int>(), 5);  // low 32 bits
    EXPECT_EQ(long_value.value->get_value<long long>(), two32 + 5);
    // The fraction is cut toward zero, so -1.9 gives -1 and not -2.
    EXPECT_EQ(a_double({-1.9}).value->get_value<int>(), -1);
    EXPECT_EQ(a_double({-1.9}).value->get_value<unsigned int>(), 0u);  // below the range: its bound
    // 3e9 exceeds the largest int, 2147483647, and ends there. A plain C++ cast of such a value
    // would be undefined behaviour, so the bound has to be applied before the cast.
    EXPECT_EQ(a_double({3e9}).value->get_value<int>(), int_max);
    EXPECT_EQ(a_double({-1e300}).value->get_value<long long>(), std::numeric_limits<long long>::min());
    // NaN gives 0 here, but get_int gives the largest int for a NaN in an A_FLOAT, as the table
    // further down shows. The two must not be exchanged without regard to this.
    EXPECT_EQ(a_double({nan_value}).value->get_value<int>(), 0);
    EXPECT_EQ(a_int({-1}).value->get_value<unsigned int>(), 4294967295u);
    // Between integers nothing is clamped: the 16 bits of 65535 read as a signed short are -1.
    EXPECT_EQ(scalar(DATA_USHORT, [](DataValue& u) { u.d_ushort = 65535; }).value->get_value<short>(), -1);
    // get_value passes on the stored 5, whereas the indexed getters turn a boolean element into 0
    // or 1.
    EXPECT_EQ(scalar(DATA_BOOL, [](DataValue& u) { u.d_bool = 5; }).value->get_value<double>(), 5.0);
    // The test for bool is "not zero" on the original number. Going through int first would cut
    // 0.25 to 0 and give false.
    EXPECT_TRUE(scalar(DATA_DOUBLE, [](DataValue& u) { u.d_double = 0.25; }).value->get_value<bool>());
    EXPECT_TRUE(scalar(DATA_FLOAT, [](DataValue& u) { u.d_float = NAN; }).value->get_value<bool>());
    EXPECT_FLOAT_EQ(scalar(DATA_DOUBLE, [](DataValue& u) { u.d_double = 1e300; }).value->get_value<float>(),
                    std::numeric_limits<float>::infinity());
    EXPECT_EQ(a_ulong({~std::uint64_t{0}}).value->get_value<unsigned long long>(), ~0ull);
    EXPECT_EQ(a_ushort({7, 8}).value->get_value<std::int64_t>(), 7);

    // Types without a number give zero.
    EqData text;
    // Digits in a text are not parsed; "12" counts as a value without a number.
    text.set("12");
    EXPECT_EQ(text.get_value<int>(), 0);
    EXPECT_FALSE(text.get_value<bool>());
    EXPECT_EQ(null_value().value->get_value<double>(), 0.0);
    // Empty arrays read nothing.
    EXPECT_EQ(empty(DATA_A_INT, &DataValue::a_int).value->get_value<int>(), 0);
    EXPECT_EQ(empty(DATA_A_DOUBLE, &DataValue::a_double).value->get_value<double>(), 0.0);
    EXPECT_FALSE(empty(DATA_A_BOOL, &DataValue::a_bool).value->get_value<bool>());
}

// ------------------------------------------------------------------------
// Indexed getters

namespace {

// One row of the table. `build` is a function, so the value is made when its row is run and
// released before the next one.
struct IntCase {
    const char* what;
    std::function<Built()> build;
    int index;
    int expected;
};

}  // namespace

// For most arrays the index is clamped: on {-3, 7} index 5 reads 7 and index -1 reads -3. A_USHORT
// differs, as index 1 of {5, 6} gives 0 and not 6. Records such as IIII count their members as
// elements, so index 9 reads the fourth.
TEST(EqDataAccess, GetIntTable)
{
    // In these records index 0 or below selects the first member, 1 to 3 the next ones, and 4
    // gives 0 instead of being clamped. The fractions are cut, so -2.7 gives -2 and 9.9 gives 9,
    // and the time two32 + 3 keeps its low 32 bits, 3.
    const USTR ustr{4, -2.7f, 9.9f, two32 + 3, {0, nullptr}};
    const XYZS xyzs{6, 1.9f, -1.9f, 3.0f, {0, nullptr}};
    // Elements of A_FLOAT, A_DOUBLE and the floats of IFFF are rounded as if 0.5 were added and
    // the fraction then cut: 2.5 becomes 3.0 and gives 3, -2.5 becomes -2.0 and gives -2, -0.7
    // becomes -0.2 and gives 0. Scalars, MDA data and the USTR and XYZS members are only cut, so a
    // FLOAT of 2.5 gives 2. A_DOUBLE passes through float first, which cannot hold 16777217 and
    // makes it 16777216.
    const std::vector<IntCase> cases = {
        {"A_SHORT element", [] { return a_short({-3, 7}); }, 1, 7},
        {"A_SHORT past the end reads the last", [] { return a_short({-3, 7}); }, 5, 7},
        {"A_SHORT negative reads the first", [] { return a_short({-3, 7}); }, -1, -3},
        {"A_UINT 32 bits as int", [] { return a_uint({4294967295u}); }, 0, -1},
        {"A_BYTE byte", [] { return a_byte({200}); }, 0, 200},
        {"A_BOOL flag", [] { return a_bool({0, 5}); }, 1, 1},
        {"A_FLOAT 2.5 rounds up", [] { return a_float({2.5f}); }, 0, 3},
        {"A_FLOAT -2.5 rounds toward zero", [] { return a_float({-2.5f}); }, 0, -2},
        {"A_FLOAT -2.7", [] { return a_float({-2.7f}); }, 0, -2},
        {"A_FLOAT -0.7", [] { return a_float({-0.7f}); }, 0, 0},
        {"A_FLOAT 3e9", [] { return a_float({3.0e9f}); }, 0, int_max},
        {"A_FLOAT 2147483647", [] { return a_float({2147483647.0f}); }, 0, int_max},
        {"A_FLOAT -3e9 at the lower bound", [] { return a_float({-3.0e9f}); }, 0, int_min},
        {"A_FLOAT NaN", [] { return a_float({NAN}); }, 0, int_max},
        {"A_DOUBLE via float", [] { return a_double({16777217.0}); }, 0, 16777216},
        {"A_DOUBLE 2.5", [] { return a_double({2.5}); }, 0, 3},
        {"A_TDS time cut to 32 bits", [] { return a_tds({TDS{two32 + 7, 1.0f, 0}}); }, 0, 7},
        {"IIII member by index", [] { return scalar(DATA_IIII, [](DataValue& u) { u.d_iiii = {1, 2, 3, 4}; }); }, 2, 3},
        {"IIII clamped", [] { return scalar(DATA_IIII, [](DataValue& u) { u.d_iiii = {1, 2, 3, 4}; }); }, 9, 4},
        {"IIII negative", [] { return scalar(DATA_IIII, [](DataValue& u) { u.d_iiii = {1, 2, 3, 4}; }); }, -1, 1},
        {"IFFF int1", [] { return scalar(DATA_IFFF, [](DataValue& u) { u.d_ifff = {7, 1.5f, 2.5f, -0.5f}; }); }, 0, 7},
        {"IFFF float1 rounded", [] { return scalar(DATA_IFFF, [](DataValue& u) { u.d_ifff = {7, 1.5f, 2.5f, -0.5f}; }); }, 1, 2},
        {"IFFF float3 rounded", [] { return scalar(DATA_IFFF, [](DataValue& u) { u.d_ifff = {7, 1.5f, 2.5f, -0.5f}; }); }, 3, 0},
        {"IFFF clamped", [] { return scalar(DATA_IFFF, [](DataValue& u) { u.d_ifff = {7, 1.5f, 2.5f, -0.5f}; }); }, 9, 0},
        {"TTII is not read by get_int", [] { return scalar(DATA_TTII, [](DataValue& u) { u.d_ttii = {5, 6, 7, 8}; }); }, 0, 0},
        {"IMAGE clamped byte", [] { return image({10, 250}); }, 2, 250},
        {"MDA_DOUBLE truncated", [] { return mda_double({-7.9}); }, 0, -7},
        {"A_USTR int1", [ustr] { return a_ustr(ustr); }, -1, 4},
        {"A_USTR float1 truncated", [ustr] { return a_ustr(ustr); }, 1, -2},
        {"A_USTR float2 truncated", [ustr] { return a_ustr(ustr); }, 2, 9},
        {"A_USTR time cut", [ustr] { return a_ustr(ustr); }, 3, 3},
        {"A_USTR beyond the members", [ustr] { return a_ustr(ustr); }, 4, 0},
        {"A_XYZS x truncated", [xyzs] { return a_xyzs(xyzs); }, 1, 1},
        {"A_XYZS y truncated", [xyzs] { return a_xyzs(xyzs); }, 2, -1},
        {"A_XYZS beyond the members", [xyzs] { return a_xyzs(xyzs); }, 4, 0},
        {"A_TS_BOOL flag", [] { return ts(DATA_A_TS_BOOL, &DataValue::a_ts_bool, TS_BOOL{h, 3}); }, 0, 1},
        {"A_TS_INT", [] { return ts(DATA_A_TS_INT, &DataValue::a_ts_int, TS_INT{h, -5}); }, 0, -5},
        {"A_TS_UINT as int", [] { return ts(DATA_A_TS_UINT, &DataValue::a_ts_uint, TS_UINT{h, 4294967295u}); }, 0, -1},
        {"FLOAT scalar truncates", [] { return scalar(DATA_FLOAT, [](DataValue& u) { u.d_float = 2.5f; }); }, 0, 2},
        {"DOUBLE scalar at any index", [] { return scalar(DATA_DOUBLE, [](DataValue& u) { u.d_double = -2.7; }); }, 3, -2},
        {"A_USHORT element 0", [] { return a_ushort({5, 6}); }, 0, 5},
        {"A_USHORT beyond element 0", [] { return a_ushort({5, 6}); }, 1, 0},
        {"A_LONG low bits of element 0", [] { return a_long({two32 + 5}); }, 0, 5},
        {"STRING", [] { return wrapped(DATA_STRING, [](Lent& l) { l.u().d_string = l.text("12", 3); }); }, 0, 0},
        {"NULL", [] { return null_value(); }, 0, 0},
        {"empty A_INT", [] { return empty(DATA_A_INT, &DataValue::a_int); }, 0, 0},
        {"empty A_FLOAT past the end", [] { return empty(DATA_A_FLOAT, &DataValue::a_float); }, 3, 0},
        {"empty A_USHORT", [] { return empty(DATA_A_USHORT, &DataValue::a_ushort); }, -1, 0},
        {"empty A_USTR", [] { return empty(DATA_A_USTR, &DataValue::a_ustr); }, 0, 0},
        {"empty A_XYZS", [] { return empty(DATA_A_XYZS, &DataValue::a_xyzs); }, 2, 0},
        {"empty A_TS_INT", [] { return empty(DATA_A_TS_INT, &DataValue::a_ts_int); }, 0, 0},
        {"empty IMAGE", [] { return empty_image(); }, 0, 0},
        {"empty MDA_DOUBLE", [] { return empty_mda(); }, 0, 0},
    };
    for (const IntCase& c : cases) {
        const Built b = c.build();
        // All rows share this one check, so the text in `what` is what identifies the failing row.
        EXPECT_EQ(b.value->get_int(c.index), c.expected) << c.what;
    }
}

namespace {

// One row for two getters. The expected results are kept apart because float holds fewer digits
// than double and because some types are read by just one of the two.
struct FloatingCase {
    const char* what;
    std::function<Built()> build;
    int index;
    float expected_float;
    double expected_double;
};

}  // namespace

// get_float and get_double follow the same index rules but do not accept the same types: an
// A_TS_FLOAT gives 1.5 as float and 0 as double, an A_TS_DOUBLE the reverse. An A_TS_INT is read
// by neither, although get_int does read it.
TEST(EqDataAccess, GetFloatAndDoubleTable)
{
    // Index -5 reads the status 6 and index 2 reads y, -1.5, this time with its fraction. Index 4
    // lies beyond the members and gives 0.
    const XYZS xyzs{6, 1.5f, -1.5f, 3.0f, {0, nullptr}};
    const USTR ustr{4, -2.75f, 9.5f, 1000, {0, nullptr}};
    // Four integers, read here as 100, 200, 3 and 4. Index 9 is clamped to the last, 4. The same
    // record gives 0 through get_int.
    const auto ttii = [] { return scalar(DATA_TTII, [](DataValue& u) { u.d_ttii = {100, 200, 3, 4}; }); };
    // A boolean element of 9 is read as the flag 1.0. A_INT 16777217 comes back whole as double
    // but as 16777216 from get_float, and 1e300 becomes infinity as float. A scalar ignores the
    // index, so an INT read at index 5 still gives its -9.
    const std::vector<FloatingCase> cases = {
        {"A_INT rounds to float", [] { return a_int({16777217}); }, 0, 16777216.0f, 16777217.0},
        {"A_ULONG", [] { return a_ulong({1, 2}); }, 9, 2.0f, 2.0},
        {"A_BOOL flag", [] { return a_bool({0, 9}); }, 1, 1.0f, 1.0},
        {"A_BYTE", [] { return a_byte({255}); }, 0, 255.0f, 255.0},
        {"SPECTRUM clamped", [] { return spectrum({1.5f, 2.5f}); }, 9, 2.5f, 2.5},
        {"SPECTRUM negative", [] { return spectrum({1.5f, 2.5f}); }, -1, 1.5f, 1.5},
        {"A_TDS data", [] { return a_tds({TDS{1, 3.25f, 0}}); }, 0, 3.25f, 3.25},
        {"TTII time2", ttii, 1, 200.0f, 200.0},
        {"TTII clamped to int2", ttii, 9, 4.0f, 4.0},
        {"IFFF clamped", [] { return scalar(DATA_IFFF, [](DataValue& u) { u.d_ifff = {7, 1.5f, 2.5f, -0.5f}; }); }, 9, -0.5f, -0.5},
        {"A_XYZS status at a negative index", [xyzs] { return a_xyzs(xyzs); }, -5, 6.0f, 6.0},
        {"A_XYZS y", [xyzs] { return a_xyzs(xyzs); }, 2, -1.5f, -1.5},
        {"A_XYZS beyond the members", [xyzs] { return a_xyzs(xyzs); }, 4, 0.0f, 0.0},
        {"A_USTR float1", [ustr] { return a_ustr(ustr); }, 1, -2.75f, -2.75},
        {"A_USTR time", [ustr] { return a_ustr(ustr); }, 3, 1000.0f, 1000.0},
        {"A_TS_FLOAT only as float", [] { return ts(DATA_A_TS_FLOAT, &DataValue::a_ts_float, TS_FLOAT{h, 1.5f}); }, 0, 1.5f, 0.0},
        {"A_TS_DOUBLE only as double", [] { return ts(DATA_A_TS_DOUBLE, &DataValue::a_ts_double, TS_DOUBLE{h, 2.5}); }, 0, 0.0f, 2.5},
        {"MDA_FLOAT", [] { return mda_float({0.5f, 1.5f}); }, 7, 1.5f, 1.5},
        {"DOUBLE scalar beyond the float range", [] { return scalar(DATA_DOUBLE, [](DataValue& u) { u.d_double = 1e300; }); }, 2,
         std::numeric_limits<float>::infinity(), 1e300},
        {"INT scalar at any index", [] { return scalar(DATA_INT, [](DataValue& u) { u.d_int = -9; }); }, 5, -9.0f, -9.0},
        {"A_TS_INT is not read", [] { return ts(DATA_A_TS_INT, &DataValue::a_ts_int, TS_INT{h, 5}); }, 0, 0.0f, 0.0},
        {"empty SPECTRUM", [] { return empty_spectrum(); }, 0, 0.0f, 0.0},
        {"empty A_DOUBLE past the end", [] { return empty(DATA_A_DOUBLE, &DataValue::a_double); }, 4, 0.0f, 0.0},
        {"empty A_TDS", [] { return empty(DATA_A_TDS, &DataValue::a_tds); }, 0, 0.0f, 0.0},
        {"empty A_TS_FLOAT", [] { return empty(DATA_A_TS_FLOAT, &DataValue::a_ts_float); }, 0, 0.0f, 0.0},
        {"empty A_USTR", [] { return empty(DATA_A_USTR, &DataValue::a_ustr); }, 1, 0.0f, 0.0},
    };
    for (const FloatingCase& c : cases) {
        const Built b = c.build();
        // Exact comparison is fine here: the expected numbers are the very values that the
        // conversion has to produce, without any arithmetic that could add a rounding error.
        EXPECT_EQ(b.value->get_float(c.index), c.expected_float) << c.what;
        EXPECT_EQ(b.value->get_double(c.index), c.expected_double) << c.what;
    }
}

namespace {

// The 16-, 32- and 64-bit getters side by side, as their shared table.
struct WidthCase {
    const char* what;
    std::function<Built()> build;
    int index;
    // The expected results of get_short, get_ushort, get_uint, get_long and get_ulong, in this
    // order. Every row fills all five, so a 0 often means that the getter does not read the type
    // at all.
    short s;
    unsigned short us;
    unsigned int ui;
    std::int64_t l;
    std::uint64_t ul;
};

}  // namespace

// The getters differ in the types they accept, and a type that is not accepted gives 0 without an
// error. An A_INT, for example, is read by get_uint and get_long but not by the 16-bit getters or
// get_ulong.
TEST(EqDataAccess, IntegerGettersTable)
{
    // The two ends of the signed 64-bit range are reached in different ways: an A_DOUBLE of 1e30
    // is clamped to the maximum, while an A_ULONG with just its top bit set has the bit pattern of
    // the minimum.
    constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t int64_min = std::numeric_limits<std::int64_t>::min();
    // Negative numbers keep their bits in the unsigned getters: -3 gives 65536 - 3 = 65533, and -5
    // gives 4294967296 - 5 = 4294967291. get_long cuts the fraction of an A_FLOAT, so -2.7 gives
    // -2. Gaps are part of the table: A_BYTE gives 200 in four getters but 0 in get_long, and an
    // INT scalar gives 0 in all five.
    const std::vector<WidthCase> cases = {
        {"A_BYTE", [] { return a_byte({200, 7}); }, 0, 200, 200, 200, 0, 200},
        {"A_BOOL", [] { return a_bool({0, 5}); }, 1, 1, 1, 1, 1, 1},
        {"A_SHORT", [] { return a_short({-3, 7}); }, 0, -3, 65533, 0, -3, 0},
        {"A_SHORT clamped", [] { return a_short({-3, 7}); }, 8, 7, 7, 0, 7, 0},
        {"A_USHORT", [] { return a_ushort({65535}); }, 0, -1, 65535, 65535, 65535, 0},
        {"A_INT", [] { return a_int({-1}); }, 0, 0, 0, 4294967295u, -1, 0},
        {"A_UINT", [] { return a_uint({4294967295u}); }, 0, 0, 0, 4294967295u, 4294967295, 0},
        {"A_LONG", [] { return a_long({-2}); }, 0, 0, 0, 0, -2, 18446744073709551614ull},
        {"A_ULONG", [] { return a_ulong({std::uint64_t{1} << 63}); }, 0, 0, 0, 0, int64_min, std::uint64_t{1} << 63},
        {"A_FLOAT truncated", [] { return a_float({-2.7f}); }, 0, 0, 0, 0, -2, 0},
        {"A_DOUBLE beyond the range", [] { return a_double({1e30}); }, 0, 0, 0, 0, int64_max, 0},
        {"A_TS_BOOL", [] { return ts(DATA_A_TS_BOOL, &DataValue::a_ts_bool, TS_BOOL{h, 3}); }, 0, 1, 1, 1, 1, 1},
        {"A_TS_SHORT", [] { return ts(DATA_A_TS_SHORT, &DataValue::a_ts_short, TS_SHORT{h, -4}); }, 0, -4, 65532, 0, 0, 0},
        {"A_TS_USHORT", [] { return ts(DATA_A_TS_USHORT, &DataValue::a_ts_ushort, TS_USHORT{h, 9}); }, 0, 9, 9, 0, 0, 0},
        {"A_TS_INT", [] { return ts(DATA_A_TS_INT, &DataValue::a_ts_int, TS_INT{h, -5}); }, 0, 0, 0, 4294967291u, 0, 0},
        {"A_TS_LONG", [] { return ts(DATA_A_TS_LONG, &DataValue::a_ts_long, TS_LONG{h, -7}); }, 0, 0, 0, 0, -7,
         static_cast<std::uint64_t>(-7)},
        {"A_TS_ULONG", [] { return ts(DATA_A_TS_ULONG, &DataValue::a_ts_ulong, TS_ULONG{h, 7}); }, 0, 0, 0, 0, 7, 7},
        {"INT scalar", [] { return scalar(DATA_INT, [](DataValue& u) { u.d_int = 9; }); }, 3, 0, 0, 0, 0, 0},
        {"NULL", [] { return null_value(); }, 0, 0, 0, 0, 0, 0},
        {"empty A_SHORT", [] { return empty(DATA_A_SHORT, &DataValue::a_short); }, 0, 0, 0, 0, 0, 0},
        {"empty A_SHORT past the end", [] { return empty(DATA_A_SHORT, &DataValue::a_short); }, 5, 0, 0, 0, 0, 0},
        {"empty A_ULONG", [] { return empty(DATA_A_ULONG, &DataValue::a_ulong); }, -1, 0, 0, 0, 0, 0},
        {"empty A_BYTE", [] { return wrapped(DATA_A_BYTE, [](Lent& l) { l.u().a_byte.data = l.array(std::vector<unsigned char>{}); }); },
         0, 0, 0, 0, 0, 0},
        {"empty A_TS_LONG", [] { return empty(DATA_A_TS_LONG, &DataValue::a_ts_long); }, 0, 0, 0, 0, 0, 0},
    };
    for (const WidthCase& c : cases) {
        const Built b = c.build();
        // The const reference makes the compiler confirm that these getters can be called on a
        // value that must not change.
        const EqData& v = *b.value;
        EXPECT_EQ(v.get_short(c.index), c.s) << c.what;
        EXPECT_EQ(v.get_ushort(c.index), c.us) << c.what;
        EXPECT_EQ(v.get_uint(c.index), c.ui) << c.what;
        EXPECT_EQ(v.get_long(c.index), c.l) << c.what;
        EXPECT_EQ(v.get_ulong(c.index), c.ul) << c.what;
    }
}
