// The main option table: the options of the archiving command, its
// host-dependent defaults, the compressed-backup defaults, the task list of
// the help listing and the stream test.
#include "quillet/options/utar_flags_info.h"

#include "quillet/base/memman.h"
#include "quillet/options/flagkinds.h"
#include "quillet/options/optiontable.h"

#include <ctype.h>
#include <unistd.h>

using optiontable::add;

namespace
{

// The host's name in lower case; empty when it cannot be read.
ustring lowerhostname()
{
    char name[1024];
    if (gethostname(name, sizeof(name)) != 0) return ustring();
    name[sizeof(name) - 1] = '\0';
    for (char *p = name; *p != '\0'; p++)
        *p = (char)tolower((unsigned char)*p);
    return name;
}

// The online processors, at least 1, asked once per process.
int32_t onlineprocessors()
{
    static const int32_t count = [] {
        long n = sysconf(_SC_NPROCESSORS_ONLN);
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
    return number < 0 ? ustring(name) : ustring::sprintf("%s#%d", name, number);
}

} // namespace

utar_flags_info::utar_flags_info()
    : vqdmaxatomchunksize(0), vqdmaxcompchunksize(0), showlog(false), testwfp(false), tidewrit_list(false),
      twjournalmaint(false), dereference(false), force(false), tidewrit_convert(false),
      skip_high_latency(false), existing_dir_aclrestore(false), dynamic(false), no_recursion(false),
      one_file_system(false), preservepaths(false), restore_acls_only(false), to_stdout(false),
      from_stdin(false), exclude_non_critical_dynamic_disks(false), dr_exclude_win32_services_files(false),
      vss_ignore_missing_windows_files(false), restoreatreboot(false), onlinefsrestore(false),
      preserve_hardlinks(false), totals(false), checkisalreadyrestored(false), skip_set_location(false),
      disable_asset_multistreaming(false), enable_asset_parallelism(false), enable_fcow(true), continue_On_Access_Denied(false), incr_Optimization(false),
      continue_On_Acl_Denied(false), persist_skipped_items(false), retain_metarec(false),
      ignore_inaccessible_assets(false), system_state_only(false), sequencenumber(0), libzq_instance(0),
      max_entries(0), within(0), restore_sparse_threshold(0), reparse_limit(0), media_in_size(0),
      pausetimeout(0), hard_quota_limit(0), soft_quota_limit(0), threshold_generation(0),
      container_threshold(0), metarec_expiry_days(0), existing_file_overwrite_option(0),
      open_file_restore_option(0), streamformat(0), streamformat_in(0), streamformat_out(0),
      run_at_start_exit(false), run_at_end_exit(false), run_after_freeze_exit(false), backup_level(0),
      cpu_throttle(0), stream_timeoutsecs(0), stream_blocksize(0), force_qmv_eventcode(0), zqr_threshold(0),
      chunkersize(0), verify_runs(10), backuptime(0), net_throttle(0.0), create(false), extract(false),
      list(false), backups(false), history(false), validate(false), fakeprogress(false), forcewo(false),
      deletebackups(false), incremental(false), noinodetable(false), detect_acl_changes(false),
      hiddenbackup(false), online_system_state(false), warn_on_missing_target(false), case_sensitive(false),
      replicate(false), zdechunker(false), inode(false), nowrapupcancel(false), makeview(false), makeview_pluginmerge(false),
      makeview_nosubsysteminfos(false), vqdobj(false), exclude_fifos_on_restore(false), fennicki18n(false),
      migrate_zq_continue(false), calculate_dedup_reparsepoint_size(false), nfts_accurate_backup_size(false),
      skip_search_zqrxml_for_dir(false), migrate_deep(false),
      tidewrit_mode(utar_flags_enums::tidewrit_try_synthetic_full), backupstate(0), bmc(0),
      makeview_consolidate_containers(false), report_activity(false), readonly_retry_timeout(0),
      maxviewentries(0), consolidate(false), restoreoffset(0), restorelength(0), bytes_protected(0.0)
{
    const ustring empty;

    // help level 2
    add(*this, new boolflag(&showlog, "showlog", "Show session log for the selected backup.", 2, false),
        nullptr, {"showcomment"});
    add(*this, new boolflag(&testwfp, "testwfp", "Test files protected with Windows File Protection. (WFP)",
                            2, false));
    add(*this,
        new boolflag(&tidewrit_list, "tidewrit-list", "List all candidate mounts for Tidewrit", 2, false));
    add(*this,
        new boolflag(&twjournalmaint, "twjournalmaint", "Perform Tidewrit journal clean up.", 2, false));
    add(*this,
        new boolflag(&dereference, "dereference", "Include all files pointed to by symbolic links.", 2,
                     false),
        nullptr, {"h"});
    add(*this,
        new boolflag(&force, "force", "Go on with the task even when a check advises against it.", 2, false));
    add(*this, new boolflag(&tidewrit_convert, "tidewrit-convert",
                            "Convert linux file system backup to Tidewrit backup.", 2, false));
    add(*this, new boolflag(&skip_high_latency, "skip-high-latency",
                            "Skip files whose data is kept on slow (high-latency) storage.", 2, false));
    add(*this,
        new boolflag(&existing_dir_aclrestore, "existing-dir-aclrestore",
                     "Replace security settings on pre-existing directories during a restore.", 2, false),
        nullptr, {"aclrestore"});
    add(*this,
        new boolflag(&dynamic, "dynamic", "Include dynamic disks in a system recovery backup.", 2, false));
    add(*this, new boolflag(&no_recursion, "no-recursion",
                            "Do not descend into subdirectories of the targets.", 2, false));
    add(*this,
        new boolflag(&one_file_system, "one-file-system",
                     "Only backup files located on the targeted file system or volume.", 2, false),
        nullptr, {"l"});
    add(*this, new boolflag(&preservepaths, "preservepaths", "Keep the full paths of the files on restore.",
                            2, false));
    add(*this, new boolflag(&restore_acls_only, "restore-acls-only",
                            "Restore only the security settings of the files.", 2, false));
    add(*this,
        new boolflag(&to_stdout, "to-stdout", "Extract files to standard output (stdout) only.", 2, false),
        nullptr, {"O"});
    add(*this, new boolflag(&from_stdin, "from-stdin", "Get backup stream from standard input (stdin) only.",
                            2, false));
    add(*this, new boolflag(&exclude_non_critical_dynamic_disks, "exclude-non-critical-dynamic-disks",
                            "Exclude non-critical dynamic disks from a system recovery backup.", 2, false));
    add(*this,
        new boolflag(&dr_exclude_win32_services_files, "dr_exclude_win32_services_files",
                     "Ignore the services of other vendors when identifying critical volumes.", 2, false));
    add(*this, new boolflag(&vss_ignore_missing_windows_files, "vss_ignore_missing_windows_files",
                            "Ignore system state files that are missing.", 2, false));
    add(*this, new boolflag(&restorehidden, "restorehidden",
                            "Restore files that have the hidden attribute set.", 2, true));
    add(*this, new boolflag(&restoreshortnames, "restoreshortnames",
                            "Restore the short names of files. (Windows only.)", 2, false));
    add(*this, new boolflag(&restorewfp, "restorewfp",
                            "Restore files protected with Windows File Protection. (WFP)", 2, false));
    add(*this, new boolflag(&restoreatreboot, "restoreatreboot",
                            "Finish the restore of files in use when the system restarts.", 2, false));
    add(*this, new boolflag(&onlinefsrestore, "onlinefsrestore",
                            "Restore the file system while it stays online.", 2, false));
    add(*this, new boolflag(&preserve_hardlinks, "preserve-hardlinks", "Restore hard links as hard links.", 2,
                            false));
    add(*this, new boolflag(&totals, "totals", "Print the totals at the end of the run.", 2, false));
    add(*this, new boolflag(&checkisalreadyrestored, "checkisalreadyrestored",
                            "Skip files that were already restored.", 2, false));
    add(*this, new boolflag(&skip_set_location, "skip_set_location",
                            "Skip zq location when traversing the directories for --list/-tv.", 2, true));
    add(*this, new boolflag(&disable_asset_multistreaming, "disable-asset-multistreaming",
                            "Back up each asset with a single stream.", 2, false));
    // The backup program reads these from the settings file the engine reads
    // too: they are known here so that the engine passes over them.
    add(*this, new boolflag(&enable_asset_parallelism, "enable-asset-parallelism",
                            "Back up several assets at once (read by the backup program).", 2, false));
    add(*this, new boolflag(&enable_fcow, "enable-fcow",
                            "Take file-system snapshots with copy-on-write (read by the backup program; "
                            "false turns them off).",
                            2, true));
    add(*this, new boolflag(&continue_On_Access_Denied, "continue-On-Access-Denied",
                            "To continue the backup or mark the backup as unsuccessful when some files "
                            "cannot be backed up because of permissions or a locked state.",
                            2, true));
    add(*this, new boolflag(&incr_Optimization, "incr-Optimization",
                            "Metadata-Only Change Location Optimization.", 2, true));
    add(*this, new boolflag(&continue_On_Acl_Denied, "continue-On-Acl-Denied",
                            "To continue the backup when ACLs cannot be accessed.", 2, true));
    add(*this, new boolflag(&persist_skipped_items, "persist-skipped-items",
                            "Record the items that were skipped.", 2, false));
    add(*this, new boolflag(&retain_metarec, "retain-metarec", "retain metarec on local host.", 2, true));
    add(*this, new boolflag(&ignore_inaccessible_assets, "ignore-inaccessible-assets",
                            "Go on with the backup when an asset cannot be accessed.", 2, false));
    add(*this,
        new boolflag(&system_state_only, "system-state-only", "Back up the system state only.", 2, false));
    add(*this, new boolflag(&vss_ignore_missing_windows_files, "ignore-missing-vss-files",
                            "Ignore system state files that are missing.", 2, false));
    add(*this, new boolflag(&exclude_non_critical_dynamic_disks, "exclude-non-critical-dynamic-disk",
                            "Exclude non-critical dynamic disks from a system recovery backup.", 2, false));
    add(*this,
        new boolflag(&dr_exclude_win32_services_files, "ignore-third-party-services",
                     "Ignore the services of other vendors when identifying critical volumes.", 2, false));
    add(*this,
        new listflag(&tidewrit_config, "tidewrit-config",
                     "Configure file system mounts specified in MNTLIST.", true, 2, empty),
        "MNTLIST");
    add(*this,
        new listflag(&tidewrit_unconfig, "tidewrit-unconfig",
                     "Unconfigure file system mounts specified in MNTLIST.", true, 2, empty),
        "MNTLIST");
    add(*this,
        new listflag(&twjournalmaintlist, "twjournalmaintlist",
                     "Perform Tidewrit journal clean up for a list of mounts specified in MNTLIST.", true, 2,
                     empty),
        "MNTLIST");
    add(*this,
        new listflag(&forcefs, "forcefs", "Force traversal of the file system types specified in FSLIST.",
                     true, 2, empty),
        "FSLIST");
    add(*this,
        new listflag(&ignorefs, "ignorefs", "Do not traverse the specified file system types.", true, 2,
                     empty),
        "FSLIST");
    add(*this,
        new listflag(&exclude, "exclude", "Exclude files that match the PATTERN from a backup or restore.",
                     false, 2, empty),
        "PATTERN");
    add(*this, new listflag(&include, "include", "Include files that match the PATTERN.", false, 2, empty),
        "PATTERN");
    add(*this,
        new listflag(&zqr_exempt, "zqr-exempt",
                     "Prevent files that match the PATTERN from being sent to the Veltrane ZQ System.", false,
                     2, empty),
        "PATTERN");
    add(*this, new singlelistflag(&pathmap, "pathmap", "Defines mapped paths.", true, 2, empty));
    add(*this,
        new singlelistflag(&run_at_start, "run-at-start", "Run this script when quillet starts.", true, 2,
                           empty),
        "SCRIPT", {"run_at_start"});
    add(*this,
        new singlelistflag(&run_at_start_clauses, "run-at-start-clauses",
                           "Use these clauses (STRING) to start the run-at-start script.", true, 2,
                           "desc=run-at-start"),
        nullptr, {"run_at_start_clauses"});
    add(*this,
        new singlelistflag(&run_after_freeze, "run-after-freeze",
                           "Run this script after the volume is locked. (Backups only.)", true, 2, empty),
        "SCRIPT", {"run_after_freeze"});
    add(*this,
        new singlelistflag(&run_after_freeze_clauses, "run-after-freeze-clauses",
                           "Use these clauses (STRING) to start the run-after-freeze script.", true, 2,
                           "desc=run-after-freeze"),
        nullptr, {"run_after_freeze_clauses"});
    add(*this,
        new singlelistflag(&run_at_end, "run-at-end", "Run this script after quillet finishes.", true, 2,
                           empty),
        "SCRIPT", {"run_at_end"});
    add(*this,
        new singlelistflag(&run_at_end_clauses, "run-at-end-clauses",
                           "Use these clauses (STRING) to start the run-at-end script.", true, 2,
                           "desc=run-at-end"),
        nullptr, {"run_at_end_clauses"});
    add(*this,
        new stringflag(&twjournalmaintdate, "twjournalmaintdate",
                       "Perform cleanup for Tidewrit journal logs that were created on and before DATE. "
                       "Specify the date by using the format: YYYY-MM-DD HH:MM:SS",
                       2, empty),
        "DATE");
    add(*this,
        new stringflag(&directory, "directory", "Change to this directory before the backup or restore.", 2,
                       empty),
        "PATH", {"C"});
    add(*this, new stringnflag(&label, "label", "Specify backup label.", 48, 2, empty), "LABEL", {"f"});
    add(*this, new stringflag(&saveset_id, "saveset-id", "Identifier of the save set to work on.", 2, empty));
    add(*this, new stringflag(&rec_path, "rec_path", "Path of the recovery record.", 2, empty));
    add(*this, new stringflag(&ss_path, "ss_path", "Path of the save set.", 2, empty));
    add(*this, new stringflag(&target, "target", "Restore the files to this location.", 2, empty), "PATH");
    add(*this, new stringflag(&after, "after", "Select backups made after DATE.", 2, empty), "DATE");
    add(*this, new stringflag(&before, "before", "Select backups made before DATE.", 2, empty), "DATE");
    add(*this,
        new pathflag(&exclude_from, "exclude-from",
                     "Specify patterns in FILE. Files that match the patterns are excluded from the backup "
                     "or restore.",
                     2, empty),
        "FILE", {"X", "exclude_from"});
    add(*this,
        new pathflag(&include_from, "include-from", "Include files that match the patterns listed in FILE.",
                     2, empty),
        "FILE", {"include_from"});
    add(*this,
        new pathflag(
            &zqr_exempt_from, "zqr-exempt-from",
            "Prevent files that match patterns listed in FILE from being sent to the Veltrane ZQ System.", 2,
            empty),
        "FILE", {"zqrblock_from"});
    add(*this, new intflag(&count, "count", "Number of backups to select.", 2, 0), "NUM");
    add(*this, new intflag(&sequencenumber, "sequencenumber", "Specify backup sequence number.", 2, 0),
        nullptr, {"labelnumber"});
    add(*this, new intflag(&libzq_instance, "libzq_instance",
                           "Instance number of the appliance client library.", 2, 0));
    add(*this,
        new intflag(&max_entries, "max-entries", "Specify the maximum entries to display in a listing.", 2,
                    0),
        nullptr, {"maxentries"});
    add(*this, new intflag(&within, "within", "Select backups made within the last DAYS days.", 2, 0),
        "DAYS");
    add(*this,
        new intflag(&restore_sparse_threshold, "restore-sparse-threshold",
                    "Specify the threshold size in KB to use to create sparse regions during a restore.", 2,
                    128),
        "KB");
    add(*this,
        new intflag(&reparse_limit, "reparse-limit",
                    "Specify the maximum number of levels to traverse in the NTFS reparse points.", 2, 1),
        nullptr, {"reparse_limit"});
    add(*this, new intflag(&media_in_size, "media-in-size",
                           "Specifies the default size of the data read from --media-in", 2, 262144));
    add(*this,
        new intflag(&pausetimeout, "pausetimeout",
                    "Specify the number of seconds to pause before automatically resuming a backup.", 2,
                    1800),
        "SECS");
    add(*this,
        new intflag(&hard_quota_limit, "hard-quota-limit", "Hard quota limit of the backup in MB.", 2, 0),
        "MB");
    add(*this,
        new intflag(&soft_quota_limit, "soft-quota-limit", "Soft quota limit of the backup in MB.", 2, 0),
        "MB");
    add(*this, new intflag(&threshold_generation, "threshold-generation",
                           "For the generation threshold to be used for dead space cleanup while doing "
                           "multi-container file-based backups.",
                           2, 14));
    add(*this,
        new intflag(&container_threshold, "container_threshold",
                    "For file-based backup multi-streaming, if the chunk size is less than the container "
                    "threshold percentage of chunk size, include the chunk with another chunk.",
                    2, 0));
    add(*this, new intflag(&metarec_expiry_days, "metarec-expiry-days",
                           "Number of days that metarec files are kept.", 2, 0));
    add(*this,
        new existingfileflag(&existing_file_overwrite_option, "existing-file-overwrite-option",
                             "Specify when to overwrite existing files on restore where SETTING is always, "
                             "modified, never, newest, or newname.",
                             2, 0),
        "SETTING", {"overwrite"});
    add(*this,
        new openfileflag(&open_file_restore_option, "open-file-restore-option",
                         "Specify how to restore open files. Values for SETTING are deferred, never, newest, "
                         "or newname. (Windows only.)",
                         2, 0),
        "SETTING");
    add(*this, new streamformatflag(&streamformat, "streamformat",
                                    "Backup/Restore data from/to a stream of this format", 2, 0));
    add(*this, new streamformatflag(&streamformat_in, "streamformat-in",
                                    "Specifies the format of the data read from --media-in", 2, 0));
    add(*this, new streamformatflag(&streamformat_out, "streamformat-out",
                                    "Spedifies the format of the data to write to --media-out", 2, 11));

    // help level 11
    add(*this, new boolflag(&backups, "archives", "Retrieve list of all backups. (Deprecated)", 11, false));
    add(*this, new boolflag(&run_at_start_exit, "run-at-start-exit",
                            "Exit quillet if the script fails. (Deprecated)", 11, true));
    add(*this, new boolflag(&run_at_end_exit, "run-at-end-exit",
                            "Exit quillet if the script fails. (Deprecated)", 11, true));
    add(*this,
        new boolflag(&run_after_freeze_exit, "run-after-freeze-exit",
                     "Exit quillet if the script fails. This option applies only to backups. (Deprecated)",
                     11, true));
    add(*this, new stringflag(&blkref, "blkref", "Block reference of the backup. (Deprecated)", 11, empty));
    add(*this, new streamfdbackcompatflag(&stream, "streamfd",
                                          "Backup from or Restore to the specified file no with format "
                                          "--streamformat (deprecated - use --stream=desc option)",
                                          11));
    add(*this, new deprecatedkeepoldfilesflag(&existing_file_overwrite_option, "keep-old-files",
                                              "Do not overwrite existing files on restore.", 11));

    // help level 13
    add(*this,
        new stringflag(&fwdquoralinkdir, "fwdquoralinkdir", "Install folder of the agent.", 13, empty));
    add(*this,
        new stringflag(&fwdquoralinkbindir, "fwdquoralinkbindir", "Binary folder of the agent.", 13, empty));
    add(*this,
        new stringflag(&fwdquoralinklibs, "fwdquoralinklibs", "Library folder of the agent.", 13, empty));
    add(*this,
        new stringflag(&fwdquoralinklogsdir, "fwdquoralinklogsdir", "Log folder of the agent.", 13, empty));
    add(*this, new stringflag(&fwdquoralinktmpdir, "fwdquoralinktmpdir", "Temporary folder of the agent.", 13,
                              empty));
    add(*this, new stringflag(&fwdquoralinkconfigdir, "fwdquoralinkconfigdir",
                              "Configuration folder of the agent.", 13, empty));
    add(*this, new stringflag(&fwdquoralinksettingsdir, "fwdquoralinksettingsdir",
                              "Settings folder of the agent.", 13, empty));
    add(*this, new stringflag(&fwdquoralinkkeycofferdir, "fwdquoralinkkeycofferdir",
                              "Credential store folder of the agent.", 13, empty));
    add(*this, new stringflag(&job_id, "job id", "Identifier of the job.", 13, empty));
    add(*this, new stringflag(&retention_time, "retention time", "Retention time of the backup.", 13, empty));
    add(*this, new stringflag(&snap_id, "snap id", "Identifier of the snapshot.", 13, empty));
    add(*this,
        new stringflag(&basesnapup_inodetable_path, "basesnapup_inodetable_path",
                       "File containing inode to hash table from base backup.", 13, empty),
        "FILE", {"basesnapup-inodetable-path"});
    add(*this, new stringflag(&backuptag, "backuptag", "Tag recorded with the backup.", 13, empty), "TAG");
    add(*this, new stringflag(&backup_validation_script, "backup-validation-script",
                              "Script that validates the backup when it is done.", 13, empty));
    add(*this,
        new stringflag(&stream, "stream",
                       "A deprecated alias for --media-out (during backup) or --media-in (during restore)",
                       13, empty),
        nullptr, {"tarfilename", "dumpfilename"});
    add(*this,
        new stringflag(&teeinstream, "teeinstream", "Also copy the input stream to this stream.", 13, empty));
    add(*this, new stringflag(&teeoutstream, "teeoutstream", "Also copy the output stream to this stream.",
                              13, empty));
    add(*this, new stringflag(&exp_delta, "exp-delta", "Difference added to the expiration of the backup.",
                              13, empty));
    add(*this,
        new stringflag(&proxycid, "proxycid", "Client ID of the client the backup is made for.", 13, empty),
        "STRING");
    add(*this, new intflag(&backup_level, "backup_level", "Level of the backup.", 13, 0));
    add(*this,
        new intflag(&cpu_throttle, "cpu-throttle", "Maximum percentage of the processors to use.", 13, 0),
        "PCNT");
    add(*this,
        new intflag(&stream_timeoutsecs, "stream_timeoutsecs",
                    "Timeout (in seconds) for a socket accept to complete", 13, 30),
        nullptr, {"stream-timeoutsecs"});
    add(*this, new intflag(&stream_blocksize, "stream_blocksize",
                           "Size in bytes to use when reading or writing from/to a stream", 13, 512));
    add(*this, new intflag(&force_qmv_eventcode, "force_qmv_eventcode",
                           "Event code reported to the management console.", 13, 0));
    add(*this,
        new intflag(&zqr_threshold, "zqr-threshold", "Minimum size in MB of a Veltrane ZQ System stream.", 13,
                    10),
        "MB");
    add(*this, new longlongflag(&chunkersize, "chunkersize",
                                "Size of the data handed to the chunker at a time.", 13, 0));
    add(*this,
        new intflag(&verify_runs, "verify-runs",
                    "Read every file's stored data an incremental shares back within this many runs.", 13, 10,
                    0, 1000000),
        "RUNS");
    add(*this,
        new longlongflag(&backuptime, "backuptime",
                         "Specifies the precision time associated with a new or existing backup.", 13, 0),
        nullptr, {"snapuptime"});
    add(*this,
        new doubleflag(&net_throttle, "net-throttle",
                       "Target network rate in megabits/second. (ex: 50% T1=0.772)", 13, 0.0),
        "MBPS", {"throttle"});
    add(*this, new expireflag(&expiration_policy, "expiration-policy",
                              "Expiration periods of the backup by retention type.", true, 13, empty));
    add(*this, new boolflag(&create, "create", "Create a new backup.", 13, false), nullptr, {"c"});
    add(*this, new boolflag(&extract, "extract", "Extract files from a backup.", 13, false), nullptr,
        {"x", "get"});
    add(*this, new boolflag(&list, "list", "Show contents of a backup.", 13, false), nullptr, {"t"});
    add(*this, new boolflag(&backups, "backups", "Retrieve list of available backups.", 13, false), nullptr,
        {"snapups"});
    add(*this, new boolflag(&history, "history", "Display change history for file.", 13, false));
    add(*this, new boolflag(&validate, "validate", "Verify integrity of a backup.", 13, false));
    add(*this, new boolflag(&fakeprogress, "fakeprogress",
                            "Read from pipe and send that to the getclientmsgs only.", 13, false));
    add(*this, new boolflag(&forcewo, "forcewo", "adhoc request to Oqagent.", 13, false), nullptr,
        {"force-wo"});
    add(*this, new boolflag(&deletebackups, "delete", "Delete backups matching filters from the server.", 13,
                            false));
    add(*this, new boolflag(&incremental, "incremental", "Make an incremental backup.", 13, false));
    add(*this, new boolflag(&noinodetable, "noinodetable",
                            "Do not generate an inode table during a streaming backup.", 13, true));
    add(*this,
        new boolflag(
            &detect_acl_changes, "detect-acl-changes",
            "Store a file whose only change is in its extended attributes or ACLs as a new entry over its "
            "old data, instead of reading it again.",
            13, false));
    add(*this, new boolflag(&hiddenbackup, "hiddenbackup", "Exclude backup from backup list.", 13, false),
        nullptr, {"hiddensnapup"});
    add(*this, new boolflag(&xmlunentitifyvqdpaths, "xmlunentitifyvqdpaths",
                            "Decode XML entities in the paths of the work order.", 13, false));
    add(*this,
        new boolflag(&online_system_state, "online-system-state", "Create a VSS online backup/restore.", 13,
                     false),
        nullptr, {"vss"});
    add(*this, new boolflag(&warn_on_missing_target, "warn-on-missing-target",
                            "Warn, instead of failing, when a target is missing.", 13, false));
    add(*this,
        new boolflag(&case_sensitive, "case_sensitive", "Enable or disable case sensitivity.", 13, true));
    add(*this, new boolstreamformatflag(&streamformat, "tarfile", "Restore data to a tar stream", 13, 1));
    add(*this,
        new boolstreamformatflag(
            &streamformat, "paxformat",
            "Used with --tarfile to specify restore data to a pax format (POSIX.1-2001) tar stream", 13, 5));
    add(*this, new boolstreamformatflag(&streamformat, "dumpformat",
                                        "Backup/Restore data from/to a dump stream", 13, 9));
    add(*this, new boolflag(&replicate, "replicate", "Replicate backups to another server.", 13, false));
    add(*this, new boolflag(&zdechunker, "zdechunker", "Use the de-duplication engine chunker.", 13, false));
    add(*this, new boolflag(&inode, "inode", "Force inodes into dir elems.", 13, false));
    add(*this,
        new boolflag(&nowrapupcancel, "nowrapupcancel", "Do not cancel the wrap-up of the run.", 13, false));
    add(*this, new boolflag(&makeview, "makeview", "Make a view of backups.", 13, false));
    add(*this,
        new boolflag(&makeview_pluginmerge, "makeview-pluginmerge",
                     "Merge separate backups created by plug-in.", 13, false),
        nullptr, {"makeview_pluginmerge"});
    add(*this,
        new boolflag(&makeview_nosubsysteminfos, "makeview-nosubsysteminfos",
                     "Don't merge systeminfo's from each old backup.", 13, false),
        nullptr, {"makeview_nosubsysteminfos"});
    add(*this, new boolflag(&vqdobj, "vqdobj", "Treat the targets as server objects.", 13, false));
    add(*this, new boolflag(&exclude_fifos_on_restore, "exclude-fifos-on-restore",
                            "Do not restore named pipes (FIFOs).", 13, false));
    add(*this, new boolflag(&fennicki18n, "fennicki18n",
                            "Convert the names of Fennick streams between character sets.", 13, false));
    add(*this, new boolflag(&migrate_zq_continue, "migrate-zq-continue",
                            "Continue an interrupted migration to the appliance.", 13, false));
    add(*this,
        new boolflag(&calculate_dedup_reparsepoint_size, "calculate_dedup_reparsepoint_size",
                     "Calculate deduplicate reparse point size for Windows 2012 when doing optimized backup.",
                     13, false),
        nullptr, {"caculate_dedup_reparsepoint_size"});
    add(*this, new boolflag(&nfts_accurate_backup_size, "nfts_accurate_backup_size",
                            "Compute the exact size of NTFS backups.", 13, false));
    add(*this, new boolflag(&skip_search_zqrxml_for_dir, "skip-search-zqrxml-for-dir",
                            "Do not search the backup file list for directories.", 13, false));
    add(*this, new boolflag(&migrate_deep, "migrate-deep", "Migrate every backup of the chain.", 13, false));
    add(*this, new enumflag<utar_flags_enums::tidewrit_mode_type>(
                   &tidewrit_mode, "tidewrit-mode",
                   "Specify one of try_synthetic_full, force_level0_full, synthetic_full_only. Default:", 13,
                   utar_flags_enums::tidewrit_try_synthetic_full));
    add(*this, new backstateflag(&backupstate, "backupstate", "Specifies how to set state of backup.", 13, 2),
        "HOW", {"snapupstate"});
    add(*this, new bmcflag(&bmc, "bmc", "Specifies database mode of BMC backups and restores.", 13, 0), "DB");

    // help level 20
    add(*this,
        new listflag(&stream_out_excludes, "stream-out-excludes",
                     "Exclude files that match the PATTERN from being written to the container format going "
                     "to --media-out",
                     false, 20, empty),
        "PATTERN", {"native-format-list"});
    add(*this,
        new boolflag(&makeview_consolidate_containers, "makeview-consolidate-containers",
                     "Merge objects into a single container in newly created backup.", 20, false),
        nullptr, {"snapview-consolidate-containers"});
    add(*this, new boolflag(&report_activity, "report-activity",
                            "Report activity to the management console's user interface.", 20, true));

    // help level 22
    add(*this, new boolflag(&process_sysstate, "process-sysstate", "Process Windows System State backup.", 22,
                            true));
    add(*this, new boolflag(&nobackupsystem, "nobackupsystem",
                            "Do not back up files that have the system attribute set.", 22, false));
    add(*this, new boolflag(&nobackuphidden, "nobackuphidden",
                            "Do not back up files that have the hidden attribute set.", 22, false));
    add(*this, new boolflag(&notemporary, "notemporary",
                            "Do not back up files that have the temporary attribute set.", 22, false));
    add(*this, new boolflag(&usearchiveattr, "usearchiveattr", "Select files by their archive attribute.", 22,
                            false));
    add(*this, new boolflag(&resetarchive, "resetarchive", "Clear the archive attribute of backed-up files.",
                            22, false));

    // help level 23
    add(*this,
        new intflag(&readonly_retry_timeout, "readonly-retry-timeout",
                    "Number of seconds to retry before timing out on server read-only.", 23, 3600),
        "SECS", {"readonly_retry_timeout"});
    add(*this, new intflag(&maxviewentries, "maxviewentries",
                           "Maximum number of entries permitted in a view.", 23, 2000000));
    add(*this,
        new boolflag(&consolidate, "consolidate", "Do consolidation of atomics in messages.", 23, true));

    // help level 30
    add(*this,
        new longlongflag(&restoreoffset, "restoreoffset", "Offset of the first byte to restore.", 30, 0));
    add(*this, new longlongflag(&restorelength, "restorelength", "Number of bytes to restore.", 30, 0));
    add(*this, new doubleflag(&bytes_protected, "bytes-protected", "Number of bytes protected by the backup.",
                              30, 0.0));

    progname = "quillet";
    usagetext = ustring::sprintf("\nUsage:  %s <Task> [Options...]", progname.c_str());
}

utar_flags_info::~utar_flags_info() = default;

void *utar_flags_info::operator new(size_t size)
{
    return memman::getspace(size, "utar_flags_info");
}

void utar_flags_info::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "utar_flags_info");
}

