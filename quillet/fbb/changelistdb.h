// The change-list database of a NAS asset: the crawl of the share (table
// crawl_data, and crawl_data_sorted once sorted) that the appliance holds as
// a chunk-metadata record file and a change-list backup downloads into the
// local cache. The file comes from outside the run, so it is opened
// read-only and immutable (nothing is written beside it) the hardened way: a
// trigger, a view, a virtual table or a table of another shape is refused.
#pragma once

#include "quillet/base/sqlitedb.h"

#include <memory>

// The tables and columns the change-list readers use.
extern const sqlite_schema_spec changelist_schema;

// Opens the local copy path (not null) of a change-list database; never
// null. Throws Exception when the file is missing, is no database, or is
// refused (its text names the change-list database and what is wrong).
std::shared_ptr<sqlitedb> changelist_open(const char *path);
