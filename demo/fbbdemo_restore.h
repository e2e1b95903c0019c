// The demo's restore: a backup's entries put back below a fresh folder by the
// engine's element restore (DIRELEM::createforrestore and its attribute step,
// restbase's link handling and containment checks, the sparse restore pipe).
// The walk of the backup is handed in, so the same function serves any
// source of entries; fbbdemo's own source reads a backup on the appliance.
#pragma once

#include "demo/fbbdemo_read.h"
#include "quillet/io/fileref.h"

#include <functional>
#include <stdexcept>
#include <stdint.h>
#include <string>
#include <vector>

class DIRELEM;

namespace fbbdemo
{

// Yields the next piece of the current entry's data and the offset in the
// file where it lies; false at the entry's end. Throws on a read failure.
using nextdata = std::function<bool(fileref &piece, uint64_t &offset)>;

// One entry of a backup: its names from the backed-up folder down (none for
// the folder itself), its element and its data.
using entryvisitor =
    std::function<void(const std::vector<std::string> &names, DIRELEM &element, nextdata &data)>;

// Walks every entry of one backup in backup order (a folder before what it
// holds) and hands each to the visitor. Throws when the backup cannot be
// read whole: a damaged or partial backup must never look complete.
using backupsource = std::function<void(const entryvisitor &)>;

struct restoresettings {
    bool intoexisting = false; // restore into a folder that is not empty
};

// A restore refused before anything was written (the destination).
struct restorerefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What a restore put back.
struct restorecounts {
    uint64_t entries = 0;    // entries restored, the folder itself included
    uint64_t bytes = 0;      // data bytes written
    uint64_t ownerskept = 0; // entries left as the restoring user's: not root, it may not give them away
};

// Restores the backup that source walks into destination: a missing
// destination is created, an existing one must be an empty folder unless
// settings.intoexisting. Folders are made first (0700 while being filled),
// each entry's data go in before its owner, mode, ACLs, extended attributes
// and then its times, and the folders get their own attributes last, deepest
// first. Nothing is written outside the destination or through a link.
// Throws restorerefused when the destination is refused, else
// std::runtime_error naming the entry at the first failure; what was
// restored until then stays, and the folders keep mode 0700. A user who is
// not root keeps the entries whose owners it may not set as its own: they
// are counted, not failures.
restorecounts restore(const backupsource &source, const std::string &destination,
                      const restoresettings &settings);

// The source of the backup id at its place, the newest complete one when
// id is empty, checked whole before its first entry is handed out: damage
// throws. With checked (the findings of examine for the same backup, may be
// null) the check is not repeated and the damaged files it names are left
// out; a file damaged since still throws at the end of its data.
backupsource appliancebackup(const place &at, const std::string &id, const findings *checked = nullptr);

// Restores the complete backup id at its place (checked whole by the caller)
// into destination through the file-based recovery task, which reads the
// backup's containers over a session to the appliance folder: the
// destination is taken as restore does, and the task's failure throws with
// its alert. The login is the user and password of DFA_SI_ZQ_USER and
// DFA_SI_ZQ_PASSWORD, by default the demo's own. A metadata file the task
// cannot open as a file index is refused (restorerefused) before the
// destination is taken. The files named in leaveout (paths below the
// backed-up folder, damaged ones) are taken away again at once, and so is
// the engine's hidden folder when the destination had none.
restorecounts taskrestore(const place &at, const std::string &id, const std::string &destination,
                          const restoresettings &settings, const std::vector<std::string> &leaveout = {});

// fbbdemo restore <appliance> <folder> [--backup <id>] [--into-existing]
// [--skip-damaged] [--catalogue <file>] [--unit <name>] [--client <folder>]:
// args are the words after "restore"; the last three name where the backup
// lies (findplace). Without --backup
// the newest completed backup, which must be intact: a damaged one is
// refused, naming the newest intact backup to ask for instead. A backup
// whose files' data are damaged is refused, naming each file, unless
// --skip-damaged: then every other entry is restored and 1 is returned.
// Owners it could not set (not root) are counted in one warning line, and 1
// is returned. Prints one closing line, returns 0; throws std::runtime_error on any
// failure (before anything is written when the backup is damaged) and
// std::invalid_argument for words it does not take.
int restorecommand(const std::vector<std::string> &args);

} // namespace fbbdemo
