/*
 * Plays the peer of a connection from a queue of steps. Builder calls, writes, Close, timers and
 * events all try to move the script on, and AdvanceLocked is the one place that performs steps. It
 * turns them into inbound bytes, a read end or a write error for Read and Write to find, and
 * matches written bytes held in `pending_`. It runs under `mu_` and only collects wakers and
 * callbacks, which its callers run after unlocking. The first mismatch stops the script for good.
 */
#include "base/testing/scripted_conn.h"

#include <algorithm>

#include "base/text.h"

namespace base::testkit {

struct ScriptedConn::Step {
  // KindName uses these values as indexes into its table, so both lists must keep the same order.
  enum class Kind { kSend, kExpect, kExpectUntil, kEnd, kReadError, kWriteError, kPause, kHold, kExpectClose, kDo };
  Kind kind;
  std::string bytes;
  std::string* into = nullptr;
  std::optional<Error> err;
  Duration pause{0};
  std::shared_ptr<Event> event;
  std::function<void()> fn;
};

// Ready once the script has put something in front of the reader: bytes or its end.
class ScriptedConn::ReadableOp : public Waitable {
 public:
  explicit ReadableOp(ScriptedConn& c) : c_(c) {}
  // Checks and enlists under one lock, so bytes the script adds in the meantime can't be missed.
  void Arm(const std::shared_ptr<Waker>& w, int index) override {
    bool fire = false;
    {
      std::lock_guard lk(c_.mu_);
      if (!c_.inbound_.empty() || c_.read_end_) {
        fire = w->Claim(index);
      } else {
        c_.readers_.Add(w, index);
      }
    }
    if (fire) w->Fire();
  }
  void Disarm(const Waker* w) override {
    std::lock_guard lk(c_.mu_);
    c_.readers_.Remove(w);
  }

