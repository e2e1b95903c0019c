// Target-driven backup: the tree of manual directory cycles above the targets.
#include "bxr/fbb/nbackroot.h"

// Placeholder until the target-driven backup is built.
bool nbackroot::useTargetDrivenBackup()
{
    return false;
}

void nbackroot::DoTargetDrivenFileSysBackup_NonZDE(const stringlist &)
{
    DoFileSysBackupNonZDE();
}
