/*
 * Reads and changes network interfaces, addresses, routes and DNS server records behind one
 * interface, with a netlink store for Linux and a memory store that records changes and can be
 * told to fail. Interfaces are named by a 64-bit luid that packs type and index, so calls either
 * unpack the index or look the luid up in the interface list. A netlink operation opens a socket,
 * builds its request with Message and AddAttr, and runs it through Netlink::Call. DNS servers are
 * not kernel state: they live in one file per interface alias, with resolv.conf as the fallback
 * when reading.
 */
#include "platform/win/route/route.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/file.h"
#include "base/text.h"
#include "platform/win/acl/acl.h"

namespace platform::win {

// ---- addresses

std::optional<IpAddr> IpAddr::Parse(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  IpAddr a;
  if (::inet_pton(AF_INET, s.c_str(), a.b.data()) == 1) return a;
  a.v6 = true;
  if (::inet_pton(AF_INET6, s.c_str(), a.b.data()) == 1) return a;
  return std::nullopt;
}

// An IPv4 address uses only the first four bytes of b.
IpAddr IpAddr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IpAddr x;
  x.b[0] = a;
  x.b[1] = b;
  x.b[2] = c;
  x.b[3] = d;
  return x;
}

IpAddr IpAddr::Unspecified(bool v6) {
  IpAddr x;
  x.v6 = v6;
  return x;
}

// Tests for the IPv4-mapped form: ten zero bytes, then ff ff, with the IPv4 address in the last
// four bytes.
bool IpAddr::Is4In6() const {
  if (!v6) return false;
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xff && b[11] == 0xff;
}

IpAddr IpAddr::Unmap() const {
  if (!Is4In6()) return *this;
  return V4(b[12], b[13], b[14], b[15]);
}

bool IpAddr::IsUnspecified() const {
  return std::all_of(b.begin(), b.begin() + Bits() / 8, [](uint8_t x) { return x == 0; });
}

std::string IpAddr::String() const {
  // The size fits the longest text of either family, and the zero fill makes a failed conversion
  // give an empty string.
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, b.data(), buf, sizeof buf);
  return buf;
}

