// Time-stamped arrays of EqData. Caller buffers and lent element texts
// are heap allocations of exactly their stated size, so that a write past
// them shows up under AddressSanitizer.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "varim/values/eq_data.h"

using varim::EqData;

namespace {

// Checks how EqData stores, refuses, copies and hands out time-stamped array elements. A table
// pairs a setter with a checker for each element type, and both derive the header and payload from
// the index alone, so the checker needs no record of what was stored. One table-driven test takes
// each pair through the same steps: first and last index, the indices just outside, then a copy.
// The remaining tests build their own values for what the table can't express: gaps, type changes,
// refusals, cut texts, lent storage and caller buffers of different sizes.
struct Header {
    unsigned int sec = 0;
    unsigned short msec = 0;
    unsigned short status = 0;
};

// One typed pair per element type: `set` stores a value distinct for each
// index, `check` reads element i back and compares it with that value.
struct TypeCase {
    const char* name;
    int code;
    // Number of elements the type accepts, so valid indices run from 0 to max - 1. The range test
    // expects a store at max itself to be refused.
    int max;
    // Passes on the setter's own result: 1 when the element was stored, 0 when it was refused.
    std::function<int(EqData&, int)> set;
    // Returns false both when the getter refuses and when a value differs. The getter's result is
    // tested first, so the output is not compared after a refusal.
    std::function<bool(const EqData&, int, Header&)> check;
};

// The large base keeps the seconds of element 0 away from zero, the value an unset gap element
// reads as.
unsigned int sec_of(int i) { return 1700000000u + static_cast<unsigned>(i); }
// The remainder keeps the value within 0 to 999, so it repeats every 1000 elements: index 8191
// gives 191.
unsigned short msec_of(int i) { return static_cast<unsigned short>(i % 1000); }
// The added 1 makes the status of element 0 nonzero. The largest valid index, 8191, gives 24574,
// which fits 16 bits without wrapping.
unsigned short status_of(int i) { return static_cast<unsigned short>(i * 3 + 1); }

// T has to be named by the caller, because a lambda does not match std::function during deduction;
// Set and Get are deduced from the member pointers. The closures capture by value, since they are
// called long after this function has returned.
template <typename T, typename Set, typename Get>
TypeCase scalar_case(const char* name, int code, Set set, Get get, std::function<T(int)> value)
{
    return {name, code, 8192,
            [=](EqData& v, int i) { return (v.*set)(sec_of(i), msec_of(i), status_of(i), value(i), i); },
            [=](const EqData& v, int i, Header& h) {
                T out{};
                // Exact comparison also holds for float and double, because the expected value is
                // computed again by the same function that produced the stored one.
                return (v.*get)(&h.sec, &h.msec, &h.status, &out, i) == 1 && out == value(i);
            }};
}

// Types with plain payloads go through scalar_case. Structures, and payloads with a text or array,
// have handwritten pairs, because they need buffers or a comparison field by field.
std::vector<TypeCase> type_cases()
{
    std::vector<TypeCase> cases;
    cases.push_back(scalar_case<bool>("BOOL", DATA_A_TS_BOOL, &EqData::set_ts_bool, &EqData::get_ts_bool,
                                      [](int i) { return i % 2 == 1; }));
    cases.push_back(scalar_case<short>("SHORT", DATA_A_TS_SHORT, &EqData::set_ts_short, &EqData::get_ts_short,
                                       [](int i) { return static_cast<short>(-i); }));
    // Starts above the signed 16-bit range, so sign handling is exercised. From index 5536 the
    // cast wraps: index 8191 gives 68191 - 65536 = 2655, and the checker wraps the same way.
    cases.push_back(scalar_case<unsigned short>("USHORT", DATA_A_TS_USHORT, &EqData::set_ts_ushort,
                                                &EqData::get_ts_ushort,
                                                [](int i) { return static_cast<unsigned short>(60000 + i); }));
    // Index 8191 gives -819100000, still within int, so the multiplication does not overflow.
    cases.push_back(scalar_case<int>("INT", DATA_A_TS_INT, &EqData::set_ts_int, &EqData::get_ts_int,
                                     [](int i) { return -100000 * i; }));
    // Values lie above the signed 32-bit maximum and stay below the unsigned one: the last index
    // gives 4000008191.
    cases.push_back(scalar_case<unsigned int>("UINT", DATA_A_TS_UINT, &EqData::set_ts_uint, &EqData::get_ts_uint,
                                              [](int i) { return 4000000000u + static_cast<unsigned>(i); }));
    // The magnitude exceeds 32 bits, so a store that kept only the low half would read back
    // differently.
    cases.push_back(scalar_case<long long>("LONG", DATA_A_TS_LONG, &EqData::set_ts_long, &EqData::get_ts_long,
                                           [](int i) { return -(1LL << 40) - i; }));
    // The top bit is set, which a detour through a signed or floating type could disturb.
    cases.push_back(scalar_case<unsigned long long>("ULONG", DATA_A_TS_ULONG, &EqData::set_ts_ulong,
                                                    &EqData::get_ts_ulong,
                                                    [](int i) { return (1ULL << 63) + static_cast<unsigned>(i); }));
    cases.push_back(scalar_case<float>("FLOAT", DATA_A_TS_FLOAT, &EqData::set_ts_float, &EqData::get_ts_float,
                                       [](int i) { return 0.1f * static_cast<float>(i); }));
    cases.push_back(scalar_case<double>("DOUBLE", DATA_A_TS_DOUBLE, &EqData::set_ts_double,
                                        &EqData::get_ts_double, [](int i) { return 1e-300 * i + 0.1; }));

    cases.push_back({"STRING", DATA_A_TS_STRING, 8192,
                     [](EqData& v, int i) {
                         // The digits start at the 80th character and fall to the cut, so the
                         // checker expects the 79 letters alone.
                         const std::string s = std::string(79, 's') + std::to_string(i);  // cut to 79
                         return v.set_ts_str(sec_of(i), msec_of(i), status_of(i), s.c_str(), i);
                     },
                     [](const EqData& v, int i, Header& h) {
                         // Room for 79 characters and the terminator, with not a byte to spare.
                         auto out = std::make_unique<char[]>(80);
                         return v.get_ts_str(&h.sec, &h.msec, &h.status, out.get(), i) == 1 &&
                                std::string(out.get()) == std::string(79, 's');
                     }});
    cases.push_back({"USTR", DATA_A_TS_USTR, 1000,
                     [](EqData& v, int i) {
                         std::string s = std::string("u").append(std::to_string(i));
                         // The stated length is 0 although there is a text, so the setter has to
                         // measure up to the terminator. The string dies when the lambda returns,
                         // so the element needs its own copy for the later check to succeed.
                         USTR r{i, 1.5f, -2.5f, 1000 + i, {0, s.data()}};
                         return v.set_ts_ustr(sec_of(i), msec_of(i), status_of(i), &r, i);
                     },
                     [](const EqData& v, int i, Header& h) {
                         char text[80];
                         USTR r{};
                         // The length is the room on entry and the stored size, terminator
                         // included, on return: "u999" comes back as 5.
                         r.string = {sizeof text, text};
                         const std::string want = std::string("u").append(std::to_string(i));
                         return v.get_ts_ustr(&h.sec, &h.msec, &h.status, &r, i) == 1 && r.int1 == i &&
                                r.float1 == 1.5f && r.float2 == -2.5f && r.time == 1000 + i &&
                                std::string(text) == want && r.string.len == want.size() + 1;
                     }});
    cases.push_back({"XML", DATA_A_TS_XML, 128,
                     [](EqData& v, int i) {
                         std::string s = "<a>" + std::to_string(i) + "</a>";
                         XML r{{0, s.data()}};
                         return v.set_ts_xml(sec_of(i), msec_of(i), status_of(i), &r, i);
                     },
                     [](const EqData& v, int i, Header& h) {
                         XML r{{0, nullptr}};  // hands out the stored text
                         const std::string want = "<a>" + std::to_string(i) + "</a>";
                         // For index 0 the text "<a>0</a>" has 8 characters, so the length must be
                         // 9. The pointer belongs to the element and is read here before anything
                         // can replace it.
                         return v.get_ts_xml(&h.sec, &h.msec, &h.status, &r, i) == 1 && r.text.val != nullptr &&
                                std::string(r.text.val) == want && r.text.len == want.size() + 1;
                     }});
    cases.push_back({"XY", DATA_A_TS_XY, 8192,
                     [](EqData& v, int i) {
                         XY r{static_cast<float>(i), -1.0f};
                         return v.set_ts_xy(sec_of(i), msec_of(i), status_of(i), &r, i);
                     },
                     [](const EqData& v, int i, Header& h) {
                         XY r{};
                         return v.get_ts_xy(&h.sec, &h.msec, &h.status, &r, i) == 1 &&
                                r == XY{static_cast<float>(i), -1.0f};
                     }});
    cases.push_back({"IIII", DATA_A_TS_IIII, 8192,
                     [](EqData& v, int i) {
                         // The index appears with opposite signs in the first and last field, so
                         // swapped or shifted fields would not compare equal.
                         IIII r{i, 2, 3, -i};
                         return v.set_ts_iiii(sec_of(i), msec_of(i), status_of(i), &r, i);
                     },
                     [](const EqData& v, int i, Header& h) {
                         IIII r{};
                         return v.get_ts_iiii(&h.sec, &h.msec, &h.status, &r, i) == 1 && r == IIII{i, 2, 3, -i};
                     }});
    cases.push_back({"IFFF", DATA_A_TS_IFFF, 8192,
                     [](EqData& v, int i) {
                         IFFF r{i, 0.5f, 1.5f, 2.5f};
                         return v.set_ts_ifff(sec_of(i), msec_of(i), status_of(i), &r, i);
                     },
                     [](const EqData& v, int i, Header& h) {
                         IFFF r{};
                         return v.get_ts_ifff(&h.sec, &h.msec, &h.status, &r, i) == 1 &&
                                r == IFFF{i, 0.5f, 1.5f, 2.5f};
                     }});
    cases.push_back({"XYZS", DATA_A_TS_XYZS, 8192,
                     [](EqData& v, int i) {
                         std::string s = "loc" + std::to_string(i);
                         XYZS r{i, 1, 2, 3, {0, s.data()}};
                         return v.set_ts_xyzs(sec_of(i), msec_of(i), status_of(i), &r, i);
                     },
                     [](const EqData& v, int i, Header& h) {
                         auto area = std::make_unique<char[]>(64);
                         XYZS r{};
                         r.location = {64, area.get()};
                         const std::string want = "loc" + std::to_string(i);
                         return v.get_ts_xyzs(&h.sec, &h.msec, &h.status, &r, i) == 1 && r.status == i &&
                                r.x == 1 && r.y == 2 && r.z == 3 && std::string(area.get()) == want &&
                                r.location.len == want.size() + 1;
                     }});
    cases.push_back({"SPECTRUM", DATA_A_TS_SPECTRUM, 128,
                     [](EqData& v, int i) {
                         std::string c = std::string("c").append(std::to_string(i));
                         // Both the comment and the floats are local, so the element must copy
                         // them before the setter returns.
                         std::vector<float> d{static_cast<float>(i), 2.0f, 3.0f};
                         SPECTRUM r{{0, c.data()}, 100 + i, 0.5f, 0.25f, 7u, {3, d.data()}};
                         return v.set_ts_spect(sec_of(i), msec_of(i), status_of(i), &r, i);
                     },
                     [](const EqData& v, int i, Header& h) {
                         auto comment = std::make_unique<char[]>(80);
                         // Exactly as many floats as were stored; one more written here would land
                         // outside the allocation.
                         auto data = std::make_unique<float[]>(3);
                         SPECTRUM r{};
                         r.comment = {80, comment.get()};
                         r.data = {3, data.get()};
                         const std::string want = std::string("c").append(std::to_string(i));
                         return v.get_ts_spect(&h.sec, &h.msec, &h.status, &r, i) == 1 && r.time == 100 + i &&
                                r.x_start == 0.5f && r.x_step == 0.25f && r.status == 7u &&
                                std::string(comment.get()) == want && r.comment.len == want.size() + 1 &&
                                r.data.len == 3 && data[0] == static_cast<float>(i) && data[2] == 3.0f;
                     }});
    cases.push_back({"GSPECTRUM", DATA_A_TS_GSPECTRUM, 64,
                     [](EqData& v, int i) {
                         std::string c = std::string("g").append(std::to_string(i));
                         std::vector<float> d{static_cast<float>(i)};
                         GSPECTRUM r{};
                         r.comment = {0, c.data()};
                         r.id = 11u;
                         r.time = 200 + i;
                         // Two groups of three would make six floats, yet the data below hold one.
                         // The test expects these counts to be stored as given, without being
                         // matched against the array length.
                         r.groups = 2;
                         r.group_size = 3;
                         r.group_inc = 0.75f;
                         r.stat_mask = 0x81u;
                         // This and the next value sit well past the start of their arrays, so
                         // copying only the leading entries would be noticed.
                         r.statistics[23] = 4.5f;
                         r.timing_param[7] = -9;
                         r.data = {1, d.data()};
                         return v.set_ts_gspect(sec_of(i), msec_of(i), status_of(i), &r, i);
                     },
                     [](const EqData& v, int i, Header& h) {
                         GSPECTRUM r{};  // no buffers: the stored data are handed out
                         return v.get_ts_gspect(&h.sec, &h.msec, &h.status, &r, i) == 1 && r.id == 11u &&
                                r.time == 200 + i && r.groups == 2 && r.group_size == 3 && r.group_inc == 0.75f &&
                                r.stat_mask == 0x81u && r.statistics[23] == 4.5f && r.timing_param[7] == -9 &&
                                r.comment.len == 0 && r.data.len == 1 && r.data.val != nullptr &&
                                r.data.val[0] == static_cast<float>(i);
                     }});
    return cases;
}

}  // namespace

