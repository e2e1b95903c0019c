// Single-root backup and the change-journal conversion pass.
#include "bxr/fbb/nbackroot.h"

#include "quillet/base/output.h"

// Placeholder until the single-root chain is built: the directory cycle
// installed in dircycle takes the work element over.
void nbackroot::DoFileSysBackupNonZDE()
{
    if (dircycle == nullptr) {
        if (output::global() != nullptr)
            output::global()->print(1, "nbackroot::init -- no directory cycle to start the backup");
        seterror(this, 1, "");
        tail(false);
        return;
    }
    destroy_workelem = false;
    dircycle(this, info);
}

void nbackroot::DoConversionPass()
{
    DoFileSysBackupNonZDE();
}
