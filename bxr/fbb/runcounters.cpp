// The counters of a run's statistics block.
#include "bxr/fbb/runcounters.h"

namespace
{

int bucket(int percent)
{
    return percent < 0 ? 0 : (percent > 100 ? 100 : percent);
}

} // namespace

void runcounters::add_percent_sample(double bytes, int percent)
{
    int b = bucket(percent);
    percentcount[b].increment();
    percentsum[b].add(bytes);
}

double runcounters::percent_count(int percent) const
{
    return percentcount[bucket(percent)].get();
}

double runcounters::percent_bytes(int percent) const
{
    return percentsum[bucket(percent)].get();
}
