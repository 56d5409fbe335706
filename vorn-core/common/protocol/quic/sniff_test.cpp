/*
 * Checks the sniffer against packets it builds itself. ClientHello makes the handshake message,
 * CryptoFrame cuts a piece out of it, Packet encrypts and masks the frames as a client would, and
 * Cat joins frames or whole packets. Packet takes its keys from DeriveInitialKeys, the function
 * the sniffer also uses, so a separate test pins that derivation to fixed values. The table then
 * runs each input through SniffQUIC and expects either a domain or a kind of error.
 */
#include "vorn-core/common/protocol/quic/sniff.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace vorn::protocol::quic {
namespace {

using Bytes = std::vector<uint8_t>;

// Expects pairs of hex digits; an odd last digit is dropped.
Bytes Hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

void Put16(Bytes& v, size_t n) {
  v.push_back(static_cast<uint8_t>(n >> 8));
  v.push_back(static_cast<uint8_t>(n));
}
void PutVarInt(Bytes& v, uint64_t n) {
  if (n < 64) {
    v.push_back(static_cast<uint8_t>(n));
  } else {
    // The 0x4000 bit marks the two-byte form: 786 is 0x0312 and is written as 0x43 0x12.
    Put16(v, 0x4000 | n);  // two-byte form; every length here is below 16384
  }
}

// A ClientHello handshake message (no record header) naming `sni`, padded with an extension
// of `pad` bytes so it can be made to span packets.
Bytes ClientHello(std::string_view sni, size_t pad = 0) {
  // The padding extension goes first so that the server name ends up in the last bytes of the
  // message. When the message is halved, the first packet alone therefore cannot yield the domain.
  Bytes ext;
  Put16(ext, 21);  // padding
  Put16(ext, pad);
  ext.insert(ext.end(), pad, 0);
  Bytes name = {0};
  Put16(name, sni.size());
  name.insert(name.end(), sni.begin(), sni.end());
  Put16(ext, 0);
  // The extension length counts the two-byte list length as well: for "quic.example" the entry has
  // 1 + 2 + 12 = 15 bytes, so 17 and then 15 are written.
  Put16(ext, name.size() + 2);
  Put16(ext, name.size());
  ext.insert(ext.end(), name.begin(), name.end());
  // The fixed part in order: legacy version, 32 random bytes, empty session id, one cipher suite
  // and one compression method.
  Bytes body = {3, 3};
  body.insert(body.end(), 32, 0x11);
  body.push_back(0);
  Put16(body, 2);
  body.insert(body.end(), {0x13, 0x01});
  body.insert(body.end(), {1, 0});
  Put16(body, ext.size());
  body.insert(body.end(), ext.begin(), ext.end());
  // Message type 1 followed by a three-byte length whose top byte is fixed at zero, so the body
  // must stay below 65536 bytes.
  Bytes msg = {1, 0};
  Put16(msg, body.size());
  msg.insert(msg.end(), body.begin(), body.end());
  return msg;
}

// The offset serves both as the position in hello and as the stream offset in the frame; offset +
// len must not pass the end of hello.
Bytes CryptoFrame(const Bytes& hello, size_t offset, size_t len) {
  Bytes f = {0x06};
  PutVarInt(f, offset);
  PutVarInt(f, len);
  f.insert(f.end(), hello.begin() + static_cast<long>(offset), hello.begin() + static_cast<long>(offset + len));
  return f;
}

// A protected long-header packet of `type` (0 Initial, 1 0-RTT, 2 Handshake) carrying
// `frames`, padded to at least 1200 bytes for Initial packets.
Bytes Packet(const Bytes& frames, uint8_t type = 0, uint32_t version = 1, bool tamper = false) {
  Bytes dcid = Hex("8394c8f03e515708");
  Bytes payload = frames;
  // The zero bytes added here are read by the sniffer as PADDING frames.
  if (type == 0 && payload.size() < 1100) payload.resize(1100, 0);
  const size_t pn_len = 2;
  const uint16_t pn = 7;
  Bytes hdr = {static_cast<uint8_t>(0xc0 | (type << 4) | (pn_len - 1))};
  hdr.insert(hdr.end(), {static_cast<uint8_t>(version >> 24), static_cast<uint8_t>(version >> 16),
                         static_cast<uint8_t>(version >> 8), static_cast<uint8_t>(version)});
  hdr.push_back(static_cast<uint8_t>(dcid.size()));
  hdr.insert(hdr.end(), dcid.begin(), dcid.end());
  hdr.push_back(0);                  // no source connection id
  if (type == 0) PutVarInt(hdr, 0);  // no token
  // Counts packet number, payload and tag: 2 + 1100 + 16 = 1118 for a padded Initial packet.
  PutVarInt(hdr, pn_len + payload.size() + 16);
  size_t pn_off = hdr.size();
  Put16(hdr, pn);

  auto keys = DeriveInitialKeys(version, dcid);
  uint8_t nonce[12];
  // The nonce is the IV with the packet number XORed into its last two bytes, matching the
  // right-aligned form the sniffer rebuilds.
  for (int i = 0; i < 12; ++i) nonce[i] = keys.iv[i];
  nonce[10] ^= static_cast<uint8_t>(pn >> 8);
  nonce[11] ^= static_cast<uint8_t>(pn);
  Bytes sealed(payload.size() + 16);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, keys.key.data(), nonce);
  // The header is authenticated before it is masked, packet number included.
  EVP_EncryptUpdate(c, nullptr, &len, hdr.data(), static_cast<int>(hdr.size()));
  EVP_EncryptUpdate(c, sealed.data(), &len, payload.data(), static_cast<int>(payload.size()));
  EVP_EncryptFinal_ex(c, sealed.data() + len, &len);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + payload.size());
  EVP_CIPHER_CTX_free(c);
  // Flipped before the mask is computed, since this byte lies within the sample. The header still
  // unmasks correctly, and the failure comes from the GCM tag.
  if (tamper) sealed[3] ^= 1;

  Bytes pkt = hdr;
  pkt.insert(pkt.end(), sealed.begin(), sealed.end());
  uint8_t mask[16];
  c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, keys.hp.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_EncryptUpdate(c, mask, &len, pkt.data() + pn_off + 4, 16);
  EVP_CIPHER_CTX_free(c);
  pkt[0] ^= mask[0] & 0x0f;
  for (size_t i = 0; i < pn_len; ++i) pkt[pn_off + i] ^= mask[1 + i];
  return pkt;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The one test that compares the key derivation with known values. An error in it would go
