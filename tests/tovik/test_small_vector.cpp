/*
 * Exercises SmallVector through its capacity and storage kind and, in the fixture tests, through
 * the lives of its elements. Those tests fill vectors with Tracked, whose static counters record
 * live objects and reads of moved-from values; the fixture zeroes them before a test and checks
 * them once the test's own vectors are gone. So a leak or a double move inside the container fails
 * a test even where the visible values are right. Comparisons there go through values(), which
 * turns elements into plain ints and makes no further Tracked copies.
 */
#include "tovik/small_vector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using tovik::SmallVector;

// An element that counts live objects and notices when a moved-from value
// is moved or read again (an element moved twice, or lost).
struct Tracked {
  static inline int live = 0;
  static inline int misuse = 0;
  // A countdown taken by the copy constructor alone: 3 lets three copies succeed and makes the
  // fourth throw. It then stays at 0, so further copies throw too until a test sets it back to -1.
  static inline int copies_until_throw = -1;  // -1: never throw

  int value = 0;
  bool moved_from = false;

  Tracked(int v = 0) : value(v) { ++live; }
  // Throws before live is raised, because no destructor runs for an object whose constructor
  // threw; counting first would look like a leak.
  Tracked(const Tracked& o) : value(o.value) {
    if (copies_until_throw == 0) throw std::runtime_error("copy failed");
    if (copies_until_throw > 0) --copies_until_throw;
    if (o.moved_from) ++misuse;
    ++live;
  }
  // The source still counts as live after the move: the container must destroy moved-from elements
  // too.
  Tracked(Tracked&& o) noexcept : value(o.value) {
    if (o.moved_from) ++misuse;
    o.moved_from = true;
    ++live;
  }
  Tracked& operator=(const Tracked& o) {
    if (o.moved_from) ++misuse;
    value = o.value;
    moved_from = false;
    return *this;
  }
  // Neither assignment touches live, as both objects exist already. Assigning makes a moved-from
  // target usable again, but a self move ends with the mark set, so values() reports a container
  // that moves an element onto itself.
  Tracked& operator=(Tracked&& o) noexcept {
    if (o.moved_from) ++misuse;
    value = o.value;
    moved_from = false;
    o.moved_from = true;
    return *this;
  }
  ~Tracked() { --live; }
  bool operator==(const Tracked& o) const { return value == o.value; }
};

class SmallVectorTest : public ::testing::Test {
 protected:
  // The counters are static and outlast a test, so without the reset one failure would spill over
  // into the next test.
  void SetUp() override {
    Tracked::live = 0;
    Tracked::misuse = 0;
    Tracked::copies_until_throw = -1;
  }
  // Runs after the test body has destroyed its locals. A positive live count means a leak, a
  // negative one a double destruction.
  void TearDown() override {
    EXPECT_EQ(Tracked::live, 0) << "elements leaked or destroyed twice";
    EXPECT_EQ(Tracked::misuse, 0) << "a moved-from element was used as a source";
  }
};

template <class V>
std::vector<int> values(const V& v) {
  std::vector<int> out;
  for (const auto& e : v) {
    EXPECT_FALSE(e.moved_from) << "element in moved-from state";
    out.push_back(e.value);
  }
  return out;
}

// A step adds half of the old capacity, rounded down, but at least one: 9 gives 9 + 4 = 13, while
// 1 + 0 must still become 2. Near the 32-bit limit the sum would wrap, so the result stops at
// 0xFFFFFFFF.
TEST(SmallVectorGrowth, CapacityStepsAndTheLimit) {
  using tovik::detail::small_vector_grown_capacity;
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> steps = {
      {0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 6}, {6, 9}, {9, 13}, {13, 19}, {19, 28}, {8, 12}, {12, 18}, {18, 27},
      {24, 36}, {36, 54}, {54, 81}, {0xFFFFFFF0u, 0xFFFFFFFFu}, {0xFFFFFFFEu, 0xFFFFFFFFu}};
  for (auto [from, to] : steps) EXPECT_EQ(small_vector_grown_capacity(from), to) << "from " << from;
}

