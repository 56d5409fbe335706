/*
 * Runs a TLS client against a scripted server in memory and checks that each error the client
 * reports is a permitted one. A Run holds both ends: Start comes first so the server has the
 * ClientHello, then ToEncrypted or ToConnected moves the handshake on with valid messages, and Raw
 * or SealedItems feeds the fuzz bytes. Check judges the results of those feeds and reads, and its
 * stop flag ends the loops once the client is done. SeedInputs builds inputs in the layout that
 * RunClientInput takes apart.
 */
#include "platform/tls/fuzz/client_fuzz.h"

#include <algorithm>

#include "platform/tls/client.h"
#include "platform/tls/errors.h"
#include "platform/tls/testkit/scripted_server.h"

namespace platform::tls::fuzz {

namespace {

using testkit::ScriptedServer;

ClientConfig Config() {
  ClientConfig c;
  c.server_name = "scripted.test";
  c.hello = DefaultHelloSpec({"h2", "http/1.1"});
  // A TLS 1.3 server may use only what the client offered, so these offers make a compressed
  // certificate, a record size limit or an OCSP staple legal in reply.
  c.hello.extensions.push_back(hello_ext::CompressCertificate{{2}});
  c.hello.extensions.push_back(hello_ext::RecordSizeLimit{16385});
  c.hello.extensions.push_back(hello_ext::StatusRequest{});
  // With the builtin check skipped and a callback that accepts every peer, the handshake can
  // complete on the scripted server's certificate.
  c.verify.skip_builtin = true;
  c.verify.verify = [](const PeerInfo&) -> base::Result<void> { return base::Ok(); };
  c.max_handshake_message = 64 * 1024;
  return c;
}

class Run {
 public:
  Run(std::string* why) : client_(Config()), why_(why) {}

  // Returns false in every case, so callers can end with `return Fail(...)` or `ok || Fail(...)`;
  // a null why_ only drops the text.
  bool Fail(std::string w) {
    if (why_) *why_ = std::move(w);
    return false;
  }

  // Checks one step's result; false on a broken rule. Sets `stop` once the client is done.
  template <class T>
  bool Check(const base::Result<T>& r, bool server_keys, bool& stop) {
    if (r) return true;
    stop = true;
    const base::Error& e = r.error();
    // An end of stream is the one error allowed to carry no alert, so it skips the checks below.
    if (base::IsEof(e) || e.Is(base::ErrorKind::kUnexpectedEof)) return true;
    const AlertInfo* a = AlertOf(e);
    if (!a) return Fail("error without an alert: " + e.Text());
    if (!client_.Failed()) return Fail("error but the client is not failed: " + e.Text());
    // Only an alert the client raised itself has to appear in its output; one received from the
    // peer needs no answer.
    if (!a->from_peer) {
      if (!client_.HasOutput()) return Fail("no alert sent for: " + e.Text());
      // Without server keys the server is not asked to open the output, so its presence is all
      // that gets checked. With them, the last record must be exactly two bytes, level 2 and the
      // reported code: {2, 10} for alert 10.
      if (server_keys) {
        if (!server_.FromClient(client_.TakeOutput())) return Fail("the alert record does not open");
        const auto& recs = server_.ClientRecords();
        if (recs.empty() || recs.back().first != ContentType::kAlert || recs.back().second.size() != 2 ||
            recs.back().second[0] != 2 || recs.back().second[1] != static_cast<uint8_t>(a->alert)) {
          return Fail("the last record is not the fatal alert of: " + e.Text());
        }
      }
    }
    // A lone handshake type byte is shorter than a record header, so a refusal here stems from the
    // earlier failure and not from the byte.
    if (client_.Feed(Bytes{22}).has_value()) return Fail("the failure is not sticky");
    return true;
  }

  // Reads until the client needs input.
  bool Drain(bool& stop) {
    uint8_t buf[4096];
    for (int i = 0; i < 1000 && !stop; ++i) {
      auto r = client_.Read(buf);
      if (!Check(r, true, stop)) return false;
      // stop is tested first because after an error r holds no value to dereference; a zero count
      // means more input is needed.
      if (stop || *r == 0) break;
    }
    // Record sequence numbers are implicit in TLS 1.3, so output left by reading must reach the
    // server or later client records would not open. After a stop, Check has already dealt with
    // the output.
    if (!stop && client_.HasOutput() && !server_.FromClient(client_.TakeOutput())) {
      return Fail("the client's output does not open");
    }
    return true;
  }

