/*
 * Checks the resolver end to end against a small DNS server on loopback, and the message codec and
 * SRV ordering without any network. ServeDns replies to each datagram with what Answer builds from
 * the query, while Ask runs three lookups and leaves their outcomes in a Results for the test to
 * inspect. Answer also supplies the well-formed reply that the malformed-message test cuts short
 * and alters.
 */
#include "vorn-core/transport/internet/records.h"

#include <gtest/gtest.h>

#include <map>

#include "base/conn.h"
#include "base/task.h"
#include "base/testing/testing.h"

namespace vorn::internet {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<uint8_t>;

void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

void PutName(Bytes& b, std::string_view name) {
  while (!name.empty()) {
    const size_t dot = name.find('.');
    const auto label = name.substr(0, dot);
    b.push_back(static_cast<uint8_t>(label.size()));
    b.insert(b.end(), label.begin(), label.end());
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  }
  b.push_back(0);
}

// A DNS server on loopback with a few SRV and TXT answers; every other name is NXDOMAIN.
// The first SRV target is written as a pointer into the question.
Bytes Answer(std::span<const uint8_t> q) {
  // Walks the question's labels from just after the header, with no bounds check and no support
  // for pointers, which is enough for the queries BuildQuery writes.
  size_t at = 12;
  std::string name;
  while (q[at]) {
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(&q[at + 1]), q[at]);
    at += 1 + q[at];
  }
  const uint16_t type = static_cast<uint16_t>(q[at + 1] << 8 | q[at + 2]);
  // The name's closing zero, the type and the class make five bytes. Copying everything up to here
  // echoes the id, which Parse compares.
  const size_t qend = at + 5;
  Bytes r(q.begin(), q.begin() + static_cast<long>(qend));
  r[2] = 0x81;
  r[3] = 0x80;
  auto record = [&](uint16_t rtype, const Bytes& data) {
    // c00c points at offset 12, the question's name, so each answer belongs to the name that was
    // asked for.
    Put16(r, 0xc00c);
    Put16(r, rtype);
    Put16(r, 1);
    Put16(r, 0);
    Put16(r, 60);
    Put16(r, static_cast<uint16_t>(data.size()));
    r.insert(r.end(), data.begin(), data.end());
  };
  uint16_t count = 0;
  if (name == "_vorn._tcp.example.com" && type == 33) {
    // The less preferred record goes first, so the test passes only if the resolver sorts by
    // priority. The three numbers are priority, weight and port.
    Bytes low;  // priority 20: backup.example.
    for (uint16_t v : {20, 5, 2}) Put16(low, v);
    PutName(low, "backup.example");
    record(33, low);
    Bytes high;  // priority 10: the question's own name, compressed
    for (uint16_t v : {10, 5, 8443}) Put16(high, v);
    Put16(high, 0xc00c);
    record(33, high);
    count = 2;
  } else if (name == "example.com" && type == 16) {
    Bytes t1;
    for (std::string_view s : {"198.51.100.1:", "443"}) {
      t1.push_back(static_cast<uint8_t>(s.size()));
      t1.insert(t1.end(), s.begin(), s.end());
    }
    record(16, t1);
    Bytes t2{4, 'n', 'o', 'n', 'e'};
    record(16, t2);
    count = 2;
  } else {
    r[3] = 0x83;  // NXDOMAIN
  }
  r[6] = static_cast<uint8_t>(count >> 8);
  r[7] = static_cast<uint8_t>(count);
  return r;
}

asio::awaitable<void> ServeDns(base::PacketConnPtr pc) {
  const base::Context ctx;
  Bytes buf(1500);
  for (;;) {
    auto r = co_await pc->ReadFrom(ctx, buf);
    if (!r) co_return;
    const Bytes a = Answer(std::span(buf).first(r->n));
    const base::NetAddr to = r->from;
    (void)co_await pc->WriteTo(ctx, a, to);
  }
}

