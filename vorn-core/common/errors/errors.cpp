/*
 * Builds the text, severity and base::Error form of a record, finds the record again in an error
 * chain, and sends log records to the handler. A record travels as the payload of the base::Error
 * made from it, which is how RecordOf gets it back. For logging, Wanted decides from the
 * severities alone, before any part is turned into a value; DoLog then builds the record and
 * passes it to log::Record.
 */
#include "vorn-core/common/errors/errors.h"

#include <memory>

#include "vorn-core/common/ctx/ctx.h"

namespace vorn::errors {

// The result is a view into `file`. The last "vorn-core/" has to start a path component: in
// "/src/not-vorn-core/x/y.cpp" a '-' stands before it, so the result is empty. A file directly in
// the root gives empty text too.
std::string_view PackageOf(std::string_view file) {
  constexpr std::string_view root = "vorn-core/";
  const size_t at = file.rfind(root);
  if (at == std::string_view::npos) return {};
  if (at > 0 && file[at - 1] != '/') return {};
  std::string_view rest = file.substr(at + root.size());
  const size_t slash = rest.rfind('/');
  if (slash == std::string_view::npos) return {};
  return rest.substr(0, slash);
}

std::string Error::String() const {
  std::string out;
  for (const auto& p : prefix_) {
    out += '[';
    out += p.String();
    out += "] ";
  }
  if (!caller_.empty()) {
    out += caller_;
    out += ": ";
  }
  out += serial::ConcatList(message_);
  if (inner_) {
    out += " > ";
    out += inner_->Text();
  }
  return out;
}

log::Severity Error::Severity() const {
  log::Severity s = severity_;
  if (inner_) {
    if (const Error* r = RecordOf(*inner_)) {
      // The recursion carries the lowest number up: Debug (4) around Info (3) around Error (1)
      // gives 1. A foreign error in between has no record of its own and ends the walk.
      const log::Severity is = r->Severity();
      if (is < s) s = is;
    }
  }
  return s;
}

base::Error Error::ToBase() const {
  // This text already ends with the inner error's text, so it serves as the whole text of the
  // wrapping error.
  std::string text = String();
  base::Error e = inner_ ? inner_->WrapWithText(std::move(text)) : base::Error::New(std::move(text));
  return e.WithPayload(*this);
}

namespace {

// Marks the joined error of Combine, which has no single inner error.
struct MultiError {};

// The payload of type T that `e` itself carries. As<> finds the nearest one in the chain; it
// is the error's own when no direct cause leads to the same one.
template <class T>
const T* OwnPayload(const base::Error& e) {
  const T* p = e.As<T>();
  if (!p) return nullptr;
  for (const auto& c : e.Causes()) {
    // Compared by address: the same object seen through a cause belongs to that cause, not to `e`.
    if (c.As<T>() == p) return nullptr;
  }
  return p;
}

}  // namespace

const Error* RecordOf(const base::Error& e) { return OwnPayload<Error>(e); }

log::Severity GetSeverity(const base::Error& e) {
  if (const Error* r = RecordOf(e)) return r->Severity();
  return log::Severity::Info;
}

base::Error Cause(const base::Error& e) {
  // A joined error with one member also has exactly one cause; its mark stops the walk there.
  const base::Error* cur = &e;
  while (cur->Causes().size() == 1 && !OwnPayload<MultiError>(*cur)) cur = &cur->Causes().front();
  return *cur;
}

std::optional<base::Error> Cause(const std::optional<base::Error>& e) {
  if (!e) return std::nullopt;
  return Cause(*e);
}

std::optional<base::Error> CombineAll(const std::vector<std::optional<base::Error>>& errors) {
  std::vector<base::Error> set;
  for (const auto& e : errors) {
    if (e) set.push_back(*e);
  }
  if (set.empty()) return std::nullopt;
  std::string text = "multierr: ";
  for (const auto& e : set) {
    text += e.Text();
    text += " | ";
  }
  return base::Error::Join(std::move(set), std::move(text)).WithPayload(MultiError{});
}

bool Wanted(log::Severity severity, const base::Error* inner) {
  if (log::Wants(severity)) return true;
  // A record around a more severe one is logged at the inner one's severity.
  const Error* r = inner ? RecordOf(*inner) : nullptr;
  return r && log::Wants(r->Severity());
}

void DoLog(const base::Context& ctx, const base::Error* inner, log::Severity severity, std::vector<serial::Value> parts,
           const std::source_location& loc) {
  Error e(std::move(parts), std::string(PackageOf(loc.file_name())));
  e.severity_ = severity;
  if (inner) e.inner_ = *inner;
  if (const ctx::ID id = ctx::IDFromContext(ctx); id != 0) e.prefix_.emplace_back(id);
  // Taken once the inner error is set, since that can raise the severity, and before the record is
  // moved into the message.
  const log::Severity effective = e.Severity();
  log::Record(std::make_shared<log::GeneralMessage>(effective, serial::Value(std::move(e))));
}

}  // namespace vorn::errors
