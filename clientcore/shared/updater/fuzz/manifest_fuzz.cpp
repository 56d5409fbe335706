// Fuzz target of the update manifest as the service reads it from the download server, and
// of the version texts it carries. The first byte picks the case:
//   0: the rest is a manifest, checked against the target's own key;
//   1: the rest gives a version, a digest and a few byte edits; the target signs the
//      manifest of that version and digest with its key, makes the edits and checks it;
//   2: the rest is a version text.
//
// Rules: a manifest the target did not sign is never taken. A signed manifest is taken as
// it was signed when its version is one the updater reads and its digest is 64 lower-case
// hexadecimal digits, and refused otherwise; once edited it is refused, unless every edit
// fell in the signature's line and the signature still reads as the same bytes; what is
// taken is the version and digest that were signed. A version that parses writes back as
// a text that parses to the same version, and is not newer than itself.
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"
#include "clientcore/shared/updater/updater.h"
#include "tests/fuzz/fuzz.h"

namespace {

using namespace tov;
using tests::fuzz::Check;

// The target's signing key, from a fixed seed.
class Key {
 public:
  Key() {
    std::array<uint8_t, 32> seed;
    for (size_t i = 0; i < seed.size(); i++) seed[i] = static_cast<uint8_t>(0x5a ^ i);
    pkey_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    size_t n = public_.size();
    if (!pkey_ || EVP_PKEY_get_raw_public_key(pkey_.get(), public_.data(), &n) != 1) tests::fuzz::Broken("Ed25519 key");
  }
  const std::array<uint8_t, 32>& Public() const { return public_; }
  std::string Manifest(const std::string& version, const std::string& digest) const {
    const std::string body =
        std::string(updater::kManifestHeader) + "\nversion " + version + "\nsha256 " + digest + "\n";
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::array<uint8_t, 64> sig;
    size_t n = sig.size();
    if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, pkey_.get()) != 1 ||
        EVP_DigestSign(md.get(), sig.data(), &n, reinterpret_cast<const uint8_t*>(body.data()), body.size()) != 1) {
      tests::fuzz::Broken("Ed25519 signing");
    }
    return body + "sig " + base::EncodeBase64(sig) + "\n";
  }

 private:
  struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  };
  std::unique_ptr<EVP_PKEY, Free> pkey_;
  std::array<uint8_t, 32> public_{};
};

const Key& TheKey() {
  static const Key k;
  return k;
}

// Two manifests alike but for how their signatures are written in base64.
bool SameSigned(const std::string& a, const std::string& b) {
  const size_t sa = a.rfind("sig ");
  const size_t sb = b.rfind("sig ");
  if (sa == std::string::npos || sb == std::string::npos || a.compare(0, sa, b, 0, sb) != 0) return false;
  if (!a.ends_with("\n") || !b.ends_with("\n")) return false;
  const auto x = base::DecodeBase64(a.substr(sa + 4, a.size() - sa - 5));
  const auto y = base::DecodeBase64(b.substr(sb + 4, b.size() - sb - 5));
  return x && y && *x == *y;
}

void Unsigned(tests::fuzz::Input& in) {
  const std::string text = in.RestText();
  auto m = updater::VerifyManifest(text, TheKey().Public());
  if (!m) return;
  // Only a forged signature gets here, or a manifest of the target's own signing.
  Check(SameSigned(TheKey().Manifest(m->version, m->sha256), text), "a manifest taken that the key did not sign");
}

void Signed(tests::fuzz::Input& in) {
  const uint8_t form = in.U8();
  std::string version;
  if (form & 1) {
    version = in.ShortText();  // any text at all
  } else {
    for (int i = 0; i < 3; i++) version += (i ? "." : "") + std::to_string(in.U16() % 1100);
  }
  const auto raw = in.Bytes(32);
  std::string digest;
  static constexpr char kHex[] = "0123456789abcdef";
  for (uint8_t b : raw) {
    digest += kHex[b >> 4];
    digest += kHex[b & 15];
  }
  if (form & 2) digest = in.ShortText();

  const std::string manifest = TheKey().Manifest(version, digest);
  std::string text = manifest;
  const size_t sig_line = manifest.rfind("sig ");
  const int edits = in.U8() % 4;
  for (int i = 0; i < edits; i++) {
    const size_t at = in.U16() % text.size();
    text[at] = static_cast<char>(text[at] ^ in.U8());
  }
  const bool edited = text != manifest;
  const bool outside_sig = text.compare(0, sig_line, manifest, 0, sig_line) != 0;

  auto m = updater::VerifyManifest(text, TheKey().Public());
  if (!edited) {
    const bool digest_ok = digest.size() == 64 && digest.find_first_not_of("0123456789abcdef") == std::string::npos;
    const bool version_ok =
        updater::ParseVersion(version) && version.find_first_not_of("0123456789.") == std::string::npos;
    Check(m.has_value() == (digest_ok && version_ok), "a signed manifest taken or refused against its fields");
  } else if (m) {
    Check(!outside_sig, "a manifest taken whose signed lines were changed");
    Check(SameSigned(text, manifest), "a manifest taken with another signature");
  }
  if (m) Check(m->version == version && m->sha256 == digest, "a manifest gives fields other than the signed ones");
}

void VersionText(tests::fuzz::Input& in) {
  const std::string text = in.RestText();
  auto v = updater::ParseVersion(text);
  if (!v) return;
  Check(v->major <= 999 && v->minor <= 999 && v->patch <= 999 && !(*v == updater::Version{}),
        "a version outside 0.0.1 to 999.999.999");
  auto again = updater::ParseVersion(v->String());
  Check(again && *again == *v, "a version that writes back as another");
  Check(!updater::SafeToInstall(text, v->String()).ok, "a version newer than itself");
}

}  // namespace

TOV_FUZZ_TARGET(update_manifest) {
  tests::fuzz::Input in(data, size);
  switch (in.U8() % 3) {
    case 0:
      Unsigned(in);
      break;
    case 1:
      Signed(in);
      break;
    default:
      VersionText(in);
      break;
  }
  return 0;
}
