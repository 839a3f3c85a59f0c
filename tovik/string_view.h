// A non-owning view of characters: pointer and length. It converts freely to
// and from std::string_view, but has its own substr failure text and a
// compare() that always yields exactly -1, 0 or 1.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <functional>
#include <iterator>
#include <concepts>
#include <ranges>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace tovik {

// Compares and copies exactly like the standard traits.
template <class CharT>
struct char_traits : std::char_traits<CharT> {};

// A view is two fields, so copying it is cheap and leaves the characters where they are. Whoever
// owns the characters must keep them alive and in place while a view of them is in use. Nothing
// guarantees a null after the last character, so data() alone must not be handed to code that
// expects a C string.
template <class CharT, class Traits = char_traits<CharT>>
class basic_string_view {
 public:
  using traits_type = Traits;
  using value_type = CharT;
  using pointer = CharT*;
  using const_pointer = const CharT*;
  using reference = CharT&;
  using const_reference = const CharT&;
  using const_iterator = const CharT*;
  using iterator = const_iterator;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;
  using reverse_iterator = const_reverse_iterator;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using std_view = std::basic_string_view<CharT, std::char_traits<CharT>>;

  // Has the same value as the standard view's npos, which lets the search methods return the
  // standard result unchanged.
  static constexpr size_type npos = size_type(-1);

  constexpr basic_string_view() noexcept = default;
  constexpr basic_string_view(const basic_string_view&) noexcept = default;
  constexpr basic_string_view& operator=(const basic_string_view&) noexcept = default;

  constexpr basic_string_view(const CharT* s, size_type count) noexcept : data_(s), size_(count) {}
  // Counts up to the terminating null, so s must point to a null-terminated string. The null is
  // not part of the view.
  constexpr basic_string_view(const CharT* s) noexcept : data_(s), size_(Traits::length(s)) {}
  // Rejects a literal nullptr at compile time; it would otherwise pick the pointer constructor and
  // be read by length().
  basic_string_view(std::nullptr_t) = delete;

  // Needed because going from a string through std::string_view to this type takes two
  // user-defined conversions, and an implicit conversion allows one. A view of a temporary string
  // dangles once that string is destroyed.
  template <class Alloc>
  basic_string_view(const std::basic_string<CharT, std::char_traits<CharT>, Alloc>& s) noexcept
      : data_(s.data()), size_(s.size()) {}

  constexpr basic_string_view(std_view v) noexcept : data_(v.data()), size_(v.size()) {}

  constexpr operator std_view() const noexcept { return std_view(data_, size_); }

