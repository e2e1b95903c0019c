// One SMB2 QUERY_DIRECTORY batch in the FileIdBothDirectoryInformation form
// as a server sends it, parsed as the SMB backend does (names and times
// through the local codec, since the target runs without Samba). Every
// entry handed on has a name a walker can join: not empty, no '/', its
// length as recorded; a skipped or refused entry never stops the parser
// from ending.
#include "bxr/nasfs/cifs/nasfs_smb_dir.h"
#include "fuzz/fuzzinput.h"

#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::deque<std::unique_ptr<nasfslib::nasfs_smb_direntry>> q;
    int skipped = 0;
    errinfo *e = nasfslib::nasfs_smb_parse_batch(data, size, 1, nasfslib::nasfs_smb_local_codec, q, skipped);
    if (e != nullptr) err_free(e);
    for (auto &d : q) {
        size_t n = strnlen(d->dirent.d_name, sizeof d->dirent.d_name);
        kpfuzz::check(n > 0 && n < sizeof d->dirent.d_name, "name length");
        kpfuzz::check(n == d->dirent.d_reclen, "recorded length");
        kpfuzz::check(memchr(d->dirent.d_name, '/', n) == nullptr, "slash in a name");
        kpfuzz::check(d->st.kp_st_size64 == (uint64_t)d->st.st.st_size, "64-bit size");
    }
    kpfuzz::check(skipped >= 0 && (size_t)skipped <= size / 4 + 1, "skipped count");
    return 0;
}
