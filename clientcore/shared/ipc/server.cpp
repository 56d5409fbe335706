#include "clientcore/shared/ipc/server.h"

#include <atomic>
#include <deque>
#include <exception>
#include <mutex>
#include <set>

#include "base/channel.h"
#include "base/task.h"
#include "base/text.h"

namespace asio = boost::asio;

namespace tov::ipc {

namespace {

constexpr std::string_view kBadFrame = "只接受带命令名的请求帧";
constexpr std::string_view kTooMany = "同时在处理的请求太多";

// Room in a frame for the envelope around a reply's or an event's "arg".
constexpr size_t kEnvelopeBytes = 1024;

// One connected client. Its request tasks and its writer belong to `tasks`.
class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(base::ConnPtr s, const ServerOptions& o, const base::Context& ctx)
      : stream(std::move(s)), opts(o), out(o.queue_lines), tasks(ctx) {}

  // Takes one request slot without waiting.
  bool TryAcquire() {
    size_t cur = in_use.load();
    while (cur < kMaxRequestsPerClient) {
      if (in_use.compare_exchange_weak(cur, cur + 1)) return true;
    }
    return false;
  }
  void Release() {
    if (in_use.fetch_sub(1) == 1 && reading_done.load()) idle.Set();
  }
  // No more requests come; `idle` is set once the last one has been answered.
  void DoneReading() {
    reading_done.store(true);
    if (in_use.load() == 0) idle.Set();
  }

  // Queues one encoded line. False when the queue overflowed: the client is then dropped.
  bool Enqueue(std::string line) {
    const size_t n = line.size();
    {
      std::lock_guard lk(mu);
      if (dropped || finished) return true;
      const bool fits = queued_bytes == 0 || queued_bytes + n <= opts.queue_bytes;
      if (fits && out.TrySend(std::move(line))) {
        queued_bytes += n;
        return true;
      }
      dropped = true;
    }
    out.Close();
    stream->Close();
    return false;
  }

  // No more lines: the writer drains what is queued and ends.
  void Finish() {
    {
      std::lock_guard lk(mu);
      finished = true;
    }
    out.Close();
  }

  void Taken(size_t n) {
    std::lock_guard lk(mu);
    queued_bytes -= std::min(queued_bytes, n);
  }

  const base::ConnPtr stream;
  const ServerOptions opts;
  base::Channel<std::string> out;
  base::TaskGroup tasks;
  base::Event idle;

 private:
  std::atomic<size_t> in_use{0};
  std::atomic<bool> reading_done{false};
  std::mutex mu;
  size_t queued_bytes = 0;
  bool dropped = false;
  bool finished = false;
};

using ClientPtr = std::shared_ptr<Client>;

std::string ErrText(const base::Error& e) { return e.Text(); }

}  // namespace

struct Server::State {
  std::shared_ptr<Handler> h;
  mutable std::mutex mu;
  std::set<ClientPtr> conns;
  LogFunc Logf;
  ServerOptions opts;

  base::Clock& clock() const { return opts.clock ? *opts.clock : base::SystemClock(); }

  template <class... A>
  void Log(std::string_view fmt, const A&... a) const {
    if (Logf) Logf(base::Sprintf(fmt, a...));
  }

  // Queues one frame for one client. A frame that cannot be encoded is replaced by an
  // "internal" reply to the same request, so the client still gets an answer for its id.
  void Send(const ClientPtr& c, const Frame& f) const {
    auto line = EncodeFrame(f);
    if (!line) {
      Frame alt{std::string(kKindResp), f.id, "", {}, false, "internal", ErrText(line.error())};
      line = EncodeFrame(alt);
      if (!line) return;
    }
    if (!c->Enqueue(std::move(*line))) {
      Log("⚠️ 管道客户端不读数据，待发队列满了，断开这条连接");
    }
  }
};

