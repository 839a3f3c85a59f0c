/*
 * Checks which constructions a variant performs when its alternative changes and what it holds
 * after one of them throws. Small value types keep counters and failure switches in static
 * members, because the copies and moves under test happen inside the variant, out of a test's
 * reach. The fixture resets these statics around each of its tests, and a test clears a counter
 * again right before the assignment it measures. The remaining tests cover the byte layout,
 * equality, conversion to the best alternative and visiting, and need no switches.
 */
#include "tovik/variant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "tovik/small_vector.h"
#include "tovik/span.h"

namespace {

using tovik::variant;

// Only constructions are counted. The defaulted assignments leave both numbers alone, so zero
// copies after an assignment shows that nothing was constructed.
struct Counters {
  int copies = 0;
  int moves = 0;
};

// Copy may throw, move cannot: a copy assignment to another alternative
// must copy into a temporary first (like std::string or a structure holder).
struct CopyMayThrow {
  static inline Counters count;
  // Stays on until it is cleared, and affects copies of every object of the type, including those
  // made while a test merely prepares its values.
  static inline bool fail = false;
  int value = 0;
  CopyMayThrow(int v = 0) : value(v) {}
  CopyMayThrow(const CopyMayThrow& o) : value(o.value) {
    // Throws before counting, so count.copies holds completed copies only.
    if (fail) throw std::runtime_error("copy failed");
    ++count.copies;
  }
  CopyMayThrow(CopyMayThrow&& o) noexcept : value(o.value) { ++count.moves; }
  CopyMayThrow& operator=(const CopyMayThrow&) = default;
  CopyMayThrow& operator=(CopyMayThrow&&) = default;
  bool operator==(const CopyMayThrow& o) const { return value == o.value; }
};

// Copy and move may both throw: replaced in place, so a failing copy leaves
// the variant valueless.
struct AllMayThrow {
  static inline bool fail = false;
  int value = 0;
  AllMayThrow(int v = 0) : value(v) {}
  AllMayThrow(const AllMayThrow& o) : value(o.value) {
    if (fail) throw std::runtime_error("copy failed");
  }
  AllMayThrow(AllMayThrow&& o) : value(o.value) {
    // The emplace test reaches this throw: its argument comes from the int constructor, which
    // ignores the switch, so the failure happens only while the variant's own storage is being
    // filled.
    if (fail) throw std::runtime_error("move failed");
  }
  AllMayThrow& operator=(const AllMayThrow&) = default;
  AllMayThrow& operator=(AllMayThrow&&) = default;
  bool operator==(const AllMayThrow& o) const { return value == o.value; }
};

// Copy cannot throw: copied straight into place, never through a temporary.
struct NothrowCopy {
  static inline Counters count;
  int value = 0;
  NothrowCopy(int v = 0) : value(v) {}
  NothrowCopy(const NothrowCopy& o) noexcept : value(o.value) { ++count.copies; }
  NothrowCopy(NothrowCopy&& o) noexcept : value(o.value) { ++count.moves; }
  NothrowCopy& operator=(const NothrowCopy&) = default;
  NothrowCopy& operator=(NothrowCopy&&) = default;
  bool operator==(const NothrowCopy& o) const { return value == o.value; }
};

using Floats = tovik::SmallVector<float, 6>;
using V = variant<Floats, CopyMayThrow, AllMayThrow, NothrowCopy, tovik::span<const float>>;

class VariantTest : public ::testing::Test {
 protected:
  // Static members outlive a test, so what an earlier one left behind is cleared here.
  void SetUp() override {
    CopyMayThrow::count = {};
    CopyMayThrow::fail = false;
    AllMayThrow::fail = false;
    NothrowCopy::count = {};
  }
  // A fatal assertion can leave a test while a switch is on. Tests outside this fixture never run
  // SetUp, so the switches are turned off here as well.
  void TearDown() override {
    CopyMayThrow::fail = false;
    AllMayThrow::fail = false;
  }

