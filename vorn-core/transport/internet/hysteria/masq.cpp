/*
 * Produces masquerade replies, either from files below one directory or by relaying the request to
 * an upstream site. NewFileServer and NewReverseProxy do the setup once and return a handler that
 * shares the result, an open directory or a parsed target with its transport, so requests in
 * flight keep it alive. A file request is decoded, opened and read on the blocking pool, while a
 * relayed one is awaited in its coroutine. Both build the whole reply in memory, which is why each
 * has a size cap.
 */
#include "vorn-core/transport/internet/hysteria/masq.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/http/http.h"
#include "base/task.h"
#include "vorn-core/common/errors/errors.h"

namespace vorn::hysteria {

namespace http3 = platform::http3;

namespace {

// Files above this size are not served (the reply is built in memory).
constexpr size_t kMaxFile = size_t{64} << 20;
// Upstream bodies above this size end the reply with 502.
constexpr size_t kMaxUpstreamBody = size_t{64} << 20;

// The nosniff header tells browsers to keep to the declared text type and not guess another from
// the body.
http3::Response Plain(int status, std::string body) {
  http3::Response r;
  r.status = status;
  r.headers = {{"content-type", "text/plain; charset=utf-8"}, {"x-content-type-options", "nosniff"}};
  r.body = std::move(body);
  return r;
}

// Gives -1 for anything but a hex digit; Unescape relies on the sign to reject a bad escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX decoding of a URL path; nullopt for a malformed escape or an encoded NUL.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Two characters must follow the percent sign: "%4" is refused, while "%41" gives 4 * 16 + 1 =
    // 65, the letter A.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = HexValue(s[i + 1]);
    const int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    const char c = static_cast<char>(hi * 16 + lo);
    // The path is later passed on as a C string, where a NUL would cut it short and open something
    // other than what was checked.
    if (c == '\0') return std::nullopt;
    out.push_back(c);
    // With the loop's own step this passes the whole escape, so decoding happens once: "%2541"
    // becomes "%41" and not "A".
    i += 2;
  }
  return out;
}

// Bytes outside the list become %XX, so a space (0x20) turns into "%20". "?", "#" and "%" are
// escaped too, which keeps a file name from starting a query or a fragment. The loop variable is
// unsigned, so bytes from 0x80 up give valid table indexes.
std::string PathEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '!' || c == '$' || c == '&' ||
        c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '=' || c == ':' ||
        c == '@') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Works in one pass, so the "&" of an entity just written is not escaped again. Both kinds of
// quote are covered, which makes the result fit for an attribute value as well as for text.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// The segments of "/" + path after resolving "." and ".." lexically; ".." never climbs
// above the root.
std::vector<std::string> CleanSegments(std::string_view path) {
  // For "/a/./b/../c" the list grows to a, b, loses b at "..", and ends as a, c. Empty segments
  // from doubled slashes are dropped.
  std::vector<std::string> out;
  size_t i = 0;
  // The bound includes path.size(), so a path ending in a slash gives one last empty segment,
  // which is skipped; j + 1 then ends the loop.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!seg.empty() && seg != ".") {
      out.emplace_back(seg);
    }
    i = j + 1;
  }
  return out;
}

// Sole owner of a descriptor, with -1 meaning none. Moving leaves -1 behind and copying is
// disabled, so no descriptor is closed twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens `rel` below the directory `dirfd`: the kernel refuses any resolution (through
// "..", an absolute symbolic link or a link that climbs out) that leaves the directory.
int OpenBeneath(int dirfd, const std::string& rel) {
  open_how how{};
  // O_NONBLOCK keeps the open of a FIFO with no writer from hanging a worker; ServeFile then
  // answers 404 for it because it is not a regular file.
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // Returns -1 with errno set on failure, and callers read errno straight away. A path that would
  // leave the directory fails with EXDEV.
  const long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
  return static_cast<int>(fd);
}

// The extension decides first; the content is examined when there is none or the table lacks it.
std::string_view ContentTypeOf(std::string_view name, std::string_view head) {
  struct Entry {
    const char* ext;
    const char* type;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".avif", "image/avif"},
      {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".mp3", "audio/mpeg"},
  };
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(name.substr(dot));
    // The cast to an unsigned byte matters, since tolower is undefined for negative values other
    // than EOF.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](char c) { return std::tolower(uint8_t(c)); });
    for (const auto& e : kTypes) {
      if (ext == e.ext) return e.type;
    }
  }
  // Looks at up to 512 bytes and takes control characters other than newline, return, tab and form
  // feed as a sign of binary data. Bytes from 0x80 up pass, so UTF-8 counts as text, and so does
  // an empty file.
  const std::string_view probe = head.substr(0, 512);
  const bool text = std::none_of(probe.begin(), probe.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f';
  });
  return text ? "text/plain; charset=utf-8" : "application/octet-stream";
}

