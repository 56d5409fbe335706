// The client's state machine against a server played by the test, byte by byte.
#include "platform/tls/client.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/tls/errors.h"
#include "platform/tls/testkit/scripted_server.h"

namespace platform::tls {
namespace {

using testkit::ExtensionBytes;
using testkit::ScriptedServer;
using testkit::ServerHelloOptions;

// Drives one client through TLS 1.3 handshakes, reads, key updates, closes and failures against a
// scripted server living in the same process. The fixture owns the server, whose keys and record
// counters advance with each message, so sealed bytes must be fed in the order they were made.
// Begin delivers the ClientHello and Handshake goes on to the connected state; tests that need an
// unusual server answer call Begin and feed the rest themselves. Two tables of misbehaviour, one
// for the handshake and one for the time after it, run through parameterized tests that compare
// the returned error with the alert sent.
std::string Text(ByteView b) { return std::string(b.begin(), b.end()); }

// GoogleTest builds a new fixture for each test, so every test starts with an unused server. The
// client is made in the test body, because many tests change the configuration first.
class ClientTest : public ::testing::Test {
 protected:
  ClientConfig Config() {
    ClientConfig c;
    c.server_name = "scripted.test";
    c.hello = DefaultHelloSpec({"h2", "http/1.1"});
    c.verify.skip_builtin = true;
    const Bytes cert = srv_.certificate();
    // The certificate is captured by value, so the callback holds its own copy. Requiring a chain
    // of exactly this one certificate shows that the engine passes on what the server sent,
    // although the built-in check is off.
    c.verify.verify = [cert](const PeerInfo& info) -> base::Result<void> {
      if (info.chain.size() != 1 || info.chain[0] != cert) return base::Fail("unexpected chain");
      return base::Ok();
    };
    return c;
  }

  // Starts the client and hands its ClientHello to the server.
  void Begin(Client& c) {
    // A failed ASSERT in a helper returns from the helper alone; the calling test carries on and
    // is still reported as failed.
    ASSERT_TRUE(c.Start().has_value());
    ASSERT_TRUE(srv_.FromClient(c.TakeOutput()).has_value());
  }

  void Handshake(Client& c, const ServerHelloOptions& o = {}) {
    Begin(c);
    // The server answers from the ClientHello it was given in Begin, so the order cannot be
    // swapped. Its flight comes later still, as it is sealed with keys that depend on this
    // ServerHello.
    auto hello = srv_.Hello(o);
    ASSERT_TRUE(hello.has_value());
    ASSERT_TRUE(c.Feed(*hello).has_value());
    auto flight = srv_.Flight();
    ASSERT_TRUE(flight.has_value());
    auto r = c.Feed(*flight);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    ASSERT_TRUE(c.HandshakeDone());
    // Hands the client's Finished to the server and empties the output, so what a test takes next
    // is only what it caused itself. It also brings the server up to date before it has to open
    // application records.
    ASSERT_TRUE(srv_.FromClient(c.TakeOutput()).has_value());
  }

  // The alert the client sent last, as the server decrypted it.
  std::optional<Alert> SentAlert(Client& c) {
    if (!srv_.FromClient(c.TakeOutput())) return std::nullopt;
    const auto& recs = srv_.ClientRecords();
    // Only a final record that is a two-byte alert counts; the second byte is its description.
    // Anything sent after the alert would make this nullopt.
    if (recs.empty() || recs.back().first != ContentType::kAlert || recs.back().second.size() != 2) return std::nullopt;
    return static_cast<Alert>(recs.back().second[1]);
  }

  ScriptedServer srv_;
};

TEST_F(ClientTest, HandshakeAndDataBothWays) {
  Client c(Config());
  Handshake(c);
  EXPECT_EQ(c.state().version, kVersionTls13);
  EXPECT_EQ(c.state().cipher_suite, suite::kAes128GcmSha256);
  EXPECT_EQ(c.state().group, group::kX25519);
  auto ev = c.NextEvent();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->type, EventType::kHandshakeDone);
  // The client's second flight: its Finished, after a change_cipher_spec in compatibility mode.
  ASSERT_FALSE(srv_.ClientMessages().empty());
  // Index 0 of a handshake message is its type byte, followed by a three-byte length and the body.
  EXPECT_EQ(srv_.ClientMessages().back()[0], static_cast<uint8_t>(HandshakeType::kFinished));

  ASSERT_TRUE(c.Write(AsBytes("ping")).has_value());
  ASSERT_TRUE(srv_.FromClient(c.TakeOutput()).has_value());
  EXPECT_EQ(srv_.ClientRecords().back().first, ContentType::kApplicationData);
  EXPECT_EQ(Text(srv_.ClientRecords().back().second), "ping");

