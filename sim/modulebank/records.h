// The module bank's log (ROOT/sim/log/modulebank.log): one JSON object per
// line, stamped with the time of day.
#ifndef SIM_MODULEBANK_RECORDS_H
#define SIM_MODULEBANK_RECORDS_H

#include <nlohmann/json.hpp>
#include <string>

#include "bank.h"
#include "hex.h"

// Appends the event to the log, with "t" set to now.
void record(Bank &b, nlohmann::json ev);

#endif
