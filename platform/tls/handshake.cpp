/*
 * Serializes the server's handshake messages as nested length-prefixed blocks, where inner blocks
 * are closed before outer ones. The small builders return extension bodies alone; WriteExtensions
 * adds types and lengths, and HandshakeMessageBytes adds the message header. BuildServerFlight
 * also advances the caller's transcript, which must already hold the hellos, and needs keys with
 * the handshake secrets derived.
 */
#include "platform/tls/handshake.h"

namespace platform::tls {

Bytes HandshakeMessageBytes(HandshakeType type, ByteView body) {
  Bytes m;
  ByteWriter w(m);
  w.U8(static_cast<uint8_t>(type));
  // The length field has 24 bits, so a body must stay under 16 MiB; 11 bytes are written as
  // 00000b.
  w.U24(static_cast<uint32_t>(body.size()));
  w.Raw(body);
  return m;
}

Bytes SelectedVersionBody(uint16_t version) {
  Bytes b;
  ByteWriter(b).U16(version);
  return b;
}

Bytes KeyShareBody(uint16_t group, ByteView share) {
  Bytes b;
  ByteWriter w(b);
  w.U16(group);
  auto s = w.Open(2);
  w.Raw(share);
  w.Close(s);
  return b;
}

Bytes RetryKeyShareBody(uint16_t group) {
  Bytes b;
  ByteWriter(b).U16(group);
  return b;
}

Bytes CookieBody(ByteView cookie) {
  Bytes b;
  ByteWriter w(b);
  auto c = w.Open(2);
  w.Raw(cookie);
  w.Close(c);
  return b;
}

Bytes SelectedAlpnBody(std::string_view protocol) {
  Bytes b;
  ByteWriter w(b);
  // Both lengths are needed even for one name: "h2" becomes 0003 02 6832, the outer 3 counting the
  // inner length byte.
  auto list = w.Open(2);
  auto p = w.Open(1);
  w.Raw(protocol);
  w.Close(p);
  w.Close(list);
  return b;
}

namespace {

void WriteExtensions(ByteWriter& w, const ExtensionBytes& extensions) {
  // The block length is written even without extensions, as 0000.
  auto block = w.Open(2);
  for (const auto& [type, body] : extensions) {
    w.U16(type);
    auto e = w.Open(2);
    w.Raw(body);
    w.Close(e);
  }
  w.Close(block);
}

}  // namespace

Bytes ServerHelloMessage(const ServerHelloFields& f) {
  Bytes body;
  ByteWriter w(body);
  w.U16(f.legacy_version);
  w.Raw(f.random);
  w.U8(static_cast<uint8_t>(f.session_id.size()));
  w.Raw(f.session_id);
  w.U16(f.cipher_suite);
  w.U8(0);
  WriteExtensions(w, f.extensions);
  return HandshakeMessageBytes(HandshakeType::kServerHello, body);
}

Bytes ServerCertificateVerifyContent(ByteView transcript_hash) {
  // With a SHA-256 hash the content is 64 + 33 + 1 + 32 = 130 bytes.
  Bytes content(64, 0x20);
  Append(content, AsBytes("TLS 1.3, server CertificateVerify"));
  content.push_back(0);
  Append(content, transcript_hash);
  return content;
}

base::Result<Bytes> BuildServerFlight(const ServerFlightSpec& spec, const KeySchedule& keys, RunningHash& transcript) {
  Bytes flight;
  auto add = [&](HandshakeType type, ByteView body) {
    Bytes m = HandshakeMessageBytes(type, body);
    transcript.Update(m);
    Append(flight, m);
  };
  Bytes body;
  {
    ByteWriter w(body);
    WriteExtensions(w, spec.encrypted_extensions);
  }
  add(HandshakeType::kEncryptedExtensions, body);
  // Returns before the chain and `sign` are used, so a resumed spec may leave them unset.
  if (spec.resumed) {
    add(HandshakeType::kFinished, keys.ServerFinished(transcript.Current()));
    return flight;
  }

  body.clear();
  {
    ByteWriter w(body);
    w.U8(0);  // no request context
    auto list = w.Open(3);
    bool leaf = true;
    for (const Bytes& cert : spec.certificate_chain) {
      auto one = w.Open(3);
      w.Raw(cert);
      w.Close(one);
      auto exts = w.Open(2);
      if (leaf && !spec.leaf_ocsp_response.empty()) {
        // status_request carrying a CertificateStatus of type ocsp (RFC 8446 section 4.4.2.1).
        w.U16(ext::kStatusRequest);
        // This `body` is the open block's marker and hides the outer byte buffer until the scope
        // ends.
        auto body = w.Open(2);
        w.U8(1);
        auto resp = w.Open(3);
        w.Raw(spec.leaf_ocsp_response);
        w.Close(resp);
        w.Close(body);
      }
      w.Close(exts);
      leaf = false;
    }
    w.Close(list);
  }
  add(HandshakeType::kCertificate, body);

  auto signature = spec.sign(ServerCertificateVerifyContent(transcript.Current()));
  // The transcript already includes EncryptedExtensions and Certificate here, so a retry needs a
  // fresh one.
  if (!signature) return base::Fail(signature.error());
  body.clear();
  {
    ByteWriter w(body);
    w.U16(spec.signature_scheme);
    auto s = w.Open(2);
    w.Raw(*signature);
    w.Close(s);
  }
  add(HandshakeType::kCertificateVerify, body);

  add(HandshakeType::kFinished, keys.ServerFinished(transcript.Current()));
  return flight;
}

}  // namespace platform::tls
