// Deviceless sessions against stand-ins: the save set bound at the start
// from the media database (only a deviceless backup's, its failures told
// apart), the start itself, the resource manager's validation with its four
// attempts, and the release of a client-direct description.
#include "bxr/lib/media/deviceless_backup.h"
#include "tests/bxr/lib/media/mmdb_standin.h"
#include "tests/bxr/lib/rm/rm_standin.h"

#include <memory>

namespace
{

using namespace mmdbtest;

std::vector<unsigned> Waits;
void fake_wait(unsigned s)
{
    Waits.push_back(s);
}

bool says(errinfo *e, const char *text)
{
    return e != nullptr && e->text != nullptr && strstr(e->text, text) != nullptr;
}

class DevicelessSession : public StandinTest
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(StandinTest::SetUp());
        destroy_deviceless_backup();
        ss_t *yes = mkss(1, "alpha", "/fs", 500);
        attrlist_add(&yes->ss_al, "Deviceless backup", "Yes");
        add(yes);
        ss_t *no = mkss(2, "alpha", "/fs", 600);
        attrlist_add(&no->ss_al, "Deviceless backup", "No");
        add(no);
        bxrrm_set_create(rmtest::create_local);
        bxrrm_set_wait(fake_wait);
        Waits.clear();
        rmtest::Port = dead.port;
        unbound = sid(99);
        get_bxr_t_varp()->bxr_sc.bxr_ssid = unbound;
    }
    void TearDown() override
    {
        bxrrm_control(1);
        bxrrm_close();
        bxrrm_control(0);
        bxrrm_set_create(nullptr);
        bxrrm_set_wait(nullptr);
        destroy_deviceless_backup();
        rm.reset();
        StandinTest::TearDown();
    }
    bool same(const kpui_t &a, const kpui_t &b) { return kpui_cmp(&a, &b) == 0; }
    rmtest::dead_port dead;
    std::unique_ptr<rmtest::rm_standin> rm;
    kpui_t unbound;
};

TEST_F(DevicelessSession, SaveSetBoundOnlyWhenItIsADevicelessBackup)
{
    set_deviceless_backup(1);
    struct row {
        const char *label, *host;
        time64_t time;
        const char *message; // null: bound
    } rows[] = {
        {"no host", nullptr, 500, "Invalid hostname has been specified"},
        {"empty host", "", 500, "Invalid hostname has been specified"},
        {"host after a blank", " alpha", 500, "Invalid hostname has been specified"},
        {"not deviceless", "alpha", 600, "Unable to validate whether the saveset is deviceless"},
        {"no such time", "alpha", 700, "not in media db"},
        {"other client", "beta", 500, "not in media db"},
        {"deviceless", "alpha", 500, nullptr},
    };
    for (const row &r : rows) {
        errinfo *e = fetch_and_set_deviceless_ssid(r.host, r.time);
        kpui_t got;
        if (r.message == nullptr) {
            EXPECT_EQ(e, nullptr) << r.label << ": " << e->text;
            EXPECT_TRUE(same(get_bxr_t_varp()->bxr_sc.bxr_ssid, sid(1))) << r.label;
            ASSERT_EQ(get_deviceless_saveset(&got), 1);
            EXPECT_TRUE(same(got, sid(1)));
        } else {
            EXPECT_TRUE(says(e, r.message)) << r.label << ": " << (e ? e->text : "success");
            EXPECT_TRUE(same(get_bxr_t_varp()->bxr_sc.bxr_ssid, unbound)) << r.label;
            EXPECT_EQ(is_deviceless_saveset_created(), 0) << r.label;
            err_free(e);
        }
    }
    // A failing query is told apart from a missing save set.
    destroy_deviceless_backup();
    set_deviceless_backup(1);
    d->refused.insert(MMDB_FETCHSS_TIME6_PROC);
    errinfo *e = fetch_and_set_deviceless_ssid("alpha", 500);
    EXPECT_TRUE(says(e, "failed query for savetime")) << (e ? e->text : "success");
    EXPECT_EQ(is_deviceless_saveset_created(), 0);
    err_free(e);
}

