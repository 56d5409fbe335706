// The masquerades of the "hysteria" server: what anyone without the credential gets, so
// that the port looks like an ordinary HTTP/3 web server.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"
#include "platform/http3/http3.h"

namespace vorn::hysteria {

using MasqHandler = platform::http3::Handler;

// Serves the files under `root`. Request paths are decoded and cleaned, and every file is
// opened relative to the directory so that no path (".." segments, encoded dots, symbolic
// links pointing elsewhere) reaches anything outside it. A directory is answered with its
// index.html or a listing; a directory path without its final slash is redirected.
base::Result<MasqHandler> NewFileServer(const std::filesystem::path& root);

// Forwards every request to `target` (an absolute http or https URL): the request's path
// and query are joined onto the target's. The Host sent upstream is the target's when
// `rewriteHost` is set, else the client's. An upstream that cannot be reached, or whose
// answer breaks off, gives status 502.
base::Result<MasqHandler> NewReverseProxy(const std::string& target, bool rewriteHost, bool insecure);

}  // namespace vorn::hysteria