  ASSERT_TRUE(c.Feed(srv_.Seal(ContentType::kApplicationData, AsBytes("pong"))).has_value());
  uint8_t buf[16];
  auto n = c.Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(Text(ByteView(buf, *n)), "pong");
  // With the one record consumed and the transport still open, 0 means that more input is needed,
  // not that the stream has ended.
  EXPECT_EQ(*c.Read(buf), 0u);
}

TEST_F(ClientTest, PendingViewsAfterPartialRead) {
  Client c(Config());
  Handshake(c);
  Bytes first = srv_.Seal(ContentType::kApplicationData, AsBytes("0123456789"));
  Bytes second = srv_.Seal(ContentType::kApplicationData, AsBytes("abcdef"));
  Bytes both = first;
  Append(both, second);
  ASSERT_TRUE(c.Feed(both).has_value());
  uint8_t buf[4];
  // Four of the record's ten bytes fit, so the other six wait as plaintext. The second record must
  // stay sealed, because Read opens a record only when the plaintext before it is used up.
  ASSERT_EQ(*c.Read(buf), 4u);
  EXPECT_EQ(Text(c.PendingPlaintext()), "456789");
  EXPECT_TRUE(std::equal(second.begin(), second.end(), c.PendingRaw().begin(), c.PendingRaw().end()));

  // After the views are taken, bytes that are no TLS records at all (as after a switch to
  // the raw stream) are only buffered, never decrypted.
  EXPECT_EQ(Text(c.TakePendingPlaintext()), "456789");
  EXPECT_EQ(c.TakePendingRaw(), second);
  // Looks like an application data header with a length of 0xffff, or 65535, far above the record
  // limit. Feed would refuse it if it parsed input after the handshake, so success shows that it
  // merely stores the bytes.
  const Bytes junk = {0x17, 0x03, 0x03, 0xff, 0xff, 1, 2, 3};
  ASSERT_TRUE(c.Feed(junk).has_value());
  EXPECT_EQ(c.TakePendingRaw(), junk);
}

TEST_F(ClientTest, ReadGoesOnFromRecordToRecord) {
  Client c(Config());
  Handshake(c);
  Bytes in = srv_.Seal(ContentType::kApplicationData, AsBytes("ab"));
  Append(in, srv_.Seal(ContentType::kApplicationData, {}));  // empty records are allowed
  Append(in, srv_.Seal(ContentType::kApplicationData, AsBytes("cd")));
  ASSERT_TRUE(c.Feed(in).has_value());
  std::string got;
  uint8_t buf[1];
  while (true) {
    auto n = c.Read(buf);
    ASSERT_TRUE(n.has_value());
    // A result of 0 ends the loop, so the empty record in the middle must be skipped inside Read.
    // Returning 0 for it would stop the loop at "ab".
    if (*n == 0) break;
    got += static_cast<char>(buf[0]);
  }
  EXPECT_EQ(got, "abcd");
}

// Records are decrypted straight into the reader's buffer as far as it reaches; the rest of
// a record waits for the next read. Every buffer size reads the same stream, across a full
// record, a KeyUpdate (a record that is no data) and the records under the new keys (one
// connection, one size after the other), fed through the engine's input space in chunks that cut records anywhere.
TEST_F(ClientTest, ReadsOfEverySizeGetTheSameStream) {
  Client c(Config());
  Handshake(c);
  // The sizes straddle 16384, the largest plaintext of a record: one byte less leaves a remainder,
  // the exact size and anything above take the record whole. 1 and 7 need many reads for each
  // record.
  for (size_t size : {size_t{1}, size_t{7}, size_t{16383}, size_t{16384}, size_t{16385}, size_t{65536}}) {
    SCOPED_TRACE(size);
    std::string want;
    Bytes in;
    for (int i = 0; i < 3; ++i) {
      // Gives records of 1000, 16384 and 1002 bytes, filled with 'a', 'b' and 'c', so each round
      // expects 18386 bytes and a misplaced piece shows up in the comparison.
      std::string chunk(i == 1 ? 16384 : 1000 + i, static_cast<char>('a' + i));
      want += chunk;
      Append(in, srv_.Seal(ContentType::kApplicationData, AsBytes(chunk)));
      // Comes right after the full record, so the third record is sealed under the next keys and
      // opens only if Read handled the update on its way.
      if (i == 1) Append(in, srv_.KeyUpdate(/*request_peer=*/false));
    }
    std::string got;
    std::vector<uint8_t> buf(size);
    for (size_t at = 0; at < in.size();) {
      const size_t n = std::min<size_t>(4099, in.size() - at);
      // The span is valid until the next call on the engine, so it is requested anew for each
      // chunk and filled before CommitInput. A chunk is at most 4099 bytes and fits in the 8192
      // asked for.
      auto space = c.InputSpace(8192);
      std::memcpy(space.data(), in.data() + at, n);
      ASSERT_TRUE(c.CommitInput(n).has_value());
      at += n;
      // Drains what can be read before more input arrives. While a record is still incomplete the
      // first Read gives 0, and the outer loop brings the next chunk.
      while (true) {
        auto r = c.Read(buf);
        ASSERT_TRUE(r.has_value()) << r.error().Text();
        if (*r == 0) break;
        got.append(reinterpret_cast<const char*>(buf.data()), *r);
      }
    }
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    // Nothing sealed may be left over, since the next size goes on with the same connection and
    // its keys.
    EXPECT_TRUE(c.PendingRaw().empty());
  }
}

TEST_F(ClientTest, KeyUpdateRequestIsAnsweredAndKeysMove) {
  Client c(Config());
  Handshake(c);
  Bytes in = srv_.KeyUpdate(/*request_peer=*/true);
  // Sealed after the KeyUpdate and therefore under the server's new keys, so reading it proves
  // that the client moved its receiving keys.
  Append(in, srv_.Seal(ContentType::kApplicationData, AsBytes("after")));
  ASSERT_TRUE(c.Feed(in).has_value());
  uint8_t buf[16];
  auto n = c.Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(Text(ByteView(buf, *n)), "after");
  // The Read above processed the request, and so the answer is already queued when this data is
  // written.
  ASSERT_TRUE(c.Write(AsBytes("x")).has_value());
  // The answer (update_not_requested) comes first; the data follows under the new keys,
  // which the server opens only if it moved to them too.
  auto r = srv_.FromClient(c.TakeOutput());
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  const auto& recs = srv_.ClientRecords();
  ASSERT_GE(recs.size(), 2u);
  // A whole KeyUpdate message: type 24, three length bytes giving 1, and the value 0 for
  // update_not_requested. Answering with 1 would ask the server for yet another update.
  EXPECT_EQ(recs[recs.size() - 2].second, (Bytes{24, 0, 0, 1, 0}));
  EXPECT_EQ(Text(recs.back().second), "x");
}

TEST_F(ClientTest, AlertsAndCloseNotify) {
  Client c(Config());
  Handshake(c);
  Bytes in = srv_.Seal(ContentType::kApplicationData, AsBytes("bye"));
  // {1, 0} is a warning-level close_notify.
  Append(in, srv_.Seal(ContentType::kAlert, Bytes{1, 0}));
  ASSERT_TRUE(c.Feed(in).has_value());
  uint8_t buf[8];
  EXPECT_EQ(*c.Read(buf), 3u);  // data before close_notify still arrives
  auto end = c.Read(buf);
  ASSERT_FALSE(end.has_value());
  // An authenticated close gives the ordinary end of stream. It must be told apart from a
  // truncation, and it does not put the connection into the failed state.
  EXPECT_TRUE(base::IsEof(end.error()));
  EXPECT_FALSE(IsTruncation(end.error()));
  EXPECT_FALSE(c.Failed());
}

TEST_F(ClientTest, EndOfTransportInsideARecordIsUnexpected) {
  Client c(Config());
  Handshake(c);
  Bytes rec = srv_.Seal(ContentType::kApplicationData, AsBytes("cut"));
  // One byte short, the record can never be completed. Feed and FeedEof still succeed, because the
  // loss is reported by Read.
  rec.pop_back();
  ASSERT_TRUE(c.Feed(rec).has_value());
  ASSERT_TRUE(c.FeedEof().has_value());
  uint8_t buf[8];
  auto r = c.Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kUnexpectedEof));
  // Both ways of losing the transport have the kind kUnexpectedEof; IsTruncation picks out the one
  // at a record boundary, which this is not.
  EXPECT_FALSE(IsTruncation(r.error()));
}