// Runs the same sequence for each entry of the table, on a fresh value each time. A failed ASSERT
// leaves the whole test, so the types after it are not tried in that run.
TEST(EqDataTs, EveryTypeAcceptsItsIndexRangeAndReadsBack)
{
    for (const TypeCase& c : type_cases()) {
        SCOPED_TRACE(c.name);
        EqData v;
        ASSERT_EQ(c.set(v, 0), 1);
        EXPECT_EQ(v.type(), c.code);
        EXPECT_EQ(v.length(), 1);

        // One store at the last index must grow the array in a single step, for example from 1
        // element to 8192 for the scalar types.
        ASSERT_EQ(c.set(v, c.max - 1), 1);
        EXPECT_EQ(v.length(), c.max);
        // The two indices just outside the range must be refused, and the length check after them
        // shows that a refusal does not grow the array.
        EXPECT_EQ(c.set(v, c.max), 0);
        EXPECT_EQ(c.set(v, -1), 0);
        EXPECT_EQ(v.length(), c.max);

        // Element 0 was stored before the growth, so reading it now shows that enlarging the array
        // kept what was there.
        for (const int i : {0, c.max - 1}) {
            Header h;
            EXPECT_TRUE(c.check(v, i, h)) << "index " << i;
            EXPECT_EQ(h.sec, sec_of(i));
            EXPECT_EQ(h.msec, msec_of(i));
            EXPECT_EQ(h.status, status_of(i));
        }
        Header h;
        EXPECT_FALSE(c.check(v, c.max, h));
        EXPECT_FALSE(c.check(v, -1, h));

        // A copy reads back the same.
        EqData copy(v);
        EXPECT_TRUE(copy == v);
        EXPECT_TRUE(c.check(copy, c.max - 1, h));
    }
}

