// EqData construction, storage, copying, comparing and counting. Source
// values are built as lent blocks over exactly sized heap memory (as the
// XDR decoder hands them over), so that any read past a stored count shows
// up under AddressSanitizer.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "eq_data_support.h"
#include "varim/values/eq_data.h"

using varim::BoundedArray;
using varim::EqData;

namespace {

// Exercises EqData from construction through storage, copying, equality and counting, with each
// test standing alone. Most tests fill a Lent block by hand and then take one of two paths:
// EqData(&block, true) reads that block in place, so later edits to the block show through the
// wrapper, while lent.value() yields a separate deep copy that outlives the Lent. Expectations
// then compare the copy, the wrapper or the raw union with numbers worked out from the stored
// counts. Order matters inside a test: memory borrowed from a Lent must stay alive while a wrapper
// points at it, and several tests destroy the source on purpose to show that a copy no longer
// needs it.
std::string str(const BoundedArray<char>& t)
{
    // Reads up to the first zero and ignores the stored count, so pass only texts known to be
    // terminated, such as copied ones. A lent text without a zero would be read past its end. The
    // "<null>" result keeps a missing text distinct from an empty one.
    return t.val == nullptr ? std::string("<null>") : std::string(t.val);
}

// Looks at raw bytes, so a check over a whole EqDataBlock also covers the reserved words and the
// parts of the union that the current type does not use. A size of 0 gives true.
bool all_zero(const void* p, std::size_t n)
{
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i)
        if (b[i] != 0)
            return false;
    return true;
}

}  // namespace

// ------------------------------------------------------------------------
// Construction and lifetime

TEST(EqDataCore, FreshValueIsZeroedNull)
{
    EqData v;
    EXPECT_EQ(v.type(), DATA_NULL);
    EXPECT_EQ(v.length(), 0);
    EXPECT_EQ(v.array_length(), 0);
    EXPECT_EQ(v.error(), 0);
    EXPECT_EQ(v.xerror(), 0);
    EXPECT_EQ(v.time(), 0);
    EXPECT_EQ(v.mpnum(), 0);
    EXPECT_EQ(v.get_event_id(), varim::EventId(0));
    EXPECT_EQ(v.get_timestamp(), varim::Timestamp(0));
    EXPECT_EQ(v.capacity(), 0u);
    // Both start at 1 so that the zeros expected below prove that time() wrote through the
    // pointers.
    long s = 1;
    int us = 1;
    v.time(&s, &us);
    EXPECT_EQ(s, 0);
    EXPECT_EQ(us, 0);
    EXPECT_TRUE(all_zero(v.data_block(), sizeof(EqDataBlock)));
}

TEST(EqDataCore, HeaderWordsRead)
{
    Lent lent(DATA_INT);
    lent.block.time = 1700000000;
    lent.block.usec = 250000;
    // The error word packs two values: the code in the low 16 bits and the extended error above
    // it. Here 101 comes back from error() and 0x1234 from xerror().
    lent.block.error = (0x1234 << 16) | 101;
    // Bit 32 is set as well as the low bits, so an accessor that cut the id to 32 bits would
    // return 5 and fail.
    lent.block.event_id = 0x1'0000'0005ull;
    EqData v(&lent.block, true);
    EXPECT_EQ(v.error(), 101);
    EXPECT_EQ(v.xerror(), 0x1234);
    EXPECT_EQ(v.mpnum(), 0x1'0000'0005ll);
    EXPECT_EQ(v.get_event_id().value(), 0x1'0000'0005ll);
    // Seconds and microseconds merge into one 64-bit count, here 1700000000250000. The ll suffix
    // keeps the multiplication out of 32-bit int, where it would overflow.
    EXPECT_EQ(v.get_timestamp().microseconds_since_epoch(), 1700000000ll * 1000000 + 250000);
    long s = 0;
    int us = 0;
    v.time(&s, &us);
    EXPECT_EQ(s, 1700000000);
    EXPECT_EQ(us, 250000);

    lent.block.error = -1;  // every bit set: code and extended error stay in range
    EXPECT_EQ(v.error(), 0xFFFF);
    // The upper half of the word is 0xFFFF, but the extended error keeps 14 bits of it, hence
    // 0x3FFF. The wrapper was built before the block changed, so this also shows that it reads the
    // block live.
    EXPECT_EQ(v.xerror(), 0x3FFF);
}

TEST(EqDataCore, WrapperLeavesLentBlockAlone)
{
    Lent lent(DATA_STRING);
    lent.u().d_string = lent.text("kept", 5);
    const EqDataBlock before = lent.block;
    {
        // The inner scope makes the destructor run before the block is compared with its snapshot.
        // A wrapper made with true must neither clear the block nor release the text it points to.
        EqData v(&lent.block, true);
        EXPECT_EQ(v.data_block(), &lent.block);
        EXPECT_EQ(v.type(), DATA_STRING);
        EXPECT_EQ(v.array_length(), 5);
    }
    EXPECT_EQ(std::memcmp(&before, &lent.block, sizeof before), 0);
}

TEST(EqDataCore, CopiesAreDeepAndIndependent)
{
    // Held by pointer so that the source block and its texts can be destroyed in the middle of the
    // test. A copy that still shared a pointer would then read released memory.
    auto lent = std::make_unique<Lent>(DATA_A_TS_STRING);
    std::vector<TS_STRING> elements(2);
    elements[0].header = {10, 1, 2};
    elements[1].header = {11, 3, 4};
    // The explicit length 4 puts the terminating zero inside the count. A string_view made from
    // the bare literal would stop after "one" and hand over 3 bytes.
    elements[0].value = lent->text(std::string_view("one\0", 4), 4);
    elements[1].value = lent->text(std::string_view("two\0", 4), 4);
    lent->u().a_ts_string = lent->array(elements);
    auto a = lent->value();
    lent.reset();  // the source memory is gone

    EqData b(*a);
    EqData c;
    c = b;
    EqData& same = c;
    // Assignment must notice that source and target are the same object. Releasing the target's
    // storage first would destroy the very elements about to be copied.
    c = same;  // self-assignment keeps the value
    a.reset();
    for (const EqData* v : {&b, &c}) {
        ASSERT_EQ(v->type(), DATA_A_TS_STRING);
        ASSERT_EQ(v->array_length(), 2);
        EXPECT_EQ(str(u(*v).a_ts_string.val[1].value), "two");
        EXPECT_EQ(u(*v).a_ts_string.val[1].header.msec, 3);
    }
    // Equal contents are not enough: b and c must hold their element texts at different addresses,
    // or changing or releasing one would damage the other.
    EXPECT_NE(u(b).a_ts_string.val[0].value.val, u(c).a_ts_string.val[0].value.val);
    EXPECT_TRUE(b == c);
}

