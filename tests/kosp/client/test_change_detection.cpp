// When new data of a link counts as changed against the last delivered
// data: byte comparison, or the link's tolerance.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "kosp/client/incoming_data.h"
#include "kosp/client/link_table.h"
#include "kosp/runtime/formats.h"

namespace {

// A link record outside the table whose last and new data are values of T.
template <typename T>
struct Delivery {
    ConTblEntry e{};
    LinkTolerance tolerance{};
    std::vector<T> last, fresh;

    Delivery(int format, std::vector<T> before, std::vector<T> now) : last(std::move(before)), fresh(std::move(now))
    {
        e.formatOut = static_cast<int16_t>(format);
        e.lastData = reinterpret_cast<char*>(last.data());
        e.dataOut = fresh.data();
        e.outBufferSize = static_cast<uint32_t>(fresh.size() * sizeof(T));
    }
    int changed(const LinkTolerance* t)
    {
        if (t != nullptr) tolerance = *t;
        e.tolerance = t != nullptr ? &tolerance : nullptr;
        const int result = isOOT(&e, static_cast<int>(fresh.size() * sizeof(T)));
        e.lastData = nullptr;   // the vectors own the data
        e.tolerance = nullptr;
        return result;
    }
};

TEST(ChangeDetection, WithoutToleranceAnyDifferingByteCounts)
{
    EXPECT_EQ(Delivery<int32_t>(kosp::FMT_INT32, {1, 2}, {1, 2}).changed(nullptr), 0);
    EXPECT_EQ(Delivery<int32_t>(kosp::FMT_INT32, {1, 2}, {1, 3}).changed(nullptr), 1);
    // No last data kept: always changed.
    Delivery<int32_t> none(kosp::FMT_INT32, {1}, {1});
    none.e.lastData = nullptr;
    EXPECT_EQ(isOOT(&none.e, 4), 1);
}

TEST(ChangeDetection, ToleranceDecidesPerElement)
{
    const LinkTolerance half{0.5f, 0.0f, 0, 1, 1};
    EXPECT_EQ(Delivery<int32_t>(kosp::FMT_INT32, {10}, {10}).changed(&half), 0);
    EXPECT_EQ(Delivery<int32_t>(kosp::FMT_INT32, {10}, {11}).changed(&half), 1);
    // Flags 0: every arrival counts.
    const LinkTolerance always{0.5f, 0.0f, 0, 1, 0};
    EXPECT_EQ(Delivery<int32_t>(kosp::FMT_INT32, {10}, {10}).changed(&always), 1);
    // Relative: 10 % of 200 is 20 for doubles; for integers 10 % of 19 is
    // 1.9, truncated to 1.
    const LinkTolerance tenth{0.0f, 0.1f, 0, 1, 1};
    EXPECT_EQ(Delivery<double>(kosp::FMT_DOUBLE, {200.0}, {219.0}).changed(&tenth), 0);
    EXPECT_EQ(Delivery<double>(kosp::FMT_DOUBLE, {200.0}, {221.0}).changed(&tenth), 1);
    EXPECT_EQ(Delivery<int16_t>(kosp::FMT_INT16, {19}, {20}).changed(&tenth), 0);
    EXPECT_EQ(Delivery<int16_t>(kosp::FMT_INT16, {19}, {21}).changed(&tenth), 1);
    // Unsigned values never wrap into a small difference.
    const LinkTolerance one{1.0f, 0.0f, 0, 1, 1};
    EXPECT_EQ(Delivery<uint32_t>(kosp::FMT_UINT32, {0}, {4000000000u}).changed(&one), 1);
    EXPECT_EQ(Delivery<float>(kosp::FMT_FLOAT, {1.0f}, {1.5f}).changed(&one), 0);
}

TEST(ChangeDetection, OnlyTheComparedElementsCount)
{
    // Elements 1 and 2 are watched; element 0 and 3 may change freely.
    const LinkTolerance window{0.0f, 0.0f, 1, 2, 1};
    EXPECT_EQ(Delivery<int32_t>(kosp::FMT_INT32, {1, 2, 3, 4}, {9, 2, 3, 9}).changed(&window), 0);
    EXPECT_EQ(Delivery<int32_t>(kosp::FMT_INT32, {1, 2, 3, 4}, {1, 2, 7, 4}).changed(&window), 1);
    // A window past the data compares nothing.
    const LinkTolerance beyond{0.0f, 0.0f, 8, 4, 1};
    EXPECT_EQ(Delivery<int32_t>(kosp::FMT_INT32, {1, 2}, {5, 6}).changed(&beyond), 0);
    // Non-numeric formats compare the bytes from the first element on.
    const LinkTolerance fromTwo{0.0f, 0.0f, 2, 1, 1};
    EXPECT_EQ(Delivery<uint8_t>(kosp::FMT_BYTE, {1, 2, 3}, {9, 9, 3}).changed(&fromTwo), 0);
    EXPECT_EQ(Delivery<uint8_t>(kosp::FMT_BYTE, {1, 2, 3}, {1, 2, 4}).changed(&fromTwo), 1);
}

TEST(ChangeDetection, ReportOnlyFlagMarksTheStatus)
{
    const LinkTolerance report{0.5f, 0.0f, 0, 1, 2};
    Delivery<int32_t> inside(kosp::FMT_INT32, {10}, {10});
    EXPECT_EQ(inside.changed(&report), 1);
    EXPECT_EQ(inside.e.dataStatus, 0);
    Delivery<int32_t> outside(kosp::FMT_INT32, {10}, {12});
    EXPECT_EQ(outside.changed(&report), 1);
    EXPECT_EQ(outside.e.dataStatus, 182);
}

} // namespace
