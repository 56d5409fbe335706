// Errors as returned values: base::Error and base::Result<T>.
//
// An Error is a cheap handle (one shared pointer) to an immutable record: the full text,
// an optional cause (or several, for joined errors), an optional short code, an optional
// kind, an optional system error code and an optional typed payload. Matching by kind,
// code, system error or payload walks the whole chain of causes.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <typeinfo>
#include <utility>
#include <vector>

namespace base {

// Kinds of errors that callers match on anywhere in a chain.
enum class ErrorKind {
  kNone = 0,
  kEndOfStream,       // "EOF": the peer ended the stream (success for copy loops)
  kUnexpectedEof,     // "unexpected EOF": the stream ended inside a record
  kClosedPipe,        // "io: read/write on closed pipe"
  kCancelled,         // "context canceled"
  kDeadlineExceeded,  // "context deadline exceeded"
  kTimeout,           // an I/O deadline or a bounded wait passed ("i/o timeout")
  kClosed,            // use of a closed object (connection, listener, channel)
};

class Error {
 public:
  // An error with the message "unknown error"; prefer New. A shared record: no allocation.
  Error();

  static Error New(std::string text);
  // The sentinel of a kind, with its standard text.
  static Error OfKind(ErrorKind kind);
  static Error OfKind(ErrorKind kind, std::string text);
  // From a system error code (errno values, Asio codes); end of file maps to kEndOfStream,
  // timed_out to kTimeout, operation_aborted to kCancelled.
  static Error FromCode(std::error_code ec);
  static Error FromErrno(int err, std::string_view what = {});
  // Joins several errors: the text is their texts, one per line; each stays matchable.
  // Empty input gives an error with an empty text.
  static Error Join(std::vector<Error> errors);
  // Joins with a custom text.
  static Error Join(std::vector<Error> errors, std::string text);

  // "description: cause".
  Error Wrap(std::string_view description) const;
  // A new error with `text` as its full text and this one as its cause. The text is not
  // altered; callers build it (the formatter's %w does).
  Error WrapWithText(std::string text) const;

  // Builders: return a copy with one more attribute set on the outermost record.
  Error WithCode(std::string code) const;
  Error WithKind(ErrorKind kind) const;
  template <class T>
  Error WithPayload(T payload) const {
    return WithAny(std::make_shared<const std::any>(std::move(payload)));
  }

  // The full text.
  const std::string& Text() const;
  // The outermost record's direct causes (empty for a leaf).
  const std::vector<Error>& Causes() const;
  // The first direct cause or nullptr.
  const Error* Cause() const;

  // The nearest short code in the chain, or empty.
  std::string_view Code() const;
  bool Is(ErrorKind kind) const;
  bool IsCode(std::string_view code) const { return Code() == code; }
  // True when any record in the chain carries this system error.
  bool Is(std::errc code) const;
  std::optional<std::error_code> SysCode() const;
  // The system error of this record itself.
  const std::optional<std::error_code>& OwnSysCode() const { return rep_->sys; }
  // The nearest typed payload of type T in the chain, or nullptr.
  template <class T>
  const T* As() const {
    const T* found = nullptr;
    Walk([&](const Error& e) {
      if (e.rep_->payload) {
        if (auto* p = std::any_cast<T>(e.rep_->payload.get())) {
          found = p;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // The outermost kind found in the chain, or kNone.
  ErrorKind Kind() const;
  // The kind set on this record itself.
  ErrorKind OwnKind() const { return rep_->kind; }

  // Depth-first walk over this error and every cause; stops when `visit` returns true.
  template <class F>
  bool Walk(F&& visit) const {
    if (visit(*this)) return true;
    for (const auto& c : rep_->causes) {
      if (c.Walk(visit)) return true;
    }
    return false;
  }

  // The same record (identity), used for sentinel comparisons.
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep {
    std::string text;
    std::vector<Error> causes;
    std::string code;
    ErrorKind kind = ErrorKind::kNone;
    std::optional<std::error_code> sys;
    std::shared_ptr<const std::any> payload;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  Error WithAny(std::shared_ptr<const std::any> payload) const;
  Rep CopyRep() const { return *rep_; }

  std::shared_ptr<const Rep> rep_;
};

// Standard texts of the kinds.
std::string_view KindText(ErrorKind kind);

// A value or an error. A dropped Result is a decision, written (void).
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result() = default;
  // From the plain expected the monadic operations give.
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}
};

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) { return Fail(Error::New(std::move(text))); }
inline Result<void> Ok() { return {}; }

// The kinds' sentinels with their standard texts: shared records, so getting one does not
// allocate.
Error Eof();
Error UnexpectedEof();
Error ClosedPipe();
Error Cancelled();
Error DeadlineExceeded();
Error Timeout();

// The classifier: how a failure ended, wherever in the chain it says so.
// The stream ended normally (end of stream anywhere in the chain).
bool IsEndOfStream(const Error& e);
inline bool IsEof(const Error& e) { return IsEndOfStream(e); }
// A bound passed: an I/O deadline or bounded wait (kTimeout), a context's deadline
// (kDeadlineExceeded), or a system time-out (ETIMEDOUT).
bool IsTimeout(const Error& e);
// The work was cancelled (a context's cancellation or an aborted system operation), not
// bounded by time.
bool IsCancelled(const Error& e);

}  // namespace base

// Early returns for Result values.
#define BASE_RETURN_IF_ERROR(expr)                                 \
  do {                                                             \
    auto&& base_r_ = (expr);                                       \
    if (!base_r_) return ::base::Fail(std::move(base_r_).error()); \
  } while (0)

#define BASE_CO_RETURN_IF_ERROR(expr)                                 \
  do {                                                                \
    auto&& base_r_ = (expr);                                          \
    if (!base_r_) co_return ::base::Fail(std::move(base_r_).error()); \
  } while (0)

// `BASE_ASSIGN_OR_RETURN(auto v, Parse(text));` declares (or assigns) `v` from the value of a
// Result, returning its error instead when it failed. In the coroutine form `expr` may be one
// co_await of a call whose arguments are named locals:
//   BASE_CO_ASSIGN_OR_RETURN(ConnPtr conn, co_await Dial(ctx, network, address));
#define BASE_ASSIGN_OR_RETURN(lhs, expr) \
  BASE_ASSIGN_OR_RETURN_IMPL_(BASE_CONCAT_(base_r_, __LINE__), lhs, expr, return )
#define BASE_CO_ASSIGN_OR_RETURN(lhs, expr) \
  BASE_ASSIGN_OR_RETURN_IMPL_(BASE_CONCAT_(base_r_, __LINE__), lhs, expr, co_return )

#define BASE_CONCAT_INNER_(a, b) a##b
#define BASE_CONCAT_(a, b) BASE_CONCAT_INNER_(a, b)
#define BASE_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr, ret) \
  auto tmp = (expr);                                     \
  if (!tmp) ret ::base::Fail(std::move(tmp).error());    \
  lhs = std::move(*tmp)
