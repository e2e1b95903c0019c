// What the crawl, change-list and NAS walkers share: filling an entry with
// the mount-point test, the case-blind asset look-up, and the decoding of a
// crawl row's stored directory-entry and stat images.
#pragma once

#include "quillet/base/ustring.h"
#include "quillet/direlem/direlem.h"
#include "quillet/base/upath.h"
#include "quillet/restore/file_index.h"

#include <sys/stat.h>

class context;
class file_system_info;
class savesetinfo;

// Resets out and sets its name and its path (directory joined with name);
// when fsinfo is given and the path is on the avoid-mount list, writes
// debugline (a printf form taking the prefix and the path) to the debug log
// and noticeform (taking the prefix and the path) on the Info channel, marks
// out dont-stat and answers true. prefix may be empty.
bool walkentry_fill(DIRELEM &out, const upath &directory, const ustring &name, file_system_info *fsinfo,
                    const char *prefix, const char *debugline, const char *noticeform);

// The asset state of name in ctx's asset map, names compared without regard
// to case; null when there is none.
savesetinfo *walkentry_asset(context *ctx, const ustring &name);

// Null when name may become an entry below the walk's root: not empty, not
// beginning with "/", no empty, "." or ".." component (the single name "."
// is the dot entry and is allowed). Else the reason.
const char *walkentry_badname(const ustring &name);

// Decodes a crawl row read in blob mode: the name of the directory-entry
// image (a Linux 64-bit directory entry, the name from byte 19, ending
// with a NUL within the bytes read) into name and the stat image into st.
// Null on success; else the reason, and name and st are untouched. The row
// is checked whole against its blob lengths before a field is read.
const char *walkentry_decode_row(const file_index_crawl_entry &row, ustring &name, struct stat &st);
