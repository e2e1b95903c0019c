// A multi-stream backup of an ext4 volume (an image file made with
// mkfs.ext4) on the appliance stand-in, in server-independent save
// sessions one after another: the manager's plex files, each plex backed up
// by the emitter's own backup object into a save set of its own (the first
// a dynamic image, the later ones differencing images linked by the
// templates), then the plexes synthesized into the save set of a last
// session. The synthesized image passes qemu-img check, its raw form holds
// the volume at 2 MiB, and the volume restored from it through the pump's
// restore mode passes e2fsck and holds the files. A damaged or missing
// plex fails the synthesis, and so does a pre-commit that the media daemon
// (its stand-in) refuses outside server-independent mode.
#include "agent/backup/bbcapture/BlockMultiStream.h"
#include "agent/backup/bbcapture/KpStream.h"
#include "agent/backup/bbcapture/StreamPump.h"
#include "agent/backup/vhdx/MbsSynthesize.h"
#include "agent/backup/vhdx/PlexEmitter.h"
#include "agent/backup/vhdx/VhdxMbsMgr.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrsvr/bxrsession.h"
#include "bxr/lib/media/deviceless_backup.h"
#include "bxr/lib/storage/dfinfo.h"
#include "bxr/lib/storage/libzqp.h"
#include "liblocal/kp_encoding.h"
#include "tests/support/errcaught.h"
#include "tests/bxr/lib/media/mmd_xfer_standin.h"
#include "tests/bxr/lib/media/zqindex_fixture.h"
#include "tests/bxr/lib/support/storedfiles.h"
#include "tests/support/envscope.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr uint64_t MiB = 1024 * 1024;
constexpr uint64_t VOLUME = 24 * MiB;