// The fields are optional so that a lookup that never ran can be told from one that failed.
struct Results {
  std::optional<base::Result<std::vector<SRV>>> srv;
  std::optional<base::Result<std::vector<std::string>>> txt;
  std::optional<base::Result<std::vector<std::string>>> missing;
};

asio::awaitable<void> Ask(std::string server, Results* out) {
  DnsRecordResolver r(server);
  const base::Context ctx;
  out->srv = co_await r.LookupSRV(ctx, "vorn", "tcp", "example.com");
  out->txt = co_await r.LookupTXT(ctx, "example.com");
  out->missing = co_await r.LookupTXT(ctx, "nothing.example");
}

TEST(DnsRecordResolver, SrvAndTxtFromAFakeServer) {
  auto pc = base::ListenPacket("udp", "127.0.0.1:0");
  ASSERT_TRUE(pc.has_value());
  base::TaskGroup server;
  server.Spawn(ServeDns(*pc));
  Results got;
  base::testkit::RunCo(Ask("127.0.0.1:" + std::to_string((*pc)->LocalAddr().port), &got));
  (*pc)->Close();
  // The socket is closed before this wait because a failed read is the only way out of the loop in
  // ServeDns.
  EXPECT_TRUE(server.CloseBlocking(std::chrono::seconds(5)));
  ASSERT_TRUE(got.srv && *got.srv) << (got.srv ? got.srv->error().Text() : "");
  ASSERT_EQ((*got.srv)->size(), 2u);
  EXPECT_EQ((**got.srv)[0].Target, "_vorn._tcp.example.com.");
  EXPECT_EQ((**got.srv)[0].Port, 8443);
  EXPECT_EQ((**got.srv)[0].Priority, 10);
  EXPECT_EQ((**got.srv)[1].Target, "backup.example.");
  ASSERT_TRUE(got.txt && *got.txt);
  EXPECT_EQ(**got.txt, (std::vector<std::string>{"198.51.100.1:443", "none"}));
  ASSERT_TRUE(got.missing && !*got.missing);
  EXPECT_NE(got.missing->error().Text().find("no such host"), std::string::npos);
}

TEST(DnsMessage, MalformedAnswersFail) {
  auto q = dnsmsg::BuildQuery(7, "example.com", dnsmsg::kTypeTXT);
  ASSERT_TRUE(q.has_value());
  Bytes ok = Answer(*q);
  ASSERT_TRUE(dnsmsg::Parse(ok, 7, dnsmsg::kTypeTXT).has_value());
  EXPECT_FALSE(dnsmsg::Parse(ok, 8, dnsmsg::kTypeTXT));  // another id
  // The cuts fall in the header, in the question's name right after its first label, and in the
  // data of the last record, at 73 of 76 bytes.
  for (size_t cut : {5ul, 20ul, ok.size() - 3}) {
    EXPECT_FALSE(dnsmsg::Parse(std::span(ok).first(cut), 7, dnsmsg::kTypeTXT)) << cut;
  }
  Bytes loop = ok;
  // c0 0c at offset 12 jumps to offset 12 again, so only the hop limit in ReadName ends the walk.
  loop[12] = 0xc0;  // the question's name points at itself
  loop[13] = 0x0c;
  EXPECT_FALSE(dnsmsg::Parse(loop, 7, dnsmsg::kTypeTXT));
  EXPECT_FALSE(dnsmsg::BuildQuery(1, "a..b", dnsmsg::kTypeSRV));
}

TEST(DnsMessage, SrvOrderByPriorityThenWeight) {
  // The two records of priority 10 have no weight and the other priorities have one record each,
  // so no random draw takes place and the outcome is fixed.
  std::vector<SRV> r{{"c.", 1, 30, 0}, {"a.", 1, 10, 0}, {"b.", 1, 20, 1}, {"z.", 1, 10, 0}};
  dnsmsg::OrderSRV(r);
  EXPECT_EQ(r[0].Priority, 10);
  EXPECT_EQ(r[1].Priority, 10);
  EXPECT_EQ(r[2].Target, "b.");
  EXPECT_EQ(r[3].Target, "c.");
}

}  // namespace
}  // namespace vorn::internet
