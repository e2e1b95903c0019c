// Block-based capture as a host without the write-tracking driver answers
// it: every volume is not supported (an error of the 210000 class, so the
// callers fall back to a file-system save), an empty name is no backup, a
// block save is never a success and no image has a size. Once the capture
// registered its routines the save command's calls reach them, except an
// empty name, which is refused before.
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

TEST(BlockSave, WithoutTheCaptureNoSaveSucceedsAndNoImageHasASize)
{
    errinfo *e = BlockSave("/data", nullptr, 1700000000);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 215000);
    err_free(e);
    uint64_t kb = 7;
    e = get_block_image_kbytes("/data", &kb);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 188794);
    EXPECT_EQ(kb, 7u);
    err_free(e);
    EXPECT_EQ(get_block_image_size("/data"), -1);
    attrlist attrs = nullptr;
    EXPECT_EQ(get_prev_target_volume("client", "/data", 1700000000, &attrs), nullptr);
    EXPECT_EQ(attrs, nullptr);
}

// What the registered capture was asked, and answers it gives.
std::string Asked;
errinfo *fake_init(save_flags *, savelist_node *, const char *name, int, int64_t asof)
{
    Asked += std::string("init ") + name + " " + std::to_string(asof) + ";";
    return nullptr;
}
errinfo *fake_save(const char *name, attrlist, int64_t when)
{
    Asked += std::string("save ") + name + " " + std::to_string(when) + ";";
    return nullptr;
}
void fake_free()
{
    Asked += "free;";
}
errinfo *fake_kbytes(const char *, uint64_t *kb)
{
    *kb = 21504;
    return nullptr;
}
int64_t fake_size(const char *)
{
    return 22020096;
}
int fake_incremental(const char *name)
{
    return std::string(name) == "/incr";
}

TEST(BlockSave, TheRegisteredCaptureAnswers)
{
    blocksave_hooks h = {};
    h.init = fake_init;
    h.save = fake_save;
    h.free_all = fake_free;
    h.image_kbytes = fake_kbytes;
    h.image_size = fake_size;
    h.incremental = fake_incremental;
    set_blocksave_hooks(&h);
    Asked.clear();
    save_flags f;
    save_flags_init(&f);
    errinfo *e = init_blocksave_vars(&f, nullptr, "", 0, 0, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 188840);
    err_free(e);
    EXPECT_EQ(init_blocksave_vars(&f, nullptr, "/data", 0, 1699999999, 0), nullptr);
    EXPECT_EQ(BlockSave("/data", nullptr, 1700000000), nullptr);
    uint64_t kb = 0;
    EXPECT_EQ(get_block_image_kbytes("/data", &kb), nullptr);
    EXPECT_EQ(kb, 21504u);
    EXPECT_EQ(get_block_image_size("/data"), 22020096);
    EXPECT_EQ(is_block_incremental("/incr"), 1);
    EXPECT_EQ(is_block_incremental("/data"), 0);
    // Without its own answer the previous target volume is none.
    EXPECT_EQ(get_prev_target_volume("client", "/data", 1, nullptr), nullptr);
    free_blocksave_vars();
    EXPECT_EQ(Asked, "init /data 1699999999;save /data 1700000000;free;");
    set_blocksave_hooks(nullptr);
    e = BlockSave("/data", nullptr, 1700000000);
    ASSERT_NE(e, nullptr);
    err_free(e);
}

} // namespace
