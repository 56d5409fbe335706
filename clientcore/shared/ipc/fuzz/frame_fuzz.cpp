// Fuzz target of the control pipe as its server reads it. The first byte picks the way in:
//
//   even: the server (Serve, with a handler whose every command succeeds) reads the rest as
//         a client's stream, in pieces whose size the second byte sets;
//   odd:  the line reader and frame codec alone read it, with the buffer size and line
//         limit the next bytes pick; each frame's argument is decoded as every command's
//         argument record, each record checked for its JSON round trip.
//
// Rules: every line the server writes is one frame within the limit that decodes, and the
// server answers no more often than it is asked; a decoded frame encodes to a line that decodes to the
// same frame.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/testing.h"
#include "clientcore/shared/ipc/frame.h"
#include "clientcore/shared/ipc/server.h"
#include "tests/fuzz/conn.h"
#include "tests/fuzz/fuzz.h"
#include "tests/fuzz/json.h"

namespace {

using namespace tov::ipc;
using tests::fuzz::Check;
using tests::fuzz::JsonRoundTrip;

class Succeeds final : public Handler {
 public:
  Op<void> AutoConnect(base::Context, AutoConnectArg) override { co_return base::Ok(); }
  Op<void> Connect(base::Context, ConnectArg) override { co_return base::Ok(); }
  Op<void> Disconnect(base::Context) override { co_return base::Ok(); }
  Op<void> Forgot(base::Context, ForgotArg) override { co_return base::Ok(); }
  Op<RawJson> Gateway(base::Context, GatewayArg a) override { co_return RawJson{a.body.empty() ? "{}" : "null"}; }
  Op<AuthResult> Login(base::Context, AuthArg) override { co_return AuthResult{}; }
  Op<AuthResult> LoginCode(base::Context, LoginCodeArg) override { co_return AuthResult{}; }
  Op<void> Logout(base::Context) override { co_return base::Ok(); }
  Op<std::vector<NodeView>> Nodes(base::Context) override { co_return std::vector<NodeView>(2); }
  Op<ProtectView> Protect(base::Context, ProtectArg) override { co_return ProtectView{}; }
  Op<void> Register(base::Context, AuthArg) override { co_return base::Ok(); }
  Op<void> RegisterCode(base::Context, RegisterCodeArg) override { co_return base::Ok(); }
  Op<void> Reset(base::Context, ResetArg) override { co_return base::Ok(); }
  Op<void> Routing(base::Context, RoutingArg) override { co_return base::Ok(); }
  Op<void> Speedtest(base::Context) override { co_return base::Ok(); }
  Op<tov::ipc::Status> Status(base::Context) override { co_return tov::ipc::Status{}; }
  Op<SupportView> Support(base::Context) override { co_return SupportView{}; }
  Op<UpdateView> Update(base::Context) override { co_return UpdateView{}; }
  Op<void> UpdateApply(base::Context) override { co_return base::Ok(); }
};

void CheckFrame(const Frame& f) {
  auto line = EncodeFrame(f);
  if (!line) return;  // an argument that is no JSON, or a frame over the limit
  Check(!line->empty() && line->back() == '\n', "an encoded frame without its line end");
  Check(line->size() <= kMaxFrameBytes, "an encoded frame over the limit");
  Frame back;
  auto d = DecodeFrame(std::string_view(*line).substr(0, line->size() - 1), back);
  Check(d.has_value(), "an encoded frame that does not decode: " + *line);
  auto again = EncodeFrame(back);
  Check(again.has_value() && *again == *line, "a frame that encodes differently once decoded: " + *line);
}

void DecodeArgs(const Frame& f) {
  const std::string_view a = f.arg.text;
  for (auto mode : {base::JsonMode::kStrict, base::JsonMode::kTolerant}) {
    JsonRoundTrip<AuthArg>(a, mode, "AuthArg");
    JsonRoundTrip<LoginCodeArg>(a, mode, "LoginCodeArg");
    JsonRoundTrip<RegisterCodeArg>(a, mode, "RegisterCodeArg");
    JsonRoundTrip<ForgotArg>(a, mode, "ForgotArg");
    JsonRoundTrip<ResetArg>(a, mode, "ResetArg");
    JsonRoundTrip<NodesArg>(a, mode, "NodesArg");
    JsonRoundTrip<ConnectArg>(a, mode, "ConnectArg");
    JsonRoundTrip<AutoConnectArg>(a, mode, "AutoConnectArg");
    JsonRoundTrip<RoutingArg>(a, mode, "RoutingArg");
    JsonRoundTrip<ProtectArg>(a, mode, "ProtectArg");
    JsonRoundTrip<GatewayArg>(a, mode, "GatewayArg");
    JsonRoundTrip<tov::ipc::Status>(a, mode, "Status");
    JsonRoundTrip<BlockedEvent>(a, mode, "BlockedEvent");
  }
}

void ReadLines(tests::fuzz::Input& in) {
  const size_t buffer = 1 + in.U8() % 64 * 64;
  const size_t limit = in.Bool() ? kMaxFrameBytes : 1 + in.U8();
  const size_t piece = in.U8();
  auto conn = std::make_shared<tests::fuzz::ScriptedConn>(in.Rest(), piece);
  base::testkit::Loop loop;
  FrameReader reader(conn, buffer);
  auto run = [&]() -> boost::asio::awaitable<base::Result<void>> {
    for (int i = 0; i < 64; i++) {
      std::string line;
      auto l = co_await reader.ReadLine(base::Context::Background(), line, limit);
      if (!l) break;
      Check(line.size() <= limit + 1, "a line longer than the limit");
      Frame f;
      if (!DecodeFrame(line.substr(0, line.find_last_not_of("\r\n") + 1), f)) continue;
      CheckFrame(f);
      DecodeArgs(f);
    }
    co_return base::Ok();
  };
  auto r = loop.Run(run());
  Check(r.has_value(), "the line reader did not end on a finite stream");
}

void Serve(tests::fuzz::Input& in) {
  const size_t piece = in.U8();
  const auto stream = in.Rest();
  const size_t requests = static_cast<size_t>(std::count(stream.begin(), stream.end(), '\n')) + 1;
  auto conn = std::make_shared<tests::fuzz::ScriptedConn>(stream, piece);
  base::testkit::Loop loop;
  ServerOptions opts;
  opts.clock = &loop.clock();
  Server server(std::make_shared<Succeeds>(), {}, opts);
  auto task = loop.Spawn(server.Serve(base::Context::Background(), conn));
  loop.RunUntilIdle();
  loop.Advance(std::chrono::seconds(5));
  Check(task.Done(), "the server did not end with its client's stream");
  size_t answers = 0;
  std::string_view out(reinterpret_cast<const char*>(conn->written.data()), conn->written.size());
  while (!out.empty()) {
    const size_t nl = out.find('\n');
    Check(nl != std::string_view::npos, "a line the server wrote without its end");
    Check(nl + 1 <= kMaxFrameBytes, "a line the server wrote over the limit");
    Frame f;
    Check(DecodeFrame(out.substr(0, nl), f).has_value(), "a line the server wrote that does not decode");
    answers += f.kind == kKindResp;
    out.remove_prefix(nl + 1);
  }
  Check(answers <= requests, "more answers than lines from the client");
}

}  // namespace

TOV_FUZZ_TARGET(ipc_frame) {
  tests::fuzz::Input in(data, size);
  if (in.U8() % 2 == 0) {
    Serve(in);
  } else {
    ReadLines(in);
  }
  return 0;
}
