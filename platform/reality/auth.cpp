/*
 * Decides whether a ClientHello comes from a client entitled to this server, and builds the
 * certificate such a client is shown. ParseClientHello copies the message into a ClientHello;
 * Authenticate takes its X25519 share, derives a key from it, opens the session id with that key
 * and checks the version, time and short id found inside. The resulting auth key then goes into
 * ThrowAwayCertificate, where it keys the signature field. Authenticate does not consult
 * ReplayCache: its client_time is in the form Admit takes, and the cache's set and floor are
 * shared between threads under one mutex.
 */
#include "platform/reality/auth.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>

#include "platform/tls/errors.h"
#include "platform/tls/hybrid.h"
#include "platform/tls/protocol.h"

namespace platform::reality {

namespace ptls = platform::tls;
using ptls::ByteReader;
using ptls::ByteWriter;

// Everything kept is copied out of `message`, so the result does not depend on the caller's
// buffer. The readers move forward through it, and extensions of other types are skipped.
base::Result<ClientHello> ParseClientHello(ByteView message) {
  ClientHello out;
  out.raw.assign(message.begin(), message.end());
  ByteReader r(message);
  uint8_t type;
  uint32_t len;
  // The 3-byte length must equal what is left, so both a cut message and one with bytes after it
  // are refused.
  if (!r.U8(type) || type != static_cast<uint8_t>(ptls::HandshakeType::kClientHello) || !r.U24(len) ||
      len != r.Left()) {
    return base::Fail("reality: not a ClientHello");
  }
  uint16_t version;
  ByteView random;
  ByteReader suites, comp, exts;
  if (!r.U16(version) || !r.Take(32, random)) return base::Fail("reality: malformed ClientHello");
  std::copy(random.begin(), random.end(), out.random.begin());
  // Bytes read so far, plus one for the session id's own length byte: 4 (header) + 2 (version) +
  // 32 (random) + 1 = 39.
  out.session_id_offset = message.size() - r.Left() + 1;
  if (!r.PrefixedBytes(1, out.session_id) || !r.Prefixed(2, suites) || !r.Prefixed(1, comp)) {
    return base::Fail("reality: malformed ClientHello");
  }
  // A hello may end after the compression methods; if anything follows, it must be one extension
  // block that reaches exactly to the end.
  if (!r.Empty() && (!r.Prefixed(2, exts) || !r.Empty())) return base::Fail("reality: malformed ClientHello");
  uint16_t s;
  while (suites.U16(s)) out.cipher_suites.push_back(s);
  while (!exts.Empty()) {
    uint16_t et;
    ByteReader body;
    if (!exts.U16(et) || !exts.Prefixed(2, body)) return base::Fail("reality: malformed ClientHello extensions");
    switch (et) {
      // Reads the first entry of the list, and takes it if its type is 0 (a host name). A
      // malformed entry leaves server_name as it was instead of failing the parse, and
      // Authenticate then looks up that value.
      case ptls::ext::kServerName: {
        ByteReader list, name;
        uint8_t kind;
        if (body.Prefixed(2, list) && list.U8(kind) && kind == 0 && list.Prefixed(2, name)) {
          const ByteView n = name.Rest();
          out.server_name.assign(reinterpret_cast<const char*>(n.data()), n.size());
        }
        break;
      }
      case ptls::ext::kSupportedVersions: {
        ByteReader list;
        if (!body.Prefixed(1, list)) return base::Fail("reality: malformed supported_versions");
        uint16_t v;
        while (list.U16(v)) out.versions.push_back(v);
        break;
      }
      case ptls::ext::kSignatureAlgorithms: {
        ByteReader list;
        if (!body.Prefixed(2, list)) return base::Fail("reality: malformed signature_algorithms");
        uint16_t v;
        while (list.U16(v)) out.signature_schemes.push_back(v);
        break;
      }
      case ptls::ext::kKeyShare: {
        ByteReader list;
        if (!body.Prefixed(2, list)) return base::Fail("reality: malformed key_share");
        while (!list.Empty()) {
          uint16_t g;
          Bytes share;
          if (!list.U16(g) || !list.PrefixedBytes(2, share)) return base::Fail("reality: malformed key_share");
          // Shares are kept in the client's order with whatever length they have; X25519ShareOf
          // checks the sizes.
          out.key_shares.emplace_back(g, std::move(share));
        }
        break;
      }
      default:
        break;
    }
  }
  return out;
}

// Two passes, so that the classic share wins even when the hybrid one comes first. The view points
// into `hello`, which must outlive it.
ByteView X25519ShareOf(const ClientHello& hello) {
  for (const auto& [g, share] : hello.key_shares) {
    if (g == ptls::group::kX25519 && share.size() == 32) return share;
  }
  for (const auto& [g, share] : hello.key_shares) {
    if (g == ptls::group::kX25519MlKem768 && share.size() == ptls::kX25519MlKem768ClientShareSize) {
      // The hybrid share holds the ML-KEM key first and the X25519 key last: 1184 + 32 = 1216
      // bytes, of which the last 32 are returned.
      return ByteView(share).subspan(ptls::kMlKem768EncapsulationKeySize);
    }
  }
  return {};
}

// The salt comes from the hello's random, so a client that repeats its key share still gets
// another key with another random. The intermediate key is wiped once it has been expanded.
Bytes DeriveAuthKey(ByteView shared, const std::array<uint8_t, 32>& random) {
  Bytes prk = ptls::HkdfExtract(ptls::HashAlg::kSha256, ByteView(random.data(), 20), shared);
  Bytes key = ptls::HkdfExpand(ptls::HashAlg::kSha256, prk, ptls::AsBytes(kInfo), 32);
  ptls::Wipe(prk);
  return key;
}

// `raw` is authenticated as it stands, so the rest of the hello must be final before this call: a
// later change outside the slot makes OpenSessionId fail. The 16 bytes of plaintext and the
// 16-byte GCM tag fill the 32-byte slot.
base::Result<Bytes> SealSessionId(ByteView raw, size_t offset, const std::array<uint8_t, 32>& random, ByteView auth_key,
                                  ByteView plaintext) {
  if (plaintext.size() != 16 || raw.size() < offset + 32) return base::Fail("reality: bad session id slot");
  auto aead = ptls::Aead::New(ptls::AeadAlg::kAes256Gcm, auth_key);
  if (!aead) return base::Fail(aead.error());
  Bytes out(32);
  const ByteView parts[] = {plaintext};
  if (!(*aead)->Seal(ByteView(random.data() + 20, 12), raw, parts, out.data())) {
    return base::Fail("reality: sealing the session id failed");
  }
  return out;
}

base::Result<SessionIdPlaintext> OpenSessionId(const ClientHello& hello, ByteView auth_key) {
  if (hello.session_id.size() != 32 || hello.raw.size() < hello.session_id_offset + 32) {
    return base::Fail("reality: no 32-byte session id");
  }
  // The client sealed while the slot held zeros, so the same bytes are zeroed here before the tag
  // is checked. This is done on a copy, which leaves hello.raw as received.
  Bytes aad = hello.raw;
  std::fill_n(aad.begin() + static_cast<std::ptrdiff_t>(hello.session_id_offset), 32, 0);
  auto aead = ptls::Aead::New(ptls::AeadAlg::kAes256Gcm, auth_key);
  if (!aead) return base::Fail(aead.error());
  uint8_t plain[16];
  if (!(*aead)->Open(ByteView(hello.random.data() + 20, 12), aad, hello.session_id, plain)) {
    return base::Fail("reality: the session id does not open");
  }
  SessionIdPlaintext p;
  // Layout of the plaintext: bytes 0 to 2 are the version, byte 3 is passed over, 4 to 7 are the
  // time and 8 to 15 the short id.
  std::copy_n(plain, 3, p.version.begin());
  // The casts come before the shifts because a uint8_t is promoted to int, where a top byte of
  // 0x80 or more would run into the sign bit.
  p.unix_time = static_cast<uint32_t>(plain[4]) << 24 | static_cast<uint32_t>(plain[5]) << 16 |
                static_cast<uint32_t>(plain[6]) << 8 | plain[7];
  std::copy_n(plain + 8, 8, p.short_id.begin());
  ptls::Wipe(std::span<uint8_t>(plain, 16));
  return p;
}

std::string RefusalText(Refusal r) {
  switch (r) {
    case Refusal::kNone:
      return "authenticated";
    case Refusal::kNotHello:
      return "not a TLS 1.3 ClientHello";
    case Refusal::kServerName:
      return "server name not accepted";
    case Refusal::kNoKeyShare:
      return "no X25519 key share";
    case Refusal::kSeal:
      return "session id does not open";
    case Refusal::kVersion:
      return "client version out of range";
    case Refusal::kTime:
      return "time difference too large";
    case Refusal::kShortId:
      return "short id not accepted";
    case Refusal::kReplay:
      return "session id seen before";
  }
  return "refused";
}

// Imports the private key on each call; a key that cannot be imported is reported as kNoKeyShare.
AuthResult Authenticate(const Config& c, const ClientHello& hello, base::WallTime now) {
  auto key = ptls::X25519Key::FromPrivate(c.private_key);
  if (!key) {
    AuthResult r;
    r.refusal = Refusal::kNoKeyShare;
    return r;
  }
  return Authenticate(c, *key, hello, now);
}

// The first check that fails decides the refusal. Lookups in the hello come before the X25519
// computation, so a hello refused by them costs little. The key, plaintext and client time are
// filled in on success alone.
AuthResult Authenticate(const Config& c, const ptls::X25519Key& server_key, const ClientHello& hello,
                        base::WallTime now) {
  AuthResult r;
  if (std::find(hello.versions.begin(), hello.versions.end(), ptls::kVersionTls13) == hello.versions.end() ||
      hello.session_id.size() != 32) {
    r.refusal = Refusal::kNotHello;
    return r;
  }
  if (!c.server_names.contains(hello.server_name)) {
    r.refusal = Refusal::kServerName;
    return r;
  }
  const ByteView share = X25519ShareOf(hello);
  if (share.empty()) {
    r.refusal = Refusal::kNoKeyShare;
    return r;
  }
  auto shared = server_key.Derive(share);
  if (!shared) {
    r.refusal = Refusal::kNoKeyShare;
    return r;
  }
  Bytes key = DeriveAuthKey(*shared, hello.random);
  ptls::Wipe(*shared);
  auto plain = OpenSessionId(hello, key);
  if (!plain) {
    r.refusal = Refusal::kSeal;
    return r;
  }
  const ByteView ver(plain->version.data(), 3);
  // Versions compare byte by byte from the first, and both bounds are inclusive: with a maximum of
  // 1.9.9, 1.9.9 passes and 1.10.0 is refused. A bound takes part when it has exactly 3 bytes.
  if ((c.min_client_ver.size() == 3 &&
       std::lexicographical_compare(ver.begin(), ver.end(), c.min_client_ver.begin(), c.min_client_ver.end())) ||
      (c.max_client_ver.size() == 3 &&
       std::lexicographical_compare(c.max_client_ver.begin(), c.max_client_ver.end(), ver.begin(), ver.end()))) {
    r.refusal = Refusal::kVersion;
    return r;
  }
  // The hello carries the low 32 bits of its time: the full time is the one nearest ours.
  const int64_t server = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // The 32-bit difference wraps and is read as signed, which works across a rollover. With server
  // 0x100000005 and unix_time 0xFFFFFFFE, the difference 0xFFFFFFF9 is -7, so client is
  // 0xFFFFFFFE.
  const int64_t client =
      server + static_cast<int32_t>(plain->unix_time - static_cast<uint32_t>(static_cast<uint64_t>(server)));
  // A difference equal to the window still passes.
  if (std::chrono::seconds(client > server ? client - server : server - client) > TimeWindow(c)) {
    r.refusal = Refusal::kTime;
    return r;
  }
  if (!c.short_ids.contains(plain->short_id)) {
    r.refusal = Refusal::kShortId;
    return r;
  }
  r.auth_key = std::move(key);
  r.plaintext = *plain;
  r.client_time = client;
  return r;
}

base::Duration TimeWindow(const Config& c) {
  return c.max_time_diff > base::Duration::zero() ? c.max_time_diff : kDefaultMaxTimeDiff;
}

// The lookup and the insert happen under one lock, so of two threads bringing the same hello one
// gets true. `window` should be the one the time check used, since it decides how long an id is
// kept.
bool ReplayCache::Admit(ByteView session_id, int64_t client_time, base::Duration window, base::WallTime now) {
  Entry e{client_time, {}};
  std::copy_n(session_id.begin(), std::min(session_id.size(), e.second.size()), e.second.begin());
  const int64_t server = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Rounded up, so that an id is not dropped while its hello could still pass the time check: a
  // window of 1500 ms keeps ids for 2 seconds.
  const int64_t span = std::chrono::ceil<std::chrono::seconds>(window).count();
  std::lock_guard lk(mu_);
  // Ids whose hellos the time check refuses by now need no keeping.
  while (!seen_.empty() && seen_.begin()->first < server - span) seen_.erase(seen_.begin());
  if (floor_ && client_time <= *floor_) return false;
  if (seen_.contains(e)) return false;
  // With capacity 2 and times 100 and 105 held, a hello at 103 sets the floor to 100, evicts that
  // entry and is admitted; from then on, times up to 100 are refused.
  if (seen_.size() >= capacity_) {
    floor_ = seen_.begin()->first;
    seen_.erase(seen_.begin());
    // Tested again because the floor has just moved: a newcomer no later than the evicted entry is
    // refused as well.
    if (client_time <= *floor_) return false;
  }
  seen_.insert(e);
  return true;
}

size_t ReplayCache::Size() const {
  std::lock_guard lk(mu_);
  return seen_.size();
}

Bytes HmacSha512(ByteView key, std::initializer_list<ByteView> parts) {
  Bytes out(64);
  ptls::HmacTo(key, parts, out);
  return out;
}

// CertKey

base::Result<std::shared_ptr<const CertKey>> CertKey::Generate() {
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (!pctx || EVP_PKEY_keygen_init(pctx) != 1 || EVP_PKEY_keygen(pctx, &pkey) != 1) {
    EVP_PKEY_CTX_free(pctx);
    return base::Fail("reality: Ed25519 key generation failed");
  }
  EVP_PKEY_CTX_free(pctx);
  // The object owns the key from here on, so the error return below frees it through the
  // destructor. The constructor is private, hence `new` rather than make_shared.
  auto k = std::shared_ptr<CertKey>(new CertKey());
  k->key_ = pkey;
  k->public_.resize(32);
  size_t n = 32;
  if (EVP_PKEY_get_raw_public_key(pkey, k->public_.data(), &n) != 1 || n != 32) {
    return base::Fail("reality: Ed25519 public key unreadable");
  }
  return std::shared_ptr<const CertKey>(k);
}

CertKey::~CertKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

base::Result<Bytes> CertKey::Sign(ByteView message) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  Bytes sig(64);
  size_t n = sig.size();
  // No digest is named because Ed25519 hashes the message itself, which also requires the one-shot
  // EVP_DigestSign.
  const bool ok = md && EVP_DigestSignInit(md, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_)) == 1 &&
                  EVP_DigestSign(md, sig.data(), &n, message.data(), message.size()) == 1;
  EVP_MD_CTX_free(md);
  if (!ok) return base::Fail("reality: Ed25519 signing failed");
  sig.resize(n);
  return sig;
}