namespace {

using StatePtr = std::shared_ptr<Server::State>;

Frame Reply(uint64_t id, std::string err, std::string msg) {
  return Frame{std::string(kKindResp), id, "", {}, false, std::move(err), std::move(msg)};
}

template <class T>
base::Result<void> decodeArg(const RawJson& raw, T& rec) {
  if (raw.empty()) return base::Ok();
  auto r = Decode(raw, rec);
  if (!r) return base::Fail(NewError("bad_arg", base::Sprintf("参数解不开：%v", r.error())));
  return base::Ok();
}

base::Error BadArg(std::string msg) { return NewError("bad_arg", std::move(msg)); }

// The handler's result as the reply's JSON, empty when the command has none.
template <class R>
asio::awaitable<base::Result<RawJson>> Finish(Handler::Op<R> op) {
  auto r = co_await std::move(op);
  if (!r) co_return base::Fail(r.error());
  if constexpr (std::is_void_v<R>) {
    co_return RawJson{};
  } else if constexpr (std::is_same_v<R, RawJson>) {
    co_return std::move(*r);
  } else if constexpr (std::is_same_v<R, ipc::Status>) {
    co_return marshalStatus(*r);
  } else {
    co_return Encode(*r);
  }
}

// A check of a decoded argument before the handler sees it.
template <class A>
using Check = base::Result<void> (*)(const Server::State&, const A&);

// A command without an argument ("arg" is ignored).
template <auto Method>
asio::awaitable<base::Result<RawJson>> NoArg(StatePtr s, base::Context ctx, RawJson) {
  auto op = ((*s->h).*Method)(ctx);
  auto r = co_await Finish(std::move(op));
  co_return r;
}

// A command whose argument decodes into A (absent: all fields empty) and passes `check`.
template <class A, auto Method, Check<A> check = nullptr>
asio::awaitable<base::Result<RawJson>> WithArg(StatePtr s, base::Context ctx, RawJson raw) {
  A a;
  BASE_CO_RETURN_IF_ERROR(decodeArg(raw, a));
  if constexpr (check != nullptr) BASE_CO_RETURN_IF_ERROR(check(*s, a));
  auto op = ((*s->h).*Method)(ctx, std::move(a));
  auto r = co_await Finish(std::move(op));
  co_return r;
}

// The refresh wish of "nodes" travels in the context. The list is fitted into one frame.
asio::awaitable<base::Result<RawJson>> Nodes(StatePtr s, base::Context ctx, RawJson raw) {
  NodesArg a;
  BASE_CO_RETURN_IF_ERROR(decodeArg(raw, a));
  base::Context c = a.refresh ? ctx.WithValue(nodesRefreshKey, true) : ctx;
  auto op = s->h->Nodes(c);
  auto r = co_await std::move(op);
  if (!r) co_return base::Fail(r.error());
  const size_t all = r->size();
  size_t kept = 0;
  RawJson out = marshalNodes(std::move(*r), &kept);
  if (kept < all) s->Log("⚠️ 线路表太大，一帧装不下：只列出前 %d 条（共 %d 条）", kept, all);
  co_return out;
}

base::Result<void> CheckRouting(const Server::State&, const RoutingArg& a) {
  if (a.mode != "smart" && a.mode != "global" && a.mode != "apps") {
    return base::Fail(BadArg(base::Sprintf("不认识的加速模式 %q", a.mode)));
  }
  return base::Ok();
}
base::Result<void> CheckLogin(const Server::State&, const AuthArg& a) {
  if (a.email.empty() || (a.password.empty() && a.code.empty()))
    return base::Fail(BadArg("邮箱和密码（或验证码）都要有"));
  return base::Ok();
}
base::Result<void> CheckRegister(const Server::State&, const AuthArg& a) {
  if (a.email.empty() || a.password.empty()) return base::Fail(BadArg("邮箱和密码都要有"));
  return base::Ok();
}
template <class A>
base::Result<void> CheckEmail(const Server::State&, const A& a) {
  if (a.email.empty()) return base::Fail(BadArg("要有邮箱"));
  return base::Ok();
}
base::Result<void> CheckReset(const Server::State&, const ResetArg& a) {
  if (a.email.empty() || a.code.empty() || a.new_password.empty()) {
    return base::Fail(BadArg("邮箱、验证码、新密码都要有"));
  }
  return base::Ok();
}
base::Result<void> CheckGateway(const Server::State& s, const GatewayArg& a) {
  if (GatewayAllowed(a.method, a.path)) return base::Ok();
  // Both come from the client: quoted, so that no control character reaches the log as is.
  s.Log("管道请求了不在白名单上的网关路径：%q %q", a.method, a.path);
  return base::Fail(NewError("path_denied", "这个接口不从这里走"));
}

using Runner = asio::awaitable<base::Result<RawJson>> (*)(StatePtr, base::Context, RawJson);

struct Command {
  std::string_view word;
  Runner run;
};

// The command table.
constexpr Command kCommands[] = {
    {"status", &NoArg<&Handler::Status>},
    {"nodes", &Nodes},
    {"connect", &WithArg<ConnectArg, &Handler::Connect>},
    {"disconnect", &NoArg<&Handler::Disconnect>},
    {"auto_connect", &WithArg<AutoConnectArg, &Handler::AutoConnect>},
    {"routing", &WithArg<RoutingArg, &Handler::Routing, &CheckRouting>},
    {"protect", &WithArg<ProtectArg, &Handler::Protect>},
    {"login", &WithArg<AuthArg, &Handler::Login, &CheckLogin>},
    {"register", &WithArg<AuthArg, &Handler::Register, &CheckRegister>},
    {"login_code", &WithArg<LoginCodeArg, &Handler::LoginCode, &CheckEmail<LoginCodeArg>>},
    {"register_code", &WithArg<RegisterCodeArg, &Handler::RegisterCode, &CheckEmail<RegisterCodeArg>>},
    {"forgot", &WithArg<ForgotArg, &Handler::Forgot, &CheckEmail<ForgotArg>>},
    {"reset", &WithArg<ResetArg, &Handler::Reset, &CheckReset>},
    {"logout", &NoArg<&Handler::Logout>},
    {"gateway", &WithArg<GatewayArg, &Handler::Gateway, &CheckGateway>},
    {"speedtest", &NoArg<&Handler::Speedtest>},
    {"support", &NoArg<&Handler::Support>},
    {"update", &NoArg<&Handler::Update>},
    {"update_apply", &NoArg<&Handler::UpdateApply>},
};

// The result's JSON, empty when the command has none.
asio::awaitable<base::Result<RawJson>> call(StatePtr s, base::Context ctx, Frame f) {
  for (const auto& c : kCommands) {
    if (c.word != f.name) continue;
    auto op = c.run(s, ctx, std::move(f.arg));
    auto r = co_await std::move(op);
    co_return r;
  }
  co_return base::Fail(NewError("unknown_cmd", base::Sprintf("不认识的命令 %q", f.name)));
}

// Turns the outcome of one request into its reply.
asio::awaitable<Frame> respond(StatePtr s, base::Context ctx, Frame f) {
  auto aw = call(s, ctx, f);
  auto r = co_await std::move(aw);
  Frame out;
  out.kind = std::string(kKindResp);
  out.id = f.id;
  if (!r) {
    const base::Error& e = r.error();
    if (const Error* rec = AsError(e)) {
      out.err = rec->Code;
      out.msg = rec->Msg;
    } else {
      out.err = "internal";
      out.msg = e.Text();
    }
    co_return out;
  }
  out.ok = true;
  out.arg = std::move(*r);
  co_return out;
}

// One accepted request: answer it, then free its slot.
asio::awaitable<void> dispatch(StatePtr s, ClientPtr c, base::Context ctx, Frame f) {
  bool raised = false;
  std::string why;
  Frame reply;
  try {
    auto aw = respond(s, ctx, f);
    reply = co_await std::move(aw);
  } catch (const std::exception& e) {
    raised = true;
    why = e.what();
  } catch (...) {
    raised = true;
    why = "unknown exception";
  }
  if (raised) {
    s->Log("处理 %s 时 panic：%v", f.name, why);
    reply = Reply(f.id, "internal", "内部错误");
  }
  s->Send(c, reply);
  c->Release();
}

// Writes the client's queued lines in order until the queue is closed and drained.
asio::awaitable<void> writeLoop(ClientPtr c, base::Context ctx) {
  bool broken = false;
  for (;;) {
    auto item = co_await c->out.Receive(ctx);
    if (!item) break;
    const std::string line = std::move(*item);
    c->Taken(line.size());
    if (broken) continue;
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(line.data()), line.size());
    auto w = co_await c->stream->Write(ctx, bytes);
    // A broken stream ends the client's read loop; the rest is dropped.
    if (!w) broken = true;
  }
}

}  // namespace

