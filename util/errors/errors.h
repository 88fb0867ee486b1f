#pragma once

// Error values and the result type that every fallible operation returns.
//
// An Error is an immutable chain of nodes: the outermost node first, each node
// optionally wrapping a cause. Its text reads outermost first ("failed to
// process block %s: inner text"). Kinds are told apart through the chain, never
// by text:
//   - sentinels: a named Error made once (ErrNotFound, ...); Is(sentinel) finds
//     that very node anywhere in the chain;
//   - typed details: a node may carry an ErrorDetail subclass (rule errors,
//     protocol errors, ...); As<T>() finds the first one of type T.
//
// Broken internal invariants are not Errors: they throw FatalError through
// QEL_FATAL / QEL_CHECK, which only the task spawn catches.

#include <fmt/printf.h>

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace util::errors {

// Where an error was made. std::source_location needs a compiler builtin that
// clang 14 lacks, so this is the same thing over the older builtins both
// compilers have.
struct SourceLocation {
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE(),
                                          const char* function = __builtin_FUNCTION()) {
    return SourceLocation{file, line, function};
  }
  const char* file_name() const { return file; }
  unsigned line() const { return lineNumber; }
  const char* function_name() const { return function; }

  const char* file = "";
  unsigned lineNumber = 0;
  const char* function = "";
};

// printf-style formatting of the system's texts. A format that does not fit
// its arguments is a programming error that the compiler cannot see; rather
// than throwing from an error or log path, the text is returned with the
// problem appended, as "%!(reason)".
template <typename... Args>
std::string Sprintf(const char* format, const Args&... args) {
  try {
    return fmt::sprintf(format, args...);
  } catch (const fmt::format_error& e) {
    return std::string(format) + " %!(" + e.what() + ")";
  }
}

// A printf-style format and the place of the call that passed it, so that
// Newf and Wrapf record where an error was made without the caller naming the
// place. The text is only referred to: it must live until the call returns,
// which a literal or the caller's string always does.
class LocatedFormat {
 public:
  LocatedFormat(const char* text,  // NOLINT: implicit, so that callers pass literals
                SourceLocation where = SourceLocation::current())
      : text_(text), where_(where) {}
  LocatedFormat(const std::string& text,  // NOLINT: implicit
                SourceLocation where = SourceLocation::current())
      : text_(text.c_str()), where_(where) {}
  const char* Text() const { return text_; }
  const SourceLocation& Where() const { return where_; }

 private:
  const char* text_;
  SourceLocation where_;
};

// Base of the typed details an error node can carry. Subclasses are immutable.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  // A new error with the given text and no cause.
  static Error New(std::string message, SourceLocation where = SourceLocation::current());

  // A new error with the given text and no cause, formatted printf-style; it
  // records the place of the call.
  template <typename... Args>
  static Error Newf(LocatedFormat format, const Args&... args) {
    return New(Sprintf(format.Text(), args...), format.Where());
  }

  // The same, made at an explicitly given place.
  template <typename... Args>
  static Error Newf(SourceLocation where, const char* format, const Args&... args) {
    return New(Sprintf(format, args...), where);
  }

  // A new error whose text is exactly `message` and which wraps `cause` for
  // Is/As lookups (the cause's text is not appended). For texts that place the
  // inner error somewhere other than at the end.
  static Error WithCause(std::string message, Error cause,
                         SourceLocation where = SourceLocation::current());

  // A new error carrying a typed detail. The text is `message`; `cause` is
  // optional.
  static Error WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail,
                          const Error* cause = nullptr,
                          SourceLocation where = SourceLocation::current());

  // Wraps this error: the new text is "context: <this text>".
  Error Wrap(std::string context, SourceLocation where = SourceLocation::current()) const;

  // Wraps this error with a printf-style context, recording the place of the
  // call.
  template <typename... Args>
  Error Wrapf(LocatedFormat format, const Args&... args) const {
    return Wrap(Sprintf(format.Text(), args...), format.Where());
  }

  // The same, made at an explicitly given place.
  template <typename... Args>
  Error Wrapf(SourceLocation where, const char* format, const Args&... args) const {
    return Wrap(Sprintf(format, args...), where);
  }

  // The full text, outermost first.
  const std::string& Message() const { return node_->text; }

  // The wrapped error, or nullptr.
  const Error* Cause() const { return node_->cause ? &*node_->cause : nullptr; }

  // Where this node was made.
  const SourceLocation& Where() const { return node_->where; }

  // True when `target` (by identity, as a sentinel) is this error or any error
  // it wraps.
  bool Is(const Error& target) const;

  // The first detail of type T in the chain, or nullptr.
  template <typename T>
  const T* As() const {
    for (const Node* n = node_.get(); n != nullptr;
         n = n->cause ? n->cause->node_.get() : nullptr) {
      if (const T* detail = dynamic_cast<const T*>(n->detail.get())) {
        return detail;
      }
    }
    return nullptr;
  }

  // The full text followed by the place each node of the chain was made, one
  // per line ("%+v" in the system's texts).
  std::string Verbose() const;

  // Identity comparison: the same node, as for sentinels.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const ErrorDetail> detail;
    std::shared_ptr<const Error> cause;
    SourceLocation where;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