// Without close_notify the end is a truncation, not the end of the stream: the data before
// it still arrives, every later read reports it, and writing may go on.
TEST_F(ClientTest, EndOfTransportAtARecordBoundaryIsTruncation) {
  Client c(Config());
  Handshake(c);
  ASSERT_TRUE(c.Feed(srv_.Seal(ContentType::kApplicationData, AsBytes("last"))).has_value());
  ASSERT_TRUE(c.FeedEof().has_value());
  uint8_t buf[8];
  auto n = c.Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(Text(ByteView(buf, *n)), "last");
  // Asks twice to show that the truncation is reported again rather than turning into 0 or an end
  // of stream.
  for (int i = 0; i < 2; ++i) {
    auto r = c.Read(buf);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(IsTruncation(r.error())) << r.error().Text();
    EXPECT_FALSE(base::IsEof(r.error()));
    EXPECT_TRUE(r.error().Is(base::ErrorKind::kUnexpectedEof));
  }
  EXPECT_FALSE(c.Failed());
  EXPECT_TRUE(c.Write(AsBytes("still")).has_value());
}

TEST_F(ClientTest, HelloRetryRequestWithCookie) {
  Client c(Config());
  Begin(c);
  // Copied before the retry, because back() will name the second ClientHello once that arrives.
  const Bytes first_hello = srv_.ClientMessages().back();
  ServerHelloOptions hrr;
  hrr.hello_retry = true;
  hrr.group = group::kSecp256r1;
  hrr.cookie = {0xc0, 0x01, 0xe5};
  auto r = srv_.Hello(hrr);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(c.Feed(*r).has_value());
  ASSERT_TRUE(srv_.FromClient(c.TakeOutput()).has_value());
  ASSERT_EQ(srv_.ClientMessages().size(), 2u);
  auto ch1 = testkit::ParseClientHello(first_hello);
  auto ch2 = testkit::ParseClientHello(srv_.ClientMessages().back());
  ASSERT_TRUE(ch1.has_value() && ch2.has_value());
  // The second ClientHello continues the first, so random and session id must not be drawn again;
  // the server compares or echoes them across the retry.
  EXPECT_EQ(ch2->random, ch1->random);
  EXPECT_EQ(ch2->session_id, ch1->session_id);
  // The new hello carries a share for the requested group alone, replacing those sent at first.
  ASSERT_EQ(ch2->key_shares.size(), 1u);
  EXPECT_EQ(ch2->key_shares[0].first, group::kSecp256r1);
  ASSERT_NE(ch2->Extension(ext::kCookie), nullptr);
  // The cookie goes back unchanged behind its two-byte length: 0, 3 and then the three bytes.
  EXPECT_EQ(*ch2->Extension(ext::kCookie), (Bytes{0, 3, 0xc0, 0x01, 0xe5}));
  EXPECT_EQ(c.RawClientHello().size(), srv_.ClientMessages().back().size());

  ServerHelloOptions sh;
  // The final ServerHello has to stay with the group that the retry asked for, since that is the
  // one share the client now holds.
  sh.group = group::kSecp256r1;
  r = srv_.Hello(sh);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(c.Feed(*r).has_value());
  auto flight = srv_.Flight();
  ASSERT_TRUE(flight.has_value());
  auto done = c.Feed(*flight);
  ASSERT_TRUE(done.has_value()) << done.error().Text();
  EXPECT_TRUE(c.HandshakeDone());
  EXPECT_TRUE(c.state().hello_retry);
  EXPECT_EQ(c.state().group, group::kSecp256r1);
}

