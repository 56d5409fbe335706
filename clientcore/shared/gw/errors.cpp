/*
 * Builds the gateway errors as a readable text plus a typed payload, which the As functions find
 * again in the error chain, and reads the gateway's JSON error body.
 */
#include "clientcore/shared/gw/errors.h"

#include "base/text.h"

namespace tov::gw {

ErrorBody ErrorBodyOf(std::string_view body) {
  auto b = base::DecodeJson<ErrorBody>(body, base::JsonMode::kTolerant);
  return b ? std::move(*b) : ErrorBody{};
}

base::Error MakeHTTPError(int code, std::string body) {
  // The text must be made first, because the next statement moves `body` into the payload.
  std::string text = base::Sprintf("HTTP %d: %s", code, body);
  return base::Error::New(std::move(text)).WithPayload(HTTPError{code, std::move(body)});
}

base::Error MakeAllDomainsFailed(int tried, base::Error last) {
  std::string text = base::Sprintf("试过池子里 %d 个域名都连不上（最后一个错误：%v）", tried, last);
  return last.WrapWithText(std::move(text)).WithPayload(AllDomainsFailed{tried, last});
}

const HTTPError* AsHTTPError(const base::Error& e) { return e.As<HTTPError>(); }
const AllDomainsFailed* AsAllDomainsFailed(const base::Error& e) { return e.As<AllDomainsFailed>(); }

}  // namespace tov::gw
