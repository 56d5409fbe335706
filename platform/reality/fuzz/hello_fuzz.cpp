// Fuzz target of the REALITY server's reading of a ClientHello and its check of the client.
// The first byte picks the hello:
//
//   even: the rest is a ClientHello message as it came;
//   odd:  the rest is a ClientHello message that the harness seals as a client of the
//         server does (its X25519 share replaced by the harness's own, the session id
//         sealed with the server's short id and the current time), followed by the bytes
//         the client sends after the server's flight; hellos for other names or without
//         TLS 1.3 are left alone.
//
// Rules: a hello the harness did not seal is never taken for a client's; one sealed with
// the server's settings always is, and the server's handshake then starts and reads the
// client's bytes without a fault.
#include <algorithm>
#include <memory>
#include <vector>

#include "platform/reality/auth.h"
#include "platform/tls/crypto.h"
#include "tests/fuzz/fuzz.h"

namespace {

using namespace platform::reality;
namespace ptls = platform::tls;
using tests::fuzz::Check;

const Bytes kServerPrivate(32, 0x42);
const Bytes kClientPrivate(32, 0x17);
constexpr std::array<uint8_t, 8> kShortId = {1, 2, 3, 4, 5, 6, 7, 8};
constexpr uint32_t kNow = 1'800'000'000;

struct Server {
  Config config;
  ptls::X25519Key key;
  std::shared_ptr<const CertKey> cert;
};

const Server& TheServer() {
  static const Server* s = [] {
    Config c;
    c.dest = "real.test:443";
    c.private_key = kServerPrivate;
    c.server_names = {"real.test", "www.example.com"};
    c.short_ids = {kShortId};
    return new Server{c, *ptls::X25519Key::FromPrivate(kServerPrivate), *CertKey::Generate()};
  }();
  return *s;
}

base::WallTime Now() { return base::WallTime(std::chrono::seconds(kNow)); }

void Random(std::span<uint8_t> out) {
  for (size_t i = 0; i < out.size(); i++) out[i] = static_cast<uint8_t>(i * 7 + 1);
}

void AsItCame(std::span<const uint8_t> message) {
  auto hello = ParseClientHello(ByteView(message.data(), message.size()));
  if (!hello) return;
  Check(hello->raw.size() == message.size(), "a hello that is not the whole message");
  (void)X25519ShareOf(*hello);
  const auto r = Authenticate(TheServer().config, TheServer().key, *hello, Now());
  Check(r.refusal != Refusal::kNone, "a hello nobody sealed taken for a client's");
}

void Sealed(tests::fuzz::Input& in) {
  const auto message = in.Bytes(in.U16());
  auto hello = ParseClientHello(ByteView(message.data(), message.size()));
  if (!hello || hello->session_id.size() != 32) return;
  if (hello->server_name != "real.test" && hello->server_name != "www.example.com") return;
  if (std::find(hello->versions.begin(), hello->versions.end(), 0x0304) == hello->versions.end()) return;
  Bytes raw = hello->raw;
  // The client's X25519 share becomes the harness's.
  const ByteView share = X25519ShareOf(*hello);
  if (share.size() != 32) return;
  auto at = std::search(raw.begin(), raw.end(), share.begin(), share.end());
  if (at == raw.end() || std::search(at + 1, raw.end(), share.begin(), share.end()) != raw.end()) return;
  const Bytes pub = *ptls::X25519PublicKey(kClientPrivate);
  std::copy(pub.begin(), pub.end(), at);
  std::fill_n(raw.begin() + static_cast<std::ptrdiff_t>(hello->session_id_offset), 32, 0);
  auto shared = ptls::X25519(kClientPrivate, *ptls::X25519PublicKey(kServerPrivate));
  Check(shared.has_value(), "no shared secret with the server's key");
  const Bytes auth = DeriveAuthKey(*shared, hello->random);
  uint8_t plain[16] = {26, 3, 27, 0, kNow >> 24, (kNow >> 16) & 0xff, (kNow >> 8) & 0xff, kNow & 0xff};
  std::copy(kShortId.begin(), kShortId.end(), plain + 8);
  auto sealed = SealSessionId(raw, hello->session_id_offset, hello->random, auth, ByteView(plain, 16));
  Check(sealed.has_value() && sealed->size() == 32, "a session id that does not seal");
  std::copy(sealed->begin(), sealed->end(), raw.begin() + static_cast<std::ptrdiff_t>(hello->session_id_offset));

  auto again = ParseClientHello(raw);
  Check(again.has_value(), "a sealed hello that no longer parses");
  const auto r = Authenticate(TheServer().config, TheServer().key, *again, Now());
  Check(r.refusal == Refusal::kNone, "a hello sealed with the server's settings refused: " + RefusalText(r.refusal));
  Check(r.auth_key == auth, "another key than the client's");

  ServerHandshake hs(TheServer().config, TheServer().cert, *again, r.auth_key);
  auto flight = hs.Start(Random);
  if (!flight) return;  // no suite, group or scheme in common
  const auto rest = in.Rest();
  for (size_t off = 0; off < rest.size() && !hs.Done();) {
    const size_t n = std::min<size_t>(rest.size() - off, 1 + rest[off] % 64);
    auto fed = hs.Feed(ByteView(rest.data() + off, n));
    if (!fed) break;
    off += n;
  }
}

}  // namespace

TOV_FUZZ_TARGET(reality_hello) {
  tests::fuzz::Input in(data, size);
  if (in.U8() % 2 == 0) {
    AsItCame(in.Rest());
  } else {
    Sealed(in);
  }
  return 0;
}
