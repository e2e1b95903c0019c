// BackupFilters: the asset filters of a run, a plain copyable record that
// the context holds and that is copied out, changed and assigned back whole.
// Today it carries the inclusion lists of sub-assets.
#pragma once

#include <map>
#include <string>
#include <vector>

struct BackupFilters {
    std::map<std::string, std::vector<std::string>>
        inclusions; // asset path -> the only paths of it backed up

    // Adds paths to the inclusion list of the asset at assetpath.
    void add_inclusion_list(const std::string &assetpath, const std::vector<std::string> &paths);
};
