// Small compound records, the record arrays A_TDS, A_XY, A_USTR and A_XYZS,
// UniversalString, and the KEYVAL key list of an EqData.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "eq_data_support.h"
#include "varim/values/eq_data.h"
#include "varim/values/eq_errors.h"

using varim::BoundedArray;
using varim::EqData;
using varim::Timestamp;
using varim::UniversalString;

namespace {

// Reads the slot directly without comparing it to the length, so a test can look at a slot just
// freed by a removal; a null text marks such a slot. The slot must lie within the allocated
// entries, and the text must end in a zero.
std::string entry(const EqData& v, int slot)
{
    const KEYVAL& e = u(v).keyval.val[slot];
    return e.text.val == nullptr ? "<empty>" : std::string(e.text.val);
}

}  // namespace

// ------------------------------------------------------------------------
// Single records

TEST(EqDataRecords, SingleRecordsRoundTrip)
{
    // The argument types alone choose the record: long, float and unsigned char select TDS, two
    // floats XY, four ints IIII. The suffixes and casts in these calls therefore decide the type
    // of the value.
    EqData v;
    v.set(100L, 1.5f, static_cast<unsigned char>(3));
    ASSERT_NE(v.get_tds(), nullptr);
    long t = 0;
    float d = 0;
    unsigned char st = 0;
    EXPECT_EQ(v.get_tds(&t, &d, &st), 1);
    EXPECT_EQ(t, 100);
    EXPECT_EQ(d, 1.5f);
    EXPECT_EQ(st, 3);

    v.set(1.0f, 2.0f);
    EXPECT_EQ(v.type(), DATA_XY);
    float x = 0, y = 0;
    EXPECT_EQ(v.get_xy(&x, &y), 1);
    EXPECT_EQ(y, 2.0f);
    // After the change to XY both TDS getters refuse: the pointer form gives null, and the copying
    // form returns 0 and leaves its outputs alone, so t still holds 100 from the earlier call.
    EXPECT_EQ(v.get_tds(), nullptr);
    EXPECT_EQ(v.get_tds(&t, &d, &st), 0);
    EXPECT_EQ(t, 100);  // untouched

    v.set(1, 2, 3, 4);
    EXPECT_EQ(v.type(), DATA_IIII);
    EXPECT_EQ(v.get_iiii()->int4, 4);
    v.set(7, 1.5f, 2.5f, -0.5f);
    EXPECT_EQ(v.type(), DATA_IFFF);
    EXPECT_EQ(v.get_ifff()->float3, -0.5f);
    v.set(10L, 20L, 3, 4);
    EXPECT_EQ(v.type(), DATA_TTII);
    long t1 = 0, t2 = 0;
    int i1 = 0, i2 = 0;
    EXPECT_EQ(v.get_ttii(&t1, &t2, &i1, &i2), 1);
    EXPECT_EQ(t2, 20);
    EXPECT_EQ(i2, 4);
    EXPECT_EQ(v.get_xy(), nullptr);
    EXPECT_EQ(v.get_iiii(), nullptr);
    EXPECT_EQ(v.get_ifff(), nullptr);
    EXPECT_EQ(v.get_xml(), nullptr);

    // Setting a value from its own record.
    v.set(*v.get_ttii());
    // The argument of the preceding call was a reference into the value's own storage. The time
    // must be copied out before that storage is released or cleared, or it would be lost.
    EXPECT_EQ(v.get_ttii()->time1, 10);
}

