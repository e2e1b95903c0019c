// Item and extent lists of an asset: the lookup of an item by id and the
// reading of an item's ranges.
#include "quillet/fbb/xssinfoattr.h"

namespace
{

// What this system writes into the two files; anything else is refused.
const sqlite_schema_spec itemschema = {"item list", {{"items", {"id", "format", "extentfile"}}}};
const sqlite_schema_spec extentschema = {"extent list", {{"extents", {"offset", "length"}}}};

} // namespace

xssitemattr::~xssitemattr()
{
    closedb();
}

void xssitemattr::closedb()
{
    // The statement goes first: a connection with a live statement would not close.
    ranges.reset();
    opened = false;
    if (db != nullptr) sqlite3_close_v2(db);
    db = nullptr;
}

bool xssitemattr::open()
{
    // Only read, immutable: a path named by the item list must never
    // create a file, not even a -wal or -shm file beside it.
    sqlite3 *n = sqlite_open_untrusted(path.c_str(), true, extentschema);
    closedb();
    db = n;
    ranges = sqlite_statement(db, "SELECT offset, length FROM extents");
    opened = true;
    int rc = sqlite3_step(ranges.get());
    if (rc == SQLITE_ROW)
        extents = true;
    else if (rc == SQLITE_DONE)
        extents = false;
    else
        sqlite_throw_db(ranges.get());
    if (sqlite3_reset(ranges.get()) != SQLITE_OK) sqlite_throw_db(ranges.get());
    return true;
}

bool xssitemattr::hasextents()
{
    if (path.empty()) return false;
    if (!opened) open();
    return extents;
}

bool xssitemattr::next_extent(int64_t &offset, int64_t &length)
{
    offset = 0;
    length = 0;
    if (!opened) open();
    int rc = sqlite3_step(ranges.get());
    if (rc == SQLITE_ROW) {
        offset = sqlite3_column_int64(ranges.get(), 0);
        length = sqlite3_column_int64(ranges.get(), 1);
        return true;
    }
    if (rc != SQLITE_DONE) sqlite_throw_db(ranges.get());
    if (sqlite3_reset(ranges.get()) != SQLITE_OK) sqlite_throw_db(ranges.get());
    return false;
}

xssinfoattr::xssinfoattr(const ustring &path)
    : db(new sqlitedb(sqlite_open_untrusted(path.c_str(), true, itemschema)))
{
}

xssinfoattr::~xssinfoattr()
{
    cache.clear();
}

void xssinfoattr::load()
{
    velmo::shared_ptr<sqlite3_stmt> rows =
        sqlite_statement(db->handle(), "SELECT id, format, extentfile FROM items");
    for (;;) {
        int rc = sqlite3_step(rows.get());
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) sqlite_throw_db(rows.get());
        auto text = [&](int col) {
            const unsigned char *t = sqlite3_column_text(rows.get(), col);
            return t != nullptr ? ustring((const char *)t) : ustring();
        };
        cache[text(0)] = velmo::make_shared<xssitemattr>(text(1), text(2));
    }
    if (sqlite3_reset(rows.get()) != SQLITE_OK) sqlite_throw_db(rows.get());
    cache[ustring()] = xssitemattrp();
}

xssitemattrp xssinfoattr::item(const ustring &id)
{
    if (cache.empty()) load();
    auto it = cache.find(id);
    if (it == cache.end()) it = cache.find(ustring());
    return it->second;
}
