/*
 * Moves packets between a link and the UDP and TCP users above it. Deliver parses a packet, has
 * fragments reassembled and dispatches the result by protocol. A SYN for an unknown flow becomes a
 * pending request, which the forwarder's side turns into an endpoint with CreateEndpoint and
 * releases with CompleteRequest. Endpoints send through EmitTcp, which builds segments in reused
 * transmit buffers. Their timers share one clock callback and fragments have another; both reach
 * the stack through alive_, so they do nothing once it is destroyed.
 */
#include "platform/netstack/stack.h"

#include <cassert>
#include <cstring>

#include "platform/netstack/checksum.h"
#include "platform/netstack/tcp_endpoint.h"
#include "platform/netstack/udp.h"

namespace platform::netstack {

namespace {
// Room in front of a segment's payload: the largest IP header and TCP header with options.
constexpr size_t kTxHeadroom = kIpv6HeaderSize + kTcpHeaderSize + kTcpMaxOptions;
}  // namespace

Stack::Stack(base::Clock& clock, LinkWriter* link, StackOptions opts)
    : clock_(clock),
      link_(link),
      opts_(opts),
      chunks_(opts.memory_limit),
      tx_pool_(opts.mtu + kTxHeadroom, 64),
      alive_(std::make_shared<Stack*>(this)),
      reassembly_(ReassemblyLimits{opts.reassembly_memory, opts.max_fragments, opts.reassembly_timeout}),
      ts_base_(clock.Now()) {
  uint64_t seed = opts_.seed;
  if (seed == 0) {
    std::random_device rd;
    seed = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }
  rng_.seed(seed);
  tx_ = tx_pool_.Get(kTxHeadroom);
  // The large buffer is made only when gso_max exceeds the MTU; otherwise gso_max becomes 0, the
  // value GsoPayload treats as off.
  if (opts_.gso_max > opts_.mtu) {
    opts_.gso_max = std::min<uint32_t>(opts_.gso_max, 0xffff);
    gso_pool_ = std::make_unique<BufferPool>(opts_.gso_max + kTxHeadroom, 1);
    gso_tx_ = gso_pool_->Get(kTxHeadroom);
  } else {
    opts_.gso_max = 0;
  }
}

uint32_t Stack::GsoPayload(size_t header_bytes) const {
  // The IPv4 total length field bounds the packet; IPv6 leaves the header out of it.
  if (!opts_.gso_max || header_bytes >= opts_.gso_max) return 0;
  return opts_.gso_max - static_cast<uint32_t>(header_bytes);
}

Stack::~Stack() {
  // Close detaches the endpoints first; clearing the pointer afterwards covers a callback that has
  // already locked alive_ and would otherwise follow it to a destroyed stack.
  Close();
  *alive_ = nullptr;
}

size_t Stack::time_wait_connections() const { return time_wait_count_; }

uint32_t Stack::NewIss() { return static_cast<uint32_t>(rng_()); }

uint32_t Stack::TsNow() const {
  // Milliseconds since construction, cut to 32 bits, so the value wraps after about 49.7 days and
  // has to be compared modulo 2^32.
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now() - ts_base_).count());
}

// ---------------------------------------------------------------------------------------
// Input

namespace {
// Whether the link's word on the transport checksum of `ip` (parsed from `packet`) spares
// the check: a partial checksum only when it names this packet's own checksum field.
bool ChecksumTrusted(std::span<const uint8_t> packet, const IpPacket& ip, const RxChecksum& csum) {
  switch (csum.kind) {
    case RxChecksum::kValid:
      return true;
    case RxChecksum::kPartial: {
      // The transport checksum covers the whole datagram, so it cannot be settled from a single
      // fragment.
      if (ip.fragment) return false;
      const size_t start = static_cast<size_t>(ip.transport.data() - packet.data());
      // Checksum positions inside the TCP and UDP headers; 0 means no such field. For TCP behind a
      // 20-byte IP header the link must name start 20 and offset 16.
      const size_t field = ip.protocol == kProtoTcp ? 16 : ip.protocol == kProtoUdp ? 6 : 0;
      return field != 0 && csum.start == start && csum.offset == field;
    }
    case RxChecksum::kUnknown:
      break;
  }
  return false;
}
}  // namespace