TEST_F(ClientTest, HelloRetryRequestWithOnlyACookieKeepsTheShares) {
  Client c(Config());
  Begin(c);
  auto ch1 = testkit::ParseClientHello(srv_.ClientMessages().back());
  ServerHelloOptions hrr;
  hrr.hello_retry = true;
  // The cookie is then the sole change requested. That is enough for a valid retry, unlike the
  // retry_without_change case below, which has neither a group nor a cookie.
  hrr.retry_without_group = true;
  hrr.cookie = {1, 2, 3, 4};
  ASSERT_TRUE(c.Feed(*srv_.Hello(hrr)).has_value());
  ASSERT_TRUE(srv_.FromClient(c.TakeOutput()).has_value());
  auto ch2 = testkit::ParseClientHello(srv_.ClientMessages().back());
  ASSERT_TRUE(ch1.has_value() && ch2.has_value());
  // No group was requested, so the same public keys go out again and the later handshake must
  // still work with their private halves.
  EXPECT_EQ(ch2->key_shares, ch1->key_shares);
  ASSERT_TRUE(c.Feed(*srv_.Hello()).has_value());
  auto done = c.Feed(*srv_.Flight());
  ASSERT_TRUE(done.has_value()) << done.error().Text();
}

// How the server misbehaves, and what the client must answer.
struct BadServerCase {
  // Becomes part of the test's name, so it must be unique in the table and use only letters,
  // digits and underscores.
  const char* name;
  std::function<Bytes(ScriptedServer&)> input;  // fed after the ClientHello
  Alert alert;
  // True when `alert` is one the server sent. The client then reports it but sends none of its
  // own.
  bool from_peer = false;
};

// Lets a table entry state just the options that differ from the defaults.
ServerHelloOptions With(std::function<void(ServerHelloOptions&)> f) {
  ServerHelloOptions o;
  f(o);
  return o;
}

Bytes Concat(Bytes a, const Bytes& b) {
  Append(a, b);
  return a;
}

// Repeats identical bytes, which suits plaintext records. Sealed records depend on a sequence
// number, so copies of one would not decrypt; tests that need several seal each in turn.
Bytes Repeat(const Bytes& record, int n) {
  Bytes out;
  for (int i = 0; i < n; ++i) Append(out, record);
  return out;
}

// Open reserves a two-byte length and Close fills it in, so each extension is closed before the
// list around it. With ALPN "h2" alone, the contents take 5 bytes, the list 2 + 2 + 5 = 9, and the
// body 11. Nothing checks for duplicates or meaning, which lets cases build lists that a client
// must refuse.
Bytes EncryptedExtensions(const ExtensionBytes& exts) {
  Bytes body;
  ByteWriter w(body);
  auto m = w.Open(2);
  for (const auto& [t, b] : exts) {
    w.U16(t);
    auto x = w.Open(2);
    w.Raw(b);
    w.Close(x);
  }
  w.Close(m);
  return ScriptedServer::Message(HandshakeType::kEncryptedExtensions, body);
}

// The two-byte length 3 covers the protocol list, which holds one name: its length byte 2 and then
// "h2".
const Bytes kAlpnH2 = {0, 3, 2, 'h', '2'};

