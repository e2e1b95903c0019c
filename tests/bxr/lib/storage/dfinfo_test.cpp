// The recover-session list (newest entry first, one removal uncovers the
// older one, attribute updates), the server-independent attributes handed on,
// and the descriptions of open client-direct files: made from a save record
// and from a recover stream, closed (a differing descriptor closes nothing on
// the save side, and closes the recover file all the same), ended and freed.
#include "bxr/lib/storage/dfinfo.h"
#include "bxr/lib/storage/dfread.h"
#include "bxr/lib/storage/dfrecover.h"
#include "bxr/lib/storage/dfsave.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/support/freshprocess.h"
#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>

namespace
{

int msgnum(errinfo *e)
{
    int n = e != nullptr ? e->stx.msgnum : 0;
    err_free(e);
    return n;
}

rlist_t *one_chunk(uint64_t off, uint64_t len)
{
    rlist_t *l = (rlist_t *)calloc(1, sizeof *l);
    l->chunks = (rchnk_t *)calloc(1, sizeof *l->chunks);
    l->chunks->chunks_len = 1;
    l->chunks->chunks_val = (clist_t *)calloc(1, sizeof(clist_t));
    l->chunks->chunks_val[0] = {off, len, 0};
    return l;
}

bool is_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

TEST(DfaRsList, TheNewestEntryOfAnIdWinsAndOneRemovalUncoversTheOlder)
{
    attrlist a1 = attrlist_build("which", "older", nullptr, nullptr);
    attrlist a2 = attrlist_build("which", "newer", nullptr, nullptr);
    rlist_t *r1 = one_chunk(0, 100);
    dfa_set_rs_info(5, r1, a1);
    dfa_set_rs_info(5, nullptr, a2);
    dfa_set_rs_info(6, nullptr, a2);
    attrlist_free(a1);
    attrlist_free(a2);
    __krzm_xdr_free_pointer(xdr_untyped<rlist_t, xdr_rlist_t>, r1);

    EXPECT_STREQ(attrlist_getvalue(dfa_get_rs_attrs(5), "which"), "newer");
    EXPECT_EQ(dfa_get_rs_rlist(5), nullptr);
    dfa_remove_rs_info(5);
    EXPECT_STREQ(attrlist_getvalue(dfa_get_rs_attrs(5), "which"), "older");
    rlist_t *kept = dfa_get_rs_rlist(5);
    ASSERT_NE(kept, nullptr);
    ASSERT_NE(kept->chunks, nullptr);
    EXPECT_EQ(kept->chunks->chunks_val[0].end, 100u) << "a copy of the chunk list was kept";
    dfa_remove_rs_info(5);
    EXPECT_EQ(dfa_get_rs_attrs(5), nullptr);
    EXPECT_STREQ(attrlist_getvalue(dfa_get_rs_attrs(6), "which"), "newer") << "other ids untouched";
    EXPECT_EQ(dfa_get_rs_attrs(77), nullptr);
    dfa_remove_rs_info(77);
    dfa_remove_rs_info(6);
}

TEST(DfaRsList, AttributesOfAnEntryAreUpdatedAndAMissingEntryIsAnError)
{
    dfa_set_rs_info(8, nullptr, nullptr);
    EXPECT_EQ(dfa_set_rs_attr(8, "DFA only", "Yes"), nullptr);
    EXPECT_STREQ(attrlist_getvalue(dfa_get_rs_attrs(8), "DFA only"), "Yes");
    EXPECT_EQ(msgnum(dfa_set_rs_attr(9, "DFA only", "Yes")), 102126);
    dfa_remove_rs_info(8);
}

TEST(DfaRsList, NothingIsKeptWhenTheApplicationDisabledDirectRecover)
{
    // The application's switch is never turned back on in a process.
    if (!kptest::in_fresh_process()) return;
    disable_dfa_recover();
    dfa_set_rs_info(5, nullptr, nullptr);
    EXPECT_EQ(dfa_get_rs_attrs(5), nullptr);
    EXPECT_EQ(msgnum(dfa_set_rs_attr(5, "a", "b")), 102126);
    EXPECT_TRUE(is_dfa_recover_disabled());
}

TEST(DfaSiAttrs, OnlyServerIndependentAttributesWithValuesAreCopied)
{
    attrlist src = attrlist_build("hosts", "zq1", nullptr, nullptr);
    attrlist_set(&src, "password", "pw");
    attrlist_set(&src, "username", "");
    attrlist_set(&src, "DFA_SI_CLOUD_BUCKET", "b");
    attrlist_set(&src, "unrelated", "x");
    attrlist_set(&src, "*SAVESET_ZQ_PATH", "/p");
    attrlist out = nullptr;
    bxr_t *t = get_bxr_t_varp();
    t->si_mode = 0;
    dfa_get_si_attrs(src, &out);
    EXPECT_EQ(out, nullptr) << "outside server-independent mode nothing";

    t->si_mode = 1;
    dfa_get_si_attrs(src, &out);
    EXPECT_STREQ(attrlist_getvalue(out, "hosts"), "zq1");
    EXPECT_STREQ(attrlist_getvalue(out, "password"), "pw");
    EXPECT_STREQ(attrlist_getvalue(out, "DFA_SI_CLOUD_BUCKET"), "b");
    EXPECT_EQ(attrlist_find(out, "username"), nullptr) << "empty values stay behind";
    EXPECT_EQ(attrlist_find(out, "unrelated"), nullptr);
    EXPECT_EQ(attrlist_find(out, "*SAVESET_ZQ_PATH"), nullptr) << "only with *FileBasedBackup";
    attrlist_set(&src, "*FileBasedBackup", "Yes");
    dfa_get_si_attrs(src, &out);
    EXPECT_STREQ(attrlist_getvalue(out, "*SAVESET_ZQ_PATH"), "/p");
    attrlist_free(out);
    attrlist_free(src);
    t->si_mode = 0;
}

// A client-direct save record over an open local file, as the save set-up leaves it.
struct DfaSaveDesc : ::testing::Test {
    kptest::tempdir dir;
    bxr_t *t = nullptr;
    dfile_info_t *rec = nullptr;
    void SetUp() override
    {
        t = get_bxr_t_varp();
        std::string path = dir.path() + "/ss";
        rec = (dfile_info_t *)calloc(1, sizeof *rec);
        rec->pathname = strdup(path.c_str());
        rec->aftd = (aftdinfo *)calloc(1, sizeof *rec->aftd);
        rec->aftd->nfs_cd = -1;
        rec->aftd->access_mode = AFTD_ACCESS_LOCAL;
        rec->aftd->dirsep = '/';
        rec->aftd->user = strdup("backup");
        rec->aftd->secret = strdup("s3cret");
        memset(&rec->ssid, 7, sizeof rec->ssid);
        fsys_handle h = {DEV_TYPE_AFTD, rec->aftd};
        int fd = -1;
        ASSERT_EQ(fsys_open(&h, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600, 0, &fd), nullptr);
        rec->fd = fd;
        t->bxr_sc.sc_xdrs.x_public = rec;
        t->dfa = 1;
    }
    void TearDown() override
    {
        if (t->bxr_sc.sc_xdrs.x_public != nullptr) {
            if (rec->fd >= 0) close((int)rec->fd);
            free_dfile_info_t(&t->bxr_sc, rec);
        }
        t->dfa = 0;
    }
};

TEST_F(DfaSaveDesc, ADescriptionIsMadeClosedEndedAndFreed)
{
    dfa_file_desc *d = nullptr;
    ASSERT_EQ(dfa_get_save_info(t, &d), 1);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->direction, 0u);
    EXPECT_EQ(d->kind, 2u);
    EXPECT_EQ(d->fd, rec->fd);
    EXPECT_STREQ(d->path, rec->pathname);
    EXPECT_NE(d->path, rec->pathname) << "a copy";
    EXPECT_EQ(d->dirsep, (uint32_t)'/');
    EXPECT_EQ(d->user, nullptr) << "credentials only for a proxy save";
    EXPECT_EQ(d->password, nullptr);
    EXPECT_EQ(memcmp(&d->ssid, &rec->ssid, sizeof d->ssid), 0);
    EXPECT_EQ(dfa_get_save_info(t, &d), 0) << "an out pointer already set is refused";

