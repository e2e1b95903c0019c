// Appliance-side copies through the wrapper on the stand-in: clones, whole
// and range copies between connections, copies and group copies to a second
// appliance and synthesis from extents all move real bytes (compared with the
// sources), an empty file copies, and the parameter checks, short syntheses
// and library failures answer with their messages (one table).
#include "tests/bxr/lib/storage/zqstub_fixture.h"
#include "tests/bxr/lib/support/storedfiles.h"

#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string.h>
#include <vector>

namespace
{

using kptest::msgnum;

std::string pattern(size_t n, int seed)
{
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++)
        s[i] = (char)((i * 131 + seed * 7 + (i >> 9)) & 0xff);
    return s;
}

struct ZqCopy : kptest::zqstub {
    int cd2 = -1;
    void SetUp() override
    {
        kptest::zqstub::SetUp();
        ZQ_OK(bq_zqcl_connect_config(&cd2, "zq2", "u", "pw", "su"));
    }
    void TearDown() override
    {
        if (cd2 >= 0) err_free(bq_zqcl_disconnect(cd2));
        kptest::zqstub::TearDown();
    }
    // A stored file's content, read through the stand-in (a copy may refer to bytes stored elsewhere).
    std::string get(const std::string &p, const char *host = "zq1") const
    {
        return kptest::stored_bytes(on_appliance(p, host));
    }
    bool exists(const std::string &p, const char *host = "zq1") const
    {
        return access(on_appliance(p, host).c_str(), F_OK) == 0;
    }
};

TEST_F(ZqCopy, ClonesAndCopiesMoveTheBytes)
{
    std::string data = pattern(700000, 3);
    ASSERT_NO_FATAL_FAILURE(put("su/src", data));
    ASSERT_NO_FATAL_FAILURE(put("su/empty", ""));
    ZQ_OK(bq_zqcl_clone(cd, "/su/src", "/su/clone", 0));
    EXPECT_EQ(get("su/clone"), data);
    EXPECT_EQ(msgnum(bq_zqcl_clone(cd, "/su/src", "/su/clone", 0)), 109247);
    ZQ_OK(bq_zqcl_clone_with_flags(cd, "/su/src", "/su/clone", 1, 0));
    EXPECT_EQ(get("su/clone"), data);

    ZQ_OK(bq_zqcl_copyfile(cd, "/su/src", cd2, "/su/whole"));
    EXPECT_EQ(get("su/whole", "zq2"), data);
    ZQ_OK(bq_zqcl_copyfile_region(cd, "/su/src", 1, 1000, 300000, cd, "/su/part"));
    EXPECT_EQ(get("su/part"), data.substr(1000, 300000));
    ZQ_OK(bq_zqcl_copyfile(cd, "/su/empty", cd, "/su/empty2"));
    EXPECT_TRUE(exists("su/empty2"));
    EXPECT_EQ(get("su/empty2"), "");

    ZQ_OK(bq_zqcl_copyfile_remote(cd, "/su/src", "zq2", "/su/remote"));
    EXPECT_EQ(get("su/remote", "zq2"), data);
    ZQ_OK(bq_zqcl_copyfile_remote_ex(cd, cd2, "/su/src", "zq2", "/su/remote_ex"));
    EXPECT_EQ(get("su/remote_ex", "zq2"), data);
    ZQ_OK(bq_zqcl_unlink_remote(cd, "zq2", "/su/remote"));
    EXPECT_FALSE(exists("su/remote", "zq2"));
    ZQ_OK(bq_zqcl_filecopy_record_replica(cd, "/su/src", "/su/remote_ex", "zq2", 0, 0));

    uint8_t use = 9;
    uint64_t count = 9, mask = 9;
    ZQ_OK(bq_zqcl_filecopy_synth_info(cd, "zq2", "/su/src", &use, &count, &mask));
    EXPECT_EQ(use, 0);
    EXPECT_EQ(count, 0u);
    uint32_t kind = 1;
    unsigned char sum[4] = {0, 0, 0, 0};
    ZQ_OK(bq_zqcl_checksum_file(cd, "/su/src", sum, &kind, sizeof sum));
    EXPECT_EQ(msgnum(bq_zqcl_checksum_file(cd, "/su/none", sum, &kind, sizeof sum)), 143093);
}

