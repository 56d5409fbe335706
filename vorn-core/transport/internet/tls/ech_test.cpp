// The ECH step of the settings, and the transport's clients with ECH against a server of
// the test that holds the keys, and against openssl s_server, which has none.
#include "vorn-core/transport/internet/tls/ech.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "base/http/h2_session.h"
#include "base/task.h"
#include "base/testing/testing.h"
#include "platform/tls/ech.h"
#include "platform/tls/errors.h"
#include "platform/tls/testkit/ech_server.h"
#include "platform/tls/testkit/ech_web_server.h"
#include "platform/tls/testkit/peer.h"
#include "platform/tls/testkit/pki.h"
#include "platform/tls/testkit/scripted_server.h"
#include "vorn-core/app/dns/testing/dnsmasq.h"
#include "vorn-core/app/dns/testing/unbound.h"
#include "vorn-core/common/log/log.h"
#include "vorn-core/common/protocol/dns/message.h"
#include "vorn-core/transport/internet/config.pb.h"
#include "vorn-core/transport/internet/tls/conn.h"

namespace asio = boost::asio;

namespace vorn::transport::internet::tls {
namespace {

namespace ptls = platform::tls;
using base::testkit::RunCo;

// Keeps the severity and text of each message it is handed, so a test can check what was logged
// and how seriously. The mutex covers `lines` because a message may be handled on another thread
// than the one that reads them.
struct EchLogCapture : log::Handler {
  std::mutex mu;
  std::vector<std::pair<log::Severity, std::string>> lines;
  void Handle(log::MessagePtr m) override {
    std::lock_guard lk(mu);
    // A message of another kind than GeneralMessage is stored with severity Unknown, so it cannot
    // pass for the Error or Info that a test expects.
    auto* g = dynamic_cast<const log::GeneralMessage*>(m.get());
    lines.emplace_back(g ? g->Severity : log::Severity::Unknown, m->String());
  }
};

// The header's array copied into a Bytes, so that EXPECT_EQ compares it by content with the
// configuration's list.
const Bytes kFailing(std::begin(kFailingEchConfigList), std::end(kFailingEchConfigList));

std::string Base64(ByteView b) { return base::EncodeBase64(b); }

// Checks three results of ApplyECH side by side: the error, the list left in the configuration and
// whether a look-up was set up. They are checked apart because a failing call still has to leave
// the right list behind. Each case starts from a new TlsConfig, so nothing carries over from the
// case before.
TEST(EchSettingsTest, ApplyEchModes) {
  const Bytes list = ptls::testkit::EchConfigList({ptls::testkit::MakeEchKey()});
  struct Case {
    const char* name;
    std::string server_name;
    std::string setting;
    std::string mode;
    Bytes want_list;
    std::string want_error;  // a part of the error's text; empty: no error
  };
  // The same bad setting "%%%" returns an error in both modes but leaves the failing list under
  // the empty mode and an empty list under "half". In "dns_without_domain" the server name is an
  // IP address and the setting has no "domain+" part, so there is no name to ask for. In
  // "unknown_mode" the base64 is good, yet the mode is refused and the failing list takes the
  // place of the usable one.
  const Case cases[] = {
      {"base64", "secret.test", Base64(list), "", list, ""},
      {"base64_half", "secret.test", Base64(list), "half", list, ""},
      {"bad_base64_full_by_default", "secret.test", "%%%", "", kFailing, "Failed to unmarshal ECHConfigList: "},
      {"bad_base64_half", "secret.test", "%%%", "half", {}, "Failed to unmarshal ECHConfigList: "},
      {"dns_without_domain", "192.0.2.1", "https://dns.test/dns-query", "", kFailing,
       "Using DNS for ECH Config needs serverName"},
      {"dns_without_domain_full", "", "udp://192.0.2.53", "full", kFailing,
       "Using DNS for ECH Config needs serverName"},
      {"three_parts", "secret.test", "a.test+b+udp://192.0.2.53", "none", {}, "Invalid ECH DNS server format: "},
      // Fetched at dial time; until then the list is what a failed look-up leaves.
      {"dns_lookup_full", "secret.test", "udp://127.0.0.1", "full", kFailing, ""},
      {"dns_lookup_half", "secret.test", "other.test+udp://127.0.0.1", "half", {}, ""},
      {"unknown_mode", "secret.test", Base64(list), "always", kFailing, "Invalid ECHForceQuery: always"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config s;
    s.set_ech_config_list(c.setting);
    s.set_ech_force_query(c.mode);
    TlsConfig cfg;
    cfg.ServerName = c.server_name;
    auto r = ApplyECH(base::Context::Background(), s, cfg);
    EXPECT_EQ(cfg.EncryptedClientHelloConfigList, c.want_list);
    // The look-up must be set exactly when the setting names a DNS server and no error is
    // expected. The text "://" tells the two forms apart, since base64 has no colon. So
    // "three_parts" expects none despite its URL, because it fails.
    EXPECT_EQ(cfg.EchLookup != nullptr, c.setting.find("://") != std::string::npos && c.want_error.empty());
    if (c.want_error.empty()) {
      // What is streamed into the expectation is evaluated only when it fails, so error() is not
      // called on a result that holds a value.
      EXPECT_TRUE(r.has_value()) << r.error().Text();
    } else {
      // This has to be an ASSERT: the next line reads error(), which needs a result that holds
      // one.
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().Text().find(c.want_error), std::string::npos) << r.error().Text();
    }
  }
}

TEST(EchSettingsTest, ServerKeys) {
  // One entry: key length 2, key aa bb, configuration length 3, configuration 01 02 03.
  const Bytes a = {0, 2, 0xaa, 0xbb, 0, 3, 1, 2, 3};
  Bytes two = a;
  // The second entry has a one-byte key and a configuration of length 0. The reader takes an empty
  // configuration as an entry of its own, which makes two keys in all.
  two.insert(two.end(), {0, 1, 0xcc, 0, 0});
  auto keys = ConvertToGoECHKeys(two);
  ASSERT_TRUE(keys.has_value());
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0].private_key, (Bytes{0xaa, 0xbb}));
  EXPECT_EQ((*keys)[0].config, (Bytes{1, 2, 3}));
  EXPECT_TRUE((*keys)[1].config.empty());

  // A complete entry followed by a length of 4 with one byte behind it. The whole input fails; the
  // entry already read is not handed back as a partial result.
  Bytes trailing = a;
  trailing.insert(trailing.end(), {0, 4, 1});
  auto bad = ConvertToGoECHKeys(trailing);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "goech: invalid length");

  // The settings' keys: a malformed set stops the step before the client list.
  Config s;
  s.set_ech_server_keys(std::string(trailing.begin(), trailing.end()));
  s.set_ech_config_list("%%%");
  TlsConfig cfg;
  auto r = ApplyECH(base::Context::Background(), s, cfg);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("Failed to unmarshal ECHKeySetList: goech: invalid length"), std::string::npos);
  // ApplyEchModes gets the failing list for the same "%%%" and the same empty mode. Here the list
  // stays empty, which together with the error text shows that the step ended at the server keys.
  EXPECT_TRUE(cfg.EncryptedClientHelloConfigList.empty());
}

