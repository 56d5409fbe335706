// The gateway client's errors, matchable through any wrapping.
#pragma once

#include <string>

#include "base/error.h"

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

base::Error MakeHTTPError(int code, std::string body);
base::Error MakeAllDomainsFailed(int tried, base::Error last);

// The nearest record of that kind in the chain, or nullptr.
const HTTPError* AsHTTPError(const base::Error& e);
const AllDomainsFailed* AsAllDomainsFailed(const base::Error& e);

}  // namespace tov::gw
