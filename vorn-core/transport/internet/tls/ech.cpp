#include "vorn-core/transport/internet/tls/ech.h"

#include <string>
#include <string_view>

#include "base/base64.h"
#include "platform/tls/ech.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/net/address.h"
#include "vorn-core/common/protocol/dns/message.h"

namespace vorn::transport::internet::tls {

namespace ptls = platform::tls;

namespace {

bool IsDomain(std::string_view name) {
  if (name.empty()) return false;
  std::string_view bare = name;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  net::Address::V4 v4;
  net::Address::V6 v6;
  return !net::ParseIPv4Literal(bare, v4) && !net::ParseIPv6Literal(bare, v6);
}

const base::Error& InvalidLength() {
  static const base::Error* e = new base::Error(base::Error::New("goech: invalid length"));
  return *e;
}

// Steps 6 to 8: the list as written, or the failed attempt to get it.
base::Result<Bytes> ObtainList(const Config& c, std::string domain) {
  const std::string& setting = c.ech_config_list();
  if (setting.find("://") == std::string::npos) {
    auto decoded = base::DecodeBase64(setting);
    if (!decoded) {
      return base::Fail(errors::New("Failed to unmarshal ECHConfigList: ", "illegal base64 data"));
    }
    return Bytes(decoded->begin(), decoded->end());
  }
  std::string server = setting;
  const size_t plus = setting.find('+');
  if (plus != std::string::npos) {
    if (setting.find('+', plus + 1) != std::string::npos) {
      return base::Fail(errors::New("Invalid ECH DNS server format: " + setting));
    }
    domain = setting.substr(0, plus);
    server = setting.substr(plus + 1);
  }
  if (domain.empty()) {
    return base::Fail(errors::New(
        "Using DNS for ECH Config needs serverName or use Server format example.com+https://1.1.1.1/dns-query"));
  }
  // The HTTPS-record look-up over DNS is not part of this build: the look-up fails, so a
  // "full" configuration fails its dial and the other modes go on without ECH.
  return base::Fail(errors::New("Failed to query ECH DNS record for domain: " + domain + " at server: " + server)
                        .Base(base::Error::New("ECH configuration look-ups over DNS are not available in this build")));
}

std::string Absolute(std::string_view domain) {
  std::string d(domain);
  if (d.empty() || d.back() != '.') d += '.';
  return d;
}

constexpr uint16_t kSvcParamEch = 5;

// The "ech" value of an HTTPS record's data (RFC 9460: priority, an uncompressed target
// name, then parameters of a key and a length each); nullopt without one.
base::Result<std::optional<Bytes>> EchParamOf(ByteView rdata) {
  ptls::ByteReader r(rdata);
  uint16_t priority = 0;
  if (!r.U16(priority)) return base::Fail("malformed HTTPS record");
  while (true) {
    uint8_t len = 0;
    ByteView label;
    if (!r.U8(len) || len > 63 || !r.Take(len, label)) return base::Fail("malformed HTTPS record target");
    if (len == 0) break;
  }
  while (!r.Empty()) {
    uint16_t key = 0;
    Bytes value;
    if (!r.U16(key) || !r.PrefixedBytes(2, value)) return base::Fail("malformed HTTPS record parameter");
    if (key == kSvcParamEch) return std::optional<Bytes>(std::move(value));
  }
  return std::optional<Bytes>();
}

}  // namespace

base::Result<Bytes> BuildEchQuery(std::string_view domain, uint16_t id, std::optional<size_t> padding) {
  protocol::dns::Message m;
  m.header.ID = id;
  m.header.RecursionDesired = true;
  m.Questions.push_back({Absolute(domain), protocol::dns::kTypeHTTPS, protocol::dns::kClassINET});
  if (padding) {
    m.Additionals.push_back(
        protocol::dns::MakeOPT(4096, 0, {{protocol::dns::kOptionPadding, std::vector<uint8_t>(*padding, 0)}}));
  }
  auto packed = protocol::dns::Pack(m);
  if (!packed) return base::Fail(packed.error());
  return Bytes(packed->begin(), packed->end());
}

base::Result<EchAnswer> ParseEchAnswer(ByteView response, std::string_view domain, std::optional<uint16_t> id) {
  auto m = protocol::dns::Parse(response);
  if (!m) return base::Fail(errors::New("failed to unpack dns response for ECH: ", m.error().Text()));
  const std::string name = Absolute(domain);
  if (!m->header.Response || (id && m->header.ID != *id) || m->Questions.size() != 1 || m->Questions[0].Name != name ||
      m->Questions[0].Type != protocol::dns::kTypeHTTPS) {
    return base::Fail(errors::New("the DNS response for ECH does not answer the query for " + name));
  }
  for (const auto& a : m->Answers) {
    if (a.Type != protocol::dns::kTypeHTTPS || a.Name != name) continue;
    auto ech = EchParamOf(a.Data);
    if (!ech) return base::Fail(errors::New("failed to unpack dns response for ECH: ", ech.error().Text()));
    if (!*ech) continue;
    errors::LogDebug(base::Context::Background(), "Get ECH config:", base::EncodeBase64(**ech),
                     " TTL:", static_cast<int64_t>(m->Answers[0].TTL));
    return EchAnswer{std::move(**ech), a.TTL};
  }
  return EchAnswer{};
}

base::Result<std::vector<EchServerKey>> ConvertToGoECHKeys(ByteView data) {
  std::vector<EchServerKey> keys;
  ptls::ByteReader r(data);
  while (!r.Empty()) {
    EchServerKey k;
    if (!r.PrefixedBytes(2, k.private_key) || !r.PrefixedBytes(2, k.config)) return base::Fail(InvalidLength());
    keys.push_back(std::move(k));
  }
  return keys;
}

base::Result<void> ApplyECH(const base::Context& ctx, const Config& c, TlsConfig& cfg) {
  const std::string domain = IsDomain(cfg.ServerName) ? cfg.ServerName : std::string();
  if (!c.ech_server_keys().empty()) {
    auto keys = ConvertToGoECHKeys(ptls::AsBytes(c.ech_server_keys()));
    if (!keys) return base::Fail(errors::New("Failed to unmarshal ECHKeySetList: ", keys.error().Text()));
    // The listeners of this build serve TLS through a library without ECH: the keys are
    // refused rather than served without it.
    errors::LogError(ctx, "ech_server_keys refused: the TLS server of this build cannot serve ECH, so ",
                     static_cast<int>(keys->size()), " ECH keys are left unused");
  }
  if (c.ech_config_list().empty()) return base::Ok();

  const std::string mode = c.ech_force_query().empty() ? "full" : c.ech_force_query();
  base::Result<Bytes> list = Bytes();
  if (mode != "full" && mode != "half" && mode != "none") {
    list = base::Fail(errors::New("Invalid ECHForceQuery: " + c.ech_force_query()));
  } else {
    list = ObtainList(c, domain);
  }
  const bool failed = !list || list->empty();
  if (mode != "half" && mode != "none" && failed) {
    cfg.EncryptedClientHelloConfigList.assign(std::begin(kFailingEchConfigList), std::end(kFailingEchConfigList));
  } else {
    cfg.EncryptedClientHelloConfigList = list ? *list : Bytes();
  }
  if (!list) return base::Fail(list.error());
  return base::Ok();
}

}  // namespace vorn::transport::internet::tls
