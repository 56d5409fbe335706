/*
 * Opens a connection that never leaves the process as a socket of its own: the dispatcher returns
 * a link, and the link's two ends are wrapped as one connection. DialTaggedOutbound asks the
 * installed check about the context first, then derives a context that carries the forced tag. The
 * check and the dial hook are process-wide slots written without a lock, so fill them before dials
 * begin.
 */
#include "vorn-core/transport/internet/tagged/tagged.h"

#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/net/cnc/cnc.h"
#include "vorn-core/common/session/session.h"

namespace vorn::tagged {
namespace {

namespace asio = boost::asio;

InstanceCheck& Check() {
  static auto* c = new InstanceCheck();
  return *c;
}

}  // namespace

DialFunc& Dialer() {
  static auto* d = new DialFunc();
  return *d;
}

void SetInstanceCheck(InstanceCheck check) { Check() = std::move(check); }

asio::awaitable<base::Result<base::ConnPtr>> DialTaggedOutbound(base::Context ctx,
                                                                std::shared_ptr<routing::Dispatcher> dispatcher,
                                                                net::Destination dest, std::string tag) {
  const auto& check = Check();
  // An empty std::function throws when called, so emptiness is tested first; with no check
  // installed, every dial is refused.
  if (!check || !check(ctx)) {
    co_return base::Fail(errors::New("Instance context variable is not in context, dial denied. "));
  }
  auto content = std::make_shared<session::Content>();
  content->SkipDNSResolve = true;
  base::Context dctx = session::ContextWithContent(ctx, content);
  dctx = session::SetForcedOutboundTagToContext(dctx, tag);
  auto link = co_await dispatcher->Dispatch(dctx, dest);
  if (!link) co_return base::Fail(link.error());
  std::vector<cnc::ConnectionOption> opts{
      cnc::ConnectionInputMulti(link->Writer),
      dest.Network == net::Network::TCP ? cnc::ConnectionOutputMulti(link->Reader)
                                        : cnc::ConnectionOutputMultiUDP(link->Reader),
  };
  co_return base::ConnPtr(cnc::NewConnection(opts));
}

void RegisterAll() { Dialer() = DialTaggedOutbound; }

}  // namespace vorn::tagged
