// A whole record file as a hostile appliance may hold it: the input is the
// file's bytes, put into the appliance stand-in's folder and loaded the way
// the index and media-database lookups load it, through the SQLite file
// system over the appliance (read buffer on or off by the first byte's low
// bit), into a fresh memory database or merged into a record cache (bit 1) that the save-set lookups then
// read. A file either loads or is refused; what loads is queried without harm.
#include "bxr/lib/media/zqrecdb.h"
#include "fuzz/zqstandin.h"

#include <string>

namespace
{

CLIENT *Unbuffered, *Buffered;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    Unbuffered = kpfuzz::zq_connect("False");
    Buffered = kpfuzz::zq_connect("True");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    kpfuzz::writefile(kpfuzz::zq_local(), std::string((const char *)data + 1, size - 1));
    // A merge goes into a record cache, as the lookups keep one; a plain load into a fresh database.
    int merge = data[0] & 2;
    rec_cache *cache = nullptr;
    sqlite3 *mem = nullptr;
    if (merge ? create_cache(nullptr, "fuzz", &cache) != nullptr : create_sqlite_mem_db(&mem) != nullptr)
        return 0;
    if (merge) mem = cache->db;
    errinfo *e =
        load_file_db_into_memory_db(data[0] & 1 ? Buffered : Unbuffered, kpfuzz::Zq_rec, merge, 1, mem);
    if (e == nullptr) {
        int cached = 0;
        e = is_rec_cached(mem, 100, &cached);
        if (e == nullptr) {
            ss_lst *l = nullptr;
            e = lookup_ss_db(mem, nullptr, 100, kpfuzz::Zq_rec, &l);
            kpfuzz::check(e == nullptr || l == nullptr, "a refused lookup hands back nothing");
            zq_free_ss_list(l);
        }
    }
    err_free(e);
    if (merge)
        zq_free_cache(cache);
    else
        destroy_sqlite_db(mem);
    return 0;
}
