/*
 * Parses Host values and X-Forwarded-For lists into net types, and strips connection-level fields
 * from a header set. Both list-valued headers are cut by SplitComma, which leaves blanks in place;
 * Connection names are trimmed afterwards, while forwarded addresses go to net::ParseAddress as
 * cut. The functions share no state.
 */
#include "vorn-core/common/protocol/http/headers.h"

#include <charconv>
#include <string>

namespace vorn::http {
namespace {

// Gives one piece more than there are commas: "a,,b" yields "a", "" and "b". The pieces point into
// the caller's text, which must outlive them.
std::vector<std::string_view> SplitComma(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = s.find(',');
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

base::Result<net::Destination> ParseHost(std::string_view host, net::Port default_port) {
  net::Port port = default_port;
  std::string_view name = host;
  auto hp = net::SplitHostPort(host);
  if (hp) {
    name = hp->first;
    if (!hp->second.empty()) {
      int v = 0;
      auto [end, ec] = std::from_chars(hp->second.data(), hp->second.data() + hp->second.size(), v);
      // The end check refuses trailing text such as "80x"; parsing into an int leaves room for
      // 70000 or -1 to be caught by the range check.
      if (ec != std::errc() || end != hp->second.data() + hp->second.size() || v < 0 || v > 65535) {
        return base::Fail("invalid port: " + std::string(hp->second));
      }
      port = net::Port(static_cast<uint16_t>(v));
    }
  } else {
    // The split also fails when there is simply no port, so a bracketed or colon-free host is
    // taken whole with the default port. "a:b:c" is neither and keeps the split's error.
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    const bool no_colon = host.find(':') == std::string_view::npos;
    if (!bracketed && !no_colon) return base::Fail(hp.error());
  }
  return net::Destination{net::ParseAddress(name), port, net::Network::TCP};
}

std::vector<net::Address> ParseXForwardedFor(const base::http::Headers& header) {
  const std::string v = header.Get("X-Forwarded-For");
  std::vector<net::Address> out;
  if (v.empty()) return out;
  for (auto piece : SplitComma(v)) out.push_back(net::ParseAddress(piece));
  return out;
}

void RemoveHopByHopHeaders(base::http::Headers& header) {
  // Copied before the loop below deletes the field, since its value names further headers to
  // remove.
  const std::string connection = header.Get("Connection");
  for (const char* name : {"Proxy-Connection", "Proxy-Authenticate", "Proxy-Authorization", "TE", "Trailers",
                           "Transfer-Encoding", "Upgrade", "Connection"}) {
    header.Del(name);
  }
  if (connection.empty()) return;
  for (auto name : SplitComma(connection)) {
    const auto n = Trim(name);
    if (!n.empty()) header.Del(n);
  }
}

}  // namespace vorn::http
