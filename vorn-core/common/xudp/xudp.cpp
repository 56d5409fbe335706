/*
 * Packs UDP datagrams into multiplexing frames on one stream, unpacks such frames again, and
 * derives the eight-byte id that names a UDP flow. A frame is a two-byte metadata length, the
 * metadata, a two-byte data length and the data. The writer opens the flow with a New frame and
 * continues with Keep frames, while the reader skips frames that deliver nothing. Ids are keyed
 * hashes of the source text under one process-wide key behind a mutex. That key starts random, and
 * Init schedules a single reload from the settings, so an id made before a configured key is
 * loaded differs from one made after it.
 */
#include "vorn-core/common/xudp/xudp.h"

#include <algorithm>
#include <mutex>

#include "base/rand.h"
#include "base/text.h"
#include "platform/crypto/blake3.h"
#include "vorn-core/common/common.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/platform/platform.h"
#include "vorn-core/common/session/session.h"
#include "vorn-core/core/instance.h"

namespace vorn::xudp {
namespace {

constexpr const char* kBaseKeySetting = "vorn.xudp.basekey";
constexpr const char* kShowSetting = "vorn.xudp.show";

// Grows the buffer by two bytes and stores the high byte first: 300 becomes 0x01 0x2C.
void PutU16(buf::Buffer& b, uint16_t v) {
  auto s = b.Extend(2);
  s[0] = static_cast<uint8_t>(v >> 8);
  s[1] = static_cast<uint8_t>(v);
}

// Reads the order PutU16 writes. The span must hold at least two bytes, since nothing here checks
// it.
uint16_t GetU16(std::span<const uint8_t> s) { return static_cast<uint16_t>((s[0] << 8) | s[1]); }

// The random key drawn at construction makes ids differ from one process to the next unless a base
// key is configured. The mutex covers the key because LoadBaseKey may replace it while GlobalIDOf
// reads it.
struct KeyState {
  std::mutex mu;
  std::array<uint8_t, 32> key{};
  KeyState() { base::SecureRandom(key); }
};

// Built on first use, and the language makes that thread-safe, so the random key is drawn once per
// process.
KeyState& Keys() {
  static KeyState k;
  return k;
}

// The fallback is an empty string, which LoadBaseKey takes as "not set" and ShowEnabled as "off".
std::string ReadSetting(const char* name) {
  return platform::NewEnvFlag(name).GetValue([] { return std::string(); });
}

// An exact, case-sensitive match: "tun" passes, "TUN" does not.
bool IsFullConeInbound(const std::string& name) {
  static constexpr std::string_view kNames[] = {"dokodemo-door", "socks", "shadowsocks", "tun", "wireguard"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

std::string IdText(const GlobalIDBytes& id) {
  std::string s = "[";
  for (size_t i = 0; i < id.size(); i++) {
    if (i) s += ' ';
    s += std::to_string(id[i]);
  }
  return s + "]";
}

}  // namespace

// Dest.Network doubles as the flow's state: UDP means the opening frame is still to be sent,
// anything else means Keep frames. It lives in the object, so the state carries over from call to
// call. Both address failures give back the input and the frames built so far, and nothing of that
// call reaches the stream.
boost::asio::awaitable<base::Result<void>> PacketWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  buf::MultiBuffer frames;
  for (auto& b : mb) {
    // Header and payload share one buffer, so 666 bytes are held back for the header. With buffers
    // of 8192 bytes a datagram of 7526 passes and one of 7527 is dropped.
    if (b.IsEmpty() || b.Len() + 666 > buf::Size) continue;
    buf::Buffer f = buf::New();
    f.Extend(4);  // metadata length (filled in below) and session id 0
    if (Dest.Network == net::Network::UDP) {
      (void)f.WriteByte(static_cast<uint8_t>(mux::SessionStatus::New));
      (void)f.WriteByte(mux::OptionData);
      (void)f.WriteByte(static_cast<uint8_t>(mux::TargetNetwork::UDP));
      if (auto r = mux::AddrParser().WriteAddressPort(f, Dest.Address, Dest.Port); !r) {
        buf::ReleaseMulti(mb);
        buf::ReleaseMulti(frames);
        co_return r;
      }
      // The New frame is addressed to Dest. The datagram's own peer is not written here; its
      // presence decides whether the global id follows the address.
      if (b.UDP) (void)f.Write(GlobalID);
      // Set after the address has been written, so a failed address leaves the next datagram to
      // open the flow.
      Dest.Network = net::Network::Unknown;
    } else {
      (void)f.WriteByte(static_cast<uint8_t>(mux::SessionStatus::Keep));
      (void)f.WriteByte(mux::OptionData);
      // Without a peer the metadata stays at its four-byte minimum, and the reader hands the
      // datagram over with no peer.
      if (b.UDP) {
        (void)f.WriteByte(static_cast<uint8_t>(mux::TargetNetwork::UDP));
        if (auto r = mux::AddrParser().WriteAddressPort(f, b.UDP->Address, b.UDP->Port); !r) {
          buf::ReleaseMulti(mb);
          buf::ReleaseMulti(frames);
          co_return r;
        }
      }
    }
    // The length does not count its own two bytes. An IPv4 New frame without an id has 14 bytes at
    // this point, which gives 12.
    const auto meta_len = static_cast<uint16_t>(f.Len() - 2);
    f.SetByte(0, static_cast<uint8_t>(meta_len >> 8));
    f.SetByte(1, static_cast<uint8_t>(meta_len));
    // Written after the metadata length is fixed, because the data length is not part of the
    // metadata. The size test above keeps the value well inside 16 bits.
    PutU16(f, static_cast<uint16_t>(b.Len()));
    (void)f.Write(b.Bytes());
    frames.push_back(std::move(f));
  }
  buf::ReleaseMulti(mb);
  if (frames.empty()) co_return base::Result<void>{};
  // A local owner keeps the stream writer alive while this coroutine is suspended.
  auto w = Writer;
  co_return co_await w->WriteMultiBuffer(std::move(frames));
}

// Loops over frames until one delivers a datagram or the flow ends; failures are returned in err.
// A stream that ends between frames passes its error on unchanged, while an end inside a frame
// becomes an unexpected end.
boost::asio::awaitable<buf::ReadResult> PacketReader::ReadMultiBuffer() {
  buf::ReadResult out;
  while (true) {
    std::array<uint8_t, 2> lb{};
    auto r = co_await buf::ReadFull(*Reader, lb);
    if (!r) {
      out.err = r.error();
      co_return out;
    }
    const uint16_t len = GetU16(lb);
    // Session id, status and option take four bytes, and the status and option are read below
    // without another check.
    if (len < 4) {
      out.err = base::Eof();
      co_return out;
    }
    if (len > buf::Size) {
      out.err = base::Error::New("out of bound: " + std::to_string(len));
      co_return out;
    }
    buf::Buffer b = buf::New();
    auto meta = b.Extend(len);
    auto mr = co_await buf::ReadFull(*Reader, meta);
    if (!mr) {
      out.err = base::IsEndOfStream(mr.error()) ? base::UnexpectedEof() : mr.error();
      co_return out;
    }
    // Bytes 0 and 1 hold the session id, which is not examined.
    const auto status = static_cast<mux::SessionStatus>(b.Byte(2));
    const uint8_t option = b.Byte(3);
    std::optional<net::Destination> peer;
    if (status == mux::SessionStatus::Keep) {
      // The length test comes first so that byte 4 is known to belong to this metadata. Advancing
      // by 5 then skips session id, status, option and network, leaving the port and address to
      // parse.
      if (len > 4 && b.Byte(4) == static_cast<uint8_t>(mux::TargetNetwork::UDP)) {
        b.Advance(5);
        auto ap = mux::AddrParser().ReadAddressPort(nullptr, b);
        if (!ap) {
          out.err = ap.error();
          co_return out;
        }
        peer = net::Destination{ap->address, ap->port, net::Network::UDP};
      }
    } else if (status != mux::SessionStatus::KeepAlive) {
      // Any status other than Keep and KeepAlive ends the flow, New included.
      out.err = base::Eof();
      co_return out;
    }
    // The peer has been taken out by now, so the same buffer can receive the payload.
    b.Clear();
    // A frame with data always has its data read, so the next frame starts where it should;
    // only Keep frames whose option is exactly Data deliver it.
    if ((option & mux::OptionData) == 0) continue;
    auto dr = co_await buf::ReadFull(*Reader, lb);
    if (!dr) {
      out.err = base::IsEndOfStream(dr.error()) ? base::UnexpectedEof() : dr.error();
      co_return out;
    }
    const uint16_t n = GetU16(lb);
    if (n == 0) continue;
    if (n > buf::Size) {
      out.err = base::Error::New("out of bound: " + std::to_string(n));
      co_return out;
    }
    auto data = b.Extend(n);
    auto rr = co_await buf::ReadFull(*Reader, data);
    if (!rr) {
      out.err = base::IsEndOfStream(rr.error()) ? base::UnexpectedEof() : rr.error();
      co_return out;
    }
    // Tested after the read on purpose: an option of 3 includes the Data bit, so its bytes are
    // consumed, but it is not equal to Data and the frame is dropped.
    if (status != mux::SessionStatus::Keep || option != mux::OptionData) continue;
    b.UDP = peer;
    out.mb.push_back(std::move(b));
    co_return out;
  }
}

GlobalIDBytes GlobalIDOf(const std::string& source) {
  // The key is copied under the lock so that hashing runs without holding it.
  std::array<uint8_t, 32> key;
  {
    auto& k = Keys();
    std::lock_guard lock(k.mu);
    key = k.key;
  }
  GlobalIDBytes id{};
  ::platform::crypto::Blake3KeyedHash(key, {reinterpret_cast<const uint8_t*>(source.data()), source.size()}, id);
  return id;
}

GlobalIDBytes GetGlobalID(const base::Context& ctx) {
  const bool* cone = ctx.Value(core::kConeKey);
  // A missing value counts as off here, whereas core::ConeFromContext takes a missing value as on.
  if (!cone || !*cone) return {};
  auto inbound = session::InboundFromContext(ctx);
  if (!inbound || inbound->Source.Network != net::Network::UDP || !IsFullConeInbound(inbound->Name)) return {};
  const std::string source = inbound->Source.String();
  GlobalIDBytes id = GlobalIDOf(source);
  if (ShowEnabled()) {
    errors::LogInfo(ctx, base::Sprintf("XUDP inbound.Source.String(): %v\tglobalID: %v\n", source, IdText(id)));
  }
  return id;
}

bool ShowEnabled() {
  // Evaluated on the first call and kept, so a later change of the setting has no effect.
  static const bool show = [] {
    std::string v = ReadSetting(kShowSetting);
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
    return v == "true";
  }();
  return show;
}

// Collects six bits per character and emits a byte whenever eight are pending. "AAE" has the
// values 0, 0 and 4, which give the bytes 0x00 and 0x01 with two zero bits left over.
std::optional<std::string> DecodeRawURLBase64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // One character beyond a multiple of four carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) return std::nullopt;
    // Bits already emitted are shifted off the top of the unsigned value; at most 12 pending bits
    // matter at any time.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // The unused low bits of the last character must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

base::Result<void> LoadBaseKey() {
  const std::string value = ReadSetting(kBaseKeySetting);
  if (value.empty()) return {};
  auto decoded = DecodeRawURLBase64(value);
  // Text that does not decode is reported as length 0, other text with its decoded length.
  const size_t n = decoded ? decoded->size() : 0;
  if (!decoded || n != 32) {
    return std::unexpected(base::Error::New(
        std::string(kBaseKeySetting) + ": invalid value (BaseKey must be 32 bytes): " + " len " + std::to_string(n)));
  }
  auto& k = Keys();
  std::lock_guard lock(k.mu);
  // The check for 32 bytes makes this copy fill the key exactly.
  std::copy(decoded->begin(), decoded->end(), k.key.begin());
  return {};
}

void Init(base::Clock& clock) {
  (void)ShowEnabled();
  clock.ScheduleAfter(std::chrono::milliseconds(100), [] {
    if (auto r = LoadBaseKey(); !r) common::Panic(r.error().Text());
  });
}

}  // namespace vorn::xudp