TEST(EqDataRecords, RecordsFromArrays)
{
    // get_iiii, get_ifff and get_ttii read the first four elements of some
    // arrays; floating elements are truncated toward zero.
    EqData floats;
    for (int i = 0; i < 4; ++i)
        floats.set(static_cast<float>(i) + 0.75f - 2.0f, i);  // -1.25, -0.25, 0.75, 1.75
    // Starting from 9 makes the expected 0 in b meaningful: -0.25 truncates to 0, where rounding
    // down would give -1.
    int a = 9, b = 9, c = 9, d = 9;
    EXPECT_EQ(floats.get_iiii(&a, &b, &c, &d), 1);
    EXPECT_EQ(a, -1);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(d, 1);
    int n = 0;
    float f1 = 0, f2 = 0, f3 = 0;
    // Only the first element is converted to int (-1.25 becomes -1); the other three are passed on
    // as floats with their fractions.
    EXPECT_EQ(floats.get_ifff(&n, &f1, &f2, &f3), 1);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(f1, -0.25f);
    EXPECT_EQ(f3, 1.75f);

    EqData doubles;
    // Element 0 is 1e12, far outside int, and the others are 1, 2 and 3. Converting such a double
    // to int directly is undefined in C++, so the getter has to limit it first and yields the
    // largest int.
    for (int i = 0; i < 4; ++i)
        doubles.set(1e12 * (i == 0 ? 1 : 0) + i, i);
    EXPECT_EQ(doubles.get_iiii(&a, &b, &c, &d), 1);
    EXPECT_EQ(a, std::numeric_limits<int>::max());
    EXPECT_EQ(d, 3);

    EqData ints;
    // The elements are -1, -2, -3, -4. They can be read as two times and two ints, or as one int
    // and three floats.
    for (int i = 0; i < 4; ++i)
        ints.set(-i - 1, i);
    long t1 = 0, t2 = 0;
    int i1 = 0, i2 = 0;
    EXPECT_EQ(ints.get_ttii(&t1, &t2, &i1, &i2), 1);
    EXPECT_EQ(t1, -1);
    EXPECT_EQ(t2, -2);
    EXPECT_EQ(i2, -4);
    EXPECT_EQ(ints.get_ifff(&n, &f1, &f2, &f3), 1);
    EXPECT_EQ(f3, -4.0f);

    // Fewer than four elements, or another array type: 0, nothing written.
    EqData three;
    for (int i = 0; i < 3; ++i)
        three.set(i, i);
    // The marker 42, and the -1 left in t1 by the earlier read, show that a refused call writes
    // none of its outputs.
    a = 42;
    EXPECT_EQ(three.get_iiii(&a, &b, &c, &d), 0);
    EXPECT_EQ(three.get_ttii(&t1, &t2, &i1, &i2), 0);
    EXPECT_EQ(a, 42);
    EXPECT_EQ(t1, -1);
    // The float array has its four elements, so here the element type is the reason for the
    // refusal: get_ttii does not take times from floats, though get_iiii accepts the same array.
    EXPECT_EQ(floats.get_ttii(&t1, &t2, &i1, &i2), 0);
}

TEST(EqDataRecords, UstrAndUniversalString)
{
    EqData v;
    // 100 characters and a zero make the count of 101 passed below. The record keeps 79 characters
    // and its own zero, so its length is 80.
    const std::string long_text(100, 'u');
    v.set(USTR{1, 2.0f, 3.0f, 4, {101, const_cast<char*>(long_text.c_str())}});
    EXPECT_EQ(v.type(), DATA_USTR);
    EXPECT_EQ(std::string(v.get_string_view()), std::string(79, 'u'));
    EXPECT_EQ(v.length(), 80);
    // A null text with count 0 is stored as an empty text, and the length of 1 is its zero.
    v.set(USTR{1, 2.0f, 3.0f, 4, {0, nullptr}});
    EXPECT_EQ(v.length(), 1);

    // The extra 900 milliseconds are cut off, not rounded: the time read back is 1700000000 and
    // not the next second.
    const UniversalString us{-3, 1.5f, 2.5f, Timestamp(1700000000) + std::chrono::milliseconds(900), "label"};
    v.set(us);
    const UniversalString back = v.get_universal_string();
    EXPECT_EQ(back.int1, -3);
    EXPECT_EQ(back.float2, 2.5f);
    EXPECT_EQ(back.time, Timestamp(1700000000));  // whole seconds
    EXPECT_EQ(back.string, "label");

    // The record's own text, set again.
    v.set(*v.get_ustr());
    // The record passed in the call before holds a pointer to the value's own text, so the text
    // must be copied before the old storage goes.
    EXPECT_EQ(v.get_universal_string().string, "label");

    EqData n;
    n.set(5);
    EXPECT_THROW(n.get_universal_string(), varim::Error);
    EXPECT_EQ(thrown_text([&] { n.get_universal_string(); }), "Unable to retrieve universal string from INT of length 1");
    // An A_USTR without elements is refused by the form without an index, and the message reports
    // the length 0. Once elements exist, that form reads element 0.
    n.set_type(DATA_A_USTR);
    EXPECT_EQ(thrown_text([&] { n.get_universal_string(); }),
              "Unable to retrieve universal string from A_USTR of length 0");
    for (int i = 0; i < 3; ++i)
        n.set(UniversalString{i, 0, 0, Timestamp(i), "e" + std::to_string(i)}, i);
    EXPECT_EQ(n.get_universal_string().string, "e0");
    EXPECT_EQ(n.get_universal_string(2).string, "e2");
    EXPECT_EQ(n.get_universal_string(2).time, Timestamp(2));
    // Three elements make 2 the last valid index. The error for an index has another type and text
    // than the one for an unsuitable value.
    EXPECT_EQ(thrown_text([&] { n.get_universal_string(3); }), "Index out of range (A_USTR): 3");
    EXPECT_THROW(n.get_universal_string(-1), std::out_of_range);
    // The indexed form insists on an array: a single USTR is refused even for index 0.
    EXPECT_EQ(thrown_text([&] { v.get_universal_string(0); }), "Data type is not A_USTR: USTR");
}

