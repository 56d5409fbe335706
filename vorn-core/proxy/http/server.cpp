/*
 * Serves HTTP proxy connections: a loop reads a request, checks credentials, works out the target,
 * and then either turns the connection into a tunnel for CONNECT or forwards the request and
 * relays the answer. Forwarding runs two tasks, one for each direction, which share an exchange
 * record and stop each other on the first failure. A single client stream lasts for the whole
 * loop, because bytes read ahead belong to the next request or to the tunnel. The loop goes on
 * only if the client asked for it and the answer had a known end.
 */
#include "vorn-core/proxy/http/server.h"

#include <algorithm>

#include "base/base64.h"
#include "vorn-core/common/buf/readers.h"
#include "vorn-core/common/buf/writers.h"
#include "vorn-core/common/common.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/log/log.h"
#include "vorn-core/common/protocol/http/headers.h"
#include "vorn-core/common/session/session.h"
#include "vorn-core/common/task/task.h"
#include "vorn-core/core/instance.h"
#include "vorn-core/proxy/direct_copy.h"
#include "vorn-core/proxy/http/http.h"
#include "vorn-core/proxy/http/message.h"

namespace vorn::http {

namespace asio = boost::asio;

namespace {

// The zero Content-Length lets the client see the answer as complete at once, without waiting for
// the connection to close.
constexpr std::string_view kResponse400 =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nProxy-Connection: close\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kResponse503 =
    "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nProxy-Connection: close\r\nContent-Length: 0\r\n\r\n";
// The longest interim (1xx) answer passed on.
constexpr size_t kMax1xxBytes = 1024;

// The casts to unsigned char are needed because isspace and tolower are undefined for negative
// values, which bytes above 127 can be. " Keep-Alive " becomes "keep-alive".
std::string LowerTrim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// `text` is only borrowed, so its bytes must stay in place until the write has finished. Callers
// await the call directly, which keeps even a local string alive long enough.
asio::awaitable<base::Result<void>> WriteFixed(base::ConnPtr conn, base::Context ctx, std::string_view text) {
  const std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  auto r = co_await conn->Write(ctx, b);
  co_return r;
}

// Serves the bytes the request reader already holds before the connection's own data.
class prefixReader final : public buf::Reader, public common::Interruptible {
 public:
  prefixReader(std::string prefix, std::shared_ptr<buf::Reader> inner)
      : prefix_(std::move(prefix)), inner_(std::move(inner)) {}
  asio::awaitable<buf::ReadResult> ReadMultiBuffer() override {
    // The held bytes are returned alone, without touching the connection: the client may be
    // waiting for a reply to them and send nothing more until it comes.
    if (!prefix_.empty()) {
      buf::ReadResult r;
      buf::MergeBytes(r.mb, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(prefix_.data()), prefix_.size()));
      // Without this the same bytes would be served again on each call and the connection never
      // read.
      prefix_.clear();
      co_return r;
    }
    auto r = co_await inner_->ReadMultiBuffer();
    co_return r;
  }
  void Interrupt() override { (void)common::Interrupt(inner_); }

 private:
  std::string prefix_;
  std::shared_ptr<buf::Reader> inner_;
};

// The closing blank line is left out so that callers can add headers of their own before they end
// the head.
std::string HeadText(const base::http::Headers& h) {
  std::string out;
  for (const auto& [k, v] : h.List()) out += k + ": " + v + "\r\n";
  return out;
}

// The request line and headers in origin form, to go out with "Connection: close".
std::string OriginForm(const RequestHead& req) {
  std::string out = req.method + " " + (req.pathQuery.empty() ? "/" : req.pathQuery) + " HTTP/1.1\r\n";
  // Host comes from the field, not the header list; handlePlainHTTP has by then replaced it with
  // the URL's host if there was one.
  out += "Host: " + req.host + "\r\n";
  out += HeadText(req.headers);
  // CopyBody writes a chunked body out as chunks again, so the head must announce that framing.
  if (req.body.kind == Framing::Kind::kChunked) out += "Transfer-Encoding: chunked\r\n";
  out += "Connection: close\r\n\r\n";
  return out;
}

// What one forwarded request shares with its two tasks.
struct exchange {
  base::Context ctx;
  // Both live as long as the tasks, which may outlast the caller's wait when its context ends.
  RequestHead req;
  std::shared_ptr<Stream> client;
  base::ConnPtr conn;
  transport::Link link;
  // Cleared by ResponseTask when no answer could be read or when the answer's end is not known
  // from its head.
  bool keepAlive = true;
  std::optional<base::Error> err;

