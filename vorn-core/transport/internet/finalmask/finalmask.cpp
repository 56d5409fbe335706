/*
 * Builds mask chains over a stream connection, a listener or a datagram socket, and runs the
 * datagram path for header masks. A TCP chain hands each mask the connection the previous one
 * returned, so the last mask in the list ends up outermost. The UDP chain does the same for plain
 * masks, but gathers neighbouring header masks into one headerManagerConn, which strips headers
 * front to back on reads and writes them back to front on sends. Datagrams that fail a check on
 * the way are logged and dropped, while errors from the socket underneath are returned to the
 * caller.
 */
#include "vorn-core/transport/internet/finalmask/finalmask.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "vorn-core/common/errors/errors.h"

namespace vorn::finalmask {
namespace {

namespace asio = boost::asio;

// Masks each accepted connection with the server side of the chain. It holds its own copy of the
// manager, whose shared pointers keep the masks alive after the manager it was made from is gone.
class tcpListener final : public base::Listener {
 public:
  tcpListener(base::ListenerPtr l, TcpmaskManager m) : l_(std::move(l)), m_(std::move(m)) {}

  asio::awaitable<base::Result<base::ConnPtr>> Accept(const base::Context& ctx) override {
    auto c = co_await l_->Accept(ctx);
    if (!c) co_return c;
    auto wrapped = m_.WrapConnServer(*c);
    // A mask failure must not look like an accept failure, so it is only logged and the connection
    // is handed on as it was accepted.
    if (!wrapped) {
      const base::Context bg;
      errors::LogDebugInner(bg, wrapped.error(), "mask err");
      co_return c;
    }
    co_return wrapped;
  }
  void Close() override { l_->Close(); }
  base::NetAddr Addr() const override { return l_->Addr(); }
  int NativeHandle() override { return l_->NativeHandle(); }