TEST(EqDataRecords, Xml)
{
    EqData v;
    v.set_xml("<a/>");
    EXPECT_EQ(v.type(), DATA_XML);
    EXPECT_EQ(v.length(), 5);
    EXPECT_STREQ(v.get_xml(), "<a/>");

    // 0x1000000 characters and a zero would need one byte more than an XML value may hold, so the
    // last character is dropped: 0xFFFFFF characters and the zero give a length of 0x1000000.
    const std::string huge(0x1000000, 'x');
    v.set_xml(huge);
    EXPECT_EQ(v.length(), 0x1000000);
    EXPECT_EQ(std::strlen(v.get_xml()), 0xFFFFFFu);
}

// ------------------------------------------------------------------------
// Record arrays

TEST(EqDataRecords, IndexedSettersLargestIndex)
{
    struct Case {
        const char* name;
        int largest;
        std::function<void(EqData&, int)> set;
    };
    // The largest index is one below the array's capacity, which differs by type: 2000 TDS, 8192
    // XY, 8000 USTR and 1000 XYZS.
    const Case cases[] = {
        {"A_TDS", 1999, [](EqData& v, int i) { v.set(TDS{1, 2.0f, 3}, i); }},
        {"A_XY", 8191, [](EqData& v, int i) { v.set(XY{1.0f, 2.0f}, i); }},
        {"A_USTR", 7999, [](EqData& v, int i) { v.set(1, 2.0f, 3.0f, 4L, std::string("t"), i); }},
        {"A_XYZS", 999, [](EqData& v, int i) { v.set_xyzs(1, 2.0f, 3.0f, 4.0f, "loc", i); }},
    };
    for (const Case& c : cases) {
        EqData fresh;
        // Refused on a fresh value: the message names its type (NULL) and
        // the value stays NULL.
        EXPECT_EQ(thrown_text([&] { c.set(fresh, c.largest + 1); }),
                  "Index out of range (NULL): " + std::to_string(c.largest + 1));
        EXPECT_EQ(fresh.type(), DATA_NULL);
        // One call at the largest index creates the array with all lower elements, so the length
        // is at once the full capacity.
        c.set(fresh, c.largest);
        EXPECT_EQ(fresh.length(), c.largest + 1) << c.name;
        // By now the value has its array type, so the same refused index gives a message with that
        // type, and the length stays as it was.
        EXPECT_EQ(thrown_text([&] { c.set(fresh, c.largest + 1); }),
                  std::string("Index out of range (") + c.name + "): " + std::to_string(c.largest + 1));
        EXPECT_THROW(c.set(fresh, -1), std::out_of_range) << c.name;
        EXPECT_EQ(fresh.length(), c.largest + 1) << c.name;
        // Every element is readable.
        EqData copy(fresh);
        // Copying goes through the whole array, in which all elements but the last are gaps that
        // were never set.
        EXPECT_EQ(copy.length(), c.largest + 1) << c.name;
    }
}

