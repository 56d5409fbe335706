/*
 * Turns a HelloSpec and one connection's parameters into the bytes of a ClientHello.
 * BuildClientHello writes front to back through one ByteWriter over out.raw, with Open/Close pairs
 * around every block whose length is filled in afterwards. As it writes, it notes in HelloOffer
 * what went out, and keeps the key-share keys and the offsets that let a caller patch the session
 * id and the PSK binder later. The extension entries, shuffled first if the spec asks for it, go
 * one by one through a variant visitor that holds the encoder for each type. A block too long for
 * its length prefix is reported once, at the end.
 */
#include "platform/tls/hello.h"

#include <arpa/inet.h>

#include <algorithm>

#include "platform/tls/errors.h"

namespace platform::tls {

namespace {

// Merges the call operators of several lambdas so that std::visit picks one by the entry's type.
// There is no generic fallback, so a new HelloExtension alternative without a handler fails to
// compile.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Only whether `v` is GREASE matters, not which GREASE value it is: with 0x2a2a drawn for kGroup,
// 0x0a0a becomes 0x2a2a, while 0x001d passes through unchanged.
uint16_t Resolve(uint16_t v, GreaseSlot slot, const GreaseValues& g) {
  return IsGrease(v) ? g[static_cast<size_t>(slot)] : v;
}

// `width` is the size in bytes of the list's length prefix; the entries always take two bytes, so
// a one-byte prefix holds at most 127 of them. With 0x1a1a drawn, {0x0a0a, 0x1301} is written as
// 0004 1a1a 1301 and only 0x1301 is collected. `collect` is appended to, not replaced, and may be
// null.
void U16List(ByteWriter& w, const std::vector<uint16_t>& list, GreaseSlot slot, const GreaseValues& g, int width,
             std::vector<uint16_t>* collect) {
  auto m = w.Open(width);
  for (uint16_t v : list) {
    const uint16_t r = Resolve(v, slot, g);
    w.U16(r);
    // The test looks at the value written, so the grease set must hold real GREASE values; a slot
    // left at zero would be collected like an ordinary code point.
    if (collect && !IsGrease(r)) collect->push_back(r);
  }
  w.Close(m);
}

// A two-byte length around names that each have a one-byte length: {"h2", "http/1.1"} takes 3 + 9
// bytes, so the outer length is 12. A name over 255 bytes makes the build fail at its final
// overflow check.
void ProtocolList(ByteWriter& w, const std::vector<std::string>& protocols) {
  auto m = w.Open(2);
  for (const auto& p : protocols) {
    auto n = w.Open(1);
    w.Raw(p);
    w.Close(n);
  }
  w.Close(m);
}

}  // namespace

GreaseValues DrawGrease(const RandomFn& random) {
  uint8_t r[static_cast<size_t>(GreaseSlot::kCount)];
  random(r);
  GreaseValues g{};
  for (size_t i = 0; i < g.size(); ++i) {
    // Keeps the random high nibble, forces the low one to A and doubles the byte: 0x37 becomes
    // 0x3a, then 0x3a3a. That leaves sixteen possible values, so two slots can easily draw the
    // same one.
    const uint8_t b = static_cast<uint8_t>((r[i] & 0xf0) | 0x0a);
    g[i] = static_cast<uint16_t>(b << 8 | b);
  }
  auto& e1 = g[static_cast<size_t>(GreaseSlot::kExtension1)];
  auto& e2 = g[static_cast<size_t>(GreaseSlot::kExtension2)];
  // A hello must not carry the same extension type twice. Flipping one bit in each high nibble
  // turns 0x3a3a into 0x2a2a, which differs and is still a GREASE value.
  if (e1 == e2) e2 ^= 0x1010;
  return g;
}

bool IsIpLiteral(std::string_view name) {
  // The copy gives inet_pton the terminating null that a string_view does not promise.
  std::string s(name);
  // Accepts the bracketed form used in URLs, "[::1]". The two brackets are different characters,
  // so a match means at least two of them and size() - 2 cannot wrap.
  if (!s.empty() && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool HelloOffer::tls13() const { return std::find(versions.begin(), versions.end(), kVersionTls13) != versions.end(); }
bool HelloOffer::tls12() const {
  return versions.empty() || std::find(versions.begin(), versions.end(), kVersionTls12) != versions.end();
}
// Answers from what was written, not from the description: an entry that was skipped, such as
// padding on a large hello, is absent. GREASE types are not recorded either.
bool HelloOffer::Offers(uint16_t t) const {
  return std::find(extension_types.begin(), extension_types.end(), t) != extension_types.end();
}

// Shuffling stays off, so the extensions go out in the order they are pushed here. No PreSharedKey
// entry is needed, because the builder appends that extension itself when there is a session to
// offer.
HelloSpec DefaultHelloSpec(std::vector<std::string> alpn) {
  namespace he = hello_ext;
  HelloSpec s;
  s.cipher_suites = {suite::kAes128GcmSha256,         suite::kAes256GcmSha384,
                     suite::kChaCha20Poly1305Sha256,  suite::kEcdheEcdsaAes128GcmSha256,
                     suite::kEcdheRsaAes128GcmSha256, suite::kEcdheEcdsaAes256GcmSha384,
                     suite::kEcdheRsaAes256GcmSha384, suite::kEcdheEcdsaChaCha20Poly1305,
                     suite::kEcdheRsaChaCha20Poly1305};
  s.extensions.push_back(he::ServerName{});
  s.extensions.push_back(he::ExtendedMasterSecret{});
  s.extensions.push_back(he::RenegotiationInfo{});
  s.extensions.push_back(he::SupportedGroups{{group::kX25519, group::kSecp256r1, group::kSecp384r1}});
  s.extensions.push_back(he::EcPointFormats{});
  if (!alpn.empty()) s.extensions.push_back(he::Alpn{std::move(alpn)});
  s.extensions.push_back(he::SignatureAlgorithms{
      {sig::kEcdsaSecp256r1Sha256, sig::kRsaPssRsaeSha256, sig::kRsaPkcs1Sha256, sig::kEcdsaSecp384r1Sha384,
       sig::kRsaPssRsaeSha384, sig::kRsaPkcs1Sha384, sig::kRsaPssRsaeSha512, sig::kRsaPkcs1Sha512, sig::kEd25519,
       sig::kRsaPssPssSha256, sig::kEcdsaSecp521r1Sha512}});
  // Only X25519 gets a share, which keeps the hello small; a server that insists on one of the
  // other two groups has to ask for it with a HelloRetryRequest, at the cost of a round trip.
  s.extensions.push_back(he::KeyShare{{group::kX25519}});
  s.extensions.push_back(he::PskKeyExchangeModes{});
  s.extensions.push_back(he::SupportedVersions{{kVersionTls13, kVersionTls12}});
  return s;
}

base::Result<BuiltHello> BuildClientHello(const HelloSpec& spec, const HelloBuildParams& p) {
  namespace he = hello_ext;
  BuiltHello out;
  out.random = p.random;
  out.session_id = p.session_id;
  HelloOffer& offer = out.offer;
  const GreaseValues& g = p.grease;
  // Holds references into `p`, so a Generated callback must not keep the context after it returns.
  HelloBuildContext ctx{g, ByteView(p.random), p.server_name, p.retry, p.rng};
  // Besides being the protocol's limit, this keeps the one-byte cast of the size below from
  // truncating, since that length is written by hand and not through Open.
  if (p.session_id.size() > 32) return base::Fail(AlertError(Alert::kInternalError, "session id longer than 32 bytes"));

  Bytes& m = out.raw;
  ByteWriter w(m);
  w.U8(static_cast<uint8_t>(HandshakeType::kClientHello));
  auto body = w.Open(3);
  w.U16(spec.legacy_version);
  w.Raw(ByteView(p.random));
  w.U8(static_cast<uint8_t>(p.session_id.size()));
  // Points past the length byte, at the id itself: 4 header + 2 version + 32 random + 1 length =
  // 39. An id of the same size can then be replaced without moving anything else.
  out.session_id_offset = w.Size();
  w.Raw(p.session_id);
  U16List(w, spec.cipher_suites, GreaseSlot::kCipherSuite, g, 2, &offer.cipher_suites);
  auto cm = w.Open(1);
  for (uint8_t c : spec.compression_methods) w.U8(c);
  w.Close(cm);

  // Looked up before writing because key_share may come ahead of the Cookie entry, and its handler
  // must know whether to send the cookie itself; otherwise it could go out twice.
  bool has_cookie_slot = false;
  for (const auto& e : spec.extensions) has_cookie_slot |= std::holds_alternative<he::Cookie>(e);

  auto exts = w.Open(2);
  // Writes the type and opens the length; the caller closes the returned mark. The type is
  // recorded at once, so a handler that decides to send nothing must return before calling this.
  auto begin = [&](uint16_t type) {
    w.U16(type);
    if (!IsGrease(type)) offer.extension_types.push_back(type);
    return w.Open(2);
  };
  auto cookie = [&] {
    if (p.cookie.empty()) return;
    auto x = begin(ext::kCookie);
    auto c = w.Open(2);
    w.Raw(p.cookie);
    w.Close(c);
    w.Close(x);
  };

  bool psk_sent = false;
  // Reached both from a PreSharedKey entry and after the loop; `psk_sent` makes the second call do
  // nothing.
  auto psk = [&] {
    if (p.psk_identity.empty() || psk_sent) return;
    psk_sent = true;
    auto x = begin(ext::kPreSharedKey);
    auto ids = w.Open(2);
    auto id = w.Open(2);
    w.Raw(p.psk_identity);
    w.Close(id);
    w.U32(p.psk_obfuscated_age);
    w.Close(ids);
    // TLS 1.3 computes the binder over the hello cut off just before the binders list, hence an
    // offset that excludes the list's own length field.
    out.psk_binders_offset = w.Size();
    auto binders = w.Open(2);
    auto b = w.Open(1);
    // The zeros hold the binder's place so that all enclosing lengths are final before it is
    // computed. A size of 32 gives a list length of 33.
    w.Out().insert(w.Out().end(), p.psk_binder_size, 0);
    w.Close(b);
    w.Close(binders);
    w.Close(x);
  };

  // Shuffling moves these pointers and leaves the const description untouched.
  std::vector<const HelloExtension*> order;
  for (const auto& e : spec.extensions) order.push_back(&e);
  out.shuffle_seed = p.shuffle_seed;
  if (spec.shuffle_extensions) {
    // Seeded apart from p.rng so that the same seed and the same entries always give the same
    // order, which a second hello depends on.
    uint64_t x = p.shuffle_seed;
    auto next = [&x] {  // splitmix64
      uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      return z ^ (z >> 31);
    };
    // Indexes of the entries that may trade places: {Grease, ServerName, Alpn, Padding} gives {1,
    // 2}. PreSharedKey stays put as well, because it has to remain last.
    std::vector<size_t> movable;
    for (size_t i = 0; i < order.size(); ++i) {
      if (!std::holds_alternative<he::Grease>(*order[i]) && !std::holds_alternative<he::Padding>(*order[i]) &&
          !std::holds_alternative<he::PreSharedKey>(*order[i])) {
        movable.push_back(i);
      }
    }
    // Fisher-Yates from the back over the movable positions only. With none or one of them the
    // loop does not run.
    for (size_t k = movable.size(); k > 1; --k) std::swap(order[movable[k - 1]], order[movable[next() % k]]);
  }

  for (const HelloExtension* ep : order) {
    const HelloExtension& e = *ep;
    // The handlers return nothing, so a failure inside one travels out through `step`, which is
    // checked right after the visit.
    base::Result<void> step = base::Ok();
    std::visit(Overloaded{
                   [&](const he::ServerName&) {
                     if (p.server_name.empty() || IsIpLiteral(p.server_name)) return;
                     auto x = begin(ext::kServerName);
                     auto list = w.Open(2);
                     w.U8(0);  // host_name
                     auto n = w.Open(2);
                     w.Raw(p.server_name);
                     w.Close(n);
                     w.Close(list);
                     w.Close(x);
                   },
                   [&](const he::ExtendedMasterSecret&) {
                     // Closing the block just opened leaves a bare type with length zero.
                     w.Close(begin(ext::kExtendedMasterSecret));
                     offer.ems = true;
                   },
                   [&](const he::RenegotiationInfo&) {
                     auto x = begin(ext::kRenegotiationInfo);
                     // The length of an empty renegotiated_connection, the form an initial
                     // handshake uses.
                     w.U8(0);
                     w.Close(x);
                     offer.renegotiation_info = true;
                   },
                   [&](const he::SessionTicket&) { w.Close(begin(ext::kSessionTicket)); },
                   [&](const he::StatusRequest&) {
                     auto x = begin(ext::kStatusRequest);
                     w.U8(1);  // ocsp
                     // Two empty lists: no responder ids, then no request extensions.
                     w.U16(0);
                     w.U16(0);
                     w.Close(x);
                   },
                   [&](const he::SignedCertificateTimestamp&) { w.Close(begin(ext::kSignedCertificateTimestamp)); },
                   [&](const he::SupportedGroups& s) {
                     auto x = begin(ext::kSupportedGroups);
                     // Uses the same slot as key_share, so a GREASE group gets the same value in
                     // both extensions.
                     U16List(w, s.groups, GreaseSlot::kGroup, g, 2, &offer.groups);
                     w.Close(x);
                   },
                   [&](const he::EcPointFormats& s) {
                     auto x = begin(ext::kEcPointFormats);
                     auto l = w.Open(1);
                     for (uint8_t f : s.formats) w.U8(f);
                     w.Close(l);
                     w.Close(x);
                   },
                   [&](const he::SignatureAlgorithms& s) {
                     auto x = begin(ext::kSignatureAlgorithms);
                     U16List(w, s.schemes, GreaseSlot::kSignatureAlgorithm, g, 2, &offer.signature_schemes);
                     w.Close(x);
                   },
                   [&](const he::SignatureAlgorithmsCert& s) {
                     auto x = begin(ext::kSignatureAlgorithmsCert);
                     U16List(w, s.schemes, GreaseSlot::kSignatureAlgorithm, g, 2, nullptr);
                     w.Close(x);
                   },
                   [&](const he::Alpn& s) {
                     auto x = begin(ext::kAlpn);
                     ProtocolList(w, s.protocols);
                     w.Close(x);
                     offer.alpn = s.protocols;
                   },
                   [&](const he::KeyShare& s) {
                     auto x = begin(ext::kKeyShare);
                     auto list = w.Open(2);
                     std::vector<uint16_t> groups;
                     // A retry with `retry_group` 0 still sends the description's groups.
                     if (p.retry && p.retry_group != 0) {
                       groups.push_back(p.retry_group);
                     } else {
                       groups = s.groups;
                     }
                     for (uint16_t gr : groups) {
                       const uint16_t r = Resolve(gr, GreaseSlot::kGroup, g);
                       w.U16(r);
                       // No key pair stands behind a GREASE share. The entry with a null key keeps
                       // out.key_shares in step with the list on the wire.
                       if (IsGrease(r)) {
                         w.U16(1);
                         w.U8(0);
                         out.key_shares.push_back({r, nullptr});
                         continue;
                       }
                       std::shared_ptr<KeyAgreement> key;
                       // There is no break, so the last usable key for a group wins; entries
                       // without a key are passed over.
                       for (const auto& k : p.reuse_keys) {
                         if (k.group == r && k.key) key = k.key;
                       }
                       if (!key) {
                         auto made = NewKeyAgreement(r, p.rng);
                         if (!made) {
                           // Returns with blocks still open, which is fine because the whole
                           // message is dropped after the visit.
                           step = base::Fail(made.error());
                           return;
                         }
                         key = std::move(*made);
                       }
                       auto share = w.Open(2);
                       w.Raw(key->PublicShare());
                       w.Close(share);
                       out.key_shares.push_back({r, std::move(key)});
                     }
                     w.Close(list);
                     w.Close(x);
                     // Has to follow Close(x), or the cookie would be counted inside key_share.
                     if (!has_cookie_slot) cookie();
                   },
                   [&](const he::PskKeyExchangeModes& s) {
                     auto x = begin(ext::kPskKeyExchangeModes);
                     auto l = w.Open(1);
                     for (uint8_t v : s.modes) w.U8(v);
                     w.Close(l);
                     w.Close(x);
                   },
                   [&](const he::SupportedVersions& s) {
                     auto x = begin(ext::kSupportedVersions);
                     U16List(w, s.versions, GreaseSlot::kVersion, g, 1, &offer.versions);
                     w.Close(x);
                   },
                   [&](const he::CompressCertificate& s) {
                     auto x = begin(ext::kCompressCertificate);
                     auto l = w.Open(1);
                     // GREASE has no slot for this list, so the values go out exactly as given.
                     for (uint16_t a : s.algorithms) w.U16(a);
                     w.Close(l);
                     w.Close(x);
                     offer.cert_compression = s.algorithms;
                   },
                   [&](const he::RecordSizeLimit& s) {
                     auto x = begin(ext::kRecordSizeLimit);
                     w.U16(s.limit);
                     w.Close(x);
                   },
                   [&](const he::DelegatedCredentials& s) {
                     auto x = begin(ext::kDelegatedCredentials);
                     U16List(w, s.schemes, GreaseSlot::kSignatureAlgorithm, g, 2, nullptr);
                     w.Close(x);
                   },
                   [&](const he::ApplicationSettings& s) {
                     auto x = begin(s.code);
                     ProtocolList(w, s.protocols);
                     w.Close(x);
                   },
                   [&](const he::Grease& s) {
                     auto x = begin(g[static_cast<size_t>(s.slot)]);
                     w.Raw(s.body);
                     w.Close(x);
                   },
                   [&](const he::Cookie&) { cookie(); },
                   [&](const he::Padding& s) {
                     size_t len = 0;
                     if (s.style == he::PaddingStyle::kFixed) {
                       len = s.length;
                     } else if (s.style == he::PaddingStyle::kToLength) {
                       const size_t unpadded = w.Size();
                       if (unpadded >= s.length) return;
                       // The 4 bytes are the padding extension's own type and length. For a target
                       // of 300, a hello of 290 gets 6 zeros (290 + 4 + 6), while one of 298 gets
                       // an empty extension and ends at 302.
                       len = s.length - unpadded >= 4 ? s.length - unpadded - 4 : 0;
                     } else {
                       const size_t unpadded = w.Size();  // handshake header included
                       if (unpadded <= 0xff || unpadded >= 0x200) return;
                       len = 0x200 - unpadded;
                       // At 500 bytes, 12 are missing, so 8 zeros follow the 4-byte header. The
                       // body is never empty: from 508 bytes up it is still one zero, and the
                       // hello ends slightly above 512.
                       len = len >= 4 + 1 ? len - 4 : 1;
                     }
                     auto x = begin(ext::kPadding);
                     w.Out().insert(w.Out().end(), len, 0);
                     w.Close(x);
                   },
                   [&](const he::PreSharedKey&) { psk(); },
                   [&](const he::Raw& s) {
                     auto x = begin(s.type);
                     w.Raw(s.body);
                     w.Close(x);
                   },
                   [&](const he::Generated& s) {
                     auto x = begin(s.type);
                     // Calling an empty std::function would throw, so an entry without a callback
                     // sends an empty body.
                     if (s.build) w.Raw(s.build(ctx));
                     w.Close(x);
                   },
               },
               e);
    if (!step) return base::Fail(step.error());
  }
  // Covers a description without a PreSharedKey entry. It must run before the extensions block is
  // closed.
  psk();
  w.Close(exts);
  w.Close(body);
  if (w.Overflowed()) {
    return base::Fail(AlertError(Alert::kInternalError, "a ClientHello field is too long for its length prefix"));
  }
  return out;
}

}  // namespace platform::tls
