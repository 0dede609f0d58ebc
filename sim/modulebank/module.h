// One KVD module as the bank models it: what a command does to it and what
// it answers (its own answers or the scenario's).
#ifndef SIM_MODULEBANK_MODULE_H
#define SIM_MODULEBANK_MODULE_H

#include <string>

#include "bank.h"

// Module m hears a command line: it keeps it, takes a new MAC or address it
// sets, and returns the phase the command belongs to.
std::string moduleTakes(Module &m, const std::string &cmd);
// Its answer to a command of that phase (false: none) and the delay before
// it starts sending it.
bool moduleAnswer(Module &m, const std::string &cmd, const std::string &phase, std::string &out, int &delayMs);

#endif
