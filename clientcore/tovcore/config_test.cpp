/*
 * Feeds JSON node descriptions through parseNodeConfig and buildConfig and checks the messages
 * that come out. One test renders whole configurations as JSON and compares them with golden
 * files; the others go through MustBuild or BuildError and look at single fields, rule tags or
 * error texts. The helpers find things by position: inbound 0 is the TUN side, outbound 0 the
 * node's own exit and app 4 the router, so reordering the builder's output breaks many tests at
 * once. TOV_SOURCE_DIR and TOV_UPDATE_GOLDEN steer the golden test from the environment.
 */
#include "clientcore/tovcore/config.h"

#include <gtest/gtest.h>

#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/base64.h"
#include "vorn-core/app/log/config.pb.h"
#include "vorn-core/app/proxyman/config.pb.h"
#include "vorn-core/common/net/address.h"
#include "vorn-core/common/serial/typed_message.h"
#include "vorn-core/proxy/hysteria/config.pb.h"
#include "vorn-core/proxy/socks/config.pb.h"
#include "vorn-core/proxy/tun/config.pb.h"
#include "vorn-core/proxy/vless/config.pb.h"
#include "vorn-core/proxy/vless/outbound/config.pb.h"
#include "vorn-core/transport/internet/hysteria/config.pb.h"
#include "vorn-core/transport/internet/reality/config.pb.h"
#include "vorn-core/transport/internet/splithttp/config.pb.h"
#include "vorn-core/transport/internet/tls/config.pb.h"