  // The first failure ends the exchange: the link is interrupted and the client's
  // connection closed, so that the other task ends too.
  void Fail(base::Error e) {
    // The other task often fails just because this function closed things under it. Keeping the
    // first error preserves the real cause.
    if (err) return;
    err = std::move(e);
    (void)common::Interrupt(link.Reader);
    (void)common::Interrupt(link.Writer);
    conn->Close();
  }
};

asio::awaitable<base::Result<void>> RequestTask(std::shared_ptr<exchange> x) {
  auto sink = WriterSink(x->link.Writer);
  // The head goes first, then exactly as much of the client stream as the framing covers, which
  // leaves the stream at the start of the next request. A failed head write skips the body.
  auto w = co_await sink->WriteText(OriginForm(x->req));
  if (w) w = co_await CopyBody(*x->client, x->req.body, *sink);
  if (!w) co_return base::Fail(errors::New("failed to write whole request").Base(w.error()).AtWarning());
  co_return base::Ok();
}

// Passes interim answers on as they are and returns the final head.
asio::awaitable<base::Result<ResponseHead>> readResponseAndHandle100Continue(Stream& in, std::string method,
                                                                             base::ConnPtr conn, base::Context ctx) {
  for (;;) {
    // Peeking leaves the bytes for whichever read follows. "HTTP/1.1 100 " is 13 characters long,
    // and index 9, after the version and a space, is the first status digit. Shorter input falls
    // through to ReadResponse.
    const std::string first = co_await in.Peek(13);
    if (first.size() == 13 && first.rfind("HTTP/1.", 0) == 0 && first[9] == '1') {
      auto head = co_await in.ReadUntil("\r\n\r\n", kMax1xxBytes);
      if (!head) {
        // The size limit is recognised by its error text, so this string must stay the same as the
        // one the stream reports.
        if (head.error().Text() == "header too long") {
          co_return base::Fail(errors::New("too big http 1xx response").ToBase());
        }
        co_return base::Fail(errors::New("failed to read http 1xx response").Base(head.error()).ToBase());
      }
      (void)co_await WriteFixed(conn, ctx, *head);
      // Several interim answers may come before the final one, so the next head is checked in the
      // same way.
      continue;
    }
    // The method is needed for the framing: an answer to HEAD may state a length and still have no
    // body.
    auto r = co_await ReadResponse(in, method);
    co_return r;
  }
}

asio::awaitable<base::Result<void>> ResponseTask(std::shared_ptr<exchange> x) {
  Stream in(ReaderSource(x->link.Reader));
  auto resp = co_await readResponseAndHandle100Continue(in, x->req.method, x->conn, x->ctx);
  if (!resp) {
    errors::LogWarningInner(x->ctx, resp.error(), "failed to read response from ", x->req.host);
    (void)co_await WriteFixed(x->conn, x->ctx, kResponse503);
    x->keepAlive = false;
    // The client was sent a 503 instead, so this counts as success. Reporting a failure would have
    // Settle close the connection; the cleared keepAlive ends the serving loop instead.
    co_return base::Ok();
  }
  // The target's own connection headers must go before the proxy adds its own below, or the client
  // could receive two sets that disagree.
  RemoveHopByHopHeaders(resp->headers);
  std::string head = "HTTP/1.1 " + std::to_string(resp->status) + " " + resp->reason + "\r\n" + HeadText(resp->headers);
  // With no body or a stated length, such as Content-Length: 3, the connection is offered for
  // reuse. For a body that runs until close, closing is the only end mark the client gets; chunked
  // answers also close here.
  const bool known = resp->body.kind == Framing::Kind::kNone || resp->body.kind == Framing::Kind::kLength;
  if (known) {
    head += "Proxy-Connection: keep-alive\r\nConnection: keep-alive\r\nKeep-Alive: timeout=60\r\n";
  } else {
    if (resp->body.kind == Framing::Kind::kChunked) head += "Transfer-Encoding: chunked\r\n";
    head += "Connection: close\r\n";
    x->keepAlive = false;
  }
  head += "\r\n";
  auto sink = ConnSink(x->conn, x->ctx);
  auto w = co_await sink->WriteText(std::move(head));
  if (w) w = co_await CopyBody(in, resp->body, *sink);
  if (!w) co_return base::Fail(errors::New("failed to write response").Base(w.error()).AtWarning());
  co_return base::Ok();
}

// An asio awaitable is lazy, so the task starts only when awaited here. Its failure goes to Fail,
// which unblocks the other task, while this wrapper always reports success.
asio::awaitable<base::Result<void>> Settle(std::shared_ptr<exchange> x, asio::awaitable<base::Result<void>> task) {
  auto r = co_await std::move(task);
  if (!r) x->Fail(r.error());
  co_return base::Ok();
}

}  // namespace

