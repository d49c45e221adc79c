// Error values: the one way failures travel between units.
//
// An Error is either ok (the default) or carries a kind that callers can
// test, a message, and the error it wraps. Each layer adds its context as a
// prefix with Wrap ("saving configuration: " + inner), and the inner kind
// stays recognisable through Is(). Errors are cheap to copy (shared, immutable
// representation) and safe to pass between threads.
#ifndef TB_BASE_ERROR_H_
#define TB_BASE_ERROR_H_

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tb {

enum class ErrorKind {
  kOther,
  kNotFound,          // does not exist
  kPermission,        // permission denied
  kExists,            // already exists
  kInvalidConfig,     // a configuration or request that checking refused
  kInvalidArgument,   // malformed input from a caller or client
  kNotInstalled,      // a system service that is not installed
  kTooLarge,          // over a size limit
  kTimeout,           // a deadline passed
  kClosed,            // the object or connection was closed
  kUnsupported,       // an operation the system does not offer
  kNotDirectory,
  kIsDirectory,
  kNotEmpty,
  kNoSpace,
};

class [[nodiscard]] Error {
 public:
  // The ok value.
  Error() = default;

  static Error New(ErrorKind kind, std::string message);
  static Error New(std::string message) { return New(ErrorKind::kOther, std::move(message)); }
  // An error for a failed system call: "context: reason" with the errno
  // mapped to a kind (ENOENT -> kNotFound, EACCES/EPERM -> kPermission ...).
  // An empty context gives the reason alone.
  static Error FromErrno(int err, std::string_view context = {});
  static ErrorKind KindOfErrno(int err);

  bool ok() const { return rep_ == nullptr; }

  // The whole text, with every prefix ("a: b: c"). Empty for ok.
  const std::string& message() const;
  // This error's own kind (the innermost wrapped kind unless overridden).
  ErrorKind kind() const;
  // The system errno behind the error, 0 if none.
  int sys_errno() const;
  // True when this error or any error it wraps is of the kind.
  bool Is(ErrorKind kind) const;
  // The wrapped error (ok when none).
  Error cause() const;

  // "prefix: message", keeping the kind and this error as the cause.
  // Wrapping ok gives ok.
  Error Wrap(std::string_view prefix) const;
  // Like Wrap, but the new error takes another kind; the old one stays
  // reachable through Is().
  Error WrapAs(ErrorKind kind, std::string_view prefix) const;
  // A new error with the given message text that wraps this one: the
  // equivalent of fmt.Errorf with the inner message placed anywhere.
  Error Rewrite(std::string message) const;

 private:
  friend Error Join(const std::vector<Error>& errors);
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// Joins the non-ok errors, one message per line; ok when all are ok. The
// result keeps the first error's kind; Is() tests every joined error.
Error Join(const std::vector<Error>& errors);

// A value or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::move(err)) {}  // NOLINT: REQUIRES: !err.ok()

  bool ok() const { return std::holds_alternative<T>(v_); }
  const Error& error() const {
    static const Error kOk;
    return ok() ? kOk : std::get<Error>(v_);
  }
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace tb

#endif  // TB_BASE_ERROR_H_
