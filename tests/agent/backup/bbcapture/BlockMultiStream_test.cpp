// The multi-stream image backup with its emitter threads, inside a
// server-independent save session on the appliance stand-in: plexes whose
// sessions cannot be had make it fall back, with message 158610, leaving the
// caller's save set as it was (its file still open for the single stream,
// its attributes untouched, no plex file left behind). The plexes'
// synthesis into the save set's file: a plex image made by qemu-img comes
// back as the same disk, and each failure keeps its own message.
#include "agent/backup/bbcapture/BlockMultiStream.h"
#include "agent/backup/vhdx/MbsSynthesize.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrsvr/bxrsession.h"
#include "bxr/lib/media/deviceless_backup.h"
#include "bxr/lib/storage/dfinfo.h"
#include "bxr/lib/storage/libzqp.h"
#include "tests/support/errcaught.h"
#include "tests/bxr/lib/media/zqindex_fixture.h"
#include "tests/bxr/lib/support/storedfiles.h"
#include "tests/support/envscope.h"
#include "tests/support/loopback_names.h"

#include <fstream>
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
        ASSERT_NO_FATAL_FAILURE(Appliance::SetUp());
        if (HasFatalFailure()) return;
        // The plexes' sessions check the local host's names.
        kptest::name_v6_loopback();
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

    // Starts the save session of savetime; the appliance path of its save file.
    std::string start(int64_t savetime)
    {
        EXPECT_EQ(bxr_init("backup.example"), nullptr);
        int64_t when = savetime;
        uint64_t esize = 8 * MiB;
        uint32_t isdirect = 0;
        errinfo *e =
            bxr_start("client-a", "/vol", 1, CTX_SAVE, 0, 0, &when, &esize, 0, attrs, 0, 0, &isdirect);
        EXPECT_EQ(e, nullptr) << e->text;
        err_free(e);
        bxr_t *t = get_bxr_t_varp();
        dfa_file_desc *d = nullptr;
        if (!dfa_get_save_info(t, &d)) return "";
        std::string path = d->path;
        dfa_free_save_info(t, &d);
        // What the plug-in library keeps of a session it starts.
        snprintf(t->bbs_image_path, sizeof t->bbs_image_path, "%s", path.c_str());
        return path;
    }
    // The stand-in's local file of an appliance path, which may be relative.
    std::string file(const std::string &path) { return local(path[0] == '/' ? path : "/" + path); }
    void end()
    {
        ctxstatus_v2 st;
        errinfo *e = bxr_end(&st);
        EXPECT_EQ(e, nullptr) << e->text;
        err_free(e);
    }
};

std::string value(attrlist l, const char *name)
{
    const char *v = attrlist_getvalue(l, name);
    return v != nullptr ? v : "<none>";
}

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
        e = kptest::caught([&] {
            StartBlockMultiStreamBackup("", "client-a", "Default", 0, 8 * MiB, streams, "/vol", "{g}",
                                        volume.c_str(), extents, &saveSet, &size, attrs);
        });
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

