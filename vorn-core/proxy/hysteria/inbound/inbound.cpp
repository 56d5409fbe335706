/*
 * Serves the connections of the Hysteria listener by passing each to a dispatcher. NewServer fills
 * the user table from the configuration; Process then notes the authenticated user on the
 * session's inbound record and picks the UDP or TCP path by the type of the connection. The UDP
 * path must read one whole message to learn the destination, while the TCP path reads a request,
 * answers it and relays the stream. The inbound record in the context carries the user from
 * Process to the TCP path, where it selects the policy level and the e-mail for the access log.
 */
#include "vorn-core/proxy/hysteria/inbound/inbound.h"

#include "vorn-core/common/buf/readers.h"
#include "vorn-core/common/buf/writers.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/log/log.h"
#include "vorn-core/common/registry.h"
#include "vorn-core/common/session/session.h"
#include "vorn-core/core/instance.h"
#include "vorn-core/proxy/hysteria/outbound/outbound.h"
#include "vorn-core/proxy/hysteria/protocol.h"
#include "vorn-core/transport/internet/hysteria/hysteria.h"
#include "vorn-core/transport/internet/hysteria/udp.h"

namespace vorn::hysteria::inbound {

namespace asio = boost::asio;

namespace {

// The authenticated user of a proxy stream or UDP session, also under a counting wrapper.
std::shared_ptr<const protocol::MemoryUser> UserOf(base::Conn* c) {
  // Looks at each layer before going inward: a proxy stream under one counting wrapper is missed
  // at depth 0 and found at depth 1. The limit of 8 layers bounds the walk.
  for (int depth = 0; c && depth < 8; ++depth) {
    if (auto* s = dynamic_cast<interConn*>(c)) return s->User();
    if (auto* u = dynamic_cast<InterUdpConn*>(c)) return u->User();
    c = c->Inner();
  }
  return nullptr;
}

}  // namespace

base::Result<std::shared_ptr<Server>> NewServer(const base::Context& ctx, const proxy::hysteria::ServerConfig& config,
                                                base::Clock& clock) {
  auto validator = std::make_shared<account::Validator>();
  for (const auto& u : config.users()) {
    auto user = protocol::ToMemoryUser(&u);
    if (!user) return base::Fail(errors::New("failed to get hysteria user").Base(user.error()).AtError());
    auto added = validator->Add(*user);
    // One bad user fails the whole creation, and the table filled so far is discarded with it.
    if (!added) return base::Fail(errors::New("failed to add user").Base(added.error()).AtError());
  }
  std::shared_ptr<policy::Manager> pm;
  if (auto instance = core::FromContext(ctx)) {
    pm = std::dynamic_pointer_cast<policy::Manager>(instance->GetFeature(policy::ManagerType()));
  }
  // Reached without a core instance in the context, and also when its feature is not a
  // policy::Manager, since the cast then gives null.
  if (!pm) pm = std::make_shared<policy::DefaultManager>();
  return std::make_shared<Server>(config, std::move(validator), std::move(pm), clock);
}

// User changes go straight to the table that HysteriaInboundValidator shares, so whoever holds
// that pointer sees them without a restart.
base::Result<void> Server::AddUser(const base::Context&, account::Validator::UserPtr user) {
  return validator_->Add(std::move(user));
}
base::Result<void> Server::RemoveUser(const base::Context&, const std::string& email) { return validator_->Del(email); }
account::Validator::UserPtr Server::GetUser(const base::Context&, const std::string& email) const {
  return validator_->GetByEmail(email);
}
std::vector<account::Validator::UserPtr> Server::GetUsers(const base::Context&) const { return validator_->GetAll(); }
size_t Server::GetUsersCount(const base::Context&) const { return validator_->GetCount(); }

asio::awaitable<base::Result<void>> Server::Process(base::Context ctx, net::Network, base::ConnPtr conn,
                                                    std::shared_ptr<routing::Dispatcher> dispatcher) {
  auto in = session::InboundFromContext(ctx);
  if (!in) {
    in = std::make_shared<session::Inbound>();
    // The new record has to be in the context too, because processTCP and the dispatcher look it
    // up there.
    ctx = session::ContextWithInbound(ctx, in);
  }
  in->Name = "hysteria";
  in->CanSpliceCopy = 3;
  // Assigned only when a user is found, so one already set on the record by the caller is kept.
  if (auto user = UserOf(conn.get())) in->User = user;
  // The connection type decides, not the network argument, as UDP sessions arrive through the
  // stream listener as well.
  if (outbound::UnwrapUdpConn(conn.get())) {
    auto r = co_await processUDP(ctx, conn, dispatcher);
    co_return r;
  }
  auto r = co_await processTCP(ctx, conn, dispatcher);
  co_return r;
}

asio::awaitable<base::Result<void>> Server::processUDP(base::Context ctx, base::ConnPtr conn,
                                                       std::shared_ptr<routing::Dispatcher> dispatcher) {
  std::vector<uint8_t> buf(outbound::kUDPBufferSize);
  Defragger df;
  // Blocks the dispatch until one message is complete, since only a message names the destination.
  auto first = co_await outbound::ReadUDPMessage(ctx, *conn, buf, df);
  if (!first) co_return base::Fail(first.error());
  const net::Destination dest = first->second;
  // The first payload goes along with the reader, which returns it before reading the connection
  // again; otherwise the session would lose its opening datagram.
  auto reader = std::make_shared<outbound::UDPReader>(conn, std::move(first->first), dest, ctx);
  // Hands over the defragmenter's state, so fragments of another packet taken in during the first
  // read are not lost.
  reader->df = df;
  // The first destination is the address for replies whose buffer names none of its own.
  auto writer = std::make_shared<outbound::UDPWriter>(conn, dest.NetAddr(), ctx);
  transport::Link link{reader, writer};
  auto r = co_await dispatcher->DispatchLink(ctx, dest, link);
  co_return r;
}

asio::awaitable<base::Result<void>> Server::processTCP(base::Context ctx, base::ConnPtr conn,
                                                       std::shared_ptr<routing::Dispatcher> dispatcher) {
  auto in = session::InboundFromContext(ctx);
  const uint32_t level = in && in->User ? in->User->Level : 0;
  const std::string email = in && in->User ? in->User->Email : "";
  const policy::Session p = policyManager_ ? policyManager_->ForLevel(level) : policy::SessionDefault();
  const std::string remote = conn->RemoteAddr().String();

  // The handshake timeout covers reading the request only; it is lifted below, or it would still
  // apply to the relayed stream.
  conn->SetReadDeadline(clock_.Now() + p.Timeouts.Handshake);
  auto addr = co_await ReadTCPRequest(ctx, *conn);
  if (!addr) {
    auto access = std::make_shared<log::AccessMessage>();
    access->From = remote;
    access->To = "";
    access->Status = std::string(log::AccessRejected);
    access->Reason = addr.error().Text();
    // Recorded right here because a rejected request never reaches the dispatcher; the accepted
    // entry below travels in the context instead.
    log::Record(access);
    co_return base::Fail(errors::New("failed to create request from: ", remote).Base(addr.error()));
  }
  conn->SetReadDeadline(std::nullopt);
  auto dest = net::ParseDestination("tcp:" + *addr);
  if (!dest) co_return base::Fail(dest.error());

  auto access = std::make_shared<log::AccessMessage>();
  access->From = remote;
  access->To = dest->String();
  access->Status = std::string(log::AccessAccepted);
  access->Reason = "";
  access->Email = email;
  ctx = log::ContextWithAccessMessage(ctx, access);
  errors::LogInfo(ctx, "tunnelling request to ", dest->String());

  // Success is reported before the dispatch, so it means that the request was understood, not that
  // the target was reached. A later dispatch error can no longer be put into this response.
  auto w = co_await WriteTCPResponse(ctx, *conn, true, "");
  if (!w) co_return base::Fail(errors::New("failed to write response").Base(w.error()));

  transport::Link link{buf::NewReader(conn, ctx), buf::NewStreamWriter(conn, ctx)};
  auto r = co_await dispatcher->DispatchLink(ctx, *dest, link);
  co_return r;
}

base::Result<void> RegisterAll() {
  // The static local runs the registration once, even with concurrent callers, and later calls get
  // the same stored result, also if it was an error.
  static const base::Result<void> once = common::RegisterConfig<proxy::hysteria::ServerConfig>(
      [](const base::Context& ctx, const proxy::hysteria::ServerConfig& c) -> base::Result<std::shared_ptr<Server>> {
        return NewServer(ctx, c);
      });
  return once;
}

}  // namespace vorn::hysteria::inbound