Server::Server(std::shared_ptr<Handler> h, LogFunc logf, ServerOptions opts) : s_(std::make_shared<State>()) {
  s_->h = std::move(h);
  s_->Logf = std::move(logf);
  s_->opts = opts;
}

Server::~Server() = default;

const LogFunc& Server::Logf() const { return s_->Logf; }

size_t Server::Clients() const {
  std::lock_guard lk(s_->mu);
  return s_->conns.size();
}

asio::awaitable<base::Result<void>> Server::Serve(base::Context ctx, base::ConnPtr stream) {
  StatePtr s = s_;
  auto c = std::make_shared<Client>(stream, s->opts, ctx);
  {
    std::unique_lock lk(s->mu);
    if (s->conns.size() >= kMaxClients) {
      lk.unlock();
      s->Log("管道连接数已达上限 %d，拒绝一条新连接", kMaxClients);
      co_return base::Fail("ipc: 连接数已达上限");
    }
    s->conns.insert(c);
  }
  // The writer runs under the client's own context: closing the group at the end must not
  // cut the drain of what is queued short.
  c->tasks.Spawn(writeLoop(c, ctx));

  FrameReader reader(stream, kReadBufferBytes);
  base::Error end = base::Eof();
  for (;;) {
    Frame f;
    auto r = co_await ReadFrame(ctx, reader, f);
    if (!r) {
      end = r.error();
      break;
    }
    if (f.kind != kKindReq || f.name.empty()) {
      s->Send(c, Reply(f.id, "bad_arg", std::string(kBadFrame)));
      continue;
    }
    if (!c->TryAcquire()) {
      s->Send(c, Reply(f.id, "internal", std::string(kTooMany)));
      continue;
    }
    c->tasks.Spawn(dispatch(s, c, c->tasks.ctx(), std::move(f)));
  }

  // Requests still running finish first; their replies go out while the stream lasts.
  const base::Context bg;
  c->DoneReading();
  auto answered = co_await base::WaitFor(bg, c->idle);
  (void)answered;
  {
    std::lock_guard lk(s->mu);
    s->conns.erase(c);
  }
  c->Finish();
  auto drained = co_await c->tasks.Close(s->opts.drain_bound, s->clock());
  if (!drained) {
    // The client does not take its lines: closing the stream ends the writer.
    stream->Close();
    auto ended = co_await c->tasks.Close(s->opts.drain_bound, s->clock());
    if (!ended) s->Log("⚠️ 管道客户端的任务没按时结束：%v", ended.error());
  }

  // The service stopping ends the read like the stream's end.
  const bool cancelled =
      ctx.Done() && (end.Is(base::ErrorKind::kCancelled) || end.Is(base::ErrorKind::kDeadlineExceeded));
  if (base::IsEof(end) || cancelled) co_return base::Ok();
  if (end.Text() == kErrFrameTooLong) {
    s->Log("管道收到超过 %d 字节的帧，断开这条连接", kMaxFrameBytes);
  } else {
    s->Log("管道帧读不动了：%v", end);
  }
  co_return base::Fail(end);
}

