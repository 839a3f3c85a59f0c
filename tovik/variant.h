// A tagged union over a fixed list of alternatives: storage for the largest
// alternative followed by the index of the active one. With fewer than 255
// alternatives the index is one byte, and 255 marks the valueless state.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace tovik {

// Unrelated to std::bad_variant_access: a handler for the standard type does not catch it, one for
// std::exception does.
class bad_variant_access : public std::exception {
 public:
  bad_variant_access() noexcept = default;
  const char* what() const noexcept override { return "bad_variant_access"; }
};

// Marked noreturn so that the compiler knows the accessors do not continue after a failed check.
[[noreturn]] inline void throw_bad_variant_access() { throw bad_variant_access(); }

// One visitor out of several callables (usually lambdas).
template <class... Fs>
struct OverloadSet : Fs... {
  using Fs::operator()...;
};
// Deduces the list of callables, so a set of lambdas can be written as OverloadSet{a, b} without
// naming their types.
template <class... Fs>
OverloadSet(Fs...) -> OverloadSet<Fs...>;

using monostate = std::monostate;
using std::in_place_index;
using std::in_place_index_t;
using std::in_place_type;
using std::in_place_type_t;

// Larger than the index of any alternative, so comparing it with a valid index fails for a
// valueless variant.
inline constexpr std::size_t variant_npos = static_cast<std::size_t>(-1);

template <class... Ts>
class variant;

template <class V>
struct variant_size;
template <class... Ts>
struct variant_size<variant<Ts...>> : std::integral_constant<std::size_t, sizeof...(Ts)> {};
template <class V>
struct variant_size<const V> : variant_size<V> {};
template <class V>
inline constexpr std::size_t variant_size_v = variant_size<V>::value;

template <std::size_t I, class V>
struct variant_alternative;
template <std::size_t I, class... Ts>
struct variant_alternative<I, variant<Ts...>> {
  using type = std::tuple_element_t<I, std::tuple<Ts...>>;
};
// Carries const over to the alternative, so a const variant yields const types.
template <std::size_t I, class V>
struct variant_alternative<I, const V> {
  using type = const typename variant_alternative<I, V>::type;
};
template <std::size_t I, class V>
using variant_alternative_t = typename variant_alternative<I, V>::type;

namespace detail {

// Adds 1 for each match: int in <int, long, int> gives 1 + 0 + 1 + 0 = 2. Access by type requires
// exactly 1, as the type would otherwise not name one alternative.
template <class T, class... Ts>
inline constexpr std::size_t variant_count_of = (std::size_t{std::is_same_v<T, Ts>} + ... + 0);

template <class T, class... Ts>
constexpr std::size_t variant_index_of() {
  // The extra false keeps the array from having zero length when Ts is empty. The loop does not
  // reach it.
  constexpr bool same[] = {std::is_same_v<T, Ts>..., false};
  for (std::size_t i = 0; i < sizeof...(Ts); ++i)
    if (same[i]) return i;
  return variant_npos;
}

// Lets the converting constructor step aside when its argument is an in_place tag.
template <class T>
struct is_in_place_tag : std::false_type {};
template <class T>
struct is_in_place_tag<std::in_place_type_t<T>> : std::true_type {};
template <std::size_t I>
struct is_in_place_tag<std::in_place_index_t<I>> : std::true_type {};

template <class T>
struct is_variant : std::false_type {};
template <class... Ts>
struct is_variant<variant<Ts...>> : std::true_type {};

// Selection of the alternative for a converting construction or assignment:
// overload resolution over one function per alternative, leaving out the
// alternatives that would need a narrowing conversion.
template <class Ti>
struct variant_array_probe {
  // An array member forces list initialization of the element, and that is what rejects narrowing:
  // an int does not fit a probe for float, but does fit one for long.
  Ti x[1];
};

template <std::size_t I, class Ti, class U>
struct variant_candidate {
  // Takes no argument, so it cannot win a call with one. It exists so that the using-declaration
  // below finds a select in this base too.
  void select();
};
template <std::size_t I, class Ti, class U>
  requires requires { variant_array_probe<Ti>{{std::declval<U>()}}; }
struct variant_candidate<I, Ti, U> {
  // The return type carries the index. No body is needed because the function is named just inside
  // decltype.
  static std::integral_constant<std::size_t, I> select(Ti);
};

template <class U, class Seq, class... Ts>
struct variant_candidates;
// Brings the select functions of the bases into one scope; without that, the lookup would be
// ambiguous instead of overloading them.
template <class U, std::size_t... Is, class... Ts>
struct variant_candidates<U, std::index_sequence<Is...>, Ts...> : variant_candidate<Is, Ts, U>... {
  using variant_candidate<Is, Ts, U>::select...;
};

// The integral_constant of the winning alternative. For an int and the alternatives float and
// long, float is left out as narrowing, so the value is 1. With no match, or a tie, the type does
// not exist.
template <class U, class... Ts>
using variant_selected =
    decltype(variant_candidates<U, std::index_sequence_for<Ts...>, Ts...>::select(std::declval<U>()));

// Turns a missing or ambiguous match into a false constraint, so that the converting members drop
// out of overload resolution.
template <class U, class... Ts>
concept variant_selects = requires { typename variant_selected<U, Ts...>; };

// Calls f(std::integral_constant<std::size_t, i>) through a table of
// function pointers: one indexed jump.
template <class R, class F, std::size_t... Is>
constexpr R variant_dispatch(std::size_t i, F&& f, std::index_sequence<Is...>) {
  using Fn = R (*)(F&&);
  // One captureless lambda per index; the plus converts each to a plain function pointer so that
  // they fit one array.
  constexpr Fn table[] = {+[](F&& g) -> R { return std::forward<F>(g)(std::integral_constant<std::size_t, Is>{}); }...};
  // i is not checked. Callers must rule out the valueless state first, as its index lies outside
  // the table.
  return table[i](std::forward<F>(f));
}

template <std::size_t I, class V>
constexpr decltype(auto) variant_get_unchecked(V&& v) noexcept;

}  // namespace detail

