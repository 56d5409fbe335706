// The fuzz entry point of the TLS client: one input drives a client through the record
// layer and the handshake and post-handshake parsers. The first byte picks the phase:
//
//   0: the rest is the server's raw byte stream from the start (ServerHello and what
//      precedes encryption), fed in pieces whose size the second byte sets;
//   1: after a valid ServerHello, the rest is a list of records [type, length (2), content]
//      that the harness seals under the server's handshake keys (EncryptedExtensions,
//      Certificate, CertificateVerify, Finished and their neighbours);
//   2: after a whole handshake, the same list sealed under the application keys
//      (tickets, KeyUpdate, alerts, data);
//   3: after a whole handshake, the rest as raw, unsealed bytes.
//
// Whatever the input, the client must end either still running or failed with an error
// that carries an alert (one it sent, queued in its output, or one it received), or at
// the end of the stream; anything else returns false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::tls::fuzz {

bool RunClientInput(const uint8_t* data, size_t size, std::string* why = nullptr);

// Inputs that reach deep into each phase, as a starting corpus.
std::vector<std::vector<uint8_t>> SeedInputs();

}  // namespace platform::tls::fuzz
