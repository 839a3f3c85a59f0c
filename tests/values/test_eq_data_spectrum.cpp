// Spectra and multi-dimensional arrays of EqData. Caller buffers are heap
// allocations of exactly the stated size, so that a write past them shows
// up under AddressSanitizer.

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "eq_data_support.h"
#include "varim/values/timestamp.h"
#include "varim/values/eq_data.h"
#include "varim/values/eq_errors.h"

using varim::EqData;

namespace {

// Works for both spectrum kinds, because get_spectrum() returns 1 for a SPECTRUM and 2 for a
// GSPECTRUM, and 0 for other values. The six null arguments leave out the members that are of no
// interest here. The marker texts keep a null comment from reaching the std::string constructor
// and tell "no comment" from "no spectrum" in a failure message.
std::string comment_of(const EqData& v)
{
    char* comment = nullptr;
    int length = 0;
    if (v.get_spectrum(&comment, &length, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) == 0)
        return "<not a spectrum>";
    return comment == nullptr ? "<null>" : std::string(comment);
}

}  // namespace

// ------------------------------------------------------------------------
// Spectra

TEST(EqDataSpectrum, SetterStoresMembersAndCommentAfterData)
{
    const std::vector<float> data{1.5f, -2.0f, 3.25f};
    EqData v;
    // The arguments are comment, time, x start, x step, status, floats and count. The values all
    // differ, so two members that were swapped on the way in or out would show.
    v.set("beam", 1700000000L, 0.5f, 0.25f, 9u, data.data(), 3);

    char* comment = nullptr;
    int comment_length = 0;
    long time = 0;
    float x_start = 0, x_step = 0;
    unsigned int status = 0;
    float* floats = nullptr;
    int count = 0;
    ASSERT_EQ(v.get_spectrum(&comment, &comment_length, &time, &x_start, &x_step, &status, &floats, &count), 1);
    EXPECT_EQ(v.type(), DATA_SPECTRUM);
    EXPECT_STREQ(comment, "beam");
    // The length counts the terminating zero: 4 characters of "beam" plus 1.
    EXPECT_EQ(comment_length, 5);
    EXPECT_EQ(time, 1700000000L);
    EXPECT_EQ(x_start, 0.5f);
    EXPECT_EQ(x_step, 0.25f);
    EXPECT_EQ(status, 9u);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(std::vector<float>(floats, floats + 3), data);
    // The comment begins right behind the floats, here at byte 12 after 3 floats of 4 bytes. Both
    // live in one buffer, so a change of the float count also moves the comment.
    EXPECT_EQ(comment, reinterpret_cast<char*>(floats + 3));
    // The length of a spectrum is its number of floats; the comment stored behind them does not
    // count.
    EXPECT_EQ(v.length(), 3);
}

TEST(EqDataSpectrum, CountIsCutAndNullDataGivesZeros)
{
    EqData v;
    // The same clock as the value's: time() reads a coarser one, which may
    // still show the previous second.
    const std::time_t before = varim::Timestamp::now().to_time_t();
    // The count is one above the limit of 0x600000 floats, so exactly one float has to be dropped.
    // Null data asks for zeros, a null comment for an empty one and time 0 for the present time.
    v.set(nullptr, 0L, 0.0f, 1.0f, 0u, nullptr, 0x600001);
    const std::time_t after = varim::Timestamp::now().to_time_t();

    const SPECTRUM* s = v.get_spectrum();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->data.len, 0x600000u);
    EXPECT_EQ(s->data.val[0], 0.0f);
    // Index 0x5FFFFF is the last one below the limit. Reading it shows that the buffer really
    // reaches the length that the record states.
    EXPECT_EQ(s->data.val[0x5FFFFF], 0.0f);
    // Null comment: empty, length 1. Time 0: the current second.
    EXPECT_EQ(s->comment.len, 1u);
    EXPECT_STREQ(s->comment.val, "");
    // The second may change while the large spectrum is being set, so the time is checked against
    // a range and not against one value.
    EXPECT_GE(s->time, before);
    EXPECT_LE(s->time, after);

    // A negative count stores no floats.
    v.set("x", 5L, 0.0f, 1.0f, 0u, nullptr, -4);
    EXPECT_EQ(v.get_spectrum()->data.len, 0u);
    EXPECT_EQ(comment_of(v), "x");
}

