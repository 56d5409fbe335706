/*
 * Supplies the fake features that core tests configure as apps, and the process-wide state used to
 * watch them. RegisterTestCreators has to run before an instance is built from these configs,
 * since it ties each config type to the code that makes the object. Traffic given to the fake
 * dispatcher goes to the default outbound handler over a pair of pipes; the fake outbound then
 * ends, holds, or dials and copies, depending on its mode. Tests observe the results through the
 * journal, the record of the last Process call, and the map of outbounds by mode.
 */
#include "vorn-core/core/testing/fakes.h"

#include "vorn-core/common/buf/copy.h"
#include "vorn-core/common/buf/readers.h"
#include "vorn-core/common/buf/writers.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/registry.h"
#include "vorn-core/common/serial/typed_message.h"
#include "vorn-core/common/session/session.h"
#include "vorn-core/common/task/task.h"
#include "vorn-core/transport/pipe/pipe.h"

namespace vorn::core::testing {
namespace {

// `mu` guards both the creation hook and the map. The map holds shared ownership, so a test can
// still inspect an outbound after its instance is gone.
struct Hooks {
  std::mutex mu;
  OnCreate onCreate;
  std::map<std::string, std::shared_ptr<TestOutbound>> outbounds;
};

Hooks& TheHooks() {
  // Allocated once and never deleted, so it stays usable while other static objects are being
  // destroyed.
  static Hooks* h = new Hooks;
  return *h;
}

// Takes everything by value: the coroutine frame then keeps the handler and the link alive for as
// long as the spawned task runs.
boost::asio::awaitable<void> runHandler(base::Context ctx, std::shared_ptr<outbound::Handler> h, transport::Link link) {
  co_await h->Dispatch(ctx, link);
}

boost::asio::awaitable<base::Result<void>> copyUp(std::shared_ptr<buf::Reader> from, std::shared_ptr<buf::Writer> to,
                                                  base::ConnPtr conn) {
  // The write side is closed whether the copy succeeded or failed, so the server sees the end of
  // the upload while the download can go on.
  auto r = co_await buf::Copy(*from, *to);
  (void)conn->CloseWrite();
  co_return r;
}

// buf::Copy is given plain references; the by-value parameters of this coroutine keep the reader
// and writer alive until it ends.
boost::asio::awaitable<base::Result<void>> copyDown(std::shared_ptr<buf::Reader> from,
                                                    std::shared_ptr<buf::Writer> to) {
  auto r = co_await buf::Copy(*from, *to);
  co_return r;
}

}  // namespace

Journal& Journal::Get() {
  static Journal* j = new Journal;
  return *j;
}

void Journal::Add(std::string e) {
  std::lock_guard lk(mu_);
  events_.push_back(std::move(e));
}

std::vector<std::string> Journal::Take() {
  std::lock_guard lk(mu_);
  // Returns the events and leaves the list empty in one step under the lock, so no event is lost
  // or seen twice.
  return std::exchange(events_, {});
}

base::Result<void> recordingFeature::Start() {
  // Written before the failure check, so a start that fails still shows in the journal.
  Journal::Get().Add("start:" + config_.name());
  if (config_.fail_start()) return base::Fail("start of " + config_.name() + " failed");
  return base::Ok();
}

base::Result<void> recordingFeature::Close() {
  Journal::Get().Add("close:" + config_.name());
  // The semicolon marks where each message ends once the instance joins several failures into one
  // text.
  if (config_.fail_close()) return base::Fail("close of " + config_.name() + " failed;");
  return base::Ok();
}

// Leaves every request undecided, so it never names a route.
boost::asio::awaitable<base::Result<std::shared_ptr<routing::Route>>> TestRouter::PickRoute(
    std::shared_ptr<routing::Context>) {
  co_return base::Fail(common::ErrUndecided());
}

boost::asio::awaitable<base::Result<transport::Link>> TestDispatcher::Dispatch(const base::Context& ctx,
                                                                               net::Destination dest) {
  // `manager` stays null until the callback registered at creation delivers it; a dispatch before
  // that fails just like one without a default handler.
  auto h = manager ? manager->GetDefaultHandler() : nullptr;
  if (!h) co_return base::Fail("no default outbound handler");
  auto outbounds = session::OutboundsFromContext(ctx);
  base::Context rctx = ctx;
  // Process reads its target from the last outbound record, so one is made when the context brings
  // none. Otherwise the caller's own record is updated, which the caller can see.
  if (outbounds.empty()) {
    outbounds.push_back(std::make_shared<session::Outbound>());
    rctx = session::ContextWithOutbounds(ctx, outbounds);
  }
  outbounds.back()->OriginalTarget = dest;
  outbounds.back()->Target = dest;
  const auto options = pipe::OptionsFromContext(rctx);
  // The pipes are crossed: what the caller writes to upWriter the handler reads from upReader, and
  // what the handler writes to downWriter the caller reads from downReader.
  auto [upReader, upWriter] = pipe::New(options);
  auto [downReader, downWriter] = pipe::New(options);
  transport::Link outboundSide{upReader, downWriter};
  // Runs in the task group, so the link is returned without waiting for the handler, and closing
  // the dispatcher can still cancel it.
  tasks_.Spawn(runHandler(tasks_.Bind(rctx), h, outboundSide));
  co_return transport::Link{downReader, upWriter};
}

// Unlike Dispatch, this runs the handler in the caller's coroutine and returns only when it ends.
// It ignores the destination and adds no outbound record, so the context must already carry one
// for a handler that needs a target.
boost::asio::awaitable<base::Result<void>> TestDispatcher::DispatchLink(const base::Context& ctx, net::Destination,
                                                                        transport::Link link) {
  auto h = manager ? manager->GetDefaultHandler() : nullptr;
  if (!h) co_return base::Fail("no default outbound handler");
  co_await h->Dispatch(ctx, link);
  co_return base::Ok();
}

// Only cancels the handlers; the overload with a bound also waits for them to end.
base::Result<void> TestDispatcher::Close() {
  tasks_.Cancel();
  return base::Ok();
}

boost::asio::awaitable<base::Result<void>> TestDispatcher::Close(base::Duration bound) {
  auto r = co_await tasks_.Close(bound);
  co_return r;
}

boost::asio::awaitable<base::Result<void>> TestOutbound::Process(base::Context ctx, transport::Link link,
                                                                 std::shared_ptr<internet::Dialer> dialer) {
  auto outbounds = session::OutboundsFromContext(ctx);
  {
    // The lock lives in its own block so that it is released before any co_await.
    std::lock_guard lk(mu_);
    seen_.processed++;
    seen_.outbounds = outbounds;
    seen_.target = outbounds.empty() ? net::Destination{} : outbounds.back()->Target;
  }
  if (mode_ == "ok") co_return base::Ok();
  // These three modes wrap different causes in an outer error, so a test can see how the caller
  // treats end of stream, a closed pipe and cancellation beneath a message.
  if (mode_ == "eof") co_return base::Fail(errors::New("read failed").Base(base::Eof()));
  if (mode_ == "closed") co_return base::Fail(errors::New("write failed").Base(base::ClosedPipe()));
  if (mode_ == "cancelled") co_return base::Fail(errors::New("gave up").Base(base::Cancelled()));
  if (mode_ == "datagrams") {
    // Two datagrams of 100 and 3 bytes, each written as its own buffer so their boundaries
    // survive. A reader that takes 10 bytes at a time should get ten of the first, lose the other
    // 90, and then get "bbb".
    const std::vector<std::string> datagrams{std::string(100, 'a'), std::string("bbb")};
    for (const std::string& d : datagrams) {
      buf::MultiBuffer mb;
      buf::MergeBytes(mb, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(d.data()), d.size()));
      auto w = co_await link.Writer->WriteMultiBuffer(std::move(mb));
      if (!w) co_return w;
    }
  }
  if (mode_ == "hold" || mode_ == "datagrams") {
    for (;;) {
      auto r = co_await link.Reader->ReadMultiBuffer();
      // Released before the error is looked at, because a read may return data together with its
      // error.
      buf::ReleaseMulti(r.mb);
      if (r.err) co_return base::Ok();
    }
  }
  if (mode_ == "fail") co_return base::Fail(errors::New("server said no"));
  if (outbounds.empty()) co_return base::Fail("no outbound record");
  const net::Destination target = outbounds.back()->Target;
  // Modes not handled above get here and really dial. The gateway is set on the record before Dial
  // is called with the same context.
  dialer->SetOutboundGateway(ctx, *outbounds.back());
  auto conn = co_await dialer->Dial(ctx, target);
  {
    std::lock_guard lk(mu_);
    if (!conn) {
      seen_.dialError = conn.error();
    } else {
      seen_.dialed = *conn;
    }
  }
  if (!conn) co_return base::Fail(conn.error());
  // The connection is left open on purpose for this mode, and the test can reach it through
  // `seen_.dialed`.
  if (mode_ == "dial") co_return base::Ok();
  base::ConnPtr c = *conn;
  auto toServer = buf::NewWriter(c, ctx);
  auto fromServer = buf::NewReader(c, ctx);
  // The lambdas hold their own shares of the reader, the writer and the connection, so each copy
  // has what it needs whenever task::Run starts it.
  task::Func up = [reader = link.Reader, toServer, c] { return copyUp(reader, toServer, c); };
  task::Func down = [fromServer, writer = link.Writer] { return copyDown(fromServer, writer); };
  auto r = co_await task::Run(ctx, up, down);
  c->Close();
  co_return r;
}

