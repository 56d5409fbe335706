// A scripted connection: a base::Conn whose peer is a list of steps. The peer sends bytes,
// ends its stream, fails a read or a write, pauses on the clock, waits for the test, and
// checks what the code under test writes, in the order the script gives.
//
//   auto conn = ScriptedConn::New(loop.clock());
//   conn->Expect("PING\r\n").Send("PONG\r\n").Pause(30s).Send("BYE\r\n").End();
//   ... the code under test reads and writes `conn` on the loop ...
//   EXPECT_TRUE(conn->Finished());
//
// The script runs as far as it can at once: Send, End, ReadError and Close steps happen as
// soon as the script reaches them; Expect waits for the code to write those bytes; Pause
// waits on the clock; Hold waits for an event. A write that differs from what the script
// expects is a test failure (the offset and both texts are shown) and fails the write.
// Bytes written beyond the script's expectations are kept for a later Expect and reported
// by Finished().
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/conn.h"
#include "base/conn_state.h"
#include "base/wait.h"

namespace base::testkit {

class ScriptedConn : public Conn, public std::enable_shared_from_this<ScriptedConn> {
 public:
  // `clock` drives Pause and the deadlines; it must outlive the connection.
  static std::shared_ptr<ScriptedConn> New(Clock& clock, NetAddr local = {"tcp", "127.0.0.1", 40001},
                                           NetAddr remote = {"tcp", "127.0.0.1", 40002});
  ~ScriptedConn() override;

  // ---- the script, in order
  // The peer sends `bytes`: the code's reads get them (split as its buffers ask).
  ScriptedConn& Send(std::string_view bytes);
  // The code must write exactly `bytes` next.
  ScriptedConn& Expect(std::string_view bytes);
  // The code writes anything up to and including `delimiter`; it lands in `*into` when given.
  ScriptedConn& ExpectUntil(std::string_view delimiter, std::string* into = nullptr);
  // The peer ends its stream: once the bytes sent before are read, reads end (kEndOfStream).
  ScriptedConn& End();
  // Once the bytes sent before are read, the next read fails with `err`.
  ScriptedConn& ReadError(Error err);
  // The next write the code makes once the script is here fails with `err` (nothing of it is
  // taken as written).
  ScriptedConn& WriteError(Error err);
  // Nothing happens for `d` of the clock.
  ScriptedConn& Pause(Duration d);
  // Nothing happens until `event` is set (by the test).
  ScriptedConn& Hold(std::shared_ptr<Event> event);
  // The code must close the connection here; Finished() is false while it has not.
  ScriptedConn& ExpectClose();
  // Runs `fn` when the script gets here (on the task that moved the script on).
  ScriptedConn& Do(std::function<void()> fn);

  // ---- what happened
  // Every step done, every written byte expected; otherwise a failure that says what is left.
  ::testing::AssertionResult Finished() const;
  // Every byte the code wrote, in order.
  std::string Written() const;
  // The steps not yet done.
  size_t StepsLeft() const;
  // The code called Close.
  bool Closed() const;
  // Bytes the script sent that the code has not read yet.
  size_t Unread() const;

  // ---- base::Conn
  boost::asio::awaitable<Result<size_t>> Read(const Context& ctx, std::span<uint8_t> buf) override;
  boost::asio::awaitable<Result<void>> Write(const Context& ctx, std::span<const uint8_t> data) override;
  void Close() override;
  Result<void> CloseWrite() override;
  NetAddr LocalAddr() const override { return local_; }
  NetAddr RemoteAddr() const override { return remote_; }
  void SetReadDeadline(std::optional<MonoTime> t) override { state_.SetDeadline(ConnState::Dir::kRead, t); }
  void SetWriteDeadline(std::optional<MonoTime> t) override { state_.SetDeadline(ConnState::Dir::kWrite, t); }

  struct Step;
  class ReadableOp;

 private:
  ScriptedConn(Clock& clock, NetAddr local, NetAddr remote);
  ScriptedConn& Add(Step s);
  // Performs the steps that can be done now; runs with `mu_` held and collects the wakers
  // to fire and the callbacks to run after it is released.
  void AdvanceLocked(std::vector<WaiterList::Entry>& woken, std::vector<std::function<void()>>& calls);
  void Advance();
  void ArmWaitLocked();

  Clock& clock_;
  NetAddr local_;
  NetAddr remote_;
  ConnState state_;
  mutable std::mutex mu_;
  std::deque<Step> steps_;
  // What reads get, in order: bytes, then possibly the end or an error.
  std::string inbound_;
  std::optional<Error> read_end_;  // after inbound_ is read
  std::string written_;            // every byte written
  std::string pending_;            // written, not yet matched by an Expect
  std::optional<Error> write_fail_;
  bool waiting_ = false;  // a Pause or Hold step is armed
  uint64_t wait_gen_ = 0;
  Clock::TimerId timer_ = 0;
  bool closed_by_code_ = false;
  bool write_shut_ = false;
  std::vector<std::string> mismatches_;
  WaiterList readers_;
};

using ScriptedConnPtr = std::shared_ptr<ScriptedConn>;

}  // namespace base::testkit
