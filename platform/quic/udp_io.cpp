/*
 * Moves batches of UDP datagrams between the QUIC code and a socket. When the connection exposes a
 * raw IP socket, reads use recvmmsg and writes use sendmmsg, with segmentation offload, receive
 * coalescing and ECN marks where the kernel accepts them; otherwise each datagram goes through the
 * generic connection. The constructor probes these features and sets flags that the later calls
 * follow, and the write path clears a flag when the kernel turns out to refuse that feature.
 * Outgoing datagrams are grouped into messages, turned into kernel headers and sent, with a wait
 * whenever the socket is not ready.
 */
#include "platform/quic/udp_io.h"

#include "base/raw_udp.h"

#include <arpa/inet.h>
#include <netinet/udp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
// Defined for system headers that lack the name. Whether the running kernel knows the option is
// found out in the constructor.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace platform::quic {

namespace {

// The largest UDP payload; a receive buffer this large never truncates.
constexpr size_t kMaxUdp = 65536;
// What one segmented send may carry: the kernel's limits on segments and on the size of
// one UDP message.
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytes = 65000;

// Group uses this to decide whether two datagrams may share one message. Addresses without a
// socket form (len 0) are compared by net. The memcmp covers the whole sockaddr, so a difference
// in any field counts as another peer, which only costs a shorter run.
bool SameAddr(const PeerAddr* a, const PeerAddr* b) {
  if (a == b) return true;
  if (!a || !b) return false;
  if (a->len != b->len) return false;
  if (a->len == 0) return a->net == b->net;
  return std::memcmp(&a->sa, &b->sa, a->len) == 0;
}

}  // namespace

// Accepts numeric addresses only, since inet_pton resolves no names. If the host does not parse,
// or is IPv6 on an IPv4 socket, only net is filled in and no socket address is built.
PeerAddr PeerAddr::FromNet(const base::NetAddr& a, bool v6_socket) {
  PeerAddr p;
  p.net = a;
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, a.host.c_str(), &v4) == 1) {
    if (v6_socket) {
      auto* s = reinterpret_cast<sockaddr_in6*>(&p.sa);
      s->sin6_family = AF_INET6;
      s->sin6_port = htons(a.port);
      // An IPv6 socket reaches IPv4 peers through mapped addresses: ten zero bytes, two of 0xff,
      // then the four IPv4 bytes.
      s->sin6_addr.s6_addr[10] = 0xff;
      s->sin6_addr.s6_addr[11] = 0xff;
      std::memcpy(&s->sin6_addr.s6_addr[12], &v4, 4);
      p.len = sizeof(sockaddr_in6);
    } else {
      auto* s = reinterpret_cast<sockaddr_in*>(&p.sa);
      s->sin_family = AF_INET;
      s->sin_port = htons(a.port);
      s->sin_addr = v4;
      p.len = sizeof(sockaddr_in);
    }
  } else if (v6_socket && inet_pton(AF_INET6, a.host.c_str(), &v6) == 1) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&p.sa);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(a.port);
    s->sin6_addr = v6;
    p.len = sizeof(sockaddr_in6);
  }
  return p;
}

// The length is checked against the family before the cast, so a short address is not read past
// its end. Another family, or a short length, yields a default PeerAddr.
PeerAddr PeerAddr::FromSockaddr(const sockaddr* sa, socklen_t len) {
  PeerAddr p;
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(&p.sa, s, sizeof *s);
    p.len = sizeof *s;
    inet_ntop(AF_INET, &s->sin_addr, text, sizeof text);
    p.net = base::NetAddr{"udp", text, ntohs(s->sin_port)};
  } else if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(sa);
    std::memcpy(&p.sa, s, sizeof *s);
    p.len = sizeof *s;
    // Mapped peers are shown as plain IPv4 text, as an IPv4 socket would show them, while sa keeps
    // the mapped form that replies on this socket need.
    if (IN6_IS_ADDR_V4MAPPED(&s->sin6_addr)) {
      inet_ntop(AF_INET, &s->sin6_addr.s6_addr[12], text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &s->sin6_addr, text, sizeof text);
    }
    p.net = base::NetAddr{"udp", text, ntohs(s->sin6_port)};
  }
  return p;
}

