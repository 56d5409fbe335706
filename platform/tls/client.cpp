/*
 * Runs the client side of TLS 1.2 and 1.3 without touching a socket: the caller puts received
 * bytes in with Feed or CommitInput and takes bytes to send from TakeOutput or ConsumeOutput.
 * Start sends the ClientHello; from then until the handshake is done, Pump takes records from
 * layer_, HandleRecord sorts them, DrainHandshake cuts out whole messages and HandleMessage moves
 * state_ along. Once connected, records are decrypted when Read asks for them. The handlers share
 * the running transcript, which feeds key derivation and the Finished checks, so the order of
 * their steps matters. The first failure passed to Client::Fail stays in error_ and ends the
 * connection.
 */
#include "platform/tls/client.h"

#include <brotli/decode.h>
#include <fmt/format.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>

#include "platform/tls/ech.h"
#include "platform/tls/errors.h"
#include "platform/tls/handshake.h"

namespace platform::tls {

namespace {

// The last 8 bytes of a TLS 1.3 server's random when it negotiates TLS 1.2 or below.
constexpr uint8_t kDowngradeTls12[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 1};
// Differs from the TLS 1.2 marker in its last byte alone. HandleServerHello refuses both, because
// a server that speaks TLS 1.3 has no reason to send either to a client that offered it.
constexpr uint8_t kDowngradeTls11[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 0};

// Records under one AES-GCM key before the engine moves to new keys (RFC 8446 section 5.5
// allows 2^24.5 full-size records).
constexpr uint64_t kKeyUpdateAfter = uint64_t{1} << 24;

// Code points of RFC 8879, as they stand in a CompressedCertificate message.
constexpr uint16_t kCertCompressionZlib = 1;
constexpr uint16_t kCertCompressionBrotli = 2;
constexpr uint16_t kCertCompressionZstd = 3;

// Decompresses into exactly out.size() bytes; false when the data is bad or of another
// length.
bool Decompress(uint16_t algorithm, ByteView in, Bytes& out) {
  switch (algorithm) {
    case kCertCompressionZlib: {
      // The length goes in as the room available and comes back as the bytes written. A stream
      // that ends early still returns Z_OK, so the lengths have to be compared as well.
      uLongf n = static_cast<uLongf>(out.size());
      return uncompress(out.data(), &n, in.data(), static_cast<uLong>(in.size())) == Z_OK && n == out.size();
    }
    case kCertCompressionBrotli: {
      size_t n = out.size();
      return BrotliDecoderDecompress(in.size(), in.data(), &n, out.data()) == BROTLI_DECODER_RESULT_SUCCESS &&
             n == out.size();
    }
    case kCertCompressionZstd: {
      // Sizes and error codes share one return value, so ZSTD_isError has to be asked before n is
      // taken as a length.
      const size_t n = ZSTD_decompress(out.data(), out.size(), in.data(), in.size());
      return !ZSTD_isError(n) && n == out.size();
    }
    default:
      return false;
  }
}

// Warning alerts and dropped change_cipher_spec records accepted in a row; one more ends
// the connection with unexpected_message.
constexpr int kMaxWarningAlertsInARow = 4;
// A handshake record sets both counts back to zero in HandleRecord; application data clears only
// the count of warnings, in Read.
constexpr int kMaxDroppedCcsInARow = 4;

// These three pair a message with the alert that Client::Fail will send to the server for it.
base::Error DecodeError(std::string_view what) { return AlertError(Alert::kDecodeError, what); }
base::Error Unexpected(std::string_view what) { return AlertError(Alert::kUnexpectedMessage, what); }
base::Error Illegal(std::string_view what) { return AlertError(Alert::kIllegalParameter, what); }

using ExtensionList = std::vector<std::pair<uint16_t, ByteView>>;

// Splits a block of type, 2-byte length and body into a list. The bodies are views into the block,
// so the block must outlive the list. An empty block gives an empty list, and a type that appears
// twice is an illegal_parameter error, so callers may assume that types are unique.
base::Result<ExtensionList> ParseExtensions(ByteView block) {
  ExtensionList out;
  ByteReader r(block);
  while (!r.Empty()) {
    uint16_t type;
    ByteReader body;
    if (!r.U16(type) || !r.Prefixed(2, body)) return base::Fail(DecodeError("malformed extension list"));
    for (const auto& [t, _] : out) {
      if (t == type) return base::Fail(Illegal(fmt::format("duplicate extension {}", type)));
    }
    out.emplace_back(type, body.Rest());
  }
  return out;
}

// Reads an ALPN extension of a server: exactly one protocol, one of those offered.
base::Result<std::string> ParseSelectedAlpn(ByteView body, const std::vector<std::string>& offered) {
  ByteReader r(body), list, name;
  // The bytes 00 03 02 68 32 pass: a list of 3 bytes that holds one name of 2 bytes, "h2".
  // Anything after the first name or after the list is an error, as is an empty name.
  if (!r.Prefixed(2, list) || !r.Empty() || !list.Prefixed(1, name) || !list.Empty() || name.Empty()) {
    return base::Fail(DecodeError("malformed ALPN extension"));
  }
  std::string proto(reinterpret_cast<const char*>(name.Rest().data()), name.Left());
  if (std::find(offered.begin(), offered.end(), proto) == offered.end()) {
    return base::Fail(Illegal("the server selected an application protocol that was not offered"));
  }
  return proto;
}

bool Contains(const std::vector<uint16_t>& v, uint16_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

}  // namespace

// Maps a secret to its label in the key log file format that TLS debugging tools read. The strings
// are part of that format and must stay exactly as they are.
std::string_view SecretLabel(SecretKind kind) {
  switch (kind) {
    case SecretKind::kClientHandshakeTraffic:
      return "CLIENT_HANDSHAKE_TRAFFIC_SECRET";
    case SecretKind::kServerHandshakeTraffic:
      return "SERVER_HANDSHAKE_TRAFFIC_SECRET";
    case SecretKind::kClientApplicationTraffic:
      return "CLIENT_TRAFFIC_SECRET_0";
    case SecretKind::kServerApplicationTraffic:
      return "SERVER_TRAFFIC_SECRET_0";
    case SecretKind::kExporterMaster:
      return "EXPORTER_SECRET";
    // The format names the TLS 1.2 master secret after the client random that follows it on the
    // line.
    case SecretKind::kMaster12:
      return "CLIENT_RANDOM";
    case SecretKind::kClientEarlyTraffic:
      return "CLIENT_EARLY_TRAFFIC_SECRET";
  }
  // Reached only by a value outside the enumerators. Without a default case the compiler can warn
  // when a new kind has no label.
  return "";
}

// Label, client random and secret, separated by single spaces and with no newline at the end. For
// a TLS 1.2 master secret that is CLIENT_RANDOM, 64 hex digits for the 32-byte random and 96 for
// the 48-byte secret.
std::string KeyLogLine(SecretKind kind, ByteView client_random, ByteView secret) {
  return std::string(SecretLabel(kind)) + " " + HexEncode(client_random) + " " + HexEncode(secret);
}

// The ECH offer of a connection: the configuration, the HPKE context that seals each inner
// hello (the second after a HelloRetryRequest continues its sequence), and the inner side of
// the handshake until the server has decided.
struct Client::EchState {
  // Settled by the first HelloRetryRequest or ServerHello that arrives. After kAccepted the
  // handshake runs on the inner hello; after kRejected it runs on the outer one, VerifyPeer checks
  // the public name, and HandleFinished13 ends the connection with an error.
  enum class Status { kPending, kAccepted, kRejected };
  ech::Selected selected;
  hpke::Context context;
  Bytes enc;  // sent in the first outer hello only
  // Null once the server has accepted, when the inner hello moves into hello_.
  std::unique_ptr<BuiltHello> inner;
  std::unique_ptr<BuiltHello> outer;  // kept here once the inner hello is the one in use
  Bytes inner_random;                 // of the first inner hello
  Bytes inner_transcript;             // the inner messages so far
  Status status = Status::kPending;
};

// Builds and sends nothing yet. The ClientHello is made on first need by PrepareHello, so the
// setters can still change what goes into it. A random source in the configuration replaces the
// system's for everything drawn here.
Client::Client(ClientConfig config) : config_(std::move(config)) {
  rng_ = config_.random ? config_.random : RandomFn(SystemRandom);
}

// master12_ can hold a pre-master secret too, when a TLS 1.2 handshake stops between
// ServerKeyExchange and ServerHelloDone.
Client::~Client() {
  Wipe(resumption_secret_);
  Wipe(master12_);
}

// Records the first error and returns that one from then on, whatever later calls pass in, so an
// error may go through here several times on its way up. A fatal alert is sent at most once: only
// if the error carries an alert of our own, the hello has gone out and no closing alert has been
// written. An error that came from the server's alert is not answered.
base::Result<void> Client::Fail(base::Error e) {
  if (!error_) {
    error_ = e;
    const AlertInfo* a = AlertOf(e);
    if (a && !a->from_peer && !close_sent_ && started_) {
      const uint8_t alert[2] = {static_cast<uint8_t>(AlertLevel::kFatal), static_cast<uint8_t>(a->alert)};
      (void)layer_.Write(ContentType::kAlert, ByteView(alert, 2));
      // Also keeps Close from sending close_notify after the fatal alert, and stops further key
      // updates.
      close_sent_ = true;
    }
  }
  return base::Fail(*error_);
}

void Client::WriteBinder(const Session& session, HashAlg h, ByteView before, BuiltHello& hello) {
  // The binder: an HMAC under a key of the PSK over the transcript up to the binders (after
  // a HelloRetryRequest: the first hello's message_hash, the request, the new hello).
  Bytes transcript(before.begin(), before.end());
  // `before` is empty for a first hello. The hash stops right where the binders list starts, since
  // a binder cannot cover itself.
  Append(transcript, ByteView(hello.raw).first(hello.psk_binders_offset));
  Bytes binder = KeySchedule(h, session.psk).ResumptionBinder(Hash(h, transcript));
  // The 3 bytes skipped are the 2-byte length of the binders list and the 1-byte length of the
  // binder. With the list at offset 500 and SHA-256, the binder fills bytes 503 to 534. The space
  // was reserved through psk_binder_size.
  std::copy(binder.begin(), binder.end(),
            hello.raw.begin() + static_cast<std::ptrdiff_t>(hello.psk_binders_offset + 3));
}

// Builds the hello once and keeps it in hello_, so a caller can look at the very bytes that Start
// will send. A failure here does not go through Client::Fail: nothing has been sent, error_ stays
// unset, and the caller may set another spec or ECH list and try again.
base::Result<const BuiltHello*> Client::PrepareHello() {
  if (hello_) return hello_.get();
  if (error_) return base::Fail(*error_);
  HelloBuildParams p;
  p.server_name = config_.server_name;
  // Random values are drawn in a fixed order: hello random, GREASE, session id, shuffle seed.
  // Changing the order changes the hello that a deterministic random source produces.
  rng_(p.random);
  grease_ = config_.grease ? *config_.grease : DrawGrease(rng_);
  p.grease = grease_;
  if (config_.hello.session_id == SessionIdMode::kRandom32) {
    p.session_id.resize(32);
    rng_(p.session_id);
  }
  p.rng = rng_;
  if (config_.hello.shuffle_extensions) {
    uint8_t seed[8];
    rng_(seed);
    // The bytes are shifted in from the right, so the first one drawn ends up the most
    // significant. The seed is kept with the built hello, because a retry has to shuffle the
    // extensions the same way.
    for (uint8_t b : seed) p.shuffle_seed = p.shuffle_seed << 8 | b;
  }
  // With ECH the function leaves here, before the session is looked at, so a hello with ECH offers
  // no resumption.
  if (!config_.ech_config_list.empty()) return PrepareEchHello(std::move(p));
  const Session* resume = config_.resume.get();
  const CipherSuiteInfo* resume_suite = resume ? FindCipherSuite(resume->cipher_suite) : nullptr;
  // Only TLS 1.3 sessions with a ticket are offered. HandleServerHello relies on this when it
  // treats an echoed session id in TLS 1.2 as an error.
  if (resume_suite && resume_suite->tls13() && !resume->ticket.empty()) {
    const auto age =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - resume->received);
    bool hash_offered = false;
    for (uint16_t s : config_.hello.cipher_suites) {
      const CipherSuiteInfo* i = FindCipherSuite(s);
      // A PSK is tied to a hash, not to one cipher suite. A session made with an AES-128-GCM
      // SHA-256 suite can still be offered when ChaCha20-Poly1305 with SHA-256 is the only suite
      // of that hash in the hello.
      hash_offered |= i && i->tls13() && i->hash == resume_suite->hash;
    }
    // A negative age means the system clock was set back since the ticket arrived; the session is
    // then left out, as it is once its lifetime is over.
    if (hash_offered && age.count() >= 0 && age < std::chrono::seconds(resume->lifetime_seconds)) {
      p.psk_identity = resume->ticket;
      // Unsigned addition that wraps modulo 2^32, which the server undoes by subtracting the same
      // age_add. An age of 10000 ms and an age_add of 4294967290 give 9994.
      p.psk_obfuscated_age = static_cast<uint32_t>(age.count()) + resume->age_add;
      p.psk_binder_size = HashSize(resume_suite->hash);
    }
  }
  // Early data goes with the session only, right before pre_shared_key (which must be last).
  const bool early = config_.early_data && !p.psk_identity.empty() && resume->max_early_data > 0;
  HelloSpec with_early;
  if (early) {
    // A copy, so that config_.hello stays as the caller set it and a rebuilt hello does not gain a
    // second early_data extension.
    with_early = config_.hello;
    auto at = std::find_if(with_early.extensions.begin(), with_early.extensions.end(),
                           [](const HelloExtension& e) { return std::holds_alternative<hello_ext::PreSharedKey>(e); });
    with_early.extensions.insert(at, hello_ext::Raw{ext::kEarlyData, {}});
  }
  auto built = BuildClientHello(early ? with_early : config_.hello, p);
  if (!built) return base::Fail(built.error());
  // An offset of zero means the built hello has no binder to fill. The session then does not count
  // as offered, even though its ticket was put in the parameters.
  if (built->psk_binders_offset != 0) {
    WriteBinder(*resume, resume_suite->hash, {}, *built);
    offered_session_ = config_.resume;
  }
  Bytes early_secret;
  if (early && built->psk_binders_offset != 0) {
    conn_.early_data_offered = true;
    // Derived from the hash of the complete hello, binder included, so this has to come after
    // WriteBinder.
    early_secret =
        KeySchedule(resume_suite->hash, resume->psk).ClientEarlyTraffic(Hash(resume_suite->hash, built->raw));
  }
  const HelloOffer& offer = built->offer;
  bool usable_suite = false;
  for (uint16_t s : offer.cipher_suites) {
    const CipherSuiteInfo* info = FindCipherSuite(s);
    // A suite counts only when its own protocol version is offered too: TLS 1.3 suites in a hello
    // that offers just TLS 1.2 leave nothing the server could validly choose.
    if (info && (info->tls13() ? offer.tls13() : offer.tls12())) usable_suite = true;
  }
  if (!usable_suite) return base::Fail("tls: the ClientHello offers no cipher suite this client implements");
  if (!offer.tls13() && !offer.tls12()) return base::Fail("tls: the ClientHello offers neither TLS 1.3 nor TLS 1.2");
  hello_ = std::make_unique<BuiltHello>(std::move(*built));
  // Report takes the client random from hello_, so the secret is held back until hello_ is set.
  if (!early_secret.empty()) {
    Report(SecretKind::kClientEarlyTraffic, early_secret);
    Wipe(early_secret);
  }
  return hello_.get();
}

// Builds two hellos from the same parameters: the inner one with the real server name, and an
// outer one with the configuration's public name that carries the inner one encrypted. Session id,
// GREASE and shuffle seed are common to both, so the echoed session id can be checked before it is
// known which hello the server took. The outer hello gets a random of its own.
base::Result<const BuiltHello*> Client::PrepareEchHello(HelloBuildParams p) {
  auto configs = ech::ParseConfigList(config_.ech_config_list);
  if (!configs) return base::Fail(configs.error().Wrap("tls: invalid ECH configuration list"));
  auto selected = ech::Select(*configs);
  if (!selected) return base::Fail("tls: the ECH configuration list holds no configuration this client can use");
  const hpke::Suite suite{selected->config.kem_id, selected->suite.kdf, selected->suite.aead};
  auto sender = hpke::SetupBaseS(suite, selected->config.public_key, ech::HpkeInfo(selected->config), rng_);
  if (!sender) return base::Fail(sender.error());
  auto inner = BuildClientHello(ech::InnerSpec(config_.hello), p);
  if (!inner) return base::Fail(inner.error());
  // The acceptance signal sits in a TLS 1.3 ServerHello, so an inner hello without that version
  // could never be confirmed.
  if (!inner->offer.tls13()) return base::Fail("tls: ECH needs a ClientHello that offers TLS 1.3");
  auto state = std::make_unique<EchState>(EchState{.selected = std::move(*selected),
                                                   .context = std::move(sender->context),
                                                   .enc = std::move(sender->enc),
                                                   .inner = std::make_unique<BuiltHello>(std::move(*inner)),
                                                   .outer = nullptr,
                                                   .inner_random = {},
                                                   .inner_transcript = {},
                                                   .status = EchState::Status::kPending});
  // Kept apart from the inner hello because the acceptance check needs this random after a retry
  // has replaced that object.
  state->inner_random.assign(state->inner->random.begin(), state->inner->random.end());
  state->inner_transcript = state->inner->raw;
  // Must be set before SealOuterHello, which reads the configuration, the HPKE context and the
  // inner hello from ech_.
  ech_ = std::move(state);
  HelloBuildParams outer = p;
  outer.server_name = ech_->selected.config.public_name;
  rng_(outer.random);
  auto built = SealOuterHello(std::move(outer));
  if (!built) {
    // Once ech_ is set, the handlers expect a hello with ECH in it, so it may not stay behind when
    // none was built.
    ech_.reset();
    return base::Fail(built.error());
  }
  hello_ = std::make_unique<BuiltHello>(std::move(*built));
  return hello_.get();
}

// Works in two passes, because the encrypted payload authenticates the hello it sits in. First the
// outer hello is built with a payload of the right size, then the encoded inner hello is sealed
// over those bytes and copied into the gap. Each call uses the HPKE context once, so calls must
// follow the order in which the hellos are sent.
base::Result<BuiltHello> Client::SealOuterHello(HelloBuildParams outer) {
  const BuiltHello& inner = *ech_->inner;
  const Bytes encoded = ech::EncodeInner(inner.raw, inner.session_id_offset, inner.session_id.size(),
                                         config_.server_name, ech_->selected.config.maximum_name_length);
  // The sealed text is longer than the plaintext by one AEAD tag, and the gap must have that exact
  // size.
  const size_t payload_size = encoded.size() + kAeadTagSize;
  // The server already has the encapsulated key from the first hello, so the field is empty in a
  // retry.
  const ByteView enc = outer.retry ? ByteView() : ByteView(ech_->enc);
  // Both hellos carry the same key shares, so the server's share fits whichever hello it answers.
  outer.reuse_keys = inner.key_shares;
  outer.psk_identity.clear();
  auto built = BuildClientHello(
      ech::OuterSpec(config_.hello,
                     ech::OuterExtension(ech_->selected.suite, ech_->selected.config.config_id, enc, payload_size)),
      outer);
  if (!built) return base::Fail(built.error());
  auto at = ech::FindExtension(built->raw, ext::kEncryptedClientHello);
  // What precedes the payload in the extension body: the outer type (1), KDF and AEAD ids (4),
  // config id (1), the length of enc (2), enc itself, and the payload length (2). With a 32-byte
  // enc that is 42 bytes; in a retry, where enc is empty, 10.
  const size_t header = 1 + 4 + 1 + 2 + enc.size() + 2;
  if (!at || at->second != header + payload_size)
    return base::Fail("tls: the outer ClientHello lost its ECH extension");
  // The payload is sealed over the whole outer hello with the payload still zero.
  const ByteView aad = ByteView(built->raw).subspan(4);
  // The additional data leaves out the 4-byte handshake header, and the context moves on to its
  // next nonce with this call.
  auto sealed = ech_->context.Seal(aad, encoded);
  if (!sealed) return base::Fail(sealed.error());
  std::copy(sealed->begin(), sealed->end(), built->raw.begin() + static_cast<std::ptrdiff_t>(at->first + header));
  return built;
}

base::Result<void> Client::SetHelloSpec(HelloSpec spec) {
  if (started_) return base::Fail("tls: the ClientHello has already been sent");
  config_.hello = std::move(spec);
  // The next PrepareHello starts afresh with new random values, so a session id put in by
  // SetSessionId is lost. Set the spec first, then the id.
  hello_.reset();
  return base::Ok();
}

base::Result<void> Client::SetEchConfigList(Bytes list) {
  if (started_) return base::Fail("tls: the ClientHello has already been sent");
  config_.ech_config_list = std::move(list);
  hello_.reset();
  // The handlers take a set ech_ as proof that the hello offered ECH. With an empty new list the
  // next hello does not, so the old state must go.
  ech_.reset();
  return base::Ok();
}

base::Result<void> Client::SetSessionId(ByteView id) {
  if (started_) return base::Fail("tls: the ClientHello has already been sent");
  auto h = PrepareHello();
  if (!h) return base::Fail(h.error());
  // The id is written over the old one inside the built bytes. Another length would put the length
  // fields and the stored offsets wrong.
  if (id.size() != hello_->session_id.size()) {
    return base::Fail(fmt::format("tls: the session id must stay {} bytes long", hello_->session_id.size()));
  }
  std::copy(id.begin(), id.end(), hello_->raw.begin() + static_cast<std::ptrdiff_t>(hello_->session_id_offset));
  hello_->session_id.assign(id.begin(), id.end());
  return base::Ok();
}

// Sends the ClientHello and goes on with whatever has already been fed. A second call does
// nothing. If the hello cannot be built, started_ stays false and the spec can still be changed;
// from the next step on, failures are final.
base::Result<void> Client::Start() {
  if (error_) return base::Fail(*error_);
  if (started_) return base::Ok();
  auto h = PrepareHello();
  if (!h) return base::Fail(h.error());
  started_ = true;
  // The configured record version applies to this first hello only. Everything later is written
  // with the TLS 1.2 version, which TLS 1.3 uses in its record headers as well.
  layer_.SetWriteVersion(config_.hello.record_version);
  // Taken before SendHandshake appends the message, so it points at the hello about to be added.
  client_hello_index_ = messages_.size();
  auto r = SendHandshake(hello_->raw);
  layer_.SetWriteVersion(kVersionTls12);
  if (!r) return Fail(r.error());
  state_ = State::kWaitServerHello;
  // Received does not pump before started_ is set, so bytes fed earlier are still waiting in the
  // layer.
  return Pump();
}

// Keeps a copy of the message and adds it to the transcript. The hash function is known only when
// the server has chosen a cipher suite, so until then the bytes collect in pending_transcript_ and
// are hashed in one go later.
void Client::AddTranscript(ByteView raw, HandshakeType type, bool from_server) {
  messages_.push_back({type, from_server, Bytes(raw.begin(), raw.end())});
  if (transcript_) {
    transcript_->Update(raw);
  } else {
    Append(pending_transcript_, raw);
  }
}

// `raw` must be a whole message with its 4-byte header, as its first byte is read as the type. One
// message per call keeps the transcript and the kept messages in step with what is sent.
base::Result<void> Client::SendHandshake(ByteView raw) {
  AddTranscript(raw, static_cast<HandshakeType>(raw[0]), false);
  return layer_.Write(ContentType::kHandshake, raw);
}

void Client::Report(SecretKind kind, ByteView secret) {
  // Once ECH is accepted hello_ is the inner hello, so later secrets are logged under the inner
  // random. After DropHandshakeState there is no hello_ and nothing more is reported.
  if (config_.on_secret && hello_) config_.on_secret(kind, ByteView(hello_->random), secret);
}

// For callers that send straight from the output buffer. With 100 bytes waiting, ConsumeOutput(60)
// only moves the position to 60; consuming the other 40 empties the buffer and starts again at 0.
// A count that is too large stops at the end.
void Client::ConsumeOutput(size_t n) {
  Buffer& out = layer_.Output();
  out_pos_ = std::min(out.size(), out_pos_ + n);
  if (out_pos_ == out.size()) {
    out.clear();
    out_pos_ = 0;
  }
}

// Frees what only the handshake needed and does nothing before it is complete. Kept are the things
// later messages use: keys_, suite_, conn_, the resumption secret, and the server name and
// callbacks in config_. Views from RawClientHello and RawServerHello are invalid afterwards, and
// both return empty ones.
void Client::DropHandshakeState() {
  if (state_ != State::kConnected) return;
  hello_.reset();
  ech_.reset();
  kx12_.reset();
  offered_session_.reset();
  transcript_.reset();
  // Swapping with a temporary gives the memory back, which clear() would not do.
  std::vector<HandshakeMessage>().swap(messages_);
  client_hello_index_ = 0;
  server_hello_index_ = SIZE_MAX;
  Bytes().swap(pending_transcript_);
  Wipe(master12_);
  Bytes().swap(master12_);
  Bytes().swap(cert_request_context_);
  config_.hello = HelloSpec{};
  Bytes().swap(config_.ech_config_list);
  Bytes().swap(config_.application_settings);
  // May hold the first part of a message such as a NewSessionTicket whose rest has not arrived, so
  // it is released only when empty.
  if (hs_buf_.empty()) Bytes().swap(hs_buf_);
  Bytes().swap(record_);
}

void Client::ReleaseIdleBuffers() {
  // Decrypted bytes that Read has not delivered yet keep the buffer alive.
  if (input_pos_ == input_.size()) {
    Buffer().swap(input_);
    input_pos_ = 0;
  }
  if (hs_buf_.empty()) Bytes().swap(hs_buf_);
  Bytes().swap(record_);  // scratch of one call
  layer_.ReleaseBuffers();
}

Bytes Client::TakeOutput() {
  Buffer& out = layer_.Output();
  // Copies only what ConsumeOutput has not already passed over.
  Bytes r(out.begin() + static_cast<std::ptrdiff_t>(out_pos_), out.end());
  out.clear();
  out_pos_ = 0;
  return r;
}

void Client::TakeOutput(Buffer& into) {
  Buffer& out = layer_.Output();
  into.clear();
  if (out_pos_ == 0) {
    // The common case moves no bytes: the caller gets the engine's buffer, and the engine goes on
    // with the caller's emptied one and its memory.
    into.swap(out);
  } else {
    into.assign(out.begin() + static_cast<std::ptrdiff_t>(out_pos_), out.end());
    out.clear();
  }
  out_pos_ = 0;
}

// An event equal to one still waiting is dropped, so an event says that something happened, not
// how often. Two session tickets that arrive before the caller looks give one kNewSessionTicket.
void Client::Queue(Event e) {
  if (std::find(events_.begin(), events_.end(), e) != events_.end()) return;
  events_.push_back(e);
}

std::optional<Event> Client::NextEvent() {
  if (events_.empty()) return std::nullopt;
  Event e = events_.front();
  events_.pop_front();
  // Lets Received announce data again. Until the caller takes this event, further records add no
  // second one.
  if (e.type == EventType::kApplicationData) data_event_queued_ = false;
  return e;
}

// The hello as it goes over the wire: before Start the prepared one, afterwards the last one sent.
// With ECH that is the outer hello, even after hello_ has become the inner one. The view belongs
// to the client and lasts only as long as the stored message.
ByteView Client::RawClientHello() const {
  if (client_hello_index_ >= messages_.size()) return hello_ ? ByteView(hello_->raw) : ByteView();
  return messages_[client_hello_index_].raw;
}

ByteView Client::RawServerHello() const {
  // The index is set for a real ServerHello only, so a HelloRetryRequest still gives an empty
  // view.
  if (server_hello_index_ >= messages_.size()) return {};
  return messages_[server_hello_index_].raw;
}

// Hands over bytes that were decrypted but not yet read, and marks them as read. Records still
// encrypted in the layer are not included.
Bytes Client::TakePendingPlaintext() {
  Bytes out(input_.begin() + static_cast<std::ptrdiff_t>(input_pos_), input_.end());
  input_pos_ = input_.size();
  return out;
}

base::Result<void> Client::Feed(ByteView data) {
  if (error_) return base::Fail(*error_);
  layer_.Feed(data);
  return Received();
}

base::Result<void> Client::CommitInput(size_t n) {
  layer_.CommitInput(n);
  if (error_) return base::Fail(*error_);
  return Received();
}

// The checks follow one another because the bytes that complete the handshake may already be
// followed by application data, in which case one call does both. The event says that a whole
// record is waiting, not that it holds data: it may be a ticket or an alert, and Read then returns
// 0.
base::Result<void> Client::Received() {
  if (started_ && state_ != State::kConnected) BASE_RETURN_IF_ERROR(Pump());
  if (state_ == State::kConnected && !data_event_queued_ && layer_.HasRecord()) {
    Queue({EventType::kApplicationData});
    data_event_queued_ = true;
  }
  return base::Ok();
}

// Fatal during the handshake. On an established connection it is only noted, because whole records
// may still be buffered; Read reports the end once they are used up.
base::Result<void> Client::FeedEof() {
  eof_ = true;
  if (error_) return base::Fail(*error_);
  if (state_ != State::kConnected) {
    return Fail(base::Error::OfKind(base::ErrorKind::kUnexpectedEof, "tls: the connection ended during the handshake"));
  }
  return base::Ok();
}

// Handles records until none is complete or the handshake is done. It stops at kConnected and
// leaves the remaining records encrypted in the layer, where Read takes them at the caller's pace.
base::Result<void> Client::Pump() {
  while (state_ != State::kConnected && !error_) {
    ContentType type;
    auto r = layer_.ReadRecord(type, record_);
    if (!r) return Fail(r.error());
    if (!*r) break;
    BASE_RETURN_IF_ERROR(HandleRecord(type, record_));
  }
  if (error_) return base::Fail(*error_);
  return base::Ok();
}

// Serves both Pump during the handshake and Read after it. Read handles application data itself
// and passes on only the other types, so application data that gets here has come too early.
base::Result<void> Client::HandleRecord(ContentType type, Bytes& payload) {
  const bool tls13 = conn_.version == kVersionTls13;
  // A handshake message may span several records, but nothing may come between its parts. Bytes
  // left in hs_buf_ mean that a message is still incomplete.
  if (type != ContentType::kHandshake && !hs_buf_.empty()) {
    return Fail(Unexpected("a record of another type arrived inside a handshake message"));
  }
  switch (type) {
    case ContentType::kAlert:
      return HandleAlert(payload);
    case ContentType::kChangeCipherSpec:
      return HandleChangeCipherSpec(payload);
    case ContentType::kHandshake:
      // An empty record would make no progress, yet it would clear the two counters below, so it
      // is refused.
      if (payload.empty()) return Fail(Unexpected("empty handshake record"));
      warning_alerts_in_a_row_ = 0;
      dropped_ccs_in_a_row_ = 0;
      Append(hs_buf_, payload);
      return DrainHandshake();
    case ContentType::kApplicationData:
      (void)tls13;
      return Fail(Unexpected("application data before the handshake completed"));
  }
  return Fail(Unexpected("unknown record type"));
}

base::Result<void> Client::HandleAlert(ByteView body) {
  if (body.size() != 2) return Fail(DecodeError("malformed alert"));
  const auto level = static_cast<AlertLevel>(body[0]);
  const auto alert = static_cast<Alert>(body[1]);
  if (alert == Alert::kCloseNotify) {
    if (state_ != State::kConnected) {
      // The payload marks the alert as coming from the server, which keeps Fail from answering it.
      return Fail(base::Error::New("tls: the server closed the connection during the handshake")
                      .WithPayload(AlertInfo{alert, true}));
    }
    // Closes the server's direction only. Read returns the data before it and then end of file,
    // while Write still works until Close.
    peer_closed_ = true;
    Queue({EventType::kClosed, alert});
    return base::Ok();
  }
  const bool tls13 = conn_.version == kVersionTls13;
  // TLS 1.3 gives the level byte no meaning: an alert other than close_notify and user_canceled is
  // fatal there. In TLS 1.2, and before a version is known, the level decides.
  const bool warning = tls13 ? alert == Alert::kUserCanceled : level == AlertLevel::kWarning;
  if (warning) {
    // Counted before it is compared: four warnings in a row pass and the fifth ends the
    // connection.
    if (++warning_alerts_in_a_row_ > kMaxWarningAlertsInARow) return Fail(Unexpected("too many warning alerts"));
    Queue({EventType::kAlert, alert});
    return base::Ok();
  }
  return Fail(PeerAlertError(alert));
}

base::Result<void> Client::HandleChangeCipherSpec(ByteView body) {
  if (body.size() != 1 || body[0] != 1) return Fail(Unexpected("malformed change_cipher_spec"));
  // conn_.version is set by the real ServerHello only. Between a HelloRetryRequest and that
  // message the retry flag shows that the server speaks TLS 1.3.
  if (conn_.version == kVersionTls13 || (state_ == State::kWaitServerHello && hello_retried_)) {
    // TLS 1.3 compatibility mode: dropped until the server's Finished.
    const bool window = (state_ == State::kWaitServerHello && hello_retried_) ||
                        state_ == State::kWaitEncryptedExtensions || state_ == State::kWaitCertificateOrRequest ||
                        state_ == State::kWaitCertificate || state_ == State::kWaitCertificateVerify ||
                        state_ == State::kWaitFinished;
    if (!window) return Fail(Unexpected("unexpected change_cipher_spec"));
    if (++dropped_ccs_in_a_row_ > kMaxDroppedCcsInARow) return Fail(Unexpected("too many change_cipher_spec records"));
    return base::Ok();
  }
  // In TLS 1.2 this record switches the server's direction to encryption. It is valid only after
  // HandleServerHelloDone has prepared the cipher, and the Finished that follows must already be
  // encrypted.
  if (state_ != State::kWait12ChangeCipherSpec || !pending_read12_) {
    return Fail(Unexpected("unexpected change_cipher_spec"));
  }
  layer_.SetReadCipher(std::move(pending_read12_));
  state_ = State::kWait12Finished;
  return base::Ok();
}

// Cuts complete messages out of hs_buf_, where records are joined, and gives each to the handler
// for the current phase. One record may hold several messages, and one message may fill several
// records; an incomplete tail waits for the next call.
base::Result<void> Client::DrainHandshake() {
  size_t pos = 0;
  base::Result<void> result = base::Ok();
  while (hs_buf_.size() - pos >= 4) {
    const uint8_t* h = hs_buf_.data() + pos;
    // The 24-bit big-endian length leaves out the 4-byte header: 00 01 02 means a body of 258
    // bytes.
    const size_t len = static_cast<size_t>(h[1]) << 16 | static_cast<size_t>(h[2]) << 8 | h[3];
    // Checked on the header alone, before the body has arrived, so an oversized message is refused
    // without being buffered.
    if (len > config_.max_handshake_message) {
      result = Fail(DecodeError("handshake message too large"));
      break;
    }
    if (hs_buf_.size() - pos < 4 + len) break;
    Bytes msg(hs_buf_.begin() + static_cast<std::ptrdiff_t>(pos),
              hs_buf_.begin() + static_cast<std::ptrdiff_t>(pos + 4 + len));
    pos += 4 + len;
    const auto type = static_cast<HandshakeType>(msg[0]);
    // Both values are taken before the handler runs, since the handler may change state_ and the
    // key-change test below needs the phase in which the message arrived.
    const State before = state_;
    const bool connected = state_ == State::kConnected;
    result = connected ? HandlePostHandshake(type, ByteView(msg).subspan(4))
                       : HandleMessage(type, ByteView(msg).subspan(4), msg);
    if (!result) break;
    // Messages that change keys must end their record.
    const bool key_change = (type == HandshakeType::kServerHello && conn_.version == kVersionTls13 &&
                             before == State::kWaitServerHello && state_ != State::kWaitServerHello) ||
                            (type == HandshakeType::kFinished && before == State::kWaitFinished) ||
                            (type == HandshakeType::kKeyUpdate && connected);
    // Bytes after such a message in the same record were protected with the old keys but would be
    // taken as sent under the new ones. A ServerHello with part of EncryptedExtensions behind it
    // in the same record therefore fails.
    if (key_change && pos != hs_buf_.size()) {
      result = Fail(Unexpected("handshake data follows a key change in the same record"));
      break;
    }
  }
  if (!result) return result;
  // Handled messages are removed in one step after the loop. After an error the buffer stays as it
  // is, because the connection is over.
  hs_buf_.erase(hs_buf_.begin(), hs_buf_.begin() + static_cast<std::ptrdiff_t>(pos));
  return base::Ok();
}

// The state machine of the handshake: each state names the messages it takes, and anything else is
// an unexpected_message error. Handlers run before AddTranscript, because CertificateVerify and
// Finished are checked against the transcript up to, but without, themselves. The handlers of
// ServerHello and of both kinds of Finished add their own message, since they derive keys or reply
// right after it.
base::Result<void> Client::HandleMessage(HandshakeType type, ByteView body, ByteView raw) {
  auto unexpected = [&] {
    return Fail(Unexpected(fmt::format("unexpected handshake message {}", static_cast<int>(type))));
  };
  switch (state_) {
    case State::kWaitServerHello:
      if (type != HandshakeType::kServerHello) return unexpected();
      return HandleServerHello(body, raw);
    case State::kWaitEncryptedExtensions:
      if (type != HandshakeType::kEncryptedExtensions) return unexpected();
      BASE_RETURN_IF_ERROR(HandleEncryptedExtensions(body));
      AddTranscript(raw, type, true);
      // A resumed session authenticates with its PSK: no certificate.
      state_ = psk_accepted_ ? State::kWaitFinished : State::kWaitCertificateOrRequest;
      return base::Ok();
    case State::kWaitCertificateOrRequest:
      if (type == HandshakeType::kCertificateRequest) {
        BASE_RETURN_IF_ERROR(HandleCertificateRequest13(body));
        AddTranscript(raw, type, true);
        state_ = State::kWaitCertificate;
        return base::Ok();
      }
      // CertificateRequest is optional, so a certificate is accepted in this state as well.
      [[fallthrough]];
    case State::kWaitCertificate:
      if (type == HandshakeType::kCertificate) {
        BASE_RETURN_IF_ERROR(HandleCertificate13(body));
      } else if (type == HandshakeType::kCompressedCertificate) {
        BASE_RETURN_IF_ERROR(HandleCompressedCertificate(body));
      } else {
        return unexpected();
      }
      AddTranscript(raw, type, true);
      state_ = State::kWaitCertificateVerify;
      return base::Ok();
    case State::kWaitCertificateVerify:
      if (type != HandshakeType::kCertificateVerify) return unexpected();
      BASE_RETURN_IF_ERROR(HandleCertificateVerify(body));
      AddTranscript(raw, type, true);
      state_ = State::kWaitFinished;
      return base::Ok();
    case State::kWaitFinished:
      if (type != HandshakeType::kFinished) return unexpected();
      return HandleFinished13(body);
    case State::kWait12Certificate:
      if (type != HandshakeType::kCertificate) return unexpected();
      BASE_RETURN_IF_ERROR(HandleCertificate12(body));
      AddTranscript(raw, type, true);
      state_ = State::kWait12ServerKeyExchange;
      return base::Ok();
    case State::kWait12ServerKeyExchange:
      // A server that agreed to send an OCSP response may still leave it out, so ServerKeyExchange
      // is accepted directly too. Clearing the flag makes a second CertificateStatus an error.
      if (type == HandshakeType::kCertificateStatus && status_expected_) {
        ByteReader r(body), resp;
        uint8_t status_type;
        if (!r.U8(status_type) || status_type != 1 || !r.Prefixed(3, resp) || !r.Empty()) {
          return Fail(DecodeError("malformed CertificateStatus"));
        }
        conn_.ocsp_response.assign(resp.Rest().begin(), resp.Rest().end());
        status_expected_ = false;
        AddTranscript(raw, type, true);
        return base::Ok();
      }
      if (type != HandshakeType::kServerKeyExchange) return unexpected();
      BASE_RETURN_IF_ERROR(HandleServerKeyExchange(body));
      AddTranscript(raw, type, true);
      state_ = State::kWait12ServerHelloDone;
      return base::Ok();
    case State::kWait12ServerHelloDone:
      // Only the layout is checked, because the answer is an empty certificate whatever the server
      // asks for. The flag also makes a second request fail.
      if (type == HandshakeType::kCertificateRequest && !cert_requested_) {
        ByteReader r(body), types, schemes, cas;
        if (!r.Prefixed(1, types) || !r.Prefixed(2, schemes) || !r.Prefixed(2, cas) || !r.Empty()) {
          return Fail(DecodeError("malformed CertificateRequest"));
        }
        cert_requested_ = true;
        AddTranscript(raw, type, true);
        return base::Ok();
      }
      if (type != HandshakeType::kServerHelloDone) return unexpected();
      if (!body.empty()) return Fail(DecodeError("malformed ServerHelloDone"));
      AddTranscript(raw, type, true);
      return HandleServerHelloDone();
    case State::kWait12ChangeCipherSpec:
      // TLS 1.2 tickets are read but not stored. The message still has to enter the transcript, as
      // the server's Finished covers it.
      if (type == HandshakeType::kNewSessionTicket && ticket_expected_) {
        ByteReader r(body), ticket;
        uint32_t lifetime;
        if (!r.U32(lifetime) || !r.Prefixed(2, ticket) || !r.Empty()) {
          return Fail(DecodeError("malformed NewSessionTicket"));
        }
        ticket_expected_ = false;
        AddTranscript(raw, type, true);
        return base::Ok();
      }
      return unexpected();
    case State::kWait12Finished:
      if (type != HandshakeType::kFinished) return unexpected();
      return HandleFinished12(body);
    case State::kIdle:
    case State::kConnected:
      break;
  }
  return unexpected();
}

// Handles both ServerHello and HelloRetryRequest, which share a message type and layout.
// Extensions, version, session id and cipher suite are checked against the offer before conn_ and
// the transcript change. Then a retry leaves for HandleHelloRetry, ECH acceptance is settled, and
// the path splits by version: TLS 1.3 derives keys at once, TLS 1.2 reads its extensions here and
// waits for the certificate.
base::Result<void> Client::HandleServerHello(ByteView body, ByteView raw) {
  ByteReader r(body), sid;
  uint16_t legacy, suite_id;
  ByteView random;
  uint8_t compression;
  if (!r.U16(legacy) || !r.Take(32, random) || !r.Prefixed(1, sid) || sid.Left() > 32 || !r.U16(suite_id) ||
      !r.U8(compression)) {
    return Fail(DecodeError("malformed ServerHello"));
  }
  ByteView ext_block;
  // TLS 1.2 servers may leave out the whole extension block, which then counts as an empty list.
  if (!r.Empty()) {
    ByteReader e;
    if (!r.Prefixed(2, e) || !r.Empty()) return Fail(DecodeError("malformed ServerHello"));
    ext_block = e.Rest();
  }
  auto exts = ParseExtensions(ext_block);
  if (!exts) return Fail(exts.error());
  // A HelloRetryRequest is recognised by a fixed value in the random field.
  const bool hrr = std::memcmp(random.data(), kHelloRetryRequestRandom, 32) == 0;
  const HelloOffer& offer = hello_->offer;

  std::optional<ByteView> versions, key_share;
  for (const auto& [type, data] : *exts) {
    // A server may answer only what was offered. The cookie is the exception: a HelloRetryRequest
    // introduces it without having been asked.
    if (!offer.Offers(type) && !(hrr && type == ext::kCookie)) {
      return Fail(AlertError(Alert::kUnsupportedExtension,
                             fmt::format("the server sent extension {} that was not offered", type)));
    }
    if (type == ext::kSupportedVersions) versions = data;
    if (type == ext::kKeyShare) key_share = data;
    if (type == ext::kPreSharedKey && !hrr) {
      ByteReader sel(data);
      uint16_t index;
      if (!sel.U16(index) || !sel.Empty()) return Fail(DecodeError("malformed pre_shared_key"));
      // A hello carries at most one PSK, so 0 is the only index that can be valid.
      if (index != 0 || !offered_session_) return Fail(Illegal("the server selected a session that was not offered"));
      psk_accepted_ = true;
    }
  }

  uint16_t version = legacy;
  // With this extension the older version field no longer counts. TLS 1.3 is the one version that
  // may be named here, as a server choosing TLS 1.2 uses the old field.
  if (versions) {
    ByteReader v(*versions);
    if (!v.U16(version) || !v.Empty()) return Fail(DecodeError("malformed supported_versions"));
    if (version != kVersionTls13 || !offer.tls13()) {
      return Fail(Illegal(fmt::format("the server selected version 0x{:04x}, which was not offered", version)));
    }
  } else if (hrr) {
    return Fail(AlertError(Alert::kMissingExtension, "HelloRetryRequest without supported_versions"));
  } else if (version != kVersionTls12 || !offer.tls12()) {
    return Fail(
        AlertError(Alert::kProtocolVersion,
                   fmt::format("the server chose version 0x{:04x}, which this client does not offer", version)));
  }
  if (hello_retried_ && version != kVersionTls13)
    return Fail(Illegal("the server changed its version after HelloRetryRequest"));
  // A server able to speak TLS 1.3 marks the end of its random when it settles for less. The
  // marker matters only if TLS 1.3 was offered; a client that offers just TLS 1.2 expects to get
  // that.
  if (version == kVersionTls12 && offer.tls13() &&
      (std::memcmp(random.data() + 24, kDowngradeTls12, 8) == 0 ||
       std::memcmp(random.data() + 24, kDowngradeTls11, 8) == 0)) {
    return Fail(Illegal("the server's random signals a downgrade from TLS 1.3"));
  }
  if (version == kVersionTls13) {
    if (!ConstantTimeEqual(sid.Rest(), hello_->session_id))
      return Fail(Illegal("the server did not echo the session id"));
  } else if (!sid.Empty() && !hello_->session_id.empty() && ConstantTimeEqual(sid.Rest(), hello_->session_id)) {
    // In TLS 1.2 an echoed id means that the server resumes a session, but the id in this hello is
    // no TLS 1.2 session.
    return Fail(Illegal("the server resumed a session that was never offered"));
  }
  const CipherSuiteInfo* info = FindCipherSuite(suite_id);
  if (!Contains(offer.cipher_suites, suite_id))
    return Fail(Illegal("the server chose a cipher suite that was not offered"));
  // Offered but not implemented is possible, because a hello spec may list suites that
  // FindCipherSuite does not know. That gets a different alert from a suite that was never
  // offered.
  if (!info) {
    return Fail(AlertError(Alert::kHandshakeFailure, "the server chose cipher suite " + CipherSuiteName(suite_id) +
                                                         ", which this client does not implement"));
  }
  if (info->tls13() != (version == kVersionTls13)) return Fail(Illegal("the cipher suite does not match the version"));
  if (compression != 0) return Fail(Illegal("the server chose a compression method"));

  // Falling back to TLS 1.2 would leave no way to learn whether ECH was accepted, nor to
  // authenticate its rejection.
  if (ech_ && version != kVersionTls13) {
    return Fail(AlertError(Alert::kProtocolVersion, "the server answered an ECH offer below TLS 1.3"));
  }
  // Leaves before conn_.version, the suite and server_hello_index_ are set, since those belong to
  // the real ServerHello.
  if (hrr) return HandleHelloRetry(body, raw, suite_id, ext_block);

  if (hello_retried_) {
    if (suite_id != hrr_suite_) return Fail(Illegal("the server changed its cipher suite after HelloRetryRequest"));
  }
  if (ech_ && ech_->status != EchState::Status::kRejected) {
    // The server signals that it took the inner hello in the last 8 bytes of its random.
    Bytes t = ech_->inner_transcript;
    // The confirmation is computed over the ServerHello with the 8 confirmation bytes set to zero,
    // as the server had to do it before it knew them.
    Append(t, ech::ZeroServerHelloConfirmation(raw));
    const Bytes expected = ech::AcceptConfirmation(info->hash, ech_->inner_random, Hash(info->hash, t), false);
    const bool confirmed = ConstantTimeEqual(random.subspan(24), expected);
    if (ech_->status == EchState::Status::kAccepted && !confirmed) {
      return Fail(Illegal("the server took ECH in its HelloRetryRequest but not in its ServerHello"));
    }
    if (confirmed && ech_->status == EchState::Status::kPending) {
      ech_->status = EchState::Status::kAccepted;
      // A pending status means there was no retry, so transcript_ does not exist yet and the
      // collected bytes are just the outer hello. They are replaced by the inner hello, which the
      // server hashes as well.
      pending_transcript_ = ech_->inner->raw;
      // `offer` still refers to the outer hello, so that object must live on here and not be
      // destroyed.
      ech_->outer = std::move(hello_);
      hello_ = std::move(ech_->inner);
    } else if (!confirmed) {
      // No error yet. The handshake goes on with the outer hello so that the server can prove the
      // public name and send new configurations.
      ech_->status = EchState::Status::kRejected;
    }
    conn_.ech_accepted = ech_->status == EchState::Status::kAccepted;
  }
  suite_ = info;
  conn_.version = version;
  conn_.cipher_suite = suite_id;
  conn_.server_name = config_.server_name;
  std::memcpy(server_random_.data(), random.data(), 32);
  // After a HelloRetryRequest the hash is already running; otherwise the collected ClientHello
  // goes in now that the hash is known.
  if (!transcript_) {
    transcript_ = std::make_unique<RunningHash>(info->hash);
    transcript_->Update(pending_transcript_);
    pending_transcript_.clear();
  }
  server_hello_index_ = messages_.size();
  AddTranscript(raw, HandshakeType::kServerHello, true);

  if (version == kVersionTls13) {
    // The PSK was derived with the hash of its own session and cannot feed a key schedule that
    // uses another.
    if (psk_accepted_) {
      const CipherSuiteInfo* s = FindCipherSuite(offered_session_->cipher_suite);
      if (!s || s->hash != info->hash)
        return Fail(Illegal("the resumed session's hash differs from the cipher suite's"));
      conn_.resumed = true;
      // A resumed handshake brings no Certificate message, so the chain verified in the original
      // connection is reported again.
      conn_.peer_certificates = offered_session_->peer_certificates;
    }
    if (!key_share) return Fail(AlertError(Alert::kMissingExtension, "the ServerHello has no key_share"));
    return HandleServerHello13(suite_id, *key_share);
  }

  // TLS 1.2.
  for (const auto& [type, data] : *exts) {
    // In TLS 1.3 the extensions kept for the caller come from EncryptedExtensions; TLS 1.2 has no
    // such message, so they are taken from here.
    conn_.server_extensions.emplace_back(type, Bytes(data.begin(), data.end()));
    switch (type) {
      case ext::kRenegotiationInfo:
        // In a first handshake the field must be one zero byte, the length of an empty verify
        // value.
        if (data.size() != 1 || data[0] != 0)
          return Fail(AlertError(Alert::kHandshakeFailure, "bad renegotiation_info"));
        break;
      case ext::kExtendedMasterSecret:
        if (!data.empty()) return Fail(DecodeError("malformed extended_master_secret"));
        conn_.extended_master_secret = true;
        break;
      case ext::kEcPointFormats: {
        ByteReader f(data), list;
        if (!f.Prefixed(1, list) || !f.Empty()) return Fail(DecodeError("malformed ec_point_formats"));
        ByteView l = list.Rest();
        // Format 0 is the uncompressed point, which a list must contain when it is sent at all.
        if (std::find(l.begin(), l.end(), 0) == l.end())
          return Fail(Illegal("the server does not accept uncompressed points"));
        break;
      }
      case ext::kAlpn: {
        auto p = ParseSelectedAlpn(data, offer.alpn);
        if (!p) return Fail(p.error());
        conn_.alpn = *p;
        break;
      }
      case ext::kStatusRequest:
        // Permits one CertificateStatus message after the certificate.
        status_expected_ = true;
        break;
      case ext::kSessionTicket:
        ticket_expected_ = true;
        break;
      case ext::kRecordSizeLimit: {
        ByteReader l(data);
        uint16_t limit;
        if (!l.U16(limit) || !l.Empty()) return Fail(DecodeError("malformed record_size_limit"));
        if (limit < 64) return Fail(Illegal("record_size_limit below 64"));
        peer_record_limit_ = limit;
        break;
      }
      case ext::kKeyShare:
      case ext::kSupportedVersions:
      case ext::kPreSharedKey:
        return Fail(Illegal("TLS 1.3 extension in a TLS 1.2 ServerHello"));
      default:
        break;
    }
  }
  layer_.SetTls13(false);
  state_ = State::kWait12Certificate;
  return base::Ok();
}

// Answers with a second ClientHello changed as the server asked: a share for another group, a
// cookie, or both. The transcript and the session's binder restart on a hash of the first hello,
// so the steps below depend on their order.
base::Result<void> Client::HandleHelloRetry(ByteView, ByteView raw, uint16_t suite_id, ByteView ext_block) {
  if (hello_retried_) return Fail(Unexpected("a second HelloRetryRequest"));
  const HelloOffer& offer = hello_->offer;
  // The caller has already parsed this same block without error, so the result is used without
  // another check.
  auto exts = ParseExtensions(ext_block);
  uint16_t group = 0;
  Bytes cookie;
  for (const auto& [type, data] : *exts) {
    if (type == ext::kKeyShare) {
      ByteReader r(data);
      if (!r.U16(group) || !r.Empty()) return Fail(DecodeError("malformed key_share in HelloRetryRequest"));
      if (!Contains(offer.groups, group) || !IsSupportedGroup(group)) {
        return Fail(Illegal("HelloRetryRequest asks for group " + GroupName(group) + ", which was not offered"));
      }
      for (const auto& k : hello_->key_shares) {
        // A retry for a share the server already has would change nothing.
        if (k.group == group) return Fail(Illegal("HelloRetryRequest asks for a group whose share was sent"));
      }
    } else if (type == ext::kCookie) {
      ByteReader r(data), c;
      if (!r.Prefixed(2, c) || !r.Empty() || c.Empty()) return Fail(DecodeError("malformed cookie"));
      cookie.assign(c.Rest().begin(), c.Rest().end());
    } else if (type != ext::kSupportedVersions && !(type == ext::kEncryptedClientHello && ech_)) {
      return Fail(AlertError(Alert::kUnsupportedExtension, "unexpected extension in HelloRetryRequest"));
    }
  }
  if (group == 0 && cookie.empty()) return Fail(Illegal("HelloRetryRequest would not change the ClientHello"));
  const CipherSuiteInfo* info = FindCipherSuite(suite_id);
  // From here on a second retry fails, a change of cipher suite fails, and a key share must match
  // the requested group.
  hello_retried_ = true;
  hrr_group_ = group;
  hrr_suite_ = suite_id;
  conn_.hello_retry = true;

  if (ech_) {
    // A server that took the inner hello says so in the request's ECH extension, over the
    // inner transcript with that extension zeroed.
    Bytes confirmation;
    bool confirmed = false;
    if (auto zeroed = ech::ZeroHelloRetryConfirmation(raw, &confirmation)) {
      // The inner side has a transcript of its own, which also restarts with a message_hash, here
      // of the inner hello. The request's own confirmation bytes count as zero in it.
      Bytes t = HandshakeMessageBytes(HandshakeType::kMessageHash, Hash(info->hash, ech_->inner->raw));
      Append(t, *zeroed);
      confirmed = ConstantTimeEqual(confirmation,
                                    ech::AcceptConfirmation(info->hash, ech_->inner_random, Hash(info->hash, t), true));
    }
    ech_->status = confirmed ? EchState::Status::kAccepted : EchState::Status::kRejected;
    // The collected bytes were the outer hello as sent. Once the inner one is accepted, the
    // message_hash below must be computed over that instead.
    if (confirmed) pending_transcript_ = ech_->inner->raw;
  }

  // The transcript restarts with a hash of the first ClientHello (RFC 8446 section 4.4.1).
  transcript_ = std::make_unique<RunningHash>(info->hash);
  Bytes ch1_hash = Hash(info->hash, pending_transcript_);
  pending_transcript_.clear();
  Bytes synthetic = HandshakeMessageBytes(HandshakeType::kMessageHash, ch1_hash);
  // Goes into the hash directly and not through AddTranscript, because this message was never sent
  // and does not belong in messages_. With SHA-256 it is 36 bytes long: a 4-byte header and the
  // hash.
  transcript_->Update(synthetic);
  AddTranscript(raw, HandshakeType::kServerHello, true);

  HelloBuildParams p;
  p.server_name = config_.server_name;
  // Random, session id, GREASE and extension order must be the same as in the first hello; a
  // server may compare the two.
  p.random = hello_->random;
  p.session_id = hello_->session_id;
  p.grease = grease_;
  p.rng = rng_;
  p.retry = true;
  p.shuffle_seed = hello_->shuffle_seed;
  p.retry_group = group;
  p.cookie = std::move(cookie);
  // When only a cookie was asked for, the first hello's key shares are sent again with their
  // private keys. Otherwise a new share is made for the requested group.
  if (group == 0) p.reuse_keys = hello_->key_shares;
  // The session stays on offer, with a new age and binder, when the server's suite shares
  // its hash; otherwise the server could not take it (RFC 8446 section 4.1.2).
  const CipherSuiteInfo* resume_suite = offered_session_ ? FindCipherSuite(offered_session_->cipher_suite) : nullptr;
  if (resume_suite && resume_suite->hash == info->hash) {
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() -
                                                                           offered_session_->received);
    p.psk_identity = offered_session_->ticket;
    // The PSK is offered again even if the clock was set back in the meantime, so a negative age
    // becomes 0 here and does not withdraw it.
    p.psk_obfuscated_age = static_cast<uint32_t>(std::max<int64_t>(age.count(), 0)) + offered_session_->age_add;
    p.psk_binder_size = HashSize(info->hash);
  } else {
    offered_session_.reset();
  }
  if (ech_) return SendEchRetry(std::move(p), synthetic, raw);
  auto built = BuildClientHello(config_.hello, p);
  if (!built) return Fail(built.error());
  if (built->psk_binders_offset != 0 && offered_session_) {
    // The new binder covers the message_hash, the request and the new hello, in the order in which
    // the server hashes them.
    Bytes before = synthetic;
    Append(before, raw);
    WriteBinder(*offered_session_, info->hash, before, *built);
  }
  hello_ = std::make_unique<BuiltHello>(std::move(*built));
  // Compatibility mode, in use when the hello has a session id: one change_cipher_spec goes out
  // before the client's second flight. The flag keeps HandleFinished13 from sending another.
  if (!hello_->session_id.empty() && !sent_ccs_) {
    const uint8_t ccs = 1;
    BASE_RETURN_IF_ERROR(layer_.Write(ContentType::kChangeCipherSpec, ByteView(&ccs, 1)));
    sent_ccs_ = true;
  }
  // RawClientHello reports the second hello from now on.
  client_hello_index_ = messages_.size();
  auto w = SendHandshake(hello_->raw);
  if (!w) return Fail(w.error());
  return base::Ok();
}

