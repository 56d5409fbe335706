// The server certificates as a QUIC server takes them: the same choice by name (or issuing)
// as the TLS listeners, per client.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "platform/tls/quic.h"
#include "vorn-core/transport/internet/tls/certs.h"

namespace vorn::transport::internet::tls {

using QuicChooser = std::function<base::Result<platform::tls::QuicServerCertificate>(const std::string& server_name)>;

// The certificate as the QUIC server sends it at `now`: its chain and key, and its staple
// unless that went stale.
platform::tls::QuicServerCertificate QuicCertificateOf(const TlsCertificate& c, base::WallTime now);

// Chooses as the TLS listeners do; the chooser keeps the certificates alive.
QuicChooser QuicCertificateChooser(std::shared_ptr<ServerCertificates> certificates);

}  // namespace vorn::transport::internet::tls
