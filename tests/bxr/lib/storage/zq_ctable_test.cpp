// Pooled appliance connections under the one file interface, against the
// stand-in loaded by name: a 64 MiB save file written and read back through
// fsys_* on the appliance and on a local file device (compared with cmp); a
// table of 63 entries refusing the 64th borrower; idle connections kept up to
// the idle limit; owners that do not hold an entry refused; a 290040 failure
// dropping its connection; read-only records and the recall decision; a
// record leaving its table without ending another's use of it.
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/storage/fsys.h"
#include "bxr/lib/storage/libzqp.h"
#include "bxr/lib/storage/zq_ctable.h"
#include "platform/quoralink/quoralink.h"
#include "tests/bxr/lib/support/standin_root.h"
#include "tests/support/tempdir.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

#define OK(call)                                                                                             \
    do {                                                                                                     \
        errinfo *e_ = (call);                                                                                \
        ASSERT_EQ(e_, nullptr) << #call << ": " << (e_ && e_->text ? e_->text : "");                         \
    } while (0)

long calls(const char *fn)
{
    auto f = (long (*)(const char *))dlsym(RTLD_DEFAULT, "zqpstub_calls");
    return f != nullptr ? f(fn) : -1;
}

void faults(const char *rules)
{
    auto f = (int (*)(const char *))dlsym(RTLD_DEFAULT, "zqpstub_faults");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f(rules), 0) << rules;
}

struct pool : ::testing::Test {
    kptest::tempdir dir;
    zqinfo z;
    fsys_handle h;
    void SetUp() override
    {
        kptest::standin_root(dir.path());
        memset(&z, 0, sizeof z);
        z.cd = -1;
        z.host = strdup("zq1");
        z.device_path = strdup("su1/dev");
        z.user = strdup("backup");
        z.password = strdup("pw");
        h = {DEV_TYPE_ZQ, &z};
        mkdir((dir.path() + "/zq1").c_str(), 0755);
        mkdir((dir.path() + "/zq1/su1").c_str(), 0755);
        mkdir((dir.path() + "/zq1/su1/dev").c_str(), 0755);
    }
    void init(int max_open = 0, int max_idle = -1)
    {
        zq_wrapper_init(63, 1, 0);
        OK(zq_connection_init(&z, (std::string(KP_PLATFORM_LIBDIR) + "/libQuoralink.so").c_str(), max_open,
                              max_idle, 0, 0, 0));
    }
    void TearDown() override
    {
        err_free(zq_connection_fini(&z));
        xfree_zqinfo(&z);
    }
};

void write_file(const std::string &path, const std::string &data)
{
    std::ofstream f(path, std::ios::binary);
    f << data;
}

// Writes src through h in 1 MiB pieces (by vector every other piece), then
// reads it back into back in pieces of another size.
void save_and_read(fsys_handle *h, const std::string &path, const std::string &src, const std::string &back)
{
    int fd = -1;
    OK(fsys_open(h, path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600, 0, &fd));
    const size_t piece = 1048576;
    for (size_t at = 0, i = 0; at < src.size(); at += piece, i++) {
        size_t n = std::min(piece, src.size() - at);
        if (i % 2 == 0) {
            ASSERT_EQ(fsys_write(h, fd, src.data() + at, (int)n, (int64_t)at), (int)n);
        } else {
            struct iovec v[2] = {{(void *)(src.data() + at), n / 3},
                                 {(void *)(src.data() + at + n / 3), n - n / 3}};
            ASSERT_EQ(fsys_writev(h, fd, v, 2, (int64_t)at), (int)n);
        }
    }
    OK(fsys_fsync(h, fd));
    OK(fsys_close(h, fd));
    OK(fsys_open(h, path.c_str(), O_RDONLY, 0, 0, &fd));
    kpstat st;
    OK(fsys_fstat(h, fd, &st));
    EXPECT_EQ(st.kp_st_size64, src.size());
    std::string out(src.size(), '\0');
    const size_t rpiece = 700000;
    for (size_t at = 0; at < src.size(); at += rpiece) {
        int64_t c = 0;
        size_t n = std::min(rpiece, src.size() - at);
        OK(fsys_read(h, fd, &out[at], (int64_t)n, (int64_t)at, &c));
        ASSERT_EQ(c, (int64_t)n);
    }
    OK(fsys_close(h, fd));
    write_file(back, out);
}

