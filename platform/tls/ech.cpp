/*
 * Builds and reads the byte layouts a client needs for Encrypted Client Hello; the HPKE encryption
 * itself is not done here. A config list is parsed, one config and cipher suite are selected, and
 * the config's original bytes go into the HPKE info. One hello description is turned into an inner
 * and an outer variant, and the encoded inner hello is padded to hide its length. For the answer,
 * the confirmation bytes are zeroed in a copy of the server's message before its transcript is
 * hashed and the expected value derived. Offsets count from the start of the handshake message,
 * its 4-byte header included.
 */
#include "platform/tls/ech.h"

#include <algorithm>
#include <variant>

#include "platform/tls/protocol.h"

namespace platform::tls::ech {

namespace {

bool IsEchEntry(const HelloExtension& e) {
  if (const auto* r = std::get_if<hello_ext::Raw>(&e)) return r->type == ext::kEncryptedClientHello;
  if (const auto* g = std::get_if<hello_ext::Generated>(&e)) return g->type == ext::kEncryptedClientHello;
  return false;
}

// The hello description with its ECH entry (or a new one before padding and pre_shared_key) holding
// `body`.
HelloSpec WithEchBody(const HelloSpec& spec, Bytes body) {
  HelloSpec s = spec;
  hello_ext::Raw entry{ext::kEncryptedClientHello, std::move(body)};
  for (auto& e : s.extensions) {
    if (IsEchEntry(e)) {
      // Replacing in place keeps the extension order of the hello.
      e = entry;
      return s;
    }
  }
  // pre_shared_key must be the last extension of a ClientHello, so the new entry goes in front of
  // it. With neither kind present, find_if returns the end and the entry is appended.
  auto at = std::find_if(s.extensions.begin(), s.extensions.end(), [](const HelloExtension& e) {
    return std::holds_alternative<hello_ext::Padding>(e) || std::holds_alternative<hello_ext::PreSharedKey>(e);
  });
  s.extensions.insert(at, entry);
  return s;
}

// Walks the extensions block that starts at `at` in `msg`.
std::optional<std::pair<size_t, size_t>> FindIn(ByteView msg, size_t at, uint16_t type) {
  // The clamp keeps subspan in range when at lies past the end; the reader is then empty and the
  // length read fails.
  ByteReader r(msg.subspan(std::min(at, msg.size())));
  ByteReader exts;
  if (!r.Prefixed(2, exts)) return std::nullopt;
  size_t pos = at + 2;
  while (!exts.Empty()) {
    uint16_t t = 0;
    ByteReader body;
    if (!exts.U16(t) || !exts.Prefixed(2, body)) return std::nullopt;
    // The offset returned is that of the body, past the 2-byte type and 2-byte length. For a block
    // at 100 the first extension starts at 102 and its body at 106; a 3-byte body puts the next
    // extension at 109.
    if (t == type) return std::make_pair(pos + 4, body.Left());
    pos += 4 + body.Left();
  }
  return std::nullopt;
}

// The offset of the extensions block of a ServerHello message.
std::optional<size_t> ServerHelloExtensions(ByteView msg) {
  ByteReader r(msg);
  ByteView skip;
  ByteReader sid;
  // Skips header, version and random (38 bytes), the session id, then cipher suite and compression
  // method (3 bytes). With a 32-byte session id the extensions start at 38 + 33 + 3 = 74.
  if (!r.Take(4 + 2 + 32, skip) || !r.Prefixed(1, sid) || !r.Take(3, skip)) return std::nullopt;
  return msg.size() - r.Left();
}

}  // namespace

base::Result<std::vector<Config>> ParseConfigList(ByteView list) {
  ByteReader outer(list), r;
  if (!outer.Prefixed(2, r) || !outer.Empty()) return base::Fail("ech: malformed ECHConfigList");
  if (r.Empty()) return base::Fail("ech: empty ECHConfigList");
  std::vector<Config> out;
  while (!r.Empty()) {
    const ByteView start = r.Rest();
    uint16_t version = 0;
    ByteReader contents;
    if (!r.U16(version) || !r.Prefixed(2, contents)) return base::Fail("ech: malformed ECHConfig");
    // The contents were consumed with their length, so the loop already stands at the next config.
    // A list of unknown versions alone gives an empty vector, not an error.
    if (version != kConfigVersion) continue;
    Config c;
    // Must run before contents is read, while Left() is still the full length; the 4 covers
    // version and length.
    c.raw.assign(start.begin(), start.begin() + static_cast<std::ptrdiff_t>(4 + contents.Left()));
    ByteReader suites, name, exts;
    if (!contents.U8(c.config_id) || !contents.U16(c.kem_id) || !contents.PrefixedBytes(2, c.public_key) ||
        c.public_key.empty() || !contents.Prefixed(2, suites) || suites.Empty() || suites.Left() % 4 != 0 ||
        !contents.U8(c.maximum_name_length) || !contents.Prefixed(1, name) || name.Empty() ||
        !contents.Prefixed(2, exts) || !contents.Empty()) {
      return base::Fail("ech: malformed ECHConfig");
    }
    // The length was checked to be a multiple of 4, so these reads cannot run short.
    while (!suites.Empty()) {
      CipherSuite s;
      (void)suites.U16(s.kdf);
      (void)suites.U16(s.aead);
      c.cipher_suites.push_back(s);
    }
    c.public_name.assign(reinterpret_cast<const char*>(name.Rest().data()), name.Left());
    while (!exts.Empty()) {
      uint16_t t = 0;
      Bytes data;
      if (!exts.U16(t) || !exts.PrefixedBytes(2, data)) return base::Fail("ech: malformed ECHConfig extension");
      c.extensions.emplace_back(t, std::move(data));
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Encodes from the fields and ignores raw. Each Open reserves a length that its Close fills in, so
// the inner ones are closed before the outer.
Bytes EncodeConfig(const Config& c) {
  Bytes out;
  ByteWriter w(out);
  w.U16(kConfigVersion);
  auto len = w.Open(2);
  w.U8(c.config_id);
  w.U16(c.kem_id);
  auto pk = w.Open(2);
  w.Raw(c.public_key);
  w.Close(pk);
  auto suites = w.Open(2);
  for (const auto& s : c.cipher_suites) {
    w.U16(s.kdf);
    w.U16(s.aead);
  }
  w.Close(suites);
  w.U8(c.maximum_name_length);
  auto name = w.Open(1);
  w.Raw(c.public_name);
  w.Close(name);
  auto exts = w.Open(2);
  for (const auto& [t, data] : c.extensions) {
    w.U16(t);
    auto d = w.Open(2);
    w.Raw(data);
    w.Close(d);
  }
  w.Close(exts);
  w.Close(len);
  return out;
}

Bytes EncodeConfigList(const std::vector<Bytes>& configs) {
  Bytes out;
  ByteWriter w(out);
  auto len = w.Open(2);
  for (const auto& c : configs) w.Raw(c);
  w.Close(len);
  return out;
}

// List order is preference order: the first usable config wins, with its first supported suite.
std::optional<Selected> Select(const std::vector<Config>& configs) {
  for (const auto& c : configs) {
    if (!hpke::SupportedKem(c.kem_id) || c.public_key.size() != 32) continue;
    if (IsIpLiteral(c.public_name) || c.public_name.find_first_of(" /\\:") != std::string::npos) continue;
    bool mandatory = false;
    // The high bit marks an extension as mandatory. None is understood here, so 0x8001 rules the
    // config out while 0x0001 is ignored.
    for (const auto& [t, _] : c.extensions) mandatory |= (t & 0x8000) != 0;
    if (mandatory) continue;
    for (const auto& s : c.cipher_suites) {
      if (hpke::SupportedKdf(s.kdf) && hpke::SupportedAead(s.aead)) return Selected{c, s};
    }
  }
  return std::nullopt;
}

// Uses the bytes as received, because both ends must feed identical input to HPKE. The zero byte
// after the label is part of the format.
Bytes HpkeInfo(const Config& c) {
  Bytes info = {'t', 'l', 's', ' ', 'e', 'c', 'h', 0x00};
  Append(info, c.raw);
  return info;
}

HelloSpec InnerSpec(const HelloSpec& spec) {
  HelloSpec s = WithEchBody(spec, Bytes{kInner});
  for (auto& e : s.extensions) {
    if (auto* v = std::get_if<hello_ext::SupportedVersions>(&e)) {
      // The inner hello may not offer anything below TLS 1.3; GREASE values stay.
      std::erase_if(v->versions, [](uint16_t x) { return !IsGrease(x) && x != kVersionTls13; });
    }
  }
  std::erase_if(s.extensions,
                [](const HelloExtension& e) { return std::holds_alternative<hello_ext::PreSharedKey>(e); });
  return s;
}

HelloSpec OuterSpec(const HelloSpec& spec, Bytes ech_body) { return WithEchBody(spec, std::move(ech_body)); }

// session_id_offset points at the first session id byte, so the copy stops one earlier, before the
// length byte, and a zero length is written instead.
Bytes EncodeInner(ByteView inner_message, size_t session_id_offset, size_t session_id_size,
                  const std::string& server_name, uint8_t maximum_name_length) {
  // The body without the handshake header, the session id emptied.
  Bytes out(inner_message.begin() + 4, inner_message.begin() + static_cast<std::ptrdiff_t>(session_id_offset - 1));
  out.push_back(0);
  Append(out, inner_message.subspan(session_id_offset + session_id_size));
  size_t l = 0;
  if (!server_name.empty() && !IsIpLiteral(server_name)) {
    l = maximum_name_length > server_name.size() ? maximum_name_length - server_name.size() : 0;
  } else {
    // 9 bytes is what the missing server_name extension would add around a name: 4 of header, 2 of
    // list length, 1 of type and 2 of name length.
    l = size_t{maximum_name_length} + 9;
  }
  // Rounds the total up to a multiple of 32. With 250 bytes and l = 21, 270 % 32 is 14, so n is 17
  // and the total 288.
  const size_t n = 31 - ((out.size() + l - 1) % 32);
  out.insert(out.end(), l + n, 0);
  return out;
}

Bytes OuterExtension(const CipherSuite& suite, uint8_t config_id, ByteView enc, size_t payload_size) {
  Bytes out;
  ByteWriter w(out);
  w.U8(kOuter);
  w.U16(suite.kdf);
  w.U16(suite.aead);
  w.U8(config_id);
  auto e = w.Open(2);
  w.Raw(enc);
  w.Close(e);
  w.U16(static_cast<uint16_t>(payload_size));
  // The zeros are also the form in which the outer hello is authenticated as AAD, so the
  // ciphertext may replace them only after sealing.
  out.insert(out.end(), payload_size, 0);
  return out;
}

// A malformed hello and an absent extension both give nullopt.
std::optional<std::pair<size_t, size_t>> FindExtension(ByteView ch, uint16_t type) {
  ByteReader r(ch);
  ByteView skip;
  ByteReader sid, suites, comp;
  if (!r.Take(4 + 2 + 32, skip) || !r.Prefixed(1, sid) || !r.Prefixed(2, suites) || !r.Prefixed(1, comp)) {
    return std::nullopt;
  }
  return FindIn(ch, ch.size() - r.Left(), type);
}

// transcript_hash must cover the server's message with its confirmation bytes zeroed, as the two
// functions below return it.
Bytes AcceptConfirmation(HashAlg h, ByteView inner_random, ByteView transcript_hash, bool hrr) {
  const Bytes prk = HkdfExtract(h, {}, inner_random);
  return HkdfExpandLabel(h, prk, hrr ? "hrr ech accept confirmation" : "ech accept confirmation", transcript_hash, 8);
}

Bytes ZeroServerHelloConfirmation(ByteView server_hello) {
  Bytes out(server_hello.begin(), server_hello.end());
  // The signal is the last 8 bytes of the random, message bytes 30 to 37. A shorter message is
  // returned unchanged.
  if (out.size() >= 4 + 2 + 32) std::fill(out.begin() + 4 + 2 + 24, out.begin() + 4 + 2 + 32, 0);
  return out;
}

std::optional<Bytes> ZeroHelloRetryConfirmation(ByteView hello_retry, Bytes* confirmation) {
  auto at = ServerHelloExtensions(hello_retry);
  if (!at) return std::nullopt;
  auto found = FindIn(hello_retry, *at, ext::kEncryptedClientHello);
  if (!found || found->second != 8) return std::nullopt;
  Bytes out(hello_retry.begin(), hello_retry.end());
  const auto begin = out.begin() + static_cast<std::ptrdiff_t>(found->first);
  // Saved before the fill below erases it; a null pointer skips the copy.
  if (confirmation) confirmation->assign(begin, begin + 8);
  std::fill(begin, begin + 8, 0);
  return out;
}

}  // namespace platform::tls::ech
