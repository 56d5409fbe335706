// The server side of the QUIC handshake: a compact TLS 1.3 server without records.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "platform/tls/errors.h"
#include "platform/tls/handshake.h"
#include "platform/tls/quic.h"

namespace platform::tls {

namespace {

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
  bool status_request = false;  // status_request of type OCSP
  bool psk_dhe = false;         // psk_key_exchange_modes offers psk_dhe_ke
  bool early_data = false;
  // pre_shared_key: the first identity and its binder, and the size of the binders' list
  // with its length (what the binder does not cover at the hello's end).
  bool has_psk = false;
  Bytes psk_identity, psk_binder;
  uint32_t psk_age = 0;
  size_t psk_binders_size = 0;
};

base::Result<Hello> ParseHello(ByteView body) {
  auto bad = [](std::string_view what) { return base::Fail(AlertError(Alert::kDecodeError, what)); };
  Hello h;
  ByteReader r(body), suites, comp, exts;
  uint16_t version;
  ByteView random;
  // The version and random are read only to move past them, and the compression list is not looked
  // at; support for TLS 1.3 is judged from supported_versions.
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
      // An empty list is accepted: a client may send one to ask for a HelloRetryRequest. The share
      // bytes are not checked here; that is left to the key agreement in OnClientHello.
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
      case ext::kStatusRequest: {
        uint8_t t;
        h.status_request = e.U8(t) && t == 1;
        break;
      }
      // Only the first entry is read, and only if its type is 0, host_name. Anything else leaves
      // the name empty and does not fail the hello.
      case ext::kServerName: {
        ByteReader l, n;
        uint8_t t;
        if (e.Prefixed(2, l) && l.U8(t) && t == 0 && l.Prefixed(2, n)) {
          h.server_name.assign(reinterpret_cast<const char*>(n.Rest().data()), n.Rest().size());
        }
        break;
      }
      case ext::kPskKeyExchangeModes: {
        ByteReader l;
        uint8_t m;
        if (!e.Prefixed(1, l)) return bad("malformed psk_key_exchange_modes");
        while (l.U8(m)) h.psk_dhe |= m == 1;
        break;
      }
      case ext::kPreSharedKey: {
        ByteReader ids, id, binders, binder;
        uint32_t age;
        // Only the first identity is read; later ones in the list are ignored, which is why the
        // ServerHello can name index 0.
        if (!e.Prefixed(2, ids) || !ids.Prefixed(2, id) || id.Empty() || !ids.U32(age)) {
          return bad("malformed pre_shared_key");
        }
        // Taken before the list is read, so that its two length bytes count. A single 32-byte
        // binder gives 2 + 1 + 32 = 35, the number of bytes AcceptPsk cuts off the hello's end.
        const size_t binders_at = e.Left();
        if (!e.Prefixed(2, binders) || !e.Empty() || !binders.Prefixed(1, binder) || binder.Left() < 32) {
          return bad("malformed pre_shared_key");
        }
        // It must come last (RFC 8446 section 4.2.11).
        if (!exts.Empty()) return base::Fail(AlertError(Alert::kIllegalParameter, "pre_shared_key is not last"));
        h.has_psk = true;
        h.psk_identity.assign(id.Rest().begin(), id.Rest().end());
        h.psk_age = age;
        h.psk_binder.assign(binder.Rest().begin(), binder.Rest().end());
        h.psk_binders_size = binders_at;
        break;
      }
      case ext::kEarlyData:
        if (!e.Empty()) return bad("malformed early_data");
        h.early_data = true;
        break;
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

// The CertificateVerify scheme for the server's key: Ed25519, ECDSA with SHA-256 or RSA-PSS
// with SHA-256; 0 for other keys.
uint16_t SchemeFor(EVP_PKEY* key) {
  // An EC key's curve is not looked at, so a configured EC key has to be P-256 to fit the scheme
  // returned.
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_ED25519:
      return sig::kEd25519;
    case EVP_PKEY_EC:
      return sig::kEcdsaSecp256r1Sha256;
    case EVP_PKEY_RSA:
      return sig::kRsaPssRsaeSha256;
    default:
      return 0;
  }
}

base::Result<Bytes> Sign(EVP_PKEY* key, uint16_t scheme, ByteView content) {
  // Ed25519 does its own hashing: OpenSSL expects a null digest for it and supports it only
  // through the one-shot EVP_DigestSign used below.
  const EVP_MD* md = scheme == sig::kEd25519 ? nullptr : EVP_sha256();
  const bool pss = scheme == sig::kRsaPssRsaeSha256;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  size_t sig_len = 0;
  Bytes signature;
  bool ok = EVP_DigestSignInit(ctx, &pctx, md, nullptr, key) == 1;
  if (ok && pss) {
    // OpenSSL would otherwise pad RSA with PKCS #1 v1.5. TLS 1.3 requires PSS with a salt as long
    // as the digest. pctx belongs to ctx and is freed with it.
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  }
  // The first call gives only an upper bound. A DER-encoded ECDSA signature varies in length, for
  // P-256 up to 72 bytes, so the buffer is cut to the size the second call reports.
  ok = ok && EVP_DigestSign(ctx, nullptr, &sig_len, content.data(), content.size()) == 1;
  if (ok) {
    signature.resize(sig_len);
    ok = EVP_DigestSign(ctx, signature.data(), &sig_len, content.data(), content.size()) == 1;
    signature.resize(sig_len);
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) return base::Fail(AlertError(Alert::kInternalError, "signing failed"));
  return signature;
}

// Written first in a ticket and compared in OpenQuicTicket. It has to change with the layout, so
// that a ticket in another layout is refused instead of misread.
constexpr uint8_t kTicketVersion = 2;
constexpr std::string_view kTicketAad = "quic session ticket";

}  // namespace

