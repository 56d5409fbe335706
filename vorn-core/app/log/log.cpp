/*
 * Builds the log handler from a configuration and hands each message to an error or an access
 * logger according to its dynamic type. The loggers come from a table of creators keyed by log
 * type, which other code can extend. Handling a message takes the instance's lock shared, while
 * starting and closing take it exclusively, so the loggers cannot change under a message. With a
 * mask setting, the message is wrapped rather than rewritten, and its addresses are masked when
 * its text is asked for.
 */
#include "vorn-core/app/log/log.h"

#include <re2/re2.h>

#include <map>
#include <mutex>

#include "vorn-core/common/common.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/log/logger.h"
#include "vorn-core/common/net/address.h"
#include "vorn-core/common/registry.h"

namespace vorn::app::log {
namespace {

struct Creators {
  std::shared_mutex mu;
  std::map<LogType, HandlerCreator> byType;
};

// The table is built once, with its first creators in place before a second caller can see it, and
// is never deleted, so it stays usable while static objects are being destroyed.
Creators& TheCreators() {
  static Creators* c = [] {
    auto* c = new Creators;
    c->byType[Console] = [](LogType,
                            const HandlerCreatorOptions&) -> base::Result<std::shared_ptr<vorn::log::Handler>> {
      return std::shared_ptr<vorn::log::Handler>(vorn::log::NewLogger(vorn::log::CreateStdoutLogWriter()));
    };
    c->byType[File] = [](LogType, const HandlerCreatorOptions& o) -> base::Result<std::shared_ptr<vorn::log::Handler>> {
      auto w = vorn::log::CreateFileLogWriter(o.Path);
      if (!w) return base::Fail(w.error());
      return std::shared_ptr<vorn::log::Handler>(vorn::log::NewLogger(std::move(*w)));
    };
    // None succeeds with a null handler, while a type without a creator fails; Handle therefore
    // tests a logger before using it.
    c->byType[None] = [](LogType, const HandlerCreatorOptions&) -> base::Result<std::shared_ptr<vorn::log::Handler>> {
      return std::shared_ptr<vorn::log::Handler>();
    };
    return c;
  }();
  return *c;
}

base::Result<std::shared_ptr<vorn::log::Handler>> createHandler(LogType type, const HandlerCreatorOptions& o) {
  // The creator is copied under the lock and run after its release, so a slow creator, or one that
  // registers another, does not block the table.
  HandlerCreator creator;
  {
    Creators& c = TheCreators();
    std::shared_lock lk(c.mu);
    auto it = c.byType.find(type);
    if (it != c.byType.end()) creator = it->second;
  }
  if (!creator) return base::Fail(errors::New("unable to create log handler for ", LogType_Name(type)));
  return creator(type, o);
}

void closeLogger(const std::shared_ptr<vorn::log::Handler>& h) {
  if (auto g = std::dynamic_pointer_cast<vorn::log::GeneralLogger>(h)) (void)g->Close();
  (void)common::Close(h);
}

base::Result<int> parsePart(const std::string& s) {
  if (s.empty()) return 0;
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size() || s.size() > 10) return base::Fail("parsing \"" + s + "\": invalid syntax");
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return base::Fail("parsing \"" + s + "\": invalid syntax");
  }
  return std::stoi(s);
}

std::string maskIPv4(const std::string& ip, int mask4) {
  if (mask4 == 32) return ip;
  if (mask4 == 0) return "[Masked IPv4]";
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = ip.find('.', start);
    parts.push_back(ip.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ".";
    out += static_cast<int>(i) < mask4 / 8 ? parts[i] : "*";
  }
  return out;
}

