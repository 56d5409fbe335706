/*
 * Puts test creators into the core's config registry, so that an instance built from an ordinary
 * node configuration comes up with parts the tests control. The instance's inbound config yields
 * the in-memory manager, and the handler config yields a thin wrapper around a real TUN handler.
 * Datagrams routed to the SOCKS outbound are answered in place. One process-wide counter links the
 * tests to the manager and makes its starts fail on request. Registration has to come before an
 * instance is built.
 */
#include "clientcore/tovcore/testing/standins.h"

#include <map>
#include <mutex>

#include "base/conn.h"
#include "base/task.h"
#include "clientcore/tovcore/register.h"
#include "vorn-core/app/proxyman/config.pb.h"
#include "vorn-core/common/buf/multi_buffer.h"
#include "vorn-core/common/registry.h"
#include "vorn-core/common/session/session.h"
#include "vorn-core/core/instance.h"
#include "vorn-core/features/inbound/inbound.h"
#include "vorn-core/features/policy/policy.h"
#include "vorn-core/features/routing/routing.h"
#include "vorn-core/proxy/proxy.h"
#include "vorn-core/proxy/socks/config.pb.h"
#include "vorn-core/proxy/tun/handler.h"

namespace tov::tovcore::testing {

namespace {

namespace net = vorn::net;
namespace buf = vorn::buf;

// Shared by FailNextStarts, which sets it, and Manager::Start, which takes one off for each start
// it refuses.
std::atomic<int> g_failStarts{0};

class Manager final : public vorn::inbound::Manager {
 public:
  base::Result<void> AddHandler(base::Context, std::shared_ptr<vorn::inbound::Handler> h) override {
    std::lock_guard lk(mu_);
    // A handler added under a tag already in the map takes the earlier one's place.
    handlers_[h->Tag()] = h;
    return base::Ok();
  }
  base::Result<std::shared_ptr<vorn::inbound::Handler>> GetHandler(base::Context, const std::string& tag) override {
    std::lock_guard lk(mu_);
    auto it = handlers_.find(tag);
    if (it == handlers_.end()) return base::Fail("handler not found: " + tag);
    return it->second;
  }
  // Returns a copy in tag order, so Start and Close can go through the handlers without holding
  // the lock.
  std::vector<std::shared_ptr<vorn::inbound::Handler>> ListHandlers(base::Context) override {
    std::lock_guard lk(mu_);
    std::vector<std::shared_ptr<vorn::inbound::Handler>> all;
    for (auto& [tag, h] : handlers_) all.push_back(h);
    return all;
  }
  base::Result<void> RemoveHandler(base::Context, const std::string& tag) override {
    std::lock_guard lk(mu_);
    handlers_.erase(tag);
    return base::Ok();
  }
  base::Result<void> Start() override {
    // After FailNextStarts(2) two calls fail here, before any handler is touched, and the third
    // goes on to the handlers.
    if (g_failStarts.load() > 0) {
      g_failStarts--;
      return base::Fail("test: start refused");
    }
    // The first handler that fails ends the walk, and its error becomes the manager's.
    for (auto& h : ListHandlers(base::Context::Background()))
      if (auto r = h->Start(); !r) return r;
    return base::Ok();
  }
  base::Result<void> Close() override {
    for (auto& h : ListHandlers(base::Context::Background())) (void)h->Close();
    return base::Ok();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<vorn::inbound::Handler>> handlers_;
};

class TunInbound final : public vorn::inbound::Handler {
 public:
  TunInbound(std::string tag, std::shared_ptr<vorn::proxy::tun::Handler> h) : tag_(std::move(tag)), h_(std::move(h)) {}
  std::unique_ptr<vorn::serial::TypedMessage> ProxySettings() const override { return nullptr; }
  std::unique_ptr<vorn::serial::TypedMessage> ReceiverSettings() const override { return nullptr; }
  base::Result<void> Start() override { return base::Ok(); }
  std::string Tag() const override { return tag_; }
  base::Result<void> Close() override {
    // The handler closes in a coroutine, so the caller blocks for at most ten seconds. The outer
    // result tells whether the coroutine finished, the inner one whether the close succeeded.
    auto r = base::RunSync(h_->Close(), std::chrono::seconds(10));
    if (!r) return base::Fail(r.error());
    return *r;
  }

