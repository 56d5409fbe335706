// The TLS client engine: a sans-I/O state machine for TLS 1.3 and TLS 1.2.
//
// The caller moves bytes: it gives the engine what it receives from the peer (Feed, and
// FeedEof at the transport's end) and sends what the engine queues (Output and
// ConsumeOutput, or TakeOutput). The engine never blocks and owns no socket.
//
//   Client c(config);
//   c.PrepareHello();              // optional: inspect or patch the ClientHello first
//   c.Start();                     // queues the ClientHello
//   loop: send c.TakeOutput(); receive bytes; c.Feed(bytes) until c.HandshakeDone()
//   c.Write(data) / c.Read(buffer) / c.Close()
//
// Received records are decrypted only as far as the handshake needs them and, once it is
// done, one record at a time as Read asks for data. So the receive state is always "the
// rest of the current record's plaintext" plus "bytes not yet decrypted", which a caller
// can take over (PendingPlaintext, PendingRaw) when it stops using TLS on the stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/tls/bytes.h"
#include "platform/tls/crypto.h"
#include "platform/tls/hello.h"
#include "platform/tls/key_schedule.h"
#include "platform/tls/protocol.h"
#include "platform/tls/record.h"
#include "platform/tls/verify.h"

namespace platform::tls {

// Secrets handed to an observer as they are derived (key logs; QUIC).
enum class SecretKind {
  kClientHandshakeTraffic,
  kServerHandshakeTraffic,
  kClientApplicationTraffic,  // the first ones; KeyUpdate does not report its successors
  kServerApplicationTraffic,
  kExporterMaster,
  kMaster12,            // the TLS 1.2 master secret
  kClientEarlyTraffic,  // 0-RTT, when early data is offered
};
// The label of the key log format: "CLIENT_HANDSHAKE_TRAFFIC_SECRET", ..., "CLIENT_RANDOM".
std::string_view SecretLabel(SecretKind kind);
using SecretObserver = std::function<void(SecretKind kind, ByteView client_random, ByteView secret)>;
// One line of the key log format (without the newline).
std::string KeyLogLine(SecretKind kind, ByteView client_random, ByteView secret);

// A TLS 1.3 session to resume, made from a NewSessionTicket.
struct Session {
  std::string server_name;
  uint16_t cipher_suite = 0;  // its hash is the PSK's
  Bytes ticket;
  Bytes psk;
  uint32_t age_add = 0;
  uint32_t lifetime_seconds = 0;
  std::chrono::system_clock::time_point received;
  std::vector<Bytes> peer_certificates;  // of the connection that made it
  // The ticket's early_data limit (0: the ticket allows no early data).
  uint32_t max_early_data = 0;
  // What a QUIC connection remembers for 0-RTT: the protocol agreed and the server's
  // transport parameters as it sent them.
  std::string alpn;
  Bytes quic_transport_parameters;
};

struct ClientConfig {
  // The name sent in server_name (unless an IP address) and checked in the certificate.
  std::string server_name;
  HelloSpec hello = DefaultHelloSpec();
  VerifyOptions verify;
  // Random source for the hello random, session id, GREASE values and X25519 keys;
  // SystemRandom when empty.
  RandomFn random;
  // Fixed GREASE values (tests); drawn per connection when unset.
  std::optional<GreaseValues> grease;
  SecretObserver on_secret;
  // Signature schemes accepted in the server's CertificateVerify besides the ones the
  // ClientHello offers (the offer on the wire stays the description's).
  std::vector<uint16_t> extra_verify_schemes;
  // The client's application settings, sent in its EncryptedExtensions when the server
  // negotiates application_settings (either code point) for the agreed protocol.
  Bytes application_settings;
  // A session to offer (TLS 1.3 PSK with key exchange); left out when expired or when the
  // hello offers no TLS 1.3 suite of its hash.
  std::shared_ptr<const Session> resume;
  // Offers early data (early_data) with `resume` when its ticket allows it and derives the
  // client early traffic secret (reported as kClientEarlyTraffic). For QUIC only: the
  // engine itself neither writes early data nor sends EndOfEarlyData.
  bool early_data = false;
  // Receives each session the server's tickets make.
  std::function<void(std::shared_ptr<const Session>)> on_session;
  // An ECHConfigList. When set, the hello above goes out encrypted inside an outer hello to
  // the public name of the first configuration this client can use; without a usable one the
  // handshake fails. No session is offered for resumption then. When the server does not
  // take the inner hello, the handshake with the public name completes (its certificate
  // checked for that name) and then fails with ech_required; the error carries
  // ech::Rejected with the server's retry configurations.
  Bytes ech_config_list;
  // The largest handshake message accepted.
  size_t max_handshake_message = 256 * 1024;
};

enum class EventType {
  kHandshakeDone,
  // After the handshake: a whole record has arrived; Read will consume it.
  kApplicationData,
  // A warning alert from the peer that does not end the connection (Event::alert).
  kAlert,
  // The peer sent close_notify: Read now ends with end of stream.
  kClosed,
  kKeyUpdate,         // the peer updated its keys
  kNewSessionTicket,  // TLS 1.3 ticket (not used for resumption)
};

struct Event {
  EventType type;
  Alert alert = Alert::kCloseNotify;
  bool operator==(const Event&) const = default;
};

struct ConnectionState {
  uint16_t version = 0;
  uint16_t cipher_suite = 0;
  uint16_t group = 0;
  std::string alpn;
  std::string server_name;
  bool hello_retry = false;
  bool resumed = false;                  // the server accepted the offered session
  bool early_data_offered = false;       // the first hello carried early_data
  bool early_data_accepted = false;      // the server's EncryptedExtensions carried it
  bool ech_accepted = false;             // the server took the encrypted inner hello
  bool extended_master_secret = false;   // TLS 1.2
  std::vector<Bytes> peer_certificates;  // DER, leaf first
  Bytes ocsp_response;                   // stapled, when the server sent one
  // The server's extensions as received: EncryptedExtensions under TLS 1.3, the
  // ServerHello's under TLS 1.2 (type, contents).
  std::vector<std::pair<uint16_t, Bytes>> server_extensions;
  // The server's application settings when it negotiated them (TLS 1.3).
  std::optional<Bytes> peer_application_settings;
};

struct HandshakeMessage {
  HandshakeType type;
  bool from_server;
  Bytes raw;  // with the 4-byte header
};

class Client {
 public:
  explicit Client(ClientConfig config);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Builds the ClientHello (random, session id, GREASE values, key shares) without
  // queueing it. Called by Start when the caller did not call it first.
  base::Result<const BuiltHello*> PrepareHello();
  // The prepared ClientHello; nullptr before PrepareHello.
  const BuiltHello* Hello() const { return hello_.get(); }
  // Replaces the session id in the prepared ClientHello, in its fields and its bytes. The
  // length must stay the same. Only before Start.
  base::Result<void> SetSessionId(ByteView id);
  // Replaces the ClientHello description and drops a prepared hello. Only before Start.
  base::Result<void> SetHelloSpec(HelloSpec spec);
  const HelloSpec& hello_spec() const { return config_.hello; }
  // Replaces the ECH configuration list and drops a prepared hello. Only before Start.
  base::Result<void> SetEchConfigList(Bytes list);
  // Queues the ClientHello.
  base::Result<void> Start();

