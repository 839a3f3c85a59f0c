// Joining array values of several servers, transfer size estimates and
// multi-dimensional indexing.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "eq_data_support.h"
#include "varim/values/eq_data.h"

using varim::BoundedArray;
using varim::EqData;

namespace {

// Builds the array in lent memory and returns a value made from it. The lent memory belongs to a
// local object, so the returned value must not depend on it. Error and time default to 0, which
// stands for a reply without an error.
std::unique_ptr<EqData> floats(std::vector<float> values, std::int32_t error = 0, std::int64_t time = 0)
{
    Lent lent(DATA_A_FLOAT);
    lent.u().a_float = lent.array(values);
    lent.block.error = error;
    lent.block.time = time;
    return lent.value();
}

// The same for integers, used below as the partner whose type does not match a float array.
std::unique_ptr<EqData> ints(std::vector<std::int32_t> values)
{
    Lent lent(DATA_A_INT);
    lent.u().a_int = lent.array(values);
    return lent.value();
}

// Reads the float member of the union without looking at the type, so the value must be a
// DATA_A_FLOAT; check the type first where it may have changed.
std::vector<float> elements(const EqData& v)
{
    return std::vector<float>(u(v).a_float.val, u(v).a_float.val + v.array_length());
}

}  // namespace

// ------------------------------------------------------------------------
// add_from

TEST(EqDataJoin, AppendsUpToTheTypesMaximum)
{
    // One element short of the maximum of 0x40000. Of the three values appended next only the
    // first fits, which puts 2 in the last place and drops 3 and 4.
    std::vector<float> many(0x3FFFF, 1.0f);
    auto joined = floats(many);
    joined->add_from(floats({2, 3, 4}).get());
    ASSERT_EQ(joined->array_length(), 0x40000);
    EXPECT_EQ(u(*joined).a_float.val[0x3FFFE], 1.0f);
    EXPECT_EQ(u(*joined).a_float.val[0x3FFFF], 2.0f);
    joined->add_from(floats({5}).get());  // full: nothing more fits
    EXPECT_EQ(joined->array_length(), 0x40000);
}

TEST(EqDataJoin, NullValueTakesTheOtherWithItsHeader)
{
    EqData joined;
    // The temporary value is gone after this statement, so its elements have to be copied. An
    // empty value also takes over the error and the time stamp, as there is nothing of its own to
    // keep.
    joined.add_from(floats({1, 2}, 5, 1234).get());
    EXPECT_EQ(joined.type(), DATA_A_FLOAT);
    EXPECT_EQ(elements(joined), (std::vector<float>{1, 2}));
    EXPECT_EQ(joined.time(), 1234);
    EXPECT_EQ(joined.error(), 5);
    joined.add_from(floats({3}).get());  // this value now carries an error: replaced
    EXPECT_EQ(elements(joined), (std::vector<float>{3}));
    EXPECT_EQ(joined.error(), 0);
    EXPECT_EQ(joined.time(), 1234);  // the time stamp of this value stays
}

TEST(EqDataJoin, IncompatibleOrFailedRepliesAreNotJoined)
{
    EqData empty;
    empty.add_from(floats({}).get());  // no elements: nothing happens
    EXPECT_EQ(empty.type(), DATA_NULL);

    // This array has the right type but no elements, a different case from the DATA_NULL value
    // above. Given integers, it keeps its type and reports the mismatch as error 111.
    Lent lent(DATA_A_FLOAT);
    lent.u().a_float = {0, nullptr};
    auto empty_floats = lent.value();
    empty_floats->add_from(ints({1}).get());
    EXPECT_EQ(empty_floats->error(), 111);
    EXPECT_EQ(empty_floats->type(), DATA_A_FLOAT);

    auto some = floats({1});
    // With an element already joined, a partner of another type is skipped silently and the error
    // stays 0.
    some->add_from(ints({1}).get());
    EXPECT_EQ(some->error(), 0);
    // The types match here, but the partner carries an error, so its element 2 is not taken.
    some->add_from(floats({2}, 101).get());
    EXPECT_EQ(elements(*some), (std::vector<float>{1}));
    // Joining a value with itself would read the array while extending it. Like the null pointer,
    // it leaves the single element as it is.
    some->add_from(some.get());
    some->add_from(nullptr);
    EXPECT_EQ(elements(*some), (std::vector<float>{1}));
}

