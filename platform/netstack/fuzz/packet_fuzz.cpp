/*
 * Runs the stack on a byte string read as a small program and reports the first broken rule. The
 * first byte picks options and address family; each later operation delivers a raw packet, a TCP
 * segment or a UDP fragment, advances the clock, or acts on an endpoint. Packets the stack sends
 * pass through Checker, whose sequence numbers give later segments plausible acknowledgements.
 * After each operation, pending connection requests are answered and memory budgets checked.
 * SeedInputs emits the same byte layout, so a change in decoding order must be made in both.
 */
#include "platform/netstack/fuzz/packet_fuzz.h"

#include <array>
#include <map>
#include <memory>
#include <optional>

#include "platform/netstack/stack.h"
#include "platform/netstack/tcp_endpoint.h"
#include "platform/netstack/test_peer.h"
#include "platform/netstack/udp.h"

namespace platform::netstack::fuzz {

namespace {

using namespace std::chrono_literals;

// Flows use application ports 40000 to 40003 and index peer_next and eps.
constexpr int kFlows = 4;

// Makes any byte string decodable: past the end, numbers read as 0 and Bytes returns only what is
// left.
class Reader {
 public:
  Reader(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  bool empty() const { return at_ >= n_; }
  uint8_t U8() { return at_ < n_ ? d_[at_++] : 0; }
  uint16_t U16() {
    // Read in its own statement because the operands of | have no fixed evaluation order.
    const uint16_t hi = U8();
    return static_cast<uint16_t>(hi << 8 | U8());
  }
  std::vector<uint8_t> Bytes(size_t n) {
    n = std::min(n, n_ - std::min(at_, n_));
    std::vector<uint8_t> v(d_ + at_, d_ + at_ + n);
    at_ += n;
    return v;
  }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t at_ = 0;
};

// Checks every packet the stack sends and keeps what the peer side needs to know.
class Checker : public LinkWriter {
 public:
  explicit Checker(uint32_t mtu) : mtu_(mtu) {}
  bool WritePacket(std::span<const uint8_t> p) override {
    // Only the first failure is kept. The write still reports success; RunPacketInput looks at
    // `failure` once the operation is over.
    if (!failure.empty()) return true;
    if (p.size() > mtu_) {
      failure = "packet of " + std::to_string(p.size()) + " bytes over the MTU";
      return true;
    }
    auto ip = ParseIp(p, true);
    if (!ip || ip->fragment) {
      failure = "packet that does not parse";
      return true;
    }
    if (ip->protocol == kProtoTcp) {
      auto seg = ParseTcp(*ip, true);
      if (!seg) {
        failure = "TCP segment that does not parse";
        return true;
      }
      auto& f = flows[seg->dst_port];
      if (seg->has(kSyn)) {
        f.stack_next = seg->seq + 1;
        f.known = true;
      } else if (f.known && !seg->has(kRst)) {
        const uint32_t end = seg->seq + seg->SeqLen();
        // The signed difference works across wraparound: from 0xfffffff0 to 0x10 is +0x20, so
        // stack_next advances, while a retransmission leaves it alone.
        if (static_cast<int32_t>(end - f.stack_next) > 0) f.stack_next = end;
      }
    } else if (ip->protocol == kProtoUdp) {
      if (!ParseUdp(*ip, true)) failure = "UDP datagram that does not parse";
    }
    return true;
  }
  struct Flow {
    bool known = false;
    uint32_t stack_next = 0;
  };
  std::map<uint16_t, Flow> flows;  // by the application's port
  std::string failure;