  // Reaches the valueless state by assigning an AllMayThrow over a Floats while copying fails: the
  // old vector is already gone when the copy constructor throws. The variant to copy from must be
  // built before the switch goes on, since filling it also constructs an AllMayThrow.
  static V make_valueless() {
    const V other{AllMayThrow(2)};
    V target{Floats{1.f}};
    AllMayThrow::fail = true;
    EXPECT_THROW(target = other, std::runtime_error);
    AllMayThrow::fail = false;
    EXPECT_TRUE(target.valueless_by_exception());
    return target;  // copy of a valueless variant is valueless
  }
};

// The size is the largest alternative plus one index byte, rounded up to the alignment: 1 + 1 = 2
// for the char types, 4 + 1 rounded to 8 for int and float, 8 + 1 rounded to 16 for double.
TEST(VariantLayout, OneByteIndexAfterTheStorage) {
  static_assert(sizeof(variant<char, signed char>) == 2);
  static_assert(sizeof(variant<int, float>) == 8);
  static_assert(sizeof(variant<double, char>) == 16);
  variant<char, signed char> v{static_cast<signed char>(5)};
  unsigned char bytes[2];
  std::memcpy(bytes, static_cast<const void*>(&v), 2);
  // signed char is alternative 1 and the storage takes one byte, so the index is found at offset
  // 1.
  EXPECT_EQ(bytes[1], 1);
  EXPECT_EQ(v.index(), 1u);
}

TEST_F(VariantTest, CopyToAnotherAlternativeFollowsTheCopyRule) {
  // Copy may throw, move cannot: one copy into a temporary, one move in.
  V target{Floats{1.f, 2.f}};
  const V source{CopyMayThrow(7)};
  // Building source constructs a CopyMayThrow too. Clearing here leaves just the constructions of
  // the assignment.
  CopyMayThrow::count = {};
  target = source;
  EXPECT_EQ(target.index(), 1u);
  EXPECT_EQ(tovik::get<CopyMayThrow>(target).value, 7);
  EXPECT_EQ(CopyMayThrow::count.copies, 1);
  EXPECT_EQ(CopyMayThrow::count.moves, 1);

  // Copy cannot throw: straight into place.
  const V nothrow{NothrowCopy(3)};
  NothrowCopy::count = {};
  target = nothrow;
  EXPECT_EQ(NothrowCopy::count.copies, 1);
  EXPECT_EQ(NothrowCopy::count.moves, 0);
  EXPECT_EQ(target, nothrow);

  // Same alternative: plain assignment, no construction.
  const V four{NothrowCopy(4)};
  NothrowCopy::count = {};
  // target already holds NothrowCopy(3) from the step before, so both sides have index 3.
  target = four;
  EXPECT_EQ(NothrowCopy::count.copies, 0);
  EXPECT_EQ(tovik::get<NothrowCopy>(target).value, 4);
}

TEST_F(VariantTest, FailedCopyIntoTemporaryLeavesTargetUnchanged) {
  V target{Floats{1.f, 2.f}};
  const V source{CopyMayThrow(7)};
  CopyMayThrow::fail = true;
  // The throw comes while the temporary is built, before the vector in target is touched, so index
  // 0 and both elements survive.
  EXPECT_THROW(target = source, std::runtime_error);
  ASSERT_EQ(target.index(), 0u);
  EXPECT_EQ(tovik::get<Floats>(target), (Floats{1.f, 2.f}));
}

TEST_F(VariantTest, FailedInPlaceConstructionMakesValueless) {
  V v = make_valueless();
  EXPECT_TRUE(v.valueless_by_exception());
  EXPECT_EQ(v.index(), tovik::variant_npos);

  // Every operation that needs the alternative refuses with the same error.
  try {
    tovik::visit([](const auto&) {}, v);
    FAIL() << "visit of a valueless variant";
  } catch (const tovik::bad_variant_access& e) {
    EXPECT_STREQ(e.what(), "bad_variant_access");
  }
  EXPECT_THROW(tovik::get<0>(v), tovik::bad_variant_access);
  EXPECT_THROW(tovik::get<Floats>(v), tovik::bad_variant_access);
  EXPECT_EQ(tovik::get_if<Floats>(&v), nullptr);

  // Equality: two valueless are equal, valueless and empty vector are not.
  EXPECT_EQ(v, make_valueless());
  EXPECT_NE(v, V{Floats{}});
  EXPECT_NE(V{Floats{}}, v);

  // Assignment from a valueless variant destroys the own alternative.
  V w{Floats{1.f, 2.f, 3.f, 4.f, 5.f, 6.f, 7.f}};
  w = v;
  EXPECT_TRUE(w.valueless_by_exception());
  V x{CopyMayThrow(1)};
  x = std::move(v);
  EXPECT_TRUE(x.valueless_by_exception());
  V moved(std::move(x));
  EXPECT_TRUE(moved.valueless_by_exception());

  // And a valueless variant takes a new value.
  w = V{Floats{9.f}};
  EXPECT_EQ(tovik::get<Floats>(w), Floats{9.f});
}

TEST_F(VariantTest, ValuelessIndexByteIs255) {
  variant<char, AllMayThrow> v{'a'};
  AllMayThrow::fail = true;
  EXPECT_THROW(v.emplace<AllMayThrow>(AllMayThrow(0)), std::runtime_error);
  AllMayThrow::fail = false;
  unsigned char bytes[sizeof v];
  std::memcpy(bytes, static_cast<const void*>(&v), sizeof v);
  // AllMayThrow is the larger alternative, so the index byte follows right after its size. The
  // stored byte is 255, while index() reports variant_npos.
  EXPECT_EQ(bytes[sizeof(AllMayThrow)], 255);
  EXPECT_TRUE(v.valueless_by_exception());
}

TEST_F(VariantTest, MoveLeavesSourceWithSameAlternativeEmpty) {
  // Eight elements do not fit into the six inline places, so the move can hand over the buffer and
  // the data pointer stays the same. With six or fewer the elements would live inside the variant
  // and their address would change.
  V source{Floats{1, 2, 3, 4, 5, 6, 7, 8}};
  const float* buffer = tovik::get<Floats>(source).data();
  V target(std::move(source));
  EXPECT_EQ(source.index(), 0u);
  EXPECT_TRUE(tovik::get<Floats>(source).empty());
  EXPECT_EQ(tovik::get<Floats>(target).data(), buffer);

  V other{CopyMayThrow(1)};
  other = std::move(target);  // different alternative: destroy, move-construct
  EXPECT_EQ(tovik::get<Floats>(other).size(), 8u);
  EXPECT_EQ(target.index(), 0u);
  EXPECT_TRUE(tovik::get<Floats>(target).empty());
  EXPECT_EQ(CopyMayThrow::count.copies, 0);
}

TEST(VariantEquality, SameAlternativeAndEqualValues) {
  const float a[] = {1.f, NAN};
  const float b[] = {1.f, NAN};
  const float c[] = {1.f, 2.f};
  const float d[] = {1.f, 2.f};
  // Both sides view the same memory and still differ, so equality may not take a shortcut on equal
  // addresses.
  EXPECT_NE(V{tovik::span<const float>(a)}, V{tovik::span<const float>(a)});  // NaN
  EXPECT_NE(V{tovik::span<const float>(a)}, V{tovik::span<const float>(b)});
  EXPECT_EQ(V{tovik::span<const float>(c)}, V{tovik::span<const float>(d)});  // elements, not addresses
  EXPECT_NE(V{tovik::span<const float>(c)}, (V{Floats{1.f, 2.f}}));  // other alternative
  // The two zeros have different bits but compare equal as floats, so a bytewise comparison would
  // fail here.
  EXPECT_EQ(V{Floats{0.f}}, V{Floats{-0.f}});
}

TEST(VariantConversion, PicksTheBestAlternative) {
  variant<int, std::string, double> a = "text";
  EXPECT_EQ(a.index(), 1u);
  a = 2.5;
  EXPECT_EQ(a.index(), 2u);
  a = 3;
  EXPECT_EQ(a.index(), 0u);
  variant<std::string, bool> b = "x";  // a pointer does not narrow to bool
  EXPECT_EQ(b.index(), 0u);
  // long matches exactly and wins over the conversion to float, although float comes first in the
  // list.
  variant<float, long> c = 0L;
  EXPECT_EQ(c.index(), 1u);
  variant<int, std::string> d{tovik::in_place_index<1>, 3u, 'z'};
  EXPECT_EQ(tovik::get<1>(d), "zzz");
  EXPECT_TRUE(tovik::holds_alternative<std::string>(d));
}

TEST(VariantVisit, OverloadSetChoosesByAlternative) {
  // The two typed lambdas win over the generic one for their alternatives, because overload
  // resolution prefers a non-template to an equally good template.
  const auto kind = tovik::OverloadSet{
      [](const Floats& v) { return std::string("vector ") + std::to_string(v.size()); },
      [](const tovik::span<const float>& s) { return std::string("span ") + std::to_string(s.size()); },
      [](const auto&) { return std::string("other"); }};
  const float raw[3] = {};
  EXPECT_EQ(tovik::visit(kind, V{Floats{1.f}}), "vector 1");
  EXPECT_EQ(tovik::visit(kind, V{tovik::span<const float>(raw)}), "span 3");
  EXPECT_EQ(tovik::visit(kind, V{NothrowCopy(1)}), "other");

  V v{Floats{1.f}};
  // auto& binds to the stored alternative itself, so the push_back changes v. The if constexpr
  // keeps that call from being compiled for alternatives that have no push_back.
  tovik::visit([](auto& alt) {
    if constexpr (std::is_same_v<std::decay_t<decltype(alt)>, Floats>) alt.push_back(2.f);
  }, v);
  EXPECT_EQ(tovik::get<Floats>(v), (Floats{1.f, 2.f}));
}

TEST(VariantVisit, ThrowHelper) {
  EXPECT_THROW(tovik::throw_bad_variant_access(), tovik::bad_variant_access);
  static_assert(std::is_base_of_v<std::exception, tovik::bad_variant_access>);
}

}  // namespace