// GetTLSConfig hands back a configuration and no error, so the log is where a bad ECH setting
// shows. The test ties the severity to the mode and checks that the list still follows the mode's
// rule. The handler is registered for the whole test and removed at the end, so later tests do not
// write into this capture.
TEST(EchSettingsTest, GetTlsConfigLogsBySeverityAndFailsClosed) {
  auto cap = std::make_shared<EchLogCapture>();
  log::RegisterHandler(cap);
  struct Case {
    std::string mode;
    log::Severity severity;
    Bytes list;
  };
  const Case cases[] = {
      {"full", log::Severity::Error, kFailing},
      {"", log::Severity::Info, kFailing},  // empty behaves as "full" but logs as the others
      {"half", log::Severity::Info, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    {
      // The lock sits in a block of its own because GetTLSConfig logs through Handle, which takes
      // the same mutex. Held across that call, it would block the logging for good.
      std::lock_guard lk(cap->mu);
      cap->lines.clear();
    }
    Config s;
    s.set_server_name("secret.test");
    s.set_ech_config_list("not base64!");
    s.set_ech_force_query(c.mode);
    auto cfg = GetTLSConfig(s);
    EXPECT_EQ(cfg->EncryptedClientHelloConfigList, c.list);
    std::lock_guard lk(cap->mu);
    // Other log lines are skipped, so without this flag the loop would pass when the expected
    // message was not logged at all.
    bool found = false;
    for (const auto& [sev, text] : cap->lines) {
      if (text.find("Failed to unmarshal ECHConfigList") == std::string::npos) continue;
      found = true;
      EXPECT_EQ(sev, c.severity) << text;
    }
    EXPECT_TRUE(found);
  }
  log::RegisterHandler(nullptr);
}

TEST(EchSettingsTest, DnsLookupFields) {
  Config s;
  s.set_server_name("secret.test");
  s.set_ech_config_list("cover.test+udp://192.0.2.53");
  // The encoded socket settings go through this step unchanged and unchecked.
  // DohLookupDialsWithTheSocketSettings shows that undecodable ones are accepted here as well and
  // fail at the look-up.
  s.set_ech_socket_settings(std::string("\x08\x01", 2));
  TlsConfig cfg;
  cfg.ServerName = "secret.test";
  ASSERT_TRUE(ApplyECH(base::Context::Background(), s, cfg).has_value());
  ASSERT_NE(cfg.EchLookup, nullptr);
  EXPECT_EQ(cfg.EchLookup->domain, "cover.test");
  EXPECT_EQ(cfg.EchLookup->server, "udp://192.0.2.53");
  EXPECT_EQ(cfg.EchLookup->mode, "");
  EXPECT_EQ(cfg.EchLookup->socket_settings, std::string("\x08\x01", 2));
}

// Answers from a script, counting the queries.
class ScriptedEchResolver : public EchResolver {
 public:
  std::vector<base::Result<EchAnswer>> answers;  // in order; the last one repeats
  std::vector<std::string> asked;                // "server|domain|settings"
  asio::awaitable<base::Result<EchAnswer>> Query(base::Context, std::string server, std::string domain,
                                                 std::string socket_settings) override {
    asked.push_back(server + "|" + domain + "|" + socket_settings);
    // The query was recorded just above, so asked.size() is at least 1 and counts this query. With
    // two answers, the first query takes index 0, the second index 1, and the third min(3, 2) - 1
    // = 1 again. `answers` must hold at least one entry, since with none the subtraction wraps
    // around.
    const size_t i = std::min(asked.size(), answers.size()) - 1;
    co_return answers[i];
  }
};

// The list is a single marker byte, no real ECH list. The caches hand lists on without reading
// them, so the byte tells which query an answer came from.
base::Result<EchAnswer> Answer(uint8_t marker, uint32_t ttl) { return EchAnswer{Bytes{marker}, ttl}; }

// Runs one look-up on the test's loop with a fixed domain and server, so the calls of a test share
// one cache entry unless they pass other socket settings. The loop's own result wraps the
// look-up's: a look-up that does not finish becomes an ordinary error here, so its text matters
// when a test fails unexpectedly.
base::Result<Bytes> AskCache(base::testkit::Loop& loop, EchConfigCaches& caches, const std::string& mode,
                             const std::string& settings = "") {
  auto r = loop.Run(caches.QueryRecord(base::Context::Background(), "secret.test", "udp://192.0.2.53", mode, settings));
  if (!r) return base::Fail(base::Error::New("the look-up did not end"));
  return *r;
}

TEST(EchCacheTest, FreshStaleAndExpiredRecords) {
  base::testkit::Loop loop;
  auto resolver = std::make_shared<ScriptedEchResolver>();
  resolver->answers = {Answer(1, 600), Answer(2, 600), Answer(3, 600)};
  auto group = std::make_shared<base::TaskGroup>();
  // The caches run on the loop's clock, so Advance moves a record through its lifetime without
  // real waiting. The test passes its own task group so that it can close it at the end and see
  // that no refresh is left running.
  EchConfigCaches caches(resolver, loop.clock(), group);
  EXPECT_EQ(*AskCache(loop, caches, "full"), Bytes{1});
  // One second before the TTL of 600 s ends, the record is still fresh and no second query goes
  // out.
  loop.Advance(std::chrono::seconds(599));
  EXPECT_EQ(*AskCache(loop, caches, "full"), Bytes{1});
  EXPECT_EQ(resolver->asked.size(), 1u);
  // Expired an hour ago: the old list at once, one refresh behind it.
  loop.Advance(std::chrono::hours(1));
  EXPECT_EQ(*AskCache(loop, caches, "full"), Bytes{1});
  // The refresh runs behind the caller, so the loop has to run on before the query count and the
  // new list can be seen. The clock stands at 599 + 3600 = 4199 s, so the new record expires at
  // 4799 s.
  loop.RunUntilIdle();
  EXPECT_EQ(resolver->asked.size(), 2u);
  EXPECT_EQ(*AskCache(loop, caches, "full"), Bytes{2});
  // Expired five hours ago: the caller waits for a new answer.
  loop.Advance(std::chrono::seconds(600) + std::chrono::hours(5));
  // The clock is now at 4199 + 600 + 18000 = 22799 s, which is five hours after the expiry at 4799
  // s and beyond the four hours of stale service. The answer is therefore already the third list,
  // with no run of the loop in between.
  EXPECT_EQ(*AskCache(loop, caches, "full"), Bytes{3});
  EXPECT_EQ(resolver->asked.size(), 3u);
  EXPECT_TRUE(group->CloseBlocking(std::chrono::seconds(1), loop.clock()).has_value());
}

// The first query fails and the later ones give list 5, so the number of queries and the second
// result show what each mode does with a failure. Each mode gets its own resolver and caches,
// since a failure cached for one would otherwise be seen by the next.
TEST(EchCacheTest, FailuresByMode) {
  const base::Result<EchAnswer> failure = base::Fail(base::Error::New("no answer"));
  struct Case {
    std::string mode;
    size_t queries_after_second;  // a second look-up within 300 s
    bool second_fails;
  };
  const Case cases[] = {
      {"full", 2, false},  // nothing cached: the second look-up queries again, and succeeds
      {"half", 2, true},   // cached: the error at once, one retry in the background
      {"none", 1, true},   // cached and taken as valid: no retry
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    base::testkit::Loop loop;
    auto resolver = std::make_shared<ScriptedEchResolver>();
    resolver->answers = {failure, Answer(5, 600)};
    auto group = std::make_shared<base::TaskGroup>();
    EchConfigCaches caches(resolver, loop.clock(), group);
    EXPECT_FALSE(AskCache(loop, caches, c.mode).has_value());
    loop.Advance(std::chrono::seconds(10));
    auto second = AskCache(loop, caches, c.mode);
    // Under "half" the second call returns the cached error and leaves a retry in the background.
    // The loop must run before the queries are counted, or the retry could be missed.
    loop.RunUntilIdle();
    EXPECT_EQ(second.has_value(), !c.second_fails);
    EXPECT_EQ(resolver->asked.size(), c.queries_after_second);
    // After the failure's 300 s every mode has the list ("none" serves the expired failure
    // once more while its refresh runs).
    loop.Advance(std::chrono::seconds(300));
    (void)AskCache(loop, caches, c.mode);
    // The clock is at 310 s. "full" and "half" hold the list fetched at 10 s, which is good until
    // 610 s. "none" still had the failure of 0 s, which ran out at 300 s: the call above started
    // its refresh, and this run lets it finish before the next call.
    loop.RunUntilIdle();
    auto later = AskCache(loop, caches, c.mode);
    ASSERT_TRUE(later.has_value()) << later.error().Text();
    EXPECT_EQ(*later, Bytes{5});
    EXPECT_TRUE(group->CloseBlocking(std::chrono::seconds(1), loop.clock()).has_value());
  }
}

// An answer without a list is a result, not a failure. The default EchAnswer has an empty list and
// a TTL of 300 s, so it is cached like a record: at 299 s the second call is served without a
// query.
TEST(EchCacheTest, EmptyAnswersAndKeys) {
  base::testkit::Loop loop;
  auto resolver = std::make_shared<ScriptedEchResolver>();
  resolver->answers = {EchAnswer{}};
  auto group = std::make_shared<base::TaskGroup>();
  EchConfigCaches caches(resolver, loop.clock(), group);
  EXPECT_TRUE(AskCache(loop, caches, "half")->empty());
  loop.Advance(std::chrono::seconds(299));
  EXPECT_TRUE(AskCache(loop, caches, "half")->empty());
  EXPECT_EQ(resolver->asked.size(), 1u);
  // Socket settings are part of the key by their encoding: equal settings share an entry.
  const std::string settings("\x08\x01", 2);
  EXPECT_TRUE(AskCache(loop, caches, "half", settings)->empty());
  EXPECT_TRUE(AskCache(loop, caches, "half", std::string(settings))->empty());
  // Four calls, two queries: one for the entry without socket settings and one for the entry with
  // them. The last call passes a separate string with equal bytes and finds the second entry.
  EXPECT_EQ(resolver->asked.size(), 2u);
  EXPECT_EQ(resolver->asked.back(), "udp://192.0.2.53|secret.test|" + settings);
  EXPECT_TRUE(group->CloseBlocking(std::chrono::seconds(1), loop.clock()).has_value());
}

TEST(EchDnsTest, QueryBytes) {
  auto q = BuildEchQuery("secret.test", 0x1234, std::nullopt);
  ASSERT_TRUE(q.has_value());
  // The id 0x1234 leads the message, high byte first. The name was given without its final dot,
  // but is sent as an absolute name and so ends with a zero byte.
  EXPECT_EQ(ptls::HexEncode(*q),
            "123401000001000000000000"
            "067365637265740474657374000041"
            "0001");
  // DNS over HTTPS: id 0 and an OPT record with 3 bytes of padding; an absolute name stays.
  auto p = BuildEchQuery("secret.test.", 0, 3);
  ASSERT_TRUE(p.has_value());
  // The name bytes are the same as above, so a final dot in the input adds nothing. The OPT
  // record's data length of 7 is made of the option's 4 bytes of code and length and the 3 bytes
  // of padding asked for.
  EXPECT_EQ(ptls::HexEncode(*p),
            "000001000001000000000001"
            "0673656372657404746573740000410001"
            "0000291000000000000007000c0003000000");
}

// An HTTPS record's data: priority 1, target ".", alpn "h2", and "ech" when given.
Bytes HttpsData(const Bytes& ech) {
  // The alpn value is 3 bytes long: one length byte and the two characters of "h2".
  Bytes d = {0, 1, 0, 0, 1, 0, 3, 2, 'h', '2'};
  // An empty list leaves the parameter out altogether instead of writing one of length 0. When
  // present it goes last, because an HTTPS record keeps its parameters in rising key order and 5
  // comes after alpn's 1.
  if (!ech.empty()) {
    d.insert(d.end(), {0, 5, static_cast<uint8_t>(ech.size() >> 8), static_cast<uint8_t>(ech.size())});
    d.insert(d.end(), ech.begin(), ech.end());
  }
  return d;
}

// Packs a DNS message with one HTTPS question and the given answers. With `response` false the
// same content is marked as a query, for the case in which it must be refused. A function that
// returns a value cannot use ASSERT, so a packing failure is recorded by EXPECT and empty bytes
// come back.
Bytes Response(uint16_t id, const std::string& question, std::vector<protocol::dns::Resource> answers,
               bool response = true) {
  protocol::dns::Message m;
  m.header.ID = id;
  m.header.Response = response;
  m.Questions.push_back({question, protocol::dns::kTypeHTTPS, protocol::dns::kClassINET});
  m.Answers = std::move(answers);
  auto packed = protocol::dns::Pack(m);
  EXPECT_TRUE(packed.has_value());
  return packed ? Bytes(packed->begin(), packed->end()) : Bytes();
}

// Separates two kinds of outcome. A response that does not answer the query, or cannot be read, is
// an error. A proper response without a matching record is a success with an empty list and the
// default TTL of 300 s.
TEST(EchDnsTest, AnswerParsing) {
  const Bytes list = ptls::testkit::EchConfigList({ptls::testkit::MakeEchKey()});
  const Bytes other = ptls::testkit::EchConfigList({ptls::testkit::MakeEchKey({.config_id = 2})});
  const std::string q = "secret.test.";
  auto https = [](std::string name, uint32_t ttl, Bytes data) {
    return protocol::dns::Resource{std::move(name), protocol::dns::kTypeHTTPS, protocol::dns::kClassINET, ttl,
                                   std::move(data)};
  };
  const protocol::dns::Resource cname{
      q, protocol::dns::kTypeCNAME, protocol::dns::kClassINET, 60, {4, 'e', 'd', 'g', 'e', 0}};
  struct Case {
    const char* name;
    Bytes response;
    std::optional<uint16_t> id;
    bool ok;
    Bytes want_list;
    uint32_t want_ttl;
  };
  // In "first_matching_owner_with_ech" the parser has to pass over the CNAME, the record owned by
  // "edge." and the record of the right owner without "ech". It then takes the list with TTL 30
  // and not the later one with TTL 40. "truncated_record" has a target name that announces 3 bytes
  // where 1 follows, and this fails the whole answer instead of skipping the record.
  const Case cases[] = {
      {"record", Response(7, q, {https(q, 600, HttpsData(list))}), 7, true, list, 600},
      {"first_matching_owner_with_ech",
       Response(7, q,
                {cname, https("edge.", 10, HttpsData(other)), https(q, 20, HttpsData({})),
                 https(q, 30, HttpsData(list)), https(q, 40, HttpsData(other))}),
       7, true, list, 30},
      {"owner_compared_byte_for_byte", Response(7, q, {https("Secret.test.", 60, HttpsData(list))}), 7, true, {}, 300},
      {"no_record", Response(7, q, {}), 7, true, {}, 300},
      {"id_zero_over_https", Response(0, q, {https(q, 5, HttpsData(list))}), 0, true, list, 5},
      {"other_id_over_https", Response(0x4242, q, {https(q, 5, HttpsData(list))}), 0, false, {}, 0},
      {"other_id", Response(8, q, {https(q, 600, HttpsData(list))}), 7, false, {}, 0},
      {"other_question", Response(7, "other.test.", {https(q, 600, HttpsData(list))}), 7, false, {}, 0},
      {"a_query", Response(7, q, {https(q, 600, HttpsData(list))}, false), 7, false, {}, 0},
      {"truncated_record", Response(7, q, {https(q, 600, {0, 1, 3, 'a'})}), 7, false, {}, 0},
      {"not_dns", {1, 2, 3}, 7, false, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = ParseEchAnswer(c.response, "secret.test", c.id);
    ASSERT_EQ(a.has_value(), c.ok) << (a ? "" : a.error().Text());
    // A refused answer has no list or TTL to compare, so the zeros in those cases are
    // placeholders.
    if (!a) continue;
    EXPECT_EQ(a->list, c.want_list);
    EXPECT_EQ(a->ttl, c.want_ttl);
  }
  auto garbage = ParseEchAnswer(Bytes{1, 2, 3}, "secret.test", 7);
  ASSERT_FALSE(garbage.has_value());
  EXPECT_NE(garbage.error().Text().find("failed to unpack dns response for ECH: "), std::string::npos);
}

// A TCP server on loopback that takes one connection and plays its handshake with the ECH
// keys: it opens the outer hello (or, without the keys, answers it), completes the
// handshake, reads "ping" and answers "pong".
class EchLoopbackServer {
 public:
  // Listens on a port the kernel picks, since the address is bound with port 0 and getsockname
  // reads back the number. The socket is already listening when the constructor returns, so a
  // client may dial port() at once. `retry` is the list sent to a client whose ECH was not taken;
  // empty sends none.
  explicit EchLoopbackServer(std::vector<ptls::testkit::EchKey> keys, Bytes retry = {})
      : keys_(std::move(keys)), retry_(std::move(retry)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 1) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "listen failed";
    }
    port_ = ntohs(a.sin_port);
    // Started last: Serve uses fd_, keys_ and retry_ from the other thread, so they must be set by
    // then.
    thread_ = std::thread([this] { Serve(); });
  }
  ~EchLoopbackServer() {
    // Wakes the thread if it still waits in accept because no client came; without this the join
    // would hang. The descriptor is closed after the join, so the thread cannot use a number that
    // has been given to something else.
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }
  // Read after the client is done.
  std::string outer_sni, inner_sni, error;
  bool accepted = false, got_ping = false;

 private:
  // The server name extension begins with a 2-byte list length, a 1-byte name type and a 2-byte
  // name length, so the name starts at offset 5. For "secret.test" the extension has 16 bytes and
  // the last 11 are returned. A hello that does not parse or has no such extension gives an empty
  // string.
  static std::string Sni(ByteView hello) {
    auto p = ptls::testkit::ParseClientHello(hello);
    const Bytes* s = p ? p->Extension(ptls::ext::kServerName) : nullptr;
    return s && s->size() > 5 ? std::string(s->begin() + 5, s->end()) : "";
  }
  // Plays the server's side once, on its own thread. The hello is collected and opened, and the
  // handshake then goes on with the inner hello if the keys fit or with the outer one if they do
  // not. What it saw is left in the public fields for the test.
  void Serve() {
    const int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    ptls::testkit::ScriptedServer srv{ptls::testkit::ScriptedServer::EcdsaCertificate{}};
    ptls::testkit::EchOpener opener(keys_);
    Bytes in;
    // Appends what one read gives to `in` and returns false at the end of the connection or on an
    // error, so the loops below stop when the client goes away.
    auto read_more = [&] {
      uint8_t buf[4096];
      const ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) return false;
      in.insert(in.end(), buf, buf + n);
      return true;
    };
    auto send = [&](ByteView b) { return write(c, b.data(), b.size()) == static_cast<ssize_t>(b.size()); };
    Bytes outer;
    // The hello may arrive in several reads, so the bytes are tried again after each one. If the
    // client closes without sending a hello, `outer` stays empty and so does outer_sni, which the
    // tests read as proof that no name was sent.
    while ((outer = ptls::testkit::ClientHelloFromRecords(in)).empty()) {
      if (!read_more()) break;
    }
    outer_sni = Sni(outer);
    auto inner = opener.Open(outer);
    if (!inner) error = inner.error().Text();
    ptls::testkit::ServerHelloOptions sh;
    ptls::testkit::FlightOptions flight;
    // There are three outcomes: an error while opening, no inner hello, and an inner hello. Only
    // the last counts as accepted; the other two go on with the outer hello.
    if (inner && *inner) {
      accepted = true;
      inner_sni = Sni(**inner);
      (void)srv.FromClient(ptls::testkit::ScriptedServer::Plain(ptls::ContentType::kHandshake, **inner));
      // The server signals that it took ECH through a value in its ServerHello that is derived
      // from the inner hello's random. Without it the client would treat its ECH as rejected.
      sh.ech_accept_inner_random = ptls::testkit::ParseClientHello(**inner)->random;
    } else {
      (void)srv.FromClient(ptls::testkit::ScriptedServer::Plain(ptls::ContentType::kHandshake, outer));
      // Retry configurations belong to a rejection, so they are added to the encrypted extensions
      // in this branch and not when the inner hello was taken.
      if (!retry_.empty()) flight.encrypted_extensions.emplace_back(ptls::ext::kEncryptedClientHello, retry_);
    }
    auto hello = srv.Hello(sh);
    // The flight is built after the ServerHello, since it is encrypted with keys that depend on
    // it. If there is no hello, a failed result stands in, and the condition below sends nothing.
    auto f = hello ? srv.Flight(flight) : base::Result<Bytes>(base::Fail("no hello"));
    if (hello && f && send(*hello) && send(*f)) {
      // The rest of the client's flight and its data.
      const size_t before = srv.ClientRecords().size();
      // `in` still holds the client's hello, which the server has already been given. It is
      // emptied here and after each read so that no byte is fed to the handshake twice.
      in.clear();
      while (!got_ping && read_more()) {
        if (!srv.FromClient(in)) break;
        in.clear();
        for (size_t i = before; i < srv.ClientRecords().size(); ++i) {
          const auto& [type, data] = srv.ClientRecords()[i];
          // The scan starts at `before`, past the records that were there before the client's
          // reply. The data must be exactly "ping" in one application data record.
          if (type == ptls::ContentType::kApplicationData && data == Bytes{'p', 'i', 'n', 'g'}) got_ping = true;
        }
      }
      // The answer is sent only after "ping" was decrypted, so a client that reads "pong" has
      // shown that the keys work in both directions.
      if (got_ping) (void)send(srv.Seal(ptls::ContentType::kApplicationData, ptls::AsBytes("pong")));
    }
    close(c);
  }

  std::vector<ptls::testkit::EchKey> keys_;
  Bytes retry_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Settings as a user writes them: the inner name, the list in base64, the mode.
