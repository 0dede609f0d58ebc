// The simulated sysfs GPIO interface of a board root, ROOT/sys/class/gpio,
// in one of two forms (see README.md):
//  - the GPIO model: the FUSE file system sim_gpio_fs mounted there, with
//    the kernel's rules, controlled through the socket ROOT/sim/gpio.ctl;
//  - the plain tree, where FUSE cannot be had: "export" and
//    gpioN/direction, gpioN/value as plain files for the board's lines
//    40, 41, 202, 203, 205 and 231, with no rule behind them.
// The level and read routines below work on whichever form the root has.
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
// lines the board pulls up (gpioBoardPulls: 40, 41 and the button line 205,
// released), which read 1. 0 on success, -1 otherwise.
int gpioCreateTree(const std::string &root);

// Removes the whole tree (ROOT/sys/class/gpio and everything in it), as on
// a board without the GPIO driver. 0 or -1.
int gpioRemoveTree(const std::string &root);

// Sets the level the board gives a line (the outside level: a driven output
// ignores it). Plain tree: replaces the value file in one step so that a
// reader never sees a half-written file. 0 or -1.
int gpioSetLevel(const std::string &root, int line, int level);

// The real level of a line: model, the line's state (driven level of an
// output, the board's level otherwise); plain tree, the value file's
// leading number. -1 when it cannot be had.
int gpioReadLevel(const std::string &root, int line);

// The GPIO model of a root: its control socket, whether it answers, one
// command and its reply line ("ok ..." or "error ..."), see README.md.
std::string gpioControlPath(const std::string &root);
bool gpioModelRunning(const std::string &root);
int gpioControl(const std::string &root, const std::string &command, std::string *reply = nullptr);

// One write() of text to an existing file (as a program writes a sysfs
// file): 0, or the errno of the open or of the write.
int gpioWriteFile(const std::string &path, const std::string &text);

// Model only: a read fault on gpioN/value: 0 none, -1 reads return nothing,
// or an errno every read fails with. 0, or -1 (no model).
int gpioSetReadFault(const std::string &root, int line, int fault);

// Model only: whether a line is exported, whether it is an output, its
// level. 0, or -1.
struct GpioLineState {
    int exported;
    int output;
    int value;
};
int gpioLineState(const std::string &root, int line, GpioLineState *state);

// The GPIO interface of a board root for the life of the object: the model
// (sim_gpio_fs --root ROOT, a process of its own) mounted at
// ROOT/sys/class/gpio, or, when it cannot be mounted (no /dev/fuse, no
// right to mount), the plain tree, said once on standard error. Unmounted
// (and the file system's process ended) by the destructor.
class GpioTree {
public:
    explicit GpioTree(const std::string &root);
    ~GpioTree();
    GpioTree(const GpioTree &) = delete;
    GpioTree &operator=(const GpioTree &) = delete;
    bool model() const { return pid_ > 0; }
    // Why the plain tree is used ("" with the model).
    const std::string &why() const { return why_; }
    // Every line as after a boot: model, all lines fresh inputs at their
    // pulls' levels (pulls and held lines as they were); plain, the tree
    // written afresh. 0 or -1.
    int reset();

private:
    std::string root_;
    int pid_ = -1;
    std::string why_;
};

// One line of the LED recorder's log: when the LED went lit or dark.
struct LedEdge {
    double time; // unix time, seconds
    bool lit;
};
// Reads a recorder log (the first entry is the level found at start).
std::vector<LedEdge> readLedLog(const std::string &path);
// The edges of the record recorded after time t.
std::vector<LedEdge> readLedLogAfter(const std::string &path, double t);

// A board root holding only the GPIO interface (a GpioTree), for tests that
// call the GPIO operations in their own process and start no program (those
// use a sim::Board). Unmounted and removed with everything in it at the end.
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
    // The model is mounted (otherwise the plain tree, see tree().why()).
    bool model() const { return tree_ != nullptr && tree_->model(); }
    GpioTree &tree() { return *tree_; }

private:
    std::string root_;
    GpioTree *tree_ = nullptr;
};

// Parses a time in seconds ("2", "0.25", "10.5"); -1 on a bad text.
double parseSeconds(const char *text);

} // namespace sim

#endif
