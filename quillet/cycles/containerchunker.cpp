// The switch of an asset to its next container at the run's container size,
// with the open directories ended in the old container and begun again in
// the new one.
#include "quillet/cycles/containerchunker.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/output.h"
#include "quillet/cycles/nbackdir.h"
#include "quillet/fbb/context.h"
#include "quillet/fbb/savesetinfo.h"
#include "quillet/options/utar_flags_info.h"
#include "quillet/run/walkasset.h"
#include "quillet/run/workelem.h"

#include <inttypes.h>
#include <memory>
#include <vector>

namespace
{

ustring sizetext(ucontainer::basep &c)
{
    return ustring::sprintf("%" PRIu64, c ? (uint64_t)c->get_curroffset() : (uint64_t)0);
}

} // namespace

ContainerChunker::ContainerChunker(context *ctx, workelem *info, nbackdir *directory)
    : ctx(ctx), info(info), directory(directory)
{
}

bool ContainerChunker::createChunk()
{
    ucontainer::basep old = info->container;
    if (!old || !ctx->asset_rollover(info->assetname)) return true;
    if (!full((uint64_t)old->get_curroffset(), (uint64_t)ctx->flags->chunkersize)) return true;
    output *o = output::global();
    debug::print("%s:%p current container size before stuffing end_dir (%s)", KP_FUNC, (void *)this,
                 sizetext(old).c_str());

    // The open directories above this one, innermost first; each is ended
    // here and begun again, in reverse, in the next container.
    auto open = std::make_shared<std::vector<DIRELEMp>>();
    for (cycle *p = directory->parent; p != nullptr; p = p->parent) {
        BackCycle *b = dynamic_cast<BackCycle *>(p);
        if (b == nullptr || b->get_traverse_depth() < 1) break;
        if (b->info == nullptr || !b->info->direlemp) continue;
        DIRELEMp e = b->info->direlemp;
        // A folder the previous backup's records stand for (cache state 2)
        // wrote no records into a size-limited container: there is none to
        // end here, nor to begin in the next.
        if (e->isdir() && e->cachestate == 2) continue;
        if (e->isdir()) {
            ustring path = e->getpath().image('/');
            int r = directory->end_dir(old, *e, "ContainerChunker::createChunk stuffing end_dir", path);
            if (r != 0) {
                if (o != nullptr)
                    o->fatal("ContainerChunker::createChunk: Problem calling end_dir for %s (%s)",
                             path.c_str(), ucontainer_errortext(r).c_str());
                return false;
            }
        }
        open->push_back(e);
    }

    debug::print("%s:%p current container size after stuffing end_dir(%s)", KP_FUNC, (void *)this,
                 sizetext(old).c_str());
    debug::print("Closing ucontainer from workelem.");
    ctx->finalizeucontainer(old, false);

    savesetinfo *a = ctx->asset(info->assetname);
    bool updated = false;
    {
        mtexscope hold(ctx->mutexes[2]);
        uint32_t id = old->getcontainerid();
        updated = a != nullptr && a->fileindex &&
                  a->fileindex->update_container(ustring::sprintf("%lu", (unsigned long)id),
                                                 ctx->container_file_name(info->assetname, id), a->datafolder,
                                                 (int64_t)old->get_curroffset());
    }
    if (!updated) {
        if (o != nullptr) o->print(1, "Error occurred during SQLite update with the container information.");
        ctx->set_asset_backup_status(info->path, info->assetname, 0);
        if (a != nullptr) ctx->set_asset_error(*a, "Unable to commit the metadata.");
        throw FbbException("Exception occurred during SQLite update with the container information.");
    }

    if (o != nullptr)
        o->print(3, "ContainerChunker::createChunk:%p current container size after closing (%s).",
                 (void *)this, sizetext(old).c_str());
    debug::print("Deleting container from workelem.");
    info->container = ucontainer::basep();

    if (o != nullptr) o->print(3, "Creating a new container from workelem.");
    ucontainer::basep next = ctx->initnextucontainer(info, 0, info->assetname);
    info->container = next;
    // Without a next container the walk stops here (the caller fails the
    // asset); the open directories are not begun anywhere.
    if (!next) return false;
    if (a != nullptr) a->container = next;
    // The directory cycles still read the container from the asset's view.
    if (walkasset *v = walkasset::lookup(ctx, info->assetname)) v->container = next;

    if (info->direlemp) {
        ::location loc = info->direlemp->location();
        loc.containerid = next->getcontainerid();
        info->direlemp->set_location(loc, true);
    }

    debug::print("%s:%p new container size before stuffing begin_dir (%s)", KP_FUNC, (void *)this,
                 sizetext(next).c_str());
    for (auto it = open->rbegin(); it != open->rend(); ++it) {
        DIRELEM &e = **it;
        if (!e.isdir()) continue;
        ::location loc = e.location();
        int r = directory->begin_dir(next, e, "ContainerChunker::createChunk stuffing begin_dir");
        if (r != 0) {
            if (o != nullptr)
                o->fatal("ContainerChunker::createChunk: Problem calling begin_dir for %s (%s)",
                         e.getpath().image('/').c_str(), ucontainer_errortext(r).c_str());
            return false;
        }
        // The directory's record stays where it was first written.
        e.set_location(loc, true);
    }
    if (o != nullptr)
        o->print(3, "ContainerChunker::createChunk:%p new container size after stuffing begin_dir (%s)",
                 (void *)this, sizetext(next).c_str());
    return true;
}
