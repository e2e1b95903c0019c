/*
 * Stores one stream that its work element already holds in memory and passes the result on. The
 * constructor queues the cycle, init starts one append child over the data, and that child's end
 * comes back through childdone into notifyparent. There the hash is put on the element before the
 * parent is told, so the parent's own handling can rely on it.
 */
#include "quillet/cycles/nbackdata.h"

#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/base/xslots.h"
#include "quillet/cycles/backappend.h"
#include "quillet/cycles/nbackfile.h"
#include "quillet/direlem/direlem.h"
#include "quillet/fbb/context.h"
#include "quillet/io/filestats.h"
#include "quillet/run/workelem.h"

MEMMAN_POOLED(nbackdata)

namespace
{
bool trace1()
{
    return (debugslot(2) & 0x1) != 0;
}
} // namespace

nbackdata::nbackdata(cycle *p, workelem *w, int64_t index, bool isdir, bool usecontainer)
    : BackCycle(p, nullptr, w), isdirstream(isdir), use_container(usecontainer)
{
    offset = index;
    add_insert(context::K_FILE, this, (int64_t)nbackfile::nextord());
}

nbackdata::nbackdata(cycle *p, workelem *w, int32_t dk) : BackCycle(p, nullptr, w), depkind(dk)
{
    offset = -1;
    if (dk == dep_none) debug::print("nbackdata::nbackdata constructor called with depkind:none");
    add_insert(context::K_FILE_CACHE, this, (int64_t)nbackfile::nextord());
}

nbackdata::~nbackdata()
{
    // A work element with its keep flag set outlives this cycle, so then just the pointer is
    // dropped.
    if (info != nullptr && !info->keep) delete info;
    info = nullptr;
}

void nbackdata::init()
{
    DIRELEM *de = info->direlemp.get();
    info->stats = filestatsref(new filestats(flags, info->path, de != nullptr ? (double)de->file_size() : 0.0));
    int sf = depkind == dep_security ? backappend::format_dependent : backappend::format_data;
    backappend *b = new backappend(this, ctx, info, info->data, isdirstream, info->datapos, sf, false,
                                   ucontainer::basep(), nullptr);
    if (trace1())
        debug::print("nbackdata::init this:%p append:%p use_container:%d info.use_container:%d container:%p path:%s",
                     (void *)this, (void *)b, (int)use_container, (int)info->use_container,
                     (void *)info->container.get(), info->path.unix_image().c_str());
}

void nbackdata::childdone(cycle *child)
{
    // An atomic part makes the whole element atomic; the parent reads the flag from this cycle.
    if (child != nullptr && child->isatomic) isatomic = 1;
    notifyparent();
}

void nbackdata::notifyparent()
{
    DIRELEM *de = info != nullptr ? info->direlemp.get() : nullptr;
    // Dependent data leaves the element's own hash alone: nbackdir::childdone reads the security
    // hash from this cycle and adds it to the folder's dependency hashes.
    if (depkind == dep_none && de != nullptr) {
        de->sethash(hash);
        if (trace1())
            debug::print("nbackdata::notifyparent %s set_hash(%s) = %s", info->path.unix_image().c_str(),
                         de->gethash().shorthex().c_str(), hash.shorthex().c_str());
    }
    BackCycle::notifyparent();
}
