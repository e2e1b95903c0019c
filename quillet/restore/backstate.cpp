#include "quillet/restore/backstate.h"

#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/base/output.h"
#include "quillet/options/utar_flags_info.h"
#include "bxr/lib/bxrdirs.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <vector>

MEMMAN_POOLED(backstate)

namespace
{
void print(int channel, const char *fmt, const char *arg)
{
    if (output *o = output::global()) o->print(channel, fmt, arg);
}
} // namespace

backstate::backstate(const stringlist &paths, bool validate, int paralleltype, bool warnmissing,
                     const stringlist &pathmap, bool fakeprogress)
    : threadcount(0), treedepth(0), sessionid(0), roots(paralleltype), excludes(true, true),
      includes(false, true), further(true, true), blocks(true, true), streamout(true, true),
      hardlinks(32, true), snaptype(0), flag(true), pathsvalid(false)
{
    stringlist copy(paths);
    roots.setwarnmissing(warnmissing);
    pathsvalid = roots.init(copy, validate, &pathmap, 0, !fakeprogress);
    if (!pathsvalid)
        print(1, "<8012>Error in path list: %s.  Correct path list before retrying.", roots.error().c_str());
}

int backstate::checkroots(utar_flags_info *options, bool ignoredefaults)
{
    if (roots.isvalid()) {
        debug::print("roots to back up:");
        roots.print_members();
        return enterlists(options, ignoredefaults, true);
    }
    print(1, "<5306>Invalid backup list: %s", roots.error().c_str());
    roots.print_members();
    return BAD_PATHS;
}

bool backstate::defaultexcludes(utar_flags_info *options)
{
    if (!options->logfile.empty()) excludes.enter_single(options->logfile, exclude::type_none, false);
    if (snaptype == 0) {
        excludes.enter_single("/proc/", exclude::type_system, false);
        if (!options->permissions) excludes.enter_single("/dev/", exclude::type_system, false);
        excludes.enter_single(".snapshot/", exclude::type_system, false);
    }
    enter_ownfolders(options);
    return true;
}

void backstate::enter_ownfolders(utar_flags_info *options)
{
    // A backup that took in its own data target, cache or logs would grow
    // while it runs, until the disk is full. A data target named by a local
    // folder (the local-folder appliance) is left out; host names are not
    // folders.
    stringlist hosts = options->zqr_server.split(",");
    for (uint32_t i = 0; i < hosts.size(); i++) {
        ustring h = hosts[i].strip(2, ' ');
        if (!h.empty() && h.c_str()[0] == '/') enter_ownfolder(h, "the data target's folder");
    }
    enter_ownfolder(options->fwdquoralinktmpdir, "the agent's cache folder");
    enter_ownfolder(options->fwdquoralinklogsdir, "the agent's log folder");
    enter_ownfolder(find_bxrlogsdir(), "the agent's log folder");
    // The catalogue the run updates lives in the settings folder.
    enter_ownfolder(options->fwdquoralinksettingsdir, "the agent's settings folder");
    // The appliance stand-in keeps the appliances it names by host below its root folder.
    if (const char *root = getenv("ZQPSTUB_ROOT")) enter_ownfolder(root, "the data target's folder");
}

void backstate::enter_ownfolder(const ustring &path, const char *what)
{
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    for (const ownfolder &f : ownfolders)
        if (f.dev == (uint64_t)st.st_dev && f.ino == (uint64_t)st.st_ino) return;
    ownfolders.push_back({path, what, (uint64_t)st.st_dev, (uint64_t)st.st_ino, false});
    debug::print("backstate: '%s' (%s) is left out of the backup", path.c_str(), what);
}

bool backstate::isownfolder(const ustring &path)
{
    if (ownfolders.empty()) return false;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    for (ownfolder &f : ownfolders) {
        if (f.dev != (uint64_t)st.st_dev || f.ino != (uint64_t)st.st_ino) continue;
        bool first = false;
        {
            mtexscope hold(ownlock);
            first = !f.reported;
            f.reported = true;
        }
        if (first)
            if (output *o = output::global())
                o->print(3, "Leaving out \"%s\" from the backup: it is %s.", path.c_str(), f.what);
        return true;
    }
    return false;
}

int backstate::enterlists(utar_flags_info *options, bool ignoredefaults, bool checkpatterns)
{
    output *o = output::global();
    if (!ignoredefaults && !defaultexcludes(options)) {
        if (o != nullptr) o->fatal("<5218>Unable to enter default exclude list");
        return BAD_EXCLUDES;
    }
    // Without the default excludes the run's own folders still stay out.
    if (ignoredefaults) enter_ownfolders(options);
    if (!excludes.enter_file(options->exclude_from)) {
        if (o != nullptr) o->fatal("<5439>Unable to enter exclude list");
        return BAD_EXCLUDES;
    }
    const stringlist &sources = roots.sources();
    std::vector<ustring> patterns = options->exclude.tovector();
    bool emptied = false;
    for (ustring &p : patterns) {
        if (sources.size() > 0 && !exclude::matchespaths(p, sources)) {
            debug::print("Exclude pattern \"%s\" ignored because it does not match any backup paths",
                         p.c_str());
            if (checkpatterns)
                print(
                    2,
                    "<8456>Exclude pattern \"%s\" is superfluous because it does not match any backup paths; "
                    "ignored.",
                    p.c_str());
            p = ustring();
            emptied = true;
            continue;
        }
        excludes.enter_single(p, exclude::type_user, true);
    }
    if (emptied) options->exclude = stringlist(patterns);
    for (const ustring &p : options->stream_out_excludes.tovector())
        streamout.enter_single(p, exclude::type_streamout, true);
    if (!includes.enter_file(options->include_from)) {
        if (o != nullptr) o->fatal("<5248>Unable to enter include list");
        return BAD_INCLUDES;
    }
    for (const ustring &p : options->include.tovector()) {
        if (checkpatterns && !exclude::matchespaths(p, options->exclude)) {
            print(
                2,
                "<8457>Include pattern \"%s\" is superfluous because it does not match any exclude patterns; "
                "ignored.",
                p.c_str());
            continue;
        }
        includes.enter_single(p, exclude::type_user, true);
    }
    if (!blocks.enter_file(options->zqr_exempt_from)) {
        if (o != nullptr) o->fatal("<9910>Unable to enter zqr block list");
        return BAD_BLOCKS;
    }
    for (const ustring &p : options->zqr_exempt.tovector())
        blocks.enter_single(p, exclude::type_user, true);
    excludes.print_counts();
    includes.print_counts();
    return OK;
}