namespace tov::tovcore {
namespace {

namespace router = vorn::app::router;
namespace internet = vorn::transport::internet;

// ASSERT macros can't be used in a function that returns a value, so a wrong type or a parse
// failure is only recorded and the message is returned as far as it was filled.
template <class T>
T Unpack(const vorn::common::serial::TypedMessage& tm) {
  T m;
  // The type is the bare full name, such as "vorn.app.log.Config", without a URL prefix.
  EXPECT_EQ(tm.type(), T::descriptor()->full_name());
  EXPECT_TRUE(m.ParseFromString(tm.value()));
  return m;
}

// The configuration as JSON, every typed message opened up in place, for golden files.
nlohmann::ordered_json Render(const google::protobuf::Message& m);

// Works together with Render: an opened message is rendered, which expands it in turn, so typed
// messages nested at any depth are opened. Other values come back with their members expanded.
nlohmann::ordered_json Expand(nlohmann::ordered_json j) {
  if (j.is_object()) {
    // Having a "type" text isn't enough to be a typed message. A domain rule prints as
    // {"type":"RootDomain","value":"example.com"} and has the same shape; only the failed lookup
    // of that name sends it on to the plain member walk.
    if (j.size() <= 2 && j.contains("type") && j["type"].is_string()) {
      auto inst = vorn::serial::GetInstance(j["type"].get<std::string>());
      if (inst) {
        std::string bytes;
        // JSON printing leaves out empty fields, so a message with only default values has no
        // "value". The empty text then parses to that default message.
        if (j.contains("value")) {
          auto raw = base::DecodeBase64(j["value"].get<std::string>());
          bytes.assign(raw->begin(), raw->end());
        }
        EXPECT_TRUE((*inst)->ParseFromString(bytes));
        return nlohmann::ordered_json{{"type", j["type"]}, {"value", Render(**inst)}};
      }
    }
    for (auto& [k, v] : j.items()) {
      // Only the value is replaced, not the key, so the iteration stays valid.
      v = Expand(v);
      // Addresses read as text.
      if (k == "ip" && v.is_string()) {
        auto raw = base::DecodeBase64(v.get<std::string>());
        if (raw && (raw->size() == 4 || raw->size() == 16)) v = vorn::net::IPAddress(*raw).String();
      }
    }
  } else if (j.is_array()) {
    for (auto& v : j) v = Expand(v);
  }
  return j;
}

// Field names keep their .proto spelling, and the ordered JSON type keeps the printed order
// instead of sorting the keys. The golden files depend on both.
nlohmann::ordered_json Render(const google::protobuf::Message& m) {
  std::string text;
  google::protobuf::util::JsonPrintOptions opts;
  opts.preserve_proto_field_names = true;
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(m, &text, opts).ok());
  return Expand(nlohmann::ordered_json::parse(text));
}

constexpr const char* kKey64Hex = "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";

// Without TOV_SOURCE_DIR the path is relative, so the test has to be started in the source root.
std::string GoldenPath(const std::string& name) {
  const char* root = std::getenv("TOV_SOURCE_DIR");
  return std::string(root ? root : ".") + "/clientcore/tovcore/testdata/" + name + ".json";
}

// The name picks the golden file and labels failures; the description is the JSON text given to
// the parser.
struct GoldenCase {
  std::string name;
  std::string description;
};

// Covers each supported protocol and the protection-only mode. The cases also mix in options such
// as an IPv6 entry in cn_routes, route_all, apps and a split exit with one unusable domain, so
// changes in how these combine show up too.
TEST(BuildConfigTest, GoldenConfigurationPerKind) {
  const GoldenCase cases[] = {
      {"vless-reality",
       R"({"protocol":"vless-reality","host":"203.0.113.7","port":443,"params":{"uuid":"0c7f2bd6-6b43-4e1c-9c3a-3f2f6a8d1e55",)"
       R"("pbk":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA","sid":"6ba85179e30d4fc2","sni":"www.example.com",)"
       R"("flow":"vorn-flow-vision"},"mtu":1420,"log_level":"warning","cn_routes":["1.2.3.4/8","2001:db8::/32"],)"
       R"("protect":{"upstream":"1.1.1.1:53","fake_dns":"172.19.0.53"}})"},
      {"xhttp",
       R"({"protocol":"xhttp","host":"edge.example.net","port":8443,"params":{"uuid":"0c7f2bd6-6b43-4e1c-9c3a-3f2f6a8d1e55",)"
       R"("security":"none","path":"/x","host":"cdn.example.net"},"mtu":1420,"log_level":"info","route_all":true})"},
      {"hysteria2",
       R"({"protocol":"hysteria2","host":"2001:db8::7","port":443,"params":{"auth":"s3cret","insecure":"1"},)"
       R"("mtu":1420,"log_level":"debug","apps":["chrome.exe"]})"},
      {"socks", R"({"protocol":"socks","host":"198.51.100.9","port":1080,"params":{"login":"u","pass":"p"},"mtu":1400,)"
                R"("log_level":"error","split":{"protocol":"socks","host":"198.51.100.10","port":1081,)"
                R"("params":{"user":"s","password":"q"},"domains":[" Example.COM ","bad/one"]}})"},
      {"protect-only", R"({"protocol":"","host":"","port":0,"params":null,"mtu":1420,"log_level":"warning",)"
                       R"("protect":{"upstream":"192.0.2.53:53","fake_dns":"172.19.0.53"},"protect_only":true})"},
  };
  // Only the presence of the variable counts: TOV_UPDATE_GOLDEN=0 or an empty value rewrites the
  // files as well.
  bool update = std::getenv("TOV_UPDATE_GOLDEN") != nullptr;
  for (const auto& c : cases) {
    auto nc = parseNodeConfig(c.description);
    // Has to be fatal, since the next step dereferences the result. The remaining cases are then
    // not run.
    ASSERT_TRUE(nc) << nc.error().Text();
    auto built = buildConfig(*nc);
    ASSERT_TRUE(built) << c.name << ": " << built.error().Text();
    // The comparison is byte for byte, so indentation and the final newline belong to the golden
    // format.
    std::string got = Render(*built).dump(2) + "\n";
    std::string path = GoldenPath(c.name);
    if (update) {
      std::ofstream(path) << got;
      // A rewriting run skips the comparison, so a changed configuration isn't reported as a
      // failure in this mode.
      continue;
    }
    std::ifstream in(path);
    ASSERT_TRUE(in) << "missing golden file " << path;
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_EQ(got, want.str()) << c.name << " (TOV_UPDATE_GOLDEN=1 rewrites the golden files)";
  }
}

// For descriptions expected to build. A build failure is recorded with its text and an empty
// configuration is returned.
vorn::core::Config MustBuild(const std::string& json) {
  auto nc = parseNodeConfig(json);
  EXPECT_TRUE(nc) << nc.error().Text();
  auto c = buildConfig(*nc);
  EXPECT_TRUE(c) << c.error().Text();
  return c ? *c : vorn::core::Config();
}

