/*
** The NDMP save-set list of the recover client.
*/
#include "bxr/browser/ndmpsaveset.h"

#include "bxr/browser/recoversession.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/media/mmdb_ss.h"
#include "liblocal/kp_error.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <errno.h>
#include <stdlib.h>

namespace
{
// Keeps a singly linked cache of save sets, keyed by save time and without a lock.
// entry_is_ndmp_ss fills it on a miss, and non-NDMP save sets are kept too, so the any_ functions
// test each node and see only what was looked up before. The list owns its save sets until
// ndmp_ss_take hands one over or ndmp_ss_list_free frees them.
struct ss_node {
    ss_t *ss;
    ss_node *next;
};
ss_node *Ndmp_ss_list;

int is_ndmp(const ss_t *ss)
{
    return (ss->ss_flags & (SSF_NDMP_A | SSF_NDMP_B)) != 0;
}
} // namespace

int entry_is_ndmp_ss(const entry *ep)
{
    if (ep == nullptr || get_bxr_t_varp()->si_mode) return 0;
    for (ss_node *n = Ndmp_ss_list; n != nullptr; n = n->next)
        if (n->ss->ss_time == ep->e_savetime) return is_ndmp(n->ss);
    ss_t *ss = fetchss_time(recover_client != nullptr ? recover_client : "", ep->e_savetime, 0);
    // A failed lookup adds no node, so the next entry with this save time asks again.
    if (ss == nullptr) return 0;
    ss_node *n = (ss_node *)malloc(sizeof *n);
    if (n == nullptr) {
        msg_print(0, 2, MSG_DEST_STDERR, "%s\n", STX_KIND_TEXT, kp_strerror(ENOMEM));
        ss_free(ss);
        return 0;
    }
    n->ss = ss;
    n->next = Ndmp_ss_list;
    Ndmp_ss_list = n;
    return is_ndmp(ss);
}

int any_ndmp_ss(void)
{
    for (ss_node *n = Ndmp_ss_list; n != nullptr; n = n->next)
        if (is_ndmp(n->ss)) return 1;
    return 0;
}

void ndmp_ss_list_free(void)
{
    while (Ndmp_ss_list != nullptr) {
        ss_node *n = Ndmp_ss_list;
        // The head moves on before the node is freed, since n->next can't be read afterwards.
        Ndmp_ss_list = n->next;
        ss_free(n->ss);
        free(n);
    }
}

int ndmp_ss_list_empty(void)
{
    return Ndmp_ss_list == nullptr;
}

ss_t *ndmp_ss_take(int64_t savetime)
{
    // l points at the link itself, so unlinking the first node updates Ndmp_ss_list with no
    // special case.
    for (ss_node **l = &Ndmp_ss_list; *l != nullptr; l = &(*l)->next) {
        if ((*l)->ss->ss_time != savetime) continue;
        ss_node *n = *l;
        *l = n->next;
        ss_t *ss = n->ss;
        free(n);
        return ss;
    }
    return nullptr;
}

int any_ndmp_ss_level(void)
{
    for (ss_node *n = Ndmp_ss_list; n != nullptr; n = n->next)
        if (is_ndmp(n->ss) && n->ss->ss_level != 0) return 1;
    return 0;
}
