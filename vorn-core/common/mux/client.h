// The client side of multiplexing: streams and flows of an outbound handler put onto a few
// multiplexed connections, each made by running the handler's protocol once towards the
// marker destination.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/task.h"
#include "base/wait.h"
#include "vorn-core/common/mux/session.h"
#include "vorn-core/common/task/periodic.h"
#include "vorn-core/proxy/proxy.h"
#include "vorn-core/transport/internet/dialer.h"
#include "vorn-core/transport/link.h"

namespace vorn::mux {

class ClientWorker : public std::enable_shared_from_this<ClientWorker> {
 public:
  // A running worker over the link of frames from the server (Reader) and to it (Writer).
  static std::shared_ptr<ClientWorker> New(transport::Link link, ClientStrategy strategy,
                                           base::Clock& clock = base::SystemClock());

  // True when the worker took the stream.
  boost::asio::awaitable<bool> Dispatch(base::Context ctx, transport::Link link);
  bool IsClosing() const;
  bool IsFull() const;
  uint16_t TotalConnections() const { return sessionManager_->Count(); }
  size_t ActiveConnections() const { return sessionManager_->Size(); }
  bool Closed() const { return done_->Done(); }
  base::Waitable& WaitClosed() { return done_->Wait(); }
  void Close() { (void)done_->Close(); }
  // Closes the worker and waits up to `bound` (on its clock) for its tasks.
  boost::asio::awaitable<base::Result<void>> Close(base::Duration bound);

 private:
  ClientWorker(transport::Link link, ClientStrategy strategy, base::Clock& clock);
  static boost::asio::awaitable<void> fetchInput(base::Context ctx, std::shared_ptr<ClientWorker> self,
                                                 std::shared_ptr<Session> s);
  static boost::asio::awaitable<void> fetchOutput(std::shared_ptr<ClientWorker> self);
  static boost::asio::awaitable<void> monitor(std::shared_ptr<ClientWorker> self);
  boost::asio::awaitable<base::Result<void>> handleKeep(const FrameMetadata& meta,
                                                        std::shared_ptr<buf::BufferedReader> reader);

  std::shared_ptr<SessionManager> sessionManager_;
  transport::Link link_;
  std::shared_ptr<done::Instance> done_;
  ClientStrategy strategy_;
  base::Clock& clock_;
  base::TaskGroup tasks_;
};

class ClientWorkerFactory {
 public:
  virtual ~ClientWorkerFactory() = default;
  virtual base::Result<std::shared_ptr<ClientWorker>> Create() = 0;
  // Ends what the factory runs for its workers and waits up to `bound` for it.
  virtual boost::asio::awaitable<base::Result<void>> Close(base::Duration bound);
};

// Runs the protocol once per worker over two pipes of 64 KiB towards the marker destination.
class DialingWorkerFactory final : public ClientWorkerFactory {
 public:
  DialingWorkerFactory(std::shared_ptr<proxy::Outbound> proxy, std::shared_ptr<internet::Dialer> dialer,
                       ClientStrategy strategy, base::Clock& clock = base::SystemClock())
      : Proxy(std::move(proxy)), Dialer(std::move(dialer)), Strategy(strategy), clock_(clock) {}
  ~DialingWorkerFactory() override;
  base::Result<std::shared_ptr<ClientWorker>> Create() override;
  // Ends the protocol runs of its workers.
  boost::asio::awaitable<base::Result<void>> Close(base::Duration bound) override;

  std::shared_ptr<proxy::Outbound> Proxy;
  std::shared_ptr<internet::Dialer> Dialer;
  ClientStrategy Strategy;

 private:
  static boost::asio::awaitable<void> runProxy(base::Context ctx, base::CancelFunc cancel,
                                               std::shared_ptr<proxy::Outbound> proxy,
                                               std::shared_ptr<internet::Dialer> dialer, transport::Link link,
                                               std::shared_ptr<ClientWorker> worker);
  base::Clock& clock_;
  base::TaskGroup tasks_;
};

class WorkerPicker {
 public:
  virtual ~WorkerPicker() = default;
  virtual base::Result<std::shared_ptr<ClientWorker>> PickAvailable() = 0;
  // Closes the workers it keeps and waits up to `bound` for them.
  virtual boost::asio::awaitable<base::Result<void>> Close(base::Duration bound);
};

class IncrementalWorkerPicker final : public WorkerPicker {
 public:
  explicit IncrementalWorkerPicker(std::shared_ptr<ClientWorkerFactory> factory,
                                   base::Clock& clock = base::SystemClock())
      : Factory(std::move(factory)), clock_(clock) {}
  ~IncrementalWorkerPicker() override;
  base::Result<std::shared_ptr<ClientWorker>> PickAvailable() override;
  // Stops the clean-up, closes every worker, then the factory.
  boost::asio::awaitable<base::Result<void>> Close(base::Duration bound) override;
  // Drops closed workers; "no worker" when there are none (which stops the periodic run).
  base::Result<void> cleanup();
  size_t WorkerCount() const;

  std::shared_ptr<ClientWorkerFactory> Factory;

 private:
  base::Clock& clock_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<ClientWorker>> workers_;
  std::unique_ptr<task::Periodic> cleanupTask_;
};

class ClientManager {
 public:
  bool Enabled = false;
  std::shared_ptr<WorkerPicker> Picker;

  // Puts the stream or flow on some worker: up to 16 offers.
  boost::asio::awaitable<base::Result<void>> Dispatch(base::Context ctx, transport::Link link);
  // Closes the picker's workers and waits up to `bound` for them.
  boost::asio::awaitable<base::Result<void>> Close(base::Duration bound);
};

// Installs the factory of multiplexing clients in the outbound handlers.
void RegisterClientFactory();

}  // namespace vorn::mux
