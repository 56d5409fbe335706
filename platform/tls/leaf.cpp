#include "platform/tls/leaf.h"

#include <algorithm>

namespace platform::tls {

namespace {

// One DER element read from the front of a view.
class DerReader {
 public:
  explicit DerReader(ByteView in) : in_(in) {}

  bool Empty() const { return in_.empty(); }

  // The next element if its tag is `tag`; its contents in `out`.
  bool Read(uint8_t tag, ByteView& out) {
    if (!Peek(tag)) return false;
    size_t at = 1;
    size_t len = in_[at++];
    if (len & 0x80) {
      const size_t n = len & 0x7f;
      // Indefinite (0x80) and anything past four length bytes are not DER here.
      if (n == 0 || n > 4 || in_.size() - at < n || in_[at] == 0) return false;
      len = 0;
      for (size_t i = 0; i < n; ++i) len = len << 8 | in_[at++];
      if (len < 0x80) return false;  // the short form was due
    }
    if (in_.size() - at < len) return false;
    out = in_.subspan(at, len);
    in_ = in_.subspan(at + len);
    return true;
  }

  // The next element, when its tag is `tag`; nothing read otherwise.
  bool Optional(uint8_t tag, ByteView& out, bool& bad) {
    if (!Peek(tag)) return false;
    if (!Read(tag, out)) bad = true;
    return !bad;
  }

  bool Skip(uint8_t tag) {
    ByteView unused;
    return Read(tag, unused);
  }

 private:
  bool Peek(uint8_t tag) const { return in_.size() >= 2 && in_[0] == tag; }

  ByteView in_;
};

constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kInteger = 0x02;
constexpr uint8_t kBitString = 0x03;
constexpr uint8_t kOctetString = 0x04;
constexpr uint8_t kOid = 0x06;
constexpr uint8_t kBoolean = 0x01;

// AlgorithmIdentifier: the OID, and whether parameters follow it (at most one element).
bool Algorithm(ByteView alg, ByteView& oid, bool& params) {
  DerReader r(alg);
  if (!r.Read(kOid, oid) || oid.empty()) return false;
  params = !r.Empty();
  return true;
}

// A BIT STRING's contents without the unused-bits octet, which must be zero.
bool Bits(ByteView contents, ByteView& out) {
  if (contents.empty() || contents[0] != 0) return false;
  out = contents.subspan(1);
  return true;
}

bool Extensions(ByteView wrapped, LeafFields& f) {
  DerReader outer(wrapped);
  ByteView list;
  if (!outer.Read(kSequence, list) || !outer.Empty()) return false;
  DerReader r(list);
  while (!r.Empty()) {
    ByteView ext, oid, value, critical;
    if (!r.Read(kSequence, ext)) return false;
    DerReader e(ext);
    bool bad = false;
    if (!e.Read(kOid, oid) || oid.empty()) return false;
    if (e.Optional(kBoolean, critical, bad) && critical.size() != 1) return false;
    if (bad || !e.Read(kOctetString, value) || !e.Empty()) return false;
    if (f.extension_count++ == 0) f.first_extension_value = value;
  }
  return true;
}

}  // namespace

std::optional<LeafFields> WalkLeaf(ByteView der) {
  LeafFields f;
  DerReader top(der);
  ByteView cert;
  if (!top.Read(kSequence, cert) || !top.Empty()) return std::nullopt;

  DerReader c(cert);
  ByteView tbs, sig_alg, sig;
  if (!c.Read(kSequence, tbs) || !c.Read(kSequence, sig_alg) || !c.Read(kBitString, sig) || !c.Empty())
    return std::nullopt;
  bool sig_params = false;
  if (!Algorithm(sig_alg, f.signature_algorithm, sig_params) || !Bits(sig, f.signature)) return std::nullopt;

  DerReader t(tbs);
  ByteView version, spki, ext;
  bool bad = false;
  (void)t.Optional(0xa0, version, bad);
  if (bad || !t.Skip(kInteger) || !t.Skip(kSequence) /* signature */ || !t.Skip(kSequence) /* issuer */ ||
      !t.Skip(kSequence) /* validity */ || !t.Skip(kSequence) /* subject */ || !t.Read(kSequence, spki)) {
    return std::nullopt;
  }
  ByteView unique;
  (void)t.Optional(0x81, unique, bad);
  (void)t.Optional(0x82, unique, bad);
  const bool has_ext = t.Optional(0xa3, ext, bad);
  if (bad || !t.Empty()) return std::nullopt;
  if (has_ext && !Extensions(ext, f)) return std::nullopt;

  DerReader k(spki);
  ByteView key_alg, key_bits;
  if (!k.Read(kSequence, key_alg) || !k.Read(kBitString, key_bits) || !k.Empty()) return std::nullopt;
  if (!Algorithm(key_alg, f.key_algorithm, f.key_parameters) || !Bits(key_bits, f.public_key)) return std::nullopt;
  return f;
}

ByteView Ed25519LeafKey(const LeafFields& leaf) {
  static constexpr uint8_t kEd25519[] = {0x2b, 0x65, 0x70};  // 1.3.101.112
  const ByteView want(kEd25519, sizeof kEd25519);
  if (leaf.key_parameters || leaf.public_key.size() != 32 ||
      !std::equal(leaf.key_algorithm.begin(), leaf.key_algorithm.end(), want.begin(), want.end())) {
    return {};
  }
  return leaf.public_key;
}

}  // namespace platform::tls
