// The name of a type as text, for messages. Taken from the compiler's text
// of the function signature; the fundamental types whose spelling differs
// between compilers ("short int", "long long unsigned int", ...) have fixed
// names.
#pragma once

#include "tovik/string_view.h"

namespace tovik {

namespace detail {

// Cuts out the text after the first " = ". In "f() [T = Foo]" that is found at 6, so from is 9;
// without a semicolon, end is 13 - 1 = 12, which drops the bracket and leaves "Foo". In "f() [with
// T = Foo; U = X]" the semicolon at 17 ends the name that starts at 14. Text without " = " is
// returned whole.
constexpr string_view type_name_from_signature(string_view signature) noexcept {
  const auto start = signature.find(" = ");
  if (start == string_view::npos) return signature;
  const auto from = start + 3;
  const auto semicolon = signature.find(';', from);
  const auto end = semicolon == string_view::npos ? signature.size() - 1 : semicolon;
  return signature.substr(from, end - from);
}

}  // namespace detail

template <class T>
constexpr string_view type_name() noexcept {
#if defined(__clang__) || defined(__GNUC__)
  // The signature text has static storage duration, so the returned view stays valid for the whole
  // run.
  return detail::type_name_from_signature(__PRETTY_FUNCTION__);
#else
  return detail::type_name_from_signature(__FUNCSIG__);
#endif
}

// These specializations match the exact type; const int, for example, still goes through the
// signature. Being constexpr makes them implicitly inline, so the header can be included in
// several source files.
template <> constexpr string_view type_name<bool>() noexcept { return "bool"; }
template <> constexpr string_view type_name<char>() noexcept { return "char"; }
template <> constexpr string_view type_name<signed char>() noexcept { return "signed char"; }
template <> constexpr string_view type_name<unsigned char>() noexcept { return "unsigned char"; }
template <> constexpr string_view type_name<short>() noexcept { return "short"; }
template <> constexpr string_view type_name<unsigned short>() noexcept { return "unsigned short"; }
template <> constexpr string_view type_name<int>() noexcept { return "int"; }
template <> constexpr string_view type_name<unsigned int>() noexcept { return "unsigned int"; }
template <> constexpr string_view type_name<long>() noexcept { return "long"; }
template <> constexpr string_view type_name<unsigned long>() noexcept { return "unsigned long"; }
template <> constexpr string_view type_name<long long>() noexcept { return "long long"; }
template <> constexpr string_view type_name<unsigned long long>() noexcept { return "unsigned long long"; }
template <> constexpr string_view type_name<float>() noexcept { return "float"; }
template <> constexpr string_view type_name<double>() noexcept { return "double"; }
template <> constexpr string_view type_name<long double>() noexcept { return "long double"; }

}  // namespace tovik
