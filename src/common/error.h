#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/safe_format.h"

namespace corvane {

// An error is one line of text (sometimes followed by captured program output). An error made
// from another one embeds the cause's whole text where its message places it, and keeps the
// cause for inspection in tests. Callers log errors; they never branch on them.
class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(std::string text, const Error& cause)
      : text_(std::move(text)), cause_(std::make_shared<Error>(cause)) {}

  const std::string& text() const { return text_; }
  // The wrapped error, or null for an error made from text alone.
  const Error* cause() const { return cause_.get(); }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

// Errorf("failed to parse gateway IP {}", gw). Text arguments show their control characters
// escaped (SafeFormat), so the error stays on the lines its message gives it.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(SafeFormat<Args...>(format, args...));
}

// Wrapf(cause, "failed to create network {}: {}", name, cause): the cause is one of the
// arguments, so its text stands where the message puts it.
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return Error(SafeFormat<Args...>(format, args...), cause);
}

// The outcome of an operation without a value: success, or an error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Only valid when !ok().
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

// A value or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // Only valid when ok().
  const T& value() const& { return std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  // Only valid when !ok().
  const Error& error() const { return std::get<1>(v_); }
  Status status() const { return ok() ? Status() : Status(error()); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace corvane

// Lets "{}" print an error's whole text.
template <>
struct fmt::formatter<corvane::Error> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const corvane::Error& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
