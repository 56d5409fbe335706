// Headers, URLs, trace plumbing, body reading and the client on top of a transport.
#include "base/http/http.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include "base/http/internal.h"

namespace base::http {

namespace {

const ContextKey<TracePtr> kTraceKey{"http.trace"};

// The cast matters: std::tolower is undefined for negative values other than EOF, and a plain char
// above 0x7F may be negative.
char LowerChar(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = LowerChar(c);
  return out;
}

// The other 3xx codes, such as 300 and 304, are left out, so Do returns them to the caller even
// with a Location.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Ends the exchange's bound once the body is done with.
class BoundBody final : public Body {
 public:
  BoundBody(BodyPtr inner, CancelFunc cancel) : inner_(std::move(inner)), cancel_(std::move(cancel)) {}
  // A response dropped without being read still ends its bound here. After an explicit Close the
  // inner body is closed a second time, so it must accept repeated closes.
  ~BoundBody() override { Close(); }

  boost::asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    auto r = co_await inner_->Read(buf);
    // The end of the body arrives as an error too, so a fully read body releases its bound without
    // waiting for Close.
    if (!r) Release();
    co_return r;
  }
  void Close() override {
    inner_->Close();
    Release();
  }

 private:
  void Release() {
    // The exchange empties cancel_ before the call, so the end of the body, Close and the
    // destructor may all come here and the function still runs once.
    if (cancel_) std::exchange(cancel_, nullptr)();
  }
  BodyPtr inner_;
  CancelFunc cancel_;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Headers

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerChar(a[i]) != LowerChar(b[i])) return false;
  }
  return true;
}

// The new field goes to the end, with the new spelling: "A: 1", "B: 2" after Set("a", "3") is "B:
// 2", "a: 3". Del has to come first, as the name is moved from afterwards.
void Headers::Set(std::string name, std::string value) {
  Del(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

// The name must not point into a stored field, because erase_if moves fields while it is still
// comparing.
void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

// A missing field and one with an empty value look the same here; Has tells them apart.
std::string Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) return f.second;
  }
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) out.push_back(f.second);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.first, name); });
}

// ---------------------------------------------------------------------------------------
// URLs

std::string Url::HostPort() const { return JoinHostPort(host, port); }

std::string Url::Authority() const {
  // Only the scheme's own default counts: https with an explicit 443 gives the bare host, while
  // http with 443 keeps ":443".
  const bool default_port = (scheme == "https" && port == 443) || (scheme == "http" && port == 80);
  if (explicit_port && !default_port) return JoinHostPort(host, port);
  // ParseUrl stores an IPv6 literal without its brackets, so they are put back here.
  if (host.find(':') != std::string::npos) return "[" + host + "]";
  return host;
}

std::string Url::String() const { return scheme + "://" + Authority() + target; }

Result<Url> ParseUrl(std::string_view text) {
  auto bad = [&](std::string_view why) { return Fail("parse \"" + std::string(text) + "\": " + std::string(why)); };
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return bad("missing protocol scheme");
  Url u;
  u.scheme = LowerAscii(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  // The fragment goes first, so that a '/' or '?' inside it is not taken for the start of the
  // target.
  auto hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto path_at = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, path_at);
  std::string_view target = path_at == std::string_view::npos ? std::string_view() : rest.substr(path_at);
  // The last '@' ends the user info, which may hold an earlier one.
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view port_text;
  // Colons inside brackets belong to the address, so a port is looked for only after the ']'. For
  // "[::1]:8080" end is 4, the host is the three characters "::1" and the port text is "8080".
  if (!authority.empty() && authority.front() == '[') {
    auto end = authority.find(']');
    if (end == std::string_view::npos) return bad("missing ']' in host");
    u.host = std::string(authority.substr(1, end - 1));
    std::string_view after = authority.substr(end + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("invalid port");
      port_text = after.substr(1);
      u.explicit_port = true;
    }
  } else {
    auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      authority = authority.substr(0, colon);
      // Set even when nothing follows the colon, so that "host:" is refused below instead of
      // getting the default port.
      u.explicit_port = true;
    }
    u.host = LowerAscii(authority);
  }
  if (u.host.empty()) return bad("missing host");
  if (u.explicit_port) {
    // Five digits keep v at 99999 or less, so it cannot overflow before the range check.
    if (port_text.empty() || port_text.size() > 5) return bad("invalid port");
    unsigned v = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return bad("invalid port");
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v == 0 || v > 65535) return bad("invalid port");
    u.port = static_cast<uint16_t>(v);
  } else if (u.scheme == "https") {
    u.port = 443;
  } else if (u.scheme == "http") {
    u.port = 80;
  }
  if (target.empty()) {
    u.target = "/";
  } else if (target.front() == '?') {
    u.target = "/" + std::string(target);
  } else {
    u.target = std::string(target);
  }
  return u;
}

