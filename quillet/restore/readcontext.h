// readcontext: what the listing, the path look-up and the restore support
// read and set of the run's context: the backup a listing or restore opened,
// the catalogue switches of a read, the inode table of the dump being read,
// the container a restore reads, the run's path list, and the context's
// services for opening an earlier backup's catalogue and locations and for
// restarting the chunking engine. The run's context (quillet/fbb/context.h) is
// one; a command object reaches it through its account reference.
//
// Thread safety: the context's; used on the thread of the read.
#pragma once

#include "quillet/base/fileref.h"
#include "quillet/base/ustring.h"
#include "quillet/direlem/backupmeta.h"
#include "quillet/direlem/direlem.h"
#include "quillet/direlem/inodetable.h"
#include "quillet/direlem/location.h"

#include <stdint.h>

class backstate;

class readcontext
{
  public:
    readcontext() = default;
    virtual ~readcontext() = default;
    readcontext(const readcontext &) = delete;
    readcontext &operator=(const readcontext &) = delete;

    // Registers backup n's catalogue from the image f.
    virtual void load_zqr_files(uint64_t n, const fileref &f) = 0;
    // A copy of loc with an empty client id set to forty "0" digits and a
    // backup id of 0 set to the previous backup's save set id (when known).
    virtual ::location fill_in_location_clientid_and_backupid(const ::location &loc) const = 0;
    // Completes de's location for a child of the directory at parent from
    // the catalogue; true when one was found. caller is traced only.
    virtual bool set_location_info(const ustring &caller, const ::location &parent, DIRELEM &de) const = 0;
    // Restarts the multi-core chunking engine for the account named by
    // account (a restore from the appliance logs in again); false when the
    // engine could not be started.
    virtual bool restart_chunker(const ustring &account) = 0;

    // Holds the two lookup switches as a read of a backup's system-info
    // files wants them (no container offsets from the file list, the plain
    // catalogue walk) and restores them when released.
    class prep_for_sysinfo
    {
      public:
        explicit prep_for_sysinfo(readcontext &ctx);
        ~prep_for_sysinfo();
        prep_for_sysinfo(const prep_for_sysinfo &) = delete;
        prep_for_sysinfo &operator=(const prep_for_sysinfo &) = delete;

      private:
        readcontext &ctx;
        bool offsets, plain; // the switches as they were
    };

    class backstate *runstate = nullptr; // the run's backup state, made by the run's start; not owned
    backupmeta prevbackup;               // the backup a listing or restore opened; empty until then
    bool zqrwarn = true;                 // a missing catalogue is reported; off around expected misses
    bool nolookup = false;               // catalogue lookups are off (root cycle, list and restore)
    bool sysfileread = false;            // a system-info file of a backup is being read
    bool useoffsets = true;              // lookups take container offsets from the backup's file list
    bool plainwalk = false;              // lookups walk the catalogue without the file list
    inode_table inodetab;                // the inode table of the dump backup being read
    void *currentcontainer = nullptr;    // the container a restore reads; null until opened
    void *zdemgr = nullptr;              // the ZDE manager; only printed
};
