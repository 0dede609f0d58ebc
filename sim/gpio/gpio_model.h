// The kernel's sysfs GPIO rules as a state machine, without any file
// system: what the FUSE tree (sim_gpio_fs) answers for each write and read.
// Nine chips of 32 lines (ports A to I), lines 0 to 287.
//
// Rules (as the kernel's sysfs GPIO interface with gpio-mockup chips gives
// them):
//  - export: a line number in decimal (or 0x hex), an optional newline;
//    beyond the chips or unparsable: EINVAL; already exported: EBUSY.
//  - unexport: the same number rules; a line not exported: EINVAL.
//  - direction: "in", "out", "high", "low" (one trailing newline allowed),
//    anything else EINVAL; reads "in\n" or "out\n". "out" and "low" drive
//    the line low, "high" high; "in" keeps the last level.
//  - value: reads "0\n" or "1\n"; a write to an input: EPERM; on an output a
//    number (any non-zero is 1), anything else EINVAL.
//  - the outside level (what the board puts on the line, 0 by default)
//    shows on a line that is not a driven output; a driven output ignores
//    it. A fresh line is an input at its outside level.
//  - the board's pull on a line (up, down or none): a pull sets the outside
//    level (up 1, down 0), and a line turned into an input ("in") takes the
//    outside level at once, as a pulled line does on the board; a line
//    without a pull floats and keeps its last level, as gpio-mockup keeps it
//    for every line (its pull shows only when written, or at unexport).
//  - a line held by a kernel driver: export answers EBUSY, no gpioN.
//  - after unexport the chip keeps the line's direction and level; a line
//    no longer exported follows the outside level again when that changes
//    (and at once when it is an input).
#ifndef SIM_GPIO_MODEL_H
#define SIM_GPIO_MODEL_H

#include <stddef.h>

namespace sim {

enum {
    GPIO_MODEL_CHIP_LINES = 32,
    GPIO_MODEL_CHIPS = 9,
    GPIO_MODEL_LINES = GPIO_MODEL_CHIP_LINES * GPIO_MODEL_CHIPS,
};

// Read faults the board's test driver can put on a line's value file.
enum { GPIO_FAULT_NONE = 0, GPIO_FAULT_EMPTY = -1 }; // or a positive errno

// The board's pull on a line.
enum { GPIO_PULL_NONE = 0, GPIO_PULL_UP = 1, GPIO_PULL_DOWN = 2 };

struct GpioLine {
    int pull;      // GPIO_PULL_*: the board's resistor, kept across resets
    int held;      // a kernel driver holds the line, kept across resets
    int exported;  // gpioN is present
    int output;    // direction out
    int value;     // level of the line: driven, or the outside level
    int outside;   // level the board puts on the line
    int readFault; // GPIO_FAULT_NONE, GPIO_FAULT_EMPTY or an errno
};

struct GpioModel {
    GpioLine lines[GPIO_MODEL_LINES];
};

// Every line a fresh input at 0, not exported, no fault, no pull, not held.
void gpioModelInit(GpioModel *m);

// A reboot: every line fresh (not exported, an input at its outside level,
// no fault) but the board's pulls and the lines drivers hold stay.
void gpioModelReset(GpioModel *m);

// Writes to the files of the tree. text/size as the write() got them.
// 0, or a negative errno.
int gpioModelExport(GpioModel *m, const char *text, size_t size);
int gpioModelUnexport(GpioModel *m, const char *text, size_t size);
int gpioModelWriteDirection(GpioModel *m, int line, const char *text, size_t size);
int gpioModelWriteValue(GpioModel *m, int line, const char *text, size_t size);

// Reads: the whole text of the file into out (at least 8 bytes); its length,
// or a negative errno (a read fault). An empty read gives 0.
int gpioModelReadDirection(const GpioModel *m, int line, char *out, size_t size);
int gpioModelReadValue(const GpioModel *m, int line, char *out, size_t size);

// The board's side: the outside level of a line, a read fault on its value
// file. 0, or -1 for a line beyond the chips.
int gpioModelSetOutside(GpioModel *m, int line, int level);
int gpioModelSetReadFault(GpioModel *m, int line, int fault);

// The board's pull on a line (GPIO_PULL_*): up and down also set the
// outside level. 0, or -1 for a line beyond the chips or a bad pull.
int gpioModelSetPull(GpioModel *m, int line, int pull);

// A kernel driver takes (1) or gives back (0) a line. 0, or -1 for a line
// beyond the chips or one exported (a driver cannot take it then).
int gpioModelSetHeld(GpioModel *m, int line, int held);

// 1 when line is a line of the chips and exported.
int gpioModelExported(const GpioModel *m, int line);

} // namespace sim

#endif
