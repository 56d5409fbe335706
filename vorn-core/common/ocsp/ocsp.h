// OCSP for stapling: fetching a certificate's OCSP response from the responder its leaf
// names, and the checks an answer must pass before a server staples it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"

namespace vorn::ocsp {

using Bytes = std::vector<uint8_t>;

// How the responder and the issuer certificate are reached.
struct FetchOptions {
  base::DialFunc dial;                                // the system dialer when empty
  base::Clock* clock = nullptr;                       // of the time-out; the system clock when null
  base::Duration timeout = std::chrono::seconds(15);  // each request, from the dial to the last byte
  size_t max_response = 64 * 1024;                    // larger bodies fail
};

// Every "CERTIFICATE" block of `pem`, parsed (DER out); other blocks are skipped.
base::Result<std::vector<Bytes>> parsePEMBundle(std::string_view pem);

// What GetOCSPForCert gives: the raw answer and the issuer it was asked against.
struct Fetched {
  Bytes response;
  Bytes issuer;  // DER
};

// Asks the leaf's first OCSP responder about the leaf of `chain` (DER, leaf first). The
// issuer is the chain's second certificate, else fetched from the leaf's issuing
// certificate address (and then it must have issued the leaf).
boost::asio::awaitable<base::Result<Fetched>> GetOCSPForCert(base::Context ctx, std::vector<Bytes> chain,
                                                             FetchOptions opts = {});

// A checked answer.
struct Verdict {
  bool good = false;                          // false: the certificate is revoked or its status unknown
  std::string status;                         // "good", "revoked", "unknown"
  std::optional<base::WallTime> next_update;  // the answer is stale after this
};

// Checks an answer for `leaf` issued by `issuer` at wall time `now`: it parses, its status
// is successful, it is signed by the issuer or by a responder the issuer delegated, it
// answers for the leaf's id, and it is fresh (this update not in the future, next update
// not in the past, within five minutes of skew; without a next update, at most a week
// old). Fails with the reason otherwise; a revoked or unknown status is a Verdict.
base::Result<Verdict> CheckResponse(const Bytes& response, const Bytes& leaf, const Bytes& issuer, base::WallTime now);

}  // namespace vorn::ocsp
