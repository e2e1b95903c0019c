// nbackdir: the cycle that backs up one directory. It reads the directory in
// sorted groups through its dirwalkgroup, decides entry by entry what is
// sent (the entry rules), starts one child per sent entry (a file cycle for
// a file, another nbackdir for a subdirectory) and keeps the elements of the
// current group in entry order. When every child of the last group has
// reported it finishes and reports to its parent.
//
// Scheduling: a directory is queued with kind 6 and the ordinal
// -traverse_depth (a child is two levels deeper than its parent), so deeper
// directories are taken first; a directory that requeues itself uses
// -traverse_depth - 1, after its children and before new directories of its
// own level. Without containers one init starts at most 250 children, then
// requeues; every flush_interval entries the walk pauses until the started
// children have reported. Where the cycle base allows it, a directory is
// handed to a parallel path of its own.
//
// The file cycle, the security data child and the data consumer after the
// last group are started through the static hooks below, which default to
// the real cycles; tests put stand-ins there. A null file hook is an error,
// never a silent skip.
//
// With containers the directory writes its header when it is opened and its
// footer after its last group; both are copied from the previous backup when
// its file index says the directory is unchanged. Synthetic entries (the
// hidden metadata directory's files) come in through hiddendirfuncs.
//
// Thread safety: init, initialize_dir and childdone run under cycle_lock,
// since children on other parallel paths report from their own threads; the
// constructor holds it while it hands the directory to a path of its own, as
// that path's thread may run and end it at once. add_element appends under
// elements_lock.
#pragma once

#include "quillet/base/ustring.h"
#include "quillet/cycles/backdataconsumer.h"
#include "quillet/run/connerror.h"
#include "quillet/cycles/dirwalk.h"
#include "quillet/base/upath.h"
#include "quillet/direlem/location.h"
#include "quillet/run/cycle.h"

#include <mutex>
#include <set>
#include <stdint.h>
#include <vector>

class inode_table;
class hardlink_path_table;

class utar_flags_info;
class walkasset;
class ContainerChunker;
class fileref;

// What the entry rules decide for one entry.
struct entrydecision {
    bool send = false;             // a child is started for the entry
    bool inherit_excluded = false; // inside an excluded directory, traversed for included paths
    bool skip_contents = false;    // a directory backed up without its entries
};

// How synthetic files (the hidden metadata directory's entries) are added to
// a directory cycle: one do_file per file, then do_file_finish.
class hiddendirfuncs
{
  public:
    virtual ~hiddendirfuncs() = default;
    // Adds the file name with the attribute byte and content (null: empty).
    virtual void do_file(const ustring &name, int attributes, const fileref &data, bool use_container) = 0;
    // No more synthetic files.
    virtual void do_file_finish() = 0;
};

class nbackdir : public BackCycle, public hiddendirfuncs, public backdataconsumer::producer
{
  public:
    // Group sizes from the bigdirgroup option: {maxentries, flush_interval}.
    struct groupsizes {
        int maxentries;
        int flush_interval;
    };
    static groupsizes sizesfor(int bigdirgroup);

    // Most children one init starts without containers before requeueing.
    static const int REQUEUE_AFTER = 250;
    // Longest name (bytes) a long-name policy lets through.
    static const int NAME_LIMIT = 255;

    // Builds the directory and (unless manual) queues it; see create_nbackdir.
    nbackdir(cycle *parent, workelem *info, int64_t index, bool manual, bool systeminfo, bool inherit_excluded,
             bool top_level, int traverse_depth, int reparse_depth, bool skip_contents, cycle *starter,
             bool use_container, bool force_track, inode_table *inodes, hardlink_path_table *hardlinks,
             bool catalogue_on_close);
    ~nbackdir() override;

