// utar_flags_info: the complete option set of one run of the archiving engine
// quillet, the last class of the chain uflags <- uflags_ext <-
// client_config_flags <- flags_account <- zqr_config_flags <-
// utar_flags_info_nonuser <- utar_flags_info. One object holds the options of
// all five tables; this class adds the options a user of the archiving
// command sees: the tasks (create, extract, list, ...), the selection of
// backups and files, restore policies, streams and containers, run scripts,
// the change-journal (Tidewrit) tasks, thresholds and quotas.
//
// A run builds the object, calls setdefaults (host- and table-dependent
// defaults), then parses its option sources; a compressed backup calls
// setcompressdefaults after parsing. Where a default must not override a
// user's choice, code asks wasgiven.
//
// Thread safety: built, given its defaults and parsed on one thread before
// the run starts its threads; read without locks afterwards.
#pragma once

#include "quillet/base/pluginid.h"
#include "quillet/options/streamflags.h"
#include "quillet/options/utar_flags_enums.h"
#include "quillet/options/utar_flags_info_nonuser.h"

#include <stdint.h>

class utar_flags_info : public utar_flags_info_nonuser
{
  public:
    // Every table's options; the program name "quillet" and its usage line.
    utar_flags_info();
    ~utar_flags_info() override;

    // The task list at the head of the help listing.
    void printhelpheader() override;
    // hfsport, permissions (when running as root), depth, the chunking
    // sizes, oktoclear, alldc, allnodes, maxpending, hostname, workorderid,
    // acntver, cpercent, hashthreads, save_ndmp_history, encrypt,
    // encrypt-strength, container_threshold, disable-asset-multistreaming.
    // True.
    bool setdefaults() override;
    // threshold and minchunksize for a compressed backup, scaled to the
    // server's largest atomic chunk, unless they were given.
    void setcompressdefaults() override;
    // The run reads its backup from a stream or writes its output to one:
    // from-stdin, to-stdout, create with streamformat-in, or extract with
    // streamformat-out.
    bool usesstream() const;

    // The hashing threads for a host with processors online processors:
    // all of them below 8, else three quarters.
    static int32_t defaulthashthreads(int32_t processors);

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    uint32_t vqdmaxatomchunksize; // largest atomic chunk the server accepts; 0 until setdefaults
    uint32_t vqdmaxcompchunksize; // largest composite chunk; 0 until setdefaults
    // The run's plug-in id: empty until the backup run fills it in; no option
    // is bound to it.
    ::pluginid pluginid;
    // Handling of names over the length limit from the work order (0, 1 or 2);
    // no option is bound to it.
    int32_t filenamelimit = 0;
    // The NAS asset is backed up from its change list; no option is bound to it.
    bool naschangelist = false;

    // ---- options, by help level, in registration order ----
    // (count, restorehidden, restoreshortnames, restorewfp, process-sysstate,
    // xmlunentitifyvqdpaths, nobackupsystem, nobackuphidden, notemporary,
    // usearchiveattr and resetarchive write variables of the non-user table.)

