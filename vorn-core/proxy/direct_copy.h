// Direct copy: the contracts through which a protocol steps aside so that the bytes of a
// connection pass between raw sockets, without the security or framing layers above them.
//
// - The marks: `session::Inbound::CanSpliceCopy` and `session::Outbound::CanSpliceCopy`
//   (0 not set; 1 the hop no longer stands between the raw sockets; 2 not yet, maybe later;
//   3 never). Each protocol sets the mark of its own hop; Vision moves 2 to 1 at its switch.
// - Record layers (TLS, the VLESS encryption layer) implement `RecordConn` so that the
//   unwrapping can look through them and Vision can take over their pending input. The TLS
//   and REALITY connections of the transport layer are recognised without it.
// - `UnwrapRawConn` finds the socket under every layer; `CopyRawConnIfExist` copies from it;
//   `IsRAWTransportWithoutSecurity` tells a plain socket (no security layer) apart.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <vector>

#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "vorn-core/common/buf/reader.h"
#include "vorn-core/features/stats/stats.h"

namespace vorn::signal {
class ActivityUpdater;
}

namespace vorn::proxy {

// The receive state of a record layer: `TakeInput` gives the rest of a record already
// decrypted and not yet returned, `TakeRawInput` the bytes already received from the
// connection below and not yet decrypted. Each leaves its part empty. Called by the reading
// task between reads.
class PendingInput {
 public:
  virtual ~PendingInput() = default;
  virtual std::vector<uint8_t> TakeInput() = 0;
  virtual std::vector<uint8_t> TakeRawInput() = 0;
};

// A record layer over another connection.
class RecordConn {
 public:
  virtual ~RecordConn() = default;
  // The connection the records travel on.
  virtual base::ConnPtr Underlying() const = 0;
  virtual std::shared_ptr<PendingInput> Pending() = 0;
  // The VLESS encryption layer: unwrapping stops at a header mask under it and does not
  // look through a TLS layer under it.
  virtual bool IsEncryptionLayer() const { return false; }
};

// A connection that unwrapping never looks through (the header mask of the encryption
// layer).
class OpaqueConn {
 public:
  virtual ~OpaqueConn() = default;
};

struct RawConn {
  base::ConnPtr conn;
  std::shared_ptr<stats::Counter> read_counter;
  std::shared_ptr<stats::Counter> write_counter;
};

// The connection under every layer of `conn` (none for none), with the counters of a
// counting wrapper on the way.
RawConn UnwrapRawConn(const base::ConnPtr& conn);

// The pending-input views of the record layer directly under `conn` (through a counting
// wrapper): TLS and REALITY connections of the transport layer, the TLS engine's own connection, or a
// RecordConn. Null when there is none.
std::shared_ptr<PendingInput> PendingInputOf(const base::ConnPtr& conn);

// True when `conn`, past a counting wrapper and masks, is a plain socket, a PROXY-protocol
// connection or the Unix-socket wrapper.
bool IsRAWTransportWithoutSecurity(const base::ConnPtr& conn);

// Copies from the raw connection under `readerConn` into `writer` until it ends ("failed to
// process response" around a failure; the end of stream is success), marking activity on
// `timer` and counting into the read counter of a counting wrapper. `writerConn` and
// `inboundTimer` are accepted for the callers' sake and do not change the copy.
boost::asio::awaitable<base::Result<void>> CopyRawConnIfExist(base::Context ctx, base::ConnPtr readerConn,
                                                              base::ConnPtr writerConn,
                                                              std::shared_ptr<buf::Writer> writer,
                                                              std::shared_ptr<signal::ActivityUpdater> timer,
                                                              std::shared_ptr<signal::ActivityUpdater> inboundTimer);

}  // namespace vorn::proxy
