// include: the set of source paths of one backup. It checks the paths once
// (all absolute or all relative, no "." or ".." parts, existing), keeps them as
// "/" texts, optionally grouped by their first element (the volume), and then
// answers the walkers: whether a path is a source (exact), whether it lies on
// the way to one (leq), and which volume group it belongs to (volumematch).
// Paths are compared without regard to letter case.
//
// Thread safety: none; the set is built once before the walk and only read
// afterwards.
#pragma once

#include "quillet/base/ustring.h"
#include "quillet/base/ustringlist.h"
#include "quillet/base/upath.h"

#include <stdint.h>
#include <vector>

class include
{
  public:
    // Grouping mode 2 groups absolute sources by volume.
    enum { group_by_volume = 2 };

    // The sources of one volume: where they start in incs and how many there are.
    struct volume_group {
        upath vol_name;       // the first element of its members
        uint32_t incs_offset; // first member's index in incs
        uint32_t num_paths;   // number of members
        stringlist volpaths;  // members while the set is built
    };

    // An empty, valid set with the given grouping mode.
    explicit include(int grouping);

    // Builds the set from list; false (with errMsg) when the list is refused.
    // other and number only appear in the trace line.
    bool init(const stringlist &list, bool checkexist, const stringlist *other = nullptr, int number = 0,
              bool checkdots = true);
    // Joins every source to base and builds the set from the result;
    // perelement tests only each source's last element for being a directory.
    bool init_relative(const stringlist &list, bool checkexist, const ustring &base, bool perelement);
    // True when path lies on the way to a source (or is one).
    bool leq(const upath &path);
    // True when path (with a trailing separator when dirflag) is a source.
    bool exact(const upath &path, bool dirflag);
    // The volume group of path's first element; isparent when path is an
    // ancestor of (or equal to) a group's volume.
    bool volumematch(const upath &path, uint32_t &incs_offset, uint32_t &group_size, bool &isparent,
                     ustring &mtPath);
    // Appends path's "/" text to incs and counts its kind.
    void addinclude(const upath &path);
    // Files an absolute path under its volume group.
    void addvolume(const upath &path);
    // Trace dump of the whole set.
    void print_members();
    // Always true here, clearing flag.
    bool check_paths(const stringlist &list, bool &flag);
    // How many characters path's text lies below (or above) the source it
    // matches; true when unchecked or matched, result -99999 when unset.
    bool distance(const upath &path, bool dirflag, int &result, bool force);
    // How many elements path lies below the source it matches.
    bool depth(const upath &path, bool dirflag, int &result, bool force);

    bool isvalid() const { return valid; }
    bool needtocheck() const { return need_to_check; }
    const ustring &getroot() const { return root; }
    const ustring &error() const { return errMsg; }
    const stringlist &sources() const { return incs; }
    const std::vector<volume_group> &volumes() const { return volume_list; }
    void setwarnmissing(bool on) { warn_missing = on; }

    uint32_t numUncs;        // UNC server sources
    uint32_t numGlobalRoots; // GLOBALROOT sources
    uint32_t numVolumePaths; // volume-path sources
    uint32_t numSpare;       // only ever zeroed
    uint32_t numFileSys;     // ordinary file-system sources

  private:
    // The source check of one path; reports a missing one with "<7553>".
    bool sourceexists(const upath &path);
    // The member range of path's group; false when grouped and it has none.
    bool grouprange(const upath &path, uint32_t &offset, uint32_t &size, const char *who);
    // The common walk of distance and depth.
    bool measure(const upath &path, bool dirflag, int &result, bool force, bool bydepth);
    void countkind(const upath &path);
    void zerocounts();

    bool valid;                            // the list was accepted
    ustring root;                          // common root
    ustring errMsg;                        // why the list was refused
    std::vector<volume_group> volume_list; // groups, grouping mode 2 only
    int32_t grouping;                      // grouping mode
    stringlist incs;                       // accepted sources as "/" texts
    std::vector<upath> incpaths;           // incs parsed, as init() left them
    bool need_to_check;                    // more than one source
    bool warn_missing;                     // missing source is a warning
};
