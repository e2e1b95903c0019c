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
#include "quillet/cycles/connerror.h"
#include "quillet/direlem/upath.h"
#include "quillet/run/cycle.h"
#include "quillet/run/multivolumeroot.h"

#include <stdint.h>

class context;
class mulqueue;
class workelem;


class nbackroot : public multivolumeroot, public BackCycle
{
  public:
    // Builds (and so queues) the top directory cycle of a single-root backup
    // for info; the cycle takes info over. Filled by whoever links the
    // directory cycle in; null makes init fail the run.
    static cycle *(*dircycle)(nbackroot *root, workelem *info);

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
    // The run names its assets as targets (several roots, sub-assets).
    bool useTargetDrivenBackup();
    // A tree of manual directory cycles above each target; targets are the
    // include list's texts.
    void DoTargetDrivenFileSysBackup_NonZDE(const stringlist &targets);
    // The backup of info's one root path.
    void DoFileSysBackupNonZDE();
    // The first pass of the change-journal conversion.
    void DoConversionPass();
    // A work element with the isapi bit: one data or directory cycle.
    void DoISAPIBackup();

  private:
    void DoMakeview();
    // Commits info's asset; false after the asset was marked failed.
    bool commitmetadata();
    // Posts the done element, closes the NDMP history and deletes the root.
    void tail(bool ok);
    bool tracing() const;
};