namespace {

// DER: tag, definite length, contents.
void Der(Bytes& out, uint8_t tag, ByteView content) {
  out.push_back(tag);
  const size_t n = content.size();
  // Lengths below 128 take one byte; longer ones take a count byte and then the length,
  // big-endian: 5 gives 05, 200 gives 81 c8, 300 gives 82 01 2c. Three length bytes are the most
  // written, so content must stay below 16 MiB.
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x10000) {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  } else {
    out.push_back(0x83);
    out.push_back(static_cast<uint8_t>(n >> 16));
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  }
  ptls::Append(out, content);
}
Bytes Der(uint8_t tag, ByteView content) {
  Bytes out;
  Der(out, tag, content);
  return out;
}

// Already a complete DER element, tag and length included; ThrowAwayCertificate wraps it in a
// sequence in three places.
constexpr uint8_t kEd25519Oid[] = {0x06, 0x03, 0x2b, 0x65, 0x70};
// The certificate extension that carries the ML-DSA-65 signature (an OID of the UUID arc).
constexpr uint8_t kMlDsaExtensionOid[] = {0x06, 0x13, 0x69, 0x82, 0xd4, 0xa8, 0xb1, 0x93, 0xc6, 0x89, 0xb4,
                                          0xe1, 0x83, 0x9f, 0xa5, 0xc1, 0x8e, 0xe2, 0x9b, 0x81, 0x01};

}  // namespace

