// Opening a NAS asset's change-list database copied from the appliance.
#include "quillet/fbb/changelistdb.h"

// crawl_data as the crawl readers query it (FileName is matched without
// regard to case, as SQLite does); the sorted copy appears once a run sorted
// the crawl and then has the columns the walk reads.
const sqlite_schema_spec changelist_schema = {
    "change-list database",
    {{"crawl_data", {"idx", "FileName", "type", "parentpath", "size", "dirent_blob", "stat_blob"}},
     {"crawl_data_sorted", {"filename", "type", "parentpath", "size"}, false}}};

std::shared_ptr<sqlitedb> changelist_open(const char *path)
{
    return std::make_shared<sqlitedb>(sqlite_open_untrusted(path, true, changelist_schema));
}