  // Bytes received from the peer.
  base::Result<void> Feed(ByteView data);
  // The same without a copy: a read from the transport fills InputSpace(n) (valid until
  // the next call on the engine), and CommitInput takes the bytes it got as with Feed.
  std::span<uint8_t> InputSpace(size_t n) { return layer_.InputSpace(n); }
  base::Result<void> CommitInput(size_t n);
  // The peer's stream ended.
  base::Result<void> FeedEof();

  // What to send to the peer.
  ByteView Output() const { return ByteView(layer_.Output()).subspan(out_pos_); }
  void ConsumeOutput(size_t n);
  Bytes TakeOutput();
  // The same into `into` (cleared first), swapping buffers so that neither side allocates
  // once both have grown.
  void TakeOutput(Buffer& into);
  bool HasOutput() const { return out_pos_ < layer_.Output().size(); }
  // Gives back the memory of buffers that hold nothing now (received bytes, the rest of a
  // record's plaintext, handshake scratch, the output once sent), for a connection that is
  // about to wait idle. Grows back as traffic comes.
  void ReleaseIdleBuffers();
  // The memory the buffers hold now (their capacity).
  size_t BufferCapacity() const {
    return layer_.BufferCapacity() + input_.capacity() + hs_buf_.capacity() + record_.capacity();
  }

