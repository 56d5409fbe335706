// The DNS wire format: header, questions and resource records, packed without name
// compression and parsed with it. Record data is kept raw, so a decoder for any record type
// can sit on top of the parser; A, AAAA and CNAME have helpers here, and OPT records
// (EDNS0) are built from their options.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorn::protocol::dns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeNS = 2;
inline constexpr uint16_t kTypeCNAME = 5;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeOPT = 41;
inline constexpr uint16_t kTypeHTTPS = 65;
inline constexpr uint16_t kClassINET = 1;

inline constexpr uint16_t kOptionClientSubnet = 8;
inline constexpr uint16_t kOptionPadding = 12;

// A name's wire form holds at most this many bytes.
inline constexpr size_t kMaxNameLength = 255;

struct Header {
  uint16_t ID = 0;
  bool Response = false;
  uint8_t OpCode = 0;
  bool Authoritative = false;
  bool Truncated = false;
  bool RecursionDesired = false;
  bool RecursionAvailable = false;
  bool AuthenticData = false;
  bool CheckingDisabled = false;
  uint8_t RCode = 0;  // the low four bits of the response code

  uint16_t Flags() const;
  static Header FromFlags(uint16_t id, uint16_t flags);
  bool operator==(const Header&) const = default;
};

struct Question {
  std::string Name;  // fully qualified, ending in "."
  uint16_t Type = 0;
  uint16_t Class = kClassINET;
  bool operator==(const Question&) const = default;
};

struct Resource {
  std::string Name;  // fully qualified
  uint16_t Type = 0;
  uint16_t Class = kClassINET;
  uint32_t TTL = 0;
  // The record data as it stands in the message. For types whose data is one name (CNAME,
  // NS, PTR) the parser stores the name uncompressed, so the data is valid outside its
  // message too.
  std::vector<uint8_t> Data;
  bool operator==(const Resource&) const = default;
};

struct Message {
  Header header;
  std::vector<Question> Questions;
  std::vector<Resource> Answers;
  std::vector<Resource> Authorities;
  std::vector<Resource> Additionals;
};

// The wire form of a text name ("a.example." or "a.example"; "." is the root). Fails on an
// empty label, a label over 63 bytes or a name over 255 bytes.
base::Result<std::vector<uint8_t>> EncodeName(std::string_view name);
// "a.example." from its uncompressed wire form; fails when malformed or when bytes follow.
base::Result<std::string> DecodeName(std::span<const uint8_t> wire);

// The message in wire form.
base::Result<std::vector<uint8_t>> Pack(const Message& m);

// Reads a message section by section, so that a caller can keep what it read before a
// malformed record. Name compression is followed only backwards, which refuses loops.
class Parser {
 public:
  explicit Parser(std::span<const uint8_t> msg) : msg_(msg) {}

  base::Result<Header> ReadHeader();
  // The next question; none at the end of the question section.
  base::Result<std::optional<Question>> NextQuestion();
  base::Result<void> SkipAllQuestions();
  // The next answer; none at the end of the answer section (earlier sections are skipped
  // first when the caller has not read them).
  base::Result<std::optional<Resource>> NextAnswer();
  base::Result<std::optional<Resource>> NextAuthority();
  base::Result<std::optional<Resource>> NextAdditional();

 private:
  base::Result<std::optional<Resource>> nextResource(int section);
  base::Result<void> skipTo(int section);
  base::Result<std::string> readName(size_t& at) const;
  base::Result<Resource> readResource();

  std::span<const uint8_t> msg_;
  size_t at_ = 0;
  bool header_read_ = false;
  uint16_t counts_[4] = {};
  uint16_t read_[4] = {};
  int section_ = 0;  // 0 questions, 1 answers, 2 authorities, 3 additionals
};

// A whole message; fails on any malformed part.
base::Result<Message> Parse(std::span<const uint8_t> msg);

// The address of an A (4 bytes) or AAAA (16 bytes) record; fails on another length.
base::Result<std::vector<uint8_t>> AddressOf(const Resource& r);
// The target name of a CNAME record.
base::Result<std::string> CNAMEOf(const Resource& r);

struct Option {
  uint16_t Code = 0;
  std::vector<uint8_t> Data;
  bool operator==(const Option&) const = default;
};

// An OPT pseudo-record (owner ".", type 41): the class is the UDP payload size, the TTL
// field the extended code, version and flags.
Resource MakeOPT(uint16_t udp_size, uint32_t ttl_field, const std::vector<Option>& options);
// The options of an OPT record; fails when they run past its data.
base::Result<std::vector<Option>> OptionsOf(const Resource& r);

}  // namespace vorn::protocol::dns
