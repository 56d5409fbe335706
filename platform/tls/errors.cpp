#include "platform/tls/errors.h"

namespace platform::tls {

base::Error AlertError(Alert alert, std::string_view text) {
  return base::Error::New("tls: " + std::string(text)).WithPayload(AlertInfo{alert, false});
}

base::Error PeerAlertError(Alert alert) {
  return base::Error::New("tls: the server sent the fatal alert " + AlertName(alert))
      .WithPayload(AlertInfo{alert, true});
}

const AlertInfo* AlertOf(const base::Error& e) { return e.As<AlertInfo>(); }

base::Error TruncationError() {
  return base::Error::OfKind(base::ErrorKind::kUnexpectedEof, "tls: the connection ended without close_notify")
      .WithPayload(Truncation{});
}

bool IsTruncation(const base::Error& e) { return e.As<Truncation>() != nullptr; }

}  // namespace platform::tls
