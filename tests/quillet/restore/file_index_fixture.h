// Shared by the file index tests: elements of a small tree with their
// locations, an index written by a full backup of that tree, and the sqlite3
// shell run on an index file as the peer that reads what a backup left.
#pragma once

#include "quillet/restore/file_index_ex.h"
#include "tests/support/tempdir.h"

#include <stdio.h>
#include <string>
#include <vector>

namespace fitest {

// An element at path (its name the last element) with its data location.
inline DIRELEMp element(const char *path, bool dir, uint64_t size, uint32_t container, int64_t offset,
                        int64_t coverage = 0, uint32_t uid = 1000)
{
    DIRELEMp e(new DIRELEM());
    upath p{ustring(path)};
    e->setpath(p);
    e->setname(p.stripdir());
    e->set_isdir(dir);
    e->set_base_mtime(1700000000);
    e->set_nominalsize(size);
    e->set_unixattrs(dir ? 040755 : 0100644, uid, 100);
    e->set_ext_times(1690000000, 1710000000, 0);
    location l;
    l.media = location::media_zqr;
    l.format = location::format_qmsf;
    l.containerid = container;
    l.abs_offset = offset;
    l.header_size = 10;
    l.footer_size = 5;
    l.coverage_size = coverage;
    l.chksum = 0xABCD;
    e->set_location(l, false);
    return e;
}

// The top element of the backup: "/data", marked.
inline DIRELEMp top()
{
    DIRELEMp e = element("/data", true, 0, 1, 0, 1000);
    e->setname(ustring("/data"));
    e->set_marked_dir();
    return e;
}

// The tree of a full backup, top first.
inline std::vector<DIRELEMp> tree()
{
    return {top(),
            element("/data/sub", true, 0, 1, 100),
            element("/data/sub/f1", false, 300, 1, 200, 310),
            element("/data/f2", false, 40, 2, 0, 50),
            element("/data/link", false, 0, 1, -1, 0),
            element("/data/big", false, 9000, 0x40000005, 0, 9100)};
}

// Output of the sqlite3 shell run on db with sql (list mode, "|" between
// columns); the test fails when the shell cannot run.
inline std::string shell(const std::string &db, const std::string &sql)
{
    std::string cmd = "sqlite3 -batch -readonly '" + db + "' \"" + sql + "\" 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return "popen failed";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// Runs sql on db with a connection of its own (for damaging an index).
inline void poke(const std::string &db, const char *sql)
{
    sqlitedb c(db.c_str());
    c.exec(sql);
}

// Writes a full backup of tree() into a new index at path and commits it.
inline void full_backup(const std::string &path, bool writer_tables = false)
{
    file_index_implp fi = file_index_impl::create(ustring(path.c_str()), 0);
    if (!fi->open_for_backup(false, 16, writer_tables, false)) throw std::runtime_error("open_for_backup failed");
    uint32_t id = 0;
    fi->insert_container(ustring("c_1"), 1000, ustring("/store"), 1, id);
    fi->insert_container(ustring("c_2"), 500, ustring("/store"), 1, id);
    for (const DIRELEMp &e : tree()) fi->insert_record(e);
    if (!fi->commit()) throw std::runtime_error("commit failed");
    if (fi->close() != SQLITE_OK) throw std::runtime_error("close failed");
}

} // namespace fitest
