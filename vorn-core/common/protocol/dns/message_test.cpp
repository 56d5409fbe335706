/*
 * Tests the DNS packer and parser against messages written out byte by byte. B and Cat assemble
 * the input, and the answer tests join a shared header and question with the records under test,
 * so compression pointers can be given as fixed offsets. Some tests compare exact bytes, others
 * pack and parse again or read until the first error.
 */
#include "vorn-core/common/protocol/dns/message.h"

#include <gtest/gtest.h>

namespace vorn::protocol::dns {
namespace {

using Bytes = std::vector<uint8_t>;

// Takes ints so that character and number literals can be mixed in one list.
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Announces one question and two answers, so each case that uses it is read as having two answer
// records, whatever bytes follow.
const Bytes kHeader1Q2A = B({0x12, 0x34, 0x81, 0x80, 0, 1, 0, 2, 0, 0, 0, 0});
// "www.example." at offset 12, A IN.
const Bytes kQuestion = B({3, 'w', 'w', 'w', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0, 1});

TEST(DnsMessage, PacksAQueryByteForByte) {
  Message m;
  m.header.ID = 0xBEEF;
  m.header.RecursionDesired = true;
  m.Questions.push_back({"www.example.", kTypeAAAA, kClassINET});
  // On the wire 1350 becomes 0x05 0x46 in the class field, and the data length is 7: code, length
  // and 3 padding bytes.
  m.Additionals.push_back(MakeOPT(1350, 0xE0008000, {{kOptionPadding, Bytes(3, 0)}}));
  auto got = Pack(m);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, Cat({B({0xBE, 0xEF, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 1}),
                       B({3, 'w', 'w', 'w', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 28, 0, 1}),
                       B({0, 0, 41, 0x05, 0x46, 0xE0, 0x00, 0x80, 0x00, 0, 7, 0, 12, 0, 3, 0, 0, 0})}));
  auto back = Parse(*got);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->header, m.header);
  EXPECT_EQ(back->Questions, m.Questions);
  ASSERT_EQ(back->Additionals.size(), 1u);
  auto opts = OptionsOf(back->Additionals[0]);
  ASSERT_TRUE(opts);
  EXPECT_EQ(*opts, (std::vector<Option>{{kOptionPadding, Bytes(3, 0)}}));
}

TEST(DnsMessage, Names) {
  struct Case {
    std::string text;
    bool ok;
    Bytes wire;
  };
  const std::string label63(63, 'a');
  // Three labels of 1 + 63 bytes, one of 1 + 61 and the root byte: 192 + 62 + 1 = 255. Putting "c"
  // in front makes the first label 64 bytes long, which is refused as well.
  const std::string long_name =
      label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b') + ".";  // 255 bytes
  const Case cases[] = {
      {".", true, B({0})},
      {"a.b.", true, B({1, 'a', 1, 'b', 0})},
      {"a.b", true, B({1, 'a', 1, 'b', 0})},
      {"", false, {}},
      {"a..b", false, {}},
      {label63 + "x.", false, {}},
      {long_name, true, {}},
      {"c" + long_name, false, {}},
  };
  for (const auto& c : cases) {
    auto got = EncodeName(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    if (got && !c.wire.empty()) {
      EXPECT_EQ(*got, c.wire) << c.text;
    }
    // Decoded names end in a dot, so "a.b" would come back as "a.b." and is left out of this
    // comparison.
    if (got && c.text.back() == '.') {
      auto back = DecodeName(*got);
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, c.text);
    }
  }
}

