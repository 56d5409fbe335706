// Named pipes on Unix-domain stream sockets.
//
// A pipe name "\\.\pipe\NAME" is the socket file NAME in the service's run directory. The
// pipe's access list (a protected DACL in SDDL form, allow entries only) becomes a check of
// the connecting peer's credentials right after accept:
//   SY  the system account: uid 0;
//   BA  administrators: members of the configured administrators group;
//   IU  interactive users: regular accounts (uid in the configured range).
// Every accepted peer first gets a verdict line: kVerdictAdmitted, or kVerdictDenied
// followed by the close for a peer that no entry admits (logged: one line per peer uid and
// minute, with the count of refusals left out since the last one); the listener goes on
// waiting. DialPipe reads the verdict before it hands the stream over, so that a refused
// account gets "access denied" (permission denied) rather than a stream that ends. The administrators group is looked
// up on the worker pool, never on the event loop, and kept for kGroupCacheFor.
//
// Pipe sockets are not inherited by child processes (close-on-exec).
//
// Streams keep the pipe's semantics: the peer going away, a broken or reset connection and
// any read or write after Close are end of stream; Close from another task ends a blocked
// read or write as end of stream.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"

namespace platform::win {

inline constexpr std::string_view kPipePrefix = R"(\\.\pipe\)";
// How long a looked-up administrators group is used before it is looked up again.
inline constexpr base::Duration kGroupCacheFor = std::chrono::seconds(30);
// At most one refusal line per peer uid in this time.
inline constexpr base::Duration kRefusalLogEvery = std::chrono::minutes(1);
// The verdict lines a listener sends each client it accepts.
inline constexpr std::string_view kVerdictAdmitted = "ok\n";
inline constexpr std::string_view kVerdictDenied = "access denied\n";
// How long DialPipe waits for the verdict of a server that has not taken the client from its
// queue yet; then the pipe counts as busy.
inline constexpr base::Duration kVerdictWait = std::chrono::seconds(2);

using LogFunc = std::function<void(const std::string&)>;

// The allow entries of a pipe's access list.
struct PipeAccess {
  bool system = false;          // "SY"
  bool administrators = false;  // "BA"
  bool interactive = false;     // "IU"
};

// Parses a DACL such as "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;IU)": allow entries granting
// generic-all to SY, BA or IU. Anything else is an error.
base::Result<PipeAccess> ParseSddl(std::string_view sddl);

// Credentials of the process at the other end of a socket.
struct PeerCred {
  int pid = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;  // supplementary groups
};

// The directory of the pipes' sockets: $TOV_PIPE_DIR, else "/run/tovnet". Its owner (root,
// for the service) makes its pipes in it and no other account can write there; the other
// accounts make theirs in its subdirectory kSharedPipeDir (mode 1777).
std::string DefaultPipeDir();
inline constexpr std::string_view kSharedPipeDir = "shared";

struct PipeSettings {
  // Where the socket files live: $TOV_PIPE_DIR, else "/run/tovnet".
  std::string run_dir = DefaultPipeDir();
  // Members of this group count as administrators ("BA").
  std::string admin_group = "sudo";
  // Regular accounts ("IU"): uids in [min, max].
  uint32_t interactive_uid_min = 1000;
  uint32_t interactive_uid_max = 60000;
  // Reads the peer's credentials of an accepted socket; unset means SO_PEERCRED and
  // SO_PEERGROUPS. Tests replace it to act as another user.
  std::function<base::Result<PeerCred>(int fd)> peer_cred;
  // The gid of a group name; unset means the system's group database (getgrnam_r). Runs on
  // the worker pool.
  std::function<std::optional<uint32_t>(const std::string& name)> group_lookup;
  // The clock of the refusal log's limit, of the group cache, of the dial's wait for its
  // verdict and of the control pipe's accept back-off; unset means the system clock.
  base::Clock* clock = nullptr;
};

// The socket path of a pipe name in the run directory: the prefix "\\.\pipe\" is dropped (a
// bare name is taken as it is) and the rest must be one plain file name other than
// kSharedPipeDir.
base::Result<std::string> PipePath(std::string_view name, const PipeSettings& settings);
// The place of the same pipe in the shared directory.
std::string SharedPipePath(const std::string& path);

// SO_PEERCRED (and SO_PEERGROUPS where the kernel has it) of a connected Unix socket.
base::Result<PeerCred> ReadPeerCred(int fd);

// Whether the access list admits the peer. Looks the administrators group up when it has to
// (a blocking call: keep it off the event loop).
bool PeerAllowed(const PeerCred& peer, const PipeAccess& access, const PipeSettings& settings);
// The same with the administrators group's gid already known (none: no such group).
bool PeerAllowed(const PeerCred& peer, const PipeAccess& access, const PipeSettings& settings,
                 std::optional<uint32_t> admin_gid);

// One end of a pipe.
class PipeConn final : public base::Conn {
 public:
  PipeConn(base::ConnPtr inner, PeerCred peer = {});
  ~PipeConn() override;