base::Result<void> Client::SendEchRetry(HelloBuildParams p, ByteView synthetic, ByteView hello_retry) {
  // The second inner hello, sealed under the same HPKE context into a second outer one.
  HelloBuildParams inner = p;
  // `p` was filled from hello_, which is the outer hello here, so the inner random has to be put
  // back. The inner hello must keep its first random, as the outer one does.
  inner.random = ech_->inner->random;
  inner.server_name = config_.server_name;
  auto built_inner = BuildClientHello(ech::InnerSpec(config_.hello), inner);
  if (!built_inner) return Fail(built_inner.error());
  // Stored before SealOuterHello runs, as that function encrypts whatever ech_->inner holds.
  ech_->inner = std::make_unique<BuiltHello>(std::move(*built_inner));
  HelloBuildParams outer = std::move(p);
  outer.server_name = ech_->selected.config.public_name;
  auto built_outer = SealOuterHello(std::move(outer));
  if (!built_outer) return Fail(built_outer.error());
  hello_ = std::make_unique<BuiltHello>(std::move(*built_outer));
  if (!hello_->session_id.empty() && !sent_ccs_) {
    const uint8_t ccs = 1;
    BASE_RETURN_IF_ERROR(layer_.Write(ContentType::kChangeCipherSpec, ByteView(&ccs, 1)));
    sent_ccs_ = true;
  }
  client_hello_index_ = messages_.size();
  // SendHandshake cannot be used in this branch, because it hashes the bytes it sends. Here the
  // outer hello goes to the wire and into messages_, while the transcript takes the inner one.
  if (ech_->status == EchState::Status::kAccepted) {
    // The transcript goes on with the inner hello; the outer one is what is sent.
    ech_->inner_transcript.assign(synthetic.begin(), synthetic.end());
    Append(ech_->inner_transcript, hello_retry);
    // Now holds message_hash, request and second inner hello, which HandleServerHello needs to
    // check the confirmation in the ServerHello.
    Append(ech_->inner_transcript, ech_->inner->raw);
    messages_.push_back({HandshakeType::kClientHello, false, hello_->raw});
    transcript_->Update(ech_->inner->raw);
    auto w = layer_.Write(ContentType::kHandshake, hello_->raw);
    if (!w) return Fail(w.error());
    conn_.ech_accepted = true;
    ech_->outer = std::move(hello_);
    // From here on the offer, random and key shares in use are the inner hello's.
    hello_ = std::move(ech_->inner);
    return base::Ok();
  }
  // ECH was turned down, so the outer hello is hashed and sent like an ordinary one.
  auto w = SendHandshake(hello_->raw);
  if (!w) return Fail(w.error());
  return base::Ok();
}

