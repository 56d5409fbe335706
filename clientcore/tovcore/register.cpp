/*
 * Registers the core's building blocks in one pass: app features such as the log, DNS and router
 * first, then transports and proxies, and last the mux client factory and xudp. A single function
 * holds the whole sequence and runs it at most once to completion per process, however many
 * callers it has. It returns nothing, so a caller gets no list of what was registered.
 */
#include "clientcore/tovcore/register.h"

#include <mutex>

#include "base/clock.h"
#include "vorn-core/app/dispatcher/default.h"
#include "vorn-core/app/dns/dns.h"
#include "vorn-core/app/log/log.h"
#include "vorn-core/app/observatory/observer.h"
#include "vorn-core/app/policy/policy.h"
#include "vorn-core/app/proxyman/inbound/handler.h"
#include "vorn-core/app/proxyman/outbound/handler.h"
#include "vorn-core/app/reverse/reverse.h"
#include "vorn-core/app/router/router.h"
#include "vorn-core/app/stats/stats.h"
#include "vorn-core/common/common.h"
#include "vorn-core/common/mux/client.h"
#include "vorn-core/common/xudp/xudp.h"
#include "vorn-core/core/format.h"
#include "vorn-core/proxy/blackhole/blackhole.h"
#include "vorn-core/proxy/dokodemo/dokodemo.h"
#include "vorn-core/proxy/freedom/freedom.h"
#include "vorn-core/proxy/http/http.h"
#include "vorn-core/proxy/hysteria/account/account.h"
#include "vorn-core/proxy/hysteria/inbound/inbound.h"
#include "vorn-core/proxy/hysteria/outbound/outbound.h"
#include "vorn-core/proxy/socks/protocol.h"
#include "vorn-core/proxy/socks/server.h"
#include "vorn-core/proxy/tun/handler.h"
#include "vorn-core/proxy/vless/account.h"
#include "vorn-core/proxy/vless/outbound/outbound.h"
#include "vorn-core/transport/internet/hysteria/transport.h"
#include "vorn-core/transport/internet/splithttp/splithttp.h"
#include "vorn-core/transport/internet/tagged/tagged.h"
#include "vorn-core/transport/internet/tcp/tcp.h"
#include "vorn-core/transport/internet/udp/udp.h"
#include "vorn-core/transport/internet/websocket/websocket.h"

namespace tov::tovcore {

void RegisterCore() {
  static std::once_flag once;
  // The flag is shared by all callers: if two threads arrive together, one runs the block and the
  // other waits until it has finished, so neither returns with a half-done registration. A call
  // from inside the block would deadlock.
  std::call_once(once, [] {
    vorn::core::RegisterAll();
    vorn::app::log::RegisterAll();
    vorn::app::stats::RegisterAll();
    vorn::app::policy::RegisterAll();
    vorn::dispatcher::RegisterAll();
    vorn::router::RegisterAll();
    vorn::app::dns::RegisterAll();
    vorn::observatory::RegisterAll();
    vorn::reverse::RegisterAll();
    vorn::proxyman::inbound::RegisterAll();
    vorn::proxyman::outbound::RegisterAll();
    vorn::tagged::RegisterAll();
    // A refused registration is a defect of the build: the program stops here, before it
    // does anything else.
    using vorn::common::Must;
    Must(vorn::internet::tcp::RegisterAll());
    Must(vorn::udp::RegisterAll());
    Must(vorn::internet::splithttp::RegisterAll());
    Must(vorn::internet::websocket::RegisterAll());
    Must(vorn::hysteria::RegisterAll());
    Must(vorn::hysteria::account::RegisterAll());
    Must(vorn::hysteria::outbound::RegisterAll());
    Must(vorn::hysteria::inbound::RegisterAll());
    Must(vorn::freedom::RegisterAll());
    Must(vorn::blackhole::RegisterAll());
    // Socks registers through two separate calls, each with its own check, so a refusal of either
    // one stops the program.
    Must(vorn::socks::RegisterAll());
    Must(vorn::socks::RegisterServer());
    Must(vorn::http::RegisterAll());
    Must(vorn::dokodemo::RegisterAll());
    // These calls are not wrapped in Must, so its check does not extend to them.
    vorn::vless::RegisterAll();
    vorn::vless::outbound::RegisterAll();
    Must(vorn::proxy::tun::RegisterAll());
    vorn::mux::RegisterClientFactory();
    // Kept inside the once block so that a repeated RegisterCore does not initialise xudp again;
    // the clock is handed in here as the system one.
    vorn::xudp::Init(base::SystemClock());
  });
}

}  // namespace tov::tovcore