std::optional<IpPrefix> IpPrefix::Parse(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = IpAddr::Parse(text.substr(0, slash));
  if (!addr) return std::nullopt;
  std::string_view len = text.substr(slash + 1);
  // Digits only and at most three of them, so std::stoi below can neither throw nor overflow;
  // signs and blanks are refused too.
  if (len.empty() || len.size() > 3 ||
      !std::all_of(len.begin(), len.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int n = std::stoi(std::string(len));
  if (n > addr->Bits()) return std::nullopt;
  return IpPrefix{*addr, n};
}

std::string IpPrefix::String() const { return addr.String() + "/" + std::to_string(len); }

// The type takes bits 48 to 63 and the index bits 24 to 47; the low 24 bits stay zero. Index 5
// with type 6 gives 0x0006000005000000. An index above 0xffffff loses its upper bits.
uint64_t MakeLuid(uint32_t index, uint16_t type) { return (uint64_t{type} << 48) | (uint64_t{index & 0xffffff} << 24); }
uint32_t LuidIndex(uint64_t luid) { return static_cast<uint32_t>((luid >> 24) & 0xffffff); }

namespace {

// Where the interfaces' DNS server records live: `dir`, or the state directory's "dns".
std::filesystem::path DnsDir(const std::filesystem::path& dir) { return dir.empty() ? StateDir() / "dns" : dir; }

// The same code that Netlink::Call gives for ESRCH and ENOENT, so callers can test for one error
// whichever path found nothing.
base::Error NotFoundError() {
  return base::Error::FromCode(std::make_error_code(std::errc::no_such_process)).Wrap("Element not found.");
}

// ---- netlink

class Netlink {
 public:
  static base::Result<Netlink> Open() {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "netlink socket"));
    // Each recv gives up after five seconds, so an answer that never comes ends in an error
    // instead of blocking the caller.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The port id stays zero, which lets the kernel choose a unique one at bind.
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      // close may change errno, so it is saved first.
      int e = errno;
      ::close(fd);
      return base::Fail(base::Error::FromErrno(e, "netlink bind"));
    }
    return Netlink(fd);
  }
  // The source gets -1, so the descriptor is closed once, by the new owner.
  Netlink(Netlink&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~Netlink() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Sends one request and reads its answer: every message of a dump goes to `each`; an
  // acknowledged request gives its error code.
  base::Result<void> Call(std::vector<uint8_t> msg, const std::function<void(const nlmsghdr*)>& each) {
    // The request must carry NLM_F_DUMP or NLM_F_ACK: only NLMSG_DONE or NLMSG_ERROR ends the loop
    // below, and without either it would wait for the timeout. The length is set here because
    // attributes have been added since Message built the header.
    auto* h = reinterpret_cast<nlmsghdr*>(msg.data());
    h->nlmsg_len = static_cast<uint32_t>(msg.size());
    h->nlmsg_seq = ++seq_;
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    if (::sendto(fd_, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
      return base::Fail(base::Error::FromErrno(errno, "netlink send"));
    }
    // One recv takes one datagram, which may hold many messages; whatever does not fit in the
    // buffer would be lost.
    std::vector<uint8_t> buf(1 << 16);
    for (;;) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::Error::FromErrno(errno, "netlink receive"));
      }
      int left = static_cast<int>(n);
      for (auto* m = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(m, left); m = NLMSG_NEXT(m, left)) {
        // Leftovers from an earlier request on this socket carry another sequence number.
        if (m->nlmsg_seq != seq_) continue;
        if (m->nlmsg_type == NLMSG_DONE) return base::Ok();
        if (m->nlmsg_type == NLMSG_ERROR) {
          auto* err = reinterpret_cast<nlmsgerr*>(NLMSG_DATA(m));
          // An error message with code 0 is the acknowledgement; a failure comes as a negative
          // errno.
          if (err->error == 0) return base::Ok();
          int code = -err->error;
          // The kernel uses either code for something missing, depending on the request, so both
          // become one error.
          if (code == ESRCH || code == ENOENT) {
            return base::Fail(base::Error::FromCode(std::make_error_code(std::errc::no_such_process)));
          }
          return base::Fail(base::Error::FromErrno(code));
        }
        // The message lies in buf and is overwritten by the next recv, so the callback has to copy
        // what it keeps.
        each(m);
      }
    }
  }

 private:
  explicit Netlink(int fd) : fd_(fd) {}
  int fd_;
  uint32_t seq_ = 0;
};

// Builds a request from the fixed struct that follows the netlink header. The vector starts
// zeroed, so padding and header fields not set here are 0; Call fills in length and sequence
// number.
template <class T>
std::vector<uint8_t> Message(uint16_t type, uint16_t flags, const T& body) {
  std::vector<uint8_t> msg(NLMSG_SPACE(sizeof(T)));
  auto* h = reinterpret_cast<nlmsghdr*>(msg.data());
  h->nlmsg_type = type;
  h->nlmsg_flags = flags;
  std::memcpy(NLMSG_DATA(h), &body, sizeof(T));
  return msg;
}

// Appends one attribute. The resize may move the buffer, so pointers into msg do not survive this
// call, and data must not point into msg.
void AddAttr(std::vector<uint8_t>& msg, uint16_t type, const void* data, size_t len) {
  size_t at = NLMSG_ALIGN(msg.size());
  msg.resize(at + RTA_SPACE(len));
  auto* a = reinterpret_cast<rtattr*>(msg.data() + at);
  a->rta_type = type;
  // The stored length leaves out the padding that RTA_SPACE reserved: 6 bytes of data give a
  // length of 10 in a space of 12.
  a->rta_len = static_cast<uint16_t>(RTA_LENGTH(len));
  std::memcpy(RTA_DATA(a), data, len);
}

void AddU32(std::vector<uint8_t>& msg, uint16_t type, uint32_t v) { AddAttr(msg, type, &v, sizeof v); }

