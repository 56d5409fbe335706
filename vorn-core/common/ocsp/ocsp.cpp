/*
 * Fetches a certificate's OCSP answer and, as a separate step, decides whether it can be relied
 * on. GetOCSPForCert settles the issuer, builds the request and posts it, but returns the answer
 * unchecked together with that issuer; CheckResponse takes both and tests parsing, signature,
 * subject and freshness in that order. Failed OpenSSL calls are followed by ERR_clear_error in
 * many places, because the error queue belongs to the thread and would otherwise leak into later
 * work.
 */
#include "vorn-core/common/ocsp/ocsp.h"

#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

#include "base/http/http.h"
#include "vorn-core/common/errors/errors.h"
#include "vorn-core/common/protocol/tls/cert/cert.h"

namespace vorn::ocsp {

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// d2i_X509 moves p past what it read, so comparing it with the end rejects a certificate followed
// by extra bytes. Returns null on failure.
X509Ptr ParseDer(const Bytes& der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x || p != der.data() + der.size()) {
    X509_free(x);
    ERR_clear_error();
    return nullptr;
  }
  return X509Ptr(x);
}

// The first call only measures, the second writes and advances p, which is why a separate pointer
// is passed.
Bytes ToDer(X509* x) {
  Bytes out(static_cast<size_t>(std::max(0, i2d_X509(x, nullptr))));
  unsigned char* p = out.data();
  i2d_X509(x, &p);
  return out;
}

// The list is owned by the caller and released with X509_email_free, after its strings are copied.
// A leaf that names no responder gives an empty vector.
std::vector<std::string> OcspServers(X509* leaf) {
  std::vector<std::string> out;
  STACK_OF(OPENSSL_STRING)* list = X509_get1_ocsp(leaf);
  for (int i = 0; list && i < sk_OPENSSL_STRING_num(list); ++i) out.emplace_back(sk_OPENSSL_STRING_value(list, i));
  X509_email_free(list);
  return out;
}

std::vector<std::string> IssuingCertificateUrls(X509* leaf) {
  std::vector<std::string> out;
  auto* aia = static_cast<AUTHORITY_INFO_ACCESS*>(X509_get_ext_d2i(leaf, NID_info_access, nullptr, nullptr));
  for (int i = 0; aia && i < sk_ACCESS_DESCRIPTION_num(aia); ++i) {
    ACCESS_DESCRIPTION* ad = sk_ACCESS_DESCRIPTION_value(aia, i);
    // The same extension also lists OCSP responders; only issuer entries given as a URI are kept.
    if (OBJ_obj2nid(ad->method) != NID_ad_ca_issuers || ad->location->type != GEN_URI) continue;
    const ASN1_IA5STRING* uri = ad->location->d.uniformResourceIdentifier;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                     static_cast<size_t>(ASN1_STRING_length(uri)));
  }
  AUTHORITY_INFO_ACCESS_free(aia);
  return out;
}

base::http::Client MakeClient(const FetchOptions& o) {
  base::http::TransportOptions t;
  t.dial = o.dial;
  t.clock = o.clock;
  // At most two requests are made, possibly to different hosts, so connections are not kept.
  t.keep_alive = false;
  base::http::ClientOptions c;
  c.transport = base::http::Transport::New(std::move(t));
  c.timeout = o.timeout;
  c.clock = o.clock;
  // A redirect comes back as its own status and then fails the 200 check in Exchange.
  c.follow_redirects = false;
  return base::http::Client(std::move(c));
}

// One bounded exchange; the body, or an error carrying the reason.
boost::asio::awaitable<base::Result<Bytes>> Exchange(base::Context ctx, const base::http::Client& client,
                                                     base::http::Request req, size_t limit) {
  auto r = co_await client.Fetch(ctx, std::move(req), limit);
  if (!r) co_return base::Fail(r.error());
  if (r->body.err) co_return base::Fail(*r->body.err);
  // A cut body is refused rather than passed on, since a partial DER structure could not be
  // parsed.
  if (r->body.truncated) co_return base::Fail(errors::New("response larger than ", limit, " bytes"));
  if (r->status != 200) co_return base::Fail(errors::New("responder answered with status ", r->status));
  co_return Bytes(r->body.data.begin(), r->body.data.end());
}

base::WallTime FromAsn1(const ASN1_GENERALIZEDTIME* t) {
  struct tm tm {};
  ASN1_TIME_to_tm(t, &tm);
  // timegm reads the fields as UTC, whatever the machine's time zone.
  return base::WallTime(std::chrono::seconds(timegm(&tm)));
}

constexpr auto kSkew = std::chrono::minutes(5);
constexpr auto kMaxAgeWithoutNext = std::chrono::hours(24 * 7);

}  // namespace

