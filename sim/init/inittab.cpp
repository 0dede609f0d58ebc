/*
 * Splits inittab text into entries line by line, cutting at the first three colons so that later
 * colons stay in the command.
 */
#include "inittab.h"

#include <sstream>

#include "text.h"

namespace sim {

std::vector<InitEntry> parseInittab(const std::string &text, std::string *bad)
{
    std::vector<InitEntry> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#')
            continue;
        size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1),
               c = b == std::string::npos ? b : line.find(':', b + 1);
        std::vector<std::string> w = c == std::string::npos ? std::vector<std::string>() : splitSpaces(line.substr(c + 1));
        if (w.empty()) {
            if (bad != nullptr)
                *bad += line + "\n";
            continue;
        }
        InitEntry e;
        e.action = line.substr(b + 1, c - b - 1);
        e.process = line.substr(c + 1);
        // "/etc/init.d/S50boxprograms run moduleLink" gives moduleLink; "/sbin/getty -L" gives
        // getty. Without a slash rfind returns npos, and npos + 1 is 0, so the whole word is kept.
        e.name = w.size() >= 3 && w[1] == "run" ? w[2] : w[0].substr(w[0].rfind('/') + 1);
        out.push_back(e);
    }
    return out;
}

} // namespace sim
