/*
 * Turns process snapshots into a growth verdict over the cycles of a campaign. usageByName sums a
 * snapshot per program, ResourceTable::add files that under its cycle, and ResourceTable::text
 * lays out the rows and judges them through grows and slopeAfterWarmUp. The warm-up is counted in
 * values from the start of a row, not in cycle numbers.
 */
#include "campaign_resources.h"

#include <stdio.h>

#include <algorithm>

namespace campaign {

namespace {

// Tolerances per cycle, above the noise of one cycle's work.
const double kTolerance[ResourceCount] = {16, 0.2, 0.2, 0.2};

} // namespace

// A name seen for the first time gets a zeroed Usage from the map, to which its processes are then
// added.
std::map<std::string, Usage> usageByName(const std::vector<BoxProcess> &procs)
{
    std::map<std::string, Usage> out;
    for (const BoxProcess &p : procs) {
        Usage &u = out[p.name];
        u.anonKb += p.anonKb;
        u.fds += p.fds;
        u.threads += p.threads;
        u.children += p.children;
        ++u.processes;
    }
    return out;
}

// The names stand in the order of the Resource enum, as the tolerances above do; a new resource
// needs an entry in both and a case in usageOf.
const char *resourceName(Resource r)
{
    static const char *const names[] = {"anon kB", "fds", "threads", "children"};
    return r < ResourceCount ? names[r] : "?";
}

double usageOf(const Usage &u, Resource r)
{
    switch (r) {
    case AnonKb:
        return (double)u.anonKb;
    case Fds:
        return u.fds;
    case Threads:
        return u.threads;
    case Children:
        return u.children;
    default:
        return 0;
    }
}

// x is the position in values. For {5, 9, 10, 12, 14} and a warm-up of 2, the points (2,10),
// (3,12), (4,14) give (3*112 - 9*36) / (3*29 - 9*9) = 12 / 6 = 2 per cycle.
double slopeAfterWarmUp(const std::vector<double> &values, int warmUp)
{
    // A single point would make the divisor below zero. The cast to int lets the difference go
    // negative instead of wrapping.
    if ((int)values.size() - warmUp < 2)
        return 0;
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t i = (size_t)warmUp; i < values.size(); ++i) {
        double x = (double)i, y = values[i];
        n += 1;
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

bool grows(const std::vector<double> &values, Resource r, int warmUp)
{
    // This also keeps begin() + warmUp + 1 below within the vector.
    if ((int)values.size() - warmUp < 2)
        return false;
    // And above every figure up to the first after the warm-up: a count that
    // only depends on how a cycle ended (resetButton's listener thread after
    // a factory default, 1 or 2 threads) goes back to where it was.
    double early = *std::max_element(values.begin(), values.begin() + warmUp + 1);
    // Descriptors of {6, 6, 5, 6, 6} with a warm-up of 2 have a slope of 0.5, above 0.2, but the
    // last value does not exceed the early 6, so they do not grow.
    return slopeAfterWarmUp(values, warmUp) > kTolerance[r] && values.back() > early;
}

void ResourceTable::add(int cycle, const std::map<std::string, Usage> &usage)
{
    // The cycle is noted even when usage is empty, so absent programs show as gaps. Add a cycle
    // once: text compares a row's size with the number of cycles noted.
    cycles_.push_back(cycle);
    for (const auto &u : usage)
        rows_[u.first][cycle] = u.second;
}

std::string ResourceTable::text(int warmUp, std::vector<std::string> *growing) const
{
    std::string out;
    char cell[64];
    snprintf(cell, sizeof(cell), "%-15s %-9s", "program", "resource");
    out += cell;
    for (int c : cycles_) {
        snprintf(cell, sizeof(cell), " %6d", c);
        out += cell;
    }
    out += "   slope/cycle (after cycle " + std::to_string(warmUp) + ")\n";
    for (const auto &row : rows_) {
        for (int r = 0; r < ResourceCount; ++r) {
            // A program missing from some cycles (the network script, a
            // curl) is shown but not judged: its figures are not one life.
            bool everyCycle = row.second.size() == cycles_.size();
            // Gaps add no value, so in such a row positions no longer match cycles. Its slope is
            // still printed, but everyCycle keeps it from being called growth.
            std::vector<double> values;
            snprintf(cell, sizeof(cell), "%-15s %-9s", row.first.c_str(), resourceName((Resource)r));
            out += cell;
            for (int c : cycles_) {
                auto it = row.second.find(c);
                if (it == row.second.end()) {
                    // Seven characters, as wide as the " %6.0f" cells, to keep the columns in
                    // line.
                    out += "      -";
                    continue;
                }
                values.push_back(usageOf(it->second, (Resource)r));
                snprintf(cell, sizeof(cell), " %6.0f", values.back());
                out += cell;
            }
            double slope = slopeAfterWarmUp(values, warmUp);
            bool up = everyCycle && grows(values, (Resource)r, warmUp);
            snprintf(cell, sizeof(cell), "   %+.2f%s\n", slope, up ? "  GROWS" : everyCycle ? "" : "  (not every cycle)");
            out += cell;
            if (up && growing != nullptr) {
                snprintf(cell, sizeof(cell), "%s %s %+.2f/cycle", row.first.c_str(), resourceName((Resource)r), slope);
                growing->push_back(cell);
            }
        }
    }
    return out;
}

} // namespace campaign
