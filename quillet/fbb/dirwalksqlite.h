// dirwalksqlite: the walker over a NAS sub-asset's crawl database, an SQLite
// record file (table crawl_data) fetched from the appliance into the agent's
// temporary folder. It lists the crawl's rows one statement at a time, by
// their stored directory-entry and stat images or, in name mode, by names
// that are looked up below the asset's root. Directories are not handed out.
//
// The crawl comes from outside the run: a row whose name would lead out of
// the root (empty, absolute, a ".." component) or whose images are short is
// refused with an Error line and fails the asset; the walk goes on.
// The local copy is removed when the walk ends or the walker is deleted.
//
// Thread safety: used by the one thread of its directory cycle.
#pragma once

#include "quillet/cycles/dirwalk.h"
#include "quillet/restore/file_index.h"

#include <stdint.h>

class dirwalksqlite : public treewalk
{
  public:
    // Fetches crawlname (the sub-asset's crawl-database record file) and
    // opens it. Never fails: a failure leaves the error text and number 2.
    // fsinfo, info and ctx are not owned; fsinfo may be null.
    dirwalksqlite(const upath &root, file_system_info *fsinfo, bool nostat, bool skipsecurity, workelem *info,
                  context *ctx, const ustring &crawlname);
    ~dirwalksqlite() override;

    bool getnext(DIRELEM &out) override;
    int count() override { return -1; }
    upath path() override { return root; }
    upath treeroot() override { return root; }
    // Whether the crawl holds names only.
    bool namemode() const { return names; }
    // The local copy of the crawl database (empty when none was named).
    const ustring &localcopy() const { return local; }

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

  private:
    struct sqltreewalkimpl {
        file_index_implp db;        // the opened crawl database
        DIRELEM dot;                // the directory itself, from the dot entry
        file_index_crawl_entry row; // the row being read
    };
    // Prints a refused row and fails the asset.
    void refuse(uint64_t n, const char *why);
    // Closes the database and removes the local copy; idempotent.
    void finish();

    sqltreewalkimpl *impl;    // owned; null when the crawl database is not available
    uint64_t nextrow;         // number of the next row to read, from 1
    uint64_t rowcount;        // rows of crawl_data when opened
    context *ctx;             // not owned
    upath root;               // the asset's root directory
    ustring crawlname;        // record file name of the crawl database
    bool skipsecurity;        // no ACL or security attributes read
    file_system_info *fsinfo; // not owned; may be null
    bool nostat;              // entries are not initialised from their stat record
    workelem *info;           // not owned; its asset name selects the asset state
    bool names;               // the crawl holds file names only
    ustring local;            // the local copy's path
};
