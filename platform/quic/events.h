// What a connection tells its owner: events in the order they happened.
#pragma once

#include <cstdint>

namespace platform::quic {

enum class EventKind {
  kHandshakeDone,
  kStreamOpened,    // the peer opened a stream
  kStreamReadable,  // data or the end of a stream arrived
  kStreamWritable,  // room for more data
  kStreamReset,     // the peer reset its sending side (code)
  kStopSending,     // the peer asks us to stop sending (code)
  kDatagram,
  kNewToken,
  kClosed,
};

struct Event {
  EventKind kind;
  uint64_t stream_id = 0;
  uint64_t code = 0;
};

}  // namespace platform::quic
