// The change-journal interface of a platform without the journal.
#include "quillet/cycles/tidewrit.h"

#include "quillet/base/output.h"
#include "quillet/base/runstage.h"
#include "quillet/options/uapp.h"

// Initialised from a literal at compile time, so it is valid even during the static initialisation
// of other files.
const char *const tidewrit::unsupported = "Tidewrit API is not supported on this platform.\n";

namespace {

void refuse()
{
    // With a global output, its fatal print also marks the run failed. Without one, the code below
    // has to print the text and end the run stage itself with exit code 171.
    if (output *o = output::global()) {
        o->fatal("%s", tidewrit::unsupported);
        return;
    }
    uapp::outputprint(0, "%s", tidewrit::unsupported);
    RunStage &stage = RunStage::current();
    stage.startTermination(171, "Fatal error encountered", true);
    stage.setStageFinal("Fatal error encountered", true);
}

} // namespace

void tidewrit::open()
{
    refuse();
}

bool tidewrit::load()
{
    refuse();
    return false;
}

// The unnamed parameters are never written, so callers must not read the versions after -1.
int32_t tidewrit::version(ustring &, ustring &)
{
    refuse();
    return -1;
}

int32_t tidewrit::listmounts_value()
{
    refuse();
    return -1;
}

int32_t tidewrit::listmounts_init(int32_t)
{
    refuse();
    return -1;
}

int32_t tidewrit::listmounts_next(ustring &)
{
    refuse();
    return -1;
}

// The outputs keep whatever the caller put in them.
int32_t tidewrit::mount_status(const ustring &, bool &, bool &, bool &, uint64_t &, ustring &)
{
    refuse();
    return -1;
}

int32_t tidewrit::begin_full(const ustring &)
{
    refuse();
    return -1;
}

int32_t tidewrit::end_full(const ustring &)
{
    refuse();
    return -1;
}

// The code is ignored: every value gives the same text.
ustring tidewrit::errortext(int32_t)
{
    return ustring(unsupported);
}
