// Reading a backup of fbbdemo back from the local-folder appliance: which
// backups the appliance holds and the objects of one, read by the engine's
// container reader.
#pragma once

#include "quillet/container/udirelem.h"
#include "quillet/io/file.h"

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace fbbdemo
{

// The storage unit the demo's backups go to.
extern const char *const unit;

// One object of a backup: its path below the backed-up folder.
struct object {
    std::string path; // "/" separators, relative to the top directory
    bool isdir = false;
    bool islink = false;
    uint64_t size = 0;
    uint16_t mode = 0;  // file type and permission bits as found
    std::string target; // a symbolic link's target text, as stored
    udirelemp element;   // the element as the container gave it
    uint64_t offset = 0; // where the piece last yielded lies in the object's data
};

// The backups on the appliance: save set id -> its container files by number.
std::map<std::string, std::map<unsigned long, std::filesystem::path>> backups(const std::string &appliance);

// The container files of the newest backup on the appliance, in container
// order; throws when there is none.
std::vector<std::filesystem::path> newest_containers(const std::string &appliance);

// Yields the next piece of the current object's data into piece; false at its end.
using nextpiece = std::function<bool(fileref &piece)>;

// Walks every object of the newest backup (or of the backup id): each is
// handed to visit with a function that yields its data piece by piece.
// Throws on a read failure and when there is no backup id.
void readbackup(const std::string &appliance, const std::function<void(const object &, nextpiece &)> &visit,
                const std::string &id = std::string());

// The bytes of a piece, copied when the piece does not hold them in memory.
std::string bytesof(const fileref &piece);

} // namespace fbbdemo