// Each entry holds a function rather than ready bytes, because the server can answer only after it
// has the ClientHello of the running test. The alert tells similar refusals apart, such as
// illegal_parameter for a value that breaks the rules and unsupported_extension for something the
// client did not offer.
std::vector<BadServerCase> BadServerCases() {
  using S = ScriptedServer;
  // The options are captured by value, since the returned function runs long after this one has
  // returned.
  auto hello = [](ServerHelloOptions o) { return [o](S& s) { return *s.Hello(o); }; };
  auto after_hello = [](std::function<Bytes(S&)> more) {
    return [more](S& s) {
      Bytes hello = *s.Hello();  // first: it sets up the keys `more` seals with
      return Concat(hello, more(s));
    };
  };
  return {
      {"session_id_not_echoed", hello(With([](auto& o) { o.session_id = Bytes(32, 7); })), Alert::kIllegalParameter},
      {"suite_not_offered", hello(With([](auto& o) { o.suite = 0x1304; })), Alert::kIllegalParameter},
      {"tls11", hello(With([](auto& o) {
         // Without a selected version the ServerHello is judged by its legacy version field, here
         // TLS 1.1.
         o.selected_version.reset();
         o.legacy_version = kVersionTls11;
       })),
       Alert::kProtocolVersion},
      {"downgrade_sentinel", hello(With([](auto& o) {
         o.selected_version.reset();
         // A TLS 1.2 suite, to go with the version that the hello now names. The refusal then
         // rests on the random below.
         o.suite = suite::kEcdheRsaAes128GcmSha256;
         std::array<uint8_t, 32> r{};
         // Fills bytes 24 to 31, the last eight of the 32-byte random. A server that supports TLS
         // 1.3 puts this mark there when it settles for TLS 1.2, so a client that offered 1.3 must
         // stop.
         std::memcpy(r.data() + 24, "DOWNGRD\x01", 8);
         o.random = r;
       })),
       Alert::kIllegalParameter},
      {"supported_versions_tls12", hello(With([](auto& o) { o.selected_version = kVersionTls12; })),
       Alert::kIllegalParameter},
      {"unsolicited_extension", hello(With([](auto& o) {
         o.extra_extensions = {{0x1234, {}}};
       })),
       Alert::kUnsupportedExtension},
      {"tls13_suite_with_tls12", hello(With([](auto& o) { o.selected_version.reset(); })), Alert::kIllegalParameter},
      {"retry_for_a_sent_share", hello(With([](auto& o) {
         // The client already sent an X25519 share, so a retry for that group would bring nothing
         // new.
         o.hello_retry = true;
         o.group = group::kX25519;
       })),
       Alert::kIllegalParameter},
      {"retry_without_change", hello(With([](auto& o) {
         o.hello_retry = true;
         o.retry_without_group = true;
       })),
       Alert::kIllegalParameter},
      {"second_retry",
       [](S& s) {
         ServerHelloOptions o;
         o.hello_retry = true;
         o.group = group::kSecp256r1;
         Bytes in = *s.Hello(o);
         // A different group makes the second request a meaningful one in itself, so it is refused
         // for being second. Both arrive in one Feed, and the client handles the first before it
         // meets the other.
         o.group = group::kSecp384r1;
         return Concat(in, *s.Hello(o));
       },
       Alert::kUnexpectedMessage},
      {"share_of_an_unsent_group", hello(With([](auto& o) { o.group = group::kSecp384r1; })), Alert::kIllegalParameter},
      {"plaintext_fatal_alert",
       [](S&) {
         // Level 2 is fatal and 40 is handshake_failure. It comes in the clear, as no keys exist
         // yet.
         return S::Plain(ContentType::kAlert, Bytes{2, 40});
       },
       Alert::kHandshakeFailure, true},
      {"unknown_record_type", [](S&) { return S::Plain(static_cast<ContentType>(99), Bytes{1}); },
       Alert::kUnexpectedMessage},
      {"oversized_record", [](S&) { return S::Plain(ContentType::kHandshake, Bytes(16385, 2)); },
       Alert::kRecordOverflow},
      {"empty_handshake_record", [](S&) { return S::Plain(ContentType::kHandshake, {}); }, Alert::kUnexpectedMessage},
      {"message_after_key_change",
       [](S& s) {
         Bytes rec = *s.Hello();
         Bytes extra = EncryptedExtensions({});
         // Drops the five-byte record header so that ServerHello and EncryptedExtensions can share
         // one plaintext record. The keys change after the ServerHello, which must therefore end
         // its record; accepting the rest would take an unprotected message as a protected one.
         Bytes merged(rec.begin() + 5, rec.end());
         Append(merged, extra);
         return S::Plain(ContentType::kHandshake, merged);
       },
       Alert::kUnexpectedMessage},
      {"ee_duplicate_extension", after_hello([](S& s) {
         return s.SealHandshake(EncryptedExtensions({{ext::kAlpn, kAlpnH2}, {ext::kAlpn, kAlpnH2}}));
       }),
       Alert::kIllegalParameter},
      {"ee_unoffered_extension", after_hello([](S& s) {
         return s.SealHandshake(EncryptedExtensions({{0x4321, {}}}));
       }),
       Alert::kUnsupportedExtension},
      {"ee_alpn_not_offered", after_hello([](S& s) {
         return s.SealHandshake(EncryptedExtensions({{ext::kAlpn, {0, 4, 3, 'f', 't', 'p'}}}));
       }),
       Alert::kIllegalParameter},
      {"ee_key_share", after_hello([](S& s) {
         // The client did offer key_share, so this is not an unknown extension. It belongs in the
         // ServerHello, hence illegal_parameter.
         return s.SealHandshake(EncryptedExtensions({{ext::kKeyShare, {}}}));
       }),
       Alert::kIllegalParameter},
      {"certificate_before_ee", after_hello([](S& s) {
         // A well-formed body with an empty context and an empty list, so the message is refused
         // for its position alone.
         return s.SealHandshake(S::Message(HandshakeType::kCertificate, Bytes{0, 0, 0, 0}));
       }),
       Alert::kUnexpectedMessage},
      {"empty_certificate", after_hello([](S& s) {
         // EncryptedExtensions goes first so that the certificate arrives in its proper place and
         // its empty list is what fails.
         Bytes m = EncryptedExtensions({});
         Append(m, S::Message(HandshakeType::kCertificate, Bytes{0, 0, 0, 0}));
         return s.SealHandshake(m);
       }),
       Alert::kDecodeError},
      {"certificate_with_context", after_hello([](S& s) {
         Bytes m = EncryptedExtensions({});
         // Context length 1, the context byte 9, then an empty list. The context has to be checked
         // before the list, as the empty list would give decode_error instead.
         Append(m, S::Message(HandshakeType::kCertificate, Bytes{1, 9, 0, 0, 0}));
         return s.SealHandshake(m);
       }),
       Alert::kIllegalParameter},
      {"truncated_message_body", after_hello([](S& s) {
         // The list claims five bytes while one follows, so parsing must stop at the message's
         // end.
         return s.SealHandshake(S::Message(HandshakeType::kEncryptedExtensions, Bytes{0, 5, 0}));
       }),
       Alert::kDecodeError},
      {"application_data_in_handshake",
       after_hello([](S& s) { return s.Seal(ContentType::kApplicationData, AsBytes("early")); }),
       Alert::kUnexpectedMessage},
      {"tampered_record", after_hello([](S& s) {
         Bytes r = *s.Flight();
         // Byte 20 lies beyond the five-byte header, in the protected part, where a single flipped
         // bit makes authentication fail.
         r[20] ^= 0x80;
         return r;
       }),
       Alert::kBadRecordMac},
      {"bad_signature", after_hello([](S& s) { return *s.Flight({.corrupt_signature = true}); }), Alert::kDecryptError},
      {"bad_finished", after_hello([](S& s) { return *s.Flight({.corrupt_finished = true}); }), Alert::kDecryptError},
      {"encrypted_fatal_alert", after_hello([](S& s) {
         return s.Seal(ContentType::kAlert, Bytes{2, 80});
       }),
       Alert::kInternalError, true},
      {"protected_change_cipher_spec",
       after_hello([](S& s) { return s.Seal(ContentType::kChangeCipherSpec, Bytes{1}); }), Alert::kUnexpectedMessage},
      {"warning_alerts_past_the_cap",
       [](S&) {
         // Five in a row is one more than the client puts up with; the test of the cap further
         // down shows that four pass.
         return Repeat(S::Plain(ContentType::kAlert, Bytes{1, 90}), 5);
       },
       Alert::kUnexpectedMessage},
      {"change_cipher_spec_past_the_cap",
       after_hello([](S&) { return Repeat(S::Plain(ContentType::kChangeCipherSpec, Bytes{1}), 5); }),
       Alert::kUnexpectedMessage},
  };
}