// The result becomes part of the luid, so changing a mapping changes the luid of every interface
// of that kind. ARPHRD_NONE is what TUN devices report.
uint16_t TypeOf(uint16_t arphrd) {
  switch (arphrd) {
    case ARPHRD_ETHER:
      return kIfTypeEthernet;
    case ARPHRD_LOOPBACK:
      return kIfTypeLoopback;
    case ARPHRD_NONE:
      return kIfTypeVirtual;
  }
  return kIfTypeOther;
}

// Keeps only paths. Each operation opens its own netlink socket, closed on return, and nothing
// read from the kernel is cached.
class NetlinkRouteTable final : public RouteTable {
 public:
  NetlinkRouteTable(std::filesystem::path dns_dir, std::filesystem::path resolv_conf,
                    std::filesystem::path resolv_saved, bool system_saved = false)
      : dns_dir_(std::move(dns_dir)),
        resolv_conf_(std::move(resolv_conf)),
        resolv_saved_(std::move(resolv_saved)),
        system_saved_(system_saved) {}

  base::Result<std::vector<InterfaceRow>> Interfaces() override {
    BASE_ASSIGN_OR_RETURN(auto nl, Netlink::Open());
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    std::vector<InterfaceRow> rows;
    auto done = nl.Call(Message(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, ifi), [&](const nlmsghdr* m) {
      if (m->nlmsg_type != RTM_NEWLINK) return;
      auto* info = reinterpret_cast<const ifinfomsg*>(NLMSG_DATA(m));
      InterfaceRow row;
      row.index = static_cast<uint32_t>(info->ifi_index);
      row.type = TypeOf(info->ifi_type);
      row.luid = MakeLuid(row.index, row.type);
      int len = static_cast<int>(IFLA_PAYLOAD(m));
      for (auto* a = IFLA_RTA(info); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        // The kernel ends the name with a zero byte, so it can be read as a C string.
        if (a->rta_type == IFLA_IFNAME) row.alias = reinterpret_cast<const char*>(RTA_DATA(a));
      }
      rows.push_back(row);
    });
    if (!done) return base::Fail(done.error());
    return rows;
  }

  base::Result<InterfaceRow> Interface(uint64_t luid) override {
    BASE_ASSIGN_OR_RETURN(auto all, Interfaces());
    for (const auto& r : all) {
      // The whole luid is compared, so an index now used by an interface of another type is not
      // taken for the old one.
      if (r.luid == luid) return r;
    }
    return base::Fail(NotFoundError());
  }

  base::Result<std::vector<RouteRow>> Routes(bool v6) override {
    // A route message names its interface by index only; the list supplies the type that the luid
    // needs.
    BASE_ASSIGN_OR_RETURN(auto links, Interfaces());
    BASE_ASSIGN_OR_RETURN(auto nl, Netlink::Open());
    rtmsg rt{};
    rt.rtm_family = v6 ? AF_INET6 : AF_INET;
    std::vector<RouteRow> rows;
    auto done = nl.Call(Message(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP, rt), [&](const nlmsghdr* m) {
      if (m->nlmsg_type != RTM_NEWROUTE) return;
      auto* r = reinterpret_cast<const rtmsg*>(NLMSG_DATA(m));
      // Leaves out local, broadcast and other special routes.
      if (r->rtm_type != RTN_UNICAST) return;
      // This field has only eight bits; RTA_TABLE below carries the full number and overrides it.
      uint32_t table = r->rtm_table;
      RouteRow row;
      // A default route comes without RTA_DST and an on-link route without RTA_GATEWAY, so both
      // start out unspecified.
      row.dest.addr = IpAddr::Unspecified(v6);
      row.dest.len = r->rtm_dst_len;
      row.next_hop = IpAddr::Unspecified(v6);
      int len = static_cast<int>(RTM_PAYLOAD(m));
      size_t alen = v6 ? 16 : 4;
      for (auto* a = RTM_RTA(r); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        switch (a->rta_type) {
          case RTA_TABLE:
            std::memcpy(&table, RTA_DATA(a), 4);
            break;
          case RTA_DST:
            if (RTA_PAYLOAD(a) == alen) std::memcpy(row.dest.addr.b.data(), RTA_DATA(a), alen);
            break;
          case RTA_GATEWAY:
            if (RTA_PAYLOAD(a) == alen) std::memcpy(row.next_hop.b.data(), RTA_DATA(a), alen);
            break;
          case RTA_OIF:
            std::memcpy(&row.index, RTA_DATA(a), 4);
            break;
          case RTA_PRIORITY:
            std::memcpy(&row.metric, RTA_DATA(a), 4);
            break;
        }
      }
      // Tested only after all attributes are read, since RTA_TABLE may still change the table.
      if (table != RT_TABLE_MAIN || row.index == 0) return;
      // Stays like this for an interface missing from the list, such as one that appeared after it
      // was read.
      uint16_t type = kIfTypeOther;
      for (const auto& l : links) {
        if (l.index == row.index) type = l.type;
      }
      row.luid = MakeLuid(row.index, type);
      rows.push_back(row);
    });
    if (!done) return base::Fail(done.error().Wrap("GetIpForwardTable2"));
    return rows;
  }

