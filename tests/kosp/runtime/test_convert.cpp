/*
 * Exercises the numeric conversions that move elements between a typed descriptor and plain
 * memory, in both directions, and checks exact values, return codes and bytes that must stay
 * untouched. Each case wraps a local buffer in a descriptor, calls one reader or writer, then
 * compares the result with figures worked out by hand. Targets are often prefilled with a marker
 * such as -7, 9 or 0xEE, so a store too many or too few shows up. A fixture resets the runtime
 * around each case, because some cases register structs or flip the switch for the width of
 * booleans.
 */
#include "kosp/runtime/convert.h"
#include "kosp/runtime/fixed_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "kosp/runtime/formats.h"
#include "kosp/runtime/runtime_reset.h"
#include "kosp/runtime/struct_registry.h"

using namespace kosp;

namespace {

// Builds a descriptor around memory the caller keeps: only the pointer is stored, so the buffer
// must outlive the descriptor. Fields not set here are zero from the value initialisation, and the
// tag is written only when one is passed, as the struct cases do.
DTYPE desc(int format, int count, void* data, const char* tag = nullptr)
{
    DTYPE d{};
    d.format = static_cast<int16_t>(format);
    d.elementCount = count;
    d.data = data;
    if (tag != nullptr) kosp::detail::copy_fixed(d.tag, sizeof d.tag, tag);
    return d;
}

// Exactly count elements, starting on a 64-byte boundary.
template <class T>
struct AlignedBuffer {
    // Allocates raw storage and runs no constructors, so elements hold no value until the test
    // writes them and T has to be a plain numeric type. Nothing is added beyond count elements,
    // which puts the end of the values at the end of the allocation.
    explicit AlignedBuffer(int count)
        : data(static_cast<T*>(::operator new(sizeof(T) * static_cast<size_t>(count), std::align_val_t{64})))
    {
    }
    // Memory from the aligned operator new must be released with the same alignment argument; the
    // plain form would be undefined behaviour.
    ~AlignedBuffer() { ::operator delete(data, std::align_val_t{64}); }
    // A copy would hold the same pointer and free it a second time.
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    T* data;
};

class Convert : public ::testing::Test {
protected:
    // A fatal assertion in SetUp makes GoogleTest skip the test body, so no case runs on a runtime
    // that failed to reset.
    void SetUp() override { ASSERT_EQ(kosp_runtime_reset(), 0); }
    void TearDown() override { kosp_runtime_reset(); }
};

} // namespace

