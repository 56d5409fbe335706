/*
 * Writes and reads type descriptions and values as a compact byte stream. Writer appends to one
 * string; Reader moves a single position forward through its input, checking the bytes left before
 * it takes them. A type is read before its value, since the value's bytes do not say what they
 * are, and Skip walks a value by following that type. A failed read does not restore the position,
 * so a Reader should be dropped after an error.
 */
#include "vorn-core/common/strmatcher/objstream.h"

namespace vorn::strmatcher::objstream {
namespace {

base::Error Truncated() { return base::Error::New("object stream: unexpected end of data"); }

// Relies on the kinds being numbered without gaps from Bool to Any; a kind added outside that
// range is rejected until these bounds change.
bool KnownKind(uint8_t k) { return k >= static_cast<uint8_t>(Kind::Bool) && k <= static_cast<uint8_t>(Kind::Any); }

}  // namespace

TypeDesc TypeDesc::ListOf(TypeDesc e) {
  TypeDesc t{.kind = Kind::List};
  t.elems.push_back(std::move(e));
  return t;
}

TypeDesc TypeDesc::MapOf(TypeDesc k, TypeDesc v) {
  TypeDesc t{.kind = Kind::Map};
  t.elems.push_back(std::move(k));
  t.elems.push_back(std::move(v));
  return t;
}

TypeDesc TypeDesc::OptionalOf(TypeDesc e) {
  TypeDesc t{.kind = Kind::Optional};
  t.elems.push_back(std::move(e));
  return t;
}

// Names and types go into parallel vectors: entry i of one belongs to entry i of the other, and
// both must stay the same length.
TypeDesc TypeDesc::RecordOf(std::string name, std::vector<std::pair<std::string, TypeDesc>> fields) {
  TypeDesc t{.kind = Kind::Record, .name = std::move(name)};
  for (auto& [n, f] : fields) {
    t.field_names.push_back(std::move(n));
    t.fields.push_back(std::move(f));
  }
  return t;
}

// Writes the description depth first. A list or optional must have one entry in elems and a map
// two, as the builders above arrange, because they are indexed unchecked.
void Writer::Type(const TypeDesc& t) {
  out_.push_back(static_cast<char>(t.kind));
  switch (t.kind) {
    case Kind::List:
    case Kind::Optional:
      Type(t.elems[0]);
      break;
    case Kind::Map:
      Type(t.elems[0]);
      Type(t.elems[1]);
      break;
    case Kind::Record:
      Str(t.name);
      Count(t.fields.size());
      for (size_t i = 0; i < t.fields.size(); ++i) {
        Str(t.field_names[i]);
        Type(t.fields[i]);
      }
      break;
    // Scalars are complete with the kind byte. So is Any, whose actual type is stored with each
    // value.
    default:
      break;
  }
}

// Seven bits go out at a time, lowest first, with the top bit set while more follow: 300 becomes
// 0xAC 0x02. Zero still takes one byte.
void Writer::Uint(uint64_t v) {
  while (v >= 0x80) {
    out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<char>(v));
}

void Writer::Int(int64_t v) {
  auto u = static_cast<uint64_t>(v);
  // Keeps small negative numbers short: 0, -1, 1, -2 map to 0, 1, 2, 3. The shift is done unsigned
  // so that no int64_t value overflows.
  Uint((u << 1) ^ (v < 0 ? ~uint64_t{0} : 0));
}

void Writer::Str(std::string_view s) {
  Uint(s.size());
  out_.append(s);
}

base::Result<uint64_t> Reader::Uint() {
  uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (at_ >= in_.size()) return base::Fail(Truncated());
    uint8_t b = in_[at_++];
    // Nine bytes have supplied 63 bits, so the tenth may add only one. A value above 1 means
    // either excess bits or a continuation flag.
    if (shift == 63 && b > 1) return base::Fail("object stream: varint overflows 64 bits");
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return v;
  }
  return base::Fail("object stream: varint overflows 64 bits");
}

base::Result<int64_t> Reader::Int() {
  auto u = Uint();
  if (!u) return base::Fail(u.error());
  // Undoes the zigzag: the low bit becomes a mask of all zeros or all ones. For 3, 1 xor all ones
  // gives -2.
  return static_cast<int64_t>((*u >> 1) ^ (~(*u & 1) + 1));
}

base::Result<bool> Reader::Bool() {
  if (at_ >= in_.size()) return base::Fail(Truncated());
  uint8_t b = in_[at_++];
  if (b > 1) return base::Fail("object stream: bad bool byte");
  return b == 1;
}

// The view points into the input and is valid only while those bytes are; callers that keep the
// text must copy it, as TypeAt does with names.
base::Result<std::string_view> Reader::Str() {
  auto n = Uint();
  if (!n) return base::Fail(n.error());
  // Compared as 64 bits before the cast and the addition, so a huge length cannot wrap the
  // position.
  if (*n > Remaining()) return base::Fail(Truncated());
  std::string_view s(reinterpret_cast<const char*>(in_.data() + at_), static_cast<size_t>(*n));
  at_ += static_cast<size_t>(*n);
  return s;
}

base::Result<uint64_t> Reader::Count() {
  auto n = Uint();
  if (!n) return base::Fail(n.error());
  if (*n > Remaining()) return base::Fail("object stream: count exceeds the data");
  return *n;
}