// A traded value keeps its element texts and arrays (they move with the
// buffer); a lent value never trades, so the caller falls back to a copy.
TEST(EqDataCore, SwapStorageTradesValuesWithoutCopying)
{
    auto lent = std::make_unique<Lent>(DATA_A_TS_STRING);
    std::vector<TS_STRING> elements(2);
    elements[0].value = lent->text(std::string_view("one\0", 4), 4);
    elements[1].value = lent->text(std::string_view("two\0", 4), 4);
    lent->u().a_ts_string = lent->array(elements);
    EqData texts(*lent->value());
    EqData floats;
    for (int i = 0; i < 1000; ++i)
        floats.set(static_cast<float>(i), i);
    // Sets a header word on one side only. Since operator== compares the error word, the checks
    // after the trade also show that header words travel with the value.
    floats.error(7);
    const float* array = floats.get_float_array();
    // Deep copies taken before the trade serve as references. After it, texts must equal the old
    // floats and floats the old texts.
    const EqData texts_before(texts), floats_before(floats);

    ASSERT_TRUE(texts.swap_storage(floats));
    EXPECT_TRUE(texts == floats_before);
    EXPECT_TRUE(floats == texts_before);
    EXPECT_EQ(texts.get_float_array(), array);  // the same storage, not a copy
    EXPECT_EQ(str(u(floats).a_ts_string.val[1].value), "two");
    floats.init();  // releases the texts it now owns; the other keeps its array
    EXPECT_EQ(texts.get_float(999), 999.0f);

    Lent borrowed(DATA_INT);
    borrowed.u().d_int = 5;
    EqData wrapper(&borrowed.block, true);
    // Refusal has to work from either side, and both values must be unchanged afterwards, which
    // the last two checks confirm.
    EXPECT_FALSE(texts.swap_storage(wrapper));
    EXPECT_FALSE(wrapper.swap_storage(texts));
    EXPECT_EQ(wrapper.get_value<int>(), 5);
    EXPECT_EQ(texts.get_float(1), 1.0f);
}

// Assigning to an object that wraps a lent block releases its buffer; the
// lent block must not be left pointing into it, or the copy that follows
// reads the released element array.
TEST(EqDataCore, AssignToWrapperDoesNotReuseReleasedBuffer)
{
    Lent ts(DATA_A_TS_STRING);
    std::vector<TS_STRING> elements(3);
    for (auto& e : elements)
        e.value = ts.text(std::string_view("x\0", 2), 2);
    ts.u().a_ts_string = ts.array(elements);
    const auto source = ts.value();

    EqDataBlock block;
    // A local block starts with indeterminate bytes. Zeroing it gives a DATA_NULL value with null
    // pointers, a defined state for the wrapper to start from.
    std::memset(&block, 0, sizeof block);
    {
        // With false, the value is written into the outside block while the element memory belongs
        // to the wrapper. When the wrapper goes away it must therefore reset the block, because
        // the pointers stored there would dangle. Compare the wrapper made with true above, which
        // leaves its block as it was.
        EqData wrapper(&block, false);
        wrapper.copy_from(source.get());
        ASSERT_EQ(block.data.type, DATA_A_TS_STRING);

        EqData other;
        Lent f(DATA_A_FLOAT);
        f.u().a_float = f.array(std::vector<float>{1.5f, 2.5f});
        other.copy_from(f.value().get());

        wrapper = *source;
        EXPECT_EQ(block.data.type, DATA_A_TS_STRING);
        EXPECT_EQ(str(block.data.u.a_ts_string.val[2].value), "x");
        // The first assignment replaces a value with one of the same type, this one with another
        // type. Both have to build a new array instead of following the pointer left from the
        // previous value.
        wrapper = other;
        EXPECT_EQ(block.data.type, DATA_A_FLOAT);
        ASSERT_EQ(block.data.u.a_float.len, 2u);
        EXPECT_EQ(block.data.u.a_float.val[1], 2.5f);
    }
    // The wrapper released its buffer; the block it leaves behind is empty.
    EXPECT_EQ(block.data.type, DATA_NULL);
    EXPECT_EQ(block.data.u.a_float.val, nullptr);
}

TEST(EqDataCore, DestroyAndCreateBlock)
{
    EqData v;
    Lent lent(DATA_STRING);
    lent.u().d_string = lent.text("abc", 4);
    v.copy_from(lent.value().get());
    // Destroying drops the block as well as the buffer, so data_block() is null until
    // create_block() supplies a new zeroed one.
    v.destroy_block();
    EXPECT_EQ(v.data_block(), nullptr);
    EXPECT_EQ(v.capacity(), 0u);
    EqDataBlock* fresh = v.create_block();
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(v.data_block(), fresh);
    EXPECT_TRUE(all_zero(fresh, sizeof(EqDataBlock)));

    // data_block points at an outside block; the owned one stays owned.
    Lent outside(DATA_INT);
    outside.u().d_int = 42;
    v.data_block(&outside.block);
    EXPECT_EQ(v.type(), DATA_INT);
    // The setter redirects the pointer and copies nothing. Going back to the owned block finds it
    // as it was left, still DATA_NULL and without the 42.
    v.data_block(fresh);
    EXPECT_EQ(v.type(), DATA_NULL);
}

TEST(EqDataCore, InitClearsValueAndHeaderButKeepsBuffer)
{
    Lent lent(DATA_A_TS_XML);
    lent.block.time = 5;
    lent.block.usec = 6;
    lent.block.error = 7;
    lent.block.event_id = 8;
    lent.block.reserved[3] = 9;
    std::vector<TS_XML> elements(1);
    elements[0].value.text = lent.text("<a/>", 5);
    lent.u().a_ts_xml = lent.array(elements);
    auto v = lent.value();
    EXPECT_EQ(v->data_block()->reserved[3], 9);
    const auto capacity = v->capacity();
    ASSERT_GT(capacity, 0u);
    // Clears the reserved words too, although equality ignores them. The capacity stays, so the
    // next value can use the buffer without a new allocation.
    v->init();
    EXPECT_TRUE(all_zero(v->data_block(), sizeof(EqDataBlock)));
    EXPECT_EQ(v->capacity(), capacity);
}