base::Result<void> TestOutbound::Close() { return base::Ok(); }

TestOutbound::Seen TestOutbound::Last() {
  // Returns a copy taken under the lock, though the outbound records in it are still the shared
  // ones.
  std::lock_guard lk(mu_);
  return seen_;
}

std::shared_ptr<TestOutbound> OutboundByMode(const std::string& mode) {
  auto& h = TheHooks();
  std::lock_guard lk(h.mu);
  auto it = h.outbounds.find(mode);
  // Null when no outbound of that mode has been created yet; a newer one with the same mode
  // replaces the older.
  return it == h.outbounds.end() ? nullptr : it->second;
}

boost::asio::awaitable<base::Result<dns::LookupResult>> FakeDns::LookupIP(const base::Context&, std::string domain,
                                                                          dns::IPOption option) {
  // Recorded before the lookup, so failed queries are counted too.
  asked.push_back(option);
  auto it = answers.find(domain);
  if (it == answers.end()) co_return base::Fail("lookup " + domain + ": no such host");
  dns::LookupResult out;
  for (const auto& a : it->second) {
    if ((net::IsIPv4(a.Family()) && option.IPv4Enable) || (net::IsIPv6(a.Family()) && option.IPv6Enable)) {
      out.IPs.push_back(a);
    }
  }
  // A known name without an address of a wanted family gives a different error from an unknown
  // name. With only an IPv4 answer stored and only IPv6Enable set, the list ends up empty and this
  // error comes back.
  if (out.IPs.empty()) co_return base::Fail(dns::ErrEmptyAnswer());
  co_return out;
}

