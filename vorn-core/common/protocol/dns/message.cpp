/*
 * Converts DNS messages between wire bytes and structs. Pack writes the header, the questions and
 * the three record sections in wire order, spelling each name out in full. In the other direction
 * Parser moves a cursor over the caller's bytes, which must outlive it, and uses the header's four
 * counts to tell where a section ends. It only goes forward, so sections have to be asked for in
 * message order; Parse does that and collects everything. The cursor and the per-section tally
 * change only after a whole item was read, so a failed read leaves the parser at the same item.
 */
#include "vorn-core/common/protocol/dns/message.h"

namespace vorn::protocol::dns {
namespace {

constexpr size_t kHeaderLength = 12;

void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  PutU16(out, static_cast<uint16_t>(v >> 16));
  PutU16(out, static_cast<uint16_t>(v));
}

// Neither getter checks bounds: callers first make sure that 2 or 4 bytes remain at the offset.
uint16_t GetU16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint16_t>(b[at]) << 8 | b[at + 1]);
}

uint32_t GetU32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(GetU16(b, at)) << 16 | GetU16(b, at + 2);
}

base::Error Short(std::string_view what) { return base::Error::New("dns: message too short for " + std::string(what)); }

// Data of these types may hold a compression pointer, which readResource expands. Other types keep
// their bytes as they came, so a pointer inside them still refers to offsets in the source
// message.
bool NameOnlyData(uint16_t type) { return type == kTypeCNAME || type == kTypeNS || type == 12 /* PTR */; }

// May leave a partly written record in `out` when it fails; Pack then drops the whole buffer.
base::Result<void> PutResource(std::vector<uint8_t>& out, const Resource& r) {
  BASE_ASSIGN_OR_RETURN(auto name, EncodeName(r.Name));
  out.insert(out.end(), name.begin(), name.end());
  PutU16(out, r.Type);
  PutU16(out, r.Class);
  PutU32(out, r.TTL);
  // The length field has 16 bits: without this check 65536 bytes of data would be announced as 0.
  if (r.Data.size() > 0xFFFF) return base::Fail("dns: record data too long");
  PutU16(out, static_cast<uint16_t>(r.Data.size()));
  out.insert(out.end(), r.Data.begin(), r.Data.end());
  return base::Ok();
}

}  // namespace

uint16_t Header::Flags() const {
  uint16_t f = 0;
  if (Response) f |= 0x8000;
  // The mask keeps an oversized opcode from spilling into the response bit above it.
  f |= static_cast<uint16_t>((OpCode & 0xF) << 11);
  if (Authoritative) f |= 0x0400;
  if (Truncated) f |= 0x0200;
  if (RecursionDesired) f |= 0x0100;
  if (RecursionAvailable) f |= 0x0080;
  if (AuthenticData) f |= 0x0020;
  if (CheckingDisabled) f |= 0x0010;
  f |= RCode & 0xF;
  return f;
}

// Inverse of Flags except for bit 0x0040, which has no field and is therefore lost. For example
// 0x8183 gives Response, RecursionDesired, RecursionAvailable and RCode 3, and Flags turns these
// back into 0x8183.
Header Header::FromFlags(uint16_t id, uint16_t f) {
  Header h;
  h.ID = id;
  h.Response = f & 0x8000;
  h.OpCode = static_cast<uint8_t>((f >> 11) & 0xF);
  h.Authoritative = f & 0x0400;
  h.Truncated = f & 0x0200;
  h.RecursionDesired = f & 0x0100;
  h.RecursionAvailable = f & 0x0080;
  h.AuthenticData = f & 0x0020;
  h.CheckingDisabled = f & 0x0010;
  h.RCode = static_cast<uint8_t>(f & 0xF);
  return h;
}

base::Result<std::vector<uint8_t>> EncodeName(std::string_view name) {
  std::vector<uint8_t> out;
  if (name.empty()) return base::Fail("dns: empty name");
  if (name == ".") return std::vector<uint8_t>{0};
  if (name.back() == '.') name.remove_suffix(1);
  size_t start = 0;
  // The bound is inclusive so that a leftover trailing dot is caught: "a.." loses one dot, and
  // after label "a" start equals the size 2, which yields an empty label and fails. After a proper
  // last label start is size + 1 and the loop ends.
  while (start <= name.size()) {
    size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    const size_t len = end - start;
    if (len == 0) return base::Fail("dns: empty label in name " + std::string(name));
    if (len > 63) return base::Fail("dns: label over 63 bytes in name " + std::string(name));
    out.push_back(static_cast<uint8_t>(len));
    out.insert(out.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
               name.begin() + static_cast<std::ptrdiff_t>(end));
    start = end + 1;
  }
  out.push_back(0);
  // The limit covers the length bytes and the closing zero, not just the text.
  if (out.size() > kMaxNameLength) return base::Fail("dns: name over 255 bytes");
  return out;
}