std::optional<std::pair<std::string, std::string>> parseBasicAuth(std::string_view value) {
  constexpr std::string_view prefix = "Basic ";
  // On a value shorter than the prefix, substr returns what there is, so an empty header compares
  // unequal instead of throwing.
  if (value.substr(0, prefix.size()) != prefix) return std::nullopt;
  auto decoded = base::DecodeBase64(value.substr(prefix.size()));
  if (!decoded) return std::nullopt;
  const std::string text(decoded->begin(), decoded->end());
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  // For "bob:" the colon is at 3 and substr(4) starts right at the end, which is valid and gives
  // an empty password.
  return std::make_pair(text.substr(0, colon), text.substr(colon + 1));
}

base::Result<std::shared_ptr<Server>> NewServer(const base::Context& ctx, const proxy::http::ServerConfig& config,
                                                base::Clock& clock) {
  std::shared_ptr<policy::Manager> pm;
  if (auto instance = core::FromContext(ctx)) {
    pm = std::dynamic_pointer_cast<policy::Manager>(instance->GetFeature(policy::ManagerType()));
  }
  // Reached when the context has no instance and also when the feature is absent or of another
  // type, since the cast then gives null.
  if (!pm) pm = std::make_shared<policy::DefaultManager>();
  return std::make_shared<Server>(config, std::move(pm), clock);
}

asio::awaitable<base::Result<void>> Server::Process(base::Context ctx, net::Network network, base::ConnPtr conn,
                                                    std::shared_ptr<routing::Dispatcher> dispatcher) {
  auto r = co_await ProcessWithFirstbyte(std::move(ctx), network, std::move(conn), std::move(dispatcher), "");
  co_return r;
}

