// A sequence container with room for N elements inside the object; only
// when more are needed do the elements move to a heap buffer. Sizes,
// capacities and indices are 32-bit unsigned.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace tovik {

namespace detail {

inline constexpr std::uint32_t small_vector_max_capacity = 0xFFFFFFFFu;

// The capacity after one growth step: about 1.5 times the old one, at least
// one more, never past the 32-bit limit. The caller refuses to grow a vector
// whose capacity is already at the limit.
constexpr std::uint32_t small_vector_grown_capacity(std::uint32_t capacity) noexcept {
  const std::uint64_t increment = capacity > 1 ? capacity / 2 : 1;
  const std::uint64_t grown = std::uint64_t{capacity} + increment;
  return grown > small_vector_max_capacity ? small_vector_max_capacity : static_cast<std::uint32_t>(grown);
}

}  // namespace detail

template <class T, std::size_t N>
class SmallVector {
  static_assert(N >= 1, "SmallVector needs room for at least one inline element");
  static_assert(N <= detail::small_vector_max_capacity, "inline room too large");

 public:
  using value_type = T;
  using size_type = std::uint32_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using pointer = T*;
  using const_pointer = const T*;
  using iterator = T*;
  using const_iterator = const T*;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  static constexpr size_type inline_capacity = static_cast<size_type>(N);

  SmallVector() noexcept : data_(inline_data()) {}

  SmallVector(size_type count, const T& value) : SmallVector() {
    ensure_capacity_for_construction(count);
    std::uninitialized_fill_n(data_, count, value);
    size_ = count;
  }

  template <std::forward_iterator It>
  SmallVector(It first, It last) : SmallVector() {
    const size_type count = checked_count(std::distance(first, last));
    ensure_capacity_for_construction(count);
    std::uninitialized_copy(first, last, data_);
    size_ = count;
  }

  SmallVector(std::initializer_list<T> list) : SmallVector(list.begin(), list.end()) {}

  SmallVector(const SmallVector& other) noexcept(std::is_nothrow_copy_constructible_v<T>)
    requires std::is_copy_constructible_v<T>
      : SmallVector() {
    ensure_capacity_for_construction(other.size_);
    std::uninitialized_copy_n(other.data_, other.size_, data_);
    size_ = other.size_;
  }

  SmallVector(SmallVector&& other) noexcept(std::is_nothrow_move_constructible_v<T>) : SmallVector() {
    take_from(other);
  }

  SmallVector& operator=(const SmallVector& other) noexcept(std::is_nothrow_copy_constructible_v<T>)
    requires std::is_copy_constructible_v<T>
  {
    if (this == &other) return *this;
    destroy_elements();
    if (capacity_ < other.size_) {
      T* buffer = allocate(other.size_);
      release_heap_buffer();
      data_ = buffer;
      capacity_ = other.size_;
    }
    std::uninitialized_copy_n(other.data_, other.size_, data_);
    size_ = other.size_;
    return *this;
  }

  SmallVector& operator=(SmallVector&& other) noexcept(std::is_nothrow_move_constructible_v<T>) {
    if (this == &other) return *this;
    destroy_elements();
    release_heap_buffer();
    data_ = inline_data();
    capacity_ = inline_capacity;
    take_from(other);
    return *this;
  }

  SmallVector& operator=(std::initializer_list<T> list) {
    assign(list.begin(), list.end());
    return *this;
  }

  ~SmallVector() {
    destroy_elements();
    release_heap_buffer();
  }

  template <std::forward_iterator It>
  void assign(It first, It last) {
    const size_type count = checked_count(std::distance(first, last));
    destroy_elements();
    reserve(count);
    std::uninitialized_copy(first, last, data_);
    size_ = count;
  }

  void assign(std::initializer_list<T> list) { assign(list.begin(), list.end()); }

  // Makes room for at least n elements; allocates exactly n cells.
  void reserve(size_type n) {
    if (n <= capacity_) return;
    T* buffer = allocate(n);
    try {
      relocate_into(buffer);
    } catch (...) {
      std::allocator<T>().deallocate(buffer, n);
      throw;
    }
    release_heap_buffer();
    data_ = buffer;
    capacity_ = n;
  }