UdpIo::UdpIo(base::PacketConnPtr pc, bool offload) : pc_(std::move(pc)) {
  // raw_ points into the object pc_ owns and stays null for other kinds of connection, which then
  // take the one-at-a-time paths.
  raw_ = dynamic_cast<base::RawUdpSocket*>(pc_.get());
  if (!raw_) return;
  (void)raw_->WithRawSocket([this, offload](int fd) {
    sockaddr_storage ss{};
    socklen_t l = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &l) != 0) return;
    if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) return;
    // Set only once the socket is known to be IPv4 or IPv6; Read and Write choose their path by
    // this flag.
    batched_ = true;
    v6_ = ss.ss_family == AF_INET6;
    // Datagrams are never fragmented (DF set), and one larger than the interface carries is
    // refused at once: path MTU discovery learns the size from its probes, not from the
    // kernel's cache.
    const int probe = IP_PMTUDISC_PROBE;
    (void)setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof probe);
    // An IPv6 socket gets the option at both levels, because its mapped IPv4 peers follow the IPv4
    // setting.
    if (v6_) {
      const int probe6 = IPV6_PMTUDISC_PROBE;
      (void)setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &probe6, sizeof probe6);
    }
    // The ECN bits of what arrives (IPv4 ones on a dual-stack socket too).
    const int on = 1;
    ecn_ = setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &on, sizeof on) == 0 || v6_;
    // On an IPv6 socket this result replaces the one above, so ecn_ depends on the traffic class
    // option there.
    if (v6_) ecn_ = setsockopt(fd, IPPROTO_IPV6, IPV6_RECVTCLASS, &on, sizeof on) == 0;
    if (!offload) return;
    int seg = 0;
    socklen_t sl = sizeof seg;
    // Reading the option changes nothing and succeeds only if the kernel knows it. The segment
    // size itself goes with each message.
    gso_ = getsockopt(fd, SOL_UDP, UDP_SEGMENT, &seg, &sl) == 0;
    // Once this is on, one receive may hold several datagrams joined together, which Read has to
    // split again.
    gro_ = setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  });
}

// Returns the receive size actually in force, in the same unit as the request, or 0 without a raw
// socket. The send result is dropped.
size_t UdpIo::SizeBuffers(size_t receive, size_t send) {
  size_t granted = 0;
  if (!raw_) return 0;
  (void)raw_->WithRawSocket([&](int fd) {
    // The kernel reports twice what was set. A buffer never shrinks; past the system's
    // limit only a privileged process gets more (the FORCE options).
    auto raise = [fd](int opt, int force, size_t want) {
      auto have = [&]() -> size_t {
        int v = 0;
        socklen_t l = sizeof v;
        return getsockopt(fd, SOL_SOCKET, opt, &v, &l) == 0 ? static_cast<size_t>(v) / 2 : 0;
      };
      // The socket option takes an int, so larger requests are capped at 2^30 before the
      // conversion.
      const int v = static_cast<int>(std::min<size_t>(want, 1u << 30));
      if (have() < want) (void)setsockopt(fd, SOL_SOCKET, opt, &v, sizeof v);
      if (have() < want) (void)setsockopt(fd, SOL_SOCKET, force, &v, sizeof v);
      return have();
    };
    granted = raise(SO_RCVBUF, SO_RCVBUFFORCE, receive);
    (void)raise(SO_SNDBUF, SO_SNDBUFFORCE, send);
  });
  return granted;
}

