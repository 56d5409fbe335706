// The server side of the QUIC handshake: a compact TLS 1.3 server without records.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "platform/tls/errors.h"
#include "platform/tls/quic.h"

namespace platform::tls {

namespace {

// The random of a HelloRetryRequest (RFC 8446 section 4.1.3).
constexpr uint8_t kRetryRandom[32] = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c,
                                      0x02, 0x1e, 0x65, 0xb8, 0x91, 0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb,
                                      0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

Bytes Message(HandshakeType type, ByteView body) {
  Bytes m;
  ByteWriter w(m);
  w.U8(static_cast<uint8_t>(type));
  w.U24(static_cast<uint32_t>(body.size()));
  w.Raw(body);
  return m;
}

void Extension(ByteWriter& w, uint16_t type, ByteView body) {
  w.U16(type);
  w.U16(static_cast<uint16_t>(body.size()));
  w.Raw(body);
}

struct Hello {
  Bytes session_id;
  std::vector<uint16_t> suites;
  bool tls13 = false;
  std::vector<std::pair<uint16_t, Bytes>> shares;
  std::vector<uint16_t> groups;
  bool has_params = false;
  Bytes params;
  std::vector<std::string> alpn;
  std::vector<uint16_t> schemes;
  std::string server_name;
};

base::Result<Hello> ParseHello(ByteView body) {
  auto bad = [](std::string_view what) { return base::Fail(AlertError(Alert::kDecodeError, what)); };
  Hello h;
  ByteReader r(body), suites, comp, exts;
  uint16_t version;
  ByteView random;
  if (!r.U16(version) || !r.Take(32, random) || !r.PrefixedBytes(1, h.session_id) || !r.Prefixed(2, suites) ||
      !r.Prefixed(1, comp) || !r.Prefixed(2, exts) || !r.Empty()) {
    return bad("malformed ClientHello");
  }
  uint16_t s;
  while (suites.U16(s)) h.suites.push_back(s);
  while (!exts.Empty()) {
    uint16_t type;
    ByteReader e;
    if (!exts.U16(type) || !exts.Prefixed(2, e)) return bad("malformed ClientHello extensions");
    switch (type) {
      case ext::kSupportedVersions: {
        ByteReader l;
        uint16_t v;
        if (!e.Prefixed(1, l)) return bad("malformed supported_versions");
        while (l.U16(v)) h.tls13 |= v == kVersionTls13;
        break;
      }
      case ext::kKeyShare: {
        ByteReader l, share;
        uint16_t g;
        if (!e.Prefixed(2, l)) return bad("malformed key_share");
        while (!l.Empty()) {
          if (!l.U16(g) || !l.Prefixed(2, share)) return bad("malformed key_share");
          h.shares.emplace_back(g, Bytes(share.Rest().begin(), share.Rest().end()));
        }
        break;
      }
      case ext::kSupportedGroups: {
        ByteReader l;
        uint16_t g;
        if (!e.Prefixed(2, l)) return bad("malformed supported_groups");
        while (l.U16(g)) h.groups.push_back(g);
        break;
      }
      case ext::kAlpn: {
        ByteReader l, p;
        if (!e.Prefixed(2, l)) return bad("malformed ALPN");
        while (!l.Empty()) {
          if (!l.Prefixed(1, p)) return bad("malformed ALPN");
          h.alpn.emplace_back(reinterpret_cast<const char*>(p.Rest().data()), p.Rest().size());
        }
        break;
      }
      case ext::kSignatureAlgorithms: {
        ByteReader l;
        uint16_t v;
        if (!e.Prefixed(2, l)) return bad("malformed signature_algorithms");
        while (l.U16(v)) h.schemes.push_back(v);
        break;
      }
      case ext::kServerName: {
        ByteReader l, n;
        uint8_t t;
        if (e.Prefixed(2, l) && l.U8(t) && t == 0 && l.Prefixed(2, n)) {
          h.server_name.assign(reinterpret_cast<const char*>(n.Rest().data()), n.Rest().size());
        }
        break;
      }
      case kQuicTransportParametersExt:
        h.has_params = true;
        h.params.assign(e.Rest().begin(), e.Rest().end());
        break;
      default:
        break;
    }
  }
  return h;
}

}  // namespace

QuicServerHandshake::QuicServerHandshake(QuicServerConfig config) : config_(std::move(config)) {
  if (!config_.random) config_.random = SystemRandom;
  BIO* bio = BIO_new_mem_buf(config_.private_key_pem.data(), static_cast<int>(config_.private_key_pem.size()));
  if (bio) {
    key_ = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
  }
}

QuicServerHandshake::~QuicServerHandshake() {
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
  for (Bytes* b : {&handshake_secret_, &client_hs_, &server_hs_, &master_}) Wipe(*b);
}

Bytes QuicServerHandshake::Transcript() const { return Hash(suite_->hash, transcript_); }

base::Result<void> QuicServerHandshake::Provide(QuicLevel level, ByteView data) {
  if (error_) return base::Fail(*error_);
  const auto expected = state_ == State::kWaitHello ? QuicLevel::kInitial : QuicLevel::kHandshake;
  if (state_ == State::kDone || level != expected) {
    if (data.empty()) return base::Ok();
    return Fail(AlertError(Alert::kUnexpectedMessage, "handshake data at an unexpected level"), 10);
  }
  Bytes& in = in_[static_cast<int>(level)];
  Append(in, data);
  while (in.size() >= 4 && !error_) {
    const size_t len = static_cast<size_t>(in[1]) << 16 | static_cast<size_t>(in[2]) << 8 | in[3];
    if (len > 64 * 1024) return Fail(AlertError(Alert::kDecodeError, "handshake message too large"), 50);
    if (in.size() < 4 + len) break;
    Bytes raw(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(4 + len));
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(4 + len));
    const auto type = static_cast<HandshakeType>(raw[0]);
    if (state_ == State::kWaitHello && type == HandshakeType::kClientHello) {
      BASE_RETURN_IF_ERROR(OnClientHello(raw));
    } else if (state_ == State::kWaitFinished && type == HandshakeType::kFinished) {
      BASE_RETURN_IF_ERROR(OnClientFinished(ByteView(raw).subspan(4)));
    } else {
      return Fail(AlertError(Alert::kUnexpectedMessage, fmt::format("unexpected handshake message {}", raw[0])), 10);
    }
  }
  return base::Ok();
}