  base::Result<void> AddRoute(const RouteRow& row) override { return Change(row, true); }
  base::Result<void> DeleteRoute(const RouteRow& row) override { return Change(row, false); }

  base::Result<uint32_t> Ipv4InterfaceMetric(uint64_t luid) override {
    BASE_ASSIGN_OR_RETURN(auto ifc, Interface(luid));
    std::error_code ec;
    // Only the directory's existence counts: an interface without IPv4 settings gives "not found",
    // any other 0.
    if (!std::filesystem::exists(std::filesystem::path("/proc/sys/net/ipv4/conf") / ifc.alias, ec)) {
      return base::Fail(NotFoundError());
    }
    return 0u;
  }

  base::Result<std::vector<IpAddr>> DnsServers(uint64_t luid) override {
    BASE_ASSIGN_OR_RETURN(auto ifc, Interface(luid));
    std::vector<IpAddr> out;
    auto dir = DnsDir(dns_dir_);
    auto text = base::ReadFile(dir / ifc.alias, 1 << 16);
    // A record decides even when it is empty: after SetDnsServers with no servers this returns an
    // empty list and does not fall back.
    if (text) {
      std::istringstream in(*text);
      std::string line;
      while (std::getline(in, line)) {
        if (auto a = IpAddr::Parse(base::TrimSpace(line))) out.push_back(*a);
      }
      return out;
    }
    // Only a missing record leads to the fallback; other read errors go to the caller.
    if (!text.error().Is(std::errc::no_such_file_or_directory)) return base::Fail(text.error());
    // An empty path turns the whole fallback off, the saved copy included.
    if (resolv_conf_.empty()) return out;
    // Starts as a failure, so the live file is read both when no saved path is set and when the
    // saved copy cannot be read.
    base::Result<std::string> conf = base::Fail("none");
    const std::filesystem::path saved = system_saved_ ? SavedResolvConf() : resolv_saved_;
    if (!saved.empty()) conf = base::ReadFile(saved, 1 << 16);
    if (!conf) conf = base::ReadFile(resolv_conf_, 1 << 16);
    if (!conf) return out;
    std::istringstream in(*conf);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string key, value;
      if (!(words >> key >> value) || key != "nameserver") continue;
      if (auto a = IpAddr::Parse(value)) out.push_back(*a);
    }
    return out;
  }

  // Replaces the interface's addresses with this one. The steps are separate requests, so a
  // failure midway leaves the earlier ones in effect.
  base::Result<void> SetAddress(uint64_t luid, const IpPrefix& addr) override {
    const uint32_t index = LuidIndex(luid);
    BASE_ASSIGN_OR_RETURN(auto nl, Netlink::Open());
    // Every address of the interface first, then the deletions (a dump answers whole).
    std::vector<std::vector<uint8_t>> deletions;
    ifaddrmsg dump{};
    dump.ifa_family = AF_UNSPEC;
    auto listed = nl.Call(Message(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP, dump), [&](const nlmsghdr* m) {
      if (m->nlmsg_type != RTM_NEWADDR) return;
      auto* ifa = reinterpret_cast<const ifaddrmsg*>(NLMSG_DATA(m));
      // The dump covers every interface, so the choice is made here.
      if (ifa->ifa_index != index) return;
      // The IPv6 link-local address stays, because neighbour discovery on the link depends on it.
      if (ifa->ifa_family == AF_INET6 && ifa->ifa_scope == RT_SCOPE_LINK) return;
      // Reusing the reported header keeps family, prefix length and index equal to the entry to
      // delete. The address attributes are copied in at once, as they point into the receive
      // buffer.
      auto del = Message(RTM_DELADDR, NLM_F_REQUEST | NLM_F_ACK, *ifa);
      int len = static_cast<int>(IFA_PAYLOAD(m));
      for (auto* a = IFA_RTA(ifa); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (a->rta_type == IFA_LOCAL || a->rta_type == IFA_ADDRESS)
          AddAttr(del, a->rta_type, RTA_DATA(a), RTA_PAYLOAD(a));
      }
      deletions.push_back(std::move(del));
    });
    if (!listed) return base::Fail(listed.error().Wrap("GetUnicastIpAddressTable"));
    for (auto& del : deletions) {
      auto done = nl.Call(std::move(del), [](const nlmsghdr*) {});
      // An address already gone is no failure: removing a primary IPv4 address can take its
      // secondary ones along, and their own deletions then find nothing.
      if (!done && !done.error().Is(std::errc::no_such_process) && !done.error().Is(std::errc::address_not_available))
        return base::Fail(done.error().Wrap("DeleteUnicastIpAddressEntry"));
    }
    // The kernel takes no routes through a link that is down, so this has to happen before a later
    // AddRoute on the interface.
    BASE_RETURN_IF_ERROR(SetUp(nl, index));
    return Address(nl, index, addr);
  }

  // Adds beside the existing addresses and, unlike SetAddress, does not bring the link up.
  base::Result<void> AddAddress(uint64_t luid, const IpPrefix& addr) override {
    BASE_ASSIGN_OR_RETURN(auto nl, Netlink::Open());
    return Address(nl, LuidIndex(luid), addr);
  }

  base::Result<void> SetInterfaceSettings(uint64_t luid, bool v6, uint32_t mtu, uint32_t /*metric*/) override {
    // Linux keeps no interface metric (it reads as 0); the MTU is the link's for IPv4 and
    // the IPv6 settings' own for IPv6.
    BASE_ASSIGN_OR_RETURN(auto ifc, Interface(luid));
    const std::filesystem::path conf =
        std::filesystem::path(v6 ? "/proc/sys/net/ipv6/conf" : "/proc/sys/net/ipv4/conf") / ifc.alias;
    std::error_code ec;
    // The directory is missing when the interface does not have that family, for instance with
    // IPv6 disabled.
    if (!std::filesystem::exists(conf, ec)) return base::Fail(NotFoundError());
    if (v6) {
      std::ofstream f(conf / "mtu");
      f << mtu << "\n";
      // The stream buffers its output, so a value the kernel refuses shows up only when closing
      // flushes it; the test has to come afterwards.
      f.close();
      if (!f) return base::Fail(base::Error::FromErrno(errno, "SetIpInterfaceEntry"));
      return base::Ok();
    }
    BASE_ASSIGN_OR_RETURN(auto nl, Netlink::Open());
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    ifi.ifi_index = static_cast<int>(ifc.index);
    // With an existing index, RTM_NEWLINK changes that link. The flags and their change mask are
    // zero, so its up or down state is left alone.
    auto msg = Message(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK, ifi);
    AddU32(msg, IFLA_MTU, mtu);
    auto done = nl.Call(std::move(msg), [](const nlmsghdr*) {});
    if (!done) return base::Fail(done.error().Wrap("SetIpInterfaceEntry"));
    return base::Ok();
  }

  base::Result<void> SetDnsServers(uint64_t luid, const std::vector<IpAddr>& servers) override {
    BASE_ASSIGN_OR_RETURN(auto ifc, Interface(luid));
    auto dir = DnsDir(dns_dir_);
    std::error_code ec;
    // The result in ec is not looked at: without the directory the write below fails and reports
    // it.
    std::filesystem::create_directories(dir, ec);
    std::string text;
    // One address per line, as DnsServers reads them back; no servers give an empty record.
    for (const auto& s : servers) text += s.String() + "\n";
    auto written = base::WriteFileAtomic(dir / ifc.alias, text, 0644);
    if (!written) return base::Fail(written.error().Wrap("SetInterfaceDnsSettings"));
    return base::Ok();
  }

 private:
  static base::Result<void> SetUp(Netlink& nl, uint32_t index) {
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    ifi.ifi_index = static_cast<int>(index);
    ifi.ifi_flags = IFF_UP;
    // The mask limits the change to IFF_UP, so the other flags, zero above, are not cleared.
    ifi.ifi_change = IFF_UP;
    auto done = nl.Call(Message(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK, ifi), [](const nlmsghdr*) {});
    if (!done) return base::Fail(done.error().Wrap("set the adapter running"));
    return base::Ok();
  }

  static base::Result<void> Address(Netlink& nl, uint32_t index, const IpPrefix& addr) {
    const bool v6 = addr.addr.v6;
    ifaddrmsg ifa{};
    ifa.ifa_family = v6 ? AF_INET6 : AF_INET;
    ifa.ifa_prefixlen = static_cast<uint8_t>(addr.len);
    // Skips duplicate address detection, during which a new IPv6 address is tentative and not yet
    // usable as a source.
    ifa.ifa_flags = v6 ? IFA_F_NODAD : 0;
    ifa.ifa_scope = RT_SCOPE_UNIVERSE;
    ifa.ifa_index = index;
    // Create with replace makes adding an address that is already there succeed.
    auto msg = Message(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE, ifa);
    const size_t alen = v6 ? 16 : 4;
    // On point-to-point links IFA_ADDRESS is the peer's address; giving the same address twice
    // means there is no separate peer.
    AddAttr(msg, IFA_LOCAL, addr.addr.b.data(), alen);
    AddAttr(msg, IFA_ADDRESS, addr.addr.b.data(), alen);
    auto done = nl.Call(std::move(msg), [](const nlmsghdr*) {});
    if (!done) return base::Fail(done.error().Wrap("CreateUnicastIpAddressEntry"));
    return base::Ok();
  }

  // Builds both the add and the delete request, so the two describe a route in the same way.
  base::Result<void> Change(const RouteRow& row, bool add) {
    BASE_ASSIGN_OR_RETURN(auto nl, Netlink::Open());
    bool v6 = row.dest.addr.v6;
    size_t alen = v6 ? 16 : 4;
    rtmsg rt{};
    rt.rtm_family = v6 ? AF_INET6 : AF_INET;
    rt.rtm_dst_len = static_cast<uint8_t>(row.dest.len);
    rt.rtm_table = RT_TABLE_MAIN;
    // The protocol also narrows a delete: the kernel matches only routes that were entered as
    // static.
    rt.rtm_protocol = RTPROT_STATIC;
    rt.rtm_type = RTN_UNICAST;
    // A route without a gateway reaches its destinations on the link itself, hence link scope. On
    // delete, RT_SCOPE_NOWHERE matches any scope.
    rt.rtm_scope = add ? (row.next_hop.IsUnspecified() ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE) : RT_SCOPE_NOWHERE;
    uint16_t flags = NLM_F_REQUEST | NLM_F_ACK;
    // With NLM_F_EXCL an existing route makes the request fail with EEXIST and is not replaced.
    if (add) flags |= NLM_F_CREATE | NLM_F_EXCL;
    auto msg = Message(add ? RTM_NEWROUTE : RTM_DELROUTE, flags, rt);
    AddU32(msg, RTA_TABLE, RT_TABLE_MAIN);
    // A prefix length of 0 is the default route, which needs no destination attribute.
    if (row.dest.len > 0) AddAttr(msg, RTA_DST, row.dest.addr.b.data(), alen);
    if (!row.next_hop.IsUnspecified()) AddAttr(msg, RTA_GATEWAY, row.next_hop.b.data(), alen);
    AddU32(msg, RTA_OIF, LuidIndex(row.luid));
    // A metric of 0 on delete matches the route whatever its metric.
    if (add || row.metric != 0) AddU32(msg, RTA_PRIORITY, row.metric);
    auto done = nl.Call(std::move(msg), [](const nlmsghdr*) {});
    if (!done) return base::Fail(done.error().Wrap(add ? "CreateIpForwardEntry2" : "DeleteIpForwardEntry2"));
    return base::Ok();
  }

  std::filesystem::path dns_dir_;
  std::filesystem::path resolv_conf_;
  std::filesystem::path resolv_saved_;
  // When set, resolv_saved_ is not used and SavedResolvConf() is asked at each call.
  bool system_saved_ = false;
};

