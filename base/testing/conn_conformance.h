// The Conn conformance suite: the behaviour every base::Conn promises (see base/conn.h),
// checked on a pair of connected ends that a factory makes.
//
// `a` is the connection under test; `b` is its peer and only has to carry bytes, end its
// stream and close. Where both ends are connections of the kind under test, instantiate a
// second case with the roles swapped. A test binary runs the suite with
//
//   TOV_CONN_CONFORMANCE(Tcp, base::testkit::ConnCase{"tcp", MakeTcpPair, {.half_close = true}});
//
// The tests use real time only to let a task reach its wait before another acts on it; the
// outcome they check does not depend on how long that takes.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/conn.h"

namespace base::testkit {

struct ConnPair {
  ConnPtr a;  // under test
  ConnPtr b;  // its peer
  // Whatever must live as long as the ends (listeners, servers, stacks, directories).
  std::shared_ptr<void> keep;
  // Ends what the ends run (accept loops, servers' tasks) and waits for it: the suite awaits
  // it after the test, when the test has let go of the pair. Optional.
  std::function<boost::asio::awaitable<void>()> close;
};

using ConnPairFactory = std::function<boost::asio::awaitable<Result<ConnPair>>()>;

struct ConnCaseOptions {
  // CloseWrite of `a` ends only its write direction; without it the half-close test skips.
  bool half_close = false;
  // A write that failed part way (a deadline, a cancelled context) leaves the write
  // direction failed for good, as TLS must: its records are numbered, so bytes cannot be
  // dropped from the middle of the stream. Later writes fail and send nothing.
  bool write_failure_is_final = false;
  // After Close every write (a blocked one too) ends as end of stream rather than as a use of
  // a closed connection: the control pipe's rule for its streams.
  bool closed_writes_end_of_stream = false;
  // A peer that closes without its protocol's own end (TLS without close_notify) may read as
  // an unexpected end of stream: that is how a TLS connection reports truncation.
  bool peer_close_may_be_truncation = false;
  // False where SetReadDeadline/SetWriteDeadline accept any time and change nothing, as
  // the connection's own contract says: the deadline tests skip.
  bool deadlines = true;
  // The clock of `a`'s deadlines.
  Clock* clock = nullptr;
  // Bytes each way in the concurrent test.
  size_t bulk_bytes = 4 << 20;
  // Bytes that surely fill the path from `a` to a peer that does not read.
  size_t fill_bytes = 32 << 20;
};

struct ConnCase {
  std::string name;  // letters, digits and '_'
  ConnPairFactory make;
  ConnCaseOptions options;
};

class ConnConformance : public ::testing::TestWithParam<ConnCase> {
 public:
  // A fresh pair from the case's factory (a test failure and an empty pair when it fails).
  boost::asio::awaitable<ConnPair> Make();
  Clock& clock() const;
  // Runs the pairs' close hooks.
  void TearDown() override;

 private:
  std::mutex mu_;
  std::vector<std::function<boost::asio::awaitable<void>()>> closes_;
};

// A connected pair of base sockets on "tcp" (address "127.0.0.1:0", "[::1]:0") or "unix"
// (a socket path): `a` dials, `b` is accepted.
boost::asio::awaitable<Result<ConnPair>> SocketPair(std::string network, std::string address,
                                                    std::shared_ptr<void> keep = nullptr);
// A loopback TCP pair.
boost::asio::awaitable<Result<ConnPair>> TcpLoopbackPair();

// The name of a case in test names.
std::string ConnCaseName(const ::testing::TestParamInfo<ConnCase>& info);

}  // namespace base::testkit

// Use at namespace scope outside base::testkit.
#define TOV_CONN_CONFORMANCE(prefix, ...) \
  using ::base::testkit::ConnConformance; \
  INSTANTIATE_TEST_SUITE_P(prefix, ConnConformance, ::testing::Values(__VA_ARGS__), ::base::testkit::ConnCaseName)
