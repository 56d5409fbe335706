/*
 * Plays the server side of a TLS 1.3 handshake in memory: bytes go in and come out as buffers,
 * with no socket. The order of calls is FromClient with a ClientHello, Hello, Flight, then
 * FromClient again with the client's answer. One raw transcript of handshake messages runs through
 * these steps, and key derivations hash it as it stands at that moment, so the order of appending
 * and deriving decides whether both sides agree on keys. Encryption starts when the read and write
 * ciphers in State become non-null, and each later key change replaces one of them.
 */
#include "platform/tls/testkit/scripted_server.h"

#include <openssl/evp.h>

#include <cstring>

#include "platform/tls/crypto.h"
#include "platform/tls/ech.h"
#include "platform/tls/handshake.h"
#include "platform/tls/hybrid.h"
#include "platform/tls/key_schedule.h"
#include "platform/tls/testkit/pki.h"

namespace platform::tls::testkit {

// Returns the first match when a type occurs twice. The pointer leads into `extensions`, so it
// holds only while this object lives and that vector is unchanged.
const Bytes* ParsedClientHello::Extension(uint16_t type) const {
  for (const auto& [t, b] : extensions) {
    if (t == type) return &b;
  }
  return nullptr;
}

// Expects a whole handshake message and steps over its four header bytes (type and 24-bit length)
// without reading them. The min keeps the subspan in range for shorter input, which then fails at
// the first read. Bytes left over after the extensions are an error too.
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
  // Extensions are kept in wire order, duplicates included, so a test can check exactly what was
  // sent.
  while (!exts.Empty()) {
    uint16_t type;
    Bytes body;
    if (!exts.U16(type) || !exts.PrefixedBytes(2, body)) return base::Fail("malformed ClientHello extensions");
    out.extensions.emplace_back(type, body);
    // The key shares are unpacked in addition to the raw body stored above. A key_share without
    // entries is accepted and leaves `key_shares` empty; Hello then makes a share of its own.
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
  // Made on first use and never deleted, so the reference held by State stays valid for servers
  // that live until the process exits.
  static const Issued* cert = [] {
    auto c =
        MakeCertificate({.common_name = "scripted", .dns_names = {"scripted.test"}, .key = KeyKind::kEd25519}, nullptr);
    if (!c) abort();
    return new Issued(std::move(*c));
  }();
  return *cert;
}
const Issued& EcdsaServerCertificate() {
  static const Issued* cert = [] {
    auto c = MakeCertificate({.common_name = "scripted", .dns_names = {"scripted.test"}, .key = KeyKind::kEcdsaP256},
                             nullptr);
    if (!c) abort();
    return new Issued(std::move(*c));
  }();
  return *cert;
}
}  // namespace

// The part of the handshake that changes as messages pass. `suite` is set by Hello, `keys` by
// DeriveHandshake, and `in` carries client bytes that do not yet form a whole record.
struct ScriptedServer::State {
  explicit State(const Issued& c) : cert(c) {}
  // A reference, not a copy: the certificate has to outlive the server, because Flight signs with
  // its key.
  const Issued& cert;
  bool ecdsa = false;
  const CipherSuiteInfo* suite = nullptr;
  // Whole messages with their four-byte headers, kept raw rather than as a running hash, since the
  // ClientHello arrives before the suite has fixed the hash algorithm.
  Bytes transcript;
  std::optional<ParsedClientHello> hello;
  Bytes hello_raw;
  std::unique_ptr<KeySchedule> keys;
  // A null cipher means plaintext in that direction. The two change at different moments: `write`
  // at the end of Flight, `read` when the client's Finished arrives.
  std::unique_ptr<RecordCipher> write, read;
  Bytes in;
};

ScriptedServer::ScriptedServer() : s_(std::make_unique<State>(ServerCertificate())) {
  cert_der_ = s_->cert.der;
  chain_ = {cert_der_};
}

ScriptedServer::ScriptedServer(EcdsaCertificate) : s_(std::make_unique<State>(EcdsaServerCertificate())) {
  s_->ecdsa = true;
  cert_der_ = s_->cert.der;
  chain_ = {cert_der_};
}