base::Result<void> Reader::RecordStart(const TypeDesc& t) {
  auto n = Uint();
  if (!n) return base::Fail(n.error());
  if (*n != t.fields.size()) return base::Fail("object stream: record value does not fit its type");
  return base::Ok();
}

base::Result<TypeDesc> Reader::Type() {
  // The node budget starts afresh for each top-level description, and the recursion shares it by
  // reference.
  size_t nodes = 0;
  return TypeAt(0, nodes);
}

base::Result<TypeDesc> Reader::TypeAt(int depth, size_t& nodes) {
  // Depth bounds the recursion, while the node count bounds wide types that stay shallow. The
  // outermost type is at depth 0, so kMaxDepth itself is still allowed.
  if (depth > kMaxDepth) return base::Fail("object stream: type nested too deeply");
  if (++nodes > kMaxTypeNodes) return base::Fail("object stream: type description too large");
  if (at_ >= in_.size()) return base::Fail(Truncated());
  uint8_t k = in_[at_++];
  if (!KnownKind(k)) return base::Fail("object stream: unknown type kind");
  TypeDesc t{.kind = static_cast<Kind>(k)};
  switch (t.kind) {
    case Kind::List:
    case Kind::Optional: {
      auto e = TypeAt(depth + 1, nodes);
      if (!e) return base::Fail(e.error());
      t.elems.push_back(std::move(*e));
      break;
    }
    case Kind::Map: {
      for (int i = 0; i < 2; ++i) {
        auto e = TypeAt(depth + 1, nodes);
        if (!e) return base::Fail(e.error());
        t.elems.push_back(std::move(*e));
      }
      break;
    }
    case Kind::Record: {
      auto name = Str();
      if (!name) return base::Fail(name.error());
      t.name = std::string(*name);
      auto n = Count();
      if (!n) return base::Fail(n.error());
      // Each field needs at least one node, so a larger count could not succeed; this fails before
      // any field is read.
      if (*n > kMaxTypeNodes) return base::Fail("object stream: type description too large");
      for (uint64_t i = 0; i < *n; ++i) {
        auto fname = Str();
        if (!fname) return base::Fail(fname.error());
        auto f = TypeAt(depth + 1, nodes);
        if (!f) return base::Fail(f.error());
        t.field_names.emplace_back(*fname);
        t.fields.push_back(std::move(*f));
      }
      break;
    }
    default:
      break;
  }
  return t;
}

base::Result<void> Reader::Skip(const TypeDesc& t, int depth) {
  // An Any value carries a type of its own: the depth of such types is bounded too, so a
  // chain of nested Any values cannot exhaust the stack.
  if (depth > kMaxDepth * 4) return base::Fail("object stream: value nested too deeply");
  // Each case must consume exactly the bytes of its value, or whatever is read next starts at the
  // wrong place.
  switch (t.kind) {
    case Kind::Bool: {
      auto v = Bool();
      if (!v) return base::Fail(v.error());
      return base::Ok();
    }
    case Kind::Uint:
    // Signed and unsigned values are both varints, so their length is found without undoing the
    // zigzag.
    case Kind::Int: {
      auto v = Uint();
      if (!v) return base::Fail(v.error());
      return base::Ok();
    }
    case Kind::String:
    case Kind::Bytes: {
      auto v = Str();
      if (!v) return base::Fail(v.error());
      return base::Ok();
    }
    case Kind::List:
    case Kind::Map: {
      auto n = Count();
      if (!n) return base::Fail(n.error());
      for (uint64_t i = 0; i < *n; ++i) {
        // One pass per element for a list, key then value for a map: a count of 3 skips three
        // values or six.
        for (const auto& e : t.elems) {
          auto r = Skip(e, depth + 1);
          if (!r) return r;
        }
      }
      return base::Ok();
    }
    case Kind::Record: {
      auto r = RecordStart(t);
      if (!r) return r;
      for (const auto& f : t.fields) {
        r = Skip(f, depth + 1);
        if (!r) return r;
      }
      return base::Ok();
    }
    case Kind::Optional: {
      auto present = Bool();
      if (!present) return base::Fail(present.error());
      if (!*present) return base::Ok();
      return Skip(t.elems[0], depth + 1);
    }
    case Kind::Any: {
      auto name = Str();
      if (!name) return base::Fail(name.error());
      // This description gets its own depth and node limits; only the depth argument of Skip
      // carries on through nested values.
      auto inner = Type();
      if (!inner) return base::Fail(inner.error());
      return Skip(*inner, depth + 1);
    }
  }
  return base::Fail("object stream: unknown type kind");
}

base::Result<void> Expect(const TypeDesc& t, Kind k, std::string_view what) {
  if (t.kind != k) return base::Fail("object stream: field " + std::string(what) + " has the wrong type");
  return base::Ok();
}

// Lets a reader take fields in their stored order, whatever order it knows them in. Stored fields
// b, x, a with names {a, b} give {1, -1, 0}; a field at -1 can be passed to Skip. The result is as
// long as field_names.
std::vector<int> FieldSlots(const TypeDesc& record, std::initializer_list<std::string_view> names) {
  std::vector<int> slots;
  slots.reserve(record.fields.size());
  for (const auto& fname : record.field_names) {
    int slot = -1, i = 0;
    for (auto n : names) {
      if (n == fname) slot = i;
      ++i;
    }
    slots.push_back(slot);
  }
  return slots;
}

}  // namespace vorn::strmatcher::objstream
