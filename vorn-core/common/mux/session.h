// Sessions of a multiplexed connection and the manager that keeps them by id; shared by the
// client and the server side.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "vorn-core/common/buf/buffered_reader.h"
#include "vorn-core/common/buf/reader.h"
#include "vorn-core/common/mux/frame.h"
#include "vorn-core/common/net/destination.h"
#include "vorn-core/common/signal/done/done.h"

namespace vorn::mux {

struct ClientStrategy {
  uint32_t MaxConcurrency = 0;  // sessions open at once; 0: no limit
  uint32_t MaxConnection = 0;   // sessions over the worker's life; 0: no limit
};

class SessionManager;

class Session : public std::enable_shared_from_this<Session> {
 public:
  std::shared_ptr<buf::Reader> input;
  std::shared_ptr<buf::Writer> output;
  std::weak_ptr<SessionManager> parent;
  uint16_t ID = 0;
  TransferType transferType = TransferType::Stream;
  // Only sessions allocated by a client have one.
  std::shared_ptr<done::Instance> done;

  // Marks the session closed, interrupts its input, closes its output and removes it from
  // its manager. `locked`: the caller holds the manager's lock. Always succeeds.
  base::Result<void> Close(bool locked);
  bool IsClosed() const;

  // The reader of one frame's data: the chunk reader for a stream, a one-datagram reader
  // tagged with `dest` for a packet session.
  std::shared_ptr<buf::Reader> NewReader(std::shared_ptr<buf::BufferedReader> reader,
                                         std::optional<net::Destination> dest) const;

 private:
  friend class SessionManager;
  void closeLocked();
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

}  // namespace vorn::mux