    // One step: preparation and open on the first call, then the walk of the
    // current group up to the requeue limit, a flush point or its end.
    void init() override;
    // Opens the directory and reads the first group; false on failure.
    // error_out gets the walker's errno (0 when none).
    bool initialize_dir(int &error_out);
    // False when the cycle had to stop (its parent was already notified).
    bool check_container_rollover();
    // True when the directory is to switch to the asset's current container.
    bool follows_asset_container() const;
    // A child reports, or (null) the walk reached a flush point or the end
    // of its group.
    void childdone(cycle *child) override;
    // "nbackdir::response" only.
    void response(const message &m) override;
    // The consumer carries the directory as its producer but never reads it.
    bool nextdatablock(fileref &) override { return false; }
    // Releases the list and the walker, counts the included entries into
    // the parent, then the base's notification.
    void notifyparent() override;
    int get_traverse_depth() override { return traverse_depth; }

    // Appends element under elements_lock; its index.
    int add_element(const DIRELEMp &element);
    // add_element; a forked element counts one more child, else its size
    // goes into total.
    int add_child_element(const DIRELEMp &element, bool forked);

    // ---- directory records and synthetic entries ----
    // The header (begindir and begindircontent) of element, or its copy from
    // the previous backup; nothing when no_container_records.
    void container_begindir(const DIRELEMp &element, const char *caller);
    // The footer (enddir), or its copy; nothing when no_container_records.
    void container_enddir(const DIRELEMp &element, const char *caller);
    // Looks element (path text path) up in the previous backup's file index
    // and sets its cache state; on a hit the header (begindir) or footer is
    // copied into the container. True when the record was copied.
    bool check_cache(bool begindir, const DIRELEMp &element, const ustring &path);
    // check_cache's look-up, which sets the cache state: 0 the record is written afresh, 1 the hit
    // only marks the element, 2 the record is copied from loc (copy_record).
    int lookup_record(bool begindir, const DIRELEMp &element, const ustring &path, ::location &loc);
    // The header (begindir) or footer of element as lookup_record found it:
    // copied from loc, else written afresh; nothing for a hit that only marks.
    void place_record(bool begindir, int found, const DIRELEMp &element, const ustring &path, ::location &loc,
                      const char *caller);
    // The copy from loc; false when it is to be written afresh.
    bool copy_record(bool begindir, const DIRELEMp &element, const ustring &path, ::location &loc);
    // Adds an entry made from fullpath (without looking at the disk when
    // dont_stat; kind 1 Unix, 2 inode data); its index. out, when not null,
    // receives the element. Counts one more child.
    int do_direlem(const upath &fullpath, int attributes, int kind, bool dont_stat, bool follow, DIRELEMp *out);
    // Adds a synthetic file: with attribute bit 0x20 an element made here
    // (written straight into the container when use_container), then a data
    // child over data, or a file cycle over the entry when data is null.
    void do_file(const ustring &name, int attributes, const fileref &data, bool use_container) override;
    // The synthetic entries are complete: childdone(null).
    void do_file_finish() override;
    // Writes the element of a synthetic file with its data straight into the
    // container and lists it (no child reports for it); its index, or -1
    // after the container refused it (a fatal line was written).
    int writesynthetic(const DIRELEMp &e, const fileref &data);

    // ---- entry rules ----
    // Decides for entry e (path p) of this directory; e may be refilled or
    // marked. Throws connerror 0 when the run has passed wrap-up.
    entrydecision evaluate_entry(DIRELEMp &e, const upath &p);
    // The asset's and sub-asset's filters for element at patpath.
    bool is_file_or_folder_excluded(walkasset *asset, const upath &patpath, DIRELEM *element);
    // Saves a link's target on element; true when the walk may go into it.
    bool HandleReparsePoint(DIRELEM &element, const upath &path, bool toplevel);
    // Hands the directory's security data to a child of its own; true when one was started.
    bool backupsecurity(DIRELEM &element);

