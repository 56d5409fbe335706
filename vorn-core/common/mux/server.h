// The serving side of multiplexing: a worker reads the frames of one multiplexed connection,
// opens one session per stream or flow through the dispatcher and writes the replies back as
// frames.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/context.h"
#include "base/task.h"
#include "base/wait.h"
#include "vorn-core/common/mux/session.h"
#include "vorn-core/features/routing/routing.h"
#include "vorn-core/transport/link.h"

namespace vorn::mux {

// True for the destination that announces a multiplexed connection (any port).
bool IsMarkerDestination(const net::Destination& dest);

class ServerWorker : public std::enable_shared_from_this<ServerWorker> {
 public:
  // Starts the worker's reading task and idle monitor (period 60 s on `clock`). XUDP flows
  // are kept in `table` (the process's table when none).
  static std::shared_ptr<ServerWorker> New(base::Context ctx, std::shared_ptr<routing::Dispatcher> dispatcher,
                                           transport::Link link, base::Clock& clock = base::SystemClock(),
                                           std::shared_ptr<XUDPTable> table = nullptr);
  ~ServerWorker();

  size_t ActiveConnections() const { return sessionManager_->Size(); }
  bool Closed() const { return done_->Done(); }
  // Ready once the worker is done.
  base::Waitable& WaitClosed() { return done_->Wait(); }
  void Close() { (void)done_->Close(); }
  // Closes the worker and waits up to `bound` (on its clock) for its tasks.
  boost::asio::awaitable<base::Result<void>> Close(base::Duration bound);

 private:
  ServerWorker(std::shared_ptr<routing::Dispatcher> dispatcher, transport::Link link, base::Clock& clock,
               std::shared_ptr<XUDPTable> table);

  static boost::asio::awaitable<void> run(base::Context ctx, std::shared_ptr<ServerWorker> self);
  static boost::asio::awaitable<void> monitor(std::shared_ptr<ServerWorker> self);
  static boost::asio::awaitable<void> handle(std::shared_ptr<ServerWorker> self, std::shared_ptr<Session> s);

  boost::asio::awaitable<base::Result<void>> handleFrame(base::Context ctx, buf::BufferedReader& reader);
  boost::asio::awaitable<base::Result<void>> handleStatusNew(base::Context ctx, FrameMetadata meta,
                                                             std::shared_ptr<buf::BufferedReader> reader);
  boost::asio::awaitable<base::Result<void>> handleStatusKeep(base::Context ctx, const FrameMetadata& meta,
                                                              std::shared_ptr<buf::BufferedReader> reader);
  boost::asio::awaitable<base::Result<void>> sendEnd(uint16_t id);
  boost::asio::awaitable<base::Result<void>> handleXUDP(base::Context ctx, const FrameMetadata& meta,
                                                        std::shared_ptr<buf::BufferedReader> reader);

  std::shared_ptr<routing::Dispatcher> dispatcher_;
  transport::Link link_;
  std::shared_ptr<SessionManager> sessionManager_;
  std::shared_ptr<done::Instance> done_;
  base::Clock& clock_;
  std::shared_ptr<buf::BufferedReader> reader_;
  std::shared_ptr<XUDPTable> table_;
  base::TaskGroup tasks_;
};

// The dispatcher in front of an inbound protocol: a request for the marker destination is
// served as a multiplexed connection by a ServerWorker; every other request goes to the
// core's dispatcher unchanged.
class Server final : public routing::Dispatcher {
 public:
  // Asks the core instance of `ctx` for its dispatcher, which is kept once it exists.
  static base::Result<std::shared_ptr<Server>> New(const base::Context& ctx);
  // Over a known dispatcher (the reverse proxies, tests).
  explicit Server(std::shared_ptr<routing::Dispatcher> dispatcher, base::Clock& clock = base::SystemClock());

  boost::asio::awaitable<base::Result<transport::Link>> Dispatch(const base::Context& ctx,
                                                                 net::Destination dest) override;
  boost::asio::awaitable<base::Result<void>> DispatchLink(const base::Context& ctx, net::Destination dest,
                                                          transport::Link link) override;
  base::Result<void> Start() override { return base::Ok(); }
  base::Result<void> Close() override { return base::Ok(); }
  // Closes the workers of the multiplexed connections it serves and waits for them.
  boost::asio::awaitable<base::Result<void>> Close(base::Duration bound) override;

 private:
  std::shared_ptr<routing::Dispatcher> dispatcher() const;
  void keep(const std::shared_ptr<ServerWorker>& w);

  mutable std::mutex mu_;
  std::shared_ptr<routing::Dispatcher> dispatcher_;
  base::Clock& clock_;
  // The workers started here; those gone are dropped as new ones come.
  std::vector<std::weak_ptr<ServerWorker>> workers_;
};

// Reads and drops the data of the current frame.
boost::asio::awaitable<base::Result<void>> DiscardFrameData(std::shared_ptr<buf::BufferedReader> reader);

// Delivers the data of the current frame to `s`. A failure to write closes the session and
// drops the rest of the frame, which is then the result; `write_failed` tells the caller.
boost::asio::awaitable<base::Result<void>> DeliverFrameData(std::shared_ptr<Session> s, const FrameMetadata& meta,
                                                            std::shared_ptr<buf::BufferedReader> reader,
                                                            bool* write_failed);

}  // namespace vorn::mux
