/*
 * Looks down a stack of connection wrappers for the socket beneath and reads from it directly.
 * Layers are recognised by dynamic casts and removed in a fixed order: encryption layer, counting
 * wrapper, one record or TLS layer, then masks and socket wrappers. Pointers made from a bare
 * inner pointer share ownership with the outer connection and keep it alive. Unwrapping does not
 * move bytes that a record layer already holds; they have to be taken through PendingInputOf, or a
 * reader of the raw socket misses them.
 */
#include "vorn-core/proxy/direct_copy.h"

#include "platform/tls/conn.h"
#include "vorn-core/common/buf/copy.h"
#include "vorn-core/common/buf/readers.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/signal/timer.h"
#include "vorn-core/transport/internet/finalmask/finalmask.h"
#include "vorn-core/transport/internet/listener.h"
#include "vorn-core/transport/internet/proxyproto.h"
#include "vorn-core/transport/internet/reality/reality.h"
#include "vorn-core/transport/internet/stat/stat.h"
#include "vorn-core/transport/internet/tls/conn.h"

namespace vorn::proxy {
namespace {

namespace ttls = transport::internet::tls;

// Shares ownership of the engine's connection, so the view stays usable after the caller has
// dropped its own pointer.
class enginePending final : public PendingInput {
 public:
  explicit enginePending(std::shared_ptr<platform::tls::ClientConn> c) : c_(std::move(c)) {}
  std::vector<uint8_t> TakeInput() override { return c_->TakePendingPlaintext(); }
  std::vector<uint8_t> TakeRawInput() override { return c_->TakePendingRaw(); }