  // The next event. An event equal to one still queued is not queued again, so the queue
  // stays small however often the peer repeats itself.
  std::optional<Event> NextEvent();

  bool HandshakeDone() const { return state_ == State::kConnected; }
  bool Failed() const { return error_.has_value(); }
  const std::optional<base::Error>& error() const { return error_; }

  // Application data: copies decrypted bytes into `out` (a whole record that fits is
  // decrypted straight into it, so `out` may be written past the returned count). 0 when
  // more input is needed;
  // fails with end of stream (base::ErrorKind::kEndOfStream) after the peer's
  // close_notify, with a truncation (IsTruncation, kind kUnexpectedEof) when the transport
  // ends at a record boundary without it, with kUnexpectedEof when it ends inside a
  // record, and with the connection's error after a failure.
  base::Result<size_t> Read(std::span<uint8_t> out);
  // Takes in whole records that carry no application data (tickets, key updates, warnings)
  // and the first one that does, into the pending plaintext, without a buffer of the
  // caller's. True when Read would now return at once (plaintext, the end or a failure to
  // report); false when more input is needed.
  bool ReadAhead();
  // Encrypts application data into the output.
  base::Result<void> Write(ByteView data);
  // The same for the concatenation of `pieces`, sealed where they lie.
  base::Result<void> WriteGathered(std::span<const ByteView> pieces);
  // Queues close_notify; Write fails afterwards.
  base::Result<void> Close();
  // TLS 1.3: updates the sending keys, asking the peer to update its own when
  // `request_peer`.
  base::Result<void> UpdateKeys(bool request_peer);

  // The pending input: decrypted bytes of the current record not yet returned by Read, and
  // received bytes not yet decrypted. Take* hands them over and leaves them empty.
  ByteView PendingPlaintext() const { return ByteView(input_).subspan(input_pos_); }
  Bytes TakePendingPlaintext();
  ByteView PendingRaw() const { return layer_.PendingRaw(); }
  Bytes TakePendingRaw() { return layer_.TakePendingRaw(); }

  const ConnectionState& state() const { return conn_; }
  // Every handshake message of the handshake so far, in order, both directions.
  const std::vector<HandshakeMessage>& HandshakeMessages() const { return messages_; }
  // The last ClientHello as sent and the ServerHello as received (empty before, and after
  // DropHandshakeState).
  ByteView RawClientHello() const;
  ByteView RawServerHello() const;
  // Once the handshake is done: frees what only the handshake used (the ClientHello and its
  // key shares, the messages and the transcript, the hello description, the ECH and TLS 1.2
  // key exchange state). What the connection goes on with stays: its keys, the state
  // (state()), tickets and key updates. Nothing before the handshake's end.
  void DropHandshakeState();

 private:
  enum class State {
    kIdle,
    kWaitServerHello,
    kWaitEncryptedExtensions,
    kWaitCertificateOrRequest,
    kWaitCertificate,
    kWaitCertificateVerify,
    kWaitFinished,
    kWait12Certificate,
    kWait12ServerKeyExchange,
    kWait12ServerHelloDone,
    kWait12ChangeCipherSpec,
    kWait12Finished,
    kConnected,
  };

