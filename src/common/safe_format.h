#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "common/quote.h"

namespace corvane {

// A program's captured output, which an error shows on lines of its own after its first line:
// the line breaks stay, other control characters are escaped.
struct CapturedOutput {
  std::string_view text;
};

namespace internal {

// A text argument with its control characters escaped; any other argument as it is.
template <typename T>
decltype(auto) safeArg(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return EscapeControls(std::string_view(v));
  } else {
    return (v);
  }
}

}  // namespace internal

// fmt::format, except that text arguments have their control characters escaped (a newline
// shows as \n): a value taken from the file or from the Engine can then neither end a log line
// or an error's line early nor send escape sequences to a terminal. Text without control
// characters comes out unchanged. An Error argument is not text: its text was made safe when it
// was built, and keeps the line breaks that its own message placed. The log, Errorf and Wrapf
// format this way.
template <typename... Args>
std::string SafeFormat(fmt::format_string<Args...> format, const Args&... args) {
  std::tuple<decltype(internal::safeArg(args))...> safe(internal::safeArg(args)...);
  return std::apply(
      [&format](const auto&... a) {
        return fmt::vformat(static_cast<fmt::string_view>(format), fmt::make_format_args(a...));
      },
      safe);
}

}  // namespace corvane

template <>
struct fmt::formatter<corvane::CapturedOutput> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const corvane::CapturedOutput& o, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(corvane::EscapeControlsKeepingLines(o.text),
                                                    ctx);
  }
};
