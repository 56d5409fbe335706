/*
 * Connects to a TCP destination with several addresses by letting staggered attempts compete. The
 * addresses are first ordered by family; one coroutine then runs the schedule, while the attempts
 * run as spawned tasks that report over a shared channel. That coroutine alone changes `next`,
 * `inflight`, the timer and the winner, so they need no lock. It wakes for the timer, which starts
 * an attempt, or for a result, which settles the race or brings the next start forward.
 */
#include "vorn-core/transport/internet/happy_eyeballs.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/channel.h"
#include "base/task.h"
#include "base/wait.h"
#include "vorn-core/common/errors/errors.h"

namespace vorn::internet {
namespace {

namespace asio = boost::asio;

struct result {
  std::optional<base::Error> err;
  base::ConnPtr conn;
  size_t index = 0;
};

// Sends exactly one result, because the race counts its attempts down by results received.
// `dialer` is a plain pointer, so the dialer has to outlive the attempt.
asio::awaitable<void> tcpTryDial(base::Context ctx, SystemDialer* dialer, net::Address source,
                                 std::shared_ptr<const SocketConfig> sockopt, net::Address ip, net::Port port,
                                 size_t index, std::shared_ptr<base::Channel<result>> results) {
  const net::Destination dest{ip, port, net::Network::TCP};
  auto c = co_await dialer->Dial(ctx, source, dest, sockopt);
  result r;
  r.index = index;
  // The dial can succeed although the race was cancelled meanwhile; such a connection is closed
  // here and reported as the context's error, so it cannot win.
  if (ctx.Done()) {
    if (c && *c) (*c)->Close();
    r.err = *ctx.Err();
  } else if (!c) {
    r.err = c.error();
  } else {
    r.conn = *c;
  }
  (void)results->TrySend(std::move(r));
}

std::string ListText(const std::vector<net::Address>& ips) {
  std::string s = "[";
  for (size_t i = 0; i < ips.size(); i++) {
    if (i) s += ' ';
    s += ips[i].String();
  }
  return s + "]";
}

}  // namespace

std::vector<net::Address> sortIPs(const std::vector<net::Address>& ips, bool prioritize_ipv6, uint32_t interleave) {
  if (ips.empty()) return ips;
  std::vector<net::Address> v4, v6;
  for (const auto& ip : ips) (net::IsIPv4(ip.Family()) ? v4 : v6).push_back(ip);
  if (v4.empty() || v6.empty()) return ips;
  std::vector<net::Address> out;
  const std::vector<net::Address>* lists[2] = {prioritize_ipv6 ? &v6 : &v4, prioritize_ipv6 ? &v4 : &v6};
  size_t at[2] = {0, 0};
  int cur = 0;
  uint32_t run = 0;
  while (at[0] < lists[0]->size() && at[1] < lists[1]->size()) {
    out.push_back((*lists[cur])[at[cur]++]);
    if (interleave != 0 && ++run == interleave) {
      cur ^= 1;
      run = 0;
    }
  }
  for (int l = 0; l < 2; l++) {
    while (at[l] < lists[l]->size()) out.push_back((*lists[l])[at[l]++]);
  }
  return out;
}

asio::awaitable<base::Result<base::ConnPtr>> TcpRaceDial(base::Context ctx, SystemDialer& dialer, base::Clock& clock,
                                                         net::Address source, std::vector<net::Address> ips,
                                                         net::Port port, std::shared_ptr<const SocketConfig> sockopt,
                                                         std::string domain) {
  if (ips.size() < 2) {
    std::fputs("at least 2 ips is required to race dial\n", stderr);
    std::abort();
  }
  const auto& he = sockopt->happy_eyeballs();
  ips = sortIPs(ips, he.prioritize_ipv6(), he.interleave());
  auto [rctx, cancel] = base::WithCancel(ctx);
  base::TaskGroup attempts(rctx);
  // One slot per address and one result per attempt, so TrySend finds room even while the loop is
  // not receiving.
  auto results = std::make_shared<base::Channel<result>>(ips.size());
  // The timer: `now` when it fires at once, else a delay timer, else stopped.
  bool now = true;
  std::unique_ptr<base::Timer> timer;
  const auto delay = std::chrono::milliseconds(he.try_delayms());
  const size_t max_try = he.max_concurrent_try();
  errors::LogDebug(ctx, "happy eyeballs racing dial for ", domain, " with IPs ", ListText(ips));
  size_t next = 0, inflight = 0;
  base::ConnPtr winner;
  for (;;) {
    base::Channel<result>::RecvOp recv(*results);
    int which = 1;
    if (now) {
      now = false;
      which = 0;
    } else if (timer) {
      which = co_await base::FirstOf(*timer, recv);
    } else {
      which = co_await base::FirstOf(recv);
      which = 1;
    }
    if (which == 0) {
      if (next >= ips.size() || inflight >= max_try) {
        cancel();
        // Every other way out has waited for each attempt's result.
        const base::Duration bound = std::chrono::seconds(1);
        (void)co_await attempts.Close(bound, clock);
        co_return base::Fail(
            errors::New("happy eyeballs: internal error, timer fired with nothing to start").AtError());
      }
      attempts.Spawn(tcpTryDial(rctx, &dialer, source, sockopt, ips[next], port, next, results));
      next++;
      // `inflight` does not include the new attempt yet, hence the + 1. Dropping the timer here
      // keeps it from firing with no address or free slot left.
      if (next >= ips.size() || inflight + 1 >= max_try) {
        timer.reset();
      } else {
        timer = std::make_unique<base::Timer>(clock, delay);
      }
      inflight++;
      continue;
    }
    result r = std::move(*recv.value);
    // Tests the caller's context, not `rctx`, which the race itself cancels on a win.
    if (ctx.Done()) {
      cancel();
      timer.reset();
      if (winner) {
        winner->Close();
        winner.reset();
      }
      if (r.conn) r.conn->Close();
      if (inflight == 1) co_return base::Fail(*ctx.Err());
      inflight--;
      continue;
    }
    if (r.conn) {
      cancel();
      timer.reset();
      if (winner) {
        r.conn->Close();
      } else {
        winner = r.conn;
        errors::LogDebug(ctx, "happy eyeballs established connection for ", domain, " with IP ", ips[r.index]);
      }
    }
    if (winner) {
      // The result in hand is still counted in `inflight`, so 1 means that no other attempt is
      // outstanding.
      if (inflight == 1) co_return winner;
      inflight--;
      continue;
    }
    // A failure skips the rest of the delay; the decrement below frees its slot before the next
    // pass starts an attempt.
    if (next < ips.size()) {
      timer.reset();
      now = true;
    } else if (inflight == 1) {
      errors::LogDebugInner(ctx, *r.err, "happy eyeballs no connection established for ", domain);
      cancel();
      co_return base::Fail(*r.err);
    } else {
      timer.reset();
    }
    inflight--;
  }
}

}  // namespace vorn::internet