// The result is nonce, ciphertext and tag in one buffer, or empty on failure, which SendTicket
// takes to mean that no ticket is sent.
Bytes SealQuicTicket(ByteView key, const QuicServerHandshake::Ticket& t, const RandomFn& random) {
  auto aead = Aead::New(AeadAlg::kAes256Gcm, key);
  // The bounds are those of the length prefixes written below; a longer value would have its
  // length cut by the cast, and the ticket would not parse.
  if (!aead || t.alpn.size() > 255 || t.server_name.size() > 0xffff || t.psk.size() > 255 ||
      t.transport_parameters.size() > 0xffff) {
    return {};
  }
  Bytes plain;
  {
    ByteWriter w(plain);
    // The fixed fields and prefixes take 21 bytes. With "h3", an 11-byte server name, a 32-byte
    // PSK and 50 bytes of parameters the plaintext is 21 + 2 + 11 + 32 + 50 = 116 bytes.
    w.U8(kTicketVersion);
    w.U32(static_cast<uint32_t>(t.issued_ms >> 32));
    w.U32(static_cast<uint32_t>(t.issued_ms));
    w.U32(t.age_add);
    w.U16(t.cipher_suite);
    w.U8(static_cast<uint8_t>(t.alpn.size()));
    w.Raw(AsBytes(t.alpn));
    w.U16(static_cast<uint16_t>(t.server_name.size()));
    w.Raw(AsBytes(t.server_name));
    w.U8(static_cast<uint8_t>(t.psk.size()));
    w.Raw(t.psk);
    w.U16(static_cast<uint16_t>(t.transport_parameters.size()));
    w.Raw(t.transport_parameters);
  }
  Bytes out(kAeadNonceSize + plain.size() + kAeadTagSize);
  // A nonce must not repeat under one AES-GCM key, and the connections of a server share this key,
  // so each ticket draws its own at random.
  random(std::span<uint8_t>(out).first(kAeadNonceSize));
  const ByteView parts[] = {plain};
  const bool ok =
      (*aead)->Seal(ByteView(out).first(kAeadNonceSize), AsBytes(kTicketAad), parts, out.data() + kAeadNonceSize);
  // The plaintext holds the PSK, so it is cleared before the result is looked at, on failure as
  // well.
  Wipe(plain);
  if (!ok) return {};
  return out;
}

