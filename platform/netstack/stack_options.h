// The stack's limits and switches, shared by the stack and its TCP endpoints.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/clock.h"

namespace platform::netstack {

using namespace std::chrono_literals;

struct BufferRange {
  size_t min;
  size_t def;
  size_t max;
};

struct StackOptions {
  // Largest IP packet the link carries.
  uint32_t mtu = 1500;
  // Largest TCP packet handed to LinkWriter::WriteSegment, which splits it; 0 sends packets
  // of the MTU only.
  uint32_t gso_max = 0;
  // Verify IPv4 header, TCP and UDP checksums of received packets. A link that checks them
  // itself turns this off.
  bool verify_checksums = true;
  // Connection requests in flight at once; a SYN beyond this is left unanswered.
  size_t max_inflight = 65535;
  BufferRange rcvbuf{4096, 1 << 20, 8 << 20};
  BufferRange sndbuf{4096, 1 << 20, 6 << 20};
  bool sack = true;
  bool timestamps = true;
  bool window_scaling = true;
  // Grow the receive buffer with what the application reads per round trip.
  bool moderate_rcvbuf = true;
  // TCP buffer bytes in use across all connections.
  size_t memory_limit = 256u << 20;
  // The retransmission timeout is SRTT + max(rto_granularity, 4 * RTTVAR) (RFC 6298) within
  // [min_rto, max_rto], doubled for each timeout in a row. The floor stays above the time a
  // peer may hold the acknowledgment of a lone segment (40 to 200 ms for common stacks):
  // below it, each such delay is a needless timeout that cuts the window to one segment.
  // Losses are found before the timer by RACK (a round trip plus a reordering window after
  // the segment was sent) and by the loss probe (two round trips), which follow the
  // measured RTT however small it is.
  base::Duration initial_rto = 1s;
  base::Duration min_rto = 200ms;
  base::Duration max_rto = 60s;
  base::Duration rto_granularity = 1ms;
  // The floor while the peer holds SACKed data: a receiver with a hole acknowledges every
  // segment at once, so only the measured round trip and its variation count then.
  base::Duration min_rto_out_of_order = 10ms;
  // The loss probe goes out after 2 * SRTT, at least min_probe_timeout, plus
  // probe_delayed_ack when a single segment is in flight (its acknowledgment may be
  // delayed); never after the retransmission timer would fire. The least time keeps a path
  // of a few microseconds from re-arming the timer at every acknowledgment and from probing
  // on the scheduling jitter of a loaded host.
  base::Duration min_probe_timeout = 2ms;
  base::Duration probe_delayed_ack = 200ms;
  // Retransmission time-outs in a row without progress before a connection is given up.
  int max_retransmits = 12;
  int synack_retries = 5;
  base::Duration delayed_ack = 40ms;
  base::Duration time_wait = 2s;
  size_t max_time_wait = 8192;
  // How long a connection closed by the application waits in FIN-WAIT-2 for the peer's FIN,
  // and how long it keeps probing a window the peer holds at zero.
  base::Duration fin_wait2_timeout = 60s;
  // Challenge ACKs one connection sends per interval at most.
  int challenge_acks = 10;
  base::Duration challenge_ack_interval = 5s;
  // Fragmented datagrams: bytes held for reassembly in all, fragments of one datagram,
  // and how long an incomplete one is kept.
  size_t reassembly_memory = 4u << 20;
  size_t max_fragments = 64;
  base::Duration reassembly_timeout = 30s;
  // Holes kept in the out-of-order queue of one connection.
  size_t max_ooo_ranges = 32;
  // Seed of the initial sequence numbers; 0 picks a random one.
  uint64_t seed = 0;
};

}  // namespace platform::netstack
