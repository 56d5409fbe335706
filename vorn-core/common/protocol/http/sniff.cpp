#include "vorn-core/common/protocol/http/sniff.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/text.h"
#include "vorn-core/common/session/session.h"

namespace vorn::protocol::http {
namespace {

constexpr std::array<std::string_view, 7> kMethods = {"get", "post", "head", "put", "delete", "options", "connect"};

std::string Lower(std::string_view s) {
  std::string out(s);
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

// The host and port texts of "host:port" or "[host]:port", with the splitter errors of the
// usual form; `missing_port` tells the one failure a caller may want to recover from.
struct Split {
  std::string host, port;
};
base::Result<Split> SplitHostPortText(std::string_view hostport, bool& missing_port) {
  missing_port = false;
  auto fail = [&](std::string_view why) {
    return base::Fail("address " + std::string(hostport) + ": " + std::string(why));
  };
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) {
    missing_port = true;
    return fail("missing port in address");
  }
  Split s;
  size_t j = 0, k = 0;
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) {
      missing_port = true;
      return fail("missing port in address");
    }
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return fail("too many colons in address");
      missing_port = true;
      return fail("missing port in address");
    }
    s.host = std::string(hostport.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    s.host = std::string(hostport.substr(0, i));
    if (s.host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  s.port = std::string(hostport.substr(i + 1));
  return s;
}

std::string TrimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return "";
  size_t z = s.find_last_not_of(ws);
  return std::string(s.substr(a, z - a + 1));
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
  static const base::Error e = base::Error::New("not an HTTP method");
  return e;
}

base::Result<net::Destination> ParseHost(std::string_view raw_host, net::Port default_port) {
  bool missing = false;
  auto split = SplitHostPortText(raw_host, missing);
  std::string host, port;
  if (split) {
    host = split->host;
    port = split->port;
  } else if (missing) {
    host = std::string(raw_host);
  } else {
    return std::unexpected(split.error());
  }
  net::Port p = default_port;
  if (!port.empty()) {
    auto parsed = net::PortFromString(port);
    if (!parsed) return std::unexpected(parsed.error());
    p = *parsed;
  }
  return net::Destination{net::ParseAddress(host), p, net::Network::TCP};
}

std::vector<net::Address> ParseXForwardedFor(const base::http::Headers& header) {
  std::string xff = header.Get("X-Forwarded-For");
  std::vector<net::Address> out;
  if (xff.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t comma = xff.find(',', start);
    out.push_back(net::ParseAddress(std::string_view(xff).substr(start, comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

void RemoveHopByHopHeaders(base::http::Headers& header) {
  for (auto name : {"Proxy-Connection", "Proxy-Authenticate", "Proxy-Authorization", "TE", "Trailers",
                    "Transfer-Encoding", "Upgrade"}) {
    header.Del(name);
  }
  std::string conn = header.Get("Connection");
  header.Del("Connection");
  if (conn.empty()) return;
  size_t start = 0;
  while (true) {
    size_t comma = conn.find(',', start);
    std::string name = TrimSpace(std::string_view(conn).substr(start, comma - start));
    if (!name.empty()) header.Del(name);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

base::Result<SniffHeader> SniffHTTP(std::span<const uint8_t> b, const base::Context& ctx) {
  auto content = session::ContentFromContext(ctx);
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
    line_start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (first) {
      first_line = line;
      first = false;
      continue;
    }
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key = Lower(line.substr(0, colon));
    std::string value(base::TrimSpace(line.substr(colon + 1)));
    if (capture) content->SetAttribute(key, value);
    if (key == "host") {
      auto dest = ParseHost(Lower(value), net::Port(80));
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
    if (parts.size() == 3) {
      content->SetAttribute(":method", std::string(parts[0]));
      content->SetAttribute(":path", std::string(parts[1]));
    }
  }
  if (!h.host.empty()) return h;
  return base::Fail(sniff::ErrNoClue());
}

}  // namespace vorn::protocol::http
