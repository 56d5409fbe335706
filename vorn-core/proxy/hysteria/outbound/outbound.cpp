/*
 * Carries TCP streams and UDP datagrams to a Hysteria server. Client::Process dials the server,
 * checks that the connection suits the target's network, and runs an upload and a download task
 * over one shared session until they finish or the inactivity timer cancels them. TCP starts with
 * a request and a response and then copies raw bytes, while UDP wraps each datagram in a message
 * through UDPWriter and UDPReader. Those two and ReadUDPMessage also work on their own, for code
 * that holds the server's end of a UDP session. The defragmenter's state must stay with its
 * session, as fragments of one packet arrive over several reads.
 */
#include "vorn-core/proxy/hysteria/outbound/outbound.h"

#include <algorithm>
#include <cstring>

#include "base/rand.h"
#include "platform/quic/session.h"
#include "vorn-core/common/buf/copy.h"
#include "vorn-core/common/buf/readers.h"
#include "vorn-core/common/buf/writers.h"
#include "vorn-core/common/common.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/registry.h"
#include "vorn-core/common/session/session.h"
#include "vorn-core/common/signal/timer.h"
#include "vorn-core/common/task/task.h"
#include "vorn-core/core/instance.h"
#include "vorn-core/proxy/hysteria/ctx/ctx.h"
#include "vorn-core/transport/internet/hysteria/udp.h"

namespace vorn::hysteria::outbound {

namespace asio = boost::asio;

namespace {

// Wraps the plain close call as a coroutine so that it can serve as a task; the pointer is taken
// by value and keeps the writer alive until then.
asio::awaitable<base::Result<void>> CloseWriter(std::shared_ptr<buf::Writer> w) { co_return common::Close(w); }

}  // namespace

// Returns the UDP layer itself, not the wrapper it was found under, or null if there is none
// within 8 layers. A null argument gives null.
base::Conn* UnwrapUdpConn(base::Conn* c) {
  for (int depth = 0; c && depth < 8; ++depth) {
    if (dynamic_cast<InterUdpConn*>(c)) return c;
    c = c->Inner();
  }
  return nullptr;
}

// Serialises into the one buffer of the writer, so a call must finish before the next begins.
// Write errors go back unchanged, because WriteMultiBuffer looks for the too-large error among
// them.
asio::awaitable<base::Result<void>> UDPWriter::sendMsg(const UDPMessage& m) {
  const int n = m.Serialize(buf_);
  // Too large for the buffer: dropped.
  if (n < 0) co_return base::Ok();
  auto w = co_await Writer->Write(ctx_, std::span<const uint8_t>(buf_.data(), static_cast<size_t>(n)));
  co_return w;
}

asio::awaitable<base::Result<void>> UDPWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  for (size_t i = 0; i < mb.size(); ++i) {
    UDPMessage m;
    m.FragCount = 1;
    // Each buffer may name its own peer; the writer's address stands in only for those without
    // one.
    m.Addr = mb[i].UDP ? mb[i].UDP->NetAddr() : addr;
    m.Data = mb[i].Bytes();
    auto sent = co_await sendMsg(m);
    if (!sent) {
      // The size limit is learnt from the failed send: the message is tried whole first and split
      // only if the connection refuses it as too large. Another error ends the write.
      const auto* tooLarge = sent.error().As<platform::quic::DatagramTooLarge>();
      if (!tooLarge) {
        buf::ReleaseMulti(mb);
        co_return sent;
      }
      // The fragments share this id, by which the receiver puts them together. Adding 1 keeps a
      // draw of 0 from becoming id 0.
      m.PacketID = static_cast<uint16_t>(base::FastIntn(65535) + 1);
      // The limit includes the header of each fragment: with a limit of 1200 and a header of 20,
      // 1180 bytes of data fit, so 3000 bytes need at least three fragments. A message that would
      // need more than 255 gives an empty list, and nothing is sent for it.
      const auto frags = FragUDPMessage(m, static_cast<int>(tooLarge->max_payload));
      for (const auto& f : frags) {
        auto fs = co_await sendMsg(f);
        if (!fs) {
          buf::ReleaseMulti(mb);
          co_return fs;
        }
      }
    }
    // Released only now, since the message and its fragments are made from this buffer's bytes.
    mb[i].Release();
  }
  co_return base::Ok();
}

