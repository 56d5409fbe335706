/*
 * Checks a server's certificate chain with OpenSSL and turns the outcome into an error that names
 * the TLS alert to send. Trust comes only from a TrustStore, built from the system's default
 * paths, DER or PEM; the certificates sent by the server merely help to find a path to it. OpenSSL
 * keeps a per-thread error queue, which is cleared after calls that may fail so that old entries
 * do not confuse later users.
 */
#include "platform/tls/verify.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <mutex>

#include "platform/tls/errors.h"
#include "platform/tls/hello.h"

namespace platform::tls {

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// d2i_X509 moves `p` past what it has read, so the comparison rejects input with extra bytes after
// the certificate. Null means failure.
X509Ptr ParseDer(ByteView der) {
  const uint8_t* p = der.data();
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (x && p != der.data() + der.size()) x.reset();
  return x;
}

std::string SubjectText(X509* x) {
  // X509_NAME_oneline cuts longer names to fit and ends them with a zero byte. The text is used
  // only in messages.
  char buf[256] = {0};
  X509_NAME_oneline(X509_get_subject_name(x), buf, sizeof buf);
  return buf;
}

}  // namespace

TrustStore::~TrustStore() { X509_STORE_free(static_cast<X509_STORE*>(store_)); }

std::shared_ptr<const TrustStore> TrustStore::System() {
  // Built on first use and shared by all callers afterwards. Errors from the default paths are
  // discarded here; if no root can be found, it shows later as an unknown authority.
  static std::shared_ptr<const TrustStore> system = [] {
    X509_STORE* s = X509_STORE_new();
    X509_STORE_set_default_paths(s);
    ERR_clear_error();
    return std::shared_ptr<const TrustStore>(new TrustStore(s));
  }();
  return system;
}

base::Result<std::shared_ptr<const TrustStore>> TrustStore::FromDer(std::span<const Bytes> roots) {
  X509_STORE* s = X509_STORE_new();
  // Wrapped at once so that the early returns below free the store. One bad root fails the whole
  // call, while an empty list gives a store that trusts nothing.
  auto store = std::shared_ptr<const TrustStore>(new TrustStore(s));
  for (const auto& der : roots) {
    X509Ptr x = ParseDer(der);
    if (!x) return base::Fail("tls: cannot parse a root certificate");
    // The store takes its own reference, so `x` can go at the end of each round.
    if (X509_STORE_add_cert(s, x.get()) != 1) {
      ERR_clear_error();
      return base::Fail("tls: cannot add a root certificate");
    }
  }
  return store;
}

base::Result<std::shared_ptr<const TrustStore>> TrustStore::FromPem(std::string_view pem) {
  auto ders = ParsePemCertificates(pem);
  if (!ders) return base::Fail(ders.error());
  return FromDer(*ders);
}

base::Result<std::vector<Bytes>> ParsePemCertificates(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::vector<Bytes> out;
  while (true) {
    X509Ptr x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    // The end of the text shows up as a failed read too, which is why the error queue is cleared
    // after the loop.
    if (!x) break;
    // The first call only measures. The second advances the pointer it is given, hence the copy in
    // `p`.
    int n = i2d_X509(x.get(), nullptr);
    Bytes der(static_cast<size_t>(n));
    uint8_t* p = der.data();
    i2d_X509(x.get(), &p);
    out.push_back(std::move(der));
  }
  ERR_clear_error();
  if (out.empty()) return base::Fail("tls: no certificate in the PEM text");
  return out;
}

// `chain[0]` has to be the server's own certificate; the order of the others does not matter for
// finding a path.
base::Result<void> VerifyChain(std::span<const Bytes> chain, const TrustStore& roots, std::string_view host,
                               std::optional<std::time_t> at) {
  if (chain.empty()) return base::Fail(AlertError(Alert::kBadCertificate, "the server sent no certificate"));
  X509Ptr leaf = ParseDer(chain[0]);
  if (!leaf) return base::Fail(AlertError(Alert::kBadCertificate, "cannot parse the server certificate"));
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(
      sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); });
  for (size_t i = 1; i < chain.size(); ++i) {
    X509Ptr x = ParseDer(chain[i]);
    if (!x) return base::Fail(AlertError(Alert::kBadCertificate, "cannot parse an intermediate certificate"));
    // release() hands the certificate to the stack, whose deleter frees the entries along with it.
    sk_X509_push(untrusted.get(), x.release());
  }
  // Declared after `leaf` and `untrusted` so that it is destroyed before them, because the context
  // only borrows both.
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (!ctx ||
      X509_STORE_CTX_init(ctx.get(), static_cast<X509_STORE*>(roots.store()), leaf.get(), untrusted.get()) != 1) {
    return base::Fail(AlertError(Alert::kInternalError, "certificate check setup failed"));
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // Makes the check refuse certificates whose extended key usage does not allow a TLS server.
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  // Without `at` the current time applies.
  if (at) X509_VERIFY_PARAM_set_time(param, *at);
  std::string name(host);
  // With an empty host only the chain is checked, not a name.
  if (!name.empty()) {
    // IPv6 hosts may come in URL form: "[::1]" becomes "::1", the form the address parser takes.
    if (name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    if (IsIpLiteral(name)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    } else {
      // A wildcard has to fill its whole label: "*.test" can match, "w*.test" cannot.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    }
  }
  const int ok = X509_verify_cert(ctx.get());
  // The result is kept in the context, so the reads below still work after the queue is cleared.
  ERR_clear_error();
  if (ok == 1) return base::Ok();
  const int err = X509_STORE_CTX_get_error(ctx.get());
  X509* bad = X509_STORE_CTX_get_current_cert(ctx.get());
  // OpenSSL may not have a current certificate for an error; the message then names the leaf.
  const std::string subject = bad ? SubjectText(bad) : SubjectText(leaf.get());
  switch (err) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return base::Fail(AlertError(Alert::kBadCertificate, "the server's certificate (" + SubjectText(leaf.get()) +
                                                               ") is not valid for \"" + std::string(host) + "\""));
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return base::Fail(AlertError(Alert::kCertificateExpired,
                                   "the server's certificate chain holds an expired certificate (" + subject + ")"));
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return base::Fail(
          AlertError(Alert::kBadCertificate,
                     "the server's certificate chain holds a certificate that is not yet valid (" + subject + ")"));
    // These codes share one meaning for the user: no path led to a trusted root, be it a
    // self-signed certificate or an absent issuer.
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return base::Fail(AlertError(Alert::kUnknownCa,
                                   "the server's certificate is signed by an unknown authority (" + subject + ")"));
    default:
      return base::Fail(
          AlertError(Alert::kBadCertificate, std::string("the server's certificate failed verification: ") +
                                                 X509_verify_cert_error_string(err) + " (" + subject + ")"));
  }
}

}  // namespace platform::tls