base::Result<std::string> DecodeName(std::span<const uint8_t> wire) {
  std::string name;
  size_t at = 0;
  while (true) {
    if (at >= wire.size()) return base::Fail(Short("name"));
    const uint8_t len = wire[at];
    if (len == 0) {
      ++at;
      break;
    }
    // Values above 63 have at least one of the top two bits set, which marks a pointer or a
    // reserved label type; there is no message here to follow a pointer in.
    if (len > 63) return base::Fail("dns: compressed or bad label in uncompressed name");
    if (at + 1 + len > wire.size()) return base::Fail(Short("name"));
    for (size_t i = 0; i < len; ++i) {
      // The text form could not tell this dot from a separator, and encoding it again would give
      // two labels.
      if (wire[at + 1 + i] == '.') return base::Fail("dns: label holds a dot");
    }
    name.append(reinterpret_cast<const char*>(wire.data() + at + 1), len);
    name.push_back('.');
    at += 1 + len;
  }
  if (at != wire.size()) return base::Fail("dns: bytes after name");
  if (at > kMaxNameLength) return base::Fail("dns: name over 255 bytes");
  return name.empty() ? std::string(".") : name;
}

base::Result<std::vector<uint8_t>> Pack(const Message& m) {
  std::vector<uint8_t> out;
  out.reserve(512);
  // Each count is a 16-bit header field, so a larger section would be written with a wrapped
  // count.
  if (m.Questions.size() > 0xFFFF || m.Answers.size() > 0xFFFF || m.Authorities.size() > 0xFFFF ||
      m.Additionals.size() > 0xFFFF)
    return base::Fail("dns: too many records");
  PutU16(out, m.header.ID);
  PutU16(out, m.header.Flags());
  PutU16(out, static_cast<uint16_t>(m.Questions.size()));
  PutU16(out, static_cast<uint16_t>(m.Answers.size()));
  PutU16(out, static_cast<uint16_t>(m.Authorities.size()));
  PutU16(out, static_cast<uint16_t>(m.Additionals.size()));
  for (const auto& q : m.Questions) {
    BASE_ASSIGN_OR_RETURN(auto name, EncodeName(q.Name));
    out.insert(out.end(), name.begin(), name.end());
    PutU16(out, q.Type);
    PutU16(out, q.Class);
  }
  // The wire has no section markers; a reader assigns records to sections by the counts alone, so
  // this order must match the counts above.
  for (const auto* sec : {&m.Answers, &m.Authorities, &m.Additionals}) {
    for (const auto& r : *sec) BASE_RETURN_IF_ERROR(PutResource(out, r));
  }
  return out;
}

// Call it before reading items, if at all: it puts the cursor at byte 12 but leaves the tallies
// and the current section alone. The other readers call it themselves when it has not run.
base::Result<Header> Parser::ReadHeader() {
  if (msg_.size() < kHeaderLength) return base::Fail(Short("header"));
  Header h = Header::FromFlags(GetU16(msg_, 0), GetU16(msg_, 2));
  for (int i = 0; i < 4; ++i) counts_[i] = GetU16(msg_, 4 + 2 * static_cast<size_t>(i));
  at_ = kHeaderLength;
  header_read_ = true;
  return h;
}