// unnoticed elsewhere, because builder and sniffer would share it.
TEST(QuicSniff, InitialKeysOfTheStandardExample) {
  auto k = DeriveInitialKeys(1, Hex("8394c8f03e515708"));
  EXPECT_EQ(k.key, Hex("1f369613dd76d5467730efcbe3b1a22d"));
  EXPECT_EQ(k.iv, Hex("fa044b2f42a3fd3b46fb255c"));
  EXPECT_EQ(k.hp, Hex("9f50449e04a0e810283a1e9933adedd2"));
}

TEST(QuicSniff, Table) {
  auto hello = ClientHello("quic.example", 1500);
  // The message has 1572 bytes here, so each half carries 786.
  size_t half = hello.size() / 2;
  Bytes first = Packet(CryptoFrame(hello, 0, half));
  Bytes second = Packet(CryptoFrame(hello, half, hello.size() - half));
  Bytes whole = Packet(CryptoFrame(ClientHello("one.example"), 0, ClientHello("one.example").size()));
  Bytes handshake_first = Cat({Packet({0x01}, 2), whole});
  Bytes out_of_order = Packet(Cat({CryptoFrame(hello, half, hello.size() - half), CryptoFrame(hello, 0, half)}));
  // With 1103 bytes the payload is above the padding threshold, so the empty CRYPTO frame really
  // is its end.
  Bytes zero_crypto_at_end = Packet(Cat({Bytes(1100, 0), Bytes{0x06, 0x00, 0x00}}));
  // Offset 32767 in four-byte form plus length 1 ends at 32768, one more than the buffer holds.
  Bytes too_far = Packet(Cat({Bytes{0x06}, Bytes{0x80, 0x00, 0x7f, 0xff}, Bytes{0x01}, Bytes{0xaa}}));
  Bytes cut = whole;
  // Removing bytes from the end makes the length field point past the input.
  cut.erase(cut.end() - 10, cut.end());
  Bytes short_header = whole;
  short_header[0] = 0x40;

  struct Case {
    const char* name;
    Bytes input;
    std::string domain;  // a result, or:
    std::string error;   // "noclue", "more", or a text the error holds
  };
  std::vector<Case> cases = {
      {"one packet", whole, "one.example", ""},
      {"handshake packet skipped", handshake_first, "one.example", ""},
      {"first half", first, "", "more"},
      {"both halves", Cat({first, second}), "quic.example", ""},
      {"out of order frames", out_of_order, "quic.example", ""},
      {"zero-length crypto at the end", zero_crypto_at_end, "", "unexpected EOF"},
      {"crypto beyond the buffer", too_far, "", "short buffer"},
      {"version 2", Packet({0x01}, 0, 0x6b3343cf), "", "not quic"},
      {"draft 29", Packet(CryptoFrame(hello, 0, hello.size()), 0, 0xff00001d), "quic.example", ""},
      {"short header", short_header, "", "not initial packet"},
      {"cut packet", cut, "", "noclue"},
      {"tampered", Packet(CryptoFrame(hello, 0, hello.size()), 0, 1, true), "", "authentication"},
      {"empty", {}, "", "noclue"},
  };
  // The reference is not const because SniffQUIC decrypts in place; each case owns its copy of the
  // bytes, so cases do not disturb each other.
  for (auto& c : cases) {
    auto r = SniffQUIC(c.input);
    if (!c.domain.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
      EXPECT_EQ(r->Domain(), c.domain) << c.name;
      EXPECT_EQ(r->Protocol(), "quic");
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    if (c.error == "noclue") {
      EXPECT_TRUE(sniff::IsNoClue(r.error())) << c.name << ": " << r.error().Text();
    } else if (c.error == "more") {
      EXPECT_TRUE(sniff::IsNeedMoreData(r.error())) << c.name << ": " << r.error().Text();
    } else {
      EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << c.name << ": " << r.error().Text();
    }
  }
}

}  // namespace
}  // namespace vorn::protocol::quic