// Gives the error text of whichever stage failed, parsing or building, or "ok" when both succeed,
// so callers needn't know where a description is refused.
std::string BuildError(const std::string& json) {
  auto nc = parseNodeConfig(json);
  if (!nc) return nc.error().Text();
  auto c = buildConfig(*nc);
  return c ? std::string("ok") : c.error().Text();
}

// The router is the fifth app message, an order that DescriptionEdges pins. If another message
// takes this place, the type check in Unpack reports it.
router::Config Rules(const vorn::core::Config& c) { return Unpack<router::Config>(c.app(4)); }

std::vector<std::string> RuleTags(const vorn::core::Config& c) {
  std::vector<std::string> tags;
  // Rules returns a temporary. Looping directly over its rule() would leave the loop with a
  // reference into a destroyed message, hence the named copy.
  const router::Config rules = Rules(c);
  for (const auto& r : rules.rule()) tags.push_back(r.tag());
  return tags;
}

// Keeps the order, which matters because other checks read the node's exit as outbound 0.
std::vector<std::string> OutboundTags(const vorn::core::Config& c) {
  std::vector<std::string> tags;
  for (const auto& o : c.outbound()) tags.push_back(o.tag());
  return tags;
}

// Both params and extra are pasted in as raw JSON. A non-empty extra must start with a comma, as
// in ,"mtu":-5. The fixed host and port come back in later expectations, for instance as the
// address bytes cb 00 71 07.
std::string Node(const std::string& protocol, const std::string& params, const std::string& extra = "") {
  return R"({"protocol":")" + protocol + R"(","host":"203.0.113.7","port":443,"params":)" + params + extra + "}";
}

// The smallest description that builds: only uuid is required, and its form isn't checked, as "u"
// passes. The MTU, log level and key are left to their defaults.
const std::string kVless = Node("vless-reality", R"({"uuid":"u"})");

// An absent and a negative MTU both become 1500. Null params count as empty ones, so the complaint
// is about the missing uuid and not about the JSON. Protocol names are matched exactly, capitals
// included.
TEST(BuildConfigTest, DescriptionEdges) {
  EXPECT_EQ(Unpack<vorn::proxy::tun::Config>(MustBuild(kVless).inbound(0).proxy_settings()).mtu(), 1500u);
  EXPECT_EQ(Unpack<vorn::proxy::tun::Config>(
                MustBuild(Node("vless-reality", R"({"uuid":"u"})", R"(,"mtu":-5)")).inbound(0).proxy_settings())
                .mtu(),
            1500u);
  EXPECT_EQ(BuildError(Node("vless-reality", "null")), "tovcore: vless-reality 缺 uuid");
  EXPECT_EQ(BuildError(R"({"protocol":"vless-reality","host":"h","port":1})"), "tovcore: vless-reality 缺 uuid");
  EXPECT_EQ(BuildError(Node("VLESS-REALITY", R"({"uuid":"u"})")),
            "tovcore: 不认识的协议 \"VLESS-REALITY\"（本版本只支持 vless-reality / xhttp / hysteria2 / socks）");
  EXPECT_EQ(BuildError(R"({"protocol":"socks","host":"","port":0})"), "tovcore: 节点地址不完整 (:0)");
  EXPECT_EQ(BuildError(R"({"protocol":"socks","host":"h","port":-1})"), "tovcore: 节点地址不完整 (h:-1)");
  // A port given as text and broken JSON fail in the same way. Only the start of the message is
  // compared, because the rest is the parser's own wording.
  EXPECT_EQ(BuildError(R"({"protocol":"socks","host":"h","port":"1"})").rfind("tovcore: 配置无法解析: ", 0), 0u);
  EXPECT_EQ(BuildError("{").rfind("tovcore: 配置无法解析: ", 0), 0u);
  // Unknown keys are ignored.
  EXPECT_EQ(BuildError(Node("vless-reality", R"({"uuid":"u"})", R"(,"future":{"x":[1]})")), "ok");

  auto c = MustBuild(kVless);
  EXPECT_EQ(OutboundTags(c), (std::vector<std::string>{"proxy", "direct", "block"}));
  EXPECT_EQ(c.inbound(0).tag(), "tun-in");
  std::vector<std::string> apps;
  for (const auto& a : c.app()) apps.push_back(a.type());
  // Fixes the order that the app(0) and app(4) lookups elsewhere in these tests rely on.
  EXPECT_EQ(apps, (std::vector<std::string>{"vorn.app.log.Config", "vorn.app.dispatcher.Config",
                                            "vorn.app.proxyman.InboundConfig", "vorn.app.proxyman.OutboundConfig",
                                            "vorn.app.router.Config"}));
}

