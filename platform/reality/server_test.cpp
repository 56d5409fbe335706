// The server over loopback TCP in front of a small site of the test's own (dest): who gets
// answered and who is relayed, how the ends of a relayed connection pass on, and how long
// a client that sends nothing is kept. The clients are plain sockets, so that a test sees
// an RST as the kernel reports it.
#include "platform/reality/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/task.h"
#include "platform/reality/test_hello.h"

namespace platform::reality {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSiteAnswer = "the site's answer\n";

int ConnectTo(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void ResetAndClose(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// What a read saw: the bytes, then how the stream ended (or that the limit passed).
struct Seen {
  Bytes bytes;
  bool eof = false;
  int error = 0;  // errno of a failed read
  bool timed_out = false;
  std::string Text() const { return std::string(bytes.begin(), bytes.end()); }
};

// Reads from `fd` until `want` bytes came (0: until the stream ends), the stream ended, or
// `limit` passed.
Seen ReadFrom(int fd, size_t want, std::chrono::milliseconds limit) {
  Seen s;
  const auto until = Clock::now() + limit;
  for (;;) {
    if (want > 0 && s.bytes.size() >= want) return s;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) {
      s.timed_out = true;
      return s;
    }
    uint8_t buf[16384];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) {
      s.eof = true;
      return s;
    }
    if (n < 0) {
      s.error = errno;
      return s;
    }
    s.bytes.insert(s.bytes.end(), buf, buf + n);
  }
}

// The real site: a TCP server on loopback, a thread per connection.
class Site {
 public:
  enum class Mode {
    kAnswer,           // answers every read; closes once the client has
    kAnswerThenClose,  // answers the first read and closes (a FIN)
    kResetAfterRead,   // resets the connection after its first read
    kCloseIdle,        // closes (a FIN) a connection that sends nothing for `idle`; else kAnswer
  };

  explicit Site(Mode mode, std::chrono::milliseconds idle = 0ms) : mode_(mode), idle_(idle) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    EXPECT_EQ(::listen(listener_, 64), 0);
    socklen_t len = sizeof at;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &len);
    port = ntohs(at.sin_port);
    accepter_ = std::thread([this] { AcceptLoop(); });
  }
  ~Site() {
    stop_ = true;
    accepter_.join();
    for (auto& t : conns_) t.join();
    ::close(listener_);
  }

  Bytes Got() const {
    std::lock_guard lk(mu_);
    return got_;
  }
  // How the client side of each connection ended, as the site read it: "eof" or "reset".
  std::vector<std::string> Ends() const {
    std::lock_guard lk(mu_);
    return ends_;
  }
  // Blocks the test thread until some connection ended so, or `limit` passed.
  bool WaitEnd(const std::string& how, std::chrono::milliseconds limit = 5000ms) const {
    std::unique_lock lk(mu_);
    return ended_.wait_for(lk, limit, [&] { return std::find(ends_.begin(), ends_.end(), how) != ends_.end(); });
  }

  uint16_t port = 0;

 private:
  void AcceptLoop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lk(mu_);
      conns_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    const auto opened = Clock::now();
    bool got_any = false;
    while (!stop_) {
      if (mode_ == Mode::kCloseIdle && !got_any && Clock::now() - opened >= idle_) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10) != 1) continue;
      uint8_t buf[16384];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        const int err = errno;
        {
          std::lock_guard lk(mu_);
          ends_.push_back(n == 0 ? "eof" : err == ECONNRESET ? "reset" : "error");
        }
        ended_.notify_all();
        break;
      }
      got_any = true;
      {
        std::lock_guard lk(mu_);
        got_.insert(got_.end(), buf, buf + n);
      }
      if (mode_ == Mode::kResetAfterRead) {
        ResetAndClose(fd);
        return;
      }
      (void)::send(fd, kSiteAnswer.data(), kSiteAnswer.size(), MSG_NOSIGNAL);
      if (mode_ == Mode::kAnswerThenClose) break;
    }
    ::close(fd);
  }

  const Mode mode_;
  const std::chrono::milliseconds idle_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread accepter_;
  mutable std::mutex mu_;
  mutable std::condition_variable ended_;
  std::vector<std::thread> conns_;
  Bytes got_;
  std::vector<std::string> ends_;
};

// Our server on loopback: each connection through Server; a client of ours is held until
// it ends.
class RealityServer {
 public:
  explicit RealityServer(Config c, DialFunc dial = {}) {
    auto cfg = NewServerConfig(std::move(c), std::move(dial));
    EXPECT_TRUE(cfg);
    config_ = *cfg;
    auto l = base::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    listener_ = *l;
    port = listener_->Addr().port;
    group_.Spawn(Accept(group_.ctx(), this));
  }
  ~RealityServer() {
    listener_->Close();
    (void)group_.CloseBlocking(5s);
  }

