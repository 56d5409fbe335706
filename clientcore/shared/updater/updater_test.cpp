/*
 * Tests the updater's checks, mostly with tables of inputs and the exact verdict or error text
 * expected, which ties a refusal to the check that should give it. Signer makes a fresh Ed25519
 * key; SignedPart lays out the three signed lines, and Manifest4 signs them and adds the fourth,
 * whatever the fields hold, so that wrong fields can reach the checks under a valid signature.
 * Other tests cover version order, download addresses, digest comparison, base64 and a key that
 * stops the program.
 */
#include "clientcore/shared/updater/updater.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

namespace tov::updater {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// A signing key pair made for the test run.
class Signer {
 public:
  // A constructor cannot use the ASSERT macros, which return from the function, so a failure is
  // recorded with EXPECT.
  Signer() : pkey_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free) {
    size_t n = public_.size();
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(pkey_.get(), public_.data(), &n), 1);
  }

  std::span<const uint8_t> PublicKey() const { return public_; }

  std::string PublicKeyBase64() const {
    std::vector<unsigned char> out(64);
    // The 32 bytes become 44 characters; the count returned leaves out the closing zero byte that
    // EVP_EncodeBlock also writes.
    int n = EVP_EncodeBlock(out.data(), public_.data(), static_cast<int>(public_.size()));
    return std::string(out.begin(), out.begin() + n);
  }

  std::vector<uint8_t> Sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EXPECT_EQ(EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, pkey_.get()), 1);
    std::vector<uint8_t> sig(64);
    size_t n = sig.size();
    EXPECT_EQ(
        EVP_DigestSign(md.get(), sig.data(), &n, reinterpret_cast<const uint8_t*>(message.data()), message.size()), 1);
    sig.resize(n);
    return sig;
  }

 private:
  PKey pkey_;
  std::array<uint8_t, 32> public_{};
};

std::string Base64(std::span<const uint8_t> bytes) {
  // Base64 needs four characters for each three bytes begun, plus a closing zero: a 64-byte
  // signature takes 89 bytes and this gives 132.
  std::vector<unsigned char> out(bytes.size() * 2 + 4);
  int n = EVP_EncodeBlock(out.data(), bytes.data(), static_cast<int>(bytes.size()));
  return std::string(out.begin(), out.begin() + n);
}

// Tests below rely on its first digit being 9, its last being 8, and on it holding letters, which
// change in upper case.
const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

std::string SignedPart(std::string_view version, std::string_view digest = kDigest,
                       std::string_view header = kManifestHeader) {
  return std::string(header) + "\nversion " + std::string(version) + "\nsha256 " + std::string(digest) + "\n";
}

// The signature covers the line ends too, so the signed part must stay byte for byte what
// VerifyManifest rebuilds.
std::string Manifest4(const Signer& s, std::string_view version, std::string_view digest = kDigest) {
  std::string signed_part = SignedPart(version, digest);
  return signed_part + "sig " + Base64(s.Sign(signed_part)) + "\n";
}

TEST(VerifyManifest, AcceptsAValidManifest) {
  Signer s;
  auto m = VerifyManifest(Manifest4(s, "0.5.0"), s.PublicKey());
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->version, "0.5.0");
  EXPECT_EQ(m->sha256, kDigest);

  Verifier v(Settings{.public_key = s.PublicKeyBase64()});
  auto m2 = v.VerifyManifest(Manifest4(s, "1.2.3"));
  ASSERT_TRUE(m2.has_value()) << m2.error().Text();
  EXPECT_EQ(m2->version, "1.2.3");
}

std::string FlipBit(std::string text, size_t at, uint8_t bit) {
  text[at] = static_cast<char>(text[at] ^ bit);
  return text;
}