template <class... Ts>
class variant {
  static_assert(sizeof...(Ts) > 0, "variant needs at least one alternative");
  static_assert((!std::is_reference_v<Ts> && ...), "variant alternatives must not be references");
  static_assert((!std::is_void_v<Ts> && ...), "variant alternatives must not be void");

  using index_type = std::conditional_t<(sizeof...(Ts) < 255), std::uint8_t, std::uint16_t>;
  static constexpr index_type valueless_index = std::numeric_limits<index_type>::max();
  // Keeps the valueless mark apart from real indices. With 254 alternatives the indices 0 to 253
  // fit one byte and 255 is the mark; from 255 alternatives on, the index takes two bytes and the
  // mark is 65535.
  static_assert(sizeof...(Ts) < valueless_index, "too many alternatives");

  template <std::size_t I>
  using alt = std::tuple_element_t<I, std::tuple<Ts...>>;
  using indices = std::index_sequence_for<Ts...>;

  // These flags feed the requires clauses below, so type traits asked about the variant reflect
  // what its alternatives can do.
  static constexpr bool all_copy_constructible = (std::is_copy_constructible_v<Ts> && ...);
  static constexpr bool all_move_constructible = (std::is_move_constructible_v<Ts> && ...);
  static constexpr bool all_copy_assignable = all_copy_constructible && (std::is_copy_assignable_v<Ts> && ...);
  static constexpr bool all_move_assignable = all_move_constructible && (std::is_move_assignable_v<Ts> && ...);

  template <std::size_t I, class V>
  friend constexpr decltype(auto) detail::variant_get_unchecked(V&& v) noexcept;

 public:
  // Value-initializes the first alternative, so a variant starting with int holds 0. Without a
  // default constructor there, the variant has none either.
  variant() noexcept(std::is_nothrow_default_constructible_v<alt<0>>)
    requires std::is_default_constructible_v<alt<0>>
  {
    construct<0>();
  }

  variant(const variant& other) noexcept((std::is_nothrow_copy_constructible_v<Ts> && ...))
    requires all_copy_constructible
  {
    // Nothing to construct: index_ already has the valueless mark from its initializer.
    if (other.valueless_by_exception()) return;
    // The index arrives as a type, which lets the lambda use it as a template argument although it
    // was a run-time value.
    dispatch(other.index_, [&](auto i) { construct<decltype(i)::value>(other.template ref<decltype(i)::value>()); });
  }

  variant(variant&& other) noexcept((std::is_nothrow_move_constructible_v<Ts> && ...))
    requires all_move_constructible
  {
    if (other.valueless_by_exception()) return;
    // other keeps its index and holds a moved-from alternative; it does not become valueless.
    dispatch(other.index_, [&](auto i) { construct<decltype(i)::value>(std::move(other.template ref<decltype(i)::value>())); });
  }

  // Leaves variants to the copy and move constructors and in_place tags to the constructors below.
  template <class U>
    requires(!std::is_same_v<std::remove_cvref_t<U>, variant> && !detail::is_in_place_tag<std::remove_cvref_t<U>>::value &&
             detail::variant_selects<U, Ts...>)
  variant(U&& value) noexcept(
      std::is_nothrow_constructible_v<alt<detail::variant_selected<U, Ts...>::value>, U>) {
    construct<detail::variant_selected<U, Ts...>::value>(std::forward<U>(value));
  }

