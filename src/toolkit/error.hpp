#pragma once
// Errors as values: a message, an optional wrapped cause and, for fixed error
// values, an identity that survives wrapping ("init repository: %w").
#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace tavri {

class Error {
 public:
  // A default-constructed Error means "no error".
  Error() = default;

  // A new error with this text and no identity of its own.
  static Error New(std::string text) { return Error(std::move(text), nullptr); }

  // A fixed error value: its identity is compared with Is() through any wrapping.
  static Error Sentinel(std::string text) { return Error(std::move(text), nullptr); }

  // An error whose text is `text` and which wraps `cause` (kept comparable with Is()).
  static Error Wrapped(std::string text, const Error& cause) {
    return Error(std::move(text), cause.rep_);
  }

  explicit operator bool() const noexcept { return rep_ != nullptr; }
  bool Ok() const noexcept { return rep_ == nullptr; }

  const std::string& Text() const noexcept {
    static const std::string kEmpty;
    return rep_ ? rep_->text : kEmpty;
  }

  // The wrapped cause, or "no error".
  Error Unwrap() const { return rep_ ? Error(rep_->cause) : Error(); }

  // True when this error is `target` or wraps it, at any depth.
  bool Is(const Error& target) const noexcept {
    if (!target.rep_) return !rep_;
    for (const Rep* r = rep_.get(); r; r = r->cause.get()) {
      if (r == target.rep_.get()) return true;
    }
    return false;
  }

 private:
  struct Rep {
    std::string text;
    std::shared_ptr<const Rep> cause;
  };
  Error(std::string text, std::shared_ptr<const Rep> cause)
      : rep_(std::make_shared<const Rep>(Rep{std::move(text), std::move(cause)})) {}
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

  std::shared_ptr<const Rep> rep_;
};

inline bool Is(const Error& err, const Error& target) noexcept { return err.Is(target); }

namespace detail {
template <class T>
inline constexpr bool kIsError = std::is_same_v<std::remove_cvref_t<T>, Error>;

template <class First, class... Rest>
const Error* firstError(const First& first, const Rest&... rest) {
  if constexpr (kIsError<First>) {
    if (first) return &first;
  }
  if constexpr (sizeof...(Rest) > 0) {
    return firstError(rest...);
  } else {
    return nullptr;
  }
}
}  // namespace detail

// Formats a message with fmt syntax. The first Error argument becomes the
// wrapped cause, so Errorf("init repository: {}", err) stays comparable with
// Is(result, sentinel) like Go's %w.
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::string text = fmt::vformat(format, fmt::make_format_args(args...));
  if constexpr (sizeof...(Args) > 0) {
    if (const Error* cause = detail::firstError(args...)) return Error::Wrapped(std::move(text), *cause);
  }
  return Error::New(std::move(text));
}

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT: implicit on purpose

  bool Ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return Ok(); }

  T& Value() & { return std::get<0>(v_); }
  const T& Value() const& { return std::get<0>(v_); }
  T&& Value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }

  // The error; "no error" when a value is held.
  Error Err() const { return Ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace tavri

template <>
struct fmt::formatter<tavri::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tavri::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.Text()) : "<nil>", ctx);
  }
};
