/*
 * Makes ECH keys with their encoded configurations, and turns an outer ClientHello back into the
 * inner one. EchOpener::Open finds the ECH extension, decrypts its payload under HPKE and passes
 * the plaintext to DecodeInnerHello, which rebuilds a full handshake message with the help of the
 * outer hello. The HPKE context from the first successful opening stays in the opener, so the two
 * hellos of one connection must go through the same object in order. ClientHelloFromRecords
 * supplies the message form, with its 4-byte handshake header, that the other functions take.
 */
#include "platform/tls/testkit/ech_server.h"

#include "platform/tls/protocol.h"
#include "platform/tls/testkit/scripted_server.h"

namespace platform::tls::testkit {

namespace {
constexpr uint16_t kEchOuterExtensions = 0xfd00;
}  // namespace

EchKey MakeEchKey(const EchKeyOptions& o) {
  // With `ikm` set the key pair is derived from it, so equal options give an equal key; otherwise
  // it comes from the system's random source. Failure of either aborts the process.
  auto kp = o.ikm.empty() ? hpke::GenerateKeyPair(hpke::kKemX25519HkdfSha256, SystemRandom)
                          : hpke::DeriveKeyPair(hpke::kKemX25519HkdfSha256, o.ikm);
  if (!kp) abort();
  EchKey k;
  k.private_key = kp->private_key;
  k.config.config_id = o.config_id;
  k.config.kem_id = hpke::kKemX25519HkdfSha256;
  k.config.public_key = kp->public_key;
  k.config.cipher_suites = o.suites;
  k.config.maximum_name_length = o.maximum_name_length;
  k.config.public_name = o.public_name;
  k.config.extensions = o.extensions;
  // Encoded last, because it serialises the fields set above; a later change to them would leave
  // `raw` stale.
  k.config.raw = ech::EncodeConfig(k.config);
  return k;
}

Bytes EchConfigList(const std::vector<EchKey>& keys) {
  std::vector<Bytes> raw;
  for (const auto& k : keys) raw.push_back(k.config.raw);
  return ech::EncodeConfigList(raw);
}

Bytes ClientHelloFromRecords(ByteView records) {
  ByteReader r(records);
  Bytes hs;
  // Handshake fragments from successive records are joined, so a hello split over several records
  // comes out whole. An incomplete record ends the loop and leaves what was gathered before it.
  while (!r.Empty()) {
    uint8_t type;
    uint16_t version;
    ByteReader body;
    if (!r.U8(type) || !r.U16(version) || !r.Prefixed(2, body)) break;
    if (type == static_cast<uint8_t>(ContentType::kHandshake)) Append(hs, body.Rest());
  }
  if (hs.size() < 4 || hs[0] != static_cast<uint8_t>(HandshakeType::kClientHello)) return {};
  // The length is 24-bit big-endian: bytes 00 01 02 give 258, so the message takes 262 bytes with
  // its header. Anything after that is cut off.
  const size_t len = static_cast<size_t>(hs[1]) << 16 | static_cast<size_t>(hs[2]) << 8 | hs[3];
  if (hs.size() < 4 + len) return {};
  hs.resize(4 + len);
  return hs;
}

base::Result<Bytes> DecodeInnerHello(ByteView encoded, ByteView outer_hello) {
  auto outer = ParseClientHello(outer_hello);
  if (!outer) return base::Fail(outer.error());
  ByteReader r(encoded);
  ByteView fixed;
  ByteReader sid, suites, comp, exts;
  // The fixed part is the 2-byte version and 32-byte random. The encoded form must carry an empty
  // session id, since the real one is taken from the outer hello below.
  if (!r.Take(2 + 32, fixed) || !r.Prefixed(1, sid) || !sid.Empty() || !r.Prefixed(2, suites) || !r.Prefixed(1, comp) ||
      !r.Prefixed(2, exts)) {
    return base::Fail("malformed EncodedClientHelloInner");
  }
  for (uint8_t b : r.Rest()) {
    if (b != 0) return base::Fail("EncodedClientHelloInner padding is not zero");
  }
  Bytes msg;
  ByteWriter w(msg);
  w.U8(static_cast<uint8_t>(HandshakeType::kClientHello));
  auto body = w.Open(3);
  w.Raw(fixed);
  w.U8(static_cast<uint8_t>(outer->session_id.size()));
  w.Raw(outer->session_id);
  w.U16(static_cast<uint16_t>(suites.Left()));
  w.Raw(suites.Rest());
  w.U8(static_cast<uint8_t>(comp.Left()));
  w.Raw(comp.Rest());
  auto list = w.Open(2);
  // This cursor only moves forward, across all references. With outer types 10, 13, 51, the list
  // 10, 51 succeeds, while 51, 10 fails because the cursor is already past 10.
  size_t next_outer = 0;
  while (!exts.Empty()) {
    uint16_t type;
    ByteReader data;
    if (!exts.U16(type) || !exts.Prefixed(2, data)) return base::Fail("malformed inner extensions");
    if (type != kEchOuterExtensions) {
      w.U16(type);
      w.U16(static_cast<uint16_t>(data.Left()));
      w.Raw(data.Rest());
      continue;
    }
    // Each referenced type is the next one of its kind in the outer hello, in order.
    ByteReader types;
    if (!data.Prefixed(1, types) || types.Empty()) return base::Fail("malformed ech_outer_extensions");
    uint16_t want;
    while (types.U16(want)) {
      // Copying this one would put the outer hello's encrypted payload inside the inner hello.
      if (want == ext::kEncryptedClientHello) return base::Fail("ech_outer_extensions names the ECH extension");
      while (next_outer < outer->extensions.size() && outer->extensions[next_outer].first != want) ++next_outer;
      if (next_outer == outer->extensions.size()) return base::Fail("ech_outer_extensions names a missing extension");
      const Bytes& d = outer->extensions[next_outer++].second;
      w.U16(want);
      w.U16(static_cast<uint16_t>(d.size()));
      w.Raw(d);
    }
  }
  w.Close(list);
  w.Close(body);
  return msg;
}

base::Result<std::optional<Bytes>> EchOpener::Open(ByteView outer_hello) {
  auto at = ech::FindExtension(outer_hello, ext::kEncryptedClientHello);
  if (!at) return std::optional<Bytes>();
  ByteReader r(outer_hello.subspan(at->first, at->second));
  uint8_t type, config_id;
  ech::CipherSuite suite;
  Bytes enc;
  ByteReader payload;
  if (!r.U8(type) || type != ech::kOuter || !r.U16(suite.kdf) || !r.U16(suite.aead) || !r.U8(config_id) ||
      !r.PrefixedBytes(2, enc) || !r.Prefixed(2, payload) || !r.Empty() || payload.Empty()) {
    return base::Fail("malformed outer ECH extension");
  }
  // The payload is the extension's last field, so it is located from the end: an extension at 100
  // of 50 bytes with a 30-byte payload puts it at 120.
  const size_t payload_at = at->first + at->second - payload.Left();
  // The associated data is the outer hello without its 4-byte handshake header and with the
  // payload zeroed, hence the shift by 4 in the offsets: a payload at 120 is cleared from 116.
  Bytes aad(outer_hello.begin() + 4, outer_hello.end());
  std::fill(aad.begin() + static_cast<std::ptrdiff_t>(payload_at - 4),
            aad.begin() + static_cast<std::ptrdiff_t>(payload_at - 4 + payload.Left()), 0);
  // No context yet means no hello has been opened. Config ids may repeat among the keys, so a
  // failed setup or decryption moves on to the next key.
  if (!context_) {
    for (const auto& k : keys_) {
      if (k.config.config_id != config_id) continue;
      const hpke::Suite s{k.config.kem_id, suite.kdf, suite.aead};
      auto ctx = hpke::SetupBaseR(s, enc, k.private_key, ech::HpkeInfo(k.config));
      if (!ctx) continue;
      auto opened = ctx->Open(aad, payload.Rest());
      if (!opened) continue;
      context_ = std::move(*ctx);
      config_id_ = config_id;
      suite_ = suite;
      last_encoded_ = *opened;
      // Decryption has succeeded by now, so a malformed inner hello is an error and not a reason
      // to fall back to the outer one.
      auto inner = DecodeInnerHello(*opened, outer_hello);
      if (!inner) return base::Fail(inner.error());
      return std::optional<Bytes>(std::move(*inner));
    }
    return std::optional<Bytes>();
  }
  // The second hello: same configuration and suite, no encapsulated key.
  if (!enc.empty() || config_id != config_id_ || !(suite == suite_)) {
    return base::Fail("the second outer hello changed its ECH parameters");
  }
  // The kept context is used again because HPKE advances its nonce with each message opened; a
  // fresh one would expect the first nonce.
  auto opened = context_->Open(aad, payload.Rest());
  if (!opened) return base::Fail("the second inner hello does not open");
  last_encoded_ = *opened;
  auto inner = DecodeInnerHello(*opened, outer_hello);
  if (!inner) return base::Fail(inner.error());
  return std::optional<Bytes>(std::move(*inner));
}

}  // namespace platform::tls::testkit