TEST(VerifyManifest, RefusesBadManifests) {
  Signer s;
  const std::string good = Manifest4(s, "0.5.0");
  const std::string signed_part = SignedPart("0.5.0");
  const std::string sig_line = good.substr(signed_part.size());
  auto sig = s.Sign(signed_part);
  std::vector<uint8_t> flipped_sig = sig;
  // One bit changes and the length stays 64 bytes, so the case gets past decoding and fails in the
  // verification itself.
  flipped_sig[17] ^= 0x10;
  // 63 bytes encode without padding, so the text is valid base64 and it is the length check that
  // refuses it.
  std::vector<uint8_t> short_sig(sig.begin(), sig.end() - 1);
  std::string upper_digest = kDigest;
  for (auto& c : upper_digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // With Windows line ends the count of lines is still right; the header then keeps a trailing
  // carriage return and is the first thing to differ.
  std::string crlf;
  for (char c : good) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  const std::string key_mismatch = "签名对不上我们的钥匙 —— 不是我们签的，或者签完被改过";
  // These offsets aim at characters whose lowest bit can flip within the line pattern: 0.5.0
  // becomes 0.5.1 and the digest's leading 9 becomes 8. Both still parse, so the signature has to
  // catch them.
  size_t version_at = good.find("0.5.0");
  size_t digest_at = good.find(kDigest);

  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // The expected text shows which check stopped the manifest, so the order of checks in
  // VerifyManifest matters. For instance, 1.2.1000 is truly signed and matches the line pattern,
  // which leaves the limit on parts to refuse it.
  std::vector<Case> cases = {
      {"crlf", crlf, "签名文件头不认识：tovnet-win-update v1\r"},
      {"no final newline", good.substr(0, good.size() - 1), "签名文件不是四行"},
      {"extra empty line", good + "\n", "签名文件不是四行"},
      {"three lines", signed_part, "签名文件不是四行"},
      {"wrong header", "tovnet-mac-update v1\n" + good.substr(good.find('\n') + 1),
       "签名文件头不认识：tovnet-mac-update v1"},
      {"upper-case digest", Manifest4(s, "0.5.0", upper_digest), "签名文件格式不对"},
      {"short digest", Manifest4(s, "0.5.0", kDigest.substr(1)), "签名文件格式不对"},
      {"two-part version", Manifest4(s, "0.5"), "签名文件格式不对"},
      {"non-ascii digit", Manifest4(s, "0.5.\xef\xbc\x93"), "签名文件格式不对"},
      {"sig with a blank", signed_part + "sig " + Base64(sig) + " \n", "签名文件格式不对"},
      {"sig not base64", signed_part + "sig abc\n", "签名不是一个 Ed25519 签名"},
      {"sig padding inside", signed_part + "sig AA==AAAA\n", "签名不是一个 Ed25519 签名"},
      {"sig of 63 bytes", signed_part + "sig " + Base64(short_sig) + "\n", "签名不是一个 Ed25519 签名"},
      {"flipped signature bit", signed_part + "sig " + Base64(flipped_sig) + "\n", key_mismatch},
      {"flipped header bit", FlipBit(good, 2, 0x20), "签名文件头不认识：toVnet-win-update v1"},
      {"flipped version bit", FlipBit(good, version_at + 4, 0x01), key_mismatch},
      {"flipped digest bit", FlipBit(good, digest_at, 0x01), key_mismatch},
      {"signed version part of 1000", Manifest4(s, "1.2.1000"), "签名里的版本号认不出来：1.2.1000"},
      {"signed version 0.0.0", Manifest4(s, "0.0.0"), "签名里的版本号认不出来：0.0.0"},
      {"too large", good + std::string(kManifestLimit, 'x'), "签名文件太大"},
  };
  for (const auto& c : cases) {
    auto r = VerifyManifest(c.text, s.PublicKey());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
  }

  // A manifest signed by another key.
  Signer other;
  auto r = VerifyManifest(good, other.PublicKey());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), key_mismatch);

  // A key that is not 32 bytes is refused before anything else is looked at.
  std::vector<uint8_t> short_key(s.PublicKey().begin(), s.PublicKey().end() - 1);
  r = VerifyManifest(std::string(kManifestLimit + 1, 'x'), short_key);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "公钥长度不对");
}

TEST(VerifyManifest, SizeLimitIsInclusive) {
  // A text of exactly the limit passes the size check and fails later.
  Signer s;
  // Without a newline the whole text is one piece, so the line count refuses it.
  auto r = VerifyManifest(std::string(kManifestLimit, 'x'), s.PublicKey());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "签名文件不是四行");
}

