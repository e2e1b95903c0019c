/*
** Creation and release of the client plug-in library's per-thread state.
*/
#include "bxr/libbqp/bqp_state.h"

#include "bxr/lib/bxr_varp.h"
#include "liblocal/kp_alloc.h"

#include <stdlib.h>

// Allocates a thread's plug-in state zeroed and ties it to the thread block through a slot, whose
// create and destroy callbacks are registered at static initialisation. The release lets the
// session object go first, then the server text and both lists, and the destroy callback nulls the
// block's pointer.
bqp_thread_state *bqp_thread_state_new(void)
{
    return (bqp_thread_state *)xcalloc(1, sizeof(bqp_thread_state));
}

void bqp_thread_state_free(bqp_thread_state *st)
{
    if (st == nullptr) return;
    // An object without a release operation is left alone, not freed.
    if (st->session_obj != nullptr && st->session_obj_release != nullptr)
        st->session_obj_release(st->session_obj);
    free(st->server);
    attrlist_free(st->session_attrs);
    attrlist_free(st->stats_attrs);
    free(st);
}

namespace
{
void bqp_slot_create(bxr_t *t)
{
    t->bqp_state = bqp_thread_state_new();
}
void bqp_slot_destroy(bxr_t *t)
{
    bqp_thread_state_free(t->bqp_state);
    t->bqp_state = nullptr;
}
} // namespace

void bqp_thread_slot_register(void)
{
    bxr_register_slot(BXR_SLOT_BQP, {bqp_slot_create, bqp_slot_destroy});
}

namespace
{
const bool bqp_slot_registered = (bqp_thread_slot_register(), true);
} // namespace