void Server::Broadcast(std::string_view name) { BroadcastRaw(name, RawJson{}); }

void Server::Broadcast(std::string_view name, const ipc::Status& status) {
  auto arg = marshalStatus(status);
  if (!arg) {
    s_->Log("不推这条状态事件：%v", arg.error());
    return;
  }
  BroadcastRaw(name, std::move(*arg));
}

void Server::BroadcastRaw(std::string_view name, RawJson arg) {
  Frame f{std::string(kKindEvent), 0, std::string(name), std::move(arg), false, "", ""};
  auto line = EncodeFrame(f);
  if (!line) {
    s_->Log("事件 %s 序列化失败：%v", name, line.error());
    return;
  }
  std::vector<ClientPtr> clients;
  {
    std::lock_guard lk(s_->mu);
    clients.assign(s_->conns.begin(), s_->conns.end());
  }
  for (const auto& c : clients) {
    if (!c->Enqueue(*line)) s_->Log("⚠️ 管道客户端不读数据，待发队列满了，断开这条连接");
  }
}

std::string fitText(std::string_view text) {
  if (base::Utf8Length(text) <= kFitTextRunes) return std::string(text);
  return std::string(base::Utf8Truncate(text, kFitTextRunes - 1)) + "…";
}

ipc::Status fitStatus(ipc::Status s) {
  for (std::string* t :
       {&s.email, &s.notice, &s.notice_level, &s.svc_version, &s.device, &s.protect_mode, &s.node_id, &s.node_label,
        &s.last_fail, &s.protocol, &s.exit_ip, &s.exit_region, &s.exit_label, &s.mode, &s.err, &s.msg, &s.paused}) {
    *t = fitText(*t);
  }
  if (s.evicted) {
    s.evicted->by = fitText(s.evicted->by);
    s.evicted->reason = fitText(s.evicted->reason);
  }
  if (s.apps.size() > kFitStatusApps) s.apps.resize(kFitStatusApps);
  for (auto& app : s.apps) app = fitText(app);
  return s;
}

