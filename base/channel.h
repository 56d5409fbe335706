// Channel<T>: a bounded queue between tasks, with blocking send and receive under a
// context, non-blocking try-send and try-receive, and close with drain: receivers get every
// item sent before Close, then end of stream.
#pragma once

#include <cassert>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/wait.h"

namespace base {

template <class T>
class Channel {
 public:
  // capacity >= 1.
  explicit Channel(size_t capacity) : cap_(capacity ? capacity : 1) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // The Waitable of one receive; after it won, `value` holds the item, or `closed` is set.
  class RecvOp : public Waitable {
   public:
    explicit RecvOp(Channel& ch) : ch_(ch) {}
    void Arm(const std::shared_ptr<Waker>& w, int index) override { ch_.ArmRecv(this, w, index); }
    void Disarm(const Waker* w) override {
      std::lock_guard lk(ch_.mu_);
      ch_.receivers_.Remove(w);
    }
    std::optional<T> value;
    bool closed = false;

   private:
    Channel& ch_;
  };

  // The Waitable of one send; after it won, the item was taken, or `closed` is set (the
  // item then stays in `value`).
  class SendOp : public Waitable {
   public:
    SendOp(Channel& ch, T v) : value(std::move(v)), ch_(ch) {}
    void Arm(const std::shared_ptr<Waker>& w, int index) override { ch_.ArmSend(this, w, index); }
    void Disarm(const Waker* w) override {
      std::lock_guard lk(ch_.mu_);
      ch_.senders_.Remove(w);
    }
    std::optional<T> value;
    bool closed = false;

   private:
    Channel& ch_;
  };

  // Blocks until there is room; fails with kClosed ("send on closed channel") after Close, or
  // with the context's cause.
  boost::asio::awaitable<Result<void>> Send(const Context& ctx, T v) {
    if (TrySendOrClosed(v)) co_return Ok();
    if (IsClosed()) co_return Fail(ClosedError());
    SendOp op(*this, std::move(v));
    ContextDone done(ctx);
    const int i = co_await FirstOf(op, done);
    if (i == 1) co_return Fail(*ctx.Err());
    if (op.closed) co_return Fail(ClosedError());
    co_return Ok();
  }

  // Blocks until an item arrives; fails with end of stream once closed and drained, or with
  // the context's cause.
  boost::asio::awaitable<Result<T>> Receive(const Context& ctx) {
    if (auto v = TryReceive()) co_return std::move(*v);
    RecvOp op(*this);
    ContextDone done(ctx);
    const int i = co_await FirstOf(op, done);
    if (i == 1) co_return Fail(*ctx.Err());
    if (op.closed) co_return Fail(Eof());
    co_return std::move(*op.value);
  }

  // Puts the item when there is room now; false when full or closed (the item is dropped).
  bool TrySend(T v) { return TrySendOrClosed(v); }

  std::optional<T> TryReceive() {
    std::optional<WaiterList::Entry> sender;
    std::optional<T> out;
    {
      std::lock_guard lk(mu_);
      if (buf_.empty()) return std::nullopt;
      out.emplace(std::move(buf_.front()));
      buf_.pop_front();
      sender = RefillLocked();
    }
    if (sender) sender->waker->Fire();
    return out;
  }

  // Ends the channel: waiting receivers see the end once the buffer is drained, waiting and
  // later senders fail. Idempotent.
  void Close() {
    std::vector<WaiterList::Entry> woken_r, woken_s;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      woken_r = receivers_.ClaimAll();
      for (auto& e : woken_r) static_cast<RecvOp*>(e.op)->closed = true;
      woken_s = senders_.ClaimAll();
      for (auto& e : woken_s) static_cast<SendOp*>(e.op)->closed = true;
    }
    for (auto& e : woken_r) e.waker->Fire();
    for (auto& e : woken_s) e.waker->Fire();
  }

  bool IsClosed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return buf_.size();
  }
  size_t Capacity() const { return cap_; }

 private:
  static Error ClosedError() { return Error::OfKind(ErrorKind::kClosed, "send on closed channel"); }

  bool TrySendOrClosed(T& v) {
    std::optional<WaiterList::Entry> recv;
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      recv = receivers_.ClaimFirst();
      if (recv) {
        static_cast<RecvOp*>(recv->op)->value.emplace(std::move(v));
      } else if (buf_.size() < cap_) {
        buf_.push_back(std::move(v));
        return true;
      } else {
        return false;
      }
    }
    recv->waker->Fire();
    return true;
  }

  // Moves one waiting sender's item into the buffer; returns the sender to fire.
  std::optional<WaiterList::Entry> RefillLocked() {
    if (buf_.size() >= cap_) return std::nullopt;
    auto s = senders_.ClaimFirst();
    if (s) {
      auto* op = static_cast<SendOp*>(s->op);
      buf_.push_back(std::move(*op->value));
      op->value.reset();
    }
    return s;
  }

  void ArmRecv(RecvOp* op, const std::shared_ptr<Waker>& w, int index) {
    std::optional<WaiterList::Entry> sender;
    {
      std::lock_guard lk(mu_);
      if (!buf_.empty()) {
        if (!w->Claim(index)) return;
        op->value.emplace(std::move(buf_.front()));
        buf_.pop_front();
        sender = RefillLocked();
      } else if (closed_) {
        if (!w->Claim(index)) return;
        op->closed = true;
      } else {
        receivers_.Add(w, index, op);
        return;
      }
    }
    w->Fire();
    if (sender) sender->waker->Fire();
  }

  void ArmSend(SendOp* op, const std::shared_ptr<Waker>& w, int index) {
    std::optional<WaiterList::Entry> recv;
    {
      std::lock_guard lk(mu_);
      if (closed_) {
        if (!w->Claim(index)) return;
        op->closed = true;
      } else if (buf_.size() < cap_) {
        // Items enter the buffer only when no receiver could take them, so with a full
        // buffer every listed receiver is stale and the sender has to wait.
        if (!w->Claim(index)) return;
        recv = receivers_.ClaimFirst();
        if (recv) {
          static_cast<RecvOp*>(recv->op)->value.emplace(std::move(*op->value));
        } else {
          buf_.push_back(std::move(*op->value));
        }
        op->value.reset();
      } else {
        senders_.Add(w, index, op);
        return;
      }
    }
    w->Fire();
    if (recv) recv->waker->Fire();
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::deque<T> buf_;
  bool closed_ = false;
  WaiterList receivers_;
  WaiterList senders_;
};

}  // namespace base
