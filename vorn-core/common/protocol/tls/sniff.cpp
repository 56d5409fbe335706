#include "vorn-core/common/protocol/tls/sniff.h"

namespace vorn::protocol::tls {
namespace {

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

const base::Error& ErrNotTLS() {
  static const base::Error* const e = new base::Error(base::Error::New("not TLS header"));  // never destroyed
  return *e;
}
const base::Error& ErrNotClientHello() {
  static const base::Error* const e = new base::Error(base::Error::New("not client hello"));  // never destroyed
  return *e;
}

base::Result<void> ReadClientHello(std::span<const uint8_t> data, SniffHeader& h) {
  if (data.size() < 42) return base::Fail(sniff::ErrNoClue());
  size_t session_id_len = data[38];
  if (session_id_len > 32 || data.size() < 39 + session_id_len + 2) return base::Fail(sniff::ErrNoClue());
  auto rest = data.subspan(39 + session_id_len);
  size_t suites = Be16(rest.data());
  if (suites % 2 == 1 || rest.size() < 2 + suites) return base::Fail(ErrNotClientHello());
  rest = rest.subspan(2 + suites);
  if (rest.empty()) return base::Fail(sniff::ErrNoClue());
  size_t methods = rest[0];
  if (rest.size() < 1 + methods) return base::Fail(sniff::ErrNoClue());
  rest = rest.subspan(1 + methods);
  if (rest.size() < 2) return base::Fail(ErrNotClientHello());
  size_t ext_len = Be16(rest.data());
  rest = rest.subspan(2);
  if (ext_len != rest.size()) return base::Fail(ErrNotClientHello());

  while (true) {
    if (rest.empty()) return base::Fail(ErrNotTLS());
    if (rest.size() < 4) return base::Fail(ErrNotClientHello());
    uint16_t type = Be16(rest.data());
    size_t len = Be16(rest.data() + 2);
    rest = rest.subspan(4);
    if (rest.size() < len) return base::Fail(ErrNotClientHello());
    auto ext = rest.first(len);
    rest = rest.subspan(len);
    if (type != 0) continue;
    if (ext.size() < 2 || static_cast<size_t>(Be16(ext.data())) + 2 != ext.size()) {
      return base::Fail(ErrNotClientHello());
    }
    auto names = ext.subspan(2);
    while (!names.empty()) {
      if (names.size() < 3) return base::Fail(ErrNotClientHello());
      uint8_t name_type = names[0];
      size_t name_len = Be16(names.data() + 1);
      names = names.subspan(3);
      if (names.size() < name_len) return base::Fail(ErrNotClientHello());
      auto name = names.first(name_len);
      names = names.subspan(name_len);
      if (name_type != 0) continue;
      for (uint8_t c : name) {
        if (c <= 0x20) return base::Fail(sniff::ErrProtoNeedMoreData());
      }
      if (!name.empty() && name.back() == '.') return base::Fail(ErrNotClientHello());
      h.domain.assign(name.begin(), name.end());
      return {};
    }
  }
}

base::Result<SniffHeader> SniffTLS(std::span<const uint8_t> b) {
  if (b.size() < 5) return base::Fail(sniff::ErrNoClue());
  if (b[0] != 0x16 || b[1] != 3) return base::Fail(ErrNotTLS());
  size_t len = Be16(b.data() + 3);
  if (b.size() < 5 + len) return base::Fail(sniff::ErrNoClue());
  SniffHeader h;
  if (auto r = ReadClientHello(b.subspan(5, len), h); !r) return std::unexpected(r.error());
  return h;
}

}  // namespace vorn::protocol::tls
