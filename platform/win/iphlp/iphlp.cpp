/*
 * Answers Windows-style socket table queries from Linux's /proc. A query enters ExtendedTable,
 * which checks the arguments and has BuildTable parse the matching /proc/net file, join its rows
 * to process ids by socket inode and pack them at fixed offsets. The packed bytes are then copied
 * out, or only their size is reported. Nothing is cached, so a size query and the fetch after it
 * take separate snapshots that may differ in length. The image path and interface address look-ups
 * are independent of this path.
 */
#include "platform/win/iphlp/iphlp.h"

#include <dirent.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_map>

namespace platform::win {
namespace {

// One socket of a /proc/net table.
struct ProcRow {
  uint8_t local[16] = {};
  uint16_t local_port = 0;
  uint8_t remote[16] = {};
  uint16_t remote_port = 0;
  int st = 0;
  uint64_t inode = 0;
};

// "0100007F:1F90": the address as 32-bit words in host order, the port in hex.
bool ParseHexAddr(const std::string& text, size_t words, uint8_t* out, uint16_t& port) {
  // A word is eight hex digits, so the colon must sit at index 8 for IPv4 and 32 for IPv6; a
  // missing colon gives npos and fails the same test.
  auto colon = text.find(':');
  if (colon != words * 8) return false;
  for (size_t w = 0; w < words; ++w) {
    uint32_t v = static_cast<uint32_t>(std::stoul(text.substr(w * 8, 8), nullptr, 16));
    std::memcpy(out + w * 4, &v, 4);  // the kernel prints each word in host order
  }
  port = static_cast<uint16_t>(std::stoul(text.substr(colon + 1), nullptr, 16));
  return true;
}

std::vector<ProcRow> ReadProcTable(const std::string& path, size_t words) {
  std::vector<ProcRow> rows;
  // If the file cannot be opened, the reads below fail and the caller gets an empty table, not an
  // error.
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode;
    if (!(s >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode)) continue;
    ProcRow r;
    // The number parsers throw on malformed text; catching inside the loop costs only that row,
    // not the whole table.
    try {
      if (!ParseHexAddr(local, words, r.local, r.local_port) || !ParseHexAddr(remote, words, r.remote, r.remote_port)) {
        continue;
      }
      r.st = std::stoi(st, nullptr, 16);
      r.inode = std::stoull(inode);
    } catch (...) {
      continue;
    }
    rows.push_back(r);
  }
  return rows;
}

// Socket inode -> owning process, from /proc/<pid>/fd.
std::unordered_map<uint64_t, uint32_t> SocketOwners() {
  std::unordered_map<uint64_t, uint32_t> owners;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return owners;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    unsigned long pid = std::strtoul(e->d_name, &end, 10);
    // Only a name that is a number to its very end is a process directory; "self" and "net" are
    // passed over.
    if (end == e->d_name || *end != 0) continue;
    std::string dir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = ::opendir(dir.c_str());
    // The process may have exited, or its descriptors may be closed to this account; its sockets
    // then have no entry here and BuildTable reports pid 0 for them.
    if (fds == nullptr) continue;
    while (dirent* f = ::readdir(fds)) {
      char target[64];
      std::string link = dir + "/" + f->d_name;
      // readlink adds no terminator, so one byte is held back for it; "." and ".." are not links
      // and drop out on the failed call.
      ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = 0;
      unsigned long long inode = 0;
      // emplace keeps the first entry, so a socket shared by several processes is credited to
      // whichever one readdir listed first.
      if (std::sscanf(target, "socket:[%llu]", &inode) == 1) owners.emplace(inode, static_cast<uint32_t>(pid));
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return owners;
}

// Linux TCP states to the MIB_TCP_STATE numbers.
uint32_t MibState(int st) {
  switch (st) {
    case 0x01:
      return 5;  // established
    case 0x02:
      return 3;  // syn sent
    case 0x03:
      return 4;  // syn received
    case 0x04:
      return 6;  // fin wait 1
    case 0x05:
      return 7;  // fin wait 2
    case 0x06:
      return 11;  // time wait
    case 0x07:
      return 1;  // closed
    case 0x08:
      return 8;  // close wait
    case 0x09:
      return 9;  // last ack
    case 0x0A:
      return 2;  // listen
    case 0x0B:
      return 10;  // closing
    default:
      return 12;  // delete tcb
  }
}

void Put32(std::vector<uint8_t>& b, size_t off, uint32_t v) { std::memcpy(b.data() + off, &v, 4); }
void PutPort(std::vector<uint8_t>& b, size_t off, uint16_t port) {
  // Ports go out high byte first whatever the host order: 8080 is 0x1F90 and is written as 1F 90.
  b[off] = static_cast<uint8_t>(port >> 8);
  b[off + 1] = static_cast<uint8_t>(port);
}

std::vector<uint8_t> BuildTable(bool tcp, bool v6) {
  std::string path = std::string("/proc/net/") + (tcp ? "tcp" : "udp") + (v6 ? "6" : "");
  auto rows = ReadProcTable(path, v6 ? 4 : 1);
  auto owners = SocketOwners();
  // Row sizes must match the offsets used below: an IPv4 TCP row is six 4-byte fields, 24 bytes,
  // and an IPv6 one is two 16-byte addresses plus six such fields, 56.
  size_t item = tcp ? (v6 ? 56 : 24) : (v6 ? 28 : 12);
  // The first four bytes are held for the row count, which is known only after the loop because
  // listeners are skipped.
  std::vector<uint8_t> out(4);
  uint32_t count = 0;
  for (const auto& r : rows) {
    if (tcp && r.st == 0x0A) continue;  // the connections table leaves listeners out
    auto owner = owners.find(r.inode);
    uint32_t pid = owner == owners.end() ? 0 : owner->second;
    // The row's place is kept as an offset because resize may move the buffer; its zero fill also
    // supplies the bytes that no branch writes, such as the upper half of each port field.
    size_t at = out.size();
    out.resize(at + item, 0);
    if (tcp && !v6) {
      Put32(out, at + 0, MibState(r.st));
      std::memcpy(out.data() + at + 4, r.local, 4);
      PutPort(out, at + 8, r.local_port);
      std::memcpy(out.data() + at + 12, r.remote, 4);
      PutPort(out, at + 16, r.remote_port);
      Put32(out, at + 20, pid);
    } else if (tcp) {
      std::memcpy(out.data() + at + 0, r.local, 16);
      // The address ends at 16, but the port starts at 20: the 4 bytes between are the scope id,
      // left zero, as are those at 40.
      PutPort(out, at + 20, r.local_port);
      std::memcpy(out.data() + at + 24, r.remote, 16);
      PutPort(out, at + 44, r.remote_port);
      Put32(out, at + 48, MibState(r.st));
      Put32(out, at + 52, pid);
    } else if (!v6) {
      std::memcpy(out.data() + at + 0, r.local, 4);
      PutPort(out, at + 4, r.local_port);
      Put32(out, at + 8, pid);
    } else {
      std::memcpy(out.data() + at + 0, r.local, 16);
      PutPort(out, at + 20, r.local_port);
      Put32(out, at + 24, pid);
    }
    ++count;
  }
  Put32(out, 0, count);
  return out;
}

uint32_t ExtendedTable(bool tcp, void* table, uint32_t* size, uint32_t af, uint32_t table_class) {
  if (size == nullptr || (af != AF_INET_ && af != AF_INET6_)) return ERROR_INVALID_PARAMETER;
  if (table_class != (tcp ? TCP_TABLE_OWNER_PID_CONNECTIONS : UDP_TABLE_OWNER_PID)) return ERROR_INVALID_PARAMETER;
  auto t = BuildTable(tcp, af == AF_INET6_);
  // A null table is a pure size query. Two IPv4 connections, for example, need 4 + 2 * 24 = 52
  // bytes, and a smaller buffer is left untouched.
  if (table == nullptr || *size < t.size()) {
    *size = static_cast<uint32_t>(t.size());
    return ERROR_INSUFFICIENT_BUFFER;
  }
  std::memcpy(table, t.data(), t.size());
  *size = static_cast<uint32_t>(t.size());
  return NO_ERROR_;
}

}  // namespace

base::Result<IpHelper> LoadIpHelper() {
  IpHelper h;
  // The unnamed order and reserved arguments are ignored, so rows keep the order of the /proc/net
  // file even when sorting is requested.
  h.GetExtendedTcpTable = [](void* t, uint32_t* s, bool, uint32_t af, uint32_t c, uint32_t) {
    return ExtendedTable(true, t, s, af, c);
  };
  h.GetExtendedUdpTable = [](void* t, uint32_t* s, bool, uint32_t af, uint32_t c, uint32_t) {
    return ExtendedTable(false, t, s, af, c);
  };
  return h;
}

base::Result<std::string> QueryProcessImagePath(uint32_t pid) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buf[4096];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n < 0) return base::Fail(base::Error::FromErrno(errno, "open process " + std::to_string(pid)));
  // The length comes from readlink's result, since the buffer holds no terminator.
  return std::string(buf, static_cast<size_t>(n));
}

base::Result<std::vector<InterfaceAddress>> InterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::Fail(base::Error::FromErrno(errno, "getifaddrs"));
  std::vector<InterfaceAddress> out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An interface entry can lack an address; families other than IPv4 and IPv6, such as
    // link-layer ones, fall through both branches below.
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* s = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
      const auto* p = reinterpret_cast<const uint8_t*>(&s->sin_addr);
      // The bytes are already in network order, and they are copied because the list is freed
      // before returning.
      out.push_back({std::vector<uint8_t>(p, p + 4)});
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* s = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
      const auto* p = reinterpret_cast<const uint8_t*>(&s->sin6_addr);
      out.push_back({std::vector<uint8_t>(p, p + 16)});
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace platform::win
