// The session records of a request: who accepted it (Inbound), the chain of outgoing hops
// (Outbound, the last is the current one) and what it carries (Content), with the flags
// that one component leaves for another. They ride in the request's context under the
// numbered session keys; the records are shared by everything that holds the context and
// are filled in as the request proceeds, by one task at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "vorn-core/common/common.h"
#include "vorn-core/common/ctx/ctx.h"
#include "vorn-core/common/net/address.h"
#include "vorn-core/common/net/destination.h"
#include "vorn-core/common/protocol/user.h"

namespace vorn::signal {
class ActivityTimer;
}

namespace vorn::session {

using ctx::ID;

// Whether a connection's raw bytes may be copied directly between the two sockets:
// 0 not decided; 1 yes; 2 once this hop's protocol has written its own header (it then sets
// 1); 3 never. The copy tasks of both directions read and write it, so it is atomic.
class SpliceState {
 public:
  SpliceState(int32_t v = 0) : v_(v) {}
  SpliceState(const SpliceState& o) : v_(o.Load()) {}
  SpliceState& operator=(const SpliceState& o) {
    Store(o.Load());
    return *this;
  }
  SpliceState& operator=(int32_t v) {
    Store(v);
    return *this;
  }
  operator int32_t() const { return Load(); }
  int32_t Load() const { return v_.load(std::memory_order_acquire); }
  void Store(int32_t v) { v_.store(v, std::memory_order_release); }

 private:
  std::atomic<int32_t> v_;
};

struct Inbound {
  // The peer that opened the request.
  net::Destination Source;
  // The local end of the accepted connection.
  net::Destination Local;
  // The address and port the inbound listens on.
  net::Destination Gateway;
  std::string Tag;
  // The inbound protocol's name ("http", ...).
  std::string Name;
  std::shared_ptr<const protocol::MemoryUser> User;
  // A route number carried by a VLESS request.
  net::Port VlessRoute;
  base::ConnPtr Conn;
  // The request's idle timer.
  std::shared_ptr<signal::ActivityTimer> Timer;
  SpliceState CanSpliceCopy;
};

struct Outbound {
  // The destination as first requested.
  net::Destination OriginalTarget;
  // The destination this hop connects to (sniffing may change it).
  net::Destination Target;
  // A destination used only for routing.
  net::Destination RouteTarget;
  // The local address to send from, when one is chosen.
  net::Address Gateway;
  std::string Tag;
  // The outbound protocol's name: "vless", "freedom", "blackhole", "socks", "http", "hysteria".
  std::string Name;
  base::ConnPtr Conn;
  SpliceState CanSpliceCopy;
};

struct SniffingRequest {
  // Domains whose sniffed name must not replace the destination.
  std::vector<std::string> ExcludeForDomain;
  // Protocols whose sniffed name replaces the destination.
  std::vector<std::string> OverrideDestinationForProtocol;
  bool Enabled = false;
  bool MetadataOnly = false;
  bool RouteOnly = false;
};

struct Content {
  // The protocol found by sniffing ("tls", "http").
  std::string Protocol;
  session::SniffingRequest SniffingRequest;
  // Free attributes; "forcedOutboundTag" forces the outbound. Complete before the routing
  // view is read.
  std::optional<std::map<std::string, std::string>> Attributes;
  // The destination must not be resolved again (the core's own DNS queries).
  bool SkipDNSResolve = false;

  // Creates the map when missing.
  void SetAttribute(const std::string& name, std::string value);
  // The attribute, or empty text.
  std::string Attribute(const std::string& name) const;
};

struct Sockopt {
  int32_t Mark = 0;
};

// Receives the failures of the request's outbound (the observatory's probes set one).
class TrackedRequestErrorFeedback {
 public:
  virtual ~TrackedRequestErrorFeedback() = default;
  virtual void SubmitError(const base::Error& err) = 0;
};

// Setters return a child context with the value; getters give the value, or the empty value
// of its type when the key is absent.
base::Context ContextWithInbound(const base::Context& ctx, std::shared_ptr<Inbound> inbound);
std::shared_ptr<Inbound> InboundFromContext(const base::Context& ctx);

base::Context ContextWithOutbounds(const base::Context& ctx, std::vector<std::shared_ptr<Outbound>> outbounds);
std::vector<std::shared_ptr<Outbound>> OutboundsFromContext(const base::Context& ctx);

base::Context ContextWithContent(const base::Context& ctx, std::shared_ptr<Content> content);
std::shared_ptr<Content> ContentFromContext(const base::Context& ctx);

// The multiplexed connection serves the VLESS reverse proxy.
base::Context ContextWithIsReverseMux(const base::Context& ctx, bool v);
bool IsReverseMuxFromContext(const base::Context& ctx);

base::Context ContextWithSockopt(const base::Context& ctx, std::shared_ptr<Sockopt> s);
std::shared_ptr<Sockopt> SockoptFromContext(const base::Context& ctx);

base::Context ContextWithTrackedRequestErrorFeedback(const base::Context& ctx,
                                                     std::shared_ptr<TrackedRequestErrorFeedback> f);
std::shared_ptr<TrackedRequestErrorFeedback> TrackedRequestErrorFeedbackFromContext(const base::Context& ctx);

// The outbound connection ends only by its own idle timer, not with the request's
// cancellation.
base::Context ContextWithTimeoutOnly(const base::Context& ctx, bool v);
bool TimeoutOnlyFromContext(const base::Context& ctx);

// The only network the inbound allows.
base::Context ContextWithAllowedNetwork(const base::Context& ctx, net::Network n);
net::Network AllowedNetworkFromContext(const base::Context& ctx);

// The outbound handler itself.
base::Context ContextWithFullHandler(const base::Context& ctx, std::shared_ptr<common::Object> handler);
std::shared_ptr<common::Object> FullHandlerFromContext(const base::Context& ctx);

// A terminated TLS connection offered only HTTP/1.1.
base::Context ContextWithMitmAlpn11(const base::Context& ctx, bool v);
bool MitmAlpn11FromContext(const base::Context& ctx);

// The TLS server name seen by an inbound that terminated TLS.
base::Context ContextWithMitmServerName(const base::Context& ctx, std::string name);
std::string MitmServerNameFromContext(const base::Context& ctx);

// A child context for one request inside the accepting side: a fresh outbound list of one
// empty record, and a copy of the context's Content (an empty one when there is none) that
// shares nothing with the parent's.
base::Context SubContextFromMuxInbound(const base::Context& ctx);

// Sets the "forcedOutboundTag" attribute of the context's Content, first putting an empty
// Content into a child context when there is none; returns the context that holds it.
base::Context SetForcedOutboundTagToContext(const base::Context& ctx, const std::string& tag);
// The "forcedOutboundTag" attribute, or empty text.
std::string GetForcedOutboundTagFromContext(const base::Context& ctx);

// Hands the error to the context's error receiver, when it has one.
void SubmitOutboundErrorToOriginator(const base::Context& ctx, const base::Error& err);

}  // namespace vorn::session
