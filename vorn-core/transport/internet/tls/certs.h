// The server side of the TLS settings: the certificates a server offers, chosen per
// handshake by the client's server name or issued on demand from an authority, kept fresh
// by refresh tasks (file reloads, OCSP stapling), and the OpenSSL server context that serves
// them.
//
// One ServerCertificates exists per certificate set (the entries and reject_unknown_sni):
// every configuration built from the same set shares it, with one refresh task per entry,
// and it ends, with its tasks, when the last configuration that holds it goes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/http/tls.h"
#include "base/task.h"
#include "vorn-core/common/ocsp/ocsp.h"
#include "vorn-core/transport/internet/tls/config.pb.h"

struct evp_pkey_st;
struct x509_st;
struct stack_st_X509;

namespace vorn::transport::internet::tls {

using Bytes = std::vector<uint8_t>;

// A certificate a server offers: its chain, key, parsed leaf and OCSP staple. Never
// changed once published; a refresh publishes a new one.
struct TlsCertificate {
  std::vector<Bytes> Certificate;  // DER, leaf first
  // The stapled OCSP answer (empty: none) and when it goes stale.
  Bytes OCSPStaple;
  std::optional<base::WallTime> StapleNextUpdate;
  // The parsed leaf.
  bool HasLeaf = false;
  std::string LeafCommonName;
  std::vector<std::string> LeafDNSNames;
  base::WallTime LeafNotAfter{};
  // The same, for OpenSSL.
  std::shared_ptr<x509_st> leaf;
  std::shared_ptr<stack_st_X509> chain;  // the certificates after the leaf
  std::shared_ptr<evp_pkey_st> key;
};
using TlsCertificatePtr = std::shared_ptr<const TlsCertificate>;

// The key-pair loader: a PEM chain (its "CERTIFICATE" blocks) and a PEM key recognised by
// its content (PKCS#1, PKCS#8 or SEC 1 whatever the block's label) that must match the
// leaf.
base::Result<std::shared_ptr<TlsCertificate>> X509KeyPair(std::string_view certificate_pem, std::string_view key_pem);

// Expired when the leaf's end of validity comes before `now` + 120 s; without a leaf, never.
bool isCertificateExpired(const TlsCertificate& c, base::WallTime now);

// What the certificates need from outside; tests replace it.
struct CertificateEnv {
  base::Clock* clock = nullptr;  // the system clock when null
  // The OCSP and issuer fetches; their dial defaults to the core's system dialer.
  ocsp::FetchOptions fetch;
  // On-demand issuing: at most this many issued certificates kept, and at most `issue_burst`
  // issues at once, refilled by one every `issue_interval`.
  size_t max_issued = 1024;
  int issue_burst = 16;
  base::Duration issue_interval = std::chrono::seconds(1);
};

class ServerCertificates : public std::enable_shared_from_this<ServerCertificates> {
 public:
  // Builds the certificates of `c` and starts their refresh tasks (on the caller's loop).
  static std::shared_ptr<ServerCertificates> New(const Config& c, CertificateEnv env);
  ~ServerCertificates();

  // The chooser of a handshake for the client's server name (empty: none sent).
  base::Result<TlsCertificatePtr> GetCertificate(std::string_view server_name);
  // True when certificates are issued on demand (some entry is AUTHORITY_ISSUE).
  bool Issuing() const { return issuing_; }
  // The static list as it stands (empty when issuing).
  std::vector<TlsCertificatePtr> Certificates() const;
  // The issued certificates as they stand.
  std::vector<TlsCertificatePtr> Issued() const;
  // The OpenSSL server context for these certificates and that ALPN list; built once and
  // kept (a handshake picks the certificate through its server-name callback and the
  // staple through its status callback).
  base::Result<base::http::TlsContextPtr> ServerContext(const std::vector<std::string>& alpn);
  base::Clock& clock() const;

 private:
  ServerCertificates(const Config& c, CertificateEnv env);
  void Start();
  base::Result<TlsCertificatePtr> chooseStatic(std::string_view server_name) const;
  base::Result<TlsCertificatePtr> chooseIssued(std::string_view server_name);
  base::Result<void> takeIssueToken();
  void publish(size_t position, TlsCertificatePtr c);
  Certificate entry(size_t i) const;
  void setEntry(size_t i, std::string certificate, std::string key);

  static boost::asio::awaitable<void> refresh(base::Context ctx, std::weak_ptr<ServerCertificates> weak,
                                              size_t entry_index, std::optional<size_t> position);

  const CertificateEnv env_;
  const bool reject_unknown_sni_;
  bool issuing_ = false;

  mutable std::mutex entries_mu_;
  std::vector<Certificate> entries_;  // own copies; refreshes replace certificate and key together

  // The static list: replaced whole on each publication.
  mutable std::mutex list_mu_;
  std::shared_ptr<const std::vector<TlsCertificatePtr>> list_;
  std::vector<std::optional<size_t>> position_of_entry_;

  // The issued store.
  mutable std::shared_mutex issued_mu_;
  std::vector<TlsCertificatePtr> issued_;
  std::unordered_map<std::string, TlsCertificatePtr> index_;
  std::vector<size_t> authorities_;  // entry indexes, in order
  double tokens_ = 0;
  base::MonoTime tokens_at_{};

  std::mutex ctx_mu_;
  std::map<std::vector<std::string>, base::http::TlsContextPtr> contexts_;

  // The refresh tasks; they end with the state (its last configuration).
  std::shared_ptr<base::TaskGroup> tasks_ = std::make_shared<base::TaskGroup>();
};

// The shared state for the certificate set of `c` (made when none is alive).
std::shared_ptr<ServerCertificates> ServerCertificatesFor(const Config& c, const CertificateEnv* env);

}  // namespace vorn::transport::internet::tls