// Adds a table entry to the fixture, so each case has its own server and may leave it in any
// state.
class BadServerTest : public ClientTest, public ::testing::WithParamInterface<BadServerCase> {};

TEST_P(BadServerTest, EndsWithAlertAndError) {
  const BadServerCase& bc = GetParam();
  Client c(Config());
  Begin(c);
  // The whole input goes in with one Feed, so the failure must come out of this call even when
  // earlier messages in it were good.
  auto r = c.Feed(bc.input(srv_));
  ASSERT_FALSE(r.has_value()) << "the client accepted it";
  const AlertInfo* a = AlertOf(r.error());
  ASSERT_NE(a, nullptr) << r.error().Text();
  EXPECT_EQ(a->alert, bc.alert) << r.error().Text();
  EXPECT_EQ(a->from_peer, bc.from_peer);
  if (!bc.from_peer) {
    auto sent = SentAlert(c);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(*sent, bc.alert);
  } else {
    // A fatal alert from the peer has already ended the connection, so it gets no reply.
    EXPECT_FALSE(c.HasOutput());
  }
  // The connection stays failed.
  auto again = c.Feed(Bytes{1, 2, 3});
  ASSERT_FALSE(again.has_value());
  // Later input is not examined: the first error is kept and returned again, so a caller sees the
  // original cause however late it looks.
  EXPECT_EQ(again.error().Text(), r.error().Text());
  EXPECT_FALSE(c.Write(AsBytes("x")).has_value());
}

INSTANTIATE_TEST_SUITE_P(Cases, BadServerTest, ::testing::ValuesIn(BadServerCases()),
                         [](const auto& info) { return info.param.name; });

// Has no from_peer, as in all these cases the client itself finds the error and sends the alert.
struct BadPostCase {
  const char* name;
  std::function<Bytes(ScriptedServer&)> input;
  Alert alert;
};

// Differs from the handshake cases in where the error appears: Feed accepts the input and the
// first Read reports the failure.
class BadPostHandshakeTest : public ClientTest, public ::testing::WithParamInterface<BadPostCase> {};

TEST_P(BadPostHandshakeTest, ReadEndsWithAlertAndError) {
  const BadPostCase& bc = GetParam();
  Client c(Config());
  Handshake(c);
  ASSERT_TRUE(c.Feed(bc.input(srv_)).has_value());  // decrypted only when read
  uint8_t buf[16];
  auto r = c.Read(buf);
  ASSERT_FALSE(r.has_value());
  const AlertInfo* a = AlertOf(r.error());
  ASSERT_NE(a, nullptr) << r.error().Text();
  EXPECT_EQ(a->alert, bc.alert) << r.error().Text();
  // The alert is queued by the failing Read and travels under the client's application keys, so
  // the server can open it only after the complete handshake above.
  auto sent = SentAlert(c);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, bc.alert);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadPostHandshakeTest,
    ::testing::Values(
        BadPostCase{"key_update_value",
                    [](ScriptedServer& s) {
                      // A KeyUpdate has a one-byte value of 0 or 1, so 2 is outside its range.
                      return s.Seal(ContentType::kHandshake,
                                    ScriptedServer::Message(HandshakeType::kKeyUpdate, Bytes{2}));
                    },
                    Alert::kIllegalParameter},
        BadPostCase{"change_cipher_spec",
                    [](ScriptedServer&) { return ScriptedServer::Plain(ContentType::kChangeCipherSpec, Bytes{1}); },
                    Alert::kUnexpectedMessage},
        BadPostCase{"truncated_ticket",
                    [](ScriptedServer& s) {
                      // A ticket begins with a four-byte lifetime, and three bytes end inside it.
                      return s.Seal(ContentType::kHandshake,
                                    ScriptedServer::Message(HandshakeType::kNewSessionTicket, Bytes{0, 0, 1}));
                    },
                    Alert::kDecodeError},
        BadPostCase{"certificate_request_unasked",
                    [](ScriptedServer& s) {
                      // A server may ask for a certificate after the handshake only if the client
                      // offered that in its hello, so the type is refused whatever its body holds.
                      return s.Seal(ContentType::kHandshake,
                                    ScriptedServer::Message(HandshakeType::kCertificateRequest, Bytes{0, 0, 0}));
                    },
                    Alert::kUnexpectedMessage},
        BadPostCase{"data_inside_a_message",
                    [](ScriptedServer& s) {
                      Bytes part = ScriptedServer::Message(HandshakeType::kNewSessionTicket, Bytes(20, 0));
                      // The full message is 4 + 20 = 24 bytes; ten leave the header and six bytes
                      // of the body. The client must keep waiting for the other fourteen, and data
                      // of another type may not come in between.
                      part.resize(10);
                      Bytes in = s.Seal(ContentType::kHandshake, part);
                      return Concat(in, s.Seal(ContentType::kApplicationData, AsBytes("x")));
                    },
                    Alert::kUnexpectedMessage},
        BadPostCase{"protected_change_cipher_spec",
                    [](ScriptedServer& s) { return s.Seal(ContentType::kChangeCipherSpec, Bytes{1}); },
                    Alert::kUnexpectedMessage},
        BadPostCase{"warning_alerts_past_the_cap",
                    [](ScriptedServer& s) {
                      Bytes in;
                      // Each alert is sealed separately, since every record uses the next sequence
                      // number.
                      for (int i = 0; i < 5; ++i) Append(in, s.Seal(ContentType::kAlert, Bytes{1, 90}));
                      return in;
                    },
                    Alert::kUnexpectedMessage},
        BadPostCase{
            "garbage_record",
            [](ScriptedServer&) { return ScriptedServer::Plain(ContentType::kApplicationData, Bytes(40, 0x55)); },
            Alert::kBadRecordMac}),
    [](const auto& info) { return info.param.name; });