// The returned spans and sender pointers refer to rbuf_ and rfrom_, which the next Read
// overwrites, so the caller must be done with them by then.
boost::asio::awaitable<base::Result<std::span<const UdpIo::Received>>> UdpIo::Read(const base::Context& ctx) {
  received_.clear();
  if (!batched_) {
    if (!rbuf_) {
      rbuf_ = std::make_unique_for_overwrite<uint8_t[]>(kMaxUdp);
      rfrom_.resize(1);
    }
    auto r = co_await pc_->ReadFrom(ctx, std::span<uint8_t>(rbuf_.get(), kMaxUdp));
    if (!r) co_return base::Fail(r.error());
    rfrom_[0] = PeerAddr::FromNet(r->from, false);
    rfrom_[0].net = r->from;
    received_.push_back({std::span<const uint8_t>(rbuf_.get(), r->n), &rfrom_[0]});
    co_return std::span<const Received>(received_);
  }
  // Allocated on first use and kept. Each slot has a full kMaxUdp bytes, enough for a coalesced
  // receive, and rfrom_ is sized once so that pointers to its elements stay valid.
  if (!rbuf_) {
    rbuf_ = std::make_unique_for_overwrite<uint8_t[]>(kBatch * kMaxUdp);
    rfrom_.resize(kBatch);
  }
  while (true) {
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    sockaddr_storage names[kBatch];
    // Room for the offload's segment size and the traffic class.
    alignas(cmsghdr) uint8_t control[kBatch][2 * CMSG_SPACE(sizeof(int))];
    // The headers are rebuilt on every pass because recvmmsg overwrites the name length, control
    // length and flags.
    for (size_t i = 0; i < kBatch; ++i) {
      iov[i] = {rbuf_.get() + i * kMaxUdp, kMaxUdp};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &names[i];
      msgs[i].msg_hdr.msg_namelen = sizeof names[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      if (gro_ || ecn_) {
        msgs[i].msg_hdr.msg_control = control[i];
        msgs[i].msg_hdr.msg_controllen = sizeof control[i];
      }
    }
    int n = -1, err = 0;
    // The call inside the callback does not block; waiting happens later through WaitReady,
    // outside the callback.
    const bool open = raw_->WithRawSocket([&](int fd) {
      n = recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
      err = n < 0 ? errno : 0;
    });
    if (!open) co_return base::Fail(base::Error::OfKind(base::ErrorKind::kClosed, "quic: the socket is closed"));
    if (n > 0) {
      for (int i = 0; i < n; ++i) {
        const msghdr& h = msgs[i].msg_hdr;
        if (h.msg_flags & MSG_TRUNC) continue;
        const size_t len = msgs[i].msg_len;
        // Without a coalescing message the whole payload is one datagram.
        size_t segment = len;
        uint8_t ecn = 0;
        if (h.msg_control) {
          for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
              int s = 0;
              std::memcpy(&s, CMSG_DATA(c), sizeof s);
              // A zero size is ignored, as the split loop below would never advance with it.
              if (s > 0) segment = static_cast<size_t>(s);
            } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS && c->cmsg_len >= CMSG_LEN(1)) {
              // ECN is the low two bits of the TOS byte; the upper six are the DSCP.
              ecn = *CMSG_DATA(c) & 3;  // one byte
            } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS &&
                       c->cmsg_len >= CMSG_LEN(sizeof(int))) {
              int tc = 0;
              std::memcpy(&tc, CMSG_DATA(c), sizeof tc);
              ecn = static_cast<uint8_t>(tc & 3);
            }
          }
        }
        PeerAddr& from = rfrom_[i];
        // Each slot remembers its last sender, so repeated traffic from one peer skips the
        // conversion to text.
        if (from.len != h.msg_namelen || std::memcmp(&from.sa, &names[i], h.msg_namelen) != 0) {
          from = PeerAddr::FromSockaddr(reinterpret_cast<const sockaddr*>(&names[i]), h.msg_namelen);
        }
        const uint8_t* base = rbuf_.get() + i * kMaxUdp;
        // Every piece has the segment size except perhaps the last: 3000 bytes with a segment of
        // 1200 give 1200, 1200 and 600. An empty datagram yields no entry.
        for (size_t off = 0; off < len; off += segment) {
          received_.push_back({std::span<const uint8_t>(base + off, std::min(segment, len - off)), &from, ecn});
        }
      }
      // If everything in the batch was truncated or empty, read again rather than return an empty
      // result.
      if (!received_.empty()) co_return std::span<const Received>(received_);
      continue;
    }
    if (err == EINTR) continue;
    // Nothing queued, or an error the socket had queued (an ICMP unreachable): wait.
    auto w = co_await raw_->WaitReady(ctx, false);
    if (!w) co_return base::Fail(w.error());
  }
}

