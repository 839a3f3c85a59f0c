/*
 * Pins down the behaviour callers may rely on in the small vocabulary types: bounds and comparison
 * of views, the empty and error states of optional and expected, guards that make a call on scope
 * exit, and the spelling of type names. The tests share no state and can run in any order. Access
 * without a value is checked in two ways: value() must throw, while the unchecked operators must
 * end the process, which is tested only when NDEBUG is not defined.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "tovik/expected"
#include "tovik/final_action.h"
#include "tovik/optional"
#include "tovik/span.h"
#include "tovik/string_view.h"
#include "tovik/type_name.h"

namespace {

using tovik::string_view;

TEST(StringView, SubstrBounds) {
  const string_view abc("abc");
  // A start equal to the size is still valid and gives an empty view; the first start that throws
  // is 4, one past it.
  EXPECT_EQ(abc.substr(3), "");
  EXPECT_EQ(abc.substr(1), "bc");
  EXPECT_EQ(abc.substr(1, 1), "b");
  EXPECT_EQ(abc.substr(0, string_view::npos), "abc");
  try {
    (void)abc.substr(4);
    FAIL() << "substr past the end";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "string_view::substr");
  }
}

// The standard promises only the sign of compare. Here the exact values -1, 0 and 1 are required,
// so a raw memcmp result or a length difference would not do.
TEST(StringView, CompareGivesExactlyMinusOneZeroOne) {
  struct Case {
    string_view a;
    string_view b;
    int expected;
  };
  const Case cases[] = {
      {"abc", "abd", -1}, {"ab", "abc", -1},  {"abc", "ab", 1},  {"abc", "abc", 0},
      {"a", "z", -1},     {"z", "a", 1},      {"", "", 0},       {"", "a", -1},
      {"\xff", "a", 1},   {"a", "\x80", -1},  // bytes compare as unsigned
      {string_view("a\0b", 3), string_view("a\0c", 3), -1},
  };
  for (const auto& c : cases) {
    // The overload with a range, applied to the whole text, must agree with the plain one.
    EXPECT_EQ(c.a.compare(0, c.a.size(), c.b), c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(c.a.compare(c.b), c.expected);
    EXPECT_EQ(c.a < c.b, c.expected < 0);
    EXPECT_EQ(c.a == c.b, c.expected == 0);
  }
  // Two characters from position 1 of "xabc" are "ab".
  EXPECT_EQ(string_view("xabc").compare(1, 2, "ab"), 0);
}

TEST(StringView, MixesWithStandardStrings) {
  const std::string s = "host";
  const string_view v = s;
  // Equal pointers show that the view refers to the string's own bytes, so s must outlive v.
  EXPECT_EQ(v.data(), s.data());
  EXPECT_TRUE(v == s);
  EXPECT_TRUE(s == v);
  EXPECT_TRUE(v == std::string_view("host"));
  EXPECT_TRUE(v == "host");
  EXPECT_TRUE(v != "hos");
  std::string copy(v);
  copy += v;
  EXPECT_EQ(copy, "hosthost");
  const char buffer[] = {'a', 'b'};  // no terminating zero needed
  EXPECT_EQ(string_view(buffer, 2), "ab");
  EXPECT_TRUE(string_view().empty());
  EXPECT_EQ(v.find("st"), 2u);
  // h and o are both in the set, so the first character outside it is the s at index 2.
  EXPECT_EQ(v.find_first_not_of("ho"), 2u);
}

TEST(Span, ComparesElementsNotAddresses) {
  const std::vector<float> a{1.f, 2.f};
  const std::vector<float> b{1.f, 2.f};
  EXPECT_TRUE(tovik::span<const float>(a) == tovik::span<const float>(b));
  std::vector<float> nan{NAN};
  const tovik::span<float> s(nan);
  // Even a span compared with itself is unequal when it holds a NaN, so identity of address and
  // size must not decide.
  EXPECT_FALSE(s == s);
  const tovik::span<const float> cs = s;  // const view of the same memory
  EXPECT_EQ(cs.data(), nan.data());
  // Same first address, but sizes 2 and 1.
  EXPECT_FALSE(tovik::span<const float>(a) == tovik::span<const float>(a.data(), 1));
  // Two empty spans are equal even though one has no memory and the other points at b.
  EXPECT_TRUE(tovik::span<const float>() == tovik::span<const float>(b.data(), std::size_t{0}));
}

TEST(Span, ViewsContainersWithoutCopy) {
  std::string text = "abc";
  tovik::span<char> chars(text);
  chars[0] = 'x';
  EXPECT_EQ(text, "xbc");
  int raw[4] = {1, 2, 3, 4};
  tovik::span whole(raw);
  EXPECT_EQ(whole.size(), 4u);
  // subspan(1, 2) views {2, 3}, so its index 1 is the 3.
  EXPECT_EQ(whole.subspan(1, 2)[1], 3);
  EXPECT_EQ(whole.last(1)[0], 4);
  EXPECT_EQ(whole.size_bytes(), sizeof raw);
}

TEST(Optional, AccessAndEquality) {
  tovik::optional<std::string> empty;
  tovik::optional<std::string> filled = std::string("x");
  try {
    (void)empty.value();
    FAIL() << "value of an empty optional";
  } catch (const std::logic_error& e) {  // bad_optional_access is a logic_error
    EXPECT_STREQ(e.what(), "bad optional access");
  }
  EXPECT_THROW((void)empty.value(), tovik::bad_optional_access);
  EXPECT_EQ(empty.value_or("default"), "default");
  EXPECT_EQ(filled.value_or("default"), "x");
  EXPECT_EQ(filled->size(), 1u);

  EXPECT_TRUE(empty == tovik::optional<std::string>());
  EXPECT_FALSE(empty == filled);
  EXPECT_FALSE(filled == empty);
  EXPECT_TRUE(filled == tovik::optional<std::string>("x"));
  EXPECT_FALSE(filled == tovik::optional<std::string>("y"));
  EXPECT_TRUE(empty == tovik::nullopt);

  filled.reset();
  EXPECT_FALSE(filled.has_value());
  tovik::optional<unsigned> port;
  port = 8080u;
  EXPECT_EQ(*port, 8080u);
  // Assigning nullopt destroys the value and leaves the optional empty, as reset() does.
  port = tovik::nullopt;
  EXPECT_FALSE(port);
}

TEST(Optional, CopyAndMoveFollowTheFlag) {
  // Forty characters exceed the in-object buffer of the common std::string implementations, so
  // these copies and moves deal with heap memory.
  tovik::optional<std::string> a(std::string(40, 'a'));
  tovik::optional<std::string> b;
  b = a;
  EXPECT_EQ(*b, *a);
  tovik::optional<std::string> c(std::move(a));
  EXPECT_EQ(*c, std::string(40, 'a'));
  // Assigning an empty optional must destroy the string b holds, not merely copy the flag.
  b = tovik::optional<std::string>();
  EXPECT_FALSE(b);
  // emplace replaces the forty characters with a string built from the count 3 and the character
  // z.
  c.emplace(3u, 'z');
  EXPECT_EQ(*c, "zzz");
  // The flag follows the int and is padded to the int's alignment, which doubles the size.
  static_assert(sizeof(tovik::optional<int>) == 2 * sizeof(int));
}

enum class Code { timeout = 1, refused = 2 };
struct Info {
  std::string host;
  int port = 0;
};

TEST(Expected, ValueOrError) {
  tovik::expected<Info, Code> ok = Info{"h", 1};
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->host, "h");
  EXPECT_EQ((*ok).port, 1);
  tovik::expected<Info, Code> bad = tovik::unexpected(Code::refused);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), Code::refused);
  EXPECT_THROW((void)bad.value(), tovik::bad_expected_access<Code>);
  // The assignment crosses states: the Info in ok is destroyed and the error takes its place.
  // Assigning an Info to bad below goes the other way.
  ok = bad;
  EXPECT_EQ(ok.error(), Code::refused);
  bad = Info{"x", 2};
  EXPECT_EQ(bad->port, 2);
}

#ifndef NDEBUG
TEST(VocabularyDeathTest, PreconditionsNameOperationAndCondition) {
  tovik::optional<int> empty;
  // The statement runs in a child process, and the pattern is matched against what that process
  // writes to stderr before it dies.
  EXPECT_DEATH((void)*empty, "operator\\*.*initialized\\(\\)");
  tovik::optional<std::string> empty_text;
  EXPECT_DEATH((void)empty_text->size(), "operator->.*initialized\\(\\)");
  tovik::expected<int, Code> error = tovik::unexpected(Code::timeout);
  EXPECT_DEATH((void)*error, "operator\\*.*has_value\\(\\)");
}
#endif

TEST(FinalAction, RunsOnEveryExitUnlessDismissed) {
  int calls = 0;
  {
    tovik::FinalAction guard([&] { ++calls; });
  }
  EXPECT_EQ(calls, 1);
  try {
    auto guard = tovik::finally([&] { ++calls; });
    // Leaves the scope by unwinding, so the guard must run before the handler is entered; calls
    // goes from 1 to 2.
    throw std::runtime_error("leave");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(calls, 2);
  {
    auto guard = tovik::finally([&] { ++calls; });
    // Both objects are destroyed at the end of this block. The moved-from guard has to be
    // disarmed, or calls would reach 4 instead of 3.
    auto moved = std::move(guard);  // only the new owner calls
  }
  EXPECT_EQ(calls, 3);
  {
    auto guard = tovik::finally([&] { ++calls; });
    guard.dismiss();
  }
  EXPECT_EQ(calls, 3);
}

}  // namespace

namespace varim {
// Lives in a named namespace because compilers spell the unnamed one differently, which would show
// in the type's name.
struct Field {};
}  // namespace varim

namespace {

TEST(TypeName, SameTextsOnEveryCompiler) {
  EXPECT_EQ(tovik::type_name<bool>(), "bool");
  EXPECT_EQ(tovik::type_name<signed char>(), "signed char");
  EXPECT_EQ(tovik::type_name<unsigned char>(), "unsigned char");
  EXPECT_EQ(tovik::type_name<short>(), "short");
  EXPECT_EQ(tovik::type_name<unsigned short>(), "unsigned short");
  EXPECT_EQ(tovik::type_name<int>(), "int");
  EXPECT_EQ(tovik::type_name<unsigned int>(), "unsigned int");
  EXPECT_EQ(tovik::type_name<long long>(), "long long");
  EXPECT_EQ(tovik::type_name<unsigned long long>(), "unsigned long long");
  EXPECT_EQ(tovik::type_name<float>(), "float");
  EXPECT_EQ(tovik::type_name<double>(), "double");
  EXPECT_EQ(tovik::type_name<varim::Field>(), "varim::Field");
  // The name must also be available as a constant expression.
  static_assert(tovik::type_name<varim::Field>() == "varim::Field");
}

}  // namespace
