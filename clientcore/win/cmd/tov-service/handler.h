// The control pipe's handler of the service.
//
// The seam for the pipe commands: `CoordinatorHandler` builds the coordinator's own handler
// (the 19 commands answered through the coordinator). winHandler wraps it and answers every
// command through it; with updates built in (update.h), the update commands are answered by
// the updater's wrapper in between.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "clientcore/shared/coord/coordinator.h"
#include "clientcore/shared/ipc/server.h"

namespace tov::service {

using HandlerFactory = std::function<std::shared_ptr<ipc::Handler>(std::shared_ptr<coord::Coordinator>)>;

// The coordinator's own handler of the 19 pipe commands.
std::shared_ptr<ipc::Handler> CoordinatorHandler(std::shared_ptr<coord::Coordinator> c);

// Answers every command through `inner`; wrappers override the commands they answer
// themselves.
class forwardingHandler : public ipc::Handler {
 public:
  explicit forwardingHandler(std::shared_ptr<ipc::Handler> inner) : inner_(std::move(inner)) {}

  Op<void> AutoConnect(base::Context ctx, ipc::AutoConnectArg a) override { return inner_->AutoConnect(ctx, a); }
  Op<void> Connect(base::Context ctx, ipc::ConnectArg a) override { return inner_->Connect(ctx, a); }
  Op<void> Disconnect(base::Context ctx) override { return inner_->Disconnect(ctx); }
  Op<void> Forgot(base::Context ctx, ipc::ForgotArg a) override { return inner_->Forgot(ctx, a); }
  Op<ipc::RawJson> Gateway(base::Context ctx, ipc::GatewayArg a) override { return inner_->Gateway(ctx, a); }
  Op<ipc::AuthResult> Login(base::Context ctx, ipc::AuthArg a) override { return inner_->Login(ctx, a); }
  Op<ipc::AuthResult> LoginCode(base::Context ctx, ipc::LoginCodeArg a) override { return inner_->LoginCode(ctx, a); }
  Op<void> Logout(base::Context ctx) override { return inner_->Logout(ctx); }
  Op<std::vector<ipc::NodeView>> Nodes(base::Context ctx) override { return inner_->Nodes(ctx); }
  Op<ipc::ProtectView> Protect(base::Context ctx, ipc::ProtectArg a) override { return inner_->Protect(ctx, a); }
  Op<void> Register(base::Context ctx, ipc::AuthArg a) override { return inner_->Register(ctx, a); }
  Op<void> RegisterCode(base::Context ctx, ipc::RegisterCodeArg a) override { return inner_->RegisterCode(ctx, a); }
  Op<void> Reset(base::Context ctx, ipc::ResetArg a) override { return inner_->Reset(ctx, a); }
  Op<void> Routing(base::Context ctx, ipc::RoutingArg a) override { return inner_->Routing(ctx, a); }
  Op<void> Speedtest(base::Context ctx) override { return inner_->Speedtest(ctx); }
  Op<ipc::Status> Status(base::Context ctx) override { return inner_->Status(ctx); }
  Op<ipc::SupportView> Support(base::Context ctx) override { return inner_->Support(ctx); }
  Op<ipc::UpdateView> Update(base::Context ctx) override { return inner_->Update(ctx); }
  Op<void> UpdateApply(base::Context ctx) override { return inner_->UpdateApply(ctx); }

 protected:
  const std::shared_ptr<ipc::Handler>& inner() const { return inner_; }

 private:
  std::shared_ptr<ipc::Handler> inner_;
};

class winHandler : public forwardingHandler {
 public:
  winHandler(std::shared_ptr<ipc::Handler> inner, std::shared_ptr<coord::Coordinator> c, base::Context svc,
             std::function<void(const std::string&)> logf)
      : forwardingHandler(std::move(inner)), c_(std::move(c)), svc_(std::move(svc)), logf_(std::move(logf)) {}

 private:
  std::shared_ptr<coord::Coordinator> c_;
  base::Context svc_;
  std::function<void(const std::string&)> logf_;
};

}  // namespace tov::service
