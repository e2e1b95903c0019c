// The volumes a recover needs, with the backup server's volumes answer and
// the media database's save-set answers from the input. First byte: the
// 32-bit form of the request, whether the save sets are asked; then a
// count and that many ranges (32-bit save time, 32-bit first byte, 16-bit
// length); then pieces, each a 32-bit length and its bytes: the volumes
// answer, then the answers to the save-set fetches. A list that comes back
// names a volume in every node, over ranges that still hold; the printed
// list of its names is made; nothing leaks.
#include "bxr/browser/recoversession.h"
#include "bxr/browser/requiredvols.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/bxrclnt.h"
#include "bxr/lib/media/bxrprog.h"
#include "bxr/lib/media/mif.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "fuzz/fuzzinput.h"
#include "liblocal/kp_vallist.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/bxr/lib/replayclnt.h"

#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

std::string piece(kpfuzz::input &in)
{
    uint32_t n = in.u32();
    size_t take = n < in.left() ? n : in.left();
    std::string r;
    for (size_t i = 0; i < take; i++)
        r += (char)in.byte();
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    uint8_t pick = in.byte();
    volreq *head = (volreq *)calloc(1, sizeof *head);
    int n = in.byte() % 17;
    for (int i = 0; i < n; i++) {
        int64_t t = in.u32();
        uint64_t first = in.u32();
        uint64_t len = (uint64_t)in.byte() << 8 | in.byte();
        volreq_add(t, first, first + len, nullptr, 0, head);
    }
    std::string volumes = piece(in);
    std::vector<std::string> saves;
    while (in.left() > 0 && saves.size() < 32)
        saves.push_back(piece(in));
    bxr_t *t = get_bxr_t_varp();
    t->session_open = 0;
    t->si_mode = 0;
    t->bxr_cid = 1;
    t->volumes_version = (pick & 1) ? BXRPROC_VOLUMES32 : BXRPROC_VOLUMES;
    kptest::replayclnt bxrd({volumes}, &t->bxr_clnt);
    kptest::replayclnt mmdb(saves);
    int status = 0;
    ss_lst *ss = nullptr;
    if (required_volumes(nullptr, head, &status, (pick & 2) ? &ss : nullptr)) {
        vallist names = nullptr;
        for (volreq *v = head->next; v != nullptr; v = v->next) {
            kpfuzz::check(v->name != nullptr, "every node names its volume");
            kpfuzz::check(v->first <= v->end, "every range holds");
            vallist_add(&names, v->name);
        }
        char *text = format_volume_list(names, status, "volumes", nullptr, nullptr);
        free(text);
        vallist_free(names);
    }
    for (ss_lst *l = ss; l != nullptr; l = l->next)
        kpfuzz::check(l->ss != nullptr, "every save set asked has its record");
    ss_lst_free(ss);
    volreq_free(head);
    t->volumes_version = 0;
    mif_t *m = get_mif_t_varp();
    mif_cache_reset(m, 0);
    mmdb_set_err(m, nullptr);
    m->retry_since = 0;
    m->retry_count = 0;
    m->reconnected = 0;
    return 0;
}
