/*
** Creation and release of the client plug-in library's per-thread state.
*/
#include "bxr/libbqp/bqp_state.h"

#include "liblocal/kp_alloc.h"

#include <stdlib.h>

bqp_thread_state *bqp_thread_state_new(void)
{
    return (bqp_thread_state *)xcalloc(1, sizeof(bqp_thread_state));
}

void bqp_thread_state_free(bqp_thread_state *st)
{
    if (st == nullptr) return;
    if (st->session_obj != nullptr && st->session_obj_release != nullptr)
        st->session_obj_release(st->session_obj);
    free(st->server);
    attrlist_free(st->session_attrs);
    attrlist_free(st->stats_attrs);
    free(st);
}