TEST_F(ZqCopy, GroupCopyRecordsEachFileAndClosesWhatItOpened)
{
    std::string a = pattern(600000, 1), b = pattern(1000, 2);
    ASSERT_NO_FATAL_FAILURE(put("su/a", a));
    ASSERT_NO_FATAL_FAILURE(put("su/b", b));
    zqcl_gcopy_entry en[2];
    memset(en, 0, sizeof en);
    en[0].src_path = "/su/a";
    en[0].dst_path = "/su/ga";
    en[1].src_path = "/su/b";
    en[1].dst_path = "/su/gb";
    long opens = calls("zqp_open_file_ext") + calls("zqp_open_remote_file");
    long closes = calls("zqp_close_file");
    ZQ_OK(bq_zqcl_gcopyfile_remote(cd, "zq2", en, 2));
    EXPECT_EQ(get("su/ga", "zq2"), a);
    EXPECT_EQ(get("su/gb", "zq2"), b);
    for (auto &x : en) {
        EXPECT_EQ(x.flags & 0x3f00, 0u);
        EXPECT_EQ(x.flags & 0x3f, 0x3fu);
        EXPECT_EQ(x.error, nullptr);
    }
    EXPECT_EQ(en[0].copied, a.size());
    EXPECT_EQ(calls("zqp_close_file") - closes,
              calls("zqp_open_file_ext") + calls("zqp_open_remote_file") - opens);

    memset(en, 0, sizeof en);
    en[0].src_path = "/su/a";
    en[1].src_path = "/su/b";
    en[1].dst_path = "/su/gb2";
    opens = calls("zqp_open_file_ext") + calls("zqp_open_remote_file");
    closes = calls("zqp_close_file");
    EXPECT_EQ(msgnum(bq_zqcl_gcopyfile_remote(cd, "zq2", en, 2)), 108363);
    EXPECT_EQ(en[0].flags, (uint32_t)ZQCL_GCOPY_NO_PATH);
    EXPECT_EQ(msgnum(en[0].error), 108362);
    EXPECT_EQ(calls("zqp_close_file") - closes,
              calls("zqp_open_file_ext") + calls("zqp_open_remote_file") - opens);
    for (auto &x : en)
        if (x.error != en[0].error) err_free(x.error);
    EXPECT_EQ(msgnum(bq_zqcl_gcopyfile_remote(cd, "zq2", en, 0)), 108364);
}

TEST_F(ZqCopy, SynthesisBuildsTheFileFromExtentsAndRefusesBadParameters)
{
    std::string data = pattern(200000, 5);
    ASSERT_NO_FATAL_FAILURE(put("su/base", data));
    int src = -1, dst = -1;
    ZQ_OK(bq_zqcl_open(cd, "/su/base", O_RDONLY, 0644, &src));
    ZQ_OK(bq_zqcl_open(cd, "/su/synth", O_WRONLY | O_CREAT | O_TRUNC, 0644, &dst));
    zqcl_extent ext[3] = {{100000, 50000, 0}, {0, 1000, 0}, {150000, 50000, 0}};
    uint64_t len = 101000;
    ZQ_OK(bq_zqcl_synthesize_file(src, dst, 0, 1, 3, ext, 2, &len));
    EXPECT_EQ(len, 101000u);
    ZQ_OK(bq_zqcl_fsync(dst));
    EXPECT_EQ(get("su/synth"),
              data.substr(100000, 50000) + data.substr(0, 1000) + data.substr(150000, 50000));

    std::vector<zqcl_extent> many(65, zqcl_extent{0, 1, 0});
    long before = calls("zqp_synthesize_file");
    uint64_t zero = 0, one = 1;
    EXPECT_EQ(msgnum(bq_zqcl_synthesize_file(src, dst, 0, 0, 65, many.data(), 0, &one)), 95017);
    EXPECT_EQ(msgnum(bq_zqcl_synthesize_file(src, dst, 0, 0, 1, many.data(), 0, &zero)), 95017);
    EXPECT_EQ(msgnum(bq_zqcl_synthesize_file(-1, dst, 0, 0, 1, many.data(), 0, &one)), 95017);
    EXPECT_EQ(msgnum(bq_zqcl_synthesize_file(src, dst, 0, 0, 1, nullptr, 0, &one)), 95017);
    EXPECT_EQ(calls("zqp_synthesize_file") - before, 0);
    // A range running past the source's end writes less than asked.
    zqcl_extent past = {199000, 5000, 0};
    uint64_t want = 5000;
    errinfo *e = bq_zqcl_synthesize_file(src, dst, 0, 0, 1, &past, 0, &want);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->stx.msgnum == 136748 || e->stx.msgnum == 136747) << e->text;
    EXPECT_NE(strstr(e->text, "1000 out of 5000"), nullptr) << e->text;
    err_free(e);
    ASSERT_NO_FATAL_FAILURE(faults("zqp_synthesize_file=5034"));
    want = 10;
    e = bq_zqcl_synthesize_file(src, dst, 0, 0, 1, ext, 0, &want);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 136747) << e->text;
    EXPECT_TRUE(kptest::same_code(e->code, 290034));
    err_free(e);
    ASSERT_NO_FATAL_FAILURE(faults(""));
    ZQ_OK(bq_zqcl_close(src));
    ZQ_OK(bq_zqcl_close(dst));
}