// A plex image is synthesized into the save set's file, which then holds
// the same disk; without a media daemon (a server-independent session) the
// image's location attributes cannot be had, and the synthesis reports that
// failure instead of success, leaving the caller's attributes as they were.
TEST_F(MultiStreamFallback, APlexIsSynthesizedIntoTheSaveSetsFile)
{
    std::string raw = dir.file("disk.raw");
    ASSERT_EQ(zqfix::sh("truncate -s 8M " + raw + " && head -c 1500000 /dev/urandom | dd of=" + raw +
                        " conv=notrunc status=none && head -c 700000 /dev/urandom | dd of=" + raw +
                        " bs=4096 seek=1200 conv=notrunc status=none && echo ok"),
              "ok\n");
    std::string target = start(1700400000);
    ASSERT_FALSE(target.empty());
    std::string plex = target.substr(0, target.rfind('/') + 1) + "plex1.vhdx";
    ASSERT_EQ(zqfix::sh("qemu-img convert -f raw -O vhdx -o subformat=dynamic,block_size=2M " + raw + " " +
                        file(plex) + " && echo ok"),
              "ok\n");
    CMbsSynthesize synthesizer;
    errinfo *e = kptest::caught([&] { synthesizer.OpenTarget(); });
    ASSERT_EQ(e, nullptr) << e->text;
    attrlist saveSet = nullptr;
    attrlist_set(&saveSet, "*SAVESET_VOLUME_ID", "4242");
    uint64_t size = 0;
    e = kptest::caught([&] { SynthesizeBlockPlexes(&synthesizer, {plex}, &size, &saveSet); });
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 102164);
    EXPECT_STREQ(e->text, "The location of the AFTD was not specified during a server independent backup.\n");
    err_free(e);
    EXPECT_EQ(value(saveSet, "*BlockBasedBackup"), "<none>");
    EXPECT_EQ(value(saveSet, "*VHDX_GUID"), "<none>");
    EXPECT_EQ(value(saveSet, "*SAVESET_VOLUME_ID"), "4242");
    attrlist_free(saveSet);
    synthesizer.CloseSynthesis();
    end();
    std::string stored = file(target);
    struct stat st;
    ASSERT_EQ(stat(stored.c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), size);
    // The image as the appliance reads it, in a plain file for qemu-img: the synthesised ranges
    // may lie in the earlier image.
    std::string image = kptest::stored_copy(stored, stored + ".plain");
    EXPECT_EQ(zqfix::sh("qemu-img check -q -f vhdx " + image + " 2>&1 && echo ok"), "ok\n");
    EXPECT_EQ(zqfix::sh("qemu-img compare -q -f vhdx -F raw " + image + " " + raw + " 2>&1 && echo same"),
              "same\n");
}

// Each failure of the synthesis comes back with its own message, and the
// save set's attributes get nothing of it.
TEST_F(MultiStreamFallback, ASynthesisFailureKeepsItsOwnMessage)
{
    struct {
        const char *what;
        std::vector<std::string> plexes; // relative to the save file's folder
        const char *content;             // written to the first plex; null: none made
        int number;
        const char *text; // the message, or its start when not whole
        bool whole;
    } cases[] = {
        {"no plex", {}, nullptr, 155204, "Plex paths are not available to synthesize saveset\n", true},
        {"a plex that is no image",
         {"p.vhdx"},
         "not an image",
         116465,
         "Unable to get the Vdf handle.\n",
         true},
        // The appliance's own error, not one made up over it.
        {"a plex that is not there", {"gone.vhdx"}, nullptr, 107505, "Opening the file '", false},
    };
    int64_t when = 1700410000;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string target = start(when);
        ASSERT_FALSE(target.empty());
        std::string folder = target.substr(0, target.rfind('/') + 1);
        std::vector<std::string> paths;
        for (const std::string &p : c.plexes)
            paths.push_back(folder + p);
        if (c.content != nullptr) std::ofstream(file(paths[0])) << c.content << std::string(65536, 'x');
        CMbsSynthesize synthesizer;
        errinfo *e = kptest::caught([&] { synthesizer.OpenTarget(); });
        ASSERT_EQ(e, nullptr) << e->text;
        attrlist saveSet = nullptr;
        attrlist_set(&saveSet, "*SAVESET_VOLUME_ID", "4242");
        uint64_t size = 0;
        e = kptest::caught([&] { SynthesizeBlockPlexes(&synthesizer, paths, &size, &saveSet); });
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->stx.msgnum, c.number) << e->text;
        if (c.whole)
            EXPECT_STREQ(e->text, c.text);
        else
            EXPECT_EQ(std::string(e->text).rfind(c.text, 0), 0u) << e->text;
        err_free(e);
        EXPECT_EQ(value(saveSet, "*BlockBasedBackup"), "<none>");
        EXPECT_EQ(value(saveSet, "*VHDX_GUID"), "<none>");
        attrlist_free(saveSet);
        synthesizer.CloseSynthesis();
        end();
        when += 10;
    }
}
