#pragma once
// The one error type of the program: it carries the exact text a user or log sees.
// Wrapping puts a prefix before the cause, joined by ": ".
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace hv {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const noexcept { return message_; }

  // "prefix: cause"
  static Error Wrap(std::string_view prefix, const Error& cause) {
    std::string text(prefix);
    text += ": ";
    text += cause.message_;
    return Error(std::move(text));
  }

  bool operator==(const Error&) const = default;

 private:
  std::string message_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string_view prefix, const Error& cause) {
  return std::unexpected<Error>(Error::Wrap(prefix, cause));
}

}  // namespace hv
