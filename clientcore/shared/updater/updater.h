// Checks between a downloaded installer and the installer run: the download address, the
// signed manifest beside it, the version it carries and the installer's digest.
//
// The host calls them in this order: URLOK on the installer address; fetch of the manifest
// at that address followed by ".sig" (at most kManifestLimit bytes); VerifyManifest with the
// built-in key; SafeToInstall with the running and the manifest's version; SHA256Equal on
// the downloaded installer, after the download and again right before it runs.
//
// Everything here is pure: nothing is written, nothing retried.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tov::updater {

inline constexpr size_t kManifestLimit = 4096;
inline constexpr std::string_view kManifestHeader = "tovnet-win-update v1";

// The built-in update-signing public key (Ed25519, 32 bytes in standard base64).
extern const char kBuiltinPublicKey[];
// The built-in download hosts of the installers.
extern const std::array<const char*, 2> kBuiltinDownloadHosts;

// A version X.Y.Z; each part 0 to 999. Versions are ordered by X, then Y, then Z.
struct Version {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;

  auto operator<=>(const Version&) const = default;
  std::string String() const;
};

// Trims white space, then needs exactly three "."-separated parts of ASCII digits, each
// non-empty and at most 999, and not all zero.
std::optional<Version> ParseVersion(std::string_view text);

// What a verified manifest carries, as written in it.
struct Manifest {
  std::string version;
  std::string sha256;  // 64 lower-case hexadecimal digits
};

// Checks a manifest against an Ed25519 public key. The manifest is four lines, each ended
// by "\n": the header, "version X.Y.Z", "sha256 <hex>", "sig <base64>"; the signature is
// plain Ed25519 over the first three lines with their line ends.
base::Result<Manifest> VerifyManifest(std::string_view text, std::span<const uint8_t> key);

// An answer with the reason when it is no.
struct Verdict {
  bool ok = false;
  std::string reason;
};

// Yes only when the candidate is strictly newer than the current version.
Verdict SafeToInstall(std::string_view current, std::string_view candidate);

// Both trimmed and lower-cased: true only when both are 64 characters, the first is
// hexadecimal, and they are equal. The comparison of the digits takes the same time
// wherever they differ.
bool SHA256Equal(std::string_view a, std::string_view b);

// Decodes a 44-character standard base64 Ed25519 public key; empty when it does not give
// exactly 32 bytes.
std::optional<std::array<uint8_t, 32>> DecodePublicKey(std::string_view base64);

// Strict standard base64 (padded, "+" and "/"); empty on any invalid input.
std::optional<std::vector<uint8_t>> DecodeBase64(std::string_view text);

struct Settings {
  // The update-signing public key in standard base64.
  std::string public_key = kBuiltinPublicKey;
  // The only hosts installers may come from, compared exactly.
  std::vector<std::string> download_hosts = {kBuiltinDownloadHosts[0], kBuiltinDownloadHosts[1]};
};

// The checks bound to one key and one pair of download hosts.
class Verifier {
 public:
  // Stops the program with "updater: 内置公钥坏了" when the key does not decode to 32 bytes.
  explicit Verifier(Settings settings = {});

  std::span<const uint8_t> Key() const { return key_; }
  const std::vector<std::string>& DownloadHosts() const { return hosts_; }

  // VerifyManifest with this verifier's key.
  base::Result<Manifest> VerifyManifest(std::string_view text) const;

  // Yes only for "https://" followed by one of the download hosts exactly (same case, no
  // port, no user part), then the end or one of "/", "?", "#".
  Verdict URLOK(std::string_view url) const;

 private:
  std::array<uint8_t, 32> key_{};
  std::vector<std::string> hosts_;
};

}  // namespace tov::updater