void Stack::Deliver(std::span<const uint8_t> packet, RxChecksum csum) {
  if (closed_) return;
  stats_.packets_in++;
  DropReason why;
  auto ip = ParseIp(packet, opts_.verify_checksums, &why);
  if (!ip) {
    switch (why) {
      case DropReason::kBadVersion:
        stats_.dropped_bad_version++;
        break;
      case DropReason::kBadChecksum:
        stats_.dropped_checksum++;
        break;
      case DropReason::kUnknownProtocol:
        stats_.dropped_other++;
        break;
      default:
        stats_.dropped_malformed++;
        break;
    }
    return;
  }
  if (ip->fragment) {
    HandleFragment(*ip);
    return;
  }
  Dispatch(*ip, opts_.verify_checksums && !ChecksumTrusted(packet, *ip, csum));
}

void Stack::Dispatch(const IpPacket& ip, bool verify) {
  switch (ip.protocol) {
    case kProtoTcp:
      HandleTcp(ip, verify);
      break;
    case kProtoUdp:
      HandleUdp(ip, verify);
      break;
    default:
      stats_.dropped_other++;
      break;
  }
}

void Stack::HandleFragment(const IpPacket& ip) {
  auto whole = reassembly_.Add(ip, clock_.Now());
  // The reassembler keeps a running total, so this is assigned, not added.
  stats_.dropped_fragment = reassembly_.dropped();
  ArmFragmentTimer();
  if (!whole) return;
  if (reassembled_hook_ && reassembled_hook_(*whole)) {
    stats_.reassembled++;
    return;
  }
  DropReason why;
  // The reassembler has just built this header, so its checksum is not checked again; the
  // transport checksum still is, whatever the link said of the fragments. The parsed packet points
  // into whole, which has to live until Dispatch returns.
  auto full = ParseIp(*whole, false, &why);
  if (!full || full->fragment) {
    stats_.dropped_malformed++;
    return;
  }
  stats_.reassembled++;
  Dispatch(*full, opts_.verify_checksums);
}

void Stack::ArmFragmentTimer() {
  const base::MonoTime at = reassembly_.NextExpiry();
  // Only an earlier expiry moves the timer. One armed for a datagram that has since completed
  // fires early, finds nothing due and is armed again for the next.
  if (closed_ || at == base::MonoTime::max() || at >= frag_armed_at_) return;
  if (frag_timer_) clock_.Cancel(frag_timer_);
  frag_armed_at_ = at;
  std::weak_ptr<Stack*> alive = alive_;
  frag_timer_ = clock_.Schedule(at, [alive] {
    if (auto s = alive.lock()) {
      if (*s) (*s)->OnFragmentTimer();
    }
  });
}

void Stack::OnFragmentTimer() {
  frag_timer_ = 0;
  // Reset before arming again, or ArmFragmentTimer would take the fired timer for a pending one
  // and return.
  frag_armed_at_ = base::MonoTime::max();
  if (closed_) return;
  reassembly_.Expire(clock_.Now());
  stats_.dropped_fragment = reassembly_.dropped();
  ArmFragmentTimer();
}

void Stack::HandleUdp(const IpPacket& ip, bool verify) {
  DropReason why = DropReason::kNone;
  auto d = ParseUdp(ip, verify, &why);
  if (!d) {
    if (why == DropReason::kBadChecksum) {
      stats_.dropped_checksum++;
    } else {
      stats_.dropped_malformed++;
    }
    return;
  }
  stats_.udp_in++;
  FlowId flow{SockAddr{ip.dst, d->dst_port}, SockAddr{ip.src, d->src_port}};
  if (!udp_handler_ || !udp_handler_(flow, d->payload)) stats_.udp_unhandled++;
}