// Splits out into consecutive runs, each sent as one message, keeping the order. With offload on
// and one peer, sizes 1200, 1200, 1200, 500, 1200 become a run of four with segment 1200 and a run
// of one. Sizes 1400, 1200, 1200 become one alone and then a pair.
void UdpIo::Group(std::span<const Out> out, std::vector<Msg>& msgs) const {
  msgs.clear();
  for (size_t i = 0; i < out.size();) {
    const size_t seg = out[i].data.size();
    size_t count = 1, bytes = seg;
    // The segment size travels as a uint16_t, so larger datagrams are not grouped.
    if (gso_ && seg > 0 && seg <= 0xffff) {
      // Equal sizes after the first; a shorter one ends the run. A datagram followed by a
      // shorter one goes alone: a path MTU probe must not become a segment size the route
      // cannot carry (the kernel refuses the whole message then).
      while (i + count < out.size() && count < kMaxSegments && SameAddr(out[i + count].to, out[i].to) &&
             out[i + count].ecn == out[i].ecn) {
        const size_t n = out[i + count].data.size();
        // For 1200-byte datagrams the byte cap applies before the segment cap: 54 of them make
        // 64800, and one more would pass 65000.
        if (n > seg || n == 0 || bytes + n > kMaxSegmentedBytes || (count == 1 && n < seg)) break;
        ++count;
        bytes += n;
        if (n < seg) break;
      }
    }
    // Segment 0 marks a plain datagram, for which SendMsgs adds no UDP_SEGMENT control message.
    msgs.push_back({i, count, static_cast<uint16_t>(count > 1 ? seg : 0)});
    i += count;
  }
}

// Returns how many messages, not datagrams, the kernel took, or -1 with the reason in err. At most
// kMsgs are tried per call, so the caller must loop.
int UdpIo::SendMsgs(std::span<const Out> out, std::span<const Msg> msgs, int& err) {
  constexpr size_t kMsgs = 64;
  mmsghdr hdrs[kMsgs];
  iovec iov[kMsgs * 4];
  alignas(cmsghdr) uint8_t control[kMsgs][CMSG_SPACE(sizeof(uint16_t)) + CMSG_SPACE(sizeof(int))];
  // Messages of up to kMsgs at a time; iovecs as they fit.
  std::vector<iovec> big;
  size_t total_iov = 0;
  for (size_t m = 0; m < msgs.size() && m < kMsgs; ++m) total_iov += msgs[m].count;
  iovec* iovs = iov;
  // The array on the stack holds 256 entries; five runs of 54 need 270 and go to the heap. The
  // vector gets its full size before any header points into it, since growing later would move the
  // entries.
  if (total_iov > std::size(iov)) {
    big.resize(total_iov);
    iovs = big.data();
  }
  const size_t nmsgs = std::min(msgs.size(), kMsgs);
  size_t k = 0;
  for (size_t m = 0; m < nmsgs; ++m) {
    const Msg& g = msgs[m];
    hdrs[m] = {};
    msghdr& h = hdrs[m].msg_hdr;
    const PeerAddr* to = out[g.first].to;
    // Without a socket address the name stays null and the kernel uses the peer the socket is
    // connected to.
    if (to && to->len > 0) {
      h.msg_name = const_cast<sockaddr_storage*>(&to->sa);
      h.msg_namelen = to->len;
    }
    h.msg_iov = &iovs[k];
    h.msg_iovlen = g.count;
    for (size_t j = 0; j < g.count; ++j) {
      const auto& d = out[g.first + j].data;
      iovs[k++] = {const_cast<uint8_t*>(d.data()), d.size()};
    }
    // One mark covers the whole message, which works because Group only joins datagrams with equal
    // ecn.
    const uint8_t ecn = ecn_ ? out[g.first].ecn & 3 : 0;
    if (g.segment || ecn) {
      std::memset(control[m], 0, sizeof control[m]);
      h.msg_control = control[m];
      // The full size is set first so that CMSG_NXTHDR finds room for a second header. The buffer
      // is zeroed because that macro may read the next header's length.
      h.msg_controllen = sizeof control[m];
      cmsghdr* c = CMSG_FIRSTHDR(&h);
      size_t used = 0;
      if (g.segment) {
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        std::memcpy(CMSG_DATA(c), &g.segment, sizeof g.segment);
        used += CMSG_SPACE(sizeof(uint16_t));
        c = CMSG_NXTHDR(&h, c);
      }
      if (ecn) {
        // IPv4 peers (mapped ones on a dual-stack socket too) take IP_TOS, IPv6 ones the
        // traffic class.
        const bool v4 = !v6_ || (to && to->len > 0 && to->sa.ss_family == AF_INET6 &&
                                 IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6*>(&to->sa)->sin6_addr));
        // The kernel is given the mark as an int, although on receive IP_TOS arrives as a single
        // byte.
        const int tos = ecn;
        c->cmsg_level = v4 ? IPPROTO_IP : IPPROTO_IPV6;
        c->cmsg_type = v4 ? IP_TOS : IPV6_TCLASS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &tos, sizeof tos);
        used += CMSG_SPACE(sizeof(int));
      }
      // Trimmed to what was filled in: a leftover zeroed header would have an invalid length and
      // make the kernel refuse the message.
      h.msg_controllen = used;
    }
  }
  int n = -1;
  err = 0;
  const bool open = raw_->WithRawSocket([&](int fd) {
    n = sendmmsg(fd, hdrs, static_cast<unsigned>(nmsgs), MSG_DONTWAIT);
    err = n < 0 ? errno : 0;
  });
  if (!open) {
    // A closed socket is reported as EBADF, which Write turns into a kClosed error.
    err = EBADF;
    return -1;
  }
  return n;
}

