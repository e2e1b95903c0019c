// The folders a restore reaches and holds, the first step of every entry's
// road: the chain of folders from the top of the restore down, and the folder
// of the file written last. Each is used by one restore task on one thread.
#pragma once

#include <set>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

// path without the slashes it ends in; "/" stays "/".
std::string trimTrailingSlashes(std::string path);

// The folder of the file prepared last, reached without links from the
// destination down and held open: the files that follow in it are made
// inside it, with no new walk, and no link swapped in above it moves them.
class CheckedFolder
{
  public:
    std::string path; // as prepareFileDestination names it
    int fd = -1;      // O_DIRECTORY; -1 when none is held
    CheckedFolder() = default;
    CheckedFolder(const CheckedFolder &) = delete;
    CheckedFolder &operator=(const CheckedFolder &) = delete;
    ~CheckedFolder() { reset(std::string(), -1); }
    void reset(const std::string &folder, int descriptor)
    {
        if (fd >= 0) ::close(fd);
        path = folder;
        fd = descriptor;
        passes = -1;
    }
    // True when the folder held has no default ACL, so that a file made
    // in it is given none: looked at once and kept until the folder
    // changes or the restore sets a folder's attributes.
    bool passesNothing();
    // Whether a default ACL was seen: -1 not looked at, 0 none, 1 one or no answer.
    int passes = -1;
};

// The folders from the top of the restore down to the one reached last,
// each opened from the one above without following a link, and held
// open: a link planted on the way is never passed, and the folders and
// files that follow are made in them with no walk by path. The top is
// the destination, or "/" for a restore in place; it is reached from "/"
// (or the current folder) one name at a time, and a link on the way is
// followed only when root (or the restoring user) owns it and no other user
// can write the folder holding it: a link an ordinary user made, or moved
// there, never leads root's restore anywhere. Below a destination no link is
// followed; in place, the same rule as above it. Folders it makes are the
// restoring user's alone (0700) until the restore gives them their own.
class FolderChain
{
  public:
    std::string base;                              // the top the chain starts at
    bool ownLinks = false;                         // below the top too, root's links are followed
    std::vector<std::pair<std::string, int>> held; // path (no trailing '/'), O_DIRECTORY descriptor or -1
    std::string refusal; // why the last reach failed, a full sentence; empty when nothing to name
    bool track = false;         // made is kept
    std::set<std::string> made; // the folders reach made while tracked and no walk gave attributes
    FolderChain() = default;
    FolderChain(const FolderChain &) = delete;
    FolderChain &operator=(const FolderChain &) = delete;
    ~FolderChain() { clear(); }
    void clear();
    // The descriptor of folder, the top or below it; with create the
    // folders missing on the way are made. -1 when folder is not reached
    // so (outside the top, "." or "..", a link that is not followed, no
    // folder in the way, one that cannot be opened); refusal then says
    // why when a link stopped it. No road by path is left to the caller.
    int reach(const std::string &top, const std::string &folder, bool create, bool rootLinks);
    // Lets go of path and the folders below it: an entry made there may replace the folder.
    void forget(const std::string &path);

  private:
    // The descriptor of held[i], opened again from its parent when it was let go.
    int openHeld(size_t i);
    // Keeps the descriptors open few: the folders between the top and the last ones are let go.
    void letGoOlder();
};