// gmtime_r fills a local struct, as several pool threads may format dates at once. Time 0 gives
// "Thu, 01 Jan 1970 00:00:00 GMT".
std::string HttpDate(time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

http3::Response Redirect(std::string location) {
  http3::Response r;
  r.status = 301;
  r.headers = {{"location", std::move(location)}};
  return r;
}

// EXDEV and ELOOP are among the ways the kernel refuses a link in OpenBeneath; they get the same
// 404 as a missing file, so the reply does not tell the two apart.
http3::Response ErrnoReply(int err) {
  if (err == EACCES || err == EPERM) return Plain(403, "403 Forbidden\n");
  if (err == ENOENT || err == ENOTDIR || err == EXDEV || err == ELOOP || err == ENAMETOOLONG) {
    return Plain(404, "404 page not found\n");
  }
  return Plain(500, "500 Internal Server Error\n");
}

// Reads a whole regular file from an open descriptor.
std::optional<std::string> ReadAll(int fd, size_t size) {
  std::string out(size, '\0');
  size_t at = 0;
  while (at < size) {
    const ssize_t n = ::pread(fd, out.data() + at, size - at, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // The file became shorter after its size was taken; the resize below drops the unread tail.
    // Growth is ignored, since reading stops at the given size.
    if (n == 0) break;
    at += static_cast<size_t>(n);
  }
  out.resize(at);
  return out;
}

http3::Response FileReply(int fd, const struct stat& st, const std::string& name) {
  // Checked before the buffer is allocated. A file of exactly 64 MiB is still served.
  if (static_cast<uint64_t>(st.st_size) > kMaxFile) return Plain(500, "500 Internal Server Error\n");
  auto body = ReadAll(fd, static_cast<size_t>(st.st_size));
  if (!body) return ErrnoReply(errno);
  http3::Response r;
  r.status = 200;
  // The type is worked out from the body here, before the body is moved into the reply.
  r.headers = {{"content-type", std::string(ContentTypeOf(name, *body))},
               {"last-modified", HttpDate(st.st_mtime)},
               {"accept-ranges", "none"}};
  r.body = std::move(*body);
  return r;
}

http3::Response Listing(int fd) {
  // fdopendir takes over the descriptor and closedir closes it, so it gets a duplicate and the
  // caller's Fd stays valid.
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return ErrnoReply(errno);
  DIR* d = ::fdopendir(dup);
  if (!d) {
    // Saved first, because close may overwrite errno.
    const int e = errno;
    ::close(dup);
    return ErrnoReply(e);
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    std::string name(n);
    struct stat st {};
    // The zero flag follows symbolic links, so a link to a directory is marked with a slash too.
    // An entry that cannot be examined is listed without one.
    if (::fstatat(fd, e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode)) name += '/';
    names.push_back(std::move(name));
  }
  ::closedir(d);
  // readdir gives no fixed order, so sorting keeps the page the same from one request to the next.
  std::sort(names.begin(), names.end());
  http3::Response r;
  r.status = 200;
  r.headers = {{"content-type", "text/html; charset=utf-8"}};
  r.body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& n : names) {
    r.body += "<a href=\"" + HtmlEscape(PathEscape(n)) + "\">" + HtmlEscape(n) + "</a>\n";
  }
  r.body += "</pre>\n";
  return r;
}

// One request against the directory `rootfd`; runs on the worker pool.
http3::Response ServeFile(int rootfd, const std::string& rawPath, const std::string& method) {
  const std::string_view target = rawPath;
  // "/a?x=1" splits into "/a" and "?x=1". The query keeps its question mark, so redirects can
  // append it as it is.
  const std::string_view pathPart = target.substr(0, target.find('?'));
  const std::string_view query = target.size() > pathPart.size() ? target.substr(pathPart.size()) : "";
  // Decoding comes before the split into segments, so "%2e%2e" is resolved just like "..".
  auto decoded = Unescape(pathPart);
  if (!decoded) return Plain(400, "400 Bad Request\n");
  const std::vector<std::string> segs = CleanSegments(*decoded);
  // Starting from "." keeps the path relative: "/a/b" becomes "./a/b", and the root itself is ".".
  std::string rel = ".";
  for (const auto& s : segs) rel += "/" + s;
  // Recorded here because CleanSegments loses the final slash, which decides the redirects below.
  const bool trailing = !decoded->empty() && decoded->back() == '/';
  const std::string last = segs.empty() ? "" : segs.back();

  // ".../index.html" is served as its directory.
  if (last == "index.html" && !trailing) return Redirect("./" + std::string(query));

  Fd f(OpenBeneath(rootfd, rel));
  if (f.fd < 0) return ErrnoReply(errno);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return ErrnoReply(errno);
  http3::Response r;
  if (S_ISDIR(st.st_mode)) {
    // Without the final slash, relative links in the page would resolve against the parent
    // directory. "/docs" is sent to "docs/"; the root has no name to redirect to and is exempt.
    if (!trailing && !segs.empty()) return Redirect(PathEscape(last) + "/" + std::string(query));
    // Opened from the root under the same restrictions, so an index link that leaves the directory
    // is refused and the listing is shown instead.
    Fd index(OpenBeneath(rootfd, rel + "/index.html"));
    struct stat ist {};
    if (index.fd >= 0 && ::fstat(index.fd, &ist) == 0 && S_ISREG(ist.st_mode)) {
      r = FileReply(index.fd, ist, "index.html");
    } else {
      r = Listing(f.fd);
    }
  } else if (S_ISREG(st.st_mode)) {
    // A file has no final slash: "/a.txt/" is sent to "../a.txt", which resolves to "/a.txt".
    if (trailing) return Redirect("../" + PathEscape(last) + std::string(query));
    r = FileReply(f.fd, st, last);
  } else {
    return Plain(404, "404 page not found\n");
  }
  // Dropped this late because the content type may depend on the bytes read.
  if (method == "HEAD") r.body.clear();
  return r;
}

struct FileRoot {
  Fd fd;
};

boost::asio::awaitable<http3::Response> ServeFileAsync(std::shared_ptr<FileRoot> root, base::Context ctx,
                                                       http3::ServerRequest req) {
  const int rootfd = root->fd.fd;
  const std::string path = req.path;
  const std::string method = req.method;
  // root is captured to keep the descriptor open until the worker is done, even if the coroutine
  // and the handler are gone by then.
  auto serve = [root, rootfd, path, method] { return ServeFile(rootfd, path, method); };
  auto r = co_await base::RunBlocking(ctx, std::move(serve));
  if (!r) co_return Plain(500, "500 Internal Server Error\n");
  co_return std::move(*r);
}

// These headers concern a single connection and must not be relayed; a Connection header can add
// further names to the fixed list.
bool HopByHop(std::string_view name, const std::vector<std::string>& listed) {
  static constexpr std::string_view kHop[] = {
      "connection", "proxy-connection",  "keep-alive", "proxy-authenticate", "proxy-authorization", "te",
      "trailer",    "transfer-encoding", "upgrade"};
  for (auto h : kHop) {
    if (base::http::EqualFold(name, h)) return true;
  }
  for (const auto& l : listed) {
    if (base::http::EqualFold(name, l)) return true;
  }
  return false;
}

// The names a Connection header lists.
std::vector<std::string> ConnectionTokens(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    size_t i = 0;
    while (i <= v.size()) {
      size_t j = v.find(',', i);
      if (j == std::string::npos) j = v.size();
      std::string t = v.substr(i, j - i);
      // For a blank item find_first_not_of returns npos and the erase empties the string. The next
      // line then computes npos + 1 = 0, which is harmless, and the item is skipped.
      t.erase(0, t.find_first_not_of(" \t"));
      t.erase(t.find_last_not_of(" \t") + 1);
      if (!t.empty()) out.push_back(std::move(t));
      i = j + 1;
    }
  }
  return out;
}

