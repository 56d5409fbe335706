// Fuzz target of the DNS hook's messages: queries from applications and the answers of the
// resolver they are forwarded to. Input: a query [length (2), bytes], up to four answers,
// each [flags, length (2), bytes], and a second query; flag bit 0 stamps the forwarded
// query's id into the answer (the resolver answering its query), bit 1 makes it come from
// another address. The hook takes the first query, the time-out passes, then it takes the
// second one (the first again when there is none), which its cache may answer.
//
// Rules: an application only ever gets answers under its own query's id, to its own
// question (name, type and class, as on the wire; names compared without case) when it
// asked one, and a
// blocked answer for a query with a question is a well-formed answer to it; every forward
// ends within its time-out.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/testing.h"
#include "clientcore/tovcore/dns.h"
#include "tests/fuzz/fuzz.h"
#include "vorn-core/common/buf/buffer.h"

namespace {

using namespace tov::tovcore;
using tests::fuzz::Check;
using Bytes = std::vector<uint8_t>;

// The question of a message as it stands on the wire, lower-cased; empty when there is none
// without compression.
Bytes WireQuestion(std::span<const uint8_t> m) {
  if (m.size() < 12 || (m[4] == 0 && m[5] == 0)) return {};
  size_t at = 12;
  while (at < m.size() && m[at] != 0) {
    if (m[at] >= 64) return {};
    at += 1 + m[at];
  }
  if (at + 5 > m.size()) return {};
  Bytes q(m.begin() + 12, m.begin() + static_cast<std::ptrdiff_t>(at + 5));
  for (auto& c : q) c = static_cast<uint8_t>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return q;
}

struct Answers {
  struct One {
    uint8_t flags;
    Bytes bytes;
  };
  std::vector<One> list;
};

// The resolver's side of one forwarded query.
class Resolver final : public vorn::buf::Reader, public vorn::buf::Writer {
 public:
  Resolver(std::shared_ptr<const Answers> answers, vorn::net::Destination server)
      : answers_(std::move(answers)), server_(std::move(server)) {}
  boost::asio::awaitable<base::Result<void>> WriteMultiBuffer(vorn::buf::MultiBuffer mb) override {
    for (auto& b : mb) {
      auto s = b.Bytes();
      sent_.assign(s.begin(), s.end());
    }
    vorn::buf::ReleaseMulti(mb);
    co_return base::Ok();
  }
  boost::asio::awaitable<vorn::buf::ReadResult> ReadMultiBuffer() override {
    vorn::buf::ReadResult r;
    if (next_ >= answers_->list.size()) {
      r.err = base::Eof();
      co_return r;
    }
    const auto& a = answers_->list[next_++];
    Bytes bytes = a.bytes;
    if ((a.flags & 1) && bytes.size() >= 2 && sent_.size() >= 2) std::copy_n(sent_.begin(), 2, bytes.begin());
    auto b = vorn::buf::NewWithSize(static_cast<int32_t>(std::max<size_t>(bytes.size(), 1)));
    (void)b.Write(bytes);
    b.UDP = server_;
    if (a.flags & 2) b.UDP->Port = vorn::net::Port(5353);
    r.mb.push_back(std::move(b));
    co_return r;
  }

 private:
  std::shared_ptr<const Answers> answers_;
  vorn::net::Destination server_;
  Bytes sent_;
  size_t next_ = 0;
};

void CheckBlocked(std::span<const uint8_t> query) {
  auto q = parseDNSQuestion(query);
  if (!q) return;
  Check(q->end <= query.size(), "a question that ends past the query");
  for (uint16_t t : {uint16_t{1}, uint16_t{28}, q->qtype}) {
    const Bytes a = blockedDNSResponse(query, t, q->end);
    Check(a.size() >= q->end && a[0] == query[0] && a[1] == query[1] && (a[2] & 0x80),
          "a blocked answer not to the query");
    Check(WireQuestion(a) == WireQuestion(query), "a blocked answer to another question");
    (void)answerTTL(a, q->end);
  }
}

}  // namespace

TOV_FUZZ_TARGET(tovcore_dns) {
  tests::fuzz::Input in(data, size);
  const auto query = in.Long();
  auto answers = std::make_shared<Answers>();
  const size_t count = in.U8() % 5;
  for (size_t i = 0; i < count; i++) {
    const uint8_t flags = in.U8();
    answers->list.push_back({flags, tests::fuzz::Input::Vec(in.Long())});
  }
  auto second = in.Long();
  if (second.empty()) second = query;
  const std::span<const uint8_t> queries[2] = {query, second};
  CheckBlocked(query);
  for (const auto& a : answers->list) {
    if (auto q = parseDNSQuestion(a.bytes)) (void)answerTTL(a.bytes, q->end);
  }

  base::testkit::Loop loop;
  tov::corecfg::ProtectConfig protect;
  protect.upstream = "1.1.1.1:53";
  protect.fake_dns = std::string(tov::corecfg::kFakeDNS);
  dnsHook::Options opts;
  opts.clock = &loop.clock();
  opts.dial = [answers](base::Context,
                        vorn::net::Destination server) -> boost::asio::awaitable<base::Result<vorn::transport::Link>> {
    auto r = std::make_shared<Resolver>(answers, server);
    co_return vorn::transport::Link{r, r};
  };
  auto hook = dnsHook::New(protect, opts);
  Check(hook.has_value(), "the hook does not start");

  const auto dst = *vorn::net::ParseDestination("udp:" + protect.fake_dns + ":53");
  for (const auto q : queries) {
    std::vector<Bytes> replies;
    auto reply = [&replies](std::span<const uint8_t> a) -> base::Result<void> {
      replies.emplace_back(a.begin(), a.end());
      return base::Ok();
    };
    (void)(*hook)->handle(q, dst, reply);
    loop.RunUntilIdle();
    loop.Advance(dnsHook::kForwardTimeout + std::chrono::seconds(1));
    // A message that is no query (a response, no question, a compressed name) is relayed
    // without a question to match.
    const Bytes asked = parseDNSQuestion(q) ? WireQuestion(q) : Bytes();
    for (const auto& a : replies) {
      Check(a.size() >= 2 && q.size() >= 2 && a[0] == q[0] && a[1] == q[1],
            "an answer under another id than the query's");
      if (!asked.empty()) Check(WireQuestion(a) == asked, "an answer to another question than the query's");
    }
  }
  Check((*hook)->busySlots() == 0, "a forwarded query still busy past its time-out");
  return 0;
}