// Reads the name at `at`, following pointers, and moves `at` past the bytes the name takes up in
// place. `at` may already have moved when a later step fails, so callers pass a copy of the
// cursor.
base::Result<std::string> Parser::readName(size_t& at) const {
  std::string name;
  size_t pos = at;
  size_t wire_len = 0;
  bool jumped = false;
  // Every pointer must lead strictly backwards from the label that holds it, so a chain
  // of pointers ends; a loop is refused as a forward pointer.
  size_t floor = pos;
  while (true) {
    if (pos >= msg_.size()) return base::Fail(Short("name"));
    const uint8_t len = msg_[pos];
    if ((len & 0xC0) == 0xC0) {
      if (pos + 1 >= msg_.size()) return base::Fail(Short("name"));
      const size_t target = static_cast<size_t>(len & 0x3F) << 8 | msg_[pos + 1];
      // floor is the start of the current run of labels, not the position of the pointer. A name
      // at 29 made of label "y" and a pointer to 29 is refused although the pointer itself sits at
      // 31. As floor shrinks with each jump, the chain must end.
      if (target >= floor) return base::Fail("dns: name compression pointer does not point backwards");
      // Only the first pointer ends the name in place; what follows a jump belongs to an earlier
      // part of the message.
      if (!jumped) at = pos + 2;
      jumped = true;
      pos = target;
      floor = target;
      continue;
    }
    if ((len & 0xC0) != 0) return base::Fail("dns: reserved label type in name");
    if (len == 0) {
      if (!jumped) at = pos + 1;
      wire_len += 1;
      break;
    }
    if (pos + 1 + len > msg_.size()) return base::Fail(Short("name"));
    // A dot inside a label has no text form here: such names are refused.
    for (size_t i = 0; i < len; ++i) {
      if (msg_[pos + 1 + i] == '.') return base::Fail("dns: label holds a dot");
    }
    wire_len += 1 + len;
    // The 1 reserves room for the root byte. Counting expanded labels also bounds what a short
    // chain of pointers can produce.
    if (wire_len + 1 > kMaxNameLength) return base::Fail("dns: name over 255 bytes");
    name.append(reinterpret_cast<const char*>(msg_.data() + pos + 1), len);
    name.push_back('.');
    pos += 1 + len;
  }
  return name.empty() ? std::string(".") : name;
}

base::Result<std::optional<Question>> Parser::NextQuestion() {
  if (!header_read_) BASE_RETURN_IF_ERROR(ReadHeader());
  // Running out of questions does not leave the section; SkipAllQuestions does that.
  if (section_ != 0 || read_[0] >= counts_[0]) return std::optional<Question>();
  size_t at = at_;
  BASE_ASSIGN_OR_RETURN(auto name, readName(at));
  if (at + 4 > msg_.size()) return base::Fail(Short("question"));
  Question q{std::move(name), GetU16(msg_, at), GetU16(msg_, at + 2)};
  at_ = at + 4;
  ++read_[0];
  return std::optional<Question>(std::move(q));
}

base::Result<void> Parser::SkipAllQuestions() {
  while (true) {
    BASE_ASSIGN_OR_RETURN(auto q, NextQuestion());
    if (!q) break;
  }
  // A parser already in a later section must not be moved back to the answers.
  if (section_ == 0) section_ = 1;
  return base::Ok();
}

base::Result<Resource> Parser::readResource() {
  size_t at = at_;
  Resource r;
  BASE_ASSIGN_OR_RETURN(r.Name, readName(at));
  // The fixed part is type, class, TTL and data length: 2 + 2 + 4 + 2 bytes.
  if (at + 10 > msg_.size()) return base::Fail(Short("resource header"));
  r.Type = GetU16(msg_, at);
  r.Class = GetU16(msg_, at + 2);
  r.TTL = GetU32(msg_, at + 4);
  const size_t len = GetU16(msg_, at + 8);
  at += 10;
  if (at + len > msg_.size()) return base::Fail(Short("resource data"));
  if (NameOnlyData(r.Type)) {
    size_t name_at = at;
    BASE_ASSIGN_OR_RETURN(auto target, readName(name_at));
    // A pointer-expanded name must still end exactly where the record's length says, so a name
    // that is shorter or longer than the data fails.
    if (name_at != at + len) return base::Fail("dns: bytes after the name in record data");
    BASE_ASSIGN_OR_RETURN(r.Data, EncodeName(target));
  } else {
    r.Data.assign(msg_.begin() + static_cast<std::ptrdiff_t>(at), msg_.begin() + static_cast<std::ptrdiff_t>(at + len));
  }
  // Advance by the length on the wire, not by r.Data.size(): "cdn" plus a pointer to "example."
  // takes 6 bytes here but 13 once expanded.
  at_ = at + len;
  return r;
}

