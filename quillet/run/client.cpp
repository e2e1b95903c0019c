// The engine client of a file-based backup: its set-up from the work order
// and the run entry with the exit code and closing line.
#include "quillet/run/client.h"

#include "liblocal/debug.h"
#include "liblocal/kp_funcname.h"
#include "liblocal/kp_time.h"
#include "quillet/base/debug.h"
#include "quillet/base/exitcode.h"
#include "quillet/base/filebase.h"
#include "quillet/base/memman.h"
#include "quillet/base/output.h"
#include "quillet/base/runstage.h"
#include "quillet/base/threadbase.h"
#include "quillet/base/unixuser.h"
#include "quillet/base/xslots.h"
#include "quillet/direlem/reparse.h"
#include "quillet/fbb/context.h"
#include "quillet/fbb/nbackmain.h"
#include "quillet/fbb/savesetinfo.h"
#include "quillet/options/retentiontypes.h"
#include "quillet/run/installdirs.h"
#include "quillet/run/netcheck.h"

#include <atomic>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// sysconf gives -1 when it cannot tell. The floor of 1 keeps the stream count derived from it
// above zero.
static int32_t onlineprocessors()
{
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n < 1 ? 1 : (int32_t)n;
}

// Kept as a replaceable function pointer: set_stream_limits asks through it, so another source of
// the count can be put in.
int32_t (*client::processorcount)() = onlineprocessors;

void *client::operator new(size_t size)
{
    return memman::getspace(size, "client");
}

// Releases under the same label and size that operator new passed, so a change to the label has to
// be made in both.
void client::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "client");
}

client::client(int argc, char **argv)
    : uapp_staged(argc, argv), appmode(false), ctx(nullptr), order(nullptr), maxstreamsexplicit(false)
{
    // A fatal signal during the run ends the whole process, not one thread.
    uapp::exitonfatal = 1;
}

client::~client()
{
    debug::print("%s", KP_FUNC);
    // The client owns the context; the work order in order is not freed here. The context was
    // given a pointer to flags, and deleting it in the destructor body means flags still exists at
    // that point. Without prepare_context the pointer is null and nothing happens.
    delete ctx;
}

int client::run()
{
    uapp::outputprint(3, "Initiating a file based backup.");
    return runex();
}

// Replaces the process-wide debug and output objects and then opens the log file. Pointers to the
// former objects must not be used after this call.
void client::open_logs(const ustring &logname, const ustring &traceid, const char *program)
{
    logpath = ustring::pathjoin(find_bxrlogsdir(), logname);
    debug *d = new debug(program, 0, false, (Nfs_trace & 64) != 0);
    // setglobal hands back the object it replaces, and that one is deleted.
    delete debug::setglobal(d);
    output *o = new output(program);
    delete output::setglobal(o);
    if (!traceid.empty()) {
        d->settag(traceid.c_str());
        o->settag(traceid.c_str());
    }
    o->openlog(logpath.c_str(), false, false, false);
    o->setlevel(3, 1);
    o->print(3, "Logging to file '%s'.", logpath.c_str());
}

// Has to run before the engine does, since run_engine passes ctx on to the backup. The list is
// kept as a pointer in order and not copied, so it must outlive its use there.
void client::prepare_context(const ustring &clientname, libappcommon::JobStatus *status, attrlist list)
{
    shortname = "darirarid";
    ctx = new context(&flags);
    ctx->basepath = clientname;
    ctx->jobstatus = status;
    for (attr *a = list; a != nullptr; a = a->next) {
        // The value is looked up by name and not taken from the node, so a name that occurs twice
        // is recorded with the value that the helpers below would also get. A missing value is
        // stored as empty text.
        const char *v = attrlist_getvalue(list, a->name);
        ctx->orderrecord.attributes[a->name] = v != nullptr ? v : "";
    }
    order = list;
    ctx->starttime = (double)time(nullptr);
}

// The first value of name, or null when it is missing or empty.
static const char *present(attrlist list, const char *name)
{
    const char *v = attrlist_getvalue(list, name);
    return v != nullptr && *v != 0 ? v : nullptr;
}

// The comparison is exact, including case, and a missing attribute matches no text.
static bool is(attrlist list, const char *name, const char *text)
{
    const char *v = attrlist_getvalue(list, name);
    return v != nullptr && strcmp(v, text) == 0;
}

