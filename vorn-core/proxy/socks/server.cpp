/*
 * Accepts SOCKS clients over TCP and their datagrams over UDP. Process reads one byte of a TCP
 * connection and sends 4 or 5 to processTCP and other values to the embedded HTTP server; a UDP
 * source goes to handleUDPPayload. processTCP runs the handshake, then dispatches a connect or
 * holds the connection open for a UDP association. On the UDP side ReadDatagrams decodes and
 * dispatches packets, while a callback encodes answers into a queue that WriteReplies empties.
 * With password auth the two sides share a UDPFilter: the TCP side must add its permission before
 * the UDP side checks it.
 */
#include "vorn-core/proxy/socks/server.h"

#include "base/channel.h"
#include "vorn-core/common/buf/readers.h"
#include "vorn-core/common/buf/writers.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/log/log.h"
#include "vorn-core/common/registry.h"
#include "vorn-core/common/session/session.h"
#include "vorn-core/common/task/task.h"
#include "vorn-core/core/instance.h"
#include "vorn-core/proxy/direct_copy.h"
#include "vorn-core/proxy/socks/protocol.h"
#include "vorn-core/transport/internet/udp/udp.h"

namespace vorn::socks {

namespace asio = boost::asio;

namespace {

// The request of the datagram that opened a UDP link, for the replies on it.
const base::ContextKey<protocol::RequestHeader> kUDPRequestKey{"socks.udp.request"};

std::string HostOf(const base::NetAddr& a) { return a.host; }

// Removes the association's UDP permission when the TCP connection's serving ends.
struct permission {
  std::shared_ptr<UDPFilter> filter;
  // 0 means that no permission was added. UDPFilter counts from 1, so a connection that opened no
  // association removes nothing.
  uint64_t id = 0;
  ~permission() {
    if (filter && id) filter->Remove(id);
  }
};

constexpr size_t kReplyQueue = 64;
constexpr base::Duration kUDPCloseBound = std::chrono::seconds(2);

// One UDP source: its reading loop and the writer of its replies.
struct udpSource {
  base::Context ctx;
  base::ConnPtr conn;
  std::shared_ptr<udp::Dispatcher> dispatcher;
  std::shared_ptr<base::Channel<std::vector<uint8_t>>> replies;
  // When set, the packets of this source are dispatched with the first packet's destination as
  // their target.
  bool cone = false;
  // Null without password auth, and then no source is checked.
  std::shared_ptr<UDPFilter> filter;
  // The error that ended reading, end of stream included. It stops the read loop, and
  // handleUDPPayload derives its result from it.
  std::optional<base::Error> failed;
};

asio::awaitable<base::Result<void>> ReadDatagrams(std::shared_ptr<udpSource> s) {
  auto in = session::InboundFromContext(s->ctx);
  // A connection that is itself a buffer reader is used directly and may deliver several datagrams
  // in one list; others are wrapped.
  std::shared_ptr<buf::Reader> reader = std::dynamic_pointer_cast<buf::Reader>(s->conn);
  if (!reader) reader = std::make_shared<buf::SingleReader>(s->conn, s->ctx);
  std::optional<net::Destination> coneDest;
  const base::NetAddr source = s->conn->RemoteAddr();
  // A read can bring data and an error together. The error is stored after the buffers have been
  // handled, so those last datagrams are still sent before the loop ends.
  while (!s->failed) {
    auto r = co_await reader->ReadMultiBuffer();
    // The association may have ended since the source's first datagram.
    if (s->filter && !s->filter->Check(source)) {
      // The source is not closed. The check runs after every read, so its datagrams pass again
      // once a new association for its host exists.
      errors::LogDebug(s->ctx, "Unauthorized UDP access from ", source.String());
      buf::ReleaseMulti(r.mb);
    }
    for (auto& b : r.mb) {
      if (b.IsNull()) continue;
      auto header = DecodeUDPPacket(b);
      if (!header) {
        // A malformed packet costs just itself: it never reaches Dispatch, which would take it
        // over, so it is released here and the loop goes on.
        errors::LogInfoInner(s->ctx, header.error(), "failed to parse UDP request");
        b.Release();
        continue;
      }
      // Decoding has removed the header, so zero length means a packet without payload, and there
      // is nothing to send.
      if (b.Len() == 0) {
        b.Release();
        continue;
      }
      const net::Destination dest{header->Address, header->Port, net::Network::UDP};
      errors::LogDebug(s->ctx, "send packet to ", dest, " with ", b.Len(), " bytes");
      // Each packet derives its own context, because the access message and the request header
      // belong to its destination. s->ctx stays unchanged for the next one.
      base::Context pctx = s->ctx;
      if (in && in->Source.IsValid()) {
        auto access = std::make_shared<log::AccessMessage>();
        access->From = in->Source.String();
        access->To = dest.String();
        access->Status = std::string(log::AccessAccepted);
        access->Reason = "";
        pctx = log::ContextWithAccessMessage(pctx, access);
      }
      // The buffer carries the real destination even when cone mode dispatches it under another
      // target.
      b.UDP = dest;
      pctx = pctx.WithValue(kUDPRequestKey, *header);
      net::Destination target = dest;
      if (s->cone) {
        if (!coneDest) coneDest = dest;
        target = *coneDest;
      }
      co_await s->dispatcher->Dispatch(pctx, target, std::move(b));
    }
    if (r.err) s->failed = r.err;
  }
  // The replies' writer ends with the source.
  s->replies->Close();
  // Ok even after a read error: handleUDPPayload ignores what the tasks return and looks at
  // s->failed.
  co_return base::Ok();
}

asio::awaitable<base::Result<void>> WriteReplies(std::shared_ptr<udpSource> s) {
  for (;;) {
    auto bytes = co_await s->replies->Receive(s->ctx);
    // The normal way out: ReadDatagrams closes the queue when the source ends, and Receive then
    // has no value to give.
    if (!bytes) co_return base::Ok();
    (void)co_await s->conn->Write(s->ctx, *bytes);
  }
}

}  // namespace

// Numbers are not reused after a removal, so two associations of one host hold separate entries
// and ending one leaves the other's permission in place.
uint64_t UDPFilter::Add(const base::NetAddr& client, uint16_t port) {
  std::lock_guard lk(mu_);
  const uint64_t id = next_++;
  // The client's TCP port is left out, since its datagrams come from a different port. The port
  // stored is the one named in the request.
  entries_[id] = entry{HostOf(client), port};
  return id;
}

void UDPFilter::Remove(uint64_t id) {
  std::lock_guard lk(mu_);
  entries_.erase(id);
}

bool UDPFilter::Check(const base::NetAddr& source) const {
  const std::string host = HostOf(source);
  std::lock_guard lk(mu_);
  for (const auto& [id, e] : entries_) {
    if (e.host == host && (e.port == 0 || e.port == source.port)) return true;
  }
  return false;
}

Server::Server(proxy::socks::ServerConfig config, std::shared_ptr<policy::Manager> policy, bool cone,
               base::Clock& clock)
    : config_(std::move(config)), policyManager_(std::move(policy)), cone_(cone), clock_(clock) {
  // The filter's presence is the switch used later: while it is null, processTCP adds no
  // permission and the UDP path does no checks.
  if (config_.auth_type() == proxy::socks::PASSWORD) udpFilter_ = std::make_shared<UDPFilter>();
  proxy::http::ServerConfig hc;
  hc.set_user_level(config_.user_level());
  // Accounts are passed on under the same condition; those configured without password auth do not
  // reach the HTTP server.
  if (config_.auth_type() == proxy::socks::PASSWORD) *hc.mutable_accounts() = config_.accounts();
  httpServer_ = std::make_shared<http::Server>(std::move(hc), policyManager_, clock_);
}

std::vector<net::Network> Server::Network() const {
  if (config_.udp_enabled()) return {net::Network::TCP, net::Network::UDP};
  return {net::Network::TCP};
}

base::Result<std::shared_ptr<Server>> NewServer(const base::Context& ctx, const proxy::socks::ServerConfig& config,
                                                base::Clock& clock) {
  std::shared_ptr<policy::Manager> pm;
  if (auto instance = core::FromContext(ctx)) {
    pm = std::dynamic_pointer_cast<policy::Manager>(instance->GetFeature(policy::ManagerType()));
  }
  // Used when the context has no core instance or the instance offers no policy manager, so a
  // server made here has one in either case.
  if (!pm) pm = std::make_shared<policy::DefaultManager>();
  return std::make_shared<Server>(config, std::move(pm), core::ConeFromContext(ctx), clock);
}

asio::awaitable<base::Result<void>> Server::Process(base::Context ctx, net::Network network, base::ConnPtr conn,
                                                    std::shared_ptr<routing::Dispatcher> dispatcher) {
  auto in = session::InboundFromContext(ctx);
  if (!in) {
    in = std::make_shared<session::Inbound>();
    // processTCP and the UDP path fetch the inbound from the context again, so it must be the same
    // object that the lines below fill in.
    ctx = session::ContextWithInbound(ctx, in);
  }
  in->Name = "socks";
  // processTCP lowers 2 to 1 once a connect request has been accepted. It leaves a 3 as it is.
  in->CanSpliceCopy = proxy::IsRAWTransportWithoutSecurity(conn) ? 2 : 3;
  // Carries the configured level but no name. After a login processTCP replaces it with a copy
  // that has one.
  auto user = std::make_shared<protocol::MemoryUser>();
  user->Level = config_.user_level();
  in->User = user;

  if (network == net::Network::TCP) {
    // The byte cannot be put back into the connection, so it is handed to whichever handler takes
    // over: as a number to the SOCKS handshake, or as the first character of the HTTP request,
    // such as 'C' for CONNECT.
    uint8_t first[1];
    auto n = co_await conn->Read(ctx, first);
    if (!n) {
      // A peer that closes without sending anything counts as a normal end; other read errors are
      // passed up.
      if (base::IsEndOfStream(n.error())) {
        errors::LogInfo(ctx, "Connection closed immediately, likely health check connection");
        co_return base::Ok();
      }
      co_return base::Fail(errors::New("failed to read from connection").Base(n.error()).ToBase());
    }
    if (first[0] == 4 || first[0] == 5) {
      auto r = co_await processTCP(ctx, conn, dispatcher, first[0]);
      co_return r;
    }
    errors::LogDebug(ctx, "Not Socks request, try to parse as HTTP request");
    auto r = co_await httpServer_->ProcessWithFirstbyte(ctx, network, conn, dispatcher,
                                                        std::string(1, static_cast<char>(first[0])));
    co_return r;
  }
  if (network == net::Network::UDP) {
    auto r = co_await handleUDPPayload(ctx, conn, dispatcher);
    co_return r;
  }
  co_return base::Fail(errors::New("unknown network: ", net::NetworkName(network)).ToBase());
}

asio::awaitable<base::Result<void>> Server::processTCP(base::Context ctx, base::ConnPtr conn,
                                                       std::shared_ptr<routing::Dispatcher> dispatcher, uint8_t first) {
  const policy::Session p = policyManager_ ? policyManager_->ForLevel(config_.user_level()) : policy::SessionDefault();
  // Limits the time the client may take over the handshake. It has to be cleared afterwards, or it
  // would cut off the traffic that follows.
  conn->SetReadDeadline(clock_.Now() + p.Timeouts.Handshake);

  auto in = session::InboundFromContext(ctx);
  // The reply to the client names the gateway's address and port, so no handshake starts without
  // one.
  if (!in || !in->Gateway.IsValid()) co_return base::Fail(errors::New("inbound gateway not specified").ToBase());

  ServerSession svr;
  svr.config = &config_;
  svr.reply_address = in->Gateway.Address;
  svr.reply_port = in->Gateway.Port;
  const base::NetAddr local = conn->LocalAddr();
  if (base::IsIpLiteral(local.host)) svr.local_address = net::ParseAddress(local.host);
  // A UDP association's permission lives exactly as long as this connection is served, from
  // before its reply, so that the client's first datagram finds it.
  permission allowed;
  if (udpFilter_) {
    // The hook holds a reference to allowed, which is valid because Handshake is awaited in this
    // frame. From then on each way out of this function, a failed handshake included, destroys
    // allowed and withdraws the permission.
    svr.before_udp_reply = [&allowed, filter = udpFilter_,
                            client = conn->RemoteAddr()](const protocol::RequestHeader& h) {
      allowed.filter = filter;
      allowed.id = filter->Add(client, h.Port.Value());
    };
  }

  auto request = co_await svr.Handshake(ctx, *conn, first);
  if (!request) {
    if (in->Source.IsValid()) {
      auto access = std::make_shared<log::AccessMessage>();
      access->From = in->Source.String();
      access->To = "";
      access->Status = std::string(log::AccessRejected);
      access->Reason = request.error().Text();
      // Recorded at once because no dispatch will follow. For an accepted connect the message is
      // put into the context instead.
      log::Record(access);
    }
    co_return base::Fail(errors::New("failed to read request").Base(request.error()).ToBase());
  }
  if (request->User) {
    // Copies the user set by Process to keep its level, and takes just the name from the login.
    auto authed = std::make_shared<protocol::MemoryUser>(*in->User);
    authed->Email = request->User->Email;
    in->User = authed;
  }
  conn->SetReadDeadline(std::nullopt);

  if (request->Command == protocol::RequestCommand::TCP) {
    const net::Destination dest{request->Address, request->Port, net::Network::TCP};
    errors::LogInfo(ctx, "TCP Connect request to ", dest);
    if (in->Source.IsValid()) {
      auto access = std::make_shared<log::AccessMessage>();
      access->From = in->Source.String();
      access->To = dest.String();
      access->Status = std::string(log::AccessAccepted);
      access->Reason = "";
      access->Email = in->User ? in->User->Email : "";
      ctx = log::ContextWithAccessMessage(ctx, access);
    }
    if (in->CanSpliceCopy == 2) in->CanSpliceCopy = 1;
    transport::Link link{buf::NewReader(conn, ctx), buf::NewWriter(conn, ctx)};
    auto r = co_await dispatcher->DispatchLink(ctx, dest, link);
    if (!r) co_return base::Fail(errors::New("failed to dispatch request").Base(r.error()).ToBase());
    co_return base::Ok();
  }

  if (request->Command == protocol::RequestCommand::UDP) {
    // The TCP side of an association carries no payload here: what arrives is read into this
    // buffer and discarded. The loop exists to notice the close and to keep this coroutine, and
    // with it the permission, alive until then.
    std::vector<uint8_t> sink(2048);
    for (;;) {
      auto n = co_await conn->Read(ctx, sink);
      if (!n) {
        if (base::IsEndOfStream(n.error())) co_return base::Ok();
        co_return base::Fail(n.error());
      }
    }
  }
  co_return base::Ok();
}

asio::awaitable<base::Result<void>> Server::handleUDPPayload(base::Context ctx, base::ConnPtr conn,
                                                             std::shared_ptr<routing::Dispatcher> dispatcher) {
  // Done before the queue and the dispatcher are created, so a source without a permission opens
  // no link.
  if (udpFilter_ && !udpFilter_->Check(conn->RemoteAddr())) {
    errors::LogDebug(ctx, "Unauthorized UDP access from ", conn->RemoteAddr().String());
    co_return base::Ok();
  }
  // Replies are encoded on the answer loop and written by a task of this source, in order;
  // what does not fit in the queue is dropped, as a full socket buffer would.
  auto replies = std::make_shared<base::Channel<std::vector<uint8_t>>>(kReplyQueue);
  // Captures the queue and not s, because s holds the dispatcher that keeps this callback and
  // capturing it would form a reference cycle.
  udp::ResponseCallback respond = [replies](const base::Context& lctx, udp::Packet packet) {
    errors::LogDebug(lctx, "writing back UDP response with ", packet.Payload.Len(), " bytes");
    const protocol::RequestHeader* opened = lctx.Value(kUDPRequestKey);
    // Without the opening request there is no header to build the reply from, so the payload is
    // dropped, and released because the callback owns it.
    if (!opened) {
      packet.Payload.Release();
      return;
    }
    protocol::RequestHeader header = *opened;
    if (packet.Source.IsValid() && packet.Source.Address) {
      header.Address = packet.Source.Address;
      header.Port = packet.Source.Port;
    }
    auto encoded = EncodeUDPPacket(header, packet.Payload.Bytes());
    packet.Payload.Release();
    if (!encoded) {
      errors::LogWarningInner(lctx, encoded.error(), "failed to write UDP response");
      return;
    }
    const auto view = encoded->Bytes();
    // The view points into the encoded buffer, so the bytes are copied before that buffer is
    // released.
    std::vector<uint8_t> bytes(view.begin(), view.end());
    encoded->Release();
    (void)replies->TrySend(std::move(bytes));
  };
  auto udpDispatcher = udp::Dispatcher::New(dispatcher, respond, clock_);
  auto s = std::make_shared<udpSource>();
  s->ctx = ctx;
  s->conn = conn;
  s->dispatcher = udpDispatcher;
  s->replies = replies;
  s->cone = cone_;
  s->filter = udpFilter_;
  auto in = session::InboundFromContext(ctx);
  if (in && in->Source.IsValid()) errors::LogInfo(ctx, "client UDP connection from ", in->Source);

  // Both tasks share s. Reading ends with the source and closes the queue, which in turn lets
  // writing finish.
  task::Func reading = [s]() { return ReadDatagrams(s); };
  task::Func writing = [s]() { return WriteReplies(s); };
  (void)co_await task::Run(ctx, reading, writing);
  // Ends the link and waits, bounded, for its answer loop.
  (void)co_await udpDispatcher->Close(kUDPCloseBound);
  // The end of the stream is the ordinary end of a source; other read errors go to the caller.
  if (!s->failed || base::IsEndOfStream(*s->failed)) co_return base::Ok();
  co_return base::Fail(*s->failed);
}

base::Result<void> RegisterServer() {
  // A function-local static is initialised once, even with concurrent callers. Later calls return
  // the stored result, a failure included.
  static const base::Result<void> once = common::RegisterConfig<proxy::socks::ServerConfig>(
      [](const base::Context& ctx, const proxy::socks::ServerConfig& c) -> base::Result<std::shared_ptr<Server>> {
        return NewServer(ctx, c);
      });
  return once;
}

}  // namespace vorn::socks