TEST(EqDataTs, SimpleElementReadsBackWithItsHeader)
{
    EqData v;
    EXPECT_EQ(v.set_ts_int(100, 250, 3, 42, 0), 1);
    EXPECT_EQ(v.type(), DATA_A_TS_INT);
    EXPECT_EQ(v.length(), 1);
    unsigned int sec = 0;
    unsigned short msec = 0, status = 0;
    int value = 0;
    // get_tsd goes by the value's current type, so the destination must match that type; here it
    // is an int.
    EXPECT_EQ(v.get_tsd(&sec, &msec, &status, &value, 0), 1);
    EXPECT_EQ(sec, 100u);
    EXPECT_EQ(msec, 250);
    EXPECT_EQ(status, 3);
    EXPECT_EQ(value, 42);
    EXPECT_EQ(v.get_tsd(&sec, &msec, &status, &value, 1), 0);  // index == count
    // Null destinations are accepted and skipped, and the result still tells that the element
    // exists.
    EXPECT_EQ(v.get_tsd(nullptr, nullptr, nullptr, nullptr, 0), 1);
}

TEST(EqDataTs, CountGrowsAndGapsReadAsZero)
{
    EqData v;
    // The first store goes to index 5 of an empty value, so elements 0 to 4 come into being unset.
    // The later store at index 2 fills one of them and leaves the length at 6.
    v.set_ts_float(1, 2, 3, 5.5f, 5);
    EXPECT_EQ(v.set_ts_float(4, 5, 6, 2.5f, 2), 1);
    EXPECT_EQ(v.length(), 6);
    // The nines make sure the zeros expected below were really written by the getter.
    unsigned int sec = 9;
    unsigned short msec = 9, status = 9;
    float f = 9;
    EXPECT_EQ(v.get_ts_float(&sec, &msec, &status, &f, 1), 1);
    EXPECT_EQ(sec, 0u);
    EXPECT_EQ(msec, 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(f, 0.0f);

    // A typed setter of another type starts over.
    EXPECT_EQ(v.set_ts_int(1, 1, 1, 7, 0), 1);
    EXPECT_EQ(v.type(), DATA_A_TS_INT);
    EXPECT_EQ(v.length(), 1);
    // The same type keeps its elements.
    EXPECT_EQ(v.set_ts_int(1, 1, 1, 8, 3), 1);
    EXPECT_EQ(v.length(), 4);
    int i = 0;
    v.get_ts_int(nullptr, nullptr, nullptr, &i, 0);
    EXPECT_EQ(i, 7);
}

// Contrasts the generic setter with the typed ones: set_tsd never changes the type, so it refuses
// a value that is not a time-stamped array, while a typed setter starts over with its own type.
TEST(EqDataTs, RefusalsLeaveTheValueUnchanged)
{
    EqData v;
    v.set_ts_double(1, 1, 1, 1.0, 0);
    double d = 2.0;
    EXPECT_EQ(v.set_tsd(1, 1, 1, nullptr, 0), 0);
    EXPECT_EQ(v.length(), 1);

    EqData other;
    other.set(5);
    EXPECT_EQ(other.set_tsd(1, 1, 1, &d, 0), 0);
    EXPECT_EQ(other.type(), DATA_INT);
    EXPECT_EQ(other.get_tsd(nullptr, nullptr, nullptr, &d, 0), 0);
    other.set_type(DATA_KEYVAL);
    EXPECT_EQ(other.set_tsd(1, 1, 1, &d, 0), 0);
    other.set_type(1011);
    EXPECT_EQ(other.set_tsd(1, 1, 1, &d, 0), 0);

    // set_tsd on a value made time-stamped by set_type.
    EqData t;
    // set_type must come first, because set_tsd takes the element type from the value. The store
    // at index 10 then creates 11 elements.
    t.set_type(DATA_A_TS_UINT);
    unsigned int u = 77;
    EXPECT_EQ(t.set_tsd(5, 6, 7, &u, 10), 1);
    EXPECT_EQ(t.length(), 11);
    // A typed getter of another type refuses; get_tsd reads it.
    int as_int = 0;
    EXPECT_EQ(t.get_ts_int(nullptr, nullptr, nullptr, &as_int, 10), 0);
    EXPECT_EQ(as_int, 0);
    unsigned int out = 0;
    EXPECT_EQ(t.get_tsd(nullptr, nullptr, nullptr, &out, 10), 1);
    EXPECT_EQ(out, 77u);
}

TEST(EqDataTs, StringElementsAreCutTo79Characters)
{
    EqData v;
    EXPECT_EQ(v.set_ts_str(1, 2, 3, std::string(100, 'x').c_str(), 0), 1);
    // The length counts the terminator, so a text cut to 79 characters reports 80.
    EXPECT_EQ(v.string_length(0), 80);
    auto out = std::make_unique<char[]>(80);
    EXPECT_EQ(v.get_ts_str(nullptr, nullptr, nullptr, out.get(), 0), 1);
    EXPECT_EQ(std::string(out.get()), std::string(79, 'x'));

    // Overwriting with a short text, then with the element's own text.
    EXPECT_EQ(v.set_ts_str(1, 2, 3, "ab", 0), 1);
    EXPECT_EQ(v.string_length(0), 3);
    // Fetched after "ab" was stored, so it points into the element that is about to be
    // overwritten. The setter has to read its source before it destroys or overwrites it; "ab"
    // read from its second character leaves "b".
    const char* own = v.data_block()->data.u.a_ts_string.val[0].value.val;
    EXPECT_EQ(v.set_ts_str(1, 2, 3, own + 1, 0), 1);
    v.get_ts_str(nullptr, nullptr, nullptr, out.get(), 0);
    EXPECT_STREQ(out.get(), "b");
}

TEST(EqDataTs, StringElementOfACopyTakesA79CharacterText)
{
    // The copy makes its own element texts from short ones; a full text
    // stored afterwards must fit.
    EqData v;
    v.set_ts_str(1, 1, 1, "a", 0);
    v.set_ts_str(1, 1, 1, "", 1);
    EqData copy(v);
    const std::string full(79, 'f');
    EXPECT_EQ(copy.set_ts_str(2, 2, 2, full.c_str(), 0), 1);
    EXPECT_EQ(copy.set_ts_str(2, 2, 2, full.c_str(), 1), 1);
    auto out = std::make_unique<char[]>(80);
    copy.get_ts_str(nullptr, nullptr, nullptr, out.get(), 1);
    EXPECT_EQ(std::string(out.get()), full);
    // The original must still hold its short text, which shows that the copy does not share
    // element texts with it.
    v.get_ts_str(nullptr, nullptr, nullptr, out.get(), 0);
    EXPECT_STREQ(out.get(), "a");
}

TEST(EqDataTs, StringElementOfALentArrayTakesA79CharacterText)
{
    // A decoded value: two elements whose texts have exactly their length.
    auto elements = std::make_unique<TS_STRING[]>(2);
    // The texts come from new[] and are not released here, because the value takes them over. The
    // element array itself stays with its unique_ptr, so the value must not free it.
    char* a = new char[2]{'a', '\0'};
    char* b = new char[1]{'\0'};
    elements[0] = {{1, 0, 0}, {2, a}};
    elements[1] = {{2, 0, 0}, {1, b}};
    EqDataBlock block;
    // Clears the fields not set below, so the value does not read indeterminate ones.
    std::memset(&block, 0, sizeof block);
    block.data.type = DATA_A_TS_STRING;
    block.data.u.a_ts_string = {2, elements.get()};
    {
        EqData v(&block, false);  // takes the element texts over
        const std::string full(79, 'l');
        // This element's text has room for the terminator only, so storing 79 characters needs a
        // new allocation of at least 80 bytes.
        EXPECT_EQ(v.set_ts_str(3, 0, 0, full.c_str(), 1), 1);
        // Index 2 lies behind the two lent elements, so the value must move to a larger array of
        // its own while keeping elements 0 and 1.
        EXPECT_EQ(v.set_ts_str(3, 0, 0, full.c_str(), 2), 1);
        EXPECT_EQ(v.length(), 3);
        auto out = std::make_unique<char[]>(80);
        v.get_ts_str(nullptr, nullptr, nullptr, out.get(), 0);
        EXPECT_STREQ(out.get(), "a");
        v.get_ts_str(nullptr, nullptr, nullptr, out.get(), 1);
        EXPECT_EQ(std::string(out.get()), full);
    }
}

TEST(EqDataTs, UstrTextIsStoredWholeAndReadIntoTheCallersRoom)
{
    EqData v;
    std::string text(100, 'u');
    USTR in{1, 2, 3, 4, {0, text.data()}};
    ASSERT_EQ(v.set_ts_ustr(1, 1, 1, &in, 0), 1);
    // Unlike a string element, this text is not cut: 100 characters and the terminator give 101.
    EXPECT_EQ(v.string_length(0), 101);

    std::vector<char> big(200);
    USTR r{};
    r.string = {200, big.data()};
    EXPECT_EQ(v.get_ts_ustr(nullptr, nullptr, nullptr, &r, 0), 1);
    EXPECT_EQ(std::string(big.data()), text);
    EXPECT_EQ(r.string.len, 101u);

    // A smaller room receives what fits, terminated; the length tells the
    // stored size.
    auto small = std::make_unique<char[]>(20);
    // The room is stated again before each call, because the previous call replaced it with the
    // stored size of 101. Reusing that number would promise more room than the 20 bytes here.
    r.string = {20, small.get()};
    EXPECT_EQ(v.get_ts_ustr(nullptr, nullptr, nullptr, &r, 0), 1);
    EXPECT_EQ(std::string(small.get()), std::string(19, 'u'));
    EXPECT_EQ(r.string.len, 101u);

    // A text pointer without a stated length receives the terminator
    // alone; the length tells the room the text needs.
    small[0] = 'x';
    r.string = {0, small.get()};
    EXPECT_EQ(v.get_ts_ustr(nullptr, nullptr, nullptr, &r, 0), 1);
    EXPECT_EQ(small[0], '\0');
    EXPECT_EQ(small[1], 'u');   // nothing beyond it
    EXPECT_EQ(r.string.len, 101u);

    // Without a buffer the length becomes 0; a null text stays none.
    r.string = {50, nullptr};
    EXPECT_EQ(v.get_ts_ustr(nullptr, nullptr, nullptr, &r, 0), 1);
    EXPECT_EQ(r.string.len, 0u);
    // The null pointer decides, not the stated length of 7: the element ends up without text, and
    // a caller's buffer then receives an empty string.
    USTR none{5, 0, 0, 0, {7, nullptr}};
    EXPECT_EQ(v.set_ts_ustr(1, 1, 1, &none, 0), 1);
    EXPECT_EQ(v.string_length(0), 0);
    r.string = {20, small.get()};
    EXPECT_EQ(v.get_ts_ustr(nullptr, nullptr, nullptr, &r, 0), 1);
    EXPECT_STREQ(small.get(), "");
    EXPECT_EQ(r.int1, 5);
}

TEST(EqDataTs, XmlTextIntoTheCallersRoomIsTerminated)
{
    EqData v;
    std::string text = "0123456789";
    XML in{{0, text.data()}};
    ASSERT_EQ(v.set_ts_xml(1, 1, 1, &in, 0), 1);

    auto room = std::make_unique<char[]>(8);
    // A non-null pointer asks for a copy instead of the stored text. Eight bytes take seven
    // characters and the terminator, while the length still reports the full 11.
    XML r{{8, room.get()}};
    EXPECT_EQ(v.get_ts_xml(nullptr, nullptr, nullptr, &r, 0), 1);
    EXPECT_STREQ(room.get(), "0123456");
    EXPECT_EQ(r.text.len, 11u);
}

TEST(EqDataTs, SpectrumFloatsIntoTheCallersRoomAndReplacement)
{
    EqData v;
    std::vector<float> big(1000);
    // Each float equals its index, so a value read back tells which position it came from.
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<float>(i);
    std::string comment(100, 'c');
    SPECTRUM in{{0, comment.data()}, 5, 0, 1, 0, {1000, big.data()}};
    ASSERT_EQ(v.set_ts_spect(1, 1, 1, &in, 0), 1);
    // For a spectrum the string length is that of the comment, not of the float data.
    EXPECT_EQ(v.string_length(0), 101);

    // A caller array of 10 floats receives 10; the count tells 1000. The
    // comment area takes 79 characters.
    auto floats = std::make_unique<float[]>(10);
    auto area = std::make_unique<char[]>(80);
    SPECTRUM r{};
    r.data = {10, floats.get()};
    r.comment = {80, area.get()};
    EXPECT_EQ(v.get_ts_spect(nullptr, nullptr, nullptr, &r, 0), 1);
    EXPECT_EQ(r.data.len, 1000u);
    EXPECT_EQ(floats[9], 9.0f);
    EXPECT_EQ(std::string(area.get()), std::string(79, 'c'));
    EXPECT_EQ(r.comment.len, 101u);
    // A data pointer with a count of 0 receives no float.
    float untouched = -1;
    r.data = {0, &untouched};
    EXPECT_EQ(v.get_ts_spect(nullptr, nullptr, nullptr, &r, 0), 1);
    EXPECT_EQ(untouched, -1.0f);
    EXPECT_EQ(r.data.len, 1000u);

    // Overwriting with 10 floats releases the 1000; without a caller
    // array the stored floats are handed out.
    SPECTRUM small{{0, nullptr}, 6, 0, 1, 0, {10, big.data() + 500}};
    ASSERT_EQ(v.set_ts_spect(1, 1, 1, &small, 0), 1);
    // The null data pointer is what asks the getter to hand out the stored floats instead of
    // copying them.
    SPECTRUM h{};
    EXPECT_EQ(v.get_ts_spect(nullptr, nullptr, nullptr, &h, 0), 1);
    EXPECT_EQ(h.data.len, 10u);
    ASSERT_NE(h.data.val, nullptr);
    EXPECT_EQ(h.data.val[9], 509.0f);
    EXPECT_EQ(h.comment.len, 0u);

    // An element set from its own stored floats.
    SPECTRUM self = h;
    self.data.len = 5;
    ASSERT_EQ(v.set_ts_spect(1, 1, 1, &self, 0), 1);
    // Clearing the pointer matters for the next call too: left in place, it would be taken as a
    // caller's array with room for 10 floats and be written through.
    h = SPECTRUM{};  // the floats handed out before are gone
    EXPECT_EQ(v.get_ts_spect(nullptr, nullptr, nullptr, &h, 0), 1);
    EXPECT_EQ(h.data.len, 5u);
    EXPECT_EQ(h.data.val[4], 504.0f);
}
