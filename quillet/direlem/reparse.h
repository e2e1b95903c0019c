// ReparsePoints: the engine's handling of file-system objects that redirect
// to another path (symbolic links to files and directories, junctions, mount
// points, and the vendor objects of deduplicated, single-instance-store,
// distributed-file-system and cluster-volume files). It holds the
// process-wide options of that handling, the type codes and their names, the
// reparse data that a directory element carries (typed records of kind 46,
// and the older kind 18, which is only read), the decision whether a backup
// follows such an object, and the restore-side decisions whether to recreate
// it as a link and whether to restore what it pointed to.
//
// On this platform the file system never reports a reparse point: the
// platform layer at the end of the class answers fixed values, so backups made
// here record no reparse data of their own, and the traversal and restore
// steps act only on reparse data that elements already carry.
//
// Thread safety: the options are written once by SetRestoreOptions before any
// cycle runs and only read afterwards; no lock guards them. Every other static
// operation touches only its arguments. An object (the reparse points of one
// volume) is used by one thread at a time.
#pragma once

#include "quillet/base/fileref.h"
#include "quillet/base/upath.h"
#include "quillet/base/ustring.h"

#include <map>
#include <stdint.h>
#include <vector>

class DIRELEM;

class ReparsePoints
{
  public:
    // Reparse types.
    enum : uint32_t {
        REPARSE_USER_SYMLINK_DIR = 0,
        REPARSE_USER_DIR_JUNCTION = 1,
        REPARSE_SYSTEM_DIR_JUNCTION = 2,
        REPARSE_NONE = 3,
        REPARSE_USER_MOUNT_POINT = 4,
        REPARSE_USER_SYMLINK_FILE = 5,
        REPARSE_SYSTEM_SYMLINK_DIR = 6,
        REPARSE_DEDUP = 7,
        REPARSE_DFS = 8,
        REPARSE_SIS = 9,
        REPARSE_CLUSTERSHAREDVOL = 10,
        REPARSE_UNKNOWN_MSFT = 11,
        REPARSE_NON_MSFT = 12,
    };
    // Restore modes (the engine's reparserestoreflag option).
    enum : uint32_t {
        mode_linksandtargets = 0,    // the link, and what it points to
        mode_linksonly = 1,          // the link alone
        mode_linksasfilesfolders = 2 // no link: the contents as a plain file or folder
    };
    // Results of creating a reparse point.
    enum : int {
        create_done = 0,
        create_existing = 1,    // an equal reparse point was already there
        create_deferred = 2,    // to be made once its target exists
        create_notpossible = 3, // the platform cannot make this type
        create_unsupported = 6, // no such type to make
    };
    // The longest target path a reparse record carries: the system's longest
    // link target (PATH_MAX less its terminator). The kind-46 record's 16-bit
    // length holds it; the older kind-18 form was never written longer than
    // maxoldtarget.
    enum : uint32_t { maxtarget = 4095, maxoldtarget = 1023 };

    // What the element form of CreateReparsePoint reports besides its result.
    struct createflags {
        bool made = false;     // the reparse point now exists
        bool existing = false; // it was there already
        bool deferred = false; // it waits for its target
    };

    // One reparse point found on a volume: its type and target.
    class LinkEntry
    {
      public:
        // The type and a copy of the target path.
        LinkEntry(uint32_t type, const upath &target);

        uint32_t type; // reparse type
        upath target;  // where it points
    };

    // A reparse point with the path it resolves to and its target's attributes.
    class TargetEntry : public LinkEntry
    {
      public:
        // The link part from type and target, then second and attrs.
        TargetEntry(uint32_t type, const upath &second, const upath &target, uint32_t attrs);
        // Copies the second path out, and the attributes and the target where
        // an output is given (either may be null); returns the type.
        uint32_t Get(upath &secondout, uint32_t *attrsout, upath *targetout) const;

      private:
        upath second;   // the path the point resolves to; not shown by dumps
        uint32_t attrs; // the target's attributes
    };

    // The reparse points of the volume at volume (none can be found here);
    // writes the level-3 output line with the counts.
    explicit ReparsePoints(const upath &volume);

    // The volume this object describes.
    const upath &volume() const { return volumepath; }
    // The reparse points found on it, by path.
    const std::map<upath, TargetEntry> &points() const { return found; }

    // ---- types ----
    // The name of a type; "REPARSE_UNKNOWN" for any other code.
    static const char *TypeName(uint32_t type);
    // Types that stand for a directory: 0, 1, 2, 4, 6 and 10.
    static bool IsDirectoryType(uint32_t type);
    // Types that are recreated as links: the directory types and 5.
    static bool IsLinkType(uint32_t type);

