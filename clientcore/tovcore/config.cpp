/*
 * Turns a node's settings, given as JSON, into the protobuf config of the vorn core.
 * parseNodeConfig reads the text; buildConfig then builds the proxy exit through
 * buildProxyOutbound, tries the optional split exit, and puts together the apps, the router rules,
 * one tun inbound and the outbounds. Rules and outbounds are joined by tag, so a rule's tag needs
 * an outbound that carries the same one. With protect_only set, buildProtectOnly makes a smaller
 * config with no proxy exit. Nothing is kept between calls.
 */
#include "clientcore/tovcore/config.h"

#include "base/json.h"
#include "base/text.h"
#include "vorn-core/app/dispatcher/config.pb.h"
#include "vorn-core/app/log/config.pb.h"
#include "vorn-core/app/proxyman/config.pb.h"
#include "vorn-core/common/net/address.h"
#include "vorn-core/common/serial/typed_message.h"
#include "vorn-core/proxy/blackhole/config.pb.h"
#include "vorn-core/proxy/freedom/config.pb.h"
#include "vorn-core/proxy/hysteria/account/config.pb.h"
#include "vorn-core/proxy/hysteria/config.pb.h"
#include "vorn-core/proxy/socks/config.pb.h"
#include "vorn-core/proxy/tun/config.pb.h"
#include "vorn-core/proxy/vless/config.pb.h"
#include "vorn-core/proxy/vless/outbound/config.pb.h"
#include "vorn-core/transport/internet/config.pb.h"
#include "vorn-core/transport/internet/hysteria/config.pb.h"
#include "vorn-core/transport/internet/reality/config.pb.h"
#include "vorn-core/transport/internet/splithttp/config.pb.h"
#include "vorn-core/transport/internet/tls/config.pb.h"