// The metric is left out, so the memory store holds no two routes that differ only in it, and
// DeleteRoute finds a route whatever its metric.
bool SameRoute(const RouteRow& a, const RouteRow& b) {
  return a.luid == b.luid && a.dest == b.dest && a.next_hop == b.next_hop;
}

}  // namespace

std::shared_ptr<RouteTable> NewNetlinkRouteTable(std::filesystem::path dns_dir, std::filesystem::path resolv_conf,
                                                 std::filesystem::path resolv_saved) {
  return std::make_shared<NetlinkRouteTable>(std::move(dns_dir), std::move(resolv_conf), std::move(resolv_saved));
}

base::Result<void> ForgetInterfaceSettings(const std::string& alias, const std::filesystem::path& dns_dir) {
  // The alias becomes a file name, so "a/b" or ".." would reach outside the record directory.
  if (alias.empty() || alias == "." || alias == ".." || alias.find('/') != std::string::npos) {
    return base::Fail(base::Errorf("interface name %q", alias));
  }
  const std::filesystem::path file = DnsDir(dns_dir) / alias;
  // A missing record counts as success, so the call can be repeated. Afterwards DnsServers uses
  // its resolv.conf fallback again.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT)
    return base::Fail(base::Error::FromErrno(errno, "unlink " + file.string()));
  return base::Ok();
}

