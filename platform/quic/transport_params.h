// The QUIC transport parameters (RFC 9000 section 18; max_datagram_frame_size of RFC 9221).
#pragma once

#include <cstdint>
#include <optional>

#include "base/error.h"
#include "platform/quic/packet.h"

namespace platform::quic {

struct TransportParams {
  std::optional<Bytes> original_destination_connection_id;
  uint64_t max_idle_timeout_ms = 0;
  std::optional<Bytes> stateless_reset_token;
  uint64_t max_udp_payload_size = 65527;
  uint64_t initial_max_data = 0;
  uint64_t initial_max_stream_data_bidi_local = 0;
  uint64_t initial_max_stream_data_bidi_remote = 0;
  uint64_t initial_max_stream_data_uni = 0;
  uint64_t initial_max_streams_bidi = 0;
  uint64_t initial_max_streams_uni = 0;
  uint64_t ack_delay_exponent = 3;
  uint64_t max_ack_delay_ms = 25;
  bool disable_active_migration = false;
  uint64_t active_connection_id_limit = 2;
  std::optional<Bytes> initial_source_connection_id;
  std::optional<Bytes> retry_source_connection_id;
  uint64_t max_datagram_frame_size = 0;  // 0: no DATAGRAM frames
};

Bytes EncodeTransportParams(const TransportParams& p);
// Fails with a transport parameter error on malformed or out-of-range values; `from_server`
// allows the parameters only a server may send.
base::Result<TransportParams> DecodeTransportParams(ByteView in, bool from_server);

}  // namespace platform::quic
