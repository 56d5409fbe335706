/*
 * Adapts the server certificate store to the callback a QUIC server calls with the requested name.
 * The store picks the certificate, and its own clock decides whether the staple is still sent. A
 * refusal is logged and handed back as the callback's error.
 */
#include "vorn-core/transport/internet/tls/quic_chooser.h"

#include "vorn-core/common/errors/errors.h"

namespace vorn::transport::internet::tls {

// A staple without a next update time is sent, and so is one whose time equals `now`, since only
// an earlier time counts as stale.
platform::tls::QuicServerCertificate QuicCertificateOf(const TlsCertificate& c, base::WallTime now) {
  platform::tls::QuicServerCertificate out;
  out.chain = c.Certificate;
  out.key = c.key;
  // A staple that went stale since it was fetched is not sent, as on the TLS listeners.
  if (!c.OCSPStaple.empty() && !(c.StapleNextUpdate && *c.StapleNextUpdate < now)) out.ocsp_response = c.OCSPStaple;
  return out;
}

QuicChooser QuicCertificateChooser(std::shared_ptr<ServerCertificates> certificates) {
  return [certificates =
              std::move(certificates)](const std::string& name) -> base::Result<platform::tls::QuicServerCertificate> {
    auto chosen = certificates->GetCertificate(name);
    if (!chosen) {
      errors::LogInfoInner(base::Context::Background(), chosen.error(), "tls: handshake refused");
      return base::Fail(chosen.error());
    }
    return QuicCertificateOf(**chosen, certificates->clock().WallNow());
  };
}

}  // namespace vorn::transport::internet::tls
