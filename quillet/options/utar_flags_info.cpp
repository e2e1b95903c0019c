// The main option table: the options of the archiving command, its
// host-dependent defaults, the compressed-backup defaults, the task list of
// the help listing and the stream test.
#include "quillet/options/utar_flags_info.h"

#include "quillet/base/memman.h"
#include "quillet/options/optiontable.h"

#include <ctype.h>
#include <unistd.h>

namespace
{

// The host's name in lower case; empty when it cannot be read.
ustring lowerhostname()
{
    // The name is read and lowered in one fixed local buffer. A host called Backup01 gives
    // backup01, so spellings that differ only in letter case end up as the same text; setdefaults
    // stores it in hostname.
    char name[1024];
    if (gethostname(name, sizeof(name)) != 0) return ustring();
    // POSIX leaves it open whether a name that was cut to fit the buffer ends in a null byte.
    // Writing one into the last place bounds the loop below, which stops only at a null; a shorter
    // name already has its own and is unaffected.
    name[sizeof(name) - 1] = '\0';
    // The cast matters where char is signed: byte 0xC3 would reach tolower as -61, and tolower is
    // defined only for EOF and for values an unsigned char can hold. With the cast the argument is
    // 195. Which bytes change is up to the current C locale.
    for (char *p = name; *p != '\0'; p++)
        *p = (char)tolower((unsigned char)*p);
    return name;
}

// The online processors, at least 1, asked once per process.
int32_t onlineprocessors()
{
    // The lambda runs on the first call, and the language makes concurrent first calls wait for
    // it. Later calls return the stored number, so a processor brought online afterwards does not
    // change the thread count that setdefaults works out.
    static const int32_t count = [] {
        long n = sysconf(_SC_NPROCESSORS_ONLN);
        // sysconf returns -1 when it cannot tell, and that becomes 1 here. The lower bound matters
        // beyond this function: defaulthashthreads passes small counts through unchanged, so a 0
        // or -1 would otherwise end up as the number of hash threads.
        return n < 1 ? 1 : (int32_t)n;
    }();
    return count;
}

// The text of the work-order id of no plug-in: the name of the predefined
// plug-in id "NAH", which has no number (a number would follow a '#').
ustring noplugintext()
{
    const char *name = "NAH";
    const int32_t number = -1;
    // With number at -1 the result is NAH alone. The sign decides the form: a number 0 would
    // already be written out, as NAH#0, so only negative values stand for having no number.
    return number < 0 ? ustring(name) : ustring::sprintf("%s#%d", name, number);
}

using optiontable::aliases;
using optiontable::keep;
using optiontable::kind;
using optiontable::within;
// Keeps the member pointers in the table short. A row reads kind, name, member, help text, help
// level, initial value, value name, aliases, limits; columns may be left off at the end, and the
// rows that set limits name their columns. Several rows may fill one member: streamformat,
// tarfile, paxformat and dumpformat all set streamformat, so a change of that member's type
// touches four rows.
typedef utar_flags_info info;

// The options in registration order, by help level.
constexpr optiontable::row<info> rows[] = {
    // help level 2
    {kind::boolean, "showlog", &info::showlog, "Show session log for the selected backup.", 2, false, nullptr,
     aliases("showcomment")},
    {kind::boolean, "testwfp", &info::testwfp, "Test files protected with Windows File Protection. (WFP)", 2,
     false},
    {kind::boolean, "tidewrit-list", &info::tidewrit_list, "List all candidate mounts for Tidewrit", 2,
     false},
    {kind::boolean, "twjournalmaint", &info::twjournalmaint, "Perform Tidewrit journal clean up.", 2, false},
    {kind::boolean, "dereference", &info::dereference, "Include all files pointed to by symbolic links.", 2,
     false, nullptr, aliases("h")},
    {kind::boolean, "force", &info::force, "Go on with the task even when a check advises against it.", 2,
     false},
    {kind::boolean, "tidewrit-convert", &info::tidewrit_convert,
     "Convert linux file system backup to Tidewrit backup.", 2, false},
    {kind::boolean, "skip-high-latency", &info::skip_high_latency,
     "Skip files whose data is kept on slow (high-latency) storage.", 2, false},
    {kind::boolean, "existing-dir-aclrestore", &info::existing_dir_aclrestore,
     "Replace security settings on pre-existing directories during a restore.", 2, false, nullptr,
     aliases("aclrestore")},
    {kind::boolean, "dynamic", &info::dynamic, "Include dynamic disks in a system recovery backup.", 2,
     false},
    {kind::boolean, "no-recursion", &info::no_recursion, "Do not descend into subdirectories of the targets.",
     2, false},
    {kind::boolean, "one-file-system", &info::one_file_system,
     "Only backup files located on the targeted file system or volume.", 2, false, nullptr, aliases("l")},
    {kind::boolean, "preservepaths", &info::preservepaths, "Keep the full paths of the files on restore.", 2,
     false},
    {kind::boolean, "restore-acls-only", &info::restore_acls_only,
     "Restore only the security settings of the files.", 2, false},
    {kind::boolean, "to-stdout", &info::to_stdout, "Extract files to standard output (stdout) only.", 2,
     false, nullptr, aliases("O")},
    {kind::boolean, "from-stdin", &info::from_stdin, "Get backup stream from standard input (stdin) only.", 2,
     false},
    {kind::boolean, "exclude-non-critical-dynamic-disks", &info::exclude_non_critical_dynamic_disks,
     "Exclude non-critical dynamic disks from a system recovery backup.", 2, false},
    {kind::boolean, "dr_exclude_win32_services_files", &info::dr_exclude_win32_services_files,
     "Ignore the services of other vendors when identifying critical volumes.", 2, false},
    {kind::boolean, "vss_ignore_missing_windows_files", &info::vss_ignore_missing_windows_files,
     "Ignore system state files that are missing.", 2, false},
    {kind::boolean, "restorehidden", &info::restorehidden,
     "Restore files that have the hidden attribute set.", 2, true},
    {kind::boolean, "restoreshortnames", &info::restoreshortnames,
     "Restore the short names of files. (Windows only.)", 2, false},
    {kind::boolean, "restorewfp", &info::restorewfp,
     "Restore files protected with Windows File Protection. (WFP)", 2, false},
    {kind::boolean, "restoreatreboot", &info::restoreatreboot,
     "Finish the restore of files in use when the system restarts.", 2, false},
    {kind::boolean, "onlinefsrestore", &info::onlinefsrestore,
     "Restore the file system while it stays online.", 2, false},
    {kind::boolean, "preserve-hardlinks", &info::preserve_hardlinks, "Restore hard links as hard links.", 2,
     false},
    {kind::boolean, "totals", &info::totals, "Print the totals at the end of the run.", 2, false},
    {kind::boolean, "checkisalreadyrestored", &info::checkisalreadyrestored,
     "Skip files that were already restored.", 2, false},
    {kind::boolean, "skip_set_location", &info::skip_set_location,
     "Skip zq location when traversing the directories for --list/-tv.", 2, true},
    {kind::boolean, "disable-asset-multistreaming", &info::disable_asset_multistreaming,
     "Back up each asset with a single stream.", 2, false},
    // The backup program reads these from the settings file the engine reads
    // too: they are known here so that the engine passes over them.
    {kind::boolean, "enable-asset-parallelism", &info::enable_asset_parallelism,
     "Back up several assets at once (read by the backup program).", 2, false},
    {kind::boolean, "enable-fcow", &info::enable_fcow,
     "Take file-system snapshots with copy-on-write (read by the backup program; "
     "false turns them off).",
     2, true},
    {kind::boolean, "continue-On-Access-Denied", &info::continue_On_Access_Denied,
     "To continue the backup or mark the backup as unsuccessful when some files "
     "cannot be backed up because of permissions or a locked state.",
     2, true},
    {kind::boolean, "incr-Optimization", &info::incr_Optimization,
     "Metadata-Only Change Location Optimization.", 2, true},
    {kind::boolean, "continue-On-Acl-Denied", &info::continue_On_Acl_Denied,
     "To continue the backup when ACLs cannot be accessed.", 2, true},
    {kind::boolean, "persist-skipped-items", &info::persist_skipped_items,
     "Record the items that were skipped.", 2, false},
    {kind::boolean, "retain-metarec", &info::retain_metarec, "retain metarec on local host.", 2, true},
    {kind::boolean, "ignore-inaccessible-assets", &info::ignore_inaccessible_assets,
     "Go on with the backup when an asset cannot be accessed.", 2, false},
    {kind::boolean, "system-state-only", &info::system_state_only, "Back up the system state only.", 2,
     false},
    {kind::boolean, "ignore-missing-vss-files", &info::vss_ignore_missing_windows_files,
     "Ignore system state files that are missing.", 2, false},
    {kind::boolean, "exclude-non-critical-dynamic-disk", &info::exclude_non_critical_dynamic_disks,
     "Exclude non-critical dynamic disks from a system recovery backup.", 2, false},
    {kind::boolean, "ignore-third-party-services", &info::dr_exclude_win32_services_files,
     "Ignore the services of other vendors when identifying critical volumes.", 2, false},
    {kind::splitlist, "tidewrit-config", &info::tidewrit_config,
     "Configure file system mounts specified in MNTLIST.", 2, "", "MNTLIST"},
    {kind::splitlist, "tidewrit-unconfig", &info::tidewrit_unconfig,
     "Unconfigure file system mounts specified in MNTLIST.", 2, "", "MNTLIST"},
    {kind::splitlist, "twjournalmaintlist", &info::twjournalmaintlist,
     "Perform Tidewrit journal clean up for a list of mounts specified in MNTLIST.", 2, "", "MNTLIST"},
    {kind::splitlist, "forcefs", &info::forcefs,
     "Force traversal of the file system types specified in FSLIST.", 2, "", "FSLIST"},
    {kind::splitlist, "ignorefs", &info::ignorefs, "Do not traverse the specified file system types.", 2, "",
     "FSLIST"},
    {kind::list, "exclude", &info::exclude, "Exclude files that match the PATTERN from a backup or restore.",
     2, "", "PATTERN"},
    {kind::list, "include", &info::include, "Include files that match the PATTERN.", 2, "", "PATTERN"},
    {kind::list, "zqr-exempt", &info::zqr_exempt,
     "Prevent files that match the PATTERN from being sent to the Veltrane ZQ System.", 2, "", "PATTERN"},
    {kind::singlelist, "pathmap", &info::pathmap, "Defines mapped paths.", 2, ""},
    {kind::singlelist, "run-at-start", &info::run_at_start, "Run this script when quillet starts.", 2, "",
     "SCRIPT", aliases("run_at_start")},
    {kind::singlelist, "run-at-start-clauses", &info::run_at_start_clauses,
     "Use these clauses (STRING) to start the run-at-start script.", 2, "desc=run-at-start", nullptr,
     aliases("run_at_start_clauses")},
    {kind::singlelist, "run-after-freeze", &info::run_after_freeze,
     "Run this script after the volume is locked. (Backups only.)", 2, "", "SCRIPT",
     aliases("run_after_freeze")},
    {kind::singlelist, "run-after-freeze-clauses", &info::run_after_freeze_clauses,
     "Use these clauses (STRING) to start the run-after-freeze script.", 2, "desc=run-after-freeze", nullptr,
     aliases("run_after_freeze_clauses")},
    {kind::singlelist, "run-at-end", &info::run_at_end, "Run this script after quillet finishes.", 2, "",
     "SCRIPT", aliases("run_at_end")},
    {kind::singlelist, "run-at-end-clauses", &info::run_at_end_clauses,
     "Use these clauses (STRING) to start the run-at-end script.", 2, "desc=run-at-end", nullptr,
     aliases("run_at_end_clauses")},
    {kind::text, "twjournalmaintdate", &info::twjournalmaintdate,
     "Perform cleanup for Tidewrit journal logs that were created on and before DATE. "
     "Specify the date by using the format: YYYY-MM-DD HH:MM:SS",
     2, "", "DATE"},
    {kind::text, "directory", &info::directory, "Change to this directory before the backup or restore.", 2,
     "", "PATH", aliases("C")},
    {.kind = kind::limitedtext,
     .name = "label",
     .member = &info::label,
     .help = "Specify backup label.",
     .level = 2,
     .initial = "",
     .valuename = "LABEL",
     .aliases = aliases("f"),
     .limits = within(0, 48)},
    {kind::text, "saveset-id", &info::saveset_id, "Identifier of the save set to work on.", 2, ""},
    {kind::text, "rec_path", &info::rec_path, "Path of the recovery record.", 2, ""},
    {kind::text, "ss_path", &info::ss_path, "Path of the save set.", 2, ""},
    {kind::text, "target", &info::target, "Restore the files to this location.", 2, "", "PATH"},
    {kind::text, "after", &info::after, "Select backups made after DATE.", 2, "", "DATE"},
    {kind::text, "before", &info::before, "Select backups made before DATE.", 2, "", "DATE"},
    {kind::path, "exclude-from", &info::exclude_from,
     "Specify patterns in FILE. Files that match the patterns are excluded from the backup "
     "or restore.",
     2, "", "FILE", aliases("X", "exclude_from")},
    {kind::path, "include-from", &info::include_from, "Include files that match the patterns listed in FILE.",
     2, "", "FILE", aliases("include_from")},
    {kind::path, "zqr-exempt-from", &info::zqr_exempt_from,
     "Prevent files that match patterns listed in FILE from being sent to the Veltrane ZQ System.", 2, "",
     "FILE", aliases("zqrblock_from")},
    {kind::integer, "count", &info::count, "Number of backups to select.", 2, 0, "NUM"},
    {kind::integer, "sequencenumber", &info::sequencenumber, "Specify backup sequence number.", 2, 0, nullptr,
     aliases("labelnumber")},
    {kind::integer, "libzq_instance", &info::libzq_instance,
     "Instance number of the appliance client library.", 2, 0},
    {kind::integer, "max-entries", &info::max_entries, "Specify the maximum entries to display in a listing.",
     2, 0, nullptr, aliases("maxentries")},
    {kind::integer, "within", &info::within, "Select backups made within the last DAYS days.", 2, 0, "DAYS"},
    {kind::integer, "restore-sparse-threshold", &info::restore_sparse_threshold,
     "Specify the threshold size in KB to use to create sparse regions during a restore.", 2, 128, "KB"},
    {kind::integer, "reparse-limit", &info::reparse_limit,
     "Specify the maximum number of levels to traverse in the NTFS reparse points.", 2, 1, nullptr,
     aliases("reparse_limit")},
    {kind::integer, "media-in-size", &info::media_in_size,
     "Specifies the default size of the data read from --media-in", 2, 262144},
    {kind::integer, "pausetimeout", &info::pausetimeout,
     "Specify the number of seconds to pause before automatically resuming a backup.", 2, 1800, "SECS"},
    {kind::integer, "hard-quota-limit", &info::hard_quota_limit, "Hard quota limit of the backup in MB.", 2,
     0, "MB"},
    {kind::integer, "soft-quota-limit", &info::soft_quota_limit, "Soft quota limit of the backup in MB.", 2,
     0, "MB"},
    {kind::integer, "threshold-generation", &info::threshold_generation,
     "For the generation threshold to be used for dead space cleanup while doing "
     "multi-container file-based backups.",
     2, 14},
    {kind::integer, "container_threshold", &info::container_threshold,
     "For file-based backup multi-streaming, if the chunk size is less than the container "
     "threshold percentage of chunk size, include the chunk with another chunk.",
     2, 0},
    {kind::integer, "metarec-expiry-days", &info::metarec_expiry_days,
     "Number of days that metarec files are kept.", 2, 0},
    {kind::existingfile, "existing-file-overwrite-option", &info::existing_file_overwrite_option,
     "Specify when to overwrite existing files on restore where SETTING is always, "
     "modified, never, newest, or newname.",
     2, 0, "SETTING", aliases("overwrite")},
    {kind::openfile, "open-file-restore-option", &info::open_file_restore_option,
     "Specify how to restore open files. Values for SETTING are deferred, never, newest, "
     "or newname. (Windows only.)",
     2, 0, "SETTING"},
    {kind::streamformat, "streamformat", &info::streamformat,
     "Backup/Restore data from/to a stream of this format", 2, 0},
    {kind::streamformat, "streamformat-in", &info::streamformat_in,
     "Specifies the format of the data read from --media-in", 2, 0},
    {kind::streamformat, "streamformat-out", &info::streamformat_out,
     "Spedifies the format of the data to write to --media-out", 2, 11},
    // help level 11
    {kind::boolean, "archives", &info::backups, "Retrieve list of all backups. (Deprecated)", 11, false},
    {kind::boolean, "run-at-start-exit", &info::run_at_start_exit,
     "Exit quillet if the script fails. (Deprecated)", 11, true},
    {kind::boolean, "run-at-end-exit", &info::run_at_end_exit,
     "Exit quillet if the script fails. (Deprecated)", 11, true},
    {kind::boolean, "run-after-freeze-exit", &info::run_after_freeze_exit,
     "Exit quillet if the script fails. This option applies only to backups. (Deprecated)", 11, true},
    {kind::text, "blkref", &info::blkref, "Block reference of the backup. (Deprecated)", 11, ""},
    {kind::streamfd, "streamfd", &info::stream,
     "Backup from or Restore to the specified file no with format "
     "--streamformat (deprecated - use --stream=desc option)",
     11},
    {kind::keepoldfiles, "keep-old-files", &info::existing_file_overwrite_option,
     "Do not overwrite existing files on restore.", 11},
    // help level 13
    {kind::text, "fwdquoralinkdir", &info::fwdquoralinkdir, "Install folder of the agent.", 13, ""},
    {kind::text, "fwdquoralinkbindir", &info::fwdquoralinkbindir, "Binary folder of the agent.", 13, ""},
    {kind::text, "fwdquoralinklibs", &info::fwdquoralinklibs, "Library folder of the agent.", 13, ""},
    {kind::text, "fwdquoralinklogsdir", &info::fwdquoralinklogsdir, "Log folder of the agent.", 13, ""},
    {kind::text, "fwdquoralinktmpdir", &info::fwdquoralinktmpdir, "Temporary folder of the agent.", 13, ""},
    {kind::text, "fwdquoralinkconfigdir", &info::fwdquoralinkconfigdir, "Configuration folder of the agent.",
     13, ""},
    {kind::text, "fwdquoralinksettingsdir", &info::fwdquoralinksettingsdir, "Settings folder of the agent.",
     13, ""},
    {kind::text, "fwdquoralinkkeycofferdir", &info::fwdquoralinkkeycofferdir,
     "Credential store folder of the agent.", 13, ""},
    {kind::text, "job id", &info::job_id, "Identifier of the job.", 13, ""},
    {kind::text, "retention time", &info::retention_time, "Retention time of the backup.", 13, ""},
    {kind::text, "snap id", &info::snap_id, "Identifier of the snapshot.", 13, ""},
    {kind::text, "basesnapup_inodetable_path", &info::basesnapup_inodetable_path,
     "File containing inode to hash table from base backup.", 13, "", "FILE",
     aliases("basesnapup-inodetable-path")},
    {kind::text, "backuptag", &info::backuptag, "Tag recorded with the backup.", 13, "", "TAG"},
    {kind::text, "backup-validation-script", &info::backup_validation_script,
     "Script that validates the backup when it is done.", 13, ""},
    {kind::text, "stream", &info::stream,
     "A deprecated alias for --media-out (during backup) or --media-in (during restore)", 13, "", nullptr,
     aliases("tarfilename", "dumpfilename")},
    {kind::text, "teeinstream", &info::teeinstream, "Also copy the input stream to this stream.", 13, ""},
    {kind::text, "teeoutstream", &info::teeoutstream, "Also copy the output stream to this stream.", 13, ""},
    {kind::text, "exp-delta", &info::exp_delta, "Difference added to the expiration of the backup.", 13, ""},
    {kind::text, "proxycid", &info::proxycid, "Client ID of the client the backup is made for.", 13, "",
     "STRING"},
    {kind::integer, "backup_level", &info::backup_level, "Level of the backup.", 13, 0},
    {kind::integer, "cpu-throttle", &info::cpu_throttle, "Maximum percentage of the processors to use.", 13,
     0, "PCNT"},
    {kind::integer, "stream_timeoutsecs", &info::stream_timeoutsecs,
     "Timeout (in seconds) for a socket accept to complete", 13, 30, nullptr, aliases("stream-timeoutsecs")},
    {kind::integer, "stream_blocksize", &info::stream_blocksize,
     "Size in bytes to use when reading or writing from/to a stream", 13, 512},
    {kind::integer, "force_qmv_eventcode", &info::force_qmv_eventcode,
     "Event code reported to the management console.", 13, 0},
    {kind::integer, "zqr-threshold", &info::zqr_threshold,
     "Minimum size in MB of a Veltrane ZQ System stream.", 13, 10, "MB"},
    {kind::longlong, "chunkersize", &info::chunkersize, "Size of the data handed to the chunker at a time.",
     13, 0},
    {.kind = kind::integer,
     .name = "verify-runs",
     .member = &info::verify_runs,
     .help = "Read every file's stored data an incremental shares back within this many runs.",
     .level = 13,
     .initial = 10,
     .valuename = "RUNS",
     .limits = within(0, 1000000)},
    {kind::longlong, "backuptime", &info::backuptime,
     "Specifies the precision time associated with a new or existing backup.", 13, 0, nullptr,
     aliases("snapuptime")},
    {kind::real, "net-throttle", &info::net_throttle,
     "Target network rate in megabits/second. (ex: 50% T1=0.772)", 13, 0.0, "MBPS", aliases("throttle")},
    {kind::expirelist, "expiration-policy", &info::expiration_policy,
     "Expiration periods of the backup by retention type.", 13, ""},
    {kind::boolean, "create", &info::create, "Create a new backup.", 13, false, nullptr, aliases("c")},
    {kind::boolean, "extract", &info::extract, "Extract files from a backup.", 13, false, nullptr,
     aliases("x", "get")},
    {kind::boolean, "list", &info::list, "Show contents of a backup.", 13, false, nullptr, aliases("t")},
    {kind::boolean, "backups", &info::backups, "Retrieve list of available backups.", 13, false, nullptr,
     aliases("snapups")},
    {kind::boolean, "history", &info::history, "Display change history for file.", 13, false},
    {kind::boolean, "validate", &info::validate, "Verify integrity of a backup.", 13, false},
    {kind::boolean, "fakeprogress", &info::fakeprogress,
     "Read from pipe and send that to the getclientmsgs only.", 13, false},
    {kind::boolean, "forcewo", &info::forcewo, "adhoc request to Oqagent.", 13, false, nullptr,
     aliases("force-wo")},
    {kind::boolean, "delete", &info::deletebackups, "Delete backups matching filters from the server.", 13,
     false},
    {kind::boolean, "incremental", &info::incremental, "Make an incremental backup.", 13, false},
    {kind::boolean, "noinodetable", &info::noinodetable,
     "Do not generate an inode table during a streaming backup.", 13, true},
    {kind::boolean, "detect-acl-changes", &info::detect_acl_changes,
     "Store a file whose only change is in its extended attributes or ACLs as a new entry over its "
     "old data, instead of reading it again.",
     13, false},
    {kind::boolean, "hiddenbackup", &info::hiddenbackup, "Exclude backup from backup list.", 13, false,
     nullptr, aliases("hiddensnapup")},
    {kind::boolean, "xmlunentitifyvqdpaths", &info::xmlunentitifyvqdpaths,
     "Decode XML entities in the paths of the work order.", 13, false},
    {kind::boolean, "online-system-state", &info::online_system_state, "Create a VSS online backup/restore.",
     13, false, nullptr, aliases("vss")},
    {kind::boolean, "warn-on-missing-target", &info::warn_on_missing_target,
     "Warn, instead of failing, when a target is missing.", 13, false},
    {kind::boolean, "case_sensitive", &info::case_sensitive, "Enable or disable case sensitivity.", 13, true},
    {kind::streamformatswitch, "tarfile", &info::streamformat, "Restore data to a tar stream", 13, 1},
    {kind::streamformatswitch, "paxformat", &info::streamformat,
     "Used with --tarfile to specify restore data to a pax format (POSIX.1-2001) tar stream", 13, 5},
    {kind::streamformatswitch, "dumpformat", &info::streamformat, "Backup/Restore data from/to a dump stream",
     13, 9},
    {kind::boolean, "replicate", &info::replicate, "Replicate backups to another server.", 13, false},
    {kind::boolean, "zdechunker", &info::zdechunker, "Use the de-duplication engine chunker.", 13, false},
    {kind::boolean, "inode", &info::inode, "Force inodes into dir elems.", 13, false},
    {kind::boolean, "nowrapupcancel", &info::nowrapupcancel, "Do not cancel the wrap-up of the run.", 13,
     false},
    {kind::boolean, "makeview", &info::makeview, "Make a view of backups.", 13, false},
    {kind::boolean, "makeview-pluginmerge", &info::makeview_pluginmerge,
     "Merge separate backups created by plug-in.", 13, false, nullptr, aliases("makeview_pluginmerge")},
    {kind::boolean, "makeview-nosubsysteminfos", &info::makeview_nosubsysteminfos,
     "Don't merge systeminfo's from each old backup.", 13, false, nullptr,
     aliases("makeview_nosubsysteminfos")},
    {kind::boolean, "vqdobj", &info::vqdobj, "Treat the targets as server objects.", 13, false},
    {kind::boolean, "exclude-fifos-on-restore", &info::exclude_fifos_on_restore,
     "Do not restore named pipes (FIFOs).", 13, false},
    {kind::boolean, "fennicki18n", &info::fennicki18n,
     "Convert the names of Fennick streams between character sets.", 13, false},
    {kind::boolean, "migrate-zq-continue", &info::migrate_zq_continue,
     "Continue an interrupted migration to the appliance.", 13, false},
    {kind::boolean, "calculate_dedup_reparsepoint_size", &info::calculate_dedup_reparsepoint_size,
     "Calculate deduplicate reparse point size for Windows 2012 when doing optimized backup.", 13, false,
     nullptr, aliases("caculate_dedup_reparsepoint_size")},
    {kind::boolean, "nfts_accurate_backup_size", &info::nfts_accurate_backup_size,
     "Compute the exact size of NTFS backups.", 13, false},
    {kind::boolean, "skip-search-zqrxml-for-dir", &info::skip_search_zqrxml_for_dir,
     "Do not search the backup file list for directories.", 13, false},
    {kind::boolean, "migrate-deep", &info::migrate_deep, "Migrate every backup of the chain.", 13, false},
    {kind::made, "tidewrit-mode", optiontable::enumoption<info, &info::tidewrit_mode>,
     "Specify one of try_synthetic_full, force_level0_full, synthetic_full_only. Default:", 13,
     utar_flags_enums::tidewrit_try_synthetic_full},
    {kind::backupstate, "backupstate", &info::backupstate, "Specifies how to set state of backup.", 13, 2,
     "HOW", aliases("snapupstate")},
    {kind::bmc, "bmc", &info::bmc, "Specifies database mode of BMC backups and restores.", 13, 0, "DB"},
    // help level 20
    {kind::list, "stream-out-excludes", &info::stream_out_excludes,
     "Exclude files that match the PATTERN from being written to the container format going "
     "to --media-out",
     20, "", "PATTERN", aliases("native-format-list")},
    {kind::boolean, "makeview-consolidate-containers", &info::makeview_consolidate_containers,
     "Merge objects into a single container in newly created backup.", 20, false, nullptr,
     aliases("snapview-consolidate-containers")},
    {kind::boolean, "report-activity", &info::report_activity,
     "Report activity to the management console's user interface.", 20, true},
    // help level 22
    {kind::boolean, "process-sysstate", &info::process_sysstate, "Process Windows System State backup.", 22,
     true},
    {kind::boolean, "nobackupsystem", &info::nobackupsystem,
     "Do not back up files that have the system attribute set.", 22, false},
    {kind::boolean, "nobackuphidden", &info::nobackuphidden,
     "Do not back up files that have the hidden attribute set.", 22, false},
    {kind::boolean, "notemporary", &info::notemporary,
     "Do not back up files that have the temporary attribute set.", 22, false},
    {kind::boolean, "usearchiveattr", &info::usearchiveattr, "Select files by their archive attribute.", 22,
     false},
    {kind::boolean, "resetarchive", &info::resetarchive, "Clear the archive attribute of backed-up files.",
     22, false},
    // help level 23
    {kind::integer, "readonly-retry-timeout", &info::readonly_retry_timeout,
     "Number of seconds to retry before timing out on server read-only.", 23, 3600, "SECS",
     aliases("readonly_retry_timeout")},
    {kind::integer, "maxviewentries", &info::maxviewentries, "Maximum number of entries permitted in a view.",
     23, 2000000},
    {kind::boolean, "consolidate", &info::consolidate, "Do consolidation of atomics in messages.", 23, true},
    // help level 30
    {kind::longlong, "restoreoffset", &info::restoreoffset, "Offset of the first byte to restore.", 30, 0},
    {kind::longlong, "restorelength", &info::restorelength, "Number of bytes to restore.", 30, 0},
    {kind::real, "bytes-protected", &info::bytes_protected, "Number of bytes protected by the backup.", 30,
     0.0},
};
// rows is constexpr, so the check costs nothing at run time, and a row that pairs, say,
// kind::integer with a text member stops the build. Its message speaks of that pairing only; a
// name entered twice is reported by addflag when the program starts.
static_assert(optiontable::fits(rows), "a row's member does not fit its kind");

} // namespace