using ZqPool = pool;

TEST_F(ZqPool, SaveFileOfSixtyFourMiBRoundTripsOnTheApplianceAndAFileDevice)
{
    init();
    std::string src(64u << 20, '\0');
    for (size_t i = 0; i < src.size(); i += 8) {
        uint64_t v = (i * 0x9E3779B97F4A7C15ULL) ^ (i >> 13);
        memcpy(&src[i], &v, 8);
    }
    std::string srcfile = dir.file("source"), back1 = dir.file("back.zq"), back2 = dir.file("back.aftd");
    write_file(srcfile, src);

    ASSERT_NO_FATAL_FAILURE(save_and_read(&h, "su1/dev/save.001", src, back1));
    zq_ccount c;
    EXPECT_EQ(zq_ctable_count_for(&z, &c), 1); // one connection, given back and kept idle
    EXPECT_EQ(c.idle, 1);
    EXPECT_EQ(system(("cmp -s '" + srcfile + "' '" + back1 + "'").c_str()), 0);
    EXPECT_EQ(system(("cmp -s '" + srcfile + "' '" + dir.path() + "/zq1/su1/dev/save.001'").c_str()), 0);

    aftdinfo a;
    memset(&a, 0, sizeof a);
    a.access_mode = AFTD_ACCESS_LOCAL;
    a.nfs_cd = -1;
    fsys_handle fh = {DEV_TYPE_AFTD, &a};
    mkdir(dir.file("aftd").c_str(), 0755);
    ASSERT_NO_FATAL_FAILURE(save_and_read(&fh, dir.file("aftd/save.001"), src, back2));
    EXPECT_EQ(system(("cmp -s '" + srcfile + "' '" + back2 + "'").c_str()), 0);
    EXPECT_EQ(system(("cmp -s '" + srcfile + "' '" + dir.file("aftd/save.001") + "'").c_str()), 0);

    // A cloud gateway handle without a mount answers with the device-kind message.
    nminfo nm;
    memset(&nm, 0, sizeof nm);
    fsys_handle nh = {DEV_TYPE_NM, &nm};
    int fd = 0;
    errinfo *e = fsys_open(&nh, "/x", O_RDONLY, 0, 0, &fd);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, FSYS_MSG_UNSUPPORTED);
    EXPECT_NE(strstr(e->text, "Nimbrel"), nullptr);
    err_free(e);
}

TEST_F(ZqPool, FullTableRefusesTheNextBorrowerAtOnce)
{
    init();
    std::vector<int> fds;
    for (int i = 0; i < 63; i++) {
        int fd = -1;
        OK(fsys_open(&h, ("su1/dev/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0600, 0, &fd));
        fds.push_back(fd);
    }
    zq_ccount c;
    EXPECT_EQ(zq_ctable_count_for(&z, &c), 63);
    EXPECT_EQ(c.inuse, 63);
    int fd = 5;
    errinfo *e = fsys_open(&h, "su1/dev/one-more", O_WRONLY | O_CREAT, 0600, 0, &fd);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 84171);
    EXPECT_NE(strstr(e->text, "open connections = 63"), nullptr) << e->text;
    EXPECT_EQ(fd, -1);
    err_free(e);
    long disc = calls("zqp_disconnect");
    for (int f : fds)
        OK(fsys_close(&h, f));
    // One idle connection is kept; the others are closed as they come back.
    EXPECT_EQ(calls("zqp_disconnect") - disc, 62);
    EXPECT_EQ(zq_ctable_count_for(&z, &c), 1);
    EXPECT_EQ(c.idle, 1);
    OK(fsys_close(&h, 12345)); // a descriptor no entry holds
}

TEST_F(ZqPool, OwnersAndDroppedConnections)
{
    init();
    int fd = -1;
    OK(fsys_open(&h, "su1/dev/a", O_WRONLY | O_CREAT, 0600, 0, &fd));
    char name[4096];
    zqinfo *rp = &z;
    OK(zq_get_filename_by_fd(&rp, &z, fd, name));
    EXPECT_STREQ(name, "su1/dev/a");
    int other;
    errinfo *e = zq_get_filename_by_fd(&rp, &other, fd, name);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 164623);
    err_free(e);
    e = zq_ctable_close_fd(&z, &other, fd);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 115809);
    err_free(e);
    OK(fsys_close(&h, fd));

    // A class-29 number-40 failure drops the connection: the next borrower connects afresh.
    zq_centry *ent = nullptr;
    OK(zq_connection_get(&z, &z, &ent));
    long disc = calls("zqp_disconnect");
    errinfo *op = msg_create(1, 290040, "appliance call failed");
    EXPECT_EQ(zq_connection_end(&z, &z, ent, op), op);
    err_free(op);
    EXPECT_EQ(calls("zqp_disconnect") - disc, 1);
    zq_ccount c;
    EXPECT_EQ(zq_ctable_count_for(&z, &c), 0);
    // Any other failure keeps it idle.
    OK(zq_connection_get(&z, &z, &ent));
    op = msg_create(1, 10022, "other failure");
    zq_connection_end(&z, &z, ent, op);
    err_free(op);
    EXPECT_EQ(zq_ctable_count_for(&z, &c), 1);
    EXPECT_EQ(c.idle, 1);
    OK(zq_verify_device_path(&h));
    e = zq_connection_get(&z, nullptr, &ent);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 108604);
    err_free(e);
}

