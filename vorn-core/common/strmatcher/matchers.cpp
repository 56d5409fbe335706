/*
 * Tests domain names and other texts against patterns, singly or in numbered groups. New turns a
 * kind byte and a pattern into one matcher. MatcherGroup numbers the matchers it is given and
 * files each by kind: full patterns in a hash lookup, domain patterns in a trie of labels, the
 * rest in a list tried one by one. Its Match gathers the ids from all three. IndexMatcherGroup
 * chains whole matchers and shifts their ids so that they stay distinct across the chain.
 */
#include <re2/re2.h>

#include "vorn-core/common/strmatcher/strmatcher.h"

namespace vorn::strmatcher {
namespace {

class FullMatcher final : public Matcher {
 public:
  explicit FullMatcher(std::string p) : p_(std::move(p)) {}
  bool Match(std::string_view text) const override { return text == p_; }
  std::string String() const override { return "full:" + p_; }
  Type Kind() const override { return Type::Full; }
  const std::string& Pattern() const override { return p_; }

 private:
  std::string p_;
};

class SubstrMatcher final : public Matcher {
 public:
  explicit SubstrMatcher(std::string p) : p_(std::move(p)) {}
  bool Match(std::string_view text) const override { return text.find(p_) != std::string_view::npos; }
  std::string String() const override { return "keyword:" + p_; }
  Type Kind() const override { return Type::Substr; }
  const std::string& Pattern() const override { return p_; }

 private:
  std::string p_;
};

class DomainMatcher final : public Matcher {
 public:
  explicit DomainMatcher(std::string p) : p_(std::move(p)) {}
  bool Match(std::string_view text) const override {
    if (!text.ends_with(p_)) return false;
    size_t rest = text.size() - p_.size();
    return rest == 0 || text[rest - 1] == '.';
  }
  std::string String() const override { return "domain:" + p_; }
  Type Kind() const override { return Type::Domain; }
  const std::string& Pattern() const override { return p_; }

