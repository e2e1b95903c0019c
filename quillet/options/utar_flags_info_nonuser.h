// utar_flags_info_nonuser: the fourth option table of the chain
// (zqr_config_flags <- utar_flags_info_nonuser <- utar_flags_info). It holds
// the options the engine's callers and maintainers use but that are not offered
// to users: values the calling programs pass (work orders, session tickets and
// attributes, browse, list and replication modes), diagnostics and
// statistics, test and fault-injection switches, tuning of chunking,
// connections, parallelism, prefetching and memory, NAS (NDMP) streams of
// several filers, MAPI mail items, extended-retention streams and volume
// freezing on Windows.
//
// Every option is registered plainly, without help sections or an
// environment variable; the sectioned help never lists them. The class is
// abstract: utar_flags_info supplies setdefaults and setcompressdefaults, and
// is the object the engine builds. The secret values (encodepassword,
// sessionticket, mapipassword) are masked in every listing.
//
// Thread safety: built and parsed by one thread during start-up; read without
// locks afterwards.
#pragma once

#include "quillet/options/zqr_config_flags.h"

#include <stdint.h>

class utar_flags_info_nonuser : public zqr_config_flags
{
  public:
    // The appliance table, then this table's options.
    utar_flags_info_nonuser();
    ~utar_flags_info_nonuser() override;

    // Fills the defaults that depend on the host and the other tables; run
    // before any option source is parsed. True.
    virtual bool setdefaults() = 0;
    // Derives the chunking defaults of compressed backups (options not given).
    virtual void setcompressdefaults() = 0;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    // ---- variables of options the main table registers ----
    int32_t count;              // count
    bool nobackupsystem;        // nobackupsystem
    bool nobackuphidden;        // nobackuphidden
    bool notemporary;           // notemporary
    bool restorewfp;            // restorewfp
    bool restorehidden;         // restorehidden
    bool restoreshortnames;     // restoreshortnames
    bool usearchiveattr;        // usearchiveattr
    bool resetarchive;          // resetarchive
    bool process_sysstate;      // process-sysstate
    bool xmlunentitifyvqdpaths; // xmlunentitifyvqdpaths

    // Special handling of Office XML (zip) documents by the sticky chunker.
    // No option sets it, so the handling stays off.
    bool officezipchunking;

    // ---- options, by help level, in registration order ----
    // (multicore, bigdirslotlimit, freezewait, freezemaxsize, freezetimeout,
    // freezeignoreversions and freezevss are obsolete and bound to nothing.)

    // help level 2
    ustring liboqctl_path; // liboqctl_path (alias liboqctl-path)

    // help level 12
    bool ping;                   // ping
    bool validate_network;       // validate-network
    bool short_output;           // short-output (alias short_output)
    bool web_format;             // web-format (alias web_format)
    bool search_format;          // search-format (alias search_format)
    bool internal;               // internal
    bool check_stdin_path;       // check-stdin-path
    bool replicate_reportonly;   // replicate-reportonly
    bool diff_equivalence;       // diff-equivalence
    bool partial_overwrite;      // partial-overwrite
    int32_t diff_sequencenumber; // diff-sequencenumber (aliases diff-labelnumber, diff_sequencenumber,
                                 // diff_labelnumber)
    ustring label_pattern;       // label-pattern
    ustring progresslog;         // progresslog
    ustring sessionticket;       // sessionticket
    ustring workorder;           // workorder