std::optional<QuicServerHandshake::Ticket> OpenQuicTicket(ByteView key, ByteView ticket) {
  // Leaves at least one byte of plaintext and keeps the subtraction below from wrapping around.
  if (ticket.size() < kAeadNonceSize + kAeadTagSize + 1) return std::nullopt;
  auto aead = Aead::New(AeadAlg::kAes256Gcm, key);
  if (!aead) return std::nullopt;
  Bytes plain(ticket.size() - kAeadNonceSize - kAeadTagSize);
  if (!(*aead)->Open(ticket.first(kAeadNonceSize), AsBytes(kTicketAad), ticket.subspan(kAeadNonceSize), plain.data())) {
    return std::nullopt;
  }
  QuicServerHandshake::Ticket t;
  ByteReader r(plain);
  uint8_t version;
  uint32_t hi, lo;
  ByteReader alpn, name, psk, params;
  const bool ok = r.U8(version) && version == kTicketVersion && r.U32(hi) && r.U32(lo) && r.U32(t.age_add) &&
                  r.U16(t.cipher_suite) && r.Prefixed(1, alpn) && r.Prefixed(2, name) && r.Prefixed(1, psk) &&
                  r.Prefixed(2, params) && r.Empty();
  if (ok) {
    t.issued_ms = static_cast<uint64_t>(hi) << 32 | lo;
    t.alpn.assign(reinterpret_cast<const char*>(alpn.Rest().data()), alpn.Rest().size());
    t.server_name.assign(reinterpret_cast<const char*>(name.Rest().data()), name.Rest().size());
    t.psk.assign(psk.Rest().begin(), psk.Rest().end());
    t.transport_parameters.assign(params.Rest().begin(), params.Rest().end());
  }
  Wipe(plain);
  if (!ok) return std::nullopt;
  return t;
}

QuicServerHandshake::QuicServerHandshake(QuicServerConfig config) : config_(std::move(config)) {
  if (!config_.random) config_.random = SystemRandom;
  if (config_.private_key_pem.empty()) return;  // a chooser supplies the key per client
  // The constructor cannot return an error. A PEM that does not parse leaves key_ null, and
  // OnClientHello reports it.
  BIO* bio = BIO_new_mem_buf(config_.private_key_pem.data(), static_cast<int>(config_.private_key_pem.size()));
  if (bio) {
    key_ = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
  }
}

QuicServerHandshake::~QuicServerHandshake() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

base::Result<void> QuicServerHandshake::Provide(QuicLevel level, ByteView data) {
  if (error_) return base::Fail(*error_);
  // Each state accepts a single level: Initial until a hello has been answered with a ServerHello,
  // then Handshake until the client's Finished. After that only empty data passes.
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
    // Copied out whole, header included, because the transcript and the binder hash cover the
    // header too, and the erase below would invalidate a view.
    Bytes raw(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(4 + len));
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(4 + len));
    const auto type = static_cast<HandshakeType>(raw[0]);
    if (state_ == State::kWaitHello && type == HandshakeType::kClientHello) {
      BASE_RETURN_IF_ERROR(OnClientHello(raw));
    } else if (state_ == State::kWaitFinished && type == HandshakeType::kFinished) {
      BASE_RETURN_IF_ERROR(OnClientFinished(raw));
    } else {
      return Fail(AlertError(Alert::kUnexpectedMessage, fmt::format("unexpected handshake message {}", raw[0])), 10);
    }
  }
  return base::Ok();
}

