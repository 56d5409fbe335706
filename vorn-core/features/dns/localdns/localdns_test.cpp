/*
 * Tests the system DNS client along with the response-code and empty-answer errors it shares with
 * other DNS code. Most lookups go through a client built by WithTable, whose resolver reads a
 * fixed table and records its calls and thread. Lookup turns the awaited result into an Outcome
 * that the test body checks after RunCo. One test uses the real resolver, with IP literals only.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/testing.h"
#include "vorn-core/features/dns/localdns/localdns.h"

namespace vorn::localdns {
namespace {

namespace asio = boost::asio;
using Answers = std::vector<std::vector<uint8_t>>;

const std::vector<uint8_t> kV4 = {192, 0, 2, 1};
const std::vector<uint8_t> kV4b = {192, 0, 2, 2};
const std::vector<uint8_t> kV6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const std::vector<uint8_t> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 51, 100, 7};

// The counter and thread id sit behind shared pointers because the resolver is copied into the
// client and again into each job; all copies must report to the same place.
struct Fixture {
  std::shared_ptr<Client> client;
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::thread::id> resolver_thread = std::make_shared<std::thread::id>();
};

// A resolver with a fixed table; an unknown name fails as a system resolver would.
Fixture WithTable(std::map<std::string, Answers> table) {
  Fixture f;
  auto calls = f.calls;
  auto thread = f.resolver_thread;
  f.client = std::make_shared<Client>([table, calls, thread](const std::string& host) -> base::Result<Answers> {
    (*calls)++;
    *thread = std::this_thread::get_id();
    auto it = table.find(host);
    if (it == table.end()) return base::Fail("lookup " + host + ": no such host");
    return it->second;
  });
  return f;
}

// Lookup sets exactly one of result and error, so a failed check on one can print the other.
struct Outcome {
  std::optional<dns::LookupResult> result;
  std::optional<base::Error> error;
  std::thread::id caller_thread;
};

asio::awaitable<Outcome> Lookup(std::shared_ptr<Client> c, std::string domain, dns::IPOption opt) {
  Outcome o;
  // Taken before the co_await, while still on the thread that started the lookup.
  o.caller_thread = std::this_thread::get_id();
  // LookupIP takes the context by reference, so it is kept in this frame until the await ends.
  base::Context ctx;
  auto r = co_await c->LookupIP(ctx, domain, opt);
  if (r) {
    o.result = std::move(*r);
  } else {
    o.error = r.error();
  }
  co_return o;
}

std::vector<std::string> Texts(const std::vector<net::Address>& ips) {
  std::vector<std::string> out;
  for (const auto& ip : ips) out.push_back(ip.String());
  return out;
}

constexpr dns::IPOption kBoth{true, true, false};
constexpr dns::IPOption kV4Only{true, false, false};
constexpr dns::IPOption kV6Only{false, true, false};
// Only FakeEnable is set, which this client ignores, so no family is asked for.
constexpr dns::IPOption kNeither{false, false, true};

TEST(LocalDNS, FamiliesByOption) {
  // In mixed.test the three-byte entry is dropped and kMapped turns into 198.51.100.7. Asking for
  // both families thus leaves four of five answers in table order, IPv4 alone leaves three and
  // IPv6 alone one.
  auto f = WithTable(
      {{"v6only.test", {kV6}}, {"mixed.test", {kV6, kV4, {1, 2, 3}, kMapped, kV4b}}, {"mapped.test", {kMapped}}});
  struct Case {
    std::string domain;
    dns::IPOption option;
    std::vector<std::string> want;  // empty: the empty-answer error
  };
  const Case cases[] = {
      {"v6only.test", kV4Only, {}},
      {"v6only.test", kBoth, {"[2001:db8::1]"}},
      {"v6only.test", kV6Only, {"[2001:db8::1]"}},
      {"mixed.test", kBoth, {"[2001:db8::1]", "192.0.2.1", "198.51.100.7", "192.0.2.2"}},
      {"mixed.test", kV4Only, {"192.0.2.1", "198.51.100.7", "192.0.2.2"}},
      {"mixed.test", kV6Only, {"[2001:db8::1]"}},
      {"mixed.test", kNeither, {}},
      // An IPv4-mapped answer counts as IPv4.
      {"mapped.test", kV4Only, {"198.51.100.7"}},
      {"mapped.test", kV6Only, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain + " " + std::to_string(c.option.IPv4Enable) + std::to_string(c.option.IPv6Enable));
    auto o = base::testkit::RunCo(Lookup(f.client, c.domain, c.option));
    ASSERT_TRUE(o.has_value());
    if (c.want.empty()) {
      ASSERT_TRUE(o->error.has_value());
      EXPECT_TRUE(dns::IsEmptyAnswer(*o->error));
      // Stricter than the check before it: the error must be the shared record itself, not a
      // wrapper around it.
      EXPECT_TRUE(o->error->SameAs(dns::ErrEmptyAnswer()));
      EXPECT_EQ(o->error->Text(), "features/dns: empty response");
    } else {
      ASSERT_TRUE(o->result.has_value()) << o->error->Text();
      EXPECT_EQ(Texts(o->result->IPs), c.want);
      EXPECT_EQ(o->result->TTL, 300u);
    }
  }
}

// The client adds no prefix of its own, so the text stays exactly what the table resolver
// produced.
TEST(LocalDNS, ResolverFailureComesBackUnchanged) {
  auto f = WithTable({});
  auto o = base::testkit::RunCo(Lookup(f.client, "unknown.test", kBoth));
  ASSERT_TRUE(o.has_value());
  ASSERT_TRUE(o->error.has_value());
  EXPECT_EQ(o->error->Text(), "lookup unknown.test: no such host");
  EXPECT_FALSE(dns::IsEmptyAnswer(*o->error));
}

TEST(LocalDNS, ResolvesOnTheWorkerPool) {
  auto f = WithTable({{"a.test", {kV4}}});
  auto o = base::testkit::RunCo(Lookup(f.client, "a.test", kV4Only));
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(f.calls->load(), 1);
  // The id is a plain value written by the worker; it is read here only after the lookup has
  // finished.
  EXPECT_NE(*f.resolver_thread, o->caller_thread);
}

// LookupIP looks at the option only after resolving, so an unknown name reports the resolver's
// error even with both families off.
TEST(LocalDNS, ResolverRunsEvenWhenNoFamilyIsAsked) {
  // Failures of the resolver take precedence over the empty answer.
  auto f = WithTable({});
  auto o = base::testkit::RunCo(Lookup(f.client, "gone.test", kNeither));
  ASSERT_TRUE(o.has_value());
  ASSERT_TRUE(o->error.has_value());
  EXPECT_FALSE(dns::IsEmptyAnswer(*o->error));
}

TEST(LocalDNS, SystemResolverOnLiterals) {
  // IP literals need no lookup: "::1" is a name with only an IPv6 address.
  auto c = New();
  auto v4 = base::testkit::RunCo(Lookup(c, "::1", kV4Only));
  ASSERT_TRUE(v4.has_value());
  ASSERT_TRUE(v4->error.has_value());
  EXPECT_TRUE(dns::IsEmptyAnswer(*v4->error));
  auto both = base::testkit::RunCo(Lookup(c, "::1", kBoth));
  ASSERT_TRUE(both.has_value());
  ASSERT_TRUE(both->result.has_value()) << both->error->Text();
  EXPECT_EQ(Texts(both->result->IPs), std::vector<std::string>{"[::1]"});
  // SystemResolve returns this literal as sixteen bytes; it passes the IPv4 filter only because
  // SelectAnswers converts it first.
  auto mapped = base::testkit::RunCo(Lookup(c, "::ffff:127.0.0.1", kV4Only));
  ASSERT_TRUE(mapped.has_value());
  ASSERT_TRUE(mapped->result.has_value()) << mapped->error->Text();
  EXPECT_EQ(Texts(mapped->result->IPs), std::vector<std::string>{"127.0.0.1"});
  // The reverse does not hold: an IPv4 literal is not mapped to IPv6, so the IPv6 list stays
  // empty.
  auto v6 = base::testkit::RunCo(Lookup(c, "127.0.0.1", kV6Only));
  ASSERT_TRUE(v6.has_value());
  ASSERT_TRUE(v6->error.has_value());
  EXPECT_TRUE(dns::IsEmptyAnswer(*v6->error));
}

TEST(LocalDNS, Feature) {
  auto c = New();
  EXPECT_EQ(c->Type(), dns::ClientType());
  EXPECT_TRUE(c->Start().has_value());
  EXPECT_TRUE(c->Close().has_value());
}

TEST(RCodeError, Text) {
  const dns::RCodeError e{3};
  EXPECT_EQ(e.String(), "rcode: 3");
  const base::Error err = e;
  EXPECT_EQ(err.Text(), "rcode: 3");
  // Wrapping changes the text but must keep the payload reachable through As.
  const base::Error wrapped = err.Wrap("query failed");
  ASSERT_NE(wrapped.As<dns::RCodeError>(), nullptr);
  EXPECT_EQ(wrapped.As<dns::RCodeError>()->Code, 3);
}

TEST(ErrEmptyAnswer, SharedAndMatchedThroughWrapping) {
  EXPECT_TRUE(dns::ErrEmptyAnswer().SameAs(dns::ErrEmptyAnswer()));
  EXPECT_TRUE(dns::IsEmptyAnswer(dns::ErrEmptyAnswer().Wrap("resolve example.com")));
  // Equal text in a separately made error is no match, because the comparison is by record.
  EXPECT_FALSE(dns::IsEmptyAnswer(base::Error::New("features/dns: empty response")));
}

}  // namespace
}  // namespace vorn::localdns