// Up to the cap, warning alerts and change_cipher_spec records in a row are tolerated, and
// any record that carries something starts the count again.
TEST_F(ClientTest, WarningAlertsAndChangeCipherSpecUpToTheCap) {
  Client c(Config());
  Begin(c);
  const Bytes warning = ScriptedServer::Plain(ContentType::kAlert, Bytes{1, 90});
  const Bytes ccs = ScriptedServer::Plain(ContentType::kChangeCipherSpec, Bytes{1});
  // Four is the most that pass in a row. The ServerHello that follows carries something and clears
  // the count.
  ASSERT_TRUE(c.Feed(Repeat(warning, 4)).has_value());
  auto hello = srv_.Hello();
  ASSERT_TRUE(hello.has_value());
  ASSERT_TRUE(c.Feed(Concat(*hello, Repeat(ccs, 4))).has_value());
  auto flight = srv_.Flight();
  ASSERT_TRUE(flight.has_value());
  // The flight's records reset the count of change_cipher_spec records.
  const size_t half = flight->size() / 2;
  // The cut at half the bytes may fall inside a record, so the client has to keep the incomplete
  // part until the second half comes.
  ASSERT_TRUE(c.Feed(ByteView(*flight).first(half)).has_value());
  ASSERT_TRUE(c.Feed(ByteView(*flight).subspan(half)).has_value());
  ASSERT_TRUE(c.HandshakeDone());
  ASSERT_TRUE(srv_.FromClient(c.TakeOutput()).has_value());

  Bytes in;
  for (int round = 0; round < 3; ++round) {
    // Twelve warnings arrive in all, three times the cap, but the data after each four restarts
    // the count.
    for (int i = 0; i < 4; ++i) Append(in, srv_.Seal(ContentType::kAlert, Bytes{1, 90}));
    Append(in, srv_.Seal(ContentType::kApplicationData, AsBytes("x")));
  }
  ASSERT_TRUE(c.Feed(in).has_value());
  std::string got;
  uint8_t buf[4];
  // The loop ends on an error as well as on 0, so the check of Failed below is needed to tell the
  // two apart.
  for (auto n = c.Read(buf); n && *n > 0; n = c.Read(buf)) got.append(reinterpret_cast<char*>(buf), *n);
  EXPECT_EQ(got, "xxx");
  EXPECT_FALSE(c.Failed());
}

// Repeated events are queued once: a peer that sends thousands of KeyUpdates, tickets or
// warnings leaves a short queue.
TEST_F(ClientTest, RepeatedEventsAreQueuedOnce) {
  Client c(Config());
  Handshake(c);
  Bytes in;
  // No answer is requested, so the client has nothing to send for these, yet its receiving keys
  // must move 2000 times for the later records to open.
  for (int i = 0; i < 2000; ++i) Append(in, srv_.KeyUpdate(false));
  // Lifetime 60, age_add 1, an empty nonce, a one-byte ticket holding 7, and no extensions: 4 + 4
  // + 1 + 2 + 1 + 2 = 14 bytes.
  Bytes ticket_body = {0, 0, 0, 60, 0, 0, 0, 1, 0, 0, 1, 7, 0, 0};
  for (int i = 0; i < 100; ++i) {
    Append(in,
           srv_.Seal(ContentType::kHandshake, ScriptedServer::Message(HandshakeType::kNewSessionTicket, ticket_body)));
  }
  Append(in, srv_.Seal(ContentType::kApplicationData, AsBytes("end")));
  ASSERT_TRUE(c.Feed(in).has_value());
  uint8_t buf[8];
  // One call works through 2100 records without data before it reaches "end"; returning 0 for any
  // of them would look like missing input.
  auto n = c.Read(buf);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(Text(ByteView(buf, *n)), "end");
  std::vector<EventType> events;
  while (auto e = c.NextEvent()) events.push_back(e->type);
  // The order is that of first queueing. Application data precedes the key update because its
  // event marks the arrival of a whole record in Feed, while updates and tickets are recognized
  // when Read decrypts them.
  EXPECT_EQ(events, (std::vector<EventType>{EventType::kHandshakeDone, EventType::kApplicationData,
                                            EventType::kKeyUpdate, EventType::kNewSessionTicket}));
}

TEST_F(ClientTest, TicketAfterHandshakeIsAccepted) {
  Client c(Config());
  Handshake(c);
  Bytes body;
  ByteWriter w(body);
  // The fields follow the ticket's wire order: lifetime, age_add, nonce with a one-byte length,
  // ticket with a two-byte length, and an empty extension list. A missing field would shift all
  // that follow.
  w.U32(7200);
  w.U32(1);
  w.U8(1);
  w.U8(9);
  w.U16(3);
  w.Raw(Bytes{1, 2, 3});
  w.U16(0);
  Bytes in = srv_.Seal(ContentType::kHandshake, ScriptedServer::Message(HandshakeType::kNewSessionTicket, body));
  Append(in, srv_.Seal(ContentType::kApplicationData, AsBytes("t")));
  ASSERT_TRUE(c.Feed(in).has_value());
  uint8_t buf[4];
  // The ticket comes first on the wire, so this Read handles it before returning the single data
  // byte, and its event is queued by then.
  ASSERT_EQ(*c.Read(buf), 1u);
  bool ticket = false;
  while (auto e = c.NextEvent()) ticket |= e->type == EventType::kNewSessionTicket;
  EXPECT_TRUE(ticket);
}