TlsConfigPtr EchSettings(const Bytes& list, const std::string& mode = "") {
  // The configuration is built by GetTLSConfig from the settings, not by hand, so these tests also
  // cover the path from the base64 text to the list used in the dial.
  Config c;
  c.set_server_name("secret.test");
  c.set_ech_config_list(Base64(list));
  c.set_ech_force_query(mode);
  auto t = GetTLSConfig(c);
  // The scripted server's certificate names its public name only; the inner connection is
  // checked by the test itself.
  const Bytes cert = ptls::testkit::ScriptedServer(ptls::testkit::ScriptedServer::EcdsaCertificate{}).certificate();
  // A second ScriptedServer is made here just to read its certificate. This relies on
  // EcdsaCertificate giving the same certificate for each instance, as the one that Serve presents
  // is made separately.
  t->RootCAs = *ptls::TrustStore::FromDer(std::vector<Bytes>{cert});
  t->InsecureSkipVerify = true;
  return t;
}

// A failed TCP dial or a failure to build the client is stored in `handshake` too, so a failed
// value alone does not tell how far the dial came.
struct EchDialResult {
  base::Result<void> handshake = base::Ok();
  std::string reply;
  bool ech_accepted = false;
};

// Dials the port, runs the handshake and exchanges "ping" for "pong". The configuration is taken
// by value, so the coroutine holds its own reference while it is suspended.
asio::awaitable<EchDialResult> DialWithEch(uint16_t port, TlsConfigPtr cfg, bool fingerprinted) {
  EchDialResult out;
  const base::Context ctx = base::Context::Background();
  auto raw = co_await base::Dial(ctx, "tcp", "127.0.0.1:" + std::to_string(port));
  if (!raw) {
    out.handshake = base::Fail(raw.error());
    co_return out;
  }
  std::shared_ptr<Interface> conn;
  if (fingerprinted) {
    auto u = UClient(*raw, cfg, Fingerprint{"Chrome", "auto"});
    // The fingerprinted client can fail while it is being built, before the handshake. This is
    // reported in the same field, since for the tests it is a failed dial like any other.
    if (!u) {
      out.handshake = base::Fail(u.error());
      co_return out;
    }
    conn = *u;
  } else {
    conn = Client(*raw, cfg);
  }
  out.handshake = co_await conn->HandshakeContext(ctx);
  if (out.handshake) {
    auto w = co_await conn->Write(ctx, ptls::AsBytes("ping"));
    // EXPECT and not ASSERT: on failure an ASSERT does a plain `return`, which a coroutine does
    // not allow.
    EXPECT_TRUE(w.has_value());
    uint8_t buf[16];
    auto n = co_await conn->Read(ctx, buf);
    if (n) out.reply.assign(buf, buf + *n);
  }
  // Also reached after a failed handshake. Closing ends the server's blocking read, so its thread
  // can finish and be joined. The result of the close does not matter to the tests.
  auto c = co_await conn->Close(ctx);
  (void)c;
  co_return out;
}

