// The multi-stream image backup with its emitter threads, inside a
// server-independent save session on the appliance stand-in: plexes whose
// sessions cannot be had make it fall back, with message 158610, leaving the
// caller's save set as it was (its file still open for the single stream,
// its attributes untouched, no plex file left behind).
#include "agent/backup/bbcapture/BlockMultiStream.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrsvr/bxrsession.h"
#include "bxr/lib/media/deviceless_backup.h"
#include "bxr/lib/storage/dfinfo.h"
#include "bxr/lib/storage/libzqp.h"
#include "tests/bxr/lib/media/zqindex_fixture.h"
#include "tests/support/envscope.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

constexpr uint64_t MiB = 1024 * 1024;

struct MultiStreamFallback : zqfix::Appliance {
    kptest::envscope keepDir{"BXR_DIR_PATH"};

    void SetUp() override
    {
        appid = 1;
        Appliance::SetUp();
        if (HasFatalFailure()) return;
        setenv("BXR_DIR_PATH", dir.path().c_str(), 1);
        mkdir(dir.file("tmp").c_str(), 0700);
        get_bxr_t_varp()->si_mode = 1;
        Use_direct = 1;
        attrlist_set(&attrs, "*BlockBasedBackup", "Yes");
        ASSERT_EQ(bq_zqcl_init_ex((std::string(KP_PLATFORM_LIBDIR) + "/libQuoralink.so").c_str(), 0, nullptr),
                  nullptr);
    }
    void TearDown() override
    {
        bxr_exit();
        idx_cleanup_rec_cache();
        zq_cleanup();
        bq_zqcl_fini();
        Use_direct = 0;
        bxr_t *t = get_bxr_t_varp();
        t->si_mode = 0;
        t->appid = 0;
        t->dfa = 0;
        Appliance::TearDown();
    }
};

} // namespace

TEST_F(MultiStreamFallback, TooFewSessionsFallBackAndLeaveTheSaveSetAsItWas)
{
    std::string volume = dir.file("vol.img");
    ASSERT_EQ(zqfix::sh("truncate -s 8M " + volume + " && echo ok"), "ok\n");
    std::vector<DiskExtent> extents = {{0, 8 * MiB, 0, 0}};
    int64_t when = 1700300000;
    for (uint8_t streams : {uint8_t(2), uint8_t(3), uint8_t(4)}) {
        SCOPED_TRACE(int(streams));
        ASSERT_EQ(bxr_init("backup.example"), nullptr);
        int64_t savetime = when;
        uint64_t esize = 8 * MiB;
        uint32_t isdirect = 0;
        errinfo *e =
            bxr_start("client-a", "/vol", 1, CTX_SAVE, 0, 0, &savetime, &esize, 0, attrs, 0, 0, &isdirect);
        ASSERT_EQ(e, nullptr) << e->text;
        attrlist saveSet = nullptr;
        attrlist_set(&saveSet, "*SAVESET_VOLUME_ID", "4242");
        uint64_t size = 77;
        // Without a server name the plug-in library refuses each plex its session at once.
        e = StartBlockMultiStreamBackup("", "client-a", "Default", 0, 8 * MiB, streams, "/vol", "{g}",
                                        volume.c_str(), extents, &saveSet, &size, attrs);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->stx.msgnum, 158610);
        EXPECT_NE(std::string(e->text).find("Number of save sessions obtained is 0."), std::string::npos)
            << e->text;
        err_free(e);
        EXPECT_EQ(size, 0u);
        EXPECT_STREQ(attrlist_getvalue(saveSet, "*SAVESET_VOLUME_ID"), "4242");
        EXPECT_EQ(attrlist_getvalue(saveSet, "*BBB_MBS_PLEX_COUNT"), nullptr);
        attrlist_free(saveSet);
        // The caller's save file is still its own.
        bxr_t *t = get_bxr_t_varp();
        dfa_file_desc *d = nullptr;
        ASSERT_TRUE(dfa_get_save_info(t, &d));
        EXPECT_GE(d->fd, 0);
        dfa_free_save_info(t, &d);
        EXPECT_EQ(zqfix::sh("ls " + dir.file("tmp")), "") << "no plex file left";
        ctxstatus_v2 st;
        e = bxr_end(&st);
        EXPECT_EQ(e, nullptr) << e->text;
        when += 10;
    }
}