TEST(ParseVersion, Table) {
  struct Case {
    const char* text;
    std::optional<Version> want;
  };
  // Parts are read as numbers, so 007.0.0999 is 7.0.999, while 1000 is one over the limit. The
  // long run of nines would overflow 32 bits if the parser did not cap the running value.
  const Case cases[] = {
      {"0.0.0", std::nullopt},
      {"0.0.1", Version{0, 0, 1}},
      {" 2.10.3\t", Version{2, 10, 3}},
      {"999.999.999", Version{999, 999, 999}},
      {"007.0.0999", Version{7, 0, 999}},
      {"1.2.1000", std::nullopt},
      {"1.2.99999999999999999999", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.", std::nullopt},
      {"", std::nullopt},
      {"1.2.-3", std::nullopt},
      {"1.2.+3", std::nullopt},
      {"1.2.3a", std::nullopt},
      {"1. 2.3", std::nullopt},
      {"1.2.\xef\xbc\x93", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseVersion(c.text), c.want) << c.text;
  }
}

TEST(ParseVersion, OrdersByPartsInTurn) {
  // A part above 99 must not spill into the part before it.
  EXPECT_LT(*ParseVersion("0.4.150"), *ParseVersion("0.5.0"));
  // Packed at two decimal digits a part, both would come to 10100 and count as equal.
  EXPECT_LT(*ParseVersion("1.0.100"), *ParseVersion("1.1.0"));
  EXPECT_LT(*ParseVersion("0.150.0"), *ParseVersion("1.0.0"));
  EXPECT_LT(*ParseVersion("0.4.21"), *ParseVersion("0.4.22"));
  EXPECT_EQ(*ParseVersion("0.4.022"), *ParseVersion("0.4.22"));
}

TEST(SafeToInstall, Table) {
  struct Case {
    const char* current;
    const char* candidate;
    bool ok;
    std::string reason;
  };
  // The reason repeats the candidate as given, blanks included, though the comparison trims it; a
  // version that cannot be read is quoted and escaped.
  const Case cases[] = {
      {"0.4.22", "0.4.22", false, "候选版本和当前一样（0.4.22）"},
      {"0.4.22", "0.4.21", false, "候选版本 0.4.21 比当前 0.4.22 旧 —— 拒绝降级"},
      {"0.4.22", "0.5.0", true, ""},
      {"0.4.150", "0.5.0", true, ""},
      {"0.5.0", "0.4.150", false, "候选版本 0.4.150 比当前 0.5.0 旧 —— 拒绝降级"},
      {"1.1.0", "1.0.100", false, "候选版本 1.0.100 比当前 1.1.0 旧 —— 拒绝降级"},
      {"1.0.100", "1.1.0", true, ""},
      {"0.4.22", " 0.4.22 ", false, "候选版本和当前一样（ 0.4.22 ）"},
      {"dev", "0.5.0", false, "认不出当前版本 \"dev\"，不做自动更新"},
      {"0.4.22", "0.5\"\n", false, "认不出候选版本 \"0.5\\\"\\n\""},
      {"0.4.22", "1.2.1000", false, "认不出候选版本 \"1.2.1000\""},
  };
  for (const auto& c : cases) {
    Verdict v = SafeToInstall(c.current, c.candidate);
    EXPECT_EQ(v.ok, c.ok) << c.current << " -> " << c.candidate;
    EXPECT_EQ(v.reason, c.reason) << c.current << " -> " << c.candidate;
  }
}

TEST(URLOK, OnlyHttpsOnTheDownloadHosts) {
  // The key is left at its default, which has to decode or the constructor would stop the test
  // program.
  Verifier v(Settings{.download_hosts = {"dl.example.test", "mirror.example.test"}});
  struct Case {
    const char* url;
    bool ok;
    std::string reason;
  };
  // Blanks around the address are trimmed. The host runs up to the first slash, question mark or
  // hash and must match letter for letter, so a port, a user part, upper case or a longer name is
  // refused.
  const Case cases[] = {
      {"https://dl.example.test/tovnet-setup.exe", true, ""},
      {"  https://mirror.example.test?x=1\n", true, ""},
      {"https://dl.example.test#frag", true, ""},
      {"https://dl.example.test", true, ""},
      {"http://dl.example.test/a.exe", false, "更新地址不是 https：http://dl.example.test/a.exe"},
      {" HTTPS://dl.example.test/a.exe", false, "更新地址不是 https：HTTPS://dl.example.test/a.exe"},
      {"https://DL.example.test/a.exe", false, "更新地址不在我们自己的下载域上：DL.example.test"},
      {"https://dl.example.test:443/a.exe", false, "更新地址不在我们自己的下载域上：dl.example.test:443"},
      {"https://user@dl.example.test/a.exe", false, "更新地址不在我们自己的下载域上：user@dl.example.test"},
      {"https://dl.example.test.evil.test/a.exe", false, "更新地址不在我们自己的下载域上：dl.example.test.evil.test"},
      {"https://evil.test/dl.example.test", false, "更新地址不在我们自己的下载域上：evil.test"},
      {"https:///a.exe", false, "更新地址不在我们自己的下载域上："},
  };
  for (const auto& c : cases) {
    Verdict r = v.URLOK(c.url);
    EXPECT_EQ(r.ok, c.ok) << c.url;
    EXPECT_EQ(r.reason, c.reason) << c.url;
  }
}

TEST(URLOK, DefaultsAreTheBuiltInHosts) {
  Verifier v;
  for (const char* host : kBuiltinDownloadHosts) {
    EXPECT_TRUE(v.URLOK(std::string("https://") + host + "/x.exe").ok) << host;
  }
  EXPECT_FALSE(v.URLOK("https://dl.example.test/x.exe").ok);
}

TEST(SHA256Equal, Table) {
  std::string upper = kDigest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string last_differs = kDigest;
  // Differences at both ends show that the comparison reaches from the first digit to the last.
  last_differs.back() = '9';
  std::string first_differs = kDigest;
  first_differs.front() = '0';
  struct Case {
    std::string a, b;
    bool want;
  };
  // 63 digits, 65 digits and 64 letters g are refused although both sides are equal: equality
  // alone is not enough.
  const Case cases[] = {
      {kDigest, kDigest, true},
      {upper, kDigest, true},
      {" " + kDigest + "\n", upper, true},
      {kDigest, last_differs, false},
      {kDigest, first_differs, false},
      {kDigest.substr(1), kDigest.substr(1), false},
      {kDigest + "0", kDigest + "0", false},
      {std::string(64, 'g'), std::string(64, 'g'), false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SHA256Equal(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
}

TEST(Verifier, BuiltInKeyDecodes) {
  ASSERT_TRUE(DecodePublicKey(kBuiltinPublicKey).has_value());
  Verifier v;
  EXPECT_EQ(v.Key().size(), 32u);
  EXPECT_TRUE(std::equal(v.Key().begin(), v.Key().end(), DecodePublicKey(kBuiltinPublicKey)->begin()));
}

TEST(VerifierDeathTest, BadKeyStopsTheProgram) {
  // The threadsafe style runs the test program anew for each death check, so threads of this
  // process do not matter.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // 31 bytes once decoded.
  EXPECT_DEATH(Verifier(Settings{.public_key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="}),
               "updater: 内置公钥坏了");
  // Here decoding itself fails, where the key above decodes but has the wrong length.
  EXPECT_DEATH(Verifier(Settings{.public_key = "not base64"}), "updater: 内置公钥坏了");
}

TEST(DecodeBase64, StrictStandardAlphabet) {
  // Empty text is valid and gives no bytes, which is different from a refusal.
  EXPECT_EQ(DecodeBase64(""), std::vector<uint8_t>{});
  EXPECT_EQ(DecodeBase64("TWE="), (std::vector<uint8_t>{'M', 'a'}));
  EXPECT_EQ(DecodeBase64("TQ=="), (std::vector<uint8_t>{'M'}));
  // The values 62, 63, 62, 63 join into 24 bits, giving fb ff bf; the URL alphabet's forms of the
  // same values are refused below.
  EXPECT_EQ(DecodeBase64("+/+/"), (std::vector<uint8_t>{0xfb, 0xff, 0xbf}));
  EXPECT_FALSE(DecodeBase64("TQ").has_value());
  EXPECT_FALSE(DecodeBase64("T===").has_value());
  EXPECT_FALSE(DecodeBase64("TQ=A").has_value());
  EXPECT_FALSE(DecodeBase64("-_-_").has_value());
}

}  // namespace
}  // namespace tov::updater