asio::awaitable<base::Result<void>> Server::ProcessWithFirstbyte(base::Context ctx, net::Network, base::ConnPtr conn,
                                                                 std::shared_ptr<routing::Dispatcher> dispatcher,
                                                                 std::string first) {
  auto in = session::InboundFromContext(ctx);
  if (!in) {
    in = std::make_shared<session::Inbound>();
    ctx = session::ContextWithInbound(ctx, in);
  }
  in->Name = "http";
  // The value 2 marks a raw connection without security, which handleConnect lowers to 1 when it
  // sets up the tunnel. A 3 is left as it is.
  in->CanSpliceCopy = proxy::IsRAWTransportWithoutSecurity(conn) ? 2 : 3;
  auto user = std::make_shared<protocol::MemoryUser>();
  user->Level = config_.user_level();
  in->User = user;
  const policy::Session p = policyManager_ ? policyManager_->ForLevel(config_.user_level()) : policy::SessionDefault();

  // This stream must outlive single requests: a read may take in the start of the next one, and a
  // new stream for each request would lose those bytes.
  auto reader = std::make_shared<Stream>(ConnSource(conn, ctx), std::move(first));
  const base::Context connCtx = ctx;
  for (;;) {
    // The deadline also covers the wait between requests, so an idle kept-alive connection ends
    // after the handshake timeout.
    conn->SetReadDeadline(clock_.Now() + p.Timeouts.Handshake);
    auto req = co_await ReadRequest(*reader);
    if (!req) {
      // Both are ordinary ends of a kept-alive connection, so they are not raised to a warning.
      const bool quiet = base::IsEndOfStream(req.error()) || base::IsTimeout(req.error());
      // A request that was read but makes no sense gets an answer; a broken stream none.
      if (errors::RecordOf(req.error()) != nullptr) {
        (void)co_await WriteFixed(conn, ctx, kResponse400);
      }
      auto e = errors::New("failed to read http request").Base(req.error());
      if (!quiet) e.AtWarning();
      co_return base::Fail(e.ToBase());
    }
    if (!config_.accounts().empty()) {
      auto creds = parseBasicAuth(req->headers.Get("Proxy-Authorization"));
      // Credentials are checked on each request, not once per connection. After a 407 the
      // connection is not read again, and the client has to connect anew.
      if (!creds || !HasAccount(config_, creds->first, creds->second)) {
        auto w = co_await WriteFixed(conn, ctx, kResponse407);
        co_return w;
      }
      // The e-mail goes into a copy, as the anonymous user object is shared by the whole
      // connection.
      auto authed = std::make_shared<protocol::MemoryUser>(*user);
      authed->Email = creds->first;
      in->User = authed;
    }
    errors::LogInfo(ctx, "request to Method [", req->method, "] Host [", req->host, "] with URL [", req->target, "]");
    // The handshake limit must be lifted here, or it would cut off a long body or tunnel.
    conn->SetReadDeadline(std::nullopt);

    // Only an https URL gives 443. A CONNECT target has no scheme, so its default is 80.
    const net::Port defaultPort(req->scheme == "https" ? 443 : 80);
    const std::string hostText = req->urlHost.empty() ? req->host : req->urlHost;
    auto dest = ParseHost(hostText, defaultPort);
    if (!dest) {
      co_return base::Fail(errors::New("malformed proxy host: ", hostText).Base(dest.error()).AtWarning().ToBase());
    }
    auto access = std::make_shared<log::AccessMessage>();
    access->From = conn->RemoteAddr().String();
    access->To = req->target;
    access->Status = std::string(log::AccessAccepted);
    access->Reason = "";
    access->Email = in->User ? in->User->Email : "";
    // Derived from connCtx and not from the previous request's context, so that access messages
    // don't pile up over a kept-alive connection.
    const base::Context reqCtx = log::ContextWithAccessMessage(connCtx, access);

    if (base::http::EqualFold(req->method, "CONNECT")) {
      auto r = co_await handleConnect(reqCtx, *dest, conn, *reader, dispatcher);
      co_return r;
    }
    // This must be read before handlePlainHTTP, which strips hop-by-hop headers from the same
    // request object. A client that doesn't send the header gets one request per connection.
    const bool clientKeepAlive = LowerTrim(req->headers.Get("Proxy-Connection")) == "keep-alive";
    auto r = co_await handlePlainHTTP(reqCtx, *req, *dest, conn, reader, dispatcher);
    if (!r) co_return base::Fail(r.error());
    if (*r != Next::kKeepAlive || !clientKeepAlive) co_return base::Ok();
  }
}

