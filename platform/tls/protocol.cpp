/*
 * Turns numeric TLS code points into readable text for alerts, cipher suites and key exchange
 * groups. Each function is a stateless switch over constants from the header that returns a fresh
 * string, so calls need no set order and share no data. A value with no case is still rendered as
 * its number, so a caller gets printable text even for a code point the peer made up.
 */
#include "platform/tls/protocol.h"

#include <fmt/format.h>

namespace platform::tls {

// Every enumerator of Alert has its own case and the switch has no default, so compilers that
// check enum switches can point out an alert added to the header but not named here.
std::string AlertName(Alert a) {
  switch (a) {
    case Alert::kCloseNotify:
      return "close_notify";
    case Alert::kUnexpectedMessage:
      return "unexpected_message";
    case Alert::kBadRecordMac:
      return "bad_record_mac";
    case Alert::kRecordOverflow:
      return "record_overflow";
    case Alert::kHandshakeFailure:
      return "handshake_failure";
    case Alert::kBadCertificate:
      return "bad_certificate";
    case Alert::kUnsupportedCertificate:
      return "unsupported_certificate";
    case Alert::kCertificateRevoked:
      return "certificate_revoked";
    case Alert::kCertificateExpired:
      return "certificate_expired";
    case Alert::kCertificateUnknown:
      return "certificate_unknown";
    case Alert::kIllegalParameter:
      return "illegal_parameter";
    case Alert::kUnknownCa:
      return "unknown_ca";
    case Alert::kAccessDenied:
      return "access_denied";
    case Alert::kDecodeError:
      return "decode_error";
    case Alert::kDecryptError:
      return "decrypt_error";
    case Alert::kProtocolVersion:
      return "protocol_version";
    case Alert::kInsufficientSecurity:
      return "insufficient_security";
    case Alert::kInternalError:
      return "internal_error";
    case Alert::kInappropriateFallback:
      return "inappropriate_fallback";
    case Alert::kUserCanceled:
      return "user_canceled";
    case Alert::kNoRenegotiation:
      return "no_renegotiation";
    case Alert::kMissingExtension:
      return "missing_extension";
    case Alert::kUnsupportedExtension:
      return "unsupported_extension";
    case Alert::kUnrecognizedName:
      return "unrecognized_name";
    case Alert::kBadCertificateStatusResponse:
      return "bad_certificate_status_response";
    case Alert::kUnknownPskIdentity:
      return "unknown_psk_identity";
    case Alert::kCertificateRequired:
      return "certificate_required";
    case Alert::kNoApplicationProtocol:
      return "no_application_protocol";
    case Alert::kEchRequired:
      return "ech_required";
  }
  // Reached for a byte that matches no enumerator, which Alert can hold because its underlying
  // type is fixed as uint8_t. The cast gives fmt a plain integer, as a scoped enum does not
  // convert by itself: value 41 becomes "alert 41".
  return fmt::format("alert {}", static_cast<int>(a));
}

std::string CipherSuiteName(uint16_t s) {
  switch (s) {
    case suite::kAes128GcmSha256:
      return "TLS_AES_128_GCM_SHA256";
    case suite::kAes256GcmSha384:
      return "TLS_AES_256_GCM_SHA384";
    case suite::kChaCha20Poly1305Sha256:
      return "TLS_CHACHA20_POLY1305_SHA256";
    case suite::kEcdheEcdsaAes128GcmSha256:
      return "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256";
    case suite::kEcdheEcdsaAes256GcmSha384:
      return "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384";
    case suite::kEcdheRsaAes128GcmSha256:
      return "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256";
    case suite::kEcdheRsaAes256GcmSha384:
      return "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384";
    case suite::kEcdheRsaChaCha20Poly1305:
      return "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256";
    case suite::kEcdheEcdsaChaCha20Poly1305:
      return "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256";
    default:
      // Four lowercase hex digits, zero-padded, keep the result at a constant width.
      // suite::kEmptyRenegotiationInfoScsv has no case above, so it comes out as "0x00ff".
      return fmt::format("0x{:04x}", s);
  }
}

std::string GroupName(uint16_t g) {
  switch (g) {
    case group::kX25519:
      return "x25519";
    case group::kSecp256r1:
      return "secp256r1";
    case group::kSecp384r1:
      return "secp384r1";
    case group::kSecp521r1:
      return "secp521r1";
    case group::kX25519MlKem768:
      return "X25519MLKEM768";
    case group::kSecP256r1MlKem768:
      return "SecP256r1MLKEM768";
    case group::kSecP384r1MlKem1024:
      return "SecP384r1MLKEM1024";
    default:
      // The header writes group numbers in decimal but this prints hex, so convert when comparing
      // the two: an unlisted group 30 appears as "0x001e".
      return fmt::format("0x{:04x}", g);
  }
}

}  // namespace platform::tls