TEST(EchConnTest, ClientsTakeEchFromTheSettings) {
  const auto key = ptls::testkit::MakeEchKey({.public_name = "scripted.test"});
  for (bool fingerprinted : {true, false}) {
    SCOPED_TRACE(fingerprinted ? "fingerprinted" : "plain");
    // A new server for each client, because it accepts one connection and then its thread ends.
    EchLoopbackServer server({key});
    auto r = RunCo(DialWithEch(server.port(), EchSettings(ptls::testkit::EchConfigList({key})), fingerprinted));
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->handshake.has_value()) << r->handshake.error().Text() << " " << server.error;
    EXPECT_EQ(r->reply, "pong");
    EXPECT_TRUE(server.accepted);
    EXPECT_TRUE(server.got_ping);
    // The two names show what ECH is for: the configuration's public name is what the network
    // sees, and the configured server name travels inside the encrypted hello.
    EXPECT_EQ(server.outer_sni, "scripted.test");
    EXPECT_EQ(server.inner_sni, "secret.test");
  }
}

TEST(EchConnTest, RejectionAndUnusableListsFailTheDial) {
  // Both keys have the same public name, so the client's outer hello looks right to the server.
  // They differ in the key and the configuration id, and so the server cannot open what was sealed
  // for `offered`.
  const auto offered = ptls::testkit::MakeEchKey({.public_name = "scripted.test"});
  const auto current = ptls::testkit::MakeEchKey({.config_id = 3, .public_name = "scripted.test"});
  const Bytes retry = ptls::testkit::EchConfigList({current});
  {
    // The server holds other keys: the outer handshake completes and the dial fails with
    // the server's retry configurations.
    EchLoopbackServer server({current}, retry);
    auto r = RunCo(DialWithEch(server.port(), EchSettings(ptls::testkit::EchConfigList({offered})), true));
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->handshake.has_value());
    const auto* rej = r->handshake.error().As<ptls::ech::Rejected>();
    ASSERT_NE(rej, nullptr) << r->handshake.error().Text();
    // The error has to carry the server's list byte for byte, because a caller needs it to dial
    // again with current keys. The client itself sends no data on this connection, which got_ping
    // confirms.
    EXPECT_EQ(rej->retry_configs, retry);
    EXPECT_FALSE(server.got_ping);
    EXPECT_EQ(server.outer_sni, "scripted.test");
    EXPECT_TRUE(server.inner_sni.empty());
  }
  // "full" with a list that has no usable configuration: nothing reaches the server, and
  // in no case does the real name go out in clear.
  for (const char* mode : {"", "full"}) {
    SCOPED_TRACE(mode);
    EchLoopbackServer server({current});
    // The list is well formed and decodes from base64 without an error. What makes it unusable is
    // the cipher suite pair set here, so the refusal has to come from the client and not from the
    // settings step.
    auto cfg = EchSettings(ptls::testkit::EchConfigList({ptls::testkit::MakeEchKey({.suites = {{1, 2}}})}), mode);
    auto r = RunCo(DialWithEch(server.port(), cfg, true));
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->handshake.has_value());
    EXPECT_TRUE(server.outer_sni.empty());
  }
  {
    Config c;
    c.set_server_name("secret.test");
    // A port of 99999 does not fit in 16 bits, so this DNS server cannot be asked. GetTLSConfig
    // still leaves the failing list in place, and with the empty mode the dial must end before a
    // hello is sent.
    c.set_ech_config_list("udp://127.0.0.1:99999");
    auto cfg = GetTLSConfig(c);
    EXPECT_EQ(cfg->EncryptedClientHelloConfigList, kFailing);
    EchLoopbackServer server({current});
    auto r = RunCo(DialWithEch(server.port(), cfg, true));
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->handshake.has_value());
    EXPECT_TRUE(server.outer_sni.empty());
  }
}