TEST_F(ZqPool, ReadOnlyRecordsAndTheRecallDecision)
{
    init();
    int fd = -1;
    OK(fsys_open(&h, "su1/dev/r", O_RDWR | O_CREAT, 0600, 0, &fd));
    ASSERT_EQ(fsys_write(&h, fd, "hello", 5, 0), 5);
    z.read_only = 1;
    long w = calls("zqp_write");
    EXPECT_EQ(fsys_write(&h, fd, "x", 1, 0), -1);
    struct iovec v = {(void *)"x", 1};
    EXPECT_EQ(fsys_writev(&h, fd, &v, 1, 0), -1);
    EXPECT_EQ(calls("zqp_write"), w);
    z.read_only = 0;

    char b[8];
    int64_t c = 0;
    struct {
        int kind, recall;
        bool recalls;
    } cases[] = {{DEV_TYPE_ZQ, 1, true}, {DEV_TYPE_ZQ, 0, false}, {DEV_TYPE_ZQ_CLONE, 1, false}};
    for (auto &k : cases) {
        SCOPED_TRACE(k.kind * 10 + k.recall);
        h.kind = k.kind;
        z.auto_recall = k.recall;
        ASSERT_NO_FATAL_FAILURE(faults("zqp_read#1=5034"));
        long starts = calls("zqp_move_to_tier_start");
        memset(b, 0, sizeof b);
        errinfo *e = fsys_read(&h, fd, b, 5, 0, &c);
        // A refused read that a recall can mend is read again after the recall.
        EXPECT_EQ(calls("zqp_move_to_tier_start") - starts, k.recalls ? 1 : 0);
        if (k.recalls) {
            EXPECT_EQ(e, nullptr) << (e ? e->text : "");
            EXPECT_EQ(std::string(b, 5), "hello");
        } else {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(c, -1);
            EXPECT_EQ(e->code, 290034);
        }
        err_free(e);
    }
    ASSERT_NO_FATAL_FAILURE(faults(""));
    h.kind = DEV_TYPE_ZQ;
    OK(fsys_read(&h, fd, b, 5, 0, &c));
    EXPECT_EQ(std::string(b, 5), "hello");
    OK(fsys_close(&h, fd));
}

