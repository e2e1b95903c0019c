/*
** The target-driven backup: the skeleton of manual directory cycles that the
** root builds above the run's targets, the map from path to manual cycle
** that lets targets share the directories above them, and the leaf records.
*/
#pragma once

#include "quillet/base/ustring.h"
#include "quillet/base/ustringlist.h"
#include "quillet/base/upath.h"

#include <map>
#include <stdint.h>
#include <vector>

class nbackdir_manual_unc;
class nbackroot;
class workelem;

/* Orders paths as the map keeps them: fewer elements first, equal counts by their "/" images. */
struct upath_order {
    bool operator()(const upath &a, const upath &b) const { return a < b; }
};

/*
** Path (kept as a directory path) to the manual cycle made for it. The
** ancestor queries never look the path itself up.
*/
class PathToNBackDirMapType : public std::map<upath, nbackdir_manual_unc *, upath_order>
{
  public:
    /* p as a key: a copy with its trailing separator set. */
    static upath key(const upath &p);
    /* The entry of p (as a key); end() when none. */
    const_iterator lookup(const upath &p) const;
    /* Enters (or overwrites) the cycle of p. */
    void put(const upath &p, nbackdir_manual_unc *c);
    /* The entry of p's nearest proper ancestor; end() when none. */
    const_iterator GetLowestAncestorOf(const upath &p) const;
    /* The entry of p's top-most ancestor in the map; end() when none. */
    const_iterator GetHighestAncestorOf(const upath &p) const;
    /* The same, never considering an ancestor with fewer than limit elements. */
    const_iterator GetHighestAncestorOf(const upath &p, int limit) const;
    /* "--Dumping '%s' map --" and one line per entry on the debug log. */
    void dump(const char *title) const;
};

/* One target or sub-asset below the skeleton. */
struct leafrecord {
    workelem *info = nullptr;              /* the leaf's work element; the leaf cycle owns it once built */
    nbackdir_manual_unc *parent = nullptr; /* the manual cycle that receives the leaf */
    int64_t offset = 0;                    /* index of the leaf's entry in parent */
    upath path;                            /* path of the leaf entry */
    bool subasset = false;                 /* made from a sub-asset */
};

/*
** Builds the manual cycles for each directory of path below parent (reusing
** those already in map) and enters each element in its parent. offset
** receives the last entry's index and lastpath the last element's path.
** Returns the deepest manual cycle of the chain (parent when path adds none).
*/
nbackdir_manual_unc *create_nbackdirChain(nbackroot *root, nbackdir_manual_unc *parent, const upath &path,
                                          int64_t &offset, bool ismapi, PathToNBackDirMapType &map,
                                          upath &lastpath, bool use_container);

/*
** Builds the leaves of the sub-assets of the asset saved under savesetid,
** below the last prefix cycle (or top), into leaves.
*/
void ProcessSubAssetsForTargetDrivenFileSysBackup_NonZDE(nbackroot *root, const ustring &savesetid,
                                                         const std::vector<nbackdir_manual_unc *> &prefixes,
                                                         nbackdir_manual_unc *top, PathToNBackDirMapType &map,
                                                         std::vector<leafrecord> &leaves);

/* The map checks of the trace switch on a fresh map; true when all pass. */
bool targetmap_selftest();
