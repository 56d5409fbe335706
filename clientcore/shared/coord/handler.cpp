/*
 * Forwards control pipe commands to the coordinator through free coroutines. A handler method is
 * itself no coroutine: it copies the shared pointer, moves in the context and argument it needs,
 * and returns the Op. The coroutine frame then owns what it works on, so the coordinator and the
 * argument stay alive across a suspension even if the handler is gone. Results and errors of the
 * coordinator pass through as they are, except for the reshaped answer of LoginCodeCo;
 * UnsupportedCo returns a fixed error.
 */
#include "clientcore/shared/coord/handler.h"

#include "clientcore/shared/ipc/frame.h"

namespace tov::coord {

namespace {

using C = std::shared_ptr<Coordinator>;
template <class T>
using Op = ipc::Handler::Op<T>;

// There is no await here: SetAutoConnect returns its result directly, so the coroutine has nothing
// to wait for once it runs.
Op<void> AutoConnectCo(C c, bool on) { co_return c->SetAutoConnect(on); }

Op<void> ConnectCo(C c, ipc::ConnectArg a) {
  auto r = co_await c->Connect(a.node_id, a.manual);
  co_return r;
}

Op<void> DisconnectCo(C c) {
  auto r = co_await c->Disconnect();
  co_return r;
}

Op<void> ForgotCo(C c, base::Context ctx, ipc::ForgotArg a) {
  auto r = co_await c->Forgot(ctx, a.email);
  co_return r;
}

Op<ipc::RawJson> GatewayCo(C c, base::Context ctx, ipc::GatewayArg a) {
  auto r = co_await c->Gateway(ctx, a.method, a.path, a.body);
  co_return r;
}

Op<ipc::AuthResult> LoginCo(C c, base::Context ctx, ipc::AuthArg a) {
  // With both fields empty the password path is taken, so LoginFull gets an empty password and
  // decides the answer. Only an empty password together with a non-empty code reaches the code
  // sign-in, e.g. password "" and code "123456".
  if (!a.password.empty() || a.code.empty()) {
    auto r = co_await c->LoginFull(ctx, a.email, a.password);
    co_return r;
  }
  auto r = co_await c->LoginWithCodeInviteFull(ctx, a.email, a.code, a.invite);
  co_return r;
}

Op<ipc::AuthResult> LoginCodeCo(C c, base::Context ctx, ipc::LoginCodeArg a) {
  auto r = co_await c->LoginCode(ctx, a.email);
  // The coordinator's value is not an AuthResult, so an error has to be wrapped again for this
  // return type; r may be dereferenced only past this check.
  if (!r) co_return base::Fail(r.error());
  ipc::AuthResult out;
  out.new_account = *r;
  co_return out;
}

Op<void> LogoutCo(C c) {
  auto r = co_await c->Logout();
  co_return r;
}

Op<std::vector<ipc::NodeView>> NodesCo(C c, base::Context ctx) {
  auto r = co_await c->Nodes(ctx);
  co_return r;
}

Op<ipc::ProtectView> ProtectCo(C c, base::Context ctx, ipc::ProtectArg a) {
  // The whole argument is handed on, so it is moved; `a` must not be read after this line.
  auto r = co_await c->Protect(ctx, std::move(a));
  co_return r;
}

Op<void> RegisterCo(C c, base::Context ctx, ipc::AuthArg a) {
  auto r = co_await c->Register(ctx, a.email, a.password, a.code, a.invite);
  co_return r;
}

Op<void> RegisterCodeCo(C c, base::Context ctx, ipc::RegisterCodeArg a) {
  auto r = co_await c->RegisterCode(ctx, a.email);
  co_return r;
}

Op<void> ResetCo(C c, base::Context ctx, ipc::ResetArg a) {
  auto r = co_await c->ResetPassword(ctx, a.email, a.code, a.new_password);
  co_return r;
}

Op<void> RoutingCo(C c, ipc::RoutingArg a) {
  auto r = co_await c->SetRouting(a.mode, a.apps);
  co_return r;
}

Op<void> SpeedtestCo(C c, base::Context ctx) {
  auto r = co_await c->Speedtest(ctx);
  co_return r;
}

// Status is read without an await, so the reply holds the status as of the moment the coroutine
// runs.
Op<ipc::Status> StatusCo(C c) { co_return c->Status(); }

Op<ipc::SupportView> SupportCo(C c, base::Context ctx) {
  auto r = co_await c->Support(ctx);
  co_return r;
}

Op<ipc::UpdateView> UpdateCo(C c, base::Context ctx) {
  auto r = co_await c->Update(ctx);
  co_return r;
}

// Takes no coordinator because no operation stands behind it; the caller gets the code
// "unsupported" with a text.
Op<void> UnsupportedCo() { co_return base::Fail(ipc::NewError("unsupported", "这个平台不支持应用内更新")); }

}  // namespace

// Operations that run to their own deadlines get no request context (a connect runs on a
// task of its own and the reply does not wait for it).
Op<void> coordHandler::AutoConnect(base::Context, ipc::AutoConnectArg a) { return AutoConnectCo(c_, a.on); }
Op<void> coordHandler::Connect(base::Context, ipc::ConnectArg a) { return ConnectCo(c_, std::move(a)); }
Op<void> coordHandler::Disconnect(base::Context) { return DisconnectCo(c_); }
Op<void> coordHandler::Forgot(base::Context ctx, ipc::ForgotArg a) {
  return ForgotCo(c_, std::move(ctx), std::move(a));
}
Op<ipc::RawJson> coordHandler::Gateway(base::Context ctx, ipc::GatewayArg a) {
  return GatewayCo(c_, std::move(ctx), std::move(a));
}
Op<ipc::AuthResult> coordHandler::Login(base::Context ctx, ipc::AuthArg a) {
  return LoginCo(c_, std::move(ctx), std::move(a));
}
Op<ipc::AuthResult> coordHandler::LoginCode(base::Context ctx, ipc::LoginCodeArg a) {
  return LoginCodeCo(c_, std::move(ctx), std::move(a));
}
Op<void> coordHandler::Logout(base::Context) { return LogoutCo(c_); }
Op<std::vector<ipc::NodeView>> coordHandler::Nodes(base::Context ctx) { return NodesCo(c_, std::move(ctx)); }
Op<ipc::ProtectView> coordHandler::Protect(base::Context ctx, ipc::ProtectArg a) {
  return ProtectCo(c_, std::move(ctx), std::move(a));
}
Op<void> coordHandler::Register(base::Context ctx, ipc::AuthArg a) {
  return RegisterCo(c_, std::move(ctx), std::move(a));
}
Op<void> coordHandler::RegisterCode(base::Context ctx, ipc::RegisterCodeArg a) {
  return RegisterCodeCo(c_, std::move(ctx), std::move(a));
}
Op<void> coordHandler::Reset(base::Context ctx, ipc::ResetArg a) { return ResetCo(c_, std::move(ctx), std::move(a)); }
Op<void> coordHandler::Routing(base::Context, ipc::RoutingArg a) { return RoutingCo(c_, std::move(a)); }
Op<void> coordHandler::Speedtest(base::Context ctx) { return SpeedtestCo(c_, std::move(ctx)); }
Op<ipc::Status> coordHandler::Status(base::Context) { return StatusCo(c_); }
Op<ipc::SupportView> coordHandler::Support(base::Context ctx) { return SupportCo(c_, std::move(ctx)); }
Op<ipc::UpdateView> coordHandler::Update(base::Context ctx) { return UpdateCo(c_, std::move(ctx)); }
Op<void> coordHandler::UpdateApply(base::Context) { return UnsupportedCo(); }

}  // namespace tov::coord
