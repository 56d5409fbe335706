/*
 * Decides whether a downloaded update may be installed, from its address, signed manifest, version
 * and digest. Versions and keys go through strict parsers; a manifest is split into lines, its
 * fields are matched, put back into the signed form and checked with Ed25519. VerifyManifest,
 * SafeToInstall and URLOK give a reason with a refusal, while an undecodable key stops the program
 * when a Verifier is made. A Verifier holds one key and host list and does not change them
 * afterwards.
 */
#include "clientcore/shared/updater/updater.h"

#include "base/base64.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/text.h"

namespace tov::updater {

const char kBuiltinPublicKey[] = "fOhDjS7/jUmUG6/nTfxr1LdprwrF+KpLJkPOXJF50To=";
const std::array<const char*, 2> kBuiltinDownloadHosts = {"dl.tovnet.net", "download.tovnet-cdn.com"};

namespace {

// The three line patterns, made once.
struct Patterns {
  // RE2's \d takes ASCII digits only; the size of each part is left to ParseVersion, so 1.2.1000
  // still matches here.
  RE2 version{R"(^version (\d+\.\d+\.\d+)$)"};
  RE2 sha256{R"(^sha256 ([0-9a-f]{64})$)"};
  // Only the alphabet is checked here; padding and length are tested when the text is decoded.
  RE2 sig{R"(^sig ([A-Za-z0-9+/=]+)$)"};
};

const Patterns& Lines() {
  static const Patterns p;
  return p;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool Ed25519Verify(std::span<const uint8_t> key, std::string_view message, std::span<const uint8_t> sig) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md) return false;
  // The digest type is null because Ed25519 does its own hashing and takes the message in one
  // call.
  if (EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(md.get(), sig.data(), sig.size(), reinterpret_cast<const uint8_t*>(message.data()),
                          message.size()) == 1;
}

[[noreturn]] void Stop(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

std::string Version::String() const { return base::Sprintf("%d.%d.%d", major, minor, patch); }

std::optional<Version> ParseVersion(std::string_view text) {
  text = base::TrimSpace(text);
  uint32_t parts[3];
  size_t n = 0;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The count is tested before a fourth part could be written past the array; an empty part
    // covers "1..3", "1.2." and empty text.
    if (n == 3 || part.empty()) return std::nullopt;
    uint32_t v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      // The cap keeps long digit runs from overflowing: 1000 followed by a 9 gives 10009, cut back
      // to 1000, still above 999.
      v = std::min<uint32_t>(v * 10 + static_cast<uint32_t>(c - '0'), 1000);  // leading zeros are fine
    }
    if (v > 999) return std::nullopt;
    parts[n++] = v;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (n != 3) return std::nullopt;
  Version v{parts[0], parts[1], parts[2]};
  if (v == Version{}) return std::nullopt;
  return v;
}

std::optional<std::vector<uint8_t>> DecodeBase64(std::string_view text) { return base::DecodeBase64(text); }

std::optional<std::array<uint8_t, 32>> DecodePublicKey(std::string_view base64) {
  auto raw = DecodeBase64(base64);
  if (!raw || raw->size() != 32) return std::nullopt;
  std::array<uint8_t, 32> key;
  std::copy(raw->begin(), raw->end(), key.begin());
  return key;
}

base::Result<Manifest> VerifyManifest(std::string_view text, std::span<const uint8_t> key) {
  if (key.size() != 32) return base::Fail("公钥长度不对");
  if (text.size() > kManifestLimit) return base::Fail("签名文件太大");

  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  // Four lines that each end in a newline split into five pieces, the last one empty.
  if (lines.size() != 5 || !lines[4].empty()) return base::Fail("签名文件不是四行");
  if (lines[0] != kManifestHeader) return base::Fail(std::string("签名文件头不认识：").append(lines[0]));

  const Patterns& p = Lines();
  std::string version, digest, sig64;
  auto as_piece = [](std::string_view s) { return re2::StringPiece(s.data(), s.size()); };
  if (!RE2::FullMatch(as_piece(lines[1]), p.version, &version) ||
      !RE2::FullMatch(as_piece(lines[2]), p.sha256, &digest) || !RE2::FullMatch(as_piece(lines[3]), p.sig, &sig64)) {
    return base::Fail("签名文件格式不对");
  }

  auto sig = DecodeBase64(sig64);
  if (!sig || sig->size() != 64) return base::Fail("签名不是一个 Ed25519 签名");

  // The signature is checked over lines rebuilt from the matched fields, so the fields returned
  // are the ones that were verified.
  std::string message;
  message.append(kManifestHeader).append("\nversion ").append(version).append("\nsha256 ").append(digest).append("\n");
  if (!Ed25519Verify(key, message, *sig)) {
    return base::Fail("签名对不上我们的钥匙 —— 不是我们签的，或者签完被改过");
  }
  // The line pattern lets 0.0.0 and parts above 999 through, so a correctly signed manifest can
  // still fail here.
  if (!ParseVersion(version)) return base::Fail("签名里的版本号认不出来：" + version);
  return Manifest{std::move(version), std::move(digest)};
}

Verdict SafeToInstall(std::string_view current, std::string_view candidate) {
  auto cur = ParseVersion(current);
  if (!cur) return {false, "认不出当前版本 " + base::Quote(current) + "，不做自动更新"};
  auto cand = ParseVersion(candidate);
  if (!cand) return {false, "认不出候选版本 " + base::Quote(candidate)};
  // Parsed values are compared, so 0.4.022 counts as the same version as 0.4.22.
  if (*cand == *cur) return {false, base::Sprintf("候选版本和当前一样（%s）", candidate)};
  if (*cand < *cur) return {false, base::Sprintf("候选版本 %s 比当前 %s 旧 —— 拒绝降级", candidate, current)};
  return {true, ""};
}

bool SHA256Equal(std::string_view a, std::string_view b) {
  std::string x = base::AsciiLower(base::TrimSpace(a));
  std::string y = base::AsciiLower(base::TrimSpace(b));
  if (x.size() != 64 || y.size() != 64) return false;
  // Checking one side is enough, since the comparison below also needs the other side to be equal.
  bool hex = true;
  for (char c : x) hex &= IsHex(c);
  return hex && CRYPTO_memcmp(x.data(), y.data(), 64) == 0;
}

// Only the host list is moved out of settings; the key text is still read in the body.
Verifier::Verifier(Settings settings) : hosts_(std::move(settings.download_hosts)) {
  auto key = DecodePublicKey(settings.public_key);
  if (!key) Stop("updater: 内置公钥坏了");
  key_ = *key;
}

base::Result<Manifest> Verifier::VerifyManifest(std::string_view text) const {
  // The namespace is needed because the member of the same name hides the free function.
  return updater::VerifyManifest(text, key_);
}

Verdict Verifier::URLOK(std::string_view url) const {
  std::string_view u = base::TrimSpace(url);
  constexpr std::string_view kScheme = "https://";
  if (!u.starts_with(kScheme)) return {false, std::string("更新地址不是 https：").append(u)};
  std::string_view rest = u.substr(kScheme.size());
  // With none of these characters the rest is all host; a port or user part stays in it and so
  // fails the exact match.
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  for (const auto& h : hosts_) {
    if (host == h) return {true, ""};
  }
  return {false, std::string("更新地址不在我们自己的下载域上：").append(host)};
}

}  // namespace tov::updater
