// Peers of the Hysteria e2e tests and benchmark: a test PKI, TCP and UDP echo targets on
// their own threads, the server core in a child process and the client core in this one.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/testing/testing.h"
#include "tests/fixtures/process.h"
#include "tests/fixtures/test_ca.h"
#include "vorn-core/common/log/log.pb.h"
#include "vorn-core/core/instance.h"
#include "vorn-core/transport/internet/config.pb.h"

namespace tests::hysteria {

struct Pki {
  fixtures::TestCA ca;
  fixtures::IssuedCert cert = ca.Issue({"localhost", "127.0.0.1"});
};

// Echoes every TCP connection on 127.0.0.1.
class TcpEcho {
 public:
  TcpEcho();
  ~TcpEcho();
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread accept_;
  std::vector<std::thread> conns_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
};

// Echoes every UDP datagram, on a port between `lo` and `hi` of `ip`.
class UdpEcho {
 public:
  UdpEcho(const std::string& ip, uint16_t lo, uint16_t hi);
  ~UdpEcho();
  uint16_t Port() const { return port_; }
  int Datagrams() const { return count_.load(); }
  size_t LargestDatagram() const { return largest_.load(); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread loop_;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::atomic<size_t> largest_{0};
};

struct ServerOptions {
  std::string password = "hy2-secret";
  std::string email = "user@hy2.test";
  vorn::transport::internet::QuicParams quic;
  // The server's console log: Debug for the tests, which read it.
  vorn::common::log::Severity logLevel = vorn::common::log::Debug;
};

// The stream settings of the "hysteria" transport's server side: the PKI's certificate and
// `auth` as the single credential (empty: the inbound's user table).
vorn::transport::internet::StreamConfig ServerStream(const Pki& pki, const std::string& auth,
                                                     const vorn::transport::internet::QuicParams* quic);

// A core in a child process: Hysteria inbound on 127.0.0.1, freedom outbound, its log at
// Debug on its console (kept in a file).
class ServerCore {
 public:
  static base::Result<std::unique_ptr<ServerCore>> Start(const Pki& pki, const ServerOptions& options);
  uint16_t Port() const { return port_; }
  // The child's process id (its CPU time is read from /proc by benchmarks).
  pid_t Pid() const { return process_ ? process_->pid() : -1; }
  std::vector<std::string> Log() const;
  std::string LogText() const;

 private:
  base::testkit::TempDir dir_;
  std::unique_ptr<fixtures::Process> process_;
  uint16_t port_ = 0;
};

// A core in this process whose default outbound is Hysteria 2 to 127.0.0.1:`port`.
std::shared_ptr<vorn::core::Instance> ClientCore(const Pki& pki, uint16_t port, const std::string& password,
                                                 const vorn::transport::internet::QuicParams* quic = nullptr);

}  // namespace tests::hysteria