 private:
  uint32_t mtu_;
};

}  // namespace

bool RunPacketInput(const uint8_t* data, size_t size, std::string* why) {
  auto fail = [&](const std::string& w) {
    if (why) *why = w;
    return false;
  };
  Reader in(data, size);
  const uint8_t mode = in.U8();
  const bool v6 = mode & 0x10;
  StackOptions o;
  // With a fixed seed and a clock moved only by operation 2, a run does not depend on real time.
  o.seed = 1;
  o.sack = mode & 1;
  o.timestamps = mode & 2;
  o.window_scaling = mode & 4;
  if (mode & 8) o.memory_limit = 64 * 1024;
  o.reassembly_memory = 64 * 1024;
  base::ManualClock clock;
  Checker link(o.mtu);
  auto stack = std::make_unique<Stack>(clock, &link, o);
  std::vector<TcpRequest> requests;
  // Only records the request; it is answered after the operation, outside the stack's own call.
  stack->SetTcpForwarder([&](const TcpRequest& r) { requests.push_back(r); });
  stack->SetUdpHandler([](const FlowId&, std::span<const uint8_t>) { return true; });

  const IpAddr app_ip = *IpAddr::Parse(v6 ? "fd00::2" : "10.0.0.2");
  const SockAddr dst{*IpAddr::Parse(v6 ? "2001:db8::1" : "10.9.9.9"), 443};
  std::array<uint32_t, kFlows> peer_next{};
  for (int i = 0; i < kFlows; i++) peer_next[static_cast<size_t>(i)] = 1000u * static_cast<uint32_t>(i + 1);
  std::array<std::shared_ptr<TcpEndpoint>, kFlows> eps;
  std::vector<uint8_t> buf(70000);

  int ops = 0;
  while (!in.empty() && ops++ < 2000) {
    const uint8_t op = in.U8() % 5;
    switch (op) {
      case 0: {
        const size_t n = in.U16() % 4096;
        auto p = in.Bytes(n);
        stack->Deliver(p);
        break;
      }
      case 1: {
        const int f = in.U8() % kFlows;
        const uint8_t flags = in.U8();
        const int16_t seq_delta = static_cast<int16_t>(in.U16());
        const int16_t ack_delta = static_cast<int16_t>(in.U16());
        const uint16_t window = in.U16();
        // A TCP header has room for at most 40 bytes of options.
        const size_t optlen = std::min<size_t>(in.U8(), 40);
        auto opts = in.Bytes(optlen);
        const size_t len = in.U16() % 3000;
        const SockAddr app{app_ip, static_cast<uint16_t>(40000 + f)};
        uint32_t& next = peer_next[static_cast<size_t>(f)];
        // The delta is sign-extended, then added modulo 2^32: 0xffff means one byte before the
        // expected position, 0 means in order.
        const uint32_t seq = next + static_cast<uint32_t>(static_cast<int32_t>(seq_delta));
        const uint32_t ack = link.flows[app.port].stack_next + static_cast<uint32_t>(static_cast<int32_t>(ack_delta));
        stack->Deliver(testpeer::MakeTcp(app, dst, seq, ack, flags, window, opts, testpeer::Bytes(len, flags)));
        // Only an in-order segment moves the peer's position, so one sent ahead leaves a hole that
        // later segments can fill. SYN and FIN take one number each.
        if (seq_delta == 0) next += static_cast<uint32_t>(len) + ((flags & kSyn) ? 1 : 0) + ((flags & kFin) ? 1 : 0);
        break;
      }
      case 2:
        clock.Advance(std::chrono::milliseconds(uint64_t{in.U8()} * 50));
        break;
      case 3: {
        const int f = in.U8() % kFlows;
        const uint8_t action = in.U8();
        const size_t amount = in.U16();
        auto& ep = eps[static_cast<size_t>(f)];
        // The operands are already consumed, so decoding stays in step whether or not the endpoint
        // exists.
        if (!ep) break;
        switch (action % 7) {
          case 0:
            (void)ep->Read(std::span<uint8_t>(buf.data(), std::min(amount + 1, buf.size())));
            break;
          case 1:
            (void)ep->Write(testpeer::Bytes(amount * 4, action));
            break;
          case 2:
            ep->Shutdown();
            break;
          case 3:
            ep->Close();
            break;
          case 4:
            ep->Abort();
            break;
          case 5:
            ep->SetKeepAlive(true, 1s, 1s, 2);
            break;
          case 6:
            // Drops this reference without calling Close or Abort first.
            ep.reset();
            break;
        }
        break;
      }
      case 4: {
        const uint8_t id = in.U8();
        const uint16_t off = in.U8();
        const uint8_t lm = in.U8();
        // Low seven bits give the length in 8-byte units, 8 to 1024 bytes; the top bit says more
        // fragments follow.
        const size_t len = static_cast<size_t>((lm & 0x7f) + 1) * 8;
        const bool more = lm & 0x80;
        std::vector<uint8_t> p(IpHeaderSize(v6) + (v6 ? 8 : 0) + len);
        const auto body = testpeer::Bytes(len, id);
        if (v6) {
          BuildIpHeader(p.data(), app_ip, dst.ip, 44, 8 + len, 64);
          uint8_t* fh = p.data() + 40;
          // The IPv6 field holds the offset above three low bits, so units times 8 puts it in
          // place; IPv4 below takes the units directly.
          const uint16_t fo = static_cast<uint16_t>(off * 8 | (more ? 1 : 0));
          const uint8_t h[8] = {kProtoUdp, 0, static_cast<uint8_t>(fo >> 8), static_cast<uint8_t>(fo), 0, 0, 0, id};
          std::memcpy(fh, h, 8);
          std::memcpy(fh + 8, body.data(), len);
        } else {
          BuildIpHeader(p.data(), app_ip, dst.ip, kProtoUdp, len, 64, id);
          const uint16_t fo = static_cast<uint16_t>(off | (more ? 0x2000 : 0));
          p[6] = static_cast<uint8_t>(fo >> 8);
          p[7] = static_cast<uint8_t>(fo);
          // The offset and flag were changed after the header was built, so its checksum is
          // computed again, with the field zero during the sum.
          p[10] = p[11] = 0;
          std::vector<uint8_t> h(p.begin(), p.begin() + 20);
          testpeer::Put16(p, 10, static_cast<uint16_t>(~testpeer::NaiveFold(h)));
          std::memcpy(p.data() + 20, body.data(), len);
        }
        stack->Deliver(p);
        break;
      }
    }
    // The application takes every connection, refusing the odd request with a reset.
    auto pending = std::move(requests);
    // A moved-from vector has unspecified contents. Iterating over `pending` also leaves
    // `requests` free to grow during the calls below.
    requests.clear();
    for (const auto& r : pending) {
      const int f = (r.flow.remote.port - 40000) % kFlows;
      // Raw packets can carry other ports. Port 39996 gives -4 % 4 = 0, so the sign of f alone
      // does not catch every port below 40000.
      if (f < 0 || r.flow.remote.port < 40000 || r.id % 5 == 4) {
        stack->CompleteRequest(r.id, true);
        continue;
      }
      auto ep = stack->CreateEndpoint(r.id);
      stack->CompleteRequest(r.id, false);
      // Ports from 40004 up share slots, and a new endpoint replaces the one held there.
      if (ep) eps[static_cast<size_t>(f)] = *ep;
    }
    if (!link.failure.empty()) return fail(link.failure);
    if (stack->memory_in_use() > o.memory_limit) return fail("pool over its budget");
    if (stack->reassembly_memory_in_use() > o.reassembly_memory) return fail("reassembly over its budget");
  }
  stack->Close();
  if (!link.failure.empty()) return fail(link.failure);
  // Must hold even while eps still refers to endpoints.
  if (stack->memory_in_use() != 0) return fail("memory left after close");
  // Endpoints left in eps outlive the stack and are released on return.
  stack.reset();
  return true;
}

std::vector<std::vector<uint8_t>> SeedInputs() {
  std::vector<std::vector<uint8_t>> seeds;
  // Encodes operation 1 in the order RunPacketInput reads it, with an acknowledgement delta of 0
  // and the largest window.
  auto seg = [](std::vector<uint8_t>& s, uint8_t flow, uint8_t flags, uint16_t len, int16_t seq_delta = 0,
                std::vector<uint8_t> opts = {}) {
    s.insert(s.end(), {1, flow, flags, static_cast<uint8_t>(static_cast<uint16_t>(seq_delta) >> 8),
                       static_cast<uint8_t>(seq_delta), 0, 0, 0xff, 0xff, static_cast<uint8_t>(opts.size())});
    s.insert(s.end(), opts.begin(), opts.end());
    s.insert(s.end(), {static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)});
  };
  // All three TCP options over IPv4, the same over IPv6, none, and all three with the 64 KiB
  // memory limit.
  for (uint8_t mode : {0x07, 0x17, 0x00, 0x0f}) {
    std::vector<uint8_t> s = {mode};
    const std::vector<uint8_t> syn = testpeer::SynOptions(1460, 7, true, true, 100);
    seg(s, 0, kSyn, 0, 0, syn);
    seg(s, 0, kAck, 0);
    seg(s, 0, kAck | kPsh, 1400);
    // The SYN at 1000 and 1400 bytes bring the peer to 2401, so this lands at 5401 and the peer
    // stays at 2401.
    seg(s, 0, kAck, 500, 3000);             // out of order
    s.insert(s.end(), {3, 0, 0, 0, 200});   // read
    s.insert(s.end(), {3, 0, 1, 0x10, 0});  // write 16 KiB
    s.insert(s.end(), {2, 10});             // time
    seg(s, 0, kAck, 0);
    s.insert(s.end(), {3, 0, 3, 0, 0});  // close
    seg(s, 0, kAck | kFin, 0);
    s.insert(s.end(), {2, 200});
    // 0x85 is 48 bytes with more to come; the second starts at 6 * 8 = 48 and ends the datagram
    // with 24 bytes.
    s.insert(s.end(), {4, 7, 0, 0x85, 4, 7, 6, 0x02});  // two fragments of one datagram
    seeds.push_back(s);
  }
  return seeds;
}

}  // namespace platform::netstack::fuzz