// Turns the server's key share into the handshake keys and switches both directions to encryption.
// The caller must already have added the ServerHello to the transcript, since the secrets cover
// both hellos.
base::Result<void> Client::HandleServerHello13(uint16_t, ByteView key_share) {
  ByteReader r(key_share), share;
  uint16_t group;
  if (!r.U16(group) || !r.Prefixed(2, share) || !r.Empty()) return Fail(DecodeError("malformed key_share"));
  if (hello_retried_ && hrr_group_ != 0 && group != hrr_group_) {
    return Fail(Illegal("the server's key share is not of the group it asked for"));
  }
  const KeyAgreement* key = nullptr;
  for (const auto& k : hello_->key_shares) {
    // Entries without a private key, which could not complete an exchange, are passed over.
    if (k.group == group && k.key) key = k.key.get();
  }
  if (!key)
    return Fail(Illegal("the server's key share is of group " + GroupName(group) + ", for which no share was sent"));
  auto shared = key->SharedSecret(share.Rest());
  if (!shared) return Fail(shared.error());
  conn_.group = group;

  keys_ = std::make_unique<KeySchedule>(suite_->hash, psk_accepted_ ? ByteView(offered_session_->psk) : ByteView());
  keys_->DeriveHandshakeSecrets(*shared, transcript_->Current());
  Wipe(*shared);
  Report(SecretKind::kClientHandshakeTraffic, keys_->client_handshake_traffic());
  Report(SecretKind::kServerHandshakeTraffic, keys_->server_handshake_traffic());
  // Both ciphers are made before either is installed, so a failure leaves the record layer as it
  // was and the alert goes out under the old state.
  auto rc = RecordCipher::Tls13(*suite_, keys_->server_handshake_traffic());
  auto wc = RecordCipher::Tls13(*suite_, keys_->client_handshake_traffic());
  if (!rc) return Fail(rc.error());
  if (!wc) return Fail(wc.error());
  layer_.SetReadCipher(std::move(*rc));
  layer_.SetWriteCipher(std::move(*wc));
  layer_.SetTls13(true);
  state_ = State::kWaitEncryptedExtensions;
  return base::Ok();
}