    // help level 2
    bool showlog;                            // showlog (alias showcomment)
    bool testwfp;                            // testwfp
    bool tidewrit_list;                      // tidewrit-list
    bool twjournalmaint;                     // twjournalmaint
    bool dereference;                        // dereference (alias h)
    bool force;                              // force
    bool tidewrit_convert;                   // tidewrit-convert
    bool skip_high_latency;                  // skip-high-latency
    bool existing_dir_aclrestore;            // existing-dir-aclrestore (alias aclrestore)
    bool dynamic;                            // dynamic
    bool no_recursion;                       // no-recursion
    bool one_file_system;                    // one-file-system (alias l)
    bool preservepaths;                      // preservepaths
    bool restore_acls_only;                  // restore-acls-only
    bool to_stdout;                          // to-stdout (alias O)
    bool from_stdin;                         // from-stdin
    bool exclude_non_critical_dynamic_disks; // exclude-non-critical-dynamic-disks; also
                                             // exclude-non-critical-dynamic-disk
    bool dr_exclude_win32_services_files; // dr_exclude_win32_services_files; also ignore-third-party-services
    bool vss_ignore_missing_windows_files;  // vss_ignore_missing_windows_files; also ignore-missing-vss-files
    bool restoreatreboot;                   // restoreatreboot
    bool onlinefsrestore;                   // onlinefsrestore
    bool preserve_hardlinks;                // preserve-hardlinks
    bool totals;                            // totals
    bool checkisalreadyrestored;            // checkisalreadyrestored
    bool skip_set_location;                 // skip_set_location
    bool disable_asset_multistreaming;      // disable-asset-multistreaming
    bool enable_asset_parallelism;          // enable-asset-parallelism (the backup program's)
    bool enable_fcow;                       // enable-fcow (the backup program's)
    bool continue_On_Access_Denied;         // continue-On-Access-Denied
    bool incr_Optimization;                 // incr-Optimization
    bool continue_On_Acl_Denied;            // continue-On-Acl-Denied
    bool persist_skipped_items;             // persist-skipped-items
    bool retain_metarec;                    // retain-metarec
    bool ignore_inaccessible_assets;        // ignore-inaccessible-assets
    bool system_state_only;                 // system-state-only
    stringlist tidewrit_config;             // tidewrit-config
    stringlist tidewrit_unconfig;           // tidewrit-unconfig
    stringlist twjournalmaintlist;          // twjournalmaintlist
    stringlist forcefs;                     // forcefs
    stringlist ignorefs;                    // ignorefs
    stringlist exclude;                     // exclude
    stringlist include;                     // include
    stringlist zqr_exempt;                  // zqr-exempt
    stringlist pathmap;                     // pathmap
    stringlist run_at_start;                // run-at-start (alias run_at_start)
    stringlist run_at_start_clauses;        // run-at-start-clauses (alias run_at_start_clauses)
    stringlist run_after_freeze;            // run-after-freeze (alias run_after_freeze)
    stringlist run_after_freeze_clauses;    // run-after-freeze-clauses (alias run_after_freeze_clauses)
    stringlist run_at_end;                  // run-at-end (alias run_at_end)
    stringlist run_at_end_clauses;          // run-at-end-clauses (alias run_at_end_clauses)
    ustring twjournalmaintdate;             // twjournalmaintdate
    ustring directory;                      // directory (alias C)
    ustring label;                          // label (alias f)
    ustring saveset_id;                     // saveset-id
    ustring rec_path;                       // rec_path
    ustring ss_path;                        // ss_path
    ustring target;                         // target
    ustring after;                          // after
    ustring before;                         // before
    ustring exclude_from;                   // exclude-from (aliases X, exclude_from)
    ustring include_from;                   // include-from (alias include_from)
    ustring zqr_exempt_from;                // zqr-exempt-from (alias zqrblock_from)
    int32_t sequencenumber;                 // sequencenumber (alias labelnumber)
    int32_t libzq_instance;                 // libzq_instance
    int32_t max_entries;                    // max-entries (alias maxentries)
    int32_t within;                         // within
    int32_t restore_sparse_threshold;       // restore-sparse-threshold
    int32_t reparse_limit;                  // reparse-limit (alias reparse_limit)
    int32_t media_in_size;                  // media-in-size
    int32_t pausetimeout;                   // pausetimeout
    int32_t hard_quota_limit;               // hard-quota-limit
    int32_t soft_quota_limit;               // soft-quota-limit
    int32_t threshold_generation;           // threshold-generation
    int32_t container_threshold;            // container_threshold
    int32_t metarec_expiry_days;            // metarec-expiry-days
    int32_t existing_file_overwrite_option; // existing-file-overwrite-option (alias overwrite); also
                                            // keep-old-files
    int32_t open_file_restore_option;       // open-file-restore-option
    int32_t streamformat;                   // streamformat; also tarfile, paxformat, dumpformat
    int32_t streamformat_in;                // streamformat-in
    int32_t streamformat_out;               // streamformat-out

    // help level 11
    bool run_at_start_exit;     // run-at-start-exit
    bool run_at_end_exit;       // run-at-end-exit
    bool run_after_freeze_exit; // run-after-freeze-exit
    ustring blkref;             // blkref

