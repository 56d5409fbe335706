/*
 * Runs the server's half of a TLS 1.3 handshake in memory, for a client whose auth key is already
 * known. Start chooses the parameters, derives the keys and returns the whole server flight as
 * records to send; Feed then takes the client's bytes until its Finished verifies. Start has to
 * succeed first, because it sets the suite, the key schedule, the read cipher and the expected
 * Finished that Feed relies on. Once Feed returns true, the application ciphers for both
 * directions are ready, and TakeRest hands over whatever arrived behind the Finished.
 */
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

#include "platform/crypto/ml_dsa.h"
#include "platform/reality/auth.h"
#include "platform/tls/errors.h"
#include "platform/tls/handshake.h"
#include "platform/tls/hybrid.h"
#include "platform/tls/protocol.h"

namespace platform::reality {

namespace ptls = platform::tls;
using ptls::ContentType;
using ptls::HandshakeType;

// The auth key must be the one the client derived for this same hello, since the certificate's
// HMACs are made with it and the client checks them with its own.
ServerHandshake::ServerHandshake(const Config& config, std::shared_ptr<const CertKey> key, ClientHello hello,
                                 Bytes auth_key)
    : config_(config), key_(std::move(key)), hello_(std::move(hello)), auth_key_(std::move(auth_key)) {}

ServerHandshake::~ServerHandshake() { ptls::Wipe(auth_key_); }

// Writes one line in the key log format that TLS analysers read: label, client random, secret, the
// last two in hex. The client random is what ties a secret to its connection.
void ServerHandshake::Log(const char* label, ByteView secret) const {
  if (!config_.key_log) return;
  std::string line = label;
  line += ' ';
  static const char* kHex = "0123456789abcdef";
  for (uint8_t b : hello_.random) {
    line += kHex[b >> 4];
    line += kHex[b & 15];
  }
  line += ' ';
  for (uint8_t b : secret) {
    line += kHex[b >> 4];
    line += kHex[b & 15];
  }
  config_.key_log(line);
}

// Nothing is sent from here: the records are returned only when the whole flight is built, so
// after a failure the caller has no partial flight on its hands.
base::Result<Bytes> ServerHandshake::Start(const ptls::RandomFn& random) {
  // The client's order decides: the first suite it lists that is known and belongs to TLS 1.3 is
  // taken.
  for (uint16_t s : hello_.cipher_suites) {
    const auto* info = ptls::FindCipherSuite(s);
    if (info && info->tls13()) {
      suite_ = info;
      break;
    }
  }
  if (!suite_) return base::Fail(ptls::AlertError(ptls::Alert::kHandshakeFailure, "no TLS 1.3 cipher suite offered"));
  const ptls::HashAlg h = suite_->hash;

  // The hybrid group when the client sent its share, else X25519.
  const Bytes* client_share = nullptr;
  // Here the server's order decides. The outer loop runs over its preferences, so a client that
  // lists X25519 first still gets the hybrid group if it sent a share for it.
  for (uint16_t want : {ptls::group::kX25519MlKem768, ptls::group::kX25519}) {
    for (const auto& [g, share] : hello_.key_shares) {
      if (g == want) {
        client_share = &share;
        group_ = g;
        break;
      }
    }
    if (client_share) break;
  }
  if (!client_share) return base::Fail(ptls::AlertError(ptls::Alert::kHandshakeFailure, "no usable key share"));
  auto kx = ptls::ServerKeyShare(group_, *client_share, random);
  if (!kx) return base::Fail(kx.error());

  uint8_t server_random[32];
  random(server_random);
  // The session id goes back unchanged, as TLS 1.3 requires; a client refuses a ServerHello that
  // echoes another one.
  server_hello_ = ptls::ServerHelloMessage(
      {.random = ByteView(server_random, 32),
       .session_id = hello_.session_id,
       .cipher_suite = suite_->id,
       .extensions = {{ptls::ext::kKeyShare, ptls::KeyShareBody(group_, kx->share)},
                      {ptls::ext::kSupportedVersions, ptls::SelectedVersionBody(ptls::kVersionTls13)}}});
  // The transcript covers handshake messages without their record headers. Both hellos must be in
  // it before the handshake secrets are derived, or the two sides get different keys.
  transcript_ = std::make_unique<ptls::RunningHash>(h);
  transcript_->Update(hello_.raw);
  transcript_->Update(server_hello_);

  keys_ = std::make_unique<ptls::KeySchedule>(h);
  keys_->DeriveHandshakeSecrets(kx->shared_secret, transcript_->Current());
  ptls::Wipe(kx->shared_secret);
  Log("CLIENT_HANDSHAKE_TRAFFIC_SECRET", keys_->client_handshake_traffic());
  Log("SERVER_HANDSHAKE_TRAFFIC_SECRET", keys_->server_handshake_traffic());

  ptls::RecordLayer out;
  out.SetWriteVersion(ptls::kVersionTls12);
  // The ServerHello and the ChangeCipherSpec go out in the clear, so both are written before the
  // cipher is set. The second is there for middleboxes only and does not enter the transcript.
  BASE_RETURN_IF_ERROR(out.Write(ContentType::kHandshake, server_hello_));
  const uint8_t ccs = 1;
  BASE_RETURN_IF_ERROR(out.Write(ContentType::kChangeCipherSpec, ByteView(&ccs, 1)));
  auto wc = ptls::RecordCipher::Tls13(*suite_, keys_->server_handshake_traffic());
  if (!wc) return base::Fail(wc.error());
  out.SetWriteCipher(std::move(*wc));

  // The certificate: an HMAC in its signature field, and with an ML-DSA-65 key an extension
  // signing that HMAC over both hellos.
  Bytes extension;
  if (!config_.mldsa65_key.empty()) {
    // Covering both hellos binds the extension to this one handshake, so it can be made only after
    // the ServerHello is final.
    Bytes mac = HmacSha512(auth_key_, {key_->public_key(), hello_.raw, server_hello_});
    auto sig = crypto::MlDsa65::Sign(config_.mldsa65_key, mac, {});
    if (!sig) return base::Fail(sig.error());
    extension.assign(sig->begin(), sig->end());
  }
  const Bytes cert = ThrowAwayCertificate(*key_, auth_key_, extension);
  ptls::ServerFlightSpec spec;
  // The spec only views the local certificate and borrows the key by plain pointer, so both must
  // stay alive until the flight is built.
  spec.certificate_chain = std::span<const Bytes>(&cert, 1);
  spec.signature_scheme = ptls::sig::kEd25519;
  spec.sign = [key = key_.get()](ByteView content) { return key->Sign(content); };
  auto flight = ptls::BuildServerFlight(spec, *keys_, *transcript_);
  if (!flight) return base::Fail(flight.error());
  BASE_RETURN_IF_ERROR(out.Write(ContentType::kHandshake, *flight));

  // The client's Finished covers everything up to the server's.
  expected_finished_ = keys_->ClientFinished(transcript_->Current());
  keys_->DeriveApplicationSecrets(transcript_->Current());
  Log("CLIENT_TRAFFIC_SECRET_0", keys_->client_application_traffic());
  Log("SERVER_TRAFFIC_SECRET_0", keys_->server_application_traffic());
  if (config_.key_log) Log("EXPORTER_SECRET", keys_->ExporterMasterSecret());

  // The two directions change keys at different times: the client's Finished still comes under its
  // handshake key, while whatever the server sends after this flight is already application data.
  auto rc = ptls::RecordCipher::Tls13(*suite_, keys_->client_handshake_traffic());
  if (!rc) return base::Fail(rc.error());
  in_.SetReadCipher(std::move(*rc));
  auto ws = ptls::RecordCipher::Tls13(*suite_, keys_->server_application_traffic());
  if (!ws) return base::Fail(ws.error());
  write_ = std::move(*ws);
  const ptls::Buffer& records = out.Output();
  return ptls::Bytes(records.begin(), records.end());
}

// Takes bytes in pieces of any size. False means that more are needed and true that the handshake
// is complete; from then on data passed in is not read, so the caller must go on with the read
// cipher.
base::Result<bool> ServerHandshake::Feed(ByteView data) {
  if (done_) return true;
  in_.Feed(data);
  ContentType type;
  Bytes payload;
  for (;;) {
    auto got = in_.ReadRecord(type, payload);
    if (!got) return base::Fail(got.error());
    if (!*got) return false;
    // TLS 1.3 clients may send this record for middleboxes; it carries nothing and is skipped.
    if (type == ContentType::kChangeCipherSpec) continue;
    if (type == ContentType::kAlert) {
      // An alert is two bytes, the level and then the description; only the description is
      // reported.
      if (payload.size() == 2) return base::Fail(ptls::PeerAlertError(static_cast<ptls::Alert>(payload[1])));
      return base::Fail(ptls::AlertError(ptls::Alert::kDecodeError, "malformed alert"));
    }
    if (type != ContentType::kHandshake) {
      return base::Fail(ptls::AlertError(ptls::Alert::kUnexpectedMessage, "data before the client's Finished"));
    }
    ptls::Append(hs_buf_, payload);
    while (hs_buf_.size() >= 4) {
      // A handshake header is one type byte and a 24-bit length. For a SHA-256 suite the Finished
      // starts with 20, 0, 0, 32, so 36 bytes must be there before it is looked at.
      const size_t len = static_cast<size_t>(hs_buf_[1]) << 16 | static_cast<size_t>(hs_buf_[2]) << 8 | hs_buf_[3];
      // Checked before waiting for the body, so an announced length of up to 16 MB cannot make the
      // buffer grow that far.
      if (len > 64 * 1024) return base::Fail(ptls::AlertError(ptls::Alert::kDecodeError, "handshake message too long"));
      if (hs_buf_.size() < 4 + len) break;
      const auto mt = static_cast<HandshakeType>(hs_buf_[0]);
      if (mt != HandshakeType::kFinished) {
        return base::Fail(ptls::AlertError(ptls::Alert::kUnexpectedMessage, "unexpected handshake message"));
      }
      const ByteView verify(hs_buf_.data() + 4, len);
      // The time taken does not show how many leading bytes of a wrong Finished were right.
      if (!ptls::ConstantTimeEqual(verify, expected_finished_)) {
        return base::Fail(ptls::AlertError(ptls::Alert::kDecryptError, "client Finished does not verify"));
      }
      hs_buf_.erase(hs_buf_.begin(), hs_buf_.begin() + static_cast<std::ptrdiff_t>(4 + len));
      // The client's key changes right after its Finished, so no further handshake bytes may share
      // a record with it.
      if (!hs_buf_.empty()) {
        return base::Fail(ptls::AlertError(ptls::Alert::kUnexpectedMessage, "data after the client's Finished"));
      }
      // The new cipher goes to read_ and not into in_. Returning at once keeps in_ from trying to
      // open the next record with the handshake key, so that record stays sealed.
      auto rc = ptls::RecordCipher::Tls13(*suite_, keys_->client_application_traffic());
      if (!rc) return base::Fail(rc.error());
      read_ = std::move(*rc);
      done_ = true;
      return true;
    }
  }
}

// These bytes are raw records, headers included, still sealed under the client's application key;
// they have to be opened with the read cipher before anything that arrives later.
Bytes ServerHandshake::TakeRest() { return in_.TakePendingRaw(); }

}  // namespace platform::reality
