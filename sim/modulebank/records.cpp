/*
 * Writes one flushed JSON line per event, replacing invalid UTF-8 rather than throwing.
 */
#include "records.h"

#include "board.h"

using nlohmann::json;

void record(Bank &b, json ev)
{
    ev["t"] = sim::timeOfDay();
    if (b.log != nullptr) {
        fprintf(b.log, "%s\n", ev.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
        fflush(b.log);
    }
}
