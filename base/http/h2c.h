// Cleartext HTTP/2 with prior knowledge: the HTTP client's TLS step left out, so that it
// speaks HTTP/2 on the dialled connection from the first byte.
#pragma once

#include "base/http/tls.h"

namespace base::http {

// A TlsClientFunc that runs no TLS: it hands the connection over as it comes, as having
// agreed "h2" and carrying no certificates.
TlsClientFunc PriorKnowledgeH2();

}  // namespace base::http