TEST_F(ZqPool, DedicatedConnectionIsReservedAndReturnedAtTheEnd)
{
    zq_wrapper_init(8, 1, 0);
    OK(zq_connection_init(&z, (std::string(KP_PLATFORM_LIBDIR) + "/libQuoralink.so").c_str(), 0, -1, 1, 0,
                          0));
    EXPECT_GE(z.cd, 0);
    zq_ccount c;
    EXPECT_EQ(zq_ctable_count_for(&z, &c), 1);
    EXPECT_EQ(c.reserved, 1);
    intptr_t d = 0;
    OK(fsys_opendir(&h, "su1/dev", &d));
    fsys_dirent *ent = (fsys_dirent *)malloc(sizeof *ent);
    int eof = 0;
    int seen = 0;
    while (fsys_readdir(&h, d, ent, &eof, nullptr) != nullptr)
        seen++;
    free(ent);
    EXPECT_EQ(eof, 1);
    EXPECT_GE(seen, 0);
    OK(fsys_closedir(&h, d));
    OK(zq_connection_fini(&z));
    EXPECT_EQ(z.cd, -1);
    EXPECT_EQ(bq_zqcl_get_instance(), -1); // the last table took the library with it
}

TEST_F(ZqPool, ClientDirectSaveWithFssOpensFixedSegmentFiles)
{
    init();
    bxr_t *t = get_bxr_t_varp();
    auto segtype = (int (*)(int, const zqp_path_t *, uint32_t *))bq_zqcl_fn("zqp_get_file_segment_type");
    ASSERT_NE(segtype, nullptr);
    struct {
        int dfa, fss;
        const char *name;
    } cases[] = {{1, 1, "su1/dev/fss"}, {1, 0, "su1/dev/plain1"}, {0, 1, "su1/dev/plain2"}};
    uint32_t types[3] = {0, 0, 0};
    for (int i = 0; i < 3; i++) {
        t->dfa = cases[i].dfa;
        t->enable_fss = cases[i].fss;
        int fd = -1;
        OK(fsys_open(&h, cases[i].name, O_WRONLY | O_CREAT, 0600, 0, &fd));
        OK(fsys_close(&h, fd));
        zq_centry *e = nullptr;
        OK(zq_connection_get(&z, &z, &e));
        zqp_path_t p = {"", cases[i].name};
        EXPECT_EQ(segtype(e->cd, &p, &types[i]), 0);
        OK(zq_connection_end(&z, &z, e, nullptr));
    }
    EXPECT_EQ(types[0], 2u);
    EXPECT_NE(types[1], 2u);
    EXPECT_NE(types[2], 2u);
    t->dfa = t->enable_fss = 0;
}

} // namespace

namespace
{

std::vector<unsigned> recall_pauses;
unsigned count_pause(unsigned ms)
{
    recall_pauses.push_back(ms);
    return 0;
}

// A save file moved to the cloud tier reads back whole through fsys: the
// refused read recalls it (polling paced by the counted pause) and is read
// again; without tiering on the appliance the read's own failure stays.
TEST_F(ZqPool, FileOnTheCloudTierIsRecalledByTheRead)
{
    setenv("ZQPSTUB_TIER_ON_MARK", "1", 1);
    init();
    bq_zqcl_set_sleep_hook(count_pause);
    recall_pauses.clear();
    std::string data(300000, 0);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)(i * 7 + 3);
    int fd = -1;
    OK(fsys_open(&h, "su1/dev/tiered", O_RDWR | O_CREAT, 0600, 0, &fd));
    ASSERT_EQ(fsys_write(&h, fd, data.data(), (int64_t)data.size(), 0), (int64_t)data.size());
    OK(fsys_close(&h, fd));
    zq_centry *ent = nullptr;
    OK(zq_connection_get(&z, &z, &ent));
    OK(bq_zqcl_mark_for_tier_movement(ent->cd, "su1/dev/tiered", 1));
    int tier = 0;
    OK(bq_zqcl_get_file_storage_tier_location(ent->cd, "su1/dev/tiered", &tier));
    EXPECT_EQ(tier, 2);
    err_free(zq_connection_end(&z, &z, ent, nullptr));

