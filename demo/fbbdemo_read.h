// Reading a backup of fbbdemo back from the local-folder appliance: which
// backups the appliance holds, which of them are complete, and the objects
// of one, read by the engine's container reader with every check on.
//
// A backup is complete only when its end says so: its catalogue row, its
// metadata file and, in every container file, the final directory footer.
// Reading one that is damaged, cut or without its end throws a
// std::runtime_error whose text names the backup and the container. A file
// whose element records a content hash must hash to it over its data as
// stored; a null hash (a backup made before hashes were recorded) leaves
// the file to the region checksums alone.
//
// A run that never completed has no catalogue row: it is no backup and is
// passed over. One with its row whose metadata, containers or data fail is
// a backup now damaged, which readers name.
//
// Thread safety: none; every call reads the appliance afresh.
#pragma once

#include "quillet/container/udirelem.h"
#include "quillet/base/file.h"

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace fbbdemo
{

// The storage unit the demo's backups go to.
extern const char *const unit;
// The folder of the demo's client below the storage unit.
extern const char *const clientfolder;

// Where a reader finds backups: the appliance folder, the catalogue file
// (fwdb.rec) that records them, the storage unit below the appliance and the
// client's folder below the unit ("<client>/1/2.0"). Made from an appliance
// folder alone it names where the demo's backup puts them:
// "<appliance>/.agent/settings/fwdb.rec", unit "demo", "fbbdemo/1/2.0".
struct place {
    place(const std::string &appliance);
    place(const char *appliance) : place(std::string(appliance)) {}
    std::string appliance;
    std::string catalogue;
    std::string unit;
    std::string client;
    // "the appliance '<folder>'", followed by the catalogue, unit and client
    // folder where they are not the demo's own.
    std::string describe() const;
};

// What a reader's options name instead of the demo's places; empty: the default.
struct placeoptions {
    std::string catalogue; // --catalogue <file>
    std::string unit;      // --unit <name>
    std::string client;    // --client <folder>
    // Takes "--catalogue <file>", "--unit <name>" or "--client <folder>" at
    // args[i] (moving i past its value) and returns true; false for any other
    // word. Throws std::invalid_argument for an option without its value or
    // given twice.
    bool take(const std::vector<std::string> &args, size_t &i);
};

// The place the options name on appliance. Each one given must name what
// exists there: a catalogue file that can be read as one, a storage unit
// folder (one name) and a client folder below it (a relative path without
// "." or ".."); throws std::runtime_error saying which is missing or wrong.
place findplace(const std::string &appliance, const placeoptions &options);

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
std::map<std::string, std::map<unsigned long, std::filesystem::path>> backups(const place &at);

// What the appliance holds of one backup and whether it is complete.
struct backupstate {
    std::string id;                                // save set id
    std::vector<std::filesystem::path> containers; // container files in container order
    bool catalogued = false;                       // the catalogue has its row
    std::string level;                             // "full" or "incr" as catalogued; empty without a row
    int64_t start = 0;                             // start of the run, seconds since 1970; 0 without a row
    uint64_t bytes = 0;                            // size the catalogue records
    bool complete = false;                         // catalogued, metadata committed, every container ended
    std::string folder;                            // the folder backed up, as catalogued; empty without a row
    std::string why;                               // when not complete: the first reason found
};

// The state of every backup found (container files or catalogue rows), oldest first.
std::vector<backupstate> survey(const place &at);
// The ids survey gives, without reading any backup's metadata file.
std::set<std::string> backupids(const place &at);

// What the whole check of one backup found, the damage of files' data
// gathered rather than thrown.
struct findings {
    std::string why; // why the backup cannot be read whole ("backup <id>: ..."); empty when it can
    std::vector<std::string> damaged;  // files whose data do not match their recorded hash, in backup order
    std::vector<std::string> messages; // one line naming the backup, container and file for each of them
    std::vector<std::pair<uint32_t, int64_t>> objects; // for each of them: container number, object offset
    std::set<std::string>
        regions; // objects whose checksums differ because those files' data do (their messages)
    // The backup is chunked: only its objects' checksums were checked.
    bool chunked = false;
    bool intact() const { return why.empty() && damaged.empty(); }
};

// Reads the whole backup id with every check, handing out nothing; the
// files' hashes are computed on several threads. Damage is reported in the
// result, never thrown. Of a chunked backup only the stored objects'
// checksums are checked (found.chunked).
findings examine(const place &at, const std::string &id);

// The backup a reader works on when none is named.
struct choice {
    std::string id; // the newest intact backup; empty when there is none
    findings found; // its check
    // The completed backups newer than it, newest first, each damaged or cut: id and what was found.
    std::vector<std::pair<std::string, findings>> damaged;
};

// The newest completed backup that is intact, after every newer completed
// one (catalogued, not deleted) found damaged. Runs that never completed are
// passed over unnamed. Only backups of folder count when it has backups
// here; otherwise the backups must all be of one folder, else the refusal
// lists the folders.
choice choose(const place &at, const std::string &folder = std::string());
// The save set ids the catalogue has a row for, deleted or not (none when
// there is no catalogue yet). Throws when the catalogue cannot be read.
std::set<std::string> catalogued_ids(const place &at);

// The save set ids of the complete backups, newest first.
std::vector<std::string> complete_backups(const place &at);
// The first of complete_backups for which wanted is true, or "" (only the
// metadata files of the backups wanted and newer are read).
std::string newest_complete(const place &at, const std::function<bool(const std::string &)> &wanted);

// id when it names a complete backup, else the newest complete backup when
// id is empty. Throws a clear error when the named backup is missing or not
// complete (saying why), or when no backup is complete.
std::string pick_backup(const place &at, const std::string &id);

// Yields the next piece of the current object's data into piece; false at
// its end. Throws when the data is damaged or cut: the object's bytes handed
// out so far must then not be used.
using nextpiece = std::function<bool(fileref &piece)>;

// Visits one object: what it is, its element (metadata, link target, device
// number, ...), and its data piece by piece.
using visitor = std::function<void(const object &, const DIRELEM &element, nextpiece &next)>;

// A backup that is intact but laid out in a way the walk does not read.
struct notwalkable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The one line saying that backup id is chunked, which the demo does not
// read, and which program restores it.
std::string chunkedrefusal(const std::string &id);

// Walks every object of the backup id (which pick_backup chose) in container
// order, checking every region and marker checksum, each container's end and
// each file's recorded hash (at the end of its data: the visitor's last call
// of next throws). Throws on the first failure, naming the backup and the
// container; throws notwalkable (chunkedrefusal) for a chunked backup, whose
// containers hold superseded entries beside the current ones.
void readbackup(const place &at, const std::string &id, const visitor &visit);

// Reads the whole backup id with every check, handing out nothing; throws as
// readbackup does. A restore runs it first so that nothing of a damaged
// backup is written.
void checkbackup(const place &at, const std::string &id);

// The bytes of a piece, copied when the piece does not hold them in memory.
std::string bytesof(const fileref &piece);

// The process's connection to the appliance folder (made once), or -1 with why.
int storeconnection(const std::string &appliance, std::string *why);
// A file of the appliance as the library names it ("/<unit>/...").
std::string storedpath(const std::string &appliance, const std::filesystem::path &file);
// A stored file opened for reading through the appliance library, or null with why.
fileref openstored(const std::string &appliance, const std::filesystem::path &file, std::string *why);
// The bytes of the stored file as the appliance library reads them; false, with why, when it cannot.
bool readstored(const std::string &appliance, const std::filesystem::path &file, std::string &bytes,
                std::string &why);
// Copies the stored file into the local file to as the appliance library
// reads it (an incremental's metadata file shares ranges with its parent's,
// kept where the parent's bytes lie); false, with why, when it cannot.
bool copystored(const std::string &appliance, const std::filesystem::path &file, const std::string &to,
                std::string &why);

// What a recovery through the appliance's session layer needs of one backup.
struct backupfiles {
    std::string top;                     // the name of its top folder's element ("/" for a root)
    std::filesystem::path metadata;      // its metadata file on the appliance
    std::vector<std::string> containers; // its container files' names, in container order
    bool chunked = false;                // its file index alone says which entries are current
};

// The files of the complete backup id (which pick_backup chose). Throws
// std::runtime_error when its metadata file cannot be read or its first
// container does not begin with a folder.
backupfiles filesof(const place &at, const std::string &id);

} // namespace fbbdemo
