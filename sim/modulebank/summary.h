// The module bank's summary (ROOT/sim/log/modulebank-summary.json): per
// module what it heard and carries now, the selections and what went to no
// module. Written when asked and when the bank stops.
#ifndef SIM_MODULEBANK_SUMMARY_H
#define SIM_MODULEBANK_SUMMARY_H

#include "bank.h"

// Writes the summary in one piece (a reader never sees half of it). Its
// "asked" is the count of requests answered so far (sim::bankSummary()
// waits for it to grow).
void writeSummary(Bank &b);

#endif
