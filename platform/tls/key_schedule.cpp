/*
 * Runs the TLS 1.3 derivations as a chain: the constructor extracts the early secret,
 * DeriveHandshakeSecrets builds the handshake secret on it, and DeriveApplicationSecrets builds
 * the master secret on that. The stages share the member secrets, so the calls must come in this
 * order before the const methods read a stage's result. DropHandshakeSecrets has to wait until the
 * master secret is extracted and both Finished values are computed, because it destroys their
 * inputs.
 */
#include "platform/tls/key_schedule.h"

namespace platform::tls {

KeySchedule::KeySchedule(HashAlg hash, ByteView psk) : hash_(hash) {
  const Bytes zeros(hash_size(), 0);
  early_ = HkdfExtract(hash_, {}, psk.empty() ? ByteView(zeros) : psk);
}

KeySchedule::~KeySchedule() {
  for (Bytes* b : {&early_, &handshake_, &master_, &client_hs_, &server_hs_, &client_ap_, &server_ap_}) Wipe(*b);
}

Bytes KeySchedule::Derived(ByteView secret) const { return DeriveSecret(hash_, secret, "derived", Hash(hash_, {})); }

Bytes KeySchedule::ResumptionBinder(ByteView transcript_hash) const {
  Bytes binder_key = DeriveSecret(hash_, early_, "res binder", Hash(hash_, {}));
  Bytes binder = FinishedVerifyData(hash_, binder_key, transcript_hash);
  Wipe(binder_key);
  return binder;
}

Bytes KeySchedule::ClientEarlyTraffic(ByteView transcript_hash) const {
  return DeriveSecret(hash_, early_, "c e traffic", transcript_hash);
}

void KeySchedule::DeriveHandshakeSecrets(ByteView shared_secret, ByteView transcript_hash) {
  Bytes derived = Derived(early_);
  // The derived early secret is the salt and the key exchange result the input, so a PSK still
  // influences the later secrets.
  handshake_ = HkdfExtract(hash_, derived, shared_secret);
  client_hs_ = DeriveSecret(hash_, handshake_, "c hs traffic", transcript_hash);
  server_hs_ = DeriveSecret(hash_, handshake_, "s hs traffic", transcript_hash);
}

void KeySchedule::DeriveApplicationSecrets(ByteView transcript_hash) {
  Bytes derived = Derived(handshake_);
  // No new key material enters at this stage; zeros of the hash length take its place, 32 bytes
  // for SHA-256.
  master_ = HkdfExtract(hash_, derived, Bytes(hash_size(), 0));
  client_ap_ = DeriveSecret(hash_, master_, "c ap traffic", transcript_hash);
  server_ap_ = DeriveSecret(hash_, master_, "s ap traffic", transcript_hash);
  // Copied because the exporter secret may be asked for after the caller's transcript has grown.
  application_transcript_hash_.assign(transcript_hash.begin(), transcript_hash.end());
}

Bytes KeySchedule::ExporterMasterSecret() const {
  return DeriveSecret(hash_, master_, "exp master", application_transcript_hash_);
}

Bytes KeySchedule::ResumptionMasterSecret(ByteView transcript_hash) const {
  return DeriveSecret(hash_, master_, "res master", transcript_hash);
}

Bytes KeySchedule::ServerFinished(ByteView transcript_hash) const {
  return FinishedVerifyData(hash_, server_hs_, transcript_hash);
}

Bytes KeySchedule::ClientFinished(ByteView transcript_hash) const {
  return FinishedVerifyData(hash_, client_hs_, transcript_hash);
}

void KeySchedule::UpdateClientApplicationTraffic() {
  // The next secret is computed before the wipe, as the current one is its input.
  Bytes next = NextTrafficSecret(hash_, client_ap_);
  Wipe(client_ap_);
  client_ap_ = std::move(next);
}

void KeySchedule::UpdateServerApplicationTraffic() {
  Bytes next = NextTrafficSecret(hash_, server_ap_);
  Wipe(server_ap_);
  server_ap_ = std::move(next);
}

void KeySchedule::DropHandshakeSecrets() {
  // The master secret stays, since the exporter and resumption secrets are derived from it.
  for (Bytes* b : {&early_, &handshake_, &client_hs_, &server_hs_}) Wipe(*b);
}

Bytes KeySchedule::FinishedVerifyData(HashAlg hash, ByteView base_key, ByteView transcript_hash) {
  Bytes key = HkdfExpandLabel(hash, base_key, "finished", {}, HashSize(hash));
  Bytes verify = Hmac(hash, key, transcript_hash);
  Wipe(key);
  return verify;
}

Bytes KeySchedule::NextTrafficSecret(HashAlg hash, ByteView secret) {
  return HkdfExpandLabel(hash, secret, "traffic upd", {}, HashSize(hash));
}

Bytes KeySchedule::ResumptionPsk(HashAlg hash, ByteView resumption_master_secret, ByteView ticket_nonce) {
  return HkdfExpandLabel(hash, resumption_master_secret, "resumption", ticket_nonce, HashSize(hash));
}

}  // namespace platform::tls