    // help level 13
    bool alldc;                            // alldc
    bool allnodes;                         // allnodes
    bool nearest;                          // nearest
    bool mapipst;                          // mapipst
    bool raw;                              // raw
    bool checkrestoresize;                 // checkrestoresize
    bool allbackups;                       // allbackups (alias allsnapups)
    bool portable_encoding;                // portable-encoding
    bool noroothash;                       // noroothash
    bool dumplittle;                       // dumplittle
    bool dumpnetapp_acls;                  // dumpnetapp_acls
    bool ndmpcontrol;                      // ndmpcontrol
    bool ontap73acls;                      // ontap73acls
    bool fennick_qlx_oruvel_enhancements;  // fennick-qlx-oruvel-enhancements (aliases brackel,
                                           // fennick-oruvel-enhancements)
    bool browse_fs;                        // browse-fs
    bool avoid_progress_dst_messages;      // avoid-progress-dst-messages
    bool regenerate_inode2hash;            // regenerate-inode2hash
    bool suppress_leading_path_elements;   // suppress-leading-path-elements
    bool force_expires;                    // force-expires
    bool inctiered;                        // inctiered
    bool ignore_garnetta_case_errors;      // ignore-garnetta-case-errors
    bool fast_netapp_browse;               // fast-netapp-browse
    bool delete_sessionticket;             // delete_sessionticket
    bool noduplicatepaths;                 // noduplicatepaths
    bool tarstream_use_native_upaths;      // tarstream-use-native-upaths (alias tarstream_use_native_upaths)
    bool archive_unfiltered_data;          // archive-unfiltered-data
    bool account_metadata;                 // account-metadata
    bool xdrdata_conforming_stream;        // xdrdata_conforming_stream (alias xdrdata-conforming-stream)
    bool restorerootdir;                   // restorerootdir
    bool no_toplevel_container;            // no-toplevel-container
    bool dto_passthru;                     // dto-passthru
    bool dto_exportstream;                 // dto-exportstream
    bool dto_partialimport;                // dto-partialimport
    bool vesk_resurrect;                   // vesk-resurrect
    bool restore_backup_createtime;        // restore-backup-createtime
    bool restore_backup_expirestime;       // restore-backup-expirestime
    bool allowchangeblockfilesizeincrease; // allowchangeblockfilesizeincrease
    bool allowpluginmergeduplicatepaths;   // allowpluginmergeduplicatepaths
    bool opensslsha1;                      // opensslsha1
    bool report_targets_done;              // report-targets-done (alias report_targets_done)
    bool netapp_raw;                       // netapp-raw (alias netapp_raw)
    bool migrate_err_inject;               // migrate-err-inject
    int32_t controlport;                   // controlport
    int32_t size;                          // size
    int32_t pluginport;                    // pluginport
    int32_t pidnum;                        // pidnum
    int32_t netapp_browse_threshold;       // netapp-browse-threshold
    int32_t max_sysinfo_chain_length;      // max-sysinfo-chain-length
    int32_t capacity_match_bits;           // capacity-match-bits
    int32_t loglifetime;                   // loglifetime
    int32_t output_classtee;               // output_classtee
    int32_t debug_classtee;                // debug_classtee
    int32_t xdrdata_bufsize;               // xdrdata_bufsize
    int32_t xdrobjs_per_dir;               // xdrobjs_per_dir
    int32_t morphfactor;                   // morphfactor
    int32_t export_basefile_count;         // export-basefile-count
    int32_t export_basefile_minsize;       // export-basefile-minsize
    int64_t
        dirlisting_limit; // dirlisting-limit (aliases fennick-dirlisting-limit, fennick-qlx-dirlisting-limit)
    int64_t start_timestamp;          // start-timestamp
    ustring mapiserver;               // mapiserver
    ustring mapimailbox;              // mapimailbox
    ustring pidname;                  // pidname
    ustring widimage;                 // widimage
    ustring backup_prefix;            // backup-prefix
    ustring save_ndmp_history;        // save_ndmp_history
    ustring ndmp_history_pipe;        // ndmp_history_pipe
    ustring ndmp_prefix;              // ndmp-prefix
    ustring dto_stream;               // dto-stream
    ustring filerosver;               // filerosver
    ustring encodepassword;           // encodepassword
    ustring mergedir;                 // mergedir
    ustring changeblockmap;           // changeblockmap
    stringlist commentfile;           // commentfile
    stringlist kbx_flags;             // kbx-flags
    stringlist sessionattr;           // sessionattr
    stringlist outofstream_patterns;  // outofstream-patterns
    stringlist downgrade_error_codes; // downgrade-error-codes

    // help level 20
    bool mapi;                // mapi
    ustring mapiprofile;      // mapiprofile
    ustring mapipassword;     // mapipassword
    stringlist no_query_vols; // no-query-vols

    // help level 21
    bool chunkstats;     // chunkstats
    bool windebug;       // windebug
    bool statistics;     // statistics (alias stats)
    bool comstats;       // comstats
    bool showhash;       // showhash
    int32_t end;         // end
    int32_t start;       // start
    int32_t filestats;   // filestats
    int32_t filestatmin; // filestatmin
    int32_t status;      // status

