/*
 * Turns a connection's mode and protection setting into DNS servers, then judges the server seen
 * by a check against that plan. The verdict reads only viaTunnel and nrpt, not adapter, and the
 * first matching reason wins.
 */
#include "clientcore/win/cmd/tov-service/dnsplan.h"

namespace tov::service {

dnsPlan planDNS(const coord::Spec& spec, const std::string& public_resolver) {
  dnsPlan p;
  p.viaTunnel = spec.Mode != "apps";
  if (spec.Protect) {
    p.adapter = kFakeDNS;
    p.nrpt = kFakeDNS;
  } else if (p.viaTunnel) {
    p.adapter = public_resolver;
    p.nrpt = public_resolver;
  } else {
    // The system's DNS service is not among the applications sent through the tunnel.
    p.adapter = public_resolver;
  }
  return p;
}

std::tuple<bool, std::string, std::string> leakVerdict(const dnsPlan& plan, const std::string& server,
                                                       bool group_policy) {
  if (!plan.viaTunnel) {
    return {false, "不走加速线路",
            "选了「分应用」时，查网址不经过加速线路，你的运营商看得到你在查哪些网址。要藏住，就在设置里把加速模式换成「"
            "智能」"
            "或「全局」"};
  }
  if (group_policy) {
    return {false, "这台电脑由单位统一设置了查网址的规则",
            "查网址可能不走加速，实时保护也看不见。这是单位的设置，这里改不了"};
  }
  // Without a rule nothing can match: an empty nrpt fails here even when server is empty too.
  if (plan.nrpt && server == *plan.nrpt) return {true, "走加速线路", "你的运营商看不到你在查哪些网址"};
  return {false, "系统没按我们的设置查网址", "断开再连一次；还是这样就告诉我们"};
}

}  // namespace tov::service
