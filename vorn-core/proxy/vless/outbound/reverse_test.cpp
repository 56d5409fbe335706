// The reverse bridge of the VLESS outbound against a portal, in a binary of its own: it runs
// on the test loop and its manual clock from start to end.
#include <gtest/gtest.h>

#include "base/testing/pipe.h"
#include "base/testing/testing.h"
#include "vorn-core/app/reverse/portal.h"
#include "vorn-core/common/buf/copy.h"
#include "vorn-core/common/buf/readers.h"
#include "vorn-core/common/buf/testutil.h"
#include "vorn-core/common/buf/writers.h"
#include "vorn-core/common/serial/typed_message.h"
#include "vorn-core/core/instance.h"
#include "vorn-core/proxy/vless/outbound/outbound.h"
#include "vorn-core/transport/pipe/pipe.h"

namespace vorn::vless::outbound {
namespace {

namespace asio = boost::asio;

// The server address and port are placeholders for the dialer, which ignores them. Both tests
// replace the account with one that carries a reverse tag.
proxy::vless::outbound::Config configOf(const std::string& flow) {
  proxy::vless::Account a;
  a.set_id("b831381d-6324-4d53-ad4f-8cda48b30811");
  a.set_flow(flow);
  proxy::vless::outbound::Config c;
  auto* v = c.mutable_vnext();
  v->mutable_address()->set_ip(std::string("\x7f\x00\x00\x01", 4));
  v->set_port(1);
  *v->mutable_user()->mutable_account() = *serial::ToTypedMessage(&a);
  return c;
}

// The 16 bytes of the id in configOf as they appear in the request header.
std::string uuidBytes() { return std::string("\xb8\x31\x38\x1d\x63\x24\x4d\x53\xad\x4f\x8c\xda\x48\xb3\x08\x11", 16); }

// The outbound handler that owns a reverse bridge's handler: it dials the server over an
// in-memory connection and keeps the server's end for the test.
class owningHandler final : public common::Object, public internet::Dialer {
 public:
  explicit owningHandler(base::Clock& clock) : clock_(clock) {}
  std::optional<net::Address> DestIpAddress() override { return std::nullopt; }
  // Each dial makes a fresh pair on the test clock, so the size of `servers` is the number of
  // dials so far and its entries are in dial order.
  asio::awaitable<base::Result<base::ConnPtr>> Dial(base::Context, net::Destination) override {
    base::testkit::PipeOptions o;
    o.clock = &clock_;
    auto ends = base::testkit::Pipe(o);
    servers.push_back(ends.second);
    co_return ends.first;
  }
  void SetOutboundGateway(const base::Context&, session::Outbound&) override {}
  std::vector<base::ConnPtr> servers;

 private:
  base::Clock& clock_;
};

// The core's dispatcher on the bridge's side: records what it gets and echoes it.
class echoDispatcher final : public routing::Dispatcher {
 public:
  // Gives the caller the write end of one pipe and the read end of another, with a task copying
  // between them, so whatever is sent on the returned link comes back on it.
  asio::awaitable<base::Result<transport::Link>> Dispatch(const base::Context& ctx, net::Destination dest) override {
    auto in = session::InboundFromContext(ctx);
    // One line of destination, inbound tag and user email, such as "tcp:app.test:80 rev
    // bridge@test". A missing inbound or user leaves its part empty and keeps the spaces.
    seen.push_back(dest.String() + " " + (in ? in->Tag : "") + " " + (in && in->User ? in->User->Email : ""));
    // Holding the shared pointers keeps every record alive, so two equal addresses can only mean
    // one shared record and never reused memory.
    contents.push_back(session::ContentFromContext(ctx));
    auto up = pipe::New();
    auto down = pipe::New();
    std::shared_ptr<pipe::Reader> upR = up.first, downR = down.first;
    std::shared_ptr<pipe::Writer> upW = up.second, downW = down.second;
    tasks_.Spawn(echo(upR, downW));
    co_return transport::Link{downR, upW};
  }
  // Fails on purpose: a bridge that took this path would break the round trip and not go
  // unnoticed.
  asio::awaitable<base::Result<void>> DispatchLink(const base::Context&, net::Destination, transport::Link) override {
    co_return base::Fail(base::Error::New("not used"));
  }
  base::Result<void> Start() override { return base::Ok(); }
  base::Result<void> Close() override { return base::Ok(); }
  std::vector<std::string> seen;
  // The content record of each dispatched stream.
  std::vector<std::shared_ptr<session::Content>> contents;

