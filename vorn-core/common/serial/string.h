// Text forms of values: ToString and Concat, used by every message and error text of the
// core.
//
// A Value keeps a value of any kind for its text: nothing (empty text), a text, a number,
// a boolean, an error (its text), a list (its elements' texts between "[" and "]",
// separated by blanks), or any object with a String() member (its result; the object is
// copied and asked only when the text is needed).
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace vorn::serial {

template <class T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) {
    if (s) v_ = std::string(s);
  }
  // A reference to a text gives the text; none gives empty text.
  Value(const std::string* s) {
    if (s) v_ = *s;
  }
  Value(bool b) : v_(b) {}
  Value(char c) : v_(std::string(1, c)) {}
  template <std::integral T>
  requires(!std::is_same_v<T, bool> && !std::is_same_v<T, char>) Value(T n) {
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<int64_t>(n);
    } else {
      v_ = static_cast<uint64_t>(n);
    }
  }
  template <std::floating_point T>
  Value(T f) : v_(static_cast<double>(f)) {}
  Value(base::Error e) : v_(std::move(e)) {}
  template <class T>
  Value(const std::optional<T>& o) {
    if (o) *this = Value(*o);
  }
  // Objects with a String() member, kept for later.
  template <class T>
  requires(HasString<T> && !std::is_same_v<std::remove_cvref_t<T>, Value>) Value(const T& v)
      : v_(std::shared_ptr<const Holder>(std::make_shared<HolderOf<T>>(v))) {}
  template <class T>
  requires(HasString<T>) Value(const std::shared_ptr<T>& p) {
    if (p) v_ = std::shared_ptr<const Holder>(std::make_shared<HolderOf<T>>(*p));
  }
  // Lists.
  template <class T>
  requires(!HasString<T>) Value(const std::vector<T>& list) {
    std::vector<Value> out;
    out.reserve(list.size());
    for (const auto& e : list) out.emplace_back(e);
    v_ = std::move(out);
  }
  Value(std::vector<Value> list) : v_(std::move(list)) {}

  std::string String() const;
  bool IsNone() const { return std::holds_alternative<std::monostate>(v_); }
  // The kept object of type T (given as an object with String()), or nullptr.
  template <class T>
  const T* As() const {
    if (auto* h = std::get_if<std::shared_ptr<const Holder>>(&v_)) {
      if (auto* t = dynamic_cast<const HolderOf<T>*>(h->get())) return &t->value;
    }
    return nullptr;
  }
  const base::Error* AsError() const { return std::get_if<base::Error>(&v_); }

 private:
  struct Holder {
    virtual ~Holder() = default;
    virtual std::string String() const = 0;
  };
  template <class T>
  struct HolderOf final : Holder {
    explicit HolderOf(const T& v) : value(v) {}
    std::string String() const override { return std::string(value.String()); }
    T value;
  };

  std::variant<std::monostate, std::string, int64_t, uint64_t, bool, double, base::Error, std::vector<Value>,
               std::shared_ptr<const Holder>>
      v_;
};

// The text of a value.
std::string ToString(const Value& v);

// The texts of the values joined with nothing between them.
template <class... T>
std::string Concat(const T&... values) {
  std::string out;
  ((out += Value(values).String()), ...);
  return out;
}
std::string ConcatList(const std::vector<Value>& values);

}  // namespace vorn::serial
