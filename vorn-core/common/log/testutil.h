// Test helper: collects the messages that the core logs while it is registered.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vorn-core/common/log/log.h"

namespace vorn::log::testing {

// Registers itself as the process-wide handler on construction; Stop (or the destructor)
// removes it. Only one capture is registered at a time, as there is one handler slot.
class LogCapture {
 public:
  // Takes the messages of every severity, or only those at least as severe as `most_verbose`.
  explicit LogCapture(Severity most_verbose = Severity::Debug) : sink_(std::make_shared<Sink>()) {
    sink_->most_verbose = most_verbose;
    RegisterHandler(sink_);
  }
  ~LogCapture() { Stop(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    RegisterHandler(nullptr);
  }
  // The text form of each message, in the order they were recorded.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& m : Messages()) out.push_back(m->String());
    return out;
  }
  std::vector<MessagePtr> Messages() const {
    std::lock_guard lk(sink_->mu);
    return sink_->messages;
  }

 private:
  struct Sink final : Handler {
    void Handle(MessagePtr m) override {
      std::lock_guard lk(mu);
      messages.push_back(std::move(m));
    }
    Severity MostVerbose() const override { return most_verbose; }
    Severity most_verbose = Severity::Debug;
    std::mutex mu;
    std::vector<MessagePtr> messages;
  };

  std::shared_ptr<Sink> sink_;
  bool stopped_ = false;
};

}  // namespace vorn::log::testing
