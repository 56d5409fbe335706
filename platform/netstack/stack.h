// The stack: IPv4/IPv6 input with header checks, demultiplexing to TCP endpoints, the TCP
// forwarder that turns every SYN no endpoint owns into a connection request, the UDP default
// handler, raw packet output, limits and timers.
//
// Sans-I/O and single-threaded: packets come in through Deliver, go out through the
// LinkWriter synchronously, and time comes from the Clock (one timer for the whole stack).
// Every call, the clock's callbacks included, must be serialized by the owner; the async
// layer (async_stack.h) does that. The stack accepts packets to any address and answers
// from whatever address a packet was sent to; every packet goes to the one link.
#pragma once

#include <functional>
#include <memory>
#include <queue>
#include <random>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "platform/netstack/addr.h"
#include "platform/netstack/buffer.h"
#include "platform/netstack/ip.h"
#include "platform/netstack/reassembly.h"
#include "platform/netstack/stack_options.h"
#include "platform/netstack/tcp_host.h"
#include "platform/netstack/tcp_segment.h"

namespace platform::netstack {

using namespace std::chrono_literals;

class TcpEndpoint;

// The link the stack sends on: one whole IP packet per call. False when the packet could
// not be written (it counts as lost).
class LinkWriter {
 public:
  virtual ~LinkWriter() = default;
  virtual bool WritePacket(std::span<const uint8_t> packet) = 0;
  // A TCP packet larger than the MTU (up to StackOptions::gso_max bytes) that the link
  // splits into segments of `segment_size` payload bytes each, their checksums completed by
  // the link. Its TCP checksum field holds the pseudo-header sum only. Links that cannot
  // split keep the default and the stack never calls it.
  virtual bool WriteSegment(std::span<const uint8_t> packet, uint16_t segment_size) {
    (void)packet;
    (void)segment_size;
    return false;
  }
};

// A SYN that no endpoint owns, waiting for the forwarder's decision. `id` names it in
// CreateEndpoint and CompleteRequest.
struct TcpRequest {
  uint64_t id = 0;
  FlowId flow;
};

struct StackStats {
  uint64_t packets_in = 0;
  uint64_t packets_out = 0;
  uint64_t dropped_bad_version = 0;
  uint64_t dropped_malformed = 0;
  uint64_t dropped_checksum = 0;
  uint64_t dropped_fragment = 0;  // fragments that never became part of a datagram
  uint64_t reassembled = 0;       // datagrams put together from fragments
  uint64_t dropped_other = 0;
  uint64_t tcp_segments_in = 0;
  uint64_t tcp_segments_out = 0;
  uint64_t tcp_retransmits = 0;
  uint64_t tcp_timeouts = 0;          // retransmission timer expiries with data outstanding
  uint64_t tcp_lost_retransmits = 0;  // retransmissions found lost again from SACKs
  uint64_t tcp_resets_sent = 0;
  uint64_t tcp_syn_over_limit = 0;
  uint64_t tcp_requests = 0;
  uint64_t udp_in = 0;
  uint64_t udp_unhandled = 0;
  uint64_t link_errors = 0;
};

class Stack final : private TcpHost {
 public:
  // New connection request: the flow's local side is what the application connected to.
  using TcpForwarder = std::function<void(const TcpRequest&)>;
  // A datagram no endpoint owns: flow.local is its destination, flow.remote its source.
  // True when taken.
  using UdpHandler = std::function<bool(const FlowId& flow, std::span<const uint8_t> payload)>;

  Stack(base::Clock& clock, LinkWriter* link, StackOptions opts = {});
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  void SetTcpForwarder(TcpForwarder f) { forwarder_ = std::move(f); }
  void SetUdpHandler(UdpHandler h) { udp_handler_ = std::move(h); }
  // Sees each datagram put together from fragments before the stack handles it; true when it
  // took the datagram (the stack then leaves it alone).
  using ReassembledHook = std::function<bool(std::span<const uint8_t> packet)>;
  void SetReassembledHook(ReassembledHook h) { reassembled_hook_ = std::move(h); }

  // One packet from the link (no link header); IPv4 or IPv6 by its first nibble. `csum`
  // says whether its transport checksum needs checking (see RxChecksum): a partial one is
  // trusted only where it names the packet's own TCP or UDP checksum field.
  void Deliver(std::span<const uint8_t> packet, RxChecksum csum = {});

  // Creates the endpoint of a pending request and sends the SYN-ACK; the endpoint becomes
  // established when the handshake's ACK arrives.
  base::Result<std::shared_ptr<TcpEndpoint>> CreateEndpoint(uint64_t request_id);
  // Ends a request: with `reset`, a request without an endpoint is refused with a RST.
  // The request no longer counts against the limit.
  void CompleteRequest(uint64_t request_id, bool reset);

  // Writes one UDP datagram as a whole IP packet, bypassing every endpoint.
  base::Result<void> WriteRawUdp(std::span<const uint8_t> payload, const SockAddr& from, const SockAddr& to);

  // Aborts every endpoint (RST), drops pending requests and stops the timer.
  void Close();

