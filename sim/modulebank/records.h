// The module bank's log (ROOT/sim/log/modulebank.log): one JSON object per
// line, stamped with the time of day.
#ifndef SIM_MODULEBANK_RECORDS_H
#define SIM_MODULEBANK_RECORDS_H

#include <nlohmann/json.hpp>
#include <string>

#include "bank.h"

std::string toHex(const std::string &bytes);
std::string fromHex(const std::string &hex);
// Appends the event to the log, with "t" set to now.
void record(Bank &b, nlohmann::json ev);

#endif
