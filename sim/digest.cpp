/*
 * Hashes the whole string in one OpenSSL call and passes only the digest's own bytes, not the full
 * buffer, to toHex.
 */
#include "digest.h"

#include <openssl/evp.h>

#include "hex.h"

namespace sim {

std::string sha256Hex(const std::string &data)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1)
        return "";
    return toHex(std::string(reinterpret_cast<const char *>(md), len));
}

} // namespace sim