// "/a" + "/b" -> "/a/b", with exactly one slash between.
std::string JoinPath(std::string_view a, std::string_view b) {
  const bool as = !a.empty() && a.back() == '/';
  const bool bs = !b.empty() && b.front() == '/';
  // One slash is dropped when both sides bring one: "/base/" and "/x" give "/base/x". An empty
  // first part with "/x" reaches the last line and stays "/x".
  if (as && bs) return std::string(a) + std::string(b.substr(1));
  if (!as && !bs) return std::string(a) + "/" + std::string(b);
  return std::string(a) + std::string(b);
}

// Filled once by NewReverseProxy and then read by every request of that handler.
struct Upstream {
  base::http::Url target;
  std::string targetPath, targetQuery;
  bool rewriteHost = false;
  base::http::TransportPtr transport;
};

boost::asio::awaitable<http3::Response> Forward(std::shared_ptr<Upstream> up, base::Context ctx,
                                                http3::ServerRequest req) {
  const std::string_view target = req.path;
  const std::string_view reqPath = target.substr(0, target.find('?'));
  std::string reqQuery = target.size() > reqPath.size() ? std::string(target.substr(reqPath.size() + 1)) : "";
  std::string url = up->target.scheme + "://" + up->target.HostPort() + JoinPath(up->targetPath, reqPath);
  // The target's own query goes first: target "/base?k=1" and request "/x?y=2" give
  // "/base/x?k=1&y=2". The ampersand is added when both parts are non-empty.
  std::string query = up->targetQuery;
  if (!query.empty() && !reqQuery.empty()) query += "&";
  query += reqQuery;
  if (!query.empty()) url += "?" + query;

  base::http::Request out;
  out.method = req.method;
  out.url = std::move(url);
  std::vector<std::string> connection;
  // A separate pass first, because a Connection header may name a header that stands before it.
  for (const auto& h : req.headers) {
    if (base::http::EqualFold(h.name, "connection")) connection.push_back(h.value);
  }
  const auto listed = ConnectionTokens(connection);
  for (const auto& h : req.headers) {
    if (HopByHop(h.name, listed) || base::http::EqualFold(h.name, "host")) continue;
    out.headers.Add(h.name, h.value);
  }
  // The client's authority is kept unless rewriting is on or the request had none; the copy loop
  // skipped Host, so this is the value that counts.
  out.headers.Set("Host", up->rewriteHost || req.authority.empty() ? up->target.Authority() : req.authority);
  if (!req.remote.host.empty()) {
    // Read back after the copy, so a chain sent by the client is extended: "a" with remote host
    // "b" becomes "a, b".
    std::string xff = out.headers.Get("X-Forwarded-For");
    out.headers.Set("X-Forwarded-For", xff.empty() ? req.remote.host : xff + ", " + req.remote.host);
  }
  out.body = std::move(req.body);

  http3::Response bad;
  bad.status = 502;
  auto resp = co_await up->transport->RoundTrip(ctx, std::move(out));
  if (!resp) {
    errors::LogDebug(ctx, "masquerade proxy: ", resp.error().Text());
    co_return bad;
  }
  auto body = co_await base::http::ReadBody(resp->body, kMaxUpstreamBody);
  // Nothing has been sent to the client yet, so a body that breaks off or passes the cap can still
  // turn into a clean 502.
  if (body.err || body.truncated) co_return bad;
  http3::Response r;
  r.status = resp->status;
  // The response has its own Connection header, so its list is built anew and not taken from the
  // request.
  const auto respListed = ConnectionTokens(resp->headers.Values("Connection"));
  for (const auto& [k, v] : resp->headers.List()) {
    if (HopByHop(k, respListed) || base::http::EqualFold(k, "content-length")) continue;
    r.headers.push_back({k, v});
  }
  if (req.method != "HEAD") r.body = std::move(body.data);
  co_return r;
}

}  // namespace