 private:
  ScriptedConn& c_;
};

namespace {

// Makes bytes readable on one line of a failure message: a zero byte becomes \x00. A backslash is
// copied unchanged, so a written backslash and "n" look the same as a newline.
std::string Shown(std::string_view s) {
  std::string out;
  // Unsigned, so that bytes from 0x80 up don't turn negative and print as two hex digits.
  for (unsigned char ch : s) {
    if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch < 0x20 || ch >= 0x7f) {
      out += Sprintf("\\x%02x", static_cast<int>(ch));
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out;
}

const char* KindName(int k) {
  static const char* names[] = {"Send",       "Expect", "ExpectUntil", "End",         "ReadError",
                                "WriteError", "Pause",  "Hold",        "ExpectClose", "Do"};
  return names[k];
}

}  // namespace

// Shared ownership is required: Pause and Hold come back through weak_from_this(), and with an
// empty weak pointer their waits would never end. The private constructor rules out make_shared.
std::shared_ptr<ScriptedConn> ScriptedConn::New(Clock& clock, NetAddr local, NetAddr remote) {
  return std::shared_ptr<ScriptedConn>(new ScriptedConn(clock, std::move(local), std::move(remote)));
}

ScriptedConn::ScriptedConn(Clock& clock, NetAddr local, NetAddr remote)
    : clock_(clock),
      local_(std::move(local)),
      remote_(std::move(remote)),
      state_(clock, "scripted " + local_.String() + "->" + remote_.String()) {}

ScriptedConn::~ScriptedConn() {
  std::lock_guard lk(mu_);
  if (timer_) clock_.Cancel(timer_);
}

// A step takes effect while being added if nothing before it is waiting, so a leading Send is
// readable before the next builder call.
ScriptedConn& ScriptedConn::Add(Step s) {
  {
    std::lock_guard lk(mu_);
    steps_.push_back(std::move(s));
  }
  Advance();
  return *this;
}

ScriptedConn& ScriptedConn::Send(std::string_view bytes) {
  return Add({.kind = Step::Kind::kSend, .bytes = std::string(bytes)});
}
ScriptedConn& ScriptedConn::Expect(std::string_view bytes) {
  return Add({.kind = Step::Kind::kExpect, .bytes = std::string(bytes)});
}
ScriptedConn& ScriptedConn::ExpectUntil(std::string_view delimiter, std::string* into) {
  return Add({.kind = Step::Kind::kExpectUntil, .bytes = std::string(delimiter), .into = into});
}
ScriptedConn& ScriptedConn::End() { return Add({.kind = Step::Kind::kEnd}); }
ScriptedConn& ScriptedConn::ReadError(Error err) {
  return Add({.kind = Step::Kind::kReadError, .err = std::move(err)});
}
ScriptedConn& ScriptedConn::WriteError(Error err) {
  return Add({.kind = Step::Kind::kWriteError, .err = std::move(err)});
}
ScriptedConn& ScriptedConn::Pause(Duration d) { return Add({.kind = Step::Kind::kPause, .pause = d}); }
ScriptedConn& ScriptedConn::Hold(std::shared_ptr<Event> event) {
  return Add({.kind = Step::Kind::kHold, .event = std::move(event)});
}
ScriptedConn& ScriptedConn::ExpectClose() { return Add({.kind = Step::Kind::kExpectClose}); }
ScriptedConn& ScriptedConn::Do(std::function<void()> fn) { return Add({.kind = Step::Kind::kDo, .fn = std::move(fn)}); }

// Wakers and callbacks run unlocked because they can come back here: a Do function may call Send,
// which takes `mu_` again, and the mutex isn't recursive.
void ScriptedConn::Advance() {
  std::vector<WaiterList::Entry> woken;
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard lk(mu_);
    AdvanceLocked(woken, calls);
  }
  for (auto& e : woken) e.waker->Fire();
  for (auto& f : calls) f();
}

// Performs steps from the front until one must wait, a mismatch is found or none are left. In the
// switch, `break` means the step is done and gets popped below; `return` leaves it at the front,
// to be tried again or to be popped by its timer or event callback.
void ScriptedConn::AdvanceLocked(std::vector<WaiterList::Entry>& woken, std::vector<std::function<void()>>& calls) {
  auto wake_readers = [&] {
    for (auto& e : readers_.ClaimAll()) woken.push_back(std::move(e));
  };
  while (!steps_.empty() && !waiting_ && mismatches_.empty()) {
    Step& s = steps_.front();
    switch (s.kind) {
      case Step::Kind::kSend:
        inbound_ += s.bytes;
        wake_readers();
        break;
      case Step::Kind::kEnd:
        // The first end or error wins and stays set, so every read after the last byte gets it
        // again.
        if (!read_end_) read_end_ = Eof();
        wake_readers();
        break;
      case Step::Kind::kReadError:
        if (!read_end_) read_end_ = *s.err;
        wake_readers();
        break;
      case Step::Kind::kWriteError:
        write_fail_ = *s.err;
        break;
      case Step::Kind::kExpect: {
        // Compares only the length both sides have, so a block may arrive in several writes. For
        // Expect("PONG"), "PO" keeps waiting, "PONGX" passes and leaves "X" for later steps, and
        // "PUNG" fails at byte 1.
        const size_t n = std::min(pending_.size(), s.bytes.size());
        if (pending_.compare(0, n, s.bytes, 0, n) != 0) {
          size_t at = 0;
          while (at < n && pending_[at] == s.bytes[at]) ++at;
          mismatches_.push_back(
              Sprintf("written bytes differ from the script at byte %d of the expected block:\n"
                      "  expected: %s\n  written:  %s",
                      static_cast<int>(at), Shown(s.bytes), Shown(pending_)));
          return;
        }
        if (pending_.size() < s.bytes.size()) return;
        pending_.erase(0, s.bytes.size());
        break;
      }
      case Step::Kind::kExpectUntil: {
        // With a delimiter of "--" and "ab--cd" pending, `at` is 2 and `n` is 4: "ab--" is taken
        // and "cd" stays for the next step.
        const size_t at = pending_.find(s.bytes);
        if (at == std::string::npos) return;
        const size_t n = at + s.bytes.size();
        if (s.into) *s.into = pending_.substr(0, n);
        pending_.erase(0, n);
        break;
      }
      case Step::Kind::kPause: {
        if (s.pause <= Duration::zero()) break;
        waiting_ = true;
        // Ties the callback to this wait, so that one arriving when the script has moved on is
        // ignored.
        const uint64_t gen = ++wait_gen_;
        const Duration d = s.pause;
        std::weak_ptr<ScriptedConn> weak = weak_from_this();
        calls.push_back([this, weak, gen, d] {
          const Clock::TimerId id = clock_.ScheduleAfter(d, [weak, gen] {
            auto self = weak.lock();
            if (!self) return;
            {
              std::lock_guard lk(self->mu_);
              if (!self->waiting_ || self->wait_gen_ != gen) return;
              self->waiting_ = false;
              self->timer_ = 0;
              self->steps_.pop_front();
            }
            self->Advance();
          });
          std::lock_guard lk(mu_);
          // The timer may already have run by now. Its id is then not kept, since it would be
          // stale or replace that of a later Pause.
          if (waiting_ && wait_gen_ == gen) timer_ = id;
        });
        return;
      }
      case Step::Kind::kHold: {
        if (s.event->IsSet()) break;
        waiting_ = true;
        const uint64_t gen = ++wait_gen_;
        std::weak_ptr<ScriptedConn> weak = weak_from_this();
        auto ev = s.event;
        // Armed only after `mu_` is released, because the waker's callback takes it and may run at
        // once if the event has been set since the check above.
        calls.push_back([weak, gen, ev] {
          auto w = std::make_shared<Waker>([weak, gen](int) {
            auto self = weak.lock();
            if (!self) return;
            {
              std::lock_guard lk(self->mu_);
              if (!self->waiting_ || self->wait_gen_ != gen) return;
              self->waiting_ = false;
              self->steps_.pop_front();
            }
            self->Advance();
          });
          ev->Arm(w, 0);
        });
        return;
      }
      case Step::Kind::kExpectClose:
        // Also passes if the code closed before the script got here, as the flag is never cleared.
        if (!closed_by_code_) return;
        break;
      case Step::Kind::kDo:
        // Called after the whole pass. In a script of Expect, Do and Send, the matching write
        // makes the sent bytes readable before the function runs.
        calls.push_back(std::move(s.fn));
        break;
    }
    steps_.pop_front();
  }
}

::testing::AssertionResult ScriptedConn::Finished() const {
  std::lock_guard lk(mu_);
  // Comes first because a mismatch stops the script, which makes unfinished steps and unmatched
  // bytes mere consequences.
  if (!mismatches_.empty()) return ::testing::AssertionFailure() << mismatches_.front();
  if (!steps_.empty()) {
    auto f = ::testing::AssertionFailure() << steps_.size() << " step(s) of the script not done; the next is "
                                           << KindName(static_cast<int>(steps_.front().kind));
    if (!steps_.front().bytes.empty()) f << " \"" << Shown(steps_.front().bytes) << "\"";
    if (!pending_.empty()) f << "; written and not yet matched: \"" << Shown(pending_) << "\"";
    return f;
  }
  if (!pending_.empty()) {
    return ::testing::AssertionFailure() << "written beyond the script: \"" << Shown(pending_) << "\"";
  }
  return ::testing::AssertionSuccess();
}

std::string ScriptedConn::Written() const {
  std::lock_guard lk(mu_);
  return written_;
}

// A Pause or Hold in progress still counts, since it is popped only when its wait ends.
size_t ScriptedConn::StepsLeft() const {
  std::lock_guard lk(mu_);
  return steps_.size();
}

bool ScriptedConn::Closed() const {
  std::lock_guard lk(mu_);
  return closed_by_code_;
}

size_t ScriptedConn::Unread() const {
  std::lock_guard lk(mu_);
  return inbound_.size();
}

// Takes what the script has put in `inbound_` and never moves the script on itself. The context is
// checked last, so a cancelled one still gets bytes that are already there.
boost::asio::awaitable<Result<size_t>> ScriptedConn::Read(const Context& ctx, std::span<uint8_t> buf) {
  if (buf.empty()) co_return size_t{0};
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (auto e = state_.Check(ConnState::Dir::kRead)) co_return Fail(*e);
      if (!inbound_.empty()) {
        const size_t n = std::min(buf.size(), inbound_.size());
        std::copy_n(inbound_.begin(), n, reinterpret_cast<char*>(buf.data()));
        inbound_.erase(0, n);
        co_return n;
      }
      if (read_end_) co_return Fail(*read_end_);
    }
    if (auto e = ctx.Err()) co_return Fail(*e);
    ReadableOp op(*this);
    ContextDone done(ctx);
    const int i = co_await FirstOf(op, state_.Interrupt(ConnState::Dir::kRead), done);
    if (i == 2) co_return Fail(*ctx.Err());
  }
}