// A missing value or one without leading digits gives 0, and trailing text is ignored: "12abc"
// gives 12. Callers that must tell 0 from missing test with present first.
static int32_t number(attrlist list, const char *name)
{
    const char *v = attrlist_getvalue(list, name);
    return v != nullptr ? (int32_t)strtol(v, nullptr, 10) : 0;
}

static ustring text(attrlist list, const char *name)
{
    const char *v = attrlist_getvalue(list, name);
    return ustring(v != nullptr ? v : "");
}

// Translates the work order's attributes into option flags. Switches that are on by default test
// for a missing or empty value first; those that are off by default just compare with "TRUE".
void client::set_run_options(attrlist o, const stringlist &assets)
{
    flags.zqr_tag = text(o, "hostname");
    flags.max_host_streams = number(o, "maxstreams");
    flags.zqr_storageunit = text(o, "Server independent device path");
    flags.zqr_server = text(o, "hosts");
    flags.zqr_user_name = text(o, "username");
    // Kept in its encoded form; only the connect decodes it.
    flags.zqr_password = text(o, "password");
    flags.clientid = text(o, "hostname");
    flags.backup_level = number(o, "BackupLevel");
    flags.retention_time = text(o, "retentionTime");
    flags.maxprefetchers = number(o, "MAXPREFETCHERS");
    flags.maxprefetchfilesize = number(o, "MAXPREFETCHFILESIZEKB");
    flags.maxprefetchmb = number(o, "MAXPREFETCHERMB");
    flags.zqr_index = 1;
    flags.zqr = true;
    flags.cpu_throttle = number(o, "CPU_THROTTLE_VALUE");
    flags.dereference = false;
    // Just the first asset is examined; with an empty list the size test keeps assets[0] from
    // being read.
    flags.reparse_limit = assets.size() > 0 && assets[0] == "DISASTER_RECOVERY:\\" ? 5 : 0;
    flags.version_number = "2.0";
    flags.app_id = "1";
    flags.parallel = true;
    flags.fwdquoralinkdir = find_fwdquoralinkdir();
    flags.fwdquoralinkbindir = find_fwdquoralinkbindir();
    flags.fwdquoralinklibs = find_fwdquoralinklibs();
    flags.fwdquoralinklogsdir = find_fwdquoralinklogsdir();
    flags.fwdquoralinktmpdir = find_fwdquoralinktmpdir();
    flags.fwdquoralinkconfigdir = find_fwdquoralinkconfigdir();
    flags.fwdquoralinksettingsdir = find_fwdquoralinksettingsdir();
    flags.fwdquoralinkkeycofferdir = find_fwdquoralinkkeycofferdir();
    // The strength is taken from the order when the attribute is exactly "FALSE"; a missing
    // attribute gives "NONE".
    flags.zqr_encrypt_strength =
        is(o, "ENCRYPT_USING_DEFAULT_VALUES", "FALSE") ? text(o, "ENCRYPTION_STRENGTH") : ustring("NONE");
    const char *job = present(o, "JOB_ID");
    flags.job_id = job != nullptr ? job : "0";
    // Missing or empty means on, so an order without this attribute keeps the default. Once a
    // value is given, it has to be "TRUE" to stay on.
    flags.retain_metarec = !present(o, "RETAIN_METAREC_FLAG") || is(o, "RETAIN_METAREC_FLAG", "TRUE");
    flags.persist_skipped_items = is(o, "PERSITS_SKIP_ITEMS_FLAG", "TRUE");
    flags.continue_On_Acl_Denied =
        !present(o, "CONTINUE_ON_ACLS_ACCESS_DENIED") || is(o, "CONTINUE_ON_ACLS_ACCESS_DENIED", "TRUE");
    flags.continue_On_Access_Denied =
        !present(o, "CONTINUE_ON_ACCESS_DENIED") || is(o, "CONTINUE_ON_ACCESS_DENIED", "TRUE");
    // Without a value the limit setting is left as it was; a value other than "1" or "2" sets 0.
    if (const char *v = present(o, "CONTINUE_ON_FILENAME_LIMIT_EXCEED_STR"))
        flags.filenamelimit = strcmp(v, "2") == 0 ? 2 : strcmp(v, "1") == 0 ? 1 : 0;
    flags.libzq_instance = number(o, "lib_zqinstance");
    flags.dynamic = is(o, "dynamic", "TRUE");
    flags.zqr_use_copy_fwd = is(o, "EnableZQMetadataOptimization", "TRUE");
    if (present(o, "debugEnable")) {
        flags.windebug = true;
        debug::print("Debugging is enabled in file-based backup workflow.");
    }
    // The assets become the run's arguments, which set_stream_limits later counts as targets.
    for (uint32_t i = 0; i < assets.size(); i++)
        flags.args.push_back(assets[i]);
    // Still in gigabytes at this point; read_run_options turns the field into bytes.
    flags.chunkersize = present(o, "DFA_SI_CONTAINER_SIZE") ? number(o, "DFA_SI_CONTAINER_SIZE") : 0;
    if (present(o, "threshold_generation")) {
        int32_t g = number(o, "threshold_generation");
        uapp::outputprint(3, "Setting the threshold generation value to '%d'", g);
        flags.threshold_generation = g;
    }
    // Marking the option as given keeps set_stream_limits from lowering the stream count to the
    // number of targets.
    if (is(o, "set_maxstreams_explicit", "TRUE")) {
        flags.markgiven("max-host-streams");
        maxstreamsexplicit = true;
    }
    flags.naschangelist = is(o, "DFA_NAS_CL", "TRUE");
}

