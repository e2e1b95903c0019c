// The demo's restore: a backup on the appliance, checked whole first, put
// back below a fresh folder by the file-based recovery task (its element
// restore, link handling and containment checks).
#pragma once

#include "demo/fbbdemo_read.h"

#include <stdexcept>
#include <stdint.h>
#include <string>
#include <utility>
#include <vector>

namespace fbbdemo
{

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
    // Names left out because they are hard links of a damaged file: the name, the damaged file's.
    std::vector<std::pair<std::string, std::string>> furthernames;
};

// Restores the complete backup id at its place (checked whole by the caller)
// into destination through the file-based recovery task, which reads the
// backup's containers over a session to the appliance folder. A missing
// destination is created, an existing one must be an empty folder unless
// settings.intoexisting (else restorerefused); nothing is written outside it
// or through a link. The task's failure throws std::runtime_error with its
// alert; what was restored until then stays. A user who is not root keeps
// the entries whose owners it may not set as its own: they are counted, not
// failures. The login is the user and password of DFA_SI_ZQ_USER and
// DFA_SI_ZQ_PASSWORD, by default the demo's own. A metadata file the task
// cannot open as a file index is refused (restorerefused) before the
// destination is taken, and so is a chunked backup (chunkedrefusal). The
// files named in leaveout (paths below the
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