Result<Url> ResolveReference(const Url& base, std::string_view ref) {
  if (ref.find("://") != std::string_view::npos) return ParseUrl(ref);
  // Has to be tested before the single '/', or the host in "//host/path" would be taken for a
  // path.
  if (ref.starts_with("//")) return ParseUrl(base.scheme + ":" + std::string(ref));
  // The remaining forms change only the target; scheme, host and port stay those of the base.
  Url u = base;
  if (ref.empty()) return u;
  if (ref.front() == '/') {
    u.target = std::string(ref);
    return u;
  }
  if (ref.front() == '?') {
    // Without a query in the base, find gives npos and substr keeps the whole target.
    u.target = base.target.substr(0, base.target.find('?')) + std::string(ref);
    return u;
  }
  // The query is cut before the last '/' is looked for, since it may contain one. With base target
  // "/a/b?x=1" and ref "c", the path goes from "/a/b" to "/a/", and the result is "/a/c".
  std::string path = base.target.substr(0, base.target.find('?'));
  path = path.substr(0, path.rfind('/') + 1);
  u.target = path + std::string(ref);
  return u;
}

std::string StatusText(int code) {
  // The reason phrases of RFC 9110 and the other registered codes.
  static const std::pair<int, const char*> kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  std::string out = std::to_string(code) + " ";
  for (const auto& [c, phrase] : kPhrases) {
    if (c == code) return out + phrase;
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Going through unsigned char keeps the table indexes below in range for bytes above 0x7F. Each
  // byte of a UTF-8 sequence is escaped by itself.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // '/' is 0x2F and becomes "%2F"; a literal '+' becomes "%2B", which keeps it apart from an
      // escaped space.
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Trace

Context WithTrace(const Context& ctx, TracePtr trace) { return ctx.WithValue(kTraceKey, std::move(trace)); }

// The pointer shares no ownership, so it must not be used after the context and other holders of
// the trace are gone. It is null both without a trace and with a null one attached.
const Trace* TraceOf(const Context& ctx) {
  const TracePtr* t = ctx.Value(kTraceKey);
  return t ? t->get() : nullptr;
}

// ---------------------------------------------------------------------------------------
// Bodies

boost::asio::awaitable<BodyText> ReadBody(BodyPtr body, size_t limit) {
  BodyText out;
  std::vector<uint8_t> chunk(32 * 1024);
  for (;;) {
    size_t want = chunk.size();
    // Asks for one byte more than the limit leaves, to tell a body that ends at the limit from one
    // that goes on. With limit 10 and 10 bytes held, want is 1: end of stream leaves truncated
    // false, while an eleventh byte is cut off and sets it. The size never exceeds the limit here,
    // so the subtraction cannot wrap.
    if (limit > 0) want = std::min(want, limit - out.data.size() + 1);
    std::span<uint8_t> into(chunk.data(), want);
    auto r = co_await body->Read(into);
    if (!r) {
      // A broken read does not discard the bytes already collected; the error is returned beside
      // them.
      if (!IsEof(r.error())) out.err = r.error();
      break;
    }
    out.data.append(reinterpret_cast<const char*>(chunk.data()), *r);
    if (limit > 0 && out.data.size() > limit) {
      out.data.resize(limit);
      out.truncated = true;
      break;
    }
  }
  body->Close();
  co_return out;
}

// ---------------------------------------------------------------------------------------
// Client

Client::Client(ClientOptions opts) : opts_(std::move(opts)) {
  // The default transport is made with its own default options and does not take over this
  // client's clock, which serves only the exchange's time-out.
  if (!opts_.transport) opts_.transport = Transport::New();
  if (!opts_.clock) opts_.clock = &SystemClock();
}

namespace {

// Closes a streamed body once, whoever gives up on it first: the connection engine or the
// client when the request fails before reaching one.
class CloseOnce final : public BodySource {
 public:
  explicit CloseOnce(BodySourcePtr inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<Result<size_t>> Read(Context ctx, std::span<uint8_t> buf) override {
    auto n = co_await inner_->Read(ctx, buf);
    co_return n;
  }
  void Close() override {
    // The atomic exchange picks one winner even when two tasks close at the same moment, which
    // keeps BodySource's promise of a single Close.
    if (!closed_.exchange(true)) inner_->Close();
  }

 private:
  BodySourcePtr inner_;
  std::atomic<bool> closed_{false};
};

}  // namespace

// Runs round trips until a response is not to be followed or something fails. The request is a
// copy, so rewriting it between hops leaves the caller's untouched. On each failure path cancel is
// called here; on success it passes to the returned body.
boost::asio::awaitable<Result<Response>> Client::Do(Context ctx, Request req) const {
  if (req.body_stream) req.body_stream = std::make_shared<CloseOnce>(std::move(req.body_stream));
  Context ectx = ctx;
  // Does nothing when there is no time-out, so the paths below can call cancel without asking.
  CancelFunc cancel = [] {};
  // Made once before the loop, so all hops share one time-out; a redirect does not restart it.
  if (opts_.timeout > Duration::zero()) {
    auto bound = WithTimeout(ctx, opts_.timeout, *opts_.clock);
    ectx = bound.first;
    cancel = bound.second;
  }
  // The coroutine holds its own reference to the transport, but opts_ is still read after each
  // round trip, so the Client must outlive the call.
  TransportPtr transport = opts_.transport;
  int redirects = 0;
  for (;;) {
    const std::string url = req.url;
    const std::string method = req.method;
    // The request is copied in, not moved, because a redirect needs it again.
    auto r = co_await transport->RoundTrip(ectx, req);
    if (!r) {
      // The transport may already have closed the stream; the CloseOnce wrapper makes this second
      // call harmless.
      if (req.body_stream) req.body_stream->Close();
      Error e = r.error();
      // Asked before cancel(), which ends ectx too.
      bool bound_passed = !ctx.Done() && ectx.Done() && ectx.Err() && ectx.Err()->Is(ErrorKind::kDeadlineExceeded);
      cancel();
      // When the time-out and not the caller's context ended the exchange, the engine may report
      // some other failure. The kind is then replaced so that callers can test for a deadline, and
      // the first error's text is kept.
      if (bound_passed && !e.Is(ErrorKind::kDeadlineExceeded)) {
        e = Error::OfKind(ErrorKind::kDeadlineExceeded,
                          "context deadline exceeded (whole exchange bound passed): " + e.Text());
      }
      co_return Fail(e.Wrap(detail::MethodWord(method) + " \"" + url + "\""));
    }
    Response resp = std::move(*r);
    // A streamed body has been at least partly consumed by now and cannot be sent again, so its
    // redirect goes back to the caller.
    if (!opts_.follow_redirects || req.body_stream || !IsRedirect(resp.status) || !resp.headers.Has("Location")) {
      // The time-out has to outlive this call to cover reading the body, so cancel is not run
      // here.
      resp.body = std::make_shared<BoundBody>(resp.body, cancel);
      co_return resp;
    }
    resp.body->Close();
    // With the limit at 10, ten redirects are followed and the eleventh redirect response fails;
    // with 0 the first one does.
    if (++redirects > opts_.max_redirects) {
      cancel();
      co_return Fail(Error::New(detail::MethodWord(method) + " \"" + url + "\": stopped after " +
                                std::to_string(opts_.max_redirects) + " redirects"));
    }
    // Parsed anew at each hop, so a relative Location resolves against the URL that sent it and
    // not the first one.
    auto base_url = ParseUrl(url);
    if (!base_url) {
      cancel();
      co_return Fail(base_url.error());
    }
    auto next = ResolveReference(*base_url, resp.headers.Get("Location"));
    if (!next) {
      cancel();
      co_return Fail(next.error().Wrap(detail::MethodWord(method) + " \"" + url + "\": bad redirect"));
    }
    // 303 turns every method but HEAD into GET, and 301 and 302 do so only for POST. A PUT
    // answered with 302, and anything answered with 307 or 308, keeps its method and body.
    if (resp.status == 303 || ((resp.status == 301 || resp.status == 302) && req.method == "POST")) {
      if (req.method != "HEAD") req.method = "GET";
      req.body.clear();
      req.headers.Del("Content-Type");
    }
    // Credentials given for one host are not carried to another. The request is changed in place,
    // so they stay off for later hops too, even one leading back to the first host.
    if (next->host != base_url->host) {
      req.headers.Del("Authorization");
      req.headers.Del("Cookie");
    }
    req.url = next->String();
  }
}

boost::asio::awaitable<Result<Fetched>> Client::Fetch(Context ctx, Request req, size_t limit) const {
  auto r = co_await Do(ctx, req);
  if (!r) co_return Fail(r.error());
  Fetched f;
  f.status = r->status;
  f.proto = r->proto;
  f.headers = r->headers;
  f.url = r->url;
  BodyPtr body = r->body;
  // A body that breaks off does not make Fetch fail: the result still holds the status and
  // headers, so callers must look at body.err and body.truncated as well. ReadBody also closes the
  // body, which ends the exchange's time-out.
  auto text = co_await ReadBody(body, limit);
  f.body = std::move(text);
  co_return f;
}

namespace detail {

// The mark travels as a payload found by its type, so IsRetryable does not depend on the error's
// text.
Error MarkRetryable(Error e) { return e.WithPayload(Retryable{}); }
bool IsRetryable(const Error& e) { return e.As<Retryable>() != nullptr; }

// Gives the form used in error texts: "POST" becomes "Post". An empty method counts as GET, and
// returning early for it also keeps method[0] and substr(1) valid.
std::string MethodWord(std::string_view method) {
  if (method.empty()) return "Get";
  std::string out(1, method[0]);
  out += LowerAscii(method.substr(1));
  return out;
}

}  // namespace detail

}  // namespace base::http