// Reads the server's encrypted answers to the offer. The same check as in the ServerHello applies:
// nothing that was not offered. Every extension is also copied to conn_, where HandleFinished13
// later looks for ECH retry configurations.
base::Result<void> Client::HandleEncryptedExtensions(ByteView body) {
  ByteReader r(body), block;
  if (!r.Prefixed(2, block) || !r.Empty()) return Fail(DecodeError("malformed EncryptedExtensions"));
  auto exts = ParseExtensions(block.Rest());
  if (!exts) return Fail(exts.error());
  const HelloOffer& offer = hello_->offer;
  for (const auto& [type, data] : *exts) {
    if (!offer.Offers(type)) {
      return Fail(AlertError(Alert::kUnsupportedExtension,
                             fmt::format("the server sent extension {} that was not offered", type)));
    }
    conn_.server_extensions.emplace_back(type, Bytes(data.begin(), data.end()));
    switch (type) {
      case ext::kAlpn: {
        auto p = ParseSelectedAlpn(data, offer.alpn);
        if (!p) return Fail(p.error());
        conn_.alpn = *p;
        break;
      }
      case ext::kRecordSizeLimit: {
        ByteReader l(data);
        uint16_t limit;
        if (!l.U16(limit) || !l.Empty()) return Fail(DecodeError("malformed record_size_limit"));
        if (limit < 64) return Fail(Illegal("record_size_limit below 64"));
        peer_record_limit_ = limit;
        break;
      }
      case ext::kServerName:
        if (!data.empty()) return Fail(DecodeError("malformed server_name acknowledgement"));
        break;
      case ext::kEarlyData:
        if (!data.empty()) return Fail(DecodeError("malformed early_data acknowledgement"));
        // Early data rides on the first PSK only (RFC 8446 section 4.2.10).
        if (!psk_accepted_ || !conn_.early_data_offered || conn_.hello_retry) {
          return Fail(Illegal("the server accepted early data that was not offered"));
        }
        conn_.early_data_accepted = true;
        break;
      case ext::kApplicationSettingsOld:
      case ext::kApplicationSettings:
        // The extension has two code points. ParseExtensions catches the same one sent twice; this
        // catches one of each. The code seen is kept, because the client's reply must use it as
        // well.
        if (alps_code_ != 0) return Fail(Illegal("the server sent application_settings twice"));
        alps_code_ = type;
        conn_.peer_application_settings = Bytes(data.begin(), data.end());
        break;
      // These belong in other handshake messages, so having offered them does not make them valid
      // here.
      case ext::kKeyShare:
      case ext::kSupportedVersions:
      case ext::kCookie:
      case ext::kPreSharedKey:
      case ext::kPskKeyExchangeModes:
      case ext::kSignatureAlgorithms:
      case ext::kSignatureAlgorithmsCert:
      case ext::kPadding:
      case ext::kExtendedMasterSecret:
      case ext::kRenegotiationInfo:
      case ext::kSessionTicket:
      case ext::kEcPointFormats:
      case ext::kStatusRequest:
      case ext::kSignedCertificateTimestamp:
      case ext::kCompressCertificate:
        return Fail(Illegal(fmt::format("extension {} is not allowed in EncryptedExtensions", type)));
      default:
        break;
    }
  }
  return base::Ok();
}