// ------------------------------------------------------------------------
// Storage

TEST(EqDataCore, AllocSpaceOnlyGrows)
{
    EqData v;
    char* first = v.alloc_space(100);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(v.capacity(), 100u);
    v.data_block()->data.type = DATA_STRUCTURE;
    // Sets type and pointer by hand so that the value lies inside the buffer. That makes visible
    // whether a later alloc_space call leaves it alone or drops it.
    v.data_block()->data.u.d_structure = {3, reinterpret_cast<unsigned char*>(first)};
    EXPECT_EQ(v.alloc_space(50), first);  // enough room: value untouched
    EXPECT_EQ(u(v).d_structure.len, 3u);
    // 200 exceeds the capacity of 100, so the buffer is replaced and the old address is no longer
    // valid. The value pointer must become null with it. Callers that need the contents kept use
    // extend_space instead.
    v.alloc_space(200);  // new buffer: value cleared, type kept
    EXPECT_EQ(v.capacity(), 200u);
    EXPECT_EQ(v.type(), DATA_STRUCTURE);
    EXPECT_EQ(u(v).d_structure.val, nullptr);
}

TEST(EqDataCore, ExtendSpaceKeepsTheValue)
{
    Lent lent(DATA_A_USTR);
    std::vector<USTR> records(2);
    records[0] = {1, 1.5f, 2.5f, 100, lent.text("first", 6)};
    records[1] = {2, 3.5f, 4.5f, 200, lent.text("second", 7)};
    lent.u().a_ustr = lent.array(records);
    auto v = lent.value();
    EqData before(*v);
    // Unlike alloc_space, growing here has to preserve the value, including the text pointers
    // inside each record. Asking for 4096 bytes more than the present capacity forces a larger
    // buffer, and reading "second" afterwards follows one of those nested pointers.
    v->extend_space(v->capacity() + 4096);
    EXPECT_GE(v->capacity(), before.capacity() + 4096);
    EXPECT_TRUE(*v == before);
    EXPECT_EQ(str(u(*v).a_ustr.val[1].string), "second");
}

// Receiving in place is a fixed sequence: set the type, ask room_in_place for a number of elements
// of a given size, write into the returned memory, then report with received_in_place how many
// arrived. Until that report the length stays 0, so a receive that breaks off halfway exposes
// nothing.
TEST(EqDataCore, RoomInPlaceTakesOnlyWhatWasReceived)
{
    EqData v;
    v.set_type(DATA_A_FLOAT);
    auto* room = static_cast<float*>(v.room_in_place(8, sizeof(float)));
    ASSERT_NE(room, nullptr);
    EXPECT_EQ(v.length(), 0);
    // A receive that filled the room and then failed leaves nothing that a
    // later value could show.
    for (int i = 0; i < 8; ++i)
        room[i] = 100.0f + i;
    v.init();
    v.set_type(DATA_A_FLOAT);
    // Growing in two steps, to 1 and then to 8, crosses the memory that still held 100 to 107. If
    // growth did not clear new elements, those leftovers would appear at indexes 1 to 7.
    v.length(1);
    v.length(8);
    EXPECT_TRUE(all_zero(v.get_float_array(), 8 * sizeof(float)));

    v.set_type(DATA_A_FLOAT);
    room = static_cast<float*>(v.room_in_place(8, sizeof(float)));
    ASSERT_NE(room, nullptr);
    room[0] = 1.5f;
    room[1] = -2.5f;
    v.received_in_place(2);
    ASSERT_EQ(v.length(), 2);
    EXPECT_EQ(v.get_float_array()[1], -2.5f);
    // Going from 2 to 4 has to recognise the two received elements as valid and keep them, while
    // the test above needs unreported ones cleared. The reported count is what separates the two
    // cases.
    v.length(4);  // grown past the received elements, which stay
    EXPECT_EQ(v.get_float_array()[0], 1.5f);
    EXPECT_EQ(v.get_float_array()[1], -2.5f);

    // Refused: another element size, a count beyond the bound, a type
    // without a plain number array, storage that is not the value's own.
    v.set_type(DATA_A_DOUBLE);
    EXPECT_EQ(v.room_in_place(8, sizeof(float)), nullptr);
    EXPECT_EQ(v.room_in_place(0x20001, sizeof(double)), nullptr);
    // The limit for doubles is inclusive: 0x20000 elements are granted and 0x20001 are refused.
    EXPECT_NE(v.room_in_place(0x20000, sizeof(double)), nullptr);
    v.set_type(DATA_A_USTR);
    EXPECT_EQ(v.room_in_place(1, 4), nullptr);
    Lent lent(DATA_A_INT);
    EqData wrapper(&lent.block, true);
    EXPECT_EQ(wrapper.room_in_place(4, sizeof(int)), nullptr);
}

TEST(EqDataCore, TimeStampedTypesArePreallocated)
{
    EqData v;
    // Assigning the type reserves room for at least 64 elements while the count stays 0. The
    // elements in that room must already hold null pointers and zero counts, so that none of them
    // looks as if it owned data.
    v.assign_type(DATA_A_TS_GSPECTRUM);
    EXPECT_EQ(v.array_length(), 0);
    EXPECT_GE(v.capacity(), 64 * sizeof(TS_GSPECTRUM));
    ASSERT_NE(u(v).a_ts_gspectrum.val, nullptr);
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(u(v).a_ts_gspectrum.val[i].value.data.val, nullptr);
        EXPECT_EQ(u(v).a_ts_gspectrum.val[i].value.comment.len, 0u);
    }
    v.assign_type(1011);  // a code without a form gets nothing
    EXPECT_EQ(v.type(), 1011);
    EXPECT_EQ(u(v).a_ts_int.val, nullptr);
    v.assign_type(DATA_KEYVAL);
    EXPECT_GE(v.capacity(), 1000 * sizeof(KEYVAL));
}

