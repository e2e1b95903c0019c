// Server-independent client-direct save and recover of a small tree on the
// local-folder appliance: a regular file, a sparse one, two names of one
// file, a symbolic link, extended attributes and an ACL are walked into the
// client-direct save stream, which is written straight into the save file on
// the appliance, and recovered from it through the media client's retrieve
// into a fresh folder, then compared with diff, stat, readlink, getfattr and
// getfacl. A save file truncated or damaged after the save makes the recover
// fail; it never reads back as a complete backup. A failed or empty write or a
// failed sync of the save file on the appliance fails the save and reports it
// aborted; a short write is completed and the save reads back whole.
#include "agentbase/agentbus/progress.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrsvr/savefile.h"
#include "bxr/lib/media/bxrprog.h"
#include "bxr/lib/media/mmd_recover.h"
#include "bxr/lib/media/mmd_save.h"
#include "bxr/lib/sfhead.h"
#include "bxr/lib/storage/clientattr.h"
#include "bxr/lib/storage/dfinfo.h"
#include "bxr/lib/storage/dfread.h"
#include "bxr/lib/storage/dfrecover.h"
#include "bxr/lib/storage/dfsave.h"
#include "bxr/lib/storage/irecover.h"
#include "bxr/libasm/asdf.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmrecover.h"
#include "bxr/libasm/asmsv.h"
#include "bxr/libasm/asmwalk.h"
#include "liblocal/debug.h"
#include "rpc/lib/xdr_fr.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/bxr/lib/media/zqindex_fixture.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace
{

using zqfix::sh;

bool run(const std::string &cmd)
{
    return system(cmd.c_str()) == 0;
}

void put(const std::string &p, const std::string &text)
{
    std::ofstream(p, std::ios::binary) << text;
}

// The tree: every kind of entry the save stream carries for a Linux file system.
struct tree {
    std::string root;
    bool acl = false;
    explicit tree(const std::string &r) : root(r)
    {
        EXPECT_EQ(mkdir(root.c_str(), 0755), 0);
        EXPECT_EQ(mkdir((root + "/sub").c_str(), 0750), 0);
        std::string big;
        for (int i = 0; i < 300000; i++)
            big += (char)(i * 7 + i / 251);
        put(root + "/regular", big);
        put(root + "/empty", "");
        // Holes in the middle and at the end.
        int fd = open((root + "/sparse").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(pwrite(fd, "head", 4, 0), 4);
        EXPECT_EQ(pwrite(fd, "middle", 6, 3 << 20), 6);
        EXPECT_EQ(ftruncate(fd, 8 << 20), 0);
        close(fd);
        put(root + "/sub/linked", "one file, two names\n");
        EXPECT_EQ(link((root + "/sub/linked").c_str(), (root + "/second_name").c_str()), 0);
        EXPECT_EQ(symlink("sub/linked", (root + "/symlink").c_str()), 0);
        EXPECT_EQ(symlink("/nowhere/at/all", (root + "/dangling").c_str()), 0);
        put(root + "/attrs", "attributes\n");
        EXPECT_EQ(setxattr((root + "/attrs").c_str(), "user.note", "kept", 4, 0), 0);
        std::string bin("\0\1\377", 3);
        EXPECT_EQ(setxattr((root + "/attrs").c_str(), "user.bin", bin.data(), bin.size(), 0), 0);
        acl = run("setfacl -m u:nobody:rw " + root + "/attrs") &&
              run("setfacl -d -m u:nobody:rx " + root + "/sub");
        EXPECT_EQ(chmod((root + "/regular").c_str(), 0604), 0);
        struct timespec old[2] = {{1000000000, 0}, {1200000000, 0}};
        EXPECT_EQ(utimensat(AT_FDCWD, (root + "/regular").c_str(), old, 0), 0);
    }
};

// Walks root into the save stream x with the section writer; the walk's result.
int walk(XDR *x, const std::string &root)
{
    asm_sv sv;
    asm_sv_init(&sv);
    asm_save_ctx ctx{};
    ctx.xdrs = x;
    sv.ctx = &ctx;
    sv.vec.asdf = 1;
    sv.vec.holey_count = 1;
    asm_t *t = get_asm_t_varp();
    char old[4096];
    EXPECT_NE(getcwd(old, sizeof old), nullptr);
    EXPECT_EQ(chdir(root.c_str()), 0);
    snprintf(t->pathbuf, sizeof t->pathbuf, "%s", root.c_str());
    sv.sv_name = t->pathbuf;
    sv.sv_fname = t->pathbuf + strlen(t->pathbuf);
    struct stat st;
    EXPECT_EQ(lstat(root.c_str(), &st), 0);
    sv.root_dev = st.st_dev;
    int r = asm_walk(&sv);
    EXPECT_EQ(chdir(old), 0);
    asm_sv_free_entries(&sv);
    Quit = 0; // a failed stream stops the walk for the rest of the process; the next save starts afresh
    return r;
}

// Recovers the save stream x of root into dest up to its "no more files"; false when it does not read
// through to that end or a file could not be recovered.
bool recover(XDR *x, const std::string &root, const std::string &dest, int *files, std::string *why)
{
    get_asm_t_varp()->mode = 'r'; // the section handlers recover, not verify
    *files = 0;
    for (;;) {
        sfhead h = {};
        if (!xdr_sfhead(x, &h)) {
            *why = "a record header does not decode";
            return false;
        }
        if (!h.sf_more) return true;
        std::string name = h.sf_saverec.sr_filename != nullptr ? h.sf_saverec.sr_filename : "";
        uca u = {};
        bool ok = uca_get(&h.sf_saverec, &u) == 1 && name.compare(0, root.size(), root) == 0;
        std::string rel = ok ? name.substr(root.size()) : "";
        while (!rel.empty() && rel.back() == '/')
            rel.pop_back();
        std::string target = dest + rel;
        unixattr ua = u.u.ux.ua;
        int fd = -1;
        // A folder's own record may follow its entries.
        for (size_t at = dest.size() + 1; ok && (at = target.find('/', at)) != std::string::npos; at++)
            ok = mkdir(target.substr(0, at).c_str(), 0700) == 0 || errno == EEXIST;
        if (ok && uca_is_hardlink(&u)) {
            std::string first = uca_hardlink_path(&u);
            ok = first.compare(0, root.size(), root) == 0 &&
                 link((dest + first.substr(root.size())).c_str(), target.c_str()) == 0;
        } else if (ok && S_ISDIR(ua.mode)) {
            ok = mkdir(target.c_str(), 0700) == 0 || errno == EEXIST;
        } else if (ok && S_ISREG(ua.mode)) {
            fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ok = fd >= 0;
        } else if (ok && S_ISLNK(ua.mode)) {
            ok = ua.ext.path != nullptr && symlink(ua.ext.path, target.c_str()) == 0;
        }
        asm_rcvfile rf = asm_rcvfile_init(target.c_str(), fd);
        rf.is_symlink = S_ISLNK(ua.mode);
        ok = ok && asdf_recover(x, &rf) == 1;
        uint32_t sum = 0;
        ok = ok && xdr_checksum(x, &sum);
        // The data may end in a hole: the file takes the size it was saved with.
        if (ok && fd >= 0 && ftruncate(fd, (off_t)uca_size(&u)) != 0) ok = false;
        if (ok && !uca_is_hardlink(&u)) asm_recover_finish(&rf, &ua);
        if (fd >= 0) close(fd);
        ok = ok && rf.f.status == 3;
        int rf_status = rf.f.status;
        asm_rcvfile_free(&rf);
        __krzm_xdr_free(xdr_unixattr_proc, &u.u.ux.ua);
        sfhead_free(&h);
        if (!ok) {
            *why = name + " not recovered (" + std::to_string(rf_status) + ", " + strerror(errno) + ")";
            return false;
        }
        (*files)++;
    }
}

// Directories go last: their times change while their entries are made.
void fix_dir_times(const std::string &src, const std::string &dest)
{
    run("cd '" + src + "' && find . -depth -type d | while read d; do touch -h -r \"$d\" '" + dest +
        "'/\"$d\"; done");
}

// Every entry's kind, mode, owner, size, links, modification time and link target, by name.
std::string listing(const std::string &dir)
{
    return sh("cd '" + dir +
              "' && find . -mindepth 1 | sort | while read f; do stat -c '%n %F %a %u %g %s %h %Y' \"$f\"; " +
              "[ -L \"$f\" ] && readlink \"$f\"; done");
}

class DfSiRoundTrip : public zqfix::Appliance
{
  protected:
    bxr_t *t = nullptr;
    bxr_sc *sc = nullptr;
    mm_handle mh = {};
    kpui_t ssid = {};
    std::string savefile; // the appliance path of the save file
    uint64_t saved = 0;   // its size when the save ended
    int64_t when = 20050; // the save time the next save asks for
    int walked = 0;       // the result of the last save's walk

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(Appliance::SetUp());
        attrlist_set(&attrs, "Disable DFA-ZQ", "False"); // the appliance's own description, not a file device
        setenv("BXR_DIR_PATH", (dir.path() + "/inst").c_str(), 1);
        ASSERT_TRUE(run("mkdir -p '" + std::string(find_bxrdebugdir()) + "'"));
        t = get_bxr_t_varp();
        t->si_mode = 1;
        sc = &t->bxr_sc;
        strcpy(sc->bxr_idxname, "client-a");
        strcpy(sc->ss_name, "/data");
        sc->bxr_mm_handle = &mh; // no daemon: the server-independent calls answer from the attributes
    }
    void TearDown() override
    {
        if (sc != nullptr && sc->sc_xdrs.x_public != nullptr)
            free_dfile_info_t(sc, (dfile_info_t *)sc->sc_xdrs.x_public);
        if (t != nullptr) {
            t->si_mode = 0;
            t->dfa = 0;
            sc->bxr_mm_handle = nullptr;
            attrlist_free(t->si_rs_attrs);
            t->si_rs_attrs = nullptr;
        }
        Appliance::TearDown();
    }

    // The save of root as a server-independent save session runs it: the save set started in the
    // appliance-kept index, the stream written client-direct, the record completed; true when committed.
    bool save(const std::string &root)
    {
        attrlist_set(&attrs, "auth ssname long", "/data");
        attrlist_set(&attrs, "auth sstime 64-bit", std::to_string((long long)when).c_str());
        index_handle *ix = session(1);
        if (ix == nullptr) return false;
        sc->index_handle = ix;
        ss_t ss{};
        errinfo *e = mm_sstart(&mh, &ss, 0, &ssid);
        sc->savetime = ss.ss_time;
        XDR fx{};
        fx.x_op = XDR_FREE;
        xdr_ss_t(&fx, &ss);
        bool ok = e == nullptr && sc->savetime == when;
        err_free(e);
        sc->bxr_ssid = ssid;
        ok = ok && stream(root);
        e = ok ? mm_send(&mh, ssid, 0, sc->ss_files) : nullptr;
        if (e != nullptr) {
            ADD_FAILURE() << e->text;
            err_free(e);
            ok = false;
        }
        e = index_end(ix, ok ? 1 : 0);
        sc->index_handle = nullptr;
        EXPECT_EQ(e, nullptr) << (e != nullptr ? e->text : "");
        err_free(e);
        return ok;
    }
    // The client-direct part: the save file opened on the appliance, the walk, the stream's end.
    bool stream(const std::string &root)
    {
        if (dfsave_setup(sc, attrs, &ssid) != 1) return false;
        dfile_info_t *rec = (dfile_info_t *)sc->sc_xdrs.x_public;
        EXPECT_EQ(rec->use_zq, 1u) << "written on the appliance";
        savefile = rec->pathname;
        if (savefile.compare(0, 1, "/") != 0) savefile = "/" + savefile; // relative to the appliance's root
        XDR *x = &sc->sc_xdrs;
        void *keep = x->x_public;
        if (!xdrfr_create(x, nullptr, bxr_zqchunk, 0)) return false;
        x->x_public = keep;
        sc->ss_size = 0;
        xdr_control(x, XDR_CTL_BYTECOUNTER, &sc->ss_size);
        walked = walk(x, root);
        ctxstatus_v2 st;
        int ok = gen_ctxstatus(sc, &st, 1);
        xdr_destroy(x);
        x->x_public = nullptr;
        struct stat sb;
        EXPECT_EQ(stat(local(savefile).c_str(), &sb), 0);
        saved = (uint64_t)sb.st_size;
        return ok == 1 && walked == 3;
    }

    // The recover of the save set through the media client, into dest; true when it read through.
    bool restore(const std::string &root, const std::string &dest, int *files, std::string *why)
    {
        clist_t whole = {0, saved, 0};
        rchnk_t node = {1, &whole, nullptr};
        rlist_t rl = {&node, sc->savetime, ssid, 0, nullptr};
        recstream_info ri = {};
        ri.w[1] = 9;
        ri.rlist = &rl;
        attrlist_free(t->si_rs_attrs);
        t->si_rs_attrs = attrlist_dup(attrs);
        XDR *x = nullptr;
        errinfo *e = mm_dar_retrieve(&mh, &ri, &x);
        if (e != nullptr) {
            *why = e->text;
            err_free(e);
            return false;
        }
        EXPECT_EQ(dfr_established(), 1);
        EXPECT_NE(dfr_record(x), nullptr) << "read straight from the save file";
        EXPECT_EQ(mkdir(dest.c_str(), 0755), 0);
        bool ok = recover(x, root, dest, files, why);
        xdrimmediate_detach(x);
        dfa_remove_rs_info(9);
        return ok;
    }
};

TEST_F(DfSiRoundTrip, TreeSavedToTheApplianceIsRecoveredWhole)
{
    std::string src = dir.path() + "/src", back = dir.path() + "/back";
    tree tr(src);
    ASSERT_TRUE(save(src));
    EXPECT_EQ(sc->sc_error, 0u);
    EXPECT_EQ(walked, 3) << "every entry saved";
    EXPECT_EQ(saved, sc->ss_size + 4) << "the stream and its final \"no more files\"";
    int files = 0;
    std::string why;
    ASSERT_TRUE(restore(src, back, &files, &why)) << why;
    EXPECT_EQ(files, 10);
    fix_dir_times(src, back);

    EXPECT_TRUE(run("diff -r --no-dereference '" + src + "' '" + back + "'"));
    std::string want = listing(src);
    EXPECT_NE(want.find("./symlink symbolic link"), std::string::npos) << want;
    EXPECT_EQ(listing(back), want);
    struct stat a, b;
    ASSERT_EQ(stat((back + "/second_name").c_str(), &a), 0);
    ASSERT_EQ(stat((back + "/sub/linked").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino) << "one file with two names";
    ASSERT_EQ(stat((back + "/sparse").c_str(), &a), 0);
    EXPECT_EQ(a.st_size, 8 << 20);
    EXPECT_LT(a.st_blocks * 512, 1 << 20) << "the holes stay holes";
    EXPECT_EQ(sh("readlink '" + back + "/dangling'"), "/nowhere/at/all\n");
    std::string fattr = "getfattr -R -h -d -m - -e hex . 2>/dev/null";
    std::string want_attr = sh("cd '" + src + "' && " + fattr);
    EXPECT_NE(want_attr.find("user.bin=0x0001ff"), std::string::npos) << want_attr;
    EXPECT_EQ(sh("cd '" + back + "' && " + fattr), want_attr);
    if (tr.acl) {
        std::string facl = "getfacl -R -P . 2>/dev/null";
        std::string want_acl = sh("cd '" + src + "' && " + facl);
        EXPECT_NE(want_acl.find("default:user:nobody:r-x"), std::string::npos) << want_acl;
        EXPECT_EQ(sh("cd '" + back + "' && " + facl), want_acl);
    }
}

TEST_F(DfSiRoundTrip, DamagedSaveFileFailsTheRecover)
{
    std::string src = dir.path() + "/src";
    tree tr(src);
    ASSERT_TRUE(save(src));
    std::string copy = dir.path() + "/intact";
    ASSERT_TRUE(run("cp '" + local(savefile) + "' '" + copy + "'"));
    const struct {
        const char *what;
        std::string damage;
    } cases[] = {
        {"cut short in a file's data", "truncate -s " + std::to_string(saved / 2)},
        {"cut before the final word", "truncate -s " + std::to_string(saved - 4)},
        {"first record's magic overwritten",
         "printf '\\377\\377\\377\\377' | dd conv=notrunc bs=1 seek=4 status=none of="},
    };
    int n = 0;
    for (const auto &c : cases) {
        std::string f = local(savefile);
        ASSERT_TRUE(run("cp '" + copy + "' '" + f + "'"));
        ASSERT_TRUE(run(c.damage + (c.damage.back() == '=' ? "" : " ") + "'" + f + "'")) << c.what;
        int files = 0;
        std::string why;
        testing::internal::CaptureStderr();
        bool ok = restore(src, dir.path() + "/back" + std::to_string(n++), &files, &why);
        testing::internal::GetCapturedStderr();
        EXPECT_FALSE(ok) << c.what << ": " << files << " files";
        EXPECT_LT(files, 10) << c.what;
    }
    // The undamaged file still reads back: the failures were the damage's.
    ASSERT_TRUE(run("cp '" + copy + "' '" + local(savefile) + "'"));
    int files = 0;
    std::string why;
    EXPECT_TRUE(restore(src, dir.path() + "/again", &files, &why)) << why;
    EXPECT_EQ(files, 10);
}

TEST_F(DfSiRoundTrip, FailedWritesOnTheApplianceFailTheSave)
{
    std::string src = dir.path() + "/src";
    tree tr(src);
    put(src + "/large", std::string(3 * DFSAVE_IOBUF_SIZE, 'L')); // several writes of the stream's buffer
    ASSERT_TRUE(save(src)); // a good save first; it also loads the appliance library the faults go to
    // Each fault hits the second write of the save file (not the index's files), or its sync at the end.
    const struct {
        const char *rule;
        bool fails; // a short write is completed by the writer: no fault shows
    } cases[] = {{"zqp_write(*/data_ss/*)#2=5028", true},
                 {"zqp_write(*/data_ss/*)#2=zero", true},
                 {"zqp_write(*/data_ss/*)#2=short:1000", false},
                 {"zqp_fsync(*/data_ss/*)=5004", true}};
    for (const auto &c : cases) {
        when++;
        zqfix::faults(c.rule);
        testing::internal::CaptureStderr();
        bool ok = save(src);
        std::string err = testing::internal::GetCapturedStderr();
        zqfix::faults("");
        EXPECT_EQ(ok, !c.fails) << c.rule << ": " << err;
        if (c.fails) {
            EXPECT_NE(err.find("is aborted"), std::string::npos) << c.rule << ": " << err;
        } else {
            int files = 0;
            std::string why;
            EXPECT_TRUE(restore(src, dir.path() + "/back" + std::to_string(when), &files, &why)) << why;
            EXPECT_EQ(files, 11);
        }
        if (sc->sc_xdrs.x_public != nullptr) free_dfile_info_t(sc, (dfile_info_t *)sc->sc_xdrs.x_public);
        sc->sc_error = 0;
    }
}

} // namespace
