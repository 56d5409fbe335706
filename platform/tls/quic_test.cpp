/*
 * Runs a QUIC client handshake against a server handshake in memory and checks what both sides end
 * up with: secrets, levels, alerts, resumption and early data. MakePki issues an authority and a
 * leaf, ClientFor and ServerFor turn them into configs that fit together, and Exchange feeds what
 * TakeOutput gives on one side into Provide on the other. The client has to be started first,
 * because its hello sets the exchange moving. Tests with a table build a new client and server for
 * each case, so no handshake state carries over.
 */
#include "platform/tls/quic.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "platform/tls/testkit/pki.h"

namespace platform::tls {
namespace {

using testkit::CertSpec;
using testkit::Issued;
using testkit::KeyKind;

struct Pki {
  Issued ca, leaf;
};

// The authority has to be made first, because the leaf is issued by it; the null issuer in the
// first call means there is none above it. kind sets the leaf's key and leaves the authority's at
// the CertSpec default.
Pki MakePki(KeyKind kind) {
  Pki p;
  CertSpec ca;
  ca.common_name = "test ca";
  ca.is_ca = true;
  p.ca = *testkit::MakeCertificate(ca, nullptr);
  CertSpec leaf;
  leaf.dns_names = {"quic.test"};
  leaf.key = kind;
  p.leaf = *testkit::MakeCertificate(leaf, &p.ca);
  return p;
}

// p supplies the authority the client trusts, which need not be the one behind the server's leaf.
// A test gets an untrusted server by passing a different Pki here than to ServerFor.
ClientConfig ClientFor(const Pki& p, std::vector<std::string> alpn, Bytes params) {
  ClientConfig c;
  c.server_name = "quic.test";
  c.hello = QuicHelloSpec(std::move(alpn), std::move(params));
  std::vector<Bytes> roots = {p.ca.der};
  c.verify.roots = *TrustStore::FromDer(roots);
  return c;
}

QuicServerConfig ServerFor(const Pki& p, std::vector<std::string> alpn, Bytes params) {
  QuicServerConfig s;
  s.certificate_chain = {p.leaf.der};
  s.private_key_pem = p.leaf.key_pem;
  s.alpn = std::move(alpn);
  s.transport_parameters = std::move(params);
  return s;
}

// Moves handshake bytes both ways until neither side has more; collects the secrets.
struct Exchange {
  // Both lists keep the order in which a side hands its secrets out, so entry i on one side
  // belongs with entry i on the other.
  std::vector<QuicSecrets> client_secrets, server_secrets;
  std::vector<QuicLevel> client_levels, server_levels;
  // Returns the first error either Provide gives, leaving the lists with what was gathered so far.
  // Ok means that no input was refused, not that the handshake finished: running out of the ten
  // rounds is Ok too, so callers also check HandshakeDone.
  base::Result<void> Run(QuicClientHandshake& c, QuicServerHandshake& s) {
    for (int round = 0; round < 10; ++round) {
      auto to_server = c.TakeOutput();
      while (auto k = c.NextSecrets()) client_secrets.push_back(*k);
      for (auto& d : to_server) {
        client_levels.push_back(d.level);
        BASE_RETURN_IF_ERROR(s.Provide(d.level, d.data));
      }
      while (auto k = s.NextSecrets()) server_secrets.push_back(*k);
      auto to_client = s.TakeOutput();
      for (auto& d : to_client) {
        server_levels.push_back(d.level);
        BASE_RETURN_IF_ERROR(c.Provide(d.level, d.data));
      }
      if (to_server.empty() && to_client.empty()) break;
    }
    while (auto k = c.NextSecrets()) client_secrets.push_back(*k);
    return base::Ok();
  }
};

// The leaf's key kind changes how the server signs and not what is negotiated, so one set of
// expectations serves all three kinds.
TEST(QuicHandshake, BothSidesAgreeOnSecretsPerLevel) {
  for (KeyKind kind : {KeyKind::kEcdsaP256, KeyKind::kEd25519, KeyKind::kRsa2048}) {
    Pki p = MakePki(kind);
    QuicClientHandshake c(ClientFor(p, {"h3"}, Bytes{1, 2, 3}));
    QuicServerHandshake s(ServerFor(p, {"h3"}, Bytes{4, 5}));
    ASSERT_TRUE(c.Start());
    Exchange x;
    auto r = x.Run(c, s);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(c.HandshakeDone());
    EXPECT_TRUE(s.HandshakeDone());
    EXPECT_EQ(c.Alpn(), "h3");
    EXPECT_EQ(s.Alpn(), "h3");
    EXPECT_EQ(Bytes(c.PeerTransportParameters().begin(), c.PeerTransportParameters().end()), (Bytes{4, 5}));
    EXPECT_EQ(Bytes(s.PeerTransportParameters().begin(), s.PeerTransportParameters().end()), (Bytes{1, 2, 3}));
    EXPECT_EQ(s.ServerName(), "quic.test");
    // One entry for the handshake keys and one for the application keys. ASSERT stops the test on
    // another count, since the loop below indexes both lists.
    ASSERT_EQ(x.client_secrets.size(), 2u);
    ASSERT_EQ(x.server_secrets.size(), 2u);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(x.client_secrets[i].level, x.server_secrets[i].level);
      EXPECT_EQ(x.client_secrets[i].read, x.server_secrets[i].write);
      EXPECT_EQ(x.client_secrets[i].write, x.server_secrets[i].read);
      EXPECT_EQ(x.client_secrets[i].suite->id, suite::kAes128GcmSha256);
    }
    EXPECT_EQ(x.client_secrets[0].level, QuicLevel::kHandshake);
    EXPECT_EQ(x.client_secrets[1].level, QuicLevel::kApplication);
    // ClientHello at Initial, Finished at Handshake; ServerHello at Initial, the flight at Handshake.
    EXPECT_EQ(x.client_levels, (std::vector<QuicLevel>{QuicLevel::kInitial, QuicLevel::kHandshake}));
    EXPECT_EQ(x.server_levels, (std::vector<QuicLevel>{QuicLevel::kInitial, QuicLevel::kHandshake}));
  }
}

// Exchange delivers whole pieces, so this test has its own loop. The forced retry makes the client
// send a second hello, and one-byte input makes it hold partial messages, the retry among them,
// until they are complete.
TEST(QuicHandshake, HelloRetryAndByteAtATime) {
  Pki p = MakePki(KeyKind::kEcdsaP256);
  QuicClientHandshake c(ClientFor(p, {"h3"}, Bytes{1}));
  auto sc = ServerFor(p, {"h3"}, Bytes{2});
  sc.force_hello_retry = true;
  QuicServerHandshake s(sc);
  ASSERT_TRUE(c.Start());
  // CRYPTO data arrives in pieces of one byte.
  for (int round = 0; round < 10; ++round) {
    auto to_server = c.TakeOutput();
    for (auto& d : to_server) ASSERT_TRUE(s.Provide(d.level, d.data));
    auto to_client = s.TakeOutput();
    for (auto& d : to_client) {
      for (uint8_t b : d.data) {
        // The view covers the loop's own copy of the byte, which is gone after this step, so the
        // client must have stored it by the time Provide returns.
        auto r = c.Provide(d.level, ByteView(&b, 1));
        ASSERT_TRUE(r) << r.error().Text();
      }
    }
    if (to_server.empty() && to_client.empty()) break;
  }
  EXPECT_TRUE(s.HelloRetried());
  EXPECT_TRUE(c.state().hello_retry);
  EXPECT_TRUE(c.HandshakeDone());
  EXPECT_TRUE(s.HandshakeDone());
}

TEST(QuicHandshake, FailuresCarryTheirAlert) {
  Pki p = MakePki(KeyKind::kEcdsaP256);
  // Made by the same call with the same names, so names alone cannot tell the two authorities
  // apart.
  Pki other = MakePki(KeyKind::kEcdsaP256);
  struct Case {
    std::string name;
    std::vector<std::string> client_alpn, server_alpn;
    const Pki* trust;
    uint8_t client_alert, server_alert;  // 0: that side does not fail
  };
  // In the TLS alert list 120 is no_application_protocol and 48 is unknown_ca. The server stops at
  // the hello in the first case; in the second it answers, and the client refuses its certificate.
  const std::vector<Case> cases = {
      {"no common protocol", {"h3"}, {"hq-interop"}, &p, 0, 120},
      {"unknown authority", {"h3"}, {"h3"}, &other, 48, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    QuicClientHandshake c(ClientFor(*k.trust, k.client_alpn, Bytes{1}));
    QuicServerHandshake s(ServerFor(p, k.server_alpn, Bytes{2}));
    ASSERT_TRUE(c.Start());
    Exchange x;
    EXPECT_FALSE(x.Run(c, s));
    EXPECT_FALSE(c.HandshakeDone());
    if (k.client_alert) {
      EXPECT_EQ(c.AlertCode(), k.client_alert);
    }
    if (k.server_alert) {
      EXPECT_EQ(s.AlertCode(), k.server_alert);
    }
  }
}

TEST(QuicHandshake, ClientRefusesTlsKeyUpdateAfterHandshake) {
  Pki p = MakePki(KeyKind::kEcdsaP256);
  QuicClientHandshake c(ClientFor(p, {"h3"}, Bytes{1}));
  QuicServerHandshake s(ServerFor(p, {"h3"}, Bytes{2}));
  ASSERT_TRUE(c.Start());
  Exchange x;
  ASSERT_TRUE(x.Run(c, s));
  // A complete KeyUpdate message: type 24, a three-byte length of 1, and the body 0 for
  // update_not_requested. QUIC changes keys by its own means and forbids this message.
  const uint8_t key_update[] = {24, 0, 0, 1, 0};
  EXPECT_FALSE(c.Provide(QuicLevel::kApplication, key_update));
  EXPECT_EQ(c.AlertCode(), 10);
}

TEST(QuicHandshake, ServerRefusesHelloWithoutTransportParameters) {
  Pki p = MakePki(KeyKind::kEcdsaP256);
  ClientConfig cc;
  cc.server_name = "quic.test";
  cc.hello = DefaultHelloSpec({"h3"});
  Client plain(cc);
  ASSERT_TRUE(plain.Start());
  Bytes rec = plain.TakeOutput();
  QuicServerHandshake s(ServerFor(p, {"h3"}, Bytes{2}));
  // QUIC carries bare handshake messages, so the five bytes of record header are cut off. Left on,
  // they would be read as the start of a message and the hello would fail for another reason.
  EXPECT_FALSE(s.Provide(QuicLevel::kInitial, ByteView(rec).subspan(5)));
  EXPECT_EQ(s.AlertCode(), 109);
}

// EVP_PKEY_free gives back one reference when the last copy of the pointer goes. The up_ref
// supplies that one, so the key held by the Issued stays valid.
std::shared_ptr<evp_pkey_st> SharedKey(const Issued& c) {
  auto* k = static_cast<EVP_PKEY*>(c.key);
  EVP_PKEY_up_ref(k);
  return std::shared_ptr<evp_pkey_st>(k, EVP_PKEY_free);
}

TEST(QuicHandshake, AChooserPicksTheCertificatePerNameAndStaplesOnRequest) {
  // Two names under one authority, with keys of two kinds, each with its own staple.
  Pki a = MakePki(KeyKind::kEcdsaP256);
  CertSpec bspec;
  bspec.dns_names = {"b.test"};
  bspec.key = KeyKind::kRsa2048;
  const Issued b = *testkit::MakeCertificate(bspec, &a.ca);
  const Bytes staple_a = {0x30, 1, 2}, staple_b = {0x30, 3};
  int calls = 0;
  std::vector<std::string> asked;
  QuicServerConfig sc;
  sc.alpn = {"h3"};
  sc.transport_parameters = Bytes{2};
  sc.force_hello_retry = true;  // the choice holds across a second ClientHello
  // Captures by reference, which works because the servers that call it live inside the loop
  // below. The names lead to three kinds of result: a usable certificate, a certificate with a
  // null key, and an error.
  sc.choose_certificate = [&](const std::string& name) -> base::Result<QuicServerCertificate> {
    ++calls;
    asked.push_back(name);
    if (name == "quic.test") return QuicServerCertificate{{a.leaf.der}, SharedKey(a.leaf), staple_a};
    if (name == "b.test") return QuicServerCertificate{{b.der, a.ca.der}, SharedKey(b), staple_b};
    if (name == "keyless.test") return QuicServerCertificate{{b.der}, nullptr, {}};
    return base::Fail("no such name");
  };
  struct Case {
    std::string name;
    bool status_request;
    const Bytes* leaf;    // null: refused
    const Bytes* staple;  // null: none stapled
    uint8_t alert;
  };
  // 112 is unrecognized_name, expected when the chooser fails; 80 is internal_error, expected when
  // it returns no key. b.test comes twice to show that stapling depends on the client's request,
  // since the chooser returns the staple both times.
  const Case cases[] = {
      {"quic.test", true, &a.leaf.der, &staple_a, 0},
      {"b.test", true, &b.der, &staple_b, 0},
      {"b.test", false, &b.der, nullptr, 0},
      {"other.test", true, nullptr, nullptr, 112},
      {"", false, nullptr, nullptr, 112},
      {"keyless.test", false, nullptr, nullptr, 80},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name + (k.status_request ? " status" : ""));
    calls = 0;
    asked.clear();
    ClientConfig cc = ClientFor(a, {"h3"}, Bytes{1});
    cc.server_name = k.name;
    if (k.status_request) cc.hello.extensions.insert(cc.hello.extensions.begin(), hello_ext::StatusRequest{});
    QuicClientHandshake c(cc);
    QuicServerHandshake s(sc);
    ASSERT_TRUE(c.Start());
    Exchange x;
    auto r = x.Run(c, s);
    // On the cases that succeed the client sends two hellos, so a single call shows that the
    // choice made for one is kept for the other.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(asked, std::vector<std::string>{k.name});
    if (!k.leaf) {
      EXPECT_FALSE(r);
      EXPECT_EQ(s.AlertCode(), k.alert);
      EXPECT_FALSE(c.HandshakeDone());
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(s.HelloRetried());
    EXPECT_TRUE(c.HandshakeDone());
    ASSERT_FALSE(c.state().peer_certificates.empty());
    EXPECT_EQ(c.state().peer_certificates[0], *k.leaf);
    EXPECT_EQ(c.state().ocsp_response, k.staple ? *k.staple : Bytes{});
  }
}

// A server with a ticket key sends one ticket after the handshake; a later client that offers
// it resumes (no certificate goes out) when the ticket holds for its hello, and otherwise
// falls back to a full handshake. A binder that does not verify ends the handshake.
TEST(QuicHandshake, ResumesWithItsOwnTicket) {
  Pki p = MakePki(KeyKind::kEcdsaP256);
  const Bytes key(kQuicTicketKeySize, 7);
  // The server configs capture this variable by reference, so moving it also changes the time for
  // a server that is already built.
  auto now = std::chrono::system_clock::now();
  auto server_config = [&](std::vector<std::string> alpn) {
    auto sc = ServerFor(p, std::move(alpn), Bytes{2});
    sc.ticket_key = key;
    sc.ticket_lifetime_seconds = 3600;
    sc.clock = [&] { return now; };
    return sc;
  };
  // The first connection and its ticket.
  std::shared_ptr<const Session> session;
  {
    auto cc = ClientFor(p, {"h3"}, Bytes{1});
    cc.on_session = [&](std::shared_ptr<const Session> s) { session = std::move(s); };
    QuicClientHandshake c(cc);
    QuicServerHandshake s(server_config({"h3"}));
    ASSERT_TRUE(c.Start());
    Exchange x;
    // Run goes on after the handshake until both sides are quiet, so the ticket has arrived and
    // on_session has run when it returns.
    ASSERT_TRUE(x.Run(c, s));
    ASSERT_TRUE(c.HandshakeDone());
    EXPECT_FALSE(s.Resumed());
    EXPECT_EQ(x.server_levels.back(), QuicLevel::kApplication);  // the ticket
  }
  ASSERT_TRUE(session);
  const auto first_received = session->received;

  // server edits the config before the server is built, later_s moves the clock, and hello edits
  // the client's first message. When fails is set the server must refuse that hello, and resumed
  // is not looked at.
  struct Case {
    const char* name;
    std::function<void(QuicServerConfig&)> server;
    int later_s = 0;
    std::function<void(Bytes&)> hello;  // changes the client's first hello
    bool resumed;
    bool fails = false;
  };
  // A false resumed without fails means the ticket is set aside and a full handshake completes.
  // The lifetime is 3600 seconds, so 3601 is one second past it. A hello that offers a ticket ends
  // with the pre_shared_key extension and its binder, so flipping a bit of the last byte spoils
  // the binder.
  const Case cases[] = {
      {"the same server", nullptr, 0, nullptr, true},
      {"after a HelloRetryRequest", [](QuicServerConfig& c) { c.force_hello_retry = true; }, 0, nullptr, true},
      {"a server with another ticket key", [](QuicServerConfig& c) { c.ticket_key.assign(kQuicTicketKeySize, 8); }, 0,
       nullptr, false},
      {"a server without tickets", [](QuicServerConfig& c) { c.ticket_key.clear(); }, 0, nullptr, false},
      {"past the ticket's lifetime", nullptr, 3601, nullptr, false},
      {"another protocol",
       [](QuicServerConfig& c) {
         // This case's client offers "other" alone, so that is what gets agreed, while the ticket
         // was issued under h3.
         c.alpn = {"other", "h3"};
       },
       0, nullptr, false},
      {"a binder changed", nullptr, 0, [](Bytes& hello) { hello.back() ^= 1; }, false, true},
  };
  for (const Case& k : cases) {
    auto cc = ClientFor(p, {"h3", "other"}, Bytes{1});
    // Tied to the text of the row: if the row is renamed, this line has to follow, or the client
    // goes on offering h3 too.
    if (std::string(k.name) == "another protocol") cc = ClientFor(p, {"other"}, Bytes{1});
    cc.resume = session;
    QuicClientHandshake c(cc);
    auto sc = server_config({"h3"});
    if (k.server) k.server(sc);
    QuicServerHandshake s(sc);
    now += std::chrono::seconds(k.later_s);
    ASSERT_TRUE(c.Start()) << k.name;
    if (k.hello) {
      auto out = c.TakeOutput();
      ASSERT_EQ(out.size(), 1u);
      k.hello(out[0].data);
      auto r = s.Provide(out[0].level, out[0].data);
      EXPECT_EQ(!r, k.fails) << k.name;
      if (k.fails) {
        // 51 is decrypt_error. A failing case must keep later_s at 0, because the continue passes
        // over the line that moves the clock back.
        EXPECT_EQ(s.AlertCode(), 51) << k.name;
        continue;
      }
    }
    Exchange x;
    auto r = x.Run(c, s);
    ASSERT_TRUE(r) << k.name << ": " << r.error().Text();
    EXPECT_TRUE(c.HandshakeDone()) << k.name;
    EXPECT_TRUE(s.HandshakeDone()) << k.name;
    EXPECT_EQ(s.Resumed(), k.resumed) << k.name;
    EXPECT_EQ(c.state().resumed, k.resumed) << k.name;
    // A resumed handshake brings no certificate, so there the list has to come from the session.
    ASSERT_FALSE(c.state().peer_certificates.empty()) << k.name;
    ASSERT_EQ(x.client_secrets.size(), 2u) << k.name;
    EXPECT_EQ(x.client_secrets[1].write, x.server_secrets[1].read) << k.name;
    now -= std::chrono::seconds(k.later_s);
  }
  EXPECT_EQ(session->received, first_received);
}

// A ticket remembers the protocol and the server's transport parameters and allows early
// data. Offered again with early data, the client has its 0-RTT key at once; a server that
// takes it reads with the same key and says so, one that does not leaves it out, and a
// session whose ticket allows none offers none.
TEST(QuicHandshake, EarlyDataKeysAreSharedWhenTaken) {
  Pki p = MakePki(KeyKind::kEcdsaP256);
  const Bytes key(kQuicTicketKeySize, 7);
  auto server_config = [&](bool take) {
    auto sc = ServerFor(p, {"h3"}, Bytes{2});
    sc.ticket_key = key;
    // Early data is taken when the parameters remembered in the ticket match what this server
    // sends, the single byte 2. In the declining case no callback is set.
    if (take)
      sc.accept_early_data = [](ByteView, ByteView remembered) { return remembered.size() == 1 && remembered[0] == 2; };
    return sc;
  };
  std::shared_ptr<const Session> session;
  {
    auto cc = ClientFor(p, {"h3"}, Bytes{1});
    cc.on_session = [&](std::shared_ptr<const Session> s) { session = std::move(s); };
    QuicClientHandshake c(cc);
    // This server takes no early data, yet its ticket allows it, as max_early_data shows below:
    // the decision falls when the ticket comes back.
    QuicServerHandshake s(server_config(false));
    ASSERT_TRUE(c.Start());
    Exchange x;
    ASSERT_TRUE(x.Run(c, s));
  }
  ASSERT_TRUE(session);
  EXPECT_EQ(session->alpn, "h3");
  EXPECT_EQ(session->quic_transport_parameters, Bytes{2});
  EXPECT_EQ(session->max_early_data, 0xffffffffu);
  auto no_early = std::make_shared<Session>(*session);
  no_early->max_early_data = 0;
  struct Case {
    const char* name;
    std::shared_ptr<const Session> resume;
    bool server_takes;
    bool offered, accepted;
  };
  const Case cases[] = {
      {"taken", session, true, true, true},
      {"declined", session, false, true, false},
      {"a ticket without early data", no_early, true, false, false},
  };
  for (const Case& k : cases) {
    auto cc = ClientFor(p, {"h3"}, Bytes{1});
    cc.resume = k.resume;
    cc.early_data = true;
    QuicClientHandshake c(cc);
    QuicServerHandshake s(server_config(k.server_takes));
    ASSERT_TRUE(c.Start()) << k.name;
    // Asked for before a server byte has arrived, since the 0-RTT key rests on the session and the
    // client's own hello.
    auto client_early = c.TakeEarlySecrets();
    EXPECT_EQ(client_early.has_value(), k.offered) << k.name;
    EXPECT_EQ(c.EarlyDataOffered(), k.offered) << k.name;
    Exchange x;
    ASSERT_TRUE(x.Run(c, s)) << k.name;
    EXPECT_TRUE(s.Resumed()) << k.name;
    EXPECT_EQ(s.EarlyDataOffered(), k.offered) << k.name;
    EXPECT_EQ(s.EarlyDataAccepted(), k.accepted) << k.name;
    EXPECT_EQ(c.EarlyDataAccepted(), k.accepted) << k.name;
    auto server_early = s.TakeEarlySecrets();
    EXPECT_EQ(server_early.has_value(), k.accepted) << k.name;
    // Both are expected in the first case alone. Early data flows from client to server, so the
    // client's write key is held against the server's read key.
    if (client_early && server_early) {
      EXPECT_FALSE(client_early->write.empty()) << k.name;
      EXPECT_EQ(client_early->write, server_early->read) << k.name;
      EXPECT_EQ(client_early->suite, server_early->suite) << k.name;
    }
  }
}

// Tickets open only under their key and unchanged.
TEST(QuicHandshake, TicketsAreSealed) {
  QuicServerHandshake::Ticket t;
  t.issued_ms = 123456789;
  t.age_add = 42;
  t.cipher_suite = suite::kAes128GcmSha256;
  t.alpn = "h3";
  t.server_name = "quic.test";
  t.psk = Bytes(32, 9);
  const Bytes key(kQuicTicketKeySize, 1), other(kQuicTicketKeySize, 2);
  const Bytes sealed = SealQuicTicket(key, t, SystemRandom);
  ASSERT_FALSE(sealed.empty());
  auto back = OpenQuicTicket(key, sealed);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->issued_ms, t.issued_ms);
  EXPECT_EQ(back->age_add, t.age_add);
  EXPECT_EQ(back->alpn, t.alpn);
  EXPECT_EQ(back->server_name, t.server_name);
  EXPECT_EQ(back->psk, t.psk);
  EXPECT_FALSE(OpenQuicTicket(other, sealed));
  // Flips one bit in a fresh copy at offsets 0, 7, 14 and so on, so the changes are spread over
  // the whole sealed ticket, and one of them is enough to make it unopenable.
  for (size_t i = 0; i < sealed.size(); i += 7) {
    Bytes bad = sealed;
    bad[i] ^= 0x20;
    EXPECT_FALSE(OpenQuicTicket(key, bad)) << i;
  }
  // The 32-byte psk alone makes the sealed form longer than 20 bytes, so the cut stays in range.
  EXPECT_FALSE(OpenQuicTicket(key, ByteView(sealed).first(20)));
}

}  // namespace
}  // namespace platform::tls
