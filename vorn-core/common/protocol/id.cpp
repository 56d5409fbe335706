/*
 * Derives a user's command key by hashing the UUID's 16 bytes followed by the salt, and panics if
 * the digest cannot be made.
 */
#include "vorn-core/common/protocol/id.h"

#include <openssl/evp.h>

#include <cstring>

#include "vorn-core/common/common.h"

namespace vorn::protocol {

// sizeof counts the terminating zero, which must stay out of the hash.
static_assert(sizeof(kCmdKeySalt) - 1 == 36);

ID NewID(const uuid::UUID& id) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const auto bytes = id.Bytes();
  // The chain stops at the first failure, including a null context, which EVP_MD_CTX_free accepts.
  const bool ok =
      md && EVP_DigestInit_ex(md, EVP_md5(), nullptr) == 1 && EVP_DigestUpdate(md, bytes.data(), bytes.size()) == 1 &&
      EVP_DigestUpdate(md, kCmdKeySalt, sizeof(kCmdKeySalt) - 1) == 1 && EVP_DigestFinal_ex(md, digest, &n) == 1;
  EVP_MD_CTX_free(md);
  if (!ok || n != 16) common::Panic("MD5 is not available");
  std::array<uint8_t, 16> key;
  std::memcpy(key.data(), digest, key.size());
  return ID(id, key);
}

}  // namespace vorn::protocol
