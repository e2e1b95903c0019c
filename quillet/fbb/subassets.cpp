// Sub-assets of large assets: which assets are cut, the discovery of one
// asset's folders and the sub-asset records built from its chunks.
#include "quillet/fbb/subassets.h"

#include "quillet/base/debug.h"
#include "quillet/base/lowhash.h"
#include "quillet/base/output.h"
#include "quillet/base/runstage.h"
#include "quillet/cycles/discovery.h"
#include "quillet/fbb/backupfilters.h"
#include "quillet/fbb/context.h"
#include "quillet/fbb/savesetinfo.h"
#include "quillet/options/utar_flags_info.h"
#include "quillet/restore/backstate.h"

#include <algorithm>
#include <dirent.h>
#include <errno.h>
#include <stdexcept>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Turns one large asset into sub-asset records. cut_asset makes a work folder, runs a discovery
// pool over the asset's folders with the context's inclusion filters, and hands the sorted chunks
// to build_sub_assets, which fills the parent's map and enters the filters a chunk needs. Fewer
// than two chunks, a stopped run or an exception in the discovery adds no record, so the asset is
// backed up as one piece. Whatever the outcome, the work files are cleared away at the end.
output *out()
{
    return output::global();
}

// The discovery's view of a filters record (borrowed): a root's files and
// folders pass as the inclusion filters decide (a root with an inclusion
// list takes in only the listed paths, the folders above them and
// everything below them).
class filterview : public discovery_filter
{
  public:
    // Keeps a reference, so the filters record must outlive the view. In cut_asset the copy is
    // declared before the view and the pool, and is therefore destroyed after both.
    explicit filterview(const BackupFilters &f) : filters(f) {}
    bool includes(const std::string &root, const std::string &path, bool isdir) const override
    {
        file_attributes file;
        file.assetName = root;
        file.path = path;
        // The filters are asked about folders with a trailing slash: "/data/a" becomes "/data/a/",
        // and an empty path becomes "/".
        if (isdir && (path.empty() || path.back() != '/')) file.path += '/';
        file.isDirectory = isdir ? 1 : 0;
        int global = 0;
        return filters.is_include_filter_applicable(file, global) != 0;
    }

    bool excludes(const std::string &, const std::string &, bool) const override { return false; }

  private:
    const BackupFilters &filters;
};

bool isfolder(const std::string &p)
{
    // stat follows links, so a link to a folder counts as a folder and is not made again.
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes folder and any missing folder above it; the top-most folder it made,
// empty when folder was there already.
std::string makefolders(const std::string &folder)
{
    std::string made;
    std::string p = folder;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    std::vector<std::string> missing;
    // Climbs from the wanted folder until one exists. With "/tmp/q" present, "/tmp/q/a/b/" lists
    // "/tmp/q/a/b" and then "/tmp/q/a"; the list is then run backwards, because a parent has to
    // exist before its child, and "/tmp/q/a" is returned. A relative path ends the climb at its
    // first element.
    for (std::string q = p; !q.empty() && q != "/" && !isfolder(q);) {
        missing.push_back(q);
        size_t cut = q.find_last_of('/');
        if (cut == std::string::npos) break;
        q = q.substr(0, cut == 0 ? 1 : cut);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
            throw std::runtime_error("cannot create the folder '" + *it + "': " + strerror(errno));
        if (made.empty()) made = *it;
    }
    return made;
}

void removetree(const std::string &p)
{
    // lstat does not follow links, so a link to a folder is itself unlinked and what it points to
    // is left alone.
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        std::vector<std::string> names;
        if (DIR *d = ::opendir(p.c_str())) {
            while (struct dirent *e = ::readdir(d))
                if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
            ::closedir(d);
        }
        // The names were collected and the folder closed before this, so no directory handle stays
        // open through the recursion and nothing is deleted while a listing is being read.
        for (const std::string &n : names)
            removetree(p + "/" + n);
        ::rmdir(p.c_str());
    } else {
        ::unlink(p.c_str());
    }
}

} // namespace

ustring subasset_workfolder(const ustring &tmpdir, const ustring &key)
{
    hashcode h = lowhash_digest(key.c_str(), (uint32_t)key.length());
    return ustring::sprintf("%s/%s/", tmpdir.striptrailing('/').c_str(), h.hexdigest().c_str());
}

