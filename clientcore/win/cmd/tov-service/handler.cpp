#include "clientcore/win/cmd/tov-service/handler.h"

#include "clientcore/shared/ipc/frame.h"

namespace tov::service {
namespace {

class interimHandler final : public ipc::Handler {
 public:
  explicit interimHandler(std::shared_ptr<coord::Coordinator> c) : c_(std::move(c)) {}

  Op<void> AutoConnect(base::Context, ipc::AutoConnectArg) override { return No<void>(); }
  Op<void> Connect(base::Context, ipc::ConnectArg a) override { return ConnectCo(c_, a.node_id, a.manual); }
  Op<void> Disconnect(base::Context) override { return DisconnectCo(c_); }
  Op<void> Forgot(base::Context, ipc::ForgotArg) override { return No<void>(); }
  Op<ipc::RawJson> Gateway(base::Context, ipc::GatewayArg) override { return No<ipc::RawJson>(); }
  Op<ipc::AuthResult> Login(base::Context, ipc::AuthArg) override { return No<ipc::AuthResult>(); }
  Op<ipc::AuthResult> LoginCode(base::Context, ipc::LoginCodeArg) override { return No<ipc::AuthResult>(); }
  Op<void> Logout(base::Context) override { return No<void>(); }
  Op<std::vector<ipc::NodeView>> Nodes(base::Context) override { return No<std::vector<ipc::NodeView>>(); }
  Op<ipc::ProtectView> Protect(base::Context, ipc::ProtectArg) override { return No<ipc::ProtectView>(); }
  Op<void> Register(base::Context, ipc::AuthArg) override { return No<void>(); }
  Op<void> RegisterCode(base::Context, ipc::RegisterCodeArg) override { return No<void>(); }
  Op<void> Reset(base::Context, ipc::ResetArg) override { return No<void>(); }
  Op<void> Routing(base::Context, ipc::RoutingArg) override { return No<void>(); }
  Op<void> Speedtest(base::Context) override { return No<void>(); }
  Op<ipc::Status> Status(base::Context) override { return StatusCo(c_); }
  Op<ipc::SupportView> Support(base::Context) override { return No<ipc::SupportView>(); }
  Op<ipc::UpdateView> Update(base::Context) override { return No<ipc::UpdateView>(); }
  Op<void> UpdateApply(base::Context) override { return No<void>(); }

 private:
  template <class T>
  static Op<T> No() {
    co_return base::Fail(ipc::NewError("unsupported", "这个命令在这个版本里还没接上"));
  }
  static Op<void> ConnectCo(std::shared_ptr<coord::Coordinator> c, std::string id, bool manual) {
    auto r = co_await c->Connect(id, manual);
    co_return r;
  }
  static Op<void> DisconnectCo(std::shared_ptr<coord::Coordinator> c) {
    auto r = co_await c->Disconnect();
    co_return r;
  }
  static Op<ipc::Status> StatusCo(std::shared_ptr<coord::Coordinator> c) { co_return c->Status(); }

  std::shared_ptr<coord::Coordinator> c_;
};

}  // namespace

std::shared_ptr<ipc::Handler> InterimCoordinatorHandler(std::shared_ptr<coord::Coordinator> c) {
  return std::make_shared<interimHandler>(std::move(c));
}

}  // namespace tov::service
