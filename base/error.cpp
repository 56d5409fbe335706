/*
 * Builds error values over shared records and answers questions about them. Wrap and Join make a
 * new record that lists the old errors as causes, while the With functions copy a record and
 * change one field, so existing errors stay as they were. Queries such as Is, Kind and Code walk
 * the error and its causes until one matches, so wrapping does not hide what went wrong. FromCode
 * and FromErrno bring system codes into the same scheme.
 */
#include "base/error.h"

#include <boost/asio/error.hpp>

#include <cerrno>
#include <cstring>

namespace base {

std::string_view KindText(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kNone:
      return "error";
    case ErrorKind::kEndOfStream:
      return "EOF";
    case ErrorKind::kUnexpectedEof:
      return "unexpected EOF";
    case ErrorKind::kClosedPipe:
      return "io: read/write on closed pipe";
    case ErrorKind::kCancelled:
      return "context canceled";
    case ErrorKind::kDeadlineExceeded:
      return "context deadline exceeded";
    case ErrorKind::kTimeout:
      return "i/o timeout";
    case ErrorKind::kClosed:
      return "use of closed object";
  }
  // Reached only for a value outside the enumerators.
  return "error";
}

namespace {

// Asio's end of stream as a standard error code (its category object is a singleton).
const std::error_code& AsioEof() {
  static const std::error_code eof = boost::system::error_code(boost::asio::error::eof);
  return eof;
}

}  // namespace

// Default errors share one record. New builds through the constructor that takes a record, so this
// one does not call itself.
Error::Error() {
  // Never destroyed: errors are made on other threads up to the very end of the process.
  static const Error* const unknown = new Error(New("unknown error"));
  rep_ = unknown->rep_;
}

// One shared record per sentinel, made on first use.
Error Eof() {
  static const Error* const e = new Error(Error::OfKind(ErrorKind::kEndOfStream));  // never destroyed
  return *e;
}
Error UnexpectedEof() {
  static const Error* const e = new Error(Error::OfKind(ErrorKind::kUnexpectedEof));  // never destroyed
  return *e;
}
Error ClosedPipe() {
  static const Error* const e = new Error(Error::OfKind(ErrorKind::kClosedPipe));  // never destroyed
  return *e;
}
Error Cancelled() {
  static const Error* const e = new Error(Error::OfKind(ErrorKind::kCancelled));  // never destroyed
  return *e;
}
Error DeadlineExceeded() {
  static const Error* const e = new Error(Error::OfKind(ErrorKind::kDeadlineExceeded));  // never destroyed
  return *e;
}
Error Timeout() {
  static const Error* const e = new Error(Error::OfKind(ErrorKind::kTimeout));  // never destroyed
  return *e;
}

// Is looks through causes, so a wrapped end of stream counts too.
bool IsEndOfStream(const Error& e) { return e.Is(ErrorKind::kEndOfStream); }

// Accepts an I/O timeout, an expired context deadline or a system timed_out code at any depth.
// Each visited error is asked only for its own kind and code, as Walk does the descending.
bool IsTimeout(const Error& e) {
  return e.Walk([](const Error& x) {
    const ErrorKind k = x.OwnKind();
    if (k == ErrorKind::kTimeout || k == ErrorKind::kDeadlineExceeded) return true;
    auto sys = x.OwnSysCode();
    return sys && *sys == std::errc::timed_out;
  });
}

bool IsCancelled(const Error& e) {
  return e.Walk([](const Error& x) {
    if (x.OwnKind() == ErrorKind::kCancelled) return true;
    auto sys = x.OwnSysCode();
    return sys && *sys == std::errc::operation_canceled;
  });
}

Error Error::New(std::string text) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  return Error(std::move(rep));
}

Error Error::OfKind(ErrorKind kind) { return OfKind(kind, std::string(KindText(kind))); }

Error Error::OfKind(ErrorKind kind, std::string text) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep->kind = kind;
  return Error(std::move(rep));
}