TEST_F(DevicelessSession, StartMarksTheSessionAndBindsABackup)
{
    bxr_t *t = get_bxr_t_varp();
    t->bxr_sc.savetime = 500;
    EXPECT_EQ(init_clnt_deviceless_backup("alpha", 0), nullptr);
    EXPECT_EQ(is_deviceless_backup(), 1);
    EXPECT_EQ(is_deviceless_session_created(), 1);
    EXPECT_EQ(get_deviceless_operation_type(), 0u);
    EXPECT_TRUE(same(t->bxr_sc.bxr_ssid, sid(1)));

    // A recover binds nothing; a start whose binding fails still succeeds.
    destroy_deviceless_backup();
    t->bxr_sc.bxr_ssid = unbound;
    EXPECT_EQ(init_clnt_deviceless_backup("alpha", 1), nullptr);
    EXPECT_EQ(get_deviceless_operation_type(), 1u);
    EXPECT_EQ(is_deviceless_saveset_created(), 0);
    destroy_deviceless_backup();
    t->bxr_sc.savetime = 600;
    EXPECT_EQ(init_clnt_deviceless_backup("alpha", 0), nullptr);
    EXPECT_EQ(is_deviceless_session_created(), 1);
    EXPECT_EQ(is_deviceless_saveset_created(), 0);
    EXPECT_TRUE(same(t->bxr_sc.bxr_ssid, unbound));
    // An operation type out of range is ignored: the session starts without one.
    destroy_deviceless_backup();
    EXPECT_EQ(init_clnt_deviceless_backup("alpha", 5), nullptr);
    EXPECT_EQ(get_deviceless_operation_type(), 0x80000000u);
}

TEST_F(DevicelessSession, ValidationAsksTheResourceManager)
{
    kpui_t id = sid(1);
    bxrrm_control(1);
    EXPECT_EQ(is_valid_deviceless_backup_session(42, 0, &id), 0); // not deviceless
    set_deviceless_backup(1);
    bxrrm_control(0);
    EXPECT_EQ(is_valid_deviceless_backup_session(42, 0, &id), 0); // resource manager off
    bxrrm_control(1);
    EXPECT_EQ(is_valid_deviceless_backup_session(42, 2, &id), 0); // neither backup nor recover
    EXPECT_TRUE(Waits.empty());

    // Unreachable: four attempts, waiting 0, 1, 2 and 3 seconds.
    rmtest::Creates = 0;
    EXPECT_EQ(is_valid_deviceless_backup_session(42, 0, &id), 0);
    EXPECT_EQ(Waits, (std::vector<unsigned>{0, 1, 2, 3}));
    EXPECT_EQ(rmtest::Creates, 4);

    rm.reset(new rmtest::rm_standin());
    rmtest::Port = rm->port;
    Waits.clear();
    EXPECT_EQ(is_valid_deviceless_backup_session(42, 0, &id), 1);
    EXPECT_EQ(rm->words, (std::vector<uint32_t>{id.bytes[0], 42u, 0u}));
    EXPECT_EQ(is_valid_deviceless_backup_session(43, 1, &id), 0); // the stand-in refuses recovers
    EXPECT_EQ(rm->words, (std::vector<uint32_t>{id.bytes[0], 43u, 1u}));
    EXPECT_TRUE(Waits.empty());
}

TEST_F(DevicelessSession, ClientDirectDescriptionReleased)
{
    dfa_destroy_save_info(nullptr);
    dfa_file_desc *none = nullptr;
    dfa_destroy_save_info(&none);
    EXPECT_EQ(none, nullptr);
    for (uint32_t kind : {1u, 2u}) {
        dfa_file_desc *d = (dfa_file_desc *)calloc(1, sizeof *d);
        d->kind = kind;
        d->fd = -1;
        d->path = strdup("/dev/ss");
        d->user = strdup("backup");
        d->password = strdup("s3cret");
        attrlist_add(&d->attrs, "a", "b");
        if (kind == 1) {
            d->zq.host = strdup("zq1");
            d->zq.user = strdup("backup");
            d->zq.password = strdup("s3cret");
        }
        dfa_destroy_save_info(&d); // the sanitizer's leak check proves everything went
        EXPECT_EQ(d, nullptr) << kind;
    }
}

} // namespace
