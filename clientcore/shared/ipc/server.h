// The control server: serves the clients of the control pipe, runs every request in a task
// of its own through the command table, answers in completion order (matched by "id") and
// pushes events to every connected client.
//
// Every client has a bounded queue of outgoing lines drained by a writer task of its own, so
// a reply or an event never waits for a client that does not read: the request task or the
// broadcasting task only queues the line. A client whose queue overflows is disconnected and
// logged. Lines stay whole and in the order they were queued per client.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "clientcore/shared/ipc/frame.h"
#include "clientcore/shared/ipc/records.h"

namespace tov::ipc {

// Set (true) in the context of Nodes when the client asked for a refresh of the list.
inline const base::ContextKey<bool> nodesRefreshKey{"ipc.nodes_refresh"};

// The operations behind the 19 commands. Each gets the context given to Serve.
class Handler {
 public:
  template <class T>
  using Op = boost::asio::awaitable<base::Result<T>>;

  virtual ~Handler() = default;
  virtual Op<void> AutoConnect(base::Context ctx, AutoConnectArg arg) = 0;
  virtual Op<void> Connect(base::Context ctx, ConnectArg arg) = 0;
  virtual Op<void> Disconnect(base::Context ctx) = 0;
  virtual Op<void> Forgot(base::Context ctx, ForgotArg arg) = 0;
  virtual Op<RawJson> Gateway(base::Context ctx, GatewayArg arg) = 0;
  virtual Op<AuthResult> Login(base::Context ctx, AuthArg arg) = 0;
  virtual Op<AuthResult> LoginCode(base::Context ctx, LoginCodeArg arg) = 0;
  virtual Op<void> Logout(base::Context ctx) = 0;
  // The refresh wish travels in the context (nodesRefreshKey).
  virtual Op<std::vector<NodeView>> Nodes(base::Context ctx) = 0;
  virtual Op<ProtectView> Protect(base::Context ctx, ProtectArg arg) = 0;
  virtual Op<void> Register(base::Context ctx, AuthArg arg) = 0;
  virtual Op<void> RegisterCode(base::Context ctx, RegisterCodeArg arg) = 0;
  virtual Op<void> Reset(base::Context ctx, ResetArg arg) = 0;
  virtual Op<void> Routing(base::Context ctx, RoutingArg arg) = 0;
  virtual Op<void> Speedtest(base::Context ctx) = 0;
  virtual Op<ipc::Status> Status(base::Context ctx) = 0;
  virtual Op<SupportView> Support(base::Context ctx) = 0;
  virtual Op<UpdateView> Update(base::Context ctx) = 0;
  virtual Op<void> UpdateApply(base::Context ctx) = 0;
};

inline constexpr size_t kMaxClients = 32;
inline constexpr size_t kMaxRequestsPerClient = 16;
inline constexpr size_t kReadBufferBytes = 4096;

struct ServerOptions {
  // Outgoing lines a client may have queued, in bytes and in lines; a line that finds the
  // queue empty is always taken.
  size_t queue_bytes = 4 << 20;
  size_t queue_lines = 4096;
  // How long a leaving client's queued lines may take to drain before its stream is closed.
  base::Duration drain_bound = std::chrono::seconds(2);
  base::Clock* clock = nullptr;
};

class Server {
 public:
  explicit Server(std::shared_ptr<Handler> h, LogFunc logf = {}, ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves one client until its stream ends; the caller closes the stream afterwards.
  boost::asio::awaitable<base::Result<void>> Serve(base::Context ctx, base::ConnPtr stream);

  // Sends one event to every connected client. Never waits for a client.
  void Broadcast(std::string_view name);
  void Broadcast(std::string_view name, const ipc::Status& status);
  template <class T>
  void Broadcast(std::string_view name, const T& payload) {
    BroadcastRaw(name, Encode(payload));
  }
  // An event whose payload is already JSON.
  void BroadcastRaw(std::string_view name, RawJson arg);

  // Connected clients.
  size_t Clients() const;
  const LogFunc& Logf() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// What one frame carries must fit it, whatever a bundle put into the texts (a server's name,
// a notice): every text of a status or of a server row is cut to kFitTextRunes code points
// (the last one then "…"), a status lists at most kFitStatusApps applications, and a server
// list ends with the last row that still fits. With these bounds a status frame stays below
// the frame limit even when every character needs a six-byte escape.
inline constexpr size_t kFitTextRunes = 512;
inline constexpr size_t kFitStatusApps = 256;
std::string fitText(std::string_view text);
ipc::Status fitStatus(ipc::Status s);

// Validates a status and serialises it, fitted; a status that fails validation is Error
// "internal" with the validation message.
base::Result<RawJson> marshalStatus(const ipc::Status& status);
// The server rows as a JSON list that fits one reply frame: texts fitted, then as many rows
// as fit, in order; `kept` (when given) is set to their number.
RawJson marshalNodes(std::vector<NodeView> rows, size_t* kept = nullptr);

// Whether a pass-through call to the gateway is on the allowlist.
bool GatewayAllowed(std::string_view method, std::string_view path);
bool hostileRawPath(std::string_view path);
bool segMatch(std::string_view pattern, std::string_view path);

}  // namespace tov::ipc
