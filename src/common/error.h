#pragma once
// The error value of every fallible operation: a message text. Wrapping prefixes the
// action that failed ("upsert device from inform: " + cause), so the texts read as a chain.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tallow {

struct Error {
  std::string message;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  explicit Error(const char* msg) : message(msg) {}

  const std::string& what() const noexcept { return message; }
  bool operator==(const Error&) const = default;
};

// "prefix: cause", the form every layer uses to add its context.
inline Error wrap(std::string_view prefix, const Error& cause) {
  std::string s;
  s.reserve(prefix.size() + 2 + cause.message.size());
  s.append(prefix).append(": ").append(cause.message);
  return Error(std::move(s));
}
inline Error wrap(std::string_view prefix, std::string_view cause) {
  std::string s;
  s.reserve(prefix.size() + 2 + cause.size());
  s.append(prefix).append(": ").append(cause);
  return Error(std::move(s));
}

template <typename T>
using Result = std::expected<T, Error>;

// Result<void> success value: `return ok();`
inline std::expected<void, Error> ok() { return {}; }

inline std::unexpected<Error> fail(std::string msg) { return std::unexpected<Error>(Error(std::move(msg))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace tallow