    // help level 22
    bool degenerate;                       // degenerate
    bool ignorerwxmapping;                 // ignorerwxmapping
    bool ignoreacls;                       // ignoreacls (alias ignorewinperms)
    bool ignoredefaultexcludes;            // ignoredefaultexcludes
    bool ignoreispresent;                  // ignoreispresent
    bool enable_checkbackup;               // enable-checkbackup (alias enable_checkbackup)
    bool nohiddendir;                      // nohiddendir
    bool oktoclear;                        // oktoclear
    bool permissions;                      // permissions
    bool samechunk;                        // samechunk
    bool level0;                           // level0
    bool udp;                              // udp
    bool unknown_okay;                     // unknown-okay
    bool nomachinedesc;                    // nomachinedesc
    bool refcheck;                         // refcheck
    bool itemizesecurityloss;              // itemizesecurityloss
    bool senddata;                         // senddata (alias dog)
    bool nohashrestdata;                   // nohashrestdata
    bool keeponerror;                      // keeponerror
    bool memmap;                           // memmap
    int32_t degenerate_mode;               // degenerate-mode
    int32_t checkbackup_login_timeoutsecs; // checkbackup_login_timeoutsecs
    int32_t randchunk;                     // randchunk
    int32_t randseed;                      // randseed

    // help level 23
    bool adechunker;                   // adechunker
    bool disableforcefreezemountpoint; // disableforcefreezemountpoint
    bool fennick_qlx_streamslices;     // fennick-qlx-streamslices
    int32_t blocksize;                 // blocksize
    int32_t depth;                     // depth
    int32_t maxconn;                   // maxconn
    int32_t maxpending;                // maxpending
    int32_t maxmaxpending;             // maxmaxpending
    int32_t maxintpending;             // maxintpending
    int32_t maxparallelfiles;          // maxparallelfiles
    int32_t maxopenfiles;              // maxopenfiles
    int32_t maxopendirs;               // maxopendirs
    int32_t maxpipedepth;              // maxpipedepth
    int32_t restcompmax;               // restcompmax
    int32_t restcompdirmax;            // restcompdirmax
    int32_t restcompdirchainthresh;    // restcompdirchainthresh
    int32_t ndmpmemthrottlethresh;     // ndmpmemthrottlethresh
    int32_t numconns;                  // numconns
    int32_t numports;                  // numports
    int32_t numthreads;                // numthreads
    int32_t hashthreads;               // hashthreads
    int32_t threshold;                 // threshold
    int32_t compthreshold;             // compthreshold
    int32_t dirthreshold;              // dirthreshold
    int32_t bigdirgroup;               // bigdirgroup
    int32_t fixedatomsize;             // fixedatomsize
    int32_t fixedcomposite;            // fixedcomposite
    int32_t migratethreshold;          // migratethreshold
    int32_t maxchunksize;              // maxchunksize
    int32_t minchunksize;              // minchunksize
    int32_t mincompsize;               // mincompsize
    int32_t mindirsize;                // mindirsize
    int32_t cpercent;                  // cpercent
    int32_t clevel;                    // clevel
    int32_t maxprefetchers;            // maxprefetchers
    int32_t maxprefetchmb;             // maxprefetchmb
    int32_t maxprefetchfilesize;       // maxprefetchfilesize
    int32_t maxcachesize;              // maxcachesize
    int32_t browse_timeout;            // browse-timeout
    int32_t max_same_msgs;             // max-same-msgs
    int32_t excessive_memory_mb;       // excessive-memory-mb
    int32_t msg_retry_timeout;         // msg-retry-timeout
    int32_t acl_data_threshold;        // acl-data-threshold (alias acldata-threshold)
    int32_t restore_prefetch;          // restore-prefetch
    int32_t restore_buffer_size;       // restore-buffer-size
    int32_t filecyclethrottlethresh;   // filecyclethrottlethresh
    double maxfilesize;                // maxfilesize
    stringlist freezeexcludevolume;    // freezeexcludevolume
    stringlist freezeexcludedevice;    // freezeexcludedevice
    int32_t compress;                  // compress
    int32_t freezemethod;              // freezemethod
    int32_t rechunk;                   // rechunk
};
