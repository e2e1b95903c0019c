// Storage units and the version checks through the wrapper on the stand-in:
// the unit list through the library's "more names" answer comes back sorted,
// counts, system information and capability, unit creation and deletion, the
// appliance's own log, and the feature checks against library versions and
// appliance OS texts (one table), with each query's failures by library error.
#include "tests/bxr/lib/storage/zqstub_fixture.h"

#include <fstream>
#include <functional>
#include <string.h>
#include <sys/stat.h>
#include <vector>

namespace
{

using kptest::msgnum;

struct ZqUnits : kptest::zqstub {
    void TearDown() override
    {
        unsetenv("ZQPSTUB_VERSION");
        unsetenv("ZQPSTUB_OS_TEXT");
        reset();
        kptest::zqstub::TearDown();
    }
    void version(const char *lib, const char *os)
    {
        if (lib != nullptr) setenv("ZQPSTUB_VERSION", lib, 1);
        if (os != nullptr) setenv("ZQPSTUB_OS_TEXT", os, 1);
        reset();
    }
    // The OS text of one appliance only (its facts file wins over the setting).
    void facts(const char *host, const char *os)
    {
        std::string d = dir.path() + "/" + host + "/.zqpstub";
        mkdir(d.c_str(), 0700);
        std::ofstream(d + "/facts") << "os_text=" << os << "\n";
    }
};

TEST_F(ZqUnits, UnitListComesSortedThroughTheMoreNamesAnswer)
{
    ZQ_OK(bq_zqcl_create_storage_unit(cd, "mike", nullptr));
    ZQ_OK(bq_zqcl_create_storage_unit(cd, "alpha", nullptr));
    EXPECT_EQ(msgnum(bq_zqcl_create_storage_unit(cd, "alpha", nullptr)), 107494);
    long before = calls("zqp_get_storage_units_list");
    vallist list = nullptr;
    ZQ_OK(bq_zqcl_get_storage_units(cd, &list));
    EXPECT_EQ(calls("zqp_get_storage_units_list") - before, 2);
    std::vector<std::string> names;
    for (val *v = list; v != nullptr; v = v->next)
        names.push_back(v->text);
    vallist_free(list);
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "mike", "su"}));

    ZQ_OK(bq_zqcl_delete_storage_unit(cd, "mike", nullptr));
    ZQ_OK(bq_zqcl_delete_storage_unit(cd, "alpha", nullptr));
    ZQ_OK(bq_zqcl_get_storage_units(cd, &list));
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->text, "su");
    EXPECT_EQ(list->next, nullptr);
    vallist_free(list);

    ASSERT_NO_FATAL_FAILURE(faults("zqp_get_storage_units_list=5004"));
    errinfo *e = bq_zqcl_get_storage_units(cd, &list);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(msgnum(e), 112709);
    EXPECT_EQ(msgnum(bq_zqcl_get_storage_units(cd, nullptr)), 83210);
}

