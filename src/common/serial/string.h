#pragma once
// ToString and Concat: turning the values that make up messages into text.
//
// None (nullptr, an empty optional or pointer, an empty Error) gives ""; text gives itself;
// an Error gives its text form; a value with a text form of its own (a `String()`
// member, or `to_string(v)` found by argument-dependent lookup) gives that form;
// numbers and booleans print as usual; pointers and optionals print what they hold; any
// other value prints as its type name.
#include <charconv>
#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include "common/errors/error.h"

namespace vexlo::common::serial {

template <class T>
std::string ToString(const T& v);

namespace detail {
template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_smart_ptr : std::false_type {};
template <class T> struct is_smart_ptr<std::shared_ptr<T>> : std::true_type {};
template <class T, class D> struct is_smart_ptr<std::unique_ptr<T, D>> : std::true_type {};
}  // namespace detail

template <class T>
std::string ToString(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return {};
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return std::string(std::string_view(v));
  } else if constexpr (std::is_same_v<U, char*> || std::is_same_v<U, const char*>) {
    return v ? std::string(v) : std::string();
  } else if constexpr (std::is_same_v<U, Error>) {
    return v ? v.String() : std::string();
  } else if constexpr (std::is_same_v<U, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_same_v<U, char>) {
    return std::string(1, v);
  } else if constexpr (std::is_arithmetic_v<U>) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
  } else if constexpr (std::is_enum_v<U>) {
    return ToString(static_cast<std::underlying_type_t<U>>(v));
  } else if constexpr (detail::is_optional<U>::value) {
    return v ? ToString(*v) : std::string();
  } else if constexpr (detail::is_smart_ptr<U>::value || std::is_pointer_v<U>) {
    return v ? ToString(*v) : std::string();
  } else if constexpr (requires { { v.String() } -> std::convertible_to<std::string>; }) {
    return v.String();
  } else if constexpr (requires { { to_string(v) } -> std::convertible_to<std::string>; }) {
    return to_string(v);
  } else {
    return typeid(U).name();
  }
}

// ToString of each value, in order, without separator.
template <class... Ts>
std::string Concat(const Ts&... values) {
  std::string out;
  (out.append(ToString(values)), ...);
  return out;
}

}  // namespace vexlo::common::serial