 private:
  std::string tag_;
  std::shared_ptr<vorn::proxy::tun::Handler> h_;
};

base::Result<std::shared_ptr<TunInbound>> NewTunInbound(const base::Context& ctx,
                                                        const vorn::core::InboundHandlerConfig& c) {
  auto msg = vorn::serial::GetInstance(c.proxy_settings());
  if (!msg) return base::Fail(msg.error());
  // The TUN handler's creator starts it on the instance's policy manager and dispatcher
  // itself, under the inbound's record.
  auto inbound = std::make_shared<vorn::session::Inbound>();
  inbound->Tag = c.tag();
  base::Context ictx = vorn::session::ContextWithInbound(ctx, inbound);
  auto obj = vorn::common::CreateObject(ictx, **msg);
  if (!obj) return base::Fail(obj.error());
  // The kind of inbound is known only once the object exists, so another kind is created first and
  // refused here.
  auto tun = std::dynamic_pointer_cast<vorn::proxy::tun::Handler>(*obj);
  if (!tun) return base::Fail("test: only the TUN inbound is stood in for");
  return std::make_shared<TunInbound>(c.tag(), tun);
}

// Answers every datagram itself.
class EchoOutbound final : public vorn::proxy::Outbound {
 public:
  explicit EchoOutbound(std::string prefix) : prefix_(std::move(prefix)) {}
  boost::asio::awaitable<base::Result<void>> Process(base::Context, vorn::transport::Link link,
                                                     std::shared_ptr<vorn::internet::Dialer>) override {
    for (;;) {
      // A batch can arrive together with the error that ends the stream. It is answered first and
      // rr.err is looked at last, so those datagrams still get replies.
      auto rr = co_await link.Reader->ReadMultiBuffer();
      buf::MultiBuffer out;
      for (auto& b : rr.mb) {
        std::string text = prefix_ + b.String();
        buf::Buffer r = buf::New();
        (void)r.WriteString(text);
        // The reply keeps the UDP field of the datagram it answers; a datagram "ping" with the
        // prefix "proxy:" goes back as "proxy:ping".
        r.UDP = b.UDP;
        out.push_back(std::move(r));
      }
      buf::ReleaseMulti(rr.mb);
      if (!out.empty()) {
        auto w = co_await link.Writer->WriteMultiBuffer(std::move(out));
        // A failed write counts as the normal end of the link, not as an error of the outbound.
        if (!w) co_return base::Ok();
      }
      if (rr.err) co_return base::Ok();
    }
  }

 private:
  std::string prefix_;
};

}  // namespace

// Sets the count and does not add to it: a second call replaces what is left, and 0 cancels it.
void FailNextStarts(int n) { g_failStarts = n; }

void RegisterAll() {
  static std::once_flag once;
  std::call_once(once, [] {
    // These take the place of the core's own creators, which RegisterCore then leaves alone.
    vorn::common::RegisterConfigOverride<vorn::app::proxyman::InboundConfig>(
        [](const base::Context&, const vorn::app::proxyman::InboundConfig&) -> base::Result<std::shared_ptr<Manager>> {
          return std::make_shared<Manager>();
        });
    vorn::common::RegisterConfigOverride<vorn::core::InboundHandlerConfig>(
        [](const base::Context& ctx, const vorn::core::InboundHandlerConfig& c) { return NewTunInbound(ctx, c); });
    vorn::common::RegisterConfigOverride<vorn::proxy::socks::ClientConfig>(
        [](const base::Context&,
           const vorn::proxy::socks::ClientConfig&) -> base::Result<std::shared_ptr<EchoOutbound>> {
          // The client config is not read, so no SOCKS server has to exist. A reply starting with
          // "proxy:" shows that routing chose this outbound.
          return std::make_shared<EchoOutbound>("proxy:");
        });
    RegisterCore();
  });
}

}  // namespace tov::tovcore::testing
