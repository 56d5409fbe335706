/*
 * Recognises the start of an HTTP/1 request and takes the domain from its Host field.
 * BeginWithHTTPMethod first decides whether the bytes can be a request; SniffHTTP then walks the
 * lines, sets the first one aside, and reads the others as "name: value" fields. Along the way it
 * may record the fields in the session's Content record, and the method and path follow once the
 * walk is over. A request without a usable host ends as "no clue", not as a refusal.
 */
#include "vorn-core/common/protocol/http/sniff.h"

#include "vorn-core/common/protocol/http/headers.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/text.h"
#include "vorn-core/common/session/session.h"

namespace vorn::protocol::http {
namespace {

// The order matters: the method check stops with "no clue" at the first entry longer than the
// input. Four unknown bytes are compared with "get", "post", "head" and "put", then stop at
// "delete"; seven or more are enough for a firm refusal.
constexpr std::array<std::string_view, 7> kMethods = {"get", "post", "head", "put", "delete", "options", "connect"};

std::string Lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, so each char passes through unsigned char.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

base::Result<void> BeginWithHTTPMethod(std::span<const uint8_t> b) {
  for (auto m : kMethods) {
    if (b.size() < m.size()) return base::Fail(sniff::ErrNoClue());
    bool same = true;
    for (size_t i = 0; i < m.size() && same; ++i) {
      same = std::tolower(b[i]) == static_cast<unsigned char>(m[i]);
    }
    if (same) return {};
  }
  return base::Fail(ErrNotHTTPMethod());
}

}  // namespace

std::string SniffHeader::Protocol() const {
  switch (version) {
    case Version::HTTP1:
      return "http1";
    case Version::HTTP2:
      return "http2";
  }
  return "unknown";
}

const base::Error& ErrNotHTTPMethod() {
  static const base::Error* const e = new base::Error(base::Error::New("not an HTTP method"));  // never destroyed
  return *e;
}

base::Result<SniffHeader> SniffHTTP(std::span<const uint8_t> b, const base::Context& ctx) {
  auto content = session::ContentFromContext(ctx);
  // Decided once, before the first SetAttribute, because the map stops being empty as soon as one
  // field is recorded.
  bool capture = content && (!content->Attributes || content->Attributes->empty());
  if (auto r = BeginWithHTTPMethod(b); !r) return std::unexpected(r.error());

  std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
  SniffHeader h;
  size_t line_start = 0;
  bool first = true;
  std::string_view first_line;
  while (line_start <= text.size()) {
    size_t nl = text.find('\n', line_start);
    std::string_view line =
        text.substr(line_start, nl == std::string_view::npos ? std::string_view::npos : nl - line_start);
    // After the last line the position is set one past the size, which ends the loop. Text ending
    // in a newline gives a position equal to the size, hence one final empty line.
    line_start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (first) {
      first_line = line;
      first = false;
      continue;
    }
    // Lines are cut at "\n" alone, so a "\r\n" blank line still holds "\r", has no colon, and is
    // skipped without ending the walk.
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key = Lower(line.substr(0, colon));
    std::string value(base::TrimSpace(line.substr(colon + 1)));
    // Recorded with the case and port as sent; lower-casing applies only to the host below.
    if (capture) content->SetAttribute(key, value);
    if (key == "host") {
      // Port 80 merely fills the parameter, as only the address is kept. A later Host field
      // replaces an earlier one, and a malformed one fails the whole sniff.
      auto dest = vorn::http::ParseHost(Lower(value), net::Port(80));
      if (!dest) return std::unexpected(dest.error());
      h.host = dest->Address.String();  // IPv6 in brackets
    }
  }
  if (capture) {
    std::vector<std::string_view> parts;
    size_t s = 0;
    while (true) {
      size_t sp = first_line.find(' ', s);
      parts.push_back(first_line.substr(s, sp == std::string_view::npos ? std::string_view::npos : sp - s));
      if (sp == std::string_view::npos) break;
      s = sp + 1;
    }
    // Only a line of exactly two spaces counts: "GET / HTTP/1.1" gives three parts, while a
    // doubled space gives four and records neither attribute.
    if (parts.size() == 3) {
      content->SetAttribute(":method", std::string(parts[0]));
      content->SetAttribute(":path", std::string(parts[1]));
    }
  }
  if (!h.host.empty()) return h;
  return base::Fail(sniff::ErrNoClue());
}

}  // namespace vorn::protocol::http