int run(const std::string &command, std::string *out = nullptr)
{
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return -1;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        if (out != nullptr) out->append(buffer, n);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string narrow(const std::wstring &w)
{
    std::vector<char> out(4 * w.size() + 1, 0);
    size_t length = 0;
    kp_wcs_to_utf8s(out.data(), w.c_str(), out.size(), &length);
    return out.data();
}

bool exists(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

std::string value(attrlist l, const char *name)
{
    const char *v = attrlist_getvalue(l, name);
    return v != nullptr ? v : "<none>";
}

struct MultiStream : zqfix::Appliance {
    std::string img, tree;
    kptest::envscope keepDir{"BXR_DIR_PATH"};

    void SetUp() override
    {
        appid = 1;
        ASSERT_NO_FATAL_FAILURE(Appliance::SetUp());
        if (HasFatalFailure()) return;
        img = dir.file("vol.img");
        tree = dir.file("tree");
        // The plex files go to the installation's temporary folder.
        setenv("BXR_DIR_PATH", dir.path().c_str(), 1);
        mkdir(dir.file("tmp").c_str(), 0700);
        get_bxr_t_varp()->si_mode = 1;
        Use_direct = 1;
        ASSERT_EQ(run("mkdir -p " + tree + "/sub && seq 1 40000 > " + tree + "/sub/numbers && echo hello > " +
                      tree + "/a && head -c 3000000 /dev/urandom > " + tree + "/noise && ln -s a " + tree +
                      "/link && truncate -s 24M " + img + " && mkfs.ext4 -q -F -d " + tree + " " + img),
                  0);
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

    // Starts the save session of savetime; the appliance path of its save file into path.
    void start(int64_t savetime, std::string *path)
    {
        ASSERT_EQ(bxr_init("backup.example"), nullptr);
        int64_t when = savetime;
        uint64_t esize = VOLUME;
        uint32_t isdirect = 0;
        errinfo *e =
            bxr_start("client-a", "/vol", 1, CTX_SAVE, 0, 0, &when, &esize, 0, attrs, 0, 0, &isdirect);
        ASSERT_EQ(e, nullptr) << e->text;
        bxr_t *t = get_bxr_t_varp();
        dfa_file_desc *d = nullptr;
        ASSERT_TRUE(dfa_get_save_info(t, &d));
        *path = d->path;
        dfa_free_save_info(t, &d);
        // What the plug-in library keeps of a session it starts.
        snprintf(t->bbs_image_path, sizeof t->bbs_image_path, "%s", path->c_str());
    }
    errinfo *end()
    {
        ctxstatus_v2 st;
        return bxr_end(&st);
    }
    std::string local(const std::string &appliancePath)
    {
        return dir.path() + "/zq1/" + (appliancePath[0] == '/' ? appliancePath.substr(1) : appliancePath);
    }

    // Backs up the volume as n plexes, one session each; their appliance paths.
    std::vector<std::string> plexes(int n, int64_t base)
    {
        std::vector<std::string> paths;
        // An extent that ends inside a block: two plexes share that block, sector by sector.
        std::vector<DiskExtent> extents = {{0, 10 * MiB + 4096, 0, 0},
                                           {10 * MiB + 4096, VOLUME - 10 * MiB - 4096, 0, 0}};
        attrlist out = nullptr;
        uint64_t bytes = 0;
        CVhdxMbsMgr manager(extents, "backup.example", "client-a", nullptr, 0, VOLUME, uint8_t(n), "/vol",
                            "{0a0b0c0d-0000-1111-2222-333344445555}", img.c_str(), &out, &bytes, attrs);
        errinfo *e = kptest::caught([&] { manager.CreatePlexFiles(); });
        EXPECT_EQ(e, nullptr);
        if (e != nullptr) return paths;
        std::vector<std::string> templates, lists;
        for (int k = 0; k < n; k++) {
            templates.push_back(narrow(manager.TemplatePaths()[k]));
            lists.push_back(narrow(manager.ExtentsPaths()[k]));
            EXPECT_TRUE(exists(lists.back())) << lists.back();
            EXPECT_NE(lists.back().find("/plex_{"), std::string::npos);
        }
        PlexTemplate t;
        CreateGuid(&t.id);
        EXPECT_TRUE(WritePlexTemplateFile(templates[0], t));
        MbsRunValues values;
        for (int k = 0; k < n; k++) {
            std::string path;
            start(base + k, &path);
            if (HasFatalFailure()) return {};
            PlexEmitterContext c;
            c.channel = create_emitter_context();
            c.channel->number = uint32_t(k);
            EXPECT_EQ(init_emitter_context(c.channel, "backup.example", "client-a", "Default", "/vol", 0,
                                           true, attrs),
                      1);
            EXPECT_EQ(std::string(c.channel->label), "<" + std::to_string(k + 1) + ">/vol");
            c.volumeLength = VOLUME;
            c.run = &values;
            PlexEmitterData d;
            d.plexIndex = d.plexIndexAgain = k;
            d.saveSetName = "/vol";
            d.volumeGuid = "{0a0b0c0d-0000-1111-2222-333344445555}";
            d.devicePath = img;
            d.templatePath = templates[k];
            d.extentsPath = lists[k];
            EXPECT_TRUE(EncodePlexEmitterData(c.channel->managerOut, d));
            xdr_control(c.channel->managerOut, XDR_CTL_FLUSH, nullptr);
            {
                CVhdxPlexEmitterBackup backup(&c, true, get_bxr_t_varp());
                e = kptest::caught([&] { backup.Prepare(); });
                EXPECT_EQ(e, nullptr) << e->text;
                uint64_t written = 0;
                if (e == nullptr) e = kptest::caught([&] { backup.Run(&written); });
                EXPECT_EQ(e, nullptr) << e->text;
                EXPECT_GT(written, 0u);
                attrlist plex = nullptr;
                EXPECT_NO_THROW(backup.GetPlexAttributes(&plex));
                // A plex to be synthesized says only where the volume lies in the disk.
                EXPECT_EQ(value(plex, "*VOLUME_GUID"), d.volumeGuid);
                EXPECT_EQ(value(plex, "*BBB_START_VOLUME_OFFSET"), "2097152");
                EXPECT_EQ(value(plex, "*VHDX_PATH"), "<none>");
                attrlist_free(plex);
            }
            free_emitter_context(c.channel);
            errinfo *ended = end();
            EXPECT_EQ(ended, nullptr) << ended->text;
            paths.push_back(path);
            // The plex wrote its successor's template: this image is the parent.
            PlexTemplate next;
            EXPECT_TRUE(ReadPlexTemplateFile(templates[k], &next));
            EXPECT_EQ(memcmp(&next.parentId, &t.id, 16), 0);
            EXPECT_EQ(next.differencing, 1);
            EXPECT_EQ(narrow(next.path), path);
            t = next;
            if (k + 1 < n) {
                EXPECT_TRUE(WritePlexTemplateFile(templates[k + 1], t));
            }
        }
        std::string first = local(paths[0]), out1;
        EXPECT_EQ(run("qemu-img check -f vhdx " + first, &out1), 0) << out1;
        return paths;
    }

    // Synthesizes the plexes into the save set of savetime: the synthesis's result, its attributes in list.
    errinfo *synthesize(const std::vector<std::string> &paths, int64_t savetime, std::string *target,
                        attrlist *list, uint64_t *bytes)
    {
        start(savetime, target);
        CMbsSynthesize s;
        errinfo *e = kptest::caught([&] { s.OpenTarget(); });
        if (e == nullptr) e = kptest::caught([&] { s.OpenPlexes(paths); });
        if (e == nullptr) e = kptest::caught([&] { s.CommitSynthesis(bytes); });
        if (e == nullptr) {
            attrlist_set(list, "*BlockBasedBackup", "Yes");
            err_free(kptest::caught([&] { s.GetSynthesisAttributes(list); }));
            std::string zeros = local(s.ZeroFilePath());
            std::string out;
            EXPECT_EQ(run("cmp -n 2097152 " + zeros + " /dev/zero", &out), 0) << out;
            struct stat st;
            EXPECT_EQ(stat(zeros.c_str(), &st), 0);
            EXPECT_EQ(st.st_size, 2097152);
            wchar_t text[GUID_TEXT_SIZE];
            GuidToWString(&s.ImageGuid(), text);
            EXPECT_EQ(value(*list, "*VHDX_GUID"), narrow(text));
        }
        s.CloseSynthesis();
        err_free(end());
        return e;
    }
};

} // namespace

TEST_F(MultiStream, PlexesSynthesizeIntoTheImageOfTheVolume)
{
    for (int n : {2, 4}) {
        SCOPED_TRACE(n);
        int64_t base = 1700000000 + 100 * n;
        std::vector<std::string> paths = plexes(n, base);
        ASSERT_EQ(int(paths.size()), n);
        std::string target;
        attrlist list = nullptr;
        uint64_t bytes = 0;
        errinfo *e = synthesize(paths, base + n, &target, &list, &bytes);
        ASSERT_EQ(e, nullptr) << e->text;
        EXPECT_NE(value(list, "*BBB_VHDX_BAT_OFFSET"), "<none>");
        EXPECT_NE(value(list, "*BBB_VHDX_BAT_LENGTH"), "<none>");
        EXPECT_EQ(value(list, "*BlockBasedBackup"), "Yes");
        attrlist_free(list);

        std::string stored = local(target), out;
        struct stat st;
        ASSERT_EQ(stat(stored.c_str(), &st), 0);
        EXPECT_EQ(uint64_t(st.st_size), bytes);
        // The image as the appliance reads it, in a plain file for the tools: the ranges the
        // synthesis copied may lie in the earlier image.
        std::string image = kptest::stored_copy(stored, dir.file("image" + std::to_string(n) + ".vhdx"));
        EXPECT_EQ(run("qemu-img check -f vhdx " + image, &out), 0) << out;
        std::string raw = dir.file("merged" + std::to_string(n) + ".raw");
        ASSERT_EQ(run("qemu-img convert -f vhdx -O raw " + image + " " + raw, &out), 0) << out;
        EXPECT_EQ(run("cmp -n " + std::to_string(VOLUME) + " -i 2097152:0 " + raw + " " + img, &out), 0)
            << out;
        out.clear();
        EXPECT_EQ(run("sgdisk -v " + raw, &out), 0) << out;

        // The pump's restore mode writes the image's blocks onto a disk; its volume is the backed-up one.
        std::wstring wide(image.begin(), image.end());
        VdfHandle *h = OpenVdfFile(wide.c_str(), true, nullptr);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->diskType, 1);
        std::string disk = dir.file("restored" + std::to_string(n) + ".disk");
        ASSERT_EQ(run("truncate -s " + std::to_string(h->virtualDiskSize) + " " + disk), 0);
        {
            MergeGeometry g;
            g.virtualDiskSize = h->virtualDiskSize;
            g.blockSize = h->blockSize;
            g.chunkRatio = h->chunkRatio;
            g.logicalSectorSize = h->logicalSectorSize;
            VhdxMergeStream merged({&h->bat}, {h->stream}, {h}, g, 1, 0);
            KpStream output;
            ASSERT_TRUE(output.Open(disk.c_str(), O_RDWR, 0600));
            StreamPump pump(&merged, &output, nullptr, 1048576, 1048576, 0);
            pump.SetRestore(true);
            pump.Run();
            output.Flush();
        }
        CloseVdf(h);
        std::string volume = dir.file("restored" + std::to_string(n) + ".img");
        ASSERT_EQ(run("dd if=" + disk + " of=" + volume + " bs=1M skip=2 count=24 status=none"), 0);
        out.clear();
        EXPECT_EQ(run("e2fsck -fn " + volume, &out), 0) << out;
        std::string back = dir.file("back" + std::to_string(n));
        ASSERT_EQ(run("mkdir " + back + " && debugfs -R 'rdump / " + back + "' " + volume), 0);
        out.clear();
        EXPECT_EQ(run("diff -r -x lost+found " + back + " " + tree, &out), 0) << out;
        out.clear();
        EXPECT_EQ(run("readlink " + back + "/link", &out), 0);
        EXPECT_EQ(out, "a\n");
    }
}

// The manager's plex files exist while it lives and are gone with it.
TEST_F(MultiStream, ThePlexFilesGoWithTheManager)
{
    std::vector<DiskExtent> extents = {{0, 10ull << 30, 0, 0}};
    std::vector<std::string> files;
    {
        attrlist out = nullptr;
        uint64_t bytes = 0;
        CVhdxMbsMgr manager(extents, "s", "c", nullptr, 0, 10ull << 30, 3, "/vol", "{g}", img.c_str(), &out,
                            &bytes, attrs);
        ASSERT_NO_THROW(manager.CreatePlexFiles());
        for (const auto *paths : {&manager.ExtentsPaths(), &manager.TemplatePaths()})
            for (const std::wstring &w : *paths)
                files.push_back(narrow(w));
        ASSERT_EQ(files.size(), 6u);
        // Ten GiB in three plexes: 3,579,139,414 bytes twice, then the rest.
        const uint64_t sizes[3] = {3579139414ull, 3579139414ull, 3579139412ull};
        for (int k = 0; k < 3; k++) {
            std::wstring path = manager.ExtentsPaths()[k];
            std::unique_ptr<StreamExtentList> l(load_extent_list(path.c_str()));
            ASSERT_NE(l, nullptr);
            uint64_t total = 0;
            for (const DiskExtent &x : l->extents)
                total += x.length;
            EXPECT_EQ(total, sizes[k]);
        }
        // The templates are written when the emitters start.
        for (const std::wstring &w : manager.TemplatePaths())
            std::ofstream(narrow(w)) << "x";
        for (const std::string &f : files)
            EXPECT_TRUE(exists(f)) << f;
    }
    for (const std::string &f : files)
        EXPECT_FALSE(exists(f)) << f;
}

// A plex that is damaged or missing fails the synthesis: nothing is taken as the save set's image.
TEST_F(MultiStream, ADamagedOrMissingPlexFailsTheSynthesis)
{
    struct {
        const char *what;
        std::function<void(std::vector<std::string> &)> damage;
    } cases[] = {
        {"a plex cut short",
         [this](std::vector<std::string> &p) { ASSERT_EQ(truncate(local(p[1]).c_str(), 3 * MiB), 0); }},
        {"a plex that is no image",
         [this](std::vector<std::string> &p) { std::ofstream(local(p[0])) << std::string(65536, 'x'); }},
        {"a plex that is not there", [](std::vector<std::string> &p) { p[1] += ".gone"; }},
    };
    int64_t base = 1700500000;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> paths = plexes(2, base);
        ASSERT_EQ(paths.size(), 2u);
        c.damage(paths);
        std::string target;
        attrlist list = nullptr;
        uint64_t bytes = 0;
        errinfo *e = synthesize(paths, base + 2, &target, &list, &bytes);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(value(list, "*VHDX_GUID"), "<none>");
        err_free(e);
        attrlist_free(list);
        base += 100;
    }
}

