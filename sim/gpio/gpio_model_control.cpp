/*
 * Splits a command into words, checks the line number in one place for every command that has one,
 * then lets the verb pick the model call. Arguments are checked before a setter runs, so a
 * malformed command gets an error reply and changes nothing.
 */
#include "gpio_model_control.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace sim {

namespace {

// A read fault's word: GPIO_FAULT_NONE, GPIO_FAULT_EMPTY or a positive errno;
// -2 for a word that is none of them.
int faultOf(const char *word)
{
    if (strcmp(word, "none") == 0)
        return GPIO_FAULT_NONE;
    if (strcmp(word, "empty") == 0)
        return GPIO_FAULT_EMPTY;
    char *end = nullptr;
    long e = strtol(word, &end, 10);
    // The whole word must be a number from 1 to 4095: "5" gives 5, while "5x", "0" and "-1" give
    // -2.
    return *end == '\0' && e > 0 && e < 4096 ? (int)e : -2;
}

int pullOf(const char *word)
{
    return strcmp(word, "up") == 0     ? GPIO_PULL_UP
           : strcmp(word, "down") == 0 ? GPIO_PULL_DOWN
           : strcmp(word, "none") == 0 ? GPIO_PULL_NONE
                                       : -1;
}

bool isBit(const char *word)
{
    return strcmp(word, "0") == 0 || strcmp(word, "1") == 0;
}

} // namespace

std::string gpioModelCommand(GpioModel *m, const std::string &line)
{
    // extra only catches a fourth word, which makes fields 4 and the command bad.
    char verb[16] = {0}, lineWord[16] = {0}, arg[32] = {0}, extra[2] = {0};
    int fields = sscanf(line.c_str(), "%15s %15s %31s %1s", verb, lineWord, arg, extra);
    if (fields == 1 && strcmp(verb, "reset") == 0) {
        gpioModelReset(m);
        return "ok";
    }
    char *end = nullptr;
    long number = fields >= 2 ? strtol(lineWord, &end, 10) : -1;
    // The field count is tested first: with fewer than two words end is still null and must not be
    // read.
    if (fields < 2 || fields > 3 || *end != '\0' || number < 0 || number >= GPIO_MODEL_LINES)
        return "error bad command";
    if (fields == 2 && strcmp(verb, "get") == 0) {
        const GpioLine &l = m->lines[number];
        return "ok " + std::to_string(l.exported) + (l.output ? " out " : " in ") + std::to_string(l.value);
    }
    if (fields != 3)
        return "error bad command";
    if (strcmp(verb, "level") == 0 && isBit(arg)) {
        gpioModelSetOutside(m, number, arg[0] - '0');
        return "ok";
    }
    if (strcmp(verb, "fault") == 0) {
        int fault = faultOf(arg);
        // GPIO_FAULT_EMPTY is -1, so only the -2 of an unknown word falls below it.
        if (fault < GPIO_FAULT_EMPTY)
            return "error bad fault";
        gpioModelSetReadFault(m, number, fault);
        return "ok";
    }
    if (strcmp(verb, "pull") == 0) {
        int pull = pullOf(arg);
        if (pull < 0)
            return "error bad pull";
        gpioModelSetPull(m, number, pull);
        return "ok";
    }
    if (strcmp(verb, "held") == 0 && isBit(arg)) {
        // The number is already in range here, which leaves an exported line as the reason for a
        // refusal.
        if (gpioModelSetHeld(m, number, arg[0] - '0') != 0)
            return "error line exported";
        return "ok";
    }
    return "error bad command";
}

} // namespace sim
