/*
 * Checks rules of the QUIC receive path on arbitrary bytes. RunPacketInput takes the first byte
 * modulo seven to choose a check and hands it the rest. A check returns true when the input is
 * rejected as well as when the rule holds, and false, with a reason in `why`, when the rule is
 * broken. SeedInputs builds starting inputs tagged with the same numbers. Both halves share kDcid,
 * TicketKey() and Deterministic, so that packets and tickets sealed for a seed can be opened
 * inside the checks.
 */
#include "platform/quic/fuzz/packet_fuzz.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>

#include "platform/quic/connection.h"
#include "platform/quic/frames.h"
#include "platform/quic/packet.h"
#include "platform/quic/streams.h"
#include "platform/quic/transport_params.h"

namespace platform::quic::fuzz {

namespace {

const Bytes kDcid = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};

// Frames: every frame that parses writes back to bytes that parse to the same type.
bool Frames(ByteView in, std::string* why) {
  Cursor c(in);
  while (!c.Empty()) {
    Frame f;
    uint64_t type;
    FrameError err;
    // Rejection is a valid outcome: only frames the parser accepted have to survive the round
    // trip. The loop relies on an accepted frame consuming bytes, because it has no iteration
    // limit of its own.
    if (!ParseFrame(c, f, type, err)) return true;
    if (std::holds_alternative<frame::Padding>(f)) continue;
    Bytes again;
    WriteFrame(again, f);
    Cursor c2(again);
    Frame g;
    uint64_t type2;
    // Compares the variant alternative, not the field values or the wire type. The type may change
    // legitimately, as a STREAM frame has several type values depending on which fields are
    // present.
    if (!ParseFrame(c2, g, type2, err) || f.index() != g.index()) {
      *why = "a parsed frame does not parse again after writing";
      return false;
    }
  }
  return true;
}

// Takes the steps a server takes for a client's Initial: parse, unmask, recover the packet number,
// decrypt. The keys come from the first of the two Initial secrets, the client's, which is also
// what the seed packet is sealed with.
bool Headers(ByteView in, std::string* why) {
  auto h = ParseHeader(in, kLocalCidLength);
  if (!h) return true;
  if (h->packet.size() > in.size() || h->pn_offset > h->packet.size()) {
    *why = "header views outside the datagram";
    return false;
  }
  auto keys = PacketKeys::FromSecret(InitialSuite(), InitialSecrets(kDcid).first);
  if (!keys) return true;
  Bytes scratch;
  auto u = RemoveHeaderProtection(*h, (*keys)->hp(), scratch);
  if (!u) return true;
  if (u->pn_len < 1 || u->pn_len > 4) {
    *why = "packet number length out of range";
    return false;
  }
  // With 0 as the largest number seen, the expected number is 1. The decryption result is dropped,
  // since a changed packet is bound to fail authentication and only the act of processing it
  // matters.
  const uint64_t pn = DecodePacketNumber(0, u->truncated, u->pn_len);
  (void)DecryptPayload(*h, *u, pn, **keys, scratch);
  return true;
}

bool Params(ByteView in, bool from_server, std::string* why) {
  auto p = DecodeTransportParams(in, from_server);
  if (!p) return true;
  // The second decode passes true whichever side the input came from, because RFC 9000 lets a
  // server send parameters that a client may not, and those can be in what was just encoded.
  auto again = DecodeTransportParams(EncodeTransportParams(*p), true);
  if (!again || again->initial_max_data != p->initial_max_data ||
      again->max_udp_payload_size != p->max_udp_payload_size ||
      again->active_connection_id_limit != p->active_connection_id_limit) {
    *why = "transport parameters do not survive encoding";
    return false;
  }
  return true;
}

// A whole datagram into a fresh server connection: must never crash or hang.
bool Datagram(ByteView in) {
  ConnectionOptions o;
  // A fixed byte pattern (1, 8, 15, ...) in place of randomness, so that an input takes the same
  // path when it is replayed. The clock values below are constants for the same reason.
  o.random = [](std::span<uint8_t> b) {
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  };
  tls::QuicServerConfig t;
  auto c = Connection::Server(o, t, kDcid, Bytes{1, 2, 3, 4}, std::nullopt, std::nullopt, 1, 3600 * kSecond);
  if (!c) return true;
  (*c)->Receive(3600 * kSecond, in, 1);
  uint8_t out[1500];
  PathId p;
  // Drains the replies until Send has nothing more, but at most eight times, so this loop ends
  // even if the connection would go on producing datagrams.
  for (int i = 0; i < 8 && (*c)->Send(3600 * kSecond, out, p) > 0; ++i) {
  }
  (*c)->OnTimeout(3600 * kSecond + 10 * kSecond);
  return true;
}

void Deterministic(std::span<uint8_t> b) {
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 13 + 5);
}

// One key for both ends of the ticket: ResumingHello seals with it and ServerHandshake opens with
// it. If they differed, the resumption seeds would not get as far as the binder check.
const Bytes& TicketKey() {
  static const Bytes k(tls::kQuicTicketKeySize, 1);
  return k;
}

