// The start of one file-based backup run: preparation of targets, rules,
// quota and the root element, then the root cycle through the context's
// loop, the summary, the connection close and the run's exit code.
#include "quillet/base/datetime.h"
#include "quillet/base/debug.h"
#include "quillet/base/exitcode.h"
#include "quillet/base/hostinfo.h"
#include "quillet/base/output.h"
#include "quillet/base/platerror.h"
#include "quillet/base/pluginid.h"
#include "quillet/base/runstage.h"
#include "quillet/base/xslots.h"
#include "quillet/direlem/direlem.h"
#include "quillet/fbb/context.h"
#include "quillet/fbb/cycleviews.h"
#include "quillet/fbb/nbackmain.h"
#include "quillet/fbb/nbackroot.h"
#include "quillet/fbb/quotacheck.h"
#include "quillet/fbb/savesetinfo.h"
#include "quillet/options/uapp.h"
#include "quillet/options/utar_flags_info.h"
#include "quillet/restore/backstate.h"
#include "quillet/run/connerror.h"
#include "quillet/run/workelem.h"
#include "quillet/run/zqrenv.h"
#include "zqrmgr/zqr_target_mgr.h"
#include "zqrmgr/zqrfs_backup.h"

#include <exception>
#include <memory>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

int (*nbackmain::splitassets)(nbackmain &m) = nullptr;

static double nowseconds()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (double)tv.tv_sec + tv.tv_usec / 1e6;
}

double nbackmain::processstart = nowseconds();