base::Result<void> Client::HandleCertificateRequest13(ByteView body) {
  ByteReader r(body), ctx, block;
  if (!r.Prefixed(1, ctx) || !r.Prefixed(2, block) || !r.Empty())
    return Fail(DecodeError("malformed CertificateRequest"));
  auto exts = ParseExtensions(block.Rest());
  if (!exts) return Fail(exts.error());
  // TLS 1.3 requires this extension in a request. Its contents are not used, because the reply
  // holds no certificate.
  bool has_sigalgs = false;
  for (const auto& [type, _] : *exts) has_sigalgs |= type == ext::kSignatureAlgorithms;
  if (!has_sigalgs)
    return Fail(AlertError(Alert::kMissingExtension, "CertificateRequest without signature_algorithms"));
  cert_requested_ = true;
  // Must be repeated unchanged in the client's Certificate message.
  cert_request_context_.assign(ctx.Rest().begin(), ctx.Rest().end());
  return base::Ok();
}

// Reads the chain and verifies it at once. HandleCompressedCertificate calls it too, with the
// unpacked body. CertificateVerify later shows that the server holds the key of the first
// certificate.
base::Result<void> Client::HandleCertificate13(ByteView body) {
  ByteReader r(body), ctx, list;
  if (!r.Prefixed(1, ctx) || !r.Prefixed(3, list) || !r.Empty()) return Fail(DecodeError("malformed Certificate"));
  if (!ctx.Empty()) return Fail(Illegal("the server's Certificate has a request context"));
  std::vector<Bytes> chain;
  while (!list.Empty()) {
    Bytes der;
    ByteReader exts;
    if (!list.PrefixedBytes(3, der) || der.empty() || !list.Prefixed(2, exts)) {
      return Fail(DecodeError("malformed Certificate entry"));
    }
    auto parsed = ParseExtensions(exts.Rest());
    if (!parsed) return Fail(parsed.error());
    for (const auto& [type, data] : *parsed) {
      // An empty chain means this entry is the leaf, whose OCSP response is the one kept. The same
      // extension on a later entry falls to the branch below and is ignored if it was offered.
      if (type == ext::kStatusRequest && chain.empty()) {
        ByteReader s(data), resp;
        uint8_t status_type;
        if (!s.U8(status_type) || status_type != 1 || !s.Prefixed(3, resp) || !s.Empty()) {
          return Fail(DecodeError("malformed OCSP response"));
        }
        conn_.ocsp_response.assign(resp.Rest().begin(), resp.Rest().end());
      } else if (!hello_->offer.Offers(type)) {
        return Fail(AlertError(Alert::kUnsupportedExtension, "unexpected extension in a Certificate entry"));
      }
    }
    chain.push_back(std::move(der));
  }
  if (chain.empty()) return Fail(DecodeError("the server sent no certificate"));
  // VerifyPeer reads the chain from conn_, so it is stored before it has been verified. A failure
  // ends the connection.
  conn_.peer_certificates = std::move(chain);
  return VerifyPeer();
}