// Reads doubles into each integer width. Fractions are cut towards zero (-0.9 gives 0), and a
// value beyond the 32-bit range is clamped first, then cut to the low bits for 16- and 8-bit
// targets. So 3e10 becomes 0x7FFFFFFF and its low 16 bits are 0xFFFF, which is -1 as a short.
TEST_F(Convert, FloatingPointToIntegersTruncatesSaturatesAndWraps)
{
    double v[] = {70000.9, -1.5, 3e10, -3e10, std::nan(""), 255.9, -0.9};
    DTYPE d = desc(FMT_DOUBLE, 7, v);
    int16_t s[7];
    ASSERT_EQ(GetValuesAsShort(&d, s, 7), 0);
    EXPECT_EQ(s[0], 4464); // 70000, low 16 bits
    EXPECT_EQ(s[1], -1);
    EXPECT_EQ(s[2], -1);   // 2147483647, low 16 bits
    EXPECT_EQ(s[3], 0);    // -2147483648, low 16 bits
    EXPECT_EQ(s[4], 0);
    EXPECT_EQ(s[5], 255);
    EXPECT_EQ(s[6], 0);

    int32_t l[7];
    ASSERT_EQ(GetValuesAsLong(&d, l, 7), 0);
    EXPECT_EQ(l[2], std::numeric_limits<int32_t>::max());
    EXPECT_EQ(l[3], std::numeric_limits<int32_t>::min());
    EXPECT_EQ(l[4], 0);

    uint32_t u[7];
    ASSERT_EQ(GetValuesAsUnsignedLong(&d, u, 7), 0);
    // An unsigned 32-bit target clamps at zero instead of keeping the bit pattern of the negative
    // number: -1.5 gives 0, not 4294967295.
    EXPECT_EQ(u[1], 0u);
    EXPECT_EQ(u[2], 30000000000.0 > 4294967295.0 ? 4294967295u : 0u);
    EXPECT_EQ(u[3], 0u);

    uint8_t b[7];
    ASSERT_EQ(GetValuesAsByte(&d, b, 7), 0);
    // 70000 is 0x11170, so the low byte is 0x70.
    EXPECT_EQ(b[0], 70000 & 0xFF);
    EXPECT_EQ(b[2], 0xFF);

    // 64-bit targets have no wider integer to pass through, so they clamp at their own limits, and
    // a negative value into the unsigned one gives 0.
    double big[] = {1e300, -1e300};
    DTYPE db = desc(FMT_DOUBLE, 2, big);
    int64_t q[2];
    uint64_t uq[2];
    ASSERT_EQ(GetValuesAsDLong(&db, q, 2), 0);
    ASSERT_EQ(GetValuesAsUnsignedDLong(&db, uq, 2), 0);
    EXPECT_EQ(q[0], std::numeric_limits<int64_t>::max());
    EXPECT_EQ(q[1], std::numeric_limits<int64_t>::min());
    EXPECT_EQ(uq[0], std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(uq[1], 0u);

    float f[] = {-5.0f};
    DTYPE df = desc(FMT_FLOAT, 1, f);
    ASSERT_EQ(GetValuesAsUnsignedLong(&df, u, 1), 0);
    EXPECT_EQ(u[0], 0u);
}

TEST_F(Convert, FloatingPointOutOfRangeFollowsOneRulePerWidthBothWays)
{
    // A value read into each integer width, stored by PutValuesFromDoubleEx
    // (a server handler's answer) and read by GetValuesAs (a caller's copy):
    // 16- and 8-bit targets keep the low bits of the saturated 32-bit
    // integer; every other width saturates at its own bounds; NaN is 0.
    constexpr int64_t i32max = std::numeric_limits<int32_t>::max();
    constexpr int64_t i32min = std::numeric_limits<int32_t>::min();
    constexpr int64_t u32max = std::numeric_limits<uint32_t>::max();
    constexpr int64_t i64max = std::numeric_limits<int64_t>::max();
    constexpr int64_t i64min = std::numeric_limits<int64_t>::min();
    constexpr uint64_t u64max = std::numeric_limits<uint64_t>::max();
    // Expected results for one input, a column per target width. Columns are 64-bit so that signed
    // and unsigned results compare by value after widening; u64 needs an unsigned column because
    // its maximum does not fit int64_t.
    struct Row {
        double value;
        int64_t i16, u16, byte, i32, u32, i64;
        uint64_t u64;
        int64_t boolean32;
    };
    // The narrow columns come from the bits of the clamped 32-bit integer: -40000 is 0xFFFF63C0,
    // so 16 bits leave 0x63C0, which is 25536 with either sign, and 8 bits leave 0xC0. The
    // boolean32 column equals u32 in each row.
    const Row rows[] = {
        {40000, -25536, 40000, 0x40, 40000, 40000, 40000, 40000, 40000},
        {-40000, 25536, 25536, 0xC0, -40000, 0, -40000, 0, 0},
        {1e10, -1, 65535, 0xFF, i32max, u32max, 10000000000, 10000000000, u32max},
        {-1e10, 0, 0, 0, i32min, 0, -10000000000, 0, 0},
        {1e300, -1, 65535, 0xFF, i32max, u32max, i64max, u64max, u32max},
        {-1e300, 0, 0, 0, i32min, 0, i64min, 0, 0},
        {std::nan(""), 0, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const Row& r : rows) {
        const std::string at = "value " + std::to_string(r.value);
        double v = r.value;
        DTYPE source = desc(FMT_DOUBLE, 1, &v);
        // Stored into a target of the format, and read by the width's
        // worker: both give the expected value.
        auto both = [&](int format, auto worker, auto zero, auto expected) {
            decltype(zero) stored = zero;
            DTYPE d = desc(format, 1, &stored);
            EXPECT_EQ(PutValuesFromDoubleEx(&d, &r.value, 1, 0), 0) << at;
            EXPECT_EQ(stored, expected) << at << " stored as " << GetFormatAsString(format);
            decltype(zero) read = zero;
            EXPECT_EQ(worker(&source, &read, 1), 0) << at;
            EXPECT_EQ(read, expected) << at << " read as " << GetFormatAsString(format);
        };
        both(FMT_INT16, GetValuesAsShort, int16_t{7}, r.i16);
        both(FMT_UINT16, GetValuesAsUnsignedShort, uint16_t{7}, r.u16);
        both(FMT_BYTE, GetValuesAsByte, uint8_t{7}, r.byte);
        both(FMT_INT32, GetValuesAsLong, int32_t{7}, r.i32);
        both(FMT_UINT32, GetValuesAsUnsignedLong, uint32_t{7}, r.u32);
        both(FMT_INT64, GetValuesAsDLong, int64_t{7}, r.i64);
        both(FMT_UINT64, GetValuesAsUnsignedDLong, uint64_t{7}, r.u64);
        // 32-bit booleans have no reader of their own.
        uint32_t flag = 7;
        DTYPE d = desc(FMT_BOOLEAN, 1, &flag);
        EXPECT_EQ(PutValuesFromDoubleEx(&d, &r.value, 1, 0), 0) << at;
        EXPECT_EQ(flag, r.boolean32) << at << " stored as BOOLEAN";
    }
}

// Integer sources never saturate here: they are extended according to the sign of the source type,
// then cut to the target width. The same bits therefore give -1 or 65535 depending on whether the
// source format is signed.
TEST_F(Convert, SignedAndUnsignedIntegerSources)
{
    int16_t minus[] = {-1};
    DTYPE d = desc(FMT_INT16, 1, minus);
    uint32_t u = 0;
    ASSERT_EQ(GetValuesAsUnsignedLong(&d, &u, 1), 0);
    EXPECT_EQ(u, 4294967295u); // sign-extended bit pattern

    // Unsigned sources give their unsigned value to floating point and to
    // wider integers, and their bit pattern to same-width and narrower ones.
    uint16_t u16[] = {65535};
    DTYPE d16 = desc(FMT_UINT16, 1, u16);
    double x = 0;
    int32_t l = 0;
    int16_t s = 0;
    uint8_t b = 0;
    ASSERT_EQ(GetValuesAsDouble(&d16, &x, 1), 0);
    EXPECT_EQ(x, 65535.0);
    ASSERT_EQ(GetValuesAsLong(&d16, &l, 1), 0);
    EXPECT_EQ(l, 65535);
    ASSERT_EQ(GetValuesAsShort(&d16, &s, 1), 0);
    EXPECT_EQ(s, -1);
    ASSERT_EQ(GetValuesAsByte(&d16, &b, 1), 0);
    EXPECT_EQ(b, 255);

    uint32_t u32[] = {4294967295u};
    DTYPE d32 = desc(FMT_UINT32, 1, u32);
    int64_t q = 0;
    float f = 0;
    ASSERT_EQ(GetValuesAsDouble(&d32, &x, 1), 0);
    EXPECT_EQ(x, 4294967295.0);
    ASSERT_EQ(GetValuesAsDLong(&d32, &q, 1), 0);
    EXPECT_EQ(q, 4294967295LL);
    ASSERT_EQ(GetValuesAsFloat(&d32, &f, 1), 0);
    // A float has 24 significant bits, so 4294967295 rounds up to 2 to the power 32.
    EXPECT_EQ(f, 4294967296.0f);
    ASSERT_EQ(GetValuesAsLong(&d32, &l, 1), 0);
    EXPECT_EQ(l, -1);

    uint64_t u64[] = {std::numeric_limits<uint64_t>::max()};
    DTYPE d64 = desc(FMT_UINT64, 1, u64);
    ASSERT_EQ(GetValuesAsDouble(&d64, &x, 1), 0);
    // A double has 53 significant bits, so the largest 64-bit value rounds up to 2 to the power
    // 64. Converted as signed it would have been -1.
    EXPECT_EQ(x, 18446744073709551616.0);
    ASSERT_EQ(GetValuesAsDLong(&d64, &q, 1), 0);
    EXPECT_EQ(q, -1);

    uint8_t bytes[] = {255};
    DTYPE d8 = desc(FMT_BYTE, 1, bytes);
    ASSERT_EQ(GetValuesAsDouble(&d8, &x, 1), 0);
    EXPECT_EQ(x, 255.0);
    ASSERT_EQ(GetValuesAsShort(&d8, &s, 1), 0);
    EXPECT_EQ(s, 255); // zero-extended
}

// A record counts as one element, and a single number is taken from it. The step from one element
// to the next is the whole record, so the second entry of each array checks the stride as well as
// the offset.
TEST_F(Convert, RecordSourcesGiveTheirLeadingNumber)
{
    struct FltInt {
        float f;
        int32_t i;
    } fi[] = {{1.9f, 7}, {-2.7f, 8}};
    DTYPE d = desc(FMT_FLTINT, 2, fi);
    int32_t l[2];
    ASSERT_EQ(GetValuesAsLong(&d, l, 2), 0);
    EXPECT_EQ(l[0], 1);
    EXPECT_EQ(l[1], -2);

    struct N16II {
        char name[16];
        // The number is the first integer after the 16-byte name: 5 and -3, not the second pair
        // members 6 and 4.
        int32_t a, b;
    } nii[] = {{"A", 5, 6}, {"B", -3, 4}};
    DTYPE dn = desc(FMT_NAME16INTINT, 2, nii);
    double x[2];
    ASSERT_EQ(GetValuesAsDouble(&dn, x, 2), 0);
    EXPECT_EQ(x[0], 5.0);
    EXPECT_EQ(x[1], -3.0);

    struct IFI {
        int32_t a;
        float f;
        int32_t b;
    } ifi[] = {{1, 2.5f, 3}};
    DTYPE di = desc(FMT_INTFLTINT, 1, ifi);
    ASSERT_EQ(GetValuesAsDouble(&di, x, 1), 0);
    // For this format the number is the float in the middle, at byte 4, not the integer the record
    // starts with; that would have given 1.
    EXPECT_EQ(x[0], 2.5);

    double dt[] = {1.25, 1700000000.0};
    DTYPE dd = desc(FMT_DBLTIME, 1, dt);
    float f = 0;
    ASSERT_EQ(GetValuesAsFloat(&dd, &f, 1), 0);
    EXPECT_EQ(f, 1.25f);

    // SPECTRUM values follow the 96-byte header.
    std::vector<uint8_t> spectrum(96 + 3 * sizeof(float));
    const float values[] = {1.5f, 2.5f, 3.5f};
    std::memcpy(spectrum.data() + 96, values, sizeof values);
    DTYPE ds = desc(FMT_SPECTRUM, 3, spectrum.data());
    // Asks for two of the three values, so the count passed limits the read even when the
    // descriptor holds more.
    ASSERT_EQ(GetValuesAsDouble(&ds, x, 2), 0);
    EXPECT_EQ(x[0], 1.5);
    EXPECT_EQ(x[1], 2.5);

    // GSPECTRUM values are at its body pointer.
    GSpectrumRecord g{};
    float body[] = {9.5f, 8.5f};
    g.data = body;
    g.bufferSize = 2;
    DTYPE dg = desc(FMT_GSPECTRUM, 2, &g);
    ASSERT_EQ(GetValuesAsDouble(&dg, x, 2), 0);
    EXPECT_EQ(x[0], 9.5);
    EXPECT_EQ(x[1], 8.5);
}

// The number of elements moved is the smaller of the request and the descriptor's own count, and
// slots after that keep their content. Ten elements with a request of 4 stop at t[3]; a count of 2
// with the same request stops at t[1].
TEST_F(Convert, CountsErrorsAndUntouchedTargets)
{
    double v[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    DTYPE d = desc(FMT_DOUBLE, 10, v);
    int32_t t[6] = {-7, -7, -7, -7, -7, -7};
    ASSERT_EQ(GetValuesAsLong(&d, t, 4), 0);
    EXPECT_EQ(t[3], 3);
    EXPECT_EQ(t[4], -7);
    d.elementCount = 2;
    std::fill(t, t + 6, -7);
    ASSERT_EQ(GetValuesAsLong(&d, t, 4), 0);
    EXPECT_EQ(t[1], 1);
    EXPECT_EQ(t[2], -7);

    char text[] = "12";
    DTYPE dc = desc(FMT_CHAR, 2, text);
    double x[2] = {-7, -7};
    // Text and name formats have no numeric reading: the call returns 2, and the check on x[0]
    // after both calls shows the target was left alone.
    EXPECT_EQ(GetValuesAsDouble(&dc, x, 2), 2);
    DTYPE dn = desc(FMT_NAME16, 1, text);
    EXPECT_EQ(GetValuesAsDouble(&dn, x, 2), 2);
    EXPECT_EQ(x[0], -7);

    // A null descriptor or target gives 20, a zero count on either side gives 23.
    EXPECT_EQ(GetValuesAsLong(nullptr, t, 4), 20);
    EXPECT_EQ(GetValuesAsLong(&d, nullptr, 4), 20);
    EXPECT_EQ(GetValuesAsLong(&d, t, 0), 23);
    d.elementCount = 0;
    EXPECT_EQ(GetValuesAsLong(&d, t, 4), 23);
    d.elementCount = -3;
    // A negative element count is not treated like zero: the call reports success.
    EXPECT_EQ(GetValuesAsLong(&d, t, 4), 0);
}

// Source and target start at the same address while the target elements are wider. Storing the
// 32-bit l[0] covers s[0] and s[1], so a plain front-to-back loop would destroy the value 3 before
// reading it. Any change to the conversion order must keep this working.
TEST_F(Convert, WideningInPlaceKeepsEveryValue)
{
    union {
        int16_t s[8];
        int32_t l[4];
        double x[2];
    } u{};
    u.s[0] = -2;
    u.s[1] = 3;
    u.s[2] = 30000;
    u.s[3] = -30000;
    DTYPE d = desc(FMT_INT16, 4, u.s);
    ASSERT_EQ(GetValuesAsLong(&d, u.l, 4), 0);
    EXPECT_EQ(u.l[0], -2);
    EXPECT_EQ(u.l[1], 3);
    EXPECT_EQ(u.l[2], 30000);
    EXPECT_EQ(u.l[3], -30000);

    // Only the first two floats are source data; the other eight bytes make room for two doubles,
    // and the alignment lets the same storage be written as double.
    alignas(double) float f[4] = {1.5f, -2.5f};
    DTYPE df = desc(FMT_FLOAT, 2, f);
    ASSERT_EQ(GetValuesAsDouble(&df, reinterpret_cast<double*>(f), 2), 0);
    // The buffer now holds doubles: read as bytes, not through the floats.
    double back[2];
    std::memcpy(back, f, sizeof back);
    EXPECT_EQ(back[0], 1.5);
    EXPECT_EQ(back[1], -2.5);
}

TEST_F(Convert, BooleanWidthFollowsTheSwitchAndTheOverride)
{
    uint8_t asBytes[] = {1, 0, 1, 0};
    DTYPE d = desc(FMT_BOOLEAN, 2, asBytes);
    int32_t l[2];
    // The switch takes no descriptor: it governs how later calls read and write boolean elements,
    // until it is set again below.
    SetMarshallBooleanAsByte(1);
    ASSERT_EQ(GetValuesAsLong(&d, l, 2), 0);
    EXPECT_EQ(l[0], 1);
    EXPECT_EQ(l[1], 0);
    // The override reads the same bytes as 32-bit elements.
    ASSERT_EQ(_GetValuesAsLong(&d, l, 1, 1), 0);
    // Bytes 1, 0, 1, 0 taken as one little-endian 32-bit element are 0x00010001. The trailing 1 in
    // the call asks for this width although the switch still says bytes.
    EXPECT_EQ(l[0], 0x00010001);

    float f[] = {0.0f, 2.5f, -1.0f};
    uint8_t flags[4] = {9, 9, 9, 9};
    DTYPE tb = desc(FMT_BOOLEAN, 3, flags);
    ASSERT_EQ(PutValuesFromFloatEx(&tb, f, 3, 0), 0);
    // Floats stored as byte booleans become a nonzero test: 2.5 and -1.0 both give 1. The fourth
    // byte lies past the count and keeps its 9.
    EXPECT_EQ(flags[0], 0);
    EXPECT_EQ(flags[1], 1);
    EXPECT_EQ(flags[2], 1);
    EXPECT_EQ(flags[3], 9);

    SetMarshallBooleanAsByte(0);
    int32_t wide[3] = {9, 9, 9};
    DTYPE tw = desc(FMT_BOOLEAN, 3, wide);
    ASSERT_EQ(PutValuesFromFloatEx(&tw, f, 3, 0), 0);
    // 32-bit booleans are stored as unsigned numbers instead, so 2.5 is cut to 2 and -1.0 clamps
    // to 0. The same input thus gives a different truth value at the two widths.
    EXPECT_EQ(wide[0], 0);
    EXPECT_EQ(wide[1], 2);
    EXPECT_EQ(wide[2], 0);
}

// Target element i receives source element (start + i) modulo count. With three values and start 2
// the order is v[2], v[0], v[1], giving 30, 10, 20. Each source value is used once, so the last
// two of the five targets stay at -7.
TEST_F(Convert, PutReadsTheSourceAsARing)
{
    const double v[] = {10.7, 20.2, 30.9};
    int32_t t[5] = {-7, -7, -7, -7, -7};
    DTYPE d = desc(FMT_INT32, 5, t);
    ASSERT_EQ(PutValuesFromDoubleEx(&d, v, 3, 2), 0);
    EXPECT_EQ(t[0], 30);
    EXPECT_EQ(t[1], 10);
    EXPECT_EQ(t[2], 20);
    EXPECT_EQ(t[3], -7);
    EXPECT_EQ(t[4], -7);
    // The start must lie in 0 to count - 1; 3 of 3 and -1 are both refused with 23 rather than
    // wrapped.
    EXPECT_EQ(PutValuesFromDoubleEx(&d, v, 3, 3), 23);
    EXPECT_EQ(PutValuesFromDoubleEx(&d, v, 3, -1), 23);
    EXPECT_EQ(PutValuesFromDoubleEx(&d, v, 0, 0), 23);
    EXPECT_EQ(PutValuesFromDoubleEx(nullptr, v, 3, 0), 20);
    DTYPE bad = desc(FMT_NAME16, 1, t);
    EXPECT_EQ(PutValuesFromDoubleEx(&bad, v, 3, 0), 2);
}

TEST_F(Convert, PutStoresByTheTargetFormat)
{
    const double v[] = {70000.9, -5.0, 3e10};
    struct Case {
        int format;
        std::vector<uint8_t> expect; // bytes of three elements
    };
    // Joins the in-memory bytes of its arguments in order, so one byte comparison covers targets
    // of any element type. The fold over the comma operator guarantees left-to-right appending.
    auto le = [](auto... x) {
        std::vector<uint8_t> out;
        (
            [&] {
                uint8_t b[sizeof x];
                std::memcpy(b, &x, sizeof x);
                out.insert(out.end(), b, b + sizeof x);
            }(),
            ...);
        return out;
    };
    // The same three inputs split by width: -5 keeps its bit pattern in 16 bits (65531) and 8 bits
    // (0xFB), but clamps to 0 in the unsigned 32- and 64-bit targets. 3e10 fits only the 64-bit
    // integers and the float.
    const Case cases[] = {
        {FMT_INT16, le(int16_t(4464), int16_t(-5), int16_t(-1))},
        {FMT_UINT16, le(uint16_t(4464), uint16_t(65531), uint16_t(65535))},
        {FMT_INT32, le(int32_t(70000), int32_t(-5), int32_t(2147483647))},
        {FMT_UINT32, le(uint32_t(70000), uint32_t(0), uint32_t(4294967295u))},
        {FMT_BYTE, le(uint8_t(0x70), uint8_t(0xFB), uint8_t(0xFF))},
        {FMT_INT64, le(int64_t(70000), int64_t(-5), int64_t(30000000000))},
        {FMT_UINT64, le(uint64_t(70000), uint64_t(0), uint64_t(30000000000))},
        {FMT_FLOAT, le(float(70000.9), float(-5.0), float(3e10))},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> out(c.expect.size(), 0xEE);
        DTYPE d = desc(c.format, 3, out.data());
        ASSERT_EQ(PutValuesFromDoubleEx(&d, v, 3, 0), 0) << c.format;
        EXPECT_EQ(out, c.expect) << c.format;
    }

    // DBLDBL: the first double of each pair, the second kept.
    double pairs[4] = {0, 42, 0, 43};
    DTYPE dp = desc(FMT_DBLDBL, 2, pairs);
    ASSERT_EQ(PutValuesFromDoubleEx(&dp, v, 2, 0), 0);
    EXPECT_EQ(pairs[0], 70000.9);
    EXPECT_EQ(pairs[1], 42);
    EXPECT_EQ(pairs[2], -5.0);
    EXPECT_EQ(pairs[3], 43);

    // Unsigned members convert as unsigned numbers.
    const uint64_t top[] = {uint64_t(1) << 63};
    double x = 0;
    DTYPE dx = desc(FMT_DOUBLE, 1, &x);
    ASSERT_EQ(PutValuesFromUnsignedDLongEx(&dx, top, 1, 0), 0);
    EXPECT_EQ(x, 9223372036854775808.0);
    const uint32_t u32[] = {4294967295u};
    ASSERT_EQ(PutValuesFromUnsignedLongEx(&dx, u32, 1, 0), 0);
    EXPECT_EQ(x, 4294967295.0);
    const int16_t s16[] = {-1};
    int32_t l = 0;
    DTYPE dl = desc(FMT_INT32, 1, &l);
    ASSERT_EQ(PutValuesFromShortEx(&dl, s16, 1, 0), 0);
    EXPECT_EQ(l, -1);
    const uint16_t u16[] = {65535};
    ASSERT_EQ(PutValuesFromUnsignedShortEx(&dl, u16, 1, 0), 0);
    EXPECT_EQ(l, 65535);
}

// Each number is written in decimal followed by a newline. The start of 1 does not rotate a text
// target: the output begins with the first value, not with 2. The buffer is filled with 'x'
// beforehand, so the string comparison also proves that a terminator was written.
TEST_F(Convert, PutIntoCharWritesTheValuesAsText)
{
    const int32_t v[] = {1, 2, 3};
    char text[100];
    std::memset(text, 'x', sizeof text);
    DTYPE d = desc(FMT_CHAR, 100, text);
    ASSERT_EQ(PutValuesFromLongEx(&d, v, 3, 1), 0);
    EXPECT_STREQ(text, "1\n2\n3\n");
    EXPECT_EQ(d.elementCount, 100); // the caller's descriptor is not changed
}

// Here the ring is on the target side: value i goes to slot (start + i) modulo the slot count.
// With start 1, 11 and 22 go to slots 1 and 2, and 33 wraps to slot 0. Only the first 4 bytes of
// each 24-byte slot are written.
TEST_F(Convert, AnyWithStrideFillsSlotsAsARing)
{
    const int32_t v[] = {11, 22, 33};
    DTYPE d = desc(FMT_INT32, 3, const_cast<int32_t*>(v));
    std::vector<uint8_t> slots(3 * 24, 0xEE);
    ASSERT_EQ(GetValuesAsAny(&d, slots.data(), FMT_INT32, 24, 3, 1), 0);
    int32_t at[3];
    for (int i = 0; i < 3; ++i) std::memcpy(&at[i], &slots[static_cast<size_t>(i) * 24], 4);
    EXPECT_EQ(at[0], 33);
    EXPECT_EQ(at[1], 11);
    EXPECT_EQ(at[2], 22);
    EXPECT_EQ(slots[4], 0xEE);
    EXPECT_EQ(slots[24 + 23], 0xEE);

    // Packed: the target begins at element start.
    double packed[4] = {-1, -1, -1, -1};
    ASSERT_EQ(GetValuesAsAny(&d, packed, FMT_DOUBLE, 8, 4, 1), 0);
    EXPECT_EQ(packed[0], -1);
    EXPECT_EQ(packed[1], 11);
    EXPECT_EQ(packed[3], 33);

    // A stride smaller than the element gives 20, since elements would overlap; a start equal to
    // the slot count, or no slots at all, gives 23.
    EXPECT_EQ(GetValuesAsAny(&d, packed, FMT_DOUBLE, 4, 4, 0), 20);
    EXPECT_EQ(GetValuesAsAny(&d, packed, FMT_DOUBLE, 8, 4, 4), 23);
    EXPECT_EQ(GetValuesAsAny(&d, packed, FMT_DOUBLE, 8, 0, 0), 23);
}

// Record formats are copied whole when they count as equal, without converting the members. In
// 32-byte slots the second record begins at wide[4], because each slot spans four doubles. A
// record format that is not equal is refused with 2.
TEST_F(Convert, AnyCopiesEqualRecordFormats)
{
    double dt[] = {1.5, 100.25, 2.5, 200.5};
    DTYPE d = desc(FMT_DBLTIME, 2, dt);
    double pairs[4] = {};
    ASSERT_EQ(GetValuesAsAny(&d, pairs, FMT_DBLDBL, 16, 2, 0), 0);
    EXPECT_EQ(std::memcmp(pairs, dt, sizeof dt), 0);
    double wide[8] = {};
    ASSERT_EQ(GetValuesAsAny(&d, wide, FMT_DBLDBL, 32, 2, 0), 0);
    EXPECT_EQ(wide[4], 2.5);
    EXPECT_EQ(wide[5], 200.5);
    uint8_t fltint[64];
    EXPECT_EQ(GetValuesAsAny(&d, fltint, FMT_FLTINT, 16, 2, 0), 2);
}

TEST_F(Convert, AnyIntoStructSlotsNeedsTheRegisteredSize)
{
    // The registered offsets 0 and 8 and the size 16 describe the local Pair, whose double is
    // aligned to 8 bytes. They have to change together with that struct.
    ASSERT_EQ(AddFieldToStruct("CvPair", 0, 1, FMT_INT32, "a"), 0);
    ASSERT_EQ(AddFieldToStruct("CvPair", 8, 1, FMT_DOUBLE, "b"), 0);
    ASSERT_EQ(SealTaggedStruct("CvPair", 16, 0), 0);
    struct Pair {
        int32_t a;
        double b;
    } src[2] = {{1, 1.5}, {2, 2.5}};
    DTYPE d = desc(FMT_STRUCT, 2, src, "CvPair");
    Pair out[2] = {};
    // A struct slot must have exactly the registered size: unlike the other formats, a wider
    // stride of 24 is refused, with 153. An unregistered tag gives 62 and a source that is not a
    // struct gives 2.
    EXPECT_EQ(GetValuesAsAny(&d, out, FMT_STRUCT, 24, 2, 0), 153);
    ASSERT_EQ(GetValuesAsAny(&d, out, FMT_STRUCT, 16, 2, 1), 0);
    // Start 1 of two slots puts the first record in out[1] and wraps the second to out[0].
    EXPECT_EQ(out[1].a, 1);
    EXPECT_EQ(out[0].b, 2.5);
    DTYPE unknown = desc(FMT_STRUCT, 2, src, "CvNone");
    EXPECT_EQ(GetValuesAsAny(&unknown, out, FMT_STRUCT, 16, 2, 0), 62);
    DTYPE notStruct = desc(FMT_DOUBLE, 2, src);
    EXPECT_EQ(GetValuesAsAny(&notStruct, out, FMT_STRUCT, 16, 2, 0), 2);
}

// The argument after the format tells whether the integers are signed, and it overrides the
// format's own sign: the UINT16 bits 0xFFFF read as -1.0 with 1 and as 65535.0 with 0.
TEST_F(Convert, PutFromAnyBySignAndStride)
{
    const uint16_t raw[] = {65535, 1};
    double x[2] = {};
    DTYPE d = desc(FMT_DOUBLE, 2, x);
    ASSERT_EQ(PutValuesFromAny(&d, raw, FMT_UINT16, 1, 2, 2, 0), 0);
    EXPECT_EQ(x[0], -1.0);
    ASSERT_EQ(PutValuesFromAny(&d, raw, FMT_UINT16, 0, 2, 2, 0), 0);
    EXPECT_EQ(x[0], 65535.0);

    // INT32 values at the start of 12-byte slots, read as a ring from 1.
    std::vector<uint8_t> slots(36, 0xAB);
    const int32_t v[] = {5, 6, 7};
    // The values sit one byte off the start of the buffer, so the reads are unaligned; memcpy is
    // used here for the same reason.
    for (int i = 0; i < 3; ++i) std::memcpy(&slots[static_cast<size_t>(i) * 12 + 1], &v[i], 4);
    int16_t s[3] = {};
    DTYPE ds = desc(FMT_INT16, 3, s);
    ASSERT_EQ(PutValuesFromAny(&ds, slots.data() + 1, FMT_INT32, 1, 12, 3, 1), 0);
    EXPECT_EQ(s[0], 6);
    EXPECT_EQ(s[1], 7);
    EXPECT_EQ(s[2], 5);

    // The stride of 2 is below the 4 bytes of an INT32. In the next call the stride is exactly 4,
    // and there a start outside the ring is refused, in contrast to the wider strides below.
    EXPECT_EQ(PutValuesFromAny(&ds, v, FMT_INT32, 1, 2, 3, 0), 20);
    EXPECT_EQ(PutValuesFromAny(&ds, v, FMT_INT32, 1, 4, 3, 3), 23);
    EXPECT_EQ(PutValuesFromAny(nullptr, v, FMT_INT32, 1, 4, 3, 0), 20);

    // Through a wider stride the source is a ring from any start; without
    // source elements nothing is stored and nothing failed.
    const int32_t spaced[] = {10, 0, 20, 0};
    struct Ring {
        int count;
        int start;
        std::vector<int32_t> expected;
    } rings[] = {{2, 2, {10, 20}}, {2, -1, {20, 10}}, {2, 5, {20, 10}}, {0, 0, {-1, -1}}, {-3, 0, {-1, -1}}};
    for (const Ring& r : rings) {
        int32_t t[2] = {-1, -1};
        DTYPE dt = desc(FMT_INT32, 2, t);
        EXPECT_EQ(PutValuesFromAny(&dt, spaced, FMT_INT32, 1, 8, r.count, r.start), 0) << r.count << " " << r.start;
        EXPECT_EQ(std::vector<int32_t>(t, t + 2), r.expected) << r.count << " " << r.start;
    }
    // Equal record formats of their natural stride need a source to read.
    double pairs[2][2] = {{1, 2}, {3, 4}};
    DTYPE dd = desc(FMT_DBLDBL, 2, pairs);
    EXPECT_EQ(PutValuesFromAny(&dd, pairs, FMT_DBLDBL, 1, 16, 0, 0), 23);
    // Unlike plain numbers at their natural stride, equal records accept a start of -1, which
    // selects the last one, so the first target record becomes {3, 4}. Source and target are the
    // same array here, and only that first record is checked.
    EXPECT_EQ(PutValuesFromAny(&dd, pairs, FMT_DBLDBL, 1, 16, 2, -1), 0);
    EXPECT_EQ(pairs[0][0], 3.0);
}

// Equality is about formats that may be copied into each other as they stand. A code 256 higher
// still matches, and so do records differing only in whether the last member is a time or a
// double. Equal size is not enough: INT32 and UINT32 do not match.
TEST_F(Convert, FormatsEqual)
{
    EXPECT_EQ(_formatsEqual(FMT_DOUBLE, FMT_DOUBLE + 256), 1);
    EXPECT_EQ(_formatsEqual(FMT_DBLDBL, FMT_DBLTIME), 1);
    EXPECT_EQ(_formatsEqual(FMT_NAME64TIME, FMT_NAME64DBL), 1);
    EXPECT_EQ(_formatsEqual(FMT_INT32, FMT_UINT32), 0);
    EXPECT_EQ(_formatsEqual(FMT_DBLDBL, FMT_NAME64DBL), 0);
}

TEST_F(Convert, PropertyDataExchange)
{
    double property[3] = {1.5, 2.5, 3.5};
    int32_t in[] = {7, 8};
    DTYPE input = desc(FMT_INT32, 2, in);
    // The last argument decides whether input is accepted: 1 answers 73 for a write, 3 lets it
    // through, while 1 is enough for the output calls below.
    EXPECT_EQ(PropertyDataExchange(property, FMT_DOUBLE, 3, nullptr, &input, 1), 73);
    ASSERT_EQ(PropertyDataExchange(property, FMT_DOUBLE, 3, nullptr, &input, 3), 0);
    EXPECT_EQ(property[0], 7.0);
    EXPECT_EQ(property[1], 8.0);
    // The input has two elements, so the third property value is kept.
    EXPECT_EQ(property[2], 3.5);

    int32_t out[3] = {};
    DTYPE output = desc(FMT_INT32, 3, out);
    ASSERT_EQ(PropertyDataExchange(property, FMT_DOUBLE, 3, &output, nullptr, 1), 0);
    EXPECT_EQ(out[2], 3);

    // Other formats move only between equal formats.
    char names[2][16] = {"ALPHA", "BETA"};
    char copy[2][16] = {};
    DTYPE names_out = desc(FMT_NAME16, 2, copy);
    ASSERT_EQ(PropertyDataExchange(names, FMT_NAME16, 2, &names_out, nullptr, 1), 0);
    EXPECT_STREQ(copy[1], "BETA");
    DTYPE wrong = desc(FMT_NAME32, 1, copy);
    EXPECT_EQ(PropertyDataExchange(names, FMT_NAME16, 2, &wrong, nullptr, 1), 2);
    DTYPE empty = desc(FMT_INT32, 0, out);
    // An output descriptor without elements counts as success, not as the 23 that the plain
    // readers return for a zero count.
    EXPECT_EQ(PropertyDataExchange(property, FMT_DOUBLE, 3, &empty, nullptr, 1), 0);
}

// Runs one set of values through both the writer and the reader, which must agree element by
// element. Out-of-range values and NaN stand beside ordinary ones, so correcting one of them must
// not disturb its neighbours.
TEST_F(Convert, DoublesIntoInt32InBulk)
{
    // Long enough for the grouped path, with out-of-range values inside a
    // group and in the tail.
    const double v[] = {1.9,  -1.9, 3e10, std::nan(""), -2147483648.0, 2147483647.9, -3e10, 7.0,
                        -0.5, 42.0, 1e300};
    const int32_t expect[] = {1, -1, 2147483647, 0, -2147483647 - 1, 2147483647, -2147483647 - 1, 7, 0, 42, 2147483647};
    const int n = 11;
    int32_t put[n];
    DTYPE t = desc(FMT_INT32, n, put);
    ASSERT_EQ(PutValuesFromDoubleEx(&t, v, n, 0), 0);
    int32_t got[n];
    DTYPE s = desc(FMT_DOUBLE, n, const_cast<double*>(v));
    ASSERT_EQ(GetValuesAsLong(&s, got, n), 0);
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(put[i], expect[i]) << i;
        EXPECT_EQ(got[i], expect[i]) << i;
    }

    // Groups without a value out of range.
    std::vector<double> clean(37);
    for (size_t i = 0; i < clean.size(); ++i) clean[i] = static_cast<double>(i) * -1.75 + 3.0;
    std::vector<int32_t> ints(clean.size());
    DTYPE ti = desc(FMT_INT32, static_cast<int>(ints.size()), ints.data());
    ASSERT_EQ(PutValuesFromDoubleEx(&ti, clean.data(), static_cast<int>(clean.size()), 0), 0);
    for (size_t i = 0; i < clean.size(); ++i) EXPECT_EQ(ints[i], static_cast<int32_t>(clean[i])) << i;
}

TEST_F(Convert, DoublesIntoInt32EdgeValuesInEveryLaneAndAlignment)
{
    constexpr int32_t lo = std::numeric_limits<int32_t>::min();
    constexpr int32_t hi = std::numeric_limits<int32_t>::max();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double value;
        int32_t expect;
    } cases[] = {
        {0.5, 0}, {-0.5, 0}, {1.5, 1}, {-1.5, -1}, {-0.0, 0}, {4.9e-324, 0},
        {2147483647.0, hi}, {2147483647.9, hi}, {2147483648.0, hi}, {2147483649.5, hi}, {1e300, hi}, {inf, hi},
        {-2147483648.0, lo}, {-2147483648.9, lo}, {-2147483649.0, lo}, {-1e300, lo}, {-inf, lo},
        {std::nan(""), 0}, {-std::nan(""), 0},
    };
    // Every source and target alignment, the edge value at every position of
    // runs with and without whole groups, a remainder and a head. The
    // buffers end where the values end, so a read past them is caught.
    for (const int n : {7, 11, 16, 23, 45}) {
        // Offsets are in elements from a 64-byte boundary: 0 to 56 bytes for the doubles and 0 to
        // 28 bytes for the integers, varied independently.
        for (int sourceAt = 0; sourceAt < 8; ++sourceAt) {
            for (int targetAt = 0; targetAt < 8; ++targetAt) {
                AlignedBuffer<double> source(sourceAt + n);
                AlignedBuffer<int32_t> target(targetAt + n);
                for (const auto& c : cases) {
                    for (int p = 0; p < n; ++p) {
                        double* s = source.data + sourceAt;
                        int32_t* t = target.data + targetAt;
                        // The other elements hold i + 0.75 and must come out as i, so a result
                        // that lands in the wrong position or is rounded up is noticed.
                        for (int i = 0; i < n; ++i) s[i] = i == p ? c.value : i + 0.75;
                        DTYPE d = desc(FMT_INT32, n, t);
                        ASSERT_EQ(PutValuesFromDoubleEx(&d, s, n, 0), 0);
                        for (int i = 0; i < n; ++i)
                            ASSERT_EQ(t[i], i == p ? c.expect : i) << "value " << c.value << " at " << p << " of " << n
                                                                  << ", source +" << sourceAt << ", target +" << targetAt;
                    }
                }
            }
        }
    }

    // A target laid over its own source.
    std::vector<double> shared(40);
    for (size_t i = 0; i < shared.size(); ++i) shared[i] = i % 3 == 0 ? -1e12 : static_cast<double>(i) + 0.5;
    // Narrowing in place is the reverse of the widening case: integer i is written at byte 4i
    // while double i is read from byte 8i, so front-to-back writes stay behind the reads. Clamped
    // values at each third index check that handling them does not go back to source bytes already
    // overwritten.
    DTYPE over = desc(FMT_INT32, 40, shared.data());
    ASSERT_EQ(PutValuesFromDoubleEx(&over, shared.data(), 40, 0), 0);
    int32_t got[40];
    std::memcpy(got, shared.data(), sizeof got);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(got[i], i % 3 == 0 ? lo : i) << i;
}

TEST_F(Convert, AnyIntoBooleanAndTextSlots)
{
    const int32_t v[] = {0, 5, -1};
    DTYPE d = desc(FMT_INT32, 3, const_cast<int32_t*>(v));
    // 32-bit booleans hold the values; byte booleans pack one byte each, or
    // one byte at the start of each wider slot.
    int32_t wide[3] = {};
    ASSERT_EQ(GetValuesAsAny(&d, wide, FMT_BOOLEAN, 4, 3, 0), 0);
    EXPECT_EQ(wide[1], 5);
    // A boolean's natural size stays 32 bits while booleans are bytes: a
    // narrower stride is refused, that stride packs the bytes from element
    // start on, a wider one puts one byte at the start of each slot.
    SetMarshallBooleanAsByte(1);
    uint8_t packed[5] = {9, 9, 9, 9, 9};
    EXPECT_EQ(GetValuesAsAny(&d, packed, FMT_BOOLEAN, 1, 3, 0), 20);
    ASSERT_EQ(GetValuesAsAny(&d, packed, FMT_BOOLEAN, 4, 4, 1), 0);
    // The three values go to bytes 1 to 3, side by side despite the stride of 4, and the bytes
    // around them keep their 9. Integers are cut to their low byte here, so 5 stays 5 and -1
    // becomes 0xFF.
    EXPECT_EQ(std::vector<uint8_t>(packed, packed + 5), (std::vector<uint8_t>{9, 0, 5, 0xFF, 9}));
    uint8_t slots[24];
    std::memset(slots, 9, sizeof slots);
    ASSERT_EQ(GetValuesAsAny(&d, slots, FMT_BOOLEAN, 8, 3, 0), 0);
    EXPECT_EQ(slots[8], 5);
    EXPECT_EQ(slots[9], 9);
    // And back: packed bytes of that stride, one per slot of a wider one.
    int32_t back[3] = {};
    DTYPE db = desc(FMT_INT32, 3, back);
    const uint8_t flags[] = {0, 1, 7};
    EXPECT_EQ(PutValuesFromAny(&db, flags, FMT_BOOLEAN, 1, 1, 3, 0), 20);
    // The source is only three bytes long, so this call must read neighbouring bytes and not step
    // by the stride of 4 it is given.
    ASSERT_EQ(PutValuesFromAny(&db, flags, FMT_BOOLEAN, 1, 4, 3, 0), 0);
    EXPECT_EQ(std::vector<int32_t>(back, back + 3), (std::vector<int32_t>{0, 1, 7}));
    SetMarshallBooleanAsByte(0);

    // Names into 24-byte slots, as a ring from slot 1.
    char names[2][16] = {"ALPHA", "BETA"};
    DTYPE dn = desc(FMT_NAME16, 2, names);
    char out[3][24];
    std::memset(out, '#', sizeof out);
    // ALPHA goes to slot 1 and BETA wraps to slot 0. Only the 16 bytes of the name are copied, so
    // the byte right after them still holds the filler.
    ASSERT_EQ(GetValuesAsAny(&dn, out, FMT_NAME16, 24, 2, 1), 0);
    EXPECT_STREQ(out[1], "ALPHA");
    EXPECT_STREQ(out[0], "BETA");
    EXPECT_EQ(out[0][16], '#');
}
