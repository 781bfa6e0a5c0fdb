// Error is the value every fallible operation returns: empty means success,
// otherwise it carries one message text. Errors are returned, never thrown.
#ifndef HALTWATCH_PLATFORM_ERROR_H_
#define HALTWATCH_PLATFORM_ERROR_H_

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace haltwatch::platform {

// [[nodiscard]]: an error dropped unread is a failure reported as success.
class [[nodiscard]] Error {
 public:
  Error() = default;  // success
  explicit Error(std::string message) : message_(std::move(message)), failed_(true) {}

  // True when this is a failure.
  explicit operator bool() const { return failed_; }
  bool ok() const { return !failed_; }
  const std::string& message() const { return message_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  bool failed_ = false;
};

// An operation's result: a value, or the Error that kept it from being made.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}                       // NOLINT: implicit on purpose
  Result(Error error) : error_(std::move(error)) { assert(error_); }  // NOLINT

  bool ok() const { return value_.has_value(); }
  const Error& error() const { return error_; }
  T& value() & { return *value_; }
  T&& value() && { return std::move(*value_); }
  const T& value() const& { return *value_; }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace haltwatch::platform

#endif  // HALTWATCH_PLATFORM_ERROR_H_
