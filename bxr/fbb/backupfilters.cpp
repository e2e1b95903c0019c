// The asset filters of a run.
#include "bxr/fbb/backupfilters.h"

void BackupFilters::add_inclusion_list(const std::string &assetpath, const std::vector<std::string> &paths)
{
    std::vector<std::string> &list = inclusions[assetpath];
    list.insert(list.end(), paths.begin(), paths.end());
}