std::filesystem::path SavedResolvConf() { return StateDir() / "resolv.conf.saved"; }

// One table for the process, made at the first call. It is never deleted, so it can still be used
// while static objects are destroyed at exit.
RouteTable& SystemRouteTable() {
  // The state directory is read at each call, as the DNS policy rule does.
  static auto* t = new NetlinkRouteTable({}, "/etc/resolv.conf", {}, true);
  return *t;
}

// ---- memory backend

base::Result<std::vector<RouteRow>> MemoryRouteTable::Routes(bool v6) {
  std::lock_guard lock(mu);
  // Affects only this read; AddRoute and DeleteRoute do not look at routes_error.
  if (routes_error) return base::Fail(*routes_error);
  std::vector<RouteRow> out;
  for (const auto& r : routes) {
    if (r.dest.addr.v6 == v6) out.push_back(r);
  }
  return out;
}

base::Result<void> MemoryRouteTable::AddRoute(const RouteRow& row) {
  std::lock_guard lock(mu);
  // Logged before the checks, so the log shows failed attempts as well.
  log.push_back(base::Sprintf("add %s %d %s %d", row.dest.String(), row.luid, row.next_hop.String(), row.metric));
  // Compares the destination only. This error carries text, while a real duplicate below gives the
  // file_exists code.
  if (fail_add && *fail_add == row.dest) return base::Fail("The object already exists.");
  for (const auto& r : routes) {
    if (SameRoute(r, row)) return base::Fail(base::Error::FromCode(std::make_error_code(std::errc::file_exists)));
  }
  RouteRow r = row;
  // The index is taken from the luid, whatever the caller put in the row.
  r.index = LuidIndex(row.luid);
  routes.push_back(r);
  return base::Ok();
}