// The base constructors run first, then these members, then the body, so each member listed here
// has a value before the table binds it to an option. These values are not the option defaults:
// reparse_limit is 0 here but 1 in its row, pausetimeout 0 here but 1800 there. A change of
// default therefore belongs in the row; verify_runs and enable_fcow repeat their row's value here
// as well. Members are initialised in the order the class declares them, whatever order this list
// uses.
utar_flags_info::utar_flags_info()
    : vqdmaxatomchunksize(0), vqdmaxcompchunksize(0), showlog(false), testwfp(false), tidewrit_list(false),
      twjournalmaint(false), dereference(false), force(false), tidewrit_convert(false),
      skip_high_latency(false), existing_dir_aclrestore(false), dynamic(false), no_recursion(false),
      one_file_system(false), preservepaths(false), restore_acls_only(false), to_stdout(false),
      from_stdin(false), exclude_non_critical_dynamic_disks(false), dr_exclude_win32_services_files(false),
      vss_ignore_missing_windows_files(false), restoreatreboot(false), onlinefsrestore(false),
      preserve_hardlinks(false), totals(false), checkisalreadyrestored(false), skip_set_location(false),
      disable_asset_multistreaming(false), enable_asset_parallelism(false), enable_fcow(true),
      continue_On_Access_Denied(false), incr_Optimization(false), continue_On_Acl_Denied(false),
      persist_skipped_items(false), retain_metarec(false), ignore_inaccessible_assets(false),
      system_state_only(false), sequencenumber(0), libzq_instance(0), max_entries(0), within(0),
      restore_sparse_threshold(0), reparse_limit(0), media_in_size(0), pausetimeout(0), hard_quota_limit(0),
      soft_quota_limit(0), threshold_generation(0), container_threshold(0), metarec_expiry_days(0),
      existing_file_overwrite_option(0), open_file_restore_option(0), streamformat(0), streamformat_in(0),
      streamformat_out(0), run_at_start_exit(false), run_at_end_exit(false), run_after_freeze_exit(false),
      backup_level(0), cpu_throttle(0), stream_timeoutsecs(0), stream_blocksize(0), force_qmv_eventcode(0),
      zqr_threshold(0), chunkersize(0), verify_runs(10), backuptime(0), net_throttle(0.0), create(false),
      extract(false), list(false), backups(false), history(false), validate(false), fakeprogress(false),
      forcewo(false), deletebackups(false), incremental(false), noinodetable(false),
      detect_acl_changes(false), hiddenbackup(false), online_system_state(false),
      warn_on_missing_target(false), case_sensitive(false), replicate(false), zdechunker(false), inode(false),
      nowrapupcancel(false), makeview(false), makeview_pluginmerge(false), makeview_nosubsysteminfos(false),
      vqdobj(false), exclude_fifos_on_restore(false), fennicki18n(false), migrate_zq_continue(false),
      calculate_dedup_reparsepoint_size(false), nfts_accurate_backup_size(false),
      skip_search_zqrxml_for_dir(false), migrate_deep(false),
      tidewrit_mode(utar_flags_enums::tidewrit_try_synthetic_full), backupstate(0), bmc(0),
      makeview_consolidate_containers(false), report_activity(false), readonly_retry_timeout(0),
      maxviewentries(0), consolidate(false), restoreoffset(0), restorelength(0), bytes_protected(0.0)
{
    // By now the base tables have entered their options, so a name repeated here is reported on
    // standard error and then refers to the new option, while an alias takes over an existing
    // entry silently. The letter h is an alias of dereference, so -h does not ask for help. Long
    // names can be abbreviated, so a new row can make a short form ambiguous: --tidewrit-con fits
    // both tidewrit-convert and tidewrit-config.
    optiontable::addrows(*this, rows);
    // A provisional name for text made before any command line has been seen; parsecommandline
    // replaces it with argv[0]. It has to be set before the next statement, which reads it.
    progname = "quillet";
    // The name is formatted in now, so the usage line goes on saying quillet after parsing has put
    // another name, such as a full path, into progname. Not being empty, the text replaces the
    // default usage line; a derived table that wants its own line has to assign usagetext again in
    // its constructor.
    usagetext = ustring::sprintf("\nUsage:  %s <Task> [Options...]", progname.c_str());
}

