// The two sides between the stack and its TCP endpoints, each as narrow as its use:
// TcpHost is what an endpoint asks of its stack (time, options, memory, output and the
// stack's bookkeeping of it); StackedEndpoint is what the stack drives in an endpoint
// (segments in, timers, its end). Neither side sees the other's internals.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/clock.h"
#include "base/error.h"
#include "platform/netstack/addr.h"
#include "platform/netstack/buffer.h"
#include "platform/netstack/stack_options.h"
#include "platform/netstack/tcp_segment.h"

namespace platform::netstack {

class TcpEndpoint;

class TcpHost {
 public:
  // The stack's counters an endpoint adds to.
  enum class Counter { kRetransmit, kTimeout, kLostRetransmit, kResetSent };

  virtual const StackOptions& Options() const = 0;
  virtual base::MonoTime Now() const = 0;
  // An initial sequence number; random bits (timestamp offsets).
  virtual uint32_t NewIss() = 0;
  virtual uint64_t Random() = 0;
  // The stack's timestamp clock (milliseconds).
  virtual uint32_t TsNow() const = 0;
  // The buffer memory all endpoints share.
  virtual ChunkPool& Chunks() = 0;
  // Builds and writes one TCP segment; `payload_len` bytes come from `data` at `offset`.
  // With `segment_size`, a larger packet that the link splits.
  virtual void EmitTcp(const FlowId& flow, uint32_t seq, uint32_t ack, uint8_t flags, uint16_t window,
                       const TcpOutOptions* opts, const SeqBuffer* data, uint64_t offset, size_t payload_len,
                       uint16_t segment_size = 0) = 0;
  // The payload of the largest TCP packet the link splits, 0 when none.
  virtual uint32_t GsoPayload(size_t header_bytes) const = 0;
  virtual void Count(Counter c) = 0;

  // The endpoint's next deadline may have moved.
  virtual void Reschedule(TcpEndpoint& ep) = 0;
  // The endpoint is done: it leaves the stack's table.
  virtual void Remove(TcpEndpoint& ep) = 0;
  virtual void EnterTimeWait(TcpEndpoint& ep) = 0;
  // The endpoint released buffer memory.
  virtual void MemoryFreed() = 0;
  // Calls back (StackedEndpoint::OnMemoryFreed) once memory is released: a write was
  // refused for lack of it.
  virtual void WaitForMemory(TcpEndpoint& ep) = 0;
  // Calls back (StackedEndpoint::OnWindowMemoryFreed) once enough memory is free: the pool
  // holds the receive window down.
  virtual void WaitForWindowMemory(TcpEndpoint& ep) = 0;

 protected:
  ~TcpHost() = default;
};

class StackedEndpoint {
 public:
  // Set-up from the SYN (request) and the first SYN-ACK.
  virtual void Open(uint32_t irs, uint16_t window, const TcpOptions& syn) = 0;
  virtual void Input(const TcpSegment& seg) = 0;
  virtual void OnTimer(base::MonoTime now) = 0;
  virtual base::MonoTime NextDeadline() const = 0;
  // Gone from the stack's table (closed, or the stack went away).
  virtual bool Removed() const = 0;
  // Ends at once without a word to the peer (a TIME-WAIT given up).
  virtual void Finish() = 0;
  // The stack is going away.
  virtual void Detach(const base::Error& why, bool send_rst) = 0;
  virtual void OnMemoryFreed() = 0;
  virtual void OnWindowMemoryFreed() = 0;

  // The stack's own record: when this endpoint's entry in its timer queue is due.
  base::MonoTime timer_at = base::MonoTime::max();

 protected:
  ~StackedEndpoint() = default;
};

}  // namespace platform::netstack
