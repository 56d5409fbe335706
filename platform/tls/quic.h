// The TLS 1.3 handshake as QUIC carries it: handshake messages in and out per encryption
// level, without records, and the traffic secrets of each level as they are derived.
//
// The client side drives the ordinary client engine and converts at its edge: what QUIC
// delivers at a level is handed to the engine as records of that level, and the records the
// engine writes are opened again into handshake bytes. So the engine's checks, transcript
// and key schedule serve QUIC unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/tls/bytes.h"
#include "platform/tls/client.h"
#include "platform/tls/key_schedule.h"
#include "platform/tls/protocol.h"
#include "platform/tls/record.h"

namespace platform::tls {

// The QUIC encryption levels that carry handshake data (no 0-RTT here).
enum class QuicLevel : uint8_t { kInitial = 0, kHandshake = 1, kApplication = 2 };

// The quic_transport_parameters extension.
inline constexpr uint16_t kQuicTransportParametersExt = 0x39;

// Keys of one level are ready: read and write traffic secrets and the suite they are for.
struct QuicSecrets {
  QuicLevel level = QuicLevel::kHandshake;
  const CipherSuiteInfo* suite = nullptr;
  Bytes read;
  Bytes write;
};

struct QuicCryptoData {
  QuicLevel level = QuicLevel::kInitial;
  Bytes data;
};

// A ClientHello for QUIC: TLS 1.3 only, no session id, ALPN and the transport parameters.
HelloSpec QuicHelloSpec(std::vector<std::string> alpn, Bytes transport_parameters);

// The common surface of both sides of a QUIC handshake.
class QuicHandshake {
 public:
  virtual ~QuicHandshake() = default;
  // Handshake bytes received in CRYPTO frames of `level`, in stream order.
  virtual base::Result<void> Provide(QuicLevel level, ByteView data) = 0;
  // Handshake bytes to send, per level, in order.
  std::vector<QuicCryptoData> TakeOutput();
  // The next level whose keys became ready, in the order they did.
  std::optional<QuicSecrets> NextSecrets();
  bool HandshakeDone() const { return done_; }
  // The TLS alert of a failure (the QUIC error is 0x100 + alert).
  std::optional<uint8_t> AlertCode() const { return alert_; }
  const std::optional<base::Error>& error() const { return error_; }
  // The peer's quic_transport_parameters, empty until received.
  ByteView PeerTransportParameters() const { return peer_params_; }
  const std::string& Alpn() const { return alpn_; }
  // 0-RTT keys, once, as soon as they exist (at the application level): the client's write
  // secret when it offers early data, the server's read secret when it accepts it.
  std::optional<QuicSecrets> TakeEarlySecrets() { return std::exchange(early_, std::nullopt); }
  // Early data was offered (client) or accepted (server).
  bool EarlyDataOffered() const { return early_offered_; }
  // The server took the early data; the client knows once the handshake is done.
  bool EarlyDataAccepted() const { return early_accepted_; }

 protected:
  void Emit(QuicLevel level, ByteView data);
  base::Result<void> Fail(base::Error e, uint8_t alert);

  std::vector<QuicCryptoData> out_;
  std::deque<QuicSecrets> secrets_;
  bool done_ = false;
  std::optional<uint8_t> alert_;
  std::optional<base::Error> error_;
  Bytes peer_params_;
  std::string alpn_;
  std::optional<QuicSecrets> early_;
  bool early_offered_ = false, early_accepted_ = false;
};

// The client side. `config.hello` should come from QuicHelloSpec.
class QuicClientHandshake : public QuicHandshake {
 public:
  explicit QuicClientHandshake(ClientConfig config);
  ~QuicClientHandshake() override;

  // Queues the ClientHello at the Initial level.
  base::Result<void> Start();
  base::Result<void> Provide(QuicLevel level, ByteView data) override;

  Client& engine() { return *client_; }
  const ConnectionState& state() const { return client_->state(); }

 private:
  base::Result<void> Collect();
  base::Result<void> AfterFeed();
  void OnSecret(SecretKind kind, ByteView secret);

  std::unique_ptr<Client> client_;
  SecretObserver user_observer_;
  bool offered_alpn_ = false;
  Bytes client_hs_, server_hs_, client_ap_, server_ap_, client_early_;
  uint16_t resume_suite_ = 0;  // of the session offered
  bool hs_reported_ = false, ap_reported_ = false;
  // Ciphers that seal what the peer sent for the engine and open what the engine wrote.
  std::unique_ptr<RecordCipher> in_hs_, in_ap_, out_hs_, out_ap_;
  bool out_at_ap_ = false;
  Bytes out_hs_buf_;  // handshake-level output not yet split into messages
  Bytes ap_in_;       // application-level input not yet whole messages
};

}  // namespace platform::tls