  template <class T, class... Args>
    requires(detail::variant_count_of<T, Ts...> == 1 && std::is_constructible_v<T, Args...>)
  explicit variant(std::in_place_type_t<T>, Args&&... args) {
    construct<detail::variant_index_of<T, Ts...>()>(std::forward<Args>(args)...);
  }

  template <std::size_t I, class... Args>
    requires(I < sizeof...(Ts) && std::is_constructible_v<alt<I>, Args...>)
  explicit variant(std::in_place_index_t<I>, Args&&... args) {
    construct<I>(std::forward<Args>(args)...);
  }

  ~variant() { destroy(); }

  variant& operator=(const variant& other) noexcept(
      ((std::is_nothrow_copy_constructible_v<Ts> && std::is_nothrow_copy_assignable_v<Ts>) && ...))
    requires all_copy_assignable
  {
    if (this == &other) return *this;
    if (other.valueless_by_exception()) {
      // Assigning from a valueless variant makes this one valueless too.
      destroy();
      return *this;
    }
    dispatch(other.index_, [&](auto i) {
      constexpr std::size_t I = decltype(i)::value;
      using T = alt<I>;
      // With the same alternative on both sides the value is assigned in place. If that assignment
      // throws, the index stays and the state of the value is up to T.
      if (index_ == I) {
        ref<I>() = other.template ref<I>();
      } else if constexpr (std::is_nothrow_copy_constructible_v<T> || !std::is_nothrow_move_constructible_v<T>) {
        // Taken when the copy cannot throw, or when the move could throw as well, so that a
        // temporary would give no guarantee. In the second case a throwing copy leaves the variant
        // valueless.
        destroy();
        construct<I>(other.template ref<I>());
      } else {
        // The copy may throw but the move cannot: copy first, so that a
        // failing copy leaves this variant unchanged.
        T copy(other.template ref<I>());
        // Reached after the copy has succeeded; from here on nothing can throw.
        destroy();
        construct<I>(std::move(copy));
      }
    });
    return *this;
  }

  variant& operator=(variant&& other) noexcept(
      ((std::is_nothrow_move_constructible_v<Ts> && std::is_nothrow_move_assignable_v<Ts>) && ...))
    requires all_move_assignable
  {
    if (this == &other) return *this;
    if (other.valueless_by_exception()) {
      destroy();
      return *this;
    }
    dispatch(other.index_, [&](auto i) {
      constexpr std::size_t I = decltype(i)::value;
      if (index_ == I) {
        ref<I>() = std::move(other.template ref<I>());
      } else {
        // The old value is gone before the move runs, so a throwing move constructor leaves this
        // variant valueless.
        destroy();
        construct<I>(std::move(other.template ref<I>()));
      }
    });
    return *this;
  }

  template <class U>
    requires(!std::is_same_v<std::remove_cvref_t<U>, variant> && detail::variant_selects<U, Ts...>)
  variant& operator=(U&& value) {
    constexpr std::size_t J = detail::variant_selected<U, Ts...>::value;
    using T = alt<J>;
    // The same choice as in copy assignment. If building T from value may throw but moving T
    // cannot, the temporary is made before emplace destroys the old value, so a failure keeps that
    // value.
    if (index_ == J)
      ref<J>() = std::forward<U>(value);
    else if constexpr (std::is_nothrow_constructible_v<T, U> || !std::is_nothrow_move_constructible_v<T>)
      emplace<J>(std::forward<U>(value));
    else
      emplace<J>(T(std::forward<U>(value)));
    return *this;
  }

  template <class T, class... Args>
    requires(detail::variant_count_of<T, Ts...> == 1 && std::is_constructible_v<T, Args...>)
  T& emplace(Args&&... args) {
    return emplace<detail::variant_index_of<T, Ts...>()>(std::forward<Args>(args)...);
  }

  template <std::size_t I, class... Args>
    requires(I < sizeof...(Ts) && std::is_constructible_v<alt<I>, Args...>)
  alt<I>& emplace(Args&&... args) {
    // Destroys before constructing, so the arguments must not refer into the current alternative,
    // even when it has the same type. If the constructor throws, the variant stays valueless.
    destroy();
    construct<I>(std::forward<Args>(args)...);
    return ref<I>();
  }

