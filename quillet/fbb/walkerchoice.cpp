// The walker group's choice of a walker that does not read the host's file
// system: a crawl database or a change list of the work element's
// sub-asset, or the run's NAS connection source.
#include "quillet/fbb/agenthooks.h"
#include "quillet/fbb/context.h"
#include "quillet/fbb/dirwalkchangelist.h"
#include "quillet/fbb/dirwalknas.h"
#include "quillet/fbb/dirwalksqlite.h"
#include "quillet/fbb/savesetinfo.h"
#include "quillet/fbb/walkentry.h"
#include "quillet/run/workelem.h"

namespace
{
treewalk *choose(context *ctx, workelem *info, const upath &directory, file_system_info *fsinfo,
                 backstate *state, bool group)
{
    if (ctx == nullptr) return nullptr;
    // The directory's own element: the work element's when it is the
    // directory's, else one that carries only the path (from-walk clear).
    DIRELEM bare;
    const DIRELEM *dir = &bare;
    if (info != nullptr && info->direlemp.get() != nullptr && info->direlemp->getpath() == directory)
        dir = info->direlemp.get();
    else
        bare.setpath(directory);
    savesetinfo *a = info != nullptr ? walkentry_asset(ctx, info->assetname) : nullptr;
    if (a != nullptr) {
        auto sub = a->subassets.find(info->subasset);
        if (sub != a->subassets.end() && !sub->second.crawldbname.empty()) {
            upath root(a->assetname);
            if (a->level == 0)
                return new dirwalksqlite(root, fsinfo, false, false, info, ctx, sub->second.crawldbname);
            if (dir->fromwalk == 0) return new dirwalkchangelist(*dir, root, fsinfo, false, false, info, ctx);
        }
    }
    fwdDataConnection *source = ctx->nas_source();
    if (source != nullptr && fbb_nas_lib_enabled(source))
        return dirwalknas::create(*dir, false, group, false, fsinfo, state, ctx, info);
    return nullptr;
}
} // namespace

void install_special_walkers()
{
    dirwalkgroup::specialwalker = choose;
}
