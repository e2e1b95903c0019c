// The job record, the data target's files as the backup catalogue reaches
// them, and a backup road's view of killed runs: what the engine hands the
// agent's catalogue routines when it records a backup, asks for earlier ones
// or clears what killed runs left. Records and interfaces alone.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <stdint.h>
#include <string>
#include <vector>

// The job record handed to the catalogue: the work order's attributes and
// the asset-name and save-set-id fields the run fills for the recording.
struct FwdbJob {
    std::map<std::string, std::string> attributes; // work-order attributes by name
    std::string assetName;                         // the asset being recorded; empty otherwise
    uint64_t savesetId = 0;                        // its save set id (the save time, seconds)
    int64_t startTime = 0; // when the backup began, seconds since 1970; 0: unknown, the end time stands in
};

// The data target's files as the catalogue reaches them, named by their full
// path ("/<device path>/..."). Each call returns false with a text in error
// when it failed.
class FwdbDataTarget
{
  public:
    virtual ~FwdbDataTarget() = default;
    // present tells whether path exists; false only when that cannot be known.
    virtual bool exists(const std::string &path, bool &present, std::string &error) = 0;
    // Creates the empty file path; fails when it already exists.
    virtual bool createExclusive(const std::string &path, std::string &error) = 0;
    // Modification time of path, seconds by the data target's clock.
    virtual bool modifiedAt(const std::string &path, int64_t &seconds, std::string &error) = 0;
    // Size of path in bytes; a target that cannot tell says so.
    virtual bool sizeOf(const std::string &path, int64_t &bytes, std::string &error)
    {
        (void)path;
        bytes = -1;
        error = "the data target does not tell file sizes";
        return false;
    }
    // Whether the first byte of path reads back (true where that is not asked).
    virtual bool readsBack(const std::string &path, std::string &error)
    {
        (void)path;
        (void)error;
        return true;
    }
    virtual bool remove(const std::string &path, std::string &error) = 0;
    // Creates the folder and those above it that are missing.
    virtual bool makeFolders(const std::string &path, std::string &error) = 0;
    // Copies the data-target file remote to the local file local, and back.
    virtual bool fetch(const std::string &remote, const std::string &local, std::string &error) = 0;
    virtual bool store(const std::string &local, const std::string &remote, std::string &error) = 0;
    virtual bool rename(const std::string &from, const std::string &to, std::string &error) = 0;
    // Sets the modification time of the existing file path to now.
    virtual bool touch(const std::string &path, std::string &error) = 0;
    // The names in the folder path, "." and ".." left out; a folder that
    // does not exist holds none. A target that cannot list folders says so.
    virtual bool list(const std::string &path, std::vector<std::string> &names, std::string &error)
    {
        (void)path;
        names.clear();
        error = "the data target does not list folders";
        return false;
    }
};

// How a backup road sees what a dead run of an asset left, for the clean-up of
// killed runs (clear_killed_runs).
struct KilledRunsRoad {
    // The ids of the asset's backups the catalogue records; false when it cannot be read.
    std::function<bool(std::set<std::string> &ids)> catalogued;
    // Whether backup id, not catalogued, is kept all the same (recorded elsewhere, or whole on the
    // data target); noted: a dead run's note names it, else only a cached metadata file does.
    std::function<bool(const std::string &id, bool noted)> kept;
    // Removes what backup id left on the data target, its stub last; freed: the bytes. False when
    // something stays (the note then names it for the next run).
    std::function<bool(const std::string &id, uint64_t &freed)> remove;
    // A line of the run's output: 1 an error, 2 a warning, 3 information.
    std::function<void(int level, const std::string &text)> say;
};
