/*
 * Pins down the text helpers: joining, escaping, replacing, trimming, ASCII case and splitting,
 * mostly as pairs of input and exact result. Where two functions must agree, they are run against
 * each other: unescape must undo escape, and replace_inplace must match replace. Split runs with
 * its default container and with a std::vector, and strings() copies the pieces of either so that
 * one expected list serves both. Inputs with zero bytes carry an explicit length, since a plain C
 * string would end there.
 */
#include "tovik/string_utils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using tovik::string_view;
using namespace std::string_literals;

TEST(Cat, IntegersOfEveryWidth) {
  EXPECT_EQ(tovik::cat("Index out of range: ", 7, " >= ", 5u), "Index out of range: 7 >= 5");
  EXPECT_EQ(tovik::cat(std::numeric_limits<unsigned long>::max(), ""), "18446744073709551615");
  EXPECT_EQ(tovik::cat(std::numeric_limits<std::uint64_t>::max(), "|", std::numeric_limits<std::int64_t>::min()),
            "18446744073709551615|-9223372036854775808");
  // unsigned long and unsigned long long are distinct types even where both have 64 bits, so each
  // is tried by itself.
  EXPECT_EQ(tovik::cat(std::numeric_limits<unsigned long long>::max(), ""), "18446744073709551615");
  EXPECT_EQ(tovik::cat(std::numeric_limits<long long>::max(), ""), "9223372036854775807");
  EXPECT_EQ(tovik::cat(std::numeric_limits<int>::min(), " ", std::numeric_limits<unsigned>::max()),
            "-2147483648 4294967295");
  // Narrower than int: widened and printed as numbers.
  EXPECT_EQ(tovik::cat(static_cast<short>(-32768), " ", static_cast<unsigned short>(65535)), "-32768 65535");
  // The two char types with a stated sign print as numbers; plain char is a third type and is
  // joined as a character, as the next test shows.
  EXPECT_EQ(tovik::cat(static_cast<signed char>(-128), " ", static_cast<unsigned char>(255)), "-128 255");
  EXPECT_EQ(tovik::cat(0, -0L), "00");
}

TEST(Cat, TextsAndCharacters) {
  const std::string s = "str";
  char mutable_text[] = "ptr";
  char* p = mutable_text;
  const char array[8] = {'a', 'b', '\0', 'c'};  // ends at the first zero byte
  EXPECT_EQ(tovik::cat(s, string_view("view"), std::string_view("std"), p, array, 'c', ""), "strviewstdptrabc");
  EXPECT_EQ(tovik::cat('x', 'y'), "xy");
  EXPECT_EQ(tovik::cat(string_view("a\0b", 3), "!"), "a\0b!"s);  // views keep their length
  // The braced form takes one list that mixes views and numbers.
  EXPECT_EQ(tovik::cat({string_view("a"), string_view("b"), 1}), "ab1");
  EXPECT_EQ(tovik::cat(), "");
  EXPECT_EQ(tovik::cat("one"), "one");
}

TEST(Cat, AllocatesExactlyTheJoinedLength) {
  // A text of 100 characters is beyond the string's own short buffer, whose fixed capacity would
  // hide how much was asked for.
  const std::string long_text(100, 'x');
  const std::string two = tovik::cat(long_text, long_text);
  const std::string three = tovik::cat(long_text, 12345, long_text);
  const std::string many = tovik::cat(long_text, "-", long_text, "-", 18446744073709551615ull);
  EXPECT_EQ(two.capacity(), two.size());
  EXPECT_EQ(three.capacity(), three.size());
  EXPECT_EQ(many.capacity(), many.size());
  // 100 + 1 + 100 + 1 + 20 digits.
  EXPECT_EQ(many.size(), 222u);
}

// Tab, newline, carriage return, quote and backslash get a two-character form. Other control bytes
// below the space, and bytes from 0x80 up, become \x with two lower-case digits, while 0x7f passes
// through unchanged.
TEST(Escape, ByteTable) {
  EXPECT_EQ(tovik::escape("\ta\"\x7f\x01\xff"), "\\ta\\\"\x7f\\x01\\xff");
  EXPECT_EQ(tovik::escape("\n\r\\"), "\\n\\r\\\\");
  EXPECT_EQ(tovik::escape(string_view("\0", 1)), "\\x00");
  EXPECT_EQ(tovik::escape("\xc8"), "\\xc8");
  EXPECT_EQ(tovik::escape(" ~"), " ~");
  EXPECT_EQ(tovik::escape(""), "");
}

