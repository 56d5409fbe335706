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
  // An error with the message "unknown error"; prefer New.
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

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) { return Fail(Error::New(std::move(text))); }
inline Result<void> Ok() { return {}; }

// Shorthands for the kinds' sentinels.
inline Error Eof() { return Error::OfKind(ErrorKind::kEndOfStream); }
inline Error UnexpectedEof() { return Error::OfKind(ErrorKind::kUnexpectedEof); }
inline Error ClosedPipe() { return Error::OfKind(ErrorKind::kClosedPipe); }
inline Error Cancelled() { return Error::OfKind(ErrorKind::kCancelled); }
inline Error DeadlineExceeded() { return Error::OfKind(ErrorKind::kDeadlineExceeded); }
inline Error Timeout() { return Error::OfKind(ErrorKind::kTimeout); }

// True when the error ends a stream normally (end of stream anywhere in its chain).
inline bool IsEof(const Error& e) { return e.Is(ErrorKind::kEndOfStream); }

}  // namespace base

// Early returns for Result values.
#define BASE_RETURN_IF_ERROR(expr)                                  \
  do {                                                             \
    auto&& base_r_ = (expr);                                       \
    if (!base_r_) return ::base::Fail(std::move(base_r_).error()); \
  } while (0)

#define BASE_CO_RETURN_IF_ERROR(expr)                                  \
  do {                                                                \
    auto&& base_r_ = (expr);                                          \
    if (!base_r_) co_return ::base::Fail(std::move(base_r_).error()); \
  } while (0)
