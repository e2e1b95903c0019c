// Which assets of a run are cut into sub-assets, and the two ways of
// cutting one.
#include "quillet/base/debug.h"
#include "quillet/base/output.h"
#include "quillet/fbb/context.h"
#include "quillet/fbb/nbackmain.h"
#include "quillet/fbb/savesetinfo.h"
#include "quillet/fbb/subassets.h"
#include "quillet/options/utar_flags_info.h"

#include <stdexcept>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace
{

// Decides which assets of a run are worth cutting and starts the cutting. split_assets walks the
// context's asset map, measures the space in use behind an asset through the usedspace pointer and
// passes a large one to create_chunks. That goes on to cut_asset, which discovers the chunks, or,
// when given a ready list of paths, to build_sub_assets. The stream count taken after the cuts
// then decides whether the run stays parallel.
output *out()
{
    return output::global();
}

// Counts the used blocks of the whole file system that holds path, not of the folder alone: 1000
// blocks with 400 free at 4096 bytes give 2457600. A path that is no folder or cannot be queried
// gives 0, which split_assets takes as too small to cut.
uint64_t volumeused(const char *path)
{
    struct stat st;
    if (::stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
    struct statvfs v;
    if (::statvfs(path, &v) != 0) return 0;
    return ((uint64_t)v.f_blocks - (uint64_t)v.f_bfree) * (uint64_t)v.f_frsize;
}

} // namespace

uint64_t (*nbackmain::usedspace)(const char *path) = volumeused;

bool nbackmain::create_chunks(const ustring &path, savesetinfo &asset, const ustring &key,
                              uint64_t chunkersize, int32_t threshold)
{
    discovery_progress progress{&asset, ctx};
    return cut_asset(path, asset, key, chunkersize, threshold, ctx,
                     [progress](uint64_t files, uint64_t bytes, const std::string &folder) {
                         progress(files, bytes, ustring(folder.c_str()));
                     });
}

bool nbackmain::create_chunks(savesetinfo &asset, const ustring &key, const std::vector<ustring> &paths)
{
    debug::print("Entering nbackmain::create_chunks()");
    try {
        if (out())
            out()->print(3, "Created %d sub-assets (chunks) for the asset '%s'.", (int)paths.size(),
                         asset.assetname.c_str());
        debug::print("Created the following sub-assets:");
        build_sub_assets(paths, asset, key, ctx);
    } catch (const std::exception &e) {
        if (out())
            out()->print(
                1, "Error '%s' occurred while creating the chunks. Proceeding with only one chunk for '%s'.",
                e.what(), asset.assetname.c_str());
    }
    debug::print("Leaving nbackmain::create_chunks()");
    return !asset.subassets.empty();
}

void nbackmain::split_assets(size_t npaths)
{
    if (flags->chunkersize == 0 || flags->disable_asset_multistreaming) {
        for (auto &e : ctx->assets)
            if (e.second->kind == 1) create_chunks(*e.second, e.first, std::vector<ustring>());
        ctx->count_assets();
        return;
    }
    uint64_t chunkersize = (uint64_t)flags->chunkersize;
    uint64_t total = 0;
    for (auto &e : ctx->assets) {
        savesetinfo &a = *e.second;
        if (a.status == savesetinfo::FAILURE13) continue;
        // An asset that already has a discovery and no previous backup is not cut again, but its
        // sub-assets count towards the limit below.
        if (!a.discovery.empty() && a.prevbackupid.empty()) {
            total += a.subassets.size();
            continue;
        }
        if (flags->backup_level != 0 && !a.prevbackupid.empty()) continue;
        uint64_t used = usedspace(a.assetname.c_str());
        // Strictly more than twice: with chunks of 100 GB, a volume with 200 GB in use stays
        // whole.
        if (used > 2 * chunkersize) {
            // The limit is tested before a cut, so one asset may carry the total past it: at 4999
            // another asset is still cut, at 5000 none is.
            if (total <= 4999 &&
                create_chunks(a.assetname, a, e.first, chunkersize, flags->container_threshold))
                total += a.subassets.size();
        } else if (out()) {
            out()->print(
                3,
                "Skipping chunking for '%s' as used volume size %lld is less than twice the chunk size "
                "%lld. Static chunking will be done if required.",
                a.assetname.c_str(), (long long)used, (long long)chunkersize);
        }
    }
    uint32_t streams = ctx->count_assets();
    if (npaths <= 1 && streams <= 1) {
        flags->parallel = false;
        flags->max_host_streams = 1;
    }
}