std::string maskIPv6(const std::string& text, int mask6) {
  if (mask6 == 128) return text;
  if (mask6 == 0) return "Masked IPv6";
  net::Address::V6 v6{};
  // The search pattern also matches text such as the time 12:30:45; what does not parse as an
  // address is left as it was.
  if (!net::ParseIPv6Literal(text, v6)) return text;
  const int keep = std::clamp(mask6, 0, 128);
  // Clears the bits after the prefix one by one: bit 33 lies in byte 4 under 0x40. With a mask of
  // 32, 2001:db8:1::5 becomes 2001:db8::/32.
  for (int i = keep; i < 128; ++i) v6[static_cast<size_t>(i / 8)] &= static_cast<uint8_t>(~(0x80u >> (i % 8)));
  return net::FormatIPv6(v6) + "/" + std::to_string(mask6);
}

template <class F>
std::string replaceAll(const std::string& text, const RE2& re, F fn) {
  std::string out;
  re2::StringPiece input(text);
  size_t pos = 0;
  re2::StringPiece m;
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    const size_t at = static_cast<size_t>(m.data() - text.data());
    out.append(text, pos, at - pos);
    // An empty match would leave pos in place for ever, so one character is copied and stepped
    // over.
    if (m.empty()) {
      if (at < text.size()) out.push_back(text[at]);
      pos = at + 1;
      continue;
    }
    out += fn(std::string(m));
    pos = at + m.size();
  }
  if (pos < text.size()) out.append(text, pos, std::string::npos);
  return out;
}

}  // namespace

base::Result<void> RegisterHandlerCreator(LogType type, HandlerCreator creator) {
  if (!creator) return base::Fail(errors::New("nil HandlerCreator"));
  Creators& c = TheCreators();
  std::unique_lock lk(c.mu);
  c.byType[type] = std::move(creator);
  return base::Ok();
}

// "half" gives 16 and 32, "24+64" gives 24 and 64, and "24" alone leaves the IPv6 mask 0, which
// hides such addresses wholly. Text after a second plus is dropped.
base::Result<std::pair<int, int>> ParseMaskAddress(const std::string& text) {
  int mask4 = 0;
  int mask6 = 0;
  if (text.empty() || text == "full") {
  } else if (text == "half") {
    mask4 = 16;
    mask6 = 32;
  } else if (text == "quarter") {
    mask4 = 8;
    mask6 = 16;
  } else {
    const size_t plus = text.find('+');
    auto a = parsePart(text.substr(0, plus));
    if (!a) return base::Fail(a.error());
    mask4 = *a;
    if (plus != std::string::npos) {
      std::string second = text.substr(plus + 1);
      second = second.substr(0, second.find('+'));
      auto b = parsePart(second);
      if (!b) return base::Fail(b.error());
      mask6 = *b;
    }
  }
  if (mask4 % 8 != 0 || mask4 < 0 || mask4 > 32) {
    return base::Fail(errors::New("Log Mask: ipv4 mask must be divisible by 8 and between 0-32"));
  }
  return std::pair{mask4, mask6};
}

std::string MaskAddresses(const std::string& text, int mask4, int mask6) {
  static const RE2* ipv4 = new RE2(R"((\d{1,3}\.){3}\d{1,3})");
  static const RE2* ipv6 = new RE2(R"((?:[\da-fA-F]{0,4}:[\da-fA-F]{0,4}){2,7})");
  const std::string v4 = replaceAll(text, *ipv4, [mask4](const std::string& m) { return maskIPv4(m, mask4); });
  return replaceAll(v4, *ipv6, [mask6](const std::string& m) { return maskIPv6(m, mask6); });
}

// dns is read from config because c has been moved from by then; config must therefore stay
// declared before dns in the class.
Instance::Instance(Config c, int m4, int m6)
    : config(std::move(c)), dns(config.enable_dns_log()), mask4(m4), mask6(m6) {}