namespace tov::tovcore {

namespace router = vorn::app::router;
namespace internet = vorn::transport::internet;
using vorn::core::OutboundHandlerConfig;

namespace {

vorn::common::serial::TypedMessage Typed(const google::protobuf::Message& m) {
  return *vorn::serial::ToTypedMessage(&m);
}

// An absent key and an empty value look alike to the callers, so a default given through
// firstNonEmpty covers both.
std::string param(const Params& p, const std::string& key) {
  auto it = p.find(key);
  return it == p.end() ? std::string() : it->second;
}

// The first of the values that is not empty.
std::string firstNonEmpty(std::initializer_list<std::string> values) {
  for (const auto& v : values)
    if (!v.empty()) return v;
  return "";
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::vector<uint8_t>> decodeHex(std::string_view t) {
  if (t.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < t.size(); i += 2) {
    int hi = hexDigit(t[i]), lo = hexDigit(t[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

// Base64 in the standard or the URL alphabet, with padding required or refused.
std::optional<std::vector<uint8_t>> decodeBase64(std::string_view t, bool url, bool padded) {
  auto value = [url](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == (url ? '-' : '+')) return 62;
    if (c == (url ? '_' : '/')) return 63;
    return -1;
  };
  // At most two "=" are taken off the end; a third stays in the text and fails as a character with
  // no value, as does any "=" when padding is refused.
  if (padded) {
    if (t.size() % 4 != 0) return std::nullopt;
    size_t pad = 0;
    while (pad < 2 && pad < t.size() && t[t.size() - 1 - pad] == '=') pad++;
    t.remove_suffix(pad);
  }
  if (t.size() % 4 == 1) return std::nullopt;
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : t) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    // Bits already written are pushed up and out of the unsigned accumulator, and the cast below
    // keeps only the low 8. "AQ" gives the values 0 and 16: after 12 bits, 16 >> 4 yields the byte
    // 1.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

router::CIDR cidr(std::initializer_list<uint8_t> ip, uint32_t prefix) {
  router::CIDR c;
  c.set_ip(std::string(ip.begin(), ip.end()));
  c.set_prefix(prefix);
  return c;
}

// Sets only the first byte and leaves the other fifteen zero, which is enough for the ranges used
// here, ff00::/8 and ::/0.
router::CIDR cidr6(uint8_t first, uint32_t prefix) {
  std::string ip(16, '\0');
  ip[0] = static_cast<char>(first);
  router::CIDR c;
  c.set_ip(ip);
  c.set_prefix(prefix);
  return c;
}

void addGeoIP(router::RoutingRule& rule, const std::vector<router::CIDR>& cidrs) {
  auto* g = rule.add_geoip();
  for (const auto& c : cidrs) *g->add_cidr() = c;
}

// Case does not matter. An empty or unknown word falls back to Warning, so a typing error does not
// silence the log.
vorn::common::log::Severity logLevel(const std::string& word) {
  std::string w = base::AsciiLower(word);
  if (w == "none") return vorn::common::log::Unknown;
  if (w == "error") return vorn::common::log::Error;
  if (w == "info") return vorn::common::log::Info;
  if (w == "debug") return vorn::common::log::Debug;
  return vorn::common::log::Warning;
}

// The apps in their fixed order: log, dispatcher, inbound and outbound managers, router.
void addApps(vorn::core::Config& c, const NodeConfig& nc, const router::Config& rules) {
  vorn::app::log::Config log;
  log.set_error_log_type(vorn::app::log::Console);
  log.set_error_log_level(logLevel(nc.log_level));
  log.set_access_log_type(vorn::app::log::None);
  *c.add_app() = Typed(log);
  *c.add_app() = Typed(vorn::app::dispatcher::Config());
  *c.add_app() = Typed(vorn::app::proxyman::InboundConfig());
  *c.add_app() = Typed(vorn::app::proxyman::OutboundConfig());
  *c.add_app() = Typed(rules);
}

// The receiver comes from the caller: buildConfig may turn on sniffing in it, while
// buildProtectOnly passes an empty one. A zero or negative mtu becomes 1500.
void addTunInbound(vorn::core::Config& c, const NodeConfig& nc, const vorn::app::proxyman::ReceiverConfig& receiver) {
  vorn::proxy::tun::Config tun;
  tun.set_name(std::string(corecfg::kTunName));
  tun.set_mtu(nc.mtu > 0 ? static_cast<uint32_t>(nc.mtu) : 1500);
  tun.set_user_level(0);
  auto* in = c.add_inbound();
  in->set_tag(std::string(kTagTunIn));
  *in->mutable_receiver_settings() = Typed(receiver);
  *in->mutable_proxy_settings() = Typed(tun);
}

void addPlainOutbound(vorn::core::Config& c, std::string_view tag, const google::protobuf::Message& proxy) {
  auto* out = c.add_outbound();
  out->set_tag(std::string(tag));
  *out->mutable_proxy_settings() = Typed(proxy);
}

// Gives the record the proxy tag whichever exit it is for; buildConfig changes it for the split
// exit. A null stream leaves the stream settings unset, as buildSocks wants.
OutboundHandlerConfig outboundRecord(const internet::StreamConfig* stream, const google::protobuf::Message& proxy) {
  vorn::app::proxyman::SenderConfig sender;
  if (stream) *sender.mutable_stream_settings() = *stream;
  OutboundHandlerConfig out;
  out.set_tag(std::string(kTagProxy));
  *out.mutable_sender_settings() = Typed(sender);
  *out.mutable_proxy_settings() = Typed(proxy);
  return out;
}

// The REALITY settings from "pbk", "sid", "fp" and "sni".
base::Result<internet::reality::Config> realitySettings(const Params& params) {
  auto key = decodeKey(param(params, "pbk"));
  if (!key) return base::Fail(base::Errorf("tovcore: REALITY 公钥无法解析: %w", key.error()));
  internet::reality::Config r;
  r.set_server_name(param(params, "sni"));
  r.set_public_key(std::string(key->begin(), key->end()));
  // Only the leading whole pairs of hexadecimal digits count.
  std::string sid = param(params, "sid"), shortId;
  // For "6ba8x1" this yields the bytes 6b and a8 and stops at x; a single digit left at the end is
  // not read.
  for (size_t i = 0; i + 1 < sid.size(); i += 2) {
    int hi = hexDigit(sid[i]), lo = hexDigit(sid[i + 1]);
    if (hi < 0 || lo < 0) break;
    shortId.push_back(static_cast<char>(hi << 4 | lo));
  }
  r.set_short_id(shortId);
  r.set_fingerprint(firstNonEmpty({param(params, "fp"), "chrome"}));
  return r;
}

// The stream names its security by message type, so the name is taken from the same message that
// is added to the list; the two must not drift apart.
void setReality(internet::StreamConfig& s, const internet::reality::Config& r) {
  s.set_security_type(vorn::serial::GetMessageType(r));
  *s.add_security_settings() = Typed(r);
}

}  // namespace

base::Result<NodeConfig> parseNodeConfig(std::string_view data) {
  auto nc = base::DecodeJson<NodeConfig>(data);
  if (!nc) return base::Fail(base::Errorf("tovcore: 配置无法解析: %w", nc.error()));
  return *nc;
}

bool isTruthy(std::string_view text) {
  std::string t = base::AsciiLower(base::TrimSpace(text));
  return t == "1" || t == "on" || t == "yes" || t == "true";
}

base::Result<std::vector<uint8_t>> decodeKey(std::string_view text) {
  // Tested before trimming: "" gives an empty key and no error, while a text of blanks goes on and
  // is refused.
  if (text.empty()) return std::vector<uint8_t>{};
  std::string_view t = base::TrimSpace(text);
  const std::pair<bool, bool> variants[] = {{true, false}, {false, true}, {false, false}};
  for (auto [url, padded] : variants) {
    auto b = decodeBase64(t, url, padded);
    // The length decides, not just successful decoding: 64 hexadecimal digits are also valid
    // base64 but give 48 bytes, so they fall through to decodeHex below.
    if (b && b->size() == 32) return *b;
  }
  auto h = decodeHex(t);
  if (h && h->size() == 32) return *h;
  return base::Fail("既不是 32 字节的 base64 也不是 hex");
}

// A domain is kept as text and an IP literal as raw bytes, since the address has a separate field
// for each. The account is wrapped and attached to a user at level 0.
vorn::common::protocol::ServerEndpoint serverEndpoint(const std::string& host, int64_t port,
                                                      const google::protobuf::Message& account) {
  vorn::common::protocol::ServerEndpoint ep;
  vorn::net::Address a = vorn::net::ParseAddress(host);
  if (vorn::net::IsDomain(a.Family())) {
    ep.mutable_address()->set_domain(host);
  } else {
    auto ip = a.IP();
    ep.mutable_address()->set_ip(std::string(ip.begin(), ip.end()));
  }
  ep.set_port(static_cast<uint32_t>(port));
  auto* user = ep.mutable_user();
  user->set_level(0);
  *user->mutable_account() = Typed(account);
  return ep;
}

// An entry that is empty, or has a slash or inner blank, is skipped and the rest still count: "
// Example.COM " becomes example.com, "a.com/x" is dropped. The result can be empty, which
// routingRules checks.
std::vector<router::Domain> domainRules(const std::vector<std::string>& list) {
  std::vector<router::Domain> out;
  for (const auto& entry : list) {
    std::string d = base::AsciiLower(base::TrimSpace(entry));
    if (d.empty() || d.find_first_of("/ \t") != std::string::npos) continue;
    router::Domain dom;
    dom.set_type(router::Domain::RootDomain);
    dom.set_value(d);
    out.push_back(std::move(dom));
  }
  return out;
}

// Entries that do not parse or are not IPv4 are skipped, so one bad entry does not cost the whole
// list.
std::vector<router::CIDR> parseCIDRs(const std::vector<std::string>& list) {
  std::vector<router::CIDR> out;
  for (const auto& entry : list) {
    auto p = corecfg::ParsePrefix(base::TrimSpace(entry));
    if (!p || !p->v4()) continue;
    auto m = p->Masked();
    router::CIDR c;
    c.set_ip(std::string(m.ip.begin(), m.ip.end()));
    c.set_prefix(static_cast<uint32_t>(m.bits));
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<router::CIDR> multicastCIDRs() {
  // Multicast, broadcast, the adapter's own subnet.
  return {cidr({224, 0, 0, 0}, 4), cidr({255, 255, 255, 255}, 32), cidr({172, 19, 0, 0}, 30), cidr6(0xff, 8)};
}

std::vector<router::CIDR> privateCIDRs() {
  return {cidr({0, 0, 0, 0}, 8),      cidr({10, 0, 0, 0}, 8),        cidr({127, 0, 0, 0}, 8),
          cidr({169, 254, 0, 0}, 16), cidr({172, 16, 0, 0}, 12),     cidr({192, 168, 0, 0}, 16),
          cidr({224, 0, 0, 0}, 4),    cidr({255, 255, 255, 255}, 32)};
}

// The order relies on the first matching rule winning: blocked ranges, private ranges, split
// domains, then either the chosen apps or the direct routes. Without apps no rule names the proxy
// tag; with route_all set as well, public addresses outside the split domains match nothing here.
router::Config routingRules(const NodeConfig& nc, bool splitBuilt) {
  router::Config c;
  c.set_domain_strategy(router::Config::AsIs);
  {
    auto* r = c.add_rule();
    r->set_tag(std::string(kTagBlock));
    addGeoIP(*r, multicastCIDRs());
  }
  {
    auto* r = c.add_rule();
    r->set_tag(std::string(kTagDirect));
    addGeoIP(*r, privateCIDRs());
  }
  // Needs the split outbound to have been built, or the rule would point at a tag that no outbound
  // carries.
  if (nc.split && splitBuilt && !nc.split->host.empty() && nc.split->port > 0 && !nc.split->protocol.empty()) {
    auto domains = domainRules(nc.split->domains);
    if (!domains.empty()) {
      auto* r = c.add_rule();
      r->set_tag(std::string(kTagSplit));
      for (auto& d : domains) *r->add_domain() = std::move(d);
    }
  }
  // With apps listed, they go to the proxy and the rest goes direct; cn_routes and route_all are
  // then not looked at. The split rule stands earlier, so its domains go to the split exit
  // whichever process asks.
  if (!nc.apps.empty()) {
    auto* r = c.add_rule();
    r->set_tag(std::string(kTagProxy));
    for (const auto& a : nc.apps) r->add_process(a);
    auto* all = c.add_rule();
    all->set_tag(std::string(kTagDirect));
    // These two ranges cover every IPv4 and IPv6 address, so this rule must come after the process
    // rule.
    addGeoIP(*all, {cidr({0, 0, 0, 0}, 0), cidr6(0, 0)});
  } else if (!nc.route_all) {
    auto cn = parseCIDRs(nc.cn_routes);
    if (!cn.empty()) {
      auto* r = c.add_rule();
      r->set_tag(std::string(kTagDirect));
      addGeoIP(*r, cn);
    }
  }
  return c;
}

base::Result<OutboundHandlerConfig> buildVLESSReality(const std::string& host, int64_t port, const Params& params) {
  std::string uuid = param(params, "uuid");
  if (uuid.empty()) return base::Fail("tovcore: vless-reality 缺 uuid");
  auto reality = realitySettings(params);
  if (!reality) return base::Fail(reality.error());
  internet::StreamConfig stream;
  stream.set_protocol_name("tcp");
  setReality(stream, *reality);
  vorn::proxy::vless::Account account;
  account.set_id(uuid);
  account.set_flow(param(params, "flow"));
  account.set_encryption(firstNonEmpty({param(params, "encryption"), "none"}));
  vorn::proxy::vless::outbound::Config proxy;
  *proxy.mutable_vnext() = serverEndpoint(host, port, account);
  return outboundRecord(&stream, proxy);
}

base::Result<OutboundHandlerConfig> buildXHTTP(const std::string& host, int64_t port, const Params& params) {
  std::string uuid = param(params, "uuid");
  if (uuid.empty()) return base::Fail("tovcore: xhttp 缺 uuid");
  internet::splithttp::Config sh;
  sh.set_host(param(params, "host"));
  sh.set_path(firstNonEmpty({param(params, "path"), "/"}));
  sh.set_mode(firstNonEmpty({param(params, "mode"), "auto"}));
  internet::StreamConfig stream;
  // The transport name is given twice, on the stream and on its settings, and the two must agree.
  stream.set_protocol_name("splithttp");
  auto* ts = stream.add_transport_settings();
  ts->set_protocol_name("splithttp");
  *ts->mutable_settings() = Typed(sh);
  // REALITY is the default: only the exact word "none" turns it off, and an absent security value
  // still builds the settings and can fail on the key.
  if (param(params, "security") != "none") {
    auto reality = realitySettings(params);
    if (!reality) return base::Fail(reality.error());
    setReality(stream, *reality);
  }
  vorn::proxy::vless::Account account;
  account.set_id(uuid);
  account.set_encryption(firstNonEmpty({param(params, "encryption"), "none"}));
  vorn::proxy::vless::outbound::Config proxy;
  *proxy.mutable_vnext() = serverEndpoint(host, port, account);
  return outboundRecord(&stream, proxy);
}

base::Result<OutboundHandlerConfig> buildHysteria2(const std::string& host, int64_t port, const Params& params) {
  std::string auth = firstNonEmpty({param(params, "password"), param(params, "auth")});
  if (auth.empty()) return base::Fail("tovcore: hysteria2 缺 password");
  internet::hysteria::Config hy;
  hy.set_version(2);
  hy.set_auth(auth);
  internet::tls::Config tls;
  // Without an sni the node's own host serves as the TLS server name.
  tls.set_server_name(firstNonEmpty({param(params, "sni"), host}));
  tls.set_allow_insecure(isTruthy(param(params, "insecure")));
  tls.add_next_protocol("h3");
  internet::StreamConfig stream;
  stream.set_protocol_name("hysteria");
  auto* ts = stream.add_transport_settings();
  ts->set_protocol_name("hysteria");
  *ts->mutable_settings() = Typed(hy);
  stream.set_security_type(vorn::serial::GetMessageType(tls));
  *stream.add_security_settings() = Typed(tls);
  vorn::proxy::hysteria::account::Account account;
  account.set_auth(auth);
  vorn::proxy::hysteria::ClientConfig proxy;
  proxy.set_version(2);
  *proxy.mutable_server() = serverEndpoint(host, port, account);
  return outboundRecord(&stream, proxy);
}

base::Result<OutboundHandlerConfig> buildSocks(const std::string& host, int64_t port, const Params& params) {
  // The first non-empty of the accepted names wins, so user comes before username and login.
  std::string user = firstNonEmpty({param(params, "user"), param(params, "username"), param(params, "login")});
  std::string pass = firstNonEmpty({param(params, "pass"), param(params, "password")});
  if (user.empty() || pass.empty()) return base::Fail("tovcore: socks 出站缺账号或密码");
  vorn::proxy::socks::Account account;
  account.set_username(user);
  account.set_password(pass);
  vorn::proxy::socks::ClientConfig proxy;
  *proxy.mutable_server() = serverEndpoint(host, port, account);
  return outboundRecord(nullptr, proxy);
}

base::Result<OutboundHandlerConfig> buildProxyOutbound(const std::string& protocol, const std::string& host,
                                                       int64_t port, const Params& params) {
  // Checked once here for the four builders, which do not test host or port themselves.
  if (host.empty() || port <= 0) return base::Fail(base::Errorf("tovcore: 节点地址不完整 (%s:%d)", host, port));
  if (protocol == "vless-reality") return buildVLESSReality(host, port, params);
  if (protocol == "xhttp") return buildXHTTP(host, port, params);
  if (protocol == "hysteria2") return buildHysteria2(host, port, params);
  if (protocol == "socks") return buildSocks(host, port, params);
  return base::Fail(
      base::Errorf("tovcore: 不认识的协议 %q（本版本只支持 vless-reality / xhttp / hysteria2 / socks）", protocol));
}

// No proxy exit is built, so the node's address and protocol may be empty. The upstream DNS is
// only required to be present; it is not written into this config.
base::Result<vorn::core::Config> buildProtectOnly(const NodeConfig& nc) {
  if (!nc.protect || nc.protect->upstream.empty()) return base::Fail("tovcore: 只开实时保护时必须给上游 DNS");
  router::Config rules;
  rules.set_domain_strategy(router::Config::AsIs);
  auto* r = rules.add_rule();
  r->set_tag(std::string(kTagBlock));
  // Matching on the inbound tag catches whatever enters through the tun, with no address list
  // needed.
  r->add_inbound_tag(std::string(kTagTunIn));
  vorn::core::Config c;
  addApps(c, nc, rules);
  addTunInbound(c, nc, vorn::app::proxyman::ReceiverConfig());
  addPlainOutbound(c, kTagDirect, vorn::proxy::freedom::Config());
  addPlainOutbound(c, kTagBlock, vorn::proxy::blackhole::Config());
  return c;
}

base::Result<vorn::core::Config> buildConfig(const NodeConfig& nc) {
  if (nc.protect_only) return buildProtectOnly(nc);
  auto proxy = buildProxyOutbound(nc.protocol, nc.host, nc.port, nc.params);
  if (!proxy) return base::Fail(proxy.error());

  bool split = nc.split && nc.split->valid();
  std::optional<OutboundHandlerConfig> splitOut;
  if (split) {
    // A split exit that cannot be built is left out, and so is its rule.
    auto s = buildProxyOutbound(nc.split->protocol, nc.split->host, nc.split->port, nc.split->params);
    if (s) {
      splitOut = std::move(*s);
      // outboundRecord has given it the proxy tag; without this change two outbounds would share
      // one tag and the split rule would find none.
      splitOut->set_tag(std::string(kTagSplit));
    }
  }

  vorn::core::Config c;
  // Comes after the split attempt because the rules depend on whether that exit was built.
  addApps(c, nc, routingRules(nc, splitOut.has_value()));
  vorn::app::proxyman::ReceiverConfig receiver;
  // Traffic from the tun arrives by address, so the split domain rule needs names read from TLS or
  // HTTP to match on.
  if (split) {
    auto* sn = receiver.mutable_sniffing_settings();
    sn->set_enabled(true);
    sn->add_destination_override("tls");
    sn->add_destination_override("http");
    sn->set_route_only(true);
  }
  addTunInbound(c, nc, receiver);
  *c.add_outbound() = std::move(*proxy);
  addPlainOutbound(c, kTagDirect, vorn::proxy::freedom::Config());
  addPlainOutbound(c, kTagBlock, vorn::proxy::blackhole::Config());
  if (splitOut) *c.add_outbound() = std::move(*splitOut);
  return c;
}

}  // namespace tov::tovcore
