/*
 * Plays the server side of a TLS 1.2 ECDHE handshake in memory. Hello answers a ClientHello
 * already given to FromClient and keeps the ephemeral key; the client's key exchange, again
 * through FromClient, yields the master secret and both record ciphers; Finish then closes the
 * handshake. Signature, secrets and Finished values all rest on the shared State, above all on the
 * two randoms and the raw transcript, so messages have to be appended in the order they cross the
 * wire.
 */
#include "platform/tls/testkit/scripted_server12.h"

#include <openssl/evp.h>

#include <array>
#include <cstring>

#include "platform/tls/crypto.h"
#include "platform/tls/key_agreement.h"
#include "platform/tls/testkit/pki.h"

namespace platform::tls::testkit {

namespace {
// Created once per process and never deleted, so State can hold a plain reference to it.
const Issued& EcdsaCertificate() {
  static const Issued* cert = [] {
    auto c = MakeCertificate({.common_name = "scripted12", .dns_names = {"scripted.test"}, .key = KeyKind::kEcdsaP256},
                             nullptr);
    if (!c) abort();
    return new Issued(std::move(*c));
  }();
  return *cert;
}
}  // namespace

struct ScriptedServer12::State {
  const Issued& cert = EcdsaCertificate();
  std::optional<ParsedClientHello> hello;
  // Drawn once in the constructor. The same value goes into the ServerHello, the signed parameters
  // and the key derivation, which have to agree.
  std::array<uint8_t, 32> random{};
  HashAlg hash = HashAlg::kSha256;
  const CipherSuiteInfo* suite = nullptr;
  bool ems = false;
  Bytes transcript;
  Bytes in;
  Bytes hs;  // handshake bytes not yet a whole message
  std::unique_ptr<KeyAgreement> kx;
  Bytes master;
  // `pending_read` is ready from the ClientKeyExchange on but becomes `read` only at the client's
  // change_cipher_spec, since records up to that point are plaintext.
  std::unique_ptr<RecordCipher> read, write, pending_read;
};

ScriptedServer12::ScriptedServer12() : s_(std::make_unique<State>()) { SystemRandom(s_->random); }
ScriptedServer12::~ScriptedServer12() = default;

bool ScriptedServer12::extended_master_secret() const { return s_->ems; }

base::Result<Bytes> ScriptedServer12::Hello(const Flight12Options& o) {
  if (!s_->hello) return base::Fail("no ClientHello yet");
  s_->suite = FindCipherSuite(o.suite);
  // An unknown suite leaves the hash as it was. The flight can still be sent, but a
  // ClientKeyExchange is then refused.
  if (s_->suite) s_->hash = s_->suite->hash;
  // Set only when the option is on and the client offered the extension. It decides both the
  // ServerHello's answer and how the master secret is computed later.
  s_->ems = o.extended_master_secret && s_->hello->Extension(ext::kExtendedMasterSecret);
  Bytes out;
  // The transcript takes the message without its record header; `out` gets it wrapped in a record
  // of its own.
  auto add = [&](HandshakeType type, ByteView body) {
    Bytes m = ScriptedServer::Message(type, body);
    Append(s_->transcript, m);
    Append(out, ScriptedServer::Plain(ContentType::kHandshake, m));
  };

  Bytes body;
  {
    ByteWriter w(body);
    w.U16(kVersionTls12);
    w.Raw(s_->random);
    w.U8(0);  // no session id: nothing to resume later
    w.U16(o.suite);
    w.U8(0);
    auto exts = w.Open(2);
    w.U16(ext::kRenegotiationInfo);
    auto ri = w.Open(2);
    // The option holds the extension's body including its inner length byte: the default {0} is an
    // empty value and goes out with an outer length of 1.
    w.Raw(o.renegotiation_info);
    w.Close(ri);
    if (s_->ems) {
      w.U16(ext::kExtendedMasterSecret);
      w.U16(0);
    }
    w.U16(ext::kEcPointFormats);
    // Two bytes of body: a list length of 1, then format 0, uncompressed points.
    w.U16(2);
    w.U8(1);
    w.U8(0);
    for (const auto& [type, data] : o.extra_extensions) {
      w.U16(type);
      auto e = w.Open(2);
      w.Raw(data);
      w.Close(e);
    }
    w.Close(exts);
  }
  add(HandshakeType::kServerHello, body);

  body.clear();
  {
    ByteWriter w(body);
    // Two nested 24-bit lengths, for the list and for its single entry: a 500-byte certificate
    // gives 503 outside and 500 inside.
    auto list = w.Open(3);
    auto one = w.Open(3);
    w.Raw(s_->cert.der);
    w.Close(one);
    w.Close(list);
  }
  add(HandshakeType::kCertificate, body);

  // When this is left out no ephemeral key is made, and on a fresh server a later
  // ClientKeyExchange fails for lack of it.
  if (!o.omit_server_key_exchange) {
    auto kx = NewKeyAgreement(o.group, SystemRandom);
    if (!kx) return base::Fail(kx.error());
    s_->kx = std::move(*kx);
    Bytes params;
    {
      ByteWriter w(params);
      w.U8(3);  // named curve
      w.U16(o.group);
      auto p = w.Open(1);
      w.Raw(s_->kx->PublicShare());
      w.Close(p);
    }
    // The signature covers client random, server random and parameters, which ties the ephemeral
    // key to this handshake. With X25519 that is 32 + 32 + 36 = 100 bytes, the 36 being curve type
    // 1, group 2, length 1 and share 32.
    Bytes signed_data(s_->hello->random.begin(), s_->hello->random.end());
    Append(signed_data, s_->random);
    Append(signed_data, params);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    size_t sig_len = 0;
    Bytes sig;
    // The call with a null buffer returns the largest possible size. A DER-encoded ECDSA signature
    // varies in length, so the second resize trims it to what was written.
    bool ok = EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, static_cast<EVP_PKEY*>(s_->cert.key)) == 1 &&
              EVP_DigestSign(md, nullptr, &sig_len, signed_data.data(), signed_data.size()) == 1;
    if (ok) {
      sig.resize(sig_len);
      ok = EVP_DigestSign(md, sig.data(), &sig_len, signed_data.data(), signed_data.size()) == 1;
      sig.resize(sig_len);
    }
    EVP_MD_CTX_free(md);
    if (!ok) return base::Fail("signing failed");
    if (o.corrupt_signature) sig[sig.size() / 2] ^= 1;
    body = params;
    ByteWriter w(body);
    // Written as the option says, while the signing above uses SHA-256 with the P-256 key
    // regardless. Another scheme is therefore a false claim for the client to notice.
    w.U16(o.scheme);
    auto s = w.Open(2);
    w.Raw(sig);
    w.Close(s);
    add(HandshakeType::kServerKeyExchange, body);
  }
  add(HandshakeType::kServerHelloDone, {});
  return out;
}