// Success means the datagrams were handed over or given up as lost, not that they were delivered.
// Only a closed socket or a failed wait ends a batched write early.
boost::asio::awaitable<base::Result<void>> UdpIo::Write(const base::Context& ctx, std::span<const Out> out) {
  if (!batched_) {
    const base::NetAddr none;
    for (const Out& o : out) {
      const base::NetAddr& to = o.to ? o.to->net : none;
      auto w = co_await pc_->WriteTo(ctx, o.data, to);
      if (!w && (ctx.Done() || w.error().Is(base::ErrorKind::kClosed))) co_return base::Fail(w.error());
      // Any other failure is a lost datagram.
    }
    co_return base::Ok();
  }
  std::vector<Msg> msgs;
  Group(out, msgs);
  size_t next = 0;
  while (next < msgs.size()) {
    int err = 0;
    const int n = SendMsgs(out, std::span<const Msg>(msgs).subspan(next), err);
    if (n > 0) {
      // The kernel may take only part of the batch; the next pass resumes at the first message it
      // left.
      next += static_cast<size_t>(n);
      continue;
    }
    if (err == EBADF) co_return base::Fail(base::Error::OfKind(base::ErrorKind::kClosed, "quic: the socket is closed"));
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      auto w = co_await raw_->WaitReady(ctx, true);
      if (!w) co_return base::Fail(w.error());
      continue;
    }
    // Restricted to unsegmented messages, because EINVAL on a segmented one is first blamed on the
    // offload below. If the regrouped datagrams still fail with EINVAL, this branch then drops the
    // marks. next does not move, so the same message is retried.
    if (ecn_ && out[msgs[next].first].ecn != 0 && err == EINVAL && !msgs[next].segment) {
      // The kernel takes no ECN bits from us: the datagrams go unmarked (the engine's check
      // of the path then stops marking).
      ecn_ = false;
      continue;
    }
    if (msgs[next].segment && (err == EIO || err == EINVAL || err == EOPNOTSUPP)) {
      // No segmentation offload on this route after all: the datagrams one by one.
      gso_ = false;
      std::vector<Msg> rest;
      // With gso_ off every message holds one datagram and segment 0, so this branch cannot be
      // entered again for them.
      Group(out.subspan(msgs[next].first), rest);
      // Group counted from the start of the subspan, so the indexes are moved back to positions in
      // out: if the failed message began at 4, index 0 becomes 4. This must happen before the
      // erase, which removes msgs[next].
      for (Msg& m : rest) m.first += msgs[next].first;
      msgs.erase(msgs.begin() + static_cast<std::ptrdiff_t>(next), msgs.end());
      msgs.insert(msgs.end(), rest.begin(), rest.end());
      continue;
    }
    // The kernel refused this message (no route, an ICMP error queued): it is lost.
    ++next;
  }
  co_return base::Ok();
}

}  // namespace platform::quic
