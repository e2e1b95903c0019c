// file_system_info: which mounted file systems a backup goes into. It keeps
// rules from file-system type names to a mount status, reads the mount table
// once per run, records every mount point's type, options and status, adds the
// used bytes and files of the file systems to be backed up to the run's totals,
// and answers, when a directory walk reaches a mount point, whether to go in.
// Each decision is appended to the mount record; mount points not to be
// visited go into the process-wide avoid list.
//
// Thread safety: rules and the load are made by one thread before walkers
// ask; the status-by-path map locks itself; the avoid list is written only by
// the load.
#pragma once
#include "quillet/base/strassoc.h"
#include "quillet/base/tassoc.h"
#include "quillet/base/ustring.h"
#include "quillet/base/ustringlist.h"

#include <map>
#include <stddef.h>
#include <stdint.h>
#include <vector>

class upath;
class fileref;

class file_system_info
{
  public:
    enum mount_status {
        default_ignore = 0,
        user_requested_ignore = 1,
        ignore_network = 2,
        ignore_others = 3,
        unknown_ignore = 4,
        default_backup = 5,
        user_directed_backup = 6,
        unknown_okay = 7,
    };

    // One line of the mount table.
    struct mountentry {
        ustring path, type, options, device;
    };

    file_system_info();
    ~file_system_info();
    file_system_info(const file_system_info &) = delete;
    file_system_info &operator=(const file_system_info &) = delete;

    // The built-in local, network and pseudo rules, then the traverse list
    // (user_directed_backup) and the ignore list (user_requested_ignore); later
    // entries win. Always true.
    bool enter_rules(bool includenetwork, bool ignorelocal, const stringlist &traverse,
                     const stringlist &ignore);
    void setrule(const ustring &type, mount_status status);
    // Reads the mount table and decides every mount point (see the .cpp).
    // targets: paths whose mount points are always backed up (null: none).
    void load_system_mount_descriptions(bool force, bool unknownokay, int32_t &totalfiles, double &totalbytes,
                                        const stringlist *targets);
    // Whether to go into the mount point path of device dev; type and reason out.
    bool do_mount_point(uint32_t dev, const upath &path, ustring &type, ustring &reason);
    void record_mount_decision(const ustring &path, const ustring &type, const ustring &reason);
    // The type recorded for the device at load time, or empty.
    ustring getfstype(uint32_t dev) const;
    // The type of the device holding path (empty when path cannot be examined).
    ustring getfstype(const ustring &path) const;
    // The mount options recorded for the device at load time hold the
    // option "mand": files there may carry mandatory locks. A device the load
    // did not record answers false.
    bool has_mandatory_locking(uint32_t dev) const;
    // The same answer under the mount table's name for it.
    bool ismandmount(uint32_t dev) const { return has_mandatory_locking(dev); }
    // Total and free bytes of the file system holding path, or -1.
    static int64_t gettotalbytes(const ustring &path);
    static int64_t getfreebytes(const ustring &path);
    static const char *statusname(int status);
    static const char *statusreason(int status);

    // The mount table's entries (the host's, kp_mount_mtab_path, or the
    // table set by setmounttable); false when no table can be opened.
    static bool readmounts(std::vector<mountentry> &out);
    // Reads another table in place of the system's (empty: the system's again).
    static void setmounttable(const ustring &path);
    // The type of the file system on device dev, from the mount table (cached;
    // the table is read again when a device is not known yet).
    static ustring systemtype(uint32_t dev);
    // Whether file systems of type set their times by the clock of the host
    // that mounts them (local disks, tmpfs; not network or cluster ones).
    static bool hostclock(const ustring &type);

    // The mount record: one line per decision of the last load.
    static fileref mountrecord();
    // The mount points a walker must not enter (path → flag).
    static std::map<ustring, bool> &avoidmounts();

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);
    static void *operator new[](size_t size);
    static void operator delete[](void *p, size_t size);

  private:
    int rule(const ustring &type, bool *present) const;

    bool unknownok;                               // status of types without a rule
    assoc typesbydev;                             // device number → type name
    assoc optionsbydev;                           // device number → mount options
    assoc rules;                                  // type name → status number
    tassoc<csustring, mount_status> statusbypath; // mount point → status at load
};