// Words match in any case but aren't trimmed: "INFO" gives Info, while " debug" falls back to
// Warning like an empty word. "none" maps to Unknown.
TEST(BuildConfigTest, LogLevelWords) {
  struct Case {
    std::string word;
    vorn::common::log::Severity want;
  } cases[] = {{"Debug", vorn::common::log::Debug},  {"INFO", vorn::common::log::Info},
               {"error", vorn::common::log::Error},  {"none", vorn::common::log::Unknown},
               {"warn", vorn::common::log::Warning}, {"warning", vorn::common::log::Warning},
               {"", vorn::common::log::Warning},     {" debug", vorn::common::log::Warning}};
  for (const auto& c : cases) {
    auto cfg = MustBuild(Node("vless-reality", R"({"uuid":"u"})", R"(,"log_level":")" + c.word + "\""));
    auto log = Unpack<vorn::app::log::Config>(cfg.app(0));
    EXPECT_EQ(log.error_log_level(), c.want) << c.word;
    EXPECT_EQ(log.error_log_type(), vorn::app::log::Console);
    EXPECT_EQ(log.access_log_type(), vorn::app::log::None);
  }
}

// Block and direct rules come first in each case. A usable cn_routes list adds one more direct
// rule unless route_all is set; a list with no IPv4 prefix adds none. With apps, a proxy rule and
// a closing direct rule follow instead, and cn_routes has no effect.
TEST(BuildConfigTest, RoutingModes) {
  struct Case {
    std::string extra;
    std::vector<std::string> tags;
  } cases[] = {
      {R"(,"cn_routes":["1.2.3.4/8"])", {"block", "direct", "direct"}},
      {R"(,"cn_routes":["2001:db8::/32","nonsense"," "])", {"block", "direct"}},
      {R"(,"cn_routes":["1.2.3.4/8"],"route_all":true)", {"block", "direct"}},
      {R"(,"cn_routes":["1.2.3.4/8"],"apps":["a.exe","B.exe"])", {"block", "direct", "proxy", "direct"}},
      {R"(,"cn_routes":["1.2.3.4/8"],"apps":["a.exe"],"route_all":true)", {"block", "direct", "proxy", "direct"}},
  };
  for (const auto& c : cases) {
    auto cfg = MustBuild(Node("vless-reality", R"({"uuid":"u"})", c.extra));
    EXPECT_EQ(RuleTags(cfg), c.tags) << c.extra;
    EXPECT_EQ(Rules(cfg).domain_strategy(), router::Config::AsIs);
  }
  auto cn = Rules(MustBuild(Node("vless-reality", R"({"uuid":"u"})", R"(,"cn_routes":[" 1.2.3.4/8 ","::/0"])")));
  ASSERT_EQ(cn.rule(2).geoip_size(), 1);
  ASSERT_EQ(cn.rule(2).geoip(0).cidr_size(), 1);
  // The explicit length is needed: without it the string would end at the first zero byte.
  EXPECT_EQ(cn.rule(2).geoip(0).cidr(0).ip(), std::string("\x01\x00\x00\x00", 4));
  EXPECT_EQ(cn.rule(2).geoip(0).cidr(0).prefix(), 8u);

  auto apps = Rules(MustBuild(Node("vless-reality", R"({"uuid":"u"})", R"(,"apps":["a.exe","B.exe"])")));
  EXPECT_EQ(apps.rule(2).process_size(), 2);
  EXPECT_EQ(apps.rule(2).process(1), "B.exe");
  // The closing direct rule has two prefixes. The second has 16 address bytes and length 0, so it
  // covers all IPv6 addresses.
  ASSERT_EQ(apps.rule(3).geoip(0).cidr_size(), 2);
  EXPECT_EQ(apps.rule(3).geoip(0).cidr(1).ip().size(), 16u);
  EXPECT_EQ(apps.rule(3).geoip(0).cidr(1).prefix(), 0u);
  // Rule 1 holds the adapter's own subnet.
  EXPECT_EQ(apps.rule(0).geoip(0).cidr(2).ip(), std::string("\xac\x13\x00\x00", 4));
  EXPECT_EQ(apps.rule(0).geoip(0).cidr(2).prefix(), 30u);
}