  boost::asio::awaitable<base::Result<size_t>> Read(const base::Context& ctx, std::span<uint8_t> buf) override;
  boost::asio::awaitable<base::Result<void>> Write(const base::Context& ctx, std::span<const uint8_t> data) override;
  void Close() override;
  base::NetAddr LocalAddr() const override { return inner_->LocalAddr(); }
  base::NetAddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  void SetReadDeadline(std::optional<base::MonoTime> t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<base::MonoTime> t) override { inner_->SetWriteDeadline(t); }
  base::Conn* Inner() override { return inner_.get(); }
  int NativeHandle() override { return inner_->NativeHandle(); }

  // The client's credentials on the server side (empty on a dialled end).
  const PeerCred& Peer() const { return peer_; }

 private:
  bool Closed() const;
  // Maps the errors of a vanished peer or a closed stream to end of stream.
  base::Error Map(const base::Error& e) const;

  base::ConnPtr inner_;
  PeerCred peer_;
  mutable std::mutex mu_;
  bool closed_ = false;
};

// The server side of one pipe name. One Accept at a time.
class PipeListener {
 public:
  // Creates the run directory when missing and the socket file (readable and writable by
  // all: the peer check decides). The run directory's owner creates it in the run directory
  // (mode 0755; the shared directory is made, mode 1777, and whatever another account left
  // at this name is moved out of the way); root refuses a run directory of another account;
  // any other account creates it in the shared directory. A socket file left by an earlier
  // run that nobody serves is replaced; one that a live server answers on is an error
  // (address in use).
  static base::Result<std::unique_ptr<PipeListener>> Create(std::string_view name, PipeAccess access,
                                                            PipeSettings settings, LogFunc log = {});
  ~PipeListener();

  // The next client that the access list admits; kClosed after Close, or the context's
  // cause.
  boost::asio::awaitable<base::Result<base::ConnPtr>> Accept(base::Context ctx);
  // Stops listening and removes the socket file.
  void Close();
  const std::string& Path() const { return path_; }

 private:
  PipeListener(base::ListenerPtr l, std::string path, PipeAccess access, PipeSettings settings, LogFunc log);

  base::Clock& clock() const { return settings_.clock ? *settings_.clock : base::SystemClock(); }
  // The administrators group's gid, from the cache or looked up on the worker pool.
  boost::asio::awaitable<base::Result<std::optional<uint32_t>>> AdminGid(base::Context ctx);
  void LogRefusal(const PeerCred& peer);

  base::ListenerPtr listener_;
  std::string path_;
  PipeAccess access_;
  PipeSettings settings_;
  LogFunc log_;

  struct Refusals {
    base::MonoTime logged_at;
    int left_out = 0;  // refusals since the last line that got none of their own
  };
  std::mutex mu_;
  std::map<uint32_t, Refusals> refusals_;
  std::optional<base::MonoTime> group_at_;
  std::optional<uint32_t> group_gid_;
};

// Opens the pipe as a client and waits (at most kVerdictWait, on settings.clock) for the
// server's verdict. PipeBusyOrMissing tells the failures that a caller may retry. A pipe
// served by an account other than the system account and the caller's own is refused, and
// so is a server's refusal of this account ("access denied"): both permission denied.
boost::asio::awaitable<base::Result<base::ConnPtr>> DialPipe(base::Context ctx, std::string name,
                                                             PipeSettings settings);

// True when the pipe does not exist (yet) or no server instance takes the client now.
bool PipeBusyOrMissing(const base::Error& e);

}  // namespace platform::win