TEST(DnsMessage, ParsesAnswers) {
  struct Case {
    const char* what;
    Bytes answers;
    std::vector<std::pair<std::string, uint16_t>> want;  // owner and type of the records read
    bool section_error;                                  // the answer section ends in an error
  };
  // A CNAME www.example. -> cdn.example. (compressed into the question name), then an A for
  // cdn.example. whose owner points into the CNAME's data.
  const Bytes cname = B({0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 6, 3, 'c', 'd', 'n', 0xC0, 16});
  const Bytes a_of_cdn = B({0xC0, 41, 0, 1, 0, 1, 0, 0, 0, 30, 0, 4, 192, 0, 2, 1});
  // Offsets follow from that layout: 47 is the second record's own owner name, 60 lies ahead of
  // the record at 29, and 29 is the start of the name holding the pointer.
  const Case cases[] = {
      {"cname chain", Cat({cname, a_of_cdn}), {{"www.example.", kTypeCNAME}, {"cdn.example.", kTypeA}}, false},
      {"pointer to itself",
       Cat({cname, B({0xC0, 47, 0, 1, 0, 1, 0, 0, 0, 30, 0, 4, 1, 2, 3, 4})}),
       {{"www.example.", kTypeCNAME}},
       true},
      {"forward pointer", Cat({B({0xC0, 60, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4}), a_of_cdn}), {}, true},
      {"pointer back to the start of its own name",
       Cat({B({1, 'y', 0xC0, 29, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4}), a_of_cdn}),
       {},
       true},
      {"data runs past the end", B({0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 1, 0, 9, 1, 2}), {}, true},
      {"reserved label bits", B({0x80, 12, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4}), {}, true},
  };
  for (const auto& c : cases) {
    const Bytes msg = Cat({kHeader1Q2A, kQuestion, c.answers});
    Parser p(msg);
    auto h = p.ReadHeader();
    ASSERT_TRUE(h) << c.what;
    EXPECT_EQ(h->ID, 0x1234);
    EXPECT_TRUE(h->Response);
    auto q = p.NextQuestion();
    ASSERT_TRUE(q && *q) << c.what;
    EXPECT_EQ(**q, (Question{"www.example.", kTypeA, kClassINET}));
    std::vector<std::pair<std::string, uint16_t>> got;
    bool failed = false;
    while (true) {
      auto r = p.NextAnswer();
      if (!r) {
        // Records read before the error stay in `got`, so a case can expect both a record and a
        // failure.
        failed = true;
        break;
      }
      if (!*r) break;
      got.emplace_back((*r)->Name, (*r)->Type);
      if ((*r)->Type == kTypeCNAME) {
        EXPECT_EQ(CNAMEOf(**r).value_or(""), "cdn.example.") << c.what;
      }
    }
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_EQ(failed, c.section_error) << c.what;
    // Parse returns no partial message: one bad answer fails it even when the loop above kept a
    // record.
    EXPECT_EQ(Parse(msg).has_value(), !c.section_error) << c.what;
  }
}

TEST(DnsMessage, HeaderFlagsAndShortMessages) {
  // Truncated, rcode 3, recursion available.
  const Bytes tc = B({0, 7, 0x83, 0x83, 0, 0, 0, 0, 0, 0, 0, 0});
  auto h = Parser(tc).ReadHeader();
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->Truncated);
  EXPECT_TRUE(h->RecursionDesired);
  EXPECT_TRUE(h->RecursionAvailable);
  EXPECT_EQ(h->RCode, 3);
  // 0x8000 + 0x0200 + 0x0100 + 0x0080 + 3 gives back the same 0x8383.
  EXPECT_EQ(h->Flags(), 0x8383);
  const Bytes short_header = B({0, 7, 0x81});
  EXPECT_FALSE(Parser(short_header).ReadHeader());
  // A question count that the bytes do not hold.
  const Bytes short_question = B({0, 7, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'a'});
  Parser p(short_question);
  // The header alone is fine, since its counts are not compared with the message size; the failure
  // comes when label "a" announces 3 bytes and only 1 is left.
  ASSERT_TRUE(p.ReadHeader());
  EXPECT_FALSE(p.SkipAllQuestions());
}

TEST(DnsMessage, KeepsUnknownTypesRaw) {
  // An HTTPS record (type 65): priority 1, target ".", one key (alpn "h2").
  const Bytes rdata = B({0, 1, 0, 0, 1, 0, 3, 2, 'h', '2'});
  Message m;
  m.header.Response = true;
  m.Answers.push_back({"example.", kTypeHTTPS, kClassINET, 300, rdata});
  auto packed = Pack(m);
  ASSERT_TRUE(packed);
  auto back = Parse(*packed);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->Answers.size(), 1u);
  EXPECT_EQ(back->Answers[0].Data, rdata);
  // The type is neither A nor AAAA, so the helper refuses the record.
  EXPECT_FALSE(AddressOf(back->Answers[0]));
}

}  // namespace
}  // namespace vorn::protocol::dns