TEST(Unescape, Sequences) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Unknown or unfinished sequences are no error: they stay as they are and scanning goes on
  // behind them. In \x4\n the first part is kept and the second still becomes a newline.
  const Case cases[] = {
      {"\\x41", "A"},
      {"\\x4F", "O"},  // upper-case hex digits
      {"\\x4f", "O"},
      {"\\xff\\x00", "\xff\0"s},
      {"\\X41", "\\X41"},  // upper-case X is no sequence
      {"\\q", "\\q"},
      {"\\x4", "\\x4"},
      {"\\x4g", "\\x4g"},
      {"\\", "\\"},
      {"a\\", "a\\"},
      {"\\\\nq", "\\nq"},  // an escaped backslash starts no new sequence
      {"\\\"\\n\\r\\t", "\"\n\r\t"},
      {"\\x4\\n", "\\x4\n"},
      {"plain", "plain"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tovik::unescape(c.in), c.out) << tovik::escape(c.in);
}

TEST(Unescape, RoundTripOfEveryByte) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(tovik::unescape(tovik::escape(all)), all);
  for (int b = 0; b < 256; ++b) {
    // Each byte also next to the characters that could pair up with it.
    const std::string in = std::string(1, static_cast<char>(b)) + "\\x4" + static_cast<char>(b) + "\\";
    EXPECT_EQ(tovik::unescape(tovik::escape(in)), in) << "byte " << b;
  }
  // The fixed seed gives the same 200 strings, of 0 to 63 bytes, in each run.
  std::mt19937 rng(42);
  for (int round = 0; round < 200; ++round) {
    std::string in(rng() % 64, '\0');
    for (auto& c : in) c = static_cast<char>(rng() % 256);
    EXPECT_EQ(tovik::unescape(tovik::escape(in)), in);
  }
}

TEST(Replace, NonOverlappingAndNotRescanned) {
  // The search runs from the left: the first two letters become b and the single a left over
  // matches nothing. An empty needle changes nothing, and text just put in is not searched again,
  // so x may be replaced by xx.
  EXPECT_EQ(tovik::replace("aaa", "aa", "b"), "ba");
  EXPECT_EQ(tovik::replace("aaa", "", "b"), "aaa");
  EXPECT_EQ(tovik::replace("ab", "abc", "x"), "ab");
  EXPECT_EQ(tovik::replace("a.b.c", ".", "::"), "a::b::c");
  EXPECT_EQ(tovik::replace("xax", "x", "xx"), "xxaxx");
  const std::string shrunk = tovik::replace(std::string(100, 'a'), "a", "");
  EXPECT_EQ(shrunk, "");

  struct Case {
    std::string haystack, needle, replacement;
  };
  // The cases cover a result longer than the text, a shorter one, an empty needle and an empty
  // text, as an in-place version has to shift the rest differently for each.
  for (const auto& c : {Case{"aaa", "a", "aa"}, Case{"aaa", "aa", "b"}, Case{"abcabc", "bc", ""},
                        Case{"x", "", "y"}, Case{"", "a", "b"}, Case{"a.b", ".", "..."}}) {
    std::string in_place = c.haystack;
    EXPECT_EQ(tovik::replace_inplace(in_place, c.needle, c.replacement),
              tovik::replace(c.haystack, c.needle, c.replacement));
  }
  std::string six = "aaa";
  EXPECT_EQ(tovik::replace_inplace(six, "a", "aa"), "aaaaaa");
  std::string self = "ab-ab";  // replacement viewing the haystack itself
  // The string grows from 5 to 6 characters while the replacement still refers to its first two,
  // so these must be read before they are overwritten or their buffer is given up.
  EXPECT_EQ(tovik::replace_inplace(self, "-", string_view(self).substr(0, 2)), "ababab");
}

TEST(RepeatAndSafeString, Bounds) {
  EXPECT_EQ(tovik::repeat("ab", 3), "ababab");
  EXPECT_EQ(tovik::repeat("ab", 0), "");
  EXPECT_EQ(tovik::repeat("", 5), "");

  // Only the length passed bounds the read here; with a zero byte inside the length the text ends
  // there instead, and a null pointer gives an empty string whatever the length.
  const char full[8] = {'1', '2', '3', '4', '5', '6', '7', '8'};  // no zero byte
  EXPECT_EQ(tovik::safe_string(full, 8), "12345678");
  EXPECT_EQ(tovik::safe_string(full, 3), "123");
  EXPECT_EQ(tovik::safe_string("ab\0cd", 5), "ab");
  EXPECT_EQ(tovik::safe_string(nullptr, 10), "");
  EXPECT_EQ(tovik::safe_string(full, 0), "");
}