  void push_back(const T& value) { emplace_back(value); }
  void push_back(T&& value) { emplace_back(std::move(value)); }

  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == capacity_) return grow_and_emplace_back(std::forward<Args>(args)...);
    T* cell = ::new (static_cast<void*>(data_ + size_)) T(std::forward<Args>(args)...);
    ++size_;
    return *cell;
  }

  iterator insert(const_iterator position, const T& value) { return insert_at(index_of(position), value); }
  iterator insert(const_iterator position, T&& value) { return insert_at(index_of(position), std::move(value)); }

  void pop_back() noexcept {
    --size_;
    std::destroy_at(data_ + size_);
  }

  // Destroys all elements; the storage (inline or heap) is kept.
  void clear() noexcept { destroy_elements(); }

  iterator erase(const_iterator position) { return erase(position, position + 1); }
  iterator erase(const_iterator first, const_iterator last) {
    const size_type from = index_of(first);
    const size_type count = static_cast<size_type>(last - first);
    if (count == 0) return data_ + from;
    std::move(data_ + from + count, data_ + size_, data_ + from);
    std::destroy(data_ + size_ - count, data_ + size_);
    size_ -= count;
    return data_ + from;
  }

  void resize(size_type n) { resize_impl(n); }
  void resize(size_type n, const T& value) { resize_impl(n, value); }

  void swap(SmallVector& other) noexcept(std::is_nothrow_move_constructible_v<T>) {
    SmallVector tmp(std::move(other));
    other = std::move(*this);
    *this = std::move(tmp);
  }

  // Accessors.
  size_type size() const noexcept { return size_; }
  size_type capacity() const noexcept { return capacity_; }
  static constexpr size_type max_size() noexcept { return detail::small_vector_max_capacity; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  bool is_inline() const noexcept { return data_ == inline_data(); }

  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  T& operator[](size_type i) noexcept { return data_[i]; }
  const T& operator[](size_type i) const noexcept { return data_[i]; }
  T& at(size_type i) {
    if (i >= size_) throw std::out_of_range("SmallVector::at");
    return data_[i];
  }
  const T& at(size_type i) const {
    if (i >= size_) throw std::out_of_range("SmallVector::at");
    return data_[i];
  }
  T& front() noexcept { return data_[0]; }
  const T& front() const noexcept { return data_[0]; }
  T& back() noexcept { return data_[size_ - 1]; }
  const T& back() const noexcept { return data_[size_ - 1]; }

  iterator begin() noexcept { return data_; }
  iterator end() noexcept { return data_ + size_; }
  const_iterator begin() const noexcept { return data_; }
  const_iterator end() const noexcept { return data_ + size_; }
  const_iterator cbegin() const noexcept { return data_; }
  const_iterator cend() const noexcept { return data_ + size_; }
  reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
  reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
  const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }

  friend bool operator==(const SmallVector& a, const SmallVector& b) {
    if (a.size_ != b.size_) return false;
    for (size_type i = 0; i < a.size_; ++i)
      if (!(a.data_[i] == b.data_[i])) return false;
    return true;
  }

 private:
  union Cells {
    Cells() noexcept {}
    ~Cells() {}
    T items[N];
  };

  T* inline_data() noexcept { return cells_.items; }
  const T* inline_data() const noexcept { return cells_.items; }

  static T* allocate(size_type n) { return std::allocator<T>().allocate(n); }

  void release_heap_buffer() noexcept {
    if (!is_inline()) {
      std::allocator<T>().deallocate(data_, capacity_);
      data_ = inline_data();
      capacity_ = inline_capacity;
    }
  }

  void destroy_elements() noexcept {
    std::destroy(data_, data_ + size_);
    size_ = 0;
  }

  template <class D>
  static size_type checked_count(D count) {
    if (static_cast<std::uint64_t>(count) > detail::small_vector_max_capacity)
      throw std::length_error("Max. capacity reached");
    return static_cast<size_type>(count);
  }

  size_type index_of(const_iterator position) const noexcept {
    return static_cast<size_type>(position - data_);
  }

  // Constructors start inline; a count beyond the inline room gets a heap
  // buffer of exactly that size.
  void ensure_capacity_for_construction(size_type count) {
    if (count > capacity_) {
      data_ = allocate(count);
      capacity_ = count;
    }
  }

  size_type next_capacity() const {
    if (capacity_ == detail::small_vector_max_capacity) throw std::length_error("Max. capacity reached");
    return detail::small_vector_grown_capacity(capacity_);
  }

  // Growth with a new last element: the element is built in the new buffer
  // before the old elements move, so arguments that refer into this vector
  // stay valid.
  template <class... Args>
  T& grow_and_emplace_back(Args&&... args) {
    const size_type new_capacity = next_capacity();
    T* buffer = allocate(new_capacity);
    T* cell = nullptr;
    try {
      cell = ::new (static_cast<void*>(buffer + size_)) T(std::forward<Args>(args)...);
      relocate_into(buffer);
    } catch (...) {
      if (cell) std::destroy_at(cell);
      std::allocator<T>().deallocate(buffer, new_capacity);
      throw;
    }
    release_heap_buffer();
    data_ = buffer;
    capacity_ = new_capacity;
    ++size_;
    return *cell;
  }

  // Moves (or, for a copyable type whose move may throw, copies) the
  // elements into a fresh buffer and destroys the originals. On an exception
  // the new cells are destroyed, the vector keeps its size, and the caller
  // releases the buffer.
  void relocate_into(T* buffer) {
    if constexpr (std::is_trivially_copyable_v<T>) {
      if (size_ != 0) std::memcpy(static_cast<void*>(buffer), static_cast<const void*>(data_), size_ * sizeof(T));
    } else if constexpr (std::is_nothrow_move_constructible_v<T> || !std::is_copy_constructible_v<T>) {
      size_type done = 0;
      try {
        for (; done < size_; ++done) ::new (static_cast<void*>(buffer + done)) T(std::move(data_[done]));
      } catch (...) {
        std::destroy(buffer, buffer + done);
        throw;
      }
      std::destroy(data_, data_ + size_);
    } else {
      std::uninitialized_copy_n(data_, size_, buffer);
      std::destroy(data_, data_ + size_);
    }
  }

  bool refers_into_elements(const T& value) const noexcept {
    const std::less<const T*> less;
    const T* p = std::addressof(value);
    return !less(p, data_) && less(p, data_ + size_);
  }

  template <class U>
  iterator insert_at(size_type index, U&& value) {
    if (index == size_) {
      emplace_back(std::forward<U>(value));
      return data_ + size_ - 1;
    }
    // An element of this vector moves while the others shift; work on a copy.
    if (refers_into_elements(value)) {
      T copy(std::forward<U>(value));
      return insert_at(index, std::move(copy));
    }
    if (size_ == capacity_) reserve(next_capacity());
    const size_type last = size_ - 1;
    ::new (static_cast<void*>(data_ + size_)) T(std::move(data_[last]));
    // The old last element already lives in the new cell; shift the ones
    // from the position up to the one before it, rearmost first.
    for (size_type i = last; i > index; --i) data_[i] = std::move(data_[i - 1]);
    ++size_;
    data_[index] = std::forward<U>(value);
    return data_ + index;
  }

  template <class... V>
  void resize_impl(size_type n, const V&... value) {
    if (n <= size_) {
      std::destroy(data_ + n, data_ + size_);
      size_ = n;
      return;
    }
    reserve(n);
    for (; size_ < n; ++size_) {
      if constexpr (sizeof...(V) == 0)
        ::new (static_cast<void*>(data_ + size_)) T();
      else
        ::new (static_cast<void*>(data_ + size_)) T(value...);
    }
  }

  // Move from other: an inline source moves element by element, a heap
  // source hands its buffer over. The source ends empty and inline.
  void take_from(SmallVector& other) noexcept(std::is_nothrow_move_constructible_v<T>) {
    if (other.is_inline()) {
      for (; size_ < other.size_; ++size_) ::new (static_cast<void*>(data_ + size_)) T(std::move(other.data_[size_]));
      other.destroy_elements();
    } else {
      data_ = other.data_;
      capacity_ = other.capacity_;
      size_ = other.size_;
      other.data_ = other.inline_data();
      other.capacity_ = inline_capacity;
      other.size_ = 0;
    }
  }

  Cells cells_;
  T* data_;
  size_type capacity_ = inline_capacity;
  size_type size_ = 0;
};

}  // namespace tovik
