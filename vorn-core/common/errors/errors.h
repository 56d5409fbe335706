// The core's error record: message parts, prefixes (the session id of a request), the
// package path of the code that made it, a severity and an inner error.
//
// A record converts to base::Error (its text, the inner error as cause, the record as
// payload), so the core's errors and everyone else's are matched alike: by kind or code
// anywhere in the chain, and by GetSeverity and Cause here.
//
// The package path is taken from the source file that calls New or a log function: the
// directory of that file below vorn-core/ ("app/dispatcher", "core").
//
//   return base::Fail(errors::New("failed to dial ", dest).Base(err).AtWarning());
//   errors::LogInfoInner(ctx, err, "connection ends");
#pragma once

#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "vorn-core/common/log/log.h"
#include "vorn-core/common/serial/string.h"

namespace vorn::errors {

// The package path of a source file: the directory below the last "vorn-core/" in its path,
// or empty text.
std::string_view PackageOf(std::string_view file);

class Error {
 public:
  Error() = default;
  Error(std::vector<serial::Value> message, std::string caller)
      : message_(std::move(message)), caller_(std::move(caller)) {}

  // Sets the inner error.
  Error& Base(base::Error inner) & {
    inner_ = std::move(inner);
    return *this;
  }
  Error Base(base::Error inner) && {
    inner_ = std::move(inner);
    return std::move(*this);
  }
  Error& AtError() & { return At(log::Severity::Error); }
  Error& AtWarning() & { return At(log::Severity::Warning); }
  Error& AtInfo() & { return At(log::Severity::Info); }
  Error& AtDebug() & { return At(log::Severity::Debug); }
  Error AtError() && { return std::move(At(log::Severity::Error)); }
  Error AtWarning() && { return std::move(At(log::Severity::Warning)); }
  Error AtInfo() && { return std::move(At(log::Severity::Info)); }
  Error AtDebug() && { return std::move(At(log::Severity::Debug)); }

  // "[prefix] ... caller: message > inner".
  std::string String() const;
  // The most severe of this record's own severity and the effective severity of an inner
  // core error.
  log::Severity Severity() const;
  log::Severity OwnSeverity() const { return severity_; }
  const std::optional<base::Error>& Unwrap() const { return inner_; }
  const std::vector<serial::Value>& Prefix() const { return prefix_; }
  const std::vector<serial::Value>& Message() const { return message_; }
  const std::string& Caller() const { return caller_; }

  // The record as a base error.
  base::Error ToBase() const;
  operator base::Error() const { return ToBase(); }

 private:
  friend void DoLog(const base::Context&, const base::Error*, log::Severity, std::vector<serial::Value>,
                    const std::source_location&);
  Error& At(log::Severity s) {
    severity_ = s;
    return *this;
  }

  std::vector<serial::Value> prefix_;
  std::vector<serial::Value> message_;
  std::string caller_;
  std::optional<base::Error> inner_;
  log::Severity severity_ = log::Severity::Info;
};

// A new record with the message parts, severity Info and the caller's package path.
template <class... T>
struct New : Error {
  New(const T&... parts, std::source_location loc = std::source_location::current())
      : Error(std::vector<serial::Value>{serial::Value(parts)...}, std::string(PackageOf(loc.file_name()))) {}
};
template <class... T>
New(const T&...) -> New<T...>;

// The core record at the top of `e`, or nullptr.
const Error* RecordOf(const base::Error& e);
// The error's severity when it is a core record, else Info.
log::Severity GetSeverity(const base::Error& e);
// The innermost error of a chain of single causes.
base::Error Cause(const base::Error& e);
std::optional<base::Error> Cause(const std::optional<base::Error>& e);

// Joins the errors that are set: none when none is; otherwise one error whose text is
// "multierr: " and each member's text followed by " | "; each member stays matchable.
std::optional<base::Error> CombineAll(const std::vector<std::optional<base::Error>>& errors);
inline std::optional<base::Error> AsOptional(const base::Error& e) { return e; }
inline std::optional<base::Error> AsOptional(const std::optional<base::Error>& e) { return e; }
inline std::optional<base::Error> AsOptional(const Error& e) { return e.ToBase(); }
template <class T>
std::optional<base::Error> AsOptional(const base::Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}
template <class... E>
std::optional<base::Error> Combine(const E&... errors) {
  return CombineAll(std::vector<std::optional<base::Error>>{AsOptional(errors)...});
}

// Builds a record of the given severity, prefixes it with the context's session id (when
// it has one other than 0) and hands it to the process-wide log handler.
void DoLog(const base::Context& ctx, const base::Error* inner, log::Severity severity, std::vector<serial::Value> parts,
           const std::source_location& loc);

// Whether a record of severity `severity` around `inner` (or none) can reach the log handler:
// the log functions build nothing when it cannot.
bool Wanted(log::Severity severity, const base::Error* inner);

// The eight log functions: LogError(ctx, parts...), LogErrorInner(ctx, inner, parts...),
// and the same for Warning, Info and Debug.
#define VORN_ERRORS_LOG_FUNCTIONS(Name, Sev)                                                                        \
  template <class... T>                                                                                             \
  struct Name {                                                                                                     \
    Name(const base::Context& ctx, const T&... parts, std::source_location loc = std::source_location::current()) { \
      if (!Wanted(log::Severity::Sev, nullptr)) return;                                                             \
      DoLog(ctx, nullptr, log::Severity::Sev, std::vector<serial::Value>{serial::Value(parts)...}, loc);            \
    }                                                                                                               \
  };                                                                                                                \
  template <class... T>                                                                                             \
  Name(const base::Context&, const T&...) -> Name<T...>;                                                            \
  template <class... T>                                                                                             \
  struct Name##Inner {                                                                                              \
    Name##Inner(const base::Context& ctx, const base::Error& inner, const T&... parts,                              \
                std::source_location loc = std::source_location::current()) {                                       \
      if (!Wanted(log::Severity::Sev, &inner)) return;                                                              \
      DoLog(ctx, &inner, log::Severity::Sev, std::vector<serial::Value>{serial::Value(parts)...}, loc);             \
    }                                                                                                               \
  };                                                                                                                \
  template <class... T>                                                                                             \
  Name##Inner(const base::Context&, const base::Error&, const T&...)->Name##Inner<T...>;

VORN_ERRORS_LOG_FUNCTIONS(LogError, Error)
VORN_ERRORS_LOG_FUNCTIONS(LogWarning, Warning)
VORN_ERRORS_LOG_FUNCTIONS(LogInfo, Info)
VORN_ERRORS_LOG_FUNCTIONS(LogDebug, Debug)
#undef VORN_ERRORS_LOG_FUNCTIONS

}  // namespace vorn::errors