TEST(EqDataRecords, IndexedSettersGapsAndTexts)
{
    // Setting index 5 first leaves elements 0 to 4 as gaps with zero fields, a null text and count
    // 0. Code that walks such an array must allow for a null text in any element below the length.
    EqData v;
    v.set(USTR{7, 0, 0, 0, {2, const_cast<char*>("a")}}, 5);
    EXPECT_EQ(v.type(), DATA_A_USTR);
    EXPECT_EQ(v.length(), 6);
    for (int i = 0; i < 5; ++i) {
        const USTR* e = v.get_ustr(i);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->int1, 0);
        EXPECT_EQ(e->string.val, nullptr);
        EXPECT_EQ(e->string.len, 0u);
    }
    int n = 0;
    float f1 = 0, f2 = 0;
    long t = 0;
    char* text = nullptr;
    // The text comes out as a pointer and not in a caller's buffer.
    EXPECT_EQ(v.get_ustr(&n, &f1, &f2, &t, &text, 5), 1);
    EXPECT_EQ(n, 7);
    EXPECT_STREQ(text, "a");

    // Texts are cut at the slot: 79 characters, locations 63.
    const std::string long_text(100, 'l');
    v.set(USTR{1, 0, 0, 0, {101, const_cast<char*>(long_text.c_str())}}, 2);
    EXPECT_EQ(v.get_universal_string(2).string, std::string(79, 'l'));
    EXPECT_EQ(v.string_length(2), 80);
    // An element set from another element of the same array.
    v.set(*v.get_ustr(2), 4);
    EXPECT_EQ(v.get_universal_string(4).string, std::string(79, 'l'));
    // The texts of one array lie in a single block of 80-byte slots, so the texts of elements 4
    // and 2 are 160 bytes apart. This also shows that element 4 received its own copy and does not
    // share the pointer of its source.
    EXPECT_EQ(v.get_ustr(4)->string.val, v.get_ustr(2)->string.val + 2 * 80);

    EqData places;
    // A location slot has 64 bytes: 63 of the 70 characters and the zero. The temporary string
    // lives until the call returns, so the pointer into it is valid during the copy.
    places.set_xyzs(1, 1, 2, 3, std::string(70, 'p').c_str(), 0);
    int status = 0;
    float x = 0, y = 0, z = 0;
    char* location = nullptr;
    EXPECT_EQ(places.get_xyzs(&status, &x, &y, &z, &location, 0), 1);
    EXPECT_EQ(std::string(location), std::string(63, 'p'));
    EXPECT_EQ(places.string_length(0), 64);
    // An element set with a null location gets an empty text of its own, while the gap at index 2
    // keeps a null pointer. The two states are distinct.
    places.set(XYZS{2, 0, 0, 0, {0, nullptr}}, 3);
    EXPECT_EQ(places.length(), 4);
    EXPECT_STREQ(places.get_xyzs(3)->location.val, "");
    EXPECT_EQ(places.get_xyzs(2)->location.val, nullptr);

    EqData xy;
    // Writing a lower index afterwards fills the gap and does not shorten the array: the length
    // stays 4.
    xy.set(1.0f, 2.0f, 3);
    xy.set(5.0f, 6.0f, 1);
    EXPECT_EQ(xy.length(), 4);
    float xo = 0, yo = 0;
    EXPECT_EQ(xy.get_xy(&xo, &yo, 1), 1);
    EXPECT_EQ(yo, 6.0f);

    EqData tds;
    tds.set(100L, 2.5f, static_cast<unsigned char>(1), 0);
    EXPECT_EQ(tds.get_tds(0)->time, 100);
}

TEST(EqDataRecords, ArrayGettersRefuseOtherIndicesAndTypes)
{
    EqData v;
    // Index 1 makes two elements, so 2 is the first index past the end.
    v.set(TDS{1, 2.0f, 3}, 1);
    long t = -1;
    float d = -1;
    unsigned char st = 9;
    EXPECT_EQ(v.get_tds(2), nullptr);
    EXPECT_EQ(v.get_tds(-1), nullptr);
    EXPECT_EQ(v.get_tds(&t, &d, &st, 2), 0);
    EXPECT_EQ(t, -1);
    EXPECT_EQ(v.get_xy(0), nullptr);
    float x = -1, y = -1;
    EXPECT_EQ(v.get_xy(&x, &y, 0), 0);
    EXPECT_EQ(x, -1.0f);
    EXPECT_EQ(v.get_ustr(0), nullptr);
    EXPECT_EQ(v.get_xyzs(0), nullptr);
    int n = -1;
    char* text = nullptr;
    // The value is an A_TDS, so the call is refused on its type before anything is stored, and n
    // keeps its -1.
    EXPECT_EQ(v.get_ustr(&n, nullptr, nullptr, nullptr, &text, 0), 0);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(v.get_tds(&t, &d, &st, 1), 1);
    EXPECT_EQ(t, 1);
    // An index setter on another type turns the value into the array.
    v.set(XY{1, 2}, 0);
    EXPECT_EQ(v.type(), DATA_A_XY);
    EXPECT_EQ(v.length(), 1);
}

