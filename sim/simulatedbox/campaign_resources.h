// The campaign's resource table, from the box's processes as its board
// shows them (BoxBoard::processes): per daemon per cycle anonymous memory,
// open descriptors, threads and child processes, and the slope of each
// across the cycles after the warm-up.
#ifndef SIM_CAMPAIGN_RESOURCES_H
#define SIM_CAMPAIGN_RESOURCES_H

#include <map>
#include <string>
#include <vector>

#include "boxboard.h"

namespace campaign {

using sim::BoxProcess;

// What one tracked program holds at the end of a cycle (several processes
// of one name summed: the four console clients).
struct Usage {
    long anonKb = 0;
    int fds = 0, threads = 0, children = 0;
    int processes = 0;
};
std::map<std::string, Usage> usageByName(const std::vector<BoxProcess> &procs);

enum Resource { AnonKb, Fds, Threads, Children, ResourceCount };
const char *resourceName(Resource r);
double usageOf(const Usage &u, Resource r);

// The least-squares slope per cycle of values after the first `warmUp`;
// 0 with fewer than two values left.
double slopeAfterWarmUp(const std::vector<double> &values, int warmUp);

// Grows: the slope after the warm-up is above the resource's tolerance and
// the last value above every value up to the first after the warm-up.
bool grows(const std::vector<double> &values, Resource r, int warmUp);

// The table across cycles: rows program x resource, a column per cycle
// (-: no process then), the slope, "GROWS" where it grows; *growing: the
// rows that grow ("consoleKeeper fds +1.00/cycle").
class ResourceTable {
public:
    void add(int cycle, const std::map<std::string, Usage> &usage);
    std::string text(int warmUp, std::vector<std::string> *growing) const;

private:
    std::vector<int> cycles_;
    std::map<std::string, std::map<int, Usage>> rows_;
};

} // namespace campaign

#endif
