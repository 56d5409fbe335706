// The server side without I/O: authentication of sealed session ids (a table of what a
// server must refuse), the throw-away certificate, and the TLS 1.3 handshake with the
// fingerprinted client engine, byte for byte in memory.
#include "platform/reality/auth.h"

#include <gtest/gtest.h>

#include <openssl/x509.h>
#include "base/testing/testing.h"
#include "platform/reality/server.h"
#include "platform/reality/test_hello.h"

#include "platform/crypto/ml_dsa.h"
#include "platform/tls/client.h"
#include "platform/tls/fingerprints.h"
#include "platform/tls/protocol.h"

namespace platform::reality {
namespace {

namespace ptls = platform::tls;

// Settings shared by most tests here: a window of 60 seconds either way and client versions from
// 26.0.0 to 26.9.0, both ends included. Cases that need something else change the returned copy.
Config ServerSettings(const Keys& k) {
  Config c;
  c.private_key = k.priv;
  c.server_names = {"real.test"};
  // The all-zero entry is what lets a client with an empty short id in. An id such as {9} is
  // padded with zeros to eight bytes and equals neither entry.
  c.short_ids = {{1, 2, 3, 4, 5, 6, 7, 8}, {0, 0, 0, 0, 0, 0, 0, 0}};
  c.max_time_diff = std::chrono::seconds(60);
  c.min_client_ver = {26, 0, 0};
  c.max_client_ver = {26, 9, 0};
  return c;
}

// Takes the 32-bit seconds that a hello carries. Times past the wrap have to be built from 64 bits
// instead, as ClientTimeAcrossTheWrap does.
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
  // Only the raw bytes change. The parsed fields and the key stay right, so the refusal can come
  // from nothing but the check over raw.
  bent.raw[bent.raw.size() - 3] ^= 1;
  EXPECT_FALSE(OpenSessionId(bent, key));
}

TEST(RealityAuth, RefusalTable) {
  const Keys k = NewKeys();
  // A hello made for this key leads the client to another shared secret than the server's, so the
  // seal does not open and no field inside it can be judged.
  const Keys other = NewKeys();
  struct Case {
    const char* name;
    HelloParams params;
    uint32_t server_time;
    Refusal want;
  };
  // The clients' clock stays at 1'800'000'000 and server_time moves around it: 59 seconds later
  // passes, 61 later is stale, and 100 earlier makes the hello come from the future. Versions
  // compare part by part from the left, so 25.9.9 is below 26.0.0 in spite of its larger later
  // parts, and 26.9.1 is just above the maximum. Each row departs from the good one in a single
  // respect, which ties the refusal to its cause.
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
  // The server's key imported once gives the same verdicts.
  const auto imported = ptls::X25519Key::FromPrivate(k.priv);
  ASSERT_TRUE(imported);
  for (const auto& tc : cases) {
    auto [client, key] = SealedClient(tc.params);
    auto hello = ParseClientHello(client->Hello()->raw);
    ASSERT_TRUE(hello) << tc.name;
    // Both overloads of Authenticate must agree, whether the private key comes from the settings
    // or was imported beforehand.
    for (const bool once : {false, true}) {
      AuthResult r =
          once ? Authenticate(c, *imported, *hello, At(tc.server_time)) : Authenticate(c, *hello, At(tc.server_time));
      EXPECT_EQ(r.refusal, tc.want) << tc.name << (once ? " (key imported once)" : "") << ": "
                                    << RefusalText(r.refusal);
      // Acceptance is not enough: both sides must hold the same key, because the certificate's
      // HMAC is later made with it.
      if (tc.want == Refusal::kNone) {
        EXPECT_EQ(r.auth_key, key) << tc.name;
      }
    }
  }
}

// Settings without a window get the default one: a hello minutes old does not pass.
TEST(RealityAuth, DefaultTimeWindow) {
  const Keys k = NewKeys();
  Config c = ServerSettings(k);
  // Zero stands for "not set" and does not mean a window of no width.
  c.max_time_diff = base::Duration::zero();
  EXPECT_EQ(TimeWindow(c), kDefaultMaxTimeDiff);
  auto [client, key] = SealedClient({.server_public = k.pub});
  auto hello = ParseClientHello(client->Hello()->raw);
  ASSERT_TRUE(hello);
  const auto window = std::chrono::duration_cast<std::chrono::seconds>(kDefaultMaxTimeDiff).count();
  struct Case {
    int64_t offset;
    Refusal want;
  };
  // The window is closed at both ends: an offset of exactly the window passes in either direction,
  // and one second more is refused.
  for (const Case& tc :
       {Case{0, Refusal::kNone}, Case{window, Refusal::kNone}, Case{-window, Refusal::kNone},
        Case{window + 1, Refusal::kTime}, Case{-window - 1, Refusal::kTime}, Case{3600, Refusal::kTime}}) {
    // The sum is made in 64 bits, so negative offsets work, and every result here fits the 32 bits
    // it is cast to.
    AuthResult r = Authenticate(c, *hello, At(static_cast<uint32_t>(1'800'000'000 + tc.offset)));
    EXPECT_EQ(r.refusal, tc.want) << tc.offset;
    if (r.refusal == Refusal::kNone) {
      EXPECT_EQ(r.client_time, 1'800'000'000);
    }
  }
}

// The 32-bit time of a hello placed nearest the server's full time, across the wrap.
TEST(RealityAuth, ClientTimeAcrossTheWrap) {
  const Keys k = NewKeys();
  const Config c = ServerSettings(k);
  // This is 2^32 - 16, sixteen seconds before the 32-bit counter returns to zero.
  auto [client, key] = SealedClient({.server_public = k.pub, .unix_time = 0xffff'fff0u});
  auto hello = ParseClientHello(client->Hello()->raw);
  ASSERT_TRUE(hello);
  // The server is at 2^32 + 10, whose low 32 bits are just 10. The true distance is 26 seconds,
  // inside the window of 60, though the bare 32-bit numbers lie almost 2^32 apart.
  AuthResult r = Authenticate(c, *hello, base::WallTime(std::chrono::seconds((int64_t{1} << 32) + 10)));
  ASSERT_EQ(r.refusal, Refusal::kNone) << RefusalText(r.refusal);
  EXPECT_EQ(r.client_time, (int64_t{1} << 32) - 16);
}

// What the replay cache admits: ids seen before never; ids it had to let go never either,
// nor anything as old as them; ids whose window has passed are dropped.
TEST(RealityReplayCache, AdmitsEachIdOnce) {
  const base::Duration window = std::chrono::seconds(60);
  const auto at = [](int64_t s) { return base::WallTime(std::chrono::seconds(s)); };
  const auto id = [](uint8_t b) { return Bytes(32, b); };
  // Room for three entries, so that the fourth admission already has to push one out.
  ReplayCache cache(3);
  struct Step {
    const char* name;
    uint8_t id;
    int64_t client_time, now;
    bool want;
    size_t size_after;
  };
  // The steps build on each other, so their order matters. An entry is the id together with its
  // time, which is why id 1 is admitted at 1000 and again at 1001. Admitting id 3 pushes out the
  // entry of 1000, and from then on that time is refused even for id 4, never seen before. Id 5
  // pushes out 1001, leaving 1002, 1003 and 1004. At 1064 the first two are past their 60 seconds,
  // 1004 is exactly at the edge and stays, and with id 6 the size is 2.
  const Step steps[] = {
      {"new", 1, 1000, 1000, true, 1},
      {"the same id again", 1, 1000, 1001, false, 1},
      {"the same id at another time", 1, 1001, 1001, true, 2},
      {"another id", 2, 1002, 1002, true, 3},
      {"full: the earliest goes", 3, 1003, 1003, true, 3},
      {"as old as the one that went", 4, 1000, 1003, false, 3},
      {"the one that went, again", 1, 1000, 1003, false, 3},
      {"later than it", 5, 1004, 1004, true, 3},
      {"a replay of a kept one", 3, 1003, 1004, false, 3},
      {"two windows passed: those two dropped", 6, 1064, 1064, true, 2},
  };
  for (const Step& st : steps) {
    EXPECT_EQ(cache.Admit(id(st.id), st.client_time, window, at(st.now)), st.want) << st.name;
    EXPECT_EQ(cache.Size(), st.size_after) << st.name;
  }
}

TEST(RealityAuth, NotAHello) {
  EXPECT_FALSE(ParseClientHello(ptls::AsBytes("GET / HTTP/1.1\r\n")));
  // A ClientHello header announcing a body of 10 bytes with only 2 behind it: the length must be
  // checked against the input before the body is read.
  const uint8_t truncated[] = {1, 0, 0, 10, 3, 3};
  EXPECT_FALSE(ParseClientHello(ByteView(truncated, sizeof(truncated))));
}

TEST(RealityAuth, CertificateCarriesTheHmac) {
  auto key = CertKey::Generate();
  ASSERT_TRUE(key);
  const Bytes auth(32, 7);
  for (const bool with_ext : {false, true}) {
    // 3309 bytes is the size of an ML-DSA-65 signature, so the DER lengths around the extension
    // need two bytes.
    const Bytes ext = with_ext ? Bytes(3309, 0x5a) : Bytes();
    const Bytes der = ThrowAwayCertificate(**key, auth, ext);
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(x, nullptr);
    // d2i_X509 moves p past what it consumed, so this shows that no bytes follow the certificate.
    EXPECT_EQ(p, der.data() + der.size());
    const ASN1_BIT_STRING* sig = nullptr;
    X509_get0_signature(&sig, nullptr, x);
    // The signature field holds no real Ed25519 signature but the HMAC of the public key under the
    // auth key, which only someone with that key can check.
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
    // A fixed seed gives the same ML-DSA key pair in each run.
    seed[0] = 9;
    auto kp = crypto::MlDsa65::KeyGen(seed);
    // Setting this key is what makes the server put the extension into its certificate.
    c.mldsa65_key.assign(kp.sk.begin(), kp.sk.end());
    HelloParams p{.server_public = k.pub, .hybrid_only = hybrid_only};
    auto [client, key] = SealedClient(p);
    ASSERT_TRUE(client->Start());
    Bytes to_server = client->TakeOutput();
    // The hello is parsed without the 5-byte TLS record header in front of it.
    auto hello = ParseClientHello(ByteView(to_server).subspan(5));
    ASSERT_TRUE(hello);
    auto cert_key = CertKey::Generate();
    ServerHandshake hs(c, *cert_key, *hello, key);
    auto flight = hs.Start(ptls::SystemRandom);
    ASSERT_TRUE(flight) << flight.error().Text();
    ASSERT_TRUE(client->Feed(*flight)) << client->error()->Text();
    ASSERT_TRUE(client->HandshakeDone());
    // The same group is expected in both rounds: the server takes the hybrid share even when the
    // client sends a plain X25519 one beside it.
    EXPECT_EQ(client->state().group, ptls::group::kX25519MlKem768);
    // The leaf's extension signs the HMAC of the key and both hellos.
    const Bytes& leaf = client->state().peer_certificates.at(0);
    const unsigned char* d = leaf.data();
    X509* x = d2i_X509(nullptr, &d, static_cast<long>(leaf.size()));
    ASSERT_NE(x, nullptr);
    const ASN1_OCTET_STRING* ext = X509_EXTENSION_get_data(X509_get_ext(x, 0));
    // Recomputed from the hellos as the client sent and received them, so a difference of one byte
    // between the two sides' views makes the verification fail.
    const Bytes mac = HmacSha512(key, {(*cert_key)->public_key(), client->RawClientHello(), client->RawServerHello()});
    EXPECT_TRUE(crypto::MlDsa65::Verify(kp.pk, mac, {}, ByteView(ASN1_STRING_get0_data(ext), ASN1_STRING_length(ext))));
    X509_free(x);

    ASSERT_TRUE(client->Write(ptls::AsBytes("ping")));
    // The client's output holds its Finished and the sealed "ping" together, so Feed has to stop
    // between the two.
    auto done = hs.Feed(client->TakeOutput());
    ASSERT_TRUE(done) << done.error().Text();
    ASSERT_TRUE(*done);
    // The application record after the Finished is left for the connection.
    auto read = hs.TakeReadCipher();
    Bytes rest = hs.TakeRest();
    ASSERT_GT(rest.size(), 5u);
    ptls::ContentType type;
    Bytes plain;
    // The first five bytes are the record header, which TLS 1.3 authenticates as additional data.
    // The record opens only if the read cipher holds the client's application key and starts at
    // sequence number zero.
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
  // The last 16 bytes are the AEAD tag, so this bit lies in the ciphertext before it. The record
  // then fails to open, before any Finished is compared.
  fin[fin.size() - 20] ^= 1;  // inside the sealed Finished record
  EXPECT_FALSE(hs.Feed(fin));
}

// Counts a Take only when it succeeds, so done shows which waits are over. The limiter and the
// counter are held by pointer and must outlive the spawned task.
boost::asio::awaitable<void> TakeInto(FallbackLimiter* l, size_t n, int* done) {
  auto r = co_await l->Take(base::Context(), n);
  if (r) ++*done;
}

TEST(RealityFallbackLimit, FreeBytesThenTheBucket) {
  base::testkit::Loop loop;
  // The first 1000 bytes are free and the next 2000 empty the bucket. The 500 after that wait for
  // a refill at 1000 a second, which takes 500 ms: at 499 ms the task still waits, and one more
  // millisecond releases it.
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
  // A gigabyte in one call, with nothing free and no burst, passes without the clock moving.
  auto t4 = loop.Spawn(TakeInto(&none, 1 << 30, &done));
  loop.RunUntilIdle();
  EXPECT_EQ(done, 4);
}

}  // namespace
}  // namespace platform::reality
