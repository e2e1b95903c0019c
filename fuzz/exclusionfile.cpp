// Exclusion files as users write them: the first byte picks the mode (even:
// the patterns become a tree applied to a marked browse tree; odd: a list
// matched against record names), the rest is the file. The file is read to
// its end, the browse tree keeps every entry, and the excluded count is the
// number of marks that went.
#include "bxr/browser/recoverexcl.h"
#include "bxr/lib/bxr_varp.h"
#include "fuzz/fuzzinput.h"
#include "fuzz/inputfile.h"

#include <string.h>
#include <unistd.h>

namespace
{

entry *add(entry *dir, const char *path, int type)
{
    entry *ep = newentry();
    kpfuzz::check(ep != nullptr && direntname(path, ep), "an entry is made");
    ep->e_type = (uint64_t)type;
    ep->e_savetime = 1;
    ep->e_flags |= E_MARKED;
    return dir == nullptr ? ep : dirsortadd(dir, ep);
}

entry *tree()
{
    entry *root = add(nullptr, "/", ET_DIR);
    entry *home = add(root, "/home/", ET_DIR);
    entry *user = add(home, "/home/user/", ET_DIR);
    add(add(user, "/home/user/tmp/", ET_DIR), "/home/user/tmp/a.o", ET_REG);
    add(user, "/home/user/notes", ET_REG);
    entry *drive = add(root, "/C/", ET_DIR);
    add(add(drive, "/C/Temp/", ET_DIR), "/C/Temp/x", ET_REG);
    add(root, "/etc/", ET_DIR);
    return root;
}

void census(const entry *ep, size_t &all, size_t &marked)
{
    for (; ep != nullptr; ep = ep->e_next) {
        all++;
        if (ep->e_flags & E_MARKED) marked++;
        census(ep->e_child, all, marked);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    set_client_namespace(NS_UNIX);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 200000) return 0;
    kpfuzz::input in(data, size);
    int list = in.byte() & 1;
    std::string content = in.rest();
    std::string path = fuzz_input_file("exclusionfile", (const uint8_t *)content.data(), content.size());
    if (path.empty()) return 0;
    enable_exclusion();
    if (list) set_exclude_list_mode();
    add_exclude_file(path.c_str());
    kpfuzz::check(exclude_file_open() == 1, "a readable file is read to its end");
    if (list) {
        const char *names[] = {"/home/user/tmp", "C:\\Temp\\x", "a.o", "/", ""};
        for (const char *n : names)
            kpfuzz::check(exclude_save_record(n, 0) == excluded_by_pattern(n, 0),
                          "the record test is the match");
    } else {
        entry *root = tree();
        size_t all = 0, marked = 0;
        census(root, all, marked);
        apply_exclusions_to_tree(root);
        size_t after = 0, left = 0;
        census(root, after, left);
        kpfuzz::check(after == all, "entries stay in the tree");
        kpfuzz::check(excluded_count() == marked - left, "every cleared mark is counted once");
        free_entries(&root);
    }
    reset_exclude();
    unlink(path.c_str());
    return 0;
}
