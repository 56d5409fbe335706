// Sniffing for the dispatcher: a caching reader that keeps the first bytes of a connection
// for its outbound, the set of sniffers that narrows from pass to pass, the sniff loop with
// its window and time budget, and the decision whether a sniffed domain replaces the
// destination.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "vorn-core/common/buf/reader.h"
#include "vorn-core/common/net/destination.h"
#include "vorn-core/common/protocol/sniff/sniff.h"
#include "vorn-core/common/session/session.h"

namespace vorn::dispatcher {

using sniff::SniffResult;
using SniffAnswer = base::Result<std::shared_ptr<const SniffResult>>;

// "timeout on sniffing" and "unknown content".
const base::Error& ErrSniffTimeout();
const base::Error& ErrUnknownContent();

// A result that names the protocol that found its domain apart from its own protocol.
class SnifferResultComposite : public SniffResult {
 public:
  virtual std::string ProtocolForDomainResult() const = 0;
};
// A result that counts as any protocol that begins with its original one.
class SnifferIsProtoSubsetOf : public SniffResult {
 public:
  virtual bool IsProtoSubsetOf(const std::string& name) const = 0;
};

// Keeps what the sniff reads, to hand it to the outbound's first read.
class CachedReader final : public buf::TimeoutReader, public buf::EndSignal, public common::Interruptible {
 public:
  explicit CachedReader(std::shared_ptr<buf::TimeoutReader> reader) : reader_(std::move(reader)) {}
  ~CachedReader() override;
  base::Waitable* WriterEnded() override { return reader_ ? buf::WriterEndedOf(*reader_) : nullptr; }

  // One read with the time-out; afterwards `window` holds everything cached so far, up to
  // its capacity.
  boost::asio::awaitable<base::Result<void>> Cache(buf::Buffer& window, base::Duration timeout);
  boost::asio::awaitable<buf::ReadResult> ReadMultiBuffer() override;
  boost::asio::awaitable<buf::ReadResult> ReadMultiBufferTimeout(base::Duration timeout) override;
  void Interrupt() override;

 private:
  std::shared_ptr<buf::TimeoutReader> reader_;
  std::mutex mu_;
  buf::MultiBuffer cache_;
};

// One sniffer of the set.
struct ProtocolSnifferWithMetadata {
  std::function<SniffAnswer(const base::Context&, std::span<const uint8_t>)> protocolSniffer;
  bool metadataSniffer = false;
  net::Network network = net::Network::Unknown;
};

class Sniffer {
 public:
  // The HTTP, TLS, BitTorrent, QUIC and uTP sniffers (no fake-DNS engine exists in this core).
  static Sniffer New(const base::Context& ctx);
  SniffAnswer SniffMetadata(const base::Context& ctx);
  SniffAnswer Sniff(const base::Context& ctx, std::span<const uint8_t> bytes, net::Network network);

  std::vector<ProtocolSnifferWithMetadata> sniffer;
};

// The whole sniff of one connection.
boost::asio::awaitable<SniffAnswer> SniffConnection(base::Context ctx, CachedReader& reader, bool metadata_only,
                                                    net::Network network, base::Clock& clock = base::SystemClock());

// Whether the sniffed domain replaces the destination.
bool ShouldOverride(const base::Context& ctx, const SniffResult& result, const session::SniffingRequest& request,
                    const net::Destination& destination);
// The protocol name that decides overrides.
std::string OverrideProtocol(const SniffResult& result);

}  // namespace vorn::dispatcher
