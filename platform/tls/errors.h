// Errors of the TLS engine. Every failure of a handshake or of the record layer carries an
// AlertInfo payload: the alert this client sent (or would send) to the peer, or the alert
// the peer sent.
#pragma once

#include <string>

#include "base/error.h"
#include "platform/tls/protocol.h"

namespace platform::tls {

struct AlertInfo {
  Alert alert = Alert::kInternalError;
  bool from_peer = false;
};

// A local failure that ends the connection with the fatal alert `alert`. `text` is the
// message; it is prefixed with "tls: ".
base::Error AlertError(Alert alert, std::string_view text);
// The error for a fatal alert received from the peer.
base::Error PeerAlertError(Alert alert);
// The alert record of an error, or nullptr when it has none.
const AlertInfo* AlertOf(const base::Error& e);

// The transport ended at a record boundary without the peer's close_notify: what arrived is
// intact, but whether it is all the peer meant to send is unknown. The error has the kind
// kUnexpectedEof and this payload, so a caller tells it apart both from a clean end of
// stream (close_notify: kEndOfStream) and from a stream cut inside a record.
struct Truncation {};
base::Error TruncationError();
bool IsTruncation(const base::Error& e);

}  // namespace platform::tls