    // ---- hooks of the neighbouring cycles ----
    // Starts the file cycle of info (element index in this directory); null
    // when it could not be made, info then still the caller's. Default filecycle.
    static cycle *(*startfile)(nbackdir *dir, workelem *info, int64_t index);
    // Starts the data child carrying security data (info holds it). Default securitycycle.
    static cycle *(*startsecurity)(nbackdir *dir, workelem *info);
    // Starts the consumer that closes the listing after the last group; its
    // report finishes the directory. Null: the directory finishes at once.
    // Default consumercycle.
    static cycle *(*startconsumer)(nbackdir *dir);
    // The real cycles behind the hooks: an nbackfile, an nbackdata of
    // security data, a backdataconsumer over an empty data file. Null when
    // memory ran out (the workelem then still the caller's).
    static cycle *filecycle(nbackdir *dir, workelem *info, int64_t index);
    static cycle *securitycycle(nbackdir *dir, workelem *info);
    static cycle *consumercycle(nbackdir *dir);
    // The run's long-name policy (0 none, 1 skip the folder, 2 fail the
    // backup), which the run takes from its work order; null: 0.
    static int (*longnamepolicy)(const utar_flags_info *flags);

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    dirwalkgroup *walker;           // null until the first init
    std::vector<DIRELEMp> elements; // the current group by entry number
    int walked;                     // entries taken in the current group
    int flush_at;                   // walked value of the next flush point
    bool more_dirgroups;            // the walker has more groups
    bool flush_listing;             // paused at a flush point
    int maxentries;                 // group size
    int flush_interval;
    int group_count;                // groups read so far
    cycle *consumer;                // started after the last group; null until then
    DIRELEMp hidden_element;        // ".system_info" of a top-level directory
    cycle *security_child;          // carries the directory's security data
    bool top_level;
    bool skip_contents;             // the directory without its entries
    bool changed_track;             // handed to a parallel path of its own
    int traverse_depth;             // 0 or 1 at the top; the parent's plus 2 below
    int reparse_depth;              // links crossed on the way down
    uint64_t total;                 // sum of the entries' sizes
    std::mutex elements_lock;
    std::recursive_mutex cycle_lock;
    upath target_path;              // top-level target the directory belongs to
    bool use_container;
    bool no_container_records;      // no header or footer for this directory
    bool manual;                    // entries built by a caller, no walk
    inode_table *inodes;            // change-journal backups only
    hardlink_path_table *hardlink_paths;
    std::set<uint64_t> inode_map;
    bool catalogue_on_close;
    bool incomplete;                // a read error cut the listing short
    ContainerChunker *rollover = nullptr; // made by the first rollover check; owned

  private:
    // What is done when the directory could not be opened.
    // False when init must end.
    bool openfailed(int error);
    // Cancel handling shared by the walk and childdone: records the error
    // and notifies the parent when nothing is outstanding. True when it notified.
    bool stopwalk(bool notify_always);
    // Reports a read error met after the first group.
    void listingcut();
    // The asset's containers roll over at chunkersize.
    bool uses_size_limited() const;
    // The header (header true) or footer of element, or its copy.
    void container_record(bool header, const DIRELEMp &element, const char *caller);
    // The container calls of writesynthetic; false after a fatal line.
    bool writedirect(DIRELEM &e, const fileref &data);
    // Requeues with kind 6, ordinal -traverse_depth - 1.
    void requeue();
    // The finish of a directory after its last group.
    void finish();
    // Starts the hidden metadata directory once only it is outstanding.
    void starthidden();
    // The elements in container order: by location offset, those without last.
    void sortelements();
    // Brings the file index up to date with the finished directory.
    void update_index();
    // A finished entry's report (the child's offset, hash, error, whether
    // only excluded entries were below it, atomic mark, size and element):
    // the entry takes the hash, size and marks, the directory's total the size.
    void take_child(int64_t offset, const hashcode &childhash, int childerror, bool excluded, bool atomic,
                    int64_t size, const DIRELEM *ce);
    // Appends the run of copies the files settled so far left pending in
    // their container; a run that cannot be written fails the directory.
    void flush_settled();
    // A change-journal backup keeping an inode table.
    bool journaled() const;
    // A reported directory or hard-linked file goes into inode_map and the
    // inode table (a file's path also into hardlink_paths).
    void journal_child(DIRELEM &r);
    // The finished directory's own inode, with inode_map as its children.
    void journal_dir();

