// backstate: what a backup run visits and how. It holds the roots (the
// paths to back up, grouped by volume for a by-volume parallel run), the
// exclude, include, block and stream-out pattern lists, the table of hard
// links already met, the classification of the host's file systems and the
// run's snapshot type. The run's start (and the listing command) builds one
// per run; the directory and file cycles read it.
//
// Thread safety: the lists are entered once, before the walk; afterwards the
// pattern lists and the hard-link table carry their own locks, so cycles on
// several threads may read them and add hard links. The other fields are
// written before the walk starts.
#pragma once

#include "quillet/base/fsinfo.h"
#include "quillet/base/mtex.h"
#include "quillet/base/tassoc.h"
#include "quillet/base/ustringlist.h"
#include "quillet/direlem/exclude.h"
#include "quillet/direlem/include.h"
#include "quillet/base/pluginid.h"
#include "quillet/base/lowhash.h"

#include <stdint.h>
#include <vector>

class utar_flags_info;

// The hash of a hard link's first copy, and whether it names one atomic chunk.
struct hashcode_and_isatomic {
    hashcode hash;
    bool isatomic = false;
};

class backstate
{
  public:
    // Status values of the list checks.
    enum : int {
        OK = 0,
        BAD_EXCLUDES = 155, // the default or the user exclude list could not be entered
        BAD_INCLUDES = 159, // the include list could not be entered
        BAD_PATHS = 162,    // the path list is invalid
        BAD_BLOCKS = 179    // the block list could not be entered
    };

    // Builds the roots from paths (grouped by volume for parallel type 2)
    // and checks them; an invalid list is reported with "<8012>".
    backstate(const stringlist &paths, bool validate, int paralleltype, bool warnmissing,
              const stringlist &pathmap, bool fakeprogress);
    backstate(const backstate &) = delete;
    backstate &operator=(const backstate &) = delete;

    // Enters the lists (enterlists with the pattern check) when the roots are
    // valid, else 162 with "<5306>Invalid backup list: %s".
    int checkroots(utar_flags_info *options, bool ignoredefaults);
    // Enters the default, exclude, stream-out, include and block lists from
    // the options: 0, 155, 159 or 179. With checkpatterns, superfluous
    // exclude and include patterns are warned about; either way they are not
    // entered, and an exclude pattern that matches no root is emptied in the
    // option's own list.
    int enterlists(utar_flags_info *options, bool ignoredefaults, bool checkpatterns);
    // The log file, and while snaptype is 0 "/proc/", "/dev/" (unless
    // permissions is set) and ".snapshot/"; and the run's own folders (see
    // ownfolder). Always true.
    bool defaultexcludes(utar_flags_info *options);
    // Enters the run's own folders from the options (see isownfolder), also
    // when the default excludes are ignored.
    void enter_ownfolders(utar_flags_info *options);
    // Enters a folder the walk leaves out whatever the patterns say, named by
    // what (for the log line); nothing when path is not an existing folder.
    void enter_ownfolder(const ustring &path, const char *what);
    // Whether the directory at path is one of the run's own folders: the
    // data target's folder (when the data target is a local folder, and the
    // appliance stand-in's root folder when one is set), the agent's
    // temporary (cache) folder, its log folders and its settings folder. They are told
    // apart by device and inode, so a link or another spelling of the path
    // changes nothing. The first time a folder is met, one line says it is
    // left out. Any thread.
    bool isownfolder(const ustring &path);

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    int32_t threadcount; // kept by the run
    int32_t treedepth;   // kept by the run
    int64_t sessionid;   // kept by the run
    include roots;       // the paths to back up
    exclude excludes;    // user and default exclude patterns
    exclude includes;    // patterns that take excluded paths back
    exclude further;     // kept empty for the run
    exclude blocks;      // files whose data is not sent to the appliance
    exclude streamout;   // left out of the stream written to media-out
    tassoc<hard_link_id, hashcode_and_isatomic> hardlinks;
    file_system_info fsinfo;
    int32_t snaptype; // 0 until the run's start sets it
    pluginid plugin;  // the empty plug-in id
    bool flag;        // true at construction
    bool pathsvalid;  // the path list passed its check

  private:
    struct ownfolder {
        ustring path;      // as entered
        const char *what;  // "the data target's folder", ...
        uint64_t dev, ino; // its identity
        bool reported;     // its line is written
    };
    mtex ownlock;                      // guards the reported flags
    std::vector<ownfolder> ownfolders; // entered before the walk, read during it
};
