/*
 * Runs a record-based TLS client engine behind an interface that speaks bare handshake bytes.
 * Provide wraps incoming bytes into records for the engine, then AfterFeed picks up what the feed
 * produced, and Collect opens the engine's output records and queues their contents through Emit.
 * Secrets arrive on a side path: the observer set in the constructor stores them, and AfterFeed
 * turns each complete pair into record ciphers and a QuicSecrets entry. Start has to come before
 * Provide, because it writes the ClientHello and notes what was offered. The first error is kept
 * in error_, and Provide repeats it from then on.
 */
#include "platform/tls/quic.h"

#include <fmt/format.h>

#include "platform/tls/errors.h"

namespace platform::tls {

namespace {

constexpr uint8_t kAlertInternal = static_cast<uint8_t>(Alert::kInternalError);

uint8_t AlertCodeOf(const base::Error& e) {
  const AlertInfo* a = AlertOf(e);
  return a ? static_cast<uint8_t>(a->alert) : kAlertInternal;
}

// Plaintext records of `type` holding `data`, split at the record size.
void PlainRecords(ContentType type, ByteView data, Bytes& out) {
  // Empty data yields no record, and Provide relies on that to skip the engine when there is
  // nothing to hand over.
  while (!data.empty()) {
    const size_t n = std::min(data.size(), kMaxPlaintext);
    ByteWriter w(out);
    w.U8(static_cast<uint8_t>(type));
    w.U16(kVersionTls12);
    w.U16(static_cast<uint16_t>(n));
    w.Raw(data.first(n));
    data = data.subspan(n);
  }
}

// TLS 1.3 derives each record's nonce from a running sequence number, so the pieces have to be
// sealed in the order the engine will open them.
void SealedRecords(RecordCipher& c, ByteView data, Bytes& out) {
  while (!data.empty()) {
    const size_t n = std::min(data.size(), kMaxPlaintext);
    c.Seal(ContentType::kHandshake, data.first(n), out);
    data = data.subspan(n);
  }
}

}  // namespace

HelloSpec QuicHelloSpec(std::vector<std::string> alpn, Bytes transport_parameters) {
  namespace he = hello_ext;
  HelloSpec s;
  s.cipher_suites = {suite::kAes128GcmSha256, suite::kAes256GcmSha384, suite::kChaCha20Poly1305Sha256};
  s.session_id = SessionIdMode::kEmpty;
  s.extensions.push_back(he::ServerName{});
  s.extensions.push_back(he::SupportedGroups{{group::kX25519, group::kSecp256r1, group::kSecp384r1}});
  // Without protocols the extension is left out altogether, and AfterFeed then accepts a server
  // that selects none.
  if (!alpn.empty()) s.extensions.push_back(he::Alpn{std::move(alpn)});
  s.extensions.push_back(he::SignatureAlgorithms{
      {sig::kEcdsaSecp256r1Sha256, sig::kRsaPssRsaeSha256, sig::kEcdsaSecp384r1Sha384, sig::kRsaPssRsaeSha384,
       sig::kRsaPssRsaeSha512, sig::kEd25519, sig::kRsaPssPssSha256, sig::kEcdsaSecp521r1Sha512}});
  // Only X25519 gets a share up front; a server that wants one of the other two groups has to ask
  // with a HelloRetryRequest.
  s.extensions.push_back(he::KeyShare{{group::kX25519}});
  s.extensions.push_back(he::PskKeyExchangeModes{});
  s.extensions.push_back(he::SupportedVersions{{kVersionTls13}});
  // Stays ahead of pre_shared_key, which TLS 1.3 requires to be the last extension.
  s.extensions.push_back(he::Raw{kQuicTransportParametersExt, std::move(transport_parameters)});
  // A session offered for resumption (ClientConfig's `resume`) goes here.
  s.extensions.push_back(he::PreSharedKey{});
  return s;
}

std::vector<QuicCryptoData> QuicHandshake::TakeOutput() { return std::exchange(out_, {}); }

std::optional<QuicSecrets> QuicHandshake::NextSecrets() {
  if (secrets_.empty()) return std::nullopt;
  QuicSecrets s = std::move(secrets_.front());
  secrets_.pop_front();
  return s;
}

void QuicHandshake::Emit(QuicLevel level, ByteView data) {
  if (data.empty()) return;
  // Neighbouring pieces of one level are merged, while a change of level opens a new entry, so the
  // order across levels survives. Pieces of 100 and 50 bytes at Initial and then 30 at Handshake
  // become two entries, of 150 and 30.
  if (!out_.empty() && out_.back().level == level) {
    Append(out_.back().data, data);
    return;
  }
  out_.push_back({level, Bytes(data.begin(), data.end())});
}

base::Result<void> QuicHandshake::Fail(base::Error e, uint8_t alert) {
  // A later failure does not replace the first: its error and alert are dropped and the stored
  // error is returned.
  if (!error_) {
    error_ = e;
    alert_ = alert;
  }
  return base::Fail(*error_);
}

QuicClientHandshake::QuicClientHandshake(ClientConfig config) {
  // Copied out before config is moved into the engine. Start needs it for the early secret, and
  // AfterFeed to check the suite under which 0-RTT was accepted.
  if (config.resume) resume_suite_ = config.resume->cipher_suite;
  if (config.on_session) {
    // A session remembers what 0-RTT on it needs: the protocol and the server's limits.
    config.on_session = [this, then = std::move(config.on_session)](std::shared_ptr<const Session> s) {
      // The session is shared and const, so the additions go into a copy. peer_params_ is filled
      // when AfterFeed finishes the handshake; a session delivered earlier would carry none.
      auto mine = std::make_shared<Session>(*s);
      mine->alpn = client_->state().alpn;
      mine->quic_transport_parameters = peer_params_;
      then(std::move(mine));
    };
  }
  user_observer_ = std::move(config.on_secret);
  // Both callbacks capture this. The object can be neither copied nor moved, because of its
  // unique_ptr members and its declared destructor, so the pointer holds as long as the engine
  // does.
  config.on_secret = [this](SecretKind kind, ByteView random, ByteView secret) {
    OnSecret(kind, secret);
    if (user_observer_) user_observer_(kind, random, secret);
  };
  client_ = std::make_unique<Client>(std::move(config));
}

QuicClientHandshake::~QuicClientHandshake() {
  for (Bytes* b : {&client_hs_, &server_hs_, &client_ap_, &server_ap_, &client_early_}) Wipe(*b);
  if (early_) Wipe(early_->write);
}

// Only stores a copy; the ciphers are made in AfterFeed, once both directions of a level are
// present. Other kinds are ignored here but still reach the user's observer.
void QuicClientHandshake::OnSecret(SecretKind kind, ByteView secret) {
  Bytes* to = nullptr;
  switch (kind) {
    case SecretKind::kClientHandshakeTraffic:
      to = &client_hs_;
      break;
    case SecretKind::kServerHandshakeTraffic:
      to = &server_hs_;
      break;
    case SecretKind::kClientApplicationTraffic:
      to = &client_ap_;
      break;
    case SecretKind::kServerApplicationTraffic:
      to = &server_ap_;
      break;
    case SecretKind::kClientEarlyTraffic:
      to = &client_early_;
      break;
    default:
      return;
  }
  to->assign(secret.begin(), secret.end());
}

base::Result<void> QuicClientHandshake::Start() {
  auto built = client_->PrepareHello();
  if (!built) return Fail(built.error(), AlertCodeOf(built.error()));
  offered_alpn_ = !(*built)->offer.alpn.empty();
  if (!(*built)->offer.Offers(kQuicTransportParametersExt)) {
    return Fail(base::Error::New("tls: the ClientHello carries no QUIC transport parameters"), kAlertInternal);
  }
  auto r = client_->Start();
  if (!r) return Fail(r.error(), AlertCodeOf(r.error()));
  const CipherSuiteInfo* early_suite = FindCipherSuite(resume_suite_);
  // client_early_ is filled through OnSecret during client_->Start(). No server reply exists yet,
  // so the suite has to be the session's own.
  if (!client_early_.empty() && early_suite) {
    early_offered_ = true;
    early_ = QuicSecrets{QuicLevel::kApplication, early_suite, {}, std::move(client_early_)};
    client_early_.clear();
  }
  return Collect();
}

base::Result<void> QuicClientHandshake::Provide(QuicLevel level, ByteView data) {
  if (error_) return base::Fail(*error_);
  Bytes records;
  switch (level) {
    case QuicLevel::kInitial:
      PlainRecords(ContentType::kHandshake, data, records);
      break;
    case QuicLevel::kHandshake:
      if (!in_hs_) return Fail(AlertError(Alert::kUnexpectedMessage, "handshake data before the handshake keys"), 10);
      SealedRecords(*in_hs_, data, records);
      break;
    case QuicLevel::kApplication: {
      if (!in_ap_)
        return Fail(AlertError(Alert::kUnexpectedMessage, "application data before the handshake ended"), 10);
      // Only session tickets may follow the handshake; QUIC replaces TLS key updates.
      Append(ap_in_, data);
      size_t at = 0;
      // Each message starts with a type byte and a 24-bit length: 04 00 01 00 announces 256 bytes,
      // so 260 must be present before the message is passed on.
      while (ap_in_.size() - at >= 4) {
        const size_t len =
            static_cast<size_t>(ap_in_[at + 1]) << 16 | static_cast<size_t>(ap_in_[at + 2]) << 8 | ap_in_[at + 3];
        if (ap_in_[at] != static_cast<uint8_t>(HandshakeType::kNewSessionTicket)) {
          return Fail(AlertError(Alert::kUnexpectedMessage,
                                 fmt::format("handshake message {} after the handshake", ap_in_[at])),
                      10);
        }
        // Checked on the header alone, since 24 bits could announce almost 16 MB and ap_in_ would
        // keep growing while waiting for it.
        if (len > 64 * 1024) return Fail(AlertError(Alert::kDecodeError, "session ticket too large"), 50);
        if (ap_in_.size() - at < 4 + len) break;
        SealedRecords(*in_ap_, ByteView(ap_in_).subspan(at, 4 + len), records);
        at += 4 + len;
      }
      ap_in_.erase(ap_in_.begin(), ap_in_.begin() + static_cast<std::ptrdiff_t>(at));
      break;
    }
  }
  if (records.empty()) return base::Ok();
  auto r = client_->Feed(records);
  // Secrets and output made before the failure are still collected. If AfterFeed fails as well,
  // its error came first and is the one that Fail keeps.
  if (!r) {
    (void)AfterFeed();
    return Fail(r.error(), AlertCodeOf(r.error()));
  }
  if (level == QuicLevel::kApplication) {
    // After the handshake the engine takes records as they are read: its session tickets
    // are handled now (nothing else arrives at this level).
    uint8_t scratch[256];
    for (;;) {
      auto rd = client_->Read(scratch);
      if (!rd) return Fail(rd.error(), AlertCodeOf(rd.error()));
      if (*rd == 0) break;
    }
  }
  return AfterFeed();
}

base::Result<void> QuicClientHandshake::AfterFeed() {
  const CipherSuiteInfo* suite = FindCipherSuite(client_->state().cipher_suite);
  // Runs before Collect, which needs out_hs_ to open what the engine wrote in this same feed. The
  // flag keeps the level from being reported twice.
  if (!hs_reported_ && !client_hs_.empty() && !server_hs_.empty() && suite) {
    auto in = RecordCipher::Tls13(*suite, server_hs_);
    auto out = RecordCipher::Tls13(*suite, client_hs_);
    if (!in || !out) return Fail(base::Error::New("tls: handshake key setup failed"), kAlertInternal);
    in_hs_ = std::move(*in);
    out_hs_ = std::move(*out);
    hs_reported_ = true;
    secrets_.push_back({QuicLevel::kHandshake, suite, server_hs_, client_hs_});
  }
  if (!ap_reported_ && !client_ap_.empty() && !server_ap_.empty() && suite) {
    auto in = RecordCipher::Tls13(*suite, server_ap_);
    auto out = RecordCipher::Tls13(*suite, client_ap_);
    if (!in || !out) return Fail(base::Error::New("tls: application key setup failed"), kAlertInternal);
    in_ap_ = std::move(*in);
    out_ap_ = std::move(*out);
    ap_reported_ = true;
    secrets_.push_back({QuicLevel::kApplication, suite, server_ap_, client_ap_});
  }
  BASE_RETURN_IF_ERROR(Collect());
  if (!done_ && client_->HandshakeDone()) {
    const ConnectionState& st = client_->state();
    alpn_ = st.alpn;
    bool have_params = false;
    for (const auto& [type, body] : st.server_extensions) {
      if (type == kQuicTransportParametersExt) {
        peer_params_ = body;
        have_params = true;
      }
    }
    if (!have_params) {
      return Fail(AlertError(Alert::kMissingExtension, "the server sent no QUIC transport parameters"), 109);
    }
    if (offered_alpn_ && alpn_.empty()) {
      return Fail(AlertError(Alert::kNoApplicationProtocol, "the server selected no application protocol"), 120);
    }
    if (st.early_data_accepted && st.cipher_suite != resume_suite_) {
      // 0-RTT was sealed with the session's suite: the server must keep it.
      return Fail(AlertError(Alert::kIllegalParameter, "early data accepted under another cipher suite"), 47);
    }
    early_accepted_ = st.early_data_accepted;
    done_ = true;
  }
  return base::Ok();
}

base::Result<void> QuicClientHandshake::Collect() {
  Bytes raw = client_->TakeOutput();
  size_t at = 0;
  Bytes plain;
  while (raw.size() - at >= kRecordHeaderSize) {
    const uint8_t* h = raw.data() + at;
    const size_t len = static_cast<size_t>(h[3]) << 8 | h[4];
    if (raw.size() - at < kRecordHeaderSize + len) break;
    ByteView header(h, kRecordHeaderSize), body(h + kRecordHeaderSize, len);
    at += kRecordHeaderSize + len;
    const auto type = static_cast<ContentType>(h[0]);
    if (type == ContentType::kHandshake) {
      Emit(QuicLevel::kInitial, body);
      continue;
    }
    if (type != ContentType::kApplicationData) continue;  // alerts travel as QUIC errors
    // The engine changes its write keys right after its Finished, so this choice has to switch at
    // the same record or Open fails.
    RecordCipher* c = out_at_ap_ ? out_ap_.get() : out_hs_.get();
    if (!c) return Fail(base::Error::New("tls: a protected record without keys"), kAlertInternal);
    ContentType inner;
    auto r = c->Open(header, body, inner, plain);
    if (!r) return Fail(r.error(), kAlertInternal);
    if (inner != ContentType::kHandshake) continue;
    if (out_at_ap_) {
      Emit(QuicLevel::kApplication, plain);
      continue;
    }
    Emit(QuicLevel::kHandshake, plain);
    // Whatever follows the client's Finished is written under the application keys.
    Append(out_hs_buf_, plain);
    size_t m = 0;
    // A message may span records, so an incomplete tail stays in out_hs_buf_ for the next one.
    // Seeing Finished switches the cipher from the next record on.
    while (out_hs_buf_.size() - m >= 4) {
      const size_t ml = static_cast<size_t>(out_hs_buf_[m + 1]) << 16 | static_cast<size_t>(out_hs_buf_[m + 2]) << 8 |
                        out_hs_buf_[m + 3];
      if (out_hs_buf_.size() - m < 4 + ml) break;
      if (out_hs_buf_[m] == static_cast<uint8_t>(HandshakeType::kFinished)) out_at_ap_ = true;
      m += 4 + ml;
    }
    out_hs_buf_.erase(out_hs_buf_.begin(), out_hs_buf_.begin() + static_cast<std::ptrdiff_t>(m));
  }
  return base::Ok();
}

}  // namespace platform::tls