TEST(EqDataCore, FreeAuxAllocationsReleasesElementTexts)
{
    // A null block is accepted and does nothing.
    varim::free_eqdatablock_aux_allocations(nullptr);
    EqData v;
    Lent lent(DATA_A_TS_SPECTRUM);
    std::vector<TS_SPECTRUM> elements(1);
    elements[0].header = {1, 2, 3};
    elements[0].value.comment = lent.text("c", 2);
    elements[0].value.data = lent.array(std::vector<float>{1, 2, 3});
    lent.u().a_ts_spectrum = lent.array(elements);
    // The block has to hold a copy, because the call below releases the elements' data and
    // comments. Lent memory belongs to the Lent object and must not be released this way.
    v.copy_from(lent.value().get());
    varim::free_eqdatablock_aux_allocations(v.data_block());
    const TS_SPECTRUM& e = u(v).a_ts_spectrum.val[0];
    // Released pointers are set to null. The value is still destroyed at the end of the test, and
    // a stale pointer would then be released a second time.
    EXPECT_EQ(e.value.data.val, nullptr);
    EXPECT_EQ(e.value.comment.val, nullptr);
    EXPECT_EQ(e.header.status, 3);  // the header stays
}

// ------------------------------------------------------------------------
// Copying, by type family

TEST(EqDataCore, CopyScalarsAndRecordsWithHeaderWords)
{
    Lent lent(DATA_TTII);
    lent.block.time = 11;
    lent.block.error = (3 << 16) | 4;
    lent.block.usec = 12;
    lent.block.event_id = 13;
    lent.block.reserved[0] = 14;
    lent.u().d_ttii = {100, 200, -1, 7};
    auto v = lent.value();
    EXPECT_EQ(v->time(), 11);
    EXPECT_EQ(v->error(), 4);
    EXPECT_EQ(v->xerror(), 3);
    EXPECT_EQ(v->mpnum(), 13);
    // Copying takes the reserved words over even though operator== leaves them out, so an equality
    // check alone would not notice their loss.
    EXPECT_EQ(v->data_block()->reserved[0], 14);
    EXPECT_EQ(u(*v).d_ttii.time2, 200);
    EXPECT_EQ(u(*v).d_ttii.int2, 7);
    EXPECT_EQ(v->capacity(), 0u);  // records live in the union

    Lent d(DATA_DOUBLE);
    d.u().d_double = -0.125;
    EXPECT_EQ(u(*d.value()).d_double, -0.125);
}

TEST(EqDataCore, CopyStringIsBoundedAndCut)
{
    struct Case {
        std::string bytes;   // stored bytes (no zero added)
        std::uint32_t count;
        std::string expected;
    };
    // The copy stops at the count or at the first zero, whichever comes first, and is cut to an
    // 80-byte area with its own zero. So 100 letters become 79, and array_length() counts the
    // zero: 80 for the cut text, 6 for "abcde" and 3 for "ab".
    const Case cases[] = {
        {std::string(100, 'a') + '\0', 101, std::string(79, 'a')},
        {"abcde", 5, "abcde"},           // no terminating zero in the block
        {std::string("ab\0cd", 5), 5, "ab"},
        {"", 0, ""},
    };
    for (const Case& c : cases) {
        Lent lent(DATA_STRING);
        lent.u().d_string = lent.text(c.bytes, c.count);
        auto v = lent.value();
        EXPECT_EQ(str(u(*v).d_string), c.expected);
        EXPECT_EQ(v->array_length(), static_cast<int>(c.expected.size() + 1));
        EXPECT_GE(v->capacity(), 80u);
    }
    Lent missing(DATA_STRING);
    // The count claims 7 bytes but there is no pointer. The copy must not follow the count, and it
    // yields an empty text whose length of 1 is the zero itself.
    missing.u().d_string = {7, nullptr};
    auto v = missing.value();
    EXPECT_EQ(str(u(*v).d_string), "");
    EXPECT_EQ(v->array_length(), 1);
}

TEST(EqDataCore, CopyTextIsBoundedByItsCount)
{
    Lent lent(DATA_TEXT);
    lent.u().d_text = lent.text("0123456789");  // count 10, no zero
    auto v = lent.value();
    EXPECT_EQ(str(u(*v).d_text), "0123456789");
    // Ten bytes without a zero give a count of 11, because the zero added by the copy is included.
    EXPECT_EQ(v->array_length(), 11);
    EXPECT_EQ(v->type(), DATA_TEXT);

    Lent big(DATA_TEXT);
    // Five bytes more than the maximum of 0x800000. The maximum includes the terminating zero, so
    // 0x7FFFFF characters remain.
    big.u().d_text = big.text(std::string(0x800005, 'x'));
    auto b = big.value();
    EXPECT_EQ(b->array_length(), 0x800000);
    EXPECT_EQ(std::strlen(u(*b).d_text.val), 0x7FFFFFu);
}

TEST(EqDataCore, CopyXmlEndsWithAZeroAfterItsBytes)
{
    Lent lent(DATA_XML);
    lent.u().d_xml.text = lent.text("<a>b</a>");  // count 8, no zero
    auto v = lent.value();
    // The zero is written behind the text but left out of the count, unlike DATA_TEXT, where 10
    // bytes become 11. Because the count stays 8, the copy still compares equal to its source.
    ASSERT_EQ(v->array_length(), 8);
    EXPECT_EQ(std::strlen(u(*v).d_xml.text.val), 8u);
    EXPECT_EQ(std::memcmp(u(*v).d_xml.text.val, "<a>b</a>", 8), 0);
    EXPECT_TRUE(v->data_equal(EqData(&lent.block, true)));

    Lent missing(DATA_XML);
    missing.u().d_xml.text = {12, nullptr};
    auto m = missing.value();
    EXPECT_EQ(m->array_length(), 0);
    // Missing XML stays a null pointer, whereas a missing DATA_STRING becomes an empty text.
    // Callers have to check for null here.
    EXPECT_EQ(u(*m).d_xml.text.val, nullptr);
}