base::Result<void> MemoryRouteTable::DeleteRoute(const RouteRow& row) {
  std::lock_guard lock(mu);
  log.push_back(base::Sprintf("del %s %d %s", row.dest.String(), row.luid, row.next_hop.String()));
  for (auto it = routes.begin(); it != routes.end(); ++it) {
    if (SameRoute(*it, row)) {
      routes.erase(it);
      // erase invalidates the iterator, so the loop must not go on.
      return base::Ok();
    }
  }
  return base::Fail(NotFoundError());
}

base::Result<std::vector<InterfaceRow>> MemoryRouteTable::Interfaces() {
  std::lock_guard lock(mu);
  return interfaces;
}

base::Result<InterfaceRow> MemoryRouteTable::Interface(uint64_t luid) {
  std::lock_guard lock(mu);
  for (const auto& i : interfaces) {
    if (i.luid == luid) return i;
  }
  return base::Fail(NotFoundError());
}

base::Result<uint32_t> MemoryRouteTable::Ipv4InterfaceMetric(uint64_t luid) {
  std::lock_guard lock(mu);
  for (const auto& [l, m] : metrics) {
    if (l == luid) return m;
  }
  return base::Fail(NotFoundError());
}

// There is no resolv.conf fallback here: a luid without an entry gives "not found".
base::Result<std::vector<IpAddr>> MemoryRouteTable::DnsServers(uint64_t luid) {
  std::lock_guard lock(mu);
  for (const auto& [l, d] : dns) {
    if (l == luid) return d;
  }
  return base::Fail(NotFoundError());
}