void Stack::HandleTcp(const IpPacket& ip, bool verify) {
  DropReason why = DropReason::kNone;
  auto seg = ParseTcp(ip, verify, &why);
  if (!seg) {
    if (why == DropReason::kBadChecksum) {
      stats_.dropped_checksum++;
    } else {
      stats_.dropped_malformed++;
    }
    return;
  }
  stats_.tcp_segments_in++;
  // TCP is point to point: nothing to or from a group or broadcast address is answered.
  if (ip.dst.IsMulticastOrBroadcast() || ip.src.IsMulticastOrBroadcast()) {
    stats_.dropped_other++;
    return;
  }
  FlowId flow{SockAddr{ip.dst, seg->dst_port}, SockAddr{ip.src, seg->src_port}};
  auto it = conns_.find(flow);
  if (it != conns_.end()) {
    // Remove erases the map's reference, so this copy keeps the endpoint alive if the calls below
    // lead there.
    std::shared_ptr<TcpEndpoint> ep = it->second;
    StackedEndpoint& s = *ep;
    // A new SYN for a connection in TIME-WAIT starts a new connection (its sequence
    // number lies past the old one's, or the old one is simply done).
    if (ep->state() == TcpState::kTimeWait && seg->has(kSyn) && !seg->has(kAck) && !seg->has(kRst)) {
      // CreateEndpoint refuses a flow still in conns_, so the old connection is finished before
      // the SYN is taken as a request.
      s.Finish();
      HandleSyn(ip, flow, *seg);
      return;
    }
    s.Input(*seg);
    Reschedule(*ep);
    return;
  }
  if (seg->has(kRst)) return;
  if (seg->has(kSyn) && !seg->has(kAck)) {
    HandleSyn(ip, flow, *seg);
    return;
  }
  // A pending request ignores everything but its SYN; the peer retransmits.
  if (pending_by_flow_.count(flow)) return;
  SendResetFor(flow, *seg);
}

// Keeps only what the SYN carried; CreateEndpoint builds the endpoint later. inflight_ covers a
// request until CompleteRequest, even once its endpoint exists, so requests left uncompleted use
// up max_inflight and further SYNs are dropped without an answer.
void Stack::HandleSyn(const IpPacket&, const FlowId& flow, const TcpSegment& seg) {
  if (pending_by_flow_.count(flow)) return;  // a retransmitted SYN while the request waits
  if (inflight_ >= opts_.max_inflight) {
    stats_.tcp_syn_over_limit++;
    return;
  }
  if (!forwarder_) {
    SendResetFor(flow, seg);
    return;
  }
  const uint64_t id = next_request_id_++;
  Request r;
  r.flow = flow;
  r.irs = seg.seq;
  r.window = seg.window;
  r.opts = seg.opts;
  // The request is recorded before the forwarder runs, so CreateEndpoint or CompleteRequest may be
  // called from inside it.
  requests_.emplace(id, r);
  pending_by_flow_.emplace(flow, id);
  inflight_++;
  stats_.tcp_requests++;
  forwarder_(TcpRequest{id, flow});
}

void Stack::SendResetFor(const FlowId& flow, const TcpSegment& seg) {
  if (seg.has(kRst)) return;
  stats_.tcp_resets_sent++;
  // The peer has to find the reset acceptable: it carries the sequence number the peer
  // acknowledged, or else acknowledges the segment itself. A bare SYN with sequence 1000 is
  // answered with ACK 1001, as a SYN takes one number.
  if (seg.has(kAck)) {
    EmitTcp(flow, seg.ack, 0, kRst, 0, nullptr, nullptr, 0, 0);
  } else {
    EmitTcp(flow, 0, seg.seq + seg.SeqLen(), kRst | kAck, 0, nullptr, nullptr, 0, 0);
  }
}

// ---------------------------------------------------------------------------------------
// Requests

base::Result<std::shared_ptr<TcpEndpoint>> Stack::CreateEndpoint(uint64_t request_id) {
  if (closed_) return base::Fail("stack closed");
  auto it = requests_.find(request_id);
  if (it == requests_.end()) return base::Fail("no such connection request");
  Request& r = it->second;
  if (r.created) return base::Fail("endpoint already created for this request");
  if (conns_.count(r.flow)) return base::Fail("port is in use");
  r.created = true;
  pending_by_flow_.erase(r.flow);
  // Allocated apart from its control block: the weak references kept until the next prune
  // would otherwise keep a closed endpoint's whole storage.
  std::shared_ptr<TcpEndpoint> ep(new TcpEndpoint(this, r.flow));
  StackedEndpoint& s = *ep;
  // Sweeping only when the list reaches twice the survivors of the last sweep, and at least 64,
  // keeps the cost per endpoint low. With 100 left, the next sweep is at 200.
  if (all_.size() >= all_prune_at_) {
    std::erase_if(all_, [](const std::weak_ptr<TcpEndpoint>& w) { return w.expired(); });
    all_prune_at_ = std::max<size_t>(64, 2 * all_.size());
  }
  all_.push_back(ep);
  conns_.emplace(r.flow, ep);
  s.Open(r.irs, r.window, r.opts);
  Reschedule(*ep);
  return ep;
}