namespace
{

// The synthesis's pre-commit goes to the media-daemon stand-in, which wants both loopbacks named: run
// under tests/support/netns-run, with a hosts file of the case's own.
struct MultiStreamNetns : MultiStream {
    bool mounted = false;
    void SetUp() override
    {
        if (getenv("KP_IN_NETNS") == nullptr) GTEST_SKIP() << "runs under tests/support/netns-run";
        std::string hosts = dir.file("hosts");
        char host[256] = "";
        gethostname(host, sizeof host - 1);
        std::ofstream(hosts) << "127.0.0.1 localhost " << host << "\n::1 localhost ip6-localhost\n";
        ASSERT_EQ(mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
        mounted = true;
        MultiStream::SetUp();
    }
    void TearDown() override
    {
        if (mounted) {
            MultiStream::TearDown();
            umount("/etc/hosts");
        }
    }
};

} // namespace

// Outside server-independent mode the media daemon confirms the synthesized image's length: a refusal
// fails the synthesis (the block save then backs the volume up as one stream), and the save set gets
// none of the synthesized image's attributes; a confirmation lets it through.
TEST_F(MultiStreamNetns, ARefusedPreCommitFailsTheSynthesis)
{
    xferstandin::daemon d;
    xferstandin::handle c(d.port);
    std::vector<std::string> paths = plexes(2, 1700700000);
    ASSERT_EQ(paths.size(), 2u);
    uint64_t imageBytes = 0;
    struct {
        const char *what;
        bool accept;
    } cases[] = {{"refused", false}, {"accepted", true}};
    int64_t savetime = 1700700010;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        {
            std::lock_guard<std::mutex> g(d.mutex);
            d.df_expected = k.accept ? imageBytes : 1; // no image is one byte long
            d.precommits.clear();
        }
        std::string target;
        ASSERT_NO_FATAL_FAILURE(start(savetime++, &target));
        bxr_t *t = get_bxr_t_varp();
        mm_handle *keep = t->bxr_sc.bxr_mm_handle;
        t->bxr_sc.bxr_mm_handle = &c.h;
        std::unique_ptr<CMbsSynthesize> s(new CMbsSynthesize);
        errinfo *e = kptest::caught([&] { s->OpenTarget(); });
        t->bxr_sc.bxr_mm_handle = keep;
        ASSERT_EQ(e, nullptr) << e->text;
        attrlist list = nullptr;
        uint64_t bytes = 0;
        // The session stays server-independent for the appliance; only the pre-commit asks the daemon
        // (the location attributes of an accepted image are then read in that mode too).
        if (!k.accept) {
            t->si_mode = 0;
            e = kptest::caught([&] { SynthesizeBlockPlexes(s.get(), paths, &bytes, &list); });
            t->si_mode = 1;
        } else {
            e = kptest::caught([&] { s->OpenPlexes(paths); });
            ASSERT_EQ(e, nullptr) << e->text;
            t->si_mode = 0;
            e = kptest::caught([&] { s->CommitSynthesis(&bytes); });
            t->si_mode = 1;
            if (e == nullptr) {
                // the stand-in appliance names no device location: the image's own attributes are enough
                attrlist_set(&list, "*BlockBasedBackup", "Yes");
                err_free(kptest::caught([&] { s->GetSynthesisAttributes(&list); }));
            }
        }
        ASSERT_TRUE(c.sync());
        {
            std::lock_guard<std::mutex> g(d.mutex);
            ASSERT_EQ(d.precommits.size(), 1u);
            EXPECT_EQ(d.precommits[0].second, 0) << "the final pre-commit";
            if (!k.accept) imageBytes = d.precommits[0].first;
        }
        if (k.accept) {
            EXPECT_EQ(e, nullptr) << e->text;
            EXPECT_EQ(bytes, imageBytes);
            EXPECT_EQ(value(list, "*BlockBasedBackup"), "Yes");
            EXPECT_NE(value(list, "*VHDX_GUID"), "<none>");
            s->CloseSynthesis();
        } else {
            ASSERT_NE(e, nullptr);
            EXPECT_NE(std::string(e->text).find("did not accept the pre-commit"), std::string::npos)
                << e->text;
            EXPECT_EQ(bytes, 0u);
            EXPECT_GT(imageBytes, 0u);
            EXPECT_EQ(list, nullptr) << "nothing of the synthesized image reaches the save set";
            s->CloseSynthesis();
        }
        err_free(e);
        attrlist_free(list);
        s.reset();
        err_free(end());
    }
}
