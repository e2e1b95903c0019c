// nbackfile: the cycle that backs up one entry of a directory that is not a
// directory (regular file, symbolic link, special file). It decides how the
// entry reaches the backup (not at all when the run stops or the asset has
// failed; from the previous backup; or by reading the file and handing the
// data to an append cycle, possibly read ahead), closes the file's entry in
// the container, records it in the current backup's file index, reports its
// result hash to its parent and deletes itself.
//
// How a parent starts one: build the entry's workelem (path, element, asset
// name, container, use_container) and call
//     new nbackfile(parent, w, element_index, nullptr, -1, fileref());
// The constructor queues the cycle (kind 3, ordinal from the process-wide
// creation counter) or, with a starter, makes it the starter's follow-up.
// The cycle owns w; the parent's childdone is called exactly once.
//
// Thread safety: the cycle runs on one loop at a time; the one exception is
// a read-ahead thread running open_datasource and setting datasource and the
// workelem's prefetchdata before it posts prefetch_ready, which the cycle
// waits on before it reads either. The hard-link table is the run's, locked.
#pragma once

#include "quillet/base/file.h"
#include "quillet/base/fileref.h"
#include "quillet/direlem/location.h"
#include "quillet/run/cycle.h"

#include <atomic>
#include <memory>
#include <stdint.h>

class cycleasset;
class DIRELEMp;
class extentsource;
class cycleassets;
class semaphore;

class nbackfile : public BackCycle
{
  public:
    enum : unsigned {
        phase_init = 0,
        phase_checkcache = 1,
        phase_inlookup = 2,
        phase_incache = 3,
        phase_backupfile = 4,
        phase_synthfile = 5,
        phase_done = 6,
        phase_metadataonly = 7,
    };

    // Throws the connection-error value 0 when the run is already stopping.
    nbackfile(cycle *parent, workelem *w, int64_t element_index, cycle *starter, int fd, const fileref &f);
    ~nbackfile() override;

    void init() override;
    void response(const message &m) override;
    void notifyparent() override;
    void childdone(cycle *child) override;

    // Opens the file's data into datasource (also run by a read-ahead thread). Always true.
    bool open_datasource();
    // The phase-4 step: waits for or opens the data, checks the open, starts the append.
    void backupfile_step();
    // Starts the append cycle (or finishes a symbolic link); false when the cycle ended.
    bool backupfile();

    // Queues the cycle again with kind, on a thread of its own when the path may have one.
    void recycle(uint8_t kind);
    // Whether recycle(kind) would hand the cycle to a thread of its own.
    bool newthreadok(uint8_t kind) const;
    void set_phase(unsigned p);
    void HandleReparsePoint();
    // Without containers, a hard link's hash for its {device, inode}.
    void note_hard_link(const hashcode &h, uint8_t atomic, DIRELEM &de);
    // The container the file goes into (its own one when a rule chose its
    // form); without one the cycle ends and false is answered.
    bool take_container(DIRELEM &de);
    // Test mode: the byte a ".morph" file's data is XORed with (0: none).
    uint8_t morphing(const DIRELEM &de);
    // Asks the asset's read-ahead pool to open and read the file.
    void request_read_ahead();
    // Whether the entry is stored without data: links, and devices, sockets
    // and FIFOs met in a walk (a FIFO named as a target itself is read).
    bool withoutdata(const DIRELEM &de) const;
    // A set-group-ID file without group execute on a file system with
    // mandatory locking, which another process holds a write lock on.
    bool mandatory_locked(const DIRELEM &de) const;
    // What the entry's path here is ("a FIFO", "a socket", "a character
    // device", "a block device") when the entry was listed as a regular file
    // with data; null otherwise.
    const char *hostspecial(const DIRELEM &de) const;
    // Whether the file can be read now, asked once: an unreadable one gets
    // its errno among the element's skipped errors. True for an entry
    // stored without data.
    bool askreadable(DIRELEM &de);
    // With containers, a regular file with holes gets its data-extents
    // record, so only its data ranges are read and stored.
    void mark_sparse(DIRELEM &de);
    // Whether the entry may be a kernel's pseudo-file: a regular file listed
    // at 0 or 4096 bytes with no block of its own.
    bool maybe_pseudo_file(const DIRELEM &de) const;
    // Such a file read whole from datasource: one whose read gives other
    // bytes than it lists is backed up as what was read (or left out when
    // that is more than a pseudo-file holds). False when the asset failed.
    bool take_pseudo_file(DIRELEM &de);