  bool Start() {
    if (!client_.Start()) return Fail("start failed");
    return server_.FromClient(client_.TakeOutput()).has_value() || Fail("hello not parsed");
  }

  // Needs Start to have run. These messages are valid, so a refusal is reported directly as a
  // broken rule instead of going through Check.
  bool ToEncrypted() {
    auto hello = server_.Hello();
    if (!hello) return Fail("server hello");
    if (!client_.Feed(*hello)) return Fail("a valid ServerHello was refused");
    return true;
  }

  bool ToConnected() {
    if (!ToEncrypted()) return false;
    auto flight = server_.Flight();
    if (!flight || !client_.Feed(*flight) || !client_.HandshakeDone()) return Fail("a valid flight was refused");
    return server_.FromClient(client_.TakeOutput()).has_value() || Fail("client finished");
  }

  // Feeds [type, length, content] items sealed under the server's current keys.
  bool SealedItems(ByteReader in, bool connected) {
    bool stop = false;
    while (!in.Empty() && !stop) {
      uint8_t type = 0;
      uint16_t len = 0;
      in.U8(type);
      in.U16(len);
      ByteView content;
      // A length beyond the remaining input takes what is left, and the fresh reader ends the
      // loop: a declared length of 10 with 3 bytes left gives a 3-byte record.
      if (!in.Take(len, content)) content = in.Rest(), in = ByteReader();
      // Keeping one byte over the limit leaves oversized plaintext within reach while bounding the
      // record.
      if (content.size() > kMaxPlaintext + 1) content = content.first(kMaxPlaintext + 1);
      Bytes rec = server_.Seal(static_cast<ContentType>(type), content);
      if (!Check(client_.Feed(rec), true, stop)) return false;
      if (connected && !stop && !Drain(stop)) return false;
      // The input itself may complete the handshake. Reading then starts with the next item, as
      // this test comes after the drain.
      if (!stop && !connected && client_.HandshakeDone()) connected = true;
    }
    return true;
  }

  bool Raw(ByteView in, size_t piece, bool server_keys, bool connected) {
    bool stop = false;
    // A piece of zero would never advance the loop. With a piece of 4, ten bytes arrive as 4, 4
    // and 2.
    piece = std::max<size_t>(piece, 1);
    for (size_t at = 0; at < in.size() && !stop; at += piece) {
      ByteView p = in.subspan(at, std::min(piece, in.size() - at));
      if (!Check(client_.Feed(p), server_keys, stop)) return false;
      if (connected && !stop && !Drain(stop)) return false;
    }
    // A client still running is also told that the stream ended, so input cut off inside a record
    // or message gets judged too.
    if (!stop) {
      if (!Check(client_.FeedEof(), server_keys, stop)) return false;
      if (connected && !stop && !Drain(stop)) return false;
    }
    return true;
  }