TEST(EqDataCore, CopyUstrKeepsMembersAndBoundsItsText)
{
    Lent lent(DATA_USTR);
    lent.u().d_ustr = {7, 1.5f, -2.5f, 1234, lent.text("no zero")};
    auto v = lent.value();
    const USTR& r = u(*v).d_ustr;
    EXPECT_EQ(r.int1, 7);
    EXPECT_EQ(r.float2, -2.5f);
    EXPECT_EQ(r.time, 1234);
    EXPECT_EQ(str(r.string), "no zero");
    // The source count of 7 is kept although the copy appends a zero, so len does not tell whether
    // the zero is included.
    EXPECT_EQ(r.string.len, 7u);  // count taken over
    EXPECT_EQ(v->length(), 7);

    Lent missing(DATA_USTR);
    missing.u().d_ustr.int1 = 1;
    auto m = missing.value();
    EXPECT_EQ(str(u(*m).d_ustr.string), "");
    EXPECT_EQ(m->length(), 1);
}

TEST(EqDataCore, CopySpectrumCommentAlwaysEndsWithAZero)
{
    Lent lent(DATA_SPECTRUM);
    SPECTRUM& s = lent.u().d_spectrum;
    s.comment = lent.text(std::string(80, 'c'));  // count 80, no zero
    s.time = 99;
    s.x_start = 0.5f;
    s.x_step = 0.25f;
    s.status = 3;
    s.data = lent.array(std::vector<float>{1, 2, 3, 4});
    auto v = lent.value();
    const SPECTRUM& c = u(*v).d_spectrum;
    EXPECT_EQ(c.comment.len, 80u);
    // All 80 bytes are letters, so the last one gives way to the zero. The count stays 80 while 79
    // characters can be read.
    EXPECT_EQ(std::strlen(c.comment.val), 79u);
    EXPECT_EQ(c.x_step, 0.25f);
    EXPECT_EQ(c.status, 3u);
    ASSERT_EQ(c.data.len, 4u);
    EXPECT_EQ(c.data.val[3], 4.0f);
    EXPECT_EQ(v->string_length(0), 80);

    // Count 0 keeps an empty area and count 0; missing data stay missing.
    Lent empty(DATA_GSPECTRUM);
    empty.u().d_gspectrum.statistics[23] = 7.0f;
    auto e = empty.value();
    EXPECT_EQ(u(*e).d_gspectrum.comment.len, 0u);
    EXPECT_EQ(str(u(*e).d_gspectrum.comment), "");
    EXPECT_EQ(u(*e).d_gspectrum.data.val, nullptr);
    EXPECT_EQ(u(*e).d_gspectrum.statistics[23], 7.0f);
}

TEST(EqDataCore, CopyImageAndMultiDimensionalRecords)
{
    Lent image(DATA_IMAGE);
    IMAGE& im = image.u().d_image;
    im.header.width = 3;
    im.header.height = 2;
    im.header.length = 6;
    im.time = 5;
    im.microseconds = 6;
    im.status = 7;
    im.comment = image.text("cam", 4);
    im.data = image.array(std::vector<unsigned char>{1, 2, 3, 4, 5, 6});
    auto v = image.value();
    EXPECT_TRUE(v->data_equal(EqData(&image.block, true)));
    EXPECT_EQ(u(*v).d_image.header.length, 6);
    EXPECT_EQ(u(*v).d_image.data.val[5], 6);
    EXPECT_EQ(v->length(), 6);

    Lent mda(DATA_MDA_DOUBLE);
    MDA_DOUBLE& m = mda.u().mda_double;
    m.dimension_count = 2;
    m.dimensions[0] = 2;
    m.dimensions[1] = 2;
    m.dimensions[5] = 9;  // beyond the count, still copied and compared
    m.comment = mda.text("m", 2);
    m.data = mda.array(std::vector<double>{1, 2, 3, 4});
    auto d = mda.value();
    EXPECT_TRUE(d->data_equal(EqData(&mda.block, true)));
    EXPECT_EQ(u(*d).mda_double.dimensions[5], 9);
    // For these records array_length() reports the data elements, 2 times 2, while
    // string_length(0) reports the stored count of the comment.
    EXPECT_EQ(d->array_length(), 4);
    EXPECT_EQ(d->string_length(0), 2);
    // Room for the full element count, then the comment.
    EXPECT_GE(d->capacity(), 0x80000 * sizeof(double) + 80);
}

TEST(EqDataCore, CopyStructureBytesExactlyAndMissingBytesAsNothing)
{
    Lent lent(DATA_STRUCTURE);
    lent.u().d_structure = lent.array(std::vector<unsigned char>{9, 8, 7});
    auto v = lent.value();
    ASSERT_EQ(v->array_length(), 0);  // not an array count
    EXPECT_EQ(u(*v).d_structure.len, 3u);
    EXPECT_EQ(u(*v).d_structure.val[2], 7);
    // length() treats a structure as one value whatever its size. The number of bytes is found
    // only in d_structure.len.
    EXPECT_EQ(v->length(), 1);

    Lent missing(DATA_STRUCTURE);
    missing.u().d_structure = {10, nullptr};
    auto m = missing.value();
    EXPECT_EQ(m->type(), DATA_STRUCTURE);
    EXPECT_EQ(u(*m).d_structure.len, 0u);
}

TEST(EqDataCore, CopyPlainArraysReserveRoomAndCutAtTheMaximum)
{
    Lent lent(DATA_A_FLOAT);
    // One element more than the maximum of 0x40000. Each element holds its own index, so the last
    // one kept must read 0x3FFFF, and a float represents integers of that size exactly.
    std::vector<float> many(0x40001);
    for (std::size_t i = 0; i < many.size(); ++i)
        many[i] = static_cast<float>(i);
    lent.u().a_float = lent.array(many);
    auto v = lent.value();
    EXPECT_EQ(v->array_length(), 0x40000);
    EXPECT_EQ(u(*v).a_float.val[0x3FFFF], static_cast<float>(0x3FFFF));

    Lent small(DATA_A_SHORT);
    small.u().a_short = small.array(std::vector<std::int16_t>{-1, 2});
    auto s = small.value();
    EXPECT_EQ(s->array_length(), 2);
    EXPECT_EQ(u(*s).a_short.val[0], -1);
    // Two elements still reserve room for 0x40000 shorts, which is 524288 bytes. Capacity
    // therefore says nothing about the number of elements held.
    EXPECT_GE(s->capacity(), 0x40000 * sizeof(std::int16_t));

    Lent nul(DATA_A_INT);
    nul.u().a_int = {5, nullptr};
    EXPECT_EQ(nul.value()->array_length(), 0);
}