base::Result<RawJson> marshalStatus(const ipc::Status& status) {
  auto v = status.Validate();
  if (!v) return base::Fail(NewError("internal", v.error().Text()));
  return Encode(fitStatus(status));
}

RawJson marshalNodes(std::vector<NodeView> rows, size_t* kept) {
  const size_t budget = kMaxFrameBytes - kEnvelopeBytes;
  std::string out = "[";
  size_t n = 0;
  for (auto& row : rows) {
    for (std::string* t : {&row.id, &row.label, &row.region, &row.tier, &row.group, &row.group_label}) {
      *t = fitText(*t);
    }
    const std::string one = Encode(row).text;
    if (out.size() + one.size() + 2 > budget) break;
    if (n > 0) out += ',';
    out += one;
    ++n;
  }
  out += ']';
  if (kept != nullptr) *kept = n;
  return RawJson{std::move(out)};
}

// ---------------------------------------------------------------------------------------
// Gateway pass-through allowlist

namespace {

struct AllowRow {
  std::string_view method;
  std::string_view pattern;
};

constexpr AllowRow kGatewayAllow[] = {
    {"GET", "/v1/me"},
    {"GET", "/v1/countries"},
    {"GET", "/v1/plans"},
    {"GET", "/v1/public/summary"},
    {"GET", "/v1/public/config"},
    {"GET", "/v1/messages"},
    {"POST", "/v1/messages/{}/read"},
    {"GET", "/v1/devices"},
    {"DELETE", "/v1/devices/{}"},
    {"POST", "/v1/devices/evict-stale"},
    {"GET", "/v1/support/thread"},
    {"POST", "/v1/support/messages"},
    {"POST", "/v1/support/read"},
    {"POST", "/v1/web/ticket"},
    {"POST", "/v1/auth/password"},
    {"POST", "/v1/account/delete-request"},
    {"POST", "/v1/dedicated/replace"},
    {"POST", "/v1/dedicated/strict"},
    {"GET", "/v1/referral"},
    {"POST", "/v1/me/email/code"},
    {"POST", "/v1/me/email/verify"},
    {"GET", "/v1/me/invite/hint"},
    {"POST", "/v1/me/invite/hint"},
};

std::vector<std::string_view> SplitSlash(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find('/', start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace

bool hostileRawPath(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.starts_with("//")) return true;
  if (path.find("..") != std::string_view::npos) return true;
  for (unsigned char ch : path) {
    if (ch <= 0x20 || ch == 0x7F) return true;
  }
  return false;
}

bool segMatch(std::string_view pattern, std::string_view path) {
  auto p = SplitSlash(pattern);
  auto q = SplitSlash(path);
  if (p.size() != q.size()) return false;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == "{}") {
      // An escape would let the gateway decode a segment into something else ("%2e%2e"
      // into "..", "%2F" into a second segment), so a placeholder takes none.
      if (q[i].empty() || q[i].find('%') != std::string_view::npos) return false;
    } else if (p[i] != q[i]) {
      return false;
    }
  }
  return true;
}

bool GatewayAllowed(std::string_view method, std::string_view path) {
  if (method.empty() || path.empty() || hostileRawPath(path)) return false;
  path = path.substr(0, path.find('?'));
  for (const auto& row : kGatewayAllow) {
    if (row.method == method && segMatch(row.pattern, path)) return true;
  }
  return false;
}

}  // namespace tov::ipc