base::Result<MasqHandler> NewFileServer(const std::filesystem::path& root) {
  if (root.empty()) return base::Fail(errors::New("masq_file is empty"));
  auto fr = std::make_shared<FileRoot>();
  // Every lookup starts from this descriptor, so renaming the path later does not change which
  // directory is served.
  fr->fd.fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fr->fd.fd < 0) return base::Fail(base::Error::FromErrno(errno, "open " + root.string()));
  return MasqHandler(
      [fr](base::Context ctx, http3::ServerRequest req) { return ServeFileAsync(fr, std::move(ctx), std::move(req)); });
}

base::Result<MasqHandler> NewReverseProxy(const std::string& target, bool rewriteHost, bool insecure) {
  auto u = base::http::ParseUrl(target);
  if (!u) return base::Fail(u.error());
  auto up = std::make_shared<Upstream>();
  up->target = *u;
  const std::string_view t = u->target;
  const auto q = t.find('?');
  // The parsed target holds path and query together: "/base?k=1" is stored as "/base" and "k=1".
  // With no question mark q is npos and the whole string is the path.
  up->targetPath = std::string(t.substr(0, q));
  if (q != std::string_view::npos) up->targetQuery = std::string(t.substr(q + 1));
  up->rewriteHost = rewriteHost;
  base::http::TransportOptions to;
  to.insecure_skip_verify = insecure;
  up->transport = base::http::Transport::New(std::move(to));
  return MasqHandler(
      [up](base::Context ctx, http3::ServerRequest req) { return Forward(up, std::move(ctx), std::move(req)); });
}

}  // namespace vorn::hysteria