TEST(EqDataCore, CopyRecordArraysWithTextAreas)
{
    Lent lent(DATA_A_USTR);
    std::vector<USTR> records(3);
    // Record texts in an array have 80-byte areas, so 100 letters are cut to 79 and the count
    // becomes 80 with the zero.
    records[0] = {1, 0, 0, 10, lent.text(std::string(100, 'u'))};  // no zero, too long
    records[1] = {2, 0, 0, 20, {0, nullptr}};                       // missing text
    records[2] = {3, 0, 0, 30, lent.text("abc")};                   // no zero
    lent.u().a_ustr = lent.array(records);
    auto v = lent.value();
    const USTR* r = u(*v).a_ustr.val;
    EXPECT_EQ(str(r[0].string), std::string(79, 'u'));
    EXPECT_EQ(r[0].string.len, 80u);
    // In an array a missing text turns into a single blank with a count of 2, blank and zero. A
    // single DATA_USTR gives an empty text instead, so the two forms cannot share one expectation.
    EXPECT_EQ(str(r[1].string), " ");
    EXPECT_EQ(r[1].string.len, 2u);
    EXPECT_EQ(str(r[2].string), "abc");
    EXPECT_EQ(r[2].time, 30);
    EXPECT_EQ(v->string_length(1), 2);
    // An index outside the array gives 0 and does not throw.
    EXPECT_EQ(v->string_length(-1), 0);
    EXPECT_EQ(v->string_length(3), 0);

    Lent xyzs(DATA_A_XYZS);
    std::vector<XYZS> points(2);
    points[0] = {1, 1, 2, 3, xyzs.text(std::string(70, 'l'))};
    points[1] = {2, 4, 5, 6, {0, nullptr}};
    xyzs.u().a_xyzs = xyzs.array(points);
    auto x = xyzs.value();
    // Location areas are smaller than the USTR ones: 64 bytes, hence 63 of the 70 letters.
    EXPECT_EQ(str(u(*x).a_xyzs.val[0].location), std::string(63, 'l'));
    EXPECT_EQ(str(u(*x).a_xyzs.val[1].location), " ");
    EXPECT_EQ(u(*x).a_xyzs.val[1].z, 6.0f);

    Lent thumbs(DATA_A_THUMBNAIL);
    std::vector<THUMBNAIL> t(2);
    t[1].data_max = 8.5;
    thumbs.u().a_thumbnail = thumbs.array(t);
    auto th = thumbs.value();
    EXPECT_EQ(th->array_length(), 2);
    EXPECT_EQ(u(*th).a_thumbnail.val[1].data_max, 8.5);
    EXPECT_TRUE(th->data_equal(EqData(&thumbs.block, true)));
}

TEST(EqDataCore, CopyXyzsLeavesLocationEmptyAndNeverEqual)
{
    Lent lent(DATA_XYZS);
    lent.u().d_xyzs = {4, 1, 2, 3, lent.text("loc", 4)};
    auto v = lent.value();
    EXPECT_EQ(u(*v).d_xyzs.status, 4);
    EXPECT_EQ(u(*v).d_xyzs.z, 3.0f);
    EXPECT_EQ(u(*v).d_xyzs.location.len, 0u);
    EXPECT_EQ(u(*v).d_xyzs.location.val, nullptr);
    EXPECT_FALSE(v->data_equal(EqData(&lent.block, true)));
    // data_equal is false for this type even against the very same object. Tests that copy a
    // DATA_XYZS value have to compare its members one by one.
    EXPECT_FALSE(v->data_equal(*v));
}

TEST(EqDataCore, CopyCodesWithoutValueFormKeepOnlyTheCode)
{
    for (int code : {5, 17, 1011, 4711}) {
        Lent lent(code);
        // A nonzero value makes the loss visible. For codes without a value form the union of the
        // copy must be all zero, while the code itself is kept.
        lent.u().d_int = 77;
        auto v = lent.value();
        EXPECT_EQ(v->type(), code);
        EXPECT_TRUE(all_zero(&u(*v), sizeof(DataValue)));
        EXPECT_EQ(v->length(), 1);
    }
}

TEST(EqDataCore, CopyTimeStampedElementTexts)
{
    Lent lent(DATA_A_TS_XML);
    std::vector<TS_XML> elements(3);
    elements[0].header = {1, 2, 3};
    // The text has 9 bytes. Element texts keep their count and give the last byte up for the zero,
    // so 8 characters remain and len stays 9. The percent signs would be altered if the copy
    // passed the text on as a format string.
    elements[0].value.text = lent.text("100%s%n%s");  // no zero; not a format
    elements[1].value.text = {0, nullptr};
    elements[2].value.text = lent.text(std::string("<x/>\0junk", 9));
    lent.u().a_ts_xml = lent.array(elements);
    auto v = lent.value();
    const TS_XML* e = u(*v).a_ts_xml.val;
    ASSERT_EQ(v->array_length(), 3);
    EXPECT_EQ(str(e[0].value.text), "100%s%n%");  // count - 1 characters
    EXPECT_EQ(e[0].value.text.len, 9u);
    EXPECT_EQ(e[0].header.status, 3);
    EXPECT_EQ(e[1].value.text.val, nullptr);
    EXPECT_EQ(str(e[2].value.text), "<x/>");
    // The count stays 9 although the readable text ends after 4 characters, at the embedded zero.
    EXPECT_EQ(v->string_length(2), 9);

    Lent strings(DATA_A_TS_STRING);
    std::vector<TS_STRING> s(1);
    s[0].value = strings.text(std::string("ab\0", 3), 3);
    strings.u().a_ts_string = strings.array(s);
    auto sv = strings.value();
    EXPECT_EQ(str(u(*sv).a_ts_string.val[0].value), "ab");
    EXPECT_EQ(u(*sv).a_ts_string.val[0].value.len, 3u);

    Lent keys(DATA_KEYVAL);
    std::vector<KEYVAL> k(2);
    // The rule for element texts applies here too: 6 counted bytes leave 5 characters. The entry
    // below counts its zero and so loses nothing.
    k[0].text = keys.text("gain:5");  // no zero: five characters survive
    k[1].text = keys.text(std::string("a:1\0", 4), 4);
    keys.u().keyval = keys.array(k);
    auto kv = keys.value();
    EXPECT_EQ(str(u(*kv).keyval.val[0].text), "gain:");
    EXPECT_EQ(str(u(*kv).keyval.val[1].text), "a:1");

    Lent spectra(DATA_A_TS_GSPECTRUM);
    std::vector<TS_GSPECTRUM> g(2);
    g[0].value.comment = spectra.text(std::string("gc\0", 3), 3);
    g[0].value.data = spectra.array(std::vector<float>{1, 2});
    g[0].value.timing_param[7] = 5;
    g[1].value.data = {0, reinterpret_cast<float*>(spectra.bytes("", 0))};  // empty: stays missing
    spectra.u().a_ts_gspectrum = spectra.array(g);
    auto gv = spectra.value();
    const TS_GSPECTRUM* ge = u(*gv).a_ts_gspectrum.val;
    EXPECT_EQ(str(ge[0].value.comment), "gc");
    ASSERT_EQ(ge[0].value.data.len, 2u);
    EXPECT_EQ(ge[0].value.data.val[1], 2.0f);
    EXPECT_EQ(ge[0].value.timing_param[7], 5);
    EXPECT_EQ(ge[1].value.data.val, nullptr);
    EXPECT_NE(ge[0].value.data.val, g[0].value.data.val);
}

