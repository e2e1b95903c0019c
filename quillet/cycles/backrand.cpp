// The random-data test cycle: random chunks through atom cycles.
#include "quillet/cycles/backrand.h"

#include "quillet/base/debug.h"
#include "quillet/base/fileref.h"
#include "quillet/base/memman.h"
#include "quillet/base/runstage.h"
#include "quillet/cycles/backatom.h"
#include "quillet/fbb/context.h"
#include "quillet/options/utar_flags_info.h"

MEMMAN_POOLED(backrand)

backrand::backrand(cycle *p) : BackCycle(p, nullptr, nullptr)
{
    forksdone = 0;
    info = nullptr;
    nforked = 0;
    ncollected = 0;
    add(context::K_FILE, this);
}

void backrand::init()
{
    fileref data;
    hashcode h;
    bool got = debug::randchunk(data, h, flags->randchunk, flags->minchunksize, (int)(0.9 * flags->threshold),
                                flags->samechunk);
    if (!got || !RunStage::notbeyond(RunStage::RSTAGE_RUNNING)) {
        childdone(nullptr);
        return;
    }
    // A validating run starts no atom; only started atoms are counted, so
    // that the counts still come level and the cycle finishes.
    if (!flags->validate) {
        backatom *a = new backatom(this, data, !flags->level0, h);
        a->onqueued();
        nforked++;
    }
    add(context::K_FILE, this);
}

void backrand::childdone(cycle *child)
{
    if (child != nullptr)
        ncollected++;
    else
        forksdone = 1;
    if (forksdone && ncollected == nforked) notifyparent();
}
