// The gateway client's errors, matchable through any wrapping.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/json.h"

namespace tov::gw {

// A status that the request loop did not take as an answer. Text: "HTTP <code>: <body>".
struct HTTPError {
  int Code = 0;
  std::string Body;  // the response body as text; empty for 204 and 304
};

// Every domain of the pool was tried without an answer. It wraps `Last`, so a test for an
// inner kind (an HTTPError, a time-out) sees through it.
struct AllDomainsFailed {
  int Tried = 0;
  base::Error Last;
};

// The keys of the gateway's error body that the client reads: {"error": a code word,
// "reason": a text for the user}.
struct ErrorBody {
  std::string error;
  std::string reason;

  static constexpr auto kFields = std::tuple{
      base::Field("error", &ErrorBody::error),
      base::Field("reason", &ErrorBody::reason),
  };
};

// The error body of a response; keys that are missing, of another type, or in a body that
// is no JSON object read as empty.
ErrorBody ErrorBodyOf(std::string_view body);

base::Error MakeHTTPError(int code, std::string body);
base::Error MakeAllDomainsFailed(int tried, base::Error last);

// The nearest record of that kind in the chain, or nullptr.
const HTTPError* AsHTTPError(const base::Error& e);
const AllDomainsFailed* AsAllDomainsFailed(const base::Error& e);

}  // namespace tov::gw
