// Bytes as lower-case hexadecimal text and back: the module bank's records
// carry what crossed the line this way, and the web servers' records and
// the simulated box name an image by its SHA-256 digest in it.
#ifndef SIM_HEX_H
#define SIM_HEX_H

#include <string>

namespace sim {

std::string toHex(const std::string &bytes);
// Pairs of hexadecimal digits back to bytes (an odd last digit is dropped).
std::string fromHex(const std::string &hex);

} // namespace sim

#endif
