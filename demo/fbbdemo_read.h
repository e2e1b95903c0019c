// Reading a backup of fbbdemo back from the local-folder appliance: which
// backups the appliance holds, which of them are complete, and the objects
// of one, read by the engine's container reader with every check on.
//
// A backup is complete only when its end says so: its catalogue row, its
// metadata file and, in every container file, the final directory footer.
// Reading one that is damaged, cut or without its end throws a
// std::runtime_error whose text names the backup and the container.
//
// Thread safety: none; every call reads the appliance afresh.
#pragma once

#include "quillet/container/udirelem.h"
#include "quillet/io/file.h"

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fbbdemo
{

// The storage unit the demo's backups go to.
extern const char *const unit;

// One object of a backup: its path below the backed-up folder.
struct object {
    std::string path; // "/" separators, relative to the top directory ("." for it)
    bool isdir = false;
    bool islink = false;
    uint64_t size = 0;
    uint16_t mode = 0;   // file type and permission bits as found
    std::string target;  // a symbolic link's target text, as stored
    udirelemp element;   // the element as the container gave it
    uint64_t offset = 0; // where the piece last yielded lies in the object's data
};

// Every save set id that has a container file on the appliance, complete or
// not, with its container files by number. For choosing a new unique id, not
// for choosing what to read.
std::map<std::string, std::map<unsigned long, std::filesystem::path>> backups(const std::string &appliance);

// What the appliance holds of one backup and whether it is complete.
struct backupstate {
    std::string id;                                // save set id
    std::vector<std::filesystem::path> containers; // container files in container order
    bool catalogued = false;                       // the catalogue has its row
    bool complete = false;                         // catalogued, metadata committed, every container ended
    std::string why;                               // when not complete: the first reason found
};

// The state of every backup found (container files or catalogue rows), oldest first.
std::vector<backupstate> survey(const std::string &appliance);

// The save set ids the catalogue has a row for, deleted or not (none when
// there is no catalogue yet). Throws when the catalogue cannot be read.
std::set<std::string> catalogued_ids(const std::string &appliance);

// The save set ids of the complete backups, newest first.
std::vector<std::string> complete_backups(const std::string &appliance);

// id when it names a complete backup, else the newest complete backup when
// id is empty. Throws a clear error when the named backup is missing or not
// complete (saying why), or when no backup is complete.
std::string pick_backup(const std::string &appliance, const std::string &id);

// Yields the next piece of the current object's data into piece; false at
// its end. Throws when the data is damaged or cut: the object's bytes handed
// out so far must then not be used.
using nextpiece = std::function<bool(fileref &piece)>;

// Visits one object: what it is, its element (metadata, link target, device
// number, ...), and its data piece by piece.
using visitor = std::function<void(const object &, const DIRELEM &element, nextpiece &next)>;

// Walks every object of the backup id (which pick_backup chose) in container
// order, checking every region and marker checksum and each container's end.
// Throws on the first failure, naming the backup and the container.
void readbackup(const std::string &appliance, const std::string &id, const visitor &visit);

// Reads the whole backup id with every check, handing out nothing; throws as
// readbackup does. A restore runs it first so that nothing of a damaged
// backup is written.
void checkbackup(const std::string &appliance, const std::string &id);

// checkbackup, then readbackup of the same backup: nothing is handed out
// before the whole check has passed. A container file unchanged since the
// check is not parsed again for the files that grew while backed up.
void checkandread(const std::string &appliance, const std::string &id, const visitor &visit);

// The walk of the newest complete backup, for callers that need no element.
void readbackup(const std::string &appliance, const std::function<void(const object &, nextpiece &)> &visit);

// The bytes of a piece, copied when the piece does not hold them in memory.
std::string bytesof(const fileref &piece);

} // namespace fbbdemo