// Inner elements are built before outer ones, since Der needs the finished content to write its
// length. The signature field is no Ed25519 signature but an HMAC of the public key, which a
// client holding the same auth key can recompute.
Bytes ThrowAwayCertificate(const CertKey& key, ByteView auth_key, ByteView extension_value) {
  Bytes tbs;
  const uint8_t version[] = {0xa0, 0x03, 0x02, 0x01, 0x02};
  ptls::Append(tbs, version);
  // A positive serial in minimal form: the top bit clear, the second set.
  uint8_t serial[8];
  ptls::SystemRandom(serial);
  // 0xff becomes 0x7f and 0x00 becomes 0x40, so the first byte is neither negative nor a redundant
  // zero, and the serial keeps its 8 bytes.
  serial[0] = static_cast<uint8_t>((serial[0] & 0x3f) | 0x40);
  Der(tbs, 0x02, serial);
  Der(tbs, 0x30, kEd25519Oid);
  Der(tbs, 0x30, {});  // issuer
  Bytes validity;
  // Two time types are needed: UTCTime (0x17) has a two-digit year, while the year 9999 needs the
  // four digits of GeneralizedTime (0x18).
  Der(validity, 0x17, ptls::AsBytes("000101000000Z"));
  Der(validity, 0x18, ptls::AsBytes("99991231235959Z"));
  Der(tbs, 0x30, validity);
  Der(tbs, 0x30, {});  // subject
  Bytes spki;
  Der(spki, 0x30, kEd25519Oid);
  // A BIT STRING starts with the number of unused bits in its last byte, here 0; the signature
  // below starts the same way.
  Bytes bits{0};
  ptls::Append(bits, key.public_key());
  Der(spki, 0x03, bits);
  Der(tbs, 0x30, spki);
  if (!extension_value.empty()) {
    Bytes ext;
    ptls::Append(ext, kMlDsaExtensionOid);
    Der(ext, 0x04, extension_value);
    // The inner sequence is the one extension, the outer one the list of extensions. With an empty
    // value the whole field is left out.
    Bytes list = Der(0x30, Der(0x30, ext));
    Der(tbs, 0xa3, list);
  }
  Bytes cert;
  Bytes body = Der(0x30, tbs);
  // Names the same algorithm as inside the signed part, as X.509 requires of the two fields.
  Der(body, 0x30, kEd25519Oid);
  Bytes sig{0};
  // HMAC-SHA512 yields 64 bytes, the length of an Ed25519 signature, so the field has the size its
  // algorithm calls for.
  ptls::Append(sig, HmacSha512(auth_key, {key.public_key()}));
  Der(body, 0x03, sig);
  Der(cert, 0x30, body);
  return cert;
}

}  // namespace platform::reality
