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
  std::vector<QuicSecrets> client_secrets, server_secrets;
  std::vector<QuicLevel> client_levels, server_levels;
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
  Pki other = MakePki(KeyKind::kEcdsaP256);
  struct Case {
    std::string name;
    std::vector<std::string> client_alpn, server_alpn;
    const Pki* trust;
    uint8_t client_alert, server_alert;  // 0: that side does not fail
  };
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
  EXPECT_FALSE(s.Provide(QuicLevel::kInitial, ByteView(rec).subspan(5)));
  EXPECT_EQ(s.AlertCode(), 109);
}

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

}  // namespace
}  // namespace platform::tls