// A split exit that can't be built is left out and the rest of the configuration still builds.
// Sniffing follows from a non-empty domain list alone, even when every entry is unusable. The
// outbound needs a non-empty list and a buildable exit; the rule needs that outbound and at least
// one usable domain.
TEST(BuildConfigTest, SplitExit) {
  auto split = [](const std::string& protocol, const std::string& params, const std::string& domains) {
    return Node("vless-reality", R"({"uuid":"u"})",
                R"(,"split":{"protocol":")" + protocol + R"(","host":"198.51.100.1","port":1080,"params":)" + params +
                    R"(,"domains":)" + domains + "}");
  };
  struct Case {
    std::string name, json;
    bool sniffing;
    std::vector<std::string> outbounds, rules;
  } cases[] = {
      {"usable",
       split("socks", R"({"user":"a","pass":"b"})", R"([" Mixed.Example.COM "])"),
       true,
       {"proxy", "direct", "block", "split"},
       {"block", "direct", "split"}},
      {"all dropped",
       split("socks", R"({"user":"a","pass":"b"})", R"(["a/b"," ","x y"])"),
       true,
       {"proxy", "direct", "block", "split"},
       {"block", "direct"}},
      {"outbound not buildable",
       split("socks", R"({"user":"a"})", R"(["example.com"])"),
       true,
       {"proxy", "direct", "block"},
       {"block", "direct"}},
      {"unknown protocol",
       split("ftp", R"({})", R"(["example.com"])"),
       true,
       {"proxy", "direct", "block"},
       {"block", "direct"}},
      {"no domains",
       split("socks", R"({"user":"a","pass":"b"})", "[]"),
       false,
       {"proxy", "direct", "block"},
       {"block", "direct"}},
  };
  for (const auto& c : cases) {
    auto cfg = MustBuild(c.json);
    auto receiver = Unpack<vorn::app::proxyman::ReceiverConfig>(cfg.inbound(0).receiver_settings());
    EXPECT_EQ(receiver.has_sniffing_settings(), c.sniffing) << c.name;
    if (c.sniffing) {
      EXPECT_TRUE(receiver.sniffing_settings().enabled());
      EXPECT_TRUE(receiver.sniffing_settings().route_only());
      EXPECT_EQ(receiver.sniffing_settings().destination_override_size(), 2);
      EXPECT_EQ(receiver.sniffing_settings().destination_override(0), "tls");
    }
    EXPECT_EQ(OutboundTags(cfg), c.outbounds) << c.name;
    EXPECT_EQ(RuleTags(cfg), c.rules) << c.name;
  }
  auto rules = Rules(MustBuild(cases[0].json));
  ASSERT_EQ(rules.rule(2).domain_size(), 1);
  // The entry was given as " Mixed.Example.COM ", so it is trimmed and lower-cased before it
  // becomes a rule.
  EXPECT_EQ(rules.rule(2).domain(0).value(), "mixed.example.com");
  EXPECT_EQ(rules.rule(2).domain(0).type(), router::Domain::RootDomain);
}

// Only meaningful where outbound 0 is the node's exit and has a transport. A socks exit has no
// stream settings and would give an empty message here.
internet::StreamConfig Stream(const vorn::core::Config& c) {
  return Unpack<vorn::app::proxyman::SenderConfig>(c.outbound(0).sender_settings()).stream_settings();
}

