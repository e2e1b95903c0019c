// The storage layer's records held by the per-thread client state: the
// immediate-save state is released with its mapped chunk file (once; a
// second release does nothing), and the native namespace is selected.
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/storage/direntry.h"
#include "bxr/lib/storage/isave.h"
#include "liblocal/kp_alloc.h"

#include <gtest/gtest.h>

namespace
{

TEST(StorageRecords, ImmediateSaveStateIsReleasedWithItsChunkFile)
{
    isave_cleanup(nullptr);
    bxr_t *t = bxr_t_init();
    isave_cleanup(t); // none

    isave_state *st = (isave_state *)xcalloc(1, sizeof *st);
    ASSERT_EQ(shmem_create(0, 65536, 0, 0, &st->chunkfile), nullptr);
    st->slot_area = (char *)st->chunkfile->addr;
    st->slot_area_size = 65536;
    t->bxr_sc.isave = st;
    isave_cleanup(t);
    EXPECT_EQ(t->bxr_sc.isave, nullptr);
    isave_cleanup(t); // twice

    t->bxr_sc.isave = (isave_state *)xcalloc(1, sizeof(isave_state)); // never set up: no chunk file
    bxr_t_clean(t);
}

TEST(StorageRecords, NativeNamespaceIsOne)
{
    bxr_t *t = bxr_t_init();
    t->client_namespace = 2;
    set_native_namespace(t);
    EXPECT_EQ(t->client_namespace, 1u);
    EXPECT_EQ(get_native_namespace(), 1);
    set_native_namespace(nullptr);
    bxr_t_clean(t);
}

} // namespace