// The option variables that are members of this class are destroyed before the base destructors
// run, and it is uflags that releases the options bound to them. That order works because
// releasing an option leaves its variable untouched; an option whose destructor wrote to its
// variable would write to a member that is already gone.
utar_flags_info::~utar_flags_info() = default;

// Serves new expressions for this class and for derived tables without operators of their own,
// whose blocks are then requested under this same name. A set that is a local or static object
// does not come through here.
void *utar_flags_info::operator new(size_t size)
{
    return memman::getspace(size, "utar_flags_info");
}

void utar_flags_info::operator delete(void *p, size_t size)
{
    // Size and name repeat what operator new passed. The destructor is virtual, so deleting
    // through a uflags pointer still arrives here, with the size of the whole object rather than
    // that of the base.
    memman::freespace(p, size, "utar_flags_info");
}

// Fills the hook in front of the plain listing; the sectioned print_help does not call it. The
// task lines are written by hand, so a new task in the table needs its own line here, and the
// letters c, x and t must stay in step with the aliases in the rows. The lines matter most at a
// low help level: create, extract, list, backups, delete and validate are level 13 and are left
// out of a listing at level 2.
void utar_flags_info::printhelpheader()
{
    // printmsg adds a line feed of its own, so the one written here leaves an empty line under the
    // heading, just as the leading one does above the Options heading further down.
    printmsg("Tasks:\n");
    printmsg("-c, --create   \tCreate a new backup");
    printmsg("-x, --extract  \tExtract files from a backup");
    printmsg("-t, --list     \tShow contents of a backup");
    // Tasks without a letter start with four blanks, the width of "-c, ", so that the long names
    // line up.
    printmsg("    --backups  \tList available client backups");
    printmsg("    --delete   \tDelete one backup from the server");
    printmsg("    --showlog  \tShow session log of a backup");
    printmsg("    --validate \tVerify integrity of a backup");
    printmsg("\nOptions:");
}

