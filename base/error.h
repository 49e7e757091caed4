#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace base {

/// What failed, as far as callers tell failures apart; `Error::code` says more for some.
enum class errorKind {
  general,            ///< a failure that its text alone describes
  io,                 ///< a system call failed; code is its errno value when there is one
  notFound,           ///< no directory on the search path holds the program
  relativeDirectory,  ///< the first search-path entry holding the program is relative or empty
  noCommand,          ///< the program name is empty
  startRefused,       ///< the system refused to start the program; code is the errno value
  exitStatus,         ///< a process exited with a non-zero status; code is that status
  signaled,           ///< a process was ended by a signal; code is the signal number
  digestMismatch,     ///< downloaded data differs from its expected digest
  tooLarge,           ///< data is larger than its reader takes
  fault,              ///< an exception escaped the code that ran; text is its description
};

/// An error value: its kind, a number that goes with the kind, its text, and the error it
/// wraps, if any.
class Error {
 public:
  /// An error described by its text alone.
  explicit Error(std::string text) : text_(std::move(text)) {}
  /// An error of `kind` with its number; `coreDumped` only for a signaled process that
  /// left a core image.
  Error(errorKind kind, int code, std::string text, bool coreDumped = false)
      : kind_(kind), code_(code), coreDumped_(coreDumped), text_(std::move(text)) {}
  /// An io error with `err` as code and the system's description of it as text.
  static Error fromErrno(int err);
  /// An error whose text is `prefix`, ": " and the cause's text, of the cause's kind and
  /// code, keeping the cause.
  static Error wrap(const std::string& prefix, Error cause) {
    Error e(cause.kind_, cause.code_, prefix + ": " + cause.text_, cause.coreDumped_);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  /// What failed.
  errorKind kind() const { return kind_; }
  /// The exit status, signal number or errno value that goes with the kind; 0 if none.
  int code() const { return code_; }
  /// True for a signaled process that left a core image.
  bool coreDumped() const { return coreDumped_; }
  /// The full text of the error, causes included.
  const std::string& text() const { return text_; }
  /// The wrapped error, or null when there is none.
  const Error* cause() const { return cause_.get(); }

 private:
  errorKind kind_ = errorKind::general;
  int code_ = 0;
  bool coreDumped_ = false;
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

/// Either a value or an error; errors are values, not exceptions. `Result<>` holds no value
/// and is a success when it holds no error.
template <class T = void>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  /// True when the result holds a value.
  bool ok() const { return v_.index() == 0; }
  /// The value; only valid when ok().
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  /// The error; only valid when !ok().
  const Error& error() const { return std::get<1>(v_); }
  Error& error() { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  /// A success.
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  /// True when there is no error.
  bool ok() const { return !error_; }
  /// The error; only valid when !ok().
  const Error& error() const { return *error_; }
  Error& error() { return *error_; }

 private:
  std::optional<Error> error_;
};

}  // namespace base