base::Result<void> Instance::Start() {
  std::unique_lock lk(mu_);
  if (active) return base::Ok();
  // Set before the loggers are made, so that after a failed start deactivate still closes what was
  // made. The lock is held while the creators run, so a creator must not log through this
  // instance.
  active = true;
  auto access = createHandler(config.access_log_type(), HandlerCreatorOptions{config.access_log_path()});
  if (!access) return base::Fail(errors::New("failed to initialize access logger").Base(access.error()).AtWarning());
  accessLogger = *access;
  auto error = createHandler(config.error_log_type(), HandlerCreatorOptions{config.error_log_path()});
  if (!error) return base::Fail(errors::New("failed to initialize error logger").Base(error.error()).AtWarning());
  errorLogger = *error;
  return base::Ok();
}

std::vector<std::shared_ptr<vorn::log::Handler>> Instance::deactivate() {
  // Logged before the lock is taken, because the message may come back to this instance's Handle,
  // which locks the same mutex.
  errors::LogDebug(base::Context(), "Logger closing");
  std::unique_lock lk(mu_);
  if (!active) return {};
  active = false;
  // The copies outlive the reset below, so the bounded Close can wait for these loggers after the
  // lock is released.
  std::vector<std::shared_ptr<vorn::log::Handler>> out{accessLogger, errorLogger};
  closeLogger(accessLogger);
  accessLogger = nullptr;
  closeLogger(errorLogger);
  errorLogger = nullptr;
  return out;
}

base::Result<void> Instance::Close() {
  (void)deactivate();
  return base::Ok();
}

boost::asio::awaitable<base::Result<void>> Instance::Close(base::Duration bound) {
  // One budget serves both loggers: the second gets what the first has left of the bound.
  common::CloseBudget budget(bound);
  auto loggers = deactivate();
  for (const auto& h : loggers) {
    auto g = std::dynamic_pointer_cast<vorn::log::GeneralLogger>(h);
    if (!g) continue;
    auto r = co_await g->Close(budget.Left());
    (void)r;  // always succeeds, as Close does
  }
  co_return base::Ok();
}

void Instance::Handle(vorn::log::MessagePtr message) {
  std::shared_lock lk(mu_);
  if (!active || !message) return;
  vorn::log::MessagePtr out = message;
  if (!config.mask_address().empty()) out = std::make_shared<MaskedMsgWrapper>(message, mask4, mask6);
  // The type is tested on the original message, since the masking wrapper has a type of its own
  // and would match no branch.
  if (const auto* g = dynamic_cast<const vorn::log::GeneralMessage*>(message.get())) {
    // Lower numbers pass: with a level of 2, severities 1 and 2 are written and 3 is dropped.
    if (errorLogger && static_cast<int>(g->Severity) <= static_cast<int>(config.error_log_level())) {
      errorLogger->Handle(out);
    }
  } else if (dynamic_cast<const vorn::log::AccessMessage*>(message.get())) {
    if (accessLogger) accessLogger->Handle(out);
  } else if (dynamic_cast<const vorn::log::DNSLog*>(message.get())) {
    if (dns && accessLogger) accessLogger->Handle(out);
  }
}

base::Result<std::shared_ptr<Instance>> New(const base::Context& ctx, const Config& config) {
  // The mask is parsed before the instance is registered, so a bad setting leaves the present
  // handler in place.
  auto masks = ParseMaskAddress(config.mask_address());
  if (!masks) return base::Fail(masks.error());
  auto g = std::make_shared<Instance>(config, masks->first, masks->second);
  vorn::log::RegisterHandler(g);
  if (auto r = g->Start(); !r) return base::Fail(r.error());
  errors::LogDebug(ctx, "Logger started");
  return g;
}

void RegisterAll() {
  static std::once_flag once;
  // Concurrent callers wait here until the first has finished, so each returns with the creator
  // registered.
  std::call_once(once, [] {
    common::Must(common::RegisterConfig<Config>(
        [](const base::Context& ctx, const Config& c) -> base::Result<std::shared_ptr<Instance>> {
          return New(ctx, c);
        }));
  });
}

}  // namespace vorn::app::log