// Three spellings of one key, unpadded base64, padded base64 and hexadecimal with blanks around
// it, must give the same 32 bytes, from 0x01 to 0x20.
TEST(BuildConfigTest, RealityKeySpellings) {
  for (const char* pbk : {"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=",
                          " 0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20 "}) {
    auto c = MustBuild(Node("vless-reality", std::string(R"({"uuid":"u","pbk":")") + pbk + R"(","sid":"abcx1"})"));
    auto s = Stream(c);
    ASSERT_EQ(s.security_settings_size(), 1) << pbk;
    auto r = Unpack<internet::reality::Config>(s.security_settings(0));
    ASSERT_EQ(r.public_key().size(), 32u) << pbk;
    EXPECT_EQ(static_cast<uint8_t>(r.public_key()[0]), 1);
    EXPECT_EQ(static_cast<uint8_t>(r.public_key()[31]), 0x20);
    // From the sid "abcx1" only the leading pair "ab" is kept as one byte. "cx" isn't hexadecimal,
    // and the rest is dropped without an error.
    EXPECT_EQ(r.short_id(), "\xab");
    EXPECT_EQ(r.fingerprint(), "chrome");
  }
  // Well-formed text of the wrong length is refused like plain nonsense. The 32 hexadecimal digits
  // make 16 bytes, and read as base64 they make 24, so neither reading reaches 32.
  for (const char* bad : {"AAECAwQFBgcICQoLDA0ODw", "000102030405060708090a0b0c0d0e0f", "not a key"}) {
    EXPECT_EQ(BuildError(Node("vless-reality", std::string(R"({"uuid":"u","pbk":")") + bad + "\"}")),
              "tovcore: REALITY 公钥无法解析: 既不是 32 字节的 base64 也不是 hex")
        << bad;
  }
  // An empty key is a success with no bytes, not an error, which is why descriptions without pbk
  // still build.
  auto decoded = decodeKey("");
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->empty());
}

