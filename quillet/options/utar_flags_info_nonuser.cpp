// The non-user option table: the options of the engine's callers and
// maintainers, registered plainly.
#include "quillet/options/utar_flags_info_nonuser.h"

#include "quillet/base/memman.h"
#include "quillet/options/compflag.h"
#include "quillet/options/flagkinds.h"
#include "quillet/options/optiontable.h"

using optiontable::add;

utar_flags_info_nonuser::utar_flags_info_nonuser()
    : count(0), nobackupsystem(false), nobackuphidden(false), notemporary(false), restorewfp(false),
      restorehidden(false), restoreshortnames(false), usearchiveattr(false), resetarchive(false),
      process_sysstate(false), xmlunentitifyvqdpaths(false), officezipchunking(false), ping(false),
      validate_network(false), short_output(false), web_format(false), search_format(false), internal(false),
      check_stdin_path(false), replicate_reportonly(false), diff_equivalence(false), partial_overwrite(false),
      diff_sequencenumber(0), alldc(false), allnodes(false), nearest(false), mapipst(false), raw(false),
      checkrestoresize(false), allbackups(false), portable_encoding(false), noroothash(false),
      dumplittle(false), dumpnetapp_acls(false), ndmpcontrol(false), ontap73acls(false),
      fennick_qlx_oruvel_enhancements(false), browse_fs(false), avoid_progress_dst_messages(false),
      regenerate_inode2hash(false), suppress_leading_path_elements(false), force_expires(false),
      inctiered(false), ignore_garnetta_case_errors(false), fast_netapp_browse(false),
      delete_sessionticket(false), noduplicatepaths(false), tarstream_use_native_upaths(false),
      archive_unfiltered_data(false), account_metadata(false), xdrdata_conforming_stream(false),
      restorerootdir(false), no_toplevel_container(false), dto_passthru(false), dto_exportstream(false),
      dto_partialimport(false), vesk_resurrect(false), restore_backup_createtime(false),
      restore_backup_expirestime(false), allowchangeblockfilesizeincrease(false),
      allowpluginmergeduplicatepaths(false), opensslsha1(false), report_targets_done(false),
      netapp_raw(false), migrate_err_inject(false), controlport(0), size(0), pluginport(0), pidnum(0),
      netapp_browse_threshold(0), max_sysinfo_chain_length(0), capacity_match_bits(0), loglifetime(0),
      output_classtee(0), debug_classtee(0), xdrdata_bufsize(0), xdrobjs_per_dir(0), morphfactor(0),
      export_basefile_count(0), export_basefile_minsize(0), dirlisting_limit(0), start_timestamp(0),
      mapi(false), chunkstats(false), windebug(false), statistics(false), comstats(false), showhash(false),
      end(0), start(0), filestats(0), filestatmin(0), status(0), degenerate(false), ignorerwxmapping(false),
      ignoreacls(false), ignoredefaultexcludes(false), ignoreispresent(false), enable_checkbackup(false),
      nohiddendir(false), oktoclear(false), permissions(false), samechunk(false), level0(false), udp(false),
      unknown_okay(false), nomachinedesc(false), refcheck(false), itemizesecurityloss(false), senddata(false),
      nohashrestdata(false), keeponerror(false), memmap(false), degenerate_mode(0),
      checkbackup_login_timeoutsecs(0), randchunk(0), randseed(0), adechunker(false),
      disableforcefreezemountpoint(false), fennick_qlx_streamslices(false), blocksize(0), depth(0),
      maxconn(0), maxpending(0), maxmaxpending(0), maxintpending(0), maxparallelfiles(0), maxopenfiles(0),
      maxopendirs(0), maxpipedepth(0), restcompmax(0), restcompdirmax(0), restcompdirchainthresh(0),
      ndmpmemthrottlethresh(0), numconns(0), numports(0), numthreads(0), hashthreads(0), threshold(0),
      compthreshold(0), dirthreshold(0), bigdirgroup(0), fixedatomsize(0), fixedcomposite(0),
      migratethreshold(0), maxchunksize(0), minchunksize(0), mincompsize(0), mindirsize(0), cpercent(0),
      clevel(0), maxprefetchers(0), maxprefetchmb(0), maxprefetchfilesize(0), maxcachesize(0),
      browse_timeout(0), max_same_msgs(0), excessive_memory_mb(0), msg_retry_timeout(0),
      acl_data_threshold(0), restore_prefetch(0), restore_buffer_size(0), filecyclethrottlethresh(0),
      maxfilesize(0.0), compress(0), freezemethod(0), rechunk(0)
{
    const ustring empty;

    // help level 2
    add(*this,
        new pathflag(&liboqctl_path, "liboqctl_path",
                     "Load the shared library, liboqctl. Include the file extension.", 2, empty),
        "PATH", {"liboqctl-path"});

    // help level 12
    add(*this, new boolflag(&ping, "ping", "Check that the server answers, then exit.", 12, false));
    add(*this, new boolflag(&validate_network, "validate-network",
                            "Check the network connection to the server.", 12, false));
    add(*this, new boolflag(&short_output, "short-output", "Generate shorter output.", 12, false), nullptr,
        {"short_output"});
    add(*this, new boolflag(&web_format, "web-format", "Put output in web parsable form.", 12, false),
        nullptr, {"web_format"});
    add(*this, new boolflag(&search_format, "search-format", "Put output in web parsable form.", 12, false),
        nullptr, {"search_format"});
    add(*this, new boolflag(&internal, "internal", "Include internal elements in listings.", 12, false));
    add(*this, new boolflag(&check_stdin_path, "check-stdin-path",
                            "Check that file name used with --from-stdin exists.", 12, true));
    add(*this, new boolflag(&replicate_reportonly, "replicate-reportonly",
                            "Report what a replication would copy without copying it.", 12, false));
    add(*this, new boolflag(&diff_equivalence, "diff-equivalence",
                            "Report elements that are equivalent when comparing backups.", 12, false));
    add(*this, new boolflag(&partial_overwrite, "partial-overwrite",
                            "Overwrite only the changed parts of existing files on restore.", 12, false));
    add(*this,
        new intflag(&diff_sequencenumber, "diff-sequencenumber",
                    "Specify the backup sequence number for comparison.", 12, 0, 0, 0),
        nullptr, {"diff-labelnumber", "diff_sequencenumber", "diff_labelnumber"});
    add(*this,
        new stringflag(&label_pattern, "label-pattern", "Select backups whose label matches PATTERN.", 12,
                       empty),
        "PATTERN");
    add(*this, new stringflag(&progresslog, "progresslog",
                              "File that receives the progress messages of the run.", 12, empty));
    add(*this, new hiddenstringflag(&sessionticket, "sessionticket",
                                    "Management console-supplied session ticket.", 12, empty));
    add(*this,
        new pathflag(&workorder, "workorder",
                     "File that contains a management console-supplied work request. NOTE: Specify "
                     "--workorder from the command line. Do not include --workorder in a flagfile.",
                     12, empty),
        "FILE");

    // help level 13
    add(*this, new boolflag(&alldc, "alldc", "Use every data node of the server.", 13, false));
    add(*this, new boolflag(&allnodes, "allnodes", "Query every node of the server.", 13, false));
    add(*this, new boolflag(&nearest, "nearest", "Prefer the nearest data node of the server.", 13, false));
    add(*this, new boolflag(&mapipst, "mapipst", "Store MAPI items in PST form.", 13, false));
    add(*this, new boolflag(&raw, "raw", "Read and write data in raw form.", 13, false));
    add(*this, new boolflag(&checkrestoresize, "checkrestoresize",
                            "Make sure there is enough room on the disk for the restore before starting.", 13,
                            true));
    add(*this, new boolflag(&allbackups, "allbackups", "Replicate all backups on source server.", 13, false),
        nullptr, {"allsnapups"});
    add(*this, new boolflag(&portable_encoding, "portable-encoding",
                            "Store names in a portable character encoding.", 13, false));
    add(*this,
        new boolflag(&noroothash, "noroothash", "Do not record the root hash of the backup.", 13, false));
    add(*this, new boolflag(&dumplittle, "dumplittle", "Read NDMP dump streams in little-endian byte order.",
                            13, false));
    add(*this, new boolflag(&dumpnetapp_acls, "dumpnetapp_acls",
                            "Generate a dump file with NetApp ACLs. (Deprecated)", 13, true));
    add(*this, new boolflag(&ndmpcontrol, "ndmpcontrol", "Accept NDMP control messages on the data stream.",
                            13, false));
    add(*this, new boolflag(&ontap73acls, "ontap73acls", "Support for NetApp OnTap 7.3 ACLs.", 13, true));
    add(*this,
        new boolflag(&fennick_qlx_oruvel_enhancements, "fennick-qlx-oruvel-enhancements",
                     "Enable support for Fennick and QLX Oruvel enhancements.", 13, false),
        nullptr, {"brackel", "fennick-oruvel-enhancements"});
    add(*this,
        new boolflag(&browse_fs, "browse-fs", "Browse the file system instead of a backup.", 13, false));
    add(*this, new boolflag(&avoid_progress_dst_messages, "avoid-progress-dst-messages",
                            "Do not send progress messages to the destination server.", 13, false));
    add(*this, new boolflag(&regenerate_inode2hash, "regenerate-inode2hash",
                            "Rebuild the inode to hash table of the base backup.", 13, false));
    add(*this, new boolflag(&suppress_leading_path_elements, "suppress-leading-path-elements",
                            "Remove the leading path elements common to all targets.", 13, false));
    add(*this, new boolflag(&force_expires, "force-expires",
                            "Apply the expiration even when the backup already has one.", 13, false));
    add(*this, new boolflag(&inctiered, "inctiered", "Include tiered backups in listings.", 13, false));
    add(*this, new boolflag(&ignore_garnetta_case_errors, "ignore-garnetta-case-errors",
                            "Ignore name case conflicts in Garnetta streams.", 13, false));
    add(*this, new boolflag(&fast_netapp_browse, "fast-netapp-browse",
                            "Browse NetApp backups without complete element data.", 13, false));
    add(*this, new boolflag(&delete_sessionticket, "delete_sessionticket",
                            "Delete session ticket after operation.", 13, true));
    add(*this, new boolflag(&noduplicatepaths, "noduplicatepaths", "The stream holds no duplicate paths.", 13,
                            false));
    add(*this,
        new boolflag(&tarstream_use_native_upaths, "tarstream-use-native-upaths",
                     "Use native upath objects when parsing tar or PAX streams.", 13, true),
        nullptr, {"tarstream_use_native_upaths"});
    add(*this, new boolflag(&archive_unfiltered_data, "archive-unfiltered-data",
                            "Store the stream data without filtering it.", 13, false));
    add(*this, new boolflag(&account_metadata, "account-metadata", "Record account metadata with the backup.",
                            13, false));
    add(*this,
        new boolflag(&xdrdata_conforming_stream, "xdrdata_conforming_stream",
                     "Objects and associated metadata in XDR stream have a well-nested directory walk and no "
                     "duplicate paths.",
                     13, true),
        nullptr, {"xdrdata-conforming-stream"});
    add(*this, new boolflag(&restorerootdir, "restorerootdir",
                            "Restore the attributes of the root directory.", 13, false));
    add(*this, new boolflag(&no_toplevel_container, "no-toplevel-container",
                            "Do not create a top-level container for the backup.", 13, false));
    add(*this, new boolflag(&dto_passthru, "dto-passthru", "Pass the data-transfer stream through unchanged.",
                            13, false));
    add(*this, new boolflag(&dto_exportstream, "dto-exportstream",
                            "Write the backup as a data-transfer export stream.", 13, false));
    add(*this, new boolflag(&dto_partialimport, "dto-partialimport", "Accept a partial data-transfer import.",
                            13, false));
    add(*this, new boolflag(&vesk_resurrect, "vesk-resurrect", "Bring back elements of expired backups.", 13,
                            false));
    add(*this, new boolflag(&restore_backup_createtime, "restore-backup-createtime",
                            "Restore the creation time of the backup.", 13, false));
    add(*this, new boolflag(&restore_backup_expirestime, "restore-backup-expirestime",
                            "Restore the expiration time of the backup.", 13, false));
    add(*this, new boolflag(&allowchangeblockfilesizeincrease, "allowchangeblockfilesizeincrease",
                            "Allow files restored from change blocks to grow.", 13, false));
    add(*this, new boolflag(&allowpluginmergeduplicatepaths, "allowpluginmergeduplicatepaths",
                            "Allow duplicate paths when merging plug-in backups.", 13, false));
    add(*this,
        new boolflag(&opensslsha1, "opensslsha1", "Compute hashes with the TLS library's SHA-1.", 13, false));
    add(*this,
        new boolflag(&report_targets_done, "report-targets-done",
                     "Send a notification message when each target is completed", 13, false),
        nullptr, {"report_targets_done"});
    add(*this,
        new boolflag(&netapp_raw, "netapp-raw", "Restore NetApp raw files (as saved in backup)", 13, false),
        nullptr, {"netapp_raw"});
    add(*this, new boolflag(&migrate_err_inject, "migrate-err-inject", "Inject errors into migration (test).",
                            13, false));
    add(*this, new intflag(&controlport, "controlport", "Port of the control connection.", 13, 0, 0, 0),
        "PORT");
    add(*this, new intflag(&size, "size", "Expected size of the stream in bytes.", 13, 0, 0, 0), "BYTES");
    add(*this, new intflag(&pluginport, "pluginport", "Port of the plug-in connection.", 13, 0, 0, 0),
        "PORT");
    add(*this, new intflag(&pidnum, "pidnum", "Plug-in number that the options apply to.", 13, 0, 0, 0));
    add(*this,
        new intflag(&netapp_browse_threshold, "netapp-browse-threshold",
                    "Number of elements to display complete data for when listing an archive. (--list)", 13,
                    10000, 0, 0));
    add(*this, new intflag(&max_sysinfo_chain_length, "max-sysinfo-chain-length",
                           "Number of previous .system_info's to keep (incremental) (-1 for infinite)", 13,
                           365, 0, 0));
    add(*this,
        new intflag(&capacity_match_bits, "capacity-match-bits", "Reportonly capacity match bit.", 13, 8, 0,
                    0),
        "BIT");
    add(*this,
        new intflag(&loglifetime, "loglifetime",
                    "Number of days that modified log and maintenance files are kept before being deleted.",
                    13, 14, 0, 0),
        "DAYS");
    add(*this, new intflag(&output_classtee, "output_classtee", "Output message classes copied to the trace.",
                           13, 0, 0, 0));
    add(*this, new intflag(&debug_classtee, "debug_classtee", "Debug message classes copied to the trace.",
                           13, 0, 0, 0));
    add(*this,
        new intflag(&xdrdata_bufsize, "xdrdata_bufsize",
                    "Size passed to xdrfd*_create() routine for XDR data buffer (both in & out)", 13, 65536,
                    0, 0),
        "BYTES");
    add(*this, new intflag(&xdrobjs_per_dir, "xdrobjs_per_dir",
                           "Number of objects per directory when an XDR stream is parsed into a backup.", 13,
                           10240, 0, 0));
    add(*this, new intflag(&morphfactor, "morphfactor", "XOR data in .morph files with specified byte-value.",
                           13, -1, 0, 65535));
    add(*this,
        new intflag(&export_basefile_count, "export-basefile-count",
                    "Number of base files recorded in the qmsf stream.", 13, 0, 0, 0),
        "files");
    add(*this,
        new intflag(&export_basefile_minsize, "export-basefile-minsize",
                    "Minimum size in MB of base files recorded in the qmsf stream.", 13, 4, 0, 0),
        "MB");
    add(*this,
        new longlongflag(&dirlisting_limit, "dirlisting-limit",
                         "For Fennick/QLX/Garnetta backup, return an INFO message when a directory found "
                         "during the backup exceeds the size limit. Use <= 0 to disable this check. Will be "
                         "changed to 1/3 of total memory if it is not explictly specified",
                         13, 2147483648LL),
        nullptr, {"fennick-dirlisting-limit", "fennick-qlx-dirlisting-limit"});
    add(*this,
        new longlongflag(&start_timestamp, "start-timestamp",
                         "UNIX time for the start of a Fennick/QLX/Garnetta backup. Used for catching files "
                         "having timestamps in the \"future\". Use = 0 to disable this check.",
                         13, 0LL),
        "UNIX Time");
    add(*this, new stringflag(&mapiserver, "mapiserver", "MAPI server name.", 13, empty));
    add(*this, new stringflag(&mapimailbox, "mapimailbox", "MAPI mailbox name.", 13, empty));
    add(*this, new stringflag(&pidname, "pidname", "Plug-in name that the options apply to.", 13, empty));
    add(*this, new stringflag(&widimage, "widimage", "Work order ID image.", 13, empty));
    add(*this, new stringflag(&backup_prefix, "backup-prefix", "Prefix of the names of the backup's files.",
                              13, empty));
    add(*this,
        new stringflag(&save_ndmp_history, "save_ndmp_history", "File that receives the NDMP file history.",
                       13, empty),
        "PATH");
    add(*this,
        new stringflag(&ndmp_history_pipe, "ndmp_history_pipe", "Pipe that receives the NDMP file history.",
                       13, empty),
        "PATH");
    add(*this,
        new stringflag(&ndmp_prefix, "ndmp-prefix", "Path prefix of the elements of an NDMP stream.", 13,
                       empty),
        "PATH");
    add(*this, new stringflag(&dto_stream, "dto-stream", "Data-transfer stream description.", 13, empty),
        "PATH");
    add(*this,
        new stringflag(&filerosver, "filerosver", "Operating system version of the filer.", 13, empty));
    add(*this, new hiddenstringflag(&encodepassword, "encodepassword", "Encode password to standard output.",
                                    13, empty));
    add(*this, new pathflag(&mergedir, "mergedir", "List of directories for merged caches.", 13, empty),
        "DIR");
    add(*this,
        new pathflag(&changeblockmap, "changeblockmap",
                     "Path to XML file mapping files to be restored to dataextent files.", 13, empty),
        "PATH");
    add(*this,
        new listflag(&commentfile, "commentfile", "Add this file to the backup as .system_info/comment.",
                     false, 13, empty),
        "FILE");
    add(*this, new listflag(&kbx_flags, "kbx-flags", "Additional flags to be passed to the KBX binary.",
                            false, 13, empty));
    add(*this,
        new listflag(&sessionattr, "sessionattr",
                     "List of name=value pairs, specified as XML attributes, to add to session messages.",
                     true, 13, empty));
    add(*this,
        new listflag(&outofstream_patterns, "outofstream-patterns",
                     "Object path patterns for which to use outofstream contents", false, 13, empty),
        "PATH");
    add(*this, new ignoreerrorsflag(&downgrade_error_codes, "downgrade-error-codes",
                                    "Downgrade specific codes from an error code to warning code.", true, 13,
                                    empty));

    // help level 20
    add(*this, new boolflag(&mapi, "mapi", "Back up MAPI mail items.", 20, false));
    add(*this, new stringflag(&mapiprofile, "mapiprofile", "MAPI profile name.", 20, empty));
    add(*this, new hiddenstringflag(&mapipassword, "mapipassword", "MAPI profile password. ", 20, empty));
    add(*this, new listflag(&no_query_vols, "no-query-vols",
                            "Volumes to avoid querying upon startup (Windows only)", true, 20, empty));

    // help level 21
    add(*this, new boolflag(&chunkstats, "chunkstats", "Output chunk size statistics.", 21, false));
    add(*this, new boolflag(&windebug, "windebug", "Trace Windows file operations.", 21, false));
    add(*this, new boolflag(&statistics, "statistics", "Output chunk statistics.", 21, false), nullptr,
        {"stats"});
    add(*this, new boolflag(&comstats, "comstats", "Output composite statistics.", 21, false));
    add(*this, new boolflag(&showhash, "showhash", "Show the hash of each element.", 21, false));
    add(*this, new intflag(&end, "end", "End of the time range.", 21, 0, 0, 0), "UNIXTIME");
    add(*this, new intflag(&start, "start", "Start of the time range.", 21, 0, 0, 0), "UNIXTIME");
    add(*this, new intflag(&filestats, "filestats", "Number of files recorded in .system_info/filestats.", 21,
                           500, 0, 0));
    add(*this, new intflag(&filestatmin, "filestatmin", "Minimum byte threshold for candidates in filestats.",
                           21, 1048576, 0, 0));
    add(*this, new intflag(&status, "status", "Frequency of Status messages in seconds.", 21, 900, 0, 0));

    // help level 22
    add(*this, new boolflag(&degenerate, "degenerate", "Run in degenerate mode (test).", 22, false));
    add(*this, new boolflag(&ignorerwxmapping, "ignorerwxmapping",
                            "Ignore the mapping of read, write and execute permissions.", 22, false));
    add(*this,
        new boolflag(&ignoreacls, "ignoreacls", "Ignore ACL (Access Control List) Security Descriptors.", 22,
                     false),
        nullptr, {"ignorewinperms"});
    add(*this, new boolflag(&ignoredefaultexcludes, "ignoredefaultexcludes",
                            "Do not apply the default exclude list.", 22, false));
    add(*this, new boolflag(&ignoreispresent, "ignoreispresent",
                            "Do not check whether elements are already on the server.", 22, false));
    add(*this,
        new boolflag(&enable_checkbackup, "enable-checkbackup", "Enable checkbackup requests.", 22, true),
        nullptr, {"enable_checkbackup"});
    add(*this, new boolflag(&nohiddendir, "nohiddendir", "Do not create the hidden directory.", 22, false));
    add(*this, new boolflag(&oktoclear, "oktoclear", "Allow clearing of existing data.", 22, false));
    add(*this, new boolflag(&permissions, "permissions", "Restore ownership and permissions.", 22, false));
    add(*this, new boolflag(&samechunk, "samechunk", "Use the same chunk boundaries as the base backup.", 22,
                            false));
    add(*this, new boolflag(&level0, "level0", "Force a level 0 backup.", 22, false));
    add(*this, new boolflag(&udp, "udp", "Use UDP connections.", 22, false));
    add(*this, new boolflag(&unknown_okay, "unknown-okay", "Accept unknown element kinds.", 22, false));
    add(*this,
        new boolflag(&nomachinedesc, "nomachinedesc", "Do not record the machine description.", 22, false));
    add(*this, new boolflag(&refcheck, "refcheck", "Check the references of the backup.", 22, false));
    add(*this, new boolflag(&itemizesecurityloss, "itemizesecurityloss",
                            "List each element whose security information was lost.", 22, false));
    add(*this,
        new boolflag(&senddata, "senddata", "CAT: Force backup of data even on CAT server.", 22, false),
        nullptr, {"dog"});
    add(*this, new boolflag(&nohashrestdata, "nohashrestdata", "Do not check the hash of restored data.", 22,
                            false));
    add(*this,
        new boolflag(&keeponerror, "keeponerror", "Suppress deletion of files when errors occur.", 22, true));
    add(*this, new boolflag(&memmap, "memmap", "Read files through memory mapping.", 22, false));
    add(*this,
        new intflag(&degenerate_mode, "degenerate-mode", "Degenerate mode number (test).", 22, 0, 0, 0));
    add(*this,
        new intflag(&checkbackup_login_timeoutsecs, "checkbackup_login_timeoutsecs",
                    "Timeout (in seconds) to login event before checkbackup request times out.", 22, 30, 0,
                    0),
        "SECONDS");
    add(*this, new intflag(&randchunk, "randchunk", "Random chunk size (test).", 22, 0, 0, 0));
    add(*this, new intflag(&randseed, "randseed", "Random seed (test).", 22, 0, 0, 0));

    // help level 23
    add(*this, new boolflag(&adechunker, "adechunker", "Use the alternative chunker.", 23, false));
    add(*this, new boolflag(&disableforcefreezemountpoint, "disableforcefreezemountpoint",
                            "Do not force freezing of mount points. (Windows only.)", 23, false));
    add(*this, new boolflag(&fennick_qlx_streamslices, "fennick-qlx-streamslices",
                            "Store entire slice of data stream starting at header block, rather than just "
                            "the primary file content.",
                            23, true));
    add(*this,
        new intflag(&blocksize, "blocksize", "Number of bytes to read from one file at a time on backup.", 23,
                    262144, 0, 0),
        "BYTES");
    add(*this, new intflag(&depth, "depth", "Depth of the directory read-ahead.", 23, 0, 0, 0));
    add(*this, new intflag(&maxconn, "maxconn", "Maximum number of connections.", 23, 32, 0, 0));
    add(*this,
        new intflag(&maxpending, "maxpending", "Maximum number of pending server operations.", 23, 0, 0, 0));
    add(*this, new intflag(&maxmaxpending, "maxmaxpending", "Upper limit of the pending server operations.",
                           23, 0, 0, 0));
    add(*this, new intflag(&maxintpending, "maxintpending",
                           "Maximum number of pending internal operations to permit.", 23, 50, 0, 0));
    add(*this, new intflag(&maxparallelfiles, "maxparallelfiles",
                           "Maximum number of files to backup/restore in parallel.", 23, 1, 0, 0));
    add(*this, new intflag(&maxopenfiles, "maxopenfiles", "Maximum number of open files.", 23, 0, 0, 0));
    add(*this, new intflag(&maxopendirs, "maxopendirs", "Maximum number of open directories.", 23, 0, 0, 0));
    add(*this,
        new intflag(&maxpipedepth, "maxpipedepth", "Maximum number of MB to queue to output pipe.", 23, 48, 0,
                    0),
        "MB");
    add(*this,
        new intflag(&restcompmax, "restcompmax",
                    "Maximum size of a composite files processed in parallel during restore.", 23, 500, 0, 0),
        "MB");
    add(*this,
        new intflag(&restcompdirmax, "restcompdirmax",
                    "Maximum size of a composite directory processed in parallel during restore (default=1). "
                    "'=0' disables parallel processing of both composite directories and composite files.",
                    23, 1, 0, 0),
        "MB");
    add(*this,
        new intflag(&restcompdirchainthresh, "restcompdirchainthresh",
                    "Chain length threshold of composite directories during restore.", 23, 0, 0, 0),
        "KB");
    add(*this,
        new intflag(&ndmpmemthrottlethresh, "ndmpmemthrottlethresh",
                    "Approximate memory consumption threshhold, above which usage will be throttled during "
                    "NDMP incremental backups for Fennick Pre-VELD 7, and both full and incremental backups "
                    "for Garnetta and Fennick VELD 7 (default=6144). '=0' disables throttling.",
                    23, 6144, 0, 0),
        "MB");
    add(*this, new intflag(&numconns, "numconns", "Number of connections.", 23, 0, 0, 0));
    add(*this, new intflag(&numports, "numports", "Number of ports.", 23, 0, 0, 0));
    add(*this, new intflag(&numthreads, "numthreads", "Number of threads.", 23, 0, 0, 0));
    add(*this, new intflag(&hashthreads, "hashthreads", "Number of hashing threads.", 23, 0, 0, 0));
    add(*this, new intflag(&threshold, "threshold", "Atomic block - sticky byte magic number.", 23, 0, 0, 0),
        "MAGIC");
    add(*this,
        new intflag(&compthreshold, "compthreshold", "Composite block - sticky byte magic number.", 23, 0, 0,
                    0),
        "MAGIC");
    add(*this,
        new intflag(&dirthreshold, "dirthreshold", "Directory block - sticky byte magic number.", 23, 0, 0,
                    0),
        "MAGIC");
    add(*this,
        new intflag(&bigdirgroup, "bigdirgroup", "Number of entries grouped in a big directory.", 23, 0, 0,
                    0),
        "ENTRIES");
    add(*this,
        new intflag(&fixedatomsize, "fixedatomsize", "Fixed size for atomic chunks (disables sticky).", 23, 0,
                    0, 0),
        "BYTES");
    add(*this, new intflag(&fixedcomposite, "fixedcomposite",
                           "Number of hashes in a composite block (disables sticky).", 23, 0, 0, 0));
    add(*this,
        new intflag(&migratethreshold, "migratethreshold", "Size threshold of migrated files.", 23, 0, 0, 0),
        "MB");
    add(*this, new intflag(&maxchunksize, "maxchunksize", "Maximum size of an atomic chunk.", 23, 0, 0, 0),
        "BYTES");
    add(*this, new intflag(&minchunksize, "minchunksize", "Minimum size of an atomic chunk.", 23, 0, 0, 0),
        "BYTES");
    add(*this, new intflag(&mincompsize, "mincompsize", "Minimum size of a composite chunk.", 23, 0, 0, 0),
        "BYTES");
    add(*this, new intflag(&mindirsize, "mindirsize", "Minimum size of a directory chunk.", 23, 0, 0, 0),
        "BYTES");
    add(*this, new intflag(&cpercent, "cpercent", "Percentage of chunks to compress.", 23, 0, 0, 0));
    add(*this, new intflag(&clevel, "clevel", "Compression level to use.", 23, 1, 0, 0), "1-9");
    add(*this, new intflag(&maxprefetchers, "maxprefetchers", "Maximum number of prefetchers during backup.",
                           23, 0, 0, 0));
    add(*this,
        new intflag(&maxprefetchmb, "maxprefetchmb", "Maximum MBs to prefetch per prefetcher during backup.",
                    23, 16, 0, 0),
        "MB");
    add(*this,
        new intflag(&maxprefetchfilesize, "maxprefetchfilesize",
                    "Threshold file size to prefetch during backup.", 23, 256, 0, 0),
        "KB");
    add(*this,
        new intflag(&maxcachesize, "maxcachesize",
                    "Threshold, describing size of metarec file in memory during backup.", 23, 16, 0, 0),
        "MB");
    add(*this,
        new intflag(&browse_timeout, "browse-timeout", "Maximum time to take for creating a browse answer.",
                    23, 60, 0, 0),
        "SECS");
    add(*this, new intflag(&max_same_msgs, "max-same-msgs", "Maximum number of identical messages reported.",
                           23, 0, 0, 0));
    add(*this,
        new intflag(&excessive_memory_mb, "excessive-memory-mb",
                    "Threshold (MB) at which memory consumption is excessive and quillet should abort.", 23,
                    2048, 0, 0),
        "MB");
    add(*this,
        new intflag(&msg_retry_timeout, "msg-retry-timeout",
                    "Maximum time to wait after a timeout before canceling a replication.", 23, 300, 0, 0));
    add(*this,
        new intflag(&acl_data_threshold, "acl-data-threshold",
                    "Minimum security data bytes backed up with data dephash.", 23, 2000, 0, 0),
        nullptr, {"acldata-threshold"});
    add(*this,
        new intflag(&restore_prefetch, "restore-prefetch",
                    "Number of MB to prefetch during streaming restores", 23, 2, 0, 0),
        "MB");
    add(*this,
        new intflag(&restore_buffer_size, "restore-buffer-size", "Size of the restore buffer.", 23, 0, 0, 0),
        "MB");
    add(*this,
        new intflag(&filecyclethrottlethresh, "filecyclethrottlethresh",
                    "Maximum bytes reserved on output filepipe before file/dir cycles are throttled.", 23,
                    2048, 0, 0),
        "MB");
    add(*this,
        new doubleflag(&maxfilesize, "maxfilesize",
                       "Skip files larger than specified size in MB (if not zero).", 23, 104857600.0),
        "MB");
    add(*this, new listflag(&freezeexcludevolume, "freezeexcludevolume",
                            "List of volumes to exclude from freezing. (Windows only.)", true, 23, empty));
    add(*this, new listflag(&freezeexcludedevice, "freezeexcludedevice",
                            "List of devices to exclude from freezing. (Windows only.)", true, 23, empty));
    add(*this, new compflag(&compress, "compress", "Backup compression mode (none, default, zlib, lzo).", 23,
                            0, 0, 0));
    add(*this,
        new freezemethodflag(
            &freezemethod, "freezemethod",
            "Specifies which volume freezing methods to attempt during backup. (Windows only.)", 23, 1, 0, 0),
        "METHOD");
    add(*this, new tristateflag(&rechunk, "rechunk", "Replicator should re-chunk user data as it is copied.",
                                23, 2));

    // help level 31
    add(*this, new obsoleteflag("multicore", "", 31), nullptr, {"vaz"});
    add(*this, new obsoleteflag("bigdirslotlimit", "", 31));
    add(*this, new obsoleteflag("freezewait", "", 31));
    add(*this, new obsoleteflag("freezemaxsize", "", 31));
    add(*this, new obsoleteflag("freezetimeout", "", 31));
    add(*this, new obsoleteflag("freezeignoreversions", "", 31));
    add(*this, new obsoleteflag("freezevss", "", 31));
}

utar_flags_info_nonuser::~utar_flags_info_nonuser() = default;

void *utar_flags_info_nonuser::operator new(size_t size)
{
    return memman::getspace(size, "utar_flags_info_nonuser");
}

void utar_flags_info_nonuser::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "utar_flags_info_nonuser");
}
