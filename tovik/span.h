// A non-owning view of a contiguous run of elements: pointer and count.
// Only the dynamic extent is used. Unlike std::span, two spans compare equal
// when their elements do (never by address).
#pragma once

#include <array>
#include <cstddef>
#include <iterator>
#include <limits>
#include <ranges>
#include <span>
#include <type_traits>

namespace tovik {

// The largest size_t has two uses: it marks the run-time extent in the template argument, and as
// the count given to subspan it means "to the end". No real run can have that many elements.
inline constexpr std::size_t dynamic_extent = std::numeric_limits<std::size_t>::max();

// Copying a span copies only pointer and count, so the elements must outlive every copy. Constness
// does not reach through: a const span<int> still hands out int&, and read-only access needs
// span<const int>. Indices and counts are not checked in any build.
template <class T, std::size_t Extent = dynamic_extent>
class span {
  static_assert(Extent == dynamic_extent, "tovik::span supports only the dynamic extent");

  // Comparing array types allows added qualifiers only: int to const int passes, const int to int
  // does not. A plain pointer test would also let a derived class through as its base, and
  // data_[i] would then step by the wrong element size.
  template <class U>
  static constexpr bool compatible = std::is_convertible_v<U (*)[], T (*)[]>;

 public:
  using element_type = T;
  using value_type = std::remove_cv_t<T>;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using pointer = T*;
  using const_pointer = const T*;
  using reference = T&;
  using const_reference = const T&;
  using iterator = T*;
  using reverse_iterator = std::reverse_iterator<iterator>;

  static constexpr std::size_t extent = Extent;

  constexpr span() noexcept = default;
  constexpr span(const span&) noexcept = default;
  constexpr span& operator=(const span&) noexcept = default;

  constexpr span(T* first, size_type count) noexcept : data_(first), size_(count) {}
  // Both pointers must belong to one array with last not before first; a negative difference would
  // turn into a huge count.
  constexpr span(T* first, T* last) noexcept : data_(first), size_(static_cast<size_type>(last - first)) {}

  // The count comes from the array type, so a string literal includes its terminating zero:
  // span<const char>("ab") has 3 elements.
  template <std::size_t N>
  constexpr span(std::type_identity_t<T> (&arr)[N]) noexcept : data_(arr), size_(N) {}

  template <class U, std::size_t N>
    requires compatible<U>
  constexpr span(std::array<U, N>& arr) noexcept : data_(arr.data()), size_(N) {}

  // The elements of a const array are const, hence the test on const U: span<const int> accepts a
  // const std::array<int, 4>, span<int> does not.
  template <class U, std::size_t N>
    requires compatible<const U>
  constexpr span(const std::array<U, N>& arr) noexcept : data_(arr.data()), size_(N) {}

  // Any contiguous, sized range of a compatible element type (vectors,
  // strings, small vectors, views).
  template <class R>
    requires(!std::is_same_v<std::remove_cvref_t<R>, span> && !std::is_array_v<std::remove_cvref_t<R>> &&
             std::ranges::contiguous_range<R> && std::ranges::sized_range<R> &&
             (std::ranges::borrowed_range<R> || std::is_const_v<T>) &&
             compatible<std::remove_reference_t<std::ranges::range_reference_t<R>>>)
  constexpr span(R&& r) noexcept(noexcept(std::ranges::data(r)) && noexcept(std::ranges::size(r)))
      : data_(std::ranges::data(r)), size_(static_cast<size_type>(std::ranges::size(r))) {}

  // Adds const, as from span<int> to span<const int>. For the very same type the copy constructor
  // above is chosen.
  template <class U, std::size_t E>
    requires compatible<U>
  constexpr span(const span<U, E>& other) noexcept : data_(other.data()), size_(other.size()) {}

  template <class U, std::size_t E>
    requires compatible<U>
  constexpr span(std::span<U, E> other) noexcept : data_(other.data()), size_(other.size()) {}

  constexpr operator std::span<T>() const noexcept { return std::span<T>(data_, size_); }

  constexpr iterator begin() const noexcept { return data_; }
  constexpr iterator end() const noexcept { return data_ + size_; }
  constexpr reverse_iterator rbegin() const noexcept { return reverse_iterator(end()); }
  constexpr reverse_iterator rend() const noexcept { return reverse_iterator(begin()); }

  constexpr reference operator[](size_type i) const noexcept { return data_[i]; }
  constexpr reference front() const noexcept { return data_[0]; }
  // Needs at least one element, because size_ - 1 wraps around at size 0.
  constexpr reference back() const noexcept { return data_[size_ - 1]; }
  constexpr pointer data() const noexcept { return data_; }

  constexpr size_type size() const noexcept { return size_; }
  constexpr size_type size_bytes() const noexcept { return size_ * sizeof(T); }
  [[nodiscard]] constexpr bool empty() const noexcept { return size_ == 0; }

  constexpr span first(size_type count) const noexcept { return span(data_, count); }
  // The count must not exceed size(), or the subtraction wraps. With 5 elements, last(2) starts at
  // index 3.
  constexpr span last(size_type count) const noexcept { return span(data_ + (size_ - count), count); }
  // The offset may equal size(), which gives an empty span. With 5 elements, subspan(2) covers
  // indices 2 to 4 and subspan(2, 2) covers 2 and 3.
  constexpr span subspan(size_type offset, size_type count = dynamic_extent) const noexcept {
    return span(data_ + offset, count == dynamic_extent ? size_ - offset : count);
  }

  // Element-wise, with the element type's == (a NaN is never equal).
  template <class U, std::size_t E>
    requires std::is_same_v<std::remove_cv_t<U>, value_type>
  friend constexpr bool operator==(span a, span<U, E> b) {
    // Equal sizes are what allow the loop to index b with a's bounds. Two empty spans compare
    // equal without a read, even when their pointers are null.
    if (a.size() != b.size()) return false;
    for (size_type i = 0; i < a.size(); ++i)
      if (!(a[i] == b[i])) return false;
    return true;
  }

 private:
  // The defaults, null and 0, form a valid empty range: begin() equals end().
  T* data_ = nullptr;
  size_type size_ = 0;
};

template <class T>
span(T*, std::size_t) -> span<T>;
template <class T>
span(T*, T*) -> span<T>;
template <class T, std::size_t N>
span(T (&)[N]) -> span<T>;
template <class T, std::size_t N>
span(std::array<T, N>&) -> span<T>;
template <class T, std::size_t N>
span(const std::array<T, N>&) -> span<const T>;
// The element type follows the range's reference type and so keeps const: a const std::string
// gives span<const char>, a std::vector<int> variable gives span<int>.
template <class R>
span(R&&) -> span<std::remove_reference_t<std::ranges::range_reference_t<R>>>;

// Views the same memory as bytes, without a copy: three 4-byte elements become 12 bytes.
template <class T>
span<const std::byte> as_bytes(span<T> s) noexcept {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size_bytes()};
}

}  // namespace tovik

// The iterators are plain pointers into the viewed memory, so they stay usable after the span
// object is gone. Range algorithms called on a temporary span therefore return real iterators
// instead of std::ranges::dangling.
template <class T, std::size_t E>
inline constexpr bool std::ranges::enable_borrowed_range<tovik::span<T, E>> = true;
// Lets range adaptors store the span itself by value instead of a reference to it.
template <class T, std::size_t E>
inline constexpr bool std::ranges::enable_view<tovik::span<T, E>> = true;