TEST(SmallVectorGrowth, InlineUntilFullThenHeap) {
  SmallVector<int, 6> v;
  EXPECT_EQ(v.capacity(), 6u);
  for (int i = 0; i < 6; ++i) v.push_back(i);
  EXPECT_TRUE(v.is_inline());
  EXPECT_EQ(v.capacity(), 6u);
  v.push_back(6);
  EXPECT_FALSE(v.is_inline());
  EXPECT_EQ(v.capacity(), 9u);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(v[i], i);
}

TEST(SmallVectorGrowth, NonTrivialElementsGrowByHalf) {
  SmallVector<std::string, 8> v;
  std::vector<std::uint32_t> seen{v.capacity()};
  for (int i = 0; i < 27; ++i) {
    v.emplace_back(40, static_cast<char>('a' + i % 26));  // heap-allocated strings
    if (seen.back() != v.capacity()) seen.push_back(v.capacity());
  }
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{8, 12, 18, 27}));
  for (int i = 0; i < 27; ++i) EXPECT_EQ(v[i], std::string(40, static_cast<char>('a' + i % 26)));
}

TEST(SmallVectorGrowth, ReserveIsExact) {
  SmallVector<int, 6> v{1, 2, 3};
  v.reserve(5);
  EXPECT_TRUE(v.is_inline());
  EXPECT_EQ(v.capacity(), 6u);
  // Reserving gives just the 7 asked for, where growth by push_back from 6 would give 9.
  v.reserve(7);
  EXPECT_FALSE(v.is_inline());
  EXPECT_EQ(v.capacity(), 7u);
  EXPECT_EQ(v, (SmallVector<int, 6>{1, 2, 3}));
  v.reserve(100);
  EXPECT_EQ(v.capacity(), 100u);
}

TEST(SmallVectorGrowth, ConstructionBeyondInlineRoomIsExact) {
  std::vector<int> src(30, 7);
  SmallVector<int, 8> a(src.begin(), src.end());
  EXPECT_EQ(a.capacity(), 30u);
  // Eleven elements get room for 11, not the 12 that one growth step from 8 would give.
  SmallVector<int, 8> b(11u, 5);
  EXPECT_EQ(b.capacity(), 11u);
  SmallVector<int, 8> c(3u, 5);
  EXPECT_TRUE(c.is_inline());
}

TEST(SmallVectorGrowth, PushBackOfOwnElementWhileGrowing) {
  SmallVector<std::string, 2> v{std::string(50, 'x'), std::string(50, 'y')};
  v.push_back(v[0]);  // the source lives in the buffer being replaced
  // The first growth went from 2 to 3 and that room is full again, so this call also has to grow
  // while its argument refers to an old element.
  v.emplace_back(v[1]);
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[2], std::string(50, 'x'));
  EXPECT_EQ(v[3], std::string(50, 'y'));
}

// Inline cells are part of the vector object and cannot change owner, so the elements are moved
// singly and the source must then drop its moved-from ones.
TEST_F(SmallVectorTest, MoveOfInlineVectorMovesElements) {
  SmallVector<Tracked, 4> a{1, 2, 3};
  SmallVector<Tracked, 4> b(std::move(a));
  EXPECT_TRUE(a.empty());
  EXPECT_TRUE(a.is_inline());
  EXPECT_EQ(a.capacity(), 4u);
  EXPECT_TRUE(b.is_inline());
  EXPECT_EQ(values(b), (std::vector<int>{1, 2, 3}));
  a.push_back(9);  // the source stays usable
  EXPECT_EQ(values(a), std::vector<int>{9});
}

