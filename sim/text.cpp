/*
 * Splits text into words by stream extraction, which skips any run of blanks.
 */
#include "text.h"

#include <sstream>

namespace sim {

std::vector<std::string> splitSpaces(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string w;
    while (in >> w)
        out.push_back(w);
    return out;
}

} // namespace sim