UDPReader::UDPReader(base::ConnPtr conn, std::vector<uint8_t> firstPayload, net::Destination firstDest,
                     base::Context ctx)
    : Reader(std::move(conn)), ctx_(std::move(ctx)), firstMsg_(std::move(firstPayload)), firstDest_(firstDest) {}

asio::awaitable<base::Result<std::pair<std::vector<uint8_t>, net::Destination>>> ReadUDPMessage(
    const base::Context& ctx, base::Conn& conn, std::span<uint8_t> buf, Defragger& df) {
  // Malformed datagrams, incomplete packets, oversized messages and unusable addresses are
  // skipped, so one bad message does not end the session; only a read error does.
  for (;;) {
    auto n = co_await conn.Read(ctx, buf);
    if (!n) co_return base::Fail(n.error());
    auto msg = ParseUDPMessage(buf.first(*n));
    if (!msg) continue;
    // Gives a message only once its last missing fragment is in; until then the loop reads on,
    // with the parts kept in df across calls.
    auto whole = df.Feed(*msg);
    if (!whole) continue;
    if (whole->Data.size() > kMaxUDPPayload) {
      errors::LogDebug(ctx, "dropped a reassembled UDP message of ", static_cast<int64_t>(whole->Data.size()),
                       " bytes from ", whole->Addr, ": more than a datagram carries");
      continue;
    }
    auto dest = net::ParseDestination("udp:" + whole->Addr);
    if (!dest) {
      errors::LogDebug(ctx, whole->Addr, " ParseDestination err ", dest.error().Text());
      continue;
    }
    // Copied out because the caller's buffer is overwritten by the next read.
    std::vector<uint8_t> payload(whole->Data.begin(), whole->Data.end());
    co_return std::pair{std::move(payload), *dest};
  }
}

asio::awaitable<buf::ReadResult> UDPReader::ReadMultiBuffer() {
  std::vector<uint8_t> payload;
  net::Destination dest;
  // A message read before this reader existed is returned first and exactly once; resetting the
  // optional sends later calls to the connection.
  if (firstMsg_) {
    payload = std::move(*firstMsg_);
    dest = firstDest_;
    firstMsg_.reset();
  } else {
    auto r = co_await ReadUDPMessage(ctx_, *Reader, buf_, df);
    if (!r) co_return buf::ReadResult{{}, r.error()};
    payload = std::move(r->first);
    dest = r->second;
  }
  // A reassembled message may be larger than a standard buffer: it gets one of its size.
  buf::Buffer b = payload.size() <= static_cast<size_t>(buf::Size)
                      ? buf::New()
                      : buf::NewWithSize(static_cast<int32_t>(payload.size()));
  (void)b.Write(payload);
  // Keeps the address of this very message, as one session may carry datagrams of several peers.
  b.UDP = dest;
  buf::MultiBuffer mb;
  mb.push_back(std::move(b));
  co_return buf::ReadResult{std::move(mb), std::nullopt};
}

base::Result<std::shared_ptr<Client>> NewClient(const base::Context& ctx, const proxy::hysteria::ClientConfig& config,
                                                base::Clock& clock) {
  if (!config.has_server()) return base::Fail(errors::New("no target server found"));
  auto spec = protocol::NewServerSpecFromPB(config.server());
  if (!spec) return base::Fail(errors::New("failed to get server spec").Base(spec.error()));
  std::shared_ptr<policy::Manager> pm;
  if (auto instance = core::FromContext(ctx)) {
    pm = std::dynamic_pointer_cast<policy::Manager>(instance->GetFeature(policy::ManagerType()));
  }
  // Covers a context without a core instance as well as a feature that is not a policy::Manager.
  if (!pm) pm = std::make_shared<policy::DefaultManager>();
  return std::make_shared<Client>(std::move(*spec), std::move(pm), clock);
}