struct evp_pkey_st;

namespace platform::tls {

// A certificate chosen for one client: DER certificates, leaf first, the leaf's key and
// the OCSP response stapled to the leaf (empty: none) for a client that asks for one.
struct QuicServerCertificate {
  std::vector<Bytes> chain;
  std::shared_ptr<evp_pkey_st> key;
  Bytes ocsp_response;
};

struct QuicServerConfig {
  // DER certificates, leaf first, and the leaf's private key in PEM (Ed25519, ECDSA P-256
  // or RSA).
  std::vector<Bytes> certificate_chain;
  std::string private_key_pem;
  // When set, chooses the certificate for each client by the server name it sent (empty when
  // none), in place of the two above; an error refuses the client with unrecognized_name.
  // It runs once per client, on the engine's thread.
  std::function<base::Result<QuicServerCertificate>(const std::string& server_name)> choose_certificate;
  // Protocols in the server's order of preference; the first one the client offers wins.
  std::vector<std::string> alpn;
  Bytes transport_parameters;
  // Answers the first ClientHello with a HelloRetryRequest even when its key share would do.
  bool force_hello_retry = false;
  RandomFn random;
  // Session tickets: with a key (kQuicTicketKeySize bytes, shared by the connections of one
  // server), a ticket goes to each client after its handshake, sealed under the key, and a
  // client that offers one back within its lifetime resumes (PSK with a fresh key exchange)
  // for the same server name and protocol. Empty: neither.
  Bytes ticket_key;
  uint32_t ticket_lifetime_seconds = 24 * 3600;
  // 0-RTT: a resumed client's early data is taken when the hello is the first one, the
  // ticket was issued for the same suite and protocol, the age the client gives for it is
  // within `early_data_window` of ours, and `accept_early_data` agrees, given the ticket's
  // identity (to refuse a replay) and the transport parameters this server sent when it
  // issued the ticket. Declined when empty.
  std::function<bool(ByteView ticket, ByteView remembered_transport_parameters)> accept_early_data;
  std::chrono::milliseconds early_data_window{10000};
  // The clock of ticket lifetimes; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> clock;
};

inline constexpr size_t kQuicTicketKeySize = 32;

// The server side: one TLS 1.3 suite per client (AES-128-GCM when offered), X25519 or
// secp256r1, no client certificates; resumption with its own tickets.
class QuicServerHandshake : public QuicHandshake {
 public:
  explicit QuicServerHandshake(QuicServerConfig config);
  ~QuicServerHandshake() override;
  base::Result<void> Provide(QuicLevel level, ByteView data) override;
  // The client's server_name, once its ClientHello arrived.
  const std::string& ServerName() const { return server_name_; }
  bool HelloRetried() const { return retried_; }
  // The client resumed a session of one of our tickets.
  bool Resumed() const { return resumed_; }

  // What a ticket holds, sealed.
  struct Ticket {
    uint64_t issued_ms = 0;  // system clock
    uint32_t age_add = 0;
    uint16_t cipher_suite = 0;
    std::string alpn, server_name;
    Bytes psk;
    Bytes transport_parameters;  // the server's, when the ticket was issued
  };

 private:
  base::Result<void> OnClientHello(ByteView raw);
  base::Result<void> OnClientFinished(ByteView raw);
  // The PSK of the client's offer when its first identity is a ticket of ours that still
  // holds for this hello and its binder verifies; nullopt to go on without it.
  base::Result<std::optional<Ticket>> AcceptPsk(ByteView raw, ByteView identity, uint32_t obfuscated_age,
                                                ByteView binder, size_t binders_size);
  void SendTicket();
  std::chrono::system_clock::time_point Now() const;

  QuicServerConfig config_;
  void* key_ = nullptr;  // EVP_PKEY
  std::shared_ptr<evp_pkey_st> chosen_key_;
  Bytes ocsp_response_;  // sent when the client asked for the certificate's status
  enum class State { kWaitHello, kWaitFinished, kDone } state_ = State::kWaitHello;
  bool retried_ = false;
  const CipherSuiteInfo* suite_ = nullptr;
  std::unique_ptr<RunningHash> transcript_;
  std::unique_ptr<KeySchedule> keys_;
  Bytes in_[3];
  std::string server_name_;
  Bytes hrr_prefix_;  // message_hash and HelloRetryRequest, for the second hello's binder
  bool resumed_ = false;
  bool age_matches_ = false;  // the resumed ticket's age as the client gives it is close to ours
};

// Seals and opens tickets (exposed for tests).
Bytes SealQuicTicket(ByteView key, const QuicServerHandshake::Ticket& t, const RandomFn& random);
std::optional<QuicServerHandshake::Ticket> OpenQuicTicket(ByteView key, ByteView ticket);

}  // namespace platform::tls