    // The header of a folder whose record matches, held back while every
    // entry settles from the walk's start, so that the whole folder can be
    // copied at once at its end. Any other step writes it first.
    void open_records(bool listed);
    // Writes a held header and copies (or starts the file cycles of) the
    // entries settled behind it; started as in init.
    void release_held(bool &started);
    // The end of the walk of a folder with its header held: the folder
    // copied whole, or else release_held.
    void finish_held(bool &started);
    // A settled entry's report (s not settle_no).
    void settled_entry(int index, const DIRELEM *e, int s);
    // Starts the file cycle of entry index (w handed over or deleted).
    void start_file_cycle(int index, workelem *w);
    // Names w's entry by this folder's open descriptor and its name, while the walk keeps it open.
    void opened_here(workelem *w) const;
    struct heldentry {
        int index;
        DIRELEMp element;
        ::location prev; // its object in the previous backup
    };
    // The steps of init, in its order (fn: init's name, which its traces keep).
    // The asset's containers prepared at the folder's first call; false when init must end.
    bool prepare_asset(const ustring &p, const char *fn);
    // False (the walk stopped) when a sub-asset of the asset failed.
    bool walk_may_go_on(const ustring &p, const char *fn);
    // The security data's cycle, the next group of a large folder and its announcement.
    void begin_group(const ustring &p, const char *fn);
    // Walks the entries of the group until its end, a requeue or a flush.
    void walk_entries(std::unique_lock<std::recursive_mutex> &lk, const ustring &p, const char *fn);
    // The run was cancelled or a sub-asset failed.
    bool walk_cancelled(const ustring &p, const char *fn);
    enum entrytaken { entry_taken, entry_passed, entry_failed };
    // Records entry e of the walk and starts, settles or holds it; entry_passed
    // for one excluded or without data, entry_failed when out of memory.
    entrytaken take_entry(DIRELEMp &e, bool settling, bool &started);
    // Starts the directory cycle of a sub-folder (w handed over).
    void start_subfolder(workelem *w, const entrydecision &d, bool &started);
    // Settles, holds or starts the file cycle of file e (w handed over or deleted).
    void take_file(DIRELEMp &e, workelem *w, bool settling, bool &started);
    // Every 500 files and folders the asset's progress.
    void publish_walk_progress();
    struct heldguard;
    // The ends of one call of the walk: a requeue, a flush, a cancel, the group's end.
    void requeue_walk(heldguard &guard, bool &started, const char *fn);
    void flush_walk(std::unique_lock<std::recursive_mutex> &lk, heldguard &guard, bool &started,
                    const char *fn);
    void leave_cancelled_walk(std::unique_lock<std::recursive_mutex> &lk, heldguard &guard, bool &started);
    void end_walk(std::unique_lock<std::recursive_mutex> &lk, heldguard &guard, bool &started);
    bool header_held = false;  // the header is held back (held_source its copy's source)
    bool whole_copied = false; // header, entries and footer were copied at once
    ::location held_source;
    // The held entries: the thread's list, taken by one folder at a time
    // (a header is held only within one init call; null when none is).
    std::vector<heldentry> *held = nullptr;
    static std::vector<heldentry> &heldpool();

    ucontainer::basep settled_in; // the container a settled file's copy may still be pending in
    walkasset *asset;  // looked up per init; may be null
    cycle *laststarter; // previous subdirectory started in this init (containers)
    bool hidden_started = false; // the hidden directory's cycle was made
};

// Allocates a directory one level below parent (traverse_depth = depth + 1)
// with catalogue_on_close set; the constructor has queued it.
nbackdir *create_nbackdir(cycle *parent, workelem *info, int64_t index, bool manual, bool systeminfo,
                          bool inherit_excluded, bool top_level, int depth, int reparse_depth, bool skip_contents,
                          cycle *starter, bool use_container, bool force_track, inode_table *inodes,
                          hardlink_path_table *hardlinks);