  Client client_;
  ScriptedServer server_;
  std::string* why_;
};

// Writes the three-byte header that SealedItems reads, with the length high byte first; content
// must stay under 65536 bytes to fit it.
Bytes Item(uint8_t type, ByteView content) {
  Bytes b = {type, static_cast<uint8_t>(content.size() >> 8), static_cast<uint8_t>(content.size())};
  Append(b, content);
  return b;
}

Bytes HandshakeItem(HandshakeType t, ByteView body) {
  return Item(static_cast<uint8_t>(ContentType::kHandshake), ScriptedServer::Message(t, body));
}

}  // namespace

bool RunClientInput(const uint8_t* data, size_t size, std::string* why) {
  if (size == 0) return true;
  // The remainder maps any first byte to a phase, so 5 runs as phase 1.
  const uint8_t mode = data[0] % 4;
  ByteView in(data + 1, size - 1);
  Run run(why);
  if (!run.Start()) return false;
  switch (mode) {
    case 0: {
      // The addition is done in int, so 255 gives pieces of 256 bytes and does not wrap to zero.
      size_t piece = in.empty() ? 1 : in[0] + 1;
      return run.Raw(in.empty() ? in : in.subspan(1), piece, false, false);
    }
    case 1:
      if (!run.ToEncrypted()) return false;
      return run.SealedItems(ByteReader(in), false);
    case 2:
      if (!run.ToConnected()) return false;
      return run.SealedItems(ByteReader(in), true);
    default:
      if (!run.ToConnected()) return false;
      return run.Raw(in, in.empty() ? 1 : (in[0] % 64) + 1, true, true);
  }
}

std::vector<std::vector<uint8_t>> SeedInputs() {
  std::vector<Bytes> seeds;
  ScriptedServer srv;  // only for its certificate

  // Phase 0: a ServerHello with an X25519 share, a HelloRetryRequest, an alert.
  {
    // The extension block is 0x2e = 46 bytes: 6 for supported_versions and 40 for key_share (4 of
    // header, 2 of group, 2 of length, 32 of key).
    Bytes sh_body = HexDecode(
        "0303"
        "1111111111111111111111111111111111111111111111111111111111111111"
        "00"
        "1301"
        "00"
        "002e"
        "002b00020304"
        "00330024001d0020"
        "0900000000000000000000000000000000000000000000000000000000000000");
    Bytes rec =
        ScriptedServer::Plain(ContentType::kHandshake, ScriptedServer::Message(HandshakeType::kServerHello, sh_body));
    // Pieces of 256 bytes deliver this 95-byte record in a single Feed.
    Bytes s = {0, 255};
    Append(s, rec);
    seeds.push_back(s);
    Bytes hrr_body = HexDecode(
        "0303"
        "cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c"
        "00"
        "1301"
        "00"
        "000c"
        "002b00020304"
        "003300020017");
    // Pieces of 8 bytes split the input inside the handshake header, which follows the 5-byte
    // record header.
    s = {0, 7};
    Append(s, ScriptedServer::Plain(ContentType::kHandshake,
                                    ScriptedServer::Message(HandshakeType::kServerHello, hrr_body)));
    seeds.push_back(s);
    // One byte per Feed, ending in a fatal alert from the peer, which takes the from_peer path in
    // Check.
    s = {0, 0};
    Append(s, ScriptedServer::Plain(ContentType::kAlert, Bytes{2, 40}));
    seeds.push_back(s);
  }
  // Phase 1: the encrypted handshake messages.
  {
    Bytes cert;
    ByteWriter w(cert);
    w.U8(0);
    auto l = w.Open(3);
    auto c = w.Open(3);
    w.Raw(srv.certificate());
    w.Close(c);
    w.U16(0);
    w.Close(l);
    Bytes s = {1};
    Append(s, HandshakeItem(HandshakeType::kEncryptedExtensions, HexDecode("000b"
                                                                           "0010 0005 0003 026832"
                                                                           "001c 0002 4001")));
    Append(s, Item(20, Bytes{1}));
    Append(s, HandshakeItem(HandshakeType::kCertificate, cert));
    // Scheme 0x0807 and length 0x0040 come first, so 68 bytes leave 64 for a filler signature that
    // is not computed from any transcript.
    Bytes cv = {0x08, 0x07, 0x00, 0x40};
    cv.resize(68, 0x5a);
    Append(s, HandshakeItem(HandshakeType::kCertificateVerify, cv));
    Append(s, HandshakeItem(HandshakeType::kFinished, Bytes(32, 0)));
    seeds.push_back(s);
    s = {1};
    Append(s, HandshakeItem(HandshakeType::kEncryptedExtensions, Bytes{0, 0}));
    Append(s, HandshakeItem(HandshakeType::kCertificateRequest, HexDecode("00 0008 000d 0004 0002 0807")));
    // Names algorithm 2, the one Config offers, and declares 16 bytes uncompressed against the 4
    // it carries.
    Append(s, HandshakeItem(HandshakeType::kCompressedCertificate, HexDecode("0002 000010 000004 0b038001")));
    seeds.push_back(s);
  }
  // Phase 2: after the handshake.
  {
    Bytes s = {2};
    Append(s, HandshakeItem(HandshakeType::kNewSessionTicket, HexDecode("00001c20 00000001 01 09 0003 010203 0000")));
    // A ticket that allows early data.
    Append(s, HandshakeItem(HandshakeType::kNewSessionTicket,
                            HexDecode("00001c20 00000001 01 09 0003 010203 0008 002a0004ffffffff")));
    // A body of 1 asks the client to update its own keys as well, so it owes a reply that Drain
    // passes to the server.
    Append(s, HandshakeItem(HandshakeType::kKeyUpdate, Bytes{1}));
    Append(s, Item(23, AsBytes("data")));
    Append(s, Item(21, Bytes{1, 0}));
    seeds.push_back(s);
    s = {2};
    Append(s, Item(23, {}));
    Append(s, Item(21, Bytes{2, 10}));
    seeds.push_back(s);
  }
  // Phase 3: raw bytes after the handshake.
  seeds.push_back(HexDecode("03 05 1703030020 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"));
  seeds.push_back(HexDecode("03 00 15030300020100"));
  return seeds;
}

}  // namespace platform::tls::fuzz
