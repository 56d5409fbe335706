// Test helpers: server keys and a client hello with a sealed session id, made by the
// fingerprinted client engine as our client makes it.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <utility>

#include "platform/reality/auth.h"
#include "platform/tls/client.h"
#include "platform/tls/fingerprints.h"

namespace platform::reality {

namespace ptls = platform::tls;

struct Keys {
  Bytes priv, pub;
};
inline Keys NewKeys() {
  Keys k;
  k.priv.resize(32);
  ptls::SystemRandom(k.priv);
  k.pub = *ptls::X25519PublicKey(k.priv);
  return k;
}

struct HelloParams {
  ByteView server_public;
  std::array<uint8_t, 8> short_id{1, 2, 3, 4, 5, 6, 7, 8};
  uint32_t unix_time = 1'800'000'000;
  std::array<uint8_t, 3> version{26, 3, 27};
  std::string server_name = "real.test";
  std::string fingerprint = "133";
  bool hybrid_only = false;  // the key share of X25519MLKEM768 alone
};

// What the client does to its hello, on the engine: the sealed session id. Returns the
// client (hello prepared, not started) and its auth key.
inline std::pair<std::unique_ptr<ptls::Client>, Bytes> SealedClient(const HelloParams& p) {
  ptls::ClientConfig cfg;
  cfg.server_name = p.server_name;
  cfg.hello = *ptls::HelloSpecFor({.client = "Chrome", .version = p.fingerprint});
  if (p.hybrid_only) {
    for (auto& e : cfg.hello.extensions) {
      if (auto* ks = std::get_if<ptls::hello_ext::KeyShare>(&e)) ks->groups = {ptls::group::kX25519MlKem768};
    }
  }
  cfg.extra_verify_schemes = {ptls::sig::kEd25519};
  cfg.verify.skip_builtin = true;
  auto c = std::make_unique<ptls::Client>(cfg);
  const ptls::BuiltHello* h = *c->PrepareHello();
  EXPECT_TRUE(c->SetSessionId(Bytes(32, 0)));
  ByteView priv;
  for (const auto& ks : h->key_shares) {
    if (ks.key && ks.group == ptls::group::kX25519) priv = ks.key->X25519PrivateKey();
  }
  if (priv.empty()) {
    for (const auto& ks : h->key_shares) {
      if (ks.key && ks.group == ptls::group::kX25519MlKem768) priv = ks.key->X25519PrivateKey();
    }
  }
  Bytes key = DeriveAuthKey(*ptls::X25519(priv, p.server_public), h->random);
  uint8_t plain[16] = {p.version[0],
                       p.version[1],
                       p.version[2],
                       0,
                       static_cast<uint8_t>(p.unix_time >> 24),
                       static_cast<uint8_t>(p.unix_time >> 16),
                       static_cast<uint8_t>(p.unix_time >> 8),
                       static_cast<uint8_t>(p.unix_time)};
  std::copy(p.short_id.begin(), p.short_id.end(), plain + 8);
  auto sealed = SealSessionId(h->raw, h->session_id_offset, h->random, key, ByteView(plain, 16));
  EXPECT_TRUE(sealed);
  EXPECT_TRUE(c->SetSessionId(*sealed));
  return {std::move(c), key};
}

}  // namespace platform::reality
