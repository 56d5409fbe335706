// Sessions of a multiplexed connection and the manager that keeps them by id; shared by the
// client and the server side.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "base/task.h"
#include "base/wait.h"

#include "vorn-core/common/buf/buffered_reader.h"
#include "vorn-core/common/buf/reader.h"
#include "vorn-core/common/mux/frame.h"
#include "vorn-core/common/net/destination.h"
#include "vorn-core/common/signal/done/done.h"
#include "vorn-core/common/task/periodic.h"
#include "vorn-core/transport/link.h"

namespace vorn::mux {

struct ClientStrategy {
  uint32_t MaxConcurrency = 0;  // sessions open at once; 0: no limit
  uint32_t MaxConnection = 0;   // sessions over the worker's life; 0: no limit
};

// "[1 2 3 4 5 6 7 8]": how messages print a global id.
std::string GlobalIDText(const GlobalIDBytes& id);

class SessionManager;
class Session;
class XUDPTable;

// One UDP flow named by its global id, carried by a session of some multiplexed
// connection; it outlives its carrier so that a later connection can take the flow over.
struct XUDP {
  enum : uint64_t { Initializing = 0, Active = 1, Expiring = 2 };
  GlobalIDBytes GlobalID{};
  // Status and Expire are guarded by the table's lock.
  uint64_t Status = Initializing;
  base::MonoTime Expire{};
  // The session that carries the flow now.
  std::shared_ptr<Session> Mux;
  std::weak_ptr<XUDPTable> Table;

  // Interrupts the carrier's input (closing it when it cannot be interrupted) and closes its
  // output.
  void Interrupt();
};

// The process-wide map from global id to flow, with its sweeper: every 60 s the entries
// that have been without a carrier past their Expire are interrupted and removed.
class XUDPTable : public std::enable_shared_from_this<XUDPTable> {
 public:
  // The table of the process, made (and its sweeper started) at first use.
  static std::shared_ptr<XUDPTable> Global();
  // A table of its own on `clock` (tests); its sweeper runs until it is destroyed.
  static std::shared_ptr<XUDPTable> New(base::Clock& clock);
  ~XUDPTable();

  base::Clock& Clock() const { return clock_; }
  std::mutex& Mutex() { return mu_; }
  // Guarded by Mutex().
  std::map<GlobalIDBytes, std::shared_ptr<XUDP>>& Map() { return map_; }
  size_t Size();
  // One sweep (the sweeper's function).
  void Sweep();
  // Runs a detach of a carrier session (see Session::Close): in the process's group for the
  // process's table, which lives as long as the process.
  void Run(boost::asio::awaitable<void> aw);

 private:
  explicit XUDPTable(base::Clock& clock) : clock_(clock) {}
  base::Clock& clock_;
  std::mutex mu_;
  std::map<GlobalIDBytes, std::shared_ptr<XUDP>> map_;
  std::unique_ptr<task::Periodic> sweeper_;
  bool process_ = false;
  base::TaskGroup tasks_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  std::shared_ptr<buf::Reader> input;
  std::shared_ptr<buf::Writer> output;
  std::weak_ptr<SessionManager> parent;
  uint16_t ID = 0;
  TransferType transferType = TransferType::Stream;
  // Only sessions allocated by a client have one.
  std::shared_ptr<done::Instance> done;
  // The flow a server session carries, or none.
  std::shared_ptr<mux::XUDP> XUDP;
  // Set when the session's reply task has ended (server sessions).
  std::shared_ptr<base::Event> replyEnded = std::make_shared<base::Event>();
  // Set when a closed XUDP carrier has let go of the flow's input.
  std::shared_ptr<base::Event> detached = std::make_shared<base::Event>();

  // Marks the session closed, interrupts its input, closes its output and removes it from
  // its manager. `locked`: the caller holds the manager's lock. Always succeeds. A session
  // that carries an XUDP flow keeps the flow's input and output open: its reply task gets
  // the end of stream through the input pipe (then `detached` is set) and the entry starts
  // to expire.
  base::Result<void> Close(bool locked);
  bool IsClosed() const;

  // The reader of one frame's data: the chunk reader for a stream, a one-datagram reader
  // tagged with `dest` for a packet session.
  std::shared_ptr<buf::Reader> NewReader(std::shared_ptr<buf::BufferedReader> reader,
                                         std::optional<net::Destination> dest) const;

 private:
  friend class SessionManager;
  void closeLocked();
  static boost::asio::awaitable<void> detach(std::shared_ptr<Session> s);
  bool closed_ = false;
};

class SessionManager : public std::enable_shared_from_this<SessionManager> {
 public:
  static std::shared_ptr<SessionManager> New();

  size_t Size() const;
  uint16_t Count() const;
  bool Closed() const;

  // A new client session with the next id (1, 2, 3, ...), or none when the manager is closed
  // or the strategy's limits are reached. Its input and output are set before any other task
  // can see it.
  std::shared_ptr<Session> Allocate(const ClientStrategy& strategy, std::shared_ptr<buf::Reader> input = nullptr,
                                    std::shared_ptr<buf::Writer> output = nullptr);
  // Stores the session under its id (replacing any of the same id); false when closed.
  bool Add(std::shared_ptr<Session> s);
  void Remove(bool locked, uint16_t id);
  std::shared_ptr<Session> Get(uint16_t id) const;
  // True when closed, or when it is now closed because no session is open, none was open at
  // the noted size and none was added since the noted count.
  bool CloseIfNoSessionAndIdle(size_t checkSize, uint16_t checkCount);
  // Closes every session; always succeeds.
  base::Result<void> Close();

 private:
  friend class Session;
  mutable std::shared_mutex mu_;
  std::unordered_map<uint16_t, std::shared_ptr<Session>> sessions_;
  uint16_t count_ = 0;
  bool closed_ = false;
};

// A worker's idle watch: every `period` it closes `done` when the manager has had no session
// since the last tick; once `done` is closed (by it or by the worker) it closes the manager
// and interrupts both ends of the worker's link.
boost::asio::awaitable<void> MonitorIdle(base::Clock& clock, base::Duration period,
                                         std::shared_ptr<SessionManager> sessions, std::shared_ptr<done::Instance> done,
                                         transport::Link link);

}  // namespace vorn::mux