    // ---- options ----
    // Stores the options: restore mode (a value above 2 keeps the current
    // mode), traversal limit, dereference, one-file-system, and two values the
    // handling carries for the platform layer.
    static void SetRestoreOptions(uint32_t mode, uint32_t limit, bool dereference, bool onefilesystem,
                                  bool flag5, uint32_t value6);
    static uint32_t restoremode();
    static uint32_t traversallimit();
    static bool dereference();
    static bool onefilesystem();
    static bool flag5();
    static uint32_t value6();
    // The reparse trace switch: the debug lines of this class are written
    // only while it is on.
    static void settracing(bool on);
    static bool tracing();

    // ---- reparse data of an element ----
    // Writes the kind-46 record (replacing any existing one). False, with the
    // element unchanged, when the target's text is longer than maxtarget.
    static bool SaveReparsePointDataToDirelem(DIRELEM &element, const upath &target, uint32_t type,
                                              uint32_t attrs);
    // Reads the kind-46 record, else the kind-18 record. type is
    // REPARSE_NONE and *attrs 0 unless a record is found; attrs may be null.
    // A record whose target length does not fit its payload or exceeds
    // maxtarget is refused; a kind-18 text over maxoldtarget bytes is not used
    // (the type still is). False when neither record is usable.
    static bool GetReparsePointDataFromDirelem(const DIRELEM &element, upath &target, uint32_t &type,
                                               uint32_t *attrs);
    // Removes every kind-46 record.
    static void DelReparsePointDataFromDirelem(DIRELEM &element);
    // The path's reparse type from the platform; for a reparse point the
    // element is marked as one and its data saved. Returns the type.
    static uint32_t ReadFromPath(const upath &path, DIRELEM &element);

    // ---- restore ----
    // True for a link type while the restore mode is 0 or 1.
    static bool RestoreAsLink(uint32_t type);
    // Makes a reparse point of type at link; nothing can be made on this
    // platform. The result is one of the create_ values.
    static int CreateReparsePoint(uint32_t type, const upath &link, const upath &target, const fileref &data,
                                  uint32_t attrs);
    // The same from an element's reparse data, the point made at linkpath:
    // true for create_done and create_existing; create_deferred gives false
    // with flags.deferred set; anything else false.
    static bool CreateReparsePoint(const DIRELEM &element, createflags &flags, const upath &linkpath);
    // Single-instance-store links cannot be restored here; result 0.
    static int restore_sislink(const DIRELEM &element);

    // ---- paths and lists ----
    // True when the path has more than two elements and the second is the
    // recycle bin ("$RECYCLE.BIN"; letter case ignored for Windows paths).
    static bool IsRecycleBinPath(const upath &path);
    // True when the list holds value.
    static bool ListContains(const std::vector<uint32_t> &list, uint32_t value);
    // Debug lines: the title, then at most n entries, then "  ...more..."
    // when entries remain.
    static void DumpLinks(const std::map<upath, LinkEntry> &links, const char *title, int n);
    static void DumpLinks(const std::map<upath, TargetEntry> &links, const char *title, int n);
    // "0x%08x": attributes as they appear in trace lines.
    static ustring AttrsText(uint32_t attrs);

    // ---- platform layer (this platform has no reparse points) ----
    // The reparse type of the object at path: REPARSE_NONE.
    static uint32_t platform_reparsetype(const upath &path);
    // The target and attributes of the reparse point at path: none (false).
    static bool platform_reparsetarget(const upath &path, upath &target, uint32_t &attrs);
    // Whether two paths lie on one volume: never here.
    static bool platform_samevolume(const upath &a, const upath &b);
    // The volume name that holds path: empty text.
    static ustring platform_volumename(const upath &path);
    // Reads the raw reparse data at path into out: 13 (no valid data).
    static int platform_readdata(const upath &path, fileref &out);
    // Writes raw reparse data at path: 1 (the function is not available).
    static int platform_writedata(const upath &path, const fileref &data);
    // Removes the reparse data at path: 0 (nothing there to remove).
    static int platform_deletedata(const upath &path);
    // The serial number of the volume that holds path: 0.
    static uint32_t platform_volumeserial(const upath &path);
    // The traversal limit the platform works with: the stored option.
    static uint32_t platform_traversallimit();
    // Forgets what the platform remembers of volumes: nothing to forget.
    static void platform_flushvolumes();

  private:
    upath volumepath;                   // the volume described
    std::map<upath, TargetEntry> found; // reparse points by path
};

// Whether a backup follows the reparse point at path (of type, pointing to
// target) at the caller's depth; the refusals are reported as output lines.
bool ShouldTraverseReparsePoint(const upath &path, uint32_t type, const upath &target, int depth);
// Whether the contents of a reparse point are restored: always for
// REPARSE_NONE, else unless the restore mode is links-only.
bool ShouldRestoreContentsOfReparsePoint(const upath &path, const upath &target, uint32_t type);
// Whether two paths lie on the same volume (never on this platform).
bool PathsOnSameVolume(const upath &a, const upath &b);