unsigned pauses = 0;
unsigned count_pause(unsigned)
{
    pauses++;
    return 0;
}

// A copy whose status never advances ends as a failure after a bounded wait, and closes what it opened.
TEST_F(ZqCopy, StalledCopiesFailInsteadOfPollingForever)
{
    ASSERT_NO_FATAL_FAILURE(put("su/src", pattern(5000, 9)));
    bq_zqcl_set_sleep_hook(count_pause);
    zqcl_gcopy_entry en[1];
    memset(en, 0, sizeof en);
    en[0].src_path = "/su/src";
    en[0].dst_path = "/su/g";
    const std::function<errinfo *()> calls_[] = {
        [&] { return bq_zqcl_copyfile(cd, "/su/src", cd, "/su/c"); },
        [&] { return bq_zqcl_copyfile_remote(cd, "/su/src", "zq2", "/su/r"); },
        [&] { return bq_zqcl_gcopyfile_remote(cd, "zq2", en, 1); },
    };
    for (const auto &call : calls_) {
        pauses = 0;
        ASSERT_NO_FATAL_FAILURE(faults("zqp_filecopy_status=zero"));
        long opens = calls("zqp_open_file_ext") + calls("zqp_open_remote_file"),
             closes = calls("zqp_close_file");
        errinfo *e = call();
        ASSERT_NO_FATAL_FAILURE(faults(""));
        ASSERT_NE(e, nullptr);
        EXPECT_TRUE(e->stx.msgnum == 107519 || e->stx.msgnum == 108364) << e->text;
        EXPECT_EQ(pauses, 600u);
        EXPECT_EQ(calls("zqp_close_file") - closes,
                  calls("zqp_open_file_ext") + calls("zqp_open_remote_file") - opens);
        err_free(e);
    }
    EXPECT_EQ(msgnum(en[0].error), 107519);
    bq_zqcl_set_sleep_hook(nullptr);
}