TEST(EqDataSpectrum, CommentsAreCutTo79Characters)
{
    EqData v;
    // 79 characters is the longest comment that is stored whole; with its zero it fills 80 bytes.
    const std::string c79(79, 'a');
    v.set(c79.c_str(), 1L, 0.0f, 1.0f, 0u, nullptr, 2);
    EXPECT_EQ(comment_of(v), c79);
    EXPECT_EQ(v.get_spectrum()->comment.len, 80u);

    const std::string c100(100, 'b');
    // Of 100 characters the first 79 stay. The stored length is then 80 again, the zero included,
    // and not the 101 of the source.
    v.set(c100.c_str(), 1L, 0.0f, 1.0f, 0u, nullptr, 2);
    EXPECT_EQ(comment_of(v), std::string(79, 'b'));
    EXPECT_EQ(v.get_spectrum()->comment.len, 80u);
}

// The source of each set() here lies inside the value that is being written. A setter that
// released or overwrote its buffer before it had read the source would lose the floats or the
// comment.
TEST(EqDataSpectrum, OwnRecordAndDataCanBeSetAgain)
{
    std::vector<float> data(1000);
    // Each float holds its own index, so a shifted or shortened copy shows at the last element.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<float>(i);
    EqData v;
    v.set("own", 7L, 0.0f, 1.0f, 3u, data.data(), 1000);

    // The record, its floats and its comment all live in the value itself.
    v.set(*v.get_spectrum());
    EXPECT_EQ(comment_of(v), "own");
    ASSERT_EQ(v.length(), 1000);
    EXPECT_EQ(v.get_float_array()[999], 999.0f);

    // Growing from the value's own floats: the old buffer is read first.
    const SPECTRUM before = *v.get_spectrum();
    // The copied record still points into the buffers of v, so comment and floats are both read
    // from the value being changed. With 900 floats in place of 1000 the comment, which lies
    // behind the data, moves from byte 4000 to byte 3600.
    v.set(before.comment.val, 7L, 0.0f, 1.0f, 3u, before.data.val, 900);
    EXPECT_EQ(v.get_float_array()[899], 899.0f);
    EXPECT_EQ(comment_of(v), "own");
}