void SetOnCreate(OnCreate f) {
  auto& h = TheHooks();
  std::lock_guard lk(h.mu);
  h.onCreate = std::move(f);
}

void RegisterTestCreators() {
  static std::once_flag once;
  // Makes repeated calls harmless, so every test's SetUp can call this.
  std::call_once(once, [] {
    common::Must(common::RegisterConfig<TestFeatureConfig>(
        [](const base::Context& ctx, const TestFeatureConfig& c) -> base::Result<std::shared_ptr<common::Object>> {
          OnCreate hook;
          {
            auto& h = TheHooks();
            std::lock_guard lk(h.mu);
            // Copied out so the hook runs without the lock. A hook that called SetOnCreate would
            // otherwise deadlock on this non-recursive mutex.
            hook = h.onCreate;
          }
          if (hook) {
            // A failure of the hook becomes a failure to create the app, so a test can make New
            // fail from here.
            if (auto r = hook(ctx, c); !r) return base::Fail(r.error());
          }
          if (c.kind() == "1") return std::shared_ptr<common::Object>(std::make_shared<KindFeature<1>>(c));
          if (c.kind() == "2") return std::shared_ptr<common::Object>(std::make_shared<KindFeature<2>>(c));
          if (c.kind() == "3") return std::shared_ptr<common::Object>(std::make_shared<KindFeature<3>>(c));
          if (c.kind() == "router") return std::shared_ptr<common::Object>(std::make_shared<TestRouter>(c.name()));
          if (c.kind() == "dispatcher") {
            auto d = std::make_shared<TestDispatcher>();
            // The manager may be added after this app, so it is delivered by callback. The
            // lambda's share of `d` keeps the dispatcher alive while the request waits.
            auto r = RequireFeatures<outbound::Manager>(
                ctx, [d](std::shared_ptr<outbound::Manager> m) -> base::Result<void> {
                  d->manager = std::move(m);
                  return base::Ok();
                });
            if (!r) return base::Fail(r.error());
            return std::shared_ptr<common::Object>(d);
          }
          // Not a feature: the instance drops it.
          return std::make_shared<common::Object>();
        }));
    common::Must(common::RegisterConfig<vorn::core::testing::TestOutboundConfig>(
        [](const base::Context&,
           const vorn::core::testing::TestOutboundConfig& c) -> base::Result<std::shared_ptr<common::Object>> {
          auto o = std::make_shared<testing::TestOutbound>(c.mode());
          auto& h = TheHooks();
          std::lock_guard lk(h.mu);
          h.outbounds[c.mode()] = o;
          return std::shared_ptr<common::Object>(o);
        }));
  });
}

// Packs the message together with its type name, which is what New uses to find the creator
// registered for it.
void AddApp(Config& config, const google::protobuf::Message& app) { *config.add_app() = *serial::ToTypedMessage(&app); }

TestFeatureConfig Feature(std::string name, std::string kind, bool fail_start, bool fail_close) {
  TestFeatureConfig f;
  f.set_name(std::move(name));
  f.set_kind(std::move(kind));
  f.set_fail_start(fail_start);
  f.set_fail_close(fail_close);
  return f;
}

}  // namespace vorn::core::testing
