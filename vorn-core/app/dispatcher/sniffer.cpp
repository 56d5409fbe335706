/*
 * Identifies the protocol and host name at the start of a connection without losing the bytes read
 * to do so. SniffConnection makes a metadata pass, then repeatedly lets CachedReader::Cache add
 * one read to its cache and copy the cached start into a window, which Sniffer::Sniff tries
 * against the remaining entries. A pass can shrink that entry list, so a Sniffer carries state
 * from one pass to the next and belongs to one connection. The next read from the same
 * CachedReader then returns the cached buffers. ShouldOverride judges an answer against a
 * request's exclusions and protocol list.
 */
#include "vorn-core/app/dispatcher/sniffer.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include "vorn-core/common/buf/multi_buffer.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/protocol/bittorrent/sniff.h"
#include "vorn-core/common/protocol/http/sniff.h"
#include "vorn-core/common/protocol/quic/sniff.h"
#include "vorn-core/common/protocol/tls/sniff.h"

namespace vorn::dispatcher {
namespace {

// Limits only what the sniffers see; bytes beyond it stay in the cache for the later reader.
constexpr int32_t kWindow = 32767;
// Shared by all reads of one sniff, not granted per read: after a read of 50 ms the next one may
// wait 150 ms.
constexpr auto kBudget = std::chrono::milliseconds(200);

// Joins two answers for one connection: the domain comes from the first, the protocol from the
// second. SniffConnection passes the metadata answer first and the content answer second.
class CompositeResult final : public SnifferResultComposite {
 public:
  CompositeResult(std::shared_ptr<const SniffResult> domain, std::shared_ptr<const SniffResult> protocol)
      : domain_(std::move(domain)), protocol_(std::move(protocol)) {}
  std::string Protocol() const override { return protocol_->Protocol(); }
  std::string Domain() const override { return domain_->Domain(); }
  std::string ProtocolForDomainResult() const override { return domain_->Protocol(); }

