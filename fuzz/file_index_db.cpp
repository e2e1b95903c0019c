// A file index database as the next backup or a recovery opens it: the input
// is the database file, opened as an existing index and walked by the change
// check, the container and top-element queries, restore selection, the
// stored files' scan, child walks, crawl reads and path walks. A damaged file may fail any operation
// with the index's exceptions; it must never hang, crash or leak.
#include "fuzz/enginestart.h"
#include "fuzz/inputfile.h"
#include "quillet/base/platerror.h"
#include "quillet/restore/file_index_ex.h"

#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>

namespace {

void walk(file_index_impl &fi)
{
    (void)fi.get_version();
    (void)fi.list_containers(0);
    uint64_t total = 0;
    fi.get_total_size(total);
    std::map<uint32_t, DIRELEM> roots;
    (void)fi.get_root_elements(roots);
    int64_t coverage = 0;
    (void)fi.get_root_coverage(coverage);

    DIRELEMp e(new DIRELEM());
    e->setpath(upath(ustring("/data/f2")));
    e->setname(ustring("f2"));
    location loc;
    file_metadata md;
    uint8_t found = 0;
    ustring id;
    (void)fi.lookup_previous(e, loc, md, found, id);

    std::vector<upath> req = {upath(ustring("/data")), upath(ustring("/data/sub/f1"))};
    std::vector<upath> links;
    file_index_selection chosen;
    file_index_container_offsets offsets;
    (void)fi.select_paths(req, links, chosen, offsets, total, false, true);
    std::vector<file_index_file_location> locs;
    req = {upath(ustring("/data/f2"))};
    (void)fi.query_file_locations(req, locs, total, false);

    // The scan the read-back ahead of the next backup's walk makes.
    size_t stored = 0;
    fi.stored_files([&stored](const ustring &, const ustring &, const location &) { stored++; });
    (void)stored;

    std::list<int64_t> offs;
    (void)fi.get_container_offsets(1, offs);
    std::vector<ustring> folders;
    (void)fi.get_folders_at(100, 1, folders);
    std::vector<std::pair<std::string, bool>> below;
    (void)fi.entries_below(upath(ustring("/data")), below);
    location where;
    (void)fi.lookup_by_path(upath(ustring("/data/sub")), where);
    if (file_index_ex *ex = dynamic_cast<file_index_ex *>(&fi)) (void)ex->path_of_id(file_index_path_id(upath(ustring("/data/sub/f1"))));
    if (file_index *older = dynamic_cast<file_index *>(&fi))
        (void)older->path_of_id(file_index_path_id(upath(ustring("/data/sub/f1"))));
    // The older schema refuses the crawl and child walks from here on.
    int64_t cursor = 0;
    ustring name;
    uint8_t folder = 0;
    for (int i = 0; i < 64 && fi.next_child_record(file_index_path_id(upath(ustring("/data"))), cursor, name, folder);
         i++) {
        int64_t size = 0;
        (void)fi.get_record_stats(cursor, size, loc, md);
    }
    int64_t n = fi.get_crawl_count();
    file_index_crawl_entry entry;
    for (int64_t i = 1; i <= n && i <= 8; i++) (void)fi.get_crawl_entry(entry, i, (i & 1) != 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string path = fuzz_input_file("file_index", data, size);
    if (path.empty()) return 0;
    try {
        file_index_implp fi = file_index_impl::create(ustring(path.c_str()), 1);
        try {
            walk(*fi);
        } catch (const ufailure &) { // the database's Exception, or a member the plain index lacks
        }
        fi->close();
    } catch (const Exception &) {
    }
    unlink(path.c_str());
    return 0;
}
