// nbackroot: the root of the tree of cycles of one file-based backup. The
// run's start queues it as a directory element; its init decides the kind of
// backup and builds the top directory cycle, whose completion comes back to
// childdone: the root records the root hash, refuses a backup without data,
// commits the asset's metadata and posts the done element that ends the
// context's loop. Through multivolumeroot it owns the parallel-path pool and
// answers for the assets of the paths that run there.
//
// Thread safety: init, response and childdone run on the context loop's
// thread; nextcontainer and pathended are called from parallel-path threads
// and only touch the context's locked services.
#pragma once

#include "quillet/base/ustringlist.h"
#include "quillet/container/ucontainer.h"
#include "quillet/run/connerror.h"
#include "quillet/base/upath.h"
#include "quillet/direlem/roothashlist.h"
#include "quillet/run/cycle.h"
#include "quillet/run/multivolumeroot.h"

#include <stdint.h>

class context;
class mulqueue;
class nbackdir;
class workelem;
class utar_flags_info;

class nbackroot : public multivolumeroot, public BackCycle
{
  public:
    // With its queue-thread pool; the cycle part has no parent and its root is itself.
    nbackroot(context *ctx, mulqueue *queue, workelem *info);
    ~nbackroot() override;

    // Decides the kind of backup and builds the top cycle.
    void init() override;
    // Trace, then notifyparent.
    void response(const message &m) override;
    // BackCycle's: no parent, so the root deletes itself.
    void notifyparent() override;
    // The end of the backup: root hash, metadata commit, done element.
    void childdone(cycle *child) override;

    // A path moved to a volume thread writes to the asset's next container.
    ucontainer::basep nextcontainer(workelem *info) override;
    // A parallel path ended: its asset gets the error alert, and is marked
    // failed when the path failed.
    void pathended(const ustring &assetname, const ustring &lasterror, bool failed) override;

    // Tests stand a cycle of their own in for the walk of the root path;
    // null in a run.
    static cycle *(*dircycle)(nbackroot *root, workelem *info);

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    void *exportstream = nullptr; // export-metadata stream; stays empty
    bool destroy_workelem = true; // the root deletes info
    bool conversion_done = false; // suppresses the metadata commit
    bool saved_nohiddendir = false;
    bool begin_partial = false;
    int32_t conversion_stage = 0;
    void *journal[2] = {nullptr, nullptr};
    stringlist downgraded_codes;
    bool write_hidden = true; // the single-root directory cycle writes the hidden metadata directory
    upath conversion_path;
    bool container_finalized = false; // info's container was closed before the hidden directory

    // ---- the kinds of backup init chooses between ----
    // The partial states of the backupstate option; true when init must stop.
    bool init_partial();
    // Finds the backup named by the label and sequencenumber options and
    // stores its time in the backuptime option; false (after a fatal line)
    // when there is none.
    static bool get_roothash_by_label(context *ctx, utar_flags_info *options);
    // The root hash of the partial backup made at time; the null hash when
    // there is none.
    static hashcode get_partial_root(context *ctx, int64_t time);
    // Fills answer with the first record of the account's root-hash list;
    // answer keeps what the caller put in it when the list is empty.
    static bool get_roothash(context *ctx, roothashlistrec &answer, int64_t time, bool include_partials,
                             const ustring &account);
    // The run names its assets as targets (several roots, sub-assets).
    bool useTargetDrivenBackup();
    // A tree of manual directory cycles above each target; targets are the
    // include list's texts.
    void DoTargetDrivenFileSysBackup_NonZDE(const stringlist &targets);
    // The backup of info's one root path.
    void DoFileSysBackupNonZDE();
    // The chain of connecting directory cycles from the file system's root
    // down to rootpath's parent, below firstcycle; offset is the entry index
    // in and out. The deepest cycle of the chain.
    nbackdir *save_rootpath(nbackdir *firstcycle, const upath &rootpath, int64_t &offset, bool ismapi,
                            bool use_container);
    // The start of the change-journal conversion: one target and an
    // appliance backup, else a fatal line and no child.
    void StartConversion();
    // The first pass of the change-journal conversion.
    void DoConversionPass();
    // A finished conversion pass: the journal library must be loaded, which
    // this platform cannot do (fatal lines, no seal, no done element).
    void ConversionChilddone();
    // A work element with the isapi bit: one data or directory cycle.
    void DoISAPIBackup();

  private:
    void DoMakeview();
    // Commits info's asset; false after the asset was marked failed.
    bool commitmetadata();
    // Removes the backup a failed seal leaves (the asset's metadata file and
    // containers on the appliance) and fails its asset; number and created
    // come from the work context, stamp is created as text.
    void removebackup(uint32_t number, uint64_t created, const ustring &stamp);
    // Posts the done element, closes the NDMP history and deletes the root.
    void tail(bool ok);
    // Posts the done element; notifyparent then deletes the root.
    void end();
    bool tracing() const;
};
