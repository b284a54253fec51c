// Error and Result: the one way errors travel up in Quelma.
//
// An Error carries the sentence the person sees ("choose a folder first") and a kind that code
// can test for ("not found", "cancelled"). Wrapping adds context in front of the message the way
// the system words it everywhere ("open /x: <cause>") and keeps the kind of the cause, so a caller
// several layers up can still ask Is(kCancelled).
//
// Kinds are plain constants compared by address. base lists the kinds every module shares; a
// module that needs its own declares them in one header of its own:
//
//   inline constexpr base::ErrorKind kNoFFmpeg{"no ffmpeg"};
//
// Values of these types are immutable and safe to copy between threads.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace base {

struct ErrorKind {
  std::string_view name;
};

// Shared kinds. kGeneric is the kind of an error nobody needs to tell apart.
inline constexpr ErrorKind kGeneric{"error"};
inline constexpr ErrorKind kNotFound{"not found"};
inline constexpr ErrorKind kNoRows{"no rows"};
inline constexpr ErrorKind kCancelled{"cancelled"};
inline constexpr ErrorKind kDeadlineExceeded{"deadline exceeded"};
inline constexpr ErrorKind kInvalidArgument{"invalid argument"};
inline constexpr ErrorKind kClosed{"closed"};
inline constexpr ErrorKind kExists{"exists"};

class Error {
 public:
  explicit Error(std::string message) : kind_(&kGeneric), message_(std::move(message)) {}
  Error(const ErrorKind& kind, std::string message) : kind_(&kind), message_(std::move(message)) {}

  const ErrorKind& kind() const { return *kind_; }
  bool Is(const ErrorKind& kind) const { return kind_ == &kind; }
  const std::string& message() const { return message_; }

  // "context: message", same kind.
  Error Wrap(std::string_view context) const {
    return Error(*kind_, fmt::format("{}: {}", context, message_));
  }
  // The same message under another kind, for a layer that classifies a cause.
  Error As(const ErrorKind& kind) const { return Error(kind, message_); }

  friend bool operator==(const Error& a, const Error& b) {
    return a.kind_ == b.kind_ && a.message_ == b.message_;
  }

 private:
  const ErrorKind* kind_;
  std::string message_;
};

template <typename T = void>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline Status Ok() { return {}; }

// A failed result of any type: `return base::Fail("choose a folder first");`
inline std::unexpected<Error> Fail(Error error) { return std::unexpected(std::move(error)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(const ErrorKind& kind, std::string message) {
  return std::unexpected(Error(kind, std::move(message)));
}

template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
Error Errorf(const ErrorKind& kind, fmt::format_string<Args...> format, Args&&... args) {
  return Error(kind, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace base

// TRY(expr): evaluates a Result; on failure returns its error from the enclosing function,
// otherwise yields the value (nothing for Result<void>).
#define TRY(expr)                                                  \
  ({                                                               \
    auto&& try_result_ = (expr);                                   \
    if (!try_result_) return ::base::Fail(std::move(try_result_).error()); \
    std::move(try_result_).value();                                \
  })

// TRY_WRAP(expr, context): as TRY, with the error wrapped as "context: cause".
#define TRY_WRAP(expr, context)                                    \
  ({                                                               \
    auto&& try_result_ = (expr);                                   \
    if (!try_result_) return ::base::Fail(try_result_.error().Wrap(context)); \
    std::move(try_result_).value();                                \
  })

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
