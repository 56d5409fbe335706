/*
 * Checks the text forms of values, the typed protobuf envelope and the two-byte number helpers. A
 * table pairs values with their expected texts. The envelope tests wrap a TypedMessage in another
 * one, as it is itself a linked message type and needs no further schema. The number tests use
 * small in-memory streams that fit the reader and writer templates.
 */
#include <gtest/gtest.h>

#include <deque>

#include "vorn-core/common/serial/string.h"
#include "vorn-core/common/serial/typed_message.h"
#include "vorn-core/common/serial/uint16.h"

namespace vorn::serial {
namespace {

// Has a String() member but no conversion to text, so a Value must take it through the kept-object
// constructor.
struct Named {
  std::string String() const { return "named"; }
};

TEST(ToString, TextFormsOfValues) {
  const std::string text = "pointed";
  const std::string* none_text = nullptr;
  struct Case {
    Value v;
    std::string want;
  };
  // The two null rows use different constructors: a bare nullptr has its own, the typed one goes
  // through the string pointer. 4000000000 is above the signed 32-bit maximum of 2147483647, so it
  // would come out negative if narrowed to int.
  const Case cases[] = {
      {Value(), ""},
      {Value(nullptr), ""},
      {Value("text"), "text"},
      {Value(&text), "pointed"},
      {Value(none_text), ""},
      {Value(Named{}), "named"},
      {Value(base::Error::New("boom")), "boom"},
      {Value(uint32_t{4000000000u}), "4000000000"},
      {Value(-17), "-17"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(1.5), "1.5"},
      {Value(std::vector<int>{1, 2, 3}), "[1 2 3]"},
      {Value(std::vector<std::string>{}), "[]"},
      {Value(std::vector<Value>{Value("a"), Value(Named{}), Value(7)}), "[a named 7]"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToString(c.v), c.want);
  EXPECT_EQ(Concat("a", 1, "b", Named{}, true), "a1bnamedtrue");
  EXPECT_EQ(Concat(), "");
}

TEST(TypedMessage, RoundTripThroughTheDescriptorPool) {
  TypedMessage inner;
  inner.set_type("some.Type");
  inner.set_value("\x01\x02", 2);
  auto tm = ToTypedMessage(&inner);
  ASSERT_TRUE(tm);
  EXPECT_EQ(tm->type(), "vorn.common.serial.TypedMessage");
  auto m = GetInstance(*tm);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  // The generated factory makes objects of the generated class, so the cast back to the concrete
  // type works.
  auto* back = dynamic_cast<TypedMessage*>(m->get());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->type(), "some.Type");
  EXPECT_EQ(back->value(), std::string("\x01\x02", 2));

  EXPECT_EQ(ToTypedMessage(nullptr), nullptr);
}

// Zero bytes are a valid encoding of this message with its fields at their defaults, so an
// envelope without a value is not an error.
TEST(TypedMessage, EmptyValueGivesADefaultMessage) {
  TypedMessage tm;
  tm.set_type("vorn.common.serial.TypedMessage");
  auto m = GetInstance(tm);
  ASSERT_TRUE(m.has_value());
  auto* back = dynamic_cast<TypedMessage*>(m->get());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->type(), "");
  EXPECT_EQ(back->value(), "");
}

TEST(TypedMessage, UnknownTypeAndBadBytesFail) {
  TypedMessage tm;
  tm.set_type("vorn.no.Such");
  auto m = GetInstance(tm);
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(IsNotFound(m.error()));
  EXPECT_NE(m.error().Text().find("vorn.no.Such"), std::string::npos);

  tm.set_type("vorn.common.serial.TypedMessage");
  // These bytes all have the varint continuation bit set, so the first field tag has no end and
  // parsing fails.
  tm.set_value("\xff\xff\xff", 3);
  auto bad = GetInstance(tm);
  ASSERT_FALSE(bad.has_value());
  // A known type with broken bytes must stay distinguishable from an unknown type.
  EXPECT_FALSE(IsNotFound(bad.error()));
}

// A reader over fixed bytes that hands out at most one byte per read.
struct ByteReader {
  std::deque<uint8_t> bytes;
  base::Result<size_t> Read(std::span<uint8_t> out) {
    if (bytes.empty()) return base::Fail(base::Eof());
    // Needs room for at least one byte; ReadUint16 asks for two, then for one.
    out[0] = bytes.front();
    bytes.pop_front();
    return 1;
  }
};
// Keeps each Write call as its own entry, so one write of two bytes can be told from two writes of
// one.
struct ByteWriter {
  std::vector<std::vector<uint8_t>> writes;
  base::Result<size_t> Write(std::span<const uint8_t> b) {
    writes.emplace_back(b.begin(), b.end());
    return b.size();
  }
};

TEST(Uint16, BigEndianReadsAndWrites) {
  // 0x01BB is 1 * 256 + 187 = 443. With one byte per read, ReadUint16 has to loop to collect both.
  ByteReader r{{0x01, 0xBB}};
  auto v = ReadUint16(r);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 443);

  ByteReader one{{0x01}};
  auto short_read = ReadUint16(one);
  ASSERT_FALSE(short_read.has_value());
  EXPECT_TRUE(short_read.error().Is(base::ErrorKind::kUnexpectedEof));

  ByteReader empty;
  auto end = ReadUint16(empty);
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(base::IsEof(end.error()));

  ByteWriter w;
  auto n = WriteUint16(w, 443);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 2u);
  ASSERT_EQ(w.writes.size(), 1u);
  EXPECT_EQ(w.writes[0], (std::vector<uint8_t>{0x01, 0xBB}));
}

}  // namespace
}  // namespace vorn::serial