TEST_F(ClientTest, AlpnFromEncryptedExtensions) {
  Client c(Config());
  Begin(c);
  ASSERT_TRUE(c.Feed(*srv_.Hello()).has_value());
  auto r = c.Feed(*srv_.Flight({.encrypted_extensions = {{ext::kAlpn, kAlpnH2}}}));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(c.state().alpn, "h2");
  // The raw extensions stay available (transport parameters and the like live there).
  ASSERT_EQ(c.state().server_extensions.size(), 1u);
  EXPECT_EQ(c.state().server_extensions[0].first, ext::kAlpn);
  EXPECT_EQ(c.state().server_extensions[0].second, kAlpnH2);
}

TEST_F(ClientTest, RecordSizeLimitOfTheServerBoundsOutgoingRecords) {
  ClientConfig cfg = Config();
  // The server may answer this extension only when the client offers it; without this line its
  // reply would be refused as unsolicited. 16385 is the largest plaintext, 16384, plus the content
  // type byte.
  cfg.hello.extensions.push_back(hello_ext::RecordSizeLimit{16385});
  Client c(cfg);
  Begin(c);
  ASSERT_TRUE(c.Feed(*srv_.Hello()).has_value());
  // The two bytes are the number 101. In TLS 1.3 the limit counts the content type byte too, which
  // leaves 100 bytes for data.
  ASSERT_TRUE(c.Feed(*srv_.Flight({.encrypted_extensions = {{ext::kRecordSizeLimit, {0, 101}}}})).has_value());
  ASSERT_TRUE(srv_.FromClient(c.TakeOutput()).has_value());
  // Handshake records are already in the list, so the new ones are counted from here.
  const size_t before = srv_.ClientRecords().size();
  ASSERT_TRUE(c.Write(Bytes(250, 'r')).has_value());
  ASSERT_TRUE(srv_.FromClient(c.TakeOutput()).has_value());
  ASSERT_EQ(srv_.ClientRecords().size() - before, 3u);  // 100 + 100 + 50
  EXPECT_EQ(srv_.ClientRecords()[before].second.size(), 100u);
}

TEST_F(ClientTest, VerifierErrorKeepsItsText) {
  ClientConfig cfg = Config();
  cfg.verify.verify = [](const PeerInfo&) -> base::Result<void> { return base::Fail("REALITY: rejected"); };
  Client c(cfg);
  Begin(c);
  ASSERT_TRUE(c.Feed(*srv_.Hello()).has_value());
  auto r = c.Feed(*srv_.Flight());
  ASSERT_FALSE(r.has_value());
  // A caller's own verifier can explain its refusal, and the engine must return that text
  // unchanged rather than a general message of its own.
  EXPECT_EQ(r.error().Text(), "REALITY: rejected");
  // The verifier's error names no alert, so the peer is told bad_certificate.
  EXPECT_EQ(SentAlert(c), Alert::kBadCertificate);
}

TEST_F(ClientTest, BuiltInCheckNeedsAServerName) {
  ClientConfig cfg = Config();
  // An empty name leaves the built-in check nothing to compare the certificate with. It must then
  // fail rather than skip the comparison, even though the configured callback would accept this
  // chain.
  cfg.server_name.clear();
  cfg.verify.skip_builtin = false;
  Client c(cfg);
  Begin(c);
  ASSERT_TRUE(c.Feed(*srv_.Hello()).has_value());
  auto r = c.Feed(*srv_.Flight());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("no server name"), std::string::npos);
}

TEST_F(ClientTest, WriteBeforeHandshakeAndAfterCloseFail) {
  Client c(Config());
  // The early Write is refused without failing the connection, as the handshake on the same client
  // still completes.
  EXPECT_FALSE(c.Write(AsBytes("x")).has_value());
  Handshake(c);
  ASSERT_TRUE(c.Close().has_value());
  auto w = c.Write(AsBytes("x"));
  ASSERT_FALSE(w.has_value());
  // The kind kClosed tells a caller that the refusal follows from its own Close and is no failure
  // of the connection.
  EXPECT_TRUE(w.error().Is(base::ErrorKind::kClosed));
  ASSERT_TRUE(srv_.FromClient(c.TakeOutput()).has_value());
  EXPECT_EQ(srv_.ClientRecords().back().second, (Bytes{1, 0}));
}

TEST_F(ClientTest, SecretsReachTheObserverInOrder) {
  ClientConfig cfg = Config();
  std::vector<SecretKind> kinds;
  // The lambda refers to `kinds`, which is declared before the client and so outlives it.
  cfg.on_secret = [&](SecretKind k, ByteView random, ByteView secret) {
    EXPECT_EQ(random.size(), 32u);
    // Secrets are as long as the suite's hash, 32 bytes for the SHA-256 suite used here. A SHA-384
    // suite would give 48.
    EXPECT_EQ(secret.size(), 32u);
    kinds.push_back(k);
  };
  Client c(cfg);
  Handshake(c);
  // The handshake secrets come from the ServerHello and the others only after the server's
  // Finished. Key logs and other observers may rely on the client's secret preceding the server's
  // in each pair. No session is offered, so no early traffic secret appears.
  EXPECT_EQ(kinds, (std::vector<SecretKind>{SecretKind::kClientHandshakeTraffic, SecretKind::kServerHandshakeTraffic,
                                            SecretKind::kClientApplicationTraffic,
                                            SecretKind::kServerApplicationTraffic, SecretKind::kExporterMaster}));
}

}  // namespace
}  // namespace platform::tls