  // variant_npos when valueless.
  constexpr std::size_t index() const noexcept {
    return index_ == valueless_index ? variant_npos : std::size_t{index_};
  }
  constexpr bool valueless_by_exception() const noexcept { return index_ == valueless_index; }

  void swap(variant& other) noexcept(all_move_constructible &&
                                     ((std::is_nothrow_move_constructible_v<Ts> &&
                                       std::is_nothrow_swappable_v<Ts>) && ...)) {
    // With the same alternative on both sides the values are swapped in place. The valueless case
    // must be excluded because its index has no table entry.
    if (index_ == other.index_ && !valueless_by_exception()) {
      dispatch(index_, [&](auto i) {
        using std::swap;
        swap(ref<decltype(i)::value>(), other.template ref<decltype(i)::value>());
      });
      return;
    }
    // Reached with different alternatives or a valueless side. The three moves carry the valueless
    // state across like a value: if other was valueless, this variant ends up valueless.
    variant tmp(std::move(other));
    other = std::move(*this);
    *this = std::move(tmp);
  }

  // Equal when both are valueless, or when both hold the same alternative
  // and those compare equal.
  friend bool operator==(const variant& a, const variant& b) {
    // Handles one valueless side as well. Past this line the indices agree, so testing a alone
    // tells whether both are valueless.
    if (a.index_ != b.index_) return false;
    if (a.valueless_by_exception()) return true;
    return dispatch(a.index_, [&](auto i) -> bool {
      return static_cast<bool>(a.template ref<decltype(i)::value>() == b.template ref<decltype(i)::value>());
    });
  }

 private:
  template <class F>
  static decltype(auto) dispatch(std::size_t i, F&& f) {
    using R = decltype(std::forward<F>(f)(std::integral_constant<std::size_t, 0>{}));
    return detail::variant_dispatch<R>(i, std::forward<F>(f), indices{});
  }

  template <std::size_t I>
  alt<I>& ref() noexcept {
    return *std::launder(reinterpret_cast<alt<I>*>(storage_));
  }
  template <std::size_t I>
  const alt<I>& ref() const noexcept {
    return *std::launder(reinterpret_cast<const alt<I>*>(storage_));
  }

  // Requires the valueless state; sets the index only once the alternative
  // is constructed, so a throwing constructor leaves the variant valueless.
  template <std::size_t I, class... Args>
  void construct(Args&&... args) {
    ::new (static_cast<void*>(storage_)) alt<I>(std::forward<Args>(args)...);
    index_ = static_cast<index_type>(I);
  }

  void destroy() noexcept {
    // Makes a repeated call harmless, for instance when the destructor runs on a variant left
    // valueless.
    if (index_ == valueless_index) return;
    dispatch(index_, [&](auto i) {
      using T = alt<decltype(i)::value>;
      ref<decltype(i)::value>().~T();
    });
    // Establishes the state that construct() requires.
    index_ = valueless_index;
  }

  // Raw bytes, large enough for the biggest alternative and aligned for the strictest. They hold
  // no object while the variant is valueless.
  alignas(Ts...) unsigned char storage_[std::max({sizeof(Ts)...})];
  index_type index_ = valueless_index;
};

namespace detail {

template <std::size_t I, class V>
constexpr decltype(auto) variant_get_unchecked(V&& v) noexcept {
  // The result follows the argument: a reference for an lvalue, an rvalue reference otherwise,
  // const in both cases if the variant is const. The caller must have checked the index.
  if constexpr (std::is_lvalue_reference_v<V>)
    return v.template ref<I>();
  else
    return std::move(v.template ref<I>());
}

template <class V>
using variant_of = std::remove_cvref_t<V>;

}  // namespace detail

template <class T, class... Ts>
constexpr bool holds_alternative(const variant<Ts...>& v) noexcept {
  static_assert(detail::variant_count_of<T, Ts...> == 1, "T must occur exactly once in the alternatives");
  // False for a valueless variant, whose index() is variant_npos.
  return v.index() == detail::variant_index_of<T, Ts...>();
}

template <std::size_t I, class... Ts>
constexpr variant_alternative_t<I, variant<Ts...>>& get(variant<Ts...>& v) {
  // Also catches the valueless state, because variant_npos differs from each valid I.
  if (v.index() != I) throw_bad_variant_access();
  return detail::variant_get_unchecked<I>(v);
}
template <std::size_t I, class... Ts>
constexpr const variant_alternative_t<I, variant<Ts...>>& get(const variant<Ts...>& v) {
  if (v.index() != I) throw_bad_variant_access();
  return detail::variant_get_unchecked<I>(v);
}
template <std::size_t I, class... Ts>
constexpr variant_alternative_t<I, variant<Ts...>>&& get(variant<Ts...>&& v) {
  if (v.index() != I) throw_bad_variant_access();
  // Hands out an rvalue reference into v. Nothing is moved until the caller uses it, so v must
  // outlive that use.
  return detail::variant_get_unchecked<I>(std::move(v));
}
template <std::size_t I, class... Ts>
constexpr const variant_alternative_t<I, variant<Ts...>>&& get(const variant<Ts...>&& v) {
  if (v.index() != I) throw_bad_variant_access();
  return detail::variant_get_unchecked<I>(std::move(v));
}