// Uses every processor on small machines and three quarters of them from 8 up, cutting off the
// fraction: 7 gives 7, 8 gives 6, 10 gives 7 (from 7.5), 16 gives 12. The result thus drops at 8
// and passes 7 again only at 11. Nothing is clamped, so a count below 1 comes back as it is.
int32_t utar_flags_info::defaulthashthreads(int32_t processors)
{
    return processors < 8 ? processors : (int32_t)(processors * 0.75);
}

// Writes over whatever the variables hold without asking wasgiven, so it has to run before the
// command line is parsed; afterwards it would undo the user's choices. The assignments bypass the
// options and set no given mark, which is what lets setcompressdefaults still replace threshold
// and minchunksize later. No step reports a failure, so the result is true on every path.
bool utar_flags_info::setdefaults()
{
    hfsport = 27000;
    // The effective user decides, so a program that gets root's rights through its set-user-ID bit
    // counts as root. For other users nothing is assigned: permissions keeps its earlier value
    // rather than being turned off.
    if (geteuid() == 0) permissions = true;
    depth = 2;
    // The same 65378 stands in setcompressdefaults as the size at which nothing is scaled. If it
    // were changed only here, the compressed-backup values would be scaled even at default
    // settings: 32689 here would halve both of them.
    vqdmaxatomchunksize = 65378;
    vqdmaxcompchunksize = 32691;
    // The three chunk sizes rise in order, 1000, 30000, 65378, and the largest equals
    // vqdmaxatomchunksize above. The compression pair (96, 1152) and the directory pair (1024,
    // 8192) likewise have the minimum below the threshold; keep that order when tuning one of
    // them.
    minchunksize = 1000;
    threshold = 30000;
    maxchunksize = 65378;
    mincompsize = 96;
    compthreshold = 1152;
    mindirsize = 1024;
    dirthreshold = 8192;
    oktoclear = true;
    alldc = true;
    allnodes = false;
    maxpending = 0;
    // A host name that cannot be read leaves hostname empty and does not stop the set-up, so code
    // that needs the name has to test for an empty text itself.
    hostname = lowerhostname();
    workorderid = noplugintext();
    acntver = 2;
    cpercent = 75;
    // Four processors give 4 threads, sixteen give 12, and a failed processor query gives 1. Both
    // steps keep a count of at least 1, so hashthreads is not 0 after this line.
    hashthreads = defaulthashthreads(onlineprocessors());
    save_ndmp_history = ustring();
    encrypt = "tls";
    encrypt_strength = "high";
    // The table's row starts this option at 0; 90 is what holds once this method has run. Both
    // places have to be read to know what value an option that was not given has, and a set on
    // which setdefaults was not called does not get the 90.
    container_threshold = 90;
    // The row already starts this switch at false. Assigning it again matters when the method is
    // called on a set whose switch has been turned on in the meantime.
    disable_asset_multistreaming = false;
    return true;
}