TEST(BuildConfigTest, ProtocolParameters) {
  // vless-reality
  auto v = MustBuild(Node("vless-reality", R"({"uuid":"u","fp":"firefox","encryption":"","flow":""})"));
  // The empty "encryption" is treated as absent and turns into "none" below.
  auto vs = Stream(v);
  EXPECT_EQ(vs.protocol_name(), "tcp");
  EXPECT_EQ(vs.security_type(), "vorn.transport.internet.reality.Config");
  EXPECT_EQ(Unpack<internet::reality::Config>(vs.security_settings(0)).fingerprint(), "firefox");
  auto vp = Unpack<vorn::proxy::vless::outbound::Config>(v.outbound(0).proxy_settings());
  EXPECT_EQ(vp.vnext().address().ip(), std::string("\xcb\x00\x71\x07", 4));
  EXPECT_EQ(vp.vnext().port(), 443u);
  auto va = Unpack<vorn::proxy::vless::Account>(vp.vnext().user().account());
  EXPECT_EQ(va.encryption(), "none");
  EXPECT_EQ(va.id(), "u");

  // xhttp: security "none" leaves no security; anything else, also absent, is REALITY.
  struct X {
    std::string params;
    bool reality;
  } xs[] = {{R"({"uuid":"u","security":"none"})", false},
            {R"({"uuid":"u"})", true},
            {R"({"uuid":"u","security":"tls"})", true}};
  // The node protocol "xhttp" is carried under the transport name "splithttp", with path "/" and
  // mode "auto" when the description gives neither.
  for (const auto& x : xs) {
    auto s = Stream(MustBuild(Node("xhttp", x.params)));
    EXPECT_EQ(s.protocol_name(), "splithttp");
    auto sh = Unpack<internet::splithttp::Config>(s.transport_settings(0).settings());
    EXPECT_EQ(sh.path(), "/");
    EXPECT_EQ(sh.mode(), "auto");
    EXPECT_EQ(!s.security_type().empty(), x.reality) << x.params;
    EXPECT_EQ(s.security_settings_size(), x.reality ? 1 : 0) << x.params;
    if (x.reality) {
      // Without pbk, REALITY is still set up, only with an empty public key.
      EXPECT_TRUE(Unpack<internet::reality::Config>(s.security_settings(0)).public_key().empty());
    }
  }
  EXPECT_EQ(BuildError(Node("xhttp", "{}")), "tovcore: xhttp 缺 uuid");

  // hysteria2
  struct H {
    std::string params;
    std::string sni;
    bool insecure;
  } hs[] = {{R"({"auth":"a","insecure":" Yes "})", "203.0.113.7", true},
            {R"({"password":"p","auth":"a","sni":"s.example","insecure":"2"})", "s.example", false}};
  // The server name falls back to the node's host. " Yes " allows insecure because it is trimmed
  // and matched in any case, while "2" isn't an accepted word.
  for (const auto& h : hs) {
    auto c = MustBuild(Node("hysteria2", h.params));
    auto s = Stream(c);
    auto tls = Unpack<internet::tls::Config>(s.security_settings(0));
    EXPECT_EQ(tls.server_name(), h.sni);
    EXPECT_EQ(tls.allow_insecure(), h.insecure);
    ASSERT_EQ(tls.next_protocol_size(), 1);
    EXPECT_EQ(tls.next_protocol(0), "h3");
    auto hy = Unpack<internet::hysteria::Config>(s.transport_settings(0).settings());
    EXPECT_EQ(hy.version(), 2);
    // The expected value comes from the case text: "password" wins where both are given, and
    // "auth" is used where it stands alone.
    EXPECT_EQ(hy.auth(), h.params.find("password") != std::string::npos ? "p" : "a");
  }
  EXPECT_EQ(BuildError(Node("hysteria2", R"({"sni":"x"})")), "tovcore: hysteria2 缺 password");

  // socks
  auto sc = MustBuild(Node("socks", R"({"login":"l","pass":"p"})"));
  // Unlike the other protocols, socks gets no stream settings. The name is taken from "login" here
  // and from "user" in the split cases; an empty password is refused like a missing one.
  EXPECT_FALSE(Unpack<vorn::app::proxyman::SenderConfig>(sc.outbound(0).sender_settings()).has_stream_settings());
  auto sp = Unpack<vorn::proxy::socks::ClientConfig>(sc.outbound(0).proxy_settings());
  auto sa = Unpack<vorn::proxy::socks::Account>(sp.server().user().account());
  EXPECT_EQ(sa.username(), "l");
  EXPECT_EQ(sa.password(), "p");
  EXPECT_EQ(BuildError(Node("socks", R"({"username":"u","password":""})")), "tovcore: socks 出站缺账号或密码");
}

// The upstream DNS is the one thing this mode insists on. The protocol isn't looked at, since
// "nope" builds, and fake_dns may be empty.
TEST(BuildConfigTest, ProtectOnly) {
  EXPECT_EQ(BuildError(R"({"protect_only":true})"), "tovcore: 只开实时保护时必须给上游 DNS");
  EXPECT_EQ(BuildError(R"({"protect_only":true,"protect":{"upstream":"","fake_dns":"172.19.0.53"}})"),
            "tovcore: 只开实时保护时必须给上游 DNS");
  auto c = MustBuild(R"({"protocol":"nope","protect_only":true,"protect":{"upstream":"192.0.2.1:53","fake_dns":""}})");
  EXPECT_EQ(OutboundTags(c), (std::vector<std::string>{"direct", "block"}));
  auto rules = Rules(c);
  // The single rule sends what enters through "tun-in" to "block", and there is no proxy outbound
  // that a rule could name.
  ASSERT_EQ(rules.rule_size(), 1);
  EXPECT_EQ(rules.rule(0).inbound_tag(0), "tun-in");
  EXPECT_EQ(rules.rule(0).tag(), "block");
  EXPECT_FALSE(Unpack<vorn::app::proxyman::ReceiverConfig>(c.inbound(0).receiver_settings()).has_sniffing_settings());
}

// The whole trimmed word has to match, so neither the short "y" nor the longer "truee" counts.
TEST(BuildConfigTest, IsTruthy) {
  for (const char* t : {"1", "on", " YES ", "True"}) EXPECT_TRUE(isTruthy(t)) << t;
  for (const char* f : {"", "2", "y", "off", "truee"}) EXPECT_FALSE(isTruthy(f)) << f;
}

}  // namespace
}  // namespace tov::tovcore
