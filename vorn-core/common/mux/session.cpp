#include "vorn-core/common/mux/session.h"

#include <mutex>

#include "vorn-core/common/common.h"

namespace vorn::mux {

bool Session::IsClosed() const {
  auto p = parent.lock();
  if (!p) return closed_;
  std::shared_lock lock(p->mu_);
  return closed_;
}

void Session::closeLocked() {
  if (closed_) return;
  closed_ = true;
  if (done) (void)done->Close();
  (void)common::Interrupt(input);
  (void)common::Close(output);
}

base::Result<void> Session::Close(bool locked) {
  auto p = parent.lock();
  if (!p) {
    closeLocked();
    return base::Ok();
  }
  std::unique_lock<std::shared_mutex> lock(p->mu_, std::defer_lock);
  if (!locked) lock.lock();
  closeLocked();
  p->Remove(true, ID);
  return base::Ok();
}

std::shared_ptr<buf::Reader> Session::NewReader(std::shared_ptr<buf::BufferedReader> reader,
                                                std::optional<net::Destination> dest) const {
  if (transferType == TransferType::Stream) return NewStreamReader(std::move(reader));
  return NewPacketReader(std::move(reader), std::move(dest));
}

std::shared_ptr<SessionManager> SessionManager::New() {
  auto m = std::make_shared<SessionManager>();
  m->sessions_.reserve(16);
  return m;
}

size_t SessionManager::Size() const {
  std::shared_lock lock(mu_);
  return sessions_.size();
}

uint16_t SessionManager::Count() const {
  std::shared_lock lock(mu_);
  return count_;
}

bool SessionManager::Closed() const {
  std::shared_lock lock(mu_);
  return closed_;
}

std::shared_ptr<Session> SessionManager::Allocate(const ClientStrategy& strategy, std::shared_ptr<buf::Reader> input,
                                                  std::shared_ptr<buf::Writer> output) {
  std::unique_lock lock(mu_);
  if (closed_) return nullptr;
  if (strategy.MaxConcurrency != 0 && sessions_.size() >= strategy.MaxConcurrency) return nullptr;
  if (strategy.MaxConnection != 0 && count_ >= strategy.MaxConnection) return nullptr;
  count_++;
  auto s = std::make_shared<Session>();
  s->ID = count_;
  s->parent = weak_from_this();
  s->done = done::New();
  s->input = std::move(input);
  s->output = std::move(output);
  sessions_[s->ID] = s;
  return s;
}

bool SessionManager::Add(std::shared_ptr<Session> s) {
  std::unique_lock lock(mu_);
  if (closed_) return false;
  count_++;
  s->parent = weak_from_this();
  sessions_[s->ID] = std::move(s);
  return true;
}

void SessionManager::Remove(bool locked, uint16_t id) {
  std::unique_lock<std::shared_mutex> lock(mu_, std::defer_lock);
  if (!locked) lock.lock();
  if (closed_) return;
  sessions_.erase(id);
}

std::shared_ptr<Session> SessionManager::Get(uint16_t id) const {
  std::shared_lock lock(mu_);
  if (closed_) return nullptr;
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

bool SessionManager::CloseIfNoSessionAndIdle(size_t checkSize, uint16_t checkCount) {
  std::unique_lock lock(mu_);
  if (closed_) return true;
  if (sessions_.empty() && checkSize == 0 && checkCount == count_) {
    closed_ = true;
    sessions_.clear();
    return true;
  }
  return false;
}

base::Result<void> SessionManager::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return base::Ok();
  closed_ = true;
  auto sessions = std::move(sessions_);
  sessions_.clear();
  for (auto& [id, s] : sessions) s->closeLocked();
  return base::Ok();
}

}  // namespace vorn::mux