// ------------------------------------------------------------------------
// KEYVAL

TEST(EqDataRecords, KeyvalSetReplaceRemove)
{
    // Starting from an INT shows that set_val discards the old value and turns it into a key list.
    EqData v;
    v.set(5);
    EXPECT_EQ(v.set_val("gain", "5"), 1);
    EXPECT_EQ(v.type(), DATA_KEYVAL);
    EXPECT_EQ(v.length(), 1);
    EXPECT_EQ(entry(v, 0), "gain:5");
    // An entry is one text, key, colon and value, and its count includes the zero: 4 + 1 + 1 + 1 =
    // 7.
    EXPECT_EQ(u(v).keyval.val[0].text.len, 7u);
    EXPECT_EQ(v.set_val("gain", "7"), 1);
    EXPECT_EQ(v.length(), 1);
    EXPECT_EQ(entry(v, 0), "gain:7");
    // A null value means removal. The second removal returns 0 because no such key is left, and a
    // null key is refused.
    EXPECT_EQ(v.set_val("gain", nullptr), 1);
    EXPECT_EQ(v.length(), 0);
    EXPECT_EQ(v.set_val("gain", nullptr), 0);
    EXPECT_EQ(v.set_val(nullptr, "x"), 0);

    // Removal moves the last entry into the freed slot.
    v.set_val("a", "1");
    v.set_val("b", "2");
    v.set_val("c", "3");
    // With a, b and c in slots 0, 1 and 2, removing a puts c into slot 0 and leaves b in place.
    // The order of entries changes, so a slot number from find_key is not valid after a removal.
    EXPECT_EQ(v.set_val("a", nullptr), 1);
    EXPECT_EQ(v.length(), 2);
    EXPECT_EQ(entry(v, 0), "c:3");
    EXPECT_EQ(entry(v, 1), "b:2");
    EXPECT_EQ(entry(v, 2), "<empty>");
    // When the entry to remove is itself the last, there is nothing to move and the slot is just
    // cleared.
    EXPECT_EQ(v.set_val("b", nullptr), 1);  // the last slot itself
    EXPECT_EQ(entry(v, 0), "c:3");
    EXPECT_EQ(entry(v, 1), "<empty>");

    // A stored key matches every key that begins with it.
    EXPECT_EQ(v.clear_keys(), 1);
    EXPECT_EQ(v.length(), 0);
    EXPECT_EQ(v.type(), DATA_KEYVAL);
    // The match runs one way: the stored "ab" is found by "abc" and "ab:x", but the shorter "a"
    // does not find it. A consequence is that setting "abc" overwrites the entry of "ab" and does
    // not add a second one.
    v.set_val("ab", "1");
    EXPECT_EQ(v.find_key("abc"), 0);
    EXPECT_EQ(v.find_key("ab:x"), 0);
    EXPECT_EQ(v.find_key("a"), -1);
    EXPECT_EQ(v.find_key(""), -1);
    EXPECT_EQ(v.find_key(nullptr), -1);
    EXPECT_EQ(v.set_val("abc", "2"), 1);  // replaces, written with the given key
    EXPECT_EQ(entry(v, 0), "abc:2");

    // An empty key appends an entry that no lookup finds.
    EXPECT_EQ(v.set_val("", "z"), 1);
    EXPECT_EQ(entry(v, 1), ":z");
    // The same call again adds a further ":z" because the first cannot be found, so there are now
    // three entries.
    EXPECT_EQ(v.set_val("", "z"), 1);
    EXPECT_EQ(v.length(), 3);

    EqData other;
    other.set(1.0);
    EXPECT_EQ(other.find_key("a"), -1);
    EXPECT_EQ(other.clear_keys(), 0);
}