void utar_flags_info::printhelpheader()
{
    printmsg("Tasks:\n");
    printmsg("-c, --create   \tCreate a new backup");
    printmsg("-x, --extract  \tExtract files from a backup");
    printmsg("-t, --list     \tShow contents of a backup");
    printmsg("    --backups  \tList available client backups");
    printmsg("    --delete   \tDelete one backup from the server");
    printmsg("    --showlog  \tShow session log of a backup");
    printmsg("    --validate \tVerify integrity of a backup");
    printmsg("\nOptions:");
}

int32_t utar_flags_info::defaulthashthreads(int32_t processors)
{
    return processors < 8 ? processors : (int32_t)(processors * 0.75);
}

bool utar_flags_info::setdefaults()
{
    hfsport = 27000;
    if (geteuid() == 0) permissions = true;
    depth = 2;
    vqdmaxatomchunksize = 65378;
    vqdmaxcompchunksize = 32691;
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
    hostname = lowerhostname();
    workorderid = noplugintext();
    acntver = 2;
    cpercent = 75;
    hashthreads = defaulthashthreads(onlineprocessors());
    save_ndmp_history = ustring();
    encrypt = "tls";
    encrypt_strength = "high";
    container_threshold = 90;
    disable_asset_multistreaming = false;
    return true;
}

void utar_flags_info::setcompressdefaults()
{
    double scale = vqdmaxatomchunksize / 65378.0;
    if (!wasgiven("threshold")) threshold = vqdmaxatomchunksize != 65378 ? (int32_t)(scale * 44000) : 44000;
    if (!wasgiven("minchunksize"))
        minchunksize = vqdmaxatomchunksize != 65378 ? (int32_t)(scale * 2000) : 2000;
}

bool utar_flags_info::usesstream() const
{
    return from_stdin || to_stdout || (create && streamformat_in != 0) || (extract && streamformat_out != 0);
}
