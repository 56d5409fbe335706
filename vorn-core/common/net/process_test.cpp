/*
 * Tests the process look-up at two levels. The first two tests open real sockets and go through
 * the process-wide finder, comparing its answer with getpid, fork and /proc/self/exe. The others
 * build a finder from Fake, whose table rows, paths, interfaces and clock are set by hand, to
 * reach states, errors and cache ages that are hard to produce with live connections.
 */
#include "vorn-core/common/net/process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

namespace vorn::net {
namespace {

using platform::win::InterfaceAddress;
using platform::win::IpHelper;

Destination Src(std::string_view ip, uint16_t port, Network n = Network::TCP) {
  return Destination{ParseAddress(ip), Port(port), n};
}

// A real loopback TCP pair and a wildcard UDP socket of this process.
TEST(FindProcess, RealSocketsOfThisProcess) {
  // Port 0 lets the kernel choose a free port, which getsockname then reads back for the connect.
  int srv = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(srv, 1);
  socklen_t len = sizeof a;
  ::getsockname(srv, reinterpret_cast<sockaddr*>(&a), &len);
  int cli = ::socket(AF_INET, SOCK_STREAM, 0);
  // The listen backlog completes the handshake, so connect returns before accept is called on the
  // same thread.
  ASSERT_EQ(::connect(cli, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int acc = ::accept(srv, nullptr, nullptr);
  sockaddr_in local{};
  len = sizeof local;
  ::getsockname(cli, reinterpret_cast<sockaddr*>(&local), &len);

  auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  // Looks up the client end: its local port is the one the kernel assigned at connect, not the
  // server's.
  auto found = FindProcess(Src("127.0.0.1", ntohs(local.sin_port)));
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  EXPECT_EQ(found->pid, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(found->path, self);
  EXPECT_EQ(found->name, std::filesystem::path(self).filename().string());

  int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  len = sizeof any;
  ::getsockname(udp, reinterpret_cast<sockaddr*>(&any), &len);
  auto via_wildcard = FindProcess(Src("127.0.0.1", ntohs(any.sin_port), Network::UDP));
  ASSERT_TRUE(via_wildcard.has_value()) << via_wildcard.error().Text();
  EXPECT_EQ(via_wildcard->pid, static_cast<uint32_t>(::getpid()));

  auto remote = FindProcess(Src("192.0.2.77", 1234));
  ASSERT_FALSE(remote.has_value());
  EXPECT_TRUE(remote.error().SameAs(ErrSourceNotLocal()));
  for (int fd : {srv, cli, acc, udp}) ::close(fd);
}

// A connection opened by a child process is found as the child's.
TEST(FindProcess, ChildProcessConnection) {
  int srv = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(srv, 1);
  socklen_t len = sizeof a;
  ::getsockname(srv, reinterpret_cast<sockaddr*>(&a), &len);
  // The child opens its socket after the fork, so the parent holds no copy of it and the
  // connection has a single owner.
  pid_t child = ::fork();
  if (child == 0) {
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    // _exit skips the exit handlers and buffered output the child inherited from the test runner.
    if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(1);
    ::pause();  // holds the connection until killed
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  int acc = ::accept(srv, nullptr, nullptr);
  // Seen from the accepted socket, the peer's port is the child's local port, the one to look up.
  sockaddr_in peer{};
  len = sizeof peer;
  ::getpeername(acc, reinterpret_cast<sockaddr*>(&peer), &len);
  auto found = FindProcess(Src("127.0.0.1", ntohs(peer.sin_port)));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(acc);
  ::close(srv);
  // Asserted only after the child is killed and reaped: a failed ASSERT returns at once and would
  // leave it paused forever.
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  EXPECT_EQ(found->pid, static_cast<uint32_t>(child));
  // The child never calls exec, so it runs the same executable as the parent.
  EXPECT_EQ(found->path, std::filesystem::read_symlink("/proc/self/exe").string());
}

// Tables written in the system's row layout, for the cases real sockets cannot stage.
struct TableRow {
  uint32_t state;
  std::vector<uint8_t> ip;
  uint16_t port;
  uint32_t pid;
};
// Follows the size protocol ReadTable relies on: a short buffer gets the needed size and an error,
// a large enough one gets the table. Six rows need 4 + 24 * 6 = 148 bytes, so the first try with 8
// bytes fails and the second succeeds. Bytes not written here, such as the remote address, stay
// zero.
uint32_t WriteTcp4(const std::vector<TableRow>& rows, void* table, uint32_t* size) {
  std::vector<uint8_t> t(4 + 24 * rows.size());
  uint32_t n = static_cast<uint32_t>(rows.size());
  std::memcpy(t.data(), &n, 4);
  for (size_t i = 0; i < rows.size(); ++i) {
    uint8_t* r = t.data() + 4 + 24 * i;
    std::memcpy(r, &rows[i].state, 4);
    std::memcpy(r + 4, rows[i].ip.data(), 4);
    // High byte first, as FindProcess reads it.
    r[8] = static_cast<uint8_t>(rows[i].port >> 8);
    r[9] = static_cast<uint8_t>(rows[i].port);
    std::memcpy(r + 20, &rows[i].pid, 4);
  }
  if (*size < t.size()) {
    *size = static_cast<uint32_t>(t.size());
    return platform::win::ERROR_INSUFFICIENT_BUFFER;
  }
  std::memcpy(table, t.data(), t.size());
  *size = static_cast<uint32_t>(t.size());
  return 0;
}

// The callbacks capture this object, so it must outlive its finder; changes to its fields after
// Finder() are seen by later calls.
struct Fake {
  std::vector<TableRow> rows;
  int table_calls = 0;
  int loads = 0;
  bool load_fails = false;
  std::vector<InterfaceAddress> ifaces = {{{127, 0, 0, 1}}, {{10, 0, 0, 5}}};
  base::ManualClock clock;
  // A pid without an entry here fails like a process that cannot be opened.
  std::map<uint32_t, base::Result<std::string>> paths;

  ProcessFinder Finder() {
    ProcessFinder::Deps d;
    d.load = [this]() -> base::Result<IpHelper> {
      ++loads;
      if (load_fails) return base::Fail("LoadLibrary iphlpapi.dll failed");
      IpHelper h;
      h.GetExtendedTcpTable = [this](void* t, uint32_t* s, bool, uint32_t, uint32_t, uint32_t) {
        ++table_calls;
        return WriteTcp4(rows, t, s);
      };
      // Fails with a code other than the short-buffer one, so ReadTable gives up instead of
      // retrying.
      h.GetExtendedUdpTable = [](void*, uint32_t*, bool, uint32_t, uint32_t, uint32_t) { return uint32_t{31}; };
      return h;
    };
    d.image_path = [this](uint32_t pid) -> base::Result<std::string> {
      auto it = paths.find(pid);
      if (it == paths.end()) return base::Fail("Access is denied.");
      return it->second;
    };
    d.interfaces = [this]() -> base::Result<std::vector<InterfaceAddress>> { return ifaces; };
    d.clock = &clock;
    // Returned as a temporary, constructed in place in the caller: the finder holds a once_flag
    // and cannot be moved.
    return ProcessFinder(std::move(d));
  }
};

TEST(FindProcess, RowsAndPaths) {
  Fake f;
  f.rows = {{2, {10, 0, 0, 5}, 5000, 11},                               // listening state: never matches
            {5, {10, 0, 0, 5}, 5001, 12},                               // the first match wins
            {5, {10, 0, 0, 5}, 5001, 13}, {5, {10, 0, 0, 5}, 5002, 4},  // the system
            {5, {10, 0, 0, 5}, 5003, 14},                               // cannot be opened
            {5, {10, 0, 0, 5}, 5004, 15}};                              // upper-case extension
  f.paths.emplace(12, std::string("C:\\Program Files\\App\\app.exe"));
  f.paths.emplace(13, std::string("C:\\other.exe"));
  f.paths.emplace(15, std::string("C:\\Tools\\TOOL.EXE"));
  auto finder = f.Finder();
  EXPECT_EQ(finder.FindProcess(Src("10.0.0.5", 5000)).error().Text(), "common/net: not found");
  auto app = finder.FindProcess(Src("10.0.0.5", 5001));
  ASSERT_TRUE(app.has_value());
  EXPECT_EQ(app->pid, 12u);
  EXPECT_EQ(app->name, "app");
  EXPECT_EQ(app->path, "C:/Program Files/App/app.exe");
  // Pid 4 has no entry in paths, so success here shows that image_path was not asked.
  auto sys = finder.FindProcess(Src("10.0.0.5", 5002));
  ASSERT_TRUE(sys.has_value());
  EXPECT_EQ(sys->path, ":System");
  EXPECT_EQ(sys->name, ":System");
  auto denied = finder.FindProcess(Src("10.0.0.5", 5003));
  ASSERT_FALSE(denied.has_value());
  // The path is unknown, but the payload still tells the caller which pid owns the connection.
  ASSERT_NE(denied.error().As<ProcessID>(), nullptr);
  EXPECT_EQ(denied.error().As<ProcessID>()->pid, 14u);
  EXPECT_EQ(finder.FindProcess(Src("10.0.0.5", 5004))->name, "TOOL.EXE");
  // A source of no local interface reads no table.
  int calls = f.table_calls;
  EXPECT_TRUE(finder.FindProcess(Src("10.0.0.6", 5001)).error().SameAs(ErrSourceNotLocal()));
  EXPECT_EQ(f.table_calls, calls);
  // Another failure of the table call is reported with its number.
  EXPECT_EQ(finder.FindProcess(Src("10.0.0.5", 5001, Network::UDP)).error().Text(), "common/net: syscall error: 31");
}

TEST(FindProcess, LoadFailureIsKept) {
  Fake f;
  f.load_fails = true;
  auto finder = f.Finder();
  // Repeated calls must give the same error while the load counter stays at one.
  for (int i = 0; i < 3; ++i) {
    auto r = finder.FindProcess(Src("127.0.0.1", 1));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "LoadLibrary iphlpapi.dll failed");
  }
  EXPECT_EQ(f.loads, 1);
}

TEST(IsLocal, CachedForSixtySeconds) {
  Fake f;
  auto finder = f.Finder();
  const uint8_t added[4] = {10, 0, 0, 9};
  const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  // Fills the cache at time zero, and shows that an IPv4-mapped address matches its plain form.
  EXPECT_TRUE(*finder.IsLocal(mapped));
  f.ifaces.push_back({{10, 0, 0, 9}});
  // At 59 seconds the old list still answers, so the new address is unknown; at 61 the list is
  // read again and holds it.
  f.clock.Advance(std::chrono::seconds(59));
  EXPECT_FALSE(*finder.IsLocal(added));
  f.clock.Advance(std::chrono::seconds(2));
  EXPECT_TRUE(*finder.IsLocal(added));
}

}  // namespace
}  // namespace vorn::net