  base::Result<void> Fail(base::Error e);
  void Queue(Event e);
  base::Result<void> Pump();
  base::Result<void> Received();
  void WriteBinder(const Session& session, HashAlg h, ByteView before, BuiltHello& hello);
  base::Result<void> HandleRecord(ContentType type, Bytes& payload);
  base::Result<void> HandleAlert(ByteView body);
  base::Result<void> HandleChangeCipherSpec(ByteView body);
  base::Result<void> DrainHandshake();
  base::Result<void> HandleMessage(HandshakeType type, ByteView body, ByteView raw);
  base::Result<void> HandlePostHandshake(HandshakeType type, ByteView body);
  base::Result<void> HandleServerHello(ByteView body, ByteView raw);
  base::Result<void> HandleHelloRetry(ByteView body, ByteView raw, uint16_t suite_id, ByteView extensions);
  base::Result<void> HandleServerHello13(uint16_t suite_id, ByteView key_share);
  base::Result<void> HandleEncryptedExtensions(ByteView body);
  base::Result<void> HandleCertificateRequest13(ByteView body);
  base::Result<void> HandleCertificate13(ByteView body);
  base::Result<void> HandleCompressedCertificate(ByteView body);
  base::Result<void> HandleCertificateVerify(ByteView body);
  base::Result<void> HandleFinished13(ByteView body);
  base::Result<void> HandleCertificate12(ByteView body);
  base::Result<void> HandleServerKeyExchange(ByteView body);
  base::Result<void> HandleServerHelloDone();
  base::Result<void> HandleFinished12(ByteView body);
  base::Result<void> VerifyPeer();
  struct EchState;
  base::Result<const BuiltHello*> PrepareEchHello(HelloBuildParams p);
  // Builds the outer hello around the current inner one and seals the inner into it.
  base::Result<BuiltHello> SealOuterHello(HelloBuildParams outer);
  base::Result<void> SendEchRetry(HelloBuildParams p, ByteView synthetic, ByteView hello_retry);
  base::Result<void> SendHandshake(ByteView raw);
  void AddTranscript(ByteView raw, HandshakeType type, bool from_server);
  void Report(SecretKind kind, ByteView secret);
  base::Result<void> SendKeyUpdate(bool request_peer);

  ClientConfig config_;
  RandomFn rng_;
  State state_ = State::kIdle;
  std::optional<base::Error> error_;
  std::unique_ptr<BuiltHello> hello_;
  GreaseValues grease_{};
  bool started_ = false;

  RecordLayer layer_;
  size_t out_pos_ = 0;
  Bytes hs_buf_;  // handshake bytes received, not yet a whole message
  Bytes record_;  // scratch for one record's content
  Buffer input_;  // decrypted application data of the current record
  size_t input_pos_ = 0;
  std::deque<Event> events_;
  bool data_event_queued_ = false;
  // Records in a row that carried nothing but a warning alert, or a change_cipher_spec that
  // is dropped; a peer may not send more than a few.
  int warning_alerts_in_a_row_ = 0;
  int dropped_ccs_in_a_row_ = 0;

  std::vector<HandshakeMessage> messages_;
  size_t client_hello_index_ = 0;
  size_t server_hello_index_ = SIZE_MAX;
  std::unique_ptr<RunningHash> transcript_;
  Bytes pending_transcript_;  // messages before the hash is known

  ConnectionState conn_;
  const CipherSuiteInfo* suite_ = nullptr;
  std::array<uint8_t, 32> server_random_{};
  bool sent_ccs_ = false;
  bool hello_retried_ = false;
  uint16_t hrr_group_ = 0;
  uint16_t hrr_suite_ = 0;
  bool cert_requested_ = false;
  Bytes cert_request_context_;
  bool status_expected_ = false;
  bool ticket_expected_ = false;
  size_t peer_record_limit_ = 0;
  uint16_t alps_code_ = 0;
  std::shared_ptr<const Session> offered_session_;
  bool psk_accepted_ = false;
  Bytes resumption_secret_;  // the application_settings code point the server answered with

  std::unique_ptr<EchState> ech_;      // while ECH is offered
  std::unique_ptr<KeySchedule> keys_;  // TLS 1.3, from the ServerHello on
  // TLS 1.2.
  std::unique_ptr<KeyAgreement> kx12_;
  std::unique_ptr<RecordCipher> pending_read12_;  // installed at the server's change_cipher_spec
  Bytes master12_;

  bool peer_closed_ = false;
  bool eof_ = false;
  bool close_sent_ = false;
};

}  // namespace platform::tls