void build_sub_assets(const std::vector<subasset_chunk> &chunks, savesetinfo &parent, const ustring &key,
                      context *ctx)
{
    BackupFilters filters;
    // A working copy, stored back into the context after a chunk that uses a filter; without a
    // context it stays empty and unused.
    if (ctx != nullptr) filters = ctx->filters;
    utar_flags_info *flags = ctx != nullptr ? ctx->flags : nullptr;
    int32_t index = 0;
    for (const subasset_chunk &c : chunks) {
        subassetinfo s;
        s.name = c.path.c_str();
        s.prevbackupid = parent.prevbackupid;
        s.status = parent.status;
        s.level = parent.level;
        // Exclusions in the chunk switch the filter on here. For a disaster-recovery parent, an
        // inclusion list can switch it on too, below, when the system-state option is set.
        s.usefilter = c.excluded.empty() ? 0 : 1;
        s.index = index;
        s.discovery = c.text.c_str();
        s.size = c.size;
        if (ctx != nullptr) {
            if (parent.kind == 1) {
                parent.stats->expectedbytes.add((double)c.size);
                if (!c.second.empty() && flags->system_state_only) s.usefilter = 1;
            }
            debug::print("\t%s", c.path.c_str());
            if (s.usefilter) {
                if (flags->system_state_only) {
                    if (out()) out()->print(3, "Adding Inclusion list for asset= %s", c.path.c_str());
                    filters.add_inclusion_list(c.path, c.second);
                } else {
                    if (out())
                        out()->print(3,
                                     "\tExclusion list for assets= '%s' is the following: ", c.path.c_str());
                    for (const std::string &e : c.excluded) {
                        if (ctx->runstate != nullptr)
                            ctx->runstate->excludes.enter_single(e.c_str(), 2, true, true);
                        if (out()) out()->print(3, "\t\t%s", e.c_str());
                    }
                }
                ctx->filters = filters;
            }
        }
        // For key "/data" three chunks become "/data_0", "/data_1" and "/data_2". A record already
        // in the map under the same name is overwritten.
        ustring name = ustring::sprintf("%s_%d", key.c_str(), (int)index);
        parent.subassets[name] = s;
        index++;
    }
    // Taken from the map, not the list, so records that were there before under other names count
    // as well.
    parent.subassetcount = (uint32_t)parent.subassets.size();
}

bool cut_asset(const ustring &path, savesetinfo &asset, const ustring &key, uint64_t chunkersize,
               int32_t threshold, context *ctx, const walkprogress &progress)
{
    if (out())
        out()->printnonl(
            3, "Trying to create chunks for '%s' with chunker size %ld GB and container threshold %ld%%.\n",
            path.c_str(), (long)(chunkersize >> 30), (long)threshold);
    std::string work = subasset_workfolder(ctx->flags->fwdquoralinktmpdir, key).c_str();
    std::string made;   // the top-most folder this call created
    std::string dbfile; // the discovery's database
    try {
        made = makefolders(work);
        // The discovery reads this copy instead of the context's filters, which build_sub_assets
        // may replace while the pool object still exists.
        BackupFilters copy = ctx->filters;
        filterview view(copy);
        // sysconf can return -1; the pool is then sized as for one processor, which gives 2.
        long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
        boost::shared_ptr<Pool> pool = Pool::make(path.c_str(), 2 * (int)(cpus > 0 ? cpus : 1), chunkersize,
                                                  &view, work, threshold, progress, &asset.cancelled);
        // Noted before the wait, so that the cleanup knows the file even when the wait throws.
        dbfile = pool->database();
        pool->wait();
        if (RunStage::notbeyond(RunStage::RSTAGE_RUNNING) && !asset.cancelled) {
            std::vector<subasset_chunk> chunks = pool->chunks();
            // The position in the list becomes a sub-asset's index and name, so sorting ties both
            // to the path order and not to the order in which the pool delivers its chunks.
            std::sort(chunks.begin(), chunks.end(),
                      [](const subasset_chunk &a, const subasset_chunk &b) { return a.path < b.path; });
            // A single chunk would cover the same data as the asset itself, so no record is made
            // for it.
            if (chunks.size() > 1) {
                if (out())
                    out()->print(3, "Created %d sub-assets (chunks) for the asset '%s'.", (int)chunks.size(),
                                 path.c_str());
                debug::print("Created the following sub-assets:");
                build_sub_assets(chunks, asset, key, ctx);
            } else if (out()) {
                out()->printnonl(3, "Created only one chunk for '%s'.\n", path.c_str());
            }
        } else {
            ctx->set_asset_backup_status(path, key,
                                         asset.cancelled ? savesetinfo::CANCELED : savesetinfo::FAILURE);
        }
    } catch (const std::exception &e) {
        if (out())
            out()->print(
                1, "Error '%s' occurred while creating the chunks. Proceeding with only one chunk for '%s'.",
                e.what(), path.c_str());
    }
    // Only what this call made goes: the folder when it made it, else the
    // discovery's own files in a folder that was there before.
    if (!made.empty()) {
        removetree(made);
    } else if (!dbfile.empty()) {
        // The suffixes are those SQLite gives to the write-ahead log, shared memory and rollback
        // journal beside a database.
        for (const char *tail : {"", "-wal", "-shm", "-journal"})
            ::unlink((dbfile + tail).c_str());
    }
    return !asset.subassets.empty();
}

void build_sub_assets(const std::vector<ustring> &paths, savesetinfo &parent, const ustring &key,
                      context *ctx)
{
    std::vector<subasset_chunk> chunks;
    for (const ustring &p : paths) {
        // Carries a path but no exclusions or inclusion list, so no filter is entered for it.
        subasset_chunk c;
        c.path = p.c_str();
        chunks.push_back(c);
    }
    build_sub_assets(chunks, parent, key, ctx);
}