// The fingerprinted client through the core against the ECH web server, the certificates
// issued by a test authority and checked for real: for the inner name when ECH is taken,
// for the public name when it is not.
TEST(EchConnTest, FingerprintedClientAgainstTheEchWebServer) {
  namespace tk = ptls::testkit;
  auto ca = tk::MakeCertificate({.common_name = "ECH test CA", .is_ca = true}, nullptr);
  ASSERT_TRUE(ca);
  // Each certificate is good for one name only, and the checks are not switched off in this test.
  // A handshake that passes therefore proves which name the client checked: "secret.test" after
  // ECH was taken, "public.test" when it was not.
  auto inner = tk::MakeCertificate({.common_name = "secret.test", .dns_names = {"secret.test"}}, &*ca);
  auto outer = tk::MakeCertificate({.common_name = "public.test", .dns_names = {"public.test"}}, &*ca);
  ASSERT_TRUE(inner && outer);
  const auto offered = tk::MakeEchKey({.config_id = 7, .public_name = "public.test"});
  const auto rotated = tk::MakeEchKey({.config_id = 8, .public_name = "public.test"});
  struct Case {
    const char* name;
    tk::EchKey server_key;
    std::vector<uint16_t> groups;
    bool accepted, hello_retry;
  };
  const Case cases[] = {
      {"accepted", offered, {ptls::group::kX25519}, true, false},
      // The client sends no P-256 share: a HelloRetryRequest that takes ECH, and the second
      // inner hello sealed under the first one's context.
      {"hello-retry", offered, {ptls::group::kSecp256r1}, true, true},
      // Other keys: the outer handshake proves the public name and the dial fails with the
      // server's current configuration.
      {"rejected", rotated, {ptls::group::kX25519}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tk::EchWebServerOptions o;
    o.keys = {c.server_key};
    o.certificates = {{"secret.test", &*inner}, {"public.test", &*outer}};
    // The server hands out the list of its own key. In the "rejected" case that is the list of
    // `rotated`, which is what the error is compared with further down.
    o.retry_configs = tk::EchConfigList({c.server_key});
    o.groups = c.groups;
    auto server = tk::EchWebServer::Start(o);
    ASSERT_TRUE(server) << server.error().Text();

    Config settings;
    settings.set_server_name("secret.test");
    settings.set_ech_config_list(Base64(tk::EchConfigList({offered})));
    auto cfg = GetTLSConfig(settings);
    cfg->RootCAs = *ptls::TrustStore::FromDer(std::vector<Bytes>{ca->der});
    struct Fetched {
      base::Result<void> handshake = base::Ok();
      std::string page;
    };
    // The port and the configuration come in as parameters, which are copied into the coroutine's
    // frame. Captures would live in the temporary lambda object instead and depend on its
    // lifetime.
    auto r = RunCo([](uint16_t port, TlsConfigPtr cfg) -> asio::awaitable<Fetched> {
      Fetched out;
      const base::Context ctx = base::Context::Background();
      auto raw = co_await base::Dial(ctx, "tcp", "127.0.0.1:" + std::to_string(port));
      if (!raw) {
        out.handshake = base::Fail(raw.error());
        co_return out;
      }
      auto u = UClient(*raw, cfg, Fingerprint{"Chrome", "auto"});
      if (!u) {
        out.handshake = base::Fail(u.error());
        co_return out;
      }
      out.handshake = co_await (*u)->HandshakeContext(ctx);
      if (out.handshake) {
        auto w = co_await (*u)->Write(ctx, ptls::AsBytes("GET / HTTP/1.1\r\nHost: secret.test\r\n\r\n"));
        EXPECT_TRUE(w.has_value());
        uint8_t buf[4096];
        for (;;) {
          auto n = co_await (*u)->Read(ctx, buf);
          // The page may come in several pieces, so reading goes on until the connection ends or a
          // read fails.
          if (!n || *n == 0) break;
          out.page.append(buf, buf + *n);
        }
      }
      (void)co_await (*u)->Close(ctx);
      co_return out;
    }((*server)->port(), cfg));
    (*server)->Stop();
    ASSERT_TRUE(r.has_value());
    const auto seen = (*server)->Connections();
    // One connection in every case: a HelloRetryRequest continues on the same connection, and
    // after a rejection the client reports the new list without dialling again by itself.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].outer_name, "public.test");
    EXPECT_EQ(seen[0].accepted, c.accepted);
    EXPECT_EQ(seen[0].hello_retry, c.hello_retry);
    if (c.accepted) {
      ASSERT_TRUE(r->handshake.has_value()) << r->handshake.error().Text() << " / " << seen[0].error;
      EXPECT_EQ(seen[0].inner_name, "secret.test");
      EXPECT_EQ(seen[0].request_line, "GET / HTTP/1.1");
      EXPECT_NE(r->page.find(tk::EchWebServer::Page("secret.test", true)), std::string::npos) << r->page;
    } else {
      ASSERT_FALSE(r->handshake.has_value());
      const auto* rej = r->handshake.error().As<ptls::ech::Rejected>();
      ASSERT_NE(rej, nullptr) << r->handshake.error().Text();
      EXPECT_EQ(rej->retry_configs, tk::EchConfigList({rotated}));
      // Alert 121 is ech_required. The client sends it after the outer handshake is complete, so
      // the server learns why the connection was given up.
      EXPECT_EQ(seen[0].error, "client alert 121");
    }
  }
}

// openssl s_server has no ECH: it answers the outer hello. The dial fails with ech_required
// once the certificate proved the public name, and on the certificate when it does not.
TEST(EchConnTest, ServerWithoutEchAnswersTheOuterHello) {
  if (geteuid() != 0) GTEST_SKIP() << "peer tests run as root";
  if (ptls::testkit::FindProgram("openssl").empty()) GTEST_SKIP() << "openssl missing";
  base::testkit::TempDir dir;
  auto ca = ptls::testkit::MakeCertificate({.common_name = "Ech Root", .is_ca = true}, nullptr);
  ASSERT_TRUE(ca.has_value());
  auto leaf = ptls::testkit::MakeCertificate({.common_name = "localhost", .dns_names = {"localhost"}}, &*ca);
  ASSERT_TRUE(leaf.has_value());
  ASSERT_TRUE(leaf->WriteFiles(dir.path(), "leaf").has_value());
  const uint16_t port = ptls::testkit::FreePort();
  auto server = ptls::testkit::PeerProcess::Start(
      {"openssl", "s_server", "-quiet", "-tls1_3", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
       leaf->cert_path.string(), "-key", leaf->key_path.string()},
      dir / "server.log");
  ASSERT_TRUE(server.has_value());
  // The server is a separate process, so a dial before it listens would be refused and would look
  // like a failed handshake. The log is added to the message because the cause is to be found
  // there.
  ASSERT_TRUE((*server)->WaitListening(port)) << (*server)->Log();
  struct Case {
    std::string public_name;
    bool rejected;  // ech_required after the public name was proved
  };
  // The server's certificate names "localhost" and comes from a trusted authority in both cases.
  // With the public name "localhost" it proves the name and the dial ends as an ECH rejection.
  // With "other.test" the name does not match, and the failure is the certificate's.
  const Case cases[] = {{"localhost", true}, {"other.test", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.public_name);
    Config s;
    s.set_server_name("secret.test");
    s.set_ech_config_list(
        Base64(ptls::testkit::EchConfigList({ptls::testkit::MakeEchKey({.public_name = c.public_name})})));
    auto cfg = GetTLSConfig(s);
    cfg->RootCAs = *ptls::TrustStore::FromDer(std::vector<Bytes>{ca->der});
    auto r = RunCo(DialWithEch(port, cfg, true));
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->handshake.has_value());
    const auto* alert = ptls::AlertOf(r->handshake.error());
    ASSERT_NE(alert, nullptr) << r->handshake.error().Text();
    // Rejected may come back only when the public name was proved. Otherwise any server could pass
    // itself off as the public name and have its answer taken for a genuine rejection.
    EXPECT_EQ(r->handshake.error().As<ptls::ech::Rejected>() != nullptr, c.rejected) << r->handshake.error().Text();
    EXPECT_EQ(alert->alert == ptls::Alert::kEchRequired, c.rejected) << r->handshake.error().Text();
  }
}