// What one request shares with its two directions.
struct Client::session {
  net::Destination target;
  transport::Link link;
  base::ConnPtr conn;
  policy::Session policy;
  // Created after copyCtx, which it needs, and before the tasks start, which use it without a null
  // check.
  std::shared_ptr<signal::ActivityTimer> timer;
  base::Context copyCtx;
};

// Sends the request and then the payload at once, without waiting for the server's answer, which
// tcpDownload reads on the other side of the same connection.
asio::awaitable<base::Result<void>> Client::tcpUpload(std::shared_ptr<session> s) {
  auto w = co_await WriteTCPRequest(s->copyCtx, *s->conn, s->target.NetAddr());
  if (!w) {
    // When one direction ends, well or badly, the timer changes to the timeout for the remaining
    // one, so a silent peer cannot hold the session for the full idle time.
    s->timer->SetTimeout(s->policy.Timeouts.DownlinkOnly);
    co_return base::Fail(errors::New("failed to write request").Base(w.error()));
  }
  auto writer = buf::NewStreamWriter(s->conn, s->copyCtx);
  auto activity = buf::UpdateActivity(s->timer);
  auto r = co_await buf::Copy(*s->link.Reader, *writer, activity);
  s->timer->SetTimeout(s->policy.Timeouts.DownlinkOnly);
  co_return r;
}

asio::awaitable<base::Result<void>> Client::tcpDownload(std::shared_ptr<session> s) {
  // The response must be taken off the stream before copying, or its bytes would reach the
  // application as payload.
  auto resp = co_await ReadTCPResponse(s->copyCtx, *s->conn);
  if (!resp) {
    s->timer->SetTimeout(s->policy.Timeouts.UplinkOnly);
    co_return base::Fail(resp.error());
  }
  if (!resp->ok) {
    s->timer->SetTimeout(s->policy.Timeouts.UplinkOnly);
    // The server's own message becomes the error text of a refused request.
    co_return base::Fail(errors::New(resp->message));
  }
  auto reader = buf::NewReader(s->conn, s->copyCtx);
  auto activity = buf::UpdateActivity(s->timer);
  auto r = co_await buf::Copy(*reader, *s->link.Writer, activity);
  s->timer->SetTimeout(s->policy.Timeouts.UplinkOnly);
  co_return r;
}

asio::awaitable<base::Result<void>> Client::udpUpload(std::shared_ptr<session> s) {
  // Buffers that carry no address of their own go to the session's target.
  UDPWriter writer(s->conn, s->target.NetAddr(), s->copyCtx);
  auto activity = buf::UpdateActivity(s->timer);
  auto r = co_await buf::Copy(*s->link.Reader, writer, activity);
  s->timer->SetTimeout(s->policy.Timeouts.DownlinkOnly);
  if (!r) co_return base::Fail(errors::New("failed to transport all UDP request").Base(r.error()));
  co_return base::Ok();
}

asio::awaitable<base::Result<void>> Client::udpDownload(std::shared_ptr<session> s) {
  // Made without a first message, so the first read already goes to the connection.
  UDPReader reader(s->conn, s->copyCtx);
  auto activity = buf::UpdateActivity(s->timer);
  auto r = co_await buf::Copy(reader, *s->link.Writer, activity);
  s->timer->SetTimeout(s->policy.Timeouts.UplinkOnly);
  if (!r) co_return base::Fail(errors::New("failed to transport all UDP response").Base(r.error()));
  co_return base::Ok();
}

