// The control pipe's handler on top of the coordinator: each of the 19 commands unpacks its
// argument and calls one coordinator operation. It keeps no state of its own; the only
// choice it makes is the sign-in path of "login". The service host wraps it to answer the
// two update commands itself.
#pragma once

#include <memory>
#include <vector>

#include "clientcore/shared/coord/coordinator.h"
#include "clientcore/shared/ipc/server.h"

namespace tov::coord {

class coordHandler : public ipc::Handler {
 public:
  explicit coordHandler(std::shared_ptr<Coordinator> c) : c_(std::move(c)) {}

  Op<void> AutoConnect(base::Context ctx, ipc::AutoConnectArg arg) override;
  Op<void> Connect(base::Context ctx, ipc::ConnectArg arg) override;
  Op<void> Disconnect(base::Context ctx) override;
  Op<void> Forgot(base::Context ctx, ipc::ForgotArg arg) override;
  Op<ipc::RawJson> Gateway(base::Context ctx, ipc::GatewayArg arg) override;
  // With a password, or without a code: a password sign-in (code and invitation ignored);
  // otherwise a code sign-in with the invitation.
  Op<ipc::AuthResult> Login(base::Context ctx, ipc::AuthArg arg) override;
  // Never with device-limit details.
  Op<ipc::AuthResult> LoginCode(base::Context ctx, ipc::LoginCodeArg arg) override;
  Op<void> Logout(base::Context ctx) override;
  Op<std::vector<ipc::NodeView>> Nodes(base::Context ctx) override;
  Op<ipc::ProtectView> Protect(base::Context ctx, ipc::ProtectArg arg) override;
  Op<void> Register(base::Context ctx, ipc::AuthArg arg) override;
  Op<void> RegisterCode(base::Context ctx, ipc::RegisterCodeArg arg) override;
  Op<void> Reset(base::Context ctx, ipc::ResetArg arg) override;
  Op<void> Routing(base::Context ctx, ipc::RoutingArg arg) override;
  Op<void> Speedtest(base::Context ctx) override;
  Op<ipc::Status> Status(base::Context ctx) override;
  Op<ipc::SupportView> Support(base::Context ctx) override;
  Op<ipc::UpdateView> Update(base::Context ctx) override;
  // Always Error "unsupported": only the host can apply an update.
  Op<void> UpdateApply(base::Context ctx) override;

  const std::shared_ptr<Coordinator>& coordinator() const { return c_; }

 private:
  std::shared_ptr<Coordinator> c_;
};

}  // namespace tov::coord
