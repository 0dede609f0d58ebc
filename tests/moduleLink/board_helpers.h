// Helpers shared by the tests that use a simulated board.
#ifndef TESTS_MODULELINK_BOARD_HELPERS_H
#define TESTS_MODULELINK_BOARD_HELPERS_H

#include <unistd.h>

#include <string>

#include "board.h"

// The board's generic teardown walks every process of the machine through
// several shell tools (seconds per board on a busy machine). These tests
// wait for or stop everything they start, and what moduleLink starts runs in
// its process group, which the board kills anyway: they skip that walk.
inline void skipProcessWalk(const sim::Board &board)
{
    unlink((board.root() + "/sim/bin/kill-board-processes").c_str());
}

#endif
