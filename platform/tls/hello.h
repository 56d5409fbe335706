// The ClientHello as data: a declarative description (HelloSpec) of every field and
// extension in order, and the builder that turns it into the message's bytes together with
// the key-share private keys it made.
//
// Lists of 16-bit code points (cipher suites, groups, key shares, versions, signature
// schemes) may hold GREASE values (0x?A?A, see IsGrease): each is replaced by the
// connection's GREASE value for that list, drawn once per connection, so a description
// stays the same for every connection while the values vary.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "platform/tls/bytes.h"
#include "platform/tls/crypto.h"
#include "platform/tls/key_agreement.h"
#include "platform/tls/protocol.h"

namespace platform::tls {

// The per-connection GREASE values, one per place they appear.
enum class GreaseSlot : uint8_t {
  kCipherSuite,
  kGroup,  // supported_groups and key_share
  kExtension1,
  kExtension2,
  kVersion,
  kSignatureAlgorithm,
  kCount,
};
using GreaseValues = std::array<uint16_t, static_cast<size_t>(GreaseSlot::kCount)>;
// Draws a fresh set: independent values, the two extension values different.
GreaseValues DrawGrease(const RandomFn& random);

// What a generated extension may look at.
struct HelloBuildContext {
  const GreaseValues& grease;
  ByteView random;
  const std::string& server_name;
  bool retry;  // the ClientHello after a HelloRetryRequest
  const RandomFn& rng;
};

// The extensions, each with its contents.
namespace hello_ext {
// server_name with the connection's host name; left out when the name is empty or an IP
// address.
struct ServerName {};
struct ExtendedMasterSecret {};
struct RenegotiationInfo {};
struct SessionTicket {};
// status_request with an empty OCSP request.
struct StatusRequest {};
struct SignedCertificateTimestamp {};
struct SupportedGroups {
  std::vector<uint16_t> groups;
};
struct EcPointFormats {
  std::vector<uint8_t> formats = {0};
};
struct SignatureAlgorithms {
  std::vector<uint16_t> schemes;
};
struct SignatureAlgorithmsCert {
  std::vector<uint16_t> schemes;
};
struct Alpn {
  std::vector<std::string> protocols;
};
// The groups to send key shares for, in order; a GREASE entry sends one zero byte.
struct KeyShare {
  std::vector<uint16_t> groups;
};
struct PskKeyExchangeModes {
  std::vector<uint8_t> modes = {1};
};
struct SupportedVersions {
  std::vector<uint16_t> versions;
};
struct CompressCertificate {
  std::vector<uint16_t> algorithms;
};
struct RecordSizeLimit {
  uint16_t limit = 16385;
};
struct DelegatedCredentials {
  std::vector<uint16_t> schemes;
};
// application_settings under one of its two code points.
struct ApplicationSettings {
  uint16_t code = ext::kApplicationSettingsOld;
  std::vector<std::string> protocols;
};
// An extension whose type is the connection's GREASE value of `slot` (kExtension1 or 2).
struct Grease {
  GreaseSlot slot = GreaseSlot::kExtension1;
  Bytes body;
};
// Where the cookie of a HelloRetryRequest goes in the second ClientHello; nothing in the
// first. Without this entry the cookie goes right after key_share.
struct Cookie {};
enum class PaddingStyle {
  // Pads a ClientHello of 256 to 511 bytes (handshake header included) to 512 bytes.
  kTo512,
  // Always this many bytes of padding.
  kFixed,
  // Pads a shorter ClientHello to `length` bytes (handshake header included); a padding
  // extension needs 4 bytes of its own, so a hello within 4 bytes of the target gets an
  // empty one and one at or past it none.
  kToLength,
};
// Padding counts the bytes of everything before it, so it goes last (or before a
// pre_shared_key).
struct Padding {
  PaddingStyle style = PaddingStyle::kTo512;
  size_t length = 0;
};
// Where pre_shared_key goes when the connection offers a session to resume; nothing
// otherwise. Always the last entry.
struct PreSharedKey {};
// Any other extension, with fixed contents.
struct Raw {
  uint16_t type = 0;
  Bytes body;
};
// An extension whose contents are made per connection (a GREASE ECH, for example). It is
// called once per ClientHello.
struct Generated {
  uint16_t type = 0;
  std::function<Bytes(const HelloBuildContext&)> build;
};
}  // namespace hello_ext

using HelloExtension = std::variant<
    hello_ext::ServerName, hello_ext::ExtendedMasterSecret, hello_ext::RenegotiationInfo, hello_ext::SessionTicket,
    hello_ext::StatusRequest, hello_ext::SignedCertificateTimestamp, hello_ext::SupportedGroups,
    hello_ext::EcPointFormats, hello_ext::SignatureAlgorithms, hello_ext::SignatureAlgorithmsCert, hello_ext::Alpn,
    hello_ext::KeyShare, hello_ext::PskKeyExchangeModes, hello_ext::SupportedVersions, hello_ext::CompressCertificate,
    hello_ext::RecordSizeLimit, hello_ext::DelegatedCredentials, hello_ext::ApplicationSettings, hello_ext::Grease,
    hello_ext::Cookie, hello_ext::Padding, hello_ext::PreSharedKey, hello_ext::Raw, hello_ext::Generated>;

enum class SessionIdMode {
  kEmpty,
  // 32 random bytes (the middlebox compatibility mode of TLS 1.3).
  kRandom32,
};

struct HelloSpec {
  uint16_t legacy_version = kVersionTls12;
  // The record version of the first ClientHello's record.
  uint16_t record_version = kVersionTls10;
  std::vector<uint16_t> cipher_suites;
  std::vector<uint8_t> compression_methods = {0};
  SessionIdMode session_id = SessionIdMode::kRandom32;
  std::vector<HelloExtension> extensions;
  // Each connection sends the extensions in an order of its own: every entry but GREASE
  // and padding changes place at random; those keep theirs.
  bool shuffle_extensions = false;
};

// A plain modern description: TLS 1.3 and 1.2, the suites this engine implements, X25519
// key share with secp256r1 and secp384r1 supported, ALPN from `alpn` (none when empty).
HelloSpec DefaultHelloSpec(std::vector<std::string> alpn = {});

// What a description offers, collected while building, for checking the server's answer.
struct HelloOffer {
  std::vector<uint16_t> cipher_suites;  // GREASE resolved
  std::vector<uint16_t> groups;
  std::vector<uint16_t> signature_schemes;
  std::vector<uint16_t> versions;  // empty: TLS 1.2 only (no supported_versions)
  std::vector<std::string> alpn;
  std::vector<uint16_t> extension_types;  // in order, GREASE resolved
  std::vector<uint16_t> cert_compression;
  bool ems = false;
  bool renegotiation_info = false;
  bool tls13() const;
  bool tls12() const;
  bool Offers(uint16_t extension_type) const;
};

// One key share of the ClientHello, with its private key.
struct KeyShareEntry {
  uint16_t group = 0;
  std::shared_ptr<KeyAgreement> key;  // nullptr for a GREASE entry
};

// A built ClientHello.
struct BuiltHello {
  // The whole handshake message: type, 24-bit length, body.
  Bytes raw;
  std::array<uint8_t, 32> random{};
  Bytes session_id;
  // Where the session id lies in `raw` (39 for the usual layout).
  size_t session_id_offset = 0;
  std::vector<KeyShareEntry> key_shares;
  HelloOffer offer;
  uint64_t shuffle_seed = 0;
  // Where the binders list (its length field) of pre_shared_key starts in `raw`; 0 when
  // none was sent.
  size_t psk_binders_offset = 0;
};

// The inputs of one build. A retry (after a HelloRetryRequest) keeps random, session id and
// GREASE values, sends `retry_group` as its only key share and `cookie` when non-empty.
struct HelloBuildParams {
  std::string server_name;
  std::array<uint8_t, 32> random{};
  Bytes session_id;
  GreaseValues grease{};
  RandomFn rng;
  bool retry = false;
  uint16_t retry_group = 0;
  Bytes cookie;
  // Key shares to reuse instead of making fresh ones (the retry keeps none).
  std::vector<KeyShareEntry> reuse_keys;
  // Orders the extensions of a shuffling description; a retry keeps the first hello's.
  uint64_t shuffle_seed = 0;
  // A session to offer in pre_shared_key (last, where the description's PreSharedKey entry
  // stands or at the end): one identity and a zero binder of `psk_binder_size` bytes for
  // the caller to fill in.
  Bytes psk_identity;
  uint32_t psk_obfuscated_age = 0;
  size_t psk_binder_size = 0;
};

base::Result<BuiltHello> BuildClientHello(const HelloSpec& spec, const HelloBuildParams& params);

// True when `name` is an IPv4 or IPv6 address literal.
bool IsIpLiteral(std::string_view name);

}  // namespace platform::tls
