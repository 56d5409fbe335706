// Fuzz target of the sniffers that read the first bytes of a connection or datagram. The
// first byte picks the sniffer (HTTP, TLS, BitTorrent, uTP, QUIC); for QUIC, bit 3 makes
// the harness build the datagram as a client does: [connection id length, id, cut count,
// cuts, order] and then the handshake bytes, cut into CRYPTO frames at the cuts, in order
// or the other way round, sealed in one Initial packet under the keys of that id; without
// it the rest is the datagram as it came.
//
// Rules: the sniffers fail only with an error; a domain they report is text the client
// sent (a server name of the ClientHello, a Host field).
#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/text.h"
#include "tests/fuzz/fuzz.h"
#include "vorn-core/common/protocol/bittorrent/sniff.h"
#include "vorn-core/common/protocol/http/sniff.h"
#include "vorn-core/common/protocol/quic/sniff.h"
#include "vorn-core/common/protocol/tls/sniff.h"

namespace {

using namespace vorn::protocol;
using tests::fuzz::Check;
using Bytes = std::vector<uint8_t>;

bool Holds(std::span<const uint8_t> in, const std::string& text, bool any_case) {
  if (text.empty()) return true;
  std::string hay(in.begin(), in.end());
  if (any_case) return base::AsciiLower(hay).find(base::AsciiLower(text)) != std::string::npos;
  return hay.find(text) != std::string::npos;
}

void PutVarint(Bytes& v, uint64_t n) {
  if (n < 64) {
    v.push_back(static_cast<uint8_t>(n));
  } else {
    v.push_back(static_cast<uint8_t>(0x40 | n >> 8));
    v.push_back(static_cast<uint8_t>(n));
  }
}

void PutCrypto(Bytes& out, std::span<const uint8_t> stream, size_t from, size_t to) {
  out.push_back(0x06);
  PutVarint(out, from);
  PutVarint(out, to - from);
  out.insert(out.end(), stream.begin() + static_cast<std::ptrdiff_t>(from),
             stream.begin() + static_cast<std::ptrdiff_t>(to));
}

// One protected Initial packet of version 1 carrying `payload` (padded to 1200 bytes).
Bytes Initial(std::span<const uint8_t> dcid, Bytes payload) {
  if (payload.size() < 1150) payload.resize(1150, 0);
  const size_t pn_len = 2;
  Bytes h = {0xc1, 0, 0, 0, 1, static_cast<uint8_t>(dcid.size())};
  h.insert(h.end(), dcid.begin(), dcid.end());
  h.push_back(0);  // no source id
  h.push_back(0);  // no token
  PutVarint(h, pn_len + payload.size() + 16);
  const size_t pn_off = h.size();
  h.push_back(0);
  h.push_back(1);
  auto keys = quic::DeriveInitialKeys(1, dcid);
  uint8_t nonce[12];
  std::copy_n(keys.iv.begin(), 12, nonce);
  nonce[11] ^= 1;
  Bytes sealed(payload.size() + 16);
  int len = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, keys.key.data(), nonce);
  EVP_EncryptUpdate(c, nullptr, &len, h.data(), static_cast<int>(h.size()));
  EVP_EncryptUpdate(c, sealed.data(), &len, payload.data(), static_cast<int>(payload.size()));
  EVP_EncryptFinal_ex(c, sealed.data() + len, &len);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + payload.size());
  EVP_CIPHER_CTX_free(c);
  Bytes p = h;
  p.insert(p.end(), sealed.begin(), sealed.end());
  uint8_t mask[16];
  c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, keys.hp.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_EncryptUpdate(c, mask, &len, p.data() + pn_off + 4, 16);
  EVP_CIPHER_CTX_free(c);
  p[0] ^= mask[0] & 0x0f;
  for (size_t i = 0; i < pn_len; i++) p[pn_off + i] ^= mask[1 + i];
  return p;
}

}  // namespace

TOV_FUZZ_TARGET(sniff) {
  tests::fuzz::Input in(data, size);
  const uint8_t mode = in.U8();
  switch (mode % 5) {
    case 0: {
      const auto b = in.Rest();
      if (auto h = http::SniffHTTP(b, base::Context::Background())) {
        Check(Holds(b, h->host, true), "an HTTP host the request does not carry: " + h->host);
      }
      break;
    }
    case 1: {
      const auto b = in.Rest();
      if (auto h = tls::SniffTLS(b)) Check(Holds(b, h->domain, false), "a server name the hello does not carry");
      break;
    }
    case 2:
      (void)bittorrent::SniffBittorrent(in.Rest());
      break;
    case 3: {
      uint64_t now = 1'700'000'000'000'000;
      (void)bittorrent::SniffUTP(in.Rest(), [&now] { return now += 1000; });
      break;
    }
    default: {
      Bytes datagram;
      Bytes stream;
      if (mode & 8) {
        const auto dcid = in.Bytes(1 + in.U8() % 20);
        std::vector<size_t> cuts(in.U8() % 4);
        for (auto& c : cuts) c = in.U16();
        const bool reversed = in.Bool();
        stream = tests::fuzz::Input::Vec(in.Bytes(1100));
        for (auto& c : cuts) c = stream.empty() ? 0 : c % stream.size();
        cuts.push_back(0);
        cuts.push_back(stream.size());
        std::sort(cuts.begin(), cuts.end());
        Bytes frames;
        for (size_t i = 0; i + 1 < cuts.size(); i++) {
          const size_t k = reversed ? cuts.size() - 2 - i : i;
          if (cuts[k] < cuts[k + 1]) PutCrypto(frames, stream, cuts[k], cuts[k + 1]);
        }
        datagram = Initial(dcid, frames);
      } else {
        datagram = tests::fuzz::Input::Vec(in.Rest());
      }
      Bytes copy = datagram;
      if (auto h = quic::SniffQUIC(copy)) {
        if (mode & 8) Check(Holds(stream, h->domain, false), "a server name the handshake does not carry");
      }
      break;
    }
  }
  return 0;
}