TEST_F(ZqCopy, FailuresCarryTheirMessages)
{
    ASSERT_NO_FATAL_FAILURE(put("su/src", "data"));
    long before = calls("zqp_clone");
    EXPECT_EQ(msgnum(bq_zqcl_clone(-1, "/su/src", "/su/x", 0)), 109247);
    EXPECT_EQ(calls("zqp_clone"), before);
    struct row {
        const char *rule;
        int msgnum, code;
        std::function<errinfo *()> call;
    };
    std::vector<row> rows = {
        {"zqp_clone=5034", 109247, 290034, [&] { return bq_zqcl_clone(cd, "/su/src", "/su/c", 0); }},
        {"zqp_clone_with_flags=5005", 158952, 10022,
         [&] { return bq_zqcl_clone_with_flags(cd, "/su/src", "/su/c", 1, 0); }},
        {"zqp_filecopy_start=5034", 79816, 290034,
         [&] { return bq_zqcl_copyfile(cd, "/su/src", cd, "/su/c2"); }},
        {"zqp_filecopy_region_start=5040", 157335, 290040,
         [&] { return bq_zqcl_copyfile_region(cd, "/su/src", 1, 0, 2, cd, "/su/c3"); }},
        {"zqp_filecopy_status=5040", 107519, 290040,
         [&] { return bq_zqcl_copyfile(cd, "/su/src", cd, "/su/c4"); }},
        {"zqp_filecopy_start=5034", 107517, 290034,
         [&] { return bq_zqcl_copyfile_remote(cd, "/su/src", "zq2", "/su/r"); }},
        {"zqp_open_remote_file=5034", 79207, 290034,
         [&] { return bq_zqcl_copyfile_remote(cd, "/su/src", "zq2", "/su/r"); }},
        {"zqp_unlink_remote_file=5004", 79185, 10002,
         [&] { return bq_zqcl_unlink_remote(cd, "zq2", "/su/n"); }},
        {"zqp_filecopy_record_replica=5040", 141963, 290040,
         [&] { return bq_zqcl_filecopy_record_replica(cd, "/su/src", "/su/c", "zq2", 0, 0); }},
        {"zqp_filecopy_synth_info=5040", 108359, 290040,
         [&] { return bq_zqcl_filecopy_synth_info(cd, "zq2", "/su/src", nullptr, nullptr, nullptr); }},
        {"zqp_checksum_file=5040", 143093, 290040,
         [&] {
             uint32_t k = 1;
             char b[4];
             return bq_zqcl_checksum_file(cd, "/su/src", b, &k, 4);
         }},
    };
    for (const row &r : rows) {
        ASSERT_NO_FATAL_FAILURE(faults(r.rule));
        long closes = calls("zqp_close_file"),
             opens = calls("zqp_open_file_ext") + calls("zqp_open_remote_file");
        errinfo *e = r.call();
        ASSERT_NE(e, nullptr) << r.rule;
        EXPECT_EQ(e->stx.msgnum, r.msgnum) << r.rule << ": " << e->text;
        EXPECT_TRUE(kptest::same_code(e->code, r.code)) << r.rule << " " << e->code;
        // Whatever failed, the copies close what they opened (a refused open gives nothing to close).
        long refused = strncmp(r.rule, "zqp_open_remote_file", 20) == 0 ? 1 : 0;
        EXPECT_EQ(calls("zqp_close_file") - closes,
                  calls("zqp_open_file_ext") + calls("zqp_open_remote_file") - opens - refused)
            << r.rule;
        err_free(e);
    }
    ASSERT_NO_FATAL_FAILURE(faults(""));
    err_free(bq_zqcl_disconnect(cd2));
    cd2 = -1;
    err_free(bq_zqcl_disconnect(cd));
    cd = -1;
    bq_zqcl_fini();
    uint64_t one = 1;
    zqcl_extent x = {0, 1, 0};
    EXPECT_EQ(msgnum(bq_zqcl_clone(3, "/a", "/b", 0)), 74926);
    EXPECT_EQ(msgnum(bq_zqcl_filecopy_start(1, 2, nullptr)), 79815);
    EXPECT_EQ(msgnum(bq_zqcl_filecopy_start(1, 2, "zq2")), 79235);
    EXPECT_EQ(msgnum(bq_zqcl_copyfile_remote(3, "/a", "zq2", "/b")), 108360);
    EXPECT_EQ(msgnum(bq_zqcl_gcopyfile_remote(3, "zq2", nullptr, 0)), 108361);
    EXPECT_EQ(msgnum(bq_zqcl_synthesize_file(1, 2, 0, 0, 1, &x, 0, &one)), 95016);
    ZQ_OK(bq_zqcl_init_ex((std::string(KP_PLATFORM_LIBDIR) + "/libQuoralink.so").c_str(), 0, nullptr));
}

} // namespace
