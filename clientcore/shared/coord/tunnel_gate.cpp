/*
 * Serialises calls into the host's tunnel with the async mutex calls_, while mu_ guards only the
 * token state and is never held across a co_await. Both kinds of Up meet in bringUp, which draws a
 * token from next_, waits for calls_, clears what was up and then learns from revoked_ whether its
 * caller keeps the result. Down either marks the running Up through revoked_ and returns, or takes
 * calls_ itself.
 */
#include "clientcore/shared/coord/tunnel_gate.h"

namespace tov::coord {

// guard_ borrows the object that tunnel_ owns and is null when that object is no GuardTunnel;
// tunnel_ is declared first, so it is set before the cast reads it.
tunnelGate::tunnelGate(std::shared_ptr<Tunnel> tunnel)
    : tunnel_(std::move(tunnel)), guard_(dynamic_cast<GuardTunnel*>(tunnel_.get())) {}

uint64_t tunnelGate::current() const {
  std::lock_guard lk(mu_);
  return rising_ != 0 ? rising_ : owner_;
}

boost::asio::awaitable<tunnelGate::upResult> tunnelGate::Up(base::Context ctx, Spec spec) {
  // spec lives in this coroutine's frame, so the pointer stays valid until bringUp has finished.
  auto r = co_await bringUp(std::move(ctx), &spec);
  co_return r;
}

boost::asio::awaitable<tunnelGate::upResult> tunnelGate::UpGuard(base::Context ctx) {
  if (guard_ == nullptr) {
    uint64_t me = 0;
    {
      std::lock_guard lk(mu_);
      me = ++next_;
    }
    co_return upResult{me, base::Fail("这个隧道没有实时保护通道")};
  }
  auto r = co_await bringUp(std::move(ctx), nullptr);
  co_return r;
}

boost::asio::awaitable<base::Result<void>> tunnelGate::InnerUp(tunnelGate* g, base::Context ctx, const Spec* spec) {
  if (spec != nullptr) {
    auto r = co_await g->tunnel_->Up(ctx, *spec);
    co_return r;
  }
  auto r = co_await g->guard_->UpGuard(ctx);
  co_return r;
}

boost::asio::awaitable<tunnelGate::upResult> tunnelGate::bringUp(base::Context ctx, const Spec* spec) {
  uint64_t me = 0;
  {
    std::lock_guard lk(mu_);
    me = ++next_;
  }
  auto locked = co_await calls_.Lock(ctx);
  if (!locked) co_return upResult{me, base::Fail(locked.error())};
  base::AsyncMutex::Guard g = std::move(*locked);
  bool was_up = false;
  {
    std::lock_guard lk(mu_);
    was_up = owner_ != 0;
    // Set only once calls_ is held, so a Down cannot revoke an Up that is still queued.
    rising_ = me;
    revoked_ = false;
  }
  if (was_up) {
    (void)co_await tunnel_->Down();
    std::lock_guard lk(mu_);
    owner_ = 0;
  }
  base::Result<void> r = co_await InnerUp(this, ctx, spec);
  bool revoked = false;
  {
    std::lock_guard lk(mu_);
    revoked = revoked_;
    rising_ = 0;
    revoked_ = false;
    // A failed Up still becomes the owner, so that a later Down with its token reaches whatever it
    // left partly up.
    owner_ = revoked ? 0 : me;
  }
  if (revoked) {
    (void)co_await tunnel_->Down();
    if (r) r = base::Fail("隧道还没起好就被撤下了");
  }
  g.Unlock();
  co_return upResult{me, std::move(r)};
}

boost::asio::awaitable<base::Result<void>> tunnelGate::Down(uint64_t owner) {
  {
    std::lock_guard lk(mu_);
    if (owner != kAnyOwner && owner != owner_ && owner != rising_) co_return base::Ok();
    if (rising_ != 0) {
      revoked_ = true;
      co_return base::Ok();
    }
  }
  base::Context bg;
  auto locked = co_await calls_.Lock(bg);
  if (!locked) co_return base::Fail(locked.error());
  base::AsyncMutex::Guard g = std::move(*locked);
  {
    // What was up may have changed hands while this call waited.
    std::lock_guard lk(mu_);
    if (owner != kAnyOwner && owner != owner_) co_return base::Ok();
  }
  auto r = co_await tunnel_->Down();
  {
    std::lock_guard lk(mu_);
    owner_ = 0;
  }
  g.Unlock();
  co_return r;
}

}  // namespace tov::coord