TEST(Trim, CharacterSets) {
  EXPECT_TRUE(tovik::trim_sv(" \t \t").empty());
  EXPECT_TRUE(tovik::trim_sv("").empty());
  EXPECT_EQ(tovik::trim("\v\a x y \b\f\r\n"), "x y");
  EXPECT_EQ(tovik::trim(string_view("\0x\0", 3)), "\0x\0"s);  // zero byte is not whitespace
  // An empty set trims nothing; it does not fall back to the whitespace default.
  EXPECT_EQ(tovik::trim("  x  ", ""), "  x  ");
  EXPECT_EQ(tovik::trim_left("  x  "), "x  ");
  EXPECT_EQ(tovik::trim_right("  x  "), "  x");
  EXPECT_EQ(tovik::trim("--x-y--", "-"), "x-y");
  EXPECT_EQ(tovik::trim(string_view("\0\0x\0", 4), string_view("\0", 1)), "x");
  const std::string text = "  abc ";
  const string_view v = tovik::trim_sv(text);
  EXPECT_EQ(v.data(), text.data() + 2);  // a view into the argument
  EXPECT_EQ(v, "abc");
  EXPECT_TRUE(tovik::trim_left_sv("   ").empty());
  EXPECT_TRUE(tovik::trim_right_sv("   ").empty());
}

TEST(CaseConversion, AsciiOnly) {
  // The characters { @ [ and ` are the direct neighbours of the letter ranges, so a bound that is
  // off by one shows up. They also end the hex escape, which would otherwise swallow the A or a
  // that follows.
  EXPECT_EQ(tovik::uppercase_ascii("abz{\xe4@AZ"), "ABZ{\xe4@AZ");
  EXPECT_EQ(tovik::lowercase_ascii("ABZ[\xc4`az"), "abz[\xc4`az");
  std::string s = "MiXeD";
  EXPECT_EQ(&tovik::lowercase_ascii_inplace(s), &s);
  EXPECT_EQ(s, "mixed");
  tovik::uppercase_ascii_inplace(s);
  EXPECT_EQ(s, "MIXED");
  EXPECT_TRUE(tovik::equals_nocase("Host", "hOST"));
  EXPECT_TRUE(tovik::equals_nocase("", ""));
  // These bytes differ by 0x20, just as upper and lower case letters do, but lie outside ASCII.
  // The same holds for @ and ` below, so ignoring that bit without checking for a letter would be
  // wrong.
  EXPECT_FALSE(tovik::equals_nocase("\xc4", "\xe4"));
  EXPECT_FALSE(tovik::equals_nocase("host", "hosts"));
  EXPECT_FALSE(tovik::equals_nocase("@", "`"));
}

template <class C>
std::vector<std::string> strings(const C& pieces) {
  return std::vector<std::string>(pieces.begin(), pieces.end());
}

TEST(Split, CornerCases) {
  struct Case {
    std::string text, delimiter;
    std::vector<std::string> pieces;
  };
  // A text with n delimiters gives n + 1 pieces, empty ones included. An empty delimiter matches
  // before, between and after the characters, so abc gives five pieces and the empty text two.
  const Case cases[] = {
      {"a,b,", ",", {"a", "b", ""}},  // trailing delimiter
      {",a", ",", {"", "a"}},
      {"", ",", {""}},  // empty text
      {"a", "::", {"a"}},  // shorter than the delimiter
      {"a::b::::c", "::", {"a", "b", "", "c"}},
      {"abc", "", {"", "a", "b", "c", ""}},  // empty delimiter
      {"", "", {"", ""}},
      {"aaa", "aa", {"", "a"}},
      {"no delimiter", ";", {"no delimiter"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strings(tovik::split(c.text, c.delimiter)), c.pieces) << '"' << c.text << "\" at \"" << c.delimiter << '"';
    EXPECT_EQ(strings(tovik::split<std::vector<string_view>>(c.text, c.delimiter)), c.pieces);
  }
}

TEST(Split, PiecesViewTheText) {
  const std::string text = "key=value";
  const auto pieces = tovik::split(text, "=");
  static_assert(std::is_same_v<std::decay_t<decltype(pieces)>, tovik::SmallVector<string_view, 2>>);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_TRUE(pieces.is_inline());  // two pieces need no heap memory
  EXPECT_EQ(pieces[0].data(), text.data());
  // The second piece starts behind "key=", at offset 4. Both point into the text, which therefore
  // has to outlive them.
  EXPECT_EQ(pieces[1].data(), text.data() + 4);

  // A custom insert function decides what is kept.
  const auto non_empty = tovik::split<std::vector<string_view>>("a,,b,", ",", [](auto& c, string_view v) {
    if (!v.empty()) c.push_back(v);
  });
  EXPECT_EQ(strings(non_empty), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
