// A recovered file written in place of an entry already at its name: the data
// go to a spare name in the same folder, which takes the entry's place only
// once they are complete, checked and given their attributes, so that a
// restore that fails or is killed leaves the entry as it was.
//
// One object serves one file and one thread.
#pragma once

#include <string>
#include <sys/types.h>

class ReplacementFile
{
  public:
    // For target, a path with a folder part. folder is an open descriptor of
    // target's folder, kept open by the caller, or -1 (it is then opened
    // here). Nothing is made when no entry, or a folder, holds the name:
    // active() then says false and the file is written at its name; so too
    // for an empty target (the caller has made the file at its name already).
    ReplacementFile(const std::string &target, int folder);
    // Removes the spare name unless it took the entry's place.
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile &) = delete;
    ReplacementFile &operator=(const ReplacementFile &) = delete;

    // An entry holds the name, and the file goes to the spare name first.
    bool active() const { return replaces; }
    // The spare name was made (exclusively, mode 0600); errno when not.
    bool ready() const { return spare >= 0; }
    int error() const { return failure; }
    // The folder's descriptor and the spare name in it.
    int folder() const { return folderFd; }
    const std::string &name() const { return spareName; }
    // True when descriptor is open on the spare file made here.
    bool holds(int descriptor) const;
    // Renames the spare name over the entry; false with errno set, the spare
    // name then removed.
    bool commit();
    // Removes the spare name now.
    void discard();

  private:
    bool replaces = false;  // a non-folder entry holds the target's name
    int folderFd = -1;      // the target's folder
    bool ownFolder = false; // folderFd was opened here
    int spare = -1;         // the spare file as made, O_EXCL
    dev_t spareDev = 0;     // and its identity
    ino_t spareIno = 0;
    std::string leaf;      // the target's name in its folder
    std::string spareName; // empty once renamed or removed
    int failure = 0;       // errno of a failed step of the constructor
};
