// The bank's scenario: how modules depart from the healthy default, and the
// line's and selector's own settings (see README.md beside this file).
#ifndef SIM_MODULEBANK_SCENARIO_H
#define SIM_MODULEBANK_SCENARIO_H

#include <string>

#include "bank.h"

// The modules' defaults (MAC, address) by their number.
void defaultModules(Bank &b);
// --scenario FILE: the top-level keys and the modules it names.
bool loadScenario(Bank &b, const std::string &path, std::string &why);
// --module N=FILE: one module's object from its own file.
bool loadModuleArg(Bank &b, const std::string &arg, std::string &why);

#endif
