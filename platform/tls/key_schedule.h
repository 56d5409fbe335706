// The TLS 1.3 key schedule of one connection (RFC 8446 section 7.1), for the client and the
// servers alike: the early, handshake and master secrets in turn, the traffic secrets of
// each stage, and the keys that Finished, PSK binders, resumption and KeyUpdate take from
// them. Transcript hashes come from the caller, which keeps the transcript.
#pragma once

#include <cstddef>

#include "platform/tls/bytes.h"
#include "platform/tls/crypto.h"

namespace platform::tls {

class KeySchedule {
 public:
  // At the early secret, extracted from `psk`; without one (empty), from a string of zeros.
  explicit KeySchedule(HashAlg hash, ByteView psk = {});
  // Every secret is wiped.
  ~KeySchedule();
  KeySchedule(const KeySchedule&) = delete;
  KeySchedule& operator=(const KeySchedule&) = delete;

  HashAlg hash() const { return hash_; }
  size_t hash_size() const { return HashSize(hash_); }

  // The binder of the PSK over `transcript_hash` (of the ClientHello up to its binders):
  // an HMAC under the finished key of the resumption binder key.
  Bytes ResumptionBinder(ByteView transcript_hash) const;
  // The client early traffic secret over `transcript_hash` (of the ClientHello).
  Bytes ClientEarlyTraffic(ByteView transcript_hash) const;

  // Extracts the handshake secret with the key exchange's shared secret and derives both
  // handshake traffic secrets over `transcript_hash` (ClientHello through ServerHello).
  void DeriveHandshakeSecrets(ByteView shared_secret, ByteView transcript_hash);
  // Extracts the master secret and derives both application traffic secrets over
  // `transcript_hash` (through the server's Finished).
  void DeriveApplicationSecrets(ByteView transcript_hash);
  // The exporter master secret, over the transcript hash that DeriveApplicationSecrets took.
  Bytes ExporterMasterSecret() const;
  // The resumption master secret over `transcript_hash` (through the client's Finished).
  Bytes ResumptionMasterSecret(ByteView transcript_hash) const;

  const Bytes& client_handshake_traffic() const { return client_hs_; }
  const Bytes& server_handshake_traffic() const { return server_hs_; }
  const Bytes& client_application_traffic() const { return client_ap_; }
  const Bytes& server_application_traffic() const { return server_ap_; }

  // The verify_data of the server's and of the client's Finished over `transcript_hash`.
  Bytes ServerFinished(ByteView transcript_hash) const;
  Bytes ClientFinished(ByteView transcript_hash) const;

  // Moves an application traffic secret on to the next one (KeyUpdate).
  void UpdateClientApplicationTraffic();
  void UpdateServerApplicationTraffic();
  // Wipes what only the handshake needs: the early and handshake secrets and the handshake
  // traffic secrets.
  void DropHandshakeSecrets();

  // verify_data: HMAC over `transcript_hash` under the finished key of `base_key`.
  static Bytes FinishedVerifyData(HashAlg hash, ByteView base_key, ByteView transcript_hash);
  // The traffic secret that follows `secret` after a KeyUpdate.
  static Bytes NextTrafficSecret(HashAlg hash, ByteView secret);
  // The PSK of a ticket: from the resumption master secret and the ticket's nonce.
  static Bytes ResumptionPsk(HashAlg hash, ByteView resumption_master_secret, ByteView ticket_nonce);

 private:
  // Derive-Secret(secret, "derived", "") for the next extraction.
  Bytes Derived(ByteView secret) const;

  HashAlg hash_;
  Bytes early_, handshake_, master_;
  Bytes client_hs_, server_hs_, client_ap_, server_ap_;
  Bytes application_transcript_hash_;
};

}  // namespace platform::tls
