// Code points of the TLS protocol: versions, record and handshake types, extensions, cipher
// suites, groups, signature schemes and alerts.
#pragma once

#include <cstdint>
#include <string>

namespace platform::tls {

// Versions grow with their numeric value, so they can be compared with < and >. The low byte is
// one more than the minor version: TLS 1.2 is 0x0303.
inline constexpr uint16_t kVersionTls10 = 0x0301;
inline constexpr uint16_t kVersionTls11 = 0x0302;
inline constexpr uint16_t kVersionTls12 = 0x0303;
// TLS 1.3 is negotiated through the supported_versions extension; the older version fields in its
// hello messages stay at 0x0303, so they can't be used to detect it.
inline constexpr uint16_t kVersionTls13 = 0x0304;

// In TLS 1.3 an encrypted record shows kApplicationData on the outside, and its real type is found
// only after decryption.
enum class ContentType : uint8_t {
  kChangeCipherSpec = 20,
  kAlert = 21,
  kHandshake = 22,
  kApplicationData = 23,
};

// Holds messages of both TLS 1.2 and 1.3, so a value being listed does not make it valid for the
// negotiated version. A HelloRetryRequest has no entry because it travels as a kServerHello with a
// special random value.
enum class HandshakeType : uint8_t {
  kHelloRequest = 0,
  kClientHello = 1,
  kServerHello = 2,
  kNewSessionTicket = 4,
  kEndOfEarlyData = 5,
  kEncryptedExtensions = 8,
  kCertificate = 11,
  kServerKeyExchange = 12,
  kCertificateRequest = 13,
  kServerHelloDone = 14,
  kCertificateVerify = 15,
  kClientKeyExchange = 16,
  kFinished = 20,
  kCertificateStatus = 22,
  kKeyUpdate = 24,
  kCompressedCertificate = 25,
  // Never sent on the wire: it heads the synthetic message that replaces the first ClientHello in
  // the TLS 1.3 transcript hash after a HelloRetryRequest.
  kMessageHash = 254,
};

namespace ext {
inline constexpr uint16_t kServerName = 0;
inline constexpr uint16_t kStatusRequest = 5;
inline constexpr uint16_t kSupportedGroups = 10;
inline constexpr uint16_t kEcPointFormats = 11;
inline constexpr uint16_t kSignatureAlgorithms = 13;
inline constexpr uint16_t kAlpn = 16;
inline constexpr uint16_t kSignedCertificateTimestamp = 18;
inline constexpr uint16_t kPadding = 21;
inline constexpr uint16_t kExtendedMasterSecret = 23;
inline constexpr uint16_t kCompressCertificate = 27;
inline constexpr uint16_t kRecordSizeLimit = 28;
inline constexpr uint16_t kDelegatedCredentials = 34;
inline constexpr uint16_t kSessionTicket = 35;
// Must be the last extension in a ClientHello, because its binders cover everything that comes
// before them.
inline constexpr uint16_t kPreSharedKey = 41;
inline constexpr uint16_t kEarlyData = 42;
inline constexpr uint16_t kSupportedVersions = 43;
inline constexpr uint16_t kCookie = 44;
inline constexpr uint16_t kPskKeyExchangeModes = 45;
inline constexpr uint16_t kCertificateAuthorities = 47;
inline constexpr uint16_t kSignatureAlgorithmsCert = 50;
inline constexpr uint16_t kKeyShare = 51;
// Two code points exist for application settings, and they differ by a single decimal digit: 17513
// here, 17613 below.
inline constexpr uint16_t kApplicationSettingsOld = 17513;
inline constexpr uint16_t kApplicationSettings = 17613;
inline constexpr uint16_t kEncryptedClientHello = 0xfe0d;
inline constexpr uint16_t kRenegotiationInfo = 0xff01;
}  // namespace ext

namespace suite {
// The 0x13xx suites belong to TLS 1.3 and fix only the cipher and hash; key exchange and
// authentication are negotiated separately. The ECDHE suites below are for TLS 1.2.
inline constexpr uint16_t kAes128GcmSha256 = 0x1301;
inline constexpr uint16_t kAes256GcmSha384 = 0x1302;
inline constexpr uint16_t kChaCha20Poly1305Sha256 = 0x1303;
inline constexpr uint16_t kEcdheEcdsaAes128GcmSha256 = 0xc02b;
inline constexpr uint16_t kEcdheEcdsaAes256GcmSha384 = 0xc02c;
inline constexpr uint16_t kEcdheRsaAes128GcmSha256 = 0xc02f;
inline constexpr uint16_t kEcdheRsaAes256GcmSha384 = 0xc030;
// RSA comes before ECDSA for the ChaCha20 pair, the reverse of the GCM suites above, so the order
// can't be carried over from one to the other.
inline constexpr uint16_t kEcdheRsaChaCha20Poly1305 = 0xcca8;
inline constexpr uint16_t kEcdheEcdsaChaCha20Poly1305 = 0xcca9;
// A signalling value rather than a usable cipher: a client lists it in place of an empty
// renegotiation_info extension, and a server must not select it.
inline constexpr uint16_t kEmptyRenegotiationInfoScsv = 0x00ff;
}  // namespace suite

namespace group {
inline constexpr uint16_t kSecp256r1 = 23;
inline constexpr uint16_t kSecp384r1 = 24;
inline constexpr uint16_t kSecp521r1 = 25;
inline constexpr uint16_t kX25519 = 29;
// Hybrid groups join a classical exchange with ML-KEM. In decimal here, 4588 is 0x11ec on the
// wire.
inline constexpr uint16_t kX25519MlKem768 = 4588;
inline constexpr uint16_t kSecP256r1MlKem768 = 4587;
// Known by name only: ML-KEM-1024 is not built, so no share is ever made for it.
inline constexpr uint16_t kSecP384r1MlKem1024 = 4589;
}  // namespace group

namespace sig {
inline constexpr uint16_t kRsaPkcs1Sha1 = 0x0201;
inline constexpr uint16_t kEcdsaSha1 = 0x0203;
// In this older layout the high byte is the hash and the low byte the signature algorithm: 0x0401
// is SHA-256 (4) with RSA (1). The 0x08xx values below don't split that way.
inline constexpr uint16_t kRsaPkcs1Sha256 = 0x0401;
inline constexpr uint16_t kRsaPkcs1Sha384 = 0x0501;
inline constexpr uint16_t kRsaPkcs1Sha512 = 0x0601;
inline constexpr uint16_t kEcdsaSecp256r1Sha256 = 0x0403;
inline constexpr uint16_t kEcdsaSecp384r1Sha384 = 0x0503;
inline constexpr uint16_t kEcdsaSecp521r1Sha512 = 0x0603;
// The Rsae schemes use an ordinary RSA key, while the PssPss ones further down need a certificate
// whose key is marked for RSASSA-PSS; the padding is the same for both.
inline constexpr uint16_t kRsaPssRsaeSha256 = 0x0804;
inline constexpr uint16_t kRsaPssRsaeSha384 = 0x0805;
inline constexpr uint16_t kRsaPssRsaeSha512 = 0x0806;
inline constexpr uint16_t kEd25519 = 0x0807;
inline constexpr uint16_t kEd448 = 0x0808;
inline constexpr uint16_t kRsaPssPssSha256 = 0x0809;
inline constexpr uint16_t kRsaPssPssSha384 = 0x080a;
inline constexpr uint16_t kRsaPssPssSha512 = 0x080b;
}  // namespace sig

enum class AlertLevel : uint8_t { kWarning = 1, kFatal = 2 };

// The fixed uint8_t type lets a received byte be cast to Alert even when no enumerator matches. An
// alert added here also needs a case in AlertName, or it prints as a number.
enum class Alert : uint8_t {
  kCloseNotify = 0,
  kUnexpectedMessage = 10,
  kBadRecordMac = 20,
  kRecordOverflow = 22,
  kHandshakeFailure = 40,
  kBadCertificate = 42,
  kUnsupportedCertificate = 43,
  kCertificateRevoked = 44,
  kCertificateExpired = 45,
  kCertificateUnknown = 46,
  kIllegalParameter = 47,
  kUnknownCa = 48,
  kAccessDenied = 49,
  kDecodeError = 50,
  kDecryptError = 51,
  kProtocolVersion = 70,
  kInsufficientSecurity = 71,
  kInternalError = 80,
  kInappropriateFallback = 86,
  kUserCanceled = 90,
  kNoRenegotiation = 100,
  kMissingExtension = 109,
  kUnsupportedExtension = 110,
  kUnrecognizedName = 112,
  kBadCertificateStatusResponse = 113,
  kUnknownPskIdentity = 115,
  kCertificateRequired = 116,
  kNoApplicationProtocol = 120,
  kEchRequired = 121,
};

// "handshake_failure" and so on; "alert 123" for values without a name.
std::string AlertName(Alert a);
// "TLS_AES_128_GCM_SHA256" and so on; "0x1234" for suites without a name here.
std::string CipherSuiteName(uint16_t suite);
// "x25519", "secp256r1", "X25519MLKEM768"; "0x1234" otherwise.
std::string GroupName(uint16_t group);

// GREASE code points (RFC 8701): 0x0A0A, 0x1A1A, ... 0xFAFA.
inline constexpr bool IsGrease(uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

}  // namespace platform::tls