base::Result<void> Client::HandleCompressedCertificate(ByteView body) {
  ByteReader r(body), data;
  uint16_t algorithm;
  uint32_t length;
  if (!r.U16(algorithm) || !r.U24(length) || !r.Prefixed(3, data) || !r.Empty() || data.Empty()) {
    return Fail(DecodeError("malformed CompressedCertificate"));
  }
  if (!Contains(hello_->offer.cert_compression, algorithm)) {
    return Fail(Illegal("the server compressed its certificate with an algorithm that was not offered"));
  }
  // The hello may offer algorithms that Decompress has no case for, so having been offered is not
  // enough.
  if (algorithm != kCertCompressionZlib && algorithm != kCertCompressionBrotli && algorithm != kCertCompressionZstd) {
    return Fail(AlertError(Alert::kBadCertificate, "unsupported certificate compression algorithm"));
  }
  // The length is the server's claim and is limited before memory is allocated for it. Decompress
  // then accepts exactly that many bytes, so a small message cannot unpack into more than the
  // limit for handshake messages.
  if (length == 0 || length > config_.max_handshake_message) {
    return Fail(AlertError(Alert::kBadCertificate, "compressed certificate too large"));
  }
  Bytes out(length);
  if (!Decompress(algorithm, data.Rest(), out)) {
    return Fail(AlertError(Alert::kBadCertificate, "the compressed certificate does not decompress"));
  }
  // Only the certificate handling sees the unpacked form. HandleMessage adds the compressed
  // message to the transcript, as it was received.
  return HandleCertificate13(out);
}

// Decides whether the chain is acceptable for the name that was asked for. The built-in check and
// the caller's callback are separate: when both are configured the callback runs second, and
// either can refuse.
base::Result<void> Client::VerifyPeer() {
  const VerifyOptions& v = config_.verify;
  if (ech_ && ech_->status == EchState::Status::kRejected) {
    // The server answered the outer hello: it must prove the public name, whatever the
    // settings say about the real one, before its retry configurations are taken.
    auto roots = v.roots ? v.roots : TrustStore::System();
    auto r = VerifyChain(conn_.peer_certificates, *roots, ech_->selected.config.public_name, v.time);
    if (!r) return Fail(r.error());
    return base::Ok();
  }
  if (!v.skip_builtin) {
    // The name to check may differ from the one sent to the server; without such a setting it is
    // the same.
    const std::string& host = v.host.empty() ? config_.server_name : v.host;
    if (host.empty()) {
      return Fail(AlertError(Alert::kInternalError, "no server name to check the server's certificate against"));
    }
    auto roots = v.roots ? v.roots : TrustStore::System();
    auto r = VerifyChain(conn_.peer_certificates, *roots, host, v.time);
    if (!r) return Fail(r.error());
  }
  if (v.verify) {
    PeerInfo info;
    info.chain = conn_.peer_certificates;
    info.server_name = config_.server_name;
    info.version = conn_.version;
    info.cipher_suite = conn_.cipher_suite;
    info.group = conn_.group;
    info.client_hello = RawClientHello();
    info.server_hello = RawServerHello();
    auto r = v.verify(info);
    if (!r) {
      base::Error e = r.error();
      // An error of the callback that names no alert gets bad_certificate, so that Fail can still
      // tell the server why the connection ends.
      if (!AlertOf(e)) e = e.WithPayload(AlertInfo{Alert::kBadCertificate, false});
      return Fail(e);
    }
  }
  return base::Ok();
}

