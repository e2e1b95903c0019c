// Partial backups (begin, partial, final) of the root cycle.
#include "bxr/fbb/nbackroot.h"

// Placeholder until the partial states are built: every run is "onetime".
bool nbackroot::init_partial()
{
    return false;
}