TEST(EchConnTest, ListFromAnHttpsRecordOverUdp) {
  if (!app::dns::testing::Dnsmasq::Available()) GTEST_SKIP() << "needs dnsmasq and root";
  const auto key = ptls::testkit::MakeEchKey({.public_name = "scripted.test"});
  const Bytes list = ptls::testkit::EchConfigList({key});
  // HTTPS record data: priority 1, target ".", ech.
  Bytes rdata = {0, 1, 0, 0, 5, static_cast<uint8_t>(list.size() >> 8), static_cast<uint8_t>(list.size())};
  rdata.insert(rdata.end(), list.begin(), list.end());
  app::dns::testing::Dnsmasq dns({"--dns-rr=secret.test,65," + ptls::HexEncode(rdata)});
  // Port 0 means that the server did not start, and the URLs below would then point nowhere.
  ASSERT_NE(dns.port(), 0);
  struct Case {
    std::string setting;
    std::string mode;
    bool ech;  // the server took the inner hello
    bool dial_ok;
  };
  const std::string at = "udp://127.0.0.1:" + std::to_string(dns.port());
  // The last two cases ask the same server for the same name with the same socket settings, which
  // is one entry in the caches. Their results differ by the mode alone.
  const Case cases[] = {
      {at, "", true, true},
      // No HTTPS record for this name: "full" fails the dial, "half" goes on without ECH.
      {"nothing.test+" + at, "full", false, false},
      {"nothing.test+" + at, "half", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting + " " + c.mode);
    Config s;
    s.set_server_name("secret.test");
    s.set_ech_config_list(c.setting);
    s.set_ech_force_query(c.mode);
    auto cfg = GetTLSConfig(s);
    const Bytes cert = ptls::testkit::ScriptedServer(ptls::testkit::ScriptedServer::EcdsaCertificate{}).certificate();
    cfg->RootCAs = *ptls::TrustStore::FromDer(std::vector<Bytes>{cert});
    cfg->InsecureSkipVerify = true;
    EchLoopbackServer server({key});
    auto r = RunCo(DialWithEch(server.port(), cfg, true));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->handshake.has_value(), c.dial_ok) << (r->handshake ? "" : r->handshake.error().Text());
    EXPECT_EQ(server.accepted, c.ech);
    if (c.ech) {
      EXPECT_EQ(server.outer_sni, "scripted.test");
      EXPECT_EQ(server.inner_sni, "secret.test");
    } else if (c.dial_ok) {
      EXPECT_EQ(server.outer_sni, "secret.test");  // no ECH offered: the name as it is
    } else {
      // Under "full" the missing record stops the dial before a hello is sent, so the server sees
      // no name, not even the public one.
      EXPECT_TRUE(server.outer_sni.empty());
    }
  }
}

// An unbound line for an HTTPS record of `name` (priority 1, target ".") with the list
// as its "ech" parameter, in the generic form.
std::string UnboundHttpsRecord(const std::string& name, const Bytes& list) {
  // Five fixed bytes, the list's length in two bytes with the high byte first, then the list.
  Bytes rdata = {0, 1, 0, 0, 5, static_cast<uint8_t>(list.size() >> 8), static_cast<uint8_t>(list.size())};
  rdata.insert(rdata.end(), list.begin(), list.end());
  // The generic record form gives the data's length in bytes and then the data in hex. A list of
  // 10 bytes makes 17 bytes of data: the line says 17 and 34 hex digits follow. The dot added to
  // `name` makes it absolute.
  return name + ". 600 IN TYPE65 \\# " + std::to_string(rdata.size()) + " " + ptls::HexEncode(rdata);
}

// As EchSettings, but the setting is passed as written, because it names a DNS server and is not a
// base64 list. The roots set here are for the TLS server that is dialled; the DNS server's
// certificate is checked against the resolver's roots.
TlsConfigPtr EchLookupSettings(const std::string& setting, const std::string& mode) {
  Config s;
  s.set_server_name("secret.test");
  s.set_ech_config_list(setting);
  s.set_ech_force_query(mode);
  auto cfg = GetTLSConfig(s);
  const Bytes cert = ptls::testkit::ScriptedServer(ptls::testkit::ScriptedServer::EcdsaCertificate{}).certificate();
  cfg->RootCAs = *ptls::TrustStore::FromDer(std::vector<Bytes>{cert});
  cfg->InsecureSkipVerify = true;
  return cfg;
}

// Bounds one look-up to 20 s, so a DNS server that does not answer fails the test instead of
// hanging it. `cfg` is held by value because ResolveEchList gets a reference to what it points to.
// `caches` is a plain pointer and must outlive the call.
asio::awaitable<base::Result<Bytes>> ResolveWithin(TlsConfigPtr cfg, EchConfigCaches* caches) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  auto r = co_await ResolveEchList(ctx, *cfg, *caches);
  cancel();
  co_return r;
}