TEST(EqDataJoin, ErrorTextGivesWayToTheFirstAnswer)
{
    // A reply that holds an error text instead of data. The length of 14 covers 13 characters and
    // the closing zero, which must be passed explicitly because the zero is part of the stored
    // text.
    Lent text(DATA_STRING);
    text.u().d_string = text.text(std::string_view("no connection\0", 14));
    text.block.error = 116;
    text.block.time = 77;
    auto joined = text.value();
    joined->add_from(floats({1, 2, 3}).get());
    EXPECT_EQ(joined->type(), DATA_A_FLOAT);
    EXPECT_EQ(elements(*joined), (std::vector<float>{1, 2, 3}));
    // The text is replaced and its error cleared, since the value now holds good data. The time
    // stamp 77 stays, unlike with an empty value, which takes the time of the other.
    EXPECT_EQ(joined->data_block()->error, 0);
    EXPECT_EQ(joined->time(), 77);
}

TEST(EqDataJoin, OtherTypesAreReplaced)
{
    // Makes an array of one time-stamped integer. The two values differ only in that integer, so
    // the comparison below shows that the second replaced the first and was not appended to it.
    const auto ts = [](std::int32_t value) {
        Lent lent(DATA_A_TS_INT);
        std::vector<TS_INT> e(1);
        e[0] = {{1, 2, 3}, value};
        lent.u().a_ts_int = lent.array(e);
        return lent.value();
    };
    auto joined = ts(1);
    auto second = ts(2);
    joined->add_from(second.get());
    EXPECT_TRUE(*joined == *second);
}

TEST(EqDataJoin, RecordArraysWithTexts)
{
    Lent a(DATA_A_USTR);
    std::vector<USTR> ra(1);
    ra[0] = {1, 0, 0, 10, a.text(std::string_view("a\0", 2))};
    a.u().a_ustr = a.array(ra);
    Lent b(DATA_A_USTR);
    std::vector<USTR> rb(2);
    // The two records cover both odd texts: one is missing altogether, the other has 100
    // characters and no closing zero, so its length field is the only thing that ends it.
    rb[0] = {2, 0, 0, 20, {0, nullptr}};
    rb[1] = {3, 0, 0, 30, b.text(std::string(100, 'x'))};  // no zero, too long
    b.u().a_ustr = b.array(rb);
    auto joined = a.value();
    joined->add_from(b.value().get());  // the copy turned the missing text into " "
    // Wraps the lent block directly, so this time the missing and the overlong text reach the join
    // as they are, without having been tidied by a copy.
    EqData lent_b(&b.block, true);
    joined->add_from(&lent_b);
    // One record from the first value and two from each join: index 0 is the original, 1 and 2
    // come from the copy, 3 and 4 from the lent block.
    ASSERT_EQ(joined->array_length(), 5);
    const USTR* r = u(*joined).a_ustr.val;
    EXPECT_STREQ(r[0].string.val, "a");
    EXPECT_STREQ(r[1].string.val, " ");
    EXPECT_STREQ(r[3].string.val, "");  // a missing text joins as the empty text
    EXPECT_EQ(r[3].string.len, 1u);
    // The 100 characters are cut to 79, and the stored length of 80 includes the closing zero.
    EXPECT_EQ(r[4].string.len, 80u);
    EXPECT_EQ(std::string(r[4].string.val), std::string(79, 'x'));
    EXPECT_EQ(r[4].int1, 3);
    EXPECT_EQ(r[4].time, 30);

    Lent x(DATA_A_XYZS);
    std::vector<XYZS> px(1);
    px[0] = {7, 1, 2, 3, x.text(std::string(70, 'l'))};
    x.u().a_xyzs = x.array(px);
    auto xyzs = x.value();
    xyzs->add_from(&*x.value());
    ASSERT_EQ(xyzs->array_length(), 2);
    // The location text of this record type is shorter: 63 of the 70 characters remain, where the
    // texts above kept 79.
    EXPECT_EQ(std::string(u(*xyzs).a_xyzs.val[1].location.val), std::string(63, 'l'));
    EXPECT_EQ(u(*xyzs).a_xyzs.val[1].status, 7);
}