TEST(EqDataSpectrum, GspectrumSetterAndExtras)
{
    const std::vector<float> data{1, 2, 3, 4};
    EqData v;
    // The first four arguments are id, groups, group size and group increment; the rest are those
    // of a plain spectrum in the same order.
    v.set(42u, 2, 2, 0.5f, "g", 100L, 1.0f, 2.0f, 5u, data.data(), 4);
    ASSERT_EQ(v.type(), DATA_GSPECTRUM);
    const GSPECTRUM& g = *v.get_gspectrum();
    EXPECT_EQ(g.id, 42u);
    EXPECT_EQ(g.groups, 2);
    EXPECT_EQ(g.group_size, 2);
    EXPECT_EQ(g.group_inc, 0.5f);
    // This setter takes no statistics and no timing, so they have to start as zeros. The last
    // entry of each array is checked: index 23 of 24 statistics and index 7 of 8 timing values.
    EXPECT_EQ(g.stat_mask, 0u);
    EXPECT_EQ(g.statistics[23], 0.0f);
    EXPECT_EQ(g.timing_param[7], 0);
    // All destinations may be null. The return value alone then tells the kind, 2 for a GSPECTRUM.
    EXPECT_EQ(v.get_spectrum(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 2);

    float stats[24];
    int timing[8];
    for (int k = 0; k < 24; ++k)
        stats[k] = static_cast<float>(k) + 0.5f;
    for (int k = 0; k < 8; ++k)
        timing[k] = 100 + k;
    // Selector 0 addresses the 24 statistics together with their mask, selector 1 the 8 timing
    // values. The pointer carries no size, so the array passed must have the full number of
    // elements.
    EXPECT_EQ(v.set_spec_extras(0, stats, 0xF0u), 1);
    EXPECT_EQ(v.set_spec_extras(1, timing, 0), 1);
    EXPECT_EQ(v.set_spec_groups(3, 4, 1.5f), 1);

    // The record setter takes statistics and timing over, also from itself.
    v.set(*v.get_gspectrum());
    float stats_out[24] = {};
    int timing_out[8] = {};
    unsigned int mask = 0;
    EXPECT_EQ(v.get_spec_extras(0, stats_out, &mask), 1);
    // Selector 7 reads the timing values that were written with selector 1.
    EXPECT_EQ(v.get_spec_extras(7, timing_out, nullptr), 1);
    EXPECT_EQ(mask, 0xF0u);
    // The floats are copied without any arithmetic, so comparing their bytes is exact.
    EXPECT_EQ(std::memcmp(stats_out, stats, sizeof stats), 0);
    EXPECT_EQ(std::memcmp(timing_out, timing, sizeof timing), 0);
    int groups = 0, group_size = 0;
    float group_inc = 0;
    EXPECT_EQ(v.get_spec_groups(&groups, &group_size, &group_inc), 1);
    EXPECT_EQ(groups, 3);
    EXPECT_EQ(group_size, 4);
    EXPECT_EQ(group_inc, 1.5f);
    EXPECT_EQ(comment_of(v), "g");
    // Three groups of 4 would need 12 floats, yet the 4 stored ones stay as they are. The group
    // numbers describe the data and do not resize it.
    EXPECT_EQ(v.length(), 4);

    // Not for a SPECTRUM.
    EqData s;
    s.set("s", 1L, 0.0f, 1.0f, 0u, nullptr, 1);
    // A SPECTRUM has no statistics, timing or groups. The calls report this with 0 and do not
    // throw.
    EXPECT_EQ(s.get_spec_extras(0, stats_out, &mask), 0);
    EXPECT_EQ(s.set_spec_groups(1, 1, 1.0f), 0);
    EXPECT_EQ(s.get_spec_statistics(&mask, stats_out), 0);
}

TEST(EqDataSpectrum, IdentifierOfSpectrumIsItsStatus)
{
    EqData v;
    v.set("s", 1L, 0.0f, 1.0f, 3u, nullptr, 1);
    EXPECT_EQ(v.set_spec_id(7u), 1);
    // A SPECTRUM has no id member, so the identifier replaces the status 3 that was set above.
    EXPECT_EQ(v.get_spectrum()->status, 7u);
    unsigned int id = 0;
    EXPECT_EQ(v.get_spec_id(&id), 1);
    EXPECT_EQ(id, 7u);

    v.set(1u, 0, 0, 0.0f, "g", 1L, 0.0f, 1.0f, 3u, nullptr, 1);
    EXPECT_EQ(v.set_spec_id(8u), 1);
    EXPECT_EQ(v.get_gspectrum()->id, 8u);
    // A GSPECTRUM has an id of its own, so the status must keep its 3.
    EXPECT_EQ(v.get_gspectrum()->status, 3u);

    v.set(1);
    // The value is an INT now and has no place for an identifier; both directions answer 0.
    EXPECT_EQ(v.set_spec_id(1u), 0);
    EXPECT_EQ(v.get_spec_id(&id), 0);
}

TEST(EqDataSpectrum, StatisticsGiveTheirBlockOf32Floats)
{
    EqData v;
    v.set(1u, 0, 0, 0.0f, "g", 1L, 0.0f, 1.0f, 0u, nullptr, 1);
    float in[24];
    for (int k = 0; k < 24; ++k)
        in[k] = static_cast<float>(k);
    EXPECT_EQ(v.set_spec_statistics(5u, in), 1);

    // The 24 statistics, then 8 zeros over whatever the caller's block held.
    auto out = std::make_unique<float[]>(32);
    // The fill of -1 makes the zeros at 24 to 31 visible as written ones. The block has exactly 32
    // floats, which a caller must provide although only 24 statistics exist.
    std::fill_n(out.get(), 32, -1.0f);
    unsigned int mask = 0;
    EXPECT_EQ(v.get_spec_statistics(&mask, out.get()), 1);
    EXPECT_EQ(mask, 5u);
    EXPECT_EQ(std::memcmp(out.get(), in, sizeof in), 0);
    for (int k = 24; k < 32; ++k)
        EXPECT_EQ(out[k], 0.0f) << k;

    // A null statistics pointer keeps the stored ones.
    EXPECT_EQ(v.set_spec_statistics(6u, nullptr), 1);
    // The mask is replaced, from 5 to 6, even when no statistics come with it.
    EXPECT_EQ(v.get_gspectrum()->stat_mask, 6u);
    EXPECT_EQ(v.get_gspectrum()->statistics[23], 23.0f);
}

TEST(EqDataSpectrum, CommentIntoCallerBufferIsTerminated)
{
    EqData v;
    // 30 characters: too long for the small buffer of 10 and well short of the large one of 100.
    const std::string c30 = "abcdefghijklmnopqrstuvwxyz0123";
    v.set(c30.c_str(), 1L, 0.0f, 1.0f, 0u, nullptr, 1);

    // Without a destination: the stored comment.
    EXPECT_EQ(v.get_spec_comm(nullptr, 10), v.get_spectrum()->comment.val);
    // Address 1 cannot be written to, so this call works only if the size 0 is looked at before
    // the pointer is used.
    EXPECT_EQ(v.get_spec_comm(reinterpret_cast<char*>(1), 0), v.get_spectrum()->comment.val);

    auto small = std::make_unique<char[]>(10);
    EXPECT_EQ(v.get_spec_comm(small.get(), 10), small.get());
    // Ten bytes hold 9 characters and the zero.
    EXPECT_STREQ(small.get(), "abcdefghi");

    auto large = std::make_unique<char[]>(100);
    // The text and its zero end at byte 30, so byte 99 loses its 'z' only if the rest of the
    // buffer is cleared as well.
    std::memset(large.get(), 'z', 100);
    v.get_spec_comm(large.get(), 100);
    EXPECT_EQ(std::string(large.get()), c30);
    EXPECT_EQ(large[99], '\0');  // cleared over its size

    v.set(1);
    // A value that is no spectrum gives null even when a destination is passed, so a caller has to
    // check the result before reading it.
    EXPECT_EQ(v.get_spec_comm(large.get(), 100), nullptr);
}

// ------------------------------------------------------------------------
// Multi-dimensional arrays

TEST(EqDataMda, ShapeUpToTheMaximum)
{
    EqData v;
    // 512 * 1024 is 524288, exactly the maximum number of elements, and must still be accepted.
    const int sizes[] = {512, 1024};
    v.set_dims(sizes, 2, "m", 0.0f);
    ASSERT_EQ(v.type(), DATA_MDA_FLOAT);
    const MDA_FLOAT* m = v.get_mda();
    EXPECT_EQ(m->data.len, 524288u);
    EXPECT_EQ(m->dimension_count, 2);
    EXPECT_EQ(m->dimensions[0], 512);
    EXPECT_EQ(m->dimensions[1], 1024);
    // Entries behind the used dimensions are zero.
    EXPECT_EQ(m->dimensions[2], 0);
    EXPECT_STREQ(m->comment.val, "m");
    // The last element carries the fill value, which shows that the buffer has the full size.
    EXPECT_EQ(m->data.val[524287], 0.0f);

    // MDA_DOUBLE takes the same maximum.
    EqData d;
    const int flat[] = {524288};
    d.set_dimsd(flat, 1, nullptr, 2.5);
    ASSERT_EQ(d.type(), DATA_MDA_DOUBLE);
    EXPECT_EQ(d.get_mdad()->data.len, 524288u);
    EXPECT_EQ(d.get_mdad()->data.val[524287], 2.5);
}

// The value turns into an MDA_FLOAT with one dimension of size 0 before the sizes are checked. A
// refused shape therefore leaves a valid empty array behind, without the comment that was passed.
TEST(EqDataMda, OversizedShapesThrowAndLeaveTheInitialShape)
{
    struct Case {
        std::vector<int> sizes;
        std::string message;  // empty: only that varim::Error is thrown
    };
    // The total is checked first, then each size. For {1000, 1000, -1} the product is -1000000,
    // which reads as 4294967296 - 1000000 = 4293967296 when unsigned. {-1, -1} multiplies to 1 and
    // {0, -5} to 0, so both pass the total and fail at their first negative size. Six times 65536
    // gives 2 to the power of 96, beyond 64 bits, so no exact text is expected there.
    const Case cases[] = {
        {{512, 1025}, "Maximum size of multidimensional array exceeded: 524800 > 524288"},
        // Their 32-bit product wraps to 0 and must not pass as empty.
        {{65536, 65536}, "Maximum size of multidimensional array exceeded: 4294967296 > 524288"},
        {{65536, 65536, 65536, 65536, 65536, 65536}, ""},
        // A negative size: its 32-bit product read unsigned is too large...
        {{1000, 1000, -1}, "Maximum size of multidimensional array exceeded: 4293967296 > 524288"},
        {{-1}, "Maximum size of multidimensional array exceeded: 4294967295 > 524288"},
        // ...and where that product still fits, the size itself is refused.
        {{-1, -1}, "Invalid size of multidimensional array dimension 0: -1"},
        {{0, -5}, "Invalid size of multidimensional array dimension 1: -5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sizes.size());
        EqData v;
        std::string text;
        try {
            v.set_dims(c.sizes.data(), static_cast<int>(c.sizes.size()), "ignored", 1.0f);
        } catch (const varim::Error& e) {
            text = e.what();
        }
        // An empty text means that set_dims() returned normally; the state checks below would then
        // say nothing about a refused shape.
        ASSERT_FALSE(text.empty()) << "nothing thrown";
        if (!c.message.empty()) {
            EXPECT_EQ(text, c.message);
        }
        ASSERT_EQ(v.type(), DATA_MDA_FLOAT);
        EXPECT_EQ(v.get_mda()->dimension_count, 1);
        EXPECT_EQ(v.get_mda()->dimensions[0], 0);
        EXPECT_EQ(v.get_mda()->data.len, 0u);
        EXPECT_STREQ(v.get_mda()->comment.val, "");
    }
    EqData d;
    const int sizes[] = {1024, 1024};
    EXPECT_EQ(thrown_text([&] { d.set_dimsd(sizes, 2, nullptr, 0.0); }),
              "Maximum size of multidimensional array exceeded: 1048576 > 524288");
}

TEST(EqDataMda, NullSizesGiveAnEmptyOneDimensionalArray)
{
    EqData v;
    // The count of 3 has no meaning without sizes. On a new value this gives the empty shape,
    // whereas a value that already holds an array keeps its data, as the reshape test shows.
    v.set_dims(nullptr, 3, nullptr, 0.0f);
    ASSERT_EQ(v.type(), DATA_MDA_FLOAT);
    const MDA_FLOAT* m = v.get_mda();
    EXPECT_EQ(m->dimension_count, 1);
    EXPECT_EQ(m->dimensions[0], 0);
    EXPECT_EQ(m->data.len, 0u);
    EXPECT_EQ(m->comment.len, 1u);
    EXPECT_STREQ(m->comment.val, "");
    EXPECT_EQ(v.length(), 0);
}

TEST(EqDataMda, ReshapeKeepsDataAndCommentUnlessGiven)
{
    EqData v;
    const int sizes[] = {2, 3};
    // 2 * 3 gives 6 elements, each set to 4. The comment obeys the same limit of 79 characters as
    // that of a spectrum.
    v.set_dims(sizes, 2, std::string(100, 'c').c_str(), 4.0f);
    EXPECT_EQ(std::string(v.get_mda()->comment.val), std::string(79, 'c'));
    EXPECT_EQ(v.get_mda()->comment.len, 80u);
    // The address is kept to show later that a reshape to the same number of elements leaves the
    // buffer in place.
    float* data = v.get_float_array();
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(data[i], 4.0f);

    // The largest finite float means "no fill": the elements stay.
    data[5] = 9.0f;
    const int flat[] = {6};
    v.set_dims(flat, 1, nullptr, FLT_MAX);
    EXPECT_EQ(v.get_float_array(), data);
    EXPECT_EQ(data[5], 9.0f);
    EXPECT_EQ(v.get_mda()->dimension_count, 1);
    // The former second size of 3 must be cleared, or the array would seem to have a second
    // dimension still.
    EXPECT_EQ(v.get_mda()->dimensions[1], 0);
    EXPECT_EQ(std::string(v.get_mda()->comment.val), std::string(79, 'c'));

    // Bad counts leave the shape, the comment is still replaced.
    v.set_dims(flat, 7, "new", FLT_MAX);
    // An array has at most 6 dimensions, so a count of 7 is refused before the sizes are read;
    // flat holds a single int.
    EXPECT_EQ(v.get_mda()->data.len, 6u);
    EXPECT_STREQ(v.get_mda()->comment.val, "new");

    // A copy is fully sized too and keeps its data when reshaped.
    EqData copy(v);
    copy.set_dims(nullptr, 0, nullptr, FLT_MAX);
    EXPECT_EQ(copy.get_float_array()[5], 9.0f);

    // MDA_DOUBLE: only the largest finite double skips the fill.
    EqData d;
    d.set_dimsd(flat, 1, "d", 1.0);
    d.set_dimsd(nullptr, 0, nullptr, static_cast<double>(FLT_MAX));
    // The largest float is an ordinary fill value for doubles, so it is stored here. The next call
    // with DBL_MAX must then leave it alone.
    EXPECT_EQ(d.get_double_array()[0], static_cast<double>(FLT_MAX));
    d.set_dimsd(nullptr, 0, nullptr, DBL_MAX);
    EXPECT_EQ(d.get_double_array()[0], static_cast<double>(FLT_MAX));
}

TEST(EqDataMda, ElementAddressingIsRowMajor)
{
    EqData v;
    const int sizes[] = {2, 3, 4};
    v.set_dims(sizes, 3, nullptr, 0.0f);
    // The last index runs fastest: in a 2 * 3 * 4 array {1, 2, 3} lies at (1 * 3 + 2) * 4 + 3 =
    // 23, the last element, and {0, 0, 1} at 1.
    int at[] = {1, 2, 3};
    v.set(at, 3, 7.5f);
    EXPECT_EQ(v.get_float_array()[23], 7.5f);
    int first[] = {0, 0, 1};
    v.set(first, 3, 2.25);  // a double into a float array
    EXPECT_EQ(v.get_float_array()[1], 2.25f);

    float f = 0;
    double d = 0;
    EXPECT_EQ(v.get(at, 3, &f), 1);
    EXPECT_EQ(f, 7.5f);
    EXPECT_EQ(v.get(at, 3, &d), 1);
    EXPECT_EQ(d, 7.5);

    // The last index may be 0 to 3. Reading with a 4 returns 0, while writing with it throws.
    int past[] = {1, 2, 4};
    EXPECT_EQ(v.get(past, 3, &f), 0);
    EXPECT_EQ(thrown_text([&] { v.set(past, 3, 1.0f); }), "Invalid indexing in multi-dimensional float array");
    EXPECT_THROW(v.set(past, 3, 1.0f), std::out_of_range);
    int negative[] = {-1, 0, 0};
    EXPECT_THROW(v.set(negative, 3, 1.0f), std::out_of_range);
    EXPECT_THROW(v.set(at, 2, 1.0f), std::out_of_range);  // wrong index count

    EqData dv;
    dv.set_dimsd(sizes, 3, nullptr, 0.0);
    // 1e300 does not fit into a float, so it survives only if the value stays a double all the
    // way.
    dv.set(at, 3, 1e300);
    EXPECT_EQ(dv.get_double_array()[23], 1e300);
    EXPECT_EQ(thrown_text([&] { dv.set(past, 3, 1.0); }), "Invalid indexing in multi-dimensional float array");
}

// The checks run in the order count, index pointer, type of the value. The calls go through them
// one by one, starting with a value that would fail the type check as well, so each message shows
// which check came first.
TEST(EqDataMda, ElementSetterChecksInOrder)
{
    EqData v;
    int at[] = {0};
    EXPECT_EQ(thrown_text([&] { v.set(at, 0, 1.0f); }), "Invalid number of dimensions: 0");
    EXPECT_EQ(thrown_text([&] { v.set(nullptr, -2, 1.0f); }), "Invalid number of dimensions: -2");
    EXPECT_EQ(thrown_text([&] { v.set(static_cast<const int*>(nullptr), 1, 1.0f); }),
              "Null pointer to dimension array");
    EXPECT_EQ(thrown_text([&] { v.set(at, 1, 1.0); }),
              "set() for multi-dimensional arrays cannot operate on data type NULL");
    // One-dimensional arrays are refused by this setter, although get() with one index reads them.
    v.set(3.0f, 0);  // A_FLOAT
    EXPECT_EQ(thrown_text([&] { v.set(at, 1, 1.0f); }),
              "set() for multi-dimensional arrays cannot operate on data type A_FLOAT");
    // A wrong type throws varim::Error, whereas a wrong index throws std::out_of_range.
    EXPECT_THROW(v.set(at, 1, 1.0f), varim::Error);
}

TEST(EqDataMda, GetWithOneIndexReadsArraysAndSpectra)
{
    EqData a;
    a.set(1.5f, 0);
    a.set(2.5f, 1);
    int one[] = {1};
    int two[] = {1, 0};
    int out_of_range[] = {2};
    double d = 0;
    EXPECT_EQ(a.get(one, 1, &d), 1);
    EXPECT_EQ(d, 2.5);
    // The number of indices must be 1 for a plain array, even if the additional index is 0.
    EXPECT_EQ(a.get(two, 2, &d), 0);
    EXPECT_EQ(a.get(out_of_range, 1, &d), 0);
    EXPECT_EQ(a.get(nullptr, 1, &d), 0);

    EqData s;
    const float data[] = {4.0f, 5.9f};
    s.set("s", 1L, 0.0f, 1.0f, 0u, data, 2);
    float f = 0;
    EXPECT_EQ(s.get(one, 1, &f), 1);
    EXPECT_EQ(f, 5.9f);

    EqData t;
    // For a time-stamped element the float member 6.5 is what get() returns, not the time or the
    // status.
    t.set(TDS{10, 6.5f, 1}, 0);
    EXPECT_EQ(t.get(one, 1, &f), 0);
    int zero[] = {0};
    EXPECT_EQ(t.get(zero, 1, &f), 1);
    EXPECT_EQ(f, 6.5f);

    EqData l;  // A_LONG is not readable this way
    l.set(5LL, 0);
    EXPECT_EQ(l.get(zero, 1, &f), 0);
}

TEST(EqDataMda, DimsOfEveryKindOfValue)
{
    struct Case {
        const char* name;
        std::function<void(EqData&)> make;
        int count;
        std::vector<int> sizes;
    };
    // For A_BYTE the options value selects the shape: 0 gives 640 / 3 = 213 by 480 by 3, 1 and 3
    // the width alone, 2 width and height, and 4 half the width, 641 / 2 = 320 after integer
    // division. With options 9 neither the count nor the sizes are written.
    const Case cases[] = {
        {"A_BYTE options 0", [](EqData& v) { v.set_byte(640, 480, 0, 0, 0, nullptr); }, 3, {213, 480, 3}},
        {"A_BYTE options 1", [](EqData& v) { v.set_byte(640, 480, 0, 0, 1, nullptr); }, 1, {640}},
        {"A_BYTE options 3", [](EqData& v) { v.set_byte(640, 480, 0, 0, 3, nullptr); }, 1, {640}},
        {"A_BYTE options 2", [](EqData& v) { v.set_byte(640, 480, 0, 0, 2, nullptr); }, 2, {640, 480}},
        {"A_BYTE options 4", [](EqData& v) { v.set_byte(641, 480, 0, 0, 4, nullptr); }, 2, {320, 480}},
        {"A_BYTE options 9", [](EqData& v) { v.set_byte(6, 4, 0, 0, 9, nullptr); }, -7, {}},
        {"A_INT", [](EqData& v) { v.set(1, 4); }, 1, {5}},
        {"MDA_DOUBLE", [](EqData& v) { const int s[] = {2, 3, 4}; v.set_dimsd(s, 3, nullptr, 0.0); }, 3, {2, 3, 4}},
        {"INT", [](EqData& v) { v.set(1); }, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EqData v;
        c.make(v);
        // -7 marks places that were not written. Sizes behind the reported count must keep it,
        // since a caller's array may be shorter than 6.
        int sizes[6] = {-7, -7, -7, -7, -7, -7};
        int count = -7;
        // The return value is 1 even for an INT with no dimensions and for options 9, so the
        // caller has to go by the count.
        EXPECT_EQ(v.get_dims(sizes, &count, nullptr, 0), 1);
        EXPECT_EQ(count, c.count);
        for (std::size_t k = 0; k < 6; ++k)
            EXPECT_EQ(sizes[k], k < c.sizes.size() ? c.sizes[k] : -7) << k;
    }

    // A_BYTE writes nothing at all without a sizes pointer.
    EqData b;
    b.set_byte(6, 4, 0, 0, 2, nullptr);
    int count = -7;
    b.get_dims(nullptr, &count, nullptr, 0);
    EXPECT_EQ(count, -7);
}

TEST(EqDataMda, DimsCopyTheCommentOfSpectraAndArrays)
{
    EqData v;
    const std::string c30(30, 'k');
    v.set(c30.c_str(), 1L, 0.0f, 1.0f, 0u, nullptr, 12);
    int size = 0;
    int count = 0;
    auto small = std::make_unique<char[]>(10);
    EXPECT_EQ(v.get_dims(&size, &count, small.get(), 10), 1);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(size, 12);
    EXPECT_EQ(std::string(small.get()), std::string(9, 'k'));

    const int sizes[] = {3, 4};
    v.set_dims(sizes, 2, "mda", 0.0f);
    char text[80];
    // Sizes and count may be null while the comment is still copied.
    EXPECT_EQ(v.get_dims(nullptr, nullptr, text, sizeof text), 1);
    EXPECT_STREQ(text, "mda");

    // Plain arrays have no comment to copy.
    EqData a;
    a.set(1.0f, 0);
    // The text must survive the next call, so a caller sees old contents unless it clears the
    // buffer itself.
    std::strcpy(text, "keep");
    a.get_dims(nullptr, nullptr, text, sizeof text);
    EXPECT_STREQ(text, "keep");
}