  // Iterators and element access.
  constexpr const_iterator begin() const noexcept { return data_; }
  constexpr const_iterator end() const noexcept { return data_ + size_; }
  constexpr const_iterator cbegin() const noexcept { return begin(); }
  constexpr const_iterator cend() const noexcept { return end(); }
  // A reverse iterator refers to the element before its base, so end() as the base yields the last
  // character first.
  constexpr const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
  constexpr const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }
  constexpr const_reverse_iterator crbegin() const noexcept { return rbegin(); }
  constexpr const_reverse_iterator crend() const noexcept { return rend(); }

  // Unchecked: pos must be less than size(). Use at() where the index may be out of range.
  constexpr const_reference operator[](size_type pos) const noexcept { return data_[pos]; }
  constexpr const_reference at(size_type pos) const {
    if (pos >= size_) throw std::out_of_range("string_view::at");
    return data_[pos];
  }
  constexpr const_reference front() const noexcept { return data_[0]; }
  // Requires a non-empty view, because the index size_ - 1 wraps around when the size is 0.
  constexpr const_reference back() const noexcept { return data_[size_ - 1]; }
  constexpr const_pointer data() const noexcept { return data_; }

  constexpr size_type size() const noexcept { return size_; }
  constexpr size_type length() const noexcept { return size_; }
  constexpr size_type max_size() const noexcept { return std_view().max_size(); }
  [[nodiscard]] constexpr bool empty() const noexcept { return size_ == 0; }

  // n must not exceed size(), since the unsigned size would wrap. Just the window moves; the
  // characters are not modified.
  constexpr void remove_prefix(size_type n) noexcept {
    data_ += n;
    size_ -= n;
  }
  constexpr void remove_suffix(size_type n) noexcept { size_ -= n; }
  constexpr void swap(basic_string_view& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
  }

  size_type copy(CharT* dest, size_type count, size_type pos = 0) const {
    // pos == size() is allowed and copies nothing. The test has to come before size_ - pos, which
    // would wrap for a larger pos.
    if (pos > size_) throw std::out_of_range("string_view::copy");
    const size_type n = std::min(count, size_ - pos);
    // No terminating null is written, and dest needs room for n characters.
    Traits::copy(dest, data_ + pos, n);
    return n;
  }

  constexpr basic_string_view substr(size_type pos = 0, size_type count = npos) const {
    // A start equal to size() gives an empty view. For "hello", substr(3, 10) takes min(10, 5 - 3)
    // = 2 characters, "lo", while substr(6) throws.
    if (pos > size_) throw std::out_of_range("string_view::substr");
    return basic_string_view(data_ + pos, std::min(count, size_ - pos));
  }

  // Byte-wise comparison as unsigned characters; the result is -1, 0 or 1.
  constexpr int compare(basic_string_view other) const noexcept {
    // The common prefix is compared first and the lengths break a tie. For "ab" against "abc", n
    // is 2 and r is 0, then 2 < 3 gives -1.
    const size_type n = std::min(size_, other.size_);
    const int r = Traits::compare(data_, other.data_, n);
    // The traits promise no more than the sign of r, so it is reduced to -1 or 1 here.
    if (r < 0) return -1;
    if (r > 0) return 1;
    if (size_ < other.size_) return -1;
    if (size_ > other.size_) return 1;
    return 0;
  }
  // Throws std::out_of_range through substr when pos is past the end; a count that is too long is
  // cut to what is left.
  constexpr int compare(size_type pos, size_type count, basic_string_view other) const {
    return substr(pos, count).compare(other);
  }
  constexpr int compare(size_type pos1, size_type count1, basic_string_view other, size_type pos2,
                        size_type count2) const {
    return substr(pos1, count1).compare(other.substr(pos2, count2));
  }
  constexpr int compare(const CharT* s) const { return compare(basic_string_view(s)); }
  constexpr int compare(size_type pos, size_type count, const CharT* s) const {
    return substr(pos, count).compare(basic_string_view(s));
  }
  // count2 is the length of s, so s needs no terminating null and may contain nulls.
  constexpr int compare(size_type pos1, size_type count1, const CharT* s, size_type count2) const {
    return substr(pos1, count1).compare(basic_string_view(s, count2));
  }

  constexpr bool starts_with(basic_string_view x) const noexcept {
    // The size test must run first, since compare reads x.size_ characters on both sides. An empty
    // x is a prefix of every view.
    return size_ >= x.size_ && Traits::compare(data_, x.data_, x.size_) == 0;
  }
  constexpr bool starts_with(CharT c) const noexcept { return !empty() && Traits::eq(front(), c); }
  constexpr bool starts_with(const CharT* s) const { return starts_with(basic_string_view(s)); }
  constexpr bool ends_with(basic_string_view x) const noexcept {
    // The size test keeps the start pointer from falling before data_. For "hello" and "lo" the
    // comparison starts at offset 5 - 2 = 3.
    return size_ >= x.size_ && Traits::compare(data_ + size_ - x.size_, x.data_, x.size_) == 0;
  }
  constexpr bool ends_with(CharT c) const noexcept { return !empty() && Traits::eq(back(), c); }
  constexpr bool ends_with(const CharT* s) const { return ends_with(basic_string_view(s)); }
  // An empty x is found at position 0, so the result is then true even for an empty view.
  constexpr bool contains(basic_string_view x) const noexcept { return find(x) != npos; }
  constexpr bool contains(CharT c) const noexcept { return find(c) != npos; }
  constexpr bool contains(const CharT* s) const { return find(s) != npos; }

  // Searching: the standard algorithms over the same characters.
  constexpr size_type find(basic_string_view v, size_type pos = 0) const noexcept {
    // A pos past the end gives npos, not an exception.
    return sv().find(v.sv(), pos);
  }
  constexpr size_type find(CharT c, size_type pos = 0) const noexcept { return sv().find(c, pos); }
  // The text searched for is the first count characters of s, which need not be null-terminated.
  constexpr size_type find(const CharT* s, size_type pos, size_type count) const {
    return sv().find(s, pos, count);
  }
  constexpr size_type find(const CharT* s, size_type pos = 0) const { return sv().find(s, pos); }

  constexpr size_type rfind(basic_string_view v, size_type pos = npos) const noexcept {
    // pos is the highest index at which a match may start, so npos covers the whole view. In
    // "abab", rfind("ab") gives 2 and rfind("ab", 1) gives 0.
    return sv().rfind(v.sv(), pos);
  }
  constexpr size_type rfind(CharT c, size_type pos = npos) const noexcept { return sv().rfind(c, pos); }
  constexpr size_type rfind(const CharT* s, size_type pos, size_type count) const {
    return sv().rfind(s, pos, count);
  }
  constexpr size_type rfind(const CharT* s, size_type pos = npos) const { return sv().rfind(s, pos); }

  constexpr size_type find_first_of(basic_string_view v, size_type pos = 0) const noexcept {
    // v is a set of characters here, not a sequence: the first position holding one of them is
    // returned.
    return sv().find_first_of(v.sv(), pos);
  }
  constexpr size_type find_first_of(CharT c, size_type pos = 0) const noexcept {
    return sv().find_first_of(c, pos);
  }
  constexpr size_type find_first_of(const CharT* s, size_type pos = 0) const {
    return sv().find_first_of(s, pos);
  }
  constexpr size_type find_last_of(basic_string_view v, size_type pos = npos) const noexcept {
    return sv().find_last_of(v.sv(), pos);
  }
  constexpr size_type find_last_of(CharT c, size_type pos = npos) const noexcept {
    return sv().find_last_of(c, pos);
  }
  constexpr size_type find_last_of(const CharT* s, size_type pos = npos) const {
    return sv().find_last_of(s, pos);
  }
  constexpr size_type find_first_not_of(basic_string_view v, size_type pos = 0) const noexcept {
    // Returns npos when the rest of the view consists of characters from v, or when nothing is
    // left to search.
    return sv().find_first_not_of(v.sv(), pos);
  }
  constexpr size_type find_first_not_of(CharT c, size_type pos = 0) const noexcept {
    return sv().find_first_not_of(c, pos);
  }
  constexpr size_type find_first_not_of(const CharT* s, size_type pos = 0) const {
    return sv().find_first_not_of(s, pos);
  }
  constexpr size_type find_last_not_of(basic_string_view v, size_type pos = npos) const noexcept {
    return sv().find_last_not_of(v.sv(), pos);
  }
  constexpr size_type find_last_not_of(CharT c, size_type pos = npos) const noexcept {
    return sv().find_last_not_of(c, pos);
  }
  constexpr size_type find_last_not_of(const CharT* s, size_type pos = npos) const {
    return sv().find_last_not_of(s, pos);
  }

  // Comparison with views and with anything that converts to one (strings,
  // literals, std::string_view).
  friend constexpr bool operator==(basic_string_view a, basic_string_view b) noexcept {
    // Different sizes settle the answer without reading a character.
    return a.size_ == b.size_ && a.compare(b) == 0;
  }
  friend constexpr std::strong_ordering operator<=>(basic_string_view a, basic_string_view b) noexcept {
    // Comparing the int with 0 turns it into an ordering, from which the compiler derives <, <=, >
    // and >=.
    return a.compare(b) <=> 0;
  }
  // Exact overloads for std::string_view, so that mixing the two view types
  // does not compete with the standard library's own operators.
  template <class V>
    requires std::same_as<V, std_view>
  friend constexpr bool operator==(basic_string_view a, V b) noexcept {
    // The explicit conversion selects the overload for two tovik views, so the call does not come
    // back to this one.
    return a == basic_string_view(b);
  }
  template <class V>
    requires std::same_as<V, std_view>
  friend constexpr std::strong_ordering operator<=>(basic_string_view a, V b) noexcept {
    return a.compare(basic_string_view(b)) <=> 0;
  }

  friend std::basic_ostream<CharT>& operator<<(std::basic_ostream<CharT>& os, basic_string_view v) {
    return os << v.sv();
  }

 private:
  // Uses std::char_traits whatever Traits is, so a custom Traits affects compare, starts_with and
  // ends_with but not the searches.
  constexpr std_view sv() const noexcept { return std_view(data_, size_); }

  const CharT* data_ = nullptr;
  size_type size_ = 0;
};

using string_view = basic_string_view<char>;

inline namespace literals {
inline namespace string_view_literals {
// The compiler supplies n, so a literal with embedded nulls keeps its full length, unlike one
// passed through the pointer constructor.
constexpr string_view operator""_sv(const char* s, std::size_t n) noexcept { return string_view(s, n); }
}  // namespace string_view_literals
}  // namespace literals

}  // namespace tovik

// Hashes through the standard view, so a tovik view and a std::string_view of the same characters
// give the same hash.
template <class CharT, class Traits>
struct std::hash<tovik::basic_string_view<CharT, Traits>> {
  std::size_t operator()(tovik::basic_string_view<CharT, Traits> v) const noexcept {
    return std::hash<std::basic_string_view<CharT>>{}(v);
  }
};

// The iterators point at the characters, not into the view object, so they stay usable after a
// temporary view is gone.
template <class CharT, class Traits>
inline constexpr bool std::ranges::enable_borrowed_range<tovik::basic_string_view<CharT, Traits>> = true;
// Tells the ranges library that copying is cheap, so adaptors store the view by value.
template <class CharT, class Traits>
inline constexpr bool std::ranges::enable_view<tovik::basic_string_view<CharT, Traits>> = true;