TEST(EqDataCore, CopyTimeStampedCountIsCutAtTheMaximum)
{
    Lent lent(DATA_A_TS_XML);
    // Two more than the maximum of 128. The elements can stay blank because only the count is
    // under test.
    std::vector<TS_XML> elements(130);
    lent.u().a_ts_xml = lent.array(elements);
    auto v = lent.value();
    EXPECT_EQ(v->array_length(), 128);
}

TEST(EqDataCore, CopyIgnoresNullAndSelf)
{
    Lent lent(DATA_INT);
    lent.u().d_int = 5;
    auto v = lent.value();
    v->copy_from(nullptr);
    // Copying from itself has to return early. Clearing the target first would wipe the source as
    // well.
    v->copy_from(v.get());
    EXPECT_EQ(u(*v).d_int, 5);
}

TEST(EqDataCore, CopyReusesTheBufferOfEarlierValues)
{
    Lent big(DATA_A_DOUBLE);
    big.u().a_double = big.array(std::vector<double>(10, 1.0));
    auto v = big.value();
    // Kept as a plain address so that it can be compared across element types. The doubles behind
    // it are overwritten by the next copy, so it must not be read through.
    const char* buffer = reinterpret_cast<const char*>(u(*v).a_double.val);
    const auto capacity = v->capacity();
    Lent small(DATA_A_INT);
    small.u().a_int = small.array(std::vector<std::int32_t>{1, 2});
    v->copy_from(small.value().get());
    EXPECT_EQ(reinterpret_cast<const char*>(u(*v).a_int.val), buffer);
    EXPECT_EQ(v->capacity(), capacity);
}

// ------------------------------------------------------------------------
// Equality

TEST(EqDataCore, EqualityComparesHeaderWordsButNotReserved)
{
    Lent a(DATA_INT), b(DATA_INT);
    a.u().d_int = b.u().d_int = 3;
    a.block.reserved[2] = 1;
    EqData va(&a.block, true), vb(&b.block, true);
    EXPECT_TRUE(va == vb);
    // Each block below differs in one header word, which is reset before the next is tried, so a
    // failure points at that word. Here error() is still 0 on both sides and only the extended
    // part differs.
    b.block.error = 1 << 16;  // extended error only
    EXPECT_FALSE(va == vb);
    EXPECT_TRUE(va != vb);
    EXPECT_TRUE(va.data_equal(vb));
    b.block.error = 0;
    b.block.usec = 1;
    EXPECT_FALSE(va == vb);
    b.block.usec = 0;
    // The difference lies above bit 31, so a comparison of the low 32 bits alone would call the
    // two equal.
    b.block.event_id = 1ull << 40;
    EXPECT_FALSE(va == vb);
}

TEST(EqDataCore, EqualityByType)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Lent a(DATA_DOUBLE), b(DATA_DOUBLE);
    EqData va(&a.block, true), vb(&b.block, true);
    a.u().d_double = 0.0;
    b.u().d_double = -0.0;
    EXPECT_TRUE(va == vb);
    a.u().d_double = b.u().d_double = nan;
    EXPECT_FALSE(va == vb);
    // operator== accepts an object as equal to itself before it looks at the value. Without that
    // step NaN would make it unequal to itself.
    EXPECT_TRUE(va == va);  // the same object

    a.block.data.type = b.block.data.type = DATA_A_FLOAT;
    // Float arrays compare element by element as numbers. A byte comparison would reject 0.0
    // against -0.0, which differ in the sign bit, and could accept two NaNs with the same bits.
    a.u().a_float = a.array(std::vector<float>{1, -0.0f});
    b.u().a_float = b.array(std::vector<float>{1, 0.0f});
    EXPECT_TRUE(va == vb);
    b.u().a_float = b.array(std::vector<float>{1, std::nanf("")});
    EXPECT_FALSE(va == vb);

    // Integer arrays compare their bytes.
    a.block.data.type = b.block.data.type = DATA_A_LONG;
    a.u().a_long = a.array(std::vector<std::int64_t>{1, 2});
    b.u().a_long = b.array(std::vector<std::int64_t>{1, 2});
    EXPECT_TRUE(va == vb);
    b.u().a_long.len = 1;
    EXPECT_FALSE(va == vb);

    // Texts compare over their stored count.
    a.block.data.type = b.block.data.type = DATA_STRING;
    // Both counts are 4 and the texts differ only behind the zero, so they are equal. The next
    // pair shows the other half of the rule: the same readable "ab" with counts 4 and 3 is
    // unequal.
    a.u().d_string = a.text(std::string("ab\0x", 4), 4);
    b.u().d_string = b.text(std::string("ab\0y", 4), 4);
    EXPECT_TRUE(va == vb);
    b.u().d_string = b.text(std::string("ab\0", 3), 3);
    EXPECT_FALSE(va == vb);

    a.block.data.type = DATA_INT;
    EXPECT_FALSE(va.data_equal(vb));  // different types
    a.block.data.type = b.block.data.type = 5;
    EXPECT_FALSE(va == vb);  // no value form
    a.block.data.type = b.block.data.type = DATA_NULL;
    EXPECT_TRUE(va == vb);
}