// Key and value may be texts of the value itself, which becoming KEYVAL
// frees.
TEST(EqDataRecords, KeyvalFromTheValuesOwnTexts)
{
    // The key pointer leads into the STRING that is released when the value becomes a key list;
    // the key must be copied before that. The second half does the same with the value text.
    EqData v;
    v.set("gain");
    ASSERT_EQ(v.set_val(v.get_string_view().data(), "5"), 1);
    EXPECT_EQ(entry(v, 0), "gain:5");
    EqData w;
    w.set("7");
    ASSERT_EQ(w.set_val("k", w.get_string_view().data()), 1);
    EXPECT_EQ(entry(w, 0), "k:7");
}

TEST(EqDataRecords, KeyvalBounds)
{
    // A long value is cut so that the entry is 1000 bytes with its zero.
    EqData v;
    const std::string key(10, 'k');
    EXPECT_EQ(v.set_val(key.c_str(), std::string(2000, 'v').c_str()), 1);
    EXPECT_EQ(u(v).keyval.val[0].text.len, 1000u);
    EXPECT_EQ(entry(v, 0).size(), 999u);
    // 10 characters of key, the colon, 988 of the value and the zero make exactly 1000 bytes. The
    // key is kept whole and only the value is cut.
    EXPECT_EQ(entry(v, 0), key + ":" + std::string(988, 'v'));

    // A key of 998 characters just fits (with an empty value); a longer one
    // cannot hold its colon and is refused.
    const std::string longest(998, 'K');
    EXPECT_EQ(v.set_val(longest.c_str(), "value"), 1);
    EXPECT_EQ(u(v).keyval.val[1].text.len, 1000u);
    // 998 + colon + zero = 1000 leaves no room for the value: "value" is dropped entirely, and the
    // call still returns 1.
    EXPECT_EQ(entry(v, 1), longest + ":");
    const std::string too_long(999, 'Q');
    EXPECT_EQ(v.set_val(too_long.c_str(), "v"), 0);
    EXPECT_EQ(v.set_val(std::string(5000, 'Q').c_str(), "v"), 0);
    EXPECT_EQ(v.length(), 2);
    EXPECT_EQ(v.set_val(too_long.c_str(), nullptr), 0);  // no such entry to remove
    // A refused key must not convert the value first: a NULL value stays NULL and does not become
    // an empty key list.
    EqData fresh;
    EXPECT_EQ(fresh.set_val(too_long.c_str(), "v"), 0);
    EXPECT_EQ(fresh.type(), DATA_NULL);

    // 1000 entries at most.
    EqData full;
    // The underscore keeps the keys apart under the prefix rule. Without it the stored "key1"
    // would match "key10", which would then replace it, and the list would not reach 1000 entries.
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(full.set_val(("key" + std::to_string(i) + "_").c_str(), "x"), 1);
    EXPECT_EQ(full.set_val("another", "x"), 0);
    EXPECT_EQ(full.length(), 1000);
    EXPECT_EQ(full.set_val("key999_", "y"), 1);  // replacing still works
    EXPECT_EQ(full.find_key("another"), -1);
    EqData copy(full);
    EXPECT_TRUE(copy == full);
}

