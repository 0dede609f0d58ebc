// Text helpers shared by the simulated board's tools and the engineer's
// box.
#ifndef SIM_TEXT_H
#define SIM_TEXT_H

#include <string>
#include <vector>

namespace sim {

// The words of a text, split at blanks (spaces, tabs, line ends); none
// empty.
std::vector<std::string> splitSpaces(const std::string &text);

} // namespace sim

#endif