base::Result<void> Client::HandleCertificateVerify(ByteView body) {
  ByteReader r(body), signature;
  uint16_t scheme;
  if (!r.U16(scheme) || !r.Prefixed(2, signature) || !r.Empty())
    return Fail(DecodeError("malformed CertificateVerify"));
  if (!Contains(hello_->offer.signature_schemes, scheme) && !Contains(config_.extra_verify_schemes, scheme)) {
    return Fail(Illegal(fmt::format("the server signed with scheme 0x{:04x}, which was not offered", scheme)));
  }
  // The signed text is 64 spaces, the context string, a zero byte and the transcript hash: 64 + 33
  // + 1 + 32 = 130 bytes with SHA-256. The hash ends with the Certificate message, because this
  // message is added only after the check.
  Bytes content(64, 0x20);
  ByteWriter w(content);
  w.Raw("TLS 1.3, server CertificateVerify");
  w.U8(0);
  w.Raw(transcript_->Current());
  auto v = VerifySignature(scheme, conn_.peer_certificates[0], content, signature.Rest(), true);
  if (!v) return Fail(v.error());
  return base::Ok();
}

// Completes the TLS 1.3 handshake: checks the server's Finished, derives the application keys and
// sends the client's last flight. Each derivation takes the transcript at one exact point, so
// messages and derivations must stay in this order.
base::Result<void> Client::HandleFinished13(ByteView body) {
  Bytes expected = keys_->ServerFinished(transcript_->Current());
  if (!ConstantTimeEqual(expected, body))
    return Fail(AlertError(Alert::kDecryptError, "the server's Finished is wrong"));
  AddTranscript(HandshakeMessageBytes(HandshakeType::kFinished, body), HandshakeType::kFinished, true);
  if (ech_ && ech_->status == EchState::Status::kRejected) {
    // The public name is authenticated: hand over its retry configurations and end here.
    ech::Rejected rejected;
    for (const auto& [type, data] : conn_.server_extensions) {
      // EncryptedExtensions was stored before the server was authenticated; its configurations are
      // used only now that Finished has matched.
      if (type == ext::kEncryptedClientHello) rejected.retry_configs = data;
    }
    if (!rejected.retry_configs.empty() && !ech::ParseConfigList(rejected.retry_configs)) {
      return Fail(DecodeError("malformed ECH retry configurations"));
    }
    // Two payloads for two readers: the caller finds the retry configurations, and Fail finds the
    // ech_required alert to send.
    return Fail(base::Error::New("tls: the server did not accept ECH")
                    .WithPayload(std::move(rejected))
                    .WrapWithText("tls: the server did not accept ECH")
                    .WithPayload(AlertInfo{Alert::kEchRequired, false}));
  }

  // The application secrets cover the transcript through the server's Finished and none of the
  // client's replies, so they are derived before anything is sent.
  keys_->DeriveApplicationSecrets(transcript_->Current());
  Bytes exporter = keys_->ExporterMasterSecret();
  Report(SecretKind::kClientApplicationTraffic, keys_->client_application_traffic());
  Report(SecretKind::kServerApplicationTraffic, keys_->server_application_traffic());
  Report(SecretKind::kExporterMaster, exporter);
  Wipe(exporter);
  auto rc = RecordCipher::Tls13(*suite_, keys_->server_application_traffic());
  if (!rc) return Fail(rc.error());
  // The server may already send under its application keys. The write side keeps the handshake
  // keys until the client's Finished is out.
  layer_.SetReadCipher(std::move(*rc));

  if (!hello_->session_id.empty() && !sent_ccs_) {
    const uint8_t ccs = 1;
    BASE_RETURN_IF_ERROR(layer_.Write(ContentType::kChangeCipherSpec, ByteView(&ccs, 1)));
    sent_ccs_ = true;
  }
  if (alps_code_ != 0) {
    // The client's EncryptedExtensions carry its own settings under the server's code point.
    if (conn_.alpn.empty()) return Fail(Illegal("the server negotiated application_settings without a protocol"));
    // With 5 bytes of settings the message is 15 bytes long: a 4-byte header, 2 for the list
    // length, 2 for the code point, 2 for the length of the settings, and the settings.
    Bytes ee;
    ByteWriter w(ee);
    w.U8(static_cast<uint8_t>(HandshakeType::kEncryptedExtensions));
    auto b = w.Open(3);
    auto list = w.Open(2);
    w.U16(alps_code_);
    auto x = w.Open(2);
    w.Raw(config_.application_settings);
    w.Close(x);
    w.Close(list);
    w.Close(b);
    auto s = SendHandshake(ee);
    if (!s) return Fail(s.error());
  }
  // The answer to a request is the echoed context and an empty certificate list, which means that
  // the client has none. With no certificate there is no CertificateVerify either.
  if (cert_requested_) {
    Bytes cert;
    ByteWriter w(cert);
    w.U8(static_cast<uint8_t>(HandshakeType::kCertificate));
    auto b = w.Open(3);
    auto c = w.Open(1);
    w.Raw(cert_request_context_);
    w.Close(c);
    w.U24(0);
    w.Close(b);
    auto s = SendHandshake(cert);
    if (!s) return Fail(s.error());
  }
  // Covers the optional messages above, so they must be sent first.
  Bytes verify = keys_->ClientFinished(transcript_->Current());
  auto s = SendHandshake(HandshakeMessageBytes(HandshakeType::kFinished, verify));
  if (!s) return Fail(s.error());
  // The one secret that also covers the client's Finished. HandlePostHandshake derives the PSK of
  // each ticket from it.
  resumption_secret_ = keys_->ResumptionMasterSecret(transcript_->Current());
  auto wc = RecordCipher::Tls13(*suite_, keys_->client_application_traffic());
  if (!wc) return Fail(wc.error());
  layer_.SetWriteCipher(std::move(*wc));
  // In TLS 1.3 the server's limit also counts the content type byte inside the record, so a limit
  // of 64 leaves 63 bytes of data. Zero means that the server sent no limit.
  if (peer_record_limit_ > 0) layer_.SetMaxFragment(std::min(kMaxPlaintext, peer_record_limit_ - 1));
  keys_->DropHandshakeSecrets();
  state_ = State::kConnected;
  Queue({EventType::kHandshakeDone});
  return base::Ok();
}

base::Result<void> Client::HandleCertificate12(ByteView body) {
  ByteReader r(body), list;
  if (!r.Prefixed(3, list) || !r.Empty()) return Fail(DecodeError("malformed Certificate"));
  std::vector<Bytes> chain;
  while (!list.Empty()) {
    Bytes der;
    if (!list.PrefixedBytes(3, der) || der.empty()) return Fail(DecodeError("malformed Certificate entry"));
    chain.push_back(std::move(der));
  }
  if (chain.empty()) return Fail(DecodeError("the server sent no certificate"));
  auto type = CertificateKeyType(chain[0]);
  if (!type) return Fail(type.error());
  // ECDHE_ECDSA suites take ECDSA and EdDSA keys (RFC 8422 section 5.3).
  const bool rsa = suite_->kx == KeyExchangeKind::kEcdheRsa;
  // The server signs its key exchange with this key, so its kind has to match the suite. An RSA
  // suite with an EC certificate stops here, before the signature is looked at.
  if ((rsa && *type != CertKeyType::kRsa) || (!rsa && *type != CertKeyType::kEc && *type != CertKeyType::kEdDsa)) {
    return Fail(
        AlertError(Alert::kUnsupportedCertificate, "the server's certificate key does not fit the cipher suite"));
  }
  conn_.peer_certificates = std::move(chain);
  return VerifyPeer();
}

// Checks the server's signed key share, makes a key pair of the client's own for the chosen group
// and computes the shared secret. The public half goes out in HandleServerHelloDone, which also
// turns the secret into keys.
base::Result<void> Client::HandleServerKeyExchange(ByteView body) {
  ByteReader r(body), point, signature;
  uint8_t curve_type;
  uint16_t group, scheme;
  if (!r.U8(curve_type) || !r.U16(group) || !r.Prefixed(1, point) || point.Empty()) {
    return Fail(DecodeError("malformed ServerKeyExchange"));
  }
  // Taken before the signature fields are read, so it covers just the signed part: curve type (1),
  // group (2), point length (1) and the point. For X25519 that is 36 bytes.
  const size_t params_len = body.size() - r.Left();
  if (!r.U16(scheme) || !r.Prefixed(2, signature) || !r.Empty())
    return Fail(DecodeError("malformed ServerKeyExchange"));
  if (curve_type != 3)
    return Fail(AlertError(Alert::kHandshakeFailure, "the server's key exchange is not on a named curve"));
  const HelloOffer& offer = hello_->offer;
  // The hybrid group works only with TLS 1.3 key shares, so it is refused here even when it was
  // offered for that version.
  if (!Contains(offer.groups, group) || !IsSupportedGroup(group) || group == group::kX25519MlKem768) {
    return Fail(Illegal("the server chose group " + GroupName(group) + ", which was not offered"));
  }
  // A TLS 1.2 hello without a signature_algorithms extension implies the SHA-1 schemes, so those
  // are what the server may use.
  const bool offered = offer.signature_schemes.empty() ? (scheme == sig::kRsaPkcs1Sha1 || scheme == sig::kEcdsaSha1)
                                                       : Contains(offer.signature_schemes, scheme);
  if (!offered)
    return Fail(Illegal(fmt::format("the server signed with scheme 0x{:04x}, which was not offered", scheme)));
  // Both randoms are signed along with the parameters, which ties the signature to this handshake
  // and keeps an old one from being replayed.
  Bytes signed_data(hello_->random.begin(), hello_->random.end());
  signed_data.insert(signed_data.end(), server_random_.begin(), server_random_.end());
  Append(signed_data, body.first(params_len));
  auto v = VerifySignature(scheme, conn_.peer_certificates[0], signed_data, signature.Rest(), false);
  if (!v) return Fail(v.error());
  auto kx = NewKeyAgreement(group, rng_);
  if (!kx) return Fail(kx.error());
  kx12_ = std::move(*kx);
  auto shared = kx12_->SharedSecret(point.Rest());
  if (!shared) return Fail(shared.error());
  master12_ = std::move(*shared);  // the pre-master secret until ServerHelloDone
  conn_.group = group;
  return base::Ok();
}

// Sends the client's whole second flight of TLS 1.2 and derives the keys on the way. The server's
// direction stays in the clear until its change_cipher_spec arrives.
base::Result<void> Client::HandleServerHelloDone() {
  if (cert_requested_) {
    // Three zero bytes are the length of an empty certificate list, the reply of a client that has
    // none.
    const uint8_t empty[3] = {0, 0, 0};
    auto s = SendHandshake(HandshakeMessageBytes(HandshakeType::kCertificate, ByteView(empty, 3)));
    if (!s) return Fail(s.error());
  }
  Bytes cke;
  ByteWriter w(cke);
  auto p = w.Open(1);
  w.Raw(kx12_->PublicShare());
  w.Close(p);
  // Must be in the transcript before the master secret is made, as the extended form hashes the
  // handshake through this message.
  auto s = SendHandshake(HandshakeMessageBytes(HandshakeType::kClientKeyExchange, cke));
  if (!s) return Fail(s.error());

  const HashAlg h = suite_->hash;
  Bytes pre_master = std::move(master12_);
  Bytes client_server(hello_->random.begin(), hello_->random.end());
  client_server.insert(client_server.end(), server_random_.begin(), server_random_.end());
  if (conn_.extended_master_secret) {
    master12_ = Prf12(h, pre_master, "extended master secret", transcript_->Current(), 48);
  } else {
    master12_ = Prf12(h, pre_master, "master secret", client_server, 48);
  }
  Wipe(pre_master);
  Report(SecretKind::kMaster12, master12_);
  // Key expansion takes the server random first, the reverse of the order for the master secret.
  Bytes server_client(server_random_.begin(), server_random_.end());
  server_client.insert(server_client.end(), hello_->random.begin(), hello_->random.end());
  const size_t key_len = AeadKeySize(suite_->aead);
  // For AES-GCM only the 4-byte fixed part of the nonce comes from the key block;
  // ChaCha20-Poly1305 takes all 12 bytes from it.
  const size_t iv_len = suite_->aead == AeadAlg::kChaCha20Poly1305 ? 12 : 4;
  // Laid out as client key, server key, client IV, server IV. With AES-128-GCM the 40 bytes split
  // at 16, 32 and 36.
  Bytes block = Prf12(h, master12_, "key expansion", server_client, 2 * key_len + 2 * iv_len);
  ByteView b(block);
  auto wc = RecordCipher::Tls12(*suite_, b.subspan(0, key_len), b.subspan(2 * key_len, iv_len));
  auto rc = RecordCipher::Tls12(*suite_, b.subspan(key_len, key_len), b.subspan(2 * key_len + iv_len, iv_len));
  Wipe(block);
  if (!wc) return Fail(wc.error());
  if (!rc) return Fail(rc.error());
  const uint8_t ccs = 1;
  // Has to leave before the write cipher is set: the change itself is unencrypted, and the
  // Finished after it is the first encrypted message.
  BASE_RETURN_IF_ERROR(layer_.Write(ContentType::kChangeCipherSpec, ByteView(&ccs, 1)));
  layer_.SetWriteCipher(std::move(*wc));
  // Waits for the server's change_cipher_spec; HandleChangeCipherSpec installs it.
  pending_read12_ = std::move(*rc);
  Bytes verify = Prf12(h, master12_, "client finished", transcript_->Current(), 12);
  s = SendHandshake(HandshakeMessageBytes(HandshakeType::kFinished, verify));
  if (!s) return Fail(s.error());
  state_ = State::kWait12ChangeCipherSpec;
  return base::Ok();
}