TEST(EqDataJoin, ByteArraysAndThumbnails)
{
    Lent a(DATA_A_BYTE);
    // Widths 1 and 9 match neither byte count, so the test can tell where the joined width comes
    // from. The bytes are appended, but width and options are those of the value added last.
    a.u().a_byte.width = 1;
    a.u().a_byte.data = a.array(std::vector<unsigned char>{1, 2});
    Lent b(DATA_A_BYTE);
    b.u().a_byte.width = 9;
    b.u().a_byte.options = 2;
    b.u().a_byte.data = b.array(std::vector<unsigned char>{3});
    auto bytes = a.value();
    bytes->add_from(b.value().get());
    ASSERT_EQ(bytes->array_length(), 3);
    EXPECT_EQ(u(*bytes).a_byte.data.val[2], 3);
    EXPECT_EQ(u(*bytes).a_byte.width, 9);
    EXPECT_EQ(u(*bytes).a_byte.options, 2);

    Lent t(DATA_A_THUMBNAIL);
    std::vector<THUMBNAIL> records(2);
    // Only the second record is marked. After two pairs are joined the mark must be found at index
    // 3, which shows that the order within the added pair is kept.
    records[1].count = 5;
    t.u().a_thumbnail = t.array(records);
    auto thumbs = t.value();
    thumbs->add_from(t.value().get());
    ASSERT_EQ(thumbs->array_length(), 4);
    EXPECT_EQ(u(*thumbs).a_thumbnail.val[3].count, 5u);
    // The buffer grows to exactly the four records, without spare room.
    EXPECT_EQ(thumbs->capacity(), 4 * sizeof(THUMBNAIL));
}

// A value that wraps lent memory is moved into a buffer of its own before
// anything is appended, so the lent array is never written past its end.
TEST(EqDataJoin, AppendingToALentArrayKeepsItsElements)
{
    Lent lent(DATA_A_FLOAT);
    lent.u().a_float = lent.array(std::vector<float>{1, 2});
    const float* lent_elements = lent.u().a_float.val;
    {
        EqData wrapper(&lent.block, false);
        wrapper.add_from(floats({3, 4, 5}).get());
        EXPECT_EQ(elements(wrapper), (std::vector<float>{1, 2, 3, 4, 5}));
        // The elements now live at another address. The lent array has room for two floats only,
        // so appending in place would have written past it.
        EXPECT_NE(static_cast<const float*>(u(wrapper).a_float.val), lent_elements);
    }
    EXPECT_EQ(lent_elements[1], 2.0f);

    // The same when this object already has room of its own.
    EqData wrapper(&lent.block, false);
    // Enough free room in the object is not sufficient by itself: the elements still lie in lent
    // memory. They have to be moved into this room before the 8 is appended.
    wrapper.alloc_space(0x100000);
    lent.block.data.type = DATA_A_FLOAT;  // released by the wrapper above
    // The block is filled after the wrapper was made, and the wrapper sees the new array because
    // it works on this block and not on a copy of it.
    lent.u().a_float = lent.array(std::vector<float>{6, 7});
    wrapper.add_from(floats({8}).get());
    EXPECT_EQ(elements(wrapper), (std::vector<float>{6, 7, 8}));
}

// ------------------------------------------------------------------------
// size

TEST(EqDataJoin, TransferSize)
{
    EXPECT_EQ(EqData().size(0, 0), 0);

    Lent text(DATA_STRING);
    text.u().d_string = text.text(std::string_view("AB\0", 3));
    EqData s(&text.block, true);
    // The first argument is a flag, the second a limit on the elements, where a negative number
    // means all. With the flag set a character counts four bytes, 60 + 3 * 4 = 72, and without it
    // one, 60 + 3 = 63. A limit of 0 leaves the fixed 60.
    EXPECT_EQ(s.size(1, -1), 72);
    EXPECT_EQ(s.size(0, -1), 63);
    EXPECT_EQ(s.size(0, 0), 60);

    Lent d(DATA_A_DOUBLE);
    d.u().a_double = d.array(std::vector<double>(5));
    // Two of the five doubles are counted: 60 + 2 * 8 = 76. All five give 60 + 40 = 100.
    EXPECT_EQ(EqData(&d.block, true).size(0, 2), 76);
    EXPECT_EQ(EqData(&d.block, true).size(0, 5), 100);  // count not below n: all

    struct Case {
        int type;
        int flag;
        int size;
    };
    // Single values have a fixed part of 44 instead of 60, so an integer gives 44 + 4 = 48. The
    // flag widens a short from 2 to 4 bytes, 46 to 48. An array limited to no elements is left
    // with 60, and a type without a size gives 0.
    for (const Case& c : {Case{DATA_INT, 0, 48}, Case{DATA_SHORT, 0, 46}, Case{DATA_SHORT, 1, 48},
                          Case{DATA_TTII, 0, 68}, Case{DATA_USTR, 0, 84}, Case{DATA_XYZS, 0, 76},
                          Case{DATA_A_TS_INT, 0, 60}, Case{5, 0, 0}, Case{DATA_NULL, 1, 0}}) {
        Lent lent(c.type);
        EXPECT_EQ(EqData(&lent.block, true).size(c.flag, 0), c.size) << c.type;
    }

    Lent sp(DATA_SPECTRUM);
    sp.u().d_spectrum.comment = sp.text(std::string_view("abc\0", 4));
    sp.u().d_spectrum.data = sp.array(std::vector<float>(3));
    EXPECT_EQ(EqData(&sp.block, true).size(0, -1), 4 * 3 + 4 + 56 + 44);
    // The limit applies to the floats only: one of three is counted, while the comment counts in
    // full, at four bytes for each of its 4 characters because of the flag.
    EXPECT_EQ(EqData(&sp.block, true).size(1, 1), 4 * 1 + 16 + 56 + 44);

    Lent ts(DATA_A_TS_SPECTRUM);
    std::vector<TS_SPECTRUM> e(2);
    // The records differ in size: the first has 2 bytes of comment and 40 of floats, the second
    // just 4 of floats. A size worked out from one record times the count would therefore be
    // wrong.
    e[0].value.comment = ts.text(std::string_view("c\0", 2));
    e[0].value.data = ts.array(std::vector<float>(10));
    e[1].value.data = ts.array(std::vector<float>(1));
    ts.u().a_ts_spectrum = ts.array(e);
    EXPECT_EQ(EqData(&ts.block, true).size(0, -1), 64 * 2 + (2 + 40) + 4 + 60);
    // The limit counts records here, not floats. The first record is included with all ten of its
    // floats and the second is left out.
    EXPECT_EQ(EqData(&ts.block, true).size(0, 1), 64 + 2 + 40 + 60);

    Lent st(DATA_STRUCTURE);
    st.u().d_structure = st.array(std::vector<unsigned char>(13));
    // The limit of 0 has no effect on a structure: all 13 bytes are counted, unlike the characters
    // of a string.
    EXPECT_EQ(EqData(&st.block, true).size(0, 0), 73);
    EXPECT_EQ(EqData(&st.block, true).size(1, 0), 76);  // rounded up to 4
}

