/*
 * Turns the variant inside a Value into text and joins such texts. String picks a visitor overload
 * by the kept alternative; a list calls String again for its elements, so nested lists nest their
 * brackets, and a kept object is asked for its text at that moment.
 */
#include "vorn-core/common/serial/string.h"

#include <fmt/format.h>

namespace vorn::serial {

std::string Value::String() const {
  // An alternative added to Value's variant needs its own overload here.
  struct Visit {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t n) const { return std::to_string(n); }
    std::string operator()(uint64_t n) const { return std::to_string(n); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    // Gives the shortest text that reads back as the same number: 1.5 gives "1.5", where
    // std::to_string would give "1.500000".
    std::string operator()(double f) const { return fmt::format("{}", f); }
    std::string operator()(const base::Error& e) const { return e.Text(); }
    std::string operator()(const std::vector<Value>& list) const {
      std::string out = "[";
      for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += ' ';
        out += list[i].String();
      }
      out += ']';
      return out;
    }
    std::string operator()(const std::shared_ptr<const Holder>& h) const { return h->String(); }
  };
  return std::visit(Visit{}, v_);
}

std::string ToString(const Value& v) { return v.String(); }

std::string ConcatList(const std::vector<Value>& values) {
  std::string out;
  for (const auto& v : values) out += v.String();
  return out;
}

}  // namespace vorn::serial