ScriptedServer::ScriptedServer(const Issued& cert, std::vector<Bytes> chain) : s_(std::make_unique<State>(cert)) {
  // Flight picks the signature scheme and digest from this flag; a key that is not EC is signed
  // with as Ed25519.
  s_->ecdsa = EVP_PKEY_id(static_cast<EVP_PKEY*>(cert.key)) == EVP_PKEY_EC;
  cert_der_ = cert.der;
  chain_ = {cert_der_};
  for (auto& c : chain) chain_.push_back(std::move(c));
}

ScriptedServer::~ScriptedServer() = default;

// SHA-256 stands in until Hello has chosen a suite, and also when the chosen number is one
// FindCipherSuite does not know, so a hello with an odd suite can still be built.
HashAlg ScriptedServer::hash() const { return s_->suite ? s_->suite->hash : HashAlg::kSha256; }

Bytes ScriptedServer::TranscriptHash() const { return Hash(hash(), s_->transcript); }

Bytes ScriptedServer::Message(HandshakeType type, ByteView body) { return HandshakeMessageBytes(type, body); }

// The length field has 16 bits, so `content` has to stay below 65536 bytes. The larger sizes that
// TLS forbids but the field can express are not refused, which lets a test send them.
Bytes ScriptedServer::Plain(ContentType type, ByteView content, uint16_t version) {
  Bytes r;
  ByteWriter w(r);
  w.U8(static_cast<uint8_t>(type));
  w.U16(version);
  w.U16(static_cast<uint16_t>(content.size()));
  w.Raw(content);
  return r;
}

