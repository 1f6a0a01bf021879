/*
 * Encodes bytes as padded Base64 in a single OpenSSL call, into a string sized beforehand.
 */
#include "lib/core/base64.h"

#include <openssl/evp.h>

namespace halvora::core {

std::string base64_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');  // EVP_EncodeBlock adds a NUL
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  // Cuts off the NUL: 4 input bytes make a 9-byte buffer and n = 8.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace halvora::core