// ------------------------------------------------------------------------
// get_pos / get_posd

namespace {

// A record together with the elements it points to. Do not copy an object of this type: the copied
// record would still point into the vector of the original.
struct Mda {
    MDA_FLOAT record{};
    std::vector<float> data;

    // Each element holds its own position, so a value read through the record tells directly which
    // position was computed. The count is independent of the dimensions, which lets a test store
    // fewer elements than they call for. Dimensions beyond six are counted but not stored.
    Mda(std::vector<std::int32_t> dims, std::uint32_t count)
        : data(count)
    {
        record.dimension_count = static_cast<std::int32_t>(dims.size());
        for (std::size_t k = 0; k < dims.size() && k < 6; ++k)
            record.dimensions[k] = dims[k];
        for (std::uint32_t i = 0; i < count; ++i)
            data[i] = static_cast<float>(i);
        record.data = {count, data.data()};
    }
};

}  // namespace

TEST(EqDataJoin, GetPosIsRowMajorAndChecked)
{
    // The value stays empty throughout, because the lookup works on the record passed in and not
    // on the contents of the value.
    EqData v;
    Mda m({3, 4}, 12);
    const int inside[] = {1, 2};
    ASSERT_NE(v.get_pos(inside, 2, &m.record), nullptr);
    // The last index runs fastest: 1 * 4 + 2 = 6.
    EXPECT_EQ(*v.get_pos(inside, 2, &m.record), 6.0f);
    // The index array has two entries only, so the count must be compared with that of the record
    // before a third entry is read.
    EXPECT_EQ(v.get_pos(inside, 3, &m.record), nullptr);

    // Each index has to be checked against its own dimension. {0, 4} would give position 4 and {1,
    // -1} position 3, both inside the 12 elements but in another row.
    const std::vector<std::vector<int>> outside = {{0, 4}, {1, -1}, {3, 0}, {-1, 0}};
    for (const auto& index : outside)
        EXPECT_EQ(v.get_pos(index.data(), 2, &m.record), nullptr) << index[0] << "," << index[1];
    EXPECT_EQ(v.get_pos(nullptr, 2, &m.record), nullptr);
    EXPECT_EQ(v.get_pos(inside, 2, nullptr), nullptr);

    Mda three({2, 3, 4}, 24);
    const int last[] = {1, 2, 3};
    // 1 * 12 + 2 * 4 + 3 = 23, the last of the 24 elements.
    EXPECT_EQ(*v.get_pos(last, 3, &three.record), 23.0f);

    // Positions past the stored data count address nothing.
    Mda short_data({3, 4}, 5);
    // Both indexes fit their dimensions, but position 6 is past the five elements stored.
    EXPECT_EQ(v.get_pos(inside, 2, &short_data.record), nullptr);

    // A dimension count outside 1 to 6 that matches the record's (the XDR
    // decoder takes any count) addresses element 0, when there is one.
    Mda none({}, 2);
    EXPECT_EQ(v.get_pos(nullptr, 0, &none.record), &none.data[0]);
    // Six sizes are given because the record has room for six, and the count is then overwritten.
    // The indexes 1 to 7 would be outside these dimensions, which shows that they are not looked
    // at in this case.
    Mda seven({1, 1, 1, 1, 1, 1}, 2);
    seven.record.dimension_count = 7;
    const int any[7] = {1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(v.get_pos(any, 7, &seven.record), &seven.data[0]);
    seven.record.dimension_count = -1;
    EXPECT_EQ(v.get_pos(any, -1, &seven.record), &seven.data[0]);
    EXPECT_EQ(v.get_pos(any, 6, &seven.record), nullptr);  // not the record's count
    Mda empty({}, 0);
    // The counts match, but without any element there is no element 0 to point to.
    EXPECT_EQ(v.get_pos(nullptr, 0, &empty.record), nullptr);
}

TEST(EqDataJoin, MdaValueWithSevenDimensionsReadsAndWritesElementZero)
{
    // As the XDR decoder may leave it: seven dimensions, the first six of size 1.
    EqData v;
    const int sizes[] = {1, 1, 1, 1, 1, 1};
    // Six dimensions of size 1 make a single element, filled with 5. The count is then changed
    // directly in the stored record, so that reading and writing both meet it.
    v.set_dims(sizes, 6, nullptr, 5.0f);
    v.data_block()->data.u.mda_float.dimension_count = 7;
    int index[7] = {};
    float out = -1.0f;
    EXPECT_EQ(v.get(index, 7, &out), 1);
    EXPECT_EQ(out, 5.0f);
    // The write has to use the same position as the read above, so the 9 replaces the only element
    // and nothing is stored behind it.
    v.set(index, 7, 9.0f);
    EXPECT_EQ(v.get_float_array()[0], 9.0f);
}

TEST(EqDataJoin, GetPosDoesNotWrapLargeDimensions)
{
    EqData v;
    // 0x8000 * 0x10000 * 2 is 2^32: a 32-bit position wraps to 0.
    Mda wraps({0x10000, 0x10000, 2}, 16);
    // The index 0x8000 is below its dimension of 0x10000, so the index checks let it pass. Only a
    // position computed in more than 32 bits shows that it lies far beyond the 16 elements.
    const int wrap_to_zero[] = {0x8000, 0, 0};
    EXPECT_EQ(v.get_pos(wrap_to_zero, 3, &wraps.record), nullptr);
    // 0x4000 * 0x10000 * 2 is 2^31: a signed 32-bit position turns negative.
    const int negative[] = {0x4000, 0, 0};
    // A negative position would pass a test that only asks whether it is below the element count,
    // and would then address memory in front of the array.
    EXPECT_EQ(v.get_pos(negative, 3, &wraps.record), nullptr);
    // Six dimensions of 2^31 - 1 overflow even 64 bits.
    Mda huge({0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF}, 4);
    // These are the highest indexes the dimensions permit, so the refusal has to come from the
    // position and must not rely on a 64-bit sum that has wrapped.
    const int far[] = {0x7FFFFFFE, 0x7FFFFFFE, 0x7FFFFFFE, 0x7FFFFFFE, 0x7FFFFFFE, 0x7FFFFFFE};
    EXPECT_EQ(v.get_pos(far, 6, &huge.record), nullptr);
    // The same dimensions are fine as long as the position itself is small: only the last index
    // counts here and gives 1. A refusal based on the product of all the sizes would be too
    // strict.
    const int zero[] = {0, 0, 0, 0, 0, 1};
    EXPECT_EQ(*v.get_pos(zero, 6, &huge.record), 1.0f);

    MDA_DOUBLE d{};
    std::vector<double> values = {0.5, 1.5, 2.5, 3.5};
    d.dimension_count = 2;
    d.dimensions[0] = 2;
    d.dimensions[1] = 2;
    d.data = {4, values.data()};
    const int one_one[] = {1, 1};
    EXPECT_EQ(*v.get_posd(one_one, 2, &d), 3.5);
    // The position becomes 0x40000000 + 1. At eight bytes an element, a byte offset kept in 32
    // bits would wrap to 8 and point at the second element, so the position must be checked
    // against the four elements first.
    d.dimensions[1] = 0x40000000;
    EXPECT_EQ(v.get_posd(one_one, 2, &d), nullptr);
}