TEST(EqDataCore, TimeStampedEqualityAndHeaders)
{
    Lent a(DATA_A_TS_STRING), b(DATA_A_TS_STRING);
    std::vector<TS_STRING> ea(1), eb(1);
    ea[0].header.sec = 1;
    eb[0].header.sec = 2;
    ea[0].value = a.text(std::string("t\0", 2), 2);
    eb[0].value = b.text(std::string("t\0", 2), 2);
    a.u().a_ts_string = a.array(ea);
    b.u().a_ts_string = b.array(eb);
    EXPECT_TRUE(EqData(&a.block, true) == EqData(&b.block, true));  // headers ignored

    Lent c(DATA_A_TS_INT), d(DATA_A_TS_INT);
    std::vector<TS_INT> ec(1), ed(1);
    ec[0] = {{1, 0, 0}, 5};
    ed[0] = {{2, 0, 0}, 5};
    c.u().a_ts_int = c.array(ec);
    d.u().a_ts_int = d.array(ed);
    // Integer elements are compared together with their headers, so seconds of 1 and 2 make equal
    // values unequal. This differs from the time-stamped texts above.
    EXPECT_FALSE(EqData(&c.block, true) == EqData(&d.block, true));
    auto copy = c.value();
    EXPECT_TRUE(*copy == EqData(&c.block, true));
}

// ------------------------------------------------------------------------
// Counts, lengths, utilities

TEST(EqDataCore, LengthByType)
{
    struct Case {
        int type;
        int length;
    };
    // Records of four plain members count as 4, while XY, XYZS, structures and codes without a
    // form count as 1. An array type with nothing stored reports 0.
    for (const Case& c : {Case{DATA_NULL, 0}, Case{DATA_IIII, 4}, Case{DATA_IFFF, 4}, Case{DATA_TTII, 4},
                          Case{DATA_INT, 1}, Case{DATA_TDS, 1}, Case{DATA_XY, 1}, Case{DATA_XYZS, 1},
                          Case{DATA_STRUCTURE, 1}, Case{5, 1}, Case{DATA_A_TS_INT, 0}}) {
        Lent lent(c.type);
        EXPECT_EQ(EqData(&lent.block, true).length(), c.length) << c.type;
    }
    Lent ustr(DATA_USTR);
    ustr.u().d_ustr.string = ustr.text("AB", 3);
    EXPECT_EQ(EqData(&ustr.block, true).length(), 3);
    Lent bytes(DATA_A_BYTE);
    // A count without data shows that both length calls read the stored count and do not follow
    // the pointer.
    bytes.u().a_byte.data = {7, nullptr};
    EXPECT_EQ(EqData(&bytes.block, true).length(), 7);
    EXPECT_EQ(EqData(&bytes.block, true).array_length(), 7);
}

TEST(EqDataCore, StringLengthOfElements)
{
    Lent lent(DATA_A_TS_USTR);
    std::vector<TS_USTR> e(2);
    e[1].value.string = lent.text("abc", 4);
    lent.u().a_ts_ustr = lent.array(e);
    EqData v(&lent.block, true);
    EXPECT_EQ(v.string_length(1), 4);
    EXPECT_EQ(v.string_length(0), 0);
    EXPECT_EQ(v.string_length(2), 0);

    Lent xml(DATA_XML);
    xml.u().d_xml.text = xml.text("x", 2);
    // A single XML value is not covered by string_length, so index 0 gives 0 despite the stored
    // count of 2. Its size comes from array_length().
    EXPECT_EQ(EqData(&xml.block, true).string_length(0), 0);
}

TEST(EqDataCore, StrCopy)
{
    char dst[8];
    // Filling with a visible letter shows which bytes the calls really write.
    std::memset(dst, 'z', sizeof dst);
    EXPECT_EQ(EqData::str_copy(dst, sizeof dst, "abc", 3), dst);
    EXPECT_STREQ(dst, "abc");
    // The size includes the terminating zero, so a target of 4 takes three characters.
    EqData::str_copy(dst, 4, "abcdef", 6);
    EXPECT_STREQ(dst, "abc");
    EqData::str_copy(dst, sizeof dst, "ab\0cd", 5);
    EXPECT_STREQ(dst, "ab");
    // Index 4 is where the 'd' would land if the copy ran on past the embedded zero.
    EXPECT_EQ(dst[4], '\0');  // zero-filled
    // A marker for the two calls below. A size of 0 or a null source must leave the target
    // untouched, without even writing a zero.
    dst[0] = 'q';
    EqData::str_copy(dst, 0, "abc", 3);
    EqData::str_copy(dst, sizeof dst, nullptr, 3);
    EXPECT_EQ(dst[0], 'q');
    EXPECT_EQ(EqData::conv2int(5, 0), 5);
    EXPECT_EQ(EqData::conv2int(5, 1), 20);
}

TEST(EqDataCore, IndexOutOfRangeNamesTheCurrentType)
{
    const auto message = [](int type, int index) {
        Lent lent(type);
        try {
            // The temporary wrapper is destroyed while the exception unwinds, before the message
            // is read, so the message has to carry its own text.
            EqData(&lent.block, true).throw_index_out_of_range(index);
        } catch (const std::out_of_range& e) {
            return std::string(e.what());
        }
        return std::string("no exception");
    };
    EXPECT_EQ(message(DATA_A_TDS, 2000), "Index out of range (A_TDS): 2000");
    EXPECT_EQ(message(DATA_NULL, 8000), "Index out of range (NULL): 8000");
    EXPECT_EQ(message(5, -1), "Index out of range (illegal type): -1");
    EXPECT_STREQ(EqData::type_string(DATA_XYZS), "XYZS");
    // Pins the number of listed types. Adding or removing one has to be matched here.
    EXPECT_EQ(EqData::list_types().size(), 59u);
}