TEST(EqDataRecords, KeyvalReads)
{
    EqData v;
    v.set_val("a", "12345");
    v.set_val("b", "");
    char small[4] = "zzz";
    // The size counts the zero, so 4 bytes take "123". The cut is not reported: the result is 1 as
    // for a complete value.
    EXPECT_EQ(v.get_val("a", small, sizeof small), 1);
    EXPECT_STREQ(small, "123");
    char one[1] = {'q'};
    EXPECT_EQ(v.get_val("a", one, 1), 1);
    EXPECT_EQ(one[0], '\0');
    char out[16] = "zzz";
    // An entry with an empty value is found and returns 1; only the result tells it from an absent
    // key, as both leave an empty text in the buffer.
    EXPECT_EQ(v.get_val("b", out, sizeof out), 1);
    EXPECT_STREQ(out, "");
    std::strcpy(out, "zzz");
    EXPECT_EQ(v.get_val("c", out, sizeof out), 0);
    EXPECT_STREQ(out, "");
    std::strcpy(out, "zzz");
    // A size of 0, a null key or a null buffer is refused before anything is written, so the old
    // "zzz" remains, unlike after a lookup that finds no key.
    EXPECT_EQ(v.get_val("a", out, 0), 0);
    EXPECT_EQ(v.get_val(nullptr, out, sizeof out), 0);
    EXPECT_EQ(v.get_val("a", nullptr, 4), 0);
    EXPECT_STREQ(out, "zzz");

    char** keys = nullptr;
    int count = -1;
    // The key names and the array that holds them are separate allocations that pass to the
    // caller: each name is released with delete[] first, and then the array.
    ASSERT_EQ(v.get_keys(&keys, &count), 1);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(keys[0], "a");
    EXPECT_STREQ(keys[1], "b");
    for (int i = 0; i < count; ++i)
        delete[] keys[i];
    delete[] keys;

    v.clear_keys();
    // Gives keys a non-null start value that is not followed, so the check below proves that an
    // empty list stores a null pointer and does not just leave the argument alone.
    keys = reinterpret_cast<char**>(&count);
    EXPECT_EQ(v.get_keys(&keys, &count), 1);
    EXPECT_EQ(keys, nullptr);
    EXPECT_EQ(count, 0);

    EqData other;
    other.set(3);
    count = 5;
    // A value of another type returns 0 but still sets the count to 0, so a loop over the count
    // does nothing.
    EXPECT_EQ(other.get_keys(&keys, &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(other.get_keys(nullptr, &count), 0);
    EXPECT_EQ(other.get_val("a", out, sizeof out), 0);
}

TEST(EqDataRecords, KeyvalReceivedEntries)
{
    // A key list as a decoder hands it over: exactly its entries of room,
    // texts without terminating zero, one entry without ':'.
    std::vector<std::unique_ptr<char[]>> memory;
    const auto text = [&](const std::string& s) {
        // Allocates exactly the characters, without room for a zero, so reading one byte too many
        // leaves the allocation and can be noticed by a memory checker.
        memory.push_back(std::make_unique<char[]>(s.size()));
        std::memcpy(memory.back().get(), s.data(), s.size());
        return BoundedArray<char>{static_cast<std::uint32_t>(s.size()), memory.back().get()};
    };
    auto entries = std::make_unique<KEYVAL[]>(2);
    entries[0].text = text("mode:on");
    entries[1].text = text("plain");
    EqDataBlock block;
    std::memset(&block, 0, sizeof block);
    block.data.type = DATA_KEYVAL;
    block.data.u.keyval = {2, entries.get()};

    {
        // With true the value only looks at the block: the entries and texts still belong to the
        // test and are freed by their unique_ptr objects after the view is gone.
        EqData view(&block, true);
        char out[8] = "";
        // The value's end comes from the entry's count: "mode:on" has 7 characters, of which 2
        // follow the colon.
        EXPECT_EQ(view.get_val("mode", out, sizeof out), 1);
        EXPECT_STREQ(out, "on");
        // An entry without a colon is not found by find_key, yet get_keys lists it with its whole
        // text as the name.
        EXPECT_EQ(view.find_key("plain"), -1);
        char** keys = nullptr;
        int count = 0;
        ASSERT_EQ(view.get_keys(&keys, &count), 1);
        ASSERT_EQ(count, 2);
        EXPECT_STREQ(keys[0], "mode");
        EXPECT_STREQ(keys[1], "plain");
        for (int i = 0; i < count; ++i)
            delete[] keys[i];
        delete[] keys;
    }

    // Adding an entry to a received list first moves it into storage of
    // the value's own: the received array has room for its entries only.
    // (The texts are handed over as allocations that the value releases.)
    const auto owned_text = [](const std::string& s) {
        char* t = new char[s.size() + 1];
        std::memcpy(t, s.c_str(), s.size() + 1);
        return BoundedArray<char>{static_cast<std::uint32_t>(s.size() + 1), t};
    };
    // Only the texts change hands here. The array stays with its unique_ptr, so the value must not
    // release it when it moves the entries to storage of its own.
    auto received = std::make_unique<KEYVAL[]>(2);
    received[0].text = owned_text("mode:on");
    received[1].text = owned_text("level:3");
    block.data.u.keyval = {2, received.get()};
    EqData value(&block, false);
    EXPECT_EQ(value.set_val("extra", "1"), 1);
    EXPECT_EQ(value.length(), 3);
    EXPECT_EQ(entry(value, 0), "mode:on");
    EXPECT_EQ(entry(value, 2), "extra:1");
    // The last entry, "extra:1", takes the place of the removed one, so a list that was received
    // and then extended follows the same removal rule as one built by set_val.
    EXPECT_EQ(value.set_val("mode", nullptr), 1);
    EXPECT_EQ(entry(value, 0), "extra:1");
}