 private:
  std::shared_ptr<platform::tls::ClientConn> c_;
};

// The TLS engine's connection under a TLS or REALITY connection of the transport layer, or
// the connection itself when it is one.
std::shared_ptr<platform::tls::ClientConn> engineOf(const base::ConnPtr& conn) {
  if (auto e = std::dynamic_pointer_cast<platform::tls::ClientConn>(conn)) return e;
  if (auto* c = dynamic_cast<ttls::Conn*>(conn.get())) {
    // Without a client engine the search ends in null, and underTls then handles the connection as
    // a server-side one.
    if (c->client()) {
      // The engine is owned by the connection; share its lifetime.
      return std::shared_ptr<platform::tls::ClientConn>(conn, c->client());
    }
  }
  if (auto* u = dynamic_cast<ttls::UConn*>(conn.get())) {
    // The aliasing form counts references on `conn` while pointing at its engine, so the engine
    // never gets a second owner that would delete it.
    return std::shared_ptr<platform::tls::ClientConn>(conn, &u->client());
  }
  if (auto* u = dynamic_cast<internet::reality::UConn*>(conn.get())) {
    return std::shared_ptr<platform::tls::ClientConn>(conn, &u->client());
  }
  return nullptr;
}

// The connection right under a TLS layer, or null when `conn` is none.
base::ConnPtr underTls(const base::ConnPtr& conn) {
  if (auto e = engineOf(conn)) return e->inner();
  if (dynamic_cast<ttls::Conn*>(conn.get()) || dynamic_cast<ttls::UConn*>(conn.get()) ||
      dynamic_cast<platform::reality::Conn*>(conn.get())) {
    // A server-side connection: the socket below it.
    base::Conn* inner = conn->Inner();
    if (inner) return base::ConnPtr(conn, inner);
  }
  return nullptr;
}

// Masks, the PROXY-protocol connection of the listeners and the Unix-socket wrapper. A
// PROXY-protocol connection that still holds bytes read with its header stays: reading its
// socket would skip them.
base::ConnPtr unwrapSocketLayers(base::ConnPtr conn) {
  conn = finalmask::UnwrapTcpMask(std::move(conn));
  // Repeats because these wrappers can be stacked: a drained PROXY-protocol connection over a
  // Unix-socket wrapper takes two rounds. Masks are removed once, before the loop.
  for (;;) {
    const auto* header = dynamic_cast<internet::proxyproto::HeaderConn*>(conn.get());
    if (dynamic_cast<internet::UnixConnWrapper*>(conn.get()) || (header && header->Drained())) {
      base::Conn* inner = conn->Inner();
      if (!inner) return conn;
      conn = base::ConnPtr(conn, inner);
      continue;
    }
    return conn;
  }
}

}  // namespace

RawConn UnwrapRawConn(const base::ConnPtr& conn0) {
  RawConn out;
  if (!conn0) return out;
  base::ConnPtr conn = conn0;
  bool encryption = false;
  if (auto* r = dynamic_cast<RecordConn*>(conn.get()); r && r->IsEncryptionLayer()) {
    conn = r->Underlying();
    encryption = true;
    // A header mask ends the search here, before counters are looked for, so both stay null.
    if (dynamic_cast<OpaqueConn*>(conn.get())) {
      out.conn = conn;
      return out;
    }
  }
  // Looked for after an encryption layer has come off, so a counter under that layer is found too.
  if (auto* s = dynamic_cast<stat::CounterConnection*>(conn.get())) {
    out.read_counter = s->ReadCounter;
    out.write_counter = s->WriteCounter;
    conn = s->Connection;
  }
  // At most one record or TLS layer is removed, and none after an encryption layer: there a TLS
  // connection stays in the result.
  if (!encryption) {
    if (auto* r = dynamic_cast<RecordConn*>(conn.get())) {
      conn = r->Underlying();
    } else if (auto under = underTls(conn)) {
      conn = under;
    }
  }
  out.conn = unwrapSocketLayers(std::move(conn));
  return out;
}

std::shared_ptr<PendingInput> PendingInputOf(const base::ConnPtr& conn0) {
  base::ConnPtr conn = conn0;
  if (auto* s = dynamic_cast<stat::CounterConnection*>(conn.get())) conn = s->Connection;
  // A RecordConn answers for itself, and a null from it is passed on. A null `conn0` matches no
  // cast and gives null as well.
  if (auto* r = dynamic_cast<RecordConn*>(conn.get())) return r->Pending();
  if (auto e = engineOf(conn)) return std::make_shared<enginePending>(e);
  return nullptr;
}

bool IsRAWTransportWithoutSecurity(const base::ConnPtr& conn0) {
  base::ConnPtr conn = conn0;
  if (auto* s = dynamic_cast<stat::CounterConnection*>(conn.get())) conn = s->Connection;
  conn = finalmask::UnwrapTcpMask(std::move(conn));
  if (!conn) return false;
  if (dynamic_cast<internet::UnixConnWrapper*>(conn.get()) ||
      dynamic_cast<internet::proxyproto::HeaderConn*>(conn.get())) {
    return true;
  }
  // What is left counts as a socket only if it wraps nothing and has a native handle, so a TLS or
  // record layer over another connection is refused.
  return conn->Inner() == nullptr && conn->NativeHandle() >= 0;
}

boost::asio::awaitable<base::Result<void>> CopyRawConnIfExist(base::Context ctx, base::ConnPtr readerConn,
                                                              base::ConnPtr writerConn,
                                                              std::shared_ptr<buf::Writer> writer,
                                                              std::shared_ptr<signal::ActivityUpdater> timer,
                                                              std::shared_ptr<signal::ActivityUpdater> inboundTimer) {
  (void)writerConn;
  (void)inboundTimer;
  RawConn raw = UnwrapRawConn(readerConn);
  if (!raw.conn)
    co_return base::Fail(errors::New("failed to process response").Base(base::Error::New("no connection")));
  std::shared_ptr<buf::Reader> reader = buf::NewReader(raw.conn, ctx);
  errors::LogDebug(ctx, "CopyRawConn (maybe) readv");
  buf::copyHandler handler;
  if (timer) buf::UpdateActivity(timer)(handler);
  // Reading the raw socket passes the counting wrapper by, so its read counter is attached to the
  // copy instead; otherwise these bytes would go uncounted.
  buf::AddToStatCounter(raw.read_counter)(handler);
  auto r = co_await buf::CopyWith(*reader, *writer, std::move(handler));
  if (!r) co_return base::Fail(errors::New("failed to process response").Base(r.error()));
  co_return base::Ok();
}

}  // namespace vorn::proxy