 private:
  base::ListenerPtr l_;
  TcpmaskManager m_;
};

// Udpmask and headerConn are unrelated types, so this is a cross-cast on the object's dynamic
// type: a mask counts as a header mask only if its class also derives from headerConn.
bool IsHeaderMask(const Udpmask& m) { return dynamic_cast<const headerConn*>(&m) != nullptr; }

// Walks the list once, collecting header masks in `sizes` and `conns` until a plain mask or the
// end of the list closes the run. `current` is the socket built so far, so later masks lie outside
// earlier ones. kClient only selects which side of each mask is called.
template <bool kClient>
base::Result<base::PacketConnPtr> WrapPacket(const std::vector<std::shared_ptr<Udpmask>>& masks,
                                             base::PacketConnPtr current) {
  std::vector<int> sizes;
  std::vector<base::PacketConnPtr> conns;
  const int last = static_cast<int>(masks.size()) - 1;
  for (int i = 0; i <= last; i++) {
    Udpmask& mask = *masks[i];
    if (IsHeaderMask(mask)) {
      auto c = kClient ? mask.WrapPacketConnClient(nullptr, i, last) : mask.WrapPacketConnServer(nullptr, i, last);
      if (!c) return c;
      auto* h = dynamic_cast<HeaderPacket*>(c->get());
      // headerManagerConn uses its HeaderPacket pointers unchecked, so a null socket or one of
      // another type has to be refused here.
      if (!*c || !h)
        return base::Fail(errors::New("header mask " + std::to_string(i) + " gave no header socket").AtError());
      sizes.push_back(h->Size());
      conns.push_back(*c);
      continue;
    }
    if (!conns.empty()) {
      // The run has to be wrapped before the plain mask is applied, or its headers would end up on
      // the wrong side of that mask. clear() then brings the moved-from vectors back to a known
      // empty state for the next run.
      current = std::make_shared<headerManagerConn>(current, std::move(sizes), std::move(conns));
      sizes.clear();
      conns.clear();
    }
    auto c = kClient ? mask.WrapPacketConnClient(current, i, last) : mask.WrapPacketConnServer(current, i, last);
    if (!c) return c;
    current = *c;
  }
  if (!conns.empty()) current = std::make_shared<headerManagerConn>(current, std::move(sizes), std::move(conns));
  return current;
}

}  // namespace

base::Result<base::ConnPtr> TcpmaskManager::WrapConnClient(base::ConnPtr conn) const {
  for (const auto& m : tcpmasks) {
    auto next = m->WrapConnClient(conn);
    if (!next) return next;
    conn = std::move(*next);
  }
  return conn;
}

base::Result<base::ConnPtr> TcpmaskManager::WrapConnServer(base::ConnPtr conn) const {
  for (const auto& m : tcpmasks) {
    auto next = m->WrapConnServer(conn);
    if (!next) return next;
    conn = std::move(*next);
  }
  return conn;
}

base::Result<base::ListenerPtr> TcpmaskManager::WrapListener(base::ListenerPtr l) const {
  return base::ListenerPtr(std::make_shared<tcpListener>(std::move(l), *this));
}

base::Result<base::PacketConnPtr> UdpmaskManager::WrapPacketConnClient(base::PacketConnPtr conn) const {
  return WrapPacket<true>(udpmasks, std::move(conn));
}

base::Result<base::PacketConnPtr> UdpmaskManager::WrapPacketConnServer(base::PacketConnPtr conn) const {
  return WrapPacket<false>(udpmasks, std::move(conn));
}

// `sizes` and `conns` must run in parallel, and each socket must implement HeaderPacket. headers_
// holds plain pointers into the objects that conns_ owns, so the two must stay together.
headerManagerConn::headerManagerConn(base::PacketConnPtr conn, std::vector<int> sizes,
                                     std::vector<base::PacketConnPtr> conns)
    : conn_(std::move(conn)), sizes_(std::move(sizes)), conns_(std::move(conns)) {
  for (auto& c : conns_) headers_.push_back(dynamic_cast<HeaderPacket*>(c.get()));
  for (int s : sizes_) sum_ += static_cast<size_t>(std::max(s, 0));
}

asio::awaitable<base::Result<base::PacketConn::Received>> headerManagerConn::ReadFrom(const base::Context& ctx,
                                                                                      std::span<uint8_t> p) {
  std::vector<uint8_t> own;
  std::span<uint8_t> into = p;
  // The datagram arrives with its headers, so a buffer big enough for the payload may be too small
  // for the whole. Anything under kMaxDatagram therefore reads through a temporary buffer, while a
  // larger one is filled directly.
  if (p.size() < kMaxDatagram) {
    own.resize(kMaxDatagram);
    into = own;
  }
  auto got = co_await conn_->ReadFrom(ctx, into);
  if (!got) co_return got;
  const base::NetAddr from = got->from;
  const size_t n = got->n;
  // Zero bytes with the sender's address and no error is also how drops are reported below, so one
  // bad datagram does not end a caller's read loop.
  if (n == 0) co_return Received{0, from};
  const base::Context bg;
  if (n < sum_) {
    errors::LogDebug(bg, from.String(), " mask read err short length");
    co_return Received{0, from};
  }
  std::span<uint8_t> window = into.first(n);
  for (size_t i = 0; i < headers_.size(); i++) {
    auto r = headers_[i]->ReadFrom(window);
    if (!r || *r == 0) {
      const base::Error err = r ? base::Error::New("empty datagram") : r.error();
      errors::LogDebug(bg, from.String(), " mask read err ", err);
      co_return Received{0, from};
    }
    const size_t skip = static_cast<size_t>(sizes_[i]);
    // The window moves past this header and shrinks to the length the mask reported, both clamped
    // to the bytes present. With sizes {4, 2} and 15 bytes, it goes from offset 0, length 15, to
    // offset 4, length 11, then offset 6, length 9.
    window = window.subspan(std::min(skip, window.size()), std::min(*r, window.size() - std::min(skip, window.size())));
  }
  const size_t len = window.size();
  if (p.size() < len) {
    errors::LogDebug(bg, from.String(), " mask read err short buffer");
    co_return Received{0, from};
  }
  // `into` may be `p` itself, and then source and destination can overlap, which memcpy does not
  // allow.
  std::memmove(p.data(), into.data() + sum_, len);
  co_return Received{len, from};
}

asio::awaitable<base::Result<void>> headerManagerConn::WriteTo(const base::Context& ctx, std::span<const uint8_t> p,
                                                               const base::NetAddr& to) {
  auto r = co_await WriteToCounted(ctx, p, to);
  if (!r) co_return base::Fail(r.error());
  co_return base::Ok();
}

asio::awaitable<base::Result<size_t>> headerManagerConn::WriteToCounted(const base::Context& ctx,
                                                                        std::span<const uint8_t> p,
                                                                        const base::NetAddr& to) {
  // writeBuf is shared by all senders and is still being read while the inner WriteTo is
  // suspended, so the lock is held until this coroutine ends.
  auto guard = co_await m.Lock(ctx);
  if (!guard) co_return base::Fail(guard.error());
  const base::Context bg;
  // The limit counts the headers: with 4 header bytes a payload of 4092 fills the datagram exactly
  // and 4093 is dropped.
  if (sum_ + p.size() > kMaxDatagram) {
    errors::LogDebug(bg, to.String(), " mask write err short write");
    co_return size_t{0};
  }
  std::memcpy(writeBuf.data() + sum_, p.data(), p.size());
  size_t total = sum_ + p.size();
  std::vector<size_t> offsets(headers_.size());
  size_t off = 0;
  for (size_t i = 0; i < headers_.size(); i++) {
    offsets[i] = off;
    off += static_cast<size_t>(sizes_[i]);
  }
  // Last header first, so each mask sees the finished bytes that follow its own header. With sizes
  // {4, 2} and 2 payload bytes, the second mask gets the 4 bytes at offset 4, then the first gets
  // all 8 from offset 0.
  for (size_t k = headers_.size(); k-- > 0;) {
    std::span<uint8_t> part(writeBuf.data() + offsets[k], total - offsets[k]);
    auto r = headers_[k]->WriteTo(part, part.size());
    if (!r || *r == 0) {
      const base::Error err = r ? base::Error::New("empty datagram") : r.error();
      errors::LogDebug(bg, to.String(), " mask write err ", err);
      co_return size_t{0};
    }
    // A mask may change the datagram's length, so the end is recomputed from its answer and capped
    // at the buffer's size.
    total = std::min(offsets[k] + *r, kMaxDatagram);
  }
  std::span<const uint8_t> out(writeBuf.data(), total);
  auto w = co_await conn_->WriteTo(ctx, out, to);
  if (!w) co_return base::Fail(w.error());
  // Counts the caller's payload, not the longer datagram that went out.
  co_return p.size();
}

// Stops at the first connection that is not a TcpMaskConn or whose Splice() is false, and returns
// that one. A null connection comes back as null.
base::ConnPtr UnwrapTcpMask(base::ConnPtr conn) {
  while (conn) {
    auto* m = dynamic_cast<TcpMaskConn*>(conn.get());
    if (!m || !m->Splice()) break;
    conn = m->RawConn();
  }
  return conn;
}

}  // namespace vorn::finalmask