asio::awaitable<base::Result<void>> Server::handleConnect(base::Context ctx, net::Destination dest, base::ConnPtr conn,
                                                          Stream& reader,
                                                          std::shared_ptr<routing::Dispatcher> dispatcher) {
  // The 200 is sent before the target is dispatched, so a later dispatch failure can't be told to
  // the client as an HTTP status.
  auto w = co_await WriteFixed(conn, ctx, kResponse200);
  if (!w) co_return base::Fail(errors::New("failed to write back OK response").Base(w.error()).ToBase());
  // A client may send tunnel data right behind the CONNECT head. Those bytes are already in the
  // stream, and a reader on the bare connection would miss them.
  auto linkReader = std::make_shared<prefixReader>(reader.TakeBuffered(), buf::NewReader(conn, ctx));
  auto in = session::InboundFromContext(ctx);
  if (in && in->CanSpliceCopy == 2) in->CanSpliceCopy = 1;
  transport::Link link{linkReader, buf::NewWriter(conn, ctx)};
  auto r = co_await dispatcher->DispatchLink(ctx, dest, link);
  if (!r) co_return base::Fail(errors::New("failed to dispatch request").Base(r.error()).ToBase());
  co_return base::Ok();
}

asio::awaitable<base::Result<Server::Next>> Server::handlePlainHTTP(base::Context ctx, RequestHead& req,
                                                                    net::Destination dest, base::ConnPtr conn,
                                                                    std::shared_ptr<Stream> reader,
                                                                    std::shared_ptr<routing::Dispatcher> dispatcher) {
  // A target such as /x without a host in it is answered with 400 unless transparent use is
  // allowed; then the Host header names the target.
  if (!config_.allow_transparent() && req.urlHost.empty()) {
    auto w = co_await WriteFixed(conn, ctx, kResponse400);
    if (!w) co_return base::Fail(w.error());
    co_return Next::kDone;
  }
  if (!req.urlHost.empty()) req.host = req.urlHost;
  // Stripping comes before the attributes are set and the request is copied, so neither carries
  // these headers.
  RemoveHopByHopHeaders(req.headers);

  auto content = session::ContentFromContext(ctx);
  if (!content) {
    content = std::make_shared<session::Content>();
    ctx = session::ContextWithContent(ctx, content);
  }
  content->Protocol = "http/1.1";
  std::string method = req.method;
  // Only the attribute is upper-cased; OriginForm sends the method as the client wrote it.
  for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  content->SetAttribute(":method", method);
  content->SetAttribute(":path", req.path);
  for (const auto& [k, v] : req.headers.List()) {
    std::string name = k;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The first value wins when a header is repeated, and lower-cased names make "Accept" and
    // "accept" the same attribute.
    if (content->Attribute(name).empty()) content->SetAttribute(name, v);
  }

  // The attributes above have to be in place by now, since the dispatcher gets them through this
  // context.
  auto link = co_await dispatcher->Dispatch(ctx, dest);
  if (!link) co_return base::Fail(link.error());

  auto x = std::make_shared<exchange>();
  x->ctx = ctx;
  x->req = req;
  x->client = reader;
  x->conn = conn;
  x->link = *link;
  // Neither task fails the wait: the first failure is kept in the exchange and ends the
  // other task, so the next request is read only after both have finished.
  task::Func request = [x]() { return Settle(x, RequestTask(x)); };
  task::Func response = [x]() { return Settle(x, ResponseTask(x)); };
  (void)co_await task::Run(ctx, request, response);
  (void)common::Close(link->Writer);
  if (x->err) co_return base::Fail(errors::New("connection ends").Base(*x->err).ToBase());
  // This is only the answer's side of the decision; the caller also requires the client's
  // keep-alive wish.
  co_return x->keepAlive ? Next::kKeepAlive : Next::kDone;
}

}  // namespace vorn::http
