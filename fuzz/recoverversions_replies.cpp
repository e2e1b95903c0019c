// The versions of a file for the recover shell with the backup server's
// versions answers from the input. First byte: how many versions are asked
// (1 to 16); then the path (ended by NUL); then the answers, each a 32-bit
// length and its bytes (a path with multibyte characters asks up to three
// times). The list that comes back holds at most the versions asked, each a
// version entry, newest first with one entry per save time; nothing leaks.
#include "bxr/browser/recoverversions.h"
#include "bxr/lib/bxr_varp.h"
#include "fuzz/fuzzinput.h"
#include "tests/bxr/lib/replayclnt.h"

#include <stdint.h>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    uint32_t count = in.byte() % 16 + 1;
    std::string path = in.text().substr(0, 1000);
    if (path.empty()) path = "/data/f";
    std::vector<std::string> replies = in.pieces(3);
    bxr_t *t = get_bxr_t_varp();
    t->session_open = 0;
    t->si_mode = 0;
    t->bxr_cid = 1;
    kptest::replayclnt clnt(replies, &t->bxr_clnt);
    int nothing = -1;
    entry *list = get_versions(path.c_str(), 1000000, count, &nothing);
    kpfuzz::check(nothing == 0 || nothing == 1, "nothing is a flag");
    uint32_t n = 0;
    int64_t last = INT64_MAX;
    for (entry *v = list; v != nullptr; v = v->e_next, n++) {
        kpfuzz::check((v->e_flags & E_VERSION) != 0, "every entry is a version");
        kpfuzz::check(n == 0 || v->e_savetime < last, "newest first, one entry a save time");
        last = v->e_savetime;
    }
    kpfuzz::check(n <= count, "no more versions than asked");
    free_version_list(list);
    return 0;
}
