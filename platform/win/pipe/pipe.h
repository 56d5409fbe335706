// Named pipes on Unix-domain stream sockets.
//
// A pipe name "\\.\pipe\NAME" is the socket file NAME in the service's run directory. The
// pipe's access list (a protected DACL in SDDL form, allow entries only) becomes a check of
// the connecting peer's credentials right after accept:
//   SY  the system account: uid 0;
//   BA  administrators: members of the configured administrators group;
//   IU  interactive users: regular accounts (uid in the configured range).
// A peer that no entry admits is closed at once and logged; the listener goes on waiting.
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
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"

namespace platform::win {

inline constexpr std::string_view kPipePrefix = R"(\\.\pipe\)";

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

struct PipeSettings {
  // Where the socket files live.
  std::string run_dir = "/run/tovnet";
  // Members of this group count as administrators ("BA").
  std::string admin_group = "sudo";
  // Regular accounts ("IU"): uids in [min, max].
  uint32_t interactive_uid_min = 1000;
  uint32_t interactive_uid_max = 60000;
  // Reads the peer's credentials of an accepted socket; unset means SO_PEERCRED and
  // SO_PEERGROUPS. Tests replace it to act as another user.
  std::function<base::Result<PeerCred>(int fd)> peer_cred;
};

// The socket path of a pipe name: the prefix "\\.\pipe\" is dropped (a bare name is taken
// as it is) and the rest must be one plain file name.
base::Result<std::string> PipePath(std::string_view name, const PipeSettings& settings);

// SO_PEERCRED (and SO_PEERGROUPS where the kernel has it) of a connected Unix socket.
base::Result<PeerCred> ReadPeerCred(int fd);

// Whether the access list admits the peer.
bool PeerAllowed(const PeerCred& peer, const PipeAccess& access, const PipeSettings& settings);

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
  // all: the peer check decides). A socket file left by an earlier run that nobody serves
  // is replaced; one that a live server answers on is an error (address in use).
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

  base::ListenerPtr listener_;
  std::string path_;
  PipeAccess access_;
  PipeSettings settings_;
  LogFunc log_;
};

// Opens the pipe as a client. Fails at once; PipeBusyOrMissing tells the failures that a
// caller may retry.
boost::asio::awaitable<base::Result<base::ConnPtr>> DialPipe(base::Context ctx, std::string name,
                                                             PipeSettings settings);

// True when the pipe does not exist (yet) or no server instance takes the client now.
bool PipeBusyOrMissing(const base::Error& e);

}  // namespace platform::win
