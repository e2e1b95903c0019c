// path2direlemp_table: the process-wide cache from the paths of a dump
// listing to their directory elements, so that a later lookup of a path
// below "directory/<a>/<b>" or "file/<a>/<b>" starts from the cached element.
// The path walk fills it while a dump listing is active.
//
// Thread safety: every member takes the table's own lock; any thread may
// call them. Entries live until process exit.
#pragma once

#include "quillet/direlem/direlem.h"
#include "quillet/base/upath.h"

#include <atomic>

// Set when a dump listing starts; the path walk caches its finds only then.
extern std::atomic<bool> ndmp_listing_active;

namespace path2direlemp_table
{

// The cache key of path: "d" (first element "directory") or "f" ("file"),
// ignoring case, followed by the second and third elements; false when path
// has no more than two elements or another first element.
bool make_key(const upath &path, upath &key);
// Caches element under the key of path. False when path gives no key or the
// insertion failed; true when the key was cached already (a hard link).
bool add_table_entry(const upath &path, const DIRELEMp &element);
// The element cached under the key of path; false (out untouched) when none.
bool find_table_entry(const upath &path, DIRELEMp &out);
// Number of entries.
size_t size();

} // namespace path2direlemp_table