    EXPECT_EQ(dfa_save_exit(t), 0) << "the file is still open";
    int fd = (int)rec->fd;
    EXPECT_EQ(dfa_save_close_file(t, d), nullptr);
    EXPECT_EQ(d->fd, -1);
    EXPECT_EQ(rec->fd, -1);
    EXPECT_FALSE(is_open(fd));
    EXPECT_EQ(dfa_save_close_file(t, d), nullptr) << "closing again changes nothing";
    dfa_free_save_info(t, &d);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(dfa_save_exit(t), 1);
    EXPECT_EQ(t->bxr_sc.sc_xdrs.x_public, nullptr);
}

TEST_F(DfaSaveDesc, ADifferingDescriptorClosesNothing)
{
    dfa_file_desc *d = nullptr;
    ASSERT_EQ(dfa_get_save_info(t, &d), 1);
    d->fd = rec->fd + 1000;
    EXPECT_EQ(msgnum(dfa_save_close_file(t, d)), 96054);
    EXPECT_TRUE(is_open((int)rec->fd));
    EXPECT_NE(rec->fd, -1);
    dfa_free_save_info(t, &d);
}

TEST_F(DfaSaveDesc, AProxySaveHandsOutTheTargetsCredentials)
{
    rec->proxy = 1;
    dfa_file_desc *d = nullptr;
    ASSERT_EQ(dfa_get_save_info(t, &d), 1);
    EXPECT_STREQ(d->user, "backup");
    EXPECT_STREQ(d->password, "s3cret");
    dfa_free_save_info(t, &d);
}

