// TLS settings of a stream and the per-connection TLS configuration built from them.
//
//   auto cfg = tls::GetTLSConfig(settings, {tls::WithDestination(dest), tls::WithNextProto({"h2"})});
//
// GetTLSConfig never fails: a feature that cannot be set up is logged and left out.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "platform/tls/bytes.h"
#include "platform/tls/client.h"
#include "platform/tls/verify.h"
#include "vorn-core/common/net/destination.h"
#include "vorn-core/transport/internet/tls/config.pb.h"

namespace vorn::internet {
struct MemoryStreamConfig;
}

namespace vorn::transport::internet::tls {

using Bytes = platform::tls::Bytes;
using ByteView = platform::tls::ByteView;

// A resumable TLS session as the engine hands it over.
using ClientSession = platform::tls::Session;

// Least-recently-used sessions by server, safe for concurrent use.
class ClientSessionCache {
 public:
  explicit ClientSessionCache(size_t capacity) : capacity_(capacity) {}
  std::shared_ptr<const ClientSession> Get(const std::string& key);
  // A null session removes the key.
  void Put(const std::string& key, std::shared_ptr<const ClientSession> session);
  size_t Size() const;

 private:
  using Entry = std::pair<std::string, std::shared_ptr<const ClientSession>>;
  size_t capacity_;
  mutable std::mutex mu_;
  std::list<Entry> order_;  // most recent first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};
// The process-wide cache of 128 sessions installed in every configuration.
std::shared_ptr<ClientSessionCache> GlobalSessionCache();

// An open key log file; lines from several connections never interleave.
class KeyLogWriter {
 public:
  static base::Result<std::shared_ptr<KeyLogWriter>> Open(const std::string& path);
  ~KeyLogWriter();
  void WriteLine(std::string_view line);

 private:
  explicit KeyLogWriter(int fd) : fd_(fd) {}
  std::mutex mu_;
  int fd_;
};

struct TlsConfig;
class ServerCertificates;
// An ECH list to fetch from the DNS at dial time: the HTTPS record of `domain` at `server`.
struct EchDnsLookup {
  std::string domain;
  std::string server;
  std::string mode;             // ech_force_query as written
  std::string socket_settings;  // the encoded socket settings of the query (empty: none)
};
struct CertificateEnv;

// The random source of a built configuration; through it the verification lists are
// reachable from the configuration (the TCP transport edits the name list).
class RandCarrier {
 public:
  // Fills `out` from the operating system's cryptographic random source.
  void Read(std::span<uint8_t> out) const;
  base::Result<void> verifyPeerCert(std::span<const Bytes> raw_certificates) const;

  std::weak_ptr<TlsConfig> Config;
  std::shared_ptr<const platform::tls::TrustStore> RootCAs;  // null: the platform's roots
  std::vector<std::string> VerifyPeerCertByName;
  std::vector<std::string> PinnedPeerCertSha256;  // 32 raw bytes each
};

// The configuration of one TLS connection or listener.
struct TlsConfig {
  std::string ServerName;
  std::vector<std::string> NextProtos;
  bool InsecureSkipVerify = false;
  std::shared_ptr<RandCarrier> Rand;
  std::shared_ptr<const platform::tls::TrustStore> RootCAs;
  std::shared_ptr<tls::ClientSessionCache> ClientSessionCache;
  bool SessionTicketsDisabled = true;
  uint16_t MinVersion = 0;  // 0: the engine's default
  uint16_t MaxVersion = 0;
  std::vector<uint16_t> CipherSuites;      // empty: the engine's default
  std::vector<uint16_t> CurvePreferences;  // empty: the engine's default
  std::shared_ptr<tls::KeyLogWriter> KeyLogWriter;
  // Runs after the engine's own check (or alone when that is skipped).
  std::function<base::Result<void>(std::span<const Bytes> raw_certificates)> VerifyPeerCertificate;
  // The ECH configuration list for the client (set by the ECH step).
  Bytes EncryptedClientHelloConfigList;
  // Set when the list comes from the DNS: the dial fetches it before its handshake (the
  // list above is then what a failed look-up leaves: the failing list or none).
  std::shared_ptr<const EchDnsLookup> EchLookup;
  // Server side: the certificates offered to clients, chosen per handshake (null when the
  // settings have none).
  std::shared_ptr<ServerCertificates> Certificates;
  // What the certificates' refreshes and issuing use (clock, fetches, caps); the defaults
  // when null.
  std::shared_ptr<const CertificateEnv> CertEnv;
};
using TlsConfigPtr = std::shared_ptr<TlsConfig>;

using Option = std::function<void(TlsConfig&)>;
// When the server name is empty, it becomes the destination's address as text.
Option WithDestination(const net::Destination& dest);
Option WithOverrideName(std::string name);
// When the ALPN list is empty, it becomes `protocols`.
Option WithNextProto(std::vector<std::string> protocols);
// The environment of the server certificates (tests: a manual clock, a local dialer).
Option WithCertificateEnv(std::shared_ptr<const CertificateEnv> env);

// Builds a fresh configuration from the settings. Logs what it cannot set up.
TlsConfigPtr GetTLSConfig(const Config& c, const std::vector<Option>& options = {});

bool IsFromMitm(std::string_view text);
// Key-exchange group codes for names; unknown names are skipped with a Warning.
std::vector<uint16_t> ParseCurveName(const std::vector<std::string>& names);
// SHA-256 of the bytes (of a certificate's DER encoding).
std::array<uint8_t, 32> GenerateCertHash(ByteView value);

struct ChainVerdict {
  int result = 0;   // 0: unknown, 1: the leaf is pinned, 2: a pinned authority (below)
  Bytes authority;  // DER, for 2
};
ChainVerdict verifyChain(std::span<const Bytes> certificates, std::span<const std::string> pinned);

// The TLS settings of decoded stream settings when their security settings are TLS
// settings, else nullptr.
const Config* ConfigFromStreamSettings(const ::vorn::internet::MemoryStreamConfig* settings);

// A version text ("1.0" to "1.3") as its code; 0 for any other text.
uint16_t ParseVersion(std::string_view text);

}  // namespace vorn::transport::internet::tls
