/*
 * Checks what a context gives back for absent, set and shadowed session values, how far sub
 * contexts are cut off from their parent and siblings, and where the forced tag is written. Most
 * of these tests change one side and then read the other, because the question is whether a record
 * is shared or copied. The last tests cover session IDs: that new ones are not zero, and when log
 * lines show them.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "vorn-core/common/ctx/ctx.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/log/log.h"
#include "vorn-core/common/log/testutil.h"
#include "vorn-core/common/session/session.h"

namespace vorn::session {
namespace {

// Callers may read a key without first asking whether it was set, so each getter has to give its
// type's empty value. For the network that is the zero enumerator, Unknown.
TEST(Session, AbsentKeysGiveEmptyValues) {
  const base::Context ctx;
  EXPECT_EQ(ctx::IDFromContext(ctx), 0u);
  EXPECT_EQ(InboundFromContext(ctx), nullptr);
  EXPECT_TRUE(OutboundsFromContext(ctx).empty());
  EXPECT_EQ(ContentFromContext(ctx), nullptr);
  EXPECT_FALSE(IsReverseMuxFromContext(ctx));
  EXPECT_EQ(SockoptFromContext(ctx), nullptr);
  EXPECT_EQ(TrackedRequestErrorFeedbackFromContext(ctx), nullptr);
  EXPECT_FALSE(TimeoutOnlyFromContext(ctx));
  EXPECT_EQ(AllowedNetworkFromContext(ctx), net::Network::Unknown);
  EXPECT_EQ(FullHandlerFromContext(ctx), nullptr);
  EXPECT_FALSE(MitmAlpn11FromContext(ctx));
  EXPECT_EQ(MitmServerNameFromContext(ctx), "");
  EXPECT_EQ(GetForcedOutboundTagFromContext(ctx), "");
}

TEST(Session, ValuesRoundTripAndChildrenShadow) {
  auto in = std::make_shared<Inbound>();
  in->Tag = "tun";
  auto handler = std::make_shared<common::Object>();
  // The ID is set first and read after the other values have been layered on top, so its lookup
  // has to pass through all of them.
  base::Context ctx = ctx::ContextWithID(base::Context(), 7);
  ctx = ContextWithInbound(ctx, in);
  ctx = ContextWithIsReverseMux(ctx, true);
  ctx = ContextWithSockopt(ctx, std::make_shared<Sockopt>(Sockopt{255}));
  ctx = ContextWithTimeoutOnly(ctx, true);
  ctx = ContextWithAllowedNetwork(ctx, net::Network::UDP);
  ctx = ContextWithFullHandler(ctx, handler);
  ctx = ContextWithMitmAlpn11(ctx, true);
  ctx = ContextWithMitmServerName(ctx, "example.com");
  EXPECT_EQ(ctx::IDFromContext(ctx), 7u);
  // Compares pointers: the context hands back the same record, not a copy, so later changes to it
  // are seen by other holders.
  EXPECT_EQ(InboundFromContext(ctx), in);
  EXPECT_TRUE(IsReverseMuxFromContext(ctx));
  EXPECT_EQ(SockoptFromContext(ctx)->Mark, 255);
  EXPECT_TRUE(TimeoutOnlyFromContext(ctx));
  EXPECT_EQ(AllowedNetworkFromContext(ctx), net::Network::UDP);
  EXPECT_EQ(FullHandlerFromContext(ctx), handler);
  EXPECT_TRUE(MitmAlpn11FromContext(ctx));
  EXPECT_EQ(MitmServerNameFromContext(ctx), "example.com");

  // A child that clears a flag leaves the parent's value alone.
  const base::Context child = ContextWithIsReverseMux(ctx, false);
  EXPECT_FALSE(IsReverseMuxFromContext(child));
  EXPECT_TRUE(IsReverseMuxFromContext(ctx));
  // The child overrides one key only; other lookups still reach the parent.
  EXPECT_EQ(InboundFromContext(child), in);
}

TEST(Session, SubContextFromMuxInboundWithoutContent) {
  const base::Context parent = ctx::ContextWithID(base::Context(), 9);
  const base::Context sub = SubContextFromMuxInbound(parent);
  auto content = ContentFromContext(sub);
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(content->Protocol, "");
  // Without a parent Content the new record is plain, and no attribute map is created for it.
  EXPECT_FALSE(content->Attributes.has_value());
  auto outbounds = OutboundsFromContext(sub);
  ASSERT_EQ(outbounds.size(), 1u);
  EXPECT_FALSE(outbounds[0]->Target.IsValid());
  EXPECT_EQ(outbounds[0]->Tag, "");
  // The new Content belongs to the sub context alone; the parent must not gain one.
  EXPECT_EQ(ContentFromContext(parent), nullptr);
  // Keys that the sub context does not replace are inherited, so its log lines keep the parent's
  // ID.
  EXPECT_EQ(ctx::IDFromContext(sub), 9u);
}

TEST(Session, SubContextContentIsIsolatedFromTheParents) {
  auto parent_content = std::make_shared<Content>();
  parent_content->Protocol = "tls";
  parent_content->SniffingRequest.Enabled = true;
  parent_content->SniffingRequest.OverrideDestinationForProtocol = {"http", "tls"};
  auto parent_outbound = std::make_shared<Outbound>();
  parent_outbound->Tag = "proxy";
  base::Context parent = ContextWithContent(base::Context(), parent_content);
  parent = ContextWithOutbounds(parent, {parent_outbound});

  const base::Context a = SubContextFromMuxInbound(parent);
  // Both siblings are made before anything changes, so a leak from one to the other would show as
  // well as a leak to the parent.
  const base::Context b = SubContextFromMuxInbound(parent);
  auto ca = ContentFromContext(a);
  ASSERT_NE(ca, nullptr);
  EXPECT_NE(ca, parent_content);
  EXPECT_EQ(ca->Protocol, "tls");
  EXPECT_TRUE(ca->SniffingRequest.Enabled);
  EXPECT_EQ(ca->SniffingRequest.OverrideDestinationForProtocol.size(), 2u);

  ca->Protocol = "http";
  ca->SniffingRequest.Enabled = false;
  // Growing the copied list to three entries must leave the parent's at two, which shows that
  // nested containers are copied too.
  ca->SniffingRequest.OverrideDestinationForProtocol.push_back("quic");
  // Creates the attribute map in the copy only; the parent's must still be missing afterwards.
  ca->SetAttribute("k", "v");
  ca->SkipDNSResolve = true;
  EXPECT_EQ(parent_content->Protocol, "tls");
  EXPECT_TRUE(parent_content->SniffingRequest.Enabled);
  EXPECT_EQ(parent_content->SniffingRequest.OverrideDestinationForProtocol.size(), 2u);
  EXPECT_FALSE(parent_content->Attributes.has_value());
  EXPECT_FALSE(parent_content->SkipDNSResolve);
  // Siblings do not share either.
  EXPECT_EQ(ContentFromContext(b)->Protocol, "tls");
  EXPECT_EQ(ContentFromContext(b)->Attribute("k"), "");

  // A fresh outbound list with one empty record each; the parent's is untouched.
  auto oa = OutboundsFromContext(a);
  ASSERT_EQ(oa.size(), 1u);
  EXPECT_EQ(oa[0]->Tag, "");
  // Writes into the record itself, not the list, so a shared Outbound would show here.
  oa[0]->Tag = "direct";
  EXPECT_EQ(parent_outbound->Tag, "proxy");
  EXPECT_EQ(OutboundsFromContext(b)[0]->Tag, "");
}

// Here the map exists before the copy is made, unlike in the test above, so this covers copying
// its contents and not only its absence.
TEST(Session, SubContextCopiesAttributesWithoutSharingThem) {
  auto parent_content = std::make_shared<Content>();
  parent_content->SetAttribute("a", "1");
  const base::Context parent = ContextWithContent(base::Context(), parent_content);
  auto sub = ContentFromContext(SubContextFromMuxInbound(parent));
  sub->SetAttribute("a", "2");
  EXPECT_EQ(parent_content->Attribute("a"), "1");
}

TEST(Session, ForcedOutboundTag) {
  // Without Content: a new child holds the record; the given context stays bare.
  const base::Context bare;
  const base::Context tagged = SetForcedOutboundTagToContext(bare, "direct");
  EXPECT_EQ(GetForcedOutboundTagFromContext(tagged), "direct");
  EXPECT_EQ(GetForcedOutboundTagFromContext(bare), "");
  EXPECT_EQ(ContentFromContext(bare), nullptr);

  // With Content: the record is changed in place and the same context comes back.
  auto content = std::make_shared<Content>();
  const base::Context with = ContextWithContent(base::Context(), content);
  const base::Context same = SetForcedOutboundTagToContext(with, "proxy");
  EXPECT_EQ(ContentFromContext(same), content);
  // Reads through the original context, not the returned one, to show that the shared record
  // itself was changed.
  EXPECT_EQ(GetForcedOutboundTagFromContext(with), "proxy");
  // The attribute name is spelled out here, so renaming the constant behind the two helpers would
  // make this fail.
  EXPECT_EQ(content->Attribute("forcedOutboundTag"), "proxy");
  EXPECT_EQ(content->Attribute("other"), "");
}

class Collect final : public TrackedRequestErrorFeedback {
 public:
  // Keeps only the text, so nothing refers to the error after the call.
  void SubmitError(const base::Error& err) override { errors.push_back(err.Text()); }
  std::vector<std::string> errors;
};

TEST(Session, SubmitOutboundErrorToOriginator) {
  // With no receiver in the context the call must simply return.
  SubmitOutboundErrorToOriginator(base::Context(), base::Error::New("nobody listens"));
  auto c = std::make_shared<Collect>();
  const base::Context ctx = ContextWithTrackedRequestErrorFeedback(base::Context(), c);
  SubmitOutboundErrorToOriginator(ctx, base::Error::New("dial failed"));
  // Exactly one entry: the first error went to a context without a receiver and is not delivered
  // later.
  EXPECT_EQ(c->errors, std::vector<std::string>{"dial failed"});
}

// std::atomic cannot be copied, so Outbound is copyable only through SpliceState's own copy
// operations. The copy starts with the value 2 and is independent from then on: setting b to 1
// leaves a at 2.
TEST(Session, SpliceStateCopies) {
  Outbound a;
  a.CanSpliceCopy = 2;
  Outbound b = a;
  b.CanSpliceCopy = 1;
  EXPECT_EQ(a.CanSpliceCopy, 2);
  EXPECT_EQ(b.CanSpliceCopy, 1);
}

TEST(SessionID, NewIDIsNeverZero) {
  std::set<ctx::ID> seen;
  for (int i = 0; i < 10000; i++) {
    const ctx::ID id = ctx::NewID();
    ASSERT_NE(id, 0u);
    seen.insert(id);
  }
  // IDs may repeat by chance, so the bound leaves some room: at least 9991 distinct values out of
  // 10000, which is at most 9 repeats.
  EXPECT_GT(seen.size(), 9990u);
}

TEST(SessionID, LogLinesCarryTheIDOnlyWhenSet) {
  log::testing::LogCapture cap;
  errors::LogInfo(base::Context(), "no session");
  // An ID of zero counts as none, the same value IDFromContext gives for an absent key, so this
  // line must look like the one without a session.
  errors::LogInfo(ctx::ContextWithID(base::Context(), 0), "zero session");
  errors::LogInfo(ctx::ContextWithID(base::Context(), 42), "in session");
  cap.Stop();
  EXPECT_EQ(cap.Lines(),
            (std::vector<std::string>{"[Info] common/session: no session", "[Info] common/session: zero session",
                                      "[Info] [42] common/session: in session"}));
}

}  // namespace
}  // namespace vorn::session
