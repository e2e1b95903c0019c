// The options of one file-based recovery: where the files go, how existing
// files are treated and what the progress messages carry, with the mapping
// of a backup's paths to their destinations.
//
// A value type: copied into every job and task, each copy used by one thread.
#pragma once

#include "agentbase/agentbus/agentbus.h"
#include "quillet/base/ustring.h"

#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>

class RecoverOptions
{
  public:
    // A path map with the engine string's exact ordering.
    typedef std::map<ustring, ustring> PathMap;

    // The path source is recovered to.
    ustring mapPath(const ustring &source) const;
    // mapPath, but an empty source gives an empty destination.
    ustring mapDirectory(const ustring &source) const;
    // Follows parentMap from source to the path it was requested under, applies renameMap's
    // renaming of that path to source, and maps the result into destination. A parent map
    // that leads back to a path it passed is refused with std::logic_error.
    void destinationFor(const PathMap &renameMap, const PathMap &parentMap, ustring &source,
                        ustring &destination) const;

    ustring jobId;                         // job identifier of the progress messages
    AgentBusHandle *agentBus = nullptr;    // publisher of progress; null: none published
    int32_t progressInterval = 2;          // least seconds between two progress messages
    ustring targetPath;                    // the destination folder, with its trailing '/'
    ustring renameStamp;                   // time stamp of rename paths
    ustring renameSuffix;                  // the user's rename suffix
    bool fileLevel = false;                // selected files rather than the whole backup
    bool containerStatistics = false;      // progress from the container's read statistics
    bool multiRoot = false;                // the backup has several roots
    bool keepExtension = false;            // rename paths keep a file's extension last
    bool further = false;                  // not read by the recover program
    bool overwrite = false;                // existing targets are replaced
    bool restoreToSource = false;          // files go back to their source paths
    bool inPlace = false;                  // the destination is the source on the same host
    bool query = false;                    // passed to the selection query; destinationFor maps folders
    bool keepHierarchy = true;             // the recovered files' folders are kept below the destination
    ustring furtherText1;                  // not read by the path mapping
    ustring furtherText2;                  // not read by the path mapping
    std::map<ustring, ustring> symlinkMap; // symbolic links to recreate: source path to target path
    int32_t status = -1;                   // element status of a task
    bool publishSteps = true;              // step messages are published
    // Target paths of files the caller found damaged before the recovery and
    // removes itself: their failed content check does not fail the recovery.
    std::set<ustring> leaveOutDamaged;
};
