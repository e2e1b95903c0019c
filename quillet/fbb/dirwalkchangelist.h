// dirwalkchangelist: the walker of one directory of an incremental NAS
// backup. It merges the previous backup's file index with the change list:
// unchanged files are carried over from the previous backup (size,
// attributes and data location from the index, the share is not read),
// changed ones are read from the share, deleted and renamed ones are left
// out, and in a second phase new and renamed entries are added from the
// change list (a renamed one with the from-walk byte set, so that the walker
// group lists it without the change list).
//
// Nothing is listed from the wrong rows and nothing changed is left out
// without a word: a directory outside the root, or an asset without its
// index or change list, is an error of the walker (number 2); a joined type
// of one letter counts as that letter; an unknown type is warned about and
// read from the share; an unchanged file that the index lacks is read too.
// An entry of the index that the change list calls new (made again since)
// is listed once, in the first phase.
//
// Thread safety: used by the one thread of its directory cycle.
#pragma once

#include "quillet/cycles/dirwalk.h"
#include "quillet/direlem/location.h"
#include "quillet/restore/file_index.h"

#include <set>
#include <stdint.h>
#include <string>

class dirwalkchangelist : public treewalk
{
  public:
    // Walks the directory of element dir; root is the asset's root, to which
    // the change list's paths are relative. fsinfo, info and ctx are not
    // owned; fsinfo may be null.
    dirwalkchangelist(const DIRELEM &dir, const upath &root, file_system_info *fsinfo, bool nostat,
                      bool skipsecurity, workelem *info, context *ctx);
    ~dirwalkchangelist() override;

    bool getnext(DIRELEM &out) override;
    int count() override { return -1; }
    upath path() override { return directory; }
    upath treeroot() override { return root; }
    // The change type of a joined type text: a text whose letters are all
    // one letter gives that letter (upper case); any other text upper-cased.
    static ustring normaltype(const ustring &joined);

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

  private:
    // The directory relative to the root into rel; false when it does not lie below it.
    bool relativedir(ustring &rel) const;
    // Fills out for name; unchanged takes the data from the index record.
    bool handout(DIRELEM &out, const ustring &name, bool unchanged, bool renamed, const ustring &shown);
    // Records the error text and number 2 and prints it on the Error channel.
    void fail(const ustring &text);

    DIRELEM *own;             // owned; a copy of the dot entry
    context *ctx;             // not owned
    upath directory;          // the directory walked
    ustring key;              // hex SHA-1 of the directory's "/" path: its children's parent id
    upath root;               // root of the walk
    bool skipsecurity;        // no ACL or security attributes read
    file_system_info *fsinfo; // not owned; may be null
    bool nostat;              // entries are not initialised from a stat
    workelem *info;           // not owned
    file_index_implp index;   // the previous backup's file index
    file_index_implp changes; // the change list
    ::location loc;           // an unchanged file's data location in the previous backup
    int64_t reccursor;        // last rec_index taken from the previous index
    int64_t newcursor;        // last rowid taken from the change list
    int64_t size;             // an unchanged file's size
    bool secondphase, finished, isdirectory;
    ustring changetype; // of the current entry; empty: not in the change list
    std::set<std::string> readfirst; // names of changed entries the first phase handed out
};
