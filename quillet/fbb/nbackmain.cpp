// The object that starts one backup, and the discovery progress callback.
#include "quillet/fbb/nbackmain.h"

#include "quillet/base/debug.h"
#include "quillet/base/output.h"
#include "quillet/fbb/context.h"
#include "quillet/fbb/savesetinfo.h"

int (*nbackmain::start)(nbackmain &m) = nbackmain::startrun;

nbackmain::nbackmain(context *c, utar_flags_info *f, utar_flags_info *second)
    : flags(f), secondflags(second), ctx(c), label("--not set--"), root("--not set--")
{
}

nbackmain::~nbackmain() = default;

int nbackmain::run()
{
    if (start == nullptr) {
        if (output *o = output::global())
            o->print(1, "The backup run cannot start: no run start is installed.");
        return 157;
    }
    return start(*this);
}

ustring discovery_progress::text(uint64_t files, uint64_t bytes)
{
    const char *unit = "bytes";
    double amount = context::size_with_unit(bytes, &unit);
    return ustring::sprintf("Discovered %.2f %s (%llu files) of the total used space", amount, unit,
                            (unsigned long long)files);
}

void discovery_progress::operator()(uint64_t files, uint64_t bytes, ustring) const
{
    ustring t = text(files, bytes);
    // Walker threads call this together; the asset's once-only mark and its
    // last-publication time are plain fields, so publications take turns.
    mtexscope hold(ctx->mutexes[0]);
    asset->publish_moving_data(ctx->jobstatus, t);
}