    // help level 13
    ustring fwdquoralinkdir;                // fwdquoralinkdir
    ustring fwdquoralinkbindir;             // fwdquoralinkbindir
    ustring fwdquoralinklibs;               // fwdquoralinklibs
    ustring fwdquoralinklogsdir;            // fwdquoralinklogsdir
    ustring fwdquoralinktmpdir;             // fwdquoralinktmpdir
    ustring fwdquoralinkconfigdir;          // fwdquoralinkconfigdir
    ustring fwdquoralinksettingsdir;        // fwdquoralinksettingsdir
    ustring fwdquoralinkkeycofferdir;       // fwdquoralinkkeycofferdir
    ustring job_id;                         // job id
    ustring retention_time;                 // retention time
    ustring snap_id;                        // snap id
    ustring basesnapup_inodetable_path;     // basesnapup_inodetable_path (alias basesnapup-inodetable-path)
    ustring backuptag;                      // backuptag
    ustring backup_validation_script;       // backup-validation-script
    ustring stream;                         // stream (aliases tarfilename, dumpfilename); also streamfd
    ustring teeinstream;                    // teeinstream
    ustring teeoutstream;                   // teeoutstream
    ustring exp_delta;                      // exp-delta
    ustring proxycid;                       // proxycid
    int32_t backup_level;                   // backup_level
    int32_t cpu_throttle;                   // cpu-throttle
    int32_t stream_timeoutsecs;             // stream_timeoutsecs (alias stream-timeoutsecs)
    int32_t stream_blocksize;               // stream_blocksize
    int32_t force_qmv_eventcode;            // force_qmv_eventcode
    int32_t zqr_threshold;                  // zqr-threshold
    int64_t chunkersize;                    // chunkersize
    int32_t verify_runs;                    // verify-runs
    int64_t backuptime;                     // backuptime (alias snapuptime)
    double net_throttle;                    // net-throttle (alias throttle)
    stringlist expiration_policy;           // expiration-policy
    bool create;                            // create (alias c)
    bool extract;                           // extract (aliases x, get)
    bool list;                              // list (alias t)
    bool backups;                           // backups (alias snapups); also archives
    bool history;                           // history
    bool validate;                          // validate
    bool fakeprogress;                      // fakeprogress
    bool forcewo;                           // forcewo (alias force-wo)
    bool deletebackups;                     // delete
    bool incremental;                       // incremental
    bool noinodetable;                      // noinodetable
    bool detect_acl_changes;                // detect-acl-changes
    bool hiddenbackup;                      // hiddenbackup (alias hiddensnapup)
    bool online_system_state;               // online-system-state (alias vss)
    bool warn_on_missing_target;            // warn-on-missing-target
    bool case_sensitive;                    // case_sensitive
    bool replicate;                         // replicate
    bool zdechunker;                        // zdechunker
    bool inode;                             // inode
    bool nowrapupcancel;                    // nowrapupcancel
    bool makeview;                          // makeview
    bool makeview_pluginmerge;              // makeview-pluginmerge (alias makeview_pluginmerge)
    bool makeview_nosubsysteminfos;         // makeview-nosubsysteminfos (alias makeview_nosubsysteminfos)
    bool vqdobj;                            // vqdobj
    bool exclude_fifos_on_restore;          // exclude-fifos-on-restore
    bool fennicki18n;                       // fennicki18n
    bool migrate_zq_continue;               // migrate-zq-continue
    bool calculate_dedup_reparsepoint_size; // calculate_dedup_reparsepoint_size (alias
                                            // caculate_dedup_reparsepoint_size)
    bool nfts_accurate_backup_size;         // nfts_accurate_backup_size
    bool skip_search_zqrxml_for_dir;        // skip-search-zqrxml-for-dir
    bool migrate_deep;                      // migrate-deep
    utar_flags_enums::tidewrit_mode_type tidewrit_mode; // tidewrit-mode
    int32_t backupstate;                                // backupstate (alias snapupstate)
    int32_t bmc;                                        // bmc

    // help level 20
    stringlist stream_out_excludes;       // stream-out-excludes (alias native-format-list)
    bool makeview_consolidate_containers; // makeview-consolidate-containers (alias
                                          // snapview-consolidate-containers)
    bool report_activity;                 // report-activity

    // help level 23
    int32_t readonly_retry_timeout; // readonly-retry-timeout (alias readonly_retry_timeout)
    int32_t maxviewentries;         // maxviewentries
    bool consolidate;               // consolidate

    // help level 30
    int64_t restoreoffset;  // restoreoffset
    int64_t restorelength;  // restorelength
    double bytes_protected; // bytes-protected
};
