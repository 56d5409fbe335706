/*
 * Finds the process that owns a local address and port by scanning the system's owner tables.
 * FindProcess first asks IsLocal, so a foreign source is refused before a table is read; ReadTable
 * then fetches the table, a Searcher row tells where its fields lie, and the pid becomes a path
 * and a name. Two things outlive a call: the helper, loaded once, and the interface list, an
 * immutable snapshot replaced whole through atomic shared_ptr operations.
 */
#include "vorn-core/common/net/process.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "vorn-core/common/common.h"
#include "vorn-core/common/errors/errors.h"

namespace vorn::net {
namespace {

// How one row of a table is read.
struct Searcher {
  // Byte offsets from the start of a row, except itemSize and ipSize, which are lengths.
  size_t itemSize, port, ip, ipSize, pid;
  // Negative when the rows carry no state, which turns the state test off.
  long tcpState;
};
// Rows follow a 4-byte count, so here row 1 starts at 4 + 24 = 28, with its port at 36 and its pid
// at 48.
constexpr Searcher kTcp4{24, 8, 4, 4, 20, 0};
constexpr Searcher kTcp6{56, 20, 0, 16, 52, 48};
constexpr Searcher kUdp4{12, 4, 0, 4, 8, -1};
constexpr Searcher kUdp6{28, 20, 0, 16, 24, -1};

uint32_t Word(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// 4 bytes as IPv4; 16 bytes as IPv6, IPv4-mapped ones as IPv4.
std::optional<std::vector<uint8_t>> Normalize(std::span<const uint8_t> b) {
  if (b.size() == 4) return std::vector<uint8_t>(b.begin(), b.end());
  if (b.size() == 16) {
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b.data(), prefix, 12) == 0) return std::vector<uint8_t>(b.begin() + 12, b.end());
    return std::vector<uint8_t>(b.begin(), b.end());
  }
  return std::nullopt;
}

bool Unspecified(const std::vector<uint8_t>& ip) {
  return std::all_of(ip.begin(), ip.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

const base::Error& ErrSourceNotLocal() {
  static const base::Error* const e =
      new base::Error(errors::New("the source address is not from local machine."));  // never destroyed
  return *e;
}

ProcessFinder::ProcessFinder(Deps deps) : deps_(std::move(deps)) {}

base::Result<bool> ProcessFinder::IsLocal(std::span<const uint8_t> ip) {
  base::Clock& clock = deps_.clock ? *deps_.clock : base::SystemClock();
  auto entry = std::atomic_load(&cache_);
  auto now = clock.Now();
  // An entry exactly 60 seconds old is still used. If the listing fails, the old entry and its
  // time stay, so the next call tries again.
  if (!entry || now - entry->last_update > std::chrono::seconds(60)) {
    auto list = deps_.interfaces();
    if (!list) return std::unexpected(list.error());
    auto fresh = std::make_shared<LocalCache>();
    for (const auto& a : *list) fresh->addrs.push_back(a.ip);
    fresh->last_update = now;
    entry = fresh;
    std::atomic_store(&cache_, std::shared_ptr<const LocalCache>(fresh));
  }
  auto want = Normalize(ip);
  if (!want) return false;
  for (const auto& a : entry->addrs) {
    auto have = Normalize(a);
    if (have && *have == *want) return true;
  }
  return false;
}

base::Result<std::vector<uint8_t>> ProcessFinder::ReadTable(const platform::win::ExtendedTableFunc& fn, uint32_t af,
                                                            uint32_t table_class) {
  std::vector<uint8_t> buf(8);
  uint32_t size = 8;
  // The call reports the size it needs; the loop repeats because the table may grow again between
  // two calls.
  while (true) {
    uint32_t r = fn(buf.data(), &size, false, af, table_class, 0);
    if (r == platform::win::NO_ERROR_) {
      buf.resize(std::min<size_t>(size, buf.size()));
      return buf;
    }
    if (r != platform::win::ERROR_INSUFFICIENT_BUFFER) return base::Fail(errors::New("syscall error: ", r));
    buf.assign(size, 0);
  }
}

base::Result<ProcessInfo> ProcessFinder::FindProcess(const Destination& source) {
  // A failed load is kept too: later calls return the same error without loading again.
  std::call_once(once_, [this] { helper_ = deps_.load(); });
  if (!helper_) return std::unexpected(helper_.error());

  auto raw = source.Address.IP();
  auto local = IsLocal(std::span<const uint8_t>(raw.data(), raw.size()));
  if (!local) return base::Fail(errors::New("failed to determine if address is local: ", local.error().Text()));
  if (!*local) return base::Fail(ErrSourceNotLocal());

  bool tcp = source.Network == Network::TCP;
  if (!tcp && source.Network != Network::UDP) {
    common::Panic(base::Error::New("Unsupported network type for process lookup."));
  }
  auto ip = Normalize(std::span<const uint8_t>(raw.data(), raw.size()));
  if (!ip) return base::Fail(errors::New("invalid IP address"));
  bool v4 = ip->size() == 4;
  uint32_t af = v4 ? platform::win::AF_INET_ : platform::win::AF_INET6_;
  const auto& fn = tcp ? helper_->GetExtendedTcpTable : helper_->GetExtendedUdpTable;
  auto table =
      ReadTable(fn, af, tcp ? platform::win::TCP_TABLE_OWNER_PID_CONNECTIONS : platform::win::UDP_TABLE_OWNER_PID);
  if (!table) return std::unexpected(table.error());

  const Searcher& s = tcp ? (v4 ? kTcp4 : kTcp6) : (v4 ? kUdp4 : kUdp6);
  std::optional<uint32_t> pid;
  if (table->size() >= 4) {
    uint32_t rows = Word(table->data());
    for (uint32_t i = 0; i < rows; ++i) {
      size_t at = 4 + size_t{i} * s.itemSize;
      // Stops at the end of the buffer even if the count promises more rows.
      if (at + s.itemSize > table->size()) break;
      const uint8_t* row = table->data() + at;
      if (s.tcpState >= 0 && Word(row + s.tcpState) != platform::win::MIB_TCP_STATE_ESTAB) continue;
      // The port is stored high byte first: 0x13 0x89 is 5001.
      uint16_t port = static_cast<uint16_t>((row[s.port] << 8) | row[s.port + 1]);
      if (port != source.Port.Value()) continue;
      auto row_ip = Normalize(std::span<const uint8_t>(row + s.ip, s.ipSize));
      if (!row_ip) continue;
      // A UDP socket bound to the wildcard address receives for every local address, so its row
      // matches on the port alone. The first match ends the scan.
      if (*row_ip == *ip || (!tcp && Unspecified(*row_ip))) {
        pid = Word(row + s.pid);
        break;
      }
    }
  }
  if (!pid) return base::Fail(errors::New("not found"));

  std::string path;
  // Pids 0 and 4 get fixed names and never reach image_path.
  if (*pid == 0) {
    path = ":System Idle Process";
  } else if (*pid == 4) {
    path = ":System";
  } else {
    auto p = deps_.image_path(*pid);
    if (!p) return base::Fail(p.error().WithPayload(ProcessID{*pid}));
    path = *p;
  }
  std::replace(path.begin(), path.end(), '\\', '/');
  std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  // The comparison is case-sensitive: "app.exe" becomes "app", while "TOOL.EXE" stays whole.
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  return ProcessInfo{*pid, name, path};
}

ProcessFinder& DefaultProcessFinder() {
  static auto* f = new ProcessFinder(ProcessFinder::Deps{});
  return *f;
}

}  // namespace vorn::net
