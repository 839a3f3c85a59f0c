// Text building and transforming: cat (the message builder), backslash
// escaping, search-and-replace, repetition, bounded buffers, trimming, ASCII
// case conversion and splitting. No function keeps state between calls.
#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "tovik/debug_assert.h"
#include "tovik/small_vector.h"
#include "tovik/string_view.h"

namespace tovik {

namespace detail {

template <class T>
concept cat_integer =
    std::integral<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> && !std::is_same_v<T, wchar_t> &&
    !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t>;

}  // namespace detail

// The argument type of cat: a view of the text to append. Texts are viewed
// in place; characters and numbers are converted into a small own buffer
// (no allocation). It lives only for the full expression that calls cat, and
// is neither copied nor moved, so the view of its own buffer stays valid.
class ConvertingStringView {
 public:
  ConvertingStringView(const std::string& s) noexcept : text_(s) {}
  ConvertingStringView(string_view s) noexcept : text_(s) {}
  ConvertingStringView(std::string_view s) noexcept : text_(s) {}
  // Character arrays and pointers: up to the first zero byte.
  ConvertingStringView(const char* s) noexcept
      : text_((TOVIK_DEBUG_ASSERT(s != nullptr, "tovik::cat", "argument"), s)) {}
  ConvertingStringView(char c) noexcept : text_(buffer_, 1) { buffer_[0] = c; }
  // Decimal, as std::to_string writes it: a minus sign for negative values,
  // no leading zeros, no grouping. Types narrower than int are widened.
  template <detail::cat_integer I>
  ConvertingStringView(I value) noexcept : text_(format(+value)) {}
  ConvertingStringView(bool value) noexcept : text_(value ? "true" : "false") {}
  // Shortest text that reads back as the same value.
  template <std::floating_point F>
  ConvertingStringView(F value) noexcept : text_(format(value)) {}

  ConvertingStringView(const ConvertingStringView&) = delete;
  ConvertingStringView& operator=(const ConvertingStringView&) = delete;

  string_view text() const noexcept { return text_; }

 private:
  template <class N>
  string_view format(N value) noexcept {
    const auto result = std::to_chars(buffer_, buffer_ + sizeof buffer_, value);
    return string_view(buffer_, static_cast<std::size_t>(result.ptr - buffer_));
  }

  char buffer_[32];  // the longest integer or shortest double text fits
  string_view text_;
};

// Joins the texts of all arguments; allocates exactly once.
std::string cat(const ConvertingStringView& a, const ConvertingStringView& b);
std::string cat(const ConvertingStringView& a, const ConvertingStringView& b, const ConvertingStringView& c);
std::string cat(std::initializer_list<ConvertingStringView> parts);

template <class... Args>
  requires(sizeof...(Args) != 2 && sizeof...(Args) != 3)
std::string cat(const Args&... args) {
  return cat({ConvertingStringView(args)...});
}

// Space, tab, carriage return, line feed, bell, backspace, form feed,
// vertical tab.
inline constexpr string_view default_whitespace_characters{" \t\r\n\a\b\f\v", 8};
inline constexpr string_view hex_digits{"0123456789abcdef", 16};

// Tab, line feed, carriage return, double quote and backslash as backslash
// sequences; other control bytes and all bytes from 128 as \xhh.
std::string escape(string_view text);
// Undoes escape: \" \\ \n \r \t and \x with two hex digits; every other
// backslash sequence is kept as it stands.
std::string unescape(string_view text);

// Replaces every non-overlapping occurrence of needle, left to right; the
// inserted text is not searched again. An empty needle changes nothing.
std::string replace(string_view haystack, string_view needle, string_view replacement);
std::string& replace_inplace(std::string& haystack, string_view needle, string_view replacement);

std::string repeat(string_view text, std::size_t count);

// The bytes of buffer up to its first zero byte, reading at most length
// bytes; a null buffer gives an empty string.
std::string safe_string(const char* buffer, std::size_t length);

string_view trim_sv(string_view text, string_view ws = default_whitespace_characters);
string_view trim_left_sv(string_view text, string_view ws = default_whitespace_characters);
string_view trim_right_sv(string_view text, string_view ws = default_whitespace_characters);
std::string trim(string_view text, string_view ws = default_whitespace_characters);
std::string trim_left(string_view text, string_view ws = default_whitespace_characters);
std::string trim_right(string_view text, string_view ws = default_whitespace_characters);

// ASCII letters only; no locale is consulted.
std::string lowercase_ascii(string_view text);
std::string uppercase_ascii(string_view text);
std::string& lowercase_ascii_inplace(std::string& text) noexcept;
std::string& uppercase_ascii_inplace(std::string& text) noexcept;
bool equals_nocase(string_view a, string_view b) noexcept;

namespace detail {

struct EmplaceBack {
  template <class Container>
  void operator()(Container& container, string_view piece) const {
    container.emplace_back(piece);
  }
};
inline constexpr EmplaceBack emplace_back{};

}  // namespace detail

// Splits text at every occurrence of delimiter into views into text. A
// trailing delimiter gives a trailing empty piece, an empty text one empty
// piece; an empty delimiter gives an empty piece, every single character,
// and an empty piece.
template <class Container = SmallVector<string_view, 2>, class Insert = detail::EmplaceBack>
Container split(string_view text, string_view delimiter, Insert insert = {}) {
  Container result;
  std::size_t search = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t hit = text.find(delimiter, search);
    if (hit == string_view::npos) break;
    insert(result, text.substr(start, hit - start));
    const std::size_t step = hit - start + delimiter.size();
    search += step > 1 ? step : 1;
    start = hit + delimiter.size();
  }
  insert(result, text.substr(start));
  return result;
}

}  // namespace tovik
