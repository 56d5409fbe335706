// A small self-describing binary object stream: a value is written after a description of
// its type, so a reader can match record fields by name and skip what it does not know.
// Matcher groups and the cached domain-list file are kept in it.
//
// Byte rules. Unsigned integers are base-128 varints (least significant group first, at
// most ten bytes); signed ones are zigzag-mapped first. A type is one kind byte and then:
// nothing for the scalars; the element type for a list and an optional; the key and value
// types for a map; the record's name, its field count and each field's name and type for a
// record. Texts and byte strings are a varint length and the bytes. Values: a bool is one
// byte (0 or 1); a list and a map start with their element count; a record starts with its
// field count (the one of its type) and holds its fields in the type's order; an optional is
// a byte 0 (absent) or 1 and the value; an `Any` value is a registered name, a type and a
// value of that type. Every value takes at least one byte, so no count can exceed the bytes
// left, and a reader never allocates more than the input could hold.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorn::strmatcher::objstream {

enum class Kind : uint8_t {
  Bool = 1,
  Uint = 2,
  Int = 3,
  String = 4,
  Bytes = 5,
  List = 6,
  Map = 7,
  Record = 8,
  Optional = 9,
  Any = 10,
};

struct TypeDesc {
  Kind kind = Kind::Bool;
  std::string name;                      // a record's name
  std::vector<std::string> field_names;  // a record's fields, in order
  std::vector<TypeDesc> fields;          // their types
  std::vector<TypeDesc> elems;           // list and optional: {element}; map: {key, value}

  static TypeDesc Scalar(Kind k) { return TypeDesc{.kind = k}; }
  static TypeDesc ListOf(TypeDesc e);
  static TypeDesc MapOf(TypeDesc k, TypeDesc v);
  static TypeDesc OptionalOf(TypeDesc e);
  static TypeDesc RecordOf(std::string name, std::vector<std::pair<std::string, TypeDesc>> fields);
};

class Writer {
 public:
  void Type(const TypeDesc& t);
  void Uint(uint64_t v);
  void Int(int64_t v);
  void Bool(bool v) { out_.push_back(v ? 1 : 0); }
  void Str(std::string_view s);
  // The element count of a list or map, or the field count of a record.
  void Count(uint64_t n) { Uint(n); }
  std::string& Out() { return out_; }

 private:
  std::string out_;
};

// Reads from a byte span it does not own. Every failure is an error value.
class Reader {
 public:
  // Bounds of type descriptions: nesting and total size.
  static constexpr int kMaxDepth = 16;
  static constexpr size_t kMaxTypeNodes = 512;

  explicit Reader(std::span<const uint8_t> in) : in_(in) {}
  explicit Reader(std::string_view in) : in_(reinterpret_cast<const uint8_t*>(in.data()), in.size()) {}

  base::Result<TypeDesc> Type();
  base::Result<uint64_t> Uint();
  base::Result<int64_t> Int();
  base::Result<bool> Bool();
  base::Result<std::string_view> Str();
  // A count of elements: never more than the bytes left.
  base::Result<uint64_t> Count();
  // A record's field count, which must equal its type's.
  base::Result<void> RecordStart(const TypeDesc& t);
  // Reads past one value of the type.
  base::Result<void> Skip(const TypeDesc& t, int depth = 0);

  size_t Remaining() const { return in_.size() - at_; }

 private:
  base::Result<TypeDesc> TypeAt(int depth, size_t& nodes);

  std::span<const uint8_t> in_;
  size_t at_ = 0;
};

// Fails unless the type is of the kind; `what` names the field in the error.
base::Result<void> Expect(const TypeDesc& t, Kind k, std::string_view what);
// For each field of a record type, the index of its name in `names`, or -1.
std::vector<int> FieldSlots(const TypeDesc& record, std::initializer_list<std::string_view> names);

}  // namespace vorn::strmatcher::objstream