asio::awaitable<base::Result<void>> Client::Process(base::Context ctx, transport::Link link,
                                                    std::shared_ptr<internet::Dialer> dialer) {
  // The namespace is spelled out because a plain session inside Client means the nested struct.
  auto outbounds = vorn::session::OutboundsFromContext(ctx);
  if (outbounds.empty() || !outbounds.back()) co_return base::Fail(errors::New("target not specified"));
  auto ob = outbounds.back();
  if (!ob->Target.IsValid()) co_return base::Fail(errors::New("target not specified"));
  ob->Name = "hysteria";
  ob->CanSpliceCopy = 3;
  const net::Destination target = ob->Target;
  const bool isUDP = target.Network == net::Network::UDP;

  // Dialling has to know beforehand that datagrams are wanted, so the mark is put on the context
  // given to the dialer.
  base::Context dialCtx = isUDP ? ctx::ContextWithRequireDatagram(ctx) : ctx;
  auto dialed = co_await dialer->Dial(dialCtx, server_.Destination);
  if (!dialed) {
    co_return base::Fail(errors::New("failed to find an available destination").Base(dialed.error()).AtWarning());
  }
  // From here on conn is open, and each way out below closes it.
  base::ConnPtr conn = *dialed;
  errors::LogInfo(ctx, "tunneling request to ", target.String(), " via ", net::NetworkName(target.Network), ":",
                  server_.Destination.NetAddr());

  // UDP messages need a connection that keeps datagram boundaries, so another kind is refused
  // before any task starts.
  if (isUDP && !UnwrapUdpConn(conn.get())) {
    conn->Close();
    co_return base::Fail(errors::New("udp requires hysteria udp transport"));
  }
  if (!isUDP && target.Network != net::Network::TCP) {
    conn->Close();
    co_return base::Ok();
  }

  auto s = std::make_shared<session>();
  s->target = target;
  s->link = link;
  s->conn = conn;
  // The outbound knows no user, so the timeouts are those of level 0.
  s->policy = policyManager_ ? policyManager_->ForLevel(0) : policy::SessionDefault();

  base::Context base = ctx;
  base::CancelFunc cancelFresh;
  // In this mode the copy runs on a detached context with its own cancel function, so that the
  // caller's cancellation does not end it and the inactivity timer does.
  if (vorn::session::TimeoutOnlyFromContext(ctx)) {
    auto [fresh, cancel] = base::WithCancel(ctx.Detached());
    base = fresh;
    cancelFresh = cancel;
  }
  auto [copyCtx, cancel] = base::WithCancel(base);
  s->copyCtx = copyCtx;
  // Ends both contexts; cancelFresh is empty unless the detached one was made. Both the timer and
  // the normal end below call this, so it has to bear being run twice.
  std::function<void()> onIdle = [cancel, cancelFresh]() {
    cancel();
    if (cancelFresh) cancelFresh();
  };
  s->timer = signal::CancelAfterInactivity(copyCtx, onIdle, s->policy.Timeouts.ConnectionIdle, clock_);

  // The tasks hold the session by shared pointer, so it lives as long as either direction still
  // uses it.
  task::Func upload = [s, isUDP]() { return isUDP ? udpUpload(s) : tcpUpload(s); };
  task::Func download = [s, isUDP]() { return isUDP ? udpDownload(s) : tcpDownload(s); };
  task::Func closeWriter = [w = link.Writer]() { return CloseWriter(w); };
  // The link's writer is closed only after a successful download, which tells its reader that the
  // data is complete; after a failure this step is skipped.
  auto downloadThenClose = task::OnSuccess(download, closeWriter);
  auto r = co_await task::Run(copyCtx, upload, downloadThenClose);
  // Cancels the copy context and the detached one also when the tasks ended by themselves, before
  // the connection is closed.
  onIdle();
  conn->Close();
  if (!r) co_return base::Fail(errors::New("connection ends").Base(r.error()));
  co_return base::Ok();
}

base::Result<void> RegisterAll() {
  // Registered on the first call only; the stored result, success or error, is what each later
  // call returns.
  static const base::Result<void> once = common::RegisterConfig<proxy::hysteria::ClientConfig>(
      [](const base::Context& ctx, const proxy::hysteria::ClientConfig& c) -> base::Result<std::shared_ptr<Client>> {
        return NewClient(ctx, c);
      });
  return once;
}

}  // namespace vorn::hysteria::outbound
