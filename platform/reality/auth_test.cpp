// The server side without I/O: authentication of sealed session ids (a table of what a
// server must refuse), the throw-away certificate, and the TLS 1.3 handshake with the
// fingerprinted client engine, byte for byte in memory.
#include "platform/reality/auth.h"

#include <gtest/gtest.h>

#include <openssl/x509.h>
#include "base/testing/testing.h"
#include "platform/reality/server.h"

#include "platform/crypto/ml_dsa.h"
#include "platform/tls/client.h"
#include "platform/tls/fingerprints.h"
#include "platform/tls/protocol.h"

namespace platform::reality {
namespace {

namespace ptls = platform::tls;

struct Keys {
  Bytes priv, pub;
};
Keys NewKeys() {
  Keys k;
  k.priv.resize(32);
  ptls::SystemRandom(k.priv);
  k.pub = *ptls::X25519PublicKey(k.priv);
  return k;
}

struct HelloParams {
  ByteView server_public;
  std::array<uint8_t, 8> short_id{1, 2, 3, 4, 5, 6, 7, 8};
  uint32_t unix_time = 1'800'000'000;
  std::array<uint8_t, 3> version{26, 3, 27};
  std::string server_name = "real.test";
  std::string fingerprint = "133";
  bool hybrid_only = false;  // the key share of X25519MLKEM768 alone
};

// What the client does to its hello, on the engine: the sealed session id. Returns the
// client (hello prepared, not started) and its auth key.
std::pair<std::unique_ptr<ptls::Client>, Bytes> SealedClient(const HelloParams& p) {
  ptls::ClientConfig cfg;
  cfg.server_name = p.server_name;
  cfg.hello = *ptls::HelloSpecFor({.client = "Chrome", .version = p.fingerprint});
  if (p.hybrid_only) {
    for (auto& e : cfg.hello.extensions) {
      if (auto* ks = std::get_if<ptls::hello_ext::KeyShare>(&e)) ks->groups = {ptls::group::kX25519MlKem768};
    }
  }
  cfg.extra_verify_schemes = {ptls::sig::kEd25519};
  cfg.verify.skip_builtin = true;
  auto c = std::make_unique<ptls::Client>(cfg);
  const ptls::BuiltHello* h = *c->PrepareHello();
  EXPECT_TRUE(c->SetSessionId(Bytes(32, 0)));
  ByteView priv;
  for (const auto& ks : h->key_shares) {
    if (ks.key && ks.group == ptls::group::kX25519) priv = ks.key->X25519PrivateKey();
  }
  if (priv.empty()) {
    for (const auto& ks : h->key_shares) {
      if (ks.key && ks.group == ptls::group::kX25519MlKem768) priv = ks.key->X25519PrivateKey();
    }
  }
  Bytes key = DeriveAuthKey(*ptls::X25519(priv, p.server_public), h->random);
  uint8_t plain[16] = {p.version[0],
                       p.version[1],
                       p.version[2],
                       0,
                       static_cast<uint8_t>(p.unix_time >> 24),
                       static_cast<uint8_t>(p.unix_time >> 16),
                       static_cast<uint8_t>(p.unix_time >> 8),
                       static_cast<uint8_t>(p.unix_time)};
  std::copy(p.short_id.begin(), p.short_id.end(), plain + 8);
  auto sealed = SealSessionId(h->raw, h->session_id_offset, h->random, key, ByteView(plain, 16));
  EXPECT_TRUE(sealed);
  EXPECT_TRUE(c->SetSessionId(*sealed));
  return {std::move(c), key};
}

Config ServerSettings(const Keys& k) {
  Config c;
  c.private_key = k.priv;
  c.server_names = {"real.test"};
  c.short_ids = {{1, 2, 3, 4, 5, 6, 7, 8}, {0, 0, 0, 0, 0, 0, 0, 0}};
  c.max_time_diff = std::chrono::seconds(60);
  c.min_client_ver = {26, 0, 0};
  c.max_client_ver = {26, 9, 0};
  return c;
}

base::WallTime At(uint32_t unix_time) { return base::WallTime(std::chrono::seconds(unix_time)); }

TEST(RealityAuth, SessionIdOpensToItsLayout) {
  const Keys k = NewKeys();
  HelloParams p{.server_public = k.pub};
  auto [client, key] = SealedClient(p);
  auto hello = ParseClientHello(client->Hello()->raw);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->session_id_offset, kSessionIdOffset);
  EXPECT_EQ(hello->server_name, "real.test");
  auto opened = OpenSessionId(*hello, key);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(opened->version, (std::array<uint8_t, 3>{26, 3, 27}));
  EXPECT_EQ(opened->unix_time, p.unix_time);
  EXPECT_EQ(opened->short_id, p.short_id);
  // A flipped bit anywhere in the hello breaks the seal: the whole hello is its AAD.
  ClientHello bent = *hello;
  bent.raw[bent.raw.size() - 3] ^= 1;
  EXPECT_FALSE(OpenSessionId(bent, key));
}

TEST(RealityAuth, RefusalTable) {
  const Keys k = NewKeys();
  const Keys other = NewKeys();
  struct Case {
    const char* name;
    HelloParams params;
    uint32_t server_time;
    Refusal want;
  };
  const Case cases[] = {
      {"good", {.server_public = k.pub}, 1'800'000'000, Refusal::kNone},
      {"good within the time window", {.server_public = k.pub}, 1'800'000'059, Refusal::kNone},
      {"hybrid share only", {.server_public = k.pub, .hybrid_only = true}, 1'800'000'000, Refusal::kNone},
      {"empty short id listed", {.server_public = k.pub, .short_id = {}}, 1'800'000'000, Refusal::kNone},
      {"wrong public key", {.server_public = other.pub}, 1'800'000'000, Refusal::kSeal},
      {"stale time", {.server_public = k.pub}, 1'800'000'061, Refusal::kTime},
      {"future time", {.server_public = k.pub}, 1'799'999'900, Refusal::kTime},
      {"unknown short id", {.server_public = k.pub, .short_id = {9}}, 1'800'000'000, Refusal::kShortId},
      {"version too old", {.server_public = k.pub, .version = {25, 9, 9}}, 1'800'000'000, Refusal::kVersion},
      {"version too new", {.server_public = k.pub, .version = {26, 9, 1}}, 1'800'000'000, Refusal::kVersion},
      {"other server name", {.server_public = k.pub, .server_name = "other.test"}, 1'800'000'000, Refusal::kServerName},
  };
  const Config c = ServerSettings(k);
  for (const auto& tc : cases) {
    auto [client, key] = SealedClient(tc.params);
    auto hello = ParseClientHello(client->Hello()->raw);
    ASSERT_TRUE(hello) << tc.name;
    AuthResult r = Authenticate(c, *hello, At(tc.server_time));
    EXPECT_EQ(r.refusal, tc.want) << tc.name << ": " << RefusalText(r.refusal);
    if (tc.want == Refusal::kNone) {
      EXPECT_EQ(r.auth_key, key) << tc.name;
    }
  }
}

TEST(RealityAuth, NotAHello) {
  EXPECT_FALSE(ParseClientHello(ptls::AsBytes("GET / HTTP/1.1\r\n")));
  const uint8_t truncated[] = {1, 0, 0, 10, 3, 3};
  EXPECT_FALSE(ParseClientHello(ByteView(truncated, sizeof(truncated))));
}

TEST(RealityAuth, CertificateCarriesTheHmac) {
  auto key = CertKey::Generate();
  ASSERT_TRUE(key);
  const Bytes auth(32, 7);
  for (const bool with_ext : {false, true}) {
    const Bytes ext = with_ext ? Bytes(3309, 0x5a) : Bytes();
    const Bytes der = ThrowAwayCertificate(**key, auth, ext);
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(p, der.data() + der.size());
    const ASN1_BIT_STRING* sig = nullptr;
    X509_get0_signature(&sig, nullptr, x);
    EXPECT_EQ(Bytes(ASN1_STRING_get0_data(sig), ASN1_STRING_get0_data(sig) + ASN1_STRING_length(sig)),
              HmacSha512(auth, {(*key)->public_key()}));
    EXPECT_EQ(X509_get_ext_count(x), with_ext ? 1 : 0);
    if (with_ext) {
      const ASN1_OCTET_STRING* d = X509_EXTENSION_get_data(X509_get_ext(x, 0));
      EXPECT_EQ(ASN1_STRING_length(d), 3309);
    }
    X509_free(x);
  }
}

// Moves bytes between the engine client and the server handshake until both are done.
TEST(RealityAuth, HandshakeWithTheEngine) {
  for (const bool hybrid_only : {false, true}) {
    const Keys k = NewKeys();
    Config c = ServerSettings(k);
    auto seed = std::array<uint8_t, 32>{};
    seed[0] = 9;
    auto kp = crypto::MlDsa65::KeyGen(seed);
    c.mldsa65_key.assign(kp.sk.begin(), kp.sk.end());
    HelloParams p{.server_public = k.pub, .hybrid_only = hybrid_only};
    auto [client, key] = SealedClient(p);
    ASSERT_TRUE(client->Start());
    Bytes to_server = client->TakeOutput();
    auto hello = ParseClientHello(ByteView(to_server).subspan(5));
    ASSERT_TRUE(hello);
    auto cert_key = CertKey::Generate();
    ServerHandshake hs(c, *cert_key, *hello, key);
    auto flight = hs.Start(ptls::SystemRandom);
    ASSERT_TRUE(flight) << flight.error().Text();
    ASSERT_TRUE(client->Feed(*flight)) << client->error()->Text();
    ASSERT_TRUE(client->HandshakeDone());
    EXPECT_EQ(client->state().group, ptls::group::kX25519MlKem768);
    // The leaf's extension signs the HMAC of the key and both hellos.
    const Bytes& leaf = client->state().peer_certificates.at(0);
    const unsigned char* d = leaf.data();
    X509* x = d2i_X509(nullptr, &d, static_cast<long>(leaf.size()));
    ASSERT_NE(x, nullptr);
    const ASN1_OCTET_STRING* ext = X509_EXTENSION_get_data(X509_get_ext(x, 0));
    const Bytes mac = HmacSha512(key, {(*cert_key)->public_key(), client->RawClientHello(), client->RawServerHello()});
    EXPECT_TRUE(crypto::MlDsa65::Verify(kp.pk, mac, {}, ByteView(ASN1_STRING_get0_data(ext), ASN1_STRING_length(ext))));
    X509_free(x);

    ASSERT_TRUE(client->Write(ptls::AsBytes("ping")));
    auto done = hs.Feed(client->TakeOutput());
    ASSERT_TRUE(done) << done.error().Text();
    ASSERT_TRUE(*done);
    // The application record after the Finished is left for the connection.
    auto read = hs.TakeReadCipher();
    Bytes rest = hs.TakeRest();
    ASSERT_GT(rest.size(), 5u);
    ptls::ContentType type;
    Bytes plain;
    ASSERT_TRUE(read->Open(ByteView(rest).first(5), ByteView(rest).subspan(5), type, plain));
    EXPECT_EQ(type, ptls::ContentType::kApplicationData);
    EXPECT_EQ(plain, Bytes({'p', 'i', 'n', 'g'}));
  }
}

TEST(RealityAuth, CorruptClientFinishedFails) {
  const Keys k = NewKeys();
  Config c = ServerSettings(k);
  auto [client, key] = SealedClient({.server_public = k.pub});
  ASSERT_TRUE(client->Start());
  Bytes to_server = client->TakeOutput();
  auto hello = ParseClientHello(ByteView(to_server).subspan(5));
  ServerHandshake hs(c, *CertKey::Generate(), *hello, key);
  auto flight = hs.Start(ptls::SystemRandom);
  ASSERT_TRUE(flight);
  ASSERT_TRUE(client->Feed(*flight));
  Bytes fin = client->TakeOutput();
  fin[fin.size() - 20] ^= 1;  // inside the sealed Finished record
  EXPECT_FALSE(hs.Feed(fin));
}

boost::asio::awaitable<void> TakeInto(FallbackLimiter* l, size_t n, int* done) {
  auto r = co_await l->Take(base::Context(), n);
  if (r) ++*done;
}

TEST(RealityFallbackLimit, FreeBytesThenTheBucket) {
  base::testkit::Loop loop;
  FallbackLimiter l(LimitFallback{.after_bytes = 1000, .bytes_per_sec = 1000, .burst_bytes_per_sec = 2000},
                    loop.clock());
  int done = 0;
  auto t1 = loop.Spawn(TakeInto(&l, 1000, &done));  // within after_bytes
  auto t2 = loop.Spawn(TakeInto(&l, 2000, &done));  // the whole burst
  loop.RunUntilIdle();
  EXPECT_EQ(done, 2);
  auto t3 = loop.Spawn(TakeInto(&l, 500, &done));  // half a second of tokens owed
  loop.RunUntilIdle();
  EXPECT_EQ(done, 2);
  loop.Advance(std::chrono::milliseconds(499));
  EXPECT_EQ(done, 2);
  loop.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(done, 3);
  // Without a rate nothing waits.
  FallbackLimiter none(LimitFallback{.after_bytes = 0, .bytes_per_sec = 0, .burst_bytes_per_sec = 0}, loop.clock());
  auto t4 = loop.Spawn(TakeInto(&none, 1 << 30, &done));
  loop.RunUntilIdle();
  EXPECT_EQ(done, 4);
}

}  // namespace
}  // namespace platform::reality
