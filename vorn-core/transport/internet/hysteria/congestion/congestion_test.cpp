/*
 * Checks the installers against a fake connection that keeps the controller it is given. The tests
 * cast that controller to its concrete type and read its sizes, window and pacer budget.
 */
#include "vorn-core/transport/internet/hysteria/congestion/congestion.h"

#include <gtest/gtest.h>

#include "vorn-core/transport/internet/hysteria/congestion/bbr/bbr_sender.h"
#include "vorn-core/transport/internet/hysteria/congestion/brutal/brutal_sender.h"

namespace vorn::congestion {
namespace {

// A connection as the installers see it.
class FakeHost : public platform::quic::CongestionHost {
 public:
  explicit FakeHost(bool udp) : udp_(udp) {}
  bool RemoteIsUdpAddress() const override { return udp_; }
  void SetCongestionControl(std::unique_ptr<platform::quic::CongestionController> c) override {
    // The sender gets a pointer to this host's statistics, which hold no sample yet.
    c->SetRTTStatsProvider(&rtt);
    controller = std::move(c);
  }
  // Declared before controller, so it is destroyed after the sender that points to it.
  platform::quic::RttStats rtt;
  std::unique_ptr<platform::quic::CongestionController> controller;

 private:
  bool udp_;
};

TEST(Installers, BbrDatagramSizeFollowsTheAddressKind) {
  struct Case {
    bool udp;
    platform::quic::ByteCount size, window;
  };
  for (const Case& c : {Case{true, 1280, 40960}, Case{false, 1200, 38400}}) {
    FakeHost host(c.udp);
    UseBBR(host);
    auto* s = dynamic_cast<bbr::bbrSender*>(host.controller.get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->MaxDatagramSize(), c.size);
    EXPECT_EQ(s->GetCongestionWindow(), c.window);
    EXPECT_EQ(s->pacer().maxDatagramSize(), 1280);  // the pacer starts at 1280 either way
  }
}

TEST(Installers, SecondInstallerReplacesTheFirst) {
  FakeHost host(true);
  UseBBR(host);
  // Sending through the first controller changes its state, so anything shared with the second
  // would show in the budget below.
  host.controller->OnPacketSent(3600 * platform::quic::kSecond, 1280, 0, 1280, true);
  UseBrutal(host, 1000000);
  auto* b = dynamic_cast<brutal::BrutalSender*>(host.controller.get());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Bps(), 1000000u);
  EXPECT_EQ(b->GetCongestionWindow(), 10240);       // no RTT yet
  // The initial budget is 10 datagrams of 1280 bytes.
  EXPECT_EQ(b->pacer().budgetAtLastSent(), 12800);  // nothing carried over
}

}  // namespace
}  // namespace vorn::congestion