// Runs once, or twice when a HelloRetryRequest was sent. It settles certificate, suite, protocol
// and group, then asks for a retry or checks the ticket, and at last sends the server's flight and
// queues the keys. What the first pass chose (key, suite, protocol) is kept in members and not
// chosen again.
base::Result<void> QuicServerHandshake::OnClientHello(ByteView raw) {
  auto parsed = ParseHello(raw.subspan(4));
  if (!parsed) return Fail(parsed.error(), 50);
  Hello& h = *parsed;
  server_name_ = h.server_name;
  if (!h.tls13) return Fail(AlertError(Alert::kProtocolVersion, "the client does not offer TLS 1.3"), 70);
  if (!h.has_params) return Fail(AlertError(Alert::kMissingExtension, "no QUIC transport parameters"), 109);
  if (config_.choose_certificate && !chosen_key_) {
    // Once per client: a second ClientHello after a HelloRetryRequest keeps the choice.
    auto chosen = config_.choose_certificate(server_name_);
    if (!chosen) {
      return Fail(AlertError(Alert::kUnrecognizedName, "no certificate for the server name: " + chosen.error().Text()),
                  112);
    }
    if (!chosen->key || chosen->chain.empty()) {
      return Fail(AlertError(Alert::kInternalError, "the chosen certificate has no key or no chain"), 80);
    }
    config_.certificate_chain = std::move(chosen->chain);
    chosen_key_ = std::move(chosen->key);
    ocsp_response_ = std::move(chosen->ocsp_response);
  }
  if (!key_ && !chosen_key_) return Fail(AlertError(Alert::kInternalError, "the server key cannot be read"), 80);
  // Kept from the first hello, because after a retry the transcript already runs on this suite's
  // hash. The server's order decides: a client listing ChaCha20 before AES-256 gets AES-256.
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
  // The first group the client supports, other than the one whose share would be used. With an
  // X25519 share and both groups listed this is secp256r1, and it matters only for a forced retry.
  // It stays 0 when nothing fits, and then no retry is sent.
  uint16_t retry_group = 0;
  for (uint16_t g : kGroups) {
    if (!retry_group && supports(g) && (!share || g != chosen)) retry_group = g;
  }
  auto server_hello = [&](ByteView random, ExtensionBytes extensions) {
    return ServerHelloMessage({.random = random,
                               .session_id = h.session_id,
                               .cipher_suite = suite_->id,
                               .extensions = std::move(extensions)});
  };

  if (!retried_ && (!share || config_.force_hello_retry) && retry_group != 0) {
    Bytes hrr = server_hello(kHelloRetryRequestRandom, {{ext::kSupportedVersions, SelectedVersionBody(kVersionTls13)},
                                                        {ext::kKeyShare, RetryKeyShareBody(retry_group)}});
    transcript_ = std::make_unique<RunningHash>(hash);
    // After a retry TLS 1.3 replaces the first hello in the transcript by a message_hash message
    // holding its hash. The prefix is also kept as bytes, because the binder of the second hello
    // is computed over it.
    hrr_prefix_ = HandshakeMessageBytes(HandshakeType::kMessageHash, Hash(hash, raw));
    Append(hrr_prefix_, hrr);
    transcript_->Update(hrr_prefix_);
    retried_ = true;
    Emit(QuicLevel::kInitial, hrr);
    // state_ stays at kWaitHello, and retried_ makes a second hello without a usable share fail
    // below.
    return base::Ok();
  }
  if (!share) return Fail(AlertError(Alert::kHandshakeFailure, "no usable key share"), 40);
  std::optional<Ticket> resumed;
  if (h.has_psk && h.psk_dhe && !config_.ticket_key.empty()) {
    auto accepted = AcceptPsk(raw, h.psk_identity, h.psk_age, h.psk_binder, h.psk_binders_size);
    if (!accepted) return base::Fail(accepted.error());
    resumed = std::move(*accepted);
  }
  resumed_ = resumed.has_value();
  peer_params_ = std::move(h.params);
  if (!transcript_) transcript_ = std::make_unique<RunningHash>(hash);
  // The early secret below covers the transcript up to this hello, so the ServerHello is added
  // only later.
  transcript_->Update(raw);
  // 0-RTT on the first hello only: after a HelloRetryRequest the client sends none.
  if (resumed && h.early_data && !retried_ && age_matches_ && config_.accept_early_data &&
      resumed->cipher_suite == suite_->id && config_.accept_early_data(h.psk_identity, resumed->transport_parameters)) {
    // accept_early_data is the last condition, so it is asked only about a hello that meets the
    // rest. The suites must be equal here, while resumption alone needs only the same hash. The
    // server only reads with this secret, so the write half stays empty.
    early_accepted_ = true;
    early_ = QuicSecrets{QuicLevel::kApplication,
                         suite_,
                         KeySchedule(hash, resumed->psk).ClientEarlyTraffic(transcript_->Current()),
                         {}};
  }
  early_offered_ = h.early_data;

  auto kx = NewKeyAgreement(chosen, config_.random);
  if (!kx) return Fail(kx.error(), 80);
  auto shared = (*kx)->SharedSecret(*share);
  if (!shared) return Fail(shared.error(), 47);
  uint8_t random[32];
  config_.random(std::span<uint8_t>(random, 32));
  ExtensionBytes sh_exts = {{ext::kSupportedVersions, SelectedVersionBody(kVersionTls13)},
                            {ext::kKeyShare, KeyShareBody(chosen, (*kx)->PublicShare())}};
  if (resumed) sh_exts.emplace_back(ext::kPreSharedKey, Bytes{0, 0});  // the first identity
  Bytes sh = server_hello(ByteView(random, 32), std::move(sh_exts));
  transcript_->Update(sh);
  Emit(QuicLevel::kInitial, sh);

  keys_ = resumed ? std::make_unique<KeySchedule>(hash, resumed->psk) : std::make_unique<KeySchedule>(hash);
  if (resumed) Wipe(resumed->psk);
  keys_->DeriveHandshakeSecrets(*shared, transcript_->Current());
  Wipe(*shared);
  secrets_.push_back(
      {QuicLevel::kHandshake, suite_, keys_->client_handshake_traffic(), keys_->server_handshake_traffic()});

  auto* pkey = chosen_key_ ? chosen_key_.get() : static_cast<EVP_PKEY*>(key_);
  const uint16_t scheme = SchemeFor(pkey);
  if (scheme == 0) return Fail(AlertError(Alert::kInternalError, "unsupported server key type"), 80);
  ServerFlightSpec flight;
  if (!alpn_.empty()) flight.encrypted_extensions.emplace_back(ext::kAlpn, SelectedAlpnBody(alpn_));
  flight.encrypted_extensions.emplace_back(kQuicTransportParametersExt, config_.transport_parameters);
  if (early_accepted_) flight.encrypted_extensions.emplace_back(ext::kEarlyData, Bytes{});
  flight.certificate_chain = config_.certificate_chain;
  // A staple only for a client that asked for one (RFC 8446 section 4.4.2.1).
  if (h.status_request) flight.leaf_ocsp_response = ocsp_response_;
  flight.signature_scheme = scheme;
  flight.sign = [pkey, scheme](ByteView content) { return Sign(pkey, scheme, content); };
  // A handshake resumed with a PSK carries no Certificate or CertificateVerify; the PSK
  // authenticates the server.
  flight.resumed = resumed_;
  auto messages = BuildServerFlight(flight, *keys_, *transcript_);
  if (!messages) return Fail(messages.error(), 80);
  Emit(QuicLevel::kHandshake, *messages);

  // These secrets cover the transcript through the server's Finished, so they are derived after
  // the flight is built and before the client's Finished is added.
  keys_->DeriveApplicationSecrets(transcript_->Current());
  // Queued before the client's Finished is verified, so the server can already send at this level;
  // HandshakeDone stays false until then.
  secrets_.push_back(
      {QuicLevel::kApplication, suite_, keys_->client_application_traffic(), keys_->server_application_traffic()});
  state_ = State::kWaitFinished;
  return base::Ok();
}