// Never waits: the bytes are taken whole and matched before it returns. A scripted error is used
// up by one write, whose bytes enter neither `written_` nor `pending_`. Once there is a mismatch,
// later writes fail without being recorded.
boost::asio::awaitable<Result<void>> ScriptedConn::Write(const Context& ctx, std::span<const uint8_t> data) {
  if (auto e = ctx.Err()) co_return Fail(*e);
  std::vector<WaiterList::Entry> woken;
  std::vector<std::function<void()>> calls;
  std::optional<std::string> mismatch;
  std::optional<Error> failed;
  {
    std::lock_guard lk(mu_);
    if (auto e = state_.Check(ConnState::Dir::kWrite)) co_return Fail(*e);
    if (write_shut_) co_return Fail(state_.ClosedError("write"));
    if (!mismatches_.empty()) co_return Fail(Error::New("scripted connection: a write differed from the script"));
    if (write_fail_) {
      failed = std::move(write_fail_);
      // Moving from an optional leaves it engaged, so without the reset every later write would
      // fail too.
      write_fail_.reset();
      AdvanceLocked(woken, calls);
    } else {
      const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
      written_ += text;
      pending_ += text;
      const size_t before = mismatches_.size();
      AdvanceLocked(woken, calls);
      // Only a mismatch this write caused is raised as a test failure here. One found while adding
      // an Expect shows in Finished() and fails the next write.
      if (mismatches_.size() > before) mismatch = mismatches_.back();
    }
  }
  for (auto& e : woken) e.waker->Fire();
  for (auto& f : calls) f();
  if (failed) co_return Fail(*failed);
  if (mismatch) {
    ADD_FAILURE() << "scripted connection: " << *mismatch;
    co_return Fail(Error::New("scripted connection: a write differed from the script"));
  }
  co_return Ok();
}

// The script moves on first, so an ExpectClose and the steps it held back are handled before the
// remaining blocked reads are woken.
void ScriptedConn::Close() {
  if (!state_.Close()) return;
  {
    std::lock_guard lk(mu_);
    closed_by_code_ = true;
  }
  Advance();
  std::vector<WaiterList::Entry> woken;
  {
    std::lock_guard lk(mu_);
    woken = readers_.ClaimAll();
  }
  for (auto& e : woken) e.waker->Fire();
}

// Makes later writes fail; no step of the script can observe it.
Result<void> ScriptedConn::CloseWrite() {
  std::lock_guard lk(mu_);
  write_shut_ = true;
  return Ok();
}

}  // namespace base::testkit