base::Result<void> Client::HandleFinished12(ByteView body) {
  // The transcript here includes the client's Finished, and the server's ticket if one came.
  Bytes expected = Prf12(suite_->hash, master12_, "server finished", transcript_->Current(), 12);
  if (!ConstantTimeEqual(expected, body))
    return Fail(AlertError(Alert::kDecryptError, "the server's Finished is wrong"));
  AddTranscript(HandshakeMessageBytes(HandshakeType::kFinished, body), HandshakeType::kFinished, true);
  kx12_.reset();
  // Unlike in TLS 1.3, the limit counts the plaintext alone, so nothing is subtracted.
  if (peer_record_limit_ > 0) layer_.SetMaxFragment(std::min(kMaxPlaintext, peer_record_limit_));
  state_ = State::kConnected;
  Queue({EventType::kHandshakeDone});
  return base::Ok();
}

// Handles what a server may send on an established connection: tickets and key updates in TLS 1.3,
// a request to renegotiate in TLS 1.2. Anything else ends the connection. It works without the
// handshake state, which may have been dropped by now.
base::Result<void> Client::HandlePostHandshake(HandshakeType type, ByteView body) {
  if (conn_.version == kVersionTls13) {
    if (type == HandshakeType::kNewSessionTicket) {
      ByteReader r(body), nonce, ticket, exts;
      uint32_t lifetime, age_add;
      if (!r.U32(lifetime) || !r.U32(age_add) || !r.Prefixed(1, nonce) || !r.Prefixed(2, ticket) || ticket.Empty() ||
          !r.Prefixed(2, exts) || !r.Empty()) {
        return Fail(DecodeError("malformed NewSessionTicket"));
      }
      auto parsed = ParseExtensions(exts.Rest());
      if (!parsed) return Fail(parsed.error());
      uint32_t max_early_data = 0;
      for (const auto& [type, data] : *parsed) {
        if (type != ext::kEarlyData) continue;
        ByteReader e(data);
        if (!e.U32(max_early_data) || !e.Empty()) return Fail(DecodeError("malformed early_data in a ticket"));
      }
      // A lifetime of zero tells the client to discard the ticket at once.
      if (config_.on_session && lifetime > 0 && !resumption_secret_.empty()) {
        auto s = std::make_shared<Session>();
        s->server_name = config_.server_name;
        s->cipher_suite = conn_.cipher_suite;
        s->ticket.assign(ticket.Rest().begin(), ticket.Rest().end());
        // The nonce differs from ticket to ticket, so several tickets of one connection give
        // different PSKs.
        s->psk = KeySchedule::ResumptionPsk(suite_->hash, resumption_secret_, nonce.Rest());
        s->age_add = age_add;
        // Seven days, 604800 seconds, is the longest lifetime TLS 1.3 allows; a longer claim is
        // cut to that.
        s->lifetime_seconds = std::min<uint32_t>(lifetime, 7 * 24 * 3600);
        s->received = std::chrono::system_clock::now();
        s->peer_certificates = conn_.peer_certificates;
        s->max_early_data = max_early_data;
        config_.on_session(std::move(s));
      }
      Queue({EventType::kNewSessionTicket});
      return base::Ok();
    }
    if (type == HandshakeType::kKeyUpdate) {
      if (body.size() != 1) return Fail(DecodeError("malformed KeyUpdate"));
      if (body[0] > 1) return Fail(Illegal("malformed KeyUpdate"));
      // The server's next record already uses the new key, so the read cipher is replaced before
      // anything else is read.
      keys_->UpdateServerApplicationTraffic();
      auto rc = RecordCipher::Tls13(*suite_, keys_->server_application_traffic());
      if (!rc) return Fail(rc.error());
      layer_.SetReadCipher(std::move(*rc));
      Queue({EventType::kKeyUpdate});
      // The reply asks for nothing in return; otherwise the two sides would go on answering each
      // other. After Close nothing more may be written, so no reply is sent.
      if (body[0] == 1 && !close_sent_) return SendKeyUpdate(false);
      return base::Ok();
    }
    return Fail(Unexpected(fmt::format("unexpected handshake message {} after the handshake", static_cast<int>(type))));
  }
  if (type == HandshakeType::kHelloRequest && body.empty()) {
    // Renegotiation is refused politely.
    const uint8_t alert[2] = {static_cast<uint8_t>(AlertLevel::kWarning),
                              static_cast<uint8_t>(Alert::kNoRenegotiation)};
    return layer_.Write(ContentType::kAlert, ByteView(alert, 2));
  }
  return Fail(Unexpected(fmt::format("unexpected handshake message {} after the handshake", static_cast<int>(type))));
}

// The message itself goes out under the old key, and every record after it under the new one.
// Writing it after the switch would leave the server unable to decrypt it.
base::Result<void> Client::SendKeyUpdate(bool request_peer) {
  const uint8_t body = request_peer ? 1 : 0;
  auto w = layer_.Write(ContentType::kHandshake, HandshakeMessageBytes(HandshakeType::kKeyUpdate, ByteView(&body, 1)));
  if (!w) return Fail(w.error());
  keys_->UpdateClientApplicationTraffic();
  auto wc = RecordCipher::Tls13(*suite_, keys_->client_application_traffic());
  if (!wc) return Fail(wc.error());
  layer_.SetWriteCipher(std::move(*wc));
  return base::Ok();
}

// A call at the wrong time returns an error to the caller but leaves error_ alone, so the
// connection can still be used.
base::Result<void> Client::UpdateKeys(bool request_peer) {
  if (error_) return base::Fail(*error_);
  if (state_ != State::kConnected || conn_.version != kVersionTls13) {
    return base::Fail("tls: keys can be updated only on an established TLS 1.3 connection");
  }
  if (close_sent_) return base::Fail(base::Error::OfKind(base::ErrorKind::kClosed, "tls: the connection is closed"));
  return SendKeyUpdate(request_peer);
}

// Returns 0 when no data is available yet, the Eof error after the server's close_notify, and a
// truncation error when the transport ended without one. Alerts and handshake messages found on
// the way are handled here, so a call may also queue events or write output.
base::Result<size_t> Client::Read(std::span<uint8_t> out) {
  if (error_) return base::Fail(*error_);
  if (state_ != State::kConnected) return size_t{0};
  while (input_pos_ == input_.size()) {
    if (peer_closed_) return base::Fail(base::Eof());
    // The next record is decrypted straight into `out`; what does not fit waits in
    // input_ (which keeps its memory between records).
    ContentType type;
    size_t n = 0;
    input_pos_ = 0;
    auto r = layer_.ReadRecord(type, out, input_, n);
    // No record was delivered, so the overflow buffer must be empty; otherwise the next call would
    // take its contents for unread data.
    if (!r || !*r) input_.clear();
    if (!r) return base::Fail(Fail(r.error()).error());
    if (!*r) {
      if (!eof_) return size_t{0};
      // Not a failure of the connection: writing may go on, and every read reports it.
      if (layer_.PendingRaw().empty() && hs_buf_.empty()) return base::Fail(TruncationError());
      return base::Fail(
          Fail(base::Error::OfKind(base::ErrorKind::kUnexpectedEof, "tls: the connection ended inside a record"))
              .error());
    }
    if (type == ContentType::kApplicationData) {
      if (!hs_buf_.empty()) {
        input_.clear();
        return base::Fail(Fail(Unexpected("application data inside a handshake message")).error());
      }
      // Leaves the warning count as it is, so empty records between warnings do not reset it.
      if (n == 0) continue;  // an empty record is allowed; the loop reads the next one
      warning_alerts_in_a_row_ = 0;
      // n is the size of the whole record. A 250-byte record read into 100 bytes returns 100, and
      // the other 150 wait in input_ for the next call.
      return std::min(n, out.size());
    }
    // A record of another type was decrypted into the caller's buffer too, so its two parts are
    // joined again here. The caller's bytes are scratch space until a count is returned.
    record_.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(std::min(n, out.size())));
    Append(record_, input_);
    input_.clear();
    auto h = HandleRecord(type, record_);
    if (!h) return base::Fail(h.error());
  }
  // Hands out the rest of an earlier record without touching the layer. input_pos_ moves on until
  // the buffer is used up and the loop above reads again.
  const size_t n = std::min(out.size(), input_.size() - input_pos_);
  std::memcpy(out.data(), input_.data() + input_pos_, n);
  input_pos_ += n;
  return n;
}

// Tells whether the next Read has something to report: data, the end of the stream or an error. It
// may decrypt a record to find out, and then handles alerts and handshake messages as Read does.
bool Client::ReadAhead() {
  if (error_) return true;
  if (state_ != State::kConnected) return false;
  if (input_pos_ < input_.size() || peer_closed_) return true;
  // With no room of the caller's, a record's content stays in input_.
  auto r = Read(std::span<uint8_t>());
  return !r || input_pos_ < input_.size();
}

base::Result<void> Client::Write(ByteView data) {
  if (error_) return base::Fail(*error_);
  if (state_ != State::kConnected) return base::Fail("tls: the handshake has not completed");
  if (close_sent_) return base::Fail(base::Error::OfKind(base::ErrorKind::kClosed, "tls: write after close"));
  // An empty write would cost a whole record without carrying any data.
  if (data.empty()) return base::Ok();
  // The sequence number counts the records written under the current key. It is checked before the
  // data is written, so the data already goes out under the new key. TLS 1.2 has no such update.
  if (conn_.version == kVersionTls13 && layer_.write_cipher() && layer_.write_cipher()->sequence() >= kKeyUpdateAfter) {
    BASE_RETURN_IF_ERROR(SendKeyUpdate(false));
  }
  auto w = layer_.Write(ContentType::kApplicationData, data);
  if (!w) return Fail(w.error());
  return base::Ok();
}

// Like Write, but for data in several pieces. The same conditions hold: handshake done, not
// closed, and new keys first when the current ones have protected enough records.
base::Result<void> Client::WriteGathered(std::span<const ByteView> pieces) {
  if (error_) return base::Fail(*error_);
  if (state_ != State::kConnected) return base::Fail("tls: the handshake has not completed");
  if (close_sent_) return base::Fail(base::Error::OfKind(base::ErrorKind::kClosed, "tls: write after close"));
  if (conn_.version == kVersionTls13 && layer_.write_cipher() && layer_.write_cipher()->sequence() >= kKeyUpdateAfter) {
    BASE_RETURN_IF_ERROR(SendKeyUpdate(false));
  }
  auto w = layer_.WriteGathered(ContentType::kApplicationData, pieces);
  if (!w) return Fail(w.error());
  return base::Ok();
}

// Ends the sending direction with close_notify; Write and UpdateKeys fail from then on, while Read
// goes on until the server closes as well. The alert is sent once, and not after a fatal alert of
// our own. Before Start there is nobody to tell, so only the flag is set.
base::Result<void> Client::Close() {
  if (close_sent_ || !started_) {
    close_sent_ = true;
    return base::Ok();
  }
  close_sent_ = true;
  const uint8_t alert[2] = {static_cast<uint8_t>(AlertLevel::kWarning), static_cast<uint8_t>(Alert::kCloseNotify)};
  return layer_.Write(ContentType::kAlert, ByteView(alert, 2));
}

}  // namespace platform::tls