const char *client::exitcodetext(int code)
{
    // The text lives in one buffer per thread, so the returned pointer is good until the next call
    // on the same thread.
    static thread_local ustring t;
    t = exitcode_text((unsigned)code);
    return t.c_str();
}

// The order of the tests sets the precedence: a non-zero engine result stands, then fatal
// messages, then plain errors. With result 0, two errors and no fatals, the code is
// EXIT_OK_WITH_OPENFILES if both were open-file failures, otherwise EXIT_OK_WITH_ERRORS. Bit 1 of
// debug slot 10 turns the milder code off.
int client::foldresult(int result, int errors, int fatals, bool onlyopenfileerrors)
{
    if (result != 0) return result;
    if (fatals > 0) return EXIT_MISC;
    if (errors > 0)
        return onlyopenfileerrors && (debugslot(10) & 1) == 0 ? EXIT_OK_WITH_OPENFILES : EXIT_OK_WITH_ERRORS;
    return result;
}

// One flag for the whole process, not one per client. It is atomic so that another thread may ask
// closed() while the run is ending.
static std::atomic<bool> closingprinted{false};

bool client::closed()
{
    return closingprinted.load();
}

// Builds the line from the folded result, so foldresult has to come first. With one error and
// three warnings the counts read "1 error, 3 warnings, " in front of the exit code.
ustring client::closingline(int result, int errors, int warnings, const ustring &cause)
{
    const char *word = result == 0 ? "completed"
                       : result == EXIT_OK_WITH_OPENFILES || result == EXIT_OK_WITH_ERRORS
                           ? "completed with exceptions"
                           : "failed";
    char counts[128] = "";
    size_t at = 0;
    if (errors > 0) at += snprintf(counts, sizeof(counts), "%d error%s, ", errors, errors == 1 ? "" : "s");
    // snprintf returns the length it wanted, which may exceed the buffer. The test on at keeps the
    // remaining size from wrapping around to a huge value.
    if (warnings > 0 && at < sizeof(counts))
        snprintf(counts + at, sizeof(counts) - at, "%d warning%s, ", warnings, warnings == 1 ? "" : "s");
    // Codes 151 to 214 are shifted by 9850, so 177 is printed as 10027. Zero stays zero, and a
    // code outside the range is printed as 10007. The returned exit code itself is not changed.
    int printed = result == 0 ? 0 : result >= 151 && result <= 214 ? result + 9850 : 10007;
    bool failed = strcmp(word, "failed") == 0;
    // The run's fatal path ends it with the code of an external abort; the
    // run was stopped by its own error, which the line names.
    const char *meaning = failed && result == EXIT_ABORT ? "stopped by an error" : exitcodetext(result);
    if (failed && !cause.empty())
        return ustring::sprintf("Command %s (%sexit code %d: %s: %s)", word, counts, printed, meaning,
                                cause.c_str());
    return ustring::sprintf("Command %s (%sexit code %d: %s)", word, counts, printed, meaning);
}

