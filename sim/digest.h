// The SHA-256 digest of bytes as hexadecimal text: how the web servers'
// records and the simulated box's update checks name an image (native
// builds only: it uses this machine's OpenSSL).
#ifndef SIM_DIGEST_H
#define SIM_DIGEST_H

#include <string>

namespace sim {

// "" when the digest cannot be taken.
std::string sha256Hex(const std::string &data);

} // namespace sim

#endif