 private:
  std::shared_ptr<const SniffResult> domain_, protocol_;
};

// Errors pass through unchanged, because Sniffer decides by the error itself whether an entry
// stays in the set.
template <class H>
SniffAnswer Wrap(base::Result<H> r) {
  if (!r) return base::Fail(r.error());
  return std::shared_ptr<const SniffResult>(std::make_shared<H>(std::move(*r)));
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF, which bytes above 127 would give where char is signed.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

const base::Error& ErrSniffTimeout() {
  static const base::Error* const e = new base::Error(errors::New("timeout on sniffing"));  // never destroyed
  return *e;
}
const base::Error& ErrUnknownContent() {
  static const base::Error* const e = new base::Error(errors::New("unknown content"));  // never destroyed
  return *e;
}

CachedReader::~CachedReader() { buf::ReleaseMulti(cache_); }

boost::asio::awaitable<base::Result<void>> CachedReader::Cache(buf::Buffer& window, base::Duration timeout) {
  // The read comes before the lock, so mu_ is not held while the coroutine is suspended.
  auto r = co_await reader_->ReadMultiBufferTimeout(timeout);
  if (r.err) {
    buf::ReleaseMulti(r.mb);
    co_return base::Fail(*r.err);
  }
  std::lock_guard lock(mu_);
  for (auto& b : r.mb) {
    // Empty buffers are dropped so that a non-empty cache_ means there are bytes to hand on; the
    // read methods test only cache_.empty().
    if (b.IsEmpty()) {
      b.Release();
    } else {
      cache_.push_back(std::move(b));
    }
  }
  // The window is rebuilt from the first cached byte each time, since the sniffers need the start
  // of the stream and not just the newest read. With a capacity of 32767 and 30000 bytes copied
  // from earlier buffers, the next buffer gives at most 2767.
  window.Clear();
  int32_t room = window.Cap();
  for (const auto& b : cache_) {
    if (room <= 0) break;
    auto bytes = b.Bytes();
    auto n = std::min<int32_t>(room, static_cast<int32_t>(bytes.size()));
    (void)window.Write(bytes.first(static_cast<size_t>(n)));
    room -= n;
  }
  co_return base::Ok();
}

boost::asio::awaitable<buf::ReadResult> CachedReader::ReadMultiBuffer() {
  {
    std::lock_guard lock(mu_);
    // The whole cache leaves in one read, ahead of anything still in reader_, which keeps the
    // stream in order.
    if (!cache_.empty()) {
      buf::MultiBuffer out = std::move(cache_);
      // A moved-from container has no guaranteed content, so the reset makes sure the next read
      // goes to reader_.
      cache_ = {};
      co_return buf::ReadResult{std::move(out), std::nullopt};
    }
  }
  co_return co_await reader_->ReadMultiBuffer();
}

boost::asio::awaitable<buf::ReadResult> CachedReader::ReadMultiBufferTimeout(base::Duration timeout) {
  {
    std::lock_guard lock(mu_);
    // Cached bytes are returned without waiting; the time-out applies only to a read from reader_.
    if (!cache_.empty()) {
      buf::MultiBuffer out = std::move(cache_);
      cache_ = {};
      co_return buf::ReadResult{std::move(out), std::nullopt};
    }
  }
  co_return co_await reader_->ReadMultiBufferTimeout(timeout);
}

void CachedReader::Interrupt() {
  {
    std::lock_guard lock(mu_);
    buf::ReleaseMulti(cache_);
  }
  if (auto* i = dynamic_cast<common::Interruptible*>(reader_.get())) i->Interrupt();
}

Sniffer Sniffer::New(const base::Context&) {
  Sniffer s;
  // Order is priority: Sniff returns the first success among the entries for the connection's
  // network.
  s.sniffer.push_back(
      {[](const base::Context& ctx, std::span<const uint8_t> b) { return Wrap(protocol::http::SniffHTTP(b, ctx)); },
       false, net::Network::TCP});
  s.sniffer.push_back(
      {[](const base::Context&, std::span<const uint8_t> b) { return Wrap(protocol::tls::SniffTLS(b)); }, false,
       net::Network::TCP});
  s.sniffer.push_back(
      {[](const base::Context&, std::span<const uint8_t> b) { return Wrap(protocol::bittorrent::SniffBittorrent(b)); },
       false, net::Network::TCP});
  s.sniffer.push_back({[](const base::Context&, std::span<const uint8_t> b) {
                         std::vector<uint8_t> copy(b.begin(), b.end());  // the sniffer decrypts in place
                         return Wrap(protocol::quic::SniffQUIC(copy));
                       },
                       false, net::Network::UDP});
  s.sniffer.push_back(
      {[](const base::Context&, std::span<const uint8_t> b) { return Wrap(protocol::bittorrent::SniffUTP(b)); }, false,
       net::Network::UDP});
  // A core without a fake-DNS engine has no fake-DNS entries.
  return s;
}

// Runs metadata entries with no bytes. The entries from New all have metadataSniffer false, so
// they are kept untouched for Sniff and the answer is "no clue".
SniffAnswer Sniffer::SniffMetadata(const base::Context& ctx) {
  std::vector<ProtocolSnifferWithMetadata> kept;
  for (auto& e : sniffer) {
    if (!e.metadataSniffer) {
      kept.push_back(e);
      continue;
    }
    auto r = e.protocolSniffer(ctx, {});
    if (r) return r;
    if (sniff::IsNoClue(r.error())) kept.push_back(e);
  }
  sniffer = std::move(kept);
  if (sniffer.empty()) return base::Fail(ErrUnknownContent());
  return base::Fail(sniff::ErrNoClue());
}

SniffAnswer Sniffer::Sniff(const base::Context& ctx, std::span<const uint8_t> bytes, net::Network network) {
  std::vector<ProtocolSnifferWithMetadata> kept;
  for (auto& e : sniffer) {
    // Skipped entries are not put in kept, so a pass that reaches the end leaves a set for this
    // network alone.
    if (e.metadataSniffer || e.network != network) continue;
    auto r = e.protocolSniffer(ctx, bytes);
    if (r) return r;
    if (sniff::IsNoClue(r.error())) {
      kept.push_back(e);
      continue;
    }
    if (sniff::IsNeedMoreData(r.error())) {
      // An entry that asks for more data becomes the sole candidate, even if earlier ones are
      // waiting in kept. The loop must end here, since its vector has just been replaced.
      sniffer = {e};
      return r;
    }
  }
  sniffer = std::move(kept);
  // An empty set is final, as no later pass could succeed; "no clue" tells the caller to come back
  // with more bytes.
  if (sniffer.empty()) return base::Fail(ErrUnknownContent());
  return base::Fail(sniff::ErrNoClue());
}

boost::asio::awaitable<SniffAnswer> SniffConnection(base::Context ctx, CachedReader& reader, bool metadata_only,
                                                    net::Network network, base::Clock& clock) {
  auto window = buf::NewWithSize(kWindow);
  auto s = Sniffer::New(ctx);
  SniffAnswer meta = s.SniffMetadata(ctx);
  if (metadata_only) {
    window.Release();
    co_return meta;
  }
  SniffAnswer content = base::Fail(ErrSniffTimeout());
  base::Duration budget = kBudget;
  // Counts passes without bytes or without a clue over the whole loop, not in a row. Passes that
  // need more data are not counted, so only the budget limits those.
  int inconclusive = 0;
  while (true) {
    if (ctx.Done()) {
      content = base::Fail(*ctx.Err());
      break;
    }
    auto start = clock.Now();
    auto cached = co_await reader.Cache(window, budget);
    budget -= clock.Now() - start;
    if (!cached) {
      content = base::Fail(cached.error());
      break;
    }
    if (window.IsEmpty()) {
      ++inconclusive;
    } else {
      auto bytes = window.Bytes();
      auto r = s.Sniff(ctx, std::span<const uint8_t>(bytes.data(), bytes.size()), network);
      // Success is taken before the limits are checked, so an answer from the read that uses up
      // the budget still counts.
      if (r) {
        content = r;
        break;
      }
      if (sniff::IsNoClue(r.error())) {
        ++inconclusive;
      } else if (!sniff::IsNeedMoreData(r.error())) {
        content = r;
        break;
      }
    }
    if (inconclusive >= 2 || budget <= base::Duration::zero()) {
      content = base::Fail(ErrSniffTimeout());
      break;
    }
  }
  window.Release();
  // A metadata answer outlives a failed content sniff, whatever the content error was.
  if (!content && meta) co_return meta;
  if (content && meta) {
    co_return std::shared_ptr<const SniffResult>(std::make_shared<CompositeResult>(*meta, *content));
  }
  co_return content;
}

std::string OverrideProtocol(const SniffResult& result) {
  if (const auto* c = dynamic_cast<const SnifferResultComposite*>(&result)) return c->ProtocolForDomainResult();
  return result.Protocol();
}

bool ShouldOverride(const base::Context& ctx, const SniffResult& result, const session::SniffingRequest& request,
                    const net::Destination&) {
  std::string domain = result.Domain();
  if (domain.empty()) return false;
  std::string lower = Lower(domain);
  // Exclusions come before the protocol list, so an excluded domain is refused even when its
  // protocol is listed.
  for (const auto& entry : request.ExcludeForDomain) {
    if (entry.starts_with("regexp:")) {
      RE2::Options opts;
      opts.set_log_errors(false);
      RE2 re(entry.substr(7), opts);
      if (!re.ok()) {
        errors::LogInfo(ctx, "Unable to compile regex");
        continue;
      }
      // The pattern may match anywhere in the domain as it was sniffed, not lower-cased: "ads\."
      // without an anchor also excludes "loads.example".
      if (RE2::PartialMatch(domain, re)) return false;
    } else if (lower == entry) {
      return false;
    }
  }
  std::string proto = OverrideProtocol(result);
  const auto* subset = dynamic_cast<const SnifferIsProtoSubsetOf*>(&result);
  for (const auto& p : request.OverrideDestinationForProtocol) {
    // The prefix test runs both ways, so "http1" fits the entry "http" and "tls" fits the entry
    // "tlsx".
    if (proto.starts_with(p) || p.starts_with(proto)) return true;
    // No fake-DNS engine exists in this core, so the fake-address rule never applies.
    if (subset && subset->IsProtoSubsetOf(p)) return true;
  }
  return false;
}

}  // namespace vorn::dispatcher
