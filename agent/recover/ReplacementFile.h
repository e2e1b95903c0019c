// A recovered file written without a name in its folder (liblocal's
// kp_unnamed: unnamed where the file system can, else in a root-only scratch
// folder of the restore's own), which takes the file's name only once its data
// are complete, checked and given every attribute: no one can open it before
// its owner, mode, set-ID bits and capability are final, a restore that fails
// or is killed leaves an entry already at the name as it was, and nothing of
// the file. A name found free is taken only while it still is.
//
// One object serves one file and one thread.
#pragma once

#include "liblocal/kp_place.h"

#include <string>
#include <sys/types.h>

class ReplacementFile
{
  public:
    // For target, a path with a folder part. folder is an open descriptor of
    // target's folder, kept open by the caller: the name is looked at and
    // made only in it, never by target's path (with -1 nothing is made and
    // error() says EBADF). Nothing is made when a folder holds the name:
    // active() then says false; so too for an empty target (the caller has
    // made the file at its name already). foundFree: the caller found no
    // entry at the name just now, and it is not looked at again.
    ReplacementFile(const std::string &target, int folder, bool foundFree = false);
    // Drops the file unless it took the name.
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile &) = delete;
    ReplacementFile &operator=(const ReplacementFile &) = delete;

    // The file goes to the spare name first.
    bool active() const { return replaces || fresh; }
    // An entry held the name when the spare name was made.
    bool replacing() const { return replaces; }
    // The unnamed file was made (mode 0600, the restoring user's); error() when not.
    bool ready() const { return made; }
    int error() const { return failure; }
    // The folder's descriptor, and the name the file is told by until it takes its own.
    int folder() const { return folderFd; }
    const std::string &name() const { return leaf; }
    // The target's own name in its folder.
    const std::string &leafName() const { return leaf; }
    // The file's descriptor, handed over to the caller, who writes the data
    // through it and closes it; the file stays this object's to name. -1
    // once handed over.
    int release();
    // Names the file: over the entry that held the name, or at the name
    // found free while it still is (EEXIST when not); false with errno set,
    // the file then dropped.
    bool commit();
    // Drops the file now.
    void discard();

  private:
    bool replaces = false; // a non-folder entry holds the target's name
    bool fresh = false;    // no entry held the target's name
    bool made = false;     // file was opened
    int folderFd = -1;     // the target's folder
    std::string leaf;      // the target's name in its folder
    kp_unnamed file{};     // the file until it is named or dropped
    int failure = 0;       // errno of a failed step of the constructor
};