// Every counted error was an open or share failure of a file.
static bool onlyopenfileerrors()
{
    // Starts as false so that an empty count list gives false: errors that left no numbered
    // message are then not taken for open-file errors.
    bool any = false;
    for (const auto &nc : debug::countlist(false)) {
        if (nc.first != 5328 && nc.first != 5139) return false;
        any = true;
    }
    return any;
}

// The option sets read: the defaults, the command line, the configuration
// files, the command line again and its history; the container size in bytes.
static void read_run_options(utar_flags_info &flags, int argc, char **argv)
{
    // The defaults go in first and the command line is read again after the configuration files,
    // so its values come last. Changing this order changes which source wins.
    flags.setdefaults();
    if (debug *d = debug::global()) d->setenabled((Nfs_trace & 64) != 0);

    // Parse errors are left to the caller: runex tests flags.errors afterwards and returns
    // EXIT_BAD_FLAGS.
    flags.exitonerror = false;
    flags.parsecommandline(argc, argv, "debug");
    flags.readconfigfiles(57, argc, argv);
    flags.parsecommandline(argc, argv, ustring());
    flags.parsecommandline(argc, argv, "history");
    if (debug *d = debug::global()) d->setrepeatcounting(true, flags.max_same_msgs);

    uapp::outputprint(3, "Using container size as %d GB", (int)flags.chunkersize);
    // Scaled after the message, which prints gigabytes: 2 becomes 2147483648. The factor is 64
    // bits wide, so the product is not cut to 32 bits. A second pass over the same flags would
    // scale the value again.
    flags.chunkersize *= (int64_t)1 << 30;
    // The option is in kilobytes and the thread base takes bytes. It is set while the options are
    // read, before the engine is started.
    threadbase::threadstacksize = flags.threadstacksize * 1024;
}

// The plug-in's parallel support and the stream count, from the processors
// or the targets when not given.
static void set_stream_limits(utar_flags_info &flags)
{
    // The remainder drops the thousands, so plug-in 1001 gives kind 1, which is one of the
    // supported kinds. Other kinds are held to a single stream.
    int kind = flags.pluginid.number() % 1000;
    if (kind != 1 && kind != 18 && kind != 26 && kind != 32 && kind != 49) {
        flags.parallel = false;
        flags.max_host_streams = 1;
        uapp::outputprint(3, "IGNORING --parallel flag because it's not supported by this plug-in");
    }

    // A count below 1 stands for not supplied. With 8 processors it becomes 16, which the target
    // test below may still lower.
    if (flags.max_host_streams < 1) {
        uapp::outputprint(3, "Maximum parallel stream count has not been supplied explicitly.");
        int32_t cpus = client::processorcount();
        flags.max_host_streams = cpus * 2;
        uapp::outputprint(3, "Host process count: %d. Hence setting the maximum parallel stream count to %d.",
                          cpus, flags.max_host_streams);
    } else {
        uapp::outputprint(3, "Maximum parallel stream count has been supplied explicitly as %d",
                          flags.max_host_streams);
    }
    // An implied count is fitted to the targets: with 16 streams, 3 targets give 3 and 20 targets
    // leave 16, while fewer than two targets switch parallel mode off. A count marked as given
    // skips this block, including the scaling of maxparallelfiles.
    if (!flags.wasgiven("max-host-streams") && flags.max_host_streams != 1 && kind != 49) {
        int32_t targets = (int32_t)flags.args.size();
        if (targets < 2) {
            flags.parallel = false;
            flags.max_host_streams = 1;
        } else if (targets < flags.max_host_streams) {
            flags.max_host_streams = targets;
        }
        // Multiplied after the fitting, so the file limit grows with the streams that will really
        // be used: 3 streams triple it.
        flags.maxparallelfiles *= flags.max_host_streams;
    }
}

// The data target's write settings, said as they are set.
static void announce_data_target_settings(utar_flags_info &flags)
{
    // Runs after set_stream_limits, so the messages below show the settled stream count and
    // parallel flag.
    flags.zqr_threshold = 0;
    uapp::outputprint(3,
                      "Setting the ZQR threshold flag to the value 0 for file system backup to data target.");
    uapp::outputprint(3, "Setting the write block size to %s for file system backup to data target.",
                      ustring::sprintf("%d bytes", flags.blocksize).c_str());
    if (flags.parallel || flags.max_host_streams > 1)
        uapp::outputprint(
            3,
            "Enabling the parallel mode for file system backup to data target. The parallelism flag "
            "is set to %d. The maximum streams flag is set to %d.",
            flags.parallel ? 1 : 0, flags.max_host_streams);
}