 private:
  std::string p_;
};

}  // namespace

RegexMatcher::RegexMatcher(std::string pattern) : pattern_(std::move(pattern)) {}
RegexMatcher::~RegexMatcher() = default;

// Compiles on first use and keeps the outcome, good or bad, for later calls. call_once lets
// concurrent Match calls share one compilation, and reg_ is set even for a bad pattern, so ok()
// can be asked afterwards.
base::Result<void> RegexMatcher::Compile() const {
  std::call_once(once_, [this] {
    RE2::Options opts;
    opts.set_log_errors(false);
    reg_ = std::make_unique<RE2>(pattern_, opts);
  });
  if (!reg_->ok()) return base::Fail(reg_->error());
  return {};
}

bool RegexMatcher::Match(std::string_view text) const {
  // A pattern that does not compile matches nothing.
  if (!Compile()) return false;
  // The search is unanchored: a pattern without ^ or $ may match anywhere in the text.
  return RE2::PartialMatch(text, *reg_);
}

base::Result<std::shared_ptr<Matcher>> New(uint8_t kind, std::string pattern) {
  switch (kind) {
    case static_cast<uint8_t>(Type::Full):
      return std::make_shared<FullMatcher>(std::move(pattern));
    case static_cast<uint8_t>(Type::Substr):
      return std::make_shared<SubstrMatcher>(std::move(pattern));
    case static_cast<uint8_t>(Type::Domain):
      return std::make_shared<DomainMatcher>(std::move(pattern));
    case static_cast<uint8_t>(Type::Regex): {
      auto m = std::make_shared<RegexMatcher>(std::move(pattern));
      // Compiling now turns a bad pattern into an error here, instead of a matcher that silently
      // matches nothing.
      if (auto r = m->Compile(); !r) return std::unexpected(r.error());
      return m;
    }
    default:
      return base::Fail("unk type");
  }
}

// The result points into the group's own table, so it must not outlive the group. Null means no
// pattern equals the text.
const std::vector<uint32_t>* FullMatcherGroup::Match(std::string_view text) const {
  auto it = matchers_.find(std::string(text));
  if (it == matchers_.end()) return nullptr;
  return &it->second;
}

DomainMatcherGroup::DomainMatcherGroup() : root_(std::make_unique<Node>()) {}
DomainMatcherGroup::~DomainMatcherGroup() = default;

// Walks the labels from the right, making missing nodes: "a.b.com" goes through "com", "b" and
// "a", and the id lands on the last. Names with a common suffix share nodes.
void DomainMatcherGroup::Add(std::string_view pattern, uint32_t id) {
  Node* node = root_.get();
  size_t end = pattern.size();
  while (true) {
    // With end at 0, end - 1 would wrap and search the whole pattern again; a leading dot leads
    // here and yields an empty label.
    size_t dot = end == 0 ? std::string_view::npos : pattern.rfind('.', end - 1);
    size_t start = dot == std::string_view::npos ? 0 : dot + 1;
    std::string_view label = pattern.substr(start, end - start);
    auto it = node->sub.find(label);
    if (it == node->sub.end()) it = node->sub.emplace(std::string(label), std::make_unique<Node>()).first;
    node = it->second.get();
    if (dot == std::string_view::npos) break;
    end = dot;
  }
  // A pattern added twice keeps both ids on its node.
  node->values.push_back(id);
}

// Follows the text's labels from the right until one has no node, noting each node on the way that
// ends a pattern.
std::vector<uint32_t> DomainMatcherGroup::Match(std::string_view text) const {
  if (text.empty() || root_->sub.empty()) return {};
  std::vector<const std::vector<uint32_t>*> found;
  const Node* node = root_.get();
  size_t end = text.size();
  while (true) {
    if (node->sub.empty()) break;
    size_t dot = end == 0 ? std::string_view::npos : text.rfind('.', end - 1);
    size_t start = dot == std::string_view::npos ? 0 : dot + 1;
    auto it = node->sub.find(text.substr(start, end - start));
    if (it == node->sub.end()) break;
    node = it->second.get();
    if (!node->values.empty()) found.push_back(&node->values);
    if (dot == std::string_view::npos) break;
    end = dot;
  }
  std::vector<uint32_t> out;
  for (auto it = found.rbegin(); it != found.rend(); ++it) out.insert(out.end(), (*it)->begin(), (*it)->end());
  return out;
}

uint32_t MatcherGroup::Add(std::shared_ptr<Matcher> m) {
  ++count_;
  uint32_t id = count_;
  switch (m->Kind()) {
    case Type::Domain:
      domain_.Add(m->Pattern(), id);
      break;
    case Type::Full:
      full_.Add(m->Pattern(), id);
      break;
    default:
      // Substring and regex patterns have no index, so each one adds a test to every Match.
      other_.push_back(MatcherEntry{std::move(m), id});
  }
  return id;
}

// Ids come out as full, then domain, then the others in order of adding, so they are not sorted by
// number.
std::vector<uint32_t> MatcherGroup::Match(std::string_view text) const {
  std::vector<uint32_t> out;
  if (const auto* ids = full_.Match(text)) out = *ids;
  auto dom = domain_.Match(text);
  out.insert(out.end(), dom.begin(), dom.end());
  for (const auto& e : other_) {
    if (e.M->Match(text)) out.push_back(e.Id);
  }
  return out;
}

std::vector<uint32_t> IndexMatcherGroup::Match(std::string_view text) const {
  uint32_t offset = 0;
  for (const auto& m : Matchers) {
    auto ids = m->Match(text);
    if (!ids.empty()) {
      // Ids of earlier matchers fill the range below offset: after a first matcher of size 3, id 2
      // of the second becomes 5. The first matcher with a hit ends the search.
      for (auto& id : ids) id += offset;
      return ids;
    }
    offset += m->Size();
  }
  return {};
}

uint32_t IndexMatcherGroup::Size() const {
  uint32_t n = 0;
  for (const auto& m : Matchers) n += m->Size();
  return n;
}

}  // namespace vorn::strmatcher