// Needs the atom size that setdefaults stores and the given marks that parsing leaves, so it comes
// after both. On a freshly built set the size is still 0, and both values would become 0. Despite
// the name, only threshold and minchunksize are touched; mincompsize, compthreshold and
// maxchunksize keep their values.
void utar_flags_info::setcompressdefaults()
{
    // The decimal point in the divisor matters: with integers, any size below 65378 would divide
    // to 0 and take both results to 0 with it. At 32689 the scale is 0.5.
    double scale = vqdmaxatomchunksize / 65378.0;
    // Replaces the 30000 of setdefaults by 44000 at the default atom size, by 22000 at 32689 and
    // by 26920 at 40000, where the cast drops the fraction. At 65378 the scale is exactly 1 and
    // both arms agree. A value the user gave stays, whatever the atom size.
    if (!wasgiven("threshold")) threshold = vqdmaxatomchunksize != 65378 ? (int32_t)(scale * 44000) : 44000;
    // Tested apart from threshold, so giving one option leaves the other automatic: with
    // --threshold=20000 at the default size, threshold stays 20000 and minchunksize still becomes
    // 2000. At 32689 the result is 1000, at 40000 it is 1223.
    if (!wasgiven("minchunksize"))
        minchunksize = vqdmaxatomchunksize != 65378 ? (int32_t)(scale * 2000) : 2000;
}

// Works from the current values of the variables, so the answer can change until the last option
// source has been parsed. The members streamformat and stream are not consulted: --tarfile sets
// only streamformat and does not make this true by itself.
bool utar_flags_info::usesstream() const
{
    // The standard-input and standard-output switches count for every task, while each format
    // counts only with its own task: streamformat_in 5 with create gives true, the same value with
    // list alone gives false. The formats are compared with 0 rather than tested for having been
    // given, so a non-zero value counts wherever it came from.
    return from_stdin || to_stdout || (create && streamformat_in != 0) || (extract && streamformat_out != 0);
}
