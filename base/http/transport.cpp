// The transport: dials, wraps TLS, picks HTTP/1.1 or HTTP/2 by ALPN, and pools connections.
#include <sys/socket.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "base/http/internal.h"

namespace base::http {

namespace {

using detail::H1Conn;
using detail::H2Conn;

// Methods that may be sent again after a failure on a reused connection. The match is
// case-sensitive, and PUT and DELETE are left out.
bool Idempotent(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE"; }

// An idle HTTP/1.1 connection that the server closed (or wrote to out of turn) is dead.
bool LooksAlive(int fd) {
  // Without a descriptor there is nothing to probe, so the connection is taken as alive.
  if (fd < 0) return true;
  char b;
  ssize_t n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  // Only "no data yet" counts as alive. A result of 0 means the server closed, and 1 means bytes
  // nobody asked for. The peek leaves the byte in the socket.
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Keeps two pools under mu_, both keyed by scheme, host and port. An HTTP/1.1 connection is in
// idle_ only between exchanges, while an HTTP/2 session stays in h2_ during use because it is
// shared. Timers and hooks hold weak pointers, so they do not keep the transport alive.
class TransportImpl final : public Transport, public std::enable_shared_from_this<TransportImpl> {
 public:
  explicit TransportImpl(TransportOptions o) : o_(std::move(o)), clock_(o_.clock ? *o_.clock : SystemClock()) {
    if (!o_.dial) o_.dial = SystemDialFunc();
  }
  ~TransportImpl() override { CloseIdleConnections(); }

  boost::asio::awaitable<Result<Response>> RoundTrip(Context ctx, Request req) override {
    auto parsed = ParseUrl(req.url);
    if (!parsed) co_return Fail(parsed.error());
    Url url = *parsed;
    if (url.scheme != "http" && url.scheme != "https") {
      co_return Fail("unsupported protocol scheme \"" + url.scheme + "\"");
    }
    if (req.method.empty()) req.method = "GET";
    const Trace* trace = TraceOf(ctx);
    // Keeps the transport alive until this exchange returns, even if the caller drops its last
    // reference.
    auto self = shared_from_this();
    for (int attempt = 0;; ++attempt) {
      if (trace && trace->get_conn) trace->get_conn(url.HostPort());
      auto got = co_await GetConn(ctx, url);
      if (!got) co_return Fail(got.error());
      if (trace && trace->got_conn) trace->got_conn(got->info);
      Result<Response> r = Fail("unreachable");
      if (got->h2) {
        auto h2 = got->h2;
        auto rr = co_await h2->RoundTrip(ctx, req, url);
        r = std::move(rr);
      } else {
        auto h1 = got->h1;
        // The release may run long after RoundTrip returned, when the body ends. If the transport
        // is gone by then, the connection is closed instead of pooled.
        std::weak_ptr<TransportImpl> weak = self;
        std::string key = Key(url);
        H1Conn::Release release = [weak, key](std::shared_ptr<H1Conn> c, bool reusable) {
          auto t = weak.lock();
          if (reusable && t) {
            t->PutIdle(key, std::move(c));
          } else {
            c->Close();
          }
        };
        // A request with a streamed body asks for no keep-alive, so its connection is not meant to
        // be used again.
        auto rr = co_await h1->RoundTrip(ctx, req, url, o_.keep_alive && !req.body_stream, release);
        r = std::move(rr);
      }
      if (r) co_return r;
      // Only a reused connection justifies a retry, since the server may have closed it while
      // idle. A streamed body cannot be sent twice. Attempts count from 0, so at most four are
      // made, and a failure on a newly dialled HTTP/1.1 connection ends the loop at once.
      const bool retry = got->info.reused && !req.body_stream && detail::IsRetryable(r.error()) &&
                         Idempotent(req.method) && !ctx.Done() && attempt < 3;
      if (!retry) co_return Fail(r.error());
    }
  }

  // Collects the idle connections and their timers under the lock, then cancels and closes outside
  // it, because closing can call back into code that takes mu_. Sessions with open streams stay in
  // the pool.
  void CloseIdleConnections() override {
    std::vector<std::shared_ptr<H1Conn>> h1;
    std::vector<std::shared_ptr<H2Conn>> h2;
    std::vector<Clock::TimerId> timers;
    {
      std::lock_guard lk(mu_);
      for (auto& [key, list] : idle_) {
        for (auto& c : list) {
          timers.push_back(c->idle_timer);
          h1.push_back(c);
        }
      }
      idle_.clear();
      idle_count_ = 0;
      for (auto& [key, list] : h2_) {
        std::erase_if(list, [&](const std::shared_ptr<H2Conn>& c) {
          if (c->Active() > 0) return false;
          timers.push_back(c->idle_timer);
          h2.push_back(c);
          return true;
        });
      }
    }
    for (auto t : timers) {
      if (t) clock_.Cancel(t);
    }
    for (auto& c : h1) c->Close();
    for (auto& c : h2) c->Close();
  }

  size_t IdleConnections() const override {
    std::lock_guard lk(mu_);
    size_t n = idle_count_;
    for (const auto& [key, list] : h2_) {
      for (const auto& c : list) n += c->Active() == 0 ? 1 : 0;
    }
    return n;
  }

 private:
  // What GetConn found or dialled: on success exactly one of h1 and h2 is set.
  struct Got {
    std::shared_ptr<H1Conn> h1;
    std::shared_ptr<H2Conn> h2;
    ConnInfo info;
  };

  // The scheme is part of the key, so plain and TLS connections to the same host and port are
  // never mixed.
  static std::string Key(const Url& u) { return u.scheme + "://" + u.HostPort(); }

  // Prefers a usable HTTP/2 session, then the most recently used idle HTTP/1.1 connection, and
  // dials when neither exists.
  boost::asio::awaitable<Result<Got>> GetConn(const Context& ctx, const Url& url) {
    const std::string key = Key(url);
    for (;;) {
      Got g;
      Clock::TimerId timer = 0;
      {
        std::lock_guard lk(mu_);
        if (auto it = h2_.find(key); it != h2_.end()) {
          for (auto& c : it->second) {
            if (!c->Usable()) continue;
            g.h2 = c;
            g.info.reused = c->uses() > 0;
            g.info.was_idle = c->Active() == 0;
            if (g.info.was_idle) g.info.idle_time = clock_.Now() - c->idle_since;
            g.info.protocol = "HTTP/2.0";
            g.info.remote = c->Remote();
            g.info.local = c->Local();
            break;
          }
        }
        if (!g.h2) {
          if (auto it = idle_.find(key); it != idle_.end() && !it->second.empty()) {
            g.h1 = it->second.back();
            // Taking the connection out under the lock gives this caller sole use of it. An expiry
            // that is already running no longer finds it in the list and does nothing.
            it->second.pop_back();
            if (it->second.empty()) idle_.erase(it);
            --idle_count_;
            timer = std::exchange(g.h1->idle_timer, 0);
            g.info.reused = true;
            g.info.was_idle = true;
            g.info.idle_time = clock_.Now() - g.h1->idle_since;
            g.info.protocol = "HTTP/1.1";
            g.info.remote = g.h1->Remote();
            g.info.local = g.h1->Local();
          }
        }
      }
      if (timer) clock_.Cancel(timer);
      if (g.h2) co_return g;
      if (!g.h1) break;
      // Probed outside the lock. A dead connection is closed and the loop tries the next; each
      // round has removed one, so it ends in a hit or a dial.
      if (LooksAlive(g.h1->NativeHandle())) co_return g;
      g.h1->Close();
    }
    auto d = co_await Dial(ctx, url);
    co_return d;
  }

  boost::asio::awaitable<Result<Got>> Dial(const Context& ctx, const Url& url) {
    const Trace* trace = TraceOf(ctx);
    const std::string address = url.HostPort();
    if (trace && trace->connect_start) trace->connect_start("tcp", address);
    std::string network = "tcp";
    auto c = co_await o_.dial(ctx, network, address);
    if (trace && trace->connect_done)
      trace->connect_done("tcp", address, c ? std::nullopt : std::optional<Error>(c.error()));
    if (!c) co_return Fail(c.error());
    ConnPtr conn = *c;
    Got g;
    g.info.remote = conn->RemoteAddr();
    g.info.local = conn->LocalAddr();
    if (url.scheme == "https") {
      // An engine given in the options wins; otherwise OpenSSL is used with this transport's
      // cached context.
      TlsClientFunc tls = o_.tls;
      if (!tls) {
        auto tls_ctx = ClientTlsContext();
        if (!tls_ctx) {
          conn->Close();
          co_return Fail(tls_ctx.error());
        }
        tls = OpenSslClientFunc(*tls_ctx);
      }
      TlsClientConfig cfg;
      cfg.server_name = url.host;
      cfg.roots = o_.roots;
      cfg.insecure_skip_verify = o_.insecure_skip_verify;
      cfg.alpn = o_.http2 ? std::vector<std::string>{"h2", "http/1.1"} : std::vector<std::string>{"http/1.1"};
      if (trace && trace->tls_start) trace->tls_start();
      auto bound = WithTimeout(ctx, o_.tls_handshake_timeout, clock_);
      Context hctx = bound.first;
      CancelFunc cancel = bound.second;
      auto t = co_await tls(hctx, conn, cfg);
      // Must be read before cancel(), which ends hctx as well. Only the handshake's own limit
      // counts as a timeout here; if the caller's context ended, the engine's error is kept.
      const bool timed_out = !ctx.Done() && hctx.Done();
      cancel();
      if (!t) {
        Error e = t.error();
        if (timed_out) e = Error::OfKind(ErrorKind::kTimeout, "tls: handshake timeout");
        if (trace && trace->tls_done) trace->tls_done(e);
        co_return Fail(e);
      }
      if (trace && trace->tls_done) trace->tls_done(std::nullopt);
      // The server's ALPN choice decides. Any other answer, including none, falls through to
      // HTTP/1.1 over the TLS connection.
      if ((*t)->NegotiatedProtocol() == "h2") {
        auto h2 = StartH2(*t, Key(url));
        if (!h2) co_return Fail(h2.error());
        g.h2 = *h2;
        g.info.protocol = "HTTP/2.0";
        co_return g;
      }
      conn = *t;
    }
    g.h1 = std::make_shared<H1Conn>(conn, clock_);
    g.info.protocol = "HTTP/1.1";
    co_return g;
  }

  // The lock is held while the context is built, so concurrent first dials share one. A failure is
  // not cached, and the next dial tries again.
  Result<TlsContextPtr> ClientTlsContext() {
    std::lock_guard lk(mu_);
    if (tls_ctx_) return tls_ctx_;
    auto c = NewClientContext(o_.roots);
    if (!c) return Fail(c.error());
    tls_ctx_ = *c;
    return tls_ctx_;
  }

  Result<std::shared_ptr<H2Conn>> StartH2(ConnPtr conn, std::string key) {
    std::weak_ptr<TransportImpl> weak = shared_from_this();
    H2Conn::Hooks hooks;
    hooks.on_idle = [weak, key](H2Conn* c, bool idle) {
      if (auto t = weak.lock()) t->H2IdleChanged(key, c, idle);
    };
    hooks.on_dead = [weak, key](H2Conn* c) {
      if (auto t = weak.lock()) t->H2Dead(key, c);
    };
    H2Conn::Health health;
    health.read_idle = o_.read_idle_timeout;
    health.ping_timeout = o_.ping_timeout;
    health.clock = &clock_;
    auto h2 = H2Conn::Start(std::move(conn), std::move(hooks), health);
    if (!h2) return h2;
    // Without keep-alive the session is not pooled, and the hooks then find no entry for it and
    // return.
    if (o_.keep_alive) {
      std::lock_guard lk(mu_);
      h2_[key].push_back(*h2);
    }
    return h2;
  }

  // Called through the session's on_idle hook. Both directions drop the old timer; becoming idle
  // also records the time and starts a new one.
  void H2IdleChanged(const std::string& key, H2Conn* c, bool idle) {
    Clock::TimerId cancel_timer = 0;
    {
      std::lock_guard lk(mu_);
      auto it = h2_.find(key);
      if (it == h2_.end()) return;
      std::shared_ptr<H2Conn> found;
      for (auto& x : it->second) {
        if (x.get() == c) found = x;
      }
      if (!found) return;
      cancel_timer = std::exchange(found->idle_timer, 0);
      if (idle) {
        found->idle_since = clock_.Now();
        std::weak_ptr<TransportImpl> weak = shared_from_this();
        // `c` serves only for comparison until a pool entry matches it, so a session that is
        // already gone is not dereferenced.
        found->idle_timer = clock_.Schedule(clock_.Now() + o_.idle_timeout, [weak, key, c] {
          if (auto t = weak.lock()) t->ExpireH2(key, c);
        });
      }
    }
    if (cancel_timer) clock_.Cancel(cancel_timer);
  }

  void ExpireH2(const std::string& key, H2Conn* c) {
    std::shared_ptr<H2Conn> victim;
    {
      std::lock_guard lk(mu_);
      auto it = h2_.find(key);
      if (it == h2_.end()) return;
      for (auto x = it->second.begin(); x != it->second.end(); ++x) {
        // Activity is checked again under the lock, as a stream may have opened between the timer
        // firing and this point.
        if (x->get() == c && c->Active() == 0) {
          victim = *x;
          victim->idle_timer = 0;
          it->second.erase(x);
          break;
        }
      }
      if (it->second.empty()) h2_.erase(it);
    }
    if (victim) victim->Close();
  }

  void H2Dead(const std::string& key, H2Conn* c) {
    std::shared_ptr<H2Conn> gone;
    Clock::TimerId timer = 0;
    {
      std::lock_guard lk(mu_);
      auto it = h2_.find(key);
      if (it == h2_.end()) return;
      for (auto x = it->second.begin(); x != it->second.end(); ++x) {
        if (x->get() == c) {
          gone = *x;
          timer = std::exchange(gone->idle_timer, 0);
          it->second.erase(x);
          break;
        }
      }
      if (it->second.empty()) h2_.erase(it);
    }
    if (timer) clock_.Cancel(timer);
    // `gone` is released here, outside the lock.
  }

  // Puts a connection back after its exchange, or closes it when pooling is off. The total is
  // limited across all hosts: with max_idle 2 and two idle, one is evicted, the count drops to 1
  // and the new one brings it back to 2.
  void PutIdle(const std::string& key, std::shared_ptr<H1Conn> c) {
    if (!o_.keep_alive || o_.max_idle == 0) {
      c->Close();
      return;
    }
    std::shared_ptr<H1Conn> evicted;
    Clock::TimerId evicted_timer = 0;
    {
      std::lock_guard lk(mu_);
      if (idle_count_ >= o_.max_idle) {
        // Drop the connection that has been idle longest.
        std::string oldest_key;
        size_t oldest_i = 0;
        bool found = false;
        for (auto& [k, list] : idle_) {
          for (size_t i = 0; i < list.size(); ++i) {
            // `found` is tested first, since oldest_key is no valid key until one candidate is
            // stored. Among equal times the first one met stays chosen.
            if (!found || list[i]->idle_since < idle_.at(oldest_key)[oldest_i]->idle_since) {
              oldest_key = k;
              oldest_i = i;
              found = true;
            }
          }
        }
        if (found) {
          auto& list = idle_[oldest_key];
          evicted = list[oldest_i];
          evicted_timer = std::exchange(evicted->idle_timer, 0);
          list.erase(list.begin() + static_cast<long>(oldest_i));
          if (list.empty()) idle_.erase(oldest_key);
          --idle_count_;
        }
      }
      c->idle_since = clock_.Now();
      std::weak_ptr<TransportImpl> weak = shared_from_this();
      H1Conn* raw = c.get();
      c->idle_timer = clock_.Schedule(clock_.Now() + o_.idle_timeout, [weak, key, raw] {
        if (auto t = weak.lock()) t->ExpireH1(key, raw);
      });
      idle_[key].push_back(std::move(c));
      ++idle_count_;
    }
    // As in the other methods, cancelling and closing wait until mu_ is released, because the
    // timer's own callback takes that lock.
    if (evicted_timer) clock_.Cancel(evicted_timer);
    if (evicted) evicted->Close();
  }

  void ExpireH1(const std::string& key, H1Conn* raw) {
    std::shared_ptr<H1Conn> victim;
    {
      std::lock_guard lk(mu_);
      auto it = idle_.find(key);
      if (it == idle_.end()) return;
      for (auto x = it->second.begin(); x != it->second.end(); ++x) {
        if (x->get() == raw) {
          victim = *x;
          // This timer has just fired, so its id is cleared rather than cancelled.
          victim->idle_timer = 0;
          it->second.erase(x);
          --idle_count_;
          break;
        }
      }
      if (it->second.empty()) idle_.erase(it);
    }
    if (victim) victim->Close();
  }

  TransportOptions o_;
  // Refers to the clock in o_ or the system clock, so o_ must be declared, and thus initialised,
  // before it.
  Clock& clock_;
  mutable std::mutex mu_;
  TlsContextPtr tls_ctx_;
  std::map<std::string, std::vector<std::shared_ptr<H1Conn>>> idle_;  // most recent last
  // The sum of all list sizes in idle_; each insertion and removal has to update it under mu_.
  size_t idle_count_ = 0;
  std::map<std::string, std::vector<std::shared_ptr<H2Conn>>> h2_;
};

}  // namespace

std::shared_ptr<Transport> Transport::New(TransportOptions opts) {
  // The object must be owned by a shared_ptr, since RoundTrip, PutIdle and the HTTP/2 hooks call
  // shared_from_this.
  return std::make_shared<TransportImpl>(std::move(opts));
}

}  // namespace base::http