// A run that shows the session log extracts it quietly instead.
static void set_show_log(utar_flags_info &flags, output *out)
{
    // Without the show-log option nothing changes. Otherwise the targets are replaced, which is
    // why this comes after the stream limits have been worked out from the original ones.
    if (!flags.showlog) return;
    flags.extract = flags.to_stdout = flags.internal = true;
    flags.verbose = 0;
    // An explicit quiet option, on or off, is respected; otherwise ordinary messages are disabled
    // so that they do not mix with the log written to standard output.
    if (!flags.wasgiven("quiet")) {
        flags.quiet = true;
        if (out != nullptr) out->disable(3);
    }
    ustring target = ".system_info/sessionlog";
    // With the log file "run2" and the prefix "vol1" the target becomes "vol1/.system_info/run2".
    if (!flags.logfile.empty()) {
        target = ustring::pathjoin(".system_info", flags.logfile);
        if (!flags.ndmp_prefix.empty()) target = ustring::pathjoin(flags.ndmp_prefix, target);
        debug::print("client::RunEx Setting log path to:'%s'", target.c_str());
    }
    flags.args = stringlist();
    flags.args.push_back(target);
}

// The settings that follow from others: debug output, connection, block
// size, hidden folder, reparse points, partials, name lookups, retention type.
static void settle_dependent_options(utar_flags_info &flags, output *out)
{
    // These settings derive from options that must already be final, so this runs after the option
    // sets are read and after set_show_log has changed some of them.
    if (flags.debugoutput && out != nullptr) out->setdebuglevel(7);
    if (flags.forceaddr) flags.singleconn = true;
    filebase::setblocksize((uint32_t)flags.blocksize);
    if (flags.backupstate == 0) flags.nohiddendir = true;
    if (flags.validate && flags.randchunk == 0) flags.extract = true;
    ReparsePoints::SetRestoreOptions(3, (uint32_t)flags.reparse_limit, flags.dereference,
                                     flags.one_file_system, flags.preserve_hardlinks, flags.create ? 1 : 0);
    if (flags.backupstate == 1 || flags.backupstate == 3) flags.incpartials = true;
    if (flags.nouserinfo) {
        uapp::outputprint(3, "<5697>Suppressing external name service queries for uids and gids");
        unixdb::namelookups = false;
    }
    // The list is emptied before the default is parsed, so no configured entry remains beside it.
    // If the option is not found or has no default text, the list stays empty.
    if (flags.replicate && !flags.wasgiven("retention-type")) {
        // A value from a configuration file gives way to the option's default.
        int n = 0;
        baseflag *f = flags.findflag("retention-type", n);
        flags.retention_type = stringlist();
        if (f != nullptr && !f->defaulttext().empty()) f->parse(f->defaulttext().c_str(), flags);
    }
}

// The retention types and the backup type; false (said) for one that is not valid.
static bool check_backup_types(utar_flags_info &flags)
{
    retentiontypes rt(flags.retention_type);
    if (!rt.error.empty()) {
        uapp::outputprint(1, "%s", rt.error.c_str());
        return false;
    }
    // The cast turns a negative type into a very large number, so one comparison refuses values
    // below 0 as well as above 13.
    if ((uint32_t)flags.backup_type > 13) {
        uapp::outputprint(1, "Invalid backup type: %u", (unsigned)flags.backup_type);
        return false;
    }
    return true;
}

// The option file written, the debug slots traced, and the backup run
// through an nbackmain (a browse only traces its path); the run's result.
static int run_engine(client &c)
{
    utar_flags_info &flags = c.flags;
    // A failure to write the option file is noted in the debug log and does not stop the run.
    if (!flags.dump_flags_to_file(
            {{ustring("detect-acl-changes"), ustring(flags.detect_acl_changes ? "true" : "false")}}))
        debug::print("Ignored initialization of configuration file. Previous values would be utilized.");

    int result = 0;
    for (int i = 0; i < 32; i++)
        if (debugslot(i) != 0)
            debug::print("Debug: xflag[%d] = %d (0x%x)", i, debugslot(i), (unsigned)debugslot(i));
    if (flags.browse_fs) {
        debug::print("Browse path(arg) = %s", flags.args.size() > 0 ? flags.args[0].c_str() : "");
    } else {
        // The engine object lives just for this block, so its destructor has finished before runex
        // counts the messages.
        nbackmain m(c.ctx, &flags, &c.second);
        m.label = flags.label;
        result = m.run();
    }
    return result;
}