// DNS over HTTPS: unbound with a certificate of a test authority for 127.0.0.1.
TEST(EchConnTest, ListFromAnHttpsRecordOverDoh) {
  if (!app::dns::testing::Unbound::Available()) GTEST_SKIP() << "needs unbound and root";
  auto ca = ptls::testkit::MakeCertificate({.common_name = "Ech DoH Root", .is_ca = true}, nullptr);
  ASSERT_TRUE(ca.has_value());
  auto leaf = ptls::testkit::MakeCertificate({.common_name = "dns", .ip_addresses = {"127.0.0.1"}}, &*ca);
  ASSERT_TRUE(leaf.has_value());
  const auto key = ptls::testkit::MakeEchKey({.public_name = "scripted.test"});
  const Bytes list = ptls::testkit::EchConfigList({key});
  app::dns::testing::Unbound dns({leaf->cert_pem, leaf->key_pem, {UnboundHttpsRecord("secret.test", list)}});
  ASSERT_NE(dns.port(), 0) << "unbound did not start";
  const std::string at = "https://127.0.0.1:" + std::to_string(dns.port()) + "/dns-query";
  auto roots = *ptls::TrustStore::FromDer(std::vector<Bytes>{ca->der});
  EchConfigCaches trusted(DnsEchResolver(base::SystemClock(), roots), base::SystemClock());
  auto cap = std::make_shared<EchLogCapture>();
  // Registered before the first look-up, because the dialer's log lines are counted below to see
  // how many connections were made.
  log::RegisterHandler(cap);

  struct Case {
    std::string setting, mode;
    bool want_list;     // the look-up gives the record's list
    const char* error;  // or fails with this text (nullptr: an empty list, no error)
  };
  const Case cases[] = {
      {at, "", true, nullptr},
      {"nothing.test+" + at, "full", false, "no ECH configuration for domain: nothing.test"},
      {"nothing.test+" + at, "half", false, nullptr},
      {"https://127.0.0.1:" + std::to_string(dns.port()) + "/elsewhere", "full", false,
       "query failed with response code:404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting + " " + c.mode);
    auto cfg = EchLookupSettings(c.setting, c.mode);
    ASSERT_NE(cfg->EchLookup, nullptr);
    auto r = RunCo(ResolveWithin(cfg, &trusted));
    ASSERT_TRUE(r.has_value());
    if (c.error) {
      ASSERT_FALSE(r->has_value());
      EXPECT_NE(r->error().Text().find(c.error), std::string::npos) << r->error().Text();
      continue;
    }
    ASSERT_TRUE(r->has_value()) << r->error().Text();
    // A case without an error and without a list expects an empty one: under "half" the look-up
    // itself succeeds and the dial would go on without ECH.
    EXPECT_EQ(**r, c.want_list ? list : Bytes());
  }
  log::RegisterHandler(nullptr);
  // One HTTP/2 connection per server URL: the queries to the same URL shared it.
  const std::string dialing = "dialing to tcp:127.0.0.1:" + std::to_string(dns.port());
  // Four look-ups, two dials. The first three cases use the same /dns-query URL, since the
  // "nothing.test+" prefix is not part of it, and the fourth uses /elsewhere. The handler was
  // removed above, so no line is added while these are counted.
  EXPECT_EQ(std::count_if(cap->lines.begin(), cap->lines.end(),
                          [&](const auto& l) { return l.second.find(dialing) != std::string::npos; }),
            2);

  // The list fetched drives the fingerprinted client's ECH.
  auto cfg = EchLookupSettings(at, "");
  auto fetched = RunCo(ResolveWithin(cfg, &trusted));
  ASSERT_TRUE(fetched.has_value() && fetched->has_value());
  // The fetched list is put in as if it had been configured, and the look-up is cleared. The dial
  // then does not ask again through the process's caches, whose resolver does not know the test
  // authority.
  cfg->EncryptedClientHelloConfigList = **fetched;
  cfg->EchLookup = nullptr;
  EchLoopbackServer server({key});
  auto d = RunCo(DialWithEch(server.port(), cfg, true));
  ASSERT_TRUE(d.has_value());
  ASSERT_TRUE(d->handshake.has_value()) << d->handshake.error().Text() << " " << server.error;
  EXPECT_TRUE(server.accepted);
  EXPECT_EQ(server.outer_sni, "scripted.test");
  EXPECT_EQ(server.inner_sni, "secret.test");

  // The platform's roots do not know the test authority: "full" fails on the certificate.
  EchConfigCaches platform_roots(DnsEchResolver(), base::SystemClock());
  // Uses caches of its own. The ones above already hold this record and could answer without a
  // connection, so the certificate would not be checked.
  auto untrusted = RunCo(ResolveWithin(EchLookupSettings(at, "full"), &platform_roots));
  ASSERT_TRUE(untrusted.has_value());
  ASSERT_FALSE(untrusted->has_value());
  EXPECT_NE(untrusted->error().Text().find("certificate"), std::string::npos) << untrusted->error().Text();
}

// Cleartext HTTP/2 through the process's caches, as a dial finds them.
TEST(EchConnTest, ListFromAnHttpsRecordOverH2c) {
  if (!app::dns::testing::Unbound::Available()) GTEST_SKIP() << "needs unbound and root";
  const auto key = ptls::testkit::MakeEchKey({.public_name = "scripted.test"});
  const Bytes list = ptls::testkit::EchConfigList({key});
  // Empty certificate and key: this server speaks HTTP/2 without TLS, so no roots are needed and
  // the process's own resolver can be used.
  app::dns::testing::Unbound dns({"", "", {UnboundHttpsRecord("secret.test", list)}});
  ASSERT_NE(dns.port(), 0) << "unbound did not start";
  const std::string at = "h2c://127.0.0.1:" + std::to_string(dns.port()) + "/dns-query";
  struct Case {
    std::string setting, mode;
    bool ech, dial_ok;
  };
  const Case cases[] = {
      {at, "", true, true},
      {"nothing.test+" + at, "full", false, false},
      {"nothing.test+" + at, "half", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting + " " + c.mode);
    EchLoopbackServer server({key});
    // The look-up is left in the configuration, so the dial itself has to fetch the list during
    // the handshake, unlike the DoH test, which resolves first and passes the list on.
    auto r = RunCo(DialWithEch(server.port(), EchLookupSettings(c.setting, c.mode), true));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->handshake.has_value(), c.dial_ok) << (r->handshake ? "" : r->handshake.error().Text());
    EXPECT_EQ(server.accepted, c.ech);
    if (c.ech) {
      EXPECT_EQ(server.outer_sni, "scripted.test");
      EXPECT_EQ(server.inner_sni, "secret.test");
    } else if (c.dial_ok) {
      EXPECT_EQ(server.outer_sni, "secret.test");
    } else {
      EXPECT_TRUE(server.outer_sni.empty());
    }
  }
}

// A cleartext HTTP/2 server on loopback for one connection: it records the first request
// and answers it with `status` and a DNS response whose id is `answer_id`.
class H2cRecorder {
 public:
  // Listens on a port picked by the kernel and starts the thread last, when the members that Serve
  // uses are set. `list` goes into the answer's HTTPS record.
  H2cRecorder(int status, uint16_t answer_id, Bytes list) : status_(status), answer_id_(answer_id), list_(list) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "listen failed";
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~H2cRecorder() {
    // Ends a pending accept, which is what lets the destructor finish in the cases where the
    // look-up fails before it connects.
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }
  std::map<std::string, std::string> headers;  // read after the client is done
  Bytes body;
  // Atomic because a test may read it while the thread is still waiting in accept. The fields
  // above are plain and rely on the client being done.
  std::atomic<bool> connected{false};

 private:
  static int OnHeader(nghttp2_session*, const nghttp2_frame*, const uint8_t* name, size_t namelen, const uint8_t* value,
                      size_t valuelen, uint8_t, void* self) {
    static_cast<H2cRecorder*>(self)->headers[std::string(reinterpret_cast<const char*>(name), namelen)] =
        std::string(reinterpret_cast<const char*>(value), valuelen);
    return 0;
  }
  static int OnData(nghttp2_session*, uint8_t, int32_t, const uint8_t* data, size_t len, void* self) {
    auto* r = static_cast<H2cRecorder*>(self);
    // A body can arrive in several DATA frames, so each chunk is appended; the query is parsed
    // once the request is complete.
    r->body.insert(r->body.end(), data, data + len);
    return 0;
  }
  // Answers when the request has ended. The end of the stream can be marked on the HEADERS frame,
  // if there is no body, or on the last DATA frame, so both are looked at. answered_ keeps a later
  // request on the connection from being answered from state that is already in use.
  static int OnFrame(nghttp2_session* session, const nghttp2_frame* frame, void* self) {
    auto* r = static_cast<H2cRecorder*>(self);
    const bool request_end = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                             (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
    if (!request_end || r->answered_) return 0;
    r->answered_ = true;
    auto q = protocol::dns::Parse(r->body);
    protocol::dns::Message m;
    m.header.ID = r->answer_id_;
    m.header.Response = true;
    // The client takes a response only if it repeats the question asked, so the question is copied
    // from the query. This leaves the id and the status as the things a test varies.
    if (q) m.Questions = q->Questions;
    Bytes rdata = {0, 1, 0, 0, 5, static_cast<uint8_t>(r->list_.size() >> 8), static_cast<uint8_t>(r->list_.size())};
    rdata.insert(rdata.end(), r->list_.begin(), r->list_.end());
    m.Answers.push_back({"secret.test.", protocol::dns::kTypeHTTPS, protocol::dns::kClassINET, 60, rdata});
    auto packed = protocol::dns::Pack(m);
    if (packed) r->answer_.assign(packed->begin(), packed->end());
    // An nghttp2_nv holds pointers and not the text itself, so the strings are kept in a member
    // and are filled before the header list is built from them.
    r->fields_ = {{":status", std::to_string(r->status_)}, {"content-type", "application/dns-message"}};
    r->nva_ = base::http::H2HeaderList(r->fields_);
    // The body is not passed here but fetched later through ReadAnswer, while the session writes
    // its frames. The answer is therefore kept in a member, where it outlives this callback.
    nghttp2_data_provider p{.source = {.ptr = r}, .read_callback = ReadAnswer};
    return nghttp2_submit_response(session, frame->hd.stream_id, r->nva_.data(), r->nva_.size(), &p);
  }
  // Hands out the answer in pieces of at most `length` bytes, with sent_ as the position. An
  // answer of 100 bytes and a limit of 60 gives 60 bytes, then 40. The end flag is set together
  // with the last piece; without it the client would wait for more.
  static ssize_t ReadAnswer(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source* src, void*) {
    auto* r = static_cast<H2cRecorder*>(src->ptr);
    const size_t n = std::min(length, r->answer_.size() - r->sent_);
    std::memcpy(buf, r->answer_.data() + r->sent_, n);
    r->sent_ += n;
    if (r->sent_ == r->answer_.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  void Serve() {
    const int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    connected = true;
    base::http::H2Session h2;
    base::http::H2Session::Options o{
        .side = base::http::H2Session::Side::kServer,
        .callbacks = {.on_header = OnHeader, .on_frame_recv = OnFrame, .on_data_chunk_recv = OnData},
        .settings = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 10}},
        .connection_window = 1 << 20};
    if (h2.Open(o, this)) {
      uint8_t buf[4096];
      while (true) {
        // Writing comes before reading in each pass, so the settings queued by Open and the frames
        // caused by the last input go out before the thread blocks in read. The other way round,
        // the answer would wait for more bytes from the client.
        auto out = h2.Drain();
        if (!out || (!out->empty() && write(c, out->data(), out->size()) != static_cast<ssize_t>(out->size()))) break;
        const ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0 || !h2.Receive(std::span<const uint8_t>(buf, static_cast<size_t>(n)))) break;
      }
    }
    close(c);
  }

