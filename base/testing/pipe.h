// An in-memory connection pair: two base::Conn ends joined by a bounded byte buffer each
// way, for tests that need a peer without a socket. Everything happens on the loop of the
// task that reads or writes, so on a testkit::Loop a whole exchange runs in RunUntilIdle()
// and deadlines follow the manual clock.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/conn.h"
#include "base/error.h"

namespace base::testkit {

struct PipeOptions {
  // The clock of both ends' deadlines; the system clock when null.
  Clock* clock = nullptr;
  // Bytes one direction holds before a write waits for the reader.
  size_t window = 256 * 1024;
  // A write that finds the direction below its window is taken whole, beyond the window if
  // need be, and otherwise waits whole, as a Unix stream socket takes each write of less than
  // half its buffer: a writer blocked on a full pipe has written none of its bytes.
  bool whole_writes = false;
  // The addresses the ends report: `a` is local to the first end and remote to the second.
  NetAddr a{"tcp", "127.0.0.1", 40001};
  NetAddr b{"tcp", "127.0.0.1", 40002};
};

// A connected pair. Close of one end is end of stream for the other's reads and fails its
// writes as a broken pipe; CloseWrite ends only that end's write direction.
std::pair<ConnPtr, ConnPtr> Pipe(PipeOptions opts = {});

// A network of in-memory pipes: a dial function whose addresses are served by handlers of
// the test, everything else refused. A handler gets the server end of each new connection
// and must not block (it starts a task or keeps the end for the test).
//
//   MemNet net(&loop.clock());
//   net.Listen("127.0.0.1:443", peer->Acceptor());
//   client options.dial = net.Dialer();
class MemNet {
 public:
  using Accept = std::function<void(ConnPtr server_end)>;

  // `clock` is the clock of the pipes' deadlines (the system clock when null).
  explicit MemNet(Clock* clock = nullptr, size_t window = 256 * 1024);

  // Serves "host:port" (as dialed, "[v6]:port" for IPv6) with `accept`; replaces a handler.
  void Listen(const std::string& address, Accept accept);
  // Dials of `address` fail with `err` (a refused connection unless given).
  void Refuse(const std::string& address, std::optional<Error> err = std::nullopt);
  // The dial function; it keeps the network alive.
  DialFunc Dialer();
  // Every address dialed, in order, served or not.
  std::vector<std::string> Dialed() const;
  // Dials of `address` so far, served or refused.
  size_t DialsTo(const std::string& address) const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace base::testkit