    z.auto_recall = 1;
    OK(fsys_open(&h, "su1/dev/tiered", O_RDONLY, 0, 0, &fd));
    std::string back(data.size(), 0);
    int64_t got = 0;
    OK(fsys_read(&h, fd, &back[0], (int64_t)back.size(), 0, &got));
    EXPECT_EQ(got, (int64_t)data.size());
    EXPECT_TRUE(back == data);
    EXPECT_FALSE(recall_pauses.empty());
    EXPECT_EQ(recall_pauses[0], 200u);
    OK(fsys_close(&h, fd));
    OK(zq_connection_get(&z, &z, &ent));
    OK(bq_zqcl_get_file_storage_tier_location(ent->cd, "su1/dev/tiered", &tier));
    EXPECT_EQ(tier, 1);
    // An appliance whose OS is too old for the cloud tier cannot recall.
    OK(bq_zqcl_mark_for_tier_movement(ent->cd, "su1/dev/tiered", 1));
    err_free(zq_connection_end(&z, &z, ent, nullptr));
    setenv("ZQPSTUB_OS_TEXT", "Dovrel OS 5.9.0.0-1", 1);
    OK(fsys_open(&h, "su1/dev/tiered", O_RDONLY, 0, 0, &fd));
    errinfo *e = fsys_read(&h, fd, &back[0], 10, 0, &got);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 159503) << e->text;
    err_free(e);
    OK(fsys_close(&h, fd));
    unsetenv("ZQPSTUB_OS_TEXT");
    unsetenv("ZQPSTUB_TIER_ON_MARK");
    bq_zqcl_set_sleep_hook(nullptr);
}

} // namespace

// Two records of one table, in both table policies: the first leaving the
// table takes neither the second's open file nor its later operations, nor
// the library; the last leaving unloads the library only where tables count
// their users, otherwise the table stays for a later user.
TEST_F(ZqPool, LeavingTheTableEndsOnlyTheRecordsOwnUse)
{
    struct {
        const char *policy;
        int max_idle, auto_remove;
    } cases[] = {{"auto-removal", 0, 1}, {"uncounted tables", 1, 0}};
    const std::string lib = std::string(KP_PLATFORM_LIBDIR) + "/libQuoralink.so";
    for (auto &k : cases) {
        SCOPED_TRACE(k.policy);
        zq_wrapper_init(63, k.max_idle, k.auto_remove);
        zqinfo z2;
        memset(&z2, 0, sizeof z2);
        z2.cd = -1;
        z2.host = strdup("zq1");
        z2.device_path = strdup("su1/dev");
        z2.user = strdup("backup");
        z2.password = strdup("pw");
        fsys_handle h2 = {DEV_TYPE_ZQ, &z2};
        // One idle connection kept, as the appliance connections of the index and catalogue keep.
        OK(zq_connection_init(&z, lib.c_str(), 0, 1, 0, 0, 0));
        OK(zq_connection_init(&z2, lib.c_str(), 0, 1, 0, 0, 0));

        std::string first = "written before the other record left\n", second = "and after it\n";
        int fd = -1;
        OK(fsys_open(&h2, "su1/dev/kept", O_RDWR | O_CREAT | O_TRUNC, 0600, 0, &fd));
        ASSERT_EQ(fsys_write(&h2, fd, first.data(), (int)first.size(), 0), (int)first.size());
        OK(zq_connection_leave(&z));
        EXPECT_NE(bq_zqcl_get_instance(), -1) << "the library stays for the other record";
        ASSERT_EQ(fsys_write(&h2, fd, second.data(), (int)second.size(), (int64_t)first.size()),
                  (int)second.size());
        OK(fsys_fsync(&h2, fd));
        OK(fsys_close(&h2, fd));
        OK(fsys_open(&h2, "su1/dev/kept", O_RDONLY, 0, 0, &fd));
        std::string back(first.size() + second.size() + 8, '\0');
        int64_t got = 0;
        OK(fsys_read(&h2, fd, &back[0], (int64_t)back.size(), 0, &got));
        OK(fsys_close(&h2, fd));
        back.resize((size_t)got);
        EXPECT_EQ(back, first + second);
        std::ifstream in(dir.path() + "/zq1/su1/dev/kept");
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
                  first + second);

        OK(zq_connection_leave(&z2));
        if (k.auto_remove) {
            EXPECT_EQ(bq_zqcl_get_instance(), -1) << "the last counted user took the library with it";
        } else {
            EXPECT_NE(bq_zqcl_get_instance(), -1);
            OK(fsys_access(&h, "su1/dev/kept", F_OK)); // a later user finds the table
        }
        xfree_zqinfo(&z2);
        zq_cleanup();
    }
    // The policy the other cases of this program set up.
    zq_wrapper_init(63, 1, 0);
}
