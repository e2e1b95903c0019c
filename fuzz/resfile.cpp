// A resource file read from its path, as a file resource database loads it:
// the first byte's low bit says whether damaged resources are passed over
// (tolerant), the rest is the file. What reads must write back through the
// file writer and read again to as many resources with the same identifiers.
#include "bxr/lib/resdb/resdb_file.h"
#include "fuzz/fuzzscratch_meta.h"

#include <string>

namespace
{

int count(const reslist *l)
{
    int n = 0;
    for (; l != nullptr; l = l->next)
        n++;
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    const std::string &path = kpfuzz::scratch_file();
    kpfuzz::writefile(path, std::string((const char *)data + 1, size - 1));
    int tolerant = data[0] & 1;
    reslist *first = nullptr;
    errinfo *e = resfile_read_path(path.c_str(), tolerant, &first);
    if (e != nullptr) {
        err_free(e);
        reslist_free(first);
        return 0;
    }
    const std::string copy = path + ".copy";
    e = resfile_write_path(copy.c_str(), 0600, first);
    kpfuzz::check(e == nullptr, "a read list can be written");
    reslist *again = nullptr;
    e = resfile_read_path(copy.c_str(), 0, &again);
    kpfuzz::check(e == nullptr, "a written list reads back");
    kpfuzz::check(count(again) == count(first), "as many resources read back");
    for (const reslist *a = first, *b = again; a != nullptr && b != nullptr; a = a->next, b = b->next)
        kpfuzz::check(resid_cmp(&a->rl_id, &b->rl_id) == 0, "identifiers read back");
    reslist_free(again);
    reslist_free(first);
    return 0;
}