// Brings the parser to the start of `section`, or does nothing when it is already there or past
// it. Records have no index, so skipped ones are parsed in full, and a malformed one makes the
// skip fail.
base::Result<void> Parser::skipTo(int section) {
  if (!header_read_) BASE_RETURN_IF_ERROR(ReadHeader());
  if (section_ == 0 && section > 0) BASE_RETURN_IF_ERROR(SkipAllQuestions());
  while (section_ < section) {
    while (read_[section_] < counts_[section_]) {
      BASE_ASSIGN_OR_RETURN(auto r, readResource());
      (void)r;
      ++read_[section_];
    }
    ++section_;
  }
  return base::Ok();
}

base::Result<std::optional<Resource>> Parser::nextResource(int section) {
  BASE_RETURN_IF_ERROR(skipTo(section));
  // Asking for a section that was already left, such as answers after authorities, gives none
  // rather than an error.
  if (section_ != section || read_[section] >= counts_[section]) return std::optional<Resource>();
  BASE_ASSIGN_OR_RETURN(auto r, readResource());
  ++read_[section];
  return std::optional<Resource>(std::move(r));
}

base::Result<std::optional<Resource>> Parser::NextAnswer() { return nextResource(1); }
base::Result<std::optional<Resource>> Parser::NextAuthority() { return nextResource(2); }
base::Result<std::optional<Resource>> Parser::NextAdditional() { return nextResource(3); }

base::Result<Message> Parse(std::span<const uint8_t> msg) {
  Parser p(msg);
  Message m;
  BASE_ASSIGN_OR_RETURN(m.header, p.ReadHeader());
  while (true) {
    BASE_ASSIGN_OR_RETURN(auto q, p.NextQuestion());
    if (!q) break;
    m.Questions.push_back(std::move(*q));
  }
  // Ascending order is required, as the parser cannot go back. The first NextAnswer finds no
  // questions left and switches the section. Bytes after the last counted record are not looked
  // at.
  for (auto [vec, sec] : {std::pair{&m.Answers, 1}, {&m.Authorities, 2}, {&m.Additionals, 3}}) {
    while (true) {
      base::Result<std::optional<Resource>> r = sec == 1   ? p.NextAnswer()
                                                : sec == 2 ? p.NextAuthority()
                                                           : p.NextAdditional();
      if (!r) return base::Fail(r.error());
      if (!*r) break;
      vec->push_back(std::move(**r));
    }
  }
  return m;
}

base::Result<std::vector<uint8_t>> AddressOf(const Resource& r) {
  if (r.Type == kTypeA && r.Data.size() == 4) return r.Data;
  if (r.Type == kTypeAAAA && r.Data.size() == 16) return r.Data;
  return base::Fail("dns: bad address record of " + std::to_string(r.Data.size()) + " bytes");
}

base::Result<std::string> CNAMEOf(const Resource& r) {
  if (r.Type != kTypeCNAME) return base::Fail("dns: not a CNAME record");
  // DecodeName takes no pointers, which works for parsed records because readResource stored the
  // target expanded.
  return DecodeName(r.Data);
}

Resource MakeOPT(uint16_t udp_size, uint32_t ttl_field, const std::vector<Option>& options) {
  Resource r;
  r.Name = ".";
  r.Type = kTypeOPT;
  r.Class = udp_size;
  r.TTL = ttl_field;
  // Options are laid end to end as code, length and data: a padding option of 3 bytes becomes 0,
  // 12, 0, 3, 0, 0, 0.
  for (const auto& o : options) {
    PutU16(r.Data, o.Code);
    PutU16(r.Data, static_cast<uint16_t>(o.Data.size()));
    r.Data.insert(r.Data.end(), o.Data.begin(), o.Data.end());
  }
  return r;
}

// Does not check the record type, so the caller picks OPT records. Empty data gives an empty list.
base::Result<std::vector<Option>> OptionsOf(const Resource& r) {
  std::vector<Option> out;
  size_t at = 0;
  while (at < r.Data.size()) {
    if (at + 4 > r.Data.size()) return base::Fail(Short("option"));
    Option o;
    o.Code = GetU16(r.Data, at);
    const size_t len = GetU16(r.Data, at + 2);
    at += 4;
    if (at + len > r.Data.size()) return base::Fail(Short("option data"));
    o.Data.assign(r.Data.begin() + static_cast<std::ptrdiff_t>(at),
                  r.Data.begin() + static_cast<std::ptrdiff_t>(at + len));
    at += len;
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace vorn::protocol::dns
