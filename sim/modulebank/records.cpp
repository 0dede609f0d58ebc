#include "records.h"

#include <stdlib.h>

#include "board.h"

using nlohmann::json;

std::string toHex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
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

void record(Bank &b, json ev)
{
    ev["t"] = sim::timeOfDay();
    if (b.log != nullptr) {
        fprintf(b.log, "%s\n", ev.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
        fflush(b.log);
    }
}
