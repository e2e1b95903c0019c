// Item and extent lists of an asset. An asset may come with an item list: an
// SQLite database whose table items (id, format, extentfile) names files by
// their "/" path text, each with a format text and, optionally, an extent
// database whose table extents (offset, length) lists the byte ranges of the
// file to save. The file cycle looks a file up with xssinfoattr::item and its
// data-append cycle reads the ranges with xssitemattr::next_extent.
//
// Thread safety: an item list belongs to one asset and is used on the loop's
// thread; items are shared handles, valid after the list is gone. Every
// database failure is thrown as Exception. Both databases come from outside
// the run: they are opened read-only and immutable (a missing one is an
// error, never created; nothing is written beside them) and hardened, and a
// file whose schema is not the one described here is refused
// (sqlite_open_untrusted).
#pragma once

#include "quillet/base/sharedptr.h"
#include "quillet/base/sqlitedb.h"
#include "quillet/base/ustring.h"

#include <map>
#include <memory>
#include <stdint.h>

class xssitemattr
{
  public:
    xssitemattr(const ustring &format, const ustring &extentfile) : format(format), path(extentfile) {}
    ~xssitemattr();
    xssitemattr(const xssitemattr &) = delete;
    xssitemattr &operator=(const xssitemattr &) = delete;

    // Opens the extent database, prepares the range query and notes whether
    // it has a row. Throws Exception.
    bool open();
    // False without an extent database path; otherwise opens it on the first
    // question and answers whether it lists any range.
    bool hasextents();
    // The next range; false (both 0) after the last one, and the query starts
    // over. Throws Exception.
    bool next_extent(int64_t &offset, int64_t &length);

    const ustring &getformat() const { return format; }
    const ustring &extentfile() const { return path; }
    bool isopen() const { return opened; }

  private:
    void closedb();

    sqlite3 *db = nullptr;                  // the extent database; null until opened
    velmo::shared_ptr<sqlite3_stmt> ranges; // "SELECT offset, length FROM extents"
    ustring format;                         // handed to the data-append cycle
    ustring path;                           // extent database path; may be empty
    bool opened = false;                    // the range query is prepared
    bool extents = false;                   // the query gave a row when opened
};

typedef velmo::shared_ptr<xssitemattr> xssitemattrp;

class xssinfoattr
{
  public:
    // Opens the item database at path read-only; throws Exception when it cannot.
    explicit xssinfoattr(const ustring &path);
    // Empties the cache, then closes the database.
    ~xssinfoattr();
    xssinfoattr(const xssinfoattr &) = delete;
    xssinfoattr &operator=(const xssinfoattr &) = delete;

    // The item of id; the empty handle for an unknown or empty id. The first
    // call reads every row (a later row with the same id wins). Throws Exception.
    xssitemattrp item(const ustring &id);
    // Entries of the cache (the empty id included once loaded).
    size_t cached() const { return cache.size(); }

  private:
    struct nocase {
        bool operator()(const ustring &a, const ustring &b) const { return a.lessnocase(b); }
    };
    void load();

    std::unique_ptr<sqlitedb> db;                  // the item database
    std::map<ustring, xssitemattrp, nocase> cache; // id -> item; "" -> empty handle
};
