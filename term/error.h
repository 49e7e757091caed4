#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace term {

/// An error value: its text, and the error it wraps, if any.
class Error {
 public:
  Error() = default;
  /// An error with a text of its own and no cause.
  explicit Error(std::string text) : text_(std::move(text)) {}
  /// An error whose text is `prefix`, ": " and the cause's text, keeping the cause.
  static Error wrap(const std::string& prefix, Error cause) {
    Error e(prefix + ": " + cause.text());
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  /// The full text of the error, causes included.
  const std::string& text() const { return text_; }
  /// The wrapped error, or null when there is none.
  const Error* cause() const { return cause_.get(); }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

/// Either a value or an error; errors are values, not exceptions.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  /// True when the result holds a value.
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  /// The value; only valid when ok().
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() { return value(); }
  /// The error; only valid when !ok().
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

/// The result of an operation that yields nothing but may fail.
class Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design
  /// True when there is no error.
  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  /// The error; only valid when !ok().
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

}  // namespace term