// Keeps the code itself and adds a kind for end of stream, timeout and cancellation; other codes
// get no kind and are found by their code alone.
Error Error::FromCode(std::error_code ec) {
  auto rep = std::make_shared<Rep>();
  rep->sys = ec;
  // Handled first to give the fixed text EOF in place of the category's own message.
  if (ec == AsioEof()) {
    rep->kind = ErrorKind::kEndOfStream;
    rep->text = "EOF";
    return Error(std::move(rep));
  }
  // Comparing with std::errc tests for an equivalent condition, so codes from other categories
  // that map to it match as well.
  if (ec == std::errc::timed_out) rep->kind = ErrorKind::kTimeout;
  if (ec == std::errc::operation_canceled) rep->kind = ErrorKind::kCancelled;
  rep->text = ec.message();
  return Error(std::move(rep));
}

Error Error::FromErrno(int err, std::string_view what) {
  Error e = FromCode(std::error_code(err, std::generic_category()));
  // Without this, an empty description would leave a text that starts with a bare colon.
  if (what.empty()) return e;
  return e.Wrap(what);
}

Error Error::Join(std::vector<Error> errors) {
  std::string text;
  // The texts are read before the vector is moved on. Errors a and b give a, a line break, then b;
  // an empty vector gives empty text and no causes.
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) text += '\n';
    text += errors[i].Text();
  }
  return Join(std::move(errors), std::move(text));
}

Error Error::Join(std::vector<Error> errors, std::string text) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  // Order is kept, so Cause returns the first error joined.
  rep->causes = std::move(errors);
  return Error(std::move(rep));
}

// Wrapping EOF with the description read gives the text "read: EOF".
Error Error::Wrap(std::string_view description) const {
  std::string text(description);
  text += ": ";
  text += Text();
  return WrapWithText(std::move(text));
}

// The wrapper sets no kind or code of its own, so Kind and Code find those of the cause.
Error Error::WrapWithText(std::string text) const {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep->causes.push_back(*this);
  return Error(std::move(rep));
}

Error Error::WithCode(std::string code) const {
  // The record may be shared, even by a sentinel such as Eof, so the change goes into a copy.
  auto rep = std::make_shared<Rep>(CopyRep());
  rep->code = std::move(code);
  return Error(std::move(rep));
}

Error Error::WithKind(ErrorKind kind) const {
  auto rep = std::make_shared<Rep>(CopyRep());
  rep->kind = kind;
  return Error(std::move(rep));
}

Error Error::WithAny(std::shared_ptr<const std::any> payload) const {
  auto rep = std::make_shared<Rep>(CopyRep());
  // The copy points to the same payload object; the payload is not duplicated.
  rep->payload = std::move(payload);
  return Error(std::move(rep));
}

const std::string& Error::Text() const { return rep_->text; }

const std::vector<Error>& Error::Causes() const { return rep_->causes; }

// Null when there are no causes. Otherwise the pointer leads into the record, so an Error sharing
// that record must outlive its use.
const Error* Error::Cause() const { return rep_->causes.empty() ? nullptr : &rep_->causes.front(); }

// Returns the first non-empty code the walk meets, or an empty view. The view points into a
// record, so keep the error alive while using it.
std::string_view Error::Code() const {
  std::string_view code;
  Walk([&](const Error& e) {
    if (!e.rep_->code.empty()) {
      code = e.rep_->code;
      return true;
    }
    return false;
  });
  return code;
}

bool Error::Is(ErrorKind kind) const {
  return Walk([&](const Error& e) { return e.rep_->kind == kind; });
}

bool Error::Is(std::errc code) const {
  // Records without a system code are skipped before the value is read.
  return Walk([&](const Error& e) { return e.rep_->sys && *e.rep_->sys == code; });
}

std::optional<std::error_code> Error::SysCode() const {
  std::optional<std::error_code> out;
  Walk([&](const Error& e) {
    if (e.rep_->sys) {
      out = e.rep_->sys;
      return true;
    }
    return false;
  });
  return out;
}

ErrorKind Error::Kind() const {
  ErrorKind k = ErrorKind::kNone;
  Walk([&](const Error& e) {
    // An error without a kind is passed over, so text wrapped around Eof still reports
    // kEndOfStream; kNone comes back only if no error has a kind.
    if (e.rep_->kind != ErrorKind::kNone) {
      k = e.rep_->kind;
      return true;
    }
    return false;
  });
  return k;
}

}  // namespace base