    // ---- reuse of the previous backup (nbackfile_reuse.cpp) ----
    // Looks the entry up in the previous backup's file index: true when it is
    // settled from it (queued again in phase 5 or 7, or finished); false when
    // the file must be read; true too when the cycle failed because the
    // entry's record could not be kept. Sets the element's cache state.
    bool check_cache(DIRELEM &de);
    // Whether the file's data now hash to recorded (false when recorded is
    // null or the file cannot be read whole).
    bool data_hashes_to(const hashcode &recorded);
    // An element a change-list walker filled from the previous backup: phase 5.
    // False when its record could not be kept: the cycle failed and ended.
    bool carry_over(DIRELEM &de);
    // Copies the old object: 1 synthesized, 0 not (read the file), -1 the
    // cycle ended (reported; it must not be touched again).
    int synthfile(DIRELEM &de);
    // Phase 7: a new entry whose data is copied from the old location.
    void metadata_only_backup();
    // Takes back the mark keep_record gave the previous backup's record of
    // the entry (none: nothing): the entry got no row of this backup, and
    // the old row would name data this backup's containers do not hold.
    // False when the index refused it: the asset failed, the cycle ended.
    bool withdraw_record();
    // How the entry ended, counted once in the asset's statistics.
    enum outcome { outcome_read, outcome_reused, outcome_failed };
    void count(outcome o);
    // The file cycle's road for an unchanged plain file of a folder's walk,
    // taken by the folder's cycle without a file cycle: the same look-up,
    // checks, record keep and object copy, counts and progress. The copy may
    // join a run in the file's container, which the folder flushes before
    // anything else is written (ucontainer::base::synthflush). settle_no
    // leaves the entry to a file cycle, which asks again; settle_failed: its
    // record could not be updated and the asset has failed, as the cycle
    // would have failed it.
    enum settled { settle_no, settle_done, settle_failed };
    static settled settle_unchanged(context *ctx, const utar_flags_info *flags, workelem *w);
    // That road in its steps: settle_ready looks the entry up, checks and
    // keeps its record (settle_done: it can be settled; nothing is written
    // into the container); settle_copy then copies it as settle_unchanged
    // does; settle_placed counts one that a copy of its whole folder placed
    // (where: its object in the previous backup, its container number this
    // one's; null for a rolled-over container, into which nothing is copied).
    struct readiness {
        ::location prev;     // where its object lies in the previous backup
        bool rolled = false; // the container rolled over: nothing is copied
        ustring path;        // the entry's path as the messages name it
    };
    static settled settle_ready(context *ctx, const utar_flags_info *flags, workelem *w, readiness &r);
    static settled settle_copy(context *ctx, workelem *w, readiness &r);
    static settled settle_placed(context *ctx, const ustring &assetname, const DIRELEMp &element,
                                 const upath &path, const ::location *where);

    // The 16-character name of a phase ("unknown         " for others).
    static const char *phasename(unsigned p);
    // The next value of the process-wide creation counter (shared with the data cycles).
    static uint64_t nextord();

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    bool in_cache = false;
    bool use_run_container = true;
    int format = 11; // 11 QMSF, 12 raw
    ucontainer::basep container;
    unsigned phase = phase_init;
    bool started_thread = false;
    bool askedthread = false; // recycle asked the pool for a thread once
    int64_t initial_size = 0;
    uint64_t ord = 0;
    fileref datasource;
    semaphore *prefetch_ready = nullptr; // set while a read-ahead request is outstanding
    uint32_t cache_atime = 0;
    bool counted = false;        // count() ran
    ustring keptid;              // the previous record this cycle marked current; empty: none
    bool asked_readable = false; // askreadable ran
    bool was_readable = true;    // its answer
    // Only its owner, group or mode changed, but its change time moved (a
    // same-size rewrite with its time put back moves it too): the data are
    // checked against their stored content hash before they are reused.
    bool recheck_data = false;
    ::location location;
    int fd = -1;
    file f;

  private:
    std::unique_ptr<extentsource> ranges; // a sparse file's data ranges, read by the append cycle
    cycleassets *run();
    cycleasset *asset();
    // Whether the mount below which a listed tree's files are read went (the
    // file's open found nothing): said once for the asset, which fails; the
    // file is then not backed up.
    bool rootmountwent();
    // The access-denied policy: false when the asset failed (the cycle ended).
    // failed: the entry could not be backed up (an error line, counted);
    // else the skip is by design (a warning).
    bool access_policy(const char *msg, const char *errstring, bool failed = true);
    // Fails the asset with errstring and ends the cycle.
    void fail(const char *errstring);
    // Another sub-asset failed the asset: writes line (with the asset name), ends the cycle; true then.
    bool assetgone(const char *line) __attribute__((format(printf, 2, 0)));
    // init's and childdone's stop test: true when the cycle ended.
    bool stopped();
    bool stopping() const;
    // The steps of init, in its order; each false (or resume_phase true) when init must end.
    // The asset's metadata file and container, and the entry's container number.
    bool take_asset_records(DIRELEM &de, cycleassets *r, cycleasset *a);
    // A cycle past its first phase goes on with it; true then.
    bool resume_phase(DIRELEM &de);
    // The file's size at its start and its statistics.
    void start_file_stats(DIRELEM &de);
    // The run's policy on names longer than 255 bytes.
    bool check_name_length(DIRELEM &de, cycleassets *r, cycleasset *a, const ustring &path);
    // A file under a mandatory lock, or one the host has as another kind, is not read.
    bool skip_unreadable_kinds(DIRELEM &de, const ustring &path);
    // A further link of a hard-linked file shares the first link's data.
    bool share_hard_link(DIRELEM &de, cycleasset *a, const ustring &path, bool readable);
    // Links followed, sparse ranges, and the previous backup asked before the data are read.
    bool prepare_file_read(DIRELEM &de, cycleasset *a, const ustring &path);
    // The status-window listing of a finished file: its line (with the hash
    // when withhash), and the share of new bytes among its bytes.
    void list_finished_file(bool backedup, bool withhash, const hashcode &h);
};