// Buffers on two levels: `in` gathers bytes into records and `hs` gathers record contents into
// handshake messages, so a message may span records and a record may hold several messages.
base::Result<void> ScriptedServer12::FromClient(ByteView bytes) {
  Append(s_->in, bytes);
  size_t at = 0;
  while (s_->in.size() - at >= kRecordHeaderSize) {
    const uint8_t* h = s_->in.data() + at;
    const size_t len = static_cast<size_t>(h[3]) << 8 | h[4];
    if (s_->in.size() - at < kRecordHeaderSize + len) break;
    ByteView header(h, kRecordHeaderSize);
    ByteView body(h + kRecordHeaderSize, len);
    at += kRecordHeaderSize + len;
    ContentType type = static_cast<ContentType>(h[0]);
    Bytes content;
    if (type == ContentType::kChangeCipherSpec) {
      if (!s_->pending_read) return base::Fail("change_cipher_spec before the key exchange");
      // Moving the cipher out leaves `pending_read` null, so a second change_cipher_spec without a
      // new key exchange fails above.
      s_->read = std::move(s_->pending_read);
      client_records_.emplace_back(type, Bytes(body.begin(), body.end()));
      continue;
    }
    if (s_->read) {
      BASE_RETURN_IF_ERROR(s_->read->Open(header, body, type, content));
    } else {
      content.assign(body.begin(), body.end());
    }
    client_records_.emplace_back(type, content);
    if (type != ContentType::kHandshake) continue;
    Append(s_->hs, content);
    while (s_->hs.size() >= 4) {
      // The length is 24 bits, high byte first: 00 01 00 is 256, and the message is complete at
      // 260 bytes.
      const size_t mlen = static_cast<size_t>(s_->hs[1]) << 16 | static_cast<size_t>(s_->hs[2]) << 8 | s_->hs[3];
      if (s_->hs.size() < 4 + mlen) break;
      Bytes msg(s_->hs.begin(), s_->hs.begin() + static_cast<std::ptrdiff_t>(4 + mlen));
      s_->hs.erase(s_->hs.begin(), s_->hs.begin() + static_cast<std::ptrdiff_t>(4 + mlen));
      ByteView mbody = ByteView(msg).subspan(4);
      switch (static_cast<HandshakeType>(msg[0])) {
        case HandshakeType::kClientHello: {
          auto ch = ParseClientHello(msg);
          if (!ch) return base::Fail(ch.error());
          s_->hello = std::move(*ch);
          // Assigned, not appended: a ClientHello starts the transcript anew.
          s_->transcript = msg;
          break;
        }
        case HandshakeType::kClientKeyExchange: {
          // Has to come first, because the extended master secret hashes the transcript up to and
          // including this message.
          Append(s_->transcript, msg);
          ByteReader r(mbody), point;
          if (!r.Prefixed(1, point) || !r.Empty() || !s_->kx || !s_->suite) {
            return base::Fail("unexpected ClientKeyExchange");
          }
          auto pre = s_->kx->SharedSecret(point.Rest());
          if (!pre) return base::Fail(pre.error());
          const HashAlg hh = s_->hash;
          Bytes cr(s_->hello->random.begin(), s_->hello->random.end());
          // TLS 1.2 uses the randoms in both orders: client first for the master secret, server
          // first for the key expansion.
          Bytes crsr = cr;
          Append(crsr, s_->random);
          Bytes srcr(s_->random.begin(), s_->random.end());
          Append(srcr, cr);
          s_->master = s_->ems ? Prf12(hh, *pre, "extended master secret", Hash(hh, s_->transcript), 48)
                               : Prf12(hh, *pre, "master secret", crsr, 48);
          const size_t k = AeadKeySize(s_->suite->aead);
          // ChaCha20-Poly1305 takes its full 12-byte nonce base from the key block; GCM takes a
          // 4-byte salt and sends the rest with each record.
          const size_t iv = s_->suite->aead == AeadAlg::kChaCha20Poly1305 ? 12 : 4;
          // AEAD suites need no MAC keys, so the block is client key, server key, client IV,
          // server IV. For AES-128-GCM that makes 40 bytes: keys at 0 and 16, IVs at 32 and 36.
          Bytes block = Prf12(hh, s_->master, "key expansion", srcr, 2 * k + 2 * iv);
          ByteView b(block);
          auto rc = RecordCipher::Tls12(*s_->suite, b.subspan(0, k), b.subspan(2 * k, iv));
          auto wc = RecordCipher::Tls12(*s_->suite, b.subspan(k, k), b.subspan(2 * k + iv, iv));
          if (!rc || !wc) return base::Fail("key block");
          s_->pending_read = std::move(*rc);
          s_->write = std::move(*wc);
          break;
        }
        case HandshakeType::kFinished: {
          // Computed before the message is appended, since a Finished covers only what came before
          // it. It is appended afterwards because the server's own Finished covers it.
          Bytes want = Prf12(s_->hash, s_->master, "client finished", Hash(s_->hash, s_->transcript), 12);
          if (!ConstantTimeEqual(want, mbody)) return base::Fail("the client's Finished is wrong");
          Append(s_->transcript, msg);
          break;
        }
        default:
          Append(s_->transcript, msg);
          break;
      }
    }
  }
  s_->in.erase(s_->in.begin(), s_->in.begin() + static_cast<std::ptrdiff_t>(at));
  return base::Ok();
}

// Call it after FromClient has taken the client's Finished; otherwise the hash lacks that message
// and the client rejects the result.
base::Result<Bytes> ScriptedServer12::Finish(bool corrupt_finished) {
  if (!s_->write) return base::Fail("no key exchange yet");
  const uint8_t ccs = 1;
  // Sent in plaintext and kept out of the transcript, as it is not a handshake message. The
  // Finished after it is the first encrypted record.
  Bytes out = ScriptedServer::Plain(ContentType::kChangeCipherSpec, ByteView(&ccs, 1));
  Bytes verify = Prf12(s_->hash, s_->master, "server finished", Hash(s_->hash, s_->transcript), 12);
  if (corrupt_finished) verify[0] ^= 1;
  Bytes m = ScriptedServer::Message(HandshakeType::kFinished, verify);
  Append(s_->transcript, m);
  Append(out, Seal(ContentType::kHandshake, m));
  return out;
}

Bytes ScriptedServer12::Seal(ContentType type, ByteView content) {
  Bytes out;
  // Before the key exchange there is no cipher and the result is empty; unlike ScriptedServer,
  // there is no plaintext fallback.
  if (s_->write) (void)s_->write->Seal(type, content, out);
  return out;
}

}  // namespace platform::tls::testkit