// A ClientHello (the Initial CRYPTO stream) into a server handshake that takes tickets: every
// extension is parsed, the pre_shared_key offer and its binder among them. Must never crash.
bool ServerHandshake(ByteView in) {
  // The signing key is generated once per process, on the first call, because doing it for every
  // input would slow the run.
  static const std::string pem = [] {
    std::string out;
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    BIO* b = BIO_new(BIO_s_mem());
    if (k && b && PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
      char* d = nullptr;
      const long n = BIO_get_mem_data(b, &d);
      // The memory still belongs to the BIO, so the text is copied out before BIO_free.
      if (n > 0) out.assign(d, static_cast<size_t>(n));
    }
    BIO_free(b);
    EVP_PKEY_free(k);
    return out;
  }();
  tls::QuicServerConfig c;
  c.certificate_chain = {Bytes{0x30, 0x00}};
  c.private_key_pem = pem;
  c.alpn = {"h3"};
  c.transport_parameters = Bytes{0x01, 0x01, 0x00};
  c.ticket_key = TicketKey();
  c.random = Deterministic;
  // Early data taken whenever the hello's other checks pass, to reach its key derivation.
  c.accept_early_data = [](ByteView, ByteView) { return true; };
  tls::QuicServerHandshake h(c);
  (void)h.Provide(tls::QuicLevel::kInitial, in);
  (void)h.TakeOutput();
  return true;
}

// A QUIC ClientHello that offers a ticket of TicketKey(), issued now, with early data or not.
Bytes ResumingHello(bool early) {
  tls::QuicServerHandshake::Ticket t;
  // The issue time is the real clock, so the hello seeds can differ from one run to the next even
  // though their random bytes come from Deterministic.
  t.issued_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  t.cipher_suite = tls::suite::kAes128GcmSha256;
  t.alpn = "h3";
  t.server_name = "fuzz.test";
  // 32 bytes is the SHA-256 output size, matching the cipher suite's hash. The same secret goes
  // into the sealed ticket and into the client's session, as the binder computed by the client has
  // to verify under the one the server unseals.
  t.psk = Bytes(32, 0x42);
  t.transport_parameters = Bytes{0x01, 0x01, 0x00};
  auto session = std::make_shared<tls::Session>();
  session->server_name = "fuzz.test";
  session->cipher_suite = t.cipher_suite;
  session->ticket = tls::SealQuicTicket(TicketKey(), t, Deterministic);
  session->psk = t.psk;
  session->lifetime_seconds = 3600;
  session->received = std::chrono::system_clock::now();
  // For QUIC a ticket that permits early data carries exactly 0xffffffff here (RFC 9001); the
  // amount is limited by flow control instead.
  session->max_early_data = early ? 0xffffffff : 0;
  tls::ClientConfig cc;
  cc.server_name = "fuzz.test";
  cc.hello = tls::QuicHelloSpec({"h3"}, Bytes{0x01, 0x01, 0x00});
  cc.resume = session;
  cc.early_data = early;
  cc.random = Deterministic;
  tls::QuicClientHandshake client(cc);
  if (!client.Start()) return {};
  auto out = client.TakeOutput();
  // The first output is the ClientHello. If the handshake does not start or gives nothing, the
  // seed is left with only its target byte.
  return out.empty() ? Bytes() : out[0].data;
}

// The first bytes of a payload (unauthenticated) choosing where its stream data goes: the
// room must cover exactly the rest of the payload and hold nothing that has arrived.
bool Placement(ByteView in, std::string* why) {
  if (in.size() < 2) return true;
  // The first two bytes, big-endian, say how much payload follows beyond the bytes supplied. For
  // 0x20 0x00 and a 15-byte prefix, total is 8192 + 15 = 8207, so large payloads are covered by
  // short inputs.
  const size_t extra = static_cast<size_t>(in[0]) << 8 | in[1];
  const ByteView prefix = in.subspan(2, std::min<size_t>(in.size() - 2, PacketKeys::kPeekMax));
  const size_t total = prefix.size() + extra;
  TransportParams local;
  local.initial_max_stream_data_bidi_remote = 1 << 20;
  local.initial_max_data = 4 << 20;
  local.initial_max_streams_bidi = 10;
  std::deque<Event> events;
  Streams streams(true, local, 1 << 20, events);
  TransportParams peer;
  peer.initial_max_streams_bidi = 10;
  streams.SetPeerParams(peer);
  // Stream 0 has its first 10 bytes and 10 more ahead of a gap; stream 4 is open.
  const Bytes seen(10, 0x77);
  if (streams.OnStream({0, 0, seen, false}) || streams.OnStream({0, 100, seen, false}) ||
      streams.OnStream({4, 0, {}, false})) {
    return true;
  }
  StreamPlacer placer(streams);
  size_t at = 0;
  std::span<uint8_t> first, second;
  // Declining to place the data is acceptable for any input; the rules below bind only when room
  // was given.
  if (!placer.Place(prefix, total, at, first, second)) return true;
  // `at` is where the stream data starts in the payload. Everything from there to total must fit
  // the two spans exactly, with no byte left over on either side.
  if (!placer.found || at > prefix.size() || placer.size != total - at || first.size() + second.size() != total - at) {
    *why = "the room does not cover the rest of the payload";
    return false;
  }
  // Writes a marker through the whole room, as decryption would. If the room overlapped the first
  // ten bytes of stream 0, the read below would return 0xee in place of 0x77.
  std::fill(first.begin(), first.end(), 0xee);
  std::fill(second.begin(), second.end(), 0xee);
  if (placer.id == 0) {
    uint8_t buf[200];
    bool fin = false;
    auto n = streams.Read(0, buf, fin);
    if (!n || *n < 10 || std::any_of(buf, buf + 10, [](uint8_t b) { return b != 0x77; })) {
      *why = "the room overlaps bytes that arrived";
      return false;
    }
  }
  return true;
}

}  // namespace

