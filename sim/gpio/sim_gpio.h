// The simulated sysfs GPIO tree of a board root: ROOT/sys/class/gpio with
// "export" and gpioN/direction, gpioN/value for the board's lines
// 40, 41, 202, 203, 205 and 231. A plain file tree: see README.md for what
// it models and what it does not.
#ifndef SIM_GPIO_H
#define SIM_GPIO_H

#include <string>
#include <vector>

namespace sim {

// The lines the tree holds.
const std::vector<int> &gpioLines();

// ROOT/sys/class/gpio/gpioN/value and .../direction.
std::string gpioValuePath(const std::string &root, int line);
std::string gpioDirectionPath(const std::string &root, int line);

// Creates (or resets) the tree: every line an input, value 0, except the
// button line 205, which reads 1 (released). 0 on success, -1 otherwise.
int gpioCreateTree(const std::string &root);

// Removes the whole tree (ROOT/sys/class/gpio and everything in it), as on
// a board without the GPIO driver. 0 or -1.
int gpioRemoveTree(const std::string &root);

// Sets the level the board gives a line, replacing the value file in one
// step so that a reader never sees a half-written file. 0 or -1.
int gpioSetLevel(const std::string &root, int line, int level);

// Reads a line's value file: its leading number, or -1 when the file cannot
// be read or holds no digit (a writer between truncation and write).
int gpioReadLevel(const std::string &root, int line);

// One line of the LED recorder's log: when the LED went lit or dark.
struct LedEdge {
    double time; // unix time, seconds
    bool lit;
};
// Reads a recorder log (the first entry is the level found at start).
std::vector<LedEdge> readLedLog(const std::string &path);

// A board root holding only the GPIO tree, for tests that call the GPIO
// operations in their own process and start no program (those use a
// sim::Board). Removed with everything in it at the end.
class GpioRoot {
public:
    GpioRoot();
    ~GpioRoot();
    GpioRoot(const GpioRoot &) = delete;
    GpioRoot &operator=(const GpioRoot &) = delete;
    const std::string &root() const { return root_; }
    std::string path(const std::string &boxPath) const { return root_ + boxPath; }
    // Sets BOX_ROOT in this process and reloads the board root.
    void useInThisProcess() const;

private:
    std::string root_;
};

// Parses a time in seconds ("2", "0.25", "10.5"); -1 on a bad text.
double parseSeconds(const char *text);

} // namespace sim

#endif