 private:
  // Copies until the uplink ends and then closes the downlink, so that the reader on the other
  // side sees the end too. It owns both pipe ends and uses nothing of the dispatcher.
  static asio::awaitable<void> echo(std::shared_ptr<pipe::Reader> r, std::shared_ptr<pipe::Writer> w) {
    auto c = co_await buf::Copy(*r, *w);
    (void)c;
    (void)w->Close();
  }
  base::TaskGroup tasks_;
};

// The server's side of a reverse request: the header, then the multiplexed connection,
// which a portal takes as a bridge.
asio::awaitable<base::Result<std::string>> serveReverse(base::ConnPtr conn, std::shared_ptr<reverse::Portal> portal) {
  // 19 bytes are version, 16 id bytes, addon length and command. The read must stop exactly there,
  // because what follows already belongs to the multiplexed connection.
  std::string head(19, '\0');
  auto r = co_await base::ReadFull(base::Context(), *conn,
                                   std::span<uint8_t>(reinterpret_cast<uint8_t*>(head.data()), head.size()));
  if (!r) co_return base::Fail(r.error());
  // The response header, version 0 and no addons, which the outbound takes off before the
  // multiplexed bytes.
  auto w = co_await conn->Write(base::Context(), buf::testing::AsBytes(std::string("\x00\x00", 2)));
  if (!w) co_return base::Fail(w.error());
  auto in = std::make_shared<session::Inbound>();
  // This tag and the domain portal.test below match the portal's configuration, and so mark the
  // connection as a bridge. The app.test target of userTrip does not match and is treated as a
  // user's stream.
  in->Tag = "vless-in";
  auto ob = std::make_shared<session::Outbound>();
  ob->Target = net::Destination{net::DomainAddress("portal.test"), net::Port(0), net::Network::TCP};
  const base::Context ctx =
      session::ContextWithOutbounds(session::ContextWithInbound(base::Context::Background(), in), {ob});
  const transport::Link link{buf::NewReader(conn, ctx), buf::NewStreamWriter(conn, ctx)};
  auto h = co_await portal->HandleConnection(ctx, link);
  if (!h) co_return base::Fail(h.error());
  // The header is handed back only at the end, so a caller can check it once the task is done.
  co_return head;
}

// One user stream from start to end: the portal passes it to a worker, the worker carries it over
// the bridge's connection to the dispatcher, and the echo comes back the same way.
asio::awaitable<base::Result<std::string>> userTrip(std::shared_ptr<reverse::Portal> portal, std::string text) {
  auto up = pipe::New();
  auto down = pipe::New();
  std::shared_ptr<pipe::Reader> upR = up.first;
  std::shared_ptr<pipe::Writer> upW = up.second;
  std::shared_ptr<pipe::Reader> downR = down.first;
  std::shared_ptr<pipe::Writer> downW = down.second;
  auto ob = std::make_shared<session::Outbound>();
  ob->Target = net::Destination{net::DomainAddress("app.test"), net::Port(80), net::Network::TCP};
  const base::Context ctx = session::ContextWithOutbounds(base::Context::Background(), {ob});
  const transport::Link link{upR, downW};
  // The text is written only after this returns, so the portal must come back once the stream is
  // handed over and not wait for it to end.
  auto d = co_await portal->HandleConnection(ctx, link);
  if (!d) co_return base::Fail(d.error());
  buf::MultiBuffer mb;
  buf::MergeBytes(mb, buf::testing::AsBytes(text));
  auto w = co_await upW->WriteMultiBuffer(std::move(mb));
  if (!w) co_return base::Fail(w.error());
  std::string got;
  // The echo may arrive in several pieces, so reading goes on until as many bytes came back as
  // were sent.
  while (got.size() < text.size()) {
    auto rr = co_await downR->ReadMultiBuffer();
    // The data is taken before the error is looked at, since one read can bring both.
    got += rr.mb.String();
    buf::ReleaseMulti(rr.mb);
    if (rr.err) co_return base::Fail(*rr.err);
  }
  (void)upW->Close();
  co_return got;
}

// Follows the bridge through its life: first dial, header, one stream, no extra dial while it is
// in use, a new dial after the connection is lost, and none after Close.
TEST(VlessOutbound, ReverseBridgeServesTheServersStreamsUnderItsTag) {
  // Repeated in each test, so that each can run alone; a second call changes nothing.
  RegisterAll();
  base::testkit::Loop loop;
  auto instance = std::make_shared<core::Instance>();
  auto dispatcher = std::make_shared<echoDispatcher>();
  ASSERT_TRUE(instance->AddFeature(dispatcher));
  auto owner = std::make_shared<owningHandler>(loop.clock());
  // The context carries both things the bridge needs: the instance, through which it finds the
  // dispatcher, and the owning handler, through which it dials.
  const base::Context ctx =
      session::ContextWithFullHandler(core::toContext(base::Context::Background(), instance), owner);
  auto config = configOf("");
  proxy::vless::Account a;
  a.set_id("b831381d-6324-4d53-ad4f-8cda48b30811");
  // The tag in the account is what asks for a bridge. It and the email set below reappear in the
  // dispatcher's record of each stream.
  a.mutable_reverse()->set_tag("rev");
  config.mutable_vnext()->mutable_user()->set_email("bridge@test");
  *config.mutable_vnext()->mutable_user()->mutable_account() = *serial::ToTypedMessage(&a);
  auto h = New(ctx, config, loop.clock());
  ASSERT_TRUE(h) << h.error().Text();

  reverse::PortalConfig pc;
  pc.set_tag("portal");
  pc.set_domain("portal.test");
  pc.add_inbound_tag("vless-in");
  auto portal = reverse::Portal::New(pc, nullptr, loop.clock());
  ASSERT_TRUE(portal);

  // Nothing is dialled before the monitor's first run, 2 s after creation.
  loop.RunUntilIdle();
  EXPECT_TRUE(owner->servers.empty());
  loop.Advance(std::chrono::seconds(2));
  ASSERT_EQ(owner->servers.size(), 1u);
  auto served = loop.Spawn(serveReverse(owner->servers[0], *portal));
  // The header leaves once the first data has waited its 500 ms.
  loop.Advance(std::chrono::seconds(1));
  // One worker means that the portal has accepted the connection as a bridge and can now place
  // user streams on it.
  ASSERT_EQ((*portal)->Picker()->Workers().size(), 1u);

  auto got = base::testkit::RunCo(loop, userTrip(*portal, "through the reverse bridge"));
  ASSERT_TRUE(got && *got) << (got ? got->error().Text() : "");
  EXPECT_EQ(**got, "through the reverse bridge");
  ASSERT_EQ(dispatcher->seen.size(), 1u);
  // The destination is the one the user asked for at the portal, while tag and email come from the
  // bridge's own account settings.
  EXPECT_EQ(dispatcher->seen[0], "tcp:app.test:80 rev bridge@test");

  // One worker carries this: no second dial while it is active.
  loop.Advance(std::chrono::seconds(10));
  EXPECT_EQ(owner->servers.size(), 1u);

  // The server drops the connection: the bridge dials again.
  owner->servers[0]->Close();
  loop.RunUntilIdle();
  ASSERT_TRUE(served.Done());
  auto head = served.Take();
  ASSERT_TRUE(head && *head);
  // Version 0, the user id, no addons, command 4 and no address.
  EXPECT_EQ(**head, std::string(1, '\0') + uuidBytes() + std::string(1, '\0') + "\x04");
  // The request ends once its idle timer has cut the uplink that still waits; the monitor's
  // next run after that dials again.
  for (int i = 0; i < 10 && owner->servers.size() < 2; i++) loop.Advance(std::chrono::seconds(1));
  EXPECT_EQ(owner->servers.size(), 2u);
  // Stops the monitor. The 4 s that follow are twice its initial wait, enough to show that it
  // dials no more.
  ASSERT_TRUE((*h)->Close());
  loop.Advance(std::chrono::seconds(4));
  EXPECT_EQ(owner->servers.size(), 2u);
  // With the monitor stopped, both ends of what is left are closed and the loop runs until idle,
  // so that no coroutine is still waiting when the loop is destroyed.
  for (auto& w : (*portal)->Picker()->Workers()) w->Client()->Close();
  for (auto& s : owner->servers) s->Close();
  loop.RunUntilIdle();
}

// Turns a record into one comparable line with its parts in a fixed order. "none" means there was
// no record at all, "off" a record whose sniffing is disabled, and options are added even when it
// is off, so a stray one would show.
std::string sniffingText(const std::shared_ptr<session::Content>& c) {
  if (!c) return "none";
  const auto& r = c->SniffingRequest;
  std::string out = r.Enabled ? "on" : "off";
  for (const auto& p : r.OverrideDestinationForProtocol) out += " override:" + p;
  for (const auto& d : r.ExcludeForDomain) out += " exclude:" + d;
  if (r.MetadataOnly) out += " metadata-only";
  if (r.RouteOnly) out += " route-only";
  return out;
}

// The middle case sets every option but leaves sniffing disabled, and expects a bare "off": the
// options must not be carried over unless sniffing is enabled.
TEST(VlessOutbound, ReverseBridgeSniffsTheServersStreamsWhenEnabled) {
  RegisterAll();
  struct Case {
    const char* name;
    bool present, enabled;
    const char* want;
  };
  const Case cases[] = {
      {"absent", false, false, "off"},
      {"present, not enabled", true, false, "off"},
      {"enabled", true, true, "on override:http override:tls exclude:skip.test metadata-only route-only"},
  };
  for (const auto& c : cases) {
    base::testkit::Loop loop;
    auto instance = std::make_shared<core::Instance>();
    auto dispatcher = std::make_shared<echoDispatcher>();
    ASSERT_TRUE(instance->AddFeature(dispatcher));
    auto owner = std::make_shared<owningHandler>(loop.clock());
    const base::Context ctx =
        session::ContextWithFullHandler(core::toContext(base::Context::Background(), instance), owner);
    auto config = configOf("");
    proxy::vless::Account a;
    a.set_id("b831381d-6324-4d53-ad4f-8cda48b30811");
    a.mutable_reverse()->set_tag("rev");
    if (c.present) {
      auto* sn = a.mutable_reverse()->mutable_sniffing();
      sn->set_enabled(c.enabled);
      sn->add_destination_override("http");
      sn->add_destination_override("tls");
      sn->add_domains_excluded("skip.test");
      sn->set_metadata_only(true);
      sn->set_route_only(true);
    }
    *config.mutable_vnext()->mutable_user()->mutable_account() = *serial::ToTypedMessage(&a);
    auto h = New(ctx, config, loop.clock());
    ASSERT_TRUE(h) << c.name << ": " << h.error().Text();
    reverse::PortalConfig pc;
    pc.set_tag("portal");
    pc.set_domain("portal.test");
    pc.add_inbound_tag("vless-in");
    auto portal = reverse::Portal::New(pc, nullptr, loop.clock());
    ASSERT_TRUE(portal);
    // The monitor's first run comes after 2 s and makes the one dial that both streams below
    // share.
    loop.Advance(std::chrono::seconds(2));
    ASSERT_EQ(owner->servers.size(), 1u) << c.name;
    auto served = loop.Spawn(serveReverse(owner->servers[0], *portal));
    // Long enough for the outbound to give up its 500 ms wait for first data and send the header,
    // after which the portal has a worker.
    loop.Advance(std::chrono::seconds(1));

    // Two streams over the same bridge connection, one after the other, so that there are two
    // content records to compare.
    for (const char* text : {"first", "second"}) {
      auto got = base::testkit::RunCo(loop, userTrip(*portal, text));
      ASSERT_TRUE(got && *got) << c.name;
      EXPECT_EQ(**got, text) << c.name;
    }
    ASSERT_EQ(dispatcher->contents.size(), 2u) << c.name;
    for (const auto& content : dispatcher->contents) EXPECT_EQ(sniffingText(content), c.want) << c.name;
    // The dispatcher writes what it sniffed into the record: each stream has its own.
    EXPECT_NE(dispatcher->contents[0], dispatcher->contents[1]) << c.name;

    // The bridge is closed before the connections are; in the other order the monitor could see
    // the loss and dial again.
    ASSERT_TRUE((*h)->Close());
    for (auto& w : (*portal)->Picker()->Workers()) w->Client()->Close();
    for (auto& s : owner->servers) s->Close();
    loop.RunUntilIdle();
    (void)served;
  }
}

}  // namespace
}  // namespace vorn::vless::outbound