bool RunPacketInput(const uint8_t* data, size_t size, std::string* why) {
  if (size == 0) return true;
  const ByteView in(data + 1, size - 1);
  // The numbers must stay in step with those SeedInputs passes to add. Values above 6 wrap, so a
  // first byte of 9 also selects case 2; the default is target 6.
  switch (data[0] % 7) {
    case 0:
      return Frames(in, why);
    case 1:
      return Headers(in, why);
    case 2:
      return Params(in, false, why);
    case 3:
      return Params(in, true, why);
    case 4:
      return Datagram(in);
    case 5:
      return ServerHandshake(in);
    default:
      return Placement(in, why);
  }
}

std::vector<std::vector<uint8_t>> SeedInputs() {
  std::vector<std::vector<uint8_t>> seeds;
  auto add = [&](uint8_t target, ByteView b) {
    std::vector<uint8_t> s = {target};
    s.insert(s.end(), b.begin(), b.end());
    seeds.push_back(std::move(s));
  };
  // Frames of every kind.
  Bytes frames;
  const Bytes data = {1, 2, 3, 4, 5};
  const Bytes token(16, 0xaa);
  for (const Frame& f : std::vector<Frame>{frame::Ping{},
                                           frame::Ack{{{10, 20}, {2, 5}}, 3},
                                           frame::ResetStream{4, 1, 100},
                                           frame::StopSending{4, 2},
                                           frame::Crypto{7, data},
                                           frame::NewToken{data},
                                           frame::Stream{8, 3, data, true},
                                           frame::MaxData{1000},
                                           frame::MaxStreamData{4, 99},
                                           frame::MaxStreams{true, 10},
                                           frame::DataBlocked{5},
                                           frame::StreamDataBlocked{4, 6},
                                           frame::StreamsBlocked{false, 3},
                                           frame::NewConnectionId{2, 1, data, token},
                                           frame::RetireConnectionId{1},
                                           frame::PathChallenge{},
                                           frame::PathResponse{},
                                           frame::ConnectionClose{true, 7, 0, data},
                                           frame::HandshakeDone{},
                                           frame::Datagram{data}}) {
    WriteFrame(frames, f);
  }
  add(0, frames);
  // A client Initial.
  auto keys = PacketKeys::FromSecret(InitialSuite(), InitialSecrets(kDcid).first);
  Bytes initial;
  const size_t pn_offset =
      WriteLongHeader(initial, PacketType::kInitial, kVersion1, kDcid, Bytes{1, 2, 3, 4}, {}, 0, 2);
  WriteFrame(initial, frame::Crypto{0, Bytes(200, 0x16)});
  // Zero bytes are PADDING frames. Filling to 1184 before sealing leaves room for the 16-byte tag,
  // giving the 1200 bytes RFC 9000 requires of a client's Initial datagram.
  initial.resize(1200 - 16, 0);
  if (keys) (void)SealPacket(initial, 0, pn_offset, 2, 0, true, **keys);
  add(1, initial);
  add(4, initial);
  TransportParams p;
  p.initial_max_data = 12345;
  p.initial_source_connection_id = kDcid;
  p.original_destination_connection_id = kDcid;
  add(2, EncodeTransportParams(p));
  add(3, EncodeTransportParams(p));
  // Stream data after an ACK, with and without a length, running past the prefix.
  Bytes placed = {0x20, 0x00};
  WriteFrame(placed, frame::Ack{{{3, 9}}, 1});
  WriteStreamFrameHeader(placed, 0, 10, 0x2000 + 5, false);
  placed.insert(placed.end(), 5, 0x42);
  add(6, placed);
  // Type 0x0c has an offset but no length, so the data runs to the end of the payload: stream 4,
  // offset 128 (0x40 0x80), 0x1000 bytes, none of them in the prefix.
  Bytes bare = {0x10, 0x00, 0x0c, 0x04, 0x40, 0x80};
  add(6, bare);
  // Data over bytes that arrived: no room.
  Bytes over = {0x00, 0x40, 0x0c, 0x00, 0x05};
  add(6, over);
  add(5, ResumingHello(false));
  add(5, ResumingHello(true));
  return seeds;
}

}  // namespace platform::quic::fuzz