// Keeps the order of the blocks, so index 0 is still the leaf. One malformed certificate fails the
// whole bundle, and success means at least one entry.
base::Result<std::vector<Bytes>> parsePEMBundle(std::string_view pem) {
  std::vector<Bytes> out;
  for (auto& b : protocol::tls::cert::DecodePem(pem)) {
    if (b.type != "CERTIFICATE") continue;
    if (!ParseDer(b.der)) return base::Fail(errors::New("x509: malformed certificate"));
    out.push_back(std::move(b.der));
  }
  if (out.empty()) return base::Fail(errors::New("no certificates were found while parsing the bundle"));
  return out;
}

boost::asio::awaitable<base::Result<Fetched>> GetOCSPForCert(base::Context ctx, std::vector<Bytes> chain,
                                                             FetchOptions opts) {
  // The round trip through PEM applies the bundle's checks to the chain: an empty or malformed one
  // ends here, and the later ParseDer calls on these entries work on bytes that already parsed.
  std::string pem;
  for (const auto& der : chain) pem += protocol::tls::cert::EncodePem("CERTIFICATE", der);
  auto certs = parsePEMBundle(pem);
  if (!certs) co_return base::Fail(certs.error());
  X509Ptr leaf = ParseDer((*certs)[0]);
  const auto servers = OcspServers(leaf.get());
  if (servers.empty()) co_return base::Fail(errors::New("no OCSP server specified in cert"));

  const base::http::Client client = MakeClient(opts);
  X509Ptr issuer;
  if (certs->size() > 1) {
    issuer = ParseDer((*certs)[1]);
  } else {
    const auto urls = IssuingCertificateUrls(leaf.get());
    if (urls.empty()) co_return base::Fail(errors::New("no issuing certificate URL"));
    base::http::Request get;
    get.url = urls[0];
    auto body = co_await Exchange(ctx, client, std::move(get), opts.max_response);
    if (!body) co_return base::Fail(errors::New("no issuing certificate URL").Base(body.error()));
    // The body must be DER; a PEM file fails here.
    issuer = ParseDer(*body);
    if (!issuer) co_return base::Fail(errors::New("x509: malformed issuer certificate"));
    // Only the certificate that really issued the leaf may be asked about it.
    EVP_PKEY* key = X509_get0_pubkey(issuer.get());
    // X509_check_issued compares names and extensions but not the signature, so X509_verify must
    // confirm that this key signed the leaf. It can return a negative value on error, hence the
    // test against 1.
    if (X509_check_issued(issuer.get(), leaf.get()) != X509_V_OK || !key || X509_verify(leaf.get(), key) != 1) {
      ERR_clear_error();
      co_return base::Fail(errors::New("the fetched issuer did not issue the certificate"));
    }
  }

  OCSP_CERTID* id = OCSP_cert_to_id(EVP_sha1(), leaf.get(), issuer.get());
  OCSP_REQUEST* req = OCSP_REQUEST_new();
  // On success the request takes ownership of id, so only req is freed later; on failure both are
  // still ours.
  if (!id || !req || !OCSP_request_add0_id(req, id)) {
    OCSP_CERTID_free(id);
    OCSP_REQUEST_free(req);
    ERR_clear_error();
    co_return base::Fail(errors::New("failed to make the OCSP request"));
  }
  std::string body(static_cast<size_t>(std::max(0, i2d_OCSP_REQUEST(req, nullptr))), '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(body.data());
  i2d_OCSP_REQUEST(req, &p);
  OCSP_REQUEST_free(req);

  base::http::Request post;
  post.method = "POST";
  post.url = servers[0];
  post.headers.Set("Content-Type", "application/ocsp-request");
  post.body = std::move(body);
  auto answer = co_await Exchange(ctx, client, std::move(post), opts.max_response);
  if (!answer) co_return base::Fail(answer.error());
  // The issuer goes back with the answer so that CheckResponse can rebuild the same certificate
  // id.
  co_return Fetched{std::move(*answer), ToDer(issuer.get())};
}

base::Result<Verdict> CheckResponse(const Bytes& response, const Bytes& leaf_der, const Bytes& issuer_der,
                                    base::WallTime now) {
  X509Ptr leaf = ParseDer(leaf_der);
  X509Ptr issuer = ParseDer(issuer_der);
  if (!leaf || !issuer) return base::Fail(errors::New("bad certificate for the OCSP check"));
  const unsigned char* p = response.data();
  OCSP_RESPONSE* resp = d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(response.size()));
  if (!resp || p != response.data() + response.size()) {
    OCSP_RESPONSE_free(resp);
    ERR_clear_error();
    return base::Fail(errors::New("the OCSP answer does not parse"));
  }
  std::unique_ptr<OCSP_RESPONSE, decltype(&OCSP_RESPONSE_free)> resp_guard(resp, OCSP_RESPONSE_free);
  const int status = OCSP_response_status(resp);
  // An unsuccessful answer, such as "try later", carries no signed part to check.
  if (status != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
    return base::Fail(errors::New("the OCSP answer is not successful: ", OCSP_response_status_str(status)));
  }
  OCSP_BASICRESP* basic = OCSP_response_get1_basic(resp);
  if (!basic) {
    ERR_clear_error();
    return base::Fail(errors::New("the OCSP answer has no basic response"));
  }
  std::unique_ptr<OCSP_BASICRESP, decltype(&OCSP_BASICRESP_free)> basic_guard(basic, OCSP_BASICRESP_free);

  // The signer is the issuer itself or a responder certificate the issuer signed for OCSP
  // signing; the issuer is the only anchor, checked at `now`.
  X509_STORE* store = X509_STORE_new();
  // The store takes its own reference, so freeing it leaves issuer valid.
  X509_STORE_add_cert(store, issuer.get());
  X509_VERIFY_PARAM* param = X509_STORE_get0_param(store);
  // Lets the chain end at the issuer even when it is an intermediate; otherwise OpenSSL would look
  // for a self-signed root.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  X509_VERIFY_PARAM_set_time(
      param, static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()));
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  // Offers the issuer as a signer for answers that embed no certificate. The push takes no
  // reference, so the stack is freed without its elements.
  sk_X509_push(untrusted, issuer.get());
  const int verified = OCSP_basic_verify(basic, untrusted, store, 0);
  sk_X509_free(untrusted);
  X509_STORE_free(store);
  // Both 0 and negative results mean failure.
  if (verified != 1) {
    ERR_clear_error();
    return base::Fail(errors::New("the OCSP answer is not signed by the certificate's issuer"));
  }

  OCSP_CERTID* id = OCSP_cert_to_id(EVP_sha1(), leaf.get(), issuer.get());
  int cert_status = 0, reason = 0;
  ASN1_GENERALIZEDTIME *revoked_at = nullptr, *this_update = nullptr, *next_update = nullptr;
  // The returned times point into basic, which must therefore live until they are converted below.
  const int found = OCSP_resp_find_status(basic, id, &cert_status, &reason, &revoked_at, &this_update, &next_update);
  OCSP_CERTID_free(id);
  if (found != 1) {
    // An answer about the leaf under another hash algorithm is matched by serial and issuer.
    const int n = OCSP_resp_count(basic);
    bool matched = false;
    // The id hashes the issuer's name and key, so an answer using SHA-256 cannot equal the SHA-1
    // id above. Each entry is compared with an id rebuilt under its own digest; entries with an
    // unknown digest are skipped.
    for (int i = 0; i < n && !matched; ++i) {
      OCSP_SINGLERESP* single = OCSP_resp_get0(basic, i);
      const OCSP_CERTID* cid = OCSP_SINGLERESP_get0_id(single);
      ASN1_OBJECT* md_oid = nullptr;
      OCSP_id_get0_info(nullptr, &md_oid, nullptr, nullptr, const_cast<OCSP_CERTID*>(cid));
      const EVP_MD* md = md_oid ? EVP_get_digestbyobj(md_oid) : nullptr;
      if (!md) continue;
      OCSP_CERTID* want = OCSP_cert_to_id(md, leaf.get(), issuer.get());
      matched = want && OCSP_id_cmp(want, cid) == 0;
      OCSP_CERTID_free(want);
      if (matched) cert_status = OCSP_single_get0_status(single, &reason, &revoked_at, &this_update, &next_update);
    }
    if (!matched) {
      ERR_clear_error();
      return base::Fail(errors::New("the OCSP answer is not about this certificate"));
    }
  }
  // Must come before FromAsn1: ASN1_TIME_to_tm takes null as the current time, so a missing date
  // would look fresh.
  if (!this_update) return base::Fail(errors::New("the OCSP answer has no update time"));
  const base::WallTime this_at = FromAsn1(this_update);
  // With now at 12:00, an update time of 12:05 passes and 12:06 fails.
  if (this_at > now + kSkew) return base::Fail(errors::New("the OCSP answer is from the future"));
  Verdict v;
  if (next_update) {
    v.next_update = FromAsn1(next_update);
    // The skew also extends the end: at 12:00 an answer that ran out at 11:55 still passes, one
    // from 11:54 does not.
    if (*v.next_update + kSkew < now) return base::Fail(errors::New("the OCSP answer is stale"));
  } else if (this_at + kMaxAgeWithoutNext < now) {
    return base::Fail(errors::New("the OCSP answer is stale"));
  }
  // A revoked certificate is a successful result with good false, so callers must test good and
  // not just that a value came back.
  v.good = cert_status == V_OCSP_CERTSTATUS_GOOD;
  v.status = OCSP_cert_status_str(cert_status);
  return v;
}

}  // namespace vorn::ocsp
