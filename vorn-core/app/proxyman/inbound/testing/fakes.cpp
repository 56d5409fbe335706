/*
 * Implements an inbound protocol for tests that records what each Process call was given and then
 * fails, echoes, drains or holds, depending on its mode. The creator set up by RegisterTestParts
 * files each object under its configured name, so a test that builds a core from configuration can
 * fetch the object with ByName. Process runs on the runtime's loops while the test waits on its
 * own thread: `mu_` guards the records, and `changed_` wakes waiters when a record is added or a
 * call returns.
 */
#include "vorn-core/app/proxyman/inbound/testing/fakes.h"

#include "base/runtime.h"
#include "vorn-core/common/buf/reader.h"
#include "vorn-core/common/ctx/ctx.h"
#include "vorn-core/common/registry.h"
#include "vorn-core/transport/internet/config.h"
#include "vorn-core/transport/internet/listener.h"
#include "vorn-core/transport/internet/tcp/tcp.h"

namespace vorn::proxyman::inbound::testing {
namespace {

namespace asio = boost::asio;

// Allocated once and not freed, so the mutex stays usable while other static objects are being
// destroyed.
std::mutex& RegistryMu() {
  static auto* m = new std::mutex;
  return *m;
}
// Weak pointers, so that the registry does not keep a protocol object alive and tests can observe
// its destruction through `gone`.
std::map<std::string, std::weak_ptr<TestInbound>>& Registry() {
  static auto* m = new std::map<std::string, std::weak_ptr<TestInbound>>;
  return *m;
}

asio::awaitable<void> echoStream(base::Context ctx, base::ConnPtr conn, bool echo) {
  std::vector<uint8_t> b(16 * 1024);
  while (true) {
    auto n = co_await conn->Read(ctx, b);
    if (!n || *n == 0) break;
    // Without echo the data is read and dropped, and the loop still lasts until the peer ends or a
    // read fails.
    if (!echo) continue;
    auto w = co_await conn->Write(ctx, std::span<const uint8_t>(b.data(), *n));
    if (!w) break;
  }
}

}  // namespace

TestInbound::TestInbound(const TestInboundConfig& c) : mode_(c.mode()) {
  for (int n : c.network()) networks_.push_back(static_cast<net::Network>(n));
}

asio::awaitable<base::Result<void>> TestInbound::Process(base::Context ctx, net::Network network, base::ConnPtr conn,
                                                         std::shared_ptr<routing::Dispatcher> dispatcher) {
  auto r = co_await process(ctx, network, conn, dispatcher);
  {
    // Counted under `mu_` although it is atomic: otherwise the change and its notification could
    // fall between a waiter's test and its sleep, and be missed.
    std::lock_guard lk(mu_);
    ended++;
  }
  changed_.notify_all();
  co_return r;
}

asio::awaitable<base::Result<void>> TestInbound::process(base::Context ctx, net::Network network, base::ConnPtr conn,
                                                         std::shared_ptr<routing::Dispatcher> dispatcher) {
  Seen s;
  s.network = network;
  s.inbound = session::InboundFromContext(ctx);
  s.outbounds = session::OutboundsFromContext(ctx);
  s.content = session::ContentFromContext(ctx);
  s.id = ctx::IDFromContext(ctx);
  s.dispatcherSet = dispatcher != nullptr;
  // Compares pointers: the record must hold the very object passed to Process, including any
  // counting wrapper.
  s.connRecorded = s.inbound && s.inbound->Conn == conn;
  size_t index;
  {
    std::lock_guard lk(mu_);
    seen_.push_back(s);
    // An index and not a reference, since another connection may grow `seen_` and move its
    // elements.
    index = seen_.size() - 1;
  }
  changed_.notify_all();
  if (mode_ == "fail") co_return base::Fail(base::Error::New("test protocol failed"));
  if (network != net::Network::UDP) {
    co_await echoStream(ctx, conn, mode_ == "echo");
    co_return base::Ok();
  }
  // Reached by UDP flows alone: a stream in this mode has already gone to echoStream, which drains
  // it. The flow reads nothing and lasts until its context is cancelled.
  if (mode_ == "hold") {
    auto e = co_await ctx.Wait();
    (void)e;
    co_return base::Ok();
  }
  // Datagram borders and address tags come through the buffer reader, so the connection must
  // implement that interface too.
  auto* reader = dynamic_cast<buf::Reader*>(conn.get());
  if (!reader) co_return base::Fail(base::Error::New("a flow is no buffer reader"));
  while (true) {
    buf::ReadResult r = co_await reader->ReadMultiBuffer();
    // Buffers are handled before `r.err` is tested, so data that arrives together with an error is
    // still recorded and echoed.
    for (auto& b : r.mb) {
      const std::string text = b.String();
      {
        std::lock_guard lk(mu_);
        seen_[index].datagrams.push_back(text);
        seen_[index].datagramTargets.push_back(b.UDP.value_or(net::Destination{}));
      }
      auto w = co_await conn->Write(
          ctx, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
      (void)w;
    }
    buf::ReleaseMulti(r.mb);
    if (r.err) break;
  }
  co_return base::Ok();
}

base::Result<void> TestInbound::Close() {
  std::lock_guard lk(mu_);
  closes++;
  return base::Ok();
}

std::vector<Seen> TestInbound::TakeSeen() {
  std::lock_guard lk(mu_);
  return seen_;
}

size_t TestInbound::SeenCount() {
  std::lock_guard lk(mu_);
  return seen_.size();
}

bool TestInbound::WaitSeen(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  // The condition is tested before sleeping, so records added before the call count too.
  return changed_.wait_for(lk, limit, [&] { return seen_.size() >= n; });
}

bool TestInbound::WaitEnded(int n, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return changed_.wait_for(lk, limit, [&] { return ended.load() >= n; });
}

std::shared_ptr<TestInbound> ByName(const std::string& name) {
  std::lock_guard lk(RegistryMu());
  // An unknown name and an object already destroyed both give null.
  return Registry()[name].lock();
}

void RegisterTestParts() {
  static std::once_flag once;
  std::call_once(once, [] {
    common::Must(common::RegisterConfig<TestInboundConfig>(
        [](const base::Context&, const TestInboundConfig& c) -> base::Result<std::shared_ptr<TestInbound>> {
          auto p = std::make_shared<TestInbound>(c);
          std::lock_guard lk(RegistryMu());
          // A later object of the same name replaces the earlier one.
          Registry()[c.name()] = p;
          return p;
        }));
    common::Must(internet::tcp::RegisterAll());
  });
}

}  // namespace vorn::proxyman::inbound::testing
