/*
 * Stores a request's records and flags in its context and reads them back. A setter wraps the
 * given context in a child that holds the value under a typed key, and a getter falls back to an
 * empty value through Get. Most records are held by shared pointer, so a change to a record shows
 * in each context that holds it, while replacing the pointer shows only in the child. The
 * forced-tag functions rely on that sharing; SubContextFromMuxInbound breaks it on purpose for the
 * Content and the outbounds.
 */
#include "vorn-core/common/session/session.h"

#include "vorn-core/common/signal/timer.h"

namespace vorn::session {

namespace {

using ctx::kSessionKey;
using ctx::SessionKey;

// These are references to the key objects, not copies, so a setter and its getter name the same
// key. The value type is part of the key's name: code elsewhere must use the same type to reach
// the same key.
const auto& kInbound = kSessionKey<SessionKey::Inbound, std::shared_ptr<Inbound>>;
const auto& kOutbounds = kSessionKey<SessionKey::Outbounds, std::vector<std::shared_ptr<Outbound>>>;
const auto& kContent = kSessionKey<SessionKey::Content, std::shared_ptr<Content>>;
const auto& kIsReverseMux = kSessionKey<SessionKey::IsReverseMux, bool>;
const auto& kSockopt = kSessionKey<SessionKey::Sockopt, std::shared_ptr<Sockopt>>;
const auto& kErrorFeedback =
    kSessionKey<SessionKey::TrackedConnectionError, std::shared_ptr<TrackedRequestErrorFeedback>>;
const auto& kTimeoutOnly = kSessionKey<SessionKey::TimeoutOnly, bool>;
const auto& kAllowedNetwork = kSessionKey<SessionKey::AllowedNetwork, net::Network>;
const auto& kFullHandler = kSessionKey<SessionKey::FullHandler, std::shared_ptr<common::Object>>;
const auto& kMitmAlpn11 = kSessionKey<SessionKey::MitmAlpn11, bool>;
const auto& kMitmServerName = kSessionKey<SessionKey::MitmServerName, std::string>;

// Copies the value out. For the outbounds this copies the list, so adding to the result leaves the
// context's list as it was, while the records it points to stay shared. The fallback T{} is a null
// pointer, false, empty text, an empty list or the zero enumerator.
template <class T>
T Get(const base::Context& ctx, const base::ContextKey<T>& key) {
  const T* v = ctx.Value(key);
  return v ? *v : T{};
}

constexpr const char* kForcedOutboundTag = "forcedOutboundTag";

}  // namespace

// A later value replaces an earlier one under the same name.
void Content::SetAttribute(const std::string& name, std::string value) {
  if (!Attributes) Attributes.emplace();
  (*Attributes)[name] = std::move(value);
}

// An attribute that is missing and one set to empty text look the same to the caller.
std::string Content::Attribute(const std::string& name) const {
  if (!Attributes) return {};
  auto it = Attributes->find(name);
  return it == Attributes->end() ? std::string() : it->second;
}

base::Context ContextWithInbound(const base::Context& ctx, std::shared_ptr<Inbound> inbound) {
  return ctx.WithValue(kInbound, std::move(inbound));
}
std::shared_ptr<Inbound> InboundFromContext(const base::Context& ctx) { return Get(ctx, kInbound); }

// Replaces the whole list for the child. To add a hop, read the list, append to the copy and set
// it again.
base::Context ContextWithOutbounds(const base::Context& ctx, std::vector<std::shared_ptr<Outbound>> outbounds) {
  return ctx.WithValue(kOutbounds, std::move(outbounds));
}
std::vector<std::shared_ptr<Outbound>> OutboundsFromContext(const base::Context& ctx) { return Get(ctx, kOutbounds); }

base::Context ContextWithContent(const base::Context& ctx, std::shared_ptr<Content> content) {
  return ctx.WithValue(kContent, std::move(content));
}
std::shared_ptr<Content> ContentFromContext(const base::Context& ctx) { return Get(ctx, kContent); }

// Storing false hides a true inherited from the parent; a reader cannot tell it from an absent
// key.
base::Context ContextWithIsReverseMux(const base::Context& ctx, bool v) { return ctx.WithValue(kIsReverseMux, v); }
bool IsReverseMuxFromContext(const base::Context& ctx) { return Get(ctx, kIsReverseMux); }

base::Context ContextWithSockopt(const base::Context& ctx, std::shared_ptr<Sockopt> s) {
  return ctx.WithValue(kSockopt, std::move(s));
}
std::shared_ptr<Sockopt> SockoptFromContext(const base::Context& ctx) { return Get(ctx, kSockopt); }

base::Context ContextWithTrackedRequestErrorFeedback(const base::Context& ctx,
                                                     std::shared_ptr<TrackedRequestErrorFeedback> f) {
  return ctx.WithValue(kErrorFeedback, std::move(f));
}
std::shared_ptr<TrackedRequestErrorFeedback> TrackedRequestErrorFeedbackFromContext(const base::Context& ctx) {
  return Get(ctx, kErrorFeedback);
}

base::Context ContextWithTimeoutOnly(const base::Context& ctx, bool v) { return ctx.WithValue(kTimeoutOnly, v); }
bool TimeoutOnlyFromContext(const base::Context& ctx) { return Get(ctx, kTimeoutOnly); }

base::Context ContextWithAllowedNetwork(const base::Context& ctx, net::Network n) {
  return ctx.WithValue(kAllowedNetwork, n);
}
net::Network AllowedNetworkFromContext(const base::Context& ctx) { return Get(ctx, kAllowedNetwork); }

base::Context ContextWithFullHandler(const base::Context& ctx, std::shared_ptr<common::Object> handler) {
  return ctx.WithValue(kFullHandler, std::move(handler));
}
std::shared_ptr<common::Object> FullHandlerFromContext(const base::Context& ctx) { return Get(ctx, kFullHandler); }

base::Context ContextWithMitmAlpn11(const base::Context& ctx, bool v) { return ctx.WithValue(kMitmAlpn11, v); }
bool MitmAlpn11FromContext(const base::Context& ctx) { return Get(ctx, kMitmAlpn11); }

base::Context ContextWithMitmServerName(const base::Context& ctx, std::string name) {
  return ctx.WithValue(kMitmServerName, std::move(name));
}
std::string MitmServerNameFromContext(const base::Context& ctx) { return Get(ctx, kMitmServerName); }

base::Context SubContextFromMuxInbound(const base::Context& ctx) {
  // Built on the given context, so the inbound, the session ID and the flags still come through;
  // only the outbounds and the Content are shadowed.
  base::Context out = ContextWithOutbounds(ctx, {std::make_shared<Outbound>()});
  auto content = std::make_shared<Content>();
  // Copies the record, not the pointer. With a shared pointer, a protocol or forced tag set for
  // one request would show up in the parent and its other requests.
  if (auto parent = ContentFromContext(ctx)) *content = *parent;  // copies the attribute map too
  return ContextWithContent(out, std::move(content));
}

// An existing Content is changed in place, so the tag also shows through `ctx` and other contexts
// that hold the record. Only when there is none does the tag live in a new child, and `ctx` stays
// without it; callers must therefore carry on with the returned context.
base::Context SetForcedOutboundTagToContext(const base::Context& ctx, const std::string& tag) {
  base::Context out = ctx;
  auto content = ContentFromContext(ctx);
  if (!content) {
    content = std::make_shared<Content>();
    out = ContextWithContent(ctx, content);
  }
  content->SetAttribute(kForcedOutboundTag, tag);
  return out;
}

// Empty text means no tag, whether the Content or just the attribute is missing.
std::string GetForcedOutboundTagFromContext(const base::Context& ctx) {
  auto content = ContentFromContext(ctx);
  return content ? content->Attribute(kForcedOutboundTag) : std::string();
}

// Calls the receiver directly, before returning; without a receiver the error is dropped.
void SubmitOutboundErrorToOriginator(const base::Context& ctx, const base::Error& err) {
  if (auto f = TrackedRequestErrorFeedbackFromContext(ctx)) f->SubmitError(err);
}

}  // namespace vorn::session