// Cuts the input into records, opens those that are encrypted, then handles the handshake messages
// inside. Key changes take effect between two records of the same call.
base::Result<void> ScriptedServer::FromClient(ByteView bytes) {
  Append(s_->in, bytes);
  size_t at = 0;
  while (s_->in.size() - at >= 5) {
    const uint8_t* h = s_->in.data() + at;
    // Bytes 3 and 4 hold the length, high byte first: 01 2c is 300, so the record is handled once
    // 305 bytes are there.
    const size_t len = static_cast<size_t>(h[3]) << 8 | h[4];
    if (s_->in.size() - at < 5 + len) break;
    ByteView header(h, 5), body(h + 5, len);
    at += 5 + len;
    auto type = static_cast<ContentType>(h[0]);
    Bytes content;
    // In TLS 1.3 this record is only a compatibility filler without meaning for the keys, so it is
    // dropped and does not show up in ClientRecords.
    if (type == ContentType::kChangeCipherSpec) continue;
    // Encrypted records all carry application_data as their outer type. Open puts the real type
    // into `type`, which the code below goes by. Other outer types, such as a plaintext alert, are
    // taken as they are.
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
      // Puts type and length back in front of the body, as the transcript covers the header too.
      Bytes raw = Message(static_cast<HandshakeType>(mt), mb.Rest());
      client_messages_.push_back(raw);
      switch (static_cast<HandshakeType>(mt)) {
        case HandshakeType::kClientHello: {
          auto p = ParseClientHello(raw);
          if (!p) return base::Fail(p.error());
          // After a HelloRetryRequest the second ClientHello replaces the first here, while the
          // transcript goes on growing.
          s_->hello = std::move(*p);
          s_->hello_raw = raw;
          Append(s_->transcript, raw);
          break;
        }
        // Moves reading from the handshake key to the application key. That secret is derived in
        // Flight, so Flight has to come before this message.
        case HandshakeType::kFinished: {
          if (!s_->keys) return base::Fail("a client Finished before the server's");
          auto c = RecordCipher::Tls13(*s_->suite, s_->keys->client_application_traffic());
          if (!c) return base::Fail(c.error());
          s_->read = std::move(*c);
          break;
        }
        case HandshakeType::kKeyUpdate: {
          if (!s_->keys) return base::Fail("a client KeyUpdate before the handshake");
          // The KeyUpdate itself was opened under the old key; the secret steps forward once and
          // the next record needs the new cipher.
          s_->keys->UpdateClientApplicationTraffic();
          auto c = RecordCipher::Tls13(*s_->suite, s_->keys->client_application_traffic());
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
  // Done only after the loop, because `header` and `body` are views into this buffer. An
  // incomplete record at the end stays for the next call.
  s_->in.erase(s_->in.begin(), s_->in.begin() + static_cast<std::ptrdiff_t>(at));
  return base::Ok();
}

// Chooses the suite, builds the message, patches in the ECH confirmation if wanted, and only then
// extends the transcript and derives keys.
base::Result<Bytes> ScriptedServer::Hello(const ServerHelloOptions& o) {
  if (!s_->hello) return base::Fail("no ClientHello yet");
  const ParsedClientHello& ch = *s_->hello;
  s_->suite = FindCipherSuite(o.suite);
  std::array<uint8_t, 32> random;
  // A HelloRetryRequest is a ServerHello marked by one fixed random, so this choice overrides
  // `o.random`.
  if (o.hello_retry) {
    std::memcpy(random.data(), kHelloRetryRequestRandom, 32);
  } else if (o.random) {
    random = *o.random;
  } else {
    SystemRandom(random);
  }
  ServerHelloFields f;
  f.legacy_version = o.legacy_version;
  f.random = random;
  f.session_id = o.session_id ? *o.session_id : ch.session_id;
  f.cipher_suite = o.suite;
  if (o.selected_version) f.extensions.emplace_back(ext::kSupportedVersions, SelectedVersionBody(*o.selected_version));
  Bytes shared;
  if (o.hello_retry) {
    if (!o.retry_without_group) f.extensions.emplace_back(ext::kKeyShare, RetryKeyShareBody(o.group));
    if (!o.cookie.empty()) f.extensions.emplace_back(ext::kCookie, CookieBody(o.cookie));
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
    // Reached when the client sent no usable share for the group. `shared` stays empty then, so
    // the hello goes out but no handshake keys are derived from it.
    if (server_share.empty()) {
      auto kx = NewKeyAgreement(o.group, SystemRandom);
      if (!kx) return base::Fail(kx.error());
      server_share.assign((*kx)->PublicShare().begin(), (*kx)->PublicShare().end());
    }
    f.extensions.emplace_back(ext::kKeyShare, KeyShareBody(o.group, server_share));
  }
  for (const auto& e : o.extra_extensions) f.extensions.push_back(e);
  if (o.ech_accept_inner_random && o.hello_retry) f.extensions.emplace_back(ext::kEncryptedClientHello, Bytes(8, 0));
  if (o.ech_accept_inner_random && !o.hello_retry) std::fill(random.begin() + 24, random.end(), 0);
  Bytes msg = ServerHelloMessage(f);
  if (o.ech_accept_inner_random) {
    // A separate transcript for the confirmation, since the message is not final yet. The real one
    // is extended further down, after the eight bytes are in place, and so matches what the client
    // receives. For a retry, the first ClientHello counts as its hash here as well.
    Bytes t;
    if (o.hello_retry) {
      t = Message(HandshakeType::kMessageHash, Hash(hash(), s_->transcript));
    } else {
      t = s_->transcript;
    }
    Append(t, msg);
    const Bytes confirmation =
        ech::AcceptConfirmation(hash(), *o.ech_accept_inner_random, Hash(hash(), t), o.hello_retry);
    // Both places are the last 8 bytes of their field: the random, or the request's final
    // extension.
    const size_t at = o.hello_retry ? msg.size() - 8 : 4 + 2 + 24;
    std::copy(confirmation.begin(), confirmation.end(), msg.begin() + static_cast<std::ptrdiff_t>(at));
  }
  // TLS 1.3 replaces the first ClientHello by a message_hash message after a retry. With SHA-256
  // the transcript shrinks to 4 + 32 = 36 bytes before the request is added.
  if (o.hello_retry) {
    Bytes h = Hash(hash(), s_->transcript);
    s_->transcript = Message(HandshakeType::kMessageHash, h);
    Append(s_->transcript, msg);
  } else {
    Append(s_->transcript, msg);
    // Has to follow the append: the handshake secrets cover the ClientHello through the
    // ServerHello.
    if (s_->suite && s_->suite->tls13() && !shared.empty()) BASE_RETURN_IF_ERROR(DeriveHandshake(shared));
  }
  return Plain(ContentType::kHandshake, msg);
}

base::Result<void> ScriptedServer::DeriveHandshake(ByteView shared) {
  s_->keys = std::make_unique<KeySchedule>(hash());
  s_->keys->DeriveHandshakeSecrets(shared, TranscriptHash());
  auto wc = RecordCipher::Tls13(*s_->suite, s_->keys->server_handshake_traffic());
  auto rc = RecordCipher::Tls13(*s_->suite, s_->keys->client_handshake_traffic());
  // Both ciphers are checked before either is installed, so reading and writing switch together.
  if (!wc || !rc) return base::Fail("key setup failed");
  s_->write = std::move(*wc);
  s_->read = std::move(*rc);
  return base::Ok();
}

base::Result<Bytes> ScriptedServer::Flight(const FlightOptions& o) {
  if (!s_->write) return base::Fail("no handshake keys");
  const HashAlg h = hash();
  ServerFlightSpec spec;
  spec.encrypted_extensions = o.encrypted_extensions;
  spec.certificate_chain = chain_;
  spec.signature_scheme = s_->ecdsa ? sig::kEcdsaSecp256r1Sha256 : sig::kEd25519;
  // Holds `o` by reference, which is fine only because `spec` does not outlive this call.
  spec.sign = [key = static_cast<EVP_PKEY*>(s_->cert.key), ecdsa = s_->ecdsa,
               &o](ByteView content) -> base::Result<Bytes> {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // Room for both kinds: an Ed25519 signature has 64 bytes, a DER-encoded P-256 one at most 72.
    // The resize below cuts to the real length.
    size_t sig_len = 128;
    Bytes sig(128);
    // Ed25519 hashes internally and requires a null digest; ECDSA gets SHA-256 to match the scheme
    // set above.
    if (EVP_DigestSignInit(md, nullptr, ecdsa ? EVP_sha256() : nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(md, sig.data(), &sig_len, content.data(), content.size()) != 1) {
      EVP_MD_CTX_free(md);
      return base::Fail("signing failed");
    }
    EVP_MD_CTX_free(md);
    sig.resize(sig_len);
    if (o.corrupt_signature) sig[10] ^= 1;
    return sig;
  };
  // Starts from the hello messages, because CertificateVerify and Finished cover everything before
  // them.
  RunningHash transcript(h);
  transcript.Update(s_->transcript);
  auto all = BuildServerFlight(spec, *s_->keys, transcript);
  if (!all) return base::Fail(all.error());
  // The Finished's verify_data ends the flight.
  if (o.corrupt_finished) (*all)[all->size() - HashSize(h)] ^= 1;
  // Added after any corruption, so the transcript holds the bytes that are sent.
  Append(s_->transcript, *all);

  // Sealed before the write cipher changes, as the flight belongs under the handshake key. The
  // application secrets need the transcript up to the server's Finished, so they come after the
  // append.
  Bytes record = Seal(ContentType::kHandshake, *all);
  s_->keys->DeriveApplicationSecrets(TranscriptHash());
  auto wc = RecordCipher::Tls13(*s_->suite, s_->keys->server_application_traffic());
  if (!wc) return base::Fail(wc.error());
  s_->write = std::move(*wc);
  return record;
}

// `messages` has to include the handshake headers, for it enters the transcript unchanged.
Bytes ScriptedServer::SealHandshake(ByteView messages) {
  Append(s_->transcript, messages);
  return Seal(ContentType::kHandshake, messages);
}

Bytes ScriptedServer::Seal(ContentType type, ByteView content) {
  // Before any keys exist the content goes out as a plaintext record.
  if (!s_->write) return Plain(type, content);
  Bytes out;
  s_->write->Seal(type, content, out);
  return out;
}

Bytes ScriptedServer::KeyUpdate(bool request_peer) {
  const uint8_t v = request_peer ? 1 : 0;
  // Sealed under the old key, with the new one installed afterwards. It goes through Seal rather
  // than SealHandshake because KeyUpdate is not part of the transcript.
  Bytes record = Seal(ContentType::kHandshake, Message(HandshakeType::kKeyUpdate, ByteView(&v, 1)));
  if (!s_->keys) return record;
  s_->keys->UpdateServerApplicationTraffic();
  auto wc = RecordCipher::Tls13(*s_->suite, s_->keys->server_application_traffic());
  if (wc) s_->write = std::move(*wc);
  return record;
}

}  // namespace platform::tls::testkit