TEST_F(SmallVectorTest, MoveOfHeapVectorHandsOverTheBuffer) {
  SmallVector<Tracked, 2> a{1, 2, 3, 4, 5};
  const Tracked* buffer = a.data();
  SmallVector<Tracked, 2> b{7};
  b.reserve(10);  // b's own heap buffer must be released by the move
  b = std::move(a);
  // The same address shows that no element was moved; the capacity of 5 comes along with the
  // buffer.
  EXPECT_EQ(b.data(), buffer);
  EXPECT_EQ(b.capacity(), 5u);
  EXPECT_EQ(values(b), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(a.empty());
  EXPECT_TRUE(a.is_inline());
  EXPECT_EQ(a.capacity(), 2u);
}

TEST_F(SmallVectorTest, MoveAssignInlineSourceOntoHeapTarget) {
  SmallVector<Tracked, 4> heap{1, 2, 3, 4, 5, 6};
  SmallVector<Tracked, 4> small{8, 9};
  heap = std::move(small);
  // A move from an inline source gives up the target's heap buffer, unlike copy assignment, which
  // keeps room that is large enough.
  EXPECT_TRUE(heap.is_inline());
  EXPECT_EQ(heap.capacity(), 4u);
  EXPECT_EQ(values(heap), (std::vector<int>{8, 9}));
  EXPECT_TRUE(small.empty());
  // Source and target are one object here, so a move that cleared its target first would lose both
  // elements.
  auto& same = heap;
  heap = std::move(same);  // self move keeps everything
  EXPECT_EQ(values(heap), (std::vector<int>{8, 9}));
}

TEST_F(SmallVectorTest, CopyAssignReusesLargeEnoughStorage) {
  SmallVector<Tracked, 8> target;
  target.reserve(20);
  const SmallVector<Tracked, 8> two{1, 2};
  target = two;
  EXPECT_EQ(target.capacity(), 20u);
  EXPECT_EQ(values(target), (std::vector<int>{1, 2}));

  SmallVector<Tracked, 8> thirty;
  for (int i = 0; i < 30; ++i) thirty.push_back(i);
  SmallVector<Tracked, 8> inline_target{5};
  inline_target = thirty;
  // The source grew 8, 12, 18, 27, 40 by push_back; the copy takes room for its 30 elements only,
  // not its capacity.
  EXPECT_EQ(inline_target.capacity(), 30u);
  EXPECT_EQ(values(inline_target), values(thirty));

  SmallVector<Tracked, 8> heap_to_inline{1, 2, 3};
  heap_to_inline = thirty;  // inline cells are never released
  heap_to_inline = two;
  EXPECT_EQ(values(heap_to_inline), (std::vector<int>{1, 2}));
  const auto& self = heap_to_inline;
  heap_to_inline = self;
  EXPECT_EQ(values(heap_to_inline), (std::vector<int>{1, 2}));
}

TEST_F(SmallVectorTest, CopyConstructionIsIndependent) {
  SmallVector<Tracked, 2> a{1, 2, 3};
  SmallVector<Tracked, 2> b(a);
  b[0].value = 100;
  EXPECT_EQ(a[0].value, 1);
  EXPECT_EQ(b.capacity(), 3u);
  EXPECT_TRUE(a == a);
  EXPECT_FALSE(a == b);
}

// Insertion moves every element behind the position exactly once, also when
// the vector is full and has to grow first.
TEST_F(SmallVectorTest, InsertKeepsEveryElementOnce) {
  struct Case {
    int initial;
    unsigned position;
  };
  // With 4 elements the inline room is full and the first insert grows it to 6. With 3 the first
  // insert fits and the second grows. With 7 the vector is already on the heap with room for 9, so
  // both inserts shift in place.
  for (const Case c : {Case{4, 0}, Case{4, 2}, Case{4, 3}, Case{4, 4}, Case{3, 1}, Case{1, 0}, Case{7, 5}}) {
    SmallVector<Tracked, 4> v;
    std::vector<int> expected;
    for (int i = 0; i < c.initial; ++i) {
      v.push_back(i);
      expected.push_back(i);
    }
    // The named constant has to be copied in, while the temporary further down may be moved in, so
    // both kinds of insertion run at each position.
    const Tracked x(99);
    auto* it = v.insert(v.begin() + c.position, x);
    expected.insert(expected.begin() + c.position, 99);
    EXPECT_EQ(it, v.begin() + c.position);
    EXPECT_EQ(values(v), expected) << "initial " << c.initial << " position " << c.position;
    v.insert(v.begin() + c.position, Tracked(77));
    expected.insert(expected.begin() + c.position, 77);
    EXPECT_EQ(values(v), expected) << "initial " << c.initial << " position " << c.position;
  }
}

TEST_F(SmallVectorTest, InsertAtFrontOfFullInlineVectorGrowsOnce) {
  SmallVector<Tracked, 6> v{1, 2, 3, 4, 5, 6};
  v.insert(v.begin(), Tracked(0));
  EXPECT_EQ(v.capacity(), 9u);
  EXPECT_EQ(values(v), (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
}

TEST(SmallVectorInsert, StringsKeepTheirContents) {
  SmallVector<std::string, 3> v{std::string(30, 'a'), std::string(30, 'b'), std::string(30, 'c')};
  v.insert(v.begin() + 1, std::string(30, 'x'));
  EXPECT_EQ(v, (SmallVector<std::string, 3>{std::string(30, 'a'), std::string(30, 'x'), std::string(30, 'b'),
                                            std::string(30, 'c')}));
  v.insert(v.begin(), v[3]);  // an element of the vector itself
  EXPECT_EQ(v[0], std::string(30, 'c'));
  // The old v[3] now sits at index 4 and must keep its text: the argument may be copied but not
  // moved from.
  EXPECT_EQ(v[4], std::string(30, 'c'));
  EXPECT_EQ(v.size(), 5u);
}

TEST_F(SmallVectorTest, ThrowingCopyLeavesNothingBehind) {
  const std::vector<Tracked> src{1, 2, 3, 4, 5};

  SmallVector<Tracked, 2> v{8, 9};
  Tracked::copies_until_throw = 3;
  EXPECT_THROW(v.assign(src.begin(), src.end()), std::runtime_error);
  Tracked::copies_until_throw = -1;
  // The fourth copy failed, and the vector ends up empty: neither the three new copies nor the old
  // 8 and 9 remain.
  EXPECT_TRUE(v.empty());

  Tracked::copies_until_throw = 2;
  // The third copy throws inside the constructor. The vector's destructor does not run for an
  // unfinished object, so the constructor itself has to destroy the two copies made.
  EXPECT_THROW((SmallVector<Tracked, 2>(src.begin(), src.end())), std::runtime_error);
  Tracked::copies_until_throw = -1;

  v.assign(src.begin(), src.end());
  EXPECT_EQ(values(v), (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(SmallVectorTraits, NoexceptFollowsTheElementType) {
  static_assert(std::is_nothrow_copy_constructible_v<SmallVector<int, 6>>);
  static_assert(std::is_nothrow_copy_assignable_v<SmallVector<double, 3>>);
  static_assert(!std::is_nothrow_copy_constructible_v<SmallVector<std::string, 1>>);
  static_assert(std::is_nothrow_move_constructible_v<SmallVector<std::string, 1>>);
  static_assert(std::is_nothrow_move_assignable_v<SmallVector<std::string, 1>>);
  // Declaring the move constructor removes the copy constructor and both assignments, so growth
  // can rely on move construction only.
  struct MoveOnly {
    MoveOnly() = default;
    MoveOnly(MoveOnly&&) noexcept = default;
  };
  // The trait looks at declarations alone, so the vector's copy constructor must be ruled out
  // there, not merely fail to compile when used.
  static_assert(!std::is_copy_constructible_v<SmallVector<MoveOnly, 4>>);
  SmallVector<MoveOnly, 1> m;
  m.emplace_back();
  m.emplace_back();
  EXPECT_EQ(m.size(), 2u);
}

// Zero and minus zero are equal with different bits, and a NaN differs from itself with the same
// bits, so comparing raw memory would give wrong answers for doubles.
TEST(SmallVectorEquality, ElementWise) {
  using V = SmallVector<double, 3>;
  EXPECT_EQ((V{0.0, 1.0}), (V{-0.0, 1.0}));
  EXPECT_NE((V{NAN}), (V{NAN}));
  EXPECT_NE((V{1.0}), (V{1.0, 1.0}));
  EXPECT_EQ(V{}, V{});
  V heap{1, 2, 3, 4};
  EXPECT_EQ(heap, (V{1, 2, 3, 4}));  // storage kind does not matter
}

TEST_F(SmallVectorTest, EraseResizeClear) {
  SmallVector<Tracked, 2> v{1, 2, 3, 4, 5};
  v.erase(v.begin() + 1);
  EXPECT_EQ(values(v), (std::vector<int>{1, 3, 4, 5}));
  // The range is half-open: it removes 1 and 3 and keeps the 4 at index 2.
  v.erase(v.begin(), v.begin() + 2);
  EXPECT_EQ(values(v), (std::vector<int>{4, 5}));
  v.resize(4, Tracked(7));
  EXPECT_EQ(values(v), (std::vector<int>{4, 5, 7, 7}));
  v.resize(1);
  EXPECT_EQ(values(v), std::vector<int>{4});
  const auto capacity = v.capacity();
  v.clear();
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(v.capacity(), capacity);
}

}  // namespace