void Stack::CompleteRequest(uint64_t request_id, bool reset) {
  auto it = requests_.find(request_id);
  if (it == requests_.end()) return;
  Request r = it->second;
  requests_.erase(it);
  inflight_--;
  // Once an endpoint was made, only the request's slot is released and reset has no effect; the
  // connection lives on by itself.
  if (r.created) return;
  pending_by_flow_.erase(r.flow);
  if (reset && !closed_) {
    stats_.tcp_resets_sent++;
    EmitTcp(r.flow, 0, r.irs + 1, kRst | kAck, 0, nullptr, nullptr, 0, 0);
  }
}

// ---------------------------------------------------------------------------------------
// Output

bool Stack::WriteOut(std::span<const uint8_t> packet) {
  stats_.packets_out++;
  if (!link_ || !link_->WritePacket(packet)) {
    stats_.link_errors++;
    return false;
  }
  return true;
}

// Builds one segment back to front: the payload first, then the TCP and IP headers prepended into
// the headroom. The buffers are reused, so the link is handed a view that a later segment
// overwrites. With 1460 bytes and no options the TCP part is 1480 bytes and the IPv4 packet 1500.
void Stack::EmitTcp(const FlowId& flow, uint32_t seq, uint32_t ack, uint8_t flags, uint16_t window,
                    const TcpOutOptions* opts, const SeqBuffer* data, uint64_t offset, size_t payload_len,
                    uint16_t segment_size) {
  uint8_t optbuf[kTcpMaxOptions];
  const size_t optlen = opts ? EncodeTcpOptions(*opts, optbuf) : 0;
  const bool v6 = flow.local.ip.is_v6();
  const bool split = gso_pool_ && segment_size && payload_len > segment_size;
  PacketBuf& tx = split ? gso_tx_ : tx_;
  tx.Reset(kTxHeadroom);
  // The endpoints size segments to the MTU (or the split size); a payload the buffer cannot
  // hold is a fault of theirs, never copied past its end.
  if (payload_len > tx.tailroom()) {
    assert(false && "segment larger than the transmit buffer");
    stats_.link_errors++;
    return;
  }
  if (payload_len) {
    uint8_t* dst = tx.Append(payload_len);
    data->ForEach(offset, payload_len, [&](std::span<const uint8_t> s) {
      std::memcpy(dst, s.data(), s.size());
      dst += s.size();
    });
  }
  uint8_t* th = tx.Prepend(kTcpHeaderSize + optlen);
  BuildTcpHeader(th, flow.local.ip, flow.remote.ip, flow.local.port, flow.remote.port, seq, ack, flags, window, optbuf,
                 optlen, payload_len, split);
  uint8_t* iph = tx.Prepend(IpHeaderSize(v6));
  BuildIpHeader(iph, flow.local.ip, flow.remote.ip, kProtoTcp, kTcpHeaderSize + optlen + payload_len, 64, ip_id_++,
                true);
  stats_.tcp_segments_out++;
  if (!split) {
    WriteOut(tx_.bytes());
    return;
  }
  stats_.packets_out++;
  if (!link_ || !link_->WriteSegment(tx.bytes(), segment_size)) stats_.link_errors++;
}