  uint16_t port = 0;
  std::atomic<int> answered{0};

 private:
  static boost::asio::awaitable<void> Accept(base::Context ctx, RealityServer* self) {
    for (;;) {
      auto c = co_await self->listener_->Accept(ctx);
      if (!c) co_return;
      self->group_.Spawn(Serve(self->group_.ctx(), self->config_, *c, &self->answered));
    }
  }
  static boost::asio::awaitable<void> Serve(base::Context ctx, std::shared_ptr<const ServerConfig> config,
                                            base::ConnPtr conn, std::atomic<int>* answered) {
    auto s = co_await Server(ctx, conn, config);
    if (!s) co_return;
    ++*answered;
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto n = co_await (*s)->Read(ctx, buf);
      if (!n) break;
    }
    (*s)->Close();
  }

  std::shared_ptr<const ServerConfig> config_;
  base::ListenerPtr listener_;
  base::TaskGroup group_;
};

Config Settings(const Keys& k, uint16_t dest_port) {
  Config c;
  c.dest = "127.0.0.1:" + std::to_string(dest_port);
  c.private_key = k.priv;
  c.server_names = {"real.test"};
  c.short_ids = {{1, 2, 3, 4, 5, 6, 7, 8}};
  c.max_time_diff = 60s;
  return c;
}

uint32_t UnixNow() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The first flight of our client (its hello in a record), sealed for `k` at `unix_time`.
Bytes SealedFlight(const Keys& k, uint32_t unix_time) {
  auto [client, key] = SealedClient({.server_public = k.pub, .unix_time = unix_time});
  EXPECT_TRUE(client->Start());
  return client->TakeOutput();
}

bool IsOurAnswer(const Seen& s) {
  // A handshake record with the ServerHello, not the site's text.
  return s.bytes.size() >= 6 && s.bytes[0] == 0x16 && s.bytes[1] == 0x03 && s.bytes[5] == 0x02;
}

// A captured hello sent again is relayed to the site like any client that is not ours,
// and so is one older than the window, whether the settings give one or not.
TEST(RealityServer, ReplayedAndStaleHellosAreRelayed) {
  const Keys k = NewKeys();
  struct Case {
    const char* name;
    base::Duration max_time_diff;
    int64_t age;   // seconds
    int sends;     // the same hello, each on a new connection
    int answered;  // of them, by our server
  };
  const Case cases[] = {
      {"fresh hello, then its replays", 60s, 0, 3, 1},
      {"no window set: a ten-minute-old hello", base::Duration::zero(), 600, 1, 0},
      {"no window set: a fresh hello, then its replay", base::Duration::zero(), 0, 2, 1},
  };
  for (const Case& tc : cases) {
    Site site(Site::Mode::kAnswer);
    Config c = Settings(k, site.port);
    c.max_time_diff = tc.max_time_diff;
    RealityServer server(c);
    const Bytes flight = SealedFlight(k, UnixNow() - static_cast<uint32_t>(tc.age));
    int ours = 0;
    for (int i = 0; i < tc.sends; ++i) {
      const int fd = ConnectTo(server.port);
      ASSERT_GE(fd, 0) << tc.name;
      ASSERT_EQ(::send(fd, flight.data(), flight.size(), MSG_NOSIGNAL), static_cast<ssize_t>(flight.size()));
      const Seen s = ReadFrom(fd, kSiteAnswer.size(), 5000ms);
      if (IsOurAnswer(s)) {
        ++ours;
      } else {
        EXPECT_EQ(s.Text(), kSiteAnswer) << tc.name << " #" << i;
      }
      ::close(fd);
    }
    EXPECT_EQ(ours, tc.answered) << tc.name;
    // The site got each relayed hello byte for byte.
    const Bytes got = site.Got();
    EXPECT_EQ(got.size(), flight.size() * static_cast<size_t>(tc.sends - tc.answered)) << tc.name;
    for (size_t at = 0; at + flight.size() <= got.size(); at += flight.size()) {
      EXPECT_TRUE(std::equal(flight.begin(), flight.end(), got.begin() + static_cast<std::ptrdiff_t>(at))) << tc.name;
    }
  }
}