namespace {

// Fails when the call's name is in the list. The setters ask this before they change anything, so
// an injected failure leaves the stored state as it was.
base::Result<void> Injected(const std::vector<std::string>& fail, const std::string& call) {
  if (std::find(fail.begin(), fail.end(), call) != fail.end()) return base::Fail(base::Sprintf("%s failed", call));
  return base::Ok();
}

}  // namespace

base::Result<void> MemoryRouteTable::SetAddress(uint64_t luid, const IpPrefix& addr) {
  std::lock_guard lock(mu);
  BASE_RETURN_IF_ERROR(Injected(fail_calls, "SetAddress"));
  // Drops all addresses of this interface and keeps those of the others.
  std::erase_if(addresses, [&](const auto& a) { return a.first == luid; });
  addresses.emplace_back(luid, addr);
  return base::Ok();
}

base::Result<void> MemoryRouteTable::AddAddress(uint64_t luid, const IpPrefix& addr) {
  std::lock_guard lock(mu);
  BASE_RETURN_IF_ERROR(Injected(fail_calls, "AddAddress"));
  // Entries are not compared, so adding the same prefix twice lists it twice.
  addresses.emplace_back(luid, addr);
  return base::Ok();
}

base::Result<void> MemoryRouteTable::SetInterfaceSettings(uint64_t luid, bool v6, uint32_t mtu, uint32_t metric) {
  std::lock_guard lock(mu);
  // Each family has its own name, so a test can let the IPv4 call succeed and fail only
  // "SetInterfaceSettings6".
  BASE_RETURN_IF_ERROR(Injected(fail_calls, v6 ? "SetInterfaceSettings6" : "SetInterfaceSettings4"));
  // Kept as text in call order; the MTU and metric are recorded but change nothing that the other
  // methods return.
  settings.push_back(base::Sprintf("%d %s mtu %d metric %d", luid, v6 ? "v6" : "v4", mtu, metric));
  return base::Ok();
}

base::Result<void> MemoryRouteTable::SetDnsServers(uint64_t luid, const std::vector<IpAddr>& servers) {
  std::lock_guard lock(mu);
  BASE_RETURN_IF_ERROR(Injected(fail_calls, "SetDnsServers"));
  std::erase_if(dns, [&](const auto& d) { return d.first == luid; });
  // An empty list is stored too, and DnsServers then returns it instead of "not found".
  dns.emplace_back(luid, servers);
  return base::Ok();
}

}  // namespace platform::win
