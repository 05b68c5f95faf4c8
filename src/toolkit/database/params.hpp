#pragma once
// Statement parameters, bound to $1, $2, ... in text form. Values are never
// pasted into SQL text.
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tavri::toolkit::database {

// One parameter in PostgreSQL's text input form; no value binds SQL NULL.
using Param = std::optional<std::string>;
using Params = std::vector<Param>;

inline Param ToParam(std::nullopt_t) {
  return std::nullopt;
}
inline Param ToParam(std::nullptr_t) {
  return std::nullopt;
}
inline Param ToParam(std::string v) {
  return v;
}
inline Param ToParam(std::string_view v) {
  return std::string(v);
}
inline Param ToParam(const char* v) {
  return v ? Param(v) : std::nullopt;
}
inline Param ToParam(bool v) {
  return std::string(v ? "true" : "false");
}
template <class T>
requires(std::integral<T> && !std::same_as<T, bool>) Param ToParam(T v) {
  return std::to_string(v);
}
template <class T>
Param ToParam(const std::optional<T>& v) {
  return v ? ToParam(*v) : std::nullopt;
}

// A bytea value in the server's hex input form ("\x0a1b...").
Param Bytea(std::span<const std::uint8_t> bytes);

// MakeParams("a", 7, true, std::nullopt) binds four parameters.
template <class... A>
Params MakeParams(A&&... args) {
  Params out;
  out.reserve(sizeof...(args));
  (out.push_back(ToParam(std::forward<A>(args))), ...);
  return out;
}

}  // namespace tavri::toolkit::database

namespace tavri::toolkit::database {

// A text[] value in the server's array input form ({"a","b"}), for
// statements such as "state = ANY($1)".
Param TextArray(const std::vector<std::string>& items);

}  // namespace tavri::toolkit::database