  const StackOptions& options() const { return opts_; }
  base::Clock& clock() { return clock_; }
  const StackStats& stats() const { return stats_; }
  size_t inflight() const { return inflight_; }
  size_t connections() const { return conns_.size(); }
  size_t time_wait_connections() const;
  // TCP buffer bytes in use.
  size_t memory_in_use() const { return chunks_.in_use(); }
  // Bytes held for reassembly of fragmented datagrams.
  size_t reassembly_memory_in_use() const { return reassembly_.memory(); }
  bool closed() const { return closed_; }

 private:
  struct Request {
    FlowId flow;
    uint32_t irs = 0;
    uint16_t window = 0;
    TcpOptions opts;
    bool created = false;
  };

  struct TimerEntry {
    base::MonoTime at;
    std::weak_ptr<TcpEndpoint> ep;
    bool operator>(const TimerEntry& o) const { return at > o.at; }
  };

  // TcpHost: what the endpoints ask of the stack.
  const StackOptions& Options() const override { return opts_; }
  base::MonoTime Now() const override { return clock_.Now(); }
  uint32_t NewIss() override;
  uint64_t Random() override { return rng_(); }
  uint32_t TsNow() const override;
  ChunkPool& Chunks() override { return chunks_; }
  void EmitTcp(const FlowId& flow, uint32_t seq, uint32_t ack, uint8_t flags, uint16_t window,
               const TcpOutOptions* opts, const SeqBuffer* data, uint64_t offset, size_t payload_len,
               uint16_t segment_size = 0) override;
  uint32_t GsoPayload(size_t header_bytes) const override;
  void Count(Counter c) override;
  void Reschedule(TcpEndpoint& ep) override;
  void Remove(TcpEndpoint& ep) override;
  void EnterTimeWait(TcpEndpoint& ep) override;
  // Lets endpoints waiting for memory try again.
  void MemoryFreed() override;
  void WaitForMemory(TcpEndpoint& ep) override;
  void WaitForWindowMemory(TcpEndpoint& ep) override;

  void Dispatch(const IpPacket& ip, bool verify);
  void HandleFragment(const IpPacket& ip);
  void ArmFragmentTimer();
  void OnFragmentTimer();
  void HandleTcp(const IpPacket& ip, bool verify);
  void HandleUdp(const IpPacket& ip, bool verify);
  void HandleSyn(const IpPacket& ip, const FlowId& flow, const TcpSegment& seg);
  // A RST answering `seg`, which reached no endpoint.
  void SendResetFor(const FlowId& flow, const TcpSegment& seg);
  bool WriteOut(std::span<const uint8_t> packet);

  void ArmClock();
  void OnClock();

  base::Clock& clock_;
  LinkWriter* link_;
  StackOptions opts_;
  TcpForwarder forwarder_;
  UdpHandler udp_handler_;
  ReassembledHook reassembled_hook_;
  StackStats stats_;
  bool closed_ = false;

  ChunkPool chunks_;
  BufferPool tx_pool_;
  PacketBuf tx_;  // scratch buffer of outgoing packets (after its pool: released first)
  // Scratch buffer of packets the link splits (with gso_max only).
  std::unique_ptr<BufferPool> gso_pool_;
  PacketBuf gso_tx_;

  std::unordered_map<FlowId, std::shared_ptr<TcpEndpoint>, FlowIdHash> conns_;
  // Every endpoint made, in the table or only held by its user (entries of endpoints that
  // are gone are dropped now and then). Weak, so that an endpoint's destructor never
  // touches the stack.
  std::vector<std::weak_ptr<TcpEndpoint>> all_;
  size_t all_prune_at_ = 64;
  std::unordered_map<uint64_t, Request> requests_;
  std::unordered_map<FlowId, uint64_t, FlowIdHash> pending_by_flow_;
  uint64_t next_request_id_ = 1;
  size_t inflight_ = 0;

  // Connections in TIME-WAIT, oldest first (entries may be stale).
  std::deque<std::weak_ptr<TcpEndpoint>> time_wait_;
  size_t time_wait_count_ = 0;
  // Endpoints whose writes were refused for lack of memory.
  std::vector<std::weak_ptr<TcpEndpoint>> memory_waiters_;
  // Endpoints whose receive window the pool holds down.
  std::vector<std::weak_ptr<TcpEndpoint>> window_waiters_;

  std::priority_queue<TimerEntry, std::vector<TimerEntry>, std::greater<TimerEntry>> timers_;
  base::MonoTime clock_armed_at_ = base::MonoTime::max();
  base::Clock::TimerId clock_timer_ = 0;
  std::shared_ptr<Stack*> alive_;  // the clock callback's way back; reset on destruction

  Reassembler reassembly_;
  base::MonoTime frag_armed_at_ = base::MonoTime::max();
  base::Clock::TimerId frag_timer_ = 0;

  std::mt19937_64 rng_;
  base::MonoTime ts_base_;
  uint16_t ip_id_ = 0;
};

}  // namespace platform::netstack
