/*
 * Builds the DNS queries for a name, reads replies into records, and turns a record into
 * addresses, a TTL and an error. A request made by BuildReqMsgs is packed and sent by the caller,
 * then handed with its reply to ParseAnswerTo, which parses the reply and checks that the two
 * belong together. Expiry is kept as a point in time, so GetIPs can work out the seconds left
 * whenever a cached record is read. Nothing is kept between calls except the one "record not
 * found" error.
 */
#include "vorn-core/app/dns/messages.h"

#include <algorithm>
#include <cctype>

#include "base/rand.h"
#include "vorn-core/common/errors/errors.h"

namespace vorn::app::dns {

const base::Error& ErrRecordNotFound() {
  // Built on first use and never deleted, so the reference stays valid even while other statics
  // are being destroyed at exit.
  static const base::Error* e = new base::Error(errors::New("record not found"));
  return *e;
}

bool IsRecordNotFound(const base::Error& e) {
  const base::Error& sentinel = ErrRecordNotFound();
  return e.Walk([&](const base::Error& c) { return c.SameAs(sentinel); });
}

IPsResult GetIPs(const IPRecord* r, base::MonoTime now) {
  IPsResult out;
  if (!r) {
    out.Err = ErrRecordNotFound();
    return out;
  }
  const auto left = r->Expire - now;
  // Seconds rounded up (towards positive infinity), negative once stale.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  // Integer division cuts towards zero, so only a positive remainder needs the extra second: 1.2 s
  // left gives 2, while 1.5 s past expiry gives -1.
  int64_t secs = ns / 1000000000;
  if (ns % 1000000000 > 0) secs += 1;
  secs = std::clamp<int64_t>(secs, INT32_MIN, INT32_MAX);
  out.TTL = static_cast<int32_t>(secs);
  // The TTL is set before this point, so a failed or empty answer carries one too and can be
  // served from the cache like any other.
  if (r->RCode != 0) {
    out.Err = vorn::dns::RCodeError{r->RCode}.ToError();
    return out;
  }
  if (r->IP.empty()) {
    out.Err = vorn::dns::ErrEmptyAnswer();
    return out;
  }
  out.IPs = r->IP;
  return out;
}

std::optional<msg::Resource> GenEDNS0Options(std::span<const uint8_t> client_ip, int padding) {
  const bool subnet = client_ip.size() == 4 || client_ip.size() == 16;
  if (!subnet && padding <= 0) return std::nullopt;
  std::vector<msg::Option> opts;
  if (subnet) {
    const bool v4 = client_ip.size() == 4;
    const uint8_t prefix = v4 ? 24 : 96;
    const size_t keep = v4 ? 3 : 12;
    std::vector<uint8_t> data = {0, static_cast<uint8_t>(v4 ? 1 : 2), prefix, 0};
    data.insert(data.end(), client_ip.begin(), client_ip.begin() + static_cast<std::ptrdiff_t>(keep));
    opts.push_back({msg::kOptionClientSubnet, std::move(data)});
  }
  if (padding > 0) opts.push_back({msg::kOptionPadding, std::vector<uint8_t>(static_cast<size_t>(padding), 0)});
  return msg::MakeOPT(1350, 0xE0008000, opts);
}

std::vector<DnsRequest> BuildReqMsgs(const std::string& domain, const IPOption& option,
                                     const std::function<uint16_t()>& next_id, const std::optional<msg::Resource>& edns,
                                     base::MonoTime now) {
  std::vector<DnsRequest> out;
  auto one = [&](uint16_t type) {
    DnsRequest r;
    r.reqType = type;
    r.domain = domain;
    r.start = now;
    r.message.header.ID = next_id();
    r.message.header.RecursionDesired = true;
    r.message.Questions.push_back({domain, type, msg::kClassINET});
    if (edns) r.message.Additionals.push_back(*edns);
    out.push_back(std::move(r));
  };
  if (option.IPv4Enable) one(msg::kTypeA);
  if (option.IPv6Enable) one(msg::kTypeAAAA);
  return out;
}

base::Result<std::vector<uint8_t>> PackMessage(const msg::Message& m) { return msg::Pack(m); }

base::Result<IPRecord> ParseResponse(std::span<const uint8_t> payload, base::MonoTime now) {
  msg::Parser p(payload);
  auto h = p.ReadHeader();
  if (!h) return base::Fail(errors::New("failed to parse DNS response").Base(h.error()).AtWarning());
  IPRecord rec;
  while (true) {
    auto q = p.NextQuestion();
    if (!q) return base::Fail(errors::New("failed to skip questions in DNS response").Base(q.error()).AtWarning());
    if (!*q) break;
    if (!rec.Question) rec.Question = std::move(**q);
  }
  rec.ReqID = h->ID;
  rec.RCode = h->RCode;
  rec.RawHeader = *h;
  // The longest a record may live, and the full lifetime of a reply that has no answer records.
  rec.Expire = now + std::chrono::seconds(300);
  const base::Context bg = base::Context::Background();
  while (true) {
    auto r = p.NextAnswer();
    if (!r) {
      errors::LogInfoInner(bg, r.error(), "failed to parse answer section for domain: ",
                           rec.Question ? rec.Question->Name : std::string());
      break;
    }
    if (!*r) break;
    const msg::Resource& res = **r;
    const uint32_t ttl = res.TTL == 0 ? 1 : res.TTL;
    // Done before the type check, so a CNAME counts as well: a CNAME with TTL 60 followed by an A
    // record with 600 expires after 60 s.
    rec.Expire = std::min(rec.Expire, now + std::chrono::seconds(ttl));
    if (res.Type == msg::kTypeA || res.Type == msg::kTypeAAAA) {
      auto ip = msg::AddressOf(res);
      if (!ip) {
        errors::LogInfoInner(bg, ip.error(),
                             res.Type == msg::kTypeA ? "failed to parse A record for domain: "
                                                     : "failed to parse AAAA record for domain: ",
                             res.Name);
        break;
      }
      net::Address a = net::IPAddress(*ip);
      // An IPv4-mapped address in an AAAA answer is dropped.
      if (res.Type == msg::kTypeAAAA && a.Family() != net::AddressFamily::IPv6) continue;
      rec.IP.push_back(std::move(a));
    }
  }
  return rec;
}

namespace {
// The sizes are compared first because std::equal is given no end for `b`. The casts matter:
// tolower is undefined for a negative char.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}
}  // namespace

bool Answers(const IPRecord& r, const DnsRequest& req) {
  if (r.ReqID != req.message.header.ID || !r.RawHeader.Response || !r.Question) return false;
  return r.Question->Type == req.reqType && r.Question->Class == msg::kClassINET &&
         SameName(r.Question->Name, req.domain);
}

base::Result<IPRecord> ParseAnswerTo(std::span<const uint8_t> payload, const DnsRequest& req, base::MonoTime now) {
  auto rec = ParseResponse(payload, now);
  if (!rec) return rec;
  // The response code is not looked at here, so a matching reply that reports a failure is still
  // returned as a record; GetIPs makes the error from it.
  if (!Answers(*rec, req)) return base::Fail(base::Error::New("the answer does not match the query"));
  return rec;
}

uint16_t RandomID() { return static_cast<uint16_t>(base::SecureUint64()); }

}  // namespace vorn::app::dns