namespace
{

void say(int channel, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void say(int channel, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    uapp::outputprintv(channel, fmt, ap);
    va_end(ap);
}

// "%04d-%02d-%02d %02d:%02d:%02d" of the local time now.
ustring localnow()
{
    time_t t = time(nullptr);
    struct tm lt;
    localtime_r(&t, &lt);
    return ustring::sprintf("%04d-%02d-%02d %02d:%02d:%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
                            lt.tm_hour, lt.tm_min, lt.tm_sec);
}

ustring joined(const stringlist &l, uint32_t most)
{
    ustring t;
    uint32_t n = l.size() < most ? l.size() : most;
    for (uint32_t i = 0; i < n; i++) {
        if (i > 0) t += " ";
        t += l[i];
    }
    if (n < l.size()) t += " ...";
    return t;
}

bool iswrapup(unsigned code)
{
    return code == 163 || code == 169 || code == 172 || code == 173 || code == 182;
}

bool issuccess(unsigned code)
{
    return code == 0 || code == 160 || code == 170;
}

// Records code as the run's exit code (the first recorded code stays).
void record(unsigned code, const char *reason)
{
    if (code != 0) RunStage::current().startTermination(code, reason, true);
}

const char *statewords(int32_t state)
{
    switch (state) {
    case -1:
    case 0:
        return "Initial Partial";
    case 1:
        return "Intermediate";
    case 3:
        return "Final";
    default:
        return "";
    }
}

} // namespace

int nbackmain::startrun(nbackmain &m)
{
    DIRELEM root;
    int rc = m.initBackup(root);
    if (rc != 0 && rc != (int)EXIT_QUOTA_SOFT_LIMIT_EXCEEDED) {
        say(1, "<8939>Errors occurred preparing for backup (exitcode=%u).   No backup will be created.",
            (unsigned)rc);
        return rc;
    }
    if (rc == (int)EXIT_QUOTA_SOFT_LIMIT_EXCEEDED)
        say(1, "<43664>size of backup source exceeds the quota soft limit, but the process can still be "
               "proceed to run");
    return m.runBackup(m.ctx->runstate, root);
}

// The change-journal plug-in: its library does not exist on this platform.
static int refuse_change_journal()
{
    if (output *o = output::global()) {
        o->fatal("Tidewrit API is not supported on this platform.\n");
        o->fatal("Tidewrit API is not supported on this platform.\n");
    }
    say(1, "Failed to load Tidewrit shared library");
    return EXIT_MISC;
}

// The start line and the change to the directory the options name; false when it fails.
static bool announce_start(utar_flags_info &f, const ustring &label)
{
    hostinfo host;
    say(3, "<8940>Starting back up at %.888s %s as \"%s\" on \"%s\" (%d CPUs%s) [%s]", localnow().c_str(),
        datetime::zonename().c_str(), host.osuser.c_str(), host.name.c_str(), (int)host.processors,
        f.parallel ? " multicore" : "", label.c_str());

    if (!f.directory.empty()) {
        say(3, "<5145>Changing to directory \"%s\".", f.directory.c_str());
        if (::chdir(f.directory.c_str()) != 0) {
            if (output *o = output::global())
                o->fatal("<5215>Unable to change to directory \"%s\".", f.directory.c_str());
            return false;
        }
    }
    return true;
}

// The run's state over the paths, installed in the context.
static backstate *make_run_state(context *ctx, utar_flags_info &f, const stringlist &paths)
{
    if (f.vss_ignore_missing_windows_files) f.warn_on_missing_target = true;
    bool check =
        (debugslot(18) & 0x100) == 0 && !f.mapi && !f.from_stdin && f.streamformat_in == 0 && !f.fakeprogress;
    backstate *state =
        new backstate(paths, check, f.parallel_type, f.warn_on_missing_target, f.pathmap, f.fakeprogress);
    ctx->runstate = state;
    return state;
}

// The stream counts and parallel type for the resolved sources.
static void set_stream_counts(utar_flags_info &f, uint32_t resolved)
{
    if (!f.parallel) {
        f.max_host_streams = 1;
        f.parallel_type = 1;
    } else if (!f.wasgiven("max-host-streams")) {
        if (f.parallel_type == 2 && f.max_host_streams < (int32_t)resolved)
            f.max_host_streams = (int32_t)resolved;
        if (resolved <= 1) {
            f.parallel = false;
            f.max_host_streams = 1;
            if (!f.wasgiven("parallel-type")) f.parallel_type = 1;
        }
    }
    if (f.parallel && f.max_host_streams == 1 && !f.wasgiven("parallel-type")) f.parallel_type = 1;
    say(3, "<10947>Backup sets maximum streams as %d", (int)f.max_host_streams);
}

// The snapshot type: a mail store, the system state, or none.
static void choose_snapshot_type(utar_flags_info &f, backstate &state, const stringlist &paths)
{
    f.zdechunker = false;
    if (f.mapi)
        state.snaptype = 1;
    else if (f.online_system_state || (paths.size() > 0 && paths[0].length() >= 18 &&
                                       ustring(paths[0].substr(0, 18)).equalnocase("DISASTER_RECOVERY:")))
        state.snaptype = 7;
}

// The quota pre-check of a plain backup; false with the check's error code.
static bool check_quota(utar_flags_info &f, backstate &state, bool &softexceeded, int &rc)
{
    say(3, "will check quota limitation.");
    int64_t hard = f.hard_quota_limit > 0 ? (int64_t)f.hard_quota_limit * 1048576 : 0;
    int64_t soft = f.soft_quota_limit > 0 ? (int64_t)f.soft_quota_limit * 1048576 : 0;
    say(3, "quotaHardLimit is %lld", (long long)hard);
    say(3, "quotaSoftLimit is %lld", (long long)soft);
    backupselection sel;
    for (uint32_t i = 0; i < state.roots.sources().size(); i++)
        sel.targets.push_back(state.roots.sources()[i]);
    sel.rootpath = sel.targets.empty() ? ustring("/") : sel.targets[0];
    sel.excludes = &state.excludes;
    sel.includes = &state.includes;
    filesystem_quotacheck q(&sel, &f, hard, soft);
    int error = 0;
    if (!q.get_quota_check_result(softexceeded, error)) {
        rc = error;
        return false;
    }
    return true;
}

// The include and exclude rules and the quota; false with the code initBackup returns.
static bool enter_rules_and_quota(utar_flags_info &f, backstate &state, bool &softexceeded, int &rc)
{
    if (state.snaptype == 4 || f.from_stdin || f.fakeprogress) {
        say(3, "<5731>Not using include/exclude list");
        return true;
    }
    say(3, "<5730>Entering include/exclude rules.");
    int r = state.checkroots(&f, f.ignoredefaultexcludes);
    if (r != 0) {
        debug::print("Combination of specified paths, exclude rules and include rules yields no valid paths");
        rc = r;
        return false;
    }
    say(3, "<5730> snaptype is %d", (int)state.snaptype);
    if (state.snaptype == 0) return check_quota(f, state, softexceeded, rc);
    return true;
}

// The backup root: the first source, else "/" (without the data target for a bare root).
static void choose_root(utar_flags_info &f, backstate &state, ustring &root)
{
    root = state.roots.sources().size() > 0 ? state.roots.sources()[0] : ustring();
    if (root.strip(2, ' ').empty()) root = ustring();
    if (!f.usesstream() && root.empty()) {
        if (f.backupstate == 0) f.backupstate = -1;
        if (f.backupstate == -1 || f.backupstate == 3) {
            f.zqr = false;
            f.zqr_index = -1;
            if (f.streamformat_out == 11) f.streamformat_out = 0;
        }
        root = "/";
    }
}

// The root element, and the checks of a backup of the standard input; 0 or the code it fails with.
static int make_root_element(utar_flags_info &f, backstate &state, const stringlist &paths,
                             const ustring &root, DIRELEM &element)
{
    if (state.snaptype != 4 && state.snaptype != 6) {
        if (!f.from_stdin || f.check_stdin_path)
            element = DIRELEM(upath(root), f.mapi, f.dereference);
        else
            element.setname(root);
    }
    if (!f.from_stdin) return 0;
    element.set_nodata(true);
    ustring args = joined(paths, paths.size());
    if (state.snaptype != 4 && state.snaptype != 6) {
        if (root.empty()) {
            say(1, "<6755>A file name must be specified when using the --from-stdin flag");
            return EXIT_BAD_FLAGS;
        }
        if (paths.size() > 1) {
            say(1,
                "<6756>Only one file name can be specified when using the --from-stdin flag "
                "(args=\"%s\")",
                args.c_str());
            return EXIT_BAD_FLAGS;
        }
        if (element.isdir()) {
            say(1, "<6757>You must specify a file, not a directory, when using the --from-stdin flag");
            return EXIT_BAD_FLAGS;
        }
    } else if (paths.size() > 1) {
        say(1, "<6993>Cannot specify a file/directory name with a stream format (args=\"%s\")", args.c_str());
        return EXIT_BAD_FLAGS;
    }
    return 0;
}

// The root element marked and found on disk, the chunker's sizes in order; 0 or the code it fails with.
static int check_root_and_chunker(utar_flags_info &f, const ustring &root, DIRELEM &element)
{
    if (!f.fakeprogress && f.randchunk == 0) {
        element.set_marked(true);
        if (element.notfound()) {
            if (output *o = output::global())
                o->fatal("<7559>Unable to open \"%s\" for back-up.", root.c_str());
            return EXIT_LOCAL_PERMISSIONS;
        }
        if (!element.isdir() && !element.nodata())
            say(3, "<5150>Backing up a single file \"%s\"", root.c_str());
    }
    if (!(f.minchunksize <= f.threshold && f.threshold <= f.maxchunksize)) {
        say(1, "<5446>Invalid chunker options: minchunksize=%d <= threshold=%d <= maxchunksize=%d",
            (int)f.minchunksize, (int)f.threshold, (int)f.maxchunksize);
        return EXIT_BAD_FLAGS;
    }
    return 0;
}

int nbackmain::initBackup(DIRELEM &element)
{
    utar_flags_info &f = *flags;
    delete ctx->runstate;
    ctx->runstate = nullptr;
    if (f.pluginid.variant() == 49) return refuse_change_journal();
    DIRELEM::ignoreacls = f.ignoreacls;
    DIRELEM::ignorerwxmapping = f.ignorerwxmapping;
    if (!announce_start(f, label)) return EXIT_LOCAL_PERMISSIONS;
    stringlist paths = f.args;
    backstate *state = make_run_state(ctx, f, paths);
    if (!state->pathsvalid) {
        debug::print("nbackmain: No valid targets exist, exiting");
        return EXIT_TARGETLIST;
    }
    set_stream_counts(f, state->roots.sources().size());
    choose_snapshot_type(f, *state, paths);
    bool softexceeded = false;
    int rc = 0;
    if (!enter_rules_and_quota(f, *state, softexceeded, rc)) return rc;
    choose_root(f, *state, root);
    if (int failed = make_root_element(f, *state, paths, root, element)) return failed;
    if (int failed = check_root_and_chunker(f, root, element)) return failed;
    if ((debugslot(5) & 0x400) == 0) {
        debug::print("STARTING BACKUP %s %s", localnow().c_str(), datetime::zonename().c_str());
        ctx->tracestarted = true;
    }
    softquota = softexceeded;
    return softexceeded ? (int)EXIT_QUOTA_SOFT_LIMIT_EXCEEDED : 0;
}

bool nbackmain::enter_default_mount_rules(backstate &state, const ustring &rootpath, mountsizes &sizes)
{
    utar_flags_info &f = *flags;
    state.fsinfo.enter_rules(f.force, f.one_file_system, f.forcefs, f.ignorefs);
    state.fsinfo.load_system_mount_descriptions(f.force, f.force || f.unknown_okay, sizes.numfiles,
                                                sizes.numbytes, &state.roots.sources());
    debug::print("nbackmain mount scan: dirs %d, files %d, bytes %.0f", (int)sizes.numdirs,
                 (int)sizes.numfiles, sizes.numbytes);
    ustring type = state.fsinfo.getfstype(rootpath);
    if (type.equalnocase("lofs")) {
        if (!f.force) {
            if (output *o = output::global())
                o->fatal("--force option is required for loopback filesystems.");
            return false;
        }
        say(2, "<7879>Backing up \"%s\" partition \"%s\" may result in an incomplete backup.", type.c_str(),
            rootpath.c_str());
    }
    say(3, "<5718>Setting mount type '%s' to default_backup because it is root", type.c_str());
    state.fsinfo.setrule(type, file_system_info::default_backup);
    state.fsinfo.record_mount_decision(rootpath, type, "starting_point");
    return true;
}

// The common end of a run that reached the connection: close it (unless the
// library instance is kept), record a failing code, the closing time line.
static int finish(nbackmain &m, int result)
{
    context *ctx = m.ctx;
    // What a failed asset wrote goes while the connection is still there.
    ctx->discard_failed_backups();
    say(3, "Closing the data target connection.");
    if (m.flags->libzq_instance == 0) {
        if (ctx->zqconn != nullptr) {
            if (ctx->close_zq_connection())
                say(3, "Data target connection closed successfully.");
            else
                say(3, "Unable to close the data target connection.");
        }
    }
    // The manager object is the run's; with a kept library instance only the
    // session stays open.
    delete ctx->zqconn;
    ctx->zqconn = nullptr;
    if (result != 0 && result != 160 && result != 170 && !iswrapup((unsigned)result))
        record((unsigned)result, "error reported in nbackmain");
    double elapsed = nowseconds() - nbackmain::processstart;
    long secs = elapsed < 0 ? 0 : (long)elapsed;
    say(3, "<7883>Finished at %.888s %s, Elapsed time: %s", localnow().c_str(), datetime::zonename().c_str(),
        ustring::sprintf("%04ldh:%02ldm:%02lds", secs / 3600, secs / 60 % 60, secs % 60).c_str());
    // The trace's message sender goes with the run; user and group names are
    // looked up afresh each time, so no table is kept to release.
    if (debug *d = debug::global()) d->setsender(nullptr);
    return result;
}

// The outer handler of a connection error: its message and exit code.
static int connectionfailure(const connerror &e)
{
    debug::print("nbackmain connection exception %d %s", e.code(), "NotImplemented");
    if (context::connrebuilds.load() > 0)
        if (output *o = output::global())
            o->print(1, "<5395>Unrecoverable error occurred during connection rebuild.");
    int code = RunStage::notbeyond(RunStage::RSTAGE_RUNNING) ? (int)EXIT_CONNECT : (int)RunStage::exitcode();
    output *o = output::global();
    auto fatal = [o](const char *text) {
        if (o != nullptr) o->fatal("%s", text);
    };
    switch (e.code()) {
    case 0:
        fatal("<5396>User interrupt occurred. Terminating the operation.");
        if (code == (int)EXIT_CONNECT) code = EXIT_CANCELED;
        break;
    case 1:
        fatal(
            "<5397>Server timeout caused a communication failure with the server. Terminating the operation. "
            "Correct the network connectivity issues, verify the access to the server, and retry.");
        code = EXIT_MISC;
        break;
    case 2:
        fatal("<5398>Connection failure occurred with the server. Terminating the operation. Correct the "
              "network "
              "connectivity issues, verify the access to the server, and retry.");
        code = EXIT_MISC;
        break;
    case 3:
        fatal("<5399>Internal error occurred. Terminating the operation.");
        code = EXIT_CRASHED;
        break;
    case 7:
        fatal("<5416>User is not authorized to perform the requested operation.");
        code = EXIT_MISC;
        break;
    default:
        if (o != nullptr) o->fatal("<5400>Internal connection error occurred: %s.", "NotImplemented");
        break;
    }
    return code;
}

// Steps of the execution up to the loop's end; the summary and result.
static int execute(nbackmain &m, backstate *state, DIRELEM &element);

int nbackmain::runBackup(backstate *state, DIRELEM &element)
{
    int code = 0;
    try {
        return execute(*this, state, element);
    } catch (const connerror &e) {
        code = connectionfailure(e);
    } catch (const FbbException &e) {
        if (output *o = output::global()) o->fatal("File based backup exeption occurred: %s", e.what());
        code = EXIT_MISC;
    } catch (const uexception &e) {
        if (output *o = output::global())
            o->fatal("<5351>MAIN: Unhandled internal exception occurred: %s.", e.backtrace().c_str());
        code = EXIT_MISC;
    } catch (const ZQRMgrException &e) {
        if (output *o = output::global()) {
            if (e.code() == 5913)
                o->fatal("%d[ZQ_ERR_SO_NODE_UNAVAILABLE]:'%s': Data target node is unavailable for backup.\n",
                         290913, root.c_str());
            o->fatal("<5352>MAIN: Unhandled standard exception occurred: %s.", e.what());
        }
        code = EXIT_MISC;
    } catch (const std::exception &e) {
        if (output *o = output::global())
            o->fatal("<5352>MAIN: Unhandled standard exception occurred: %s.", e.what());
        code = EXIT_MISC;
    } catch (...) { // the run's last guard: any throw still ends in EXIT_MISC and its record
        if (output *o = output::global()) o->fatal("<5353>MAIN: Unhandled unknown exception occurred.");
        code = EXIT_MISC;
    }
    record((unsigned)code, "error reported in nbackmain");
    return finish(*this, code);
}

// A run cancelled before its connection: every asset cancelled; true with the
// code the run returns when it ends here.
static bool refuse_cancelled_run(context *ctx, int &code)
{
    if (RunStage::notbeyond(RunStage::RSTAGE_RUNNING)) return false;
    for (auto &a : ctx->assets)
        ctx->set_asset_backup_status(a.second->assetname, a.first, savesetinfo::CANCELED);
    unsigned stagecode = RunStage::exitcode();
    if (iswrapup(stagecode)) {
        say(3, "<7560>Canceled");
        code = (int)stagecode;
        return true;
    }
    if (!issuccess(stagecode)) {
        if (output *o = output::global()) o->fatal("<5383>INTERRUPTED");
        code = (int)stagecode;
        return true;
    }
    return false;
}

// The context opened and the data-target connection made; false when none could be.
static bool open_data_target(context *ctx, utar_flags_info &f, backstate *state)
{
    f.numthreads = 1;
    f.numconns = 1;
    ctx->open(f.clientid, f.clientid, ustring(), ustring());

    say(3, "Initializing the data target connection.");
    zqr_target_mgr *conn = ctx->zqconn != nullptr ? ctx->zqconn : init_ZQ_ENV(f);
    if (conn == nullptr) {
        if (output *o = output::global()) o->fatal("Failed to initialize data target connection.");
        return false;
    }
    ctx->zqconn = conn;
    say(3, "Data target connection initialized successfully.");
    if (state != nullptr) state->sessionid = f.sessionid;
    return true;
}

// The paths, the run's defaults, the snapshots' progress and the run state
// installed in the context.
static void settle_run_options(context *ctx, utar_flags_info &f, backstate *state, const workcontextref &work)
{
    if (state != nullptr && state->roots.sources().size() > 1) {
        const stringlist &paths = state->roots.sources();
        uint32_t most = (debugslot(2) & 0x20) ? paths.size() : 50;
        say(3, "<7511>Back up paths are %s", joined(paths, most).c_str());
    }

    // A work order without an id of its own labels the backup with it.
    if (!f.workorderid.empty() && wid(f.workorderid) == wid(ustring("NAH")) && f.label.empty())
        f.label = f.workorderid;
    if (f.streamformat_in == 9 && !f.wasgiven("status")) f.status = 300;
    if (f.compress != 0) f.setcompressdefaults();

    if (f.freezemethod != 3 && !f.makeview)
        for (auto &a : ctx->assets) {
            ustring text =
                ustring::sprintf("Creating the snapshot for asset %s", a.second->assetname.c_str());
            a.second->publish_progress(ctx->jobstatus, text, 12, true, 3, ustring(), ustring());
        }

    if (f.incremental && !f.wasgiven("depth")) f.depth = 0;
    if (state != nullptr) {
        state->treedepth = f.depth;
        state->threadcount = 1;
    }
    ctx->runstate = state;
    ctx->work = work;
}

// The random chunks' seed; false for a validation without one.
static bool seed_random_chunks(utar_flags_info &f)
{
    if (f.randchunk <= 0) return true;
    int32_t seed = f.randseed;
    if (seed == 0) {
        if (f.validate) {
            say(1, "<5076>RANDCHUNK: No --randseed=<seed> specified for randchunk validate");
            return false;
        }
        hostinfo host;
        uint32_t ms = (uint32_t)(int64_t)((nowseconds() - 1100000000.0) * 1000);
        seed = (int32_t)((host.name.hash() * 1000000u + ms) & 0x7fffffffu);
    }
    say(3, "<5077>RANDCHUNK mode: Setting random seed to %d", (int)seed);
    if (f.validate) say(3, "<7234>RANDCHUNK VALIDATE");
    if (f.args.size() > 0)
        say(2, "<7172>All backup paths are ignored in RANDCHUNK mode: %s",
            joined(f.args, f.args.size()).c_str());
    srandom((unsigned)seed);
    return true;
}

// The pattern the data are morphed with, when one is asked for.
static void make_morph_data(context *ctx, utar_flags_info &f)
{
    if (f.morphfactor < 0) return;
    fileref morph;
    morph.create_filemem(0x40000);
    unsigned char *p = morph->data();
    if (f.morphfactor <= 255) {
        memset(p, f.morphfactor, 0x40000);
        say(3, "<0000>Morphing data with 0x%02x", (unsigned)f.morphfactor);
    } else {
        for (uint32_t i = 0; i < 0x40000; i += 2) {
            p[i] = (unsigned char)(f.morphfactor & 0xff);
            p[i + 1] = (unsigned char)((f.morphfactor >> 8) & 0xff);
        }
        say(3, "<0000>Morphing data with 0x%04x", (unsigned)(f.morphfactor & 0xffff));
    }
    ctx->morphdata = morph;
}

// The backup prefix put before the root.
static void apply_backup_prefix(nbackmain &m, utar_flags_info &f)
{
    if (f.backup_prefix.empty()) return;
    if (!m.root.empty() && m.root[0] != '/') {
        ustring prefix = f.backup_prefix.striptrailing('/');
        prefix += "/";
        f.backup_prefix = prefix;
    }
    if (!m.root.empty()) {
        bool slash = f.backup_prefix[f.backup_prefix.length() - 1] != '/' && m.root[0] != '/';
        ustring joinedroot = f.backup_prefix;
        if (slash) joinedroot += "/";
        joinedroot += m.root;
        m.root = joinedroot;
    } else {
        m.root = f.backup_prefix;
    }
}

// The asset named "/"; else the asset whose name is the root itself, so that
// a one-path run commits and reports the asset it backed up; else a record
// of its own (kept in fresh). rootkey: the asset's key, empty for none.
static savesetinfo *find_root_asset(nbackmain &m, ustring &rootkey, std::unique_ptr<savesetinfo> &fresh)
{
    savesetinfo *rootasset = nullptr;
    for (const ustring &name : {ustring("/"), m.root})
        for (auto &a : m.ctx->assets)
            if (rootasset == nullptr && a.second->assetname.equalnocase(name)) {
                rootasset = a.second;
                rootkey = a.first;
            }
    if (rootasset == nullptr) {
        fresh.reset(new savesetinfo());
        rootasset = fresh.get();
    }
    return rootasset;
}

// A failed asset commit ends its asset, not the loop's callers: the run still
// must not report success. Where every asset that did not succeed was
// cancelled on its own, the run ends as a cancelled one.
static void record_failed_loop(context *ctx)
{
    bool cancelled = false, failed = false;
    for (auto &a : ctx->assets) {
        if (a.second->status == savesetinfo::CANCELED)
            cancelled = true;
        else if (a.second->status != savesetinfo::SUCCESS)
            failed = true;
    }
    if (cancelled && !failed)
        record(EXIT_CANCELED, "an asset of the run was cancelled");
    else
        record(EXIT_MISC, "error reported in nbackmain");
}

// The root cycle inserted and the context's loop run to its end; root keeps
// the root cycle and fresh the record of a root that names no asset.
static void loop_root_cycle(nbackmain &m, utar_flags_info &f, DIRELEM &element,
                            std::unique_ptr<savesetinfo> &fresh, std::unique_ptr<nbackroot> &root)
{
    context *ctx = m.ctx;
    try {
        apply_backup_prefix(m, f);
        ustring rootkey;
        savesetinfo *rootasset = find_root_asset(m, rootkey, fresh);
        workelem *w = new workelem(nullptr, upath(m.root), DIRELEMp(new DIRELEM(element)), rootasset);
        w->assetname = rootkey;
        w->use_container = 1;
        nbackroot *r = new nbackroot(ctx, ctx->todo_queue, w);
        r->setautodelete(false);
        root.reset(r);
        debug::print(
            "nbackmain created workelem:%p for our nbackroot:%p child, use_container:%d container:%p",
            (void *)w, (void *)r, 1, (void *)w->container.get());
        ctx->add(context::K_DIR, r, 0);
        uint8_t looped = ctx->loop();
        if (looped != 0 && RunStage::notbeyond(RunStage::RSTAGE_RUNNING)) record_failed_loop(ctx);
    } catch (const connerror &e) {
        say(3, "<5726>Aborting backup due to error (%d:%s)", e.code(), "NotImplemented");
        if (e.code() != 0) throw;
        record(EXIT_CANCELED, "aborting backup due to error");
    }
}

// The backup's time, "(none)" without one.
static ustring report_backup_time(utar_flags_info &f, const workcontextref &work)
{
    if (!RunStage::notbeyond(RunStage::RSTAGE_RUNNING)) debug::print("INTERRUPTED: terminated");
    ustring when = "(none)";
    if (work->backuptime != 0) {
        when = datetime(work->backuptime).to_string(false);
        debug::print("Snapup Time = %llu", (unsigned long long)work->backuptime);
        if (f.backupstate != 2)
            say(3, "<6758>Backup Time = %s for %s Backup",
                ustring::sprintf("%llu", (unsigned long long)work->backuptime).c_str(),
                statewords(f.backupstate));
    }
    return when;
}

// The rules' counts and the summary line of the backup.
static void print_summary(utar_flags_info &f, backstate *state, backstats &totals, const workcontextref &work,
                          const ustring &when)
{
    if (!RunStage::notbeyond(RunStage::RSTAGE_WRAPUP)) return;
    if (state != nullptr) {
        state->excludes.print_counts();
        state->includes.print_counts();
    }
    if (iswrapup(RunStage::exitcode())) {
        double files = totals.totalfilecount.get();
        double notnew = totals.count(stats::PLAIN, stats::SKIPPED) +
                        totals.count(stats::PLAIN, stats::HARDLINK) +
                        totals.count(stats::PLAIN, stats::FILECACHE);
        double sent = 0;
        for (int k = 0; k < stats::KINDS; k++)
            sent += totals.bytes(k, stats::SENT) + totals.bytes(k, stats::ZQSENT);
        double bytes = totals.totalfilebytes.get();
        double share = bytes > 0 ? sent * 100.0 / bytes : 0;
        say(3, "<5157>PARTIAL Backup #%d timestamp %s, %s files, %s%s (%s files, %s, %.2f%% new)",
            (int)work->sequence, when.c_str(), ustring::fromdouble(0, files).c_str(), "",
            ustring::fromsize(4, 3, bytes).c_str(), ustring::fromdouble(0, files - notnew).c_str(),
            ustring::fromsize(4, 3, sent).c_str(), share);
    } else if (f.makeview) {
        say(3, "<5156>Backup #%d timestamp %s", (int)work->sequence, when.c_str());
    }
}

// The run's result after its loop.
static int loop_result(utar_flags_info &f)
{
    if (RunStage::stage() == RunStage::RSTAGE_FINAL)
        if (output *o = output::global())
            o->fatal("<5155>Backup aborted due to earlier errors.  No backup created on the server.");

    int result = RunStage::notbeyond(RunStage::RSTAGE_RUNNING) ? 0 : (int)RunStage::exitcode();
    if (f.debugoutput)
        if (output *o = output::global()) o->setlevel(7, 1);
    return result;
}

static int execute(nbackmain &m, backstate *state, DIRELEM &element)
{
    context *ctx = m.ctx;
    utar_flags_info &f = *m.flags;
    backstats &totals = ctx->statsblocks[0];
    workcontextref work(new workcontext(ctx));

    if (state != nullptr && state->snaptype == 0 && !f.from_stdin && !element.nodata() && !f.fakeprogress) {
        mountsizes sizes;
        if (!m.enter_default_mount_rules(*state, m.root, sizes)) return EXIT_MOUNTTABLE;
    }
    int code = 0;
    if (refuse_cancelled_run(ctx, code)) return code;
    if (!open_data_target(ctx, f, state)) return EXIT_CONNECT;
    settle_run_options(ctx, f, state, work);
    if (!seed_random_chunks(f)) return EXIT_BAD_FLAGS;
    make_morph_data(ctx, f);
    if (nbackmain::splitassets != nullptr) {
        int r = nbackmain::splitassets(m);
        if (r != 0) {
            record((unsigned)r, "sub-asset split failed");
            return finish(m, r);
        }
    }
    // The record of a root that names no asset; it lives as long as the loop.
    std::unique_ptr<savesetinfo> fresh;
    // The cycles' views of the assets, for as long as a cycle may run.
    std::unique_ptr<cycleviews> views(new cycleviews(ctx));
    // The root is freed here, after the loop, so that its paths' threads
    // (which still post to its pool as their last cycles end) are gone first.
    std::unique_ptr<nbackroot> root;
    loop_root_cycle(m, f, element, fresh, root);
    ustring when = report_backup_time(f, work);
    print_summary(f, state, totals, work, when);
    return finish(m, loop_result(f));
}
