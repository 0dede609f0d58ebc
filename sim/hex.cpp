/*
 * Turns each byte into two lower-case hexadecimal digits, high half first, and such pairs back
 * into bytes.
 */
#include "hex.h"

#include <stdlib.h>

namespace sim {

std::string toHex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // unsigned char keeps bytes from 0x80 up from giving negative indexes.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string fromHex(const std::string &hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += (char)strtol(hex.substr(i, 2).c_str(), nullptr, 16);
    return out;
}

} // namespace sim
