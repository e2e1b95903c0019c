// The save-record look-up by name and by file id with the backup server's
// lookup answers taken from the input: a connection without a server hands
// each call the next reply of the input, decoded as the transport would.
// First byte: the look-up (by name at a time, by name for one save time, by
// file id), whether the file number is checked, whether file and device
// numbers are known, server-independent mode; then the file and device
// numbers (32 bits each), the name (ended by NUL) and the replies, each a
// 32-bit length and its bytes. A record handed out has its decoded client
// attributes; nothing leaks.
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrsvr/srlookup.h"
#include "fuzz/fuzzinput.h"
#include "tests/bxr/lib/replayclnt.h"

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    uint8_t pick = in.byte();
    long long fileno = (pick & 8) ? (long long)in.u32() : -1;
    long long devno = (pick & 16) ? (long long)in.u32() : -1;
    std::string name = in.text().substr(0, 16000);
    std::vector<std::string> replies = in.pieces(64);
    bxr_t *t = get_bxr_t_varp();
    t->session_open = 0;
    t->bxr_cid = 1;
    t->si_mode = (pick & 32) != 0;
    kptest::replayclnt clnt(replies, &t->bxr_clnt);
    int check = (pick & 4) != 0;
    saverec_entry *e = nullptr;
    switch (pick & 3) {
    case 0:
        e = getsrbyname_ex(name.c_str(), 1000, SRLOOKUP_AT_TIME, fileno, devno, check);
        break;
    case 1:
        e = getsrbyname_ex(name.c_str(), 1000, SRLOOKUP_SAVETIME, fileno, devno, check);
        break;
    default:
        e = getsrbyfileid(1000, fileno, devno);
        break;
    }
    if (e != nullptr) {
        kpfuzz::check(e->rec != nullptr && e->ca != nullptr, "a record comes with its attributes");
        kpfuzz::check(e->by_fid == 0 || e->by_fid == 1, "found by name or by file id");
    }
    free_saverec_entry(e);
    t->si_mode = 0;
    return 0;
}