  int status_;
  uint16_t answer_id_;
  Bytes list_, answer_;
  size_t sent_ = 0;
  bool answered_ = false;
  std::vector<std::pair<std::string, std::string>> fields_;
  std::vector<nghttp2_nv> nva_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// What the DNS-over-HTTP/2 look-up sends, and which answers it takes.
TEST(EchDnsTest, DohRequestAndAnswerChecks) {
  const Bytes list = ptls::testkit::EchConfigList({ptls::testkit::MakeEchKey()});
  struct Case {
    const char* name;
    int status;
    uint16_t answer_id;
    const char* error;  // nullptr: the list comes back
  };
  // In the two failing cases the rest of the answer is good, so each one shows a single check at
  // work. A 200 with a valid record is refused for its id, since the query went out with id 0, and
  // a 500 is refused although its body would parse.
  const Case cases[] = {
      {"answer", 200, 0, nullptr},
      {"answer_with_another_id", 200, 0x4242, "does not answer the query"},
      {"status", 500, 0, "query failed with response code:500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    H2cRecorder server(c.status, c.answer_id, list);
    // Asked directly and not through the caches, with a new resolver for each case, so each case
    // makes its own connection and its own request.
    auto resolver = DnsEchResolver();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
    auto r = RunCo(
        resolver->Query(ctx, "h2c://127.0.0.1:" + std::to_string(server.port()) + "/dns-query", "secret.test", ""));
    cancel();
    ASSERT_TRUE(r.has_value());
    if (c.error) {
      ASSERT_FALSE(r->has_value());
      EXPECT_NE(r->error().Text().find(c.error), std::string::npos) << r->error().Text();
    } else {
      ASSERT_TRUE(r->has_value()) << r->error().Text();
      EXPECT_EQ((*r)->list, list);
    }
    // operator[] gives an empty string for a header that was not sent, so a missing header fails
    // the comparison like a wrong one. The request is checked in the failing cases too, because it
    // is the same whatever the server answers.
    EXPECT_EQ(server.headers[":method"], "POST");
    EXPECT_EQ(server.headers[":path"], "/dns-query");
    EXPECT_EQ(server.headers["accept"], "application/dns-message");
    EXPECT_EQ(server.headers["content-type"], "application/dns-message");
    // 100 to 999 bytes' worth of base62 text: 124 to 1248 characters.
    EXPECT_GE(server.headers["x-padding"].size(), 124u);
    EXPECT_LE(server.headers["x-padding"].size(), 1248u);
    // The query: id 0, the question, and an OPT record with 100 to 299 bytes of padding.
    auto q = protocol::dns::Parse(server.body);
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->header.ID, 0);
    ASSERT_EQ(q->Questions.size(), 1u);
    EXPECT_EQ(q->Questions[0].Name, "secret.test.");
    EXPECT_EQ(q->Questions[0].Type, protocol::dns::kTypeHTTPS);
    ASSERT_EQ(q->Additionals.size(), 1u);
    const auto& opt = q->Additionals[0];
    EXPECT_EQ(opt.Type, protocol::dns::kTypeOPT);
    // An OPT record has no class of its own; the field carries the UDP payload size.
    EXPECT_EQ(opt.Class, 4096);
    // The option's code and length take four bytes, which must be there before they are read by
    // index below.
    ASSERT_GE(opt.Data.size(), 4u);
    EXPECT_EQ(opt.Data[0] << 8 | opt.Data[1], protocol::dns::kOptionPadding);
    const size_t pad = static_cast<size_t>(opt.Data[2] << 8 | opt.Data[3]);
    // The padding option must fill the record's data exactly: 100 bytes of padding make 104 bytes
    // of data, with nothing behind them.
    EXPECT_EQ(opt.Data.size(), 4 + pad);
    EXPECT_GE(pad, 100u);
    EXPECT_LT(pad, 300u);
  }
}

// The DNS-over-HTTPS look-up dials with the configuration's ECH socket settings: settings
// that the dialer refuses fail the look-up before any connection, undecodable ones fail it
// at once, and valid ones get the list.
TEST(EchDnsTest, DohLookupDialsWithTheSocketSettings) {
  const Bytes list = ptls::testkit::EchConfigList({ptls::testkit::MakeEchKey()});
  // Gives the settings in the serialized form in which the configuration carries them.
  auto settings = [](int idle, int interval) {
    vorn::internet::SocketConfig sc;
    sc.set_tcp_keep_alive_idle(idle);
    sc.set_tcp_keep_alive_interval(interval);
    return sc.SerializeAsString();
  };
  struct Case {
    const char* name;
    std::string socket_settings;
    const char* error;  // nullptr: the list comes back
  };
  const Case cases[] = {
      {"keep-alive", settings(30, 10), nullptr},
      {"refused-by-the-dialer", settings(-1, 5), "invalid TcpKeepAliveIdle or TcpKeepAliveInterval value: -1 5"},
      {"undecodable", std::string("\x0a\xff", 2), "invalid ECH socket settings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    H2cRecorder server(200, 0, list);
    Config s;
    s.set_server_name("secret.test");
    s.set_ech_config_list("h2c://127.0.0.1:" + std::to_string(server.port()) + "/dns-query");
    // Under "full" a failed look-up is returned as an error. Under "half" the reason would be
    // lost, as the dial then goes on without ECH.
    s.set_ech_force_query("full");
    s.set_ech_socket_settings(c.socket_settings);
    auto cfg = GetTLSConfig(s);
    // The look-up is set up for the undecodable settings too: they are not read while the
    // configuration is built, so the error has to come from the look-up below.
    ASSERT_NE(cfg->EchLookup, nullptr);
    // New caches and a new resolver for each case, so no list, failure or connection of an earlier
    // case can decide the result.
    EchConfigCaches caches(DnsEchResolver(), base::SystemClock());
    auto r = RunCo(ResolveWithin(cfg, &caches));
    ASSERT_TRUE(r.has_value());
    if (c.error) {
      ASSERT_FALSE(r->has_value());
      EXPECT_NE(r->error().Text().find(c.error), std::string::npos) << r->error().Text();
      // The error text alone would not show when the look-up stopped. This confirms that no
      // connection was accepted, so the settings were refused before the dial.
      EXPECT_FALSE(server.connected);
    } else {
      ASSERT_TRUE(r->has_value()) << r->error().Text();
      EXPECT_EQ(**r, list);
      EXPECT_EQ(server.headers[":method"], "POST");
    }
  }
}

}  // namespace
}  // namespace vorn::transport::internet::tls
