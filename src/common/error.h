// Expected failures are values (Error, Result<T>, Status); broken invariants are
// exceptions (InternalError via MIVO_CHECK / mivo::fatal).
//
// An Error's text reaches the user unchanged: the Python module raises it and the
// server maps it to an HTTP status by its words. An InternalError means the
// engine's own state is inconsistent; nothing below the API boundary catches it.
#pragma once

#include <cassert>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace mivo {

class [[nodiscard]] Error {
 public:
  explicit Error(std::string text, int os_errno = 0) : text_(std::move(text)), os_errno_(os_errno) {}
  const std::string& text() const { return text_; }
  // The errno of an operating-system error, 0 for every other error.
  int os_errno() const { return os_errno_; }
  bool is_not_found() const;
  bool operator==(const Error&) const = default;

 private:
  std::string text_;
  int os_errno_ = 0;
};

// An operating-system error as users see it: "<C library message> (os error N)".
Error os_error(int errnum);

// A broken internal invariant. Distinct from std::runtime_error on purpose so it
// can never be mistaken for (or caught as) an ordinary error value.
struct InternalError : std::logic_error {
  using std::logic_error::logic_error;
};

[[noreturn]] void fatal(const std::string& text);

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { check_ok(); return std::get<0>(v_); }
  const T& value() const& { check_ok(); return std::get<0>(v_); }
  T&& value() && { check_ok(); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const {
    if (ok()) fatal("Result::error() called on a value");
    return std::get<1>(v_);
  }
  Error take_error() && { return std::move(const_cast<Error&>(error())); }

 private:
  void check_ok() const {
    if (!ok()) fatal("Result::value() called on an error: " + std::get<1>(v_).text());
  }
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), ok_(false) {}  // NOLINT
  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const {
    if (ok_) fatal("Status::error() called on success");
    return error_;
  }
  Error take_error() && { return std::move(const_cast<Error&>(error())); }

 private:
  Error error_{std::string()};
  bool ok_ = true;
};

using Status = Result<void>;

inline Status ok_status() { return Status(); }

}  // namespace mivo

// Stops the operation when an internal invariant does not hold.
#define MIVO_CHECK(cond, text)                          \
  do {                                                  \
    if (!(cond)) ::mivo::fatal(text);                   \
  } while (0)

// Early return of the error of an expression yielding a Status or Result.
#define MIVO_TRY(expr)                                  \
  do {                                                  \
    auto mivo_try_result_ = (expr);                     \
    if (!mivo_try_result_.ok())                         \
      return std::move(mivo_try_result_).take_error();  \
  } while (0)

#define MIVO_CONCAT_INNER(a, b) a##b
#define MIVO_CONCAT(a, b) MIVO_CONCAT_INNER(a, b)
// MIVO_ASSIGN_OR_RETURN(auto x, expr): binds the value or returns the error.
#define MIVO_ASSIGN_OR_RETURN(lhs, expr)                                   \
  auto MIVO_CONCAT(mivo_aor_, __LINE__) = (expr);                          \
  if (!MIVO_CONCAT(mivo_aor_, __LINE__).ok())                              \
    return std::move(MIVO_CONCAT(mivo_aor_, __LINE__)).take_error();       \
  lhs = std::move(MIVO_CONCAT(mivo_aor_, __LINE__)).value()