template <class T, class... Ts>
constexpr T& get(variant<Ts...>& v) {
  static_assert(detail::variant_count_of<T, Ts...> == 1, "T must occur exactly once in the alternatives");
  // The static_assert guarantees a real index here; the overload taking an index does the run-time
  // check and throws.
  return get<detail::variant_index_of<T, Ts...>()>(v);
}
template <class T, class... Ts>
constexpr const T& get(const variant<Ts...>& v) {
  static_assert(detail::variant_count_of<T, Ts...> == 1, "T must occur exactly once in the alternatives");
  return get<detail::variant_index_of<T, Ts...>()>(v);
}
template <class T, class... Ts>
constexpr T&& get(variant<Ts...>&& v) {
  static_assert(detail::variant_count_of<T, Ts...> == 1, "T must occur exactly once in the alternatives");
  return get<detail::variant_index_of<T, Ts...>()>(std::move(v));
}
template <class T, class... Ts>
constexpr const T&& get(const variant<Ts...>&& v) {
  static_assert(detail::variant_count_of<T, Ts...> == 1, "T must occur exactly once in the alternatives");
  return get<detail::variant_index_of<T, Ts...>()>(std::move(v));
}

template <std::size_t I, class... Ts>
constexpr std::add_pointer_t<variant_alternative_t<I, variant<Ts...>>> get_if(variant<Ts...>* v) noexcept {
  // Null, another active alternative and the valueless state all give nullptr, so this form suits
  // tests where a mismatch is expected.
  if (v == nullptr || v->index() != I) return nullptr;
  return &detail::variant_get_unchecked<I>(*v);
}
template <std::size_t I, class... Ts>
constexpr std::add_pointer_t<const variant_alternative_t<I, variant<Ts...>>> get_if(
    const variant<Ts...>* v) noexcept {
  if (v == nullptr || v->index() != I) return nullptr;
  return &detail::variant_get_unchecked<I>(*v);
}
template <class T, class... Ts>
constexpr T* get_if(variant<Ts...>* v) noexcept {
  static_assert(detail::variant_count_of<T, Ts...> == 1, "T must occur exactly once in the alternatives");
  return get_if<detail::variant_index_of<T, Ts...>()>(v);
}
template <class T, class... Ts>
constexpr const T* get_if(const variant<Ts...>* v) noexcept {
  static_assert(detail::variant_count_of<T, Ts...> == 1, "T must occur exactly once in the alternatives");
  return get_if<detail::variant_index_of<T, Ts...>()>(v);
}

// Calls the visitor with the active alternative; a valueless variant throws
// bad_variant_access. Every alternative must give the same result type.
template <class Visitor, class V>
  requires detail::is_variant<std::remove_cvref_t<V>>::value
constexpr decltype(auto) visit(Visitor&& visitor, V&& v) {
  using Var = std::remove_cvref_t<V>;
  // Has to come before the dispatch: variant_npos as a table index would read far outside the
  // table.
  if (v.valueless_by_exception()) throw_bad_variant_access();
  using R = std::invoke_result_t<Visitor, decltype(detail::variant_get_unchecked<0>(std::forward<V>(v)))>;
  // R is what the visitor returns for alternative 0, value category included, so a visitor
  // returning a reference passes it through.
  return detail::variant_dispatch<R>(
      v.index(),
      [&](auto i) -> R {
        // Passes on the value category of v: visiting an rvalue variant gives the visitor an
        // rvalue alternative that it may move from. Forwarding in this lambda is fine because one
        // table entry runs per visit.
        return std::invoke(std::forward<Visitor>(visitor), detail::variant_get_unchecked<decltype(i)::value>(std::forward<V>(v)));
      },
      std::make_index_sequence<variant_size_v<Var>>{});
}

// Found by argument-dependent lookup, so generic code that calls swap(a, b) unqualified uses the
// member function.
template <class... Ts>
void swap(variant<Ts...>& a, variant<Ts...>& b) noexcept(noexcept(a.swap(b))) {
  a.swap(b);
}

}  // namespace tovik