// The output's counts of the run and its error summary.
static void count_run_messages(output *out, int &errors, int &warnings, int &fatals)
{
    // Without an output object the counts keep the zeros that runex gave them.
    if (out == nullptr) return;
    out->ioerrorcheck(); // reports a failed write of the log file itself
    // The output's own channels: its lines are also mirrored into the
    // diagnostic log, whose counts would add them a second time.
    fatals = out->count(0);
    // Fatal messages are included in the errors: one fatal and two plain errors give 3. That is
    // why foldresult has to test fatals before errors.
    errors = fatals + out->count(1);
    warnings = out->count(2);
    ustring summary = debug::errorcounttext();
    if (out->level(3) > 0 && !summary.empty())
        out->print(3, "<6149>Error summary: %d error%s: %s", errors, errors == 1 ? "" : "s", summary.c_str());
}

// The assets of a run that did not complete: failed, or cancelled when the run was.
static void mark_unfinished_assets(context *ctx)
{
    // Applies to a run that got beyond the running stage without completing. A failed run marks
    // its assets as failed, apart from those already cancelled; a run that is wrapping up to exit
    // marks assets whose status is above 1 as cancelled.
    if (!RunStage::notbeyond(RunStage::RSTAGE_RUNNING) && !RunStage::completed() && ctx != nullptr) {
        for (auto &a : ctx->assets) {
            // An asset cancelled on its own stays cancelled when the run fails for another.
            if (RunStage::failed() && a.second->status != savesetinfo::CANCELED)
                ctx->set_asset_backup_status(a.second->assetname, a.first, savesetinfo::FAILURE);
            else if (RunStage::iswrapupexit() && a.second->status > 1)
                ctx->set_asset_backup_status(a.second->assetname, a.first, savesetinfo::CANCELED);
        }
    }
}

// Carries the run from the options to the exit code. The returns before run_engine, for bad flags,
// a ping or old accounting, leave without a closing line, so closed() stays false for them.
int client::runex()
{
    output *out = output::global();
    read_run_options(flags, argc, argv);
    if (flags.errors > 0) return EXIT_BAD_FLAGS;
    // Rotation needs a size and at least two files; the number of files is capped at 100.
    if (out != nullptr && flags.rotatelogsize > 0 && flags.rotatelogcount > 1)
        out->setrotation(flags.rotatelogcount < 100 ? flags.rotatelogcount : 100, flags.rotatelogsize, 0, 0);
    // Set after the options are read, so this value holds whatever they contained, and before
    // set_stream_limits, which derives the kind from it.
    flags.pluginid = pluginid(1001);
    if (flags.ping) return pingtest(flags) == 0 ? 0 : (int)EXIT_MISC;
    if (flags.acntver < 2) {
        uapp::outputprint(0, "<5075>Old accounting no longer supported");
        return EXIT_AUTH_FAIL;
    }
    set_stream_limits(flags);
    announce_data_target_settings(flags);
    set_show_log(flags, out);
    settle_dependent_options(flags, out);
    if (!check_backup_types(flags)) return EXIT_BAD_FLAGS;
    int result = run_engine(*this);
    int warnings = 0, errors = 0, fatals = 0;
    // Counted after the engine has finished and before the result is folded, since foldresult
    // needs the final numbers.
    count_run_messages(out, errors, warnings, fatals);
    result = foldresult(result, errors, fatals, onlyopenfileerrors());
    ustring cause = out != nullptr ? out->firsterror() : ustring();
    mark_unfinished_assets(ctx);
    // The closing line comes last, so that the last line says how the run ended and why.
    ustring line = closingline(result, errors, warnings, cause);
    uapp::outputprint(3, "<5314>%s", line.c_str());
    // Set after the line has been printed, so closed() does not report true too early.
    closingprinted = true;
    debug::print("%s", line.c_str());
    debug::print("%s returns %d", KP_FUNC, result);
    return result;
}