TEST_F(DfaSaveDesc, WrongArgumentsAndSessionsWithoutDirectAccess)
{
    dfa_file_desc *d = nullptr;
    EXPECT_EQ(dfa_get_save_info(nullptr, &d), 0);
    EXPECT_EQ(dfa_get_save_info(t, nullptr), 0);
    EXPECT_EQ(msgnum(dfa_save_close_file(t, nullptr)), 96053);
    t->dfa = 0;
    EXPECT_EQ(dfa_get_save_info(t, &d), 0);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(dfa_save_exit(t), 0);
    t->dfa = 1;
}

TEST_F(DfaSaveDesc, AnApplianceSaveIsDescribedWithACopyOfItsRecord)
{
    zqinfo *z = (zqinfo *)calloc(1, sizeof *z);
    z->cd = -1;
    z->host = strdup("zq1");
    z->user = strdup("u");
    rec->zq = z;
    rec->use_zq = 1;
    close((int)rec->fd);
    rec->fd = -1;
    dfa_file_desc *d = nullptr;
    ASSERT_EQ(dfa_get_save_info(t, &d), 1);
    EXPECT_EQ(d->kind, 1u);
    EXPECT_STREQ(d->zq.host, "zq1");
    EXPECT_NE(d->zq.host, z->host);
    z->cd = 4;
    EXPECT_EQ(dfa_save_close_file(t, d), nullptr) << "nothing open: nothing to close";
    EXPECT_EQ(d->zq.cd, 4) << "the connection descriptor follows the record";
    EXPECT_EQ(d->fd, -1);
    z->cd = -1;
    dfa_free_save_info(t, &d);
}

// A recover stream over a local file, as df_retrieve leaves it.
struct DfaRecoverDesc : ::testing::Test {
    kptest::tempdir dir;
    bxr_t *t = nullptr;
    XDR *x = nullptr;
    void SetUp() override
    {
        t = get_bxr_t_varp();
        std::string path = dir.path() + "/ss";
        std::ofstream(path) << std::string(100, 'x');
        aftdinfo *a = (aftdinfo *)calloc(1, sizeof *a);
        a->nfs_cd = -1;
        a->access_mode = AFTD_ACCESS_LOCAL;
        a->dirsep = '/';
        fsys_handle h = {DEV_TYPE_AFTD, a};
        int fd = -1;
        ASSERT_EQ(fsys_open(&h, path.c_str(), O_RDONLY, 0, 0, &fd), nullptr);
        dirct_file_rlist_t reply{};
        reply.name = strdup(path.c_str());
        reply.rlist = one_chunk(0, 100);
        x = initial_buf(fd, &reply, nullptr, DEV_TYPE_AFTD, a, 0, 0);
        ASSERT_NE(x, nullptr);
        t->dfa_retrieve = 1;
    }
    void TearDown() override
    {
        if (x != nullptr) xdrdfr_detach(x, nullptr);
        t->dfa_retrieve = 0;
    }
};

TEST_F(DfaRecoverDesc, ADifferingDescriptorStillClosesTheRecoverFile)
{
    dfa_file_desc *d = nullptr;
    ASSERT_EQ(dfa_get_recover_info(t, x, &d), 1);
    EXPECT_EQ(d->direction, 1u);
    EXPECT_EQ(d->mmd, nullptr);
    drfile_info_t *r = dfr_record(x);
    int fd = (int)r->fd;
    EXPECT_EQ(d->fd, r->fd);
    EXPECT_EQ(dfa_recover_exit(x, t), 0) << "the file is still open";
    d->fd = 999;
    EXPECT_EQ(msgnum(dfa_recover_close_file(t, x, d)), 100717);
    EXPECT_EQ(r->fd, -1);
    EXPECT_FALSE(is_open(fd));
    dfa_free_save_info(t, &d);
    EXPECT_EQ(dfa_recover_exit(x, t), 1);
    x = nullptr; // freed with its record
}

TEST_F(DfaRecoverDesc, AnyOtherStreamIsNotDescribed)
{
    XDR other = {};
    dfa_file_desc *d = nullptr;
    EXPECT_EQ(dfa_get_recover_info(t, &other, &d), 0);
    EXPECT_EQ(msgnum(dfa_recover_close_file(t, &other, nullptr)), 96055);
    EXPECT_EQ(dfa_recover_exit(&other, t), 0);
    t->dfa_retrieve = 0;
    EXPECT_EQ(dfa_get_recover_info(t, x, &d), 0);
    t->dfa_retrieve = 1;
}

} // namespace