// A relayed client meets the site's ends as the site made them, and the site the client's:
// a FIN as a FIN, an RST as an RST.
TEST(RealityServer, EndsPassOnAsTheyCame) {
  const Keys k = NewKeys();
  const std::string request = "GET / HTTP/1.1\r\nHost: real.test\r\n\r\n";
  struct Case {
    const char* name;
    Site::Mode site;
    bool client_resets;     // after the site's answer
    bool want_answer;       // the client reads the site's answer first
    int want_client_error;  // of the client's read after it: 0 for the end of the stream
    const char* want_site;  // how the site saw the client end, or null
  };
  const Case cases[] = {
      {"site resets", Site::Mode::kResetAfterRead, false, false, ECONNRESET, nullptr},
      {"site closes", Site::Mode::kAnswerThenClose, false, true, 0, nullptr},
      {"client resets", Site::Mode::kAnswer, true, true, 0, "reset"},
      {"client closes", Site::Mode::kAnswer, false, true, 0, "eof"},
  };
  for (const Case& tc : cases) {
    Site site(tc.site);
    RealityServer server(Settings(k, site.port));
    const int fd = ConnectTo(server.port);
    ASSERT_GE(fd, 0) << tc.name;
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    if (tc.want_answer) {
      const Seen answer = ReadFrom(fd, kSiteAnswer.size(), 5000ms);
      EXPECT_EQ(answer.Text(), kSiteAnswer) << tc.name;
    }
    if (tc.want_site) {
      if (tc.client_resets) {
        ResetAndClose(fd);
      } else {
        ::close(fd);
      }
      EXPECT_TRUE(site.WaitEnd(tc.want_site)) << tc.name;
      continue;
    }
    const Seen end = ReadFrom(fd, 0, 5000ms);
    EXPECT_FALSE(end.timed_out) << tc.name;
    EXPECT_EQ(end.error, tc.want_client_error) << tc.name << ": " << std::strerror(end.error);
    EXPECT_EQ(end.eof, tc.want_client_error == 0) << tc.name;
    ::close(fd);
  }
}

// A client that sends nothing is closed when the site closes the idle connection, as if it
// had connected to the site itself.
TEST(RealityServer, SiteClosesAnIdleClient) {
  const Keys k = NewKeys();
  Site site(Site::Mode::kCloseIdle, 300ms);
  RealityServer server(Settings(k, site.port));
  const int fd = ConnectTo(server.port);
  ASSERT_GE(fd, 0);
  const Seen end = ReadFrom(fd, 0, 5000ms);
  EXPECT_FALSE(end.timed_out);
  EXPECT_TRUE(end.eof);
  EXPECT_TRUE(end.bytes.empty());
  ::close(fd);
}

// A dest whose dial never completes.
boost::asio::awaitable<base::Result<base::ConnPtr>> DialThatHangs(base::Context ctx, std::string, std::string) {
  auto slept = co_await base::Sleep(ctx, std::chrono::hours(1));
  if (!slept) co_return base::Fail(slept.error());
  co_return base::Fail("dest did not answer");
}

// No client is held without end where the site itself holds idle connections: the hello,
// the handshake of a client of ours and the dial of dest have the handshake bound, a relay
// the idle bound.
TEST(RealityServer, IdleClientsAreClosedWithinTheBounds) {
  const Keys k = NewKeys();
  const Bytes flight = SealedFlight(k, UnixNow());
  const std::string request = "GET / HTTP/1.1\r\nHost: real.test\r\n\r\n";
  struct Case {
    const char* name;
    Bytes send;
    bool dest_hangs;
    std::string_view want_first;  // the site's answer, or empty
    bool want_ours;               // our handshake flight first
  };
  const Case cases[] = {
      {"sends nothing", {}, false, {}, false},
      // The site gets what came once the bound has passed, and answers it as it would.
      {"half a hello", Bytes(flight.begin(), flight.begin() + 100), false, kSiteAnswer, false},
      {"our client, stopped after its hello", flight, false, {}, true},
      {"relayed, then quiet", Bytes(request.begin(), request.end()), false, kSiteAnswer, false},
      {"dest never answers the dial", Bytes(request.begin(), request.end()), true, {}, false},
  };
  for (const Case& tc : cases) {
    Site site(Site::Mode::kAnswer);
    Config c = Settings(k, site.port);
    c.handshake_timeout = 300ms;
    c.relay_idle_timeout = 500ms;
    RealityServer server(c, tc.dest_hangs ? DialFunc(DialThatHangs) : DialFunc());
    const int fd = ConnectTo(server.port);
    ASSERT_GE(fd, 0) << tc.name;
    if (!tc.send.empty()) {
      ASSERT_EQ(::send(fd, tc.send.data(), tc.send.size(), MSG_NOSIGNAL), static_cast<ssize_t>(tc.send.size()));
    }
    const Seen end = ReadFrom(fd, 0, 5000ms);
    EXPECT_FALSE(end.timed_out) << tc.name;
    EXPECT_TRUE(end.eof) << tc.name << ": " << std::strerror(end.error);
    if (tc.want_ours) {
      EXPECT_TRUE(IsOurAnswer(end)) << tc.name;
    } else {
      EXPECT_EQ(end.Text(), tc.want_first) << tc.name;
    }
    ::close(fd);
  }
}

}  // namespace
}  // namespace platform::reality
