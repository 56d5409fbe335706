#include "platform/tls/testkit/scripted_server.h"

#include <openssl/evp.h>

#include <cstring>

#include "platform/tls/crypto.h"
#include "platform/tls/hybrid.h"
#include "platform/tls/testkit/pki.h"

namespace platform::tls::testkit {

namespace {

constexpr uint8_t kRetryRandom[32] = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c,
                                      0x02, 0x1e, 0x65, 0xb8, 0x91, 0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb,
                                      0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

}  // namespace

const Bytes* ParsedClientHello::Extension(uint16_t type) const {
  for (const auto& [t, b] : extensions) {
    if (t == type) return &b;
  }
  return nullptr;
}

base::Result<ParsedClientHello> ParseClientHello(ByteView message) {
  ParsedClientHello out;
  ByteReader r(message.subspan(std::min<size_t>(4, message.size())));
  uint16_t version;
  ByteReader suites, comp, exts;
  if (!r.U16(version) || !r.Copy(32, out.random) || !r.PrefixedBytes(1, out.session_id) || !r.Prefixed(2, suites) ||
      !r.Prefixed(1, comp) || !r.Prefixed(2, exts) || !r.Empty()) {
    return base::Fail("malformed ClientHello");
  }
  uint16_t s;
  while (suites.U16(s)) out.cipher_suites.push_back(s);
  while (!exts.Empty()) {
    uint16_t type;
    Bytes body;
    if (!exts.U16(type) || !exts.PrefixedBytes(2, body)) return base::Fail("malformed ClientHello extensions");
    out.extensions.emplace_back(type, body);
    if (type == ext::kKeyShare) {
      ByteReader k(body), list;
      if (!k.Prefixed(2, list)) return base::Fail("malformed key_share");
      while (!list.Empty()) {
        uint16_t g;
        Bytes share;
        if (!list.U16(g) || !list.PrefixedBytes(2, share)) return base::Fail("malformed key_share");
        out.key_shares.emplace_back(g, share);
      }
    }
  }
  return out;
}

namespace {
// One certificate for every scripted server of the process.
const Issued& ServerCertificate() {
  static const Issued* cert = [] {
    auto c =
        MakeCertificate({.common_name = "scripted", .dns_names = {"scripted.test"}, .key = KeyKind::kEd25519}, nullptr);
    if (!c) abort();
    return new Issued(std::move(*c));
  }();
  return *cert;
}
}  // namespace

struct ScriptedServer::State {
  const Issued& cert = ServerCertificate();
  const CipherSuiteInfo* suite = nullptr;
  Bytes transcript;
  std::optional<ParsedClientHello> hello;
  Bytes hello_raw;
  Bytes handshake_secret, server_hs, client_hs, server_ap, client_ap;
  std::unique_ptr<RecordCipher> write, read;
  Bytes in;
};

ScriptedServer::ScriptedServer() : s_(std::make_unique<State>()) { cert_der_ = s_->cert.der; }

ScriptedServer::~ScriptedServer() = default;

HashAlg ScriptedServer::hash() const { return s_->suite ? s_->suite->hash : HashAlg::kSha256; }

Bytes ScriptedServer::TranscriptHash() const { return Hash(hash(), s_->transcript); }

Bytes ScriptedServer::Message(HandshakeType type, ByteView body) {
  Bytes m;
  ByteWriter w(m);
  w.U8(static_cast<uint8_t>(type));
  w.U24(static_cast<uint32_t>(body.size()));
  w.Raw(body);
  return m;
}

Bytes ScriptedServer::Plain(ContentType type, ByteView content, uint16_t version) {
  Bytes r;
  ByteWriter w(r);
  w.U8(static_cast<uint8_t>(type));
  w.U16(version);
  w.U16(static_cast<uint16_t>(content.size()));
  w.Raw(content);
  return r;
}

base::Result<void> ScriptedServer::FromClient(ByteView bytes) {
  Append(s_->in, bytes);
  size_t at = 0;
  while (s_->in.size() - at >= 5) {
    const uint8_t* h = s_->in.data() + at;
    const size_t len = static_cast<size_t>(h[3]) << 8 | h[4];
    if (s_->in.size() - at < 5 + len) break;
    ByteView header(h, 5), body(h + 5, len);
    at += 5 + len;
    auto type = static_cast<ContentType>(h[0]);
    Bytes content;
    if (type == ContentType::kChangeCipherSpec) continue;
    if (s_->read && type == ContentType::kApplicationData) {
      BASE_RETURN_IF_ERROR(s_->read->Open(header, body, type, content));
    } else {
      content.assign(body.begin(), body.end());
    }
    client_records_.emplace_back(type, content);
    if (type != ContentType::kHandshake) continue;
    ByteReader msgs(content);
    while (!msgs.Empty()) {
      uint8_t mt;
      ByteReader mb;
      if (!msgs.U8(mt) || !msgs.Prefixed(3, mb)) return base::Fail("client handshake message split over records");
      Bytes raw = Message(static_cast<HandshakeType>(mt), mb.Rest());
      client_messages_.push_back(raw);
      switch (static_cast<HandshakeType>(mt)) {
        case HandshakeType::kClientHello: {
          auto p = ParseClientHello(raw);
          if (!p) return base::Fail(p.error());
          s_->hello = std::move(*p);
          s_->hello_raw = raw;
          Append(s_->transcript, raw);
          break;
        }
        case HandshakeType::kFinished: {
          auto c = RecordCipher::Tls13(*s_->suite, s_->client_ap);
          if (!c) return base::Fail(c.error());
          s_->read = std::move(*c);
          break;
        }
        case HandshakeType::kKeyUpdate: {
          s_->client_ap = HkdfExpandLabel(hash(), s_->client_ap, "traffic upd", {}, HashSize(hash()));
          auto c = RecordCipher::Tls13(*s_->suite, s_->client_ap);
          if (!c) return base::Fail(c.error());
          s_->read = std::move(*c);
          break;
        }
        default:
          Append(s_->transcript, raw);
          break;
      }
    }
  }
  s_->in.erase(s_->in.begin(), s_->in.begin() + static_cast<std::ptrdiff_t>(at));
  return base::Ok();
}

base::Result<Bytes> ScriptedServer::Hello(const ServerHelloOptions& o) {
  if (!s_->hello) return base::Fail("no ClientHello yet");
  const ParsedClientHello& ch = *s_->hello;
  s_->suite = FindCipherSuite(o.suite);
  std::array<uint8_t, 32> random;
  if (o.hello_retry) {
    std::memcpy(random.data(), kRetryRandom, 32);
  } else if (o.random) {
    random = *o.random;
  } else {
    SystemRandom(random);
  }
  Bytes body;
  ByteWriter w(body);
  w.U16(o.legacy_version);
  w.Raw(ByteView(random));
  const Bytes& sid = o.session_id ? *o.session_id : ch.session_id;
  w.U8(static_cast<uint8_t>(sid.size()));
  w.Raw(sid);
  w.U16(o.suite);
  w.U8(0);
  auto exts = w.Open(2);
  if (o.selected_version) {
    w.U16(ext::kSupportedVersions);
    w.U16(2);
    w.U16(*o.selected_version);
  }
  Bytes shared;
  if (o.hello_retry) {
    if (!o.retry_without_group) {
      w.U16(ext::kKeyShare);
      w.U16(2);
      w.U16(o.group);
    }
    if (!o.cookie.empty()) {
      w.U16(ext::kCookie);
      auto c = w.Open(2);
      auto cc = w.Open(2);
      w.Raw(o.cookie);
      w.Close(cc);
      w.Close(c);
    }
  } else {
    // A real server side for every group, the hybrids included; without a client share
    // of the group, a fresh share of the server's own.
    Bytes server_share;
    for (const auto& [g, share] : ch.key_shares) {
      if (g != o.group) continue;
      auto r = ServerKeyShare(o.group, share, SystemRandom);
      if (r) {
        shared = std::move(r->shared_secret);
        server_share = std::move(r->share);
      }
    }
    if (server_share.empty()) {
      auto kx = NewKeyAgreement(o.group, SystemRandom);
      if (!kx) return base::Fail(kx.error());
      server_share.assign((*kx)->PublicShare().begin(), (*kx)->PublicShare().end());
    }
    w.U16(ext::kKeyShare);
    auto k = w.Open(2);
    w.U16(o.group);
    auto ks = w.Open(2);
    w.Raw(server_share);
    w.Close(ks);
    w.Close(k);
  }
  for (const auto& [t, b] : o.extra_extensions) {
    w.U16(t);
    auto e = w.Open(2);
    w.Raw(b);
    w.Close(e);
  }
  w.Close(exts);
  Bytes msg = Message(HandshakeType::kServerHello, body);
  if (o.hello_retry) {
    Bytes h = Hash(hash(), s_->transcript);
    s_->transcript = Message(HandshakeType::kMessageHash, h);
    Append(s_->transcript, msg);
  } else {
    Append(s_->transcript, msg);
    if (s_->suite && s_->suite->tls13() && !shared.empty()) BASE_RETURN_IF_ERROR(DeriveHandshake(shared));
  }
  return Plain(ContentType::kHandshake, msg);
}

base::Result<void> ScriptedServer::DeriveHandshake(ByteView shared) {
  const HashAlg h = hash();
  const size_t hl = HashSize(h);
  Bytes early = HkdfExtract(h, {}, Bytes(hl, 0));
  Bytes derived = DeriveSecret(h, early, "derived", Hash(h, {}));
  s_->handshake_secret = HkdfExtract(h, derived, shared);
  Bytes th = TranscriptHash();
  s_->client_hs = DeriveSecret(h, s_->handshake_secret, "c hs traffic", th);
  s_->server_hs = DeriveSecret(h, s_->handshake_secret, "s hs traffic", th);
  auto wc = RecordCipher::Tls13(*s_->suite, s_->server_hs);
  auto rc = RecordCipher::Tls13(*s_->suite, s_->client_hs);
  if (!wc || !rc) return base::Fail("key setup failed");
  s_->write = std::move(*wc);
  s_->read = std::move(*rc);
  return base::Ok();
}

base::Result<Bytes> ScriptedServer::Flight(const FlightOptions& o) {
  const ExtensionBytes& ee = o.encrypted_extensions;
  if (!s_->write) return base::Fail("no handshake keys");
  const HashAlg h = hash();
  Bytes all;
  Bytes body;
  {
    ByteWriter w(body);
    auto e = w.Open(2);
    for (const auto& [t, b] : ee) {
      w.U16(t);
      auto x = w.Open(2);
      w.Raw(b);
      w.Close(x);
    }
    w.Close(e);
  }
  Bytes m = Message(HandshakeType::kEncryptedExtensions, body);
  Append(s_->transcript, m);
  Append(all, m);

  body.clear();
  {
    ByteWriter w(body);
    w.U8(0);
    auto list = w.Open(3);
    auto c = w.Open(3);
    w.Raw(cert_der_);
    w.Close(c);
    w.U16(0);
    w.Close(list);
  }
  m = Message(HandshakeType::kCertificate, body);
  Append(s_->transcript, m);
  Append(all, m);

  Bytes content(64, 0x20);
  Append(content, AsBytes("TLS 1.3, server CertificateVerify"));
  content.push_back(0);
  Append(content, TranscriptHash());
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t sig_len = 64;
  Bytes sig(64);
  if (EVP_DigestSignInit(md, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(s_->cert.key)) != 1 ||
      EVP_DigestSign(md, sig.data(), &sig_len, content.data(), content.size()) != 1) {
    EVP_MD_CTX_free(md);
    return base::Fail("signing failed");
  }
  EVP_MD_CTX_free(md);
  if (o.corrupt_signature) sig[10] ^= 1;
  body.clear();
  {
    ByteWriter w(body);
    w.U16(sig::kEd25519);
    auto s = w.Open(2);
    w.Raw(sig);
    w.Close(s);
  }
  m = Message(HandshakeType::kCertificateVerify, body);
  Append(s_->transcript, m);
  Append(all, m);

  Bytes key = HkdfExpandLabel(h, s_->server_hs, "finished", {}, HashSize(h));
  Bytes verify = Hmac(h, key, TranscriptHash());
  if (o.corrupt_finished) verify[0] ^= 1;
  m = Message(HandshakeType::kFinished, verify);
  Append(s_->transcript, m);
  Append(all, m);

  Bytes record = Seal(ContentType::kHandshake, all);
  Bytes th = TranscriptHash();
  Bytes derived = DeriveSecret(h, s_->handshake_secret, "derived", Hash(h, {}));
  Bytes master = HkdfExtract(h, derived, Bytes(HashSize(h), 0));
  s_->client_ap = DeriveSecret(h, master, "c ap traffic", th);
  s_->server_ap = DeriveSecret(h, master, "s ap traffic", th);
  auto wc = RecordCipher::Tls13(*s_->suite, s_->server_ap);
  if (!wc) return base::Fail(wc.error());
  s_->write = std::move(*wc);
  return record;
}

Bytes ScriptedServer::SealHandshake(ByteView messages) {
  Append(s_->transcript, messages);
  return Seal(ContentType::kHandshake, messages);
}

Bytes ScriptedServer::Seal(ContentType type, ByteView content) {
  if (!s_->write) return Plain(type, content);
  Bytes out;
  s_->write->Seal(type, content, out);
  return out;
}

Bytes ScriptedServer::KeyUpdate(bool request_peer) {
  const uint8_t v = request_peer ? 1 : 0;
  Bytes record = Seal(ContentType::kHandshake, Message(HandshakeType::kKeyUpdate, ByteView(&v, 1)));
  s_->server_ap = HkdfExpandLabel(hash(), s_->server_ap, "traffic upd", {}, HashSize(hash()));
  auto wc = RecordCipher::Tls13(*s_->suite, s_->server_ap);
  if (wc) s_->write = std::move(*wc);
  return record;
}

}  // namespace platform::tls::testkit