TEST_F(ZqUnits, QueriesFillTheirRecordsAndReportLibraryErrors)
{
    zqcl_system_info info;
    ZQ_OK(bq_zqcl_get_system_info(cd, &info));
    EXPECT_STREQ(info.os_version, "Dovrel OS 7.13.0.0-1");
    int f[5];
    EXPECT_EQ(bq_zqcl_get_zqos_version(cd, &f[0], &f[1], &f[2], &f[3], &f[4]), 5);
    EXPECT_EQ(f[0], 7);
    EXPECT_EQ(f[1], 13);
    EXPECT_EQ(bq_zqcl_get_zqos_version(-1, &f[0], &f[1], &f[2], &f[3], &f[4]), 0);
    zqcl_stream_counts sc;
    ZQ_OK(bq_zqcl_get_stream_counts(cd, &sc));
    EXPECT_EQ(sc.v[9], 0u);
    zqcl_su_stream_counts suc;
    ZQ_OK(bq_zqcl_get_su_stream_counts(cd, "su", &suc));
    zqcl_su_info si;
    ZQ_OK(bq_zqcl_get_su_info(cd, "su", &si));
    ASSERT_NE(si.name, nullptr);
    EXPECT_STREQ(si.name, "su");
    uint32_t cap = 0;
    setenv("ZQPSTUB_CAPABILITY", "0xffffffff", 1);
    ZQ_OK(bq_zqcl_get_capability(cd, &cap));
    unsetenv("ZQPSTUB_CAPABILITY");
    EXPECT_EQ(cap, 0x1600b3bu);
    zqcl_buffer zfc;
    ZQ_OK(bq_zqcl_get_zfc_name(cd, &zfc));
    ASSERT_NE(zfc.data, nullptr);
    EXPECT_EQ(zfc.length, strlen(zfc.data));
    EXPECT_EQ(strncmp(zfc.data, "ZFC-", 4), 0);
    free(zfc.data);
    ZQ_OK(bq_zqcl_log_to_zqos(cd, "a line for the appliance log"));
    std::ifstream log(dir.path() + "/zq1/.zqpstub/appliance.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("a line for the appliance log"), std::string::npos);

    struct row {
        const char *rule;
        int msgnum, code;
        std::function<errinfo *()> call;
    };
    std::vector<row> rows = {
        {"zqp_get_system_info=5040", 107493, 10022, [&] { return bq_zqcl_get_system_info(cd, &info); }},
        {"zqp_get_stream_counts=5034", 107492, 290034, [&] { return bq_zqcl_get_stream_counts(cd, &sc); }},
        {"zqp_get_storage_unit_stream_counts=5004", 108349, 10002,
         [&] { return bq_zqcl_get_su_stream_counts(cd, "su", &suc); }},
        {"zqp_get_storage_unit_info=5004", 155912, 10002,
         [&] { return bq_zqcl_get_su_info(cd, "nope", &si); }},
        {"zqp_get_capability=5040", 108356, 290040, [&] { return bq_zqcl_get_capability(cd, &cap); }},
        {"zqp_get_zfc_server_name=5034", 108352, 290034, [&] { return bq_zqcl_get_zfc_name(cd, &zfc); }},
        {"zqp_delete_storage_unit=5034", 107495, 290034,
         [&] { return bq_zqcl_delete_storage_unit(cd, "su", nullptr); }},
        {"zqp_log_to_zqos=5040", 170288, 290040, [&] { return bq_zqcl_log_to_zqos(cd, "x"); }},
        {"zqp_get_system_info=5040", 107493, 10022, [&] { return bq_zqcl_is_smt_capable(cd); }},
    };
    for (const row &r : rows) {
        ASSERT_NO_FATAL_FAILURE(faults(r.rule));
        errinfo *e = r.call();
        ASSERT_NE(e, nullptr) << r.rule;
        EXPECT_EQ(e->stx.msgnum, r.msgnum) << r.rule;
        EXPECT_TRUE(kptest::same_code(e->code, r.code)) << r.rule << " " << e->code;
        err_free(e);
    }
    EXPECT_EQ(cap, 0u);
    EXPECT_EQ(bq_zqcl_get_zqos_version(cd, &f[0], &f[1], &f[2], &f[3], &f[4]), 0);
}

TEST_F(ZqUnits, FeatureChecksFollowLibraryAndApplianceVersions)
{
    struct row {
        const char *lib, *os;
        int min25, fss, zqct, smt; // message numbers (0 success), flag for zqct
    };
    const row rows[] = {
        {"2.4.0.9", "Dovrel OS 7.13.0.0-1", 96620, 96620, 0, 0},
        {"3.1.0.0", "Dovrel OS 7.13.0.0-1", 0, 96620, 0, 0},
        {"3.2.0.0", "Dovrel OS 5.6.0.0-1", 0, 158319, 0, 0},
        {"3.2.0.0", "Dovrel OS 5.7.0.0-1", 0, 0, 0, 0},
        {"3.3.0.0", "Dovrel OS 5.9.0.0-1", 0, 0, 0, 0},
        {"3.4.3.0", "Dovrel OS 6.0.0.0-1", 0, 0, 1, 0},
        {"3.4.3.0", "Dovrel OS 5.4.9.9-1", 0, 158319, 0, 108024},
        {"3.4.3.0", "Dovrel OS 5.5.0.0-1", 0, 158319, 0, 0},
        {"3.4.3.0", "Dovrel OS 5.7", 0, 158318, 0, 0},
        {"3.4.3.0", "", 0, 158318, 0, 108023},
    };
    for (const row &r : rows) {
        version(r.lib, r.os);
        std::string what = std::string(r.lib) + " / " + r.os;
        EXPECT_EQ(msgnum(bq_zqcl_min_version("2.5")), r.min25) << what;
        int ok = -1;
        ZQ_OK(bq_zqcl_min_version_v2("2.5", &ok));
        EXPECT_EQ(ok, r.min25 == 0) << what;
        EXPECT_EQ(msgnum(bq_zqcl_is_fss_capable(cd)), r.fss) << what;
        // An OS text the check cannot read is a failure, not a "no".
        EXPECT_EQ(msgnum(bq_zqcl_is_zqct_capable(cd, &ok)), r.fss == 158318 ? 158318 : 0) << what;
        EXPECT_EQ(ok, r.zqct) << what;
        EXPECT_EQ(msgnum(bq_zqcl_is_smt_capable(cd)), r.smt) << what;
    }
    EXPECT_EQ(msgnum(bq_zqcl_min_version("x.1")), 96619);
    EXPECT_EQ(msgnum(bq_zqcl_min_version(nullptr)), 96619);
    int ok = -1;
    ZQ_OK(bq_zqcl_is_zqct_recall_throw_overflow_error_capable(cd, &ok));
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(bq_zqcl_get_instance() >= 0, true);
}

TEST_F(ZqUnits, VirtualSyntheticReplicationNeedsBothAppliances)
{
    int dst = -1;
    ZQ_OK(bq_zqcl_connect_config(&dst, "zq2", "u", "pw", "su"));
    struct row {
        const char *lib, *src_os, *dst_os;
        int result;
    };
    const row rows[] = {
        {"3.0.0.0", "Dovrel OS 5.5.2.1-1", "Dovrel OS 5.5.2.1-1", 1},
        {"3.0.0.0", "Dovrel OS 5.5.1.0-1", "Dovrel OS 5.6.0.3-1", 0},
        {"3.0.0.0", "Dovrel OS 5.6.0.4-1", "Dovrel OS 5.6.0.3-1", 1},
        {"3.0.0.0", "Dovrel OS 5.6.0.4-1", "Dovrel OS 5.6.0.2-1", 0},
        {"3.0.0.0", "Dovrel OS 7.1.0.0-1", "Dovrel OS 5.5", 0},
        {"2.9.0.0", "Dovrel OS 7.1.0.0-1", "Dovrel OS 7.1.0.0-1", 0},
    };
    for (const row &r : rows) {
        version(r.lib, nullptr);
        facts("zq1", r.src_os);
        facts("zq2", r.dst_os);
        EXPECT_EQ(bq_zqcl_is_vsr_capable(cd, dst), r.result)
            << r.lib << " " << r.src_os << " -> " << r.dst_os;
    }
    err_free(bq_zqcl_disconnect(dst));
}

TEST(ZqUnitsUninit, QueriesWithoutAnInstanceNameTheirState)
{
    vallist list = nullptr;
    zqcl_stream_counts sc;
    zqcl_system_info si;
    zqcl_su_stream_counts suc;
    uint32_t cap;
    zqcl_buffer b;
    EXPECT_EQ(msgnum(bq_zqcl_get_storage_units(3, &list)), 83211);
    EXPECT_EQ(msgnum(bq_zqcl_get_stream_counts(3, &sc)), 83214);
    EXPECT_EQ(msgnum(bq_zqcl_get_system_info(3, &si)), 83217);
    EXPECT_EQ(msgnum(bq_zqcl_get_su_stream_counts(3, "su", &suc)), 108347);
    EXPECT_EQ(msgnum(bq_zqcl_get_su_stream_counts(3, "su", nullptr)), 108346);
    EXPECT_EQ(msgnum(bq_zqcl_get_capability(3, &cap)), 108354);
    EXPECT_EQ(msgnum(bq_zqcl_get_zfc_name(3, &b)), 108350);
    EXPECT_EQ(msgnum(bq_zqcl_create_storage_unit(3, "x", nullptr)), 83076);
    EXPECT_EQ(msgnum(bq_zqcl_delete_storage_unit(3, "x", nullptr)), 83078);
    EXPECT_EQ(msgnum(bq_zqcl_log_to_zqos(3, "x")), 108347);
    EXPECT_EQ(msgnum(bq_zqcl_is_smt_capable(3)), 108022);
}

} // namespace