base::Result<void> Stack::WriteRawUdp(std::span<const uint8_t> payload, const SockAddr& from, const SockAddr& to) {
  constexpr std::string_view kWhat = "failed to write raw udp packet back to stack";
  if (closed_) return base::Fail(base::Error::New("stack closed").Wrap(kWhat));
  if (from.ip.is_v6() != to.ip.is_v6()) return base::Fail(base::Error::New("address families differ").Wrap(kWhat));
  // The length field is 16 bits wide, and in IPv4 it also covers the IP header: at most 65535 - 20
  // - 8 = 65507 payload bytes, against 65527 for IPv6.
  if (payload.size() + kUdpHeaderSize > 0xffff - (to.ip.is_v6() ? 0 : kIpv4HeaderSize)) {
    return base::Fail(base::Error::New("message too long").Wrap(kWhat));
  }
  auto send = [&](PacketBuf& buf) -> base::Result<void> {
    if (!payload.empty()) std::memcpy(buf.Append(payload.size()), payload.data(), payload.size());
    if (!BuildUdpPacket(buf, from, to)) return base::Fail(base::Error::New("bad address").Wrap(kWhat));
    if (!WriteOut(buf.bytes())) return base::Fail(base::Error::New("link write failed").Wrap(kWhat));
    return base::Ok();
  };
  if (payload.size() + kUdpHeadroom <= tx_pool_.block_size()) {
    PacketBuf buf = tx_pool_.Get(kUdpHeadroom);
    return send(buf);
  }
  // Larger than the link's packets (the link decides what to do with it): a one-off block.
  BufferPool once(payload.size() + kUdpHeadroom, 0);
  // buf is declared after once, so it is released before its pool is destroyed.
  PacketBuf buf = once.Get(kUdpHeadroom);
  return send(buf);
}

// ---------------------------------------------------------------------------------------
// Endpoints and timers

void Stack::Count(Counter c) {
  switch (c) {
    case Counter::kRetransmit:
      stats_.tcp_retransmits++;
      break;
    case Counter::kTimeout:
      stats_.tcp_timeouts++;
      break;
    case Counter::kLostRetransmit:
      stats_.tcp_lost_retransmits++;
      break;
    case Counter::kResetSent:
      stats_.tcp_resets_sent++;
      break;
  }
}

// Has to run while the state is still TIME-WAIT, or time_wait_count_ is not lowered. The pointer
// comparison keeps a newer endpoint on the same flow from being erased in place of this one.
void Stack::Remove(TcpEndpoint& ep) {
  if (ep.state() == TcpState::kTimeWait && time_wait_count_ > 0) time_wait_count_--;
  auto it = conns_.find(ep.flow());
  if (it != conns_.end() && it->second.get() == &ep) conns_.erase(it);
}

void Stack::EnterTimeWait(TcpEndpoint& ep) {
  time_wait_.push_back(ep.weak_from_this());
  time_wait_count_++;
  // Bounded: the oldest give way.
  while (time_wait_count_ > opts_.max_time_wait && !time_wait_.empty()) {
    // Records can outlast their connection, so each is checked before it is finished. Popping one
    // does not lower the count; that happens in Remove.
    auto old = time_wait_.front().lock();
    time_wait_.pop_front();
    if (old && !static_cast<StackedEndpoint&>(*old).Removed() && old->state() == TcpState::kTimeWait &&
        old.get() != &ep) {
      static_cast<StackedEndpoint&>(*old).Finish();
    }
  }
  // Drop stale records now and then so the queue stays as long as the live set.
  if (time_wait_.size() > 2 * time_wait_count_ + 64) {
    std::erase_if(time_wait_, [](const std::weak_ptr<TcpEndpoint>& w) {
      auto e = w.lock();
      return !e || static_cast<StackedEndpoint&>(*e).Removed() || e->state() != TcpState::kTimeWait;
    });
  }
}

// Queues a timer only when the deadline moves earlier. If it moves from 200 ms to 500 ms, the
// entry at 200 still fires and OnClock then queues 500, so OnTimer can run before anything is due.
// If it moves to 100, a new entry is pushed and the one at 200 is skipped when it no longer
// matches timer_at.
void Stack::Reschedule(TcpEndpoint& ep) {
  StackedEndpoint& s = ep;
  if (s.Removed()) return;
  const base::MonoTime d = s.NextDeadline();
  if (d == base::MonoTime::max() || d >= s.timer_at) return;
  s.timer_at = d;
  timers_.push(TimerEntry{d, ep.weak_from_this()});
  ArmClock();
}

