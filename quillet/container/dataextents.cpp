// dataextents: ranges of a sparse object and the shared empty list.
#include "quillet/container/dataextents.h"

uint64_t dataextents::totallength() const
{
    uint64_t total = 0;
    for (const auto &r : ranges) total += r.second;
    return total;
}

const dataextents &dataextents::empty()
{
    static const dataextents none;
    return none;
}
