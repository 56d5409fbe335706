// Fuzz target of the DNS message parser: any bytes as a message, read whole and section by
// section.
//
// Rules: the section-by-section reader keeps, before it fails, the same records that the
// whole-message parse returns; a message that parses packs again, and the packed form
// parses to the same records.
#include "tests/fuzz/fuzz.h"
#include "vorn-core/common/protocol/dns/message.h"

using namespace vorn::protocol::dns;
using tests::fuzz::Check;

TOV_FUZZ_TARGET(dns_response) {
  std::span<const uint8_t> msg(data, size);
  Parser p(msg);
  std::vector<Resource> answers;
  if (p.ReadHeader() && p.SkipAllQuestions()) {
    while (true) {
      auto r = p.NextAnswer();
      if (!r || !*r) break;
      (void)AddressOf(**r);
      (void)CNAMEOf(**r);
      answers.push_back(std::move(**r));
    }
  }
  auto whole = Parse(msg);
  if (!whole) return 0;
  Check(whole->Answers == answers, "the section reader and the whole parse disagree on the answers");
  for (const auto& r : whole->Additionals) {
    if (r.Type == kTypeOPT) (void)OptionsOf(r);
  }
  auto packed = Pack(*whole);
  Check(packed.has_value(), "a message that parses does not pack");
  auto again = Parse(*packed);
  Check(again.has_value(), "a packed message does not parse");
  Check(again->header == whole->header && again->Questions == whole->Questions && again->Answers == whole->Answers &&
            again->Authorities == whole->Authorities && again->Additionals == whole->Additionals,
        "a packed message parses to other records");
  return 0;
}