base::Result<void> QuicServerHandshake::OnClientHello(ByteView raw) {
  auto parsed = ParseHello(raw.subspan(4));
  if (!parsed) return Fail(parsed.error(), 50);
  Hello& h = *parsed;
  server_name_ = h.server_name;
  if (!h.tls13) return Fail(AlertError(Alert::kProtocolVersion, "the client does not offer TLS 1.3"), 70);
  if (!h.has_params) return Fail(AlertError(Alert::kMissingExtension, "no QUIC transport parameters"), 109);
  if (!key_) return Fail(AlertError(Alert::kInternalError, "the server key cannot be read"), 80);
  if (!suite_) {
    for (uint16_t want : {suite::kAes128GcmSha256, suite::kAes256GcmSha384, suite::kChaCha20Poly1305Sha256}) {
      for (uint16_t s : h.suites) {
        if (!suite_ && s == want) suite_ = FindCipherSuite(want);
      }
    }
    if (!suite_) return Fail(AlertError(Alert::kHandshakeFailure, "no common cipher suite"), 40);
  }
  if (!config_.alpn.empty()) {
    for (const auto& mine : config_.alpn) {
      for (const auto& theirs : h.alpn) {
        if (alpn_.empty() && mine == theirs) alpn_ = mine;
      }
    }
    if (alpn_.empty()) return Fail(AlertError(Alert::kNoApplicationProtocol, "no common application protocol"), 120);
  }
  const HashAlg hash = suite_->hash;
  // X25519 when the client sent a share for it, else secp256r1; a forced retry asks for the
  // one the client did not send.
  constexpr uint16_t kGroups[] = {group::kX25519, group::kSecp256r1};
  auto supports = [&](uint16_t g) { return std::find(h.groups.begin(), h.groups.end(), g) != h.groups.end(); };
  const Bytes* share = nullptr;
  uint16_t chosen = 0;
  for (uint16_t g : kGroups) {
    for (const auto& [sg, sb] : h.shares) {
      if (!share && sg == g) share = &sb, chosen = g;
    }
  }
  uint16_t retry_group = 0;
  for (uint16_t g : kGroups) {
    if (!retry_group && supports(g) && (!share || g != chosen)) retry_group = g;
  }
  auto server_hello = [&](ByteView random, bool retry, uint16_t g, ByteView share) {
    Bytes body;
    ByteWriter w(body);
    w.U16(kVersionTls12);
    w.Raw(random);
    w.U8(static_cast<uint8_t>(h.session_id.size()));
    w.Raw(h.session_id);
    w.U16(suite_->id);
    w.U8(0);
    auto e = w.Open(2);
    const uint8_t v13[2] = {0x03, 0x04};
    Extension(w, ext::kSupportedVersions, v13);
    w.U16(ext::kKeyShare);
    auto k = w.Open(2);
    w.U16(g);
    if (!retry) {
      auto s = w.Open(2);
      w.Raw(share);
      w.Close(s);
    }
    w.Close(k);
    w.Close(e);
    return Message(HandshakeType::kServerHello, body);
  };

  if (!retried_ && (!share || config_.force_hello_retry) && retry_group != 0) {
    Bytes hrr = server_hello(ByteView(kRetryRandom, 32), true, retry_group, {});
    Bytes ch1_hash = Hash(hash, raw);
    transcript_ = Message(HandshakeType::kMessageHash, ch1_hash);
    Append(transcript_, hrr);
    retried_ = true;
    Emit(QuicLevel::kInitial, hrr);
    return base::Ok();
  }
  if (!share) return Fail(AlertError(Alert::kHandshakeFailure, "no usable key share"), 40);
  peer_params_ = std::move(h.params);
  Append(transcript_, raw);

  auto kx = NewKeyAgreement(chosen, config_.random);
  if (!kx) return Fail(kx.error(), 80);
  auto shared = (*kx)->SharedSecret(*share);
  if (!shared) return Fail(shared.error(), 47);
  uint8_t random[32];
  config_.random(std::span<uint8_t>(random, 32));
  Bytes sh = server_hello(ByteView(random, 32), false, chosen, (*kx)->PublicShare());
  Append(transcript_, sh);
  Emit(QuicLevel::kInitial, sh);

  const size_t hl = HashSize(hash);
  Bytes early = HkdfExtract(hash, {}, Bytes(hl, 0));
  Bytes derived = DeriveSecret(hash, early, "derived", Hash(hash, {}));
  handshake_secret_ = HkdfExtract(hash, derived, *shared);
  Wipe(*shared);
  client_hs_ = DeriveSecret(hash, handshake_secret_, "c hs traffic", Transcript());
  server_hs_ = DeriveSecret(hash, handshake_secret_, "s hs traffic", Transcript());
  secrets_.push_back({QuicLevel::kHandshake, suite_, client_hs_, server_hs_});

  // EncryptedExtensions, Certificate, CertificateVerify, Finished.
  Bytes flight;
  {
    Bytes body;
    ByteWriter w(body);
    auto e = w.Open(2);
    if (!alpn_.empty()) {
      w.U16(ext::kAlpn);
      auto a = w.Open(2);
      auto l = w.Open(2);
      auto p = w.Open(1);
      w.Raw(alpn_);
      w.Close(p);
      w.Close(l);
      w.Close(a);
    }
    Extension(w, kQuicTransportParametersExt, config_.transport_parameters);
    w.Close(e);
    Bytes m = Message(HandshakeType::kEncryptedExtensions, body);
    Append(transcript_, m);
    Append(flight, m);
  }
  {
    Bytes body;
    ByteWriter w(body);
    w.U8(0);
    auto list = w.Open(3);
    for (const Bytes& c : config_.certificate_chain) {
      auto one = w.Open(3);
      w.Raw(c);
      w.Close(one);
      w.U16(0);
    }
    w.Close(list);
    Bytes m = Message(HandshakeType::kCertificate, body);
    Append(transcript_, m);
    Append(flight, m);
  }
  {
    auto* pkey = static_cast<EVP_PKEY*>(key_);
    uint16_t scheme;
    const EVP_MD* md = nullptr;
    bool pss = false;
    switch (EVP_PKEY_get_base_id(pkey)) {
      case EVP_PKEY_ED25519:
        scheme = sig::kEd25519;
        break;
      case EVP_PKEY_EC:
        scheme = sig::kEcdsaSecp256r1Sha256;
        md = EVP_sha256();
        break;
      case EVP_PKEY_RSA:
        scheme = sig::kRsaPssRsaeSha256;
        md = EVP_sha256();
        pss = true;
        break;
      default:
        return Fail(AlertError(Alert::kInternalError, "unsupported server key type"), 80);
    }
    Bytes content(64, 0x20);
    Append(content, AsBytes("TLS 1.3, server CertificateVerify"));
    content.push_back(0);
    Append(content, Transcript());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    size_t sig_len = 0;
    Bytes signature;
    bool ok = EVP_DigestSignInit(ctx, &pctx, md, nullptr, pkey) == 1;
    if (ok && pss) {
      ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
    }
    ok = ok && EVP_DigestSign(ctx, nullptr, &sig_len, content.data(), content.size()) == 1;
    if (ok) {
      signature.resize(sig_len);
      ok = EVP_DigestSign(ctx, signature.data(), &sig_len, content.data(), content.size()) == 1;
      signature.resize(sig_len);
    }
    EVP_MD_CTX_free(ctx);
    if (!ok) return Fail(AlertError(Alert::kInternalError, "signing failed"), 80);
    Bytes body;
    ByteWriter w(body);
    w.U16(scheme);
    auto s = w.Open(2);
    w.Raw(signature);
    w.Close(s);
    Bytes m = Message(HandshakeType::kCertificateVerify, body);
    Append(transcript_, m);
    Append(flight, m);
  }
  {
    Bytes key = HkdfExpandLabel(hash, server_hs_, "finished", {}, hl);
    Bytes m = Message(HandshakeType::kFinished, Hmac(hash, key, Transcript()));
    Append(transcript_, m);
    Append(flight, m);
  }
  Emit(QuicLevel::kHandshake, flight);

  Bytes derived2 = DeriveSecret(hash, handshake_secret_, "derived", Hash(hash, {}));
  master_ = HkdfExtract(hash, derived2, Bytes(hl, 0));
  Bytes th = Transcript();
  Bytes client_ap = DeriveSecret(hash, master_, "c ap traffic", th);
  Bytes server_ap = DeriveSecret(hash, master_, "s ap traffic", th);
  secrets_.push_back({QuicLevel::kApplication, suite_, std::move(client_ap), std::move(server_ap)});
  state_ = State::kWaitFinished;
  return base::Ok();
}

base::Result<void> QuicServerHandshake::OnClientFinished(ByteView body) {
  const HashAlg hash = suite_->hash;
  Bytes key = HkdfExpandLabel(hash, client_hs_, "finished", {}, HashSize(hash));
  Bytes want = Hmac(hash, key, Transcript());
  if (!ConstantTimeEqual(want, body)) {
    return Fail(AlertError(Alert::kDecryptError, "the client's Finished does not verify"), 51);
  }
  state_ = State::kDone;
  done_ = true;
  return base::Ok();
}

}  // namespace platform::tls