// Thrown for a broken internal invariant. Never used to report anything an
// input or a caller can cause. Carries the raw return addresses of the stack
// where it was raised, symbolised by whoever reports it.
class FatalError : public std::exception {
 public:
  explicit FatalError(std::string message, SourceLocation where = SourceLocation::current());

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const { return message_; }
  const SourceLocation& Where() const { return where_; }
  const std::vector<void*>& Stack() const { return stack_; }

 private:
  std::string message_;
  SourceLocation where_;
  std::vector<void*> stack_;
};

// Raises a FatalError with the given text.
[[noreturn]] void Fatal(std::string message, SourceLocation where = SourceLocation::current());

// The result of a fallible operation: a value of T, or an Error. A tagged
// union rather than a std::variant: hot loops build and drop one per step, and
// the variant's destruction goes through an out-of-line visit.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : ok_(true) { new (&value_) T(std::move(value)); }           // NOLINT: implicit
  Result(Error error) : ok_(false) { new (&error_) Error(std::move(error)); }  // NOLINT: implicit
  // The value made in place from `args`.
  template <typename... Args>
  explicit Result(std::in_place_t, Args&&... args) : ok_(true) {
    new (&value_) T(std::forward<Args>(args)...);
  }

  Result(const Result& other) requires std::is_copy_constructible_v<T> : ok_(other.ok_) {
    if (ok_) {
      new (&value_) T(other.value_);
    } else {
      new (&error_) Error(other.error_);
    }
  }
  Result(Result&& other) noexcept(std::is_nothrow_move_constructible_v<T>) : ok_(other.ok_) {
    if (ok_) {
      new (&value_) T(std::move(other.value_));
    } else {
      new (&error_) Error(std::move(other.error_));
    }
  }
  Result& operator=(const Result& other) requires std::is_copy_constructible_v<T> {
    if (this != &other) {
      Result copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  Result& operator=(Result&& other) noexcept(std::is_nothrow_move_constructible_v<T>) {
    if (this != &other) {
      destroy();
      ok_ = other.ok_;
      if (ok_) {
        new (&value_) T(std::move(other.value_));
      } else {
        new (&error_) Error(std::move(other.error_));
      }
    }
    return *this;
  }
  ~Result() { destroy(); }

  bool has_value() const { return ok_; }
  explicit operator bool() const { return has_value(); }

  T& value() & {
    checkValue();
    return value_;
  }
  const T& value() const& {
    checkValue();
    return value_;
  }
  T&& value() && {
    checkValue();
    return std::move(value_);
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const {
    if (ok_) Fatal("Result::error called on a value");
    return error_;
  }

 private:
  void checkValue() const {
    if (!ok_) [[unlikely]]
      failValue();
  }
  [[noreturn]] void failValue() const {
    Fatal("Result::value called on an error: " + error_.Message());
  }
  void destroy() {
    if (ok_) {
      value_.~T();
    } else {
      error_.~Error();
    }
  }

  union {
    T value_;
    Error error_;
  };
  bool ok_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const {
    if (error_) Fatal("Result::value called on an error: " + error_->Message());
  }
  const Error& error() const {
    if (!error_) Fatal("Result::error called on a value");
    return *error_;
  }

 private:
  std::optional<Error> error_;
};

// The successful Result<void>.
inline Result<void> Ok() { return {}; }

}  // namespace util::errors

#define QEL_ERRORS_CONCAT_INNER(a, b) a##b
#define QEL_ERRORS_CONCAT(a, b) QEL_ERRORS_CONCAT_INNER(a, b)

// Returns the error of `expr` (a Result) from the enclosing function. The
// temporary's name is unique per expansion, so that a use inside a lambda in
// another use's expression does not shadow the outer one.
#define QEL_RETURN_IF_ERROR(expr) \
  QEL_RETURN_IF_ERROR_IMPL(QEL_ERRORS_CONCAT(qel_result_, __COUNTER__), expr)
#define QEL_RETURN_IF_ERROR_IMPL(tmp, expr)   \
  do {                                        \
    auto&& tmp = (expr);                      \
    if (!tmp.has_value()) return tmp.error(); \
  } while (false)

// Returns the error of `expr` wrapped with a printf-style context.
#define QEL_RETURN_IF_ERROR_WRAPF(expr, ...) \
  QEL_RETURN_IF_ERROR_WRAPF_IMPL(QEL_ERRORS_CONCAT(qel_result_, __COUNTER__), expr, __VA_ARGS__)
#define QEL_RETURN_IF_ERROR_WRAPF_IMPL(tmp, expr, ...)                                  \
  do {                                                                                  \
    auto&& tmp = (expr);                                                                \
    if (!tmp.has_value())                                                               \
      return tmp.error().Wrapf(::util::errors::SourceLocation::current(), __VA_ARGS__); \
  } while (false)

// `lhs = value of expr`, or returns its error.
#define QEL_ASSIGN_OR_RETURN(lhs, expr) \
  QEL_ASSIGN_OR_RETURN_IMPL(QEL_ERRORS_CONCAT(qel_result_, __LINE__), lhs, expr)
#define QEL_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                              \
  if (!tmp.has_value()) return tmp.error();       \
  lhs = std::move(tmp).value()

// Raises a FatalError with a printf-style text.
#define QEL_FATAL(...) ::util::errors::Fatal(::util::errors::Sprintf(__VA_ARGS__))

// Raises a FatalError when `cond` does not hold.
#define QEL_CHECK(cond, ...)  \
  do {                        \
    if (!(cond)) [[unlikely]] \
      QEL_FATAL(__VA_ARGS__); \
  } while (false)
