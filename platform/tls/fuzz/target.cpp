// The TLS client's input as a fuzz target (see client_fuzz.h).
#include <string>

#include "platform/tls/fuzz/client_fuzz.h"
#include "tests/fuzz/fuzz.h"

TOV_FUZZ_TARGET(tls_client) {
  std::string why;
  if (!platform::tls::fuzz::RunClientInput(data, size, &why)) tests::fuzz::Broken(why);
  return 0;
}