void Stack::ArmClock() {
  if (closed_ || timers_.empty()) return;
  const base::MonoTime top = timers_.top().at;
  if (top >= clock_armed_at_) return;
  if (clock_timer_) clock_.Cancel(clock_timer_);
  clock_armed_at_ = top;
  std::weak_ptr<Stack*> alive = alive_;
  clock_timer_ = clock_.Schedule(top, [alive] {
    if (auto s = alive.lock()) {
      if (*s) (*s)->OnClock();
    }
  });
}

void Stack::OnClock() {
  clock_timer_ = 0;
  clock_armed_at_ = base::MonoTime::max();
  if (closed_) return;
  const base::MonoTime now = clock_.Now();
  while (!timers_.empty() && timers_.top().at <= now) {
    TimerEntry e = timers_.top();
    timers_.pop();
    auto ep = e.ep.lock();
    if (!ep) continue;
    StackedEndpoint& s = *ep;
    if (s.Removed() || s.timer_at != e.at) continue;
    // Cleared before OnTimer, since Reschedule compares against timer_at and would refuse a later
    // deadline while the fired one stands.
    s.timer_at = base::MonoTime::max();
    s.OnTimer(now);
    Reschedule(*ep);
  }
  ArmClock();
}

void Stack::MemoryFreed() {
  if (!memory_waiters_.empty()) {
    // The list is moved out first: a woken endpoint may call WaitForMemory again, which would
    // otherwise grow the list during the loop.
    auto waiters = std::move(memory_waiters_);
    memory_waiters_.clear();
    for (auto& w : waiters) {
      if (auto ep = w.lock()) static_cast<StackedEndpoint&>(*ep).OnMemoryFreed();
    }
  }
  // Windows held down by the pool: updates once a worthwhile amount is free again.
  const size_t worthwhile = std::min<size_t>(4 * ChunkPool::kChunkSize, chunks_.limit() / 4);
  // Checked after the first group has run, as it may have used the freed memory again. The quarter
  // of the limit applies to pools smaller than 16 chunks, which might rarely have four free.
  if (window_waiters_.empty() || !chunks_.HasRoom(worthwhile)) return;
  auto waiters = std::move(window_waiters_);
  window_waiters_.clear();
  for (auto& w : waiters) {
    if (auto ep = w.lock()) static_cast<StackedEndpoint&>(*ep).OnWindowMemoryFreed();
  }
}

// Waking takes the endpoint off the list, so it has to ask again if memory is still short. The
// weak reference does not keep it alive.
void Stack::WaitForMemory(TcpEndpoint& ep) { memory_waiters_.push_back(ep.weak_from_this()); }

void Stack::WaitForWindowMemory(TcpEndpoint& ep) { window_waiters_.push_back(ep.weak_from_this()); }

void Stack::Close() {
  if (closed_) return;
  // Set first, so that code reached from Detach finds the stack closed and neither arms timers nor
  // creates endpoints.
  closed_ = true;
  if (clock_timer_) clock_.Cancel(clock_timer_);
  clock_timer_ = 0;
  if (frag_timer_) clock_.Cancel(frag_timer_);
  frag_timer_ = 0;
  reassembly_.Clear();
  // This local keeps the connections alive while they detach, and a Remove from there finds conns_
  // already empty.
  auto conns = std::move(conns_);
  conns_.clear();
  const base::Error why = base::Error::New("connection aborted: stack closed");
  auto all = std::move(all_);
  all_.clear();
  // Goes by all_ rather than conns_, because an endpoint removed from conns_ may still be held by
  // its user and needs detaching too.
  for (auto& w : all) {
    if (auto ep = w.lock()) static_cast<StackedEndpoint&>(*ep).Detach(why, true);
  }
  conns.clear();
  // A CompleteRequest that comes later finds no entry and returns, so inflight_ is not lowered
  // below zero.
  requests_.clear();
  pending_by_flow_.clear();
  inflight_ = 0;
  while (!timers_.empty()) timers_.pop();
  time_wait_.clear();
  time_wait_count_ = 0;
  memory_waiters_.clear();
  window_waiters_.clear();
}

}  // namespace platform::netstack