base::Result<void> QuicServerHandshake::OnClientFinished(ByteView raw) {
  Bytes want = keys_->ClientFinished(transcript_->Current());
  if (!ConstantTimeEqual(want, raw.subspan(4))) {
    return Fail(AlertError(Alert::kDecryptError, "the client's Finished does not verify"), 51);
  }
  transcript_->Update(raw);
  state_ = State::kDone;
  done_ = true;
  // The client's Finished is in the transcript by now, as the resumption secret in SendTicket
  // requires.
  if (!config_.ticket_key.empty()) SendTicket();
  return base::Ok();
}

std::chrono::system_clock::time_point QuicServerHandshake::Now() const {
  return config_.clock ? config_.clock() : std::chrono::system_clock::now();
}

static uint64_t MillisOf(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

// Has three outcomes: the ticket, to resume; nullopt, to go on with a full handshake; or an error
// that ends the connection, for a binder that does not verify. suite_ and alpn_ must be settled
// before the call.
base::Result<std::optional<QuicServerHandshake::Ticket>> QuicServerHandshake::AcceptPsk(ByteView raw, ByteView identity,
                                                                                        uint32_t obfuscated_age,
                                                                                        ByteView binder,
                                                                                        size_t binders_size) {
  auto t = OpenQuicTicket(config_.ticket_key, identity);
  // A ticket we cannot read (another key, an older server) means a full handshake.
  if (!t) return std::optional<Ticket>();
  const uint64_t now = MillisOf(Now());
  // The first test keeps the subtraction from wrapping when the clock went back. The lifetime is
  // widened to 64 bits because seconds times 1000 can overflow 32. A ticket at exactly its
  // lifetime has expired.
  const bool fresh = now >= t->issued_ms && now - t->issued_ms < uint64_t{config_.ticket_lifetime_seconds} * 1000;
  // The client's idea of the ticket's age against ours: a replayed or held-back hello
  // drifts out of the window (RFC 8446 section 8.3).
  const int64_t client_age = static_cast<uint32_t>(obfuscated_age - t->age_add);
  // Both ages are in milliseconds, and the client's is recovered modulo 2^32: with age_add
  // 4294967040 and an age of 1000 the client sends 744, and 744 - 4294967040 wraps back to 1000.
  // Against a server age of 1400 the difference of 400 is within the default window of 10000.
  const int64_t server_age = static_cast<int64_t>(now - std::min(now, t->issued_ms));
  age_matches_ = std::abs(client_age - server_age) <= config_.early_data_window.count();
  const CipherSuiteInfo* ts = FindCipherSuite(t->cipher_suite);
  // A PSK is tied to a hash, not to a whole suite, so a ticket from AES-128-GCM with SHA-256 can
  // resume under ChaCha20-Poly1305. Name and protocol must be unchanged.
  if (!fresh || !ts || ts->hash != suite_->hash || t->alpn != alpn_ || t->server_name != server_name_) {
    Wipe(t->psk);
    return std::optional<Ticket>();
  }
  // The binder covers the hello up to its binders, after what came before it.
  Bytes partial = hrr_prefix_;
  Append(partial, raw.first(raw.size() - binders_size));
  const Bytes want = KeySchedule(suite_->hash, t->psk).ResumptionBinder(Hash(suite_->hash, partial));
  if (!ConstantTimeEqual(want, binder)) {
    Wipe(t->psk);
    (void)Fail(AlertError(Alert::kDecryptError, "the PSK binder does not verify"), 51);
    return base::Fail(*error_);
  }
  return std::optional<Ticket>(std::move(*t));
}

void QuicServerHandshake::SendTicket() {
  const HashAlg hash = suite_->hash;
  Bytes rms = keys_->ResumptionMasterSecret(transcript_->Current());
  const Bytes nonce = {0};  // one ticket per connection
  Ticket t;
  t.issued_ms = MillisOf(Now());
  uint8_t add[4];
  // The random offset hides the ticket's age on the wire; it is sealed in the ticket so that
  // AcceptPsk can subtract it.
  config_.random(std::span<uint8_t>(add, 4));
  t.age_add = static_cast<uint32_t>(add[0]) << 24 | static_cast<uint32_t>(add[1]) << 16 |
              static_cast<uint32_t>(add[2]) << 8 | add[3];
  t.cipher_suite = suite_->id;
  t.alpn = alpn_;
  t.server_name = server_name_;
  // The client derives the same PSK from its own resumption secret and the nonce sent below, so
  // the PSK travels only inside the sealed ticket.
  t.psk = KeySchedule::ResumptionPsk(hash, rms, nonce);
  t.transport_parameters = config_.transport_parameters;
  Wipe(rms);
  const Bytes sealed = SealQuicTicket(config_.ticket_key, t, config_.random);
  Wipe(t.psk);
  // A ticket that cannot be sealed is skipped quietly; the handshake is already complete without
  // it.
  if (sealed.empty()) return;
  Bytes body;
  {
    ByteWriter w(body);
    w.U32(config_.ticket_lifetime_seconds);
    w.U32(t.age_add);
    w.U8(static_cast<uint8_t>(nonce.size()));
    w.Raw(nonce);
    w.U16(static_cast<uint16_t>(sealed.size()));
    w.Raw(sealed);
    // early_data with the largest size, as QUIC wants it (RFC 9001 section 4.6.1).
    auto exts = w.Open(2);
    w.U16(ext::kEarlyData);
    w.U16(4);
    w.U32(0xffffffff);
    w.Close(exts);
  }
  Emit(QuicLevel::kApplication, HandshakeMessageBytes(HandshakeType::kNewSessionTicket, body));
}

}  // namespace platform::tls
