// A recovered file written under a spare name in its folder: the data go to
// the spare name, which takes the file's name only once they are complete,
// checked and given their attributes, so that a restore that fails or is
// killed leaves an entry already at the name as it was and never leaves a
// cut file under the name. A name found free is taken only while it still is.
// For a free name the file is made without any name where the file system
// can (O_TMPFILE) and linked to the name at the end: then nothing at all is
// left of a failed or killed file.
//
// One object serves one file and one thread.
#pragma once

#include <string>
#include <sys/types.h>

class ReplacementFile
{
  public:
    // For target, a path with a folder part. folder is an open descriptor of
    // target's folder, kept open by the caller: the name is looked at and
    // made only in it, never by target's path (with -1 nothing is made and
    // error() says EBADF). Nothing is made when a folder holds the name, or
    // the name cannot be looked at: active() then says false and the file is
    // written at its name in folder; so too for an empty target (the caller
    // has made the file at its name already). foundFree: the caller found no entry at the name just
    // now, and it is not looked at again.
    ReplacementFile(const std::string &target, int folder, bool foundFree = false);
    // Removes the spare name unless it took the entry's place.
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile &) = delete;
    ReplacementFile &operator=(const ReplacementFile &) = delete;

    // The file goes to the spare name first.
    bool active() const { return replaces || fresh; }
    // An entry held the name when the spare name was made.
    bool replacing() const { return replaces; }
    // The spare name or unnamed file was made (exclusively, mode 0600);
    // errno when not.
    bool ready() const { return !spareName.empty() || unnamed >= 0; }
    int error() const { return failure; }
    // The folder's descriptor and the spare name in it (empty for an
    // unnamed file).
    int folder() const { return folderFd; }
    const std::string &name() const { return spareName; }
    // The target's own name in its folder.
    const std::string &leafName() const { return leaf; }
    // The spare file's descriptor, handed over to the caller, who writes
    // the data through it and closes it; the spare name stays this
    // object's. -1 once handed over.
    int release();
    // Renames the spare name over the entry, or to the name found free while
    // it still is (EEXIST when not), or links the unnamed file to it; false
    // with errno set, the spare name then removed.
    bool commit();
    // Removes the spare name now.
    void discard();

  private:
    bool replaces = false;  // a non-folder entry holds the target's name
    bool fresh = false;     // no entry held the target's name
    int folderFd = -1;      // the target's folder
    int spare = -1;         // the spare file as made, O_EXCL, until handed over
    std::string leaf;       // the target's name in its folder
    std::string spareName;  // empty once renamed or removed
    int unnamed = -1;       // the unnamed file, until linked or dropped
    int failure = 0;        // errno of a failed step of the constructor
};
