// Block-based capture as a host without the write-tracking driver answers
// it: every volume is not supported (an error of the 210000 class, so the
// callers fall back to a file-system save), an empty name is no backup.
#include "bxr/lib/bxr_varp.h"
#include "bxr/save/blocksave.h"

#include <gtest/gtest.h>
#include <string>

namespace
{

TEST(BlockSave, EveryVolumeIsNotSupported)
{
    struct row {
        const char *name;
        int code;
        const char *text;
    } rows[] = {
        {"/data", 215000,
         "Shadowing of volume '/data' is not supported. Ensure that the volume is hosted on a Logical Volume "
         "Manager or Veritas volume manager."},
        {"", 55000, "Unable to determine the backup.\n"},
        {nullptr, 55000, "Unable to determine the backup.\n"},
    };
    save_flags f;
    save_flags_init(&f);
    for (const row &r : rows) {
        errinfo *e = init_blocksave_vars(&f, nullptr, r.name, 0, 0, 0);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->code, r.code);
        EXPECT_STREQ(e->text, r.text);
        err_free(e);
    }
    free_blocksave_vars();
}

TEST(BlockSave, IncrementalMarkIsTheSessions)
{
    bxr_t *t = get_bxr_t_varp();
    EXPECT_EQ(is_block_incremental("/data"), 0);
    t->block_incremental = 1;
    EXPECT_EQ(is_block_incremental("/data"), 1);
    t->block_incremental = 0;
}

} // namespace
